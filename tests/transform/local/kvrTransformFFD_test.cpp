// The optimised free-form deformation: copies with their references and the
// control-point statuses set from masks and from the derivative.

#include <gtest/gtest.h>

#include <string>

#include "kvrLocalTestHelpers.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMatrix.h"

namespace
{
// A 2-D grid of 6 x 5 points, 10 mm apart, point (i, j) at world (10i, 10j).
void MakeGrid(kvrTransformFFDBase& f)
{
    f.SetDimension(2);
    ASSERT_TRUE(f.MallocForControlPoints(6, 10.0f, 5, 10.0f, 1, 0.0f, 1, 0.0f));
}

// A 50 x 50 mask of 1 mm voxels at the world origin, nonzero for x <= limit.
void MakeMask(kvrImageDataT<short>& mask, int limit)
{
    const int size[4] = {50, 50, 1, 1};
    const float spacing[4] = {1, 1, 1, 1};
    localtest::MakeImage(mask, 2, size, spacing);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x <= limit; ++x)
            mask.SetPixelByGreyscale(x, y, 0, 0, 1);
}

float Status(const kvrTransformFFDBase& s, int x) { return s.GetCtrPntsWithCheck(x, 0, 0, 0)[0]; }

void SetStatus(kvrTransformFFDBase& s, int x, float v)
{
    const float p[2] = {v, v};
    s.SetOffsetOfCtrPnts(p, x, 0, 0, 0);
}

TEST(FFDStatus, MasksSetTheStatusesBeforeTheDerivative)
{
    kvrImageDataT<short> testMask, refMask;
    MakeMask(testMask, 25);
    MakeMask(refMask, 15);
    kvrTransformMatrix shift; // +5 mm along x
    const float m[16] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    shift.SetTransformFromMatrix(m, nullptr, 1e-7f);

    struct Case
    {
        const char* label;
        bool useTest, useRef;
        float expect[6]; // statuses of points x = 0..5 on row 0 afterwards
    };
    // Before: x=0: 0, x=1: -1, x=2: 1, x=3: 1, x=4: 0, x=5: 1 (x=5, at 50 mm,
    // lies beyond both masks).
    const Case cases[] = {
        {"target mask only", true, false, {1, -1, 1, 0, 0, 0}},
        {"both masks", true, true, {1, -1, 0, 0, 0, 0}},
        {"source mask only", false, true, {1, -1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        kvrTransformFFD g;
        MakeGrid(g);
        g.SetFFDMaskImage(c.useTest ? &testMask : nullptr, c.useRef ? &refMask : nullptr);
        kvrTransformFFD status;
        MakeGrid(status);
        const float before[6] = {0, -1, 1, 1, 0, 1};
        for (int x = 0; x < 6; ++x)
            SetStatus(status, x, before[x]);
        ASSERT_TRUE(g.PrePostComputeDeltaCostFunction(&shift, &status, true)) << c.label;
        for (int x = 0; x < 6; ++x)
        {
            EXPECT_EQ(Status(status, x), c.expect[x]) << c.label << " point " << x;
            EXPECT_EQ(status.GetCtrPntsWithCheck(x, 0, 0, 0)[1], c.expect[x]) << c.label << " point " << x;
        }
    }

    // A status deformation on another grid, or none, is refused.
    kvrTransformFFD g;
    MakeGrid(g);
    g.SetFFDMaskImage(&testMask, nullptr);
    kvrTransformFFD other;
    other.SetDimension(2);
    ASSERT_TRUE(other.MallocForControlPoints(5, 10.0f, 6, 10.0f, 1, 0.0f, 1, 0.0f));
    EXPECT_FALSE(g.PrePostComputeDeltaCostFunction(&shift, &other, true));
    EXPECT_EQ(other.GetMaxAbsValueFromParameters(), 0.0f);
    EXPECT_FALSE(g.PrePostComputeDeltaCostFunction(&shift, nullptr, true));
    EXPECT_FALSE(g.PrePostComputeDeltaCostFunction(&shift, &shift, true));
    EXPECT_FALSE(g.MaskFFDCtrPntStatus(&other, nullptr, nullptr, true));
}

TEST(FFDStatus, SmallDerivativesBecomeInactiveAfterTheDerivative)
{
    kvrTransformFFD g; // holds the derivative
    MakeGrid(g);
    kvrTransformFFD status;
    MakeGrid(status);
    const float d0[2] = {4, 0}, d1[2] = {0, -2}, d2[2] = {0.6f, 0.8f};
    g.SetOffsetOfCtrPnts(d0, 0, 0, 0, 0);
    g.SetOffsetOfCtrPnts(d1, 1, 0, 0, 0);
    g.SetOffsetOfCtrPnts(d2, 2, 0, 0, 0);
    for (int x = 0; x < 3; ++x)
        SetStatus(status, x, 1.0f);

    // The default portion (-1) turns the step off.
    EXPECT_FALSE(g.PrePostComputeDeltaCostFunction(&g, &status, false));
    EXPECT_EQ(Status(status, 2), 1.0f);

    g.SetPortionOfPDinfluence(0.5f);
    ASSERT_TRUE(g.PrePostComputeDeltaCostFunction(&g, &status, false));
    EXPECT_EQ(Status(status, 0), 1.0f);
    EXPECT_EQ(Status(status, 1), 1.0f); // 0.5 is not above 0.5
    EXPECT_EQ(Status(status, 2), -1.0f);
    EXPECT_EQ(status.GetCtrPntsWithCheck(2, 0, 0, 0)[1], -1.0f);
    EXPECT_EQ(Status(status, 3), 0.0f);

    // No active point: the warning and false.
    kvrTransformFFD none;
    MakeGrid(none);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(g.PrePostComputeDeltaCostFunction(&g, &none, false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "warning: no actived control point \n");
}

TEST(FFDStatus, CopiesShareTheReferences)
{
    kvrImageDataT<short> mask;
    MakeMask(mask, 10);
    kvrTransformMatrix regrid;
    kvrTransformFFD g;
    MakeGrid(g);
    g.SetParameterValue(7, 2.5f);
    g.SetFFDMaskImage(&mask, nullptr);
    g.SetPortionOfPDinfluence(0.25f);
    g.SetRegriddingdTransform(&regrid);
    kvrTransformBase* copy = nullptr;
    ASSERT_NE(g.CloneTo(copy), nullptr);
    kvrTransformFFD* c = dynamic_cast<kvrTransformFFD*>(copy);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetParameters(7), 2.5f);
    EXPECT_EQ(c->GetPortionOfPDinfluence(), 0.25f);
    EXPECT_EQ(c->GetRegriddingdTransform(), &regrid);
    kvrImageDataT<short>*t = nullptr, *r = &mask;
    c->GetFFDMaskImage(t, r);
    EXPECT_EQ(t, &mask);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(c->GetTransformType(), "FFD");
    delete copy;

    // The gradient layer alone creates nothing.
    kvrTransformBase* none = nullptr;
    EXPECT_EQ(static_cast<const kvrGradientFFDBase&>(g).kvrGradientFFDBase::CloneTo(none), nullptr);
    EXPECT_EQ(none, nullptr);
}
} // namespace
