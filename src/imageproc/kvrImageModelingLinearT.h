#pragma once
// Linear interpolation model: bilinear, trilinear or quadrilinear
// interpolation of the bound image between its voxel centres, chosen by the
// image's dimension. Gradients, resizing and resampling are those of the base
// and therefore interpolate linearly.
//
// Index rule per interpolated axis of size n, at coordinate c:
//   - c below 0 (or NaN) reads as 0;
//   - lower index i = c truncated, fraction f = c - i;
//   - upper index i + 1, kept at the last voxel n - 1; from c = n - 1 on both
//     neighbours are the last voxel, so nothing beyond the grid is ever read.
// Blends are (1 - f) * a + f * b in float, x first, then y, z and t.
//
// Inner loops (metrics sample millions of points) take a View once per image
// with GetView and call its inline, non-virtual samplers; they give exactly
// the values of the virtual operations at grid positions.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "kvrImageModelingBaseT.h"

template <class T, class F = float>
class kvrImageModelingLinearT : public kvrImageModelingBaseT<T, F> {
 public:
  typedef kvrImageModelingBaseT<T, F> Superclass;

  // A flat description of the bound image for direct sampling. Valid while the
  // image keeps its pixel buffer and grid; take a new one after the image is
  // re-created.
  struct View {
    const T* data = nullptr;
    int dimension = 0;
    int size[4] = {1, 1, 1, 1};
    // Pixel strides of y, z and t (x is 1).
    std::ptrdiff_t strideY = 0, strideZ = 0, strideT = 0;
    float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // Row i: the grid offset of half a spacing of axis i along world axis i.
    float halfStep[4][4] = {};
    // True when every spacing below the dimension is positive.
    bool gradientReady = false;

    // Clamped interpolation at a grid point, by the dimension: the value of
    // GetPixelFloatValueWithCheck.
    F Sample(float x, float y, float z, float t) const {
      if (dimension == 2) return Sample2D(x, y);
      if (dimension == 3) return Sample3D(x, y, z);
      return Sample4D(x, y, z, t);
    }
    // Bilinear in slice 0, time 0.
    F Sample2D(float x, float y) const {
      int x0, x1, y0, y1;
      float fx, fy;
      Axis(x, size[0], x0, x1, fx);
      Axis(y, size[1], y0, y1, fy);
      return static_cast<F>(Plane(data, x0, x1, fx, y0, y1, fy));
    }
    // Trilinear at time 0.
    F Sample3D(float x, float y, float z) const {
      int x0, x1, y0, y1, z0, z1;
      float fx, fy, fz;
      Axis(x, size[0], x0, x1, fx);
      Axis(y, size[1], y0, y1, fy);
      Axis(z, size[2], z0, z1, fz);
      return static_cast<F>(Volume(data, x0, x1, fx, y0, y1, fy, z0, z1, fz));
    }
    // Quadrilinear.
    F Sample4D(float x, float y, float z, float t) const {
      int x0, x1, y0, y1, z0, z1, t0, t1;
      float fx, fy, fz, ft;
      Axis(x, size[0], x0, x1, fx);
      Axis(y, size[1], y0, y1, fy);
      Axis(z, size[2], z0, z1, fz);
      Axis(t, size[3], t0, t1, ft);
      const float a = Volume(data + t0 * strideT, x0, x1, fx, y0, y1, fy, z0, z1, fz);
      const float b = Volume(data + t1 * strideT, x0, x1, fx, y0, y1, fy, z0, z1, fz);
      return static_cast<F>((1.0f - ft) * a + ft * b);
    }
    // The tolerant inside test of the image (0.001 spacing beyond each end of
    // the spatial axes below the dimension, half a voxel on an axis of one
    // voxel, 0.001 frame on t): InsideImageSafe.
    bool Inside(float x, float y, float z, float t) const {
      const float c[4] = {x, y, z, t};
      const int axes = (dimension >= 2 && dimension <= 4) ? dimension : 0;
      for (int i = 0; i < axes; ++i) {
        if (i < 3) {
          if (!kvrImageDataT<T>::OnSpatialAxis(c[i], size[i], 0.001f * spacing[i])) return false;
        } else {
          const float e = kvrImageDataT<T>::kTimeTolerance;
          if (!(c[i] >= -e && c[i] - e <= static_cast<float>(size[i] - 1))) return false;
        }
      }
      return true;
    }
    // Interpolation inside, the background outside: GetPixelFloatValueWithCheckBk.
    F SampleBk(F background, float x, float y, float z, float t) const {
      return Inside(x, y, z, t) ? Sample(x, y, z, t) : background;
    }
    // Intensity gradient per millimetre (per second on t) at a grid point:
    // g[i], for i below the dimension, is the central difference along world
    // axis i with a step of one spacing of axis i, sampled with clamping. The
    // same gradient as GetPixelGradient, up to float rounding of the
    // coordinate conversion. False (g untouched) when a spacing is not
    // positive.
    bool GradientPerMillimetre(const float* grid, float* g) const {
      if (!gradientReady) return false;
      for (int i = 0; i < dimension; ++i) {
        const float* h = halfStep[i];
        const float up = static_cast<float>(Sample(grid[0] + h[0], grid[1] + h[1], grid[2] + h[2], grid[3] + h[3]));
        const float down =
            static_cast<float>(Sample(grid[0] - h[0], grid[1] - h[1], grid[2] - h[2], grid[3] - h[3]));
        g[i] = (up - down) / spacing[i];
      }
      return true;
    }
    // Value and gradient together.
    bool SampleWithGradient(const float* grid, F& value, float* g) const {
      value = Sample(grid[0], grid[1], grid[2], grid[3]);
      return GradientPerMillimetre(grid, g);
    }

    // Sample for n points at once (at most kBatch): out[j] is
    // Sample(x[j], y[j], z[j], 0) to the last bit, for dimension 2 or 3 (z
    // unused for 2). The indices and fractions, the corner offsets and the
    // blends each run as one loop over the points (vector operations of the
    // same single-precision steps); only the corner reads go point by point.
    static constexpr int kBatch = 64;
    void SampleBatch(const float* x, const float* y, const float* z, int n, F* out) const {
      // A volume one slice thick blends its slice with itself with weight 0:
      // for integer voxels (finite blends, never -0) that is the slice's own
      // bilinear value, so it is sampled as a plane.
      const bool flat = dimension == 2 || (dimension == 3 && size[2] == 1 && std::is_integral<T>::value);
      // (Axes up to 2^24 voxels: their last index is exact in float.)
      if ((dimension != 2 && dimension != 3) || (flat ? strideZ : strideT) > 0x7fffffff || size[0] > (1 << 24) ||
          size[1] > (1 << 24) || size[2] > (1 << 24)) {
        for (int j = 0; j < n; ++j) out[j] = Sample(x[j], y[j], z[j], 0.0f);
        return;
      }
      int x0[kBatch], x1[kBatch], y0[kBatch], y1[kBatch], z0[kBatch], z1[kBatch];
      float fx[kBatch], fy[kBatch], fz[kBatch];
      AxisBatch(x, size[0], n, x0, x1, fx);
      AxisBatch(y, size[1], n, y0, y1, fy);
      if (flat) {
        T c[4][kBatch];
        for (int j = 0; j < n; ++j) {
          const T* r0 = data + y0[j] * strideY;
          const T* r1 = data + y1[j] * strideY;
          c[0][j] = r0[x0[j]];
          c[1][j] = r0[x1[j]];
          c[2][j] = r1[x0[j]];
          c[3][j] = r1[x1[j]];
        }
        for (int j = 0; j < n; ++j) {
          const float gx = 1.0f - fx[j];
          const float a = gx * static_cast<float>(c[0][j]) + fx[j] * static_cast<float>(c[1][j]);
          const float b = gx * static_cast<float>(c[2][j]) + fx[j] * static_cast<float>(c[3][j]);
          out[j] = static_cast<F>((1.0f - fy[j]) * a + fy[j] * b);
        }
        return;
      }
      AxisBatch(z, size[2], n, z0, z1, fz);
      // Offsets of the four corner rows (the grid has fewer than 2^31 voxels).
      int row[4][kBatch];
      const int sy = static_cast<int>(strideY), sz = static_cast<int>(strideZ);
      for (int j = 0; j < n; ++j) {
        row[0][j] = z0[j] * sz + y0[j] * sy;
        row[1][j] = z0[j] * sz + y1[j] * sy;
        row[2][j] = z1[j] * sz + y0[j] * sy;
        row[3][j] = z1[j] * sz + y1[j] * sy;
      }
      T c[8][kBatch];
      for (int j = 0; j < n; ++j) {
        const T* l0 = data + row[0][j];
        const T* l1 = data + row[1][j];
        const T* l2 = data + row[2][j];
        const T* l3 = data + row[3][j];
        const int a = x0[j], b = x1[j];
        c[0][j] = l0[a];
        c[1][j] = l0[b];
        c[2][j] = l1[a];
        c[3][j] = l1[b];
        c[4][j] = l2[a];
        c[5][j] = l2[b];
        c[6][j] = l3[a];
        c[7][j] = l3[b];
      }
      for (int j = 0; j < n; ++j) {
        const float gx = 1.0f - fx[j], gy = 1.0f - fy[j];
        const float a0 = gx * static_cast<float>(c[0][j]) + fx[j] * static_cast<float>(c[1][j]);
        const float b0 = gx * static_cast<float>(c[2][j]) + fx[j] * static_cast<float>(c[3][j]);
        const float a1 = gx * static_cast<float>(c[4][j]) + fx[j] * static_cast<float>(c[5][j]);
        const float b1 = gx * static_cast<float>(c[6][j]) + fx[j] * static_cast<float>(c[7][j]);
        const float p0 = gy * a0 + fy[j] * b0;
        const float p1 = gy * a1 + fy[j] * b1;
        out[j] = static_cast<F>((1.0f - fz[j]) * p0 + fz[j] * p1);
      }
    }
    // Axis for `count` coordinates, without branches: the coordinate clamped
    // into [0, n - 1] (NaN to 0) gives the same indices and fraction.
    static void AxisBatch(const float* c, int n, int count, int* lo, int* hi, float* f) {
      const float last = static_cast<float>(n - 1);
      for (int j = 0; j < count; ++j) {
        float v = c[j] > 0.0f ? c[j] : 0.0f;
        v = v < last ? v : last;
        const int i = static_cast<int>(v);
        lo[j] = i;
        hi[j] = i + static_cast<int>(i + 1 < n);
        f[j] = v - static_cast<float>(i);
      }
    }
    // Index rule of one axis (see the top of this file).
    static void Axis(float c, int n, int& lo, int& hi, float& f) {
      if (c > 0.0f) {
        if (c < static_cast<float>(n - 1)) {
          lo = static_cast<int>(c);
          hi = lo + 1;
          f = c - static_cast<float>(lo);
          return;
        }
        lo = hi = n - 1;
        f = 0.0f;
        return;
      }
      lo = 0;
      hi = n > 1 ? 1 : 0;
      f = 0.0f;
    }

   private:
    float Plane(const T* base, int x0, int x1, float fx, int y0, int y1, float fy) const {
      const T* r0 = base + y0 * static_cast<std::ptrdiff_t>(strideY);
      const T* r1 = base + y1 * static_cast<std::ptrdiff_t>(strideY);
      const float a = (1.0f - fx) * static_cast<float>(r0[x0]) + fx * static_cast<float>(r0[x1]);
      const float b = (1.0f - fx) * static_cast<float>(r1[x0]) + fx * static_cast<float>(r1[x1]);
      return (1.0f - fy) * a + fy * b;
    }
    float Volume(const T* base, int x0, int x1, float fx, int y0, int y1, float fy, int z0, int z1,
                 float fz) const {
      const float a = Plane(base + z0 * strideZ, x0, x1, fx, y0, y1, fy);
      const float b = Plane(base + z1 * strideZ, x0, x1, fx, y0, y1, fy);
      return (1.0f - fz) * a + fz * b;
    }
  };

  kvrImageModelingLinearT() {}
  ~kvrImageModelingLinearT() override {}

  // A null target receives a new linear model; the target is bound to this
  // model's image.
  Superclass* CloneTo(Superclass*& target) const override {
    if (target == nullptr) target = new kvrImageModelingLinearT<T, F>();
    target->SetImage(this->m_pImage);
    return target;
  }

  // Clamps the point into the grid, then interpolates by the dimension.
  F GetPixelFloatValueWithCheckClosest(float x, float y, float z, float t) const override {
    View v;
    if (!Bind(v)) return 0;
    return v.Sample(x, y, z, t);
  }
  F GetPixelFloatValueWithoutCheck(float x, float y) const override {
    View v;
    if (!Bind(v)) return 0;
    return v.Sample2D(x, y);
  }
  // Bilinear for a 2-D image (z ignored), otherwise trilinear (time 0).
  F GetPixelFloatValueWithoutCheck(float x, float y, float z) const override {
    View v;
    if (!Bind(v)) return 0;
    return v.dimension == 2 ? v.Sample2D(x, y) : v.Sample3D(x, y, z);
  }
  // By the dimension: 2 bilinear, 3 trilinear (t ignored), otherwise
  // quadrilinear.
  F GetPixelFloatValueWithoutCheck(float x, float y, float z, float t) const override {
    View v;
    if (!Bind(v)) return 0;
    return v.Sample(x, y, z, t);
  }

  // Fills a View of the bound image, with the gradient steps. False (view
  // unusable) when no image with pixels is bound.
  bool GetView(View& v) const {
    if (!Bind(v)) return false;
    const kvrImageInfo* info = this->m_pImage->GetImageInfo();
    v.gradientReady = v.dimension >= 1;
    for (int i = 0; i < 4; ++i) {
      v.spacing[i] = info->fSpacing[i];
      for (int k = 0; k < 4; ++k) v.halfStep[i][k] = 0.0f;
    }
    for (int i = 0; i < v.dimension; ++i) {
      if (!(v.spacing[i] > 0)) {
        v.gradientReady = false;
        continue;
      }
      if (i < 3) {
        const float half = static_cast<float>(static_cast<double>(v.spacing[i]) / 2.0);
        for (int k = 0; k < 3; ++k) v.halfStep[i][k] = info->fWorldToImageMatrix[k][i] * half;
      } else {
        v.halfStep[3][3] = 0.5f;
      }
    }
    return true;
  }

 protected:
  typedef typename Superclass::SampleRule SampleRule;

  // The resamplings through one View of the bound image: the values of the
  // virtual operations (world to grid by the image's geometry, its tolerant
  // inside test, this model's interpolation) without their per-voxel calls.
  // Models derived from this one and images of derived classes take the
  // virtual path.
  bool Resample(kvrImageDataT<T>* output, const kvrTransformBase* transform, bool inverse, SampleRule rule,
                const char* who) const override {
    View v;
    if (output == nullptr || output->IsEmpty() || typeid(*this) != typeid(kvrImageModelingLinearT<T, F>) ||
        !GetView(v) || typeid(*this->m_pImage) != typeid(kvrImageDataT<T>))
      return Superclass::Resample(output, transform, inverse, rule, who);
    const kvrImageInfo* info = this->m_pImage->GetImageInfo();
    switch (rule) {
      case Superclass::kRuleBackground: {
        const F background = this->ResampleBackground();
        return this->ResampleWith(output, transform, inverse, who, [&](const float* q) {
          float g[4] = {q[0], q[1], q[2], q[3]};
          info->WorldToImage(g);
          return v.SampleBk(background, g[0], g[1], g[2], g[3]);
        });
      }
      case Superclass::kRuleClosest:
        return this->ResampleWith(output, transform, inverse, who, [&](const float* q) {
          float g[4] = {q[0], q[1], q[2], q[3]};
          info->WorldToImage(g);
          return v.Sample(g[0], g[1], g[2], g[3]);
        });
      default:
        return Superclass::Resample(output, transform, inverse, rule, who);
    }
  }

 private:
  // Pixels, dimension, sizes and strides of the bound image.
  bool Bind(View& v) const {
    const kvrImageDataT<T>* image = this->m_pImage;
    if (image == nullptr || image->IsEmpty()) {
      v.data = nullptr;
      return false;
    }
    const int* n = image->GetImageSize();
    v.data = image->GetImageData();
    v.dimension = image->GetDimension();
    for (int i = 0; i < 4; ++i) v.size[i] = n[i] < 1 ? 1 : n[i];
    v.strideY = v.size[0];
    v.strideZ = v.strideY * v.size[1];
    v.strideT = v.strideZ * v.size[2];
    const float* s = image->GetImageSpacing();
    for (int i = 0; i < 4; ++i) v.spacing[i] = s[i];
    return true;
  }
};

// Compiled once, in the library (kvrImageModelingLinearT.cpp).
extern template class kvrImageModelingLinearT<short, float>;
extern template class kvrImageModelingLinearT<float, float>;
