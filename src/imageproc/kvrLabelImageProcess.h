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
// Index kernels (lists of linear offsets relative to a voxel, as the
// kvrImageInfo::ConstructIndexOffset* builders make them) are read as per-axis
// steps: each offset is split once into steps along x, y, z and t (the split is
// unique while every step is below half its axis; a remaining tie takes the
// smaller step on the slower axis). An offset is applied to a voxel only when
// the target stays on the grid on every axis and in the same time frame, so
// nothing wraps across a row, slice or frame end.
//
// Sources: kvrLabelImageProcess.cpp (relabelling, sums, statistics,
// probability conversions), kvrLabelImageProcessMaps.cpp (probability and
// distance maps), kvrLabelImageProcessSurface.cpp (surfaces and index-kernel
// morphology), kvrLabelImageProcessWhs.cpp (whole-heart label images).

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
  // ---- probability and distance maps ----------------------------------------
  // Per-label probability images probs[0..n-1] (the caller's objects, re-created
  // on the label grid as needed) whose values sum to 1 over the labels wherever
  // any label reaches (elsewhere 0). Equal widths (mm) use the distance method,
  // others Gaussian smoothing of each label's indicator divided by 1000. False
  // for null arrays or an unusable label image.
  static bool LabelOP_GenerateLabelProbilityImages(const kvrImageDataT<short>& label, int n, const short* labels,
                                                   kvrImageDataT<float>* probs, float sigmaX, float sigmaY,
                                                   float sigmaZ);
  // exp(-d^2 / (2 sigma^2)) of the Euclidean distance d (mm) to each label,
  // normalised over the labels; multi-frame label images frame by frame.
  // dimension states the caller's dimension: 2 prints a message on standard
  // output and gives false, anything but 3 gives false.
  static bool LabelOP_GenerateLabelProbilityImagesUsingDistanceTransform(const kvrImageDataT<short>& label, int n,
                                                                        const short* labels,
                                                                        kvrImageDataT<float>* probs, float sigma,
                                                                        int dimension);
  // Gaussian smoothing of each label's indicator scaled to [0, 1] by its own
  // minimum and maximum (a label filling the image becomes 1, an absent one 0),
  // normalised over the labels.
  static bool LabelOP_GenerateLabelProbilityImagesUsingGaussianSmooth(const kvrImageDataT<short>& label, int n,
                                                                     const short* labels,
                                                                     kvrImageDataT<float>* probs, float sigmaX,
                                                                     float sigmaY, float sigmaZ);
  // Divides each of the n images by their voxel-wise sum. False for n < 1, a
  // null array, or an image without pixels or on another grid than probs[0].
  static bool ImageOP_NormalizeProbilityImages(int n, kvrImageDataT<float>* probs);
  // Signed distance (mm) to the region of labels in [lo, hi]: negative inside,
  // positive outside, re-created on the label grid; whole frames (3-D) or
  // slice by slice (2-D). Frames or slices without the range are 0.
  static bool LabelOP_DistanceMapUsingDistanceTransform(const kvrImageDataT<short>& label, short lo, short hi,
                                                        kvrImageDataT<float>& out, bool sliceBySlice);

  // ---- voxel tests on the six face neighbours (nb holds six labels) ----------
  // All are false when the centre is outside range. The ranges are two ints
  // (lo, hi) compared as 16-bit values.
  // Some neighbour lies outside range.
  static bool IsSurface7Points(const short* nb, short centre, const int* range);
  // Some neighbour lies in neighbourRange.
  static bool IsSurface7PointsWithNeighbour(const short* nb, short centre, const int* range,
                                            const int* neighbourRange);
  // No neighbour in the excluded range(s), and some neighbour outside range.
  static bool IsSurface7PointsWithoutNeighbour(const short* nb, short centre, const int* range,
                                               const int* excludedRange);
  static bool IsSurface7PointsWithoutNeighbour(const short* nb, short centre, const int* range,
                                               const int* excludedRange1, const int* excludedRange2);

  // ---- surfaces ------------------------------------------------------------------
  // Inner voxels (the outermost rows, columns and slices are never written)
  // of surface: backgroundValue where the label is 0, interiorValue where all
  // face neighbours (in-plane for 2-D images) hold the same label, otherwise
  // surfaceValue, or the voxel's own label when surfaceValue is 0. surface is
  // re-created on the label grid when it lies on another one. Null or empty
  // input: "error: empty images" on standard output and false.
  static bool LabelOP_ComputeSurface(const kvrImageDataT<short>* label, kvrImageDataT<short>* surface,
                                     short surfaceValue, short backgroundValue, short interiorValue);
  // Inner voxels of surface: surfaceValue where the label is labelA with a face
  // neighbour labelB, otherwise otherValue. False for null images or images on
  // different grids.
  static bool LabelOP_ComputeSurfaceBetweenTwoLabelValues(const kvrImageDataT<short>* label,
                                                          kvrImageDataT<short>* surface, short labelA, short labelB,
                                                          short surfaceValue, short otherValue);

  // ---- index-kernel morphology -------------------------------------------------
  // A voxel of labelValue is a border voxel when one of its neighbour offsets
  // reaches a voxel holding background (useBackground) or any other value than
  // labelValue (!useBackground); neighbourhoods are read from a copy taken
  // before any write. Erosion: every kernel offset of a border voxel that
  // reaches labelValue sets it to 0. Dilation: every kernel offset of a border
  // voxel that reaches a voxel currently 0 sets it to labelValue. False only
  // for an image without voxels or a negative count with a null list.
  static bool LabelOP_ErodeUsingIndexKernal(kvrImageDataT<short>& image, short labelValue, int neighbourCount,
                                            const int* neighbourOffsets, bool useBackground, short background,
                                            int kernelCount, const int* kernelOffsets);
  static bool LabelOP_DilateUsingIndexKernal(kvrImageDataT<short>& image, short labelValue, int neighbourCount,
                                             const int* neighbourOffsets, bool useBackground, short background,
                                             int kernelCount, const int* kernelOffsets);

  // ---- whole-heart label images ------------------------------------------------
  // Every voxel whose label is not of interest (kvrStructCardWhsVolumeLabels)
  // becomes 0. False for an image without voxels.
  static bool WHSLabelOP_RemoveUninterestLabels(kvrImageDataT<short>& label);
  // Merges the aorta labels 821 and 823 into 820 and the PA labels 850-855 into
  // 850, finds where the aorta touches the LV (500) and the PA the RV (600)
  // within two voxels, and relabels aorta voxels farther than aortaLimit mm
  // from the centre of the aorta's meeting points 823, PA voxels farther than
  // paLimit from theirs 853. Limits that are not positive become 41 mm. A
  // vessel without meeting points gets a warning and is only merged. False for
  // an image that is not 3-D or has no voxels.
  static bool WHSLabelOP_LimitGreatVesselRange(kvrImageDataT<short>& label, float aortaLimit, float paLimit);
  // Surface labels and surface classes of the structures of a 3-D atlas
  // label image (the two outputs are re-created on the atlas grid when they lie
  // on another one; otherwise only the surface voxels are written).
  static bool WHSLabelOP_GenerateSurface(kvrImageDataT<short>& atlasLabel, kvrImageDataT<short>& surfaceClass,
                                         kvrImageDataT<short>& surfaceLabel);
  // Count-weighted mean of the intensity deviations in bands of bandRadius
  // voxels around the surfaces of the labels 500, 420, 600, 550, 820, 850 and
  // 205, and in background bands of backgroundBandRadius voxels next to 205
  // and to 600 (their counts scaled to the label bands' width).
  static bool WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(kvrImageDataT<short>& intensity,
                                                              kvrImageDataT<short>& label, float& stdev,
                                                              float bandRadius, float backgroundBandRadius);
  // Paints shellLabel into the background voxels within thickness mm of every
  // sourceLabel voxel that has a background face neighbour (in-plane
  // neighbours and a disc with inPlane). False, image unchanged, for a
  // thickness that is negative or not finite, or an image without voxels.
  static bool WHSLabelOP_GenerateRVMyo(kvrImageDataT<short>& label, float thickness, short sourceLabel,
                                       short shellLabel, bool inPlane);
  // Removes the parts of targetLabel thinner than about thickness mm (an
  // opening by face steps; keepLabel voxels count as part of the structure
  // and are never grown into). False as for WHSLabelOP_GenerateRVMyo.
  static bool WHSLabelOP_RemoveRVMyo(kvrImageDataT<short>& label, float thickness, short targetLabel,
                                     short keepLabel, bool inPlane);
  // Slice by slice over the slices holding ringLabel: every innerLabel voxel
  // whose in-plane neighbour (one voxel step) holds touchLabel1 or touchLabel2
  // becomes ringLabel, and so does that neighbour. False for an image without
  // voxels or without ringLabel.
  static bool MSCLabelOP_DonutShapeLvMyo(kvrImageDataT<short>& label, short innerLabel, short touchLabel1,
                                         short ringLabel, short touchLabel2);

  // ---- per-axis steps of index offsets ----------------------------------------------
  struct IndexStep {
    int dx, dy, dz;
    bool sameFrame;       // false: the offset leaves the time frame
    std::int64_t linear;  // the offset as a linear index
  };
  // Splits each of n linear offsets into steps along the axes of info.
  static std::vector<IndexStep> DecomposeIndexOffsets(const kvrImageInfo& info, int n, const int* offsets);
  // Steps of the offsets within radius millimetres (centre included), as
  // ConstructIndexOffsetSphere (3-D) or ConstructIndexOffset2DCirc (in-plane)
  // select them, built from per-axis steps; steps longer than the grid are
  // left out, as they never reach a voxel. Empty for a radius that is
  // negative or not finite.
  static std::vector<IndexStep> BallSteps(const kvrImageInfo& info, float radius, bool inPlane);
  // Face-neighbour steps: centre, +z, -z, +y, -y, +x, -x (in-plane: centre,
  // +y, -y, +x, -x).
  static std::vector<IndexStep> NeighbourSteps(const kvrImageInfo& info, bool inPlane);

 private:
  // probs[k][i] /= sum[i] + 1e-20 for every voxel of sum.
  static void NormaliseBySum(int n, kvrImageDataT<float>* probs, const kvrImageDataT<float>& sum);
  // The smoothing method, with min-max or plain (divide by 1000) scaling.
  static bool SmoothedLabelProbabilities(const kvrImageDataT<short>& label, int n, const short* labels,
                                         kvrImageDataT<float>* probs, float sigmaX, float sigmaY, float sigmaZ,
                                         bool minMax);
  // Voxel count of an image whose grid describes its buffer; 0 otherwise.
  static std::int64_t GridVoxels(const kvrImageDataT<short>& image);
  // Two images on one grid (dimension, size, spacing), both with their pixels.
  static bool SameGrid(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b);
  // Index of the voxel a step leads to from (x, y, z) of a grid of sizes n,
  // or -1 when it leaves the grid or the frame; i is the voxel's own index.
  static std::int64_t StepTarget(const IndexStep& s, const int* n, int x, int y, int z, std::int64_t i) {
    if (!s.sameFrame) return -1;
    const long long tx = static_cast<long long>(x) + s.dx, ty = static_cast<long long>(y) + s.dy,
                    tz = static_cast<long long>(z) + s.dz;
    if (tx < 0 || tx >= n[0] || ty < 0 || ty >= n[1] || tz < 0 || tz >= n[2]) return -1;
    return i + s.linear;
  }
  // Calls act(x, y, z, i) for every voxel of labelValue in copy (the image's
  // values, grid n) that has a neighbour step reaching background
  // (useBackground) or another value than labelValue.
  template <class Act>
  static void ForEachBorderVoxel(const int* n, const std::vector<short>& copy, short labelValue,
                                 const std::vector<IndexStep>& neighbours, bool useBackground, short background,
                                 Act act) {
    std::int64_t i = 0;
    for (int t = 0; t < n[3]; ++t)
      for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
          for (int x = 0; x < n[0]; ++x, ++i) {
            if (copy[static_cast<std::size_t>(i)] != labelValue) continue;
            for (const IndexStep& s : neighbours) {
              const std::int64_t j = StepTarget(s, n, x, y, z, i);
              if (j < 0) continue;
              const short v = copy[static_cast<std::size_t>(j)];
              if (useBackground ? v == background : v != labelValue) {
                act(x, y, z, i);
                break;
              }
            }
          }
  }
  // One erosion (erode) or dilation pass; returns the number of voxels changed.
  static std::int64_t MorphWithSteps(kvrImageDataT<short>& image, short labelValue,
                                     const std::vector<IndexStep>& neighbours, bool useBackground, short background,
                                     const std::vector<IndexStep>& kernel, bool erode);
  // The index-kernel operations behind the two public ones.
  static bool KernelMorphology(kvrImageDataT<short>& image, short labelValue, int neighbourCount,
                               const int* neighbourOffsets, bool useBackground, short background, int kernelCount,
                               const int* kernelOffsets, bool erode);
};
