/*
 * Combines up to kMaxMetrics member metrics into one weighted metric. Each active slot (a metric
 * plus a weight whose magnitude exceeds kWeightPresent) contributes its value scaled by its weight
 * over the sum of absolute active weights. Every evaluation first calls UpdateTransform with
 * create set, which hands each active member a private copy of the container's transformation. It
 * ends by calling UpdateTransform again without create, which deletes those copies and detaches
 * any member still pointing at one. The dimension, sampling and region setters update the
 * container's own base state and are then forwarded to each active member.
 */
#include "kvrMetricContainer.h"

#include <iostream>

#include "kvrGradientBase.h"
#include "kvrTransformBase.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeContainer = "_CONTAINER_";
// Weights of magnitude at or below this threshold mark a slot inactive, so a zero weight disables
// a slot while it keeps its metric.
const float kWeightPresent = 1e-20f;
} // namespace

kvrMetricContainer::kvrMetricContainer()
{
    for (int i = 0; i < kMaxMetrics; ++i)
    {
        m_pMetric[i] = nullptr;
        m_fWeight[i] = 0.0f;
    }
}

kvrMetricContainer::~kvrMetricContainer() {}

kvrMetricBase* kvrMetricContainer::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricContainer();
    kvrMetricBase::CloneTo(target);
    // A target whose type string lacks the container marker receives only the base-class state;
    // the marker check is what makes the static_cast below valid.
    if (target == this || target->GetMetricType().find(kTypeContainer) == std::string::npos)
        return target;
    kvrMetricContainer* t = static_cast<kvrMetricContainer*>(target);
    for (int i = 0; i < kMaxMetrics; ++i)
    {
        // The member pointers are shared with the clone, not cloned, matching the container's
        // non-owning slots.
        t->m_pMetric[i] = m_pMetric[i];
        t->m_fWeight[i] = m_fWeight[i];
    }
    return target;
}

std::string kvrMetricContainer::GetMetricType() const { return kTypeContainer; }

bool kvrMetricContainer::SetMetricAndWeight(kvrMetricBase* metric, float weight, int index)
{
    // A rejected index leaves every slot unchanged; a null metric or a tiny weight is stored as an
    // inactive slot.
    if (index < 0 || index >= kMaxMetrics)
    {
        std::cerr << "error: metric index " << index << " is outside 0.." << kMaxMetrics - 1 << "\n";
        return false;
    }
    if (metric == this)
    {
        std::cerr << "error: a metric container can not contain itself\n";
        return false;
    }
    m_pMetric[index] = metric;
    m_fWeight[index] = weight;
    return true;
}

kvrMetricBase* kvrMetricContainer::GetMetric(int index) const
{
    return (index >= 0 && index < kMaxMetrics) ? m_pMetric[index] : nullptr;
}

float kvrMetricContainer::GetWeight(int index) const
{
    return (index >= 0 && index < kMaxMetrics) ? m_fWeight[index] : 0.0f;
}

bool kvrMetricContainer::GradientValueEqualsValue() const
{
    bool any = false;
    for (int i = 0; i < kMaxMetrics; ++i)
        if (IsSlotActive(i))
        {
            // One active member without the guarantee decides the answer, so the loop stops there.
            if (!m_pMetric[i]->GradientValueEqualsValue())
                return false;
            any = true;
        }
    return any;
}

std::string kvrMetricContainer::MissingInputs() const
{
    bool any = false;
    for (int i = 0; i < kMaxMetrics; ++i)
        if (IsSlotActive(i))
        {
            const std::string missing = m_pMetric[i]->MissingInputs();
            // Only the first active member that reports something is named, with its zero-based
            // slot index.
            if (!missing.empty())
                return "its metric " + std::to_string(i) + ": " + missing;
            any = true;
        }
    return any ? std::string() : std::string("it holds no metric with a weight (SetMetricAndWeight)");
}

bool kvrMetricContainer::IsSlotActive(int index) const
{
    if (index < 0 || index >= kMaxMetrics)
        return false;
    return m_pMetric[index] != nullptr && kvr::abs(m_fWeight[index]) > kWeightPresent;
}

float kvrMetricContainer::GetNormalisingFactor() const
{
    float sum = 0.0f;
    for (int i = 0; i < kMaxMetrics; ++i)
        if (IsSlotActive(i))
            sum += kvr::abs(m_fWeight[i]);
    // With weights 2 and -1 the sum is 3 and the factor 1/3, so the container value is (2*v0 -
    // v1)/3; the sign of a weight is kept in the value but not in the normaliser.
    return sum > kWeightPresent ? 1.0f / sum : 0.0f;
}

bool kvrMetricContainer::SetDimension(int dimension)
{
    // The members' return values are ignored, so this always reports success.
    kvrMetricBase::SetDimension(dimension);
    for (int i = 0; i < kMaxMetrics; ++i)
        if (IsSlotActive(i))
            m_pMetric[i]->SetDimension(dimension);
    return true;
}

bool kvrMetricContainer::SetSamplingPhysical(float x, float y, float z, float t)
{
    // A spacing the container refuses is refused by its metrics too: one line.
    if (!kvrMetricBase::SetSamplingPhysical(x, y, z, t))
        return false;
    bool ok = true;
    for (int i = 0; i < kMaxMetrics; ++i)
        if (IsSlotActive(i))
            ok = m_pMetric[i]->SetSamplingPhysical(x, y, z, t) && ok;
    return ok;
}

bool kvrMetricContainer::SetWorldRoi(float fromX, float toX, float fromY, float toY, float fromZ, float toZ,
                                     float fromT, float toT)
{
    bool ok = kvrMetricBase::SetWorldRoi(fromX, toX, fromY, toY, fromZ, toZ, fromT, toT);
    // Unlike the sampling setter, this loop stops at the first member that refuses the region, so
    // later members keep their old region.
    for (int i = 0; i < kMaxMetrics && ok; ++i)
        if (IsSlotActive(i))
            ok = m_pMetric[i]->SetWorldRoi(fromX, toX, fromY, toY, fromZ, toZ, fromT, toT);
    return ok;
}

bool kvrMetricContainer::UpdateTransform(kvrTransformBase** copies, bool create)
{
    if (copies == nullptr)
        return false;
    // The release pass walks all ten entries whether or not the slot is still active, so no copy
    // survives a change of weights.
    if (!create)
    {
        for (int i = 0; i < kMaxMetrics; ++i)
        {
            if (copies[i] == nullptr)
                continue;
            // No member may keep a pointer to a copy that is about to go.
            for (int j = 0; j < kMaxMetrics; ++j)
                if (m_pMetric[j] && m_pMetric[j]->GetTransform() == copies[i])
                    m_pMetric[j]->SetTransform(nullptr);
            delete copies[i];
            copies[i] = nullptr;
        }
        return true;
    }
    bool ok = true;
    for (int i = 0; i < kMaxMetrics; ++i)
    {
        if (!IsSlotActive(i))
            continue;
        kvrMetricBase* member = m_pMetric[i];
        // A copy left in this entry by an earlier call is freed first, and any member still using
        // it is detached so it holds no dangling pointer.
        if (copies[i])
        {
            for (int j = 0; j < kMaxMetrics; ++j)
                if (m_pMetric[j] && m_pMetric[j]->GetTransform() == copies[i])
                    m_pMetric[j]->SetTransform(nullptr);
            delete copies[i];
            copies[i] = nullptr;
        }
        // Without a container transformation the member is left with none; this does not count as
        // a failure.
        if (m_pTransform == nullptr)
        {
            member->SetTransform(nullptr);
            continue;
        }
        // CloneTo fills the null entry with a new object of the transformation's own class.
        m_pTransform->CloneTo(copies[i]);
        kvrTransformBase* copy = copies[i];
        if (copy == nullptr)
        {
            std::cerr << "error: metric container can not copy the transformation\n";
            member->SetTransform(nullptr);
            ok = false;
            continue;
        }
        kvrImageDataT<short>* test = member->GetTestImage();
        kvrImageDataT<short>* ref = member->GetRefImage();
        // Images are bound only when the member has both of them; otherwise the copy keeps
        // whatever images the clone carried.
        if (test && ref)
        {
            if (test->GetDimension() != ref->GetDimension())
            {
                // The transformation would end the process on such a pair.
                std::cerr << "error: test image and ref image should have same dimension\n";
                member->SetTransform(nullptr);
                ok = false;
                continue;
            }
            copy->SetImage(test, ref);
        }
        // Resetting to identity and then multiplying in the container's transformation with factor
        // 1 gives the copy the container's parameters while it stays bound to the member's images.
        copy->SetTransformIdentity();
        copy->GetMultiply(m_pTransform, 1.0f);
        member->SetTransform(copy);
    }
    return ok;
}

int kvrMetricContainer::GetValue(long double& value)
{
    kvrTransformBase* copies[kMaxMetrics] = {nullptr};
    // copies starts all null; a failed preparation skips every member evaluation, but the release
    // call below still frees whatever was created.
    const bool ready = UpdateTransform(copies, true);
    value = 0;
    const float inv = GetNormalisingFactor();
    // Stays -1 when preparation fails or no slot is active.
    int largest = -1;
    if (ready)
    {
        for (int i = 0; i < kMaxMetrics; ++i)
        {
            if (!IsSlotActive(i))
                continue;
            long double v = 0;
            const int n = m_pMetric[i]->GetValue(v);
            // The sum is kept in long double; each term uses the signed weight times the
            // normalising factor.
            value += m_fWeight[i] * v * inv;
            if (glbVerboseOutput > 0)
                std::cout << "success: \t\t container " << (i + 1) << "th term value " << v << " num " << n
                          << " normalized weight " << (m_fWeight[i] * inv) << "\n";
            if (n > largest)
                largest = n;
        }
    }
    UpdateTransform(copies, false);
    return largest;
}

bool kvrMetricContainer::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                            int& count, kvrTransformBase* differential)
{
    // A null differential is rejected here, even for members that ignore it.
    if (derivative == nullptr || differential == nullptr)
        return false;
    kvrTransformBase* copies[kMaxMetrics] = {nullptr};
    bool ok = UpdateTransform(copies, true);
    // Zeroes the caller's derivative, because the member contributions are added into it.
    derivative->SetTransformPara(0.0f);
    kvrTransformBase* scratchBase = nullptr;
    // The scratch gradient is a clone of the derivative, so every member writes the same parameter
    // layout that Add later expects.
    derivative->CloneTo(scratchBase);
    // The clone has the derivative's own class, a gradient-layer class.
    kvrGradientBase* scratch = static_cast<kvrGradientBase*>(scratchBase);
    value = 0;
    count = 0;
    const float inv = GetNormalisingFactor();
    if (scratch == nullptr)
        ok = false;
    for (int j = 0; j < kMaxMetrics && ok; ++j)
    {
        if (!IsSlotActive(j))
            continue;
        // Each member starts from a zeroed scratch, so a member that only adds into its derivative
        // does not pick up the previous member's terms.
        scratch->SetTransformPara(0.0f);
        long double v = 0;
        int n = 0;
        ok = m_pMetric[j]->GetValueAndDeltaCostFromDerivative(scratch, v, n, differential);
        // At the first failing member the loop stops; value, count and derivative then hold only
        // the members before it, and false is returned.
        if (!ok)
            break;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t derivative of " << j << "th metric:\n" << scratch->GetPrintString();
        // Scaling the scratch by the normalised weight before Add makes the derivative the same
        // weighted combination as the value.
        scratch->Multiply(m_fWeight[j] * inv);
        derivative->Add(scratch);
        value += m_fWeight[j] * v * inv;
        if (glbVerboseOutput > 0)
            std::cout << "success: \t\t container " << j << "th term value " << v << " num " << n
                      << " normalized weight " << (m_fWeight[j] * inv) << "\n";
        if (n > count)
            count = n;
    }
    // The scratch is freed and the copies are released on every path, including a failed one.
    delete scratchBase;
    UpdateTransform(copies, false);
    return ok;
}
