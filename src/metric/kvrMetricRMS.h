#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvrMetricBase.h"
#include "kvrMetricFFDBase.h"

class kvrTransformFFDBase;

// Minus the root mean square of the intensity differences between the test
// image and the mapped reference image at sample points of the test grid, with
// the free-form deformation mix-in: GetValueByFFDGrid evaluates the same
// measure over one control point's support region, for the per-control-point
// finite differences.
//
// Gradient: with a free-form deformation as the transformation, a gradient
// grid and a step grid of its layout, the control-point sweep of the mix-in
// (AdjustDeltaCostUsingInfluence): each node with a positive step is moved by
// plus and minus its step and the measure is evaluated over its support
// region only (GetValueByFFDGrid), on the metric's own deformation, which is
// left as it was; the central differences, plus the weighted bending force
// (SetWeightFFDBendingEnergy; both mix-in grids are rebuilt from the
// deformation at every call), go into the gradient grid. Nodes whose step is
// not above 0 (for example the border nodes that kvr::InactivateFFDBorders
// zeroes) take the bending force alone; a node whose support region has no
// sample gets a step of 0. Any other transformation or grid takes the
// interface's default: two evaluations of the whole measure per parameter.
//
// The whole-image value runs on the thread pool in fixed blocks of sample
// rows whose sums are added in block order: the same value at every thread
// count. A free-form deformation applied alone or after an affine (the
// forward-composed transformation), with linear models, takes a specialised
// form of both walks that calls the mapping and the sampling directly (same
// results to the last bit), and the sweep over the thread pool.
//
// Not reentrant: GetValue (and so the gradient, which ends with it) keeps its
// sample indices and block sums in buffers of the object, so one object serves
// one evaluation at a time; callers that evaluate at the same time from
// several threads give each its own object (CloneTo).
class kvrMetricRMS : public kvrMetricFFDBase, public kvrMetricBase
{
public:
    kvrMetricRMS();
    ~kvrMetricRMS() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    using kvrMetricFFDBase::CloneTo;
    std::string GetMetricType() const override; // "_RMS_" + "_FFD_"
    std::string MissingInputs() const override { return MissingImagesAndModels(); }
    // Over the inner test region at whole-pixel sample indices, each step at
    // least one pixel, with both masks; returns the sample count, 0 (value 0)
    // without any.
    int GetValue(long double& value) override;
    // The control-point sweep for a free-form deformation (see above), then
    // GetValue; otherwise the interface's finite differences.
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override;
    // Over the support region of control point idx at continuous positions
    // (strict upper bounds), without masks; returns the sample count.
    int GetValueByFFDGrid(long double& value, int* idx) override;
    int ComputeConstanceForFFDGradient() override;
    void SetFFDMetricBase() override;
    // The mix-in's sweep; when the specialised walks apply the nodes are
    // spread over the thread pool in fixed blocks, each block moving the nodes
    // of its own copy of the deformation: the same gradients and step changes,
    // to the last bit, at every thread count (and the analytic pass instead,
    // when asked for and it applies).
    bool AdjustDeltaCostUsingInfluence(kvrTransformFFDBase* ffd, kvrTransformFFDBase* influence) override;

    // Opt-in (off by default): the sweep's differences replaced by the
    // analytic derivative of each node's local measure, all nodes in one pass
    // over the whole-pixel samples of the inner test region (with both masks),
    // where the specialised walks apply to a 2-D or 3-D deformation without the
    // sub-volume mode (else the differences as above). For a sample x with
    // residual r = test(x) - ref(y), y = T(x) (the affine, when set, applied
    // first), each node k whose cubic B-spline weight B_k reaches x collects
    // r B_k (grad ref(y) . e_i) per offset component i (e_i the world vector
    // of a unit physical offset), r^2 and the count; its gradient is
    // G_i / (n sqrt(S / n)), the derivative of minus its local root mean
    // square: the scale of the central differences. The reference gradient is
    // the model's central difference over one spacing per world axis. Nodes
    // are switched off and take the bending force as in the sweep; the sums
    // run in fixed blocks of sample rows added in block order, so the result
    // is the same at every thread count (but not the differences' to the
    // last bit) and at every verbosity. Where the analytic pass does not
    // apply, the sweep takes the differences after one "warning: " line (the
    // first time only, for this metric and its copies).
    void SetAnalyticFFDGradient(bool on) { m_bAnalyticFFDGradient = on; }
    bool GetAnalyticFFDGradient() const { return m_bAnalyticFFDGradient; }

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
        // An affine applied before the deformation, or null.
        const kvrTransformBase* pre = nullptr;
        LinearModel::View testView, refView;
        // q = the deformation's image of the target world point w, after the
        // affine when one is applied first; mid (when given) = the point the
        // deformation is applied to (w after the affine, else w).
        void MapWorld(const float* w, float* q, float* mid = nullptr) const;
    };
    template <bool Direct> DirectState GetDirectState() const;
    template <bool Direct> int WholePixelWalk(long double& sum);
    // The local walk; the specialised form maps through `ffd` when given
    // (else through the metric's deformation).
    template <bool Direct>
    int RegionWalk(const float* from, const float* to, const float* step, long double& sum,
                   const kvrTransformFFDBase* ffd);
    // The value over node idx's support region: with the specialised walk
    // through `ffd` when given, else through the metric's own transformation
    // (specialised where it applies). GetValueByFFDGrid after its checks.
    int LocalValueThrough(const kvrTransformFFDBase* ffd, const int* idx, long double& value);
    // The differences of GetDeltaCostFunctionForFFDGrid (without the penalty
    // and the messages) for node idx moved on `copy` (a copy of the metric's
    // deformation): the mix-in's CentralDifferences over the local values
    // through `copy`.
    int NodeDifferences(kvrTransformFFDBase* copy, int* idx, kvrTransformFFDBase* steps, float* delta);
    // The ending both sweeps share for node idx: an inactive node (a status of
    // 0 in `influence`) takes the bending force alone (false); an active one
    // takes evaluate(steps of the node, or null), which fills delta and says
    // whether any sample reached the node (when none did, the node is switched
    // off in `influence`), plus the penalty (true).
    template <class Evaluate>
    bool NodeGradient(kvrTransformFFDBase* own, kvrTransformFFDBase* influence, int* idx, float* delta,
                      Evaluate&& evaluate);
    // The analytic form of the sweep (see SetAnalyticFFDGradient) on the
    // metric's deformation `own`; false (nothing written, `declined` set to
    // the reason) when the reference model has no gradient, the deformation
    // spans frames or the sampled region is not finite.
    bool AnalyticSweep(kvrTransformFFDBase* own, kvrTransformFFDBase* ffd, kvrTransformFFDBase* influence,
                       const char*& declined);
    // The one "warning: " line of an analytic gradient asked for and not
    // taken (nothing when it was not asked for, or was said already).
    void WarnAnalyticDeclined(const char* why);
    static const int kMinNodesPerSweepBlock = 4;
    static const int kMaxAnalyticBlocks = 24;
    // The most memory the analytic sweep's per-block node sums take (bytes),
    // unless one block alone needs more.
    static const std::int64_t kAnalyticSumsBudget = std::int64_t(64) << 20;
    static const std::int64_t kMinSumsPerSpan = 1 << 14;
    static const int kMaxSweepBlocks = 256;

    bool m_bDirectSamplingEnabled;
    bool m_bAnalyticFFDGradient;
    bool m_bAnalyticDeclineSaid;
    // The sample indices of each axis of the region the metric samples
    // (m_walkX .. m_walkT) and the number of rows of x samples; false when the
    // region is not finite.
    bool SetUpSampleRows(std::int64_t& rows);
    // f(p) for the grid position p (4 floats) of every sample of rows
    // [first, end), x fastest.
    template <class F> void ForEachSampleOfRows(std::int64_t first, std::int64_t end, F&& f) const;
    // The whole-image walk's sample indices per axis and its per-block sums.
    std::vector<int> m_walkX, m_walkY, m_walkZ, m_walkT;
    std::vector<long double> m_walkSums;
    // The analytic sweep's per-block node sums (kept between sweeps).
    std::vector<double> m_analyticSums;
    std::vector<std::int64_t> m_walkCounts;
};
