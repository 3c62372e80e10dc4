#pragma once
// Checks and steps shared by the registration drivers (kvralign and the
// generic front end): the dilation of a mask given in millimetres, the limit on
// how fine a level's sampling grid may be, the test that a result is finite,
// and the order in which results are written (everything that can fail on the
// results happens before the first file).

#include <string>
#include <vector>

#include "kvrImageDataT.h"

class kvrRegistrationStruct;
class kvrResultFileSet;
class kvrTransformBase;

namespace kvr {

// A sampling finer than an image's own grid only multiplies the work images of
// the metrics: the grid of an image at a level's sampling may hold at most this
// many times the image's pixels (4 times finer per axis in 3-D).
constexpr double REG_MAX_SAMPLING_GRID_FACTOR = 64.0;

// Dilates a non-empty mask by millimetres / spacing voxels rounded up
// (kvrMorphologyT::DilationRadiusFromMillimetres; background 0) when that is
// at least one voxel, printing (verbosity above 0) "success: dilate the
// <which> mask image <n> steps \n" once it is done. `spacing` is the x size
// (mm) of the pixels the mask is taken on (kvr::MaskPixelSpacingMm); 0 takes
// the mask's own. Returns the number of steps (0 when nothing was done;
// INT_MAX for a radius beyond the int range).
int DilateRegistrationMask(kvrImageDataT<short>& mask, float millimetres, const char* which, float spacing = 0.0f);

// True when the grid that samples the image at `sampling` (four values, mm;
// values that are not positive count as 1, as the metrics take them) holds at
// most REG_MAX_SAMPLING_GRID_FACTOR times the image's pixels. An empty image
// fits.
bool SamplingGridFits(const kvrImageDataT<short>& image, const float* sampling);
// SamplingGridFits, with an "error: " line naming the axis that makes the grid
// too large when it fails: the time axis of a 4-D image when its grid would fit
// with each frame sampled once, otherwise the spatial sampling.
bool CheckSamplingGrid(const kvrImageDataT<short>& image, const float* sampling);
// The target as read (pImageTestCopy), or the working target without a copy:
// the grid every level's sampling and steps are measured against (the working
// target may hold an earlier level's resampling of it).
const kvrImageDataT<short>& PristineTarget(const kvrRegistrationStruct& reg);
// CheckSamplingGrid for the record's test image and the test images of its
// other metric pairs, as read (their pristine copies where the record holds
// them); when they pass, a "warning: " line if the test image is a series
// whose frames the time sampling (entry 3) samples in between.
bool CheckSamplingGrids(const kvrRegistrationStruct& reg, const float* sampling);

// The n values (up to four) of one "-sub" option: a spacing of 0 (or a value
// that read as 0) has no meaning, so it is refused with an "error: " line.
bool CheckSubSamplingValues(const float* values, int n);

// Every parameter and, for an affine transformation, both matrices finite.
bool TransformIsFinite(const kvrTransformBase& transform);

// False only for a locally affine transformation whose distance maps are not
// computed yet: mapping a point through it would end the process.
bool CanMapPoints(const kvrTransformBase* transform);

// Gives pImageTestCopy the target's grid as its file stores it where the run
// took it otherwise (bTargetAsStored: a single slice made a 2-D plane beside
// a 2-D image), the pixels in their order; false after an "error: " line when
// the grid does not fit them.
bool RegTargetCopyAsStored(kvrRegistrationStruct& reg);

// The checks before any result file: a transformation that exists and is
// finite, and, when the record saves the image, the pristine source resampled
// (linear) through it onto pImageTestCopy (on the target's grid as stored). False, after an "error: " line, when
// one fails; nothing is written.
bool PrepareRegistrationResult(kvrRegistrationStruct& reg);
// Every file the record's input images may have been read from
// (strInputImageFiles).
std::vector<std::string> RecordInputFiles(const kvrRegistrationStruct& reg);
// RecordInputFiles, protected in `files` so that no result replaces one.
void ProtectRecordInputs(kvrResultFileSet& files, const kvrRegistrationStruct& reg);
// The files SaveResultTransform and SaveResultImage write for the record under
// `stem`: the files of its transformation (pTransform) and, when it saves the
// image (bSaveImage), stem + ".nii.gz".
std::vector<std::string> RegistrationResultNames(const kvrRegistrationStruct& reg, const std::string& stem);
// The checks the result files get when they are put in place, made before the
// work: kvr::CheckResultNames on `names` against RecordInputFiles. False after
// one "error: " line.
bool CheckRecordResultNames(const kvrRegistrationStruct& reg, const std::vector<std::string>& names);
// The transformation's own file under `name`; false after the writer's line.
bool SaveResultTransform(const kvrTransformBase& transform, const std::string& name);
// pImageTestCopy as signed 16-bit under `stem` + ".nii.gz"; false after an
// "error: " line.
bool SaveResultImage(const kvrRegistrationStruct& reg, const std::string& stem);

}  // namespace kvr
