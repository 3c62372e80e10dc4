#pragma once

#include "kvrRegistrationLimits.h"

class kvrMetricBase;

// The metrics of a registration run and their weights in the container.
// Defaults are set by kvrRegistrationStruct::InitRegistrationStruct.
struct kvrStructMetricContainer {
  // Index 0 the main metric, 1..9 the metrics of the extra pairs; owned by the
  // registration record.
  kvrMetricBase* pMetrics[kvr::REG_MAX_METRICS];
  float fMetricWeights[kvr::REG_MAX_METRICS];
  // Intensity-range mode of the mutual-information metrics (1..5).
  int iIntensityRangeMode;
  short sIntensityRangeTest[2];
  short sIntensityRangeRef[2];
  // The preset range (mode 5) as given, in the files' units: each image's
  // range in pixels follows from its rescale (PresetIntensityRangesInPixels).
  float fIntensityRangePreset[2];
  float fMMIPerLevel[kvr::REG_MAX_LEVELS];
};
