#pragma once

#include <string>

#include "kvrMetricMIBase.h"

// Mutual information (plain or normalised) of the test image and the reference
// image mapped through a 4x4 matrix transformation, with the analytic gradient
// with respect to the twelve entries of the matrix's top three rows.
//
// Every pixel of the prepared test image (resampled to the sampling spacing and
// cropped to the region or the test-mask box) is one sample. The evaluation pass
// stores, per used pixel, the reference intensity and its world-axis gradient at
// the mapped point; the gradient pass reuses them. Pixels that the pass does not
// use hold zeros, so the gradient is exactly that of the reported value.
class kvrMetricMIMatrix : public kvrMetricMIBase
{
public:
    kvrMetricMIMatrix();
    ~kvrMetricMIMatrix() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override;
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override;
    int ComputeConstanceForGradient() override;
    void EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test, long double ref,
                                  long double weight) const override;

    // The specialised sampling loop for a matrix transformation and a linear
    // model of the reference image is used whenever it applies; switching it off
    // forces the general loop (same results, slower).
    void SetDirectSamplingEnabled(bool enabled) { m_bDirectSamplingEnabled = enabled; }
    bool GetDirectSamplingEnabled() const { return m_bDirectSamplingEnabled; }

protected:
    // True when the evaluation may bypass the virtual point mapping and model
    // sampling; a derived metric that maps points differently returns false.
    virtual bool CanUseDirectSampling() const;
    // Accumulation of one sample with single-precision bin coordinates; the
    // unweighted form adds 1 and ignores `weight`. The intensities keep their
    // type up to the bin computation (a float argument stays in a register).
    template <bool Weighted, class V>
    inline void AccumulateSample(long double& N, long double* hist, int L, V t, V r, const long double& weight) const;

    bool m_bDirectSamplingEnabled;
    // Set while a gradient is being computed: the pass then also stores the
    // reference gradients (a value-only pass leaves them untouched).
    bool m_bPassWithGradient;
};
