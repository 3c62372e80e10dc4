// Composition, decomposition, mapping, derivatives and vector arithmetic of the
// parameterised affine transformation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace
{
// Degrees to radians as the transformation defines it (single-precision 3.14159).
const double kDeg = 0.017453278435601127;

// Holds one full parameter set in the units the setters take: angles in degrees, scalings as
// factors, and skews as three pairs (xy in 0–1, yz in 2–3, zx in 4–5, in the order Apply hands
// them to the setters).
struct Params
{
    float rotation[3];
    float scaling[3];
    float skew[6];
    float translation[3];
    // The centre moves only the translation column: the linear part of the reference matrix does
    // not depend on it.
    float centre[3];
};

// Sets the dimension to 3 before anything else, so an object built as 2-D comes out
// three-dimensional; the inverse test relies on this. Several tests read the matrix straight after
// this call without an explicit update, so they rely on the setters keeping the matrix composed.
void Apply(kvrTransformAffine& t, const Params& p)
{
    t.SetDimension(3);
    t.SetCenter(p.centre);
    t.SetRotation(p.rotation);
    t.SetScaling(p.scaling);
    t.SetTranslation(p.translation);
    t.SetSkewxy(&p.skew[0]);
    t.SetSkewyz(&p.skew[2]);
    t.SetSkewzx(&p.skew[4]);
}

// Independent reference: x' = R K S (x - c) + c + t with R the transpose of
// Rz Ry Rx (right-handed axis rotations) and K = Kyz Kzx Kxy, in double.
void ReferenceMatrix(const Params& p, double* M)
{
    // Row-major 3x3 product out = a·b. The output must not alias either input, because entries of
    // out are written while a and b are still being read; hence the separate buffers T, U, K1, K,
    // RK.
    auto mul = [](const double* a, const double* b, double* out) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
    };
    // Converts with the same single-precision factor as the transformation, so that exact literals
    // such as c90 below agree with both the object and this reference.
    const double a = p.rotation[0] * kDeg, b = p.rotation[1] * kDeg, g = p.rotation[2] * kDeg;
    const double Rx[9] = {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
    const double Ry[9] = {std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)};
    const double Rz[9] = {std::cos(g), -std::sin(g), 0, std::sin(g), std::cos(g), 0, 0, 0, 1};
    double T[9], U[9], R[9];
    mul(Rz, Ry, T);
    mul(T, Rx, U);
    // R is the transpose of U = Rz·Ry·Rx. For +90 about z, row 0 of R is (cos, sin, 0), about (0,
    // 1, 0), which is the first row of the "+90 about z" case.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            R[r * 3 + c] = U[c * 3 + r];
    // Skew angles enter through their tangents. skew[1] lands at Kxy(0,1) and skew[0] at Kxy(1,0),
    // so the "45 skew y-x" case puts tan 45° (0.99999875 with this factor) in matrix entry 1.
    auto tn = [](float deg) { return std::tan(deg * kDeg); };
    const double Kxy[9] = {1, tn(p.skew[1]), 0, tn(p.skew[0]), 1, 0, 0, 0, 1};
    const double Kyz[9] = {1, 0, 0, 0, 1, tn(p.skew[2]), 0, tn(p.skew[3]), 1};
    const double Kzx[9] = {1, 0, tn(p.skew[5]), 0, 1, 0, tn(p.skew[4]), 0, 1};
    double K1[9], K[9], RK[9], A[9];
    // K = Kyz·Kzx·Kxy, so Kxy acts on the point first, then Kzx, then Kyz.
    mul(Kyz, Kzx, K1);
    mul(K1, Kxy, K);
    mul(R, K, RK);
    // Scales column c by scaling[c], giving A = R·K·diag(scaling): scaling acts on the point
    // before skew and rotation.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            A[r * 3 + c] = RK[r * 3 + c] * p.scaling[c];
    // Starting from the 4x4 identity keeps row 3 at (0, 0, 0, 1).
    for (int i = 0; i < 16; ++i)
        M[i] = (i == 15) ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r)
    {
        double Ac = 0;
        for (int c = 0; c < 3; ++c)
        {
            M[r * 4 + c] = A[r * 3 + c];
            Ac += A[r * 3 + c] * p.centre[c];
        }
        // The translation column t − A·c + c sends the centre to c + t. In the "skewed and scaled"
        // case, row 2 of A is (0, 0, 4), so the entry is 3 − 4·7 + 7 = −18.
        M[r * 4 + 3] = p.translation[r] - Ac + p.centre[r];
    }
}

// The tolerance is tolerance·(1 + |expected|). With 2e-7, a zero entry is allowed 2e-7, but the
// −23.34 translation entry is allowed about 4.9e-6.
void ExpectMatrixNear(const float* actual, const double* expected, double tolerance, const std::string& what)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << what << " entry " << i;
}

// The neutral parameter set: unit scalings and everything else zero.
const Params kIdentity = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
} // namespace

// Checks each case twice: against a hand-written matrix at 2e-7 and against ReferenceMatrix at
// 2e-6. The literals and the independent formula thus check each other.
TEST(AffineComposition, ParameterSetsGiveTheirMatrices)
{
    const double c90 = 1.2675908e-6; // cos(90 degrees) with the single-precision pi
    // Pairs a label and a parameter set with the row-major 4x4 matrix expected from it.
    struct Case
    {
        const char* what;
        Params p;
        double M[16];
    } cases[] = {
        {"identity", kIdentity, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"+90 about z",
         {{0, 0, 90}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {c90, 1, 0, 0, -1, c90, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"+90 about z, centre (10, 0, 0)",
         {{0, 0, 90}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}, {10, 0, 0}},
         {c90, 1, 0, 10 - 10 * c90, -1, c90, 0, 10, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"30 about x",
         {{30, 0, 0}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {1, 0, 0, 0, 0, 0.86602563, 0.49999964, 0, 0, -0.49999964, 0.86602563, 0, 0, 0, 0, 1}},
        {"45 skew y-x",
         {{0, 0, 0}, {1, 1, 1}, {0, 45, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {1, 0.99999875, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"skewed and scaled about a centre",
         {{0, 0, 0}, {2, 3, 4}, {0, 10, 20, 0, 0, 30}, {1, 2, 3}, {5, 6, 7}},
         {2, 0.52898051, 2.30939882, -23.3396748, 0, 3, 1.45587966, -20.19115763, 0, 0, 4, -18, 0, 0, 0, 1}},
        {"translation",
         {{0, 0, 0}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 2, 3}, {4, 5, 6}},
         {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}},
    };
    for (const Case& c : cases)
    {
        kvrTransformAffine t(3);
        Apply(t, c.p);
        // Recomposing must succeed for every valid set before the matrix is read.
        ASSERT_TRUE(t.UpdateAffineParameterAndMatrix()) << c.what;
        ExpectMatrixNear(t.GetMatrixPointer(), c.M, 2e-7, c.what);
        double reference[16];
        ReferenceMatrix(c.p, reference);
        ExpectMatrixNear(t.GetMatrixPointer(), reference, 2e-6, std::string(c.what) + " (reference)");
    }
}

// Composes through Apply, compares the result with the reference, then decomposes the float matrix
// given the known centre and expects the original parameters back. Angle and skew tolerances (2e-3
// degrees) are far looser than the scaling tolerance (2e-6).
TEST(AffineComposition, GeneralParametersMatchTheReferenceAndDecomposeBack)
{
    const Params cases[] = {
        {{10, -20, 30}, {1.1f, 0.9f, 1.3f}, {0, 5, -7, 0, 0, 3}, {4, -5, 6}, {12, -3, 40}},
        {{-45, 60, -150}, {2, 0.5f, 1}, {0, -12, 9, 0, 0, 15}, {-30, 0.5f, 2}, {0, 0, 0}},
        {{0.5f, -0.25f, 179}, {0.8f, 0.8f, 1.25f}, {0, 0, 0, 0, 0, 0}, {0, 0, 100}, {-64, 64, 31}},
    };
    for (const Params& p : cases)
    {
        kvrTransformAffine t(3);
        Apply(t, p);
        double reference[16];
        ReferenceMatrix(p, reference);
        ExpectMatrixNear(t.GetMatrixPointer(), reference, 3e-6, "general");

        float out[18];
        // The output layout is rotation 0–2, centre 3–5, translation 6–8, scaling 9–11 and skew
        // 12–17, with the skews in the same pair order as Params. The centre passed in comes back
        // exactly.
        ASSERT_TRUE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, t.GetMatrixPointer(), p.centre, 1e-7f));
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_NEAR(out[i], p.rotation[i], 2e-3) << "rotation " << i;
            EXPECT_FLOAT_EQ(out[3 + i], p.centre[i]);
            EXPECT_NEAR(out[6 + i], p.translation[i], 2e-4 * (1 + std::fabs(p.translation[i])));
            EXPECT_NEAR(out[9 + i], p.scaling[i], 2e-6);
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(out[12 + i], p.skew[i], 2e-3) << "skew " << i;
    }
}

TEST(AffineComposition, DecompositionEdgeCases)
{
    const float zero[3] = {0, 0, 0};
    float out[18];

    // diag(2, 3, 4) + translation about two centres.
    const float m[16] = {2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1};
    // With a zero centre and a diagonal linear part the result is exact: no rotation or skew,
    // translation equal to the matrix's last column (1, 2, 3), and scalings (2, 3, 4).
    ASSERT_TRUE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, m, zero, 1e-7f));
    const float expected0[18] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 2, 3, 4, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 18; ++i)
        EXPECT_FLOAT_EQ(out[i], expected0[i]) << i;
    const float centre[3] = {10, 20, 30};
    // Same matrix with centre (10, 20, 30). The translation becomes column − c + A·c: x is 1 − 10
    // + 2·10 = 11, y is 2 − 20 + 3·20 = 42, and z is 3 − 30 + 4·30 = 93.
    ASSERT_TRUE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, m, centre, 1e-7f));
    EXPECT_FLOAT_EQ(out[3], 10);
    EXPECT_FLOAT_EQ(out[5], 30);
    EXPECT_FLOAT_EQ(out[6], 11);
    EXPECT_FLOAT_EQ(out[7], 42);
    EXPECT_FLOAT_EQ(out[8], 93);

    // A reflection: all scalings -1 and a rotation of about 180 degrees about x,
    // which composes back to the reflection.
    const float flip[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A negative determinant comes back as all three scalings −1 with a rotation of about ±180
    // about x: Rx(180)·diag(−1, −1, −1) = diag(−1, 1, 1). The sign of the angle is not fixed,
    // hence fabs.
    ASSERT_TRUE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, flip, zero, 1e-7f));
    EXPECT_FLOAT_EQ(out[9], -1);
    EXPECT_FLOAT_EQ(out[10], -1);
    EXPECT_FLOAT_EQ(out[11], -1);
    EXPECT_NEAR(std::fabs(out[0]), 180.00015, 1e-3);
    kvrTransformAffine t(3);
    // Recomposing from the decomposed parameters must reproduce the reflection to within 1e-5.
    ASSERT_TRUE(t.SetTransformFromMatrix(flip, zero, 1e-7f));
    const double flipD[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ExpectMatrixNear(t.GetMatrixPointer(), flipD, 1e-5, "reflection");

    // Degenerate inputs fail: a zero column silently, a wrong (3,3) entry with
    // two lines.
    const float zeroColumn[16] = {0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, zeroColumn, zero, 1e-7f));
    const float dependent[16] = {1, 2, 0, 0, 2, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_FALSE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, dependent, zero, 1e-7f));
    // Neither singular case writes anything to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const float bad33[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2};
    ::testing::internal::CaptureStderr();
    // A bottom-right entry of 2 is refused, and the exact two-line message is checked verbatim.
    EXPECT_FALSE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, bad33, zero, 1e-7f));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: AffineTransformation::UpdateParameter\nerror: Value at affMatrix(3,3) must equal 1.\n");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float notFinite[16] = {1, 0, 0, nan, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A NaN in the translation column is refused.
    EXPECT_FALSE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, notFinite, zero, 1e-7f));
    // A null output array or a null centre makes the call return false.
    EXPECT_FALSE(kvrTransformAffine::ConvertMatrixToAffineParameters(nullptr, m, zero, 1e-7f));
    EXPECT_FALSE(kvrTransformAffine::ConvertMatrixToAffineParameters(out, m, nullptr, 1e-7f));
}

TEST(AffineComposition, SetTransformFromMatrixRecomposesAGeneralAffine)
{
    // The known head3d map: a general affine with shear.
    const float truth[16] = {1.042816885f, -0.104667471f, -0.044630928f, 0.097408105f,
                             0.109604471f, 0.961966150f,  -0.074831611f, 13.242881876f,
                             0.054952754f, 0.067571049f,  0.996196923f,  21.442285903f,
                             0,            0,             0,             1};
    // Built as 2-D; SetTransformFromMatrix must leave it three-dimensional and keep the centre
    // exactly as given.
    kvrTransformAffine t(2);
    const float centre[3] = {-127, -162.5f, 127};
    ASSERT_TRUE(t.SetTransformFromMatrix(truth, centre, 1e-7f));
    EXPECT_EQ(t.GetDimension(), 3);
    EXPECT_FLOAT_EQ(t.GetCenter()[1], -162.5f);
    double expected[16];
    for (int i = 0; i < 16; ++i)
        expected[i] = truth[i];
    // Recomposing a sheared general map is checked to 3e-5 relative.
    ExpectMatrixNear(t.GetMatrixPointer(), expected, 3e-5, "head3d map");
    // The inverse matrix really inverts the matrix.
    const float p[4] = {-100, -150, 90, 0};
    float q[4], back[4];
    // Mapping forward and then through the inverse must return the point to within 1e-3, which
    // tests the stored inverse as well as the forward matrix.
    t.TransformWorldToWorld(p, q);
    t.InverseTransformWorld(q, back);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], p[i], 1e-3);
}

TEST(AffineComposition, DegenerateScalingsAndSingularParts)
{
    kvrTransformAffine t(3);
    const float tr[3] = {1, 2, 3};
    t.SetTranslation(tr);
    float before[16], beforeInverse[16];
    t.GetMatrix(before);
    // Both matrices are snapshotted so that a refused update can be compared bit for bit.
    std::copy(t.GetInvertMatrixPointer(), t.GetInvertMatrixPointer() + 16, beforeInverse);

    // 3-D: a zero scaling is refused and both matrices stay.
    EXPECT_FALSE(t.SetParameterValue(10, 0.0f));
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(t.GetMatrixPointer()[i], before[i]);
        EXPECT_EQ(t.GetInvertMatrixPointer()[i], beforeInverse[i]);
    }

    // 2-D: the z scaling is not tested by the composition; the singular linear
    // part is reported and the previous inverse is kept.
    kvrTransformAffine u(2);
    u.SetTranslation(tr);
    std::copy(u.GetInvertMatrixPointer(), u.GetInvertMatrixPointer() + 16, beforeInverse);
    // In 2-D the zero still reaches matrix entry 10, which becomes 0, and the call still returns
    // false. The inverse keeps its previous, finite values.
    EXPECT_FALSE(u.SetParameterValue(10, 0.0f));
    EXPECT_EQ(u.GetMatrixPointer()[10], 0.0f);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_TRUE(std::isfinite(u.GetInvertMatrixPointer()[i]));
        EXPECT_EQ(u.GetInvertMatrixPointer()[i], beforeInverse[i]);
    }
    // With the stored z scaling at 0, later recomposition and inversion both keep returning false.
    EXPECT_FALSE(u.UpdateAffineParameterAndMatrix());
    EXPECT_FALSE(u.InvertAffineTransform());
}

TEST(AffineParameters, IndexTableAndDegreesOfFreedom)
{
    // Writes 100 + i into every index i so that each getter reveals the layout: translation 0–3,
    // rotation 4–7, scaling 8–11, centre 12–15, and skew pairs xy 16–17, yz 18–19, zx 20–21.
    kvrTransformAffine t(3);
    EXPECT_EQ(t.GetNoParameters(), 22);
    EXPECT_EQ(t.GetTransformType(), "AFF");
    for (int i = 0; i < 22; ++i)
        EXPECT_TRUE(t.SetParameterValueWithoutUpdate(i, 100.0f + i));
    float v[4];
    // Index 3 holds 103, yet the fourth translation component reads 0 in 3-D. The fourth scaling
    // component likewise reads 1, not 111.
    t.GetTranslationValue(v);
    EXPECT_EQ(v[0], 100.0f);
    EXPECT_EQ(v[2], 102.0f);
    EXPECT_EQ(v[3], 0.0f); // beyond the dimension
    t.GetRotationValue(v);
    EXPECT_EQ(v[1], 105.0f);
    t.GetScalingValue(v);
    EXPECT_EQ(v[0], 108.0f);
    EXPECT_EQ(v[3], 1.0f);
    t.GetCenterValue(v);
    EXPECT_EQ(v[2], 114.0f);
    float xy[2], yz[2], zx[2];
    t.GetSkewValue(xy, yz, zx);
    EXPECT_EQ(xy[0], 116.0f);
    EXPECT_EQ(yz[1], 119.0f);
    EXPECT_EQ(zx[1], 121.0f);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(t.GetParameters(i), 100.0f + i);
    // Reads outside 0–21 give 0, and writes there return false.
    EXPECT_EQ(t.GetParameters(-1), 0.0f);
    EXPECT_EQ(t.GetParameters(22), 0.0f);
    EXPECT_FALSE(t.SetParameterValue(22, 1));
    EXPECT_FALSE(t.SetParameterValueWithoutUpdate(-1, 1));

    kvrTransformAffine u(3);
    // Unlike the WithoutUpdate variant, SetParameterValue recomposes: a 30° rotation about y
    // (index 5) makes matrix entry 2 (row 0, column 2) nonzero.
    EXPECT_TRUE(u.SetParameterValue(5, 30));
    u.GetRotationValue(v);
    EXPECT_EQ(v[1], 30.0f);
    EXPECT_NE(u.GetMatrixPointer()[2], 0.0f); // the matrix followed

    // Degrees of freedom expected for dimensions 0 to 5. Dimension 5 gives 0, like dimension 0.
    const int dof[] = {0, 2, 7, 18, 20, 0};
    for (int d = 0; d <= 5; ++d)
    {
        kvrTransformAffine w(d);
        EXPECT_EQ(w.GetDegreeOfFreedom(), dof[d]) << d;
    }
    kvrTransformAffine def;
    EXPECT_EQ(def.GetDimension(), 0);
    // A default-constructed object has dimension 0, yet updating succeeds and both matrices are
    // the identity. Here i % 5 == 0 selects the diagonal entries 0, 5, 10 and 15.
    EXPECT_TRUE(def.UpdateAffineParameterAndMatrix());
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(def.GetMatrixPointer()[i], (i % 5 == 0) ? 1.0f : 0.0f);
        EXPECT_EQ(def.GetInvertMatrixPointer()[i], (i % 5 == 0) ? 1.0f : 0.0f);
    }
}

TEST(AffineParameters, TwoDimensionalObjectsCarryTheRotationAboutZ)
{
    kvrTransformAffine t(2);
    const float r[4] = {7, 8, 30, 0};
    // A 2-D object keeps all three rotation components it is given, not only the one about z.
    t.SetRotation(r);
    float v[4];
    t.GetRotationValue(v);
    EXPECT_EQ(v[0], 7.0f);
    EXPECT_EQ(v[1], 8.0f);
    EXPECT_EQ(v[2], 30.0f);

    kvrTransformAffine a(2), b(2), sum(2);
    const float ra[4] = {0, 0, 10, 0}, rb[4] = {0, 0, 5, 0};
    a.SetRotation(ra);
    b.SetRotation(rb);
    // GetAdd sums the rotations about z: 10 + 5 = 15.
    sum.GetAdd(&a, &b);
    sum.GetRotationValue(v);
    EXPECT_EQ(v[2], 15.0f);

    // Assignment copies the 2-D rotation and recomposes.
    kvrTransformAffine c(3);
    // Assignment takes a's dimension 2 over c's 3 and yields an identical matrix, compared bit for
    // bit.
    c = a;
    EXPECT_EQ(c.GetDimension(), 2);
    c.GetRotationValue(v);
    EXPECT_EQ(v[2], 10.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(c.GetMatrixPointer()[i], a.GetMatrixPointer()[i]);
}

TEST(AffineMapping, PointsForwardAndBackward)
{
    kvrTransformAffine t(3);
    const float tr[3] = {1, 2, 3};
    t.SetTranslation(tr);
    const float origin[4] = {0, 0, 0, 0};
    // The fourth entry is preset to 42 so that any write to it would show.
    float out[4] = {0, 0, 0, 42};
    t.TransformWorldToWorld(origin, out);
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[1], 2);
    EXPECT_FLOAT_EQ(out[2], 3);
    // Also checks the mapped point's z, 0 + 3 = 3.
    EXPECT_EQ(out[3], 42.0f); // 3-D: t is not written
    float back[4];
    t.InverseTransformWorld(out, back);
    EXPECT_FLOAT_EQ(back[0], 0);
    EXPECT_FLOAT_EQ(back[1], 0);
    EXPECT_FLOAT_EQ(back[2], 0);

    // In place.
    float p[4] = {1, 1, 1, 5};
    // Input and output are the same array: z goes 1 → 4 and back to 1, and the time entry 5 is
    // left alone.
    t.TransformWorldToWorld(p, p);
    EXPECT_FLOAT_EQ(p[2], 4);
    t.InverseTransformWorld(p, p);
    EXPECT_FLOAT_EQ(p[2], 1);
    EXPECT_EQ(p[3], 5.0f);

    // 90 degrees about z about the centre (10, 0, 0).
    kvrTransformAffine r(3);
    const float centre[3] = {10, 0, 0}, rot[3] = {0, 0, 90};
    r.SetCenter(centre);
    r.SetRotation(rot);
    const float a[4] = {10, 0, 0, 0}, b[4] = {11, 0, 0, 0};
    float ma[4], mb[4];
    r.TransformWorldToWorld(a, ma);
    r.TransformWorldToWorld(b, mb);
    EXPECT_NEAR(ma[0], 10, 1e-5);
    EXPECT_NEAR(ma[1], 0, 1e-5);
    EXPECT_NEAR(mb[0], 10, 1e-5);
    EXPECT_NEAR(mb[1], -1, 1e-5);

    // 4-D: time is scaled and shifted forward only.
    kvrTransformAffine q(4);
    // Index 11 is the time scaling and index 3 the time translation, so forward t = 2·1 + 5 = 7.
    // The inverse hands back the input time 1.
    q.SetParameterValue(11, 2);
    q.SetParameterValue(3, 5);
    const float pt[4] = {0, 0, 0, 1};
    float o[4];
    q.TransformWorldToWorld(pt, o);
    EXPECT_FLOAT_EQ(o[3], 7);
    q.InverseTransformWorld(pt, o);
    EXPECT_FLOAT_EQ(o[3], 1);
}

TEST(AffineMapping, JacobianMatchesFiniteDifferences)
{
    const Params p = {{12, -33, 71}, {1.2f, 0.7f, 1.5f}, {0, 8, -6, 0, 0, 11}, {3, -4, 5}, {20, 30, -10}};
    kvrTransformAffine t(3);
    Apply(t, p);
    const float points[][4] = {{0, 0, 0, 0}, {-50, 80, 13, 0}, {100, -20, 60, 0}};
    for (const auto& x : points)
    {
        float J[16], Jgeneric[16];
        // The affine override and GetJacobianMatrix must give bit-identical results.
        ASSERT_TRUE(t.GetJacobianMatrixWorld(x, J));
        ASSERT_TRUE(t.GetJacobianMatrix(x, Jgeneric));
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(J[i], Jgeneric[i]);
        // Central differences are exact for an affine map apart from rounding, so a large step of
        // 0.5 keeps float cancellation small at no cost in truncation.
        const double h = 0.5;
        for (int j = 0; j < 3; ++j)
        {
            float a[4] = {x[0], x[1], x[2], 0}, b[4] = {x[0], x[1], x[2], 0};
            a[j] += h;
            b[j] -= h;
            float ma[4], mb[4];
            t.TransformWorldToWorld(a, ma);
            t.TransformWorldToWorld(b, mb);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(J[i * 4 + j], (ma[i] - mb[i]) / (2 * h), 1e-4) << i << "," << j;
        }
        // Row 3 and column 3 must be those of the identity: the time axis neither moves nor mixes
        // with space.
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(J[3 * 4 + i], i == 3 ? 1.0f : 0.0f);
            EXPECT_EQ(J[i * 4 + 3], i == 3 ? 1.0f : 0.0f);
        }
        // The interface's own central differences agree with the affine's Jacobian.
        t.kvrTransformBase::GetJacobianMatrixWorld(x, Jgeneric);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(Jgeneric[i * 4 + j], J[i * 4 + j], 1e-4);
    }

    // With only scalings set, the Jacobian is diag(2, 3, 4, 1) at any point, compared exactly.
    kvrTransformAffine s(3);
    const float sc[3] = {2, 3, 4};
    s.SetScaling(sc);
    float J[16];
    s.GetJacobianMatrixWorld(points[1], J);
    const float diag[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(J[i], diag[i]);
}

TEST(AffineDerivatives, ParameterDerivativesMatchFiniteDifferences)
{
    const Params p = {{25, -15, 40}, {1.3f, 0.8f, 1.1f}, {0, 6, 4, 0, 0, -9}, {2, 1, -3}, {10, -20, 5}};
    const float x[4] = {-35, 48, 22, 0};
    // Builds a fresh transform for every perturbed evaluation, so t, which supplies the analytic
    // derivatives, is never changed.
    auto mapped = [&](int index, float value, float* out) {
        kvrTransformAffine t(3);
        Apply(t, p);
        t.SetParameterValue(index, value);
        t.TransformWorldToWorld(x, out);
    };
    kvrTransformAffine t(3);
    Apply(t, p);
    struct Kind
    {
        const char* what;
        int firstIndex;
        double h;
    } kinds[] = {{"translation", 0, 0.5}, {"rotation", 4, 0.25}, {"scaling", 8, 0.05}};
    for (const Kind& k : kinds)
        for (int axis = 0; axis < 3; ++axis)
        {
            const int index = k.firstIndex + axis;
            const float value = t.GetParameters(index);
            float plus[4], minus[4];
            mapped(index, value + k.h, plus);
            mapped(index, value - k.h, minus);
            // The sentinel 99 exposes any row the derivative routine leaves unwritten.
            float d[3] = {99, 99, 99};
            if (k.firstIndex == 0)
                t.ComputeDerivativeAgainstTranslation(d, axis, x);
            else if (k.firstIndex == 4)
                t.ComputeDerivativeAgainstRotation(d, axis, x);
            else
                t.ComputeDerivativeAgainstScaling(d, axis, x);
            for (int i = 0; i < 3; ++i)
            {
                const double fd = (plus[i] - minus[i]) / (2 * k.h);
                // The tolerance is 2e-3·(1 + |fd|), so larger derivatives get a proportionally
                // wider margin.
                EXPECT_NEAR(d[i], fd, 2e-3 * (1 + std::fabs(fd))) << k.what << " axis " << axis << " row " << i;
            }
        }

    // Derivatives with respect to the 12 matrix entries, against finite
    // differences of the matrix transformation's mapping.
    kvrTransformMatrix m;
    ASSERT_TRUE(m.SetTransformFromMatrix(t.GetMatrixPointer(), nullptr, 1e-7f));
    float dx[12], dy[12], dz[12];
    m.ComputeDerivativeAgainstAffineMatrixParameter(dx, dy, dz, x);
    const float* d[3] = {dx, dy, dz};
    for (int i = 0; i < 12; ++i)
    {
        // a and b are rebuilt from m's matrix on each pass, so they differ from m only in entry i.
        kvrTransformMatrix a, b;
        a.SetTransformFromMatrix(m.GetMatrixPointer(), nullptr, 1e-7f);
        b.SetTransformFromMatrix(m.GetMatrixPointer(), nullptr, 1e-7f);
        const float h = 0.01f;
        a.SetParameterValue(i, m.GetParameters(i) + h);
        b.SetParameterValue(i, m.GetParameters(i) - h);
        float pa[4], pb[4];
        a.TransformWorldToWorld(x, pa);
        b.TransformWorldToWorld(x, pb);
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(d[r][i], (pa[r] - pb[r]) / (2 * h), 2e-2) << "entry " << i << " row " << r;
    }
    const float at[4] = {1, 2, 3, 0};
    m.ComputeDerivativeAgainstAffineMatrixParameter(dx, dy, dz, at);
    // y' = m4·x + m5·y + m6·z + m7, so at (1, 2, 3) the y derivatives are (1, 2, 3, 1) over
    // entries 4–7 and zero elsewhere.
    const float expectedY[12] = {0, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(dy[i], expectedY[i]);
}

TEST(AffineDerivatives, ColumnWeightsFromTheImageExtent)
{
    const int size[3] = {11, 21, 31};
    const float zero[3] = {0, 0, 0};
    struct Case
    {
        const char* what;
        int dim;
        float spacing;
        float weights[4];
    } cases[] = {
        {"unit spacing", 3, 1.0f, {0.1f, 0.05f, 1.0f / 30, 1.0f}},
        // Half extents of 0.25 to 0.75 mm, cut in the image's length unit
        // (0.5 mm for voxels of 0.05 mm), not at 1 mm.
        {"small spacing", 3, 0.05f, {2.0f, 1.0f, 2.0f / 3, 1.0f}},
        {"2-D object", 2, 1.0f, {0.1f, 0.05f, 0.0f, 1.0f}},
    };
    for (const Case& c : cases)
    {
        const float sp[3] = {c.spacing, c.spacing, c.spacing};
        const kvrImageInfo info = affinetest::MakeInfo(3, size, sp, zero);
        kvrTransformAffine t(c.dim);
        float deriv[12];
        // Filling deriv with ones makes the adjusted values equal to the weights. Each of the
        // three rows r is scaled column by column at deriv[4r + k].
        for (float& v : deriv)
            v = 1.0f;
        t.AdjustDerivativeToDeltaCost(deriv, &info);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(deriv[4 * r + k], c.weights[k], 1e-6) << c.what << " column " << k;
    }
    kvrTransformAffine t(4);
    float deriv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const float sp[3] = {1, 1, 1};
    const kvrImageInfo info = affinetest::MakeInfo(3, size, sp, zero);
    ::testing::internal::CaptureStderr();
    // A 4-D object prints the checked message and leaves deriv untouched.
    t.AdjustDerivativeToDeltaCost(deriv, &info);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: only works with dimension 2 or 3\n");
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(deriv[i], i + 1.0f);
}

// A volume turned in the world (an oblique acquisition) weighs its columns
// alike however its grid is stored: each axis's extent is read off the
// grid's diagonal but never below a quarter of the grid's world box. Read
// off the diagonal alone, a grid of 128 x 128 x 62 voxels of 2 x 2 x 3 mm
// turned -54.2 degrees about x and stored with its z reversed had a
// diagonal lying across y, and weighed the y column 2000 times the others:
// the search then moved along it alone and stalled (a head so turned ended
// 11 to 13 mm off with status 0; the same files stored otherwise landed).
TEST(AffineDerivatives, ColumnWeightsAlikeForATurnedGridHoweverStored)
{
    const int size[3] = {128, 128, 62};
    const float spacing[3] = {2.0f, 2.0f, 3.0f};
    struct Turn
    {
        const char* what;
        int axis;
        double degrees;
    } turns[] = {{"-54.2 about x", 0, -54.2}, {"35.8 about x", 0, 35.8}, {"45 about y", 1, 45.0},
                 {"-54.2 about z", 2, -54.2}};
    for (const Turn& turn : turns)
        for (int flips = 0; flips < 8; ++flips)
        {
            SCOPED_TRACE(std::string(turn.what) + ", storage reversed along axes " + std::to_string(flips));
            // Full-precision pi is used here, unlike kDeg, because this only builds a test
            // geometry.
            const double angle = turn.degrees * std::acos(-1.0) / 180.0;
            const double c = std::cos(angle), s = std::sin(angle);
            // a and b are the other two axes in cyclic order, making R a right-handed rotation
            // about turn.axis.
            const int a = (turn.axis + 1) % 3, b = (turn.axis + 2) % 3;
            double R[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
            R[turn.axis][turn.axis] = 1.0;
            R[a][a] = c;
            R[a][b] = -s;
            R[b][a] = s;
            R[b][b] = c;
            const float zero[3] = {0, 0, 0};
            kvrImageInfo info = affinetest::MakeInfo(3, size, spacing, zero);
            // Grid to world: R * diag(+-spacing), the grid's centre at the origin.
            for (int r = 0; r < 3; ++r)
            {
                double t = 0.0;
                for (int k = 0; k < 3; ++k)
                {
                    // Bit k of flips reverses axis k, so the eight values cover every sign pattern
                    // of the grid's storage.
                    const double column = R[r][k] * spacing[k] * ((flips >> k) & 1 ? -1.0 : 1.0);
                    info.fImageToWorldMatrix[r][k] = static_cast<float>(column);
                    t -= column * (size[k] - 1) / 2.0;
                }
                // The offset places voxel (size − 1)/2, the grid's centre, at the world origin.
                info.fImageToWorldMatrix[r][3] = static_cast<float>(t);
            }
            // Refreshes the orientation data derived from the grid-to-world matrix after it was
            // overwritten.
            info.UpdateOrientationInfo(3);
            float w[4];
            kvrTransformAffine::ComputeColumnWeights(&info, 3, w);
            const float most = std::max({w[0], w[1], w[2]}), least = std::min({w[0], w[1], w[2]});
            ASSERT_GT(least, 0.0f);
            // The three spatial weights must be positive and within a factor of 4.5 of each other
            // for every turn and every storage order.
            EXPECT_LT(most / least, 4.5f) << w[0] << " " << w[1] << " " << w[2];
        }
}

TEST(AffineVector, ArithmeticOnVectorEntries)
{
    kvrTransformAffine a(3), b(3), r(3);
    for (int i = 0; i < 22; ++i)
    {
        // a's entries are 1 + i and b's are all 0.5. Both are then recomposed before use.
        a.SetParameterValueWithoutUpdate(i, 1.0f + i);
        b.SetParameterValueWithoutUpdate(i, 0.5f);
    }
    a.UpdateAffineParameterAndMatrix();
    b.UpdateAffineParameterAndMatrix();
    // Entries beyond the dimension (index 3, 7, 11, 15) are not vector entries.
    const bool entry[22] = {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1};

    // SetTransformPara sets all 22 entries to 9, including the four that are not vector entries.
    r.SetTransformPara(9);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(r.GetParameters(i), 9.0f) << i;

    struct Op
    {
        const char* what;
        std::function<void()> run;
        std::function<float(float, float, float)> value; // (a_i, b_i, previous r_i)
    };
    // The ops run in sequence on r, each starting from what the previous one left. value gives the
    // expected entry from a_i, b_i and r's entry before that op, e.g. Add after GetSubtract gives
    // (a − b) + a.
    const Op ops[] = {
        {"GetAdd", [&] { r.GetAdd(&a, &b); }, [](float x, float y, float) { return x + y; }},
        {"Add", [&] { r.Add(&a); }, [](float x, float, float p) { return p + x; }},
        {"GetSubtract", [&] { r.GetSubtract(&a, &b); }, [](float x, float y, float) { return x - y; }},
        {"Subtract", [&] { r.Subtract(&b); }, [](float, float y, float p) { return p - y; }},
        {"GetMultiply", [&] { r.GetMultiply(&a, 3); }, [](float x, float, float) { return x * 3; }},
        {"Multiply", [&] { r.Multiply(2); }, [](float, float, float p) { return p * 2; }},
        {"GetMultiplyByPara", [&] { r.GetMultiplyByPara(&a, &b); }, [](float x, float y, float) { return x * y; }},
        {"MultiplyByPara", [&] { r.MultiplyByPara(&a); }, [](float x, float, float p) { return p * x; }},
        {"AdvanceStep", [&] { r.AdvanceStep(&b, 4); }, [](float, float y, float p) { return p + y * 4; }},
    };
    for (const Op& op : ops)
    {
        float previous[22];
        for (int i = 0; i < 22; ++i)
            previous[i] = r.GetParameters(i);
        op.run();
        for (int i = 0; i < 22; ++i)
        {
            // Non-vector entries must keep their earlier value through every op.
            const float expected =
                entry[i] ? op.value(a.GetParameters(i), b.GetParameters(i), previous[i]) : previous[i];
            EXPECT_FLOAT_EQ(r.GetParameters(i), expected) << op.what << " index " << i;
        }
    }

    // Reference norm, dot product and largest magnitude over the vector entries only.
    float sum = 0, dot = 0, maxAbs = 0;
    for (int i = 0; i < 22; ++i)
        if (entry[i])
        {
            sum += a.GetParameters(i) * a.GetParameters(i);
            dot += a.GetParameters(i) * b.GetParameters(i);
            maxAbs = std::max(maxAbs, std::fabs(a.GetParameters(i)));
        }
    EXPECT_FLOAT_EQ(a.GetMagnitudeAsVector(), std::sqrt(sum));
    EXPECT_FLOAT_EQ(a.GetPointMutiplyAsVector(&b), dot);
    EXPECT_FLOAT_EQ(a.GetMaxAbsValueFromParameters(), maxAbs);
    EXPECT_EQ(a.GetDOFWithValue(10), 11); // 10, 11, 13, 14, 15, 17..22

    // Multiply doubles the centre entries along with the others.
    kvrTransformAffine c(3);
    const float centre[3] = {1, 2, 3};
    c.SetCenter(centre);
    // The centre entries 12–14 are vector entries, so Multiply scales them too: 3·2 = 6.
    c.Multiply(2);
    EXPECT_EQ(c.GetCenter()[2], 6.0f);

    kvrTransformAffine def(3);
    // In a default 3-D object only the three unit scalings reach the threshold.
    EXPECT_EQ(def.GetDOFWithValue(1e-20f), 3); // the three scalings
    kvrTransformAffine five(5);
    // Dimension 5 has no counted entries.
    EXPECT_EQ(five.GetDOFWithValue(-1), 0);
}

TEST(AffineVector, ComparisonAndNormalisation)
{
    kvrTransformAffine src(3), r(3);
    src.SetParameterValueWithoutUpdate(0, 2);
    src.SetParameterValueWithoutUpdate(1, -3);
    src.SetParameterValueWithoutUpdate(2, 0);
    src.SetParameterValueWithoutUpdate(3, 7); // not a vector entry in 3-D
    src.SetParameterValueWithoutUpdate(12, std::numeric_limits<float>::quiet_NaN());
    // Writes +1, −1 or 0 as each vector entry of src is above, below or equal to the given value.
    // NaN gives 0, and index 3, which is not a vector entry, reads 0.
    r.GetCompareByPara(&src, 0);
    EXPECT_EQ(r.GetParameters(0), 1.0f);
    EXPECT_EQ(r.GetParameters(1), -1.0f);
    EXPECT_EQ(r.GetParameters(2), 0.0f);
    EXPECT_EQ(r.GetParameters(3), 0.0f);
    EXPECT_EQ(r.GetParameters(12), 0.0f);
    EXPECT_EQ(r.GetParameters(8), 1.0f); // scaling 1 > 0
    // Compares in place against 1.5: 2 becomes 1, the unit scaling becomes −1 since 1 < 1.5, and
    // index 3 keeps its 7.
    src.CompareByPara(1.5f);
    EXPECT_EQ(src.GetParameters(0), 1.0f);
    EXPECT_EQ(src.GetParameters(8), -1.0f);
    EXPECT_EQ(src.GetParameters(3), 7.0f);

    // Whole-vector normalisation.
    kvrTransformAffine z(3);
    z.SetTransformPara(0);
    // A zero vector returns 0 in both modes and keeps every entry at 0.
    EXPECT_EQ(z.GetMaxLocalMagnitudeAndNormalisation(false), 0.0f);
    EXPECT_EQ(z.GetMaxLocalMagnitudeAndNormalisation(true), 0.0f);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(z.GetParameters(i), 0.0f);
    kvrTransformAffine z2(2);
    z2.SetTransformPara(0);
    // The per-group mode on a zero 2-D vector also leaves the z rotation (index 6) at 0.
    z2.GetMaxLocalMagnitudeAndNormalisation(true);
    EXPECT_EQ(z2.GetParameters(6), 0.0f);

    kvrTransformAffine v(3);
    v.SetTransformPara(0);
    v.SetParameterValueWithoutUpdate(0, 3);
    v.SetParameterValueWithoutUpdate(8, 4);
    // Whole-vector mode: the norm of (3, 4) is 5, and each entry is divided by it.
    EXPECT_FLOAT_EQ(v.GetMaxLocalMagnitudeAndNormalisation(false), 5);
    EXPECT_FLOAT_EQ(v.GetParameters(0), 0.6f);
    EXPECT_FLOAT_EQ(v.GetParameters(8), 0.8f);

    // Per group: scaling (3, 4) and translation (6, 8) normalised separately.
    kvrTransformAffine g(3);
    g.SetTransformPara(0);
    g.SetParameterValueWithoutUpdate(8, 3);
    g.SetParameterValueWithoutUpdate(9, 4);
    g.SetParameterValueWithoutUpdate(0, 6);
    g.SetParameterValueWithoutUpdate(1, 8);
    // Per-group mode returns the largest group norm, 10 for translation (6, 8) against 5 for
    // scaling (3, 4), and divides each group by its own norm.
    EXPECT_FLOAT_EQ(g.GetMaxLocalMagnitudeAndNormalisation(true), 10);
    EXPECT_FLOAT_EQ(g.GetParameters(8), 0.6f);
    EXPECT_FLOAT_EQ(g.GetParameters(9), 0.8f);
    EXPECT_FLOAT_EQ(g.GetParameters(0), 0.6f);
    EXPECT_FLOAT_EQ(g.GetParameters(1), 0.8f);
}

TEST(AffineVector, DifferentialStepHasTheRequestedLength)
{
    kvrTransformAffine t(3);
    struct Case
    {
        float length;
    } cases[] = {{0.5f}, {2.0f}, {0.0f}};
    for (const Case& c : cases)
    {
        kvrTransformBase* clone = nullptr;
        // CloneTo fills the null pointer with a new copy of t. That copy becomes the step and is
        // deleted at the end of each pass.
        t.CloneTo(clone);
        auto* step = static_cast<kvrTransformAffine*>(clone);
        // Uniform form: every translation step is equal, and rotation, scaling and the skews at
        // 17, 18 and 21 get 0.002 times it. The whole vector has the requested length, so a length
        // of 0 gives all zeros.
        t.InitialGradientDifferentialStep(nullptr, step, 1.0f, 0.002f, 0.002f, c.length);
        EXPECT_NEAR(step->GetMagnitudeAsVector(), c.length, 1e-6);
        const float tr = step->GetParameters(0);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_FLOAT_EQ(step->GetParameters(i), tr);
            EXPECT_NEAR(step->GetParameters(4 + i), tr * 0.002f, 1e-9);
            EXPECT_NEAR(step->GetParameters(8 + i), tr * 0.002f, 1e-9);
            // Centre entries get no step, nor do skew entries 16, 19 and 20 below.
            EXPECT_EQ(step->GetParameters(12 + i), 0.0f);
        }
        EXPECT_NEAR(step->GetParameters(17), tr * 0.002f, 1e-9);
        EXPECT_NEAR(step->GetParameters(18), tr * 0.002f, 1e-9);
        EXPECT_NEAR(step->GetParameters(21), tr * 0.002f, 1e-9);
        EXPECT_EQ(step->GetParameters(16), 0.0f);
        EXPECT_EQ(step->GetParameters(19), 0.0f);
        EXPECT_EQ(step->GetParameters(20), 0.0f);
        if (c.length == 0.0f)
        {
            EXPECT_EQ(tr, 0.0f);
        }
        delete clone;
    }

    // Per-axis form in 2-D: x, y, the rotation about z and the x-y skew (a
    // shear within the plane; without it no 2-D search fits a sheared slice),
    // the skew outside the length: the others have it without the skew.
    kvrTransformAffine t2(2), step2(2);
    // Entries marked 9 lie outside the 2-D axes and must be ignored. Only translation x, y, the
    // rotation about z and scalings x, y enter the length.
    const float ts[4] = {1, 2, 9, 9}, rs[4] = {5, 5, 0.5f, 9}, ss[4] = {0.25f, 0.25f, 9, 9};
    t2.InitialGradientDifferentialStep(nullptr, &step2, ts, rs, ss, 7.0f, 3.0f);
    const float scale = step2.GetParameters(0);
    // Worked number: scale = 3/√(1 + 4 + 0.25 + 2·0.0625) = 3/√5.375 ≈ 1.294. The xy skew step
    // 7·scale lies outside that length, so the total is √(9 + 49·scale²).
    EXPECT_NEAR(step2.GetMagnitudeAsVector(), std::sqrt(9.0f + 49.0f * scale * scale), 1e-5);
    EXPECT_NEAR(scale, 3.0f / std::sqrt(1 + 4 + 0.25f + 2 * 0.0625f), 1e-6);
    EXPECT_FLOAT_EQ(step2.GetParameters(1), 2 * scale);
    // Translation z and rotation x get no step in 2-D.
    EXPECT_EQ(step2.GetParameters(2), 0.0f);
    EXPECT_EQ(step2.GetParameters(4), 0.0f);
    EXPECT_FLOAT_EQ(step2.GetParameters(6), 0.5f * scale);
    for (int i = 16; i < 22; ++i)
        EXPECT_FLOAT_EQ(step2.GetParameters(i), i == 17 ? 7.0f * scale : 0.0f) << "skew step " << i;
}

TEST(AffineInverse, InverseAndSquareRoot)
{
    const Params p = {{20, -10, 35}, {1.2f, 0.9f, 1.1f}, {0, 4, -3, 0, 0, 2}, {5, -6, 7}, {1, 2, 3}};
    kvrTransformAffine t(2);
    // Apply raises t to 3-D before the inversion is tested.
    Apply(t, p);
    float original[16];
    t.GetMatrix(original);
    const float x[4] = {11, -7, 23, 0};
    float y[4];
    t.TransformWorldToWorld(x, y);

    // Inversion keeps the centre, and the inverted map takes y back to x within 1e-3.
    ASSERT_TRUE(t.InvertAffineTransform());
    EXPECT_EQ(t.GetDimension(), 3);
    EXPECT_FLOAT_EQ(t.GetCenter()[0], 1);
    float back[4];
    t.TransformWorldToWorld(y, back);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], x[i], 1e-3);
    // Inverting a second time restores the original matrix to 1e-4 relative.
    ASSERT_TRUE(t.InvertAffineTransform());
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(t.GetMatrixPointer()[i], original[i], 1e-4 * (1 + std::fabs(original[i])));

    kvrTransformAffine flat(2);
    flat.SetTranslation(x);
    // A translation-only object built as 2-D also inverts, and comes out 3-D.
    ASSERT_TRUE(flat.InvertAffineTransform());
    EXPECT_EQ(flat.GetDimension(), 3);

    // Square roots: half the translation; half the rotation about the same centre.
    kvrTransformAffine s(3);
    const float tr[3] = {2, 0, 0};
    s.SetTranslation(tr);
    // The square root of a translation (2, 0, 0) is (1, 0, 0); matrix entry 3 is the x translation
    // and entry 7 the y translation.
    ASSERT_TRUE(s.SquareRootAffineTransform());
    EXPECT_NEAR(s.GetMatrixPointer()[3], 1, 1e-5);
    EXPECT_NEAR(s.GetMatrixPointer()[7], 0, 1e-5);

    kvrTransformAffine r(3);
    const float centre[3] = {4, 5, 6}, rot[3] = {0, 0, 90};
    r.SetCenter(centre);
    r.SetRotation(rot);
    // A 90° turn about z about (4, 5, 6) gives 45° about the same centre with zero translation
    // parameters.
    ASSERT_TRUE(r.SquareRootAffineTransform());
    float v[4];
    r.GetRotationValue(v);
    EXPECT_NEAR(v[0], 0, 1e-3);
    EXPECT_NEAR(v[1], 0, 1e-3);
    EXPECT_NEAR(v[2], 45, 1e-3);
    EXPECT_FLOAT_EQ(r.GetCenter()[1], 5);
    r.GetTranslationValue(v);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(v[i], 0, 1e-3);

    // A reflection has no real square root: false and nothing changes.
    kvrTransformAffine f(3);
    const float sc[3] = {-1, 1, 1};
    f.SetScaling(sc);
    float before[16];
    f.GetMatrix(before);
    ::testing::internal::CaptureStderr();
    // A reflection returns false, prints a message starting with "error: ", and leaves the matrix
    // bit-identical.
    EXPECT_FALSE(f.SquareRootAffineTransform());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(f.GetMatrixPointer()[i], before[i]);
}

TEST(AffineClone, CopiesEverything)
{
    const Params p = {{1, 2, 3}, {1.5f, 1, 2}, {0, 4, 5, 0, 0, 6}, {7, 8, 9}, {10, 11, 12}};
    kvrTransformAffine t(3);
    Apply(t, p);
    t.SetOptimizerDirectionWeight(0.75f);
    kvrTransformBase* copy = nullptr;
    // CloneTo returns the same pointer it stores into copy.
    ASSERT_EQ(t.CloneTo(copy), copy);
    auto* a = dynamic_cast<kvrTransformAffine*>(copy);
    ASSERT_NE(a, nullptr);
    // The copy's dynamic type is the affine class, not kvrTransformMatrix.
    EXPECT_EQ(dynamic_cast<kvrTransformMatrix*>(copy), nullptr);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(a->GetParameters(i), t.GetParameters(i));
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(a->GetMatrixPointer()[i], t.GetMatrixPointer()[i]);
        EXPECT_EQ(a->GetInvertMatrixPointer()[i], t.GetInvertMatrixPointer()[i]);
    }
    EXPECT_EQ(a->GetOptimizerDirectionWeight(), 0.75f);
    float d1[3], d2[3];
    const float x[4] = {3, 4, 5, 0};
    // A derivative taken on the clone must equal the original's bit for bit, so every value it
    // reads was copied.
    t.ComputeDerivativeAgainstRotation(d1, 1, x);
    a->ComputeDerivativeAgainstRotation(d2, 1, x);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d1[i], d2[i]);
    delete copy;
}

TEST(AffineDerivatives, MatrixDerivativeToParameterDeltas)
{
    kvrTransformAffine t(3);
    const float centre[3] = {1, 2, 3};
    t.SetCenter(centre);
    kvrTransformAffine step(3);
    // The step is zero except for x translation 0.5 and x scaling 0.1.
    step.SetTransformPara(0);
    step.SetParameterValueWithoutUpdate(0, 0.5f); // translation x
    step.SetParameterValueWithoutUpdate(8, 0.1f); // scaling x
    kvrTransformAffine result(3);

    // A derivative along the x translation entry only, of length 2.
    float deriv[16] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(kvrTransformAffine::ComputeDeltaCostFromDerivativeMetricWRTMatrix(0.01f, deriv, &t, &step, &result));
    EXPECT_FLOAT_EQ(deriv[3], 0.3f); // normalised and scaled in place
    // T+ and T- differ by 2 * 0.3 in the x translation; times |deriv| = 2, per step 0.5.
    EXPECT_NEAR(result.GetParameters(0), 2 * 0.6f / 0.5f, 1e-4);
    // Every other parameter, including the x scaling that had a nonzero step, must come out near
    // 0.
    for (int i = 1; i < 22; ++i)
        EXPECT_NEAR(result.GetParameters(i), 0.0f, 1e-4) << i;
    // Without a step object the call returns false.
    EXPECT_FALSE(kvrTransformAffine::ComputeDeltaCostFromDerivativeMetricWRTMatrix(0.01f, deriv, &t, nullptr, &result));
}
