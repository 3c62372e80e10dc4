#pragma once
// Cubic B-spline interpolation model. ComputeCoefficient turns the bound image
// (2-D, or 3-D with any number of slices) into B-spline coefficients with a
// separable recursive prefilter (exact interpolation of the samples, mirror
// boundaries); sampling then sums 4 x 4 (2-D) or 4 x 4 x 4 (3-D) coefficients
// weighted by the cubic B-spline. Coordinates are clamped into the grid,
// coefficients beyond the border read the border coefficient, and every
// result is clamped into the range of the image's values at the time the
// coefficients were computed. Gradients, resizing and resampling are the
// base's and sample through the spline.
//
// The model must be made ready with ComputeCoefficient after binding an image
// and after the image's pixels change: sampling without coefficients is a
// programming error and ends the process.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "kvrImageModelingBaseT.h"

template <class T, class F = float>
class kvrImageModelingBsplineT : public kvrImageModelingBaseT<T, F> {
 public:
  typedef kvrImageModelingBaseT<T, F> Superclass;

  kvrImageModelingBsplineT() : m_iDegree(3), m_sMinGreyscale(0), m_sMaxGreyscale(0) {}
  ~kvrImageModelingBsplineT() override {}

  // A null target receives a new B-spline model. A B-spline target is bound
  // to this model's image and gets a copy of its coefficients, degree and
  // range; a target of another class is only bound to the image.
  Superclass* CloneTo(Superclass*& target) const override {
    if (target == nullptr) target = new kvrImageModelingBsplineT<T, F>();
    target->SetImage(this->m_pImage);
    kvrImageModelingBsplineT* b = dynamic_cast<kvrImageModelingBsplineT*>(target);
    if (b == nullptr || b == this) return target;
    kvrImageDataT<float>* coefficients = &b->m_ImageCoefficient;
    m_ImageCoefficient.CloneTo(coefficients);
    b->m_iDegree = m_iDegree;
    b->m_sMinGreyscale = m_sMinGreyscale;
    b->m_sMaxGreyscale = m_sMaxGreyscale;
    return target;
  }

  // ---- sampling (grid positions of the bound image) ------------------------------
  F GetPixelFloatValueWithCheckClosest(float x, float y, float z, float /*t*/) const override {
    switch (SampledDimension()) {
      case 3: return static_cast<F>(GetPixelValueWithinImage3D(x, y, z));
      case 2: return static_cast<F>(GetPixelValueWithinImage2D(x, y));
      default:
        std::cerr << "error: kvrtodo, 4D bspline interpolation has not implemented yet \n";
        return 0;
    }
  }
  F GetPixelFloatValueWithoutCheck(float x, float y) const override {
    return static_cast<F>(GetPixelValueWithinImage2D(x, y));
  }
  F GetPixelFloatValueWithoutCheck(float x, float y, float z) const override {
    return static_cast<F>(SampledDimension() == 2 ? GetPixelValueWithinImage2D(x, y)
                                                  : GetPixelValueWithinImage3D(x, y, z));
  }
  F GetPixelFloatValueWithoutCheck(float x, float y, float z, float t) const override {
    return GetPixelFloatValueWithCheckClosest(x, y, z, t);
  }

  // ---- coefficients -----------------------------------------------------------------
  // Computes the coefficient image (grid and orientation of the bound image)
  // and the value range. False, with nothing changed, when no image with
  // pixels is bound or the image is neither 2-D nor 3-D.
  bool ComputeCoefficient() {
    const kvrImageDataT<T>* image = this->m_pImage;
    if (image == nullptr || image->IsEmpty()) return false;
    const int dim = image->GetDimension();
    int size[4] = {1, 1, 1, 1};
    float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    image->GetImageSize(size[0], size[1], size[2], size[3]);
    image->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
    if (dim != 2 && dim != 3) return false;
    const bool volume = dim == 3 && size[2] > 1;
    const std::int64_t slice = static_cast<std::int64_t>(size[0]) * size[1];
    const std::int64_t planes = volume ? size[2] : 1;
    if (image->GetNumberOfPixels() < slice * planes) return false;

    // Poles before anything changes: an unsupported degree ends the process.
    float poles[2];
    const int nPoles = Poles(m_iDegree, poles);
    if (!m_ImageCoefficient.NewImage(dim, size, spacing, image->GetImageInfo())) return false;
    m_sMinGreyscale = image->GetPixelGreyscaleMin();
    m_sMaxGreyscale = image->GetPixelGreyscaleMax();

    const T* in = image->GetImageData();
    float* c = m_ImageCoefficient.GetImageData();
    const int nx = size[0], ny = size[1], nz = static_cast<int>(planes);
    const float tolerance = 1e-20f;
    std::vector<float> line(static_cast<std::size_t>(nx));
    float* buf = line.data();
    // Along x: straight from the image into the coefficient rows.
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(ny) * nz; ++r) {
      const T* src = in + r * nx;
      for (int x = 0; x < nx; ++x) buf[x] = static_cast<float>(src[x]);
      ConvertToInterpolationCoefficients(buf, nx, poles, nPoles, tolerance);
      float* dst = c + r * nx;
      for (int x = 0; x < nx; ++x) dst[x] = buf[x];
    }
    // Along y and z: lines gathered by stride.
    FilterLines(c, ny, nx, nx, nz, slice, poles, nPoles, tolerance, line);
    if (volume) FilterLines(c, nz, slice, nx, ny, nx, poles, nPoles, tolerance, line);
    return true;
  }

  // Value at a continuous grid position of a 3-D image (a single-slice image
  // gives the 2-D value).
  float GetPixelValueWithinImage3D(float x, float y, float z) const {
    RequireCoefficients();
    const int* n = m_ImageCoefficient.GetImageSize();
    if (n[2] <= 1) return GetPixelValueWithinImage2D(x, y);
    float wx[4], wy[4], wz[4];
    std::ptrdiff_t ox[4], oy[4], oz[4];
    const std::ptrdiff_t sy = n[0];
    const std::ptrdiff_t sz = static_cast<std::ptrdiff_t>(n[0]) * n[1];
    AxisWindow(x, n[0], 1, wx, ox);
    AxisWindow(y, n[1], sy, wy, oy);
    AxisWindow(z, n[2], sz, wz, oz);
    // wx * wy first, as in the left-to-right product wx * wy * wz * c.
    float wxy[4][4];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) wxy[j][i] = wx[i] * wy[j];
    const float* c = m_ImageCoefficient.GetImageData();
    float sum = 0.0f;
    if (ox[3] - ox[0] == 3) {
      // Window inside the grid along x: four neighbouring coefficients per row.
      const float* base = c + ox[0];
      for (int k = 0; k < 4; ++k) {
        const float* plane = base + oz[k];
        for (int j = 0; j < 4; ++j) {
          const float* row = plane + oy[j];
          const float* w = wxy[j];
          sum += w[0] * wz[k] * row[0];
          sum += w[1] * wz[k] * row[1];
          sum += w[2] * wz[k] * row[2];
          sum += w[3] * wz[k] * row[3];
        }
      }
    } else {
      for (int k = 0; k < 4; ++k) {
        const float* plane = c + oz[k];
        for (int j = 0; j < 4; ++j) {
          const float* row = plane + oy[j];
          for (int i = 0; i < 4; ++i) sum += wxy[j][i] * wz[k] * row[ox[i]];
        }
      }
    }
    return ClampToRange(sum);
  }
  // Value at a continuous grid position of slice 0.
  float GetPixelValueWithinImage2D(float x, float y) const {
    RequireCoefficients();
    const int* n = m_ImageCoefficient.GetImageSize();
    float wx[4], wy[4];
    std::ptrdiff_t ox[4], oy[4];
    AxisWindow(x, n[0], 1, wx, ox);
    AxisWindow(y, n[1], n[0], wy, oy);
    const float* c = m_ImageCoefficient.GetImageData();
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
      const float* row = c + oy[j];
      for (int i = 0; i < 4; ++i) sum += wx[i] * wy[j] * row[ox[i]];
    }
    return ClampToRange(sum);
  }

  // ---- the prefilter on one line ------------------------------------------------------
  // Turns the n samples of c into B-spline coefficients in place (mirror
  // boundaries); a line of one sample is left as it is.
  void ConvertToInterpolationCoefficients(float* c, int n, const float* poles, int nPoles, float tolerance) const {
    if (n <= 1) return;
    float gain = 1.0f;
    for (int k = 0; k < nPoles; ++k) {
      const double z = poles[k];
      gain = static_cast<float>(static_cast<double>(gain) * (1.0 - z) * (1.0 - 1.0 / z));
    }
    for (int i = 0; i < n; ++i) c[i] *= gain;
    for (int k = 0; k < nPoles; ++k) {
      const float z = poles[k];
      c[0] = InitialCausalCoefficient(c, n, z, tolerance);
      for (int i = 1; i < n; ++i) c[i] += z * c[i - 1];
      c[n - 1] = InitialAntiCausalCoefficient(c, n, z);
      for (int i = n - 2; i >= 0; --i) c[i] = z * (c[i + 1] - c[i]);
    }
  }
  // Start of the causal recursion: the sum truncated at the horizon where
  // |z|^h falls below the tolerance, or the exact mirror sum for shorter lines.
  float InitialCausalCoefficient(const float* c, int n, float z, float tolerance) const {
    int horizon = n;
    if (tolerance > 0.0f) horizon = static_cast<int>(std::ceil(std::log(tolerance) / std::log(std::fabs(z))));
    if (horizon < n) {
      float zn = z;
      float sum = c[0];
      for (int k = 1; k < horizon; ++k) {
        sum += zn * c[k];
        zn *= z;
      }
      return sum;
    }
    float zn = z;
    const float iz = static_cast<float>(1.0 / static_cast<double>(z));
    float z2n = std::pow(z, static_cast<float>(n - 1));
    float sum = c[0] + z2n * c[n - 1];
    z2n = z2n * iz * z2n;
    for (int k = 1; k <= n - 2; ++k) {
      sum += (zn + z2n) * c[k];
      zn *= z;
      z2n *= iz;
    }
    return static_cast<float>(static_cast<double>(sum) / (1.0 - static_cast<double>(zn * zn)));
  }
  // Start of the anti-causal recursion (mirror boundary).
  float InitialAntiCausalCoefficient(const float* c, int n, float z) const {
    const double factor = static_cast<double>(z) / (static_cast<double>(z * z) - 1.0);
    return static_cast<float>(factor * static_cast<double>(z * c[n - 2] + c[n - 1]));
  }

  const kvrImageDataT<float>* GetCoefficientImage() const { return &m_ImageCoefficient; }
  int GetDegree() const { return m_iDegree; }

 protected:
  // Poles of the prefilter of a degree (2 to 5) into poles; the count is
  // returned. Any other degree ends the process.
  static int Poles(int degree, float* poles) {
    switch (degree) {
      case 2:
        poles[0] = static_cast<float>(std::sqrt(8.0) - 3.0);
        return 1;
      case 3:
        poles[0] = static_cast<float>(std::sqrt(3.0) - 2.0);
        return 1;
      case 4:
        poles[0] = static_cast<float>(std::sqrt(664.0 - std::sqrt(438976.0)) + std::sqrt(304.0) - 19.0);
        poles[1] = static_cast<float>(std::sqrt(664.0 + std::sqrt(438976.0)) - std::sqrt(304.0) - 19.0);
        return 2;
      case 5:
        poles[0] = static_cast<float>(std::sqrt(67.5 - std::sqrt(4436.25)) + std::sqrt(26.25) - 6.5);
        poles[1] = static_cast<float>(std::sqrt(67.5 + std::sqrt(4436.25)) - std::sqrt(26.25) - 6.5);
        return 2;
      default:
        std::cerr << "error: Invalid spline degree\n";
        std::exit(1);
    }
  }

  // Filters the lines of n samples `stride` apart in place; line (a, b), a
  // below aCount, starts at a * 1 + b * bStride. Lines of neighbouring a lie
  // side by side, so they are gathered and written back in blocks of kBlock,
  // reading kBlock neighbouring values at each step along the lines.
  void FilterLines(float* c, int n, std::int64_t stride, int aCount, int bCount, std::int64_t bStride,
                   const float* poles, int nPoles, float tolerance, std::vector<float>& buf) const {
    if (n <= 1) return;
    buf.resize(static_cast<std::size_t>(kBlock) * n);
    for (int b = 0; b < bCount; ++b)
      for (int a0 = 0; a0 < aCount; a0 += kBlock) {
        const int lines = std::min(kBlock, aCount - a0);
        float* start = c + a0 + b * bStride;
        for (int i = 0; i < n; ++i) {
          const float* src = start + i * stride;
          for (int q = 0; q < lines; ++q) buf[static_cast<std::size_t>(q) * n + i] = src[q];
        }
        for (int q = 0; q < lines; ++q)
          ConvertToInterpolationCoefficients(&buf[static_cast<std::size_t>(q) * n], n, poles, nPoles, tolerance);
        for (int i = 0; i < n; ++i) {
          float* dst = start + i * stride;
          for (int q = 0; q < lines; ++q) dst[q] = buf[static_cast<std::size_t>(q) * n + i];
        }
      }
  }
  static constexpr int kBlock = 16;

  // Weights of the four coefficients around coordinate c on an axis of n
  // samples, and their offsets (index times stride), indices clamped into
  // the grid near the borders.
  static void AxisWindow(float c, int n, std::ptrdiff_t stride, float* w, std::ptrdiff_t* offset) {
    const float last = static_cast<float>(n - 1);
    if (!(c > 0.0f)) c = 0.0f;
    if (c > last) c = last;
    const float fl = std::floor(c);
    const int first = static_cast<int>(fl) - 1;
    const double t = static_cast<float>(c - fl);
    const double w3 = t * t * t / 6.0;
    const double w0 = 1.0 / 6.0 + t * (t - 1.0) / 2.0 - w3;
    const double w2 = t + w0 - 2.0 * w3;
    const double w1 = 1.0 - w0 - w2 - w3;
    w[0] = static_cast<float>(w0);
    w[1] = static_cast<float>(w1);
    w[2] = static_cast<float>(w2);
    w[3] = static_cast<float>(w3);
    if (first >= 0 && first + 3 <= n - 1) {
      for (int i = 0; i < 4; ++i) offset[i] = (first + i) * stride;
    } else {
      for (int i = 0; i < 4; ++i) {
        int k = first + i;
        k = k < 0 ? 0 : (k > n - 1 ? n - 1 : k);
        offset[i] = k * stride;
      }
    }
  }

  float ClampToRange(float v) const {
    const float hi = static_cast<float>(m_sMaxGreyscale);
    const float lo = static_cast<float>(m_sMinGreyscale);
    if (v > hi) return hi;
    if (v < lo) return lo;
    return v;
  }

  void RequireCoefficients() const {
    if (m_ImageCoefficient.IsEmpty()) {
      std::cerr << "error: wrong usage of bspline interpolation modeling, should call compute coefficient first\n";
      std::exit(-1);
    }
  }

  // Dimension that decides the evaluation form: the bound image's, or the
  // coefficients' when no image is bound.
  int SampledDimension() const {
    return this->m_pImage != nullptr ? this->m_pImage->GetDimension() : m_ImageCoefficient.GetDimension();
  }

  kvrImageDataT<float> m_ImageCoefficient;
  int m_iDegree;
  T m_sMinGreyscale;
  T m_sMaxGreyscale;
};

// Compiled once, in the library (kvrImageModelingBsplineT.cpp).
extern template class kvrImageModelingBsplineT<short, float>;
