#pragma once

#include <string>

#include "kvrMetricMI.h"

// Mutual information (kvrMetricMI) with the settings and the evaluation of two
// volume-preservation penalties, for a caller that adds the weighted penalties
// to the similarity value (the value and gradient of this metric do not
// include them):
// - a structure delineated on the reference image (a mask): its volume seen
//   from the test space through a transformation, compared with a reference
//   volume (GetVolumeFromRef, GetSumImpressibilityTerm);
// - a structure delineated on the test image: the local volume change (the
//   Jacobian determinant) of one or two chained transformations over it
//   (GetWeightedVolumeChangesFromTest, GetWeightedLocalVolumeChanges).
// The masks and the regridding transformation are not owned.
//
// Penalties are 0 or negative and never NaN: a tolerance that is not positive
// switches its term off, an unbounded change (a volume or Jacobian of 0 or
// less) gives minus infinity.
class kvrMetricMIConstraint : public kvrMetricMI
{
public:
    kvrMetricMIConstraint();
    ~kvrMetricMIConstraint() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    // kvrMetricMI's type followed by "_CNST_".
    std::string GetMetricType() const override;

    // Penalty of the ratio r = (larger / smaller - 1) / sigma_r of two volumes:
    // 0 for r <= 1, -(r - 1) below 2, -(r - 1)^2 from 2 on.
    virtual long double GetSumImpressibilityTerm(long double a, long double b);
    // Volume in mm^3 of the reference-volume mask over the world box (corners
    // in the order from x, to x, from y, to y, ...). With a transformation the
    // box is walked in test space at the physical sampling spacing and the
    // mask read at the mapped points; without one the box is walked in
    // reference index space with the physical sampling spacing converted to
    // index steps. 0 without a mask, without the needed image or for a box
    // that cannot be walked.
    virtual long double GetVolumeFromRef(kvrTransformBase* transform, float fromX, float toX, float fromY, float toY,
                                         float fromZ, float toZ, float fromT, float toT);
    virtual void SetWeightingVolumeFromRef(float weight);
    virtual float GetWeightingVolumeFromRef();
    virtual void SetVolumeFromRefOrigin(float volume);
    virtual float GetVolumeFromRefOrigin();
    virtual void SetStandardDeviationRef(float sigma);
    virtual float GetStandardDeviationRef();
    virtual void SetMaskImageForRefVolume(kvrImageDataT<short>* mask);
    virtual kvrImageDataT<short>* GetMaskImageForRefVolume();
    // Penalty of one local volume change J: c = max(J, 1/J) - 1; 0 for c <
    // sigma_t, -c / sigma_t below 2 sigma_t, -c^2 / sigma_t^2 from there on.
    virtual float GetWeightedLocalVolumeChanges(float jacobian);
    // Sum of the local penalties over the points of the world box (walked at
    // the physical sampling spacing) where `mask` is not 0; J is the product
    // of the Jacobian determinants of `first` at the point and of `second` at
    // the point mapped by `first` (at the point itself without `first`).
    // `count` receives the number of points.
    virtual float GetWeightedVolumeChangesFromTest(float& count, kvrTransformBase* first, kvrTransformBase* second,
                                                   kvrImageDataT<short>* mask, float fromX, float toX, float fromY,
                                                   float toY, float fromZ, float toZ, float fromT, float toT);
    virtual void SetWeightingVolumeFromTest(float weight);
    virtual float GetWeightingVolumeFromTest();
    virtual void SetStandardDeviationTest(float sigma);
    virtual float GetStandardDeviationTest();
    virtual void SetRegriddingdTransform(kvrTransformBase* transform);
    virtual kvrTransformBase* GetRegriddingdTransform();
    virtual void SetMaskImageForTestVolume(kvrImageDataT<short>* mask);
    virtual kvrImageDataT<short>* GetMaskImageForTestVolume();

protected:
    // Walks the world box from `from` to `to` by the physical sampling spacing,
    // t outermost, calling visit(point); false, with an error line, when an
    // axis cannot be walked.
    template <class Visit> bool WalkWorldBox(const float* from, const float* to, const float* step, Visit visit);

    float m_fWeightingVolumeFromRef;
    float m_fStandardDeviationRef;
    float m_fVolumeFromRefOrigin;
    kvrImageDataT<short>* m_pMaskImageForRefVolume;
    float m_fWeightingVolumeFromTest;
    float m_fStandardDeviationTest;
    kvrTransformBase* m_pRegriddingdTransform;
    kvrImageDataT<short>* m_pMaskImageForTestVolume;
};
