// Mutual information with the spatially encoded mode: the global mode against
// the base metric and a direct histogram, the coarse grids, the kernel, the
// position-weighted histograms against a brute force, and the blending of a
// local histogram with the global one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMI.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace
{
// Gives access to the kernel settings, which have no setters.
class KernelMI : public kvrMetricMI
{
public:
    // Writes one width into all three axes of the kernel and sets the kernel type. The kernel
    // tests use type -1 for the Gaussian, 0 for the box and 3 for the B-spline.
    void SetKernel(float width, int type)
    {
        for (int i = 0; i < 3; ++i)
            m_fSEMIKernelWidth[i] = width;
        m_iSEMIKernelType = type;
    }
};

// Compares the first 10 bytes of the two long doubles, so equality is of the stored bits rather
// than of the values. Bytes after the 10th do not take part.
bool SameBits(long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; }

// Both fills are non-negative before the modulo, since x, y and z are never negative. TestValue
// therefore lies in 40..89 and RefValue in -10..29. For example, TestValue(1, 2, 3) = 40 + 120 %
// 50 = 60 and RefValue(1, 2, 3) = -10 + 72 % 40 = 22.
short TestValue(int x, int y, int z) { return static_cast<short>(40 + (x * 7 + y * 13 + z * 29) % 50); }
short RefValue(int x, int y, int z) { return static_cast<short>(-10 + (x * 11 + y * 5 + z * 17) % 40); }

// Quiet metric runs.
class MetricMI : public ::testing::Test
{
protected:
    // Saves the global verbosity and silences it for the test; TearDown puts the saved value back,
    // so other tests see the setting unchanged.
    void SetUp() override
    {
        saved_ = glbVerboseOutput;
        glbVerboseOutput = 0;
    }
    void TearDown() override { glbVerboseOutput = saved_; }

    // Images, model and transformation bound to a metric.
    struct Pair
    {
        // Owns everything a metric points to, so a Pair must outlive the metric bound to it.
        kvrImageDataT<short> test, ref;
        kvrImageModelingLinearT<short, float> model;
        kvrTransformMatrix transform;
    };
    // Both images get the same size and 1 mm spacing, and the transform is the identity. Test
    // voxel (x, y, z) therefore maps onto reference voxel (x, y, z). The fourth lambda argument is
    // the time index and is ignored.
    static void MakePair(Pair& p, const int* size)
    {
        const float spacing[3] = {1, 1, 1};
        kvrtest::MakeImage(p.test, 3, size, spacing, [](int x, int y, int z, int) { return TestValue(x, y, z); });
        kvrtest::MakeImage(p.ref, 3, size, spacing, [](int x, int y, int z, int) { return RefValue(x, y, z); });
        p.transform.SetTransformIdentity();
    }
    // Uses the one linear model for both images and samples every spatial axis at `sampling` mm,
    // with 1 on the fourth axis. A failed ASSERT returns only from this helper, not from the
    // calling test.
    static void Bind(kvrMetricMIBase& m, Pair& p, float sampling)
    {
        m.SetDimension(p.test.GetDimension());
        ASSERT_TRUE(m.SetImage(&p.test, &p.ref));
        ASSERT_TRUE(m.SetImageModelingType(&p.model, &p.model));
        m.SetTransform(&p.transform);
        m.SetSamplingPhysical(sampling, sampling, sampling, 1);
    }

    int saved_ = 1;
};

// Mutual information of a histogram of L x L cells, computed directly.
double DirectMI(const std::vector<double>& h, int L, bool normalised)
{
    // `h` is row-major: row i is the test bin and column j is the reference bin. Entropies use the
    // natural log, and empty cells are skipped, so 0 log 0 counts as 0. For two diagonal cells of
    // equal count, HT = HR = HJ = ln 2, which gives ln 2 plain or 2 normalised.
    double n = 0;
    for (double c : h)
        n += c;
    std::vector<double> rows(L, 0.0), cols(L, 0.0);
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j)
        {
            rows[i] += h[i * L + j];
            cols[j] += h[i * L + j];
        }
    const auto entropy = [n](const std::vector<double>& v) {
        double H = 0;
        for (double c : v)
            if (c > 0)
                H -= (c / n) * std::log(c / n);
        return H;
    };
    const double HT = entropy(rows), HR = entropy(cols), HJ = entropy(h);
    return normalised ? (HT + HR) / HJ : HT + HR - HJ;
}

// Adds one pair of intensities with weight w to a histogram the way a
// B-spline Parzen window spreads it (4 x 4 cells) or a plain histogram counts
// it, with the metric's ranges and bins.
void Spread(std::vector<double>& h, const kvrMetricMIBase& m, double t, double r, double w)
{
    // In B-spline mode a sample writes rows and columns i .. i + 3, so L must be at least B + 3.
    // In plain mode it writes cell (i, j) directly.
    const int B = m.GetNumberOfHistogramBins();
    const int L = m.GetLengthOfHistogramDim();
    const int* rt = m.GetIntensityRangeTest();
    const int* rr = m.GetIntensityRangeRef();
    const auto bin = [B](double v, const int* range, int& i, double& frac) {
        // The value is clamped into [range[0], range[1] - 1]. The bin width is computed in long
        // double and narrowed to float, so bin edges follow a float width. For a range of 40..90
        // with 8 bins, the width is 6.25, and v = 60 gives f = 3.2, i = 3 and frac = 0.2.
        v = std::min(std::max(v, static_cast<double>(range[0])), static_cast<double>(range[1] - 1));
        const float width = static_cast<float>((static_cast<long double>(range[1]) - range[0]) / B);
        const double f = (v - range[0]) / width;
        // Because v < range[1], f stays below B, and the clamp keeps i within 0..B-1 even after
        // float rounding. frac is the offset inside the bin that drives the spline weights.
        i = std::min(std::max(static_cast<int>(f), 0), B - 1);
        frac = f - i;
    };
    int i, j;
    double ft, fr;
    bin(t, rt, i, ft);
    bin(r, rr, j, fr);
    if (m.GetPDFType() != kvr::PDFType_ParzenWindow_BSpline)
    {
        h[i * L + j] += w;
        return;
    }
    // Offsets a and b run from -1 to 2 around the bin. Writing to row i + 1 + a shifts everything
    // by one, so a = -1 lands on row i and no index goes negative. Each cell gets the product of
    // the two spline weights at the distances ft - a and fr - b.
    for (int a = -1; a <= 2; ++a)
        for (int b = -1; b <= 2; ++b)
            h[(i + 1 + a) * L + (j + 1 + b)] +=
                w * kvr::BSpline(static_cast<float>(ft - a)) * kvr::BSpline(static_cast<float>(fr - b));
}

// Brute-force position-weighted histogram over the coarse grids of `m`: every
// coarse point in [from, to] that `skip` keeps, with a Gaussian kernel of
// width W around `centre`, scaled to counts per sampling cell.
std::vector<double> BruteHistogram(const kvrMetricMI& m, const int* from, const int* to, const float* centre, float W,
                                   const std::function<bool(int, int, int, int, const float*)>& skip,
                                   const float* sampling, double& total)
{
    // Reads the metric's coarse grids, so these must be filled by ComputeConstanceForGradient
    // before the call. Refused points on them hold the range minima.
    const kvrImageDataT<short>& ct = m.GetMMITestImage();
    const kvrImageDataT<short>& cr = m.GetMMIRefImage();
    const int L = m.GetLengthOfHistogramDim();
    std::vector<double> h(static_cast<size_t>(L) * L, 0.0);
    const int* size = ct.GetImageSize();
    // The box is clipped to the coarse image on every axis, including time. Unlike the evaluator,
    // this leaves from and to unchanged.
    for (int t = std::max(from[3], 0); t <= std::min(to[3], size[3] - 1); ++t)
        for (int z = std::max(from[2], 0); z <= std::min(to[2], size[2] - 1); ++z)
            for (int y = std::max(from[1], 0); y <= std::min(to[1], size[1] - 1); ++y)
                for (int x = std::max(from[0], 0); x <= std::min(to[0], size[0] - 1); ++x)
                {
                    // The index is turned into world coordinates through the coarse grid's
                    // geometry, and `skip` sees both the index and the world point. The distance
                    // then uses all four components, the time one included.
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    ct.ImageToWorld(p);
                    if (skip(x, y, z, t, p))
                        continue;
                    double d2 = 0;
                    for (int i = 0; i < 4; ++i)
                        d2 += (static_cast<double>(p[i]) - centre[i]) * (static_cast<double>(p[i]) - centre[i]);
                    const double d = std::sqrt(d2);
                    // Gaussian with sigma W / 6, cut off at d = W / 2, which is three sigma. At d
                    // = W / 6 the weight is exp(-0.5); at d = W / 2 it is exactly 0.
                    const double w = 2 * d < W ? std::exp(-0.5 * (6 * d / W) * (6 * d / W)) : 0.0;
                    Spread(h, m, ct.GetPixelGreyscale(x, y, z, t), cr.GetPixelGreyscale(x, y, z, t), w);
                }
    // Scales by the ratio of coarse spacing to sampling spacing over the metric's dimension. With
    // a 2 mm coarse grid and 1 mm sampling in 3-D, this gives 2 * 2 * 2 = 8 counts per coarse
    // point.
    double f = 1;
    for (int i = 0; i < m.GetDimension(); ++i)
        f *= m.GetMMISamplePhysical()[i] / sampling[i];
    total = 0;
    for (double& c : h)
    {
        c *= f;
        total += c;
    }
    return h;
}

// The tolerance is absolute at 1e-6 times the histogram total, so larger histograms allow
// proportionally larger cell errors. The ASSERT stops at the first cell out of tolerance and names
// it.
void ExpectHistogramsNear(const std::vector<double>& expected, const long double* actual, double scale)
{
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_NEAR(static_cast<double>(actual[k]), expected[k], 1e-6 * scale) << "cell " << k;
}

// ---------------------------------------------------------------------------
// Global mode
// ---------------------------------------------------------------------------

TEST_F(MetricMI, GlobalModeGivesTheBaseValueToTheLastBitOnTheBrainSlices)
{
    // KVR_DATA_DIR comes from the build and points at the test data directory.
    const std::string dir = std::string(KVR_DATA_DIR) + "/brain2d/";
    kvrImageDataT<short> t1, pd;
    ASSERT_TRUE(kvr::OpenImage(&t1, dir + "t1_border20.nii.gz"));
    ASSERT_TRUE(kvr::OpenImage(&pd, dir + "pd_border20.nii.gz"));
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix transform;
    transform.SetTransformIdentity();
    // A small shift so that samples fall between pixels.
    transform.SetParameterValue(3, 1.3f);
    transform.SetParameterValue(7, -0.7f);
    // Covers every combination of two PDF types and two MI types. The blending test checks type 2
    // against the normalised form (HT + HR) / HJ.
    for (int pdf : {1, 2})
        for (int type : {1, 2})
        {
            kvrMetricMI mi;
            kvrMetricMIBase base;
            // Applies one configuration to both metrics through the base pointer, so the only
            // difference between them is the class.
            for (kvrMetricMIBase* m : {static_cast<kvrMetricMIBase*>(&mi), &base})
            {
                m->SetDimension(t1.GetDimension());
                ASSERT_TRUE(m->SetImage(&t1, &pd));
                ASSERT_TRUE(m->SetImageModelingType(&model, &model));
                m->SetTransform(&transform);
                m->SetSamplingPhysical(2, 2, 2, 1);
                m->SetPDFType(static_cast<kvr::TypeHistogramCompute>(pdf));
                m->SetMIType(static_cast<kvr::TypeMutualInformation>(type));
            }
            long double a = 0, b = 0;
            // GetValue returns the number of samples used. More than 1000 makes sure the shifted
            // slices overlap substantially, and the counts must agree before the values are
            // compared bit for bit.
            const int na = mi.GetValue(a);
            const int nb = base.GetValue(b);
            EXPECT_GT(na, 1000);
            EXPECT_EQ(na, nb);
            EXPECT_GT(a, 0);
            EXPECT_TRUE(SameBits(a, b)) << "pdf " << pdf << " type " << type << ": " << static_cast<double>(a)
                                        << " vs " << static_cast<double>(b);
        }
}

TEST_F(MetricMI, GlobalModeMatchesDirectHistogram)
{
    // The encoded computations need -1 <= lambda < 0: the mode switch alone or
    // another lambda keeps the global estimate.
    struct Case
    {
        bool mmi;
        float lambda;
    };
    // None of these cases has the mode switched on with -1 <= lambda < 0. Each one must therefore
    // give the plain global estimate.
    const Case cases[] = {{false, 1.0f}, {true, 0.5f}, {true, 1.0f}, {false, -0.5f}};
    const int size[3] = {8, 6, 4};
    for (const Case& c : cases)
    {
        Pair p;
        MakePair(p, size);
        kvrMetricMI mi;
        Bind(mi, p, 1);
        mi.SetPDFType(kvr::PDFType_Histogram);
        mi.SetMIType(kvr::MIType_MutualInformation);
        ASSERT_TRUE(mi.SetNumberOfHistogramBins(8));
        mi.SetMMI(c.mmi);
        mi.SetMMILambda(c.lambda);
        long double value = 0;
        // 1 mm sampling on a 1 mm image counts every voxel: 8 * 6 * 4 = 192.
        EXPECT_EQ(mi.GetValue(value), size[0] * size[1] * size[2]);

        // With the plain histogram and 8 bins the cells form an 8 x 8 grid. Spread bins each voxel
        // pair exactly as the metric does.
        std::vector<double> h(64, 0.0);
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x)
                    Spread(h, mi, TestValue(x, y, z), RefValue(x, y, z), 1);
        EXPECT_NEAR(static_cast<double>(value), DirectMI(h, 8, false), 1e-12) << c.mmi << " " << c.lambda;
        EXPECT_GT(value, 0.01);

        // The base metric on the same pair gives the same value.
        Pair q;
        MakePair(q, size);
        kvrMetricMIBase base;
        Bind(base, q, 1);
        base.SetPDFType(kvr::PDFType_Histogram);
        base.SetMIType(kvr::MIType_MutualInformation);
        ASSERT_TRUE(base.SetNumberOfHistogramBins(8));
        long double baseValue = 0;
        base.GetValue(baseValue);
        EXPECT_TRUE(SameBits(value, baseValue));
    }
}

TEST_F(MetricMI, TypeStringsTellTheModesApart)
{
    kvrMetricMI plain, encoded;
    encoded.SetMMI(true);
    // The type string records the mode. The base class accepts both modes, but each kvrMetricMI
    // rejects the other mode.
    EXPECT_EQ(plain.GetMetricType(), "_MIBase_MI__MI_");
    EXPECT_EQ(encoded.GetMetricType(), "_MIBase_MI__SEMI_MI_");
    EXPECT_TRUE(encoded.GetIsMMI());
    EXPECT_FALSE(plain.GetIsMMI());
    kvrMetricMIBase base;
    EXPECT_TRUE(base.IsThisMetricType(&encoded));
    EXPECT_TRUE(base.IsThisMetricType(&plain));
    EXPECT_FALSE(plain.IsThisMetricType(&encoded));
    EXPECT_FALSE(encoded.IsThisMetricType(&plain));

    // A copy keeps the mode, the blending parameter and the coarse spacing.
    encoded.SetDimension(3);
    encoded.SetMMILambda(-0.25f);
    const float spacing[3] = {3, 5, 6};
    ASSERT_TRUE(encoded.SetMMISamplePhysical(spacing));
    kvrMetricBase* copy = nullptr;
    // CloneTo allocates a new object through the base pointer; the caller owns it and deletes it
    // at the end.
    encoded.CloneTo(copy);
    ASSERT_NE(copy, nullptr);
    auto* mi = dynamic_cast<kvrMetricMI*>(copy);
    ASSERT_NE(mi, nullptr);
    EXPECT_TRUE(mi->GetIsMMI());
    EXPECT_EQ(mi->GetMMILambda(), -0.25f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mi->GetMMISamplePhysical()[i], spacing[i]);
    delete copy;
}

// ---------------------------------------------------------------------------
// Encoded mode: coarse grids
// ---------------------------------------------------------------------------

TEST_F(MetricMI, CoarseGridHoldsSampledPairsAndRangeMinimaWhereRefused)
{
    // Test 9 x 9 x 5 at 1 mm, coarse grid at 4 mm: 3 x 3 x 2 points at world
    // (4i, 4j, 4k). Refused points (reference mask, or mapped outside the
    // reference image) keep the pair of range minima with weight 1.
    struct Case
    {
        const char* name;
        bool refMask;     // reference mask admitting world x < 6 only
        float shiftX;     // translation of the mapping along x
        int refused;
    };
    // With the mask, only world x = 0 and 4 are admitted, so the column at x = 8 is refused: 1 * 3
    // * 2 = 6 points. With a shift of 6, the mapped x values are 6, 10 and 14, and only 6 falls
    // inside the 0..8 reference, so 2 * 3 * 2 = 12 points are refused.
    const Case cases[] = {
        {"plain", false, 0, 0}, {"reference mask", true, 0, 6}, {"outside reference", false, 6, 12}};
    const int size[3] = {9, 9, 5};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pair p;
        MakePair(p, size);
        kvrImageDataT<short> mask;
        const float spacing[3] = {1, 1, 1};
        // The mask is 1 where the voxel index is below 6; at 1 mm spacing with origin 0 that is
        // world x < 6.
        kvrtest::MakeImage(mask, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x < 6); });
        p.transform.SetParameterValue(3, c.shiftX);
        kvrMetricMI mi;
        Bind(mi, p, 1);
        if (c.refMask)
            mi.SetMaskImage(nullptr, &mask);
        mi.SetMMI(true);
        mi.SetMMILambda(-0.5f);
        // This is the call that fills the coarse grids; the grids are read only after it.
        EXPECT_EQ(mi.ComputeConstanceForGradient(), 1);

        const kvrImageDataT<short>& ct = mi.GetMMITestImage();
        const kvrImageDataT<short>& cr = mi.GetMMIRefImage();
        const kvrImageDataT<float>& cw = mi.GetMMIWeightImage();
        ASSERT_FALSE(ct.IsEmpty());
        // At 4 mm, world x and y span 0..8, giving points 0, 4 and 8, and z spans 0..4, giving 0
        // and 4. That yields 3 x 3 x 2 points with one time point.
        const int* s = ct.GetImageSize();
        EXPECT_EQ(s[0], 3);
        EXPECT_EQ(s[1], 3);
        EXPECT_EQ(s[2], 2);
        EXPECT_EQ(s[3], 1);
        EXPECT_EQ(ct.GetImageSpacing()[0], 4.0f);
        EXPECT_EQ(ct.GetImageSpacing()[2], 4.0f);
        const int lowT = mi.GetIntensityRangeTest()[0], lowR = mi.GetIntensityRangeRef()[0];
        int refused = 0;
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i)
                {
                    // A point is admitted when its mapped x is inside the reference (index at most
                    // 8) and, with the mask, below 6. With the identity in y and z, only x
                    // decides.
                    const int wx = 4 * i;
                    const int mx = wx + static_cast<int>(c.shiftX);
                    const bool admitted = (!c.refMask || mx < 6) && mx <= 8;
                    refused += !admitted;
                    // The weight is 1 at every coarse point, refused ones included; refusal shows
                    // only in the intensities.
                    EXPECT_EQ(cw.GetPixelGreyscale(i, j, k, 0), 1.0f);
                    EXPECT_EQ(ct.GetPixelGreyscale(i, j, k, 0), admitted ? TestValue(wx, 4 * j, 4 * k) : lowT)
                        << i << "," << j << "," << k;
                    EXPECT_EQ(cr.GetPixelGreyscale(i, j, k, 0), admitted ? RefValue(mx, 4 * j, 4 * k) : lowR)
                        << i << "," << j << "," << k;
                }
        EXPECT_EQ(refused, c.refused);

        // The reported measure is whatever the last histogram evaluation left:
        // the count of an encoded evaluation is 1.
        long double value = -1;
        EXPECT_EQ(mi.GetValue(value), 1);
    }
}

TEST_F(MetricMI, HistogramIsScaledToCountsPerSamplingCell)
{
    // 2 mm sampling, 4 mm coarse grid, 3-D: f = 2 * 2 * 2 = 8. The test image
    // is brought to the 2 mm sampling first (9 -> 5 pixels per axis), which
    // gives a 3 x 3 x 2 coarse grid; with the default (unbounded) kernel every
    // point weighs 1.
    const int size[3] = {9, 9, 5};
    Pair p;
    MakePair(p, size);
    kvrMetricMI mi;
    // Sampling at 2 mm replaces the bound test image in place, which the next check confirms
    // through p.test itself. No coarse spacing is set here, yet the grid comes out at 4 mm.
    Bind(mi, p, 2);
    mi.SetMMI(true);
    mi.SetMMILambda(-1.0f);
    ASSERT_EQ(mi.ComputeConstanceForGradient(), 1);
    EXPECT_EQ(p.test.GetImageSpacing()[0], 2.0f);
    const int* s = mi.GetMMITestImage().GetImageSize();
    // The 3 * 3 * 2 coarse points.
    ASSERT_EQ(s[0] * s[1] * s[2], 18);
    const int L = mi.GetLengthOfHistogramDim();
    // Filled with -1 so that any cell the call fails to overwrite shows up in the sum.
    std::vector<long double> hist(static_cast<size_t>(L) * L, -1);
    // The box deliberately reaches beyond the grid on every spatial axis, to check the in-place
    // clamping.
    int from[4] = {-5, -5, -5, 0}, to[4] = {99, 99, 99, 0};
    float centre[4] = {4, 4, 2, 0};
    long double total = 0;
    // The null pointer is cast to select the overload that takes an exclusion image; with no
    // exclusion, all 18 points are entered.
    EXPECT_EQ(mi.EvaluateMMIpositionWeightedHistogram(from, to, centre, hist.data(), total,
                                                      static_cast<kvrImageDataT<short>*>(nullptr)),
              18);
    // Every point weighs 1 and counts f = 8, so the total is 8 * 18 = 144.
    EXPECT_NEAR(static_cast<double>(total), 8.0 * 18, 1e-9);
    long double sum = 0;
    for (long double c : hist)
        sum += c;
    // The Parzen weights of one sample add up to 1 within float precision.
    EXPECT_NEAR(static_cast<double>(sum), 8.0 * 18, 1e-5);
    // The box was clamped to the grid in place.
    EXPECT_EQ(from[0], 0);
    EXPECT_EQ(to[0], 2);
    EXPECT_EQ(to[2], 1);
}

TEST_F(MetricMI, KernelWeights)
{
    struct Case
    {
        int type;
        float distance;
        float weight;
        float tolerance;
        bool error;
    };
    // With W = 30, the Gaussian has sigma 5 and support ending at 15. Just inside 15, 6d / W is 3
    // and the weight is exp(-4.5). Type 3 reaches the B-spline at 1 when d = 7.5, so its argument
    // is 4d / W.
    const float W = 30.0f;
    const Case cases[] = {
        {-1, 15.0f, 0.0f, 0.0f, false},                                          // support ends at W / 2
        {-1, std::nextafter(15.0f, 0.0f), 0.011109f, 1e-5f, false},                // exp(-4.5) just inside
        {-1, 0.0f, 1.0f, 0.0f, false},
        {-1, 5.0f, static_cast<float>(std::exp(-0.5)), 1e-6f, false},            // one sigma (W / 6)
        {0, 14.9f, 1.0f, 0.0f, false},                                           // box
        {0, 15.0f, 0.0f, 0.0f, false},
        {3, 7.5f, 1.0f / 6.0f, 1e-6f, false},                                    // B-spline at 1
        {3, 0.0f, 2.0f / 3.0f, 1e-6f, false},
        {7, 1.0f, 0.0f, 0.0f, true},                                             // unknown type
    };
    for (const Case& c : cases)
    {
        KernelMI mi;
        mi.SetKernel(W, c.type);
        // stderr is captured around each call so that only type 7 is seen to print its error,
        // while the weight is 0.
        testing::internal::CaptureStderr();
        const float w = mi.SEMIKernelDistanceToWeight(c.distance);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NEAR(w, c.weight, c.tolerance) << "type " << c.type << " d " << c.distance;
        EXPECT_EQ(err, c.error ? "error: wrong entry calling semi distance to weight\n" : "");
    }
    // The construction defaults weigh every distance 1 within float precision.
    kvrMetricMI defaults;
    // A default-built metric gives weight 1 even at 1000 mm, so the kernel plays no part unless it
    // is set.
    EXPECT_EQ(defaults.SEMIKernelDistanceToWeight(1000.0f), 1.0f);
}

// ---------------------------------------------------------------------------
// Encoded mode: position-weighted histograms
// ---------------------------------------------------------------------------

TEST_F(MetricMI, PositionWeightedHistogramMatchesBruteForce)
{
    // Test 13 x 13 x 9 at 1 mm, coarse grid at 2 mm (7 x 7 x 5), f = 8, a
    // Gaussian kernel of 10 mm around (6, 5, 4) mm.
    const int size[3] = {13, 13, 9};
    // At 2 mm, world 0..12 gives 7 points and world 0..8 gives 5, so 7 * 7 * 5 = 245 coarse
    // points.
    Pair p;
    MakePair(p, size);
    KernelMI mi;
    Bind(mi, p, 1);
    mi.SetMMI(true);
    mi.SetMMILambda(-0.5f);
    mi.SetKernel(10.0f, -1);
    ASSERT_TRUE(mi.SetNumberOfHistogramBins(12));
    const float coarse[3] = {2, 2, 2};
    ASSERT_TRUE(mi.SetMMISamplePhysical(coarse));
    ASSERT_EQ(mi.ComputeConstanceForGradient(), 1);
    ASSERT_EQ(mi.GetMMITestImage().GetImageSize()[0], 7);

    kvrImageDataT<short> exclusion;
    const float spacing[3] = {1, 1, 1};
    // In world mm, the exclusion covers x in {8, 10, 12} and y in {0, 2, 4, 6} at every z on the
    // coarse grid: 3 * 4 * 5 = 60 points.
    kvrtest::MakeImage(exclusion, 3, size, spacing,
                       [](int x, int y, int, int) { return static_cast<short>(x >= 8 && y <= 6); });
    // In coarse indices, the box covers x 2..3, y 1..4 and z 0..2: 2 * 4 * 3 = 24 points.
    const int exFrom[4] = {2, 1, 0, 0}, exTo[4] = {3, 4, 2, 0};
    const float sampling[4] = {1, 1, 1, 1};
    float centre[4] = {6, 5, 4, 0};
    const int L = mi.GetLengthOfHistogramDim();

    enum Exclusion { kNone, kBox, kImage };
    for (Exclusion e : {kNone, kBox, kImage})
    {
        SCOPED_TRACE(e);
        // The evaluator may clamp from and to in place, so the brute force gets its own copies, bf
        // and bt. The box goes in as the copies ef and et, which keeps the originals used by
        // `skip` intact.
        int from[4] = {0, 0, 0, 0}, to[4] = {6, 6, 4, 0};
        int bf[4] = {0, 0, 0, 0}, bt[4] = {6, 6, 4, 0};
        std::vector<long double> hist(static_cast<size_t>(L) * L, 0);
        long double total = 0;
        int ef[4] = {exFrom[0], exFrom[1], exFrom[2], exFrom[3]}, et[4] = {exTo[0], exTo[1], exTo[2], exTo[3]};
        int entered = 0;
        if (e == kImage)
            entered = mi.EvaluateMMIpositionWeightedHistogram(from, to, centre, hist.data(), total, &exclusion);
        else if (e == kBox)
            entered = mi.EvaluateMMIpositionWeightedHistogram(from, to, centre, hist.data(), total, ef, et);
        else
            entered = mi.EvaluateMMIpositionWeightedHistogram(from, to, centre, hist.data(), total,
                                                              static_cast<int*>(nullptr), static_cast<int*>(nullptr));
        // Mirrors each exclusion: the box is tested on coarse indices and the image on world
        // coordinates.
        const auto skip = [&](int x, int y, int z, int, const float* world) {
            if (e == kBox)
                return x >= exFrom[0] && x <= exTo[0] && y >= exFrom[1] && y <= exTo[1] && z >= exFrom[2] &&
                       z <= exTo[2];
            if (e == kImage)
                return world[0] >= 8 && world[1] <= 6; // the exclusion image's pixels are 1 mm, origin 0
            return false;
        };
        double expectedTotal = 0;
        const std::vector<double> expected = BruteHistogram(mi, bf, bt, centre, 10.0f, skip, sampling, expectedTotal);
        const int all = 7 * 7 * 5;
        // The entered count is 245, less 24 for the box or 60 for the image.
        EXPECT_EQ(entered, e == kNone ? all : (e == kBox ? all - 2 * 4 * 3 : all - 3 * 4 * 5));
        EXPECT_GT(expectedTotal, 1.0);
        // The totals must agree to within a relative 1e-6.
        EXPECT_NEAR(static_cast<double>(total), expectedTotal, 1e-6 * expectedTotal);
        ExpectHistogramsNear(expected, hist.data(), expectedTotal);
    }
}

TEST_F(MetricMI, RegionHistogramOnTheBrainSliceMatchesBruteForce)
{
    const std::string dir = std::string(KVR_DATA_DIR) + "/brain2d/";
    kvrImageDataT<short> t1, pd, mask;
    ASSERT_TRUE(kvr::OpenImage(&t1, dir + "t1_border20.nii.gz"));
    ASSERT_TRUE(kvr::OpenImage(&pd, dir + "pd_border20.nii.gz"));
    ASSERT_TRUE(kvr::OpenImage(&mask, dir + "mask_border20.nii.gz"));
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix identity;
    identity.SetTransformIdentity();
    // With W = 80 the Gaussian support has a radius of 40 mm.
    const float W = 80.0f;
    KernelMI mi;
    mi.SetDimension(t1.GetDimension());
    ASSERT_TRUE(mi.SetImage(&t1, &pd));
    ASSERT_TRUE(mi.SetImageModelingType(&model, &model));
    mi.SetTransform(&identity);
    const float* spacing = t1.GetImageSpacing();
    // Sampling at the image's own spacing leaves t1 unresampled, so its geometry can be reused for
    // the brute force.
    mi.SetSamplingPhysical(spacing[0], spacing[1], spacing[2], 1);
    mi.SetMMI(true);
    mi.SetMMILambda(-1.0f);
    mi.SetKernel(W, -1);
    ASSERT_EQ(mi.ComputeConstanceForGradient(), 1);

    long double* hist = nullptr;
    long double total = 0;
    // The call allocates the histogram itself; the test frees it with delete[].
    const int count = mi.ComputeHistogramMaskRegionOnTest(&mask, hist, total);
    ASSERT_NE(hist, nullptr);

    // Brute force: the mask's intensity centre, the test region clipped to
    // 0.3 W around it, the coarse points inside with their kernel weights.
    const int* ms = mask.GetImageSize();
    double sum[3] = {0, 0, 0}, wsum = 0;
    for (int z = 0; z < ms[2]; ++z)
        for (int y = 0; y < ms[1]; ++y)
            for (int x = 0; x < ms[0]; ++x)
            {
                const double v = mask.GetPixelGreyscale(x, y, z, 0);
                sum[0] += v * x;
                sum[1] += v * y;
                sum[2] += v * z;
                wsum += v;
            }
    ASSERT_GT(wsum, 0);
    float centre[4] = {static_cast<float>(sum[0] / wsum), static_cast<float>(sum[1] / wsum),
                       static_cast<float>(sum[2] / wsum), 0};
    mask.ImageToWorld(centre);
    // The centre goes to t1 index coordinates, where the radius 0.3 W in mm is divided by the
    // spacing to give voxels, and the box is clipped to the image.
    float ci[4] = {centre[0], centre[1], centre[2], centre[3]};
    t1.WorldToImage(ci);
    const int* ts = t1.GetImageSize();
    float lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
    const int dim = t1.GetDimension();
    // Only the image's axes are bounded; any others stay at 0.
    for (int i = 0; i < dim; ++i)
    {
        hi[i] = static_cast<float>(ts[i] - 1);
        const double r = W * 0.3 / spacing[i];
        lo[i] = static_cast<float>(std::max<double>(lo[i], ci[i] - r));
        hi[i] = static_cast<float>(std::min<double>(hi[i], ci[i] + r));
    }
    int from[4], to[4];
    // Each corner goes from t1 index to world and then to coarse-grid index. The cast below
    // truncates toward zero.
    for (float* c : {lo, hi})
    {
        t1.ImageToWorld(c);
        mi.GetMMITestImage().WorldToImage(c);
    }
    for (int i = 0; i < 4; ++i)
    {
        from[i] = static_cast<int>(lo[i]);
        to[i] = static_cast<int>(hi[i]);
    }
    const float sampling[4] = {spacing[0], spacing[1], spacing[2], 1};
    double expectedTotal = 0;
    const std::vector<double> expected = BruteHistogram(
        mi, from, to, centre, W, [](int, int, int, int, const float*) { return false; }, sampling, expectedTotal);
    EXPECT_GT(expectedTotal, 100.0);
    EXPECT_NEAR(static_cast<double>(total), expectedTotal, 1e-6 * expectedTotal);
    // The returned count is the integer part of the weighted total.
    EXPECT_EQ(count, static_cast<int>(total));
    ExpectHistogramsNear(expected, hist, expectedTotal);
    // The region served only to find the centre: the test mask is unchanged.
    EXPECT_EQ(mi.GetMaskImageTest(), nullptr);
    delete[] hist;
}

TEST_F(MetricMI, HistogramsBeforeTheCoarseGridsAreFilledAreRefused)
{
    const int size[3] = {9, 9, 5};
    Pair p;
    MakePair(p, size);
    kvrMetricMI mi;
    Bind(mi, p, 1);
    mi.SetMMI(true);
    mi.SetMMILambda(-0.5f);
    const int L = mi.GetLengthOfHistogramDim();
    // The histogram is prefilled with 3 and the total with 5, so the zeroing on refusal is
    // visible.
    std::vector<long double> hist(static_cast<size_t>(L) * L, 3);
    int from[4] = {0, 0, 0, 0}, to[4] = {2, 2, 1, 0};
    float centre[4] = {0, 0, 0, 0};
    long double total = 5;

    testing::internal::CaptureStderr();
    // The coarse grids are still empty, so every histogram call prints an error, returns 0 and
    // zeroes the total.
    EXPECT_EQ(mi.EvaluateMMIpositionWeightedHistogram(from, to, centre, hist.data(), total,
                                                      static_cast<kvrImageDataT<short>*>(nullptr)),
              0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    EXPECT_EQ(total, 0);
    for (long double c : hist)
        ASSERT_EQ(c, 0);

    total = 5;
    testing::internal::CaptureStderr();
    // The box overload is refused the same way; passing from and to as the exclusion box as well
    // does not matter.
    EXPECT_EQ(mi.EvaluateMMIpositionWeightedHistogram(from, to, centre, hist.data(), total, from, to), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    EXPECT_EQ(total, 0);

    kvrImageDataT<short> region;
    const float spacing[3] = {1, 1, 1};
    kvrtest::MakeImage(region, 3, size, spacing, [](int, int, int, int) { return short(1); });
    long double* h = nullptr;
    total = 5;
    testing::internal::CaptureStderr();
    // The histogram is still allocated on refusal, so it must be freed.
    EXPECT_EQ(mi.ComputeHistogramMaskRegionOnTest(&region, h, total), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    EXPECT_EQ(total, 0);
    ASSERT_NE(h, nullptr);
    delete[] h;

    // After an evaluation, a missing region gives 0 rather than a dereference.
    ASSERT_EQ(mi.ComputeConstanceForGradient(), 1);
    h = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mi.ComputeHistogramMaskRegionOnTest(nullptr, h, total), 0);
    // The captured output is discarded; only the return value is checked.
    testing::internal::GetCapturedStderr();
    delete[] h;
}

TEST_F(MetricMI, CoarseSpacingMustBePositiveAndFinite)
{
    kvrMetricMI mi;
    mi.SetDimension(3);
    const float good[3] = {2, 3, 5};
    ASSERT_TRUE(mi.SetMMISamplePhysical(good));
    // The bad value is placed on one axis. Each one is rejected with an error, and the earlier
    // spacing stays in place.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        const float spacing[3] = {1, bad, 1};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mi.SetMMISamplePhysical(spacing));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(mi.GetMMISamplePhysical()[i], good[i]);
    }
}

// ---------------------------------------------------------------------------
// Blending of a local histogram with the global one
// ---------------------------------------------------------------------------

TEST_F(MetricMI, LocalRegionBlendingMatchesDirectComputation)
{
    kvrMetricMI mi;
    mi.SetPDFType(kvr::PDFType_Histogram);
    ASSERT_TRUE(mi.SetNumberOfHistogramBins(6));
    const int L = mi.GetLengthOfHistogramDim();
    ASSERT_EQ(L, 6);
    std::vector<double> local(L * L), global(L * L);
    for (int k = 0; k < L * L; ++k)
    {
        // Local counts include zeros (k = 5 gives 0), which exercises the skipped cells; every
        // global count is at least 1.
        local[k] = (k * 7) % 5 + (k % 3 == 0 ? 4 : 0);
        global[k] = 1 + (k * 11) % 9;
    }
    double N = 0, M = 0;
    for (int k = 0; k < L * L; ++k)
    {
        N += local[k];
        M += global[k];
    }
    // Fresh copies are made on each pass because the call rewrites hist and total, leaving total
    // at 1.
    for (int type : {1, 2})
        for (float lambda : {0.0f, 0.5f, 1.0f, -0.5f, 1.5f, 2.0f, -1.0f})
        {
            SCOPED_TRACE(testing::Message() << "type " << type << " lambda " << lambda);
            mi.SetMIType(static_cast<kvr::TypeMutualInformation>(type));
            mi.SetMMILambda(lambda);
            std::vector<long double> hist(local.begin(), local.end());
            std::vector<long double> g(global.begin(), global.end());
            long double total = N;
            const long double value = mi.ComputMMILocalRegionPDFValue(hist.data(), total, g.data(), M);
            double expected = 0;
            // For lambda 2, the expected value is the mean of the local MI and the pooled MI; the
            // total is not checked.
            if (lambda == 2.0f)
            {
                std::vector<double> pooled(L * L);
                for (int k = 0; k < L * L; ++k)
                    pooled[k] = local[k] + global[k];
                expected = 0.5 * (DirectMI(local, L, type == 2) + DirectMI(pooled, L, type == 2));
            }
            else
            {
                const double l = std::fabs(lambda);
                // With l = |lambda|, l = 0 gives c = 1, the local estimate alone. l = 1 gives c =
                // N / (M + N), the pooled counts over M + N. l = 0.5 gives c = 0.5 for any N and
                // M. Beyond 1, c = 0 leaves only the global estimate.
                const double c = l <= 1 ? 1 + 2 * l * l * N / (M + N) - l * (M + 2 * N) / (M + N) : 0.0;
                std::vector<double> blend(L * L);
                for (int k = 0; k < L * L; ++k)
                    blend[k] = c * local[k] / N + (1 - c) * global[k] / M;
                expected = DirectMI(blend, L, type == 2);
                EXPECT_EQ(total, 1);
            }
            EXPECT_NEAR(static_cast<double>(value), expected, 1e-6);
        }
    // Telling values: lambda 0 is the local estimate alone, 1 the pooled counts,
    // beyond 1 the global distribution alone.
    mi.SetMIType(kvr::MIType_MutualInformation);
    std::vector<double> pooled(L * L);
    for (int k = 0; k < L * L; ++k)
        pooled[k] = local[k] + global[k];
    const std::map<float, double> telling = {
        {0.0f, DirectMI(local, L, false)}, {1.0f, DirectMI(pooled, L, false)}, {1.5f, DirectMI(global, L, false)}};
    for (const auto& t : telling)
    {
        mi.SetMMILambda(t.first);
        std::vector<long double> hist(local.begin(), local.end());
        std::vector<long double> g(global.begin(), global.end());
        long double total = N;
        EXPECT_NEAR(static_cast<double>(mi.ComputMMILocalRegionPDFValue(hist.data(), total, g.data(), M)), t.second,
                    1e-9)
            << t.first;
    }
}

TEST_F(MetricMI, EmptyLocalHistogramGivesTheGlobalDistribution)
{
    kvrMetricMI mi;
    mi.SetPDFType(kvr::PDFType_Histogram);
    mi.SetMIType(kvr::MIType_MutualInformation);
    ASSERT_TRUE(mi.SetNumberOfHistogramBins(4));
    const int L = 4;
    std::vector<double> global(L * L);
    double M = 0;
    // Global counts run 1..7, so no cell is empty.
    for (int k = 0; k < L * L; ++k)
        M += global[k] = 1 + (k * 5) % 7;
    const double expected = DirectMI(global, L, false);
    for (float lambda : {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f})
        for (long double N : {0.0L, -2.0L})
        {
            std::vector<long double> hist(L * L, 0);
            std::vector<long double> g(global.begin(), global.end());
            long double total = N;
            mi.SetMMILambda(lambda);
            // A local total of 0 or -2 must not be divided into: the result must be finite and
            // equal to the global MI for every lambda.
            const long double value = mi.ComputMMILocalRegionPDFValue(hist.data(), total, g.data(), M);
            EXPECT_TRUE(std::isfinite(static_cast<double>(value)));
            EXPECT_NEAR(static_cast<double>(value), expected, 1e-9) << lambda << " " << static_cast<double>(N);
        }
}
} // namespace
