/*
 * Computes the root-mean-square intensity difference between whole-pixel test samples and the
 * reference sampled at their mapped positions, returned negated. It also computes its gradient
 * with respect to the free-form deformation's control points. SetUpSampleRows fills the axis
 * walks, which ForEachSampleOfRows then decomposes into rows. WholePixelWalk and AnalyticSweep
 * split those rows into fixed blocks that run in parallel, and they add the block results in a
 * fixed order. When the transformation's class and the linear models allow it, a direct path reads
 * image views and calls the deformation's own mapping without virtual dispatch. The gradient is
 * taken analytically when that applies, else by central differences per node on per-block copies.
 * Otherwise the mix-in's own sweep is used.
 */
#include "kvrMetricRMS.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <typeinfo>
#include <vector>

#include "kvrConsole.h"
#include "kvrGradientFFDBase.h"
#include "kvrParallel.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformUtils.h"

namespace
{
const char* kTypeRMS = "_RMS_";

// The next whole-pixel index after `index`, at least one pixel on.
inline int NextIndex(int index, float interval)
{
    // For example, interval 2.7 from index 3 gives 5. Interval 0.5 gives 3 again, so the index
    // moves to 4 instead.
    const int next = static_cast<int>(static_cast<float>(index) + interval);
    return next > index ? next : index + 1;
}
} // namespace

kvrMetricRMS::kvrMetricRMS()
    : m_bDirectSamplingEnabled(true), m_bAnalyticFFDGradient(false), m_bAnalyticDeclineSaid(false)
{
    SetFFDMetricBase();
}

kvrMetricRMS::~kvrMetricRMS() {}

void kvrMetricRMS::SetFFDMetricBase() { m_pMetricBase = this; }

std::string kvrMetricRMS::GetMetricType() const { return std::string(kTypeRMS) + kvrMetricFFDBase::GetMetricType(); }

// A constant success status.
int kvrMetricRMS::ComputeConstanceForFFDGradient() { return 1; }

namespace
{
// `t` as a free-form deformation with the control grid of `ffd`, else null.
kvrTransformFFDBase* OnGridOf(kvrTransformBase* t, const kvrTransformFFDBase* ffd)
{
    // The type check comes first, so that the cast is tried only on transformations that report
    // being a deformation.
    if (t == nullptr || !kvr::IsFFDTransform(t))
        return nullptr;
    kvrTransformFFDBase* grid = dynamic_cast<kvrTransformFFDBase*>(t);
    // Grids that differ cannot share node indices, so null is returned for them.
    return ffd->SameControlGrid(grid) ? grid : nullptr;
}
} // namespace

bool kvrMetricRMS::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                                      kvrTransformBase* differential)
{
    kvrTransformFFDBase* ffd =
        m_pTransform != nullptr && kvr::IsFFDTransform(m_pTransform) ? dynamic_cast<kvrTransformFFDBase*>(m_pTransform)
                                                                     : nullptr;
    kvrTransformFFDBase* gradient = ffd != nullptr ? OnGridOf(derivative, ffd) : nullptr;
    kvrTransformFFDBase* steps = ffd != nullptr ? OnGridOf(differential, ffd) : nullptr;
    // Without matching deformation, gradient and step grids, the general metric interface does the
    // whole job.
    if (gradient == nullptr || steps == nullptr)
        return kvrMetricBase::GetValueAndDeltaCostFromDerivative(derivative, value, count, differential);
    // The weighted bending force of the deformation as it stands, which the
    // sweep adds to every node (and gives alone to the inactive ones).
    if (!OnGridOf(m_pCtrPntDerivativeConst, ffd) || !OnGridOf(m_pCtrPntBendingForce, ffd))
    {
        // The constants are created when they are missing or on another grid, else they are reset
        // to zero.
        if (!InitMetricFFDConstant())
            return false;
    }
    else
    {
        m_pCtrPntDerivativeConst->SetTransformPara(0.0f);
        m_pCtrPntBendingForce->SetTransformPara(0.0f);
    }
    // The bending force is skipped entirely when its weight is zero.
    if (m_fWeightFFDBendingEnergy != 0.0f && !AddAllCtrPntOnTargetForceForBendingEnergy())
        return false;
    if (!AdjustDeltaCostUsingInfluence(gradient, steps))
        return false;
    // The value is computed after the gradient and comes from the whole-image walk.
    count = GetValue(value);
    return count > 0;
}

kvrMetricBase* kvrMetricRMS::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricRMS();
    kvrMetricBase::CloneTo(target);
    if (target == this || target->GetMetricType().find(GetMetricType()) == std::string::npos)
        return target;
    kvrMetricRMS* t = static_cast<kvrMetricRMS*>(target);
    kvrMetricFFDBase* mixin = t;
    kvrMetricFFDBase::CloneTo(mixin);
    t->m_bDirectSamplingEnabled = m_bDirectSamplingEnabled;
    t->m_bAnalyticFFDGradient = m_bAnalyticFFDGradient;
    // The warned flag is copied too, so that a copy does not repeat the warning.
    t->m_bAnalyticDeclineSaid = m_bAnalyticDeclineSaid;
    return target;
}

bool kvrMetricRMS::CanUseDirectSampling() const
{
    // A pre-composed affine that is not exactly affine, or a precomputed world mapping, rules out
    // the direct path, because the direct mapping ignores both.
    if (!m_bDirectSamplingEnabled ||
        (m_pForwardComposedTransform != nullptr && !IsExactlyAffine(m_pForwardComposedTransform)) ||
        m_bHasPreComputeTransformToWorld ||
        m_pTransform == nullptr || m_pImageModelingTest == nullptr || m_pImageModelingRef == nullptr)
        return false;
    // Only the classes whose mapping is the control grid's own.
    const std::type_info& t = typeid(*m_pTransform);
    // Exact typeid matches only: a subclass that overrides the mapping would be bypassed by the
    // direct path.
    if (t != typeid(kvrTransformFFDBase) && t != typeid(kvrGradientFFDBase) && t != typeid(kvrTransformFFD))
        return false;
    // The views read by GetDirectState are valid only for exactly LinearModel, which is why the
    // models are checked by typeid too.
    return typeid(*m_pImageModelingTest) == typeid(LinearModel) && typeid(*m_pImageModelingRef) == typeid(LinearModel);
}

template <bool Direct> kvrMetricRMS::DirectState kvrMetricRMS::GetDirectState() const
{
    DirectState s;
    s.testInfo = m_pImageTest->GetImageInfo();
    s.refInfo = m_pImageRef->GetImageInfo();
    if (Direct)
    {
        // The static casts rely on the class checks in CanUseDirectSampling, or on a caller that
        // has already run them.
        s.ffd = static_cast<const kvrTransformFFDBase*>(m_pTransform);
        s.pre = m_pForwardComposedTransform;
        static_cast<const LinearModel*>(m_pImageModelingTest)->GetView(s.testView);
        static_cast<const LinearModel*>(m_pImageModelingRef)->GetView(s.refView);
    }
    return s;
}

namespace
{
// The whole-pixel indices of one axis from `first` while not above `last`.
void WholePixelPositions(int first, float last, float interval, std::vector<int>& out)
{
    out.clear();
    // For example, first 2, last 5.0 and interval 2 give 2, 4. A first index above last gives an
    // empty list.
    for (int i = first; static_cast<float>(i) <= last; i = NextIndex(i, interval))
        out.push_back(i);
}
} // namespace

void kvrMetricRMS::DirectState::MapWorld(const float* w, float* q, float* mid) const
{
    if (pre != nullptr)
    {
        float m[4] = {w[0], w[1], w[2], w[3]};
        pre->TransformWorldToWorld(w, m);
        // The qualified call runs the base deformation mapping even when the object's class
        // overrides it.
        ffd->kvrTransformFFDBase::TransformWorldToWorld(m, q);
        if (mid != nullptr)
            for (int i = 0; i < 4; ++i)
                mid[i] = m[i];
    }
    else
    {
        ffd->kvrTransformFFDBase::TransformWorldToWorld(w, q);
        if (mid != nullptr)
            for (int i = 0; i < 4; ++i)
                mid[i] = w[i];
    }
}

bool kvrMetricRMS::SetUpSampleRows(std::int64_t& rows)
{
    rows = 0;
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    GetInnerRoiTest(from, to);
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(from[i]) || !std::isfinite(to[i]))
            return false;
    const float* interval = m_fSamplingInterval;
    // The spatial axes start at the ceiling of the ROI, while time at 874 truncates.
    WholePixelPositions(static_cast<int>(std::ceil(from[0])), to[0], interval[0], m_walkX);
    WholePixelPositions(static_cast<int>(std::ceil(from[1])), to[1], interval[1], m_walkY);
    WholePixelPositions(static_cast<int>(std::ceil(from[2])), to[2], interval[2], m_walkZ);
    WholePixelPositions(static_cast<int>(from[3]), to[3], interval[3], m_walkT);
    // A row is one (y, z, t) combination. Each row holds all of m_walkX.
    rows = static_cast<std::int64_t>(m_walkY.size()) * static_cast<std::int64_t>(m_walkZ.size()) *
           static_cast<std::int64_t>(m_walkT.size());
    return true;
}

template <class F> void kvrMetricRMS::ForEachSampleOfRows(std::int64_t first, std::int64_t end, F&& f) const
{
    const std::int64_t ny = static_cast<std::int64_t>(m_walkY.size()), nz = static_cast<std::int64_t>(m_walkZ.size());
    for (std::int64_t row = first; row < end; ++row)
    {
        // Row = y + ny*(z + nz*t). For example, with ny = 3 and nz = 2, row 7 gives y index 1, z
        // index 0 and t index 1.
        const int y = m_walkY[static_cast<std::size_t>(row % ny)];
        const int z = m_walkZ[static_cast<std::size_t>((row / ny) % nz)];
        const int t = m_walkT[static_cast<std::size_t>(row / ny / nz)];
        for (const int x : m_walkX)
        {
            const float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                static_cast<float>(t)};
            f(p);
        }
    }
}

template <bool Direct> int kvrMetricRMS::WholePixelWalk(long double& sum)
{
    sum = 0;
    // The rows of x samples are split into fixed blocks (by the number of
    // samples alone) that run in parallel, each with its own sum, and the sums
    // are added in block order.
    std::int64_t rows = 0;
    if (!SetUpSampleRows(rows))
        return 0;
    const std::int64_t nx = static_cast<std::int64_t>(m_walkX.size());
    if (rows == 0 || nx == 0)
        return 0;
    // Each block gets at least the number of rows that holds kMinPixelsPerPassBlock samples,
    // rounded up. The count depends only on rows and nx, not on the thread count.
    const int blocks = kvr::FixedBlockCount(rows, (kMinPixelsPerPassBlock + nx - 1) / nx, kMaxPassBlocks);
    // One slot per block, so that no two blocks write the same memory.
    m_walkSums.assign(static_cast<std::size_t>(blocks), 0);
    m_walkCounts.assign(static_cast<std::size_t>(blocks), 0);

    const ShortImage* maskTest = m_pMaskImageTest;
    const ShortImage* maskRef = m_pMaskImageRef;
    // The state is read once, before the parallel region, and shared read-only by the blocks.
    const DirectState s = GetDirectState<Direct>();
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
        long double blockSum = 0;
        std::int64_t n = 0;
        const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(b), blocks, rows);
        const std::int64_t end = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, rows);
        ForEachSampleOfRows(first, end, [&](const float* p) {
            float w[4] = {p[0], p[1], p[2], p[3]};
            float a, v;
            if constexpr (Direct)
            {
                s.testInfo->ImageToWorld(w);
                // The direct path applies the same checks in the same order as the general path
                // below: test mask, mapping, reference mask, inside, sampling.
                if (!MaskAdmitsWorldPoint(maskTest, w))
                    return;
                float q[4] = {w[0], w[1], w[2], w[3]};
                s.MapWorld(w, q);
                if (!MaskAdmitsWorldPoint(maskRef, q))
                    return;
                s.refInfo->WorldToImage(q);
                // The qualified InsideImage keeps the check on ShortImage's own bounds test.
                if (!m_pImageRef->ShortImage::InsideImage(static_cast<const float*>(q)))
                    return;
                a = s.testView.Sample(p[0], p[1], p[2], p[3]);
                v = s.refView.Sample(q[0], q[1], q[2], q[3]);
            }
            else
            {
                m_pImageTest->ImageToWorld(w);
                if (!GetActiveStatusFromMaskByWorld(m_pMaskImageTest, w[0], w[1], w[2], w[3]))
                    return;
                float q[4] = {w[0], w[1], w[2], w[3]};
                TransformWorldToWorld(w, q);
                if (!GetActiveStatusFromMaskByWorld(m_pMaskImageRef, q[0], q[1], q[2], q[3]))
                    return;
                m_pImageRef->WorldToImage(q);
                if (!m_pImageRef->InsideImage(static_cast<const float*>(q)))
                    return;
                a = m_pImageModelingTest->GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
                v = m_pImageModelingRef->GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]);
            }
            // Only accepted samples count, so n is the sample count, and not the number of
            // positions walked.
            ++n;
            const float d = a - v;
            blockSum += static_cast<long double>(d) * d;
        });
        m_walkSums[static_cast<std::size_t>(b)] = blockSum;
        m_walkCounts[static_cast<std::size_t>(b)] = n;
    });
    std::int64_t n = 0;
    // Adding the block sums in block order gives the same total on any number of threads.
    for (int b = 0; b < blocks; ++b)
    {
        sum += m_walkSums[static_cast<std::size_t>(b)];
        n += m_walkCounts[static_cast<std::size_t>(b)];
    }
    return static_cast<int>(n);
}

int kvrMetricRMS::GetValue(long double& value)
{
    value = 0;
    if (!ReportMissingInputs("root mean square metric"))
        return 0;
    long double sum = 0;
    const int n = CanUseDirectSampling() ? WholePixelWalk<true>(sum) : WholePixelWalk<false>(sum);
    if (n > 0)
        value = -std::sqrt(sum / n);
    return n;
}

template <bool Direct>
int kvrMetricRMS::RegionWalk(const float* from, const float* to, const float* step, long double& sum,
                             const kvrTransformFFDBase* ffd)
{
    DirectState s = GetDirectState<Direct>();
    // A given deformation replaces the object's own, so the local value can be taken through a
    // moved copy.
    if (Direct && ffd != nullptr)
        s.ffd = ffd;
    int n = 0;
    // Half-open bounds (<), unlike the whole-image walk's inclusive bounds.
    for (float t = from[3]; t < to[3]; t += step[3])
        for (float z = from[2]; z < to[2]; z += step[2])
            for (float y = from[1]; y < to[1]; y += step[1])
                for (float x = from[0]; x < to[0]; x += step[0])
                {
                    const float p[4] = {x, y, z, t};
                    float q[4];
                    if constexpr (Direct)
                    {
                        // TransformPointTo with a deformation applied alone.
                        float w[4] = {x, y, z, t};
                        s.testInfo->ImageToWorld(w);
                        q[0] = w[0], q[1] = w[1], q[2] = w[2], q[3] = w[3];
                        s.MapWorld(w, q);
                        s.refInfo->WorldToImage(q);
                        if (!m_pImageRef->ShortImage::InsideImage(static_cast<const float*>(q)))
                            continue;
                    }
                    else if (TransformPointTo(p, q))
                        continue;
                    ++n;
                    const float a = Direct ? s.testView.Sample(x, y, z, t)
                                           : m_pImageModelingTest->GetPixelFloatValueWithCheck(x, y, z, t);
                    const float b = Direct ? s.refView.Sample(q[0], q[1], q[2], q[3])
                                           : m_pImageModelingRef->GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]);
                    const float d = a - b;
                    sum += static_cast<long double>(d) * d;
                }
    return n;
}

int kvrMetricRMS::GetValueByFFDGrid(long double& value, int* idx)
{
    value = 0;
    if (idx == nullptr || m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
        return 0;
    // Null selects the object's own transformation.
    return LocalValueThrough(nullptr, idx, value);
}

int kvrMetricRMS::LocalValueThrough(const kvrTransformFFDBase* ffd, const int* idx, long double& value)
{
    value = 0;
    float region[8];
    // region[0..3] is the node's support start and region[4..7] its end, in test-grid positions.
    if (!GetFFDControlPointSupportVolumeTest(region, idx))
        return 0;
    float step[4];
    if (!GetCheckedWalkSteps(region, region + 4, step, "root mean square"))
        return 0;
    long double sum = 0;
    // Any given copy forces the direct path. Copies come only from the per-node sweep, which runs
    // after CanUseDirectSampling has succeeded.
    const int n = ffd != nullptr || CanUseDirectSampling() ? RegionWalk<true>(region, region + 4, step, sum, ffd)
                                                          : RegionWalk<false>(region, region + 4, step, sum, nullptr);
    if (n > 0)
        value = -std::sqrt(sum / n);
    return n;
}

int kvrMetricRMS::NodeDifferences(kvrTransformFFDBase* copy, int* idx, kvrTransformFFDBase* steps, float* delta)
{
    // The callback ignores its index and step arguments and re-evaluates the node's local value
    // through the moved copy.
    return CentralDifferences(copy, idx, steps, delta, [&](int, float, long double& value) {
        return LocalValueThrough(copy, idx, value);
    });
}

bool kvrMetricRMS::AdjustDeltaCostUsingInfluence(kvrTransformFFDBase* ffd, kvrTransformFFDBase* influence)
{
    kvrTransformFFDBase* own = m_pTransform != nullptr && kvr::IsFFDTransform(m_pTransform)
                                   ? dynamic_cast<kvrTransformFFDBase*>(m_pTransform)
                                   : nullptr;
    // The mix-in's own sweep (one node after the other on the deformation
    // itself) wherever the specialised walk does not apply, with its checks
    // and its messages. The path never depends on the verbosity.
    if (own == nullptr || OnGridOf(ffd, own) == nullptr ||
        (influence != nullptr && OnGridOf(influence, own) == nullptr) || m_pImageTest == nullptr ||
        m_pImageRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty())
        return kvrMetricFFDBase::AdjustDeltaCostUsingInfluence(ffd, influence);
    // This check also guards the static casts of the direct path used by NodeDifferences.
    if (!CanUseDirectSampling())
    {
        WarnAnalyticDeclined("the images' models are not linear, the affine applied first is not exactly affine, or "
                             "the transformation's mapping is not the control grid's own");
        return kvrMetricFFDBase::AdjustDeltaCostUsingInfluence(ffd, influence);
    }
    // The analytic sweep is tried only when it has been switched on. A refusal falls through to
    // the differences below, after a single warning.
    if (m_bAnalyticFFDGradient)
    {
        const char* declined = nullptr;
        if (own->GetDimension() != 2 && own->GetDimension() != 3)
            declined = "the deformation is not 2-D or 3-D";
        else if (GetDimension() != own->GetDimension())
            declined = "the metric and the deformation differ in dimension";
        else if (m_bUsingFFDsSubVolume)
            declined = "the sub-volume mode is on";
        if (declined == nullptr && AnalyticSweep(own, ffd, influence, declined))
            return true;
        WarnAnalyticDeclined(declined);
    }
    int nx, ny, nz, nt;
    own->GetCtrGridSize(nx, ny, nz, nt);
    // At most four offset components are stored per node.
    const int d = own->GetDimension() < 4 ? own->GetDimension() : 4;
    const std::int64_t nodes = static_cast<std::int64_t>(nx) * ny * nz * nt;
    // Fixed blocks of nodes (by their number alone); each block differences
    // its nodes on its own copy of the deformation, which differs from the
    // deformation only at the node being moved: every local value is the one
    // the sweep on the deformation itself computes.
    const int blocks = kvr::FixedBlockCount(nodes, kMinNodesPerSweepBlock, kMaxSweepBlocks);
    // The results are collected here and written into ffd only after all blocks have finished, so
    // ffd is never written concurrently.
    std::vector<float> result(static_cast<std::size_t>(nodes) * d, 0.0f);
    std::vector<std::int64_t> lastEvaluated(static_cast<std::size_t>(blocks), -1);
    std::vector<char> copyFailed(static_cast<std::size_t>(blocks), 0);
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
        kvrTransformFFDBase copy;
        kvrTransformBase* target = &copy;
        // A copy that fails, or whose parameter count differs, marks its block. The whole sweep
        // then fails after the parallel part.
        if (own->CloneTo(target) == nullptr || copy.GetNoParameters() != own->GetNoParameters())
        {
            copyFailed[static_cast<std::size_t>(b)] = 1;
            return;
        }
        const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(b), blocks, nodes);
        const std::int64_t end = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, nodes);
        for (std::int64_t k = first; k < end; ++k)
        {
            // Node k = x + nx*(y + ny*(z + nz*t)), the same order as the sequential sweep.
            int node[4] = {static_cast<int>(k % nx), static_cast<int>((k / nx) % ny),
                           static_cast<int>((k / nx / ny) % nz), static_cast<int>(k / nx / ny / nz)};
            float delta[4] = {0, 0, 0, 0};
            if (NodeGradient(own, influence, node, delta,
                             [&](const float*) { return NodeDifferences(&copy, node, influence, delta) > 0; }))
                lastEvaluated[static_cast<std::size_t>(b)] = k;
            // Every node's delta is stored, including the bending-only delta of the inactive
            // nodes.
            for (int i = 0; i < d; ++i)
                result[static_cast<std::size_t>(k) * d + i] = delta[i];
        }
    });
    if (std::find(copyFailed.begin(), copyFailed.end(), 1) != copyFailed.end())
    {
        std::cerr << "error: the control-point gradient sweep cannot copy the deformation\n";
        return false;
    }
    // The highest evaluated index across all blocks is the last node that a sequential sweep would
    // have differenced.
    const std::int64_t last = *std::max_element(lastEvaluated.begin(), lastEvaluated.end());
    for (std::int64_t k = 0; k < nodes; ++k)
        ffd->SetOffsetOfCtrPnts(&result[static_cast<std::size_t>(k) * d], static_cast<int>(k % nx),
                                static_cast<int>((k / nx) % ny), static_cast<int>((k / nx / ny) % nz),
                                static_cast<int>(k / nx / ny / nz));
    // The position of the last node differenced, with no advance, as the
    // sweep on the deformation itself leaves it.
    if (last >= 0)
    {
        // Grid indices are converted to world, so the recorded position matches what the
        // sequential sweep leaves.
        float world[4] = {static_cast<float>(last % nx), static_cast<float>((last / nx) % ny),
                          static_cast<float>((last / nx / ny) % nz), static_cast<float>(last / nx / ny / nz)};
        own->GridToWorld(world);
        float zero[4] = {0, 0, 0, 0};
        SetPreComputeFFDsCurrPosition(world, zero);
    }
    return true;
}

void kvrMetricRMS::WarnAnalyticDeclined(const char* why)
{
    // The warning appears at most once per object, and only when the analytic mode was asked for.
    if (!m_bAnalyticFFDGradient || m_bAnalyticDeclineSaid)
        return;
    m_bAnalyticDeclineSaid = true;
    std::cerr << "warning: the analytic control-point gradient does not apply (" << why
              << "): the gradient is taken by central differences per node instead, which costs far more\n";
}

bool kvrMetricRMS::AnalyticSweep(kvrTransformFFDBase* own, kvrTransformFFDBase* ffd, kvrTransformFFDBase* influence,
                                 const char*& declined)
{
    const int D = own->GetDimension();
    int nx, ny, nz, nt;
    own->GetCtrGridSize(nx, ny, nz, nt);
    const DirectState s = GetDirectState<true>();
    // The sweep needs the reference gradient from the view and a single-frame grid, because the
    // node indices below ignore time.
    if (!s.refView.gradientReady || nt != 1)
    {
        declined = nt != 1 ? "the deformation spans more than one frame" : "the source has no intensity gradient";
        return false;
    }
    std::int64_t rows = 0;
    if (!SetUpSampleRows(rows))
    {
        declined = "the sampled region is not finite";
        return false;
    }
    // The world vector of a unit physical offset along each grid axis.
    float R[3][4] = {};
    {
        // Mapping a 100-unit offset and dividing by 100 gives each axis's world vector.
        // Subtracting the mapped origin removes the offset. For example, 100 physical units mapped
        // 50 world units along x gives R[0] = (0.5, 0, 0).
        const float L = 100.0f;
        float origin[4] = {0, 0, 0, 0};
        own->PhysicalToGrid(origin);
        own->GridToWorld(origin);
        for (int i = 0; i < D; ++i)
        {
            float e[4] = {0, 0, 0, 0};
            e[i] = L;
            own->PhysicalToGrid(e);
            own->GridToWorld(e);
            for (int j = 0; j < 4; ++j)
                R[i][j] = (e[j] - origin[j]) / L;
        }
    }
    const std::int64_t sx = static_cast<std::int64_t>(m_walkX.size());
    const std::int64_t nodes = static_cast<std::int64_t>(nx) * ny * nz;
    // Per node: the D sums of r B_k (grad . e_i), the sum of r^2, the count.
    const int A = D + 2;
    // Blocks of rows by the number of rows and of nodes alone (the same on
    // any number of threads), as many as the budget for their sums allows.
    const std::int64_t perBlock = nodes * A;
    // The blocks are capped by the memory budget, and at least one is allowed. For example, 1000
    // nodes with D = 3 need 5000 doubles, that is 40000 bytes, per block.
    const std::int64_t affordable =
        std::max<std::int64_t>(1, kAnalyticSumsBudget / static_cast<std::int64_t>(sizeof(double)) / perBlock);
    const int blocks =
        rows > 0 && sx > 0
            ? static_cast<int>(std::min<std::int64_t>(
                  kvr::FixedBlockCount(rows, (kMinPixelsPerPassBlock + sx - 1) / sx, kMaxAnalyticBlocks), affordable))
            : 0;
    // The buffer only grows, so it is reused across calls without reallocation.
    if (m_analyticSums.size() < static_cast<std::size_t>(blocks * perBlock))
        m_analyticSums.resize(static_cast<std::size_t>(blocks * perBlock));
    double* const sums = m_analyticSums.data();
    const ShortImage* maskTest = m_pMaskImageTest;
    const ShortImage* maskRef = m_pMaskImageRef;
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
        double* acc = sums + b * perBlock;
        // Each block clears its own slice, since an earlier call may have left sums there.
        std::fill(acc, acc + perBlock, 0.0);
        const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(b), blocks, rows);
        const std::int64_t end = kvr::FixedBlockBegin(static_cast<int>(b) + 1, blocks, rows);
        ForEachSampleOfRows(first, end, [&](const float* p) {
            float w[4] = {p[0], p[1], p[2], p[3]};
            s.testInfo->ImageToWorld(w);
            if (!MaskAdmitsWorldPoint(maskTest, w))
                return;
            float q[4] = {w[0], w[1], w[2], w[3]}, mid[4];
            s.MapWorld(w, q, mid);
            if (!MaskAdmitsWorldPoint(maskRef, q))
                return;
            s.refInfo->WorldToImage(q);
            if (!m_pImageRef->ShortImage::InsideImage(static_cast<const float*>(q)))
                return;
            const float a = s.testView.Sample(p[0], p[1], p[2], p[3]);
            float v = 0, g[4] = {0, 0, 0, 0};
            s.refView.SampleWithGradient(q, v, g);
            // r = test - reference, so a change of the reference value moves r in the opposite
            // direction.
            const double r = static_cast<double>(a) - v;
            // The reference gradient along each component's world vector.
            double gp[3] = {0, 0, 0};
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j)
                    gp[i] += static_cast<double>(g[j]) * R[i][j];
            // The nodes whose B-spline reaches the deformation's argument.
            float c[4] = {mid[0], mid[1], mid[2], mid[3]};
            own->WorldToGrid(c);
            int base[4];
            float u[4];
            // A point whose grid cell cannot be located adds to no node.
            if (!own->LocateGridCell(c, base, u))
                return;
            float W[3][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
            for (int i = 0; i < D; ++i)
            {
                // The cell's base node moves back by one, since the four B-spline nodes are base-1
                // .. base+2.
                --base[i]; // the first of the four nodes
                for (int k = 0; k < 4; ++k)
                    W[i][k] = kvr::BSplinei(k - 1, u[i]);
            }
            // In 2-D only one z layer is used, and W[2] = {1,0,0,0} keeps the z weight at 1.
            const int kzCount = D == 3 ? 4 : 1;
            for (int kz = 0; kz < kzCount; ++kz)
            {
                const int iz = base[2] + kz;
                // Nodes outside the grid are skipped, so samples near the border add only to the
                // nodes that exist.
                if (iz < 0 || iz >= nz)
                    continue;
                for (int ky = 0; ky < 4; ++ky)
                {
                    const int iy = base[1] + ky;
                    if (iy < 0 || iy >= ny)
                        continue;
                    const double wzy = static_cast<double>(W[2][kz]) * W[1][ky];
                    for (int kx = 0; kx < 4; ++kx)
                    {
                        const int ix = base[0] + kx;
                        if (ix < 0 || ix >= nx)
                            continue;
                        const double rw = r * wzy * W[0][kx];
                        double* n = acc + ((static_cast<std::int64_t>(iz) * ny + iy) * nx + ix) * A;
                        for (int i = 0; i < D; ++i)
                            n[i] += rw * gp[i];
                        // Squared residual and count are added per node that the sample reaches,
                        // so each node's mean covers only its support.
                        n[D] += r * r;
                        n[D + 1] += 1.0;
                    }
                }
            }
        });
    });
    // The blocks' sums in block order, into the first block's (spans of the
    // sums in parallel: every sum is added in the same order).
    if (blocks > 1)
    {
        // Spans split the sum index, not the blocks: each sum adds blocks 1..B-1 in order, into
        // block 0's slice.
        const int spans = kvr::FixedBlockCount(perBlock, kMinSumsPerSpan, kMaxSweepBlocks);
        kvr::ParallelFor(spans, [&](std::int64_t j) {
            const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(j), spans, perBlock);
            const std::int64_t end = kvr::FixedBlockBegin(static_cast<int>(j) + 1, spans, perBlock);
            for (int b = 1; b < blocks; ++b)
            {
                const double* src = sums + b * perBlock;
                for (std::int64_t k = first; k < end; ++k)
                    sums[k] += src[k];
            }
        });
    }
    for (std::int64_t k = 0; k < nodes; ++k)
    {
        int node[4] = {static_cast<int>(k % nx), static_cast<int>((k / nx) % ny), static_cast<int>(k / nx / ny), 0};
        float delta[4] = {0, 0, 0, 0};
        NodeGradient(own, influence, node, delta, [&](const float* h) {
            const double* n = blocks > 0 ? sums + k * A : nullptr;
            const double count = n != nullptr ? n[D + 1] : 0.0;
            // The components with a positive step, as the differences take them.
            if (h != nullptr && count > 0 && n[D] > 0)
            {
                // The derivative of -sqrt(S/n) is (1/(n*sqrt(S/n))) * sum of r*B*gp, because dr =
                // -grad . B * R. For example, n = 4, S = 16 and a sum of 8 give 8 / (4*2) = 1.
                const double scale = 1.0 / (count * std::sqrt(n[D] / count));
                // h is null without influence, so the influence's dimension is read only when it
                // exists.
                for (int i = 0; i < D && i < influence->GetDimension(); ++i)
                    if (h[i] > 0)
                        delta[i] = static_cast<float>(n[i] * scale);
            }
            return count > 0;
        });
        // Every node is written, including those left at zero or with the bending delta only.
        ffd->SetOffsetOfCtrPnts(delta, node[0], node[1], node[2], 0);
    }
    return true;
}

template <class Evaluate>
bool kvrMetricRMS::NodeGradient(kvrTransformFFDBase* own, kvrTransformFFDBase* influence, int* idx, float* delta,
                                Evaluate&& evaluate)
{
    float* status = influence != nullptr ? influence->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]) : nullptr;
    // An influence status at or below 1e-20 marks the node inactive. It then receives only the
    // weighted bending-energy derivative and is reported as not evaluated.
    if (influence != nullptr && !(status[0] > 1e-20f))
    {
        GetWeightedBendingEnergyDerivative(delta, idx);
        return false;
    }
    // A node no sample reaches is switched off for the next sweeps.
    if (!evaluate(static_cast<const float*>(status)) && influence != nullptr)
        status[0] = 0;
    // The penalty is added after the evaluation, onto the delta that it filled.
    AddFiniteDiffPenaltyByFFDGrid(delta, own, idx, influence);
    return true;
}
