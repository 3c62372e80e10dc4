#pragma once
// Operations on masks and label images, in place: dilation and erosion by a
// disc (2-D images) or ball (3-D and 4-D images, frame by frame) of a radius in
// voxels, thresholding into two values, and masking one image by another.
//
// Any value other than the background counts as foreground; foreground voxels
// keep their own values, so label images with several labels can be dilated
// and eroded. Neighbourhoods are read from a copy taken before any write, so
// one call grows or shrinks regions by exactly one structuring element. Where
// sources of different values reach the same background voxel, the later
// source in scan order (x fastest) wins.
//
// Neighbours and structuring-element offsets are tested per axis: nothing
// wraps across a row, slice or frame end.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrParallel.h"
#include "kvrImageModelingLinearT.h"

template <class T>
class kvrMorphologyT {
 public:
  // Grows every non-background region: each foreground voxel that touches the
  // background through a face writes its value into every background voxel
  // within the disc/ball of the radius. A radius of -1 or less erodes by -radius
  // instead. False, image unchanged: null or empty image, dimension below 2 or
  // above 4, radius strictly between -1 and 1, or a radius that is not finite.
  // 2-D images: only slice 0 is touched and voxels on the image's edge are
  // never sources.
  //
  // A radius of at least twice the grid's diagonal (such as the 1e20 that
  // stands for "everywhere") reaches every voxel from every source: the result,
  // every background voxel taking the value of the last source in scan order,
  // is then computed directly instead of through the element.
  static bool Dilation3D(kvrImageDataT<T>* image, float radius, T background) {
    if (!Usable(image, radius)) return false;
    if (radius <= -1.0f) return Erosion3D(image, -radius, background);
    if (ReachesEverywhere(image, radius)) {
      FillFromLastSource(image, background);
      return true;
    }
    const std::unique_ptr<kvrImageDataT<T>> copy(Copy(image));
    if (!copy) return false;
    std::vector<Offset> element = Element(image, radius);
    if (image->GetDimension() == 2)
      Dilate2D(image, copy.get(), element, background);
    else
      Dilate3D(image, copy.get(), element, background);
    return true;
  }

  // Shrinks every non-background region: the image border is cleared to the
  // background, and each foreground voxel (inside the border) that touches the
  // background through a face writes the background into every voxel within
  // the disc/ball of radius - 1. A radius of -1 or less dilates by -radius
  // instead. The guards are those of Dilation3D.
  static bool Erosion3D(kvrImageDataT<T>* image, float radius, T background) {
    if (!Usable(image, radius)) return false;
    if (radius <= -1.0f) return Dilation3D(image, -radius, background);
    const std::unique_ptr<kvrImageDataT<T>> copy(Copy(image));
    if (!copy) return false;
    const std::vector<Offset> element = Element(image, radius - 1.0f);
    if (image->GetDimension() == 2)
      Erode2D(image, copy.get(), element, background);
    else
      Erode3D(image, copy.get(), element, background);
    return true;
  }

  // Every voxel below low or above high becomes outside, every other voxel
  // inside (both bounds belong to the inside). False for an image without
  // pixels.
  static bool Threshold3d(kvrImageDataT<T>* image, T low, T high, T inside, T outside) {
    if (image == nullptr || image->IsEmpty()) return false;
    T* d = image->GetImageData();
    const std::int64_t count = image->GetNumberOfPixels();
    for (std::int64_t i = 0; i < count; ++i) d[i] = (d[i] < low || d[i] > high) ? outside : inside;
    return true;
  }

  // Sets the image to 0 where the mask is 0. On another grid the mask is
  // sampled linearly (clamped to its border) at the world position of each
  // image voxel, and the voxel is cleared where the sample is exactly 0. False
  // for a missing image or mask, or one without pixels.
  static bool MaskImageOpAnd3D(kvrImageDataT<T>* image, kvrImageDataT<T>* mask) {
    if (mask == nullptr || mask->IsEmpty() || image == nullptr || image->IsEmpty()) return false;
    T* d = image->GetImageData();
    if (image->ImageNvoxelDimensionSame(mask) && image->GetNumberOfPixels() == mask->GetNumberOfPixels()) {
      const T* m = mask->GetImageData();
      const std::int64_t count = image->GetNumberOfPixels();
      for (std::int64_t i = 0; i < count; ++i)
        if (m[i] == 0) d[i] = 0;
      return true;
    }
    kvrImageModelingLinearT<T, float> model;
    model.SetImage(mask);
    const int* n = image->GetImageSize();
    std::int64_t i = 0;
    for (int t = 0; t < n[3]; ++t)
      for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
          for (int x = 0; x < n[0]; ++x, ++i) {
            float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                          static_cast<float>(t)};
            image->ImageToWorld(p);
            if (model.GetPixelFloatValueWithCheckByWorld(p[0], p[1], p[2], p[3]) == 0.0f) d[i] = 0;
          }
    return true;
  }

  // Dilation radius in voxels for a distance in millimetres: the distance
  // divided by the image's x spacing, rounded up. 0 when there is no image or
  // the result is not a finite positive number.
  static float DilationRadiusFromMillimetres(const kvrImageDataT<T>* image, float millimetres) {
    if (image == nullptr) return 0.0f;
    const float r = std::ceil(millimetres / image->GetImageSpacing()[0]);
    return (std::isfinite(r) && r > 0.0f) ? r : 0.0f;
  }
  // Dilation3D by DilationRadiusFromMillimetres(image, millimetres) voxels;
  // false when that radius is below 1.
  static bool Dilation3DByMillimetres(kvrImageDataT<T>* image, float millimetres, T background) {
    const float r = DilationRadiusFromMillimetres(image, millimetres);
    if (r < 1.0f) return false;
    return Dilation3D(image, r, background);
  }

 private:
  struct Offset {
    int a, b, c;
    std::int64_t flat;
  };

  static bool Usable(const kvrImageDataT<T>* image, float radius) {
    if (image == nullptr || image->IsEmpty()) return false;
    const int dim = image->GetDimension();
    if (dim < 2 || dim > 4) return false;
    if (!std::isfinite(radius)) return false;
    return !(radius > -1.0f && radius < 1.0f);
  }

  // True when the radius is at least twice the diagonal of the grid (of the
  // slice for a 2-D image), in voxels.
  static bool ReachesEverywhere(const kvrImageDataT<T>* image, float radius) {
    const int* n = image->GetImageSize();
    double diagonal = 0.0;
    const int axes = image->GetDimension() == 2 ? 2 : 3;
    for (int i = 0; i < axes; ++i) diagonal += static_cast<double>(n[i] - 1) * (n[i] - 1);
    return static_cast<double>(radius) * radius >= 4.0 * diagonal;
  }

  // The dilation by an element that covers the whole grid: per frame (slice 0
  // of a 2-D image), every background voxel takes the value of the last
  // source in scan order; a frame without a source stays as it is. Sources
  // are those of Dilate2D and Dilate3D.
  static void FillFromLastSource(kvrImageDataT<T>* image, T background) {
    const int* n = image->GetImageSize();
    const int nx = n[0], ny = n[1];
    T* d = image->GetImageData();
    if (image->GetDimension() == 2) {
      bool found = false;
      T value = background;
      for (int y = 1; y < ny - 1; ++y)
        for (int x = 1; x < nx - 1; ++x) {
          const std::int64_t i = static_cast<std::int64_t>(y) * nx + x;
          if (d[i] == background) continue;
          if (d[i + 1] == background || d[i - 1] == background || d[i + nx] == background || d[i - nx] == background) {
            found = true;
            value = d[i];
          }
        }
      if (!found) return;
      const std::int64_t plane = static_cast<std::int64_t>(nx) * ny;
      for (std::int64_t k = 0; k < plane; ++k)
        if (d[k] == background) d[k] = value;
      return;
    }
    const int nz = n[2], nt = n[3];
    const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny, st = sz * nz;
    for (int t = 0; t < nt; ++t) {
      T* f = d + t * st;
      bool found = false;
      T value = background;
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) {
            const std::int64_t i = z * sz + y * sy + x;
            if (f[i] == background) continue;
            if ((x + 1 < nx && f[i + 1] == background) || (x > 0 && f[i - 1] == background) ||
                (y + 1 < ny && f[i + sy] == background) || (y > 0 && f[i - sy] == background) ||
                (z + 1 < nz && f[i + sz] == background) || (z > 0 && f[i - sz] == background)) {
              found = true;
              value = f[i];
            }
          }
      if (!found) continue;
      for (std::int64_t k = 0; k < st; ++k)
        if (f[k] == background) f[k] = value;
    }
  }

  // Radius truncated toward zero; radii beyond any image are capped (offsets
  // are limited to the image's extent per axis anyway).
  static int TruncatedRadius(float radius) {
    const double r = std::trunc(static_cast<double>(radius));
    if (r > 1.0e9) return 1000000000;
    return r < 0 ? 0 : static_cast<int>(r);
  }

  // Offsets of the disc (2-D images) or ball within the radius, each axis
  // limited to the image's extent, in scan order. Every source writes one value
  // to all its offsets, so their order does not change the result.
  static std::vector<Offset> Element(const kvrImageDataT<T>* image, float radius) {
    const int R = TruncatedRadius(radius);
    const float r2 = radius * radius;
    const int* n = image->GetImageSize();
    const bool flat = image->GetDimension() == 2;
    const int ra = std::min(R, n[0] - 1), rb = std::min(R, n[1] - 1), rc = flat ? 0 : std::min(R, n[2] - 1);
    std::vector<Offset> element;
    for (int c = -rc; c <= rc; ++c)
      for (int b = -rb; b <= rb; ++b)
        for (int a = -ra; a <= ra; ++a)
          if (r2 >= static_cast<float>(a * a + b * b + c * c)) element.push_back(Offset{a, b, c, 0});
    return element;
  }

  static kvrImageDataT<T>* Copy(const kvrImageDataT<T>* image) {
    kvrImageDataT<T>* copy = nullptr;
    image->CloneTo(copy);
    if (copy != nullptr && copy->IsEmpty()) {
      delete copy;
      return nullptr;
    }
    return copy;
  }

  // Calls reach(i, k) for every voxel i of a 2-D image, its border rows and
  // columns excepted, that is not background but has a background
  // 4-neighbour, and for every in-grid voxel k of the element placed on it.
  template <class Reach>
  static void ForEachEdgeReach2D(const int* n, const T* src, const std::vector<Offset>& element, T background,
                                 Reach reach) {
    const int nx = n[0], ny = n[1];
    for (int y = 1; y < ny - 1; ++y)
      for (int x = 1; x < nx - 1; ++x) {
        const std::int64_t i = static_cast<std::int64_t>(y) * nx + x;
        if (src[i] == background) continue;
        if (src[i + 1] != background && src[i - 1] != background && src[i + nx] != background &&
            src[i - nx] != background)
          continue;
        for (const Offset& o : element) {
          const int tx = x + o.a, ty = y + o.b;
          if (tx < 0 || tx >= nx || ty < 0 || ty >= ny) continue;
          reach(i, static_cast<std::int64_t>(ty) * nx + tx);
        }
      }
  }

  static void Dilate2D(kvrImageDataT<T>* image, const kvrImageDataT<T>* copy, const std::vector<Offset>& element,
                       T background) {
    const T* src = copy->GetImageData();
    T* dst = image->GetImageData();
    ForEachEdgeReach2D(image->GetImageSize(), src, element, background, [&](std::int64_t i, std::int64_t k) {
      if (src[k] == background) dst[k] = src[i];
    });
  }

  static void Dilate3D(kvrImageDataT<T>* image, const kvrImageDataT<T>* copy, std::vector<Offset>& element,
                       T background) {
    const int* n = image->GetImageSize();
    const int nx = n[0], ny = n[1], nz = n[2], nt = n[3];
    const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny, st = sz * nz;
    int ea = 0, eb = 0, ec = 0;  // extent of the element per axis
    for (Offset& o : element) {
      o.flat = o.a + sy * o.b + sz * o.c;
      ea = std::max(ea, std::abs(o.a));
      eb = std::max(eb, std::abs(o.b));
      ec = std::max(ec, std::abs(o.c));
    }
    const T* src = copy->GetImageData();
    T* dst = image->GetImageData();
    // Fixed blocks of slices run in parallel. A block owns the slices it
    // writes: it scans, in voxel order, the sources of its own slices and of
    // the ec slices on either side, and writes only into its own slices, so
    // every voxel ends with the value of the last source in voxel order
    // that reaches it, as in one scan of the whole image.
    const std::int64_t slices = static_cast<std::int64_t>(nt) * nz;
    const int blocks = kvr::FixedBlockCount(slices, std::max<std::int64_t>(2, 4 * ec), 64);
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
      const std::int64_t own0 = kvr::FixedBlockBegin(static_cast<int>(b), blocks, slices);
      const std::int64_t own1 = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, slices);
      const std::int64_t first = std::max<std::int64_t>(0, own0 - ec);
      const std::int64_t last = std::min<std::int64_t>(slices, own1 + ec);
      for (std::int64_t slice = first; slice < last; ++slice) {
        const int t = static_cast<int>(slice / nz), z = static_cast<int>(slice % nz);
        // Targets of this source slice lie in slices t * nz + [0, nz).
        const int tzLow = static_cast<int>(std::max<std::int64_t>(0, own0 - static_cast<std::int64_t>(t) * nz));
        const int tzHigh = static_cast<int>(std::min<std::int64_t>(nz, own1 - static_cast<std::int64_t>(t) * nz));
        if (tzLow >= tzHigh || z + ec < tzLow || z - ec >= tzHigh) continue;
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) {
            const std::int64_t i = t * st + z * sz + y * sy + x;
            const T v = src[i];
            if (v == background) continue;
            const bool touches = (x + 1 < nx && src[i + 1] == background) || (x > 0 && src[i - 1] == background) ||
                                 (y + 1 < ny && src[i + sy] == background) || (y > 0 && src[i - sy] == background) ||
                                 (z + 1 < nz && src[i + sz] == background) || (z > 0 && src[i - sz] == background);
            if (!touches) continue;
            const bool inner = x - ea >= 0 && x + ea < nx && y - eb >= 0 && y + eb < ny && z - ec >= tzLow &&
                               z + ec < tzHigh;
            if (inner) {
              for (const Offset& o : element) {
                const std::int64_t k = i + o.flat;
                if (src[k] == background) dst[k] = v;
              }
            } else {
              for (const Offset& o : element) {
                const int tx = x + o.a, ty = y + o.b, tz = z + o.c;
                if (tx < 0 || tx >= nx || ty < 0 || ty >= ny || tz < tzLow || tz >= tzHigh) continue;
                const std::int64_t k = i + o.flat;
                if (src[k] == background) dst[k] = v;
              }
            }
          }
      }
    });
  }

  static void Erode2D(kvrImageDataT<T>* image, const kvrImageDataT<T>* copy, const std::vector<Offset>& element,
                      T background) {
    const int* n = image->GetImageSize();
    const int nx = n[0], ny = n[1];
    const T* src = copy->GetImageData();
    T* dst = image->GetImageData();
    for (int x = 0; x < nx; ++x) {
      dst[x] = background;
      dst[static_cast<std::int64_t>(ny - 1) * nx + x] = background;
    }
    for (int y = 0; y < ny; ++y) {
      dst[static_cast<std::int64_t>(y) * nx] = background;
      dst[static_cast<std::int64_t>(y) * nx + nx - 1] = background;
    }
    ForEachEdgeReach2D(n, src, element, background, [&](std::int64_t, std::int64_t k) { dst[k] = background; });
  }

  static void Erode3D(kvrImageDataT<T>* image, const kvrImageDataT<T>* copy, const std::vector<Offset>& element,
                      T background) {
    const int* n = image->GetImageSize();
    const int nx = n[0], ny = n[1], nz = n[2], nt = n[3];
    const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny, st = sz * nz;
    const T* src = copy->GetImageData();
    T* dst = image->GetImageData();
    for (int t = 0; t < nt; ++t) {
      T* frame = dst + t * st;
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          frame[y * sy + x] = background;
          frame[(nz - 1) * sz + y * sy + x] = background;
        }
      for (int z = 0; z < nz; ++z)
        for (int x = 0; x < nx; ++x) {
          frame[z * sz + x] = background;
          frame[z * sz + (ny - 1) * sy + x] = background;
        }
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y) {
          frame[z * sz + y * sy] = background;
          frame[z * sz + y * sy + nx - 1] = background;
        }
    }
    for (int t = 0; t < nt; ++t)
      for (int z = 1; z < nz - 1; ++z)
        for (int y = 1; y < ny - 1; ++y)
          for (int x = 1; x < nx - 1; ++x) {
            const std::int64_t i = t * st + z * sz + y * sy + x;
            if (src[i] == background) continue;
            if (src[i + 1] != background && src[i - 1] != background && src[i + sy] != background &&
                src[i - sy] != background && src[i + sz] != background && src[i - sz] != background)
              continue;
            for (const Offset& o : element) {
              const int tx = x + o.a, ty = y + o.b, tz = z + o.c;
              if (tx < 0 || tx >= nx || ty < 0 || ty >= ny || tz < 0 || tz >= nz) continue;
              dst[t * st + tz * sz + ty * sy + tx] = background;
            }
          }
  }
};
