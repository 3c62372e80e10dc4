/*
 * Holds the optimiser state that derived optimisers share and drive through Run. That state is the
 * direction, the step limit and count, the stop flag, the current and best values, the no-gain
 * counters and non-owning pointers to the metric, the transformations and the registration record.
 * GetPrintString and SetOptimizerFromStream write and read the max step, current step and
 * direction in that order. CloneTo copies the settings and pointers into an existing optimiser but
 * not the metric values, the no-gain counters or the registration record.
 */
#include "kvrOptimizerBase.h"

#include <climits>
#include <cstdio>
#include <iostream>

#include "kvrNumberText.h"
#include "kvrTextUtils.h"

// The stop flag starts true until a run clears it, and the no-gain limit starts at 6.
kvrOptimizerBase::kvrOptimizerBase()
    : m_fDirection(1.0f),
      m_iMaxStep(0),
      m_pTransform(nullptr),
      m_pTransformDifferential(nullptr),
      m_pMetric(nullptr),
      m_fCurrentValue(0),
      m_fBestValue(0),
      m_iAccumulatedDecreaseSteps(0),
      m_iAccumulatedDecreaseStepsForStop(6),
      m_iCurrentStep(0),
      m_bIsStop(true),
      m_pStructRegistration(nullptr) {}

kvrOptimizerBase::~kvrOptimizerBase() = default;

void kvrOptimizerBase::SetMetric(kvrMetricBase* metric) { m_pMetric = metric; }
void kvrOptimizerBase::SetTransform(kvrTransformBase* transform) { m_pTransform = transform; }
void kvrOptimizerBase::SetTransformDifferential(kvrTransformBase* differential) {
  m_pTransformDifferential = differential;
}
void kvrOptimizerBase::SetDirection(float direction) { m_fDirection = direction; }

void kvrOptimizerBase::SetMaxStep(int n) {
  // |INT_MIN| is not representable: take the largest count instead.
  m_iMaxStep = n >= 0 ? n : (n == INT_MIN ? INT_MAX : -n);
  // For example, SetMaxStep(-20) gives 20 steps with the limit switched off (0), and
  // SetMaxStep(20) gives 20 with a limit of 6. A limit already set to -1 is left as it is by
  // either call.
  if (m_iAccumulatedDecreaseStepsForStop != -1) SetAccumulatedDecreaseStepsForStop(n >= 0 ? 6 : 0);
}

std::string kvrOptimizerBase::GetPrintString() const {
  char buf[256];
  kvr::SnprintfC(buf, sizeof(buf), "#max steps#\n%i\n#current step#\n%i\n#direction#\n%f\n", m_iMaxStep,
                 m_iCurrentStep, static_cast<double>(m_fDirection));
  return buf;
}

bool kvrOptimizerBase::SetOptimizerFromStream(std::istream& in) {
  char buffer[1024];
  // Each local starts at its member's value, and all three reads are tried even after one fails.
  // So each value that did read is stored even when false is returned.
  int maxStep = m_iMaxStep, currentStep = m_iCurrentStep;
  float direction = m_fDirection;
  const bool okMax = kvr::ScanInteger(in, buffer, sizeof(buffer), maxStep);
  const bool okCurrent = kvr::ScanInteger(in, buffer, sizeof(buffer), currentStep);
  const bool okDirection = kvr::ScanFloat(in, buffer, sizeof(buffer), direction);
  // Integers are stored as unsigned 16-bit numbers (-1 reads as 65535).
  if (okMax) m_iMaxStep = static_cast<unsigned short>(maxStep);
  // For example, 70000 becomes 4464.
  if (okCurrent) m_iCurrentStep = static_cast<unsigned short>(currentStep);
  if (okDirection) m_fDirection = direction;
  if (!(okMax && okCurrent && okDirection)) {
    std::cerr << "error: read kvrOptimizerBase stream error!\n";
    return false;
  }
  return true;
}

// Returns the current value, not the best (see GetBestValue).
long double kvrOptimizerBase::GetResultValue() const { return m_fCurrentValue; }
int kvrOptimizerBase::GetCurrentStep() const { return m_iCurrentStep; }
bool kvrOptimizerBase::GetIsStop() const { return m_bIsStop; }
kvrTransformBase* kvrOptimizerBase::GetTransform() const { return m_pTransform; }
kvrTransformBase* kvrOptimizerBase::GetTransformDifferential() const { return m_pTransformDifferential; }
kvrMetricBase* kvrOptimizerBase::GetMetric() const { return m_pMetric; }
float kvrOptimizerBase::GetDirection() const { return m_fDirection; }

// The target is taken by reference so that an override can allocate one into it first. The
// pointers are copied, so both optimisers then refer to the same transformation and metric.
kvrOptimizerBase* kvrOptimizerBase::CloneTo(kvrOptimizerBase*& target) const {
  if (target == nullptr) return nullptr;
  target->m_bIsStop = m_bIsStop;
  target->m_fDirection = m_fDirection;
  target->m_iMaxStep = m_iMaxStep;
  target->m_iCurrentStep = m_iCurrentStep;
  target->m_pTransform = m_pTransform;
  target->m_pMetric = m_pMetric;
  target->m_pTransformDifferential = m_pTransformDifferential;
  target->m_strResultSaveString = m_strResultSaveString;
  return target;
}

void kvrOptimizerBase::SetResultSaveString(const std::string& name) { m_strResultSaveString = name; }
std::string kvrOptimizerBase::GetResultSaveString() const { return m_strResultSaveString; }
void kvrOptimizerBase::SetStructRegistration(kvrRegistrationStruct* record) { m_pStructRegistration = record; }
kvrRegistrationStruct* kvrOptimizerBase::GetStructRegistration() const { return m_pStructRegistration; }
void kvrOptimizerBase::SetAccumulatedDecreaseStepsForStop(int n) { m_iAccumulatedDecreaseStepsForStop = n; }
int kvrOptimizerBase::GetAccumulatedDecreaseStepsForStop() const { return m_iAccumulatedDecreaseStepsForStop; }
