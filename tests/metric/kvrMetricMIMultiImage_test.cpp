// Multi-image mutual information: the weighted combination of its pairs, its
// gradient, the rebuilding of the pair metrics and its copies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIMultiImage.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace
{
typedef kvrImageDataT<short> Image;

// The head pair and two further pairs made from the same scans (another
// contrast of each, as a second sequence would give).
class MultiImage : public kvrtest::HeadPairSuite
{
protected:
    void SetUp() override
    {
        HeadPairSuite::SetUp();
        kvrtest::CopyImage(*s_test, test_);
        kvrtest::CopyImage(*s_ref, ref_);
        for (int i = 0; i < 2; ++i)
        {
            kvrtest::CopyImage(*s_test, otherTest_[i]);
            kvrtest::CopyImage(*s_ref, otherRef_[i]);
            for (Image* image : {&otherTest_[i], &otherRef_[i]})
                for (std::int64_t k = 0; k < image->GetNumberOfPixels(); ++k)
                {
                    const int v = image->GetImageData(static_cast<int>(k));
                    image->SetImageData(static_cast<int>(k),
                                        static_cast<short>(i == 0 ? 300 - v : (v * v) / 64 + 3 * (v % 5)));
                }
        }
        kvrtest::TowardsHeadTruth(transform_, 0.5f);
    }
    void Configure(kvrMetricMIBase& metric, Image* test, Image* ref, float sampling)
    {
        metric.SetDimension(3);
        metric.SetImage(test, ref);
        metric.SetImageModelingType(&model_, &model_);
        metric.SetTransform(&transform_);
        metric.SetSamplingPhysical(sampling, sampling, sampling, 1.0f);
    }
    // A metric over the main pair and `n` further pairs with weights 2, 0.5.
    void ConfigureMulti(kvrMetricMIMultiImage& metric, int n, float sampling)
    {
        Configure(metric, &test_, &ref_, sampling);
        ASSERT_TRUE(metric.SetOtherImage3D(n, otherTest_, otherRef_));
        const float weights[2] = {2.0f, 0.5f};
        ASSERT_TRUE(metric.SetWeightOtherImage3D(n, weights));
    }

    Image test_, ref_, otherTest_[2], otherRef_[2];
    kvrImageModelingLinearT<short, float> model_;
    kvrTransformMatrix transform_;
};

TEST_F(MultiImage, ValueIsTheWeightedMeanOfThePairMetrics)
{
    for (bool bySamples : {true, false})
    {
        SCOPED_TRACE(bySamples ? "weighted by samples" : "weights alone");
        kvrMetricMIMultiImage metric;
        ConfigureMulti(metric, 2, 4.0f);
        metric.SetNormalizedWithNumberSamplePoint(bySamples);
        long double value = 0;
        const int total = metric.GetValue(value);

        // The main pair alone.
        Image mainTest;
        kvrtest::CopyImage(*s_test, mainTest);
        kvrMetricMIMatrix alone;
        Configure(alone, &mainTest, &ref_, 4.0f);
        long double vm = 0;
        const int km = alone.GetValue(vm);
        ASSERT_GT(km, 10000);

        long double sum = bySamples ? vm * km : vm, weight = bySamples ? km : 1;
        const float w[2] = {2.0f, 0.5f};
        for (int i = 0; i < 2; ++i)
        {
            kvrMetricBase* pair = metric.GetOtherImageMetric(i);
            ASSERT_NE(pair, nullptr);
            long double vi = 0;
            const int ki = pair->GetValue(vi);
            ASSERT_GT(ki, 10000);
            // The pair metric measures the pair as a metric of its own would,
            // over the extent of the pair's test image.
            Image t, extent;
            kvrtest::CopyImage(otherTest_[i], t);
            kvrtest::CopyImage(otherTest_[i], extent);
            for (std::int64_t k = 0; k < extent.GetNumberOfPixels(); ++k)
                extent.SetImageData(static_cast<int>(k), 1);
            kvrMetricMIMatrix own;
            Configure(own, &t, &otherRef_[i], 4.0f);
            own.SetMaskImage(&extent, nullptr);
            long double vo = 0;
            EXPECT_NEAR(own.GetValue(vo), ki, 0.002 * ki);
            EXPECT_NEAR(static_cast<double>(vo), static_cast<double>(vi), 2e-3);
            sum += bySamples ? w[i] * vi * ki : w[i] * vi;
            weight += bySamples ? w[i] * ki : w[i];
        }
        EXPECT_NEAR(static_cast<double>(value), static_cast<double>(sum / weight), 1e-6);
        EXPECT_EQ(total, static_cast<int>(static_cast<float>(weight)));
    }
}

// The gradient against central differences of the value, on a central box of
// the test images that maps inside the references for every step (so no
// sample enters or leaves), references at 2 mm isotropic spacing.
TEST_F(MultiImage, GradientMatchesCentralDifferencesOfTheValue)
{
    Image box;
    kvrtest::CentralBoxMask(*s_test, box);
    Image mainBox;
    kvrtest::CopyImage(box, mainBox);
    const float iso[4] = {2, 2, 2, 1};
    for (Image* ref : {&ref_, &otherRef_[0], &otherRef_[1]})
    {
        kvrImageModelingLinearT<short, float> resize;
        resize.SetImage(ref);
        ASSERT_TRUE(resize.ResizeImage(iso));
    }
    for (bool bySamples : {true, false})
    {
        SCOPED_TRACE(bySamples ? "weighted by samples" : "weights alone");
        kvrMetricMIMultiImage metric;
        ConfigureMulti(metric, 2, 2.0f);
        metric.SetMaskImage(&mainBox, nullptr);
        metric.SetOtherMaskImageTest(0, &box);
        metric.SetOtherMaskImageTest(1, &box);
        metric.SetNormalizedWithNumberSamplePoint(bySamples);
        EXPECT_FALSE(metric.GradientValueEqualsValue());

        kvrTransformMatrix derivative, differential;
        derivative.SetDimension(3);
        long double value = 0;
        int count = 0;
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
        long double check = 0;
        metric.GetValue(check);
        EXPECT_NEAR(static_cast<double>(check), static_cast<double>(value), 1e-9);
        EXPECT_GT(count, 30000);

        float fd[16];
        // The column weights come from the prepared (resampled, cut) test grid.
        kvrtest::MatrixCentralDifferences(metric, transform_, test_.GetImageInfo(), fd);
        for (int i = 0; i < 12; ++i)
        {
            EXPECT_NE(fd[i], 0.0f) << "entry " << i;
            EXPECT_NEAR(derivative.GetParameters(i), fd[i], 0.06 * std::fabs(fd[i])) << "entry " << i;
        }
    }
}

// On a parameterised affine transformation (angles, scalings, skews,
// translations) the gradient is the difference of the weighted mean value at
// plus and minus each differential step, not the matrix-entry gradient.
TEST_F(MultiImage, AnAffineParametrisationTakesDifferencesOfTheValue)
{
    kvrTransformAffine affine(3);
    affine.SetImage(&test_, &ref_);
    affine.SetTransformIdentity();
    affine.SetParameterValue(0, 3.0f); // translation x
    affine.SetParameterValue(6, 4.0f); // rotation about z
    kvrMetricMIMultiImage metric;
    ConfigureMulti(metric, 2, 4.0f);
    ASSERT_TRUE(metric.SetTransform(&affine));

    kvrTransformAffine derivative(3), differential(3);
    differential.SetTransformPara(0.0f);
    const int stepped[] = {0, 1, 4, 6, 8, 16};
    const float steps[] = {1.0f, 1.0f, 1.0f, 1.0f, 0.01f, 1.0f};
    for (int k = 0; k < 6; ++k)
        differential.SetParameterValue(stepped[k], steps[k]);
    long double value = 0;
    int count = 0;
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
    long double check = 0;
    metric.GetValue(check);
    EXPECT_EQ(static_cast<double>(check), static_cast<double>(value));
    EXPECT_GT(count, 0);
    for (int i = 0; i < affine.GetNoParameters(); ++i)
    {
        const float h = differential.GetParameters(i);
        float expected = 0.0f;
        if (h > 0.0f)
        {
            const float p0 = affine.GetParameters(i);
            long double plus = 0, minus = 0;
            affine.SetParameterValue(i, p0 + h);
            metric.GetValue(plus);
            affine.SetParameterValue(i, p0 - h);
            metric.GetValue(minus);
            affine.SetParameterValue(i, p0);
            expected = static_cast<float>(plus - minus);
            EXPECT_NE(expected, 0.0f) << "parameter " << i;
        }
        EXPECT_FLOAT_EQ(derivative.GetParameters(i), expected) << "parameter " << i;
    }
}

TEST_F(MultiImage, PairMetricsAreRebuiltOnlyAfterAChange)
{
    const std::string rebuilt = "success: update all the other images for current optimization of this metric\n";
    const int saved = glbVerboseOutput;
    glbVerboseOutput = 1;
    kvrMetricMIMultiImage metric;
    ConfigureMulti(metric, 1, 6.0f);
    const auto rebuilds = [&]() {
        testing::internal::CaptureStdout();
        long double v = 0;
        metric.GetValue(v);
        const std::string out = testing::internal::GetCapturedStdout();
        int n = 0;
        for (size_t p = out.find(rebuilt); p != std::string::npos; p = out.find(rebuilt, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(rebuilds(), 1);
    EXPECT_EQ(rebuilds(), 0);
    metric.SetTransform(&transform_);
    EXPECT_EQ(rebuilds(), 1);
    metric.SetOtherMaskImageRef(0, nullptr);
    EXPECT_EQ(rebuilds(), 1);
    metric.SetSamplingPhysical(6.0f, 6.0f, 6.0f, 1.0f);
    EXPECT_EQ(rebuilds(), 0);
    metric.SetSamplingPhysical(7.0f, 7.0f, 7.0f, 1.0f);
    EXPECT_EQ(rebuilds(), 1);
    glbVerboseOutput = saved;
}

TEST_F(MultiImage, RefusedCountsAndCopiesThatOutliveTheirSource)
{
    kvrMetricMIMultiImage metric;
    EXPECT_EQ(metric.GetMetricType(), "_MIBase_MI__MI_MATRIX___MULTIIMAGE_");
    kvrMetricMIMatrix plain;
    EXPECT_TRUE(plain.IsThisMetricType(&metric));
    for (int bad : {-1, 10})
    {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(metric.SetOtherImage3D(bad, otherTest_, otherRef_));
        EXPECT_FALSE(metric.SetWeightOtherImage3D(bad, nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
        EXPECT_EQ(metric.GetNumberOfOtherImages(), 0);
    }
    EXPECT_FALSE(metric.SetOtherMaskImageTest(9, nullptr));
    EXPECT_FALSE(metric.SetOtherMaskImageRef(-1, nullptr));

    // No further pair: the gradient call fails without a message.
    {
        kvrMetricMIMultiImage alone;
        Configure(alone, &test_, &ref_, 6.0f);
        kvrTransformMatrix derivative;
        long double v = 0;
        int count = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(alone.GetValueAndDeltaCostFromDerivative(&derivative, v, count, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

    // A pair metric that refuses the main metric's sampling (given while the
    // main metric sampled two axes, which keeps any third spacing, before it
    // was set to sample three): the value and the gradient fail after the
    // refusal instead of sampling the pair at a spacing of its own, and fail
    // again at the next call.
    {
        kvrMetricMIMultiImage refused;
        ConfigureMulti(refused, 1, 6.0f);
        refused.SetDimension(2);
        ASSERT_TRUE(refused.SetSamplingPhysical(6.0f, 6.0f, INFINITY, 1.0f));
        refused.SetDimension(3);
        for (int call = 0; call < 2; ++call)
        {
            long double v = 0;
            int count = 0;
            kvrTransformMatrix derivative, differential;
            testing::internal::CaptureStderr();
            EXPECT_EQ(refused.GetValue(v), 0);
            EXPECT_FALSE(refused.GetValueAndDeltaCostFromDerivative(&derivative, v, count, &differential));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err.rfind("error: sampling spacing 6 6 inf 1: the value inf on axis 2 is not a positive", 0), 0u)
                << err;
            EXPECT_NE(err.find("error: the metric of further image pair 0 refuses the main metric's sampling; the "
                               "pairs are not set up\n"),
                      std::string::npos)
                << err;
        }
    }

    // A copy of an evaluated metric, evaluated after its source is gone.
    auto* source = new kvrMetricMIMultiImage();
    ConfigureMulti(*source, 2, 6.0f);
    long double before = 0;
    source->GetValue(before);
    // Rebuilt on the prepared main test grid, as the copy's pairs will be.
    source->SetTransform(&transform_);
    source->GetValue(before);
    kvrMetricBase* copy = nullptr;
    source->CloneTo(copy);
    delete source;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetMetricType(), metric.GetMetricType());
    EXPECT_FALSE(copy->GradientValueEqualsValue());
    long double after = 0;
    copy->GetValue(after);
    EXPECT_NEAR(static_cast<double>(after), static_cast<double>(before), 1e-12);
    delete copy;
}
} // namespace
