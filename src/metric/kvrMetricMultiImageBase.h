#pragma once

#include <string>

#include "kvrImageDataT.h"

class kvrMetricBase;
class kvrGradientBase;
class kvrTransformBase;

// Mix-in of a metric that registers up to nine further image pairs with the
// transformation of its main pair. Each further pair gets its own copy of the
// main metric (the prototype), bound to the pair's test image resampled onto
// the main sampling grid and to its reference image; the mix-in sums their
// weighted values and derivatives. It reaches the transformation, the models,
// the sampling and the test image through the metric side of the same object
// (set by SetMultiMetricBase), and is destroyed through that side.
class kvrMetricMultiImageBase
{
public:
    static const int kMaxOtherImages = 9;

    kvrMetricMultiImageBase();
    virtual ~kvrMetricMultiImageBase();

    virtual std::string GetMetricType() const; // "_MULTIIMAGE_"
    // Copies this mix-in's state into an existing target (the mix-in cannot
    // create an object: a null target gives an error line and null). The
    // target rebuilds its pair metrics at its first evaluation, so it never
    // samples this object's work images.
    virtual kvrMetricMultiImageBase* CloneTo(kvrMetricMultiImageBase*& target);
    virtual void SetNeedToUpdateOtherImageMetric(bool update);
    virtual bool GetNeedToUpdateOtherImageMetric() const;
    // n consecutive test and reference images (not owned); n outside 0..9 is
    // refused with an error line, nothing stored.
    virtual bool SetOtherImage3D(int n, kvrImageDataT<short>* tests, kvrImageDataT<short>* refs);
    // The first n weights; n outside 0..9 is refused with an error line.
    virtual bool SetWeightOtherImage3D(int n, const float* weights);
    virtual void SetNormalizedWithNumberSamplePoint(bool on);
    virtual bool GetNormalizedWithNumberSamplePoint();
    virtual bool SetOtherMaskImageTest(int i, kvrImageDataT<short>* mask);
    virtual kvrImageDataT<short>* GetOtherMaskImageTest(int i) const;
    virtual bool SetOtherMaskImageRef(int i, kvrImageDataT<short>* mask);
    virtual kvrImageDataT<short>* GetOtherMaskImageRef(int i) const;
    // Rebuilds the pair metrics when `run` is true; false otherwise, and
    // false after an "error: " line when a pair metric cannot be set up (for
    // example one that refuses the main metric's sampling).
    virtual bool UpdateOtherImageMetric(bool run);
    // The pair metrics, rebuilt first when a change asks for it: false when
    // that rebuild fails (the rebuild is tried again at the next call).
    bool OtherImageMetricsReady();
    // value := sum of w_i v_i (times k_i with sample weighting); returns the
    // sum of the pairs' weights (w_i k_i with sample weighting), 0 when the
    // pair metrics cannot be rebuilt.
    virtual float AddWeightedMetricValueOfOtherImages(long double& value);
    // Adds the pairs' weighted values, derivatives and counts; returns the sum
    // of their weights, 0 on failure.
    virtual float AddWeightedMetricValueAndDeltaCostFromDerivativeOfOtherImages(kvrGradientBase* derivative,
                                                                                long double& value, int& count,
                                                                                kvrTransformBase* differential);
    virtual void SetMultiMetricBase() = 0;

    int GetNumberOfOtherImages() const { return m_nNoOtherImage; }
    float GetWeightOtherImage(int i) const { return (i >= 0 && i < kMaxOtherImages) ? m_fWeightOtherImage[i] : 0; }
    // The metric of further pair i (null before the first rebuild).
    kvrMetricBase* GetOtherImageMetric(int i) const
    {
        return (i >= 0 && i < kMaxOtherImages) ? m_pOtherMetrics[i] : nullptr;
    }

protected:
    // Stores mask i of one side (i within 0..8) and asks for a rebuild.
    bool StoreOtherMask(kvrImageDataT<short>** masks, int i, kvrImageDataT<short>* mask);
    // The debug line of pair i (verbosity above 1).
    void PrintPairLine(int i, long double v, float w, int k) const;

    bool m_bNormalizedWithNumberSamplePoint;
    kvrMetricBase* m_pMultiMetricBase;
    kvrMetricBase* m_pMetricPrototype;
    bool m_bNeedToUpdateOtherImageMetric;
    int m_nNoOtherImage;
    float m_fWeightOtherImage[kMaxOtherImages];
    kvrImageDataT<short>* m_pOtherTestImages;
    // Row 0: pair i's test image on the sampling grid; row 1: its test mask.
    kvrImageDataT<short> m_imgOtherTest[2][kMaxOtherImages];
    kvrImageDataT<short>* m_pOtherRefImages;
    kvrImageDataT<short> m_imgOtherRef2D[kMaxOtherImages];
    kvrMetricBase* m_pOtherMetrics[kMaxOtherImages];
    kvrImageDataT<short>* m_pOtherMaskTest[kMaxOtherImages];
    kvrImageDataT<short>* m_pOtherMaskRef[kMaxOtherImages];

private:
    kvrMetricMultiImageBase(const kvrMetricMultiImageBase&) = delete;
    kvrMetricMultiImageBase& operator=(const kvrMetricMultiImageBase&) = delete;
};
