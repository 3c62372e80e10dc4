#pragma once
// Iterative gradient optimiser. Each iteration asks the metric for its value
// and its gradient with respect to the transformation's parameters, applies the
// no-gain and zero-gradient stop rules, shrinks the search length when the
// gradient turns back (regular rate above 1), builds a search direction,
// normalises it and advances the transformation along it, by one step or by a
// line search. Each parameter moves in units of its finite-difference step.

#include <string>
#include <vector>

#include "kvrOptimizerBase.h"

class kvrGradientBase;

class kvrOptimizerGradient : public kvrOptimizerBase {
 public:
  kvrOptimizerGradient();
  ~kvrOptimizerGradient() override;

  // Also makes the gradient holder (a zeroed clone of the transformation) when
  // there is none yet.
  void SetTransform(kvrTransformBase* transform) override;
  // The base text followed by the regular rate, the minimum step length, the
  // search length and the regridding portion.
  std::string GetPrintString() const override;
  bool SetOptimizerFromStream(std::istream& in) override;
  // False, after an "error: " line, when the metric lacks its images or
  // models (kvrMetricBase::MissingInputs, nothing evaluated), when the
  // transformation has no parameter to move, when the metric cannot be evaluated (the line names missing
  // samples), when the gradient is not finite, or when the first gradient is
  // zero (or rounding noise) and the similarity is the same wherever a
  // parameter moves from the start; the parameters are those of the last
  // good iteration. A run that succeeds on a free-form deformation, a field
  // or any other kind but an affine ends at the parameters of the best
  // similarity it measured (at an iteration or along a line search), never
  // past it: when its last parameters measure worse than that best, the
  // best parameters are put back. An affine or matrix transformation keeps
  // its last parameters unless they measure worse than its start, and then
  // goes back to its best (see KeepsLastParameters). When the last
  // parameters measure no sample (a last step that left the images) the run
  // fails, back at its best. On an affine or
  // matrix transformation (type tag "AFF"), a zero gradient (or, at the
  // start, one within rounding of zero) with a better similarity one
  // finite-difference step away means the metric's gradient does not see a
  // change the similarity shows (images of few intensity levels): the run
  // goes on with finite differences of the similarity, after a "warning: "
  // line, and a better neighbour probed is kept in view as a measured best.
  // Other transformations (free-form, fields: far too many parameters to
  // probe each) stop at a zero gradient. The
  // metric must measure the optimised transformation itself: one that holds
  // another transformation (or none) is refused with an "error: " line.
  bool Run() override;
  kvrOptimizerBase* CloneTo(kvrOptimizerBase*& target) const override;

  // Above 1: the search length is divided by it whenever the gradient turns back.
  virtual void SetRegularRate(float rate);
  virtual float GetRegularRate() const;
  virtual void SetSearchLength(float length);
  virtual float GetSearchLength() const;
  // Lower bound of the search length.
  virtual void SetRegularMinStepLength(float length);
  virtual float GetRegularMinStepLength() const;
  virtual void SetRegriddingPortion(float portion);
  virtual float GetRegriddingPortion() const;
  // Moves the transformation along the normalised direction D (scaled in
  // place); returns the number of steps taken (1 without line search; with
  // line search the steps kept, a final half step back counted as -0.5).
  // The line search starts from the metric's value at the current
  // parameters; when Run has just evaluated the metric there, the parameters
  // are unchanged and the metric guarantees that the value of its gradient
  // evaluation is the one GetValue computes, that value is used instead of a
  // new evaluation.
  virtual float AdvanceAlongGradient(kvrTransformBase* direction);
  // Non-zero: search along each direction while the value improves.
  virtual void SetSearchOptimalAlongGradient(int flag);
  virtual int GetSearchOptimalAlongGradient() const;
  virtual void SetMaxLineSearchStep(int n);
  virtual int GetMaxLineSearchStep() const;
  // Regridding hook of staged registrations: folds the transformation into
  // the record's forward concatenation when forced, or, with diffeomorphic
  // regridding on, when the portion of parameters its one-to-one guard
  // corrected exceeds the regridding portion. True when a fold took place;
  // false for the affine and matrix transformations (type tag "AFF"), without
  // a record, and when the fold failed.
  virtual bool AdjustParameters(bool force);
  // Folds the transformation into the record's forward concatenation: the
  // new concatenation is a displacement field on the regridding sampling over
  // the target's extent that maps p to old(T(p)); the old one is released and
  // T reset to the identity. A volume-constraint metric receives the new
  // field. False, with an "error: " line and nothing changed, without a
  // transformation, target image, record or metric, or when the field cannot
  // be made.
  virtual bool ConcatenateTransforms();
  virtual bool ConcatenateFinalTransforms();
  // ConcatenateTransforms, then the record's source images are resampled
  // through the new concatenation. False, with an "error: " line and nothing
  // changed, when the record has no pristine target or source image.
  virtual bool ConcatenateTransformsNUpdate();
  // H previous gradient, G current gradient, P previous direction, D new
  // direction. Here D = G; with a regular rate above 1 also H = G and P = D.
  // Returns the conjugate coefficient used (0 here).
  virtual float ComputeAndUpdateDirection(kvrTransformBase* H, kvrTransformBase* G, kvrTransformBase* P,
                                          kvrTransformBase* D);

  // How the front end running the search names it in its messages: the
  // registration level it belongs to (1 up; 0 names none) and whether the run
  // started the images together (a pre-alignment of their centres). When no
  // sample of the target maps inside the source, the error line says why:
  // if the search had samples as it began, its own moves took the images
  // apart, and the line says how far it carried the target's centre and that
  // a shorter search length or fewer iterations (-length, -steps at that
  // level) holds it; if it had none, how far apart the grids' centres are,
  // and, when the target's centre maps outside the source on the first level
  // (or an unnamed one) of a run that did not start the two together, that
  // -pre 2 or -pre 3 starts them together.
  void SetLevelContext(int level, bool startedTogether);
  // The level's samples and its histogram's bins when it compares fewer
  // than 16 samples a bin (SetLevelContext clears them): a search that
  // carried the images apart then names the sampling beside the steps.
  void SetLevelSampleShortfall(long long samples, int bins) {
    m_llShortSamples = samples;
    m_iShortBins = bins;
  }
  // What the front end found of the start when it leaves little of the
  // images over each other: a clause (": the start left 7 % of ...") that the
  // error line of a similarity staying one value all around the start ends
  // with, since the samples that fall in the source then fall in its
  // background (SetLevelContext clears it).
  void SetLittleOverlapAtStart(const std::string& clause) { m_strLittleOverlapAtStart = clause; }
  int GetLevelNumber() const { return m_iLevelNumber; }
  bool GetStartedTogether() const { return m_bStartedTogether; }

  // The gradient holder (G of the last run).
  kvrTransformBase* GetDeltaCostTransform() const { return m_pDeltaCostTransform; }
  // The similarity at the start of each iteration of the last Run, in order
  // (the value after the last move is not evaluated).
  const std::vector<long double>& GetValueHistory() const { return m_vldValueHistory; }
  // The rounding band of a similarity value: two values closer than this are
  // one value computed along two paths (a gain below it is no gain).
  static long double SimilarityRoundingBand(long double value);
  // True, with the value, when the last run ended at its best measured
  // (EndAtBestMeasured) with the value GetValue computes at the parameters it
  // kept, and the transformation still holds them (compared bit for bit).
  bool GetEndValue(long double& value) const;

 protected:
  // Copies the gradient optimiser's settings into target (which exists).
  void CopyGradientSettingsTo(kvrOptimizerGradient* target) const;
  // Makes m_pDeltaCostTransform a zeroed copy of the transformation.
  bool RefreshDeltaCostTransform();
  // Remembers value as the metric's value at the current parameters, or
  // forgets the remembered value (valid false); equalsGetValue says whether
  // it is what GetValue computes there.
  void RememberEvaluatedValue(bool valid, long double value, bool equalsGetValue = true);
  // True, with the value, when the remembered value belongs to the current
  // parameters (compared bit for bit) and is what GetValue computes there.
  bool RecallEvaluatedValue(long double& value) const;
  // The same for a remembered value of either kind; byGetValue receives its kind.
  bool RecallEvaluatedValue(long double& value, bool& byGetValue) const;
  // False, after an "error: " line, when the search has no parameter to move:
  // the transformation has none (it was never given its images or its
  // dimension, or it has no control points), or every finite-difference step
  // of the differential is 0.
  bool HasParametersToOptimise() const;
  // Whether the similarity changes anywhere around the current parameters:
  // each parameter with a positive finite-difference step (1 without a
  // differential) is moved by that step either way and the metric evaluated
  // there; true at the first evaluation with samples whose value differs from
  // `start` by more than rounding (1e-12 times the larger of 1 and |start|:
  // absolute below 1, relative above). The parameters are put
  // back exactly. A zero gradient at the
  // start of a search (or one within rounding of zero) is an optimum when
  // this holds; otherwise the similarity
  // is the same wherever the search could go (no sample compared, every
  // intensity in one bin, a measure that yields no value) and there is
  // nothing to register.
  bool SimilarityChangesAroundStart(long double start);
  // Probes the moves of SimilarityChangesAroundStart: changes says whether
  // one changes the similarity beyond rounding, better whether one improves
  // on `start` beyond rounding in the optimiser's direction. With
  // untilChange the probe ends at the first change. The parameters are put
  // back exactly.
  void ProbeAroundCurrent(long double start, bool& changes, bool& better, bool untilChange = false);
  // The error line of a search whose similarity does not change around its
  // start (see SimilarityChangesAroundStart): it names the cause a survey of
  // the metric's samples finds (kvr::SurveyMetricSamples): no sample compared,
  // every sample of the target (or of the source) holding one value, or
  // samples that differ but that the measure does not tell apart.
  void ReportConstantSimilarity(long double start);
  // The error line of a failed evaluation of the metric at the current
  // parameters: names the missing samples when the metric finds none.
  void ReportFailedEvaluation();
  // The causes that end the no-sample error lines (see SetLevelContext);
  // startHadSamples says whether the run measured samples at its start.
  std::string NoSampleCauses(bool startHadSamples);
  // False, after an "error: " line naming `who`, when the metric measures a
  // transformation other than the optimised one (or none): every
  // measurement would be of the other one and the optimised one would move
  // blind.
  bool MetricMeasuresTransform(const char* who) const;
  // The best similarity measured during a run and its parameters:
  // ForgetBestMeasured starts afresh (a run's start, or a concatenation that
  // resets the parameters and changes the images); NoteMeasured keeps value
  // and the current parameters when value improves on the best (in the
  // optimiser's direction; a value that is not finite never does); byGetValue
  // says the value is what the metric's GetValue computes at them.
  void ForgetBestMeasured();
  // The gradient as finite differences of the similarity (the gradient
  // layer's ComputeDeltaCostFunction with the differential's steps), the
  // parameters put back exactly, then the value (GetValue) and its sample
  // count at them; false when the differences or the value cannot be had.
  bool FiniteDifferenceGradient(kvrGradientBase* gradient, long double& value, int& count);
  void NoteMeasured(long double value, bool byGetValue);
  // Ends a run at the best parameters measured: when the current parameters
  // are not those, the two are compared like with like (values of the
  // gradient evaluation when both are, else GetValue's, measured afresh where
  // needed) and the transformation keeps the current ones unless they are
  // worse (an affine: unless they are worse than its start, see
  // KeepsLastParameters); the current value (GetResultValue) becomes that of the
  // parameters kept. False, after the "error: " line of a failed evaluation
  // and back at the best parameters, when the last parameters measure no
  // sample or no finite value (a last step that left the images, as the
  // next iteration's evaluation would have failed there).
  bool EndAtBestMeasured();
  // The rule of EndAtBestMeasured for an affine or matrix transformation
  // (type tag "AFF"): true when the run keeps its last parameters (`last`,
  // the current ones, with their value and its kind) because they measure
  // at least as well as the run's start (the first value NoteMeasured kept),
  // compared like with like (lastValue and lastByGetValue become GetValue's
  // when it is measured afresh). Of the many values a sampled similarity
  // gives along a run, the best is the likeliest to be a ripple of the
  // sampling or of the interpolation rather than a better alignment, while
  // a search that ended by its stop rules stands near the optimum of the
  // smooth similarity beneath. A run that ends below its start goes back to
  // its best. Other transformations always end at their best.
  bool KeepsLastParameters(const std::vector<float>& last, long double& lastValue, bool& lastByGetValue);
  // Keeps the current value as the run's end value at the current parameters
  // when it is what GetValue computes there (byGetValue); else forgets it.
  void KeepEndValue(bool byGetValue);

  kvrTransformBase* m_pDeltaCostTransform;
  float m_fRegularRate;
  float m_fSearchLength;
  float m_fRegularMinStepLength;
  float m_fRegriddingPortion;
  int m_iSearchOptimalAlongGradient;
  int m_iMaxLineSearchStep;

 private:
  // The last value Run obtained from the metric and the parameters it was
  // obtained at; it spares the line search a repeated evaluation.
  std::vector<float> m_vfEvaluatedParameters;
  std::vector<long double> m_vldValueHistory;
  long double m_ldEvaluatedValue = 0;
  bool m_bEvaluatedValueValid = false;
  bool m_bEvaluatedValueByGetValue = false;
  // The value a run ended with (see GetEndValue) and its parameters.
  std::vector<float> m_vfEndParameters;
  long double m_ldEndValue = 0;
  bool m_bEndValueValid = false;
  // The best similarity measured in the current run and its parameters.
  std::vector<float> m_vfBestParameters;
  long double m_ldBestMeasured = 0;
  bool m_bBestMeasuredValid = false;
  bool m_bBestMeasuredByGetValue = false;
  // The parameters the current run started from, and whether it had samples there.
  std::vector<float> m_vfRunStartParameters;
  bool m_bRunStartHadSamples = false;
  // See SetLevelContext.
  int m_iLevelNumber = 0;
  bool m_bStartedTogether = false;
  // See SetLevelSampleShortfall.
  long long m_llShortSamples = 0;
  int m_iShortBins = 0;
  // See SetLittleOverlapAtStart.
  std::string m_strLittleOverlapAtStart;
  // The first value measured in the current run and its parameters.
  std::vector<float> m_vfStartParameters;
  long double m_ldStartMeasured = 0;
  bool m_bStartMeasuredValid = false;
  bool m_bStartMeasuredByGetValue = false;
};
