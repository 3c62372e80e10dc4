#include "kvrRegOptimizerSetup.h"

#include <cmath>
#include <ctime>
#include <vector>
#include <iostream>

#include "kvrConsole.h"
#include "kvrMetricBase.h"
#include "kvrMetricSampleSurvey.h"
#include "kvrImageDataT.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegResultChecks.h"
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

namespace {

// Whether the level just run stopped at its iteration limit while its
// similarity still rose (see RegLevelResult); fills the gains.
void JudgeRise(kvrOptimizerGradient& optimizer, RegLevelResult& result) {
  const std::vector<long double>& history = optimizer.GetValueHistory();
  // A level ended by a stop rule, or that ran no iteration, is not cut short.
  if (optimizer.GetIsStop() || history.empty() || optimizer.GetMetric() == nullptr) return;
  // The value after the last move, which the iterations never evaluated:
  // the one the run ended with when that is GetValue's, else measured here.
  long double last = 0;
  if (!optimizer.GetEndValue(last) && optimizer.GetMetric()->GetValue(last) <= 0) return;
  if (!std::isfinite(static_cast<double>(last))) return;
  std::vector<long double> values(history);
  values.push_back(last);
  const long double direction = optimizer.GetDirection() < 0.0f ? -1.0L : 1.0L;
  const std::size_t n = values.size();
  for (std::size_t k = n > 3 ? n - 3 : 1; k < n; ++k)
    if (!(direction * (values[k] - values[k - 1]) > kvrOptimizerGradient::SimilarityRoundingBand(values[k - 1])))
      return;
  const std::size_t back = n > 5 ? 5 : n - 1;
  result.iterations = static_cast<int>(history.size());
  result.lastIterations = static_cast<int>(back);
  result.lastGain = direction * (values[n - 1] - values[n - 1 - back]);
  result.levelGain = direction * (values[n - 1] - values[0]);
  result.stillRising = result.lastGain >= 0.01L * result.levelGain;
}

}  // namespace

RegLevelResult RunRegistrationLevel(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg) {
  RegLevelResult result;
  const int level = reg.iCurrentRegistration;
  if (!reg.RegForwardTransformNScaleGaussianForMultiResolution()) {
    std::cerr << "error: the images of level " << (level + 1) << " cannot be prepared; no result saved\n";
    return result;
  }
  if (!SetRegOptimizer(&optimizer, &reg)) {
    std::cerr << "error: the optimiser cannot be set up for level " << (level + 1) << "; no result saved\n";
    return result;
  }
  // A level whose samples all hold one value (a coarse sampling whose points
  // all fall in the background between small structures, say) has nothing to
  // say about the alignment: the next level goes on from where this one
  // started. Without any sample the optimiser says why.
  if (reg.pMetricContainer != nullptr) {
    const MetricSampleSurvey survey = SurveyMetricSamples(*reg.pMetricContainer);
    if (survey.oneValue) {
      const float* s = reg.fSampling[level];
      std::cerr << "warning: level " << (level + 1) << " has nothing to compare: every sample of the "
                << (survey.targetOneValue ? "target" : "source") << " holds the one value "
                << (survey.targetOneValue ? survey.targetValue : survey.sourceValue) << " (" << survey.samples
                << " samples every " << s[0] << "x" << s[1] << "x" << s[2]
                << " mm); the level is skipped and the transformation kept\n";
      result.outcome = RegLevelResult::kSkipped;
      return result;
    }
  }
  const int t0 = static_cast<int>(std::time(nullptr));
  const bool optimised = optimizer.Run();
  const int t1 = static_cast<int>(std::time(nullptr));
  if (glbVerboseOutput > 0)
    std::cout << "\nsuccess: Run over! from " << t0 << " to " << t1 << " using " << (t1 - t0) << "seconds!\n";
  if (!optimised) {
    std::cerr << "error: the registration failed at level " << (level + 1) << "; no result saved\n";
    return result;
  }
  result.outcome = RegLevelResult::kRegistered;
  JudgeRise(optimizer, result);
  return result;
}

bool SetLevelSampling(kvrRegistrationStruct& reg, kvrMetricBase& metric, int level, LevelSamplingAxes axes) {
  float* s = reg.fSampling[level];
  const kvrImageDataT<short>& grid = PristineTarget(reg);
  const float* spacing = grid.GetImageSpacing();
  const int dimension = grid.GetDimension() < 4 ? grid.GetDimension() : 4;
  const int count = axes == LevelSamplingAxes::kAllFour ? 4 : dimension;
  for (int a = 0; a < count; ++a)
    if (s[a] < 0.0f) s[a] = -s[a] * spacing[a];
  if (!CheckSamplingGrids(reg, s)) return false;
  if (!metric.SetSamplingPhysical(s[0], s[1], s[2], s[3])) return false;
  if (glbVerboseOutput > 0) {
    std::cout << "success: physical sampling " << s[0] << "x" << s[1] << "x" << s[2] << " mm";
    if (axes == LevelSamplingAxes::kImageDimension) std::cout << " " << "x" << s[3] << " ms";
    std::cout << "\n";
  }
  return true;
}

bool RegLevelTally::Count(int level, const RegLevelResult& result) {
  if (result.outcome == RegLevelResult::kFailed) return false;
  if (result.outcome == RegLevelResult::kSkipped) return true;
  ++compared;
  last = result;
  lastLevel = level;
  return true;
}

bool RegLevelTally::Finish(int levels) const { return FinishRegistrationLevels(levels, compared, last, lastLevel); }

bool FinishRegistrationLevels(int levels, int compared, const RegLevelResult& last, int lastLevel) {
  if (levels > 0 && compared == 0) {
    std::cerr << "error: no level of the run has anything to compare: the samples of "
              << (levels == 1 ? "its level" : "each of its levels")
              << " all hold one value (see the warnings above); no result saved\n";
    return false;
  }
  if (last.outcome == RegLevelResult::kRegistered && last.stillRising)
    std::cerr << "warning: level " << (lastLevel + 1) << " stopped at its limit of " << last.iterations
              << " iterations while the similarity was still rising (by " << static_cast<double>(last.lastGain)
              << " over its last " << last.lastIterations << " iterations, " << static_cast<double>(last.levelGain)
              << " over the level): the result may fall short of the alignment; give the level room with -steps "
                 "(more iterations), -length (longer steps) or -linesearch 1, or use one of the README's recommended "
                 "schedules\n";
  return true;
}

}  // namespace kvr
