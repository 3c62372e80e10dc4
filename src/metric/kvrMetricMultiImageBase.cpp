/*
 * Builds and evaluates the further image pairs of a multi-image metric. Each pair gets a metric
 * cloned from the main metric's prototype, its test image resampled at the main sampling spacing
 * onto a grid sized from the main test image, a test mask covering its test image, and the main
 * metric's image modelling types. Pair images and masks are borrowed through pointers; the
 * resampled images, the copied 2-D references, the prototype and the pair metrics belong to this
 * object. Setters raise a rebuild flag, OtherImageMetricsReady rebuilds lazily at the next
 * evaluation, and the summing methods return weighted sums and the total weight, leaving the
 * division to the derived metric.
 */
#include "kvrMetricMultiImageBase.h"

#include <iostream>

#include "kvrGradientBase.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricBase.h"
#include "kvrMorphologyT.h"
#include "kvrUtil.h"

namespace
{
// The derived metric's type is the matrix metric's type, an underscore and this string; its
// CloneTo searches for that combination.
const char* kTypeMultiImage = "_MULTIIMAGE_";

// Deep copy of an image; an empty source empties the destination.
void CopyImage(const kvrImageDataT<short>& src, kvrImageDataT<short>& dst)
{
    if (src.IsEmpty())
    {
        dst.ReleaseMem();
        return;
    }
    kvrImageDataT<short>* p = &dst;
    src.CloneTo(p);
}

// Gives a single-slice image the slice spacing `thickness`.
void SetSliceSpacing(kvrImageDataT<short>& image, float thickness)
{
    const int zero[4] = {0, 0, 0, 0};
    image.ExtendRoi(zero, zero, false, 0, thickness);
}
} // namespace

kvrMetricMultiImageBase::kvrMetricMultiImageBase()
    : m_bNormalizedWithNumberSamplePoint(true), m_pMultiMetricBase(nullptr), m_pMetricPrototype(nullptr),
      m_bNeedToUpdateOtherImageMetric(true), m_nNoOtherImage(0), m_pOtherTestImages(nullptr),
      m_pOtherRefImages(nullptr)
{
    // Weights start at 1, so a pair without SetWeightOtherImage3D counts like the main pair.
    for (int i = 0; i < kMaxOtherImages; ++i)
    {
        m_fWeightOtherImage[i] = 1.0f;
        m_pOtherMetrics[i] = nullptr;
        m_pOtherMaskTest[i] = nullptr;
        m_pOtherMaskRef[i] = nullptr;
    }
}

kvrMetricMultiImageBase::~kvrMetricMultiImageBase()
{
    // Only the prototype and the pair metrics are owned and deleted; the images and masks behind
    // the stored pointers are not.
    delete m_pMetricPrototype;
    m_pMetricPrototype = nullptr;
    for (int i = 0; i < kMaxOtherImages; ++i)
    {
        delete m_pOtherMetrics[i];
        m_pOtherMetrics[i] = nullptr;
    }
}

std::string kvrMetricMultiImageBase::GetMetricType() const { return kTypeMultiImage; }

void kvrMetricMultiImageBase::SetNeedToUpdateOtherImageMetric(bool update) { m_bNeedToUpdateOtherImageMetric = update; }
bool kvrMetricMultiImageBase::GetNeedToUpdateOtherImageMetric() const { return m_bNeedToUpdateOtherImageMetric; }
void kvrMetricMultiImageBase::SetNormalizedWithNumberSamplePoint(bool on) { m_bNormalizedWithNumberSamplePoint = on; }
bool kvrMetricMultiImageBase::GetNormalizedWithNumberSamplePoint() { return m_bNormalizedWithNumberSamplePoint; }

bool kvrMetricMultiImageBase::SetOtherImage3D(int n, kvrImageDataT<short>* tests, kvrImageDataT<short>* refs)
{
    // n may equal kMaxOtherImages, and 0 switches the pairs off; the arrays are kept by pointer,
    // so they have to hold n images each and stay alive while the metric evaluates.
    if (n < 0 || n > kMaxOtherImages)
    {
        std::cerr << "error: number of other images " << n << " is not within 0.." << kMaxOtherImages << "\n";
        return false;
    }
    m_nNoOtherImage = n;
    m_pOtherTestImages = tests;
    m_pOtherRefImages = refs;
    SetNeedToUpdateOtherImageMetric(true);
    return true;
}

bool kvrMetricMultiImageBase::SetWeightOtherImage3D(int n, const float* weights)
{
    // Only the first n weights change, the rest keep their values; no rebuild is flagged because
    // the weights are read afresh at every evaluation.
    if (n < 0 || n > kMaxOtherImages || (n > 0 && weights == nullptr))
    {
        std::cerr << "error: number of other image weights " << n << " is not within 0.." << kMaxOtherImages << "\n";
        return false;
    }
    for (int i = 0; i < n; ++i)
        m_fWeightOtherImage[i] = weights[i];
    return true;
}

bool kvrMetricMultiImageBase::StoreOtherMask(kvrImageDataT<short>** masks, int i, kvrImageDataT<short>* mask)
{
    // Unlike the image count, a mask index has to be below kMaxOtherImages.
    if (i < 0 || i >= kMaxOtherImages)
        return false;
    masks[i] = mask;
    SetNeedToUpdateOtherImageMetric(true);
    return true;
}

bool kvrMetricMultiImageBase::SetOtherMaskImageTest(int i, kvrImageDataT<short>* mask)
{
    return StoreOtherMask(m_pOtherMaskTest, i, mask);
}

bool kvrMetricMultiImageBase::SetOtherMaskImageRef(int i, kvrImageDataT<short>* mask)
{
    return StoreOtherMask(m_pOtherMaskRef, i, mask);
}

kvrImageDataT<short>* kvrMetricMultiImageBase::GetOtherMaskImageTest(int i) const
{
    return (i >= 0 && i < kMaxOtherImages) ? m_pOtherMaskTest[i] : nullptr;
}

kvrImageDataT<short>* kvrMetricMultiImageBase::GetOtherMaskImageRef(int i) const
{
    return (i >= 0 && i < kMaxOtherImages) ? m_pOtherMaskRef[i] : nullptr;
}

bool kvrMetricMultiImageBase::UpdateOtherImageMetric(bool run)
{
    // A false argument does nothing and reports failure.
    if (!run)
        return false;
    // Refreshes the prototype from the main metric's current settings before any pair is cloned
    // from it.
    SetMultiMetricBase();
    kvrMetricBase* main = m_pMultiMetricBase;
    kvrImageDataT<short>* T = main ? main->GetTestImage() : nullptr;
    if (main == nullptr || m_pMetricPrototype == nullptr || T == nullptr || T->IsEmpty())
    {
        std::cerr << "error: other image metrics need the main metric's test image\n";
        return false;
    }
    if (m_nNoOtherImage > 0 && (m_pOtherTestImages == nullptr || m_pOtherRefImages == nullptr))
    {
        std::cerr << "error: other image metrics need their test and reference images\n";
        return false;
    }
    const float* sp = main->GetSamplingPhysical();
    const float s[4] = {sp[0], sp[1], sp[2], sp[3]};
    // r starts as the largest of the three spatial spacings and only grows over the loop, so a 2-D
    // pair's slice thickness also reflects larger reference slice spacings of earlier 2-D pairs.
    float r = 0;
    for (int k = 0; k < 3; ++k)
        if (s[k] > r)
            r = s[k];
    int size[4] = {1, 1, 1, 1};
    T->GetImageSizeUsingSpacing(s, size);
    for (int i = 0; i < m_nNoOtherImage; ++i)
    {
        kvrImageDataT<short>* OT = &m_pOtherTestImages[i];
        kvrImageDataT<short>* OR = &m_pOtherRefImages[i];
        // Every rebuild recopies the prototype into the pair's metric, so each pair carries the
        // main metric's current settings.
        m_pMetricPrototype->CloneTo(m_pOtherMetrics[i]);
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t update other image " << i << " and resample size " << size[0] << " " << size[1]
                      << " " << size[2] << " " << size[3] << "\n";
        kvrImageDataT<short>& resampled = m_imgOtherTest[0][i];
        kvrImageDataT<short>& mask = m_imgOtherTest[1][i];
        if (!resampled.NewImage(T->GetDimension(), size, s, T->GetImageInfo()))
        {
            std::cerr << "error: can not create the resampled test image of other image " << i << "\n";
            return false;
        }
        kvrImageModelingLinearT<short, float> linear;
        // A volume is resampled directly, and its mask starts as a copy of the volume on the
        // volume's own grid.
        if (!OT->Is2DSlice())
        {
            linear.SetImage(OT);
            linear.BackwardTransformImage(&resampled, nullptr);
            CopyImage(*OT, mask);
            if (glbVerboseOutput > 1)
                std::cout << "debug: \t resample other image and it mask\n";
        }
        else
        {
            // A single slice gets a slice thickness of r / 8, with r raised to the reference's
            // slice spacing where that is larger, and the resampling reads this thickened copy,
            // which doubles as the mask: with spacings {1, 1, 2} and a reference slice spacing of
            // 4, r = 4 and the thickness is 0.5.
            if (OR->GetImageSpacing()[2] > r)
                r = OR->GetImageSpacing()[2];
            CopyImage(*OT, mask);
            SetSliceSpacing(mask, r * 0.125f);
            if (glbVerboseOutput > 1)
                std::cout << "debug: \t\t extend 2D image " << i << mask.GetImageInfo()->GetPrintString() << "\n";
            linear.SetImage(&mask);
            linear.BackwardTransformImage(&resampled, nullptr);
        }
        // The pair's test mask: the extent of its test image, limited by the
        // given mask.
        const std::int64_t pixels = mask.GetNumberOfPixels();
        short* m = mask.GetImageData();
        for (std::int64_t k = 0; k < pixels; ++k)
            m[k] = 1;
        if (m_pOtherMaskTest[i] && !m_pOtherMaskTest[i]->IsEmpty())
            kvrMorphologyT<short>::MaskImageOpAnd3D(&mask, m_pOtherMaskTest[i]);
        kvrImageDataT<short>* ref = OR;
        // A 2-D reference gets the same thickness in the pair's own copy, so the caller's image
        // keeps its spacing.
        if (OR->Is2DSlice())
        {
            CopyImage(*OR, m_imgOtherRef2D[i]);
            SetSliceSpacing(m_imgOtherRef2D[i], r * 0.125f);
            ref = &m_imgOtherRef2D[i];
        }
        kvrMetricBase* metric = m_pOtherMetrics[i];
        metric->SetImage(&resampled, ref);
        metric->SetMaskImage(&mask, m_pOtherMaskRef[i]);
        // On this or any earlier failure the flag stays set, so the next evaluation tries the
        // rebuild again; pairs already rebuilt keep their new setup.
        if (!metric->SetSamplingPhysical(s[0], s[1], s[2], s[3]))
        {
            std::cerr << "error: the metric of further image pair " << i
                      << " refuses the main metric's sampling; the pairs are not set up\n";
            return false;
        }
        metric->SetImageModelingType(main->GetImageModelingTypeTest(), main->GetImageModelingTypeRef());
    }
    m_bNeedToUpdateOtherImageMetric = false;
    if (glbVerboseOutput > 0)
        std::cout << "success: update all the other images for current optimization of this metric\n";
    return true;
}

void kvrMetricMultiImageBase::PrintPairLine(int i, long double v, float w, int k) const
{
    if (glbVerboseOutput <= 1)
        return;
    std::cout << "debug: \t\t " << i << "th other metric (" << m_pOtherMetrics[i]->GetMetricType()
              << "): weighted MI " << v << ", weight " << w;
    if (m_bNormalizedWithNumberSamplePoint)
        std::cout << " x " << k;
    std::cout << "\n";
}

bool kvrMetricMultiImageBase::OtherImageMetricsReady()
{
    // The rebuild runs only when flagged, and a failed rebuild leaves the flag set for the next
    // call.
    return !m_bNeedToUpdateOtherImageMetric || UpdateOtherImageMetric(true);
}

float kvrMetricMultiImageBase::AddWeightedMetricValueOfOtherImages(long double& value)
{
    value = 0;
    if (!OtherImageMetricsReady())
        return 0;
    float W = 0;
    for (int i = 0; i < m_nNoOtherImage; ++i)
    {
        // A missing pair metric is skipped here but makes the gradient sum fail.
        if (m_pOtherMetrics[i] == nullptr)
            continue;
        long double v = 0;
        const int k = m_pOtherMetrics[i]->GetValue(v);
        const float w = m_fWeightOtherImage[i];
        // Example: w = 2, v = 0.5, k = 100 adds 100 to value and 200 to W with sample weighting,
        // and 1 and 2 without.
        if (m_bNormalizedWithNumberSamplePoint)
        {
            value += w * v * k;
            W += k * w;
        }
        else
        {
            value += w * v;
            W += w;
        }
        PrintPairLine(i, v, w, k);
    }
    return W;
}

float kvrMetricMultiImageBase::AddWeightedMetricValueAndDeltaCostFromDerivativeOfOtherImages(
    kvrGradientBase* derivative, long double& value, int& count, kvrTransformBase* differential)
{
    if (derivative == nullptr)
    {
        std::cerr << "error: derivative transform object in get derivative and value\n";
        return 0;
    }
    if (!OtherImageMetricsReady())
        return 0;
    float W = 0;
    // One clone of the derivative takes every pair's gradient in turn, so derivative itself only
    // accumulates the weighted results.
    kvrTransformBase* copy = nullptr;
    derivative->CloneTo(copy);
    kvrGradientBase* scratch = static_cast<kvrGradientBase*>(copy);
    for (int i = 0; i < m_nNoOtherImage; ++i)
    {
        long double v = 0;
        int k = 0;
        const bool ok = m_pOtherMetrics[i] != nullptr && scratch != nullptr &&
                        m_pOtherMetrics[i]->GetValueAndDeltaCostFromDerivative(scratch, v, k, differential);
        // One failing pair fails the whole sum: 0 is returned, while derivative, value and count
        // already hold the earlier pairs' contributions.
        if (!ok)
        {
            delete copy;
            return 0;
        }
        const float w = m_fWeightOtherImage[i];
        if (m_bNormalizedWithNumberSamplePoint)
        {
            // The gradient gets the same factor as the value, so the caller's single division by W
            // yields the derivative of the mean.
            scratch->Multiply(static_cast<float>(k) * w);
            derivative->Add(scratch);
            value += v * k * w;
            W += k * w;
        }
        else
        {
            scratch->Multiply(w);
            derivative->Add(scratch);
            value += v * w;
            W += w;
        }
        count += k;
        PrintPairLine(i, v, w, k);
    }
    delete copy;
    return W;
}

kvrMetricMultiImageBase* kvrMetricMultiImageBase::CloneTo(kvrMetricMultiImageBase*& target)
{
    // This interface cannot create the derived object, so a null target is an error;
    // kvrMetricMIMultiImage::CloneTo creates its target before it gets here.
    if (target == nullptr)
    {
        std::cerr << "error: can not new interface class kvrMtricMultiImageBase \n";
        return nullptr;
    }
    if (target == this)
        return target;
    kvrMetricMultiImageBase* t = target;
    t->m_bNormalizedWithNumberSamplePoint = m_bNormalizedWithNumberSamplePoint;
    if (m_pMetricPrototype)
        m_pMetricPrototype->CloneTo(t->m_pMetricPrototype);
    t->m_nNoOtherImage = m_nNoOtherImage;
    // The further pair images and masks are shared by pointer, while the resampled work images and
    // the pair metrics are copied.
    t->m_pOtherTestImages = m_pOtherTestImages;
    t->m_pOtherRefImages = m_pOtherRefImages;
    for (int i = 0; i < m_nNoOtherImage; ++i)
    {
        CopyImage(m_imgOtherTest[0][i], t->m_imgOtherTest[0][i]);
        CopyImage(m_imgOtherTest[1][i], t->m_imgOtherTest[1][i]);
        CopyImage(m_imgOtherRef2D[i], t->m_imgOtherRef2D[i]);
        t->m_fWeightOtherImage[i] = m_fWeightOtherImage[i];
        if (m_pOtherMetrics[i])
            m_pOtherMetrics[i]->CloneTo(t->m_pOtherMetrics[i]);
        t->m_pOtherMaskTest[i] = m_pOtherMaskTest[i];
        t->m_pOtherMaskRef[i] = m_pOtherMaskRef[i];
    }
    // The copied pair metrics still point at this object's work images: the
    // target rebuilds them (onto its own) before it evaluates anything.
    t->m_bNeedToUpdateOtherImageMetric = true;
    return target;
}
