#pragma once

#include <string>

#include "kvrMetricBase.h"

// Measures how far a transformation T is from being the square root of a
// deformation D: at the sample points w of the test grid (the test region at
// the sampling interval), value = -sum |D(w) - T(T(w))|^2 over the axes below
// the metric's dimension, not divided by the number of samples; 0 when T o T =
// D everywhere. No intensities, masks, pre-computed field or forward-composed
// transformation enter: T (the metric's transformation) and D are applied
// directly, the test image only supplies the grid. The gradient is the
// finite-difference default of the metric interface.
//
// The field's square-root gradient recognises this metric by its type string
// and reads D through GetDeformationToBeSquareRoot.
class kvrMetricSquareRootTransform : public kvrMetricBase
{
public:
    kvrMetricSquareRootTransform();
    ~kvrMetricSquareRootTransform() override;

    // A new kvrMetricSquareRootTransform for a null target; the target refers
    // to the same D.
    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    // "_SquareRootTRANSFORM_".
    std::string GetMetricType() const override;
    // Returns the number of sample points; value 0 and result 0 without D, T
    // or a test image, or for a region that cannot be walked.
    int GetValue(long double& value) override;

    virtual void SetDeformationToBeSquareRoot(kvrTransformBase* deformation);
    virtual kvrTransformBase* GetDeformationToBeSquareRoot();

protected:
    kvrTransformBase* m_pDeformationToBeSquareRoot;
};
