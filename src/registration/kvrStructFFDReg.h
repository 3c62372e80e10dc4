#pragma once

#include "kvrImageDataT.h"
#include "kvrRegistrationLimits.h"

// Data of the free-form deformation set-up.
struct kvrStructFFDReg {
  kvrImageDataT<short>* pImageFFDCopy;     // owned
  kvrImageDataT<short>* pImageFFDRefCopy;  // owned
  float fFFDSpacing[kvr::REG_MAX_LEVELS][4];
  kvrImageDataT<short> imageFFDForward;
  kvrImageDataT<short> imageFFDRefBackward;
  float fFFDPerLevel[kvr::REG_MAX_LEVELS];
};
