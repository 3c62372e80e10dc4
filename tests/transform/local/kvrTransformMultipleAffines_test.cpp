// Several affines: parameter layout, arithmetic per part, allocation, text
// files and the finite-difference gradient of the global affine.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../affine/kvrAffineTestHelpers.h"
#include "kvrMetricBase.h"
#include "kvrTransformMatrix.h"
#include "kvrTransformMultipleAffines.h"
#include "kvrUtil.h"

namespace
{
// A recognisable affine: every parameter group away from its default.
void SetSample(kvrTransformAffine& t, float k)
{
    // Adding k to the centre x, the rotation z and several other entries makes samples built with
    // different k distinguishable, so the parts of a several-affines object can carry their own
    // values.
    const float centre[4] = {3.5f + k, -2.0f, 1.25f, 0.0f};
    // A 2-D affine rotates about z only.
    const bool flat = t.GetDimension() == 2;
    // For a 2-D affine the x and y angles are held at 0, while the z angle still varies with k.
    const float rotation[4] = {flat ? 0.0f : 4.0f * k, flat ? 0.0f : -7.5f, 12.0f + k, 0.0f};
    const float scaling[4] = {1.1f, 0.9f + 0.01f * k, 1.05f, 1.0f};
    const float translation[4] = {-6.0f, 2.5f * k, 9.0f, 0.0f};
    // Skew takes two values, unlike the four-element arrays of the other groups.
    const float skew[2] = {1.5f, -0.5f * k};
    t.SetCenter(centre);
    t.SetRotation(rotation);
    t.SetScaling(scaling);
    t.SetTranslation(translation);
    t.SetSkewxy(skew);
}

// Sets an affine through a full 4x4 matrix rather than parameter groups; the k-dependent entries
// keep matrix locals built with different k apart from one another.
void SetSampleMatrix(kvrTransformAffine& t, float k)
{
    // The bottom row 0 0 0 1 keeps the matrix homogeneous, and the small off-diagonal terms keep
    // the upper 3x3 block near a pure scaling.
    const float m[16] = {1.1f, 0.05f * k, -0.02f, 3.5f + k, -0.04f, 0.95f, 0.03f, -7.25f,
                         0.01f, -0.06f,   1.02f,  12.0f,    0.0f,   0.0f,  0.0f,  1.0f};
    t.SetTransformFromMatrix(m, nullptr, 1e-7f);
}

// A several-affines object of the given dimension with n locals; local i is
// of matrix kind when matrixLocals is set.
std::unique_ptr<kvrTransformMultipleAffines> MakeSeveral(int dim, int n, bool matrixLocals, float k = 1.0f)
{
    std::unique_ptr<kvrTransformMultipleAffines> t(new kvrTransformMultipleAffines());
    // Dimension is set before allocation; the allocation test shows that newly added locals take
    // the owner's dimension.
    t->SetDimension(dim);
    SetSample(*t, k);
    // Allocation must happen before the loop, which writes through the local pointer array; matrix
    // locals are filled by matrix and affine locals by parameter groups.
    EXPECT_TRUE(matrixLocals ? t->SetNoOfLocalMatrix(n) : t->SetNoOfLocalAffines(n));
    for (int i = 0; i < n; ++i)
    {
        // Matrix local i uses k + i, and affine local i uses k + 0.5i, so with k = 1 affine local
        // 0 carries the same sample as the global and local 1 uses 1.5.
        if (matrixLocals)
            SetSampleMatrix(*t->GetLocalAffines()[i], k + i);
        else
            SetSample(*t->GetLocalAffines()[i], k + 0.5f * i);
    }
    return t;
}

// Reads through the virtual GetParameters, so for a several-affines object the vector covers the
// global and every local, 22 entries per part.
std::vector<float> Parameters(const kvrTransformBase& t)
{
    std::vector<float> p;
    for (int i = 0; i < t.GetNoParameters(); ++i)
        p.push_back(t.GetParameters(i));
    return p;
}

// Fixture for tests that write files: it silences glbVerboseOutput for the duration of each test,
// restores the saved level afterwards, and supplies a scratch directory for paths.
class TempDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The level is saved before it is zeroed so that TearDown can put back whatever level was
        // set.
        saved_ = glbVerboseOutput;
        glbVerboseOutput = 0;
    }
    void TearDown() override { glbVerboseOutput = saved_; }
    // Returns a path for name inside this fixture's scratch directory.
    std::string Path(const std::string& name) const { return scratch_.File(name); }
    const kvrtest::ScratchDir scratch_;
    int saved_ = 1;
};
} // namespace

// ---- parameter layout ---------------------------------------------------------

TEST(SeveralAffines, ParameterIndexTableCoversGlobalAndLocals)
{
    // 3-D with two affine locals: 22 parameters per part times 3 parts gives the 66 asserted
    // below.
    auto t = MakeSeveral(3, 2, false);
    EXPECT_EQ(t->GetTransformType(), "AFFS");
    ASSERT_EQ(t->GetNoParameters(), 66);
    kvrTransformAffine** L = t->GetLocalAffines();
    // The first 22 indices map to the global affine, read through the qualified base call so the
    // several-affines override is bypassed.
    for (int p = 0; p < 22; ++p)
        EXPECT_EQ(t->GetParameters(p), t->kvrTransformAffine::GetParameters(p)) << p;
    // Index p maps to local p / 22 - 1, entry p % 22; for p = 65 that is local 1, entry 21, and
    // for p = 25 it is local 0, entry 3.
    for (int p = 22; p < 66; ++p)
        EXPECT_EQ(t->GetParameters(p), L[p / 22 - 1]->GetParameters(p % 22)) << p;
    EXPECT_EQ(t->GetParameters(22), L[0]->GetParameters(0)); // translation x of local 0
    // Out-of-range reads at 66 or -1 give 0 rather than an error, while out-of-range writes return
    // false.
    EXPECT_EQ(t->GetParameters(66), 0.0f);
    EXPECT_EQ(t->GetParameters(-1), 0.0f);
    EXPECT_FALSE(t->SetParameterValue(66, 1.0f));
    EXPECT_FALSE(t->SetParameterValueWithoutUpdate(-1, 1.0f));

    // Writes reach the right part only.
    const std::vector<float> before = Parameters(*t);
    // Three writes, one per part: the last entry of local 1, entry 3 of local 0 (index 25), and
    // entry 1 of the global.
    EXPECT_TRUE(t->SetParameterValue(65, 2.5f));
    EXPECT_EQ(L[1]->GetParameters(21), 2.5f);
    EXPECT_TRUE(t->SetParameterValue(3 + 22, -4.0f));
    EXPECT_EQ(L[0]->GetParameters(3), -4.0f);
    EXPECT_TRUE(t->SetParameterValue(1, 7.0f));
    EXPECT_EQ(t->kvrTransformAffine::GetParameters(1), 7.0f);
    // Every other index must keep its value, so each write reached only its own part.
    const std::vector<float> after = Parameters(*t);
    for (int p = 0; p < 66; ++p)
    {
        if (p != 65 && p != 25 && p != 1)
        {
            EXPECT_EQ(before[p], after[p]) << p;
        }
    }
    // The global matrix follows its parameter.
    {
        // A plain affine receives only the global part through the qualified CloneTo; its matrix
        // is recomputed from those parameters and compared byte for byte with t's, showing that
        // the write at index 1 also refreshed the global matrix.
        kvrTransformBase* g = new kvrTransformAffine();
        std::unique_ptr<kvrTransformBase> owner(g);
        t->kvrTransformAffine::CloneTo(g);
        static_cast<kvrTransformAffine*>(g)->UpdateAffineParameterAndMatrix();
        EXPECT_EQ(0, std::memcmp(static_cast<kvrTransformAffine*>(g)->GetMatrixPointer(), t->GetMatrixPointer(),
                                 16 * sizeof(float)));
    }

    // Matrix locals: entries 12-21 read 0 and cannot be set.
    auto m = MakeSeveral(3, 2, true);
    // For matrix locals, entries 0 to 11 of a local read the first 12 values of its matrix
    // directly.
    kvrTransformAffine** M = m->GetLocalAffines();
    for (int p = 22; p < 66; ++p)
    {
        const int k = p % 22;
        // Entries 12 to 21 of a matrix local have no parameter behind them: they read 0 and writes
        // are refused.
        if (k < 12)
        {
            EXPECT_EQ(m->GetParameters(p), M[p / 22 - 1]->GetMatrixPointer()[k]) << p;
        }
        else
        {
            EXPECT_EQ(m->GetParameters(p), 0.0f) << p;
            EXPECT_FALSE(m->SetParameterValue(p, 1.0f)) << p;
        }
    }
    // The global affine counts 18 degrees of freedom and each matrix local 12, giving 42; with
    // affine locals every part counts 18, giving 54.
    EXPECT_EQ(m->GetDegreeOfFreedom(), 18 + 12 + 12);
    EXPECT_EQ(t->GetDegreeOfFreedom(), 18 * 3);
}

// ---- arithmetic -----------------------------------------------------------------

struct ArithmeticCase
{
    // Label shown through SCOPED_TRACE when a case fails.
    const char* name;
    // The operation on the several-affines object, and the same operation on
    // one part (global or local) with the matching parts of the operands.
    std::function<bool(kvrTransformBase&, const kvrTransformBase&, const kvrTransformBase&)> whole;
    // The whole form returns the success flag checked by the test; the part form ignores return
    // values, since it only supplies expected results.
    std::function<void(kvrTransformAffine&, const kvrTransformAffine&, const kvrTransformAffine&)> part;
};

TEST(SeveralAffines, ArithmeticActsPartByPart)
{
    // Each case names one operation; unary cases ignore b, and the scalar-only cases ignore both
    // operands.
    const ArithmeticCase cases[] = {
        {"GetAdd", [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase& b) { return t.GetAdd(&a, &b); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine& b) { t.GetAdd(&a, &b); }},
        {"Add", [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase&) { return t.Add(&a); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine&) { t.Add(&a); }},
        {"GetSubtract",
         [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase& b) { return t.GetSubtract(&a, &b); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine& b) { t.GetSubtract(&a, &b); }},
        {"Subtract", [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase&) { return t.Subtract(&a); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine&) { t.Subtract(&a); }},
        {"GetMultiply",
         [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase&) { return t.GetMultiply(&a, 0.75f); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine&) { t.GetMultiply(&a, 0.75f); }},
        {"Multiply", [](kvrTransformBase& t, const kvrTransformBase&, const kvrTransformBase&) { return t.Multiply(-1.5f); },
         [](kvrTransformAffine& t, const kvrTransformAffine&, const kvrTransformAffine&) { t.Multiply(-1.5f); }},
        {"GetMultiplyByPara",
         [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase& b) {
             return t.GetMultiplyByPara(&a, &b);
         },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine& b) {
             t.GetMultiplyByPara(&a, &b);
         }},
        {"MultiplyByPara",
         [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase&) { return t.MultiplyByPara(&a); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine&) { t.MultiplyByPara(&a); }},
        {"AdvanceStep",
         [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase&) { return t.AdvanceStep(&a, 0.25f); },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine&) { t.AdvanceStep(&a, 0.25f); }},
        {"SetTransformPara",
         [](kvrTransformBase& t, const kvrTransformBase&, const kvrTransformBase&) { return t.SetTransformPara(0.5f); },
         [](kvrTransformAffine& t, const kvrTransformAffine&, const kvrTransformAffine&) { t.SetTransformPara(0.5f); }},
        {"GetCompareByPara",
         [](kvrTransformBase& t, const kvrTransformBase& a, const kvrTransformBase&) {
             // The compare operations are called through a cast to kvrTransformAffine&, because
             // the lambda receives a base reference.
             return static_cast<kvrTransformAffine&>(t).GetCompareByPara(&a, 1.0f);
         },
         [](kvrTransformAffine& t, const kvrTransformAffine& a, const kvrTransformAffine&) { t.GetCompareByPara(&a, 1.0f); }},
        {"CompareByPara",
         [](kvrTransformBase& t, const kvrTransformBase&, const kvrTransformBase&) {
             return static_cast<kvrTransformAffine&>(t).CompareByPara(1.0f);
         },
         [](kvrTransformAffine& t, const kvrTransformAffine&, const kvrTransformAffine&) { t.CompareByPara(1.0f); }},
    };
    // Every operation runs once with affine locals and once with matrix locals.
    for (bool matrixLocals : {false, true})
    {
        for (const ArithmeticCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (matrixLocals ? " matrix locals" : " affine locals"));
            auto t = MakeSeveral(3, 2, matrixLocals, 1.0f);
            // a has three locals against t's two; the test expects this to be accepted, with t's
            // locals compared against results from a's first two locals.
            auto a = MakeSeveral(3, 3, matrixLocals, 2.0f); // more locals than t: accepted
            auto b = MakeSeveral(3, 2, matrixLocals, 3.0f);
            // Expected parts, computed on separate copies.
            std::vector<std::unique_ptr<kvrTransformBase>> expected;
            // Part 0 is the global and parts 1 and 2 are the locals; each expected result comes
            // from the same operation applied to copies, so t, a and b are untouched until the
            // whole operation runs.
            for (int part = 0; part < 3; ++part)
            {
                const kvrTransformAffine* own =
                    part == 0 ? static_cast<kvrTransformAffine*>(t.get()) : t->GetLocalAffines()[part - 1];
                const kvrTransformAffine* pa =
                    part == 0 ? static_cast<kvrTransformAffine*>(a.get()) : a->GetLocalAffines()[part - 1];
                const kvrTransformAffine* pb =
                    part == 0 ? static_cast<kvrTransformAffine*>(b.get()) : b->GetLocalAffines()[part - 1];
                // Global parts as plain affines (their own operations).
                kvrTransformBase* copy = part == 0 ? new kvrTransformAffine() : nullptr;
                kvrTransformBase* ca = part == 0 ? new kvrTransformAffine() : nullptr;
                kvrTransformBase* cb = part == 0 ? new kvrTransformAffine() : nullptr;
                if (part == 0)
                {
                    own->kvrTransformAffine::CloneTo(copy);
                    pa->kvrTransformAffine::CloneTo(ca);
                    pb->kvrTransformAffine::CloneTo(cb);
                }
                else
                {
                    own->CloneTo(copy);
                    pa->CloneTo(ca);
                    pb->CloneTo(cb);
                }
                c.part(*static_cast<kvrTransformAffine*>(copy), *static_cast<kvrTransformAffine*>(ca),
                       *static_cast<kvrTransformAffine*>(cb));
                // expected takes ownership of the result copy; the operand copies are needed only
                // for the call and are freed at once.
                expected.emplace_back(copy);
                delete ca;
                delete cb;
            }
            // Only at this point is the operation applied to t itself, with the original operands.
            EXPECT_TRUE(c.whole(*t, *a, *b));
            // All 22 entries of the global and of both locals must match the part-wise results
            // exactly, with no tolerance.
            for (int p = 0; p < 22; ++p)
            {
                EXPECT_EQ(t->kvrTransformAffine::GetParameters(p), expected[0]->GetParameters(p)) << p;
                for (int i = 0; i < 2; ++i)
                    EXPECT_EQ(t->GetLocalAffines()[i]->GetParameters(p), expected[i + 1]->GetParameters(p))
                        << "local " << i << " p " << p;
            }
        }
    }
}

TEST(SeveralAffines, OperandsWithoutEnoughLocalsAreRefusedAndNothingChanges)
{
    auto t = MakeSeveral(3, 2, false, 1.0f);
    // The printed text captures the full state, so comparing it after each refused call shows that
    // nothing changed.
    const std::string before = t->GetPrintString();
    auto fewer = MakeSeveral(3, 1, false, 2.0f);
    kvrTransformAffine plain;
    SetSample(plain, 4.0f);
    // Three operands must be refused: one with fewer locals than t, a plain affine with no locals,
    // and null.
    const kvrTransformBase* bad[] = {fewer.get(), &plain, nullptr};
    for (const kvrTransformBase* op : bad)
    {
        // Both argument positions of GetAdd are tried, with t itself as the other operand.
        EXPECT_FALSE(t->GetAdd(op, t.get()));
        EXPECT_FALSE(t->GetAdd(t.get(), op));
        EXPECT_FALSE(t->Add(op));
        EXPECT_FALSE(t->GetSubtract(op, op));
        EXPECT_FALSE(t->Subtract(op));
        EXPECT_FALSE(t->GetMultiply(op, 2.0f));
        EXPECT_FALSE(t->GetMultiplyByPara(op, op));
        EXPECT_FALSE(t->MultiplyByPara(op));
        EXPECT_FALSE(t->AdvanceStep(op, 1.0f));
        EXPECT_FALSE(t->GetCompareByPara(op, 0.0f));
        // The product has no failure flag, so a refused operand reads as 0.
        EXPECT_EQ(t->GetPointMutiplyAsVector(op), 0.0f);
        EXPECT_EQ(t->GetPrintString(), before);
    }
}

TEST(SeveralAffines, NormsAndProducts)
{
    auto t = MakeSeveral(3, 2, false, 1.0f);
    auto z = MakeSeveral(3, 2, false, 1.0f);
    // Only the locals are zeroed; the global keeps its sample values.
    for (int i = 0; i < 2; ++i)
        z->GetLocalAffines()[i]->SetTransformPara(0.0f);
    // The global affine is no part of the norm.
    EXPECT_EQ(z->GetMagnitudeAsVector(), 0.0f);
    const float m0 = t->GetLocalAffines()[0]->GetMagnitudeAsVector();
    const float m1 = t->GetLocalAffines()[1]->GetMagnitudeAsVector();
    // The norm is the root of the sum of squared local magnitudes; with m0 = 3 and m1 = 4 it would
    // be 5.
    EXPECT_FLOAT_EQ(t->GetMagnitudeAsVector(), std::sqrt(m0 * m0 + m1 * m1));

    auto a = MakeSeveral(3, 2, false, 2.0f);
    // Unlike the norm, the dot product includes the global part, summed with each local's product
    // against the matching local of a.
    float dot = t->kvrTransformAffine::GetPointMutiplyAsVector(a.get());
    for (int i = 0; i < 2; ++i)
        dot += t->GetLocalAffines()[i]->GetPointMutiplyAsVector(a->GetLocalAffines()[i]);
    EXPECT_FLOAT_EQ(t->GetPointMutiplyAsVector(a.get()), dot);

    // The largest absolute parameter is taken over the global and both locals.
    float best = t->kvrTransformAffine::GetMaxAbsValueFromParameters();
    for (int i = 0; i < 2; ++i)
        best = std::max(best, t->GetLocalAffines()[i]->GetMaxAbsValueFromParameters());
    EXPECT_EQ(t->GetMaxAbsValueFromParameters(), best);

    // Normalisation as a whole: divided by the largest magnitude.
    auto w = MakeSeveral(3, 2, false, 1.0f);
    const float mg = w->kvrTransformAffine::GetMagnitudeAsVector();
    // For normalisation, the largest magnitude includes the global part, unlike the norm above.
    const float largest = std::max(mg, std::max(m0, m1));
    // Index 25 is local 0, entry 3; after the call it must read its old value divided by largest,
    // so local 0 was scaled by the common factor.
    const float p0 = w->GetParameters(25);
    EXPECT_FLOAT_EQ(w->GetMaxLocalMagnitudeAndNormalisation(false), largest);
    EXPECT_FLOAT_EQ(w->GetParameters(25), p0 / largest);
    // Each part by itself.
    auto e = MakeSeveral(3, 2, false, 1.0f);
    // With true, the return value is still the largest magnitude, but each part is scaled to unit
    // magnitude on its own, the global included.
    EXPECT_FLOAT_EQ(e->GetMaxLocalMagnitudeAndNormalisation(true), largest);
    EXPECT_NEAR(e->GetLocalAffines()[0]->GetMagnitudeAsVector(), 1.0f, 1e-5f);
    EXPECT_NEAR(e->GetLocalAffines()[1]->GetMagnitudeAsVector(), 1.0f, 1e-5f);
    EXPECT_NEAR(e->kvrTransformAffine::GetMagnitudeAsVector(), 1.0f, 1e-5f);
}

TEST(SeveralAffines, IdentityAlignmentAndDegreesOfFreedom)
{
    // 2-D with two locals, so 7 degrees of freedom per part and 21 in all.
    auto t = MakeSeveral(2, 2, false);
    EXPECT_TRUE(t->SetTransformIdentity());
    const float p[4] = {3, -4, 0, 0};
    // i = -1 checks the global and 0 and 1 the locals; after SetTransformIdentity each must map
    // (3, -4) to itself.
    for (int i = -1; i < 2; ++i)
    {
        const kvrTransformAffine* a = i < 0 ? t.get() : t->GetLocalAffines()[i];
        float q[4] = {0, 0, 0, 0};
        // The qualified call uses the plain affine mapping, so each part is checked alone rather
        // than through the several-affines mapping.
        a->kvrTransformAffine::TransformWorldToWorld(p, q);
        EXPECT_NEAR(q[0], 3.0f, 1e-5f);
        EXPECT_NEAR(q[1], -4.0f, 1e-5f);
    }
    // Both alignment names are refused by the several-affines object.
    EXPECT_FALSE(t->SetTransformAlignByCentre(std::string("center")));
    EXPECT_FALSE(t->SetTransformAlignByCentre(std::string("gcenter")));
    EXPECT_EQ(t->GetDegreeOfFreedom(), 7 * 3);
}

// ---- allocation ------------------------------------------------------------------

TEST(SeveralAffines, AllocationLimitsAndKinds)
{
    kvrTransformMultipleAffines t;
    t.SetDimension(3);
    struct Case
    {
        const char* name;
        std::function<bool(int)> allocate;
        const char* message;
    };
    // A matrix prototype for the third case; its refusal message is the same as the one for
    // affines.
    const kvrTransformMatrix prototype;
    const Case cases[] = {
        {"affines", [&](int n) { return t.SetNoOfLocalAffines(n); },
         "error: the number of local affines is more than the maxmum\n"},
        {"matrix", [&](int n) { return t.SetNoOfLocalMatrix(n); },
         "error: the number of local matrix is more than the maxmum\n"},
        {"prototype", [&](int n) { return t.SetNoOfLocalAffines(n, &prototype); },
         "error: the number of local affines is more than the maxmum\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from three affine locals, so the unchanged count can be checked after
        // every refusal.
        ASSERT_TRUE(t.SetNoOfLocalAffines(3));
        // 257 is one past the largest accepted count, -1 is negative, and 100000 is far over the
        // limit.
        for (int bad : {257, -1, 100000})
        {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(c.allocate(bad));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
            // A refused allocation keeps the previous count.
            EXPECT_EQ(t.GetNoLocalAffines(), 3);
        }
        // 256 locals is the highest count accepted, giving 257 parts of 22 parameters each.
        EXPECT_TRUE(c.allocate(256));
        EXPECT_EQ(t.GetNoLocalAffines(), 256);
        EXPECT_EQ(t.GetNoParameters(), 257 * 22);
        // Zero locals is accepted and leaves only the global's 22 parameters.
        EXPECT_TRUE(c.allocate(0));
        EXPECT_EQ(t.GetNoParameters(), 22);
    }
    kvrTransformMultipleAffines u;
    u.SetDimension(2);
    ASSERT_TRUE(u.SetNoOfLocalMatrix(2));
    EXPECT_NE(dynamic_cast<kvrTransformMatrix*>(u.GetLocalAffines()[1]), nullptr);
    // Affine and matrix share the tag "AFF": existing entries of either kind stay.
    ASSERT_TRUE(u.SetNoOfLocalAffines(3));
    EXPECT_NE(dynamic_cast<kvrTransformMatrix*>(u.GetLocalAffines()[1]), nullptr);
    EXPECT_EQ(dynamic_cast<kvrTransformMatrix*>(u.GetLocalAffines()[2]), nullptr);
    EXPECT_EQ(u.GetLocalAffines()[2]->GetDimension(), 2);
    testing::internal::CaptureStderr();
    // A null prototype is refused with its own message, and the count stays at 3.
    EXPECT_FALSE(u.SetNoOfLocalAffines(1, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: local affines need a prototype transformation\n");
    EXPECT_EQ(u.GetNoLocalAffines(), 3);
}

TEST(SeveralAffines, LoweringAndRaisingTheCountKeepsFormerLocals)
{
    auto t = MakeSeveral(3, 5, false);
    // Pointers and printed texts of all five locals are kept to compare identity and content after
    // the count goes down and back up.
    std::vector<kvrTransformAffine*> objects(t->GetLocalAffines(), t->GetLocalAffines() + 5);
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i)
        texts.push_back(objects[i]->GetPrintString());
    // Lowering to 2 cuts the parameter count to 66, yet raising to 5 again returns the same
    // objects with the same text, so lowering does not discard them.
    ASSERT_TRUE(t->SetNoOfLocalAffines(2));
    EXPECT_EQ(t->GetNoParameters(), 66);
    ASSERT_TRUE(t->SetNoOfLocalAffines(5));
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(t->GetLocalAffines()[i], objects[i]);
        EXPECT_EQ(t->GetLocalAffines()[i]->GetPrintString(), texts[i]);
    }
    // Entries beyond a lowered count are still copied and freed (leak check).
    ASSERT_TRUE(t->SetNoOfLocalAffines(1));
    kvrTransformBase* clone = nullptr;
    // CloneTo with a null target allocates the clone, which the unique_ptr below then owns.
    t->CloneTo(clone);
    std::unique_ptr<kvrTransformBase> owner(clone);
    auto* c = dynamic_cast<kvrTransformMultipleAffines*>(clone);
    ASSERT_NE(c, nullptr);
    // The clone reports one local, but once raised to 5 it shows the text of the original's fifth
    // local in a different object, so entries past the count are copied as well.
    EXPECT_EQ(c->GetNoLocalAffines(), 1);
    ASSERT_TRUE(c->SetNoOfLocalAffines(5));
    EXPECT_EQ(c->GetLocalAffines()[4]->GetPrintString(), texts[4]);
    EXPECT_NE(c->GetLocalAffines()[4], objects[4]);
}

TEST(SeveralAffines, LocalSettersCheckTheirIndex)
{
    auto t = MakeSeveral(3, 2, false);
    const float centre[4] = {10, 20, 30, 0};
    testing::internal::CaptureStderr();
    // With two locals, indices 2 and -1 are out of range; both are refused with an error on
    // stderr.
    EXPECT_FALSE(t->SetLocalAffineRotateCentre(2, centre));
    EXPECT_FALSE(t->SetLocalAffineRotateCentre(-1, centre));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_TRUE(t->SetLocalAffineRotateCentre(1, centre));
    EXPECT_EQ(t->GetLocalAffines()[1]->GetCenter()[2], 30.0f);

    kvrTransformMatrix m;
    SetSampleMatrix(m, 5.0f);
    kvrTransformAffine a;
    // SetLocalAffines takes one entry per existing local; here they are a matrix and a default
    // affine.
    kvrTransformAffine* list[2] = {&m, &a};
    EXPECT_TRUE(t->SetLocalAffines(list));
    EXPECT_NE(dynamic_cast<kvrTransformMatrix*>(t->GetLocalAffines()[0]), nullptr);
    // The local is a new object of matrix kind with the same text, so the list entries are copied,
    // not adopted.
    EXPECT_NE(t->GetLocalAffines()[0], &m);
    EXPECT_EQ(t->GetLocalAffines()[0]->GetPrintString(), m.GetPrintString());
}

// ---- files -------------------------------------------------------------------------

TEST_F(TempDir, TextFilesReadBackToTheSameText)
{
    struct Case
    {
        int dim, n;
        bool matrixLocals;
    };
    // Zero, one and three locals in 3-D and 2-D, plus matrix locals in 3-D.
    const Case cases[] = {{3, 0, false}, {3, 1, false}, {3, 3, false}, {2, 3, false}, {2, 1, false},
                          {3, 3, true},  {3, 1, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.dim << "-D, " << c.n << (c.matrixLocals ? " matrix" : " affine"));
        auto t = MakeSeveral(c.dim, c.n, c.matrixLocals, 1.5f);
        const std::string name = Path("several");
        ASSERT_TRUE(t->SaveTransform2Disc(name));
        // SaveTransform2Disc appends the ".AFFS" suffix to the given name.
        const std::string file = name + ".AFFS";
        const std::string first = affinetest::ReadFile(file);
        // The count line and one region line per local.
        EXPECT_NE(first.find("# No. of Local Affine Transformations #\n " + std::to_string(c.n) + " \n"),
                  std::string::npos);
        for (int i = 0; i < c.n; ++i)
            EXPECT_NE(first.find("# " + std::to_string(i) + "th region #\n"), std::string::npos);
        // With no locals, the file ends with the count line and contains no region section.
        if (c.n == 0)
        {
            const std::string end = "# No. of Local Affine Transformations #\n 0 \n";
            ASSERT_GE(first.size(), end.size());
            EXPECT_EQ(first.substr(first.size() - end.size()), end);
            EXPECT_EQ(first.find("region"), std::string::npos);
        }

        kvrTransformMultipleAffines r;
        // Matrix locals must be read with SetLocalMatrixFromFile; SetTransformFromFile gives
        // affine locals.
        if (c.matrixLocals)
            ASSERT_TRUE(r.SetLocalMatrixFromFile(file.c_str()));
        else
            ASSERT_TRUE(r.SetTransformFromFile(file.c_str()));
        EXPECT_EQ(r.GetNoLocalAffines(), c.n);
        EXPECT_EQ(r.GetDimension(), c.dim);
        // A successful read records the name of the file it read.
        EXPECT_EQ(r.GetTransformFileName(), file);
        for (int i = 0; i < c.n; ++i)
            EXPECT_EQ(dynamic_cast<kvrTransformMatrix*>(r.GetLocalAffines()[i]) != nullptr, c.matrixLocals);
        ASSERT_TRUE(r.SaveTransform2Disc(Path("again")));
        const std::string second = affinetest::ReadFile(Path("again.AFFS"));
        // The re-saved text is compared with the first file only for affine locals; matrix locals
        // are checked through the fixed point and the mapped points below.
        if (!c.matrixLocals)
        {
            EXPECT_EQ(second, first);
        }
        // A second round is always a fixed point.
        kvrTransformMultipleAffines r2;
        // Reading the re-saved file must print exactly the re-saved text.
        ASSERT_TRUE(c.matrixLocals ? r2.SetLocalMatrixFromFile(Path("again.AFFS").c_str())
                                   : r2.SetTransformFromFile(Path("again.AFFS").c_str()));
        EXPECT_EQ(r2.GetPrintString(), second);
        // The locals map as written (matrix block of the file).
        const float p[4] = {4, -3, 2, 0};
        // Each reread local must map p as the original did, within 1e-4 on x, y and z.
        for (int i = 0; i < c.n; ++i)
        {
            float q1[4] = {0, 0, 0, 0}, q2[4] = {0, 0, 0, 0};
            t->GetLocalAffines()[i]->TransformWorldToWorld(p, q1);
            r.GetLocalAffines()[i]->TransformWorldToWorld(p, q2);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(q1[k], q2[k], 1e-4f);
        }
    }
}

TEST_F(TempDir, BadFilesAreRefusedAndTheObjectStaysAsItWas)
{
    // Two affine locals at k = 1 give the text from which all bad files are built.
    auto good = MakeSeveral(3, 2, false, 1.0f);
    const std::string text = good->GetPrintString();
    // The qualified call prints only the global part; locals holds everything after the count
    // line, so a case can replace the count line alone.
    const std::string global = good->kvrTransformAffine::GetPrintString();
    const std::string countLine = "# No. of Local Affine Transformations #\n 2 \n";
    const size_t countAt = text.find(countLine);
    ASSERT_NE(countAt, std::string::npos);
    const std::string locals = text.substr(countAt + countLine.size());
    // The text with the content line after the first `marker` at or after
    // `from` replaced by `line`.
    const auto replaceLine = [&text](const std::string& marker, size_t from, const std::string& line) {
        const size_t at = text.find(marker, from) + marker.size();
        return text.substr(0, at) + line + text.substr(text.find('\n', at));
    };
    const size_t local0 = text.find("# 0th region #");
    struct Case
    {
        const char* name;
        std::string content;
        // Cases with an empty error are checked only for the presence of some "error: " line.
        std::string error = {}; // when not empty: the error line, after "error: <file>"
    };
    const Case cases[] = {
        {"global scaling of words", replaceLine("#scaling#\n", 0, "one two three"),
         ": scaling: \"one two three\" is not 3 finite numbers"},
        {"global translation of nan", replaceLine("#translation#\n", 0, "1 nan 3"),
         ": translation: \"1 nan 3\" is not 3 finite numbers"},
        {"count 2,5", global + "# No. of Local Affine Transformations #\n 2,5 \n" + locals,
         ": No. of Local Affine Transformations: \"2,5\" is not one whole number"},
        {"count 2.5", global + "# No. of Local Affine Transformations #\n 2.5 \n" + locals,
         ": No. of Local Affine Transformations: \"2.5\" is not one whole number"},
        {"count joined to a word", global + "# No. of Local Affine Transformations #\n 2x \n" + locals,
         ": No. of Local Affine Transformations: \"2x\" is not one whole number"},
        {"local matrix row of nan", replaceLine("#matrix#\n", local0, "nan nan nan nan"),
         " (0th region): matrix: \"nan nan nan nan\" is not 4 finite numbers"},
        {"local scaling beyond the float range", replaceLine("#scaling#\n", local0, "1e999 1 1"),
         " (0th region): scaling: \"1e999 1 1\" is not 3 finite numbers"},
        {"local rotation with a fourth number", replaceLine("#rotation angle#\n", local0, "0 0 0 0"),
         " (0th region): rotation angle: \"0 0 0 0\" is not 3 finite numbers"},
        {"count 257", global + "# No. of Local Affine Transformations #\n 257 \n" + locals},
        {"count -1", global + "# No. of Local Affine Transformations #\n -1 \n" + locals},
        {"count not a number", global + "# No. of Local Affine Transformations #\n many \n" + locals},
        {"cut local", text.substr(0, text.size() - 200)},
        {"second local missing", text.substr(0, text.find("# 1th region #"))},
        {"affine text", global},
        {"empty", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = Path("bad.affs");
        affinetest::WriteFile(file, c.content);
        // Each bad file is tried with both readers.
        for (bool matrix : {false, true})
        {
            // The target holds one local at k = 7, differing from the file, so any partial read
            // would show up as a change in its text.
            auto t = MakeSeveral(3, 1, false, 7.0f);
            const std::string before = t->GetPrintString();
            testing::internal::CaptureStderr();
            const bool ok = matrix ? t->SetLocalMatrixFromFile(file.c_str()) : t->SetTransformFromFile(file.c_str());
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find("error: "), std::string::npos) << err;
            if (!c.error.empty())
            {
                // The full line is "error: " followed by the file path and then the case's text.
                EXPECT_NE(err.find("error: " + file + c.error + "\n"), std::string::npos) << err;
            }
            // A refused read leaves the state unchanged and the recorded file name empty.
            EXPECT_EQ(t->GetPrintString(), before);
            EXPECT_EQ(t->GetTransformFileName(), "");
        }
    }
    // The count line's first field is the count, the rest is ignored, and a
    // whole-valued decimal is a count: these read as the text itself.
    affinetest::WriteFile(Path("good.affs"), text);
    kvrTransformMultipleAffines reference;
    ASSERT_TRUE(reference.SetTransformFromFile(Path("good.affs").c_str()));
    // Trailing words after the count and whole-valued decimals all read as 2 with nothing on
    // stderr, and the result prints the same as the reference read from the unaltered text.
    for (const std::string count : {" 2 x ", "2 locals", " 2.0 ", "2."})
    {
        SCOPED_TRACE(count);
        const std::string file = Path("count.affs");
        affinetest::WriteFile(file, global + "# No. of Local Affine Transformations #\n" + count + "\n" + locals);
        kvrTransformMultipleAffines read;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read.SetTransformFromFile(file.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read.GetNoLocalAffines(), 2);
        EXPECT_EQ(read.GetPrintString(), reference.GetPrintString());
    }
    auto t = MakeSeveral(3, 1, false);
    testing::internal::CaptureStderr();
    // A missing file fails with its own message naming the path.
    EXPECT_FALSE(t->SetLocalMatrixFromFile(Path("missing.affs").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: Open Affine Transformation:" + Path("missing.affs") + " Failed in reading base stream!\n");
}

// ---- gradient of the global affine ---------------------------------------------------

namespace
{
// Test metric whose value is a sum over every parameter of its transform, so a change in any one
// parameter shifts the value by a known amount.
class QuadraticMetric : public kvrMetricBase
{
public:
    std::string GetMetricType() const override { return "_TEST_"; }
    // Each call increments evaluations, so the test can check how many evaluations the gradient
    // makes.
    int GetValue(long double& value) override
    {
        ++evaluations;
        const kvrTransformBase* t = GetTransform();
        long double v = 0.0L;
        for (int i = 0; i < t->GetNoParameters(); ++i)
        {
            const long double p = t->GetParameters(i);
            // Weight i + 1 makes each index contribute differently, and the linear term 0.5p keeps
            // the central difference non-zero even at p = 0, where it comes to s.
            v += (i + 1) * p * p + 0.5L * p;
        }
        value = v;
        // Returns 1 as the success result.
        return 1;
    }
    int evaluations = 0;
};
} // namespace

TEST(SeveralAffines, GlobalAffineGradientIsTheRawCentralDifference)
{
    // T is the transform the metric reads; its parameters and matrix are recorded so their
    // restoration can be checked.
    auto T = MakeSeveral(3, 2, false, 1.0f);
    const std::vector<float> before = Parameters(*T);
    std::vector<float> matrixBefore(T->GetMatrixPointer(), T->GetMatrixPointer() + 16);
    QuadraticMetric metric;
    metric.SetTransform(T.get());
    // step has the same layout as T; all its entries are zeroed, and then only the 22 global
    // entries receive steps.
    auto step = MakeSeveral(3, 2, false, 1.0f);
    for (int i = 0; i < step->GetNoParameters(); ++i)
        step->SetParameterValueWithoutUpdate(i, 0.0f);
    // Five entries are positive; the -1 at index 3 and the zeros are not stepped.
    const float steps[22] = {0.5f, 0.25f, 0, -1, 0.125f, 0, 0, 0, 0.01f, 0, 0, 0, 0, 0, 0, 0, 0.2f, 0, 0, 0, 0, 0};
    int active = 0;
    for (int j = 0; j < 22; ++j)
    {
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(j, steps[j]);
        // active counts only the positive steps, here 5, so 10 evaluations are expected.
        active += steps[j] > 0 ? 1 : 0;
    }
    // G receives the gradient; k = 9 gives it locals whose values must survive untouched.
    auto G = MakeSeveral(3, 2, false, 9.0f);
    const std::vector<float> all = Parameters(*G);
    const std::vector<float> localsBefore(all.begin() + 22, all.end());
    ASSERT_TRUE(G->ComputeDeltaCostFunctionGlobalAffine(&metric, step.get()));
    EXPECT_EQ(metric.evaluations, 2 * active); // zero and negative steps evaluate nothing
    for (int j = 0; j < 22; ++j)
    {
        const float s = steps[j];
        if (!(s > 0))
        {
            // Entries whose step is not positive are set to 0.
            EXPECT_EQ(G->kvrTransformAffine::GetParameters(j), 0.0f) << j;
            continue;
        }
        // v(+s) - v(-s) of (j+1) p^2 + p/2, evaluated as the metric does.
        const long double p = before[j];
        // Stepped values are rounded to float, then worked in long double as the metric does. The
        // expected result is the raw v(p+s) - v(p-s), not divided by 2s: for j = 0, p = 2, s = 0.5
        // it is (6.25 - 2.25) + 0.5 = 4.5.
        const long double up = static_cast<float>(before[j] + s), down = static_cast<float>(before[j] - s);
        const long double expected = (j + 1) * (up * up - down * down) + 0.5L * (up - down);
        (void)p;
        // A relative tolerance of 1e-5 plus an absolute 1e-6 covers values near 0.
        EXPECT_NEAR(G->kvrTransformAffine::GetParameters(j), static_cast<float>(expected),
                    1e-5f * std::fabs(static_cast<float>(expected)) + 1e-6f)
            << j;
    }
    // T restored bit for bit; G's locals untouched.
    EXPECT_EQ(Parameters(*T), before);
    // T's matrix must also match bit for bit, not just its parameters.
    EXPECT_EQ(0, std::memcmp(matrixBefore.data(), T->GetMatrixPointer(), sizeof(float) * 16));
    const std::vector<float> after = Parameters(*G);
    EXPECT_EQ(std::vector<float>(after.begin() + 22, after.end()), localsBefore);

    // Refusals.
    testing::internal::CaptureStderr();
    // A null step is refused with its own message.
    EXPECT_FALSE(G->ComputeDeltaCostFunctionGlobalAffine(&metric, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: local affine gradient should be given the local affine object as differential step\n");
    kvrTransformAffine plain;
    QuadraticMetric other;
    // A metric whose transform is a plain affine is refused before any evaluation.
    other.SetTransform(&plain);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(G->ComputeDeltaCostFunctionGlobalAffine(&other, step.get()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_EQ(other.evaluations, 0);
}

TEST(SeveralAffines, DifferentialStepsReachEachLocal)
{
    auto t = MakeSeveral(3, 2, false);
    auto ref = MakeSeveral(3, 2, false);
    // With a reference given, the differential steps go into ref's locals; each expected value
    // comes from the same call on a fresh 3-D affine with the same arguments.
    t->InitialGradientDifferentialStep(nullptr, ref.get(), 1.0f, 0.5f, 0.01f, 2.0f);
    for (int i = 0; i < 2; ++i)
    {
        kvrTransformAffine expected;
        expected.SetDimension(3);
        // The qualified call gives the plain affine step, used as the expected value for each
        // local.
        t->GetLocalAffines()[i]->kvrTransformAffine::InitialGradientDifferentialStep(nullptr, &expected, 1.0f, 0.5f,
                                                                                     0.01f, 2.0f);
        for (int p = 0; p < 22; ++p)
            EXPECT_EQ(ref->GetLocalAffines()[i]->GetParameters(p), expected.GetParameters(p));
    }
    // A null reference reaches each local's own form (matrix locals fill themselves).
    auto m = MakeSeveral(3, 2, true);
    // With a null reference, each matrix local writes the steps into itself: index 22 (local 0,
    // entry 0) takes 0.002 and index 25 (entry 3) takes 1.0.
    m->InitialGradientDifferentialStep(nullptr, nullptr, 1.0f, 0.002f, 0.002f, 1.0f);
    EXPECT_EQ(m->GetParameters(22), 0.002f);
    EXPECT_EQ(m->GetParameters(22 + 3), 1.0f);
    // A reference with too few locals is refused.
    auto few = MakeSeveral(3, 1, false);
    const std::string before = few->GetPrintString();
    testing::internal::CaptureStderr();
    // A reference with one local against t's two is refused with an error, and the reference's
    // text stays unchanged.
    t->InitialGradientDifferentialStep(nullptr, few.get(), 1.0f, 0.5f, 0.01f, 2.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_EQ(few->GetPrintString(), before);
}
