#pragma once
// Body of the "CBPLUS4" detection-result fuzz target. The input is written to
// a file in the private directory of kvrFuzzBodies.h and read by both readers
// into a region and into point arrays that already hold known points. A
// successful read must leave six finite points whose derivations on a sample
// geometry give region bounds inside its grid; a failed read must leave the
// region and the arrays exactly as they were.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kvrDetectResultROI.h"
#include "kvrFuzzBodies.h"

namespace kvrfuzz {

// A region holding recognisable points, read from no file (type 1).
inline void SetSampleRegion(kvrDetectResultROI& roi) {
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 4; ++k) roi.m_fPoints[j][k] = static_cast<float>(10 * j + k) + 0.25f;
  roi.m_iRoiType = 1;
}

// A rotated, anisotropic 3-D grid of 64 x 48 x 32 voxels.
inline kvrImageInfo SampleGeometry() {
  kvrImageInfo info;
  info.iDimension = 3;
  const int size[4] = {64, 48, 32, 1};
  const float spacing[4] = {1.5f, 1.0f, 2.0f, 1.0f};
  for (int i = 0; i < 4; ++i) {
    info.iSize[i] = size[i];
    info.fSpacing[i] = spacing[i];
  }
  info.fQf = 1.0f;
  info.fQb = 0.1f;
  info.fQc = -0.2f;
  info.fQd = 0.3f;
  info.fQx = -40.0f;
  info.fQy = 12.0f;
  info.fQz = 5.0f;
  info.UpdateOrientationInfo(-2);
  return info;
}

// Derivations from a read point block: they must run, and the region bounds
// must lie inside the grid.
inline bool DerivationsAreSound(float* points) {
  for (int k = 0; k < 24; ++k)
    if (k % 4 != 3 && !std::isfinite(points[k])) return false;
  float other[24];
  for (int k = 0; k < 24; ++k) other[k] = static_cast<float>(k % 7) - 2.5f * static_cast<float>(k % 3);
  float centre[4] = {0, 0, 0, 0}, scaling[4] = {1, 1, 1, 1}, translation[4] = {0, 0, 0, 0};
  if (!kvrDetectResultROI::InitAffineCenterUsingCBPlusFour(centre, points, 3)) return false;
  if (!kvrDetectResultROI::InitAffineScalingUsingCBPlusFour(scaling, points, other, 3)) return false;
  if (!kvrDetectResultROI::InitAffineTranslationUsingCBPlusFour(translation, other, points, 3)) return false;
  const kvrImageInfo info = SampleGeometry();
  int from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
  if (!kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(from, to, &info, points, 3)) return false;
  for (int a = 0; a < 3; ++a)
    if (from[a] < 0 || to[a] < from[a] || to[a] > info.iSize[a] - 1) return false;
  return true;
}

inline bool FuzzCbPlus4(const std::uint8_t* data, std::size_t size) {
  const std::string name = WorkDir() + "/d.txt";
  if (!WriteFile(name, data, size)) return true;

  kvrDetectResultROI roi;
  SetSampleRegion(roi);
  const kvrDetectResultROI before(roi);
  if (roi.ReadDetectResultROIFromFile(name)) {
    if (roi.GetDetectResultROIType() != 1 || !DerivationsAreSound(&roi.m_fPoints[0][0])) return false;
  } else if (roi.m_iRoiType != before.m_iRoiType ||
             std::memcmp(roi.m_fPoints, before.m_fPoints, sizeof(roi.m_fPoints)) != 0) {
    return false;
  }
  for (int j = 0; j < 6; ++j)
    if (roi.m_pPoints[j] != roi.m_fPoints[j]) return false;

  float points[24];
  for (int k = 0; k < 24; ++k) points[k] = -1.5f * static_cast<float>(k);
  float kept[24];
  std::memcpy(kept, points, sizeof(points));
  if (kvrDetectResultROI::ReadCBPlusFourRoiFromFile(name, points, points + 4, points + 8, points + 12, points + 16,
                                                    points + 20)) {
    for (int j = 0; j < 6; ++j)
      if (points[4 * j + 3] != kept[4 * j + 3]) return false;
    return DerivationsAreSound(points);
  }
  return std::memcmp(points, kept, sizeof(points)) == 0;
}

}  // namespace kvrfuzz
