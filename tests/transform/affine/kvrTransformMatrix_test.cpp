// The 12-parameter matrix transformation: parameters, updates, composition,
// vector arithmetic and finite-difference steps from image geometry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "kvrImageIO.h"
#include "kvrTransformMatrix.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace
{
// Stores all twelve entries without an update, then runs one UpdateAffineParameterAndMatrix to
// derive the affine parameters. The ASSERT makes a singular sample stop the test here rather than
// surface later.
void SetRows(kvrTransformMatrix& t, const float* m12)
{
    for (int i = 0; i < 12; ++i)
        t.SetParameterValueWithoutUpdate(i, m12[i]);
    ASSERT_TRUE(t.UpdateAffineParameterAndMatrix());
}

// The fourth coordinate is passed as 0. The point is mapped through the base interface, so affines
// and matrix transformations share this helper.
void MapPoint(const kvrTransformBase& t, float x, float y, float z, float* out)
{
    const float p[4] = {x, y, z, 0};
    t.TransformWorldToWorld(p, out);
}
} // namespace

TEST(MatrixParameters, EntriesAreTheMatrixRows)
{
    kvrTransformMatrix t;
    // A fresh object reports dimension 0, yet it already holds the identity rows and reports the
    // type "AFF".
    EXPECT_EQ(t.GetDimension(), 0);
    EXPECT_EQ(t.GetNoParameters(), 12);
    EXPECT_EQ(t.GetTransformType(), "AFF");
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(t.GetParameters(i), identity[i]) << i;
    // Indices outside 0..11, on either side, read as 0 rather than failing.
    EXPECT_EQ(t.GetParameters(12), 0.0f);
    EXPECT_EQ(t.GetParameters(-1), 0.0f);
    EXPECT_EQ(t.GetActiveDof(), 3);
    EXPECT_EQ(t.GetDegreeOfFreedom(), 12);
    // As a 12-vector the identity rows hold three ones, so the magnitude is sqrt(3).
    EXPECT_FLOAT_EQ(t.GetMagnitudeAsVector(), std::sqrt(3.0f));

    // Entry 3 is the x translation; the affine parameters follow by decomposition.
    EXPECT_TRUE(t.SetParameterValue(3, 5));
    // A successful update sets the dimension to 3, even when it was 0 before.
    EXPECT_EQ(t.GetDimension(), 3);
    float v[4];
    t.GetTranslationValue(v);
    EXPECT_FLOAT_EQ(v[0], 5);
    // Index 12 is refused both with and without the update.
    EXPECT_FALSE(t.SetParameterValue(12, 1));
    EXPECT_FALSE(t.SetParameterValueWithoutUpdate(12, 1));

    // A singular linear part: false, the entry is stored, the parameters stay.
    kvrTransformMatrix s;
    s.SetTransformIdentity();
    // The inverse pointer is taken before the failing set, so the checks below show that the
    // stored inverse was not overwritten.
    const float* inverse = s.GetInvertMatrixPointer();
    // Entry 0 set to 0 zeroes the first row of the linear part, so its determinant is 0 and the
    // update reports failure.
    EXPECT_FALSE(s.SetParameterValue(0, 0));
    EXPECT_EQ(s.GetParameters(0), 0.0f);
    s.GetScalingValue(v);
    EXPECT_EQ(v[0], 1.0f);
    // i % 5 == 0 selects indices 0, 5, 10 and 15, the diagonal of a row-major 4x4 identity.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(inverse[i], (i % 5 == 0) ? 1.0f : 0.0f); // previous inverse kept

    // 2-D use: the count stays 12 and every update makes the object 3-D.
    kvrTransformMatrix flat;
    flat.SetDimension(2);
    EXPECT_EQ(flat.GetDegreeOfFreedom(), 12);
    // The dimension-2 setting leaves the count of degrees of freedom at 12, and the identity
    // update switches the object to 3-D.
    EXPECT_TRUE(flat.SetTransformIdentity());
    EXPECT_EQ(flat.GetDimension(), 3);
}

TEST(MatrixParameters, MatrixIsKeptExactlyAndDecomposedAboutTheCentre)
{
    kvrTransformMatrix t;
    const float centre[4] = {10, 20, 30, 0};
    t.SetDimension(3);
    t.SetCenter(centre);
    // diag(2, 3, 4) with last column (1, 2, 3). Centred at c, the translation is b + A·c − c: x is
    // 1 + 2·10 − 10 = 11, y is 2 + 3·20 − 20 = 42, z is 3 + 4·30 − 30 = 93.
    const float m[12] = {2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3};
    SetRows(t, m);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(t.GetParameters(i), m[i]);
    float v[4];
    t.GetCenterValue(v);
    EXPECT_EQ(v[0], 10.0f);
    t.GetTranslationValue(v);
    EXPECT_FLOAT_EQ(v[0], 11);
    EXPECT_FLOAT_EQ(v[1], 42);
    EXPECT_FLOAT_EQ(v[2], 93);
    t.GetScalingValue(v);
    EXPECT_FLOAT_EQ(v[2], 4);

    // A given centre replaces the current one.
    const float full[16] = {0.5f, 0.1f, 0, 7, -0.1f, 0.9f, 0.2f, -3, 0, 0.3f, 1.1f, 2, 0, 0, 0, 1};
    const float other[3] = {1, 2, 3};
    // The entries are stored exactly as given (EXPECT_EQ, not approximate), and the centre passed
    // in replaces {10, 20, 30}.
    ASSERT_TRUE(t.SetTransformFromMatrix(full, other, 1e-7f));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(t.GetParameters(i), full[i]);
    EXPECT_EQ(t.GetCenter()[2], 3.0f);

    // The parameters recompose to the same matrix through a plain affine.
    kvrTransformAffine a(3);
    float r[4], s[4], tr[4], xy[2], yz[2], zx[2];
    t.GetRotationValue(r);
    t.GetScalingValue(s);
    t.GetTranslationValue(tr);
    t.GetSkewValue(xy, yz, zx);
    a.SetCenter(other);
    a.SetRotation(r);
    a.SetScaling(s);
    a.SetTranslation(tr);
    a.SetSkewxy(xy);
    a.SetSkewyz(yz);
    a.SetSkewzx(zx);
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.GetMatrixPointer()[i], full[i], 2e-6) << i;
}

TEST(MatrixCompose, OrderOfComposition)
{
    kvrTransformMatrix shift, scale, r;
    // m1 shifts x by +1 and m2 scales every axis by 2.
    const float m1[12] = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
    const float m2[12] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0};
    SetRows(shift, m1);
    SetRows(scale, m2);
    float out[4];

    // GetCompose(first, second) applies first, then second: 0 → 1 → 2.
    ASSERT_TRUE(r.GetCompose(&shift, &scale)); // shift first, then scale
    MapPoint(r, 0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[0], 2);
    // In the reverse order, 0 → 0 → 1, and (1, 1, 1) → (2, 2, 2) → (3, 2, 2).
    ASSERT_TRUE(r.GetCompose(&scale, &shift));
    MapPoint(r, 0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[0], 1);
    MapPoint(r, 1, 1, 1, out);
    EXPECT_FLOAT_EQ(out[0], 3);
    EXPECT_FLOAT_EQ(out[1], 2);

    kvrTransformMatrix c;
    SetRows(c, m1);
    // ComposeNext applies this object, then its argument, so c becomes x ↦ 2(x + 1).
    ASSERT_TRUE(c.ComposeNext(&scale)); // this first, then scale
    MapPoint(c, 0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[0], 2);
    // Both inputs are the output object itself, and the result must still be 2(2(0 + 1) + 1) = 6.
    ASSERT_TRUE(c.GetCompose(&c, &c)); // aliasing: (x + 1) * 2 twice
    MapPoint(c, 0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[0], 6);

    // The overloads taking raw arrays use row-major 4x4 matrices whose last row is 0 0 0 1.
    const float p[16] = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float q[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    kvrTransformMatrix d;
    ASSERT_TRUE(d.GetCompose(p, q)); // p first, then q
    MapPoint(d, 0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[0], 2);
    // d maps x to 2(x + 1); following it with p adds 1, so 0 maps to 3. With the centre at 0 the
    // translation equals that last-column entry.
    ASSERT_TRUE(d.ComposeNext(p)); // ((x + 1) * 2) + 1
    MapPoint(d, 0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[0], 3);
    float t[4];
    d.GetTranslationValue(t);
    EXPECT_FLOAT_EQ(t[0], 3);

    // The inverse of an affine as a matrix transformation.
    kvrTransformAffine a(3);
    const float rot[3] = {10, 20, 30}, tr[3] = {4, 5, 6};
    a.SetRotation(rot);
    a.SetTranslation(tr);
    kvrTransformMatrix inv;
    // Dimension 2 is set first to show that the inverse sets the dimension to 3.
    inv.SetDimension(2);
    ASSERT_TRUE(kvrTransformMatrix::ComputeInverseTransformMatrix(&inv, &a));
    EXPECT_EQ(inv.GetDimension(), 3);
    float y[4], back[4];
    MapPoint(a, 7, -8, 9, y);
    // Mapping through a and then through its inverse must return the point within 1e-4.
    inv.TransformWorldToWorld(y, back);
    EXPECT_NEAR(back[0], 7, 1e-4);
    EXPECT_NEAR(back[1], -8, 1e-4);
    EXPECT_NEAR(back[2], 9, 1e-4);
    kvrTransformAffine singular(2);
    // After parameter 10 is set to 0, this 2-D affine has no inverse and the call fails; a null
    // output object is refused as well.
    singular.SetParameterValue(10, 0);
    EXPECT_FALSE(kvrTransformMatrix::ComputeInverseTransformMatrix(&inv, &singular));
    EXPECT_FALSE(kvrTransformMatrix::ComputeInverseTransformMatrix(nullptr, &a));
}

TEST(MatrixVector, ArithmeticWithAndWithoutUpdate)
{
    kvrTransformMatrix a, b, r;
    const float ma[12] = {1, 2, 0, 3, 0, 1, 0, -4, 1, 0, 2, 5};
    const float mb[12] = {0.5f, 0, 1, 1, 0, 2, 0, 2, -1, 0, 1, 1};
    SetRows(a, ma);
    SetRows(b, mb);
    // Each Op runs on r and predicts every entry from a's entry, b's entry and r's entry before
    // the call. updates says whether the affine parameters are recomputed afterwards.
    struct Op
    {
        const char* what;
        std::function<bool()> run;
        std::function<float(float, float, float)> value;
        bool updates;
    };
    // The ops run in sequence on the same r, so each starts from what the previous one left: Add
    // adds a to the result of GetAdd, and so on.
    const Op ops[] = {
        {"GetAdd", [&] { return r.GetAdd(&a, &b); }, [](float x, float y, float) { return x + y; }, true},
        {"Add", [&] { return r.Add(&a); }, [](float x, float, float p) { return p + x; }, true},
        {"GetSubtract", [&] { return r.GetSubtract(&a, &b); }, [](float x, float y, float) { return x - y; }, true},
        {"Subtract", [&] { return r.Subtract(&b); }, [](float, float y, float p) { return p - y; }, true},
        {"AdvanceStep", [&] { return r.AdvanceStep(&b, 0.5f); }, [](float, float y, float p) { return p + y * 0.5f; },
         true},
        {"GetMultiply", [&] { return r.GetMultiply(&a, 3); }, [](float x, float, float) { return x * 3; }, false},
        {"Multiply", [&] { return r.Multiply(0.5f); }, [](float, float, float p) { return p * 0.5f; }, false},
        {"GetMultiplyByPara", [&] { return r.GetMultiplyByPara(&a, &b); },
         [](float x, float y, float) { return x * y; }, false},
        {"MultiplyByPara", [&] { return r.MultiplyByPara(&b); }, [](float, float y, float p) { return p * y; }, false},
    };
    for (const Op& op : ops)
    {
        float previous[12], translation[4];
        for (int i = 0; i < 12; ++i)
            previous[i] = r.GetParameters(i);
        r.GetTranslationValue(translation);
        op.run();
        for (int i = 0; i < 12; ++i)
            EXPECT_FLOAT_EQ(r.GetParameters(i), op.value(a.GetParameters(i), b.GetParameters(i), previous[i]))
                << op.what << " entry " << i;
        float now[4];
        r.GetTranslationValue(now);
        // When the op updates, the centre stays 0 and the derived translation equals entry 3.
        if (op.updates)
        {
            // The affine parameters follow the matrix (centre at 0: the
            // translation equals the matrix's last column).
            EXPECT_FLOAT_EQ(now[0], r.GetParameters(3)) << op.what;
        }
        else
        {
            // The exact comparison shows that the scaling and elementwise products leave the
            // derived parameters stale.
            EXPECT_EQ(now[0], translation[0]) << op.what << " must not update";
        }
    }

    // The reference dot product and squared norm are computed over the twelve raw entries.
    float dot = 0, sq = 0;
    for (int i = 0; i < 12; ++i)
    {
        dot += ma[i] * mb[i];
        sq += ma[i] * ma[i];
    }
    EXPECT_FLOAT_EQ(a.GetPointMutiplyAsVector(&b), dot);
    EXPECT_FLOAT_EQ(a.GetMagnitudeAsVector(), std::sqrt(sq));
    // The largest absolute entry of ma is 5, at index 11.
    EXPECT_FLOAT_EQ(a.GetMaxAbsValueFromParameters(), 5);
    EXPECT_EQ(a.GetDOFWithValue(1), 7);

    kvrTransformMatrix n;
    SetRows(n, ma);
    // The call returns the magnitude before normalising and leaves a unit vector. After all
    // entries are set to 0 it returns 0.
    EXPECT_FLOAT_EQ(n.GetMaxLocalMagnitudeAndNormalisation(false), std::sqrt(sq));
    EXPECT_FLOAT_EQ(n.GetMagnitudeAsVector(), 1);
    n.SetTransformPara(0);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(n.GetParameters(i), 0.0f);
    EXPECT_EQ(n.GetMaxLocalMagnitudeAndNormalisation(false), 0.0f);

    kvrTransformMatrix c;
    // Each entry becomes +1 above the value, −1 below it and 0 when equal: ma's 2 gives 1, 0 gives
    // −1, and 1 gives 0, which yields the sign table.
    c.GetCompareByPara(&a, 1);
    const float sign[12] = {0, 1, -1, 1, -1, 0, -1, -1, 0, -1, 1, 1};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(c.GetParameters(i), sign[i]) << i;
    // Comparing c with 0.5 in place maps 1 to 1 and both 0 and −1 to −1.
    c.CompareByPara(0.5f);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(c.GetParameters(i), sign[i] > 0.5f ? 1.0f : -1.0f) << i;
}

TEST(MatrixClone, CreatesAMatrixTransformation)
{
    kvrTransformMatrix t;
    const float m[12] = {1, 0.2f, 0, 3, 0, 1, 0, 4, 0, 0, 1.5f, 5};
    SetRows(t, m);
    kvrTransformBase* copy = nullptr;
    // With a null target, CloneTo allocates an object of the matrix class; the caller deletes it.
    t.CloneTo(copy);
    ASSERT_NE(dynamic_cast<kvrTransformMatrix*>(copy), nullptr);
    EXPECT_EQ(copy->GetNoParameters(), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(copy->GetParameters(i), m[i]);
    kvrTransformMatrix assigned;
    // Copy assignment carries the twelve entries over exactly.
    assigned = t;
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(assigned.GetParameters(i), m[i]);
    delete copy;
}

TEST(MatrixSteps, StepsFromTheImageGeometry)
{
    const float L = 0.8f;
    struct Case
    {
        const char* what;
        int objectDimension;
        int imageDimension;
        int size[3];
        float spacing[3];
        float offset[3];
        // The same four steps hold for every row: one per linear column, then the translation,
        // each multiplied by L.
        float steps[4]; // per column, times L
    } cases[] = {
        {"centred volume", 3, 3, {101, 201, 51}, {1, 1, 1}, {-50, -100, -25}, {1.0f / 50, 1.0f / 100, 1.0f / 25, 1}},
        {"volume at the origin", 3, 3, {11, 21, 31}, {1, 1, 1}, {0, 0, 0}, {0.1f, 0.05f, 1.0f / 30, 1}},
        {"2-D object", 2, 3, {11, 21, 31}, {1, 1, 1}, {0, 0, 0}, {0.1f, 0.05f, 0, 1}},
        // One slice at z = 0: the flat axis does not shrink the common factor.
        {"single slice at z = 0", 3, 2, {11, 21, 1}, {2, 2, 1}, {0, 0, 0}, {0.05f, 0.025f, 1, 1}},
        {"single slice at z = 4", 3, 3, {11, 21, 1}, {2, 2, 1}, {0, 0, 4}, {0.05f, 0.025f, 0.25f, 1}},
        // The common factor is the half extent counted in the image's length
        // unit, cut at 1: a slice of 2^-6 mm pixels (unit 0.15625 mm) spans
        // 1.15 units, so its steps are not cut; one of 0.25 mm pixels (unit
        // 1 mm, its thin slice axis not counted) spans 0.875 mm and is; one
        // of 0.09375 mm pixels, below the ordinary voxels (unit 0.9375 mm),
        // spans 0.5 units.
        {"centred slice of 2^-6 mm pixels", 3, 3, {24, 24, 1}, {0.015625f, 0.015625f, 1}, {-0.1796875f, -0.1796875f, 0},
         {1.0f / 0.1796875f, 1.0f / 0.1796875f, 1, 1}},
        {"centred slice of 0.25 mm pixels, 2^-7 mm thick", 3, 3, {8, 8, 1}, {0.25f, 0.25f, 0.0078125f},
         {-0.875f, -0.875f, 0}, {1, 1, 1, 0.875f}},
        {"centred slice of 0.09375 mm pixels", 3, 3, {11, 11, 1}, {0.09375f, 0.09375f, 1}, {-0.46875f, -0.46875f, 0},
         {0.5f / 0.46875f, 0.5f / 0.46875f, 1, 0.5f}},
    };
    for (const Case& c : cases)
    {
        // The image geometry comes from dimension, size, spacing and offset.
        const kvrImageInfo info = affinetest::MakeInfo(c.imageDimension, c.size, c.spacing, c.offset);
        kvrTransformMatrix step;
        step.SetDimension(c.objectDimension);
        // For the centred volume, x spans ±50 (101 voxels from −50), so the step of column 0 is
        // L/50. The translation column always gets L.
        step.InitialGradientDifferentialStep(&info, nullptr, 1.0f, 0.002f, 0.002f, L);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(step.GetParameters(4 * r + k), c.steps[k] * L, 1e-6) << c.what << " [" << r << "][" << k
                                                                                  << "]";
    }

    kvrTransformMatrix plain;
    plain.SetDimension(3);
    // Without image information, every linear entry gets 0.006 and every translation entry gets L
    // = 2.
    plain.InitialGradientDifferentialStep(nullptr, nullptr, 1.0f, 0.002f, 0.003f, 2.0f);
    for (int r = 0; r < 3; ++r)
    {
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(plain.GetParameters(4 * r + k), 0.006f);
        EXPECT_FLOAT_EQ(plain.GetParameters(4 * r + 3), 2.0f);
    }

    const int size[3] = {11, 21, 31};
    const float sp[3] = {1, 1, 1}, off[3] = {0, 0, 0};
    const kvrImageInfo info = affinetest::MakeInfo(3, size, sp, off);
    kvrTransformMatrix four;
    four.SetDimension(4);
    ::testing::internal::CaptureStderr();
    // Dimension 4 prints the single error line and sets all twelve entries to L.
    four.InitialGradientDifferentialStep(&info, nullptr, 1.0f, 0.002f, 0.002f, L);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: only works with dimension 2 or 3\n");
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(four.GetParameters(i), L);
}

TEST(MatrixSteps, RealSingleSliceImageGetsUsefulSteps)
{
    // A real 2-D slice: as the program does, the step object is a 3-D matrix
    // transformation. The steps must scale with the slice's in-plane extent.
    kvrImageDataT<short> slice;
    ASSERT_TRUE(kvr::OpenImage<short>(&slice, std::string(KVR_DATA_DIR) + "/brain2d/t1_border20.nii.gz"));
    const kvrImageInfo* info = slice.GetImageInfo();
    float low[4], high[4];
    info->GetExtent(low, high);
    // A single slice has the same low and high z.
    ASSERT_EQ(low[2], high[2]);

    kvrTransformMatrix step;
    step.SetTransformIdentity();
    const float L = 1.0f;
    step.InitialGradientDifferentialStep(info, nullptr, 1.0f, 0.002f, 0.002f, L);
    // Moving a linear entry by its step moves the slice's far points by at most
    // about L millimetres, and not much less.
    for (int k = 0; k < 2; ++k)
    {
        // far is the largest absolute coordinate the slice reaches along axis k. Step × far is the
        // largest move of a slice point when that entry changes by its step.
        const float far = std::max(std::fabs(low[k]), std::fabs(high[k]));
        EXPECT_LT(step.GetParameters(k) * far, 1.01f * L) << k;
        EXPECT_GT(step.GetParameters(k) * far, 0.2f * L) << k;
    }
    EXPECT_LT(step.GetParameters(0), 0.5f * L);
    EXPECT_LE(step.GetParameters(3), L);
    // The translation step must be positive and no more than L.
    EXPECT_GT(step.GetParameters(3), 0.0f);
}
