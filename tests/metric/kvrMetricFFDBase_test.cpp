// Bending energy of a control grid and its control-point forces against a
// direct computation from the definition; the control-point grids of the
// mix-in; refusal of transformations that are not free-form deformations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kvrMetricRMS.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMatrix.h"

namespace
{
// Returns the offset of component m at control node (x, y, z).
typedef std::function<float(int, int, int, int)> OffsetFn; // (x, y, z, component)

// dim is 2 or 3, and the third entries of n and spacing are used only when dim is 3.
struct Grid
{
    int dim;
    int n[3];
    float spacing[3];
};

void MakeGrid(kvrTransformFFD& ffd, const Grid& g, const OffsetFn& offset)
{
    ffd.SetDimension(g.dim);
    // The fourth axis is always one node with spacing 1. A 2-D grid gets one z node with spacing
    // 1. If allocation fails, the ASSERT returns from MakeGrid only.
    ASSERT_TRUE(ffd.MallocForControlPoints(g.n[0], g.spacing[0], g.n[1], g.spacing[1], g.dim == 3 ? g.n[2] : 1,
                                           g.dim == 3 ? g.spacing[2] : 1.0f, 1, 1.0f));
    const int nz = g.dim == 3 ? g.n[2] : 1;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < g.n[1]; ++y)
            for (int x = 0; x < g.n[0]; ++x)
            {
                // Components at index dim and above stay 0.
                float v[4] = {0, 0, 0, 0};
                for (int m = 0; m < g.dim; ++m)
                    v[m] = offset(x, y, z, m);
                ffd.SetOffsetOfCtrPnts(v, x, y, z, 0);
            }
}

// Pseudo-random offsets in [-3, 3].
float Scattered(int x, int y, int z, int m)
{
    // h % 6001 lies between 0 and 6000, and dividing by 1000 then subtracting 3 maps it into [-3,
    // 3] in steps of 0.001. For example, h = 1500 gives -1.5.
    const unsigned h = static_cast<unsigned>(x * 73856093) ^ static_cast<unsigned>(y * 19349663) ^
                       static_cast<unsigned>(z * 83492791) ^ static_cast<unsigned>(m * 2654435761u);
    return static_cast<float>(h % 6001) / 1000.0f - 3.0f;
}

// The bending energy from its definition: at every node the B-spline second
// derivatives of each offset component (neighbours outside the grid are zero
// offsets), divided by the spacings and scaled by 100, squared and summed with
// the mixed terms twice; the sum divided by the number of grid cells.
// `nodes` selects the nodes that are summed (all by default).
double BruteEnergy(const Grid& g, bool multiSlice, const OffsetFn& offset,
                   const std::function<bool(int, int, int)>& nodes = nullptr)
{
    // These are the cubic B-spline's values, first derivatives and second derivatives at node
    // offsets -1, 0 and 1.
    const double B[3] = {1.0 / 6, 2.0 / 3, 1.0 / 6}, D1[3] = {-0.5, 0, 0.5}, D2[3] = {1, -2, 1};
    const int nz = g.dim == 3 ? g.n[2] : 1;
    const double s[3] = {g.spacing[0], g.spacing[1], g.dim == 3 ? g.spacing[2] : 1.0};
    const auto P = [&](int x, int y, int z, int m) {
        if (x < 0 || y < 0 || z < 0 || x >= g.n[0] || y >= g.n[1] || z >= nz)
            return 0.0;
        return static_cast<double>(offset(x, y, z, m));
    };
    double E = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < g.n[1]; ++y)
            for (int x = 0; x < g.n[0]; ++x)
            {
                // If a filter is given, only the nodes it accepts contribute; the division by N
                // below is unchanged.
                if (nodes && !nodes(x, y, z))
                    continue;
                for (int m = 0; m < g.dim; ++m)
                {
                    // Second derivatives d_ij along axes i, j.
                    double d[3][3] = {};
                    // A multi-slice grid is treated slice by slice: no z neighbours and no z
                    // derivatives are used, and its own plane is weighted by B(0) = 2/3. A 2-D
                    // grid uses the weight 1.
                    const bool three = g.dim == 3 && !multiSlice;
                    for (int a = -1; a <= 1; ++a)
                        for (int b = -1; b <= 1; ++b)
                            for (int c = (three ? -1 : 0); c <= (three ? 1 : 0); ++c)
                            {
                                const double p = P(x + a, y + b, z + c, m);
                                const double cz = three ? B[c + 1] : (g.dim == 3 ? 2.0 / 3 : 1.0);
                                d[0][0] += D2[a + 1] * B[b + 1] * cz * p;
                                d[1][1] += B[a + 1] * D2[b + 1] * cz * p;
                                d[0][1] += D1[a + 1] * D1[b + 1] * cz * p;
                                if (three)
                                {
                                    d[2][2] += B[a + 1] * B[b + 1] * D2[c + 1] * p;
                                    d[1][2] += B[a + 1] * D1[b + 1] * D1[c + 1] * p;
                                    d[0][2] += D1[a + 1] * B[b + 1] * D1[c + 1] * p;
                                }
                            }
                    // Two axes give the terms d00, d11 and d01, and three axes add d22, d12 and
                    // d02.
                    const int axes = (g.dim == 3 && !multiSlice) ? 3 : 2;
                    for (int i = 0; i < axes; ++i)
                        for (int j = i; j < axes; ++j)
                        {
                            // Each derivative is divided by s_i*s_j/100; for example, spacings 10
                            // and 10 divide by exactly 1.
                            const double r = d[i][j] / (s[i] * s[j] / 100.0);
                            // Off-diagonal terms count twice because d_ij equals d_ji.
                            E += (i == j ? 1.0 : 2.0) * r * r;
                        }
                }
            }
    // N counts cells, not nodes. For example, the 2-D 6x5 grid gives 5*4 = 20, and the multi-slice
    // 5x5x3 grid gives 4*4*2 = 32.
    const double N = g.dim == 3 ? (g.n[0] - 1.0) * (g.n[1] - 1.0) * (nz - 1.0) : (g.n[0] - 1.0) * (g.n[1] - 1.0);
    return E / N;
}

struct EnergyCase
{
    const char* name;
    Grid grid;
    bool multiSlice;
};
// The cases are a 2-D grid, a full 3-D grid and a multi-slice grid, each with unequal spacings so
// that a mixed-up axis would show.
const EnergyCase kCases[] = {
    {"2-D", {2, {6, 5, 1}, {7, 9, 1}}, false},
    {"3-D", {3, {5, 4, 4}, {10, 8, 12}}, false},
    {"multi-slice", {3, {5, 5, 3}, {6, 11, 20}}, true},
};

// Nodes with a missing neighbour (in the plane only, slice by slice).
bool Border(const Grid& g, bool multiSlice, int x, int y, int z)
{
    // A multi-slice grid has no z border because its z neighbours are never read. For example, the
    // 3-D 5x4x4 grid has 3*2*2 = 12 non-border nodes.
    const bool zBorder = g.dim == 3 && !multiSlice && (z == 0 || z == g.n[2] - 1);
    return x == 0 || y == 0 || x == g.n[0] - 1 || y == g.n[1] - 1 || zBorder;
}

TEST(BendingEnergy, MatchesTheDefinitionAndItsInteriorValues)
{
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.name);
        kvrMetricRMS metric;
        metric.SetMultiSliceFFD(c.multiSlice);
        kvrTransformFFD ffd;
        MakeGrid(ffd, c.grid, Scattered);
        const double brute = BruteEnergy(c.grid, c.multiSlice, Scattered);
        // An energy above 1 keeps the relative tolerance from passing on a near-zero value.
        EXPECT_GT(brute, 1.0);
        EXPECT_NEAR(static_cast<double>(metric.GetBendingEnergy(&ffd)), brute, 1e-5 * brute);

        // Energy scales with the square of a common factor.
        const auto scaled = [](int x, int y, int z, int m) { return -2.5f * Scattered(x, y, z, m); };
        kvrTransformFFD k;
        MakeGrid(k, c.grid, scaled);
        // 6.25 is 2.5 squared; the minus sign in the scaled field vanishes when squared.
        EXPECT_NEAR(static_cast<double>(metric.GetBendingEnergy(&k)), 6.25 * brute, 1e-5 * 6.25 * brute);

        // An affine offset field: no bending at interior nodes, so the whole
        // energy comes from the border nodes.
        const Grid& g = c.grid;
        // Every component is linear in x, y and z, so interior second derivatives vanish. Border
        // nodes read zero offsets outside the grid, which breaks linearity there.
        const auto affine = [](int x, int y, int z, int m) {
            return 0.3f * x - 0.7f * y + 0.2f * z + 0.4f * m * x + 1.5f * m - 2.0f;
        };
        kvrTransformFFD a;
        MakeGrid(a, g, affine);
        const double border =
            BruteEnergy(g, c.multiSlice, affine, [&](int x, int y, int z) { return Border(g, c.multiSlice, x, y, z); });
        // The border energy must be positive, so the check cannot pass with both sides at zero.
        EXPECT_GT(border, 0.0);
        EXPECT_NEAR(static_cast<double>(metric.GetBendingEnergy(&a)), border, 1e-5 * border);

        // c i^2 in the x component: (200 c / sx^2)^2 at every interior node
        // (a slice of a 3-D grid weighs its own plane by B(0) = 2/3).
        const float cq = 0.75f;
        // Applying D2 along x to x^2 gives (x+1)^2 - 2x^2 + (x-1)^2 = 2. Applying D1 along y to a
        // function constant in y gives 0. Only d00 is therefore nonzero, equal to 2*cq times the
        // plane weight.
        const auto quadratic = [&](int x, int, int, int m) { return m == 0 ? cq * x * x : 0.0f; };
        kvrTransformFFD q;
        MakeGrid(q, g, quadratic);
        int interior = 0;
        const int nz = g.dim == 3 ? g.n[2] : 1;
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < g.n[1]; ++y)
                for (int x = 0; x < g.n[0]; ++x)
                    interior += Border(g, c.multiSlice, x, y, z) ? 0 : 1;
        const double slice = c.multiSlice ? 2.0 / 3.0 : 1.0;
        // For example, on the 2-D grid with sx = 7: 200*0.75/49 ≈ 3.06, which squared gives about
        // 9.37 per interior node.
        const double perNode = std::pow(200.0 * cq * slice / (g.spacing[0] * g.spacing[0]), 2);
        const double N = g.dim == 3 ? (g.n[0] - 1.0) * (g.n[1] - 1.0) * (nz - 1.0) : (g.n[0] - 1.0) * (g.n[1] - 1.0);
        // Border nodes are computed by the brute force and interior nodes by the closed form; both
        // sums are divided by the same N.
        const double expected =
            BruteEnergy(g, c.multiSlice, quadratic, [&](int x, int y, int z) { return Border(g, c.multiSlice, x, y, z); }) +
            interior * perNode / N;
        EXPECT_NEAR(static_cast<double>(metric.GetBendingEnergy(&q)), expected, 1e-5 * expected);
    }
}

TEST(BendingEnergy, ForcesAreTheEnergysDerivatives)
{
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.name);
        kvrMetricRMS metric;
        metric.SetMultiSliceFFD(c.multiSlice);
        kvrTransformFFD ffd, force;
        MakeGrid(ffd, c.grid, Scattered);
        // The force grid is prefilled with 99, so any entry the computation leaves unwritten
        // stands out against the finite differences.
        MakeGrid(force, c.grid, [](int, int, int, int) { return 99.0f; });
        ASSERT_TRUE(metric.ComputeCtrPntOnTargetForceForBendingEnergy(&ffd, &force));
        // The energy is quadratic in the offsets: central differences are
        // exact up to rounding.
        const float h = 0.5f;
        double largest = 0;
        // The tolerance is relative to the largest force, so that near-zero forces are not held to
        // an impossible relative bound.
        for (int i = 0; i < ffd.GetNoParameters(); ++i)
            largest = std::max(largest, static_cast<double>(std::fabs(force.GetParameters(i))));
        for (int i = 0; i < ffd.GetNoParameters(); ++i)
        {
            const float p = ffd.GetParameters(i);
            ffd.SetParameterValue(i, p + h);
            const long double plus = metric.GetBendingEnergy(&ffd);
            ffd.SetParameterValue(i, p - h);
            const long double minus = metric.GetBendingEnergy(&ffd);
            ffd.SetParameterValue(i, p);
            // A central difference with step 0.5 around the unchanged value; the parameter is
            // restored before the next index.
            const double fd = static_cast<double>((plus - minus) / (2 * h));
            EXPECT_NEAR(force.GetParameters(i), fd, 1e-5 * largest) << "parameter " << i;
        }
    }
}

TEST(BendingEnergy, GridsWithoutCellsAndOtherDimensions)
{
    kvrMetricRMS metric;
    kvrTransformFFD flat, target;
    // A 3-D grid with a single z node has nz-1 = 0 cells, so it is refused instead of dividing by
    // zero.
    MakeGrid(flat, {3, {4, 4, 1}, {10, 10, 10}}, Scattered);
    MakeGrid(target, {3, {4, 4, 1}, {10, 10, 10}}, Scattered);
    EXPECT_EQ(metric.GetBendingEnergy(&flat), -1);
    EXPECT_FALSE(metric.ComputeCtrPntOnTargetForceForBendingEnergy(&flat, &target));
    EXPECT_EQ(metric.GetBendingEnergy(nullptr), -1);
    EXPECT_FALSE(metric.ComputeCtrPntOnTargetForceForBendingEnergy(&flat, nullptr));

    kvrTransformFFD four;
    four.SetDimension(4);
    // A 4-D transform is refused with a fixed error message, whose text is matched verbatim.
    ASSERT_TRUE(four.MallocForControlPoints(3, 1, 3, 1, 3, 1, 3, 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(metric.GetBendingEnergy(&four), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: kvrMetricFFDBase::GetBendingEnergy has not implement 1D or 4D\n");

    // The force of the metric's own deformation fails without dividing by
    // zero, and releases its temporary grid (checked by the leak detector).
    metric.SetTransform(&flat);
    // With the metric's own transform set to the flat grid, initialisation succeeds, but the force
    // step then fails with its own message.
    ASSERT_TRUE(metric.InitMetricFFDConstant());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(metric.AddAllCtrPntOnTargetForceForBendingEnergy());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: kvrMetricFFDBase compute control point driving force!\n");
}

TEST(ControlPointGrids, WeightedForcesAccumulateInTheConstantGrid)
{
    const Grid g = {3, {5, 4, 4}, {10, 8, 12}};
    kvrTransformFFD ffd, force;
    MakeGrid(ffd, g, Scattered);
    MakeGrid(force, g, Scattered);
    kvrMetricRMS metric;
    metric.SetDimension(3);
    metric.SetTransform(&ffd);
    // The reference forces for the unweighted bending energy, compared with the weighted grids
    // below.
    ASSERT_TRUE(metric.ComputeCtrPntOnTargetForceForBendingEnergy(&ffd, &force));

    // Used before the grids exist: refused.
    testing::internal::CaptureStderr();
    // Only the "error: " prefix is checked, because this message is emitted before the grids
    // exist.
    EXPECT_FALSE(metric.AddAllCtrPntOnTargetForceForBendingEnergy());
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);

    ASSERT_TRUE(metric.InitMetricFFDConstant());
    kvrTransformFFDBase* constant = metric.GetCtrPntDerivativeConst();
    kvrTransformFFDBase* bending = metric.GetCtrPntBendingForce();
    ASSERT_NE(constant, nullptr);
    ASSERT_EQ(constant->GetNoParameters(), ffd.GetNoParameters());
    // Weight 0: nothing added, zero bending forces.
    ASSERT_TRUE(metric.AddAllCtrPntOnTargetForceForBendingEnergy());
    for (int i = 0; i < ffd.GetNoParameters(); ++i)
    {
        EXPECT_EQ(constant->GetParameters(i), 0.0f);
        EXPECT_EQ(bending->GetParameters(i), 0.0f);
    }
    // Bending is overwritten on each call, while constant accumulates. For example, after two
    // calls a force of 2.0 gives bending -0.5 and constant -1.0.
    metric.SetWeightFFDBendingEnergy(0.25f);
    ASSERT_TRUE(metric.AddAllCtrPntOnTargetForceForBendingEnergy());
    ASSERT_TRUE(metric.AddAllCtrPntOnTargetForceForBendingEnergy());
    for (int i = 0; i < ffd.GetNoParameters(); ++i)
    {
        const float f = -force.GetParameters(i) * 0.25f;
        EXPECT_EQ(bending->GetParameters(i), f);
        EXPECT_EQ(constant->GetParameters(i), f + f);
    }
    // Node (2, 1, 3) on fourth-axis index 0, which lies inside the 5x4x4 grid.
    int idx[4] = {2, 1, 3, 0};
    float out[4] = {0, 0, 0, 0};
    EXPECT_EQ(metric.GetWeightedBendingEnergyDerivative(out, idx), 1);
    EXPECT_EQ(out[2], bending->GetCtrPntsWithCheck(2, 1, 3, 0)[2]);
    float delta[4] = {1, 1, 1, 1};
    // Adds that node's constant-grid values to delta; here delta[1] starts at 1.
    EXPECT_EQ(metric.AddFiniteDiffPenaltyByFFDGrid(delta, &ffd, idx, nullptr), 1);
    EXPECT_EQ(delta[1], 1 + constant->GetCtrPntsWithCheck(2, 1, 3, 0)[1]);
    // An x index of 5 is one past the last node (0 to 4), so both calls return -1.
    int outside[4] = {5, 0, 0, 0};
    EXPECT_EQ(metric.GetWeightedBendingEnergyDerivative(out, outside), -1);
    EXPECT_EQ(metric.AddFiniteDiffPenaltyByFFDGrid(delta, &ffd, outside, nullptr), -1);

    // A copy carries the weight, the flags and copies of the grids.
    metric.SetUsingFFDsSubVolume(true);
    metric.SetMultiSliceFFD(true);
    kvrMetricBase* copy = nullptr;
    // The copy must hold its own constant grid, at a different address but with the same values,
    // along with the weight and both flags.
    metric.CloneTo(copy);
    auto* rms = static_cast<kvrMetricRMS*>(copy);
    EXPECT_EQ(rms->GetWeightFFDBendingEnergy(), 0.25f);
    EXPECT_TRUE(rms->GetUsingFFDsSubVolume());
    EXPECT_TRUE(rms->GetMultiSliceFFD());
    ASSERT_NE(rms->GetCtrPntDerivativeConst(), nullptr);
    EXPECT_NE(rms->GetCtrPntDerivativeConst(), constant);
    EXPECT_EQ(rms->GetCtrPntDerivativeConst()->GetParameters(7), constant->GetParameters(7));
    delete copy;
    kvrMetricFFDBase* none = nullptr;
    // Cloning into a pointer of the mix-in type gives nullptr.
    EXPECT_EQ(metric.CloneTo(none), nullptr);
}

TEST(ControlPointGrids, TransformationsOfAnotherKindAreRefused)
{
    kvrTransformMatrix matrix;
    kvrTransformFFD ffd;
    MakeGrid(ffd, {3, {4, 4, 4}, {10, 10, 10}}, Scattered);
    kvrMetricRMS metric;
    metric.SetDimension(3);
    metric.SetTransform(&matrix);
    // Checks that the call failed and that its captured stderr names the rejected type AFF.
    const auto refused = [](bool result) {
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result);
        EXPECT_NE(err.find("needs a free-form deformation, not a transformation of type AFF"), std::string::npos)
            << err;
    };
    testing::internal::CaptureStderr();
    refused(metric.InitMetricFFDConstant());
    testing::internal::CaptureStderr();
    refused(metric.AddAllCtrPntOnTargetForceForBendingEnergy());
    testing::internal::CaptureStderr();
    refused(metric.AdjustDeltaCostUsingInfluence(&ffd, nullptr));
    float region[8];
    const int idx[4] = {1, 1, 1, 0};
    testing::internal::CaptureStderr();
    refused(metric.GetFFDControlPointSupportVolumeTest(region, idx));
    long double value = 5;
    testing::internal::CaptureStderr();
    // GetValueByFFDGrid returns 0 and sets the value to 0; its stderr is captured only to be
    // discarded.
    EXPECT_EQ(metric.GetValueByFFDGrid(value, const_cast<int*>(idx)), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, 0);

    metric.SetTransform(nullptr);
    testing::internal::CaptureStderr();
    // A null transform fails with a separate message.
    EXPECT_FALSE(metric.InitMetricFFDConstant());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: transform not set in metricffdbase\n");
}
} // namespace
