// Per-label probability images and signed distance maps of label images.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "kvrImageProcessGaussianT.h"
#include "kvrImageVtk.h"
#include "kvrLabelImageProcess.h"
#include "kvrMathUtils.h"

namespace {

// Voxels of one frame.
std::int64_t FrameVoxels(const kvrImageInfo& info) {
  return static_cast<std::int64_t>(info.iSize[0]) * info.iSize[1] * info.iSize[2];
}

// Frame t of a multi-frame image as an image of its own.
bool CopyFrame(const kvrImageDataT<short>& image, int t, kvrImageDataT<short>& frame) {
  // Reads the frame geometry from the source image, so the caller needs no frame image set up
  // beforehand.
  const kvrImageInfo& info = *image.GetImageInfo();
  // The dimension is capped at 3, so a 4-D source yields a single-frame 3-D image, while a 2-D or
  // 3-D source keeps its own dimension.
  const int dim = std::min(info.iDimension, 3);
  // Reallocates only when the voxel count or the dimension differs, so repeated calls for
  // successive frames reuse the same buffer.
  if (frame.GetNumberOfPixels() != FrameVoxels(info) || frame.GetDimension() != dim) {
    if (!frame.NewImage(dim, info.iSize, info.fSpacing, &info)) return false;
  }
  const std::int64_t n = FrameVoxels(info);
  // Frames are stored one after another, so frame t starts t * n voxels in; with a 10 x 10 x 10
  // frame, frame 2 begins at element 2000.
  const short* src = image.GetImageData() + t * n;
  std::copy(src, src + n, frame.GetImageData());
  return true;
}

// Euclidean distance map of frame t of image (the image itself when it has
// one frame), through the VTK bridge; map holds one frame afterwards.
bool FrameDistanceMap(const kvrImageDataT<short>& image, int t, kvrImageDataT<short>& work, short lo, short hi,
                      bool inside, bool squared, kvrImageDataT<float>& map) {
  const kvrImageDataT<short>* src = &image;
  // Only a multi-frame image is split. A single-frame image goes to the transform directly,
  // without a copy, and work is left as it was.
  if (image.GetImageSize()[3] > 1) {
    if (!CopyFrame(image, t, work)) return false;
    src = &work;
  }
  // lo, hi, inside and squared pass straight through, and the result replaces the contents of map.
  if (!kvr::vtkEuclideanDistanceTransformUnitMM(src, &map, lo, hi, inside, squared)) return false;
  // Callers index map by voxel position within one frame of the label, so a map of any other size
  // is reported and fails the call.
  if (map.GetNumberOfPixels() != FrameVoxels(*image.GetImageInfo())) {
    std::cerr << "error: the distance map does not cover the label image\n";
    return false;
  }
  return true;
}

// Some voxel of values[0, n) lies in [lo, hi].
bool AnyInRange(const short* values, std::int64_t n, short lo, short hi) {
  // Stops at the first voxel inside the inclusive range; n of 0 returns false.
  for (std::int64_t i = 0; i < n; ++i)
    if (kvr::InclusiveBetween(values[i], lo, hi)) return true;
  return false;
}

// out[i] = outside[i] - inside[i] for the n voxels from out.
void SignedDifference(const kvrImageDataT<float>& outsideMap, const kvrImageDataT<float>& insideMap, float* out,
                      std::int64_t n) {
  // No size check is made here, so both maps must hold at least n values; callers check this
  // first. A voxel with outside 3 and inside 0 gets 3, and one with outside 0 and inside 2 gets
  // -2.
  const float* o = outsideMap.GetImageData();
  const float* in = insideMap.GetImageData();
  for (std::int64_t i = 0; i < n; ++i) out[i] = o[i] - in[i];
}

}  // namespace

// Divides each of the n images, voxel by voxel, by the sum image. count comes from sum, so every
// probs[k] must hold at least that many voxels.
void kvrLabelImageProcess::NormaliseBySum(int n, kvrImageDataT<float>* probs, const kvrImageDataT<float>& sum) {
  const std::int64_t count = sum.GetNumberOfPixels();
  const float* s = sum.GetImageData();
  for (int k = 0; k < n; ++k) {
    float* p = probs[k].GetImageData();
    // The 1e-20 term keeps a zero sum from dividing by zero, so a voxel where every image is 0
    // stays 0 instead of becoming NaN.
    for (std::int64_t i = 0; i < count; ++i) p[i] = p[i] / (s[i] + 1e-20f);
  }
}

bool kvrLabelImageProcess::LabelOP_GenerateLabelProbilityImagesUsingDistanceTransform(
    const kvrImageDataT<short>& label, int n, const short* labels, kvrImageDataT<float>* probs, float sigma,
    int dimension) {
  // Only 3-D is handled. A 2 prints its own message, and any other dimension fails without one.
  if (dimension == 2) {
    std::cout << "error: generate label using distance transform has not implemented for 2D\n";
    return false;
  }
  if (dimension != 3) return false;
  // An empty label fails, but n of 0 passes: only the sum is built and nothing is normalised.
  if (labels == nullptr || probs == nullptr || n < 0 || GridVoxels(label) == 0) return false;
  // NaN passes the first test, since NaN != 0 holds, but isfinite rejects it along with
  // infinities. A negative width is accepted because only its square is used.
  if (!(sigma != 0) || !std::isfinite(sigma)) {
    std::cerr << "error: generate label probability: sigma " << sigma << " must be a finite non-zero width\n";
    return false;
  }
  const kvrImageInfo* info = label.GetImageInfo();
  kvrImageDataT<float> sum;
  if (!sum.NewImage(info)) return false;
  const float variance = sigma * sigma;
  const std::int64_t frame = FrameVoxels(*info);
  kvrImageDataT<short> work;
  kvrImageDataT<float> map;
  float* s = sum.GetImageData();
  for (int k = 0; k < n; ++k) {
    // Each output takes the label's full geometry, including all frames. A failure here or further
    // on returns false and leaves the earlier outputs already written.
    if (!probs[k].NewImage(info)) return false;
    float* p = probs[k].GetImageData();
    // Frame t occupies elements [t * frame, (t + 1) * frame) of both the output and the sum.
    for (int t = 0; t < info->iSize[3]; ++t) {
      // Squared distances to the voxels equal to labels[k], with lo and hi both set to that value
      // and inside false, computed one frame at a time.
      if (!FrameDistanceMap(label, t, work, labels[k], labels[k], false, true, map)) return false;
      const float* d = map.GetImageData();
      for (std::int64_t i = 0; i < frame; ++i) {
        // A Gaussian of the squared distance, exp(-d / (2 sigma^2)), computed in double and
        // narrowed to float. With sigma 2 and a squared distance of 8, g = exp(-1), about 0.368.
        const float g = static_cast<float>(std::exp(static_cast<double>(d[i]) * (-0.5) / variance));
        p[t * frame + i] = g;
        // Adding each label's value into the running sum lets NormaliseBySum make the n values at
        // a voxel add up to 1.
        s[t * frame + i] += g;
      }
    }
  }
  NormaliseBySum(n, probs, sum);
  return true;
}

bool kvrLabelImageProcess::SmoothedLabelProbabilities(const kvrImageDataT<short>& label, int n, const short* labels,
                                                      kvrImageDataT<float>* probs, float sigmaX, float sigmaY,
                                                      float sigmaZ, bool minMax) {
  if (GridVoxels(label) == 0 || n < 0) return false;
  const kvrImageInfo* info = label.GetImageInfo();
  for (int k = 0; k < n; ++k) {
    // An existing output is reused when SameOrientationAs accepts it, and is reallocated from the
    // label info otherwise.
    if (!probs[k].GetImageInfo()->SameOrientationAs(info) && !probs[k].NewImage(info)) return false;
    // Probabilities are stored unrounded whatever code the image carried.
    probs[k].SetDataType(KVR_TYPE_FLOAT);
  }
  kvrImageDataT<float> sum;
  if (!sum.NewImage(info)) return false;
  // Widths come in mm and are turned into voxels per axis, with 0 for the fourth axis. A sigmaX of
  // 3 mm on 1.5 mm spacing gives 2 voxels.
  const float sigmas[4] = {sigmaX / info->fSpacing[0], sigmaY / info->fSpacing[1], sigmaZ / info->fSpacing[2], 0.0f};
  const std::int64_t count = sum.GetNumberOfPixels();
  float* s = sum.GetImageData();
  kvrImageDataT<short> work;
  for (int k = 0; k < n; ++k) {
    // Each label starts from a fresh copy of the label image, so recoding one label does not
    // affect the next.
    work.CloneFrom(&label);
    // The image is recoded with labels[k], 1000 and 0. The division by 1000 further down brings
    // the smoothed result back to that scale.
    LabelOP_ChangeLabelValue(work, labels[k], 1000, 0);
    kvrImageProcessGaussianT<short, float> filter;
    filter.SetImage(&work, &probs[k]);
    filter.SetSigmas(sigmas);
    // The filter must produce as many voxels as sum has, since the two are indexed together below;
    // anything else fails the call.
    if (!filter.Evaluate() || probs[k].GetNumberOfPixels() != count) return false;
    float* p = probs[k].GetImageData();
    if (!minMax) {
      for (std::int64_t i = 0; i < count; ++i) {
        p[i] = p[i] / 1000;
        s[i] += p[i];
      }
      continue;
    }
    // Min-max rescaling sends the smallest smoothed value to 0 and the largest to 1. With lo 10
    // and hi 510, a voxel of 260 becomes 0.5.
    const float hi = probs[k].GetPixelGreyscaleMax();
    const float lo = probs[k].GetPixelGreyscaleMin();
    const float range = hi - lo;
    // A constant image at 0 is left as it is and adds nothing to the sum.
    if (range != 0) {
      for (std::int64_t i = 0; i < count; ++i) {
        p[i] = (p[i] - lo) / range;
        s[i] += p[i];
      }
    } else if (hi != 0) {
      // A label that fills the image: probability 1 everywhere.
      for (std::int64_t i = 0; i < count; ++i) {
        p[i] = 1.0f;
        s[i] += 1.0f;
      }
    }
  }
  NormaliseBySum(n, probs, sum);
  return true;
}

bool kvrLabelImageProcess::LabelOP_GenerateLabelProbilityImages(const kvrImageDataT<short>& label, int n,
                                                                const short* labels, kvrImageDataT<float>* probs,
                                                                float sigmaX, float sigmaY, float sigmaZ) {
  // The distance method runs only when all three widths are equal, non-zero and finite.
  if (labels == nullptr || probs == nullptr) return false;
  // Equal widths select the distance method (a zero width, which it cannot
  // take, is left to the smoothing).
  if (sigmaX == sigmaY && sigmaX == sigmaZ && sigmaX != 0 && std::isfinite(sigmaX) &&
      LabelOP_GenerateLabelProbilityImagesUsingDistanceTransform(label, n, labels, probs, sigmaX, 3))
    return true;
  // Reached for unequal, zero or non-finite widths, or whenever the distance method returns false.
  // The smoothing then rebuilds each output in turn.
  return SmoothedLabelProbabilities(label, n, labels, probs, sigmaX, sigmaY, sigmaZ, false);
}

bool kvrLabelImageProcess::LabelOP_GenerateLabelProbilityImagesUsingGaussianSmooth(
    const kvrImageDataT<short>& label, int n, const short* labels, kvrImageDataT<float>* probs, float sigmaX,
    float sigmaY, float sigmaZ) {
  if (labels == nullptr || probs == nullptr) return false;
  // Takes the same smoothing path, but rescales each label between its own minimum and maximum
  // instead of dividing by 1000.
  return SmoothedLabelProbabilities(label, n, labels, probs, sigmaX, sigmaY, sigmaZ, true);
}

bool kvrLabelImageProcess::ImageOP_NormalizeProbilityImages(int n, kvrImageDataT<float>* probs) {
  // probs[0] sets the reference grid. Every image is checked for dimension, size, spacing and
  // voxel count before any data changes, so a mismatch leaves all inputs untouched.
  if (probs == nullptr || n < 1 || probs[0].IsEmpty()) return false;
  const kvrImageInfo* info = probs[0].GetImageInfo();
  const std::int64_t count = probs[0].GetNumberOfPixels();
  for (int k = 0; k < n; ++k)
    if (probs[k].IsEmpty() || !probs[k].GetImageInfo()->SameDimSizeSpacingAs(info) ||
        probs[k].GetNumberOfPixels() != count)
      return false;
  kvrImageDataT<float> sum;
  if (!sum.NewImage(info) || sum.GetNumberOfPixels() != count) return false;
  float* s = sum.GetImageData();
  for (int k = 0; k < n; ++k) {
    const float* p = probs[k].GetImageData();
    // The sum is built from the unchanged inputs before any division, so the order of the images
    // does not matter.
    for (std::int64_t i = 0; i < count; ++i) s[i] += p[i];
  }
  NormaliseBySum(n, probs, sum);
  return true;
}

bool kvrLabelImageProcess::LabelOP_DistanceMapUsingDistanceTransform(const kvrImageDataT<short>& label, short lo,
                                                                     short hi, kvrImageDataT<float>& out,
                                                                     bool sliceBySlice) {
  if (GridVoxels(label) == 0) return false;
  const kvrImageInfo* info = label.GetImageInfo();
  // out is allocated on the label grid before the range check, so a label with no voxel in [lo,
  // hi] returns true with out just as it was allocated.
  if (!out.NewImage(info)) return false;
  const short* values = label.GetImageData();
  float* result = out.GetImageData();
  if (!AnyInRange(values, label.GetNumberOfPixels(), lo, hi)) return true;
  const int* size = info->iSize;
  kvrImageDataT<float> insideMap, outsideMap;
  if (!sliceBySlice) {
    // Frame by frame; a frame without the range stays 0.
    const std::int64_t frame = FrameVoxels(*info);
    kvrImageDataT<short> work;
    for (int t = 0; t < size[3]; ++t) {
      // Frames that hold no voxel in the range are skipped, and their part of out stays as
      // allocated.
      if (!AnyInRange(values + t * frame, frame, lo, hi)) continue;
      if (!FrameDistanceMap(label, t, work, lo, hi, true, false, insideMap) ||
          !FrameDistanceMap(label, t, work, lo, hi, false, false, outsideMap))
        return false;
      // Each frame's signed map is written at that frame's own offset in out.
      SignedDifference(outsideMap, insideMap, result + t * frame, frame);
    }
    return true;
  }
  kvrImageDataT<short> slice;
  // A 2-D buffer of one x-y plane, reused for every slice of every frame.
  if (!slice.NewImage(2, size, info->fSpacing, info)) return false;
  const std::int64_t plane = static_cast<std::int64_t>(size[0]) * size[1];
  for (int t = 0; t < size[3]; ++t)
    for (int z = 0; z < size[2]; ++z) {
      // Planes are numbered across frames. With 4 slices per frame, slice z = 1 of frame t = 2 is
      // plane 2 * 4 + 1 = 9 and starts at 9 * plane.
      const std::int64_t start = (static_cast<std::int64_t>(t) * size[2] + z) * plane;
      if (!AnyInRange(values + start, plane, lo, hi)) continue;
      std::copy(values + start, values + start + plane, slice.GetImageData());
      // Each slice is transformed alone, so its distances ignore the voxels of the neighbouring
      // slices.
      if (!kvr::vtkEuclideanDistanceTransformUnitMM(&slice, &insideMap, lo, hi, true, false) ||
          !kvr::vtkEuclideanDistanceTransformUnitMM(&slice, &outsideMap, lo, hi, false, false) ||
          insideMap.GetNumberOfPixels() != plane || outsideMap.GetNumberOfPixels() != plane)
        return false;
      SignedDifference(outsideMap, insideMap, result + start, plane);
    }
  return true;
}
