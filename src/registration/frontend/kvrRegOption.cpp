#include "kvrRegOption.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kvrArgList.h"
#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricBase.h"
#include "kvrMetricMI.h"
#include "kvrMetricMIConstraint.h"
#include "kvrNumberText.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegOptimizerSetup.h"
#include "kvrRegOptionParsers.h"
#include "kvrRegResultChecks.h"
#include "kvrRegSave.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"
#include "kvrStringUtils.h"
#include "kvrResultFileSet.h"
#include "kvrResultNames.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTextUtils.h"
#include "kvrTransformBase.h"

namespace {

// Registration levels the record holds; "-Reg" may ask for 0 up to this many.
constexpr int kLevels = kvr::REG_MAX_LEVELS;

// The last "-Reg n" of the line (from index 0), or `current` without one.
int LevelCount(int argc, char** argv, int current) {
  for (int i = 0; i + 1 < argc; ++i)
    if (argv[i] != nullptr && argv[i + 1] != nullptr && std::string(argv[i]) == "-Reg")
      current = kvrArgList::ToInt(argv[i + 1]);
  return current;
}

void SetDriverDefaults(kvrRegistrationStruct& reg) {
  reg.iDimension = 3;
  reg.iNoOfRegistrations = 1;
  reg.strSaveName.clear();
  reg.iTransType = 0;
  reg.iPreType = 11;
  reg.strPreTransformFile.clear();
  reg.fMaskTestDilate = 0.0f;
  reg.fMaskRefDilate = 0.0f;
  for (int l = 0; l < kLevels; ++l) reg.fStepLength[l] = 0.2f;
  reg.pMetricContainer = new kvrMetricMIConstraint();
}

// The dimension of the in-plane rule: 2 for "-dim 2" and for a target that is
// a single slice, stored 2-D or as a volume of one slice, beside a source of
// one slice or a slab (out-of-plane motion would only move the samples off
// the slice), whatever the dimension of the start: one read from a file is
// 3-D (an earlier result, a peer's), and its motion out of the plane searched
// would take the result off the plane. Beside a volume the slice is placed by
// the volume's content on either side of its plane: its motion out of the
// plane is what the search must find (held in plane, a slice cut from the
// example head ended 5 to 7.5 mm off the known map, status 0).
int InPlaneDimension(const kvrRegistrationStruct& reg) {
  // The target as read: an earlier level may have resampled the working one
  // to a single slice of its coarse sampling.
  const kvrImageDataT<short>& target = kvr::PristineTarget(reg);
  const kvrImageDataT<short>& source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? *reg.pImageRefCopy : reg.imageRef;
  if (target.GetDimension() == 2 || (target.GetDimension() == 3 && target.GetImageSize()[2] == 1)) {
    kvrSliceGeometry::Slab slab;
    const bool volumeSource = !source.IsEmpty() && source.GetDimension() == 3 &&
                              !kvrSliceGeometry::IsSingleSlice(*source.GetImageInfo()) &&
                              !kvrSliceGeometry::IsSlab(*source.GetImageInfo(), &slab);
    if (!volumeSource) return 2;
  }
  return reg.iDimension;
}

// Target and source must both be there and of one dimension before anything
// is handed the images.
bool CheckImages(const kvrRegistrationStruct& reg) {
  if (reg.imageTest.IsEmpty()) {
    // The parser has reported the missing target already.
    return false;
  }
  if (reg.imageRef.IsEmpty()) {
    std::cerr << "error: please set -source \n";
    return false;
  }
  return kvr::RegImagesOfOneDimension(reg);
}

// The region of interest (target pixels; either corner may come first) must
// hold a pixel of the target: the metric samples only the part inside the
// image, and a region beyond it would leave nothing to sample. False, after an
// "error: " line naming the region and the target's pixels, when it holds none.
bool RegionHoldsTargetVoxels(const kvrRegistrationStruct& reg) {
  const kvrImageDataT<short>* grid = &kvr::PristineTarget(reg);
  const int* size = grid->GetImageSize();
  bool inside = true;
  for (int a = 0; a < 3; ++a) {
    const int lo = std::min(reg.iRoiFrom[a], reg.iRoiTo[a]), hi = std::max(reg.iRoiFrom[a], reg.iRoiTo[a]);
    inside = inside && hi >= 0 && lo <= size[a] - 1;
  }
  if (inside) return true;
  std::cerr << "error: the region of interest (" << reg.iRoiFrom[0] << "," << reg.iRoiFrom[1] << ","
            << reg.iRoiFrom[2] << ") to (" << reg.iRoiTo[0] << "," << reg.iRoiTo[1] << "," << reg.iRoiTo[2]
            << ") holds no pixel of the target, whose pixels run from (0,0,0) to (" << size[0] - 1 << ","
            << size[1] - 1 << "," << size[2] - 1 << ")\n";
  return false;
}

// Images, models, transformation, masks and region of interest on the main
// metric. False, with an "error: " line, when the metric refuses them.
bool SetUpMainMetric(kvrRegistrationStruct& reg, const kvrImageModelingLinearT<short, float>& modelTest,
                     const kvrImageModelingLinearT<short, float>& modelRef) {
  kvrMetricBase* metric = reg.pMetricContainer;
  metric->SetDimension(reg.imageTest.GetDimension());
  if (!metric->SetImage(&reg.imageTest, &reg.imageRef) || !metric->SetImageModelingType(&modelTest, &modelRef) ||
      !metric->SetTransform(reg.pTransform)) {
    std::cerr << "error: the similarity measure refuses the images, the interpolation or the transformation\n";
    return false;
  }
  // The parser has dilated the target mask already; the source mask is
  // dilated here, once.
  kvr::DilateRegistrationMask(reg.imageRefMask, reg.fMaskRefDilate, "ref");
  metric->SetMaskImage(&reg.imageTestMask, &reg.imageRefMask);
  if (reg.IsRoiActive()) {
    if (!RegionHoldsTargetVoxels(reg)) return false;
    float from[4], to[4];
    for (int i = 0; i < 4; ++i) {
      from[i] = static_cast<float>(reg.iRoiFrom[i]);
      to[i] = static_cast<float>(reg.iRoiTo[i]);
    }
    const kvrImageDataT<short>* grid = &kvr::PristineTarget(reg);
    grid->ImageToWorld(from);
    grid->ImageToWorld(to);
    // A region the metric refuses is left out.
    if (metric->SetWorldRoi(from[0], to[0], from[1], to[1], from[2], to[2], from[3], to[3]) && glbVerboseOutput > 0)
      std::cout << "success: roi set (" << from[0] << "," << from[1] << "," << from[2] << ") (" << to[0] << ","
                << to[1] << "," << to[2] << ")\n";
  }
  return true;
}

// The level's metric settings: mixture-probability lambda, sampling (pixels
// on the target's axes become millimetres). False, with an "error: " line,
// when the sampling grid would be too fine or the metric refuses a spacing.
bool SetUpLevelMetric(kvrRegistrationStruct& reg, int level, bool& mmiWarned) {
  kvrMetricBase* metric = reg.pMetricContainer;
  const float lambda = reg.stMetricContainer.fMMIPerLevel[level];
  if (lambda != 1.0e20f) {
    kvrMetricMI* mi = dynamic_cast<kvrMetricMI*>(metric);
    if (mi != nullptr) {
      mi->SetMMI(true);
      mi->SetMMILambda(lambda);
      if (glbVerboseOutput > 0)
        std::cout << "success: Mixture probability Mutual Information registration with Lambda " << lambda << "\n";
    } else if (!mmiWarned) {
      std::cerr << "warning: -mmi applies to the mutual information measure only; it is ignored\n";
      mmiWarned = true;
    }
  }
  if (!kvr::SetLevelSampling(reg, *metric, level, kvr::LevelSamplingAxes::kImageDimension)) return false;
  if (reg.iNormaliseLocalMagnitude[level] == 1 && glbVerboseOutput > 0)
    std::cout << "success: \t using quick optimization step normalization for heart images \n";
  return true;
}

// Marks the tokens the driver itself reads ("-Reg n" from index 0, the first
// "-value text", the first "-midresult [code]"), then writes one warning line
// for each argument that no parser took. False after an "error: " line when
// the line ends at a "-value" that wants its text.
bool WarnUnrecognisedArguments(kvrArgList& args) {
  bool value = false, middle = false;
  for (int i = 0; i < args.Count(); ++i) {
    const std::string a = args[i];
    if (a == "-Reg" && args.Follow(i, 1)) {
      args.Use(i, i + 1);
    } else if (!value && i > 0 && a == "-value") {
      if (!args.CountFollows(i, 1, "a value (the text written beside the similarity)")) return false;
      args.Use(i, i + 1);
      value = true;
    } else if (!middle && a == "-midresult") {
      args.Use(i, args.Follow(i, 1) && kvr::is_digital(args[i + 1]) ? i + 1 : i);
      middle = true;
    }
  }
  for (int i = 1; i < args.Count(); ++i)
    if (!args.Used(i)) std::cerr << "warning: argument \"" << args[i] << "\" not recognised, ignored\n";
  return true;
}

// The files the run will write (with "-value", the one it appends to) get the
// checks of result files before the work: a save name, an existing folder, no
// folder or special file, no input image. False after one "error: " line.
bool CheckResultNamesFirst(int argc, char** argv, const kvrRegistrationStruct& reg) {
  std::string text;
  const bool value = kvr::RegComputeSimilarity(argc, argv, text);
  if (reg.strSaveName.empty()) {
    std::cerr << (value ? "error: -value needs a file to append to (-o)\n"
                        : "error: no name to save the results under (-o)\n");
    return false;
  }
  std::vector<std::string> names{reg.strSaveName};
  if (!value) {
    // "out/" would write the hidden out/.AFF and out/.nii.gz.
    if (!kvr::CheckSaveName(reg.strSaveName)) return false;
    names = kvr::RegistrationResultNames(reg, reg.strSaveName);
    for (const std::string& name : kvr::RegistrationMiddleResultNames(argc, argv, reg)) names.push_back(name);
  }
  return kvr::CheckRecordResultNames(reg, names);
}

// "-value": the similarity at the result, appended to the save-name file.
// Returns the status.
int AppendSimilarity(kvrRegistrationStruct& reg, const std::string& text) {
  if (reg.strSaveName.empty()) {
    std::cerr << "error: -value needs a file to append to (-o)\n";
    return 1;
  }
  long double v = 0;
  const int samples = reg.pMetricContainer->GetValue(v);
  if (samples <= 0 || !std::isfinite(static_cast<double>(v))) {
    std::cerr << "error: the similarity could not be computed (no overlapping samples)\n";
    return 1;
  }
  const std::string number = kvr::FormatC("%f", static_cast<double>(static_cast<float>(v)));
  // The file the line is appended to gets the checks of every result: a
  // regular file or none yet, never an input; the line is written whole or
  // not at all.
  kvrResultFileSet files;
  kvr::ProtectRecordInputs(files, reg);
  if (!files.Append(reg.strSaveName, number + "\t" + text + "\n")) return 1;
  std::cout << v << "\n";
  return 0;
}

int Run(int argc, char** argv, kvrRegistrationStruct& reg, std::unique_ptr<kvrOptimizerGradient>& optimiser) {
  SetDriverDefaults(reg);
  kvrArgList args(argc, argv);
  // One start a line, said before any image is read.
  if (!kvr::RegLineGivesOneStart(args)) return 1;
  if (!kvr::RegLineGivesEachSettingOnce(args, true)) return -1;
  if (!kvr::RegArg(args, reg, reg.iDimension)) return -1;
  // A colour picture or a profile beside an image it cannot be compared
  // with is refused, as a pair of slices too far apart in angle is (1); a
  // mask beside a single slice is taken as the slice is, or refused.
  if (!kvr::RegDecidePairRelation(reg)) return 1;
  if (!kvr::RegTakeMasksOfSlices(reg)) return -1;
  kvr::RegTakeSingleSlicesAsPlanes(reg);
  if (!CheckImages(reg)) return -1;
  if (!kvr::RegSlicePlanesMeet(reg)) return 1;
  kvrOptimizerGradient* created = nullptr;
  if (!kvr::RegNewOptimiser(reg, created)) return -1;
  optimiser.reset(created);
  if (!kvr::RegAffineArg(args, reg) || !kvr::RegOptimiseArg(args, reg)) return -1;
  const int metricStatus = kvr::RegMetricArg(args, reg, reg.pMetricContainer);
  if (metricStatus != 0) return metricStatus;
  // The extra pairs are read with the metric's options: their images beside
  // the target's and the source's slices are taken now.
  if (!kvr::RegTakeExtraImagesOfSlices(reg)) return -1;
  kvr::RegImagesInLikeUnits(reg, reg.pMetricContainer);
  if (!WarnUnrecognisedArguments(args)) return -1;
  if (!kvr::CheckMiddleResultsInterpolation(argc, argv) || !kvr::RegSetTransformInfo(reg)) return -1;
  if (!CheckResultNamesFirst(argc, argv, reg)) return -1;

  reg.pTransform->CloneTo(reg.pTransformInitial);
  // A single-slice target is registered in its own plane: the worlds are
  // turned so that its axes are the coordinate axes (and moved to its
  // centre) for the run, and the in-plane rules act in the slice's plane;
  // what is read and written stays in world coordinates.
  // Beside a picture the program's own starts are read in pixel order; a
  // start read from a file (-pre 0) is the map it is.
  reg.pairRelation.TakeStartFromPixelOrder(reg.iPreType != 0);
  kvrTargetCentredWorld inPlane(reg);

  kvrImageModelingLinearT<short, float> modelTest;
  kvrImageModelingLinearT<short, float> modelRef;
  modelTest.SetImage(&reg.imageTest);
  modelRef.SetImage(&reg.imageRef);
  if (glbVerboseOutput > 0) std::cout << "success: interpolation linear model!\n";
  if (!SetUpMainMetric(reg, modelTest, modelRef)) return -1;
  optimiser->SetStructRegistration(&reg);

  reg.iNoOfRegistrations = LevelCount(argc, argv, reg.iNoOfRegistrations);
  if (reg.iNoOfRegistrations < 0 || reg.iNoOfRegistrations > kLevels) {
    std::cerr << "error: -Reg takes 0 to " << kLevels << " levels, not " << reg.iNoOfRegistrations << "\n";
    return -1;
  }
  args.WarnLevelValuesNotUsed(reg.iNoOfRegistrations);
  if (reg.iNoOfRegistrations > 0 && !(kvr::RegImagesHaveContrast(reg) && kvr::RegSourceSpansTheTargetsAxes(reg)))
    return 1;
  reg.EndSetRegArg();
  if (reg.iNoOfRegistrations > 0) kvr::RegWarnPixelSizesFarApart(reg);
  if (!kvr::RegSlabBesideAVolumeHasItsSchedule(reg)) return -1;
  if (!kvr::RegLevelsSampleEnough(reg, kvr::RegLengthUnit::kStepInImageUnit)) return -1;
  if (!kvr::RegLevelsSampleTheSource(reg, kvr::RegLengthUnit::kStepInImageUnit)) return -1;

  bool mmiWarned = false;
  kvr::RegLevelTally tally;
  if (reg.pTransform != nullptr) tally.NoteStart(*reg.pTransform);
  tally.box = kvr::RegTargetBoxOf(reg);
  // The levels, counted into the tally given; run again from a second start
  // for a slice crossing a slab steeply. A level that cannot be given its
  // differential is a fault of the line (-1), any other failure of the run 1.
  int status = 1;
  const auto levels = [&](kvr::RegLevelTally& counted) {
    for (int level = 0; level < reg.iNoOfRegistrations; ++level) {
      reg.iCurrentRegistration = level;
      if (glbVerboseOutput > 0) std::cout << "\nsuccess: *** Registration " << (level + 1) << " *** \n";
      if (!kvr::RegSetDifferentialInfo(reg) ||
          !kvr::RegSet2DInflucence(reg.iTransType, InPlaneDimension(reg), reg.pTransform, reg.pTransformDifferential,
                                   reg.pTransformDifferential)) {
        status = -1;
        return false;
      }
      if (glbVerboseOutput > 1)
        std::cout << "debug: differential dimension " << reg.pTransformDifferential->GetDimension() << "\n";
      if (!SetUpLevelMetric(reg, level, mmiWarned)) {
        std::cerr << "error: level " << (level + 1) << " cannot be set up; no result saved\n";
        return false;
      }
      // A level that fails, or leaves the target scaled beyond any two
      // images of one subject, leaves no registration.
      const kvr::RegLevelResult ran = kvr::RunRegistrationLevel(*optimiser, reg);
      if (!counted.Count(level, ran, reg.pTransform, kvr::RegTargetIsASlice(reg))) return false;
    }
    return true;
  };
  if (!kvr::RegRunLevelsFromTheStarts(reg, inPlane, tally, levels)) return status;
  if (!tally.Finish(reg.iNoOfRegistrations, reg.pTransform, kvr::RegTargetIsASlice(reg))) return 1;
  // A start or a result that leaves the images hardly over each other is said.
  kvr::RegWarnLittleOverlap(reg, tally, reg.pTransform);
  // A result that a plain start the run was warned of (the grids laid
  // alike, or their centres together) outdoes unsearched is no result.
  if (!kvr::RegResultHoldsAgainstPlainStarts(reg, tally)) return 1;

  // The similarity of the result is taken in the turned worlds, where the
  // samples of a slice lie on its plane exactly; it is the same there.
  std::string text;
  if (kvr::RegComputeSimilarity(argc, argv, text)) return AppendSimilarity(reg, text);
  if (!inPlane.Restore()) {
    // A map of slices off their planes is a start that moved them (said).
    if (inPlane.LostThePlane()) return -1;
    std::cerr << "error: the transformation found is not invertible; no result saved\n";
    return 1;
  }
  // The intermediate results are refused before the first result file; the
  // result and its intermediate images are put in place together.
  kvrResultFileSet files;
  if (!kvr::CheckRegistrationMiddleResults(argc, argv, reg) ||
      !kvr::SaveRegistrationResult(optimiser.get(), reg, reg.bComputeInverse, 1.0f))
    return 1;
  if (!kvr::SaveRegistrationMiddleResults(argc, argv, reg) || !files.Commit()) return 1;
  return 0;
}

}  // namespace

namespace kvr {

int reg_option(int argc, char** argv) {
  if (argc < 0 || (argc > 0 && argv == nullptr)) return -1;
  // The record is far too large for the stack.
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  std::unique_ptr<kvrOptimizerGradient> optimiser;
  const int status = Run(argc, argv, *reg, optimiser);
  optimiser.reset();
  reg->FreeRegistrationStruct();
  return status;
}

void RegHELP() {
  std::cout <<
      "  kvr::reg_option -target img -source img [-o name] [options]\n"
      "  KIND - - - - - - - - - - - - - - - - - - - - - - - - - -\n"
      "  <-rig>                  ([default] rigid: rotation and translation)\n"
      "  <-scale>                (rigid with scaling)\n"
      "  <-skew>                 (rigid with skews)\n"
      "  <-aff>                  (affine: rotation, scaling, skews and translation)\n"
      "                          (-ffd and -localaffines are refused: build those registrations from the library's classes)\n"
      "  IMAGES AND RESULTS - - - - - - - - - - - - - - - - - - -\n"
      "  <-target img>           (target (fixed) image, also -test)\n"
      "  <-source img>           (source (moving) image, also -ref)\n"
      "  <-o name>               (save name: the transformation name.AFF, the resampled source name.nii.gz)\n"
      "  <-notsaveimage>         (write the transformation only)\n"
      "  <-value text>           (append \"similarity<TAB>text\" to the -o file instead of saving the results)\n"
      "  <-dim n>                ([3] 2: keep the motion in the plane)\n"
      "  LEVELS AND START - - - - - - - - - - - - - - - - - - - -\n"
      "  <-Reg n>                ([1] number of registration levels, 0 to 20)\n"
      "  <-sub fx fy fz [ft]>    ([3 3 3] sampling spacing in mm of the next level, negative: target pixels)\n"
      "  <-pre n [file]>         ([11] 1: identity, 2: image centres, 3: intensity centres, 0 file: start from a transformation file)\n"
      "  SIMILARITY - - - - - - - - - - - - - - - - - - - - - - -\n"
      "  <-nmi>                  ([default] normalised mutual information, B-spline Parzen window, 64 bins)\n"
      "  <-cc>, <-ssd>, <-rms>   (squared correlation, minus the sum of squared differences, minus the root mean square)\n"
      "  <-je>, <-JE n>          (joint entropy; n histogram bins, 1 to 2048)\n"
      "  <-mimg n t1..tn s1..sn [w1..wn]> (n extra image pairs compared through the same transformation)\n"
      "  MORE OPTIONS - - - - - - - - - - - - - - - - - - - - - -\n"
      "  <-roi i i i>            (roi region on test image FROM x, y, z pixel size, use -ROI for setting TO) \n"
      "  <-maskt img.>           (mask image on test image, use -maskr on ref image) \n"
      "  <-masktdi f>            ([0] dilate the test mask f mm, use -maskrdi on ref mask)\n"
      "  <-smootht f>            ([0] smooth test image, f (mm) Gaussian smooth on test image, -1: image scale. -smoothr for ref image)\n"
      "  <-MI pdf mitype hb>     (mutual information similarity measure) \n"
      "                           pdf: [1] = PDFType_ParzenWindow_BSpline \n"
      "                                 2  = classical binning PDFType_Histogram \n"
      "                                 3  = B-spline Parzen window on the source's intensities, plain bins on the target's \n"
      "                           mitype: 1  = Mutual Information \n"
      "                                  [2] = Normalized Mutual Information \n"
      "                           hb: number of histogram bins, 1 to 2048)\n"
      "  <-MIIB e [i i]>            ([1] 1: NORMAL; 2: MASK; 3: EXCLUDE2PERCENT; 4: MASKEXCLUDE2PERCENT; 5: PRESET from to)\n"
      "  OPTIONS of gradient optimization computation; use setting in previous -Reg when un-set \n"
      "  <-steps i...i>          ([50] number of iterations in gradient descent optimization, multi-input related to -Reg)\n"
      "  <-length f...f>         ([affine 0.2, FFDs 1] optimization step length, multi-input related to -Reg)\n"
      "  <-regular f...f>        ([1] regular rate in regular gradient search for resetting length and diff length /= regular when gradient direction turn back) \n"
      "  <-linesearch i...i>     ([0] line search along cost function gradient direction, 1:yes,-1:no,0:use default)\n"
      ;
  std::cout.flush();
}

bool RegComputeSimilarity(int argc, char** argv, std::string& text) {
  for (int i = 1; i + 1 < argc && argv != nullptr; ++i)
    if (argv[i] != nullptr && argv[i + 1] != nullptr && std::string(argv[i]) == "-value") {
      text = argv[i + 1];
      return true;
    }
  return false;
}

}  // namespace kvr
