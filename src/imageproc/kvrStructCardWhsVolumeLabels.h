#pragma once
// Label numbering of whole-heart label images: which label values stand for
// the structures the whole-heart operations work on.
//
//   200-217  a structure of interest (surface label 205)
//   420      a structure kept apart from the LV
//   500      LV            600  RV
//   550      a structure kept apart from the RV
//   820      aorta (821-825: other aorta labels)
//   850      PA    (851-855: other PA labels)

class kvrStructCardWhsVolumeLabels {
 public:
  // True for 500, 200 to 217, 600, 420, 550, 820 and 850; false for every
  // other value, the other aorta and PA labels included.
  static bool IsInterestedLabel(int value);
};
