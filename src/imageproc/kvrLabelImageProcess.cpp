/*
 * Per-voxel operations on label images: relabelling by value or range, clearing one image where
 * another is set, weighted sums, listing and re-indexing values, masked statistics, and
 * conversions between float probabilities and scaled 16-bit values. The four relabelling overloads
 * share one helper that rewrites every pixel through a small lambda. Operations on two or three
 * images first require the same grid and pixel count, then walk all buffers with one linear index,
 * so voxel i of each image is the same voxel. Nothing is kept between calls.
 */
#include "kvrLabelImageProcess.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <new>

#include "kvrImageFileUtils.h"
#include "kvrMathUtils.h"
#include "kvrVectorUtils.h"

namespace {

// Rewrites each pixel in place through rule; false for an image without pixels, which is how every
// relabelling overload reports it.
template <class Rule>
bool Relabel(kvrImageDataT<short>& image, Rule rule) {
  const std::int64_t n = image.GetNumberOfPixels();
  if (n < 1) return false;
  short* d = image.GetImageData();
  for (std::int64_t i = 0; i < n; ++i) d[i] = rule(d[i]);
  return true;
}

}  // namespace

std::int64_t kvrLabelImageProcess::GridVoxels(const kvrImageDataT<short>& image) {
  const std::int64_t n = image.GetNumberOfPixels();
  if (n < 1) return 0;
  const int* s = image.GetImageSize();
  // All four sizes, time included, multiplied in 64 bits; a product that differs from the buffer's
  // count gives 0, so an image whose sizes do not describe its buffer is treated as having no
  // voxels.
  const std::int64_t grid = static_cast<std::int64_t>(s[0]) * s[1] * s[2] * s[3];
  return grid == n ? n : 0;
}

bool kvrLabelImageProcess::SameGrid(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b) {
  // Requiring the pixel counts to agree as well keeps a loop over one image's count inside the
  // other's buffer.
  return a.ImageNvoxelDimensionSame(&b) && a.GetNumberOfPixels() == b.GetNumberOfPixels();
}

bool kvrLabelImageProcess::LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, short from, short to,
                                                    short others) {
  return Relabel(image, [=](short v) { return v == from ? to : others; });
}

bool kvrLabelImageProcess::LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, short from, short to) {
  return Relabel(image, [=](short v) { return v == from ? to : v; });
}

bool kvrLabelImageProcess::LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, const short* range,
                                                    short inside, short outside) {
  if (range == nullptr) return false;
  // A null range has already been rejected, since both bounds are read here.
  const short lo = range[0], hi = range[1];
  return Relabel(image, [=](short v) { return kvr::InclusiveBetween(v, lo, hi) ? inside : outside; });
}

bool kvrLabelImageProcess::LabelOP_ChangeLabelValue(kvrImageDataT<short>& image, const short* range,
                                                    short inside) {
  if (range == nullptr) return false;
  const short lo = range[0], hi = range[1];
  return Relabel(image, [=](short v) { return kvr::InclusiveBetween(v, lo, hi) ? inside : v; });
}

bool kvrLabelImageProcess::LabelOP_BinerySubtract(kvrImageDataT<short>& a, kvrImageDataT<short>& b) {
  if (!SameGrid(a, b)) {
    std::cerr << "error: labelop binery subtract, images should have same voxel and image dimension\n";
    return false;
  }
  const std::int64_t n = a.GetNumberOfPixels();
  short* pa = a.GetImageData();
  const short* pb = b.GetImageData();
  // Any non-zero value of b clears a, not just one particular label.
  for (std::int64_t i = 0; i < n; ++i)
    if (pb[i] != 0) pa[i] = 0;
  return true;
}

bool kvrLabelImageProcess::LabelOP_WeightedSum(kvrImageDataT<short>& a, float wa, kvrImageDataT<short>& b, float wb,
                                               kvrImageDataT<short>& out) {
  if (!SameGrid(a, b) || !SameGrid(a, out)) {
    std::cerr << "error: labelop weighted sum, images should have same voxel and image dimension\n";
    return false;
  }
  const std::int64_t n = a.GetNumberOfPixels();
  const short* pa = a.GetImageData();
  const short* pb = b.GetImageData();
  short* po = out.GetImageData();
  // Each voxel's two inputs are read before out's voxel is written, so out may share a buffer with
  // a or b. Example: 3 x 0.5 + 4 x 0.5 = 3.5 stores 3.
  for (std::int64_t i = 0; i < n; ++i) {
    const float first = static_cast<float>(pa[i]) * wa;
    const float second = static_cast<float>(pb[i]) * wb;
    po[i] = kvr::SaturateTruncate<short>(first + second);
  }
  return true;
}

int kvrLabelImageProcess::LabelOP_ExtractLabelsIntoVector(const kvrImageDataT<short>& image,
                                                          std::vector<short>& labels) {
  labels.clear();
  const std::int64_t n = image.GetNumberOfPixels();
  if (n < 1) return 0;
  const int lo = image.GetPixelGreyscaleMin();
  const int hi = image.GetPixelGreyscaleMax();
  // One presence flag per value between the image's recorded minimum and maximum; scanning the
  // flags upward yields the labels already sorted. Example: values 0, 500 and 205 give 501 flags
  // and the labels 0, 205, 500 with count 3.
  std::vector<bool> seen(static_cast<std::size_t>(hi - lo + 1), false);
  const short* d = image.GetImageData();
  for (std::int64_t i = 0; i < n; ++i) seen[static_cast<std::size_t>(d[i] - lo)] = true;
  int count = 0;
  for (int p = 0; p <= hi - lo; ++p)
    if (seen[static_cast<std::size_t>(p)]) {
      labels.push_back(static_cast<short>(lo + p));
      ++count;
    }
  return count;
}

bool kvrLabelImageProcess::LabelOP_ReIndexLabels(kvrImageDataT<short>& image, std::vector<short>& from,
                                                 std::vector<short>& to) {
  if (from.size() != to.size()) return false;
  // One table over all 16-bit values: later entries of from overwrite earlier
  // ones, and every value looks up the original image only.
  std::vector<short> map(65536, 0);
  // The offset of 32768 sends -32768 to slot 0 and 32767 to slot 65535, so every 16-bit value has
  // an entry.
  for (std::size_t k = 0; k < from.size(); ++k) map[static_cast<std::size_t>(from[k] + 32768)] = to[k];
  const std::int64_t n = image.GetNumberOfPixels();
  short* d = image.GetImageData();
  for (std::int64_t i = 0; i < n; ++i) d[i] = map[static_cast<std::size_t>(d[i] + 32768)];
  return true;
}

int kvrLabelImageProcess::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(float& mean, float& stdev,
                                                                           const kvrImageDataT<short>* image,
                                                                           const kvrImageDataT<short>* mask,
                                                                           const kvrImageDataT<short>* label,
                                                                           short labelValue) {
  if (image == nullptr || image->IsEmpty()) return -1;
  const std::int64_t n = image->GetNumberOfPixels();
  if (mask != nullptr && !SameGrid(*image, *mask)) return -1;
  if (label != nullptr && !SameGrid(*image, *label)) return -1;
  // Sized for every voxel, the most the mask and label can select; chosen values are packed at the
  // front and count says how many are valid.
  std::unique_ptr<short[]> selected(new (std::nothrow) short[static_cast<std::size_t>(n)]);
  if (!selected) {
    std::cerr << "error: cannot allocate " << n << " values for the image statistics\n";
    return -1;
  }
  const short* pi = image->GetImageData();
  const short* pm = mask != nullptr ? mask->GetImageData() : nullptr;
  const short* pl = label != nullptr ? label->GetImageData() : nullptr;
  int count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // A null mask or label image skips its test, so with neither every voxel is used.
    if (pm != nullptr && pm[i] == 0) continue;
    if (pl != nullptr && pl[i] != labelValue) continue;
    selected[count++] = pi[i];
  }
  kvr::VectorOP_MeanAndStd<short, float>(selected.get(), count, mean, stdev);
  return count;
}

bool kvrLabelImageProcess::ImageOP_ConvertFloatProbImage2ShortImage(const kvrImageDataT<float>* prob,
                                                                    kvrImageDataT<short>* out, float scale) {
  // Written as !(scale >= 1) so that a NaN scale is rejected as well as one below 1.
  if (prob == nullptr || out == nullptr || !(scale >= 1.0f) || prob->IsEmpty()) return false;
  if (!out->NewImage(prob->GetImageInfo())) return false;
  // The smaller of the two pixel counts keeps the loop inside both buffers. Example: 0.5 at scale
  // 1000 stores 500, and 40.0 saturates to 32767.
  const std::int64_t n = std::min(prob->GetNumberOfPixels(), out->GetNumberOfPixels());
  const float* pp = prob->GetImageData();
  short* po = out->GetImageData();
  for (std::int64_t i = 0; i < n; ++i) po[i] = kvr::SaturateRound<short>(pp[i] * scale);
  return true;
}

bool kvrLabelImageProcess::ImageOP_ConvertShortProbImage2FloatImage(const kvrImageDataT<short>* in,
                                                                    kvrImageDataT<float>* prob, float scale) {
  if (in == nullptr || prob == nullptr || !(scale >= 1.0f) || in->IsEmpty()) return false;
  if (!prob->NewImage(in->GetImageInfo())) return false;
  const std::int64_t n = std::min(in->GetNumberOfPixels(), prob->GetNumberOfPixels());
  const short* pi = in->GetImageData();
  float* pp = prob->GetImageData();
  // Example: 500 at scale 1000 gives 0.5, undoing the conversion above up to its rounding.
  for (std::int64_t i = 0; i < n; ++i) pp[i] = static_cast<float>(pi[i]) / scale;
  return true;
}
