#pragma once

#include <string>

#include "kvrMetricMIMatrix.h"
#include "kvrMetricMultiImageBase.h"

// Mutual information of a matrix transformation over the main image pair and
// up to nine further pairs acquired in the same positions. The value and the
// derivative are the weighted means of all pairs' values and derivatives, the
// main pair with weight 1:
//   with sample weighting  (k v + sum w_i k_i v_i) / (k + sum w_i k_i),
//   without                (v + sum w_i v_i) / (1 + sum w_i),
// k and k_i the pairs' sample counts. Any change of the main images, masks,
// transformation or sampling rebuilds the pair metrics at the next evaluation.
// The main pair's test image and test mask are resampled and cropped in place
// as kvrMetricMIMatrix does (the further pairs are resampled into images of
// the metric's own): a level with a finer sampling needs fresh copies.
class kvrMetricMIMultiImage : public kvrMetricMIMatrix, public kvrMetricMultiImageBase
{
public:
    kvrMetricMIMultiImage();
    ~kvrMetricMIMultiImage() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    using kvrMetricMultiImageBase::CloneTo;
    std::string GetMetricType() const override;
    // The weighted mean; returns the total weight, truncated.
    int GetValue(long double& value) override;
    // False without a message when there is no further pair or their weights
    // do not sum above 0. On a matrix transformation the gradient is analytic;
    // on another affine parametrisation (kvrTransformAffine) it is the metric
    // interface's finite difference of GetValue for each step of the
    // differential, as it is for plain bin counts (PDF type 2), whose analytic
    // derivative is zero; for those the parameters are put back exactly
    // (kvrGradientBase::ComputeDeltaCostKeepingParameters).
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override;
    // The gradient call and GetValue sum the pairs in different orders.
    bool GradientValueEqualsValue() const override { return false; }
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;
    bool SetMaskImage(kvrImageDataT<short>* maskTest, kvrImageDataT<short>* maskRef) override;
    bool SetTransform(kvrTransformBase* transform) override;
    bool SetSamplingPhysical(float x, float y, float z, float t) override;
    void SetMultiMetricBase() override;
};
