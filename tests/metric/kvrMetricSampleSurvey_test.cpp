// What a metric's samples hold: the survey behind the levels skipped for
// having nothing to compare, and the optimiser's refusal that names the cause.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "apps/kvralignSmallImages.h"
#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricSampleSurvey.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrTransformMatrix.h"

namespace
{
// Blobs that a 6 mm sampling misses (all of it in the background), the
// same blobs 1 mm further along x, and the blobs' grid holding 0.
struct Pair
{
    kvrImageDataT<short> target = kvralign_test::SparseBlobs();
    kvrImageDataT<short> source = kvralign_test::SparseBlobs(1.0f, 0.0f);
    kvrImageDataT<short> flat = kvralign_test::SparseBlobs();
    kvrImageDataT<short> mask = kvralign_test::SparseBlobs();
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix transform;
    Pair()
    {
        for (std::int64_t i = 0; i < flat.GetNumberOfPixels(); ++i)
            flat.GetImageData()[i] = 0;
        // Admits the plane x = 6 only, which no blob of the target reaches.
        const int* size = mask.GetImageSize();
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x)
                    mask.SetPixelByGreyscale(x, y, z, 0, static_cast<short>(x == 6));
    }
    void SetUp(kvrMetricBase& metric, kvrImageDataT<short>* test, kvrImageDataT<short>* ref, float sampling)
    {
        metric.SetDimension(3);
        metric.SetImage(test, ref);
        metric.SetImageModelingType(&model, &model);
        metric.SetSamplingPhysical(sampling, sampling, sampling, 1);
        metric.SetTransform(&transform);
    }
};

TEST(MetricSampleSurvey, FindsASideWhoseSamplesAllHoldOneValue)
{
    struct Case
    {
        const char* name;
        float sampling;
        std::function<void(Pair&, kvrMetricMIMatrix&)> setUp;
        bool target, source, oneValue, samples;
    };
    const Case cases[] = {
        // The source's samples fall beside its blobs too.
        {"6 mm sampling between the blobs", 6.0f, [](Pair&, kvrMetricMIMatrix&) {}, true, true, true, true},
        {"1.5 mm sampling through them", 1.5f, [](Pair&, kvrMetricMIMatrix&) {}, false, false, false, true},
        {"a target mask on the background", 1.5f,
         [](Pair& p, kvrMetricMIMatrix& m) { m.SetMaskImage(&p.mask, nullptr); }, true, false, true, true},
        {"a source of one value", 1.5f, [](Pair& p, kvrMetricMIMatrix& m) { m.SetImage(&p.target, &p.flat); },
         false, true, true, true},
        {"a transformation that maps every sample out of the source", 1.5f,
         [](Pair& p, kvrMetricMIMatrix&) { p.transform.SetParameterValue(3, 1000.0f); }, true, true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pair p;
        kvrMetricMIMatrix metric;
        p.SetUp(metric, &p.target, &p.source, c.sampling);
        c.setUp(p, metric);
        const kvr::MetricSampleSurvey s = kvr::SurveyMetricSamples(metric);
        EXPECT_EQ(s.samples > 0, c.samples) << s.samples;
        EXPECT_EQ(s.oneValue, c.oneValue);
        if (!c.samples)
            continue;
        EXPECT_EQ(s.targetOneValue, c.target);
        EXPECT_EQ(s.sourceOneValue, c.source);
        if (c.target)
        {
            EXPECT_EQ(s.targetValue, 0.0f);
        }
    }
}

// A container has nothing to compare only when none of its members has:
// here a member sampled between the blobs beside one sampled through them,
// against the blobs or against a flat source.
TEST(MetricSampleSurvey, AContainerThroughItsMembers)
{
    for (const bool flatSource : {false, true})
    {
        SCOPED_TRACE(flatSource ? "the second member against a flat source" : "the second member through the blobs");
        Pair p;
        kvrMetricMIMatrix background, other;
        p.SetUp(background, &p.target, &p.source, 6.0f);
        p.SetUp(other, &p.target, flatSource ? &p.flat : &p.source, 1.5f);
        kvrMetricContainer container;
        container.SetMetricAndWeight(&background, 1.0f, 0);
        container.SetMetricAndWeight(&other, 1.0f, 1);
        container.SetTransform(&p.transform);
        const kvr::MetricSampleSurvey s = kvr::SurveyMetricSamples(container);
        EXPECT_GT(s.samples, 0);
        EXPECT_EQ(s.oneValue, flatSource);
    }
}

// A mutual information whose gradient pass reports a zero gradient whatever
// its samples: the search then finds the similarity constant around its start
// and the refusal says why.
class ZeroGradientMI : public kvrMetricMIMatrix
{
public:
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase*) override
    {
        derivative->SetTransformPara(0.0f);
        value = 0;
        count = 1;
        return true;
    }
};

// Built from the classes, a search whose similarity does not change around
// its start is refused with the cause the survey finds: samples all in the
// background, or none at all (the images apart: how far, and the
// pre-alignments that start them together unless the run started so).
TEST(MetricSampleSurvey, TheOptimiserNamesTheCause)
{
    const std::string apart =
        "no sample of the target maps inside the source (the images do not overlap, or the masks leave no sample): "
        "the centre of the target's grid maps about 1000 mm from the centre of the source's, outside the source";
    struct Case
    {
        const char* name;
        bool apart, startedTogether;
        std::string line; // the end of standard error
    };
    const Case cases[] = {
        {"samples all in the background", false, false,
         " samples every 6x6x6 mm), so there is nothing to compare\n"},
        {"images 1000 mm apart", true, false,
         apart + "; -pre 2 (the grids' centres) or -pre 3 (the intensity centres) starts the two together\n"},
        {"images 1000 mm apart in a run started together", true, true, apart + "\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pair p;
        kvrMetricMIMatrix background;
        ZeroGradientMI blind;
        kvrMetricMIMatrix& metric = c.apart ? blind : background;
        p.SetUp(metric, &p.target, &p.source, c.apart ? 1.5f : 6.0f);
        if (c.apart)
            p.transform.SetParameterValue(3, 1000.0f);
        kvrTransformMatrix steps;
        steps.SetTransformPara(0.0f);
        steps.SetParameterValueWithoutUpdate(3, 0.5f);
        steps.SetParameterValueWithoutUpdate(7, 0.5f);
        kvrOptimizerGradientConjugate optimizer;
        optimizer.SetMetric(&metric);
        optimizer.SetTransform(&p.transform);
        optimizer.SetTransformDifferential(&steps);
        optimizer.SetMaxStep(5);
        optimizer.SetLevelContext(1, c.startedTogether);
        const int saved = glbVerboseOutput;
        glbVerboseOutput = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(optimizer.Run());
        const std::string err = ::testing::internal::GetCapturedStderr();
        glbVerboseOutput = saved;
        EXPECT_NE(err.find("error: the similarity stays "), std::string::npos) << err;
        ASSERT_GE(err.size(), c.line.size()) << err;
        EXPECT_EQ(err.substr(err.size() - c.line.size()), c.line) << err;
        if (!c.apart)
        {
            EXPECT_NE(err.find("wherever the search moves from its start: every sample of the target holds the one "
                               "value 0 ("),
                      std::string::npos)
                << err;
        }
    }
}

} // namespace
