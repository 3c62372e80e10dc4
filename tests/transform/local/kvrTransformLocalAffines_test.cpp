// Locally affine transformations: distance maps, the blends, their Jacobians
// and scans, overlap exclusion, copies and the "AFFS" text with ROI and names.

#include <gtest/gtest.h>


#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "../affine/kvrAffineTestHelpers.h"
#include "kvrImageIO.h"
#include "kvrLocalAffinesTestSupport.h"
#include "kvrTransformFactory.h"
#include "kvrUtil.h"

using localtest::Apply;
using localtest::MakeGrid;
using localtest::MakeLocal;
using localtest::Regions;

namespace
{
// Fixture for every test here: it silences the program's verbose output for the test's duration
// and restores the earlier global setting afterwards, so tests do not depend on one another's
// verbosity.
class Quiet : public ::testing::Test
{
protected:
    // The global is saved before it is zeroed so TearDown puts back whatever value was there; the
    // default of 1 matters only if SetUp never ran.
    void SetUp() override
    {
        saved_ = glbVerboseOutput;
        glbVerboseOutput = 0;
    }
    void TearDown() override { glbVerboseOutput = saved_; }
    int saved_ = 1;
};

// 2-D grid 21 x 11, 2 x 1 mm, voxel 0 at the origin.
kvrImageInfo Grid2D(bool flipX = false)
{
    // With 21 columns at 2 mm the grid spans world x 0 to 40 mm and y 0 to 10 mm; with flipX the
    // offset moves to 40 mm, so voxel column 0 sits at x = 40 and the columns run back toward 0.
    const int size[2] = {21, 11};
    const float spacing[2] = {2.0f, 1.0f};
    const float offset[2] = {flipX ? 40.0f : 0.0f, 0.0f};
    return MakeGrid(2, size, spacing, offset, flipX);
}

// Two regions: the first and the last column.
bool Columns(int i, int x, int, int) { return i == 0 ? x == 0 : x == 20; }

// Compares only x, y and z; the fourth coordinate is left to the callers, which check it
// separately where it matters.
void ExpectPoint(const float* got, const float* expected, float tolerance, const char* what)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], expected[k], tolerance) << what << " coordinate " << k;
}
} // namespace

// ---- distance maps ----------------------------------------------------------------

TEST_F(Quiet, DistanceMapsEqualBruteForceOnAnisotropicGrids)
{
    // One grid per dimension; the 2-D case has a z size of 1, so its loops see the single slice z
    // = 0.
    struct Case
    {
        int dim;
        int size[3];
        float spacing[3];
    };
    // The spacings differ per axis, so a distance map computed in voxels instead of millimetres
    // would not match the brute-force reference.
    const Case cases[] = {{2, {13, 9, 1}, {1.5f, 0.7f, 1.0f}}, {3, {9, 7, 6}, {1.2f, 0.8f, 2.5f}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.dim);
        // A non-zero offset shifts the world origin, which must not change distances measured
        // between voxels of the same grid.
        const float offset[3] = {-3.0f, 4.0f, 1.0f};
        const kvrImageInfo grid = MakeGrid(c.dim, c.size, c.spacing, offset);
        // Region 0 is a few isolated voxels (in 2-D z is always 0, so z <= 1 holds); region 1 is
        // the diagonal plane x + y + z = 9, which gives distances along every axis.
        Regions regions(2, grid, [](int i, int x, int y, int z) {
            return i == 0 ? (x == 2 && y == 3 && z <= 1) || (x == 7 && y == 1) : (x + y + z == 9);
        });
        // Identity locals, since the distance maps depend only on the region images and not on the
        // affines.
        auto t = MakeLocal(regions, c.dim, [&](int, kvrTransformAffine& a) { a.SetDimension(c.dim); });
        for (int i = 0; i < 2; ++i)
        {
            // Every voxel of each map must equal the brute-force distance to its own region within
            // 1e-4 mm.
            const kvrImageDataT<float>* map = t->GetDistanceMap(i);
            ASSERT_FALSE(map->IsEmpty());
            for (int z = 0; z < grid.iSize[2]; ++z)
                for (int y = 0; y < grid.iSize[1]; ++y)
                    for (int x = 0; x < grid.iSize[0]; ++x)
                        EXPECT_NEAR(map->GetPixelGreyscale(x, y, z, 0),
                                    localtest::BruteDistance(regions.Images()[i], x, y, z), 1e-4f)
                            << i << " at " << x << "," << y << "," << z;
        }
    }
}

// Region 1 is rebuilt on a 20-column grid while region 0 keeps 21 columns; computing the maps must
// refuse the mismatch and print an "error: " line rather than mix two grids.
TEST_F(Quiet, DistanceMapsRefuseRegionsOffTheFirstRegionsGrid)
{
    const kvrImageInfo grid = Grid2D();
    Regions regions(2, grid, Columns);
    const int otherSize[2] = {20, 11};
    const float spacing[2] = {2.0f, 1.0f};
    const float offset[2] = {0, 0};
    const kvrImageInfo other = MakeGrid(2, otherSize, spacing, offset);
    // NewImage replaces region 1's image with one on the other grid; the Regions object still owns
    // it.
    ASSERT_TRUE(regions.Images()[1].NewImage(&other));
    kvrTransformLocalAffines t;
    t.SetDimension(2);
    ASSERT_TRUE(t.SetNoOfLocalAffines(2));
    t.SetLocalRegions(regions.Images());
    // Standard error is captured so the test can check that the refusal is reported, not just
    // returned.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.PreComputeDistance2WeightAndSetModel());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    // No region images at all.
    kvrTransformLocalAffines u;
    // u has one local but no region images were ever set, which must also fail with an error.
    ASSERT_TRUE(u.SetNoOfLocalAffines(1));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(u.PreComputeDistance2WeightAndSetModel());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}

// ---- mapping ---------------------------------------------------------------------

TEST_F(Quiet, MappingEdgeCases)
{
    // Four cases pick the blending rule from where the point lies: inside one region, inside two,
    // equidistant from two, and outside the image.
    const kvrImageInfo grid = Grid2D();
    // Four regions: first column, last column, a block in the middle, and the
    // last two columns (overlapping region 1).
    Regions four(4, grid, [](int i, int x, int y, int) {
        // Region 3 covers columns 19 and 20, so it shares column 20 with region 1; that overlap
        // drives the lower-index rule below.
        switch (i)
        {
        case 0: return x == 0;
        case 1: return x == 20;
        case 2: return x >= 8 && x <= 9 && y >= 4 && y <= 5;
        default: return x >= 19;
        }
    });
    // Local i gets the parameter 1 + i, so each local maps points differently and the cases can
    // tell which one was used.
    auto t4 = MakeLocal(four, 2, [](int i, kvrTransformAffine& a) { localtest::SetAffine(a, 2, 1.0f + i); });
    // The transform's own affine acts after the blend: the full mapping is this global affine
    // applied to the blended point, as checked at the end of the loop.
    localtest::SetAffine(*t4, 2, -0.5f); // the global affine
    Regions two(2, grid, Columns);
    // Two locals with parameters 1 and -2, one per border column, for the averaging and outside
    // cases.
    auto t2 = MakeLocal(two, 2, [](int i, kvrTransformAffine& a) { localtest::SetAffine(a, 2, i == 0 ? 1.0f : -2.0f); });
    kvrTransformAffine** L4 = t4->GetLocalAffines();
    kvrTransformAffine** L2 = t2->GetLocalAffines();

    // Each case holds a point and the expected result of the blend alone, before the global
    // affine.
    struct Case
    {
        const char* name;
        kvrTransformLocalAffines* t;
        float p[4];
        std::function<void(const float*, float*)> expected; // of the blend alone
    };
    // Worked examples with 2 x 1 mm voxels: (16.5, 4.5) mm is voxel (8.25, 4.5), inside the block
    // of region 2 only; (40, 5) is column 20, in regions 1 and 3; (20, 3) is column 10, 20 mm from
    // x = 0 and 20 mm from x = 40; (-10, 5) is 10 mm before column 0.
    const Case cases[] = {
        {"inside region 2 only", t4.get(), {16.5f, 4.5f, 0, 0}, [&](const float* p, float* q) { Apply(*L4[2], p, q); }},
        {"inside regions 1 and 3: the lower index", t4.get(), {40.0f, 5.0f, 0, 0},
         [&](const float* p, float* q) { Apply(*L4[1], p, q); }},
        {"equidistant from two regions: the average", t2.get(), {20.0f, 3.0f, 0, 0},
         [&](const float* p, float* q) {
             // Equal distances give equal weights, so the blend is the plain mean of the two
             // locals' results.
             float a[4], b[4];
             Apply(*L2[0], p, a);
             Apply(*L2[1], p, b);
             for (int k = 0; k < 3; ++k)
                 q[k] = 0.5f * (a[k] + b[k]);
         }},
        {"10 mm outside beside a border region", t2.get(), {-10.0f, 5.0f, 0, 0},
         [&](const float* p, float* q) {
             // Outside the image the weights are inverse distances: 10 mm to column 0 and 50 mm to
             // column 20, so the weights are 0.1 and 0.02 and local 0 takes 0.1 / 0.12, about 83
             // percent.
             float a[4], b[4];
             Apply(*L2[0], p, a);
             Apply(*L2[1], p, b);
             // The 40 is the width of the image, from column 0 at x = 0 to column 20 at x = 40.
             const float w0 = 1.0f / 10.0f, w1 = 1.0f / (40.0f + 10.0f);
             for (int k = 0; k < 3; ++k)
                 q[k] = (w0 * a[k] + w1 * b[k]) / (w0 + w1);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        float blend[4], expected[4], full[4], expectedFull[4];
        c.t->LocalTransformWorldToWorld(c.p, blend);
        c.expected(c.p, expected);
        ExpectPoint(blend, expected, 1e-4f, "blend");
        // The fourth coordinate must pass through the blend unchanged.
        EXPECT_EQ(blend[3], c.p[3]);
        c.t->TransformWorldToWorld(c.p, full);
        // The expected full result applies the global affine of t to the blended point.
        Apply(*c.t, blend, expectedFull);
        ExpectPoint(full, expectedFull, 1e-5f, "with the global affine");
    }
    // Inside a region the local is applied exactly.
    const float p[4] = {16.5f, 4.5f, 0, 0};
    float q[4], r[4];
    t4->LocalTransformWorldToWorld(p, q);
    Apply(*L4[2], p, r);
    EXPECT_EQ(q[0], r[0]);
    EXPECT_EQ(q[1], r[1]);

    // Without local affines: the global affine alone.
    kvrTransformLocalAffines none;
    localtest::SetAffine(none, 2, 1.5f);
    const float s[4] = {3, 4, 0, 0};
    float u[4], v[4];
    none.LocalTransformWorldToWorld(s, u);
    EXPECT_EQ(u[0], 3.0f);
    EXPECT_EQ(u[1], 4.0f);
    none.TransformWorldToWorld(s, u);
    Apply(none, s, v);
    ExpectPoint(u, v, 0.0f, "no locals");
    // Without locals the Jacobian call returns false.
    EXPECT_FALSE(none.GetJacobianMatrixWorld(s, u));
}

TEST_F(Quiet, OutlierExtensionAndTheRegionOfInterest)
{
    // Both grid directions are run, since "nearest image point" and the flipped column order
    // interact.
    for (bool flip : {false, true})
    {
        SCOPED_TRACE(flip ? "grid against world x" : "grid along world x");
        const kvrImageInfo grid = Grid2D(flip);
        Regions two(2, grid, Columns);
        // Local 0 translates by (3, 2) and local 1 by (-1, 2), so the x displacement shows which
        // border region supplied it.
        auto t = MakeLocal(two, 2, [](int i, kvrTransformAffine& a) {
            localtest::SetTranslation(a, 2, i == 0 ? 3.0f : -1.0f, 2.0f, 0.0f);
        });
        // The ROI runs from -20 to 60 mm in x and -20 to 30 mm in y, a 20 mm margin around the 0
        // to 40 by 0 to 10 mm image.
        const float from[2] = {-20.0f, -20.0f}, to[2] = {60.0f, 30.0f};
        // The third argument is the dimension; only two corner coordinates are given per corner.
        ASSERT_TRUE(t->SetWorldRoi(from, to, 2));
        float roiFrom[4], roiTo[4];
        EXPECT_TRUE(t->GetWorldRoi(roiFrom, roiTo));
        // The read-back corner keeps the y value exactly as it was set.
        EXPECT_EQ(roiTo[1], 30.0f);
        // Inside the ROI, beside the image: the displacement of the nearest
        // image point (a border voxel of a region: its local's translation).
        const float beside[4] = {flip ? 50.0f : -10.0f, 5.0f, 0, 0};
        const float translation = 3.0f; // region 0 holds grid column 0, the near border either way
        // The point is inside the ROI but outside the image, so it is not in the interpolation
        // region.
        EXPECT_FALSE(t->WithinInterpolateRegionWorld(beside));
        float q[4];
        // The outlier mapping carries the displacement of the nearest image point, here a column-0
        // voxel of region 0, giving +3 in x and +2 in y.
        t->LocalTransformWorldToWorldOutlier(beside, q);
        EXPECT_NEAR(q[0], beside[0] + translation, 1e-4f);
        EXPECT_NEAR(q[1], beside[1] + 2.0f, 1e-4f);
        // The affine-results blend gives the same x shift at this point.
        t->LocalTransformWorldToWorldByAffine(beside, q);
        EXPECT_NEAR(q[0], beside[0] + translation, 1e-4f);
        // Outside the ROI: unchanged.
        const float far[4] = {flip ? 70.0f : -30.0f, 5.0f, 0, 0};
        t->LocalTransformWorldToWorldOutlier(far, q);
        EXPECT_EQ(q[0], far[0]);
        EXPECT_EQ(q[1], far[1]);
        // Inside the image and the ROI: within the interpolation region.
        const float inner[4] = {20.0f, 5.0f, 0, 0};
        EXPECT_TRUE(t->WithinInterpolateRegionWorld(inner));
        // At the ROI faces the blend tends to the identity.
        const float roiFrom2[2] = {19.0f, -20.0f}, roiTo2[2] = {60.0f, 30.0f};
        ASSERT_TRUE(t->SetWorldRoi(roiFrom2, roiTo2, 2));
        // 0.001 mm inside the face the blend must be within 0.01 mm of the identity.
        const float nearFace[4] = {19.001f, 5.0f, 0, 0};
        t->LocalTransformWorldToWorld(nearFace, q);
        EXPECT_NEAR(q[0], nearFace[0], 1e-2f);
        EXPECT_NEAR(q[1], nearFace[1], 1e-2f);
    }
    // A fresh transform with no ROI, used for argument checks.
    kvrTransformLocalAffines t;
    const float a[4] = {0, 0, 0, 0};
    testing::internal::CaptureStderr();
    // Dimensions 5 and 0 and a null corner are refused, each with an error line.
    EXPECT_FALSE(t.SetWorldRoi(a, a, 5));
    EXPECT_FALSE(t.SetWorldRoi(a, a, 0));
    EXPECT_FALSE(t.SetWorldRoi(nullptr, a, 2));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    float f[4], g[4];
    // No ROI has been set, so reading it back fails.
    EXPECT_FALSE(t.GetWorldRoi(f, g));
    // Region file-name indices are accepted up to 255; 256 and -1 are refused.
    EXPECT_TRUE(t.SetFileNameOfLocalRegions("x.nii", 255));
    EXPECT_FALSE(t.SetFileNameOfLocalRegions("x.nii", 256));
    EXPECT_FALSE(t.SetFileNameOfLocalRegions("x.nii", -1));
}

// Every local has the same translation, so any weighted blend of their displacements is that
// translation, wherever the point lies.
TEST_F(Quiet, DisplacementBlendMovesByACommonTranslation)
{
    const int size[3] = {12, 10, 8};
    const float spacing[3] = {1.5f, 1.0f, 2.0f};
    const float offset[3] = {0, 0, 0};
    const kvrImageInfo grid = MakeGrid(3, size, spacing, offset);
    // Region 0 is the slab x < 2, region 1 a corner block, region 2 a strip on the top slice; the
    // shapes only set the weights, which cancel here.
    Regions regions(3, grid, [](int i, int x, int y, int z) {
        return i == 0 ? x < 2 : (i == 1 ? (x > 9 && y > 5) : (z == 7 && y < 3));
    });
    auto t = MakeLocal(regions, 3, [](int, kvrTransformAffine& a) { localtest::SetTranslation(a, 3, 2.5f, -1.0f, 0.5f); });
    std::mt19937 rng(7);
    // Sample ranges in mm stay inside the grid, which spans 0 to 16.5, 0 to 9 and 0 to 14 mm; the
    // fixed seed makes the points repeatable.
    std::uniform_real_distribution<float> ux(1.0f, 15.0f), uy(1.0f, 8.0f), uz(1.0f, 13.0f);
    for (int k = 0; k < 20; ++k)
    {
        const float p[4] = {ux(rng), uy(rng), uz(rng), 0.0f};
        float q[4];
        // The displacement blend must move each point by (2.5, -1, 0.5) within 1e-4.
        t->LocalTransformWorldToWorldByDisplace(p, q);
        EXPECT_NEAR(q[0] - p[0], 2.5f, 1e-4f);
        EXPECT_NEAR(q[1] - p[1], -1.0f, 1e-4f);
        EXPECT_NEAR(q[2] - p[2], 0.5f, 1e-4f);
        // The affine-results blend gives the same x shift, since all locals agree.
        t->LocalTransformWorldToWorld(p, q);
        EXPECT_NEAR(q[0] - p[0], 2.5f, 1e-4f);
    }
}

// Mapping without distance maps is treated as misuse: the process exits with code 1 after printing
// a message, so EXPECT_EXIT runs each call in a child process.
TEST_F(Quiet, MappingWithoutDistanceMapsEndsTheProcess)
{
    const kvrImageInfo grid = Grid2D();
    Regions two(2, grid, Columns);
    const float p[4] = {5, 5, 0, 0};
    // Never computed.
    {
        // Regions are set but the maps were never computed.
        kvrTransformLocalAffines t;
        t.SetDimension(2);
        ASSERT_TRUE(t.SetNoOfLocalAffines(2));
        t.SetLocalRegions(two.Images());
        float q[4];
        // The pattern is matched against the printed text, which must match it character for
        // character, including the space before the newline.
        EXPECT_EXIT(
            t.TransformWorldToWorld(p, q),
            ::testing::ExitedWithCode(1),
            "error: misuse kvrTrasnformLocalAffines::LocalTransformWorldToWorld without "
            "PreComputeDistance2WeightAndSetModel \n");
    }
    // A local added after the maps were computed has none.
    {
        // MakeLocal builds two locals with maps; raising the count to three adds a local without
        // one, so both the mapping and the Jacobian end the process.
        auto t = MakeLocal(two, 2, [](int, kvrTransformAffine&) {});
        ASSERT_TRUE(t->SetNoOfLocalAffines(3));
        float q[4];
        EXPECT_EXIT(
            t->LocalTransformWorldToWorld(p, q),
            ::testing::ExitedWithCode(1), "error: misuse kvrTrasnformLocalAffines");
        float J[16];
        EXPECT_EXIT(
            t->GetJacobianMatrixWorld(p, J),
            ::testing::ExitedWithCode(1), "error: misuse kvrTrasnformLocalAffines");
    }
}

// ---- Jacobians ---------------------------------------------------------------------

namespace
{
// Central differences of the affine-results blend, step h (mm).
void NumericJacobian(const kvrTransformLocalAffines& t, const float* p, float h, int axes, float* J)
{
    // Central differences of the affine-results blend: entry (r, c) is the change of output r
    // between p + h and p - h along axis c, divided by 2h; with h = 0.25 mm and f = 3x the result
    // is (0.75 + 0.75) / 0.5 = 3.
    for (int c = 0; c < axes; ++c)
    {
        // Copies of p, one moved up and one down along axis c, so the other coordinates stay
        // fixed.
        float a[4] = {p[0], p[1], p[2], p[3]}, b[4] = {p[0], p[1], p[2], p[3]};
        a[c] += h;
        b[c] -= h;
        float fa[4], fb[4];
        t.LocalTransformWorldToWorldByAffine(a, fa);
        t.LocalTransformWorldToWorldByAffine(b, fb);
        // Only the top-left axes by axes block of the row-major 4 x 4 matrix is filled; the caller
        // zeroes the rest.
        for (int r = 0; r < axes; ++r)
            J[r * 4 + c] = (fa[r] - fb[r]) / (2.0f * h);
    }
}
} // namespace

TEST_F(Quiet, JacobiansAgreeWithCentralDifferences)
{
    // Half-plane regions are checked to 1e-3, discs and balls only to 0.05.
    struct Case
    {
        const char* name;
        int dim;
        bool discs;
        float tolerance;
    };
    const Case cases[] = {{"2-D half planes", 2, false, 1e-3f},
                          {"3-D half planes", 3, false, 1e-3f},
                          {"2-D discs", 2, true, 0.05f},
                          {"3-D balls", 3, true, 0.05f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The 2-D grid has one slice; the 3-D grid has 12.
        const int size[3] = {24, 18, c.dim == 3 ? 12 : 1};
        const float spacing[3] = {1.5f, 1.0f, 2.0f};
        const float offset[3] = {-5.0f, 2.0f, 1.0f};
        const kvrImageInfo grid = MakeGrid(c.dim, size, spacing, offset);
        // Half planes are the columns up to 3 and from 20; discs and balls have a radius of 4 mm
        // (16 = 4 squared) around voxel centres (4, 5, 6) and (19, 12, 6), measured in mm with the
        // spacings 1.5, 1 and 2.
        Regions regions(2, grid, [&](int i, int x, int y, int z) {
            if (!c.discs)
                return i == 0 ? x <= 3 : x >= 20;
            const float cx = i == 0 ? 4.0f : 19.0f, cy = i == 0 ? 5.0f : 12.0f, cz = 6.0f;
            const float dx = (x - cx) * 1.5f, dy = (y - cy) * 1.0f, dz = c.dim == 3 ? (z - cz) * 2.0f : 0.0f;
            return dx * dx + dy * dy + dz * dz <= 16.0f;
        });
        // Locals with parameters 1 and -1.5 differ, so between the regions the blend has a
        // Jacobian unlike either local.
        auto t = MakeLocal(regions, c.dim, [&](int i, kvrTransformAffine& a) { localtest::SetAffine(a, c.dim, i == 0 ? 1.0f : -1.5f); });
        std::mt19937 rng(11);
        // Samples are drawn in voxel units between the regions (x from 7 to 16) and turned into
        // world points before use.
        std::uniform_real_distribution<float> ux(7.0f, 16.0f), uy(3.0f, 14.0f), uz(3.0f, 8.0f);
        for (int k = 0; k < 25; ++k)
        {
            float g[4] = {ux(rng), uy(rng), c.dim == 3 ? uz(rng) : 0.0f, 0.0f};
            grid.ImageToWorld(g);
            // Each sample must lie inside the interpolation region, where the analytic Jacobian
            // applies.
            ASSERT_TRUE(t->WithinInterpolateRegionWorld(g));
            float J[16], N[16] = {};
            ASSERT_TRUE(t->GetLocalAffineJacobianMatrixByWorld(g, J));
            // The analytic matrix is homogeneous, with 1 in its last entry.
            EXPECT_EQ(J[15], 1.0f);
            NumericJacobian(*t, g, 0.25f, c.dim, N);
            // The tolerance scales with max(1, |N|): absolute for small entries, relative for
            // large ones.
            for (int r = 0; r < c.dim; ++r)
                for (int col = 0; col < c.dim; ++col)
                    EXPECT_NEAR(J[r * 4 + col], N[r * 4 + col],
                                c.tolerance * std::max(1.0f, std::fabs(N[r * 4 + col])))
                        << "entry " << r << "," << col << " at point " << k;
        }
        // Inside a region: exactly the local's Jacobian.
        float g[4] = {c.discs ? 4.0f : 1.0f, 5.0f, c.dim == 3 ? 6.0f : 0.0f, 0.0f};
        grid.ImageToWorld(g);
        float J[16], A[16];
        ASSERT_TRUE(t->GetJacobianMatrixWorld(g, J));
        t->GetLocalAffines()[0]->GetJacobianMatrixWorld(g, A);
        // Inside the region the Jacobian must equal local 0's exactly, entry by entry.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(J[i], A[i]) << i;
    }
}

// Two scans of the blend's Jacobian determinant: a random sample over a world box and a walk over
// voxels of a test image.
TEST_F(Quiet, JacobianScans)
{
    const int size[3] = {16, 12, 6};
    const float spacing[3] = {1.5f, 1.0f, 2.0f};
    const float offset[3] = {0, 0, 0};
    const kvrImageInfo grid = MakeGrid(3, size, spacing, offset);
    // Slabs at both ends of x; the middle columns 3 to 12 belong to neither region.
    Regions regions(2, grid, [](int i, int x, int, int) { return i == 0 ? x < 3 : x > 12; });
    auto identity = MakeLocal(regions, 3, [](int, kvrTransformAffine& a) { a.SetDimension(3); });
    auto moving = MakeLocal(regions, 3, [](int i, kvrTransformAffine& a) { localtest::SetAffine(a, 3, i == 0 ? 1.0f : -2.0f); });
    // The box in mm covers the whole grid one voxel per step: 22.5 = 15 x 1.5, 11 = 11 x 1, 10 = 5
    // x 2.
    const float from[4] = {0, 0, 0, 0}, to[4] = {22.5f, 11, 10, 0}, step[4] = {1.5f, 1, 2, 1};
    float max = 0, min = 0;

    // Identity locals: determinants of about 1 in both scans.
    ASSERT_TRUE(identity->GetMinMaxLocalAffineJacobianRandomSample(max, min, from, to, step, 1.0f));
    EXPECT_NEAR(max, 1.0f, 1e-4f);
    EXPECT_NEAR(min, 1.0f, 1e-4f);
    // The test image shares the grid, so its voxel walk visits the same positions as the mm box.
    kvrImageDataT<short> test;
    ASSERT_TRUE(test.NewImage(&grid));
    test.SetImageInfo(&grid);
    // These bounds are in voxels: 15, 11 and 5 are the last indices of the 16 x 12 x 6 grid.
    const float vFrom[4] = {0, 0, 0, 0}, vTo[4] = {15, 11, 5, 0}, vStep[4] = {1, 1, 1, 1};
    EXPECT_NEAR(identity->GetMinLocalAffineJacobianOnTestImage(&test, vFrom, vTo, vStep, nullptr, nullptr), 1.0f, 1e-4f);

    // Portion 1 takes every position: the same extremes each time, and in
    // either order of the box's corners.
    float max1, min1, max2, min2;
    // With portion 1 every position is taken, so repeated scans must agree exactly.
    ASSERT_TRUE(moving->GetMinMaxLocalAffineJacobianRandomSample(max1, min1, from, to, step, 1.0f));
    // The corners are passed in reverse order; the scan must still cover the same box.
    ASSERT_TRUE(moving->GetMinMaxLocalAffineJacobianRandomSample(max2, min2, to, from, step, 1.0f));
    EXPECT_EQ(max1, max2);
    EXPECT_EQ(min1, min2);
    // Differing locals make the determinant vary across the box.
    EXPECT_LT(min1, max1);
    // The test-image scan over the same positions finds the same minimum.
    EXPECT_FLOAT_EQ(moving->GetMinLocalAffineJacobianOnTestImage(&test, vFrom, vTo, vStep, nullptr, nullptr), min1);
    // Portion 0 takes (in practice) nothing.
    ASSERT_TRUE(moving->GetMinMaxLocalAffineJacobianRandomSample(max, min, from, to, step, 0.0f));
    EXPECT_EQ(max, -1e20f);
    EXPECT_EQ(min, 1e20f);
    // A test mask that admits nothing, an empty box, no test image.
    kvrImageDataT<short> emptyMask;
    ASSERT_TRUE(emptyMask.NewImage(&grid));
    emptyMask.SetImageInfo(&grid);
    // When nothing is scanned the test-image scan returns 1e8.
    EXPECT_EQ(moving->GetMinLocalAffineJacobianOnTestImage(&test, vFrom, vTo, vStep, &emptyMask, nullptr), 1e8f);
    // Unlike the random-sample scan, a box whose x runs from 0 down to -1 gives no positions here,
    // and so 1e8.
    const float reversedTo[4] = {-1, 11, 5, 0};
    EXPECT_EQ(moving->GetMinLocalAffineJacobianOnTestImage(&test, vFrom, reversedTo, vStep, nullptr, nullptr), 1e8f);
    // Without a test image the scan returns 1.
    EXPECT_EQ(moving->GetMinLocalAffineJacobianOnTestImage(nullptr, vFrom, vTo, vStep, nullptr, nullptr), 1.0f);

    // Steps that would never end the walk are refused.
    const float badSteps[][4] = {{0, 1, 1, 1}, {1.5f, -1, 2, 1}, {1.5f, 1, NAN, 1}, {1e-30f, 1, 2, 1}};
    for (const auto& s : badSteps)
    {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(moving->GetMinMaxLocalAffineJacobianRandomSample(max, min, from, to, s, 1.0f));
        // The test-image scan refuses the same steps with 1e8 and an error line.
        EXPECT_EQ(moving->GetMinLocalAffineJacobianOnTestImage(&test, vFrom, vTo, s, nullptr, nullptr), 1e8f);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("error: "), std::string::npos);
    }
}

// ---- overlap exclusion ----------------------------------------------------------------

TEST_F(Quiet, OverlapExclusion)
{
    // A unit-spaced grid, so voxel and mm coordinates coincide.
    const int size[3] = {14, 10, 4};
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    const float offset[3] = {0, 0, 0};
    const kvrImageInfo grid = MakeGrid(3, size, spacing, offset);
    // One local: nothing to exclude.
    Regions one(1, grid, [](int, int x, int, int) { return x < 3; });
    auto t1 = MakeLocal(one, 3, [](int, kvrTransformAffine& a) { a.SetDimension(3); });
    // One local cannot overlap another, so the result is -1; the same holds for two locals with no
    // regions set.
    EXPECT_EQ(t1->ExcludeOverlapFromLocalRegionAferTransform(0.5f), -1);
    kvrTransformLocalAffines none;
    ASSERT_TRUE(none.SetNoOfLocalAffines(2));
    EXPECT_EQ(none.ExcludeOverlapFromLocalRegionAferTransform(0.5f), -1);

    // Disjoint and far apart, identity locals: nothing shared.
    Regions apart(2, grid, [](int i, int x, int, int) { return i == 0 ? x < 3 : x > 10; });
    auto t2 = MakeLocal(apart, 3, [](int, kvrTransformAffine& a) { a.SetDimension(3); });
    // Disjoint, far-apart regions under identity locals share nothing: the result is 0 and region
    // voxels stay 1.
    EXPECT_EQ(t2->ExcludeOverlapFromLocalRegionAferTransform(0.5f), 0);
    EXPECT_EQ(apart.Images()[0].GetPixelGreyscale(0, 0, 0, 0), 1);

    // Sharing voxels (column 5): cleared in both, the rest kept.
    Regions shared(2, grid, [](int i, int x, int, int) { return i == 0 ? x <= 5 : x >= 5; });
    auto t3 = MakeLocal(shared, 3, [](int, kvrTransformAffine& a) { a.SetDimension(3); });
    // The shared column is cleared in both images; the neighbouring columns 4 and 6 stay set.
    EXPECT_EQ(t3->ExcludeOverlapFromLocalRegionAferTransform(0.5f), 1);
    for (int y = 0; y < 10; ++y)
    {
        EXPECT_EQ(shared.Images()[0].GetPixelGreyscale(5, y, 1, 0), 0);
        EXPECT_EQ(shared.Images()[1].GetPixelGreyscale(5, y, 1, 0), 0);
        EXPECT_EQ(shared.Images()[0].GetPixelGreyscale(4, y, 1, 0), 1);
        EXPECT_EQ(shared.Images()[1].GetPixelGreyscale(6, y, 1, 0), 1);
    }

    // Disjoint before, overlapping after: local 1 moves its region onto
    // region 0; the source voxels that land twice are cleared.
    Regions moved(2, grid, [](int i, int x, int, int) { return i == 0 ? x < 3 : (x >= 8 && x < 10); });
    auto t4 = MakeLocal(moved, 3, [](int i, kvrTransformAffine& a) {
        localtest::SetTranslation(a, 3, i == 0 ? 0.0f : -8.0f, 0.0f, 0.0f);
    });
    // The result is 1, region 1's voxel 8 is cleared, and region 0's column 2, which nothing lands
    // on, stays set.
    EXPECT_EQ(t4->ExcludeOverlapFromLocalRegionAferTransform(0.5f), 1);
    EXPECT_EQ(moved.Images()[1].GetPixelGreyscale(8, 3, 1, 0), 0);
    EXPECT_EQ(moved.Images()[0].GetPixelGreyscale(2, 3, 1, 0), 1);

    // A local that throws its region beyond int range counts as outside.
    Regions wild(2, grid, [](int i, int x, int, int) { return i == 0 ? x < 3 : x > 10; });
    auto t5 = MakeLocal(wild, 3, [](int i, kvrTransformAffine& a) {
        // A 1e30 mm translation lands beyond the int range; such voxels count as outside, and the
        // result is 0.
        localtest::SetTranslation(a, 3, i == 0 ? 0.0f : 1e30f, 0.0f, 0.0f);
    });
    EXPECT_EQ(t5->ExcludeOverlapFromLocalRegionAferTransform(0.5f), 0);
}

// ---- copies ---------------------------------------------------------------------------

class LocalFiles : public Quiet
{
protected:
    // Builds a path inside the per-test scratch directory, which the fixture holds for the test's
    // lifetime.
    std::string Path(const std::string& name) const { return scratch_.File(name); }
    const kvrtest::ScratchDir scratch_;
};

// Region images are written to files and loaded by the source from those files, so the source owns
// its region copies.
TEST_F(LocalFiles, AClonePointsIntoNothingOfItsSource)
{
    const kvrImageInfo grid = Grid2D();
    Regions two(2, grid, Columns);
    const std::string names[2] = {Path("r0.nii"), Path("r1.nii")};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(kvr::SaveImage<short>(&two.Images()[i], KVR_TYPE_SHORT, names[i]));
    // (17, 3) mm is column 8.5, between the two border columns, so the blend mixes both locals.
    const float p[4] = {17.0f, 3.0f, 0, 0};
    float expected[4], J0[16];
    // A null target makes CloneTo create the object; the test takes ownership below.
    kvrTransformBase* clone = nullptr;
    {
        kvrTransformLocalAffines source;
        source.SetDimension(2);
        ASSERT_TRUE(source.SetNoOfLocalAffines(2));
        localtest::SetAffine(*source.GetLocalAffines()[0], 2, 1.0f);
        localtest::SetAffine(*source.GetLocalAffines()[1], 2, -1.0f);
        ASSERT_TRUE(source.SetFileNameOfLocalRegions(names));
        ASSERT_TRUE(source.SetLocalRegionsFromPreSetFileNames());
        ASSERT_TRUE(source.PreComputeDistance2WeightAndSetModel());
        source.TransformWorldToWorld(p, expected);
        source.GetJacobianMatrixWorld(p, J0);
        source.CloneTo(clone);
        // A source that owns its regions gives the clone its own copies, at a different address.
        EXPECT_NE(static_cast<kvrTransformLocalAffines*>(clone)->GetLocalRegions(), source.GetLocalRegions());
    }
    // The source was destroyed at the end of the block; deleting the files means the clone cannot
    // reload them.
    for (const std::string& n : names)
        std::remove(n.c_str()); // no re-read of the files
    std::unique_ptr<kvrTransformBase> owner(clone);
    auto* c = dynamic_cast<kvrTransformLocalAffines*>(clone);
    ASSERT_NE(c, nullptr);
    float q[4], J[16];
    c->TransformWorldToWorld(p, q);
    // The clone maps and differentiates exactly as the source did, with no tolerance.
    ExpectPoint(q, expected, 0.0f, "clone");
    c->GetJacobianMatrixWorld(p, J);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(J[i], J0[i]);
    // The clone's region 1 still holds column 20.
    EXPECT_EQ(c->GetLocalRegions()[1].GetPixelGreyscale(20, 3, 0, 0), 1);
    // Exclusion runs on the clone's own region copies, which may clear voxels without touching
    // freed memory.
    EXPECT_GE(c->ExcludeOverlapFromLocalRegionAferTransform(0.5f), 0); // on its own region copies

    // Regions owned elsewhere stay shared.
    auto shared = MakeLocal(two, 2, [](int, kvrTransformAffine&) {});
    kvrTransformBase* second = nullptr;
    shared->CloneTo(second);
    std::unique_ptr<kvrTransformBase> owner2(second);
    EXPECT_EQ(static_cast<kvrTransformLocalAffines*>(second)->GetLocalRegions(), two.Images());
    // Cloning into an existing object of the class.
    c->CloneTo(second);
    second->TransformWorldToWorld(p, q);
    ExpectPoint(q, expected, 0.0f, "clone into an existing object");
}

// ---- files -------------------------------------------------------------------------------

TEST_F(LocalFiles, LocalAffineTextsReadBackThroughTheFactory)
{
    // Cases cover dimension, local count, whether an ROI and names are set, and the letter case of
    // the extension.
    struct Case
    {
        int dim, n;
        bool roi, names;
        const char* extension;
    };
    // Every spelling of the "AFFS" extension must select this format in both writing and reading.
    const Case cases[] = {{3, 0, false, false, "AFFS"}, {3, 1, true, false, "affs"}, {3, 3, true, true, "Affs"},
                          {2, 3, false, true, "aFFs"},  {2, 1, true, true, "AFFS"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.dim << "-D, " << c.n << " locals, roi " << c.roi << ", names " << c.names);
        kvrTransformLocalAffines t;
        // The global affine gets parameter 0.5 and local i gets 1 + i, so each block of the text
        // differs.
        localtest::SetAffine(t, c.dim, 0.5f);
        ASSERT_TRUE(t.SetNoOfLocalAffines(c.n));
        for (int i = 0; i < c.n; ++i)
            localtest::SetAffine(*t.GetLocalAffines()[i], c.dim, 1.0f + i);
        if (c.roi)
        {
            // Fractional corners check that the text keeps them through the round trip.
            const float from[4] = {-12.5f, 3.25f, -7.0f, 0}, to[4] = {40.0f, 33.5f, 19.125f, 0};
            ASSERT_TRUE(t.SetWorldRoi(from, to, c.dim));
        }
        for (int i = 0; c.names && i < c.n; ++i)
            ASSERT_TRUE(t.SetFileNameOfLocalRegions("/data/region_" + std::to_string(i) + ".nii.gz", i));
        const std::string file = Path("local." + std::string(c.extension));
        ASSERT_TRUE(kvr::SaveTransform(&t, file.c_str()));
        const std::string first = affinetest::ReadFile(file);
        // The ROI block is always written, even when no ROI was set.
        EXPECT_NE(first.find("# Corner coordinates x y z t, from#\n"), std::string::npos);
        // The names block appears only when names were set and there is at least one local.
        EXPECT_EQ(first.find("# No. of Local Region File Names #") != std::string::npos, c.names && c.n > 0);

        kvrTransformBase* r = nullptr;
        ASSERT_TRUE(kvr::ReadTransformFromFile(r, file));
        std::unique_ptr<kvrTransformBase> owner(r);
        auto* l = dynamic_cast<kvrTransformLocalAffines*>(r);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->GetNoLocalAffines(), c.n);
        EXPECT_EQ(l->HasSetFileNameOfLocalRegions(), c.names && c.n > 0);
        float from[4], to[4];
        // The corners are always read, since they are always written.
        EXPECT_TRUE(l->GetWorldRoi(from, to)); // all eight corner values read
        if (!c.roi)
        {
            // An unset ROI reads back with 1e20 as its x "to" corner.
            EXPECT_EQ(to[0], 1e20f);
        }
        // Printing the read transform must give the written text exactly.
        EXPECT_EQ(l->GetPrintString(), first);
        if (c.names && c.n > 0)
        {
            EXPECT_EQ(l->GetFileNameOfLocalRegions()[c.n - 1], "/data/region_" + std::to_string(c.n - 1) + ".nii.gz");
        }
    }
}

TEST_F(LocalFiles, MissingBlocksAndBadFiles)
{
    kvrTransformLocalAffines t;
    localtest::SetAffine(t, 3, 0.5f);
    ASSERT_TRUE(t.SetNoOfLocalAffines(2));
    for (int i = 0; i < 2; ++i)
    {
        localtest::SetAffine(*t.GetLocalAffines()[i], 3, 1.0f + i);
        ASSERT_TRUE(t.SetFileNameOfLocalRegions("r" + std::to_string(i) + ".nii", i));
    }
    // Text of a 3-D transform with two locals and two region names; the positions below cut it
    // into its blocks.
    const std::string text = t.GetPrintString();
    const size_t roiAt = text.find("# Corner coordinates");
    const size_t namesAt = text.find("# No. of Local Region File Names #");
    ASSERT_NE(roiAt, std::string::npos);
    ASSERT_NE(namesAt, std::string::npos);

    // Without ROI and names blocks: read, ROI unset, no names.
    const std::string bare = Path("bare.affs");
    // Only the text before the ROI block is kept.
    affinetest::WriteFile(bare, text.substr(0, roiAt));
    kvrTransformLocalAffines b;
    // Missing ROI and names blocks are not an error: the ROI stays unset and there are no names.
    ASSERT_TRUE(b.SetTransformFromFile(bare.c_str()));
    float from[4], to[4];
    EXPECT_FALSE(b.GetWorldRoi(from, to));
    EXPECT_FALSE(b.HasSetFileNameOfLocalRegions());
    EXPECT_EQ(b.GetNoLocalAffines(), 2);

    struct Case
    {
        const char* name;
        std::string content;
        std::string error = {}; // when not empty: the error line, after "error: <file>: "
    };
    const Case cases[] = {
        {"corner of nan", text.substr(0, roiAt) + "# Corner coordinates x y z t, from#\n nan\n",
         "Corner coordinates x y z t, from: \"nan\" is not one finite number"},
        // A corner line's first field is the corner: "1 2" is one corner.
        {"corner of two numbers, then nothing", text.substr(0, roiAt) + "# Corner coordinates x y z t, from#\n 1 2\n",
         "Corner coordinates x y z t: the text ends after 1 of 8 corner coordinates"},
        {"corner with a decimal comma", text.substr(0, roiAt) + "# Corner coordinates x y z t, from#\n 1,5 mm\n",
         "Corner coordinates x y z t, from: \"1,5 mm\" is not one finite number"},
        {"corner beyond the float range", text.substr(0, roiAt) + "# from#\n 1\n 2\n 3\n 4\n 1e999\n",
         "Corner coordinates x y z t, to: \"1e999\" is not one finite number"},
        {"corners cut short", text.substr(0, roiAt) + "# from#\n 1\n 2\n 3\n",
         "Corner coordinates x y z t: the text ends after 3 of 8 corner coordinates"},
        {"names count 1.5", text.substr(0, namesAt) + "# No. of Local Region File Names #\n 1.5 \n",
         "No. of Local Region File Names: \"1.5\" is not one whole number"},
        {"cut names block", text.substr(0, text.size() - 8)},
        {"names announced, none given", text.substr(0, text.find("# 0th region file name #"))},
        {"corner not a number", text.substr(0, roiAt) + "# Corner coordinates x y z t, from#\n x\n"},
        {"names count not a number", text.substr(0, namesAt) + "# No. of Local Region File Names #\n two \n"},
        {"cut local", text.substr(0, text.find("# 1th region #") + 60)},
        {"count 257", text.substr(0, text.find("# No. of Local Affine")) + "# No. of Local Affine Transformations #\n 257 \n" +
                          text.substr(text.find("# 0th region #"))},
        {"empty", ""},
    };
    // Every broken text must make the factory fail without replacing or changing the object it was
    // given.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = Path("bad.affs");
        affinetest::WriteFile(file, c.content);
        // A prepared object with a known print string, to show a failed read leaves it as it was.
        kvrTransformBase* r = new kvrTransformLocalAffines();
        localtest::SetAffine(*static_cast<kvrTransformAffine*>(r), 3, 2.0f);
        const std::string before = r->GetPrintString();
        kvrTransformBase* const kept = r;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(kvr::ReadTransformFromFile(r, file));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("error: "), std::string::npos);
        if (!c.error.empty())
        {
            EXPECT_NE(err.find("error: " + file + ": " + c.error + "\n"), std::string::npos) << err;
        }
        // The pointer is kept, not swapped for a new object.
        EXPECT_EQ(r, kept);
        EXPECT_EQ(r->GetPrintString(), before);
        delete r;
    }

    // Single-value lines are read from their first field, the rest ignored;
    // a count may be a whole-valued decimal: this text reads as the written one.
    const size_t firstName = text.find("# 0th region file name #");
    std::string annotated = text.substr(0, roiAt);
    // The ROI block alone, from its first comment line up to the names block.
    std::istringstream block(text.substr(roiAt, namesAt - roiAt));
    for (std::string line; std::getline(block, line);)
        annotated += line + (line.find('#') == std::string::npos ? " mm\n" : "\n");
    // The text resumes at the first region name, skipping the original count line.
    annotated += "# No. of Local Region File Names #\n 2.0 names\n" + text.substr(firstName);
    const std::string file = Path("annotated.affs");
    affinetest::WriteFile(file, annotated);
    kvrTransformLocalAffines a;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(a.SetTransformFromFile(file.c_str()));
    // No warning is printed for trailing words or a whole-valued decimal count.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a.GetPrintString(), text);
}

// ---- real data -------------------------------------------------------------------------------

TEST_F(Quiet, TwoHalvesOfTheHeadWithTheSameAffineMapLikeThatAffine)
{
    // A T1 head and a moved copy of it from the test data directory.
    const std::string dir = std::string(KVR_DATA_DIR) + "/head3d/";
    kvrImageDataT<short> target, source;
    ASSERT_TRUE(kvr::OpenImage<short>(&target, dir + "t1.nii.gz"));
    ASSERT_TRUE(kvr::OpenImage<short>(&source, dir + "t1_moved.nii.gz"));
    // A row-major 4 x 4 affine with its translation in the last column.
    const float truth[16] = {1.042816885f, -0.104667471f, -0.044630928f, 0.097408105f,
                             0.109604471f, 0.961966150f,  -0.074831611f, 13.242881876f,
                             0.054952754f, 0.067571049f,  0.996196923f,  21.442285903f,
                             0.0f,         0.0f,          0.0f,          1.0f};
    kvrTransformMatrix affine;
    ASSERT_TRUE(affine.SetTransformFromMatrix(truth, nullptr, 1e-7f));
    const kvrImageInfo* grid = target.GetImageInfo();
    // The two halves split at column iSize[0] / 2, so every voxel belongs to exactly one region.
    Regions halves(2, *grid, [&](int i, int x, int, int) { return i == 0 ? x < grid->iSize[0] / 2 : x >= grid->iSize[0] / 2; });
    // The global affine is made identity so the transform reduces to the blend, and the locals are
    // set to the truth matrix again afterwards.
    auto t = MakeLocal(halves, 3, [&](int, kvrTransformAffine& a) { a.SetTransformFromMatrix(truth, nullptr, 1e-7f); });
    t->SetTransformIdentity();
    for (int i = 0; i < 2; ++i)
        t->GetLocalAffines()[i]->SetTransformFromMatrix(truth, nullptr, 1e-7f);

    std::mt19937 rng(3);
    // Samples in voxel units reach 5 voxels beyond the grid on each side, so some fall outside the
    // image.
    std::uniform_real_distribution<float> ux(-5.0f, 132.0f), uy(-5.0f, 132.0f), uz(-3.0f, 64.0f);
    for (int k = 0; k < 200; ++k)
    {
        float p[4] = {ux(rng), uy(rng), uz(rng), 0.0f};
        // Inside the grid the Jacobian is analytic; outside it is a central
        // difference over 1 mm of points some 100 mm from the origin.
        const bool inside = p[0] >= 0 && p[0] <= 127 && p[1] >= 0 && p[1] <= 127 && p[2] >= 0 && p[2] <= 61;
        grid->ImageToWorld(p);
        float q[4], r[4];
        t->TransformWorldToWorld(p, q);
        affine.TransformWorldToWorld(p, r);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(q[a], r[a], 2e-6f * (1.0f + std::fabs(r[a]))) << "point " << k;
        float J[16], A[16];
        t->GetJacobianMatrixWorld(p, J);
        affine.GetJacobianMatrixWorld(p, A);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(J[i], A[i], inside ? 1e-5f : 1e-4f) << "point " << k << " entry " << i;
    }

    // Resampling the moved head through the blend and through the affine.
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&source);
    kvrImageDataT<short> viaBlend, viaAffine;
    ASSERT_TRUE(viaBlend.NewImage(grid));
    ASSERT_TRUE(viaAffine.NewImage(grid));
    ASSERT_TRUE(model.BackwardTransformImage(&viaBlend, t.get()));
    ASSERT_TRUE(model.BackwardTransformImage(&viaAffine, &affine));
    int worst = 0;
    // The worst voxel difference may be at most one grey level, allowing for rounding into short.
    for (std::int64_t i = 0; i < viaBlend.GetNumberOfPixels(); ++i)
        worst = std::max(worst, std::abs(viaBlend.GetImageData(static_cast<int>(i)) - viaAffine.GetImageData(static_cast<int>(i))));
    EXPECT_LE(worst, 1);
}
