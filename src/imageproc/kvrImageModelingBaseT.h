#pragma once
// Interpolation model: an object bound to one image (not owned) that returns
// the image's value at continuous grid or world positions, and builds on that
// sampling the intensity gradients, the resizing of the bound image and the
// resampling of the bound image into another grid through a transformation.
//
// This class samples the nearest voxel. Derived models (linear, B-spline)
// override CloneTo and the four sampling operations
// (GetPixelFloatValueWithCheckClosest and the three
// GetPixelFloatValueWithoutCheck forms); everything else reaches the image
// through those, so gradients and resamplings follow each model's own
// interpolation.
//
// Grid coordinates are continuous voxel indices of the bound image; world
// coordinates are millimetres (seconds on t). Sampling without a bound image
// with pixels gives 0.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrImageFileUtils.h"
#include "kvrParallel.h"
#include "kvrTransformBase.h"
#include "kvrUtil.h"

namespace kvr {
// Axis selector of GetPixelPhysicalPartialDiff; the value indexes coordinate
// and spacing arrays.
enum ImageModeling_XYZ {
  ImageModeling_X = 0,
  ImageModeling_Y = 1,
  ImageModeling_Z = 2,
  ImageModeling_T = 3
};
}  // namespace kvr

template <class T, class F = float>
class kvrImageModelingBaseT {
 public:
  typedef kvrImageDataT<T> ImageType;

  kvrImageModelingBaseT() : m_pImage(nullptr) {}
  virtual ~kvrImageModelingBaseT() {}

  // ---- binding --------------------------------------------------------------
  virtual void SetImage(kvrImageDataT<T>* image) { m_pImage = image; }
  virtual kvrImageDataT<T>* GetImage() const { return m_pImage; }
  // A null target receives a new model of this model's class; the (new or
  // existing) target is then bound to this model's image.
  virtual kvrImageModelingBaseT* CloneTo(kvrImageModelingBaseT*& target) const {
    if (target == nullptr) target = new kvrImageModelingBaseT<T, F>();
    target->SetImage(m_pImage);
    return target;
  }

  // ---- sampling at grid positions ----------------------------------------------
  // Nearest voxel; each index is clamped into the grid, so a point outside
  // reads the nearest border voxel.
  virtual F GetPixelFloatValueWithCheckClosest(float x, float y, float z, float t) const {
    if (!Bound()) return 0;
    const int* n = m_pImage->GetImageSize();
    return static_cast<F>(m_pImage->GetPixelGreyscale(NearestIndex(x, n[0]), NearestIndex(y, n[1]),
                                                      NearestIndex(z, n[2]), NearestIndex(t, n[3])));
  }
  // Nearest voxel of slice 0, time 0. For points the caller keeps inside; an
  // index beyond the grid is clamped.
  virtual F GetPixelFloatValueWithoutCheck(float x, float y) const {
    if (!Bound()) return 0;
    const int* n = m_pImage->GetImageSize();
    return static_cast<F>(m_pImage->GetPixelGreyscale(NearestIndex(x, n[0]), NearestIndex(y, n[1])));
  }
  virtual F GetPixelFloatValueWithoutCheck(float x, float y, float z) const {
    if (!Bound()) return 0;
    const int* n = m_pImage->GetImageSize();
    return static_cast<F>(m_pImage->GetPixelGreyscale(NearestIndex(x, n[0]), NearestIndex(y, n[1]),
                                                      NearestIndex(z, n[2])));
  }
  virtual F GetPixelFloatValueWithoutCheck(float x, float y, float z, float t) const {
    if (!Bound()) return 0;
    const int* n = m_pImage->GetImageSize();
    return static_cast<F>(m_pImage->GetPixelGreyscale(NearestIndex(x, n[0]), NearestIndex(y, n[1]),
                                                      NearestIndex(z, n[2]), NearestIndex(t, n[3])));
  }

  // ---- gradients -----------------------------------------------------------------
  // Central differences along the world axes with a step of one spacing of the
  // grid axis of the same number, per millimetre (per second on t); one entry
  // per axis below the image's dimension. Both samples are clamped samplings.
  virtual void GetPixelGradientByWorld(float* gradient, float x, float y, float z, float t) const {
    if (m_pImage == nullptr) {
      std::cerr << "error: have not set image before getting gradient\n";
      return;
    }
    float p[4] = {x, y, z, t};
    for (int i = 0; i < m_pImage->GetDimension() && i < 4; ++i) {
      const float s = m_pImage->GetImageSpacing()[i];
      if (!(s > 0)) {
        std::cerr << "error: get gradient of dimension " << i << " which has " << s << " mm spacing\n";
        return;
      }
      const double half = static_cast<double>(s) / 2.0;
      const float saved = p[i];
      p[i] = static_cast<float>(static_cast<double>(saved) + half);
      gradient[i] = static_cast<float>(GetPixelFloatValueWithCheckByWorld(p[0], p[1], p[2], p[3]));
      p[i] = static_cast<float>(static_cast<double>(p[i]) - static_cast<double>(s));
      gradient[i] -= static_cast<float>(GetPixelFloatValueWithCheckByWorld(p[0], p[1], p[2], p[3]));
      p[i] = saved;
      gradient[i] /= s;
    }
  }
  // The world gradient at the world position of a grid point.
  virtual void GetPixelGradient(float* gradient, float x, float y, float z, float t) const {
    if (m_pImage == nullptr) return;
    float p[4] = {x, y, z, t};
    m_pImage->ImageToWorld(p);
    GetPixelGradientByWorld(gradient, p[0], p[1], p[2], p[3]);
  }

  // Clamped sampling: the form metrics and resamplings use.
  virtual F GetPixelFloatValueWithCheck(float x, float y, float z, float t) const {
    return GetPixelFloatValueWithCheckClosest(x, y, z, t);
  }

  // Euclidean norm of GetPixelGradient over the image's dimension (0 without
  // an image).
  virtual float GetPixelGradientMagnitude(float x, float y, float z, float t) const {
    if (m_pImage == nullptr) return 0.0f;
    float g[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    GetPixelGradient(g, x, y, z, t);
    return kvr::MagnitudeOfVector(g, ClampDimension(m_pImage->GetDimension()));
  }
  // Largest gradient magnitude over all voxels (0 without an image).
  virtual float GetPixelGradientMagnitudeMax() const { return GradientMagnitudeExtreme(true); }
  // Smallest gradient magnitude over all voxels (0 without an image).
  virtual float GetPixelGradientMagnitudeMin() const { return GradientMagnitudeExtreme(false); }

  // Partial derivative along one grid axis, one voxel apart, per millimetre of
  // that axis's spacing.
  virtual float GetPixelPhysicalPartialDiff(kvr::ImageModeling_XYZ axis, float x, float y, float z,
                                            float t) const {
    if (m_pImage == nullptr) {
      std::cerr << "error: have not set image before getting partial differential\n";
      return 0.0f;
    }
    const int a = static_cast<int>(axis);
    if (a < 0 || a > 3) {
      std::cerr << "error: get differential of unknown axis " << a << "\n";
      return 0.0f;
    }
    const float s = m_pImage->GetImageSpacing()[a];
    if (!(s > 0)) {
      std::cerr << "error: get differential of dimension " << a << " which has " << s << " mm spacing\n";
      return 0.0f;
    }
    float p[4] = {x, y, z, t};
    p[a] += 0.5f;
    const float up = static_cast<float>(GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]));
    p[a] -= 1.0f;
    const float down = static_cast<float>(GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]));
    return (up - down) / s;
  }

  // ---- resizing the bound image ------------------------------------------------------
  // New size and spacing (four entries each; sizes beyond the image's dimension
  // stay 1). The orientation and the world position of the first voxel stay;
  // each new voxel is sampled (clamped) at its world position.
  virtual bool ResizeImage(const int* size, const float* spacing) {
    if (m_pImage == nullptr || m_pImage->IsEmpty() || m_pImage->GetNumberOfPixels() <= 1) return false;
    if (size == nullptr || spacing == nullptr) {
      std::cerr << "error: resize image without size or spacing\n";
      return false;
    }
    const int dim = ClampDimension(m_pImage->GetDimension());
    const int* n = m_pImage->GetImageSize();
    const float* s = m_pImage->GetImageSpacing();
    bool same = true;
    for (int i = 0; i < dim; ++i)
      if (n[i] != size[i] || s[i] != spacing[i]) same = false;
    if (same) return true;
    if (!ValidGrid(dim, size, spacing, "resize image")) return false;

    kvrImageInfo info = *m_pImage->GetImageInfo();
    for (int i = 0; i < 4; ++i) {
      // Spacings beyond the dimension only shape the orientation matrices; an
      // unusable one keeps the image's own.
      if (i < dim || (std::isfinite(spacing[i]) && spacing[i] > 0)) info.fSpacing[i] = spacing[i];
      info.iSize[i] = i < dim ? size[i] : 1;
    }
    info.UpdateOrientationInfo(-2);

    std::unique_ptr<kvrImageDataT<T>> temp(new kvrImageDataT<T>());
    if (!temp->NewImage(dim, info.iSize, info.fSpacing, &info)) return false;
    temp->SetImageInfo(&info);

    // Without a transformation every new voxel is sampled at its own world point.
    ResampleWith(temp.get(), nullptr, false, "resize image", [&](const float* q) {
      return GetPixelFloatValueWithCheckByWorld(q[0], q[1], q[2], q[3]);
    });
    kvrImageDataT<T>* dst = m_pImage;
    temp->CloneTo(dst);
    return true;
  }
  // New spacing (four entries); the size follows so that the extent is covered.
  virtual bool ResizeImage(const float* spacing) {
    if (m_pImage == nullptr || m_pImage->IsEmpty() || m_pImage->GetNumberOfPixels() <= 1) return false;
    if (spacing == nullptr) {
      std::cerr << "error: resize image without spacing\n";
      return false;
    }
    const int dim = ClampDimension(m_pImage->GetDimension());
    const int* n = m_pImage->GetImageSize();
    const float* s = m_pImage->GetImageSpacing();
    for (int i = 0; i < dim; ++i) {
      const double extent = static_cast<double>(n[i] - 1) * static_cast<double>(s[i]);
      if (!(std::isfinite(spacing[i]) && spacing[i] > 0) ||
          !(extent / static_cast<double>(spacing[i]) + 1.0 < static_cast<double>(kMaxPixels))) {
        std::cerr << "error: resize image: unusable spacing " << spacing[i] << " on axis " << i << "\n";
        return false;
      }
    }
    int newSize[4] = {1, 1, 1, 1};
    m_pImage->GetImageInfo()->GetSizeUsingSpacing(spacing, newSize);
    return ResizeImage(newSize, spacing);
  }
  // Resamples the bound image onto the grid of a geometry record (outside the
  // image: the background of BackwardTransformImage).
  virtual bool ResizeImage(const kvrImageInfo* info) { return ResizeOntoRecord(info, false); }
  // The same, with points outside the image taking the nearest border value.
  virtual bool ResizeImageUsingClosestForOutliers(const kvrImageInfo* info) {
    return ResizeOntoRecord(info, true);
  }

  // ---- resampling into an output image ---------------------------------------------------
  // The output's own grid is filled; its pixels change, and its intensity
  // rescale becomes the bound image's (the pixels are in its units). A null
  // transformation maps every point to itself. A transformation that cannot map
  // a point makes the operation fail ("error: ..." and false). Values are
  // stored by the BOUND image's data-type code (kvr::StoreByDataType): rounded,
  // halves away from zero, for integer codes, otherwise truncated into 16-bit
  // pixels or kept in float pixels; 16-bit pixels saturate, NaN stores 0.
  //
  // Output voxel world point p is mapped by the transformation's inverse; the
  // bound image is sampled there, and points outside it get
  // min(0, smallest voxel of the bound image).
  virtual bool FowardTransformImageUsingInverse(kvrImageDataT<T>* output,
                                                const kvrTransformBase* transform) const {
    return Resample(output, transform, true, kRuleBackground, "FowardTransformImageUsingInverse");
  }
  // As above; outside points take the value at the nearest border point.
  virtual bool FowardTransformImageUsingInverseClosest(kvrImageDataT<T>* output,
                                                       const kvrTransformBase* transform) const {
    return Resample(output, transform, true, kRuleClosest, "FowardTransformImageUsingInverseClosest");
  }
  // p is mapped by TransformWorldToWorld; outside points get
  // min(0, smallest voxel of the bound image).
  virtual bool BackwardTransformImage(kvrImageDataT<T>* output, const kvrTransformBase* transform) const {
    return Resample(output, transform, false, kRuleBackground, "BackwardTransformImage");
  }
  // As above; outside points are mirrored back into the image.
  virtual bool BackwardTransformImageMirrorOutlier(kvrImageDataT<T>* output,
                                                   const kvrTransformBase* transform) const {
    return Resample(output, transform, false, kRuleMirror, "BackwardTransformImageMirrorOutlier");
  }
  // As above; outside points take the value at the nearest border point.
  virtual bool BackwardTransformImageClosest(kvrImageDataT<T>* output,
                                             const kvrTransformBase* transform) const {
    return Resample(output, transform, false, kRuleClosest, "BackwardTransformImageClosest");
  }
  // p is mapped through the list (null entries skipped, an empty list is the
  // identity); inside the bound image the clamped sampling is stored (rounded
  // when the OUTPUT's code is an integer code); outside, the given background
  // when useBackground is set, else the nearest voxel.
  virtual bool BackwardTransformImageByList(kvrImageDataT<T>* output, const kvrTransformBase* const* list,
                                            int count, bool useBackground, T background) const {
    if (output == nullptr || output->IsEmpty()) return false;
    return ResampleThroughList(output, list, count, useBackground, background,
                               kvrImageInfo::IsIntegerDataType(output->GetDataType()));
  }
  // The loop of BackwardTransformImageByList with the rounding given: values
  // inside are rounded (halves away from zero) when `round` is set, otherwise
  // stored by the non-integer rule (truncated into 16 bits, kept in floats).
  bool ResampleThroughList(kvrImageDataT<T>* output, const kvrTransformBase* const* list, int count,
                           bool useBackground, T background, bool round) const {
    if (output == nullptr || output->IsEmpty()) return false;
    if (!HasPixels("BackwardTransformImageByList")) return false;
    const bool integerCode = round;
    const int* on = output->GetImageSize();
    const int dim = output->GetDimension();
    std::int64_t i = 0;
    for (int it = 0; it < on[3]; ++it)
      for (int iz = 0; iz < on[2]; ++iz)
        for (int iy = 0; iy < on[1]; ++iy)
          for (int ix = 0; ix < on[0]; ++ix, ++i) {
            float p[4] = {static_cast<float>(ix), static_cast<float>(iy), static_cast<float>(iz),
                          static_cast<float>(it)};
            output->ImageToWorld(p);
            float q[4] = {p[0], p[1], p[2], p[3]};
            kvr::TransformWorld2WorldByCollection(list, count, dim, p, q);
            m_pImage->WorldToImage(q);
            T value;
            if (m_pImage->InsideImageSafe(q[0], q[1], q[2], q[3])) {
              const F v = GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]);
              value = kvr::StoreByDataType<T>(static_cast<float>(v), integerCode);
            } else if (useBackground) {
              value = background;
            } else {
              value = m_pImage->GetPixelGreyscaleClosest(kvr::round(q[0]), kvr::round(q[1]), kvr::round(q[2]),
                                                         kvr::round(q[3]));
            }
            output->SetImageData(static_cast<int>(i), value);
          }
    output->CopyIntensityRescaleInfoFrom(m_pImage->GetImageInfo());
    return true;
  }

  // ---- non-virtual sampling forms -------------------------------------------------------
  // World position: 0 without an image; otherwise converted to the grid and
  // sampled with GetPixelFloatValueWithCheck.
  F GetPixelFloatValueWithCheckByWorld(float x, float y, float z, float t) const {
    if (m_pImage == nullptr) return 0;
    float p[4] = {x, y, z, t};
    m_pImage->WorldToImage(p);
    return GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
  }
  F GetPixelFloatValueWithCheckClosestByWorld(float x, float y, float z, float t) const {
    return GetPixelFloatValueWithCheckByWorld(x, y, z, t);
  }
  // The model's interpolation when the image's tolerant inside test accepts the
  // grid point, the background otherwise.
  F GetPixelFloatValueWithCheckBk(F background, float x, float y, float z, float t) const {
    if (m_pImage != nullptr && m_pImage->InsideImageSafe(x, y, z, t)) return GetPixelFloatValueWithoutCheck(x, y, z, t);
    return background;
  }
  F GetPixelFloatValueWithCheckBkByWorld(F background, float x, float y, float z, float t) const {
    if (m_pImage == nullptr) return 0;
    float p[4] = {x, y, z, t};
    m_pImage->WorldToImage(p);
    return GetPixelFloatValueWithCheckBk(background, p[0], p[1], p[2], p[3]);
  }
  // Points outside are reflected into the image (even periodic extension with
  // period 2(size-1) per axis; every coordinate on an axis of size 1 becomes 0).
  F GetPixelFloatValueWithCheckMirror(float x, float y, float z, float t) const {
    if (!Bound()) return 0;
    const int* n = m_pImage->GetImageSize();
    return GetPixelFloatValueWithoutCheck(MirrorCoordinate(x, n[0]), MirrorCoordinate(y, n[1]),
                                          MirrorCoordinate(z, n[2]), MirrorCoordinate(t, n[3]));
  }
  F GetPixelFloatValueWithCheckMirrorByWorld(float x, float y, float z, float t) const {
    if (m_pImage == nullptr) return 0;
    float p[4] = {x, y, z, t};
    m_pImage->WorldToImage(p);
    return GetPixelFloatValueWithCheckMirror(p[0], p[1], p[2], p[3]);
  }

  // ---- coordinate rules shared with derived models ------------------------------------------
  // Nearest index (halves away from zero) clamped into [0, n-1]; NaN gives 0.
  static int NearestIndex(float c, int n) {
    if (!(c > 0.0f)) return 0;
    if (c >= static_cast<float>(n - 1)) return n > 0 ? n - 1 : 0;
    return kvr::round(c);
  }
  // Mirror rule in closed form: |c| modulo 2(n-1), reflected when beyond n-1.
  // A non-finite coordinate and any coordinate on an axis of size 1 give 0.
  static float MirrorCoordinate(float c, int n) {
    if (n <= 1 || !std::isfinite(c)) return 0.0f;
    const double last = static_cast<double>(n - 1);
    const double period = 2.0 * last;
    double m = std::fmod(std::fabs(static_cast<double>(c)), period);
    if (m > last) m = period - m;
    return static_cast<float>(m);
  }

 protected:
  // Largest number of pixels a grid may hold (indices are int).
  static constexpr std::int64_t kMaxPixels = 2147483647;

  enum SampleRule { kRuleBackground, kRuleMirror, kRuleClosest };

  // An image with pixels is bound (sampling without one gives 0).
  bool Bound() const { return m_pImage != nullptr && !m_pImage->IsEmpty(); }

  static int ClampDimension(int dim) { return dim < 0 ? 0 : (dim > 4 ? 4 : dim); }

  bool HasPixels(const char* who) const {
    if (m_pImage == nullptr || m_pImage->IsEmpty()) {
      std::cerr << "error: " << who << ": the interpolation model has no image with pixels\n";
      return false;
    }
    return true;
  }

  // Grid description usable for a new image: dimension 1..4, sizes of at least
  // 1, positive finite spacings on the axes below the dimension, and a pixel
  // count that indices can address.
  static bool ValidGrid(int dim, const int* size, const float* spacing, const char* who) {
    if (dim < 1 || dim > 4) {
      std::cerr << "error: " << who << ": dimension " << dim << " is not 1 to 4\n";
      return false;
    }
    std::int64_t count = 1;
    for (int i = 0; i < dim; ++i) {
      if (size[i] < 1 || !(std::isfinite(spacing[i]) && spacing[i] > 0)) {
        std::cerr << "error: " << who << ": axis " << i << " has size " << size[i] << " and spacing "
                  << spacing[i] << "\n";
        return false;
      }
      count *= size[i];
      if (count > kMaxPixels) {
        std::cerr << "error: " << who << ": the grid holds too many voxels\n";
        return false;
      }
    }
    return true;
  }

  bool ResizeOntoRecord(const kvrImageInfo* info, bool closest) {
    if (info == nullptr) return false;
    if (!HasPixels("resize image")) return false;
    const kvrImageInfo* own = m_pImage->GetImageInfo();
    if (info->SameDimSizeSpacingAs(own) && info->SameOrientationAs(own)) return true;
    if (!ValidGrid(info->iDimension, info->iSize, info->fSpacing, "resize image")) return false;
    // Keep a copy: the record may belong to an image that changes below.
    const kvrImageInfo target = *info;
    std::unique_ptr<kvrImageDataT<T>> temp(new kvrImageDataT<T>());
    if (!temp->NewImage(target.iDimension, target.iSize, target.fSpacing, &target)) return false;
    const bool ok = closest ? BackwardTransformImageClosest(temp.get(), nullptr)
                            : BackwardTransformImage(temp.get(), nullptr);
    if (!ok) return false;
    if (!m_pImage->NewImage(target.iDimension, target.iSize, target.fSpacing, &target)) return false;
    m_pImage->MemCopyImageDataFrom(temp.get());
    return true;
  }

  // The single-transformation resamplings. A model whose sampling can be done
  // without the virtual layers overrides this and hands its own sampler to
  // ResampleWith; the values must be those of the virtual operations.
  virtual bool Resample(kvrImageDataT<T>* output, const kvrTransformBase* transform, bool inverse, SampleRule rule,
                        const char* who) const {
    if (output == nullptr || output->IsEmpty()) return false;
    if (!HasPixels(who)) return false;
    switch (rule) {
      case kRuleBackground: {
        const F background = ResampleBackground();
        return ResampleWith(output, transform, inverse, who, [&](const float* q) {
          return GetPixelFloatValueWithCheckBkByWorld(background, q[0], q[1], q[2], q[3]);
        });
      }
      case kRuleMirror:
        return ResampleWith(output, transform, inverse, who, [&](const float* q) {
          return GetPixelFloatValueWithCheckMirrorByWorld(q[0], q[1], q[2], q[3]);
        });
      default:
        return ResampleWith(output, transform, inverse, who, [&](const float* q) {
          return GetPixelFloatValueWithCheckClosestByWorld(q[0], q[1], q[2], q[3]);
        });
    }
  }

  // Background of the resamplings with one: min(0, smallest value of the
  // bound image), which must have pixels; 16-bit pixels take it in the
  // units of their rescale (kvr::OutsidePixel).
  F ResampleBackground() const {
    const T lowest = m_pImage->GetPixelGreyscaleMin();
    if constexpr (std::is_same<T, short>::value)
      return static_cast<F>(kvr::OutsidePixel(*m_pImage->GetImageInfo(), lowest));
    return lowest < 0 ? static_cast<F>(lowest) : F(0);
  }

  // The voxel loop of the resamplings: every output voxel's world point p is
  // mapped (a null transformation keeps it), sample(q) gives the value at the
  // mapped world point q, stored by the bound image's data-type code. The
  // output must have pixels and a bound image must have pixels.
  template <class Sampler>
  bool ResampleWith(kvrImageDataT<T>* output, const kvrTransformBase* transform, bool inverse, const char* who,
                    Sampler sample) const {
    const bool integerCode = kvrImageInfo::IsIntegerDataType(m_pImage->GetDataType());
    const float unmapped = std::numeric_limits<float>::quiet_NaN();
    const int* on = output->GetImageSize();
    const std::int64_t rows = static_cast<std::int64_t>(on[1]) * on[2] * on[3];
    // The output voxels are independent: groups of x lines run in parallel.
    // A point the transformation cannot map ends the resampling; the first
    // such point (in voxel order) is reported.
    std::atomic<std::int64_t> failed(std::numeric_limits<std::int64_t>::max());
    const auto world = [&](std::int64_t i, float* p) {
      const std::int64_t row = i / on[0];
      p[0] = static_cast<float>(i % on[0]);
      p[1] = static_cast<float>(row % on[1]);
      p[2] = static_cast<float>((row / on[1]) % on[2]);
      p[3] = static_cast<float>(row / on[1] / on[2]);
      output->ImageToWorld(p);
    };
    const std::int64_t group = 16;
    kvr::ParallelFor((rows + group - 1) / group, [&](std::int64_t g) {
      const std::int64_t endRow = std::min(rows, (g + 1) * group);
      for (std::int64_t row = g * group; row < endRow; ++row) {
        if (failed.load(std::memory_order_relaxed) < row * on[0]) return;
        for (std::int64_t i = row * on[0]; i < (row + 1) * on[0]; ++i) {
          float p[4];
          world(i, p);
          float q[4] = {p[0], p[1], p[2], p[3]};
          if (transform != nullptr) {
            // A transformation that does not write its output (or writes NaN)
            // cannot map this point.
            q[0] = unmapped;
            if (inverse)
              transform->InverseTransformWorld(p, q);
            else
              transform->TransformWorldToWorld(p, q);
            if (q[0] != q[0] || q[1] != q[1] || q[2] != q[2]) {
              std::int64_t seen = failed.load(std::memory_order_relaxed);
              while (i < seen && !failed.compare_exchange_weak(seen, i)) {
              }
              return;
            }
          }
          const F v = sample(static_cast<const float*>(q));
          output->SetImageData(static_cast<int>(i), kvr::StoreByDataType<T>(static_cast<float>(v), integerCode));
        }
      }
    });
    const std::int64_t bad = failed.load();
    if (bad != std::numeric_limits<std::int64_t>::max()) {
      float p[4];
      world(bad, p);
      std::cerr << "error: " << who << ": the transformation cannot map the world point (" << p[0] << ", " << p[1]
                << ", " << p[2] << ")\n";
      return false;
    }
    output->CopyIntensityRescaleInfoFrom(m_pImage->GetImageInfo());
    return true;
  }

  float GradientMagnitudeExtreme(bool largest) const {
    if (m_pImage == nullptr || m_pImage->IsEmpty()) return 0.0f;
    const int dim = ClampDimension(m_pImage->GetDimension());
    const int* n = m_pImage->GetImageSize();
    float g[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float best = 0.0f;
    if (!largest) {
      GetPixelGradient(g, 0.0f, 0.0f, 0.0f, 0.0f);
      best = kvr::MagnitudeOfVector(g, dim);
    }
    for (int it = 0; it < n[3]; ++it)
      for (int iz = 0; iz < n[2]; ++iz)
        for (int iy = 0; iy < n[1]; ++iy)
          for (int ix = 0; ix < n[0]; ++ix) {
            GetPixelGradient(g, static_cast<float>(ix), static_cast<float>(iy), static_cast<float>(iz),
                             static_cast<float>(it));
            const float m = kvr::MagnitudeOfVector(g, dim);
            if (largest ? (m > best) : (m < best)) best = m;
          }
    return best;
  }

  kvrImageDataT<T>* m_pImage;
};

// Compiled once, in the library (kvrImageModelingBaseT.cpp).
extern template class kvrImageModelingBaseT<short, float>;
extern template class kvrImageModelingBaseT<float, float>;
