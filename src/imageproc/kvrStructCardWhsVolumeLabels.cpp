/*
 * Accepts only label values from a fixed set of integers.
 */
#include "kvrStructCardWhsVolumeLabels.h"

bool kvrStructCardWhsVolumeLabels::IsInterestedLabel(int value) {
  if (value == 500) return true;
  // Both ends belong to the range.
  if (value >= 200 && value <= 217) return true;
  return value == 600 || value == 420 || value == 550 || value == 820 || value == 850;
}
