#pragma once

#include <string>

#include "kvrImageModelingLinearT.h"
#include "kvrImageProcessPhaseT.h"
#include "kvrMetricBase.h"

// Similarity of the test image and the mapped reference image by three
// features at once, each a correlation-type term, weighted and summed:
//   w1 * correlation coefficient of the intensities
// + w2 * correlation coefficient of the log-Gabor local phases
// + w3 * mean cosine between the filters' local orientations (the test
//        orientation carried into the reference space by the transformation).
// The phase and orientation images come from one log-Gabor filter per image,
// run on first use and kept while they lie on the bound images' grids. A zero
// weight switches its feature off; a negative weight makes its feature add
// nothing (its samples go to Parzen histograms that do not enter the value).
// A feature without usable variances over the samples adds nothing either.
class kvrMetricPhase : public kvrMetricBase
{
public:
    // The sums of one evaluation: intensities a (test) and b (reference),
    // phases p and q, orientation agreement, cosine of the phase difference,
    // sample count.
    struct PhaseSums
    {
        long double ab = 0, aa = 0, bb = 0, a = 0, b = 0;
        long double pq = 0, pp = 0, qq = 0, p = 0, q = 0;
        long double o = 0, c = 0, N = 0;
    };
    static const int kHistogramLength = 68; // 64 bins + 4 for the Parzen window

    kvrMetricPhase();
    ~kvrMetricPhase() override;

    // Copies only the metric-interface part: a copy has default filters,
    // weights and echo flag.
    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override; // "_PHASE_"
    std::string MissingInputs() const override { return MissingImagesAndModels(); }
    // Runs the filters when their images are missing or off the bound
    // images' grids; returns the sample count.
    int GetValue(long double& value) override;

    // Evaluates over the box of test-grid positions; returns the sample count.
    virtual int ComputePhaseMetric4D(long double& value, float fromX, float toX, float fromY, float toY, float fromZ,
                                     float toZ, float fromT, float toT, bool unused);
    // Runs the phase filters and records the ranges: which < 0 test only,
    // > 0 reference only, 0 both. A filter that fails ends the process with
    // status -1. False, with an error line, when an image is not set.
    virtual bool UpdatePhaseProcess(int which);
    virtual void SetPhaseScale(float scale);
    virtual kvrImageProcessPhaseT<short, float>* GetProcPhaseTest();
    virtual kvrImageProcessPhaseT<short, float>* GetProcPhaseRef();
    virtual void SetSimilarityWeighting(float intensity, float phase, float orientation);
    virtual void SetIsEchoDataUsingMask(bool on);
    // One sample into the sums (positive weights).
    virtual void EvaluateSimilarityOnPixel(const float* p, const float* r, const float* oT, const float* oR,
                                           PhaseSums& sums);
    // The same, plus the Parzen histograms of the features with negative weights.
    virtual void EvaluateSimilarityOnPixel(const float* p, const float* r, const float* oT, const float* oR,
                                           PhaseSums& sums, long double* histIntensity, long double* histPhase);
    virtual int GetValueFromIntensityPhase(long double& value, const PhaseSums& sums);
    virtual int GetValueFromIntensityPhase(long double& value, const PhaseSums& sums, const long double* histIntensity,
                                           const long double* histPhase);

    const kvrImageDataT<float>* GetPhaseImageTest() const { return &m_imgPhaseTest; }
    const kvrImageDataT<float>* GetPhaseImageRef() const { return &m_imgPhaseRef; }
    void GetSimilarityWeighting(float* w) const
    {
        w[0] = m_fWeightIntensity;
        w[1] = m_fWeightPhase;
        w[2] = m_fWeightOrientation;
    }

protected:
    // True when the kept phase image was computed on the grid of `image`.
    static bool PhaseImageFits(const kvrImageDataT<float>& phase, const kvrImageDataT<short>* image);
    // Records the intensity and phase ranges of one side and their bin widths.
    void RecordRanges(const kvrImageDataT<short>* image, const kvrImageDataT<float>& phase, float* intensity,
                      float* phaseRange, float& intensityWidth, float& phaseWidth) const;
    // Adds one sample's Parzen window at (u, v) of two ranges to a 68 x 68
    // histogram, cells held inside it.
    void AddParzen(long double* hist, float u, const float* rangeU, float widthU, float v, const float* rangeV,
                   float widthV) const;

    kvrImageProcessPhaseT<short, float> m_procPhaseRef;
    kvrImageProcessPhaseT<short, float> m_procPhaseTest;
    kvrImageDataT<float> m_imgPhaseTest;
    kvrImageDataT<float> m_imgPhaseRef;
    int m_iNumberOfBins;
    float m_fIntensityTest[2]; // minimum, maximum
    float m_fIntensityRef[2];
    float m_fIntensityWidthTest;
    float m_fIntensityWidthRef;
    float m_fPhaseTest[2];
    float m_fPhaseRef[2];
    float m_fPhaseWidthTest;
    float m_fPhaseWidthRef;
    long double m_ldHistIntensity[kHistogramLength][kHistogramLength];
    long double m_ldHistPhase[kHistogramLength][kHistogramLength];
    float m_fWeightIntensity;
    float m_fWeightPhase;
    float m_fWeightOrientation;
    bool m_bEchoDataUsingMask;

    // Bound during ComputePhaseMetric4D: linear models of the phase images.
    kvrImageModelingLinearT<float, float> m_modelPhaseTest;
    kvrImageModelingLinearT<float, float> m_modelPhaseRef;
};
