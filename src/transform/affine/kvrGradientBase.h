#pragma once

#include "kvrTransformBase.h"

class kvrMetricBase;

// Finite-difference gradient layer shared by the parameterised transformation
// families. Still abstract: point mapping, identity and parameter access stay
// with the concrete classes.
class kvrGradientBase : public kvrTransformBase
{
public:
    kvrGradientBase();
    ~kvrGradientBase() override;

    // Copies the base fields and the direction weight into target; a null
    // target yields null (the class is abstract).
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;

    // Called on the gradient object G. For every parameter i of the metric's
    // transformation T with a positive step h (step's parameter i, or 1 when
    // step is null), G_i := value(T_i + h) - value(T_i - h), the plain
    // difference, not divided by 2h; other entries become 0. T is restored by
    // adding h back. False, with nothing changed, when metric or its
    // transformation is null.
    virtual bool ComputeDeltaCostFunction(kvrMetricBase* metric, kvrTransformBase* step);
    // ComputeDeltaCostFunction, then the parameters of the metric's
    // transformation written back exactly as they were: stepping back by
    // adding h again may leave a parameter a rounding away from where it was,
    // and a value taken afterwards must be the one at the caller's parameters.
    bool ComputeDeltaCostKeepingParameters(kvrMetricBase* metric, kvrTransformBase* step);
    // Hook for derived classes around a gradient computation; does nothing here
    // and returns false.
    virtual bool PrePostComputeDeltaCostFunction(kvrTransformBase* a, kvrTransformBase* b, bool flag);
    virtual void SetOptimizerDirectionWeight(float weight);
    float GetOptimizerDirectionWeight() const { return m_fOptimizerDirectionWeight; }

protected:
    float m_fOptimizerDirectionWeight;
};
