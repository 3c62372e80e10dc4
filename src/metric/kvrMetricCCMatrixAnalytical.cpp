#include "kvrMetricCCMatrixAnalytical.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <typeinfo>

#include "kvrGradientBase.h"
#include "kvrImageModelingLinearT.h"
#include "kvrTransformAffine.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeMatrixAnalytical = "_MATRIX_ANALYTICAL_";

typedef kvrImageModelingLinearT<short, float> LinearModel;
typedef kvrImageDataT<short> ShortImage;

bool IsExactlyAffine(const kvrTransformBase* t) { return t != nullptr && t->GetTransformType() == "AFF"; }

// The mask test of kvrMetricBase::GetActiveStatusFromMaskByWorld with direct
// calls: the nearest mask pixel of a world point, admitted when it lies inside
// the mask and is above 0.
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

template <class T> bool HasGridOf(const kvrImageDataT<T>& image, const kvrImageInfo* info, std::int64_t pixels)
{
    return !image.IsEmpty() && image.GetImageInfo()->SameDimSizeSpacingAs(info) && image.GetNumberOfPixels() == pixels;
}
} // namespace

kvrMetricCCMatrixAnalytical::kvrMetricCCMatrixAnalytical() {}

kvrMetricCCMatrixAnalytical::~kvrMetricCCMatrixAnalytical() {}

kvrMetricBase* kvrMetricCCMatrixAnalytical::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricCCMatrixAnalytical();
    return kvrMetricCC::CloneTo(target);
}

std::string kvrMetricCCMatrixAnalytical::GetMetricType() const
{
    return kvrMetricCC::GetMetricType() + kTypeMatrixAnalytical;
}

bool kvrMetricCCMatrixAnalytical::PrepareWorkImages()
{
    const kvrImageInfo* info = m_pImageTest->GetImageInfo();
    const std::int64_t pixels = m_pImageTest->GetNumberOfPixels();
    if (m_pMaskImageTest || m_pMaskImageRef)
    {
        if (!HasGridOf(m_imageMaskTestRefOnXindexActive, info, pixels))
            m_imageMaskTestRefOnXindexActive.NewImage(info);
        if (!HasGridOf(m_imageMaskTestRefOnXindexActive, info, pixels))
            return false;
    }
    else
        m_imageMaskTestRefOnXindexActive.ReleaseMem();
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    bool recreate = !HasGridOf(m_imageRefResampled, info, pixels);
    for (int d = 0; d < n && !recreate; ++d)
        recreate = !HasGridOf(m_imageRefGradient[d], info, pixels);
    if (recreate)
    {
        m_imageRefResampled.NewImage(info);
        for (int d = 0; d < n; ++d)
            m_imageRefGradient[d].NewImage(info);
        bool ok = HasGridOf(m_imageRefResampled, info, pixels);
        for (int d = 0; d < n; ++d)
            ok = ok && HasGridOf(m_imageRefGradient[d], info, pixels);
        return ok;
    }
    return true;
}

int kvrMetricCCMatrixAnalytical::ComputeConstanceForGradient()
{
    ResampleTestImagesSpacingPhysIntervel();
    CropTestImageToROIorMaskTest();
    ResetSums();
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
    {
        std::cerr << "error: correlation metric needs a test image, a reference image and both models\n";
        return 0;
    }
    if (m_iDimension < 1 || m_iDimension > 4)
    {
        std::cerr << "error: correlation metric with unsupported dimension " << m_iDimension << "\n";
        return 0;
    }
    if (!PrepareWorkImages())
    {
        std::cerr << "error: correlation metric cannot create its work images\n";
        return 0;
    }
    m_bHasPreComputeTransformToWorld = false;

    bool direct = CanUseDirectSampling() &&
                  (m_pMaskImageTest == nullptr ||
                   m_pMaskImageTest->GetImageInfo()->SameDimSizeSpacingAs(m_pImageTest->GetImageInfo()));
    // A spacing that is not positive makes the model's gradient report an
    // error; the general pass keeps that behaviour.
    const int refDim = m_pImageRef->GetDimension() < 4 ? m_pImageRef->GetDimension() : 4;
    for (int i = 0; i < refDim; ++i)
        direct = direct && m_pImageRef->GetImageSpacing()[i] > 0;
    if (direct)
        PixelPassDirect();
    else
        PixelPassGeneral();
    if (m_nSamples > 0)
        ComputeMeasuresFromSums();
    return m_nSamples;
}

void kvrMetricCCMatrixAnalytical::PixelPassGeneral()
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
                                const float b =
                                    m_pImageModelingRef->GetPixelFloatValueWithCheckClosest(q[0], q[1], q[2], q[3]);
                                resampled[k] = static_cast<short>(static_cast<int>(b));
                                float g[4] = {0, 0, 0, 0};
                                m_pImageModelingRef->GetPixelGradient(g, q[0], q[1], q[2], q[3]);
                                for (int d = 0; d < n; ++d)
                                    grad[d][k] = g[d];
                                if (usage)
                                    usage[k] = 100;
                                AddSample(static_cast<float>(test[k]), b);
                                used = true;
                            }
                        }
                    }
                    if (!used)
                    {
                        resampled[k] = 0;
                        for (int d = 0; d < n; ++d)
                            grad[d][k] = 0;
                    }
                }
}

void kvrMetricCCMatrixAnalytical::PixelPassDirect()
{
    // PixelPassGeneral for a matrix transformation and a linear model of the
    // reference image, with every per-pixel operation called directly (no
    // virtual call, no allocation): identical results to the last bit.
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
                                const float b = view.Sample(q[0], q[1], q[2], q[3]);
                                resampled[k] = static_cast<short>(static_cast<int>(b));
                                // Central differences along the world axes, exactly as
                                // the model's GetPixelGradient forms them.
                                float g[4] = {0, 0, 0, 0};
                                float w[4] = {q[0], q[1], q[2], q[3]};
                                refInfo->ImageToWorld(w);
                                for (int i = 0; i < refDim; ++i)
                                {
                                    const float s = refSpacing[i];
                                    const double half = static_cast<double>(s) / 2.0;
                                    const float saved = w[i];
                                    w[i] = static_cast<float>(static_cast<double>(saved) + half);
                                    float up[4] = {w[0], w[1], w[2], w[3]};
                                    refInfo->WorldToImage(up);
                                    g[i] = static_cast<float>(view.Sample(up[0], up[1], up[2], up[3]));
                                    w[i] = static_cast<float>(static_cast<double>(w[i]) - static_cast<double>(s));
                                    float down[4] = {w[0], w[1], w[2], w[3]};
                                    refInfo->WorldToImage(down);
                                    g[i] -= static_cast<float>(view.Sample(down[0], down[1], down[2], down[3]));
                                    w[i] = saved;
                                    g[i] /= s;
                                }
                                for (int d = 0; d < n; ++d)
                                    grad[d][k] = g[d];
                                if (usage)
                                    usage[k] = 100;
                                AddSample(static_cast<float>(test[k]), b);
                                used = true;
                            }
                        }
                    }
                    if (!used)
                    {
                        resampled[k] = 0;
                        for (int d = 0; d < n; ++d)
                            grad[d][k] = 0;
                    }
                }
}

bool kvrMetricCCMatrixAnalytical::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                                     int& count, kvrTransformBase* /*differential*/)
{
    // Only the affine and the matrix transformation (type tag exactly "AFF")
    // carry a 3x4 matrix to differentiate.
    if (!IsExactlyAffine(derivative) || (m_pTransform != nullptr && !IsExactlyAffine(m_pTransform)))
    {
        std::cerr << "error: derivative transform object in get derivative and value\n";
        return false;
    }
    count = ComputeConstanceForGradient();
    if (count <= 0)
    {
        std::cout << "error: GetValueAndDeltaCostFromDerivative::ComputeConstanceForGradient\n";
        return false;
    }
    value = m_bSquareCC ? m_ldSquareCC : m_ldMinusSSD;

    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    const int rows = dim < 3 ? dim : 3;
    const int* size = m_pImageTest->GetImageSize();
    const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
    const short* test = m_pImageTest->GetImageData();
    const short* resampled = m_imageRefResampled.GetImageData();
    const short* usage =
        (m_pMaskImageTest || m_pMaskImageRef) ? m_imageMaskTestRefOnXindexActive.GetImageData() : nullptr;
    const float* grad[3] = {nullptr, nullptr, nullptr};
    for (int d = 0; d < rows; ++d)
        grad[d] = m_imageRefGradient[d].GetImageData();
    const long double N = m_nSamples;
    const long double meanA = m_ldSumA / N;
    const long double meanB = m_ldSumB / N;
    const long double k1 = m_ldGradientConstant1;
    const long double k2 = m_ldGradientConstant2;
    // The per-pixel terms are single precision; their sum over the pixels is
    // taken in extended precision.
    long double D[12] = {0};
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
                    // Unused pixels hold a zero gradient and add nothing; so do
                    // used pixels in flat regions.
                    if (g[0] == 0 && g[1] == 0 && g[2] == 0)
                        continue;
                    const float a = test[k];
                    const float b = resampled[k]; // the truncated reference value
                    float f[3] = {0, 0, 0};
                    if (m_bSquareCC)
                    {
                        const long double c = k1 * (a - meanA) - k2 * (b - meanB);
                        for (int d = 0; d < rows; ++d)
                            f[d] = static_cast<float>(c * g[d]);
                    }
                    else
                    {
                        const float diff = a - b;
                        for (int d = 0; d < rows; ++d)
                            f[d] = static_cast<float>(2.0 * static_cast<double>(diff) * static_cast<double>(g[d]));
                    }
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    testInfo->ImageToWorld(p);
                    // d(mapped coordinate r) / d(entry 4r + c) = p[c], with p[3] = 1.
                    const float pc[4] = {p[0], p[1], p[2], 1.0f};
                    for (int r = 0; r < rows; ++r)
                        for (int c = 0; c < 4; ++c)
                            D[4 * r + c] += f[r] * pc[c];
                }

    // The twelve derivatives fill the top three rows; the bottom row is the
    // homogeneous (0, 0, 0, 1), so that storing them is not reported as a
    // malformed matrix.
    float out[16] = {0};
    for (int m = 0; m < 12; ++m)
        out[m] = static_cast<float>(D[m]);
    out[15] = 1.0f;
    kvrTransformAffine* result = static_cast<kvrTransformAffine*>(derivative);
    result->AdjustDerivativeToDeltaCost(out, testInfo);
    result->SetTransformFromMatrix(out, nullptr, 1e-7f);
    return true;
}
