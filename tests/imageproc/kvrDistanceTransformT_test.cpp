// Squared distance transform: passes along x, y and z against the nearest
// site found by search, with capped values, on grids of every shape.

#include "kvrDistanceTransformT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

template <class D>
void CheckAgainstSearch(const int* n, const std::vector<char>& site, std::int64_t cap) {
  // The voxel count is taken in 64 bits before the vector is sized.
  const std::int64_t voxels = static_cast<std::int64_t>(n[0]) * n[1] * n[2];
  std::vector<D> d(static_cast<std::size_t>(voxels));
  // Sites start at 0 and every other voxel at cap. The three passes along x, y and z then run in
  // place, with source and destination the same buffer.
  for (std::int64_t i = 0; i < voxels; ++i) d[i] = static_cast<D>(site[i] ? 0 : cap);
  for (int axis = 0; axis < 3; ++axis) ASSERT_TRUE(kvrDistanceTransformT<D>::Pass(d.data(), d.data(), n, axis, cap));
  std::int64_t i = 0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x, ++i) {
        // A brute-force search: the squared distance to the nearest site, never above cap. With no
        // sites at all, every voxel must stay at cap.
        std::int64_t best = cap;
        std::int64_t j = 0;
        for (int c = 0; c < n[2]; ++c)
          for (int b = 0; b < n[1]; ++b)
            for (int a = 0; a < n[0]; ++a, ++j)
              if (site[j]) {
                const std::int64_t dx = a - x, dy = b - y, dz = c - z;
                best = std::min(best, dx * dx + dy * dy + dz * dz);
              }
        ASSERT_EQ(static_cast<std::int64_t>(d[i]), best) << "voxel " << x << ", " << y << ", " << z;
      }
}

TEST(DistanceTransform, PassesGiveTheNearestSiteCapped) {
  const struct {
    int n[3];
    int every;  // about one voxel in `every` is a site (0: none, 1: all)
  } grids[] = {{{13, 7, 9}, 40}, {{1, 1, 17}, 5}, {{21, 1, 1}, 7}, {{5, 6, 1}, 1}, {{6, 5, 4}, 0}, {{40, 3, 2}, 90}};
  for (const auto& g : grids) {
    std::vector<char> site(static_cast<std::size_t>(g.n[0]) * g.n[1] * g.n[2]);
    // A fixed linear congruential sequence, so the site pattern is the same on every run. every =
    // 0 gives no sites and every = 1 makes every voxel a site.
    unsigned state = 7;
    for (char& s : site) {
      state = state * 1103515245u + 12345u;
      s = g.every > 0 && (state >> 16) % g.every == 0;
    }
    for (const std::int64_t cap : {std::int64_t(1), std::int64_t(2), std::int64_t(10), std::int64_t(101),
                                   std::int64_t(1) << 40}) {
      SCOPED_TRACE(std::to_string(g.n[0]) + "x" + std::to_string(g.n[1]) + "x" + std::to_string(g.n[2]) +
                   ", cap " + std::to_string(cap));
      // uint32 storage is checked only while cap fits in 32 bits; the 2^40 cap is checked with
      // int64 alone.
      if (cap <= 0xFFFFFFFFll) CheckAgainstSearch<std::uint32_t>(g.n, site, cap);
      CheckAgainstSearch<std::int64_t>(g.n, site, cap);
    }
  }
}

}  // namespace
