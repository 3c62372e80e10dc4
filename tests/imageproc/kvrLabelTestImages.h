#pragma once
// Small label images for the label-operation tests.

#include <memory>

#include "kvrImageprocTestImages.h"

namespace kvrtest {

// A 3-D label image of nx x ny x nz voxels (x spacing sx, others 1), all 0.
inline std::unique_ptr<kvrImageDataT<short>> LabelCube(int nx, int ny, int nz, float sx = 1.0f) {
  const int size[4] = {nx, ny, nz, 1};
  const float spacing[4] = {sx, 1, 1, 1};
  return MakeImage<short>(3, size, spacing);
}

// Sets the box [x0, x1] x [y0, y1] x [z0, z1] of frame 0 to v.
inline void Box(kvrImageDataT<short>& im, int x0, int x1, int y0, int y1, int z0, int z1, short v) {
  for (int z = z0; z <= z1; ++z)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) im.SetPixelByGreyscale(x, y, z, 0, v);
}

// Number of voxels holding v.
inline int Count(const kvrImageDataT<short>& im, short v) {
  int c = 0;
  for (std::int64_t i = 0; i < im.GetNumberOfPixels(); ++i) c += im.GetImageData(static_cast<int>(i)) == v;
  return c;
}

}  // namespace kvrtest
