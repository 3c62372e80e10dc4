// Square root of a transformation as a displacement field, and the field's
// square-root cost gradient.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrFieldPowerTestSupport.h"
#include "kvrMetricSquareRootTransform.h"
#include "kvrOptimizerGradientField.h"
#include "kvrTransformFields.h"
#include "kvrTransformIterateSquareRoot.h"
#include "kvrTransformMatrix.h"

using namespace fieldpower;

namespace
{

// A fast optimiser schedule for the sanitizer build.
void QuickOptimizer(kvrTransformIterateSquareRoot& root, int steps)
{
    // The steps argument goes to SetMaxStep; callers pass 40 on the head grid and 3 to 10 on the
    // small grids, so each test's run time stays short.
    kvrOptimizerGradientField optimizer;
    optimizer.SetMaxStep(steps);
    optimizer.SetMaxLineSearchStep(60);
    optimizer.SetSearchOptimalAlongGradient(1);
    // SetOptimizer reports acceptance as a bool; the refusal test shows it returns false for a
    // null optimiser.
    ASSERT_TRUE(root.SetOptimizer(&optimizer));
}

// The root of a translation by b on a cube grid of n^3 voxels at 2 mm.
void TranslationRoot(kvrTransformIterateSquareRoot& root, kvrImageDataT<short>& grid, kvrTransformMatrix& translation,
                     int n, float bx, int levels)
{
    // The same cube serves as both images of the root, and the result's field is laid out on it;
    // the schedule test checks that the final grid matches it whatever the level count.
    CubeGrid(grid, n, 2.0f, 0.0f);
    // The shift is along x only; its root moves by bx/2, so bx = 2 gives a displacement of 1 at
    // each voxel, as the copy test reads back.
    SetTranslation(translation, bx, 0.0f, 0.0f);
    ASSERT_TRUE(root.SetImage(&grid, &grid));
    root.SetTransform(&translation);
    // A count of zero or below skips optimisation, and Evaluate returns exactly half of the
    // translation's displacement.
    root.SetNumberOfMultiLevelOptimization(levels);
}

class HeadSquareRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp stops the test before its body runs, so the body can rely on
        // head and affine being filled.
        ASSERT_TRUE(kvr::OpenImage(&head, Data("head3d/t1.nii.gz")));
        float m[16];
        ASSERT_TRUE(ReadTruth(m));
        // The truth is read as sixteen floats, a full 4x4 matrix, unlike the twelve-value matrices
        // built in the tests below.
        SetMatrix(affine, m);
    }
    kvrImageDataT<short> head;
    kvrTransformMatrix affine;
};

TEST_F(HeadSquareRoot, RootComposedWithItselfGivesTheAffineAndMatchesTheMatrixRoot)
{
    // At verbosity -1 Evaluate prints nothing; QuietAtVerbosityZeroAndBelow checks that for 0 and
    // -1.
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    const float spacing[4] = {16.0f, 16.0f, 16.0f, 1.0f};
    // The root's field is built on this 16 mm grid spanning the head image, not at the head's own
    // resolution, which keeps the field and the optimisation small.
    MakeGrid(grid, *head.GetImageInfo(), spacing);

    kvrTransformIterateSquareRoot root;
    ASSERT_TRUE(root.SetImage(&grid, &grid));
    root.SetTransform(&affine);
    root.SetNumberOfMultiLevelOptimization(2);
    QuickOptimizer(root, 40);
    ASSERT_TRUE(root.Evaluate());
    // Evaluate leaves F in place: GetTransform still returns the affine it was given.
    EXPECT_EQ(root.GetTransform(), &affine);

    kvrTransformMatrix matrixRoot = affine;
    // The matrix root is computed in place on a copy, so affine itself keeps F for the comparisons
    // below.
    ASSERT_TRUE(matrixRoot.SquareRootAffineTransform());

    // Points whose path stays two voxels inside the grid, where the clamped
    // border of the field plays no part.
    const kvrImageInfo& g = *root.GetTransformFieldImages()[0].GetImageInfo();
    int checked = 0;
    // worstSquare compares root-applied-twice with F, worstRoot compares root with the matrix
    // root, and firstSquare compares the half field applied twice with F, each as a largest
    // distance over the same points.
    float worstSquare = 0.0f, worstRoot = 0.0f, firstSquare = 0.0f;
    kvrTransformFields half;
    ASSERT_TRUE(half.ConvertTransformToField(&affine, &g));
    // The field stores displacements, so scaling by 0.5 halves the displacement at each node; this
    // is the estimate the optimiser starts from.
    half.Multiply(0.5f);
    ForEachVoxel(g, [&](const float* p) {
        float s[4], ss[4], a[4], r[4], h[4], hh[4];
        Map(root, p, s);
        Map(root, s, ss);
        Map(affine, p, a);
        Map(matrixRoot, p, r);
        if (!InsideBy(g, p, 2) || !InsideBy(g, s, 2) || !InsideBy(g, a, 2))
            return;
        ++checked;
        worstSquare = std::max(worstSquare, Distance3(ss, a));
        worstRoot = std::max(worstRoot, Distance3(s, r));
        Map(half, p, h);
        Map(half, h, hh);
        firstSquare = std::max(firstSquare, Distance3(hh, a));
    });
    // More than 200 interior points are required so the maxima are not drawn from a handful of
    // voxels.
    ASSERT_GT(checked, 200);
    // The first estimate (half of the displacement) squares to within about
    // 0.7 mm of the affine; the optimised root within a tenth of a millimetre
    // (a seventh of that), and it agrees with the matrix square root.
    EXPECT_GT(firstSquare, 0.5f);
    EXPECT_LT(worstSquare, 0.1f);
    // Besides the absolute bound, the optimised root must beat the starting estimate by a factor
    // of about seven on the same points.
    EXPECT_LT(worstSquare, 0.15f * firstSquare);
    EXPECT_LT(worstRoot, 0.1f);
}

TEST(SquareRoot, TranslationRootIsHalfAndNoLevelsGiveExactlyHalfOfF)
{
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    const int size[3] = {9, 8, 7};
    const float spacing[3] = {4.0f, 5.0f, 6.0f}, offset[3] = {-10.0f, 3.0f, 7.0f};
    // Unequal sizes, spacings and a nonzero offset on each axis mean a mixed-up axis or origin
    // would give wrong displacements.
    MakeAxisGrid(grid, 3, size, spacing, offset);
    kvrTransformMatrix translation;
    SetTranslation(translation, 3.0f, -2.0f, 5.0f);

    // With 2 levels the optimiser runs and may move values slightly; with 0 or -1 no optimisation
    // runs and the halved field comes back as is.
    for (int levels : {2, 0, -1})
    {
        SCOPED_TRACE(levels);
        kvrTransformIterateSquareRoot root;
        ASSERT_TRUE(root.SetImage(&grid, &grid));
        root.SetTransform(&translation);
        root.SetNumberOfMultiLevelOptimization(levels);
        QuickOptimizer(root, 10);
        ASSERT_TRUE(root.Evaluate());
        const kvrImageDataT<float>* images = root.GetTransformFieldImages();
        // Half of the translation (3, -2, 5) is (1.5, -1, 2.5), the same at every voxel.
        const float half[3] = {1.5f, -1.0f, 2.5f};
        for (int d = 0; d < 3; ++d)
        {
            // Each of the three component images must share the grid's dimensions, size and
            // spacing before its voxels are compared.
            ASSERT_TRUE(images[d].GetImageInfo()->SameDimSizeSpacingAs(grid.GetImageInfo()));
            const std::int64_t n = images[d].GetNumberOfPixels();
            for (std::int64_t i = 0; i < n; ++i)
            {
                // Without optimisation the values are compared for exact equality, since 0.5 times
                // 3, -2 and 5 is exactly representable; after optimisation a 1e-4 tolerance is
                // allowed.
                if (levels <= 0)
                    ASSERT_EQ(images[d].GetImageData()[i], half[d]) << "component " << d << " voxel " << i;
                else
                    ASSERT_NEAR(images[d].GetImageData()[i], half[d], 1e-4f) << "component " << d << " voxel " << i;
            }
        }
    }
}

TEST(SquareRoot, NoLevelsGiveHalfOfTheSampledAffineBitForBit)
{
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    const int size[3] = {6, 5, 4};
    const float spacing[3] = {3.0f, 3.0f, 4.0f}, offset[3] = {1.0f, 2.0f, 3.0f};
    MakeAxisGrid(grid, 3, size, spacing, offset);
    kvrTransformMatrix affine;
    // Three rows of four: the linear part in the first three columns and the shift in the fourth,
    // with scalings near 1 and small shears.
    const float m[12] = {1.05f, 0.02f, -0.03f, 2.0f, -0.01f, 0.97f, 0.04f, -1.0f, 0.03f, 0.01f, 1.02f, 0.5f};
    SetMatrix(affine, m);

    kvrTransformIterateSquareRoot root;
    ASSERT_TRUE(root.SetImage(&grid, &grid));
    root.SetTransform(&affine);
    root.SetNumberOfMultiLevelOptimization(0);
    // No optimiser is set; at zero levels Evaluate still succeeds, and the result is compared bit
    // for bit below.
    ASSERT_TRUE(root.Evaluate());

    kvrTransformFields expected;
    // The expected field samples F on the same grid info, so matching it exactly shows the root is
    // formed as 0.5 times this sampling.
    ASSERT_TRUE(expected.ConvertTransformToField(&affine, grid.GetImageInfo()));
    for (int d = 0; d < 3; ++d)
    {
        const kvrImageDataT<float>& got = root.GetTransformFieldImages()[d];
        const kvrImageDataT<float>& want = expected.GetTransformFieldImages()[d];
        ASSERT_EQ(got.GetNumberOfPixels(), want.GetNumberOfPixels());
        for (std::int64_t i = 0; i < got.GetNumberOfPixels(); ++i)
            ASSERT_EQ(got.GetImageData()[i], 0.5f * want.GetImageData()[i]);
    }
}

TEST(SquareRoot, LevelFactorsAndSearchLengths)
{
    // Verbosity 1 makes Evaluate print a progress line and a timing line for each level, which
    // this test parses.
    Verbosity loud(1);

    struct Case
    {
        int levels;
        std::vector<std::string> factors;
    };
    // Sampling factors per level as printed: the last three levels are 2, 1.5 and 1, and earlier
    // levels stay at 4, so six levels give 4, 4, 4, 2, 1.5, 1 and one level gives 1. They are kept
    // as strings to match the printed text.
    const Case cases[] = {{6, {"4", "4", "4", "2", "1.5", "1"}}, {4, {"4", "2", "1.5", "1"}}, {1, {"1"}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.levels);
        kvrTransformIterateSquareRoot root;
        kvrImageDataT<short> grid;
        kvrTransformMatrix translation;
        // A 9^3 grid and a 1 mm shift keep each level cheap; only three optimiser steps are run
        // per level.
        TranslationRoot(root, grid, translation, 9, 1.0f, c.levels);
        QuickOptimizer(root, 3);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(root.Evaluate());
        const std::string out = testing::internal::GetCapturedStdout();
        std::string expected;
        for (std::size_t i = 0; i < c.factors.size(); ++i)
        {
            const float scale = std::stof(c.factors[i]);
            std::ostringstream step;
            // The step length printed for a level is 0.1 times its factor, so factor 1.5 prints
            // 0.15 and factor 4 prints 0.4 under default stream formatting.
            step << 0.1f * scale;
            expected += "\nsuccess: Optimization " + std::to_string(i + 1) + " of " + std::to_string(c.levels) +
                        ", with sampling " + c.factors[i] + " times, step length " + step.str() + "\n";
            // Timing lines vary in their seconds, so only the presence of each level's " seconds
            // (i of L)" tail is checked.
            const std::string used = " seconds (" + std::to_string(i + 1) + " of " + std::to_string(c.levels) + ")\n";
            ASSERT_NE(out.find(used), std::string::npos) << out;
        }
        std::string progress;
        // Each progress line is cut from its leading newline through the next newline; comparing
        // the concatenation checks the count, the order and the exact wording of all levels
        // together.
        for (std::size_t pos = out.find("\nsuccess: Optimization "); pos != std::string::npos;
             pos = out.find("\nsuccess: Optimization ", pos + 1))
            progress += out.substr(pos, out.find('\n', pos + 1) - pos + 1);
        EXPECT_EQ(progress, expected);
        // The result lies on the given grid whatever the coarse levels were.
        EXPECT_TRUE(root.GetTransformFieldImages()[0].GetImageInfo()->SameDimSizeSpacingAs(grid.GetImageInfo()));
    }
    // LevelScale(i, L) gives the factor of level i of L counted from 0: the first of four levels
    // samples 4 times and the last samples once, matching the four-level row above.
    EXPECT_FLOAT_EQ(kvrTransformIterateSquareRoot::LevelScale(0, 4), 4.0f);
    EXPECT_FLOAT_EQ(kvrTransformIterateSquareRoot::LevelScale(3, 4), 1.0f);
}

TEST(SquareRoot, QuietAtVerbosityZeroAndBelow)
{
    for (int verbosity : {0, -1})
    {
        SCOPED_TRACE(verbosity);
        // At verbosity 0 and below, a two-level run on a 5^3 grid writes nothing to standard
        // output.
        Verbosity silent(verbosity);
        kvrImageDataT<short> grid;
        kvrTransformMatrix translation;
        kvrTransformIterateSquareRoot root;
        TranslationRoot(root, grid, translation, 5, 1.0f, 2);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(root.Evaluate());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(SquareRoot, PresetGridIsKeptExactly)
{
    Verbosity quiet(-1);
    // An oblique preset grid that no test image describes.
    kvrImageInfo info;
    info.iDimension = 3;
    const int size[4] = {7, 6, 5, 1};
    const float spacing[4] = {3.3f, 2.7f, 4.1f, 1.0f};
    for (int i = 0; i < 4; ++i)
    {
        info.iSize[i] = size[i];
        info.fSpacing[i] = spacing[i];
    }
    // The grid is rotated by 0.3 rad about z, with each column of the rotation scaled by that
    // axis's spacing and a shift of (5, 10, 15) in the last column.
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const float rotation[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    for (int r = 0; r < 3; ++r)
    {
        for (int k = 0; k < 3; ++k)
            info.fImageToWorldMatrix[r][k] = rotation[r][k] * spacing[k];
        info.fImageToWorldMatrix[r][3] = 5.0f * (r + 1);
        info.fImageToWorldMatrix[3][r] = 0.0f;
    }
    info.fImageToWorldMatrix[3][3] = 1.0f;
    info.UpdateOrientationInfo(3);

    kvrTransformIterateSquareRoot root;
    // The field images are created directly from this geometry, with no image set on the root;
    // Evaluate must then use this grid rather than build one.
    root.NewTransformImages(3, info.iSize, info.fSpacing, &info);
    const kvrImageInfo before = *root.GetTransformFieldImages()[0].GetImageInfo();
    kvrTransformMatrix translation;
    SetTranslation(translation, 2.0f, 1.0f, -1.0f);
    root.SetTransform(&translation);
    root.SetNumberOfMultiLevelOptimization(3);
    QuickOptimizer(root, 5);
    // InitTransformFieldImage succeeds here because a preset grid exists; in the refusal test,
    // with neither grid nor image, it returns false.
    ASSERT_TRUE(root.InitTransformFieldImage());
    ASSERT_TRUE(root.Evaluate());
    for (int d = 0; d < 3; ++d)
    {
        const kvrImageInfo& after = *root.GetTransformFieldImages()[d].GetImageInfo();
        // The whole image-to-world matrix, rotation included, must come back unchanged after three
        // levels, so coarse levels do not replace the preset grid.
        ASSERT_TRUE(after.SameDimSizeSpacingAs(&before));
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(after.fImageToWorldMatrix[r][k], before.fImageToWorldMatrix[r][k]);
    }
    // The root of a translation is half of it at every voxel.
    float p[4] = {1.0f, 2.0f, 3.0f, 0.0f}, q[4];
    // The voxel (1, 2, 3) is turned into world coordinates in place before mapping; half of the
    // shift (2, 1, -1) gives (1, 0.5, -0.5).
    before.ImageToWorld(p);
    Map(root, p, q);
    EXPECT_NEAR(q[0] - p[0], 1.0f, 1e-4f);
    EXPECT_NEAR(q[1] - p[1], 0.5f, 1e-4f);
    EXPECT_NEAR(q[2] - p[2], -0.5f, 1e-4f);
}

TEST(SquareRoot, RefusalsChangeNothing)
{
    Verbosity quiet(-1);
    kvrTransformMatrix translation;
    SetTranslation(translation, 2.0f, 0.0f, 0.0f);

    // No F; no grid and no test image: false without a message.
    {
        kvrTransformIterateSquareRoot root;
        testing::internal::CaptureStderr();
        // A fresh root has no F and no grid: Evaluate and InitTransformFieldImage both return
        // false, and setting F alone is still not enough.
        EXPECT_FALSE(root.Evaluate());
        EXPECT_FALSE(root.InitTransformFieldImage());
        root.SetTransform(&translation);
        EXPECT_FALSE(root.Evaluate());
        // These refusals write nothing to standard error, and the field images stay empty.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(root.GetTransformFieldImages()[0].IsEmpty());
        EXPECT_FALSE(root.SetOptimizer(nullptr));
    }
    // A two-dimensional grid: refused with an error line, nothing created.
    {
        kvrImageDataT<short> plane;
        PlaneGrid(plane, 8);
        kvrTransformIterateSquareRoot root;
        // SetImage accepts the 2D plane; the refusal comes from Evaluate, whose message must start
        // with "error: " (rfind at position 0 tests the prefix).
        ASSERT_TRUE(root.SetImage(&plane, &plane));
        root.SetTransform(&translation);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(root.Evaluate());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
        EXPECT_TRUE(root.GetTransformFieldImages()[0].IsEmpty());
    }
}

TEST(SquareRoot, CopyKeepsTargetLevelsAndTakesFAndStepLength)
{
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    kvrTransformMatrix translation;
    kvrTransformIterateSquareRoot root;
    // A 2 mm shift with zero levels makes the x displacement exactly 1 at each node, so any voxel,
    // such as index 5, can be checked with exact equality.
    TranslationRoot(root, grid, translation, 4, 2.0f, 0);
    root.SetFinalLevelStepLength(0.3f);
    ASSERT_TRUE(root.Evaluate());

    kvrTransformIterateSquareRoot target;
    target.SetNumberOfMultiLevelOptimization(7);
    kvrTransformBase* p = &target;
    // Cloning into an existing object fills and returns that same object, copying F, the final
    // step length and the field, but leaving its level count at 7.
    ASSERT_EQ(root.CloneTo(p), &target);
    EXPECT_EQ(target.GetTransform(), &translation);
    EXPECT_FLOAT_EQ(target.GetFinalLevelStepLength(), 0.3f);
    EXPECT_EQ(target.GetNumberOfMultiLevelOptimization(), 7);
    EXPECT_EQ(target.GetTransformFieldImages()[0].GetImageData()[5], 1.0f);

    kvrTransformBase* fresh = nullptr;
    // With a null pointer CloneTo creates a new object, stores it through the reference argument
    // and hands ownership to the caller; its level count is 4, not the source's 0.
    ASSERT_NE(root.CloneTo(fresh), nullptr);
    std::unique_ptr<kvrTransformBase> owned(fresh);
    auto* copy = dynamic_cast<kvrTransformIterateSquareRoot*>(fresh);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetNumberOfMultiLevelOptimization(), 4);
    EXPECT_EQ(copy->GetTransform(), &translation);
}

// The field's cost gradient: minus the derivative of |T(T(p)) - F(p)|^2 with
// respect to T's displacement at p through the first application of T, with
// an affine T (exact under linear interpolation) against the matrix formula
// -2 (I + J)^T r, J the Jacobian of T's displacement.
TEST(SquareRootGradient, AffineFieldAgainstTheMatrixFormula)
{
    kvrImageDataT<short> grid;
    const int size[3] = {12, 11, 10};
    const float spacing[3] = {2.0f, 2.5f, 3.0f}, offset[3] = {-12.0f, -13.0f, -14.0f};
    // An anisotropic 12x11x10 grid with a negative offset, so component and axis mix-ups in the
    // gradient would show.
    MakeAxisGrid(grid, 3, size, spacing, offset);

    // T: x -> B x + c as a field on the grid; F: another affine.
    const float b[12] = {1.03f, 0.02f, -0.01f, 0.4f, -0.02f, 0.98f, 0.03f, -0.3f, 0.01f, -0.02f, 1.02f, 0.2f};
    kvrTransformMatrix tAffine, fAffine;
    SetMatrix(tAffine, b);
    const float f[12] = {1.0f, -0.05f, 0.0f, 1.5f, 0.05f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f, 1.0f, 2.0f};
    SetMatrix(fAffine, f);
    kvrTransformFields T;
    // T is the affine sampled as a field; linear interpolation reproduces an affine exactly, so
    // the finite-grid gradient can match the formula.
    ASSERT_TRUE(T.ConvertTransformToField(&tAffine, grid.GetImageInfo()));

    kvrMetricSquareRootTransform metric;
    ASSERT_TRUE(metric.SetImage(&grid, &grid));
    metric.SetDeformationToBeSquareRoot(&fAffine);
    // The metric scores T applied twice against F, with T as the transformation whose field is
    // varied.
    metric.SetTransform(&T);

    kvrTransformBase* g = nullptr;
    T.CloneTo(g);
    std::unique_ptr<kvrTransformBase> owned(g);
    auto* G = dynamic_cast<kvrTransformFields*>(g);
    ASSERT_NE(G, nullptr);
    // G is a clone of T, so the gradient has T's grid; filling it with 7 exposes any node the
    // gradient fails to write.
    G->SetTransformPara(7.0f); // overwritten everywhere
    ASSERT_TRUE(G->ComputeDeltaCostFunction(&metric, nullptr));

    const kvrImageInfo& info = *grid.GetImageInfo();
    int checked = 0;
    for (int z = 0; z < size[2]; ++z)
        for (int y = 0; y < size[1]; ++y)
            for (int x = 0; x < size[0]; ++x)
            {
                float p[4];
                VoxelWorld(info, x, y, z, p);
                float q1[4], q2[4], fp[4];
                Map(tAffine, p, q1);
                // Voxels whose first image leaves the grid by less than a margin of 1 are skipped,
                // so the second lookup of T interpolates inside the field.
                if (!InsideBy(info, q1, 1.0f))
                    continue;
                Map(tAffine, q1, q2);
                Map(fAffine, p, fp);
                // The residual r = T(T(p)) - F(p), in double to keep the reference free of float
                // rounding.
                const double r[3] = {q2[0] - fp[0], q2[1] - fp[1], q2[2] - fp[2]};
                // Component images are indexed like the grid, so one index addresses the same node
                // in all three.
                const int index = static_cast<int>(info.GridToIndex(x, y, z, 0));
                for (int j = 0; j < 3; ++j)
                {
                    // (I + J)_{ij} = B_{ij}: the displacement's Jacobian is B - I.
                    double expected = 0.0;
                    for (int i = 0; i < 3; ++i)
                        expected += -2.0 * r[i] * b[4 * i + j];
                    // The tolerance of 1e-3 plus 1e-3 of the expected size allows for float
                    // sampling of T and F.
                    ASSERT_NEAR(G->GetTransformFieldImages()[j].GetImageData()[index], expected,
                                1e-3 + 1e-3 * std::fabs(expected))
                        << "voxel " << x << " " << y << " " << z << " component " << j;
                }
                ++checked;
            }
    // More than 300 nodes must pass the margin test so the check covers much of the grid.
    EXPECT_GT(checked, 300);
}

TEST(SquareRootGradient, IdentityTowardsATranslationAndRefusals)
{
    kvrImageDataT<short> grid;
    const int size[3] = {5, 5, 5};
    const float spacing[3] = {2.0f, 2.0f, 2.0f}, offset[3] = {0.0f, 0.0f, 0.0f};
    MakeAxisGrid(grid, 3, size, spacing, offset);
    kvrTransformMatrix identity, translation;
    SetTranslation(translation, 1.0f, -2.0f, 0.5f);
    kvrTransformFields T;
    ASSERT_TRUE(T.ConvertTransformToField(&identity, grid.GetImageInfo()));
    kvrTransformFields G;
    // G starts as an identity field only to fix its grid; its values are overwritten by the
    // gradient.
    ASSERT_TRUE(G.ConvertTransformToField(&identity, grid.GetImageInfo()));

    kvrMetricSquareRootTransform metric;
    ASSERT_TRUE(metric.SetImage(&grid, &grid));
    metric.SetTransform(&T);
    // No F: false.
    EXPECT_FALSE(G.ComputeDeltaCostFunction(&metric, nullptr));
    EXPECT_FALSE(G.ComputeDeltaCostFunction(nullptr, nullptr));

    // From the identity towards a translation b the gradient is 2b everywhere.
    metric.SetDeformationToBeSquareRoot(&translation);
    // With T the identity, r = p - (p + b) = -b and J = 0, so -2(I + J)^T r = 2b; for b = (1, -2,
    // 0.5) that is (2, -4, 1) at each node.
    ASSERT_TRUE(G.ComputeDeltaCostFunction(&metric, nullptr));
    const float expected[3] = {2.0f, -4.0f, 1.0f};
    for (int d = 0; d < 3; ++d)
        for (std::int64_t i = 0; i < G.GetTransformFieldImages()[d].GetNumberOfPixels(); ++i)
            ASSERT_FLOAT_EQ(G.GetTransformFieldImages()[d].GetImageData()[i], expected[d]);

    // A metric whose transformation is not a field: false.
    kvrMetricSquareRootTransform affineMetric;
    ASSERT_TRUE(affineMetric.SetImage(&grid, &grid));
    // A matrix transformation on the metric is refused even with F set, since the gradient is
    // written per field node.
    affineMetric.SetTransform(&identity);
    affineMetric.SetDeformationToBeSquareRoot(&translation);
    EXPECT_FALSE(G.ComputeDeltaCostFunction(&affineMetric, nullptr));

    // A two-dimensional field: refused.
    kvrImageDataT<short> plane;
    PlaneGrid(plane, 5);
    kvrTransformFields T2, G2;
    ASSERT_TRUE(T2.ConvertTransformToField(&identity, plane.GetImageInfo()));
    ASSERT_TRUE(G2.ConvertTransformToField(&identity, plane.GetImageInfo()));
    kvrMetricSquareRootTransform planeMetric;
    ASSERT_TRUE(planeMetric.SetImage(&plane, &plane));
    planeMetric.SetTransform(&T2);
    planeMetric.SetDeformationToBeSquareRoot(&translation);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(G2.ComputeDeltaCostFunction(&planeMetric, nullptr));
    // Standard error is captured only to keep the refusal's message out of the test log; its text
    // is not checked.
    testing::internal::GetCapturedStderr();
}
} // namespace

// A small affine (scalings 1.04, 1.02, 0.98, shears up to 0.03, a 2 mm shift)
// on a 14^3 grid at 4 mm: whatever the level count, the returned root squares
// to F no worse than the first estimate (half of F's displacement), by the
// metric on the result's grid and by the largest mismatch at inner nodes. With
// two levels the optimiser's runs end worse than the first estimate, which is
// then what comes back.
TEST(SquareRoot, RefinementNeverReturnsWorseThanTheFirstEstimate)
{
    Verbosity quiet(-1);
    kvrImageDataT<short> grid;
    // A 14^3 cube at 4 mm, with the affine's displacement small enough that half of it is already
    // close.
    CubeGrid(grid, 14, 4.0f, 0.0f);
    kvrTransformMatrix affine;
    const float m[12] = {1.04f, 0.03f, -0.02f, 2.0f, 0.01f, 1.02f, 0.03f, 0.0f, -0.03f, 0.02f, 0.98f, 0.0f};
    SetMatrix(affine, m);

    const kvrImageInfo& g = *grid.GetImageInfo();
    // The score lambda returns the metric value and sets worst to the largest mismatch of
    // root-applied-twice against F at points 1 inside the grid; a higher metric value means a
    // better root.
    const auto score = [&](kvrTransformBase& root, float& worst) {
        worst = 0.0f;
        ForEachVoxel(g, [&](const float* p) {
            float s[4], ss[4], a[4];
            Map(root, p, s);
            Map(root, s, ss);
            Map(affine, p, a);
            if (InsideBy(g, p, 1) && InsideBy(g, s, 1) && InsideBy(g, a, 1))
                worst = std::max(worst, Distance3(ss, a));
        });
        kvrMetricSquareRootTransform metric;
        metric.SetImage(&grid, &grid);
        metric.SetDeformationToBeSquareRoot(&affine);
        metric.SetTransform(&root);
        metric.SetSamplingPhysical(4.0f, 4.0f, 4.0f, 1.0f);
        long double value = 0;
        // Sampling at 4 mm matches the grid spacing, so each of the 14^3 = 2744 nodes is counted
        // once, as GetValue's return confirms.
        EXPECT_EQ(metric.GetValue(value), 14 * 14 * 14);
        return value;
    };

    kvrTransformFields half;
    ASSERT_TRUE(half.ConvertTransformToField(&affine, &g));
    half.Multiply(0.5f);
    float firstWorst = 0.0f;
    const long double firstValue = score(half, firstWorst);
    // The halved field must miss F by more than 0.03 somewhere, or the strict improvements below
    // could not be shown.
    ASSERT_GT(firstWorst, 0.03f);  // room to improve

    const struct
    {
        int levels;
        bool improves;  // strictly better than the first estimate
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.levels);
        kvrTransformIterateSquareRoot root;
        ASSERT_TRUE(root.SetImage(&grid, &grid));
        root.SetTransform(&affine);
        root.SetNumberOfMultiLevelOptimization(c.levels);
        ASSERT_TRUE(root.Evaluate());
        float worst = 0.0f;
        const long double value = score(root, worst);
        // On both measures the returned root must be at least as good as the starting estimate.
        EXPECT_GE(value, firstValue);
        EXPECT_LE(worst, firstWorst);
        if (c.improves)
        {
            // Where the optimiser's result is kept, it must beat the starting estimate strictly on
            // both measures.
            EXPECT_GT(value, firstValue);
            EXPECT_LT(worst, firstWorst);
        }
    }
}
