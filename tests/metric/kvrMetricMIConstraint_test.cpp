// Volume penalties of the mutual information with volume constraints: the two
// penalty functions, the reference-structure volume with and without a
// transformation, and the local volume changes over a test structure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kvrConsole.h"
#include "kvrMetricMIConstraint.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformBase.h"
#include "kvrTransformMatrix.h"

namespace
{
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// x -> x (1 + a x) along x, identity elsewhere: the Jacobian determinant at
// x is 1 + 2 a x.
class StretchX : public kvrTransformBase
{
public:
    // The Jacobian determinant of this map at x is 1 + 2 a x, so a single parameter sets how the
    // volume change grows along x, which lets a test check where the Jacobian is sampled.
    explicit StretchX(float a) : m_a(a) {}
    // All four components are copied first, so y, z and the fourth pass through unchanged and only
    // x is stretched.
    void TransformWorldToWorld(const float* in, float* out) const override
    {
        for (int i = 0; i < 4; ++i)
            out[i] = in[i];
        out[0] = in[0] * (1.0f + m_a * in[0]);
    }
    // Resetting a to 0 turns the map into the identity, with determinant 1 everywhere.
    bool SetTransformIdentity() override
    {
        m_a = 0;
        return true;
    }
    int GetNoParameters() const override { return 1; }
    float GetParameters(int) const override { return m_a; }
    bool SetParameterValue(int, float value) override
    {
        m_a = value;
        return true;
    }

private:
    float m_a;
};

// Parameters 0, 5 and 10 are used as the x, y and z scale factors and parameter 3 as the x
// translation. The determinant is therefore sx·sy·sz, whatever tx is.
kvrTransformMatrix Scaling(float sx, float sy, float sz, float tx = 0)
{
    kvrTransformMatrix t;
    t.SetTransformIdentity();
    t.SetParameterValue(0, sx);
    t.SetParameterValue(5, sy);
    t.SetParameterValue(10, sz);
    t.SetParameterValue(3, tx);
    return t;
}

// A cube of ones at voxels [lo, hi] on every axis of an n^3 grid.
void Cube(kvrImageDataT<short>& image, int n, int lo, int hi, float spacing = 1)
{
    // The grid is n voxels on each side with the same spacing on every axis. Passing lo > hi gives
    // an all-zero image of that grid.
    const int size[3] = {n, n, n};
    const float s[3] = {spacing, spacing, spacing};
    kvrtest::MakeImage(image, 3, size, s, [lo, hi](int x, int y, int z, int) {
        return static_cast<short>(x >= lo && x <= hi && y >= lo && y <= hi && z >= lo && z <= hi);
    });
}

class MetricMIConstraint : public ::testing::Test
{
protected:
    // The verbose flag is a global, so it is saved and silenced here and restored in TearDown.
    // This keeps the metric's console output from leaking between tests.
    void SetUp() override
    {
        saved_ = glbVerboseOutput;
        glbVerboseOutput = 0;
    }
    void TearDown() override { glbVerboseOutput = saved_; }
    int saved_ = 1;
};

TEST_F(MetricMIConstraint, ReferenceVolumePenalty)
{
    struct Case
    {
        float sigma;
        long double a, b, expected;
    };
    // The divisor is the same float 0.0083f that the cases pass to the setter, so the expected
    // ratio has the same rounding as the metric's tolerance. For 101 against 100 the ratio r is
    // 0.01 / 0.0083 ≈ 1.2048, and the expected penalty is −(r − 1) ≈ −0.2048.
    const long double r101 = (101.0L / 100 - 1) / 0.0083f;
    // Here r is 0.02 / 0.0083 ≈ 2.4096, so the expected penalty is −(1.4096)² ≈ −1.987. At this
    // larger ratio the expected term is the square of r − 1, not r − 1 itself.
    const long double r102 = (102.0L / 100 - 1) / 0.0083f;
    // Swapping a and b gives the same value, so the penalty depends only on how far the two
    // volumes are apart. A ratio of 0.6 gives no penalty at all.
    const Case cases[] = {
        {0.0083f, 100, 100, 0},
        {0.0083f, 100, 101, -(r101 - 1)},
        {0.0083f, 101, 100, -(r101 - 1)},
        {0.0083f, 100, 102, -(r102 - 1) * (r102 - 1)},
        {0.0083f, 100, 100.5L, 0}, // r = 0.6
        // Decisions against NaN: no tolerance switches the term off, two
        // empty volumes do not differ, an empty and a non-empty one differ
        // without bound.
        {0.0f, 100, 150, 0},
        {-1.0f, 100, 150, 0},
        {0.0083f, 0, 0, 0},
        {0.0083f, 0, 5, -std::numeric_limits<long double>::infinity()},
        {0.0083f, 5, 0, -std::numeric_limits<long double>::infinity()},
    };
    for (const Case& c : cases)
    {
        kvrMetricMIConstraint m;
        m.SetStandardDeviationRef(c.sigma);
        const long double v = m.GetSumImpressibilityTerm(c.a, c.b);
        // Every result must be free of NaN. Infinite expectations are compared exactly because
        // EXPECT_NEAR on two infinities would subtract them and get NaN.
        EXPECT_FALSE(std::isnan(static_cast<double>(v)));
        if (std::isinf(static_cast<double>(c.expected)))
            EXPECT_EQ(v, c.expected) << static_cast<double>(c.a) << " " << static_cast<double>(c.b);
        else
            EXPECT_NEAR(static_cast<double>(v), static_cast<double>(c.expected), 1e-9)
                << static_cast<double>(c.a) << " " << static_cast<double>(c.b);
    }
    kvrMetricMIConstraint m;
    // With no tolerance set, the result matches the 0.0083 case, which agrees with the default
    // checked in TypeAndCopies.
    EXPECT_NEAR(static_cast<double>(m.GetSumImpressibilityTerm(100, 101)), -0.2048, 1e-3);
}

TEST_F(MetricMIConstraint, LocalVolumeChangePenalty)
{
    struct Case
    {
        float sigma, J, expected;
    };
    // With sigma 0.1, J = 1.15 gives r = 1.5 and a penalty of −r = −1.5. J = 1.3 gives r = 3 and
    // −r² = −9. J = 0.5 is taken as its inverse 2, so r = 10 and the penalty is −100. J = 1.05
    // gives r = 0.5 and no penalty.
    const Case cases[] = {
        {0.1f, 1.05f, 0.0f},         {0.1f, 1.15f, -1.5f},  {0.1f, 1.0f / 1.15f, -1.5f}, {0.1f, 1.3f, -9.0f},
        {0.1f, 1.0f, 0.0f},          {0.1f, 0.5f, -100.0f}, // c = 1
        // Decisions against NaN.
        {0.0f, 1.0f, 0.0f},          {0.0f, 1.3f, 0.0f},    {-0.1f, 1.3f, 0.0f},
        {0.1f, 0.0f, -kInf},         {0.1f, -1.0f, -kInf},  {0.1f, kNaN, -kInf},         {0.1f, kInf, -kInf},
    };
    for (const Case& c : cases)
    {
        kvrMetricMIConstraint m;
        m.SetStandardDeviationTest(c.sigma);
        const float v = m.GetWeightedLocalVolumeChanges(c.J);
        EXPECT_FALSE(std::isnan(v));
        if (std::isinf(c.expected))
            EXPECT_EQ(v, c.expected) << c.sigma << " " << c.J;
        else
            EXPECT_NEAR(v, c.expected, 1e-4f) << c.sigma << " " << c.J;
    }
    // The construction tolerance is 0: the term is off.
    kvrMetricMIConstraint m;
    EXPECT_EQ(m.GetStandardDeviationTest(), 0.0f);
    EXPECT_EQ(m.GetWeightedLocalVolumeChanges(1.0f), 0.0f);
}

TEST_F(MetricMIConstraint, VolumeOfTheReferenceStructure)
{
    // 1000 voxels of 1 mm^3 at [10, 19]^3 of a 30^3 grid.
    kvrImageDataT<short> mask, test, ref, coarseRef;
    Cube(mask, 30, 10, 19);
    Cube(test, 30, 0, -1);
    Cube(ref, 30, 0, -1);
    // A 15³ grid at 2 mm spacing covers the same 30 mm extent as the 1 mm images.
    Cube(coarseRef, 15, 0, -1, 2.0f); // the reference on a 2 mm grid: the mask is read by world position
    struct Case
    {
        const char* name;
        kvrImageDataT<short>* reference;
        bool transformed;
        float scale[3];
        float sampling;
        float box[2];
        double volume;
    };
    // Half-millimetre sampling still yields 1000, so the result is a physical volume in mm³, not a
    // count of samples. The scaled cases give 1000 divided by the determinant: 1000 / 2 = 500,
    // 1000 / 0.5 = 2000, and 1000 / (2·0.5·0.5) = 2000.
    const Case cases[] = {
        {"identity", &ref, true, {1, 1, 1}, 1, {5, 25}, 1000},
        {"identity, half-millimetre sampling", &ref, true, {1, 1, 1}, 0.5f, {5, 25}, 1000},
        {"no transformation", &ref, false, {1, 1, 1}, 1, {5, 25}, 1000},
        {"no transformation, half-millimetre sampling", &ref, false, {1, 1, 1}, 0.5f, {5, 25}, 1000},
        {"no transformation, reference on a 2 mm grid", &coarseRef, false, {1, 1, 1}, 1, {5, 25}, 1000},
        {"scaling x 2", &ref, true, {2, 1, 1}, 1, {0, 60}, 500},
        {"scaling x 0.5", &ref, true, {0.5f, 1, 1}, 1, {0, 60}, 2000},
        {"scaling 2 x 0.5 x 0.5", &ref, true, {2, 0.5f, 0.5f}, 1, {0, 60}, 2000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrMetricMIConstraint m;
        m.SetDimension(3);
        ASSERT_TRUE(m.SetImage(&test, c.reference));
        m.SetSamplingPhysical(c.sampling, c.sampling, c.sampling, 1);
        m.SetMaskImageForRefVolume(&mask);
        kvrTransformMatrix t = Scaling(c.scale[0], c.scale[1], c.scale[2]);
        // The same box bounds are used on all three axes. The wider box in the scaled cases keeps
        // the mapped cube inside it.
        const long double v = m.GetVolumeFromRef(c.transformed ? &t : nullptr, c.box[0], c.box[1], c.box[0],
                                                 c.box[1], c.box[0], c.box[1], 0, 0);
        EXPECT_NEAR(static_cast<double>(v), c.volume, 1e-3);
    }
}

TEST_F(MetricMIConstraint, VolumeWithoutWhatItNeedsIsZero)
{
    kvrImageDataT<short> mask, test, empty;
    Cube(mask, 30, 10, 19);
    Cube(test, 30, 0, -1);
    kvrTransformMatrix identity = Scaling(1, 1, 1);
    kvrMetricMIConstraint m;
    m.SetDimension(3);
    // No mask, an empty mask.
    EXPECT_EQ(m.GetVolumeFromRef(&identity, 5, 25, 5, 25, 5, 25, 0, 0), 0);
    m.SetMaskImageForRefVolume(&empty);
    EXPECT_EQ(m.GetVolumeFromRef(&identity, 5, 25, 5, 25, 5, 25, 0, 0), 0);
    // A mask but no images.
    m.SetMaskImageForRefVolume(&mask);
    testing::internal::CaptureStderr();
    // Once a mask is set, missing images give 0 whether or not a transformation is passed. The
    // captured stderr must start with "error: ", since rfind from position 0 only matches a
    // prefix.
    EXPECT_EQ(m.GetVolumeFromRef(&identity, 5, 25, 5, 25, 5, 25, 0, 0), 0);
    EXPECT_EQ(m.GetVolumeFromRef(nullptr, 5, 25, 5, 25, 5, 25, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
    // A box that cannot be walked.
    ASSERT_TRUE(m.SetImage(&test, &test));
    m.SetSamplingPhysical(1, 1, 1, 1);
    // A NaN, infinite or very large upper bound makes the box unusable. Each gives 0 along with an
    // error message, both with and without a transformation.
    for (float bad : {kNaN, kInf, 4.0e9f})
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.GetVolumeFromRef(&identity, 5, bad, 5, 25, 5, 25, 0, 0), 0);
        EXPECT_EQ(m.GetVolumeFromRef(nullptr, 5, bad, 5, 25, 5, 25, 0, 0), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << bad;
    }
}

TEST_F(MetricMIConstraint, LocalVolumeChangesOverTheTestStructure)
{
    // 125 points of the mask at [5, 9]^3 of a 20^3 grid, walked at 1 mm.
    kvrImageDataT<short> mask;
    Cube(mask, 20, 5, 9);
    kvrTransformMatrix d115 = Scaling(1.15f, 1, 1);
    kvrTransformMatrix d11 = Scaling(1.1f, 1, 1, 3);
    kvrTransformMatrix d105 = Scaling(1, 1.05f, 1);
    struct Case
    {
        const char* name;
        kvrTransformBase* first;
        kvrTransformBase* second;
        float perPoint;
    };
    // Translations do not change the determinant. The chained case gives 1.1 · 1.05 = 1.155, so r
    // = 1.55 and each point scores −1.55. A transformation passed only as the second one is
    // applied on its own.
    const Case cases[] = {
        {"none", nullptr, nullptr, 0.0f},
        {"determinant 1.15", &d115, nullptr, -1.5f},
        {"second alone", nullptr, &d115, -1.5f},
        {"chained 1.1 and 1.05", &d11, &d105, -1.55f}, // J = 1.155
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvrMetricMIConstraint m;
        m.SetDimension(3);
        m.SetStandardDeviationTest(0.1f);
        // Count starts at −1 so that the check below proves the method writes it.
        float count = -1;
        const float S = m.GetWeightedVolumeChangesFromTest(count, c.first, c.second, &mask, 0, 19, 0, 19, 0, 19, 0, 0);
        // The 5³ = 125 mask voxels are counted the same way in every case, including the case with
        // no transformation.
        EXPECT_EQ(count, 125.0f);
        EXPECT_NEAR(S, 125.0f * c.perPoint, 1e-2f);
    }

    // The second transformation's Jacobian is taken where the first maps the
    // point: a translation by 4 mm, then a stretch whose determinant depends
    // on x.
    const float a = 0.0085f; // J from 1.153 to 1.221: both sides of 2 sigma
    StretchX stretch(a);
    stretch.SetDimension(3);
    kvrTransformMatrix shift = Scaling(1, 1, 1, 4);
    kvrMetricMIConstraint m;
    m.SetDimension(3);
    m.SetStandardDeviationTest(0.1f);
    float count = 0;
    const float S = m.GetWeightedVolumeChangesFromTest(count, &shift, &stretch, &mask, 0, 19, 0, 19, 0, 19, 0, 0);
    double expected = 0;
    for (int x = 5; x <= 9; ++x)
    {
        // The shift moves x to x + 4, so J runs from 1 + 0.017·9 = 1.153 to 1 + 0.017·13 = 1.221.
        // Each x plane holds 5 × 5 = 25 mask points with the same J.
        const float J = 1 + 2 * a * (x + 4);
        expected += 25 * m.GetWeightedLocalVolumeChanges(J);
    }
    EXPECT_EQ(count, 125.0f);
    // This bound ensures the sum is far from zero, so the relative tolerance below is meaningful.
    // If the stretch were sampled at the unshifted x, the points would get different J values and
    // the sum would differ.
    EXPECT_LT(expected, -50);
    EXPECT_NEAR(S, expected, 1e-3 * std::fabs(expected));

    // No mask: nothing counted, no dereference.
    count = 7;
    EXPECT_EQ(m.GetWeightedVolumeChangesFromTest(count, &shift, nullptr, nullptr, 0, 19, 0, 19, 0, 19, 0, 0), 0.0f);
    EXPECT_EQ(count, 0.0f);
}

TEST_F(MetricMIConstraint, TypeAndCopies)
{
    kvrMetricMIConstraint m;
    // The type string appears to be assembled from parts. Turning on SetMMI adds "_SEMI" to it, as
    // the check below shows.
    EXPECT_EQ(m.GetMetricType(), "_MIBase_MI__MI__CNST_");
    EXPECT_EQ(m.GetStandardDeviationRef(), 0.0083f);
    EXPECT_EQ(m.GetVolumeFromRefOrigin(), -1.0f);
    EXPECT_EQ(m.GetWeightingVolumeFromRef(), 0.0f);
    EXPECT_EQ(m.GetWeightingVolumeFromTest(), 0.0f);
    kvrImageDataT<short> refMask, testMask;
    kvrTransformMatrix regridding;
    m.SetWeightingVolumeFromRef(0.3f);
    m.SetStandardDeviationRef(0.02f);
    m.SetVolumeFromRefOrigin(1234.0f);
    m.SetMaskImageForRefVolume(&refMask);
    m.SetWeightingVolumeFromTest(0.7f);
    m.SetStandardDeviationTest(0.15f);
    m.SetRegriddingdTransform(&regridding);
    m.SetMaskImageForTestVolume(&testMask);
    m.SetMMI(true);
    EXPECT_EQ(m.GetMetricType(), "_MIBase_MI__SEMI_MI__CNST_");

    kvrMetricBase* copy = nullptr;
    // CloneTo fills the null pointer with a new object, which the test owns and deletes.
    m.CloneTo(copy);
    auto* c = dynamic_cast<kvrMetricMIConstraint*>(copy);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetWeightingVolumeFromRef(), 0.3f);
    EXPECT_EQ(c->GetStandardDeviationRef(), 0.02f);
    EXPECT_EQ(c->GetVolumeFromRefOrigin(), 1234.0f);
    // The copy holds the same mask and transformation addresses as the original, so these objects
    // are shared between the two and not duplicated.
    EXPECT_EQ(c->GetMaskImageForRefVolume(), &refMask);
    EXPECT_EQ(c->GetWeightingVolumeFromTest(), 0.7f);
    EXPECT_EQ(c->GetStandardDeviationTest(), 0.15f);
    EXPECT_EQ(c->GetRegriddingdTransform(), &regridding);
    EXPECT_EQ(c->GetMaskImageForTestVolume(), &testMask);
    EXPECT_TRUE(c->GetIsMMI());
    delete copy;
}
} // namespace
