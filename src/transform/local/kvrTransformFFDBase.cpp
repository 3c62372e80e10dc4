#include "kvrTransformFFDBase.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrTransformUtils.h"
#include "kvrUtil.h"

namespace
{
// Row products of the B-spline weights are always formed in the order
// t, z, y, x, so that every path sums bit-identically.

// Reads lines until one has content (comment removed, trimmed); the whole
// line is read whatever its length. False when the stream ends first.
bool NextContent(std::istream& in, std::string& content)
{
    std::string line, comment;
    while (in.good())
    {
        line.clear();
        std::getline(in, line);
        // getline sets fail only when it extracts nothing, so a last line without a line end still
        // counts as read and is parsed.
        if (in.fail() && line.empty())
            return false;
        // The comment part is split off and dropped, so a line holding only a comment or spaces is
        // skipped like a blank one.
        kvr::ParseStringLine(content, comment, line);
        kvr::trim_both(content);
        if (!content.empty())
            return true;
    }
    return false;
}

// The words of the error lines.
const char* const kGridSize = "control grid size";
// Each of these words matches a section header that GetPrintString writes, so an error line names
// the section of the file at fault.
const char* const kGridSpacing = "control grid spacing";
const char* const kOffsets = "offsets of the control points";
const char* const kOrientation = "quaternion qf,qb,qc,qd,qx,qy,qz";

// Largest spacing, offset or grid position (mm) a file may give: beyond it
// the world coordinates of the grid overflow single precision.
const float kMaxMillimetres = 1.0e6f;

// NaN and infinities fail the isfinite test; both -1e6 and 1e6 pass.
bool Plausible(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxMillimetres; }

// A spacing the text form can hold: positive, at most kMaxMillimetres, and
// above 5e-07 mm, the bound of files written with six decimals (which print
// such a spacing as 0.000000, no spacing at all): the values are now written
// in the digits that read back to them, and the bound is kept so that every
// file written is one that any reader of the form takes.
bool SpacingTextHolds(float v) { return Plausible(v) && static_cast<double>(v) > 5e-7; }

// Shared by the error lines of the text reader and the image reader.
const char* const kSpacingExpected = "a positive spacing the text form can hold (more than 5e-07 mm)";


// Both matrices of the grid's geometry hold finite numbers (a spacing too
// small for single precision makes the world-to-grid matrix overflow).
bool FiniteGeometry(const kvrImageInfo& info)
{
    // All 16 entries of both the image-to-world and the world-to-image matrices are checked.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(info.fImageToWorldMatrix[r][c]) || !std::isfinite(info.fWorldToImageMatrix[r][c]))
                return false;
    return true;
}

// The four B-spline weights of the nodes base-1 .. base+2 at fraction u
// (the same values as BSplinei(k - 1, u), with the segment chosen at compile
// time).
inline void Weights(float u, float* w)
{
    // Entry k weighs node base + k - 1, matching the loops that start each axis at base - 1.
    w[0] = kvr::BSplinei(-1, u);
    w[1] = kvr::BSplinei(0, u);
    w[2] = kvr::BSplinei(1, u);
    w[3] = kvr::BSplinei(2, u);
}

inline int FloorToInt(float g)
{
    // Callers keep g within a few cells of the grid, so the cast is defined.
    const float f = std::floor(g);
    return static_cast<int>(f);
}
} // namespace

// Starts as an empty grid: no offsets, sizes 1, dimension 3 in the grid info, and orientation
// method 0. Method 0 makes SetImage take the target's orientation later.
kvrTransformFFDBase::kvrTransformFFDBase()
    : m_pCtrPnts(nullptr), m_iVolumeSize(1), m_iSliceSize(1), m_iStoredFloats(0)
{
    for (int i = 0; i < 4; ++i)
    {
        // This is the zero vector GetCtrPntsDisplacement returns for points off the grid.
        m_fZeroDisplacement[i] = 0.0f;
        m_CtrGridInfo.iSize[i] = 1;
    }
    m_CtrGridInfo.iDimension = 3;
    m_CtrGridInfo.iOrientationMethod = 0;
}

kvrTransformFFDBase::~kvrTransformFFDBase() { delete[] m_pCtrPnts; }

// ---------------------------------------------------------------------------
// Interface

bool kvrTransformFFDBase::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    // The base layer attaches the images first, and a failure there leaves the grid as it was.
    if (!kvrGradientBase::SetImage(test, ref))
        return false;
    const kvrImageInfo* info = test->GetImageInfo();
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    bool changed = false;
    for (int a = 0; a < dim; ++a)
    {
        // Only axes with more than one point whose spacing is still 0 take a spacing from the
        // target: the target's extent spread over the grid's intervals. For example, 100 voxels of
        // 2 mm (198 mm) over 12 points give 18 mm.
        if (m_CtrGridInfo.iSize[a] > 1 && m_CtrGridInfo.fSpacing[a] == 0.0f)
        {
            // An axis the target lacks gives extent 0, and the check below then leaves its spacing
            // at 0.
            const float extent = a < info->iDimension ? info->fSpacing[a] * (info->iSize[a] - 1) : 0.0f;
            m_CtrGridInfo.fSpacing[a] = extent / static_cast<float>(m_CtrGridInfo.iSize[a] - 1);
            if (!(std::isfinite(m_CtrGridInfo.fSpacing[a]) && m_CtrGridInfo.fSpacing[a] > 0.0f))
                m_CtrGridInfo.fSpacing[a] = 0.0f;
            changed = true;
        }
    }
    // Method 0 marks an orientation that was never set, so the target's is taken. A grid with its
    // own orientation keeps it, but its geometry is refreshed when a spacing changed, since the
    // matrices depend on the spacing.
    if (m_CtrGridInfo.iOrientationMethod == 0)
        m_CtrGridInfo.SetOrientationQuaternFrom(info);
    else if (changed)
        m_CtrGridInfo.UpdateOrientationInfo(-2);
    return true;
}

bool kvrTransformFFDBase::SetDimension(int dimension)
{
    // The offsets are stored as dim floats per point, so a grid of another dimension cannot be
    // reinterpreted and is freed. Setting the same dimension keeps the grid.
    if (m_pCtrPnts != nullptr && dimension != GetDimension())
        FreeControlPoints();
    // Keeps the grid info's dimension equal to the transformation's.
    m_CtrGridInfo.iDimension = dimension;
    return kvrGradientBase::SetDimension(dimension);
}

std::string kvrTransformFFDBase::GetTransformType() const { return "FFD"; }

kvrTransformBase* kvrTransformFFDBase::CloneTo(kvrTransformBase*& target) const
{
    // Copying onto itself does nothing.
    if (target == this)
        return target;
    bool created = false;
    if (target == nullptr)
    {
        // A null target becomes a plain kvrTransformFFDBase; derived classes create their own
        // class before calling this.
        target = new kvrTransformFFDBase();
        created = true;
    }
    kvrTransformFFDBase* ffd = dynamic_cast<kvrTransformFFDBase*>(target);
    // A target that is not a free-form deformation is left untouched, and null is returned.
    if (ffd == nullptr)
        return nullptr;
    // CopyGridFrom fails only before changing the target, so a caller's own target keeps its grid.
    // Only an object created here is deleted, and the pointer is reset to null.
    if (!ffd->CopyGridFrom(*this))
    {
        if (created)
        {
            delete target;
            target = nullptr;
        }
        return nullptr;
    }
    // The interface layer's own state is copied after the grid; its result is not checked.
    kvrGradientBase::CloneTo(target);
    return target;
}

bool kvrTransformFFDBase::CopyGridFrom(const kvrTransformFFDBase& source)
{
    float* copy = nullptr;
    // A source without offsets leaves copy null, so this object's buffer is freed below and it
    // becomes empty as well.
    if (source.m_iStoredFloats > 0)
    {
        // A buffer of the same length is reused in place. Otherwise a new one is allocated without
        // throwing, so running out of memory returns false with this object unchanged.
        if (m_pCtrPnts != nullptr && m_iStoredFloats == source.m_iStoredFloats)
            copy = m_pCtrPnts;
        else
        {
            copy = new (std::nothrow) float[static_cast<std::size_t>(source.m_iStoredFloats)];
            if (copy == nullptr)
            {
                std::cerr << "error: copy of a free-form deformation: cannot allocate " << source.m_iStoredFloats
                          << " offsets\n";
                return false;
            }
        }
        std::memcpy(copy, source.m_pCtrPnts, sizeof(float) * static_cast<std::size_t>(source.m_iStoredFloats));
    }
    // The old buffer is freed only when it was not reused.
    if (copy != m_pCtrPnts)
        delete[] m_pCtrPnts;
    m_pCtrPnts = copy;
    m_iStoredFloats = source.m_iStoredFloats;
    m_CtrGridInfo = source.m_CtrGridInfo;
    m_iVolumeSize = source.m_iVolumeSize;
    m_iSliceSize = source.m_iSliceSize;
    // The dimension and the one-to-one flag are base-class fields, copied here so that grid and
    // layout stay consistent.
    m_iDimension = source.m_iDimension;
    m_bOneToOne = source.m_bOneToOne;
    return true;
}

// Moves the offsets without copying them. The source is left with no buffer and 0 stored floats,
// so its destructor does not free the moved array; its grid info stays as it was.
void kvrTransformFFDBase::TakeGridFrom(kvrTransformFFDBase& source)
{
    delete[] m_pCtrPnts;
    m_pCtrPnts = source.m_pCtrPnts;
    m_iStoredFloats = source.m_iStoredFloats;
    source.m_pCtrPnts = nullptr;
    source.m_iStoredFloats = 0;
    m_CtrGridInfo = source.m_CtrGridInfo;
    m_iVolumeSize = source.m_iVolumeSize;
    m_iSliceSize = source.m_iSliceSize;
    m_iDimension = source.m_iDimension;
    m_bOneToOne = source.m_bOneToOne;
}

// ---------------------------------------------------------------------------
// Mapping

void kvrTransformFFDBase::GridToPhysical(float* p) const
{
    // Multiplies the grid index by the spacing: index 2.5 at 4 mm spacing gives 10 mm from the
    // grid's first point along that axis. Axes beyond the dimension are left as given.
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    for (int a = 0; a < dim; ++a)
        p[a] *= m_CtrGridInfo.fSpacing[a];
}

void kvrTransformFFDBase::PhysicalToGrid(float* p) const
{
    // A zero spacing maps to 0 rather than dividing by zero.
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    for (int a = 0; a < dim; ++a)
        p[a] = m_CtrGridInfo.fSpacing[a] != 0.0f ? p[a] / m_CtrGridInfo.fSpacing[a] : 0.0f;
}

float kvrTransformFFDBase::BSplinei(int i, float u) { return kvr::BSplinei(i, u); }

float kvrTransformFFDBase::DerivativeOfBSplinei(int i, float u) { return kvr::DerivativeOfBSplinei(i, u); }

bool kvrTransformFFDBase::LocateCell(const float* physical, int* base, float* u) const
{
    // Every used axis needs a positive spacing (a NaN spacing fails too). The physical coordinate
    // divided by it gives the grid coordinate.
    const int dim = GetDimension();
    if (dim < 1 || dim > 4)
        return false;
    float g[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int a = 0; a < dim; ++a)
    {
        const float s = m_CtrGridInfo.fSpacing[a];
        if (!(s > 0.0f))
            return false;
        g[a] = physical[a] / s;
    }
    return LocateGridCell(g, base, u);
}

bool kvrTransformFFDBase::LocateGridCell(const float* grid, int* base, float* u) const
{
    const int dim = GetDimension();
    if (m_pCtrPnts == nullptr || dim < 1 || dim > 4)
        return false;
    for (int a = 0; a < dim; ++a)
    {
        const float g = grid[a];
        // Nodes base-1 .. base+2 contribute; none lies in the grid unless
        // -2 <= g < size + 1 (NaN fails the test as well).
        if (!(g >= -2.0f && g < static_cast<float>(m_CtrGridInfo.iSize[a]) + 1.0f))
            return false;
        // For a 10-point axis, g may run from -2 (only node 0 contributes) up to just below 11
        // (only node 9). Anything else returns false, which the callers treat as zero
        // displacement.
        base[a] = FloorToInt(g);
        u[a] = g - static_cast<float>(base[a]);
    }
    // Unused axes get base 0 and fraction 0, so callers that always read four axes see defined
    // values.
    for (int a = dim; a < 4; ++a)
    {
        base[a] = 0;
        u[a] = 0.0f;
    }
    return true;
}

void kvrTransformFFDBase::DisplacementPlain(const float* physical, float* displacement) const
{
    // Zeroed first so that a point outside the grid's reach returns zero displacement.
    for (int c = 0; c < 4; ++c)
        displacement[c] = 0.0f;
    int base[4];
    float u[4];
    if (!LocateCell(physical, base, u))
        return;
    const int dim = GetDimension();
    float w[4][4];
    int count[4];
    for (int a = 0; a < 4; ++a)
    {
        // Each used axis takes four nodes, base - 1 to base + 2.
        if (a < dim)
        {
            count[a] = 4;
            Weights(u[a], w[a]);
        }
        else
        {
            // Axes beyond the dimension: the single index 0 with weight 1.
            count[a] = 1;
            w[a][0] = 1.0f;
        }
    }
    const int* n = m_CtrGridInfo.iSize;
    for (int kt = 0; kt < count[3]; ++kt)
    {
        // Unused axes always use index 0, the only layer such a grid has.
        const int it = dim > 3 ? base[3] + kt - 1 : 0;
        // Nodes off the grid are skipped, which acts as a zero offset beyond the edges.
        if (it < 0 || it >= n[3])
            continue;
        for (int kz = 0; kz < count[2]; ++kz)
        {
            const int iz = dim > 2 ? base[2] + kz - 1 : 0;
            if (iz < 0 || iz >= n[2])
                continue;
            // Weights are multiplied in the order t, z, y, x. For the weight-1 axes the products
            // are exact, which keeps these sums bit-identical with the fast path.
            const float wtz = w[3][kt] * w[2][kz];
            for (int ky = 0; ky < count[1]; ++ky)
            {
                const int iy = dim > 1 ? base[1] + ky - 1 : 0;
                if (iy < 0 || iy >= n[1])
                    continue;
                const float wtzy = wtz * w[1][ky];
                for (int kx = 0; kx < count[0]; ++kx)
                {
                    const int ix = base[0] + kx - 1;
                    if (ix < 0 || ix >= n[0])
                        continue;
                    const float weight = wtzy * w[0][kx];
                    // The flat position is (t·volume + z·slice + y·nx + x)·dim, formed in 64 bits
                    // so that large grids do not overflow int.
                    const float* p = m_pCtrPnts + (static_cast<std::int64_t>(it) * m_iVolumeSize +
                                                   static_cast<std::int64_t>(iz) * m_iSliceSize +
                                                   static_cast<std::int64_t>(iy) * n[0] + ix) *
                                                      dim;
                    for (int c = 0; c < dim; ++c)
                        displacement[c] += p[c] * weight;
                }
            }
        }
    }
}

// Specialised for D = 2 or 3, with the same cell, weights, summation order and skipping as
// DisplacementPlain, so the two give identical values. The storage stride is D floats per point.
template <int D>
void kvrTransformFFDBase::DisplacementFast(const float* physical, float* displacement) const
{
    for (int c = 0; c < 4; ++c)
        displacement[c] = 0.0f;
    int base[4];
    float u[4];
    if (!LocateCell(physical, base, u))
        return;
    float w[3][4];
    for (int a = 0; a < D; ++a)
        Weights(u[a], w[a]);
    const int* n = m_CtrGridInfo.iSize;
    bool inside = true;
    // The bounds tests are skipped when all four nodes lie in the grid on every axis: base at
    // least 1 and base + 2 at most n - 1, for example base 1 to 7 on a 10-point axis.
    for (int a = 0; a < D; ++a)
        inside = inside && base[a] >= 1 && base[a] + 2 < n[a];
    float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f;
    if (D == 2)
    {
        for (int ky = 0; ky < 4; ++ky)
        {
            const int iy = base[1] + ky - 1;
            if (!inside && (iy < 0 || iy >= n[1]))
                continue;
            const float wy = w[1][ky];
            // A 2-D grid has one slice, so a row starts at iy·nx points of 2 floats.
            const float* row = m_pCtrPnts + static_cast<std::int64_t>(iy) * n[0] * 2;
            for (int kx = 0; kx < 4; ++kx)
            {
                const int ix = base[0] + kx - 1;
                if (!inside && (ix < 0 || ix >= n[0]))
                    continue;
                const float weight = wy * w[0][kx];
                const float* p = row + ix * 2;
                d0 += p[0] * weight;
                d1 += p[1] * weight;
            }
        }
    }
    else
    {
        for (int kz = 0; kz < 4; ++kz)
        {
            const int iz = base[2] + kz - 1;
            if (!inside && (iz < 0 || iz >= n[2]))
                continue;
            const float wz = w[2][kz];
            // A 3-D slice holds m_iSliceSize points of 3 floats.
            const float* slice = m_pCtrPnts + static_cast<std::int64_t>(iz) * m_iSliceSize * 3;
            for (int ky = 0; ky < 4; ++ky)
            {
                const int iy = base[1] + ky - 1;
                if (!inside && (iy < 0 || iy >= n[1]))
                    continue;
                const float wzy = wz * w[1][ky];
                const float* row = slice + static_cast<std::int64_t>(iy) * n[0] * 3;
                for (int kx = 0; kx < 4; ++kx)
                {
                    const int ix = base[0] + kx - 1;
                    if (!inside && (ix < 0 || ix >= n[0]))
                        continue;
                    const float weight = wzy * w[0][kx];
                    const float* p = row + ix * 3;
                    d0 += p[0] * weight;
                    d1 += p[1] * weight;
                    d2 += p[2] * weight;
                }
            }
        }
    }
    displacement[0] = d0;
    displacement[1] = d1;
    // The z component stays 0 for D = 2, and the fourth stays 0 for both.
    if (D == 3)
        displacement[2] = d2;
}

void kvrTransformFFDBase::TransformPhysToPhys(const float* in, float* out) const
{
    float d[4];
    const int dim = GetDimension();
    // Dimensions 2 and 3 take the fast path; any other dimension goes through DisplacementPlain.
    if (dim == 3)
        DisplacementFast<3>(in, d);
    else if (dim == 2)
        DisplacementFast<2>(in, d);
    else
        DisplacementPlain(in, d);
    // Components beyond the dimension pass through unchanged.
    for (int i = 0; i < 4; ++i)
        out[i] = i < dim ? in[i] + d[i] : in[i];
}

void kvrTransformFFDBase::TransformPhysToPhysPlain(const float* in, float* out) const
{
    float d[4];
    // Always takes the general path, whatever the dimension, and gives the same values as
    // TransformPhysToPhys.
    DisplacementPlain(in, d);
    const int dim = GetDimension();
    for (int i = 0; i < 4; ++i)
        out[i] = i < dim ? in[i] + d[i] : in[i];
}

void kvrTransformFFDBase::TransformWorldToWorld(const float* in, float* out) const
{
    float p[4] = {in[0], in[1], in[2], in[3]};
    // Goes from world to grid index through the grid's orientation, then to millimetres along the
    // grid axes, where the displacement is defined.
    WorldToGrid(p);
    GridToPhysical(p);
    float q[4];
    TransformPhysToPhys(p, q);
    bool moved = false;
    // A component counts as moved only when it changed and its input was finite, so a NaN input
    // does not count.
    for (int i = 0; i < 4; ++i)
        moved = moved || (q[i] != p[i] && std::isfinite(p[i]));
    if (!moved)
    {
        // No displacement: the point itself, without the rounding of the
        // round trip through the grid.
        for (int i = 0; i < 4; ++i)
            out[i] = in[i];
        return;
    }
    // Goes back through the same conversions in reverse order.
    PhysicalToGrid(q);
    GridToWorld(q);
    for (int i = 0; i < 4; ++i)
        out[i] = q[i];
}

// Builds a 4-by-4 matrix in row-major order (entry r·4 + c): the derivative of the mapping with
// respect to millimetres along the grid axes. It is taken at a point given in grid coordinates.
bool kvrTransformFFDBase::GetJacobianMatrixOnGrid(const float* grid, float* jacobian) const
{
    for (int i = 0; i < 16; ++i)
        jacobian[i] = 0.0f;
    const int dim = GetDimension();
    // Dimensions 1 and 4 print a message and return false with the zero matrix; other unsupported
    // dimensions return false silently.
    if (dim == 1 || dim == 4)
    {
        std::cerr << " not finish for 4 dimension yet \n";
        return false;
    }
    if (dim != 2 && dim != 3)
        return false;
    // The displacement part stays 0 where no control point contributes or a
    // spacing is not set.
    bool spaced = true;
    for (int a = 0; a < dim; ++a)
        spaced = spaced && m_CtrGridInfo.fSpacing[a] > 0.0f;
    int base[4];
    float u[4];
    // Outside the grid's reach, or with a spacing unset, only the identity below is written.
    if (spaced && LocateGridCell(grid, base, u))
    {
        float w[3][4], dw[3][4];
        for (int a = 0; a < dim; ++a)
            for (int k = 0; k < 4; ++k)
            {
                // Node k has weight w and derivative dw along each axis, both from the same
                // fraction the displacement uses.
                w[a][k] = BSplinei(k - 1, u[a]);
                dw[a][k] = DerivativeOfBSplinei(k - 1, u[a]);
            }
        const int* n = m_CtrGridInfo.iSize;
        const int nz = dim == 3 ? 4 : 1;
        for (int kz = 0; kz < nz; ++kz)
        {
            const int iz = dim == 3 ? base[2] + kz - 1 : 0;
            if (iz < 0 || iz >= n[2])
                continue;
            for (int ky = 0; ky < 4; ++ky)
            {
                const int iy = base[1] + ky - 1;
                if (iy < 0 || iy >= n[1])
                    continue;
                for (int kx = 0; kx < 4; ++kx)
                {
                    const int ix = base[0] + kx - 1;
                    if (ix < 0 || ix >= n[0])
                        continue;
                    const float* p = GetCtrPntsWithoutCheck(ix, iy, iz, 0);
                    float f[3];
                    if (dim == 2)
                    {
                        // The derivative along axis j uses dw on that axis and w on the others.
                        f[0] = dw[0][kx] * w[1][ky];
                        f[1] = w[0][kx] * dw[1][ky];
                        f[2] = 0.0f;
                    }
                    else
                    {
                        f[0] = dw[0][kx] * w[1][ky] * w[2][kz];
                        f[1] = w[0][kx] * dw[1][ky] * w[2][kz];
                        f[2] = w[0][kx] * w[1][ky] * dw[2][kz];
                    }
                    // Entry (c, j) accumulates offset component c times the derivative along grid
                    // axis j.
                    for (int c = 0; c < dim; ++c)
                        for (int j = 0; j < dim; ++j)
                            jacobian[c * 4 + j] += p[c] * f[j];
                }
            }
        }
        // Physical = grid × spacing, so a derivative per grid step divided by the spacing of
        // column c gives one per millimetre. For example, 0.4 per step at 10 mm spacing is 0.04
        // per mm.
        for (int r = 0; r < dim; ++r)
            for (int c = 0; c < dim; ++c)
                jacobian[r * 4 + c] /= m_CtrGridInfo.fSpacing[c];
    }
    // Gives the identity plus the displacement's derivative.
    for (int i = 0; i < dim; ++i)
        jacobian[i * 4 + i] += 1.0f;
    // Sets the homogeneous diagonal entry: row 2 for 2-D, row 3 for 3-D.
    if (dim == 2)
        jacobian[2 * 4 + 2] = 1.0f;
    else
        jacobian[3 * 4 + 3] = 1.0f;
    return true;
}

// ---------------------------------------------------------------------------
// Parameters

int kvrTransformFFDBase::GetDegreeOfFreedom() const
{
    // The degrees of freedom are all the stored floats, for example 3000 for a 3-D grid of 10 × 10
    // × 10 points. The count is 0 without a grid or for a dimension outside 1 to 4.
    const int dim = GetDimension();
    if (dim < 1 || dim > 4 || m_pCtrPnts == nullptr)
        return 0;
    return m_iStoredFloats;
}

int kvrTransformFFDBase::GetNoParameters() const { return GetDegreeOfFreedom(); }

float kvrTransformFFDBase::GetParameters(int index) const
{
    // Out-of-range indices read as 0, and SetParameterValue returns false for them.
    if (index < 0 || index >= GetDegreeOfFreedom())
        return 0.0f;
    return m_pCtrPnts[index];
}

bool kvrTransformFFDBase::SetParameterValue(int index, float value)
{
    if (index < 0 || index >= GetDegreeOfFreedom())
        return false;
    m_pCtrPnts[index] = value;
    return true;
}

bool kvrTransformFFDBase::SameControlGrid(const kvrTransformFFDBase* other) const
{
    // Spacing and orientation are not compared.
    if (other == nullptr || other->GetDimension() != GetDimension() || other->GetNoParameters() != GetNoParameters())
        return false;
    for (int i = 0; i < 4; ++i)
        if (other->m_CtrGridInfo.iSize[i] != m_CtrGridInfo.iSize[i])
            return false;
    return true;
}

const kvrTransformFFDBase* kvrTransformFFDBase::SameLayout(const kvrTransformBase* t) const
{
    const kvrTransformFFDBase* f = dynamic_cast<const kvrTransformFFDBase*>(t);
    // Only the number of stored floats must agree, not the grid shape or dimension, since the
    // arithmetic below treats the offsets as flat vectors.
    if (f == nullptr || f->m_iStoredFloats != m_iStoredFloats)
        return nullptr;
    return f;
}

bool kvrTransformFFDBase::SetTransformPara(float value)
{
    // Every stored float gets the value. With value 0 the mapping is the identity, which
    // SetTransformIdentity relies on.
    for (int i = 0; i < m_iStoredFloats; ++i)
        m_pCtrPnts[i] = value;
    return true;
}

bool kvrTransformFFDBase::SetTransformIdentity() { return SetTransformPara(0.0f); }

template <class Op>
bool kvrTransformFFDBase::Elementwise(const kvrTransformBase* a, const kvrTransformBase* b, Op op)
{
    // Both operands need this object's length. Either may be this object, since each element is
    // read before the same index is written.
    const kvrTransformFFDBase* fa = SameLayout(a);
    const kvrTransformFFDBase* fb = SameLayout(b);
    if (fa == nullptr || fb == nullptr)
        return false;
    for (int i = 0; i < m_iStoredFloats; ++i)
        m_pCtrPnts[i] = op(fa->m_pCtrPnts[i], fb->m_pCtrPnts[i]);
    return true;
}

namespace
{
float Sum(float x, float y) { return x + y; }
float Difference(float x, float y) { return x - y; }
float Product(float x, float y) { return x * y; }
} // namespace

bool kvrTransformFFDBase::GetAdd(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return Elementwise(a, b, Sum);
}

bool kvrTransformFFDBase::Add(const kvrTransformBase* t) { return Elementwise(this, t, Sum); }

bool kvrTransformFFDBase::GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return Elementwise(a, b, Difference);
}

bool kvrTransformFFDBase::Subtract(const kvrTransformBase* t) { return Elementwise(this, t, Difference); }

bool kvrTransformFFDBase::GetMultiply(const kvrTransformBase* t, float s)
{
    // t is given as both operands and the second is ignored, so only t's length is checked.
    return Elementwise(t, t, [s](float x, float) { return x * s; });
}

bool kvrTransformFFDBase::Multiply(float s)
{
    // No length check is made; the product runs over this object's own floats only.
    for (int i = 0; i < m_iStoredFloats; ++i)
        m_pCtrPnts[i] *= s;
    return true;
}

bool kvrTransformFFDBase::GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return Elementwise(a, b, Product);
}

bool kvrTransformFFDBase::MultiplyByPara(const kvrTransformBase* t) { return Elementwise(this, t, Product); }

float kvrTransformFFDBase::GetMagnitudeAsVector() const
{
    float sum = 0.0f;
    // Computes the Euclidean norm of all offsets taken as one vector.
    for (int i = 0; i < m_iStoredFloats; ++i)
        sum += m_pCtrPnts[i] * m_pCtrPnts[i];
    return std::sqrt(sum);
}

float kvrTransformFFDBase::GetMaxLocalMagnitude() const
{
    const int dim = GetDimension();
    if (m_pCtrPnts == nullptr || dim < 1)
        return 0.0f;
    float best = 0.0f;
    // Finds the largest length of one control point's offset vector, for example 5 for (3, 4, 0).
    for (int i = 0; i + dim <= m_iStoredFloats; i += dim)
        best = kvr::maxf(best, kvr::MagnitudeOfVector(m_pCtrPnts + i, dim));
    return best;
}

float kvrTransformFFDBase::GetMaxLocalMagnitudeAndNormalisation(bool perPoint)
{
    const int dim = GetDimension();
    if (m_pCtrPnts == nullptr || dim < 1)
        return 0.0f;
    // Per point, each nonzero vector is scaled to length 1, and the largest length before scaling
    // is returned.
    if (perPoint)
    {
        float best = 0.0f;
        for (int i = 0; i + dim <= m_iStoredFloats; i += dim)
        {
            const float m = kvr::MagnitudeOfVector(m_pCtrPnts + i, dim);
            if (m > 0.0f)
                for (int c = 0; c < dim; ++c)
                    m_pCtrPnts[i + c] /= m;
            best = kvr::maxf(best, m);
        }
        return best;
    }
    // Otherwise the whole grid is divided by the largest point length, so the longest vector
    // becomes 1 and the rest keep their proportions. An all-zero grid stays as it is and a warning
    // is printed.
    const float m = GetMaxLocalMagnitude();
    if (m != 0.0f)
        Multiply(1.0f / m);
    else
        std::cerr << "warning: FFD magnitude 0\n";
    return m;
}

float kvrTransformFFDBase::GetMaxAbsValueFromParameters() const
{
    float best = 0.0f;
    // Finds the largest absolute value of any single float, not of a point's length.
    for (int i = 0; i < m_iStoredFloats; ++i)
        best = kvr::maxf(best, std::fabs(m_pCtrPnts[i]));
    return best;
}

int kvrTransformFFDBase::GetDOFWithValue(float value) const
{
    const int dim = GetDimension();
    if (dim < 1 || dim > 4)
        return 0;
    int count = 0;
    // Counts single floats above value, not points: a 3-D status grid with two points at 1 gives 6
    // for value 0.
    for (int i = 0; i < m_iStoredFloats; ++i)
        if (m_pCtrPnts[i] > value)
            ++count;
    return count;
}

float kvrTransformFFDBase::Guarantee1To1()
{
    // Returns -1 when there is no grid or the one-to-one flag is off; nothing is changed then.
    if (m_pCtrPnts == nullptr || !m_bOneToOne)
        return -1.0f;
    const int dim = GetDimension();
    float bound = 0.5f;
    if (dim == 2)
        bound = 0.48866478f;
    else if (dim == 3)
        bound = 0.4033116f;
    const int points = m_iStoredFloats / dim;
    int scaled = 0;
    for (int k = 0; k < points; ++k)
    {
        float* p = m_pCtrPnts + static_cast<std::int64_t>(k) * dim;
        float m = 0.0f;
        // An axis whose spacing is not set bounds nothing.
        for (int c = 0; c < dim; ++c)
            if (m_CtrGridInfo.fSpacing[c] > 0.0f)
                m = kvr::maxf(m, std::fabs(p[c] / m_CtrGridInfo.fSpacing[c]));
        // The bound applies to each axis's offset divided by that axis's spacing. A point over the
        // bound is shrunk as a whole by bound / m, keeping its direction: in 3-D with 10 mm
        // spacing, (8, 0, 0) gives m = 0.8 and becomes about (4.03, 0, 0).
        if (m > bound)
        {
            const float f = bound / m;
            for (int c = 0; c < dim; ++c)
                p[c] *= f;
            ++scaled;
        }
    }
    // Returns the fraction of points scaled; for example, 5 of 100 gives 0.05.
    return static_cast<float>(scaled) / static_cast<float>(points);
}

// ---------------------------------------------------------------------------
// Geometry and storage

void kvrTransformFFDBase::GetOrientationAsImageInfo(kvrImageInfo* info) const
{
    if (info == nullptr)
    {
        std::cerr << "error: get orientation as image info\n";
        return;
    }
    // Only the orientation part of the grid info is copied.
    info->CopyOrientationInfoFrom(&m_CtrGridInfo);
}

const kvrImageInfo* kvrTransformFFDBase::GetOrientationImageInfo() const { return &m_CtrGridInfo; }

void kvrTransformFFDBase::SetOrientationUsingImageInfo(const kvrImageInfo* info)
{
    if (info == nullptr)
        return;
    // The info is copied first, so passing this object's own grid info (as GetOrientationImageInfo
    // returns it) does not read from the object being written.
    const kvrImageInfo copy = *info;
    m_CtrGridInfo.SetOrientationQuaternFrom(&copy);
}

bool kvrTransformFFDBase::MallocForControlPoints(int nx, float sx, int ny, float sy, int nz, float sz, int nt,
                                                 float st)
{
    const int dim = GetDimension();
    // The dimension must be set before allocating, since it fixes the floats per point.
    if (dim < 2 || dim > 4)
    {
        std::cerr << "error: the free-form deformation has no dimension: call SetDimension (2, 3 or 4) or SetImage "
                     "before MallocForControlPoints\n";
        return false;
    }
    int size[4] = {nx, ny, nz, nt};
    float spacing[4] = {sx, sy, sz, st};
    std::int64_t count = dim;
    for (int a = 0; a < 4; ++a)
    {
        // Sizes below 1 and axes beyond the dimension become 1. A spacing that is negative or not
        // finite becomes 0, which SetImage may fill later from the target.
        if (size[a] < 1 || a >= dim)
            size[a] = 1;
        if (!(std::isfinite(spacing[a]) && spacing[a] >= 0.0f))
            spacing[a] = 0.0f;
        // The float count is checked after each axis so that it cannot overflow int. A 3-D grid of
        // 1000³ points would need 3·10⁹ floats and is refused.
        count *= size[a];
        if (count > INT_MAX)
        {
            std::cerr << "error: free-form deformation grid " << nx << "x" << ny << "x" << nz << "x" << nt
                      << " holds too many control points\n";
            return false;
        }
    }
    const int n = static_cast<int>(count);
    // A buffer of the right length is reused. Otherwise the new one is allocated before the old is
    // freed, so a failed allocation leaves the old grid whole.
    if (m_pCtrPnts == nullptr || m_iStoredFloats != n)
    {
        float* fresh = new (std::nothrow) float[static_cast<std::size_t>(n)];
        if (fresh == nullptr)
        {
            std::cerr << "error: free-form deformation grid " << nx << "x" << ny << "x" << nz << "x" << nt
                      << " cannot be allocated\n";
            return false;
        }
        delete[] m_pCtrPnts;
        m_pCtrPnts = fresh;
        m_iStoredFloats = n;
    }
    // All offsets are zeroed, whether the buffer was reused or not, so every call resets the
    // mapping to the identity.
    std::fill(m_pCtrPnts, m_pCtrPnts + n, 0.0f);
    for (int a = 0; a < 4; ++a)
    {
        m_CtrGridInfo.iSize[a] = size[a];
        m_CtrGridInfo.fSpacing[a] = spacing[a];
    }
    // Slice and volume sizes in points give the strides that the flat index uses.
    m_iSliceSize = size[0] * size[1];
    m_iVolumeSize = m_iSliceSize * size[2];
    m_CtrGridInfo.iDimension = dim;
    // The geometry is refreshed for the new sizes and spacing, and the orientation is marked as
    // set (-2), so a later SetImage will not replace it with the target's.
    m_CtrGridInfo.UpdateOrientationInfo(-2);
    m_CtrGridInfo.iOrientationMethod = -2;
    return true;
}

namespace
{
// The grid forms that lay the grid over the target need the target.
bool HasTargetForGrid(const kvrImageDataT<short>* target)
{
    if (target != nullptr && !target->IsEmpty())
        return true;
    std::cerr << "error: the free-form deformation was given no target image to lay its control grid over: call "
                 "SetImage(target, source) before MallocForControlPoints\n";
    return false;
}
} // namespace

bool kvrTransformFFDBase::MallocForControlPoints(float sx, float sy, float sz, float st)
{
    // m_pImageTest is the target attached by SetImage.
    if (!HasTargetForGrid(m_pImageTest))
        return false;
    const float spacing[4] = {sx, sy, sz, st};
    // Every used axis needs a positive finite spacing; the target then decides how many points
    // each axis gets.
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    for (int a = 0; a < dim; ++a)
        if (!(std::isfinite(spacing[a]) && spacing[a] > 0.0f))
        {
            std::cerr << "error: free-form deformation spacing " << spacing[a] << " on axis " << a
                      << " is not positive\n";
            return false;
        }
    int size[4] = {1, 1, 1, 1};
    m_pImageTest->GetImageSizeUsingSpacing(spacing, size);
    return MallocForControlPoints(size[0], sx, size[1], sy, size[2], sz, size[3], st);
}

bool kvrTransformFFDBase::MallocForControlPoints(int nx, int ny, int nz, int nt)
{
    if (!HasTargetForGrid(m_pImageTest))
        return false;
    const kvrImageInfo* info = m_pImageTest->GetImageInfo();
    const int size[4] = {nx, ny, nz, nt};
    float spacing[4];
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    for (int a = 0; a < 4; ++a)
    {
        const float extent = a < info->iDimension ? info->fSpacing[a] * (info->iSize[a] - 1) : 0.0f;
        // The spacing is the target's extent over the grid's intervals; for example, 256 voxels of
        // 1 mm (255 mm) over 18 points give 15 mm. An axis of at most one point gets 1.
        spacing[a] = size[a] > 1 ? extent / static_cast<float>(size[a] - 1) : 1.0f;
        // A used axis the target lacks has extent 0, so it is refused when it has more than one
        // point.
        if (a < dim && !(std::isfinite(spacing[a]) && spacing[a] > 0.0f))
        {
            std::cerr << "error: free-form deformation spacing " << spacing[a] << " on axis " << a
                      << " is not positive\n";
            return false;
        }
    }
    return MallocForControlPoints(nx, spacing[0], ny, spacing[1], nz, spacing[2], nt, spacing[3]);
}

// Returns to the empty state: no offsets, sizes 1, spacings 0. The dimension and orientation stay.
void kvrTransformFFDBase::FreeControlPoints()
{
    delete[] m_pCtrPnts;
    m_pCtrPnts = nullptr;
    m_iStoredFloats = 0;
    for (int a = 0; a < 4; ++a)
    {
        m_CtrGridInfo.iSize[a] = 1;
        m_CtrGridInfo.fSpacing[a] = 0.0f;
    }
    m_iVolumeSize = 1;
    m_iSliceSize = 1;
}

void kvrTransformFFDBase::GetCtrGridSize(int& x, int& y, int& z, int& t) const
{
    x = m_CtrGridInfo.iSize[0];
    y = m_CtrGridInfo.iSize[1];
    z = m_CtrGridInfo.iSize[2];
    t = m_CtrGridInfo.iSize[3];
}

void kvrTransformFFDBase::GetCtrGridSpacing(float& x, float& y, float& z, float& t) const
{
    x = m_CtrGridInfo.fSpacing[0];
    y = m_CtrGridInfo.fSpacing[1];
    z = m_CtrGridInfo.fSpacing[2];
    t = m_CtrGridInfo.fSpacing[3];
}

void kvrTransformFFDBase::GetCtrGridExtent(float* extent) const
{
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    // Gives the distance from the first to the last point per used axis; entries beyond the
    // dimension are not written.
    for (int a = 0; a < dim; ++a)
        extent[a] = m_CtrGridInfo.fSpacing[a] * static_cast<float>(m_CtrGridInfo.iSize[a] - 1);
}

float* kvrTransformFFDBase::GetCtrPntsWithoutCheck(int x, int y, int z, int t) const
{
    // No null or bounds check is made, so callers must keep the indices on the grid. The offset is
    // the same flat index as in DisplacementPlain.
    return m_pCtrPnts + (static_cast<std::int64_t>(t) * m_iVolumeSize + static_cast<std::int64_t>(z) * m_iSliceSize +
                         static_cast<std::int64_t>(y) * m_CtrGridInfo.iSize[0] + x) *
                            GetDimension();
}

float* kvrTransformFFDBase::GetCtrPntsWithCheck(int x, int y, int z, int t) const
{
    const int* n = m_CtrGridInfo.iSize;
    if (m_pCtrPnts == nullptr || x < 0 || y < 0 || z < 0 || t < 0 || x >= n[0] || y >= n[1] || z >= n[2] ||
        t >= n[3])
        return nullptr;
    return GetCtrPntsWithoutCheck(x, y, z, t);
}

const float* kvrTransformFFDBase::GetCtrPntsDisplacement(int x, int y, int z, int t) const
{
    const float* p = GetCtrPntsWithCheck(x, y, z, t);
    // Off the grid, the shared zero vector is returned, read-only.
    return p != nullptr ? p : m_fZeroDisplacement;
}

void kvrTransformFFDBase::SetOffsetOfCtrPnts(const float* values, int x, int y, int z, int t)
{
    float* p = GetCtrPntsWithCheck(x, y, z, t);
    // Off the grid, or with no values, nothing is written and nothing is reported.
    if (p == nullptr || values == nullptr)
        return;
    for (int c = 0; c < GetDimension(); ++c)
        p[c] = values[c];
}

// ---------------------------------------------------------------------------
// Text form and files

std::string kvrTransformFFDBase::GetPrintString() const
{
    // The interface's text comes first; without a grid, only that is written.
    std::string s = kvrGradientBase::GetPrintString();
    if (m_pCtrPnts == nullptr)
        return s;
    const int dim = GetDimension();
    const int* n = m_CtrGridInfo.iSize;
    char text[256];
    // Sections come in the order ReadTextInto expects: sizes, spacings, offsets, orientation.
    s += "#control grid size#\n";
    for (int a = 0; a < dim; ++a)
    {
        std::snprintf(text, sizeof(text), "%d\n", n[a]);
        s += text;
    }
    s += "#control grid spacing#\n";
    for (int a = 0; a < dim; ++a)
    {
        // Each spacing is right-aligned in 15 columns. The digits read back to the same float, so
        // saving and then reading reproduces the grid exactly.
        const std::string spacing = kvr::ExactText(m_CtrGridInfo.fSpacing[a]);
        s += std::string(spacing.size() < 15 ? 15 - spacing.size() : 0, ' ') + spacing + "\n";
    }
    s += "#offsets of the control points#\n";
    // Reserves room for about 11 characters per offset, to limit reallocation while appending.
    s.reserve(s.size() + static_cast<std::size_t>(m_iStoredFloats) * 11 + 256);
    std::string number;
    for (int t = 0; t < n[3]; ++t)
        for (int z = 0; z < n[2]; ++z)
        {
            for (int y = 0; y < n[1]; ++y)
            {
                for (int x = 0; x < n[0]; ++x)
                {
                    const float* p = GetCtrPntsWithoutCheck(x, y, z, t);
                    for (int c = 0; c < dim; ++c)
                    {
                        s += kvr::ExactText(p[c]);
                        // Within a point the components are separated by a space, and points by a
                        // tab. Each line holds one row of x, matching the reader's count of nx·dim
                        // numbers per line.
                        s += c + 1 < dim ? ' ' : '\t';
                    }
                }
                s += "\n";
            }
            // A blank line follows each slice, which NextContent skips when reading.
            s += "\n";
        }
    s += "#quaternion qf,qb,qc,qd,qx,qy,qz#\n";
    const kvrImageInfo& g = m_CtrGridInfo;
    s += kvr::ExactText(g.fQf) + "\t " + kvr::ExactText(g.fQb) + "\t" + kvr::ExactText(g.fQc) + "\t" +
         kvr::ExactText(g.fQd) + "\t " + kvr::ExactText(g.fQx) + "\t" + kvr::ExactText(g.fQy) + "\t" +
         kvr::ExactText(g.fQz) + "\n";
    return s;
}

bool kvrTransformFFDBase::SetTransformFromStream(std::ifstream& stream)
{
    // The file is read into a fresh object so that a failure leaves this grid untouched. The file
    // name is passed along so that error lines name the file.
    kvrTransformFFDBase fresh;
    fresh.m_strTransformFileName = m_strTransformFileName;
    if (!fresh.ReadTextInto(stream))
        return false;
    // Only what TakeGridFrom moves comes over: offsets, grid info, dimension and the one-to-one
    // flag.
    TakeGridFrom(fresh);
    return true;
}

bool kvrTransformFFDBase::ReadTextInto(std::ifstream& stream)
{
    // The interface's reader takes its part of the text first and sets the dimension, which must
    // be 2, 3 or 4.
    if (!kvrTransformBase::SetTransformFromStream(stream) || GetDimension() < 2 || GetDimension() > 4)
    {
        std::cerr << "error: Open FFD Transformation Failed in reading base stream!\n";
        return false;
    }
    const int dim = GetDimension();
    const std::string& file = m_strTransformFileName;
    int size[4] = {1, 1, 1, 1};
    float spacing[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::string content;
    std::int64_t count = dim;
    for (int a = 0; a < dim; ++a)
    {
        if (!NextContent(stream, content))
            return false;
        // Expects one whole number of at least 1 per line, one line per used axis; axes beyond the
        // dimension stay 1.
        if (!kvr::ParseIntegerLine(content, size[a]) || size[a] < 1)
        {
            kvr::ReportNumberLine(file, kGridSize, content, "one positive whole number");
            return false;
        }
        // The float count is checked after each axis, as in MallocForControlPoints, so the header
        // cannot overflow int.
        count *= size[a];
        if (count > INT_MAX)
        {
            std::cerr << "error: " << file << ": " << kGridSize << ": the control grid holds too many points\n";
            return false;
        }
    }
    for (int a = 0; a < dim; ++a)
    {
        if (!NextContent(stream, content))
            return false;
        // Expects one number per line, finite and at most 1e6 mm, and then above 5e-7 mm, so that
        // a grid that was read can be written again.
        if (!kvr::ParseLeadingFloats(content, &spacing[a], 1) || !Plausible(spacing[a]))
        {
            kvr::ReportNumberLine(file, kGridSpacing, content, "one finite number of at most 1e+06 mm");
            return false;
        }
        if (!SpacingTextHolds(spacing[a]))
        {
            kvr::ReportNumberLine(file, kGridSpacing, content, kSpacingExpected);
            return false;
        }
    }
    // The offsets are gathered before the grid is allocated, so that the
    // memory taken follows what the text actually holds. Each row holds the
    // offsets of one row of control points, nothing else.
    const int perRow = size[0] * dim;
    // The number of rows is the product of the sizes beyond x: a 3-D grid of 10 × 8 × 6 has 30
    // numbers per row and 48 rows.
    const std::int64_t rows = count / perRow;
    std::vector<float> values;
    // The reservation is capped at 2^20 floats, so a header that promises a huge grid does not
    // claim memory before its rows are seen.
    values.reserve(static_cast<std::size_t>(count < (1 << 20) ? count : (1 << 20)));
    std::vector<float> row; // sized by the line read, not by the header
    const std::string rowCount = std::to_string(perRow) + " finite numbers of at most 1e+06 mm";
    for (std::int64_t r = 0; r < rows; ++r)
    {
        // Blank lines and comments between slices are skipped by NextContent; running out before
        // the last row is an error.
        if (!stream.good() || !NextContent(stream, content))
        {
            std::cerr << "error: " << file << ": " << kOffsets << ": the text ends after " << r << " of " << rows
                      << " rows\n";
            return false;
        }
        // Each row must hold exactly nx·dim numbers, each finite and at most 1e6 mm.
        if (!kvr::ParseFloatFields(content, row) || row.size() != static_cast<std::size_t>(perRow) ||
            !std::all_of(row.begin(), row.end(), [](float v) { return Plausible(v); }))
        {
            kvr::ReportNumberLine(file, kOffsets, content, rowCount);
            return false;
        }
        values.insert(values.end(), row.begin(), row.end());
    }
    // The orientation line, when there is one, is the last content line.
    bool orientation = true;
    float q[7] = {0, 0, 0, 0, 0, 0, 0};
    // A stream that ended with the last row has no orientation. A warning is printed, and method 0
    // is set below so that SetImage takes the target's orientation.
    if (stream.eof() || stream.fail())
    {
        std::cerr << "warning: FFD without orientation info\n";
        orientation = false;
    }
    else if (NextContent(stream, content))
    {
        // Reads seven numbers, in the order of the section header.
        if (!kvr::ParseFloatLine(content, q, 7) || !std::all_of(q, q + 7, [](float v) { return Plausible(v); }))
        {
            kvr::ReportNumberLine(file, kOrientation, content, "7 finite numbers of at most 1e+06");
            return false;
        }
        // Any content after the orientation line is an error.
        if (NextContent(stream, content))
        {
            std::cerr << "error: " << file << ": " << kOrientation << ": \"" << content.substr(0, 64)
                      << "\" follows the orientation line\n";
            return false;
        }
    }
    // Allocation happens only now, after the whole text has passed. The gathered values fill the
    // grid exactly, since rows·perRow is the float count.
    if (!MallocForControlPoints(size[0], spacing[0], size[1], spacing[1], size[2], spacing[2], size[3], spacing[3]))
        return false;
    std::memcpy(m_pCtrPnts, values.data(), sizeof(float) * values.size());
    if (orientation)
    {
        m_CtrGridInfo.fQf = q[0];
        m_CtrGridInfo.fQb = q[1];
        m_CtrGridInfo.fQc = q[2];
        m_CtrGridInfo.fQd = q[3];
        m_CtrGridInfo.fQx = q[4];
        m_CtrGridInfo.fQy = q[5];
        m_CtrGridInfo.fQz = q[6];
        // The quaternion read replaces the one MallocForControlPoints kept; then the geometry is
        // refreshed and the orientation marked as set.
        m_CtrGridInfo.UpdateOrientationInfo(-2);
        m_CtrGridInfo.iOrientationMethod = -2;
    }
    else
    {
        m_CtrGridInfo.iOrientationMethod = 0;
    }
    // Checked last, on the fresh object, so a failing geometry discards it and the caller's grid
    // stays.
    if (!FiniteGeometry(m_CtrGridInfo))
    {
        std::cerr << "error: Open FFD Transformation: the control grid's spacing and orientation give no usable "
                     "geometry\n";
        return false;
    }
    return true;
}

std::string kvrTransformFFDBase::TextFault() const
{
    // Applies the reader's own limits to this grid and returns the first fault as a sentence, or
    // an empty string, so that a file written is one that can be read back.
    const int dim = GetDimension();
    if (dim < 2 || dim > 4)
        return "a free-form deformation of dimension " + std::to_string(dim) + " has no text form (2, 3 or 4)";
    if (m_pCtrPnts == nullptr)
        return "there is no control grid";
    for (int a = 0; a < dim; ++a)
    {
        const float s = m_CtrGridInfo.fSpacing[a];
        if (!SpacingTextHolds(s))
            return "control-grid spacing " + kvr::FormatC("%g", s) + " mm on axis " + std::to_string(a) +
                   " is not a spacing the text form can hold (more than 5e-07 mm, at most 1e+06 mm)";
    }
    for (int i = 0; i < m_iStoredFloats; ++i)
        if (!Plausible(m_pCtrPnts[i]))
            return "control-point offset " + kvr::FormatC("%g", m_pCtrPnts[i]) +
                   " is not a finite number of at most 1e+06 mm";
    const float q[7] = {m_CtrGridInfo.fQf, m_CtrGridInfo.fQb, m_CtrGridInfo.fQc, m_CtrGridInfo.fQd,
                        m_CtrGridInfo.fQx, m_CtrGridInfo.fQy, m_CtrGridInfo.fQz};
    for (float v : q)
        if (!Plausible(v))
            return "orientation value " + kvr::FormatC("%g", v) + " is not a finite number of at most 1e+06";
    if (!FiniteGeometry(m_CtrGridInfo))
        return "the control grid's spacing and orientation give no usable geometry";
    return "";
}

bool kvrTransformFFDBase::SaveTransform2Disc(std::string name) const
{
    const std::string fault = TextFault();
    // A grid the text form cannot hold is refused before any file is opened.
    if (!fault.empty())
    {
        std::cerr << "error: save free-form deformation " << name << ": " << fault << "; nothing written\n";
        return false;
    }
    return kvrGradientBase::SaveTransform2Disc(name);
}

bool kvrTransformFFDBase::SetTransformFromFile(const char* name)
{
    if (name == nullptr)
        return false;
    const std::string before = m_strTransformFileName;
    // Names IsFFDTransform accepts (FFD, GRID or FBS, as the name or its extension) are read as
    // text. Any other name, such as a .nii or .gipl file, is read as an image of floats.
    if (kvr::IsFFDTransform(std::string(name)))
    {
        // The interface's reader opens the file and reads the text through
        // SetTransformFromStream, which keeps the grid on failure.
        if (kvrGradientBase::SetTransformFromFile(name))
            return true;
        // The interface's reader may have set the name before failing, so the earlier name is
        // restored.
        m_strTransformFileName = before;
        return false;
    }
    kvrImageDataT<float> image;
    if (!kvr::OpenTransformImage(&image, name))
    {
        std::cerr << "error: Open FFD Transformation: can not read " << name << " as a float control-grid image\n";
        return false;
    }
    if (!ConvertBetweenImage(image, false))
        return false;
    // The name is taken only after the image has been converted.
    m_strTransformFileName = name;
    return true;
}

bool kvrTransformFFDBase::ConvertBetweenImage(kvrImageDataT<float>& image, bool toImage)
{
    if (toImage)
    {
        const int dim = GetDimension();
        // Only 2-D and 3-D grids become images.
        if (dim > 3 || dim < 2 || m_pCtrPnts == nullptr)
            return false;
        const int* n = m_CtrGridInfo.iSize;
        // The image is 4-D: the grid's three axes, and on the fourth axis one entry per component.
        const int size[4] = {n[0], n[1], n[2], dim};
        float spacing[4];
        for (int a = 0; a < 4; ++a)
        {
            spacing[a] = m_CtrGridInfo.fSpacing[a];
            // Spacings that are unset or beyond the dimension become 1, so the image gets a usable
            // geometry.
            if (a >= dim || !(spacing[a] > 0.0f))
                spacing[a] = 1.0f;
        }
        if (!image.NewImage(4, size, spacing, &m_CtrGridInfo))
            return false;
        float* out = image.GetImageData();
        // Written component by component, and within each component x fastest, so the components
        // lie on the image's slowest axis.
        for (int c = 0; c < dim; ++c)
            for (int z = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x)
                        *out++ = GetCtrPntsWithoutCheck(x, y, z, 0)[c];
        return true;
    }

    const kvrImageInfo* geometry = image.GetImageInfo();
    const std::string what = geometry->strFileName.empty() ? "control-grid image" : geometry->strFileName;
    if (image.IsEmpty())
    {
        std::cerr << "error: " << what << ": a control-grid image without pixels\n";
        return false;
    }
    const int* n = image.GetImageSize();
    const float* s = image.GetImageSpacing();
    // The size of the fourth axis is the number of components, and so the dimension of the grid
    // read.
    const int components = n[3];
    if (components < 2 || components > 4)
    {
        std::cerr << "error: " << what
                  << ": a control-grid image is 4-D with 2, 3 or 4 components (the x, y[, z[, t]] offsets) on its "
                     "fourth axis; this one is "
                  << (components == 1 ? std::to_string(image.GetDimension()) + "-D"
                                      : "4-D with " + std::to_string(components) + " components")
                  << "\n";
        return false;
    }
    // With 2 components the image must have a single slice, forming a 2-D grid.
    if (components == 2 && n[2] > 1)
    {
        std::cerr << "error: " << what << ": a control-grid image of 2 components has one slice; this one has "
                  << n[2] << "\n";
        return false;
    }
    const std::int64_t voxels = image.GetNumberOfPixels();
    const float* data = image.GetImageData();
    for (std::int64_t i = 0; i < voxels; ++i)
        if (!Plausible(data[i]))
        {
            std::cerr << "error: " << what << ": a control-grid image holds an offset that is not finite or beyond "
                      << kMaxMillimetres << " mm\n";
            return false;
        }
    // The spacing and position (the translation column) of the three spatial axes must be within
    // 1e6 mm, so that world coordinates stay within single precision.
    for (int a = 0; a < 3; ++a)
        if (!Plausible(s[a]) || !Plausible(geometry->fImageToWorldMatrix[a][3]))
        {
            std::cerr << "error: " << what << ": a control-grid image has a spacing or position beyond "
                      << kMaxMillimetres << " mm\n";
            return false;
        }
    // The grid's own axes need the spacing its text form holds, as the text
    // reader does: a grid read here must save and read back as itself.
    for (int a = 0; a < components && a < 3; ++a)
        if (!SpacingTextHolds(s[a]))
        {
            std::cerr << "error: " << what << ": control-grid spacing " << kvr::FormatC("%g", s[a]) << " mm on axis "
                      << a << " is not " << kSpacingExpected << "\n";
            return false;
        }
    // The grid is built in a fresh object and taken over only after every check, so a failure
    // leaves this grid as it was.
    kvrTransformFFDBase fresh;
    // The dimension is set before allocation, which needs it; the time axis gets one point.
    fresh.SetDimension(components);
    if (!fresh.MallocForControlPoints(n[0], s[0], n[1], s[1], n[2], s[2], 1, 1.0f))
        return false;
    // The one-to-one flag carries over from this object, because TakeGridFrom copies it back from
    // the fresh one.
    fresh.m_bOneToOne = m_bOneToOne;
    fresh.SetOrientationUsingImageInfo(image.GetImageInfo());
    if (!FiniteGeometry(fresh.m_CtrGridInfo))
    {
        std::cerr << "error: " << what << ": a control-grid image whose spacing and orientation give no usable "
                     "geometry\n";
        return false;
    }
    const int* g = fresh.m_CtrGridInfo.iSize;
    // Pixel (x, y, z, c) holds component c of control point (x, y, z).
    for (int c = 0; c < components; ++c)
        for (int z = 0; z < g[2]; ++z)
            for (int y = 0; y < g[1]; ++y)
                for (int x = 0; x < g[0]; ++x)
                    fresh.GetCtrPntsWithoutCheck(x, y, z, 0)[c] = image.GetPixelGreyscale(x, y, z, c);
    TakeGridFrom(fresh);
    return true;
}

// ---------------------------------------------------------------------------
// Re-gridding and fitting

bool kvrTransformFFDBase::ReadyForRegridding(const char* operation) const
{
    // Fitting and re-gridding need a 2-D or 3-D grid with offsets and a positive finite spacing on
    // every used axis. The operation's name goes into the error line.
    const int dim = GetDimension();
    if (dim != 2 && dim != 3)
    {
        std::cerr << "error: " << operation << ": a free-form deformation of dimension " << dim
                  << " cannot be re-gridded or fitted (2-D and 3-D grids only)\n";
        return false;
    }
    if (m_pCtrPnts == nullptr)
    {
        std::cerr << "error: " << operation << ": the free-form deformation has no control grid\n";
        return false;
    }
    for (int a = 0; a < dim; ++a)
    {
        const float s = m_CtrGridInfo.fSpacing[a];
        if (!(std::isfinite(s) && s > 0.0f))
        {
            std::cerr << "error: " << operation << ": control-grid spacing " << s << " on axis " << a
                      << " is not positive\n";
            return false;
        }
    }
    return true;
}

bool kvrTransformFFDBase::ResampleControlGrid(int nx, int ny, int nz, int nt, int levels, float tolerance)
{
    if (!ReadyForRegridding("ResampleControlGrid"))
        return false;
    const int dim = GetDimension();
    int n[4] = {nx, ny, nz, nt};
    float gridExtent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float imageExtent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The new grid spans the wider of the current grid and the target image on each axis; without
    // a target, the image extent stays 0.
    GetCtrGridExtent(gridExtent);
    if (m_pImageTest != nullptr)
        m_pImageTest->GetImageExtent(imageExtent);
    float s[4];
    for (int a = 0; a < 4; ++a)
    {
        if (a >= dim)
        {
            s[a] = 1.0f;
            continue;
        }
        // Every used axis needs at least two points to span an extent.
        if (n[a] < 2)
        {
            std::cerr << "error: ResampleControlGrid: " << n[a] << " control points on axis " << a
                      << " (at least 2 are needed to span the grid)\n";
            return false;
        }
        // For example, an extent of 180 mm over 10 points gives 20 mm spacing.
        s[a] = std::max(gridExtent[a], imageExtent[a]) / static_cast<float>(n[a] - 1);
    }
    return ResampleControlGrid(n, s, levels, tolerance);
}

bool kvrTransformFFDBase::ResampleControlGrid(float sx, float sy, float sz, float st, int levels, float tolerance)
{
    if (!ReadyForRegridding("ResampleControlGrid"))
        return false;
    const int dim = GetDimension();
    const float s[4] = {sx, sy, sz, st};
    float extent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // On the target's axes, the target's extent replaces the grid's.
    GetCtrGridExtent(extent);
    if (m_pImageTest != nullptr)
    {
        float imageExtent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        m_pImageTest->GetImageExtent(imageExtent);
        const int imageDim = std::min(m_pImageTest->GetImageInfo()->iDimension, 4);
        for (int a = 0; a < imageDim; ++a)
            extent[a] = imageExtent[a];
    }
    int n[4] = {1, 1, 1, 1};
    for (int a = 0; a < dim; ++a)
    {
        if (!(std::isfinite(s[a]) && s[a] > 0.0f))
        {
            std::cerr << "error: ResampleControlGrid: spacing " << s[a] << " on axis " << a << " is not positive\n";
            return false;
        }
        // The small allowance keeps an extent that is a whole number of
        // spacings (up to float rounding) from gaining a point.
        const double cells = std::ceil(static_cast<double>(extent[a]) / s[a] - 1e-4);
        // The negated test also catches NaN from an extent that is not finite.
        if (!(cells < 1e8))
        {
            std::cerr << "error: ResampleControlGrid: spacing " << s[a] << " on axis " << a
                      << " gives too many control points\n";
            return false;
        }
        // The points per axis are the whole cells plus one: 180 mm at 20 mm gives ceil(9 - 1e-4) =
        // 9 cells and 10 points, while 181 mm gives 10 cells and 11 points, the last just past the
        // extent. A negative cell count becomes one point.
        n[a] = static_cast<int>(std::max(cells, 0.0)) + 1;
    }
    return ResampleControlGrid(n, s, levels, tolerance);
}

bool kvrTransformFFDBase::ResampleControlGrid(int* n, const float* s, int levels, float tolerance)
{
    if (!ReadyForRegridding("ResampleControlGrid"))
        return false;
    if (n == nullptr || s == nullptr)
    {
        std::cerr << "error: ResampleControlGrid: no sizes or spacings given\n";
        return false;
    }
    const int dim = GetDimension();
    // The sizes of unused axes are forced to 1 in the caller's array.
    if (dim < 4)
        n[3] = 1;
    if (dim < 3)
        n[2] = 1;
    for (int a = 0; a < dim; ++a)
    {
        if (n[a] < 1 || !(std::isfinite(s[a]) && s[a] > 0.0f))
        {
            std::cerr << "error: ResampleControlGrid: " << n[a] << " control points at spacing " << s[a]
                      << " on axis " << a << " do not form a grid\n";
            return false;
        }
    }
    // The current mapping is copied because the allocation below zeroes the offsets; the copy is
    // what the new grid is fitted to.
    kvrTransformBase* copy = nullptr;
    if (CloneTo(copy) == nullptr)
    {
        std::cerr << "error: ResampleControlGrid: cannot copy the free-form deformation\n";
        return false;
    }
    std::unique_ptr<kvrTransformBase> old(copy);
    // Allocation fails only before any change, so the grid is then kept as it was.
    if (!MallocForControlPoints(n[0], s[0], n[1], s[1], n[2], s[2], n[3], s[3]))
        return false;
    const float r = ApproximateFFD(old.get(), levels, tolerance);
    // ApproximateFFD returns a mean error of at least 0, or NaN; NaN fails this test.
    if (r >= 0.0f)
        return true;
    std::cerr << "error: ResampleControlGrid: the fit onto the new grid failed; the grid is kept\n";
    const kvrTransformFFDBase* before = dynamic_cast<const kvrTransformFFDBase*>(old.get());
    // On a failed fit the copy's grid is put back: sizes, spacing and offsets.
    if (before != nullptr)
        CopyGridFrom(*before);
    return false;
}

float kvrTransformFFDBase::ApproximateFFD(const kvrTransformBase* target, int levels, float tolerance)
{
    if (!ReadyForRegridding("ApproximateFFD"))
        return std::numeric_limits<float>::quiet_NaN();
    if (target == nullptr)
    {
        std::cerr << "error: ApproximateFFD: no transformation to approximate\n";
        return std::numeric_limits<float>::quiet_NaN();
    }
    // A single transformation is passed on as a chain of one.
    return ApproximateChain(&target, 1, levels, tolerance);
}

float kvrTransformFFDBase::ApproximateFFD(const kvrTransformBase* target, const kvrImageInfo& geometry, int levels,
                                          float tolerance)
{
    if (!ReadyForRegridding("ApproximateFFD"))
        return std::numeric_limits<float>::quiet_NaN();
    if (target == nullptr)
    {
        std::cerr << "error: ApproximateFFD: no transformation to approximate\n";
        return std::numeric_limits<float>::quiet_NaN();
    }
    // The geometry's orientation is set before fitting and stays even if the fit fails.
    SetOrientationUsingImageInfo(&geometry);
    return ApproximateFFD(target, levels, tolerance);
}

float kvrTransformFFDBase::ApproximateFFD(const kvrTransformBase* const* list, int count, int levels,
                                          float tolerance)
{
    if (!ReadyForRegridding("ApproximateFFD"))
        return std::numeric_limits<float>::quiet_NaN();
    if (list == nullptr || count < 1)
    {
        std::cerr << "error: ApproximateFFD: no transformations to approximate\n";
        return std::numeric_limits<float>::quiet_NaN();
    }
    return ApproximateChain(list, count, levels, tolerance);
}

// Fits this grid's offsets, level by level, so that at every control point this mapping comes
// close to the chain's. Returns the mean world distance left at the control points of the last
// level, or NaN.
float kvrTransformFFDBase::ApproximateChain(const kvrTransformBase* const* list, int count, int levels,
                                            float tolerance)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The offsets are replaced below, so a chain that holds this deformation
    // itself maps through a copy of it as it is now.
    std::vector<const kvrTransformBase*> chain(list, list + count);
    // At most one copy is made, shared by every entry that named this object; it keeps the offsets
    // as they were before fitting.
    std::unique_ptr<kvrTransformBase> self;
    for (const kvrTransformBase*& t : chain)
    {
        if (t != this)
            continue;
        if (!self)
        {
            kvrTransformBase* copy = nullptr;
            if (CloneTo(copy) == nullptr)
            {
                std::cerr << "error: ApproximateFFD: cannot copy the free-form deformation\n";
                return nan;
            }
            self.reset(copy);
        }
        t = self.get();
    }

    const int dim = GetDimension();
    if (levels < 1)
        levels = 1;
    // The fit starts from zero offsets, the identity, on the current grid.
    SetTransformPara(0.0f);

    // Per axis the B-spline weights of the neighbours i - 1, i, i + 1 of a
    // control point at the point itself; the neighbour i + 2 weighs 0.
    const double w1[3] = {1.0 / 6.0, 4.0 / 6.0, 1.0 / 6.0};
    const double sumSq = dim == 3 ? 0.125 : 0.25; // (1/36 + 16/36 + 1/36)^dim
    // In 3-D the residuals spread over three slices; in 2-D they stay on the one slice.
    const int zReach = dim == 3 ? 3 : 1;

    float error = nan;
    std::vector<float> target;   // per point: target's world image, then its physical image
    std::vector<float> current;  // per point: this mapping's world image
    std::vector<double> numerator;
    std::vector<double> denominator;
    for (int level = 0; level < levels; ++level)
    {
        const int* n = m_CtrGridInfo.iSize;
        // There is one t layer, so the points number nx·ny·nz, in storage order.
        const std::size_t points = static_cast<std::size_t>(m_iVolumeSize);
        if (glbVerboseOutput > 0)
            std::cout << "success: \t Level  " << (level + 1) << " of " << levels
                      << " Grid Spacing: " << m_CtrGridInfo.fSpacing[0] << "x" << m_CtrGridInfo.fSpacing[1] << "x"
                      << m_CtrGridInfo.fSpacing[2] << "\n";
        // Per point there are 8 floats for the chain's world image and the same image in this
        // grid's millimetres, 4 floats for this mapping's current world image, dim sums and one
        // weight total.
        target.assign(points * 8, 0.0f);
        current.assign(points * 4, 0.0f);
        numerator.assign(points * static_cast<std::size_t>(dim), 0.0);
        denominator.assign(points, 0.0);

        for (int z = 0, i = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x, ++i)
                {
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.0f};
                    GridToWorld(p);
                    float* b = &target[static_cast<std::size_t>(i) * 8];
                    // b is preset with the world point because the chain helper copies only the
                    // first dim entries, so the fourth entry keeps p's value.
                    for (int c = 0; c < 4; ++c)
                        b[c] = p[c];
                    kvr::TransformWorld2WorldByCollection(chain.data(), count, dim, p, b);
                    for (int c = 0; c < 4; ++c)
                        b[4 + c] = b[c];
                    // The second half converts the target to this grid's millimetres, where
                    // residuals are measured and offsets live.
                    WorldToGrid(b + 4);
                    GridToPhysical(b + 4);
                }

        // This mapping at every control point and its mean distance to the
        // target's, in world units.
        auto evaluate = [&]() {
            double sum = 0.0;
            for (int z = 0, i = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x, ++i)
                    {
                        float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.0f};
                        GridToWorld(p);
                        float* a = &current[static_cast<std::size_t>(i) * 4];
                        // Also stores this mapping's world image in current for the next pass.
                        TransformWorldToWorld(p, a);
                        const float* b = &target[static_cast<std::size_t>(i) * 8];
                        double sq = 0.0;
                        for (int c = 0; c < dim; ++c)
                            sq += (static_cast<double>(a[c]) - b[c]) * (static_cast<double>(a[c]) - b[c]);
                        sum += std::sqrt(sq);
                    }
            return static_cast<float>(sum / static_cast<double>(points));
        };
        // The first evaluation fills current with the zero-offset mapping.
        evaluate();

        // Starts large so that the first pass always counts as an improvement.
        float previous = 1e20f;
        int j = 0;
        for (; j < 1000; ++j)
        {
            std::fill(numerator.begin(), numerator.end(), 0.0);
            std::fill(denominator.begin(), denominator.end(), 0.0);
            for (int z = 0, i = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x, ++i)
                    {
                        float a[4];
                        for (int c = 0; c < 4; ++c)
                            a[c] = current[static_cast<std::size_t>(i) * 4 + c];
                        WorldToGrid(a);
                        GridToPhysical(a);
                        // The residual, in this grid's millimetres, is where the chain sends the
                        // point minus where this mapping sends it now.
                        const float* b = &target[static_cast<std::size_t>(i) * 8 + 4];
                        double r[3] = {0.0, 0.0, 0.0};
                        for (int c = 0; c < dim; ++c)
                            r[c] = static_cast<double>(b[c]) - a[c];
                        for (int kz = 0; kz < zReach; ++kz)
                        {
                            const int nz = dim == 3 ? z + kz - 1 : z;
                            if (nz < 0 || nz >= n[2])
                                continue;
                            const double wz = dim == 3 ? w1[kz] : 1.0;
                            for (int ky = 0; ky < 3; ++ky)
                            {
                                const int ny = y + ky - 1;
                                if (ny < 0 || ny >= n[1])
                                    continue;
                                const double wzy = wz * w1[ky];
                                for (int kx = 0; kx < 3; ++kx)
                                {
                                    const int nx = x + kx - 1;
                                    if (nx < 0 || nx >= n[0])
                                        continue;
                                    // Each neighbour's weight is the product of the per-axis
                                    // weights.
                                    const double w = wzy * w1[kx];
                                    const std::size_t k =
                                        static_cast<std::size_t>(nz) * m_iSliceSize +
                                        static_cast<std::size_t>(ny) * n[0] + static_cast<std::size_t>(nx);
                                    // The residual is spread to every neighbour: numerator +=
                                    // w³/sumSq·r and denominator += w². For a 2-D neighbour at (x
                                    // + 1, y), w = 1/6·4/6 ≈ 0.111, which adds about 0.0055·r and
                                    // 0.0123.
                                    const double share = w * w * w / sumSq;
                                    for (int c = 0; c < dim; ++c)
                                        numerator[k * dim + c] += share * r[c];
                                    denominator[k] += w * w;
                                }
                            }
                        }
                    }
            for (std::size_t k = 0; k < points; ++k)
            {
                // Each point receives from itself with a positive weight, so a zero denominator
                // does not arise on a non-empty grid; the test guards the division.
                if (!(denominator[k] > 0.0))
                    continue;
                float* offset = m_pCtrPnts + k * dim;
                // The offsets are updated all at once after the pass, not while it runs.
                for (int c = 0; c < dim; ++c)
                    offset[c] += static_cast<float>(numerator[k * dim + c] / denominator[k]);
            }
            error = evaluate();
            if (glbVerboseOutput > 1)
                std::cout << "debug: \t\t mean error at iteration " << j << " is " << error << "\n";
            // The passes stop when the mean error no longer falls (NaN included), when it falls
            // under the tolerance, or after 1000 passes. Either way, the offsets of the last pass
            // stay in place.
            if (!(error < previous))
                break;
            previous = error;
            if (error < tolerance)
                break;
        }
        if (glbVerboseOutput > 0)
            std::cout << "success: \t\t mean error at iteration " << j << " is " << error << "\n";
        // Between levels the grid is refined by ResampleDownHalf, which keeps the fitted mapping,
        // so the next level starts from it and the target is sampled again at the new points. The
        // error returned is that of the last level.
        if (level + 1 < levels && !ResampleDownHalf())
            return nan;
    }
    return error;
}

// Doubles the point density on each axis while keeping the mapping, computing the new offsets from
// the old ones.
bool kvrTransformFFDBase::ResampleDownHalf()
{
    if (!ReadyForRegridding("ResampleDownHalf"))
        return false;
    const int dim = GetDimension();
    // 2-D grids only print a warning; the subdivision still runs.
    if (dim == 2)
        std::cerr << "warning: 2D not validated\n";
    // A copy of the old offsets is needed, since MallocForControlPoints below reuses or replaces
    // the buffer and zeroes it.
    const std::vector<float> old(m_pCtrPnts, m_pCtrPnts + m_iStoredFloats);
    int on[4];
    int nn[4];
    float ns[4];
    for (int a = 0; a < 4; ++a)
    {
        on[a] = m_CtrGridInfo.iSize[a];
        // Each axis gets 2n - 1 points at half the spacing, spanning the same extent: (2n - 2)·s/2
        // = (n - 1)·s. A one-point axis stays one point, and a spacing of 0 stays 0.
        const std::int64_t refined = 2 * static_cast<std::int64_t>(on[a]) - 1;
        if (refined > INT_MAX)
        {
            std::cerr << "error: ResampleDownHalf: the refined grid is too large\n";
            return false;
        }
        nn[a] = static_cast<int>(refined);
        ns[a] = m_CtrGridInfo.fSpacing[a] * 0.5f;
    }
    if (!MallocForControlPoints(nn[0], ns[0], nn[1], ns[1], nn[2], ns[2], nn[3], ns[3]))
        return false;

    // Subdivision masks: a new point at 2i takes (1/8, 3/4, 1/8) of the old
    // points i - 1, i, i + 1, a new point at 2i + 1 half of i and of i + 1.
    // Along z of a 2-D grid the single slice is copied.
    const double W[2][3] = {{0.125, 0.75, 0.125}, {0.0, 0.5, 0.5}};
    const double copyOnly[2][3] = {{0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}};
    // A 2-D grid uses copyOnly along z, so its single slice is only refined in the plane.
    const double(*Wz)[3] = dim == 3 ? W : copyOnly;
    auto oldAt = [&](int i, int j, int k) -> const float* {
        // Old neighbours off the grid are skipped, acting as zero offsets.
        if (i < 0 || j < 0 || k < 0 || i >= on[0] || j >= on[1] || k >= on[2])
            return nullptr;
        // The old layout has x fastest, dim floats per point, and t layer 0 only.
        return &old[((static_cast<std::size_t>(k) * on[1] + j) * on[0] + i) * dim];
    };
    for (int k = 0; k < on[2]; ++k)
        for (int j = 0; j < on[1]; ++j)
            for (int i = 0; i < on[0]; ++i)
                for (int c3 = 0; c3 < 2; ++c3)
                    for (int b = 0; b < 2; ++b)
                        for (int a = 0; a < 2; ++a)
                        {
                            // Each old point (i, j, k) writes the new points (2i + a, 2j + b, 2k +
                            // c3). Those past the new grid, such as 2(n - 1) + 1, are skipped.
                            float* out = GetCtrPntsWithCheck(2 * i + a, 2 * j + b, 2 * k + c3, 0);
                            if (out == nullptr)
                                continue;
                            double sum[3] = {0.0, 0.0, 0.0};
                            for (int s = 0; s < 3; ++s)
                                for (int q = 0; q < 3; ++q)
                                    for (int p = 0; p < 3; ++p)
                                    {
                                        // Per axis, an even new point weighs the old points i - 1,
                                        // i, i + 1 by 1/8, 3/4, 1/8, and an odd one weighs i and i
                                        // + 1 by 1/2 each. Along x, old offsets 0, 8, 0 give new
                                        // point 2 the value 6 and new point 3 the value 4.
                                        const double w = W[a][p] * W[b][q] * Wz[c3][s];
                                        const float* d = oldAt(i + p - 1, j + q - 1, k + s - 1);
                                        if (w == 0.0 || d == nullptr)
                                            continue;
                                        for (int c = 0; c < dim; ++c)
                                            sum[c] += w * d[c];
                                    }
                            for (int c = 0; c < dim; ++c)
                                out[c] = static_cast<float>(sum[c]);
                        }
    return true;
}
