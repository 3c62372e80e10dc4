#include "kvrOptimizerGradientField.h"

#include "kvrConsole.h"

namespace {

// Restores the process-wide verbosity and an optimiser's line-search switch
// when it goes out of scope.
class RunSettingsGuard {
 public:
  explicit RunSettingsGuard(kvrOptimizerGradient& optimizer)
      : m_optimizer(optimizer),
        m_iVerbosity(glbVerboseOutput),
        m_iLineSearch(optimizer.GetSearchOptimalAlongGradient()) {}
  ~RunSettingsGuard() {
    m_optimizer.SetSearchOptimalAlongGradient(m_iLineSearch);
    glbVerboseOutput = m_iVerbosity;
  }
  RunSettingsGuard(const RunSettingsGuard&) = delete;
  RunSettingsGuard& operator=(const RunSettingsGuard&) = delete;

 private:
  kvrOptimizerGradient& m_optimizer;
  const int m_iVerbosity;
  const int m_iLineSearch;
};

}  // namespace

kvrOptimizerGradientField::kvrOptimizerGradientField() = default;

kvrOptimizerGradientField::~kvrOptimizerGradientField() = default;

kvrOptimizerBase* kvrOptimizerGradientField::CloneTo(kvrOptimizerBase*& target) const {
  if (target == nullptr) target = new kvrOptimizerGradientField();
  return kvrOptimizerGradient::CloneTo(target);
}

bool kvrOptimizerGradientField::Run() {
  const RunSettingsGuard guard(*this);
  // Only the default verbosity is silenced: 2 and above keep the loop's
  // progress and debug lines, 0 and below print none anyway.
  if (glbVerboseOutput == 1) glbVerboseOutput = 0;
  return kvrOptimizerGradient::Run();
}

float kvrOptimizerGradientField::AdvanceAlongGradient(kvrTransformBase* direction) {
  const float steps = kvrOptimizerGradient::AdvanceAlongGradient(direction);
  if (steps == 1.0f && GetSearchOptimalAlongGradient() == 1) SetSearchOptimalAlongGradient(0);
  return steps;
}
