#pragma once

#include <string>
#include <vector>

#include "kvrMetricBase.h"

// Intensity correlation of the test image and the reference image mapped
// through the transformation, by one of two measures (both maximised):
//   - the square of the Pearson correlation coefficient (default), insensitive
//     to a linear intensity change between the images;
//   - minus the sum of squared intensity differences, not normalised.
// The value walks the test image's sampling region at continuous positions,
// every sampling interval. A phase mode replaces both images, once, by their
// local-phase images scaled to 0..3141; it needs the log-Gabor phase filter,
// which this build does not have yet, so switching it on reports an error and
// leaves the images as they are.
//
// With a the test and b the reference intensity of a sample and n samples,
// Va = sum a^2 - (sum a)^2 / n, Vb likewise, Cov = sum ab - sum a sum b / n:
// square CC = Cov^2 / (Va Vb), minus SSD = 2 sum ab - sum a^2 - sum b^2.
// A side without intensity variation over the samples (zero or non-finite
// variance, see HasUsableVariances) gives a square CC of 0 and gradient
// constants of 0.
class kvrMetricCC : public kvrMetricBase
{
public:
    kvrMetricCC();
    ~kvrMetricCC() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override; // "_CC_"
    std::string MissingInputs() const override { return MissingImagesAndModels(); }
    // The selected measure over a fresh sampling walk (the member sums are not
    // touched); returns the number of samples, 0 (value 0) without any.
    int GetValue(long double& value) override;
    // Binds the images (in phase mode: their phase images); false for a null one.
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;

    virtual void SetMetricToSquareCC();
    virtual void SetMetricToMinusSSD();
    virtual bool IsSquareCCMetric() const;
    // Recomputes the member sums and constants over the sampling walk; returns
    // the number of samples.
    virtual int ComputeConstanceForGradient();
    // Stores the mode and the filter scale (mm), then computes the phase
    // images when both images are set.
    virtual bool SetForPhaseRegistration(bool on, float scale);
    virtual bool GetForPhaseRegistration() const;
    virtual float GetForPhaseRegistrationScale() const;
    // True when it has computed and bound both phase images.
    virtual bool ComputePhaseImagesForPhaseRegistration();

    // Results of the last ComputeConstanceForGradient.
    int GetNumberOfSamples() const { return m_nSamples; }
    long double GetSquareCC() const { return m_ldSquareCC; }
    long double GetMinusSSD() const { return m_ldMinusSSD; }
    long double GetCovariance() const { return m_ldCovariance; }
    long double GetVarianceA() const { return m_ldVarianceA; }
    long double GetVarianceB() const { return m_ldVarianceB; }
    long double GetGradientConstant1() const { return m_ldGradientConstant1; }
    long double GetGradientConstant2() const { return m_ldGradientConstant2; }

    // The walk (and the pixel pass of derived metrics) has a specialised form
    // for a matrix transformation and linear models, used whenever it applies;
    // switching it off forces the general form (same results, slower).
    void SetDirectSamplingEnabled(bool enabled) { m_bDirectSamplingEnabled = enabled; }
    bool GetDirectSamplingEnabled() const { return m_bDirectSamplingEnabled; }

    // False when a variance (n times the variance of one side) is not finite
    // or too small to be told from the rounding noise of constant intensities:
    // at most 1e-12 of that side's sum of squares. Such a side carries no
    // correlation.
    static bool HasUsableVariances(long double varianceA, long double sumAA, long double varianceB,
                                   long double sumBB);

protected:
    // The log-Gabor phase of `image` at the metric's phase scale (mm, divided
    // by the image's x spacing), times 1000, truncated into 16 bits.
    bool ComputePhaseImage(const kvrImageDataT<short>* image, kvrImageDataT<short>& phase) const;
    // True when the sampling may bypass the virtual point mapping and model
    // sampling: enabled, an affine or matrix transformation applied alone, and
    // a linear model of the reference image (the walk also needs one of the
    // test image).
    virtual bool CanUseDirectSampling() const;
    // Walks the sampling region (continuous positions every sampling interval)
    // and hands every usable sample's test and reference intensities to
    // visit(sums, a, b), which adds them to the kWalkSums sums of the sample's
    // block; the blocks run in parallel and their sums are added into `total`
    // in block order. Returns the number of samples.
    static const int kWalkSums = 5;
    template <class Visit> int WalkSamples(long double* total, Visit visit);
    // Fills the derived members (covariance, variances, measures, constants)
    // from the member sums and m_nSamples > 0.
    void ComputeMeasuresFromSums();
    // Zeroes m_nSamples and the thirteen extended-precision members.
    void ResetSums();

    bool m_bSquareCC;
    int m_nSamples;
    long double m_ldSumA;
    long double m_ldSumB;
    long double m_ldSumAA;
    long double m_ldSumBB;
    long double m_ldSumAB;
    long double m_ldCovariance;
    long double m_ldVarianceProduct;
    long double m_ldVarianceA;
    long double m_ldVarianceB;
    long double m_ldSquareCC;
    long double m_ldMinusSSD;
    long double m_ldGradientConstant1;
    long double m_ldGradientConstant2;
    float m_fPhaseScale;
    bool m_bForPhaseRegistration;
    kvrImageDataT<short> m_imgPhaseTest;
    kvrImageDataT<short> m_imgPhaseRef;
    bool m_bPhaseImagesComputed;
    bool m_bDirectSamplingEnabled;
    // Work space of the walk and of the pixel pass, kept between evaluations:
    // the y, z and t positions, and kWalkSums sums and a count per block.
    std::vector<float> m_walkY, m_walkZ, m_walkT;
    std::vector<long double> m_walkSums;
};
