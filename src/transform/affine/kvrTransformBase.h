#pragma once

#include <fstream>
#include <string>

template <class T> class kvrImageDataT;

// Abstract root of every transformation. A transformation maps world points of
// the test (target) image's space into the ref (source) image's space. Its state
// is exposed as a flat vector of float parameters; gradients, search directions
// and finite-difference steps are held in objects of the same class.
//
// Points are arrays of four floats (x, y, z in mm, t in s; grid points hold
// voxel indices in the same order). Jacobians are 16 floats, row-major: entry
// i*4 + j is d(out_i)/d(in_j).
//
// The images are not owned; they must outlive every grid-point operation.
class kvrTransformBase
{
public:
    kvrTransformBase();
    virtual ~kvrTransformBase();

    // Stores both images; when the dimension is not yet 1..4 it is taken from
    // the images (2 for a 2-D image beside a volume of one slice; images of
    // other different dimensions end the process). False, with
    // an "error: " line and nothing changed, when either image is null.
    virtual bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref);
    virtual kvrImageDataT<short>* GetTestImage() const;
    virtual kvrImageDataT<short>* GetRefImage() const;
    virtual int GetDimension() const;
    virtual bool SetDimension(int dimension);
    // Short upper-case family tag, also the default file extension ("TFM" here).
    virtual std::string GetTransformType() const;
    // Exact comparison of the two type tags.
    virtual bool SameTransformType(const kvrTransformBase* other) const;
    // Copies this object's state into target. Concrete classes create an object
    // of their own class when target is null; this abstract level returns null
    // for a null target. The images are shared, not copied.
    virtual kvrTransformBase* CloneTo(kvrTransformBase*& target) const;

    // Test grid point -> ref grid point; true when the result lies OUTSIDE the
    // ref grid, false when it lies inside.
    virtual bool TransformPointTo(const float* gridTest, float* gridRef) const;
    // Test grid point -> ref world point.
    virtual void TransformPointToWorld(const float* gridTest, float* worldRef) const;
    // Test world point -> ref world point.
    virtual void TransformWorldToWorld(const float* worldTest, float* worldRef) const = 0;
    // Ref world point -> test world point; this level only reports that it is
    // not available and leaves the output untouched.
    virtual void InverseTransformWorld(const float* worldRef, float* worldTest) const;
    // Jacobian at a test grid point.
    virtual bool GetJacobianMatrix(const float* gridTest, float* jacobian) const;
    // Jacobian at a test world point (central differences 1 mm apart here).
    virtual bool GetJacobianMatrixWorld(const float* worldTest, float* jacobian) const;
    // Maps an intensity-gradient vector given at worldTest through the mapping.
    virtual void TransformIntensityGradientVectorTo(const float* gradient, float* out,
                                                    const float* worldTest) const;
    // Pulls a gradient back through the transposed Jacobian at worldTest.
    virtual void InverseTransformIntensityGradientVector(const float* gradient, float* out,
                                                         const float* worldTest) const;

    // Parameter-vector arithmetic (operands must have at least as many
    // parameters as this object).
    virtual bool SetTransformPara(float value);
    virtual bool SetTransformParaWithoutUpdate(float value);
    virtual bool GetAdd(const kvrTransformBase* a, const kvrTransformBase* b);
    virtual bool Add(const kvrTransformBase* t);
    virtual bool GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b);
    virtual bool Subtract(const kvrTransformBase* t);
    virtual bool GetMultiply(const kvrTransformBase* t, float s);
    virtual bool Multiply(float s);
    virtual bool GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b);
    virtual bool MultiplyByPara(const kvrTransformBase* t);
    virtual float GetMagnitudeAsVector() const;
    // Divides the parameter vector by its length when that is positive and
    // returns the length.
    virtual float GetMaxLocalMagnitudeAndNormalisation(bool perGroup);
    virtual float GetMaxAbsValueFromParameters() const;
    // Dot product with t's parameters.
    virtual float GetPointMutiplyAsVector(const kvrTransformBase* t) const;

    virtual bool SetTransformIdentity() = 0;

    // Reads the common text header (dimension, one-to-one flag).
    virtual bool SetTransformFromStream(std::ifstream& stream);
    virtual bool SetTransformFromFile(const char* name);
    virtual std::string GetTransformFileName() const;
    // The text form; here the common header "#dimension#\n%i\n#one to one#\n%i\n".
    virtual std::string GetPrintString() const;
    // Writes GetPrintString() under name, appending "." and the type tag unless
    // the name's extension equals the tag exactly.
    virtual bool SaveTransform2Disc(std::string name) const;

    virtual float Guarantee1To1();
    virtual void SetGuarantee1To1Effected(bool flag);
    // this := this + delta * step
    virtual bool AdvanceStep(const kvrTransformBase* delta, float step);

    virtual int GetNoParameters() const = 0;
    virtual float GetParameters(int index) const = 0;
    virtual bool SetParameterValue(int index, float value) = 0;
    virtual bool SetParameterValueWithoutUpdate(int index, float value);
    virtual int GetDegreeOfFreedom() const;
    // Number of parameters >= value (signed comparison; NaN never counts).
    virtual int GetDOFWithValue(float value) const;
    // Number of strictly positive parameters (used on step objects).
    virtual int GetActiveDof() const;

    // Test grid point -> test world point, in place (ends the process without a
    // test image).
    void AdjustTestImageToWorld(float* point) const;
    // Ref world point -> ref grid point, in place (ends the process without a
    // ref image).
    void AdjustWorldToRefImage(float* point) const;

protected:
    // Sets the file name another transformation's reader names in its lines.
    static void SetFileNameOf(kvrTransformBase& t, const std::string& name) { t.m_strTransformFileName = name; }

    int m_iDimension;
    bool m_bOneToOne;
    kvrImageDataT<short>* m_pImageTest;
    kvrImageDataT<short>* m_pImageRef;
    std::string m_strTransformFileName;
};

// Free helpers on transformations (type tests, chained mapping).
#include "kvrTransformUtils.h"
