#include "kvrMetricRMS.h"

#include <cmath>
#include <iostream>
#include <typeinfo>

#include "kvrGradientFFDBase.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFFDBase.h"

namespace
{
const char* kTypeRMS = "_RMS_";

// The next whole-pixel index after `index`, at least one pixel on.
inline int NextIndex(int index, float interval)
{
    const int next = static_cast<int>(static_cast<float>(index) + interval);
    return next > index ? next : index + 1;
}
} // namespace

kvrMetricRMS::kvrMetricRMS() : m_bDirectSamplingEnabled(true) { SetFFDMetricBase(); }

kvrMetricRMS::~kvrMetricRMS() {}

void kvrMetricRMS::SetFFDMetricBase() { m_pMetricBase = this; }

std::string kvrMetricRMS::GetMetricType() const { return std::string(kTypeRMS) + kvrMetricFFDBase::GetMetricType(); }

int kvrMetricRMS::ComputeConstanceForFFDGradient() { return 1; }

kvrMetricBase* kvrMetricRMS::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricRMS();
    kvrMetricBase::CloneTo(target);
    if (target == this || target->GetMetricType().find(GetMetricType()) == std::string::npos)
        return target;
    kvrMetricRMS* t = static_cast<kvrMetricRMS*>(target);
    kvrMetricFFDBase* mixin = t;
    kvrMetricFFDBase::CloneTo(mixin);
    t->m_bDirectSamplingEnabled = m_bDirectSamplingEnabled;
    return target;
}

bool kvrMetricRMS::CanUseDirectSampling() const
{
    if (!m_bDirectSamplingEnabled || m_pForwardComposedTransform != nullptr || m_bHasPreComputeTransformToWorld ||
        m_pTransform == nullptr || m_pImageModelingTest == nullptr || m_pImageModelingRef == nullptr)
        return false;
    // Only the classes whose mapping is the control grid's own.
    const std::type_info& t = typeid(*m_pTransform);
    if (t != typeid(kvrTransformFFDBase) && t != typeid(kvrGradientFFDBase) && t != typeid(kvrTransformFFD))
        return false;
    return typeid(*m_pImageModelingTest) == typeid(LinearModel) && typeid(*m_pImageModelingRef) == typeid(LinearModel);
}

template <bool Direct> kvrMetricRMS::DirectState kvrMetricRMS::GetDirectState() const
{
    DirectState s;
    s.testInfo = m_pImageTest->GetImageInfo();
    s.refInfo = m_pImageRef->GetImageInfo();
    if (Direct)
    {
        s.ffd = static_cast<const kvrTransformFFDBase*>(m_pTransform);
        static_cast<const LinearModel*>(m_pImageModelingTest)->GetView(s.testView);
        static_cast<const LinearModel*>(m_pImageModelingRef)->GetView(s.refView);
    }
    return s;
}

template <bool Direct> int kvrMetricRMS::WholePixelWalk(long double& sum)
{
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    GetInnerRoiTest(from, to);
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(from[i]) || !std::isfinite(to[i]))
            return 0;
    const float* interval = m_fSamplingInterval;
    const ShortImage* maskTest = m_pMaskImageTest;
    const ShortImage* maskRef = m_pMaskImageRef;
    const DirectState s = GetDirectState<Direct>();
    int n = 0;
    for (int t = static_cast<int>(from[3]); static_cast<float>(t) <= to[3]; t = NextIndex(t, interval[3]))
        for (int z = static_cast<int>(std::ceil(from[2])); static_cast<float>(z) <= to[2];
             z = NextIndex(z, interval[2]))
            for (int y = static_cast<int>(std::ceil(from[1])); static_cast<float>(y) <= to[1];
                 y = NextIndex(y, interval[1]))
                for (int x = static_cast<int>(std::ceil(from[0])); static_cast<float>(x) <= to[0];
                     x = NextIndex(x, interval[0]))
                {
                    const float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                        static_cast<float>(t)};
                    float w[4] = {p[0], p[1], p[2], p[3]};
                    float a, b;
                    if constexpr (Direct)
                    {
                        s.testInfo->ImageToWorld(w);
                        if (!MaskAdmitsWorldPoint(maskTest, w))
                            continue;
                        float q[4] = {w[0], w[1], w[2], w[3]};
                        s.ffd->kvrTransformFFDBase::TransformWorldToWorld(w, q);
                        if (!MaskAdmitsWorldPoint(maskRef, q))
                            continue;
                        s.refInfo->WorldToImage(q);
                        if (!m_pImageRef->ShortImage::InsideImage(static_cast<const float*>(q)))
                            continue;
                        a = s.testView.Sample(p[0], p[1], p[2], p[3]);
                        b = s.refView.Sample(q[0], q[1], q[2], q[3]);
                    }
                    else
                    {
                        m_pImageTest->ImageToWorld(w);
                        if (!GetActiveStatusFromMaskByWorld(m_pMaskImageTest, w[0], w[1], w[2], w[3]))
                            continue;
                        float q[4] = {w[0], w[1], w[2], w[3]};
                        TransformWorldToWorld(w, q);
                        if (!GetActiveStatusFromMaskByWorld(m_pMaskImageRef, q[0], q[1], q[2], q[3]))
                            continue;
                        m_pImageRef->WorldToImage(q);
                        if (!m_pImageRef->InsideImage(static_cast<const float*>(q)))
                            continue;
                        a = m_pImageModelingTest->GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
                        b = m_pImageModelingRef->GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]);
                    }
                    ++n;
                    const float d = a - b;
                    sum += static_cast<long double>(d) * d;
                }
    return n;
}

int kvrMetricRMS::GetValue(long double& value)
{
    value = 0;
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
    {
        std::cerr << "error: root mean square metric needs a test image, a reference image and both models\n";
        return 0;
    }
    long double sum = 0;
    const int n = CanUseDirectSampling() ? WholePixelWalk<true>(sum) : WholePixelWalk<false>(sum);
    if (n > 0)
        value = -std::sqrt(sum / n);
    return n;
}

template <bool Direct>
int kvrMetricRMS::RegionWalk(const float* from, const float* to, const float* step, long double& sum)
{
    const DirectState s = GetDirectState<Direct>();
    int n = 0;
    for (float t = from[3]; t < to[3]; t += step[3])
        for (float z = from[2]; z < to[2]; z += step[2])
            for (float y = from[1]; y < to[1]; y += step[1])
                for (float x = from[0]; x < to[0]; x += step[0])
                {
                    const float p[4] = {x, y, z, t};
                    float q[4];
                    if constexpr (Direct)
                    {
                        // TransformPointTo with a deformation applied alone.
                        float w[4] = {x, y, z, t};
                        s.testInfo->ImageToWorld(w);
                        q[0] = w[0], q[1] = w[1], q[2] = w[2], q[3] = w[3];
                        s.ffd->kvrTransformFFDBase::TransformWorldToWorld(w, q);
                        s.refInfo->WorldToImage(q);
                        if (!m_pImageRef->ShortImage::InsideImage(static_cast<const float*>(q)))
                            continue;
                    }
                    else if (TransformPointTo(p, q))
                        continue;
                    ++n;
                    const float a = Direct ? s.testView.Sample(x, y, z, t)
                                           : m_pImageModelingTest->GetPixelFloatValueWithCheck(x, y, z, t);
                    const float b = Direct ? s.refView.Sample(q[0], q[1], q[2], q[3])
                                           : m_pImageModelingRef->GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]);
                    const float d = a - b;
                    sum += static_cast<long double>(d) * d;
                }
    return n;
}

int kvrMetricRMS::GetValueByFFDGrid(long double& value, int* idx)
{
    value = 0;
    if (idx == nullptr || m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
        return 0;
    float region[8];
    if (!GetFFDControlPointSupportVolumeTest(region, idx))
        return 0;
    float step[4];
    if (!GetCheckedWalkSteps(region, region + 4, step, "root mean square"))
        return 0;
    long double sum = 0;
    const int n = CanUseDirectSampling() ? RegionWalk<true>(region, region + 4, step, sum)
                                         : RegionWalk<false>(region, region + 4, step, sum);
    if (n > 0)
        value = -std::sqrt(sum / n);
    return n;
}
