#pragma once

#include <fstream>
#include <string>

#include "kvrTransformAffine.h"

class kvrImageInfo;
class kvrMetricBase;

// One global affine transformation (the inherited affine members) and up to
// kMaxLocalAffines owned local affine transformations, each a
// kvrTransformAffine or a kvrTransformMatrix. The mapping, Jacobian and
// inverse are the global affine's; kvrTransformLocalAffines blends the locals
// in space. This class makes the whole set one long parameter vector:
//
//   index p < 22:   parameter p of the global affine (affine order: 0-3
//                   translation, 4-7 rotation, 8-11 scaling, 12-15 centre,
//                   16-21 skews);
//   index p >= 22:  parameter p % 22 of local affine p / 22 - 1. A local of
//                   matrix kind still occupies 22 indices; its entries 12-21
//                   read 0 and cannot be set.
//
// Arithmetic takes operands of this class with at least as many locals; any
// other operand is refused (false, 0 for the products) and nothing changes.
//
// Text form ("AFFS"): the global affine's text, then
//   "# No. of Local Affine Transformations #\n %i \n"
// and for each local i "# %ith region #\n" followed by its affine text.
//
// Entries beyond the count keep their objects (lowering the count and raising
// it again finds them unchanged); the destructor frees all entries. Objects
// are not copyable; use CloneTo.
class kvrTransformMultipleAffines : public kvrTransformAffine
{
public:
    static const int kMaxLocalAffines = 256;

    kvrTransformMultipleAffines();
    kvrTransformMultipleAffines(const kvrTransformMultipleAffines&) = delete;
    kvrTransformMultipleAffines& operator=(const kvrTransformMultipleAffines&) = delete;
    ~kvrTransformMultipleAffines() override;

    // ---- local affines --------------------------------------------------------
    // Reads a several-affines text file into locals of matrix kind. On any
    // failure the object is left as it was.
    virtual bool SetLocalMatrixFromFile(const char* name);
    // SetCenter of local i; false for an index outside 0..count-1 or a null
    // centre.
    virtual bool SetLocalAffineRotateCentre(int index, const float* centre);
    // Replaces each local in use by a clone of list[i] (count set first).
    virtual bool SetLocalAffines(kvrTransformAffine** list);
    // Allocation: the count becomes n (0..256; anything else gives the
    // "maxmum" error line, false, nothing changed). Empty entries below n are
    // filled with new objects of the given kind; an entry whose type tag
    // differs from the kind's is replaced. New objects take this dimension.
    virtual bool SetNoOfLocalAffines(int n);
    virtual bool SetNoOfLocalMatrix(int n);
    virtual bool SetNoOfLocalAffines(int n, const kvrTransformAffine* prototype);
    virtual int GetNoLocalAffines() const;
    // The array of all kMaxLocalAffines entries (not a copy).
    virtual kvrTransformAffine** GetLocalAffines();
    virtual const kvrTransformAffine* const* GetLocalAffines() const;
    // Finite-difference gradient of the global affine, called on the gradient
    // holder: for each global parameter j with a positive step s in
    // differential, holder_j := value(T_j + s) - value(T_j - s) of the
    // metric's transformation T (a several-affines object), T_j restored from
    // its saved value; other global entries 0. The locals are not touched.
    virtual bool ComputeDeltaCostFunctionGlobalAffine(kvrMetricBase* metric, kvrTransformBase* differential);

    // ---- overrides of the transformation interface ------------------------------
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;
    std::string GetTransformType() const override; // "AFFS"
    // A null target receives a new object of this class. A target of another
    // class only gets the global affine.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;
    bool SetTransformPara(float value) override;
    bool GetAdd(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Add(const kvrTransformBase* t) override;
    bool GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Subtract(const kvrTransformBase* t) override;
    bool GetMultiply(const kvrTransformBase* t, float s) override;
    bool Multiply(float s) override;
    bool GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool MultiplyByPara(const kvrTransformBase* t) override;
    bool GetCompareByPara(const kvrTransformBase* other, float threshold) override;
    bool CompareByPara(float threshold) override;
    // Norm over the locals only (the global affine is not part of it).
    float GetMagnitudeAsVector() const override;
    float GetMaxLocalMagnitudeAndNormalisation(bool each) override;
    float GetMaxAbsValueFromParameters() const override;
    float GetPointMutiplyAsVector(const kvrTransformBase* t) const override;
    bool SetTransformIdentity() override;
    bool SetTransformFromStream(std::ifstream& stream) override;
    // Reads the file into a working copy; on failure this object is unchanged.
    bool SetTransformFromFile(const char* name) override;
    std::string GetPrintString() const override;
    bool AdvanceStep(const kvrTransformBase* delta, float step) override;
    int GetNoParameters() const override;
    float GetParameters(int index) const override;
    bool SetParameterValue(int index, float value) override;
    bool SetParameterValueWithoutUpdate(int index, float value) override;
    int GetDegreeOfFreedom() const override;
    int GetDOFWithValue(float value) const override;
    bool SetTransformAlignByCentre(int mode) override;
    // "centre" -> 2, "gcentre" -> 3; any other word is refused.
    bool SetTransformAlignByCentre(std::string mode) override;
    // The global affine's update, then the locals' in order while all succeed.
    bool UpdateAffineParameterAndMatrix() override;
    // Both forms set the steps of the locals only: local i gets the same
    // operation with local i of reference (null when reference is null). A
    // reference that is not a several-affines object with enough locals is
    // refused with an error line.
    void InitialGradientDifferentialStep(const kvrImageInfo* info, kvrTransformAffine* reference,
                                         float translationStep, float rotationStep, float scalingStep,
                                         float stepLength) override;
    void InitialGradientDifferentialStep(const kvrImageInfo* info, kvrTransformAffine* reference,
                                         const float* translationSteps, const float* rotationSteps,
                                         const float* scalingSteps, float skewStep, float stepLength) override;

protected:
    // A new, empty object of this object's own class (the working object of a
    // file read).
    virtual kvrTransformMultipleAffines* NewEmptyOfSameClass() const;
    // Takes what a file read sets (global affine, count, locals, and what a
    // derived class adds) from src.
    virtual void TakeFileContentFrom(const kvrTransformMultipleAffines& src);
    // Reads the several-affines part (global affine, count, locals) from the
    // stream; locals are allocated as matrices when asMatrix is set.
    bool ReadSeveralAffines(std::ifstream& stream, bool asMatrix);
    // The operand as an object of this class with at least this object's
    // count; null otherwise.
    const kvrTransformMultipleAffines* Operand(const kvrTransformBase* t) const;

    int m_nNoLocalAffines;
    kvrTransformAffine* m_pLocalAffines[kMaxLocalAffines];

private:
    // op(part, operand a's part, operand b's part, isGlobal) for the global
    // affine and each local; false, nothing done, when an operand is refused.
    template <class Op>
    bool ForEachPart(const kvrTransformBase* a, const kvrTransformBase* b, Op op);
    // step(local i, local i of reference or null) for each local in use; an
    // unusable reference is refused with an error line.
    template <class Step>
    void ForEachLocalStep(kvrTransformAffine* reference, Step step);
    template <class NewObject, class Keep>
    bool Allocate(int n, const char* what, NewObject create, Keep keep);
    // Reads the file into a working object and takes its content on success.
    bool ReadFileIntoWorkingCopy(const char* name, bool asMatrix);
};
