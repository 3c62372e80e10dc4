#pragma once
// Small valid inputs for the kvralign runs of the malformed-input and
// fuzz-finding tests: a 12 x 10 x 8 grid (2 x 2 x 2.5 mm) with a smooth blob,
// shifted copies of it and a box mask, each run taking a fraction of a second;
// also as a 4-D series of such frames; one slice of a volume, one voxel.

#include <cmath>
#include <cstdint>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

namespace kvralign_test {

// With frames > 1 a 4-D series of that many equal frames, frameSpacing apart
// on the time axis (in the file's time unit).
inline kvrImageDataT<short> SmallImage(float shift, bool mask, int frames = 1, float frameSpacing = 1.0f) {
  kvrImageDataT<short> image;
  const int size[4] = {12, 10, 8, frames};
  const float spacing[4] = {2.0f, 2.0f, 2.5f, frameSpacing};
  kvrImageInfo info;
  image.NewImage(frames > 1 ? 4 : 3, size, spacing, &info);
  for (int t = 0; t < frames; ++t)
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
          const float dx = x - 5.5f - shift, dy = y - 4.5f, dz = z - 3.5f;
          const short v = mask ? static_cast<short>(std::fabs(dx) < 4 && std::fabs(dy) < 3)
                               : static_cast<short>(900.0f * std::exp(-(dx * dx + dy * dy + 2 * dz * dz) / 12.0f));
          image.SetPixelByGreyscale(x, y, z, t, v);
        }
  return image;
}

// Slice z of a volume as a volume one slice deep, on the volume's own grid
// (same origin, orientation and spacings).
inline kvrImageDataT<short> OneSliceOf(const kvrImageDataT<short>& volume, int z) {
  kvrImageDataT<short> slice;
  kvrImageInfo info = *volume.GetImageInfo();
  info.iSize[2] = 1;
  slice.NewImage(&info);
  for (int y = 0; y < info.iSize[1]; ++y)
    for (int x = 0; x < info.iSize[0]; ++x) slice.SetPixelByGreyscale(x, y, 0, 0, volume.GetPixelGreyscale(x, y, z, 0));
  return slice;
}

// The grid of SmallImage holding v in every voxel (an empty scan).
inline kvrImageDataT<short> FlatImage(short v) {
  kvrImageDataT<short> image = SmallImage(0.0f, false);
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) image.GetImageData()[i] = v;
  return image;
}

// A volume of a single voxel of value v, 1 mm wide.
inline kvrImageDataT<short> OneVoxel(short v) {
  kvrImageDataT<short> image;
  const int size[4] = {1, 1, 1, 1};
  const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  kvrImageInfo info;
  image.NewImage(3, size, spacing, &info);
  image.SetPixelByGreyscale(0, 0, 0, 0, v);
  return image;
}

// A volume of 6 x cells voxels along each axis (1 mm) holding small blobs,
// each five voxels wide and centred on a voxel 6k + 3 (k below cells), in half of the
// cells of that 6-voxel lattice and of several intensities: every voxel with a
// coordinate that is a multiple of 6 is background (0), so a sampling every 6
// mm from voxel 0 finds no blob, one every 2 mm finds them all. The same
// voxels lie (dx, dy, 0) mm further in the world: as the source of the grid
// with dx = dy = 0, the known map from target to source world is that
// translation.
inline kvrImageDataT<short> SparseBlobs(float dx = 0.0f, float dy = 0.0f, int cells = 6) {
  kvrImageDataT<short> image;
  const int size[4] = {6 * cells, 6 * cells, 6 * cells, 1};
  const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  kvrImageInfo blank;
  image.NewImage(3, size, spacing, &blank);
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) image.GetImageData()[i] = 0;
  for (int k = 0; k < cells; ++k)
    for (int j = 0; j < cells; ++j)
      for (int i = 0; i < cells; ++i) {
        if ((i * 7 + j * 3 + k * 5) % 2 != 0) continue;
        const float peak = 300.0f + 100.0f * static_cast<float>((i + 2 * j + 3 * k) % 6);
        for (int z = -2; z <= 2; ++z)
          for (int y = -2; y <= 2; ++y)
            for (int x = -2; x <= 2; ++x)
              image.SetPixelByGreyscale(6 * i + 3 + x, 6 * j + 3 + y, 6 * k + 3 + z, 0,
                                        static_cast<short>(peak * std::exp(-(x * x + y * y + z * z) / 3.4f)));
      }
  kvrImageInfo info = *image.GetImageInfo();
  info.fQf = 1.0f;
  info.fQb = info.fQc = info.fQd = 0.0f;
  info.fQx = -3.0f * cells + dx;
  info.fQy = -3.0f * cells + dy;
  info.fQz = -3.0f * cells;
  info.UpdateOrientationInfo(-2);
  image.SetImageInfo(&info);
  return image;
}

}  // namespace kvralign_test
