// The weighted metric container.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
// A member metric on its own small image pair; `shift` moves the reference
// content so that members give different values.
struct Member
{
    // Each member owns its images, model and metric. The mask is all zero.
    kvrImageDataT<short> test, ref, mask;
    kvrImageModelingLinearT<short, float> model;
    kvrMetricMIMatrix metric;
    // blob is 40 plus a Gaussian bump of up to 200, centred at (cx, 4.5, 2.5) and narrower along
    // z. At the centre d = 0, giving 240. The reference centre moves along x by shift.
    // admitNothing binds the all-zero mask on the test side, so no sample is admitted.
    explicit Member(float shift, bool admitNothing = false)
    {
        const int size[3] = {12, 10, 6};
        const float spacing[3] = {1, 1, 1};
        const auto blob = [](int x, int y, int z, float cx) {
            const float d = (x - cx) * (x - cx) + (y - 4.5f) * (y - 4.5f) + 2.0f * (z - 2.5f) * (z - 2.5f);
            return static_cast<short>(40 + 200.0f * std::exp(-d / 12.0f));
        };
        kvrtest::MakeImage(test, 3, size, spacing, [&](int x, int y, int z, int) { return blob(x, y, z, 5.0f); });
        kvrtest::MakeImage(ref, 3, size, spacing, [&](int x, int y, int z, int) { return blob(x, y, z, 5.0f + shift); });
        kvrtest::MakeImage(mask, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(0); });
        metric.SetImage(&test, &ref);
        metric.SetImageModelingType(&model, &model);
        metric.SetSamplingPhysical(1, 1, 1, 1);
        if (admitNothing)
            metric.SetMaskImage(&mask, nullptr);
    }
    // Value and gradient of this member alone at the given transformation.
    void Alone(kvrTransformMatrix& transform, long double& value, int& count, float* gradient)
    {
        metric.SetTransform(&transform);
        kvrTransformMatrix derivative, differential;
        derivative.SetDimension(3);
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
        for (int i = 0; i < 12; ++i)
            gradient[i] = derivative.GetParameters(i);
        metric.SetTransform(nullptr);
    }
};

// Moves three parameters away from identity so that member values differ from their identity
// values.
void Moved(kvrTransformMatrix& t)
{
    t.SetParameterValue(3, 0.6f);
    t.SetParameterValue(7, -0.3f);
    t.SetParameterValue(1, 0.02f);
}

// The factor is 1 / Σ|w| over weights above 1e-20 in magnitude; smaller weights count as absent.
// For {2, 1, 1} the factor is 0.25. For {1, −1} the value is 0.5 v0 − 0.5 v1. The container's
// value and gradient must equal these weighted sums of the members evaluated alone.
TEST(MetricContainer, WeightsAreNormalisedByTheirAbsoluteSum)
{
    const struct
    {
        const char* name;
        std::vector<float> weights;
    } cases[] = {{"one and minus one", {1, -1}},
                 {"single weight three", {3}},
                 {"three members", {2, 1, 1}},
                 {"a weight of 1e-21 is absent", {1, 1e-21f}},
                 {"ten members", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Member>> members;
        kvrMetricContainer container;
        kvrTransformMatrix transform;
        Moved(transform);
        container.SetTransform(&transform);
        float sumAbs = 0;
        for (size_t i = 0; i < c.weights.size(); ++i)
        {
            members.emplace_back(new Member(0.3f * static_cast<float>(i)));
            ASSERT_TRUE(container.SetMetricAndWeight(&members.back()->metric, c.weights[i], static_cast<int>(i)));
            if (std::fabs(c.weights[i]) > 1e-20f)
                sumAbs += std::fabs(c.weights[i]);
        }
        // The normalising factor is held in single precision.
        const float inv = 1.0f / sumAbs;
        long double expected = 0;
        float expectedGradient[12] = {0};
        int largest = 0;
        for (size_t i = 0; i < members.size(); ++i)
        {
            if (!(std::fabs(c.weights[i]) > 1e-20f))
                continue;
            long double v;
            int n;
            float g[12];
            members[i]->Alone(transform, v, n, g);
            expected += c.weights[i] * v * inv;
            for (int k = 0; k < 12; ++k)
                expectedGradient[k] += c.weights[i] * inv * g[k];
            largest = std::max(largest, n);
        }
        // Compared exactly, since both sides compute 1.0f / sumAbs in float.
        EXPECT_EQ(container.GetNormalisingFactor(), inv);

        long double value = 0;
        EXPECT_EQ(container.GetValue(value), largest);
        EXPECT_NEAR(static_cast<double>(value), static_cast<double>(expected), 1e-12);

        kvrTransformMatrix derivative, differential;
        derivative.SetDimension(3);
        int count = 0;
        ASSERT_TRUE(container.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
        EXPECT_NEAR(static_cast<double>(value), static_cast<double>(expected), 1e-12);
        EXPECT_EQ(count, largest); // the largest count, not the sum
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(derivative.GetParameters(k), expectedGradient[k], 1e-5f * (1 + std::fabs(expectedGradient[k])))
                << "entry " << k;
        // The copies are gone and no member points to them; the container's
        // own transformation is untouched.
        for (const auto& m : members)
            EXPECT_EQ(m->metric.GetTransform(), nullptr);
        EXPECT_FLOAT_EQ(transform.GetParameters(3), 0.6f);
    }
}

// Slots 0 to 9 are accepted, while 10 and −1 are refused, as is the container itself. A weight of
// 1e-21 or a null metric leaves a slot inactive. So the factor is 1 / (|2| + |−1|) = 1/3; the 5 of
// the empty slot and the 1e-21 are not counted.
TEST(MetricContainer, SlotsAndForwarding)
{
    Member a(0.0f), b(0.5f), c(1.0f);
    kvrMetricContainer container;
    EXPECT_FALSE(container.SetMetricAndWeight(&a.metric, 1, 10));
    EXPECT_FALSE(container.SetMetricAndWeight(&a.metric, 1, -1));
    EXPECT_FALSE(container.SetMetricAndWeight(&container, 1, 0));
    ASSERT_TRUE(container.SetMetricAndWeight(&a.metric, 2, 0));
    ASSERT_TRUE(container.SetMetricAndWeight(&b.metric, 1e-21f, 3));
    ASSERT_TRUE(container.SetMetricAndWeight(nullptr, 5, 4)); // weight without metric: inactive
    ASSERT_TRUE(container.SetMetricAndWeight(&c.metric, -1, 9));
    EXPECT_TRUE(container.IsSlotActive(0));
    EXPECT_FALSE(container.IsSlotActive(3));
    EXPECT_FALSE(container.IsSlotActive(4));
    EXPECT_TRUE(container.IsSlotActive(9));
    EXPECT_FLOAT_EQ(container.GetNormalisingFactor(), 1.0f / 3);

    // Settings reach only active members; b stays at the values it was given itself.
    b.metric.SetDimension(7);
    container.SetDimension(3);
    EXPECT_EQ(a.metric.GetDimension(), 3);
    EXPECT_EQ(c.metric.GetDimension(), 3);
    EXPECT_EQ(b.metric.GetDimension(), 7); // inactive: not forwarded

    container.SetSamplingPhysical(2, 3, 4, 1);
    EXPECT_EQ(a.metric.GetSamplingPhysical()[1], 3.0f);
    EXPECT_EQ(c.metric.GetSamplingPhysical()[2], 4.0f);
    EXPECT_EQ(b.metric.GetSamplingPhysical()[1], 1.0f);
    EXPECT_EQ(container.GetSamplingPhysical()[0], 2.0f);

    // The world ROI is likewise set on active members only.
    EXPECT_TRUE(container.SetWorldRoi(1, 5, 1, 5, 1, 4, 0, 0));
    float corner[4];
    EXPECT_TRUE(a.metric.GetWorldRoiTo(corner));
    EXPECT_EQ(corner[0], 5.0f);
    EXPECT_FALSE(b.metric.GetWorldRoiTo(corner));

    // Clones share the members.
    kvrMetricBase* copy = nullptr;
    container.CloneTo(copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetMetricType(), "_CONTAINER_");
    kvrMetricContainer* clone = static_cast<kvrMetricContainer*>(copy);
    EXPECT_EQ(clone->GetMetric(9), &c.metric);
    EXPECT_EQ(clone->GetWeight(0), 2.0f);
    delete copy;

    // The container has no per-point derivative of its own.
    long double out[4] = {1, 1, 1, 1};
    const float p[4] = {0, 0, 0, 0};
    testing::internal::CaptureStderr();
    // The container has no per-point derivative of its own. It prints the error line and leaves
    // the output untouched.
    container.EvaluateOnPixelTargetToSourceDerivative(out, 4, p, p, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: _CONTAINER_ has not implemented EvaluateOnPixelTargetToSourceDerivative\n");
    EXPECT_EQ(out[0], 1);
}

// The middle member admits no sample and fails, so the whole evaluation fails. The value and count
// then hold only the first member's weighted contribution, at 1/3 each. Neither the failing member
// nor the later one is left with a transformation.
TEST(MetricContainer, FailingMemberFailsTheContainer)
{
    Member good(0.0f), failing(0.4f, true), later(0.8f);
    kvrMetricContainer container;
    kvrTransformMatrix transform;
    Moved(transform);
    container.SetTransform(&transform);
    container.SetMetricAndWeight(&good.metric, 1, 0);
    container.SetMetricAndWeight(&failing.metric, 1, 1);
    container.SetMetricAndWeight(&later.metric, 1, 2);
    kvrTransformMatrix derivative, differential;
    derivative.SetDimension(3);
    long double value = 0;
    int count = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(container.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
    // The captured error text is discarded only to keep it out of the test output.
    testing::internal::GetCapturedStderr();
    // Partial sums: the first member only.
    long double first;
    int n;
    float g[12];
    good.Alone(transform, first, n, g);
    EXPECT_NEAR(static_cast<double>(value), static_cast<double>(first * (1.0f / 3)), 1e-12);
    EXPECT_EQ(count, n);
    EXPECT_EQ(later.metric.GetTransform(), nullptr);
    EXPECT_EQ(failing.metric.GetTransform(), nullptr);

    // A null derivative or null differential is refused.
    EXPECT_FALSE(container.GetValueAndDeltaCostFromDerivative(nullptr, value, count, &differential));
    EXPECT_FALSE(container.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
}

// With no active slot, GetValue returns −1 and zeroes the value. The derivative call succeeds and
// overwrites the value, the count and all 12 parameters, which were pre-filled with 3, with zero.
TEST(MetricContainer, NoActiveSlot)
{
    kvrMetricContainer container;
    kvrTransformMatrix transform, derivative, differential;
    container.SetTransform(&transform);
    long double value = 5;
    EXPECT_EQ(container.GetValue(value), -1);
    EXPECT_EQ(value, 0);
    for (int i = 0; i < 12; ++i)
        derivative.SetParameterValueWithoutUpdate(i, 3.0f);
    int count = 5;
    value = 5;
    EXPECT_TRUE(container.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(count, 0);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(derivative.GetParameters(i), 0.0f);
}

TEST(MetricContainer, MembersMapWithTheCurrentParameters)
{
    // Between evaluations the container's transformation changes; each
    // evaluation hands the members a fresh copy with the current parameters.
    Member m(0.0f);
    kvrMetricContainer container;
    kvrTransformMatrix transform;
    container.SetTransform(&transform);
    container.SetMetricAndWeight(&m.metric, 1, 0);
    long double atIdentity, moved, check;
    container.GetValue(atIdentity);
    Moved(transform);
    container.GetValue(moved);
    EXPECT_NE(atIdentity, moved);
    int n;
    float g[12];
    m.Alone(transform, check, n, g);
    // Exact equality holds because the single member has weight 1, so the factor is 1 and no
    // rounding enters.
    EXPECT_EQ(moved, check);
}
} // namespace
