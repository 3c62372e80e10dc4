/*
 * Implements mutual information in two modes: the global mode hands every call to kvrMetricMIBase,
 * and the spatially encoded mode runs only while EncodedModeApplies holds. In that mode
 * ComputeConstanceForGradient fills three coarse grids over the test region's inner ROI: test
 * intensities, reference intensities and sample weights. ComputeHistogramMaskRegionOnTest and both
 * EvaluateMMIpositionWeightedHistogram overloads then read those grids through
 * PositionWeightedHistogram, weighting each coarse point by SEMIKernelDistanceToWeight of its
 * world distance to a centre. The grids are member state shared by these calls, so an evaluation
 * must fill them before any region histogram is requested; until then the histogram calls print an
 * error and return 0. ComputMMILocalRegionPDFValue blends a local histogram with a global one
 * before taking its mutual information.
 */
#include "kvrMetricMI.h"

#include <climits>
#include <cmath>
#include <iostream>

#include "kvrImageModelingBaseT.h"
#include "kvrUtil.h"

namespace
{
// Suffixes appended to the base type string by GetMetricType.
const char* kTypeMI = "_MI_";
const char* kTypeSEMI = "_SEMI_MI_";

// Values stored in m_iHistogramMode; GetIsMMI compares against the encoded value only.
const int kModeGlobal = 2;
const int kModeEncoded = 3;

// A sample value stored in a 16-bit coarse grid: truncated toward zero and
// limited to the range of short.
short ToStoredShort(float v)
{
    // A value compares unequal to itself only when it is NaN, which is stored as 0. Otherwise the
    // value is clamped, then truncated: 3.9 gives 3, -3.9 gives -3, and 40000 gives 32767.
    if (!(v == v))
        return 0;
    if (v <= static_cast<float>(SHRT_MIN))
        return SHRT_MIN;
    if (v >= static_cast<float>(SHRT_MAX))
        return SHRT_MAX;
    return static_cast<short>(static_cast<int>(v));
}

// Integer loop bounds [first, last] along one coarse axis, from bounds already
// made integral (lo, hi), limited to the grid's indices 0 .. size - 1 (points
// outside the grid are skipped anyway). Non-finite bounds give an empty range.
void CoarseAxisRange(double lo, double hi, int size, int& first, int& last)
{
    first = 0;
    last = -1;
    if (!(lo == lo) || !(hi == hi))
        return;
    // Bounds beyond the grid produce an empty loop rather than an error. For example, lo = -2 and
    // hi = 10 with size 8 give first 0 and last 7, while lo = 9 gives first 8 > last, so no points
    // are visited.
    first = lo < 0 ? 0 : (lo > size ? size : static_cast<int>(lo));
    last = hi < -1 ? -1 : (hi > size - 1 ? size - 1 : static_cast<int>(hi));
}

// Offset of pixel (x, y, z, t) in a buffer of the given size (x fastest).
std::int64_t PixelOffset(const int* size, int x, int y, int z, int t)
{
    // The arithmetic is 64-bit so that large 4-D grids do not overflow int. For size {10, 20,
    // ...}, pixel (1, 2, 0, 0) is at offset 1 + 10 * 2 = 21.
    return x + static_cast<std::int64_t>(size[0]) *
                   (y + static_cast<std::int64_t>(size[1]) * (z + static_cast<std::int64_t>(size[2]) * t));
}

// A coarse index truncated toward zero, limited so that the conversion is
// defined (the histogram clamps it to the grid afterwards).
int TruncatedIndex(float v)
{
    // Clamping to ±1e9 before the cast keeps the double within int range, because converting an
    // out-of-range double to int is undefined. For example, 3e9 becomes 1e9 and -2.7 becomes -2.
    const double limit = 1.0e9;
    double d = std::trunc(static_cast<double>(v));
    if (!(d == d))
        return 0;
    if (d < -limit)
        d = -limit;
    if (d > limit)
        d = limit;
    return static_cast<int>(d);
}
} // namespace

// The defaults are the global mode, lambda 1, Gaussian kernel type -1 and a 4 mm coarse spacing on
// every axis. The kernel width of 1e20 is so large that it never narrows the region box in
// ComputeHistogramMaskRegionOnTest.
kvrMetricMI::kvrMetricMI() : m_iHistogramMode(kModeGlobal), m_fMMILambda(1.0f), m_iSEMIKernelType(-1)
{
    for (int i = 0; i < 4; ++i)
        m_fMMISamplePhysical[i] = 4.0f;
    for (int i = 0; i < 3; ++i)
        m_fSEMIKernelWidth[i] = 1e20f;
}

kvrMetricMI::~kvrMetricMI()
{
    m_imgMMITest.ReleaseMem();
    m_imgMMIRef.ReleaseMem();
    m_imgMMIWeight.ReleaseMem();
}

// A null target is allocated here and owned by the caller. The base part is copied first. The
// derived fields are copied only when the target really is a kvrMetricMI and is not this object
// itself.
kvrMetricBase* kvrMetricMI::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricMI();
    kvrMetricMIBase::CloneTo(target);
    kvrMetricMI* t = dynamic_cast<kvrMetricMI*>(target);
    if (t == nullptr || t == this)
        return target;
    t->m_iHistogramMode = m_iHistogramMode;
    t->m_fMMILambda = m_fMMILambda;
    // Going through the setter validates the spacing, and it copies only as many axes as the
    // target's GetDimension() reports.
    t->SetMMISamplePhysical(m_fMMISamplePhysical);
    for (int i = 0; i < 3; ++i)
        t->m_fSEMIKernelWidth[i] = m_fSEMIKernelWidth[i];
    t->m_iSEMIKernelType = m_iSEMIKernelType;
    return target;
}

std::string kvrMetricMI::GetMetricType() const
{
    return kvrMetricMIBase::GetMetricType() + (GetIsMMI() ? kTypeSEMI : kTypeMI);
}

void kvrMetricMI::SetMMI(bool on) { m_iHistogramMode = on ? kModeEncoded : kModeGlobal; }
bool kvrMetricMI::GetIsMMI() const { return m_iHistogramMode == kModeEncoded; }
void kvrMetricMI::SetMMILambda(float lambda) { m_fMMILambda = lambda; }
float kvrMetricMI::GetMMILambda() const { return m_fMMILambda; }

bool kvrMetricMI::SetMMISamplePhysical(const float* spacing)
{
    if (spacing == nullptr)
        return false;
    int n = GetDimension();
    n = n < 0 ? 0 : (n > 4 ? 4 : n);
    for (int i = 0; i < n; ++i)
    {
        // The coarse grid's size is divided by this spacing.
        if (!(spacing[i] > 0.0f) || !std::isfinite(spacing[i]))
        {
            std::cerr << "error: spacing of the spatially encoded sampling grid must be positive and finite, got "
                      << spacing[i] << " on axis " << i << "\n";
            return false;
        }
    }
    for (int i = 0; i < n; ++i)
        m_fMMISamplePhysical[i] = spacing[i];
    return true;
}

bool kvrMetricMI::EncodedModeApplies() const
{
    // The encoded computations need both the mode switch and -1 <= lambda < 0. For example,
    // SetMMI(true) with the default lambda of 1 still runs every global computation.
    return GetIsMMI() && m_fMMILambda >= -1.0f && m_fMMILambda < 0.0f;
}

void kvrMetricMI::MatchTestSpacingToSampling()
{
    const float* spacing = m_pImageTest->GetImageSpacing();
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    // A single mismatching axis is enough to call the resampling once; the loop then stops.
    for (int i = 0; i < n; ++i)
    {
        if (spacing[i] != m_fSamplingPhysical[i])
        {
            ResampleTestImagesSpacingPhysIntervel();
            return;
        }
    }
}

bool kvrMetricMI::CoarseGridsFilled() const
{
    const std::int64_t n = m_imgMMITest.GetNumberOfPixels();
    // All three grids must exist and have equal pixel counts. This protects readers that index the
    // three buffers with one offset.
    return !m_imgMMITest.IsEmpty() && !m_imgMMIRef.IsEmpty() && !m_imgMMIWeight.IsEmpty() &&
           m_imgMMIRef.GetNumberOfPixels() == n && m_imgMMIWeight.GetNumberOfPixels() == n;
}

void kvrMetricMI::TestIndexToCoarse(float* p) const
{
    // Maps test index to world and then world to coarse index, so it relies on both images sharing
    // the same world frame.
    m_pImageTest->ImageToWorld(p);
    m_imgMMITest.WorldToImage(p);
}

int kvrMetricMI::ComputeConstanceForGradient()
{
    if (!EncodedModeApplies())
        return kvrMetricMIBase::ComputeConstanceForGradient();
    // A bin count below 1 is refused before any histogram or grid work is done.
    if (m_iNumberOfHistogramBins < 1)
    {
        std::cerr << "error: number of histogram bins must be at least 1\n";
        return 0;
    }
    UpdateBinWidths();
    ResetJointHistogram(GetLengthOfHistogramDim());
    // The intensity ranges are computed lazily; FillCoarseGrids needs their minima as the fallback
    // pair.
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    return FillCoarseGrids();
}

int kvrMetricMI::FillCoarseGrids()
{
    // Returns -1 when there is no test image and 0 for any other missing input, matching the
    // documented -1 case.
    if (!ReportMissingInputs("spatially encoded mutual information metric"))
        return m_pImageTest == nullptr ? -1 : 0;
    // Resampling must happen before the ROI is taken, so that the ROI is expressed in the
    // resampled test image's indices.
    MatchTestSpacingToSampling();
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return -1;
    if (glbVerboseOutput > 1)
        std::cout << "debug: roi on MMI test is (" << from[0] << "," << from[1] << "," << from[2] << ") to ("
                  << to[0] << "," << to[1] << "," << to[2] << ")\n";

    int size[4] = {1, 1, 1, 1};
    // The coarse grid size comes from the test image's extent divided by the coarse spacing. All
    // three grids share the test image's dimension and image info, so one offset addresses the
    // same point in each.
    m_pImageTest->GetImageSizeUsingSpacing(m_fMMISamplePhysical, size);
    const int dim = m_pImageTest->GetDimension();
    const kvrImageInfo* info = m_pImageTest->GetImageInfo();
    if (!m_imgMMITest.NewImage(dim, size, m_fMMISamplePhysical, info) ||
        !m_imgMMIRef.NewImage(dim, size, m_fMMISamplePhysical, info) ||
        !m_imgMMIWeight.NewImage(dim, size, m_fMMISamplePhysical, info))
    {
        // All three grids are released together, so a partial allocation can never make
        // CoarseGridsFilled report true.
        std::cerr << "error: can not create the spatially encoded sampling grid\n";
        m_imgMMITest.ReleaseMem();
        m_imgMMIRef.ReleaseMem();
        m_imgMMIWeight.ReleaseMem();
        return 0;
    }

    float F[4] = {from[0], from[1], from[2], from[3]};
    float T[4] = {to[0], to[1], to[2], to[3]};
    TestIndexToCoarse(F);
    TestIndexToCoarse(T);
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t finish resampling mmi test ref and weight images\n";

    const int* grid = m_imgMMITest.GetImageSize();
    int first[4], last[4];
    // The time axis truncates both ends. The spatial axes round the lower corner up, so no coarse
    // point lies before the ROI. For example, F[0] = 2.3 and T[0] = 7.8 visit x = 3 .. 7.
    CoarseAxisRange(std::trunc(static_cast<double>(F[3])), std::trunc(static_cast<double>(T[3])), grid[3], first[3],
                    last[3]);
    for (int i = 0; i < 3; ++i)
        CoarseAxisRange(std::ceil(static_cast<double>(F[i])), std::trunc(static_cast<double>(T[i])), grid[i],
                        first[i], last[i]);

    const float lowerTest = static_cast<float>(m_sIntensityRangeTest[0]);
    const float lowerRef = static_cast<float>(m_sIntensityRangeRef[0]);
    short* coarseTest = m_imgMMITest.GetImageData();
    short* coarseRef = m_imgMMIRef.GetImageData();
    float* coarseWeight = m_imgMMIWeight.GetImageData();
    for (int t = first[3]; t <= last[3]; ++t)
        for (int z = first[2]; z <= last[2]; ++z)
            for (int y = first[1]; y <= last[1]; ++y)
                for (int x = first[0]; x <= last[0]; ++x)
                {
                    float q[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    // Each coarse point is handled in world coordinates. First the test mask is
                    // checked, then the point is mapped through the current transform, then the
                    // reference mask is checked, and finally the reference index must lie inside
                    // the reference image.
                    m_imgMMITest.ImageToWorld(q);
                    // A point that a mask refuses or that maps outside the
                    // reference image keeps the pair of range minima.
                    float tv = lowerTest, rv = lowerRef;
                    if (GetActiveStatusFromMaskByWorld(m_pMaskImageTest, q[0], q[1], q[2], q[3]))
                    {
                        float m[4] = {q[0], q[1], q[2], q[3]};
                        TransformWorldToWorld(q, m);
                        if (GetActiveStatusFromMaskByWorld(m_pMaskImageRef, m[0], m[1], m[2], m[3]))
                        {
                            m_pImageRef->WorldToImage(m);
                            if (m_pImageRef->InsideImage(static_cast<const float*>(m)))
                            {
                                // Both samples are read only after every check passes, so a stored
                                // pair never mixes a real intensity with a range minimum.
                                rv = m_pImageModelingRef->GetPixelFloatValueWithCheck(m[0], m[1], m[2], m[3]);
                                tv = m_pImageModelingTest->GetPixelFloatValueWithCheckByWorld(q[0], q[1], q[2], q[3]);
                            }
                        }
                    }
                    // Every visited point, including one that kept the fallback pair, receives
                    // weight 1.
                    const std::int64_t k = PixelOffset(grid, x, y, z, t);
                    coarseRef[k] = ToStoredShort(rv);
                    coarseTest[k] = ToStoredShort(tv);
                    coarseWeight[k] = 1.0f;
                }
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t finish setting pixel value from (" << F[0] << "," << F[1] << "," << F[2] << ") to ("
                  << T[0] << "," << T[1] << "," << T[2] << ")\n";
    // Returns 1 however many of the visited points produced real samples.
    return 1;
}

int kvrMetricMI::ComputeHistogramMaskRegionOnTest(kvrImageDataT<short>* region, long double*& hist,
                                                  long double& total)
{
    if (!EncodedModeApplies())
        return kvrMetricMIBase::ComputeHistogramMaskRegionOnTest(region, hist, total);
    const int L = GetLengthOfHistogramDim();
    // A null histogram is allocated zero-filled and becomes the caller's. Either kind of histogram
    // is cleared, so every error return leaves an all-zero histogram and a zero total.
    if (hist == nullptr)
        hist = new long double[static_cast<size_t>(L) * L]();
    for (int k = 0; k < L * L; ++k)
        hist[k] = 0;
    total = 0;
    if (!CoarseGridsFilled())
    {
        std::cerr << "error: region histogram of spatially encoded mutual information needs an evaluation first\n";
        return 0;
    }
    if (m_pImageTest == nullptr || m_pImageTest->IsEmpty() || region == nullptr || region->IsEmpty())
    {
        std::cerr << "error: region histogram needs a test image and a region image\n";
        return 0;
    }
    // Only the region's intensity centre is used here; the test image is
    // brought to the sampling spacing before the region bounds are taken.
    MatchTestSpacingToSampling();
    float c[4] = {0, 0, 0, 0};
    // The region's grey centre is taken in its own index space, moved to world coordinates and
    // then to test indices. The world copy c is kept as the kernel centre.
    region->ComputeGreyCentre(false);
    region->GetGreyCentre(c[0], c[1], c[2], c[3]);
    region->ImageToWorld(c);
    float ci[4] = {c[0], c[1], c[2], c[3]};
    m_pImageTest->WorldToImage(ci);
    for (int i = 0; i < 4; ++i)
    {
        if (!std::isfinite(ci[i]))
        {
            std::cerr << "error: centre of the region image is not a finite position of the test image\n";
            return 0;
        }
    }
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return 0;
    // The ROI is narrowed on x, y and z to a half-width r in test pixels equal to width * 0.5 *
    // 0.6 / spacing. For example, a 20 mm width at 2 mm spacing gives r = 3, so a centre at 50
    // yields [47, 53] intersected with the ROI. The t axis keeps the ROI bounds.
    const float* spacing = m_pImageTest->GetImageSpacing();
    const int n = m_iDimension < 3 ? m_iDimension : 3;
    for (int i = 0; i < n; ++i)
    {
        const double r = static_cast<double>(m_fSEMIKernelWidth[i]) * 0.5 * 0.6 / static_cast<double>(spacing[i]);
        if (ci[i] - r > from[i])
            from[i] = static_cast<float>(ci[i] - r);
        if (ci[i] + r < to[i])
            to[i] = static_cast<float>(ci[i] + r);
    }
    // The box corners become coarse indices truncated toward zero; PositionWeightedHistogram
    // clamps them into the grid afterwards.
    TestIndexToCoarse(from);
    TestIndexToCoarse(to);
    int fromIndex[4], toIndex[4];
    for (int i = 0; i < 4; ++i)
    {
        fromIndex[i] = TruncatedIndex(from[i]);
        toIndex[i] = TruncatedIndex(to[i]);
    }
    // No exclusion image is used. The centre is passed in world coordinates, matching the world
    // positions the kernel distance is measured from.
    EvaluateMMIpositionWeightedHistogram(fromIndex, toIndex, c, hist, total,
                                         static_cast<kvrImageDataT<short>*>(nullptr));
    // The float total is clamped before conversion. A NaN total also fails the comparison and so
    // returns INT_MAX.
    if (!(total < static_cast<long double>(INT_MAX)))
        return INT_MAX;
    return static_cast<int>(total);
}

template <class Skip>
int kvrMetricMI::PositionWeightedHistogram(int* from, int* to, const float* centre, long double* hist,
                                           long double& total, Skip skip)
{
    // The total is reset first, so every error return below reports zero.
    total = 0;
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    const int L = GetLengthOfHistogramDim();
    if (hist == nullptr || from == nullptr || to == nullptr || centre == nullptr)
    {
        std::cerr << "error: position weighted histogram needs a histogram, a box and a centre\n";
        return 0;
    }
    for (int k = 0; k < L * L; ++k)
        hist[k] = 0;
    if (!CoarseGridsFilled())
    {
        std::cerr << "error: position weighted histogram needs the spatially encoded sampling grid of an "
                     "evaluation first\n";
        return 0;
    }
    // The bin widths must be positive; a NaN width also fails this test.
    if (!(m_fBinWidthTest > 0) || !(m_fBinWidthRef > 0))
    {
        std::cerr << "error: position weighted histogram needs valid intensity ranges\n";
        return 0;
    }
    const int* size = m_imgMMITest.GetImageSize();
    // The clamping writes into the caller's from and to arrays.
    for (int i = 0; i < 4; ++i)
    {
        if (from[i] < 0)
            from[i] = 0;
        if (to[i] > size[i] - 1)
            to[i] = size[i] - 1;
    }
    const short* coarseTest = m_imgMMITest.GetImageData();
    const short* coarseRef = m_imgMMIRef.GetImageData();
    const float* coarseWeight = m_imgMMIWeight.GetImageData();
    int entered = 0;
    for (int t = from[3]; t <= to[3]; ++t)
        for (int z = from[2]; z <= to[2]; ++z)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int x = from[0]; x <= to[0]; ++x)
                {
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    m_imgMMITest.ImageToWorld(p);
                    // The skip callable may decide either from the coarse index or from the world
                    // position.
                    if (skip(x, y, z, t, static_cast<const float*>(p)))
                        continue;
                    // The distance is Euclidean over all four world coordinates, including t.
                    float sum = 0.0f;
                    for (int i = 0; i < 4; ++i)
                    {
                        const float d = p[i] - centre[i];
                        sum += d * d;
                    }
                    const float w = SEMIKernelDistanceToWeight(std::sqrt(sum));
                    const std::int64_t k = PixelOffset(size, x, y, z, t);
                    // Each point enters with its kernel weight multiplied by its stored sample
                    // weight.
                    EvaluateOnJointHistogram(total, hist, L, coarseTest[k], coarseRef[k],
                                             static_cast<long double>(w) * coarseWeight[k]);
                    ++entered;
                }
    // Counts per physical sampling cell.
    long double f = 1;
    // The scale factor is the product of the ratios of coarse spacing to sampling spacing. For
    // example, 4 mm coarse against 1 mm sampling in 3-D gives 64, so each coarse point counts as
    // 64 sampling cells.
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    for (int i = 0; i < n; ++i)
        f *= static_cast<long double>(m_fMMISamplePhysical[i] / m_fSamplingPhysical[i]);
    for (int k = 0; k < L * L; ++k)
        hist[k] *= f;
    total *= f;
    // The count includes points whose kernel weight was 0.
    return entered;
}

int kvrMetricMI::EvaluateMMIpositionWeightedHistogram(int* from, int* to, float* centre, long double* hist,
                                                      long double& total, kvrImageDataT<short>* exclude)
{
    // An empty exclusion image is treated as no exclusion.
    if (exclude != nullptr && exclude->IsEmpty())
        exclude = nullptr;
    return PositionWeightedHistogram(from, to, centre, hist, total,
                                     [exclude](int, int, int, int, const float* p) {
                                         if (exclude == nullptr)
                                             return false;
                                         float q[4] = {p[0], p[1], p[2], p[3]};
                                         exclude->WorldToImage(q);
                                         int index[4];
                                         const int* size = exclude->GetImageSize();
                                         for (int i = 0; i < 4; ++i)
                                         {
                                             // The nearest pixel is clamped into the image: limit the
                                             // position first so that rounding it is defined.
                                             float v = q[i];
                                             // The position is limited to [-1, size] so that
                                             // rounding it is defined; a NaN fails the first test
                                             // and becomes -1. A point is skipped when the
                                             // exclusion pixel it lands on is nonzero.
                                             if (!(v > -1.0f))
                                                 v = -1.0f;
                                             if (v > static_cast<float>(size[i]))
                                                 v = static_cast<float>(size[i]);
                                             index[i] = kvr::round(v);
                                         }
                                         return exclude->GetPixelGreyscaleClosest(index[0], index[1], index[2],
                                                                                  index[3]) != 0;
                                     });
}

int kvrMetricMI::EvaluateMMIpositionWeightedHistogram(int* from, int* to, float* centre, long double* hist,
                                                      long double& total, int* excludeFrom, int* excludeTo)
{
    // The box applies only when both corners are given. A point is skipped when every one of its
    // indices lies within [excludeFrom, excludeTo] inclusive. For example, with corners {2, 2, 0,
    // 0} and {4, 4, 0, 0}, point (3, 3, 0, 0) is skipped and (5, 3, 0, 0) is kept.
    const bool box = excludeFrom != nullptr && excludeTo != nullptr;
    return PositionWeightedHistogram(from, to, centre, hist, total,
                                     [box, excludeFrom, excludeTo](int x, int y, int z, int t, const float*) {
                                         if (!box)
                                             return false;
                                         const int index[4] = {x, y, z, t};
                                         for (int i = 0; i < 4; ++i)
                                             if (index[i] < excludeFrom[i] || index[i] > excludeTo[i])
                                                 return false;
                                         return true;
                                     });
}

float kvrMetricMI::SEMIKernelDistanceToWeight(float distance) const
{
    // Only the x width shapes the kernel; the y and z widths only bound the region box.
    const float W = m_fSEMIKernelWidth[0];
    // The support ends at W / 2 (a distance that is not a number has none).
    if (!(2.0f * distance < W))
        return 0.0f;
    switch (m_iSEMIKernelType)
    {
    case -1:
        // Cut at three standard deviations (sigma = W / 6).
        return static_cast<float>(kvr::NGaussian(6.0 * static_cast<double>(distance) / static_cast<double>(W)));
    case 0:
        return 1.0f;
    case 3:
        // The argument is scaled so that the support edge W / 2 maps to 2, the end of the cubic
        // B-spline's support.
        return kvr::BSpline(4.0f * distance / W);
    default:
        // Any other kernel type gives weight 0, so every point drops out of the histogram.
        std::cerr << "error: wrong entry calling semi distance to weight\n";
        return 0.0f;
    }
}

long double kvrMetricMI::ComputMMILocalRegionPDFValue(long double* hist, long double& total,
                                                      const long double* globalHist, long double globalTotal)
{
    const long double lambda = m_fMMILambda;
    const long double M = globalTotal;
    // The global histogram is required only when lambda is 2 or the global total is nonzero.
    if (hist == nullptr || (globalHist == nullptr && (lambda == 2 || M != 0)))
    {
        std::cerr << "error: local region mutual information needs a local and a global histogram\n";
        return 0;
    }
    const int L = GetLengthOfHistogramDim();
    if (lambda == 2)
    {
        // The local MI is taken before hist is changed. Afterwards hist holds the local and global
        // counts together with total N + M, and the result is the mean of the two MI values.
        const long double mi1 = GetMIValue(hist, total);
        total += M;
        AddHistogram(hist, globalHist, 1.0f);
        const long double mi2 = GetMIValue(hist, total);
        return (mi1 + mi2) * 0.5L;
    }
    if (M == 0)
        return GetMIValue(hist, total);
    const long double N = total;
    long double c = 0;
    if (N > 0 && lambda >= -1 && lambda <= 1)
    {
        const float l = m_fMMILambda < 0 ? -m_fMMILambda : m_fMMILambda;
        const float twoLambdaSquared = 2.0f * l * l;
        // c = 1 + 2l²N/(M+N) - l(M+2N)/(M+N), with l = |lambda|. For example, l = 0.5, N = 100 and
        // M = 300 give c = 1 + 0.125 - 0.625 = 0.5. l = 0 gives c = 1 (local only), and l = 1
        // gives c = N/(M+N), which pools the counts.
        c = 1 + twoLambdaSquared * N / (M + N) - static_cast<long double>(l) * (M + 2 * N) / (M + N);
    }
    // Without local counts (N not above 0) the global distribution stands alone.
    for (int k = 0; k < L * L; ++k)
    {
        // Skipping the local term when c is 0 avoids dividing by N = 0. Each cell becomes a
        // probability: c times the local frequency plus (1 - c) times the global frequency.
        const long double local = c != 0 ? c * hist[k] / N : 0;
        hist[k] = local + (1 - c) * globalHist[k] / M;
    }
    // The cells are now probabilities, so the total is set to 1.
    total = 1;
    return GetMIValue(hist, total);
}
