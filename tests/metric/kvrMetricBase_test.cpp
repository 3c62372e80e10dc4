// The metric interface: type strings, images and models, masks, regions, point
// mapping, the settings text and the default finite-difference gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <functional>
#include <memory>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricCC.h"
#include "kvrMetricJE.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricMIConstraint.h"
#include "kvrMetricRMS.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
// Test images are 10 x 8 x 6 pixels at 1 mm, so the last pixel sits at world 9, 7 and 5 along the
// axes, as the region tests below expect.
const int kSize[3] = {10, 8, 6};
const float kSpacing[3] = {1, 1, 1};

// The value rises by 10 per x step, 3 per y step and 1 per z step, so a sample at x = 1.5 on the
// first row of the first plane interpolates to 15.
short Ramp(int x, int y, int z, int) { return static_cast<short>(10 * x + 3 * y + z); }

// Matching works by substring: the base's tag is found in the derived metric's tag and in any
// string that contains it, but not the other way round, and a null metric never matches.
TEST(MetricInterface, TypeStrings)
{
    kvrMetricMIBase base;
    kvrMetricMIMatrix matrix;
    EXPECT_EQ(base.GetMetricType(), "_MIBase_MI_");
    EXPECT_TRUE(base.IsThisMetricType(&matrix));
    EXPECT_FALSE(matrix.IsThisMetricType(&base));
    EXPECT_TRUE(matrix.IsThisMetricType(&matrix));
    EXPECT_FALSE(base.IsThisMetricType(static_cast<const kvrMetricBase*>(nullptr)));
    EXPECT_TRUE(base.IsThisMetricType(std::string("x_MIBase_MI_y")));
    EXPECT_FALSE(matrix.IsThisMetricType(std::string("_MIBase_MI_")));
}

TEST(MetricInterface, ImagesAndModels)
{
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, Ramp);
    kvrMetricMIMatrix metric;
    kvrImageModelingLinearT<short, float> model;
    // A null image on either side makes SetImage fail and leaves no test image set; a null model
    // is refused the same way two checks below.
    EXPECT_FALSE(metric.SetImage(&test, nullptr));
    EXPECT_EQ(metric.GetTestImage(), nullptr);
    EXPECT_FALSE(metric.SetImageModelingType(&model, nullptr));
    EXPECT_EQ(metric.GetImageModelingTypeTest(), nullptr);
    // The models are given before the images, yet the getters below find them bound to the images
    // once SetImage runs.
    ASSERT_TRUE(metric.SetImageModelingType(&model, &model));
    ASSERT_TRUE(metric.SetImage(&test, &ref));
    EXPECT_EQ(metric.GetDimension(), 3); // taken from the images
    // The models are the metric's own clones, of the given class, bound to its images.
    ASSERT_NE(metric.GetImageModelingTypeTest(), nullptr);
    EXPECT_NE(metric.GetImageModelingTypeTest(), &model);
    EXPECT_NE(metric.GetImageModelingTypeTest(), metric.GetImageModelingTypeRef());
    EXPECT_EQ(metric.GetImageModelingTypeTest()->GetImage(), &test);
    EXPECT_EQ(metric.GetImageModelingTypeRef()->GetImage(), &ref);
    // Row 0 of plane 0 holds 10 * x, so halfway between x = 1 and x = 2 reads 15.
    EXPECT_FLOAT_EQ(metric.GetImageModelingTypeRef()->GetPixelFloatValueWithCheck(1.5f, 0, 0, 0), 15.0f);
    // Replacing the models with the metric's own clones keeps working models.
    ASSERT_TRUE(metric.SetImageModelingType(metric.GetImageModelingTypeTest(), metric.GetImageModelingTypeRef()));
    // The metric's own clones are passed back as the source here; reading 15 again shows the new
    // clones are still bound to the images.
    EXPECT_FLOAT_EQ(metric.GetImageModelingTypeRef()->GetPixelFloatValueWithCheck(1.5f, 0, 0, 0), 15.0f);
}

TEST(MetricInterface, MaskTests)
{
    kvrImageDataT<short> image, mask, empty;
    kvrtest::MakeImage(image, 3, kSize, kSpacing, Ramp);
    const float spacing[3] = {2, 2, 2};
    const int size[3] = {5, 4, 3};
    // The mask has 5 x 4 x 3 pixels at 2 mm. Column x = 0 holds -1 and is rejected; every other
    // column holds its positive x.
    kvrtest::MakeImage(mask, 3, size, spacing, [](int x, int, int, int) { return static_cast<short>(x == 0 ? -1 : x); });
    kvrMetricMIBase metric;
    // The empty image goes to the test side and the real mask to the reference side.
    metric.SetMaskImage(&empty, &mask);
    EXPECT_EQ(metric.GetMaskImageTest(), nullptr); // no pixels: every point is admitted
    EXPECT_EQ(metric.GetMaskImageRef(), &mask);
    const struct
    {
        float x;
        bool admitted;
    } world[] = {{-1.2f, false}, {0.9f, false}, {1.0f, true}, {8.9f, true}, {9.1f, false}};
    for (const auto& w : world)
        EXPECT_EQ(metric.GetActiveStatusFromMaskByWorld(&mask, w.x, 2, 2, 0), w.admitted) << w.x;
    // With no mask, any point is admitted, however far outside it lies.
    EXPECT_TRUE(metric.GetActiveStatusFromMaskByWorld(nullptr, 1e9f, 0, 0, 0));
    // Index checks use the same rule: pixel x = 0 holds -1. (4, 3, 2) is the last pixel. x = 5 and
    // y = -1 fall outside the 5 x 4 x 3 grid.
    EXPECT_FALSE(metric.GetActiveStatusFromMaskByImageCoordinate(&mask, 0, 1, 1, 0));
    EXPECT_TRUE(metric.GetActiveStatusFromMaskByImageCoordinate(&mask, 4, 3, 2, 0));
    EXPECT_FALSE(metric.GetActiveStatusFromMaskByImageCoordinate(&mask, 5, 0, 0, 0));
    EXPECT_FALSE(metric.GetActiveStatusFromMaskByImageCoordinate(&mask, 1, -1, 0, 0));

    kvrImageDataT<float> weights;
    {
        kvrImageInfo info;
        const int s[4] = {4, 4, 4, 1};
        const float sp[4] = {1, 1, 1, 1};
        // The weights are 4 x 4 x 4 with x varying fastest, so k % 4 is the x index and each
        // weight is 0.25 * x.
        weights.NewImage(3, s, sp, &info);
        for (int k = 0; k < 64; ++k)
            weights.SetImageData(k, 0.25f * (k % 4));
    }
    kvrImageModelingLinearT<float, float> weightModel;
    // A model with no image bound gives weight 1, the same as no model at all.
    EXPECT_EQ(metric.GetWeightByWorld(&weightModel, 1, 1, 1, 0), 1.0f); // no image bound
    weightModel.SetImage(&weights);
    // At x = 1.5 the weight lies between 0.25 and 0.5, giving 0.375; at x = 7 the point is outside
    // and the weight is 0.
    EXPECT_FLOAT_EQ(metric.GetWeightByWorld(&weightModel, 1.5f, 1, 1, 0), 0.375f);
    EXPECT_EQ(metric.GetWeightByWorld(&weightModel, 7, 1, 1, 0), 0.0f);
    EXPECT_EQ(metric.GetWeightByWorld(nullptr, 7, 1, 1, 0), 1.0f);
}

TEST(MetricInterface, RegionOfInterest)
{
    kvrImageDataT<short> test;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    kvrMetricMIBase metric;
    float from[4], to[4];
    // Before any image is set there is neither an inner region nor a world region.
    EXPECT_FALSE(metric.GetInnerRoiTest(from, to));
    EXPECT_FALSE(metric.GetWorldRoiFrom(from));
    // Without a world region, the inner region defaults to the whole test image, and "to" holds
    // the last index on each axis.
    metric.SetImage(&test, &test);
    ASSERT_TRUE(metric.GetInnerRoiTest(from, to));
    EXPECT_EQ(to[0], 9.0f);
    EXPECT_EQ(to[2], 5.0f);
    // No world region was set, so this reports false. It still fills the output with the image's
    // far corner.
    EXPECT_FALSE(metric.GetWorldRoiTo(to));
    EXPECT_EQ(to[1], 7.0f); // world position of the last pixel
    // Both bounds are inclusive: index 9 is inside, and 9.5 is past the last pixel.
    EXPECT_TRUE(metric.WithinTestRoi(9, 7, 5, 0));
    EXPECT_FALSE(metric.WithinTestRoi(9.5f, 7, 5, 0));

    // Set before the images: applied at SetImage.
    kvrMetricMIBase early;
    // SetWorldRoi takes from/to pairs for x, y, z and the fourth axis. A region set before the
    // images is kept and turned into indices at SetImage.
    early.SetDimension(3);
    EXPECT_TRUE(early.SetWorldRoi(2, 4, 1, 3, 0, 5, 0, 0));
    early.SetImage(&test, &test);
    ASSERT_TRUE(early.GetInnerRoiTest(from, to));
    EXPECT_EQ(from[0], 2.0f);
    EXPECT_EQ(to[1], 3.0f);
    // The region is x 2..4, y 1..3, z 0..5, so y = 2 is inside and y = 4 is outside.
    EXPECT_TRUE(early.WithinTestRoiUsingWorld(3, 2, 5, 0));
    EXPECT_FALSE(early.WithinTestRoiUsingWorld(3, 4, 5, 0));
}

// A region of interest reaching beyond the test image is sampled only within
// a pixel of it: the part further out adds no sample (even where the
// transformation maps it into the reference) and costs no walk; a region wholly
// beyond the image gives no sample at once.
TEST(MetricInterface, RegionsAreWalkedOnlyWhereTheTestImageIs)
{
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    // The reference is large enough that every test point shifted by 10 mm, even 10 mm before or
    // after the test image, still lands in it.
    const int refSize[3] = {30, 28, 26};
    kvrtest::MakeImage(ref, 3, refSize, kSpacing, [](int x, int y, int z, int) {
        return static_cast<short>((x * 7 + y * 3 + z * 5) % 40);
    });
    // Test points up to 10 mm before and after the test image land in the reference.
    kvrTransformMatrix shift;
    // The matrix is given row by row, so entries 3, 7 and 11 are the translations of 10 mm on x, y
    // and z.
    const float m[16] = {1, 0, 0, 10, 0, 1, 0, 10, 0, 0, 1, 10, 0, 0, 0, 1};
    ASSERT_TRUE(shift.SetTransformFromMatrix(m, nullptr, 1e-7f));
    const struct
    {
        const char* name;
        std::function<kvrMetricBase*()> make;
    } metrics[] = {{"correlation", [] { return new kvrMetricCC(); }},
                   {"mutual information with volume constraints", [] { return new kvrMetricMIConstraint(); }},
                   {"joint entropy", [] { return new kvrMetricJE(); }},
                   {"root mean square", [] { return new kvrMetricRMS(); }}};
    for (const auto& c : metrics)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kvrMetricBase> metric(c.make());
        kvrImageModelingLinearT<short, float> model;
        metric->SetImageModelingType(&model, &model);
        metric->SetTransform(&shift);
        metric->SetSamplingPhysical(1, 1, 1, 1);
        // The metrics' console output is captured and thrown away, to keep the test log quiet.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(metric->SetImage(&test, &ref));
        // Regions in world mm (= test pixels here), as from, to per axis.
        auto value = [&](float from, float to, long double& v) {
            // Offsets are measured from the image's extent: from -20 to 20 gives x from -20 to 29,
            // y from -20 to 27 and z from -20 to 25.
            metric->SetWorldRoi(from, to + kSize[0] - 1, from, to + kSize[1] - 1, from, to + kSize[2] - 1, 0, 0);
            return metric->GetValue(v);
        };
        long double far = 0, near = 0, beyond = 0;
        const int nFar = value(-20, 20, far);    // 20 pixels before and after the image
        const int nNear = value(-1, 1, near);    // one pixel before and after
        // If the region were refused, nBeyond would be 1 and the check below would fail, so the
        // region must be accepted yet give no samples.
        const int nBeyond = metric->SetWorldRoi(1000, 2000, 1000, 2000, 1000, 2000, 0, 0) ? metric->GetValue(beyond) : 1;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_GT(nNear, 0);
        // Equal counts and bit-equal values show that the region beyond one pixel of the test
        // image adds nothing.
        EXPECT_EQ(nFar, nNear);
        EXPECT_EQ(far, near);
        EXPECT_LE(nBeyond, 0);
    }
}

TEST(MetricInterface, RegionOnFlippedGrid)
{
    // A grid rotated by 180 degrees about z: world x and y run against the indices.
    kvrImageInfo info;
    // The quaternion b, c, d = 0, 0, 1 is a half turn about z, so world x and y are the negated
    // indices.
    info.fQb = 0, info.fQc = 0, info.fQd = 1, info.fQf = 1;
    info.fQx = 0, info.fQy = 0, info.fQz = 0;
    info.iDimension = 3;
    info.UpdateOrientationInfo(-2);
    kvrImageDataT<short> test;
    const int size[4] = {10, 8, 6, 1};
    const float spacing[4] = {1, 1, 1, 1};
    test.NewImage(3, size, spacing, &info);
    kvrMetricMIBase metric;
    metric.SetImage(&test, &test);
    testing::internal::CaptureStderr();
    // The world region is x -6..-2, y -5..-1, z 1..4. After mapping, from lies after to on the two
    // flipped axes.
    ASSERT_TRUE(metric.SetWorldRoi(-6, -2, -5, -1, 1, 4, 0, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    for (size_t p = err.find("warning: roi test from"); p != std::string::npos; p = err.find("warning: roi test from", p + 1))
        ++warnings;
    // Exactly two warnings are expected, one for each axis that runs against the indices.
    EXPECT_EQ(warnings, 2u);
    float from[4], to[4];
    ASSERT_TRUE(metric.GetInnerRoiTest(from, to));
    // World x -6..-2 maps to indices 6..2 and is stored in ascending order as 2..6; y -5..-1
    // likewise becomes 1..5; z is unchanged.
    const float expectedFrom[3] = {2, 1, 1}, expectedTo[3] = {6, 5, 4};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FLOAT_EQ(from[i], expectedFrom[i]) << i;
        EXPECT_FLOAT_EQ(to[i], expectedTo[i]) << i;
    }
    // The world region keeps the values as given, not reordered.
    ASSERT_TRUE(metric.GetWorldRoiFrom(from));
    EXPECT_EQ(from[0], -6.0f);
    EXPECT_EQ(from[1], -5.0f);
}

TEST(MetricInterface, PointMapping)
{
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    const float refSpacing[3] = {2, 2, 2};
    // The reference has 2 mm pixels, so its index is half the world position.
    kvrtest::MakeImage(ref, 3, kSize, refSpacing, Ramp);
    kvrMetricMIBase metric;
    metric.SetImage(&test, &ref);
    kvrTransformMatrix shift, scale;
    // Parameter 3 is the x translation and parameter 0 the x scale of the matrix.
    shift.SetParameterValue(3, 4.0f);  // x + 4
    scale.SetParameterValue(0, 2.0f);  // 2x
    const float p[4] = {1, 2, 3, 0};
    float q[4];
    metric.TransformWorldToWorld(p, q);
    EXPECT_EQ(q[0], 1.0f); // no transformation: identity
    metric.SetTransform(&scale);
    metric.TransformWorldToWorld(p, q);
    EXPECT_EQ(q[0], 2.0f);
    metric.SetForwardComposedTransform(&shift); // applied first
    metric.TransformWorldToWorld(p, q);
    // The forward-composed shift acts first: (1 + 4) * 2 = 10, while y passes through as 2.
    EXPECT_EQ(q[0], 10.0f);
    EXPECT_EQ(q[1], 2.0f);
    metric.SetTransform(nullptr);
    metric.TransformWorldToWorld(p, q);
    // With the main transformation removed, only the composed shift remains: 1 + 4 = 5.
    EXPECT_EQ(q[0], 5.0f);

    // Test pixel to reference pixel, and whether it falls outside.
    metric.SetForwardComposedTransform(nullptr);
    metric.SetTransform(&shift);
    float index[4];
    // TransformPointTo returns true when the point falls outside the reference; 1 + 4 = 5 mm lies
    // inside.
    EXPECT_FALSE(metric.TransformPointTo(p, index));
    EXPECT_FLOAT_EQ(index[0], 2.5f); // world 5 on a 2 mm grid
    const float far[4] = {20, 0, 0, 0}; // world 24, reference index 12 of 0 .. 9
    EXPECT_TRUE(metric.TransformPointTo(far, index));
    EXPECT_FLOAT_EQ(index[0], 12.0f);
}

TEST(MetricInterface, PrecomputedMapping)
{
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, Ramp);
    kvrMetricMIBase metric;
    metric.SetImage(&test, &ref);
    // With a 2 mm sampling, the precomputed field holds one point every 2 mm of the test image.
    metric.SetSamplingPhysical(2, 2, 2, 1);
    kvrTransformMatrix transform;
    // The mapping is x scaled by 1.5 and y moved by -3 mm.
    transform.SetParameterValue(0, 1.5f);
    transform.SetParameterValue(7, -3.0f);
    metric.SetTransform(&transform);
    ASSERT_TRUE(metric.PreComputeTransformField());
    EXPECT_TRUE(metric.GetHasPreComputeTransformToWorld());
    // A point of the field grid maps as the transformation does.
    const float p[4] = {4, 2, 6, 0};
    float q[4], expected[4];
    metric.TransformWorldToWorld(p, q);
    transform.TransformWorldToWorld(p, expected);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(q[i], expected[i]);
    float out[4] = {0, 0, 0, 0};
    // Field index (2, 1, 3) is world (4, 2, 6), and x maps to 1.5 * 4 = 6.
    ASSERT_TRUE(metric.TransformPointToWorldUsingPreComputed(2, 1, 3, 0, out));
    EXPECT_FLOAT_EQ(out[0], 6.0f);
    // Field index 9 in x is past the field's extent, so the lookup is refused.
    EXPECT_FALSE(metric.TransformPointToWorldUsingPreComputed(9, 1, 3, 0, out));
    // Outside the field grid the point is returned unchanged.
    const float outside[4] = {40, 2, 3, 0};
    metric.TransformWorldToWorld(outside, q);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q[i], outside[i]);
    // A null field is refused.
    EXPECT_FALSE(metric.SetPreComputeTransformField(3, nullptr));
}

TEST(MetricInterface, SettingsTextOfTheBase)
{
    kvrMetricMIBase metric;
    metric.SetDimension(2);
    metric.SetSamplingPhysical(1.5f, 2.5f, 9, 9);
    const std::string text = metric.GetPrintString();
    // With dimension 2, only the first two intervals are printed, each with six decimals; the two
    // values of 9 do not appear before the "#number" section.
    EXPECT_EQ(text.substr(0, text.find("#number")), "#dimension#\n2\n#physical sampling interval#\n1.500000\n2.500000\n");
}

TEST(MetricInterface, CloneCopiesState)
{
    kvrImageDataT<short> test, ref, mask;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return static_cast<short>(x * y + z); });
    // The mask admits every column except x = 0.
    kvrtest::MakeImage(mask, 3, kSize, kSpacing, [](int x, int, int, int) { return static_cast<short>(x > 0); });
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix transform;
    transform.SetParameterValue(3, 0.5f);
    kvrMetricMIMatrix metric;
    metric.SetDimension(3);
    metric.SetImage(&test, &ref);
    metric.SetImageModelingType(&model, &model);
    metric.SetMaskImage(nullptr, &mask);
    metric.SetTransform(&transform);
    metric.SetSamplingPhysical(1, 1, 1, 1);
    long double value;
    // The metric is evaluated once before cloning, so the usage mask the clone must copy already
    // exists.
    ASSERT_GT(metric.GetValue(value), 0);

    kvrMetricBase* copy = nullptr;
    metric.CloneTo(copy);
    ASSERT_NE(copy, nullptr);
    // The clone shares the images, the mask and the transformation with the original, but holds
    // its own models.
    EXPECT_EQ(copy->GetTestImage(), &test);
    EXPECT_EQ(copy->GetMaskImageRef(), &mask);
    EXPECT_EQ(copy->GetTransform(), &transform);
    EXPECT_NE(copy->GetImageModelingTypeRef(), metric.GetImageModelingTypeRef());
    const kvrImageDataT<short>* usage = copy->GetMaskTestRefOnXindexActive();
    ASSERT_FALSE(usage->IsEmpty());
    // The usage mask is copied into a separate buffer with the same 480 = 10 * 8 * 6 values.
    EXPECT_NE(usage->GetImageData(), metric.GetMaskTestRefOnXindexActive()->GetImageData());
    for (int k = 0; k < 480; ++k)
        ASSERT_EQ(usage->GetImageData(k), metric.GetMaskTestRefOnXindexActive()->GetImageData(k));
    long double copied;
    // The clone gives the same count and a bit-equal value.
    EXPECT_EQ(copy->GetValue(copied), metric.GetValue(value));
    EXPECT_EQ(copied, value);
    delete copy;
}

// Without an analytic gradient, the value and gradient come from central
// differences of the value (not divided by the steps).
TEST(MetricInterface, DefaultGradientByDifferences)
{
    kvrImageDataT<short> test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, Ramp);
    kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return static_cast<short>(7 * x + 11 * y + 2 * z); });
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix transform, derivative, step;
    transform.SetParameterValue(3, 0.4f);
    kvrMetricMIBase metric;
    metric.SetImage(&test, &ref);
    metric.SetImageModelingType(&model, &model);
    metric.SetTransform(&transform);
    for (int i = 0; i < 12; ++i)
        step.SetParameterValueWithoutUpdate(i, (i == 3 || i == 7) ? 0.25f : 0.0f);
    long double value = 0;
    int count = 0;
    // A null derivative object is refused.
    EXPECT_FALSE(metric.GetValueAndDeltaCostFromDerivative(nullptr, value, count, &step));
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &step));
    EXPECT_GT(count, 0);
    for (int i : {3, 7})
    {
        const float p0 = transform.GetParameters(i);
        long double plus, minus;
        transform.SetParameterValue(i, p0 + 0.25f);
        metric.GetValue(plus);
        transform.SetParameterValue(i, p0 - 0.25f);
        metric.GetValue(minus);
        transform.SetParameterValue(i, p0);
        // The stored derivative is plus minus minus, not divided by twice the step.
        EXPECT_FLOAT_EQ(derivative.GetParameters(i), static_cast<float>(plus - minus)) << i;
        EXPECT_NE(derivative.GetParameters(i), 0.0f);
    }
    // A zero step leaves its derivative at zero.
    EXPECT_EQ(derivative.GetParameters(0), 0.0f);
    long double direct;
    metric.GetValue(direct);
    // The value reported with the gradient equals a plain evaluation at the unperturbed
    // transformation, so each probe step is undone.
    EXPECT_EQ(value, direct);
}

} // namespace
