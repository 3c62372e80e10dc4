#include "kvrMetricMIMatrix.h"

#include <cstdint>
#include <iostream>

#include "kvrGradientBase.h"
#include "kvrTransformAffine.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeMIMatrix = "_MI_MATRIX_";
} // namespace

kvrMetricMIMatrix::kvrMetricMIMatrix() : m_bDirectSamplingEnabled(true), m_bPassWithGradient(false) {}

kvrMetricMIMatrix::~kvrMetricMIMatrix() {}

kvrMetricBase* kvrMetricMIMatrix::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricMIMatrix();
    return kvrMetricMIBase::CloneTo(target);
}

std::string kvrMetricMIMatrix::GetMetricType() const { return kvrMetricMIBase::GetMetricType() + kTypeMIMatrix; }

bool kvrMetricMIMatrix::CanUseDirectSampling() const { return true; }

template <bool Weighted, class V>
inline void kvrMetricMIMatrix::AccumulateSample(long double& N, long double* hist, int L, V t, V r,
                                                const long double& weight) const
{
    long double lt = t, lr = r;
    IntensityBound(lt, m_sIntensityRangeTest);
    IntensityBound(lr, m_sIntensityRangeRef);
    const int B = m_iNumberOfHistogramBins;
    // Bin coordinates in single precision.
    const float ft = static_cast<float>((lt - m_sIntensityRangeTest[0]) / m_fBinWidthTest);
    const float fr = static_cast<float>((lr - m_sIntensityRangeRef[0]) / m_fBinWidthRef);
    int it = static_cast<int>(ft), ir = static_cast<int>(fr);
    it = it < 0 ? 0 : (it > B - 1 ? B - 1 : it);
    ir = ir < 0 ? 0 : (ir > B - 1 ? B - 1 : ir);
    if (Weighted)
        N += weight;
    else
        N += 1;
    if (m_iPDFType != kvr::PDFType_ParzenWindow_BSpline)
    {
        if (Weighted)
            hist[L * it + ir] += weight;
        else
            hist[L * it + ir] += 1;
        return;
    }
    const float dt = ft - static_cast<float>(it);
    const float dr = fr - static_cast<float>(ir);
    float bt[4], br[4];
    for (int a = 0; a < 4; ++a)
    {
        bt[a] = kvr::BSplinei(a - 1, dt);
        br[a] = kvr::BSplinei(a - 1, dr);
    }
    for (int a = 0; a < 4; ++a)
    {
        long double* row = hist + L * (it + a) + ir;
        for (int b = 0; b < 4; ++b)
        {
            // weight formed in single precision
            if (Weighted)
                row[b] += bt[a] * br[b] * static_cast<float>(weight);
            else
                row[b] += bt[a] * br[b];
        }
    }
}

void kvrMetricMIMatrix::EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test,
                                                 long double ref, long double weight) const
{
    // Unit weights take the single-precision intensities of the pixel pass.
    if (weight == 1)
        AccumulateSample<false>(N, hist, L, static_cast<float>(test), static_cast<float>(ref), weight);
    else
        AccumulateSample<true>(N, hist, L, test, ref, weight);
}

int kvrMetricMIMatrix::ComputeConstanceForGradient()
{
    ResampleTestImagesSpacingPhysIntervel();
    CropTestImageToROIorMaskTest();
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
    {
        std::cerr << "error: mutual information needs a test image, a reference image and both models\n";
        return 0;
    }
    if (m_iDimension < 1 || m_iDimension > 4)
    {
        std::cerr << "error: Compute MI , unidentified dimension:" << m_iDimension << "\n";
        return 0;
    }
    if (m_iNumberOfHistogramBins < 1)
    {
        std::cerr << "error: number of histogram bins must be at least 1\n";
        return 0;
    }
    for (int i = 0; i < m_iDimension && i < 4; ++i)
    {
        if (m_pImageTest->GetImageSpacing()[i] != m_fSamplingPhysical[i] && m_pImageTest->GetImageSize()[i] > 1)
        {
            std::cerr << "error: the test image can not be brought to the sampling spacing " << m_fSamplingPhysical[i]
                      << " on axis " << i << "\n";
            return 0;
        }
    }
    if (!PrepareWorkImages())
        return 0;
    m_bHasPreComputeTransformToWorld = false;
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    const int L = GetLengthOfHistogramDim();
    UpdateBinWidths();
    ResetJointHistogram(L);
    long double N = 0;

    // The histogram takes the stored 16-bit reference value.
    long double* hist = m_pJointHistogram;
    if (m_bDirectSamplingEnabled && CanUseDirectSampling() && DirectPixelPassApplies(m_bPassWithGradient))
        PixelPass<true>(m_bPassWithGradient, [&](short test, float, short ref) {
            AccumulateSample<false>(N, hist, L, static_cast<float>(test), static_cast<float>(ref), 1.0L);
        });
    else
        PixelPass<false>(m_bPassWithGradient, [&](short test, float, short ref) {
            EvaluateOnJointHistogram(N, hist, L, static_cast<float>(test), static_cast<float>(ref), 1);
        });
    m_ldTotalFrequency = N;
    return ComputeConstanceForGradientUsingHistogram(m_pJointHistogram, N);
}

bool kvrMetricMIMatrix::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                           int& count, kvrTransformBase* /*differential*/)
{
    if (!IsExactlyAffine(derivative) || (m_pTransform != nullptr && !IsExactlyAffine(m_pTransform)))
    {
        std::cerr << "error: derivative transform object in get derivative and value\n";
        return false;
    }
    m_bPassWithGradient = true;
    const int n = ComputeConstanceForGradient();
    m_bPassWithGradient = false;
    if (n <= 0)
        return false;
    count = static_cast<int>(m_ldTotalFrequency);

    const int L = GetLengthOfHistogramDim();
    const int B = m_iNumberOfHistogramBins;
    const float invWr = 1.0f / m_fBinWidthRef;
    const float kN = static_cast<float>(-1.0L / m_ldTotalFrequency);
    long double AT[12], AR[12], AJ[12];
    for (int m = 0; m < 12; ++m)
        AT[m] = AR[m] = AJ[m] = 0;

    if (m_iPDFType == kvr::PDFType_ParzenWindow_BSpline)
    {
        const short* test = m_pImageTest->GetImageData();
        const short* resampled = m_imageRefResampled.GetImageData();
        const float fromT = static_cast<float>(m_sIntensityRangeTest[0]);
        const float fromR = static_cast<float>(m_sIntensityRangeRef[0]);
        VisitGradientPixels([&](std::int64_t k, const float* g, const float* pc, int rows) {
            float tv = test[k], rv = resampled[k];
            IntensityBoundBk(tv, m_sIntensityRangeTest);
            IntensityBoundBk(rv, m_sIntensityRangeRef);
            const float ft = (tv - fromT) / m_fBinWidthTest;
            const float fr = (rv - fromR) / m_fBinWidthRef;
            int i = static_cast<int>(ft), j = static_cast<int>(fr);
            i = i < 0 ? 0 : (i > B - 1 ? B - 1 : i);
            j = j < 0 ? 0 : (j > B - 1 ? B - 1 : j);
            const float dt = ft - static_cast<float>(i);
            const float dr = fr - static_cast<float>(j);
            const int i1 = i + 1, j1 = j + 1;
            float Bt[4], Dr[4];
            for (int b = 0; b < 4; ++b)
            {
                Dr[b] = kvr::BSplineDerivative(dr - static_cast<float>(b - 1));
                Bt[b] = kvr::BSpline(dt - static_cast<float>(b - 1));
            }
            // SR and SJ multiply the extended-precision bin constants, so they
            // are summed in extended precision (the per-bin factors stay float).
            long double SR = 0, SJ = 0;
            for (int b = 0; b < 4; ++b)
                SR += static_cast<long double>(Dr[b] * invWr) * m_pConstRef[j1 + b - 1];
            for (int a = 0; a < 4; ++a)
            {
                const long double* row = m_pConstJoint + L * (i1 + a - 1) + (j1 - 1);
                for (int b = 0; b < 4; ++b)
                    SJ += static_cast<long double>(Bt[a] * Dr[b] * invWr) * row[b];
            }
            const long double KJ = kN * SJ;
            const long double KR = kN * SR;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < 4; ++c)
                {
                    const float e = g[r] * pc[c];
                    AJ[4 * r + c] += e * KJ;
                    AR[4 * r + c] += e * KR;
                }
        });
    }

    float f[16] = {0};
    if (m_iMIType == kvr::MIType_MutualInformation)
    {
        value = m_ldMI;
        for (int m = 0; m < 12; ++m)
            f[m] = static_cast<float>(AT[m] + AR[m] - AJ[m]);
    }
    else if (m_iMIType == kvr::MIType_NormalizedMutualInformation)
    {
        value = m_ldNMI;
        if (m_ldEntropyJoint != 0)
            for (int m = 0; m < 12; ++m)
                f[m] = static_cast<float>((AT[m] + AR[m] - m_ldNMI * AJ[m]) / m_ldEntropyJoint);
    }
    else
        std::cerr << "error: unrecognized MITYPE\n";
    kvrTransformAffine* d = static_cast<kvrTransformAffine*>(derivative);
    d->AdjustDerivativeToDeltaCost(f, m_pImageTest->GetImageInfo());
    // The twelve entries are the gradient; the homogeneous row only keeps the
    // handed-over matrix well formed for the transformation's decomposition.
    f[15] = 1.0f;
    d->SetTransformFromMatrix(f, nullptr, 1e-7f);
    return true;
}
