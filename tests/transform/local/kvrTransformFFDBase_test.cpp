// Free-form deformation: control grid, mapping, Jacobians, parameters, the
// one-to-one bound and the text and image files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrLocalTestHelpers.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformMatrix.h"

namespace
{
using localtest::ReadFile;
using localtest::WriteFile;

// Cubic B-spline kernel, written out independently of the library.
double Kernel(double x)
{
    // For |x| < 1 the cubic is 2/3 - x^2 + |x|^3 / 2, for 1 <= |x| < 2 it is (2 - |x|)^3 / 6, else
    // 0: Kernel(0) = 2/3, Kernel(1) = 1/6, Kernel(2) = 0, so at most four points per axis weigh on
    // a position.
    const double m = std::fabs(x);
    if (m < 1.0)
        return 2.0 / 3.0 - m * m + 0.5 * m * m * m;
    if (m < 2.0)
        return (2.0 - m) * (2.0 - m) * (2.0 - m) / 6.0;
    return 0.0;
}

// A control grid as the reference needs it: dimension, points and spacing per axis, the quaternion
// part (qb, qc, qd) with qfac 1, and the world position of control point 0.
struct ObliqueGrid
{
    int dim;
    int size[4];
    float spacing[4];
    float q[3];      // qb, qc, qd
    float offset[3]; // world position of control point 0
};

// A grid with an oblique orientation, anisotropic spacing and smooth but
// irregular offsets.
void MakeGrid(kvrTransformFFDBase& f, const ObliqueGrid& g, unsigned seed = 7)
{
    // Orientation and allocation as BruteForce assumes them, then every parameter drawn uniformly
    // in [-3, 3] with the given seed.
    f.SetDimension(g.dim);
    const kvrImageInfo info =
        localtest::ObliqueInfo(g.dim, g.q[0], g.q[1], g.q[2], g.offset[0], g.offset[1], g.offset[2]);
    f.SetOrientationUsingImageInfo(&info);
    ASSERT_TRUE(f.MallocForControlPoints(g.size[0], g.spacing[0], g.size[1], g.spacing[1], g.size[2], g.spacing[2],
                                         g.size[3], g.spacing[3]));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int i = 0; i < f.GetNoParameters(); ++i)
        f.SetParameterValue(i, u(rng));
}

// The world mapping by the plain sum over every control point.
void BruteForce(const kvrTransformFFDBase& f, const ObliqueGrid& g, const float* in, double* out)
{
    // The world point is rotated into the grid frame by R transposed about control point 0,
    // divided by the spacing to give grid coordinates (0 past the dimension), the offsets of every
    // control point are summed with the product of kernels as weight, and the sum is rotated back
    // by R and added to the input.
    double R[3][3];
    localtest::QuaternionRotation(g.q[0], g.q[1], g.q[2], R);
    double local[3];
    for (int a = 0; a < 3; ++a)
    {
        local[a] = 0.0;
        for (int r = 0; r < 3; ++r)
            local[a] += R[r][a] * (in[r] - g.offset[r]);
    }
    double grid[3];
    for (int a = 0; a < 3; ++a)
        grid[a] = a < g.dim ? local[a] / g.spacing[a] : 0.0;
    double d[3] = {0, 0, 0};
    // Every point is visited even though kernels vanish two spacings away; the fourth axis is not
    // summed, as both grids have one point there.
    for (int z = 0; z < g.size[2]; ++z)
        for (int y = 0; y < g.size[1]; ++y)
            for (int x = 0; x < g.size[0]; ++x)
            {
                double w = Kernel(grid[0] - x) * Kernel(grid[1] - y);
                // In 2-D only the x and y kernels weigh.
                if (g.dim == 3)
                    w *= Kernel(grid[2] - z);
                // The offsets of control point (x, y, z), of which the first dim components are
                // read.
                const float* p = f.GetCtrPntsWithCheck(x, y, z, 0);
                for (int c = 0; c < g.dim; ++c)
                    d[c] += p[c] * w;
            }
    for (int r = 0; r < 3; ++r)
    {
        out[r] = in[r];
        // Components past the dimension are left as the input gives them.
        for (int c = 0; c < g.dim; ++c)
            out[r] += R[r][c] * d[c];
    }
}

// 6 x 5 x 4 points at 7.5, 5 and 9 mm, rotated about all three axes.
const ObliqueGrid kGrid3D = {3, {6, 5, 4, 1}, {7.5f, 5.0f, 9.0f, 0.0f}, {0.12f, -0.21f, 0.17f}, {-12.0f, 4.5f, 30.0f}};
// 7 x 6 points at 4 and 6.5 mm, rotated only about z since qb and qc are 0.
const ObliqueGrid kGrid2D = {2, {7, 6, 1, 1}, {4.0f, 6.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.26f}, {3.0f, -8.0f, 0.0f}};

// Compares TransformWorldToWorld with BruteForce at 400 points of each grid.
TEST(FFDMapping, MatchesTheBruteForceSumOnObliqueAnisotropicGrids)
{
    for (const ObliqueGrid& g : {kGrid2D, kGrid3D})
    {
        SCOPED_TRACE(g.dim);
        kvrTransformFFDBase f;
        MakeGrid(f, g);
        // Points across the grid, on nodes, near and beyond the border.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int k = 0; k < 400; ++k)
        {
            float grid[4] = {0, 0, 0, 0};
            for (int a = 0; a < g.dim; ++a)
            {
                // Grid coordinates run from -3 to size + 2, up to three points beyond each border,
                // where the displacement must fall away as in the sum.
                grid[a] = -3.0f + u(rng) * (g.size[a] + 5);
                // Every fifth point is rounded onto a node, where the kernel arguments are whole
                // numbers.
                if (k % 5 == 0)
                    grid[a] = std::round(grid[a]);
            }
            float world[4] = {grid[0], grid[1], grid[2], 0.0f};
            f.GridToWorld(world);
            // In 2-D the point is put on the z = 0 plane.
            if (g.dim == 2)
                world[2] = 0.0f;
            float out[4];
            f.TransformWorldToWorld(world, out);
            double expect[3];
            BruteForce(f, g, world, expect);
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(out[r], expect[r], 5e-5 * (1.0 + std::fabs(expect[r]))) << "point " << k << " axis " << r;
            // The fourth component passes through unchanged.
            EXPECT_EQ(out[3], world[3]);
        }
    }
}

// One non-zero control point at (2, 2, 2) shows the product-of-kernels weight at nodes and between
// them.
TEST(FFDMapping, NodeWeightsAndDecayBeyondTheBorder)
{
    kvrTransformFFDBase f;
    f.SetDimension(3);
    // No orientation is set; the inputs below are grid coordinates times the 10 mm spacing, with
    // control point 0 at the physical origin.
    ASSERT_TRUE(f.MallocForControlPoints(6, 10.0f, 6, 10.0f, 6, 10.0f, 1, 1.0f));
    const float offset[3] = {6.0f, -3.0f, 1.5f};
    f.SetOffsetOfCtrPnts(offset, 2, 2, 2, 0);
    struct Case
    {
        float grid[3];
        float weight;
    };
    // a = Kernel(0), b = Kernel(1); (3, 2, 2) is one step off on x, so b * a * a; (4, 2, 2) is two
    // steps off, weight 0; at 2.5 the x kernel is 2/3 - 1/4 + 1/16 = 23/48.
    const float a = 4.0f / 6.0f, b = 1.0f / 6.0f;
    const Case cases[] = {
        {{2, 2, 2}, a * a * a}, {{3, 2, 2}, b * a * a}, {{1, 3, 2}, b * b * a}, {{3, 3, 3}, b * b * b},
        {{4, 2, 2}, 0.0f},      {{2.5f, 2, 2}, (23.0f / 48.0f) * a * a},
    };
    for (const Case& c : cases)
    {
        const float in[4] = {c.grid[0] * 10.0f, c.grid[1] * 10.0f, c.grid[2] * 10.0f, 0.0f};
        float out[4];
        f.TransformPhysToPhys(in, out);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i] - in[i], offset[i] * c.weight, 1e-5f) << c.grid[0] << "," << c.grid[1] << "," << c.grid[2];
    }
    // A full grid of equal offsets: inside, the weights sum to 1; past the
    // border the displacement falls off and is exactly 0 two cells out.
    kvrTransformFFDBase g;
    g.SetDimension(2);
    // A 2-D grid of 5 x 5 points 2 mm apart whose offsets are all 1 after SetTransformPara(1).
    ASSERT_TRUE(g.MallocForControlPoints(5, 2.0f, 5, 2.0f, 1, 0.0f, 1, 0.0f));
    g.SetTransformPara(1.0f);
    // (4.2, 3.4) mm is grid (2.1, 1.7); every kernel neighbour on each axis lies within points 0
    // to 4, so the weights sum to 1 and the x displacement is 1.
    const float inner[4] = {4.2f, 3.4f, 0.0f, 0.0f};
    float out[4];
    g.TransformPhysToPhys(inner, out);
    EXPECT_NEAR(out[0] - inner[0], 1.0f, 1e-6f);
    float last = 1.0f;
    // x runs from 8 mm (the last node, grid 4) to 14 mm (grid 7); from 12 mm, grid 6, every node
    // is at least two spacings away, so the point must come back exactly.
    for (float x = 8.0f; x <= 14.0f; x += 0.5f)
    {
        const float p[4] = {x, 4.0f, 0.0f, 0.0f};
        g.TransformPhysToPhys(p, out);
        // No step may raise the displacement by more than 1e-6.
        EXPECT_LE(out[0] - p[0], last + 1e-6f);
        last = out[0] - p[0];
        if (x >= 12.0f)
        {
            EXPECT_EQ(out[0], p[0]);
        }
    }
}

// The fast TransformPhysToPhys must give the same bits as TransformPhysToPhysPlain at 5000 points
// per grid.
TEST(FFDMapping, FastPathIsBitIdenticalToThePlainSum)
{
    for (const ObliqueGrid& g : {kGrid2D, kGrid3D})
    {
        kvrTransformFFDBase f;
        MakeGrid(f, g, 3);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-30.0f, 80.0f);
        for (int k = 0; k < 5000; ++k)
        {
            // Points span -30 to 80 mm on each axis, some beyond the grid, and carry 0.25 as
            // fourth component.
            float p[4] = {u(rng), u(rng), u(rng), 0.25f};
            // Every seventh point is snapped to a multiple of the spacing; axes past the dimension
            // use the x spacing, since kGrid2D's z spacing is 0 and would divide by zero.
            if (k % 7 == 0)
                for (int a = 0; a < 3; ++a)
                    p[a] = std::round(p[a] / g.spacing[a < g.dim ? a : 0]) * g.spacing[a < g.dim ? a : 0];
            float fast[4], plain[4];
            f.TransformPhysToPhys(p, fast);
            f.TransformPhysToPhysPlain(p, plain);
            // memcmp compares bits, so any rounding difference fails.
            ASSERT_EQ(0, std::memcmp(fast, plain, sizeof(fast))) << "dimension " << g.dim << " point " << k;
        }
    }
}

TEST(FFDMapping, UnsetSpacingAndNonFinitePointsGiveNoDisplacement)
{
    // In the world: a point without displacement is returned as it is.
    kvrTransformFFDBase oblique;
    MakeGrid(oblique, kGrid3D);
    // Far outside the oblique grid TransformWorldToWorld must give back all four components bit
    // for bit, the fourth being 3.
    const float far[4] = {500.25f, -300.5f, 1.75f, 3.0f};
    float mapped[4];
    oblique.TransformWorldToWorld(far, mapped);
    EXPECT_EQ(0, std::memcmp(far, mapped, sizeof(far)));

    kvrTransformFFDBase f;
    f.SetDimension(3);
    // The y spacing is 0, an unset spacing, and every offset is set to 2.
    ASSERT_TRUE(f.MallocForControlPoints(4, 5.0f, 4, 0.0f, 4, 5.0f, 1, 0.0f));
    f.SetTransformPara(2.0f);
    const float nan = std::nanf("");
    // A regular point, NaN and infinite coordinates and ±1e30 mm must each come back unchanged;
    // out starts at 9 so that any component left unwritten would show, and the comparison by bits
    // lets a NaN match itself.
    const float points[][4] = {{5, 5, 5, 0}, {nan, 5, 5, 0}, {5, INFINITY, 5, 0}, {1e30f, 5, 5, 0}, {-1e30f, 0, 0, 0}};
    for (const auto& p : points)
    {
        float out[4] = {9, 9, 9, 9};
        f.TransformPhysToPhys(p, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(std::memcmp(&out[i], &p[i], sizeof(float)) == 0) << i;
    }
}

TEST(FFDJacobian, OnGridMatchesCentralDifferencesAndTheWorldJacobianIsRotated)
{
    for (const ObliqueGrid& g : {kGrid2D, kGrid3D})
    {
        SCOPED_TRACE(g.dim);
        kvrTransformFFDBase f;
        MakeGrid(f, g, 21);
        // The offsets are multiplied by 0.3 before the Jacobians are taken.
        f.Multiply(0.3f);
        const float grids[][4] = {{1.3f, 2.7f, 1.45f, 0}, {2.55f, 0.2f, 2.1f, 0}, {0.6f, 3.35f, 0.8f, 0}};
        for (const auto& gp : grids)
        {
            float J[16];
            // J is a 4 x 4 row-major matrix, entry (r, c) at r * 4 + c, holding the physical
            // derivative at a grid position.
            ASSERT_TRUE(f.GetJacobianMatrixOnGrid(gp, J));
            float p[4] = {gp[0], gp[1], gp[2], 0.0f};
            f.GridToPhysical(p);
            // Central differences with h = 0.05 mm: (T(p + h e_c) - T(p - h e_c)) / 0.1 must match
            // column c within 3e-3.
            const float h = 0.05f;
            for (int c = 0; c < g.dim; ++c)
            {
                float a[4] = {p[0], p[1], p[2], p[3]}, b[4] = {p[0], p[1], p[2], p[3]};
                a[c] += h;
                b[c] -= h;
                float ta[4], tb[4];
                f.TransformPhysToPhys(a, ta);
                f.TransformPhysToPhys(b, tb);
                for (int r = 0; r < g.dim; ++r)
                    EXPECT_NEAR(J[r * 4 + c], (ta[r] - tb[r]) / (2 * h), 3e-3f) << r << "," << c;
            }
            // In 3-D the fourth diagonal entry is 1; in 2-D it is 0 and the z entry J[10] is 1.
            EXPECT_EQ(J[15], g.dim == 3 ? 1.0f : 0.0f);
            if (g.dim == 2)
            {
                EXPECT_EQ(J[10], 1.0f);
            }

            // The inherited world Jacobian (central differences 1 mm apart)
            // is R J R^T.
            double R[3][3];
            localtest::QuaternionRotation(g.q[0], g.q[1], g.q[2], R);
            float world[4] = {gp[0], gp[1], gp[2], 0.0f};
            f.GridToWorld(world);
            float JW[16];
            ASSERT_TRUE(f.GetJacobianMatrixWorld(world, JW));
            // J padded to 3 x 3 with identity on the axes past the dimension, so in 2-D the z axis
            // maps to itself.
            double full[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    full[r][c] = (r < g.dim && c < g.dim) ? J[r * 4 + c] : (r == c ? 1.0 : 0.0);
            const int n = g.dim;
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                {
                    // e sums R[r][i] J[i][j] R[c][j] over i and j, entry (r, c) of R J R^T.
                    double e = 0.0;
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j)
                            e += R[r][i] * full[i][j] * R[c][j];
                    EXPECT_NEAR(JW[r * 4 + c], e, 1e-2) << r << "," << c;
                }
        }
    }
    kvrTransformFFDBase four;
    four.SetDimension(4);
    // GetJacobianMatrixOnGrid refuses a 4-D grid.
    ASSERT_TRUE(four.MallocForControlPoints(3, 1.0f, 3, 1.0f, 3, 1.0f, 3, 1.0f));
    float J[16];
    const float gp[4] = {1, 1, 1, 1};
    EXPECT_FALSE(four.GetJacobianMatrixOnGrid(gp, J));
}

TEST(FFDParameters, DegreesOfFreedomArithmeticAndMagnitudes)
{
    kvrTransformFFDBase f;
    // Without dimension and grid there are no degrees of freedom, and setting a parameter fails.
    EXPECT_EQ(f.GetDegreeOfFreedom(), 0);
    f.SetDimension(3);
    EXPECT_EQ(f.GetDegreeOfFreedom(), 0);
    EXPECT_FALSE(f.SetParameterValue(0, 1.0f));
    ASSERT_TRUE(f.MallocForControlPoints(5, 10.0f, 5, 10.0f, 5, 10.0f, 1, 1.0f));
    // 5 x 5 x 5 points with three components each give 375 parameters.
    EXPECT_EQ(f.GetDegreeOfFreedom(), 375);
    EXPECT_EQ(f.GetNoParameters(), 375);
    // Index 375 is one past the end and is refused; index -1 reads as 0.
    EXPECT_FALSE(f.SetParameterValue(375, 1.0f));
    EXPECT_EQ(f.GetParameters(-1), 0.0f);

    // Point (1, 2, 3) starts at element ((3*25 + 2*5 + 1) * 3).
    const float v[3] = {3.0f, -4.0f, 12.0f};
    f.SetOffsetOfCtrPnts(v, 1, 2, 3, 0);
    // Point (1, 2, 3) is point 3 * 25 + 2 * 5 + 1 = 86, so its z offset is parameter 86 * 3 + 2 =
    // 260: x varies fastest and each point's components are adjacent.
    EXPECT_EQ(f.GetParameters((3 * 25 + 2 * 5 + 1) * 3 + 2), 12.0f);
    // The length is sqrt(9 + 16 + 144) = 13, both the largest local magnitude and the whole
    // vector's length, as this is the only non-zero point; the largest absolute component is 12,
    // and the value 3 occurs once.
    EXPECT_FLOAT_EQ(f.GetMaxLocalMagnitude(), 13.0f);
    EXPECT_FLOAT_EQ(f.GetMagnitudeAsVector(), 13.0f);
    EXPECT_EQ(f.GetMaxAbsValueFromParameters(), 12.0f);
    EXPECT_EQ(f.GetDOFWithValue(3.0f), 1);

    kvrTransformBase* copy = nullptr;
    // CloneTo with a null pointer makes a new object, deleted at the end of this block.
    ASSERT_NE(f.CloneTo(copy), nullptr);
    // Adding f to its copy takes x from 3 to 6.
    EXPECT_TRUE(copy->Add(&f));
    EXPECT_EQ(copy->GetParameters((3 * 25 + 2 * 5 + 1) * 3), 6.0f);
    // The copy becomes f times f element by element, y = -4 * -4 = 16; then copy minus f gives 16
    // - (-4) = 20.
    EXPECT_TRUE(copy->GetMultiplyByPara(&f, &f));
    EXPECT_EQ(copy->GetParameters((3 * 25 + 2 * 5 + 1) * 3 + 1), 16.0f);
    EXPECT_TRUE(copy->GetSubtract(copy, &f));
    EXPECT_EQ(copy->GetParameters((3 * 25 + 2 * 5 + 1) * 3 + 1), 20.0f);

    // Operands of another kind or size are refused, nothing changes.
    kvrTransformFFDBase other;
    // other differs in x size (4 against 5), and the matrix is another kind of transformation.
    other.SetDimension(3);
    ASSERT_TRUE(other.MallocForControlPoints(4, 10.0f, 5, 10.0f, 5, 10.0f, 1, 1.0f));
    kvrTransformMatrix matrix;
    const std::string before = copy->GetPrintString();
    EXPECT_FALSE(copy->Add(&other));
    EXPECT_FALSE(copy->Subtract(&matrix));
    EXPECT_FALSE(copy->GetAdd(&f, &other));
    EXPECT_FALSE(copy->GetMultiply(&matrix, 2.0f));
    EXPECT_FALSE(copy->MultiplyByPara(nullptr));
    EXPECT_EQ(copy->GetPrintString(), before);
    kvrTransformBase* target = &matrix;
    // Cloning into an existing target of another kind fails and returns null.
    EXPECT_EQ(f.CloneTo(target), nullptr);
    delete copy;

    // Normalisation: by 1/m for the whole grid, or point by point.
    kvrTransformBase* g = nullptr;
    f.CloneTo(g);
    // g gains a second non-zero point, offset (0, 2, 0) at (0, 0, 0).
    const float w[3] = {0.0f, 2.0f, 0.0f};
    static_cast<kvrTransformFFDBase*>(g)->SetOffsetOfCtrPnts(w, 0, 0, 0, 0);
    // With false every offset is divided by the largest magnitude 13: parameter 1 becomes 2 / 13.
    EXPECT_FLOAT_EQ(g->GetMaxLocalMagnitudeAndNormalisation(false), 13.0f);
    EXPECT_FLOAT_EQ(g->GetParameters(1), 2.0f / 13.0f);
    // With true on f, whose only non-zero point had magnitude 13, that point ends at magnitude 1;
    // the return value is still the magnitude found.
    EXPECT_FLOAT_EQ(f.GetMaxLocalMagnitudeAndNormalisation(true), 13.0f);
    EXPECT_FLOAT_EQ(f.GetMaxLocalMagnitude(), 1.0f);
    g->SetTransformIdentity();
    ::testing::internal::CaptureStderr();
    // With every offset 0 the call returns 0 and writes a warning.
    EXPECT_EQ(g->GetMaxLocalMagnitudeAndNormalisation(false), 0.0f);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: FFD magnitude 0\n");
    delete g;
}

TEST(FFDParameters, GuaranteeOneToOneScalesOffsetsBackToTheBound)
{
    kvrTransformFFDBase f;
    // Without a grid Guarantee1To1 returns -1.
    EXPECT_EQ(f.Guarantee1To1(), -1.0f);
    f.SetDimension(3);
    ASSERT_TRUE(f.MallocForControlPoints(5, 10.0f, 5, 10.0f, 5, 10.0f, 1, 1.0f));
    const float big[3] = {8.0f, 0.0f, 0.0f};
    const float small[3] = {4.0f, -3.0f, 1.0f};
    f.SetOffsetOfCtrPnts(big, 2, 2, 2, 0);
    f.SetOffsetOfCtrPnts(small, 1, 1, 1, 0);
    // The call returns 1/125; the x offset 8 at (2, 2, 2) comes down to about 4.033, its zero y
    // stays 0, and the offset 4 at (1, 1, 1) is kept.
    EXPECT_FLOAT_EQ(f.Guarantee1To1(), 1.0f / 125.0f);
    const float* p = f.GetCtrPntsWithCheck(2, 2, 2, 0);
    EXPECT_NEAR(p[0], 4.033116f, 1e-5f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(f.GetCtrPntsWithCheck(1, 1, 1, 0)[0], 4.0f);
    // With the flag off the call returns -1, as without a grid.
    f.SetGuarantee1To1Effected(false);
    EXPECT_EQ(f.Guarantee1To1(), -1.0f);
}

TEST(FFDGrid, StorageConveniencesAndImageSetUp)
{
    kvrImageDataT<short> image;
    // The image spans 40, 60 and 60 mm (sizes minus 1 times spacings 1, 2 and 3), with voxel 0 at
    // (-5, 10, 2).
    const int size[4] = {41, 31, 21, 1};
    const float spacing[4] = {1.0f, 2.0f, 3.0f, 1.0f};
    const float origin[3] = {-5.0f, 10.0f, 2.0f};
    localtest::MakeImage(image, 3, size, spacing, origin);

    kvrTransformFFDBase f;
    // Spacing-only allocation needs a target image for the extent.
    EXPECT_FALSE(f.MallocForControlPoints(10.0f, 10.0f, 10.0f, 1.0f)); // no target image
    f.SetDimension(3);
    ::testing::internal::CaptureStderr();
    kvrTransformFFDBase none;
    // Without a dimension, allocation fails with an error naming SetDimension.
    EXPECT_FALSE(none.MallocForControlPoints(2, 1.0f, 2, 1.0f, 2, 1.0f, 1, 1.0f));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "error: the free-form deformation has no dimension: call SetDimension (2, 3 or 4) or SetImage "
                  "before MallocForControlPoints\n"),
              std::string::npos);
    ASSERT_TRUE(f.SetImage(&image, &image));
    // Spacing given: the grid covers the image.
    ASSERT_TRUE(f.MallocForControlPoints(10.0f, 10.0f, 10.0f, 1.0f));
    int n[4];
    f.GetCtrGridSize(n[0], n[1], n[2], n[3]);
    // 40 / 10 + 1 = 5 points on x, 60 / 10 + 1 = 7 on y and z.
    EXPECT_EQ(n[0], 5);
    EXPECT_EQ(n[1], 7);
    EXPECT_EQ(n[2], 7);
    EXPECT_EQ(n[3], 1);
    ::testing::internal::CaptureStderr();
    // Zero and NaN spacings are refused and the 5 x 7 x 7 grid of 735 parameters stays.
    EXPECT_FALSE(f.MallocForControlPoints(10.0f, 0.0f, 10.0f, 1.0f));
    EXPECT_FALSE(f.MallocForControlPoints(10.0f, std::nanf(""), 10.0f, 1.0f));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.GetNoParameters(), 5 * 7 * 7 * 3);
    // Sizes given: spacing from the extent.
    ASSERT_TRUE(f.MallocForControlPoints(5, 4, 3, 1));
    float s[4];
    f.GetCtrGridSpacing(s[0], s[1], s[2], s[3]);
    // Sizes 5, 4 and 3 give spacings 40 / 4 = 10, 60 / 3 = 20 and 60 / 2 = 30; the y extent is 3 *
    // 20 = 60.
    EXPECT_FLOAT_EQ(s[0], 10.0f);
    EXPECT_FLOAT_EQ(s[1], 20.0f);
    EXPECT_FLOAT_EQ(s[2], 30.0f);
    float extent[4];
    f.GetCtrGridExtent(extent);
    EXPECT_FLOAT_EQ(extent[1], 60.0f);

    // SetImage fills unset spacings and takes the image's orientation once.
    kvrTransformFFDBase late;
    late.SetDimension(3);
    // A grid allocated with spacings 0 gets 10 and 30 mm on x and z from the later SetImage.
    ASSERT_TRUE(late.MallocForControlPoints(5, 0.0f, 4, 0.0f, 3, 0.0f, 1, 0.0f));
    ASSERT_TRUE(late.SetImage(&image, &image));
    late.GetCtrGridSpacing(s[0], s[1], s[2], s[3]);
    EXPECT_FLOAT_EQ(s[0], 10.0f);
    EXPECT_FLOAT_EQ(s[2], 30.0f);
    float p[4] = {1, 1, 1, 0};
    // late's point (1, 1, 1) lands at (10, 20) mm: the filled spacings apply but the image origin
    // (-5, 10) is not added.
    late.GridToWorld(p);
    EXPECT_NEAR(p[0], 10.0f, 1e-5f);
    EXPECT_NEAR(p[1], 20.0f, 1e-5f);

    // fresh has no grid before SetImage, so its control point 0 lands at the image origin; with no
    // control points GetCtrPntsWithCheck returns null and GetCtrPntsDisplacement gives 0.
    kvrTransformFFDBase fresh;
    fresh.SetDimension(3);
    ASSERT_TRUE(fresh.SetImage(&image, &image));
    float q[4] = {0, 0, 0, 0};
    fresh.GridToWorld(q);
    EXPECT_NEAR(q[0], -5.0f, 1e-5f);
    EXPECT_NEAR(q[1], 10.0f, 1e-5f);
    EXPECT_EQ(fresh.GetCtrPntsWithCheck(0, 0, 0, 0), nullptr);
    EXPECT_EQ(fresh.GetCtrPntsDisplacement(0, 0, 0, 0)[0], 0.0f);
}

// ---------------------------------------------------------------------------
// Files

TEST(FFDFiles, TextLayoutAndRoundTrip)
{
    // A 2-D grid of 2 x 2 points 5 and 4 mm apart with parameters 0.5, 1.0 up to 4.0 pins the
    // layout: one row per y, a point's two components split by a space and points by tabs, then a
    // blank line and the quaternion line with qfac 1.
    kvrTransformFFDBase f;
    f.SetDimension(2);
    ASSERT_TRUE(f.MallocForControlPoints(2, 5.0f, 2, 4.0f, 1, 0.0f, 1, 0.0f));
    for (int i = 0; i < 8; ++i)
        f.SetParameterValue(i, static_cast<float>(i + 1) * 0.5f);
    EXPECT_EQ(f.GetPrintString(), "#dimension#\n2\n#one to one#\n1\n#control grid size#\n2\n2\n"
                                  "#control grid spacing#\n       5.000000\n       4.000000\n"
                                  "#offsets of the control points#\n"
                                  "0.500000 1.000000\t1.500000 2.000000\t\n"
                                  "2.500000 3.000000\t3.500000 4.000000\t\n\n"
                                  "#quaternion qf,qb,qc,qd,qx,qy,qz#\n"
                                  "1.000000\t 0.000000\t0.000000\t0.000000\t 0.000000\t0.000000\t0.000000\n");

    // Each grid is saved and read back; the saved name gets ".FFD" appended, and the reader
    // records that name.
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    for (const ObliqueGrid& g : {kGrid2D, kGrid3D})
    {
        SCOPED_TRACE(g.dim);
        kvrTransformFFDBase a;
        MakeGrid(a, g);
        const std::string name = dir + "/grid" + std::to_string(g.dim);
        ASSERT_TRUE(a.SaveTransform2Disc(name));
        kvrTransformFFDBase b;
        ASSERT_TRUE(b.SetTransformFromFile((name + ".FFD").c_str()));
        EXPECT_EQ(b.GetTransformFileName(), name + ".FFD");
        EXPECT_EQ(b.GetDimension(), g.dim);
        ASSERT_EQ(b.GetNoParameters(), a.GetNoParameters());
        // Parameters must agree within 1e-6, and the print strings must match exactly.
        for (int i = 0; i < a.GetNoParameters(); ++i)
            ASSERT_NEAR(b.GetParameters(i), a.GetParameters(i), 1e-6f);
        EXPECT_EQ(b.GetPrintString(), a.GetPrintString());
        const float w[4] = {5.0f, 7.0f, 31.0f, 0.0f};
        float pa[4], pb[4];
        a.TransformWorldToWorld(w, pa);
        b.TransformWorldToWorld(w, pb);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(pa[i], pb[i], 1e-4f);
    }
}

TEST(FFDFiles, MissingOrientationLine)
{
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    // The body stops right after the last offset, with no line end.
    const std::string body = "#dimension#\n2\n#one to one#\n1\n#control grid size#\n2\n1\n"
                             "#control grid spacing#\n3\n3\n#offsets#\n1 2 3 4";
    // Without a line end after the last row: the warning, method 0, and the
    // target image's orientation taken later.
    WriteFile(dir + "/a.ffd", body);
    kvrTransformFFDBase f;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(f.SetTransformFromFile((dir + "/a.ffd").c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: FFD without orientation info\n");
    // Orientation method 0 marks that none was read; SetImage then takes the image's, putting
    // control point 0 at x = 100.
    EXPECT_EQ(f.GetOrientationImageInfo()->iOrientationMethod, 0);
    EXPECT_EQ(f.GetParameters(3), 4.0f);
    kvrImageDataT<short> image;
    const int size[4] = {5, 5, 1, 1};
    const float spacing[4] = {1, 1, 1, 1};
    const float origin[3] = {100.0f, 0.0f, 0.0f};
    localtest::MakeImage(image, 2, size, spacing, origin);
    ASSERT_TRUE(f.SetImage(&image, &image));
    float p[4] = {0, 0, 0, 0};
    f.GridToWorld(p);
    EXPECT_NEAR(p[0], 100.0f, 1e-5f);

    // With the line end but no quaternion: seven zeros (qfac 0 counts as
    // positive: identity axes, control point 0 at the world origin).
    WriteFile(dir + "/b.grid", body + "\n");
    // No warning this time; method -2 and qfac 0 are read, and grid (1, 0, 0) lands at (3, 0, 0),
    // one 3 mm spacing along x from the world origin.
    kvrTransformFFDBase g;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(g.SetTransformFromFile((dir + "/b.grid").c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const kvrImageInfo* info = g.GetOrientationImageInfo();
    EXPECT_EQ(info->iOrientationMethod, -2);
    EXPECT_EQ(info->fQf, 0.0f);
    EXPECT_EQ(info->fQx, 0.0f);
    float q[4] = {1, 0, 0, 0};
    g.GridToWorld(q);
    EXPECT_NEAR(q[0], 3.0f, 1e-6f);
    EXPECT_NEAR(q[1], 0.0f, 1e-6f);
    EXPECT_NEAR(q[2], 0.0f, 1e-6f);
}

TEST(FFDFiles, FourDimensionalImageRoundTrip)
{
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    for (const ObliqueGrid& g : {kGrid2D, kGrid3D})
    {
        SCOPED_TRACE(g.dim);
        kvrTransformFFDBase a;
        MakeGrid(a, g);
        kvrImageDataT<float> image;
        // true writes the grid into the image, one component per dimension on the fourth axis;
        // pixel (1, 2, 0, 1) is the y offset of control point (1, 2, 0).
        ASSERT_TRUE(a.ConvertBetweenImage(image, true));
        EXPECT_EQ(image.GetImageSize()[3], g.dim);
        EXPECT_EQ(image.GetPixelGreyscale(1, 2, 0, 1), a.GetCtrPntsWithCheck(1, 2, 0, 0)[1]);
        const std::string name = dir + "/grid" + std::to_string(g.dim) + ".nii.gz";
        ASSERT_TRUE(kvr::SaveImage(&image, KVR_TYPE_FLOAT, name));
        kvrTransformFFDBase b;
        ASSERT_TRUE(b.SetTransformFromFile(name.c_str()));
        EXPECT_EQ(b.GetDimension(), g.dim);
        ASSERT_EQ(b.GetNoParameters(), a.GetNoParameters());
        for (int i = 0; i < a.GetNoParameters(); ++i)
            ASSERT_EQ(b.GetParameters(i), a.GetParameters(i));
        const float w[4] = {5.0f, 7.0f, 31.0f, 0.0f};
        float pa[4], pb[4];
        a.TransformWorldToWorld(w, pa);
        b.TransformWorldToWorld(w, pb);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(pa[i], pb[i], 1e-3f);
    }
    // A 4-D grid cannot be turned into an image.
    kvrTransformFFDBase four;
    four.SetDimension(4);
    ASSERT_TRUE(four.MallocForControlPoints(2, 1.0f, 2, 1.0f, 2, 1.0f, 2, 1.0f));
    kvrImageDataT<float> image;
    EXPECT_FALSE(four.ConvertBetweenImage(image, true));
}

TEST(FFDFiles, BadFilesAreRefusedAndLeaveTheObjectUnchanged)
{
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    // good is a 2 x 2 2-D grid with offsets in two rows and the quaternion 1 0 0 0 0 0 0; most
    // cases change one part of it.
    const std::string good = "#dimension#\n2\n#one to one#\n1\n#size#\n2\n2\n#spacing#\n3\n3\n#offsets#\n"
                             "1 2 3 4\n5 6 7 8\n\n#q#\n1 0 0 0 0 0 0\n";
    struct Case
    {
        const char* label;
        std::string text;
        std::string message; // expected on standard error (a part of it)
    };
    // replace changes only the first occurrence of from, which must be present in good.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::vector<Case> cases = {
        {"dimension 0", replace("#dimension#\n2", "#dimension#\n0"), "error: Open FFD Transformation Failed in reading base stream!\n"},
        {"dimension 1", replace("#dimension#\n2", "#dimension#\n1"), "error: Open FFD Transformation Failed in reading base stream!\n"},
        {"dimension 5", replace("#dimension#\n2", "#dimension#\n5"), "error: Open FFD Transformation Failed in reading base stream!\n"},
        {"empty", "", "error: Open FFD Transformation Failed in reading base stream!\n"},
        {"garbage size", replace("#size#\n2", "#size#\nabc"), "control grid size: \"abc\" is not one positive whole number\n"},
        {"a size joined to a word", replace("#size#\n2", "#size#\n2x 2"), "control grid size: \"2x 2\" is not one positive whole number\n"},
        {"a size of 2,0", replace("#size#\n2", "#size#\n2,0"), "control grid size: \"2,0\" is not one positive whole number\n"},
        {"a size of 2.5", replace("#size#\n2", "#size#\n2.5"), "control grid size: \"2.5\" is not one positive whole number\n"},
        {"zero size", replace("#size#\n2", "#size#\n0"), "is not one positive whole number"},
        {"size beyond int", replace("#size#\n2", "#size#\n99999999999"), "is not one positive whole number"},
        {"overflowing count", replace("#size#\n2\n2", "#size#\n100000\n100000"), "too many points"},
        {"huge grid without rows", replace("#size#\n2\n2", "#size#\n20000\n20000"), "error: failed in reading file stream"},
        {"garbage spacing", replace("#spacing#\n3", "#spacing#\nx"), "control grid spacing: \"x\" is not one finite number of at most 1e+06 mm\n"},
        {"a spacing of 3,5 mm", replace("#spacing#\n3", "#spacing#\n3,5 mm"), "control grid spacing: \"3,5 mm\" is not one finite number"},
        {"a spacing that prints as 0", replace("#spacing#\n3", "#spacing#\n4e-7"), "control grid spacing: \"4e-7\" is not a positive spacing the text form can hold (more than 5e-07 mm)\n"},
        {"a negative spacing that prints as 0", replace("#spacing#\n3", "#spacing#\n-1e-9"), "control grid spacing: \"-1e-9\" is not a positive spacing"},
        {"a zero spacing", replace("#spacing#\n3", "#spacing#\n0"), "error: " + dir + "/bad.FFD: control grid spacing: \"0\" is not a positive spacing the text form can hold (more than 5e-07 mm)\n"},
        {"a negative spacing", replace("#spacing#\n3", "#spacing#\n-3"), "control grid spacing: \"-3\" is not a positive spacing the text form can hold (more than 5e-07 mm)\n"},
        {"a zero spacing on the second axis", replace("#spacing#\n3\n3", "#spacing#\n3\n-0.0"), "control grid spacing: \"-0.0\" is not a positive spacing the text form can hold (more than 5e-07 mm)\n"},
        {"nan spacing", replace("#spacing#\n3", "#spacing#\nnan"), "control grid spacing: \"nan\" is not one finite number"},
        {"spacing beyond a kilometre", replace("#spacing#\n3", "#spacing#\n3e38"), "at most 1e+06 mm"},
        {"offset beyond a kilometre", replace("1 2 3 4", "1 2 -2e6 4"), "at most 1e+06 mm"},
        {"nan offset", replace("1 2 3 4", "1 nan 3 4"), "offsets of the control points: \"1 nan 3 4\" is not 4 finite numbers of at most 1e+06 mm\n"},
        {"an offset beyond the float range", replace("1 2 3 4", "1 2 1e999 4"), "offsets of the control points: \"1 2 1e999 4\" is not 4 finite numbers"},
        {"a decimal comma in a row", replace("1 2 3 4", "1 2,5 3 4"), "offsets of the control points: \"1 2,5 3 4\" is not 4 finite numbers"},
        {"a long row", replace("1 2 3 4", "1 2 3 4 5"), "offsets of the control points: \"1 2 3 4 5\" is not 4 finite numbers"},
        {"a surplus row read as the orientation", replace("5 6 7 8\n", "5 6 7 8\n9 10 11 12\n"), "quaternion qf,qb,qc,qd,qx,qy,qz: \"9 10 11 12\" is not 7 finite numbers of at most 1e+06\n"},
        {"content after the orientation line", good + "1 0 0 0 0 0 0\n", "quaternion qf,qb,qc,qd,qx,qy,qz: \"1 0 0 0 0 0 0\" follows the orientation line\n"},
        {"an orientation of six numbers", replace("1 0 0 0 0 0 0", "1 0 0 0 0 0"), "quaternion qf,qb,qc,qd,qx,qy,qz: \"1 0 0 0 0 0\" is not 7 finite numbers"},
        {"an orientation of eight numbers", replace("1 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"), "quaternion qf,qb,qc,qd,qx,qy,qz: \"1 0 0 0 0 0 0 0\" is not 7 finite numbers"},
        {"infinite offset", replace("1 2 3 4", "1 2 1e50 4"), "is not 4 finite numbers"},
        {"short row", replace("1 2 3 4", "1 2 3"), "offsets of the control points: \"1 2 3\" is not 4 finite numbers"},
        {"bad number in row", replace("1 2 3 4", "1 2 3x 4"), "offsets of the control points: \"1 2 3x 4\" is not 4 finite numbers"},
        {"missing row", good.substr(0, good.find("5 6 7 8")), "offsets of the control points: the text ends after 1 of 2 rows\n"},
        {"missing spacing", "#dimension#\n2\n#one to one#\n1\n2\n2\n3\n", "error: failed in reading file stream"},
        {"nan quaternion", replace("1 0 0 0 0 0 0", "1 0 nan 0 0 0 0"), "quaternion qf,qb,qc,qd,qx,qy,qz: \"1 0 nan 0 0 0 0\" is not 7 finite numbers"},
    };

    // keep is saved and read back so its file name is name0; its print string and its mapping of w
    // are kept for comparison.
    kvrTransformFFDBase keep;
    MakeGrid(keep, kGrid3D);
    const std::string name0 = dir + "/keep.FFD";
    ASSERT_TRUE(keep.SaveTransform2Disc(name0));
    ASSERT_TRUE(keep.SetTransformFromFile(name0.c_str()));
    const std::string before = keep.GetPrintString();
    const float w[4] = {5.0f, 7.0f, 31.0f, 0.0f};
    float mapped[4];
    keep.TransformWorldToWorld(w, mapped);

    // After each refusal keep must print, name and map exactly as before.
    const auto unchanged = [&](const char* label) {
        EXPECT_EQ(keep.GetPrintString(), before) << label;
        EXPECT_EQ(keep.GetTransformFileName(), name0) << label;
        float again[4];
        keep.TransformWorldToWorld(w, again);
        EXPECT_EQ(0, std::memcmp(again, mapped, sizeof(again))) << label;
    };

    // Each case overwrites the same bad.FFD, reads it into keep and looks for its message as a
    // part of standard error.
    for (const Case& c : cases)
    {
        const std::string name = dir + "/bad.FFD";
        WriteFile(name, c.text);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(keep.SetTransformFromFile(name.c_str())) << c.label;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
        unchanged(c.label);
    }

    // A size or spacing line's first field is its value, the rest of the line
    // ignored, and a size may be a whole-valued decimal: these read as `good`.
    kvrTransformFFDBase reference;
    // reference reads good itself; each variant below must read without any message and print the
    // same.
    WriteFile(dir + "/good.FFD", good);
    ASSERT_TRUE(reference.SetTransformFromFile((dir + "/good.FFD").c_str()));
    const struct
    {
        const char* label;
        std::string text;
    } allowed[] = {
        {"two numbers on a size line", replace("#size#\n2\n2", "#size#\n2 2\n2 points")},
        {"sizes of 2.0", replace("#size#\n2\n2", "#size#\n2.0\n2.")},
        {"spacings in mm", replace("#spacing#\n3\n3", "#spacing#\n3 mm\n3.0 3")},
    };
    for (const auto& a : allowed)
    {
        const std::string name = dir + "/allowed.FFD";
        WriteFile(name, a.text);
        kvrTransformFFDBase read;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(read.SetTransformFromFile(name.c_str())) << a.label;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << a.label;
        EXPECT_EQ(read.GetPrintString(), reference.GetPrintString()) << a.label;
    }

    // The image route: non-finite values, missing file, 3-D image,
    // 2-component image with several slices.
    const int size3[4] = {3, 3, 2, 2};
    const float spacing[4] = {1, 1, 1, 1};
    // twoSlices has 2 components but 2 slices; withNan below has 3 components and NaN at pixel 5.
    kvrImageDataT<float> twoSlices;
    localtest::MakeImage(twoSlices, 4, size3, spacing);
    ASSERT_TRUE(kvr::SaveImage(&twoSlices, KVR_TYPE_FLOAT, dir + "/two.nii.gz"));
    const int size4[4] = {3, 3, 2, 3};
    kvrImageDataT<float> withNan;
    localtest::MakeImage(withNan, 4, size4, spacing);
    withNan.SetImageData(5, std::nanf(""));
    ::testing::internal::CaptureStderr();
    // With false the image is read into the grid, which the NaN stops.
    EXPECT_FALSE(keep.ConvertBetweenImage(withNan, false));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("not finite"), std::string::npos);
    unchanged("image with NaN");
    const int size1[4] = {3, 3, 2, 1};
    kvrImageDataT<float> scalar;
    localtest::MakeImage(scalar, 3, size1, spacing);
    ASSERT_TRUE(kvr::SaveImage(&scalar, KVR_TYPE_FLOAT, dir + "/scalar.nii.gz"));
    // A control-grid image file holding NaN (kept as stored, then refused).
    ASSERT_TRUE(kvr::SaveImage(&withNan, KVR_TYPE_FLOAT, dir + "/nan.nii.gz"));
    ::testing::internal::CaptureStderr();
    // The same NaN from a file gives two error lines, one for the pixel and one for the failed
    // read.
    EXPECT_FALSE(keep.SetTransformFromFile((dir + "/nan.nii.gz").c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: transformation image " + dir + "/nan.nii.gz: pixel 5 is not a finite number\n"
              "error: Open FFD Transformation: can not read " + dir + "/nan.nii.gz as a float control-grid image\n");
    unchanged("image file with NaN");
    // five has 5 components, scalar is 3-D, and two.gipl holds twoSlices in another format.
    const int size5[4] = {3, 3, 2, 5};
    kvrImageDataT<float> five;
    localtest::MakeImage(five, 4, size5, spacing);
    ASSERT_TRUE(kvr::SaveImage(&five, KVR_TYPE_FLOAT, dir + "/five.nii.gz"));
    ASSERT_TRUE(kvr::SaveImage(&twoSlices, KVR_TYPE_FLOAT, dir + "/two.gipl"));
    // A grid spacing its text form would print as 0.000000 (the other axes
    // fine too, so that single precision still places every voxel): no
    // writer stores it, so the file's pixdim[2] is set by hand (and its sform
    // taken away).
    const float tinySpacing[4] = {0.001f, 0.001f, 0.001f, 1};
    // A 3 x 3 x 2 grid of 3 components at 0.001 mm, which the writer stores; its header is changed
    // below.
    kvrImageDataT<float> tiny;
    localtest::MakeImage(tiny, 4, size4, tinySpacing);
    ASSERT_TRUE(kvr::SaveImage(&tiny, KVR_TYPE_FLOAT, dir + "/tiny.nii"));
    {
        std::fstream file(dir + "/tiny.nii", std::ios::in | std::ios::out | std::ios::binary);
        const float size = 1e-7f;
        // In a NIfTI-1 header pixdim starts at byte 76, so pixdim[2] is at 84 and gets 1e-7.
        file.seekp(84); // pixdim[2], in the order the writer stored the header
        file.write(reinterpret_cast<const char*>(&size), sizeof(size));
        // No sform: a valid one would place the grid in the qform's stead.
        const short noSform = 0;
        // sform_code is the short at byte 254; 0 there leaves only the qform.
        file.seekp(254); // sform_code
        file.write(reinterpret_cast<const char*>(&noSform), sizeof(noSform));
        ASSERT_TRUE(file.good());
    }
    // shape is the shared part of the messages for a wrong number of axes or components.
    const std::string shape = ": a control-grid image is 4-D with 2, 3 or 4 components (the x, y[, z[, t]] offsets) "
                              "on its fourth axis; this one is ";
    const struct
    {
        const char* file;
        std::string err; // the whole of standard error; empty: any "error: " line
    } files[] = {
        {"/missing.nii.gz", ""},
        {"/missing.FFD", ""},
        {"/scalar.nii.gz", "error: " + dir + "/scalar.nii.gz" + shape + "3-D\n"},
        {"/five.nii.gz", "error: " + dir + "/five.nii.gz" + shape + "4-D with 5 components\n"},
        {"/two.nii.gz",
         "error: " + dir + "/two.nii.gz: a control-grid image of 2 components has one slice; this one has 2\n"},
        {"/two.gipl", "error: " + dir + "/two.gipl: a control-grid image of 2 components has one slice; this one has 2\n"},
        {"/tiny.nii", "error: open image:" + dir + "/tiny.nii failed because its voxel size of 1e-07 mm along axis 2 is "
                      "below 1e-06 mm, the smallest voxel size read\nerror: Open FFD Transformation: can not read " +
                      dir + "/tiny.nii as a float control-grid image\n"},
    };
    // Each file must be refused; an empty err accepts any text with "error: ", otherwise standard
    // error must match whole, and keep must stay as it was.
    for (const auto& f : files)
    {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(keep.SetTransformFromFile((dir + f.file).c_str())) << f.file;
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (f.err.empty())
        {
            EXPECT_NE(err.find("error: "), std::string::npos) << f.file;
        }
        else
        {
            EXPECT_EQ(err, f.err) << f.file;
        }
        unchanged(f.file);
    }
}

// The text writer refuses, with one line and no file, what its reader would
// refuse; a spacing just above what the layout prints as 0 is written and
// read back.
TEST(FFDFiles, TextTheReaderWouldRefuseIsNotWritten)
{
    struct Case
    {
        const char* label;
        void (*make)(kvrTransformFFDBase&);
        // A null fault marks the one case that must be written.
        const char* fault; // after "error: save free-form deformation NAME: "; null: written
    };
    const Case cases[] = {
        {"a spacing of 1e-7 mm",
         [](kvrTransformFFDBase& f) { f.MallocForControlPoints(3, 1e-7f, 3, 2.0f, 3, 2.0f, 1, 1.0f); },
         "control-grid spacing 1e-07 mm on axis 0 is not a spacing the text form can hold (more than 5e-07 mm, at "
         "most 1e+06 mm)"},
        {"an unset spacing",
         [](kvrTransformFFDBase& f) { f.MallocForControlPoints(3, 2.0f, 3, 0.0f, 3, 2.0f, 1, 1.0f); },
         "control-grid spacing 0 mm on axis 1 is not a spacing the text form can hold (more than 5e-07 mm, at most "
         "1e+06 mm)"},
        {"a spacing beyond 1e6 mm",
         [](kvrTransformFFDBase& f) { f.MallocForControlPoints(3, 2.0f, 3, 2.0f, 3, 2e6f, 1, 1.0f); },
         "control-grid spacing 2e+06 mm on axis 2 is not a spacing the text form can hold (more than 5e-07 mm, at "
         "most 1e+06 mm)"},
        {"an offset beyond 1e6 mm",
         [](kvrTransformFFDBase& f) {
             f.MallocForControlPoints(3, 2.0f, 3, 2.0f, 3, 2.0f, 1, 1.0f);
             f.SetParameterValue(5, -2e6f);
         },
         "control-point offset -2e+06 is not a finite number of at most 1e+06 mm"},
        {"a NaN offset",
         [](kvrTransformFFDBase& f) {
             f.MallocForControlPoints(3, 2.0f, 3, 2.0f, 3, 2.0f, 1, 1.0f);
             f.SetParameterValue(0, std::nanf(""));
         },
         "control-point offset nan is not a finite number of at most 1e+06 mm"},
        {"an orientation beyond 1e6 mm",
         [](kvrTransformFFDBase& f) {
             kvrImageInfo far = localtest::ObliqueInfo(3, 0.0f, 0.0f, 0.0f, 3e6f, 0.0f, 0.0f);
             f.SetOrientationUsingImageInfo(&far);
             f.MallocForControlPoints(3, 2.0f, 3, 2.0f, 3, 2.0f, 1, 1.0f);
         },
         "orientation value 3e+06 is not a finite number of at most 1e+06"},
        {"no control grid", [](kvrTransformFFDBase&) {}, "there is no control grid"},
        {"no dimension", [](kvrTransformFFDBase& f) { f.SetDimension(0); },
         "a free-form deformation of dimension 0 has no text form (2, 3 or 4)"},
        {"the smallest spacing the layout holds",
         [](kvrTransformFFDBase& f) { f.MallocForControlPoints(3, 6e-7f, 3, 2.0f, 3, 1e6f, 1, 1.0f); }, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Each case has its own empty directory, so is_empty proves a refusal wrote nothing.
        const kvrtest::ScratchDir scratch;
        const std::string dir = scratch.path();
        kvrTransformFFDBase f;
        f.SetDimension(3);
        // For "no control grid" make does nothing, leaving only dimension 3; "no dimension" sets
        // 0.
        c.make(f);
        const std::string name = dir + "/out";
        ::testing::internal::CaptureStderr();
        const bool saved = f.SaveTransform2Disc(name);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.fault != nullptr)
        {
            EXPECT_FALSE(saved);
            EXPECT_EQ(err, "error: save free-form deformation " + name + ": " + c.fault + "; nothing written\n");
            EXPECT_TRUE(std::filesystem::is_empty(dir));
        }
        else
        {
            // 6e-7 mm is just above the 5e-7 mm limit and 1e6 mm is the largest spacing allowed.
            EXPECT_TRUE(saved) << err;
            kvrTransformFFDBase back;
            ASSERT_TRUE(back.SetTransformFromFile((name + ".FFD").c_str()));
            float s[4];
            back.GetCtrGridSpacing(s[0], s[1], s[2], s[3]);
            // Exact equality shows the written spacing keeps more than six decimals.
            EXPECT_EQ(s[0], 6e-7f); // as written, not rounded to six decimals
            EXPECT_EQ(s[2], 1e6f);
        }
    }
}

TEST(FFDFiles, LongRowsAreReadWhole)
{
    kvrTransformFFDBase a;
    a.SetDimension(3);
    // 700 points along x and 2 on y: each offset row holds 700 points of three components, 2100
    // numbers.
    ASSERT_TRUE(a.MallocForControlPoints(700, 1.0f, 2, 1.0f, 1, 1.0f, 1, 1.0f));
    // Values -123.456 plus i % 97 vary along the row.
    for (int i = 0; i < a.GetNoParameters(); ++i)
        a.SetParameterValue(i, -123.456f + static_cast<float>(i % 97));
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    ASSERT_TRUE(a.SaveTransform2Disc(dir + "/long"));
    kvrTransformFFDBase b;
    ASSERT_TRUE(b.SetTransformFromFile((dir + "/long.FFD").c_str()));
    // Equal print strings show both long rows were read whole.
    EXPECT_EQ(b.GetPrintString(), a.GetPrintString());
}
} // namespace
