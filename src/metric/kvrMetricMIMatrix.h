#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvrMetricMIBase.h"

// Mutual information (plain or normalised) of the test image and the reference
// image mapped through a 4x4 matrix transformation, with the analytic gradient
// with respect to the twelve entries of the matrix's top three rows.
//
// Every pixel of the prepared test image (resampled to the sampling spacing and
// cropped to the region or the test-mask box) is one sample. The preparation
// runs at every evaluation (GetValue too) on the test image and test mask that
// SetImage and SetMaskImage gave, in place: after the first evaluation they are
// the coarse, cropped grid, and a level with a finer sampling needs a fresh
// copy of the original images (SetImage, SetMaskImage) to be resampled from. The evaluation pass
// stores, per used pixel, the reference intensity and its world-axis gradient at
// the mapped point; the gradient pass reuses them. Pixels that the pass does not
// use hold zeros, so the gradient is exactly that of the reported value.
class kvrMetricMIMatrix : public kvrMetricMIBase
{
public:
    kvrMetricMIMatrix();
    ~kvrMetricMIMatrix() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    std::string GetMetricType() const override;
    // The analytic gradient for the B-spline Parzen window. Plain bin counts
    // (PDF type 2) have a derivative of zero wherever it exists, although
    // the value changes as samples cross bin edges: for them the gradient is
    // the finite difference of GetValue for each positive step of the
    // differential (kvrGradientBase::ComputeDeltaCostFunction), with the
    // parameters put back exactly; false, with an "error: " line, without a
    // differential or a transformation.
    bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                            kvrTransformBase* differential) override;
    int ComputeConstanceForGradient() override;
    // True: both take their value from the same pixel pass.
    bool GradientValueEqualsValue() const override { return true; }
    // True: the histogram bins the stored 16-bit reference values, which for
    // a reference of few intensity levels keep their fraction in fixed point
    // (see kvrMetricMIBase::PreComputeImageGraylevel): the similarity then
    // changes continuously with the transformation and the analytic
    // gradient sees the direction of its change.
    bool KeepsReferenceFraction() const override { return true; }
    void EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test, long double ref,
                                  long double weight) const override;

    // The specialised sampling loop for a matrix transformation and a linear
    // model of the reference image is used whenever it applies; switching it off
    // forces the general loop (same results, slower).
    void SetDirectSamplingEnabled(bool enabled) { m_bDirectSamplingEnabled = enabled; }
    bool GetDirectSamplingEnabled() const { return m_bDirectSamplingEnabled; }

protected:
    // True when the evaluation may bypass the virtual point mapping and model
    // sampling; a derived metric that maps points differently returns false.
    virtual bool CanUseDirectSampling() const;
    // Accumulation of one sample with single-precision bin coordinates; the
    // unweighted form adds 1 and ignores `weight`. The intensities keep their
    // type up to the bin computation (a float argument stays in a register).
    // The pass's block histograms hold each cell's extended-precision value
    // split exactly into two doubles (hi: the value rounded to double, lo:
    // the exact remainder, which needs at most 12 bits of a 64-bit
    // significand): the same value, read back exactly as hi + lo in extended
    // precision, but stored and loaded with plain 64-bit moves instead of the
    // slow 80-bit ones. Where long double is wider, the cell keeps it whole.
#if LDBL_MANT_DIG <= 64
    struct SplitCell
    {
        double hi, lo;
    };
    static long double CellValue(const SplitCell& c) { return static_cast<long double>(c.hi) + c.lo; }
    static void StoreCell(SplitCell& c, long double v)
    {
        // Each half written straight from the extended register to the cell
        // and the remainder taken from the stored half: combined into 16-byte
        // stores, or moved through the stack into SSE registers, the halves
        // would stall the next loads of the cells.
        c.hi = static_cast<double>(v);
        __asm__("" : "+m"(c.hi));
        c.lo = static_cast<double>(v - c.hi);
        __asm__("" : "+m"(c.lo));
    }
#else
    struct SplitCell
    {
        long double value;
    };
    static long double CellValue(const SplitCell& c) { return c.value; }
    static void StoreCell(SplitCell& c, long double v) { c.value = v; }
#endif
    static void AddToCell(long double& c, long double w) { c += w; }
    static void AddToCell(SplitCell& c, long double w) { StoreCell(c, CellValue(c) + w); }
    template <bool Weighted, class V, class Cell>
    inline void AccumulateSample(long double& N, Cell* hist, int L, V t, V r, const long double& weight) const;

    // The bin index and the four B-spline factors of every intensity of one
    // image's range [from, to), formed by exactly the arithmetic of the
    // per-sample code they replace: the Parzen weights of the histogram
    // (AccumulateSample) or the value or derivative factors of the gradient.
    // Samples are 16-bit values, so every intensity a sample can take is one
    // entry once it is brought into the range.
    struct BinTable
    {
        enum Kind { kHistogram, kGradientValue, kGradientDerivative };
        int from = 0, to = 0, bins = 0, pdf = -1;
        float width = 0;
        Kind kind = kHistogram;
        std::vector<int> index;
        std::vector<float> factor; // four per intensity
        // Rebuilds the table unless it already holds these settings.
        // window: the B-spline window's factors (false: plain bins, the
        // whole sample in its own bin, on the test axis of pdf type 3).
        bool windowed = true;
        void Update(Kind k, const int* range, float binWidth, int numberOfBins, int pdfType, bool window = true);
    };
    // Histogram updates from tabulated factors: the arithmetic of
    // AccumulateSample<false> for samples (t[i], r[i]) given as table entries
    // (intensities already brought into the ranges), in order. Each bin
    // receives its additions in sample order; the additions of consecutive
    // samples with the same bins are made on values held in registers.
    void AccumulateTabulated(SplitCell* hist, int L, const int* t, const int* r, int n) const;
    // Samples per AccumulateTabulated call (at most).
    static constexpr int kAccumulateBatch = 256;

    // The parallel pass: per-block joint histograms (at most
    // kBlockHistogramBytes together, so BlockLimit(L) blocks), sample counts
    // and gradient sums (AJ then AR, 24 per block), kept from one evaluation
    // to the next.
    static const std::size_t kBlockHistogramBytes = std::size_t(32) << 20;
    static int BlockLimit(int L);
    void ReserveBlocks(int blocks, int L);
    // Block `block`'s histogram, zeroed.
    SplitCell* BlockHistogram(int block, int L);
    // hist (zero on entry) += the block histograms, N += the block counts, in block order.
    void MergeBlockHistograms(long double* hist, long double& N, int blocks, int L) const;
    // The gradient sums over the pass blocks in parallel: for every pixel k
    // of VisitGradientPixels, constants(k, KJ, KR) gives its two factors, and
    // the block's sums AJ[4r + c] (then AR, 24 per block in m_blockGradient)
    // receive (g[r] * pc[c]) * KJ (KR) in pixel order. The pixels are taken
    // in chunks, each sum added over a chunk at a time.
    template <class Constants> void VisitGradientBlocks(int blocks, Constants constants);
    // With fewer blocks than the threads can take (SplitPass), each pass
    // runs in two steps: the per-pixel work on all threads in small pieces
    // (SplitPieceCount over the pixel rows), then the per-block sums, which
    // take the pixels in the same order as the single pass: the same results.
    // The first step keeps per-pixel results: which pixels the sampling used
    // (m_passUsed), and the two gradient factors of each (m_pixelFactors).
    // Grids above kMaxSplitPixels always take the single pass.
    static const std::int64_t kMaxSplitPixels = std::int64_t(1) << 20;
    static const int kMinPixelsPerSplitPiece = 512;
    static const int kMaxSplitPieces = 256;
    bool SplitPass(int blocks) const;
    int SplitPieceCount() const;
    template <class Constants> void RunGradientBlocks(int blocks, Constants constants);
    std::vector<unsigned char> m_passUsed;
    std::vector<long double> m_pixelFactors;
    std::vector<SplitCell> m_blockHistograms;
    std::vector<long double> m_blockFrequency;
    std::vector<long double> m_blockGradient;

    bool m_bDirectSamplingEnabled;
    // Set while a gradient is being computed: the pass then also stores the
    // reference gradients (a value-only pass leaves them untouched).
    bool m_bPassWithGradient;
    // Whether the last pixel pass took the direct form (the gradient then
    // takes its factors from the tables too).
    bool m_bLastPassDirect;
    BinTable m_tableTest, m_tableRef, m_tableGradientTest, m_tableGradientRef;
};
