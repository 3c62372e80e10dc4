#include "kvrSliceGeometry.h"

#include <algorithm>
#include <cmath>

bool kvrSliceGeometry::IsSingleSlice(const kvrImageInfo& info) {
  return (info.iDimension == 2 || (info.iDimension == 3 && info.iSize[2] == 1)) && info.iSize[3] <= 1;
}

bool kvrSliceGeometry::FlatBesideSlices(const kvrImageInfo& a, const kvrImageInfo& b) {
  const auto slices = [](const kvrImageInfo& i) {
    return i.iDimension == 3 && i.iSize[3] <= 1 && !IsSingleSlice(i) && !LiesOnItsSide(i);
  };
  return (a.iDimension == 2 && slices(b)) || (b.iDimension == 2 && slices(a));
}

bool kvrSliceGeometry::LiesOnItsSide(const kvrImageInfo& info) {
  const int* n = info.iSize;
  return info.iDimension == 3 && n[3] <= 1 && n[2] > 1 && ((n[0] == 1 && n[1] > 1) || (n[1] == 1 && n[0] > 1));
}

kvrImageInfo kvrSliceGeometry::LaidFlat(const kvrImageInfo& info) {
  kvrImageInfo laid = info;
  if (!LiesOnItsSide(info)) return laid;
  // The axes in their order with the single voxel's last: x y z of the laid
  // grid are y z x (single voxel along x) or x z y (along y) of the file's.
  // Voxel (i, j, 0) of the laid grid is the pixel at i + n0 j, as (0, i, j)
  // or (i, 0, j) is in the file's: the pixels keep their order.
  const int order[3] = {info.iSize[0] == 1 ? 1 : 0, 2, info.iSize[0] == 1 ? 0 : 1};
  for (int c = 0; c < 3; ++c) {
    laid.iSize[c] = info.iSize[order[c]];
    laid.fSpacing[c] = info.fSpacing[order[c]];
    for (int r = 0; r < 4; ++r) laid.fImageToWorldMatrix[r][c] = info.fImageToWorldMatrix[r][order[c]];
  }
  laid.UpdateOrientationInfo(3);
  return laid;
}

double kvrSliceGeometry::ColumnLength(const kvrImageInfo& info, int c) {
  double sum = 0.0;
  for (int r = 0; r < 3; ++r) sum += static_cast<double>(info.fImageToWorldMatrix[r][c]) * info.fImageToWorldMatrix[r][c];
  return std::sqrt(sum);
}

bool kvrSliceGeometry::ThinnestAcross(const kvrImageInfo& source, const kvrImageInfo& target, Across* out) {
  if (source.iDimension < 3 || target.iDimension < 3) return false;
  Across found;
  for (int k = 0; k < 3; ++k) {
    const double length = ColumnLength(source, k);
    if (source.iSize[k] < 2 || !(length > 0.0) || !std::isfinite(length)) continue;
    const double thickness = length * source.iSize[k];
    if (found.sourceAxis >= 0 && !(thickness < found.thickness)) continue;
    found.sourceAxis = k;
    found.thickness = thickness;
    found.span = length * (source.iSize[k] - 1);
  }
  if (found.sourceAxis < 0) return false;
  const double normal = ColumnLength(source, found.sourceAxis);
  for (int r = 0; r < 3; ++r) found.normal[r] = source.fImageToWorldMatrix[r][found.sourceAxis] / normal;
  double best = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double length = ColumnLength(target, a);
    if (target.iSize[a] < 2 || !(length > 0.0) || !std::isfinite(length)) continue;
    double dot = 0.0;
    for (int r = 0; r < 3; ++r) dot += found.normal[r] * target.fImageToWorldMatrix[r][a];
    found.along[a] = dot / length;
    found.extent[a] = length * (target.iSize[a] - 1);
    const double cosine = std::fabs(found.along[a]);
    if (cosine > best) {
      best = cosine;
      found.targetAxis = a;
      found.cosine = cosine;
      found.targetExtent = length * target.iSize[a];
    }
  }
  // A target whose grid lies in the source's plane (a single slice beside a
  // slab, its axes in the slab's plane), within a float header's rounding,
  // does not sample across it.
  if (found.targetAxis < 0 || !(best > kAxisTolerance)) return false;
  *out = found;
  return true;
}

bool kvrSliceGeometry::IsSlab(const kvrImageInfo& info, Slab* out) {
  if (info.iDimension < 3 || info.iSize[3] > 1) return false;
  double extent[3];
  int axes = 0, thinnest = -1;
  for (int k = 0; k < 3; ++k) {
    const double length = ColumnLength(info, k);
    extent[k] = info.iSize[k] >= 2 && length > 0.0 && std::isfinite(length) ? length * info.iSize[k] : -1.0;
    if (extent[k] < 0.0) continue;
    ++axes;
    if (thinnest < 0 || extent[k] < extent[thinnest]) thinnest = k;
  }
  if (axes < 2 || thinnest < 0) return false;
  for (int k = 0; k < 3; ++k)
    if (k != thinnest && extent[k] >= 0.0 && !(kSlabAspect * extent[thinnest] <= extent[k])) return false;
  const double length = ColumnLength(info, thinnest);
  out->axis = thinnest;
  out->thickness = extent[thinnest];
  for (int r = 0; r < 3; ++r) {
    out->normal[r] = info.fImageToWorldMatrix[r][thinnest] / length;
    double at = info.fImageToWorldMatrix[r][3];
    for (int c = 0; c < 3; ++c) at += info.fImageToWorldMatrix[r][c] * (info.iSize[c] - 1) / 2.0;
    out->centre[r] = at;
  }
  return true;
}

bool kvrSliceGeometry::FormCodesZero(const kvrImageInfo& info) {
  // Only a NIfTI-1 reader keeps the placement it read; a GIPL file, or an
  // image made in memory, has codes 0 for want of any.
  return info.stNiftiPlacement.kept && info.stNiftiPlacement.qformCode == 0 &&
         info.stNiftiPlacement.sformCode == 0 && info.iQformCode == 0 && info.iSformCode == 0;
}

bool kvrSliceGeometry::WrittenWithoutPlacement(const kvrImageInfo& info) {
  return FormCodesZero(info) || info.bGiplWithoutMatrix;
}

bool kvrSliceGeometry::AlongTheWorldsAxes(const kvrImageInfo& info, int axes) {
  const auto& m = info.fImageToWorldMatrix;
  for (int c = 0; c < axes && c < 3; ++c) {
    const double size = ColumnLength(info, c);
    if (!(size > 0.0) || !std::isfinite(size)) return false;
    // Along world axis c, either sign: the other entries within the
    // tolerance of the column's length.
    for (int r = 0; r < 3; ++r)
      if (r != c && !(std::fabs(static_cast<double>(m[r][c])) <= kAxisTolerance * size)) return false;
  }
  return true;
}

bool kvrSliceGeometry::NoPlacement(const kvrImageInfo& info) {
  if (WrittenWithoutPlacement(info)) return true;
  const auto& m = info.fImageToWorldMatrix;
  // A 2-D image's third column is no axis of its grid.
  const int axes = info.iDimension == 2 ? 2 : 3;
  if (!AlongTheWorldsAxes(info, axes)) return false;
  double size[3] = {0.0, 0.0, 0.0};
  for (int c = 0; c < axes; ++c) size[c] = ColumnLength(info, c);
  if (axes == 2) size[2] = std::min(size[0], size[1]);
  for (int r = 0; r < 3; ++r) {
    const double at = std::fabs(static_cast<double>(m[r][3]));
    // Half a voxel, inclusive, and the float rounding of the position.
    const double half = 0.5 * size[r];
    if (!(at <= half + 1e-6 * half + 1e-6)) return false;
  }
  return true;
}

bool kvrSliceGeometry::NearNoPlacement(const kvrImageInfo& info) {
  if (NoPlacement(info)) return false;
  const auto& m = info.fImageToWorldMatrix;
  const int axes = info.iDimension == 2 ? 2 : 3;
  // The world axis each grid axis lies along (each once), and the voxel
  // size along each world axis.
  double along[3] = {0.0, 0.0, 0.0};
  bool taken[3] = {false, false, false};
  for (int c = 0; c < axes; ++c) {
    const double size = ColumnLength(info, c);
    if (!(size > 0.0) || !std::isfinite(size)) return false;
    int axis = -1;
    for (int r = 0; r < 3; ++r)
      if (!(std::fabs(static_cast<double>(m[r][c])) <= kNearAxisTolerance * size)) {
        if (axis >= 0) return false;
        axis = r;
      }
    if (axis < 0 || taken[axis]) return false;
    taken[axis] = true;
    along[axis] = size;
  }
  // A 2-D image's normal: the world axis its grid leaves, sized as its
  // smaller pixel.
  for (int r = 0; r < 3; ++r)
    if (!taken[r]) along[r] = axes == 2 ? std::min(ColumnLength(info, 0), ColumnLength(info, 1)) : 0.0;
  for (int r = 0; r < 3; ++r) {
    const double bound = std::max(kNearPixels * along[r], kNearMm);
    if (!(std::fabs(static_cast<double>(m[r][3])) <= bound)) return false;
  }
  return true;
}
