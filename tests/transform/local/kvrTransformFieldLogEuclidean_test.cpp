// Powers of transformations as fields, repeated square roots and the
// conversions between velocity fields and transformations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "kvrConsole.h"
#include "kvrFieldPowerTestSupport.h"
#include "kvrOptimizerGradientField.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFieldLogEuclidean.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"

using namespace fieldpower;

namespace
{

// Largest deviation of a field's displacement from a constant vector.
float DeviationFromConstant(kvrTransformFields& field, const float* b)
{
    // Reads all three component images whatever the field's dimension and returns the largest
    // absolute difference from b over every pixel, so 0 means the displacement is exactly the
    // constant b.
    float worst = 0.0f;
    for (int d = 0; d < 3; ++d)
    {
        const kvrImageDataT<float>& image = field.GetTransformFieldImages()[d];
        for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
            worst = std::max(worst, std::fabs(image.GetImageData()[i] - b[d]));
    }
    return worst;
}

TEST(LogEuclidean, PowersOfATranslation)
{
    kvrImageDataT<short> grid;
    CubeGrid(grid, 6, 3.0f, -7.0f);
    kvrTransformMatrix translation;
    SetTranslation(translation, 0.5f, -0.25f, 1.0f);

    // Each power k applies the translation 2^k times, so factor is 2^k: k = 1 gives (1, -0.5, 2)
    // and k = 3 gives (4, -2, 8).
    struct Case
    {
        int k;
        float factor;
    };
    for (const Case& c : {Case{1, 2.0f}, Case{3, 8.0f}})
    {
        SCOPED_TRACE(c.k);
        // The caller owns the returned field; unique_ptr deletes it at the end of each pass.
        std::unique_ptr<kvrTransformFields> power(
            kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(&translation, c.k, grid.GetImageInfo()));
        ASSERT_NE(power, nullptr);
        EXPECT_TRUE(power->GetTransformFieldImages()[0].GetImageInfo()->SameDimSizeSpacingAs(grid.GetImageInfo()));
        const float b[3] = {0.5f * c.factor, -0.25f * c.factor, 1.0f * c.factor};
        EXPECT_LT(DeviationFromConstant(*power, b), 1e-4f);

        // The same through the object, on the test image's grid.
        kvrTransformFieldLogEuclidean log;
        // Both images are the same grid, so the object's field is sampled where the static call
        // sampled it and the same constant b is expected.
        ASSERT_TRUE(log.SetImage(&grid, &grid));
        log.SetTransform(&translation);
        ASSERT_TRUE(log.EvaluateSquaring(c.k));
        EXPECT_LT(DeviationFromConstant(log, b), 1e-4f);
        // EvaluateSquaring leaves the source pointer as set, so the object still names the
        // translation it sampled.
        EXPECT_EQ(log.GetTransform(), &translation);
    }
    // The translation itself is still usable (never deleted).
    float p[4] = {1, 2, 3, 0}, q[4];
    Map(translation, p, q);
    EXPECT_FLOAT_EQ(q[0], 1.5f);

    // A null transform, an exponent of 0 and a null geometry each give nullptr instead of a field;
    // exponent 0 is refused rather than read as the identity.
    EXPECT_EQ(kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(nullptr, 2, grid.GetImageInfo()), nullptr);
    EXPECT_EQ(kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(&translation, 0, grid.GetImageInfo()),
              nullptr);
    EXPECT_EQ(kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(&translation, 2, nullptr), nullptr);
}

TEST(LogEuclidean, PowerSamplesTheChainOfAnAffine)
{
    kvrImageDataT<short> grid;
    CubeGrid(grid, 10, 2.0f, -9.0f);
    kvrTransformMatrix affine;
    const float m[12] = {0.99f, -0.03f, 0.0f, 0.2f, 0.03f, 0.99f, 0.0f, -0.1f, 0.0f, 0.0f, 1.0f, 0.1f};
    SetMatrix(affine, m);
    std::unique_ptr<kvrTransformFields> power(
        kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(&affine, 2, grid.GetImageInfo()));
    // Exponent 2 means two squarings, hence the four applications traced below.
    ASSERT_NE(power, nullptr);
    // Four applications of the affine, at points whose path stays inside.
    int checked = 0;
    ForEachVoxel(*grid.GetImageInfo(), [&](const float* p) {
        float a[4], b[4];
        for (int i = 0; i < 4; ++i)
            a[i] = p[i];
        // A voxel counts only if all four successive images lie inside the grid, so the comparison
        // never relies on samples beyond its edge; the count check at the end guards against the
        // filter discarding nearly every voxel.
        bool inside = true;
        for (int k = 0; k < 4; ++k)
        {
            Map(affine, a, b);
            std::copy(b, b + 4, a);
            inside = inside && InsideBy(*grid.GetImageInfo(), a, 0.0f);
        }
        if (!inside)
            return;
        float q[4];
        Map(*power, p, q);
        ++checked;
        EXPECT_LT(Distance3(q, a), 1e-3f);
    });
    EXPECT_GT(checked, 100);
}

TEST(LogEuclidean, SamplingFormsEqualTheConvertedSource)
{
    kvrImageDataT<short> grid;
    CubeGrid(grid, 5, 2.5f, 1.0f);
    kvrTransformMatrix affine;
    const float m[12] = {1.1f, 0.0f, 0.1f, 1.0f, 0.0f, 0.9f, 0.0f, 2.0f, -0.1f, 0.0f, 1.0f, 3.0f};
    SetMatrix(affine, m);
    kvrTransformFields expected;
    ASSERT_TRUE(expected.ConvertTransformToField(&affine, grid.GetImageInfo()));
    // form 0 runs EvaluateLogarithm and form 1 EvaluateExponentiation; with 5 passes each on an
    // affine source, both must equal the plainly sampled field bit for bit.
    for (int form = 0; form < 2; ++form)
    {
        kvrTransformFieldLogEuclidean log;
        ASSERT_TRUE(log.SetImage(&grid, &grid));
        // Without a source transform each evaluation returns false.
        EXPECT_FALSE(form == 0 ? log.EvaluateLogarithm(5) : log.EvaluateExponentiation(5));
        log.SetTransform(&affine);
        ASSERT_TRUE(form == 0 ? log.EvaluateLogarithm(5) : log.EvaluateExponentiation(5));
        for (int d = 0; d < 3; ++d)
            for (std::int64_t i = 0; i < expected.GetTransformFieldImages()[d].GetNumberOfPixels(); ++i)
                ASSERT_EQ(log.GetTransformFieldImages()[d].GetImageData()[i],
                          expected.GetTransformFieldImages()[d].GetImageData()[i]);
    }
}

// exp(v) of v(x) = theta K (x - c), K the generator of rotations about z, is
// the rotation by theta about c; scaling and squaring with k steps differs
// from it by about theta^2 |x - c| / 2^(k+1).
TEST(LogEuclidean, ExponentialOfAnInfinitesimalRotationIsTheFiniteRotation)
{
    kvrImageDataT<short> grid;
    CubeGrid(grid, 21, 2.0f, -20.0f);
    const float theta = 0.2f;
    // Velocity as a field: its linear interpolation is exact.
    kvrTransformMatrix generator;
    // The matrix is I + theta K, so as a field its displacement is theta K x, which is the
    // velocity v with c at the origin.
    const float v[12] = {1.0f, -theta, 0.0f, 0.0f, theta, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    SetMatrix(generator, v);
    kvrTransformFields velocity;
    ASSERT_TRUE(velocity.ConvertTransformToField(&generator, grid.GetImageInfo()));

    const int k = 6;
    kvrTransformFieldLogEuclidean log;
    ASSERT_TRUE(log.SetImage(&grid, &grid));
    log.SetTransform(&velocity);
    ASSERT_TRUE(log.EvaluateVelocityToTransformation(k, false));
    EXPECT_EQ(log.GetTransform(), &velocity);

    const float c = std::cos(theta), s = std::sin(theta);
    int checked = 0;
    float worst = 0.0f;
    ForEachVoxel(*grid.GetImageInfo(), [&](const float* p) {
        const float r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        // 12 mm is also the radius used in the error bound below.
        if (r > 12.0f)
            return; // every intermediate path stays well inside the grid
        const float rotated[4] = {c * p[0] - s * p[1], s * p[0] + c * p[1], p[2], 0.0f};
        float q[4];
        Map(log, p, q);
        worst = std::max(worst, Distance3(q, rotated));
        ++checked;
    });
    ASSERT_GT(checked, 500);
    // With theta = 0.2, r <= 12 and k = 6: 0.04 * 12 / 128 = 0.00375, plus 1e-3 slack, so worst
    // must stay under about 0.00475 mm.
    const float bound = theta * theta * 12.0f / std::pow(2.0f, k + 1) + 1e-3f;
    EXPECT_LT(worst, bound);

    // Already-scaled source: the squaring alone. The same result with the
    // velocity divided by 2^k beforehand.
    kvrTransformFields scaled;
    ASSERT_TRUE(scaled.ConvertTransformToField(&generator, grid.GetImageInfo()));
    // 1/64 = 2^-6 matches k = 6, so with the pre-scaled flag set the call only squares six times
    // and must land within 1e-4 of the unscaled result.
    scaled.Multiply(1.0f / 64.0f);
    kvrTransformFieldLogEuclidean pre;
    ASSERT_TRUE(pre.SetImage(&grid, &grid));
    pre.SetTransform(&scaled);
    ASSERT_TRUE(pre.EvaluateVelocityToTransformation(k, true));
    for (int d = 0; d < 3; ++d)
        for (std::int64_t i = 0; i < pre.GetTransformFieldImages()[d].GetNumberOfPixels(); ++i)
            ASSERT_NEAR(pre.GetTransformFieldImages()[d].GetImageData()[i],
                        log.GetTransformFieldImages()[d].GetImageData()[i], 1e-4f);

    // The three-argument form with 0 and a squaring count of 0 are both refused, and neither
    // failure replaces the source.
    EXPECT_FALSE(log.EvaluateVelocityToTransformation(3, 0, false));
    EXPECT_FALSE(log.EvaluateSquaring(0));
    EXPECT_EQ(log.GetTransform(), &velocity);
}

// exp(log F) = F for a smooth free-form deformation, through two square roots.
TEST(LogEuclidean, ExponentialOfTheLogarithmOfASmoothFFD)
{
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    CubeGrid(grid, 13, 3.0f, 0.0f);
    kvrTransformFFD ffd;
    ASSERT_TRUE(ffd.SetImage(&grid, &grid));
    ASSERT_TRUE(ffd.MallocForControlPoints(6, 9.0f, 6, 9.0f, 6, 9.0f, 1, 1.0f));
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x)
            {
                const float u = 3.0f * std::sin(0.9f * x + 0.4f * y) * std::cos(0.7f * z);
                const float offset[3] = {u, -0.8f * u, 0.5f * std::cos(0.5f * x + z)};
                ffd.SetOffsetOfCtrPnts(offset, x, y, z, 0);
            }

    // n square roots produce the velocity and n squarings undo them.
    const int n = 2;
    kvrTransformFieldLogEuclidean log;
    ASSERT_TRUE(log.SetImage(&grid, &grid));
    log.SetTransform(&ffd);
    log.SetNumberOfMultiLevelOptimization(1);
    kvrOptimizerGradientField optimizer;
    optimizer.SetMaxStep(40);
    optimizer.SetMaxLineSearchStep(60);
    optimizer.SetSearchOptimalAlongGradient(1);
    // The logarithm is found by optimisation, so an optimizer is attached before
    // EvaluateTransformationToVelocity.
    ASSERT_TRUE(log.SetOptimizer(&optimizer));
    ASSERT_TRUE(log.EvaluateTransformationToVelocity(n, false));
    EXPECT_EQ(log.GetTransform(), &ffd);

    kvrTransformFieldLogEuclidean exp;
    ASSERT_TRUE(exp.SetImage(&grid, &grid));
    // The logarithm object itself serves as the velocity source of the exponential.
    exp.SetTransform(&log);
    ASSERT_TRUE(exp.EvaluateVelocityToTransformation(n, n, false));

    float worst = 0.0f, largest = 0.0f;
    int checked = 0;
    ForEachVoxel(*grid.GetImageInfo(), [&](const float* p) {
        // Voxels within 3 mm of the grid border are left out of the comparison.
        if (!InsideBy(*grid.GetImageInfo(), p, 3.0f))
            return;
        float f[4], e[4];
        Map(ffd, p, f);
        Map(exp, p, e);
        worst = std::max(worst, Distance3(f, e));
        largest = std::max(largest, Distance3(f, p));
        ++checked;
    });
    ASSERT_GT(checked, 100);
    // About 1% of the displacement after two square roots and two squarings.
    EXPECT_GT(largest, 2.0f);
    EXPECT_LT(worst, 0.03f * largest);
}

TEST(LogEuclidean, RootsScaledAndUnscaledAndAFailingPassRestoresTheSource)
{
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    CubeGrid(grid, 6, 2.0f, 0.0f);
    kvrTransformMatrix translation;
    SetTranslation(translation, 4.0f, -2.0f, 1.0f);

    kvrTransformFieldLogEuclidean unscaled, scaled;
    for (kvrTransformFieldLogEuclidean* log : {&unscaled, &scaled})
    {
        ASSERT_TRUE(log->SetImage(&grid, &grid));
        log->SetTransform(&translation);
        log->SetNumberOfMultiLevelOptimization(1);
    }
    // With true the velocity stays divided by 2^2 = 4, giving the quarter (1, -0.5, 0.25); with
    // false it is multiplied back to the whole (4, -2, 1), which also multiplies any error by 4,
    // hence 4e-4 instead of 1e-4.
    ASSERT_TRUE(unscaled.EvaluateTransformationToVelocity(2, true));
    ASSERT_TRUE(scaled.EvaluateTransformationToVelocity(2, false));
    const float quarter[3] = {1.0f, -0.5f, 0.25f}, whole[3] = {4.0f, -2.0f, 1.0f};
    EXPECT_LT(DeviationFromConstant(unscaled, quarter), 1e-4f);
    EXPECT_LT(DeviationFromConstant(scaled, whole), 4e-4f);
    EXPECT_EQ(scaled.GetTransform(), &translation);
    // Zero square roots are refused.
    EXPECT_FALSE(scaled.EvaluateSquareRoot(0));

    // A two-dimensional grid makes the first pass fail.
    kvrImageDataT<short> plane;
    PlaneGrid(plane, 6);
    kvrTransformFieldLogEuclidean flat;
    ASSERT_TRUE(flat.SetImage(&plane, &plane));
    flat.SetTransform(&translation);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(flat.EvaluateSquareRoot(3));
    const std::string err = testing::internal::GetCapturedStderr();
    // The message names the failing pass, the first of the three requested, and after the failure
    // the source pointer is back on the translation.
    EXPECT_NE(err.find("error: compute square root transformation (1/2)^1 of (1/2)^3\n"), std::string::npos) << err;
    EXPECT_EQ(flat.GetTransform(), &translation);
}

TEST(LogEuclidean, StepCountAndCopies)
{
    kvrTransformFieldLogEuclidean log;
    // The default step count is 8; zero and negative values are refused and leave it at 8.
    EXPECT_EQ(log.GeteK(), 8);
    EXPECT_FALSE(log.SeteK(0));
    EXPECT_FALSE(log.SeteK(-3));
    EXPECT_EQ(log.GeteK(), 8);
    EXPECT_TRUE(log.SeteK(5));
    EXPECT_EQ(log.GeteK(), 5);

    kvrTransformMatrix translation;
    log.SetTransform(&translation);
    log.SetFinalLevelStepLength(0.25f);
    kvrTransformBase* copy = nullptr;
    // The clone carries eK, the final step length and the source pointer itself, not a copy of the
    // translation; unique_ptr owns the clone.
    ASSERT_NE(log.CloneTo(copy), nullptr);
    std::unique_ptr<kvrTransformBase> owned(copy);
    auto* other = dynamic_cast<kvrTransformFieldLogEuclidean*>(copy);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GeteK(), 5);
    EXPECT_EQ(other->GetTransform(), &translation);
    EXPECT_FLOAT_EQ(other->GetFinalLevelStepLength(), 0.25f);
}
} // namespace
