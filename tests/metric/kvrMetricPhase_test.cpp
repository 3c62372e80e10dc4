// Phase metric: its three terms on identical and reversed images, against a
// computation from the filters' images, on the head pair, and the reuse of
// the phase images.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricPhase.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
typedef kvrImageDataT<short> Image;

// The fixture uses the shared head pair of HeadPairSuite and one linear model, which serves as the
// modelling type for both images.
class PhaseMetric : public kvrtest::HeadPairSuite
{
protected:
    // This runs once for the suite. It resamples the shared images in place, so every test sees
    // the coarse copies, and s_ok ends false if any resize fails.
    static void SetUpTestSuite()
    {
        HeadPairSuite::SetUpTestSuite();
        // The filters run on 5 mm copies, to keep the tests short.
        const float coarse[4] = {5, 5, 5, 1};
        for (Image* image : {s_test, s_ref})
        {
            kvrImageModelingLinearT<short, float> resize;
            resize.SetImage(image);
            // The && stops further resizes after the first failure.
            s_ok = s_ok && resize.ResizeImage(coarse);
        }
    }
    // The calls run in this order: dimension, models, transform, images, sampling. The sampling is
    // in physical units on the three spatial axes and 1 along the fourth.
    void Configure(kvrMetricPhase& metric, Image* test, Image* ref, kvrTransformBase* transform, float sampling = 5)
    {
        metric.SetDimension(3);
        metric.SetImageModelingType(&model_, &model_);
        metric.SetTransform(transform);
        metric.SetImage(test, ref);
        metric.SetSamplingPhysical(sampling, sampling, sampling, 1);
    }

    kvrImageModelingLinearT<short, float> model_;
};

TEST_F(PhaseMetric, TermsOnIdenticalAndReversedImages)
{
    Image reversed;
    kvrtest::CopyImage(*s_test, reversed);
    // reversed holds -v for each voxel value v of the test image.
    for (std::int64_t k = 0; k < reversed.GetNumberOfPixels(); ++k)
        reversed.SetImageData(static_cast<int>(k), static_cast<short>(-reversed.GetImageData(static_cast<int>(k))));
    kvrTransformMatrix identity;
    kvrMetricPhase same, flipped;
    Configure(same, s_test, s_test, &identity);
    Configure(flipped, s_test, &reversed, &identity);
    // w holds the weights of the intensity, phase and orientation terms, in that order. On
    // identical images both correlations are 1, so a row's value is the sum of its positive
    // weights: {1, 1, -1} gives 2 and {-1, 1, 0} gives 1. Negative weights add nothing.
    const struct
    {
        float w[3];
        double value;
        double tolerance;
    } cases[] = {
        {{1, 0, 0}, 1.0, 1e-8},  {{0, 1, 0}, 1.0, 1e-8},  {{0, 0, 0}, 0.0, 0.0},   {{-1, 1, 0}, 1.0, 1e-8},
        {{1, -1, 0}, 1.0, 1e-8}, {{1, 1, -1}, 2.0, 1e-8}, {{-1, -1, -1}, 0.0, 0.0},
        // Cosine 1 wherever the orientation is not zero.
        {{0, 0, 1}, 0.95, 0.05 + 1e-6},
    };
    // -1 marks "not yet set". Later rows must sample exactly as many points as the first, because
    // the weights do not change the walk.
    int count = -1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "weights " << c.w[0] << " " << c.w[1] << " " << c.w[2]);
        same.SetSimilarityWeighting(c.w[0], c.w[1], c.w[2]);
        // The value starts at -5, so rows that expect 0 show that the metric wrote its result.
        long double value = -5;
        const int n = same.GetValue(value);
        EXPECT_GT(n, 20000);
        if (count >= 0)
        {
            EXPECT_EQ(n, count);
        }
        count = n;
        EXPECT_NEAR(static_cast<double>(value), c.value, c.tolerance);
    }
    // Reversed contrast flips the sign of the intensity term.
    flipped.SetSimilarityWeighting(1, 0, 0);
    long double value = 0;
    // The same walk gives the same count. Correlating each intensity with its negation gives
    // exactly -1.
    EXPECT_EQ(flipped.GetValue(value), count);
    EXPECT_NEAR(static_cast<double>(value), -1.0, 1e-8);

    // The echo masks of the filters leave samples out.
    same.SetSimilarityWeighting(1, 0, 0);
    same.SetIsEchoDataUsingMask(true);
    // value is reused. The mask only removes samples, so the count must fall below the unmasked
    // one.
    EXPECT_LT(same.GetValue(value), count);
}

// The value from the filters' phase and orientation images, sampled here with
// linear models along the same walk.
TEST_F(PhaseMetric, ValueFromTheFiltersImages)
{
    Image test, ref;
    kvrtest::CopyImage(*s_test, test);
    kvrtest::CopyImage(*s_ref, ref);
    kvrTransformMatrix transform;
    kvrtest::TowardsHeadTruth(transform, 0.7f);
    kvrMetricPhase metric;
    // A sampling of 7 keeps the hand-written walk short while still giving more than 1000 samples.
    Configure(metric, &test, &ref, &transform, 7);
    metric.SetSimilarityWeighting(0.5f, 0.3f, 0.2f);
    long double value = 0;
    const int n = metric.GetValue(value);
    ASSERT_GT(n, 1000);

    typedef kvrImageModelingLinearT<float, float> FloatModel;
    FloatModel phaseT, phaseR, orientT[3], orientR[3];
    // SetImage takes a non-const pointer, so the const phase images are cast before being handed
    // to the models.
    phaseT.SetImage(const_cast<kvrImageDataT<float>*>(metric.GetPhaseImageTest()));
    phaseR.SetImage(const_cast<kvrImageDataT<float>*>(metric.GetPhaseImageRef()));
    for (int i = 0; i < 3; ++i)
    {
        orientT[i].SetImage(&metric.GetProcPhaseTest()->GetOrientationImages()[i]);
        orientR[i].SetImage(&metric.GetProcPhaseRef()->GetOrientationImages()[i]);
    }
    kvrImageModelingLinearT<short, float> testModel, refModel;
    testModel.SetImage(&test);
    refModel.SetImage(&ref);
    double s[2][5] = {}; // per feature: sum xy, xx, yy, x, y
    double orientation = 0;
    int count = 0;
    // The walk copies the metric's own sampling: image indices from 0 to size - 1 inclusive,
    // advanced by the metric's sampling interval. The count can then be compared with n at the
    // end.
    const float* step = metric.GetSamplingInterval();
    const int* size = test.GetImageSize();
    for (float z = 0; z <= size[2] - 1; z += step[2])
        for (float y = 0; y <= size[1] - 1; y += step[1])
            for (float x = 0; x <= size[0] - 1; x += step[0])
            {
                float w[4] = {x, y, z, 0};
                test.ImageToWorld(w);
                float q[4];
                // Each test index goes to world space, then through the transformation, then to a
                // reference index. Points that land outside the reference image are skipped and
                // not counted.
                transform.TransformWorldToWorld(w, q);
                float r[4] = {q[0], q[1], q[2], q[3]};
                ref.WorldToImage(r);
                if (!ref.InsideImage(static_cast<const float*>(r)))
                    continue;
                ++count;
                // Row 0 pairs the intensities and row 1 pairs the phase values, at the test point
                // and at its mapped reference point.
                const double pairs[2][2] = {
                    {testModel.GetPixelFloatValueWithCheck(x, y, z, 0),
                     refModel.GetPixelFloatValueWithCheck(r[0], r[1], r[2], 0)},
                    {phaseT.GetPixelFloatValueWithCheck(x, y, z, 0),
                     phaseR.GetPixelFloatValueWithCheck(r[0], r[1], r[2], 0)}};
                for (int f = 0; f < 2; ++f)
                {
                    s[f][0] += pairs[f][0] * pairs[f][1];
                    s[f][1] += pairs[f][0] * pairs[f][0];
                    s[f][2] += pairs[f][1] * pairs[f][1];
                    s[f][3] += pairs[f][0];
                    s[f][4] += pairs[f][1];
                }
                double ot[3], orr[3], nt = 0, nr = 0;
                for (int i = 0; i < 3; ++i)
                {
                    ot[i] = orientT[i].GetPixelFloatValueWithCheck(x, y, z, 0);
                    orr[i] = orientR[i].GetPixelFloatValueWithCheck(r[0], r[1], r[2], 0);
                    nt += ot[i] * ot[i];
                }
                nt = std::sqrt(nt);
                // The unit test orientation carried through the transformation.
                float plus[4] = {w[0], w[1], w[2], 0}, minus[4] = {w[0], w[1], w[2], 0};
                // When the test orientation is zero, plus and minus both stay at w, so the mapped
                // difference is zero and the sample adds no cosine.
                for (int i = 0; i < 3 && nt > 0; ++i)
                {
                    plus[i] += static_cast<float>(ot[i] / nt);
                    minus[i] -= static_cast<float>(ot[i] / nt);
                }
                float mp[4], mm[4];
                transform.TransformWorldToWorld(plus, mp);
                transform.TransformWorldToWorld(minus, mm);
                nt = 0;
                for (int i = 0; i < 3; ++i)
                {
                    // T(w + u) - T(w - u) carries the unit orientation u through the
                    // transformation. Its length does not matter, because the cosine divides by
                    // both norms.
                    ot[i] = mp[i] - mm[i];
                    nt += ot[i] * ot[i];
                    nr += orr[i] * orr[i];
                }
                // A sample where either orientation is zero adds nothing, but it still counts in
                // the average taken over count.
                if (nt > 0 && nr > 0)
                    orientation += (ot[0] * orr[0] + ot[1] * orr[1] + ot[2] * orr[2]) / std::sqrt(nt * nr);
            }
    ASSERT_EQ(count, n);
    // This is the Pearson correlation from running sums. For example, x = {1, 2, 3} and y = {2, 4,
    // 6} give Sxy - SxSy/n = 28 - 24 = 4, vx = 2 and vy = 8, so 4 / sqrt(16) = 1.
    const auto cc = [&](const double* t) {
        const double vx = t[1] - t[3] * t[3] / count, vy = t[2] - t[4] * t[4] / count;
        return (t[0] - t[3] * t[4] / count) / std::sqrt(vx * vy);
    };
    // These weights match the SetSimilarityWeighting call above: 0.5 and 0.3 on the two
    // correlations, and 0.2 on the mean cosine.
    const double expected = 0.5 * cc(s[0]) + 0.3 * cc(s[1]) + 0.2 * orientation / count;
    EXPECT_NEAR(static_cast<double>(value), expected, 1e-5);
}

TEST_F(PhaseMetric, HeadPairScoresHigherAtTheKnownMap)
{
    Image test, ref;
    kvrtest::CopyImage(*s_test, test);
    kvrtest::CopyImage(*s_ref, ref);
    kvrTransformMatrix identity, known;
    kvrtest::TowardsHeadTruth(known, 1.0f);
    kvrMetricPhase metric;
    Configure(metric, &test, &ref, &identity);
    long double atIdentity = 0, atMap = 0;
    EXPECT_GT(metric.GetValue(atIdentity), 20000);
    // Only the transform changes, so the same metric scores both placements and the images stay as
    // configured.
    metric.SetTransform(&known);
    EXPECT_GT(metric.GetValue(atMap), 20000);
    // The value at the known map must beat the identity by more than 0.1, not merely be larger.
    EXPECT_GT(atMap, atIdentity + 0.1);
}

TEST_F(PhaseMetric, PhaseImagesAreKeptOnlyForTheirImages)
{
    // Verbosity 1 makes the metric print a line each time it computes a feature image. The saved
    // level is restored once the output checks are done.
    const int saved = glbVerboseOutput;
    glbVerboseOutput = 1;
    Image test, other;
    kvrtest::CopyImage(*s_test, test);
    kvrtest::CopyImage(*s_test, other);
    kvrImageModelingLinearT<short, float> resize;
    resize.SetImage(&other);
    const float spacing[4] = {6, 6, 6, 1};
    // A spacing of 6 puts other on a different grid from test, so its phase image must differ in
    // size.
    ASSERT_TRUE(resize.ResizeImage(spacing));
    kvrTransformMatrix identity;
    kvrMetricPhase metric;
    Configure(metric, &test, &test, &identity);
    // The result holds T and/or R, according to which feature images this call computed.
    const auto evaluate = [&]() {
        testing::internal::CaptureStdout();
        long double v = 0;
        metric.GetValue(v);
        const std::string out = testing::internal::GetCapturedStdout();
        return std::string(out.find("compute test image feature") != std::string::npos ? "T" : "") +
               (out.find("compute ref image feature") != std::string::npos ? "R" : "");
    };
    EXPECT_EQ(evaluate(), "TR");
    // A second call on the same images reuses both phase images and prints nothing.
    EXPECT_EQ(evaluate(), "");
    // Another test image on another grid: its own phase image.
    metric.SetImage(&other, &test);
    // The reference is still test, whose phase image is kept, so only the new test image is
    // computed.
    EXPECT_EQ(evaluate(), "T");
    EXPECT_EQ(metric.GetPhaseImageTest()->GetImageSize()[0], other.GetImageSize()[0]);
    glbVerboseOutput = saved;

    kvrMetricBase* copy = nullptr;
    metric.CloneTo(copy);
    EXPECT_EQ(copy->GetMetricType(), "_PHASE_");
    float w[3];
    static_cast<kvrMetricPhase*>(copy)->GetSimilarityWeighting(w);
    // The weights were never set in this test, and the copy reports 1/3 for the orientation term,
    // compared exactly as a float.
    EXPECT_EQ(w[2], 1.0f / 3.0f);
    delete copy;
}
} // namespace
