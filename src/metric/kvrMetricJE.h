#pragma once

#include <fstream>
#include <string>

#include "kvrMetricBase.h"

// Minus the joint entropy of the test intensities and the mapped reference
// intensities, from a plain B x B joint histogram over the sampling walk: the
// sharper the histogram of intensity pairs, the higher the value. The
// intensity ranges [from, to) come from the whole images at SetImage. There
// is no analytic derivative (the interface's finite differences apply).
class kvrMetricJE : public kvrMetricBase
{
public:
    kvrMetricJE();
    ~kvrMetricJE() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override; // "_JE_"
    std::string MissingInputs() const override { return MissingImagesAndModels(); }
    // Minus the joint entropy (0 without samples); returns the sample count.
    int GetValue(long double& value) override;
    // Binds the images, prints a line and computes the intensity ranges.
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;
    std::string GetPrintString() const override;
    bool SetMetricFromStream(std::ifstream& stream) override;

    // Ranges [minimum, maximum + 1) of both whole images; false unless both are set.
    virtual bool PreComputeImageGraylevel();

    // Refuses a count below 1 or above kvrMetricMIBase::kMaxHistogramBins with
    // an error line, keeping the current one.
    bool SetNumberOfHistogramBins(int bins);
    int GetNumberOfHistogramBins() const { return m_iJENumberOfBins; }
    // Fills an existing B x B histogram (rows: test bins) over the box of test
    // pixel positions; returns the number of samples, also left in `total`.
    int ComputeHistogramFromPDF4D(float*& hist, float& total, float fromX, float toX, float fromY, float toY,
                                  float fromZ, float toZ, float fromT, float toT);

    int GetTestRangeFrom() const { return m_sJETestFrom; }
    int GetTestRangeTo() const { return m_sJETestTo; }
    int GetRefRangeFrom() const { return m_sJERefFrom; }
    int GetRefRangeTo() const { return m_sJERefTo; }
    // Entropies of the last evaluation.
    float GetEntropyTest() const { return m_fJEEntropyTest; }
    float GetEntropyRef() const { return m_fJEEntropyRef; }
    float GetEntropyJoint() const { return m_fJEEntropyJoint; }

    // Bin of intensity v in [from, from + B * width), clamped into 0..B-1.
    static int BinIndex(float v, int from, float width, int bins);

protected:
    int m_iJENumberOfBins;
    // Ranges in int, so that the maximum + 1 of a 16-bit image does not wrap.
    int m_sJETestFrom;
    int m_sJETestTo;
    int m_sJERefFrom;
    int m_sJERefTo;
    float m_fJEEntropyTest;
    float m_fJEEntropyRef;
    float m_fJEEntropyJoint;
    // Exists only during GetValue.
    float* m_pJEHistogram;
};
