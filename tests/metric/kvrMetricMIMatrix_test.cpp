// Mutual information of a matrix transformation: analytic gradient, the
// specialised sampling loop, work images and masks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricMIMultiImage.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
// The head pair, read once.
class HeadPair : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_test = new kvrImageDataT<short>();
        s_ref = new kvrImageDataT<short>();
        s_ok = kvr::OpenImage(s_test, kvrtest::HeadImage("t1.nii.gz")) &&
               kvr::OpenImage(s_ref, kvrtest::HeadImage("t1_moved.nii.gz"));
    }
    static void TearDownTestSuite()
    {
        delete s_test;
        delete s_ref;
    }
    void SetUp() override { ASSERT_TRUE(s_ok) << "head images not readable"; }

    // A mask of the pixels above a threshold, on the image's grid.
    static void Threshold(const kvrImageDataT<short>& image, short level, kvrImageDataT<short>& mask)
    {
        kvrImageDataT<short>* p = &mask;
        image.CloneTo(p);
        for (std::int64_t k = 0; k < mask.GetNumberOfPixels(); ++k)
            mask.SetImageData(static_cast<int>(k), image.GetImageData(static_cast<int>(k)) > level ? 1 : 0);
    }
    // The matrix halfway between the identity and the known map of the pair.
    static void HalfwayToTruth(kvrTransformMatrix& t) { kvrtest::TowardsHeadTruth(t, 0.5f); }

    static kvrImageDataT<short>* s_test;
    static kvrImageDataT<short>* s_ref;
    static bool s_ok;
};
kvrImageDataT<short>* HeadPair::s_test = nullptr;
kvrImageDataT<short>* HeadPair::s_ref = nullptr;
bool HeadPair::s_ok = false;

// One metric with its own copies of the (in-place prepared) test image and mask.
struct MatrixMetric
{
    kvrImageDataT<short> test, maskTest;
    kvrImageModelingLinearT<short, float> model;
    kvrMetricMIMatrix metric;
    MatrixMetric(const kvrImageDataT<short>& t, kvrImageDataT<short>* ref, kvrTransformBase* transform, float spacing,
                 const kvrImageDataT<short>* mt = nullptr, kvrImageDataT<short>* mr = nullptr)
    {
        kvrImageDataT<short>* p = &test;
        t.CloneTo(p);
        if (mt)
        {
            kvrImageDataT<short>* q = &maskTest;
            mt->CloneTo(q);
        }
        metric.SetDimension(t.GetDimension());
        metric.SetImage(&test, ref);
        metric.SetImageModelingType(&model, &model);
        metric.SetMaskImage(mt ? &maskTest : nullptr, mr);
        metric.SetTransform(transform);
        metric.SetSamplingPhysical(spacing, spacing, spacing, 1.0f);
    }
    bool Gradient(kvrTransformMatrix& derivative, long double& value, int& count)
    {
        kvrTransformMatrix differential;
        derivative.SetDimension(3);
        return metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential);
    }
};

// The analytic gradient against central differences of the value, where the
// value is smooth: the samples are the pixels of a central box of the test
// image, which map inside the reference for every step, so no sample enters or
// leaves (the analytic gradient does not see such changes). The reference is
// brought to 2 mm isotropic spacing, where the central-difference intensity
// gradient of the linear model follows the interpolated slope.
TEST_F(HeadPair, GradientMatchesCentralDifferences)
{
    kvrImageDataT<short> box;
    kvrtest::CentralBoxMask(*s_test, box);
    kvrImageDataT<short> ref;
    kvrImageDataT<short>* r = &ref;
    s_ref->CloneTo(r);
    kvrImageModelingLinearT<short, float> resize;
    resize.SetImage(&ref);
    const float iso[4] = {2, 2, 2, 1};
    ASSERT_TRUE(resize.ResizeImage(iso));

    kvrTransformMatrix transform;
    HalfwayToTruth(transform);
    MatrixMetric m(*s_test, &ref, &transform, 2.0f, &box);
    // The window on both axes, and on the reference's alone (plain bins along
    // the test's): the gradient is that of the value the metric reports.
    for (int pdf : {kvr::PDFType_ParzenWindow_BSpline, kvr::PDFType_ParzenWindow_BSplineReference})
    for (int type : {kvr::MIType_NormalizedMutualInformation, kvr::MIType_MutualInformation})
    {
        SCOPED_TRACE(std::string(type == kvr::MIType_MutualInformation ? "MI" : "NMI") + " pdf " + std::to_string(pdf));
        m.metric.SetPDFType(static_cast<kvr::TypeHistogramCompute>(pdf));
        m.metric.SetMIType(static_cast<kvr::TypeMutualInformation>(type));
        kvrTransformMatrix derivative;
        long double value = 0;
        int count = 0;
        ASSERT_TRUE(m.Gradient(derivative, value, count));
        long double check = 0;
        EXPECT_EQ(m.metric.GetValue(check), count);
        EXPECT_EQ(check, value);

        float fd[16];
        kvrtest::MatrixCentralDifferences(m.metric, transform, m.test.GetImageInfo(), fd);
        for (int i = 0; i < 12; ++i)
        {
            EXPECT_NE(fd[i], 0.0f) << "entry " << i;
            EXPECT_NEAR(derivative.GetParameters(i), fd[i], 0.06 * std::fabs(fd[i])) << "entry " << i;
        }
    }
}

struct PathCase
{
    const char* name;
    bool maskTest, maskRef;
    kvr::TypeHistogramCompute pdf;
    kvr::TypeMutualInformation mi;
};

class SamplingPaths : public HeadPair, public ::testing::WithParamInterface<PathCase>
{
};

// The specialised loop and the general loop give the same value, count and
// gradient to the last bit.
TEST_P(SamplingPaths, DirectLoopEqualsGeneralLoop)
{
    const PathCase& c = GetParam();
    kvrImageDataT<short> maskTest, maskRef;
    Threshold(*s_test, 30, maskTest);
    Threshold(*s_ref, 30, maskRef);
    kvrTransformMatrix transform;
    HalfwayToTruth(transform);

    long double values[2];
    int counts[2];
    float gradients[2][12];
    for (int direct = 0; direct < 2; ++direct)
    {
        MatrixMetric m(*s_test, s_ref, &transform, 4.0f, c.maskTest ? &maskTest : nullptr,
                       c.maskRef ? &maskRef : nullptr);
        m.metric.SetDirectSamplingEnabled(direct == 1);
        m.metric.SetPDFType(c.pdf);
        m.metric.SetMIType(c.mi);
        long double first = 0;
        ASSERT_GT(m.metric.GetValue(first), 0);
        kvrTransformMatrix derivative;
        ASSERT_TRUE(m.Gradient(derivative, values[direct], counts[direct]));
        EXPECT_EQ(first, values[direct]);
        for (int i = 0; i < 12; ++i)
            gradients[direct][i] = derivative.GetParameters(i);
    }
    EXPECT_EQ(values[0], values[1]);
    EXPECT_EQ(counts[0], counts[1]);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(gradients[0][i], gradients[1][i]) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    MasksAndEstimates, SamplingPaths,
    ::testing::ValuesIn(std::vector<PathCase>{PathCase{"NoMask", false, false, kvr::PDFType_ParzenWindow_BSpline, kvr::MIType_NormalizedMutualInformation},
                      PathCase{"TestMask", true, false, kvr::PDFType_ParzenWindow_BSpline, kvr::MIType_NormalizedMutualInformation},
                      PathCase{"RefMask", false, true, kvr::PDFType_ParzenWindow_BSpline, kvr::MIType_MutualInformation},
                      PathCase{"BothMasks", true, true, kvr::PDFType_ParzenWindow_BSpline, kvr::MIType_NormalizedMutualInformation},
                      PathCase{"PlainBins", false, true, kvr::PDFType_Histogram, kvr::MIType_NormalizedMutualInformation},
                      PathCase{"WindowOnReference", false, false, kvr::PDFType_ParzenWindow_BSplineReference,
                               kvr::MIType_NormalizedMutualInformation},
                      PathCase{"WindowOnReferenceMasks", true, true, kvr::PDFType_ParzenWindow_BSplineReference,
                               kvr::MIType_MutualInformation}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// A small structured pair on one 1 mm grid.
struct SmallPair
{
    kvrImageDataT<short> test, ref;
    explicit SmallPair(int dim = 3)
    {
        const int size[3] = {12, 10, 6};
        const float spacing[3] = {1, 1, 1};
        const auto blob = [](int x, int y, int z, float cx) {
            const float d = (x - cx) * (x - cx) + (y - 4.5f) * (y - 4.5f) + 2.0f * (z - 2.5f) * (z - 2.5f);
            return static_cast<short>(40 + 200.0f * std::exp(-d / 12.0f) + 7 * ((x * 3 + y * 5 + z) % 4));
        };
        kvrtest::MakeImage(test, dim, size, spacing, [&](int x, int y, int z, int) { return blob(x, y, z, 5.0f); });
        kvrtest::MakeImage(ref, dim, size, spacing, [&](int x, int y, int z, int) {
            return static_cast<short>(300 - blob(x, y, z, 6.0f));
        });
    }
};

// The gradient belongs to the value of the same call: pixels that earlier
// passes used but the current one does not add nothing.
TEST(MatrixMutualInformation, GradientIgnoresPixelsOfEarlierPasses)
{
    for (bool direct : {false, true})
    {
        SCOPED_TRACE(direct ? "direct loop" : "general loop");
        SmallPair pair;
        kvrTransformMatrix inside, shifted;
        shifted.SetParameterValue(3, 4.0f); // a third of the test grid now maps outside
        kvrTransformMatrix transform;
        MatrixMetric reused(pair.test, &pair.ref, &transform, 1.0f);
        reused.metric.SetDirectSamplingEnabled(direct);
        kvrTransformMatrix d0;
        long double v0;
        int n0;
        ASSERT_TRUE(reused.Gradient(d0, v0, n0));
        transform.SetParameterValue(3, 4.0f);
        kvrTransformMatrix d1;
        long double v1;
        int n1;
        ASSERT_TRUE(reused.Gradient(d1, v1, n1));
        EXPECT_LT(n1, n0);

        MatrixMetric fresh(pair.test, &pair.ref, &shifted, 1.0f);
        fresh.metric.SetDirectSamplingEnabled(direct);
        kvrTransformMatrix d2;
        long double v2;
        int n2;
        ASSERT_TRUE(fresh.Gradient(d2, v2, n2));
        EXPECT_EQ(v1, v2);
        EXPECT_EQ(n1, n2);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(d1.GetParameters(i), d2.GetParameters(i)) << "entry " << i;
    }
}

// With a reference mask only, the usage image holds 100 exactly where the
// mapped point is admitted and inside the reference image.
TEST(MatrixMutualInformation, ReferenceMaskUsage)
{
    SmallPair pair;
    kvrImageDataT<short> maskRef;
    const int size[3] = {12, 10, 6};
    const float spacing[3] = {1, 1, 1};
    kvrtest::MakeImage(maskRef, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x >= 5); });
    kvrTransformMatrix transform;
    transform.SetParameterValue(3, 2.0f); // x + 2
    MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f, nullptr, &maskRef);
    const short range[2] = {0, 300};
    m.metric.SetComputeIntensityRange(kvr::PRESET, range, range);
    long double value;
    const int n = m.metric.GetValue(value);
    const kvrImageDataT<short>* usage = m.metric.GetMaskTestRefOnXindexActive();
    ASSERT_FALSE(usage->IsEmpty());
    int used = 0;
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x)
            {
                const bool expected = x + 2 >= 5 && x + 2 <= 11;
                EXPECT_EQ(usage->GetPixelGreyscale(x, y, z, 0), expected ? 100 : 0) << x << "," << y << "," << z;
                used += expected;
            }
    EXPECT_EQ(n, used);

    // The same samples chosen by a test mask give the same value.
    kvrImageDataT<short> maskTest;
    kvrtest::MakeImage(maskTest, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x >= 3 && x <= 9); });
    MatrixMetric same(pair.test, &pair.ref, &transform, 1.0f, &maskTest, nullptr);
    same.metric.SetComputeIntensityRange(kvr::PRESET, range, range);
    long double sameValue;
    EXPECT_EQ(same.metric.GetValue(sameValue), n);
    EXPECT_EQ(sameValue, value);
}

TEST(MatrixMutualInformation, NoSampleKeepsPreviousMeasure)
{
    SmallPair pair;
    kvrImageDataT<short> none;
    const int size[3] = {12, 10, 6};
    const float spacing[3] = {1, 1, 1};
    kvrtest::MakeImage(none, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(0); });
    kvrTransformMatrix transform;
    MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f);
    long double before;
    ASSERT_GT(m.metric.GetValue(before), 0);
    m.metric.SetMaskImage(&none, nullptr);
    long double after = -1;
    EXPECT_EQ(m.metric.GetValue(after), 0);
    EXPECT_EQ(after, before);
    kvrTransformMatrix derivative;
    long double value = -7;
    int count = -7;
    EXPECT_FALSE(m.Gradient(derivative, value, count));
    EXPECT_EQ(value, -7);
    EXPECT_EQ(count, -7);
}

TEST(MatrixMutualInformation, DerivativeEntriesThatMustVanish)
{
    const struct
    {
        const char* name;
        int dim;
        kvr::TypeHistogramCompute pdf;
        int firstZero; // entries from here on are zero
    } cases[] = {{"two-dimensional images", 2, kvr::PDFType_ParzenWindow_BSpline, 8},
                 {"three-dimensional images", 3, kvr::PDFType_ParzenWindow_BSpline, 12}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmallPair pair(c.dim);
        kvrTransformMatrix transform;
        transform.SetParameterValue(3, 0.7f);
        transform.SetParameterValue(1, 0.05f);
        MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f);
        m.metric.SetPDFType(c.pdf);
        kvrTransformMatrix derivative;
        for (int i = 0; i < 12; ++i)
            derivative.SetParameterValueWithoutUpdate(i, 99.0f);
        long double value = 0;
        int count = 0;
        ASSERT_TRUE(m.Gradient(derivative, value, count));
        EXPECT_GT(count, 0);
        EXPECT_GT(value, 0);
        bool anyNonZero = false;
        for (int i = 0; i < 12; ++i)
        {
            if (i >= c.firstZero)
                EXPECT_EQ(derivative.GetParameters(i), 0.0f) << "entry " << i;
            else
                anyNonZero = anyNonZero || derivative.GetParameters(i) != 0.0f;
        }
        EXPECT_EQ(anyNonZero, c.firstZero > 0);
    }
}

// The window on the reference's intensities alone (pdf 3): every sample lands
// whole in the bin of its test intensity, so each row of the joint histogram
// (a test bin) sums to the number of samples in it, a whole number, while the
// reference's axis keeps the window's fractions; the window on both axes
// spreads the rows. Both on one grid of samples, at a pose between pixels.
TEST(MatrixMutualInformation, WindowOnReferenceKeepsPlainTestBins)
{
    for (const bool windowOnTest : {false, true})
    {
        SCOPED_TRACE(windowOnTest ? "window on both axes" : "window on the reference's axis");
        SmallPair pair(2);
        kvrTransformMatrix transform;
        transform.SetParameterValue(3, 0.37f);
        transform.SetParameterValue(7, -0.21f);
        MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f);
        m.metric.SetPDFType(windowOnTest ? kvr::PDFType_ParzenWindow_BSpline
                                         : kvr::PDFType_ParzenWindow_BSplineReference);
        m.metric.SetNumberOfHistogramBins(8);
        long double value = 0;
        ASSERT_GT(m.metric.GetValue(value), 0);
        const int L = m.metric.GetLengthOfHistogramDim();
        ASSERT_EQ(L, 12);
        const long double* h = m.metric.GetJointHistogram();
        ASSERT_NE(h, nullptr);
        bool rowsWhole = true, columnsWhole = true;
        int rowsUsed = 0;
        for (int i = 0; i < L; ++i)
        {
            long double row = 0, column = 0;
            for (int j = 0; j < L; ++j)
            {
                row += h[i * L + j];
                column += h[j * L + i];
            }
            rowsWhole = rowsWhole && std::fabs(static_cast<double>(row - std::round(row))) < 1e-4;
            columnsWhole = columnsWhole && std::fabs(static_cast<double>(column - std::round(column))) < 1e-4;
            rowsUsed += row > 0.5L ? 1 : 0;
            // Plain test bins fill only the rows of the bins themselves, not
            // the window's margins (the first row and the last two).
            if (!windowOnTest && (i == 0 || i >= L - 2)) {
                EXPECT_EQ(row, 0.0L) << "row " << i;
            }
        }
        EXPECT_EQ(rowsWhole, !windowOnTest);
        EXPECT_FALSE(columnsWhole);
        EXPECT_GT(rowsUsed, 2);
    }
}

// Plain bin counts have no analytic derivative (zero wherever it exists): the
// gradient is the finite difference of the value for each positive step, the
// parameters come back exactly and the value is GetValue's there. The same for
// the multi-image mutual information (a matrix MI with further pairs).
TEST(MatrixMutualInformation, PlainHistogramGradientIsTheDifferenceOfItsValue)
{
    for (const bool multi : {false, true})
    {
        SCOPED_TRACE(multi ? "multi-image MI, one further pair" : "matrix MI");
        SmallPair pair(3), further(3);
        kvrTransformMatrix transform;
        transform.SetParameterValue(3, 0.7f);
        transform.SetParameterValue(1, 0.05f);
        MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f);
        kvrMetricMIMultiImage multiImage;
        if (multi)
        {
            multiImage.SetDimension(3);
            multiImage.SetImage(&m.test, &pair.ref);
            multiImage.SetImageModelingType(&m.model, &m.model);
            multiImage.SetTransform(&transform);
            ASSERT_TRUE(multiImage.SetSamplingPhysical(1.0f, 1.0f, 1.0f, 1.0f));
            ASSERT_TRUE(multiImage.SetOtherImage3D(1, &further.ref, &further.test));
        }
        kvrMetricMIMatrix& metric = multi ? multiImage : m.metric;
        metric.SetPDFType(kvr::PDFType_Histogram);
        kvrTransformMatrix steps;
        steps.SetTransformPara(0.0f);
        for (int i = 0; i < 12; ++i)
            steps.SetParameterValueWithoutUpdate(i, i % 4 == 3 ? 0.9f : (i == 9 ? 0.0f : 0.03f));
        float before[12];
        for (int i = 0; i < 12; ++i)
            before[i] = transform.GetParameters(i);
        long double start = 0;
        ASSERT_GT(metric.GetValue(start), 0);
        kvrTransformMatrix derivative;
        derivative.SetDimension(3);
        long double value = 0;
        int count = 0;
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &steps));
        EXPECT_EQ(value, start);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(transform.GetParameters(i), before[i]) << "entry " << i;
        // The differences as the gradient layer takes them: each entry moved by
        // +h, then by -2h, then back by +h (which may leave it a rounding away).
        bool anyNonZero = false;
        for (int i = 0; i < 12; ++i)
        {
            const float h = steps.GetParameters(i);
            float expected = 0.0f;
            if (h > 0.0f)
            {
                long double plus = 0, minus = 0;
                transform.SetParameterValue(i, transform.GetParameters(i) + h);
                metric.GetValue(plus);
                transform.SetParameterValue(i, transform.GetParameters(i) - (h + h));
                metric.GetValue(minus);
                transform.SetParameterValue(i, transform.GetParameters(i) + h);
                expected = static_cast<float>(plus - minus);
            }
            EXPECT_EQ(derivative.GetParameters(i), expected) << "entry " << i;
            anyNonZero = anyNonZero || expected != 0.0f;
        }
        EXPECT_TRUE(anyNonZero);
        if (multi)
            continue;
        // Without steps there is nothing to take differences with.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("error: the plain-histogram mutual information"),
                  std::string::npos);
    }
}

// A reference of few intensity levels (fewer than the bins: a binary mask, a
// label image) keeps the fraction of its interpolated values in the store, in
// fixed point, so the similarity changes continuously with a sub-voxel shift;
// with whole intensities it stays flat between the voxels of the grid (a
// sample's value changes only when it reaches the next level) and the
// gradient sees nothing. A reference of wide range keeps whole intensities
// (scale 1). A pair of identical ellipsoids (two levels; five labels; 0 and
// 1000) on a 1 mm grid, sampled at its voxels, is moved along a diagonal in
// tenths of a voxel: from 0.15 voxel on, each step lowers the value,
// steps a hundred times shorter change it far less, and halfway the gradient
// points back along the diagonal.
TEST(MatrixMutualInformation, FewLevelSimilarityChangesContinuouslyWithSubVoxelShifts)
{
    const int size[3] = {16, 14, 10};
    const float spacing[3] = {1, 1, 1};
    const auto inside = [](int x, int y, int z) {
        return (x - 7.3f) * (x - 7.3f) + (y - 6.6f) * (y - 6.6f) + 1.5f * (z - 4.8f) * (z - 4.8f) < 16.0f;
    };
    const struct
    {
        const char* name;
        std::function<short(int, int, int, int)> value;
        bool fewLevels;
    } cases[] = {
        {"binary mask", [&](int x, int y, int z, int) { return static_cast<short>(inside(x, y, z)); }, true},
        {"labels 0 to 4",
         [&](int x, int y, int z, int) { return static_cast<short>(inside(x, y, z) ? 1 + (x + y) % 4 : 0); }, true},
        {"the mask at 0 and 1000",
         [&](int x, int y, int z, int) { return static_cast<short>(1000 * inside(x, y, z)); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrImageDataT<short> test, ref;
        kvrtest::MakeImage(test, 3, size, spacing, c.value);
        kvrtest::MakeImage(ref, 3, size, spacing, c.value);
        kvrTransformMatrix transform;
        MatrixMetric m(test, &ref, &transform, 1.0f);
        long double aligned = 0;
        ASSERT_GT(m.metric.GetValue(aligned), 0);
        if (c.fewLevels)
            EXPECT_GT(m.metric.GetReferenceStoreScale(), 1.0f);
        else
            EXPECT_EQ(m.metric.GetReferenceStoreScale(), 1.0f);
        const auto valueAt = [&](float shift) {
            transform.SetParameterValue(3, shift);
            transform.SetParameterValue(7, 0.7f * shift);
            transform.SetParameterValue(11, 0.4f * shift);
            long double v = 0;
            EXPECT_GT(m.metric.GetValue(v), 0);
            return v;
        };
        // From 0.15 voxel on, the value falls at every step.
        long double previous = valueAt(0.15f), first = previous, tinySteps = 0;
        for (int k = 0; k < 9; ++k)
        {
            const float shift = 0.15f + 0.1f * static_cast<float>(k);
            const long double v = k == 0 ? previous : valueAt(shift);
            EXPECT_LT(v, aligned) << "shift " << shift;
            if (k > 0)
            {
                EXPECT_LT(v, previous) << "shift " << shift;
            }
            previous = v;
            tinySteps += std::fabs(valueAt(shift + 0.001f) - v);
        }
        EXPECT_LT(tinySteps, 0.1L * (first - previous));
        // Halfway, the gradient sees the fall along the diagonal.
        valueAt(0.5f);
        kvrTransformMatrix derivative;
        long double value = 0;
        int count = 0;
        ASSERT_TRUE(m.Gradient(derivative, value, count));
        EXPECT_LT(derivative.GetParameters(3) + 0.7f * derivative.GetParameters(7) + 0.4f * derivative.GetParameters(11),
                  0.0f);
    }
}

TEST(MatrixMutualInformation, RefusesWrongDerivativeObject)
{
    SmallPair pair;
    kvrTransformMatrix transform;
    MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f);
    long double value = 3;
    int count = 3;
    kvrTransformMatrix differential;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.metric.GetValueAndDeltaCostFromDerivative(nullptr, value, count, &differential));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: derivative transform object"), std::string::npos);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(count, 3);
}

TEST(MatrixMutualInformation, TypeAndClone)
{
    SmallPair pair;
    kvrTransformMatrix transform;
    transform.SetParameterValue(7, -1.5f);
    MatrixMetric m(pair.test, &pair.ref, &transform, 1.0f);
    m.metric.SetNumberOfHistogramBins(20);
    m.metric.SetMIType(kvr::MIType_MutualInformation);
    EXPECT_EQ(m.metric.GetMetricType(), "_MIBase_MI__MI_MATRIX_");
    kvrMetricBase* copy = nullptr;
    m.metric.CloneTo(copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetMetricType(), m.metric.GetMetricType());
    long double a, b;
    const int na = m.metric.GetValue(a);
    const int nb = copy->GetValue(b);
    EXPECT_EQ(na, nb);
    EXPECT_EQ(a, b);
    delete copy;
}
} // namespace

// The pass's histogram cells keep an extended-precision running sum in a
// split form: every step of a long run of single-precision additions must
// read back exactly as the plain extended-precision sum.
namespace
{
struct CellAccess : kvrMetricMIMatrix
{
    using kvrMetricMIMatrix::AddToCell;
    using kvrMetricMIMatrix::CellValue;
    using kvrMetricMIMatrix::SplitCell;
    using kvrMetricMIMatrix::StoreCell;
};
} // namespace

TEST(MatrixMutualInformation, SplitHistogramCellsKeepTheExactExtendedSum)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Weights of very different sizes, as B-spline products are.
    const float scales[] = {1.0f, 1e-3f, 1e-7f, 1e-20f};
    CellAccess::SplitCell cell{};
    long double plain = 0;
    for (int s = 0; s < 200000; ++s)
    {
        const float w = unit(random) * scales[s % 4];
        CellAccess::AddToCell(cell, w);
        plain += w;
        ASSERT_TRUE(CellAccess::CellValue(cell) == plain) << "step " << s;
    }
    // Single values, stored and read back.
    for (long double v : {0.0L, 1.0L / 3, 1e-30L, 123456789.123456789L, 1099511627776.0L + 1.0L / 7})
    {
        CellAccess::SplitCell c{};
        CellAccess::StoreCell(c, v);
        EXPECT_TRUE(CellAccess::CellValue(c) == v) << static_cast<double>(v);
    }
}
