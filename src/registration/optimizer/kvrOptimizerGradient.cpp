#include "kvrOptimizerGradient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "kvrConsole.h"
#include "kvrGradientBase.h"
#include "kvrGradientFFDBase.h"
#include "kvrMetricBase.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMIConstraint.h"
#include "kvrMetricSampleSurvey.h"
#include "kvrNumberText.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"
#include "kvrTextUtils.h"
#include "kvrTransformBase.h"
#include "kvrTransformFields.h"

namespace {

// A zeroed copy of t, or null when t cannot be copied.
kvrTransformBase* NewZeroClone(const kvrTransformBase* t) {
  kvrTransformBase* copy = nullptr;
  t->CloneTo(copy);
  if (copy != nullptr) copy->SetTransformPara(0.0f);
  return copy;
}

// The measure that holds the images of `metric`: a container's first active
// member, or the metric itself; null for a container with none.
kvrMetricBase* ImagesOf(const kvrMetricBase& metric) {
  const kvrMetricBase* images = &metric;
  if (const auto* container = dynamic_cast<const kvrMetricContainer*>(&metric)) {
    images = nullptr;
    for (int i = 0; i < kvrMetricContainer::kMaxMetrics && images == nullptr; ++i)
      if (container->IsSlotActive(i)) images = container->GetMetric(i);
  }
  return const_cast<kvrMetricBase*>(images);
}

// The world position of the centre of `image`'s grid ((size - 1) / 2 per
// spatial axis).
void GridCentre(const kvrImageDataT<short>& image, float centre[4]) {
  for (int a = 0; a < 4; ++a) centre[a] = 0.0f;
  const int* n = image.GetImageSize();
  const int axes = std::min(image.GetDimension(), 3);
  for (int a = 0; a < axes; ++a) centre[a] = (n[a] - 1) / 2.0f;
  image.ImageToWorld(centre);
}

// Where the target's grid centre lands at the metric's current mapping
// (world, mm). False when the metric holds no target (a container: that of
// its first active member), or the point is not finite.
bool MappedTargetCentre(const kvrMetricBase& metric, float mapped[4]) {
  const kvrMetricBase* images = ImagesOf(metric);
  const kvrImageDataT<short>* target = images != nullptr ? const_cast<kvrMetricBase*>(images)->GetTestImage() : nullptr;
  if (target == nullptr || target->IsEmpty()) return false;
  float centre[4];
  GridCentre(*target, centre);
  for (int a = 0; a < 4; ++a) mapped[a] = 0.0f;
  metric.TransformWorldToWorld(centre, mapped);
  return std::isfinite(mapped[0]) && std::isfinite(mapped[1]) && std::isfinite(mapped[2]);
}

// Where the target's grid centre lands at the metric's current mapping: the
// world distance (mm) from there to the centre of the source's grid, and
// whether it falls outside the source's grid. False when the metric holds no
// images (a container: those of its first active member), as a measure
// built on none.
bool MappedCentreDistance(const kvrMetricBase& metric, double& distance, bool& outside) {
  kvrMetricBase* images = ImagesOf(metric);
  const kvrImageDataT<short>* source = images != nullptr ? images->GetRefImage() : nullptr;
  float mapped[4];
  if (source == nullptr || source->IsEmpty() || !MappedTargetCentre(metric, mapped)) return false;
  float centre[4];
  GridCentre(*source, centre);
  double sum = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double d = static_cast<double>(mapped[a]) - centre[a];
    sum += d * d;
  }
  distance = std::sqrt(sum);
  if (!std::isfinite(distance)) return false;
  source->WorldToImage(mapped);
  outside = !source->InsideImage(static_cast<const float*>(mapped));
  return true;
}

// When the source is a slab of a few slices (kvrSliceGeometry::IsSlab), what
// leaves a target with no sample in it, for a line on a failed level: the
// level sampling the target across the slab in steps as wide as the span of
// its slices' centres (its samples met the slab by chance, and the smallest
// move loses them), else the slab's thinness itself; empty for any other
// source.
std::string SlabCause(const kvrMetricBase& metric, const float* sampling) {
  kvrMetricBase* images = ImagesOf(metric);
  kvrImageDataT<short>* source = images != nullptr ? images->GetRefImage() : nullptr;
  kvrImageDataT<short>* target = images != nullptr ? images->GetTestImage() : nullptr;
  kvrSliceGeometry::Slab slab;
  if (source == nullptr || source->IsEmpty() || !kvrSliceGeometry::IsSlab(*source->GetImageInfo(), &slab))
    return std::string();
  const int slices = source->GetImageInfo()->iSize[slab.axis];
  std::string text = "; the source is a slab of " + std::to_string(slices) + " slices, " +
                     kvr::FormatC("%g", slab.thickness) + " mm thick";
  kvrSliceGeometry::Across across;
  if (target != nullptr && !target->IsEmpty() && sampling != nullptr &&
      kvrSliceGeometry::ThinnestAcross(*source->GetImageInfo(), *target->GetImageInfo(), &across)) {
    const double mm = sampling[across.targetAxis];
    if (kvrSliceGeometry::SampledPastTheSource(across, mm))
      return text + ", and the level samples the target every " + kvr::FormatC("%g", mm) + " mm along its axis " +
             std::to_string(across.targetAxis + 1) + ", no less than the " + kvr::FormatC("%g", across.span) +
             " mm between the slab's outer slices' centres: its samples met the slab only by chance, and the "
             "smallest move loses them; sample that axis at most every third of the slab's thickness (-sub)";
  }
  return text + ": a start or a search that moves or tilts the target across it by more than that leaves no "
                "sample in it, and across so few slices the images hold little to place it by; give a start nearer "
                "the alignment (-pre 0 FILE), or a slab of more slices";
}

bool SameKind(const kvrTransformBase* a, const kvrTransformBase* b) {
  return a->SameTransformType(b) && a->GetNoParameters() == b->GetNoParameters();
}

// Width of the rounding band of a similarity, as a multiple of the larger of
// 1 and the value's magnitude: absolute (1e-12) for values below 1 in
// magnitude, relative above. Two values closer than the band of the first are
// one value computed along two paths; a gradient within it is rounding noise.
constexpr long double kRoundingBand = 1e-12L;

long double RoundingBand(long double value) {
  const long double magnitude = std::fabs(value);
  return kRoundingBand * (magnitude > 1.0L ? magnitude : 1.0L);
}

// A gradient whose magnitude is below this is zero: the search has no
// direction to take.
constexpr float kZeroGradient = 1e-20f;

void ReadParameters(const kvrTransformBase* t, std::vector<float>& out) {
  const int n = t->GetNoParameters();
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = t->GetParameters(i);
}

// Bit for bit: a NaN parameter equals itself, 0 and -0 differ.
bool HasParameters(const kvrTransformBase* t, const std::vector<float>& parameters) {
  const int n = t->GetNoParameters();
  if (n < 0 || static_cast<std::size_t>(n) != parameters.size()) return false;
  for (int i = 0; i < n; ++i) {
    const float p = t->GetParameters(i);
    if (std::memcmp(&p, &parameters[static_cast<std::size_t>(i)], sizeof(float)) != 0) return false;
  }
  return true;
}

void WriteParameters(kvrTransformBase* t, const std::vector<float>& parameters) {
  const int n = static_cast<int>(parameters.size());
  for (int i = 0; i < n; ++i) t->SetParameterValue(i, parameters[static_cast<std::size_t>(i)]);
}

}  // namespace

kvrOptimizerGradient::kvrOptimizerGradient()
    : m_pDeltaCostTransform(nullptr),
      m_fRegularRate(1.0f),
      m_fSearchLength(1.0f),
      m_fRegularMinStepLength(0.1f),
      m_fRegriddingPortion(-1.0f),
      m_iSearchOptimalAlongGradient(0),
      m_iMaxLineSearchStep(100) {}

kvrOptimizerGradient::~kvrOptimizerGradient() { delete m_pDeltaCostTransform; }

void kvrOptimizerGradient::SetTransform(kvrTransformBase* transform) {
  kvrOptimizerBase::SetTransform(transform);
  if (transform != nullptr && m_pDeltaCostTransform == nullptr) m_pDeltaCostTransform = NewZeroClone(transform);
}

std::string kvrOptimizerGradient::GetPrintString() const {
  char buf[512];
  kvr::SnprintfC(buf, sizeof(buf),
                 "\n#regular rate#\n%f\n\n#regular min step length#\n%f\n\n#current step#\n%f\n"
                 "\n#Regridding portion#\n%f\n",
                 static_cast<double>(m_fRegularRate), static_cast<double>(m_fRegularMinStepLength),
                 static_cast<double>(m_fSearchLength), static_cast<double>(m_fRegriddingPortion));
  return kvrOptimizerBase::GetPrintString() + buf;
}

bool kvrOptimizerGradient::SetOptimizerFromStream(std::istream& in) {
  if (!kvrOptimizerBase::SetOptimizerFromStream(in)) return false;
  char buffer[1024];
  float* targets[4] = {&m_fRegularRate, &m_fRegularMinStepLength, &m_fSearchLength, &m_fRegriddingPortion};
  bool ok = true;
  for (float* target : targets) {
    float value = *target;
    if (kvr::ScanFloat(in, buffer, sizeof(buffer), value))
      *target = value;
    else
      ok = false;
  }
  if (!ok) std::cerr << "error: read kvrOptimizerGradient stream error!\n";
  return ok;
}

kvrOptimizerBase* kvrOptimizerGradient::CloneTo(kvrOptimizerBase*& target) const {
  if (target == nullptr) target = new kvrOptimizerGradient();
  kvrOptimizerBase::CloneTo(target);
  if (auto* gradient = dynamic_cast<kvrOptimizerGradient*>(target)) CopyGradientSettingsTo(gradient);
  return target;
}

void kvrOptimizerGradient::CopyGradientSettingsTo(kvrOptimizerGradient* target) const {
  target->SetTransform(m_pTransform);
  target->SetRegularRate(m_fRegularRate);
  target->SetSearchLength(m_fSearchLength);
  target->SetRegularMinStepLength(m_fRegularMinStepLength);
  target->SetRegriddingPortion(m_fRegriddingPortion);
  target->SetSearchOptimalAlongGradient(m_iSearchOptimalAlongGradient);
  target->m_iMaxLineSearchStep = m_iMaxLineSearchStep;
  target->SetLevelContext(m_iLevelNumber, m_bStartedTogether);
  target->SetLevelSampleShortfall(m_llShortSamples, m_iShortBins);
  target->SetLittleOverlapAtStart(m_strLittleOverlapAtStart);
}

void kvrOptimizerGradient::SetLevelContext(int level, bool startedTogether) {
  m_iLevelNumber = level > 0 ? level : 0;
  m_bStartedTogether = startedTogether;
  m_llShortSamples = 0;
  m_iShortBins = 0;
  m_strLittleOverlapAtStart.clear();
}

void kvrOptimizerGradient::SetRegularRate(float rate) { m_fRegularRate = rate; }
float kvrOptimizerGradient::GetRegularRate() const { return m_fRegularRate; }
void kvrOptimizerGradient::SetSearchLength(float length) { m_fSearchLength = length; }
float kvrOptimizerGradient::GetSearchLength() const { return m_fSearchLength; }
void kvrOptimizerGradient::SetRegularMinStepLength(float length) { m_fRegularMinStepLength = length; }
float kvrOptimizerGradient::GetRegularMinStepLength() const { return m_fRegularMinStepLength; }
void kvrOptimizerGradient::SetRegriddingPortion(float portion) { m_fRegriddingPortion = portion; }
float kvrOptimizerGradient::GetRegriddingPortion() const { return m_fRegriddingPortion; }
void kvrOptimizerGradient::SetSearchOptimalAlongGradient(int flag) { m_iSearchOptimalAlongGradient = flag; }
int kvrOptimizerGradient::GetSearchOptimalAlongGradient() const { return m_iSearchOptimalAlongGradient; }
void kvrOptimizerGradient::SetMaxLineSearchStep(int n) { m_iMaxLineSearchStep = n; }
int kvrOptimizerGradient::GetMaxLineSearchStep() const { return m_iMaxLineSearchStep; }

bool kvrOptimizerGradient::RefreshDeltaCostTransform() {
  if (m_pDeltaCostTransform != nullptr && !SameKind(m_pDeltaCostTransform, m_pTransform)) {
    delete m_pDeltaCostTransform;
    m_pDeltaCostTransform = nullptr;
  }
  if (m_pDeltaCostTransform == nullptr) {
    m_pDeltaCostTransform = NewZeroClone(m_pTransform);
  } else {
    m_pTransform->CloneTo(m_pDeltaCostTransform);
    m_pDeltaCostTransform->SetTransformPara(0.0f);
  }
  return m_pDeltaCostTransform != nullptr;
}

float kvrOptimizerGradient::ComputeAndUpdateDirection(kvrTransformBase* H, kvrTransformBase* G, kvrTransformBase* P,
                                                      kvrTransformBase* D) {
  if (D != nullptr && G != nullptr) D->GetMultiply(G, 1.0f);
  if (m_fRegularRate > 1.0f) {
    if (H != nullptr && G != nullptr) H->GetMultiply(G, 1.0f);
    if (P != nullptr && D != nullptr) P->GetMultiply(D, 1.0f);
  }
  return 0.0f;
}

void kvrOptimizerGradient::RememberEvaluatedValue(bool valid, long double value, bool equalsGetValue) {
  m_bEvaluatedValueValid = false;
  if (!valid || m_pTransform == nullptr || m_pTransform->GetNoParameters() < 0) return;
  ReadParameters(m_pTransform, m_vfEvaluatedParameters);
  m_ldEvaluatedValue = value;
  m_bEvaluatedValueValid = true;
  m_bEvaluatedValueByGetValue = equalsGetValue;
}

bool kvrOptimizerGradient::RecallEvaluatedValue(long double& value) const {
  bool byGetValue = false;
  long double v = 0;
  if (!RecallEvaluatedValue(v, byGetValue) || !byGetValue) return false;
  value = v;
  return true;
}

bool kvrOptimizerGradient::RecallEvaluatedValue(long double& value, bool& byGetValue) const {
  if (!m_bEvaluatedValueValid || m_pTransform == nullptr) return false;
  if (!HasParameters(m_pTransform, m_vfEvaluatedParameters)) return false;
  value = m_ldEvaluatedValue;
  byGetValue = m_bEvaluatedValueByGetValue;
  return true;
}

void kvrOptimizerGradient::ForgetBestMeasured() {
  m_bBestMeasuredValid = false;
  m_bBestMeasuredByGetValue = false;
  m_bStartMeasuredValid = false;
  m_bEndValueValid = false;
}

void kvrOptimizerGradient::KeepEndValue(bool byGetValue) {
  m_bEndValueValid = byGetValue && m_pTransform != nullptr;
  if (!m_bEndValueValid) return;
  ReadParameters(m_pTransform, m_vfEndParameters);
  m_ldEndValue = m_fCurrentValue;
}

bool kvrOptimizerGradient::GetEndValue(long double& value) const {
  if (!m_bEndValueValid || m_pTransform == nullptr || !HasParameters(m_pTransform, m_vfEndParameters)) return false;
  value = m_ldEndValue;
  return true;
}

void kvrOptimizerGradient::NoteMeasured(long double value, bool byGetValue) {
  if (m_pTransform == nullptr || !std::isfinite(static_cast<double>(value))) return;
  if (!m_bStartMeasuredValid) {
    ReadParameters(m_pTransform, m_vfStartParameters);
    m_ldStartMeasured = value;
    m_bStartMeasuredValid = true;
    m_bStartMeasuredByGetValue = byGetValue;
  }
  const long double direction = m_fDirection;
  if (m_bBestMeasuredValid && !(value * direction > m_ldBestMeasured * direction)) return;
  ReadParameters(m_pTransform, m_vfBestParameters);
  m_ldBestMeasured = value;
  m_bBestMeasuredValid = true;
  m_bBestMeasuredByGetValue = byGetValue;
}

bool kvrOptimizerGradient::FiniteDifferenceGradient(kvrGradientBase* gradient, long double& value, int& count) {
  // The metric measures the optimised transformation (checked by Run).
  if (!gradient->ComputeDeltaCostKeepingParameters(m_pMetric, m_pTransformDifferential)) return false;
  count = m_pMetric->GetValue(value);
  return count > 0;
}

bool kvrOptimizerGradient::EndAtBestMeasured() {
  if (!m_bBestMeasuredValid || m_pTransform == nullptr || m_pMetric == nullptr) return true;
  const long double direction = m_fDirection;
  if (HasParameters(m_pTransform, m_vfBestParameters)) {
    // The run already stands at its best (a line search that gained up to
    // its step limit on the last iteration leaves the current value behind).
    m_fCurrentValue = m_ldBestMeasured;
    if (m_fCurrentValue * direction > m_fBestValue * direction) m_fBestValue = m_fCurrentValue;
    KeepEndValue(m_bBestMeasuredByGetValue || m_pMetric->GradientValueEqualsValue());
    return true;
  }
  const auto measure = [this](long double& value) {
    return m_pMetric->GetValue(value) > 0 && std::isfinite(static_cast<double>(value));
  };
  // The two are compared like with like: as values of the gradient
  // evaluation when both are, else both as GetValue computes them (one kind
  // when the metric guarantees the two equal).
  const bool oneKind = m_pMetric->GradientValueEqualsValue();
  const bool bestByGetValue = m_bBestMeasuredByGetValue || oneKind;
  std::vector<float> last;
  ReadParameters(m_pTransform, last);
  long double lastValue = 0;
  bool lastByGetValue = true;
  bool lastMeasured = RecallEvaluatedValue(lastValue, lastByGetValue);
  lastByGetValue = lastByGetValue || oneKind;
  if (!lastMeasured || (!lastByGetValue && bestByGetValue)) {
    lastMeasured = measure(lastValue);
    lastByGetValue = true;
  }
  if (!lastMeasured) {
    // The last step left the images (or the similarity): the next iteration
    // would have failed there. The run fails as it would have, back at its best.
    ReportFailedEvaluation();
    WriteParameters(m_pTransform, m_vfBestParameters);
    m_fCurrentValue = m_ldBestMeasured;
    return false;
  }
  if (KeepsLastParameters(last, lastValue, lastByGetValue)) {
    m_fCurrentValue = lastValue;
    KeepEndValue(lastByGetValue);
    if (m_fCurrentValue * direction > m_fBestValue * direction) m_fBestValue = m_fCurrentValue;
    return true;
  }
  WriteParameters(m_pTransform, m_vfBestParameters);
  long double bestValue = m_ldBestMeasured;
  bool bestValueByGetValue = bestByGetValue;
  if (lastByGetValue && !bestByGetValue) {
    long double value = 0;
    if (measure(value)) {
      bestValue = value;
      bestValueByGetValue = true;
    }
  }
  if (!(lastValue * direction < bestValue * direction)) {
    WriteParameters(m_pTransform, last);
    m_fCurrentValue = lastValue;
    KeepEndValue(lastByGetValue);
  } else {
    if (glbVerboseOutput > 0) {
      std::cout << "success: the run ends at the best similarity it measured, " << bestValue
                << ", not at its last parameters (" << lastValue << ")\n";
    }
    m_fCurrentValue = bestValue;
    KeepEndValue(bestValueByGetValue);
  }
  if (m_fCurrentValue * direction > m_fBestValue * direction) m_fBestValue = m_fCurrentValue;
  return true;
}

bool kvrOptimizerGradient::KeepsLastParameters(const std::vector<float>& last, long double& lastValue,
                                               bool& lastByGetValue) {
  if (!kvr::IsExactlyAffTransform(m_pTransform) || !m_bStartMeasuredValid) return false;
  // Compared like with like, as with the best (see EndAtBestMeasured).
  const bool startByGetValue = m_bStartMeasuredByGetValue || m_pMetric->GradientValueEqualsValue();
  long double startValue = m_ldStartMeasured;
  long double value = 0;
  if (startByGetValue && !lastByGetValue) {
    if (!(m_pMetric->GetValue(value) > 0 && std::isfinite(static_cast<double>(value)))) return false;
    lastValue = value;
    lastByGetValue = true;
  } else if (!startByGetValue && lastByGetValue) {
    WriteParameters(m_pTransform, m_vfStartParameters);
    const bool measured = m_pMetric->GetValue(value) > 0 && std::isfinite(static_cast<double>(value));
    WriteParameters(m_pTransform, last);
    if (!measured) return false;
    startValue = value;
  }
  const long double direction = m_fDirection;
  return !(lastValue * direction < startValue * direction);
}

bool kvrOptimizerGradient::HasParametersToOptimise() const {
  if (m_pTransform->GetNoParameters() < 1 || m_pTransform->GetDegreeOfFreedom() < 1) {
    std::cerr << "error: the transformation has no parameter to optimise (it has no dimension or no control "
                 "points: give it its images or its dimension first)\n";
    return false;
  }
  if (m_pTransformDifferential == nullptr) return true;
  const int n = m_pTransformDifferential->GetNoParameters();
  for (int i = 0; i < n; ++i)
    if (m_pTransformDifferential->GetParameters(i) > 0.0f) return true;
  std::cerr << "error: every finite-difference step of the transformation is 0: the search has no parameter to "
               "move\n";
  return false;
}

bool kvrOptimizerGradient::SimilarityChangesAroundStart(long double start) {
  bool changes = false, better = false;
  ProbeAroundCurrent(start, changes, better, true);
  return changes;
}

void kvrOptimizerGradient::ProbeAroundCurrent(long double start, bool& changes, bool& better, bool untilChange) {
  changes = false;
  better = false;
  const int n = m_pTransform->GetNoParameters();
  const int steps = m_pTransformDifferential != nullptr ? m_pTransformDifferential->GetNoParameters() : n;
  const long double direction = m_fDirection;
  const long double band = RoundingBand(start);
  for (int i = 0; i < n && !better && !(untilChange && changes); ++i) {
    const float h = m_pTransformDifferential == nullptr ? 1.0f
                    : i < steps                         ? m_pTransformDifferential->GetParameters(i)
                                                        : 0.0f;
    if (!(h > 0.0f)) continue;
    const float p = m_pTransform->GetParameters(i);
    for (const float sign : {1.0f, -1.0f}) {
      m_pTransform->SetParameterValue(i, p + sign * h);
      long double value = 0;
      const int samples = m_pMetric->GetValue(value);
      if (!(samples > 0 && std::isfinite(static_cast<double>(value)))) continue;
      // A better neighbour stays noted: a run that stops here can end there.
      NoteMeasured(value, true);
      if (std::fabs(value - start) > band) changes = true;
      if ((value - start) * direction > band) better = true;
      if (better || (untilChange && changes)) break;
    }
    m_pTransform->SetParameterValue(i, p);
  }
}

long double kvrOptimizerGradient::SimilarityRoundingBand(long double value) { return RoundingBand(value); }

void kvrOptimizerGradient::ReportConstantSimilarity(long double start) {
  long double value = 0;
  const int counted = m_pMetric->GetValue(value);
  const kvr::MetricSampleSurvey survey = kvr::SurveyMetricSamples(*m_pMetric);
  const float* sampling = m_pMetric->GetSamplingPhysical();
  std::cerr << "error: the similarity stays " << static_cast<double>(start)
            << " wherever the search moves from its start: ";
  if (survey.samples == 0 && counted <= 0) {
    std::cerr << "no sample of the target maps inside the source " << NoSampleCauses(false) << "\n";
    return;
  }
  if (survey.samples == 0) {
    // A measure whose samples cannot be walked here (it holds no images).
    std::cerr << "the measure yields that value all around it\n";
    return;
  }
  if (survey.targetOneValue || survey.sourceOneValue) {
    std::cerr << "every sample of the " << (survey.targetOneValue ? "target" : "source") << " holds the one value "
              << (survey.targetOneValue ? survey.targetValue : survey.sourceValue) << " (" << survey.samples
              << " samples every " << sampling[0] << "x" << sampling[1] << "x" << sampling[2]
              << " mm), so there is nothing to compare" << m_strLittleOverlapAtStart << "\n";
    return;
  }
  std::cerr << "its " << survey.samples << " samples hold different values, but the measure gives them all one value";
  std::string type = m_pMetric->GetMetricType();
  if (const auto* container = dynamic_cast<const kvrMetricContainer*>(m_pMetric))
    for (int i = 0; i < kvrMetricContainer::kMaxMetrics; ++i)
      if (container->IsSlotActive(i)) {
        type = container->GetMetric(i)->GetMetricType();
        break;
      }
  if (type.find("_MI_") != std::string::npos) std::cerr << " (its histogram puts every intensity in one bin)";
  std::cerr << "\n";
}

bool kvrOptimizerGradient::MetricMeasuresTransform(const char* who) const {
  const kvrTransformBase* measured = m_pMetric->GetTransform();
  if (measured == m_pTransform) return true;
  std::cerr << "error: " << who << " optimises one transformation while its metric measures "
            << (measured == nullptr ? "none" : "another")
            << ": give the metric the optimised transformation (SetTransform on both)\n";
  return false;
}

std::string kvrOptimizerGradient::NoSampleCauses(bool startHadSamples) {
  const std::string level = m_iLevelNumber > 0 ? "level " + std::to_string(m_iLevelNumber) : std::string();
  if (startHadSamples) {
    // The run began with samples: its own moves took the images apart.
    std::string text = level.empty() ? "(the images overlapped as the search began and it moved them apart)"
                                     : "(the images overlapped as " + level + " began and its search moved them apart)";
    std::vector<float> current;
    ReadParameters(m_pTransform, current);
    float now[4], then[4];
    bool known = MappedTargetCentre(*m_pMetric, now);
    WriteParameters(m_pTransform, m_vfRunStartParameters);
    known = known && MappedTargetCentre(*m_pMetric, then);
    WriteParameters(m_pTransform, current);
    if (known) {
      double sum = 0.0;
      for (int a = 0; a < 3; ++a) sum += (static_cast<double>(now[a]) - then[a]) * (now[a] - then[a]);
      text += ": it carried the centre of the target's grid about " + kvr::FormatC("%.0f", std::sqrt(sum)) +
              " mm from where " + (level.empty() ? "it started" : "the level started it");
    }
    const std::string slab = SlabCause(*m_pMetric, m_pMetric->GetSamplingPhysical());
    if (!slab.empty()) return text + slab;
    text += level.empty() ? "; a shorter search length or fewer iterations holds it"
                          : "; a shorter -length or fewer -steps at " + level + " holds it";
    // A level of too few samples a bin is steered by its sampling's noise
    // as much as by its steps.
    if (m_iShortBins > 0)
      text += ", or a finer sampling: " + (level.empty() ? std::string("the search") : level) + " compared only " +
              std::to_string(m_llShortSamples) + " samples for its " + std::to_string(m_iShortBins) +
              " histogram bins (fewer than 16 a bin), too few to steer it (a smaller -sub, or fewer bins)";
    return text;
  }
  std::string text = "(the images do not overlap, or the masks leave no sample)";
  double distance = 0.0;
  bool outside = false;
  const std::string slab = SlabCause(*m_pMetric, m_pMetric->GetSamplingPhysical());
  if (!MappedCentreDistance(*m_pMetric, distance, outside)) return text + slab;
  text += ": the centre of the target's grid maps about " + kvr::FormatC("%.0f", distance) +
          " mm from the centre of the source's";
  if (!outside) return text + slab;
  text += ", outside the source";
  // A run that started the two together (or a later level, which starts
  // where an earlier one ended) is past that advice.
  if (!m_bStartedTogether && m_iLevelNumber <= 1)
    text += "; -pre 2 (the grids' centres) or -pre 3 (the intensity centres) starts the two together";
  return text + slab;
}

void kvrOptimizerGradient::ReportFailedEvaluation() {
  long double value = 0;
  if (m_pMetric != nullptr && m_pMetric->GetValue(value) <= 0)
    std::cerr << "error: optimization failed: no sample of the target maps inside the source at the current "
                 "transformation "
              << NoSampleCauses(m_bRunStartHadSamples) << "\n";
  else
    std::cerr << "error: optimization failed due to metric get value and delta cost\n";
}

bool kvrOptimizerGradient::Run() {
  m_bIsStop = false;
  RememberEvaluatedValue(false, 0);
  if (m_pMetric == nullptr || m_pTransform == nullptr) {
    std::cerr << "error: optimizer has no metric or no transformation to optimise\n";
    return false;
  }
  const std::string missing = m_pMetric->MissingInputs();
  if (!missing.empty()) {
    std::cerr << "error: the optimizer's metric cannot be evaluated: " << missing << "\n";
    return false;
  }
  if (!MetricMeasuresTransform("the gradient optimizer")) return false;
  if (m_pTransformDifferential != nullptr && !SameKind(m_pTransformDifferential, m_pTransform)) {
    std::cerr << "error: differential steps are not of the kind of the optimised transformation\n";
    return false;
  }
  if (!HasParametersToOptimise()) return false;
  if (!RefreshDeltaCostTransform()) {
    std::cerr << "error: optimizer can not copy the transformation\n";
    return false;
  }
  // The metric writes its gradient through the finite-difference layer; a
  // transformation without it cannot get a gradient from the metric.
  auto* G = dynamic_cast<kvrGradientBase*>(m_pDeltaCostTransform);
  if (G == nullptr) {
    std::cerr << "error: optimization failed due to metric get value and delta cost\n";
    return false;
  }
  kvrTransformBase* H = NewZeroClone(m_pTransform);
  kvrTransformBase* P = NewZeroClone(m_pTransform);
  kvrTransformBase* D = NewZeroClone(m_pTransform);

  m_fCurrentValue = 0;
  m_fBestValue = 0;
  m_iAccumulatedDecreaseSteps = 0;
  m_iCurrentStep = 0;
  m_vldValueHistory.clear();
  ForgetBestMeasured();
  ReadParameters(m_pTransform, m_vfRunStartParameters);
  m_bRunStartHadSamples = false;
  bool ok = true;
  const long double direction = m_fDirection;
  // Set once the metric's gradient has shown itself blind to a change of the
  // similarity: the rest of the run takes finite differences of the similarity.
  bool finiteDifferences = false;
  const auto evaluate = [&](int& count) {
    return finiteDifferences ? FiniteDifferenceGradient(G, m_fCurrentValue, count)
                             : m_pMetric->GetValueAndDeltaCostFromDerivative(G, m_fCurrentValue, count,
                                                                             m_pTransformDifferential);
  };

  while (static_cast<unsigned>(m_iCurrentStep) < static_cast<unsigned>(m_iMaxStep)) {
    if (glbVerboseOutput > 0)
      std::cout << "\nsuccess: Optimisation Step:\t" << (m_iCurrentStep + 1) << "\t of " << m_iMaxStep << "\n";
    const std::time_t t0 = std::time(nullptr);
    int count = 0;
    if (!evaluate(count)) {
      ReportFailedEvaluation();
      ok = false;
      break;
    }
    m_bRunStartHadSamples = true;
    // The metric's value at these parameters: the line search may start from
    // it when the metric guarantees that GetValue would compute the same (the
    // finite differences end with GetValue).
    const bool byGetValue = finiteDifferences || m_pMetric->GradientValueEqualsValue();
    RememberEvaluatedValue(true, m_fCurrentValue, byGetValue);
    NoteMeasured(m_fCurrentValue, byGetValue);
    m_vldValueHistory.push_back(m_fCurrentValue);
    if (glbVerboseOutput > 0)
      std::cout << "success: \t curr searching length " << m_fSearchLength << " \t similarity " << m_fCurrentValue
                << "\n";
    const std::time_t t1 = std::time(nullptr);

    if (m_iCurrentStep == 0 || m_fCurrentValue * direction > direction * m_fBestValue) {
      m_fBestValue = m_fCurrentValue;
      m_iAccumulatedDecreaseSteps = 0;
    } else {
      ++m_iAccumulatedDecreaseSteps;
    }
    if (m_iAccumulatedDecreaseStepsForStop > 0 &&
        m_iAccumulatedDecreaseSteps >= m_iAccumulatedDecreaseStepsForStop) {
      if (glbVerboseOutput > 0)
        std::cout << "\nsuccess: Stop because can not be optimized for " << m_iAccumulatedDecreaseSteps
                  << " steps\n";
      m_bIsStop = true;
      break;
    }
    if (glbVerboseOutput > 0)
      std::cout << "success: \t run time of ComputeDeltaCostFunction computation is "
                << static_cast<long>(t1 - t0) << " seconds \n";

    if (m_fRegularRate > 1.0f && H->GetPointMutiplyAsVector(G) < 0.0f) m_fSearchLength /= m_fRegularRate;
    if (m_fSearchLength < m_fRegularMinStepLength) m_fSearchLength = m_fRegularMinStepLength;

    float magnitude = G->GetMagnitudeAsVector();
    if (glbVerboseOutput > 1) std::cout << "debug: mag of pDeltaCostTransform " << magnitude << "\n";
    // A gradient that is zero (or, at the start, rounding noise) belongs to
    // an optimum only if no move around it finds a better similarity. With a
    // similarity that changes nowhere around the start there is nothing to
    // register. On an affine (a dozen parameters), a better similarity
    // around means the metric's gradient is blind to the change (few
    // intensity levels: samples cross bins or levels in jumps) and finite
    // differences of the similarity take over. A free-form deformation or a
    // field has thousands to millions of parameters: two evaluations each
    // would not end, so there only the start is checked (until the first
    // change), and a zero gradient stops the run.
    const bool zeroOrNoise =
        std::isfinite(magnitude) &&
        (magnitude < kZeroGradient || (m_iCurrentStep == 0 && magnitude <= RoundingBand(m_fCurrentValue)));
    if (!finiteDifferences && zeroOrNoise && !kvr::IsExactlyAffTransform(m_pTransform)) {
      if (m_iCurrentStep == 0 && !SimilarityChangesAroundStart(m_fCurrentValue)) {
        ReportConstantSimilarity(m_fCurrentValue);
        ok = false;
        break;
      }
    } else if (!finiteDifferences && zeroOrNoise) {
      bool changes = false, better = false;
      ProbeAroundCurrent(m_fCurrentValue, changes, better);
      if (m_iCurrentStep == 0 && !changes) {
        ReportConstantSimilarity(m_fCurrentValue);
        ok = false;
        break;
      }
      if (better) {
        std::cerr << "warning: the metric's gradient is " << magnitude << " at iteration " << (m_iCurrentStep + 1)
                  << ", yet a finite-difference step from there improves the similarity ("
                  << static_cast<double>(m_fCurrentValue)
                  << "): the run goes on with finite differences of the similarity\n";
        finiteDifferences = true;
        // The conjugate search restarts: the previous gradient and direction
        // were of the other kind.
        H->SetTransformPara(0.0f);
        P->SetTransformPara(0.0f);
        if (!evaluate(count)) {
          ReportFailedEvaluation();
          ok = false;
          break;
        }
        RememberEvaluatedValue(true, m_fCurrentValue, true);
        NoteMeasured(m_fCurrentValue, true);
        magnitude = G->GetMagnitudeAsVector();
      }
    }
    if (!std::isfinite(magnitude)) {
      // A NaN or infinite gradient would carry the transformation off: stop
      // with the last good parameters.
      std::cerr << "error: optimization stopped because the metric gradient is not finite\n";
      ok = false;
      break;
    }
    if (magnitude < kZeroGradient) {
      m_bIsStop = true;
      if (glbVerboseOutput > 0) std::cout << "\nsuccess: Reach zero gradient for stop " << magnitude << "\n";
    } else {
      ComputeAndUpdateDirection(H, G, P, D);
      bool perRegion = false;
      if (m_pStructRegistration != nullptr) {
        const int level = m_pStructRegistration->iCurrentRegistration;
        perRegion = kvrRegistrationStruct::IsValidLevel(level) &&
                    m_pStructRegistration->iNormaliseLocalMagnitude[level] == 1;
      }
      D->GetMaxLocalMagnitudeAndNormalisation(perRegion);
      const float advanced = AdvanceAlongGradient(D);
      m_bIsStop = (advanced == 0.0f);
      if (m_bIsStop && glbVerboseOutput > 0) std::cout << "\nsuccess: Reach a local optimum \n";
    }
    if (glbVerboseOutput > 0)
      std::cout << "success: Run time of this optimization is " << static_cast<long>(std::time(nullptr) - t0)
                << " seconds \n";
    if (m_bIsStop) break;
    ++m_iCurrentStep;
  }
  // A run never ends past the best it measured.
  if (ok && !EndAtBestMeasured()) ok = false;
  RememberEvaluatedValue(false, 0);
  delete H;
  delete P;
  delete D;
  return ok;
}

float kvrOptimizerGradient::AdvanceAlongGradient(kvrTransformBase* D) {
  if (D == nullptr || m_pTransform == nullptr) return 0.0f;
  if (m_pTransformDifferential != nullptr) D->MultiplyByPara(m_pTransformDifferential);
  D->Multiply(m_fDirection * m_fSearchLength);
  if (glbVerboseOutput > 1 && kvr::IsFFDTransform(m_pTransform))
    std::cout << "debug: \t\t max of m_pTransform " << m_pTransform->GetMaxAbsValueFromParameters()
              << " and max of pDeltaCostCur" << D->GetMaxAbsValueFromParameters() << "\n";
  if (m_iSearchOptimalAlongGradient == 0) {
    m_pTransform->AdvanceStep(D, 1.0f);
    AdjustParameters(false);
    return 1.0f;
  }
  if (m_pMetric == nullptr) return 0.0f;
  const long double direction = m_fDirection;
  float steps = 0.0f;
  long double best = 0;
  // The metric's value here is known when Run has just evaluated it at these
  // very parameters (the same computation GetValue would repeat).
  if (!RecallEvaluatedValue(best)) {
    if (m_pMetric->GetValue(best) > 0) NoteMeasured(best, true);
  }
  RememberEvaluatedValue(false, 0);
  int i = 0;
  for (; i < m_iMaxLineSearchStep; ++i) {
    m_pTransform->AdvanceStep(D, 1.0f);
    steps += 1.0f;
    long double value = 0;
    const int samples = m_pMetric->GetValue(value);
    // Only a strict gain keeps the step (a NaN value is no gain). The half
    // step back lands where nothing was measured; the best point the search
    // measured stays noted, so the run can end there (EndAtBestMeasured).
    if (!(value * direction > best * direction)) {
      m_pTransform->AdvanceStep(D, -0.5f);
      steps -= 0.5f;
      break;
    }
    best = value;
    if (samples > 0) NoteMeasured(value, true);
    if (AdjustParameters(false)) break;
  }
  if (glbVerboseOutput > 0)
    std::cout << "success: \t \t Advanced more " << i << " steps with value " << best << "\n";
  return steps;
}

bool kvrOptimizerGradient::AdjustParameters(bool force) {
  if (m_pTransform == nullptr || m_pStructRegistration == nullptr || kvr::IsExactlyAffTransform(m_pTransform))
    return false;
  bool regridded = false;
  if (force) {
    // A fold that did not happen is never reported as done.
    if (!ConcatenateTransformsNUpdate()) return false;
    if (glbVerboseOutput > 0)
      std::cout << "success: \t Force concatenate up the former transformation displacement into transform "
                   "field gipls\n";
  } else if (m_pStructRegistration->bDiffeomorphic) {
    // Portion of the parameters that had to be corrected to keep the mapping
    // one-to-one, relative to the parameters that are optimised.
    // A transformation without a one-to-one guard reports a negative portion:
    // nothing was corrected, so nothing is folded.
    float portion = m_pTransform->Guarantee1To1();
    const int active = m_pTransformDifferential != nullptr ? m_pTransformDifferential->GetActiveDof() : 0;
    if (active > 0 && portion >= 0.0f) portion = portion * static_cast<float>(m_pTransform->GetDegreeOfFreedom()) / active;
    if (portion >= 0.0f && portion > m_fRegriddingPortion) {
      if (glbVerboseOutput > 1) std::cout << "debug: \t difoemorphism FFD regridding \n";
      if (!ConcatenateTransformsNUpdate()) return false;
      if (glbVerboseOutput > 0)
        std::cout << "success: \t Concatenate up the former transformation displacement into transform field "
                     "gipls when "
                  << portion << "(>" << m_fRegriddingPortion << ") for diffeomorphism \n";
      regridded = true;
    }
  }
  // The NV direction model of a free-form gradient samples the source through
  // the accumulated field.
  if (kvr::IsFFDTransform(m_pTransform)) {
    auto* gradient = dynamic_cast<kvrGradientFFDBase*>(m_pDeltaCostTransform);
    if (gradient != nullptr && gradient->GetDirectionFFDsNVModelRef() != nullptr)
      gradient->SetRegriddingdTransform(m_pStructRegistration->pTransformForwardConcatenation);
  }
  return force || regridded;
}

bool kvrOptimizerGradient::ConcatenateTransforms() {
  const std::time_t t0 = std::time(nullptr);
  kvrRegistrationStruct* record = m_pStructRegistration;
  if (m_pTransform == nullptr || record == nullptr || m_pMetric == nullptr) {
    std::cerr << "error: concatenation needs a transformation, a registration record and a metric\n";
    return false;
  }
  const kvrImageDataT<short>* test = m_pTransform->GetTestImage();
  const kvrImageDataT<short>* metricTest = m_pMetric->GetTestImage();
  if (test == nullptr || test->IsEmpty() || metricTest == nullptr || metricTest->IsEmpty()) {
    std::cerr << "error: concatenation needs the target image of the transformation and of the metric\n";
    return false;
  }
  const float* spacing = record->GetRegriddingSamplingWorld();
  float extent[4] = {0, 0, 0, 0};
  test->GetImageExtent(extent);
  kvrImageInfo geometry;
  metricTest->GetImageInfo(&geometry);
  const kvrTransformBase* chain[2] = {m_pTransform, record->pTransformForwardConcatenation};
  kvrTransformFields* field = kvrTransformFields::ConcatenateTransforms(
      chain, 2, m_pTransform->GetDimension(), spacing, extent, nullptr, nullptr, &geometry);
  if (field == nullptr) {
    std::cerr << "error: concatenation of the transformation into a displacement field failed\n";
    return false;
  }
  // A two-dimensional set-up keeps every point in its slice.
  if (record->iDimension == 2 && field->GetDimension() >= 3) {
    kvrImageDataT<float>& z = field->GetTransformFieldImages()[2];
    const std::int64_t n = z.GetNumberOfPixels();
    float* data = z.GetImageData();
    if (data != nullptr) std::fill(data, data + n, 0.0f);
  }

  kvrTransformBase* old = record->pTransformForwardConcatenation;
  record->pTransformForwardConcatenation = field;
  // Metrics that still refer to the old field are moved on to the new one
  // before it is released.
  record->ReplaceTransformInMetrics(old, field);
  kvrRegistrationStruct::ReplaceTransformInMetric(m_pMetric, old, field);
  delete old;
  m_pTransform->SetTransformIdentity();
  // The parameters return to zero while the source images change: the value
  // remembered for the line search, and the best measured so far, no longer
  // belong to them.
  RememberEvaluatedValue(false, 0);
  ForgetBestMeasured();

  const std::string type = m_pMetric->GetMetricType();
  if (type.find("_MI_") != std::string::npos && type.find("_CNST_") != std::string::npos) {
    if (auto* constraint = dynamic_cast<kvrMetricMIConstraint*>(m_pMetric)) constraint->SetRegriddingdTransform(field);
  }
  if (glbVerboseOutput > 0)
    std::cout << "success: \t\t Run time of ConcatenateTransforms is " << static_cast<long>(std::time(nullptr) - t0)
              << " seconds \n";
  return true;
}

bool kvrOptimizerGradient::ConcatenateFinalTransforms() { return ConcatenateTransforms(); }

bool kvrOptimizerGradient::ConcatenateTransformsNUpdate() {
  // The source images must follow the new concatenation: without the
  // record's pristine images nothing is folded.
  const kvrRegistrationStruct* record = m_pStructRegistration;
  if (record != nullptr && (record->pImageTestCopy == nullptr || record->pImageTestCopy->IsEmpty() ||
                            record->pImageRefCopy == nullptr || record->pImageRefCopy->IsEmpty())) {
    std::cerr << "error: concatenation needs the record's pristine target and source images to resample the "
                 "source\n";
    return false;
  }
  if (!ConcatenateTransforms()) return false;
  const std::time_t t0 = std::time(nullptr);
  m_pStructRegistration->BackwardTransformRefCopiesByConcatenatedTransforms();
  if (glbVerboseOutput > 0)
    std::cout << "success: \t\t Run time of ConcatenateTransformsNUpdate::Update is "
              << static_cast<long>(std::time(nullptr) - t0) << " seconds \n";
  return true;
}
