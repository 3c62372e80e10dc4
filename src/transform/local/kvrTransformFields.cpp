/*
 * Represents a transformation as per-axis displacement images: a world point maps to itself plus
 * the displacements sampled at its voxel position in the first component's grid. The images in
 * m_imgTransformField are read through the linear models in m_modelTransformField, which
 * BindModels re-attaches after every assignment or reallocation, and m_iDimension decides how many
 * components are in use. Other transformations become fields through FillFromMapping, which stores
 * the mapped minus the original world position for each voxel. Loading fills a separate object and
 * moves its field over with TakeFieldFrom only on success, so a failed read leaves this field as
 * it was. Saving writes one image per axis plus a text file naming them.
 */
#include "kvrTransformFields.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>

#include "kvrImageIO.h"
#include "kvrImageInfo.h"
#include "kvrImageProcessGaussianT.h"
#include "kvrMetricSquareRootTransform.h"
#include "kvrResultFileSet.h"
#include "kvrTransformFactory.h"
#include "kvrUtil.h"

namespace
{
typedef kvrImageModelingLinearT<float, float>::View FieldView;

// Axis letters used in the name blocks, in error messages and in fallback image names such as
// stem_x.nii.gz.
const char* const kAxisName[4] = {"x", "y", "z", "t"};

// A view of a component image for direct sampling: exactly the sampling of
// the image's linear model (GetPixelFloatValueWithCheckClosest). False for
// an image without pixels (the model samples 0 there).
bool ViewOf(const kvrImageDataT<float>& image, FieldView& v)
{
    if (image.IsEmpty())
        return false;
    const int* n = image.GetImageSize();
    v.data = image.GetImageData();
    v.dimension = image.GetDimension();
    for (int i = 0; i < 4; ++i)
        v.size[i] = n[i] < 1 ? 1 : n[i];
    v.strideY = v.size[0];
    v.strideZ = v.strideY * v.size[1];
    v.strideT = v.strideZ * v.size[2];
    return true;
}

// g is in voxel coordinates; a component without pixels contributes a displacement of 0.
inline float SampleComponent(const kvrImageDataT<float>& image, const float* g)
{
    FieldView v;
    if (!ViewOf(image, v))
        return 0.0f;
    return v.Sample(g[0], g[1], g[2], g[3]);
}

// Reads lines whole until one has content (comment cut, trimmed); empty when
// the stream ends first.
std::string NextNameLine(std::istream& in)
{
    std::string line, content, comment;
    while (in.good())
    {
        line.clear();
        std::getline(in, line);
        // A last line without a newline sets only end-of-file and is still parsed; a read that
        // yields nothing ends the search.
        if (in.fail() && line.empty())
            break;
        kvr::ParseStringLine(content, comment, line);
        kvr::trim_both(content);
        if (!content.empty())
            return content;
    }
    return std::string();
}

// The text block naming the component image of one axis. A name holding a
// later comment marker ('%' or '?') is closed by "#", so that it reads back
// whole.
std::string NameBlock(int axis, const std::string& name)
{
    // For the name a%b.nii the block ends in " #" before the newline; other names end at the
    // newline.
    const bool marker = name.find_first_of("%?") != std::string::npos;
    return std::string("\n#transformation fields in dimension ") + kAxisName[axis] + "#\n" + name +
           (marker ? " #\n" : "\n");
}

// Largest displacement (mm) a file may give: beyond it the mapped points
// overflow single precision.
const float kMaxMillimetres = 1.0e6f;

bool PlausibleDisplacements(const kvrImageDataT<float>& image, const std::string& name)
{
    const float* p = image.GetImageData();
    const std::int64_t n = image.GetNumberOfPixels();
    // The negated comparison also rejects NaN, because any comparison with NaN is false; the scan
    // stops at the first such voxel.
    for (std::int64_t i = 0; i < n; ++i)
        if (!(std::fabs(p[i]) <= kMaxMillimetres))
        {
            std::cerr << "error: transformation field image " << name << " holds displacements beyond "
                      << kMaxMillimetres << " mm\n";
            return false;
        }
    return true;
}

// Same dimension, sizes and spacings, and the same origin and axis directions
// within single-precision tolerance (the grid-to-world matrices agree).
bool SameGeometry(const kvrImageInfo& a, const kvrImageInfo& b)
{
    if (!a.SameDimSizeSpacingAs(&b))
        return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
        {
            const float u = a.fImageToWorldMatrix[r][c];
            const float v = b.fImageToWorldMatrix[r][c];
            // The tolerance is relative, with a floor of 1: entries 1000 and 1000.005 differ by
            // 0.005, within 0.01, and entries 0.1 and 0.10001 differ by 1e-5, within 1e-5; NaN
            // never matches.
            if (!(std::fabs(u - v) <= 1e-5f * std::max(1.0f, std::max(std::fabs(u), std::fabs(v)))))
                return false;
        }
    return true;
}

bool OpenComponent(kvrImageDataT<float>& image, const std::string& name)
{
    // The checks run in order and stop at the first failure, so an empty name touches no file.
    return !name.empty() && kvr::CheckRegularFile(name) && kvr::FileExist(name) && kvr::OpenTransformImage(&image, name);
}

// Grid usable for the field's images: dimension 2..4, sizes of at least one,
// positive finite spacings, a voxel count that int indices address.
bool ValidGrid(int dimension, const int* size, const float* spacing, const char* who)
{
    if (dimension < 2 || dimension > 4)
    {
        std::cerr << "error: " << who << ": dimension " << dimension << " is not 2, 3 or 4\n";
        return false;
    }
    std::int64_t count = 1;
    for (int d = 0; d < dimension; ++d)
    {
        // Only the first dimension axes are checked; the negated test also rejects NaN spacings.
        if (size[d] < 1 || !(std::isfinite(spacing[d]) && spacing[d] > 0.0f))
        {
            std::cerr << "error: " << who << ": axis " << d << " has size " << size[d] << " and spacing "
                      << spacing[d] << "\n";
            return false;
        }
        // The count is checked after each axis, so the product stays far inside 64 bits: 2048 by
        // 2048 by 1024 voxels is 2^32 and is rejected.
        count *= size[d];
        if (count > 2147483647LL)
        {
            std::cerr << "error: " << who << ": the grid holds too many voxels\n";
            return false;
        }
    }
    return true;
}
} // namespace

// Each model is attached to its own component image from construction on.
kvrTransformFields::kvrTransformFields() { BindModels(); }

kvrTransformFields::~kvrTransformFields() = default;

void kvrTransformFields::BindModels()
{
    // All four models are rebound, used or not; this is called after every place that assigns or
    // reallocates component images.
    for (int d = 0; d < 4; ++d)
        m_modelTransformField[d].SetImage(&m_imgTransformField[d]);
}

std::string kvrTransformFields::GetTransformType() const { return "FLD"; }

kvrTransformBase* kvrTransformFields::CloneTo(kvrTransformBase*& target) const
{
    // Cloning onto itself changes nothing.
    if (target == this)
        return target;
    kvrTransformFields* field = nullptr;
    if (target == nullptr)
        field = new kvrTransformFields();
    else
    {
        field = dynamic_cast<kvrTransformFields*>(target);
        // A target of an unrelated type is refused and left as it was.
        if (field == nullptr)
            return nullptr;
    }
    target = field;
    kvrGradientBase::CloneTo(target);
    // Only the components in use are copied; a reused target keeps whatever it held in its higher
    // components.
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < dim; ++d)
    {
        field->m_strTransformFieldFileName[d] = m_strTransformFieldFileName[d];
        field->m_imgTransformField[d] = m_imgTransformField[d];
    }
    field->BindModels();
    return target;
}

// Moves a complete field over from a loader object: the dimension, the one-to-one flag and all
// four names are copied, the components in use are assigned, and the rest are released so no stale
// image remains.
void kvrTransformFields::TakeFieldFrom(const kvrTransformFields& source)
{
    m_iDimension = source.m_iDimension;
    m_bOneToOne = source.m_bOneToOne;
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < 4; ++d)
    {
        m_strTransformFieldFileName[d] = source.m_strTransformFieldFileName[d];
        if (d < dim)
            m_imgTransformField[d] = source.m_imgTransformField[d];
        else
            m_imgTransformField[d].ReleaseMem();
    }
    BindModels();
}

// ---------------------------------------------------------------------------
// Mapping and parameters

void kvrTransformFields::TransformWorldToWorld(const float* in, float* out) const
{
    // All components are sampled at one voxel position in component 0's grid;
    // CheckTranformFieldSameDimSizeSpacing checks that the grid is shared. Only the first two or
    // three outputs are written, so callers pre-fill out with the point: in (10, 5, 3) with dx 1.5
    // gives out[0] = 11.5.
    float g[4] = {in[0], in[1], in[2], in[3]};
    m_imgTransformField[0].WorldToImage(g);
    const float dx = SampleComponent(m_imgTransformField[0], g);
    const float dy = SampleComponent(m_imgTransformField[1], g);
    if (m_iDimension >= 3)
    {
        const float dz = SampleComponent(m_imgTransformField[2], g);
        out[2] = in[2] + dz;
    }
    out[0] = in[0] + dx;
    out[1] = in[1] + dy;
}

int kvrTransformFields::GetNoParameters() const
{
    // The sum is taken in 64 bits and clamped to the largest int.
    std::int64_t n = 0;
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < dim; ++d)
        n += m_imgTransformField[d].GetNumberOfPixels();
    return n > 2147483647LL ? 2147483647 : static_cast<int>(n);
}

float kvrTransformFields::GetParameters(int index) const
{
    if (index < 0)
        return 0.0f;
    // Parameters are the components laid end to end: with 1000 voxels per component, index 1500 is
    // voxel 500 of component 1. An index past the end reads 0.
    std::int64_t i = index;
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < dim; ++d)
    {
        const std::int64_t n = m_imgTransformField[d].GetNumberOfPixels();
        if (i < n)
            return m_imgTransformField[d].GetImageData()[i];
        i -= n;
    }
    return 0.0f;
}

bool kvrTransformFields::SetParameterValue(int index, float value)
{
    if (index < 0)
        return false;
    // Same layout as GetParameters; an index past the end writes nothing and returns false.
    std::int64_t i = index;
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < dim; ++d)
    {
        const std::int64_t n = m_imgTransformField[d].GetNumberOfPixels();
        if (i < n)
        {
            m_imgTransformField[d].GetImageData()[i] = value;
            return true;
        }
        i -= n;
    }
    return false;
}

bool kvrTransformFields::SetTransformIdentity()
{
    // Zero displacement in every used component maps each point to itself.
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < dim; ++d)
    {
        float* p = m_imgTransformField[d].GetImageData();
        const std::int64_t n = m_imgTransformField[d].GetNumberOfPixels();
        for (std::int64_t i = 0; i < n; ++i)
            p[i] = 0.0f;
    }
    return true;
}

float kvrTransformFields::GetMaxLocalMagnitudeAndNormalisation(bool)
{
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    if (dim < 1 || m_imgTransformField[0].IsEmpty())
        return 0.0f;
    const int* n = m_imgTransformField[0].GetImageSize();
    // m becomes the largest displacement vector length over all voxels, and every component is
    // then divided by it. For m = 4 each value is multiplied by 0.25, so the longest vector gets
    // length 1. A zero field is left unchanged and 0 is returned.
    float m = 0.0f;
    for (int t = 0; t < n[3]; ++t)
        for (int x = 0; x < n[0]; ++x)
            for (int y = 0; y < n[1]; ++y)
                for (int z = 0; z < n[2]; ++z)
                {
                    float v[4] = {0, 0, 0, 0};
                    for (int d = 0; d < dim; ++d)
                        v[d] = m_imgTransformField[d].GetPixelGreyscaleClosest(x, y, z, t);
                    const float length = kvr::MagnitudeOfVector(v, dim);
                    if (length > m)
                        m = length;
                }
    if (m != 0.0f)
    {
        const float f = 1.0f / m;
        for (int d = 0; d < dim; ++d)
        {
            float* p = m_imgTransformField[d].GetImageData();
            const std::int64_t count = m_imgTransformField[d].GetNumberOfPixels();
            for (std::int64_t i = 0; i < count; ++i)
                p[i] *= f;
        }
    }
    return m;
}

bool kvrTransformFields::ComputeDeltaCostFunction(kvrMetricBase* metric, kvrTransformBase* /*differential*/)
{
    // The square-root metric is recognised by its type string; it supplies the
    // field being optimised (T) and the transformation F whose root it is.
    if (metric == nullptr || metric->GetMetricType().find("_SquareRootTRANSFORM_") == std::string::npos)
        return false;
    auto* squareRoot = dynamic_cast<kvrMetricSquareRootTransform*>(metric);
    if (squareRoot == nullptr)
        return false;
    const kvrTransformBase* F = squareRoot->GetDeformationToBeSquareRoot();
    const auto* T = dynamic_cast<const kvrTransformFields*>(metric->GetTransform());
    if (F == nullptr || T == nullptr)
        return false;
    // Three components are written: both fields must be three-dimensional.
    if (GetDimension() != 3 || T->GetDimension() != 3 || m_imgTransformField[0].IsEmpty() ||
        T->m_imgTransformField[0].IsEmpty())
    {
        std::cerr << "error: the square-root gradient of a displacement field needs three-dimensional fields\n";
        return false;
    }
    // Output is written by flat index over component 0's grid, so all three components must hold
    // as many voxels.
    for (int d = 0; d < 3; ++d)
        if (m_imgTransformField[d].GetNumberOfPixels() != m_imgTransformField[0].GetNumberOfPixels())
        {
            std::cerr << "error: the square-root gradient of a displacement field needs its components on one grid\n";
            return false;
        }

    const kvrImageInfo& grid = *m_imgTransformField[0].GetImageInfo();
    float* out[3] = {m_imgTransformField[0].GetImageData(), m_imgTransformField[1].GetImageData(),
                     m_imgTransformField[2].GetImageData()};
    // T is sampled through its own linear models, so its grid may differ from this one.
    const kvrImageModelingLinearT<float, float>* models = T->m_modelTransformField;
    // Voxels are visited with x fastest, which is the layout of the component data.
    std::int64_t index = 0;
    for (int t = 0; t < grid.iSize[3]; ++t)
        for (int z = 0; z < grid.iSize[2]; ++z)
            for (int y = 0; y < grid.iSize[1]; ++y)
                for (int x = 0; x < grid.iSize[0]; ++x, ++index)
                {
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    grid.ImageToWorld(p);
                    // q1 = T(p), q2 = T(T(p)) and f = F(p); r is how far the squared field misses
                    // F at this voxel.
                    float q1[4] = {p[0], p[1], p[2], p[3]};
                    T->TransformWorldToWorld(p, q1);
                    float q2[4] = {q1[0], q1[1], q1[2], q1[3]};
                    T->TransformWorldToWorld(q1, q2);
                    float f[4] = {p[0], p[1], p[2], p[3]};
                    F->TransformWorldToWorld(p, f);
                    const float r[3] = {q2[0] - f[0], q2[1] - f[1], q2[2] - f[2]};
                    // -2 (I + J)^T r, J the Jacobian of T's displacement at q1
                    // (the displacement there is held fixed).
                    float value[3] = {r[0], r[1], r[2]};
                    // value = r + J^T r: with r = (1, 0, 0) and an x-component gradient of (0.5,
                    // 0, 0) at q1, value is (1.5, 0, 0) and the stored gradient is (-3, 0, 0).
                    for (int i = 0; i < 3; ++i)
                    {
                        float g[4] = {0, 0, 0, 0};
                        models[i].GetPixelGradientByWorld(g, q1[0], q1[1], q1[2], q1[3]);
                        for (int j = 0; j < 3; ++j)
                            value[j] += r[i] * g[j];
                    }
                    for (int j = 0; j < 3; ++j)
                        out[j][index] = -2.0f * value[j];
                }
    return true;
}

// ---------------------------------------------------------------------------
// Component images

kvrImageDataT<float>* kvrTransformFields::GetTransformFieldImages() { return m_imgTransformField; }

kvrImageModelingLinearT<float, float>* kvrTransformFields::GetTransformFieldModels()
{
    return m_modelTransformField;
}

bool kvrTransformFields::CheckTranformFieldSameDimSizeSpacing() const
{
    // Every used component must match component 0 both in being empty or not and in geometry; the
    // message names the first file that does not match.
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    const kvrImageInfo* x = m_imgTransformField[0].GetImageInfo();
    for (int d = 1; d < dim; ++d)
    {
        const kvrImageInfo* other = m_imgTransformField[d].GetImageInfo();
        if (m_imgTransformField[d].IsEmpty() != m_imgTransformField[0].IsEmpty() || !SameGeometry(*x, *other))
        {
            std::cerr << "error: transformation field images should have same orientation, dimension, size, spacing "
                      << m_strTransformFieldFileName[d] << "\n";
            return false;
        }
    }
    return true;
}

bool kvrTransformFields::NewTransformImages(int n, const int* size, const float* spacing, const kvrImageInfo* info)
{
    if (size == nullptr || spacing == nullptr || info == nullptr || !ValidGrid(n, size, spacing, "new transformation field"))
        return false;
    SetDimension(n);
    for (int d = 0; d < 4; ++d)
    {
        // Components above n are released; if any allocation fails, ReleaseMemOfTransformImages is
        // called and false is returned.
        if (d >= n)
            m_imgTransformField[d].ReleaseMem();
        else if (!m_imgTransformField[d].NewImage(n, size, spacing, info))
        {
            ReleaseMemOfTransformImages();
            return false;
        }
    }
    BindModels();
    return true;
}

void kvrTransformFields::ReleaseMemOfTransformImages()
{
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    for (int d = 0; d < dim; ++d)
        m_imgTransformField[d].ReleaseMem();
}

bool kvrTransformFields::SetTransformFieldsOrientationInfo(const kvrImageInfo* info)
{
    if (info == nullptr || m_imgTransformField[0].IsEmpty() || m_iDimension < 2 || m_iDimension > 4)
        return false;
    for (int d = 0; d < m_iDimension; ++d)
        m_imgTransformField[d].SetImageOrientationInfo(info, 0);
    return true;
}

bool kvrTransformFields::CloneTransformFieldsFromImages(const kvrImageDataT<float>* x, const kvrImageDataT<float>* y,
                                                        const kvrImageDataT<float>* z)
{
    if (x == nullptr || y == nullptr)
        return false;
    // The dimension comes from x, and z is required only from three dimensions on. The images are
    // assigned before the geometry check, so they stay in place even when that check fails.
    const int dim = x->GetDimension();
    if (dim < 2 || dim > 4 || (dim >= 3 && z == nullptr))
        return false;
    SetDimension(dim);
    m_imgTransformField[0] = *x;
    m_imgTransformField[1] = *y;
    if (dim >= 3)
        m_imgTransformField[2] = *z;
    BindModels();
    return CheckTranformFieldSameDimSizeSpacing();
}

bool kvrTransformFields::CloneTransformFieldsFromToWorldImages(const kvrImageDataT<float>* x,
                                                               const kvrImageDataT<float>* y,
                                                               const kvrImageDataT<float>* z)
{
    if (!CloneTransformFieldsFromImages(x, y, z))
        return false;
    // Turns images of mapped world positions into displacements: a voxel at world x 12.0 holding
    // 15.5 becomes 3.5. Only the first time point is converted, and component 0's geometry gives
    // every voxel's position.
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    const int* n = m_imgTransformField[0].GetImageSize();
    for (int iz = 0; iz < n[2]; ++iz)
        for (int iy = 0; iy < n[1]; ++iy)
            for (int ix = 0; ix < n[0]; ++ix)
            {
                float p[4] = {static_cast<float>(ix), static_cast<float>(iy), static_cast<float>(iz), 0.0f};
                m_imgTransformField[0].ImageToWorld(p);
                const std::int64_t i = (static_cast<std::int64_t>(iz) * n[1] + iy) * n[0] + ix;
                for (int d = 0; d < dim; ++d)
                    m_imgTransformField[d].GetImageData()[i] -= p[d];
            }
    return true;
}

bool kvrTransformFields::OpenImages(const std::string* names, int dimension)
{
    // Each name is recorded before its image is opened, so the name stays with the component even
    // when opening fails; the first failing component ends the read.
    SetDimension(dimension);
    for (int d = 0; d < dimension; ++d)
    {
        m_strTransformFieldFileName[d] = names[d];
        if (!kvr::OpenTransformImage(&m_imgTransformField[d], names[d]))
        {
            std::cerr << "error: can not open transformation field image " << names[d] << "\n";
            return false;
        }
        if (!PlausibleDisplacements(m_imgTransformField[d], names[d]))
            return false;
    }
    BindModels();
    return CheckTranformFieldSameDimSizeSpacing();
}

bool kvrTransformFields::SetTransformFieldsFromFiles(const std::string* names)
{
    if (names == nullptr || m_iDimension < 2 || m_iDimension > 4)
        return false;
    // Opening into a separate object leaves this field untouched when any component fails; the
    // one-to-one flag of this object is carried over.
    kvrTransformFields fresh;
    if (!fresh.OpenImages(names, m_iDimension))
        return false;
    fresh.m_bOneToOne = m_bOneToOne;
    TakeFieldFrom(fresh);
    return true;
}

bool kvrTransformFields::SetTransformFieldsFromFiles(const char* const* names)
{
    if (names == nullptr || m_iDimension < 2 || m_iDimension > 4)
        return false;
    std::string list[4];
    for (int d = 0; d < m_iDimension; ++d)
    {
        // A missing entry among the used names refuses the whole list.
        if (names[d] == nullptr)
            return false;
        list[d] = names[d];
    }
    return SetTransformFieldsFromFiles(list);
}

bool kvrTransformFields::SetTransformFieldsFromFiles(std::string x, std::string y, std::string z)
{
    kvrTransformFields fresh;
    fresh.m_strTransformFieldFileName[0] = x;
    // x is opened here only to learn the dimension; OpenImages opens it again together with y and,
    // from three dimensions on, z.
    if (!kvr::OpenTransformImage(&fresh.m_imgTransformField[0], x))
    {
        std::cerr << "error: can not open transformation field image " << x << "\n";
        return false;
    }
    const int dim = fresh.m_imgTransformField[0].GetDimension();
    if (dim < 2 || dim > 4)
    {
        std::cerr << "error: transformation field image " << x << " has dimension " << dim << ", not 2, 3 or 4\n";
        return false;
    }
    const std::string names[4] = {x, y, z, std::string()};
    if (!fresh.OpenImages(names, dim < 3 ? dim : 3))
        return false;
    fresh.SetDimension(dim);
    fresh.m_bOneToOne = m_bOneToOne;
    if (dim == 4 && !fresh.CheckTranformFieldSameDimSizeSpacing())
        return false;
    TakeFieldFrom(fresh);
    return true;
}

bool kvrTransformFields::ElasticRegularizationDeformationFeild(const float* sigma)
{
    if (sigma == nullptr || m_imgTransformField[0].IsEmpty())
        return false;
    // Sigmas are given in the units of the spacing and become voxel sigmas by dividing by it:
    // sigma 2 over spacing 0.5 is 4 voxels. Each component is smoothed in place, and every
    // component is tried even after a failure; any failure makes the result false.
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float* s = m_imgTransformField[0].GetImageSpacing();
    for (int d = 0; d < 4; ++d)
        spacing[d] = s[d];
    float voxels[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int d = 0; d < dim; ++d)
        voxels[d] = spacing[d] > 0.0f ? sigma[d] / spacing[d] : 0.0f;
    bool ok = true;
    for (int d = 0; d < dim; ++d)
    {
        kvrImageProcessGaussianT<float, float> gaussian;
        gaussian.SetImage(&m_imgTransformField[d], &m_imgTransformField[d]);
        gaussian.SetSigmas(voxels);
        ok = gaussian.Evaluate() && ok;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Sampling other transformations

template <class Keep, class Map>
void kvrTransformFields::FillFromMapping(Keep keep, Map map)
{
    // keep picks the voxels to fill. Skipped voxels still advance i, so the flat index always
    // matches the image layout, and their values are left as they were.
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    float* out[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int d = 0; d < dim; ++d)
        out[d] = m_imgTransformField[d].GetImageData();
    const kvrImageInfo* info = m_imgTransformField[0].GetImageInfo();
    const int* n = info->iSize;
    std::int64_t i = 0;
    for (int t = 0; t < n[3]; ++t)
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x, ++i)
                {
                    if (!keep(x, y, z, t))
                        continue;
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    info->ImageToWorld(p);
                    // The mapped point starts as the whole point: mappings
                    // write only the components they change.
                    float q[4] = {p[0], p[1], p[2], p[3]};
                    // A voxel at world (4, 2, 0) mapped to (5, 2, 1) stores (1, 0, 1).
                    map(static_cast<const float*>(p), q);
                    for (int d = 0; d < dim; ++d)
                        out[d][i] = q[d] - p[d];
                }
}

bool kvrTransformFields::SampleTransform(const kvrTransformBase* transform, const kvrImageInfo* grid, bool square)
{
    // Fails without touching the field when the transformation or grid is missing or the grid is
    // invalid.
    if (transform == nullptr || grid == nullptr)
        return false;
    const int dim = grid->iDimension;
    if (!ValidGrid(dim, grid->iSize, grid->fSpacing, "sampling a transformation into a field"))
        return false;
    // Sampling this field into itself works on a copy of it.
    std::unique_ptr<kvrTransformBase> copy;
    // A clone is needed because NewTransformImages rebuilds the very images the transformation
    // reads.
    if (transform == this)
    {
        kvrTransformBase* c = nullptr;
        CloneTo(c);
        copy.reset(c);
        transform = c;
    }
    // The grid is copied for the same reason: it may be this field's own image info.
    const kvrImageInfo record = *grid;
    if (!NewTransformImages(dim, record.iSize, record.fSpacing, &record))
        return false;
    // Names are cleared because the new images come from no file.
    for (int d = 0; d < 4; ++d)
        m_strTransformFieldFileName[d].clear();
    FillFromMapping([](int, int, int, int) { return true; },
                    [&](const float* p, float* q) {
                        transform->TransformWorldToWorld(p, q);
                        // square applies the transformation to its own result, giving T(T(p)).
                        if (square)
                        {
                            const float once[4] = {q[0], q[1], q[2], q[3]};
                            transform->TransformWorldToWorld(once, q);
                        }
                    });
    return true;
}

bool kvrTransformFields::ConvertTransformToField(const kvrTransformBase* transform, const kvrImageInfo* grid)
{
    return SampleTransform(transform, grid, false);
}

bool kvrTransformFields::SquareTransformToField(const kvrTransformBase* transform, const kvrImageInfo* grid)
{
    return SampleTransform(transform, grid, true);
}

kvrTransformFields* kvrTransformFields::ConcatenateTransforms(const kvrTransformBase* const* transforms, int count,
                                                              int dimension, const float* spacing,
                                                              const float* extent, const float* worldFrom,
                                                              const float* worldTo, const kvrImageInfo* geometry)
{
    const char* who = "concatenate transformations into a field";
    if (geometry == nullptr || spacing == nullptr || extent == nullptr)
    {
        std::cerr << "error: " << who << ": no grid geometry, spacing or extent\n";
        return nullptr;
    }
    if (dimension < 2 || dimension > 4)
    {
        std::cerr << "error: " << who << ": dimension " << dimension << " is not 2, 3 or 4\n";
        return nullptr;
    }
    int size[4] = {1, 1, 1, 1};
    float step[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    for (int d = 0; d < dimension; ++d)
    {
        if (!(std::isfinite(spacing[d]) && spacing[d] > 0.0f) || !(std::isfinite(extent[d]) && extent[d] >= 0.0f))
        {
            std::cerr << "error: " << who << ": axis " << d << " has spacing " << spacing[d] << " and extent "
                      << extent[d] << "\n";
            return nullptr;
        }
        // A small allowance keeps an extent of (n - 1) spacings at n points
        // despite the rounding of the product.
        const double points = std::floor(static_cast<double>(extent[d]) / spacing[d] + 1e-4) + 1.0;
        if (points > 2147483647.0)
        {
            std::cerr << "error: " << who << ": the grid holds too many voxels\n";
            return nullptr;
        }
        size[d] = static_cast<int>(points);
        step[d] = spacing[d];
    }
    if (!ValidGrid(dimension, size, step, who))
        return nullptr;
    const kvrImageInfo record = *geometry;
    std::unique_ptr<kvrTransformFields> field(new kvrTransformFields());
    if (!field->NewTransformImages(dimension, size, step, &record))
        return nullptr;

    const kvrImageInfo* info = field->m_imgTransformField[0].GetImageInfo();
    int roiFrom[4] = {0, 0, 0, 0}, roiTo[4] = {0, 0, 0, 0};
    // A region of interest is used only when both corners are given and its x range is non-empty.
    // Its corners are rounded to voxel indices on the new grid, and voxels outside it are skipped.
    const bool roi = worldFrom != nullptr && worldTo != nullptr && worldTo[0] > worldFrom[0];
    if (roi)
    {
        float a[4] = {worldFrom[0], worldFrom[1], worldFrom[2], worldFrom[3]};
        float b[4] = {worldTo[0], worldTo[1], worldTo[2], worldTo[3]};
        info->WorldToImage(a);
        info->WorldToImage(b);
        for (int d = 0; d < dimension; ++d)
        {
            roiFrom[d] = kvr::round(a[d]);
            roiTo[d] = kvr::round(b[d]);
        }
    }
    // Without any non-null transformation the newly allocated field is returned unfilled;
    // otherwise each kept voxel is mapped through the whole collection. The caller owns the
    // result.
    bool chain = false;
    if (transforms != nullptr)
        for (int k = 0; k < count; ++k)
            chain = chain || transforms[k] != nullptr;
    if (!chain)
        return field.release();

    field->FillFromMapping(
        [&](int x, int y, int z, int t) {
            return !roi || (x >= roiFrom[0] && x <= roiTo[0] && y >= roiFrom[1] && y <= roiTo[1] && z >= roiFrom[2] &&
                            z <= roiTo[2] && t >= roiFrom[3] && t <= roiTo[3]);
        },
        [&](const float* p, float* q) { kvr::TransformWorld2WorldByCollection(transforms, count, dimension, p, q); });
    return field.release();
}

// ---------------------------------------------------------------------------
// Files

std::string kvrTransformFields::GetPrintString() const
{
    std::string s = kvrGradientBase::GetPrintString();
    if (m_iDimension < 2 || m_iDimension > 4)
        return s;
    // Each used axis adds its name block after the base text.
    for (int d = 0; d < m_iDimension; ++d)
        s += NameBlock(d, m_strTransformFieldFileName[d]);
    return s;
}

bool kvrTransformFields::SaveTransform2Disc(std::string name) const
{
    if (m_iDimension < 2 || m_iDimension > 4)
    {
        std::cerr << "error: save transformation field " << name << ": dimension " << m_iDimension
                  << " is not 2, 3 or 4\n";
        return false;
    }
    // Every component must share one geometry before anything is written.
    if (!CheckTranformFieldSameDimSizeSpacing())
        return false;
    // The text file, then one image per axis.
    const std::vector<std::string> names = kvr::TransformSaveFileNames(*this, name);
    // The text and its component images are put in place together, or none.
    kvrResultFileSet files;
    std::string text = kvrGradientBase::GetPrintString();
    // The text lists the image paths actually written, not the names last read.
    for (int d = 0; d < m_iDimension; ++d)
    {
        const std::string& image = names[1 + d];
        if (m_imgTransformField[d].IsEmpty() ||
            !kvr::SaveImage<float>(&m_imgTransformField[d], KVR_TYPE_FLOAT, image))
        {
            std::cerr << "error: save transformation field " << name << ": can not write the image " << image
                      << "\n";
            return false;
        }
        text += NameBlock(d, image);
    }
    // A failed image write returns before Commit, and so does a failed text file, through the
    // short circuit.
    return kvr::WriteTransformTextFile(names[0], text) && files.Commit();
}

bool kvrTransformFields::SetTransformFromStream(std::ifstream& stream)
{
    kvrTransformFields fresh;
    // The text's name is handed over so that ReadFieldText can look for images beside it.
    fresh.m_strTransformFileName = m_strTransformFileName;
    if (!fresh.ReadFieldText(stream, m_strTransformFileName))
        return false;
    TakeFieldFrom(fresh);
    return true;
}

bool kvrTransformFields::SetTransformFromFile(const char* name)
{
    if (name == nullptr)
        return false;
    // The name is restored when the base read fails, so a failed load leaves it as it was.
    const std::string before = m_strTransformFileName;
    if (kvrGradientBase::SetTransformFromFile(name))
        return true;
    m_strTransformFileName = before;
    return false;
}

bool kvrTransformFields::ReadFieldText(std::ifstream& stream, const std::string& textName)
{
    // The base header comes first and must give a dimension of 2 to 4.
    if (!kvrTransformBase::SetTransformFromStream(stream) || m_iDimension < 2 || m_iDimension > 4)
    {
        std::cerr << "error: open Transformation Field type Transformation Failed in reading base stream!\n";
        return false;
    }
    std::string folder = kvr::GetFileNamePath(textName);
    // The text's folder; a name without one lies in the current folder.
    const bool hasFolder = textName.find('/') != std::string::npos || textName.find('\\') != std::string::npos;
    // The stem drops the last four characters, whatever they are: for dir/warp.txt it is dir/warp,
    // so the fallback for axis y is dir/warp_y.nii.gz. Names of four characters or fewer get no
    // fallback.
    const std::string stem = textName.size() > 4 ? textName.substr(0, textName.size() - 4) : std::string();
    for (int d = 0; d < m_iDimension; ++d)
    {
        const std::string stored = NextNameLine(stream);
        // Candidates are tried in order: the stored name, then the stored file name moved into the
        // text's folder (for dir/warp.txt and /old/f_x.nii that is dir/f_x.nii), then the
        // stem-based name.
        const std::string candidates[3] = {
            stored,
            stored.empty() ? std::string() : (hasFolder ? folder + "/" : std::string()) + kvr::GetFileNameNoPath(stored),
            stem.empty() ? std::string() : stem + "_" + kAxisName[d] + "." + "nii.gz"};
        bool found = false;
        for (int c = 0; c < 3; ++c)
        {
            const std::string& candidate = candidates[c];
            // A name met before is not opened (nor reported) twice; a name
            // holding a NUL byte names no file (the file opened would be
            // another one than the name kept).
            if ((c > 0 && candidate == candidates[0]) || (c > 1 && candidate == candidates[1]) ||
                candidate.find('\0') != std::string::npos)
                continue;
            m_strTransformFieldFileName[d] = candidate;
            if (OpenComponent(m_imgTransformField[d], candidate))
            {
                found = true;
                break;
            }
        }
        if (!found)
        {
            // On failure the stored name is kept, so messages and printouts show what the text
            // said.
            m_strTransformFieldFileName[d] = stored;
            std::cerr << "error: open Transformation Field: no image of dimension " << kAxisName[d] << " found for \""
                      << stored << "\"\n";
            return false;
        }
        if (!PlausibleDisplacements(m_imgTransformField[d], m_strTransformFieldFileName[d]))
            return false;
    }
    BindModels();
    // Components found separately must still share one geometry.
    return CheckTranformFieldSameDimSizeSpacing();
}
