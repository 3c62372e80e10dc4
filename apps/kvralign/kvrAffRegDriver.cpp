#include "kvrAffRegDriver.h"

#include <cmath>
#include <iostream>
#include <memory>

#include "kvrAffRegOptions.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricContainer.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrRegOptimizerSetup.h"
#include "kvrRegResultChecks.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrResultFileSet.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformAffine.h"
#include "kvrTransformBase.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace {

int ValidLevel(int level) {
  return kvrRegistrationStruct::IsValidLevel(level) ? level : 0;
}

bool WeightActive(float w) { return std::fabs(w) > 1e-20f; }

// Entries of the matrix a registration of single slices cannot use get no
// step, so the search neither measures nor moves them: the z column, which
// only meets the target's plane z = 0 (a single-slice target in its frame),
// and, when every source is a single slice too, the z row, whose every change
// takes the target's samples off the source's plane (each such measure finds
// no sample, and the level none of its gain). A volume source onto a slice
// keeps its z row.
void KeepSlicesInTheirPlanes(const kvrRegistrationStruct& reg, kvrTransformBase* differential) {
  auto* steps = dynamic_cast<kvrTransformMatrix*>(differential);
  if (steps == nullptr) return;
  const auto slice = [](const kvrImageDataT<short>& image) {
    return !image.IsEmpty() && kvrTargetCentredWorld::IsSingleSlice(*image.GetImageInfo());
  };
  if (!slice(reg.imageTest)) return;
  for (int r = 0; r < 3; ++r) steps->SetParameterValueWithoutUpdate(4 * r + 2, 0.0f);
  bool slices = slice(reg.imageRef);
  const kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < mi.iNoOfOtherMetrics && k < kvr::REG_MAX_OTHER_PAIRS; ++k)
    if (!mi.imageRefOther[k].IsEmpty() && !slice(mi.imageRefOther[k])) slices = false;
  if (!slices) return;
  for (int c = 0; c < 4; ++c) steps->SetParameterValueWithoutUpdate(8 + c, 0.0f);
}

}  // namespace

void AffRegInitRegistrationRecord(kvrRegistrationStruct& reg) {
  reg.FreeRegistrationStruct();
  reg.InitRegistrationStruct();
  reg.iDimension = -1;
  reg.iNoOfRegistrations = 1;
  reg.iTransType = 2;
  reg.strSaveName.clear();
  reg.strPreTransformFile.clear();
  reg.fMaskTestDilate = 0.0f;
  reg.fMaskRefDilate = 0.0f;
  reg.pMetricContainer = new kvrMetricContainer();
  reg.pTransform = new kvrTransformMatrix();
}

bool AffRegSetDifferential(kvrRegistrationStruct& reg) {
  if (reg.pTransform == nullptr) return false;
  reg.pTransform->CloneTo(reg.pTransformDifferential);
  if (kvr::IsAffTransform(reg.pTransformDifferential)) {
    static_cast<kvrTransformAffine*>(reg.pTransformDifferential)
        ->InitialGradientDifferentialStep(reg.imageTest.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f,
                                          reg.fStepLength[ValidLevel(reg.iCurrentRegistration)]);
    KeepSlicesInTheirPlanes(reg, reg.pTransformDifferential);
  }
  if (glbVerboseOutput > 0) std::cout << "success: set differential step object \n";
  return true;
}

bool AffRegSetMetric(kvrRegistrationStruct& reg, kvrOptimizerGradient& optimizer,
                     const kvrImageModelingBaseT<short, float>* modelTest,
                     const kvrImageModelingBaseT<short, float>* modelRef) {
  if (glbVerboseOutput > 1) std::cout << "debug: \n";
  optimizer.SetStructRegistration(&reg);
  kvrMetricContainer* container = reg.GetMetricContainer();
  if (container == nullptr) return false;
  container->SetDimension(reg.imageTest.GetDimension());
  if (!container->SetTransform(reg.pTransform)) return false;
  if (!container->SetImageModelingType(modelTest, modelRef)) return false;

  kvrStructMetricContainer& mc = reg.stMetricContainer;
  kvrStructMultiImage& mi = reg.stMultiImage;
  if (mc.pMetrics[0] != nullptr && WeightActive(mc.fMetricWeights[0])) {
    mc.pMetrics[0]->SetImage(&reg.imageTest, &reg.imageRef);
    mc.pMetrics[0]->SetImageModelingType(modelTest, modelRef);
    mc.pMetrics[0]->SetMaskImage(&reg.imageTestMask, &reg.imageRefMask);
  }
  for (int k = 1; k <= mi.iNoOfOtherMetrics && k < kvr::REG_MAX_METRICS; ++k) {
    kvrMetricBase* metric = mc.pMetrics[k];
    if (metric == nullptr || !WeightActive(mc.fMetricWeights[k])) continue;
    if (mi.imageTestOther[k - 1].IsEmpty() || mi.imageRefOther[k - 1].IsEmpty())
      metric->SetImage(&reg.imageTest, &reg.imageRef);
    else
      metric->SetImage(&mi.imageTestOther[k - 1], &mi.imageRefOther[k - 1]);
    metric->SetImageModelingType(modelTest, modelRef);
    if (mi.imageTestMaskOther[k - 1].IsEmpty() || mi.imageRefMaskOther[k - 1].IsEmpty())
      metric->SetMaskImage(&reg.imageTestMask, &reg.imageRefMask);
    else
      metric->SetMaskImage(&mi.imageTestMaskOther[k - 1], &mi.imageRefMaskOther[k - 1]);
  }

  // Negative values count voxels of the target (frames on the time axis).
  return kvr::SetLevelSampling(reg, *container, ValidLevel(reg.iCurrentRegistration),
                               kvr::LevelSamplingAxes::kAllFour);
}

bool AffRegSaveRegistrationResult(kvrOptimizerGradient& /*optimizer*/, kvrRegistrationStruct& reg) {
  // Everything that can fail on the results themselves happens before the
  // first file is written; the files are put in place together once all are
  // complete, never over an input image.
  if (!kvr::PrepareRegistrationResult(reg)) return false;
  kvrResultFileSet files;
  kvr::ProtectRecordInputs(files, reg);
  if (!kvr::SaveResultTransform(*reg.pTransform, reg.strSaveName)) return false;
  if (reg.bSaveImage && !kvr::SaveResultImage(reg, reg.strSaveName)) return false;
  return files.Commit();
}

int kvraffreg_option(int argc, char** argv) {
  // The record is far too large for the stack.
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  AffRegInitRegistrationRecord(*reg);
  std::unique_ptr<kvrOptimizerGradient> optimizer(new kvrOptimizerGradientConjugate());

  const int parsed = AffRegOptMetricArgumentReadin1(argc, argv, *reg);
  // An image that cannot be read, or no target or source: -1 at once.
  if (parsed == KVR_AFFREG_PARSE_STOP) return -1;
  if (parsed == KVR_AFFREG_PARSE_REFUSED) return 1;
  if (parsed != KVR_AFFREG_PARSE_OK) {
    std::cerr << "error: set metric error\n";
    return 1;
  }
  // The result names get the checks of the files they will be, before the
  // work: a missing folder or a name that would replace an input is said now
  // rather than after the registration.
  if (!kvr::CheckRecordResultNames(*reg, kvr::RegistrationResultNames(*reg, reg->strSaveName))) return 1;

  // The matrix is searched about the target's centre, with the steps
  // measured from there; what is read and written stays in world coordinates.
  // The program's own starts (-pre 1, 2, 3) are read in pixel order beside
  // a picture; a start read from a file (-pre 0) is the map it is.
  reg->pairRelation.TakeStartFromPixelOrder(reg->iPreType != 0);
  kvrTargetCentredWorld centred(*reg);
  AffRegSetDifferential(*reg);
  if (reg->imageTest.IsEmpty() || reg->imageRef.IsEmpty()) {
    std::cerr << "error: no target or no source image to register\n";
    return -1;
  }
  // A level cannot register an image of one intensity, nor a volume onto a
  // single slice (-Reg 0 only resamples).
  if (reg->iNoOfRegistrations > 0 && !(kvr::RegImagesHaveContrast(*reg) && kvr::RegSourceSpansTheTargetsAxes(*reg)))
    return 1;
  // Pixel sizes hundreds of times apart are named before anything is judged
  // against them; a schedule none of whose levels can sample the target
  // enough to search, or a slab beside a volume under levels short of those
  // that hold it, is refused before it runs.
  if (reg->iNoOfRegistrations > 0) kvr::RegWarnPixelSizesFarApart(*reg);
  if (!kvr::RegSlabBesideAVolumeHasItsSchedule(*reg)) return 1;
  if (!kvr::RegLevelsSampleEnough(*reg, kvr::RegLengthUnit::kFirstLengthInMm)) return 1;
  if (!kvr::RegLevelsSampleTheSource(*reg, kvr::RegLengthUnit::kFirstLengthInMm)) return 1;

  kvrImageModelingLinearT<short, float> modelTest;
  kvrImageModelingLinearT<short, float> modelRef;
  if (glbVerboseOutput > 0) std::cout << "success: interpolation linear model!\n";

  kvr::RegLevelTally tally;
  tally.stepAdvice = kvr::FirstLengthAdvice(*reg);
  if (reg->pTransform != nullptr) tally.NoteStart(*reg->pTransform);
  tally.box = kvr::RegTargetBoxOf(*reg);
  // The levels, counted into the tally given; run again from a second start
  // for a slice crossing a slab steeply.
  const auto levels = [&](kvr::RegLevelTally& counted) {
    for (int level = 0; level < reg->iNoOfRegistrations && level < kvr::REG_MAX_LEVELS; ++level) {
      reg->iCurrentRegistration = level;
      if (glbVerboseOutput > 0) std::cout << "\nsuccess: *** Registration " << (level + 1) << " *** \n";
      if (glbVerboseOutput > 1) std::cout << "debug: finish setting differential \n";
      if (!AffRegSetMetric(*reg, *optimizer, &modelTest, &modelRef)) {
        std::cerr << "error: the similarity measure could not be set up for level " << (level + 1) << "\n";
        return false;
      }
      if (glbVerboseOutput > 1) std::cout << "debug: finish setting FFD and Reg \n";
      // A level whose images cannot be prepared, or whose similarity the
      // optimiser cannot evaluate (no overlap, no samples, a transformation
      // gone astray), leaves no registration.
      // So does one that leaves the target scaled beyond any two images of
      // one subject.
      const kvr::RegLevelResult ran = kvr::RunRegistrationLevel(*optimizer, *reg);
      if (!counted.Count(level, ran, reg->pTransform, kvr::RegTargetIsASlice(*reg))) return false;
    }
    return true;
  };
  if (!kvr::RegRunLevelsFromTheStarts(*reg, centred, tally, levels)) return 1;
  if (!tally.Finish(reg->iNoOfRegistrations, reg->pTransform, kvr::RegTargetIsASlice(*reg))) return 1;
  // A start or a result that leaves the images hardly over each other is said.
  kvr::RegWarnLittleOverlap(*reg, tally, reg->pTransform);
  // A result that a plain start the run was warned of (the grids laid
  // alike, or their centres together) outdoes unsearched is no result.
  if (!kvr::RegResultHoldsAgainstPlainStarts(*reg, tally)) return 1;
  // A map of slices that no longer keeps their planes, or one that cannot
  // be carried back, is no result.
  if (!centred.Restore()) {
    if (!centred.LostThePlane()) std::cerr << "error: the transformation found is not invertible; no result saved\n";
    return 1;
  }

  if (!AffRegSaveRegistrationResult(*optimizer, *reg)) return 1;
  reg->FreeRegistrationStruct();
  optimizer.reset();
  return 0;
}
