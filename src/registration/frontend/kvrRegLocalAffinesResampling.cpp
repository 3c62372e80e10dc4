#include "kvrRegLocalAffinesResampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>

#include "kvrConsole.h"
#include "kvrImageFileUtils.h"
#include "kvrImageTransformByList.h"
#include "kvrMathUtils.h"
#include "kvrRegResultChecks.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformUtils.h"

namespace kvr {

namespace {

// Number of axes of an image record, clamped into 1..4.
int AxesOf(const kvrImageInfo* info) { return std::max(1, std::min(info->iDimension, 4)); }

// The value of `mask` at the voxel nearest to the world point w, read only when
// w lies inside the mask's grid on the mask's axes; the axes the mask does not
// have are read at index 0. False when w lies outside.
bool MaskValueAtWorld(const kvrImageDataT<short>& mask, const float* w, short& value) {
  const kvrImageInfo* info = mask.GetImageInfo();
  float p[4] = {w[0], w[1], w[2], w[3]};
  info->WorldToImage(p);
  const int axes = AxesOf(info);
  int index[4] = {0, 0, 0, 0};
  for (int a = 0; a < 4; ++a) {
    if (info->iSize[a] < 1) return false;
    if (a >= axes) continue;
    if (!(p[a] >= 0.0f && p[a] <= static_cast<float>(info->iSize[a] - 1))) return false;
    index[a] = kvr::round(p[a]);
    if (index[a] < 0 || index[a] >= info->iSize[a]) return false;
  }
  value = mask.GetPixelGreyscale(index[0], index[1], index[2], index[3]);
  return true;
}

// A mask restricts only when it holds pixels for its whole grid.
const kvrImageDataT<short>* UsableMask(const kvrImageDataT<short>* mask) {
  if (mask == nullptr || mask->IsEmpty()) return nullptr;
  const kvrImageInfo* info = mask->GetImageInfo();
  std::int64_t n = 1;
  for (int a = 0; a < 4; ++a) n *= std::max(info->iSize[a], 0);
  return mask->GetNumberOfPixels() >= n ? mask : nullptr;
}

// The 4x4 inverse of an affine pre-transformation, when pre is one (type tag
// exactly "AFF") and its linear part is not singular.
bool InverseOfAffine(const kvrTransformBase* pre, float* inverse) {
  if (!kvr::IsExactlyAffTransform(pre)) return false;
  const kvrTransformAffine* affine = dynamic_cast<const kvrTransformAffine*>(pre);
  return affine != nullptr && kvrTransformAffine::ComputeInverseOfAffineMatrix(inverse, affine->GetMatrixPointer());
}

// A voxel bound as an int, truncated toward zero and saturating; a value
// within 1e-3 of a whole number is that number first, so that a corner moved
// by whole voxels in float arithmetic (3.9999998 for 4) keeps its voxel.
int VoxelBound(float v) {
  const float whole = std::nearbyint(v);
  return kvr::SaturateTruncate<int>(std::fabs(v - whole) < 1e-3f ? whole : v);
}

void ApplyMatrix(const float* m, float* p) {
  const float x = p[0], y = p[1], z = p[2];
  for (int r = 0; r < 3; ++r) p[r] = m[4 * r] * x + m[4 * r + 1] * y + m[4 * r + 2] * z + m[4 * r + 3];
}

// Bounds, per axis, of the eight corners built from lo and hi (x, y and z each
// taken from one or the other), each corner passed through map.
template <class Map>
void CornerBounds(const float* lo, const float* hi, Map map, float* minimum, float* maximum) {
  for (int a = 0; a < 3; ++a) {
    minimum[a] = 1.0e20f;
    maximum[a] = -1.0e20f;
  }
  for (int corner = 0; corner < 8; ++corner) {
    float p[4] = {(corner & 1) ? hi[0] : lo[0], (corner & 2) ? hi[1] : lo[1], (corner & 4) ? hi[2] : lo[2], 0.0f};
    map(p);
    for (int a = 0; a < 3; ++a) {
      minimum[a] = std::min(minimum[a], p[a]);
      maximum[a] = std::max(maximum[a], p[a]);
    }
  }
}

// Resamples `source` through pre onto the grid of `work` and copies the result
// back into `source`.
void ResampleInPlace(kvrImageDataT<short>& source, kvrImageDataT<short>& work, const kvrTransformBase* pre,
                     int code) {
  const kvrTransformBase* list[1] = {pre};
  // Codes 0 and 1 need no coefficients; images without pixels stay as they are.
  // Points outside get the value 0, in the source's units.
  const short zero = kvr::NearestPixelOf(*source.GetImageInfo(), 0);
  if (kvr::BackwardTransformImageByList(&work, &source, list, 1, code, true, zero)) source = work;
}

}  // namespace

kvrTransformFields* RegriddingLocalAffines(kvrTransformBase* pre, kvrTransformLocalAffines* localAffines,
                                           kvrImageDataT<short>* grid, float* worldFrom, float* worldTo) {
  if (grid == nullptr) return nullptr;
  const kvrImageInfo* info = grid->GetImageInfo();
  const int d = info->iDimension;
  if (d < 2 || d > 4) {
    std::cerr << "error: regridding local affines needs a 2-, 3- or 4-D grid, not " << d << "-D\n";
    return nullptr;
  }
  if (!kvr::CanMapPoints(localAffines) || !kvr::CanMapPoints(pre)) {
    std::cerr << "error: regridding local affines before their distance maps are computed\n";
    return nullptr;
  }
  std::unique_ptr<kvrTransformFields> field(new kvrTransformFields());
  if (!field->NewTransformImages(d, info->iSize, info->fSpacing, info)) return nullptr;

  // Box indices, ordered per axis: a grid axis may run against its world axis.
  int lower[4] = {0, 0, 0, 0}, upper[4] = {0, 0, 0, 0};
  const bool box = worldFrom != nullptr && worldTo != nullptr && worldTo[0] > worldFrom[0];
  if (box) {
    float a[4] = {worldFrom[0], worldFrom[1], worldFrom[2], worldFrom[3]};
    float b[4] = {worldTo[0], worldTo[1], worldTo[2], worldTo[3]};
    info->WorldToImage(a);
    info->WorldToImage(b);
    for (int axis = 0; axis < d; ++axis) {
      const int i = kvr::round(a[axis]), j = kvr::round(b[axis]);
      lower[axis] = std::min(i, j);
      upper[axis] = std::max(i, j);
    }
  }

  kvrImageDataT<float>* images = field->GetTransformFieldImages();
  const int components = std::min(d, 3);
  float* out[3] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < components; ++c) out[c] = images[c].GetImageData();
  const int* n = info->iSize;
  std::int64_t i = 0;
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x, ++i) {
          const int index[4] = {x, y, z, t};
          bool inside = true;
          for (int axis = 0; box && axis < d; ++axis)
            inside = inside && index[axis] > lower[axis] && index[axis] < upper[axis];
          if (!inside) continue;  // the images start at 0
          float q[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(t)};
          info->ImageToWorld(q);
          // Mappings write only the coordinates they change.
          float p[4] = {q[0], q[1], q[2], q[3]};
          if (localAffines != nullptr) localAffines->LocalTransformWorldToWorld(q, p);
          float r[4] = {p[0], p[1], p[2], p[3]};
          if (pre != nullptr) pre->TransformWorldToWorld(p, r);
          for (int c = 0; c < components; ++c) out[c][i] = r[c] - q[c];
        }
  return field.release();
}

float ComputeAverageDisplacement(kvrImageDataT<short>* grid, int* from, int* to, kvrImageDataT<short>* mask,
                                 const kvrTransformBase* const* list, int n, kvrImageDataT<short>* refMask) {
  if (grid == nullptr || list == nullptr || n < 1) return 0.0f;
  for (int i = 0; i < n; ++i)
    if (!kvr::CanMapPoints(list[i])) {
      std::cerr << "error: an average displacement through local affines without their distance maps\n";
      return 0.0f;
    }
  const kvrImageDataT<short>* testMask = UsableMask(mask);
  const kvrImageDataT<short>* mappedMask = UsableMask(refMask);
  const kvrImageInfo* info = grid->GetImageInfo();
  const int dim = AxesOf(info);
  const int* size = info->iSize;
  long double sum = 0.0L;
  std::int64_t count = 0;
  for (int t = 0; t < size[3]; ++t)
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          const float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                              static_cast<float>(t)};
          bool inside = true;
          for (int a = 0; a < 4 && inside; ++a) {
            if (from != nullptr && from[a] > 0 && p[a] < static_cast<float>(from[a])) inside = false;
            if (to != nullptr && to[a] > 0 && p[a] > static_cast<float>(to[a])) inside = false;
          }
          if (!inside) continue;
          float w[4] = {p[0], p[1], p[2], p[3]};
          info->ImageToWorld(w);
          short value = 0;
          if (testMask != nullptr && (!MaskValueAtWorld(*testMask, w, value) || value == 0)) continue;
          float q[4] = {w[0], w[1], w[2], w[3]};
          kvr::TransformWorld2WorldByCollection(list, n, dim, w, q);
          if (mappedMask != nullptr && (!MaskValueAtWorld(*mappedMask, q, value) || value == 0)) continue;
          long double squares = 0.0L;
          for (int a = 0; a < 4; ++a) {
            const long double e = static_cast<long double>(q[a]) - w[a];
            squares += e * e;
          }
          sum += std::sqrt(squares);
          ++count;
        }
  return count > 0 ? static_cast<float>(sum / count) : 0.0f;
}

bool RegLocalAffinesBackwardTransformAllTestImages(kvrRegistrationStruct& record, kvrTransformBase*& pre) {
  if (pre == nullptr) return true;
  if (!kvr::CanMapPoints(pre)) {
    std::cerr << "error: the pre-backward transform is locally affine without its distance maps\n";
    return false;
  }
  if (glbVerboseOutput > 0)
    std::cout << "success: PRE-Backward transform all test images into the new test image space ......\n";
  if (record.imageTest.IsEmpty() || record.imageRef.IsEmpty() || record.pImageTestCopy == nullptr) {
    std::cerr << "error: using pre-backward transform for locally affine registration need to set all -target "
                 "and -source images\n";
    return false;
  }

  // The target's grid, enlarged on each of its axes to cover the source's
  // extent (voxel 0 keeps its place).
  const kvrImageInfo* test = record.imageTest.GetImageInfo();
  const int d = AxesOf(test);
  float extent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  record.imageRef.GetImageExtent(extent);
  int cover[4] = {1, 1, 1, 1};
  record.imageTest.GetImageSizeUsingExtent(extent, cover);
  int size[4] = {test->iSize[0], test->iSize[1], test->iSize[2], test->iSize[3]};
  for (int a = 0; a < d; ++a) size[a] = std::max(size[a], cover[a]);

  // Both work grids are made before anything changes, so that a grid that
  // cannot be made leaves the record as it was.
  kvrImageDataT<short> work;
  if (!work.NewImage(d, size, test->fSpacing, test)) return false;
  const bool moveMask = !record.imageTestMask.IsEmpty() && record.pImageTestMaskCopy != nullptr;
  kvrImageDataT<short> maskWork;
  if (moveMask && !maskWork.NewImage(d, size, test->fSpacing, record.imageTestMask.GetImageInfo())) return false;

  kvrStructLocalAffineReg& local = record.stLocalAffineReg;
  const int regions = std::max(0, std::min(local.iNoOfLocalRegions, REG_MAX_LOCAL_REGIONS));
  for (int c = 0; c < regions; ++c)
    if (!local.imageLocalRegions[c].IsEmpty()) ResampleInPlace(local.imageLocalRegions[c], work, pre, 0);
  ResampleInPlace(record.imageTest, work, pre, 1);
  *record.pImageTestCopy = work;
  if (moveMask) {
    ResampleInPlace(record.imageTestMask, maskWork, pre, 0);
    *record.pImageTestMaskCopy = maskWork;
  }

  float inverse[16];
  if (InverseOfAffine(pre, inverse)) {
    const kvrImageDataT<short>& target = record.imageTest;
    const float roiFrom[3] = {static_cast<float>(record.iRoiFrom[0]), static_cast<float>(record.iRoiFrom[1]),
                              static_cast<float>(record.iRoiFrom[2])};
    const float roiTo[3] = {static_cast<float>(record.iRoiTo[0]), static_cast<float>(record.iRoiTo[1]),
                            static_cast<float>(record.iRoiTo[2])};
    float roiMin[3], roiMax[3];
    CornerBounds(
        roiFrom, roiTo,
        [&](float* p) {
          target.ImageToWorld(p);
          ApplyMatrix(inverse, p);
          target.WorldToImage(p);
        },
        roiMin, roiMax);
    float fixMin[3], fixMax[3];
    CornerBounds(local.fLocalAffineFixBoundaryFrom, local.fLocalAffineFixBoundaryTo,
                 [&](float* p) { ApplyMatrix(inverse, p); }, fixMin, fixMax);
    if (record.IsRoiActive()) {
      for (int a = 0; a < 3; ++a) {
        record.iRoiFrom[a] = VoxelBound(roiMin[a]);
        record.iRoiTo[a] = VoxelBound(roiMax[a]);
      }
      if (glbVerboseOutput > 0)
        std::cout << "success: the ROI boundary has been changed by -locpre to [" << record.iRoiFrom[0] << ","
                  << record.iRoiFrom[1] << "," << record.iRoiFrom[2] << "] and [" << record.iRoiTo[0] << ","
                  << record.iRoiTo[1] << "," << record.iRoiTo[2] << "]\n";
    }
    if (local.fLocalAffineFixBoundaryFrom[0] < local.fLocalAffineFixBoundaryTo[0]) {
      for (int a = 0; a < 3; ++a) {
        local.fLocalAffineFixBoundaryFrom[a] = fixMin[a];
        local.fLocalAffineFixBoundaryTo[a] = fixMax[a];
      }
      if (glbVerboseOutput > 0)
        std::cout << "success: the locally affine fix boundary has been changed by -locpre to [" << fixMin[0] << ","
                  << fixMin[1] << "," << fixMin[2] << "] and [" << fixMax[0] << "," << fixMax[1] << "," << fixMax[2]
                  << "]\n";
    }
  } else {
    std::cerr << "warning: the region of interest and the locally affine fix boundary are kept: the "
                 "pre-transformation is not an invertible affine transformation\n";
  }
  delete pre;
  pre = nullptr;
  return true;
}

}  // namespace kvr
