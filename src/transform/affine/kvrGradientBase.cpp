/*
 * The gradient object's own parameters are filled with metric differences, taken by nudging the
 * metric's transformation one parameter at a time. The keeping variant snapshots and restores that
 * transformation around the same computation. The direction weight is a plain stored value that
 * only CloneTo carries over.
 */
#include "kvrGradientBase.h"

#include <cstddef>
#include <vector>

#include "kvrMetricBase.h"

kvrGradientBase::kvrGradientBase() : m_fOptimizerDirectionWeight(0.0f) {}

kvrGradientBase::~kvrGradientBase() = default;

kvrTransformBase* kvrGradientBase::CloneTo(kvrTransformBase*& target) const
{
    if (target == nullptr)
        return nullptr;
    kvrTransformBase::CloneTo(target);
    if (kvrGradientBase* g = dynamic_cast<kvrGradientBase*>(target))
        g->m_fOptimizerDirectionWeight = m_fOptimizerDirectionWeight;
    return target;
}

bool kvrGradientBase::ComputeDeltaCostFunction(kvrMetricBase* metric, kvrTransformBase* step)
{
    if (metric == nullptr)
        return false;
    kvrTransformBase* transform = metric->GetTransform();
    if (transform == nullptr)
        return false;

    // Zeroing first also clears entries beyond the metric transformation's parameter count, which
    // the loop never visits.
    SetTransformPara(0.0f);
    // Without a step object h stays 1 for every parameter.
    float h = 1.0f;
    const int n = transform->GetNoParameters();
    for (int i = 0; i < n; ++i)
    {
        if (step != nullptr)
            h = step->GetParameters(i);
        if (h > 0.0f)
        {
            // Worked example: T_i = 5 and h = 0.5. The metric is measured at 5.5, then at 5.5 - 1
            // = 4.5, and T_i is put back to 4.5 + 0.5 = 5. The gradient entry becomes value(5.5) -
            // value(4.5).
            transform->SetParameterValue(i, transform->GetParameters(i) + h);
            long double valuePlus = 0.0L;
            metric->GetValue(valuePlus);
            transform->SetParameterValue(i, transform->GetParameters(i) - (h + h));
            long double valueMinus = 0.0L;
            metric->GetValue(valueMinus);
            transform->SetParameterValue(i, transform->GetParameters(i) + h);
            // The difference is taken in long double and only then narrowed to float.
            SetParameterValue(i, static_cast<float>(valuePlus - valueMinus));
        }
        else
        {
            SetParameterValue(i, 0.0f);
        }
    }
    return true;
}

bool kvrGradientBase::ComputeDeltaCostKeepingParameters(kvrMetricBase* metric, kvrTransformBase* step)
{
    kvrTransformBase* transform = metric != nullptr ? metric->GetTransform() : nullptr;
    std::vector<float> parameters;
    // With a null metric or transformation the snapshot stays empty, so the restore loop below
    // never touches the null transformation.
    if (transform != nullptr)
    {
        const int n = transform->GetNoParameters();
        parameters.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        for (int i = 0; i < n; ++i)
            parameters[static_cast<std::size_t>(i)] = transform->GetParameters(i);
    }
    const bool ok = ComputeDeltaCostFunction(metric, step);
    const int n = static_cast<int>(parameters.size());
    // The restore runs whether or not the computation succeeded.
    for (int i = 0; i < n; ++i)
        transform->SetParameterValue(i, parameters[static_cast<std::size_t>(i)]);
    return ok;
}

bool kvrGradientBase::PrePostComputeDeltaCostFunction(kvrTransformBase*, kvrTransformBase*, bool)
{
    return false;
}

void kvrGradientBase::SetOptimizerDirectionWeight(float weight) { m_fOptimizerDirectionWeight = weight; }
