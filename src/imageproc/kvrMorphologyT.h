#pragma once
// Operations on masks and label images, in place: dilation and erosion by a
// disc (2-D images) or ball (3-D and 4-D images, frame by frame) of a radius in
// voxels, thresholding into two values, and masking one image by another.
//
// Any value other than the background counts as foreground; foreground voxels
// keep their own values, so label images with several labels can be dilated
// and eroded. Neighbourhoods are read as they were before any write, so
// one call grows or shrinks regions by exactly one structuring element. Where
// sources of different values reach the same background voxel, the later
// source in scan order (x fastest) wins.
//
// Neighbours and structuring-element offsets are tested per axis: nothing
// wraps across a row, slice or frame end.
//
// The element is applied through the exact squared distance transform of the
// sources (kvrDistanceTransformT): a voxel lies in the element of some source
// when its squared distance to the nearest source is at most the element's
// largest squared length, so the cost is a fixed number of passes over the
// grid whatever the radius. Only a voxel reached by sources of several values
// searches for the last of them, along the highest slice and row in reach.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "kvrDistanceTransformT.h"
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
    return ByDistance(image, BallReach(radius), background, false);
  }

  // Shrinks every non-background region: the image border is cleared to the
  // background, and each foreground voxel (inside the border) that touches the
  // background through a face writes the background into every voxel within
  // the disc/ball of radius - 1. A radius of -1 or less dilates by -radius
  // instead. The guards are those of Dilation3D.
  static bool Erosion3D(kvrImageDataT<T>* image, float radius, T background) {
    if (!Usable(image, radius)) return false;
    if (radius <= -1.0f) return Dilation3D(image, -radius, background);
    return ByDistance(image, BallReach(radius - 1.0f), background, true);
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
    return DilationRadiusFromMillimetres(millimetres, image->GetImageSpacing()[0]);
  }
  // The same for voxels of `spacing` mm. The ratio is taken in double and a
  // ratio within rounding (a relative 1e-5) of a whole number is that number:
  // 5 mm on 0.0001 mm voxels, both as single precision holds them, is 5
  // voxels, not 6, whatever the unit a schedule is scaled to.
  static float DilationRadiusFromMillimetres(float millimetres, float spacing) {
    const double ratio = static_cast<double>(millimetres) / static_cast<double>(spacing);
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return 0.0f;
    const double whole = std::round(ratio);
    const float r = static_cast<float>(std::fabs(ratio - whole) <= 1e-5 * whole ? whole : std::ceil(ratio));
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

  // Radius truncated toward zero; radii beyond any image are capped.
  static std::int64_t TruncatedRadius(float radius) {
    const double r = std::trunc(static_cast<double>(radius));
    if (r > 1.0e9) return 1000000000;
    return r < 0 ? 0 : static_cast<std::int64_t>(r);
  }

  // The disc/ball of a radius holds the offsets (a, b, c) with every |a|,
  // |b|, |c| at most the truncated radius and a^2 + b^2 + c^2, converted to
  // float, at most radius * radius computed in float. Returns the largest
  // integer squared length s of such an offset: float(s) <= radius^2 holds
  // for exactly the integers up to s, since the conversion is monotone. The
  // per-axis bound only matters once radius^2 exceeds what a float holds to a
  // unit (radii in the tens of millions); it is then applied to the squared
  // length as (truncated radius + 1)^2 - 1.
  static std::int64_t BallReach(float radius) {
    const std::int64_t R = TruncatedRadius(radius);
    const std::int64_t box = (R + 1) * (R + 1) - 1;
    const float r2 = radius * radius;
    if (!(static_cast<double>(r2) < static_cast<double>(box))) return box;
    // Integers round to the nearest float: those below the midpoint between
    // r2 and the next float up round to r2 or below.
    const double up = std::nextafter(r2, std::numeric_limits<float>::infinity());
    std::int64_t s = static_cast<std::int64_t>(std::floor((static_cast<double>(r2) + up) / 2.0));
    while (static_cast<float>(s + 1) <= r2) ++s;
    while (s > 0 && static_cast<float>(s) > r2) --s;
    return std::min(s, box);
  }

  // floor(sqrt(v)) for v >= 0.
  static std::int64_t FloorSqrt(std::int64_t v) {
    std::int64_t r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(v)));
    while (r > 0 && r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
  }

  // One frame of the image as the morphology sees it: a 2-D image is its
  // slice 0 (x and y only), a 3-D or 4-D image one volume per frame.
  struct Frame {
    int n[3];
    int axes;
    int frames;
    std::int64_t voxels;
    explicit Frame(const kvrImageDataT<T>* image) {
      const int* size = image->GetImageSize();
      const bool flat = image->GetDimension() == 2;
      n[0] = size[0];
      n[1] = size[1];
      n[2] = flat ? 1 : size[2];
      axes = flat ? 2 : 3;
      frames = flat ? 1 : size[3];
      voxels = static_cast<std::int64_t>(n[0]) * n[1] * n[2];
    }
  };

  // What the marking of sources found in a frame.
  struct Sources {
    bool any = false;
    bool mixed = false;  // sources of more than one value
    T value = T();       // the value of the first source
    void Merge(const Sources& o) {
      if (!o.any) return;
      if (!any) {
        *this = o;
        return;
      }
      mixed = mixed || o.mixed || !(o.value == value);
    }
  };

  // Sets dist to 0 at the sources of frame f and to cap elsewhere. A source is
  // a voxel other than the background with a background neighbour across a
  // face inside the grid; with `inner`, voxels on the frame's border are never
  // sources.
  template <class D>
  static Sources MarkSources(const T* f, const Frame& g, bool inner, T background, D* dist, std::int64_t cap) {
    const int nx = g.n[0], ny = g.n[1], nz = g.n[2];
    const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny;
    const std::int64_t rows = static_cast<std::int64_t>(ny) * nz;
    const int blocks = kvr::FixedBlockCount(rows, std::max<std::int64_t>(1, 4096 / nx), 256);
    std::vector<Sources> found(static_cast<std::size_t>(blocks));
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
      Sources& s = found[static_cast<std::size_t>(b)];
      const std::int64_t r0 = kvr::FixedBlockBegin(static_cast<int>(b), blocks, rows);
      const std::int64_t r1 = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, rows);
      for (std::int64_t row = r0; row < r1; ++row) {
        const int y = static_cast<int>(row % ny), z = static_cast<int>(row / ny);
        const bool innerRow = !inner || (y > 0 && y + 1 < ny && (g.axes == 2 || (z > 0 && z + 1 < nz)));
        for (int x = 0; x < nx; ++x) {
          const std::int64_t i = row * nx + x;
          const T v = f[i];
          bool source = false;
          if (v != background && innerRow && (!inner || (x > 0 && x + 1 < nx)))
            source = (x + 1 < nx && f[i + 1] == background) || (x > 0 && f[i - 1] == background) ||
                     (y + 1 < ny && f[i + sy] == background) || (y > 0 && f[i - sy] == background) ||
                     (z + 1 < nz && f[i + sz] == background) || (z > 0 && f[i - sz] == background);
          dist[i] = static_cast<D>(source ? 0 : cap);
          if (!source) continue;
          if (!s.any) {
            s.any = true;
            s.value = v;
          } else if (!(v == s.value)) {
            s.mixed = true;
          }
        }
      }
    });
    Sources all;
    for (const Sources& s : found) all.Merge(s);
    return all;
  }

  // Runs body(i) for every voxel of a frame, in fixed blocks over the threads.
  template <class Body>
  static void ForEachVoxel(std::int64_t voxels, Body body) {
    const int blocks = kvr::FixedBlockCount(voxels, 1 << 14, 256);
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
      const std::int64_t i0 = kvr::FixedBlockBegin(static_cast<int>(b), blocks, voxels);
      const std::int64_t i1 = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, voxels);
      for (std::int64_t i = i0; i < i1; ++i) body(i);
    });
  }

  // Dilation or erosion through the distance transform, reach being the
  // largest squared length in the element (BallReach). False, image
  // unchanged, when the working memory cannot be had.
  static bool ByDistance(kvrImageDataT<T>* image, std::int64_t reach, T background, bool erode) {
    try {
      if (reach + 1 <= static_cast<std::int64_t>(UINT32_MAX))
        ByDistanceIn<std::uint32_t>(image, reach, background, erode);
      else
        ByDistanceIn<std::int64_t>(image, reach, background, erode);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  template <class D>
  static void ByDistanceIn(kvrImageDataT<T>* image, std::int64_t reach, T background, bool erode) {
    const Frame g(image);
    const std::int64_t cap = reach + 1;
    // rows: squared distance along x to the nearest source of the row; planes:
    // to the nearest source of the slice (labels of several values only);
    // dist: to the nearest source of the frame.
    std::vector<D> dist(static_cast<std::size_t>(g.voxels)), rows, planes;
    const auto labelBuffers = [&]() {
      rows.resize(dist.size());
      if (g.axes == 3) planes.resize(dist.size());
    };
    // Everything is allocated before the first write: frames after the first
    // are looked at in advance for sources of several values.
    if (!erode && g.frames > 1)
      for (int t = 0; t < g.frames; ++t)
        if (MarkSources(image->GetImageData() + t * g.voxels, g, false, background, dist.data(), cap).mixed) {
          labelBuffers();
          break;
        }
    for (int t = 0; t < g.frames; ++t) {
      T* f = image->GetImageData() + t * g.voxels;
      const Sources sources = MarkSources(f, g, erode || g.axes == 2, background, dist.data(), cap);
      const bool labels = !erode && sources.mixed;
      if (labels) labelBuffers();
      if (sources.any && !DistanceToSources(g, cap, labels, dist, rows, planes)) throw std::bad_alloc();
      if (erode) ClearBorder(f, g, background);
      if (!sources.any) continue;
      const D* d = dist.data();
      const D within = static_cast<D>(reach);
      if (erode) {
        ForEachVoxel(g.voxels, [&](std::int64_t i) {
          if (d[i] <= within) f[i] = background;
        });
      } else if (!labels) {
        const T value = sources.value;
        ForEachVoxel(g.voxels, [&](std::int64_t i) {
          if (d[i] <= within && f[i] == background) f[i] = value;
        });
      } else {
        // Sources are never written, so a reached voxel can read the value of
        // the source that wins it while others are being written.
        const LabelSearch<D> search(g, rows.data(), g.axes == 3 ? planes.data() : nullptr);
        ForEachVoxel(g.voxels, [&](std::int64_t i) {
          if (d[i] <= within && f[i] == background) f[i] = f[search.LastSourceWithin(i, reach)];
        });
      }
    }
  }

  // Turns dist (0 at the sources, cap elsewhere) into the squared distance to
  // the nearest source of the frame; with labels, rows and planes (of the
  // frame's size) keep the distances within each row and each slice. False
  // when the passes could not get their working memory.
  template <class D>
  static bool DistanceToSources(const Frame& g, std::int64_t cap, bool labels, std::vector<D>& dist,
                                std::vector<D>& rows, std::vector<D>& planes) {
    using Transform = kvrDistanceTransformT<D>;
    if (!labels) {
      for (int axis = 0; axis < g.axes; ++axis)
        if (!Transform::Pass(dist.data(), dist.data(), g.n, axis, cap)) return false;
      return true;
    }
    if (!Transform::Pass(dist.data(), dist.data(), g.n, 0, cap)) return false;
    std::copy(dist.begin(), dist.end(), rows.begin());
    if (g.axes == 2) return Transform::Pass(dist.data(), dist.data(), g.n, 1, cap);
    return Transform::Pass(dist.data(), planes.data(), g.n, 1, cap) &&
           Transform::Pass(planes.data(), dist.data(), g.n, 2, cap);
  }

  // Where a voxel reached by sources of several values finds the last of
  // them. rows and planes hold the squared distances to the nearest source
  // of each row and of each slice (planes unused in a 2-D frame); lastRow
  // gives, for row y of slice z (entry z * ny + y), the highest row at or
  // below y of that slice holding a source (-1 if none), lastSlice the same
  // for slices.
  template <class D>
  struct LabelSearch {
    const Frame& g;
    const D* rows;
    const D* planes;
    std::vector<int> lastRow, lastSlice;

    LabelSearch(const Frame& frame, const D* r, const D* p)
        : g(frame), rows(r), planes(p), lastRow(static_cast<std::size_t>(frame.n[1]) * frame.n[2]),
          lastSlice(static_cast<std::size_t>(frame.n[2])) {
      const int nx = g.n[0], ny = g.n[1], nz = g.n[2];
      kvr::ParallelFor(nz, [&](std::int64_t z) {
        int last = -1;
        for (int y = 0; y < ny; ++y) {
          const D* row = rows + (z * ny + y) * nx;
          if (std::find(row, row + nx, D(0)) != row + nx) last = y;
          lastRow[static_cast<std::size_t>(z * ny + y)] = last;
        }
      });
      int last = -1;
      for (int z = 0; z < nz; ++z) {
        if (lastRow[static_cast<std::size_t>(z) * ny + ny - 1] >= 0) last = z;
        lastSlice[static_cast<std::size_t>(z)] = last;
      }
    }

    // Index of the last source in scan order (the largest index) within the
    // ball of squared length reach around voxel i, which has at least one:
    // the highest slice holding a source within reach, in it the highest row,
    // in that row the last source. Slices and rows without sources are
    // skipped, and along the row each step jumps by the distance to the
    // row's nearest source.
    std::int64_t LastSourceWithin(std::int64_t i, std::int64_t reach) const {
      const int nx = g.n[0], ny = g.n[1], nz = g.n[2];
      const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny;
      const int px = static_cast<int>(i % nx), py = static_cast<int>((i / nx) % ny), pz = static_cast<int>(i / sz);
      std::int64_t left = reach;
      int z = pz;
      if (g.axes == 3) {
        z = lastSlice[static_cast<std::size_t>(std::min<std::int64_t>(nz - 1, pz + FloorSqrt(left)))];
        for (;;) {
          const std::int64_t dz = z - pz;
          if (static_cast<std::int64_t>(planes[z * sz + py * sy + px]) + dz * dz <= left) break;
          z = lastSlice[static_cast<std::size_t>(z - 1)];
        }
        left -= static_cast<std::int64_t>(z - pz) * (z - pz);
      }
      const int* slice = lastRow.data() + static_cast<std::size_t>(z) * ny;
      int y = slice[std::min<std::int64_t>(ny - 1, py + FloorSqrt(left))];
      for (;;) {
        const std::int64_t dy = y - py;
        if (static_cast<std::int64_t>(rows[z * sz + y * sy + px]) + dy * dy <= left) break;
        y = slice[y - 1];
      }
      left -= static_cast<std::int64_t>(y - py) * (y - py);
      const D* row = rows + z * sz + y * sy;
      std::int64_t x = std::min<std::int64_t>(nx - 1, px + FloorSqrt(left));
      // No source lies closer to x than the square root of row[x] (of at
      // least that much for a capped value).
      while (row[x] != 0) x -= std::max<std::int64_t>(1, FloorSqrt(static_cast<std::int64_t>(row[x])));
      return z * sz + y * sy + x;
    }
  };

  // Sets the voxels on the border of the frame to the background.
  static void ClearBorder(T* f, const Frame& g, T background) {
    const int nx = g.n[0], ny = g.n[1], nz = g.n[2];
    const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny;
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y) {
        T* row = f + z * sz + y * sy;
        if (y == 0 || y == ny - 1 || (g.axes == 3 && (z == 0 || z == nz - 1))) {
          std::fill(row, row + nx, background);
        } else {
          row[0] = background;
          row[nx - 1] = background;
        }
      }
  }

};

// Compiled once, in the library (kvrMorphologyT.cpp).
extern template class kvrMorphologyT<short>;
