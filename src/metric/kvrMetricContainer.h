#pragma once

#include <string>

#include "kvrMetricBase.h"

// Weighted sum of up to ten metrics presented as one metric. A slot is active
// when it holds a metric and |weight| > 1e-20; the weights are normalised by the
// sum of the absolute weights of the active slots. The members are not owned.
// For each evaluation every active member receives its own copy of the
// container's transformation; the copies are released afterwards and the
// members' transformation pointers are reset.
class kvrMetricContainer : public kvrMetricBase
{
public:
    static const int kMaxMetrics = 10;

    kvrMetricContainer();
    ~kvrMetricContainer() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override;
    // Weighted value; returns the largest sample count of the members, -1 when
    // no slot is active.
    int GetValue(long double& value) override;
    // What the first metric with a weight lacks ("its metric 1: it was given
    // no images (SetImage)"), or that it holds none; the container's own
    // images are not read.
    std::string MissingInputs() const override;
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override;
    // True when every active member guarantees it (both values are formed from
    // the members' values in the same way); false without an active member.
    bool GradientValueEqualsValue() const override;
    bool SetDimension(int dimension) override;
    bool SetSamplingPhysical(float x, float y, float z, float t) override;
    bool SetWorldRoi(float fromX, float toX, float fromY, float toY, float fromZ, float toZ, float fromT,
                     float toT) override;

    // Stores a member and its weight in slot `index` (0..9); a null metric is allowed.
    virtual bool SetMetricAndWeight(kvrMetricBase* metric, float weight, int index);
    // create: gives every active member a fresh copy of the transformation (kept
    // in `copies`, ten entries owned by the caller); otherwise deletes all copies
    // and clears the members' pointers to them.
    virtual bool UpdateTransform(kvrTransformBase** copies, bool create);

    kvrMetricBase* GetMetric(int index) const;
    float GetWeight(int index) const;
    bool IsSlotActive(int index) const;
    // 1 / sum of |weight| over the active slots, 0 without an active slot.
    float GetNormalisingFactor() const;

protected:
    kvrMetricBase* m_pMetric[kMaxMetrics];
    float m_fWeight[kMaxMetrics];
};
