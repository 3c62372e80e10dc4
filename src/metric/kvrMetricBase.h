#pragma once

#include <fstream>
#include <string>

#include "kvrImageDataT.h"

class kvrTransformBase;
class kvrGradientBase;
template <class T, class F> class kvrImageModelingBaseT;

// Abstract similarity metric between a fixed test (target) image and a reference
// (source) image mapped through a transformation. Larger values mean a better
// alignment. The metric does not own images, masks or transformations; it owns
// its two clones of the interpolation models and its work images.
class kvrMetricBase
{
public:
    kvrMetricBase();
    virtual ~kvrMetricBase();

    // Copies this metric's state into an existing target; returns the target.
    virtual kvrMetricBase* CloneTo(kvrMetricBase*& target);
    // Forgets images, masks and models without releasing anything.
    virtual void InitMetricImages();

    virtual std::string GetMetricType() const = 0;
    // True when this metric's type string occurs in `types`.
    virtual bool IsThisMetricType(std::string types) const;
    // True when `other` is of this metric's class or of a class derived from it.
    virtual bool IsThisMetricType(const kvrMetricBase* other) const;

    // Computes the similarity; returns the number of samples used.
    virtual int GetValue(long double& value) = 0;
    // Value and gradient with respect to the transformation's parameters; the
    // default uses finite differences through the gradient object.
    virtual bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                    int& count, kvrTransformBase* differential);

    virtual bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref);
    virtual bool SetMaskImage(kvrImageDataT<short>* maskTest, kvrImageDataT<short>* maskRef);
    virtual kvrImageDataT<short>* GetMaskImageTest();
    virtual kvrImageDataT<short>* GetMaskImageRef();
    virtual bool GetActiveStatusFromMaskByWorld(kvrImageDataT<short>* mask, float x, float y, float z,
                                                float t) const;
    virtual bool GetActiveStatusFromMaskByImageCoordinate(kvrImageDataT<short>* mask, int x, int y, int z,
                                                          int t) const;
    virtual float GetWeightByWorld(kvrImageModelingBaseT<float, float>* weight, float x, float y, float z,
                                   float t);
    virtual kvrImageDataT<short>* GetTestImage();
    virtual kvrImageDataT<short>* GetRefImage();
    virtual kvrImageModelingBaseT<short, float>* GetImageModelingTypeTest();
    virtual kvrImageModelingBaseT<short, float>* GetImageModelingTypeRef();
    virtual bool SetImageModelingType(const kvrImageModelingBaseT<short, float>* test,
                                      const kvrImageModelingBaseT<short, float>* ref);
    virtual bool SetTransform(kvrTransformBase* transform);
    virtual bool SetForwardComposedTransform(kvrTransformBase* transform);
    virtual kvrTransformBase* GetForwardComposedTransform();
    virtual kvrTransformBase* GetTransform() const;
    virtual bool SetDimension(int dimension);
    virtual int GetDimension() const;
    // Sampling spacing in world units; values <= 0 (or NaN) become 1.
    virtual bool SetSamplingPhysical(float x, float y, float z, float t);
    virtual float* GetSamplingInterval();
    virtual float* GetSamplingPhysical();
    virtual std::string GetPrintString() const;
    virtual bool SetMetricFromStream(std::ifstream& stream);
    virtual bool GetWorldRoiFrom(float* out) const;
    virtual bool GetWorldRoiTo(float* out) const;
    // Note the interleaved argument order: from x, to x, from y, to y, ...
    virtual bool SetWorldRoi(float fromX, float toX, float fromY, float toY, float fromZ, float toZ,
                             float fromT, float toT);
    virtual bool GetInnerRoiTest(float* from, float* to) const;
    virtual bool WithinTestRoiUsingWorld(float x, float y, float z, float t) const;
    virtual bool WithinTestRoi(float x, float y, float z, float t) const;
    virtual bool PreComputeTransformField();
    virtual bool SetPreComputeTransformField(int n, kvrImageDataT<float>* images);
    // Test-grid preparation: resample to the physical sampling spacing, then crop
    // to the region of interest or the test mask's bounding box.
    virtual bool ResampleTestImagesSpacingPhysIntervel();
    virtual bool CropTestImageToROIorMaskTest();
    virtual void EvaluateOnPixelTargetToSourceDerivative(long double* out, int length, const float* testWorld,
                                                         const float* refWorld,
                                                         kvrImageModelingBaseT<short, float>* testModel,
                                                         kvrImageModelingBaseT<short, float>* refModel) const;
    // Maps a test pixel position to a reference pixel position; true when the
    // result lies outside the reference image.
    virtual bool TransformPointTo(const float* testIndex, float* refIndex) const;
    // Maps a test world point to a reference world point.
    virtual void TransformWorldToWorld(const float* in, float* out) const;
    virtual bool GetHasPreComputeTransformToWorld() const;
    virtual const kvrImageDataT<short>* GetMaskTestRefOnXindexActive() const;
    virtual bool TransformPointToWorldUsingPreComputed(int x, int y, int z, int t, float* out) const;

protected:
    int m_iDimension;
    kvrImageDataT<short>* m_pImageTest;
    kvrImageDataT<short>* m_pImageRef;
    kvrImageDataT<short>* m_pMaskImageTest;
    kvrImageDataT<short>* m_pMaskImageRef;
    kvrImageModelingBaseT<short, float>* m_pImageModelingTest;
    kvrImageModelingBaseT<short, float>* m_pImageModelingRef;
    kvrTransformBase* m_pTransform;
    kvrTransformBase* m_pForwardComposedTransform;
    float m_fSamplingInterval[4];
    float m_fSamplingPhysical[4];
    float m_fWorldRoiFrom[4];
    float m_fWorldRoiTo[4];
    float m_fInnerRoiTestFrom[4];
    float m_fInnerRoiTestTo[4];
    bool m_bRoiSet;
    kvrImageDataT<short> m_imageRefResampled;
    kvrImageDataT<short> m_imageMaskTestRefOnXindexActive;
    kvrImageDataT<float> m_imageRefGradient[4];
    kvrImageDataT<float> m_imagePreComputeTransformField[4];
    bool m_bHasPreComputeTransformToWorld;

private:
    kvrMetricBase(const kvrMetricBase&) = delete;
    kvrMetricBase& operator=(const kvrMetricBase&) = delete;
};
