/*
 * Implements the affine transformation whose 12 parameters are the top three rows of its 4x4
 * matrix, read row-major: index 5, for example, is row 1, column 1. Any change that must leave a
 * usable transformation ends in UpdateAffineParameterAndMatrix. That call sends the matrix through
 * SetTransformFromMatrix, which inverts it, decomposes it about the centre into affine parameters
 * and rebuilds the derivative tables. Entrywise arithmetic runs through CombineMatrices on the
 * matrices of affine operands. Scalings, products and comparisons skip the update, so their
 * results serve as plain vectors even when the entries form a singular matrix. Reading a text
 * prefers the stored matrix when it reproduces the stored parameters.
 */
#include "kvrTransformMatrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "kvrImageInfo.h"
#include "kvrTransformFactory.h"
#include "kvrUtil.h"

namespace
{
// Sets the 12 upper entries of m to value(i), i = 0..11 in row-major order;
// all values are computed before any is stored, so value may read m itself.
template <class Value>
void SetEntries(float (*m)[4], Value value)
{
    float result[12];
    for (int i = 0; i < 12; ++i)
        result[i] = value(i);
    for (int i = 0; i < 12; ++i)
        m[i / 4][i % 4] = result[i];
}
} // namespace

kvrTransformMatrix::kvrTransformMatrix() = default;

kvrTransformMatrix::~kvrTransformMatrix() = default;

kvrTransformMatrix& kvrTransformMatrix::operator=(const kvrTransformMatrix& other)
{
    if (this != &other)
    {
        kvrTransformBase* self = this;
        // The affine-level CloneTo is called directly, because this object already exists and
        // needs no allocation.
        other.kvrTransformAffine::CloneTo(self);
    }
    return *this;
}

kvrTransformBase* kvrTransformMatrix::CloneTo(kvrTransformBase*& target) const
{
    // A kvrTransformMatrix is allocated only for a null target, and the caller then owns it.
    if (target == nullptr)
        target = new kvrTransformMatrix();
    return kvrTransformAffine::CloneTo(target);
}

int kvrTransformMatrix::GetNoParameters() const { return 12; }

float kvrTransformMatrix::GetParameters(int index) const
{
    // An index outside 0..11 reads as 0, and SetParameterValue rejects it.
    if (!kvr::InclusiveBetween<int>(index, 0, GetNoParameters() - 1))
        return 0.0f;
    return m_fMatrix[index / 4][index % 4];
}

bool kvrTransformMatrix::SetParameterValue(int index, float value)
{
    if (!kvr::InclusiveBetween<int>(index, 0, GetNoParameters() - 1))
        return false;
    m_fMatrix[index / 4][index % 4] = value;
    // The entry stays written even when the update fails, for example because the new matrix is
    // singular.
    return UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::SetParameterValueWithoutUpdate(int index, float value)
{
    if (!kvr::InclusiveBetween<int>(index, 0, GetNoParameters() - 1))
        return false;
    // The derived affine parameters and derivative tables stay stale until
    // UpdateAffineParameterAndMatrix runs.
    m_fMatrix[index / 4][index % 4] = value;
    return true;
}

int kvrTransformMatrix::GetDegreeOfFreedom() const { return GetNoParameters(); }

int kvrTransformMatrix::GetDOFWithValue(float value) const { return kvrTransformBase::GetDOFWithValue(value); }

bool kvrTransformMatrix::SetTransformPara(float value)
{
    // All 12 entries are filled directly with no update, unlike the base version, so even a value
    // of 0, which makes a singular matrix, succeeds.
    SetEntries(m_fMatrix, [&](int) { return value; });
    return true;
}

bool kvrTransformMatrix::SetTransformIdentity()
{
    // All 16 entries are written, bottom row included, because SetTransformFromMatrix copies only
    // the upper 12.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m_fMatrix[r][c] = (r == c) ? 1.0f : 0.0f;
    return UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::UpdateAffineParameterAndMatrix()
{
    return SetTransformFromMatrix(&m_fMatrix[0][0], m_fCenter, 1e-7f);
}

bool kvrTransformMatrix::SetTransformFromMatrix(const float* matrix, const float* centre, float tolerance)
{
    if (matrix == nullptr)
        return false;
    float m[16];
    // The matrix is copied first because it may point into m_fMatrix itself, as it does from
    // UpdateAffineParameterAndMatrix; all 16 floats are read.
    std::memcpy(m, matrix, sizeof(m));
    float c[4] = {m_fCenter[0], m_fCenter[1], m_fCenter[2], m_fCenter[3]};
    // Only the first three centre components are taken; the fourth stays the object's own.
    if (centre != nullptr)
        for (int i = 0; i < 3; ++i)
            c[i] = centre[i];
    for (int i = 0; i < 12; ++i)
        m_fMatrix[i / 4][i % 4] = m[i];
    const bool invertible = ComputeInvertMatrix();
    // The dimension becomes 3 whether or not the matrix inverts, and a singular matrix returns
    // false with its 12 entries already stored.
    m_iDimension = 3;
    if (!invertible)
        return false;
    float out[18];
    if (!ConvertMatrixToAffineParameters(out, m, c, tolerance))
        return false;
    SetParametersFromDecomposition(out);
    ComputeDerivativeTables();
    return true;
}

// ---------------------------------------------------------------------------
// Vector arithmetic on the 12 matrix entries

template <class Op>
bool kvrTransformMatrix::CombineMatrices(const kvrTransformBase* a, const kvrTransformBase* b, Op op)
{
    const kvrTransformAffine* A = AsAffine(a);
    const kvrTransformAffine* B = AsAffine(b);
    // An operand with no affine view from AsAffine makes the call fail and leaves this matrix
    // unchanged.
    if (A == nullptr || B == nullptr)
        return false;
    // Entry i of each pointer is read as row i/4, column i%4, which matches the parameter order.
    const float* ma = A->GetMatrixPointer();
    const float* mb = B->GetMatrixPointer();
    SetEntries(m_fMatrix, [&](int i) { return op(ma[i], mb[i]); });
    return true;
}

bool kvrTransformMatrix::GetAdd(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return CombineMatrices(a, b, [](float x, float y) { return x + y; }) && UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::Add(const kvrTransformBase* t)
{
    // this object is passed as the second operand, so each lambda receives the other
    // transformation's entry first and its own entry second.
    return CombineMatrices(t, this, [](float other, float own) { return own + other; }) &&
           UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return CombineMatrices(a, b, [](float x, float y) { return x - y; }) && UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::Subtract(const kvrTransformBase* t)
{
    return CombineMatrices(t, this, [](float other, float own) { return own - other; }) &&
           UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::GetMultiply(const kvrTransformBase* t, float s)
{
    // this object fills only the unused second slot; each entry becomes t's entry times s, and no
    // update runs.
    return CombineMatrices(t, this, [s](float other, float) { return other * s; });
}

bool kvrTransformMatrix::Multiply(float s)
{
    SetEntries(m_fMatrix, [&](int i) { return m_fMatrix[i / 4][i % 4] * s; });
    return true;
}

bool kvrTransformMatrix::GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return CombineMatrices(a, b, [](float x, float y) { return x * y; });
}

bool kvrTransformMatrix::MultiplyByPara(const kvrTransformBase* t)
{
    return CombineMatrices(t, this, [](float other, float own) { return own * other; });
}

bool kvrTransformMatrix::AdvanceStep(const kvrTransformBase* delta, float step)
{
    // One pass computes own + delta * step for each entry, with no temporary clone as in the base
    // class, and then updates.
    return CombineMatrices(delta, this, [step](float other, float own) { return own + other * step; }) &&
           UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::GetCompareByPara(const kvrTransformBase* other, float threshold)
{
    // Each entry becomes SignAgainst of the other transformation's entry and the threshold; this
    // object's own values are not read.
    return CombineMatrices(other, this, [threshold](float value, float) { return SignAgainst(value, threshold); });
}

bool kvrTransformMatrix::CompareByPara(float threshold)
{
    SetEntries(m_fMatrix, [&](int i) { return SignAgainst(m_fMatrix[i / 4][i % 4], threshold); });
    return true;
}

// These delegations run the base loops over the 12 entries through GetParameters.
float kvrTransformMatrix::GetMagnitudeAsVector() const { return kvrTransformBase::GetMagnitudeAsVector(); }

float kvrTransformMatrix::GetMaxLocalMagnitudeAndNormalisation(bool perGroup)
{
    return kvrTransformBase::GetMaxLocalMagnitudeAndNormalisation(perGroup);
}

float kvrTransformMatrix::GetMaxAbsValueFromParameters() const
{
    return kvrTransformBase::GetMaxAbsValueFromParameters();
}

float kvrTransformMatrix::GetPointMutiplyAsVector(const kvrTransformBase* t) const
{
    return kvrTransformBase::GetPointMutiplyAsVector(t);
}

// ---------------------------------------------------------------------------
// Composition

bool kvrTransformMatrix::GetCompose(const kvrTransformBase* a, const kvrTransformBase* b)
{
    const kvrTransformAffine* A = AsAffine(a);
    const kvrTransformAffine* B = AsAffine(b);
    if (A == nullptr || B == nullptr)
        return false;
    float ma[16], mb[16], product[16];
    A->GetMatrix(ma);
    B->GetMatrix(mb);
    // Multiply44 receives b's matrix before a's. The full 16-entry product, bottom row included,
    // replaces this matrix before the update.
    Multiply44(product, mb, ma);
    std::memcpy(m_fMatrix, product, sizeof(product));
    return UpdateAffineParameterAndMatrix();
}

bool kvrTransformMatrix::GetCompose(const float* p, const float* q)
{
    if (p == nullptr || q == nullptr)
        return false;
    float product[16];
    Multiply44(product, q, p);
    // No centre is passed, so the product is decomposed about this object's own centre.
    return SetTransformFromMatrix(product, nullptr, 1e-7f);
}

// this object goes first and t second, so t's matrix becomes the first matrix argument of
// Multiply44.
bool kvrTransformMatrix::ComposeNext(const kvrTransformBase* t) { return GetCompose(this, t); }

bool kvrTransformMatrix::ComposeNext(const float* m)
{
    float own[16];
    std::memcpy(own, m_fMatrix, sizeof(own));
    return GetCompose(own, m);
}

bool kvrTransformMatrix::ComputeInverseTransformMatrix(kvrTransformMatrix* out, const kvrTransformAffine* affine)
{
    if (out == nullptr || affine == nullptr)
        return false;
    // Invert afresh so that a singular or stale cache is never passed on.
    float inverse[16];
    if (!ComputeInverseOfAffineMatrix(inverse, affine->GetMatrixPointer()))
        return false;
    out->SetDimension(affine->GetDimension());
    return out->SetTransformFromMatrix(inverse, nullptr, 1e-7f);
}

// ---------------------------------------------------------------------------
// Text and files

std::string kvrTransformMatrix::GetMatrixString() const
{
    std::string text;
    for (int r = 0; r < 4; ++r)
    {
        for (int c = 0; c < 4; ++c)
        {
            // This produces four lines of four tab-terminated entries, so the bottom row is
            // written too.
            text += kvr::ExactText(m_fMatrix[r][c]);
            text += '\t';
        }
        text += "\n";
    }
    return text;
}

bool kvrTransformMatrix::SaveTransform2Disc(std::string name) const
{
    // The file name by the extension; ".mat" and ".matrix" hold the plain matrix.
    const std::string file = kvr::TransformSaveFileNames(*this, name)[0];
    // The extension is upper-cased before the comparison, so "mat", "MAT" and "Matrix" all give
    // the plain matrix; any other extension gets GetPrintString.
    const std::string upper = kvr::str_get_uppercase(kvr::GetExtension(file));
    const bool plain = upper == "MAT" || upper == "MATRIX";
    return kvr::WriteTransformTextFile(file, plain ? GetMatrixString() : GetPrintString());
}

bool kvrTransformMatrix::TakeReadText()
{
    if (!m_bTextHeldMatrix)
        return kvrTransformAffine::TakeReadText();
    // A matrix transformation's parameters are its matrix decomposed about
    // its centre: a text written so, in the digits that read back, gives
    // exactly those parameters again, and its block is the matrix itself.
    // Any other text (written with six decimals, parameters changed by
    // hand) is read by its parameters, as before.
    float block[16];
    std::memcpy(block, m_fMatrix, sizeof(block));
    const bool same = BlockGivesTheParameters(block);
    if (!same)
        return kvrTransformAffine::TakeReadText();
    // The dimension is kept here because SetTransformFromMatrix forces it to 3; it is put back
    // after success.
    const int dimension = m_iDimension;
    // This snapshot lets a failed decomposition leave the object exactly as the text set it before
    // the fallback reads the parameters.
    const State asRead = SaveState();
    if (!SetTransformFromMatrix(block, m_fCenter, 1e-7f))
    {
        RestoreState(asRead);
        return kvrTransformAffine::TakeReadText();
    }
    m_iDimension = dimension;
    return true;
}

// ---------------------------------------------------------------------------
// Finite-difference steps

void kvrTransformMatrix::InitialGradientDifferentialStep(const kvrImageInfo* info, kvrTransformAffine*, float translationStep,
                                                         float, float scalingStep, float stepLength)
{
    // Without image info the step is uniform: each 3x3 entry gets scalingStep * stepLength and
    // each translation entry gets translationStep * stepLength. For example, steps of 1 and 0.01
    // with a length of 2 give 2 and 0.02.
    if (info == nullptr)
    {
        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
                m_fMatrix[r][c] = scalingStep * stepLength;
            m_fMatrix[r][3] = translationStep * stepLength;
        }
        return;
    }
    float S[4];
    // With image info, column k of each of the top three rows gets S[k] * stepLength. The affine
    // argument and the second float are not read, the bottom row is untouched, and no update runs.
    ComputeColumnWeights(info, m_iDimension, S);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 4; ++k)
            m_fMatrix[r][k] = S[k] * stepLength;
}
