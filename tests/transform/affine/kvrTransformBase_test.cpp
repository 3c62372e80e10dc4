// Generic behaviour of the transformation interface, exercised through a small
// concrete transformation: x' = s * x + t (uniform scale s, translation t).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kvrTransformBase.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace
{
// Concrete transform with four parameters: entries 0 to 2 are the per-axis translation and entry 3
// is the uniform scale. Every base-class routine exercised below works through the virtual
// overrides here, so the expected numbers follow from this layout.
class ScaleShift : public kvrTransformBase
{
public:
    // The tag becomes the result of GetTransformType, which the type tests match on.
    // SetTransformIdentity runs because m_p is a plain float array with no initial value.
    explicit ScaleShift(std::string tag = "TFM") : m_tag(std::move(tag)) { SetTransformIdentity(); }

    std::string GetTransformType() const override { return m_tag; }
    // When target is null, a new ScaleShift with the same tag is allocated and the caller owns it.
    // Otherwise target must already be a ScaleShift, because of the static_cast below. The base
    // CloneTo copies the shared fields (dimension, images, one-to-one flag), and the loop copies
    // the four parameters.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override
    {
        if (target == nullptr)
            target = new ScaleShift(m_tag);
        kvrTransformBase::CloneTo(target);
        auto* t = static_cast<ScaleShift*>(target);
        for (int i = 0; i < 4; ++i)
            t->m_p[i] = m_p[i];
        return target;
    }
    // The input is copied first, so in and out may be the same array. With parameters (-9, 1, 0,
    // 0.5), the point (10, 0, 0) maps to (-4, 1, 0).
    void TransformWorldToWorld(const float* in, float* out) const override
    {
        const float x[3] = {in[0], in[1], in[2]};
        for (int i = 0; i < 3; ++i)
            out[i] = m_p[3] * x[i] + m_p[i];
    }
    // Zero translation and unit scale make the map x' = x. The method always reports success.
    bool SetTransformIdentity() override
    {
        m_p[0] = m_p[1] = m_p[2] = 0.0f;
        m_p[3] = 1.0f;
        return true;
    }
    // These four entries form the vector that the base arithmetic, norm and counting helpers
    // operate on.
    int GetNoParameters() const override { return 4; }
    // An out-of-range index reads as 0 instead of touching memory outside m_p.
    float GetParameters(int i) const override { return (i >= 0 && i < 4) ? m_p[i] : 0.0f; }
    // Refuses a negative scale (the value is stored all the same).
    bool SetParameterValue(int i, float v) override
    {
        if (i < 0 || i >= 4)
            return false;
        m_p[i] = v;
        return !(i == 3 && v < 0.0f);
    }
    // Exposes the base flag so tests can see what the file reader and CloneTo set it to.
    bool OneToOne() const { return m_bOneToOne; }

private:
    std::string m_tag;
    float m_p[4];
};

// Return values are ignored, so a negative scale is still stored, which the refused-value cases
// rely on.
void SetParams(ScaleShift& t, float a, float b, float c, float s)
{
    t.SetParameterValue(0, a);
    t.SetParameterValue(1, b);
    t.SetParameterValue(2, c);
    t.SetParameterValue(3, s);
}

// Uses EXPECT_FLOAT_EQ, so results like 0.6 after a division match within a few ULPs.
void ExpectParams(const ScaleShift& t, float a, float b, float c, float s)
{
    EXPECT_FLOAT_EQ(t.GetParameters(0), a);
    EXPECT_FLOAT_EQ(t.GetParameters(1), b);
    EXPECT_FLOAT_EQ(t.GetParameters(2), c);
    EXPECT_FLOAT_EQ(t.GetParameters(3), s);
}
} // namespace

TEST(TransformBaseImages, DimensionComesFromImagesOnlyWhenUnset)
{
    kvrImageDataT<short> a3, b3, a2, b2;
    const int s3[3] = {4, 5, 6};
    const float sp[3] = {1, 1, 1}, off[3] = {0, 0, 0};
    affinetest::MakeImage(a3, 3, s3, sp, off);
    affinetest::MakeImage(b3, 3, s3, sp, off);
    affinetest::MakeImage(a2, 2, s3, sp, off);
    affinetest::MakeImage(b2, 2, s3, sp, off);

    ScaleShift t;
    // A fresh transform reports dimension 0 until images or SetDimension give it one.
    EXPECT_EQ(t.GetDimension(), 0);
    EXPECT_TRUE(t.SetImage(&a3, &b3));
    EXPECT_EQ(t.GetDimension(), 3);
    // Once set, the dimension stays and no check is made.
    EXPECT_TRUE(t.SetImage(&a2, &b2));
    EXPECT_EQ(t.GetDimension(), 3);
    // The 2-D pair was accepted and stored, even though the dimension kept its earlier value of 3.
    EXPECT_EQ(t.GetTestImage(), &a2);
    // A null image leaves the previous images in place.
    EXPECT_FALSE(t.SetImage(nullptr, &b3));
    EXPECT_FALSE(t.SetImage(&a3, nullptr));
    // Both null calls returned false without replacing either pointer.
    EXPECT_EQ(t.GetTestImage(), &a2);
    EXPECT_EQ(t.GetRefImage(), &b2);
}

// Each lambda builds its own transform, so the misuse happens inside the child process that
// EXPECT_EXIT forks. The message argument is matched against that child's stderr.
TEST(TransformBaseImagesDeathTest, MisusesEndTheProcess)
{
    // A series beside a 2-D image (a 2-D image beside a volume is the
    // volume of one slice its file stores, no misuse).
    kvrImageDataT<short> a4, b2;
    // The fourth size, 2, makes a4 a series of two volumes. The 2-D image reads the same arrays.
    const int s[4] = {4, 5, 6, 2};
    const float sp[4] = {1, 1, 1, 1}, off[3] = {0, 0, 0};
    affinetest::MakeImage(a4, 4, s, sp, off);
    affinetest::MakeImage(b2, 2, s, sp, off);
    auto mixed = [&] {
        ScaleShift t;
        t.SetImage(&a4, &b2);
    };
    // No images at all: mapping a grid point to world ends the process with status 1.
    auto noTestImage = [] {
        ScaleShift t;
        float p[4] = {0, 0, 0, 0}, q[4];
        t.TransformPointToWorld(p, q);
    };
    // The dimension is set but no reference image exists, so adjusting to the ref grid ends the
    // process.
    auto noRefImage = [] {
        ScaleShift t;
        t.SetDimension(3);
        float p[4] = {0, 0, 0, 0};
        t.AdjustWorldToRefImage(p);
    };
    EXPECT_EXIT(mixed(), ::testing::ExitedWithCode(1), "error: test image and ref image should have same dimension");
    EXPECT_EXIT(noTestImage(), ::testing::ExitedWithCode(1), "error: no set transform images to AdjustTestToworld");
    EXPECT_EXIT(noRefImage(), ::testing::ExitedWithCode(1), "error: no set transform images to AdjustToRefGrid");
}

TEST(TransformBaseMapping, GridPointsGoThroughBothGeometries)
{
    // Test grid: 2 mm voxels starting at world (10, 0, 0); ref grid: 1 mm voxels at 0.
    kvrImageDataT<short> test, ref;
    const int s[3] = {10, 10, 10};
    const float spTest[3] = {2, 2, 2}, offTest[3] = {10, 0, 0};
    const float spRef[3] = {1, 1, 1}, offRef[3] = {0, 0, 0};
    affinetest::MakeImage(test, 3, s, spTest, offTest);
    affinetest::MakeImage(ref, 3, s, spRef, offRef);
    ScaleShift t;
    t.SetImage(&test, &ref);
    // The translation is (-9, 1, 0) and the scale is 0.5. A test voxel (i, j, k) first becomes
    // world (10 + 2i, 2j, 2k).
    SetParams(t, -9, 1, 0, 0.5f);

    struct Case
    {
        float grid[4];
        float expected[3];
        bool outside;
    } cases[] = {
        {{0, 0, 0, 0}, {-4, 1, 0}, true},  // x = 0.5 * 10 - 9 = -4: before the ref grid
        {{2, 3, 4, 0}, {-2, 4, 4}, true},  // still outside on x
        {{9, 8, 2, 0}, {5, 9, 2}, false},  // inside
        {{9, 9, 9, 0}, {5, 10, 9}, true},  // y = 10 > size - 1
    };
    for (const Case& c : cases)
    {
        float world[4] = {0, 0, 0, 0};
        t.TransformPointToWorld(c.grid, world);
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(world[i], c.expected[i]);
        float grid[4] = {0, 0, 0, 0};
        // The return value is true when the mapped point falls outside the ref grid. With 1 mm
        // spacing and zero offset, the grid coordinates equal the world ones.
        EXPECT_EQ(t.TransformPointTo(c.grid, grid), c.outside);
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(grid[i], c.expected[i]); // ref grid equals ref world here
    }
}

TEST(TransformBaseMapping, CentralDifferenceJacobianAndGradientVectors)
{
    ScaleShift t;
    // A dimension alone, with no images, is enough for the Jacobian and gradient routines.
    t.SetDimension(3);
    const float p[4] = {3, -2, 7, 0};
    float J[16];

    SetParams(t, 5, -1, 2, 1); // pure translation
    ASSERT_TRUE(t.GetJacobianMatrixWorld(p, J));
    // J is a 4x4 array, and indices 0, 5, 10 and 15 are its diagonal. A central difference of an
    // affine map is exact apart from float rounding, so translation gives the identity.
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(J[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;

    SetParams(t, 0, 0, 0, 2); // uniform scaling by 2
    ASSERT_TRUE(t.GetJacobianMatrixWorld(p, J));
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(J[i], (i % 5 == 0) ? (i == 15 ? 1.0f : 2.0f) : 0.0f) << i;

    // A gradient (3, 4, 0) through a scaling by 2 keeps its direction and gets
    // length 5 / 2; pulled back through the transposed Jacobian it doubles.
    const float g[4] = {3, 4, 0, 0};
    // Prefilling with 9 shows that all four entries, including out[3], get overwritten.
    float out[4] = {9, 9, 9, 9};
    t.TransformIntensityGradientVectorTo(g, out, p);
    EXPECT_FLOAT_EQ(out[0], 1.5f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_FLOAT_EQ(out[3], 0.0f);
    t.InverseTransformIntensityGradientVector(g, out, p);
    EXPECT_FLOAT_EQ(out[0], 6.0f);
    EXPECT_FLOAT_EQ(out[1], 8.0f);
    EXPECT_FLOAT_EQ(out[2], 0.0f);

    const float zero[4] = {0, 0, 0, 0};
    // EXPECT_EQ here is exact: a zero gradient must come back as exact zeros, with no NaN and no
    // leftover 9s.
    t.TransformIntensityGradientVectorTo(zero, out, p);
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
}

TEST(TransformBaseMapping, InverseIsNotAvailableHere)
{
    ScaleShift t;
    const float in[4] = {1, 2, 3, 4};
    float out[4] = {7, 7, 7, 7};
    ::testing::internal::CaptureStderr();
    // The base implementation only prints to stderr. The loop below checks that out keeps the
    // caller's 7s.
    t.InverseTransformWorld(in, out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: inverse transform world has not be implemented.\n");
    for (float v : out)
        EXPECT_EQ(v, 7.0f);
}

TEST(TransformBaseVector, ArithmeticOnParameters)
{
    ScaleShift a, b, r;
    SetParams(a, 1, 2, 3, 4);
    SetParams(b, 0.5f, -1, 2, 3);

    // GetAdd writes a + b into r entry by entry: (1 + 0.5, 2 - 1, 3 + 2, 4 + 3).
    EXPECT_TRUE(r.GetAdd(&a, &b));
    ExpectParams(r, 1.5f, 1, 5, 7);
    EXPECT_TRUE(r.Add(&a));
    ExpectParams(r, 2.5f, 3, 8, 11);
    // GetSubtract gives a - b = (0.5, 3, 1, 1). Add(a) then Subtract(b) gives (1.5, 5, 4, 5) - b =
    // (1, 6, 2, 2).
    EXPECT_TRUE(r.GetSubtract(&a, &b));
    ExpectParams(r, 0.5f, 3, 1, 1);
    EXPECT_TRUE(r.Add(&a));
    EXPECT_TRUE(r.Subtract(&b));
    ExpectParams(r, 1, 6, 2, 2);
    EXPECT_TRUE(r.GetMultiply(&a, 2));
    ExpectParams(r, 2, 4, 6, 8);
    EXPECT_TRUE(r.Multiply(0.5f));
    ExpectParams(r, 1, 2, 3, 4);
    // MultiplyByPara is elementwise: a * b = (0.5, -2, 6, 12), then times b again gives (0.25, 2,
    // 12, 36).
    EXPECT_TRUE(r.GetMultiplyByPara(&a, &b));
    ExpectParams(r, 0.5f, -2, 6, 12);
    EXPECT_TRUE(r.MultiplyByPara(&b));
    ExpectParams(r, 0.25f, 2, 12, 36);
    // AdvanceStep adds 2 * b: (0.25 + 1, 2 - 2, 12 + 4, 36 + 6).
    EXPECT_TRUE(r.AdvanceStep(&b, 2));
    ExpectParams(r, 1.25f, 0, 16, 42);

    // The norm of (1, 2, 3, 4) is sqrt(1 + 4 + 9 + 16). The dot product with b sums the
    // elementwise products.
    EXPECT_FLOAT_EQ(a.GetMagnitudeAsVector(), std::sqrt(30.0f));
    EXPECT_FLOAT_EQ(a.GetPointMutiplyAsVector(&b), 0.5f - 2 + 6 + 12);
    SetParams(r, 1, -7, 3, 2);
    // The largest absolute value wins, so -7 gives 7.
    EXPECT_FLOAT_EQ(r.GetMaxAbsValueFromParameters(), 7.0f);

    // A refused value makes the result false, but every entry is still written.
    SetParams(r, 0, 0, 0, 1);
    ScaleShift neg;
    SetParams(neg, 1, 1, 1, -5);
    // (0, 0, 0, 1) + (1, 1, 1, -5) ends with scale -4. Its store is refused, so Add reports false,
    // but all four sums are kept.
    EXPECT_FALSE(r.Add(&neg));
    ExpectParams(r, 1, 1, 1, -4);
    EXPECT_FALSE(r.GetMultiply(&a, -1));
    ExpectParams(r, -1, -2, -3, -4);
    EXPECT_TRUE(r.Multiply(-1)); // Multiply reports true regardless

    // SetTransformPara writes the same value into all four entries.
    EXPECT_TRUE(r.SetTransformPara(3));
    ExpectParams(r, 3, 3, 3, 3);
    // This returns true even though the scale becomes -2.
    EXPECT_TRUE(r.SetTransformParaWithoutUpdate(-2));
    ExpectParams(r, -2, -2, -2, -2);
}

TEST(TransformBaseVector, NormalisationAndCounting)
{
    ScaleShift t;
    SetParams(t, 0, 0, 0, 0);
    // An all-zero vector returns 0 and stays zero, with no division by a zero norm.
    EXPECT_EQ(t.GetMaxLocalMagnitudeAndNormalisation(false), 0.0f);
    ExpectParams(t, 0, 0, 0, 0);

    SetParams(t, 3, 0, 0, 4);
    // The norm of (3, 0, 0, 4) is 5, and with true every entry is divided by it, giving (0.6, 0,
    // 0, 0.8).
    EXPECT_FLOAT_EQ(t.GetMaxLocalMagnitudeAndNormalisation(true), 5.0f);
    ExpectParams(t, 0.6f, 0, 0, 0.8f);

    // Steps 0.1, 0, -1, 1e-21: one positive step above 1e-20.
    SetParams(t, 0.1f, 0, -1, 1e-21f);
    EXPECT_EQ(t.GetActiveDof(), 1);
    // Counts match entries at or above the threshold: all 4 are at least -1, and 3 (0.1, 0, 1e-21)
    // are at least 0.
    EXPECT_EQ(t.GetDOFWithValue(-1), 4);
    EXPECT_EQ(t.GetDOFWithValue(0), 3);
    t.SetParameterValue(2, std::numeric_limits<float>::quiet_NaN());
    // NaN fails every comparison, so it is not counted even against -100.
    EXPECT_EQ(t.GetDOFWithValue(-100), 3);
    // The total is the parameter count, regardless of the values.
    EXPECT_EQ(t.GetDegreeOfFreedom(), 4);
}

TEST(TransformBaseText, HeaderTextAndReader)
{
    ScaleShift t;
    t.SetDimension(3);
    // The header lists the dimension, then the one-to-one flag as 1 or 0, each under its own #...#
    // line.
    EXPECT_EQ(t.GetPrintString(), "#dimension#\n3\n#one to one#\n1\n");
    t.SetGuarantee1To1Effected(false);
    t.SetDimension(2);
    EXPECT_EQ(t.GetPrintString(), "#dimension#\n2\n#one to one#\n0\n");
    // With the guarantee switched off, Guarantee1To1 reports -1.
    EXPECT_EQ(t.Guarantee1To1(), -1.0f);

    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    struct Case
    {
        const char* text;
        bool ok;
        int dimension;
        bool oneToOne;
        // The reader may print one specific line, followed by the generic stream failure line.
        std::string error = {}; // when not empty: the line before the reader's, after "error: <file>: "
    } cases[] = {
        {"2\n0\n", true, 2, false},
        {"#dimension#\n2\n#one to one#\n0\n", true, 2, false},
        {"#dimension#\n3\n#one to one#\n1\n#rotation center#\n1 2 3\n", true, 3, true},
        {"  # note\n\n4 % four\n7", true, 4, true},
        {"", false, 9, true},
        {"5\n", false, 9, true}, // nothing is set unless both values read
        {"2,5\n0\n", false, 9, true, "dimension: \"2,5\" is not one whole number"},
        // A value line's first field is its value: the rest is ignored.
        {"2 3\n0\n", true, 2, false},
        {"2 # two\n1 one to one\n", true, 2, true},
        {"3\nnan\n", false, 9, true, "one to one: \"nan\" is not one whole number"},
        {"3.0\n1.00\n", true, 3, true},
        {"3.5\n1\n", false, 9, true, "dimension: \"3.5\" is not one whole number"},
        {"3\n1e0\n", false, 9, true, "one to one: \"1e0\" is not one whole number"},
        {"3x 1\n1\n", false, 9, true, "dimension: \"3x 1\" is not one whole number"},
        {"99999999999\n1\n", false, 9, true, "dimension: \"99999999999\" is not one whole number"},
    };
    // Each case writes its own numbered file, so earlier text cannot leak into a later read.
    int k = 0;
    for (const Case& c : cases)
    {
        const std::string name = dir + "/h" + std::to_string(k++) + ".txt";
        affinetest::WriteFile(name, c.text);
        ScaleShift r;
        // Dimension 9 and the default one-to-one flag are markers: a failed read must leave both
        // unchanged.
        r.SetDimension(9);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(r.SetTransformFromFile(name.c_str()), c.ok) << c.text;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.GetDimension(), c.dimension) << c.text;
        EXPECT_EQ(r.OneToOne(), c.oneToOne) << c.text;
        // A successful read records the file name and prints nothing. A failed parse leaves the
        // name empty.
        if (c.ok)
        {
            EXPECT_EQ(r.GetTransformFileName(), name);
            EXPECT_EQ(err, "");
        }
        else
        {
            EXPECT_EQ(r.GetTransformFileName(), "");
            // The quoted text is the whole value line, as the "3x 1" case shows, even though only
            // the first field counts.
            EXPECT_EQ(err, (c.error.empty() ? std::string() : "error: " + name + ": " + c.error + "\n") +
                               "error: failed in reading file stream of " + name + "\n");
        }
    }

    ScaleShift missing;
    const std::string nowhere = dir + "/none.txt";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.SetTransformFromFile(nowhere.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: fail in opening transformation file " + nowhere + "!\n");
    // A file that cannot be opened still has its name recorded, unlike the parse failures above.
    EXPECT_EQ(missing.GetTransformFileName(), nowhere);
}

TEST(TransformBaseText, GenericSaverAppendsTheTagUnlessItIsTheExtension)
{
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    ScaleShift t("AFF");
    t.SetDimension(3);
    struct Case
    {
        const char* name;
        const char* file;
    } cases[] = {{"x", "x.AFF"}, {"y.aff", "y.aff.AFF"}, {"z.AFF", "z.AFF"}, {"w.txt", "w.txt.AFF"}};
    std::set<std::string> expected;
    for (const Case& c : cases)
    {
        const std::string name = dir + "/" + c.name;
        EXPECT_TRUE(t.SaveTransform2Disc(name));
        expected.insert(c.file);
        EXPECT_EQ(affinetest::ReadFile(dir + "/" + c.file), "#dimension#\n3\n#one to one#\n1\n") << c.name;
    }
    // Comparing the whole listing proves that no file beyond these four was written.
    EXPECT_EQ(affinetest::ListDir(dir), expected);

    const std::string bad = dir + "/no/such/dir/x";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.SaveTransform2Disc(bad));
    // The save error ends with a space and no newline. The name shown already includes the
    // appended tag.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: save to file name " + bad + ".AFF fail! ");
}

TEST(TransformBaseFree, TypeTests)
{
    struct Case
    {
        const char* tag;
        bool aff;
        bool affineMatrix;
        bool ffd;
    } cases[] = {
        {"AFF", true, true, false},  {"AFFS", true, true, false}, {"aff", true, true, false},
        {"FFD", false, false, true}, {"FLD", false, false, false}, {"MTX", false, true, false},
        {"TFM", false, false, false}, {"GRID", false, false, true},
    };
    for (const Case& c : cases)
    {
        ScaleShift t(c.tag);
        EXPECT_EQ(kvr::IsAffTransform(&t), c.aff) << c.tag;
        EXPECT_EQ(kvr::IsAffineMatrix(&t), c.affineMatrix) << c.tag;
        EXPECT_EQ(kvr::IsFFDTransform(&t), c.ffd) << c.tag;
    }
    const kvrTransformBase* none = nullptr;
    // Each predicate returns false for a null transform.
    EXPECT_FALSE(kvr::IsAffTransform(none));
    EXPECT_FALSE(kvr::IsAffineMatrix(none));
    EXPECT_FALSE(kvr::IsFFDTransform(none));

    struct Name
    {
        const char* text;
        bool ffd;
    } names[] = {{"grid", true}, {"a.fbs", true}, {"x.Ffd", true}, {"ffdx", false},
                 {"FFD", true},  {"a.ffd.txt", false}, {"", false}};
    for (const Name& n : names)
        EXPECT_EQ(kvr::IsFFDTransform(std::string(n.text)), n.ffd) << n.text;

    ScaleShift a("AFF"), b("AFF"), c("FFD");
    // The comparison uses the tags, so two "AFF" transforms match and "AFF" against "FFD" does
    // not.
    EXPECT_TRUE(a.SameTransformType(&b));
    EXPECT_FALSE(a.SameTransformType(&c));
}

TEST(TransformBaseFree, ChainedMappingAppliesTheListInOrder)
{
    ScaleShift shift, scale;
    SetParams(shift, 1, 0, 0, 1);
    SetParams(scale, 0, 0, 0, 2);
    const float in[4] = {1, 1, 1, 5};

    // The null entry is skipped: the point is shifted by 1 on x, then scaled by 2.
    const kvrTransformBase* order1[] = {&shift, nullptr, &scale};
    float out[4] = {0, 0, 0, 9};
    EXPECT_TRUE(kvr::TransformWorld2WorldByCollection(order1, 3, 3, in, out));
    EXPECT_FLOAT_EQ(out[0], 4); // (1 + 1) * 2
    EXPECT_FLOAT_EQ(out[1], 2);
    // Only the first dimension entries are written, so out[3] keeps 9.
    EXPECT_FLOAT_EQ(out[3], 9); // beyond the dimension: the caller's value

    const kvrTransformBase* order2[] = {&scale, &shift};
    // The reversed order gives a different x, which shows the list is applied front to back.
    EXPECT_TRUE(kvr::TransformWorld2WorldByCollection(order2, 2, 3, in, out));
    EXPECT_FLOAT_EQ(out[0], 3); // 1 * 2 + 1

    float copy[4] = {0, 0, 0, 0};
    // A count of 0 returns false but copies the first dim entries of in. copy[2] is outside dim 2,
    // so it stays 0.
    EXPECT_FALSE(kvr::TransformWorld2WorldByCollection(order2, 0, 2, in, copy));
    EXPECT_FLOAT_EQ(copy[0], 1);
    EXPECT_FLOAT_EQ(copy[1], 1);
    EXPECT_FLOAT_EQ(copy[2], 0);
    EXPECT_FALSE(kvr::TransformWorld2WorldByCollection(nullptr, 2, 2, in, copy));

    const kvrTransformBase* nulls[] = {nullptr, nullptr};
    float same[4] = {0, 0, 0, 0};
    // A list holding only nulls succeeds and passes the input through unchanged.
    EXPECT_TRUE(kvr::TransformWorld2WorldByCollection(nulls, 2, 3, in, same));
    EXPECT_FLOAT_EQ(same[0], 1);
    EXPECT_FLOAT_EQ(same[2], 1);
}

TEST(TransformBaseClone, CopiesTheCommonFields)
{
    kvrImageDataT<short> a, b;
    const int s[3] = {3, 3, 3};
    const float sp[3] = {1, 1, 1}, off[3] = {0, 0, 0};
    affinetest::MakeImage(a, 3, s, sp, off);
    affinetest::MakeImage(b, 3, s, sp, off);
    ScaleShift t("AFF");
    t.SetImage(&a, &b);
    t.SetGuarantee1To1Effected(false);
    SetParams(t, 1, 2, 3, 4);
    kvrTransformBase* copy = nullptr;
    // copy starts null, so CloneTo allocates it. The test then owns it and deletes it below.
    ASSERT_NE(t.CloneTo(copy), nullptr);
    EXPECT_EQ(copy->GetDimension(), 3);
    // The image pointers are shared with the source, not duplicated images.
    EXPECT_EQ(copy->GetTestImage(), &a);
    EXPECT_EQ(copy->GetRefImage(), &b);
    EXPECT_FALSE(static_cast<ScaleShift*>(copy)->OneToOne());
    EXPECT_FLOAT_EQ(copy->GetParameters(3), 4);
    delete copy;
}
