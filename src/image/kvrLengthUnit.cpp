/*
 * Finds an image's smallest usable voxel spacing and turns it into a length unit: 1 within the
 * ordinary spacing range or without usable spacing, otherwise its ratio to the nearer range limit.
 */
#include "kvrLengthUnit.h"

#include <cmath>

#include "kvrImageInfo.h"

namespace kvr {

float SmallestVoxelMm(const kvrImageInfo& info) {
  const int axes = info.iDimension < 3 ? info.iDimension : 3;
  float least = 0.0f;
  for (int a = 0; a < axes; ++a) {
    // Axes of one voxel have no step between samples.
    if (info.iSize[a] < 2) continue;
    const float s = std::fabs(info.fSpacing[a]);
    // Zero, NaN and infinite spacings are skipped, so a result of 0 means no axis was usable.
    if (!(s > 0.0f) || !std::isfinite(s)) continue;
    if (least == 0.0f || s < least) least = s;
  }
  return least;
}

float LengthUnitMm(const kvrImageInfo& info) {
  const float voxel = SmallestVoxelMm(info);
  if (voxel <= 0.0f) return 1.0f;
  if (voxel < kLeastOrdinaryVoxelMm) return voxel / kLeastOrdinaryVoxelMm;
  if (voxel > kGreatestOrdinaryVoxelMm) return voxel / kGreatestOrdinaryVoxelMm;
  return 1.0f;
}

}  // namespace kvr
