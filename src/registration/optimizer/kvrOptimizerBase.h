#pragma once
// Abstract optimiser: direction of optimisation, iteration counters and limits,
// stop flag, current and best metric value, and non-owning references to the
// transformation, its finite-difference steps, the metric and the registration
// record. Derived classes implement Run.

#include <iosfwd>
#include <string>

class kvrMetricBase;
class kvrRegistrationStruct;
class kvrTransformBase;

class kvrOptimizerBase {
 public:
  kvrOptimizerBase();
  virtual ~kvrOptimizerBase();

  virtual void SetMetric(kvrMetricBase* metric);
  virtual void SetTransform(kvrTransformBase* transform);
  virtual void SetTransformDifferential(kvrTransformBase* differential);
  // +1 maximises the metric, -1 minimises it.
  virtual void SetDirection(float direction);
  // |n| iterations; unless the no-gain limit is -1, the limit becomes 6 for
  // n >= 0 and 0 (switched off) for n < 0.
  virtual void SetMaxStep(int n);
  // "#max steps#\n%i\n#current step#\n%i\n#direction#\n%f\n"
  virtual std::string GetPrintString() const;
  // Reads the values of GetPrintString back in order (headings are comments).
  // Integers are kept modulo 65536 (as unsigned 16-bit numbers). False with an
  // error line when a value is missing.
  virtual bool SetOptimizerFromStream(std::istream& in);
  virtual long double GetResultValue() const;
  virtual int GetCurrentStep() const;
  virtual bool GetIsStop() const;
  virtual kvrTransformBase* GetTransform() const;
  virtual kvrTransformBase* GetTransformDifferential() const;
  virtual kvrMetricBase* GetMetric() const;
  virtual float GetDirection() const;
  // Performs the optimisation; false when it could not run or the metric failed.
  virtual bool Run() = 0;
  // Copies the shared state into an existing target (a null target gives null):
  // stop flag, direction, max steps, current step, transformation, metric,
  // differential and save name.
  virtual kvrOptimizerBase* CloneTo(kvrOptimizerBase*& target) const;
  virtual void SetResultSaveString(const std::string& name);
  virtual std::string GetResultSaveString() const;
  virtual void SetStructRegistration(kvrRegistrationStruct* record);
  virtual kvrRegistrationStruct* GetStructRegistration() const;
  // Iterations in a row without gain that stop a run; 0 or less: never.
  virtual void SetAccumulatedDecreaseStepsForStop(int n);
  virtual int GetAccumulatedDecreaseStepsForStop() const;

  int GetMaxStep() const { return m_iMaxStep; }
  long double GetBestValue() const { return m_fBestValue; }

 protected:
  float m_fDirection;
  int m_iMaxStep;
  kvrTransformBase* m_pTransform;
  kvrTransformBase* m_pTransformDifferential;
  kvrMetricBase* m_pMetric;
  long double m_fCurrentValue;
  long double m_fBestValue;
  int m_iAccumulatedDecreaseSteps;
  int m_iAccumulatedDecreaseStepsForStop;
  int m_iCurrentStep;
  bool m_bIsStop;
  std::string m_strResultSaveString;
  kvrRegistrationStruct* m_pStructRegistration;

 private:
  kvrOptimizerBase(const kvrOptimizerBase&) = delete;
  kvrOptimizerBase& operator=(const kvrOptimizerBase&) = delete;
};
