#include "kvrMetricMIMatrix.h"

#include <cstdint>
#include <iostream>
#include <typeinfo>

#include "kvrGradientBase.h"
#include "kvrImageModelingLinearT.h"
#include "kvrTransformAffine.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeMIMatrix = "_MI_MATRIX_";

typedef kvrImageModelingLinearT<short, float> LinearModel;
typedef kvrImageDataT<short> ShortImage;

// Whether a transformation is exactly of the affine family (affine or matrix):
// its type tag is "AFF" itself, not merely a tag that contains it.
bool IsExactlyAffine(const kvrTransformBase* t) { return t != nullptr && t->GetTransformType() == "AFF"; }

// The mask test of kvrMetricBase::GetActiveStatusFromMaskByWorld with direct
// (non-virtual) calls: nearest mask pixel of a world point, admitted when it
// lies inside the mask and is above 0.
inline bool MaskAdmitsWorldPoint(const ShortImage* mask, const float* world)
{
    if (mask == nullptr)
        return true;
    float p[4] = {world[0], world[1], world[2], world[3]};
    mask->GetImageInfo()->WorldToImage(p);
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(p[i]))
            return false;
    const int ix = kvr::round(p[0]), iy = kvr::round(p[1]), iz = kvr::round(p[2]), it = kvr::round(p[3]);
    if (!mask->ShortImage::InsideImage(ix, iy, iz, it))
        return false;
    return mask->ShortImage::GetPixelGreyscale(ix, iy, iz, it) > 0;
}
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

inline void kvrMetricMIMatrix::AccumulateSample(long double& N, long double* hist, int L, float t, float r) const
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
    N += 1;
    if (m_iPDFType != kvr::PDFType_ParzenWindow_BSpline)
    {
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
            row[b] += bt[a] * br[b]; // weight formed in single precision
    }
}

void kvrMetricMIMatrix::EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test,
                                                 long double ref, long double weight) const
{
    if (weight == 1)
    {
        AccumulateSample(N, hist, L, static_cast<float>(test), static_cast<float>(ref));
        return;
    }
    long double lt = test, lr = ref;
    IntensityBound(lt, m_sIntensityRangeTest);
    IntensityBound(lr, m_sIntensityRangeRef);
    const int B = m_iNumberOfHistogramBins;
    const float ft = static_cast<float>((lt - m_sIntensityRangeTest[0]) / m_fBinWidthTest);
    const float fr = static_cast<float>((lr - m_sIntensityRangeRef[0]) / m_fBinWidthRef);
    int it = static_cast<int>(ft), ir = static_cast<int>(fr);
    it = it < 0 ? 0 : (it > B - 1 ? B - 1 : it);
    ir = ir < 0 ? 0 : (ir > B - 1 ? B - 1 : ir);
    N += weight;
    if (m_iPDFType != kvr::PDFType_ParzenWindow_BSpline)
    {
        hist[L * it + ir] += weight;
        return;
    }
    const float dt = ft - static_cast<float>(it);
    const float dr = fr - static_cast<float>(ir);
    const float w = static_cast<float>(weight);
    for (int a = -1; a <= 2; ++a)
        for (int b = -1; b <= 2; ++b)
            hist[L * (it + 1 + a) + (ir + 1 + b)] += kvr::BSplinei(a, dt) * kvr::BSplinei(b, dr) * w;
}

void kvrMetricMIMatrix::PrepareWorkImages()
{
    const kvrImageInfo* info = m_pImageTest->GetImageInfo();
    if (m_pMaskImageTest || m_pMaskImageRef)
    {
        if (m_imageMaskTestRefOnXindexActive.IsEmpty() ||
            !m_imageMaskTestRefOnXindexActive.GetImageInfo()->SameDimSizeSpacingAs(info))
            m_imageMaskTestRefOnXindexActive.NewImage(info);
    }
    else
        m_imageMaskTestRefOnXindexActive.ReleaseMem();
    bool recreate = m_imageRefResampled.IsEmpty() || !m_imageRefResampled.GetImageInfo()->SameDimSizeSpacingAs(info);
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < n && !recreate; ++d)
        recreate = m_imageRefGradient[d].IsEmpty() || !m_imageRefGradient[d].GetImageInfo()->SameDimSizeSpacingAs(info);
    if (recreate)
    {
        m_imageRefResampled.NewImage(info);
        for (int d = 0; d < n; ++d)
            m_imageRefGradient[d].NewImage(info);
    }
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
    PrepareWorkImages();
    m_bHasPreComputeTransformToWorld = false;
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    const int L = GetLengthOfHistogramDim();
    UpdateBinWidths();
    ResetJointHistogram(L);
    long double N = 0;

    bool direct = m_bDirectSamplingEnabled && CanUseDirectSampling() && m_pForwardComposedTransform == nullptr &&
                  IsExactlyAffine(m_pTransform) && typeid(*m_pImageModelingRef) == typeid(LinearModel) &&
                  (m_pMaskImageTest == nullptr ||
                   m_pMaskImageTest->GetImageInfo()->SameDimSizeSpacingAs(m_pImageTest->GetImageInfo()));
    if (direct && m_bPassWithGradient)
    {
        const int dim = m_pImageRef->GetDimension();
        for (int i = 0; i < dim && i < 4; ++i)
            direct = direct && m_pImageRef->GetImageSpacing()[i] > 0;
    }
    if (direct)
        SamplingPassDirect(m_pJointHistogram, N, L, m_bPassWithGradient);
    else
        SamplingPassGeneral(m_pJointHistogram, N, L, m_bPassWithGradient);
    m_ldTotalFrequency = N;
    return ComputeConstanceForGradientUsingHistogram(m_pJointHistogram, N);
}

void kvrMetricMIMatrix::SamplingPassGeneral(long double* hist, long double& N, int L, bool withGradient)
{
    const int* size = m_pImageTest->GetImageSize();
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    short* usage = (m_pMaskImageTest || m_pMaskImageRef) ? m_imageMaskTestRefOnXindexActive.GetImageData() : nullptr;
    short* resampled = m_imageRefResampled.GetImageData();
    const short* test = m_pImageTest->GetImageData();
    float* grad[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int d = 0; d < n; ++d)
        grad[d] = m_imageRefGradient[d].GetImageData();
    std::int64_t k = 0;
    for (int t = 0; t < size[3]; ++t)
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x, ++k)
                {
                    if (usage)
                        usage[k] = 0;
                    bool used = false;
                    if (GetActiveStatusFromMaskByImageCoordinate(m_pMaskImageTest, x, y, z, t))
                    {
                        float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                      static_cast<float>(t)};
                        m_pImageTest->ImageToWorld(p);
                        float q[4] = {p[0], p[1], p[2], p[3]};
                        TransformWorldToWorld(p, q);
                        if (GetActiveStatusFromMaskByWorld(m_pMaskImageRef, q[0], q[1], q[2], q[3]))
                        {
                            m_pImageRef->WorldToImage(q);
                            if (m_pImageRef->InsideImage(static_cast<const float*>(q)))
                            {
                                const float r =
                                    m_pImageModelingRef->GetPixelFloatValueWithCheckClosest(q[0], q[1], q[2], q[3]);
                                const short rs = static_cast<short>(static_cast<int>(r));
                                resampled[k] = rs;
                                if (withGradient)
                                {
                                    float g[4] = {0, 0, 0, 0};
                                    m_pImageModelingRef->GetPixelGradient(g, q[0], q[1], q[2], q[3]);
                                    for (int d = 0; d < n; ++d)
                                        grad[d][k] = g[d];
                                }
                                EvaluateOnJointHistogram(N, hist, L, static_cast<float>(test[k]),
                                                         static_cast<float>(rs), 1);
                                if (usage)
                                    usage[k] = 100;
                                used = true;
                            }
                        }
                    }
                    if (!used)
                    {
                        resampled[k] = 0;
                        if (withGradient)
                            for (int d = 0; d < n; ++d)
                                grad[d][k] = 0;
                    }
                }
}

void kvrMetricMIMatrix::SamplingPassDirect(long double* hist, long double& N, int L, bool withGradient)
{
    // The same pass as SamplingPassGeneral for a matrix transformation and a
    // linear model of the reference image, with every per-sample operation
    // called directly (no virtual call, no allocation) so that the results
    // are identical to the last bit.
    const int* size = m_pImageTest->GetImageSize();
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    short* usage = (m_pMaskImageTest || m_pMaskImageRef) ? m_imageMaskTestRefOnXindexActive.GetImageData() : nullptr;
    short* resampled = m_imageRefResampled.GetImageData();
    const short* test = m_pImageTest->GetImageData();
    const short* maskTest = m_pMaskImageTest ? m_pMaskImageTest->GetImageData() : nullptr;
    const ShortImage* maskRef = m_pMaskImageRef;
    float* grad[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int d = 0; d < n; ++d)
        grad[d] = m_imageRefGradient[d].GetImageData();
    const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
    const kvrImageInfo* refInfo = m_pImageRef->GetImageInfo();
    const ShortImage* ref = m_pImageRef;
    const kvrTransformAffine* transform = static_cast<const kvrTransformAffine*>(m_pTransform);
    LinearModel::View view;
    static_cast<const LinearModel*>(m_pImageModelingRef)->GetView(view);
    const int refDim = m_pImageRef->GetDimension() < 4 ? m_pImageRef->GetDimension() : 4;
    const float* refSpacing = m_pImageRef->GetImageSpacing();

    std::int64_t k = 0;
    for (int t = 0; t < size[3]; ++t)
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x, ++k)
                {
                    if (usage)
                        usage[k] = 0;
                    bool used = false;
                    if (maskTest == nullptr || maskTest[k] > 0)
                    {
                        float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                      static_cast<float>(t)};
                        testInfo->ImageToWorld(p);
                        float q[4] = {p[0], p[1], p[2], p[3]};
                        transform->kvrTransformAffine::TransformWorldToWorld(p, q);
                        if (MaskAdmitsWorldPoint(maskRef, q))
                        {
                            refInfo->WorldToImage(q);
                            if (ref->ShortImage::InsideImage(static_cast<const float*>(q)))
                            {
                                const float r = view.Sample(q[0], q[1], q[2], q[3]);
                                const short rs = static_cast<short>(static_cast<int>(r));
                                resampled[k] = rs;
                                if (withGradient)
                                {
                                    // Central differences along the world axes, as the
                                    // model's GetPixelGradient computes them.
                                    float g[4] = {0, 0, 0, 0};
                                    float w[4] = {q[0], q[1], q[2], q[3]};
                                    refInfo->ImageToWorld(w);
                                    for (int i = 0; i < refDim; ++i)
                                    {
                                        const float s = refSpacing[i];
                                        const double half = static_cast<double>(s) / 2.0;
                                        const float saved = w[i];
                                        w[i] = static_cast<float>(static_cast<double>(saved) + half);
                                        float a[4] = {w[0], w[1], w[2], w[3]};
                                        refInfo->WorldToImage(a);
                                        g[i] = static_cast<float>(view.Sample(a[0], a[1], a[2], a[3]));
                                        w[i] = static_cast<float>(static_cast<double>(w[i]) - static_cast<double>(s));
                                        float b[4] = {w[0], w[1], w[2], w[3]};
                                        refInfo->WorldToImage(b);
                                        g[i] -= static_cast<float>(view.Sample(b[0], b[1], b[2], b[3]));
                                        w[i] = saved;
                                        g[i] /= s;
                                    }
                                    for (int d = 0; d < n; ++d)
                                        grad[d][k] = g[d];
                                }
                                AccumulateSample(N, hist, L, static_cast<float>(test[k]), static_cast<float>(rs));
                                if (usage)
                                    usage[k] = 100;
                                used = true;
                            }
                        }
                    }
                    if (!used)
                    {
                        resampled[k] = 0;
                        if (withGradient)
                            for (int d = 0; d < n; ++d)
                                grad[d][k] = 0;
                    }
                }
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
        const int dim = m_iDimension < 4 ? m_iDimension : 4;
        const int rows = dim < 3 ? dim : 3;
        const int* size = m_pImageTest->GetImageSize();
        const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
        const short* test = m_pImageTest->GetImageData();
        const short* resampled = m_imageRefResampled.GetImageData();
        const short* usage = (m_pMaskImageTest || m_pMaskImageRef) ? m_imageMaskTestRefOnXindexActive.GetImageData()
                                                                   : nullptr;
        const float* grad[3] = {nullptr, nullptr, nullptr};
        for (int d = 0; d < rows; ++d)
            grad[d] = m_imageRefGradient[d].GetImageData();
        const float fromT = static_cast<float>(m_sIntensityRangeTest[0]);
        const float fromR = static_cast<float>(m_sIntensityRangeRef[0]);
        std::int64_t k = 0;
        for (int t = 0; t < size[3]; ++t)
            for (int z = 0; z < size[2]; ++z)
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x, ++k)
                    {
                        if (usage && !(usage[k] > 0))
                            continue;
                        float g[3] = {0, 0, 0};
                        for (int d = 0; d < rows; ++d)
                            g[d] = grad[d][k];
                        // Pixels the pass did not use hold a zero gradient and add
                        // nothing; so do used pixels in flat regions.
                        if (g[0] == 0 && g[1] == 0 && g[2] == 0)
                            continue;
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
                        float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                      static_cast<float>(t)};
                        testInfo->ImageToWorld(p);
                        // d(mapped coordinate r)/d(entry 4r + c) = p[c], with p[3] = 1.
                        const float pc[4] = {p[0], p[1], p[2], 1.0f};
                        for (int r = 0; r < rows; ++r)
                            for (int c = 0; c < 4; ++c)
                            {
                                const float e = g[r] * pc[c];
                                AJ[4 * r + c] += e * KJ;
                                AR[4 * r + c] += e * KR;
                            }
                    }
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
