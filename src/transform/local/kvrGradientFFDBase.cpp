/*
 * Stores and hands back the optimiser's references to the masks, the direction model, the
 * regridding transformation and the derivative portion. Every setter only assigns, and the
 * destructor releases none of them. CloneTo copies the deformation through the free-form layer,
 * then the five references as plain pointers.
 */
#include "kvrGradientFFDBase.h"

// The portion -1 leaves the portion test off, since kvrTransformFFD applies it only to a portion
// above 0.
kvrGradientFFDBase::kvrGradientFFDBase()
    : m_pImageFFDMaskTest(nullptr), m_pImageFFDMaskRef(nullptr), m_pModelDirectionFFDsNVRef(nullptr),
      m_pTransformRegridding(nullptr), m_fPortionOfPDinfluence(-1.0f)
{
}

kvrGradientFFDBase::~kvrGradientFFDBase() = default;

kvrTransformBase* kvrGradientFFDBase::CloneTo(kvrTransformBase*& target) const
{
    // A null target is not filled here, unlike in the free-form layer, which would create a
    // kvrTransformFFDBase. kvrTransformFFD::CloneTo creates its own object before calling this.
    if (target == nullptr)
        return nullptr;
    if (target == this)
        return target;
    if (kvrTransformFFDBase::CloneTo(target) == nullptr)
        return nullptr;
    // A target whose class lies below this layer gets the grid only; the references go only to
    // targets of this layer.
    if (kvrGradientFFDBase* g = dynamic_cast<kvrGradientFFDBase*>(target))
    {
        g->m_pImageFFDMaskTest = m_pImageFFDMaskTest;
        g->m_pImageFFDMaskRef = m_pImageFFDMaskRef;
        g->m_pModelDirectionFFDsNVRef = m_pModelDirectionFFDsNVRef;
        g->m_pTransformRegridding = m_pTransformRegridding;
        g->m_fPortionOfPDinfluence = m_fPortionOfPDinfluence;
    }
    return target;
}

void kvrGradientFFDBase::SetPortionOfPDinfluence(float portion) { m_fPortionOfPDinfluence = portion; }

float kvrGradientFFDBase::GetPortionOfPDinfluence() const { return m_fPortionOfPDinfluence; }

void kvrGradientFFDBase::SetFFDMaskImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    m_pImageFFDMaskTest = test;
    m_pImageFFDMaskRef = ref;
}

void kvrGradientFFDBase::GetFFDMaskImage(kvrImageDataT<short>*& test, kvrImageDataT<short>*& ref) const
{
    test = m_pImageFFDMaskTest;
    ref = m_pImageFFDMaskRef;
}

void kvrGradientFFDBase::SetDirectionFFDsNVModelRef(kvrImageModelingBaseT<float, float>* model)
{
    m_pModelDirectionFFDsNVRef = model;
}

kvrImageModelingBaseT<float, float>* kvrGradientFFDBase::GetDirectionFFDsNVModelRef() const
{
    return m_pModelDirectionFFDsNVRef;
}

void kvrGradientFFDBase::SetRegriddingdTransform(kvrTransformBase* transform) { m_pTransformRegridding = transform; }

kvrTransformBase* kvrGradientFFDBase::GetRegriddingdTransform() const { return m_pTransformRegridding; }
