#pragma once
// Loading the settings of the current registration level into an optimiser.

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

}  // namespace kvr
