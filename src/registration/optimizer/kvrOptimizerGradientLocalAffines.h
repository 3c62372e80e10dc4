#pragma once
// Gradient optimiser of locally affine transformations (kvrTransformLocalAffines).
// Each step takes the metric's value and gradient, normalises the gradient by
// its largest local magnitude, advances the transformation by a fixed step of
// the search length (no line search, no conjugate direction) and then checks
// the Jacobian of the local blend: when the blend threatens to fold, the
// transformation reached so far is concatenated into the registration record
// and reset. Run2 only evaluates and reports the metric's region-wise gradient.

#include <iosfwd>
#include <string>

#include "kvrOptimizerGradient.h"

class kvrTransformLocalAffines;

class kvrOptimizerGradientLocalAffines : public kvrOptimizerGradient {
 public:
  kvrOptimizerGradientLocalAffines();
  ~kvrOptimizerGradientLocalAffines() override;

  // The gradient optimiser's text followed by "#number global#" and
  // "#number local#" with their values.
  std::string GetPrintString() const override;
  // Reads the text of GetPrintString back; false, with an "error: " line when
  // a step count is missing.
  bool SetOptimizerFromStream(std::istream& in) override;
  // Runs the descent loop. False, with an "error: " line, without a metric or
  // a locally affine transformation, with differential steps of another kind
  // or count, when the metric fails, or when the gradient is not finite (the
  // transformation then keeps the steps taken before). A run that succeeds
  // ends at the parameters of the best similarity it measured (see the
  // gradient optimiser's Run).
  bool Run() override;
  kvrOptimizerBase* CloneTo(kvrOptimizerBase*& target) const override;
  // Samples the Jacobian determinant of the blend over the metric's world
  // region (spacing of the record's concatenation grid, a portion of the
  // positions) when the record asks for diffeomorphic steps or force is set;
  // concatenates the transformation into the record when the smallest
  // determinant is below the record's threshold or force is set. Returns
  // whether it concatenated. False, without sampling, without a record.
  bool AdjustParameters(bool force) override;

  virtual void SetOptimisationSteps(int global, int local);
  // Evaluates the metric's region-wise gradient maximum-steps x local-steps
  // times and reports it; the transformation is never moved. The metric must
  // also be a kvrMetricLocalAffinesBase; otherwise an "error: " line and false.
  virtual bool Run2();
  virtual void SetPreGlobalRegistration(int value);
  virtual void SetAccessoryLocalRegions(bool flag);
  virtual bool GetAccessoryLocalRegions() const;

  int GetNumberGlobal() const { return m_nNumberGlobal; }
  int GetNumberLocal() const { return m_nNumberLocal; }
  int GetPreGlobalRegistration() const { return m_iPreGlobalRegistration; }

 protected:
  // The transformation as a locally affine one; null, with an "error: " line
  // naming `who`, when it is missing or of another kind.
  kvrTransformLocalAffines* LocalTransform(const char* who) const;
  // Checks metric, transformation and differential and refreshes the gradient
  // holder; false with an "error: " line.
  bool PrepareLocalRun(const char* who);
  // Whether the record asks for per-local normalisation at the current level.
  bool NormaliseEachLocal() const;
  // Normalises G by its largest local magnitude (each local by its own with
  // each set); false, with an "error: " line, when that magnitude is not
  // finite. m receives it.
  bool NormaliseGradient(bool each, float& m);
  // The fixed-step descent. With localAffineRules the record's normalisation
  // flag applies and the Jacobian check follows every step (unless the
  // transformation is an IRB one); without, the gradient is normalised as a
  // whole and nothing else happens after a step.
  bool RunFixedStepDescent(const char* who, bool localAffineRules);
  // The fixed step of the descent: D = G (weighted by the differential) x
  // direction x search length, then the transformation advances by D.
  void StepAlongGradient(kvrTransformBase* D);
  // The gradient and transformation texts, at verbosity 3 and above.
  void PrintDebugTexts() const;

  int m_nNumberGlobal;
  int m_nNumberLocal;
  int m_iPreGlobalRegistration;
  bool m_bAccessoryLocalRegions;
};
