#pragma once

#include "kvrImageInfo.h"

// Geometry records kept while multi-slice images are turned into the target's
// own frame and back.
struct kvrStructMultiSliceReg {
  kvrImageInfo infoTest;
  kvrImageInfo infoRef;
};
