// Whole registrations of the example pairs through each matrix metric's direct
// sampling path and through its general path: every value and gradient the
// optimiser sees and the final transformation agree to the last bit. And the
// metrics' declaration that a gradient evaluation's value is GetValue's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricCCMatrixAnalytical.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricTestImages.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrParallel.h"
#include "kvrTransformMatrix.h"

namespace
{
enum class Kind
{
    kNMI,
    kSquareCC,
    kMinusSSD
};

struct RunCase
{
    const char* name;
    // Chooses the metric object: kNMI builds a kvrMetricMIMatrix, while the other two build a
    // kvrMetricCCMatrixAnalytical that is switched to square CC or to minus SSD.
    bool slices; // the 2-D T1 and PD slices instead of the 3-D head pair
    // One registration setting: name becomes the test-name suffix, slices selects image pair 1,
    // maskTest builds a test-side mask, and lineSearch goes unchanged to
    // SetSearchOptimalAlongGradient.
    Kind kind;
    bool maskTest;
    // Physical sampling step for x and y, and also for z on the 3-D head pair; the slices pair
    // always samples z at 1.0.
    float sampling;
    int lineSearch;
};

// The main metric of a registration as the program makes it, with the direct
// path switched on or off, inside a container that records every value it
// reports.
struct Recorder : kvrMetricContainer
{
    // Each GetValue call appends one entry, and each gradient evaluation appends 13: its value,
    // then the 12 derivative parameters. Comparing two of these vectors therefore checks the order
    // and number of calls as well as every number.
    std::vector<long double> values;
    int GetValue(long double& value) override
    {
        // The base class is called first, so the recorded value is exactly what the optimiser
        // receives; the count is passed through unchanged.
        const int n = kvrMetricContainer::GetValue(value);
        values.push_back(value);
        return n;
    }
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override
    {
        const bool ok = kvrMetricContainer::GetValueAndDeltaCostFromDerivative(derivative, value, count, differential);
        values.push_back(value);
        // The 12 derivative parameters are recorded even when the evaluation reports failure, so a
        // failure still shows up as a difference.
        for (int i = 0; i < 12; ++i)
            values.push_back(derivative->GetParameters(i));
        return ok;
    }
};

// Holds every object of one registration. The constructor wires pointers between these members
// (metric, model, images, transform, steps), so the object is used where it is built.
struct Registration
{
    kvrImageDataT<short> test, mask;
    kvrImageModelingLinearT<short, float> model;
    std::unique_ptr<kvrMetricBase> metric;
    Recorder container;
    kvrTransformMatrix transform, steps;
    kvrOptimizerGradientConjugate optimizer;

    // Two Registrations built from the same case and images differ only in `direct`, which sets
    // the metric's direct-sampling switch; everything else is configured identically.
    Registration(const RunCase& c, bool direct, const kvrImageDataT<short>& target, kvrImageDataT<short>* source)
    {
        kvrImageDataT<short>* p = &test;
        // The target is cloned into `test`, so each run has its own copy of the fixed image; the
        // source is shared, by pointer, between runs.
        target.CloneTo(p);
        if (c.maskTest)
        {
            kvrImageDataT<short>* q = &mask;
            target.CloneTo(q);
            // The mask is 1 where the target pixel exceeds 20 and 0 otherwise, so a pixel of 21 is
            // kept and a pixel of 20 is masked out.
            for (std::int64_t k = 0; k < mask.GetNumberOfPixels(); ++k)
                mask.SetImageData(static_cast<int>(k), target.GetImageData(static_cast<int>(k)) > 20 ? 1 : 0);
        }
        if (c.kind == Kind::kNMI)
        {
            auto* mi = new kvrMetricMIMatrix();
            mi->SetDirectSamplingEnabled(direct);
            metric.reset(mi);
        }
        else
        {
            auto* cc = new kvrMetricCCMatrixAnalytical();
            cc->SetDirectSamplingEnabled(direct);
            if (c.kind == Kind::kSquareCC)
                cc->SetMetricToSquareCC();
            else
                cc->SetMetricToMinusSSD();
            metric.reset(cc);
        }
        transform.SetTransformIdentity();
        // The container holds this single metric in slot 0 with weight 1.0.
        container.SetMetricAndWeight(metric.get(), 1.0f, 0);
        container.SetDimension(3);
        container.SetTransform(&transform);
        container.SetImageModelingType(&model, &model);
        // The images and the modelling are given both to the container and to the metric. The mask
        // goes only to the metric, and only on the test side.
        container.SetImage(&test, source);
        metric->SetImage(&test, source);
        metric->SetImageModelingType(&model, &model);
        metric->SetMaskImage(c.maskTest ? &mask : nullptr, nullptr);
        // For example, HeadNMI samples at 8, 8, 8 and SlicesNMI at 4, 4, 1, because the 2-D slices
        // have no depth to sample.
        const float z = c.slices ? 1.0f : c.sampling;
        container.SetSamplingPhysical(c.sampling, c.sampling, z, 1.0f);

        kvrTransformBase* stepObject = &steps;
        // `steps` starts as a copy of the identity transform, and its differential steps are then
        // derived from the target's image info.
        transform.CloneTo(stepObject);
        steps.InitialGradientDifferentialStep(target.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f, 0.5f);
        // The optimiser evaluates through the container, so every value and gradient it uses
        // passes through Recorder.
        optimizer.SetMetric(&container);
        optimizer.SetTransform(&transform);
        optimizer.SetTransformDifferential(&steps);
        optimizer.SetMaxStep(12);
        optimizer.SetSearchLength(2.0f);
        optimizer.SetRegularRate(2.0f);
        optimizer.SetSearchOptimalAlongGradient(c.lineSearch);
    }
};

class DirectPath : public ::testing::TestWithParam<RunCase>
{
protected:
    // The images are loaded once for the whole suite. Index 0 is the 3-D head pair and index 1 is
    // the 2-D slices pair.
    static void SetUpTestSuite()
    {
        const std::string slices = std::string(KVR_DATA_DIR) + "/brain2d/";
        for (int i = 0; i < 2; ++i)
        {
            s_target[i] = new kvrImageDataT<short>();
            s_source[i] = new kvrImageDataT<short>();
        }
        // The && chain stops at the first failed open, and s_ok then fails every test in SetUp.
        // All four objects were already allocated, so TearDownTestSuite deletes them in either
        // case.
        s_ok = kvr::OpenImage(s_target[0], kvrtest::HeadImage("t1.nii.gz")) &&
               kvr::OpenImage(s_source[0], kvrtest::HeadImage("t1_moved.nii.gz")) &&
               kvr::OpenImage(s_target[1], slices + "t1_border20.nii.gz") &&
               kvr::OpenImage(s_source[1], slices + "pd_r10x13y17.nii.gz");
    }
    static void TearDownTestSuite()
    {
        for (int i = 0; i < 2; ++i)
        {
            delete s_target[i];
            delete s_source[i];
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ok) << "head images not readable";
        // Verbose output is silenced during each test and restored afterwards from saved_.
        saved_ = glbVerboseOutput;
        glbVerboseOutput = 0;
    }
    void TearDown() override { glbVerboseOutput = saved_; }

    static kvrImageDataT<short>* s_target[2];
    static kvrImageDataT<short>* s_source[2];
    static bool s_ok;
    int saved_ = 1;
};
kvrImageDataT<short>* DirectPath::s_target[2] = {nullptr, nullptr};
kvrImageDataT<short>* DirectPath::s_source[2] = {nullptr, nullptr};
bool DirectPath::s_ok = false;

// Compares only the first 10 bytes, which form the value where long double is the 80-bit extended
// format, so that any padding bytes do not affect the result.
bool SameBits(long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; }

TEST_P(DirectPath, RegistrationEndsOnTheSameTransformationToTheLastBit)
{
    const RunCase& c = GetParam();
    const int pair = c.slices ? 1 : 0;
    Registration general(c, false, *s_target[pair], s_source[pair]);
    Registration direct(c, true, *s_target[pair], s_source[pair]);
    // The general run goes first, but the two registrations share no state except the read-only
    // target and the source pointer.
    ASSERT_TRUE(general.optimizer.Run());
    ASSERT_TRUE(direct.optimizer.Run());

    // The run went somewhere: the transformation moved from the identity.
    kvrTransformMatrix identity;
    identity.SetTransformIdentity();
    float moved = 0;
    // Sums the absolute differences from identity over all 12 parameters. The sum must exceed
    // 1e-3, so that two runs which never left the identity cannot pass as equal.
    for (int i = 0; i < 12; ++i)
        moved += std::fabs(general.transform.GetParameters(i) - identity.GetParameters(i));
    EXPECT_GT(moved, 1e-3f);
    // At least 14 recorded entries means more than one gradient evaluation's worth of 13, so the
    // comparison covers a real optimisation path.
    ASSERT_GT(general.container.values.size(), 13u);

    // Equal sizes mean both optimisers made the same sequence of calls; only then are the entries
    // compared bit by bit.
    ASSERT_EQ(general.container.values.size(), direct.container.values.size());
    for (size_t k = 0; k < general.container.values.size(); ++k)
        ASSERT_TRUE(SameBits(general.container.values[k], direct.container.values[k]))
            << "value " << k << ": " << static_cast<double>(general.container.values[k]) << " vs "
            << static_cast<double>(direct.container.values[k]);
    for (int i = 0; i < 12; ++i)
    {
        const float a = general.transform.GetParameters(i), b = direct.transform.GetParameters(i);
        // memcmp is used instead of ==, so that -0.0 against 0.0 counts as a difference and NaNs
        // are compared by their bits.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(float)), 0) << "entry " << i << ": " << a << " vs " << b;
    }
}

// The pixel passes run in fixed blocks whose partial histograms and sums are
// added in block order: a registration sees the same values and gradients, to
// the last bit, at every thread count, through either path.
TEST_P(DirectPath, SameToTheLastBitAtEveryThreadCount)
{
    const RunCase& c = GetParam();
    const int pair = c.slices ? 1 : 0;
    // The reference is a single-threaded run on the direct path. It is compared with 2 and 8
    // threads on the direct path and with 8 threads on the general path.
    kvr::SetNumberOfThreads(1);
    Registration reference(c, true, *s_target[pair], s_source[pair]);
    ASSERT_TRUE(reference.optimizer.Run());
    struct Run
    {
        int threads;
        bool direct;
    };
    for (const Run& run : {Run{2, true}, Run{8, true}, Run{8, false}})
    {
        kvr::SetNumberOfThreads(run.threads);
        Registration r(c, run.direct, *s_target[pair], s_source[pair]);
        ASSERT_TRUE(r.optimizer.Run());
        ASSERT_EQ(r.container.values.size(), reference.container.values.size()) << run.threads;
        for (size_t k = 0; k < r.container.values.size(); ++k)
            ASSERT_TRUE(SameBits(r.container.values[k], reference.container.values[k]))
                << run.threads << " threads, direct " << run.direct << ", value " << k;
        for (int i = 0; i < 12; ++i)
        {
            const float a = r.transform.GetParameters(i), b = reference.transform.GetParameters(i);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(float)), 0) << run.threads << " threads, entry " << i;
        }
    }
    // Resets the thread count to 0 so that the last setting of 8 is not left behind for later
    // tests.
    kvr::SetNumberOfThreads(0);
}

// A metric that declares the value of its gradient evaluation to be GetValue's
// (so that the optimiser's line search may start from it) keeps that promise
// to the last bit, alone and in a container. Correlation, whose GetValue is a
// walk of its own beside the gradient's pixel pass, declares nothing.
TEST_P(DirectPath, DeclaredGradientValueIsTheValue)
{
    const RunCase& c = GetParam();
    const int pair = c.slices ? 1 : 0;
    Registration r(c, true, *s_target[pair], s_source[pair]);
    // Somewhere between the identity and the known map.
    const float shift[12] = {0.01f, -0.02f, 0.0f, 1.5f, 0.02f, 0.0f, -0.01f, 6.0f, 0.0f, 0.01f, 0.0f, 9.0f};
    for (int i = 0; i < 12; ++i)
        r.transform.SetParameterValue(i, r.transform.GetParameters(i) + (c.slices && i >= 8 ? 0.0f : shift[i]));
    kvrTransformMatrix derivative;
    long double withGradient = 0, value = 0;
    int count = 0;
    // The gradient evaluation runs first and GetValue second, both at the same shifted transform.
    // The gradient's value must therefore match a separate evaluation that comes after it.
    ASSERT_TRUE(r.container.GetValueAndDeltaCostFromDerivative(&derivative, withGradient, count, &r.steps));
    ASSERT_GT(r.container.GetValue(value), 0);
    // Only the NMI metric declares the equality; both correlation settings, square CC and minus
    // SSD, must report false.
    const bool declared = c.kind == Kind::kNMI;
    EXPECT_EQ(r.metric->GradientValueEqualsValue(), declared);
    EXPECT_EQ(r.container.GradientValueEqualsValue(), declared);
    if (declared)
    {
        EXPECT_TRUE(SameBits(withGradient, value))
            << static_cast<double>(withGradient) << " vs " << static_cast<double>(value);
    }
}

TEST(MetricContainer, DeclaresTheGradientValueOnlyWhenEveryActiveMemberDoes)
{
    kvrMetricMIMatrix mi;
    kvrMetricCCMatrixAnalytical cc;
    kvrMetricContainer container;
    // An empty container declares nothing.
    EXPECT_FALSE(container.GradientValueEqualsValue()) << "no active member";
    container.SetMetricAndWeight(&mi, 1.0f, 0);
    EXPECT_TRUE(container.GradientValueEqualsValue());
    container.SetMetricAndWeight(&cc, 0.5f, 3);
    // Adding cc in slot 3 with weight 0.5 makes the container stop declaring, because one active
    // member does not declare.
    EXPECT_FALSE(container.GradientValueEqualsValue());
    container.SetMetricAndWeight(&cc, 1e-21f, 3); // inactive slot
    // Writing slot 3 again with weight 1e-21 makes that member inactive, so only mi counts again.
    EXPECT_TRUE(container.GradientValueEqualsValue());
}

INSTANTIATE_TEST_SUITE_P(
    MetricsAndSettings, DirectPath,
    ::testing::Values(RunCase{"HeadNMI", false, Kind::kNMI, false, 8.0f, 1},
                      RunCase{"HeadNMIWithTestMask", false, Kind::kNMI, true, 6.0f, 0},
                      RunCase{"SlicesNMI", true, Kind::kNMI, false, 4.0f, 1},
                      RunCase{"HeadSquareCC", false, Kind::kSquareCC, false, 8.0f, 1},
                      RunCase{"HeadMinusSSDWithTestMask", false, Kind::kMinusSSD, true, 8.0f, 0}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });
} // namespace
