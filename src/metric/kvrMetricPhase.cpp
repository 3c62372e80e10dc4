/*
 * Scores how alike the test image and the mapped reference image are, using intensity, log-Gabor
 * local phase and local orientation, each taken as a correlation-type term. GetValue first makes
 * sure the two phase filters have run on the images now bound; rerunning them also records each
 * side's value ranges and bin widths. It then passes the test ROI to ComputePhaseMetric4D. That
 * method walks the test grid and maps each position into the reference image, skipping samples
 * rejected by the masks. Each accepted sample goes into a PhaseSums through
 * EvaluateSimilarityOnPixel. GetValueFromIntensityPhase then turns the sums into the weighted
 * value. The Parzen histograms are filled only for features with negative weights.
 */
#include "kvrMetricPhase.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "kvrMathUtils.h"
#include "kvrMetricCC.h"
#include "kvrUtil.h"
#include "kvrVectorUtils.h"

namespace
{
const char* kTypePhase = "_PHASE_";

// w * the correlation coefficient of one feature's sums, or 0 when the
// feature has no usable variances.
long double CorrelationTerm(float w, long double sxy, long double sxx, long double syy, long double sx, long double sy,
                            long double N)
{
    // An empty set (N = 0), or a feature whose squares sum to zero, contributes 0 before any
    // division.
    if (!(sxx > 0) || !(syy > 0) || !(N > 0))
        return 0;
    // The centred sums: N times the variances.
    const long double vx = sxx - sx * sx / N, vy = syy - sy * sy / N;
    if (!kvrMetricCC::HasUsableVariances(vx, sxx, vy, syy))
        return 0;
    // For example, a = (1,2,3) and b = (2,4,6) give N = 3, sx = 6, sy = 12, sxx = 14, syy = 56 and
    // sxy = 28. Then vx = 2, vy = 8 and the covariance sum is 4. The coefficient is 4 / sqrt(16) =
    // 1, so the term is w.
    return w * (sxy - sx * sy / N) / std::sqrt(vx * vy);
}

template <class T> void MinMax(const kvrImageDataT<T>& image, float* range)
{
    range[0] = static_cast<float>(image.GetPixelGreyscaleMin());
    range[1] = static_cast<float>(image.GetPixelGreyscaleMax());
}
} // namespace

kvrMetricPhase::kvrMetricPhase()
    : m_iNumberOfBins(64), m_fIntensityWidthTest(1), m_fIntensityWidthRef(1), m_fPhaseWidthTest(1),
      m_fPhaseWidthRef(1), m_fWeightIntensity(1.0f / 3.0f), m_fWeightPhase(1.0f / 3.0f),
      m_fWeightOrientation(1.0f / 3.0f), m_bEchoDataUsingMask(false)
{
    // The ranges stay zero until UpdatePhaseProcess records them from the filter outputs.
    for (int i = 0; i < 2; ++i)
        m_fIntensityTest[i] = m_fIntensityRef[i] = m_fPhaseTest[i] = m_fPhaseRef[i] = 0;
    for (int i = 0; i < kHistogramLength; ++i)
        for (int j = 0; j < kHistogramLength; ++j)
            m_ldHistIntensity[i][j] = m_ldHistPhase[i][j] = 0;
}

kvrMetricPhase::~kvrMetricPhase() {}

std::string kvrMetricPhase::GetMetricType() const { return kTypePhase; }

kvrMetricBase* kvrMetricPhase::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricPhase();
    // Only the base metric state is copied onto the target.
    return kvrMetricBase::CloneTo(target);
}

void kvrMetricPhase::SetSimilarityWeighting(float intensity, float phase, float orientation)
{
    m_fWeightIntensity = intensity;
    m_fWeightPhase = phase;
    m_fWeightOrientation = orientation;
}

void kvrMetricPhase::SetPhaseScale(float scale)
{
    // Both sides get the same scale, so that their phase images stay comparable. The new scale
    // takes effect only when the filters run again.
    m_procPhaseTest.SetScale(scale);
    m_procPhaseRef.SetScale(scale);
}

kvrImageProcessPhaseT<short, float>* kvrMetricPhase::GetProcPhaseTest() { return &m_procPhaseTest; }
kvrImageProcessPhaseT<short, float>* kvrMetricPhase::GetProcPhaseRef() { return &m_procPhaseRef; }
void kvrMetricPhase::SetIsEchoDataUsingMask(bool on) { m_bEchoDataUsingMask = on; }

bool kvrMetricPhase::PhaseImageFits(const kvrImageDataT<float>& phase, const kvrImageDataT<short>* image)
{
    // The shape check uses dimensions, sizes and spacing. It cannot tell apart two images that lie
    // on the same grid, so a new image of the same shape keeps the old phase image.
    return image != nullptr && !phase.IsEmpty() && phase.GetImageInfo()->SameDimSizeSpacingAs(image->GetImageInfo());
}

void kvrMetricPhase::RecordRanges(const kvrImageDataT<short>* image, const kvrImageDataT<float>& phase,
                                  float* intensity, float* phaseRange, float& intensityWidth, float& phaseWidth) const
{
    MinMax(*image, intensity);
    MinMax(phase, phaseRange);
    // The range is widened by one before dividing by the bin count. For example, intensities
    // 0..255 with 64 bins give a width of 256 / 64 = 4, so the maximum lands in bin 63.75 and not
    // on the edge.
    intensityWidth = (1 + intensity[1] - intensity[0]) / m_iNumberOfBins;
    phaseWidth = (1 + phaseRange[1] - phaseRange[0]) / m_iNumberOfBins;
}

bool kvrMetricPhase::UpdatePhaseProcess(int which)
{
    // Test only (which < 0) needs only the test image, reference only (which > 0) needs only the
    // reference image, and 0 needs both.
    if ((which <= 0 && m_pImageTest == nullptr) || (which >= 0 && m_pImageRef == nullptr))
    {
        std::cerr << "error: phase metric needs its images before the phase filters run\n";
        return false;
    }
    if (which <= 0)
    {
        // The filter writes its phase output into m_imgPhaseTest, which PhaseImageFits later
        // compares with the bound test image.
        m_procPhaseTest.SetImage(m_pImageTest, &m_imgPhaseTest);
        if (!m_procPhaseTest.Evaluate())
        {
            std::cerr << "error: the phase filter failed on the test image\n";
            return false;
        }
        RecordRanges(m_pImageTest, m_imgPhaseTest, m_fIntensityTest, m_fPhaseTest, m_fIntensityWidthTest,
                     m_fPhaseWidthTest);
        if (glbVerboseOutput > 0)
            std::cout << "success: \t compute test image feature intensity and other phase information\n";
    }
    // When the call is for the test side only, it stops here and leaves the reference filter
    // alone.
    if (which < 0)
        return true;
    m_procPhaseRef.SetImage(m_pImageRef, &m_imgPhaseRef);
    if (!m_procPhaseRef.Evaluate())
    {
        std::cerr << "error: the phase filter failed on the reference image\n";
        return false;
    }
    RecordRanges(m_pImageRef, m_imgPhaseRef, m_fIntensityRef, m_fPhaseRef, m_fIntensityWidthRef, m_fPhaseWidthRef);
    if (glbVerboseOutput > 0)
        std::cout << "success: \t compute ref image feature intensity and other phase information\n";
    return true;
}

int kvrMetricPhase::GetValue(long double& value)
{
    value = 0;
    if (!ReportMissingInputs("phase metric"))
        return 0;
    // Kept phase images serve only the images they were computed from.
    if (m_procPhaseTest.GetImageOutput() == nullptr || !PhaseImageFits(m_imgPhaseTest, m_pImageTest))
    {
        // Only the side whose phase image is missing or stale is recomputed.
        if (!UpdatePhaseProcess(-1))
            return 0;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t\t UpdatePhaseProcess test\n";
    }
    if (m_procPhaseRef.GetImageOutput() == nullptr || !PhaseImageFits(m_imgPhaseRef, m_pImageRef))
    {
        if (!UpdatePhaseProcess(1))
            return 0;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t\t UpdatePhaseProcess ref\n";
    }
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    GetInnerRoiTest(from, to);
    // The final flag is ignored by ComputePhaseMetric4D.
    return ComputePhaseMetric4D(value, from[0], to[0], from[1], to[1], from[2], to[2], from[3], to[3], false);
}

int kvrMetricPhase::ComputePhaseMetric4D(long double& value, float fromX, float toX, float fromY, float toY,
                                         float fromZ, float toZ, float fromT, float toT, bool /*unused*/)
{
    value = 0;
    // The modelling checks in GetValue come first, but this method can also be called directly, so
    // it repeats its own null checks.
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr)
        return 0;
    PhaseSums sums;
    const int L = kHistogramLength;
    // Local histograms, flattened 68 x 68, row = test bin. The member arrays are not touched.
    std::vector<long double> histIntensity(static_cast<size_t>(L) * L, 0), histPhase(static_cast<size_t>(L) * L, 0);
    // These vectors are only overwritten when the orientation weight is positive. Otherwise they
    // stay zero, so the orientation sums receive 0.
    float oT[4] = {0, 0, 0, 0}, oR[4] = {0, 0, 0, 0};
    // The filters give orientation images for the first three axes only.
    const int axes = m_iDimension < 3 ? (m_iDimension > 0 ? m_iDimension : 0) : 3;
    kvrImageModelingLinearT<float, float> orientRef[3], orientTest[3];
    for (int i = 0; i < axes; ++i)
    {
        // The orientation images are read through linear models made for this call. They are valid
        // only while the filters' outputs are unchanged.
        orientRef[i].SetImage(&m_procPhaseRef.GetOrientationImages()[i]);
        orientTest[i].SetImage(&m_procPhaseTest.GetOrientationImages()[i]);
    }
    // The phase models are rebound on every call, so that they follow phase images that a filter
    // rerun has replaced.
    m_modelPhaseTest.SetImage(&m_imgPhaseTest);
    m_modelPhaseRef.SetImage(&m_imgPhaseRef);
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t\t\t ComputePhaseMetric4D ref\n";
    const float from[4] = {fromX, fromY, fromZ, fromT};
    const float to[4] = {toX, toY, toZ, toT};
    float step[4];
    // A failed step check ends the evaluation with no samples and value 0.
    if (!GetCheckedWalkSteps(from, to, step, "phase"))
        return 0;
    // With the echo flag set, each filter's own mask also has to admit the point, on its own side.
    kvrImageDataT<short>* echoTest = m_bEchoDataUsingMask ? m_procPhaseTest.GetMaskImage() : nullptr;
    kvrImageDataT<short>* echoRef = m_bEchoDataUsingMask ? m_procPhaseRef.GetMaskImage() : nullptr;
    // The bounds are inclusive (<=), so a box from 0 to 4 with step 1 gives five positions per
    // axis.
    for (float t = from[3]; t <= to[3]; t += step[3])
        for (float z = from[2]; z <= to[2]; z += step[2])
            for (float y = from[1]; y <= to[1]; y += step[1])
                for (float x = from[0]; x <= to[0]; x += step[0])
                {
                    const float p[4] = {x, y, z, t};
                    float world[4] = {x, y, z, t};
                    // The masks are tested in world space, so the test and reference masks may lie
                    // on grids of their own.
                    m_pImageTest->ImageToWorld(world);
                    if (!GetActiveStatusFromMaskByWorld(m_pMaskImageTest, world[0], world[1], world[2], world[3]))
                        continue;
                    if (echoTest && !GetActiveStatusFromMaskByWorld(echoTest, world[0], world[1], world[2], world[3]))
                        continue;
                    float mapped[4] = {world[0], world[1], world[2], world[3]};
                    TransformWorldToWorld(world, mapped);
                    float r[4] = {mapped[0], mapped[1], mapped[2], mapped[3]};
                    m_pImageRef->WorldToImage(r);
                    // A point that maps outside the reference grid is dropped, and it is not
                    // counted in N.
                    if (!m_pImageRef->InsideImage(static_cast<const float*>(r)))
                        continue;
                    if (!GetActiveStatusFromMaskByWorld(m_pMaskImageRef, mapped[0], mapped[1], mapped[2], mapped[3]))
                        continue;
                    if (echoRef && !GetActiveStatusFromMaskByWorld(echoRef, mapped[0], mapped[1], mapped[2], mapped[3]))
                        continue;
                    if (m_fWeightOrientation > 0)
                    {
                        for (int i = 0; i < 3; ++i)
                            oT[i] = oR[i] = 0;
                        for (int i = 0; i < axes; ++i)
                        {
                            oT[i] = orientTest[i].GetPixelFloatValueWithCheck(x, y, z, t);
                            // The reference orientation is read with background value 0 outside
                            // its image.
                            oR[i] = orientRef[i].GetPixelFloatValueWithCheckBk(0.0f, r[0], r[1], r[2], r[3]);
                        }
                        // Unit length first, so that the probes below sit one world unit on either
                        // side of the point.
                        kvr::NormaliseVector(oT, 3);
                        // The test orientation carried into the reference space.
                        float plus[4] = {world[0] + oT[0], world[1] + oT[1], world[2] + oT[2], p[3]};
                        // The probes keep the grid time p[3], not the world time.
                        float minus[4] = {world[0] - oT[0], world[1] - oT[1], world[2] - oT[2], p[3]};
                        float mp[4] = {plus[0], plus[1], plus[2], plus[3]};
                        float mm[4] = {minus[0], minus[1], minus[2], minus[3]};
                        TransformWorldToWorld(plus, mp);
                        TransformWorldToWorld(minus, mm);
                        // The central difference of the mapped probes gives the direction of the
                        // test orientation in reference space.
                        for (int i = 0; i < 3; ++i)
                            oT[i] = mp[i] - mm[i];
                        kvr::NormaliseVector(oT, 3);
                        kvr::NormaliseVector(oR, 3);
                    }
                    // The call with the histograms is always used, so the features with negative
                    // weights are also binned.
                    EvaluateSimilarityOnPixel(p, r, oT, oR, sums, histIntensity.data(), histPhase.data());
                }
    return GetValueFromIntensityPhase(value, sums, histIntensity.data(), histPhase.data());
}

void kvrMetricPhase::EvaluateSimilarityOnPixel(const float* p, const float* r, const float* oT, const float* oR,
                                               PhaseSums& s)
{
    if (m_fWeightIntensity > 0)
    {
        const float a = m_pImageModelingTest->GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
        const float b = m_pImageModelingRef->GetPixelFloatValueWithCheck(r[0], r[1], r[2], r[3]);
        // The sums are kept in long double, so that large images do not lose precision in sxx -
        // sx*sx/N.
        s.ab += a * b;
        s.aa += a * a;
        s.bb += b * b;
        s.a += a;
        s.b += b;
    }
    if (m_fWeightPhase > 0)
    {
        const float pp = m_modelPhaseTest.GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
        const float qq = m_modelPhaseRef.GetPixelFloatValueWithCheck(r[0], r[1], r[2], r[3]);
        s.pq += pp * qq;
        s.pp += pp * pp;
        s.qq += qq * qq;
        s.p += pp;
        s.q += qq;
        // The cosine sum is collected here but not used by GetValueFromIntensityPhase.
        s.c += std::cos(pp - qq);
    }
    if (m_fWeightOrientation > 0)
        s.o += oT[0] * oR[0] + oT[1] * oR[1] + oT[2] * oR[2];
    s.N += 1;
}

void kvrMetricPhase::AddParzen(long double* hist, float u, const float* rangeU, float widthU, float v,
                               const float* rangeV, float widthV) const
{
    // Values outside the recorded range are clamped to its ends, so that every sample falls in the
    // histogram.
    u = u < rangeU[0] ? rangeU[0] : (u > rangeU[1] ? rangeU[1] : u);
    v = v < rangeV[0] ? rangeV[0] : (v > rangeV[1] ? rangeV[1] : v);
    const float fu = (u - rangeU[0]) / widthU, fv = (v - rangeV[0]) / widthV;
    // The window's four cells stay inside the 68 x 68 histogram.
    const int last = kHistogramLength - 4;
    // The first cell is capped at 64, so the four cells used span at most 64..67.
    int iu = (fu >= 0) ? (fu < last ? static_cast<int>(fu) : last) : 0;
    int iv = (fv >= 0) ? (fv < last ? static_cast<int>(fv) : last) : 0;
    // The fractional offsets inside the first cell give the weights from kvr::BSplinei at offsets
    // -1..2.
    const float du = fu - static_cast<float>(iu), dv = fv - static_cast<float>(iv);
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l)
            hist[(iu + k) * kHistogramLength + iv + l] += kvr::BSplinei(k - 1, du) * kvr::BSplinei(l - 1, dv);
}

void kvrMetricPhase::EvaluateSimilarityOnPixel(const float* p, const float* r, const float* oT, const float* oR,
                                               PhaseSums& s, long double* histIntensity, long double* histPhase)
{
    EvaluateSimilarityOnPixel(p, r, oT, oR, s);
    // The inner call's count is undone here and restored at the end, so that the sample counts
    // once.
    s.N -= 1;
    // The intensity sample is binned only for a negative weight. The sums above take only positive
    // weights.
    if (m_fWeightIntensity < 0)
    {
        const float a = m_pImageModelingTest->GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
        const float b = m_pImageModelingRef->GetPixelFloatValueWithCheck(r[0], r[1], r[2], r[3]);
        AddParzen(histIntensity, a, m_fIntensityTest, m_fIntensityWidthTest, b, m_fIntensityRef,
                  m_fIntensityWidthRef);
    }
    if (m_fWeightPhase < 0)
    {
        const float pp = m_modelPhaseTest.GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
        const float qq = m_modelPhaseRef.GetPixelFloatValueWithCheck(r[0], r[1], r[2], r[3]);
        AddParzen(histPhase, pp, m_fPhaseTest, m_fPhaseWidthTest, qq, m_fPhaseRef, m_fPhaseWidthRef);
    }
    if (m_fWeightOrientation < 0)
    {
        const float d = oT[0] * oR[0] + oT[1] * oR[1] + oT[2] * oR[2];
        // With a negative weight the orientation vectors arrive as zero (see
        // ComputePhaseMetric4D), so this adds 0.
        s.o += d * d;
    }
    s.N += 1;
}

int kvrMetricPhase::GetValueFromIntensityPhase(long double& value, const PhaseSums& s)
{
    value = 0;
    if (m_fWeightIntensity > 0)
        value += CorrelationTerm(m_fWeightIntensity, s.ab, s.aa, s.bb, s.a, s.b, s.N);
    if (m_fWeightPhase > 0)
        value += CorrelationTerm(m_fWeightPhase, s.pq, s.pp, s.qq, s.p, s.q, s.N);
    // The orientation term is the weight times the mean cosine. For example, 10 samples with
    // cosines summing to 8 and w3 = 1/3 add 0.267.
    if (m_fWeightOrientation > 0 && s.N > 0)
        value += m_fWeightOrientation * s.o / s.N;
    // The returned count is the number of samples. A count of 0 means the value is 0 and nothing
    // was compared.
    return static_cast<int>(s.N);
}

int kvrMetricPhase::GetValueFromIntensityPhase(long double& value, const PhaseSums& s,
                                               const long double* /*histIntensity*/,
                                               const long double* /*histPhase*/)
{
    const int n = GetValueFromIntensityPhase(value, s);
    // This adds the orientation mean a second time, for a negative weight; the sum is 0 in that
    // case.
    if (m_fWeightOrientation < 0 && s.N > 0)
        value += m_fWeightOrientation * s.o / s.N;
    return n;
}
