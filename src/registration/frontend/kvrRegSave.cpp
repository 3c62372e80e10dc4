/*
 * Saves what a generic registration produced, in two paths that share the checks of
 * kvrRegResultChecks and the "_<i>" naming of Numbered. SaveRegistrationResult makes every check
 * first: the multi-slice restore, a save name, a foldable transformation, present and finite local
 * parts, and the resampled image. Only then does it swap the concatenation into the record and
 * write every file into one kvrResultFileSet. The intermediate path reads "-midresult" straight
 * from argv through MiddleResultsAsked. Its check and its save must agree:
 * SaveRegistrationMiddleResults repeats CheckRegistrationMiddleResults and then resamples ten
 * scaled clones into pImageTestCopy.
 */
#include "kvrRegSave.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "kvrArgList.h"
#include "kvrConsole.h"
#include "kvrImageFileUtils.h"
#include "kvrImageIO.h"
#include "kvrImageTransformByList.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegResultChecks.h"
#include "kvrRegistrationStruct.h"
#include "kvrResultFileSet.h"
#include "kvrStringUtils.h"
#include "kvrTransformAffine.h"
#include "kvrTransformBase.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformMultipleAffines.h"

namespace {

// Builds stem + "_" + i, so Numbered("out", 3) gives "out_3"; the 32-byte buffer holds any int
// with its underscore.
std::string Numbered(const std::string& stem, int i) {
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), "_%d", i);
  return stem + suffix;
}

// True when the arguments hold "-midresult", with the interpolation code that
// follows it (when kvr::is_digital accepts it) in `code`.
bool MiddleResultsAsked(int argc, char** argv, int& code) {
  // The first "-midresult" decides. A next argument that is_digital refuses leaves `code` as the
  // caller set it (1 in every caller here), so "-midresult -o x" keeps linear and "-midresult 3"
  // gives cubic.
  for (int i = 0; i < argc && argv != nullptr; ++i)
    if (argv[i] != nullptr && std::string(argv[i]) == "-midresult") {
      if (i + 1 < argc && argv[i + 1] != nullptr && kvr::is_digital(argv[i + 1])) code = kvrArgList::ToInt(argv[i + 1]);
      return true;
    }
  return false;
}

bool HasSaveName(const kvrRegistrationStruct& reg) {
  if (!reg.strSaveName.empty()) return true;
  std::cerr << "error: no name to save the results under (-o)\n";
  return false;
}

// The transformation a fraction f of the way from no motion: scalings
// 1 + f (s - 1), the centre kept, every other parameter times f. Transforms
// that are not a single affine are multiplied by f as a whole.
void ScaleMotion(kvrTransformBase& t, float f) {
  // A kvrTransformMultipleAffines is scaled as a whole even where it would also cast to
  // kvrTransformAffine.
  if (dynamic_cast<kvrTransformAffine*>(&t) == nullptr || dynamic_cast<kvrTransformMultipleAffines*>(&t) != nullptr) {
    t.Multiply(f);
    return;
  }
  // Parameters 8..11 are scalings and 12..15 the centre. With f = 0.5, a scaling of 1.2 becomes
  // 1.1 and a translation of 10 becomes 5; f = 0 gives scalings of 1 and every other free
  // parameter 0.
  for (int i = 0; i < t.GetNoParameters(); ++i) {
    const float p = t.GetParameters(i);
    if (i >= 12 && i < 16) continue;  // rotation centre
    t.SetParameterValueWithoutUpdate(i, (i >= 8 && i < 12) ? 1.0f + f * (p - 1.0f) : p * f);
  }
  // Parameters are set without update, so the matrix is rebuilt once, after all of them.
  static_cast<kvrTransformAffine&>(t).UpdateAffineParameterAndMatrix();
}

}  // namespace

namespace kvr {

bool SaveRegistrationResult(kvrOptimizerBase* optimiser, kvrRegistrationStruct& reg, bool /*inverse*/,
                            float /*factor*/) {
  // The multi-slice frame is undone first, so a failure here returns before any other check or
  // file.
  if (reg.bMultiSlice && !reg.bMultiSliceFFD && !reg.ChangeTestImagesNOR_RefImage_Trans(false, "")) {
    std::cerr << "error: the result cannot be turned back from the multi-slice frame; no result saved\n";
    return false;
  }
  if (!HasSaveName(reg)) return false;
  if (reg.pTransform == nullptr) {
    std::cerr << "error: no transformation to save\n";
    return false;
  }
  const int kind = reg.iTransType;
  const bool local = kind == 3 || kind == 10;
  const bool folded = local && (reg.bDiffeomorphic || reg.pTransformForwardConcatenation != nullptr);
  kvrStructLocalAffineReg& la = reg.stLocalAffineReg;
  // Clamping keeps the loops over pLocalMatrices and the local affines in range: -1 regions gives
  // 0, and too many gives REG_MAX_LOCAL_REGIONS.
  const int regions = la.iNoOfLocalRegions < 0 ? 0
                      : la.iNoOfLocalRegions > kvr::REG_MAX_LOCAL_REGIONS ? kvr::REG_MAX_LOCAL_REGIONS
                                                                           : la.iNoOfLocalRegions;

  // The optimised transformation is written first; with a fold the
  // concatenation takes its place for the image. Folding resets the live
  // transformation to the identity, so its file is written from a copy taken
  // before the fold.
  kvrTransformBase* optimised = reg.pTransform;
  std::unique_ptr<kvrTransformBase> beforeFold;
  if (folded) {
    kvrTransformBase* copy = nullptr;
    optimised->CloneTo(copy);
    beforeFold.reset(copy);
    // CloneTo leaves `copy` null when it cannot copy; nothing has been folded yet at this point.
    if (!beforeFold) {
      std::cerr << "error: the transformation cannot be copied; no result saved\n";
      return false;
    }
    kvrOptimizerGradient* gradient = dynamic_cast<kvrOptimizerGradient*>(optimiser);
    // Only a gradient optimiser can fold, so any other optimiser ends the save here.
    if (gradient == nullptr || !gradient->ConcatenateFinalTransforms()) {
      std::cerr << "error: the transformation could not be folded into its concatenation; no result saved\n";
      return false;
    }
  }
  // The local matrices are written only when the first exists; every one up to `regions` must then
  // be present and finite.
  const bool matrices = folded && kind == 10 && reg.iLocalTransformMode == 1 && la.pLocalMatrices[0] != nullptr;
  if (matrices)
    for (int j = 0; j < regions; ++j)
      if (la.pLocalMatrices[j] == nullptr || !TransformIsFinite(*la.pLocalMatrices[j])) {
        std::cerr << "error: the local matrix " << j << " is missing or not finite; no result saved\n";
        return false;
      }
  kvrTransformMultipleAffines* locals =
      (!folded && kind == 10) ? dynamic_cast<kvrTransformMultipleAffines*>(reg.pTransform) : nullptr;
  // Without a fold, kind 10 writes one file per region, so each region needs its own local affine.
  if (!folded && kind == 10) {
    if (locals == nullptr || regions > locals->GetNoLocalAffines()) {
      std::cerr << "error: the transformation holds fewer local affines than the " << regions
                << " regions; no result saved\n";
      return false;
    }
    for (int i = 0; i < regions; ++i)
      if (locals->GetLocalAffines()[i] == nullptr) {
        std::cerr << "error: the local affine " << i << " is missing; no result saved\n";
        return false;
      }
  }
  // This is the pre-fold copy when there was a fold. The live transformation is the identity by
  // then and would write the wrong file.
  const kvrTransformBase& result = beforeFold ? *beforeFold : *optimised;
  if (!TransformIsFinite(result)) {
    std::cerr << "error: the registration ended with a transformation that is not finite; no result saved\n";
    return false;
  }
  kvrTransformBase* concatenation = folded ? reg.pTransformForwardConcatenation : nullptr;
  // The concatenation replaces the optimised transformation in the metrics and in the record.
  // Clearing the forward pointer leaves pTransform as its only holder in the record.
  if (concatenation != nullptr) {
    concatenation->SetImage(&reg.imageTest, &reg.imageRef);
    reg.ReplaceTransformInMetrics(optimised, concatenation);
    reg.pTransform = concatenation;
    reg.pTransformForwardConcatenation = nullptr;
  }
  // From here reg.pTransform is the final transformation; `optimised` is
  // released once its file is written.
  struct Release {
    kvrTransformBase* t;
    ~Release() { delete t; }
  } release{concatenation != nullptr ? optimised : nullptr};
  // A locally affine transformation without distance maps cannot map a
  // point: resampling through it would end the process.
  if (reg.bSaveImage && !CanMapPoints(reg.pTransform)) {
    std::cerr << "error: the locally affine transformation has no distance maps to resample the source with; no "
                 "result saved\n";
    return false;
  }
  // The resampling into pImageTestCopy happens here, before the first file, so its failure writes
  // nothing.
  if (!PrepareRegistrationResult(reg)) return false;

  // The files are put in place together once all are complete, never over
  // an input image.
  kvrResultFileSet files;
  ProtectRecordInputs(files, reg);
  if (!SaveResultTransform(result, reg.strSaveName)) return false;
  if (matrices)
    for (int j = 0; j < regions; ++j)
      if (!SaveResultTransform(*la.pLocalMatrices[j], Numbered(reg.strSaveName, j))) return false;
  if (concatenation != nullptr && !SaveResultTransform(*concatenation, reg.strSaveName)) return false;
  if (locals != nullptr)
    for (int i = 0; i < regions; ++i)
      if (!SaveResultTransform(*locals->GetLocalAffines()[i], Numbered(reg.strSaveName, i))) return false;
  if (reg.bSaveImage && !SaveResultImage(reg, reg.strSaveName)) return false;
  // Each early return above skips Commit, so no file of this result is put in place.
  return files.Commit();
}

std::vector<std::string> RegistrationMiddleResultNames(int argc, char** argv, const kvrRegistrationStruct& reg) {
  int code = 1;
  std::vector<std::string> names;
  if (MiddleResultsAsked(argc, argv, code))
    for (int i = 0; i < 10; ++i) names.push_back(Numbered(reg.strSaveName, i) + ".nii.gz");
  return names;
}

bool CheckMiddleResultsInterpolation(int argc, char** argv) {
  int code = 1;
  // With no code after "-midresult" the default 1 passes.
  if (!MiddleResultsAsked(argc, argv, code) || code == 0 || code == 1 || code == 3) return true;
  std::cerr << "error: option -midresult " << code
            << ": the interpolation must be 0 (nearest voxel), 1 (linear) or 3 (cubic B-spline)\n";
  return false;
}

bool CheckRegistrationMiddleResults(int argc, char** argv, const kvrRegistrationStruct& reg) {
  int code = 1;
  if (!MiddleResultsAsked(argc, argv, code)) return true;
  if (!CheckMiddleResultsInterpolation(argc, argv) || !HasSaveName(reg)) return false;
  if (reg.pTransform == nullptr || !TransformIsFinite(*reg.pTransform)) {
    std::cerr << "error: no finite transformation for the intermediate results\n";
    return false;
  }
  if (reg.pImageTestCopy == nullptr || reg.pImageRefCopy == nullptr || reg.pImageTestCopy->IsEmpty() ||
      reg.pImageRefCopy->IsEmpty()) {
    std::cerr << "error: no images for the intermediate results\n";
    return false;
  }
  // Only the cubic code limits the source's dimension, to 2 or 3.
  if (code == 3 && (reg.pImageRefCopy->GetDimension() < 2 || reg.pImageRefCopy->GetDimension() > 3)) {
    std::cerr << "error: cubic B-spline intermediate results need a 2-D or 3-D source\n";
    return false;
  }
  return true;
}

bool SaveRegistrationMiddleResults(int argc, char** argv, kvrRegistrationStruct& reg) {
  int code = 1;
  if (!MiddleResultsAsked(argc, argv, code)) return true;
  // The stored target grid is restored before the loop, so each of the ten resamplings lands on
  // it.
  if (!CheckRegistrationMiddleResults(argc, argv, reg) || !RegTargetCopyAsStored(reg)) return false;
  kvrResultFileSet files;
  ProtectRecordInputs(files, reg);
  for (int i = 0; i < 10; ++i) {
    kvrTransformBase* clone = nullptr;
    // Every step clones the unscaled pTransform, so scalings never accumulate; i = 4 gives f = 0.4
    // of the full motion.
    reg.pTransform->CloneTo(clone);
    if (clone == nullptr) {
      std::cerr << "error: the transformation cannot be copied\n";
      return false;
    }
    ScaleMotion(*clone, i / 10.0f);
    const kvrTransformBase* list[1] = {clone};
    // Points outside get the value 0, in the source's units.
    const short zero = kvr::NearestPixelOf(*reg.pImageRefCopy->GetImageInfo(), 0);
    const bool resampled = kvr::BackwardTransformImageByList(reg.pImageTestCopy, reg.pImageRefCopy, list, 1, code,
                                                             true, zero);
    // The clone is freed before the result is tested, so a failed resampling does not leak it.
    delete clone;
    if (!resampled) return false;
    if (!SaveResultImage(reg, Numbered(reg.strSaveName, i))) return false;
  }
  return files.Commit();
}

}  // namespace kvr
