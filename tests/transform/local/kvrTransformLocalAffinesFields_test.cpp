// Deformation fields of locally affine transformations: both schemes, forward
// and inverse, on exactly the given grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrLocalAffinesTestSupport.h"
#include "kvrLocalTestHelpers.h"
#include "kvrFieldPowerTestSupport.h"
#include "kvrTransformFields.h"

using fieldpower::Distance3;
using fieldpower::Map;

namespace
{
enum Scheme
{
    kLarm,
    kLarmInverse,
    kClassam,
    kClassamInverse
};
const Scheme kSchemes[] = {kLarm, kLarmInverse, kClassam, kClassamInverse};
const char* const kSchemeNames[] = {"LARM", "LARM inverse", "CLASSAM", "CLASSAM inverse"};

bool IsInverse(Scheme s) { return s == kLarmInverse || s == kClassamInverse; }

std::unique_ptr<kvrTransformFields> Field(const kvrTransformLocalAffines& t, Scheme s, const kvrImageInfo* grid, int n)
{
    switch (s)
    {
    case kLarm:
        return std::unique_ptr<kvrTransformFields>(t.ComputeDeformationFieldByLARM(grid, n));
    case kLarmInverse:
        return std::unique_ptr<kvrTransformFields>(t.ComputeInvertDeformationByLARM(grid, n));
    case kClassam:
        return std::unique_ptr<kvrTransformFields>(t.ComputeDeformationFieldByCLASSAM(grid, n, 0.0f));
    default:
        return std::unique_ptr<kvrTransformFields>(t.ComputeInvertDeformationByCLASSAM(grid, n, 0.0f));
    }
}

// The field lies on exactly the given grid: dimension, sizes, spacings and
// the world positions of its first and last voxel.
void ExpectOnGrid(kvrTransformFields& field, const kvrImageInfo& grid)
{
    const kvrImageInfo* f = field.GetTransformFieldImages()[0].GetImageInfo();
    ASSERT_EQ(f->iDimension, grid.iDimension);
    for (int a = 0; a < grid.iDimension; ++a)
    {
        EXPECT_EQ(f->iSize[a], grid.iSize[a]) << "axis " << a;
        EXPECT_FLOAT_EQ(f->fSpacing[a], grid.fSpacing[a]) << "axis " << a;
    }
    for (int corner = 0; corner < 2; ++corner)
    {
        float p[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
        for (int a = 0; a < 3; ++a)
            p[a] = q[a] = corner ? static_cast<float>(grid.iSize[a] - 1) : 0.0f;
        grid.ImageToWorld(p);
        f->ImageToWorld(q);
        EXPECT_LT(Distance3(p, q), 1e-3f) << "corner " << corner;
    }
}

// Two boxes of a small axis-aligned grid (2 mm, world = 2 * index).
const int kSmallSize[3] = {26, 20, 18};
const float kSmallSpacing[3] = {2.0f, 2.0f, 2.0f};
const int kBoxLo[2][3] = {{3, 3, 3}, {17, 3, 3}};
const int kBoxHi[2][3] = {{11, 16, 14}, {22, 16, 14}};

bool InBox(int i, int x, int y, int z)
{
    const int g[3] = {x, y, z};
    for (int a = 0; a < 3; ++a)
        if (g[a] < kBoxLo[i][a] || g[a] > kBoxHi[i][a])
            return false;
    return true;
}

// Field grids of the small cases: the region grid itself, and a 0.7 mm grid
// whose extent is no whole number of spacings in float.
std::vector<kvrImageInfo> SmallFieldGrids()
{
    const float zero[3] = {0, 0, 0};
    const int fineSize[3] = {30, 30, 20};
    const float fine[3] = {0.7f, 0.7f, 0.7f};
    const float fineOffset[3] = {5.3f, 6.1f, 7.2f};
    return {localtest::MakeGrid(3, kSmallSize, kSmallSpacing, zero),
            localtest::MakeGrid(3, fineSize, fine, fineOffset)};
}
} // namespace

// n below 1, missing regions or distance maps give null; identity locals a
// zero field; a translation t of one region gives t forward and -t inverse
// inside it. LARM carries the region with its points, so at the region's far
// edge (where the first half-step leaves the region) it still gives exactly
// t forward and -t back from the translated edge.
TEST(LocalAffineFields, SmallCasesOnEveryGrid)
{
    const float zero[3] = {0, 0, 0};
    const kvrImageInfo regionGrid = localtest::MakeGrid(3, kSmallSize, kSmallSpacing, zero);
    localtest::Regions regions(2, regionGrid, [](int i, int x, int y, int z) { return InBox(i, x, y, z); });
    const float t[3] = {4.0f, -4.0f, 4.0f}; // half of it is one voxel per axis
    for (const kvrImageInfo& grid : SmallFieldGrids())
    {
        SCOPED_TRACE(testing::Message() << "field spacing " << grid.fSpacing[0]);
        auto identity = localtest::MakeLocal(regions, 3, [](int, kvrTransformAffine&) {});
        auto shifted = localtest::MakeLocal(regions, 3, [&](int i, kvrTransformAffine& a) {
            if (i == 0)
                localtest::SetTranslation(a, 3, t[0], t[1], t[2]);
        });
        kvrTransformLocalAffines unprepared;
        unprepared.SetDimension(3);
        unprepared.SetNoOfLocalAffines(2);
        kvrTransformLocalAffines noRegions;
        noRegions.SetNoOfLocalAffines(2);
        for (Scheme s : kSchemes)
        {
            SCOPED_TRACE(kSchemeNames[s]);
            EXPECT_EQ(Field(*identity, s, &grid, 0), nullptr);
            EXPECT_EQ(Field(*identity, s, &grid, -1), nullptr);
            EXPECT_EQ(Field(*identity, s, nullptr, 1), nullptr);
            EXPECT_EQ(Field(noRegions, s, &grid, 1), nullptr);
            unprepared.SetLocalRegions(regions.Images());
            testing::internal::CaptureStderr();
            EXPECT_EQ(Field(unprepared, s, &grid, 1), nullptr);
            EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);

            auto zeroField = Field(*identity, s, &grid, 2);
            ASSERT_NE(zeroField, nullptr);
            ExpectOnGrid(*zeroField, grid);
            float largest = 0;
            for (int d = 0; d < 3; ++d)
            {
                const kvrImageDataT<float>& c = zeroField->GetTransformFieldImages()[d];
                for (std::int64_t k = 0; k < c.GetNumberOfPixels(); ++k)
                    largest = std::max(largest, std::fabs(c.GetImageData(static_cast<int>(k))));
            }
            EXPECT_LT(largest, 1e-4f);

            auto moved = Field(*shifted, s, &grid, 1);
            ASSERT_NE(moved, nullptr);
            ExpectOnGrid(*moved, grid);
            const float sign = IsInverse(s) ? -1.0f : 1.0f;
            int checked = 0;
            fieldpower::ForEachVoxel(grid, [&](const float* p) {
                // Start of the walk: p forward, p + t for the inverse.
                float start[4] = {p[0], p[1], p[2], 0.0f};
                if (IsInverse(s))
                    for (int a = 0; a < 3; ++a)
                        start[a] -= t[a];
                float g[4] = {start[0], start[1], start[2], 0.0f};
                regionGrid.WorldToImage(g);
                // Deep inside box 0 along the whole path, or (LARM) anywhere in it.
                bool deep = true, inside = true;
                for (int a = 0; a < 3; ++a)
                {
                    const float lo = static_cast<float>(kBoxLo[0][a]), hi = static_cast<float>(kBoxHi[0][a]);
                    inside = inside && std::fabs(g[a] - std::round(g[a])) < 1e-3f && g[a] >= lo && g[a] <= hi;
                    deep = deep && g[a] >= lo + 3 && g[a] <= hi - 3;
                }
                const bool larm = s == kLarm || s == kLarmInverse;
                if (!(deep || (larm && inside)))
                    return;
                float q[4];
                Map(*moved, p, q);
                for (int a = 0; a < 3; ++a)
                    EXPECT_NEAR(q[a] - p[a], sign * t[a], 1e-3f) << "at " << p[0] << "," << p[1] << "," << p[2];
                ++checked;
            });
            EXPECT_GT(checked, 20);
        }
    }
}

namespace
{
// Two separated boxes of voxels on t1's grid (whose x axis runs against world
// x and whose y and z axes are swapped in the world), with distinct small
// local affines about the boxes' centres and a non-identity global affine.
struct HeadTwoRegions
{
    kvrImageDataT<short> t1;
    std::unique_ptr<localtest::Regions> regions;
    std::unique_ptr<kvrTransformLocalAffines> transform;
    int lo[2][3] = {{16, 30, 12}, {72, 30, 12}};
    int hi[2][3] = {{56, 95, 48}, {112, 95, 48}};

    void SetUp()
    {
        ASSERT_TRUE(kvr::OpenImage(&t1, localtest::HeadImage("t1.nii.gz")));
        regions.reset(new localtest::Regions(2, *t1.GetImageInfo(), [this](int i, int x, int y, int z) {
            return x >= lo[i][0] && x <= hi[i][0] && y >= lo[i][1] && y <= hi[i][1] && z >= lo[i][2] &&
                   z <= hi[i][2];
        }));
        transform = localtest::MakeLocal(*regions, 3, [this](int i, kvrTransformAffine& a) {
            float centre[4] = {0.5f * (lo[i][0] + hi[i][0]), 0.5f * (lo[i][1] + hi[i][1]),
                               0.5f * (lo[i][2] + hi[i][2]), 0.0f};
            t1.ImageToWorld(centre);
            const float k = i == 0 ? 1.0f : -0.8f;
            const float rotation[4] = {1.0f * k, -0.8f * k, 1.2f * k, 0};
            const float scaling[4] = {1.0f + 0.01f * k, 1.0f - 0.012f * k, 1.0f + 0.015f * k, 1};
            const float translation[4] = {0.8f * k, -0.6f + 0.3f * i, 0.5f * k, 0};
            a.SetCenter(centre);
            a.SetRotation(rotation);
            a.SetScaling(scaling);
            a.SetTranslation(translation);
            ASSERT_TRUE(a.UpdateAffineParameterAndMatrix());
        });
        float centre[4] = {64, 64, 31, 0};
        t1.ImageToWorld(centre);
        const float rotation[4] = {2.0f, -1.5f, 3.0f, 0}, translation[4] = {3.0f, -2.0f, 1.5f, 0};
        transform->SetCenter(centre);
        transform->SetRotation(rotation);
        transform->SetTranslation(translation);
        ASSERT_TRUE(transform->kvrTransformAffine::UpdateAffineParameterAndMatrix());
    }

    // Distance (mm) of a world point inside box i: the smallest distance to
    // its faces (negative outside).
    float Depth(int i, const float* world) const
    {
        float g[4] = {world[0], world[1], world[2], 0};
        t1.GetImageInfo()->WorldToImage(g);
        float depth = 1e30f;
        for (int a = 0; a < 3; ++a)
        {
            const float s = t1.GetImageSpacing()[a];
            depth = std::min(depth, std::min(g[a] - lo[i][a], hi[i][a] - g[a]) * s);
        }
        return depth;
    }
};

// A 0.7 mm grid with t1's orientation over a part of the first box.
kvrImageInfo FineGridOverBox(const kvrImageInfo& t1)
{
    kvrImageInfo info = t1;
    const int lower[4] = {-20, -35, -15, 0};
    const int upper[4] = {-(t1.iSize[0] - 1 - 44), -(t1.iSize[1] - 1 - 59), -(t1.iSize[2] - 1 - 27), 0};
    EXPECT_TRUE(info.UpdateImageInfoByExtendRoi(lower, upper));
    const float fine[4] = {0.7f, 0.7f, 0.7f, 1.0f};
    EXPECT_TRUE(info.UpdateImageInfoUsingNewSpacing(fine));
    return info;
}
} // namespace

// On points whose whole path stays inside their region (and the grid), both
// schemes' forward fields equal the transformation's own mapping, and the
// inverse field undoes the forward field; on t1's grid and on a 0.7 mm grid.
TEST(LocalAffineFields, TwoRegionsOnHeadGridMatchTheMappingAndInvert)
{
    HeadTwoRegions head;
    head.SetUp();
    if (HasFatalFailure())
        return;
    const kvrTransformLocalAffines& T = *head.transform;
    const kvrImageInfo grids[2] = {*head.t1.GetImageInfo(), FineGridOverBox(*head.t1.GetImageInfo())};
    for (const kvrImageInfo& grid : grids)
    {
        SCOPED_TRACE(testing::Message() << "field spacing " << grid.fSpacing[0]);
        const Scheme forward[2] = {kLarm, kClassam};
        for (int scheme = 0; scheme < 2; ++scheme)
        {
            SCOPED_TRACE(kSchemeNames[forward[scheme]]);
            auto F = Field(T, forward[scheme], &grid, 1);
            auto I = Field(T, static_cast<Scheme>(forward[scheme] + 1), &grid, 1);
            ASSERT_NE(F, nullptr);
            ASSERT_NE(I, nullptr);
            ExpectOnGrid(*F, grid);
            ExpectOnGrid(*I, grid);
            float worstForward = 0, worstRoundTrip = 0;
            int checked = 0, index = 0;
            fieldpower::ForEachVoxel(grid, [&](const float* p) {
                if (index++ % 5 != 0 || !fieldpower::InsideBy(grid, p, 2.0f))
                    return;
                // The path p -> L_i p (and its neighbourhood) lies deep in region i.
                int region = -1;
                for (int i = 0; i < 2; ++i)
                {
                    float l[4];
                    localtest::Apply(*T.GetLocalAffines()[i], p, l);
                    if (head.Depth(i, p) > 8.0f && head.Depth(i, l) > 8.0f)
                        region = i;
                }
                if (region < 0)
                    return;
                float expected[4], q[4], back[4];
                Map(T, p, expected);
                Map(*F, p, q);
                if (!fieldpower::InsideBy(grid, q, 2.0f))
                    return;
                Map(*I, q, back);
                worstForward = std::max(worstForward, Distance3(q, expected));
                worstRoundTrip = std::max(worstRoundTrip, Distance3(back, p));
                ++checked;
            });
            EXPECT_GT(checked, 1000);
            EXPECT_LT(worstForward, 0.002f);
            EXPECT_LT(worstRoundTrip, 0.05f);
        }
    }
}

// CLASSAM takes the locals and the global affine out of the object during the
// call and puts them back bit for bit, also when a square root fails (a
// negative scaling has no real root); so does LARM, which works on a copy.
TEST(LocalAffineFields, ObjectUnchangedAlsoAfterAFailedSquareRoot)
{
    const float zero[3] = {0, 0, 0};
    const kvrImageInfo grid = localtest::MakeGrid(3, kSmallSize, kSmallSpacing, zero);
    localtest::Regions regions(2, grid, [](int i, int x, int y, int z) { return InBox(i, x, y, z); });
    auto T = localtest::MakeLocal(regions, 3, [](int i, kvrTransformAffine& a) { localtest::SetAffine(a, 3, 0.4f + i); });
    localtest::SetAffine(*T, 3, 0.7f);
    ASSERT_TRUE(T->kvrTransformAffine::UpdateAffineParameterAndMatrix());
    const std::vector<std::uint32_t> before = localtest::Bits(*T);
    const kvrTransformAffine* const objects[2] = {T->GetLocalAffines()[0], T->GetLocalAffines()[1]};
    for (Scheme s : kSchemes)
    {
        SCOPED_TRACE(kSchemeNames[s]);
        EXPECT_NE(Field(*T, s, &grid, 2), nullptr);
        EXPECT_EQ(localtest::Bits(*T), before);
    }

    const float mirrored[4] = {-1.0f, 1.0f, 1.0f, 1.0f};
    T->GetLocalAffines()[1]->SetScaling(mirrored);
    ASSERT_TRUE(T->GetLocalAffines()[1]->UpdateAffineParameterAndMatrix());
    const std::vector<std::uint32_t> failing = localtest::Bits(*T);
    const char* const message[4] = {"error: square root affine transformation fail in localaffine\n",
                                    "error: square root affine transformation fail in localaffine\n",
                                    "error: square root affine transformation fail in localaffine\n",
                                    "error: squareroot affine transformation fail !!!!!!!!!!!!!\n"};
    for (Scheme s : kSchemes)
    {
        SCOPED_TRACE(kSchemeNames[s]);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Field(*T, s, &grid, 1), nullptr);
        // The matrix square root explains itself first; the scheme's line ends it.
        const std::string text = testing::internal::GetCapturedStderr();
        const std::string expected = message[s];
        ASSERT_GE(text.size(), expected.size());
        EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
        EXPECT_TRUE(text.size() == expected.size() || text[text.size() - expected.size() - 1] == '\n');
        EXPECT_EQ(localtest::Bits(*T), failing);
        EXPECT_EQ(T->GetLocalAffines()[0], objects[0]);
        EXPECT_EQ(T->GetLocalAffines()[1], objects[1]);
    }
}
