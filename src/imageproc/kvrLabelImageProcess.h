#pragma once
// Operations on label images: 16-bit images whose voxel values are label
// numbers (0 is background), and on the float images that hold one
// probability per voxel and label.
//
// Every operation is static; the images belong to the caller and are never
// kept. Name prefixes say what an operation works on: LabelOP_ label images,
// ImageOP_ intensity and probability images, WHSLabelOP_ and MSCLabelOP_
// whole-heart label images. Value ranges [lo, hi] are inclusive; lo > hi is an
// empty range.
//
#include <cstdint>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

class kvrLabelImageProcess {
 public:
  kvrLabelImageProcess() {}
  ~kvrLabelImageProcess() {}

  // ---- relabelling ------------------------------------------------------------
  // In place; false (nothing changed) for an image without voxels or a null
  // range. v == from becomes to, everything else `others`.
  static bool LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, short from, short to, short others);
  // v == from becomes to; other voxels keep their value.
  static bool LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, short from, short to);
  // v in [range[0], range[1]] becomes inside, everything else outside.
  static bool LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, const short* range, short inside,
                                       short outside);
  // v in [range[0], range[1]] becomes inside; other voxels keep their value.
  static bool LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, const short* range, short inside);

  // a becomes 0 wherever b is not 0. Both on one grid, else an "error: " line
  // and false with a unchanged.
  static bool LabelOP_BinerySubtract(kvrImageDataT<short>& a, kvrImageDataT<short>& b);
  // out = a * wa + b * wb per voxel in single precision, truncated toward zero
  // and saturated into 16 bits (NaN gives 0). out may be a or b. All three on
  // one grid, else an "error: " line and false with nothing changed.
  static bool LabelOP_WeightedSum(kvrImageDataT<short>& a, float wa, kvrImageDataT<short>& b, float wb,
                                  kvrImageDataT<short>& out);
  // Every value that occurs (background included), ascending, without
  // repetition; returns their number.
  static int LabelOP_ExtractLabelsIntoVector(const kvrImageDataT<short>& image, std::vector<short>& labels);
  // Voxels holding from[k] become to[k] (values are looked up in the original
  // image, so mappings never chain; a repeated entry of from: the later one
  // wins); every other voxel becomes 0. False, image unchanged, when the
  // vectors differ in length.
  static bool LabelOP_ReIndexLabels(kvrImageDataT<short>& image, std::vector<short>& from, std::vector<short>& to);

  // ---- statistics and probability conversions ---------------------------------
  // Mean and sample deviation of the image over the voxels where the mask (if
  // given) is not 0 and the label image (if given) holds labelValue. Returns
  // the number of voxels used (with fewer than two, mean and stdev keep their
  // values), or -1 for a missing or empty image or a mask or label image on
  // another grid.
  static int ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(float& mean, float& stdev,
                                                              const kvrImageDataT<short>* image,
                                                              const kvrImageDataT<short>* mask,
                                                              const kvrImageDataT<short>* label, short labelValue);
  // out (re-created on prob's grid) = prob * scale rounded to the nearest
  // integer, halves away from zero, saturated into 16 bits. False for a null
  // or empty image or a scale below 1.
  static bool ImageOP_ConvertFloatProbImage2ShortImage(const kvrImageDataT<float>* prob, kvrImageDataT<short>* out,
                                                       float scale);
  // prob (re-created on in's grid) = in / scale. False as above.
  static bool ImageOP_ConvertShortProbImage2FloatImage(const kvrImageDataT<short>* in, kvrImageDataT<float>* prob,
                                                       float scale);
};
