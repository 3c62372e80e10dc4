/*
 * Computes the shared state of an image-similarity metric: a test and a reference image, optional
 * masks, owned clones of two interpolation models, a transformation (optionally preceded by a
 * forward-composed one), a physical sampling spacing and an optional world region. Setters store
 * inputs and then re-derive what depends on them: SetImage rebinds the models and reapplies the
 * spacing and region, so per-pixel sampling intervals and the region in test-index space track the
 * current test image. Before a pass, the test image can be resampled to the sampling spacing, cut
 * to the region or mask, and given reusable work images on its grid. Points map from test to
 * reference space through a precomputed field when one exists, otherwise through the composed then
 * the main transformation.
 */
#include "kvrMetricBase.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <typeinfo>

#include "kvrGradientBase.h"
#include "kvrImageModelingBaseT.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricSampling.h"
#include "kvrTransformBase.h"
#include "kvrUtil.h"

namespace
{
// True when `image` has pixels on the grid `info` describes.
template <class T> bool HasGridOf(const kvrImageDataT<T>& image, const kvrImageInfo* info, std::int64_t pixels)
{
    // A grid match needs both the same dimension, size and spacing and the same pixel count, so an
    // empty image or one from an earlier, differently sized test image never matches.
    return !image.IsEmpty() && image.GetImageInfo()->SameDimSizeSpacingAs(info) && image.GetNumberOfPixels() == pixels;
}

// Largest pixel count a prepared sampling grid may have.
const long long kMaxGridPixels = 1LL << 31;
} // namespace

// Dimension 0 means "not yet known": BindImages, SetDimension or SetMetricFromStream fill it in.
// Sampling starts at one unit per axis and the region is unset.
kvrMetricBase::kvrMetricBase()
    : m_iDimension(0), m_pImageTest(nullptr), m_pImageRef(nullptr), m_pMaskImageTest(nullptr),
      m_pMaskImageRef(nullptr), m_pImageModelingTest(nullptr), m_pImageModelingRef(nullptr),
      m_pTransform(nullptr), m_pForwardComposedTransform(nullptr), m_bRoiSet(false),
      m_bHasPreComputeTransformToWorld(false)
{
    for (int i = 0; i < 4; ++i)
    {
        m_fSamplingInterval[i] = 1.0f;
        m_fSamplingPhysical[i] = 1.0f;
        m_fWorldRoiFrom[i] = 0.0f;
        m_fWorldRoiTo[i] = 0.0f;
        m_fInnerRoiTestFrom[i] = 0.0f;
        m_fInnerRoiTestTo[i] = 0.0f;
    }
}

// Only the two model clones are owned; images, masks and transformations are borrowed pointers and
// are left alone.
kvrMetricBase::~kvrMetricBase()
{
    delete m_pImageModelingTest;
    delete m_pImageModelingRef;
}

// Images, masks and transformations are shared by pointer with the target, while models are
// re-cloned and work images copied, so the target can run on its own without owning this metric's
// inputs. A null target gets an error and stays null; cloning into itself does nothing.
kvrMetricBase* kvrMetricBase::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
    {
        std::cerr << "error: " << GetMetricType() << " can not clone into an empty metric\n";
        return target;
    }
    if (target == this)
        return target;
    kvrMetricBase* t = target;
    t->m_iDimension = m_iDimension;
    t->m_pImageTest = m_pImageTest;
    t->m_pImageRef = m_pImageRef;
    // Copied only when both models exist; otherwise the target keeps whatever models it had.
    if (m_pImageModelingTest && m_pImageModelingRef)
        t->SetImageModelingType(m_pImageModelingTest, m_pImageModelingRef);
    t->m_pTransform = m_pTransform;
    t->m_bRoiSet = m_bRoiSet;
    for (int i = 0; i < 4; ++i)
    {
        t->m_fInnerRoiTestFrom[i] = m_fInnerRoiTestFrom[i];
        t->m_fInnerRoiTestTo[i] = m_fInnerRoiTestTo[i];
        t->m_fWorldRoiFrom[i] = m_fWorldRoiFrom[i];
        t->m_fWorldRoiTo[i] = m_fWorldRoiTo[i];
        t->m_fSamplingPhysical[i] = m_fSamplingPhysical[i];
        t->m_fSamplingInterval[i] = m_fSamplingInterval[i];
    }
    t->m_pMaskImageTest = m_pMaskImageTest;
    t->m_pMaskImageRef = m_pMaskImageRef;
    t->m_pForwardComposedTransform = m_pForwardComposedTransform;
    t->m_bHasPreComputeTransformToWorld = m_bHasPreComputeTransformToWorld;
    // Precomputed fields, reference gradients, the resampled reference and the active-pixel mask
    // are copied so the target need not rebuild them before its first pass.
    for (int i = 0; i < 4; ++i)
    {
        CopyWorkImage(m_imagePreComputeTransformField[i], t->m_imagePreComputeTransformField[i]);
        CopyWorkImage(m_imageRefGradient[i], t->m_imageRefGradient[i]);
    }
    CopyWorkImage(m_imageRefResampled, t->m_imageRefResampled);
    CopyWorkImage(m_imageMaskTestRefOnXindexActive, t->m_imageMaskTestRefOnXindexActive);
    return target;
}

// Sampling spacing, region and work images are kept, so a later SetImage reapplies the same
// settings to the new images.
void kvrMetricBase::InitMetricImages()
{
    m_pImageTest = nullptr;
    m_pImageRef = nullptr;
    m_pMaskImageTest = nullptr;
    m_pMaskImageRef = nullptr;
    // The model clones are owned: release them rather than lose them.
    delete m_pImageModelingTest;
    delete m_pImageModelingRef;
    m_pImageModelingTest = nullptr;
    m_pImageModelingRef = nullptr;
}

// Here nothing is reported missing, so ReportMissingInputs succeeds unless MissingInputs returns a
// non-empty list.
std::string kvrMetricBase::MissingInputs() const { return std::string(); }

// Builds one readable sentence tail, for example "it was given an empty test image and no
// interpolation models (SetImageModelingType)"; an empty string means both images and both models
// are present.
std::string kvrMetricBase::MissingImagesAndModels() const
{
    std::string missing;
    const auto add = [&missing](const char* what) { missing += (missing.empty() ? "it was given " : " and ") + std::string(what); };
    if (m_pImageTest == nullptr || m_pImageRef == nullptr)
        add("no images (SetImage)");
    else
    {
        if (m_pImageTest->IsEmpty())
            add("an empty test image");
        if (m_pImageRef->IsEmpty())
            add("an empty reference image");
    }
    if (m_pImageModelingTest == nullptr || m_pImageModelingRef == nullptr)
        add("no interpolation models (SetImageModelingType)");
    return missing;
}

// Returns true when nothing is missing; otherwise prints which inputs are missing under the
// caller's name and returns false.
bool kvrMetricBase::ReportMissingInputs(const char* who) const
{
    const std::string missing = MissingInputs();
    if (missing.empty())
        return true;
    std::cerr << "error: the " << who << " cannot be evaluated: " << missing << "\n";
    return false;
}

// Any occurrence of this metric's type name inside `types` counts, so one string listing several
// type names matches each of them.
bool kvrMetricBase::IsThisMetricType(std::string types) const
{
    return types.find(GetMetricType()) != std::string::npos;
}

bool kvrMetricBase::IsThisMetricType(const kvrMetricBase* other) const
{
    if (other == nullptr)
        return false;
    return IsThisMetricType(other->GetMetricType());
}

// The derivative object computes the change in cost for `differential` using this metric; GetValue
// then supplies the value and the sample count, and success requires at least one counted sample.
bool kvrMetricBase::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                                       kvrTransformBase* differential)
{
    if (derivative == nullptr)
        return false;
    if (!derivative->ComputeDeltaCostFunction(this, differential))
        return false;
    count = GetValue(value);
    return count > 0;
}

// Both pointers are required, because BindImages reads the dimension of each image.
bool kvrMetricBase::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    if (test == nullptr || ref == nullptr)
    {
        std::cerr << "error: a metric's SetImage needs a test and a reference image, not a null pointer\n";
        return false;
    }
    BindImages(test, ref);
    RebindImageDependents();
    return true;
}

// The dimension is taken from the images only while it is still unknown (outside 1 to 4) and both
// images agree on it; a dimension already set is kept.
void kvrMetricBase::BindImages(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    m_pImageTest = test;
    m_pImageRef = ref;
    const int d = GetDimension();
    if ((d < 1 || d > 4) && test->GetDimension() == ref->GetDimension())
        m_iDimension = test->GetDimension();
}

// Must follow any image change: the models read the new images, and the sampling intervals and
// inner region are recomputed in the new test image's pixel space.
void kvrMetricBase::RebindImageDependents()
{
    if (m_pImageModelingTest)
        m_pImageModelingTest->SetImage(m_pImageTest);
    if (m_pImageModelingRef)
        m_pImageModelingRef->SetImage(m_pImageRef);
    ReapplySamplingAndRoi();
}

// The stored physical spacing and world region are passed back through their setters, which derive
// the interval and inner region from the current test image.
void kvrMetricBase::ReapplySamplingAndRoi()
{
    const float p[4] = {m_fSamplingPhysical[0], m_fSamplingPhysical[1], m_fSamplingPhysical[2],
                        m_fSamplingPhysical[3]};
    SetSamplingPhysical(p[0], p[1], p[2], p[3]);
    if (m_bRoiSet)
    {
        const float f[4] = {m_fWorldRoiFrom[0], m_fWorldRoiFrom[1], m_fWorldRoiFrom[2], m_fWorldRoiFrom[3]};
        const float t[4] = {m_fWorldRoiTo[0], m_fWorldRoiTo[1], m_fWorldRoiTo[2], m_fWorldRoiTo[3]};
        SetWorldRoi(f[0], t[0], f[1], t[1], f[2], t[2], f[3], t[3]);
    }
}

// An empty mask is stored as no mask, so later tests treat every pixel as active instead of
// reading an empty image.
bool kvrMetricBase::SetMaskImage(kvrImageDataT<short>* maskTest, kvrImageDataT<short>* maskRef)
{
    m_pMaskImageTest = (maskTest && !maskTest->IsEmpty()) ? maskTest : nullptr;
    m_pMaskImageRef = (maskRef && !maskRef->IsEmpty()) ? maskRef : nullptr;
    return true;
}

kvrImageDataT<short>* kvrMetricBase::GetMaskImageTest() { return m_pMaskImageTest; }
kvrImageDataT<short>* kvrMetricBase::GetMaskImageRef() { return m_pMaskImageRef; }

// No mask admits every point. Otherwise the world point is mapped to the mask's index space and
// rounded to the nearest pixel; a non-finite index or one outside the mask is inactive, and a
// pixel is active only when its value is above zero.
bool kvrMetricBase::GetActiveStatusFromMaskByWorld(kvrImageDataT<short>* mask, float x, float y, float z,
                                                   float t) const
{
    if (mask == nullptr || mask->IsEmpty())
        return true;
    float p[4] = {x, y, z, t};
    mask->WorldToImage(p);
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(p[i]))
            return false;
    const int ix = kvr::round(p[0]), iy = kvr::round(p[1]), iz = kvr::round(p[2]), it = kvr::round(p[3]);
    if (!mask->InsideImage(ix, iy, iz, it))
        return false;
    return mask->GetPixelGreyscale(ix, iy, iz, it) > 0;
}

// Same rule as the world version, with indices already integral: no mask admits everything,
// outside the mask rejects, and only values above zero admit.
bool kvrMetricBase::GetActiveStatusFromMaskByImageCoordinate(kvrImageDataT<short>* mask, int x, int y, int z,
                                                             int t) const
{
    if (mask == nullptr || mask->IsEmpty())
        return true;
    if (!mask->InsideImage(x, y, z, t))
        return false;
    return mask->GetPixelGreyscale(x, y, z, t) > 0;
}

// Without a weight image every point weighs 1; otherwise the weight is interpolated at the world
// point, with 0 for points outside the weight image.
float kvrMetricBase::GetWeightByWorld(kvrImageModelingBaseT<float, float>* weight, float x, float y, float z,
                                      float t)
{
    if (weight == nullptr || weight->GetImage() == nullptr || weight->GetImage()->IsEmpty())
        return 1.0f;
    return weight->GetPixelFloatValueWithCheckBkByWorld(0.0f, x, y, z, t);
}

kvrImageDataT<short>* kvrMetricBase::GetTestImage() { return m_pImageTest; }
kvrImageDataT<short>* kvrMetricBase::GetRefImage() { return m_pImageRef; }
kvrImageModelingBaseT<short, float>* kvrMetricBase::GetImageModelingTypeTest() { return m_pImageModelingTest; }
kvrImageModelingBaseT<short, float>* kvrMetricBase::GetImageModelingTypeRef() { return m_pImageModelingRef; }

// The models are stored as clones, so the caller keeps ownership of what it passes in; any images
// already set are bound to the new clones at once.
bool kvrMetricBase::SetImageModelingType(const kvrImageModelingBaseT<short, float>* test,
                                         const kvrImageModelingBaseT<short, float>* ref)
{
    if (test == nullptr || ref == nullptr)
    {
        std::cerr << "error: a metric's SetImageModelingType needs a test and a reference model, not a null pointer\n";
        return false;
    }
    // Clone before releasing: the given models may be this metric's own clones.
    kvrImageModelingBaseT<short, float>* newTest = nullptr;
    kvrImageModelingBaseT<short, float>* newRef = nullptr;
    test->CloneTo(newTest);
    ref->CloneTo(newRef);
    delete m_pImageModelingTest;
    delete m_pImageModelingRef;
    m_pImageModelingTest = newTest;
    m_pImageModelingRef = newRef;
    if (m_pImageTest && m_pImageModelingTest)
        m_pImageModelingTest->SetImage(m_pImageTest);
    if (m_pImageRef && m_pImageModelingRef)
        m_pImageModelingRef->SetImage(m_pImageRef);
    return true;
}

// The transformation is borrowed, not copied: later changes to its parameters show in every
// evaluation.
bool kvrMetricBase::SetTransform(kvrTransformBase* transform)
{
    m_pTransform = transform;
    return true;
}

bool kvrMetricBase::SetForwardComposedTransform(kvrTransformBase* transform)
{
    m_pForwardComposedTransform = transform;
    return true;
}

kvrTransformBase* kvrMetricBase::GetForwardComposedTransform() { return m_pForwardComposedTransform; }
kvrTransformBase* kvrMetricBase::GetTransform() const { return m_pTransform; }

// Sets the dimension without checking it; values outside 1 to 4 let BindImages replace it with the
// images' dimension.
bool kvrMetricBase::SetDimension(int dimension)
{
    m_iDimension = dimension;
    return true;
}

int kvrMetricBase::GetDimension() const { return m_iDimension; }

// Checks only the axes of the current dimension, or all four while the dimension is unknown, and
// rejects the whole call when any is not positive and finite. Stored spacings become pixel
// intervals on the test image: 2 mm sampling on 0.5 mm pixels gives an interval of 4 pixels.
bool kvrMetricBase::SetSamplingPhysical(float x, float y, float z, float t)
{
    const float v[4] = {x, y, z, t};
    const int sampled = (m_iDimension >= 1 && m_iDimension <= 4) ? m_iDimension : 4;
    for (int i = 0; i < sampled; ++i)
    {
        if (v[i] > 0.0f && std::isfinite(v[i]))
            continue;
        std::cerr << "error: sampling spacing " << x << " " << y << " " << z << " " << t << ": the value " << v[i]
                  << " on axis " << i << " is not a positive spacing (millimetres; the fourth in the image's time "
                  << "unit); the sampling is unchanged\n";
        return false;
    }
    // Axes beyond the dimension are stored too, with unusable values replaced by 1 so a later,
    // larger dimension starts from a valid spacing.
    for (int i = 0; i < 4; ++i)
        m_fSamplingPhysical[i] = (v[i] > 0.0f) ? v[i] : 1.0f; // NaN fails the test too
    // With no test image yet, the intervals wait for the next SetImage, which reapplies this
    // spacing.
    if (m_pImageTest == nullptr)
        return true;
    const float* spacing = m_pImageTest->GetImageSpacing();
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    for (int i = 0; i < n; ++i)
        m_fSamplingInterval[i] = (spacing[i] > 0.0f) ? m_fSamplingPhysical[i] / spacing[i] : 1.0f;
    return true;
}

float* kvrMetricBase::GetSamplingInterval() { return m_fSamplingInterval; }
float* kvrMetricBase::GetSamplingPhysical() { return m_fSamplingPhysical; }

// Writes the dimension and one physical spacing per axis in the same layout SetMetricFromStream
// reads back.
std::string kvrMetricBase::GetPrintString() const
{
    std::string out;
    char buffer[1024];
    std::snprintf(buffer, sizeof(buffer), "#dimension#\n%i\n#physical sampling interval#\n", m_iDimension);
    out += buffer;
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    for (int i = 0; i < n; ++i)
    {
        kvr::SnprintfC(buffer, sizeof(buffer), "%f\n", m_fSamplingPhysical[i]);
        out += buffer;
    }
    return out;
}

// All or nothing: the dimension and spacings are stored only after every value has been read, so a
// failed read leaves the metric unchanged. Axes beyond the read dimension keep their old spacing.
bool kvrMetricBase::SetMetricFromStream(std::ifstream& stream)
{
    char buffer[1024];
    int dimension = 0;
    bool ok = kvr::ScanInteger(stream, buffer, 1024, dimension);
    // The dimension sizes the spacing list that follows: refuse what cannot be a dimension.
    ok = ok && dimension >= 1 && dimension <= 4;
    float spacing[4] = {m_fSamplingPhysical[0], m_fSamplingPhysical[1], m_fSamplingPhysical[2],
                        m_fSamplingPhysical[3]};
    for (int i = 0; ok && i < dimension; ++i)
    {
        float v = 0.0f;
        ok = kvr::ScanFloat(stream, buffer, 1024, v);
        // A non-positive or unreadable spacing becomes 1 instead of failing the read.
        spacing[i] = (v > 0.0f) ? v : 1.0f;
    }
    if (!ok)
    {
        std::cerr << "error: read kvrMetricBase stream error!\n";
        return false;
    }
    m_iDimension = dimension;
    for (int i = 0; i < 4; ++i)
        m_fSamplingPhysical[i] = spacing[i];
    return true;
}

// Returns true only when a region was set. Otherwise the output is the world position of test
// index 0 (false, still filled), or all zeros when there is no test image.
bool kvrMetricBase::GetWorldRoiFrom(float* out) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = 0.0f;
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    if (m_bRoiSet)
    {
        for (int i = 0; i < n; ++i)
            out[i] = m_fWorldRoiFrom[i];
        return true;
    }
    if (m_pImageTest == nullptr)
        return false;
    m_pImageTest->ImageToWorld(out);
    return false;
}

// Like GetWorldRoiFrom, but the fallback is the world position of the test image's last pixel,
// index size-1 on each axis.
bool kvrMetricBase::GetWorldRoiTo(float* out) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = 0.0f;
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    if (m_bRoiSet)
    {
        for (int i = 0; i < n; ++i)
            out[i] = m_fWorldRoiTo[i];
        return true;
    }
    if (m_pImageTest == nullptr)
        return false;
    const int* size = m_pImageTest->GetImageSize();
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(size[i] - 1);
    m_pImageTest->ImageToWorld(out);
    return false;
}

// The world region is kept as given and also converted into test-image indices; without a test
// image only the world region is stored, and SetImage later converts it.
bool kvrMetricBase::SetWorldRoi(float fromX, float toX, float fromY, float toY, float fromZ, float toZ, float fromT,
                                float toT)
{
    m_fWorldRoiFrom[0] = fromX;
    m_fWorldRoiFrom[1] = fromY;
    m_fWorldRoiFrom[2] = fromZ;
    m_fWorldRoiFrom[3] = fromT;
    m_fWorldRoiTo[0] = toX;
    m_fWorldRoiTo[1] = toY;
    m_fWorldRoiTo[2] = toZ;
    m_fWorldRoiTo[3] = toT;
    m_bRoiSet = true;
    if (m_pImageTest == nullptr)
        return true;
    for (int i = 0; i < 4; ++i)
    {
        m_fInnerRoiTestFrom[i] = m_fWorldRoiFrom[i];
        m_fInnerRoiTestTo[i] = m_fWorldRoiTo[i];
    }
    m_pImageTest->WorldToImage(m_fInnerRoiTestFrom);
    m_pImageTest->WorldToImage(m_fInnerRoiTestTo);
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    // An image whose axis runs against world direction reverses the converted bounds, so each axis
    // is reordered to keep from not greater than to.
    for (int i = 0; i < n; ++i)
    {
        if (m_fInnerRoiTestFrom[i] > m_fInnerRoiTestTo[i])
        {
            const float s = m_fInnerRoiTestFrom[i];
            m_fInnerRoiTestFrom[i] = m_fInnerRoiTestTo[i];
            m_fInnerRoiTestTo[i] = s;
            std::cerr << "warning: roi test from should not greater than roi test to, hence swap to and from\n";
        }
    }
    return true;
}

bool kvrMetricBase::GetInnerRoiTest(float* from, float* to) const { return InnerRoiTest(from, to, true); }

// With `clip`, the inner region is limited for sampling walks; without it, as used by the
// cropping, the stored index bounds are returned as they are. Without a region the whole test
// image, index 0 to size-1, is returned.
bool kvrMetricBase::InnerRoiTest(float* from, float* to, bool clip) const
{
    if (m_pImageTest == nullptr)
        return false;
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    if (m_bRoiSet)
    {
        const int* size = m_pImageTest->GetImageSize();
        for (int i = 0; i < n; ++i)
        {
            from[i] = m_fInnerRoiTestFrom[i];
            to[i] = m_fInnerRoiTestTo[i];
            if (!clip)
                continue;
            // The walks sample the region only within a pixel of the test
            // image (where an interpolation may still read its edge): a start
            // further before it moves on by whole sampling intervals, so the
            // samples kept stay where they were, and the end stops one pixel
            // past the last. A region beyond the image leaves an empty range
            // instead of a walk over nothing.
            const double step = m_fSamplingInterval[i];
            // Example: from -3.5 with interval 2 moves on by ceil(2.5/2)=2 steps to 0.5, a
            // position the original walk would also have visited. A non-finite start or unusable
            // interval is simply clamped to -1.
            if (from[i] < -1.0f && step > 0.0 && std::isfinite(step) && std::isfinite(from[i]))
                from[i] = static_cast<float>(from[i] + std::ceil((-1.0 - from[i]) / step) * step);
            else if (from[i] < -1.0f)
                from[i] = -1.0f;
            // The end may reach size, one pixel past the last index, matching the one-pixel margin
            // at the start.
            const float end = static_cast<float>(size[i]);
            if (to[i] > end)
                to[i] = end;
        }
    }
    else
    {
        const int* size = m_pImageTest->GetImageSize();
        for (int i = 0; i < 4; ++i)
        {
            from[i] = 0.0f;
            to[i] = 0.0f;
        }
        for (int i = 0; i < n; ++i)
            to[i] = static_cast<float>(size[i] - 1);
    }
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t\t test roi" << from[0] << " " << from[1] << " " << from[2] << " to " << to[0] << " "
                  << to[1] << " " << to[2] << "\n";
    return true;
}

// Converts the world point to test indices and applies the same inclusive test as WithinTestRoi.
bool kvrMetricBase::WithinTestRoiUsingWorld(float x, float y, float z, float t) const
{
    if (m_pImageTest == nullptr)
        return false;
    float p[4] = {x, y, z, t};
    m_pImageTest->WorldToImage(p);
    return WithinTestRoi(p[0], p[1], p[2], p[3]);
}

// With a region, the point must lie within the unclipped inner bounds on each axis of the
// dimension, ends included; without one it must lie inside the test image.
bool kvrMetricBase::WithinTestRoi(float x, float y, float z, float t) const
{
    if (m_pImageTest == nullptr)
        return false;
    if (m_bRoiSet)
    {
        const float p[4] = {x, y, z, t};
        const int n = m_iDimension < 4 ? m_iDimension : 4;
        for (int i = 0; i < n; ++i)
            if (!kvr::InclusiveBetween<float>(p[i], m_fInnerRoiTestFrom[i], m_fInnerRoiTestTo[i]))
                return false;
        return true;
    }
    return m_pImageTest->InsideImage(x, y, z, t);
}

// Samples the composed mapping once, on a grid laid over the test image at the physical sampling
// spacing, storing the mapped world x, y and z in three field images. The flag is cleared first so
// TransformWorldToWorld below uses the live transformations, not an older field.
bool kvrMetricBase::PreComputeTransformField()
{
    m_bHasPreComputeTransformToWorld = false;
    if (m_pImageTest == nullptr || m_iDimension < 1 || m_iDimension > 4)
    {
        std::cerr << "error: pre-compute transformation fields needs a test image\n";
        return false;
    }
    int size[4] = {1, 1, 1, 1};
    m_pImageTest->GetImageSizeUsingSpacing(m_fSamplingPhysical, size);
    long long total = 1;
    // A size below 1 on any axis fails quietly; the running product is checked against 2^31 after
    // each axis.
    for (int i = 0; i < 4; ++i)
    {
        if (size[i] < 1)
            return false;
        total *= size[i];
        if (total > kMaxGridPixels)
        {
            std::cerr << "error: pre-compute transformation fields, sampling grid too large\n";
            return false;
        }
    }
    kvrImageInfo info;
    m_pImageTest->GetImageInfo(&info);
    for (int i = 0; i < 3; ++i)
        m_imagePreComputeTransformField[i].NewImage(m_iDimension, size, m_fSamplingPhysical, &info);
    kvrImageDataT<float>& f0 = m_imagePreComputeTransformField[0];
    for (int t = 0; t < size[3]; ++t)
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x)
                {
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    f0.ImageToWorld(p);
                    float q[4] = {p[0], p[1], p[2], p[3]};
                    // Nodes the test mask rejects keep their own world position, so the field is
                    // the identity there.
                    if (GetActiveStatusFromMaskByWorld(m_pMaskImageTest, p[0], p[1], p[2], p[3]))
                        TransformWorldToWorld(p, q);
                    for (int i = 0; i < 3; ++i)
                        m_imagePreComputeTransformField[i].SetPixelByGreyscale(x, y, z, t, q[i]);
                }
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t pre-compute transformation fields\n";
    m_bHasPreComputeTransformToWorld = true;
    return true;
}

// Copies up to four supplied field images and marks the precomputed mapping as in use, so
// TransformWorldToWorld reads the fields from then on.
bool kvrMetricBase::SetPreComputeTransformField(int n, kvrImageDataT<float>* images)
{
    if (images == nullptr)
        return false;
    if (n > 4)
        n = 4;
    for (int i = 0; i < n; ++i)
        CopyWorkImage(images[i], m_imagePreComputeTransformField[i]);
    m_bHasPreComputeTransformToWorld = true;
    return true;
}

// Metrics that compute this derivative replace this version; this one only reports that it is
// missing and leaves `out` untouched.
void kvrMetricBase::EvaluateOnPixelTargetToSourceDerivative(long double* /*out*/, int /*length*/,
                                                            const float* /*testWorld*/, const float* /*refWorld*/,
                                                            kvrImageModelingBaseT<short, float>* /*testModel*/,
                                                            kvrImageModelingBaseT<short, float>* /*refModel*/) const
{
    std::cerr << "error: " << GetMetricType() << " has not implemented EvaluateOnPixelTargetToSourceDerivative\n";
}

// Maps a test-image index to a reference-image index through world space, applying the
// forward-composed transformation before the main one. The return is true when the result lies
// outside the reference image; with either image unset, the index is copied through and true is
// returned.
bool kvrMetricBase::TransformPointTo(const float* testIndex, float* refIndex) const
{
    float p[4] = {testIndex[0], testIndex[1], testIndex[2], testIndex[3]};
    if (m_pImageTest == nullptr || m_pImageRef == nullptr)
    {
        for (int i = 0; i < 4; ++i)
            refIndex[i] = p[i];
        return true;
    }
    // Mapped through this metric's own images (those of the transformation may
    // be unset or belong to another image pair).
    m_pImageTest->ImageToWorld(p);
    float q[4] = {p[0], p[1], p[2], p[3]};
    if (m_pForwardComposedTransform)
    {
        float mid[4] = {p[0], p[1], p[2], p[3]};
        m_pForwardComposedTransform->TransformWorldToWorld(p, mid);
        for (int i = 0; i < 4; ++i)
            q[i] = mid[i];
        if (m_pTransform)
            m_pTransform->TransformWorldToWorld(mid, q);
    }
    else if (m_pTransform)
        m_pTransform->TransformWorldToWorld(p, q);
    m_pImageRef->WorldToImage(q);
    for (int i = 0; i < 4; ++i)
        refIndex[i] = q[i];
    return !m_pImageRef->InsideImage(refIndex);
}

// With a precomputed field, the point is looked up in the field's grid and each axis is
// interpolated linearly; points off the grid map to themselves. Otherwise the forward-composed
// transformation is applied first and the main one second, either may be absent, and with neither
// the point is copied.
void kvrMetricBase::TransformWorldToWorld(const float* in, float* out) const
{
    const float p0[4] = {in[0], in[1], in[2], in[3]};
    if (m_bHasPreComputeTransformToWorld && !m_imagePreComputeTransformField[0].IsEmpty())
    {
        const kvrImageDataT<float>& f0 = m_imagePreComputeTransformField[0];
        float p[4] = {p0[0], p0[1], p0[2], p0[3]};
        f0.WorldToImage(p);
        if (f0.InsideImage(p))
        {
            const int n = m_iDimension < 4 ? m_iDimension : 4;
            kvrImageModelingLinearT<float, float> model;
            for (int i = 0; i < n; ++i)
            {
                kvrImageDataT<float>* field = const_cast<kvrImageDataT<float>*>(&m_imagePreComputeTransformField[i]);
                if (field->IsEmpty())
                {
                    out[i] = p0[i]; // no field behind this axis: identity
                    continue;
                }
                model.SetImage(field);
                out[i] = model.GetPixelFloatValueWithCheckClosest(p[0], p[1], p[2], p[3]);
            }
        }
        else
        {
            for (int i = 0; i < 4; ++i)
                out[i] = p0[i];
        }
        return;
    }
    if (m_pForwardComposedTransform && m_pTransform)
    {
        float mid[4] = {p0[0], p0[1], p0[2], p0[3]};
        m_pForwardComposedTransform->TransformWorldToWorld(p0, mid);
        m_pTransform->TransformWorldToWorld(mid, out);
    }
    else if (m_pForwardComposedTransform)
        m_pForwardComposedTransform->TransformWorldToWorld(p0, out);
    else if (m_pTransform)
        m_pTransform->TransformWorldToWorld(p0, out);
    else
    {
        for (int i = 0; i < 4; ++i)
            out[i] = p0[i];
    }
}

bool kvrMetricBase::GetHasPreComputeTransformToWorld() const { return m_bHasPreComputeTransformToWorld; }

const kvrImageDataT<short>* kvrMetricBase::GetMaskTestRefOnXindexActive() const
{
    return &m_imageMaskTestRefOnXindexActive;
}

// Reads the stored world position at an integral grid node, without interpolation; false when no
// field is in use or the node is off the grid. Axes without a field leave `out` as it was.
bool kvrMetricBase::TransformPointToWorldUsingPreComputed(int x, int y, int z, int t, float* out) const
{
    if (!m_bHasPreComputeTransformToWorld)
        return false;
    const kvrImageDataT<float>& f0 = m_imagePreComputeTransformField[0];
    if (!f0.InsideImage(x, y, z, t))
        return false;
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    for (int i = 0; i < n; ++i)
        if (!m_imagePreComputeTransformField[i].IsEmpty())
            out[i] = m_imagePreComputeTransformField[i].GetPixelGreyscale(x, y, z, t);
    return true;
}

// ---------------------------------------------------------------------------
// Test-grid preparation
// ---------------------------------------------------------------------------

bool kvrMetricBase::ResampleTestImagesSpacingPhysIntervel()
{
    // Both images and both models must be present: the model resizes the test image and the test
    // image's spacing is read below.
    const std::string missing = MissingImagesAndModels();
    if (!missing.empty())
    {
        std::cerr << "error: the metric's test grid cannot be prepared: " << missing << "\n";
        return false;
    }
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    int size[4] = {1, 1, 1, 1};
    m_pImageTest->GetImageSizeUsingSpacing(m_fSamplingPhysical, size);
    const float* spacing = m_pImageTest->GetImageSpacing();
    bool changed = false;
    // The first axis whose spacing differs from the sampling spacing triggers a single resize
    // covering all axes; the break then stops the loop.
    for (int i = 0; i < n; ++i)
    {
        if (spacing[i] == m_fSamplingPhysical[i])
            continue;
        long long total = 1;
        bool valid = true;
        // Stops at the first axis that makes the grid too large, so the
        // product never overflows.
        for (int k = 0; k < 4 && valid; ++k)
        {
            valid = valid && size[k] >= 1;
            total *= (size[k] >= 1 ? size[k] : 1);
            valid = valid && total <= kMaxGridPixels;
        }
        if (!valid)
        {
            std::cerr << "error: sampling spacing gives a test grid that is too large\n";
            return false;
        }
        // The model is rebound to the test image first, so the resize acts on the current test
        // image.
        m_pImageModelingTest->SetImage(m_pImageTest);
        if (m_pImageModelingTest->ResizeImage(size, m_fSamplingPhysical))
        {
            changed = true;
            if (glbVerboseOutput > 0)
                std::cout << "success: \t resample the test image into sampling spacing \n";
        }
        break;
    }
    // A test mask on another grid is resampled onto the test image's grid and written back through
    // the mask pointer, so mask and image share pixel indices afterwards.
    if (m_pMaskImageTest && !m_pMaskImageTest->GetImageInfo()->SameDimSizeSpacingAs(m_pImageTest->GetImageInfo()))
    {
        kvrImageModelingBaseT<short, float> nearest;
        nearest.SetImage(m_pMaskImageTest);
        kvrImageDataT<short> resampled;
        resampled.NewImage(m_pImageTest->GetDimension(), m_pImageTest->GetImageSize(),
                           m_pImageTest->GetImageSpacing(), m_pImageTest->GetImageInfo());
        nearest.BackwardTransformImage(&resampled, nullptr);
        kvrImageDataT<short>* mask = m_pMaskImageTest;
        resampled.CloneTo(mask);
        changed = true;
        if (glbVerboseOutput > 0)
            std::cout << "success: \t resample the mask test image into sampling spacing \n";
    }
    // After a resize the test spacing equals the sampling spacing, so reapplying gives intervals
    // of 1 and reconverts the region to the new grid.
    if (changed)
        ReapplySamplingAndRoi();
    return changed;
}

namespace
{
// True when the test mask admits a pixel of the plane where axis `a` equals
// `index`, over the ranges [lo, hi] of the other axes (t = 0).
bool PlaneHasAdmittedPixel(const kvrMetricBase& metric, kvrImageDataT<short>* mask, int a, int index,
                           const int* lo, const int* hi)
{
    int p[4] = {0, 0, 0, 0};
    // b and c are the two axes other than a: a=0 gives 1 and 2, a=1 gives 0 and 2, a=2 gives 0 and
    // 1.
    const int b = (a == 0) ? 1 : 0;
    const int c = (a == 2) ? 1 : 2;
    p[a] = index;
    for (int j = lo[c]; j <= hi[c]; ++j)
    {
        p[c] = j;
        for (int i = lo[b]; i <= hi[b]; ++i)
        {
            p[b] = i;
            if (metric.GetActiveStatusFromMaskByImageCoordinate(mask, p[0], p[1], p[2], 0))
                return true;
        }
    }
    return false;
}
} // namespace

// Cuts the test image, and its mask with it, to the region, or tighter still to the box of planes
// where the test mask admits a pixel. Returns true when that box is smaller than the image, even
// when the cut is then not applied.
bool kvrMetricBase::CropTestImageToROIorMaskTest()
{
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    // Unclipped bounds are used, so the cut follows the region itself, not the sampling walk's
    // margins.
    if (!InnerRoiTest(from, to, false))
        return false;
    if (m_pImageTest->IsEmpty())
        return false;
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    // The cut only removes pixels: a region reaching beyond the image is
    // limited to the image (non-finite bounds included).
    {
        const int* size = m_pImageTest->GetImageSize();
        for (int i = 0; i < n; ++i)
        {
            // Example on an axis of 100 pixels: from -5 becomes 0 and to 120 becomes 99. A region
            // wholly past the image gives from=100 or to=-1, an empty range.
            const float last = static_cast<float>(size[i] - 1);
            if (!(from[i] >= 0.0f))
                from[i] = 0.0f;
            if (!(to[i] <= last))
                to[i] = last;
            if (from[i] > last)
                from[i] = last + 1.0f;
            if (to[i] < 0.0f)
                to[i] = -1.0f;
        }
    }
    // The mask shrink runs only while the reference work images are still empty, and it first
    // brings a mask on another grid onto the test grid.
    if (m_pMaskImageTest && m_imageRefResampled.IsEmpty() && m_imageRefGradient[0].IsEmpty())
    {
        if (!m_pMaskImageTest->GetImageInfo()->SameDimSizeSpacingAs(m_pImageTest->GetImageInfo()))
            ResampleTestImagesSpacingPhysIntervel();
        // Axes are shrunk z, then y, then x; each later axis scans planes only within the ranges
        // already narrowed.
        for (int a = 2; a >= 0; --a)
        {
            int lo[3], hi[3];
            // start face
            from[a] = static_cast<float>(static_cast<int>(from[a]));
            while (static_cast<int>(to[a]) >= static_cast<int>(from[a]))
            {
                for (int k = 0; k < 3; ++k)
                {
                    lo[k] = static_cast<int>(from[k]);
                    hi[k] = static_cast<int>(to[k]);
                }
                if (PlaneHasAdmittedPixel(*this, m_pMaskImageTest, a, static_cast<int>(from[a]), lo, hi))
                    break;
                from[a] += 1.0f;
            }
            // end face
            to[a] = static_cast<float>(static_cast<int>(to[a]));
            // If no plane admitted a pixel, from has already passed to and this loop does not run.
            while (static_cast<int>(to[a]) >= static_cast<int>(from[a]))
            {
                for (int k = 0; k < 3; ++k)
                {
                    lo[k] = static_cast<int>(from[k]);
                    hi[k] = static_cast<int>(to[k]);
                }
                if (PlaneHasAdmittedPixel(*this, m_pMaskImageTest, a, static_cast<int>(to[a]), lo, hi))
                    break;
                to[a] -= 1.0f;
            }
        }
    }
    const int* size = m_pImageTest->GetImageSize();
    bool cut = false;
    for (int i = 0; i < n; ++i)
        if (from[i] > 0.0f || to[i] < static_cast<float>(size[i] - 1))
            cut = true;
    int lower[4] = {0, 0, 0, 0};
    int upper[4] = {0, 0, 0, 0};
    bool apply = cut;
    for (int i = 0; i < n && apply; ++i)
    {
        // Negative extents remove pixels: on 100 pixels, from 10 and to 89 give lower -10 and
        // upper -10, leaving 80 pixels, indices 10 to 89.
        lower[i] = -kvr::round(from[i]);
        upper[i] = -kvr::round(static_cast<float>(size[i] - 1) - to[i]);
        // A mask that admits no pixel of the region leaves nothing to cut to:
        // the image stays whole, and the level finds no sample inside the mask
        // (which the optimiser reports).
        if (static_cast<long long>(size[i]) + lower[i] + upper[i] < 1)
        {
            if (glbVerboseOutput > 1)
                std::cout << "debug: the target mask admits no pixel of the region sampled: the test image is not "
                             "cut to it\n";
            apply = false;
        }
    }
    if (apply)
    {
        const bool done = m_pImageTest->ExtendRoi(lower, upper, false, 0, m_pImageTest->GetImageSpacing()[2] / 2.0f);
        // Test image and mask stay on one grid: the mask is cut only with the image.
        if (done && m_pMaskImageTest)
            m_pMaskImageTest->ExtendRoi(lower, upper, false, 0, m_pImageTest->GetImageSpacing()[2] / 2.0f);
        if (glbVerboseOutput > 0)
        {
            const int* s = m_pImageTest->GetImageSize();
            std::cout << "success: \t resample and re-roi to mask test image size [" << s[0] << "," << s[1] << ","
                      << s[2] << "]\n";
        }
    }
    // The region is converted again to the cut image's indices, then marked unset: the image now
    // is the region, so later walks cover all of it.
    if (m_bRoiSet)
    {
        const float f[4] = {m_fWorldRoiFrom[0], m_fWorldRoiFrom[1], m_fWorldRoiFrom[2], m_fWorldRoiFrom[3]};
        const float t[4] = {m_fWorldRoiTo[0], m_fWorldRoiTo[1], m_fWorldRoiTo[2], m_fWorldRoiTo[3]};
        SetWorldRoi(f[0], t[0], f[1], t[1], f[2], t[2], f[3], t[3]);
        m_bRoiSet = false;
    }
    return cut;
}

// ---------------------------------------------------------------------------
// Shared pieces of the per-pixel passes
// ---------------------------------------------------------------------------

bool kvrMetricBase::IsExactlyAffine(const kvrTransformBase* t) { return kvr::IsExactlyAffTransform(t); }

// The direct path requires a plain affine transformation with nothing composed or precomputed, and
// a reference model whose exact type is LinearModel; a model of a derived type does not qualify.
bool kvrMetricBase::DirectSamplingApplies() const
{
    return m_pForwardComposedTransform == nullptr && !m_bHasPreComputeTransformToWorld &&
           IsExactlyAffine(m_pTransform) && m_pImageModelingRef != nullptr &&
           typeid(*m_pImageModelingRef) == typeid(LinearModel);
}

// Splits the test image's rows (y*z*t) into blocks of at least kMinPixelsPerPassBlock pixels each;
// were the minimum 1000 and rows 256 pixels wide, a block would hold (1000+255)/256 = 4 rows.
int kvrMetricBase::PassBlockCount(int maxBlocks) const
{
    if (m_pImageTest == nullptr || m_pImageTest->IsEmpty())
        return 1;
    const int* size = m_pImageTest->GetImageSize();
    const std::int64_t rows = static_cast<std::int64_t>(size[1]) * size[2] * size[3];
    const std::int64_t rowsPerBlock = (kMinPixelsPerPassBlock + size[0] - 1) / size[0];
    return kvr::FixedBlockCount(rows, rowsPerBlock, maxBlocks);
}

// Gives block `block` of `blocks` the half-open row range [first, end); taking the end from the
// next block's start makes consecutive blocks meet with no gap or overlap.
void kvrMetricBase::PassBlockRows(int block, int blocks, std::int64_t& first, std::int64_t& end) const
{
    first = end = 0;
    if (m_pImageTest == nullptr || m_pImageTest->IsEmpty())
        return;
    const int* size = m_pImageTest->GetImageSize();
    const std::int64_t rows = static_cast<std::int64_t>(size[1]) * size[2] * size[3];
    first = kvr::FixedBlockBegin(block, blocks, rows);
    end = kvr::FixedBlockBegin(block + 1, blocks, rows);
}

// A test mask must share the test grid, because the direct pass reads it by test index.
bool kvrMetricBase::DirectPixelPassApplies(bool withGradient) const
{
    if (!DirectSamplingApplies() || m_pImageTest == nullptr || m_pImageRef == nullptr)
        return false;
    if (m_pMaskImageTest && !m_pMaskImageTest->GetImageInfo()->SameDimSizeSpacingAs(m_pImageTest->GetImageInfo()))
        return false;
    // A spacing that is not positive makes the model's gradient report an
    // error; the general pass keeps that behaviour.
    if (withGradient)
    {
        const int refDim = m_pImageRef->GetDimension() < 4 ? m_pImageRef->GetDimension() : 4;
        for (int i = 0; i < refDim; ++i)
            if (!(m_pImageRef->GetImageSpacing()[i] > 0))
                return false;
    }
    return true;
}

// Work images already on the test image's grid are kept and reused; any that do not match are
// rebuilt. The active-pixel image exists only while some mask is set.
bool kvrMetricBase::PrepareWorkImages()
{
    const kvrImageInfo* info = m_pImageTest->GetImageInfo();
    const std::int64_t pixels = m_pImageTest->GetNumberOfPixels();
    bool ok = true;
    if (m_pMaskImageTest || m_pMaskImageRef)
    {
        if (!HasGridOf(m_imageMaskTestRefOnXindexActive, info, pixels))
            m_imageMaskTestRefOnXindexActive.NewImage(info);
        ok = HasGridOf(m_imageMaskTestRefOnXindexActive, info, pixels);
    }
    else
        m_imageMaskTestRefOnXindexActive.ReleaseMem();
    const int n = m_iDimension < 4 ? m_iDimension : 4;
    // The resampled reference and the gradient of each axis of the dimension are rebuilt together
    // whenever any one of them is off the grid.
    bool recreate = !HasGridOf(m_imageRefResampled, info, pixels);
    for (int d = 0; d < n && !recreate; ++d)
        recreate = !HasGridOf(m_imageRefGradient[d], info, pixels);
    if (ok && recreate)
    {
        m_imageRefResampled.NewImage(info);
        for (int d = 0; d < n; ++d)
            m_imageRefGradient[d].NewImage(info);
        ok = HasGridOf(m_imageRefResampled, info, pixels);
        for (int d = 0; d < n; ++d)
            ok = ok && HasGridOf(m_imageRefGradient[d], info, pixels);
    }
    if (!ok)
        std::cerr << "error: " << GetMetricType() << " cannot create its work images\n";
    return ok;
}

// Each axis steps by its sampling interval; an axis whose range is empty or a single point takes
// step 1 and counts as one position. Example: from 0 to 9 with step 2 gives floor(4.5)+1 = 5
// positions (0, 2, 4, 6, 8).
bool kvrMetricBase::GetCheckedWalkSteps(const float* from, const float* to, float* step, const char* who) const
{
    double positions = 1;
    for (int i = 0; i < 4; ++i)
    {
        step[i] = m_fSamplingInterval[i];
        if (!(from[i] < to[i]))
        {
            step[i] = 1.0f;
            continue;
        }
        if (!kvr::WalkableAxis(from[i], to[i], step[i]))
        {
            std::cerr << "error: " << who << " sampling interval " << step[i] << " on axis " << i << " is unusable\n";
            return false;
        }
        // The product is kept in double so it can be compared against the largest int without
        // overflowing first.
        positions *= std::floor((static_cast<double>(to[i]) - from[i]) / step[i]) + 1;
    }
    if (positions > 2147483647.0)
    {
        std::cerr << "error: " << who << " sampling grid of " << positions << " positions is too large\n";
        return false;
    }
    return true;
}
