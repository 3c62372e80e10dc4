// Voxel tests on face neighbourhoods, label surfaces and the index-kernel
// erosion and dilation of one label.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "kvrLabelImageProcess.h"
#include "kvrMathUtils.h"

namespace {

bool InRange(short v, const int* range) {
  // Both range bounds are narrowed to short before the inclusive test.
  return kvr::InclusiveBetween(v, static_cast<short>(range[0]), static_cast<short>(range[1]));
}

bool AnyIn(const short* nb, const int* range) {
  // Reads exactly six values, so nb must hold six entries even when only four were filled.
  for (int k = 0; k < 6; ++k)
    if (InRange(nb[k], range)) return true;
  return false;
}

bool AnyOutside(const short* nb, const int* range) {
  // Also reads six entries, so nb needs six valid values here too.
  for (int k = 0; k < 6; ++k)
    if (!InRange(nb[k], range)) return true;
  return false;
}

// Nearest multiple of stride (as a count), ties toward zero.
long long NearestSteps(long long value, long long stride) {
  // The stride must be non-zero. Examples with stride 5: 7 gives 1 and 8 gives 2; -8 gives -2.
  // With stride 10, 5 gives 0, since ties go toward zero.
  long long q = value / stride;
  const long long r = value - q * stride;
  if (2 * (r < 0 ? -r : r) > stride) q += value < 0 ? -1 : 1;
  return q;
}

// Saturates at the int limits instead of wrapping.
int ClampToInt(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// Calls visit(x, y, z, i) for the inner voxels of every frame (the outermost
// rows, columns and, for 3-D and 4-D grids, slices skipped).
template <class Visit>
void ForEachInnerVoxel(const int* n, int dim, Visit visit) {
  // visit receives only the linear index t * st + z * sz + y * sy + x.
  const std::int64_t sy = n[0], sz = static_cast<std::int64_t>(n[0]) * n[1], st = sz * n[2];
  // For 2-D grids z runs only over 0; from 3-D on it runs from 1 to n[2] - 2. An axis shorter than
  // 3 voxels produces no visits.
  const int z0 = dim >= 3 ? 1 : 0, z1 = dim >= 3 ? n[2] - 2 : 0;
  // Only grids of three or more dimensions step through frames; a 2-D grid is visited once.
  const int frames = dim >= 3 ? n[3] : 1;
  for (int t = 0; t < frames; ++t)
    for (int z = z0; z <= z1; ++z)
      for (int y = 1; y <= n[1] - 2; ++y)
        for (int x = 1; x <= n[0] - 2; ++x) visit(t * st + z * sz + y * sy + x);
}

// The face neighbours of voxel i: four in-plane ones for 2-D grids (count 4),
// six otherwise.
int FaceNeighbours(const short* d, std::int64_t i, const int* n, int dim, short* nb) {
  const std::int64_t sy = n[0], sz = static_cast<std::int64_t>(n[0]) * n[1];
  // Offsets of ±1, ±sy and ±sz are read without bounds checks, so i must be an inner voxel such as
  // ForEachInnerVoxel provides. The order is -x, +x, -y, +y, then -z, +z.
  nb[0] = d[i - 1];
  nb[1] = d[i + 1];
  nb[2] = d[i - sy];
  nb[3] = d[i + sy];
  if (dim < 3) return 4;
  nb[4] = d[i - sz];
  nb[5] = d[i + sz];
  return 6;
}

}  // namespace

bool kvrLabelImageProcess::IsSurface7Points(const short* nb, short centre, const int* range) {
  // A voxel is on the surface when it is in range and at least one of its six face neighbours is
  // not.
  return InRange(centre, range) && AnyOutside(nb, range);
}

bool kvrLabelImageProcess::IsSurface7PointsWithNeighbour(const short* nb, short centre, const int* range,
                                                         const int* neighbourRange) {
  // Needs no neighbour outside the range; touching neighbourRange alone is enough.
  return InRange(centre, range) && AnyIn(nb, neighbourRange);
}

bool kvrLabelImageProcess::IsSurface7PointsWithoutNeighbour(const short* nb, short centre, const int* range,
                                                            const int* excludedRange) {
  // A surface voxel that touches the excluded range is rejected.
  return InRange(centre, range) && !AnyIn(nb, excludedRange) && AnyOutside(nb, range);
}

bool kvrLabelImageProcess::IsSurface7PointsWithoutNeighbour(const short* nb, short centre, const int* range,
                                                            const int* excludedRange1, const int* excludedRange2) {
  // Both excluded ranges are tested, and the voxel is rejected when either one touches it.
  return InRange(centre, range) && !AnyIn(nb, excludedRange1) && !AnyIn(nb, excludedRange2) &&
         AnyOutside(nb, range);
}

bool kvrLabelImageProcess::LabelOP_ComputeSurface(const kvrImageDataT<short>* label, kvrImageDataT<short>* surface,
                                                  short surfaceValue, short backgroundValue, short interiorValue) {
  if (label == nullptr || surface == nullptr || GridVoxels(*label) == 0) {
    std::cout << "error: empty images\n";
    return false;
  }
  // surface is reallocated only when its grid differs. Voxels on the grid border are never written
  // and keep whatever surface held before.
  if (!SameGrid(*label, *surface) && !surface->NewImage(label->GetImageInfo())) return false;
  const int* n = label->GetImageSize();
  const int dim = label->GetDimension();
  const short* in = label->GetImageData();
  short* out = surface->GetImageData();
  ForEachInnerVoxel(n, dim, [&](std::int64_t i) {
    const short v = in[i];
    // A zero voxel always becomes backgroundValue and is not tested for surface.
    if (v == 0) {
      out[i] = backgroundValue;
      return;
    }
    short nb[6];
    const int count = FaceNeighbours(in, i, n, dim, nb);
    bool interior = true;
    // A voxel counts as interior only when every face neighbour carries exactly its own value; a
    // neighbour with another non-zero label also makes it surface.
    for (int k = 0; k < count; ++k)
      if (nb[k] != v) interior = false;
    if (interior)
      out[i] = interiorValue;
    else
      out[i] = surfaceValue != 0 ? surfaceValue : v;
  });
  return true;
}

bool kvrLabelImageProcess::LabelOP_ComputeSurfaceBetweenTwoLabelValues(const kvrImageDataT<short>* label,
                                                                       kvrImageDataT<short>* surface, short labelA,
                                                                       short labelB, short surfaceValue,
                                                                       short otherValue) {
  // Unlike LabelOP_ComputeSurface, a surface on a different grid is refused instead of being
  // reallocated.
  if (label == nullptr || surface == nullptr || GridVoxels(*label) == 0 || !SameGrid(*label, *surface)) return false;
  const int* n = label->GetImageSize();
  const int dim = label->GetDimension();
  const short* in = label->GetImageData();
  short* out = surface->GetImageData();
  ForEachInnerVoxel(n, dim, [&](std::int64_t i) {
    if (in[i] != labelA) {
      out[i] = otherValue;
      return;
    }
    short nb[6];
    const int count = FaceNeighbours(in, i, n, dim, nb);
    bool touches = false;
    for (int k = 0; k < count; ++k)
      if (nb[k] == labelB) touches = true;
    // Voxels of labelA with no labelB face neighbour, and all voxels of other values, get
    // otherValue.
    out[i] = touches ? surfaceValue : otherValue;
  });
  return true;
}

// ---- per-axis steps --------------------------------------------------------------

std::vector<kvrLabelImageProcess::IndexStep> kvrLabelImageProcess::DecomposeIndexOffsets(const kvrImageInfo& info,
                                                                                         int n, const int* offsets) {
  std::vector<IndexStep> steps;
  if (offsets == nullptr || n < 1) return steps;
  // Each size is at least 1, so every stride passed to NearestSteps is non-zero.
  const long long nx = std::max(1, info.iSize[0]), ny = std::max(1, info.iSize[1]), nz = std::max(1, info.iSize[2]);
  const long long sz = nx * ny, st = sz * nz;
  steps.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    long long rem = offsets[k];
    const long long dt = NearestSteps(rem, st);
    // Frame, slice and row are split off in that order, each rounded to the nearest step. On a 100
    // x 100 x 10 grid, 10099 gives dt 0, dz 1, dy 1 and dx -1.
    rem -= dt * st;
    const long long dz = NearestSteps(rem, sz);
    rem -= dz * sz;
    const long long dy = NearestSteps(rem, nx);
    rem -= dy * nx;
    IndexStep s;
    s.dx = ClampToInt(rem);
    s.dy = ClampToInt(dy);
    s.dz = ClampToInt(dz);
    // linear leaves out the frame part; sameFrame says whether the offset stayed within its frame.
    s.sameFrame = dt == 0;
    s.linear = rem + dy * nx + dz * sz;
    steps.push_back(s);
  }
  return steps;
}

std::vector<kvrLabelImageProcess::IndexStep> kvrLabelImageProcess::BallSteps(const kvrImageInfo& info, float radius,
                                                                             bool inPlane) {
  std::vector<IndexStep> steps;
  // Negative, NaN and infinite radii give an empty list.
  if (!(radius >= 0.0f) || !std::isfinite(radius)) return steps;
  const float* sp = info.fSpacing;
  const int* size = info.iSize;
  // Per-axis radii of the ball, limited to the grid (a longer step never
  // reaches a voxel).
  int r[3] = {0, 0, 0};
  // For an in-plane ball r[2] stays 0, so only z = 0 is produced.
  for (int a = 0; a < (inPlane ? 2 : 3); ++a) {
    const float q = radius / sp[a];
    const float cap = static_cast<float>(std::max(0, size[a] - 1));
    // A zero spacing makes q infinite, and the cap then limits it to the axis length minus one; a
    // NaN q gives -1, which rejects the ball.
    r[a] = (q != q || q < 0.0f) ? -1 : static_cast<int>(std::min(q, cap));
  }
  if (r[0] < 0 || r[1] < 0 || r[2] < 0) return steps;
  const std::int64_t count = (2LL * r[0] + 1) * (2LL * r[1] + 1) * (2LL * r[2] + 1);
  // The cap of 2^27 candidate offsets bounds the memory reserved below.
  if (count > (1LL << 27)) {
    std::cerr << "error: a ball of " << radius << " mm holds too many voxels (" << count << ")\n";
    return steps;
  }
  steps.reserve(static_cast<std::size_t>(count));
  const float r2 = radius * radius;
  const std::int64_t sy = size[0], sz = static_cast<std::int64_t>(size[0]) * size[1];
  for (int z = -r[2]; z <= r[2]; ++z)
    for (int y = -r[1]; y <= r[1]; ++y)
      for (int x = -r[0]; x <= r[0]; ++x) {
        const float dx = x * sp[0], dy = y * sp[1], dz = z * sp[2];
        // An offset is kept when its physical length fits inside the radius. With spacing 1, 1, 2
        // mm and radius 2, this gives 13 in-plane offsets plus (0, 0, ±1), 15 in all.
        if (r2 >= dx * dx + dy * dy + dz * dz) steps.push_back(IndexStep{x, y, z, true, x + sy * y + sz * z});
      }
  return steps;
}

std::vector<kvrLabelImageProcess::IndexStep> kvrLabelImageProcess::NeighbourSteps(const kvrImageInfo& info,
                                                                                  bool inPlane) {
  const std::int64_t sy = info.iSize[0], sz = static_cast<std::int64_t>(info.iSize[0]) * info.iSize[1];
  std::vector<IndexStep> steps;
  // The centre always comes first, and WHSLabelOP_RemoveRVMyo relies on that by taking just the
  // first entry as its kernel.
  steps.push_back(IndexStep{0, 0, 0, true, 0});
  if (!inPlane) {
    steps.push_back(IndexStep{0, 0, 1, true, sz});
    steps.push_back(IndexStep{0, 0, -1, true, -sz});
  }
  steps.push_back(IndexStep{0, 1, 0, true, sy});
  steps.push_back(IndexStep{0, -1, 0, true, -sy});
  steps.push_back(IndexStep{1, 0, 0, true, 1});
  steps.push_back(IndexStep{-1, 0, 0, true, -1});
  return steps;
}

// ---- index-kernel morphology ----------------------------------------------------------

std::int64_t kvrLabelImageProcess::MorphWithSteps(kvrImageDataT<short>& image, short labelValue,
                                                  const std::vector<IndexStep>& neighbours, bool useBackground,
                                                  short background, const std::vector<IndexStep>& kernel,
                                                  bool erode) {
  const std::int64_t n = GridVoxels(image);
  if (n == 0) return 0;
  short* d = image.GetImageData();
  // The snapshot fixes which voxels held the label before the pass, so voxels changed during the
  // pass do not alter the choice of border voxels.
  const std::vector<short> copy(d, d + n);
  const int* size = image.GetImageSize();
  std::int64_t changed = 0;
  ForEachBorderVoxel(size, copy, labelValue, neighbours, useBackground, background,
                     [&](int x, int y, int z, std::int64_t i) {
                       for (const IndexStep& q : kernel) {
                         // A negative target is skipped.
                         const std::int64_t k = StepTarget(q, size, x, y, z, i);
                         if (k < 0) continue;
                         // Erosion clears what held the label before the pass;
                         // dilation fills what is background now.
                         if (erode ? (copy[static_cast<std::size_t>(k)] != labelValue || d[k] == 0)
                                   : (d[k] != 0 || labelValue == 0))
                           continue;
                         // After a change the test above fails for that voxel, so changed counts
                         // each voxel at most once per pass. A labelValue of 0 never dilates.
                         d[k] = erode ? short(0) : labelValue;
                         ++changed;
                       }
                     });
  return changed;
}

bool kvrLabelImageProcess::KernelMorphology(kvrImageDataT<short>& image, short labelValue, int neighbourCount,
                                            const int* neighbourOffsets, bool useBackground, short background,
                                            int kernelCount, const int* kernelOffsets, bool erode) {
  if (GridVoxels(image) == 0 || neighbourCount < 0 || kernelCount < 0) return false;
  if ((neighbourCount > 0 && neighbourOffsets == nullptr) || (kernelCount > 0 && kernelOffsets == nullptr))
    return false;
  const kvrImageInfo& info = *image.GetImageInfo();
  // The offsets are split into steps with this image's strides, and the change count is discarded:
  // any valid input returns true.
  MorphWithSteps(image, labelValue, DecomposeIndexOffsets(info, neighbourCount, neighbourOffsets), useBackground,
                 background, DecomposeIndexOffsets(info, kernelCount, kernelOffsets), erode);
  return true;
}

bool kvrLabelImageProcess::LabelOP_ErodeUsingIndexKernal(kvrImageDataT<short>& image, short labelValue,
                                                         int neighbourCount, const int* neighbourOffsets,
                                                         bool useBackground, short background, int kernelCount,
                                                         const int* kernelOffsets) {
  return KernelMorphology(image, labelValue, neighbourCount, neighbourOffsets, useBackground, background,
                          kernelCount, kernelOffsets, true);
}

bool kvrLabelImageProcess::LabelOP_DilateUsingIndexKernal(kvrImageDataT<short>& image, short labelValue,
                                                          int neighbourCount, const int* neighbourOffsets,
                                                          bool useBackground, short background, int kernelCount,
                                                          const int* kernelOffsets) {
  return KernelMorphology(image, labelValue, neighbourCount, neighbourOffsets, useBackground, background,
                          kernelCount, kernelOffsets, false);
}
