#pragma once
// The registration driver of kvralign: one affine registration from a command
// line, level by level, and the saving of its results.

class kvrOptimizerGradient;
class kvrRegistrationStruct;
template <class T, class F> class kvrImageModelingBaseT;

// Sets the record's defaults for an affine run and gives it a new metric
// container and a new 12-parameter matrix transformation (both owned by the
// record). Whatever the record owned before is released first.
void AffRegInitRegistrationRecord(kvrRegistrationStruct& reg);

// Runs one registration; a matrix transformation is searched about the
// target's centre (kvrTargetCentredWorld), so that a pair registers alike
// wherever it sits in the world, while everything read and written stays in
// world coordinates. Returns the exit status: 0 success, 1 bad options,
// failed metric set-up, a level whose optimiser could not evaluate the
// similarity (nothing is saved then) or results that cannot be written, -1 a
// missing or unreadable target or source image or mask.
int kvraffreg_option(int argc, char** argv);

// Clones the transformation into pTransformDifferential and sets its
// finite-difference steps from the target's geometry and the current level's
// step length. False when the record has no transformation.
bool AffRegSetDifferential(kvrRegistrationStruct& reg);

// The per-level metric set-up: links the optimiser to the record, gives the
// container the dimension, the transformation and the interpolation
// prototypes, gives every weighted metric its images and masks, converts the
// level's pixel sampling to millimetres and sets the sampling. False when the
// container refuses the transformation or the models, or (with an error line)
// when the sampling's grid on the target or an extra pair's target would hold
// more than 64 times that image's pixels.
bool AffRegSetMetric(kvrRegistrationStruct& reg, kvrOptimizerGradient& optimizer,
                     const kvrImageModelingBaseT<short, float>* modelTest,
                     const kvrImageModelingBaseT<short, float>* modelRef);

// Writes the transformation under the save name and, unless switched off, the
// source image resampled onto the target grid under the save name followed by
// ".nii.gz". False, after the writer's error line, when a file cannot be written.
// A transformation that is not finite, or a resampling that fails, gives an
// error line and false before any file is written.
bool AffRegSaveRegistrationResult(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg);
