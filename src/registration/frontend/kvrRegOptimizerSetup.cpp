#include "kvrRegOptimizerSetup.h"

#include <ctime>
#include <iostream>

#include "kvrConsole.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegistrationStruct.h"

namespace kvr {

bool SetRegOptimizer(kvrOptimizerGradient* optimizer, kvrRegistrationStruct* reg) {
  if (optimizer == nullptr || reg == nullptr) {
    std::cerr << "error: SetRegOptimizer needs an optimiser and a registration record\n";
    return false;
  }
  const int L = reg->iCurrentRegistration;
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
  optimizer->SetSearchOptimalAlongGradient(reg->iLineSearch[L] > 0 ? 1 : 0);
  return true;
}

bool RunRegistrationLevel(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg) {
  const int level = reg.iCurrentRegistration;
  if (!reg.RegForwardTransformNScaleGaussianForMultiResolution()) {
    std::cerr << "error: the images of level " << (level + 1) << " cannot be prepared; no result saved\n";
    return false;
  }
  if (!SetRegOptimizer(&optimizer, &reg)) {
    std::cerr << "error: the optimiser cannot be set up for level " << (level + 1) << "; no result saved\n";
    return false;
  }
  const int t0 = static_cast<int>(std::time(nullptr));
  const bool optimised = optimizer.Run();
  const int t1 = static_cast<int>(std::time(nullptr));
  if (glbVerboseOutput > 0)
    std::cout << "\nsuccess: Run over! from " << t0 << " to " << t1 << " using " << (t1 - t0) << "seconds!\n";
  if (!optimised) {
    std::cerr << "error: the registration failed at level " << (level + 1) << "; no result saved\n";
    return false;
  }
  return true;
}

}  // namespace kvr
