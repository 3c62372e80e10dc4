/*
 * Copies the registration record's settings for its current level into a gradient optimiser. Both
 * arguments and the level are checked before anything is set, so a refusal leaves the optimiser as
 * it was.
 */
#include "kvrRegOptimizerSetup.h"

#include <iostream>

#include "kvrOptimizerGradient.h"
#include "kvrRegistrationStruct.h"

namespace kvr {

bool SetRegOptimizer(kvrOptimizerGradient* optimizer, kvrRegistrationStruct* reg) {
  if (optimizer == nullptr || reg == nullptr) {
    std::cerr << "error: SetRegOptimizer needs an optimiser and a registration record\n";
    return false;
  }
  const int L = reg->iCurrentRegistration;
  // The per-level arrays below are all indexed by L, so a level outside their capacity is refused
  // before any of them is read.
  if (!kvrRegistrationStruct::IsValidLevel(L)) {
    std::cerr << "error: SetRegOptimizer: registration level " << L << " is outside 0.." << (REG_MAX_LEVELS - 1)
              << "\n";
    return false;
  }
  optimizer->SetResultSaveString(reg->strSaveName);
  optimizer->SetMetric(reg->pMetricContainer);
  optimizer->SetRegriddingPortion(reg->fRegriddingPortion);
  optimizer->SetTransform(reg->pTransform);
  optimizer->SetTransformDifferential(reg->pTransformDifferential);
  optimizer->SetRegularRate(reg->fRegularRate[L]);
  optimizer->SetMaxStep(reg->iSteps[L]);
  optimizer->SetSearchLength(reg->fStepLength[L]);
  // For example, a level value of 2 turns the line search on, and 0 or -1 turns it off.
  optimizer->SetSearchOptimalAlongGradient(reg->iLineSearch[L] > 0 ? 1 : 0);
  return true;
}

}  // namespace kvr
