/*
 * Fixed-step gradient descent for locally affine transformations, with counts of global and local
 * steps printed in and read from the optimiser's text form. Run hands over to RunFixedStepDescent,
 * which first lets PrepareLocalRun check the metric, the transformation kind, the differential and
 * the gradient holder. Each iteration then asks the metric for its value and gradient, counts
 * iterations without gain, shrinks the search length when the gradient turns back, normalises the
 * gradient and steps a fixed length along it. The run ends at the best parameters measured.
 * AdjustParameters folds the transformation into the registration record when its sampled Jacobian
 * falls too low.
 */
#include "kvrOptimizerGradientLocalAffines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

#include "kvrConsole.h"
#include "kvrMetricBase.h"
#include "kvrMetricLocalAffinesBase.h"
#include "kvrRegistrationStruct.h"
#include "kvrTextUtils.h"
#include "kvrTransformLocalAffines.h"

namespace {

// A work holder shaped like t with its parameters set to 0; null when t cannot clone itself.
std::unique_ptr<kvrTransformBase> ZeroClone(const kvrTransformBase* t) {
  kvrTransformBase* copy = nullptr;
  t->CloneTo(copy);
  if (copy != nullptr) copy->SetTransformPara(0.0f);
  return std::unique_ptr<kvrTransformBase>(copy);
}

}  // namespace

// One global and one local step, no pre-global registration and no accessory regions until they
// are set, cloned or read from a stream.
kvrOptimizerGradientLocalAffines::kvrOptimizerGradientLocalAffines()
    : m_nNumberGlobal(1), m_nNumberLocal(1), m_iPreGlobalRegistration(0), m_bAccessoryLocalRegions(false) {}

kvrOptimizerGradientLocalAffines::~kvrOptimizerGradientLocalAffines() = default;

std::string kvrOptimizerGradientLocalAffines::GetPrintString() const {
  char buf[128];
  // The global count comes before the local one, each under its own heading, in the order
  // SetOptimizerFromStream reads them back.
  std::snprintf(buf, sizeof(buf), "\n#number global#\n%i\n\n#number local#\n%i\n", m_nNumberGlobal, m_nNumberLocal);
  return kvrOptimizerGradient::GetPrintString() + buf;
}

bool kvrOptimizerGradientLocalAffines::SetOptimizerFromStream(std::istream& in) {
  if (!kvrOptimizerGradient::SetOptimizerFromStream(in)) return false;
  char buffer[1024];
  // Both counts are parsed into temporaries and stored only when both parse, so a stream that
  // yields one of them leaves the old counts in place.
  int global = m_nNumberGlobal;
  int local = m_nNumberLocal;
  const bool okGlobal = kvr::ScanInteger(in, buffer, sizeof(buffer), global);
  const bool okLocal = kvr::ScanInteger(in, buffer, sizeof(buffer), local);
  if (!okGlobal || !okLocal) {
    std::cerr << "error: read kvrOptimizerGradientLocalAffines stream error!\n";
    return false;
  }
  m_nNumberGlobal = global;
  m_nNumberLocal = local;
  return true;
}

kvrOptimizerBase* kvrOptimizerGradientLocalAffines::CloneTo(kvrOptimizerBase*& target) const {
  if (target == nullptr) target = new kvrOptimizerGradientLocalAffines();
  kvrOptimizerGradient::CloneTo(target);
  // A target of another optimiser kind receives only the gradient optimiser's settings.
  if (auto* local = dynamic_cast<kvrOptimizerGradientLocalAffines*>(target)) {
    local->SetOptimisationSteps(m_nNumberGlobal, m_nNumberLocal);
    local->m_iPreGlobalRegistration = m_iPreGlobalRegistration;
    local->m_bAccessoryLocalRegions = m_bAccessoryLocalRegions;
  }
  return target;
}

void kvrOptimizerGradientLocalAffines::SetOptimisationSteps(int global, int local) {
  m_nNumberGlobal = global;
  m_nNumberLocal = local;
}
void kvrOptimizerGradientLocalAffines::SetPreGlobalRegistration(int value) { m_iPreGlobalRegistration = value; }
void kvrOptimizerGradientLocalAffines::SetAccessoryLocalRegions(bool flag) { m_bAccessoryLocalRegions = flag; }
bool kvrOptimizerGradientLocalAffines::GetAccessoryLocalRegions() const { return m_bAccessoryLocalRegions; }

kvrTransformLocalAffines* kvrOptimizerGradientLocalAffines::LocalTransform(const char* who) const {
  // A missing transformation also yields null and the error line.
  auto* local = dynamic_cast<kvrTransformLocalAffines*>(m_pTransform);
  if (local == nullptr) std::cerr << "error: " << who << " needs a locally affine transformation\n";
  return local;
}

bool kvrOptimizerGradientLocalAffines::PrepareLocalRun(const char* who) {
  if (m_pMetric == nullptr) {
    std::cerr << "error: " << who << " has no metric\n";
    return false;
  }
  if (LocalTransform(who) == nullptr) return false;
  if (!MetricMeasuresTransform(who)) return false;
  // The differential gives one finite-difference step per parameter, so it must be of the
  // optimised transformation's kind and have its parameter count.
  if (m_pTransformDifferential != nullptr &&
      (!m_pTransformDifferential->SameTransformType(m_pTransform) ||
       m_pTransformDifferential->GetNoParameters() != m_pTransform->GetNoParameters())) {
    std::cerr << "error: differential steps are not of the kind of the optimised transformation\n";
    return false;
  }
  if (!HasParametersToOptimise()) return false;
  // The gradient holder becomes a zeroed copy of the transformation, so this run's gradients have
  // its shape.
  if (!RefreshDeltaCostTransform()) {
    std::cerr << "error: optimizer can not copy the transformation\n";
    return false;
  }
  return true;
}

bool kvrOptimizerGradientLocalAffines::NormaliseEachLocal() const {
  if (m_pStructRegistration == nullptr) return false;
  // Whether each region is normalised on its own is chosen per registration level; without a
  // record, or with a level out of range, it is not.
  const int level = m_pStructRegistration->iCurrentRegistration;
  return kvrRegistrationStruct::IsValidLevel(level) && m_pStructRegistration->iNormaliseLocalMagnitude[level] == 1;
}

bool kvrOptimizerGradientLocalAffines::NormaliseGradient(bool each, float& m) {
  // m is the largest local magnitude, which Run and Run2 test for 0 as the zero-gradient stop; NaN
  // or infinity ends the run at its current parameters.
  m = m_pDeltaCostTransform->GetMaxLocalMagnitudeAndNormalisation(each);
  if (!std::isfinite(m)) {
    std::cerr << "error: the local affine gradient is not finite (" << m
              << "); optimisation stops at the last parameters\n";
    return false;
  }
  return true;
}

void kvrOptimizerGradientLocalAffines::StepAlongGradient(kvrTransformBase* D) {
  // With a differential each gradient entry is scaled by its own finite-difference step; then the
  // whole move is scaled by direction and search length, e.g. entry 0.5, step 2, direction 1 and
  // length 0.1 give a move of 0.1.
  if (m_pTransformDifferential != nullptr)
    D->GetMultiplyByPara(m_pDeltaCostTransform, m_pTransformDifferential);
  else
    D->GetMultiply(m_pDeltaCostTransform, 1.0f);
  D->Multiply(m_fDirection * m_fSearchLength);
  m_pTransform->AdvanceStep(D, 1.0f);
}

void kvrOptimizerGradientLocalAffines::PrintDebugTexts() const {
  // Printed only at verbosity above 2.
  if (glbVerboseOutput > 2)
    std::cout << "debug: \t gradient ------\n"
              << m_pDeltaCostTransform->GetPrintString() << "\ndebug: \t transform ------\n"
              << m_pTransform->GetPrintString();
}

// Run applies the local affine rules: per-region normalisation by level and the regridding check
// after each step.
bool kvrOptimizerGradientLocalAffines::Run() { return RunFixedStepDescent("the local affine optimizer", true); }

bool kvrOptimizerGradientLocalAffines::RunFixedStepDescent(const char* who, bool localAffineRules) {
  m_bIsStop = false;
  if (!PrepareLocalRun(who)) return false;
  // One holder seen two ways: as the gradient layer the metric fills, and as a locally affine
  // transformation for its GetIRBReg flag.
  auto* G = dynamic_cast<kvrGradientBase*>(m_pDeltaCostTransform);
  auto* localG = dynamic_cast<kvrTransformLocalAffines*>(m_pDeltaCostTransform);
  // A receives each step's move; B keeps the previous gradient for the turn-back test and starts
  // at zero.
  std::unique_ptr<kvrTransformBase> A = ZeroClone(m_pTransform);
  std::unique_ptr<kvrTransformBase> B = ZeroClone(m_pTransform);
  if (G == nullptr || localG == nullptr || !A || !B) {
    std::cerr << "error: optimizer can not copy the transformation\n";
    return false;
  }
  m_fCurrentValue = 0;
  m_fBestValue = 0;
  m_iAccumulatedDecreaseSteps = 0;
  m_iCurrentStep = 0;
  ForgetBestMeasured();
  RememberEvaluatedValue(false, 0);
  // Values are multiplied by the direction so that a larger product is better whichever way the
  // metric is optimised.
  const long double direction = m_fDirection;
  bool ok = true;

  // The unsigned comparison makes a negative maximum step count act as a very large one.
  while (static_cast<unsigned>(m_iCurrentStep) < static_cast<unsigned>(m_iMaxStep)) {
    if (glbVerboseOutput > 0)
      std::cout << "\nsuccess: Optimisation Step:\t" << (m_iCurrentStep + 1) << "\t of " << m_iMaxStep << "\n";
    const std::time_t t0 = std::time(nullptr);
    int count = 0;
    if (!m_pMetric->GetValueAndDeltaCostFromDerivative(G, m_fCurrentValue, count, m_pTransformDifferential)) {
      ReportFailedEvaluation();
      ok = false;
      break;
    }
    // The best is noted before any stop test, so a run that stops at this iteration can still end
    // at its best.
    NoteMeasured(m_fCurrentValue, m_pMetric->GradientValueEqualsValue());
    // The value at these parameters: a run that stops here ends without
    // measuring them again.
    RememberEvaluatedValue(true, m_fCurrentValue, m_pMetric->GradientValueEqualsValue());
    if (glbVerboseOutput > 0)
      std::cout << "success: \t curr searching length " << m_fSearchLength << " \t similarity " << m_fCurrentValue
                << "\n";
    // The first iteration always sets the best; afterwards a tie counts as no gain, e.g. with a
    // limit of 3, three iterations in a row without gain stop the run.
    if (m_fCurrentValue * direction > m_fBestValue * direction || m_iCurrentStep == 0) {
      m_fBestValue = m_fCurrentValue;
      m_iAccumulatedDecreaseSteps = 0;
    } else {
      ++m_iAccumulatedDecreaseSteps;
    }
    // A limit of 0 or below switches the no-gain stop off.
    if (m_iAccumulatedDecreaseStepsForStop > 0 && m_iAccumulatedDecreaseSteps >= m_iAccumulatedDecreaseStepsForStop) {
      if (glbVerboseOutput > 0) std::cout << "\nsuccess: Reach optima because can not be more optimized \n";
      m_bIsStop = true;
      break;
    }
    // A negative dot product with the previous gradient means the gradient turned back; with rate
    // 2 a length of 0.4 becomes 0.2. B is zero on the first iteration, so no shrink happens then.
    if (m_fRegularRate > 1.0f && B->GetPointMutiplyAsVector(m_pDeltaCostTransform) < 0)
      m_fSearchLength /= m_fRegularRate;
    B->GetMultiply(m_pDeltaCostTransform, 1.0f);
    float m = 0;
    if (!NormaliseGradient(localAffineRules && NormaliseEachLocal(), m)) {
      ok = false;
      break;
    }
    // At the first iteration a zero gradient is taken as an optimum only if the similarity changes
    // somewhere around the start; a flat similarity fails the run.
    if (m == 0) {
      if (m_iCurrentStep == 0 && !SimilarityChangesAroundStart(m_fCurrentValue)) {
        ReportConstantSimilarity(m_fCurrentValue);
        ok = false;
        break;
      }
      if (glbVerboseOutput > 0) std::cout << "\nsuccess: Local affine Reach zero gradient for stop " << m << "\n";
      break;
    }
    StepAlongGradient(A.get());
    // Regridding check after each step, skipped when the gradient holder's GetIRBReg is true.
    if (localAffineRules && !localG->GetIRBReg()) AdjustParameters(false);
    if (glbVerboseOutput > 0)
      std::cout << "success: Run time of this optimisation is " << std::difftime(std::time(nullptr), t0)
                << " seconds \n";
    PrintDebugTexts();
    // The clamp sets the length of the next step, so a shrink never takes it below the minimum
    // step length.
    if (m_fSearchLength < m_fRegularMinStepLength) m_fSearchLength = m_fRegularMinStepLength;
    ++m_iCurrentStep;
  }
  // The fixed steps go on past the best until the no-gain stop: end there.
  if (ok && !EndAtBestMeasured()) ok = false;
  // The remembered value belongs to this run only, so a later search cannot reuse it.
  RememberEvaluatedValue(false, 0);
  return ok;
}

bool kvrOptimizerGradientLocalAffines::AdjustParameters(bool force) {
  kvrRegistrationStruct* record = m_pStructRegistration;
  if (record == nullptr || m_pMetric == nullptr) return false;
  kvrTransformLocalAffines* T = LocalTransform("the Jacobian check of the local affine optimizer");
  if (T == nullptr) return false;
  float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
  m_pMetric->GetWorldRoiFrom(from);
  m_pMetric->GetWorldRoiTo(to);
  const float* s = record->GetForwardConcatenationSamplingWorld();
  const kvrStructLocalAffineReg& local = record->stLocalAffineReg;
  float portion = 1.0f;
  const int dim = std::min(m_pMetric->GetDimension(), 4);
  // The sampling portion is the product over at most four axes of the concatenation sampling
  // divided by the Jacobian sampling spacing, e.g. 2,2,2 against 4,4,4 gives 0.125.
  for (int a = 0; a < dim; ++a) portion *= s[a] / local.fJacobianSamplingSpacing[a];
  // Without force the check runs only with diffeomorphic regridding on.
  if (!force && !record->bDiffeomorphic) return false;
  float max = 0, min = 0;
  T->GetMinMaxLocalAffineJacobianRandomSample(max, min, from, to, s, portion);
  // Without force the fold takes place only when the smallest sampled determinant lies below the
  // record's minimum; a NaN minimum never triggers it.
  if (!force && !(min < local.fMinJacobianDeterminant)) return false;
  if (glbVerboseOutput > 0)
    std::cout << "success: \t need to concatenate the Tj due to diffeomorphism consideration min " << min << "< "
              << local.fMinJacobianDeterminant << " ....... \n";
  // The transformation as it stood before the first fold is kept once; later folds leave that copy
  // as it is.
  if (record->stLocalAffineReg.pTransformBeforeConcatenation == nullptr)
    m_pTransform->CloneTo(record->stLocalAffineReg.pTransformBeforeConcatenation);
  return ConcatenateTransformsNUpdate();
}

// Run2 needs a metric of the local affines kind; it computes the regional gradient for m_iMaxStep
// times m_nNumberLocal steps and stops at a zero gradient or when m_bIsStop is set.
bool kvrOptimizerGradientLocalAffines::Run2() {
  m_bIsStop = false;
  auto* regional = dynamic_cast<kvrMetricLocalAffinesBase*>(m_pMetric);
  // A null metric passes this test and is refused by PrepareLocalRun.
  if (m_pMetric != nullptr && regional == nullptr) {
    std::cerr << "error: the metric " << m_pMetric->GetMetricType()
              << " computes no local affine gradient (it is not of the local affines kind)\n";
    return false;
  }
  if (!PrepareLocalRun("the local affine gradient loop")) return false;
  auto* G = dynamic_cast<kvrTransformLocalAffines*>(m_pDeltaCostTransform);
  if (G == nullptr) return false;
  if (glbVerboseOutput > 2) std::cout << "debug: transform -------\n " << m_pTransform->GetPrintString() << "\n";
  m_iCurrentStep = 0;
  // Negative counts give 0 steps; the product is taken in 64 bits, e.g. 100000 times 30000 gives
  // 3000000000, past the int range.
  const std::int64_t total =
      static_cast<std::int64_t>(std::max(m_iMaxStep, 0)) * static_cast<std::int64_t>(std::max(m_nNumberLocal, 0));
  for (std::int64_t step = 0; step < total; ++step) {
    if (glbVerboseOutput > 0) std::cout << "success: Optimisation Step:\t" << (step + 1) << "\n";
    // Each step's gradient starts from a zeroed holder.
    G->SetTransformPara(0.0f);
    if (!regional->ComputeLocalAffinesGradient(G, m_pTransformDifferential)) {
      std::cerr << "error: optimization failed due to metric get local affines gradient\n";
      return false;
    }
    float m = 0;
    if (!NormaliseGradient(NormaliseEachLocal(), m)) return false;
    if (m == 0) {
      if (step == 0) {
        long double start = 0;
        // This loop evaluates the similarity nowhere else, so the start value for the flatness
        // check is measured here.
        m_pMetric->GetValue(start);
        if (!SimilarityChangesAroundStart(start)) {
          ReportConstantSimilarity(start);
          return false;
        }
      }
      if (glbVerboseOutput > 0) std::cout << "success: Local affine Reach zero gradient for stop " << m << "\n";
      break;
    }
    if (glbVerboseOutput > 0) {
      // The similarity is measured here only for the progress line.
      m_pMetric->GetValue(m_fCurrentValue);
      std::cout << "success: \t Curr length " << m_fSearchLength << " and Similarity " << m_fCurrentValue << "\n";
    }
    PrintDebugTexts();
    if (m_bIsStop) break;
    // The step count is clamped to the int range.
    m_iCurrentStep = step + 1 < INT32_MAX ? static_cast<int>(step + 1) : INT32_MAX;
  }
  return true;
}
