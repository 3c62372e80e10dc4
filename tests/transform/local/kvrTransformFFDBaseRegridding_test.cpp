// Free-form deformation: refining the control grid, re-gridding by fitting,
// and fitting a deformation to other transformations.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrLocalTestHelpers.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformMatrix.h"
#include "kvrTransformUtils.h"

namespace
{
using localtest::HeadAffine;
using localtest::HeadImage;

// An oblique grid of n points per axis at the given spacing with random
// offsets; with zeroBorder the outermost control points carry none.
void MakeGrid(kvrTransformFFDBase& f, int dim, int n, float spacing, bool zeroBorder, unsigned seed = 11)
{
    // The dimension is set first, then the oblique orientation (qb 0.08, qc -0.12, qd 0.15,
    // control point 0 at (-14, 9, 4)) is applied, and only after that are the control points
    // allocated and filled.
    f.SetDimension(dim);
    const kvrImageInfo info = localtest::ObliqueInfo(dim, 0.08f, -0.12f, 0.15f, -14.0f, 9.0f, 4.0f);
    f.SetOrientationUsingImageInfo(&info);
    // In 2-D the z axis holds a single control point, so the loops below visit one slice and the z
    // spacing passed is 1.
    const int nz = dim == 3 ? n : 1;
    // Size and spacing come in pairs per axis, the fourth axis being one point at spacing 1; for n
    // = 5 and spacing 8 the grid is 5 x 5 x 5 points spanning 32 mm per axis.
    ASSERT_TRUE(f.MallocForControlPoints(n, spacing, n, spacing, nz, dim == 3 ? spacing : 1.0f, 1, 1.0f));
    // A fixed seed gives the same offsets on every run, so two calls with equal arguments build
    // equal grids; the chain test passes seeds 3 and 4 to get two different grids.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.5f, 2.5f);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
            {
                // The outer ring is x or y at 0 or n - 1, plus the first and last z slice only in
                // 3-D; in 2-D z is always 0 and does not count.
                const bool border = x == 0 || y == 0 || x == n - 1 || y == n - 1 ||
                                    (dim == 3 && (z == 0 || z == nz - 1));
                // Components past the dimension stay 0, and with zeroBorder so do all components
                // of a border point; no random number is drawn for those, so interior offsets
                // differ from those of the same seed without zeroBorder.
                float v[3] = {0.0f, 0.0f, 0.0f};
                // Interior offsets are uniform in [-2.5, 2.5] mm per component.
                if (!(zeroBorder && border))
                    for (int c = 0; c < dim; ++c)
                        v[c] = u(rng);
                // The last index 0 is the control point's position on the fourth axis.
                f.SetOffsetOfCtrPnts(v, x, y, z, 0);
            }
}

// World points at random grid coordinates in [low, high] of the grid as it
// is now (z = 0 in 2-D).
std::vector<std::array<float, 4>> WorldPoints(const kvrTransformFFDBase& f, float low, float high, int count,
                                              unsigned seed = 5)
{
    // The default seed 5 makes every call with the same range and count return the same points.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(low, high);
    std::vector<std::array<float, 4>> points;
    for (int i = 0; i < count; ++i)
    {
        // Points are drawn in grid coordinates, so [low, high] is measured in control-point
        // indices: on a 5-point grid, -3 to 7 reaches three spacings beyond both the first and the
        // last point. In 2-D the z grid coordinate is 0.
        std::array<float, 4> p = {u(rng), u(rng), f.GetDimension() == 3 ? u(rng) : 0.0f, 0.0f};
        // GridToWorld converts in place with the grid's current spacing and orientation, so the
        // points must be drawn before the grid is refined or resampled.
        f.GridToWorld(p.data());
        points.push_back(p);
    }
    return points;
}

// Maps each world point with any transformation; the output keeps the order of the input.
std::vector<std::array<float, 4>> Mapped(const kvrTransformBase& f, const std::vector<std::array<float, 4>>& in)
{
    std::vector<std::array<float, 4>> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        // The copy gives the output a defined fourth component before TransformWorldToWorld writes
        // into it.
        out[i] = in[i];
        f.TransformWorldToWorld(in[i].data(), out[i].data());
    }
    return out;
}

// Per point the Euclidean distance between a and b.
std::vector<double> Distances(const std::vector<std::array<float, 4>>& a, const std::vector<std::array<float, 4>>& b)
{
    // Only the first three components count; b is indexed with a's indices, so it must hold at
    // least as many points as a.
    std::vector<double> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        double sq = 0.0;
        for (int c = 0; c < 3; ++c)
            sq += (double(a[i][c]) - b[i][c]) * (double(a[i][c]) - b[i][c]);
        d[i] = std::sqrt(sq);
    }
    return d;
}

double LargestDistance(const std::vector<std::array<float, 4>>& a, const std::vector<std::array<float, 4>>& b)
{
    const std::vector<double> d = Distances(a, b);
    // max_element on an empty vector returns end(), which must not be dereferenced; each caller
    // passes 200 to 400 points.
    return *std::max_element(d.begin(), d.end());
}

double MeanDistance(const std::vector<std::array<float, 4>>& a, const std::vector<std::array<float, 4>>& b)
{
    const std::vector<double> d = Distances(a, b);
    // An empty input would divide 0 by 0 and give NaN.
    return std::accumulate(d.begin(), d.end(), 0.0) / static_cast<double>(d.size());
}

// Everything that a refused operation must leave as it was.
std::string Snapshot(const kvrTransformFFDBase& f)
{
    // The print string, dimension, all four grid sizes with their spacings and every parameter are
    // joined, so a refused call that changed any of them makes two snapshots differ;
    // std::to_string keeps six decimals, so smaller changes are not seen.
    std::string s = f.GetPrintString() + " dim=" + std::to_string(f.GetDimension());
    float sp[4];
    f.GetCtrGridSpacing(sp[0], sp[1], sp[2], sp[3]);
    for (int a = 0; a < 4; ++a)
        s += " " + std::to_string(f.GetCtrGridSize()[a]) + "@" + std::to_string(sp[a]);
    for (int i = 0; i < f.GetNoParameters(); ++i)
        s += " " + std::to_string(f.GetParameters(i));
    return s;
}

// Halving the spacing of the 5 x 5 x 5 grid at 8 mm must leave the world mapping and the position
// of control point 0 as they were.
TEST(FFDRefinement, HalvingTheSpacingKeepsTheMapping)
{
    struct Case
    {
        int dim;
        bool zeroBorder;
        float low, high; // grid coordinates (old grid) of the checked points
    };
    // With a zero outer ring the mapping is kept everywhere, also beyond the
    // grid; otherwise more than one new spacing (half an old one) inside it.
    const Case cases[] = {
        {3, true, -3.0f, 7.0f},
        {3, false, 0.51f, 3.49f},
        {2, true, -3.0f, 7.0f},
        {2, false, 0.51f, 3.49f},
    };
    for (const Case& c : cases)
    {
        // The trace labels each failure with its case.
        SCOPED_TRACE("dim " + std::to_string(c.dim) + (c.zeroBorder ? " zero border" : " random border"));
        kvrTransformFFDBase f;
        // In the random-border cases the lower bound 0.51 old spacings is 1.02 new spacings of 4
        // mm from the border.
        MakeGrid(f, c.dim, 5, 8.0f, c.zeroBorder);
        const auto points = WorldPoints(f, c.low, c.high, 400);
        const auto before = Mapped(f, points);
        // World position of control point 0 before the refinement, compared with the new grid's
        // point 0 below.
        float p0[4] = {0, 0, 0, 0};
        f.GridToWorld(p0);

        // ResampleDownHalf writes a warning on standard error in 2-D; it is captured and compared
        // exactly.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.ResampleDownHalf());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.dim == 2 ? "warning: 2D not validated\n" : "");

        int n[4];
        float s[4];
        f.GetCtrGridSize(n[0], n[1], n[2], n[3]);
        f.GetCtrGridSpacing(s[0], s[1], s[2], s[3]);
        // Halving gives 2 * (5 - 1) + 1 = 9 points per axis, so the old points fall on every
        // second new point.
        EXPECT_EQ(n[0], 9);
        EXPECT_EQ(n[1], 9);
        // In 2-D the z axis keeps one point.
        EXPECT_EQ(n[2], c.dim == 3 ? 9 : 1);
        EXPECT_FLOAT_EQ(s[0], 4.0f);
        EXPECT_FLOAT_EQ(s[1], 4.0f);
        if (c.dim == 3)
        {
            EXPECT_FLOAT_EQ(s[2], 4.0f);
        }
        float q0[4] = {0, 0, 0, 0};
        f.GridToWorld(q0);
        // Point 0 stays where it was, so the refinement does not shift the grid.
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(q0[a], p0[a], 1e-5f);
        // The new grid must map the same points to within 1e-4 mm of the old mapping.
        EXPECT_LT(LargestDistance(Mapped(f, points), before), 1e-4);
        // Without this, a grid whose offsets were all 0 would pass the line above trivially.
        EXPECT_GT(LargestDistance(before, points), 0.5); // the check sees a real deformation
    }
}

// Shows how far the mapping moves near a non-zero border after halving.
TEST(FFDRefinement, RefinementNearANonZeroBorderLosesTheOuterRing)
{
    // The new grid has no points beyond the old border, so within one new
    // spacing of it the mapping changes: the documented limit of the exact
    // refinement.
    kvrTransformFFDBase f;
    MakeGrid(f, 3, 5, 8.0f, false);
    // Points lie within 0.3 old spacings, 2.4 mm, of the lower border, closer than one new spacing
    // of 4 mm.
    const auto points = WorldPoints(f, 0.0f, 0.3f, 200);
    const auto before = Mapped(f, points);
    ASSERT_TRUE(f.ResampleDownHalf());
    // A change above 0.01 mm shows the refined grid does not keep the mapping there.
    EXPECT_GT(LargestDistance(Mapped(f, points), before), 1e-2);
}

// Each case resamples the 5-point 8 mm zero-border grid by spacing or by size, and the fitted
// result must match the old mapping within a few times the fit tolerance.
TEST(FFDRegridding, ResamplingKeepsTheMapping)
{
    struct Case
    {
        const char* name;
        int dim;
        std::function<bool(kvrTransformFFDBase&)> resample;
        int expectedSize;
        float expectedSpacing;
    };
    const float tolerance = 0.001f;
    // Spacing 8 or size 5 keeps the grid; spacing 4 or size 9 gives 9 points at 4 mm; two levels
    // from spacing 8 end at 8 / 2 = 4 mm and 9 points. In the 2-D case the z and fourth sizes of 7
    // do not show: n[2] and n[3] are checked as 1.
    const Case cases[] = {
        {"same spacing", 3, [&](kvrTransformFFDBase& f) { return f.ResampleControlGrid(8.0f, 8.0f, 8.0f, 1.0f, 1, tolerance); }, 5, 8.0f},
        {"same sizes", 3, [&](kvrTransformFFDBase& f) { return f.ResampleControlGrid(5, 5, 5, 1, 1, tolerance); }, 5, 8.0f},
        {"finer spacing", 3, [&](kvrTransformFFDBase& f) { return f.ResampleControlGrid(4.0f, 4.0f, 4.0f, 1.0f, 1, tolerance); }, 9, 4.0f},
        {"finer sizes 2-D", 2, [&](kvrTransformFFDBase& f) { return f.ResampleControlGrid(9, 9, 7, 7, 1, tolerance); }, 9, 4.0f},
        {"finer spacing, two levels", 3, [&](kvrTransformFFDBase& f) { return f.ResampleControlGrid(8.0f, 8.0f, 8.0f, 1.0f, 2, tolerance); }, 9, 4.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrTransformFFDBase f;
        MakeGrid(f, c.dim, 5, 8.0f, true);
        // Points lie one old spacing inside both borders, in [1, 3].
        const auto points = WorldPoints(f, 1.0f, 3.0f, 300);
        const auto before = Mapped(f, points);
        // Standard error is captured only to keep messages out of the test output; its text is not
        // checked.
        testing::internal::CaptureStderr();
        const bool ok = c.resample(f);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok);
        int n[4];
        float s[4];
        f.GetCtrGridSize(n[0], n[1], n[2], n[3]);
        f.GetCtrGridSpacing(s[0], s[1], s[2], s[3]);
        EXPECT_EQ(n[0], c.expectedSize);
        EXPECT_EQ(n[1], c.expectedSize);
        EXPECT_EQ(n[2], c.dim == 3 ? c.expectedSize : 1);
        // The fourth axis stays one point in every case.
        EXPECT_EQ(n[3], 1);
        EXPECT_FLOAT_EQ(s[0], c.expectedSpacing);
        // The fit's tolerance bounds the mean error at the control points;
        // between them the deviation stays of that order.
        const auto after = Mapped(f, points);
        // With tolerance 0.001 mm the mean must stay below 0.003 mm and the largest below 0.005
        // mm.
        EXPECT_LT(MeanDistance(after, before), 3 * tolerance);
        EXPECT_LT(LargestDistance(after, before), 5 * tolerance);
    }
}

// Every refused call must report failure, write text starting with "error: " and leave the
// snapshot unchanged.
TEST(FFDRegridding, UnsupportedGridsAndSizesAreRefusedUnchanged)
{
    // The identity serves as fit target, alone or as a one-member chain.
    kvrTransformMatrix identity;
    identity.SetDimension(3);
    identity.SetTransformIdentity();
    const kvrTransformBase* chain[1] = {&identity};
    // An oblique geometry with origin 50 mm along x, for the fit form that takes an image
    // geometry.
    kvrImageInfo geometry = localtest::ObliqueInfo(3, 0.3f, 0.0f, 0.0f, 50.0f, 0.0f, 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // A 4-D grid of 3 points per axis whose parameters are 0.01 * i, so every parameter differs
    // and any change shows in the snapshot.
    auto grid4d = [](kvrTransformFFDBase& f) {
        f.SetDimension(4);
        ASSERT_TRUE(f.MallocForControlPoints(3, 8.0f, 3, 8.0f, 3, 8.0f, 3, 1.0f));
        for (int i = 0; i < f.GetNoParameters(); ++i)
            f.SetParameterValue(i, 0.01f * i);
    };
    auto grid3d = [](kvrTransformFFDBase& f) { MakeGrid(f, 3, 4, 8.0f, false); };
    auto grid2d = [](kvrTransformFFDBase& f) { MakeGrid(f, 2, 4, 8.0f, false); };
    // Only the dimension is set, so there is no control grid to resample or fit.
    auto noStorage = [](kvrTransformFFDBase& f) { f.SetDimension(3); };

    struct Case
    {
        const char* name;
        std::function<void(kvrTransformFFDBase&)> make;
        // run maps the bool calls to 1 or 0 and passes the fit calls' error through as it is.
        std::function<float(kvrTransformFFDBase&)> run; // 1 success, 0 failure, else a fit error
    };
    const Case cases[] = {
        {"4-D halving", grid4d, [](kvrTransformFFDBase& f) { return f.ResampleDownHalf() ? 1.0f : 0.0f; }},
        {"4-D sizes", grid4d, [](kvrTransformFFDBase& f) { return f.ResampleControlGrid(5, 5, 5, 3, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"4-D spacings", grid4d, [](kvrTransformFFDBase& f) { return f.ResampleControlGrid(4.0f, 4.0f, 4.0f, 1.0f, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"4-D arrays", grid4d,
         [](kvrTransformFFDBase& f) {
             int n[4] = {5, 5, 5, 3};
             const float s[4] = {4, 4, 4, 1};
             return f.ResampleControlGrid(n, s, 1, 0.1f) ? 1.0f : 0.0f;
         }},
        {"4-D fit", grid4d, [&](kvrTransformFFDBase& f) { return f.ApproximateFFD(&identity, 1, 0.1f); }},
        {"4-D fit with geometry", grid4d, [&](kvrTransformFFDBase& f) { return f.ApproximateFFD(&identity, geometry, 1, 0.1f); }},
        {"4-D chain fit", grid4d, [&](kvrTransformFFDBase& f) { return f.ApproximateFFD(chain, 1, 1, 0.1f); }},
        {"3-D size 1 on z", grid3d, [](kvrTransformFFDBase& f) { return f.ResampleControlGrid(6, 6, 1, 1, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"2-D size 1 on y", grid2d, [](kvrTransformFFDBase& f) { return f.ResampleControlGrid(6, 1, 1, 1, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"3-D size 0 on x", grid3d, [](kvrTransformFFDBase& f) { return f.ResampleControlGrid(0, 6, 6, 1, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"zero spacing", grid3d, [](kvrTransformFFDBase& f) { return f.ResampleControlGrid(4.0f, 0.0f, 4.0f, 1.0f, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"NaN spacing", grid3d, [&](kvrTransformFFDBase& f) { return f.ResampleControlGrid(4.0f, 4.0f, nan, 1.0f, 1, 0.1f) ? 1.0f : 0.0f; }},
        {"null fit target", grid3d, [](kvrTransformFFDBase& f) { return f.ApproximateFFD(static_cast<const kvrTransformBase*>(nullptr), 1, 0.1f); }},
        {"empty chain", grid3d, [&](kvrTransformFFDBase& f) { return f.ApproximateFFD(chain, 0, 1, 0.1f); }},
        {"no grid: halving", noStorage, [](kvrTransformFFDBase& f) { return f.ResampleDownHalf() ? 1.0f : 0.0f; }},
        {"no grid: fit", noStorage, [&](kvrTransformFFDBase& f) { return f.ApproximateFFD(&identity, 1, 0.1f); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrTransformFFDBase f;
        c.make(f);
        const std::string before = Snapshot(f);
        testing::internal::CaptureStderr();
        const float r = c.run(f);
        const std::string err = testing::internal::GetCapturedStderr();
        // A refused fit may return 0 or NaN; a bool call must return false, that is 0.
        EXPECT_TRUE(r == 0.0f || std::isnan(r)) << r;
        // rfind with start position 0 only matches at the beginning, so the captured text must
        // begin with "error: ".
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
        EXPECT_EQ(Snapshot(f), before);
    }
}

// Fits a grid at 20 mm spacing covering t1 to the known head affine in two levels and to the
// identity in one, starting from offsets all set to 1.
TEST(FFDFitting, ApproximatesTheHeadAffineAndTheIdentity)
{
    kvrImageDataT<short> t1;
    // The head image is read from KVR_DATA_DIR; HeadAffine reads the matrix from the truth file
    // beside it.
    ASSERT_TRUE(kvr::OpenImage<short>(&t1, HeadImage("t1.nii.gz")));
    kvrTransformMatrix head;
    HeadAffine(head);
    kvrTransformMatrix identity;
    identity.SetDimension(3);
    identity.SetTransformIdentity();

    struct Case
    {
        const char* name;
        const kvrTransformMatrix* target;
        int levels;
        float tolerance;
        bool useGeometryForm;
    };
    const Case cases[] = {
        {"head affine, two levels", &head, 2, 0.01f, true},
        {"identity", &identity, 1, 0.1f, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrTransformFFDBase f;
        f.SetDimension(3);
        // SetImage gives the extent that the spacing-only MallocForControlPoints needs to size the
        // grid.
        ASSERT_TRUE(f.SetImage(&t1, &t1));
        ASSERT_TRUE(f.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f));
        for (int i = 0; i < f.GetNoParameters(); ++i)
            f.SetParameterValue(i, 1.0f); // the fit discards any earlier deformation

        // The level messages are checked on standard output with glbVerboseOutput at 1; the
        // earlier value is restored right after the fit.
        const int verbosity = glbVerboseOutput;
        glbVerboseOutput = 1;
        testing::internal::CaptureStdout();
        const float error = c.useGeometryForm ? f.ApproximateFFD(c.target, *t1.GetImageInfo(), c.levels, c.tolerance)
                                              : f.ApproximateFFD(c.target, c.levels, c.tolerance);
        const std::string out = testing::internal::GetCapturedStdout();
        glbVerboseOutput = verbosity;

        float s[4];
        f.GetCtrGridSpacing(s[0], s[1], s[2], s[3]);
        // Each further level halves the spacing: two levels end at 20 / 2 = 10 mm, one level stays
        // at 20 mm.
        const float finalSpacing = 20.0f / static_cast<float>(1 << (c.levels - 1));
        EXPECT_FLOAT_EQ(s[0], finalSpacing);
        EXPECT_LT(error, c.tolerance);
        // The first level must report the starting 20x20x20 spacing whatever the number of levels.
        EXPECT_NE(out.find("success: \t Level  1 of " + std::to_string(c.levels) + " Grid Spacing: 20x20x20\n"),
                  std::string::npos)
            << out;

        // The identity is fitted exactly: error 0, every offset 0 and a zero mean error at
        // iteration 0.
        if (c.target == &identity)
        {
            EXPECT_EQ(error, 0.0f);
            EXPECT_EQ(f.GetMaxAbsValueFromParameters(), 0.0f);
            EXPECT_NE(out.find("success: \t\t mean error at iteration 0 is 0\n"), std::string::npos) << out;
            continue;
        }
        // t1's voxels four or more final spacings inside the grid follow the map.
        const int* n = f.GetCtrGridSize();
        // The margin is in grid coordinates, so a voxel is checked only if it lies at least four
        // final spacings (40 mm at 10 mm) from every face of the grid.
        const float margin = 4.0f;
        const kvrImageInfo* info = t1.GetImageInfo();
        double worst = 0.0;
        int checked = 0;
        // Every third voxel along each axis is checked.
        for (int z = 0; z < info->iSize[2]; z += 3)
            for (int y = 0; y < info->iSize[1]; y += 3)
                for (int x = 0; x < info->iSize[0]; x += 3)
                {
                    float p[4] = {float(x), float(y), float(z), 0.0f};
                    // Voxel indices become world points with t1's geometry; a copy is turned into
                    // grid coordinates for the margin test.
                    t1.ImageToWorld(p);
                    float g[4] = {p[0], p[1], p[2], p[3]};
                    f.WorldToGrid(g);
                    bool inside = true;
                    for (int a = 0; a < 3; ++a)
                        inside = inside && g[a] >= margin && g[a] <= n[a] - 1 - margin;
                    if (!inside)
                        continue;
                    float a[4], b[4];
                    f.TransformWorldToWorld(p, a);
                    head.TransformWorldToWorld(p, b);
                    double sq = 0.0;
                    for (int k = 0; k < 3; ++k)
                        sq += (double(a[k]) - b[k]) * (double(a[k]) - b[k]);
                    worst = std::max(worst, std::sqrt(sq));
                    ++checked;
                }
        // More than 1000 voxels must pass the margin, so the bound below is not met by an empty
        // set.
        EXPECT_GT(checked, 1000);
        // Inside the margin the fitted deformation must stay within 0.1 mm of the affine.
        EXPECT_LT(worst, 0.1);
    }
}

TEST(FFDFitting, AChainAndADeformationOfTheSameGridAreReproduced)
{
    // The chain (g, shift) on g's own grid, checked four spacings inside the
    // grid (the zero points beyond it bend a fitted translation near the
    // border), and g fitted onto itself.
    kvrTransformFFDBase g;
    // g has 12 points at 8 mm, a zero border and seed 3.
    MakeGrid(g, 3, 12, 8.0f, true, 3);
    kvrTransformMatrix shift;
    shift.SetDimension(3);
    shift.SetTransformIdentity();
    // The matrix is the identity with 1.5, -0.5 and 0.25 in entries 3, 7 and 11.
    const float m[16] = {1, 0, 0, 1.5f, 0, 1, 0, -0.5f, 0, 0, 1, 0.25f, 0, 0, 0, 1};
    ASSERT_TRUE(shift.SetTransformFromMatrix(m, nullptr, 1e-7f));
    // Grid coordinates 4 to 7 of points 0 to 11 keep four spacings (32 mm) from both borders.
    const auto points = WorldPoints(g, 4.0f, 7.0f, 200);
    const kvrTransformBase* chain[2] = {&g, &shift};
    std::vector<std::array<float, 4>> expected(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        expected[i] = points[i];
        // The expected positions come from applying the two-member chain in 3-D.
        kvr::TransformWorld2WorldByCollection(chain, 2, 3, points[i].data(), expected[i].data());
    }

    kvrTransformFFDBase f;
    // f starts from another random grid (seed 4, random border), so only the fit can bring it to
    // the chain.
    MakeGrid(f, 3, 12, 8.0f, false, 4);
    EXPECT_LT(f.ApproximateFFD(chain, 2, 1, 0.001f), 0.001f);
    EXPECT_LT(MeanDistance(Mapped(f, points), expected), 0.003);
    EXPECT_LT(LargestDistance(Mapped(f, points), expected), 0.01);

    // The target is taken before g is fitted to itself, since the fit rewrites g's offsets.
    const auto self = Mapped(g, points);
    const kvrTransformBase* itself[1] = {&g};
    EXPECT_LT(g.ApproximateFFD(itself, 1, 1, 0.001f), 0.001f);
    EXPECT_LT(MeanDistance(Mapped(g, points), self), 0.003);
    EXPECT_LT(LargestDistance(Mapped(g, points), self), 0.005);
}
} // namespace
