/*
 * Walks a metric's sampling grid without evaluating its measure, to see whether the compared
 * samples on either side all hold a single value. SurveyImages steps through the test image's
 * inner region, keeps the points the test mask admits, maps them through a given mapping, and
 * keeps those the reference mask admits and that land inside the reference image. It then feeds
 * both interpolated values to Note, which keeps a running count and the single-value flags.
 * SurveyMetricSamples surveys a plain metric with itself as the mapping. For a container, it
 * surveys each active member's images through the container's mapping and merges the results.
 */
#include "kvrMetricSampleSurvey.h"

#include <cmath>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricBase.h"
#include "kvrMetricContainer.h"
#include "kvrMetricSampling.h"

namespace kvr {

namespace {

// Folds one sample's values into the survey.
void Note(MetricSampleSurvey& s, float a, float b) {
  // The first sample fixes the reference values; later samples can only clear a flag, never set it
  // again.
  if (s.samples == 0) {
    s.targetValue = a;
    s.sourceValue = b;
  } else {
    if (s.targetOneValue && a != s.targetValue) s.targetOneValue = false;
    if (s.sourceOneValue && b != s.sourceValue) s.sourceOneValue = false;
  }
  ++s.samples;
}

// The walk of one metric's images and masks, mapped through `mapper`.
MetricSampleSurvey SurveyImages(kvrMetricBase& images, const kvrMetricBase& mapper) {
  MetricSampleSurvey s;
  kvrImageDataT<short>* test = images.GetTestImage();
  kvrImageDataT<short>* ref = images.GetRefImage();
  if (test == nullptr || ref == nullptr || test->IsEmpty() || ref->IsEmpty()) return s;
  float from[4] = {0, 0, 0, 0};
  float to[4] = {0, 0, 0, 0};
  if (!images.GetInnerRoiTest(from, to)) return s;
  // The metric's own step in pixels (set with its sampling and images) on
  // the axes it samples, one pixel on the others.
  const float* interval = images.GetSamplingInterval();
  // Clamped to four because the arrays hold four axes; the other axes keep a one-pixel step.
  const int n = images.GetDimension() < 4 ? images.GetDimension() : 4;
  float step[4] = {1, 1, 1, 1};
  for (int i = 0; i < 4; ++i) {
    if (i < n && interval[i] > 0.0f) step[i] = interval[i];
    // An axis that cannot be walked (non-finite bounds, or a step too small to move the float
    // position) gives the empty survey: samples 0 and oneValue false.
    if (!WalkableAxis(from[i], to[i], step[i])) return s;
  }
  kvrImageModelingLinearT<short, float> modelTest;
  kvrImageModelingLinearT<short, float> modelRef;
  modelTest.SetImage(test);
  modelRef.SetImage(ref);
  kvrImageDataT<short>* maskTest = images.GetMaskImageTest();
  kvrImageDataT<short>* maskRef = images.GetMaskImageRef();
  for (float t = from[3]; t <= to[3]; t += step[3])
    for (float z = from[2]; z <= to[2]; z += step[2])
      for (float y = from[1]; y <= to[1]; y += step[1])
        for (float x = from[0]; x <= to[0]; x += step[0]) {
          float p[4] = {x, y, z, t};
          // Converts in place; x, y, z and t remain image coordinates for reading the test model.
          test->ImageToWorld(p);
          if (!images.GetActiveStatusFromMaskByWorld(maskTest, p[0], p[1], p[2], p[3])) continue;
          float q[4] = {p[0], p[1], p[2], p[3]};
          mapper.TransformWorldToWorld(p, q);
          if (!images.GetActiveStatusFromMaskByWorld(maskRef, q[0], q[1], q[2], q[3])) continue;
          ref->WorldToImage(q);
          if (!ref->InsideImage(static_cast<const float*>(q))) continue;
          Note(s, modelTest.GetPixelFloatValueWithCheck(x, y, z, t),
               modelRef.GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]));
          // Once both flags are false, no later sample can make oneValue true, so the walk stops;
          // samples then counts only the points seen so far.
          if (!s.targetOneValue && !s.sourceOneValue) return s;
        }
  // An early return skips this line, so oneValue stays false there.
  s.oneValue = s.samples > 0 && (s.targetOneValue || s.sourceOneValue);
  return s;
}

}  // namespace

MetricSampleSurvey SurveyMetricSamples(kvrMetricBase& metric) {
  auto* container = dynamic_cast<kvrMetricContainer*>(&metric);
  if (container == nullptr) return SurveyImages(metric, metric);
  MetricSampleSurvey all;
  bool any = false;
  for (int i = 0; i < kvrMetricContainer::kMaxMetrics; ++i) {
    if (!container->IsSlotActive(i)) continue;
    // Each member brings its own images and masks, but the points are mapped through the
    // container.
    const MetricSampleSurvey one = SurveyImages(*container->GetMetric(i), metric);
    if (one.samples == 0) continue;
    if (!any) {
      // For example, members with 100 samples (oneValue true) and then 50 (false) give samples 150
      // and oneValue false, with the flags and values of the first member.
      all = one;
      any = true;
      continue;
    }
    all.samples += one.samples;
    all.oneValue = all.oneValue && one.oneValue;
  }
  // When no active member has samples, the container is surveyed with its own images.
  return any ? all : SurveyImages(metric, metric);
}

}  // namespace kvr
