#pragma once
// Separable Gaussian smoothing. The input is convolved axis by axis (x, y, z,
// t up to the image's dimension) with a normalised Gaussian kernel whose
// standard deviation is given per axis in voxels. The kernel has the radius
// r = floor(sigma * 2) voxels; an axis whose radius is 0 or less is left
// alone, so all-zero sigmas copy the input. Reads beyond the image repeat the
// border voxel.
//
// The output takes the input's grid when its dimension, size or spacing
// differ (it keeps its own data-type code); otherwise it keeps its whole
// geometry. Values are stored by the output's data-type code
// (kvr::StoreByDataType): rounded, halves away from zero, for integer codes,
// otherwise truncated into 16-bit pixels or kept in float pixels; 16-bit
// pixels saturate and take 0 for NaN. The input is copied before anything is
// written, so input and output may be one image.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrImageProcessBaseT.h"
#include "kvrParallel.h"
#include "kvrImageFileUtils.h"
#include "kvrUtil.h"

template <class TI, class TO>
class kvrImageProcessGaussianT : public kvrImageProcessBaseT<TI, TO> {
 public:
  // Kernels longer than this many voxels on one side are refused.
  static constexpr int kMaxKernelRadius = 1 << 24;

  kvrImageProcessGaussianT() : m_fKernelRadiusFactor(2.0f) {
    for (int i = 0; i < 4; ++i) m_fSigmas[i] = 0.0f;
  }
  ~kvrImageProcessGaussianT() override {}

  // Copies four sigmas (x, y, z, t) in voxels of the input image; a null
  // pointer changes nothing.
  void SetSigmas(const float* sigmas) {
    if (sigmas == nullptr) return;
    for (int i = 0; i < 4; ++i) m_fSigmas[i] = sigmas[i];
  }
  const float* GetSigmas() const { return m_fSigmas; }
  float GetKernelRadiusFactor() const { return m_fKernelRadiusFactor; }

  // Kernel radius in voxels for a sigma: floor(sigma * factor) computed in
  // float; 0 for NaN; values beyond kMaxKernelRadius give kMaxKernelRadius + 1.
  static int KernelRadius(float sigma, float factor) {
    const float r = std::floor(sigma * factor);
    if (r != r) return 0;
    if (r > static_cast<float>(kMaxKernelRadius)) return kMaxKernelRadius + 1;
    if (r < -static_cast<float>(kMaxKernelRadius)) return -kMaxKernelRadius;
    return static_cast<int>(r);
  }

  bool Evaluate() override {
    kvrImageDataT<TI>* input = this->m_pImageInput;
    kvrImageDataT<TO>* output = this->m_pImageOutput;
    if (input == nullptr || output == nullptr) return false;
    if (input->IsEmpty()) {
      std::cerr << "error: Gaussian smoothing of an image without pixels\n";
      return false;
    }
    const kvrImageInfo info = *input->GetImageInfo();
    int dim = input->GetDimension();
    if (dim < 1 || dim > 4) {
      std::cerr << "error: Gaussian smoothing of an image of dimension " << dim << "\n";
      return false;
    }
    int n[4] = {1, 1, 1, 1};
    float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    for (int i = 0; i < 4; ++i) {
      n[i] = std::max(1, info.iSize[i]);
      spacing[i] = info.fSpacing[i];
    }
    const std::int64_t total = input->GetNumberOfPixels();
    // The passes walk the grid of the record: it must describe the buffer.
    if (static_cast<std::int64_t>(n[0]) * n[1] * n[2] * n[3] != total) {
      std::cerr << "error: Gaussian smoothing of an image whose grid does not match its pixels\n";
      return false;
    }
    const std::size_t count = static_cast<std::size_t>(total);

    std::unique_ptr<float[]> bufferA(new (std::nothrow) float[count]);
    std::unique_ptr<float[]> bufferB(new (std::nothrow) float[count]);
    if (!bufferA || !bufferB) {
      std::cerr << "error: Gaussian smoothing cannot allocate its work images\n";
      return false;
    }
    const TI* in = input->GetImageData();
    float* a = bufferA.get();
    ForChunks(count, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) a[i] = static_cast<float>(in[i]);
    });
    float* current = bufferA.get();
    float* other = bufferB.get();

    const std::int64_t stride[4] = {1, n[0], static_cast<std::int64_t>(n[0]) * n[1],
                                    static_cast<std::int64_t>(n[0]) * n[1] * n[2]};
    for (int j = 0; j < dim; ++j) {
      const int r = KernelRadius(m_fSigmas[j], m_fKernelRadiusFactor);
      if (glbVerboseOutput > 1)
        std::cout << "debug: dimension " << j << " kernal size " << (2LL * r + 1) << "\n";
      if (r <= 0) continue;
      if (r > kMaxKernelRadius) {
        std::cerr << "error: Gaussian sigma " << m_fSigmas[j] << " on axis " << j << " is too large\n";
        return false;
      }
      if (!SmoothAxis(current, other, n, stride, j, r, m_fSigmas[j])) return false;
      std::swap(current, other);
    }

    const kvrImageInfo* outInfo = output->GetImageInfo();
    if (!outInfo->SameDimSizeSpacingAs(&info) || output->GetNumberOfPixels() != total) {
      if (!output->NewImage(dim, n, spacing, &info)) return false;
    }
    TO* out = output->GetImageData();
    const bool integerCode = kvrImageInfo::IsIntegerDataType(output->GetDataType());
    ForChunks(count, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) out[i] = kvr::StoreByDataType<TO>(current[i], integerCode);
    });
    return true;
  }

 protected:
  // f(i0, i1) over consecutive chunks of [0, count), in parallel.
  template <class F>
  static void ForChunks(std::size_t count, F f) {
    const std::size_t chunk = 65536;
    kvr::ParallelFor(static_cast<std::int64_t>((count + chunk - 1) / chunk), [&](std::int64_t c) {
      const std::size_t i0 = static_cast<std::size_t>(c) * chunk;
      f(i0, std::min(count, i0 + chunk));
    });
  }

  // out[i] += in[i] * w for i below n (out and in do not overlap), four
  // independent lanes at a time: each element gets the one product and the
  // one addition of the scalar loop.
  static void AddScaled(float* out, const float* in, float w, std::int64_t n) {
    typedef float Lanes __attribute__((vector_size(16)));
    const Lanes wv = {w, w, w, w};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      Lanes a, b;
      std::memcpy(&a, out + i, sizeof(a));
      std::memcpy(&b, in + i, sizeof(b));
      a += b * wv;
      std::memcpy(out + i, &a, sizeof(a));
    }
    for (; i < n; ++i) out[i] += in[i] * w;
  }

  // One pass along axis j with radius r: src -> dst.
  static bool SmoothAxis(const float* src, float* dst, const int* n, const std::int64_t* stride, int j, int r,
                         float sigma) {
    const int len = n[j];
    // Taps with |k| >= len always read an end voxel: their weights are summed
    // into one weight per end instead of being stored.
    const int rc = std::min(r, len - 1);
    std::unique_ptr<float[]> kernel(new (std::nothrow) float[2 * static_cast<std::size_t>(rc) + 1]);
    if (!kernel) {
      std::cerr << "error: Gaussian smoothing cannot allocate its kernel\n";
      return false;
    }
    float sum = 0.0f;
    for (int k = -r; k <= r; ++k) {
      const float g = kvr::Gaussian<float>(static_cast<float>(k), 0.0f, sigma);
      sum += g;
      if (k >= -rc && k <= rc) kernel[k + rc] = g;
    }
    const bool normalise = sum > 0.0f;
    if (normalise)
      for (int k = 0; k <= 2 * rc; ++k) kernel[k] /= sum;
    float lowTail = 0.0f, highTail = 0.0f;
    if (r > rc) {
      for (int k = -r; k < -rc; ++k) {
        const float g = kvr::Gaussian<float>(static_cast<float>(k), 0.0f, sigma);
        lowTail += normalise ? g / sum : g;
      }
      for (int k = rc + 1; k <= r; ++k) {
        const float g = kvr::Gaussian<float>(static_cast<float>(k), 0.0f, sigma);
        highTail += normalise ? g / sum : g;
      }
    }
    const float* w = kernel.get() + rc;  // w[k] for k in [-rc, rc]

    const std::int64_t st = stride[j];
    const std::int64_t lineBlock = st * len;
    std::int64_t totalCount = 1;
    for (int i = 0; i < 4; ++i) totalCount *= n[i];
    const std::int64_t blocks = totalCount / lineBlock;
    // Columns [c0, c1) of block b (the lines along axis j that start at
    // blockStart + c0 ... c1 - 1; along x, c0 = 0 and c1 = 1). Every output
    // voxel is formed by the same operations however the voxels are split,
    // so the parts run in parallel.
    const auto part = [&](std::int64_t b, std::int64_t c0, std::int64_t c1) {
      const std::int64_t blockStart = b * lineBlock + c0;
      const std::int64_t width = c1 - c0;
      if (st == 1 && len - 2 * r > 0) {
        // Along x: the interior voxels of the line tap by tap, each voxel's
        // sum still formed from k = -r upwards (the voxels are independent,
        // so the loop over them vectorises).
        const float* line = src + blockStart;
        float* out = dst + blockStart;
        const std::int64_t inner = len - 2 * r;
        for (std::int64_t p = 0; p < inner; ++p) out[r + p] = 0.0f;
        for (int k = -r; k <= r; ++k) AddScaled(out + r, line + r + k, w[k], inner);
      }
      for (int p = 0; p < len; ++p) {
        const float* centre = src + blockStart + p * st;
        float* target = dst + blockStart + p * st;
        if (p >= r && p <= len - 1 - r) {
          if (st == 1) continue;  // done above
          // One row of voxels tap by tap, each voxel's sum from k = -r up.
          for (std::int64_t in = 0; in < width; ++in) target[in] = 0.0f;
          for (int k = -r; k <= r; ++k) AddScaled(target, centre + k * st, w[k], width);
        } else {
          const float* first = src + blockStart;
          const float* last = src + blockStart + static_cast<std::int64_t>(len - 1) * st;
          for (std::int64_t in = 0; in < width; ++in) {
            float acc = 0.0f;
            if (r > rc) acc += first[in] * lowTail;
            for (int k = -rc; k <= rc; ++k) {
              int q = p + k;
              q = q < 0 ? 0 : (q > len - 1 ? len - 1 : q);
              acc += first[in + static_cast<std::int64_t>(q) * st] * w[k];
            }
            if (r > rc) acc += last[in] * highTail;
            target[in] = acc;
          }
        }
      }
    };
    if (st == 1) {
      const std::int64_t group = 64;  // x lines per task
      kvr::ParallelFor((blocks + group - 1) / group, [&](std::int64_t g) {
        const std::int64_t end = std::min(blocks, (g + 1) * group);
        for (std::int64_t b = g * group; b < end; ++b) part(b, 0, 1);
      });
    } else {
      const std::int64_t chunk = 2048;  // columns per task
      const std::int64_t chunks = (st + chunk - 1) / chunk;
      kvr::ParallelFor(blocks * chunks, [&](std::int64_t i) {
        const std::int64_t c = i % chunks;
        part(i / chunks, c * chunk, std::min(st, (c + 1) * chunk));
      });
    }
    return true;
  }

  float m_fSigmas[4];
  float m_fKernelRadiusFactor;
};

// Compiled once, in the library (kvrImageProcessGaussianT.cpp).
extern template class kvrImageProcessGaussianT<short, short>;
extern template class kvrImageProcessGaussianT<short, float>;
extern template class kvrImageProcessGaussianT<float, float>;
extern template class kvrImageProcessGaussianT<float, short>;
