#pragma once
// The record that carries a registration run: images and their pristine
// copies, metrics and the metric container, the transformation under
// registration and its finite-difference steps, and the per-level settings.
//
// The record is large (it holds fixed arrays of images): allocate it with new,
// never copy it. Lifecycle: construct, InitRegistrationStruct, fill (option
// parsers), run the levels (iCurrentRegistration set before each level),
// FreeRegistrationStruct, destroy.
//
// Fields are public and may be read freely. Values that are addressed by a
// level, metric or pair index should be stored through the checked setters
// below, which refuse an index outside the fixed capacities instead of writing
// past an array.

#include <cmath>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImagePairRelation.h"
#include "kvrIntensityLevelMap.h"
#include "kvrRegistrationLimits.h"
#include "kvrStructFFDReg.h"
#include "kvrStructLocalAffineReg.h"
#include "kvrStructMetricContainer.h"
#include "kvrStructMultiImage.h"
#include "kvrStructMultiSliceReg.h"
#include "kvrStructPhaseReg.h"
#include "kvrVectorUtils.h"

class kvrMetricBase;
class kvrMetricContainer;
class kvrTransformBase;

// Which image of an extra pair GetOtherImage addresses.
enum kvrOtherImageRole { KVR_OTHER_TEST = 0, KVR_OTHER_REF = 1, KVR_OTHER_TEST_MASK = 2, KVR_OTHER_REF_MASK = 3 };

class kvrRegistrationStruct {
 public:
  // Owned pointers start null and every default is set (InitRegistrationStruct),
  // iDimension is 0.
  kvrRegistrationStruct();
  // Releases whatever the record still owns (FreeRegistrationStruct).
  ~kvrRegistrationStruct();

  // Every field to its default; owned pointers become null without being
  // released (call FreeRegistrationStruct first on a record in use).
  // iDimension is left as it is.
  void InitRegistrationStruct();
  // Deletes every owned object and sets its pointer to null; safe to repeat.
  void FreeRegistrationStruct();

  // fRegriddingSampling, its x, y and z first set to 2 when any of them is 0.
  float* GetRegriddingSamplingWorld();
  // Grid spacing of fields that concatenate the running transformation (the
  // same entries and rule as GetRegriddingSamplingWorld).
  float* GetForwardConcatenationSamplingWorld();

  // ---- region set-ups of locally affine and local-matrix registration --------
  // All of them work on stLocalAffineReg. Every region image, force mask and
  // local-force image must lie on the grid of working region 0 (size and
  // spacing); a mismatch, or a region count outside 1..256, gives an
  // "error: " line and -1 (false).
  //
  // Working regions from the input regions: copied while pLocalMatrices[0] is
  // null, otherwise each input region moved by its accumulated matrix (nearest
  // label at the inverse-mapped point; a null matrix moves by the identity);
  // then InitLocallyAffineNoneOverlap. Returns its count.
  int InitLocallyMatrixRegionsWithinConcatenationFromCopies();
  // The same, the force masks moved too (into imageLocalForceMasksWork), then
  // InitLocallyAffineNoneOverlap and ReComputeLocalGradientRegions. Returns the
  // count of InitLocallyAffineNoneOverlap.
  int InitLocallyAffineRegionsFromCopies();
  // Makes the working regions disjoint and fMinimalDistance apart (first
  // volume only): voxels shared by two or more regions, dilated by half the
  // minimal distance, are cleared from every region; then every voxel of a
  // region that lies within the band of width fMinimalDistance around another
  // region (bands taken before clearing) is cleared. Returns the number of
  // voxels cleared, summed over the regions.
  int InitLocallyAffineNoneOverlap();
  // Local-force region of each working region i: the region (or, for a
  // dilation of -1, its moved force mask) plus a ring of ceil(dilation /
  // spacing x) voxels that enters no region, cut by the target-mask copy.
  bool ReComputeLocalGradientRegions();

  // Prepares the images of level iCurrentRegistration: re-smooths the target
  // and the source from their pristine copies when the level is 0 or its
  // x, y, z sampling differs from the previous level's, restores the target
  // mask, and hands the images to the container and every weighted metric.
  // A re-smoothed source is resampled (cubic B-spline) through the forward
  // concatenation when there is one. In the concatenation mode
  // (iLocalTransformMode 1) a pending forward concatenation is first folded
  // into the concatenated field, and the target, its free-form copy and its
  // mask are forward-transformed through that field at every level before the
  // target is smoothed. False when the level is outside 0..19 (nothing done),
  // a pristine copy is missing (that image is left as it is) or the fields
  // cannot be composed.
  bool RegForwardTransformNScaleGaussianForMultiResolution();

  // Gaussian sigmas in voxels for one image of a level: per axis i below
  // dimension, a negative smoothing derives the sigma from the sampling
  // (r = sampling_i / spacing_i, sigma = sqrt(r*r - 1) / 3 when r > 1, else 0),
  // otherwise sigma = smoothing / spacing_i. Axes with a spacing that is not
  // positive, or a result that is not finite, get 0. Four entries are written.
  static void ComputeSmoothingSigmas(float smoothing, const float* sampling, const float* spacing,
                                     int dimension, float* sigma);

  // The metric slot as a container when it holds one ("_CONTAINER_"), else null.
  kvrMetricContainer* GetMetricContainer() const;

  // ---- staged registrations: composed fields -----------------------------------
  // Folds the pending composed field (pTransformConcatenatedField, applied
  // first) and the forward concatenation into one displacement field on the
  // grid of pImageTestCopy, which becomes the forward concatenation and the
  // metric slot's forward-composed transformation; the pending field is
  // released. Nothing happens without a pending field; without pImageTestCopy,
  // or when the field cannot be made, an "error: " line and nothing changed.
  void ComposeForwardRegridingToOneVariable();
  // Re-samples the source-side working images from their pristine copies
  // through the forward concatenation (an identity when there is none) onto
  // grids that start at each image's first voxel and cover the larger of the
  // target's and the source's extents: the source image (linear; mirrored
  // borders with phase features), its mask (nearest, then dilated by
  // fMaskRefDilate mm), the extra pairs (only with a concatenation), the
  // free-form source mask (nearest, dilated by the level's fFFDPerLevel) and
  // the volume mask (linear). Without pImageTestCopy or pImageRefCopy an
  // "error: " line and nothing changed.
  void BackwardTransformRefCopiesByConcatenatedTransforms();
  // Reads a 16-bit image of percentages into a float weight image (value/100
  // per voxel). False when the file cannot be read.
  static bool ReadShortImageToWeightFloatImage(kvrImageDataT<float>& weight, std::string name);

  // A metric that refers to `old` as its forward-composed transformation, or
  // (volume-constraint metric) as its regridding transformation, refers to
  // `replacement` (null allowed) instead: called before `old` is released.
  static void ReplaceTransformInMetric(kvrMetricBase* metric, const kvrTransformBase* old,
                                       kvrTransformBase* replacement);
  // The same for the metric slot and every metric of the record.
  void ReplaceTransformInMetrics(const kvrTransformBase* old, kvrTransformBase* replacement);

  // ---- checked storage -------------------------------------------------------
  static bool IsValidLevel(int level) { return level >= 0 && level < kvr::REG_MAX_LEVELS; }
  // levels[level] = value; false with an "error: " line for a level outside 0..19.
  template <class T>
  static bool SetLevelValue(T (&levels)[kvr::REG_MAX_LEVELS], int level, T value);
  // After count values (0 < count < 20) levels count..19 repeat level count-1;
  // other counts change nothing.
  template <class T>
  static void FillLevelsForward(T (&levels)[kvr::REG_MAX_LEVELS], int count);
  // The first n (1..4) sampling values of a level.
  bool SetLevelSampling(int level, const float* values, int n);
  // FillLevelsForward on the sampling, all four axes.
  void FillSamplingForward(int count);
  // After the option parsers: FillSamplingForward and FillLevelsForward on the
  // step lengths, line searches, regular rates and step counts, each with the
  // number of levels its option gave.
  void FillLevelSettingsForward(int cSampling, int cLength, int cLineSearch, int cRegular, int cSteps);
  // Deletes the metric held at index (0..9) and stores metric there (null
  // allowed). On a bad index nothing changes and the caller keeps metric.
  bool ReplaceMetric(int index, kvrMetricBase* metric);
  bool SetMetricWeight(int index, float weight);
  // Weight of extra pair `pair` (1..9): fOtherMetricWeights[pair-1] and
  // fMetricWeights[pair].
  bool SetOtherMetricWeight(int pair, float weight);
  // Number of extra pairs, 0..9.
  bool SetNoOfOtherMetrics(int n);
  // An image of extra pair `pair` (1..9), its working image or (pristine) its
  // copy; null with an "error: " line for a bad pair.
  kvrImageDataT<short>* GetOtherImage(kvrOtherImageRole role, int pair, bool pristine = false);

  // ---- multi-slice orientation ----------------------------------------------
  // With bMultiSlice (and not bMultiSliceFFD) the run takes place in a world
  // frame whose axes are the target's grid axes. M is the target's rotation
  // (stMultiSliceReg.infoTest) as a homogeneous matrix. Forward, by item:
  //   "imageinfo"    keep the geometry of pImageTestCopy / pImageRefCopy
  //   "test"         target images and masks: grid-to-world := M^-1 x grid-to-world
  //   "ref"          source images, masks and volume mask: the same
  //   "preaffine"    a transformation read from a file (iPreType 0): T := M^-1 T M
  //   "prelocaff"    the same for its global and each local affine
  //   "pretransform" "prelocaff" for kind 10, "preaffine" for kinds 0, 1, 2, 5
  //   "locregion"    the region images of the local set-ups
  //   "mimgtest" / "mimgref" the images of the extra pairs
  // A recognised item gives true even when its condition left everything as
  // it was; false for an unknown item, without multi-slice, with the
  // free-form multi-slice flag, for a singular stored rotation, or for a
  // pre-transformation that is not affine. Restore (forward false, item not
  // read) turns every image back and the optimised transformation into the
  // world frame (T := M T M^-1; local affines get their distance maps
  // recomputed); false without a transformation or for one that is neither
  // affine nor locally affine (the images are turned back anyway).
  bool ChangeTestImagesNOR_RefImage_Trans(bool forward, std::string item);
  // True when a region of interest was given: any of the first three entries
  // of iRoiFrom or iRoiTo is non-zero (the t entries are not looked at).
  bool IsRoiActive() const;
  // Hands the intensity-range mode (and, for mode 5, the preset ranges) to the
  // metric slot when it holds a mutual-information metric; when it holds a
  // container, only mode 5 reaches its metric 0 (if that is a weighted
  // mutual-information metric).
  void EndSetRegArg();
  // Sets the preset intensity ranges of the target and the source in pixels
  // (sIntensityRangeTest, sIntensityRangeRef) from the range given in the
  // files' units (fIntensityRangePreset) through each image's rescale; the
  // lower bound rounded down, the upper up. Nothing without mode 5.
  void PresetIntensityRangesInPixels();
  // grid-to-world := A x grid-to-world (orientation, origin and world-to-grid
  // follow); pixels untouched. False for a null or empty image.
  template <class T>
  static bool ImageI2WMatrixLeftMultiplyByMatrix(kvrImageDataT<T>* image, const kvr::kvrmat44& A);
  // grid-to-world := inverse of (world-to-grid x A). False for a null or empty
  // image.
  template <class T>
  static bool ImageW2IMatrixRightMultiplyByMatrix(kvrImageDataT<T>* image, const kvr::kvrmat44& A);

  // ---- fields ----------------------------------------------------------------
  bool bMultiSlice;
  kvrStructMultiSliceReg stMultiSliceReg;
  bool bMultiSliceFFD;
  kvrTransformBase* pTransformInitial;
  kvrImageDataT<short>* pImageTestCopy;
  // The target's grid as its file stores it, where the run takes it
  // otherwise (a single slice made a 2-D plane beside a 2-D image): the
  // result is resampled onto this grid (kvr::RegTargetCopyAsStored).
  bool bTargetAsStored;
  kvrImageInfo infoTargetAsStored;
  // How the target and the source relate, decided by the front ends'
  // set-up on the images as read (kvr::RegDecidePairRelation), before any is
  // taken as 2-D, laid flat or moved: their kinds, headers or pixel order,
  // the pixel size a picture is taken on, whether the start is read in pixel
  // order. Undecided, kvrTargetCentredWorld decides on the record's images
  // as they are.
  kvrImagePairRelation pairRelation;
  // A slab with no placement given as the target beside a single slice: the
  // slab as read, while imageTest holds its middle plane for the run
  // (kvr::RegDecidePairRelation); the result image is written on its grid.
  // Empty otherwise.
  kvrImageDataT<short> imageTestSlab;
  kvrImageDataT<short>* pImageTestMaskCopy;
  kvrImageDataT<short>* pImageRefCopy;
  kvrImageDataT<short>* pImageRefWork;
  kvrImageDataT<short>* pImageRefMaskCopy;
  kvrImageDataT<short>* pImageMaskForRefVolumeCopy;
  kvrTransformBase* pTransformForwardConcatenation;
  int iLocalTransformMode;
  kvrTransformBase* pTransformConcatenatedField;
  bool bRegriddingTransformToMetric;
  kvrStructMetricContainer stMetricContainer;
  kvrStructPhaseReg stPhaseReg;
  // The metric optimised: the program puts a kvrMetricContainer here, other
  // front ends a plain metric (tell them apart by the type string).
  kvrMetricBase* pMetricContainer;
  kvrTransformBase* pTransform;
  kvrTransformBase* pTransformDifferential;
  kvrImageDataT<short> imageTest;
  kvrImageDataT<short> imageTestMask;
  float fMaskTestDilate;
  kvrImageDataT<short> imageRef;
  kvrImageDataT<short> imageRefMask;
  float fMaskRefDilate;
  kvrStructMultiImage stMultiImage;
  float fSmoothTest[kvr::REG_MAX_LEVELS];
  float fSmoothRef[kvr::REG_MAX_LEVELS];
  int iDimension;
  std::string strPreTransformFile;
  int iRoiFrom[4];
  int iRoiTo[4];
  std::string strSaveName;
  // The image files the front end read (targets, sources, masks): no result
  // file may replace one of them.
  std::vector<std::string> strInputImageFiles;
  bool bSaveImage;
  bool bComputeInverse;
  int iNoOfRegistrations;
  int iCurrentRegistration;
  float fSampling[kvr::REG_MAX_LEVELS][4];
  float fWeightingVolumeFromRef;
  kvrImageDataT<short> imageMaskForRefVolume;
  float fStandardDeviationRef;
  float fWeightingVolumeFromTest;
  kvrImageDataT<short> imageMaskForTestVolume;
  float fStandardDeviationTest;
  int iTransType;
  int iPreType;
  float fPreScaling[4];
  float fPreRotation[4];
  float fPreTranslation[4];
  float fPreRotationCentre[4];
  float fDiffStepSkew;
  float fDiffStepTranslation[4];
  float fDiffStepScaling[4];
  float fDiffStepRotation[4];
  bool bCBPlusFour;
  float fCBPlusFourTest[6][4];
  float fCBPlusFourRef[6][4];
  kvrStructLocalAffineReg stLocalAffineReg;
  kvrStructFFDReg stFFDReg;
  float fRegriddingPortion;
  bool bDiffeomorphic;
  float fRegriddingSampling[4];
  float fRegularRate[kvr::REG_MAX_LEVELS];
  float fStepLength[kvr::REG_MAX_LEVELS];
  int iLineSearch[kvr::REG_MAX_LEVELS];
  int iSteps[kvr::REG_MAX_LEVELS];
  int iNormaliseLocalMagnitude[kvr::REG_MAX_LEVELS];
  // The target mask as handed to level 0 (after any dilation), taken by the
  // per-level preparation at level 0; whenever a later level rebuilds the
  // target image, imageTestMask is restored from it, so a mask that a metric
  // resampled to a coarse level's grid does not carry into finer levels. Owned.
  kvrImageDataT<short>* pImageTestMaskDilatedCopy;
  // When the main similarity is mutual information, the target and the
  // source of few intensity levels are smoothed and handed to the metrics in
  // units of their level spacing (kvrIntensityLevelMap, worked out from the
  // pristine copies at level 0), so that the histograms see a mask or a
  // label image the same whatever values its file stored it as; the metrics
  // are told the level units and take -MIIB 5 ranges mapped the same way.
  // The pristine copies, and so the results, keep the file's values.
  kvrIntensityLevelMap levelMapTest, levelMapRef;

 private:
  static void ReportBadIndex(const char* what, int index, int lo, int hi);
  bool SmoothTarget(bool resmooth);
  // Fills working region i (and, with masks, its moved force mask).
  bool SetUpWorkingRegion(int i, bool moved, bool masks);
  int SetUpLocalRegions(bool masks);
  // Concatenation mode: folds a pending forward concatenation into the
  // concatenated field, then forward-transforms the pristine target, its
  // free-form copy and its mask through that field (forwarded true). False,
  // with an "error: " line, when that cannot be done.
  bool ForwardTransformTargetImages(bool& forwarded);
  // input splatted through the one-element list into output (given the
  // input's grid); voxels nothing reached are filled from their neighbours,
  // those still empty get finalValue.
  static void SplatImage(const kvrImageDataT<short>* input, kvrImageDataT<short>* output,
                         const kvrTransformBase* const* list, short finalValue);
  bool SmoothSource(bool resmooth);
  void HandImagesToMetrics();
  // The level units (and mapped preset ranges) of levelMapTest and
  // levelMapRef for a mutual-information metric handed imageTest and imageRef.
  void HandLevelUnitsToMetric(kvrMetricBase* metric) const;
  // Creates out on the extended grid of image (its spacing and geometry, the
  // sizes covering extent) with the given dimension.
  // Hands the image a copy of its geometry whose grid-to-world matrix is g2w.
  template <class T>
  static void SetGridToWorld(kvrImageDataT<T>* image, const float (&g2w)[4][4]);
  static bool NewOnExtendedGrid(kvrImageDataT<short>& out, const kvrImageDataT<short>& image, const float* extent,
                                int dimension);

  kvrRegistrationStruct(const kvrRegistrationStruct&) = delete;
  kvrRegistrationStruct& operator=(const kvrRegistrationStruct&) = delete;
};

template <class T>
bool kvrRegistrationStruct::SetLevelValue(T (&levels)[kvr::REG_MAX_LEVELS], int level, T value) {
  if (!IsValidLevel(level)) {
    ReportBadIndex("registration level", level, 0, kvr::REG_MAX_LEVELS - 1);
    return false;
  }
  levels[level] = value;
  return true;
}

template <class T>
void kvrRegistrationStruct::FillLevelsForward(T (&levels)[kvr::REG_MAX_LEVELS], int count) {
  if (count <= 0 || count >= kvr::REG_MAX_LEVELS) return;
  for (int i = count; i < kvr::REG_MAX_LEVELS; ++i) levels[i] = levels[count - 1];
}

template <class T>
void kvrRegistrationStruct::SetGridToWorld(kvrImageDataT<T>* image, const float (&g2w)[4][4]) {
  kvrImageInfo* info = nullptr;
  image->GetImageInfo()->CloneTo(info);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info->fImageToWorldMatrix[r][c] = g2w[r][c];
  info->UpdateOrientationInfo(3);
  image->SetImageInfo(info);
  delete info;
}

template <class T>
bool kvrRegistrationStruct::ImageI2WMatrixLeftMultiplyByMatrix(kvrImageDataT<T>* image, const kvr::kvrmat44& A) {
  if (image == nullptr || image->IsEmpty()) return false;
  float out[4][4];
  kvr::MultiplyMatrix(&out[0][0], &A.m[0][0], &image->GetImageInfo()->fImageToWorldMatrix[0][0], 4);
  // A singular result would leave the image without a world-to-grid mapping.
  const float det = kvr::DeterminentMatrix3D(&out[0][0], 4);
  if (!(std::fabs(det) > 0) || !std::isfinite(det)) return false;
  SetGridToWorld(image, out);
  return true;
}

template <class T>
bool kvrRegistrationStruct::ImageW2IMatrixRightMultiplyByMatrix(kvrImageDataT<T>* image, const kvr::kvrmat44& A) {
  if (image == nullptr || image->IsEmpty()) return false;
  kvr::kvrmat44 w2i;
  kvr::MultiplyMatrix(&w2i.m[0][0], &image->GetImageInfo()->fWorldToImageMatrix[0][0], &A.m[0][0], 4);
  kvr::MatrixOP_InvertMatrix4D3D(w2i, w2i);
  if (w2i.m[3][3] == 0) return false;  // singular: keep the geometry
  SetGridToWorld(image, w2i.m);
  return true;
}
