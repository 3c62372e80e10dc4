#pragma once

#include <string>

#include "kvrMetricBase.h"
#include "kvrMetricFFDBase.h"

class kvrTransformFFDBase;

// Minus the root mean square of the intensity differences between the test
// image and the mapped reference image at sample points of the test grid, with
// the free-form deformation mix-in: GetValueByFFDGrid evaluates the same
// measure over one control point's support region, for the per-control-point
// finite differences.
//
// A free-form deformation applied alone with linear models takes a
// specialised form of both walks that calls the mapping and the sampling
// directly (same results to the last bit).
class kvrMetricRMS : public kvrMetricFFDBase, public kvrMetricBase
{
public:
    kvrMetricRMS();
    ~kvrMetricRMS() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    using kvrMetricFFDBase::CloneTo;
    std::string GetMetricType() const override; // "_RMS_" + "_FFD_"
    // Over the inner test region at whole-pixel sample indices, each step at
    // least one pixel, with both masks; returns the sample count, 0 (value 0)
    // without any.
    int GetValue(long double& value) override;
    // Over the support region of control point idx at continuous positions
    // (strict upper bounds), without masks; returns the sample count.
    int GetValueByFFDGrid(long double& value, int* idx) override;
    int ComputeConstanceForFFDGradient() override;
    void SetFFDMetricBase() override;

    void SetDirectSamplingEnabled(bool enabled) { m_bDirectSamplingEnabled = enabled; }
    bool GetDirectSamplingEnabled() const { return m_bDirectSamplingEnabled; }
    // Whether the specialised walks apply now.
    bool CanUseDirectSampling() const;

protected:
    // What the specialised walks call directly (the grids' geometry always).
    struct DirectState
    {
        const kvrImageInfo* testInfo = nullptr;
        const kvrImageInfo* refInfo = nullptr;
        const kvrTransformFFDBase* ffd = nullptr;
        LinearModel::View testView, refView;
    };
    template <bool Direct> DirectState GetDirectState() const;
    template <bool Direct> int WholePixelWalk(long double& sum);
    template <bool Direct> int RegionWalk(const float* from, const float* to, const float* step, long double& sum);

    bool m_bDirectSamplingEnabled;
};
