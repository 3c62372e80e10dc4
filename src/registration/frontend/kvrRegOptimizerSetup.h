#pragma once
// Loading the settings of the current registration level into an optimiser,
// and running one level.

class kvrOptimizerGradient;
class kvrRegistrationStruct;

namespace kvr {

// Loads level L = reg->iCurrentRegistration into the gradient optimiser, in
// this order: save name, metric (the record's metric slot), regridding
// portion, transformation, differential transformation, regular rate, maximum
// steps (a negative count switches the no-gain stop off), search length, and
// the line search (on when the level's value is above 0). The minimum step
// length, the direction and the line-search step limit keep the optimiser's
// own values. False, with nothing changed, for a null argument or a level
// outside the record's capacity.
bool SetRegOptimizer(kvrOptimizerGradient* optimizer, kvrRegistrationStruct* reg);

// Runs level reg.iCurrentRegistration whose metrics are set up: prepares the
// level's images (RegForwardTransformNScaleGaussianForMultiResolution), loads
// the level into the optimiser (SetRegOptimizer) and runs it, printing
// (verbosity above 0) "success: Run over! from t0 to t1 using n seconds!".
// False, after an "error: ... no result saved" line, when the images cannot
// be prepared (nothing is run on them) or the optimiser cannot evaluate the
// similarity: what is left then is no registration.
bool RunRegistrationLevel(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg);

}  // namespace kvr
