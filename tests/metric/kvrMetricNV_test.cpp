// The gradient-vector metric: its fixed results, copies and the mapping of
// gradient vectors through the transformations.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricNV.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMatrix.h"

namespace
{
// The gradient-vector metric answers every scoring call with fixed values: -1, or false for the
// sigma computation, while leaving its input arrays as they were.
TEST(GradientVectorMetric, FixedResults)
{
    kvrMetricNV metric;
    long double value = 42;
    int idx[4] = {0, 0, 0, 0};
    float delta[4] = {7, 7, 7, 7};
    kvrTransformFFD ffd;
    // Each row casts its result to double so that long double, int and bool results fit in one
    // table, and the name labels the row that fails.
    const struct
    {
        const char* name;
        double result;
        double expected;
    } table[] = {
        {"GetValue", static_cast<double>(metric.GetValue(value)), -1},
        {"GetValueByFFDGrid", static_cast<double>(metric.GetValueByFFDGrid(value, idx)), -1},
        {"GetValueFromRegion", static_cast<double>(metric.GetValueFromRegion(value, 0, 1, 0, 1, 0, 1, 0, 1)), -1},
        {"ComputeConstanceForFFDGradient", static_cast<double>(metric.ComputeConstanceForFFDGradient()), -1},
        {"GetDeltaCostFunctionForFFDGrid",
         static_cast<double>(metric.GetDeltaCostFunctionForFFDGrid(delta, &ffd, idx, &ffd)), -1},
        {"ComputeSigmaFromImageIntensity", metric.ComputeSigmaFromImageIntensity() ? 1.0 : 0.0, 0},
        {"ComputeConsineThetaAndConfidenceFunction",
         static_cast<double>(metric.ComputeConsineThetaAndConfidenceFunction(delta, delta)), -1},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.result, row.expected) << row.name;
    // value and delta keep 42 and 7. This shows that the calls returning -1 wrote nothing back
    // through their pointer arguments.
    EXPECT_EQ(value, 42);
    EXPECT_EQ(delta[0], 7);
    EXPECT_EQ(metric.GetPrintString(), "");
    // A default-constructed ifstream has no file open, so reading the metric's settings from it
    // must fail.
    std::ifstream none;
    EXPECT_FALSE(metric.SetMetricFromStream(none));
    EXPECT_EQ(metric.GetMetricType(), "_NV__FFD_");
    // Calling through a kvrMetricFFDBase reference must give the same string as calling on the
    // object itself.
    EXPECT_EQ(static_cast<kvrMetricFFDBase&>(metric).GetMetricType(), "_NV__FFD_");

    // The mix-in's sweep reaches the same local difference: every node is
    // switched off and keeps a zero gradient.
    kvrImageDataT<short> image;
    const int size[3] = {8, 8, 8};
    const float spacing[3] = {1, 1, 1};
    // The image is a linear ramp with intensity x + y + z on an 8 x 8 x 8 grid of unit spacing.
    kvrtest::MakeImage(image, 3, size, spacing, [](int x, int y, int z, int) { return short(x + y + z); });
    ffd.SetDimension(3);
    ffd.SetImage(&image, &image);
    // The grid spacing is 4 along each spatial axis and 1 along the fourth.
    ASSERT_TRUE(ffd.MallocForControlPoints(4.0f, 4.0f, 4.0f, 1.0f));
    kvrTransformFFD steps, gradient;
    // p is aimed at steps before CloneTo, so steps takes ffd's grid layout and the sweep can pair
    // its values with ffd's nodes.
    kvrTransformBase* p = &steps;
    ffd.CloneTo(p);
    steps.SetTransformPara(1);
    p = &gradient;
    ffd.CloneTo(p);
    // The steps start at 1 and the gradient at 3. A gradient of zero after the sweep therefore
    // shows that every value was overwritten.
    gradient.SetTransformPara(3);
    // The transform must be set before InitMetricFFDConstant, which sizes its constants from the
    // control grid.
    metric.SetTransform(&ffd);
    ASSERT_TRUE(metric.InitMetricFFDConstant());
    ASSERT_TRUE(metric.AdjustDeltaCostUsingInfluence(&gradient, &steps));
    EXPECT_EQ(gradient.GetMaxAbsValueFromParameters(), 0);
    // A switched-off node ends with two of its three step values at 0.5. With every node off, two
    // thirds of the parameters hold 0.5; for example, 300 parameters give 200.
    EXPECT_EQ(steps.GetDOFWithValue(0.5f), steps.GetNoParameters() * 2 / 3);

    // The directional difference reports that it is not implemented and
    // runs the mix-in's.
    float dir[3] = {1, 0, 0};
    // The sweep rewrote the step grid, so it is reset to 1 before the directional call.
    steps.SetTransformPara(1);
    // The capture holds all of stderr until GetCapturedStderr, so the exact message can be
    // compared as well as the result -1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(metric.GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector(delta, &ffd, idx, &steps, dir), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: kvrMetricNV::GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector NOT implemented yet\n");
}

TEST(GradientVectorMetric, SetImageKeepsTheImagesAndCopiesKeepTheSettings)
{
    kvrImageDataT<short> a, b;
    const int size[3] = {5, 5, 5};
    const float spacing[3] = {1, 1, 1};
    kvrtest::MakeImage(a, 3, size, spacing, [](int x, int, int, int) { return short(x); });
    kvrtest::MakeImage(b, 3, size, spacing, [](int, int y, int, int) { return short(y); });
    kvrMetricNV metric;
    EXPECT_FALSE(metric.SetImage(&a, &b));
    EXPECT_EQ(metric.GetTestImage(), &a);
    EXPECT_EQ(metric.GetRefImage(), &b);
    EXPECT_FALSE(metric.SetImage(nullptr, &b));

    metric.SetSingleModality(false);
    metric.SetWeightFFDBendingEnergy(0.3f);
    metric.SetMultiSliceFFD(true);
    metric.SetSamplingPhysical(2, 3, 4, 1);
    kvrMetricBase* copy = nullptr;
    metric.CloneTo(copy);
    auto* nv = static_cast<kvrMetricNV*>(copy);
    EXPECT_FALSE(nv->GetSingleModality());
    EXPECT_EQ(nv->GetWeightFFDBendingEnergy(), 0.3f);
    EXPECT_TRUE(nv->GetMultiSliceFFD());
    EXPECT_EQ(nv->GetSamplingPhysical()[1], 3.0f);
    EXPECT_EQ(nv->GetTestImage(), &a);
    delete copy;
}

TEST(GradientVectorMetric, GradientVectorsThroughTheTransformations)
{
    kvrTransformMatrix T, F;
    const float t[16] = {1.1f, 0.2f, 0, 3, -0.1f, 0.9f, 0.05f, 1, 0.02f, 0, 1.2f, -2, 0, 0, 0, 1};
    const float f[16] = {0.95f, 0, 0.1f, -4, 0, 1.05f, 0, 2, -0.08f, 0.03f, 1, 5, 0, 0, 0, 1};
    ASSERT_TRUE(T.SetTransformFromMatrix(t, nullptr, 1e-7f));
    ASSERT_TRUE(F.SetTransformFromMatrix(f, nullptr, 1e-7f));
    float point[4] = {10, -20, 30, 0};
    const float gradient[4] = {0.3f, -1.2f, 2.5f, 0};
    for (bool composed : {false, true})
    {
        SCOPED_TRACE(composed ? "with a forward-composed transformation" : "transformation alone");
        kvrMetricNV metric;
        metric.SetTransform(&T);
        if (composed)
            metric.SetForwardComposedTransform(&F);
        // The expected results, built from the transformations' own mappings.
        float toExpected[4], backExpected[4], q[4] = {point[0], point[1], point[2], point[3]};
        T.TransformIntensityGradientVectorTo(gradient, toExpected, point);
        T.InverseTransformIntensityGradientVector(gradient, backExpected, point);
        if (composed)
        {
            F.TransformWorldToWorld(point, q);
            float mid[4] = {toExpected[0], toExpected[1], toExpected[2], toExpected[3]};
            F.TransformIntensityGradientVectorTo(mid, toExpected, q);
            T.InverseTransformIntensityGradientVector(gradient, mid, q);
            F.InverseTransformIntensityGradientVector(mid, backExpected, point);
        }
        for (bool inPlace : {false, true})
        {
            float g[4] = {gradient[0], gradient[1], gradient[2], gradient[3]};
            float separate[4] = {9, 9, 9, 9};
            float* out = inPlace ? g : separate;
            metric.TransformIntensityGradientVectorTo(g, out, point);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(out[i], toExpected[i]) << (inPlace ? "in place " : "") << i;
            float h[4] = {gradient[0], gradient[1], gradient[2], gradient[3]};
            out = inPlace ? h : separate;
            metric.InverseTransformIntensityGradientVector(h, out, point);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(out[i], backExpected[i]) << (inPlace ? "in place " : "") << i;
        }
    }
}
} // namespace
