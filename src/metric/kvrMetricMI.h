#pragma once

#include <string>

#include "kvrMetricMIBase.h"

// Mutual information with an optional spatially encoded mode.
//
// Global mode (the default): the mutual information (or normalised mutual
// information) of the joint histogram sampled over the test region, as
// kvrMetricMIBase computes it.
//
// Spatially encoded mode (SetMMI(true) and a blending parameter -1 <= lambda
// < 0): an evaluation fills coarse grids of intensity pairs over the test
// region (spacing GetMMISamplePhysical(), in millimetres); histograms local
// to a region are then built from them by weighting every coarse point with a
// kernel of its distance to the region's centre, and a local histogram can be
// blended with the global one before its mutual information is taken. The
// test image and test mask SetImage and SetMaskImage gave are first resampled
// to the sampling spacing, in place (the global mode leaves them as they are).
//
// Histograms are arrays of L x L extended-precision cells (L =
// GetLengthOfHistogramDim()), rows indexed by the test bin.
class kvrMetricMI : public kvrMetricMIBase
{
public:
    kvrMetricMI();
    ~kvrMetricMI() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    // "_MIBase_MI_" followed by "_SEMI_MI_" in the spatially encoded mode,
    // else by "_MI_".
    std::string GetMetricType() const override;
    // The joint histogram of `region` (installed as the test mask for the
    // call), `hist` allocated (L x L) when null. Encoded mode: the
    // position-weighted histogram of the coarse points around the region's
    // intensity centre; the coarse grids must have been filled first.
    int ComputeHistogramMaskRegionOnTest(kvrImageDataT<short>* region, long double*& hist,
                                         long double& total) override;
    // Global mode: histogram, entropies and gradient constants, returning the
    // total frequency. Encoded mode: fills the coarse grids and returns 1. -1
    // without a test image.
    int ComputeConstanceForGradient() override;

    // Mode switch: 3 (spatially encoded) when on, 2 (global histogram) when off.
    void SetMMI(bool on);
    bool GetIsMMI() const;
    void SetMMILambda(float lambda);
    float GetMMILambda() const;
    // Takes the first GetDimension() spacings of the coarse grid; refuses, with
    // an error line and the old spacing kept, a spacing that is not positive
    // and finite.
    bool SetMMISamplePhysical(const float* spacing);
    const float* GetMMISamplePhysical() const { return m_fMMISamplePhysical; }
    const float* GetSEMIKernelWidth() const { return m_fSEMIKernelWidth; }
    int GetSEMIKernelType() const { return m_iSEMIKernelType; }

    // Position-weighted histogram of the coarse points in the index box [from,
    // to] (clamped to the coarse grid in place), skipping the points whose
    // nearest pixel of `exclude` is not 0. Each point enters with its kernel
    // weight times its sample weight; the histogram and its total are then
    // scaled to counts per physical sampling cell. Returns the number of points
    // entered; an error line and 0 (empty histogram) before the coarse grids
    // are filled.
    int EvaluateMMIpositionWeightedHistogram(int* from, int* to, float* centre, long double* hist,
                                             long double& total, kvrImageDataT<short>* exclude);
    // The same, skipping the points inside the index box [excludeFrom,
    // excludeTo] (both given).
    int EvaluateMMIpositionWeightedHistogram(int* from, int* to, float* centre, long double* hist,
                                             long double& total, int* excludeFrom, int* excludeTo);
    // Kernel weight of a distance in millimetres (support ends at half the x
    // kernel width).
    float SEMIKernelDistanceToWeight(float distance) const;
    // Mutual information of a local histogram (total N) blended with the global
    // one (total M) by the blending parameter; `hist` and `total` are
    // overwritten with the blended distribution.
    long double ComputMMILocalRegionPDFValue(long double* hist, long double& total, const long double* globalHist,
                                             long double globalTotal);

    // The coarse grids of the last encoded evaluation.
    const kvrImageDataT<short>& GetMMITestImage() const { return m_imgMMITest; }
    const kvrImageDataT<short>& GetMMIRefImage() const { return m_imgMMIRef; }
    const kvrImageDataT<float>& GetMMIWeightImage() const { return m_imgMMIWeight; }

protected:
    // True when the spatially encoded computations apply.
    bool EncodedModeApplies() const;
    // Resamples the test image to the physical sampling spacing when some axis
    // differs.
    void MatchTestSpacingToSampling();
    // True when the coarse grids hold an evaluation.
    bool CoarseGridsFilled() const;
    // Global-mode evaluation.
    int ComputeGlobalConstance();
    // Encoded-mode evaluation: fills the coarse grids.
    int FillCoarseGrids();
    // Test index position -> coarse-grid position, in place.
    void TestIndexToCoarse(float* p) const;
    // The position-weighted histogram; skip(x, y, z, t, world) tells the points
    // to leave out.
    template <class Skip>
    int PositionWeightedHistogram(int* from, int* to, const float* centre, long double* hist, long double& total,
                                  Skip skip);

    int m_iHistogramMode;
    float m_fMMILambda;
    float m_fMMISamplePhysical[4];
    // Kernel width per axis in millimetres: the x entry shapes the kernel, all
    // three bound the local region.
    float m_fSEMIKernelWidth[3];
    // -1 Gaussian, 0 box, 3 cubic B-spline.
    int m_iSEMIKernelType;
    kvrImageDataT<short> m_imgMMITest;
    kvrImageDataT<short> m_imgMMIRef;
    kvrImageDataT<float> m_imgMMIWeight;
};
