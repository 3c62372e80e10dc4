#include "kvrRegistrationStruct.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageModelingBaseT.h"
#include "kvrImageProcessGaussianT.h"
#include "kvrLabelImageProcess.h"
#include "kvrMorphologyT.h"
#include "kvrImageProcessPhaseT.h"
#include "kvrImageFileUtils.h"
#include "kvrImageTransformByList.h"
#include "kvrMetricBase.h"
#include "kvrMetricContainer.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricMIConstraint.h"
#include "kvrTransformBase.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"

namespace {

// Threshold for a metric weight to count: |w| must exceed 1e-20, so a weight of 1e-21 makes
// HandImagesToMetrics skip that metric.
constexpr float kWeightPresent = 1e-20f;

// fabs makes a negative weight count as present; only magnitudes at or below the threshold count
// as absent.
bool WeightPresent(float w) { return std::fabs(w) > kWeightPresent; }

// Deletes every distinct non-null pointer of the list once and nulls them all,
// so that an object stored in two fields is not released twice.
template <class T>
void DeleteOnce(std::vector<T**> fields) {
  // Pointers already deleted; the linear search is enough for the short field lists passed here.
  std::vector<T*> done;
  for (T** field : fields) {
    T* p = *field;
    // A pointer seen before is skipped but its field is still nulled below, so every listed field
    // ends up null.
    if (p != nullptr && std::find(done.begin(), done.end(), p) == done.end()) {
      done.push_back(p);
      delete p;
    }
    *field = nullptr;
  }
}

template <class T>
void FillArray(T* array, int n, T value) {
  std::fill(array, array + n, value);
}

// Gaussian smoothing of input into output with the given sigmas in voxels; the
// output takes the input's grid (a metric may have resampled or cropped it in
// place since the last level).
bool SmoothImage(kvrImageDataT<short>* input, kvrImageDataT<short>* output, const float* sigma) {
  // Sigmas are in voxels per axis, as ComputeSmoothingSigmas produces them; a sigma of 0 is passed
  // through unchanged to the filter.
  kvrImageProcessGaussianT<short, short> gaussian;
  gaussian.SetSigmas(sigma);
  gaussian.SetImage(input, output);
  // The filter's success decides the result; the callers combine it with their own status.
  return gaussian.Evaluate();
}

}  // namespace

// iDimension is set here and every other member in InitRegistrationStruct.
kvrRegistrationStruct::kvrRegistrationStruct() : iDimension(0) { InitRegistrationStruct(); }

// All owned objects go through FreeRegistrationStruct, which deduplicates shared pointers.
kvrRegistrationStruct::~kvrRegistrationStruct() { FreeRegistrationStruct(); }

// Only assigns defaults and never deletes, so on a struct that already owns objects
// FreeRegistrationStruct has to run first or those objects are lost.
void kvrRegistrationStruct::InitRegistrationStruct() {
  using namespace kvr;
  bMultiSlice = false;
  bMultiSliceFFD = false;
  pTransformInitial = nullptr;
  pImageTestCopy = nullptr;
  bTargetAsStored = false;
  infoTargetAsStored = kvrImageInfo();
  pairRelation = kvrImagePairRelation();
  pImageTestMaskCopy = nullptr;
  pImageRefCopy = nullptr;
  pImageRefWork = nullptr;
  pImageRefMaskCopy = nullptr;
  pImageMaskForRefVolumeCopy = nullptr;
  pTransformForwardConcatenation = nullptr;
  iLocalTransformMode = 0;
  pTransformConcatenatedField = nullptr;
  bRegriddingTransformToMetric = false;

  // Every metric slot starts empty with weight 1, so a metric stored later is used unless its
  // weight is set to (near) zero.
  FillArray(stMetricContainer.pMetrics, REG_MAX_METRICS, static_cast<kvrMetricBase*>(nullptr));
  FillArray(stMetricContainer.fMetricWeights, REG_MAX_METRICS, 1.0f);
  stMetricContainer.iIntensityRangeMode = 1;
  FillArray(stMetricContainer.sIntensityRangeTest, 2, static_cast<short>(0));
  FillArray(stMetricContainer.sIntensityRangeRef, 2, static_cast<short>(0));
  FillArray(stMetricContainer.fIntensityRangePreset, 2, 0.0f);
  FillArray(stMetricContainer.fMMIPerLevel, REG_MAX_LEVELS, 1.0e20f);

  stPhaseReg.bPhase = false;
  // The three phase similarity weights start equal and sum to 1.
  FillArray(stPhaseReg.fPhaseSimilarityWeighting, 3, 1.0f / 3.0f);
  stPhaseReg.pProcPhaseTest = nullptr;
  stPhaseReg.pProcPhaseRef = nullptr;

  pMetricContainer = nullptr;
  pTransform = nullptr;
  pTransformDifferential = nullptr;
  fMaskTestDilate = 0;
  fMaskRefDilate = 0;

  stMultiImage.iNoOfOtherMetrics = 0;
  FillArray(stMultiImage.fOtherMetricWeights, REG_MAX_OTHER_PAIRS, 1.0f);

  // Smoothing 0 per level: ComputeSmoothingSigmas then gives sigma = 0 / spacing = 0 on every
  // axis, i.e. no smoothing unless a level is configured.
  FillArray(fSmoothTest, REG_MAX_LEVELS, 0.0f);
  FillArray(fSmoothRef, REG_MAX_LEVELS, 0.0f);
  strPreTransformFile.clear();
  FillArray(iRoiFrom, 4, 0);
  FillArray(iRoiTo, 4, 0);
  strSaveName.clear();
  strInputImageFiles.clear();
  bSaveImage = true;
  bComputeInverse = false;
  iNoOfRegistrations = 0;
  iCurrentRegistration = 0;
  // Sampling 3 on all four axes for every level; with all levels equal, only level 0 resmooths,
  // since resmoothing follows a change of sampling.
  for (auto& level : fSampling) FillArray(level, 4, 3.0f);
  fWeightingVolumeFromRef = 0;
  fStandardDeviationRef = 0;
  fWeightingVolumeFromTest = 0;
  fStandardDeviationTest = 0;
  iTransType = 0;
  // Any value other than 0 makes the pre-transform items of ChangeTestImagesNOR_RefImage_Trans
  // return true without turning anything.
  iPreType = 11;
  FillArray(fPreScaling, 4, 1.0f);
  FillArray(fPreRotation, 4, 0.0f);
  FillArray(fPreTranslation, 4, 0.0f);
  FillArray(fPreRotationCentre, 4, 0.0f);
  fDiffStepSkew = 1.0f;
  FillArray(fDiffStepTranslation, 4, 1.0f);
  FillArray(fDiffStepScaling, 4, 0.01f);
  FillArray(fDiffStepRotation, 4, 1.0f);
  bCBPlusFour = false;
  for (auto& v : fCBPlusFourTest) FillArray(v, 4, 0.0f);
  for (auto& v : fCBPlusFourRef) FillArray(v, 4, 0.0f);

  kvrStructLocalAffineReg& local = stLocalAffineReg;
  local.bSaveLocalAffines = false;
  FillArray(local.pLocalMatrices, REG_MAX_LOCAL_REGIONS, static_cast<kvrTransformBase*>(nullptr));
  local.iNoOfLocalRegions = 0;
  local.pImageLocalRegionsWork = nullptr;
  local.iNoOfLocalRegionsWork = 0;
  // Minimal distance between local regions in world units; InitLocallyAffineNoneOverlap divides it
  // by the x spacing, e.g. 10 at spacing 2 gives an overlap dilation of 2.5 voxels and a margin of
  // 5 voxels.
  local.fMinimalDistance = 10.0f;
  // Per-region dilation for the local-force regions; ReComputeLocalGradientRegions divides it by
  // the x spacing, and the value -1 there selects the moved force mask instead of the region.
  FillArray(local.fLocalGradientDilate, REG_MAX_LOCAL_REGIONS, 20.0f);
  // The fixed box is open on every axis, t included (a 0 on t would cut the
  // first frame of a 4-D grid).
  FillArray(local.fLocalAffineFixBoundaryFrom, 4, -1e20f);
  FillArray(local.fLocalAffineFixBoundaryTo, 4, 1e20f);
  local.fMinJacobianDeterminant = 0.5f;
  // Jacobian sampling spacing of 4 on x, y and z and 1 on t.
  const float jacobianSpacing[4] = {4.0f, 4.0f, 4.0f, 1.0f};
  std::copy(jacobianSpacing, jacobianSpacing + 4, local.fJacobianSamplingSpacing);
  local.pTransformBeforeConcatenation = nullptr;

  stFFDReg.pImageFFDCopy = nullptr;
  stFFDReg.pImageFFDRefCopy = nullptr;
  // FFD spacing 20 per axis; BackwardTransformRefCopiesByConcatenatedTransforms uses its x value
  // as a factor when a level's fFFDPerLevel is negative.
  for (auto& level : stFFDReg.fFFDSpacing) FillArray(level, 4, 20.0f);
  FillArray(stFFDReg.fFFDPerLevel, REG_MAX_LEVELS, 1.0e20f);
  // Level 0 gets radius 0, so its FFD source mask is not dilated (the dilation needs r > 0); later
  // levels keep 1e20.
  stFFDReg.fFFDPerLevel[0] = 0.0f;

  fRegriddingPortion = 0.0f;
  bDiffeomorphic = true;
  // Regridding sampling 2 on all axes; GetRegriddingSamplingWorld restores 2 on x, y and z if any
  // of those three becomes 0.
  FillArray(fRegriddingSampling, 4, 2.0f);
  FillArray(fRegularRate, REG_MAX_LEVELS, 1.0f);
  FillArray(fStepLength, REG_MAX_LEVELS, 1.0f);
  FillArray(iLineSearch, REG_MAX_LEVELS, 0);
  FillArray(iSteps, REG_MAX_LEVELS, 50);
  FillArray(iNormaliseLocalMagnitude, REG_MAX_LEVELS, -1);
  pImageTestMaskDilatedCopy = nullptr;
}

void kvrRegistrationStruct::FreeRegistrationStruct() {
  // pMetricContainer may also be stored in a metric slot; collecting all of them in one list lets
  // DeleteOnce delete that object once.
  std::vector<kvrMetricBase**> metrics;
  for (auto& m : stMetricContainer.pMetrics) metrics.push_back(&m);
  metrics.push_back(&pMetricContainer);
  DeleteOnce(metrics);

  // pTransform may be the same object as another transform field or a local matrix, so all
  // transform fields go into one deduplicated list.
  std::vector<kvrTransformBase**> transforms = {&pTransformInitial, &pTransformConcatenatedField,
                                                &pTransformForwardConcatenation,
                                                &stLocalAffineReg.pTransformBeforeConcatenation, &pTransform,
                                                &pTransformDifferential};
  for (auto& t : stLocalAffineReg.pLocalMatrices) transforms.push_back(&t);
  DeleteOnce(transforms);

  // pImageTestMaskDilatedCopy and pImageRefWork are created inside this class and freed here with
  // the caller-supplied copies.
  DeleteOnce(std::vector<kvrImageDataT<short>**>{
      &pImageTestCopy, &pImageTestMaskCopy, &pImageRefCopy, &pImageRefWork, &pImageRefMaskCopy,
      &pImageMaskForRefVolumeCopy, &pImageTestMaskDilatedCopy, &stFFDReg.pImageFFDCopy,
      &stFFDReg.pImageFFDRefCopy});

  // The working regions come from new[] in SetUpLocalRegions, so they need delete[]; resetting the
  // count makes the next set-up reallocate.
  delete[] stLocalAffineReg.pImageLocalRegionsWork;
  stLocalAffineReg.pImageLocalRegionsWork = nullptr;
  stLocalAffineReg.iNoOfLocalRegionsWork = 0;
}

// The forward concatenation is sampled on the same world spacing as the regridding.
float* kvrRegistrationStruct::GetForwardConcatenationSamplingWorld() { return GetRegriddingSamplingWorld(); }

float* kvrRegistrationStruct::GetRegriddingSamplingWorld() {
  // If any of x, y, z is 0, all three become 2 (t is left as it is), e.g. {0, 1.5, 1.5, t} becomes
  // {2, 2, 2, t}; the returned pointer is the member array itself.
  if (fRegriddingSampling[0] == 0 || fRegriddingSampling[1] == 0 || fRegriddingSampling[2] == 0)
    FillArray(fRegriddingSampling, 3, 2.0f);
  return fRegriddingSampling;
}

kvrMetricContainer* kvrRegistrationStruct::GetMetricContainer() const {
  // A container is recognised only by "_CONTAINER_" in its type string; otherwise nullptr is
  // returned and callers treat pMetricContainer as the single metric.
  if (pMetricContainer == nullptr || pMetricContainer->GetMetricType().find("_CONTAINER_") == std::string::npos)
    return nullptr;
  return static_cast<kvrMetricContainer*>(pMetricContainer);
}

// ---- checked storage ------------------------------------------------------------

void kvrRegistrationStruct::ReportBadIndex(const char* what, int index, int lo, int hi) {
  // Prints the offending index and the inclusive allowed range; callers decide whether to stop.
  std::cerr << "error: " << what << " index " << index << " is outside " << lo << ".." << hi << "\n";
}

// Copies n values into the level's four entries; entries past n keep what they held, e.g. n = 3
// leaves the t sampling (3 by default) unchanged.
bool kvrRegistrationStruct::SetLevelSampling(int level, const float* values, int n) {
  if (!IsValidLevel(level)) {
    ReportBadIndex("registration level", level, 0, kvr::REG_MAX_LEVELS - 1);
    return false;
  }
  if (values == nullptr || n < 1 || n > 4) {
    std::cerr << "error: sampling of a level takes 1 to 4 values\n";
    return false;
  }
  std::copy(values, values + n, fSampling[level]);
  return true;
}

void kvrRegistrationStruct::FillSamplingForward(int count) {
  // count is the number of levels that were given; 0 leaves nothing to copy from and a full count
  // leaves nothing to fill.
  if (count <= 0 || count >= kvr::REG_MAX_LEVELS) return;
  // Every later level gets all four values of the last given level, e.g. count 2 copies level 1
  // into levels 2 onward.
  for (int i = count; i < kvr::REG_MAX_LEVELS; ++i) std::copy(fSampling[count - 1], fSampling[count - 1] + 4, fSampling[i]);
}

void kvrRegistrationStruct::FillLevelSettingsForward(int cSampling, int cLength, int cLineSearch, int cRegular,
                                                     int cSteps) {
  // Each per-level array is extended from its own count, so the arrays can have different numbers
  // of given levels.
  FillSamplingForward(cSampling);
  FillLevelsForward(fStepLength, cLength);
  FillLevelsForward(iLineSearch, cLineSearch);
  FillLevelsForward(fRegularRate, cRegular);
  FillLevelsForward(iSteps, cSteps);
}

// Takes ownership of metric: the old occupant is deleted unless it is the same pointer, and
// nullptr empties the slot.
bool kvrRegistrationStruct::ReplaceMetric(int index, kvrMetricBase* metric) {
  if (index < 0 || index >= kvr::REG_MAX_METRICS) {
    ReportBadIndex("metric", index, 0, kvr::REG_MAX_METRICS - 1);
    return false;
  }
  kvrMetricBase*& slot = stMetricContainer.pMetrics[index];
  if (slot != metric) {
    // If the deleted metric was also pMetricContainer, that field is cleared so
    // FreeRegistrationStruct does not delete it again and nothing points at freed memory.
    if (slot == pMetricContainer) pMetricContainer = nullptr;
    delete slot;
  }
  slot = metric;
  return true;
}

bool kvrRegistrationStruct::SetMetricWeight(int index, float weight) {
  if (index < 0 || index >= kvr::REG_MAX_METRICS) {
    ReportBadIndex("metric", index, 0, kvr::REG_MAX_METRICS - 1);
    return false;
  }
  stMetricContainer.fMetricWeights[index] = weight;
  return true;
}

// Pairs are numbered from 1 because metric slot 0 holds the main pair; pair 2 writes
// fOtherMetricWeights[1] and fMetricWeights[2].
bool kvrRegistrationStruct::SetOtherMetricWeight(int pair, float weight) {
  if (pair < 1 || pair > kvr::REG_MAX_OTHER_PAIRS) {
    ReportBadIndex("image pair", pair, 1, kvr::REG_MAX_OTHER_PAIRS);
    return false;
  }
  stMultiImage.fOtherMetricWeights[pair - 1] = weight;
  stMetricContainer.fMetricWeights[pair] = weight;
  return true;
}

// Only the count is stored; HandImagesToMetrics and the re-sampling loops clamp it again when they
// use it.
bool kvrRegistrationStruct::SetNoOfOtherMetrics(int n) {
  if (n < 0 || n > kvr::REG_MAX_OTHER_PAIRS) {
    std::cerr << "error: number of extra image pairs " << n << " is outside 0.." << kvr::REG_MAX_OTHER_PAIRS
              << "\n";
    return false;
  }
  stMultiImage.iNoOfOtherMetrics = n;
  return true;
}

// Returns a pointer into a member array (not owned by the caller), the pristine copy when pristine
// is true, or nullptr for a pair outside 1..REG_MAX_OTHER_PAIRS.
kvrImageDataT<short>* kvrRegistrationStruct::GetOtherImage(kvrOtherImageRole role, int pair, bool pristine) {
  if (pair < 1 || pair > kvr::REG_MAX_OTHER_PAIRS) {
    ReportBadIndex("image pair", pair, 1, kvr::REG_MAX_OTHER_PAIRS);
    return nullptr;
  }
  kvrStructMultiImage& m = stMultiImage;
  const int i = pair - 1;
  switch (role) {
    case KVR_OTHER_TEST: return pristine ? &m.imageTestOtherCopy[i] : &m.imageTestOther[i];
    case KVR_OTHER_REF: return pristine ? &m.imageRefOtherCopy[i] : &m.imageRefOther[i];
    case KVR_OTHER_TEST_MASK: return pristine ? &m.imageTestMaskOtherCopy[i] : &m.imageTestMaskOther[i];
    case KVR_OTHER_REF_MASK: return pristine ? &m.imageRefMaskOtherCopy[i] : &m.imageRefMaskOther[i];
  }
  return nullptr;
}

// ---- per-level preparation --------------------------------------------------------

void kvrRegistrationStruct::ComputeSmoothingSigmas(float smoothing, const float* sampling, const float* spacing,
                                                   int dimension, float* sigma) {
  // Zeroed first, so axes beyond the dimension and axes with unusable spacing get sigma 0.
  FillArray(sigma, 4, 0.0f);
  // Dimensions below 0 or above 4 are clamped to 0..4.
  const int n = std::min(std::max(dimension, 0), 4);
  for (int i = 0; i < n; ++i) {
    const float sp = spacing[i];
    // The negated test also rejects NaN spacing.
    if (!(sp > 0.0f)) continue;
    float s = 0.0f;
    // Negative smoothing derives sigma from the ratio r of sampling to spacing: sampling 3 at
    // spacing 1 gives r = 3 and sigma = sqrt(8) / 3 ≈ 0.943; r ≤ 1 leaves sigma 0.
    if (smoothing < 0.0f) {
      const float r = sampling[i] / sp;
      if (r * r > 1.0f) s = 0.33333334f * std::sqrt(r * r - 1.0f);
    } else {
      // Non-negative smoothing is in world units, e.g. 2 at spacing 0.5 gives 4 voxels.
      s = smoothing / sp;
    }
    // Overflow or NaN from odd inputs falls back to no smoothing on that axis.
    sigma[i] = std::isfinite(s) ? s : 0.0f;
  }
}

// Prepares the images of level iCurrentRegistration, which the caller must set before calling.
bool kvrRegistrationStruct::RegForwardTransformNScaleGaussianForMultiResolution() {
  const int level = iCurrentRegistration;
  if (!IsValidLevel(level)) {
    ReportBadIndex("registration level", level, 0, kvr::REG_MAX_LEVELS - 1);
    return false;
  }
  // Level 0 always smooths; a later level smooths again only if its x, y or z sampling differs
  // from the previous level (t is not compared, and NaN counts as a change).
  bool resmooth = (level == 0);
  for (int i = 0; i < 3 && !resmooth; ++i)
    if (!(fSampling[level][i] == fSampling[level - 1][i])) resmooth = true;

  // The metrics resample the target mask in place to their level's grid: keep
  // the mask as handed to the first level and restore it whenever the target
  // image is rebuilt.
  if (level == 0) {
    // With no target mask the saved copy is released, so a later level cannot restore a stale
    // mask.
    if (imageTestMask.IsEmpty()) {
      delete pImageTestMaskDilatedCopy;
      pImageTestMaskDilatedCopy = nullptr;
    } else {
      imageTestMask.CloneTo(pImageTestMaskDilatedCopy);
    }
  } else if (resmooth && pImageTestMaskDilatedCopy != nullptr) {
    // Restoring only on levels that rebuild the target keeps the target image and its mask on one
    // grid.
    imageTestMask.CloneFrom(pImageTestMaskDilatedCopy);
  }
  if (level == 0) {
    // The level maps are rebuilt only at level 0 and stay freshly constructed unless the main
    // metric is a mutual-information metric.
    levelMapTest = kvrIntensityLevelMap();
    levelMapRef = kvrIntensityLevelMap();
    // The main metric is slot 0 of a container, or pMetricContainer itself when it is a single
    // metric.
    kvrMetricBase* main = GetMetricContainer() != nullptr ? stMetricContainer.pMetrics[0] : pMetricContainer;
    if (dynamic_cast<kvrMetricMIBase*>(main) != nullptr) {
      if (pImageTestCopy != nullptr) levelMapTest.SetFromImage(*pImageTestCopy);
      if (pImageRefCopy != nullptr) levelMapRef.SetFromImage(*pImageRefCopy);
    }
  }

  // The target comes first; the source is smoothed even when the target failed, because
  // SmoothSource is called before ok is tested.
  bool ok = SmoothTarget(resmooth);
  ok = SmoothSource(resmooth) && ok;
  // Images are handed over even after a failure, so the metrics never keep images from the
  // previous level unannounced.
  HandImagesToMetrics();
  return ok;
}

bool kvrRegistrationStruct::SmoothTarget(bool resmooth) {
  const int level = iCurrentRegistration;
  bool forwarded = false;
  bool ok = true;
  // Forward splatting of the target happens only in local transform mode 1.
  if (iLocalTransformMode == 1) ok = ForwardTransformTargetImages(forwarded);
  if (!resmooth && !forwarded) return ok;
  // A target forward-transformed for this level is smoothed in place; any
  // other is re-smoothed from its pristine copy (smoothing the previous
  // level's result again would compound the smoothing).
  kvrImageDataT<short>* input = forwarded ? &imageTest : pImageTestCopy;
  if (input == nullptr || input->IsEmpty()) {
    std::cerr << "error: no target image to smooth for level " << level << "\n";
    return false;
  }
  // On level 0 imageTest may still be empty, so its dimension is used only when in 1..4, else the
  // input's.
  const int dimension = (imageTest.GetDimension() >= 1 && imageTest.GetDimension() <= 4)
                            ? imageTest.GetDimension()
                            : input->GetDimension();
  // Sigmas always use the pristine target's spacing when it exists, since the working image may
  // have been regridded.
  const kvrImageDataT<short>* geometry = pImageTestCopy != nullptr ? pImageTestCopy : input;
  float sigma[4];
  ComputeSmoothingSigmas(fSmoothTest[level], fSampling[level], geometry->GetImageSpacing(), dimension, sigma);
  // In multi-slice modes there is no smoothing across slices.
  if (bMultiSlice || bMultiSliceFFD) sigma[2] = 0.0f;
  if (glbVerboseOutput > 1)
    std::cout << "debug: \t sigmas for test image " << sigma[0] << " " << sigma[1] << " " << sigma[2] << "\n";
  // The level map is applied to a temporary, so the pristine copy keeps its original values for
  // the next level.
  if (levelMapTest.IsActive()) {
    kvrImageDataT<short> levels;
    levelMapTest.Apply(*input, levels);
    return SmoothImage(&levels, &imageTest, sigma) && ok;
  }
  return SmoothImage(input, &imageTest, sigma) && ok;
}

bool kvrRegistrationStruct::ForwardTransformTargetImages(bool& forwarded) {
  forwarded = false;
  // Without either transform nothing is forwarded and the call succeeds, leaving forwarded false.
  if (pTransformForwardConcatenation == nullptr && pTransformConcatenatedField == nullptr) return true;
  if (pImageTestCopy == nullptr || pImageTestCopy->IsEmpty()) {
    std::cerr << "error: no target image to forward-transform through the concatenated field\n";
    return false;
  }
  // A pending forward concatenation is folded into the concatenated field first, sampled on the
  // pristine target's grid, so the target is then splatted through one field.
  if (pTransformForwardConcatenation != nullptr) {
    float extent[4] = {0, 0, 0, 0};
    pImageTestCopy->GetImageExtent(extent);
    kvrImageInfo geometry;
    pImageTestCopy->GetImageInfo(&geometry);
    const kvrTransformBase* chain[2] = {pTransformConcatenatedField, pTransformForwardConcatenation};
    kvrTransformFields* field =
        kvrTransformFields::ConcatenateTransforms(chain, 2, pImageTestCopy->GetDimension(),
                                                  pImageTestCopy->GetImageSpacing(), extent, nullptr, nullptr,
                                                  &geometry);
    if (field == nullptr) {
      std::cerr << "error: the concatenated field and the forward concatenation can not be composed\n";
      return false;
    }
    delete pTransformConcatenatedField;
    pTransformConcatenatedField = field;
    // The old transform is detached from every metric before it is deleted, so no metric keeps a
    // pointer to the freed object.
    kvrTransformBase* old = pTransformForwardConcatenation;
    pTransformForwardConcatenation = nullptr;
    ReplaceTransformInMetrics(old, nullptr);
    if (pMetricContainer != nullptr) pMetricContainer->SetForwardComposedTransform(nullptr);
    delete old;
    if (glbVerboseOutput > 0) std::cout << "success: concatenation, forward-composed and regridding \n";
  }

  const kvrTransformBase* list[1] = {pTransformConcatenatedField};
  // Voxels still empty after filling take the target's minimum grey value.
  const short targetMin = pImageTestCopy->GetPixelGreyscaleMin();
  SplatImage(pImageTestCopy, &imageTest, list, targetMin);
  if (stPhaseReg.bPhase && stPhaseReg.pProcPhaseTest != nullptr) stPhaseReg.pProcPhaseTest->SetImage(nullptr, nullptr);
  // The FFD image and the target mask are splatted through the same field, with 0 for voxels still
  // empty.
  if (stFFDReg.pImageFFDCopy != nullptr && !stFFDReg.pImageFFDCopy->IsEmpty())
    SplatImage(stFFDReg.pImageFFDCopy, &stFFDReg.imageFFDForward, list, 0);
  if (pImageTestMaskCopy != nullptr && !pImageTestMaskCopy->IsEmpty())
    SplatImage(pImageTestMaskCopy, &imageTestMask, list, 0);
  if (glbVerboseOutput > 0) std::cout << "success: Forward save test images using bspline \n";
  // Tells SmoothTarget to smooth imageTest in place instead of the pristine copy.
  forwarded = true;
  return true;
}

void kvrRegistrationStruct::SplatImage(const kvrImageDataT<short>* input, kvrImageDataT<short>* output,
                                       const kvrTransformBase* const* list, short finalValue) {
  // The output takes the input's grid; every voxel is rewritten below.
  output->CloneFrom(input);
  // The empty marker is one below the input's minimum, e.g. minimum 0 gives -1, so voxels the
  // splat never reaches are distinguishable from real values before FillEmptyVoxelByMean3D fills
  // them.
  const int empty = static_cast<int>(input->GetPixelGreyscaleMin()) - 1;
  kvr::ForwardBSplineTransformImageByList(input, output, list, 1, empty);
  kvr::FillEmptyVoxelByMean3D(output, empty, 20, finalValue);
}

void kvrRegistrationStruct::ReplaceTransformInMetric(kvrMetricBase* metric, const kvrTransformBase* old,
                                                     kvrTransformBase* replacement) {
  // Only a metric holding old as its forward-composed transform, or an MI constraint metric
  // holding it as its regridding transform, is changed.
  if (metric == nullptr || old == nullptr) return;
  if (metric->GetForwardComposedTransform() == old) metric->SetForwardComposedTransform(replacement);
  const std::string type = metric->GetMetricType();
  // Both "_MI_" and "_CNST_" must occur in the type before the cast to the constraint metric is
  // tried.
  if (type.find("_MI_") != std::string::npos && type.find("_CNST_") != std::string::npos) {
    auto* constraint = dynamic_cast<kvrMetricMIConstraint*>(metric);
    if (constraint != nullptr && constraint->GetRegriddingdTransform() == old)
      constraint->SetRegriddingdTransform(replacement);
  }
}

void kvrRegistrationStruct::ReplaceTransformInMetrics(const kvrTransformBase* old, kvrTransformBase* replacement) {
  if (old == nullptr) return;
  ReplaceTransformInMetric(pMetricContainer, old, replacement);
  // The slot that is the container itself is skipped, so it is not handled twice; null slots
  // return at once.
  for (kvrMetricBase* metric : stMetricContainer.pMetrics)
    if (metric != pMetricContainer) ReplaceTransformInMetric(metric, old, replacement);
}

bool kvrRegistrationStruct::SmoothSource(bool resmooth) {
  // Without a sampling change imageRef is kept exactly as the previous level left it.
  if (!resmooth) return true;
  const int level = iCurrentRegistration;
  if (pImageRefCopy == nullptr || pImageRefCopy->IsEmpty()) {
    std::cerr << "error: no source image to smooth for level " << level << "\n";
    return false;
  }
  // Created on first use, owned by this struct and freed in FreeRegistrationStruct.
  if (pImageRefWork == nullptr) pImageRefWork = new kvrImageDataT<short>();
  float sigma[4];
  ComputeSmoothingSigmas(fSmoothRef[level], fSampling[level], pImageRefCopy->GetImageSpacing(),
                         pImageRefCopy->GetDimension(), sigma);
  if (glbVerboseOutput > 1)
    std::cout << "debug: \t sigmas for ref image " << sigma[0] << " " << sigma[1] << " " << sigma[2] << "\n";
  bool ok = true;
  // The level map goes into a temporary so pImageRefCopy keeps its original values.
  if (levelMapRef.IsActive()) {
    kvrImageDataT<short> levels;
    levelMapRef.Apply(*pImageRefCopy, levels);
    ok = SmoothImage(&levels, pImageRefWork, sigma);
  } else {
    ok = SmoothImage(pImageRefCopy, pImageRefWork, sigma);
  }
  // With a forward concatenation the smoothed source is sampled backward through it into imageRef,
  // on imageRef's existing grid.
  if (pTransformForwardConcatenation != nullptr) {
    // The source as seen through the accumulated field, on the grid the
    // source images already have (the smoothed source's when there is none).
    if (imageRef.IsEmpty()) imageRef.CloneFrom(pImageRefWork);
    const kvrTransformBase* list[1] = {pTransformForwardConcatenation};
    // Cubic B-spline sampling takes 2-D and 3-D images; others are sampled
    // linearly.
    const int dimension = pImageRefWork->GetDimension();
    const int interpolation = (dimension == 2 || dimension == 3) ? 3 : 1;
    // Points outside get the value 0, in the source's units.
    const short zero = kvr::NearestPixelOf(*pImageRefWork->GetImageInfo(), 0);
    // Sampling failure is combined with the smoothing result rather than replacing it.
    ok = kvr::BackwardTransformImageByList(&imageRef, pImageRefWork, list, 1, interpolation, true, zero) && ok;
    if (glbVerboseOutput > 0)
      std::cout << "success: \t \t bspline back transform ref image using concatenation after re-gaussian\n";
  } else {
    imageRef.CloneFrom(pImageRefWork);
    if (glbVerboseOutput > 0) std::cout << "success: \t \t set ref image after re-gaussian\n";
  }
  return ok;
}

void kvrRegistrationStruct::HandImagesToMetrics() {
  // With no metric there is nothing to hand over.
  if (pMetricContainer == nullptr) return;
  pMetricContainer->SetImage(&imageTest, &imageRef);
  // A single metric gets the main pair and the level units and nothing else.
  if (GetMetricContainer() == nullptr) {
    HandLevelUnitsToMetric(pMetricContainer);
    return;
  }

  kvrMetricBase** metrics = stMetricContainer.pMetrics;
  const float* weights = stMetricContainer.fMetricWeights;
  // Slot 0 takes the main pair only when its weight is present.
  if (metrics[0] != nullptr && WeightPresent(weights[0])) {
    metrics[0]->SetImage(&imageTest, &imageRef);
    HandLevelUnitsToMetric(metrics[0]);
  }

  int pairs = stMultiImage.iNoOfOtherMetrics;
  // Only the upper bound is clamped; a negative count makes the loop below run zero times.
  if (pairs > kvr::REG_MAX_OTHER_PAIRS) {
    std::cerr << "warning: number of extra image pairs " << pairs << " is above " << kvr::REG_MAX_OTHER_PAIRS
              << "; the extra pairs are limited to " << kvr::REG_MAX_OTHER_PAIRS << "\n";
    pairs = kvr::REG_MAX_OTHER_PAIRS;
  }
  kvrStructMultiImage& m = stMultiImage;
  for (int k = 1; k <= pairs; ++k) {
    kvrMetricBase* metric = metrics[k];
    if (metric == nullptr || !WeightPresent(weights[k])) continue;
    const int i = k - 1;
    // A pair missing either image falls back to the main pair, and only then are level units
    // handed, since the pair's own images are not mapped through the level maps.
    if (m.imageTestOther[i].IsEmpty() || m.imageRefOther[i].IsEmpty()) {
      metric->SetImage(&imageTest, &imageRef);
      HandLevelUnitsToMetric(metric);
    } else {
      // The pair's target image is reset from its pristine copy when one exists; the pair's source
      // is re-sampled in BackwardTransformRefCopiesByConcatenatedTransforms instead.
      if (!m.imageTestOtherCopy[i].IsEmpty()) m.imageTestOther[i].CloneFrom(&m.imageTestOtherCopy[i]);
      metric->SetImage(&m.imageTestOther[i], &m.imageRefOther[i]);
    }
    // Masks fall back independently of the images: a pair may have its own images but the main
    // masks.
    if (m.imageTestMaskOther[i].IsEmpty() || m.imageRefMaskOther[i].IsEmpty()) {
      metric->SetMaskImage(&imageTestMask, &imageRefMask);
    } else {
      if (!m.imageTestMaskOtherCopy[i].IsEmpty()) m.imageTestMaskOther[i].CloneFrom(&m.imageTestMaskOtherCopy[i]);
      metric->SetMaskImage(&m.imageTestMaskOther[i], &m.imageRefMaskOther[i]);
    }
  }
}

void kvrRegistrationStruct::HandLevelUnitsToMetric(kvrMetricBase* metric) const {
  auto* mi = dynamic_cast<kvrMetricMIBase*>(metric);
  // Non-MI metrics get nothing.
  if (mi == nullptr) return;
  mi->SetIntensityLevelUnits(levelMapTest.GetLevelUnit(), levelMapRef.GetLevelUnit());
  const kvrStructMetricContainer& mc = stMetricContainer;
  // The preset range is remapped only in PRESET mode and only when a level map is active;
  // otherwise the range set by EndSetRegArg stands.
  if (mc.iIntensityRangeMode != kvr::PRESET || (!levelMapTest.IsActive() && !levelMapRef.IsActive())) return;
  // The range given in the file's units, in the units the images are handed over in.
  const short test[2] = {levelMapTest.Map(mc.sIntensityRangeTest[0]), levelMapTest.Map(mc.sIntensityRangeTest[1])};
  const short ref[2] = {levelMapRef.Map(mc.sIntensityRangeRef[0]), levelMapRef.Map(mc.sIntensityRangeRef[1])};
  mi->SetComputeIntensityRange(kvr::PRESET, test, ref);
}

// ---------------------------------------------------------------------------
// Staged registrations: composed fields

void kvrRegistrationStruct::ComposeForwardRegridingToOneVariable() {
  // Folds the concatenated field and the forward concatenation into one field stored as the
  // forward concatenation; with no concatenated field nothing is done.
  if (pTransformConcatenatedField == nullptr) return;
  if (pImageTestCopy == nullptr || pImageTestCopy->IsEmpty()) {
    std::cerr << "error: compose the concatenated transformations: no target image\n";
    return;
  }
  float spacing[4], extent[4] = {0, 0, 0, 0};
  pImageTestCopy->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  pImageTestCopy->GetImageExtent(extent);
  kvrImageInfo geometry;
  pImageTestCopy->GetImageInfo(&geometry);
  const kvrTransformBase* chain[2] = {pTransformConcatenatedField, pTransformForwardConcatenation};
  kvrTransformFields* field = kvrTransformFields::ConcatenateTransforms(
      chain, 2, pImageTestCopy->GetDimension(), spacing, extent, nullptr, nullptr, &geometry);
  if (field == nullptr) {
    std::cerr << "error: compose the concatenated transformations: the field could not be made\n";
    return;
  }
  // DeleteOnce also handles both fields holding one object; the concatenated field ends up null.
  DeleteOnce<kvrTransformBase>({&pTransformConcatenatedField, &pTransformForwardConcatenation});
  pTransformForwardConcatenation = field;
  // Only the metric container is pointed at the new field here.
  if (pMetricContainer != nullptr) pMetricContainer->SetForwardComposedTransform(field);
}

bool kvrRegistrationStruct::NewOnExtendedGrid(kvrImageDataT<short>& out, const kvrImageDataT<short>& image,
                                              const float* extent, int dimension) {
  // Axes that ExtentToImageSize leaves unset stay at size 1.
  int size[4] = {1, 1, 1, 1};
  image.ExtentToImageSize(extent, size);
  const kvrImageInfo geometry = *image.GetImageInfo();
  // Spacing and image info come from the image being re-sampled, while the size follows the given
  // extent.
  return out.NewImage(dimension, size, image.GetImageSpacing(), &geometry);
}

// Re-samples the source images and masks through the forward concatenation onto a grid that covers
// both target and source extents.
void kvrRegistrationStruct::BackwardTransformRefCopiesByConcatenatedTransforms() {
  if (pImageTestCopy == nullptr || pImageTestCopy->IsEmpty() || pImageRefCopy == nullptr ||
      pImageRefCopy->IsEmpty()) {
    std::cerr << "error: re-sample the source images through the concatenated transformations: no "
              << (pImageTestCopy == nullptr || pImageTestCopy->IsEmpty() ? "target" : "source") << " image\n";
    return;
  }
  const int dimension = pImageTestCopy->GetDimension();
  float extent[4] = {0, 0, 0, 0}, other[4] = {0, 0, 0, 0};
  pImageTestCopy->GetImageExtent(extent);
  pImageRefCopy->GetImageExtent(other);
  // Per axis the larger extent wins, e.g. target 200 and source 240 give 240; only the target's
  // dimension counts of axes are compared.
  for (int d = 0; d < dimension && d < 4; ++d) {
    extent[d] = std::max(extent[d], other[d]);
    if (glbVerboseOutput > 1) std::cout << "debug: extend " << d << "d is " << extent[d] << "\n";
  }
  const kvrTransformBase* forward = pTransformForwardConcatenation;

  // The smoothed working source is re-sampled, not the pristine copy, so this has to follow
  // SmoothSource.
  if (pImageRefWork != nullptr && !pImageRefWork->IsEmpty()) {
    if (forward != nullptr) {
      kvrImageModelingLinearT<short, float> model;
      model.SetImage(pImageRefWork);
      if (NewOnExtendedGrid(imageRef, *pImageRefWork, extent, dimension)) {
        // With phase registration the mirror-outlier variant is used; sampling happens only if the
        // new grid was allocated.
        if (stPhaseReg.bPhase)
          model.BackwardTransformImageMirrorOutlier(&imageRef, forward);
        else
          model.BackwardTransformImage(&imageRef, forward);
      }
      if (glbVerboseOutput > 0) std::cout << "success: \t\t back transform ref image using concatenated transforms \n";
    } else {
      // Without a forward concatenation the source is a plain copy of the working image.
      imageRef.CloneFrom(pImageRefWork);
    }
  }

  if (pImageRefMaskCopy != nullptr && !pImageRefMaskCopy->IsEmpty()) {
    if (forward != nullptr) {
      // The mask goes through kvrImageModelingBaseT rather than the linear model used for
      // intensities.
      kvrImageModelingBaseT<short, float> nearest;
      nearest.SetImage(pImageRefMaskCopy);
      if (NewOnExtendedGrid(imageRefMask, *pImageRefMaskCopy, extent, dimension))
        nearest.BackwardTransformImage(&imageRefMask, forward);
      if (glbVerboseOutput > 0) std::cout << "success: \t\t Back transform mask reference image ";
    } else {
      imageRefMask.CloneFrom(pImageRefMaskCopy);
    }
    // The dilation from fMaskRefDilate is applied in both branches, after the mask is placed.
    const float r = kvrMorphologyT<short>::DilationRadiusFromMillimetres(&imageRefMask, fMaskRefDilate);
    if (r > 0.0f) {
      kvrMorphologyT<short>::Dilation3D(&imageRefMask, r, 0);
      if (glbVerboseOutput > 0) std::cout << "with dilation " << r << " steps\n";
    }
  }

  // Without a forward concatenation the extra pairs are left as they are.
  if (forward != nullptr) {
    kvrStructMultiImage& m = stMultiImage;
    const int pairs = std::min(std::max(m.iNoOfOtherMetrics, 0), static_cast<int>(kvr::REG_MAX_OTHER_PAIRS));
    for (int i = 0; i < pairs; ++i) {
      if (!m.imageRefOther[i].IsEmpty() && !m.imageRefOtherCopy[i].IsEmpty()) {
        kvrImageModelingLinearT<short, float> model;
        model.SetImage(&m.imageRefOtherCopy[i]);
        model.BackwardTransformImageMirrorOutlier(&m.imageRefOther[i], forward);
      }
      if (!m.imageRefMaskOther[i].IsEmpty() && !m.imageRefMaskOtherCopy[i].IsEmpty()) {
        kvrImageModelingBaseT<short, float> nearest;
        nearest.SetImage(&m.imageRefMaskOtherCopy[i]);
        nearest.BackwardTransformImage(&m.imageRefMaskOther[i], forward);
      }
    }
  }

  kvrImageDataT<short>* ffdMask = stFFDReg.pImageFFDRefCopy;
  if (ffdMask != nullptr && !ffdMask->IsEmpty()) {
    kvrImageDataT<short>& out = stFFDReg.imageFFDRefBackward;
    kvrImageModelingBaseT<short, float> nearest;
    nearest.SetImage(ffdMask);
    if (NewOnExtendedGrid(out, *ffdMask, extent, dimension)) nearest.BackwardTransformImage(&out, forward);
    const int level = iCurrentRegistration;
    float r = 0.0f;
    if (IsValidLevel(level)) {
      // The radius is fFFDPerLevel over the x spacing; a negative result is scaled by the level's
      // x FFD spacing, e.g. -2 at spacing 1 gives r = -20 × -2 = 40.
      r = stFFDReg.fFFDPerLevel[level] / out.GetImageSpacing()[0];
      if (r < 0.0f) r = -stFFDReg.fFFDSpacing[level][0] * r;
    } else {
      ReportBadIndex("registration level", level, 0, kvr::REG_MAX_LEVELS - 1);
    }
    // A radius beyond the grid (1e20 stands for "everywhere") is computed
    // directly by the dilation.
    if (r > 0.0f) kvrMorphologyT<short>::Dilation3D(&out, std::ceil(r), 0);
    if (glbVerboseOutput > 0)
      std::cout << "success: \t\t Back transform FFD mask reference image by concatenated transforms with dilation "
                << std::ceil(r) << " steps\n";
  }

  // The volume mask is sampled with the linear model, like the intensity images.
  if (pImageMaskForRefVolumeCopy != nullptr && !pImageMaskForRefVolumeCopy->IsEmpty()) {
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(pImageMaskForRefVolumeCopy);
    if (NewOnExtendedGrid(imageMaskForRefVolume, *pImageMaskForRefVolumeCopy, extent, dimension))
      model.BackwardTransformImage(&imageMaskForRefVolume, forward);
    if (glbVerboseOutput > 0)
      std::cout << "success: \t\t Back transform mask image for reference volume impressibility\n";
  }

  // The source phase is computed afresh from the re-sampled source.
  if (stPhaseReg.bPhase && stPhaseReg.pProcPhaseRef != nullptr) stPhaseReg.pProcPhaseRef->SetImage(nullptr, nullptr);
}

// Reads a short image and divides each value by 100, e.g. 250 becomes 2.5; false if reading or
// allocating fails, and the grid follows the file.
bool kvrRegistrationStruct::ReadShortImageToWeightFloatImage(kvrImageDataT<float>& weight, std::string name) {
  kvrImageDataT<short> image;
  if (!kvr::OpenImage<short>(&image, name)) return false;
  const kvrImageInfo geometry = *image.GetImageInfo();
  if (!weight.NewImage(geometry.iDimension, geometry.iSize, geometry.fSpacing, &geometry)) return false;
  const std::int64_t n = image.GetNumberOfPixels();
  const short* in = image.GetImageData();
  float* out = weight.GetImageData();
  for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(in[i]) / 100.0);
  return true;
}

// ---- region set-ups ------------------------------------------------------------

namespace {

bool SameGrid(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b) {
  // Both images must be non-empty, match in dimension, size and spacing and have the same pixel
  // count before voxels are indexed in parallel.
  return !a.IsEmpty() && !b.IsEmpty() && a.GetImageInfo()->SameDimSizeSpacingAs(b.GetImageInfo()) &&
         a.GetNumberOfPixels() == b.GetNumberOfPixels();
}

// Voxels of the first volume (t = 0) of an image.
std::int64_t FirstVolumeVoxels(const kvrImageDataT<short>& image) {
  // Each of x, y, z counts at least 1, and the product is capped by the pixel count, e.g. 64 × 64
  // × 1 with 10 frames gives 4096.
  const int* size = image.GetImageSize();
  std::int64_t n = 1;
  for (int a = 0; a < 3; ++a) n *= std::max(size[a], 1);
  return std::min(n, image.GetNumberOfPixels());
}

// Copies the pixels of src into dst, both on one grid.
void CopyPixels(const kvrImageDataT<short>& src, kvrImageDataT<short>& dst) {
  // Copies src's pixel count; callers check SameGrid first so dst has room.
  std::copy(src.GetImageData(), src.GetImageData() + src.GetNumberOfPixels(), dst.GetImageData());
}

}  // namespace

// Precondition: pImageLocalRegionsWork has more than i entries, which SetUpLocalRegions ensures.
bool kvrRegistrationStruct::SetUpWorkingRegion(int i, bool moved, bool masks) {
  kvrStructLocalAffineReg& s = stLocalAffineReg;
  kvrImageDataT<short>& work = s.pImageLocalRegionsWork[i];
  // Unmoved regions are copied as they are.
  if (!moved) {
    if (s.imageLocalRegions[i].IsEmpty()) {
      std::cerr << "error: local region " << (i + 1) << " has no image\n";
      return false;
    }
    work = s.imageLocalRegions[i];
    if (glbVerboseOutput > 0) std::cout << "success: \t copy local regions \n";
    return true;
  }
  kvrImageModelingBaseT<short, float> model;
  if (s.imageLocalRegions[i].IsEmpty()) {
    std::cerr << "error: local region " << (i + 1) << " has no image\n";
    return false;
  }
  // The first time, the working image takes the region's grid; later calls keep the grid it
  // already has.
  if (work.IsEmpty()) work = s.imageLocalRegions[i];
  model.SetImage(&s.imageLocalRegions[i]);
  // The region is moved through its own local matrix, using the inverse, into the working image.
  if (!model.FowardTransformImageUsingInverse(&work, s.pLocalMatrices[i])) return false;
  if (glbVerboseOutput > 0) std::cout << "success: \t transform local regions using forward matrix \n";
  // Force masks are moved only when asked for and present; a missing mask is not an error.
  if (masks && !s.imageLocalForceMasks[i].IsEmpty()) {
    kvrImageDataT<short>& maskWork = s.imageLocalForceMasksWork[i];
    if (maskWork.IsEmpty()) maskWork = s.imageLocalForceMasks[i];
    model.SetImage(&s.imageLocalForceMasks[i]);
    if (!model.FowardTransformImageUsingInverse(&maskWork, s.pLocalMatrices[i])) return false;
    if (glbVerboseOutput > 0)
      std::cout << "success: \t\t forwardly transform mask image for local affine computing local force \n";
  }
  return true;
}

// Returns 0 on success or -1 on a bad count or a failed region.
int kvrRegistrationStruct::SetUpLocalRegions(bool masks) {
  kvrStructLocalAffineReg& s = stLocalAffineReg;
  const int n = s.iNoOfLocalRegions;
  if (n < 1 || n > kvr::REG_MAX_LOCAL_REGIONS) {
    std::cerr << "error: number of local regions " << n << " is outside 1.." << kvr::REG_MAX_LOCAL_REGIONS << "\n";
    return -1;
  }
  // The working array only grows; a smaller count reuses the larger array and its count stays
  // larger.
  if (s.pImageLocalRegionsWork == nullptr || s.iNoOfLocalRegionsWork < n) {
    // A larger set keeps the images already made (their grids are reused).
    kvrImageDataT<short>* grown = new kvrImageDataT<short>[n];
    for (int i = 0; i < s.iNoOfLocalRegionsWork && s.pImageLocalRegionsWork != nullptr; ++i)
      grown[i] = s.pImageLocalRegionsWork[i];
    delete[] s.pImageLocalRegionsWork;
    s.pImageLocalRegionsWork = grown;
    s.iNoOfLocalRegionsWork = n;
  }
  // Whether the regions are moved is decided by the first matrix alone and applied to every
  // region.
  const bool moved = s.pLocalMatrices[0] != nullptr;
  for (int i = 0; i < n; ++i)
    if (!SetUpWorkingRegion(i, moved, masks)) return -1;
  return 0;
}

int kvrRegistrationStruct::InitLocallyMatrixRegionsWithinConcatenationFromCopies() {
  // Without force masks; no local-force regions are rebuilt here.
  int c = SetUpLocalRegions(false);
  if (c == 0) c = InitLocallyAffineNoneOverlap();
  if (glbVerboseOutput > 0)
    std::cout << "success: \t local affine overlap " << c << " voxels and dilated overlap check region image "
              << stLocalAffineReg.fMinimalDistance << "mm\n";
  return c;
}

int kvrRegistrationStruct::InitLocallyAffineRegionsFromCopies() {
  // With force masks, then the local-force regions are rebuilt; a non-negative result is the voxel
  // count from InitLocallyAffineNoneOverlap.
  int c = SetUpLocalRegions(true);
  if (c == 0) c = InitLocallyAffineNoneOverlap();
  if (glbVerboseOutput > 0)
    std::cout << "success: \t maintain minimal distance " << stLocalAffineReg.fMinimalDistance << "mm to exclude "
              << c << " voxels \n";
  if (c >= 0 && !ReComputeLocalGradientRegions()) c = -1;
  return c;
}

// Returns -1 on bad set-up, otherwise a count: the voxels found in two or more regions plus each
// region voxel cleared for the margin; only the first volume (t = 0) is processed.
int kvrRegistrationStruct::InitLocallyAffineNoneOverlap() {
  kvrStructLocalAffineReg& s = stLocalAffineReg;
  const int n = s.iNoOfLocalRegions;
  if (n < 1 || n > kvr::REG_MAX_LOCAL_REGIONS || s.pImageLocalRegionsWork == nullptr ||
      s.iNoOfLocalRegionsWork < n || s.pImageLocalRegionsWork[0].IsEmpty())
    return -1;
  kvrImageDataT<short>* work = s.pImageLocalRegionsWork;
  for (int k = 1; k < n; ++k) {
    if (!SameGrid(work[k], work[0])) {
      std::cerr << "error: working local region " << (k + 1) << " is not on the grid of the first region\n";
      return -1;
    }
  }
  const kvrImageInfo* info = work[0].GetImageInfo();
  kvrImageDataT<short> overlap;
  if (!overlap.NewImage(info)) return -1;
  const std::int64_t voxels = FirstVolumeVoxels(work[0]);
  short* o = overlap.GetImageData();

  int count = 0;
  // First pass: voxels covered by at least two regions are marked.
  for (std::int64_t j = 0; j < voxels; ++j) {
    int in = 0;
    for (int k = 0; k < n; ++k)
      if (work[k].GetImageData()[j] != 0) ++in;
    o[j] = in >= 2 ? 1 : 0;
    if (in >= 2) ++count;
  }
  const float spacingX = info->fSpacing[0];
  if (count > 0) {
    // Half the minimal distance in voxels on x, e.g. 10 at spacing 2 gives 2.5; the marked overlap
    // is dilated by it and then cleared from every region.
    const float r = static_cast<float>(0.5 * static_cast<double>(s.fMinimalDistance) / spacingX);
    if (r > 0) {
      kvrMorphologyT<short>::Dilation3D(&overlap, r, 0);
      if (glbVerboseOutput > 0)
        std::cout << "success: \t dilate the overlap minimal distance region with " << r << " pixels\n";
    }
    for (std::int64_t j = 0; j < voxels; ++j)
      if (o[j] != 0)
        for (int k = 0; k < n; ++k) work[k].GetImageData()[j] = 0;
  }

  // The whole mark image is cleared for the second pass.
  std::fill(o, o + overlap.GetNumberOfPixels(), static_cast<short>(0));
  // Second pass: each region is dilated by the full minimal distance, e.g. 10 at spacing 2 gives 5
  // voxels.
  const float r2 = static_cast<float>(static_cast<double>(s.fMinimalDistance) / spacingX);
  kvrImageDataT<short> dilated;
  for (int k = 0; k < n; ++k) {
    dilated = work[k];
    if (r2 > 0) kvrMorphologyT<short>::Dilation3D(&dilated, r2, 0);
    const short* w = work[k].GetImageData();
    const short* d = dilated.GetImageData();
    for (std::int64_t j = 0; j < voxels; ++j)
      if (w[j] == 0 && d[j] != 0) o[j] = 1;
  }
  // Marked voxels are cleared from every region that holds them, leaving a gap between regions.
  for (std::int64_t j = 0; j < voxels; ++j) {
    if (o[j] != 1) continue;
    for (int k = 0; k < n; ++k) {
      short* w = work[k].GetImageData();
      if (w[j] != 0) {
        w[j] = 0;
        ++count;
      }
    }
  }
  return count;
}

// Rebuilds each local-force region from its region (or moved force mask), dilated, combined with
// the union of all regions, and limited to the target mask.
bool kvrRegistrationStruct::ReComputeLocalGradientRegions() {
  kvrStructLocalAffineReg& s = stLocalAffineReg;
  const int n = s.iNoOfLocalRegions;
  if (n < 1 || n > kvr::REG_MAX_LOCAL_REGIONS || s.pImageLocalRegionsWork == nullptr ||
      s.iNoOfLocalRegionsWork < n || s.pImageLocalRegionsWork[0].IsEmpty()) {
    std::cerr << "error: no working local regions for the local-force regions\n";
    return false;
  }
  kvrImageDataT<short>* work = s.pImageLocalRegionsWork;
  for (int k = 1; k < n; ++k) {
    if (!SameGrid(work[k], work[0])) {
      std::cerr << "error: working local region " << (k + 1) << " is not on the grid of the first region\n";
      return false;
    }
  }
  // The union of all regions, built by summing each region into it.
  kvrImageDataT<short> all = work[0];
  for (int k = 1; k < n; ++k)
    if (!kvrLabelImageProcess::LabelOP_WeightedSum(work[k], 1.0f, all, 1.0f, all)) return false;

  for (int i = 0; i < n; ++i) {
    kvrImageDataT<short>& region = work[i];
    const float dilate = s.fLocalGradientDilate[i];
    // Dilation in voxels on x, e.g. 20 at spacing 1.5 gives 13.33, rounded up to 14 steps below;
    // -1 gives a negative radius and no dilation.
    const float r = dilate / region.GetImageSpacing()[0];
    kvrImageDataT<short>& force = s.imageLocalGradientRegions[i];
    // The first time, the force image takes the region's grid.
    if (force.IsEmpty()) force = region;
    if (!SameGrid(force, work[0])) {
      std::cerr << "error: local-force region " << (i + 1) << " is not on the grid of the first region\n";
      return false;
    }
    // Only the value -1 selects the moved force mask.
    if (dilate != -1.0f) {
      CopyPixels(region, force);
    } else if (SameGrid(s.imageLocalForceMasksWork[i], work[0])) {
      CopyPixels(s.imageLocalForceMasksWork[i], force);
      if (glbVerboseOutput > 0) std::cout << "success: \t\t local affine for computing local force by mask image\n";
    } else {
      std::cerr << "warning: local region " << (i + 1)
                << " has no moved force mask on its grid; its local force is computed on the region itself\n";
      CopyPixels(region, force);
    }
    if (r > 0) {
      kvrMorphologyT<short>::Dilation3D(&force, std::ceil(r), 0);
      // The dilated force goes through LabelOP_BinerySubtract with the union, and the region
      // itself is then summed back in.
      if (!kvrLabelImageProcess::LabelOP_BinerySubtract(force, all)) return false;
      if (!kvrLabelImageProcess::LabelOP_WeightedSum(force, 1.0f, region, 1.0f, force)) return false;
    }
    // Limited by the pristine target mask, not the level's working mask.
    if (pImageTestMaskCopy != nullptr && !pImageTestMaskCopy->IsEmpty())
      kvrMorphologyT<short>::MaskImageOpAnd3D(&force, pImageTestMaskCopy);
    if (glbVerboseOutput > 0)
      std::cout << "success: \t local affine dilate " << (i + 1) << "th local region for computing local force by "
                << dilate << "mm and AND op with test mask image\n";
  }
  return true;
}

// ---- multi-slice orientation ----------------------------------------------------

namespace {

// T := A x T x B on an affine's homogeneous matrix (decomposed again about no
// new centre).
bool ConjugateAffine(kvrTransformAffine* affine, const kvr::kvrmat44& A, const kvr::kvrmat44& B) {
  // A failed cast by the caller arrives as nullptr and gives false.
  if (affine == nullptr) return false;
  float t[16], out[16];
  kvr::MultiplyMatrix(t, affine->GetMatrixPointer(), &B.m[0][0], 4);
  kvr::MultiplyMatrix(out, &A.m[0][0], t, 4);
  return affine->SetTransformFromMatrix(out, nullptr, 1e-7f);
}

bool IsIdentityMatrix(const float* m) {
  for (int i = 0; i < 16; ++i)
    if (m[i] != ((i % 5 == 0) ? 1.0f : 0.0f)) return false;
  return true;
}

// Every local affine in use (and the global affine when it is not the
// identity) conjugated: A x T x B.
bool ConjugateAffines(kvrTransformMultipleAffines* affines, const kvr::kvrmat44& A, const kvr::kvrmat44& B) {
  bool ok = true;
  kvrTransformAffine** locals = affines->GetLocalAffines();
  // At most kMaxLocalAffines locals are turned, and null locals are skipped.
  const int n = std::min(affines->GetNoLocalAffines(), static_cast<int>(kvrTransformMultipleAffines::kMaxLocalAffines));
  for (int k = 0; k < n; ++k)
    if (locals[k] != nullptr && !ConjugateAffine(locals[k], A, B)) ok = false;
  // The callers pass mutually inverse matrices, so an exact identity would come out unchanged up
  // to rounding; it is left untouched.
  if (!IsIdentityMatrix(affines->GetMatrixPointer()) && !ConjugateAffine(affines, A, B)) ok = false;
  return ok;
}

}  // namespace

bool kvrRegistrationStruct::IsRoiActive() const {
  // Only x, y and z are tested; a range on t alone does not count.
  for (int a = 0; a < 3; ++a)
    if (iRoiFrom[a] != 0 || iRoiTo[a] != 0) return true;
  return false;
}

// Converts the preset world range into pixel values of imageTest and imageRef, so those images'
// info must be set first.
void kvrRegistrationStruct::PresetIntensityRangesInPixels() {
  kvrStructMetricContainer& mc = stMetricContainer;
  if (mc.iIntensityRangeMode != kvr::PRESET) return;
  const auto toPixels = [&](const kvrImageDataT<short>& image, short* range) {
    const kvrImageInfo* info = image.GetImageInfo();
    // The pixels that hold the range: the lower bound down, the upper up.
    const double from = std::floor(info->ValueToPixel(mc.fIntensityRangePreset[0]) + 1e-6);
    const double to = std::ceil(info->ValueToPixel(mc.fIntensityRangePreset[1]) - 1e-6);
    // The lower bound is clamped to 32766 so the upper bound can be at least one above it, e.g.
    // from = to = 5 gives the range 5..6.
    range[0] = static_cast<short>(std::max(-32768.0, std::min(32766.0, from)));
    range[1] = static_cast<short>(std::max(static_cast<double>(range[0]) + 1, std::min(32767.0, to)));
  };
  toPixels(imageTest, mc.sIntensityRangeTest);
  toPixels(imageRef, mc.sIntensityRangeRef);
}

void kvrRegistrationStruct::EndSetRegArg() {
  // Needs pMetricContainer; the ranges are converted only when there is a metric to receive them.
  if (pMetricContainer == nullptr) return;
  PresetIntensityRangesInPixels();
  const kvrStructMetricContainer& mc = stMetricContainer;
  const auto mode = static_cast<kvr::KVR_ComputeIntensityRange>(mc.iIntensityRangeMode);
  if (GetMetricContainer() == nullptr) {
    // A single MI metric gets the mode and both ranges whatever the mode is.
    if (auto* mi = dynamic_cast<kvrMetricMIBase*>(pMetricContainer))
      mi->SetComputeIntensityRange(mode, mc.sIntensityRangeTest, mc.sIntensityRangeRef);
    return;
  }
  // In a container, only slot 0 gets a range, only in PRESET mode and only when its weight is
  // present.
  if (mc.iIntensityRangeMode != kvr::PRESET || !(std::fabs(mc.fMetricWeights[0]) > 1e-20f)) return;
  if (auto* mi = dynamic_cast<kvrMetricMIBase*>(mc.pMetrics[0]))
    mi->SetComputeIntensityRange(kvr::PRESET, mc.sIntensityRangeTest, mc.sIntensityRangeRef);
}

// Only for multi-slice without FFD; "imageinfo" must be called forward first, since all other
// items build M from the orientation recorded there.
bool kvrRegistrationStruct::ChangeTestImagesNOR_RefImage_Trans(bool forward, std::string item) {
  if (!bMultiSlice || bMultiSliceFFD) return false;

  if (forward && item == "imageinfo") {
    if (pImageTestCopy == nullptr || pImageTestCopy->IsEmpty()) return false;
    pImageTestCopy->GetImageInfo(&stMultiSliceReg.infoTest);
    if (pImageRefCopy != nullptr) pImageRefCopy->GetImageInfo(&stMultiSliceReg.infoRef);
    return true;
  }

  // M: the target's rotation as a homogeneous matrix.
  kvr::kvrmat44 M, Minv;
  // M is the 3 × 3 rotation embedded with no translation.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      M.m[r][c] = (r < 3 && c < 3) ? stMultiSliceReg.infoTest.fOrientationRotation[r][c] : (r == c ? 1.0f : 0.0f);
  const float det = kvr::DeterminentMatrix3D(&M.m[0][0], 4);
  // Rejects a near-zero or non-finite determinant before inverting.
  if (!(std::fabs(det) > 1e-6f) || !std::isfinite(det)) {
    std::cerr << "error: multi-slice: the target's stored orientation is singular\n";
    return false;
  }
  kvr::MatrixOP_InvertMatrix4D3D(Minv, M);

  // Target images have their index-to-world matrix left-multiplied; source images their
  // world-to-index matrix right-multiplied.
  auto turnT = [](kvrImageDataT<short>* image, const kvr::kvrmat44& A) { ImageI2WMatrixLeftMultiplyByMatrix(image, A); };
  auto turnS = [](kvrImageDataT<short>* image, const kvr::kvrmat44& A) { ImageW2IMatrixRightMultiplyByMatrix(image, A); };
  auto turnTarget = [&](const kvr::kvrmat44& A) {
    turnT(pImageTestCopy, A);
    turnT(&imageTest, A);
    turnT(pImageTestMaskCopy, A);
    turnT(&imageTestMask, A);
  };
  auto turnSource = [&](const kvr::kvrmat44& A) {
    turnS(pImageRefCopy, A);
    turnS(&imageRef, A);
    turnS(pImageRefWork, A);
    turnS(pImageRefMaskCopy, A);
    turnS(&imageRefMask, A);
    turnS(pImageMaskForRefVolumeCopy, A);
  };
  // The pair count is clamped to 0..REG_MAX_OTHER_PAIRS.
  const int pairs = std::max(0, std::min(stMultiImage.iNoOfOtherMetrics, kvr::REG_MAX_OTHER_PAIRS));
  kvrStructLocalAffineReg& loc = stLocalAffineReg;

  if (forward) {
    // Pre-transform items act only when iPreType is 0 and a transform exists; otherwise they
    // return true untouched.
    const bool pre = (iPreType == 0 && pTransform != nullptr);
    if (item == "test") {
      turnTarget(Minv);
    } else if (item == "ref") {
      turnSource(M);
    } else if (item == "preaffine" || item == "prelocaff" || item == "pretransform") {
      if (!pre) return true;
      std::string what = item;
      if (what == "pretransform") {
        // Type 10 is turned as local affines, types 0, 1, 2 and 5 as one affine; any other type
        // returns false.
        if (iTransType == 10) what = "prelocaff";
        else if (iTransType == 0 || iTransType == 1 || iTransType == 2 || iTransType == 5) what = "preaffine";
        else return false;
      }
      // Forward conjugation is Minv × T × M.
      if (what == "preaffine") return ConjugateAffine(dynamic_cast<kvrTransformAffine*>(pTransform), Minv, M);
      auto* affines = dynamic_cast<kvrTransformMultipleAffines*>(pTransform);
      return affines != nullptr && ConjugateAffines(affines, Minv, M);
    } else if (item == "locregion") {
      // Forward turns every region slot up to REG_MAX_LOCAL_REGIONS, used or not.
      for (int i = 0; i < kvr::REG_MAX_LOCAL_REGIONS; ++i) {
        turnT(&loc.imageLocalRegions[i], Minv);
        turnT(&loc.imageLocalForceMasks[i], Minv);
        turnT(&loc.imageLocalGradientRegions[i], Minv);
        turnT(&loc.imageLocalForceMasksWork[i], Minv);
      }
    } else if (item == "mimgtest") {
      for (int k = 0; k < pairs; ++k) turnT(&stMultiImage.imageTestOther[k], Minv);
    } else if (item == "mimgref") {
      for (int k = 0; k < pairs; ++k) turnS(&stMultiImage.imageRefOther[k], M);
    } else {
      return false;
    }
    return true;
  }

  // Restore: everything back into the world frame of the images as read.
  if (pTransform == nullptr) return false;
  turnTarget(M);
  turnSource(Minv);
  for (int k = 0; k < pairs; ++k) {
    turnT(&stMultiImage.imageTestOther[k], M);
    turnS(&stMultiImage.imageRefOther[k], Minv);
  }
  // Region images are turned back only for type 10 and only for the regions in use, working images
  // included where they exist.
  if (iTransType == 10) {
    const int regions = std::max(0, std::min(loc.iNoOfLocalRegions, kvr::REG_MAX_LOCAL_REGIONS));
    for (int c = 0; c < regions; ++c) {
      if (loc.pImageLocalRegionsWork != nullptr && c < loc.iNoOfLocalRegionsWork)
        turnT(&loc.pImageLocalRegionsWork[c], M);
      turnT(&loc.imageLocalRegions[c], M);
      turnT(&loc.imageLocalForceMasks[c], M);
      turnT(&loc.imageLocalGradientRegions[c], M);
      turnT(&loc.imageLocalForceMasksWork[c], M);
    }
  }
  if (auto* local = dynamic_cast<kvrTransformLocalAffines*>(pTransform)) {
    // Restoring conjugates the other way, M × T × Minv, and the distance weights are recomputed
    // after the matrices change.
    const bool ok = ConjugateAffines(local, M, Minv);
    return local->PreComputeDistance2WeightAndSetModel() && ok;
  }
  // An affine is recognised by the type string "AFF"; any other type leaves the images restored
  // but returns false.
  if (pTransform->GetTransformType() == "AFF") return ConjugateAffine(dynamic_cast<kvrTransformAffine*>(pTransform), M, Minv);
  return false;
}
