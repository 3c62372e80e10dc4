#pragma once

#include <string>
#include <vector>

#include "kvrMetricBase.h"
#include "kvrMathUtils.h"
#include "kvrMetricEnums.h"

// Mutual information of the test and reference intensities through their joint
// histogram (B-spline Parzen window or plain bins), plain or normalised.
//
// Notation: B bins, L = GetLengthOfHistogramDim() entries per histogram axis
// (B + 4 for the Parzen window, B for plain bins), joint histogram h[i*L + j]
// with rows for test bins and columns for reference bins.
class kvrMetricMIBase : public kvrMetricBase
{
public:
    kvrMetricMIBase();
    ~kvrMetricMIBase() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override;
    std::string MissingInputs() const override { return MissingImagesAndModels(); }
    int GetValue(long double& value) override;
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;
    std::string GetPrintString() const override;
    bool SetMetricFromStream(std::ifstream& stream) override;
    void EvaluateOnPixelTargetToSourceDerivative(long double* out, int length, const float* testWorld,
                                                 const float* refWorld, kvrImageModelingBaseT<short, float>* testModel,
                                                 kvrImageModelingBaseT<short, float>* refModel) const override;

    // Entropies and measures of a histogram; stored in the metric.
    virtual long double GetMIValue(const long double* hist, long double N);
    // The same without storing anything (also MIType_NegativeConditionalEntropy).
    virtual long double ComputeMIValue(const long double* hist, long double N) const;
    virtual float ComputeMIValue(const float* hist, float N) const;
    // Computes the intensity ranges by the current mode. A metric that bins
    // the reference values of its resampled store (KeepsReferenceFraction)
    // and whose computed reference range spans fewer integer values than the
    // histogram has bins (a binary mask, a label image, data rounded to a few
    // levels) stores them in fixed point: the reference range, its bin width
    // and the stored values are in units of 1 / GetReferenceStoreScale() of
    // an intensity, so that the histogram sees the fraction of each
    // interpolated value (whole intensities still fall on the same bin
    // coordinates). Preset ranges and wider ranges keep the scale 1.
    virtual bool PreComputeImageGraylevel();
    // Whether PreComputeImageGraylevel may choose a fixed-point scale above 1.
    virtual bool KeepsReferenceFraction() const { return false; }
    float GetReferenceStoreScale() const { return m_fRefStoreScale; }
    // Mode PRESET takes the two given ranges [from, to); other modes ignore them.
    virtual bool SetComputeIntensityRange(kvr::KVR_ComputeIntensityRange mode, const short* rangeTest,
                                          const short* rangeRef);
    virtual int GetComputeIntensityRange() const;
    // The stored distance of neighbouring intensity levels of each image, 1
    // by default (every whole value a level). The computed ranges (all modes
    // but PRESET) end one level unit above the highest value instead of one
    // value: an image held in units of its level spacing
    // (kvrIntensityLevelMap) then puts its levels on the same bins as the
    // same image stored 0, 1, 2, ... Units below 1 count as 1.
    void SetIntensityLevelUnits(int test, int ref);
    int GetIntensityLevelUnitTest() const { return m_iLevelUnitTest; }
    int GetIntensityLevelUnitRef() const { return m_iLevelUnitRef; }
    // The test grid's preparation; a test image whose every value is a whole
    // number of level units above (a level unit above 1) keeps only whole
    // units after the resampling to the sampling spacing (nearest level).
    bool ResampleTestImagesSpacingPhysIntervel() override;
    // Walks the test region at the sampling interval and accumulates the joint
    // histogram; returns the number of samples.
    virtual int ComputeHistogramFromPDF4D(long double*& hist, long double& N, float fromX, float toX, float fromY,
                                          float toY, float fromZ, float toZ, float fromT, float toT);
    virtual float ComputeMIValueFromAlignedImagePair(const kvrImageDataT<short>& test, const kvrImageDataT<short>& ref,
                                                     const kvrImageDataT<short>* mask) const;
    virtual int ComputeHistogramMaskRegionOnTest(kvrImageDataT<short>* mask, long double*& hist, long double& N);
    virtual int ComputeHistogram(long double*& hist, long double& N);
    virtual int AddHistogram(long double* hist, const long double* other, float weight) const;
    virtual int GetAddHistogram(long double* out, const long double* a, const long double* b, float wa,
                                float wb) const;
    // One evaluation: histogram, entropies, measures and gradient constants;
    // returns the number of samples.
    virtual int ComputeConstanceForGradient();
    virtual int ComputeConstanceForGradientUsingHistogram(const long double* hist, long double N);
    // Evaluations that found no sample (an empty histogram: no target sample
    // inside the masks maps inside the source) since the last call, over
    // every mutual information of the process; the count is reset. A caller
    // running levels says it once a level rather than once an evaluation.
    static long long TakeEmptyHistogramCount();
    virtual void EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test, long double ref,
                                          long double weight) const;

    void SetPDFType(kvr::TypeHistogramCompute type);
    void SetMIType(kvr::TypeMutualInformation type);
    // Refuses a count below 1 (or too large to allocate) with an error line.
    bool SetNumberOfHistogramBins(int bins);
    int GetPDFType() const { return m_iPDFType; }
    int GetMIType() const { return m_iMIType; }
    int GetNumberOfHistogramBins() const { return m_iNumberOfHistogramBins; }
    int GetLengthOfHistogramDim() const;

    // Clamp into [range[0], range[1] - 1].
    void IntensityBound(float& v, const int* range) const { ClampInto(v, range); }
    void IntensityBound(short& v, const int* range) const { ClampInto(v, range); }
    void IntensityBound(long double& v, const int* range) const { ClampInto(v, range); }
    // Below the range: range[0]; above range[1] - 1: range[0] (background).
    void IntensityBoundBk(float& v, const int* range) const
    {
        if (v < range[0])
            v = static_cast<float>(range[0]);
        else if (v > range[1] - 1)
            v = static_cast<float>(range[0]);
    }
    // Cubic B-spline segment weight at local coordinate u, i in -1..2; -1 otherwise.
    float BSplinei(int i, float u) const { return (i < -1 || i > 2) ? -1.0f : kvr::BSplinei(i, u); }

    // Results of the last evaluation (the reference range and bin width in
    // units of 1 / GetReferenceStoreScale() of an intensity).
    const int* GetIntensityRangeTest() const { return m_sIntensityRangeTest; }
    const int* GetIntensityRangeRef() const { return m_sIntensityRangeRef; }
    bool GetIntensityRangeComputed() const { return m_bIntensityRangeComputed; }
    float GetBinWidthTest() const { return m_fBinWidthTest; }
    float GetBinWidthRef() const { return m_fBinWidthRef; }
    long double GetEntropyTest() const { return m_ldEntropyTest; }
    long double GetEntropyRef() const { return m_ldEntropyRef; }
    long double GetEntropyJoint() const { return m_ldEntropyJoint; }
    long double GetMI() const { return m_ldMI; }
    long double GetNMI() const { return m_ldNMI; }
    long double GetTotalFrequency() const { return m_ldTotalFrequency; }
    const long double* GetJointHistogram() const { return m_pJointHistogram; }
    const long double* GetConstJoint() const { return m_pConstJoint; }
    const long double* GetConstTest() const { return m_pConstTest; }
    const long double* GetConstRef() const { return m_pConstRef; }

    // Largest accepted number of bins.
    static const int kMaxHistogramBins = 2048;

protected:
    template <class V> static void ClampInto(V& v, const int* range)
    {
        if (v < range[0])
            v = static_cast<V>(range[0]);
        else if (v >= range[1] - 1)
            v = static_cast<V>(range[1] - 1);
    }
    // Makes [range[0], range[1]) non-empty, warning when it had to change;
    // the warning gives the ranges as values of the image (its rescale,
    // `image` null: the pixel numbers).
    static void MakeValidRange(int* range, const char* which, const kvrImageDataT<short>* image);
    // Bin widths (to - from) / B from the current ranges.
    void UpdateBinWidths();
    // Walks the sampling region of the test image (modes MASK and
    // MASKEXCLUDE2PERCENT) and hands every sample's intensities to `visit`.
    template <class Visit> int WalkSamplingRegion(Visit visit);
    // Releases and re-allocates the joint histogram with L*L zeros.
    void ResetJointHistogram(int L);

    int m_iPDFType;
    int m_iMIType;
    int m_iNumberOfHistogramBins;
    // Ranges [from, to) in int so that "maximum + 1" of a 16-bit image does not wrap.
    int m_sIntensityRangeTest[2];
    int m_sIntensityRangeRef[2];
    bool m_bIntensityRangeComputed;
    int m_iComputeIntensityRange;
    int m_iLevelUnitTest = 1;
    int m_iLevelUnitRef = 1;
    float m_fBinWidthTest;
    float m_fBinWidthRef;
    long double m_ldEntropyTest;
    long double m_ldEntropyRef;
    long double m_ldEntropyJoint;
    long double m_ldMI;
    long double m_ldNMI;
    long double* m_pProbTest;
    long double* m_pProbRef;
    long double* m_pProbJoint;
    long double* m_pJointHistogram;
    long double m_ldTotalFrequency;
    long double* m_pConstTest;
    long double* m_pConstRef;
    // Per-cell entropy terms, then row and column sums, of the last gradient
    // constants (scratch).
    std::vector<long double> m_entropyTerms;
    long double* m_pConstJoint;
    // Axis length the per-bin arrays were allocated for (0: none).
    int m_iPerBinLength;
};
