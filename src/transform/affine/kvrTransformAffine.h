#pragma once

#include <fstream>
#include <string>

#include "kvrGradientBase.h"

class kvrImageInfo;
class kvrMetricBase;

// Parameterised affine transformation: rotation centre c, rotation angles
// (degrees), per-axis scaling, six skew angles (degrees) and translation t,
// composed into the homogeneous matrix M (row-major, kept with its inverse):
//     x' = A (x - c) + c + t,   A = R * Kyz * Kzx * Kxy * S.
//
// Parameter index table (22 parameters in every dimension):
//   0-3 translation, 4-7 rotation, 8-11 scaling, 12-15 centre,
//   16-17 skew x-y/y-x, 18-19 skew y-z/z-y, 20-21 skew z-x/x-z.
// A 2-D affine rotates in the x-y plane by rotation[2] (about z).
//
// The vector operations act on the "vector entries": for each axis below the
// dimension the rotation, translation, centre and scaling; in 2-D also
// rotation[2]; and the six skews.
class kvrTransformAffine : public kvrGradientBase
{
public:
    kvrTransformAffine();
    explicit kvrTransformAffine(int dimension);
    kvrTransformAffine(const kvrTransformAffine& other) = default;
    ~kvrTransformAffine() override;

    std::string GetTransformType() const override; // "AFF"
    // Null target: a new kvrTransformAffine is created. A non-null target must
    // be a kvrTransformAffine or derived object.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;

    // out[0..2] = M * in; out[3] is written only in 4-D (t * scaling[3] +
    // translation[3]). in and out may be the same array.
    void TransformWorldToWorld(const float* in, float* out) const override;
    // Uses the inverse matrix; out[3] = in[3]. in and out may alias.
    void InverseTransformWorld(const float* in, float* out) const override;
    // The constant linear part; the point is ignored.
    bool GetJacobianMatrix(const float* point, float* jacobian) const override;
    bool GetJacobianMatrixWorld(const float* point, float* jacobian) const override;

    bool SetTransformPara(float value) override;
    bool GetAdd(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Add(const kvrTransformBase* t) override;
    bool GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Subtract(const kvrTransformBase* t) override;
    bool GetMultiply(const kvrTransformBase* t, float s) override;
    bool Multiply(float s) override;
    bool GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool MultiplyByPara(const kvrTransformBase* t) override;
    float GetMagnitudeAsVector() const override;
    // perGroup false: divide by the whole vector's length (then update);
    // true: divide scaling, rotation, translation, centre and skew groups by
    // their own lengths (no update), return the largest group length.
    float GetMaxLocalMagnitudeAndNormalisation(bool perGroup) override;
    float GetMaxAbsValueFromParameters() const override;
    float GetPointMutiplyAsVector(const kvrTransformBase* t) const override;
    // Scaling 1, rotation, translation and skews 0; the centre stays.
    bool SetTransformIdentity() override;
    // Reads the common header and the affine text blocks.
    bool SetTransformFromStream(std::ifstream& stream) override;
    // "mat"/"matrix" (any case): plain matrix file; anything else: affine text,
    // with the fallback of CheckAndResetAFFMTXFileName.
    bool SetTransformFromFile(const char* name) override;
    std::string GetPrintString() const override;
    bool AdvanceStep(const kvrTransformBase* delta, float step) override;
    int GetNoParameters() const override; // 22
    float GetParameters(int index) const override;
    bool SetParameterValue(int index, float value) override;
    bool SetParameterValueWithoutUpdate(int index, float value) override;
    // 2, 7, 18, 20 for dimensions 1-4; 0 otherwise.
    int GetDegreeOfFreedom() const override;
    int GetDOFWithValue(float value) const override;
    // Demands a step object; otherwise the finite-difference gradient.
    bool ComputeDeltaCostFunction(kvrMetricBase* metric, kvrTransformBase* step) override;

    // Reads affine text under exactly this name (no dispatch, no fallback).
    virtual bool SetOneAffineTransformFromFile(const char* name);
    // 2: translation from the grid centres of the two images; 3: from their
    // intensity centres. Other modes or missing images: false, unchanged.
    virtual bool SetTransformAlignByCentre(int mode);
    // "centre"/"center" -> 2, "gcentre"/"gcenter" -> 3 (case-sensitive).
    virtual bool SetTransformAlignByCentre(std::string mode);
    // Copies dimension, images and the parameters; recomposes the matrices.
    virtual kvrTransformAffine& operator=(kvrTransformAffine other);
    // Each vector entry := sign of other's entry against threshold (1, -1, or 0
    // for equal/NaN); the dimension is taken from other.
    virtual bool GetCompareByPara(const kvrTransformBase* other, float threshold);
    virtual bool CompareByPara(float threshold);
    // Copies the 16 matrix entries, row-major.
    virtual void GetMatrix(float* out) const;
    // Composes the matrix from the parameters and inverts it; false when a
    // scaling is (nearly) zero or the linear part is singular.
    virtual bool UpdateAffineParameterAndMatrix();
    // Decomposes matrix (16 entries) about centre (3 entries, or null for the
    // current centre) into the parameters, sets the dimension to 3 and
    // recomposes the matrices.
    virtual bool SetTransformFromMatrix(const float* matrix, const float* centre, float tolerance);
    virtual const float* GetMatrixPointer() const;
    virtual const float* GetInvertMatrixPointer() const;
    // Derivatives of the mapped x, y, z with respect to the 12 matrix entries
    // (index 4 * row + column).
    virtual void ComputeDerivativeAgainstAffineMatrixParameter(float* dx, float* dy, float* dz,
                                                               const float* point) const;
    // Derivatives of the mapped point with respect to translation[axis],
    // rotation[axis] (per degree) and scaling[axis], from the derivative tables.
    virtual void ComputeDerivativeAgainstTranslation(float* out, int axis, const float* point) const;
    virtual void ComputeDerivativeAgainstRotation(float* out, int axis, const float* point) const;
    virtual void ComputeDerivativeAgainstScaling(float* out, int axis, const float* point) const;
    // Replaces the transformation by its inverse (decomposed about the same
    // centre; dimension becomes 3).
    virtual bool InvertAffineTransform();
    // Replaces the transformation by its square root.
    virtual bool SquareRootAffineTransform();
    // Keeps name when the file exists; otherwise tries stem + ".MTX", then stem
    // + ".AFF", replacing name with the first that exists. False if none does.
    virtual bool CheckAndResetAFFMTXFileName(std::string& name);
    // Reads a plain matrix file (extension "mat" or "matrix", any case).
    virtual bool SetTransformFromMatrixFile(const char* name);
    // Fills step's parameters with finite-difference steps (translation,
    // rotation, scaling; the rotation step also serves the skews) scaled so the
    // step vector has the given length. The skews stepped are those the matrix
    // decomposition produces: x-y, y-z and z-x in 3-D (inside the length); in
    // 2-D the x-y skew (a shear within the plane), scaled by the same factor
    // but outside the length, so that the other steps are those of a 2-D
    // search without it. The geometry is not used here.
    virtual void InitialGradientDifferentialStep(const kvrImageInfo* info, kvrTransformAffine* step,
                                                 float translationStep, float rotationStep,
                                                 float scalingStep, float stepLength);
    // The same with per-axis steps (4 entries each) and a separate skew step.
    virtual void InitialGradientDifferentialStep(const kvrImageInfo* info, kvrTransformAffine* step,
                                                 const float* translationSteps, const float* rotationSteps,
                                                 const float* scalingSteps, float skewStep,
                                                 float stepLength);

    // Composes m_fMatrix from the parameters; false (matrices kept) when a
    // scaling factor's magnitude is below 1e-20.
    bool ComputeMatrixFromParameters();
    // Fills the translation, rotation and scaling derivative tables from the
    // current parameters (done by every composition and decomposition).
    void ComputeDerivativeTables();
    // Inverts m_fMatrix; false, keeping the previous inverse, when the linear
    // part is singular.
    bool ComputeInvertMatrix();

    void GetRotationValue(float* out) const;
    void GetCenterValue(float* out) const;
    void GetTranslationValue(float* out) const;
    void GetScalingValue(float* out) const;
    void GetSkewValue(float* xy, float* yz, float* zx) const;
    void SetRotation(const float* in);
    void SetCenter(const float* in);
    void SetScaling(const float* in);
    void SetTranslation(const float* in);
    void SetSkewxy(const float* in);
    void SetSkewyz(const float* in);
    void SetSkewzx(const float* in);
    const float* GetCenter() const;

    // Weights a derivative with respect to the 12 matrix entries column by
    // column by the image's world extent (dimensions 2 and 3).
    void AdjustDerivativeToDeltaCost(float* deriv, const kvrImageInfo* geometry) const;
    // Column weights used by AdjustDerivativeToDeltaCost and by the matrix
    // transformation's finite-difference steps: S[c] for c = 0..3. Axes with
    // zero world extent are left out of the common factor. Prints an error and
    // gives all ones for dimensions other than 2 and 3.
    static void ComputeColumnWeights(const kvrImageInfo* geometry, int dimension, float* weights);

    // Decomposition of a homogeneous matrix about centre into 18 outputs:
    // 0-2 rotation, 3-5 centre, 6-8 translation, 9-11 scaling, 12-17 skews.
    static bool ConvertMatrixToAffineParameters(float* out, const float* matrix, const float* centre,
                                                float tolerance);
    // Inverse of the homogeneous matrix in (16 entries, row 3 taken as given);
    // false, out untouched, when the linear part is singular or the result is
    // not finite.
    static bool ComputeInverseOfAffineMatrix(float* out, const float* in);
    // Square root of the affine map given by rows 0-2 of in.
    static bool ComputeSquareRootOfAffineMatrix(float* out, const float* in, float tolerance);
    // out = A * B for 4x4 row-major matrices (out distinct from A and B).
    static void Multiply44(float* out, const float* A, const float* B);
    // Turns a derivative with respect to the matrix into one with respect to the
    // 22 parameters (deriv is normalised and scaled in place).
    static bool ComputeDeltaCostFromDerivativeMetricWRTMatrix(float delta, float* deriv,
                                                              const kvrTransformAffine* transformation,
                                                              const kvrTransformAffine* step,
                                                              kvrTransformBase* result);

protected:
    // Direct access to a parameter by its index (0-21, unchecked), bypassing
    // the virtual parameter interface.
    float& Entry(int index);
    float Entry(int index) const;

    // The operand as an affine transformation; null when it is none.
    static const kvrTransformAffine* AsAffine(const kvrTransformBase* t);
    // 1 above the threshold, -1 below it, 0 otherwise (also for NaN).
    static float SignAgainst(float v, float threshold);

    // Snapshot of the parameters and matrices, restored when a file read fails.
    struct State
    {
        int dimension;
        bool oneToOne;
        float rotation[4], translation[4], centre[4], scaling[4], skew[6];
        float matrix[4][4], inverse[4][4];
    };
    State SaveState() const;
    void RestoreState(const State& state);
    // Takes rotation, centre, translation, scaling and skews from the 18
    // outputs of ConvertMatrixToAffineParameters (matrices left as they are).
    void SetParametersFromDecomposition(const float* out);
    // Reads affine text from the named file (through the virtual stream reader
    // when dispatch is true), then takes what was read (TakeReadText);
    // restores the former state on failure.
    bool ReadAffineTextFile(const std::string& name, bool dispatch);
    // The transformation of the affine text just read: the matrices
    // recomposed from the parameters, then the block itself where the
    // parameters are exactly the block decomposed (BlockGivesTheParameters):
    // the matrix a run resampled through and wrote, after a move between
    // worlds, may differ in its last bits from the one its parameters
    // compose. kvrTransformMatrix takes the block as its own state.
    virtual bool TakeReadText();
    // Whether the parameters read are bit for bit `block` (16 entries)
    // decomposed about the centre read: a text this library wrote in the
    // digits that read back, not one of six decimals or edited by hand.
    bool BlockGivesTheParameters(const float* block) const;
    // The matrix set to the first three rows of `block` (16 entries), read
    // from a file whose decomposition the parameters hold, where the
    // parameters compose it to within rounding; kept as composed otherwise.
    void KeepReadBlock(const float* block);
    // The matrix's first `rows` rows set to those of `block` (16 entries, row
    // by row), and its inverse with them; the matrix as it was where that
    // cannot be inverted.
    void TakeBlockRows(const float* block, int rows);
    // Whether the affine text last read held a matrix block (its rows are
    // then in m_fMatrix until TakeReadText).
    bool m_bTextHeldMatrix = false;

    float m_fRotation[4];
    float m_fTranslation[4];
    float m_fCenter[4];
    float m_fScaling[4];
    float m_fSkew[6];
    float m_fMatrix[4][4];
    float m_fInvertMatrix[4][4];
    float m_fDerivativeScaling[4][3][3];
    float m_fDerivativeRotation[4][3][3];
    float m_fDerivativeTranslation[3][3];

private:
    // this := op(entry of a, entry of b) for every vector entry of a's
    // dimension, which this takes, then the matrices are recomposed; false,
    // this unchanged, when a or b is not an affine transformation.
    template <class Op>
    bool CombineEntries(const kvrTransformBase* a, const kvrTransformBase* b, Op op);
};
