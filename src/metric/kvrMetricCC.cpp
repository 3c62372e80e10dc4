#include "kvrMetricCC.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <typeinfo>

#include "kvrConsole.h"
#include "kvrImageFileUtils.h"
#include "kvrImageProcessPhaseT.h"

namespace
{
const char* kTypeCC = "_CC_";
} // namespace

kvrMetricCC::kvrMetricCC()
    : m_bSquareCC(true), m_nSamples(-1), m_ldSumA(0), m_ldSumB(0), m_ldSumAA(0), m_ldSumBB(0), m_ldSumAB(0),
      m_ldCovariance(0), m_ldVarianceProduct(0), m_ldVarianceA(0), m_ldVarianceB(0), m_ldSquareCC(0),
      m_ldMinusSSD(0), m_ldGradientConstant1(0), m_ldGradientConstant2(0), m_fPhaseScale(0),
      m_bForPhaseRegistration(false), m_bPhaseImagesComputed(false), m_bDirectSamplingEnabled(true)
{
}

kvrMetricCC::~kvrMetricCC()
{
    m_imgPhaseTest.ReleaseMem();
    m_imgPhaseRef.ReleaseMem();
}

std::string kvrMetricCC::GetMetricType() const { return kTypeCC; }

void kvrMetricCC::SetMetricToSquareCC() { m_bSquareCC = true; }
void kvrMetricCC::SetMetricToMinusSSD() { m_bSquareCC = false; }
bool kvrMetricCC::IsSquareCCMetric() const { return m_bSquareCC; }
bool kvrMetricCC::GetForPhaseRegistration() const { return m_bForPhaseRegistration; }
float kvrMetricCC::GetForPhaseRegistrationScale() const { return m_fPhaseScale; }

bool kvrMetricCC::HasUsableVariances(long double varianceA, long double sumAA, long double varianceB,
                                     long double sumBB)
{
    // Interpolating a constant image in single precision leaves a relative
    // noise of a few 1e-7, that is a variance of about 1e-13 of the sum of
    // squares; anything up to 1e-12 counts as no variation.
    const long double kRelative = 1e-12L;
    return std::isfinite(varianceA) && std::isfinite(varianceB) && varianceA > kRelative * sumAA &&
           varianceB > kRelative * sumBB;
}

void kvrMetricCC::ResetSums()
{
    m_nSamples = 0;
    m_ldSumA = m_ldSumB = m_ldSumAA = m_ldSumBB = m_ldSumAB = 0;
    m_ldCovariance = m_ldVarianceProduct = m_ldVarianceA = m_ldVarianceB = 0;
    m_ldSquareCC = m_ldMinusSSD = m_ldGradientConstant1 = m_ldGradientConstant2 = 0;
}

void kvrMetricCC::ComputeMeasuresFromSums()
{
    const long double N = m_nSamples;
    m_ldCovariance = m_ldSumAB - m_ldSumA * m_ldSumB / N;
    m_ldVarianceA = m_ldSumAA - m_ldSumA * m_ldSumA / N;
    m_ldVarianceB = m_ldSumBB - m_ldSumB * m_ldSumB / N;
    m_ldVarianceProduct = m_ldVarianceA * m_ldVarianceB;
    m_ldMinusSSD = 2 * m_ldSumAB - m_ldSumAA - m_ldSumBB;
    if (HasUsableVariances(m_ldVarianceA, m_ldSumAA, m_ldVarianceB, m_ldSumBB))
    {
        m_ldSquareCC = m_ldCovariance * m_ldCovariance / m_ldVarianceProduct;
        m_ldGradientConstant1 = 2 * m_ldCovariance / m_ldVarianceProduct;
        m_ldGradientConstant2 = 2 * m_ldSquareCC / m_ldVarianceB;
    }
    else
    {
        // No intensity variation on one side: no correlation, no gradient.
        m_ldSquareCC = 0;
        m_ldGradientConstant1 = 0;
        m_ldGradientConstant2 = 0;
    }
}

bool kvrMetricCC::CanUseDirectSampling() const
{
    return m_bDirectSamplingEnabled && DirectSamplingApplies();
}

template <class Visit> int kvrMetricCC::WalkSamples(Visit visit)
{
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
    {
        std::cerr << "error: correlation metric needs a test image, a reference image and both models\n";
        return 0;
    }
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return 0;
    float step[4];
    if (!GetCheckedWalkSteps(from, to, step, "correlation"))
        return 0;

    int n = 0;
    const ShortImage* maskTest = m_pMaskImageTest;
    const ShortImage* maskRef = m_pMaskImageRef;
    if (CanUseDirectSampling() && typeid(*m_pImageModelingTest) == typeid(LinearModel))
    {
        // The general walk below with every per-sample operation called
        // directly: identical results, no virtual call per sample.
        const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
        const kvrImageInfo* refInfo = m_pImageRef->GetImageInfo();
        const ShortImage* ref = m_pImageRef;
        const kvrTransformAffine* transform = static_cast<const kvrTransformAffine*>(m_pTransform);
        LinearModel::View testView, refView;
        static_cast<const LinearModel*>(m_pImageModelingTest)->GetView(testView);
        static_cast<const LinearModel*>(m_pImageModelingRef)->GetView(refView);
        for (float t = from[3]; t <= to[3]; t += step[3])
            for (float z = from[2]; z <= to[2]; z += step[2])
                for (float y = from[1]; y <= to[1]; y += step[1])
                    for (float x = from[0]; x <= to[0]; x += step[0])
                    {
                        float p[4] = {x, y, z, t};
                        testInfo->ImageToWorld(p);
                        if (!MaskAdmitsWorldPoint(maskTest, p))
                            continue;
                        float q[4] = {p[0], p[1], p[2], p[3]};
                        transform->kvrTransformAffine::TransformWorldToWorld(p, q);
                        if (!MaskAdmitsWorldPoint(maskRef, q))
                            continue;
                        refInfo->WorldToImage(q);
                        if (!ref->ShortImage::InsideImage(static_cast<const float*>(q)))
                            continue;
                        visit(testView.Sample(x, y, z, t), refView.Sample(q[0], q[1], q[2], q[3]));
                        ++n;
                    }
        return n;
    }
    return WalkRegionGeneral(from, to, step, visit);
}

int kvrMetricCC::GetValue(long double& value)
{
    value = 0;
    long double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const int n = WalkSamples([&](float a, float b) {
        sa += a;
        sb += b;
        // Products formed in single precision, summed in extended precision.
        sab += a * b;
        saa += a * a;
        sbb += b * b;
    });
    if (n <= 0)
        return 0;
    if (m_bSquareCC)
    {
        const long double N = n;
        const long double cov = sab - sa * sb / N;
        const long double va = saa - sa * sa / N;
        const long double vb = sbb - sb * sb / N;
        if (HasUsableVariances(va, saa, vb, sbb))
            value = cov * cov / (va * vb + static_cast<long double>(1e-20f));
    }
    else
        value = 2 * sab - (saa + sbb);
    return n;
}

int kvrMetricCC::ComputeConstanceForGradient()
{
    ResetSums();
    m_nSamples = WalkSamples([this](float a, float b) {
        const long double la = a, lb = b;
        m_ldSumA += la;
        m_ldSumB += lb;
        m_ldSumAA += la * la;
        m_ldSumBB += lb * lb;
        m_ldSumAB += la * lb;
    });
    if (m_nSamples > 0)
        ComputeMeasuresFromSums();
    return m_nSamples;
}

bool kvrMetricCC::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    if (test == nullptr || ref == nullptr)
        return false;
    BindImages(test, ref);
    m_bPhaseImagesComputed = false;
    // In phase mode a failed phase computation leaves the given images bound
    // and is reported: the metric must not compare phase with intensity.
    const bool ok = !m_bForPhaseRegistration || ComputePhaseImagesForPhaseRegistration();
    RebindImageDependents();
    return ok;
}

bool kvrMetricCC::SetForPhaseRegistration(bool on, float scale)
{
    m_bForPhaseRegistration = on;
    m_fPhaseScale = scale;
    return ComputePhaseImagesForPhaseRegistration();
}

bool kvrMetricCC::ComputePhaseImagesForPhaseRegistration()
{
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || !m_bForPhaseRegistration || m_bPhaseImagesComputed)
        return false;
    if (glbVerboseOutput > 0)
        std::cout << "success: \t to compute test and ref image feature intensity ... \n";
    // Both phase images are computed before either is bound.
    kvrImageDataT<short> phaseTest, phaseRef;
    if (!ComputePhaseImage(m_pImageTest, phaseTest) || !ComputePhaseImage(m_pImageRef, phaseRef))
    {
        std::cerr << "error: the phase images of the correlation metric cannot be computed\n";
        return false;
    }
    m_imgPhaseTest = phaseTest;
    m_imgPhaseRef = phaseRef;
    m_pImageTest = &m_imgPhaseTest;
    if (glbVerboseOutput > 0)
        std::cout << "success: \t compute test image feature intensity finished\n";
    m_pImageRef = &m_imgPhaseRef;
    if (glbVerboseOutput > 0)
        std::cout << "success: \t compute ref image feature intensity finished\n";
    if (m_pImageModelingTest)
        m_pImageModelingTest->SetImage(m_pImageTest);
    if (m_pImageModelingRef)
        m_pImageModelingRef->SetImage(m_pImageRef);
    m_bPhaseImagesComputed = true;
    return true;
}

bool kvrMetricCC::ComputePhaseImage(const kvrImageDataT<short>* image, kvrImageDataT<short>& phase) const
{
    kvrImageDataT<float> local;
    kvrImageProcessPhaseT<short, float> filter;
    filter.SetImage(const_cast<kvrImageDataT<short>*>(image), &local);
    filter.SetScale(m_fPhaseScale / image->GetImageSpacing()[0]);
    if (!filter.Evaluate())
        return false;
    if (!phase.NewImage(local.GetImageInfo()))
        return false;
    const std::int64_t n = std::min(local.GetNumberOfPixels(), phase.GetNumberOfPixels());
    const float* in = local.GetImageData();
    short* out = phase.GetImageData();
    // Radians in [0, pi] become 0 .. 3141.
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = kvr::SaturateTruncate<short>(static_cast<double>(in[i]) * 1000.0);
    return true;
}

kvrMetricBase* kvrMetricCC::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricCC();
    if (target == this)
        return target;
    if (target->GetMetricType().find(kTypeCC) == std::string::npos)
    {
        std::cerr << "error: " << GetMetricType() << " can not be copied into a metric of type "
                  << target->GetMetricType() << "\n";
        return target;
    }
    kvrMetricBase::CloneTo(target);
    kvrMetricCC* t = static_cast<kvrMetricCC*>(target);
    t->m_bSquareCC = m_bSquareCC;
    t->m_nSamples = m_nSamples;
    t->m_ldSumA = m_ldSumA;
    t->m_ldSumB = m_ldSumB;
    t->m_ldSumAA = m_ldSumAA;
    t->m_ldSumBB = m_ldSumBB;
    t->m_ldSumAB = m_ldSumAB;
    t->m_ldCovariance = m_ldCovariance;
    t->m_ldVarianceProduct = m_ldVarianceProduct;
    t->m_ldVarianceA = m_ldVarianceA;
    t->m_ldVarianceB = m_ldVarianceB;
    t->m_ldSquareCC = m_ldSquareCC;
    t->m_ldMinusSSD = m_ldMinusSSD;
    t->m_ldGradientConstant1 = m_ldGradientConstant1;
    t->m_ldGradientConstant2 = m_ldGradientConstant2;
    t->m_bForPhaseRegistration = m_bForPhaseRegistration;
    t->m_fPhaseScale = m_fPhaseScale;
    t->m_bPhaseImagesComputed = m_bPhaseImagesComputed;
    t->m_bDirectSamplingEnabled = m_bDirectSamplingEnabled;
    CopyWorkImage(m_imgPhaseTest, t->m_imgPhaseTest);
    CopyWorkImage(m_imgPhaseRef, t->m_imgPhaseRef);
    if (m_bForPhaseRegistration && m_bPhaseImagesComputed)
    {
        // The copy samples its own phase images.
        t->m_pImageTest = &t->m_imgPhaseTest;
        t->m_pImageRef = &t->m_imgPhaseRef;
        if (t->m_pImageModelingTest)
            t->m_pImageModelingTest->SetImage(t->m_pImageTest);
        if (t->m_pImageModelingRef)
            t->m_pImageModelingRef->SetImage(t->m_pImageRef);
    }
    return target;
}
