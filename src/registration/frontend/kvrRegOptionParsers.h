#pragma once
// The option parsers of the generic registration front end (kvr::reg_option).
// Each parser makes its own single pass over argv[1..argc-1], ignores the
// options of the others and fills the registration record; none of them ends
// the process. Every parser that returns false (or a non-zero int) has written
// an "error: " line to standard error, and the caller abandons the run at once
// with the status -1 (RegMetricArg: its result).
//
// Numbers are read as atoi / atof do (a token that is no number reads as 0),
// values beyond the range of their field saturating to its bounds
// (kvrArgList::ToInt, ToFloat); an option in a value's place ("-Reg -nmi") is
// refused (kvrArgList::ValuesFollow). Value lists ("-smootht 2 1", "-steps 100 50",
// ...) take every following token up to the next option; values past the 20th
// level are consumed and ignored with one "warning: " line. Each list option
// fills the levels after its last value with that value.
//
// Capacities refused here, with an "error: " line:
//   - RegArg: every "-Reg" followed by a token anywhere on the line (the same
//     occurrences the driver's level count reads, the value of an option such
//     as "-o -Reg" included) must give a level count in 0..20;
//   - RegArg: "-MIIB" needs a mode 1..5; mode 5 needs two following values
//     `from` < `to` within the 16-bit pixel range;
//   - RegMetricArg: "-mimg" needs 1..9 pairs, all of whose images are readable
//     and of the target's dimension;
//     "-MI"/"-JE" need a known pdf type (1, 2), information type (1, 2, 4) and
//     a histogram bin count the metric accepts.
//
// RegArg, RegOptimiseArg, RegAffineArg and RegMetricArg each have a form that
// reads a kvrArgList instead and marks in it every token it takes (an option
// with its values), so that a caller running all of them can name the
// arguments that none took. The argc/argv forms read a list of their own.

#include <string>

class kvrArgList;
class kvrMetricBase;
class kvrOptimizerGradient;
class kvrRegistrationStruct;

namespace kvr {

// Kinds, images, masks, output, regions, levels, smoothing, intensity-range
// mode and the flags of the local and free-form set-ups:
//   -rig | -scale | -aff | -skew          iTransType 0, 1, 2, 5
//   -localaffines | -localaffine          iTransType 10, iLocalTransformMode -1
//   -localmatrix                          iTransType 10, iLocalTransformMode 1
//   -ffd                                  iTransType 3
//   -computeinverse                       bComputeInverse (a warning says that
//                                         no inverse is written)
//   -dim n                                dimension = n
//   -multislice                           bMultiSlice
//   -ffdmultislice | -multisliceffd       bMultiSliceFFD
//   -test | -target file                  imageTest, pImageTestCopy
//   -ref | -source file                   imageRef, pImageRefCopy, pImageRefWork
//   -o name, -savelocalaffines, -notsaveimage
//   -maskt file, -maskr file              imageTestMask / imageRefMask and copies
//   -masktdi f, -maskrdi f                dilations in mm
//   -roi a b c, -ROI a b c                iRoiFrom / iRoiTo (target pixels)
//   -diffeom 1|0                          bDiffeomorphic (other values consumed)
//   -regridding a b c                     fRegriddingSampling
//   -Reg n                                iNoOfRegistrations
//   -smootht f.., -smoothr f..            fSmoothTest / fSmoothRef per level
//   -MIIB e [from to]                     intensity-range mode and preset range
// An option whose values the line ends before (and a value list with no value)
// is refused with an "error: " line naming it. After the pass the target
// mask is dilated by fMaskTestDilate (mm / x size of the pixels it is taken
// on, kvr::MaskPixelSpacingMm, rounded up: kvr::DilateRegistrationMask), pTransform
// is replaced (the old one released) by a new transformation of the kind
// (kvrTransformAffine; kvrTransformFFD for 3; kvrTransformLocalAffines for 10),
// the multi-slice orientation is taken off the images, and
// RegArgSetRoiForDim2Reg checks the target.
// False after one of the lines "error: open test image \n", "error: open ref
// image \n", "error: open mask image test \n", "error: open mask image ref \n",
// a capacity error above, an unrecognised iTransType, a multi-slice failure,
// or "error: please set -target " (no target image).
bool RegArg(int argc, char** argv, kvrRegistrationStruct& record, int& dimension);
bool RegArg(kvrArgList& args, kvrRegistrationStruct& record, int& dimension);

// False, after "error: please set -target " (no newline) on standard error,
// when the record holds no target image; changes nothing.
bool RegArgSetRoiForDim2Reg(kvrRegistrationStruct& record, int& dimension);

// Deletes the optimiser held and creates the one for iTransType:
// kvrOptimizerGradientConjugate for 0, 1, 2, 5; kvrOptimizerGradient for 3;
// for 10 kvrOptimizerGradientLocalMatrix when iLocalTransformMode is 1, else
// kvrOptimizerGradientLocalAffines. Another kind: "error: unrecognized
// iTransType <kind>" and false, the pointer left null.
bool RegNewOptimiser(kvrRegistrationStruct& record, kvrOptimizerGradient*& optimiser);

// Per-level optimisation settings; each array has its own level counter that
// continues over repeated options:
//   -sub x y z [t]                        fSampling of the next level (t only
//                                         when a number follows; else kept)
//   -length f..                           fStepLength
//   -linesearch | -line | -linearsearch f..  iLineSearch (real, truncated)
//   -regular f..                          fRegularRate
//   -steps i..                            iSteps
// Levels after the last value given repeat it. False, after an "error: " line,
// for a "-sub" value of 0 (a spacing has no meaning there); true otherwise.
bool RegOptimiseArg(int argc, char** argv, kvrRegistrationStruct& record);
bool RegOptimiseArg(kvrArgList& args, kvrRegistrationStruct& record);

// A line starts the run from one transformation: "-pre n" (n = 0 with its
// file, "-pre 0 FILE"; reg_option's tens digit is part of its n) and
// "-pre cbplus4 test ref" are starts, and a line may give one of them ("-pre r..",
// "-pre s" and "-pre t" add to the start and may come beside it). Two starts
// would leave one half-taken (a file's linear part with the centres'
// translation), so before anything is read: false after an "error: " line
// naming each start given (the same one twice as well) and how to start from a
// result. Both front ends call it on their whole line.
bool RegLineGivesOneStart(const kvrArgList& args);

// The options that set one thing (an image, a mask and its dilation, the
// save name, -MIIB, -mimg's pairs; reg_option's -maskrdi, -roi, -ROI and
// -dim, which kvralign takes with no effect, where `generic`) take what
// the line gives once: given again with other values, the later one would
// silently replace the earlier (the pairs of a first "-mimg" dropped, the
// target of a first "-target" never used). False after an "error: " line
// naming both as written; the same values given twice are kept. List options
// (-steps, -length, ...), -sub, the smoothings, the measures and -Reg (the
// last given wins: a line's levels may be set again after it) keep their
// rules.
bool RegLineGivesEachSettingOnce(const kvrArgList& args, bool generic);

// The "-length" values of levels from..to-1: false after the line "error:
// option -length: step lengths must be positive, got -1" for one that is not
// (zero would freeze the search, a negative one reverse it).
bool CheckStepLengths(const float* levels, int from, int to);

// The "-steps" values of levels from..to-1: false after an "error: " line
// naming a 0 (a level of no iteration searches nothing and passes its start
// on as found; -Reg 0 writes a start alone). A negative -n runs n
// iterations without the no-gain stop.
bool CheckIterationCounts(const int* levels, int from, int to);

// reg_option's "-dim" value as written: false after an "error: " line naming
// it where it is not 2 (the motion kept in the plane) or 3.
bool CheckDimension(const std::string& token);

// A mask dilation (-masktdi; reg_option's -maskrdi) in mm: false after an
// "error: " line when it is negative (a mask is dilated, never eroded).
bool CheckMaskDilation(const std::string& option, float millimetres);

// The weight of extra pair `pair` (1 first) of "-mimg", as written in
// `token`: false after an "error: " line when it is negative.
bool CheckExtraPairWeight(int pair, const std::string& token, float weight);

// Pre-alignment and finite-difference steps:
//   -rig | -scale | -aff | -skew          iTransType 0, 1, 2, 5
//   -localaffines | -localaffine | -localmatrix   iTransType 10
//   -pre r.. a b c                        fPreRotation (A beginning with r)
//   -pre s a b c                          fPreScaling multiplied
//   -pre t a b c                          fPreTranslation
//   -pre cbplus4 test ref                 detection-result files: iPreType 100
//   -pre n [file]                         iPreType n; n = 0 takes the file
//   -scaleimagesize a b c                 fPreScaling times a x source extent /
//                                         target extent per axis
//   -dt | -ds | -dr [a [b [c]]]           finite-difference step factors
//   -dk v                                 fDiffStepSkew multiplied
// False after "error: set CBPlusFour parameters failed\n" when a detection-
// result file cannot be read.
bool RegAffineArg(int argc, char** argv, kvrRegistrationStruct& record);
bool RegAffineArg(kvrArgList& args, kvrRegistrationStruct& record);

// Chooses and configures the main metric held in `metric` (a new
// kvrMetricMIConstraint when it is null): -nmi/-NMI, -mmi f.., -FDMI/-fdmi,
// -MI pdf type bins, -mimg n targets sources [weights], -phase s [a b c] [m..],
// -je, -JE n, -cc, -ssd, -rms; then the volume constraints -vpref w file sd and
// -vptest w file sd (only on a kvrMetricMIConstraint; else a warning). A
// replaced metric passes its settings on as the metric classes allow; a
// replaced phase metric clears bPhase and the record's phase filter pointers.
// The multi-image metric of -mimg is kept by -nmi, -MI and -FDMI on either
// side (they set its kvrMetricMIBase settings); -mmi, -phase, -je, -JE, -cc,
// -ssd and -rms beside -mimg are refused, naming both options.
// Returns 0, or -1 after an "error: " line: "-mimg" incomplete, outside 1..9
// pairs, with an unreadable image or one whose dimension differs from the
// target's, an unreadable volume mask, an unknown
// "-MI" type or a refused bin count.
int RegMetricArg(int argc, char** argv, kvrRegistrationStruct& record, kvrMetricBase*& metric);
int RegMetricArg(kvrArgList& args, kvrRegistrationStruct& record, kvrMetricBase*& metric);

}  // namespace kvr
