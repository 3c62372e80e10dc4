#pragma once

#include "kvrImageDataT.h"
#include "kvrRegistrationLimits.h"

// The extra image pairs of metrics 1..9 (pair k at array index k-1).
struct kvrStructMultiImage {
  int iNoOfOtherMetrics;
  // Pristine copies, as read.
  kvrImageDataT<short> imageTestOtherCopy[kvr::REG_MAX_OTHER_PAIRS];
  kvrImageDataT<short> imageRefOtherCopy[kvr::REG_MAX_OTHER_PAIRS];
  kvrImageDataT<short> imageTestMaskOtherCopy[kvr::REG_MAX_OTHER_PAIRS];
  kvrImageDataT<short> imageRefMaskOtherCopy[kvr::REG_MAX_OTHER_PAIRS];
  // Working images given to the metrics.
  kvrImageDataT<short> imageTestOther[kvr::REG_MAX_OTHER_PAIRS];
  kvrImageDataT<short> imageRefOther[kvr::REG_MAX_OTHER_PAIRS];
  kvrImageDataT<short> imageTestMaskOther[kvr::REG_MAX_OTHER_PAIRS];
  kvrImageDataT<short> imageRefMaskOther[kvr::REG_MAX_OTHER_PAIRS];
  float fOtherMetricWeights[kvr::REG_MAX_OTHER_PAIRS];
};
