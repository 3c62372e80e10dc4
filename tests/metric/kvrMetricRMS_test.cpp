// Root mean square metric: values, the per-control-point differences against
// a local measure computed here, the sweep, the gradient of a free-form
// deformation, the specialised walks and the thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricRMS.h"
#include "kvrMetricTestImages.h"
#include "kvrParallel.h"
#include "kvrRegSetup.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMatrix.h"

namespace
{
typedef kvrImageDataT<short> Image;
typedef kvrImageModelingLinearT<short, float> LinearModel;

void Copy(const Image& src, Image& dst)
{
    Image* p = &dst;
    src.CloneTo(p);
}

void Configure(kvrMetricRMS& metric, Image* test, Image* ref, kvrTransformBase* transform, const float* sampling)
{
    LinearModel model;
    metric.SetDimension(test->GetDimension());
    metric.SetImageModelingType(&model, &model);
    metric.SetTransform(transform);
    metric.SetImage(test, ref);
    metric.SetSamplingPhysical(sampling[0], sampling[1], sampling[2], sampling[3]);
}

TEST(RootMeanSquare, ValuesAndWholePixelSampling)
{
    const int size[3] = {12, 10, 6};
    const float spacing[3] = {1, 1, 2};
    Image a, b, offset, mask;
    kvrtest::MakeImage(a, 3, size, spacing, [](int x, int y, int z, int) { return short(x * 7 + y * y - 3 * z); });
    kvrtest::MakeImage(b, 3, size, spacing, [](int x, int y, int z, int) { return short(x * 7 + y * y - 3 * z); });
    kvrtest::MakeImage(offset, 3, size, spacing,
                       [](int x, int y, int z, int) { return short(x * 7 + y * y - 3 * z - 9); });
    kvrtest::MakeImage(mask, 3, size, spacing, [](int x, int, int, int) { return short(x >= 4 ? 1 : 0); });
    kvrTransformMatrix identity;
    const struct
    {
        const char* name;
        Image* ref;
        bool masked;
        float sampling[4];
        int count;
        double value;
    } cases[] = {
        {"identical", &b, false, {1, 1, 2, 1}, 12 * 10 * 6, 0.0},
        {"identical, masked", &b, true, {1, 1, 2, 1}, 8 * 10 * 6, 0.0},
        {"offset", &offset, false, {1, 1, 2, 1}, 12 * 10 * 6, -9.0},
        {"interval 2", &b, false, {2, 1, 2, 1}, 6 * 10 * 6, 0.0},
        // 1.5 and 0.5 pixels advance one pixel each step.
        {"interval 1.5", &b, false, {1.5f, 1, 2, 1}, 12 * 10 * 6, 0.0},
        {"interval 0.5", &offset, false, {0.5f, 0.5f, 1, 1}, 12 * 10 * 6, -9.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrMetricRMS metric;
        Configure(metric, &a, c.ref, &identity, c.sampling);
        if (c.masked)
            metric.SetMaskImage(&mask, nullptr);
        long double value = 1;
        EXPECT_EQ(metric.GetValue(value), c.count);
        EXPECT_EQ(static_cast<double>(value), c.value);
    }
    // Nothing maps inside the reference: no sample, value 0.
    kvrTransformMatrix away;
    const float m[16] = {1, 0, 0, 500, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(away.SetTransformFromMatrix(m, nullptr, 1e-7f));
    kvrMetricRMS metric;
    const float sampling[4] = {1, 1, 2, 1};
    Configure(metric, &a, &b, &away, sampling);
    long double value = 1;
    EXPECT_EQ(metric.GetValue(value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(metric.GetMetricType(), "_RMS__FFD_");
    EXPECT_EQ(static_cast<kvrMetricFFDBase&>(metric).GetMetricType(), "_RMS__FFD_");
}

// The cubic B-spline kernel.
double Kernel(double x)
{
    x = std::fabs(x);
    if (x < 1)
        return (3 * x * x * x - 6 * x * x + 4) / 6;
    if (x < 2)
        return (2 - x) * (2 - x) * (2 - x) / 6;
    return 0;
}

// Trilinear interpolation with positions clamped into the image.
double Trilinear(const Image& image, const float* p)
{
    const int* n = image.GetImageSize();
    double v = 0;
    int i0[3];
    double f[3];
    for (int k = 0; k < 3; ++k)
    {
        const double c = std::min<double>(std::max<double>(p[k], 0.0), n[k] - 1);
        i0[k] = std::min(static_cast<int>(c), std::max(n[k] - 2, 0));
        f[k] = c - i0[k];
    }
    for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
            {
                const int x = std::min(i0[0] + dx, n[0] - 1), y = std::min(i0[1] + dy, n[1] - 1),
                          z = std::min(i0[2] + dz, n[2] - 1);
                const double w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
                v += w * image.GetPixelGreyscale(x, y, z, 0);
            }
    return v;
}

// A world point moved by the control grid: the B-spline sum of the offsets
// of the 4 x 4 x 4 neighbouring nodes, along the grid's axes.
void Deform(const kvrTransformFFDBase& ffd, const float* world, float* out)
{
    float g[4] = {world[0], world[1], world[2], world[3]};
    ffd.WorldToGrid(g);
    float sx, sy, sz, st;
    ffd.GetCtrGridSpacing(sx, sy, sz, st);
    const float s[3] = {sx, sy, sz};
    double d[3] = {0, 0, 0};
    const int bx = static_cast<int>(std::floor(g[0])), by = static_cast<int>(std::floor(g[1])),
              bz = static_cast<int>(std::floor(g[2]));
    for (int k = bz - 1; k <= bz + 2; ++k)
        for (int j = by - 1; j <= by + 2; ++j)
            for (int i = bx - 1; i <= bx + 2; ++i)
            {
                const float* P = ffd.GetCtrPntsWithCheck(i, j, k, 0);
                if (P == nullptr)
                    continue;
                const double w = Kernel(g[0] - i) * Kernel(g[1] - j) * Kernel(g[2] - k);
                for (int m = 0; m < 3; ++m)
                    d[m] += w * P[m];
            }
    float q[4] = {g[0], g[1], g[2], g[3]};
    for (int m = 0; m < 3; ++m)
        q[m] = static_cast<float>(g[m] + d[m] / s[m]);
    ffd.GridToWorld(q);
    for (int m = 0; m < 4; ++m)
        out[m] = q[m];
}

// The head image against itself warped by a smooth deformation; the metric's
// deformation is a 20 mm grid.
class HeadWarp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_test = new Image();
        s_warped = new Image();
        s_ok = kvr::OpenImage(s_test, kvrtest::HeadImage("t1.nii.gz"));
        if (!s_ok)
            return;
        kvrTransformFFD warp;
        warp.SetDimension(3);
        warp.SetImage(s_test, s_test);
        s_ok = warp.MallocForControlPoints(40.0f, 40.0f, 40.0f, 1.0f);
        const int* n = warp.GetCtrGridSize();
        for (int k = 0; k < n[2]; ++k)
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i)
                {
                    const float v[3] = {3.0f * std::sin(0.9f * i + 0.4f * k), 2.5f * std::cos(0.7f * j - 0.3f * i),
                                        2.0f * std::sin(0.5f * k + 0.8f * j)};
                    warp.SetOffsetOfCtrPnts(v, i, j, k, 0);
                }
        Copy(*s_test, *s_warped);
        LinearModel model;
        model.SetImage(s_test);
        s_ok = s_ok && model.BackwardTransformImage(s_warped, &warp);
    }
    static void TearDownTestSuite()
    {
        delete s_test;
        delete s_warped;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ok) << "head image not readable";
        Copy(*s_test, test_);
        Copy(*s_warped, ref_);
        ffd_.SetDimension(3);
        ffd_.SetImage(&test_, &ref_);
        ASSERT_TRUE(ffd_.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f));
        // A deformation part of the way along, so that the gradients vary.
        for (int i = 0; i < ffd_.GetNoParameters(); ++i)
            ffd_.SetParameterValue(i, 0.4f * std::sin(0.37f * i));
        const float sampling[4] = {4, 4, 4, 1};
        Configure(metric_, &test_, &ref_, &ffd_, sampling);
        ASSERT_TRUE(metric_.InitMetricFFDConstant());
    }
    // A step grid of the deformation's layout with `h` at every node inside
    // the index box [lo, hi], 0 elsewhere.
    void Steps(kvrTransformFFD& steps, float h, int lo, int hi)
    {
        kvrTransformBase* p = &steps;
        ffd_.CloneTo(p);
        const int* n = steps.GetCtrGridSize();
        for (int k = 0; k < n[2]; ++k)
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i)
                {
                    const bool in = i >= lo && i <= hi && j >= lo && j <= hi && k >= lo && k <= hi;
                    const float v[3] = {in ? h : 0.0f, in ? h : 0.0f, in ? h : 0.0f};
                    steps.SetOffsetOfCtrPnts(v, i, j, k, 0);
                }
    }
    // A step grid with `h` at the nodes whose indices are all 1 modulo 3
    // (spread over the grid, few of them), 0 elsewhere.
    void SparseSteps(kvrTransformFFD& steps, float h)
    {
        kvrTransformBase* p = &steps;
        ffd_.CloneTo(p);
        const int* n = steps.GetCtrGridSize();
        for (int k = 0; k < n[2]; ++k)
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i)
                {
                    const bool in = i % 3 == 1 && j % 3 == 1 && k % 3 == 1;
                    const float v[3] = {in ? h : 0.0f, in ? h : 0.0f, in ? h : 0.0f};
                    steps.SetOffsetOfCtrPnts(v, i, j, k, 0);
                }
    }
    // The measure over the support region of a node, computed here.
    double LocalRMS(const int* idx)
    {
        float lo[4] = {idx[0] - 2.0f, idx[1] - 2.0f, idx[2] - 2.0f, 0};
        float hi[4] = {idx[0] + 2.0f, idx[1] + 2.0f, idx[2] + 2.0f, 0};
        ffd_.GridToWorld(lo);
        ffd_.GridToWorld(hi);
        test_.WorldToImage(lo);
        test_.WorldToImage(hi);
        const int* n = test_.GetImageSize();
        for (int k = 0; k < 3; ++k)
        {
            if (lo[k] > hi[k])
                std::swap(lo[k], hi[k]);
            lo[k] = std::max(lo[k], 0.0f);
            hi[k] = std::min(hi[k], static_cast<float>(n[k] - 1));
        }
        const float* step = metric_.GetSamplingInterval();
        double sum = 0;
        int count = 0;
        for (float z = lo[2]; z < hi[2]; z += step[2])
            for (float y = lo[1]; y < hi[1]; y += step[1])
                for (float x = lo[0]; x < hi[0]; x += step[0])
                {
                    float p[4] = {x, y, z, 0};
                    float w[4] = {x, y, z, 0};
                    test_.ImageToWorld(w);
                    float q[4];
                    Deform(ffd_, w, q);
                    ref_.WorldToImage(q);
                    if (!ref_.InsideImage(static_cast<const float*>(q)))
                        continue;
                    const double d = Trilinear(test_, p) - Trilinear(ref_, q);
                    sum += d * d;
                    ++count;
                }
        EXPECT_GT(count, 500);
        return -std::sqrt(sum / count);
    }

    static Image* s_test;
    static Image* s_warped;
    static bool s_ok;
    Image test_, ref_;
    kvrTransformFFD ffd_;
    kvrMetricRMS metric_;
};
Image* HeadWarp::s_test = nullptr;
Image* HeadWarp::s_warped = nullptr;
bool HeadWarp::s_ok = false;

TEST_F(HeadWarp, NodeDifferencesMatchALocalMeasureComputedHere)
{
    const float h = 0.5f;
    kvrTransformFFD steps;
    Steps(steps, h, 0, 1000);
    for (const auto& node : std::vector<std::vector<int>>{{4, 5, 3}, {7, 6, 4}, {2, 8, 5}, {9, 4, 2}})
    {
        int idx[4] = {node[0], node[1], node[2], 0};
        SCOPED_TRACE(testing::Message() << "node " << idx[0] << " " << idx[1] << " " << idx[2]);
        long double local = 0;
        const int count = metric_.GetValueByFFDGrid(local, idx);
        EXPECT_GT(count, 500);
        EXPECT_NEAR(static_cast<double>(local), LocalRMS(idx), 2e-4 * std::fabs(LocalRMS(idx)));
        float delta[4] = {0, 0, 0, 0};
        EXPECT_GT(metric_.GetDeltaCostFunctionForFFDGrid(delta, &ffd_, idx, &steps), 0);
        float* P = ffd_.GetCtrPntsWithCheck(idx[0], idx[1], idx[2], 0);
        for (int m = 0; m < 3; ++m)
        {
            const float saved = P[m];
            P[m] = saved + h;
            const double plus = LocalRMS(idx);
            P[m] = saved - h;
            const double minus = LocalRMS(idx);
            P[m] = saved;
            const double fd = (plus - minus) / (2 * h);
            EXPECT_NEAR(delta[m], fd, 2e-3 * std::fabs(fd) + 2e-4) << "component " << m;
        }
    }
}

TEST_F(HeadWarp, SweepGradientImprovesTheValueAndLeavesTheDeformation)
{
    // The nodes of a central block are differenced, the others take the
    // (zero) bending force.
    kvrTransformFFD steps, gradient;
    Steps(steps, 0.5f, 4, 7);
    kvrTransformBase* g = &gradient;
    ffd_.CloneTo(g);
    std::vector<float> before(ffd_.GetNoParameters());
    for (int i = 0; i < ffd_.GetNoParameters(); ++i)
        before[i] = ffd_.GetParameters(i);
    long double v0 = 0;
    ASSERT_GT(metric_.GetValue(v0), 10000);
    ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&gradient, &steps));
    // The deformation is exactly as before.
    for (int i = 0; i < ffd_.GetNoParameters(); ++i)
        ASSERT_EQ(ffd_.GetParameters(i), before[i]) << i;
    // Sweeping into the deformation itself gives the same gradient.
    kvrTransformFFD steps2;
    Steps(steps2, 0.5f, 4, 7);
    ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&ffd_, &steps2));
    for (int i = 0; i < ffd_.GetNoParameters(); ++i)
        ASSERT_EQ(ffd_.GetParameters(i), gradient.GetParameters(i)) << i;
    for (int i = 0; i < ffd_.GetNoParameters(); ++i)
        ffd_.SetParameterValue(i, before[i]);
    // A small step along the gradient lowers the root mean square.
    const float largest = gradient.GetMaxAbsValueFromParameters();
    ASSERT_GT(largest, 0.0f);
    ffd_.AdvanceStep(&gradient, 0.4f / largest);
    long double v1 = 0;
    metric_.GetValue(v1);
    EXPECT_GT(v1, v0 + 1e-3);
}

TEST_F(HeadWarp, InactiveNodesTakeTheBendingForceAndMissingStepsTheConstant)
{
    metric_.SetWeightFFDBendingEnergy(0.1f);
    ASSERT_TRUE(metric_.AddAllCtrPntOnTargetForceForBendingEnergy());
    ASSERT_TRUE(metric_.AddAllCtrPntOnTargetForceForBendingEnergy()); // the constant is twice the force now
    kvrTransformFFD zero, gradient;
    Steps(zero, 0.0f, 0, -1);
    kvrTransformBase* g = &gradient;
    ffd_.CloneTo(g);
    ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&gradient, &zero));
    const kvrTransformFFDBase* bending = metric_.GetCtrPntBendingForce();
    const kvrTransformFFDBase* constant = metric_.GetCtrPntDerivativeConst();
    for (int i = 0; i < ffd_.GetNoParameters(); ++i)
        ASSERT_EQ(gradient.GetParameters(i), bending->GetParameters(i)) << i;
    ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&gradient, nullptr));
    for (int i = 0; i < ffd_.GetNoParameters(); ++i)
        ASSERT_EQ(gradient.GetParameters(i), constant->GetParameters(i)) << i;
    EXPECT_NE(constant->GetMaxAbsValueFromParameters(), 0.0f);

    // Nodes whose support region holds no sample (outside a small region of
    // interest) are switched off in the step grid.
    float c[4] = {64, 64, 31, 0};
    test_.ImageToWorld(c);
    metric_.SetWorldRoi(c[0] - 12, c[0] + 12, c[1] - 12, c[1] + 12, c[2] - 12, c[2] + 12, 0, 0);
    kvrTransformFFD all;
    Steps(all, 0.5f, 0, 1000);
    ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&gradient, &all));
    int active = 0;
    for (int i = 0; i < all.GetNoParameters(); i += 3)
        active += all.GetParameters(i) > 0 ? 1 : 0;
    EXPECT_GT(active, 0);
    EXPECT_LT(active, ffd_.GetNoParameters() / 3 / 10);

    // A gradient grid of another layout is refused.
    kvrTransformFFD other;
    other.SetDimension(3);
    other.SetImage(&test_, &ref_);
    ASSERT_TRUE(other.MallocForControlPoints(30.0f, 30.0f, 30.0f, 1.0f));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(metric_.AdjustDeltaCostUsingInfluence(&other, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
}

// An affine applied before the deformation (the forward-composed
// transformation): a rotation of 4 degrees about z with a shift.
void SmallAffine(kvrTransformMatrix& affine, Image& test, Image& ref)
{
    affine.SetImage(&test, &ref);
    affine.SetTransformIdentity();
    const float c = std::cos(0.07f), s = std::sin(0.07f);
    const float m[16] = {c, -s, 0, 3.0f, s, c, 0, -2.0f, 0, 0, 1.02f, 1.5f, 0, 0, 0, 1};
    ASSERT_TRUE(affine.SetTransformFromMatrix(m, nullptr, 1e-7f));
}

// With the deformation alone and after an affine.
TEST_F(HeadWarp, SpecialisedWalksEqualTheGeneralOnesToTheLastBit)
{
    kvrTransformMatrix affine;
    SmallAffine(affine, test_, ref_);
    for (kvrTransformBase* pre : {static_cast<kvrTransformBase*>(nullptr), static_cast<kvrTransformBase*>(&affine)})
    {
        SCOPED_TRACE(pre != nullptr ? "after an affine" : "alone");
        metric_.SetForwardComposedTransform(pre);
        metric_.SetDirectSamplingEnabled(true);
        EXPECT_TRUE(metric_.CanUseDirectSampling());
        long double values[2];
        int counts[2];
        std::vector<float> gradients[2];
        std::vector<long double> locals[2];
        for (int direct = 0; direct < 2; ++direct)
        {
            metric_.SetDirectSamplingEnabled(direct == 1);
            EXPECT_EQ(metric_.CanUseDirectSampling(), direct == 1);
            counts[direct] = metric_.GetValue(values[direct]);
            for (const auto& node : std::vector<std::vector<int>>{{4, 5, 3}, {0, 0, 0}, {12, 3, 9}})
            {
                int idx[4] = {node[0], node[1], node[2], 0};
                long double v = 0;
                metric_.GetValueByFFDGrid(v, idx);
                locals[direct].push_back(v);
            }
            kvrTransformFFD steps, gradient;
            Steps(steps, 0.5f, 3, 5);
            kvrTransformBase* g = &gradient;
            ffd_.CloneTo(g);
            ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&gradient, &steps));
            for (int i = 0; i < gradient.GetNoParameters(); ++i)
                gradients[direct].push_back(gradient.GetParameters(i));
        }
        EXPECT_GT(counts[0], 10000);
        EXPECT_EQ(counts[0], counts[1]);
        EXPECT_EQ(values[0], values[1]);
        EXPECT_EQ(locals[0], locals[1]);
        EXPECT_EQ(gradients[0], gradients[1]);
        EXPECT_NE(*std::max_element(gradients[0].begin(), gradients[0].end()), 0.0f);
    }
}

// After an affine, a node's support region in the target is the image of its
// box under the affine's inverse: a shift of 30 mm along the grid's first
// world axis moves the region by 30 mm back; a transformation that is not an
// affine leaves the region of the deformation alone.
TEST_F(HeadWarp, SupportRegionFollowsTheAffineAppliedFirst)
{
    int idx[4] = {6, 6, 4, 0};
    float alone[8], shifted[8], field[8];
    ASSERT_TRUE(metric_.GetFFDControlPointSupportVolumeTest(alone, idx));
    kvrTransformMatrix shift;
    shift.SetImage(&test_, &ref_);
    shift.SetTransformIdentity();
    const float m[16] = {1, 0, 0, 30.0f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(shift.SetTransformFromMatrix(m, nullptr, 1e-7f));
    metric_.SetForwardComposedTransform(&shift);
    ASSERT_TRUE(metric_.GetFFDControlPointSupportVolumeTest(shifted, idx));
    kvrTransformFFD other;
    kvrTransformBase* p = &other;
    ffd_.CloneTo(p);
    metric_.SetForwardComposedTransform(&other);
    ASSERT_TRUE(metric_.GetFFDControlPointSupportVolumeTest(field, idx));
    metric_.SetForwardComposedTransform(nullptr);
    // The same box in world mm, 30 mm lower along world x; the index axes of
    // the head are those of world x, z and y.
    float a[4] = {alone[0], alone[1], alone[2], 0}, b[4] = {shifted[0], shifted[1], shifted[2], 0};
    float a2[4] = {alone[4], alone[5], alone[6], 0}, b2[4] = {shifted[4], shifted[5], shifted[6], 0};
    test_.ImageToWorld(a);
    test_.ImageToWorld(b);
    test_.ImageToWorld(a2);
    test_.ImageToWorld(b2);
    const float loA = std::min(a[0], a2[0]), hiA = std::max(a[0], a2[0]);
    const float loB = std::min(b[0], b2[0]), hiB = std::max(b[0], b2[0]);
    EXPECT_NEAR(loB, loA - 30.0f, 1e-3f);
    EXPECT_NEAR(hiB, hiA - 30.0f, 1e-3f);
    for (int i = 1; i < 3; ++i)
    {
        EXPECT_NEAR(a[i], b[i], 1e-3f);
        EXPECT_NEAR(a2[i], b2[i], 1e-3f);
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(field[i], alone[i]);
}
std::vector<float> Parameters(const kvrTransformBase& t)
{
    std::vector<float> v(static_cast<size_t>(t.GetNoParameters()));
    for (int i = 0; i < t.GetNoParameters(); ++i)
        v[static_cast<size_t>(i)] = t.GetParameters(i);
    return v;
}

// The whole-image value and the control-point sweep run on the thread pool:
// at 1, 2 and 8 threads they equal, to the last bit, the value at one thread
// and the sweep of the mix-in, which moves one node after the other on the
// deformation itself; so do the steps of the nodes found without samples.
TEST_F(HeadWarp, ValueAndSweepAreTheSameAtEveryThreadCount)
{
    metric_.SetWeightFFDBendingEnergy(500.0f);
    ASSERT_TRUE(metric_.AddAllCtrPntOnTargetForceForBendingEnergy());
    for (const bool roi : {false, true})
    {
        SCOPED_TRACE(roi ? "small region of interest" : "whole image");
        if (roi)
        {
            float c[4] = {64, 64, 31, 0};
            test_.ImageToWorld(c);
            metric_.SetWorldRoi(c[0] - 30, c[0] + 30, c[1] - 30, c[1] + 30, c[2] - 20, c[2] + 20, 0, 0);
        }
        kvr::SetNumberOfThreads(1);
        long double reference = 0;
        const int count = metric_.GetValue(reference);
        EXPECT_GT(count, roi ? 1000 : 10000);
        kvrTransformFFD steps, gradient;
        SparseSteps(steps, 0.5f);
        kvrTransformBase* g = &gradient;
        ffd_.CloneTo(g);
        ASSERT_TRUE(metric_.kvrMetricFFDBase::AdjustDeltaCostUsingInfluence(&gradient, &steps));
        const std::vector<float> expected = Parameters(gradient), expectedSteps = Parameters(steps);
        const std::vector<float> deformation = Parameters(ffd_);
        for (const int threads : {1, 2, 8})
        {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            kvr::SetNumberOfThreads(threads);
            long double value = 0;
            EXPECT_EQ(metric_.GetValue(value), count);
            EXPECT_EQ(value, reference) << static_cast<double>(value) << " vs " << static_cast<double>(reference);
            kvrTransformFFD steps2, gradient2;
            SparseSteps(steps2, 0.5f);
            g = &gradient2;
            ffd_.CloneTo(g);
            gradient2.SetTransformPara(7.0f);
            ASSERT_TRUE(metric_.AdjustDeltaCostUsingInfluence(&gradient2, &steps2));
            EXPECT_EQ(Parameters(gradient2), expected);
            EXPECT_EQ(Parameters(steps2), expectedSteps);
            EXPECT_EQ(Parameters(ffd_), deformation);
        }
        kvr::SetNumberOfThreads(0);
        // Nodes with and without samples, moved and inactive ones: all took part.
        int switchedOff = 0;
        for (size_t i = 0; i < expectedSteps.size(); i += 3)
            switchedOff += expectedSteps[i] == 0.0f && expectedSteps[i + 1] > 0.0f;
        if (roi)
            EXPECT_GT(switchedOff, 0);
        else
            EXPECT_EQ(switchedOff, 0);
        EXPECT_NE(*std::max_element(expected.begin(), expected.end()), 0.0f);
    }
}

// With a free-form deformation and step and gradient grids of its layout the
// gradient is the sweep plus the weighted bending force of the deformation as
// it stands (rebuilt at every call, not accumulated), and the value is
// GetValue's.
TEST_F(HeadWarp, GradientOfTheDeformationIsTheSweepWithTheBendingForce)
{
    const float weight = 500.0f;
    metric_.SetWeightFFDBendingEnergy(weight);
    kvrTransformFFD steps, gradient;
    SparseSteps(steps, 0.5f);
    kvrTransformBase* g = &gradient;
    ffd_.CloneTo(g);
    long double value = 0;
    int count = 0;
    for (int call = 0; call < 2; ++call)
    {
        ASSERT_TRUE(metric_.GetValueAndDeltaCostFromDerivative(&gradient, value, count, &steps));
        long double direct = 0;
        EXPECT_EQ(count, metric_.GetValue(direct));
        EXPECT_EQ(value, direct);
    }
    const std::vector<float> got = Parameters(gradient);

    ASSERT_TRUE(metric_.InitMetricFFDConstant());
    ASSERT_TRUE(metric_.AddAllCtrPntOnTargetForceForBendingEnergy());
    kvrTransformFFD steps2, expected;
    SparseSteps(steps2, 0.5f);
    g = &expected;
    ffd_.CloneTo(g);
    ASSERT_TRUE(metric_.kvrMetricFFDBase::AdjustDeltaCostUsingInfluence(&expected, &steps2));
    EXPECT_EQ(got, Parameters(expected));

    // An inactive node receives -w dE/dP alone, which is not zero here.
    kvrTransformFFD force;
    g = &force;
    ffd_.CloneTo(g);
    ASSERT_TRUE(metric_.ComputeCtrPntOnTargetForceForBendingEnergy(&ffd_, &force));
    const float* node = gradient.GetCtrPntsWithCheck(2, 3, 2, 0);
    const float* dE = force.GetCtrPntsWithCheck(2, 3, 2, 0);
    ASSERT_NE(dE[0], 0.0f);
    for (int m = 0; m < 3; ++m)
        EXPECT_EQ(node[m], -dE[m] * weight) << m;
}
} // namespace

namespace
{
// Without a step grid of the deformation's layout the gradient is the metric
// interface's: the plain difference of the whole measure per parameter.
TEST(RootMeanSquare, WithoutAStepGridTheGradientIsTheInterfaceDefault)
{
    const int size[2] = {30, 24};
    const float spacing[2] = {1, 1};
    Image a, b;
    kvrtest::MakeImage(a, 2, size, spacing, [](int x, int y, int, int) { return short((x - 14) * (x - 14) + 3 * y); });
    kvrtest::MakeImage(b, 2, size, spacing,
                       [](int x, int y, int, int) { return short((x - 15) * (x - 15) + 3 * y + 2); });
    kvrTransformFFD ffd;
    ffd.SetDimension(2);
    ffd.SetImage(&a, &b);
    ASSERT_TRUE(ffd.MallocForControlPoints(8.0f, 8.0f, 1.0f, 1.0f));
    kvrMetricRMS metric;
    const float sampling[4] = {1, 1, 1, 1};
    Configure(metric, &a, &b, &ffd, sampling);
    kvrTransformFFD got, expected;
    kvrTransformBase* g = &got;
    ffd.CloneTo(g);
    g = &expected;
    ffd.CloneTo(g);
    long double value = 0;
    int count = 0;
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&got, value, count, nullptr));
    ASSERT_TRUE(expected.ComputeDeltaCostFunction(&metric, nullptr));
    EXPECT_EQ(Parameters(got), Parameters(expected));
    EXPECT_NE(expected.GetMaxAbsValueFromParameters(), 0.0f);
    long double direct = 0;
    EXPECT_EQ(count, metric.GetValue(direct));
    EXPECT_EQ(value, direct);
}

// The support region of a node of a 2-D deformation: the axes the metric
// does not walk get the corners 0 and 1, so the local walk samples them once.
TEST(RootMeanSquare, TwoDimensionalSupportRegions)
{
    const int size[2] = {40, 30};
    const float spacing[2] = {1, 1};
    Image a, b;
    kvrtest::MakeImage(a, 2, size, spacing, [](int x, int y, int, int) { return short(x * x + 3 * y); });
    kvrtest::MakeImage(b, 2, size, spacing, [](int x, int y, int, int) { return short(x * x + 3 * y + 4); });
    kvrTransformFFD ffd;
    ffd.SetDimension(2);
    ffd.SetImage(&a, &b);
    ASSERT_TRUE(ffd.MallocForControlPoints(5.0f, 5.0f, 1.0f, 1.0f));
    kvrMetricRMS metric;
    const float sampling[4] = {1, 1, 1, 1};
    Configure(metric, &a, &b, &ffd, sampling);
    int idx[4] = {3, 2, 0, 0};
    float region[8];
    ASSERT_TRUE(metric.GetFFDControlPointSupportVolumeTest(region, idx));
    const float expected[8] = {5, 0, 0, 0, 25, 20, 1, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(region[i], expected[i]) << i;
    metric.SetUsingFFDsSubVolume(true);
    ASSERT_TRUE(metric.GetFFDControlPointSupportVolumeTest(region, idx));
    EXPECT_EQ(region[0], 10);
    EXPECT_EQ(region[4], 20);
    long double value = 0;
    // Strict upper bounds: x 10..19, y 5..14, once in z and t.
    EXPECT_EQ(metric.GetValueByFFDGrid(value, idx), 100);
    EXPECT_NEAR(static_cast<double>(value), -4.0, 1e-4);
}

// A slice stored as a volume (one position along z) under a 3-D deformation:
// the support regions sample that slice once, so the sweep differences the
// nodes that reach it instead of switching every node off.
TEST(RootMeanSquare, SingleSliceVolumeSupportRegions)
{
    const int size[3] = {40, 30, 1};
    const float spacing[3] = {1, 1, 3};
    Image a, b;
    kvrtest::MakeImage(a, 3, size, spacing, [](int x, int y, int, int) { return short(x * x + 3 * y); });
    kvrtest::MakeImage(b, 3, size, spacing, [](int x, int y, int, int) { return short(x * x + 3 * y + 4); });
    kvrTransformFFD ffd;
    ffd.SetDimension(3);
    ffd.SetImage(&a, &b);
    ASSERT_TRUE(ffd.MallocForControlPoints(5.0f, 5.0f, 5.0f, 1.0f));
    ASSERT_EQ(ffd.GetCtrGridSize()[2], 1);
    kvrMetricRMS metric;
    const float sampling[4] = {1, 1, 3, 1};
    Configure(metric, &a, &b, &ffd, sampling);
    int idx[4] = {3, 2, 0, 0};
    float region[8];
    ASSERT_TRUE(metric.GetFFDControlPointSupportVolumeTest(region, idx));
    const float expected[8] = {5, 0, 0, 0, 25, 20, 1, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(region[i], expected[i]) << i;
    long double value = 0;
    EXPECT_EQ(metric.GetValueByFFDGrid(value, idx), 400);
    EXPECT_NEAR(static_cast<double>(value), -4.0, 1e-4);

    kvrTransformFFD steps, gradient;
    kvrTransformBase* p = &steps;
    ffd.CloneTo(p);
    steps.SetTransformPara(0.5f);
    p = &gradient;
    ffd.CloneTo(p);
    int count = 0;
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&gradient, value, count, &steps));
    EXPECT_EQ(count, 40 * 30);
    EXPECT_EQ(steps.GetParameters(3 * (2 * 9 + 3)), 0.5f);  // node (3, 2, 0) stays on
    EXPECT_NE(gradient.GetMaxAbsValueFromParameters(), 0.0f);
}
} // namespace

namespace
{
// The analytic control-point gradient (opt-in) against the central
// differences of the sweep on smooth images, 2-D and 3-D, with the
// deformation alone and after an affine: on the inner nodes the two gradient
// fields point the same way with the same size, and the bending force is
// added alike; the analytic gradient is the same at 1 and 8 threads, at
// every verbosity, and whatever the size of the (positive) steps, which the
// differences depend on: so it is not the differences', and it is said by no
// warning.
TEST(RootMeanSquare, AnalyticGradientMatchesTheDifferences)
{
    const int verbosity = glbVerboseOutput;
    struct Case
    {
        int dim;
        bool affine;
    };
    for (const Case c : {Case{2, false}, Case{2, true}, Case{3, false}, Case{3, true}})
    {
        SCOPED_TRACE(testing::Message() << c.dim << "-D" << (c.affine ? " after an affine" : " alone"));
        const int size[3] = {48, 44, c.dim == 3 ? 40 : 1};
        const float spacing[3] = {1.5f, 1.5f, 1.5f};
        const auto blobs = [](double shift) {
            return [shift](int x, int y, int z, int) {
                const double a = (x - 22.0 - shift) / 7.0, b = (y - 20.0) / 6.0, d = (z - 18.0) / 8.0;
                const double e = (x - 30.0) / 5.0, f = (y - 27.0 + shift) / 6.0, g = (z - 22.0) / 6.0;
                return short(400 * std::exp(-(a * a + b * b + d * d)) + 300 * std::exp(-(e * e + f * f + g * g)) + 40);
            };
        };
        Image test, ref;
        kvrtest::MakeImage(test, c.dim, size, spacing, blobs(0.0));
        kvrtest::MakeImage(ref, c.dim, size, spacing, blobs(1.5));
        kvrTransformFFD ffd;
        ffd.SetDimension(c.dim);
        ffd.SetImage(&test, &ref);
        ASSERT_TRUE(ffd.MallocForControlPoints(9.0f, 9.0f, 9.0f, 1.0f));
        for (int i = 0; i < ffd.GetNoParameters(); ++i)
            ffd.SetParameterValue(i, 0.6f * std::sin(0.37f * i));
        kvrTransformMatrix affine;
        if (c.affine)
        {
            affine.SetImage(&test, &ref);
            affine.SetTransformIdentity();
            const float co = std::cos(0.05f), si = std::sin(0.05f);
            const float m[16] = {co, -si, 0, 1.0f, si, co, 0, -0.5f, 0, 0, 1, 0, 0, 0, 0, 1};
            ASSERT_TRUE(affine.SetTransformFromMatrix(m, nullptr, 1e-7f));
        }
        const float sampling[4] = {1.5f, 1.5f, 1.5f, 1};
        kvrMetricRMS metric;
        Configure(metric, &test, &ref, &ffd, sampling);
        metric.SetForwardComposedTransform(c.affine ? &affine : nullptr);
        metric.SetWeightFFDBendingEnergy(50.0f);
        kvrTransformFFD steps, differences, analytic;
        kvrTransformBase* p = &steps;
        ffd.CloneTo(p);
        steps.SetTransformPara(0.05f);
        kvr::InactivateFFDBorders(&steps);
        kvrTransformFFD steps2, steps0;
        p = &steps2;
        steps.CloneTo(p);
        p = &steps0;
        steps.CloneTo(p);
        p = &differences;
        ffd.CloneTo(p);
        p = &analytic;
        ffd.CloneTo(p);
        long double v1 = 0, v2 = 0;
        int n1 = 0, n2 = 0;
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&differences, v1, n1, &steps));
        metric.SetAnalyticFFDGradient(true);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&analytic, v2, n2, &steps2));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(v1, v2);
        const std::vector<float> a = Parameters(differences), b = Parameters(analytic);
        const std::vector<float> s = Parameters(steps);
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < a.size(); ++i)
        {
            if (s[i] > 0)
            {
                ab += double(a[i]) * b[i];
                aa += double(a[i]) * a[i];
                bb += double(b[i]) * b[i];
            }
            else // inactive: the bending force alone, the same in both
                EXPECT_EQ(a[i], b[i]) << i;
        }
        ASSERT_GT(aa, 0);
        EXPECT_GT(ab / std::sqrt(aa * bb), 0.999);
        EXPECT_NEAR(std::sqrt(bb / aa), 1.0, 0.01);
        // How the run is watched and sized: threads, verbosity, the steps'
        // size (the differences with steps of 2 mm differ from those with
        // 0.05 mm).
        struct Watch
        {
            int threads, verbosity;
            float step;
        };
        for (const Watch w : {Watch{1, 0, 0.05f}, Watch{8, 0, 0.05f}, Watch{8, 2, 0.05f}, Watch{1, 2, 0.05f},
                              Watch{8, 0, 2.0f}})
        {
            SCOPED_TRACE(testing::Message() << w.threads << " threads, verbosity " << w.verbosity << ", steps "
                                            << w.step);
            kvr::SetNumberOfThreads(w.threads);
            glbVerboseOutput = w.verbosity;
            kvrTransformFFD steps3, again;
            p = &steps3;
            steps0.CloneTo(p);
            for (int i = 0; i < steps3.GetNoParameters(); ++i)
                if (steps3.GetParameters(i) > 0)
                    steps3.SetParameterValue(i, w.step);
            p = &again;
            ffd.CloneTo(p);
            ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&again, v2, n2, &steps3));
            glbVerboseOutput = verbosity;
            EXPECT_EQ(Parameters(again), b);
        }
        kvr::SetNumberOfThreads(0);
    }
}

// Where the analytic pass does not apply, the sweep takes the differences
// (the same to the last bit as without the option) after one warning line,
// not one per gradient.
TEST(RootMeanSquare, AnalyticGradientNotTakenIsSaidOnce)
{
    const int size[2] = {40, 36};
    const float spacing[2] = {1.5f, 1.5f};
    Image test, ref;
    kvrtest::MakeImage(test, 2, size, spacing, [](int x, int y, int, int) {
        return short(300 * std::exp(-((x - 18) * (x - 18) + (y - 17) * (y - 17)) / 60.0) + 20);
    });
    kvrtest::MakeImage(ref, 2, size, spacing, [](int x, int y, int, int) {
        return short(300 * std::exp(-((x - 20) * (x - 20) + (y - 16) * (y - 16)) / 60.0) + 20);
    });
    const struct
    {
        const char* name;
        void (*set)(kvrMetricRMS&);
        const char* why;
    } cases[] = {
        {"direct sampling off", [](kvrMetricRMS& m) { m.SetDirectSamplingEnabled(false); },
         "the images' models are not linear"},
        {"sub-volume mode", [](kvrMetricRMS& m) { m.SetUsingFFDsSubVolume(true); }, "the sub-volume mode is on"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrTransformFFD ffd;
        ffd.SetDimension(2);
        ffd.SetImage(&test, &ref);
        ASSERT_TRUE(ffd.MallocForControlPoints(9.0f, 9.0f, 1.0f, 1.0f));
        const float sampling[4] = {1.5f, 1.5f, 1, 1};
        std::vector<float> got[2];
        for (const bool analytic : {false, true})
        {
            kvrMetricRMS metric;
            Configure(metric, &test, &ref, &ffd, sampling);
            c.set(metric);
            metric.SetAnalyticFFDGradient(analytic);
            testing::internal::CaptureStderr();
            for (int call = 0; call < 2; ++call)
            {
                kvrTransformFFD steps, gradient;
                kvrTransformBase* p = &steps;
                ffd.CloneTo(p);
                steps.SetTransformPara(0.5f);
                kvr::InactivateFFDBorders(&steps);
                p = &gradient;
                ffd.CloneTo(p);
                long double value = 0;
                int count = 0;
                ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&gradient, value, count, &steps));
                got[analytic] = Parameters(gradient);
            }
            const std::string err = testing::internal::GetCapturedStderr();
            if (!analytic)
            {
                EXPECT_EQ(err, "");
                continue;
            }
            const std::string line = "warning: the analytic control-point gradient does not apply (";
            EXPECT_EQ(err.rfind(line), 0u) << err;
            EXPECT_EQ(err.find(line, 1), std::string::npos) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        EXPECT_EQ(got[1], got[0]);
        EXPECT_GT(*std::max_element(got[0].begin(), got[0].end()), 0.0f);
    }
}
} // namespace
