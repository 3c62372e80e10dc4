#pragma once
// Saving the results of a generic registration.

#include <string>
#include <vector>

class kvrOptimizerBase;
class kvrRegistrationStruct;

namespace kvr {

// Writes the optimised transformation under strSaveName (its writer adds its
// own extension) and, unless bSaveImage is off, the source resampled (linear)
// through it onto the target grid as strSaveName + ".nii.gz" (signed 16-bit,
// written from pImageTestCopy). In multi-slice mode the images and the
// transformation are first turned back into the world frame. For the
// free-form (3) and locally affine (10) kinds: with bDiffeomorphic or a
// forward concatenation the optimiser folds the transformation into the
// concatenation, the accumulated local matrices (kind 10, local-matrix mode)
// are written as strSaveName + "_<j>", the concatenation is written and
// becomes pTransform (the image is resampled through it); otherwise, for kind
// 10, each local affine is written as strSaveName + "_<i>".
// The optimised transformation's file holds it as it was before the fold
// (which resets the live transformation to the identity).
// Everything that can fail on the results (no save name, multi-slice restore,
// folding, a transformation that is not finite, the resampling) is checked
// before the first file is written. The files are built under temporary names
// and put in place together once all are complete (kvrResultFileSet), never
// over one of reg.strInputImageFiles. False, after an "error: " line, when a
// check fails or a file cannot be written; no file of the result is then in
// place and earlier files of the same names are untouched. `inverse` and `factor` are not
// used: no inverse transformation is written.
bool SaveRegistrationResult(kvrOptimizerBase* optimiser, kvrRegistrationStruct& reg, bool inverse, float factor);

// With "-midresult [code]" among the arguments (code: 0 nearest, 1 linear
// (default), 3 cubic B-spline), writes ten images strSaveName + "_<i>.nii.gz",
// i = 0..9: the source resampled onto the target grid through the
// transformation taken a fraction f = i/10 of the way from no motion: scaling
// 1 + f (s - 1), the centre kept, every other parameter times f. Overwrites
// pImageTestCopy. The ten images are put in place together. True when there
// is no "-midresult"; false, after an "error: " line, for an interpolation
// code other than 0, 1 or 3, without a save name, transformation or images,
// or when a file cannot be written (none of the
// series is then in place).
bool SaveRegistrationMiddleResults(int argc, char** argv, kvrRegistrationStruct& reg);

// The ten files SaveRegistrationMiddleResults writes under strSaveName; none
// without "-midresult".
std::vector<std::string> RegistrationMiddleResultNames(int argc, char** argv, const kvrRegistrationStruct& reg);

// False, after an "error: " line, when "-midresult" is followed by an
// interpolation code other than 0, 1 or 3; a check a caller can make before
// the registration runs.
bool CheckMiddleResultsInterpolation(int argc, char** argv);
// The checks SaveRegistrationMiddleResults makes before its first file, for a
// caller to make before writing any result: true without "-midresult" or when
// the intermediate results can be made; false, after an "error: " line, for
// an interpolation code other than 0, 1 or 3, without a save name, a finite
// transformation or images, or for a cubic B-spline on a source that is not
// 2-D or 3-D.
bool CheckRegistrationMiddleResults(int argc, char** argv, const kvrRegistrationStruct& reg);

}  // namespace kvr
