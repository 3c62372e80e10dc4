// Region-wise finite-difference gradients of locally affine transformations,
// in the region-mask and the accumulated-histogram forms, with a small mutual
// information metric of the local-affine kind.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageModelingLinearT.h"
#include "kvrLocalAffinesTestSupport.h"
#include "kvrMetricLocalAffinesBase.h"
#include "kvrMetricMIBase.h"
#include "kvrTransformMatrix.h"

namespace
{
// Mutual information with the region masks of the accumulated form; counts
// its evaluations.
class RegionMetric : public kvrMetricMIBase, public kvrMetricLocalAffinesBase
{
public:
    kvrImageDataT<short>* masks = nullptr;
    int values = 0;
    int regionHistograms = 0;

    kvrImageDataT<short>* GetLocalRegionMasks() override { return masks; }
    bool ComputeLocalAffinesGradient(kvrTransformLocalAffines* G, kvrTransformBase* differential) override
    {
        auto* d = dynamic_cast<kvrTransformLocalAffines*>(differential);
        return G->GetIRBReg() ? G->ComputeGradientBasedIRBReg(this, d) : G->ComputeGradientBasedAccReg(this, d);
    }
    int GetValue(long double& value) override
    {
        ++values;
        return kvrMetricMIBase::GetValue(value);
    }
    int ComputeHistogramMaskRegionOnTest(kvrImageDataT<short>* mask, long double*& hist, long double& N) override
    {
        ++regionHistograms;
        return kvrMetricMIBase::ComputeHistogramMaskRegionOnTest(mask, hist, N);
    }
};

const int kSize[2] = {64, 48};
const float kSpacing[2] = {1.0f, 1.0f};
const float kShift = 2.0f; // the left half of the reference is the test moved by +2 mm in x

float Pattern(float x, float y)
{
    return 100.0f + 60.0f * std::sin(0.35f * x) * std::cos(0.27f * y) + 40.0f * std::sin(0.13f * (x + 2.0f * y));
}

// Region 0 on the left half, region 1 on the right half.
bool InRegion(int i, int x, int y)
{
    const int lo = i == 0 ? 6 : 38;
    return x >= lo && x <= lo + 20 && y >= 6 && y <= 41;
}

// Differential steps: 0.5 on the translations of every local affine (and of
// the global affine when `global`), 0.5 on the 2-D rotation of the locals when
// `rotation`; all other steps 0.
void SetSteps(kvrTransformLocalAffines& d, bool global, bool locals, bool rotation)
{
    d.SetTransformPara(0.0f);
    for (int j : {0, 1})
        d.kvrTransformAffine::SetParameterValueWithoutUpdate(j, global ? 0.5f : 0.0f);
    for (int i = 0; i < d.GetNoLocalAffines(); ++i)
    {
        for (int j : {0, 1})
            d.GetLocalAffines()[i]->SetParameterValueWithoutUpdate(j, locals ? 0.5f : 0.0f);
        d.GetLocalAffines()[i]->SetParameterValueWithoutUpdate(6, locals && rotation ? 0.5f : 0.0f);
    }
}

struct Pair
{
    kvrImageDataT<short> test, ref, fullMask;
    std::unique_ptr<localtest::Regions> regions;
    std::unique_ptr<kvrTransformLocalAffines> T;
    kvrImageModelingLinearT<short, float> model;
    RegionMetric metric;

    void SetUp()
    {
        const float offset[3] = {0, 0, 0};
        const kvrImageInfo grid = localtest::MakeGrid(2, kSize, kSpacing, offset);
        for (kvrImageDataT<short>* image : {&test, &ref, &fullMask})
            ASSERT_TRUE(image->NewImage(&grid));
        for (int y = 0; y < kSize[1]; ++y)
            for (int x = 0; x < kSize[0]; ++x)
            {
                const float moved = x < kSize[0] / 2 ? kShift : 0.0f;
                test.SetPixelByGreyscale(x, y, 0, 0, static_cast<short>(std::lround(Pattern(x, y))));
                ref.SetPixelByGreyscale(x, y, 0, 0, static_cast<short>(std::lround(Pattern(x - moved, y))));
                fullMask.SetPixelByGreyscale(x, y, 0, 0, 1);
            }
        regions.reset(new localtest::Regions(2, grid, [](int i, int x, int y, int) { return InRegion(i, x, y); }));
        // Region 0 starts from small values that are not sums of the steps
        // (adding a step back would not restore them exactly); region 1 from
        // the identity, its alignment.
        T = localtest::MakeLocal(*regions, 2, [](int i, kvrTransformAffine& a) {
            if (i == 1)
                return;
            localtest::SetTranslation(a, 2, 0.1f, -0.3f, 0.0f);
            const float rotation[4] = {0, 0, 0.7f, 0};
            a.SetRotation(rotation);
        });
        metric.SetDimension(2);
        ASSERT_TRUE(metric.SetImage(&test, &ref));
        ASSERT_TRUE(metric.SetImageModelingType(&model, &model));
        metric.SetTransform(T.get());
        metric.SetSamplingPhysical(1, 1, 1, 1);
        ASSERT_TRUE(metric.SetNumberOfHistogramBins(32));
        metric.masks = regions->Images();
    }

    // A gradient holder or differential shaped like T.
    std::unique_ptr<kvrTransformLocalAffines> Copy(bool irb) const
    {
        kvrTransformBase* copy = nullptr;
        T->CloneTo(copy);
        std::unique_ptr<kvrTransformLocalAffines> c(dynamic_cast<kvrTransformLocalAffines*>(copy));
        c->SetIRBReg(irb);
        return c;
    }
};

const char* FormName(bool irb) { return irb ? "region-mask form" : "accumulated form"; }
} // namespace

// Only region 0 is displaced: with local steps, its translation entries point
// back toward alignment and region 1's are small beside them; with zero local
// steps every local entry is 0 without a region evaluation and the global part
// is still filled. Entries with a zero step are 0 and cost no evaluation; T
// keeps every bit and the metric its earlier test mask (none or a full one).
TEST(LocalAffineRegionGradients, DisplacedRegionAndZeroLocalStepsInBothForms)
{
    Pair pair;
    pair.SetUp();
    if (HasFatalFailure())
        return;
    for (bool irb : {true, false})
        for (bool localSteps : {true, false})
            for (kvrImageDataT<short>* mask : {static_cast<kvrImageDataT<short>*>(nullptr), &pair.fullMask})
            {
                SCOPED_TRACE(testing::Message() << FormName(irb) << (localSteps ? ", local steps" : ", global steps")
                                                << (mask ? ", test mask" : ""));
                pair.metric.SetMaskImage(mask, nullptr);
                auto G = pair.Copy(irb);
                auto D = pair.Copy(irb);
                SetSteps(*D, !localSteps, localSteps, true);
                G->SetTransformPara(7.0f); // stale content must be overwritten
                const std::vector<std::uint32_t> before = localtest::Bits(*pair.T);
                pair.metric.values = pair.metric.regionHistograms = 0;
                ASSERT_TRUE(pair.metric.ComputeLocalAffinesGradient(G.get(), D.get()));

                EXPECT_EQ(localtest::Bits(*pair.T), before);
                EXPECT_EQ(pair.metric.GetMaskImageTest(), mask);
                // Two evaluations per positive step: three per local, two global.
                const int global = localSteps ? 0 : 2 * 2, local = localSteps ? 2 * 3 * 2 : 0;
                EXPECT_EQ(pair.metric.values, global + (irb ? local : 0));
                EXPECT_EQ(pair.metric.regionHistograms, irb ? 0 : local);
                const kvrTransformAffine* g0 = G->GetLocalAffines()[0];
                const kvrTransformAffine* g1 = G->GetLocalAffines()[1];
                for (int j = 0; j < 22; ++j)
                {
                    const bool stepped = j == 0 || j == 1 || j == 6;
                    if (!localSteps || !stepped)
                    {
                        EXPECT_EQ(g0->GetParameters(j), 0.0f) << "parameter " << j;
                        EXPECT_EQ(g1->GetParameters(j), 0.0f) << "parameter " << j;
                    }
                    if (localSteps || j > 1)
                        EXPECT_EQ(G->kvrTransformAffine::GetParameters(j), 0.0f) << "global parameter " << j;
                    else
                        EXPECT_NE(G->kvrTransformAffine::GetParameters(j), 0.0f) << "global parameter " << j;
                }
                if (!localSteps)
                    continue;
                // Region 0 sits at (+0.1, -0.3) mm against a shift of (+2, 0).
                EXPECT_GT(g0->GetParameters(0), 0.0f);
                EXPECT_GT(g0->GetParameters(1), 0.0f);
                EXPECT_LT(std::fabs(g1->GetParameters(0)), 0.15f * g0->GetParameters(0));
                EXPECT_LT(std::fabs(g1->GetParameters(1)), 0.15f * g0->GetParameters(0));
            }
}

// A missing differential and gradient holders or differentials that do not
// match T are refused with an error line, changing nothing and evaluating
// nothing.
TEST(LocalAffineRegionGradients, MismatchedOperandsAreRefused)
{
    Pair pair;
    pair.SetUp();
    if (HasFatalFailure())
        return;
    auto fewer = [&pair](bool irb) {
        auto c = pair.Copy(irb);
        c->SetNoOfLocalAffines(1);
        return c;
    };
    auto matrixLocal = [&pair](bool irb) {
        auto c = pair.Copy(irb);
        kvrTransformAffine first(*c->GetLocalAffines()[0]);
        kvrTransformMatrix m;
        kvrTransformAffine* list[2] = {&first, &m};
        c->SetLocalAffines(list);
        return c;
    };
    struct Case
    {
        const char* name;
        int broken; // 0: the gradient holder, 1: the differential, 2: no differential
        int kind;   // 0: fewer locals, 1: a local of matrix kind
    };
    const Case cases[] = {{"holder with fewer locals", 0, 0},
                          {"differential with fewer locals", 1, 0},
                          {"holder with a matrix local", 0, 1},
                          {"differential with a matrix local", 1, 1},
                          {"no differential", 2, 0}};
    for (bool irb : {true, false})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << FormName(irb) << ", " << c.name);
            auto G = c.broken == 0 ? (c.kind == 0 ? fewer(irb) : matrixLocal(irb)) : pair.Copy(irb);
            auto D = c.broken == 1 ? (c.kind == 0 ? fewer(irb) : matrixLocal(irb)) : pair.Copy(irb);
            SetSteps(*D, true, true, false);
            G->SetTransformPara(7.0f);
            const std::vector<std::uint32_t> holder = localtest::Bits(*G);
            const std::vector<std::uint32_t> before = localtest::Bits(*pair.T);
            pair.metric.values = pair.metric.regionHistograms = 0;
            kvrTransformLocalAffines* d = c.broken == 2 ? nullptr : D.get();
            testing::internal::CaptureStderr();
            const bool ok = irb ? G->ComputeGradientBasedIRBReg(&pair.metric, d)
                                : G->ComputeGradientBasedAccReg(&pair.metric, d);
            const std::string text = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(ok);
            if (c.broken == 2)
                EXPECT_EQ(text,
                          "Error: local affine gradient should be given the local affine object as differential step\n");
            else
                EXPECT_EQ(text.rfind("error: ", 0), 0u) << text;
            EXPECT_EQ(localtest::Bits(*G), holder);
            EXPECT_EQ(localtest::Bits(*pair.T), before);
            EXPECT_EQ(pair.metric.values + pair.metric.regionHistograms, 0);
        }
}
