/*
 * Adds to the correlation metric an analytical gradient with respect to the twelve entries of an
 * affine matrix. ComputeConstanceForGradient prepares work images and runs a parallel pixel pass
 * that accumulates the five member sums, then derives the constants.
 * GetValueAndDeltaCostFromDerivative calls it first, because its second pass reads the means and
 * gradient constants. That pass weights each pixel's g by the derivative of the measure with
 * respect to the reference intensity, multiplies by pc, and writes the summed 3x4 result into the
 * derivative transform.
 */
#include "kvrMetricCCMatrixAnalytical.h"

#include <cstdint>
#include <iostream>

#include "kvrGradientBase.h"
#include "kvrParallel.h"
#include "kvrTransformAffine.h"

namespace
{
const char* kTypeMatrixAnalytical = "_MATRIX_ANALYTICAL_";
} // namespace

kvrMetricCCMatrixAnalytical::kvrMetricCCMatrixAnalytical() {}

kvrMetricCCMatrixAnalytical::~kvrMetricCCMatrixAnalytical() {}

kvrMetricBase* kvrMetricCCMatrixAnalytical::CloneTo(kvrMetricBase*& target)
{
    // Allocating the derived type here makes a null target of the right class before the base copy
    // runs.
    if (target == nullptr)
        target = new kvrMetricCCMatrixAnalytical();
    return kvrMetricCC::CloneTo(target);
}

std::string kvrMetricCCMatrixAnalytical::GetMetricType() const
{
    // The type is "_CC_" followed by "_MATRIX_ANALYTICAL_", so it still passes the base CloneTo
    // type test.
    return kvrMetricCC::GetMetricType() + kTypeMatrixAnalytical;
}

int kvrMetricCCMatrixAnalytical::ComputeConstanceForGradient()
{
    // Reset before any check, so every early return leaves zero statistics and a sample count of
    // 0.
    ResetSums();
    if (!ReportMissingInputs("correlation metric"))
        return 0;
    ResampleTestImagesSpacingPhysIntervel();
    CropTestImageToROIorMaskTest();
    // The preparation replaces the test image; a crop may leave none of it.
    if (!ReportMissingInputs("correlation metric"))
        return 0;
    if (m_iDimension < 1 || m_iDimension > 4)
    {
        std::cerr << "error: correlation metric with unsupported dimension " << m_iDimension << "\n";
        return 0;
    }
    if (!PrepareWorkImages())
        return 0;
    m_bHasPreComputeTransformToWorld = false;

    // The sums take the reference value before its truncation. Each block
    // of the pass has its own sums; they are added in block order.
    const int blocks = PassBlockCount();
    if (m_walkSums.size() < static_cast<std::size_t>(blocks) * (kWalkSums + 1))
        m_walkSums.resize(static_cast<std::size_t>(blocks) * (kWalkSums + 1));
    const bool direct = CanUseDirectSampling() && DirectPixelPassApplies(true);
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
        long double* sums = m_walkSums.data() + b * (kWalkSums + 1);
        for (int i = 0; i <= kWalkSums; ++i)
            sums[i] = 0;
        // The test value arrives as short and the reference value as float; the third argument is
        // ignored.
        const auto add = [sums](short test, float ref, short) { AddSample(sums, static_cast<float>(test), ref); };
        std::int64_t first = 0, end = 0;
        PassBlockRows(static_cast<int>(b), blocks, first, end);
        if (direct)
            PixelPassRows<true>(true, first, end, add);
        else
            PixelPassRows<false>(true, first, end, add);
    });
    long double count = 0;
    for (int b = 0; b < blocks; ++b)
    {
        const long double* sums = m_walkSums.data() + static_cast<std::size_t>(b) * (kWalkSums + 1);
        m_ldSumA += sums[0];
        m_ldSumB += sums[1];
        m_ldSumAA += sums[2];
        m_ldSumBB += sums[3];
        m_ldSumAB += sums[4];
        count += sums[kWalkSums];
    }
    m_nSamples = static_cast<int>(count);
    if (m_nSamples > 0)
        ComputeMeasuresFromSums();
    return m_nSamples;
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
    // The sums are recomputed on every call; the gradient pass needs fresh means and constants.
    count = ComputeConstanceForGradient();
    if (count <= 0)
    {
        std::cout << "error: GetValueAndDeltaCostFromDerivative::ComputeConstanceForGradient\n";
        return false;
    }
    value = m_bSquareCC ? m_ldSquareCC : m_ldMinusSSD;

    const short* test = m_pImageTest->GetImageData();
    const short* resampled = m_imageRefResampled.GetImageData();
    const long double N = m_nSamples;
    const long double meanA = m_ldSumA / N;
    const long double meanB = m_ldSumB / N;
    const long double k1 = m_ldGradientConstant1;
    const long double k2 = m_ldGradientConstant2;
    // The per-pixel terms are single precision; their sum over the pixels is
    // taken in extended precision.
    long double D[12] = {0};
    const int blocks = PassBlockCount();
    if (m_blockGradient.size() < static_cast<std::size_t>(blocks) * 12)
        m_blockGradient.resize(static_cast<std::size_t>(blocks) * 12);
    kvr::ParallelFor(blocks, [&](std::int64_t blk) {
    long double* Db = m_blockGradient.data() + blk * 12;
    for (int m = 0; m < 12; ++m)
        Db[m] = 0;
    std::int64_t first = 0, end = 0;
    PassBlockRows(static_cast<int>(blk), blocks, first, end);
    VisitGradientPixelsRows(first, end, [&](std::int64_t k, const float* g, const float* pc, int rows) {
        const float a = test[k];
        const float b = resampled[k]; // the truncated reference value
        float f[3] = {0, 0, 0};
        if (m_bSquareCC)
        {
            // The derivative of square CC with respect to this pixel's reference intensity, k1 (a
            // - mean a) - k2 (b - mean b); when a side had no usable variance both constants are
            // 0, so every gradient term is 0.
            const long double c = k1 * (a - meanA) - k2 * (b - meanB);
            for (int d = 0; d < rows; ++d)
                f[d] = static_cast<float>(c * g[d]);
        }
        else
        {
            // The derivative of -(a - b)^2 with respect to b is 2 (a - b).
            const float diff = a - b;
            for (int d = 0; d < rows; ++d)
                f[d] = static_cast<float>(2.0 * static_cast<double>(diff) * static_cast<double>(g[d]));
        }
        // Entry 4r + c accumulates f[r] times pc[c], the row-major 3x4 layout; entries for rows at
        // or beyond `rows` stay 0.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 4; ++c)
                Db[4 * r + c] += f[r] * pc[c];
    });
    });
    // Per-block sums added in block order.
    for (int blk = 0; blk < blocks; ++blk)
        for (int m = 0; m < 12; ++m)
            D[m] += m_blockGradient[static_cast<std::size_t>(blk) * 12 + m];

    // The twelve derivatives fill the top three rows; the bottom row is the
    // homogeneous (0, 0, 0, 1), so that storing them is not reported as a
    // malformed matrix.
    float out[16] = {0};
    for (int m = 0; m < 12; ++m)
        out[m] = static_cast<float>(D[m]);
    out[15] = 1.0f;
    // The cast is covered by the IsExactlyAffine check at the top.
    kvrTransformAffine* result = static_cast<kvrTransformAffine*>(derivative);
    result->AdjustDerivativeToDeltaCost(out, m_pImageTest->GetImageInfo());
    result->SetTransformFromMatrix(out, nullptr, 1e-7f);
    return true;
}
