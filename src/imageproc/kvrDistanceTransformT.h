#pragma once
// Exact squared Euclidean distance transform of a grid, in voxel units, one
// axis at a time: a pass along an axis replaces every value v(i) of each line
// by min over j of v(j) + (i - j)^2 (the lower envelope of parabolas, in
// integer arithmetic, so no tie falls differently from a direct search).
// Starting from 0 at the sites and "far" elsewhere, passes along x, y and z
// give each voxel its squared distance to the nearest site of the grid.
//
// Values are capped: everything at or above `cap` means "at least cap" and
// takes no part in the envelope, so a caller that only needs to know which
// voxels lie within cap - 1 of a site can store the values in a small type D
// (an unsigned 32-bit type when cap fits it). Lines are spread over the
// threads in fixed blocks; every line is computed on its own, so the result
// does not depend on the number of threads.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "kvrParallel.h"

template <class D>
class kvrDistanceTransformT {
 public:
  // One pass along `axis` (0, 1 or 2) of an n[0] x n[1] x n[2] grid stored x
  // fastest, from `in` into `out` (which may be `in`). Results are at most cap.
  // False when a block could not get its working memory (out then holds
  // lines of both passes).
  static bool Pass(const D* in, D* out, const int* n, int axis, std::int64_t cap) {
    const int nx = n[0], ny = n[1], nz = n[2];
    const int length = n[axis];
    const std::int64_t stride = axis == 0 ? 1 : (axis == 1 ? nx : static_cast<std::int64_t>(nx) * ny);
    // A work item is a tile of up to kTile neighbouring lines (neighbours in
    // x, so reading a tile touches contiguous memory) or, along x, one line.
    const int tile = axis == 0 ? 1 : kTile;
    const std::int64_t tilesPerOuter = axis == 0 ? 1 : (nx + tile - 1) / tile;
    const std::int64_t outers = axis == 0 ? static_cast<std::int64_t>(ny) * nz : (axis == 1 ? nz : ny);
    const std::int64_t outerStride = axis == 0 ? nx : (axis == 1 ? static_cast<std::int64_t>(nx) * ny : nx);
    const std::int64_t items = outers * tilesPerOuter;
    const std::int64_t perItem = static_cast<std::int64_t>(length) * tile;
    const int blocks = kvr::FixedBlockCount(items, std::max<std::int64_t>(1, kBlockVoxels / perItem), 256);
    std::atomic<bool> failed(false);
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
      std::vector<std::int64_t> lines, result;
      std::vector<int> site, start;
      try {
        lines.resize(static_cast<std::size_t>(perItem));
        result.resize(static_cast<std::size_t>(length));
        site.resize(static_cast<std::size_t>(length));
        start.resize(static_cast<std::size_t>(length));
      } catch (const std::bad_alloc&) {
        failed = true;
        return;
      }
      const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(b), blocks, items);
      const std::int64_t last = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, items);
      for (std::int64_t item = first; item < last; ++item) {
        const std::int64_t outer = item / tilesPerOuter;
        const int x0 = static_cast<int>(item % tilesPerOuter) * tile;
        const int width = axis == 0 ? 1 : std::min(tile, nx - x0);
        const std::int64_t base = outer * outerStride + x0;
        for (int i = 0; i < length; ++i) {
          const D* p = in + base + i * stride;
          for (int j = 0; j < width; ++j)
            lines[static_cast<std::size_t>(j) * length + i] = static_cast<std::int64_t>(p[j]);
        }
        for (int j = 0; j < width; ++j) {
          std::int64_t* line = lines.data() + static_cast<std::size_t>(j) * length;
          Envelope(line, result.data(), length, cap, site.data(), start.data());
          std::copy(result.begin(), result.end(), line);
        }
        for (int i = 0; i < length; ++i) {
          D* p = out + base + i * stride;
          for (int j = 0; j < width; ++j) p[j] = static_cast<D>(lines[static_cast<std::size_t>(j) * length + i]);
        }
      }
    });
    return !failed;
  }

  // out[i] = min(cap, min over j with f[j] < cap of f[j] + (i - j)^2) for a
  // line of `length` values; site and start are scratch of `length` entries.
  static void Envelope(const std::int64_t* f, std::int64_t* out, int length, std::int64_t cap, int* site,
                       int* start) {
    int q = -1;
    for (int u = 0; u < length; ++u) {
      if (f[u] >= cap) continue;
      while (q >= 0 && Parabola(f, site[q], start[q]) > Parabola(f, u, start[q])) --q;
      if (q < 0) {
        q = 0;
        site[0] = u;
        start[0] = 0;
      } else {
        // First point where the parabola of u lies strictly below that of site[q].
        const std::int64_t w = 1 + Separation(f, site[q], u);
        if (w < length) {
          ++q;
          site[q] = u;
          start[q] = static_cast<int>(w);
        }
      }
    }
    if (q < 0) {
      std::fill(out, out + length, cap);
      return;
    }
    for (int u = length - 1; u >= 0; --u) {
      out[u] = std::min(cap, Parabola(f, site[q], u));
      if (u == start[q]) --q;
    }
  }

 private:
  static constexpr int kTile = 16;
  static constexpr std::int64_t kBlockVoxels = 4096;

  // Value at x of the parabola of site i.
  static std::int64_t Parabola(const std::int64_t* f, int i, int x) {
    const std::int64_t d = static_cast<std::int64_t>(x) - i;
    return f[i] + d * d;
  }
  // floor of the abscissa where the parabolas of sites i < u meet.
  static std::int64_t Separation(const std::int64_t* f, int i, int u) {
    const std::int64_t a = i, b = u;
    const std::int64_t num = b * b - a * a + f[u] - f[i];
    const std::int64_t den = 2 * (b - a);
    std::int64_t q = num / den;
    if (num % den != 0 && num < 0) --q;
    return q;
  }
};
