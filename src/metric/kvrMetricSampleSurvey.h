#pragma once
// What the samples of a metric hold at its current transformation and
// sampling, read along the metric's own walk without evaluating the measure:
// the sampling grid of the test (target) image from the start of its region
// by the sampling spacing, the points the target mask admits, mapped through
// the transformation, those the source mask admits and that fall inside the
// source. A level whose samples on one side all hold one value gives any
// measure nothing to compare.

class kvrMetricBase;

namespace kvr {

struct MetricSampleSurvey {
  // Sample points compared (both masks admit them, inside the source).
  long long samples = 0;
  // Whether every compared sample holds one value on the target side (then
  // targetValue) and on the source side (then sourceValue); true without
  // samples.
  bool targetOneValue = true;
  bool sourceOneValue = true;
  float targetValue = 0.0f;
  float sourceValue = 0.0f;
  // There are samples, and on one side they all hold one value: the measure
  // has nothing to compare (for a container: so has every member with
  // samples).
  bool oneValue = false;
};

// The survey of `metric` (linear interpolation, as the front ends' models).
// A container is surveyed through its active members, each with its own
// images and masks and the container's mapping: the samples add up, the
// sides and values are those of the first member with samples, and oneValue
// holds when it holds for every member with samples. The walk of a metric
// stops early once both of its sides have shown two values.
MetricSampleSurvey SurveyMetricSamples(kvrMetricBase& metric);

}  // namespace kvr
