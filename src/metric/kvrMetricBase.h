#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <type_traits>

#include "kvrImageDataT.h"
#include "kvrImageModelingLinearT.h"
#include "kvrParallel.h"
#include "kvrTransformAffine.h"
#include "kvrUtil.h"

class kvrTransformBase;
class kvrGradientBase;

// Abstract similarity metric between a fixed test (target) image and a reference
// (source) image mapped through a transformation. Larger values mean a better
// alignment. The metric does not own images, masks or transformations (it
// never deletes them); it owns its two clones of the interpolation models and
// its work images. It may change the test image and the test mask it is
// given, though: the test-grid preparation (ResampleTestImagesSpacingPhysIntervel,
// CropTestImageToROIorMaskTest) replaces them, in place, by their versions
// resampled to the sampling spacing and cropped to the region of interest or
// the test mask's box. kvrMetricMIMatrix (and kvrMetricMIMultiImage) runs it
// at every evaluation, kvrMetricCCMatrixAnalytical at every gradient
// evaluation, kvrMetricMI in its spatially encoded mode (resampling only); a
// caller that runs several levels hands such a metric a fresh copy of the
// test image and mask at each level.
class kvrMetricBase
{
public:
    kvrMetricBase();
    virtual ~kvrMetricBase();

    // Copies this metric's state into an existing target; returns the target.
    virtual kvrMetricBase* CloneTo(kvrMetricBase*& target);
    // Forgets images, masks and models without releasing anything.
    virtual void InitMetricImages();

    virtual std::string GetMetricType() const = 0;
    // True when this metric's type string occurs in `types`.
    virtual bool IsThisMetricType(std::string types) const;
    // True when `other` is of this metric's class or of a class derived from it.
    virtual bool IsThisMetricType(const kvrMetricBase* other) const;

    // Computes the similarity; returns the number of samples used.
    virtual int GetValue(long double& value) = 0;
    // What the metric lacks before it can be evaluated, as the end of a
    // sentence ("it was given no images (SetImage)"); empty when it lacks
    // nothing. Writes no line: an evaluation without it fails after one
    // "error: " line that says this. Empty here; the metrics that sample
    // their images through the models (mutual information, correlation, root
    // mean square, joint entropy, phase) name missing or empty images and
    // missing models (MissingImagesAndModels).
    virtual std::string MissingInputs() const;
    // Value and gradient with respect to the transformation's parameters; the
    // default uses finite differences through the gradient object.
    virtual bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                    int& count, kvrTransformBase* differential);
    // True when the value that GetValueAndDeltaCostFromDerivative reports is
    // exactly what GetValue computes at the same parameters, so that a caller
    // may use it instead of a second evaluation. False here; metrics that
    // guarantee it say so.
    virtual bool GradientValueEqualsValue() const { return false; }

    virtual bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref);
    virtual bool SetMaskImage(kvrImageDataT<short>* maskTest, kvrImageDataT<short>* maskRef);
    virtual kvrImageDataT<short>* GetMaskImageTest();
    virtual kvrImageDataT<short>* GetMaskImageRef();
    virtual bool GetActiveStatusFromMaskByWorld(kvrImageDataT<short>* mask, float x, float y, float z,
                                                float t) const;
    virtual bool GetActiveStatusFromMaskByImageCoordinate(kvrImageDataT<short>* mask, int x, int y, int z,
                                                          int t) const;
    virtual float GetWeightByWorld(kvrImageModelingBaseT<float, float>* weight, float x, float y, float z,
                                   float t);
    virtual kvrImageDataT<short>* GetTestImage();
    virtual kvrImageDataT<short>* GetRefImage();
    virtual kvrImageModelingBaseT<short, float>* GetImageModelingTypeTest();
    virtual kvrImageModelingBaseT<short, float>* GetImageModelingTypeRef();
    virtual bool SetImageModelingType(const kvrImageModelingBaseT<short, float>* test,
                                      const kvrImageModelingBaseT<short, float>* ref);
    virtual bool SetTransform(kvrTransformBase* transform);
    virtual bool SetForwardComposedTransform(kvrTransformBase* transform);
    virtual kvrTransformBase* GetForwardComposedTransform();
    virtual kvrTransformBase* GetTransform() const;
    virtual bool SetDimension(int dimension);
    virtual int GetDimension() const;
    // Sampling spacing in world units (millimetres; the fourth in the image's
    // time unit). Each value on an axis the metric samples (below its
    // dimension, all four while it has none) must be positive and finite:
    // otherwise false after an "error: " line, the spacing unchanged. Values
    // beyond the dimension are not sampled; one that is not positive is kept
    // as 1.
    virtual bool SetSamplingPhysical(float x, float y, float z, float t);
    virtual float* GetSamplingInterval();
    virtual float* GetSamplingPhysical();
    virtual std::string GetPrintString() const;
    virtual bool SetMetricFromStream(std::ifstream& stream);
    virtual bool GetWorldRoiFrom(float* out) const;
    virtual bool GetWorldRoiTo(float* out) const;
    // Note the interleaved argument order: from x, to x, from y, to y, ...
    virtual bool SetWorldRoi(float fromX, float toX, float fromY, float toY, float fromZ, float toZ,
                             float fromT, float toT);
    virtual bool GetInnerRoiTest(float* from, float* to) const;
    virtual bool WithinTestRoiUsingWorld(float x, float y, float z, float t) const;
    virtual bool WithinTestRoi(float x, float y, float z, float t) const;
    virtual bool PreComputeTransformField();
    virtual bool SetPreComputeTransformField(int n, kvrImageDataT<float>* images);
    // Test-grid preparation: resample to the physical sampling spacing, then crop
    // to the region of interest or the test mask's bounding box.
    virtual bool ResampleTestImagesSpacingPhysIntervel();
    virtual bool CropTestImageToROIorMaskTest();
    virtual void EvaluateOnPixelTargetToSourceDerivative(long double* out, int length, const float* testWorld,
                                                         const float* refWorld,
                                                         kvrImageModelingBaseT<short, float>* testModel,
                                                         kvrImageModelingBaseT<short, float>* refModel) const;
    // Maps a test pixel position to a reference pixel position; true when the
    // result lies outside the reference image.
    virtual bool TransformPointTo(const float* testIndex, float* refIndex) const;
    // Maps a test world point to a reference world point.
    virtual void TransformWorldToWorld(const float* in, float* out) const;
    virtual bool GetHasPreComputeTransformToWorld() const;
    virtual const kvrImageDataT<short>* GetMaskTestRefOnXindexActive() const;
    virtual bool TransformPointToWorldUsingPreComputed(int x, int y, int z, int t, float* out) const;

protected:
    typedef kvrImageDataT<short> ShortImage;

    // MissingInputs of a metric that samples a test and a reference image
    // through its interpolation models: "it was given no images (SetImage)",
    // "an empty test image", "no interpolation models (SetImageModelingType)"
    // and their combinations; empty when all are there.
    std::string MissingImagesAndModels() const;
    // True when MissingInputs is empty; otherwise false after the line
    // "error: the <who> cannot be evaluated: <MissingInputs>".
    bool ReportMissingInputs(const char* who) const;
    typedef kvrImageModelingLinearT<short, float> LinearModel;

    // The two halves of SetImage: stores the images (and the dimension when
    // none is set); then re-binds the models and re-applies the sampling
    // spacing and the region of interest to the bound images.
    void BindImages(kvrImageDataT<short>* test, kvrImageDataT<short>* ref);
    void RebindImageDependents();
    // Re-applies the sampling spacing and the region of interest (when set) to
    // the current test image.
    void ReapplySamplingAndRoi();
    // The sampling region in test index coordinates (GetInnerRoiTest), with
    // the part far beyond the test image cut off when `clip` is set.
    bool InnerRoiTest(float* from, float* to, bool clip) const;
    // Deep copy of a work image; an empty source empties the destination so
    // that its record and buffer never disagree.
    template <class T> static void CopyWorkImage(const kvrImageDataT<T>& src, kvrImageDataT<T>& dst)
    {
        if (&src == &dst)
            return;
        if (src.IsEmpty())
        {
            dst.ReleaseMem();
            return;
        }
        kvrImageDataT<T>* p = &dst;
        src.CloneTo(p);
    }
    // Whether a transformation is exactly of the affine family (affine or
    // matrix): its type tag is "AFF" itself, not merely a tag that contains it.
    static bool IsExactlyAffine(const kvrTransformBase* t);
    // GetActiveStatusFromMaskByWorld with direct (non-virtual) calls for a
    // non-empty mask or none: the nearest mask pixel of a world point,
    // admitted when it lies inside the mask and is above 0.
    static inline bool MaskAdmitsWorldPoint(const ShortImage* mask, const float* world);
    // True when sampling may call the point mapping and the reference model
    // directly: a matrix transformation applied alone (no forward-composed one,
    // no pre-computed field) and a linear model of the reference image.
    bool DirectSamplingApplies() const;
    // DirectSamplingApplies, and the pixel pass's own needs: a test mask on the
    // test grid and, for a pass with gradients, positive reference spacings.
    bool DirectPixelPassApplies(bool withGradient) const;
    // Re-creates the work images (reference values, gradients, usage) when
    // the test grid changed; false, with an error line, when they cannot be
    // created.
    bool PrepareWorkImages();
    // Walks the test region from `from` to `to` (test pixel positions) by
    // `step`, through the virtual mapping, masks and models; hands every
    // usable sample's test and reference values to visit(test, ref) and
    // returns their number.
    // Steps of a walk over [from, to] by the sampling interval: an axis with
    // a single position gets step 1; false, with an error line naming `who`,
    // when a step would never leave its axis (not positive, not finite or too
    // small to move the position) or the walk would visit more positions than
    // an int counts.
    bool GetCheckedWalkSteps(const float* from, const float* to, float* step, const char* who) const;
    template <class Visit>
    int WalkRegionGeneral(const float* from, const float* to, const float* step, Visit visit);
    // One sample of the general walk at test pixel position (x, y, z, t),
    // through the virtual mapping, masks and models: false when a mask
    // refuses it or it maps outside the reference image; else the test and
    // reference values in a and b.
    inline bool SampleGeneral(float x, float y, float z, float t, float& a, float& b) const;
    // The pass over every pixel of the prepared test image: a pixel the test
    // mask admits is mapped through the transformation; when the reference
    // mask admits the mapped point and it lies inside the reference image, the
    // reference value r there is stored (r times m_fRefStoreScale, truncated
    // to 16 bits) in m_imageRefResampled, its world-axis gradient (withGradient only) in
    // m_imageRefGradient, 100 in the usage image (with masks), and
    // use(test value, r, stored r) is called. Other pixels hold
    // zeros (the gradients only withGradient). Direct: the form for
    // DirectPixelPassApplies, every per-pixel operation called directly, with
    // results identical to the last bit.
    template <bool Direct, class Use> void PixelPass(bool withGradient, Use use);
    // The pass over the pixel rows (x lines) [firstRow, endRow) of the test
    // grid. Passes over different rows may run at the same time (see
    // PassBlockCount); the general form then calls the point mapping, the
    // masks and the models from several threads at once.
    template <bool Direct, class Use>
    void PixelPassRows(bool withGradient, std::int64_t firstRow, std::int64_t endRow, Use use);
    // The buffers a pixel pass reads and writes: the usage image (with masks,
    // else null), the stored reference values, the test values, the gradient
    // images of the first n = min(dimension, 4) axes, the test mask (or null).
    struct PassImages
    {
        short* usage;
        // When set: 1 for every pixel the pass used, 0 for the others.
        unsigned char* used;
        short* resampled;
        const short* test;
        float* grad[4];
        int n;
        const short* maskTest;
    };
    PassImages GetPassImages()
    {
        PassImages p{};
        p.n = m_iDimension < 4 ? m_iDimension : 4;
        p.usage = (m_pMaskImageTest || m_pMaskImageRef) ? m_imageMaskTestRefOnXindexActive.GetImageData() : nullptr;
        p.used = m_pPassUsedFlags;
        p.resampled = m_imageRefResampled.GetImageData();
        p.test = m_pImageTest->GetImageData();
        for (int d = 0; d < p.n; ++d)
            p.grad[d] = m_imageRefGradient[d].GetImageData();
        p.maskTest = m_pMaskImageTest ? m_pMaskImageTest->GetImageData() : nullptr;
        return p;
    }
    // The direct pass for a reference image of 2 or 3 dimensions, pixels taken
    // in batches along each row (the same values, see PixelPassRows).
    template <class Use>
    void PixelPassRowsBatched(bool withGradient, std::int64_t firstRow, std::int64_t endRow,
                              const LinearModel::View& view, Use& use);
    // The parallel passes split the prepared test grid's pixel rows into
    // PassBlockCount blocks (at least kMinPixelsPerPassBlock pixels each, at
    // most `maxBlocks`), run the blocks on all threads (kvr::ParallelFor) and
    // combine each block's partial results in block order. The blocks depend
    // on the grid alone, so the results are the same at every thread count.
    int PassBlockCount(int maxBlocks = kMaxPassBlocks) const;
    // Rows [first, end) of block `block` of `blocks`.
    void PassBlockRows(int block, int blocks, std::int64_t& first, std::int64_t& end) const;
    static const int kMaxPassBlocks = 64;
    static const int kMinPixelsPerPassBlock = 4096;
    // Visits every pixel that the last PixelPass used with a non-zero
    // gradient: visit(k, g, pc, rows), g the gradient on the first `rows`
    // (at most 3) world axes, pc the pixel's world position with pc[3] = 1,
    // so that d(mapped coordinate r) / d(matrix entry 4r + c) = pc[c].
    template <class Visit> void VisitGradientPixels(Visit visit) const;
    // The same over the pixel rows [firstRow, endRow) of the test grid.
    template <class Visit> void VisitGradientPixelsRows(std::int64_t firstRow, std::int64_t endRow, Visit visit) const;

    int m_iDimension;
    kvrImageDataT<short>* m_pImageTest;
    kvrImageDataT<short>* m_pImageRef;
    kvrImageDataT<short>* m_pMaskImageTest;
    kvrImageDataT<short>* m_pMaskImageRef;
    kvrImageModelingBaseT<short, float>* m_pImageModelingTest;
    kvrImageModelingBaseT<short, float>* m_pImageModelingRef;
    kvrTransformBase* m_pTransform;
    kvrTransformBase* m_pForwardComposedTransform;
    float m_fSamplingInterval[4];
    float m_fSamplingPhysical[4];
    float m_fWorldRoiFrom[4];
    float m_fWorldRoiTo[4];
    float m_fInnerRoiTestFrom[4];
    float m_fInnerRoiTestTo[4];
    bool m_bRoiSet;
    kvrImageDataT<short> m_imageRefResampled;
    // The fixed-point scale of the values in m_imageRefResampled: a pass
    // stores the reference value r as r x scale, truncated. 1 keeps whole
    // intensities; a metric whose reference spans few intensity values sets
    // a larger power of two so that the store keeps the fraction of the
    // interpolated value (see kvrMetricMIBase::PreComputeImageGraylevel).
    float m_fRefStoreScale = 1.0f;
    // r x scale truncated to 16 bits; at a scale other than 1 the product is
    // first held to the 16-bit limits (an interpolation that overshoots the
    // image's range would otherwise wrap).
    static short StoreReferenceValue(float r, float scale)
    {
        if (scale == 1.0f)
            return static_cast<short>(static_cast<int>(r));
        const float v = r * scale;
        return static_cast<short>(v >= 32767.0f ? 32767 : (v <= -32768.0f ? -32768 : static_cast<int>(v)));
    }
    kvrImageDataT<short> m_imageMaskTestRefOnXindexActive;
    // Optional per-pixel record of the pixels a pass used (see PassImages);
    // null unless a metric sets it for one pass.
    unsigned char* m_pPassUsedFlags = nullptr;
    kvrImageDataT<float> m_imageRefGradient[4];
    kvrImageDataT<float> m_imagePreComputeTransformField[4];
    bool m_bHasPreComputeTransformToWorld;

private:
    kvrMetricBase(const kvrMetricBase&) = delete;
    kvrMetricBase& operator=(const kvrMetricBase&) = delete;
};

inline bool kvrMetricBase::MaskAdmitsWorldPoint(const ShortImage* mask, const float* world)
{
    if (mask == nullptr)
        return true;
    float p[4] = {world[0], world[1], world[2], world[3]};
    mask->GetImageInfo()->WorldToImage(p);
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(p[i]))
            return false;
    const int ix = kvr::round(p[0]), iy = kvr::round(p[1]), iz = kvr::round(p[2]), it = kvr::round(p[3]);
    if (!mask->ShortImage::InsideImage(ix, iy, iz, it))
        return false;
    return mask->ShortImage::GetPixelGreyscale(ix, iy, iz, it) > 0;
}

template <class Visit>
int kvrMetricBase::WalkRegionGeneral(const float* from, const float* to, const float* step, Visit visit)
{
    int n = 0;
    for (float t = from[3]; t <= to[3]; t += step[3])
        for (float z = from[2]; z <= to[2]; z += step[2])
            for (float y = from[1]; y <= to[1]; y += step[1])
                for (float x = from[0]; x <= to[0]; x += step[0])
                {
                    float a = 0, b = 0;
                    if (!SampleGeneral(x, y, z, t, a, b))
                        continue;
                    visit(a, b);
                    ++n;
                }
    return n;
}
inline bool kvrMetricBase::SampleGeneral(float x, float y, float z, float t, float& a, float& b) const
{
    float p[4] = {x, y, z, t};
    m_pImageTest->ImageToWorld(p);
    if (!GetActiveStatusFromMaskByWorld(m_pMaskImageTest, p[0], p[1], p[2], p[3]))
        return false;
    float q[4] = {p[0], p[1], p[2], p[3]};
    TransformWorldToWorld(p, q);
    if (!GetActiveStatusFromMaskByWorld(m_pMaskImageRef, q[0], q[1], q[2], q[3]))
        return false;
    m_pImageRef->WorldToImage(q);
    if (!m_pImageRef->InsideImage(static_cast<const float*>(q)))
        return false;
    a = m_pImageModelingTest->GetPixelFloatValueWithCheck(x, y, z, t);
    b = m_pImageModelingRef->GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3]);
    return true;
}

template <bool Direct, class Use> void kvrMetricBase::PixelPass(bool withGradient, Use use)
{
    const int* size = m_pImageTest->GetImageSize();
    const std::int64_t rows = static_cast<std::int64_t>(size[1]) * size[2] * size[3];
    PixelPassRows<Direct>(withGradient, 0, rows, [&](short test, float r, short stored) { use(test, r, stored); });
}
template <bool Direct, class Use>
void kvrMetricBase::PixelPassRows(bool withGradient, std::int64_t firstRow, std::int64_t endRow, Use use)
{
    const int* size = m_pImageTest->GetImageSize();
    const PassImages images = GetPassImages();
    const int n = images.n;
    short* usage = images.usage;
    unsigned char* usedFlags = images.used;
    short* resampled = images.resampled;
    const float storeScale = m_fRefStoreScale;
    const short* test = images.test;
    float* const* grad = images.grad;
    // State of the direct form (the test mask lies on the test grid there).
    const short* maskTest = images.maskTest;
    const ShortImage* maskRef = m_pMaskImageRef;
    const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
    const kvrImageInfo* refInfo = m_pImageRef->GetImageInfo();
    const ShortImage* ref = m_pImageRef;
    const kvrTransformAffine* transform = Direct ? static_cast<const kvrTransformAffine*>(m_pTransform) : nullptr;
    LinearModel::View view;
    if (Direct)
        static_cast<const LinearModel*>(m_pImageModelingRef)->GetView(view);
    const int refDim = m_pImageRef->GetDimension() < 4 ? m_pImageRef->GetDimension() : 4;
    const float* refSpacing = m_pImageRef->GetImageSpacing();
    if constexpr (Direct)
    {
        if ((refDim == 2 || refDim == 3) && view.dimension == refDim)
        {
            PixelPassRowsBatched(withGradient, firstRow, endRow, view, use);
            return;
        }
    }

    for (std::int64_t row = firstRow; row < endRow; ++row)
    {
        const int y = static_cast<int>(row % size[1]);
        const int z = static_cast<int>((row / size[1]) % size[2]);
        const int t = static_cast<int>(row / size[1] / size[2]);
        std::int64_t k = row * size[0];
                for (int x = 0; x < size[0]; ++x, ++k)
                {
                    if (usage)
                        usage[k] = 0;
                    bool used = false;
                    float r = 0;
                    float g[4] = {0, 0, 0, 0};
                    if constexpr (Direct)
                    {
                        if (maskTest == nullptr || maskTest[k] > 0)
                        {
                            float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                          static_cast<float>(t)};
                            testInfo->ImageToWorld(p);
                            float q[4] = {p[0], p[1], p[2], p[3]};
                            transform->kvrTransformAffine::TransformWorldToWorld(p, q);
                            if (MaskAdmitsWorldPoint(maskRef, q))
                            {
                                refInfo->WorldToImage(q);
                                if (ref->ShortImage::InsideImage(static_cast<const float*>(q)))
                                {
                                    r = view.Sample(q[0], q[1], q[2], q[3]);
                                    if (withGradient)
                                    {
                                        // Central differences along the world axes, as the
                                        // model's GetPixelGradient forms them.
                                        float w[4] = {q[0], q[1], q[2], q[3]};
                                        refInfo->ImageToWorld(w);
                                        for (int i = 0; i < refDim; ++i)
                                        {
                                            const float s = refSpacing[i];
                                            const double half = static_cast<double>(s) / 2.0;
                                            const float saved = w[i];
                                            w[i] = static_cast<float>(static_cast<double>(saved) + half);
                                            float up[4] = {w[0], w[1], w[2], w[3]};
                                            refInfo->WorldToImage(up);
                                            g[i] = static_cast<float>(view.Sample(up[0], up[1], up[2], up[3]));
                                            w[i] = static_cast<float>(static_cast<double>(w[i]) -
                                                                      static_cast<double>(s));
                                            float down[4] = {w[0], w[1], w[2], w[3]};
                                            refInfo->WorldToImage(down);
                                            g[i] -= static_cast<float>(view.Sample(down[0], down[1], down[2], down[3]));
                                            w[i] = saved;
                                            g[i] /= s;
                                        }
                                    }
                                    used = true;
                                }
                            }
                        }
                    }
                    else
                    {
                        if (GetActiveStatusFromMaskByImageCoordinate(m_pMaskImageTest, x, y, z, t))
                        {
                            float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                          static_cast<float>(t)};
                            m_pImageTest->ImageToWorld(p);
                            float q[4] = {p[0], p[1], p[2], p[3]};
                            TransformWorldToWorld(p, q);
                            if (GetActiveStatusFromMaskByWorld(m_pMaskImageRef, q[0], q[1], q[2], q[3]))
                            {
                                m_pImageRef->WorldToImage(q);
                                if (m_pImageRef->InsideImage(static_cast<const float*>(q)))
                                {
                                    r = m_pImageModelingRef->GetPixelFloatValueWithCheckClosest(q[0], q[1], q[2], q[3]);
                                    if (withGradient)
                                        m_pImageModelingRef->GetPixelGradient(g, q[0], q[1], q[2], q[3]);
                                    used = true;
                                }
                            }
                        }
                    }
                    if (used)
                    {
                        const short stored = StoreReferenceValue(r, storeScale);
                        resampled[k] = stored;
                        if (withGradient)
                            for (int d = 0; d < n; ++d)
                                grad[d][k] = g[d];
                        if (usage)
                            usage[k] = 100;
                        if (usedFlags)
                            usedFlags[k] = 1;
                        use(test[k], r, stored);
                    }
                    else
                    {
                        resampled[k] = 0;
                        if (usedFlags)
                            usedFlags[k] = 0;
                        if (withGradient)
                            for (int d = 0; d < n; ++d)
                                grad[d][k] = 0;
                    }
                }
    }
}

template <class Use>
void kvrMetricBase::PixelPassRowsBatched(bool withGradient, std::int64_t firstRow, std::int64_t endRow,
                                         const LinearModel::View& view, Use& use)
{
    constexpr int kB = LinearModel::View::kBatch;
    const int* size = m_pImageTest->GetImageSize();
    const int refDim = view.dimension;
    const PassImages out = GetPassImages();
    const kvrImageInfo* testGeometry = m_pImageTest->GetImageInfo();
    const kvrImageInfo* refGeometry = m_pImageRef->GetImageInfo();
    const auto* transform = static_cast<const kvrTransformAffine*>(m_pTransform);
    const float* refSpacing = m_pImageRef->GetImageSpacing();
    const float storeScale = m_fRefStoreScale;
    // The conversions of ImageToWorld, TransformWorldToWorld and WorldToImage,
    // written out with the same operations in the same order.
    const float(*A)[4] = testGeometry->fImageToWorldMatrix;
    const float* M = transform->kvrTransformAffine::GetMatrixPointer();
    const float(*W)[4] = refGeometry->fWorldToImageMatrix;
    const float(*I)[4] = refGeometry->fImageToWorldMatrix;
    const int* refSize = m_pImageRef->GetImageSize();
    // The bounds of InsideImage: the first and last voxel centres, half a
    // voxel about the centre on an axis of one voxel (a slice's thickness).
    const auto lowEnd = [](int n) { return n == 1 ? -0.5f : 0.0f; };
    const auto highEnd = [](int n) { return n == 1 ? 0.5f : static_cast<float>(n - 1); };
    const float firstX = lowEnd(refSize[0]), firstY = lowEnd(refSize[1]), firstZ = lowEnd(refSize[2]);
    const float lastX = highEnd(refSize[0]), lastY = highEnd(refSize[1]), lastZ = highEnd(refSize[2]);

    for (std::int64_t row = firstRow; row < endRow; ++row)
    {
        const int y = static_cast<int>(row % size[1]);
        const int z = static_cast<int>((row / size[1]) % size[2]);
        const int t = static_cast<int>(row / size[1] / size[2]);
        const float fy = static_cast<float>(y), fz = static_cast<float>(z);
        // The fourth coordinate depends on t alone: one per row.
        float p4[4] = {0.0f, fy, fz, static_cast<float>(t)};
        testGeometry->ImageToWorld(p4);
        float q4[4] = {p4[0], p4[1], p4[2], p4[3]};
        transform->kvrTransformAffine::TransformWorldToWorld(p4, q4);
        const float qt = q4[3];
        const std::int64_t rowStart = row * size[0];
        for (int first = 0; first < size[0]; first += kB)
        {
            const int m = size[0] - first < kB ? size[0] - first : kB;
            // Mapped world points and reference grid points of the batch, and
            // whether the reference image holds them (ShortImage::InsideImage).
            float qx[kB], qy[kB], qz[kB], gx[kB], gy[kB], gz[kB];
            unsigned char inside[kB];
            for (int j = 0; j < m; ++j)
            {
                const float px = static_cast<float>(first + j);
                const float wx = A[0][0] * px + A[0][1] * fy + A[0][2] * fz + A[0][3];
                const float wy = A[1][0] * px + A[1][1] * fy + A[1][2] * fz + A[1][3];
                const float wz = A[2][0] * px + A[2][1] * fy + A[2][2] * fz + A[2][3];
                qx[j] = M[0] * wx + M[1] * wy + M[2] * wz + M[3];
                qy[j] = M[4] * wx + M[5] * wy + M[6] * wz + M[7];
                qz[j] = M[8] * wx + M[9] * wy + M[10] * wz + M[11];
                gx[j] = W[0][0] * qx[j] + W[0][1] * qy[j] + W[0][2] * qz[j] + W[0][3];
                gy[j] = W[1][0] * qx[j] + W[1][1] * qy[j] + W[1][2] * qz[j] + W[1][3];
                gz[j] = W[2][0] * qx[j] + W[2][1] * qy[j] + W[2][2] * qz[j] + W[2][3];
                inside[j] = static_cast<unsigned char>((gx[j] >= firstX) & (gx[j] <= lastX) & (gy[j] >= firstY) &
                                                       (gy[j] <= lastY) &
                                                       ((refDim < 3) | ((gz[j] >= firstZ) & (gz[j] <= lastZ))));
            }
            // The used pixels (masks, inside the reference), in x order.
            int used[kB];
            float ux[kB], uy[kB], uz[kB];
            int u = 0;
            for (int j = 0; j < m; ++j)
            {
                const std::int64_t k = rowStart + first + j;
                if (out.maskTest != nullptr && !(out.maskTest[k] > 0))
                    continue;
                if (m_pMaskImageRef != nullptr)
                {
                    const float q[4] = {qx[j], qy[j], qz[j], qt};
                    if (!MaskAdmitsWorldPoint(m_pMaskImageRef, q))
                        continue;
                }
                if (!inside[j])
                    continue;
                used[u] = j;
                ux[u] = gx[j];
                uy[u] = gy[j];
                uz[u] = gz[j];
                ++u;
            }
            float value[kB];
            view.SampleBatch(ux, uy, uz, u, value);
            float slope[3][kB];
            if (withGradient)
            {
                // Central differences along the world axes, as the model's
                // GetPixelGradient forms them: half a spacing up, then one
                // spacing down from there.
                float wx[kB], wy[kB], wz[kB];
                for (int s = 0; s < u; ++s)
                {
                    wx[s] = I[0][0] * ux[s] + I[0][1] * uy[s] + I[0][2] * uz[s] + I[0][3];
                    wy[s] = I[1][0] * ux[s] + I[1][1] * uy[s] + I[1][2] * uz[s] + I[1][3];
                    wz[s] = I[2][0] * ux[s] + I[2][1] * uy[s] + I[2][2] * uz[s] + I[2][3];
                }
                // One axis at a time (the axis a constant of each loop).
                const auto slopeAlong = [&](auto axis) {
                    constexpr int i = decltype(axis)::value;
                    const float sp = refSpacing[i];
                    const double half = static_cast<double>(sp) / 2.0;
                    float ax[kB], ay[kB], az[kB], bx[kB], by[kB], bz[kB];
                    for (int s = 0; s < u; ++s)
                    {
                        const float c = i == 0 ? wx[s] : (i == 1 ? wy[s] : wz[s]);
                        const float up = static_cast<float>(static_cast<double>(c) + half);
                        const float down = static_cast<float>(static_cast<double>(up) - static_cast<double>(sp));
                        const float x1 = i == 0 ? up : wx[s], y1 = i == 1 ? up : wy[s], z1 = i == 2 ? up : wz[s];
                        const float x2 = i == 0 ? down : wx[s], y2 = i == 1 ? down : wy[s],
                                    z2 = i == 2 ? down : wz[s];
                        ax[s] = W[0][0] * x1 + W[0][1] * y1 + W[0][2] * z1 + W[0][3];
                        ay[s] = W[1][0] * x1 + W[1][1] * y1 + W[1][2] * z1 + W[1][3];
                        az[s] = W[2][0] * x1 + W[2][1] * y1 + W[2][2] * z1 + W[2][3];
                        bx[s] = W[0][0] * x2 + W[0][1] * y2 + W[0][2] * z2 + W[0][3];
                        by[s] = W[1][0] * x2 + W[1][1] * y2 + W[1][2] * z2 + W[1][3];
                        bz[s] = W[2][0] * x2 + W[2][1] * y2 + W[2][2] * z2 + W[2][3];
                    }
                    float upValue[kB], downValue[kB];
                    view.SampleBatch(ax, ay, az, u, upValue);
                    view.SampleBatch(bx, by, bz, u, downValue);
                    for (int s = 0; s < u; ++s)
                        slope[i][s] = (upValue[s] - downValue[s]) / sp;
                };
                slopeAlong(std::integral_constant<int, 0>());
                slopeAlong(std::integral_constant<int, 1>());
                if (refDim == 3)
                    slopeAlong(std::integral_constant<int, 2>());
            }
            int s = 0;
            for (int j = 0; j < m; ++j)
            {
                const std::int64_t k = rowStart + first + j;
                if (s < u && used[s] == j)
                {
                    const float r = value[s];
                    const short stored = StoreReferenceValue(r, storeScale);
                    out.resampled[k] = stored;
                    if (withGradient)
                        for (int d = 0; d < out.n; ++d)
                            out.grad[d][k] = d < refDim ? slope[d][s] : 0.0f;
                    if (out.usage)
                        out.usage[k] = 100;
                    if (out.used)
                        out.used[k] = 1;
                    use(out.test[k], r, stored);
                    ++s;
                }
                else
                {
                    if (out.usage)
                        out.usage[k] = 0;
                    if (out.used)
                        out.used[k] = 0;
                    out.resampled[k] = 0;
                    if (withGradient)
                        for (int d = 0; d < out.n; ++d)
                            out.grad[d][k] = 0;
                }
            }
        }
    }
}

template <class Visit> void kvrMetricBase::VisitGradientPixels(Visit visit) const
{
    const int* size = m_pImageTest->GetImageSize();
    VisitGradientPixelsRows(0, static_cast<std::int64_t>(size[1]) * size[2] * size[3], visit);
}
template <class Visit>
void kvrMetricBase::VisitGradientPixelsRows(std::int64_t firstRow, std::int64_t endRow, Visit visit) const
{
    const int dim = m_iDimension < 4 ? m_iDimension : 4;
    const int rows = dim < 3 ? dim : 3;
    const int* size = m_pImageTest->GetImageSize();
    const kvrImageInfo* testInfo = m_pImageTest->GetImageInfo();
    const short* usage =
        (m_pMaskImageTest || m_pMaskImageRef) ? m_imageMaskTestRefOnXindexActive.GetImageData() : nullptr;
    const float* grad[3] = {nullptr, nullptr, nullptr};
    for (int d = 0; d < rows; ++d)
        grad[d] = m_imageRefGradient[d].GetImageData();
    for (std::int64_t row = firstRow; row < endRow; ++row)
    {
        const int y = static_cast<int>(row % size[1]);
        const int z = static_cast<int>((row / size[1]) % size[2]);
        const int t = static_cast<int>(row / size[1] / size[2]);
        std::int64_t k = row * size[0];
                for (int x = 0; x < size[0]; ++x, ++k)
                {
                    if (usage && !(usage[k] > 0))
                        continue;
                    float g[3] = {0, 0, 0};
                    for (int d = 0; d < rows; ++d)
                        g[d] = grad[d][k];
                    // Pixels the pass did not use hold a zero gradient and add
                    // nothing; so do used pixels in flat regions.
                    if (g[0] == 0 && g[1] == 0 && g[2] == 0)
                        continue;
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    testInfo->ImageToWorld(p);
                    const float pc[4] = {p[0], p[1], p[2], 1.0f};
                    visit(k, static_cast<const float*>(g), pc, rows);
                }
    }
}
