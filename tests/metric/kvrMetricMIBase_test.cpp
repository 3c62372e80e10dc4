// Mutual information and its intensity ranges against a direct computation
// from a joint histogram of the same samples.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvrDecimalCommaLocale.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricTestImages.h"
#include "kvrScratchDir.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace
{
// A unit-spaced 8 x 6 x 4 grid holding 192 voxels.
const int kSize[3] = {8, 6, 4};
const float kSpacing[3] = {1, 1, 1};

// The modulo keeps test intensities in 100 .. 163.
short TestValue(int x, int y, int z) { return static_cast<short>(100 + ((x + 8 * (y + 6 * z)) * 37) % 64); }
short RefValue(int x, int y, int z)
{
    const int k = x + 8 * (y + 6 * z);
    // The outer modulo keeps reference intensities in -20 .. 43; adding k % 7 breaks a plain
    // function of the test value.
    return static_cast<short>(-20 + (((k * 37) % 64) * 5 + k % 7) % 64);
}
// A sample counts only where both masks admit it: x >= 2 for the test mask and y <= 4 for the
// reference mask.
bool TestMaskAdmits(int x, int, int) { return x >= 2; }
bool RefMaskAdmits(int, int y, int) { return y <= 4; }

struct Expected
{
    // HT and HR are the marginal entropies and HJ the joint one. MI = HT + HR - HJ and NMI = (HT +
    // HR) / HJ, computed in Direct below.
    long double HT, HR, HJ, MI, NMI;
    int rangeT[2], rangeR[2];
};

// Ranges by the documented rules, from the sample values and the images.
void ExpectedRanges(int mode, const std::vector<std::pair<int, int>>& samples, const std::vector<int>& allT,
                    const std::vector<int>& allR, const int* presetT, const int* presetR, int bins, int* rt, int* rr)
{
    // Ranges are half-open [from, to). NORMAL and PRESET derive them from whole images or presets,
    // while MASK and MASKEXCLUDE2PERCENT use only the admitted samples.
    const auto minmax = [](const std::vector<int>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    // Two percent cut at each end (values at the image maximum count one below
    // it), widened by two final bin widths on each side.
    const auto cut = [&](std::vector<int> v, int imageMax, int* range) {
        // Values at the image maximum are lowered by one before sorting, so a crowd of top values
        // counts one below the maximum.
        for (int& x : v)
            x = std::min(x, imageMax - 1);
        std::sort(v.begin(), v.end());
        // The threshold is the floor of 2 % of the count. For 192 samples that is 3, so lo = v[3]
        // and hi = v[188].
        const size_t th = static_cast<size_t>(0.02 * static_cast<double>(v.size()));
        const int lo = v[th], hi = v[v.size() - 1 - th];
        // Four bins or fewer would make bw - 4 zero or negative, so the widening then uses 64.
        const double bw = bins > 4 ? bins : 64;
        // The int conversion truncates toward zero. With lo 0, hi 148 and 64 bins the widening is
        // 2 * 148 / 60 = 4.93, giving [-4, 152).
        range[0] = static_cast<int>(lo - 2.0 * (hi - lo) / (bw - 4));
        range[1] = static_cast<int>(hi + 2.0 * (hi - lo) / (bw - 4));
    };
    std::vector<int> st, sr;
    for (const auto& s : samples)
    {
        st.push_back(s.first);
        sr.push_back(s.second);
    }
    const auto mt = minmax(allT), mr = minmax(allR);
    switch (mode)
    {
    case kvr::NORMAL:
        // NORMAL takes the whole image's minimum and its maximum plus one as the exclusive top.
        rt[0] = mt.first, rt[1] = mt.second + 1, rr[0] = mr.first, rr[1] = mr.second + 1;
        break;
    case kvr::MASK:
        // MASK takes the samples' own minimum and maximum, with no plus one.
        rt[0] = minmax(st).first, rt[1] = minmax(st).second, rr[0] = minmax(sr).first, rr[1] = minmax(sr).second;
        break;
    case kvr::EXCLUDE2PERCENT:
        cut(allT, mt.second, rt), cut(allR, mr.second, rr);
        break;
    case kvr::MASKEXCLUDE2PERCENT:
        // Even on samples, the lowering at the top uses the whole image's maximum.
        cut(st, mt.second, rt), cut(sr, mr.second, rr);
        break;
    default:
        // The remaining mode, PRESET, uses the given ranges unchanged.
        rt[0] = presetT[0], rt[1] = presetT[1], rr[0] = presetR[0], rr[1] = presetR[1];
    }
}

// Entropies of the joint histogram of the samples, built cell by cell with the
// cubic B-spline kernel (Parzen) or plain bin counts.
Expected Direct(const std::vector<std::pair<int, int>>& samples, const int* rt, const int* rr, int bins, int pdf,
                bool singlePrecisionBins)
{
    // The Parzen table has 4 extra cells per axis. A sample in bin i spreads over cells i .. i +
    // 3, which for i = bins - 1 is at most bins + 2, inside L = bins + 4.
    const int L = pdf == 1 ? bins + 4 : bins;
    std::vector<double> h(static_cast<size_t>(L) * L, 0.0);
    const float wt = static_cast<float>(static_cast<long double>(rt[1] - rt[0]) / bins);
    const float wr = static_cast<float>(static_cast<long double>(rr[1] - rr[0]) / bins);
    const auto bin = [&](int v, const int* range, float w, int& i, double& frac) {
        // Values are clamped to [from, to - 1] before division, so nothing lands below bin 0.
        const int c = std::min(std::max(v, range[0]), range[1] - 1);
        const long double f = static_cast<long double>(c - range[0]) / w;
        // The matrix-metric cases round the bin position to float, as 729 selects; the generic
        // cases keep it in double. Near a bin edge the two can give different bins.
        const double fv = singlePrecisionBins ? static_cast<double>(static_cast<float>(f)) : static_cast<double>(f);
        // The integer part is the bin, capped at bins - 1 so a value at the top of the range stays
        // in the last bin.
        i = std::min(static_cast<int>(fv), bins - 1);
        frac = fv - i;
    };
    for (const auto& s : samples)
    {
        int i, j;
        double dt, dr;
        bin(s.first, rt, wt, i, dt);
        bin(s.second, rr, wr, j, dr);
        if (pdf != 1)
        {
            h[static_cast<size_t>(i * L + j)] += 1;
            continue;
        }
        // For a fraction of 0 the four weights are B(1), B(0), B(-1), B(-2) = 1/6, 2/3, 1/6, 0.
        // The cubic B-spline weights over a = -1 .. 2 sum to 1, so each sample adds a total weight
        // of 1.
        for (int a = -1; a <= 2; ++a)
            for (int b = -1; b <= 2; ++b)
                h[static_cast<size_t>((i + 1 + a) * L + (j + 1 + b))] +=
                    kvr::BSpline(static_cast<float>(dt - a)) * kvr::BSpline(static_cast<float>(dr - b));
    }
    // The entropies divide by the total weight in the table, which equals the sample count.
    double n = 0;
    for (double c : h)
        n += c;
    const auto entropy = [&](const std::vector<double>& p) {
        long double H = 0;
        for (double c : p)
            if (c > 0)
                H -= (c / n) * std::log(c / n);
        return H;
    };
    std::vector<double> rows(static_cast<size_t>(L), 0.0), cols(static_cast<size_t>(L), 0.0);
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j)
        {
            rows[static_cast<size_t>(i)] += h[static_cast<size_t>(i * L + j)];
            cols[static_cast<size_t>(j)] += h[static_cast<size_t>(i * L + j)];
        }
    Expected e;
    e.HT = entropy(rows);
    e.HR = entropy(cols);
    e.HJ = entropy(h);
    e.MI = e.HT + e.HR - e.HJ;
    e.NMI = (e.HT + e.HR) / e.HJ;
    return e;
}

struct ValueCase
{
    const char* name;
    bool matrixMetric; // the matrix metric's pixel walk, else the generic sampling walk
    // Modes 1 .. 5 are NORMAL, MASK, EXCLUDE2PERCENT, MASKEXCLUDE2PERCENT and PRESET, as the case
    // names show. pdf 1 is the Parzen B-spline estimate and 2 plain counts.
    int pdf;
    int mode;
    bool masks;
};

class MutualInformationValue : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(MutualInformationValue, MatchesDirectHistogramComputation)
{
    const ValueCase& c = GetParam();
    const int bins = 16;
    // The presets only matter in the PRESET cases; they are passed in every case, for both images.
    const int presetT[2] = {90, 180}, presetR[2] = {-30, 50};

    kvrImageDataT<short> test, ref, maskTest, maskRef;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestValue(x, y, z); });
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return RefValue(x, y, z); });
    kvrtest::MakeImage(maskTest, 3, kSize, kSpacing,
                       [](int x, int y, int z, int) { return static_cast<short>(TestMaskAdmits(x, y, z)); });
    kvrtest::MakeImage(maskRef, 3, kSize, kSpacing,
                       [](int x, int y, int z, int) { return static_cast<short>(RefMaskAdmits(x, y, z)); });

    // The identity and unit sampling make each voxel one sample at its own pixel values. allT and
    // allR keep every voxel, for the modes that ignore the masks.
    std::vector<std::pair<int, int>> samples;
    std::vector<int> allT, allR;
    for (int z = 0; z < kSize[2]; ++z)
        for (int y = 0; y < kSize[1]; ++y)
            for (int x = 0; x < kSize[0]; ++x)
            {
                allT.push_back(TestValue(x, y, z));
                allR.push_back(RefValue(x, y, z));
                if (!c.masks || (TestMaskAdmits(x, y, z) && RefMaskAdmits(x, y, z)))
                    samples.emplace_back(TestValue(x, y, z), RefValue(x, y, z));
            }

    // Either class is driven through the base pointer, and unique_ptr deletes it.
    std::unique_ptr<kvrMetricMIBase> metric(c.matrixMetric ? new kvrMetricMIMatrix() : new kvrMetricMIBase());
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix identity;
    metric->SetDimension(3);
    ASSERT_TRUE(metric->SetImage(&test, &ref));
    ASSERT_TRUE(metric->SetImageModelingType(&model, &model));
    if (c.masks)
        metric->SetMaskImage(&maskTest, &maskRef);
    metric->SetTransform(&identity);
    metric->SetSamplingPhysical(1, 1, 1, 1);
    ASSERT_TRUE(metric->SetNumberOfHistogramBins(bins));
    metric->SetPDFType(static_cast<kvr::TypeHistogramCompute>(c.pdf));
    short pt[2] = {static_cast<short>(presetT[0]), static_cast<short>(presetT[1])};
    short pr[2] = {static_cast<short>(presetR[0]), static_cast<short>(presetR[1])};
    ASSERT_TRUE(metric->SetComputeIntensityRange(static_cast<kvr::KVR_ComputeIntensityRange>(c.mode), pt, pr));

    int rt[2], rr[2];
    ExpectedRanges(c.mode, samples, allT, allR, presetT, presetR, bins, rt, rr);
    // The matrix metric's walk is modelled with single-precision bin positions.
    const Expected e = Direct(samples, rt, rr, bins, c.pdf, c.matrixMetric);

    // Both MI types are evaluated on the same metric, one after the other. The ranges and
    // entropies must be the same in both, and only the final value differs.
    for (int type : {kvr::MIType_MutualInformation, kvr::MIType_NormalizedMutualInformation})
    {
        metric->SetMIType(static_cast<kvr::TypeMutualInformation>(type));
        long double value = -1;
        const int n = metric->GetValue(value);
        EXPECT_EQ(n, static_cast<int>(samples.size()));
        EXPECT_EQ(metric->GetIntensityRangeTest()[0], rt[0]);
        EXPECT_EQ(metric->GetIntensityRangeTest()[1], rt[1]);
        EXPECT_EQ(metric->GetIntensityRangeRef()[0], rr[0]);
        EXPECT_EQ(metric->GetIntensityRangeRef()[1], rr[1]);
        EXPECT_NEAR(static_cast<double>(metric->GetEntropyTest()), static_cast<double>(e.HT), 1e-6);
        EXPECT_NEAR(static_cast<double>(metric->GetEntropyRef()), static_cast<double>(e.HR), 1e-6);
        EXPECT_NEAR(static_cast<double>(metric->GetEntropyJoint()), static_cast<double>(e.HJ), 1e-6);
        const long double expected = type == kvr::MIType_MutualInformation ? e.MI : e.NMI;
        EXPECT_NEAR(static_cast<double>(value), static_cast<double>(expected), 1e-6) << "MI type " << type;
    }
}

// Two metrics times two estimates times five modes gives 20 cases. Slot 0 of the pdf and mode axes
// of the names table stays empty because both counts start at 1.
std::vector<ValueCase> ValueCases()
{
    std::vector<ValueCase> cases;
    static const char* names[2][3][6] = {
        {{}, {"", "Generic_Parzen_Normal", "Generic_Parzen_Mask", "Generic_Parzen_Exclude2", "Generic_Parzen_MaskExclude2", "Generic_Parzen_Preset"},
         {"", "Generic_Bins_Normal", "Generic_Bins_Mask", "Generic_Bins_Exclude2", "Generic_Bins_MaskExclude2", "Generic_Bins_Preset"}},
        {{}, {"", "Matrix_Parzen_Normal", "Matrix_Parzen_Mask", "Matrix_Parzen_Exclude2", "Matrix_Parzen_MaskExclude2", "Matrix_Parzen_Preset"},
         {"", "Matrix_Bins_Normal", "Matrix_Bins_Mask", "Matrix_Bins_Exclude2", "Matrix_Bins_MaskExclude2", "Matrix_Bins_Preset"}}};
    for (int m = 0; m < 2; ++m)
        for (int pdf = 1; pdf <= 2; ++pdf)
            for (int mode = 1; mode <= 5; ++mode)
                cases.push_back({names[m][pdf][mode], m == 1, pdf, mode, mode == kvr::MASK || mode == kvr::MASKEXCLUDE2PERCENT});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RangeModes, MutualInformationValue, ::testing::ValuesIn(ValueCases()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// A metric on two given images with linear models and the identity matrix.
struct Fixture
{
    // The model and transform live beside the metric, so the pointers Bind hands over stay valid
    // as long as the fixture.
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix identity;
    kvrMetricMIMatrix metric;
    void Bind(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
    {
        metric.SetDimension(test->GetDimension());
        metric.SetImage(test, ref);
        metric.SetImageModelingType(&model, &model);
        metric.SetTransform(&identity);
        metric.SetSamplingPhysical(1, 1, 1, 1);
    }
};

TEST(MutualInformationRanges, DocumentedExamples)
{
    const int size[3] = {10, 10, 10};
    const float spacing[3] = {1, 1, 1};
    kvrImageDataT<short> a, b;
    // Mode NORMAL on values 0..1000: [0, 1001) and width 1001/64.
    kvrtest::MakeImage(a, 3, size, spacing, [](int x, int y, int z, int) {
        // k runs 0 .. 999, so the values run 0 .. 1000. NORMAL gives [0, 1001), and 1001 / 64 =
        // 15.640625.
        return static_cast<short>((x + 10 * y + 100 * z) * 1000 / 999);
    });
    kvrtest::MakeImage(b, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x); });
    {
        Fixture f;
        f.Bind(&a, &b);
        ASSERT_TRUE(f.metric.PreComputeImageGraylevel());
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[0], 0);
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[1], 1001);
        EXPECT_FLOAT_EQ(f.metric.GetBinWidthTest(), 15.640625f);
    }
    // Mode EXCLUDE2PERCENT, 1000 pixels (threshold 20), 30 of them 0: the low cut is 0.
    kvrImageDataT<short> c;
    kvrtest::MakeImage(c, 3, size, spacing, [](int x, int y, int z, int) {
        const int k = x + 10 * y + 100 * z;
        // Thirty zeros, and the other 970 pixels cycle through 100 .. 149.
        return static_cast<short>(k < 30 ? 0 : 100 + k % 50);
    });
    // The range must be the same for 64 and for 4 bins, because four bins or fewer widen with 64.
    for (int bins : {64, 4})
    {
        Fixture f;
        f.Bind(&c, &b);
        f.metric.SetNumberOfHistogramBins(bins);
        f.metric.SetComputeIntensityRange(kvr::EXCLUDE2PERCENT, nullptr, nullptr);
        ASSERT_TRUE(f.metric.PreComputeImageGraylevel());
        // lo = 0, hi = 148 (values 148 and 149 hold 19 + 19 pixels, 149 counted at 148);
        // with 4 bins the widening uses 64.
        const int widen = static_cast<int>(2.0 * 148 / 60);
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[0], -widen) << bins;
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[1], static_cast<int>(148 + 2.0 * 148 / 60)) << bins;
    }
    // Mode PRESET: the ranges are used unchanged.
    {
        Fixture f;
        f.Bind(&a, &b);
        const short t[2] = {-100, 300}, r[2] = {0, 1000};
        // A range of 400 over 64 bins gives a width of 6.25, checked below.
        ASSERT_TRUE(f.metric.SetComputeIntensityRange(kvr::PRESET, t, r));
        long double v;
        ASSERT_GT(f.metric.GetValue(v), 0);
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[0], -100);
        EXPECT_EQ(f.metric.GetIntensityRangeRef()[1], 1000);
        EXPECT_FLOAT_EQ(f.metric.GetBinWidthTest(), 400.0f / 64);
        EXPECT_FLOAT_EQ(f.metric.GetBinWidthRef(), 1000.0f / 64);
        // PRESET without the test range array is refused.
        EXPECT_FALSE(f.metric.SetComputeIntensityRange(kvr::PRESET, nullptr, r));
    }
}

// Ranges that would give a bin width of zero or below become valid ranges.
TEST(MutualInformationRanges, NeverEmpty)
{
    const int size[3] = {6, 6, 6};
    const float spacing[3] = {1, 1, 1};
    kvrImageDataT<short> bright, constant, ramp, none;
    kvrtest::MakeImage(bright, 3, size, spacing,
                       [](int x, int, int, int) { return static_cast<short>(x == 5 ? 32767 : 32700 + x); });
    kvrtest::MakeImage(constant, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(7); });
    kvrtest::MakeImage(ramp, 3, size, spacing, [](int x, int y, int, int) { return static_cast<short>(x + y); });
    kvrtest::MakeImage(none, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(0); });
    // The constant image held through a rescale: its file holds 103.5.
    kvrImageDataT<short> rescaled = constant;
    {
        kvrImageInfo rescale;
        rescale.fRescaleSlope = 0.5f;
        rescale.fRescaleIntercept = 100.0f;
        // The range itself stays in stored values, 7 .. 8; only the warning text applies the slope
        // and intercept.
        rescaled.CopyIntensityRescaleInfoFrom(&rescale);
    }

    struct Case
    {
        const char* name;
        kvrImageDataT<short>* test;
        int mode;
        short preset[2];
        bool useMask;
        bool warns;
        int from, to;           // expected test range
        const char* line = "";  // the warning, in the file's values
    };
    // Each degenerate range becomes non-empty. An empty one grows by one at the top, and a
    // backward preset is swapped. With a mask that admits nothing, the range falls back to the
    // ramp's whole-image [0, 11).
    const Case cases[] = {
        {"maximum 32767 does not wrap", &bright, kvr::NORMAL, {0, 0}, false, false, 32700, 32768},
        {"constant samples", &constant, kvr::MASK, {0, 0}, false, true, 7, 8,
         "warning: empty or reversed intensity range of the test image [7, 7), using [7, 8)\n"},
        {"constant samples stored through a rescale", &rescaled, kvr::MASK, {0, 0}, false, true, 7, 8,
         "warning: empty or reversed intensity range of the test image [103.5, 103.5), using [103.5, 104)\n"},
        {"constant image, 2 % cut", &constant, kvr::EXCLUDE2PERCENT, {0, 0}, false, true, 7, 8},
        {"preset given backwards", &ramp, kvr::PRESET, {300, -100}, false, true, -100, 300},
        {"preset empty", &ramp, kvr::PRESET, {5, 5}, false, true, 5, 6},
        {"no sample inside the masks", &ramp, kvr::MASK, {0, 0}, true, true, 0, 11},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.Bind(c.test, &ramp);
        if (c.useMask)
            f.metric.SetMaskImage(&none, nullptr);
        testing::internal::CaptureStderr();
        // The same preset pair is given for the test and reference images.
        f.metric.SetComputeIntensityRange(static_cast<kvr::KVR_ComputeIntensityRange>(c.mode), c.preset, c.preset);
        f.metric.PreComputeImageGraylevel();
        const std::string err = testing::internal::GetCapturedStderr();
        // warns only checks that some warning appears; the exact text is checked only where line
        // is set.
        EXPECT_EQ(err.find("warning: ") != std::string::npos, c.warns) << err;
        if (*c.line)
        {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[0], c.from);
        EXPECT_EQ(f.metric.GetIntensityRangeTest()[1], c.to);
        EXPECT_GT(f.metric.GetBinWidthTest(), 0.0f);
        EXPECT_GT(f.metric.GetBinWidthRef(), 0.0f);
        long double v = -1;
        testing::internal::CaptureStderr();
        const int n = f.metric.GetValue(v);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isfinite(static_cast<double>(v)));
        // Without a mask all 6 x 6 x 6 = 216 voxels are samples. The all-zero mask leaves none,
        // yet the value must stay finite.
        EXPECT_EQ(n, c.useMask ? 0 : 216);
    }
}

// The brightest pixels of an image with maximum 32767 land in the top bin, not
// in a wrapped range.
TEST(MutualInformationRanges, TopIntensityInTopBin)
{
    const int size[3] = {4, 4, 4};
    const float spacing[3] = {1, 1, 1};
    kvrImageDataT<short> test, ref;
    // Sixteen of the 64 voxels hold 32767 and the rest 0.
    kvrtest::MakeImage(test, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x == 3 ? 32767 : 0); });
    kvrtest::MakeImage(ref, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x); });
    Fixture f;
    f.Bind(&test, &ref);
    f.metric.SetPDFType(kvr::PDFType_Histogram);
    f.metric.SetNumberOfHistogramBins(8);
    long double v;
    ASSERT_EQ(f.metric.GetValue(v), 64);
    const long double* h = f.metric.GetJointHistogram();
    long double top = 0;
    for (int j = 0; j < 8; ++j)
        top += h[7 * 8 + j];
    EXPECT_EQ(top, 16);
}

TEST(MutualInformationSettings, BinCountAndLengthChanges)
{
    const int size[3] = {6, 5, 4};
    const float spacing[3] = {1, 1, 1};
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>(x * 13 + y * 7 + z); });
    kvrtest::MakeImage(ref, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>((x * 5 + y * 11 + z * 3) % 40); });

    Fixture f;
    f.Bind(&test, &ref);
    // A refused count leaves the default 64 bins in place.
    for (int bad : {0, -3, kvrMetricMIBase::kMaxHistogramBins + 1})
    {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.metric.SetNumberOfHistogramBins(bad));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
        EXPECT_EQ(f.metric.GetNumberOfHistogramBins(), 64);
    }
    long double v;
    ASSERT_GT(f.metric.GetValue(v), 0);
    // Changing the histogram length between evaluations re-sizes the per-bin
    // arrays: the result equals that of a metric set up that way from the start.
    const struct
    {
        int bins;
        kvr::TypeHistogramCompute pdf;
    } steps[] = {{16, kvr::PDFType_ParzenWindow_BSpline}, {100, kvr::PDFType_ParzenWindow_BSpline},
                 {100, kvr::PDFType_Histogram}, {8, kvr::PDFType_ParzenWindow_BSpline}};
    for (const auto& s : steps)
    {
        ASSERT_TRUE(f.metric.SetNumberOfHistogramBins(s.bins));
        f.metric.SetPDFType(s.pdf);
        long double changed;
        ASSERT_GT(f.metric.GetValue(changed), 0);
        Fixture fresh;
        fresh.Bind(&test, &ref);
        fresh.metric.SetNumberOfHistogramBins(s.bins);
        fresh.metric.SetPDFType(s.pdf);
        long double expected;
        ASSERT_GT(fresh.metric.GetValue(expected), 0);
        EXPECT_EQ(changed, expected) << s.bins << " bins, estimate " << s.pdf;
        const int L = fresh.metric.GetLengthOfHistogramDim();
        // Every cell of the joint table must match exactly, not only the final value.
        for (int k = 0; k < L * L; ++k)
            ASSERT_EQ(f.metric.GetConstJoint()[k], fresh.metric.GetConstJoint()[k]);
    }
}

TEST(MutualInformationHistogram, ParzenWindowOfOneSample)
{
    // 64 bins over [0, 4095): a sample (0, 4095) adds its weights to rows 0..3
    // and columns 63..66 (4095 counts as 4094); row weights 1/6, 2/3, 1/6, 0.
    kvrMetricMIBase metric;
    kvrImageDataT<short> a, b;
    const int size[3] = {2, 2, 2};
    const float spacing[3] = {1, 1, 1};
    kvrtest::MakeImage(a, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(0); });
    kvrtest::MakeImage(b, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(0); });
    // The width is 4095 / 64 = 63.984375. The reference value counted as 4094 sits at position
    // 63.98, in bin 63 with a fraction near 0.98.
    const short range[2] = {0, 4095};
    metric.SetComputeIntensityRange(kvr::PRESET, range, range);
    const int L = metric.GetLengthOfHistogramDim();
    // No estimate has been set, so the table length 68 = 64 + 4 shows that the default is the
    // padded Parzen estimate.
    ASSERT_EQ(L, 68);
    std::vector<long double> h(static_cast<size_t>(L) * L, 0);
    long double N = 0;
    // One sample with test value 0 and reference value 4095, added with weight 1; N counts it.
    metric.EvaluateOnJointHistogram(N, h.data(), L, 0, 4095, 1);
    EXPECT_EQ(N, 1);
    const double rowWeight[4] = {1.0 / 6, 2.0 / 3, 1.0 / 6, 0};
    long double total = 0;
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j)
        {
            const long double c = h[static_cast<size_t>(i * L + j)];
            total += c;
            if (i > 3 || j < 63 || j > 66)
            {
                EXPECT_EQ(c, 0) << i << "," << j;
            }
        }
    EXPECT_NEAR(static_cast<double>(total), 1.0, 1e-6);
    for (int i = 0; i < 4; ++i)
    {
        long double row = 0;
        for (int j = 63; j <= 66; ++j)
            row += h[static_cast<size_t>(i * L + j)];
        EXPECT_NEAR(static_cast<double>(row), rowWeight[i], 1e-6) << "row " << i;
    }
}

// A sample falls in the bin of the integer part of its position in bin
// widths, also just below a bin's edge, where the nearest double is the edge
// itself; above the range it falls in the top bin.
TEST(MutualInformationHistogram, SampleBinIsTheIntegerPartOfItsPosition)
{
    kvrMetricMIBase metric;
    metric.SetNumberOfHistogramBins(64);
    metric.SetPDFType(kvr::PDFType_Histogram);
    const short range[2] = {0, 64}; // bin width 1: the position is the value
    metric.SetComputeIntensityRange(kvr::PRESET, range, range);
    const int L = metric.GetLengthOfHistogramDim();
    // Plain counts use an unpadded table: L equals the bin count.
    ASSERT_EQ(L, 64);
    const struct
    {
        long double value;
        int bin;
    } cases[] = {{0.0L, 0},
                 {0.5L, 0},
                 {std::nextafter(1.0L, 0.0L), 0},
                 {1.0L, 1},
                 {std::nextafter(3.0L, 0.0L), 2},
                 {3.0L, 3},
                 {40.25L, 40},
                 {std::nextafter(63.0L, 0.0L), 62},
                 {63.0L, 63},
                 {100.0L, 63},
                 {-5.0L, 0}};
    for (const auto& c : cases)
    {
        std::vector<long double> h(static_cast<size_t>(L) * L, 0);
        long double N = 0;
        // The same value goes on both axes, so the sample's cell lies on the diagonal at bin * L +
        // bin.
        metric.EvaluateOnJointHistogram(N, h.data(), L, c.value, c.value, 1);
        EXPECT_EQ(N, 1);
        EXPECT_EQ(h[static_cast<size_t>(c.bin * L + c.bin)], 1) << static_cast<double>(c.value);
    }
}

TEST(MutualInformationHistogram, IntensityClamps)
{
    kvrMetricMIBase metric;
    const int range[2] = {10, 20};
    const struct
    {
        float in, bound, boundBk;
    } cases[] = {{5, 10, 10}, {10, 10, 10}, {19, 19, 19}, {20, 19, 10}, {1000, 19, 10}, {15.5f, 15.5f, 15.5f}};
    for (const auto& c : cases)
    {
        float a = c.in, b = c.in;
        metric.IntensityBound(a, range);
        metric.IntensityBoundBk(b, range);
        EXPECT_EQ(a, c.bound) << c.in;
        EXPECT_EQ(b, c.boundBk) << c.in;
    }
    EXPECT_EQ(metric.BSplinei(3, 0.5f), -1.0f);
    // Index 0 at offset 0 gives the kernel's peak, 2/3.
    EXPECT_FLOAT_EQ(metric.BSplinei(0, 0.0f), 2.0f / 3);
}

TEST(MutualInformationHistogram, EntropiesOfExtremeHistograms)
{
    kvrMetricMIBase metric;
    metric.SetNumberOfHistogramBins(4);
    metric.SetPDFType(kvr::PDFType_Histogram);
    std::vector<long double> h(16, 0);
    // Four plain bins give a 4 x 4 table. Cell 5 is row 1, column 1, holding all seven counts.
    h[5] = 7;
    // Every entropy is 0, and the NMI of a table whose joint entropy is 0 comes out 0 rather than
    // a division by zero.
    EXPECT_EQ(metric.GetMIValue(h.data(), 7), 0); // NMI of a single cell: HJ = 0 gives 0
    EXPECT_EQ(metric.GetEntropyJoint(), 0);
    EXPECT_EQ(metric.GetEntropyTest(), 0);
    EXPECT_EQ(metric.GetMI(), 0);
    // Two independent uniform marginals: MI 0, NMI 1.
    std::vector<long double> u(16, 1);
    // In a uniform 4 x 4 table HT = HR = ln 4 and HJ = ln 16 = 2 ln 4. So MI = 0 and NMI = 2 ln 4
    // / ln 16 = 1.
    EXPECT_NEAR(static_cast<double>(metric.GetMIValue(u.data(), 16)), 1.0, 1e-12);
    EXPECT_NEAR(static_cast<double>(metric.GetMI()), 0.0, 1e-12);
    metric.SetMIType(kvr::MIType_NegativeConditionalEntropy);
    // Negative conditional entropy is HT - HJ, here ln 4 - ln 16.
    EXPECT_NEAR(static_cast<double>(metric.ComputeMIValue(u.data(), 16)), std::log(4.0) - std::log(16.0), 1e-12);
    std::vector<float> uf(16, 1.0f);
    metric.SetMIType(kvr::MIType_MutualInformation);
    EXPECT_NEAR(metric.ComputeMIValue(uf.data(), 16.0f), 0.0f, 1e-6f);
    // A total frequency of 0 leaves the value at 0.
    EXPECT_EQ(metric.GetMIValue(u.data(), 0), 0); // no frequency: nothing computed
}

TEST(MutualInformationHistogram, AlignedPair)
{
    const int size[3] = {7, 5, 3};
    const float spacing[3] = {1, 1, 1};
    kvrImageDataT<short> a, mask;
    kvrtest::MakeImage(a, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>((x * 31 + y * 17 + z * 5) % 50); });
    kvrtest::MakeImage(mask, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x < 4); });
    kvrMetricMIBase metric;
    metric.SetNumberOfHistogramBins(10);
    metric.SetPDFType(kvr::PDFType_Histogram);
    metric.SetMIType(kvr::MIType_NormalizedMutualInformation);
    // A pair of identical images fills only the diagonal, so HJ = HT = HR and NMI = 2. The mask
    // restricts the samples but keeps the pair identical.
    EXPECT_NEAR(metric.ComputeMIValueFromAlignedImagePair(a, a, nullptr), 2.0f, 1e-5f);
    EXPECT_NEAR(metric.ComputeMIValueFromAlignedImagePair(a, a, &mask), 2.0f, 1e-5f);
    metric.SetMIType(kvr::MIType_MutualInformation);
    long double expectedH = 0;
    {
        // MI of a pair with itself is the entropy of its bins.
        std::vector<int> count(10, 0);
        // 7 x 5 x 3 = 105 voxels with values 0 .. 49. The bin width is 50 / 10 = 5, and the top
        // bin is capped at 9.
        for (int k = 0; k < 105; ++k)
            ++count[static_cast<size_t>(std::min(9, static_cast<int>(a.GetImageData(k) / (50.0f / 10))))];
        for (int c : count)
            if (c > 0)
                expectedH -= (c / 105.0L) * std::log(c / 105.0L);
    }
    EXPECT_NEAR(metric.ComputeMIValueFromAlignedImagePair(a, a, nullptr), static_cast<float>(expectedH), 1e-5f);
    metric.SetPDFType(kvr::PDFType_ParzenWindow_BSpline);
    metric.SetMIType(kvr::MIType_NormalizedMutualInformation);
    // The Parzen kernel spreads each sample into neighbouring bins off the diagonal. This lowers
    // NMI below 2, but it stays above 1.
    const float parzen = metric.ComputeMIValueFromAlignedImagePair(a, a, nullptr);
    EXPECT_LT(parzen, 2.0f);
    EXPECT_GT(parzen, 1.0f);
}

TEST(MutualInformationSettings, UnknownMeasure)
{
    const int size[3] = {4, 4, 4};
    const float spacing[3] = {1, 1, 1};
    kvrImageDataT<short> a;
    kvrtest::MakeImage(a, 3, size, spacing, [](int x, int y, int, int) { return static_cast<short>(x * 4 + y); });
    Fixture f;
    f.Bind(&a, &a);
    // Type 3 matches no measure. The evaluation still counts its 64 samples, reports the error and
    // sets the value to 0.
    f.metric.SetMIType(static_cast<kvr::TypeMutualInformation>(3));
    long double v = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.metric.GetValue(v), 64);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: unrecognized MITYPE"), std::string::npos);
    EXPECT_EQ(v, 0);
}

TEST(MutualInformationSettings, SettingsTextRoundTrip)
{
    kvrMetricMIBase written;
    written.SetDimension(3);
    written.SetSamplingPhysical(2, 3, 4, 1);
    written.SetNumberOfHistogramBins(32);
    written.SetPDFType(kvr::PDFType_Histogram);
    written.SetMIType(kvr::MIType_MutualInformation);
    const std::string text = written.GetPrintString();
    EXPECT_NE(text.find("#number of histogtrambin#\n32\n"), std::string::npos);

    const kvrtest::ScratchDir dir;
    const std::string good = dir.File("good.txt");
    std::ofstream(good) << text;
    kvrMetricMIBase read;
    std::ifstream in(good);
    ASSERT_TRUE(read.SetMetricFromStream(in));
    EXPECT_EQ(read.GetDimension(), 3);
    EXPECT_EQ(read.GetSamplingPhysical()[1], 3.0f);
    EXPECT_EQ(read.GetNumberOfHistogramBins(), 32);
    EXPECT_EQ(read.GetPDFType(), kvr::PDFType_Histogram);
    EXPECT_EQ(read.GetMIType(), kvr::MIType_MutualInformation);

    const struct
    {
        const char* name;
        const char* text;
        const char* message;
    } bad[] = {
        {"truncated", "#dimension#\n3\n#physical sampling interval#\n2\n3\n4\n32\n", "read kvrMetricMIBase stream error!"},
        {"zero bins", "3\n2\n3\n4\n0\n1\n2\n", "read kvrMetricMIBase stream error!"},
        {"dimension beyond the spacing list", "99\n1\n1\n1\n1\n", "read kvrMetricBase stream error!"},
        {"empty", "", "read kvrMetricBase stream error!"},
    };
    for (const auto& b : bad)
    {
        const std::string name = dir.File("bad.txt");
        std::ofstream(name) << b.text;
        kvrMetricMIBase m;
        std::ifstream s(name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m.SetMetricFromStream(s)) << b.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos) << b.name;
        EXPECT_EQ(m.GetNumberOfHistogramBins(), 64) << b.name;
    }
}

// A caller in a decimal-comma locale writes and reads the settings text in
// the C form.
TEST(MutualInformationSettings, SettingsTextInADecimalCommaLocale)
{
    // The helper switches the process to a decimal-comma locale for this scope. Active reports
    // whether that succeeded.
    kvrtest::DecimalCommaLocale comma;
    ASSERT_TRUE(comma.Active()) << comma.Error();
    kvrMetricMIBase written;
    written.SetDimension(3);
    written.SetSamplingPhysical(2.5f, 0.75f, 4, 1);
    written.SetNumberOfHistogramBins(32);
    const std::string text = written.GetPrintString();
    // Numbers are printed with six decimals and a point, whatever the locale.
    EXPECT_EQ(text.substr(0, text.find("#number")),
              "#dimension#\n3\n#physical sampling interval#\n2.500000\n0.750000\n4.000000\n");
    const kvrtest::ScratchDir dir;
    const std::string name = dir.File("settings.txt");
    std::ofstream(name) << text;
    kvrMetricMIBase read;
    std::ifstream in(name);
    ASSERT_TRUE(read.SetMetricFromStream(in));
    EXPECT_EQ(read.GetSamplingPhysical()[0], 2.5f);
    EXPECT_EQ(read.GetSamplingPhysical()[1], 0.75f);
    EXPECT_EQ(read.GetNumberOfHistogramBins(), 32);
    // Printing the read metric gives back the same text, byte for byte.
    EXPECT_EQ(read.GetPrintString(), text);
}

TEST(MutualInformationSampling, TwoDimensionalWalkFixesUnusedAxes)
{
    const int size[2] = {9, 7};
    const float spacing[2] = {1, 1};
    kvrImageDataT<short> a, b;
    kvrtest::MakeImage(a, 2, size, spacing, [](int x, int y, int, int) { return static_cast<short>(x * 3 + y); });
    kvrtest::MakeImage(b, 2, size, spacing, [](int x, int y, int, int) { return static_cast<short>(x + 2 * y); });
    kvrMetricMIBase metric;
    kvrImageModelingLinearT<short, float> model;
    metric.SetDimension(2);
    metric.SetImage(&a, &b);
    metric.SetImageModelingType(&model, &model);
    // Axes 2 and 3 are unused in two dimensions. The histogram computation must reset their
    // intervals to 1 and walk only the 9 x 7 = 63 pixels.
    metric.GetSamplingInterval()[2] = 5;
    metric.GetSamplingInterval()[3] = 7;
    // ComputeHistogram allocates the table through h, and the test frees it with delete[].
    long double* h = nullptr;
    long double N = 0;
    EXPECT_EQ(metric.ComputeHistogram(h, N), 63);
    EXPECT_EQ(N, 63);
    EXPECT_EQ(metric.GetSamplingInterval()[2], 1.0f);
    EXPECT_EQ(metric.GetSamplingInterval()[3], 1.0f);
    delete[] h;
}
// The derivative with respect to one mapped point, summed over the samples of
// an identity mapping, is the derivative with respect to a translation, which
// the matrix metric reports as the translation column of its gradient.
TEST(MutualInformationHistogram, PointDerivativesAddUpToTranslation)
{
    const int size[3] = {12, 10, 6};
    const float spacing[3] = {1, 1, 1};
    const auto blob = [](int x, int y, int z, float cx) {
        // A smooth bump centred at cx on x. The reference below is inverted and centred 1.2
        // further along x, so the translation gradient is not zero.
        const float d = (x - cx) * (x - cx) + (y - 4.5f) * (y - 4.5f) + 2.0f * (z - 2.5f) * (z - 2.5f);
        return static_cast<short>(40 + 200.0f * std::exp(-d / 12.0f));
    };
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, size, spacing, [&](int x, int y, int z, int) { return blob(x, y, z, 5.0f); });
    kvrtest::MakeImage(ref, 3, size, spacing, [&](int x, int y, int z, int) { return static_cast<short>(300 - blob(x, y, z, 6.2f)); });
    // A common preset range makes both metrics use the same bins.
    const short range[2] = {0, 320};
    for (int type : {kvr::MIType_MutualInformation, kvr::MIType_NormalizedMutualInformation})
    {
        SCOPED_TRACE(type);
        kvrImageModelingLinearT<short, float> model;
        kvrTransformMatrix identity;
        kvrMetricMIBase generic;
        kvrMetricMIMatrix matrix;
        for (kvrMetricMIBase* m : {&generic, static_cast<kvrMetricMIBase*>(&matrix)})
        {
            m->SetImage(&test, &ref);
            m->SetImageModelingType(&model, &model);
            m->SetTransform(&identity);
            m->SetSamplingPhysical(1, 1, 1, 1);
            m->SetNumberOfHistogramBins(32);
            m->SetMIType(static_cast<kvr::TypeMutualInformation>(type));
            m->SetComputeIntensityRange(kvr::PRESET, range, range);
        }
        long double value;
        // 12 x 10 x 6 = 720 samples.
        ASSERT_EQ(generic.GetValue(value), 720);
        long double sum[3] = {0, 0, 0};
        for (int z = 0; z < 6; ++z)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 12; ++x)
                {
                    const float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0};
                    long double out[4] = {0, 0, 0, 0};
                    // Under the identity the target and source point are the same voxel. The first
                    // three outputs are the derivative along each axis.
                    generic.EvaluateOnPixelTargetToSourceDerivative(out, 4, p, p, nullptr, nullptr);
                    for (int d = 0; d < 3; ++d)
                        sum[d] += out[d];
                }
        kvrTransformMatrix derivative, differential;
        derivative.SetDimension(3);
        int count;
        long double matrixValue;
        ASSERT_TRUE(matrix.GetValueAndDeltaCostFromDerivative(&derivative, matrixValue, count, &differential));
        EXPECT_NEAR(static_cast<double>(matrixValue), static_cast<double>(value), 1e-6);
        float weight[4];
        kvrTransformAffine::ComputeColumnWeights(test.GetImageInfo(), 3, weight);
        for (int d = 0; d < 3; ++d)
        {
            // Row d of the row-major 4 x 4 parameters holds its translation at 4 * d + 3. Dividing
            // by the last column weight recovers the plain translation derivative.
            const double translation = derivative.GetParameters(4 * d + 3) / weight[3];
            EXPECT_NE(translation, 0.0);
            // The tolerance is relative to the translation, with a small absolute floor.
            EXPECT_NEAR(static_cast<double>(sum[d]), translation, 1e-4 * std::fabs(translation) + 1e-9) << "axis " << d;
        }
    }
}

TEST(MutualInformationHistogram, PointDerivativeBeforeAnyEvaluation)
{
    kvrMetricMIBase metric;
    metric.SetDimension(3);
    long double out[4] = {5, 5, 5, 5};
    const float p[4] = {0, 0, 0, 0};
    // With no evaluation yet, the first three outputs are zeroed, and element 3 keeps its 5.
    metric.EvaluateOnPixelTargetToSourceDerivative(out, 4, p, p, nullptr, nullptr);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 5);
}
} // namespace
