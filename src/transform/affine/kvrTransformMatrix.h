#pragma once

#include <string>

#include "kvrTransformAffine.h"

class kvrImageInfo;

// General affine transformation whose 12 parameters are the entries of rows
// 0-2 of the homogeneous matrix (index i is M[i / 4][i % 4]). The matrix is
// primary: after every updating change the affine parameters (rotation,
// translation, scaling, skew) are derived from it by decomposition about the
// unchanged rotation centre, and the dimension becomes 3. Operations used on
// objects that serve only as vectors (gradients, directions, steps) skip that
// update. The type tag stays "AFF".
class kvrTransformMatrix : public kvrTransformAffine
{
public:
    kvrTransformMatrix();
    kvrTransformMatrix(const kvrTransformMatrix& other) = default;
    ~kvrTransformMatrix() override;

    using kvrTransformAffine::operator=;
    kvrTransformMatrix& operator=(const kvrTransformMatrix& other);

    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;
    bool SetTransformPara(float value) override; // no update
    bool GetAdd(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Add(const kvrTransformBase* t) override;
    bool GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Subtract(const kvrTransformBase* t) override;
    bool GetMultiply(const kvrTransformBase* t, float s) override;   // no update
    bool Multiply(float s) override;                                 // no update
    bool GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b) override; // no update
    bool MultiplyByPara(const kvrTransformBase* t) override;         // no update
    float GetMagnitudeAsVector() const override;
    float GetMaxLocalMagnitudeAndNormalisation(bool perGroup) override;
    float GetMaxAbsValueFromParameters() const override;
    float GetPointMutiplyAsVector(const kvrTransformBase* t) const override;
    // Identity matrix (centre kept), then the update.
    bool SetTransformIdentity() override;
    // Extension (any case) "MAT"/"MATRIX": the plain matrix under the name
    // itself; "MTX": affine text under stem + ".MTX"; "AFF": affine text under
    // stem + ".AFF"; anything else: affine text under name + ".AFF".
    bool SaveTransform2Disc(std::string name) const override;
    bool AdvanceStep(const kvrTransformBase* delta, float step) override;
    int GetNoParameters() const override; // 12
    float GetParameters(int index) const override;
    bool SetParameterValue(int index, float value) override;
    bool SetParameterValueWithoutUpdate(int index, float value) override;
    int GetDegreeOfFreedom() const override; // 12
    int GetDOFWithValue(float value) const override;
    bool GetCompareByPara(const kvrTransformBase* other, float threshold) override; // no update
    bool CompareByPara(float threshold) override;                                   // no update
    // SetTransformFromMatrix(m_fMatrix, m_fCenter, 1e-7).
    bool UpdateAffineParameterAndMatrix() override;
    // Keeps exactly the given 12 entries, inverts them and derives the affine
    // parameters about centre (null: the current centre); dimension 3.
    bool SetTransformFromMatrix(const float* matrix, const float* centre, float tolerance) override;
    // Writes this object's own 12 entries as finite-difference steps weighted
    // by the image's world extent (info may be null; step object and
    // rotationStep are not used).
    using kvrTransformAffine::InitialGradientDifferentialStep;
    void InitialGradientDifferentialStep(const kvrImageInfo* info, kvrTransformAffine* stepObject,
                                         float translationStep, float rotationStep, float scalingStep,
                                         float stepLength) override;

    // The four matrix rows, each entry in the digits that read back to it
    // (kvr::ExactText) and a tab, each row ended by "\n".
    virtual std::string GetMatrixString() const;
    // this := b after a (matrix of b times matrix of a).
    virtual bool GetCompose(const kvrTransformBase* a, const kvrTransformBase* b);
    // this := q * p (p acts first), decomposed about the current centre.
    virtual bool GetCompose(const float* p, const float* q);
    // GetCompose(this, t): this first, then t.
    virtual bool ComposeNext(const kvrTransformBase* t);
    // GetCompose(M, m): this first, then m.
    virtual bool ComposeNext(const float* m);

    // out := inverse of affine, decomposed about out's own centre.
    static bool ComputeInverseTransformMatrix(kvrTransformMatrix* out, const kvrTransformAffine* affine);

protected:
    // The matrix block of the affine text read, kept exactly as written (the
    // dimension read kept), when the parameters read are exactly the block
    // decomposed about the centre read: the text a matrix transformation
    // writes. Any other text (six decimals, parameters changed by hand, an
    // affine's) as any affine reads it: the matrices composed from the
    // parameters.
    bool TakeReadText() override;

private:
    // The 12 upper matrix entries := op(entry of a's matrix, entry of b's
    // matrix), all computed before any is stored (a or b may be this); false,
    // this unchanged, when a or b is not an affine transformation.
    template <class Op>
    bool CombineMatrices(const kvrTransformBase* a, const kvrTransformBase* b, Op op);
};
