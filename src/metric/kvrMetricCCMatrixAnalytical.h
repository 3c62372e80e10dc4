#pragma once

#include <string>

#include "kvrMetricCC.h"

// The correlation metric for affine and matrix transformations, with the
// analytic derivative of the selected measure (square correlation coefficient
// or minus the sum of squared differences) with respect to the twelve entries
// of the transformation's 3x4 matrix.
//
// The gradient evaluation walks every pixel of the prepared test image
// (resampled to the sampling spacing, cropped to the region or the test-mask
// box): the test image and test mask that SetImage and SetMaskImage gave are
// replaced by that grid, in place, so a level with a finer sampling needs a
// fresh copy of the original images. Its pass stores, per used pixel, the reference intensity (truncated to
// 16 bits) and the world-axis reference gradient at the mapped point; pixels
// the pass does not use hold zeros, so the derivative is taken over exactly the
// samples of the reported value. GetValue is the continuous walk of kvrMetricCC.
class kvrMetricCCMatrixAnalytical : public kvrMetricCC
{
public:
    kvrMetricCCMatrixAnalytical();
    ~kvrMetricCCMatrixAnalytical() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override; // "_CC_" + "_MATRIX_ANALYTICAL_"
    // Value, number of used pixels and, in `derivative` (an affine or matrix
    // transformation), the derivative with respect to the 12 matrix entries,
    // weighted by the test image's extent. `differential` is not used.
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override;
    // The pixel pass: prepares the test grid, fills the work images and the
    // member sums and constants; returns the number of used pixels.
    int ComputeConstanceForGradient() override;

protected:
    // Adds one used pixel to a block's sums A, B, AA, BB, AB and count
    // (products formed in single precision).
    static void AddSample(long double* sums, float a, float b)
    {
        sums[0] += a;
        sums[1] += b;
        sums[2] += a * a;
        sums[3] += b * b;
        sums[4] += a * b;
        sums[kWalkSums] += 1;
    }
    // The gradient pass's twelve sums per block, kept between evaluations.
    std::vector<long double> m_blockGradient;
};
