// The finite-difference gradient layer, driven by a small test metric whose
// value is a known function of the transformation.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kvrMetricBase.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"

namespace
{
// Value: a function of the metric's transformation. Every evaluation records
// the transformation's parameters.
class RecordingMetric : public kvrMetricBase
{
public:
    // The metric holds only the value function; the transformation it evaluates is attached later
    // through SetTransform.
    explicit RecordingMetric(std::function<long double(const kvrTransformBase*)> f) : m_f(std::move(f)) {}
    std::string GetMetricType() const override { return "_TEST_"; }
    // Each call first copies every parameter of the attached transformation into a new entry of
    // seen, then computes the value, so seen keeps the state of each evaluation in call order. It
    // always reports success by returning 1.
    int GetValue(long double& value) override
    {
        const kvrTransformBase* t = GetTransform();
        std::vector<float> p;
        for (int i = 0; i < t->GetNoParameters(); ++i)
            p.push_back(t->GetParameters(i));
        seen.push_back(p);
        value = m_f(t);
        return 1;
    }
    // One parameter vector per evaluation, in call order. The gradient tests read entry 2k as the
    // forward and 2k + 1 as the backward perturbation of the k-th parameter that was stepped.
    std::vector<std::vector<float>> seen;

private:
    std::function<long double(const kvrTransformBase*)> m_f;
};

// The mapped x coordinate of the point (1, 2, 3).
long double MappedX(const kvrTransformBase* t)
{
    // The point is passed with its fourth entry 0, yet the tests expect the translation entry to
    // move x'. For the first matrix row (a, b, c, d) the value is x' = a + 2b + 3c + d.
    const float p[4] = {1, 2, 3, 0};
    float q[4];
    t->TransformWorldToWorld(p, q);
    return q[0];
}

// Sets every parameter without recomposing the matrix. The tests use it to preset a gradient to 7,
// so an entry the layer leaves alone can be told from one it sets to 0.
void Fill(kvrTransformBase& t, float v)
{
    for (int i = 0; i < t.GetNoParameters(); ++i)
        t.SetParameterValueWithoutUpdate(i, v);
}
} // namespace

TEST(GradientLayer, ForwardAndBackwardPerturbationsWithSkippedSteps)
{
    kvrTransformMatrix T;
    const float m[12] = {1.5f, 0.25f, 0, 2, 0, 1, 0.5f, -1, 0.125f, 0, 2, 4};
    for (int i = 0; i < 12; ++i)
        T.SetParameterValueWithoutUpdate(i, m[i]);
    // The entries were written without update, so the matrix must be composed here before the
    // metric maps through T.
    ASSERT_TRUE(T.UpdateAffineParameterAndMatrix());

    kvrTransformMatrix step, G;
    // A NaN step tests the skip rule: any comparison with NaN is false, so that entry counts as
    // not positive.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float h[12] = {0.5f, 0.25f, 0, 1, -0.5f, 0.125f, 0.5f, 0, nan, 0.25f, 0.5f, 2};
    for (int i = 0; i < 12; ++i)
        step.SetParameterValueWithoutUpdate(i, h[i]);
    Fill(G, 7);

    // Linear in the parameters: value = sum (i + 1) * p_i, so entry i is 2 h (i + 1).
    RecordingMetric metric([](const kvrTransformBase* t) {
        long double v = 0;
        for (int i = 0; i < t->GetNoParameters(); ++i)
            v += (i + 1) * static_cast<long double>(t->GetParameters(i));
        return v;
    });
    metric.SetTransform(&T);
    ASSERT_TRUE(G.ComputeDeltaCostFunction(&metric, &step));

    // Counts the stepped parameters, which is also the index of each one's pair of evaluations in
    // seen.
    int active = 0;
    for (int i = 0; i < 12; ++i)
    {
        // Only a positive step is used. Index 4 (-0.5), index 8 (NaN) and the zero steps at 2 and
        // 7 are skipped, and their gradient entries become 0 rather than the preset 7. For index 3
        // with h = 1: (3 + 1) * (+1) - (3 + 1) * (-1) = 8 = 2 * 1 * 4.
        const bool on = h[i] > 0;
        EXPECT_FLOAT_EQ(G.GetParameters(i), on ? 2 * h[i] * (i + 1) : 0.0f) << i;
        // After all perturbations T holds exactly its starting parameters again.
        EXPECT_EQ(T.GetParameters(i), m[i]) << "restored " << i;
        if (!on)
            continue;
        // Two evaluations for this parameter: forward, then backward, with
        // every other parameter at its value.
        ASSERT_LT(static_cast<size_t>(2 * active + 1), metric.seen.size());
        const std::vector<float>& plus = metric.seen[2 * active];
        const std::vector<float>& minus = metric.seen[2 * active + 1];
        for (int j = 0; j < 12; ++j)
        {
            EXPECT_EQ(plus[j], j == i ? m[i] + h[i] : m[j]) << i << " " << j;
            EXPECT_EQ(minus[j], j == i ? m[i] - h[i] : m[j]) << i << " " << j;
        }
        ++active;
    }
    // Skipped parameters cause no evaluation at all, so the log holds exactly two entries per
    // stepped parameter. Here that is eight parameters and 16 entries.
    EXPECT_EQ(metric.seen.size(), static_cast<size_t>(2 * active));
    EXPECT_EQ(active, 8);
}

TEST(GradientLayer, MetricSeesTheUpdatedMatrix)
{
    // The metric maps through the transformation: the perturbed parameters must
    // reach the matrix before each evaluation.
    kvrTransformAffine T(3);
    const float centre[3] = {4, 5, 6}, rot[3] = {10, 20, 30};
    T.SetCenter(centre);
    T.SetRotation(rot);
    kvrTransformBase* clone = nullptr;
    // CloneTo allocates a new object and hands it back through the pointer. The test deletes it at
    // the end.
    T.CloneTo(clone);
    auto* step = static_cast<kvrTransformAffine*>(clone);
    // The clone's remaining entries must not be positive. The six evaluations checked below show
    // that only the three entries set next are stepped.
    step->SetTransformPara(0);
    step->SetParameterValueWithoutUpdate(0, 0.5f);  // translation x
    step->SetParameterValueWithoutUpdate(6, 2.0f);  // rotation z, degrees
    step->SetParameterValueWithoutUpdate(8, 0.25f); // scaling x
    kvrTransformAffine G(3);

    RecordingMetric metric(MappedX);
    metric.SetTransform(&T);
    ASSERT_TRUE(G.ComputeDeltaCostFunction(&metric, step));

    // Builds the state the metric should see for one perturbation. SetParameterValue composes the
    // matrix, so MappedX on it gives the expected value directly.
    auto mappedWith = [&](int index, float value) {
        kvrTransformAffine c(3);
        c.SetCenter(centre);
        c.SetRotation(rot);
        c.SetParameterValue(index, value);
        return MappedX(&c);
    };
    for (int i : {0, 6, 8})
    {
        const float p = T.GetParameters(i), s = step->GetParameters(i);
        // The layer stores the plain difference f(p + s) - f(p - s), without dividing by 2s.
        const long double expected = mappedWith(i, p + s) - mappedWith(i, p - s);
        EXPECT_NEAR(G.GetParameters(i), static_cast<float>(expected), 1e-5) << i;
        EXPECT_NE(G.GetParameters(i), 0.0f) << i;
    }
    // A translation in x shifts x' by exactly s, so the difference is (p + 0.5) - (p - 0.5) = 1.
    EXPECT_FLOAT_EQ(G.GetParameters(0), 1.0f); // 2 * 0.5 for a translation
    // All 22 parameters of the 3-D affine are checked: those with no positive step stay 0.
    for (int i = 0; i < 22; ++i)
    {
        if (i != 0 && i != 6 && i != 8)
        {
            EXPECT_EQ(G.GetParameters(i), 0.0f) << i;
        }
    }
    EXPECT_EQ(metric.seen.size(), 6u);

    // The metric's own entry point: gradient, then the value at the restored state.
    long double value = -1;
    int count = 0;
    // This entry point fills the gradient from the step object and then evaluates once at the
    // restored transformation. That is why count is 1 and value equals MappedX of T.
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&G, value, count, step));
    EXPECT_EQ(count, 1);
    EXPECT_NEAR(static_cast<double>(value), static_cast<double>(MappedX(&T)), 1e-5);
    delete clone;
}

TEST(GradientLayer, WithoutAStepObjectEveryParameterMovesByOne)
{
    kvrTransformMatrix T, G;
    T.SetTransformIdentity();
    RecordingMetric metric(MappedX);
    metric.SetTransform(&T);
    // The layer's own operation accepts a missing step object.
    ASSERT_TRUE(G.kvrGradientBase::ComputeDeltaCostFunction(&metric, nullptr));
    // Each of the 12 entries moves by 1 either way. From x' = a + 2b + 3c + d, the first row gives
    // 2 * (1, 2, 3, 1) and the other rows give 0.
    const float expected[12] = {2, 4, 6, 2, 0, 0, 0, 0, 0, 0, 0, 0}; // 2 * d(x')/d(entry)
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(G.GetParameters(i), expected[i]) << i;
    EXPECT_EQ(metric.seen.size(), 24u);
    // The first evaluation is the forward step of entry 0 on the identity (1 + 1 = 2), and the
    // second is its backward step (1 - 1 = 0).
    EXPECT_EQ(metric.seen[0][0], 2.0f);
    EXPECT_EQ(metric.seen[1][0], 0.0f);
}

TEST(GradientLayer, RefusalsLeaveTheGradientUntouched)
{
    kvrTransformMatrix T, step, G;
    T.SetTransformIdentity();
    Fill(step, 0.5f);
    Fill(G, 7);

    RecordingMetric noTransform(MappedX);
    // A null metric and a metric with no transformation are refused before anything is evaluated.
    EXPECT_FALSE(G.ComputeDeltaCostFunction(nullptr, &step));
    EXPECT_FALSE(G.ComputeDeltaCostFunction(&noTransform, &step));

    RecordingMetric metric(MappedX);
    metric.SetTransform(&T);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(G.ComputeDeltaCostFunction(&metric, nullptr)); // the affine family demands steps
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: affine gradient should be given the affine object as differential step\n");
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(G.GetParameters(i), 7.0f);
    // The refusal happens before any evaluation, and the gradient keeps its preset 7s.
    EXPECT_TRUE(metric.seen.empty());

    long double value = 5;
    int count = 3;
    // The metric's entry point passes the refusal on and leaves both output arguments exactly as
    // they were.
    EXPECT_FALSE(metric.GetValueAndDeltaCostFromDerivative(&G, value, count, nullptr));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(G.PrePostComputeDeltaCostFunction(&T, &step, true));
}

TEST(GradientLayer, DirectionWeightTravelsWithClones)
{
    kvrTransformMatrix t;
    // The direction weight starts at 0. CloneTo returns the copy as a kvrTransformBase, so it is
    // cast to reach the weight's getter.
    EXPECT_EQ(t.GetOptimizerDirectionWeight(), 0.0f);
    t.SetOptimizerDirectionWeight(0.25f);
    kvrTransformBase* copy = nullptr;
    t.CloneTo(copy);
    EXPECT_EQ(static_cast<kvrGradientBase*>(copy)->GetOptimizerDirectionWeight(), 0.25f);
    delete copy;
}
