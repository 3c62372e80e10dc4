// Joint entropy against a direct computation from the same samples, its
// guards, its settings text and its behaviour on the head pair.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricJE.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricTestImages.h"
#include "kvrScratchDir.h"
#include "kvrTransformMatrix.h"

namespace
{
typedef kvrImageDataT<short> Image;

// A 9 x 7 x 5 grid of unit spacing, 315 voxels in all. Under the identity,
// ConstantImagesAndMissingSamplesGiveZero expects GetValue to count every one of them.
const int kSize[3] = {9, 7, 5};
const float kSpacing[3] = {1, 1, 1};

// The index term is never negative, so the modulo lies in 0 .. 199 and test intensities span 100
// .. 299. Voxel (0, 0, 0) gives the minimum 100, which the joint-histogram test asserts as the
// test range's start.
short TestValue(int x, int y, int z) { return static_cast<short>(100 + ((x + 9 * (y + 7 * z)) * 37) % 200); }
// Reference intensities are -50 plus a multiple of 17 up to 22 * 17, that is -50 .. 324. The
// joint-histogram test expects the reference range to end one above that maximum, at 325.
short RefValue(int x, int y, int z) { return static_cast<short>(-50 + ((x * 3 + y * 5 + z * 11) % 23) * 17); }

// The model is handed over by pointer. The sampling spacing goes on all three spatial axes and 1
// on the fourth. SetImage comes last, so the stored spacing is turned into a sampling interval
// against the test image's pixel spacing at that call. The captured line assumes the verbosity in
// force prints it.
void Configure(kvrMetricJE& metric, Image* test, Image* ref, kvrTransformBase* transform, float sampling = 1)
{
    kvrImageModelingLinearT<short, float> model;
    metric.SetImageModelingType(&model, &model);
    metric.SetTransform(transform);
    metric.SetSamplingPhysical(sampling, sampling, sampling, 1);
    testing::internal::CaptureStdout();
    metric.SetImage(test, ref);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: pre-compute image gray level!\n");
}

// -sum p ln p of a histogram of counts.
long double Entropy(const std::map<std::pair<int, int>, int>& cells, int n)
{
    // Probabilities are counts over n, with natural logarithms. An empty map gives 0, and a single
    // cell gives 0 because ln 1 = 0.
    long double h = 0;
    for (const auto& c : cells)
    {
        const long double p = static_cast<long double>(c.second) / n;
        h -= p * std::log(p);
    }
    return h;
}

// The bin of intensity v over [from, to) in B bins, clamped to the end bins.
int Bin(int v, int from, int to, int bins)
{
    // With the reference range [-50, 325) and 16 bins, w = 375 / 16 = 23.4375. The top value 324
    // sits at 374 / 23.4375 = 15.96, which floors to bin 15. Anything below the range floors below
    // 0 and is clamped to bin 0.
    const double w = static_cast<double>(to - from) / bins;
    const int i = static_cast<int>(std::floor((v - from) / w));
    return i < 0 ? 0 : (i >= bins ? bins - 1 : i);
}

TEST(JointEntropy, EqualsTheEntropyOfTheSamplesJointHistogram)
{
    Image test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestValue(x, y, z); });
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return RefValue(x, y, z); });
    // Whole-voxel shifts keep every sample on a voxel, so the samples are the
    // pixel values; the part shifted out of the reference is left out.
    const struct
    {
        // The third case samples every second voxel with 7 bins. The fourth has a single bin, so
        // every sample shares one cell and all three entropies must come out 0.
        int shift[3];
        int bins;
        float sampling;
    } cases[] = {{{0, 0, 0}, 64, 1}, {{2, -1, 1}, 16, 1}, {{1, 0, 0}, 7, 2}, {{0, 0, 0}, 1, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "bins " << c.bins << " shift " << c.shift[0] << c.shift[1] << c.shift[2]);
        kvrTransformMatrix shift;
        // Row-major 4 x 4 with the shift in the last column. The direct count below reads the
        // reference at x + shift, so this matrix carries each test voxel onto that reference
        // voxel.
        const float m[16] = {1, 0, 0, static_cast<float>(c.shift[0]), 0, 1, 0, static_cast<float>(c.shift[1]),
                             0, 0, 1, static_cast<float>(c.shift[2]), 0, 0, 0, 1};
        ASSERT_TRUE(shift.SetTransformFromMatrix(m, nullptr, 1e-7f));
        kvrMetricJE metric;
        ASSERT_TRUE(metric.SetNumberOfHistogramBins(c.bins));
        Configure(metric, &test, &ref, &shift, c.sampling);
        // The ranges are checked here because Bin below reuses the metric's own ranges; a
        // different range would move every sample's bin.
        ASSERT_EQ(metric.GetTestRangeFrom(), 100);
        ASSERT_EQ(metric.GetRefRangeTo(), -50 + 22 * 17 + 1);

        std::map<std::pair<int, int>, int> joint, rows, cols;
        int n = 0;
        // A sampling spacing of 2 on a unit grid is an interval of 2 pixels, so samples start at
        // voxel 0 and take every second voxel on each axis.
        const int step = static_cast<int>(c.sampling);
        for (int z = 0; z < kSize[2]; z += step)
            for (int y = 0; y < kSize[1]; y += step)
                for (int x = 0; x < kSize[0]; x += step)
                {
                    const int u = x + c.shift[0], v = y + c.shift[1], w = z + c.shift[2];
                    // Samples mapped outside the reference are skipped, so n matches the count
                    // GetValue returns.
                    if (u < 0 || v < 0 || w < 0 || u >= kSize[0] || v >= kSize[1] || w >= kSize[2])
                        continue;
                    const int bt = Bin(TestValue(x, y, z), metric.GetTestRangeFrom(), metric.GetTestRangeTo(), c.bins);
                    const int br = Bin(RefValue(u, v, w), metric.GetRefRangeFrom(), metric.GetRefRangeTo(), c.bins);
                    ++joint[{bt, br}];
                    // The marginals are kept as maps keyed with 0 in the unused slot, so Entropy
                    // serves all three histograms.
                    ++rows[{bt, 0}];
                    ++cols[{0, br}];
                    ++n;
                }
        // Starting at 1 makes a call that left the value untouched fail, even in the one-bin case
        // where the expected value is 0.
        long double value = 1;
        ASSERT_EQ(metric.GetValue(value), n);
        // The metric's value is the negative of the joint entropy, while the marginal getters
        // return positive entropies.
        EXPECT_NEAR(static_cast<double>(value), -static_cast<double>(Entropy(joint, n)), 2e-6);
        EXPECT_NEAR(metric.GetEntropyTest(), static_cast<double>(Entropy(rows, n)), 2e-6);
        EXPECT_NEAR(metric.GetEntropyRef(), static_cast<double>(Entropy(cols, n)), 2e-6);
    }
}

// Its preparation line is progress: quiet at verbosity 0.
TEST(JointEntropy, PreparationLineFollowsTheVerbosity)
{
    Image test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestValue(x, y, z); });
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return RefValue(x, y, z); });
    // The global verbosity is restored right after each capture, before the expectations run, so
    // later tests see the saved level.
    const int saved = glbVerboseOutput;
    for (const int verbosity : {1, 0, -1})
    {
        SCOPED_TRACE(verbosity);
        glbVerboseOutput = verbosity;
        kvrMetricJE metric;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(metric.SetImage(&test, &ref));
        const std::string out = testing::internal::GetCapturedStdout();
        glbVerboseOutput = saved;
        // Only a positive verbosity prints the line; 0 and -1 are both quiet.
        EXPECT_EQ(out, verbosity > 0 ? "success: pre-compute image gray level!\n" : "");
    }
}

TEST(JointEntropy, ConstantImagesAndMissingSamplesGiveZero)
{
    Image a, b;
    // Each image holds one intensity, so every sample falls in one joint cell and the entropy is
    // exactly 0.
    kvrtest::MakeImage(a, 3, kSize, kSpacing, [](int, int, int, int) { return short(7); });
    kvrtest::MakeImage(b, 3, kSize, kSpacing, [](int, int, int, int) { return short(-300); });
    kvrTransformMatrix identity;
    kvrMetricJE metric;
    Configure(metric, &a, &b, &identity);
    long double value = 1;
    EXPECT_EQ(metric.GetValue(value), kSize[0] * kSize[1] * kSize[2]);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(metric.GetEntropyJoint(), 0);

    // Every sample mapped outside the reference: no sample, value 0, not NaN.
    kvrTransformMatrix away;
    // A translation of 1000 along x puts every sample far beyond the 9-voxel-wide reference.
    const float m[16] = {1, 0, 0, 1000, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(away.SetTransformFromMatrix(m, nullptr, 1e-7f));
    metric.SetTransform(&away);
    value = 1;
    // With no sample the count is 0 and the value is set to 0 rather than left at 1 or made NaN
    // from a division by zero.
    EXPECT_EQ(metric.GetValue(value), 0);
    EXPECT_EQ(value, 0);
}

TEST(JointEntropy, BinCountsAndIntensitiesOutsideTheRangesAreHeldInBounds)
{
    kvrMetricJE metric;
    // Zero, a negative count and one above the maximum are each refused with an error line, and
    // the default 64 stays.
    for (int bad : {0, -3, kvrMetricMIBase::kMaxHistogramBins + 1})
    {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(metric.SetNumberOfHistogramBins(bad));
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
        EXPECT_EQ(metric.GetNumberOfHistogramBins(), 64);
    }
    EXPECT_TRUE(metric.SetNumberOfHistogramBins(kvrMetricMIBase::kMaxHistogramBins));

    // The full 16-bit range: the maximum + 1 must not wrap.
    Image a, b;
    kvrtest::MakeImage(a, 3, kSize, kSpacing,
                       [](int x, int y, int, int) { return static_cast<short>(x == 0 && y == 0 ? 32767 : x - 32768); });
    // Reference intensities are 0 .. 32000 in steps of 4000.
    kvrtest::MakeImage(b, 3, kSize, kSpacing, [](int x, int, int, int) { return static_cast<short>(x * 4000); });
    kvrTransformMatrix identity;
    kvrMetricJE full;
    Configure(full, &a, &b, &identity);
    EXPECT_EQ(full.GetTestRangeFrom(), -32768);
    EXPECT_EQ(full.GetTestRangeTo(), 32768);
    long double value = 0;
    EXPECT_GT(full.GetValue(value), 0);
    EXPECT_TRUE(std::isfinite(static_cast<double>(value)));

    // A copy keeps the construction ranges 0..4095 until its own SetImage:
    // the intensities beyond them go to the end bins, never outside the histogram.
    kvrMetricBase* copy = nullptr;
    // CloneTo allocates the copy through the pointer; this test owns it and deletes it at the end.
    full.CloneTo(copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<kvrMetricJE*>(copy)->GetTestRangeTo(), 4095);
    value = 0;
    EXPECT_GT(copy->GetValue(value), 0);
    EXPECT_TRUE(std::isfinite(static_cast<double>(value)));
    // The value is a negated entropy, so it is never positive even with intensities clamped into
    // the end bins.
    EXPECT_LE(value, 0);
    delete copy;
}

TEST(JointEntropy, SettingsTextRoundTripAndBadBinCounts)
{
    kvrMetricJE written;
    written.SetDimension(3);
    written.SetSamplingPhysical(2, 2, 2, 1);
    ASSERT_TRUE(written.SetNumberOfHistogramBins(32));
    // The label is matched exactly as GetPrintString writes it, followed by the bin count on its
    // own line.
    const std::string text = written.GetPrintString();
    EXPECT_NE(text.find("#number of histogtrambin#\n32\n"), std::string::npos);
    const kvrtest::ScratchDir dir;
    const std::string name = dir.File("settings.txt");
    // The temporary stream flushes and closes at the end of this statement, before the file is
    // read back.
    std::ofstream(name) << text;
    kvrMetricJE read;
    {
        std::ifstream in(name);
        ASSERT_TRUE(read.SetMetricFromStream(in));
    }
    EXPECT_EQ(read.GetDimension(), 3);
    EXPECT_EQ(read.GetSamplingPhysical()[2], 2.0f);
    EXPECT_EQ(read.GetNumberOfHistogramBins(), 32);

    // The first text has dimension and spacings but no bin line. A non-numeric bin line is
    // reported as 0 bins, and 100000 is beyond the maximum.
    const struct
    {
        const char* text;
        const char* message;
    } bad[] = {
        {"3\n2\n2\n2\n", "read kvrMetricJE stream error!\n"},
        {"3\n2\n2\n2\nmany\n", "error: joint entropy number of histogram bins 0"},
        {"3\n2\n2\n2\n0\n", "error: joint entropy number of histogram bins 0"},
        {"3\n2\n2\n2\n100000\n", "error: joint entropy number of histogram bins 100000"},
    };
    for (const auto& c : bad)
    {
        SCOPED_TRACE(c.text);
        std::ofstream(name) << c.text;
        std::ifstream in(name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read.SetMetricFromStream(in));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
        // A failed read leaves the bin count from the earlier good read.
        EXPECT_EQ(read.GetNumberOfHistogramBins(), 32);
    }
}

TEST(JointEntropy, HeadPairScoresHigherAtTheKnownMap)
{
    Image test, ref;
    ASSERT_TRUE(kvr::OpenImage<short>(&test, kvrtest::HeadImage("t1.nii.gz")));
    ASSERT_TRUE(kvr::OpenImage<short>(&ref, kvrtest::HeadImage("t1_moved.nii.gz")));
    kvrTransformMatrix atMap, identity;
    // atMap is filled by the helper with factor 1.0f; the other transform is the identity.
    kvrtest::TowardsHeadTruth(atMap, 1.0f);
    long double values[2] = {0, 0};
    kvrTransformBase* transforms[2] = {&identity, &atMap};
    for (int i = 0; i < 2; ++i)
    {
        kvrMetricJE metric;
        // A physical sampling spacing of 3 on each axis still leaves more than 10000 samples per
        // evaluation.
        Configure(metric, &test, &ref, transforms[i], 3);
        EXPECT_GT(metric.GetValue(values[i]), 10000);
    }
    // The negated joint entropy must be higher by more than 0.1 at the helper's map than at the
    // identity.
    EXPECT_GT(values[1], values[0] + 0.1);
}
} // namespace
