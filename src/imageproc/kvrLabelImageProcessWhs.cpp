// Operations that know the label numbering of whole-heart label images.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "kvrLabelImageProcess.h"
#include "kvrMathUtils.h"
#include "kvrMorphologyT.h"
#include "kvrPointT.h"
#include "kvrStructCardWhsVolumeLabels.h"

namespace {

// Grid voxels (x, y, z) of frame 0 of a vessel label that lie within two
// voxels (a 5 x 5 x 5 block) of the partner label.
struct MeetingPoints {
  std::vector<kvrPointT<int>> points;
  // The mean in grid voxels, summed in 64 bits. The points (2, 4, 6) and (4, 4, 8) give (3, 4, 7).
  bool Centre(kvrPointT<float>& c) const {
    if (points.empty()) return false;
    long long sx = 0, sy = 0, sz = 0;
    for (const kvrPointT<int>& p : points) {
      sx += p.x;
      sy += p.y;
      sz += p.z;
    }
    const double count = static_cast<double>(points.size());
    c = kvrPointT<float>(static_cast<float>(sx / count), static_cast<float>(sy / count),
                         static_cast<float>(sz / count));
    return true;
  }
};

// Relabels the voxels of `vessel` in frame 0 farther than limit mm from c.
void RelabelBeyond(kvrImageDataT<short>& label, short vessel, short beyond, const kvrPointT<float>& c, float limit) {
  const int* n = label.GetImageSize();
  const float* s = label.GetImageSpacing();
  short* d = label.GetImageData();
  std::int64_t i = 0;
  // Only frame 0 is visited, since i covers just the first n[0] * n[1] * n[2] voxels.
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x, ++i) {
        if (d[i] != vessel) continue;
        const float dx = static_cast<float>(x) - c.x, dy = static_cast<float>(y) - c.y,
                    dz = static_cast<float>(z) - c.z;
        // Distance in mm, with each grid offset scaled by its spacing. Spacing 0.5, 0.5, 1 and an
        // offset of (10, 0, 3) give sqrt(25 + 9), about 5.83 mm.
        const float dist = std::sqrt(dx * dx * (s[0] * s[0]) + dy * dy * (s[1] * s[1]) + dz * dz * (s[2] * s[2]));
        if (dist > limit) d[i] = beyond;
      }
}

}  // namespace

bool kvrLabelImageProcess::WHSLabelOP_RemoveUninterestLabels(kvrImageDataT<short>& label) {
  const std::int64_t n = label.GetNumberOfPixels();
  if (n < 1) return false;
  short* d = label.GetImageData();
  for (std::int64_t i = 0; i < n; ++i)
    if (!kvrStructCardWhsVolumeLabels::IsInterestedLabel(d[i])) d[i] = 0;
  return true;
}

bool kvrLabelImageProcess::WHSLabelOP_LimitGreatVesselRange(kvrImageDataT<short>& label, float aortaLimit,
                                                            float paLimit) {
  if (label.GetDimension() != 3 || GridVoxels(label) == 0) return false;
  // Non-positive or NaN limits fall back to 41 mm.
  if (!(aortaLimit > 0)) aortaLimit = 41.0f;
  if (!(paLimit > 0)) paLimit = 41.0f;
  // Codes 821 and 823 are folded into 820 and the range 850–855 into 850 before the scan, so later
  // tests need to look only at 820 and 850. Codes 823 and 853 left by a previous run are folded
  // back first.
  LabelOP_ChangeLabelValue(label, 821, 820);
  LabelOP_ChangeLabelValue(label, 823, 820);
  const short paRange[2] = {850, 855};
  LabelOP_ChangeLabelValue(label, paRange, 850);

  const int* n = label.GetImageSize();
  MeetingPoints aorta, pa;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        const short v = label.GetPixelGreyscale(x, y, z, 0);
        if (v != 820 && v != 850) continue;
        // Voxels of 820 are tested against 500 and those of 850 against 600.
        const short partner = v == 820 ? 500 : 600;
        bool hit = false;
        for (int dz = -2; dz <= 2 && !hit; ++dz)
          for (int dy = -2; dy <= 2 && !hit; ++dy)
            for (int dx = -2; dx <= 2 && !hit; ++dx) {
              // Block voxels outside the grid are skipped, so the 5 x 5 x 5 block is clipped near
              // the edges.
              if (!label.InsideImage(x + dx, y + dy, z + dz, 0)) continue;
              hit = label.GetPixelGreyscale(x + dx, y + dy, z + dz, 0) == partner;
            }
        if (hit) (v == 820 ? aorta : pa).points.push_back(kvrPointT<int>(x, y, z));
      }

  kvrPointT<float> centreA, centreP;
  const bool haveA = aorta.Centre(centreA);
  if (!haveA) std::cerr << "warning: No intersection points between LV and aorta in the segmented result!\n";
  const bool haveP = pa.Centre(centreP);
  if (!haveP) std::cerr << "warning: No intersection points between RV and PA in the segmented result!\n";
  // A vessel with no meeting point is left whole; only the vessels that have a centre are cut at
  // their limit.
  if (haveA) RelabelBeyond(label, 820, 823, centreA, aortaLimit);
  if (haveP) RelabelBeyond(label, 850, 853, centreP, paLimit);
  return true;
}

bool kvrLabelImageProcess::WHSLabelOP_GenerateSurface(kvrImageDataT<short>& atlasLabel,
                                                      kvrImageDataT<short>& surfaceClass,
                                                      kvrImageDataT<short>& surfaceLabel) {
  if (GridVoxels(atlasLabel) == 0 || atlasLabel.GetDimension() <= 2) {
    std::cerr << "error: please set 3D imgAtlasLabel label image\n";
    return false;
  }
  const kvrImageInfo* info = atlasLabel.GetImageInfo();
  // Each output is reallocated only when its grid differs; otherwise it is updated in place.
  if (!SameGrid(atlasLabel, surfaceClass) && !surfaceClass.NewImage(info)) return false;
  if (!SameGrid(atlasLabel, surfaceLabel) && !surfaceLabel.NewImage(info)) return false;

  static const int r420[2] = {420, 420}, r500[2] = {500, 500}, r550[2] = {550, 550}, r600[2] = {600, 600},
                   r820[2] = {820, 820}, r821[2] = {821, 825}, r850[2] = {850, 850}, r851[2] = {851, 855},
                   r200[2] = {200, 217}, r0[2] = {0, 199};
  const int* n = atlasLabel.GetImageSize();
  const std::int64_t sy = n[0], sz = static_cast<std::int64_t>(n[0]) * n[1], st = sz * n[2];
  const short* a = atlasLabel.GetImageData();
  short* cls = surfaceClass.GetImageData();
  short* lab = surfaceLabel.GetImageData();
  // Voxels on the outer x, y and z faces are never tested, and every frame is processed.
  for (int t = 0; t < n[3]; ++t)
    for (int z = 1; z < n[2] - 1; ++z)
      for (int y = 1; y < n[1] - 1; ++y)
        for (int x = 1; x < n[0] - 1; ++x) {
          const std::int64_t i = t * st + z * sz + y * sy + x;
          const short c = a[i];
          // Values from 0 to 199 are skipped and never become surface.
          if (c >= 0 && c <= 199) continue;
          const short nb[6] = {a[i - 1], a[i + 1], a[i - sy], a[i + sy], a[i - sz], a[i + sz]};
          short newLabel = 0, newClass = 0;
          // Only the first test that holds sets the voxel. A 500 voxel next to 420 or 820 fails
          // its own test, and since 500 lies in no later range it is left unchanged.
          if (IsSurface7PointsWithoutNeighbour(nb, c, r420, r500)) {
            newLabel = 420, newClass = 1;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r500, r420, r820)) {
            newLabel = 500, newClass = 1;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r550, r600)) {
            newLabel = 550, newClass = 2;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r600, r550, r850)) {
            newLabel = 600, newClass = 2;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r820, r500, r821)) {
            newLabel = 820, newClass = 1;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r821, r820)) {
            // Codes 821–825 get a class but keep their existing surfaceLabel value.
            newClass = 1;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r850, r600, r851)) {
            newLabel = 850, newClass = 2;
          } else if (IsSurface7PointsWithoutNeighbour(nb, c, r851, r850)) {
            newClass = 2;
          } else if (IsSurface7PointsWithNeighbour(nb, c, r200, r0)) {
            // A 200–217 voxel touching 0–199 is labelled 205. One touching only 600 gets class 3
            // and no label.
            newLabel = 205, newClass = 3;
          } else if (IsSurface7PointsWithNeighbour(nb, c, r200, r600)) {
            newClass = 3;
          } else {
            continue;
          }
          // Unmatched voxels leave both outputs untouched, so their earlier contents remain.
          cls[i] = newClass;
          if (newLabel != 0) lab[i] = newLabel;
        }
  return true;
}

bool kvrLabelImageProcess::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(kvrImageDataT<short>& intensity,
                                                                           kvrImageDataT<short>& label, float& stdev,
                                                                           float bandRadius,
                                                                           float backgroundBandRadius) {
  if (!SameGrid(intensity, label) || GridVoxels(label) == 0) {
    std::cerr << "error: the input unseen image and label image should be in same image info, dimension, size\n";
    return false;
  }
  if (!(bandRadius > 0) || !(backgroundBandRadius > 0)) return false;
  kvrImageDataT<short> band;
  if (!band.NewImage(label.GetImageInfo())) return false;
  // A surface value of 0 keeps each boundary voxel's own label, while interior and background
  // become 0, so the band carries label codes.
  LabelOP_ComputeSurface(&label, &band, 0, 0, 0);
  kvrMorphologyT<short>::Dilation3D(&band, bandRadius, 0);

  float weighted = 0.0f, total = 0.0f;
  float mean = 0.0f;
  static const short labels[7] = {500, 420, 600, 550, 820, 850, 205};
  // The result is a count-weighted mean of the per-label deviations. A label with no voxels in the
  // band adds nothing to either sum.
  for (short L : labels) {
    float s = 0.0f;
    const int count = ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, s, &intensity, &band, &label, L);
    weighted += s * static_cast<float>(count);
    total += static_cast<float>(count);
  }
  // Background counts are scaled by the ratio of band widths. Radii 2 and 5 give 5 / 11, so 1100
  // background voxels count as 500.
  const float ratio = (2 * bandRadius + 1) / (2 * backgroundBandRadius + 1);
  static const short partners[2] = {205, 600};
  for (short partner : partners) {
    // A fresh band for each partner: bands left from the label pass or the
    // other partner would otherwise be counted as background next to it.
    std::fill(band.GetImageData(), band.GetImageData() + band.GetNumberOfPixels(), short(0));
    // Marks label-0 voxels that touch the partner with 1 and all others with 0.
    LabelOP_ComputeSurfaceBetweenTwoLabelValues(&label, &band, 0, partner, 1, 0);
    kvrMorphologyT<short>::Dilation3D(&band, backgroundBandRadius, 0);
    float s = 0.0f;
    const int count = ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, s, &intensity, &band, &label, 0);
    const float scaled = static_cast<float>(count) * ratio;
    // A NaN becomes 0 and large values saturate at INT_MAX before the cast.
    const int used = !(scaled == scaled) ? 0 : (scaled >= 2147483647.0f ? INT_MAX : static_cast<int>(scaled));
    weighted += s * static_cast<float>(used);
    total += static_cast<float>(used);
  }
  // Fails when no voxel contributed, which would otherwise divide by zero.
  if (!(total > 0)) {
    std::cerr << "error: number of masks for computing stdev incorrect\n";
    return false;
  }
  stdev = weighted / total;
  return true;
}

bool kvrLabelImageProcess::WHSLabelOP_GenerateRVMyo(kvrImageDataT<short>& label, float thickness, short sourceLabel,
                                                    short shellLabel, bool inPlane) {
  if (!(thickness >= 0) || !std::isfinite(thickness)) return false;
  const std::int64_t n = GridVoxels(label);
  if (n == 0) return false;
  const kvrImageInfo& info = *label.GetImageInfo();
  const std::vector<IndexStep> neighbours = NeighbourSteps(info, inPlane);
  const std::vector<IndexStep> ball = BallSteps(info, thickness, inPlane);
  // An empty ball, from a bad radius or the size cap, fails the call. A radius of 0 still yields
  // the centre step.
  if (ball.empty()) return false;
  short* d = label.GetImageData();
  const std::vector<short> copy(d, d + n);
  const int* size = label.GetImageSize();
  // Background face neighbours are read from the copy, so the shell never
  // feeds itself.
  ForEachBorderVoxel(size, copy, sourceLabel, neighbours, true, 0, [&](int x, int y, int z, std::int64_t i) {
    for (const IndexStep& q : ball) {
      const std::int64_t k = StepTarget(q, size, x, y, z, i);
      // Only voxels that were background in the snapshot become shell, so existing labels are
      // never overwritten.
      if (k >= 0 && copy[static_cast<std::size_t>(k)] == 0) d[k] = shellLabel;
    }
  });
  return true;
}

bool kvrLabelImageProcess::WHSLabelOP_RemoveRVMyo(kvrImageDataT<short>& label, float thickness, short targetLabel,
                                                  short keepLabel, bool inPlane) {
  if (!(thickness >= 0) || !std::isfinite(thickness)) return false;
  const std::int64_t n = GridVoxels(label);
  if (n == 0) return false;
  const kvrImageInfo& info = *label.GetImageInfo();
  const float* sp = info.fSpacing;
  // The largest radius in voxels on any axis. A thickness of 4 mm on spacing 0.5, 0.5, 2 gives 8,
  // half 4, and so 5 passes.
  const float r = kvr::maxf(kvr::maxf(thickness / sp[0], thickness / sp[1]), thickness / sp[2]);
  const double half = static_cast<double>(r) / 2;
  // Passes beyond the first that changes nothing change nothing either, so
  // a huge count only ends the loops early.
  const long long passes = !(half == half) || half < 0 ? 1 : (half >= 1e15 ? 1000000000000000LL
                                                                            : static_cast<long long>(half) + 1);
  const std::vector<IndexStep> neighbours = NeighbourSteps(info, inPlane);
  // The first entry of NeighbourSteps is the centre, so each erosion pass clears only the border
  // voxels themselves.
  const std::vector<IndexStep> centre(neighbours.begin(), neighbours.begin() + 1);

  kvrImageDataT<short> opened(label);
  short* o = opened.GetImageData();
  for (std::int64_t i = 0; i < n; ++i)
    if (o[i] != targetLabel && o[i] != keepLabel) o[i] = 0;
  for (long long p = 0; p < passes; ++p)
    if (MorphWithSteps(opened, targetLabel, neighbours, true, 0, centre, true) == 0) break;
  // One more dilation pass than erosion passes, each stopping early once nothing changes.
  for (long long p = 0; p < passes + 1; ++p)
    if (MorphWithSteps(opened, targetLabel, neighbours, true, 0, neighbours, false) == 0) break;

  short* d = label.GetImageData();
  // Target voxels that did not survive the erosion and dilation are cleared in the label image;
  // all other values are kept.
  for (std::int64_t i = 0; i < n; ++i)
    if (d[i] == targetLabel && o[i] == 0) d[i] = 0;
  return true;
}

bool kvrLabelImageProcess::MSCLabelOP_DonutShapeLvMyo(kvrImageDataT<short>& label, short innerLabel,
                                                      short touchLabel1, short ringLabel, short touchLabel2) {
  const std::int64_t n = GridVoxels(label);
  if (n == 0) return false;
  const int* size = label.GetImageSize();
  const std::int64_t slice = static_cast<std::int64_t>(size[0]) * size[1];
  short* d = label.GetImageData();
  // Reads come from the snapshot, so ring voxels written in this call do not spread further.
  const std::vector<short> copy(d, d + n);
  auto sliceHoldsRing = [&](int z) {
    const short* p = d + z * slice;
    return std::find(p, p + slice, ringLabel) != p + slice;
  };
  // first and last bound the slices of frame 0 that hold ringLabel; no such slice fails the call.
  int first = 0;
  while (first < size[2] && !sliceHoldsRing(first)) ++first;
  if (first == size[2]) return false;
  int last = size[2] - 1;
  while (last > first && !sliceHoldsRing(last)) --last;

  const kvrImageInfo& info = *label.GetImageInfo();
  // The disc radius is the larger in-plane spacing. With spacing 0.7 and 0.9 the diagonal of about
  // 1.14 mm is left out, which gives a five-point cross.
  const std::vector<IndexStep> disc = BallSteps(info, 1.0f * kvr::maxf(info.fSpacing[0], info.fSpacing[1]), true);
  for (int z = first; z <= last; ++z)
    for (int x = 0; x < size[0]; ++x)
      for (int y = 0; y < size[1]; ++y) {
        const std::int64_t i = info.GridToIndex(x, y, z, 0);
        if (copy[static_cast<std::size_t>(i)] != innerLabel) continue;
        for (const IndexStep& q : disc) {
          const std::int64_t k = StepTarget(q, size, x, y, z, i);
          if (k < 0) continue;
          const short v = copy[static_cast<std::size_t>(k)];
          if (v == touchLabel2 || v == touchLabel1) {
            // Both the inner voxel and the touching voxel become ring.
            d[i] = ringLabel;
            d[k] = ringLabel;
          }
        }
      }
  return true;
}
