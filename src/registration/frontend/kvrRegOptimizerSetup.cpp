#include "kvrRegOptimizerSetup.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "kvrConsole.h"
#include "kvrMetricBase.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricSampleSurvey.h"
#include "kvrNumberText.h"
#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrLengthUnit.h"
#include "kvrMathUtils.h"
#include "kvrMorphologyT.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegResultChecks.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformAffine.h"
#include "kvrTransformBase.h"
#include "kvrTransformMatrix.h"
#include "kvrTransformUtils.h"

namespace kvr {

bool SetRegOptimizer(kvrOptimizerGradient* optimizer, kvrRegistrationStruct* reg) {
  if (optimizer == nullptr || reg == nullptr) {
    std::cerr << "error: SetRegOptimizer needs an optimiser and a registration record\n";
    return false;
  }
  const int L = reg->iCurrentRegistration;
  if (!kvrRegistrationStruct::IsValidLevel(L)) {
    std::cerr << "error: SetRegOptimizer: registration level " << L << " is outside 0.." << (REG_MAX_LEVELS - 1)
              << "\n";
    return false;
  }
  optimizer->SetResultSaveString(reg->strSaveName);
  optimizer->SetMetric(reg->pMetricContainer);
  optimizer->SetRegriddingPortion(reg->fRegriddingPortion);
  optimizer->SetTransform(reg->pTransform);
  optimizer->SetTransformDifferential(reg->pTransformDifferential);
  optimizer->SetRegularRate(reg->fRegularRate[L]);
  optimizer->SetMaxStep(reg->iSteps[L]);
  optimizer->SetSearchLength(reg->fStepLength[L]);
  optimizer->SetSearchOptimalAlongGradient(reg->iLineSearch[L] > 0 ? 1 : 0);
  // -pre 2 and 3 (kvralign) and their kinds 2 and 3 under any rotation
  // centre (the units digit of reg_option's -pre) start the two together.
  const int pre = reg->iPreType;
  optimizer->SetLevelContext(L + 1, pre >= 0 && pre <= 99 && (pre % 10 == 2 || pre % 10 == 3));
  return true;
}

namespace {

// Whether the level just run stopped at its iteration limit while its
// similarity still rose (see RegLevelResult); fills the gains.
void JudgeRise(kvrOptimizerGradient& optimizer, RegLevelResult& result) {
  const std::vector<long double>& history = optimizer.GetValueHistory();
  // A level ended by a stop rule, or that ran no iteration, is not cut short.
  if (optimizer.GetIsStop() || history.empty() || optimizer.GetMetric() == nullptr) return;
  // The value after the last move, which the iterations never evaluated:
  // the one the run ended with when that is GetValue's, else measured here.
  long double last = 0;
  if (!optimizer.GetEndValue(last) && optimizer.GetMetric()->GetValue(last) <= 0) return;
  if (!std::isfinite(static_cast<double>(last))) return;
  std::vector<long double> values(history);
  values.push_back(last);
  const long double direction = optimizer.GetDirection() < 0.0f ? -1.0L : 1.0L;
  const std::size_t n = values.size();
  for (std::size_t k = n > 3 ? n - 3 : 1; k < n; ++k)
    if (!(direction * (values[k] - values[k - 1]) > kvrOptimizerGradient::SimilarityRoundingBand(values[k - 1])))
      return;
  const std::size_t back = n > 5 ? 5 : n - 1;
  result.iterations = static_cast<int>(history.size());
  result.lastIterations = static_cast<int>(back);
  result.lastGain = direction * (values[n - 1] - values[n - 1 - back]);
  result.levelGain = direction * (values[n - 1] - values[0]);
  result.stillRising = result.lastGain >= 0.01L * result.levelGain;
}

// The one measure of a level (a container's one active member, or the
// metric itself); nullptr for several.
const kvrMetricBase* OnlyMeasureOfLevel(const kvrMetricBase& metric) {
  const kvrMetricBase* only = &metric;
  if (const auto* container = dynamic_cast<const kvrMetricContainer*>(&metric)) {
    only = nullptr;
    for (int i = 0; i < kvrMetricContainer::kMaxMetrics; ++i) {
      if (!container->IsSlotActive(i)) continue;
      if (only != nullptr) return nullptr;
      only = container->GetMetric(i);
    }
  }
  return only;
}

// The bins of the histogram of a level measured by one mutual information (a
// container's one active member, or the metric itself); 0 otherwise (no
// histogram, or several members).
int HistogramBinsOfLevel(const kvrMetricBase& metric) {
  const auto* mi = dynamic_cast<const kvrMetricMIBase*>(OnlyMeasureOfLevel(metric));
  return mi != nullptr ? mi->GetNumberOfHistogramBins() : 0;
}

// The linear part of `t` (world to world) as its images of 100 mm along each
// world axis; false when a value is not finite.
bool LinearPart(const kvrTransformBase& t, double linear[3][3]) {
  const float origin[4] = {0, 0, 0, 0};
  float o[4] = {0, 0, 0, 0};
  t.TransformWorldToWorld(origin, o);
  for (int c = 0; c < 3; ++c) {
    float p[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    p[c] = 100.0f;
    t.TransformWorldToWorld(p, q);
    for (int r = 0; r < 3; ++r) {
      linear[r][c] = (static_cast<double>(q[r]) - o[r]) / 100.0;
      if (!std::isfinite(linear[r][c])) return false;
    }
  }
  return true;
}

// The singular values of m (3 x 3), largest first: the square roots of the
// eigenvalues of m^T m, by Jacobi rotations.
void SingularValues(const double m[3][3], double out[3]) {
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      a[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) a[i][j] += m[k][i] * m[k][j];
    }
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    if (off < 1e-30) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
      }
  }
  for (int i = 0; i < 3; ++i) out[i] = std::sqrt(std::max(a[i][i], 0.0));
  std::sort(out, out + 3, [](double x, double y) { return x > y; });
}

// ScalesAgainstStart on a target box that is thin along one or two of its
// grid axes (collapsing the axis would move none of its points by more than
// the box's coarsest voxel: a slab of a few slices): the stretch along a thin
// axis is judged by how far it moves the box's points (beyond the coarsest
// voxel and `least` to `greatest`), the others as the principal stretches
// across the thick axes. False, with `within` and `text` untouched, when no
// axis is thin (or every one is): the principal stretches judge it.
bool ScalesOfAThinBox(const double start[3][3], const double relative[3][3], const RegTargetBox& box,
                      double least, double greatest, std::string* text, bool* within) {
  double mapped[3][3];  // mapped[k]: the box's edge k as the start maps it
  bool thin[3];
  int thinCount = 0;
  for (int k = 0; k < 3; ++k) {
    double length = 0.0;
    for (int r = 0; r < 3; ++r) {
      mapped[k][r] = 0.0;
      for (int c = 0; c < 3; ++c) mapped[k][r] += start[r][c] * box.edges[k][c];
      length += mapped[k][r] * mapped[k][r];
    }
    thin[k] = 0.5 * std::sqrt(length) <= box.coarsestVoxelMm;
    thinCount += thin[k] ? 1 : 0;
  }
  if (thinCount == 0 || thinCount == 3) return false;
  // An orthonormal basis of the thick edges, and the relative map on it.
  double basis[3][3];
  int thick = 0;
  for (int k = 0; k < 3; ++k) {
    if (thin[k]) continue;
    double v[3] = {mapped[k][0], mapped[k][1], mapped[k][2]};
    for (int b = 0; b < thick; ++b) {
      const double dot = v[0] * basis[b][0] + v[1] * basis[b][1] + v[2] * basis[b][2];
      for (int r = 0; r < 3; ++r) v[r] -= dot * basis[b][r];
    }
    const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(norm > 0.0)) return false;
    for (int r = 0; r < 3; ++r) basis[thick][r] = v[r] / norm;
    ++thick;
  }
  double onThick[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < thick; ++b)
      for (int c = 0; c < 3; ++c) onThick[r][b] += relative[r][c] * basis[b][c];
  double scales[3];
  SingularValues(onThick, scales);  // the thick ones first; the rest are 0
  *within = true;
  text->clear();
  for (int i = 0; i < thick; ++i) {
    if (!(scales[i] >= least && scales[i] <= greatest)) *within = false;
    *text += (text->empty() ? "" : " x ") + FormatC("%.3g", scales[i]);
  }
  for (int k = 0; k < 3; ++k) {
    if (!thin[k]) continue;
    double before = 0.0, after = 0.0;
    for (int r = 0; r < 3; ++r) {
      double p = 0.0;
      for (int c = 0; c < 3; ++c) p += relative[r][c] * mapped[k][c];
      before += mapped[k][r] * mapped[k][r];
      after += p * p;
    }
    before = std::sqrt(before);
    after = std::sqrt(after);
    if (!(before > 0.0)) continue;
    const double stretch = after / before;
    const bool movesAVoxel = !(0.5 * std::fabs(after - before) <= box.coarsestVoxelMm);
    if (!(stretch >= least && stretch <= greatest) && movesAVoxel) *within = false;
    *text += " x " + FormatC("%.3g", stretch);
  }
  return true;
}

bool Invert3(const double m[3][3], double inv[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      inv[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
    }
  return true;
}

// The map of an affine or matrix transformation from target world to source
// world (4 x 4, the last row 0 0 0 1); false when a value is not finite.
bool WorldMap(const kvrTransformBase& t, double map[4][4]) {
  double linear[3][3];
  const float origin[4] = {0, 0, 0, 0};
  float o[4] = {0, 0, 0, 0};
  if (!LinearPart(t, linear)) return false;
  t.TransformWorldToWorld(origin, o);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) map[r][c] = linear[r][c];
    map[r][3] = o[r];
    map[3][r] = 0.0;
    if (!std::isfinite(map[r][3])) return false;
  }
  map[3][3] = 1.0;
  return true;
}

void Apply(const double map[4][4], const float p[4], double out[3]) {
  for (int r = 0; r < 3; ++r)
    out[r] = map[r][0] * p[0] + map[r][1] * p[1] + map[r][2] * p[2] + map[r][3];
}

// The world position of the centre of `image`'s grid.
void GridCentreOf(const kvrImageDataT<short>& image, float centre[4]) {
  const int* n = image.GetImageSize();
  for (int a = 0; a < 4; ++a) centre[a] = a < 3 && a < image.GetDimension() ? (n[a] - 1) / 2.0f : 0.0f;
  image.ImageToWorld(centre);
}

// The share of up to 17 grid points along each spatial axis of `from` that
// `map` (from's world to into's) puts within half a voxel of into's grid,
// along the axes on which into has more than one voxel.
double ShareInside(const kvrImageDataT<short>& from, const kvrImageDataT<short>& into, const double map[4][4]) {
  constexpr int kPoints = 17;
  const int* n = from.GetImageSize();
  const int* m = into.GetImageSize();
  int count[3] = {1, 1, 1};
  for (int a = 0; a < 3 && a < from.GetDimension(); ++a) count[a] = std::min(std::max(n[a], 1), kPoints);
  long inside = 0, all = 0;
  for (int k = 0; k < count[2]; ++k)
    for (int j = 0; j < count[1]; ++j)
      for (int i = 0; i < count[0]; ++i) {
        const int at[3] = {i, j, k};
        float p[4] = {0, 0, 0, 0};
        for (int a = 0; a < 3; ++a)
          p[a] = count[a] > 1 ? static_cast<float>(at[a] * (n[a] - 1.0) / (count[a] - 1)) : 0.0f;
        from.ImageToWorld(p);
        double q[3];
        Apply(map, p, q);
        float v[4] = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), 0.0f};
        into.WorldToImage(v);
        bool in = true;
        for (int a = 0; a < 3 && a < into.GetDimension(); ++a)
          if (m[a] > 1) in = in && v[a] >= -0.5f && v[a] <= m[a] - 0.5f;
        inside += in ? 1 : 0;
        ++all;
      }
  return all > 0 ? static_cast<double>(inside) / all : 1.0;
}

// Empty when each grid axis of the target (of more than one voxel) lies,
// through `map`, nearest the source's grid axis of its own number; else a
// clause naming the first that does not: a centre start moves the images and
// does not turn them, and a file that lost its placement in a conversion is
// turned so against the other.
std::string AxesInAnotherOrder(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source,
                               const double map[4][4]) {
  const kvrImageInfo& t = *target.GetImageInfo();
  const kvrImageInfo& s = *source.GetImageInfo();
  const int* n = target.GetImageSize();
  const int* m = source.GetImageSize();
  for (int k = 0; k < 3 && k < target.GetDimension(); ++k) {
    if (n[k] <= 1) continue;
    double d[3], length = 0.0;
    for (int r = 0; r < 3; ++r) {
      d[r] = 0.0;
      for (int c = 0; c < 3; ++c) d[r] += map[r][c] * t.fImageToWorldMatrix[c][k];
      length += d[r] * d[r];
    }
    int nearest = -1;
    double best = -1.0;
    for (int j = 0; j < 3 && j < source.GetDimension(); ++j) {
      const double columnLength = kvrSliceGeometry::ColumnLength(s, j);
      if (m[j] <= 1 || !(columnLength > 0.0) || !(length > 0.0)) continue;
      double dot = 0.0;
      for (int r = 0; r < 3; ++r) dot += d[r] * s.fImageToWorldMatrix[r][j];
      const double cosine = std::fabs(dot) / (columnLength * std::sqrt(length));
      if (cosine > best) {
        best = cosine;
        nearest = j;
      }
    }
    if (nearest >= 0 && nearest != k)
      return " (they move and do not turn: the target's grid axis " + std::to_string(k + 1) +
             " lies along the source's axis " + std::to_string(nearest + 1) +
             " as placed; a file that lost its placement in a conversion needs it back first)";
  }
  return std::string();
}

// "7 % of the images over each other (the centre of the target's grid 242
// mm from the source's)".
std::string OverlapSaid(const RegOverlap& o) {
  return FormatC("%.0f", 100.0 * o.share) + " % of the images over each other (the centre of the target's grid " +
         FormatC("%.0f", o.centresMm) + " mm from the source's)";
}

// What starts the images of `reg` together, for a line on a start or a
// result (`map`) that leaves little of them over each other: -pre 2 and -pre
// 3, with the clause of AxesInAnotherOrder; or, for a run that started so,
// that such images are past what a search from there finds.
std::string StartTogetherAdvice(const kvrRegistrationStruct& reg, const kvrImageDataT<short>& target,
                                const kvrImageDataT<short>& source, const double map[4][4]) {
  const int units = reg.iPreType >= 0 && reg.iPreType < 100 ? reg.iPreType % 10 : -1;
  if (units == 2 || units == 3)
    return " (the run started with the centres together: images that truly overlap this little are past what a "
           "search from there finds)";
  return "; -pre 2 (the grids' centres) or -pre 3 (the intensity centres) starts the two together" +
         AxesInAnotherOrder(target, source, map);
}

// The source as read (its pristine copy where the record holds one).
const kvrImageDataT<short>& PristineSource(const kvrRegistrationStruct& reg) {
  return reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
}

// For the first level: when the start (the record's transformation, an
// affine or matrix one) leaves less than kLeastOverlapShare of the images
// over each other, the clause the optimiser's line on a similarity that
// stays one value ends with; empty otherwise.
std::string LittleOverlapAtStart(const kvrRegistrationStruct& reg) {
  double map[4][4];
  if (reg.pTransform == nullptr || !IsExactlyAffTransform(reg.pTransform) || !WorldMap(*reg.pTransform, map))
    return std::string();
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source = PristineSource(reg);
  const RegOverlap start = RegOverlapOf(target, source, map);
  if (!start.known || !(start.share < kLeastOverlapShare)) return std::string();
  return ": the start leaves " + OverlapSaid(start) +
         ", so the samples that fall in the source fall in its background" +
         StartTogetherAdvice(reg, target, source, map);
}

}  // namespace

namespace {

// What fills a level's histogram where its samples are too few for its
// bins. A level that samples the target more coarsely than its voxels gains
// samples by a finer sampling, which keeps the histogram as it is; only one
// that samples every voxel already (its spacing a voxel or less along each
// axis of more than one) is told to give fewer bins. Beside a slab target of
// 1 to 3 mm slices, a 3-D level every 10 mm was warned so: a smaller -sub
// landed (0.30 to 0.33 mm), fewer bins ended 0.23 to 3.3 mm off as the bins
// went, a flatter similarity that the next level's steps did not climb.
std::string FillTheHistogram(const kvrRegistrationStruct& reg, int level) {
  const kvrImageDataT<short>& target = PristineTarget(reg);
  bool everyVoxel = !target.IsEmpty() && level >= 0 && level < REG_MAX_LEVELS;
  for (int k = 0; k < 3 && everyVoxel; ++k) {
    const kvrImageInfo& info = *target.GetImageInfo();
    if (info.iSize[k] <= 1) continue;
    const double given = reg.fSampling[level][k];
    const double voxel = kvrSliceGeometry::ColumnLength(info, k);
    everyVoxel = given < 0.0 ? -given <= 1.0 : given <= voxel * (1.0 + 1e-6);
  }
  return everyVoxel ? "it samples every voxel of the target already: give it fewer bins"
                    : "sample it more finely (a smaller -sub)";
}

}  // namespace

RegLevelResult RunRegistrationLevel(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg) {
  RegLevelResult result;
  const int level = reg.iCurrentRegistration;
  if (!reg.RegForwardTransformNScaleGaussianForMultiResolution()) {
    std::cerr << "error: the images of level " << (level + 1) << " cannot be prepared; no result saved\n";
    return result;
  }
  if (!SetRegOptimizer(&optimizer, &reg)) {
    std::cerr << "error: the optimiser cannot be set up for level " << (level + 1) << "; no result saved\n";
    return result;
  }
  if (level == 0) optimizer.SetLittleOverlapAtStart(LittleOverlapAtStart(reg));
  // A level whose samples all hold one value (a coarse sampling whose points
  // all fall in the background between small structures, say) has nothing to
  // say about the alignment: the next level goes on from where this one
  // started. Without any sample the optimiser says why.
  if (reg.pMetricContainer != nullptr) {
    const MetricSampleSurvey survey = SurveyMetricSamples(*reg.pMetricContainer);
    if (survey.oneValue) {
      const float* s = reg.fSampling[level];
      std::cerr << "warning: level " << (level + 1) << " has nothing to compare: every sample of the "
                << (survey.targetOneValue ? "target" : "source") << " holds the one value "
                << (survey.targetOneValue ? survey.targetValue : survey.sourceValue) << " (" << survey.samples
                << " samples every " << s[0] << "x" << s[1] << "x" << s[2]
                << " mm); the level is skipped and the transformation kept"
                << (level == 0 ? LittleOverlapAtStart(reg) : std::string()) << "\n";
      result.outcome = RegLevelResult::kSkipped;
      return result;
    }
    // A histogram needs samples to fill it: below kSamplesPerHistogramBin a
    // bin the README's 2-D schedule ended 1 to 2.6 mm off on slices
    // (docs/kvralign.md, schedules). The survey has counted the samples
    // compared already; the measure's own count is taken only near the limit
    // (a level of plenty of samples pays nothing for the check).
    const int bins = HistogramBinsOfLevel(*reg.pMetricContainer);
    long double value = 0;
    const bool nearTheLimit = survey.samples > 0 && survey.samples < 2LL * kSamplesPerHistogramBin * bins;
    const int samples = bins > 0 && nearTheLimit ? reg.pMetricContainer->GetValue(value) : 0;
    if (samples > 0 && samples < kSamplesPerHistogramBin * bins) {
      result.shortSamples = samples;
      result.shortBins = bins;
      optimizer.SetLevelSampleShortfall(samples, bins);
      std::cerr << "warning: level " << (level + 1) << " has " << samples << " samples"
                << (reg.imageTestMask.IsEmpty() && reg.imageRefMask.IsEmpty() ? "" : " inside the masks") << " for "
                << bins << " histogram bins (fewer than " << kSamplesPerHistogramBin
                << " a bin): too few to fill the histogram, and the level may end off the alignment; "
                << FillTheHistogram(reg, level) << "\n";
    }
  }
  kvrMetricMIBase::TakeEmptyHistogramCount();
  const int t0 = static_cast<int>(std::time(nullptr));
  const bool optimised = optimizer.Run();
  const int t1 = static_cast<int>(std::time(nullptr));
  // Positions the search measured that took every target sample off the
  // source: said once for the level (a failed level's error says why).
  const long long empty = kvrMetricMIBase::TakeEmptyHistogramCount();
  if (glbVerboseOutput > 0)
    std::cout << "\nsuccess: Run over! from " << t0 << " to " << t1 << " using " << (t1 - t0) << "seconds!\n";
  if (!optimised) {
    std::cerr << "error: the registration failed at level " << (level + 1);
    if (result.shortBins > 0)
      std::cerr << ", which compared only " << result.shortSamples << " samples for its " << result.shortBins
                << " histogram bins (fewer than " << kSamplesPerHistogramBin
                << " a bin): " << FillTheHistogram(reg, level);
    std::cerr << "; no result saved\n";
    return result;
  }
  if (empty > 0)
    std::cerr << "warning: level " << (level + 1) << " measured " << empty << " trial position"
              << (empty == 1 ? "" : "s") << " at which no target sample maps inside the source"
              << (reg.imageTestMask.IsEmpty() && reg.imageRefMask.IsEmpty() ? "" : " and its masks")
              << " (nothing to compare there); the search took none of them and its result stands, but many "
                 "mean steps too long for the overlap of the images (a shorter -length at level "
              << (level + 1) << ")\n";
  result.outcome = RegLevelResult::kRegistered;
  JudgeRise(optimizer, result);
  return result;
}

bool SetLevelSampling(kvrRegistrationStruct& reg, kvrMetricBase& metric, int level, LevelSamplingAxes axes) {
  float* s = reg.fSampling[level];
  const kvrImageDataT<short>& grid = PristineTarget(reg);
  const float* spacing = grid.GetImageSpacing();
  const int dimension = grid.GetDimension() < 4 ? grid.GetDimension() : 4;
  const int count = axes == LevelSamplingAxes::kAllFour ? 4 : dimension;
  for (int a = 0; a < count; ++a)
    if (s[a] < 0.0f) s[a] = -s[a] * spacing[a];
  if (!CheckSamplingGrids(reg, s)) return false;
  if (!metric.SetSamplingPhysical(s[0], s[1], s[2], s[3])) return false;
  if (glbVerboseOutput > 0) {
    std::cout << "success: physical sampling " << s[0] << "x" << s[1] << "x" << s[2] << " mm";
    if (axes == LevelSamplingAxes::kImageDimension) std::cout << " " << "x" << s[3] << " ms";
    std::cout << "\n";
  }
  return true;
}

namespace {

// "221 x 257 pixels of 0.002 x 0.002 mm": the target's axes of more than
// one voxel.
std::string PixelsText(const kvrImageInfo& info) {
  const int axes = info.iDimension < 3 ? info.iDimension : 3;
  std::string counts, sizes;
  for (int a = 0; a < axes; ++a) {
    if (info.iSize[a] < 2) continue;
    counts += (counts.empty() ? "" : " x ") + std::to_string(info.iSize[a]);
    sizes += (sizes.empty() ? "" : " x ") + FormatC("%g", std::fabs(static_cast<double>(info.fSpacing[a])));
  }
  return counts + " pixels of " + sizes + " mm";
}

}  // namespace

namespace {

// A level's sampling in mm on the target's four axes: `given` (a level's
// -sub: positive in mm, times `factor`; negative in target voxels).
void LevelSpacingMm(const kvrImageInfo& info, const float* given, double factor, float* s) {
  for (int a = 0; a < 4; ++a)
    s[a] = given[a] < 0.0f ? -given[a] * std::fabs(info.fSpacing[a])
                           : static_cast<float>(static_cast<double>(given[a]) * factor);
}

// The grid a level of sampling `given` (see LevelSpacingMm) lays on the
// target, as GridSamples lays it: its points along each axis (1 along an
// axis the image or the sampling does not step) and the step between them
// in target voxels.
void LevelGrid(const kvrImageInfo& info, const float* given, double factor, int size[4], float step[4]) {
  float s[4];
  LevelSpacingMm(info, given, factor, s);
  for (int a = 0; a < 4; ++a) s[a] = s[a] > 0.0f ? s[a] : 1.0f;
  for (int a = 0; a < 4; ++a) size[a] = 1;
  info.GetSizeUsingSpacing(s, size);
  const int dimension = info.iDimension < 4 ? info.iDimension : 4;
  for (int a = 0; a < 4; ++a) {
    if (a >= dimension || info.iSize[a] < 2 || size[a] < 2) size[a] = 1;
    const float voxel = std::fabs(info.fSpacing[a]);
    step[a] = voxel > 0.0f ? s[a] / voxel : 1.0f;
  }
}

// Whether `mask` (empty: every point) admits the world point p, as the
// metrics ask it: the nearest voxel, inside the mask and above 0.
bool MaskAdmits(const kvrImageDataT<short>& mask, const float* p) {
  if (mask.IsEmpty()) return true;
  float q[4] = {p[0], p[1], p[2], p[3]};
  mask.WorldToImage(q);
  for (int a = 0; a < 4; ++a)
    if (!std::isfinite(q[a])) return false;
  const int x = kvr::round(q[0]), y = kvr::round(q[1]), z = kvr::round(q[2]), t = kvr::round(q[3]);
  return mask.InsideImage(x, y, z, t) && mask.GetPixelGreyscale(x, y, z, t) > 0;
}

// The points of the level grid over `target` (sampling `given`, scaled by
// `factor`; from the target's first voxel) that `admits` takes, as world
// points, counted up to `enough`.
template <typename Admits>
long long CountLevelGridPoints(const kvrImageDataT<short>& target, const float* given, double factor,
                               long long enough, Admits admits) {
  int size[4];
  float step[4];
  LevelGrid(*target.GetImageInfo(), given, factor, size, step);
  long long n = 0;
  for (int t = 0; t < size[3]; ++t)
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          float p[4] = {x * step[0], y * step[1], z * step[2], t * step[3]};
          target.ImageToWorld(p);
          if (admits(p) && ++n >= enough) return n;
        }
  return n;
}

// The samples a level of sampling `given` (see LevelSpacingMm) compares at
// the run's start, counted up to `enough`: the points of the level's grid on
// the target (GridSamples' grid, from the target's first voxel by the
// sampling) that the target mask admits and, with `overlap`, that the
// start maps inside the source and its mask, as the level's measure takes
// them. Without `overlap` the count is the sampling's and the mask's alone,
// whatever the images' overlap.
long long LevelSamplesAtStart(const kvrRegistrationStruct& reg, const float* given, double factor, bool overlap,
                              long long enough) {
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
  const kvrImageInfo& info = *target.GetImageInfo();
  int size[4];
  float step[4];
  LevelGrid(info, given, factor, size, step);
  const bool mapped = overlap && !source.IsEmpty() && reg.pTransform != nullptr;
  if (reg.imageTestMask.IsEmpty() && !mapped) {
    double all = 1.0;
    for (int a = 0; a < 4; ++a) all *= size[a];
    return all < static_cast<double>(enough) ? static_cast<long long>(all) : enough;
  }
  return CountLevelGridPoints(target, given, factor, enough, [&](float* p) {
    if (!MaskAdmits(reg.imageTestMask, p)) return false;
    if (!mapped) return true;
    float q[4] = {p[0], p[1], p[2], p[3]};
    reg.pTransform->TransformWorldToWorld(p, q);
    if (!MaskAdmits(reg.imageRefMask, q)) return false;
    source.WorldToImage(q);
    return source.InsideImage(static_cast<const float*>(q));
  });
}

std::string TimesText(float v, double factor) {
  return FormatC("%.6g", v > 0.0f ? static_cast<double>(v) * factor : static_cast<double>(v));
}

// The samples of the target's grid at `given` (a level's -sub), inside or
// outside any mask: the level's grid, counted by the function the metrics
// size it by.
double LevelGridSamples(const kvrImageInfo& info, const float* given) {
  int size[4];
  float step[4];
  LevelGrid(info, given, 1.0, size, step);
  return static_cast<double>(size[0]) * size[1] * size[2] * size[3];
}

// The points of a level's grid over the target (sampling `given`) that
// `mask` admits, counted up to `enough`: LevelSamplesAtStart's count without
// the overlap, for a mask other than the run's.
long long GridSamplesInside(const kvrImageDataT<short>& target, const kvrImageDataT<short>& mask, const float* given,
                            long long enough) {
  return CountLevelGridPoints(target, given, 1.0, enough, [&](const float* p) { return MaskAdmits(mask, p); });
}

// "-sub -n -n -1": every n-th voxel along the target's axes of more than one
// voxel, each voxel along the others.
void EveryNthVoxel(const kvrImageInfo& info, int n, float* s) {
  for (int a = 0; a < 4; ++a) s[a] = a < info.iDimension && info.iSize[a] > 1 ? -static_cast<float>(n) : -1.0f;
}

// The most levels of a run that may compare fewer samples than they need:
// half of them, and one of any run (a run whose levels mostly fall short
// ends off the alignment: the README's 2-D line on sections of 0.1 mm
// pixels, four of five levels short, 57 pixels off; a single level short is
// warned as it runs).
int MostLevelsShort(int levels) { return levels / 2 > 1 ? levels / 2 : 1; }

// The bins a target mask of a slice is judged, and grown, for: fewer bins
// fill with fewer samples, but not a search steered by so few (the README's
// 2-D line's 32; see RegLevelsSampleEnough).
constexpr int kLeastBinsToGrowAMask = 32;

// The least growth of the target mask, in whole pixels of the grid it is
// grown on (as -masktdi grows it, the radius rounded up to whole pixels),
// past the growth given already, after which at most MostLevelsShort of the
// run's levels compare fewer than `needed` samples on their grids inside
// it, and none fewer than half of them (grown only until the short levels
// of the README's 2-D line held a quarter, sections of 0.5 mm pixels inside
// squares of 20 to 40 mm ended 2.1 to 2.9 pixels off; so grown, 0.76 to
// 0.84, and 0.29 to 0.68 on 1 and 2 mm pixels); `left` gets the levels
// that then compare fewer than `counted` (the run's own need). 0 when none
// does: grown over the whole image it still leaves them short, and the
// image, not the mask, is what is too small.
int LeastMaskGrowth(const kvrRegistrationStruct& reg, int levels, long long needed, long long counted,
                    std::vector<int>* left) {
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& mask = reg.imageTestMask;
  int reach = 1;
  for (int a = 0; a < 3; ++a) reach = std::max(reach, mask.GetImageSize()[a]);
  const int most = MostLevelsShort(levels);
  const auto shortAfter = [&](int growth, long long want, std::vector<int>* which) {
    kvrImageDataT<short> grown;
    grown.CloneFrom(&mask);
    if (!kvrMorphologyT<short>::Dilation3D(&grown, static_cast<float>(growth), 0)) return levels;
    int count = 0;
    bool starved = false;
    for (int level = 0; level < levels; ++level) {
      const long long got = GridSamplesInside(target, grown, reg.fSampling[level], want);
      if (got >= want) continue;
      starved = starved || 2 * got < want;
      ++count;
      if (which != nullptr) which->push_back(level);
    }
    return starved ? levels + 1 : count;
  };
  if (shortAfter(reach, needed, nullptr) > most) return 0;
  // More growth never takes a sample away: the least that suffices lies in
  // (short, enough].
  int shortOf = 0, enough = reach;
  while (enough - shortOf > 1) {
    const int middle = shortOf + (enough - shortOf) / 2;
    (shortAfter(middle, needed, nullptr) > most ? shortOf : enough) = middle;
  }
  left->clear();
  shortAfter(enough, counted, left);
  return enough;
}

// What suffices where scaling the schedule does not: each level that
// compares (at the start, inside the masks and the overlap) too few samples
// to fill every bin with kSamplesPerHistogramBin sampled at the coarsest
// every-n-th target voxel that does, the others as given; or, where every
// voxel falls short, every voxel with fewer bins. `length`, when not empty,
// the first -length to give with it.
std::string AdviceInVoxels(const kvrRegistrationStruct& reg, int levels, int bins, int needed,
                           const std::string& length) {
  const kvrImageInfo& info = *PristineTarget(reg).GetImageInfo();
  const long long wanted = bins > 0 ? static_cast<long long>(kSamplesPerHistogramBin) * bins : needed;
  auto everyNth = [&](int n, long long enough) {
    float s[4];
    EveryNthVoxel(info, n, s);
    return LevelSamplesAtStart(reg, s, 1.0, true, enough);
  };
  const std::string also =
      length.empty() ? std::string() : " and the first -length " + length + " (the later -length values as given)";
  float s[4];
  EveryNthVoxel(info, 1, s);
  const long long all = everyNth(1, LLONG_MAX);
  if (all >= wanted) {
    std::string values;
    long long least = LLONG_MAX;
    for (int level = 0; level < levels; ++level) {
      const float* given = reg.fSampling[level];
      std::string value = FormatC("%g %g %g", given[0], given[1], given[2]);
      long long samples = LevelSamplesAtStart(reg, given, 1.0, true, LLONG_MAX);
      if (samples < wanted) {
        int n = 1;
        while (everyNth(n + 1, wanted) >= wanted) ++n;
        float t[4];
        EveryNthVoxel(info, n, t);
        value = FormatC("%g %g %g", t[0], t[1], t[2]);
        samples = everyNth(n, LLONG_MAX);
      }
      least = std::min(least, samples);
      values += (level == 0 ? "-sub " : " -sub ") + value;
    }
    return "; give " + values + also + " (levels short of samples at the coarsest every-n-th voxel that fills the " +
           "histogram: " + std::to_string(least) + " samples compared or more a level" +
           (bins > 0 ? ", " + std::to_string(kSamplesPerHistogramBin) + " or more a bin" : std::string()) + ")";
  }
  const long long fewer = all / kSamplesPerHistogramBin;
  const std::string each = levels == 1 ? " at its level" : " at each of its " + std::to_string(levels) + " levels";
  if (bins > 0 && fewer >= 2)
    return "; give -sub " + FormatC("%g %g %g", s[0], s[1], s[2]) + each + also + " (every voxel: " +
           std::to_string(all) + " samples compared) and at most " + std::to_string(fewer) +
           " histogram bins (-MI 1 2 " + std::to_string(fewer) + ": " + std::to_string(kSamplesPerHistogramBin) +
           " samples a bin)";
  return (reg.imageTestMask.IsEmpty() ? "; the image has " : "; the image has inside the target mask ") +
         std::to_string(all) + " voxels to compare, too few to register by " +
         (bins > 0 ? "a histogram" : std::string("an affine map"));
}

// The voxel size the README's lines are made for: 1 mm pixels for slices,
// 2 mm voxels for volumes.
double ScheduleVoxelMm(const kvrRegistrationStruct& reg) { return RegTargetIsASlice(reg) ? 1.0 : 2.0; }

// Whether a schedule is scaled for the target's voxels already: scaled by
// `k` once more, some level's spacing in mm along the target's axis of its
// smallest voxel would fall below half that voxel (the README's lines, made
// for voxels k times the target's, keep 0.75 of a voxel at their finest).
// Its levels then sample the target as the schedule's own voxels do, and
// are judged as such (a small mask that leaves them short is warned as they
// run, as on those voxels).
bool ScaledForTheTarget(const kvrImageInfo& info, const kvrRegistrationStruct& reg, int levels, double k) {
  const double voxel = SmallestVoxelMm(info);
  const int axes = info.iDimension < 3 ? info.iDimension : 3;
  for (int a = 0; a < axes; ++a) {
    if (info.iSize[a] < 2 || std::fabs(info.fSpacing[a]) != voxel) continue;
    for (int level = 0; level < levels; ++level) {
      const float given = reg.fSampling[level][a];
      if (given > 0.0f && static_cast<double>(given) * k < 0.5 * voxel) return true;
    }
  }
  return false;
}

// The finest sampling of the run's levels, in the target's voxels, along
// the axes of its smallest voxel (a -sub in mm over that voxel; a negative
// one counts voxels already), and the level that samples so (`level`).
double FinestLevelVoxels(const kvrImageInfo& info, const kvrRegistrationStruct& reg, int levels, int* level) {
  const double voxel = SmallestVoxelMm(info);
  const int axes = info.iDimension < 3 ? info.iDimension : 3;
  double finest = std::numeric_limits<double>::infinity();
  for (int a = 0; a < axes; ++a) {
    if (info.iSize[a] < 2 || std::fabs(info.fSpacing[a]) != voxel) continue;
    for (int l = 0; l < levels; ++l) {
      const double given = reg.fSampling[l][a];
      const double v = given < 0.0 ? -given : given / voxel;
      if (given != 0.0 && v < finest) {
        finest = v;
        *level = l;
      }
    }
  }
  return finest;
}

// Whether kvralign's first -length (in mm) is made for other voxels than the
// target's and is to be scaled with the -sub spacings: it spans more than a
// quarter of the target's smallest voxel (the README's lines, on the voxels
// they are made for, step 0.12 of a pixel and 0.2 of a voxel first). One
// scaled already (a -sub in pixels beside a -length times k) is kept: scaled
// once more, the README's 2-D line's steps in pixels on sections of 0.01 mm
// fell to a hundredth of what it takes, and the values given ended 0.8 to 16
// pixels off with status 0.
bool FirstLengthWantsScaling(const kvrImageInfo& info, const kvrRegistrationStruct& reg) {
  return reg.fStepLength[0] > 0.0f && static_cast<double>(reg.fStepLength[0]) > 0.25 * SmallestVoxelMm(info);
}

}  // namespace

bool RegLevelsSampleEnough(const kvrRegistrationStruct& reg, RegLengthUnit lengths) {
  const int levels = reg.iNoOfRegistrations < REG_MAX_LEVELS ? reg.iNoOfRegistrations : REG_MAX_LEVELS;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  if (levels <= 0 || target.IsEmpty()) return true;
  const kvrImageInfo& info = *target.GetImageInfo();
  const int bins = reg.pMetricContainer != nullptr ? HistogramBinsOfLevel(*reg.pMetricContainer) : 0;
  const int parameters = RegTargetIsASlice(reg) ? 6 : 12;
  // A level falls short below kSamplesPerHistogramBin a bin; measured by
  // one measure of no histogram (correlation, squared differences), below
  // kSamplesPerParameter for each parameter of the affine map; else (several
  // measures) below the parameters. Counted on the target inside its mask:
  // what the sampling leaves, whatever the start.
  const bool oneMeasure = reg.pMetricContainer != nullptr && OnlyMeasureOfLevel(*reg.pMetricContainer) != nullptr;
  const long long needed = bins > 0    ? static_cast<long long>(kSamplesPerHistogramBin) * bins
                           : oneMeasure ? static_cast<long long>(kSamplesPerParameter) * parameters
                                        : parameters;
  const bool masked = !reg.imageTestMask.IsEmpty();
  // A run of levels none of which compares a sample a bin (or as many as
  // the affine map has parameters) is refused too: a single level short of
  // kSamplesPerHistogramBin is only warned (RunRegistrationLevel).
  const long long least = bins > 0 ? bins : parameters;
  std::vector<long long> samples(levels);
  int shortOnes = 0, barren = 0;
  for (int level = 0; level < levels; ++level) {
    samples[level] = LevelSamplesAtStart(reg, reg.fSampling[level], 1.0, false, needed);
    if (samples[level] < needed) ++shortOnes;
    if (samples[level] < least) ++barren;
  }
  // Where no sampling fills the histogram (an image or a mask of fewer
  // voxels than the bins need), a finer -sub cannot help: such a schedule is
  // refused only when no level's grid holds a sample a bin, as the levels
  // would then compare nothing the histogram can tell apart.
  // The same holds for a schedule on images of about the voxel size it was
  // made for (within a factor of 2): a level or two short there is warned
  // as it runs, the images' own sampling being the schedule's.
  float every[4];
  EveryNthVoxel(info, 1, every);
  const double ratio = SmallestVoxelMm(info) / ScheduleVoxelMm(reg);
  const bool madeForOthers = std::isfinite(ratio) && ratio > 0.0 && !(ratio >= 0.5 && ratio <= 2.0) &&
                             !ScaledForTheTarget(info, reg, levels, ratio);
  bool enough = true;
  if (!madeForOthers || LevelSamplesAtStart(reg, every, 1.0, false, needed) < needed) {
    int empty = 0;
    for (int level = 0; level < levels; ++level)
      if (LevelGridSamples(info, reg.fSampling[level]) < static_cast<double>(least)) ++empty;
    enough = empty < levels;
  } else {
    enough = shortOnes <= MostLevelsShort(levels) && barren < levels;
  }
  // A correlation or squared differences has no histogram to count its
  // samples by, and its levels may each hold plenty while the schedule,
  // made for voxels more than twice the target's, samples the target far
  // more coarsely in voxels than it was made to: its finest level more than
  // kFinestLevelVoxels apart is refused too.
  int finestLevel = 0;
  const double finest = FinestLevelVoxels(info, reg, levels, &finestLevel);
  const bool coarseFinest = enough && madeForOthers && oneMeasure && bins == 0 && finest > kFinestLevelVoxels &&
                            LevelSamplesAtStart(reg, every, 1.0, false, needed) >= needed;
  if (coarseFinest) enough = false;
  // A level whose grid puts no point inside the target mask compares
  // nothing, whatever the start: the run would fail there, on no sample. A
  // mask that admits no voxel at all is no matter of sampling: its run fails
  // with the line that says no sample is left.
  int noneInside = -1;
  const auto maskAdmitsAVoxel = [&reg]() {
    const kvrImageDataT<short>& mask = reg.imageTestMask;
    for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i)
      if (mask.GetImageData()[i] != 0) return true;
    return false;
  };
  for (int level = 0; level < levels && masked && enough && noneInside < 0; ++level)
    if (samples[level] == 0) noneInside = level;
  if (noneInside >= 0 && !maskAdmitsAVoxel()) return true;
  // A target mask that leaves most levels of a schedule made for the
  // target's pixels short of samples for their histogram holds too little of
  // the slice for the schedule: the README's 2-D line (32 or 64 bins) inside
  // squares of 20 to 40 pixels of the example slices ended 1.0 to 34 pixels
  // off with status 0, every pixel with 25 bins still 0.8 to 4.8; the mask
  // grown until at most MostLevelsShort levels fall short, and none under
  // half its samples, lands (0.14 to 0.33 pixel). That growth is given; a
  // mask no growth helps (the image itself too small) is left to the
  // levels' warnings.
  // Fewer bins fill with fewer samples, but the mask still holds too little
  // of the slice to steer the search: 8 and 16 bins inside squares of 20 to
  // 40 mm ended 0.8 to 36 pixels off (most more than a pixel), and grown
  // only until their own bins fill, 7 to 27. Such a mask is judged, and
  // grown, as for kLeastBinsToGrowAMask bins (8 and 16 bins, so grown,
  // within 0.84 pixel). Plain bins (-MI 2, no window) inside such masks
  // ended 1.0 to 37 pixels off, and so grown 3 of 18 still 1.1 to 3.4
  // pixels (inside the whole head eroded by 6 mm, 9.9 pixels): the line
  // names the window, which lands with that growth.
  // In a volume the search rests on the finest level: the README's 3-D line
  // inside cubes of the head of 30 to 40 mm, whose finest level compares
  // fewer than half the samples its bins need (27 to 448 for 1024), ended
  // 0.3 to 18.8 mm off, most of them more than a voxel; cubes of 44 mm and
  // more (512 or more) land within 0.6 voxel, though three of four levels
  // fall short. The growth given leaves at most MostLevelsShort levels short.
  std::vector<int> leftShort;
  const auto* histogram = reg.pMetricContainer != nullptr
                              ? dynamic_cast<const kvrMetricMIBase*>(OnlyMeasureOfLevel(*reg.pMetricContainer))
                              : nullptr;
  const bool windowed = histogram != nullptr && histogram->GetPDFType() != kvr::PDFType_Histogram;
  const bool slice = RegTargetIsASlice(reg);
  const bool maskQuestion = enough && noneInside < 0 && masked && !madeForOthers && bins > 0;
  const long long growthNeed =
      slice ? static_cast<long long>(kSamplesPerHistogramBin) * std::max(bins, kLeastBinsToGrowAMask) : needed;
  int shortOfGrowthNeed = shortOnes;
  std::vector<long long> towardsGrowthNeed;
  if (maskQuestion && histogram != nullptr && slice && growthNeed > needed) {
    shortOfGrowthNeed = 0;
    for (int level = 0; level < levels; ++level) {
      towardsGrowthNeed.push_back(LevelSamplesAtStart(reg, reg.fSampling[level], 1.0, false, growthNeed));
      if (towardsGrowthNeed.back() < growthNeed) ++shortOfGrowthNeed;
    }
  }
  const bool sliceMaskShort =
      maskQuestion && histogram != nullptr && slice && shortOfGrowthNeed > MostLevelsShort(levels);
  const bool volumeMaskShort =
      maskQuestion && !slice &&
      *std::max_element(samples.begin(), samples.end()) < static_cast<long long>(kSamplesPerHistogramBin) * bins / 2;
  const int maskGrowth =
      sliceMaskShort || volumeMaskShort ? LeastMaskGrowth(reg, levels, growthNeed, needed, &leftShort) : 0;
  const bool plainBins = sliceMaskShort && !windowed;
  if (enough && noneInside < 0 && maskGrowth == 0) return true;
  int best = 0;
  for (int level = 1; level < levels; ++level)
    if (samples[level] > samples[best]) best = level;
  const float* given = reg.fSampling[best];
  const std::string need =
      bins > 0     ? "the " + std::to_string(needed) + " its " + std::to_string(bins) + " histogram bins need (" +
                         std::to_string(kSamplesPerHistogramBin) + " a bin)"
      : oneMeasure ? "the " + std::to_string(needed) + " the " + std::to_string(parameters) +
                         " parameters of the affine map need (" + std::to_string(kSamplesPerParameter) + " each)"
                   : "the " + std::to_string(parameters) + " parameters of the affine map";
  const std::string inside = masked ? " inside the target mask" : "";
  if (noneInside >= 0) {
    const float* s = reg.fSampling[noneInside];
    std::cerr << "error: level " << (noneInside + 1) << " samples the target image " << info.strFileName << " ("
              << PixelsText(info) << ") at -sub " << s[0] << " " << s[1] << " " << s[2]
              << ", which puts no sample inside the target mask " << reg.imageTestMask.GetImageInfo()->strFileName
              << ": the level would compare nothing and the run fail there";
  } else if (coarseFinest) {
    const float* s = reg.fSampling[finestLevel];
    std::cerr << "error: the finest level of the run (level " << (finestLevel + 1) << ", -sub " << s[0] << " "
              << s[1] << " " << s[2] << ") samples the target image " << info.strFileName << " ("
              << PixelsText(info) << ") every " << FormatC("%.3g", finest) << (RegTargetIsASlice(reg) ? " pixels" : " voxels")
              << ", more than " << FormatC("%g", kFinestLevelVoxels)
              << ": a correlation or squared differences sampled so coarsely for the voxels ends off the alignment";
  } else if (sliceMaskShort && growthNeed > needed) {
    std::string which, counts;
    for (int level = 0; level < levels; ++level) {
      if (towardsGrowthNeed[level] >= growthNeed) continue;
      const std::string sep = which.empty() ? "" : ", ";
      which += sep + std::to_string(level + 1);
      counts += sep + std::to_string(towardsGrowthNeed[level]);
    }
    std::cerr << "error: " << shortOfGrowthNeed << " of the run's " << levels << " levels sample the target image "
              << info.strFileName << " (" << PixelsText(info)
              << ") inside the target mask too sparsely to search: levels " << which << " take " << counts
              << " samples, fewer than the " << growthNeed << " that " << kLeastBinsToGrowAMask
              << " histogram bins need (" << kSamplesPerHistogramBin << " a bin); its " << bins
              << " bins fill with fewer, but a search steered by so little of the image ends off the alignment";
  } else if (shortOnes == levels) {
    std::cerr << "error: no level of the run samples the target image " << info.strFileName
              << " enough to search: at most " << samples[best] << " sample" << (samples[best] == 1 ? "" : "s")
              << inside << " (level " << (best + 1) << ", -sub " << given[0] << " " << given[1] << " " << given[2]
              << ", over its " << PixelsText(info) << "), fewer than " << need;
  } else {
    std::string which, counts;
    for (int level = 0; level < levels; ++level) {
      if (samples[level] >= needed) continue;
      const std::string sep = which.empty() ? "" : ", ";
      which += sep + std::to_string(level + 1);
      counts += sep + std::to_string(samples[level]);
    }
    std::cerr << "error: " << shortOnes << " of the run's " << levels << " levels sample the target image "
              << info.strFileName << " (" << PixelsText(info) << ") too sparsely to search: levels " << which
              << " take " << counts << " samples" << inside << ", fewer than " << need
              << ", and a run whose levels mostly fall short ends off the alignment";
  }
  if (maskGrowth > 0) {
    const double pixel = MaskPixelSpacingMm(reg.imageTest, reg.imageTestMask);
    const float given = reg.fMaskTestDilate > 0.0f ? reg.fMaskTestDilate : 0.0f;
    const double grown = static_cast<double>(given) + maskGrowth * pixel;
    std::string left = leftShort.empty() ? "no level" : leftShort.size() > 1 ? "levels " : "level ";
    for (std::size_t k = 0; k < leftShort.size(); ++k)
      left += (k == 0 ? "" : (k + 1 == leftShort.size() ? " and " : ", ")) + std::to_string(leftShort[k] + 1);
    const std::string mask = reg.imageTestMask.GetImageInfo()->strFileName;
    if (plainBins) {
      std::cerr << "; the target mask " << mask
                << " holds too little of the image for the schedule, and plain histogram bins (-MI 2) inside it may "
                   "end off the alignment even grown: give the B-spline window on the source's intensities, -MI 3 "
                << histogram->GetMIType() << " " << std::max(bins, kLeastBinsToGrowAMask)
                << ", with the mask grown, -masktdi " << FormatC("%g", grown) << ", or leave the mask out\n";
      return false;
    }
    std::cerr << "; the target mask " << mask
              << " holds too little of the image for the schedule: grow it, -masktdi " << FormatC("%g", grown)
              << " (" << left << " short then), or leave it out\n";
    return false;
  }
  // A schedule made for voxels of v mm (the README's lines: 1 mm pixels for
  // slices, 2 mm voxels for volumes) suits voxels of p mm with its lengths
  // in mm times p / v: kvralign's -sub spacings and first -length (the later
  // levels' values are multiples of the step it sets), the generic front
  // end's -sub alone (its -length is a step of mm, degrees and scalings in
  // the image's unit). Said with the values where the schedule so scaled
  // has its levels compare enough (at the start, inside the masks and the
  // overlap); otherwise (small images, a sampling in voxels) a sampling in
  // voxels that suffices.
  const double made = ScheduleVoxelMm(reg);
  const double pixel = SmallestVoxelMm(info);
  const double k = pixel / made;
  const bool far = std::isfinite(k) && k > 0.0 && !(k >= 0.5 && k <= 2.0);
  int scaledShort = 0;
  bool scaledNone = false;
  for (int level = 0; level < levels && far; ++level) {
    const long long scaled = LevelSamplesAtStart(reg, reg.fSampling[level], k, true, needed);
    if (scaled < needed) ++scaledShort;
    if (scaled == 0) scaledNone = true;
  }
  const std::string what = made == 1.0 ? "pixels" : "voxels";
  const std::string times = FormatC("%g", k);
  if (far && scaledShort <= MostLevelsShort(levels) && !scaledNone) {
    std::string values;
    for (int level = 0; level < levels; ++level) {
      const float* s = reg.fSampling[level];
      values += (level == 0 ? "-sub " : " -sub ") + TimesText(s[0], k) + " " + TimesText(s[1], k) + " " +
                TimesText(s[2], k);
    }
    std::string also;
    const bool scaleLength = lengths == RegLengthUnit::kFirstLengthInMm && FirstLengthWantsScaling(info, reg);
    if (scaleLength) values += " -length " + TimesText(reg.fStepLength[0], k);
    if (reg.fMaskTestDilate > 0.0f) also += " -masktdi " + TimesText(reg.fMaskTestDilate, k);
    if (reg.fMaskRefDilate > 0.0f) also += " -maskrdi " + TimesText(reg.fMaskRefDilate, k);
    std::cerr << "; a schedule made for " << FormatC("%g", made) << " mm " << what << " (the README's "
              << (made == 1.0 ? "2-D" : "3-D") << " line) suits " << what << " of " << FormatC("%g", pixel)
              << " mm with its -sub spacings"
              << (scaleLength ? " and its first -length times " + times + " (the later -length values as given)"
                  : lengths == RegLengthUnit::kFirstLengthInMm
                      ? " times " + times + " (its first -length, " + FormatC("%g", reg.fStepLength[0]) +
                            " mm, suits the " + what + " already, and stays)"
                      : " times " + times + " (its -length, a step in the image's unit, as given)")
              << ": " << values << (also.empty() ? "" : " and" + also) << " (positive -smootht and -smoothr sigmas times "
              << times << " alike)\n";
    return false;
  }
  const std::string length = far && lengths == RegLengthUnit::kFirstLengthInMm && FirstLengthWantsScaling(info, reg)
                                 ? TimesText(reg.fStepLength[0], k)
                                 : std::string();
  std::cerr << AdviceInVoxels(reg, levels, bins, static_cast<int>(needed), length) << "\n";
  return false;
}

namespace {

// How a source of few slices lies across the target, and the levels that
// sample the target past it.
struct SourceAcross {
  bool known = false;
  kvrSliceGeometry::Across across;
  int levels = 0;
  int slices = 0;
  // A single-slice target leaving a slab source within its own extent.
  bool crossing = false;
  double degrees = 0.0;
  // The first level sampling the target past the source (-1: none), and
  // whether some level steps its sample rows across the slab by more than
  // the span of its slices' centres.
  int first = -1;
  bool rowsPast = false;
  double voxel = 1.0;  // the target's voxel along across.targetAxis, mm
  // The level's spacing along the target's axis most across the source, in
  // mm (a negative value counts voxels).
  double Spacing(const kvrRegistrationStruct& reg, int level) const {
    const double given = reg.fSampling[level][across.targetAxis];
    return given < 0.0 ? -given * voxel : given;
  }
};

SourceAcross SourceAcrossOf(const kvrRegistrationStruct& reg) {
  SourceAcross g;
  g.levels = reg.iNoOfRegistrations < REG_MAX_LEVELS ? reg.iNoOfRegistrations : REG_MAX_LEVELS;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
  if (g.levels <= 0 || target.IsEmpty() || source.IsEmpty() ||
      !kvrSliceGeometry::ThinnestAcross(*source.GetImageInfo(), *target.GetImageInfo(), &g.across))
    return g;
  g.known = true;
  const kvrImageInfo& targetInfo = *target.GetImageInfo();
  g.slices = source.GetImageInfo()->iSize[g.across.sourceAxis];
  // A single slice that leaves a slab within its own extent shares only a
  // strip of itself with it. Sampled past the slab as well (its sample rows
  // a step across it further apart than its slices' centres), no sampling
  // places the slice by that strip (beside a slab of three 1 mm
  // slices crossed at 2 to 60 degrees, every run ended 3 to 22 mm off or
  // failed, the -sub given followed alike): refused. Sampled within it, a
  // shallow crossing registers (slabs of 3 to 24 mm crossed at 5 to 30
  // degrees under the README's 2-D line: 0 of 30 runs more than 0.6 mm
  // off), a steep one from one start at times not (44 to 60 degrees: 15 of
  // 46 ended 5 to 17 mm off, 14 of them where a second start landed): run
  // from two starts (RegRunLevelsFromTheStarts).
  kvrSliceGeometry::Slab slab;
  g.crossing = kvrSliceGeometry::IsSingleSlice(targetInfo) && kvrSliceGeometry::IsSlab(*source.GetImageInfo(), &slab) &&
               kvrSliceGeometry::SliceExtentAcross(g.across) > g.across.span;
  g.degrees = std::asin(std::min(1.0, g.across.cosine)) * 180.0 / std::acos(-1.0);
  g.voxel = kvrSliceGeometry::ColumnLength(targetInfo, g.across.targetAxis);
  for (int level = 0; level < g.levels; ++level) {
    if (g.first < 0 && kvrSliceGeometry::SampledPastTheSource(g.across, g.Spacing(reg, level))) g.first = level;
    // A step of the span itself, up to rounding, still meets it.
    if (g.Spacing(reg, level) * g.across.cosine > g.across.span * (1.0 + 1e-6)) g.rowsPast = true;
  }
  return g;
}

}  // namespace

bool RegSteepSlabCrossing(const kvrRegistrationStruct& reg) {
  const SourceAcross g = SourceAcrossOf(reg);
  return g.known && g.crossing && g.first < 0 && !g.rowsPast && g.degrees > kSteepCrossingDegrees;
}

bool RegSlabBesideAVolumeHasItsSchedule(const kvrRegistrationStruct& reg) {
  const int levels = reg.iNoOfRegistrations < REG_MAX_LEVELS ? reg.iNoOfRegistrations : REG_MAX_LEVELS;
  // A start read from a file is the caller's own (a result refined): the
  // levels that capture a slab from the headers' start are not asked of it.
  if (levels <= 0 || reg.iPreType == 0) return true;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
  if (target.IsEmpty() || source.IsEmpty()) return true;
  const kvrImageInfo& targetInfo = *target.GetImageInfo();
  const kvrImageInfo& sourceInfo = *source.GetImageInfo();
  const auto volume = [](const kvrImageInfo& info) {
    kvrSliceGeometry::Slab unused;
    return info.iDimension == 3 && !kvrSliceGeometry::IsSingleSlice(info) && !kvrSliceGeometry::IsSlab(info, &unused);
  };
  kvrSliceGeometry::Slab slab;
  const bool slabTarget = kvrSliceGeometry::IsSlab(targetInfo, &slab) && volume(sourceInfo);
  const bool slabSource = !slabTarget && kvrSliceGeometry::IsSlab(sourceInfo, &slab) && volume(targetInfo);
  if (!slabTarget && !slabSource) return true;
  bool smoothed = true;
  for (int level = 0; level < levels; ++level)
    if (!(reg.fSmoothTest[level] < 0.0f && reg.fSmoothRef[level] < 0.0f)) smoothed = false;
  if (levels >= 4 && smoothed) return true;
  const kvrImageInfo& slabInfo = slabTarget ? targetInfo : sourceInfo;
  std::cerr << "error: the " << (slabTarget ? "target " : "source ") << slabInfo.strFileName << " is a slab of "
            << slabInfo.iSize[slab.axis] << " slices, " << FormatC("%g", slab.thickness) << " mm thick, beside the "
            << (slabTarget ? "source " : "target ") << (slabTarget ? sourceInfo : targetInfo).strFileName
            << ", a volume: across so few slices the images hold little to place it by, and a schedule of "
            << (levels >= 4 ? "levels that do not all smooth both images to their scale"
                            : std::to_string(levels) + (levels == 1 ? " level" : " levels"))
            << " leaves such slabs off the map (slabs of 3 to 12 slices of 1 to 3 mm beside a head, from a start "
               "25 mm away: up to 25 mm off with status 0); give the README's 3-D schedule in place of the line's "
               "levels: "
            << kSlabBesideAVolumeSchedule << " (those slabs all within 1.4 mm); no result saved\n";
  return false;
}

bool RegLevelsSampleTheSource(const kvrRegistrationStruct& reg, RegLengthUnit lengths) {
  const SourceAcross g = SourceAcrossOf(reg);
  if (!g.known) return true;
  const int levels = g.levels;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
  const kvrSliceGeometry::Across& across = g.across;
  const kvrImageInfo& targetInfo = *target.GetImageInfo();
  const std::string& sourceName = source.GetImageInfo()->strFileName;
  const int slices = g.slices;
  const bool crossing = g.crossing;
  const double degrees = g.degrees;
  const auto crossingText = [&]() {
    return "the target " + targetInfo.strFileName + " is a single slice at " + FormatC("%.3g", degrees) +
           " degrees to the slices of the source " + sourceName + ", a slab of " + std::to_string(slices) +
           " slices " + FormatC("%g", across.thickness) + " mm thick: over its extent it runs " +
           FormatC("%.3g", kvrSliceGeometry::SliceExtentAcross(across)) +
           " mm across the slab, so the two share only a strip of the slice";
  };
  const int a = across.targetAxis;
  auto spacing = [&](int level) { return g.Spacing(reg, level); };
  const int first = g.first;
  const bool rowsPast = g.rowsPast;
  if (crossing && (first >= 0 || rowsPast)) {
    std::cerr << "error: " << crossingText()
              << ", too little to place it by whatever the sampling; register the slice against a volume that "
                 "holds it, or against a slab whose slices lie in its plane\n";
    return false;
  }
  if (crossing && lengths == RegLengthUnit::kStepInImageUnit && degrees > kGenericFrontEndCrossingDegrees) {
    // The generic front end's steps place no slice by a strip as narrow: its
    // schedule for slices ended 19 of 22 crossings of 30 to 60 degrees that
    // ran 1.1 to 7.4 mm off (those of 15 degrees, 10 of 10 within 1.1 mm),
    // and kvralign's lengths, whose steps it takes otherwise, carry the slice
    // off the slab. kvralign's own line is given, runnable as printed.
    const auto quoted = [](const std::string& name, const char* stand) {
      return QuotableInPrintedLine(name) ? "'" + name + "'" : std::string(stand);
    };
    std::cerr << "error: " << crossingText() << ": this front end's steps do not place a slice by such a strip "
              << "(its schedule for slices in docs/library.md ended 19 of 22 crossings of 30 to 60 degrees 1.1 to 7.4 mm off, "
                 "and kvralign's lengths carry the slice off the slab); kvralign places it: kvralign -target "
              << quoted(targetInfo.strFileName, "TARGET") << " -source " << quoted(sourceName, "SOURCE") << " -o "
              << quoted(reg.strSaveName.empty() ? std::string("out") : reg.strSaveName, "OUT") << " "
              << kReadmeSliceSchedule << "; no result saved\n";
    return false;
  }
  if (crossing && degrees > kSteepCrossingDegrees)
    std::cerr << "warning: " << crossingText() << ": a search from one start cannot be relied on to place it by "
              << "that strip (crossings of 44 to 60 degrees ended 5 to 17 mm off the map from one start in 15 of 46 "
                 "measured runs, those of 30 degrees or less in none of 30), so the run searches from two (the "
                 "line's and "
              << (reg.iPreType >= 0 && reg.iPreType < 100 && reg.iPreType % 10 == 2 ? "the intensity centres"
                                                                                    : "the grids' centres")
              << " together) and keeps the result that compares better, or says it "
                 "cannot tell\n";
  if (first < 0) return true;
  // The axis across the slab sampled every third of its thickness at most;
  // the others twice as finely as given (in mm): a slab holds few of a
  // level's samples, and across few of them the similarity holds little to
  // place it by along its normal. Measured beside the head from a start 25
  // mm and 6 degrees away (slabs of 3 to 12 slices of 1 to 3 mm, turned 0 to
  // 60 degrees, 20 mm below, through and 20 mm above its centre, under the
  // README's 3-D line): the other axes as given brought 6 of the 27 slabs of
  // 6 mm or less 4 to 9 mm off the map; halved, all 108 within 0.3 mm.
  const double most = across.thickness / 3.0;
  std::string values;
  for (int level = 0; level < levels; ++level) {
    values += level == 0 ? "-sub" : " -sub";
    for (int k = 0; k < 3; ++k) {
      const double given = reg.fSampling[level][k];
      const double mm = given < 0.0 ? -given * kvrSliceGeometry::ColumnLength(targetInfo, k) : given;
      values += " " + FormatC("%g", k == a ? (spacing(level) > most ? most : given) : 0.5 * mm);
    }
  }
  std::cerr << "error: the source " << sourceName << " spans " << FormatC("%g", across.thickness)
            << " mm across its " << slices << " slices"
            << (spacing(first) > across.thickness ? std::string(", less than")
                                        : " (" + FormatC("%g", across.span) +
                                              " mm between its outer slices' centres, the most a sample can fall "
                                              "in), no more than")
            << " level " << (first + 1) << " samples the target " << targetInfo.strFileName << " along its axis "
            << (a + 1) << " (every " << FormatC("%g", spacing(first))
            << " mm): its samples fall inside the source only by chance, however the images lie; give " << values
            << " (that axis sampled at most every third of the thickness, the others twice as finely as given: "
               "the slab holds few of the samples)\n";
  return false;
}

void RegWarnPixelSizesFarApart(const kvrRegistrationStruct& reg) {
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
  if (target.IsEmpty() || source.IsEmpty()) return;
  const double t = SmallestVoxelMm(*target.GetImageInfo());
  const double s = SmallestVoxelMm(*source.GetImageInfo());
  if (!(t > 0.0) || !(s > 0.0) || !std::isfinite(t) || !std::isfinite(s)) return;
  const double ratio = t > s ? t / s : s / t;
  if (!(ratio >= kPixelSizesFarApart)) return;
  std::cerr << "warning: the target " << target.GetImageInfo()->strFileName << " has pixels of " << FormatC("%g", t)
            << " mm and the source " << source.GetImageInfo()->strFileName << " of " << FormatC("%g", s) << " mm, "
            << FormatC("%.0f", ratio)
            << " times apart: as one subject's images they cover extents that far apart, as a header that gives "
               "micrometres as mm puts them; the run takes the sizes as read (write the header's sizes in mm)\n";
}

std::string FirstLengthAdvice(const kvrRegistrationStruct& reg) {
  const kvrImageDataT<short>& target = PristineTarget(reg);
  if (reg.iNoOfRegistrations <= 0 || target.IsEmpty()) return std::string();
  const double pixel = SmallestVoxelMm(*target.GetImageInfo());
  const double first = reg.fStepLength[0];
  if (!(pixel > 0.0 && pixel < 0.1) || !(first > 2.0 * pixel)) return std::string();
  return "the first -length, " + FormatC("%g", first) + " mm, spans " + FormatC("%.0f", first / pixel) +
         " of the target's pixels of " + FormatC("%g", pixel) +
         " mm and every level's steps are multiples of it: a schedule made for 1 mm pixels takes it times " +
         FormatC("%g", pixel) + " (-length " + FormatC("%.6g", first * pixel) +
         ", the later values as given), with its -sub spacings in mm alike";
}

bool RegLevelTally::Count(int level, const RegLevelResult& result, const kvrTransformBase* transform, bool slice) {
  if (result.outcome == RegLevelResult::kFailed) return false;
  if (result.outcome == RegLevelResult::kSkipped) return true;
  ++compared;
  last = result;
  lastLevel = level;
  if (transform == nullptr || !startKnown) return true;
  std::string text;
  if (ScalesAgainstStart(startLinear, *transform, slice, kLeastPlausibleScale, kGreatestPlausibleScale, &text,
                         &box))
    return true;
  std::cerr << "error: level " << (level + 1) << " ended with the target scaled by " << text
            << " against the run's start (along its principal axes), beyond " << kLeastPlausibleScale << " to "
            << kGreatestPlausibleScale
            << ": no two images of one subject differ so, the search has gone astray; "
            << (stepAdvice.empty() ? "a shorter -length or fewer -steps at level " + std::to_string(level + 1) +
                                         " holds it"
                                   : stepAdvice)
            << (result.shortBins > 0
                    ? ", or a finer sampling: level " + std::to_string(level + 1) + " compared only " +
                          std::to_string(result.shortSamples) + " samples for its " +
                          std::to_string(result.shortBins) + " histogram bins (fewer than " +
                          std::to_string(kSamplesPerHistogramBin) +
                          " a bin), too few to steer it (a smaller -sub, or fewer bins)"
                    : std::string())
            << "; no result saved\n";
  return false;
}

void RegLevelTally::NoteStart(const kvrTransformBase& start) {
  // Only an affine or matrix transformation has one linear part.
  startKnown = IsExactlyAffTransform(&start) && WorldMap(start, startMap);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) startLinear[r][c] = startMap[r][c];
  // Where the start takes the world's origin.
  for (int r = 0; r < 3; ++r) startOffset[r] = startMap[r][3];
  startKnown = startKnown && std::isfinite(startOffset[0]) && std::isfinite(startOffset[1]) &&
               std::isfinite(startOffset[2]);
}

RegOverlap RegOverlapOf(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source,
                        const double map[4][4]) {
  RegOverlap overlap;
  double inverse[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  double linear[3][3], back[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) linear[r][c] = map[r][c];
  if (target.IsEmpty() || source.IsEmpty()) return overlap;
  // A map that keeps no third axis (a slice's in-plane map) is judged the
  // target's way only.
  const bool invertible = Invert3(linear, back);
  for (int r = 0; r < 3 && invertible; ++r) {
    for (int c = 0; c < 3; ++c) {
      inverse[r][c] = back[r][c];
      inverse[r][3] -= back[r][c] * map[c][3];
    }
  }
  const double share = std::max(ShareInside(target, source, map),
                                invertible ? ShareInside(source, target, inverse) : 0.0);
  float centre[4] = {0, 0, 0, 0}, other[4] = {0, 0, 0, 0};
  GridCentreOf(target, centre);
  GridCentreOf(source, other);
  double mapped[3], sum = 0.0;
  Apply(map, centre, mapped);
  for (int a = 0; a < 3; ++a) sum += (mapped[a] - other[a]) * (mapped[a] - other[a]);
  if (!std::isfinite(share) || !std::isfinite(sum)) return overlap;
  overlap.share = share;
  overlap.centresMm = std::sqrt(sum);
  overlap.known = true;
  return overlap;
}

void RegWarnLittleOverlap(const kvrRegistrationStruct& reg, const RegLevelTally& tally,
                          const kvrTransformBase* result) {
  double end[4][4];
  if (result == nullptr || !IsExactlyAffTransform(result) || !WorldMap(*result, end)) return;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source = PristineSource(reg);
  const RegOverlap after = RegOverlapOf(target, source, end);
  RegOverlap before;
  if (tally.startKnown && tally.compared > 0) before = RegOverlapOf(target, source, tally.startMap);
  const bool resultFar = after.known && after.share < kLeastOverlapShare;
  const bool startFar = before.known && before.share < kLeastOverlapShare;
  if (!resultFar && !startFar) return;
  std::cerr << "warning: ";
  if (startFar) std::cerr << "the run's start left " << OverlapSaid(before) << (resultFar ? " and " : "; ");
  if (resultFar) std::cerr << (startFar ? "its result leaves " : "the result leaves ") << OverlapSaid(after) << "; ";
  std::cerr << "images of one subject registered lie mostly over each other, so "
            << (resultFar ? "the result is likely far off" : "check the result")
            << StartTogetherAdvice(reg, target, source, startFar ? tally.startMap : end) << "\n";
}

namespace {

// The similarity the metrics of the last level give the result (the record's
// affine transformation) and `map` (target world to source world, in the
// run's frame) with no search; the transformation is put back as it was.
// False when either cannot be computed.
bool SimilarityAgainstResult(kvrRegistrationStruct& reg, const double map[4][4], long double& atResult,
                             long double& atMap) {
  auto* affine = dynamic_cast<kvrTransformAffine*>(reg.pTransform);
  if (reg.pMetricContainer == nullptr || !IsExactlyAffTransform(reg.pTransform) || affine == nullptr) return false;
  if (reg.pMetricContainer->GetValue(atResult) <= 0 || !std::isfinite(static_cast<double>(atResult))) return false;
  kvrTransformBase* result = nullptr;
  reg.pTransform->CloneTo(result);
  if (result == nullptr) return false;
  float matrix[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) matrix[r * 4 + c] = static_cast<float>(map[r][c]);
  const bool compared = affine->SetTransformFromMatrix(matrix, nullptr, 1e-5f) &&
                        reg.pMetricContainer->GetValue(atMap) > 0 && std::isfinite(static_cast<double>(atMap));
  result->CloneTo(reg.pTransform);
  delete result;
  return compared;
}

std::string Similarity(long double v) { return FormatC("%.6g", static_cast<double>(v)); }

// Whether the grids' centres together (-pre 2), unsearched, compare better
// than the result (the record's affine transformation) on the last level's
// samples; both values in `atResult` and `atCentres`.
bool GridCentresOutdo(kvrRegistrationStruct& reg, long double& atResult, long double& atCentres) {
  float t[4] = {0, 0, 0, 0}, s[4] = {0, 0, 0, 0};
  GridCentreOf(reg.imageTest, t);
  GridCentreOf(reg.imageRef, s);
  double centres[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int r = 0; r < 3; ++r) centres[r][3] = static_cast<double>(s[r]) - t[r];
  return SimilarityAgainstResult(reg, centres, atResult, atCentres) && atCentres > atResult;
}

}  // namespace

bool RegResultHoldsAgainstPlainStarts(kvrRegistrationStruct& reg, const RegLevelTally& tally) {
  if (tally.compared == 0 || reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) return true;
  long double atResult = 0.0L, atStart = 0.0L;
  // A volume without a placement of its own turned against the other (two
  // 3-D images, the target no single slice: a slice's map is searched in its
  // plane, and a frame is no volume's).
  double laid[4][4];
  std::string advice;
  int side = -1;
  if (reg.imageTest.GetDimension() == 3 && reg.imageRef.GetDimension() == 3 && !RegTargetIsASlice(reg) &&
      reg.pairRelation.TurnedGridLaidAlike(*reg.imageTest.GetImageInfo(), *reg.imageRef.GetImageInfo(), laid, &side,
                                           &advice) &&
      SimilarityAgainstResult(reg, laid, atResult, atStart) && atStart > atResult) {
    const char* unplaced = side == 1 ? "source" : "target";
    const char* placed = side == 1 ? "target" : "source";
    std::cerr << "error: the result leaves the " << unplaced << " turned against the " << placed
              << " as the warning before the run said: the " << unplaced << " laid as the " << placed
              << " is (its grid axes along the " << placed << "'s, the grids' centres together) compares better "
              << "with no search (similarity " << Similarity(atStart) << ") than the result (" << Similarity(atResult)
              << "), so the run ended on a turn that a registration cannot undo; " << advice << "; no result saved\n";
    return false;
  }
  // A run that did not start by the centres, volumes and slices alike (in
  // the frame the run searched in), whose start left much of the images
  // apart or whose result does: a start far off that the search did not
  // bring home leaves a result that the centres together outdo (a start that
  // left a fifth to a half of a head over the other ended 110 to 200 mm off,
  // with no line). A start that left the images mostly over each other is
  // not judged so: a short schedule from it may stop short of the
  // similarity's best and still be the nearer of the two.
  const int units = reg.iPreType >= 0 && reg.iPreType < 100 ? reg.iPreType % 10 : -1;
  double end[4][4];
  if (units == 2 || units == 3 || !IsExactlyAffTransform(reg.pTransform) || !WorldMap(*reg.pTransform, end))
    return true;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source = PristineSource(reg);
  const RegOverlap after = RegOverlapOf(target, source, end);
  RegOverlap before;
  if (tally.startKnown) before = RegOverlapOf(target, source, tally.startMap);
  const bool resultFar = after.known && after.share < kLeastOverlapShare;
  const bool startFar = before.known && before.share < kFarStartShare;
  if (!resultFar && !startFar) return true;
  if (!GridCentresOutdo(reg, atResult, atStart)) return true;
  std::cerr << "error: " << (startFar ? "the run's start left " + OverlapSaid(before) : std::string("the run"))
            << (resultFar ? std::string(startFar ? " and its result leaves " : "'s result leaves ") + OverlapSaid(after)
                          : std::string())
            << ", and the grids' centres together compare better with no search (similarity " << Similarity(atStart)
            << ") than the result (" << Similarity(atResult) << "): the run ended far off"
            << StartTogetherAdvice(reg, target, source, startFar ? tally.startMap : end) << "; no result saved\n";
  return false;
}

namespace {

// How far apart two maps (target world to source world) send the target
// grid's centre and corners, on average, in mm; infinite when one is unknown.
double MapsApartMm(const kvrImageDataT<short>& target, const double a[4][4], const double b[4][4]) {
  const int* n = target.GetImageSize();
  double sum = 0.0;
  for (int corner = 0; corner < 9; ++corner) {
    float p[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3 && k < target.GetDimension(); ++k)
      p[k] = corner == 8 ? (n[k] - 1) / 2.0f : ((corner >> k) & 1) * static_cast<float>(n[k] - 1);
    target.ImageToWorld(p);
    double pa[3], pb[3];
    Apply(a, p, pa);
    Apply(b, p, pb);
    sum += std::sqrt((pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]) +
                     (pa[2] - pb[2]) * (pa[2] - pb[2]));
  }
  return std::isfinite(sum) ? sum / 9.0 : std::numeric_limits<double>::infinity();
}

}  // namespace

namespace {

// The translation of the record's transformation made to take the target
// grid's centre (mode 2) or intensity centre (3) onto the source's, its
// linear part kept: by `world` where it turns the images into frames, else
// in the world, in the plane of a single-slice target (its z row, which
// takes the target's plane onto the source's, kept). False, unchanged,
// where it cannot be made.
bool CentresTogether(kvrRegistrationStruct& reg, kvrTargetCentredWorld& world, int mode) {
  if (world.IsActive()) return world.AlignCentres(mode);
  auto* t = dynamic_cast<kvrTransformAffine*>(reg.pTransform);
  if (t == nullptr || reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) return false;
  return kvrTargetCentredWorld::MoveCentresTogether(reg.imageTest, reg.imageRef, t, mode, RegTargetIsASlice(reg));
}

// The extent of the source's grid box projected on the target's grid axis
// `k`, whose column is `length` mm long.
double SourceExtentAlong(const kvrImageInfo& target, const kvrImageInfo& source, int k, double length) {
  double along = 0.0;
  for (int j = 0; j < 3; ++j) {
    if (source.iSize[j] < 1) continue;
    double dot = 0.0;
    for (int r = 0; r < 3; ++r)
      dot += static_cast<double>(source.fImageToWorldMatrix[r][j]) * target.fImageToWorldMatrix[r][k] / length;
    along += std::fabs(dot) * source.iSize[j];
  }
  return along;
}

// The least ratio, over the target's grid axes, of the shorter to the longer
// of the two images' extents along that axis (the source's grid box
// projected on it), and the axis; 1 where no axis is measured.
double ExtentsRatio(const kvrImageInfo& target, const kvrImageInfo& source, int* axis) {
  double least = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double length = kvrSliceGeometry::ColumnLength(target, k);
    if (target.iSize[k] < 2 || !(length > 0.0) || !std::isfinite(length)) continue;
    const double alongTarget = length * target.iSize[k];
    const double alongSource = SourceExtentAlong(target, source, k, length);
    const double ratio = std::min(alongTarget, alongSource) / std::max(alongTarget, alongSource);
    if (std::isfinite(ratio) && ratio < least) {
      least = ratio;
      if (axis != nullptr) *axis = k;
    }
  }
  return least;
}

// The start the images' headers give (the identity, where the world maps
// are the run's up to one offset) for a run that put the centres of two
// volumes together (-pre 2, -pre 3) with nothing added to its start, where
// one covers only a part of the other along some axis
// (kPartOfTheWholeRatio) and the headers lay them mostly over each other,
// kStartsAgreeMm or more from the centres' start: what a part's centre
// cannot say, where in the whole it lies, the headers may. `apart` (when
// given) is set where such a part's headers lay the images apart (less than
// kFarStartShare over each other), with their overlap: no start to try.
bool HeadersStartOfAPart(const kvrRegistrationStruct& reg, const kvrTargetCentredWorld& world,
                         const RegLevelTally& tally, double ratio, RegOverlap* apart) {
  static const double identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  if (!tally.startKnown || !(ratio < kPartOfTheWholeRatio) || world.IsTurned() || world.HasSourceFrame() ||
      reg.pairRelation.InPixelOrder())
    return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (std::fabs(tally.startMap[r][c] - identity[r][c]) > 1e-6) return false;
  const kvrImageDataT<short>& target = PristineTarget(reg);
  const kvrImageDataT<short>& source = PristineSource(reg);
  const RegOverlap laid = RegOverlapOf(target, source, identity);
  if (apart != nullptr && laid.known && laid.share < kFarStartShare) *apart = laid;
  return laid.known && !(laid.share < kFarStartShare) &&
         MapsApartMm(reg.imageTest, tally.startMap, identity) >= kStartsAgreeMm;
}

// Whether the source is the shorter of the two along the target's axis
// `axis`.
bool SourceIsThePart(const kvrRegistrationStruct& reg, int axis) {
  const kvrImageInfo& target = *PristineTarget(reg).GetImageInfo();
  const kvrImageInfo& source = *PristineSource(reg).GetImageInfo();
  if (axis < 0 || axis > 2) return false;
  const double length = kvrSliceGeometry::ColumnLength(target, axis);
  return SourceExtentAlong(target, source, axis, length) < length * target.iSize[axis];
}

// The record's affine transformation set to the identity about its own
// centre (HeadersStartOfAPart); false, unchanged, where it cannot be set.
bool HeadersStart(kvrRegistrationStruct& reg) {
  static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return kvrTargetCentredWorld::SetMatrixAboutItsCentre(dynamic_cast<kvrTransformAffine*>(reg.pTransform), identity);
}

}  // namespace

namespace {

// Whether `start`'s linear part with the intensity centres together (the
// second start of a single-slice target started far off), unsearched,
// compares better than the result (the record's transformation, kept);
// both values in `atResult` and `atSecond`. The images are compared where
// they lie for the run (in its frames where it has them), and nothing of
// the run's frames is changed.
bool SecondStartOutdoes(kvrRegistrationStruct& reg, const kvrTransformBase& start, long double& atResult,
                        long double& atSecond) {
  kvrTransformBase* result = nullptr;
  reg.pTransform->CloneTo(result);
  const std::unique_ptr<kvrTransformBase> resultKept(result);
  if (result == nullptr) return false;
  double plain[4][4];
  start.CloneTo(reg.pTransform);
  auto* t = dynamic_cast<kvrTransformAffine*>(reg.pTransform);
  const bool placed = t != nullptr &&
                      kvrTargetCentredWorld::MoveCentresTogether(reg.imageTest, reg.imageRef, t, 3,
                                                                 RegTargetIsASlice(reg)) &&
                      WorldMap(*reg.pTransform, plain);
  result->CloneTo(reg.pTransform);
  return placed && SimilarityAgainstResult(reg, plain, atResult, atSecond) && atSecond > atResult;
}

}  // namespace

bool RegRunLevelsFromTheStarts(kvrRegistrationStruct& reg, kvrTargetCentredWorld& world, RegLevelTally& tally,
                               const std::function<bool(RegLevelTally&)>& levels) {
  const bool searched = reg.iNoOfRegistrations > 0 && IsExactlyAffTransform(reg.pTransform);
  const int units = reg.iPreType >= 0 && reg.iPreType < 100 ? reg.iPreType % 10 : -1;
  const bool steep = searched && RegSteepSlabCrossing(reg);
  // A single-slice target started far off by the line (not by the centres).
  RegOverlap far;
  if (searched && !steep && units != 2 && units != 3 && tally.startKnown && RegTargetIsASlice(reg))
    far = RegOverlapOf(PristineTarget(reg), PristineSource(reg), tally.startMap);
  const bool startFar = far.known && far.share < kFarStartShare;
  // A single-slice target started by the line from nearer, whose result the
  // second start (its linear part, the intensity centres together) outdoes
  // with no search, may not have been brought home either (one-level lines
  // from starts 35 to 70 mm off that left 72 to 88 % of the example slices
  // over each other ended 14 to 70 mm off); it is run again as a far start
  // is. Beside a slice alone: the intensity centres of a slice and of a slab
  // or volume it lies in are no start (a slice crossing a slab at 15 degrees,
  // started on the map, was carried 8 mm off by them to a strip that
  // compared better). A start that leaves the grids' centres within
  // kStartsAgreeMm of each other is no start far off: a short line from
  // the images as they lie (a two-step test line) is left as it was.
  const kvrImageInfo& sourceInfo = *PristineSource(reg).GetImageInfo();
  const bool mayStopShort = far.known && !startFar && far.centresMm >= kStartsAgreeMm &&
                            kvrSliceGeometry::IsSingleSlice(sourceInfo);
  // Two volumes, one a part of the other, put together by their centres.
  int partAxis = -1;
  double partRatio = 1.0;
  bool part = false;
  RegOverlap headersApart;
  if (searched && !steep && (units == 2 || units == 3) && reg.imageTest.GetDimension() == 3 &&
      reg.imageRef.GetDimension() == 3 && !RegTargetIsASlice(reg) &&
      !kvrSliceGeometry::IsSingleSlice(*PristineSource(reg).GetImageInfo())) {
    partRatio = ExtentsRatio(*PristineTarget(reg).GetImageInfo(), *PristineSource(reg).GetImageInfo(), &partAxis);
    part = HeadersStartOfAPart(reg, world, tally, partRatio, &headersApart);
  }
  kvrTransformBase* start = nullptr;
  if (steep || startFar || mayStopShort || part) reg.pTransform->CloneTo(start);
  const std::unique_ptr<kvrTransformBase> startKept(start);
  const RegLevelTally fresh = tally;
  if (!levels(tally)) return false;
  // The pre as the line gives it (the generic front end's carries a centre
  // digit: -pre 12), and what a part put on the whole by the centres is.
  const std::string pre = "-pre " + std::to_string(reg.iPreType);
  const auto partSaid = [&]() {
    static const char* const kAxes[3] = {"first", "second", "third"};
    return "the " + std::string(SourceIsThePart(reg, partAxis) ? "source" : "target") + " spans " +
           FormatC("%.0f", 100.0 * partRatio) + " % of the other's extent along the target's " +
           kAxes[partAxis < 0 ? 0 : partAxis] + " axis, so " +
           (units == 2 ? "the grids' centres together (" : "the intensity centres together (") + pre + ")" +
           " put a part on the whole by its centre alone";
  };
  if (headersApart.known) {
    std::cerr << "warning: " << partSaid() << ", and the headers leave " << OverlapSaid(headersApart)
              << ", so no other start was tried: check the result over the part; a start near the map (-pre 0 "
                 "FILE, a rough map of the part onto the whole) starts the run where the part lies\n";
  }
  double first[4][4], second[4][4];
  if (start == nullptr || !WorldMap(*reg.pTransform, first)) return true;
  // A result that the grids' centres outdo with no search is refused, after
  // a far start, by RegResultHoldsAgainstPlainStarts, with no second run.
  long double atResult = 0.0L, atCentres = 0.0L;
  if (startFar && GridCentresOutdo(reg, atResult, atCentres)) return true;
  const bool stoppedShort = mayStopShort && SecondStartOutdoes(reg, *start, atResult, atCentres);
  const bool outdone = startFar || stoppedShort;
  if (!steep && !outdone && !part) return true;
  kvrTransformBase* firstResult = nullptr;
  reg.pTransform->CloneTo(firstResult);
  const std::unique_ptr<kvrTransformBase> firstKept(firstResult);
  if (firstResult == nullptr) return true;
  // The second start: the first's linear part, the centres together (the
  // intensity centres for a start far off, as the README's slice line
  // starts).
  const int mode = units == 2 || outdone ? 3 : 2;
  const char* secondName = part        ? "the placement the headers give"
                           : mode == 2 ? "the grids' centres together in the target's plane"
                                       : "the intensity centres together in the target's plane";
  start->CloneTo(reg.pTransform);
  RegLevelTally again = fresh;
  bool ran = part ? HeadersStart(reg) : outdone ? CentresTogether(reg, world, mode) : world.AlignCentres(mode);
  if (ran) {
    again.NoteStart(*reg.pTransform);
    ran = levels(again) && WorldMap(*reg.pTransform, second);
  }
  long double atSecond = 0.0L, atFirst = 0.0L;
  if (!ran || !SimilarityAgainstResult(reg, first, atSecond, atFirst)) {
    // What the second start cannot give, the first keeps.
    firstResult->CloneTo(reg.pTransform);
    return true;
  }
  const double apart = MapsApartMm(reg.imageTest, first, second);
  const long double better = std::max(atFirst, atSecond);
  const long double gap = std::fabs(atFirst - atSecond);
  if (glbVerboseOutput > 0)
    std::cout << "success: from the second start (" << secondName << ") similarity " << Similarity(atSecond)
              << ", from the first " << Similarity(atFirst) << ", the results " << FormatC("%.3g", apart)
              << " mm apart\n";
  if (apart < kStartsAgreeMm || (outdone && !(atSecond > atFirst))) {
    firstResult->CloneTo(reg.pTransform);
    return true;
  }
  const std::string both = "the run from " + (part ? pre : std::string("the line's start")) +
                           " and from " + std::string(secondName) + " ended " + FormatC("%.3g", apart) +
                           " mm apart (similarity " + Similarity(atFirst) + " and " + Similarity(atSecond) + ")";
  if (part) {
    // A part's centre on the whole's says nothing of where in the whole it
    // lies; the headers' placement, searched alike, is the other candidate.
    const std::string said = partSaid() + ", and " + both;
    // The better holds, however close: of the thirds of the example head at
    // half its resolution under short lines, 16 pairs of runs 6 to 70 mm
    // apart, the one that compared better lay the nearer to the map in each
    // (by 0.6 to 1.1 % of the similarity where both ended within 5 mm of it).
    std::cerr << "warning: " << said << ": the result kept is the one that compares better, from "
              << (atSecond > atFirst ? std::string(secondName) + " (the same line without " + pre + " gives it)"
                                     : pre)
              << "\n";
    if (atSecond > atFirst) {
      tally = again;
    } else {
      firstResult->CloneTo(reg.pTransform);
    }
    return true;
  }
  if (outdone) {
    // A start far off that a search from the centres outdoes: the line's
    // start is at fault, and what starts the run well is said.
    std::cerr << "error: the run's start left " << OverlapSaid(far)
              << (stoppedShort ? ", the start's linear part with the intensity centres together compares better with no "
                                     "search (similarity " +
                                     Similarity(atCentres) + ") than the run's result (" + Similarity(atResult) + ")"
                               : std::string())
              << ", and " << both
              << ": the run from the line's start ended far off; -pre 3 (the intensity centres together) in the "
                 "place of the line's start, or a start nearer the alignment, registers the pair"
              << (stoppedShort ? " (where the line's levels are too short to turn the slice home from there, the "
                                 "schedule for slices that starts so: kvralign's README 2-D line, kvr::reg_option's "
                                 "in docs/library.md)"
                               : "")
              << "; no result saved\n";
    return false;
  }
  if (!(gap >= kStartsTellApart * std::fabs(better))) {
    std::cerr << "error: " << both << ", too close to tell by the strip the slice shares with the slab where it "
              << "lies; register the slice against a volume that holds it, or against a slab whose slices lie in "
                 "its plane; no result saved\n";
    return false;
  }
  std::cerr << "warning: " << both << ": the result kept is the one that compares better, from "
            << (atSecond > atFirst ? std::string(secondName) : std::string("the line's start")) << "\n";
  if (atFirst > atSecond) {
    firstResult->CloneTo(reg.pTransform);
  } else {
    tally = again;
  }
  return true;
}

bool RegLevelTally::Finish(int levels, const kvrTransformBase* result, bool slice) const {
  if (!FinishRegistrationLevels(levels, compared, last, lastLevel)) return false;
  if (result != nullptr && startKnown && compared > 0) {
    WarnFarScales(startLinear, *result, slice, &box);
    WarnSlabMovedAcross(startLinear, startOffset, *result, box);
  }
  return true;
}

RegTargetBox RegTargetBoxOf(const kvrRegistrationStruct& reg) {
  RegTargetBox box;
  if (reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) return box;
  for (const kvrImageDataT<short>* image : {&reg.imageTest, &reg.imageRef}) {
    const kvrImageInfo& info = *image->GetImageInfo();
    const int* n = image->GetImageSize();
    for (int k = 0; k < 3 && k < image->GetDimension(); ++k) {
      if (n[k] <= 1) continue;
      if (image == &reg.imageTest)
        for (int r = 0; r < 3; ++r) box.edges[k][r] = static_cast<double>(info.fImageToWorldMatrix[r][k]) * (n[k] - 1);
      box.coarsestVoxelMm = std::max(box.coarsestVoxelMm, kvrSliceGeometry::ColumnLength(info, k));
    }
  }
  box.known = std::isfinite(box.coarsestVoxelMm) && box.coarsestVoxelMm > 0.0;
  // One slab at most: a slab target beside a slab source is judged by the
  // target's.
  box.slabIsTarget = kvrSliceGeometry::IsSlab(*reg.imageTest.GetImageInfo(), &box.slab);
  box.slabIsSource = !box.slabIsTarget && kvrSliceGeometry::IsSlab(*reg.imageRef.GetImageInfo(), &box.slab);
  return box;
}

bool RegTargetIsASlice(const kvrRegistrationStruct& reg) {
  if (reg.imageTest.IsEmpty()) return false;
  const int* n = reg.imageTest.GetImageSize();
  return reg.imageTest.GetDimension() == 2 || n[0] == 1 || n[1] == 1 || n[2] == 1;
}

bool ScalesAgainstStart(const double start[3][3], const kvrTransformBase& result, bool slice, double least,
                        double greatest, std::string* text, const RegTargetBox* box) {
  double end[3][3], inverse[3][3], relative[3][3];
  if (!LinearPart(result, end) || !Invert3(start, inverse)) return true;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      relative[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) relative[i][j] += end[i][k] * inverse[k][j];
    }
  if (!slice && box != nullptr && box->known) {
    bool judged = true;
    if (ScalesOfAThinBox(start, relative, *box, least, greatest, text, &judged)) return judged;
  }
  double scales[3];
  SingularValues(relative, scales);
  // A slice keeps the scale across its plane: the value nearest 1 is that one.
  int skip = -1;
  if (slice) {
    skip = 0;
    for (int i = 1; i < 3; ++i)
      if (std::fabs(std::log(scales[i])) < std::fabs(std::log(scales[skip]))) skip = i;
  }
  bool within = true;
  text->clear();
  for (int i = 0; i < 3; ++i) {
    if (i == skip) continue;
    if (!(scales[i] >= least && scales[i] <= greatest)) within = false;
    *text += (text->empty() ? "" : " x ") + FormatC("%.3g", scales[i]);
  }
  return within;
}

void WarnFarScales(const double start[3][3], const kvrTransformBase& result, bool slice, const RegTargetBox* box) {
  std::string text;
  if (ScalesAgainstStart(start, result, slice, kLeastScale, kGreatestScale, &text, box)) return;
  std::cerr << "warning: the result scales the target by " << text
            << " against its start (along its principal axes), beyond " << kLeastScale << " to " << kGreatestScale
            << ": two images of one subject seldom differ so; the search has likely gone astray, check the result "
               "before using it\n";
}

double SlabMovedAcross(const double start[3][3], const double offset[3], const kvrTransformBase& result,
                       const RegTargetBox& box) {
  if (!box.slabIsTarget && !box.slabIsSource) return -1.0;
  double end[3][3], inverse[3][3];
  if (!LinearPart(result, end) || !Invert3(start, inverse)) return -1.0;
  const kvrSliceGeometry::Slab& slab = box.slab;
  // x: the target point followed; at: where the start maps it.
  double x[3], at[3];
  if (box.slabIsTarget) {
    for (int r = 0; r < 3; ++r) {
      x[r] = slab.centre[r];
      at[r] = offset[r];
      for (int c = 0; c < 3; ++c) at[r] += start[r][c] * slab.centre[c];
    }
  } else {
    for (int r = 0; r < 3; ++r) {
      x[r] = 0.0;
      for (int c = 0; c < 3; ++c) x[r] += inverse[r][c] * (slab.centre[c] - offset[c]);
      at[r] = slab.centre[r];
    }
  }
  const float from[4] = {static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2]), 0.0f};
  float to[4] = {0, 0, 0, 0};
  result.TransformWorldToWorld(from, to);
  double moved[3];
  for (int r = 0; r < 3; ++r) moved[r] = static_cast<double>(to[r]) - at[r];
  // A target's move read back in its own frame.
  if (box.slabIsTarget) {
    double back[3];
    for (int r = 0; r < 3; ++r) {
      back[r] = 0.0;
      for (int c = 0; c < 3; ++c) back[r] += inverse[r][c] * moved[c];
    }
    for (int r = 0; r < 3; ++r) moved[r] = back[r];
  }
  const double along = std::fabs(moved[0] * slab.normal[0] + moved[1] * slab.normal[1] + moved[2] * slab.normal[2]);
  return std::isfinite(along) ? along : -1.0;
}

void WarnSlabMovedAcross(const double start[3][3], const double offset[3], const kvrTransformBase& result,
                         const RegTargetBox& box) {
  const double along = SlabMovedAcross(start, offset, result, box);
  if (!(along > box.slab.thickness)) return;
  std::cerr << "warning: the result moves the " << (box.slabIsTarget ? "target" : "source") << ", a slab "
            << FormatC("%g", box.slab.thickness) << " mm thick, " << FormatC("%.1f", along)
            << " mm along its normal from where the start put it: across so few slices the images hold little "
               "to place it by along its normal, and a slab slid past its own thickness may end off the map "
               "there; check the result before using it (against a start nearer the alignment, -pre 0 FILE)\n";
}

bool FinishRegistrationLevels(int levels, int compared, const RegLevelResult& last, int lastLevel) {
  if (levels > 0 && compared == 0) {
    std::cerr << "error: no level of the run has anything to compare: the samples of "
              << (levels == 1 ? "its level" : "each of its levels")
              << " all hold one value (see the warnings above); no result saved\n";
    return false;
  }
  if (last.outcome == RegLevelResult::kRegistered && last.stillRising)
    std::cerr << "warning: level " << (lastLevel + 1) << " stopped at its limit of " << last.iterations
              << " iterations while the similarity was still rising (by " << static_cast<double>(last.lastGain)
              << " over its last " << last.lastIterations << " iterations, " << static_cast<double>(last.levelGain)
              << " over the level): the result may fall short of the alignment; give the level room with -steps "
                 "(more iterations), -length (longer steps) or -linesearch 1, or use one of the README's recommended "
                 "schedules\n";
  return true;
}

}  // namespace kvr
