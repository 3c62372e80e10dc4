/*
 * Maps points through a global affine and several local affines, each tied to a region image. A
 * point takes the result of the local affine whose region contains it; elsewhere it takes a mean
 * of all local results weighted by inverse distance to each region, plus a small weight on the
 * region-of-interest faces that pulls toward the point itself. The global affine is then applied
 * to that blended point. Regions come from SetLocalRegions or from stored file names, and
 * PreComputeDistance2WeightAndSetModel must then build the distance maps and their views: without
 * them, the mapping and Jacobian methods end the process. The file also provides analytic and
 * finite-difference Jacobians, determinant scans, removal of overlapping regions, text reading and
 * writing, deformation fields built by composing roots of the affines, and finite-difference
 * region-wise gradients.
 */
#include "kvrTransformLocalAffines.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "kvrImageIO.h"
#include "kvrImageModelingBaseT.h"
#include "kvrImageVtk.h"
#include "kvrMetricLocalAffinesBase.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricSampling.h"
#include "kvrMorphologyT.h"
#include "kvrTransformFieldLogEuclidean.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace
{
// A distance at or below this counts as inside a region: the point then takes that local affine's
// result alone, unblended.
const float kInsideRegion = 1e-20f;
// Half-extent of the unset region of interest on each spatial axis, and the value the weight
// functions return at zero distance.
const float kFarAway = 1e20f;

// The overload is chosen by the type of T in ReadNumberLine: a float reads the leading float of
// the line, an int reads the line as a whole number.
bool ParseNumberLine(const std::string& content, float& value) { return kvr::ParseLeadingFloats(content, &value, 1); }
bool ParseNumberLine(const std::string& content, int& value) { return kvr::ParseIntegerLine(content, value); }
// Only the argument's type matters: it picks the wording of the error message, and its value is
// never read.
const char* NumberKind(float) { return "one finite number"; }
const char* NumberKind(int) { return "one whole number"; }

// Reads one number (a float, or a whole number for an int) from the next
// content line: its first field; the rest of the line is ignored. 1: read; 0:
// the stream ended before a content line; -1: the line does not begin with
// such a number (an error line names the file and the block).
template <class T>
int ReadNumberLine(std::ifstream& stream, const std::string& file, const char* block, T& value)
{
    // Scratch space handed to NextContentLine, which fills content from it.
    char buffer[1024];
    std::string content;
    if (!kvr::NextContentLine(content, buffer, 1024, stream))
        return 0;
    if (ParseNumberLine(content, value))
        return 1;
    kvr::ReportNumberLine(file, block, content, NumberKind(value));
    return -1;
}

// All four coordinates are copied, t included, so outputs carry the input's time coordinate.
void CopyPoint(const float* in, float* out)
{
    for (int k = 0; k < 4; ++k)
        out[k] = in[k];
}

// Visits the positions of a box, t outermost and x innermost, each axis from
// from[a] while at most to[a], advanced by step[a] (float accumulation).
template <class Visit>
void WalkBox(const float* from, const float* to, const float* step, Visit visit)
{
    // The upper bound is inclusive and steps accumulate in float, so rounding can add or drop the
    // last position; each caller runs BoxWalkable first so that no axis loops without end.
    float p[4];
    for (p[3] = from[3]; p[3] <= to[3]; p[3] += step[3])
        for (p[2] = from[2]; p[2] <= to[2]; p[2] += step[2])
            for (p[1] = from[1]; p[1] <= to[1]; p[1] += step[1])
                for (p[0] = from[0]; p[0] <= to[0]; p[0] += step[0])
                    visit(p);
}

// True when every axis of the box can be walked; else an error line naming
// the scan and the axis.
bool BoxWalkable(const float* from, const float* to, const float* step, const char* scan)
{
    // The t axis is checked too, because WalkBox walks it as well.
    for (int a = 0; a < 4; ++a)
    {
        if (!kvr::WalkableAxis(from[a], to[a], step[a]))
        {
            std::cerr << "error: " << scan << ": axis " << a << " from " << from[a] << " to " << to[a] << " by "
                      << step[a] << " cannot be walked\n";
            return false;
        }
    }
    return true;
}

// In a row-major 4x4, the diagonal sits at indices 0, 5, 10 and 15, the only ones divisible by 5.
void Identity44(float* J)
{
    for (int i = 0; i < 16; ++i)
        J[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}
} // namespace

// Defaults give an unset region of interest: the spatial axes span minus to plus 1e20, which makes
// the face weights negligible, and t spans 0 to 0.
kvrTransformLocalAffines::kvrTransformLocalAffines()
    : m_pLocalRegions(nullptr), m_bHasSetFileNameOfLocalRegions(false), m_nDistanceMaps(0), m_bWorldRoiSet(false),
      m_bInterpolateByDisplacement(false), m_bIRBReg(false)
{
    for (int i = 0; i < 3; ++i)
    {
        m_fWorldRoiFrom[i] = -kFarAway;
        m_fWorldRoiTo[i] = kFarAway;
    }
    m_fWorldRoiFrom[3] = 0.0f;
    m_fWorldRoiTo[3] = 0.0f;
    // Each distance model is bound to its own image from the start, so RefreshViews and
    // SetModelWeight can take views without setting anything else up.
    for (int i = 0; i < kMaxLocalAffines; ++i)
        m_modelDistance[i].SetImage(&m_imageDistance[i]);
}

kvrTransformLocalAffines::~kvrTransformLocalAffines() = default;

kvrTransformMultipleAffines* kvrTransformLocalAffines::NewEmptyOfSameClass() const
{
    return new kvrTransformLocalAffines();
}

// ---------------------------------------------------------------------------
// Regions, names, ROI and flags

bool kvrTransformLocalAffines::SetLocalRegions(kvrImageDataT<short>* regions)
{
    // The pointer is stored as given, not copied; region image 0 sets the dimension, and a null
    // pointer leaves the dimension as it was.
    m_pLocalRegions = regions;
    if (regions != nullptr)
        m_iDimension = regions[0].GetDimension();
    return true;
}

kvrImageDataT<short>* kvrTransformLocalAffines::GetLocalRegions() const { return m_pLocalRegions; }

// Any index outside 0 to kMaxLocalAffines - 1 gives null; indices past the current count still
// return an image, possibly an empty one.
const kvrImageDataT<float>* kvrTransformLocalAffines::GetDistanceMap(int index) const
{
    return (index >= 0 && index < kMaxLocalAffines) ? &m_imageDistance[index] : nullptr;
}

// The array must hold at least the current number of locals; names past that count keep their old
// values.
bool kvrTransformLocalAffines::SetFileNameOfLocalRegions(const std::string* names)
{
    if (names == nullptr)
        return false;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        m_strFileNameOfLocalRegions[i] = names[i];
    m_bHasSetFileNameOfLocalRegions = true;
    return true;
}

// Any index below kMaxLocalAffines is accepted, even one past the current number of locals.
bool kvrTransformLocalAffines::SetFileNameOfLocalRegions(std::string name, int index)
{
    if (index < 0 || index >= kMaxLocalAffines)
        return false;
    m_strFileNameOfLocalRegions[index] = name;
    m_bHasSetFileNameOfLocalRegions = true;
    return true;
}

const std::string* kvrTransformLocalAffines::GetFileNameOfLocalRegions() const { return m_strFileNameOfLocalRegions; }

bool kvrTransformLocalAffines::HasSetFileNameOfLocalRegions() const { return m_bHasSetFileNameOfLocalRegions; }

// Loads every named region into the owned images; if one fails, the earlier images stay loaded but
// m_pLocalRegions is left unchanged.
bool kvrTransformLocalAffines::SetLocalRegionsFromPreSetFileNames()
{
    if (!m_bHasSetFileNameOfLocalRegions)
        return false;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        if (!kvr::OpenImage<short>(&m_imageLocalRegions[i], m_strFileNameOfLocalRegions[i]))
            return false;
    // After success, the regions point at this object's own images, and CloneTo then copies them.
    m_pLocalRegions = m_imageLocalRegions;
    return true;
}

// Only the first dimension axes are overwritten; the others keep their values, for example t from
// 0 to 0 in a 3-D setting.
bool kvrTransformLocalAffines::SetWorldRoi(const float* from, const float* to, int dimension)
{
    if (from == nullptr || to == nullptr || dimension < 1 || dimension > 4)
    {
        std::cerr << "error: world region of interest of dimension " << dimension << " is refused\n";
        return false;
    }
    m_iDimension = dimension;
    for (int i = 0; i < dimension; ++i)
    {
        m_fWorldRoiFrom[i] = from[i];
        m_fWorldRoiTo[i] = to[i];
    }
    m_bWorldRoiSet = true;
    return true;
}

// Returns true only for a set region. Otherwise it still fills in the corners of the test image in
// world coordinates and returns false, or all zeros when there is no test image.
bool kvrTransformLocalAffines::GetWorldRoi(float* from, float* to) const
{
    if (m_bWorldRoiSet)
    {
        for (int i = 0; i < 4; ++i)
        {
            from[i] = m_fWorldRoiFrom[i];
            to[i] = m_fWorldRoiTo[i];
        }
        return true;
    }
    for (int i = 0; i < 4; ++i)
        from[i] = to[i] = 0.0f;
    if (m_pImageTest == nullptr)
        return false;
    int n[4];
    m_pImageTest->GetImageSize(n[0], n[1], n[2], n[3]);
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<float>((n[i] < 1 ? 1 : n[i]) - 1);
    m_pImageTest->ImageToWorld(from);
    m_pImageTest->ImageToWorld(to);
    return false;
}

void kvrTransformLocalAffines::SetInterpolateByDisplacement(bool flag) { m_bInterpolateByDisplacement = flag; }
bool kvrTransformLocalAffines::GetInterpolateByDisplacement() const { return m_bInterpolateByDisplacement; }
void kvrTransformLocalAffines::SetIRBReg(bool flag) { m_bIRBReg = flag; }
bool kvrTransformLocalAffines::GetIRBReg() const { return m_bIRBReg; }

// ---------------------------------------------------------------------------
// Distance maps

void kvrTransformLocalAffines::ForgetDistanceMaps() { m_nDistanceMaps = 0; }

// Rebinds each model to its image and takes its view; the first failing view cuts the count at
// that index, so m_nDistanceMaps counts only usable maps. CloneTo calls this because the copied
// models must point at the clone's own images.
void kvrTransformLocalAffines::RefreshViews()
{
    for (int i = 0; i < m_nDistanceMaps; ++i)
    {
        m_modelDistance[i].SetImage(&m_imageDistance[i]);
        if (!m_modelDistance[i].GetView(m_viewDistance[i]))
        {
            m_nDistanceMaps = i;
            return;
        }
    }
}

// Each region must hold pixels and match region 0 in dimension and size, and in spacing on its
// dimension axes; each map is then computed with the fixed arguments shown. With no locals there
// is nothing to compute, and the call succeeds.
bool kvrTransformLocalAffines::PreComputeDistanceImageForLocalRegions()
{
    // Forgotten first, so a failure part way leaves no stale maps counted.
    ForgetDistanceMaps();
    const int n = m_nNoLocalAffines;
    if (n == 0)
        return true;
    if (m_pLocalRegions == nullptr)
    {
        std::cerr << "error: local affines: no region images to compute distance maps from\n";
        return false;
    }
    const kvrImageDataT<short>& first = m_pLocalRegions[0];
    for (int i = 0; i < n; ++i)
    {
        const kvrImageDataT<short>& r = m_pLocalRegions[i];
        if (r.IsEmpty())
        {
            std::cerr << "error: local affines: region image " << i << " holds no pixels\n";
            return false;
        }
        bool same = r.GetDimension() == first.GetDimension();
        // Size is compared on all four axes, but spacing only on axes below the region's
        // dimension.
        for (int a = 0; a < 4 && same; ++a)
            same = r.GetImageSize()[a] == first.GetImageSize()[a] &&
                   (a >= r.GetDimension() || r.GetImageSpacing()[a] == first.GetImageSpacing()[a]);
        if (!same)
        {
            std::cerr << "error: local affines: region image " << i
                      << " differs from region image 0 in dimension, size or spacing\n";
            return false;
        }
    }
    for (int i = 0; i < n; ++i)
    {
        if (!kvr::vtkEuclideanDistanceTransformUnitMM(&m_pLocalRegions[i], &m_imageDistance[i], 1, 32000, false,
                                                      false))
        {
            std::cerr << "error: local affines: the distance map of region " << i << " cannot be computed\n";
            return false;
        }
    }
    return true;
}

// Gives ResizeImage the size and spacing of map 0 for every map, then takes the views. It fails
// when any map is empty or any view cannot be taken.
bool kvrTransformLocalAffines::SetModelWeight()
{
    ForgetDistanceMaps();
    const int n = m_nNoLocalAffines;
    if (n == 0)
        return true;
    if (m_imageDistance[0].IsEmpty())
        return false;
    int size[4];
    float spacing[4];
    m_imageDistance[0].GetImageSize(size[0], size[1], size[2], size[3]);
    m_imageDistance[0].GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
    for (int i = 0; i < n; ++i)
    {
        if (m_imageDistance[i].IsEmpty())
            return false;
        m_modelDistance[i].SetImage(&m_imageDistance[i]);
        m_modelDistance[i].ResizeImage(size, spacing);
    }
    // The count is set before RefreshViews, which lowers it at the first view that fails; the
    // return value reports whether all of them survived.
    m_nDistanceMaps = n;
    RefreshViews();
    return m_nDistanceMaps == n;
}

// On any failure the count is zero, so later mapping calls stop in RequireDistanceMaps instead of
// reading stale maps.
bool kvrTransformLocalAffines::PreComputeDistance2WeightAndSetModel()
{
    const bool ok = PreComputeDistanceImageForLocalRegions() && SetModelWeight();
    if (!ok)
        ForgetDistanceMaps();
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t Compute Distance and SetModels\n";
    return ok;
}

void kvrTransformLocalAffines::RequireDistanceMaps(const char* who) const
{
    // Enough maps for every local means a normal return; anything less ends the process with exit
    // status 1.
    if (m_nDistanceMaps >= m_nNoLocalAffines)
        return;
    // The mapping may run on several threads at once (parallel resampling):
    // the first one reports and ends the process; ending it without running
    // the exit handlers keeps the other threads from racing them.
    static std::mutex once;
    // The lock is never released: any other thread that arrives here blocks while the first one
    // ends the process.
    once.lock();
    std::cout.flush();
    std::cerr << "error: misuse kvrTrasnformLocalAffines::" << who
              << " without PreComputeDistance2WeightAndSetModel \n";
    std::cerr.flush();
    // std::_Exit skips the usual stream flushing, so every C stream is flushed by hand beforehand.
    std::fflush(nullptr);
    std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Weights

float kvrTransformLocalAffines::ComputeWeightFromDistance(float d) { return d > 0.0f ? 1.0f / d : kFarAway; }

// Half the inverse distance: a point 4 mm from a face gets 0.125, and the ROI only weighs in near
// its faces.
float kvrTransformLocalAffines::ComputeWeightFromDistanceBoundary(float d)
{
    return 0.5f * ComputeWeightFromDistance(d);
}

// This is the derivative of 1/d, namely -1/d^2: d = 2 gives -0.25. A distance of zero or less
// returns the large positive kFarAway instead.
float kvrTransformLocalAffines::ComputeDerivativeByDistance(float d) { return d > 0.0f ? -1.0f / (d * d) : kFarAway; }

// Sums both face weights on each spatial axis. With the region unset, each face is about 1e20 away
// and adds about 5e-21, so the blend is practically unaffected.
float kvrTransformLocalAffines::ComputeRoiBoundaryWeightByWorld(const float* p) const
{
    float w = 0.0f;
    const int axes = SpatialAxes();
    for (int a = 0; a < axes; ++a)
        w += ComputeWeightFromDistanceBoundary(std::fabs(p[a] - m_fWorldRoiFrom[a])) +
             ComputeWeightFromDistanceBoundary(std::fabs(m_fWorldRoiTo[a] - p[a]));
    return w;
}

// The first pointer argument is never read. For each spatial axis the value is half the derivative
// for the from-face minus half that for the to-face; axes beyond the spatial ones get 0.
void kvrTransformLocalAffines::ComputeDerivativeWeightOfRoiBoundary(float* out, const float*, const float* p) const
{
    const int axes = SpatialAxes();
    for (int a = 0; a < 3; ++a)
        out[a] = a < axes ? 0.5f * ComputeDerivativeByDistance(std::fabs(p[a] - m_fWorldRoiFrom[a])) -
                                0.5f * ComputeDerivativeByDistance(std::fabs(m_fWorldRoiTo[a] - p[a]))
                          : 0.0f;
}

// ---------------------------------------------------------------------------
// Mapping

int kvrTransformLocalAffines::SpatialAxes() const
{
    // Clamps the dimension to 0..3, so t never counts as a spatial axis.
    if (m_iDimension < 0)
        return 0;
    return m_iDimension > 3 ? 3 : m_iDimension;
}

// Distance map 0's grid stands for all maps, because SetModelWeight gave every map its size and
// spacing.
void kvrTransformLocalAffines::WorldToRegionGrid(const float* world, float* grid) const
{
    for (int i = 0; i < 4; ++i)
        grid[i] = world[i];
    m_imageDistance[0].GetImageInfo()->WorldToImage(grid);
}

// The test is written negated so that a NaN coordinate also counts as outside.
bool kvrTransformLocalAffines::OutsideRegionGrid(const float* grid) const
{
    const int* n = m_imageDistance[0].GetImageSize();
    const int axes = SpatialAxes();
    for (int a = 0; a < axes; ++a)
        if (!(grid[a] >= 0.0f && grid[a] <= static_cast<float>(n[a] - 1)))
            return true;
    return false;
}

// Clamps each spatial grid coordinate into 0..n-1 and zeroes the rest, then returns to world with
// the input's t. On an axis of 100 points, -3.2 becomes 0 and 140 becomes 99.
void kvrTransformLocalAffines::NearestGridPointWorld(const float* in, float* out) const
{
    float g[4];
    WorldToRegionGrid(in, g);
    const int* n = m_imageDistance[0].GetImageSize();
    const int axes = SpatialAxes();
    for (int a = 0; a < 4; ++a)
    {
        if (a >= axes)
        {
            g[a] = 0.0f;
            continue;
        }
        const float hi = static_cast<float>(n[a] - 1);
        // Comparisons with NaN are false, so a NaN coordinate falls to 0.
        g[a] = g[a] > 0.0f ? (g[a] < hi ? g[a] : hi) : 0.0f; // NaN gives 0
    }
    m_imageDistance[0].GetImageInfo()->ImageToWorld(g);
    for (int a = 0; a < 3; ++a)
        out[a] = g[a];
    out[3] = in[3];
}

// Applies the top three rows of local i's row-major 4x4 matrix to x, y and z; t passes through
// unchanged.
void kvrTransformLocalAffines::ApplyLocal(int i, const float* in, float* out) const
{
    const float* m = m_pLocalAffines[i]->GetMatrixPointer();
    const float x = in[0], y = in[1], z = in[2];
    for (int r = 0; r < 3; ++r)
        out[r] = m[r * 4 + 0] * x + m[r * 4 + 1] * y + m[r * 4 + 2] * z + m[r * 4 + 3];
    out[3] = in[3];
}

// Inverse-distance mean of the local results, plus the boundary weight times the point itself. The
// first local within kInsideRegion returns its result outright. With distances 2 and 6 mm and a
// negligible boundary weight, the weights are 0.5 and 0.167, so the result is 75% local 0 and 25%
// local 1. A total weight of zero or less gives the point back unchanged.
void kvrTransformLocalAffines::BlendAffineResults(const float* in, const float* grid, float outsideDistance,
                                                  float* out) const
{
    float S[3] = {0.0f, 0.0f, 0.0f};
    float W = 0.0f;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        // The same outside distance is added to every region, so beyond the grid the weights keep
        // falling off with distance from the grid.
        const float d = DistanceAt(i, grid) + outsideDistance;
        float y[4];
        ApplyLocal(i, in, y);
        if (d <= kInsideRegion)
        {
            CopyPoint(y, out);
            return;
        }
        const float w = 1.0f / d;
        for (int k = 0; k < 3; ++k)
            S[k] += w * y[k];
        W += w;
    }
    const float wb = ComputeRoiBoundaryWeightByWorld(in);
    for (int k = 0; k < 3; ++k)
        S[k] += wb * in[k];
    W += wb;
    if (W > 0.0f)
    {
        for (int k = 0; k < 3; ++k)
            out[k] = S[k] / W;
        out[3] = in[3];
        return;
    }
    CopyPoint(in, out);
}

// With no locals this is the identity. Otherwise, for a point off the region grid, the distance to
// its clamped grid point is added to every region's distance: a point 10 mm beyond the edge gets
// 10 mm more from each region.
void kvrTransformLocalAffines::LocalTransformWorldToWorld(const float* in, float* out) const
{
    if (m_nNoLocalAffines == 0)
    {
        CopyPoint(in, out);
        return;
    }
    RequireDistanceMaps("LocalTransformWorldToWorld");
    float g[4];
    WorldToRegionGrid(in, g);
    float outside = 0.0f;
    if (OutsideRegionGrid(g))
    {
        float q[4];
        NearestGridPointWorld(in, q);
        outside = kvr::VectorOP_Distance(q, in, SpatialAxes());
    }
    float result[4];
    BlendAffineResults(in, g, outside, result);
    CopyPoint(result, out);
}

// The local blend comes first and the global affine acts on the blended point; t is put in out
// from the blend.
void kvrTransformLocalAffines::TransformWorldToWorld(const float* in, float* out) const
{
    float blended[4];
    LocalTransformWorldToWorld(in, blended);
    out[3] = blended[3];
    kvrTransformAffine::TransformWorldToWorld(blended, out);
}

// The input is converted from test-image grid to world only when a test image exists; otherwise it
// is taken as world already.
void kvrTransformLocalAffines::LocalTransformPointToWorld(const float* in, float* out) const
{
    float w[4] = {in[0], in[1], in[2], in[3]};
    if (m_pImageTest != nullptr)
        m_pImageTest->ImageToWorld(w);
    LocalTransformWorldToWorld(w, out);
}

// The ROI corners go onto the region grid, and each spatial axis tests the open interval between
// them. The order of the corners therefore does not matter, and points lying exactly on a face
// count as outside.
bool kvrTransformLocalAffines::InsideRoiOnGrid(const float* g) const
{
    float f[4], t[4];
    WorldToRegionGrid(m_fWorldRoiFrom, f);
    WorldToRegionGrid(m_fWorldRoiTo, t);
    const int axes = SpatialAxes();
    for (int a = 0; a < axes; ++a)
    {
        const float lo = t[a] < f[a] ? t[a] : f[a];
        const float hi = t[a] < f[a] ? f[a] : t[a];
        if (!(lo < g[a] && g[a] < hi))
            return false;
    }
    return true;
}

// Blending is used only where maps exist, the point lies on the region grid, and it lies inside
// the ROI when one is set.
bool kvrTransformLocalAffines::WithinInterpolateRegionWorld(const float* p) const
{
    if (m_nDistanceMaps < 1)
        return false;
    float g[4];
    WorldToRegionGrid(p, g);
    if (OutsideRegionGrid(g))
        return false;
    return !m_bWorldRoiSet || InsideRoiOnGrid(g);
}

// Outside a set ROI the point is left unchanged. Otherwise the point moves by the displacement of
// its clamped grid point: if a point 5 mm beyond the edge has a clamped point that moves by
// (1,0,0), the point moves by (1,0,0) as well.
void kvrTransformLocalAffines::LocalTransformWorldToWorldOutlier(const float* in, float* out) const
{
    RequireDistanceMaps("LocalTransformWorldToWorldOutlier");
    if (m_bWorldRoiSet)
    {
        float g[4];
        WorldToRegionGrid(in, g);
        if (!InsideRoiOnGrid(g))
        {
            CopyPoint(in, out);
            return;
        }
    }
    float c[4], m[4];
    NearestGridPointWorld(in, c);
    LocalTransformWorldToWorld(c, m);
    const int axes = SpatialAxes();
    for (int a = 0; a < 4; ++a)
        out[a] = a < axes ? in[a] + (m[a] - c[a]) : in[a];
}

// Returns true when out has already been written, either as the identity when there are no locals
// or by the outlier rule; false tells the caller to blend.
bool kvrTransformLocalAffines::MappedOutsideInterpolationRegion(const float* in, float* out, const char* who) const
{
    if (m_nNoLocalAffines == 0)
    {
        CopyPoint(in, out);
        return true;
    }
    RequireDistanceMaps(who);
    if (WithinInterpolateRegionWorld(in))
        return false;
    LocalTransformWorldToWorldOutlier(in, out);
    return true;
}

// Inside the interpolation region the point lies on the grid, so no outside distance is added to
// the blend.
void kvrTransformLocalAffines::LocalTransformWorldToWorldByAffine(const float* in, float* out) const
{
    if (MappedOutsideInterpolationRegion(in, out, "LocalTransformWorldToWorldByAffine"))
        return;
    float g[4], result[4];
    WorldToRegionGrid(in, g);
    BlendAffineResults(in, g, 0.0f, result);
    CopyPoint(result, out);
}

// Blends displacements rather than positions. Each region's normalised distance gradient steps the
// point back by d to q, local i is applied at q, and y - q is weighted by 1/d. The boundary weight
// enters W with a zero displacement, so it only shrinks the result.
void kvrTransformLocalAffines::LocalTransformWorldToWorldByDisplace(const float* in, float* out) const
{
    if (MappedOutsideInterpolationRegion(in, out, "LocalTransformWorldToWorldByDisplace"))
        return;
    const int axes = SpatialAxes();
    float g[4];
    WorldToRegionGrid(in, g);
    float S[3] = {0.0f, 0.0f, 0.0f};
    float W = 0.0f;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        const float d = DistanceAt(i, g);
        float n[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        m_viewDistance[i].GradientPerMillimetre(g, n);
        // Gradient components past the spatial axes are zeroed before normalising, so they cannot
        // tilt the direction.
        for (int k = axes; k < 4; ++k)
            n[k] = 0.0f;
        kvr::NormaliseVector(n, axes);
        const float q[4] = {in[0] - d * n[0], in[1] - d * n[1], in[2] - d * n[2], in[3]};
        float y[4];
        ApplyLocal(i, q, y);
        if (d <= kInsideRegion)
        {
            CopyPoint(y, out);
            return;
        }
        const float w = 1.0f / d;
        for (int k = 0; k < 3; ++k)
            S[k] += w * (y[k] - q[k]);
        W += w;
    }
    W += ComputeRoiBoundaryWeightByWorld(in);
    if (W > 0.0f)
    {
        for (int k = 0; k < 3; ++k)
            out[k] = in[k] + S[k] / W;
        out[3] = in[3];
        return;
    }
    CopyPoint(in, out);
}

// ---------------------------------------------------------------------------
// Jacobians

bool kvrTransformLocalAffines::GetJacobianMatrixWorld(const float* p, float* J) const
{
    // Without locals it returns false and leaves J untouched.
    if (m_nNoLocalAffines == 0)
        return false;
    return GetLocalAffineJacobianMatrixByWorld(p, J);
}

// Central differences with points 0.5 mm to each side, so each column is already a slope per 1 mm.
// Only the local blend is differenced, not the global affine, and rows and columns past the
// spatial axes keep the identity.
bool kvrTransformLocalAffines::GetLocalAffineJacobianMatrixByWorldForByDisplace(const float* p, float* J) const
{
    Identity44(J);
    const int axes = SpatialAxes();
    for (int c = 0; c < axes; ++c)
    {
        float a[4] = {p[0], p[1], p[2], p[3]};
        float b[4] = {p[0], p[1], p[2], p[3]};
        a[c] += 0.5f;
        b[c] -= 0.5f;
        float fa[4], fb[4];
        LocalTransformWorldToWorld(a, fa);
        LocalTransformWorldToWorld(b, fb);
        for (int r = 0; r < axes; ++r)
            J[r * 4 + c] = fa[r] - fb[r];
    }
    return true;
}

// Quotient rule on F = (sum of w_i y_i + wb p) / W. The derivative is (sum of w_i A_i + wb I + sum
// of y_i (grad w_i - (w_i/W) grad W) + p (grad wb - (wb/W) grad W)) / W. A point inside a region
// takes that local's own Jacobian.
bool kvrTransformLocalAffines::GetLocalAffineJacobianMatrixByWorld(const float* p, float* J) const
{
    const int n = m_nNoLocalAffines;
    if (n == 0)
    {
        Identity44(J);
        return false;
    }
    RequireDistanceMaps("GetLocalAffineJacobianMatrixByWorld");
    // In displacement mode, or outside the interpolation region, there is no closed form here, so
    // finite differences are used.
    if (m_bInterpolateByDisplacement || !WithinInterpolateRegionWorld(p))
        return GetLocalAffineJacobianMatrixByWorldForByDisplace(p, J);
    float g[4];
    WorldToRegionGrid(p, g);
    float d[kMaxLocalAffines];
    for (int i = 0; i < n; ++i)
    {
        d[i] = DistanceAt(i, g);
        if (d[i] <= kInsideRegion)
            return m_pLocalAffines[i]->GetJacobianMatrixWorld(p, J);
    }
    float w[kMaxLocalAffines];
    float Dw[kMaxLocalAffines][3];
    float W = 0.0f;
    float G[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < n; ++i)
    {
        w[i] = ComputeWeightFromDistance(d[i]);
        float grad[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        m_viewDistance[i].GradientPerMillimetre(g, grad);
        // The weight gradient follows the chain rule: -1/d^2 times the distance gradient per
        // millimetre.
        const float k = ComputeDerivativeByDistance(d[i]);
        for (int c = 0; c < 3; ++c)
        {
            Dw[i][c] = k * grad[c];
            G[c] += Dw[i][c];
        }
        W += w[i];
    }
    const float wb = ComputeRoiBoundaryWeightByWorld(p);
    float Dwb[3];
    ComputeDerivativeWeightOfRoiBoundary(Dwb, p, p);
    W += wb;
    for (int c = 0; c < 3; ++c)
        G[c] += Dwb[c];

    for (int i = 0; i < 16; ++i)
        J[i] = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        float y[4];
        ApplyLocal(i, p, y);
        const float* A = m_pLocalAffines[i]->GetMatrixPointer();
        const float share = w[i] / W;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                J[r * 4 + c] += w[i] * A[r * 4 + c] + y[r] * (Dw[i][c] - share * G[c]);
    }
    const float shareB = wb / W;
    for (int r = 0; r < 3; ++r)
    {
        J[r * 4 + r] += wb;
        for (int c = 0; c < 3; ++c)
            J[r * 4 + c] += p[r] * (Dwb[c] - shareB * G[c]);
    }
    for (int i = 0; i < 16; ++i)
        J[i] /= W;
    // The division by W scaled the corner as well, so it is reset to 1.
    J[15] = 1.0f;
    return true;
}

// Uses the 3x3 determinant of J with a row stride of 4; whether the Jacobian call succeeded is not
// checked.
void kvrTransformLocalAffines::UpdateDeterminantRange(const float* p, float& min, float& max) const
{
    float J[16];
    GetLocalAffineJacobianMatrixByWorld(p, J);
    const float det = kvr::DeterminentMatrix3D(J, 4);
    if (det < min)
        min = det;
    if (det > max)
        max = det;
}

// Each walked position is kept with probability of about portion: 0.1 gives a limit of about
// 2.15e8 out of 2^31 draws. A portion of 1 or more keeps every position. The seed comes from the
// clock, so runs sample different positions, and with no sample kept max stays -1e20 and min stays
// 1e20.
bool kvrTransformLocalAffines::GetMinMaxLocalAffineJacobianRandomSample(float& max, float& min, const float* from,
                                                                        const float* to, const float* step,
                                                                        float portion)
{
    max = -1e20f;
    min = 1e20f;
    if (from == nullptr || to == nullptr || step == nullptr)
        return false;
    float f[4], t[4];
    for (int a = 0; a < 4; ++a)
    {
        f[a] = from[a];
        t[a] = to[a];
    }
    // The corners are corrected over the dimension clamped to 0..4 before the box is checked.
    kvr::CorrectFromTo<float>(f, t, m_iDimension < 0 ? 0 : (m_iDimension > 4 ? 4 : m_iDimension));
    if (!BoxWalkable(f, t, step, "local affine Jacobian scan"))
        return false;
    std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    std::uniform_int_distribution<std::int32_t> draw(0, 2147483647);
    const double limit = static_cast<double>(portion) * 2147483648.0;
    WalkBox(f, t, step, [&](const float* p) {
        if (static_cast<double>(draw(generator)) <= limit)
            UpdateDeterminantRange(p, min, max);
    });
    if (glbVerboseOutput > 0)
        std::cout << "success: \t max local jacobian value " << max << " min value " << min << " in " << portion
                  << " of sampling\n";
    return true;
}

// Walks test-image grid positions converted to world, skipping those off the test mask, or, when a
// reference mask is given, those whose full mapping lands off it. A null test gives 1, an unusable
// box gives 1e8, and a box with no position kept also leaves 1e8.
float kvrTransformLocalAffines::GetMinLocalAffineJacobianOnTestImage(const kvrImageDataT<short>* test,
                                                                     const float* from, const float* to,
                                                                     const float* step,
                                                                     const kvrImageDataT<short>* testMask,
                                                                     const kvrImageDataT<short>* refMask) const
{
    if (test == nullptr)
        return 1.0f;
    float min = 1e8f, max = -1e7f;
    if (from == nullptr || to == nullptr || step == nullptr ||
        !BoxWalkable(from, to, step, "local affine Jacobian scan of the test image"))
        return min;
    kvrImageModelingLinearT<short, float> testModel, refModel;
    // The models take non-const images, hence the casts; a null mask is bound, but its model is
    // never read.
    testModel.SetImage(const_cast<kvrImageDataT<short>*>(testMask));
    refModel.SetImage(const_cast<kvrImageDataT<short>*>(refMask));
    WalkBox(from, to, step, [&](const float* v) {
        float w[4] = {v[0], v[1], v[2], v[3]};
        test->ImageToWorld(w);
        if (testMask != nullptr && (!testMask->InsideImageWorld(w) ||
                                    testModel.GetPixelFloatValueWithCheckByWorld(w[0], w[1], w[2], w[3]) == 0.0f))
            return;
        if (refMask != nullptr)
        {
            float m[4];
            TransformWorldToWorld(w, m);
            if (!refMask->InsideImageWorld(m) ||
                refModel.GetPixelFloatValueWithCheckByWorld(m[0], m[1], m[2], m[3]) == 0.0f)
                return;
        }
        UpdateDeterminantRange(w, min, max);
    });
    if (glbVerboseOutput > 0)
        std::cout << "success: \t max local jacobian value " << max << " min value " << min << "\n";
    return min;
}

// ---------------------------------------------------------------------------
// Overlap exclusion

int kvrTransformLocalAffines::ExcludeOverlapFromLocalRegionAferTransform(float distance)
{
    // Needs at least two locals. Returns -1 for unusable input, 0 when no overlap was found, and 1
    // when voxels were cleared from every region.
    const int n = m_nNoLocalAffines;
    if (n < 2 || m_pLocalRegions == nullptr || m_pLocalRegions[0].IsEmpty())
        return -1;
    const kvrImageDataT<short>& first = m_pLocalRegions[0];
    for (int i = 1; i < n; ++i)
    {
        const kvrImageDataT<short>& r = m_pLocalRegions[i];
        bool same = !r.IsEmpty();
        // Only the sizes are compared; spacing and origin are taken from region 0.
        for (int a = 0; a < 4 && same; ++a)
            same = r.GetImageSize()[a] == first.GetImageSize()[a];
        if (!same)
        {
            std::cerr << "error: local affines: region image " << i << " does not lie on the grid of region image 0\n";
            return -1;
        }
    }
    const kvrImageInfo* geometry = first.GetImageInfo();
    kvrImageDataT<short> before, after, excluded;
    if (!before.NewImage(geometry) || !after.NewImage(geometry) || !excluded.NewImage(geometry))
        return -1;
    const int* size = geometry->iSize;
    // The radius uses the x spacing alone: 6 mm at 1.5 mm spacing gives 4 pixels.
    const float radius = distance / geometry->fSpacing[0];
    const std::int64_t count = first.GetNumberOfPixels();
    int hit = 0;
    for (int i = 0; i < n; ++i)
    {
        // Dilates a copy, so the stored regions stay intact until the final clearing.
        kvrImageDataT<short> region(m_pLocalRegions[i]);
        kvrMorphologyT<short>::Dilation3D(&region, radius, 0);
        for (std::int64_t k = 0; k < count; ++k)
        {
            if (region.GetImageData(static_cast<int>(k)) == 0)
                continue;
            // Counts how many dilated regions cover each voxel; a second cover marks it as overlap
            // before mapping.
            before.SetImageData(static_cast<int>(k), static_cast<short>(before.GetImageData(static_cast<int>(k)) + 1));
            if (before.GetImageData(static_cast<int>(k)) > 1)
            {
                excluded.SetImageData(static_cast<int>(k), 1);
                hit = 1;
            }
            // Splits the linear index with x fastest: in a 10x10x5x1 image, k = 123 gives x 3, y
            // 2, z 1, t 0.
            std::int64_t rest = k;
            float w[4];
            for (int a = 0; a < 4; ++a)
            {
                w[a] = static_cast<float>(rest % size[a]);
                rest /= size[a];
            }
            geometry->ImageToWorld(w);
            float m[4];
            ApplyLocal(i, w, m);
            geometry->WorldToImage(m);
            int idx[4];
            bool inside = true;
            for (int a = 0; a < 4 && inside; ++a)
            {
                // Not finite or beyond int: outside.
                if (!(m[a] > static_cast<float>(INT_MIN) && m[a] < static_cast<float>(INT_MAX)))
                {
                    inside = false;
                    break;
                }
                // The cast truncates toward zero, so -0.5 becomes index 0 and counts as inside.
                idx[a] = static_cast<int>(m[a]);
                inside = idx[a] >= 0 && idx[a] < size[a];
            }
            if (!inside)
                continue;
            // Counts mapped voxels landing on each target voxel, from any region or from two
            // voxels of one region; a second landing marks the source voxel for exclusion.
            const short v = static_cast<short>(after.GetPixelGreyscale(idx[0], idx[1], idx[2], idx[3]) + 1);
            after.SetPixelByGreyscale(idx[0], idx[1], idx[2], idx[3], v);
            if (v > 1)
            {
                excluded.SetImageData(static_cast<int>(k), 1);
                hit = 1;
            }
        }
    }
    if (hit)
    {
        // The marked voxels grow by the same radius and are then cleared in every region image the
        // caller supplied.
        kvrMorphologyT<short>::Dilation3D(&excluded, radius, 0);
        if (glbVerboseOutput > 0)
            std::cout << "success: \t dilate the overlap minimal distance region with " << radius
                      << " pixels for exclusion\n";
        for (std::int64_t k = 0; k < count; ++k)
            if (excluded.GetImageData(static_cast<int>(k)) != 0)
                for (int i = 0; i < n; ++i)
                    m_pLocalRegions[i].SetImageData(static_cast<int>(k), 0);
    }
    return hit;
}

// ---------------------------------------------------------------------------
// Copies

kvrTransformBase* kvrTransformLocalAffines::CloneTo(kvrTransformBase*& target) const
{
    // A null target gets a new object, and cloning onto itself changes nothing. A target of
    // another class receives only the multiple-affines part.
    if (target == nullptr)
        target = new kvrTransformLocalAffines();
    if (target == this)
        return target;
    kvrTransformMultipleAffines::CloneTo(target);
    kvrTransformLocalAffines* t = dynamic_cast<kvrTransformLocalAffines*>(target);
    if (t == nullptr)
        return target;
    for (int a = 0; a < 4; ++a)
    {
        t->m_fWorldRoiFrom[a] = m_fWorldRoiFrom[a];
        t->m_fWorldRoiTo[a] = m_fWorldRoiTo[a];
    }
    t->m_bWorldRoiSet = m_bWorldRoiSet;
    t->m_bIRBReg = m_bIRBReg;
    t->m_bInterpolateByDisplacement = m_bInterpolateByDisplacement;
    t->m_bHasSetFileNameOfLocalRegions = m_bHasSetFileNameOfLocalRegions;
    for (int i = 0; i < kMaxLocalAffines; ++i)
    {
        t->m_strFileNameOfLocalRegions[i] = m_strFileNameOfLocalRegions[i];
        // Region images this object owns are copied: the clone must not point
        // into its source, which may be gone before it.
        if (OwnsRegions() || t->OwnsRegions())
            t->m_imageLocalRegions[i] = m_imageLocalRegions[i];
        // The distance images are copied and each model is rebound to the clone's own image; the
        // count is copied before RefreshViews, which may lower it.
        t->m_imageDistance[i] = m_imageDistance[i];
        t->m_modelDistance[i].SetImage(&t->m_imageDistance[i]);
    }
    // Borrowed regions stay shared with the source; owned ones point at the clone's copies.
    t->m_pLocalRegions = OwnsRegions() ? t->m_imageLocalRegions : m_pLocalRegions;
    t->m_nDistanceMaps = m_nDistanceMaps;
    t->RefreshViews();
    return target;
}

// Takes over only what the text form holds, namely the ROI and the region names; regions, distance
// maps and flags are left as they are.
void kvrTransformLocalAffines::TakeFileContentFrom(const kvrTransformMultipleAffines& src)
{
    kvrTransformMultipleAffines::TakeFileContentFrom(src);
    const kvrTransformLocalAffines* s = dynamic_cast<const kvrTransformLocalAffines*>(&src);
    if (s == nullptr)
        return;
    for (int a = 0; a < 4; ++a)
    {
        m_fWorldRoiFrom[a] = s->m_fWorldRoiFrom[a];
        m_fWorldRoiTo[a] = s->m_fWorldRoiTo[a];
    }
    m_bWorldRoiSet = s->m_bWorldRoiSet;
    m_bHasSetFileNameOfLocalRegions = s->m_bHasSetFileNameOfLocalRegions;
    for (int i = 0; i < kMaxLocalAffines; ++i)
        m_strFileNameOfLocalRegions[i] = s->m_strFileNameOfLocalRegions[i];
}

// ---------------------------------------------------------------------------
// Text form

std::string kvrTransformLocalAffines::GetPrintString() const
{
    // The block order is the one SetTransformFromStream reads back: four from-corners, four
    // to-corners, then a count and names only when names are set.
    std::string text = kvrTransformMultipleAffines::GetPrintString();
    text += "# Corner coordinates x y z t, from#\n";
    for (int a = 0; a < 4; ++a)
        text += " " + kvr::ExactText(m_fWorldRoiFrom[a]) + "\n";
    text += "# Corner coordinates x y z t, to#\n";
    for (int a = 0; a < 4; ++a)
        text += " " + kvr::ExactText(m_fWorldRoiTo[a]) + (a < 3 ? "\n" : " \n");
    if (m_bHasSetFileNameOfLocalRegions)
    {
        char buffer[128];
        // The count written is the number of locals, which the reader uses in place of this value.
        std::snprintf(buffer, sizeof(buffer), "# No. of Local Region File Names #\n %i \n", m_nNoLocalAffines);
        text += buffer;
        for (int i = 0; i < m_nNoLocalAffines; ++i)
        {
            std::snprintf(buffer, sizeof(buffer), "# %ith region file name #\n", i);
            text += buffer;
            text += m_strFileNameOfLocalRegions[i] + "\n";
        }
    }
    return text;
}

// The state is 1 for a number read, 0 for end of text and -1 for a bad line, so adding state
// counts successes. Text ending after three corners is an error, while text ending before any
// corner means no ROI.
bool kvrTransformLocalAffines::SetTransformFromStream(std::ifstream& stream)
{
    if (!ReadSeveralAffines(stream, false))
        return false;
    float corners[8];
    int state = 1;
    int read = 0;
    for (; read < 8 && state == 1; read += state)
        state = ReadNumberLine(stream, m_strTransformFileName, read < 4 ? "Corner coordinates x y z t, from"
                                                                        : "Corner coordinates x y z t, to",
                               corners[read]);
    if (state < 0)
        return false;
    if (read > 0 && read < 8)
    {
        std::cerr << "error: " << m_strTransformFileName << ": Corner coordinates x y z t: the text ends after "
                  << read << " of 8 corner coordinates\n";
        return false;
    }
    // Cleared before deciding, so text without names unsets the flag; the stored name strings keep
    // their values.
    m_bHasSetFileNameOfLocalRegions = false;
    if (state == 0)
    {
        // No ROI block: the ROI stays unset (and no names follow).
        for (int a = 0; a < 3; ++a)
        {
            m_fWorldRoiFrom[a] = -kFarAway;
            m_fWorldRoiTo[a] = kFarAway;
        }
        m_bWorldRoiSet = false;
        return true;
    }
    for (int a = 0; a < 4; ++a)
    {
        m_fWorldRoiFrom[a] = corners[a];
        m_fWorldRoiTo[a] = corners[4 + a];
    }
    m_bWorldRoiSet = true;
    // Only checked to be at least 1: as many names are read as there are locals, so a count of 5
    // with 3 locals reads 3 names.
    int names = 0;
    state = ReadNumberLine(stream, m_strTransformFileName, "No. of Local Region File Names", names);
    if (state < 0)
        return false;
    // Without locals there is nothing to name: the flag stays unset, as the
    // text written then reads back.
    if (state == 0 || names < 1 || m_nNoLocalAffines == 0)
        return true;
    char buffer[1024];
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        if (!kvr::NextContentLine(m_strFileNameOfLocalRegions[i], buffer, 1024, stream))
        {
            std::cerr << "error: local affines: region file name " << i << " is missing\n";
            return false;
        }
    }
    m_bHasSetFileNameOfLocalRegions = true;
    return true;
}

// ---------------------------------------------------------------------------
// Deformation fields

namespace
{
// LARM makes 2^n passes over the grid.
const int kMaxLarmHalvings = 16;
// Printed when a square root fails: the first for LARM and forward CLASSAM, the second for inverse
// CLASSAM.
const char* const kRootFailure = "error: square root affine transformation fail in localaffine\n";
const char* const kInverseRootFailure = "error: squareroot affine transformation fail !!!!!!!!!!!!!\n";

// Tests the top three rows exactly against the identity; the bottom row is not looked at.
bool IsIdentityAffineMatrix(const float* m)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (m[4 * r + c] != (r == c ? 1.0f : 0.0f))
                return false;
    return true;
}

void SetIdentity44(float* m)
{
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// out := m^power for an affine 4x4 matrix (row 3 taken as 0 0 0 1).
void AffineMatrixPower(const float* m, int power, float* out)
{
    // Square-and-multiply: for power 5 (binary 101), out becomes base, then base times base^4.
    // Powers of one matrix commute, so the order of the product does not matter, and a power of 0
    // gives the identity.
    float base[16], next[16];
    for (int i = 0; i < 16; ++i)
        base[i] = i < 12 ? m[i] : (i == 15 ? 1.0f : 0.0f);
    SetIdentity44(out);
    while (power > 0)
    {
        if (power & 1)
        {
            kvrTransformAffine::Multiply44(next, out, base);
            std::copy(next, next + 16, out);
        }
        power >>= 1;
        if (power > 0)
        {
            kvrTransformAffine::Multiply44(next, base, base);
            std::copy(next, next + 16, base);
        }
    }
}

// 2^n as e^(n ln 2) in single precision, rounded.
int StepCount(int n) { return kvr::round(std::exp(std::log(2.0f) * static_cast<float>(n))); }

// Wraps a 4x4 matrix in an owned matrix transformation, passing the 1e-7 argument unchanged.
std::unique_ptr<kvrTransformMatrix> MatrixTransform(const float* m)
{
    std::unique_ptr<kvrTransformMatrix> t(new kvrTransformMatrix());
    t->SetTransformFromMatrix(m, nullptr, 1e-7f);
    return t;
}
} // namespace

// Checks the inputs shared by both field methods; the message is printed only when the distance
// maps are missing.
bool kvrTransformLocalAffines::FieldArgumentsUsable(const kvrImageInfo* grid, int n) const
{
    if (grid == nullptr || n < 1 || m_nNoLocalAffines < 1 || m_pLocalRegions == nullptr)
        return false;
    if (!HasDistanceMaps())
    {
        std::cerr << "error: local affines: a deformation field needs the distance maps of the regions "
                     "(PreComputeDistance2WeightAndSetModel)\n";
        return false;
    }
    return true;
}

// An identity global leaves the pointer null, so the compositions skip it. The inverse field uses
// the inverse of the global matrix and fails when none exists.
bool kvrTransformLocalAffines::GlobalForField(bool inverse, std::unique_ptr<kvrTransformMatrix>& global) const
{
    global.reset();
    const float* m = &m_fMatrix[0][0];
    if (IsIdentityAffineMatrix(m))
        return true;
    float matrix[16];
    if (!inverse)
        std::copy(m, m + 16, matrix);
    else if (!ComputeInverseOfAffineMatrix(matrix, m))
    {
        std::cerr << "error: local affines: the global affine has no inverse\n";
        return false;
    }
    global = MatrixTransform(matrix);
    return true;
}

// Each local is replaced by n square roots, its 2^n-th root, or that of its inverse, and 2^n
// blended steps are composed. Before each step the regions move with the points by the power of
// the root applied so far, and their distance maps are recomputed. With n = 2 there are four steps
// of fourth roots.
kvrTransformFields* kvrTransformLocalAffines::FieldByLARM(const kvrImageInfo* grid, int n, bool inverse) const
{
    if (!FieldArgumentsUsable(grid, n))
        return nullptr;
    // The cap keeps the composition to 65536 passes at most.
    if (n > kMaxLarmHalvings)
    {
        std::cerr << "error: local affines: " << n << " square-root halvings are more than " << kMaxLarmHalvings
                  << "\n";
        return nullptr;
    }
    std::unique_ptr<kvrTransformMatrix> global;
    if (!GlobalForField(inverse, global))
        return nullptr;
    // For n = 3, exp(3 ln 2) is about 8.0, which rounds to 8 steps.
    const int steps = StepCount(n);
    const int count = m_nNoLocalAffines;

    // Working copy: identity global, the roots of the locals (of their
    // inverses for the inverse field) and region images of its own.
    std::unique_ptr<kvrTransformLocalAffines> W(new kvrTransformLocalAffines());
    // CloneTo gives W the regions, the distance maps and the settings. Its global is then set to
    // identity, because the global is composed separately.
    kvrTransformBase* target = W.get();
    CloneTo(target);
    W->m_bHasSetFileNameOfLocalRegions = false;
    SetIdentity44(&W->m_fMatrix[0][0]);
    SetIdentity44(&W->m_fInvertMatrix[0][0]);
    for (int i = 0; i < count; ++i)
    {
        kvrTransformAffine* local = W->m_pLocalAffines[i];
        if (inverse)
        {
            float m[16];
            if (!ComputeInverseOfAffineMatrix(m, m_pLocalAffines[i]->GetMatrixPointer()))
            {
                std::cerr << "error: local affines: local affine " << i << " has no inverse\n";
                return nullptr;
            }
            local->SetTransformFromMatrix(m, nullptr, 1e-7f);
        }
        for (int r = 0; r < n; ++r)
        {
            if (!local->SquareRootAffineTransform())
            {
                std::cerr << kRootFailure;
                return nullptr;
            }
        }
        // W gets region images on each region's geometry, filled later by resampling; at forward
        // step 0 nothing moves and W keeps the distance maps cloned from this object.
        if (!W->m_imageLocalRegions[i].NewImage(m_pLocalRegions[i].GetImageInfo()))
            return nullptr;
    }
    // W's regions point at its own images, so the recomputation inside the loop uses the moved
    // regions.
    W->m_pLocalRegions = W->m_imageLocalRegions;

    float extent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    grid->GetExtent(extent);
    std::unique_ptr<kvrTransformFields> field;
    for (int k = 0; k < steps; ++k)
    {
        if (glbVerboseOutput > 1)
            std::cout << (inverse ? "debug: \t \t compose inv affine step " : "debug: \t \t compose step ") << k
                      << "\n";
        // Before step k the points of region i have moved by root^k (forward)
        // or sit where local i put them, less k inverse roots (inverse): the
        // regions are moved there, resampled through the inverse movement.
        const int moved = inverse ? steps - k : k;
        if (moved > 0)
        {
            for (int i = 0; i < count; ++i)
            {
                float power[16], carry[16];
                AffineMatrixPower(W->m_pLocalAffines[i]->GetMatrixPointer(), moved, power);
                if (inverse)
                    std::copy(power, power + 16, carry);
                else if (!ComputeInverseOfAffineMatrix(carry, power))
                {
                    std::cerr << "error: local affines: the power " << k << " of the root of local affine " << i
                              << " has no inverse\n";
                    return nullptr;
                }
                // Samples region i of this object into W's image i through carry, the inverse of
                // the forward power or the inverse-root power itself.
                kvrImageModelingBaseT<short, float> nearest;
                nearest.SetImage(&m_pLocalRegions[i]);
                if (!nearest.BackwardTransformImageClosest(&W->m_imageLocalRegions[i], MatrixTransform(carry).get()))
                    return nullptr;
            }
            if (!W->PreComputeDistance2WeightAndSetModel())
                return nullptr;
        }
        // The global affine once: after the last forward step, before the
        // first inverse step.
        const kvrTransformBase* g = global.get();
        const kvrTransformBase* previous = field.get();
        // At forward step 0 the previous entry is still null. next is built before reset frees the
        // previous field it was made from.
        const kvrTransformBase* chain[3] = {inverse && k == 0 ? g : previous, W.get(),
                                            !inverse && k == steps - 1 ? g : nullptr};
        kvrTransformFields* next = kvrTransformFields::ConcatenateTransforms(chain, 3, m_iDimension, grid->fSpacing,
                                                                            extent, nullptr, nullptr, grid);
        if (next == nullptr)
            return nullptr;
        field.reset(next);
    }
    // The caller owns the returned field.
    return field.release();
}

// Clones each local, takes n square roots and inverts them for the inverse field. The roots are
// installed in this object with an identity global so the exponent composition can run, and the
// result is then composed with the global. The const_cast is needed because the object is swapped
// while the method is const.
kvrTransformFields* kvrTransformLocalAffines::FieldByCLASSAM(const kvrImageInfo* grid, int n, bool inverse) const
{
    if (!FieldArgumentsUsable(grid, n))
        return nullptr;
    std::unique_ptr<kvrTransformMatrix> global;
    if (!GlobalForField(inverse, global))
        return nullptr;
    const int count = m_nNoLocalAffines;
    std::vector<std::unique_ptr<kvrTransformAffine>> roots(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        kvrTransformBase* copy = nullptr;
        m_pLocalAffines[i]->CloneTo(copy);
        roots[i].reset(dynamic_cast<kvrTransformAffine*>(copy));
        bool ok = roots[i] != nullptr;
        for (int r = 0; r < n && ok; ++r)
            ok = roots[i]->SquareRootAffineTransform();
        if (ok && inverse)
            ok = roots[i]->InvertAffineTransform();
        if (!ok)
        {
            // A clone that is not an affine leaves roots[i] null, so the copy is deleted here;
            // otherwise roots[i] owns it.
            if (roots[i] == nullptr)
                delete copy;
            std::cerr << (inverse ? kInverseRootFailure : kRootFailure);
            return nullptr;
        }
    }

    // The roots and an identity global take the places of the locals and the
    // global affine for the composition; the guard puts them back on every
    // path, bit for bit (the objects themselves are never touched).
    struct SwapGuard
    {
        kvrTransformLocalAffines* self;
        State global;
        std::vector<kvrTransformAffine*> locals;
        ~SwapGuard()
        {
            for (size_t i = 0; i < locals.size(); ++i)
                self->m_pLocalAffines[i] = locals[i];
            self->RestoreState(global);
        }
    };
    kvrTransformLocalAffines* self = const_cast<kvrTransformLocalAffines*>(this);
    std::unique_ptr<kvrTransformFields> power;
    {
        // The state is saved before any swap, and the guard's destructor puts the pointers and the
        // state back when the block ends, whether power was made or not.
        SwapGuard guard{self, SaveState(), std::vector<kvrTransformAffine*>(m_pLocalAffines, m_pLocalAffines + count)};
        for (int i = 0; i < count; ++i)
            self->m_pLocalAffines[i] = roots[i].get();
        SetIdentity44(&self->m_fMatrix[0][0]);
        SetIdentity44(&self->m_fInvertMatrix[0][0]);
        power.reset(kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(this, n, grid));
    }
    // A null power is returned as null, and with an identity global the power field is the result.
    if (power == nullptr || global == nullptr)
        return power.release();
    float extent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    grid->GetExtent(extent);
    const kvrTransformBase* g = global.get();
    const kvrTransformBase* p = power.get();
    // The forward chain lists power before the global; the inverse chain reverses them, as in the
    // LARM field.
    const kvrTransformBase* chain[2] = {inverse ? g : p, inverse ? p : g};
    return kvrTransformFields::ConcatenateTransforms(chain, 2, grid->iDimension, grid->fSpacing, extent, nullptr,
                                                     nullptr, grid);
}

kvrTransformFields* kvrTransformLocalAffines::ComputeDeformationFieldByLARM(const kvrImageInfo* grid, int n) const
{
    return FieldByLARM(grid, n, false);
}

kvrTransformFields* kvrTransformLocalAffines::ComputeInvertDeformationByLARM(const kvrImageInfo* grid, int n) const
{
    return FieldByLARM(grid, n, true);
}

// The float argument is not used, in this wrapper and in the inverse one.
kvrTransformFields* kvrTransformLocalAffines::ComputeDeformationFieldByCLASSAM(const kvrImageInfo* grid, int n,
                                                                              float /*value*/) const
{
    return FieldByCLASSAM(grid, n, false);
}

kvrTransformFields* kvrTransformLocalAffines::ComputeInvertDeformationByCLASSAM(const kvrImageInfo* grid, int n,
                                                                               float /*value*/) const
{
    return FieldByCLASSAM(grid, n, true);
}

// ---------------------------------------------------------------------------
// Region-wise gradients

bool kvrTransformLocalAffines::RegionGradientOperands(kvrMetricLocalAffinesBase* metric,
                                                      const kvrTransformLocalAffines* differential,
                                                      kvrMetricBase*& full, kvrTransformLocalAffines*& T) const
{
    // Checks the operands: a differential is given, the metric is a kvrMetricBase whose
    // transformation is locally affine, and the number of locals and each local's parameter count
    // agree across that transformation, this gradient and the differential.
    if (differential == nullptr)
    {
        std::cerr << "Error: local affine gradient should be given the local affine object as differential step\n";
        return false;
    }
    full = dynamic_cast<kvrMetricBase*>(metric);
    if (full == nullptr)
    {
        std::cerr << "error: region-wise gradient of local affines: no similarity metric is given\n";
        return false;
    }
    T = dynamic_cast<kvrTransformLocalAffines*>(full->GetTransform());
    if (T == nullptr)
    {
        std::cerr << "error: region-wise gradient of local affines: the metric's transformation is not locally "
                     "affine\n";
        return false;
    }
    const int n = T->GetNoLocalAffines();
    if (m_nNoLocalAffines != n || differential->m_nNoLocalAffines != n)
    {
        std::cerr << "error: region-wise gradient of local affines: " << n << " local affines under registration, "
                  << m_nNoLocalAffines << " in the gradient and " << differential->m_nNoLocalAffines
                  << " in the differential\n";
        return false;
    }
    for (int i = 0; i < n; ++i)
    {
        const int p = T->m_pLocalAffines[i]->GetNoParameters();
        if (m_pLocalAffines[i]->GetNoParameters() != p || differential->m_pLocalAffines[i]->GetNoParameters() != p)
        {
            std::cerr << "error: region-wise gradient of local affines: local affine " << i << " has " << p
                      << " parameters under registration, " << m_pLocalAffines[i]->GetNoParameters()
                      << " in the gradient and " << differential->m_pLocalAffines[i]->GetNoParameters()
                      << " in the differential\n";
            return false;
        }
    }
    return true;
}

// For each parameter of local i with a positive step s, stores value(t + s) - value(t - s), not
// divided by 2s: values of 10.4 and 10.0 give 0.4. The parameter is restored to its saved value
// after each pair.
void kvrTransformLocalAffines::RegionDifferences(kvrTransformLocalAffines* T,
                                                 const kvrTransformLocalAffines* differential, int i,
                                                 const std::function<long double()>& value)
{
    kvrTransformAffine* t = T->m_pLocalAffines[i];
    kvrTransformAffine* g = m_pLocalAffines[i];
    const kvrTransformAffine* d = differential->m_pLocalAffines[i];
    const int count = g->GetNoParameters();
    for (int j = 0; j < count; ++j)
    {
        const float s = d->GetParameters(j);
        // Written negated so that a zero, negative or NaN step gives a gradient of 0 and no
        // evaluation.
        if (!(s > 0.0f))
        {
            g->SetParameterValue(j, 0.0f);
            continue;
        }
        // Put back from the saved value: adding the step back is not exact.
        const float saved = t->GetParameters(j);
        t->SetParameterValue(j, saved + s);
        const long double plus = value();
        t->SetParameterValue(j, saved - s);
        const long double minus = value();
        t->SetParameterValue(j, saved);
        g->SetParameterValue(j, static_cast<float>(plus - minus));
    }
}

// Takes the global gradient first, then for each local restricts the metric's test mask to that
// region, keeping the reference mask, and differences the local's parameters.
bool kvrTransformLocalAffines::ComputeGradientBasedIRBReg(kvrMetricLocalAffinesBase* metric,
                                                          kvrTransformLocalAffines* differential)
{
    kvrMetricBase* M = nullptr;
    kvrTransformLocalAffines* T = nullptr;
    if (!RegionGradientOperands(metric, differential, M, T))
        return false;
    kvrImageDataT<short>* regions = T->GetLocalRegions();
    if (regions == nullptr && T->GetNoLocalAffines() > 0)
    {
        std::cerr << "error: region-wise gradient of local affines: the transformation has no region images\n";
        return false;
    }
    if (!ComputeDeltaCostFunctionGlobalAffine(M, differential))
        return false;
    // Saved so the test mask can be put back after the loop.
    kvrImageDataT<short>* savedTest = M->GetMaskImageTest();
    kvrImageDataT<short>* ref = M->GetMaskImageRef();
    for (int i = 0; i < T->GetNoLocalAffines(); ++i)
    {
        M->SetMaskImage(&regions[i], ref);
        RegionDifferences(T, differential, i, [M]() {
            long double v = 0.0L;
            M->GetValue(v);
            return v;
        });
    }
    // A metric left on the last region would restrict every later evaluation.
    M->SetMaskImage(savedTest, ref);
    return true;
}

// Needs a mutual information metric. The whole-image histogram is taken once, before any
// perturbation; each evaluation then builds region i's test histogram, adds the whole one, and
// scores the mutual information of the sum.
bool kvrTransformLocalAffines::ComputeGradientBasedAccReg(kvrMetricLocalAffinesBase* metric,
                                                          kvrTransformLocalAffines* differential)
{
    kvrMetricBase* full = nullptr;
    kvrTransformLocalAffines* T = nullptr;
    if (!RegionGradientOperands(metric, differential, full, T))
        return false;
    kvrMetricMIBase* M = dynamic_cast<kvrMetricMIBase*>(full);
    if (M == nullptr)
    {
        std::cerr << "error: region-wise gradient of local affines: the accumulated form needs a mutual "
                     "information metric, not "
                  << full->GetMetricType() << "\n";
        return false;
    }
    kvrImageDataT<short>* masks = metric->GetLocalRegionMasks();
    if (masks == nullptr && T->GetNoLocalAffines() > 0)
    {
        std::cerr << "error: region-wise gradient of local affines: the metric gives no region masks\n";
        return false;
    }
    if (!ComputeDeltaCostFunctionGlobalAffine(M, differential))
        return false;
    // The histogram buffers are allocated by the metric and released here.
    struct Buffers
    {
        // Null at first, so the metric allocates them; the destructor frees them on every return.
        long double* whole = nullptr;
        long double* region = nullptr;
        ~Buffers()
        {
            delete[] whole;
            delete[] region;
        }
    } buffers;
    long double N0 = 0.0L;
    M->ComputeHistogram(buffers.whole, N0);
    // The joint histogram is square: 64 bins per axis gives 4096 entries.
    const std::size_t length = static_cast<std::size_t>(M->GetLengthOfHistogramDim()) * M->GetLengthOfHistogramDim();
    for (int i = 0; i < T->GetNoLocalAffines(); ++i)
    {
        RegionDifferences(T, differential, i, [&]() {
            long double N = 0.0L;
            // An empty region leaves the buffer as it was: start from zeros.
            if (buffers.region != nullptr)
                std::fill(buffers.region, buffers.region + length, 0.0L);
            M->ComputeHistogramMaskRegionOnTest(&masks[i], buffers.region, N);
            // The count sums region i's samples and the whole image's.
            N += N0;
            M->AddHistogram(buffers.region, buffers.whole, 1.0f);
            return M->GetMIValue(buffers.region, N);
        });
    }
    return true;
}
