#pragma once

#include "kvrTransformFFDBase.h"

template <class T, class F> class kvrImageModelingBaseT;

// The references that the free-form metrics and the optimiser attach to the
// deformation being optimised: the target-side and source-side masks that
// decide which control points take part, the portion of the largest
// derivative below which a control point becomes inactive (-1: off), the
// intensity-gradient direction model of the source used by the NV metric and
// a regridding transformation. None of them is owned; copies share them.
class kvrGradientFFDBase : public kvrTransformFFDBase
{
public:
    kvrGradientFFDBase();
    ~kvrGradientFFDBase() override;

    // A null target yields null (nothing done); otherwise the deformation is
    // copied and, for a target of this layer, the five references.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;

    virtual void SetPortionOfPDinfluence(float portion);
    virtual float GetPortionOfPDinfluence() const;
    virtual void SetFFDMaskImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref);
    virtual void GetFFDMaskImage(kvrImageDataT<short>*& test, kvrImageDataT<short>*& ref) const;
    virtual void SetDirectionFFDsNVModelRef(kvrImageModelingBaseT<float, float>* model);
    virtual kvrImageModelingBaseT<float, float>* GetDirectionFFDsNVModelRef() const;
    virtual void SetRegriddingdTransform(kvrTransformBase* transform);
    virtual kvrTransformBase* GetRegriddingdTransform() const;

protected:
    kvrImageDataT<short>* m_pImageFFDMaskTest;
    kvrImageDataT<short>* m_pImageFFDMaskRef;
    kvrImageModelingBaseT<float, float>* m_pModelDirectionFFDsNVRef;
    kvrTransformBase* m_pTransformRegridding;
    float m_fPortionOfPDinfluence;
};
