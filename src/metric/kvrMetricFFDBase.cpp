/*
 * Supplies the free-form-deformation side of a metric: a bending-energy penalty on the
 * control-point grid with its analytic derivative, and per-control-point central-difference
 * gradients of the metric. It works through m_pMetricBase, whose transformation must be a
 * free-form deformation. InitMetricFFDConstant must run first to create two zeroed grids of that
 * layout, which AddAllCtrPntOnTargetForceForBendingEnergy then fills with the weighted, negated
 * bending derivative. A gradient sweep differences each node by nudging its control point. It
 * records the nudge as a displacement advance through SetPreComputeFFDsCurrPosition before each
 * GetValueByFFDGrid call, and adds the stored constant to the node's result. BendingStencil holds
 * the stencil weights shared by the energy and its derivative.
 */
#include "kvrMetricFFDBase.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "kvrImageModelingLinearT.h"
#include "kvrMathUtils.h"
#include "kvrMetricBase.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformUtils.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeFFD = "_FFD_";

// The second-derivative stencils of the bending energy for one mode: the
// weight of the neighbour at offset (a, b, c) for each derivative type, the
// type's coefficient in the energy and its spacing divisor.
struct BendingStencil
{
    int types = 0;      // 6 (3-D) or 3 (xx, yy, xy)
    int components = 0; // offset components entering the energy
    // Range of the third-axis offset c: -1..1 for a full 3-D stencil, only 0 for 2-D and
    // multi-slice grids.
    int cFrom = 0, cTo = 0;
    // W[type][a+1][b+1][c+1] is the product, over the axes, of basis values or their first or
    // second derivatives for the neighbour at offset (a, b, c).
    float W[6][3][3][3] = {};
    float coefficient[6] = {};
    float divisor[6] = {};
    // Number of grid cells, the divisor that turns the summed energy into a mean; a 5x5x5 grid
    // gives 64.
    long double N = 0;

    // False for a dimension other than 2 or 3.
    bool Build(const kvrTransformFFDBase& ffd, bool multiSlice)
    {
        const int d = ffd.GetDimension();
        if (d != 2 && d != 3)
            return false;
        int nx, ny, nz, nt;
        ffd.GetCtrGridSize(nx, ny, nz, nt);
        float sx, sy, sz, st;
        ffd.GetCtrGridSpacing(sx, sy, sz, st);
        // Each divisor is a product of two control-grid spacings divided by 100, so with spacing
        // 10 on every axis every divisor is 1.
        const float cxx = sx * sx / 100, cyy = sy * sy / 100, czz = sz * sz / 100;
        const float cxy = sx * sy / 100, cyz = sy * sz / 100, cxz = sx * sz / 100;
        float B[3], D1[3], D2[3];
        for (int a = 0; a < 3; ++a)
        {
            // The cubic B-spline and its first and second derivatives, evaluated at a node (u = 0)
            // for the neighbours at offsets -1, 0 and 1.
            B[a] = kvr::BSplinei(a - 1, 0.0f);
            D1[a] = kvr::DerivativeOfBSplinei(a - 1, 0.0f);
            D2[a] = kvr::SecondDerivativeOfBSplinei(a - 1, 0.0f);
        }
        // A multi-slice 3-D grid keeps three displacement components but uses only the in-plane
        // types xx, yy and xy, with no neighbours across slices.
        const bool full = (d == 3 && !multiSlice);
        types = full ? 6 : 3;
        components = (d == 3) ? 3 : 2;
        cFrom = full ? -1 : 0;
        cTo = full ? 1 : 0;
        // The factor of the third axis: its own basis in 3-D, B(0) in a slice
        // of a 3-D grid, nothing in 2-D.
        const auto third = [&](const float* basis, int c) {
            if (full)
                return basis[c + 1];
            return d == 3 ? B[1] : 1.0f;
        };
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                for (int c = cFrom; c <= cTo; ++c)
                {
                    float* w[6];
                    for (int k = 0; k < 6; ++k)
                        w[k] = &W[k][a + 1][b + 1][c + 1];
                    if (full)
                    {
                        *w[0] = D2[a + 1] * B[b + 1] * B[c + 1];
                        *w[1] = B[a + 1] * D2[b + 1] * B[c + 1];
                        *w[2] = B[a + 1] * B[b + 1] * D2[c + 1];
                        *w[3] = D1[a + 1] * D1[b + 1] * B[c + 1];
                        *w[4] = B[a + 1] * D1[b + 1] * D1[c + 1];
                        *w[5] = D1[a + 1] * B[b + 1] * D1[c + 1];
                    }
                    else if (d == 3)
                    {
                        *w[0] = D2[a + 1] * B[b + 1] * third(B, c);
                        *w[1] = B[a + 1] * D2[b + 1] * third(B, c);
                        *w[2] = D1[a + 1] * D1[b + 1] * third(B, c);
                    }
                    else
                    {
                        *w[0] = D2[a + 1] * B[b + 1];
                        *w[1] = B[a + 1] * D2[b + 1];
                        *w[2] = D1[a + 1] * D1[b + 1];
                    }
                }
        if (full)
        {
            const float div[6] = {cxx, cyy, czz, cxy, cyz, cxz};
            // Cross derivatives appear twice in the sum of squared second derivatives, hence
            // coefficient 2.
            const float coef[6] = {1, 1, 1, 2, 2, 2};
            for (int k = 0; k < 6; ++k)
            {
                divisor[k] = div[k];
                coefficient[k] = coef[k];
            }
        }
        else
        {
            const float div[3] = {cxx, cyy, cxy};
            const float coef[3] = {1, 1, 2};
            for (int k = 0; k < 3; ++k)
            {
                divisor[k] = div[k];
                coefficient[k] = coef[k];
            }
        }
        // Cells, not nodes, are counted: a 3-D grid with nz = 1 yields N = 0, which both callers
        // treat as having no energy.
        N = (d == 3) ? static_cast<long double>(nx - 1) * (ny - 1) * (nz - 1)
                     : static_cast<long double>(nx - 1) * (ny - 1);
        return true;
    }
};

const char* kNot2Or3 = "error: kvrMetricFFDBase::GetBendingEnergy has not implement 1D or 4D\n";

// Whether two deformations have the same grid sizes and dimension.
bool SameGrid(const kvrTransformFFDBase* a, const kvrTransformFFDBase* b)
{
    // A null first grid never matches; the comparison itself is left to SameControlGrid.
    return a != nullptr && a->SameControlGrid(b);
}

void ReportControlPointOutOfRange(const int* idx)
{
    std::cerr << "error: control point out of range";
    // The indices are printed without separators.
    if (idx)
        std::cerr << idx[0] << idx[1] << idx[2] << idx[3];
    std::cerr << "\n";
}

// A zeroed copy of a deformation (of its own class), or null.
kvrTransformFFDBase* ZeroedCopy(const kvrTransformFFDBase* ffd)
{
    kvrTransformBase* copy = nullptr;
    ffd->CloneTo(copy);
    if (copy == nullptr)
        return nullptr;
    // A clone that is not a free-form deformation is discarded, so the static_cast below only ever
    // sees deformation classes.
    if (!kvr::IsFFDTransform(copy))
    {
        delete copy;
        return nullptr;
    }
    copy->SetTransformPara(0);
    return static_cast<kvrTransformFFDBase*>(copy);
}
} // namespace

kvrMetricFFDBase::kvrMetricFFDBase()
    : m_pMetricBase(nullptr), m_pCtrPntDerivativeConst(nullptr), m_pCtrPntBendingForce(nullptr),
      m_fWeightFFDBendingEnergy(0), m_bUsingFFDsSubVolume(false), m_bMultiSliceFFD(false)
{
    for (int i = 0; i < 4; ++i)
    {
        m_fFFDsCurrPosition[i] = 0;
        m_fFFDsDisplacementAdvance[i] = 0;
    }
}

kvrMetricFFDBase::~kvrMetricFFDBase()
{
    // Both grids are owned by this object and are created by InitMetricFFDConstant or CloneTo.
    delete m_pCtrPntDerivativeConst;
    delete m_pCtrPntBendingForce;
    m_pCtrPntDerivativeConst = nullptr;
    m_pCtrPntBendingForce = nullptr;
}

std::string kvrMetricFFDBase::GetMetricType() const { return kTypeFFD; }

bool kvrMetricFFDBase::SetWeightFFDBendingEnergy(float weight)
{
    m_fWeightFFDBendingEnergy = weight;
    return true;
}
float kvrMetricFFDBase::GetWeightFFDBendingEnergy() const { return m_fWeightFFDBendingEnergy; }
void kvrMetricFFDBase::SetUsingFFDsSubVolume(bool on) { m_bUsingFFDsSubVolume = on; }
bool kvrMetricFFDBase::GetUsingFFDsSubVolume() const { return m_bUsingFFDsSubVolume; }
bool kvrMetricFFDBase::GetMultiSliceFFD() const { return m_bMultiSliceFFD; }
void kvrMetricFFDBase::SetMultiSliceFFD(bool on) { m_bMultiSliceFFD = on; }
kvrTransformFFDBase* kvrMetricFFDBase::GetCtrPntDerivativeConst() { return m_pCtrPntDerivativeConst; }

// `who` only names the caller in the error message; null is returned without a metric base,
// without a transformation, or for a transformation that is not a deformation.
kvrTransformFFDBase* kvrMetricFFDBase::GetMetricFFD(const char* who) const
{
    kvrTransformBase* t = m_pMetricBase ? m_pMetricBase->GetTransform() : nullptr;
    if (t == nullptr)
    {
        std::cerr << "error: transform not set in metricffdbase\n";
        return nullptr;
    }
    if (!kvr::IsFFDTransform(t))
    {
        std::cerr << "error: " << who << " needs a free-form deformation, not a transformation of type "
                  << t->GetTransformType() << "\n";
        return nullptr;
    }
    return static_cast<kvrTransformFFDBase*>(t);
}

kvrMetricFFDBase* kvrMetricFFDBase::CloneTo(kvrMetricFFDBase*& target)
{
    // A null target is not allocated here, and copying into itself does nothing.
    if (target == nullptr || target == this)
        return target;
    target->SetWeightFFDBendingEnergy(m_fWeightFFDBendingEnergy);
    target->m_bUsingFFDsSubVolume = m_bUsingFFDsSubVolume;
    kvrTransformFFDBase* const* mine[2] = {&m_pCtrPntDerivativeConst, &m_pCtrPntBendingForce};
    kvrTransformFFDBase** theirs[2] = {&target->m_pCtrPntDerivativeConst, &target->m_pCtrPntBendingForce};
    for (int k = 0; k < 2; ++k)
    {
        if (*mine[k] == nullptr)
            continue;
        kvrTransformBase* copy = *theirs[k];
        // The target's existing grid is handed to CloneTo for reuse; if cloning fails, the target
        // keeps its previous grid.
        if ((*mine[k])->CloneTo(copy) == nullptr)
            continue;
        *theirs[k] = static_cast<kvrTransformFFDBase*>(copy);
    }
    // Without a metric base all four position and advance components are copied; otherwise only as
    // many as the metric's dimension, clamped to 0..4.
    int n = m_pMetricBase ? m_pMetricBase->GetDimension() : 4;
    n = (n < 0) ? 0 : (n > 4 ? 4 : n);
    for (int i = 0; i < n; ++i)
    {
        target->m_fFFDsCurrPosition[i] = m_fFFDsCurrPosition[i];
        target->m_fFFDsDisplacementAdvance[i] = m_fFFDsDisplacementAdvance[i];
    }
    target->m_bMultiSliceFFD = m_bMultiSliceFFD;
    return target;
}

bool kvrMetricFFDBase::InitMetricFFDConstant()
{
    const kvrTransformFFDBase* ffd = GetMetricFFD("the control-point grids of the metric");
    if (ffd == nullptr)
        return false;
    kvrTransformFFDBase* a = ZeroedCopy(ffd);
    kvrTransformFFDBase* b = ZeroedCopy(ffd);
    if (a == nullptr || b == nullptr)
    {
        delete a;
        delete b;
        std::cerr << "error: can not copy the free-form deformation for the control-point grids\n";
        return false;
    }
    // The old grids are replaced only after both new ones exist, so a failure leaves the previous
    // pair intact; replacing them also clears any force accumulated in the derivative constant.
    delete m_pCtrPntDerivativeConst;
    delete m_pCtrPntBendingForce;
    m_pCtrPntDerivativeConst = a;
    m_pCtrPntBendingForce = b;
    return true;
}

// Mean over the grid cells of the weighted squared second derivatives of each displacement
// component; -1 signals a null grid, an unsupported dimension or fewer than one cell.
long double kvrMetricFFDBase::GetBendingEnergy(kvrTransformFFDBase* ffd)
{
    if (ffd == nullptr)
        return -1;
    BendingStencil s;
    if (!s.Build(*ffd, m_bMultiSliceFFD))
    {
        std::cerr << kNot2Or3;
        return -1;
    }
    if (s.N < 1)
        return -1;
    int nx, ny, nz, nt;
    ffd->GetCtrGridSize(nx, ny, nz, nt);
    // A 2-D grid is walked with a single z layer, whatever nz reports.
    if (ffd->GetDimension() == 2)
        nz = 1;
    long double E = 0;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k)
                for (int m = 0; m < s.components; ++m)
                {
                    long double S[6] = {0, 0, 0, 0, 0, 0};
                    for (int a = -1; a <= 1; ++a)
                        for (int b = -1; b <= 1; ++b)
                            for (int c = s.cFrom; c <= s.cTo; ++c)
                            {
                                // A neighbour for which no control point is returned contributes
                                // nothing; only the t = 0 layer is read.
                                const float* P = ffd->GetCtrPntsWithCheck(i + a, j + b, k + c, 0);
                                if (P == nullptr)
                                    continue;
                                for (int t = 0; t < s.types; ++t)
                                    S[t] += s.W[t][a + 1][b + 1][c + 1] * P[m];
                            }
                    for (int t = 0; t < s.types; ++t)
                    {
                        // With S = 2 and divisor 1 for a cross type, the term adds 2 * 2 * 2 = 8.
                        const long double r = S[t] / s.divisor[t];
                        E += s.coefficient[t] * r * r;
                    }
                }
    return E / s.N;
}

// Writes into `target` the derivative of GetBendingEnergy with respect to each node's displacement
// components; `target` must share the deformation's grid, and only the first `components` entries
// of each of its nodes are written.
bool kvrMetricFFDBase::ComputeCtrPntOnTargetForceForBendingEnergy(kvrTransformFFDBase* ffd,
                                                                 kvrTransformFFDBase* target)
{
    if (ffd == nullptr || target == nullptr)
        return false;
    BendingStencil s;
    if (!s.Build(*ffd, m_bMultiSliceFFD))
    {
        std::cerr << kNot2Or3;
        return false;
    }
    // A single node along a used axis: no energy to differentiate.
    if (s.N < 1)
        return false;
    if (!SameGrid(ffd, target))
        return false;
    int nx, ny, nz, nt;
    ffd->GetCtrGridSize(nx, ny, nz, nt);
    if (ffd->GetDimension() == 2)
        nz = 1;
    const int C = s.components, T = s.types;
    // G holds T*C floats per node, ordered by node, then type, then component.
    const size_t nodes = static_cast<size_t>(nx) * ny * nz;
    // Pass 1: per node, type and component, the derivative of the node's
    // energy terms with respect to the stencil sums.
    std::vector<float> G(nodes * T * C, 0.0f);
    const auto at = [&](int x, int y, int z) { return (static_cast<size_t>(z) * ny + y) * nx + x; };
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                for (int m = 0; m < C; ++m)
                {
                    float S[6] = {0, 0, 0, 0, 0, 0};
                    for (int a = -1; a <= 1; ++a)
                        for (int b = -1; b <= 1; ++b)
                            for (int c = s.cFrom; c <= s.cTo; ++c)
                            {
                                const float* P = ffd->GetCtrPntsDisplacement(x + a, y + b, z + c, 0);
                                for (int t = 0; t < T; ++t)
                                    S[t] += s.W[t][a + 1][b + 1][c + 1] * P[m];
                            }
                    float* g = &G[(at(x, y, z) * T) * C];
                    for (int t = 0; t < T; ++t)
                        g[t * C + m] = 2.0f * s.coefficient[t] * S[t] / (s.divisor[t] * s.divisor[t]);
                }
    // Pass 2: each node collects the derivatives of the nodes whose stencils
    // reach it (the stencils are symmetric under reversing the offset).
    const float invN = static_cast<float>(1.0L / s.N);
    std::vector<float> F(C);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
            {
                for (int m = 0; m < C; ++m)
                    F[m] = 0;
                for (int a = -1; a <= 1; ++a)
                    for (int b = -1; b <= 1; ++b)
                        for (int c = s.cFrom; c <= s.cTo; ++c)
                        {
                            const int u = x + a, v = y + b, w = z + c;
                            if (u < 0 || v < 0 || w < 0 || u >= nx || v >= ny || w >= nz)
                                continue;
                            const float* g = &G[(at(u, v, w) * T) * C];
                            for (int m = 0; m < C; ++m)
                                for (int t = 0; t < T; ++t)
                                    F[m] += g[t * C + m] * s.W[t][a + 1][b + 1][c + 1];
                        }
                // Dividing by N at the end matches the mean taken by GetBendingEnergy.
                float* out = target->GetCtrPntsWithCheck(x, y, z, 0);
                if (out == nullptr)
                    return false;
                for (int m = 0; m < C; ++m)
                    out[m] = F[m] * invN;
            }
    return true;
}

// Must follow InitMetricFFDConstant for the current grid layout: the derivative constant
// accumulates the weighted force with +=, while the bending grid is overwritten with it.
bool kvrMetricFFDBase::AddAllCtrPntOnTargetForceForBendingEnergy()
{
    if (m_pMetricBase == nullptr)
    {
        std::cerr << "error: inherit kvrMetricFFDBase class should set metricbase\n";
        return false;
    }
    kvrTransformFFDBase* ffd = GetMetricFFD("the bending force");
    if (ffd == nullptr)
        return false;
    if (!SameGrid(ffd, m_pCtrPntDerivativeConst) || !SameGrid(ffd, m_pCtrPntBendingForce))
    {
        std::cerr << "error: kvrMetricFFDBase control-point grids do not match the deformation; "
                     "initialise them first\n";
        return false;
    }
    // The force is computed into a zeroed scratch copy, so the deformation itself is never
    // written.
    std::unique_ptr<kvrTransformFFDBase> temporary(ZeroedCopy(ffd));
    if (!temporary || !ComputeCtrPntOnTargetForceForBendingEnergy(ffd, temporary.get()))
    {
        std::cerr << "error: kvrMetricFFDBase compute control point driving force!\n";
        return false;
    }
    int nx, ny, nz, nt;
    ffd->GetCtrGridSize(nx, ny, nz, nt);
    // Only components present in both the metric and the deformation are touched.
    int n = m_pMetricBase->GetDimension();
    if (n > ffd->GetDimension())
        n = ffd->GetDimension();
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
            {
                const float* force = temporary->GetCtrPntsWithCheck(x, y, z, 0);
                float* constant = m_pCtrPntDerivativeConst->GetCtrPntsWithCheck(x, y, z, 0);
                float* bending = m_pCtrPntBendingForce->GetCtrPntsWithCheck(x, y, z, 0);
                for (int i = 0; i < n; ++i)
                {
                    // The force enters negated and scaled by the bending weight; a weight of 0
                    // leaves the constant unchanged and stores zeros in the bending grid.
                    const float f = -force[i] * m_fWeightFFDBendingEnergy;
                    constant[i] += f;
                    bending[i] = f;
                }
            }
    return true;
}

// Copies one node's stored weighted bending force into `out`; returns 1, or -1 for a missing grid,
// argument or node. The sweep uses it for nodes it does not difference.
int kvrMetricFFDBase::GetWeightedBendingEnergyDerivative(float* out, int* idx)
{
    if (m_pCtrPntBendingForce == nullptr || out == nullptr || idx == nullptr)
        return -1;
    const float* node = m_pCtrPntBendingForce->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]);
    if (node == nullptr)
        return -1;
    for (int i = 0; i < m_pCtrPntBendingForce->GetDimension(); ++i)
        out[i] = node[i];
    return 1;
}

// Adds the node's derivative constant, which holds the weighted bending force, to a
// finite-difference result; -1 when the parameter counts differ or the node is missing, with delta
// left unchanged.
int kvrMetricFFDBase::AddFiniteDiffPenaltyByFFDGrid(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                                    kvrTransformFFDBase* /*step*/)
{
    if (m_pCtrPntDerivativeConst == nullptr || ffd == nullptr || delta == nullptr || idx == nullptr ||
        m_pCtrPntDerivativeConst->GetNoParameters() != ffd->GetNoParameters())
        return -1;
    const float* node = m_pCtrPntDerivativeConst->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]);
    if (node == nullptr)
        return -1;
    int n = ffd->GetDimension();
    if (n > m_pCtrPntDerivativeConst->GetDimension())
        n = m_pCtrPntDerivativeConst->GetDimension();
    for (int i = 0; i < n; ++i)
        delta[i] += node[i];
    return 1;
}

// ---------------------------------------------------------------------------
// Per-control-point finite differences
// ---------------------------------------------------------------------------

void kvrMetricFFDBase::SetPreComputeFFDsCurrPosition(float* position, float* advance)
{
    for (int i = 0; i < 4; ++i)
    {
        if (position)
            m_fFFDsCurrPosition[i] = position[i];
        if (advance)
            m_fFFDsDisplacementAdvance[i] = advance[i];
    }
    // The stored advance is projected in place from physical into the test image's world axes, so
    // callers pass physical displacements; without a test image it stays as given.
    kvrImageDataT<short>* test = m_pMetricBase ? m_pMetricBase->GetTestImage() : nullptr;
    if (test != nullptr)
        test->GetImageInfo()->ProjectPhysVectorToWorldCoordinate(
            m_fFFDsDisplacementAdvance[0], m_fFFDsDisplacementAdvance[1], m_fFFDsDisplacementAdvance[2]);
}

// region[0..3] receives the lower corner and region[4..7] the upper corner of the node's support
// in test-image index coordinates, with the upper bounds exclusive.
bool kvrMetricFFDBase::GetFFDControlPointSupportVolumeTest(float* region, const int* idx) const
{
    const int d = m_pMetricBase ? m_pMetricBase->GetDimension() : 0;
    const int dim = d < 0 ? 0 : (d > 4 ? 4 : d);
    // A node's support spans two grid cells on each side, and the sub-volume option halves that:
    // for node index 4 this gives grid indices 2..6, or 3..5.
    const float h = m_bUsingFFDsSubVolume ? 1.0f : 2.0f;
    float from[4], to[4];
    for (int i = 0; i < 4; ++i)
    {
        from[i] = static_cast<float>(idx[i]) - (i < dim ? h : 0.0f);
        to[i] = static_cast<float>(idx[i]) + (i < dim ? h : 0.0f);
        region[i] = from[i];
        region[i + 4] = to[i];
    }
    const kvrTransformFFDBase* ffd = GetMetricFFD("the support region of a control point");
    if (ffd == nullptr)
        return false;
    const kvrImageDataT<short>* test = m_pMetricBase->GetTestImage();
    // An affine applied before the deformation (the metric's forward-composed
    // transformation) carries each target point into the grid's world: the
    // node's support in the target is the box's image under the affine's
    // inverse, bounded here by the images of the box's corners.
    const kvrTransformBase* pre = m_pMetricBase->GetForwardComposedTransform();
    if (test != nullptr && kvr::IsExactlyAffTransform(pre))
    {
        float lo[4], hi[4];
        // 2^dim corners, at most 8: a 3-D box has eight and a 2-D one four; a fourth axis keeps
        // its lower bound.
        const int corners = 1 << (dim < 3 ? dim : 3);
        for (int c = 0; c < corners; ++c)
        {
            float g[4] = {from[0], from[1], from[2], from[3]};
            for (int i = 0; i < 3 && i < dim; ++i)
                if (c & (1 << i))
                    g[i] = to[i];
            float w[4], q[4];
            ffd->GridToWorld(g);
            pre->InverseTransformWorld(g, w);
            for (int i = 0; i < 4; ++i)
                q[i] = w[i];
            test->WorldToImage(q);
            for (int i = 0; i < 4; ++i)
            {
                lo[i] = c == 0 ? q[i] : std::min(lo[i], q[i]);
                hi[i] = c == 0 ? q[i] : std::max(hi[i], q[i]);
            }
        }
        for (int i = 0; i < 4; ++i)
        {
            from[i] = lo[i];
            to[i] = hi[i];
        }
    }
    else
    {
        // Without an exact affine, only the two opposite corners are carried through the
        // deformation's grid-to-world map and the test image's world-to-image map.
        ffd->GridToWorld(from);
        ffd->GridToWorld(to);
        if (test == nullptr)
        {
            for (int i = 0; i < 4; ++i)
            {
                region[i] = from[i];
                region[i + 4] = to[i];
            }
            // With no test image the region is left in world coordinates and false is returned.
            return false;
        }
        test->WorldToImage(from);
        test->WorldToImage(to);
    }
    // A mapping that flips an axis yields reversed bounds, and swapping restores from <= to.
    for (int i = 0; i < dim; ++i)
        if (from[i] > to[i])
        {
            const float s = from[i];
            from[i] = to[i];
            to[i] = s;
        }
    float lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
    // Clipping applies only when the metric reports an inner test region; a support lying wholly
    // outside it ends with from above to, which leaves an empty box.
    if (m_pMetricBase->GetInnerRoiTest(lo, hi))
        for (int i = 0; i < dim; ++i)
        {
            if (lo[i] > from[i])
                from[i] = lo[i];
            if (hi[i] < to[i])
                to[i] = hi[i];
            // An axis on which the test region is a single position (a slice
            // stored as a volume) is sampled once there, as the axes the
            // metric does not walk: the strict upper bound would leave no
            // sample at all.
            if (lo[i] == hi[i] && from[i] == to[i])
                to[i] = from[i] + 1.0f;
        }
    // The axes the metric does not walk are sampled once, at index 0.
    for (int i = dim; i < 4; ++i)
    {
        from[i] = 0.0f;
        to[i] = 1.0f;
    }
    for (int i = 0; i < 4; ++i)
    {
        region[i] = from[i];
        region[i + 4] = to[i];
    }
    return true;
}

// Integer variant: reads each component's stored coordinate image at the nearest pixel and adds
// the node's advance, scaled by the tensor-product B-spline weight at (u, v, w).
void kvrMetricFFDBase::TransformPointToWorldPlusDisplacementAdvanceByBsplineFFDs(kvrImageDataT<float>* images, int n,
                                                                                int x, int y, int z, int t, float u,
                                                                                float v, float w, float* out)
{
    // The weight of the node at this point; if any factor is zero, the stored coordinate is
    // returned without any advance.
    const float W = kvr::BSpline(u) * kvr::BSpline(v) * kvr::BSpline(w);
    for (int i = 0; i < n && i < 4; ++i)
        out[i] = images[i].GetPixelGreyscaleClosest(x, y, z, t) + W * m_fFFDsDisplacementAdvance[i];
}

void kvrMetricFFDBase::TransformPointToWorldPlusDisplacementAdvanceByBsplineFFDs(kvrImageDataT<float>* images, int n,
                                                                                float x, float y, float z, float t,
                                                                                float u, float v, float w, float* out)
{
    const float W = kvr::BSpline(u) * kvr::BSpline(v) * kvr::BSpline(w);
    // The float variant reads the same images by bounds-checked linear interpolation, rebinding a
    // single model for each component.
    kvrImageModelingLinearT<float, float> model;
    for (int i = 0; i < n && i < 4; ++i)
    {
        model.SetImage(&images[i]);
        out[i] = model.GetPixelFloatValueWithCheck(x, y, z, t) + W * m_fFFDsDisplacementAdvance[i];
    }
}

// Only the weighted advance, with no coordinate image read.
void kvrMetricFFDBase::DisplacementAdvanceByBsplineFFDsUsingPreComputedWorld(int n, float u, float v, float w,
                                                                            float* out)
{
    const float W = kvr::BSpline(u) * kvr::BSpline(v) * kvr::BSpline(w);
    for (int i = 0; i < n && i < 4; ++i)
        out[i] = W * m_fFFDsDisplacementAdvance[i];
}

// For each component with a positive step, evaluates `value` with the node moved by +h and by -h
// and stores (F - G) / 2h; for example h = 0.5, F = 3 and G = 1 give 2.
int kvrMetricFFDBase::CentralDifferences(kvrTransformFFDBase* moved, const int* idx, kvrTransformFFDBase* step,
                                         float* delta, const MovedNodeValue& value)
{
    float* P = moved->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]);
    const float* h = step != nullptr ? step->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]) : nullptr;
    int components = moved->GetDimension();
    if (h != nullptr && step->GetDimension() < components)
        components = step->GetDimension();
    int count = 0;
    // Nothing is written and 0 is returned when the node or its step is missing.
    for (int i = 0; P != nullptr && h != nullptr && i < components; ++i)
    {
        // Components with a zero, negative or NaN step keep their previous delta.
        if (!(h[i] > 0))
            continue;
        const float saved = P[i];
        // Local values start at 0: an evaluation that fails without setting
        // its value adds nothing.
        long double F = 0, G = 0;
        P[i] = saved + h[i];
        // The returned count is that of the last evaluation, not a total.
        count = value(i, h[i], F);
        P[i] = saved - h[i];
        count = value(i, -h[i], G);
        // The node is restored before the next component, so each difference moves one component
        // only.
        P[i] = saved;
        // The divisor is formed in long double from the float step, so h + h adds no float
        // rounding.
        delta[i] = static_cast<float>((F - G) / (static_cast<long double>(h[i]) + h[i]));
    }
    return count;
}

// Central-difference gradient of the metric with respect to one node, plus the stored derivative
// constant; returns -1 for a missing node.
int kvrMetricFFDBase::GetDeltaCostFunctionForFFDGrid(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                                     kvrTransformFFDBase* step)
{
    float* P = (ffd && idx) ? ffd->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]) : nullptr;
    if (P == nullptr)
    {
        ReportControlPointOutOfRange(idx);
        return -1;
    }
    float world[4] = {static_cast<float>(idx[0]), static_cast<float>(idx[1]), static_cast<float>(idx[2]),
                      static_cast<float>(idx[3])};
    // The node's grid index is turned into its world position, which is passed on as the current
    // position along with each advance.
    ffd->GridToWorld(world);
    float advance[4] = {0, 0, 0, 0};
    SetPreComputeFFDsCurrPosition(world, advance);
    if (glbVerboseOutput > 2)
        std::cout << "debug: \t\t\t ctr pnt (" << idx[0] << "," << idx[1] << "," << idx[2] << ")\n";
    // The lambda sets only the moved component's advance to plus or minus h, so the recorded
    // displacement equals the step applied to the node.
    const int count = CentralDifferences(ffd, idx, step, delta, [&](int i, float move, long double& value) {
        advance[i] = move;
        SetPreComputeFFDsCurrPosition(world, advance);
        const int n = GetValueByFFDGrid(value, idx);
        if (glbVerboseOutput > 2)
            std::cout << ", with dim " << i << (move > 0 ? " forward is " : " backward is ") << value;
        advance[i] = 0;
        return n;
    });
    if (glbVerboseOutput > 2)
        std::cout << "\n";
    // Each evaluation leaves its component's advance at 0 again.
    SetPreComputeFFDsCurrPosition(world, advance);
    // Added after differencing; its result is ignored, so a mismatched constant leaves the metric
    // gradient as it is.
    AddFiniteDiffPenaltyByFFDGrid(delta, ffd, idx, step);
    return count;
}

// Differences along one direction `dir`: all components move together by h * dir, using only the
// first step component, and the scalar derivative g is spread back as g * dir[k]. Returns 0, with
// delta unchanged, when the node, step or direction is missing or the step is not positive.
int kvrMetricFFDBase::GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector(float* delta, kvrTransformFFDBase* ffd,
                                                                        int* idx, kvrTransformFFDBase* step, float* dir)
{
    float* P = (ffd && idx) ? ffd->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]) : nullptr;
    if (P == nullptr)
    {
        ReportControlPointOutOfRange(idx);
        return 0;
    }
    const float* hs = step ? step->GetCtrPntsWithCheck(idx[0], idx[1], idx[2], idx[3]) : nullptr;
    if (hs == nullptr || dir == nullptr || !(hs[0] > 0))
        return 0;
    const float h = hs[0];
    const int d = ffd->GetDimension() < 4 ? ffd->GetDimension() : 4;
    float world[4] = {static_cast<float>(idx[0]), static_cast<float>(idx[1]), static_cast<float>(idx[2]),
                      static_cast<float>(idx[3])};
    ffd->GridToWorld(world);
    float saved[4] = {0, 0, 0, 0}, advance[4] = {0, 0, 0, 0};
    for (int i = 0; i < d; ++i)
    {
        saved[i] = P[i];
        P[i] = saved[i] + h * dir[i];
        advance[i] = h * dir[i];
    }
    SetPreComputeFFDsCurrPosition(world, advance);
    long double F = 0, G = 0;
    GetValueByFFDGrid(F, idx);
    for (int i = 0; i < d; ++i)
    {
        P[i] = saved[i] - h * dir[i]; // rounded once, as the plus position (see CentralDifferences)
        advance[i] = -h * dir[i];
    }
    SetPreComputeFFDsCurrPosition(world, advance);
    const int count = GetValueByFFDGrid(G, idx);
    for (int i = 0; i < d; ++i)
    {
        P[i] = saved[i];
        advance[i] = 0;
    }
    SetPreComputeFFDsCurrPosition(world, advance);
    // The bending constant is not added here, unlike in GetDeltaCostFunctionForFFDGrid.
    const float g = static_cast<float>((F - G) / (static_cast<long double>(h) + h));
    for (int k = 0; k < d; ++k)
        delta[k] = g * dir[k];
    return count;
}

// Computes every node's gradient into `ffd`, which must have the layout of the metric's
// deformation. `influence` serves as both the step grid and a mask: nodes whose first step
// component is at most 1e-20 receive only the stored bending force.
bool kvrMetricFFDBase::AdjustDeltaCostUsingInfluence(kvrTransformFFDBase* ffd, kvrTransformFFDBase* influence)
{
    kvrTransformFFDBase* own = GetMetricFFD("the control-point gradient sweep");
    if (own == nullptr)
        return false;
    if (ffd == nullptr || !kvr::IsFFDTransform(ffd) || !SameGrid(own, ffd) ||
        (influence != nullptr && (!kvr::IsFFDTransform(influence) || !SameGrid(own, influence))))
    {
        std::cerr << "error: the control-point gradient sweep needs gradient and step grids of the deformation's "
                     "layout\n";
        return false;
    }
    int nx, ny, nz, nt;
    own->GetCtrGridSize(nx, ny, nz, nt);
    const int d = own->GetDimension() < 4 ? own->GetDimension() : 4;
    // Every node is differenced on the deformation as it stands; the results
    // are written once the sweep is done.
    std::vector<float> result(static_cast<size_t>(nx) * ny * nz * nt * d, 0.0f);
    size_t k = 0;
    for (int t = 0; t < nt; ++t)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x, k += d)
                {
                    int node[4] = {x, y, z, t};
                    float delta[4] = {0, 0, 0, 0};
                    // Without an influence grid every node is differenced with a null step grid,
                    // so CentralDifferences writes nothing and the result is the constant added by
                    // GetDeltaCostFunctionForFFDGrid.
                    float* status = influence ? influence->GetCtrPntsWithCheck(x, y, z, t) : nullptr;
                    if (influence == nullptr || status[0] > 1e-20f)
                    {
                        const int r = GetDeltaCostFunctionForFFDGrid(delta, own, node, influence);
                        // A node whose evaluation fails (count 0 or -1) has its step zeroed in
                        // `influence`, so later sweeps give it the bending force only.
                        if (r <= 0 && influence != nullptr)
                            status[0] = 0;
                    }
                    else
                        GetWeightedBendingEnergyDerivative(delta, node);
                    for (int i = 0; i < d; ++i)
                        result[k + i] = delta[i];
                }
    // Nodes are written back in the same t, z, y, x order, so k indexes the same node as in the
    // first pass.
    k = 0;
    for (int t = 0; t < nt; ++t)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x, k += d)
                    ffd->SetOffsetOfCtrPnts(&result[k], x, y, z, t);
    return true;
}
