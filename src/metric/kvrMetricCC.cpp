/*
 * Computes either the squared Pearson correlation or minus the sum of squared differences between
 * a test image and a reference image seen through the transformation. WalkSamples is the shared
 * sampling core. It visits grid positions over the test image's inner region, rejects points
 * excluded by the masks or falling outside the reference image, and lets a caller-supplied visitor
 * add to five sums per parallel block. GetValue turns local sums straight into the selected
 * measure. ComputeConstanceForGradient stores the sums in members and derives covariance,
 * variances and the two gradient constants through ComputeMeasuresFromSums. In phase mode,
 * SetImage and SetForPhaseRegistration bind owned phase images in place of the given ones and
 * rebind the models to them.
 */
#include "kvrMetricCC.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <typeinfo>
#include <vector>

#include "kvrParallel.h"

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

// The phase images are owned members; the bound image pointers can point at them, so they are
// released only when the metric goes away.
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

// The limit scales with each side's sum of squares, so the test works at any intensity level: with
// sumAA = 1e8 the limit is 1e-4, and a varianceA of 5e-5 is rejected while 1e-3 passes. A NaN or
// infinite variance fails isfinite, and a zero or negative variance left by cancellation never
// exceeds the non-negative limit.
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

// Variances and covariance are n times the sample statistics, by the one-pass formula; n cancels
// in the squared correlation. Example: a = 1,2,3 and b = 2,4,6 give sums 6, 12, 14, 56, 28 with N
// = 3, so Cov = 4, Va = 2, Vb = 8, square CC = 16/16 = 1, minus SSD = -14, constant 1 = 0.5,
// constant 2 = 0.25. N must be positive; both callers check m_nSamples first.
void kvrMetricCC::ComputeMeasuresFromSums()
{
    const long double N = m_nSamples;
    m_ldCovariance = m_ldSumAB - m_ldSumA * m_ldSumB / N;
    m_ldVarianceA = m_ldSumAA - m_ldSumA * m_ldSumA / N;
    m_ldVarianceB = m_ldSumBB - m_ldSumB * m_ldSumB / N;
    m_ldVarianceProduct = m_ldVarianceA * m_ldVarianceB;
    // Minus SSD needs no variance, so it is set even when the branch below zeroes the correlation
    // terms.
    m_ldMinusSSD = 2 * m_ldSumAB - m_ldSumAA - m_ldSumBB;
    if (HasUsableVariances(m_ldVarianceA, m_ldSumAA, m_ldVarianceB, m_ldSumBB))
    {
        m_ldSquareCC = m_ldCovariance * m_ldCovariance / m_ldVarianceProduct;
        // These are the factors of the derivative of square CC with respect to one reference
        // intensity b, 2 Cov (a - mean a) / (Va Vb) - 2 Cov^2 (b - mean b) / (Va Vb^2), that is
        // constant 1 times (a - mean a) minus constant 2 times (b - mean b).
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

// The early returns before the zeroing below leave total untouched; both callers pre-zero their
// arrays, so a failed walk yields zero sums and a count of 0.
template <class Visit> int kvrMetricCC::WalkSamples(long double* total, Visit visit)
{
    if (!ReportMissingInputs("correlation metric"))
        return 0;
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return 0;
    float step[4];
    if (!GetCheckedWalkSteps(from, to, step, "correlation"))
        return 0;

    // The positions along y, z and t, formed as the walk forms them (by
    // repeated additions); rows of x positions are split into fixed blocks
    // that run in parallel, each with its own sums, added in block order.
    const auto positions_of = [&](int axis, std::vector<float>& v) {
        v.clear();
        for (float c = from[axis]; c <= to[axis]; c += step[axis])
            v.push_back(c);
    };
    positions_of(1, m_walkY);
    positions_of(2, m_walkZ);
    positions_of(3, m_walkT);
    // nx only sizes the blocks; it is counted with the same float loop the inner walk uses, so it
    // matches the positions actually visited.
    std::int64_t nx = 0;
    for (float x = from[0]; x <= to[0]; x += step[0])
        ++nx;
    const std::int64_t ny = static_cast<std::int64_t>(m_walkY.size()), nz = static_cast<std::int64_t>(m_walkZ.size());
    // Rows are all (y, z, t) combinations with y fastest: with ny = 3 and nz = 2, row 7 is y index
    // 1, z index 0, t index 1.
    const std::int64_t rows = ny * nz * static_cast<std::int64_t>(m_walkT.size());
    for (int i = 0; i < kWalkSums; ++i)
        total[i] = 0;
    if (rows == 0 || nx == 0)
        return 0;
    // The second argument is the number of rows needed to hold at least kMinPixelsPerPassBlock
    // pixels, rounded up, with kMaxPassBlocks as the cap.
    const int blocks = kvr::FixedBlockCount(rows, (kMinPixelsPerPassBlock + nx - 1) / nx, kMaxPassBlocks);
    // The buffer only grows; each block owns kWalkSums sums followed by its sample count, so no
    // two blocks write the same memory.
    if (m_walkSums.size() < static_cast<std::size_t>(blocks) * (kWalkSums + 1))
        m_walkSums.resize(static_cast<std::size_t>(blocks) * (kWalkSums + 1));

    const ShortImage* maskTest = m_pMaskImageTest;
    const ShortImage* maskRef = m_pMaskImageRef;
    // The test model must be exactly LinearModel, not a subclass, because its view is taken
    // through a static_cast below.
    const bool direct = CanUseDirectSampling() && typeid(*m_pImageModelingTest) == typeid(LinearModel);
    const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
    const kvrImageInfo* refInfo = m_pImageRef->GetImageInfo();
    const ShortImage* ref = m_pImageRef;
    const kvrTransformAffine* transform = direct ? static_cast<const kvrTransformAffine*>(m_pTransform) : nullptr;
    LinearModel::View testView, refView;
    if (direct)
    {
        static_cast<const LinearModel*>(m_pImageModelingTest)->GetView(testView);
        static_cast<const LinearModel*>(m_pImageModelingRef)->GetView(refView);
    }
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
        long double* sums = m_walkSums.data() + b * (kWalkSums + 1);
        for (int i = 0; i <= kWalkSums; ++i)
            sums[i] = 0;
        std::int64_t count = 0;
        const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(b), blocks, rows);
        const std::int64_t end = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, rows);
        for (std::int64_t row = first; row < end; ++row)
        {
            const float y = m_walkY[static_cast<std::size_t>(row % ny)];
            const float z = m_walkZ[static_cast<std::size_t>((row / ny) % nz)];
            const float t = m_walkT[static_cast<std::size_t>(row / ny / nz)];
            for (float x = from[0]; x <= to[0]; x += step[0])
            {
                if (direct)
                {
                    // The general walk below with every per-sample operation
                    // called directly: identical results, no virtual call.
                    float p[4] = {x, y, z, t};
                    testInfo->ImageToWorld(p);
                    // A sample is dropped uncounted if the test mask excludes its world point, the
                    // reference mask excludes the transformed point, or that point falls outside
                    // the reference image.
                    if (!MaskAdmitsWorldPoint(maskTest, p))
                        continue;
                    float q[4] = {p[0], p[1], p[2], p[3]};
                    // The qualified call binds statically to the affine implementation and skips
                    // virtual dispatch.
                    transform->kvrTransformAffine::TransformWorldToWorld(p, q);
                    if (!MaskAdmitsWorldPoint(maskRef, q))
                        continue;
                    refInfo->WorldToImage(q);
                    if (!ref->ShortImage::InsideImage(static_cast<const float*>(q)))
                        continue;
                    // The test intensity is sampled at the grid position itself, the reference
                    // intensity at the mapped image position.
                    visit(sums, testView.Sample(x, y, z, t), refView.Sample(q[0], q[1], q[2], q[3]));
                }
                else
                {
                    float a = 0, v = 0;
                    if (!SampleGeneral(x, y, z, t, a, v))
                        continue;
                    visit(sums, a, v);
                }
                // Only samples that reached visit get here, since every rejection continues past
                // this line.
                ++count;
            }
        }
        sums[kWalkSums] = static_cast<long double>(count);
    });
    // Adding block results in fixed block order makes the totals independent of thread scheduling.
    long double n = 0;
    for (int b = 0; b < blocks; ++b)
    {
        const long double* sums = m_walkSums.data() + static_cast<std::size_t>(b) * (kWalkSums + 1);
        for (int i = 0; i < kWalkSums; ++i)
            total[i] += sums[i];
        n += sums[kWalkSums];
    }
    // The count is accumulated in extended precision and truncated to int on return.
    return static_cast<int>(n);
}

int kvrMetricCC::GetValue(long double& value)
{
    value = 0;
    long double s[kWalkSums] = {0, 0, 0, 0, 0};
    const int n = WalkSamples(s, [](long double* sums, float a, float b) {
        sums[0] += a;
        sums[1] += b;
        // Products formed in single precision, summed in extended precision.
        sums[2] += a * b;
        sums[3] += a * a;
        sums[4] += b * b;
    });
    // The visitor stored the cross product at index 2 and the squares at 3 and 4, an order that
    // differs from ComputeConstanceForGradient's; these names map them back.
    const long double sa = s[0], sb = s[1], sab = s[2], saa = s[3], sbb = s[4];
    if (n <= 0)
        return 0;
    if (m_bSquareCC)
    {
        const long double N = n;
        const long double cov = sab - sa * sb / N;
        const long double va = saa - sa * sa / N;
        const long double vb = sbb - sb * sb / N;
        // value stays 0 when either side fails HasUsableVariances, so an image without intensity
        // variation scores no correlation.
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
    long double s[kWalkSums] = {0, 0, 0, 0, 0};
    // Each value is widened before multiplying, so the products are formed in extended precision,
    // unlike GetValue's single-precision products.
    m_nSamples = WalkSamples(s, [](long double* sums, float a, float b) {
        const long double la = a, lb = b;
        sums[0] += la;
        sums[1] += lb;
        sums[2] += la * la;
        sums[3] += lb * lb;
        sums[4] += la * lb;
    });
    m_ldSumA = s[0];
    m_ldSumB = s[1];
    m_ldSumAA = s[2];
    m_ldSumBB = s[3];
    m_ldSumAB = s[4];
    // With no samples the members stay as ResetSums left them, and the division by N is never
    // reached.
    if (m_nSamples > 0)
        ComputeMeasuresFromSums();
    return m_nSamples;
}

bool kvrMetricCC::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    if (test == nullptr || ref == nullptr)
        return false;
    BindImages(test, ref);
    // Cleared first so the phase computation below runs for the new images instead of refusing as
    // already done.
    m_bPhaseImagesComputed = false;
    // In phase mode a failed phase computation leaves the given images bound
    // and is reported: the metric must not compare phase with intensity.
    const bool ok = !m_bForPhaseRegistration || ComputePhaseImagesForPhaseRegistration();
    // Runs on both outcomes so the dependents follow whichever images end up bound.
    RebindImageDependents();
    return ok;
}

// The mode and scale are stored regardless; the result is false whenever the mode is off or an
// image is missing, since the computation refuses those cases.
bool kvrMetricCC::SetForPhaseRegistration(bool on, float scale)
{
    m_bForPhaseRegistration = on;
    m_fPhaseScale = scale;
    return ComputePhaseImagesForPhaseRegistration();
}

bool kvrMetricCC::ComputePhaseImagesForPhaseRegistration()
{
    // Also refuses once the phase images exist, so repeated calls never take the phase of a phase
    // image.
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
    // The owned members are assigned only after both filters succeed, so a failure changes neither
    // binding.
    m_imgPhaseTest = phaseTest;
    m_imgPhaseRef = phaseRef;
    m_pImageTest = &m_imgPhaseTest;
    if (glbVerboseOutput > 0)
        std::cout << "success: \t compute test image feature intensity finished\n";
    m_pImageRef = &m_imgPhaseRef;
    if (glbVerboseOutput > 0)
        std::cout << "success: \t compute ref image feature intensity finished\n";
    // The models are pointed at the phase images so later sampling reads phase, not intensity.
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
    // The scale is turned from mm into pixels with the x spacing alone: a 4 mm scale on 0.5 mm
    // pixels becomes 8.
    filter.SetScale(m_fPhaseScale / image->GetImageSpacing()[0]);
    if (!filter.Evaluate())
        return false;
    if (!phase.NewImage(local.GetImageInfo()))
        return false;
    // The minimum keeps the copy within both buffers should their pixel counts differ.
    const std::int64_t n = std::min(local.GetNumberOfPixels(), phase.GetNumberOfPixels());
    const float* in = local.GetImageData();
    short* out = phase.GetImageData();
    // Radians in [0, pi] become 0 .. 3141.
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = kvr::SaturateTruncate<short>(static_cast<double>(in[i]) * 1000.0);
    return true;
}

// A null target is allocated here and handed back through the reference; cloning into itself
// returns at once. The type test accepts any metric whose type contains "_CC_", so derived
// correlation metrics can receive the copy; any other type is reported and returned unchanged.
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
    // The owned phase images are duplicated first so the redirection below has the copy's own data
    // to point at.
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
