#include "kvrMetricMIBase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "kvrImageModelingBaseT.h"
#include "kvrMetricSampling.h"
#include "kvrNumberText.h"
#include "kvrParallel.h"
#include "kvrTextUtils.h"
#include "kvrUtil.h"

namespace
{
// Type tag returned by GetMetricType; CloneTo copies the MI settings only into a target whose type
// string contains it, which is what makes its static_cast valid.
const char* kTypeMIBase = "_MIBase_MI_";

// Sum of the L counts h[0], h[step], ..., h[(L - 1) step] in that order: a
// row of an L x L histogram with step 1, a column with step L.
template <class R>
R SumOfCounts(const R* h, int L, int step)
{
    R s = 0;
    // Counts are added in index order; the gradient setup sums rows with this function and columns
    // in the same row order, so its sums match HistogramEntropies bit for bit.
    for (int k = 0; k < L; ++k)
        s += h[k * step];
    return s;
}

// For a count f > 0: adds its entropy term f (ln N - ln f) to H, sets lnf to
// ln f and gives true. An empty count adds nothing and gives false.
template <class R>
bool AddEntropyTerm(R f, R lnN, R& H, R& lnf)
{
    // The negated test also treats NaN and negative counts as empty, and leaves lnf as it was.
    // Example: N = 8, f = 2 adds 2 (ln 8 - ln 2) = 2 ln 4, about 2.773.
    if (!(f > 0))
        return false;
    lnf = std::log(f);
    H += f * (lnN - lnf);
    return true;
}

// Entropies of a joint histogram of L x L cells with total frequency N:
// H = (sum of f (ln N - ln f)) / N over the non-empty rows, columns and cells,
// the same as ln N - (sum of f ln f) / N but exactly 0 when one cell (row,
// column) holds everything.
template <class R>
void HistogramEntropies(const R* h, int L, R N, R& HT, R& HR, R& HJ)
{
    // Callers reach this only with N > 0. Example: L = 2, h = {4, 0, 0, 4}, N = 8: both rows, both
    // columns and both non-empty cells hold 4, so HT = HR = HJ = (4 ln 2 + 4 ln 2) / 8 = ln 2,
    // which gives MI = ln 2 and NMI = 2.
    const R lnN = std::log(N);
    HT = 0;
    HR = 0;
    HJ = 0;
    // Scratch output of AddEntropyTerm; the logarithms themselves are not needed here.
    R lnf = 0;
    for (int i = 0; i < L; ++i)
        AddEntropyTerm(SumOfCounts(h + i * L, L, 1), lnN, HT, lnf);
    for (int j = 0; j < L; ++j)
        AddEntropyTerm(SumOfCounts(h + j, L, L), lnN, HR, lnf);
    for (int k = 0; k < L * L; ++k)
        AddEntropyTerm(h[k], lnN, HJ, lnf);
    HT /= N;
    HR /= N;
    HJ /= N;
}

// HistogramEntropies for an MI value; false when there is nothing to measure:
// N not positive (with a warning when verbose) or no histogram.
template <class R>
bool EntropiesForValue(const R* hist, int L, R N, R& HT, R& HR, R& HJ)
{
    if (!(N > 0))
    {
        if (glbVerboseOutput > 0)
            std::cerr << "warning: GetMIValue Total Frequence " << static_cast<double>(N) << "\n";
        return false;
    }
    if (hist == nullptr)
        return false;
    HistogramEntropies<R>(hist, L, N, HT, HR, HJ);
    return true;
}

// The integer part of f, for 0 <= f < 2^31, without switching the x87
// rounding mode: a long double cast to int costs two control-word loads, and
// per sample their cost swung by half the run's time with where the linker
// placed this code. The double nearest f lies within one unit of f's
// integer part, never below it; one exact comparison in long double takes
// it back where it rounded up (f just below an integer).
inline int IntegerPartOfSmall(long double f)
{
    // Example: a long double just below 5 whose nearest double is 5.0 gives i = 5; since 5 > f, i
    // drops to 4.
    int i = static_cast<int>(static_cast<double>(f));
    if (static_cast<long double>(i) > f)
        --i;
    return i;
}

// Bin of a clamped intensity: integer part clamped into [0, bins - 1] and the
// fraction relative to that bin.
inline void BinOf(long double f, int bins, int& index, long double& fraction)
{
    // Only values inside the bins take the fast path; the others are cut to the first or last bin,
    // and their fraction can then fall outside [0, 1). Example with 64 bins: f = -0.3 gives index
    // 0 and fraction -0.3, and f = 64.5 gives index 63 and fraction 1.5.
    if (f >= 0 && f < bins)
    {
        index = IntegerPartOfSmall(f);
    }
    else
    {
        index = static_cast<int>(f);
        if (index < 0)
            index = 0;
        if (index > bins - 1)
            index = bins - 1;
    }
    fraction = f - index;
}

// Extended-precision accumulation of one sample into a joint histogram.
void AccumulateExtended(long double& N, long double* h, int L, int bins, int pdfType, long double t, long double r,
                        long double w, const int* rangeT, const int* rangeR, float widthT, float widthR,
                        const kvrMetricMIBase& metric)
{
    // Both values are bounded against their ranges before binning; the same order is kept in the
    // derivative, which bounds before computing bin positions.
    metric.IntensityBound(t, rangeT);
    metric.IntensityBound(r, rangeR);
    int it, ir;
    long double dt, dr;
    BinOf((t - rangeT[0]) / widthT, bins, it, dt);
    BinOf((r - rangeR[0]) / widthR, bins, ir, dr);
    // N grows by the whole weight whichever estimate is used; the window only spreads that weight
    // over neighbouring cells.
    N += w;
    if (!kvr::ParzenOnReference(pdfType))
    {
        // Plain bins: here L equals the number of bins, so rows index test bins and columns index
        // reference bins.
        h[L * it + ir] += w;
        return;
    }
    const bool windowTest = kvr::ParzenOnTest(pdfType);
    float bt[4], br[4];
    // The window covers offsets -1..2 around the bin, shifted by one. With 64 bins L is 68, so it
    // = 63 writes rows 63..66 and it = 0 writes rows 0..3, which keeps every row inside L.
    for (int a = -1; a <= 2; ++a)
    {
        // Plain bins on the test axis: the whole sample in its own bin.
        bt[a + 1] = windowTest ? metric.BSplinei(a, static_cast<float>(dt)) : (a == 0 ? 1.0f : 0.0f);
        br[a + 1] = metric.BSplinei(a, static_cast<float>(dr));
    }
    for (int a = -1; a <= 2; ++a)
    {
        long double* row = h + L * (it + 1 + a) + (ir + 1);
        // Each of the 16 cells receives the product of the two weights times w, formed in long
        // double.
        for (int b = -1; b <= 2; ++b)
            row[b] += static_cast<long double>(bt[a + 1]) * br[b + 1] * w;
    }
}

// The fixed-point scale for the stored reference values of a range
// [from, to) that spans fewer integer values than `bins`: the largest power
// of two s up to 2^14 with which the scaled range spans at most 32768 values
// and every value of the range and of the image (minimum, maximum) stays
// within 16 bits; 1 for a wider range, or when no scale above 1 fits.
float FewLevelStoreScale(const int* range, int minimum, int maximum, int bins)
{
    // A range at least as wide as the bin count keeps scale 1. Example: [0, 100) with 64 bins
    // gives 1, while [0, 5) continues to the search below.
    const long long span = static_cast<long long>(range[1]) - range[0];
    if (span < 1 || span >= bins)
        return 1.0f;
    long long largest = 0;
    // The largest magnitude covers the range ends (the last value of the half-open range, not its
    // end) and the image extremes, so every scaled value can be checked against 16 bits.
    for (long long v : {static_cast<long long>(range[0]), static_cast<long long>(range[1]) - 1,
                        static_cast<long long>(minimum), static_cast<long long>(maximum)})
        largest = std::max(largest, v < 0 ? -v : v);
    long long s = 1;
    // Example: range [0, 5) with image values 0..4: span 5, largest 4; doubling stops once 2 *
    // 4096 * 5 = 40960 exceeds 32768, so s = 4096 and the scaled range is [0, 20480).
    while (s < (1 << 14) && 2 * s * span <= 32768 && 2 * s * largest <= 32767)
        s *= 2;
    return static_cast<float>(s);
}

using kvr::WalkableAxis;
} // namespace

// Defaults: 64 bins, B-spline Parzen estimate, normalized MI and ranges computed from the images;
// the [0, 4095] ranges stand until PreComputeImageGraylevel or a preset replaces them.
kvrMetricMIBase::kvrMetricMIBase()
    : m_iPDFType(kvr::PDFType_ParzenWindow_BSpline), m_iMIType(kvr::MIType_NormalizedMutualInformation),
      m_iNumberOfHistogramBins(64), m_bIntensityRangeComputed(false), m_iComputeIntensityRange(kvr::NORMAL),
      m_fBinWidthTest(0.0f), m_fBinWidthRef(0.0f), m_ldEntropyTest(0), m_ldEntropyRef(0), m_ldEntropyJoint(0),
      m_ldMI(0), m_ldNMI(0), m_pProbTest(nullptr), m_pProbRef(nullptr), m_pProbJoint(nullptr),
      m_pJointHistogram(nullptr), m_ldTotalFrequency(0), m_pConstTest(nullptr), m_pConstRef(nullptr),
      m_pConstJoint(nullptr), m_iPerBinLength(0)
{
    m_sIntensityRangeTest[0] = 0;
    m_sIntensityRangeTest[1] = 4095;
    m_sIntensityRangeRef[0] = 0;
    m_sIntensityRangeRef[1] = 4095;
}

// Every array here comes from new[] in this class; CloneTo copies no array pointers, so each
// object frees only its own.
kvrMetricMIBase::~kvrMetricMIBase()
{
    delete[] m_pProbTest;
    delete[] m_pProbRef;
    delete[] m_pProbJoint;
    delete[] m_pJointHistogram;
    delete[] m_pConstTest;
    delete[] m_pConstRef;
    delete[] m_pConstJoint;
}

// Copies settings only. Histograms and per-bin arrays are rebuilt on the copy's next gradient
// pass, and a new copy's per-bin length of 0 forces their allocation there.
kvrMetricBase* kvrMetricMIBase::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricMIBase();
    kvrMetricBase::CloneTo(target);
    // A self-copy, or a target outside the MI family, keeps only what the base class copied.
    if (target == this || target->GetMetricType().find(kTypeMIBase) == std::string::npos)
        return target;
    kvrMetricMIBase* t = static_cast<kvrMetricMIBase*>(target);
    t->m_iPDFType = m_iPDFType;
    t->m_iMIType = m_iMIType;
    t->m_iNumberOfHistogramBins = m_iNumberOfHistogramBins;
    t->m_iComputeIntensityRange = m_iComputeIntensityRange;
    t->m_iLevelUnitTest = m_iLevelUnitTest;
    t->m_iLevelUnitRef = m_iLevelUnitRef;
    t->m_bIntensityRangeComputed = m_bIntensityRangeComputed;
    for (int i = 0; i < 2; ++i)
    {
        t->m_sIntensityRangeTest[i] = m_sIntensityRangeTest[i];
        t->m_sIntensityRangeRef[i] = m_sIntensityRangeRef[i];
    }
    // The fixed-point scale goes with the reference range; a copy that would
    // not choose one itself computes its ranges afresh.
    t->m_fRefStoreScale = m_fRefStoreScale;
    // The copied reference range is already multiplied by the scale, so a copy that drops the
    // scale must also recompute its ranges instead of reading them in wrong units.
    if (m_fRefStoreScale != 1.0f && !t->KeepsReferenceFraction())
    {
        t->m_fRefStoreScale = 1.0f;
        t->m_bIntensityRangeComputed = false;
    }
    return target;
}

std::string kvrMetricMIBase::GetMetricType() const { return kTypeMIBase; }

// Each call runs a full histogram and gradient-constant pass and then reads the MI or NMI it
// stored. It returns that pass's count: -1 for missing inputs or an empty region, 0 when no sample
// is found. Other MI types leave value at 0.
int kvrMetricMIBase::GetValue(long double& value)
{
    value = 0;
    const int n = ComputeConstanceForGradient();
    if (m_iMIType == kvr::MIType_MutualInformation)
        value = m_ldMI;
    else if (m_iMIType == kvr::MIType_NormalizedMutualInformation)
        value = m_ldNMI;
    else
        std::cerr << "error: unrecognized MITYPE\n";
    if (glbVerboseOutput > 1)
        std::cout << "debug: MI value " << static_cast<double>(value) << " pixels and total frequency "
                  << static_cast<double>(m_ldTotalFrequency) << "\n";
    return n;
}

bool kvrMetricMIBase::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    // New images invalidate the ranges, so the next pass computes them again.
    m_bIntensityRangeComputed = false;
    return kvrMetricBase::SetImage(test, ref);
}

std::string kvrMetricMIBase::GetPrintString() const
{
    std::string out = kvrMetricBase::GetPrintString();
    char buffer[1024];
    // Bins, PDF type and MI type are written in the order SetMetricFromStream reads them back.
    std::snprintf(buffer, sizeof(buffer),
                  "#number of histogtrambin#\n%i\n#pdf type# ParzenWindow=1,Histogram=2 \n%i\n"
                  "#mi type# mutual information=1,normalized mutual information=2\n%i\n",
                  m_iNumberOfHistogramBins, m_iPDFType, m_iMIType);
    out += buffer;
    return out;
}

bool kvrMetricMIBase::SetMetricFromStream(std::ifstream& stream)
{
    if (!kvrMetricBase::SetMetricFromStream(stream))
        return false;
    char buffer[1024];
    int bins = 0, pdf = 0, mi = 0;
    bool ok = kvr::ScanInteger(stream, buffer, 1024, bins) && kvr::ScanInteger(stream, buffer, 1024, pdf) &&
              kvr::ScanInteger(stream, buffer, 1024, mi);
    // All three values must read and the bin count must lie in 1..kMaxHistogramBins, or no member
    // changes; the PDF and MI types are taken as read.
    ok = ok && bins >= 1 && bins <= kMaxHistogramBins;
    if (!ok)
    {
        std::cerr << "error: read kvrMetricMIBase stream error!\n";
        return false;
    }
    m_iNumberOfHistogramBins = bins;
    m_iPDFType = pdf;
    m_iMIType = mi;
    return true;
}

void kvrMetricMIBase::SetPDFType(kvr::TypeHistogramCompute type) { m_iPDFType = type; }
void kvrMetricMIBase::SetMIType(kvr::TypeMutualInformation type) { m_iMIType = type; }

// Only the count changes here; the gradient pass recomputes the bin widths from it through
// UpdateBinWidths.
bool kvrMetricMIBase::SetNumberOfHistogramBins(int bins)
{
    if (bins < 1 || bins > kMaxHistogramBins)
    {
        std::cerr << "error: number of histogram bins " << bins << " is outside 1.." << kMaxHistogramBins << "\n";
        return false;
    }
    m_iNumberOfHistogramBins = bins;
    return true;
}

int kvrMetricMIBase::GetLengthOfHistogramDim() const
{
    // With a window on the reference, each axis gets two extra bins on each side for the offsets
    // -1..2 and the shift by one: 64 bins give 68.
    return kvr::ParzenOnReference(m_iPDFType) ? m_iNumberOfHistogramBins + 4 : m_iNumberOfHistogramBins;
}

// Ranges are half-open [from, to), and a valid range needs to > from. Examples: [10, 5) becomes
// [5, 10), and [7, 7) becomes [7, 8).
void kvrMetricMIBase::MakeValidRange(int* range, const char* which, const kvrImageDataT<short>* image)
{
    if (range[1] > range[0])
        return;
    const int oldFrom = range[0], oldTo = range[1];
    if (range[1] < range[0])
    {
        range[0] = oldTo;
        range[1] = oldFrom;
    }
    if (range[1] <= range[0])
        range[1] = range[0] + 1;
    // The warning shows values converted through the image's info when it has one, and raw pixel
    // values otherwise.
    const kvrImageInfo* info = image != nullptr ? image->GetImageInfo() : nullptr;
    const auto value = [info](int pixel) {
        return kvr::FormatC("%g", info != nullptr ? info->PixelToValue(pixel) : static_cast<double>(pixel));
    };
    std::cerr << "warning: empty or reversed intensity range of the " << which << " image [" << value(oldFrom)
              << ", " << value(oldTo) << "), using [" << value(range[0]) << ", " << value(range[1]) << ")\n";
}

void kvrMetricMIBase::UpdateBinWidths()
{
    const long double B = m_iNumberOfHistogramBins;
    // The difference is formed in long double before dividing. Example: [0, 4096) with 64 bins
    // gives a width of 64.
    m_fBinWidthTest = static_cast<float>((static_cast<long double>(m_sIntensityRangeTest[1]) - m_sIntensityRangeTest[0]) / B);
    m_fBinWidthRef = static_cast<float>((static_cast<long double>(m_sIntensityRangeRef[1]) - m_sIntensityRangeRef[0]) / B);
}

void kvrMetricMIBase::ResetJointHistogram(int L)
{
    delete[] m_pJointHistogram;
    // Value-initialized to zeros; the array is reallocated on every call, so its size always
    // follows L.
    m_pJointHistogram = new long double[static_cast<size_t>(L) * L]();
    m_ldTotalFrequency = 0;
}

// Unlike ComputeMIValue, this stores the entropies, MI and NMI in the members, but leaves them
// untouched when there is nothing to measure. NMI is 0 when the joint entropy is 0, that is, when
// one cell holds every count.
long double kvrMetricMIBase::GetMIValue(const long double* hist, long double N)
{
    long double HT, HR, HJ;
    if (!EntropiesForValue(hist, GetLengthOfHistogramDim(), N, HT, HR, HJ))
        return 0;
    m_ldEntropyTest = HT;
    m_ldEntropyRef = HR;
    m_ldEntropyJoint = HJ;
    m_ldMI = HT + HR - HJ;
    m_ldNMI = (HJ != 0) ? (HT + HR) / HJ : 0;
    if (m_iMIType == kvr::MIType_MutualInformation)
        return m_ldMI;
    if (m_iMIType == kvr::MIType_NormalizedMutualInformation)
        return m_ldNMI;
    std::cerr << "error: unrecognized MITYPE\n";
    return 0;
}

// Const version: the entropies are not stored. Besides MI and NMI it offers HR - HJ, which is the
// negative entropy of the test values given the reference values.
long double kvrMetricMIBase::ComputeMIValue(const long double* hist, long double N) const
{
    long double HT, HR, HJ;
    if (!EntropiesForValue(hist, GetLengthOfHistogramDim(), N, HT, HR, HJ))
        return 0;
    switch (m_iMIType)
    {
    case kvr::MIType_MutualInformation:
        return HT + HR - HJ;
    case kvr::MIType_NormalizedMutualInformation:
        return HJ != 0 ? (HT + HR) / HJ : 0;
    case kvr::MIType_NegativeConditionalEntropy:
        return HR - HJ;
    default:
        std::cerr << "error: unrecognized MITYPE\n";
        return 0;
    }
}

// Single-precision counterpart without the conditional-entropy type.
float kvrMetricMIBase::ComputeMIValue(const float* hist, float N) const
{
    float HT, HR, HJ;
    if (!EntropiesForValue(hist, GetLengthOfHistogramDim(), N, HT, HR, HJ))
        return 0;
    switch (m_iMIType)
    {
    case kvr::MIType_MutualInformation:
        return HT + HR - HJ;
    case kvr::MIType_NormalizedMutualInformation:
        return HJ != 0 ? (HT + HR) / HJ : 0;
    default:
        std::cerr << "error: unrecognized MITYPE\n";
        return 0;
    }
}

// Modes other than PRESET only record the mode and invalidate the ranges. PRESET installs the
// given ranges and marks them computed, so PreComputeImageGraylevel is skipped.
bool kvrMetricMIBase::SetComputeIntensityRange(kvr::KVR_ComputeIntensityRange mode, const short* rangeTest,
                                               const short* rangeRef)
{
    m_iComputeIntensityRange = mode;
    m_bIntensityRangeComputed = false;
    if (mode != kvr::PRESET)
        return true;
    // Without both ranges the preset mode is still recorded; a later pass then keeps whatever
    // ranges are stored.
    if (rangeTest == nullptr || rangeRef == nullptr)
        return false;
    m_sIntensityRangeTest[0] = rangeTest[0];
    m_sIntensityRangeTest[1] = rangeTest[1];
    m_sIntensityRangeRef[0] = rangeRef[0];
    m_sIntensityRangeRef[1] = rangeRef[1];
    // Preset ranges are in raw units, so any fixed-point scale from an earlier computation is
    // dropped.
    m_fRefStoreScale = 1.0f;
    MakeValidRange(m_sIntensityRangeTest, "test", m_pImageTest);
    MakeValidRange(m_sIntensityRangeRef, "reference", m_pImageRef);
    if (m_iNumberOfHistogramBins >= 1)
        UpdateBinWidths();
    m_bIntensityRangeComputed = true;
    return true;
}

int kvrMetricMIBase::GetComputeIntensityRange() const { return m_iComputeIntensityRange; }

// The level check must run before the base resampling, which replaces the pixel data.
bool kvrMetricMIBase::ResampleTestImagesSpacingPhysIntervel()
{
    // A test image of whole level units (a mask or label image in units of
    // its level spacing, not smoothed) stays one of its levels: what the
    // interpolation to the sampling grid puts between them is rounded to the
    // nearest level, as the image's own voxels hold no values between levels.
    const int unit = m_iLevelUnitTest;
    bool onLevels = unit > 1 && m_pImageTest != nullptr;
    // Only a grid that the sampling spacing changes is resampled (once a
    // level): the values are looked at then only.
    bool resamples = false;
    // Only the first four axes are compared, bounded by the image dimension.
    for (int i = 0; onLevels && i < m_iDimension && i < 4; ++i)
        resamples = resamples || m_pImageTest->GetImageSpacing()[i] != m_fSamplingPhysical[i];
    onLevels = onLevels && resamples;
    if (onLevels)
    {
        const short* p = m_pImageTest->GetImageData();
        for (std::int64_t k = 0, n = m_pImageTest->GetNumberOfPixels(); k < n && onLevels; ++k)
            onLevels = p[k] % unit == 0;
    }
    const bool changed = kvrMetricBase::ResampleTestImagesSpacingPhysIntervel();
    if (!changed || !onLevels)
        return changed;
    short* p = m_pImageTest->GetImageData();
    const long double u = unit;
    // Example with unit 100: an interpolated 149 becomes 100 and 150 becomes 200, since std::round
    // rounds halves away from zero.
    for (std::int64_t k = 0, n = m_pImageTest->GetNumberOfPixels(); k < n; ++k)
        p[k] = static_cast<short>(u * std::round(p[k] / u));
    return changed;
}

// Units below 1 become 1. A change invalidates computed ranges, because units widen the upper end
// of a range computed from the image; preset ranges do not depend on them.
void kvrMetricMIBase::SetIntensityLevelUnits(int test, int ref)
{
    test = test < 1 ? 1 : test;
    ref = ref < 1 ? 1 : ref;
    if (test == m_iLevelUnitTest && ref == m_iLevelUnitRef)
        return;
    m_iLevelUnitTest = test;
    m_iLevelUnitRef = ref;
    if (m_iComputeIntensityRange != kvr::PRESET)
        m_bIntensityRangeComputed = false;
}

// Walks the test ROI at the sampling interval and passes two floats per sample to visit, which
// callers use as the test and reference values. The count comes from WalkRegionGeneral; an empty
// ROI or an axis that cannot be walked gives 0.
template <class Visit>
int kvrMetricMIBase::WalkSamplingRegion(Visit visit)
{
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return 0;
    for (int i = 0; i < 4; ++i)
    {
        if (!WalkableAxis(from[i], to[i], m_fSamplingInterval[i]))
        {
            std::cerr << "error: sampling region of the test image can not be walked on axis " << i << "\n";
            return 0;
        }
    }
    return WalkRegionGeneral(from, to, m_fSamplingInterval, visit);
}

// On false, nothing changes and the flag stays unset, so every later pass tries again.
bool kvrMetricMIBase::PreComputeImageGraylevel()
{
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_iNumberOfHistogramBins <= 0 || m_pImageTest->IsEmpty() ||
        m_pImageRef->IsEmpty())
        return false;
    const int mode = m_iComputeIntensityRange;
    if (mode < kvr::NORMAL || mode > kvr::PRESET)
        return false;
    if (glbVerboseOutput > 1)
        std::cout << "debug: type " << mode << " pre compute image gray lever !\n";
    const int B = m_iNumberOfHistogramBins;
    const int minT = m_pImageTest->GetPixelGreyscaleMin(), maxT = m_pImageTest->GetPixelGreyscaleMax();
    const int minR = m_pImageRef->GetPixelGreyscaleMin(), maxR = m_pImageRef->GetPixelGreyscaleMax();
    int rangeT[2] = {m_sIntensityRangeTest[0], m_sIntensityRangeTest[1]};
    int rangeR[2] = {m_sIntensityRangeRef[0], m_sIntensityRangeRef[1]};
    // One level unit above the highest value (1 unless set).
    const int normalT[2] = {minT, maxT + m_iLevelUnitTest};
    const int normalR[2] = {minR, maxR + m_iLevelUnitRef};

    if (mode == kvr::NORMAL)
    {
        rangeT[0] = normalT[0];
        rangeT[1] = normalT[1];
        rangeR[0] = normalR[0];
        rangeR[1] = normalR[1];
    }
    else if (mode == kvr::MASK)
    {
        // Starting reversed at (max, min) lets the first sample set both ends. Sample values are
        // truncated to int, and the upper end is the largest sampled value itself.
        rangeT[0] = maxT;
        rangeT[1] = minT;
        rangeR[0] = maxR;
        rangeR[1] = minR;
        const int n = WalkSamplingRegion([&](float t, float r) {
            const int it = static_cast<int>(t), ir = static_cast<int>(r);
            if (ir < rangeR[0])
                rangeR[0] = ir;
            if (ir > rangeR[1])
                rangeR[1] = ir;
            if (it < rangeT[0])
                rangeT[0] = it;
            if (it > rangeT[1])
                rangeT[1] = it;
        });
        if (n == 0)
        {
            std::cerr << "warning: no sample inside the masks for the intensity ranges, using the image ranges\n";
            rangeT[0] = normalT[0];
            rangeT[1] = normalT[1];
            rangeR[0] = normalR[0];
            rangeR[1] = normalR[1];
        }
    }
    else if (mode == kvr::EXCLUDE2PERCENT || mode == kvr::MASKEXCLUDE2PERCENT)
    {
        const int spanT[2] = {minT, maxT};
        const int spanR[2] = {minR, maxR};
        // One count per integer value from the minimum to the maximum; out-of-span values fall
        // into the first or last count.
        std::vector<long long> countT(static_cast<size_t>(maxT - minT + 1), 0);
        std::vector<long long> countR(static_cast<size_t>(maxR - minR + 1), 0);
        auto bump = [&](std::vector<long long>& counts, const int* span, int v) {
            short s = static_cast<short>(v);
            IntensityBound(s, span);
            int k = s - span[0];
            if (k < 0)
                k = 0;
            if (k > static_cast<int>(counts.size()) - 1)
                k = static_cast<int>(counts.size()) - 1;
            ++counts[static_cast<size_t>(k)];
        };
        // EXCLUDE2PERCENT counts every pixel of both images, while the masked mode counts only the
        // sampled values.
        long long nT = 0, nR = 0;
        bool fallback = false;
        if (mode == kvr::EXCLUDE2PERCENT)
        {
            const short* pt = m_pImageTest->GetImageData();
            const std::int64_t n1 = m_pImageTest->GetNumberOfPixels();
            for (std::int64_t k = 0; k < n1; ++k)
                bump(countT, spanT, pt[k]);
            const short* pr = m_pImageRef->GetImageData();
            const std::int64_t n2 = m_pImageRef->GetNumberOfPixels();
            for (std::int64_t k = 0; k < n2; ++k)
                bump(countR, spanR, pr[k]);
            nT = n1;
            nR = n2;
        }
        else
        {
            const int n = WalkSamplingRegion([&](float t, float r) {
                bump(countT, spanT, static_cast<int>(t));
                bump(countR, spanR, static_cast<int>(r));
            });
            nT = nR = n;
            if (n == 0)
            {
                std::cerr << "warning: no sample inside the masks for the intensity ranges, using the image ranges\n";
                fallback = true;
            }
        }
        if (fallback)
        {
            rangeT[0] = normalT[0];
            rangeT[1] = normalT[1];
            rangeR[0] = normalR[0];
            rangeR[1] = normalR[1];
        }
        else
        {
            // Four bins or fewer would make the widening below divide by zero or a negative, so 64
            // is used in that case.
            const double Bw = B > 4 ? B : 64;
            auto cut = [&](const std::vector<long long>& counts, const int* span, long long n, int* range,
                           const char* which) {
                // Example: n = 1000 gives a threshold of 20, so lo is the first value at which
                // more than 20 counts lie at or below it.
                const long long threshold = static_cast<long long>(0.02 * static_cast<double>(n));
                const int size = static_cast<int>(counts.size());
                int lo = span[0], hi = span[1];
                long long sum = 0;
                // The upward scan stops before the last count, so lo stays at the span's minimum
                // when no earlier value passes the threshold.
                for (int k = 0; k < size - 1; ++k)
                {
                    sum += counts[static_cast<size_t>(k)];
                    if (sum > threshold)
                    {
                        lo = span[0] + k;
                        break;
                    }
                }
                sum = 0;
                for (int k = size - 1; k >= 0; --k)
                {
                    sum += counts[static_cast<size_t>(k)];
                    if (sum > threshold)
                    {
                        hi = span[0] + k;
                        break;
                    }
                }
                // Widens by two bins' worth of the range, with the bins counted as Bw - 4.
                // Example: lo = 100, hi = 1100, 64 bins: widen = 2000 / 60, about 33.3, and the
                // int casts give [66, 1133].
                const double widen = 2.0 * (static_cast<double>(hi) - lo) / (Bw - 4.0);
                range[0] = static_cast<int>(lo - widen);
                range[1] = static_cast<int>(hi + widen);
                if (glbVerboseOutput > 1)
                    std::cout << "debug:  \t 2% " << which << " image gray lever:" << lo << " to " << hi << " !\n";
            };
            cut(countT, spanT, nT, rangeT, "test");
            cut(countR, spanR, nR, rangeR, "ref");
        }
    }
    // PRESET: the ranges stay as set.

    MakeValidRange(rangeT, "test", m_pImageTest);
    // Repairs any empty or reversed result before the scale and bin widths are derived from it.
    MakeValidRange(rangeR, "reference", m_pImageRef);
    // PRESET keeps the given ranges as they are.
    m_fRefStoreScale =
        (mode != kvr::PRESET && KeepsReferenceFraction()) ? FewLevelStoreScale(rangeR, minR, maxR, B) : 1.0f;
    // Example: [0, 5) with scale 4096 becomes [0, 20480), giving 320 per bin with 64 bins.
    // Reference samples and gradients are multiplied by the same scale in the histogram walk and
    // in the derivative.
    if (m_fRefStoreScale != 1.0f)
    {
        const int s = static_cast<int>(m_fRefStoreScale);
        rangeR[0] *= s;
        rangeR[1] *= s;
    }
    for (int i = 0; i < 2; ++i)
    {
        m_sIntensityRangeTest[i] = rangeT[i];
        m_sIntensityRangeRef[i] = rangeR[i];
    }
    if (glbVerboseOutput > 1)
    {
        std::cout << "debug:  pre compute test image gray lever:" << rangeT[0] << " to " << rangeT[1] << " !\n";
        std::cout << "debug:  pre compute ref image gray lever:" << rangeR[0] << " to " << rangeR[1] << " !\n";
    }
    // Widths follow the stored ranges, so the scaled reference range gives the scaled width.
    UpdateBinWidths();
    m_bIntensityRangeComputed = true;
    return true;
}

// Applies the member ranges, widths, bin count and PDF type to one sample.
void kvrMetricMIBase::EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test,
                                               long double ref, long double weight) const
{
    AccumulateExtended(N, hist, L, m_iNumberOfHistogramBins, m_iPDFType, test, ref, weight, m_sIntensityRangeTest,
                       m_sIntensityRangeRef, m_fBinWidthTest, m_fBinWidthRef, *this);
}

int kvrMetricMIBase::ComputeHistogramFromPDF4D(long double*& hist, long double& N, float fromX, float toX, float fromY,
                                               float toY, float fromZ, float toZ, float fromT, float toT)
{
    // Unused axes become a single plane at 0 with interval 1, so the walk checks pass; the
    // interval is changed in the member and stays changed.
    if (m_iDimension < 4)
    {
        fromT = toT = 0.0f;
        m_fSamplingInterval[3] = 1.0f;
    }
    if (m_iDimension < 3)
    {
        fromZ = toZ = 0.0f;
        m_fSamplingInterval[2] = 1.0f;
    }
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    const int L = GetLengthOfHistogramDim();
    // A histogram allocated here is owned by the caller and freed with delete[]. It and N are
    // zeroed before any check, so an error leaves an empty histogram.
    if (hist == nullptr)
        hist = new long double[static_cast<size_t>(L) * L];
    N = 0;
    for (int k = 0; k < L * L; ++k)
        hist[k] = 0;
    // The widths come from the ranges computed just above, so they can only be checked after that
    // step.
    if (m_pImageTest == nullptr || m_pImageRef == nullptr || m_pImageModelingTest == nullptr ||
        m_pImageModelingRef == nullptr || m_pImageTest->IsEmpty() || m_pImageRef->IsEmpty() ||
        !(m_fBinWidthTest > 0) || !(m_fBinWidthRef > 0))
    {
        std::cerr << "error: mutual information needs both images, both models and valid intensity ranges\n";
        return 0;
    }
    const float from[4] = {fromX, fromY, fromZ, fromT};
    const float to[4] = {toX, toY, toZ, toT};
    for (int i = 0; i < 4; ++i)
    {
        if (!WalkableAxis(from[i], to[i], m_fSamplingInterval[i]))
        {
            std::cerr << "error: sampling region of the test image can not be walked on axis " << i << "\n";
            return 0;
        }
    }
    // Reference values in the units of the reference range.
    const float scale = m_fRefStoreScale;
    // Every sample has weight 1, and the return value is the sample count from the walk.
    return WalkRegionGeneral(from, to, m_fSamplingInterval,
                             [&](float tv, float r) { EvaluateOnJointHistogram(N, hist, L, tv, r * scale, 1); });
}

// Standalone measure for a pixel-aligned pair. It ignores the member ranges and scale, uses each
// image's own [min, max + 1) with the current bin count and PDF type, and changes no member.
float kvrMetricMIBase::ComputeMIValueFromAlignedImagePair(const kvrImageDataT<short>& test,
                                                          const kvrImageDataT<short>& ref,
                                                          const kvrImageDataT<short>* mask) const
{
    const int B = m_iNumberOfHistogramBins;
    if (B < 1 || test.IsEmpty() || ref.IsEmpty())
        return 0;
    const std::int64_t n = test.GetNumberOfPixels();
    if (ref.GetNumberOfPixels() != n || (mask && !mask->IsEmpty() && mask->GetNumberOfPixels() != n))
    {
        std::cerr << "error: aligned image pair and mask must have the same number of pixels\n";
        return 0;
    }
    const bool useMask = mask && !mask->IsEmpty();
    // "maximum + 1" in int: no wrap at 32767.
    int rangeT[2] = {test.GetPixelGreyscaleMin(), test.GetPixelGreyscaleMax() + 1};
    int rangeR[2] = {ref.GetPixelGreyscaleMin(), ref.GetPixelGreyscaleMax() + 1};
    const long double LB = B;
    const float widthT = static_cast<float>((static_cast<long double>(rangeT[1]) - rangeT[0]) / LB);
    const float widthR = static_cast<float>((static_cast<long double>(rangeR[1]) - rangeR[0]) / LB);
    const int L = GetLengthOfHistogramDim();
    std::vector<long double> h(static_cast<size_t>(L) * L, 0.0L);
    long double N = 0;
    const short* pt = test.GetImageData();
    const short* pr = ref.GetImageData();
    const short* pm = useMask ? mask->GetImageData() : nullptr;
    for (std::int64_t k = 0; k < n; ++k)
    {
        // A mask pixel of 0 excludes its pair; any other value includes it.
        if (pm && pm[k] == 0)
            continue;
        AccumulateExtended(N, h.data(), L, B, m_iPDFType, pt[k], pr[k], 1, rangeT, rangeR, widthT, widthR, *this);
    }
    return static_cast<float>(ComputeMIValue(h.data(), N));
}

// Swaps in the given mask, so the ROI and the walk use it, and restores the previous mask before
// returning.
int kvrMetricMIBase::ComputeHistogramMaskRegionOnTest(kvrImageDataT<short>* mask, long double*& hist,
                                                      long double& N)
{
    const int L = GetLengthOfHistogramDim();
    if (hist == nullptr)
        hist = new long double[static_cast<size_t>(L) * L]();
    kvrImageDataT<short>* saved = m_pMaskImageTest;
    m_pMaskImageTest = mask;
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    int count = 0;
    if (GetInnerRoiTest(from, to))
    {
        if (!m_bIntensityRangeComputed)
            PreComputeImageGraylevel();
        // This call zeroes the histogram and N itself before filling them.
        count = ComputeHistogramFromPDF4D(hist, N, from[0], to[0], from[1], to[1], from[2], to[2], from[3], to[3]);
    }
    m_pMaskImageTest = saved;
    return count;
}

// Same pass as ComputeHistogramMaskRegionOnTest but with the current test mask; it also rejects
// dimensions outside 2..4.
int kvrMetricMIBase::ComputeHistogram(long double*& hist, long double& N)
{
    const int L = GetLengthOfHistogramDim();
    if (hist == nullptr)
        hist = new long double[static_cast<size_t>(L) * L];
    for (int k = 0; k < L * L; ++k)
        hist[k] = 0;
    N = 0;
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return 0;
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    if (m_iDimension < 2 || m_iDimension > 4)
    {
        std::cerr << "error: Compute MI , unidentified dimension:" << m_iDimension << "\n";
        return 0;
    }
    return ComputeHistogramFromPDF4D(hist, N, from[0], to[0], from[1], to[1], from[2], to[2], from[3], to[3]);
}

int kvrMetricMIBase::AddHistogram(long double* hist, const long double* other, float weight) const
{
    const int L = GetLengthOfHistogramDim();
    for (int k = 0; k < L * L; ++k)
        hist[k] += other[k] * weight;
    return L * L;
}

int kvrMetricMIBase::GetAddHistogram(long double* out, const long double* a, const long double* b, float wa,
                                     float wb) const
{
    const int L = GetLengthOfHistogramDim();
    // Each cell is read before the same cell is written, so out may be the same array as a or b.
    for (int k = 0; k < L * L; ++k)
        out[k] = a[k] * wa + b[k] * wb;
    return L * L;
}

namespace
{

// Process-wide count over every metric object and thread; it only counts, so relaxed ordering is
// enough.
std::atomic<long long> g_emptyHistograms{0};

void NoteEmptyHistogram(long double N)
{
    g_emptyHistograms.fetch_add(1, std::memory_order_relaxed);
    if (glbVerboseOutput > 1)
        std::cout << "debug: an evaluation found no sample (total frequency " << static_cast<double>(N) << ")\n";
}

} // namespace

// Reads and resets in one atomic step, so each empty evaluation is reported once.
long long kvrMetricMIBase::TakeEmptyHistogramCount() { return g_emptyHistograms.exchange(0); }

// Returns -1 for missing inputs or an empty ROI, 0 for a bad bin count, a bad dimension or no
// sample, and otherwise the count from the histogram step.
int kvrMetricMIBase::ComputeConstanceForGradient()
{
    if (m_iNumberOfHistogramBins < 1)
    {
        std::cerr << "error: number of histogram bins must be at least 1\n";
        return 0;
    }
    // Bin widths follow the current bin count even when the ranges are not recomputed below.
    UpdateBinWidths();
    const int L = GetLengthOfHistogramDim();
    // The histogram and total are cleared before any early return, so a failed pass leaves a zero
    // total and the derivative then outputs zeros.
    ResetJointHistogram(L);
    if (!ReportMissingInputs("mutual information metric"))
        return -1;
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    if (!GetInnerRoiTest(from, to))
        return -1;
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    if (glbVerboseOutput > 1)
        std::cout << "debug: roi on test is (" << from[0] << "," << from[1] << "," << from[2] << ") to (" << to[0]
                  << "," << to[1] << "," << to[2] << ")\n";
    if (m_iDimension < 2 || m_iDimension > 4)
    {
        std::cerr << "error: Compute MI , unidentified dimension:" << m_iDimension << "\n";
        return 0;
    }
    ComputeHistogramFromPDF4D(m_pJointHistogram, m_ldTotalFrequency, from[0], to[0], from[1], to[1], from[2], to[2],
                              from[3], to[3]);
    if (glbVerboseOutput > 1)
        std::cout << "debug: \t finish computing global PDF\n";
    if (!(m_ldTotalFrequency > 0))
    {
        NoteEmptyHistogram(m_ldTotalFrequency);
        return 0;
    }
    // The ranges, histogram and total used here are the ones the derivative later reads.
    return ComputeConstanceForGradientUsingHistogram(m_pJointHistogram, m_ldTotalFrequency);
}

// Keeps the joint histogram's entropies, MI and NMI, and for every row, column and cell the
// derivative constant and probability that EvaluateOnPixelTargetToSourceDerivative reads.
int kvrMetricMIBase::ComputeConstanceForGradientUsingHistogram(const long double* hist, long double N)
{
    if (!(N > 0) || hist == nullptr)
    {
        NoteEmptyHistogram(N);
        return 0;
    }
    const int L = GetLengthOfHistogramDim();
    const size_t LL = static_cast<size_t>(L) * L;
    // The arrays are kept between calls of the same length; m_iPerBinLength records that length,
    // and the derivative checks it.
    if (m_iPerBinLength != L)
    {
        // The histogram length changed (bins or estimate): re-size every per-bin array.
        delete[] m_pConstJoint;
        delete[] m_pConstTest;
        delete[] m_pConstRef;
        delete[] m_pProbJoint;
        delete[] m_pProbTest;
        delete[] m_pProbRef;
        m_pConstJoint = new long double[LL];
        m_pConstTest = new long double[static_cast<size_t>(L)];
        m_pConstRef = new long double[static_cast<size_t>(L)];
        m_pProbJoint = new long double[LL];
        m_pProbTest = new long double[static_cast<size_t>(L)];
        m_pProbRef = new long double[static_cast<size_t>(L)];
        m_iPerBinLength = L;
    }
    // Marginal arrays are cleared because takeCount leaves the constant of an empty row or column
    // untouched.
    for (int k = 0; k < L; ++k)
    {
        m_pConstTest[k] = 0;
        m_pConstRef[k] = 0;
        m_pProbTest[k] = 0;
        m_pProbRef[k] = 0;
    }
    long double HT = 0, HR = 0, HJ = 0;
    m_ldNMI = 0;
    const long double lnN = std::log(N);
    // c + ln f equals 1 + ln(f / N), the derivative of p ln p at the bin's probability p.
    const long double c = 1 - lnN;
    // On all threads: the row and column sums (each in its cells' order), and
    // the cells' logarithms, constants (0 for an empty cell), probabilities
    // and entropy terms. The terms are then added in order, as
    // AddEntropyTerm adds them one by one.
    if (m_entropyTerms.size() < LL + 2 * static_cast<size_t>(L))
        m_entropyTerms.resize(LL + 2 * static_cast<size_t>(L));
    // The buffer only grows and is reused: one term per cell, followed by L row sums and L column
    // sums.
    long double* terms = m_entropyTerms.data();
    long double* rowSums = terms + LL;
    long double* columnSums = rowSums + L;
    // Tasks 0..groups-1 take fixed blocks of cells, task groups the row sums and task groups + 1
    // the column sums; each task writes only its own cells or its own sum array.
    const int groups = kvr::FixedBlockCount(static_cast<std::int64_t>(LL), 256, 16);
    kvr::ParallelFor(groups + 2, [&](std::int64_t g) {
        if (g == groups)
        {
            for (int i = 0; i < L; ++i)
                rowSums[i] = SumOfCounts(hist + i * L, L, 1);
            return;
        }
        if (g == groups + 1)
        {
            for (int j = 0; j < L; ++j)
                columnSums[j] = 0;
            // Columns are summed row by row, the same order as SumOfCounts with step L, so the
            // sums match HistogramEntropies.
            for (int i = 0; i < L; ++i)
                for (int j = 0; j < L; ++j)
                    columnSums[j] += hist[i * L + j];
            return;
        }
        const std::int64_t first = kvr::FixedBlockBegin(static_cast<int>(g), groups, static_cast<std::int64_t>(LL));
        const std::int64_t end = kvr::FixedBlockBegin(static_cast<int>(g) + 1, groups, static_cast<std::int64_t>(LL));
        for (std::int64_t k = first; k < end; ++k)
        {
            long double term = 0, lf = 0;
            // An empty cell keeps constant 0 and term 0.
            m_pConstJoint[k] = AddEntropyTerm(hist[k], lnN, term, lf) ? c + lf : 0;
            terms[k] = term;
            // (An empty cell divided by N > 0 is itself.)
            m_pProbJoint[k] = hist[k] == 0 ? hist[k] : hist[k] / N;
        }
    });
    // A count f: its entropy term into H, its gradient constant c + ln f (left
    // at 0 for an empty count) and its probability f / N.
    const auto takeCount = [&](long double f, long double& H, long double& constant, long double& probability) {
        long double lf = 0;
        if (AddEntropyTerm(f, lnN, H, lf))
            constant = c + lf;
        probability = f / N;
    };
    // Rows are test bins and columns are reference bins, the same layout the accumulation writes.
    for (int i = 0; i < L; ++i)
        takeCount(rowSums[i], HT, m_pConstTest[i], m_pProbTest[i]);
    HT /= N;
    for (int j = 0; j < L; ++j)
        takeCount(columnSums[j], HR, m_pConstRef[j], m_pProbRef[j]);
    HR /= N;
    // Adding the stored terms serially in index order makes HJ independent of how the blocks ran,
    // and equal to the sum HistogramEntropies forms.
    for (size_t k = 0; k < LL; ++k)
        if (hist[k] > 0)
            HJ += terms[k];
    HJ /= N;
    m_ldEntropyTest = HT;
    m_ldEntropyRef = HR;
    m_ldEntropyJoint = HJ;
    m_ldMI = HT + HR - HJ;
    // NMI was reset to 0 above, so it stays 0 when the joint entropy is 0.
    if (HJ != 0)
        m_ldNMI = (HT + HR) / HJ;
    if (glbVerboseOutput > 1)
        std::cout << "debug: ComputeConstanceForGradient -- EntropyT :" << static_cast<double>(HT)
                  << " EntropyR:" << static_cast<double>(HR) << " EntropyJ:" << static_cast<double>(HJ)
                  << " TotalFreq:" << static_cast<double>(N) << "\n";
    // With the unit weights the histogram walk uses, this is the number of samples.
    return static_cast<int>(N);
}

// Derivative of the chosen measure at one sample with respect to the reference position, through
// the reference gradient. It needs the per-bin constants of a gradient pass with the same
// histogram length; otherwise the output stays zero.
void kvrMetricMIBase::EvaluateOnPixelTargetToSourceDerivative(long double* out, int length, const float* testWorld,
                                                              const float* refWorld,
                                                              kvrImageModelingBaseT<short, float>* testModel,
                                                              kvrImageModelingBaseT<short, float>* refModel) const
{
    if (out == nullptr || testWorld == nullptr || refWorld == nullptr)
        return;
    if (testModel == nullptr)
        testModel = m_pImageModelingTest;
    if (refModel == nullptr)
        refModel = m_pImageModelingRef;
    // Only the first min(dimension, 4, length) outputs are written.
    const int n = std::min(std::min(m_iDimension, 4), length);
    for (int d = 0; d < n; ++d)
        out[d] = 0;
    if (!(m_ldTotalFrequency > 0))
        return;
    const int L = GetLengthOfHistogramDim();
    // m_iPerBinLength must equal L, so constants from a pass with another bin count or estimate
    // are never read.
    if (testModel == nullptr || refModel == nullptr || testModel->GetImage() == nullptr ||
        refModel->GetImage() == nullptr || m_iPerBinLength != L || m_pConstJoint == nullptr ||
        !(m_fBinWidthTest > 0) || !(m_fBinWidthRef > 0))
        return;
    float pt[4] = {testWorld[0], testWorld[1], testWorld[2], testWorld[3]};
    float pr[4] = {refWorld[0], refWorld[1], refWorld[2], refWorld[3]};
    // Each point goes to the image coordinates of its own model's image before sampling.
    testModel->GetImage()->WorldToImage(pt);
    refModel->GetImage()->WorldToImage(pr);
    // Plain reference bins are flat between edges, so their derivative is zero.
    if (!kvr::ParzenOnReference(m_iPDFType))
    {
        for (int d = 0; d < std::min(length, 4); ++d)
            out[d] = 0;
        return;
    }
    float t = testModel->GetPixelFloatValueWithCheck(pt[0], pt[1], pt[2], pt[3]);
    float r = refModel->GetPixelFloatValueWithCheck(pr[0], pr[1], pr[2], pr[3]);
    float g[4] = {0, 0, 0, 0};
    refModel->GetPixelGradient(g, pr[0], pr[1], pr[2], pr[3]);
    // The reference value and its gradient in the units of the reference range.
    r *= m_fRefStoreScale;
    for (int d = 0; d < 4; ++d)
        g[d] *= m_fRefStoreScale;
    // Bounding comes after scaling, since the reference range is held in scaled units.
    IntensityBoundBk(t, m_sIntensityRangeTest);
    IntensityBoundBk(r, m_sIntensityRangeRef);
    const int B = m_iNumberOfHistogramBins;
    const float ft = (t - m_sIntensityRangeTest[0]) / m_fBinWidthTest;
    const float fr = (r - m_sIntensityRangeRef[0]) / m_fBinWidthRef;
    // The +1 shift matches the histogram layout. Example: ft = 10.3 gives i = 11 and dt = 0.3, so
    // rows i + a cover 10..13, the rows accumulation fills for bin 10. Clamping to 1..B keeps
    // every offset inside L.
    int i = static_cast<int>(ft + 1), j = static_cast<int>(fr + 1);
    i = i < 1 ? 1 : (i > B ? B : i);
    j = j < 1 ? 1 : (j > B ? B : j);
    const float dt = ft - (i - 1);
    const float dr = fr - (j - 1);
    const bool windowTest = kvr::ParzenOnTest(m_iPDFType);
    float Bt[4], Dr[4];
    // Test weights match the accumulation; the reference axis uses the spline derivative because
    // only the reference value moves with position.
    for (int a = -1; a <= 2; ++a)
    {
        Bt[a + 1] = windowTest ? kvr::BSpline(dt - a) : (a == 0 ? 1.0f : 0.0f);
        Dr[a + 1] = kvr::BSplineDerivative(dr - a);
    }
    long double SJ = 0, ST = 0, SR = 0;
    for (int a = -1; a <= 2; ++a)
        for (int b = -1; b <= 2; ++b)
        {
            // The per-sample factor in single precision; the sums over the
            // extended-precision bin constants in extended precision.
            const long double u = Bt[a + 1] * Dr[b + 1];
            SJ += u * m_pConstJoint[L * (i + a) + j + b];
            ST += u * m_pConstTest[i + a];
            SR += u * m_pConstRef[j + b];
        }
    // A reference change of one bin width moves the bin position by one, and each probability is a
    // count divided by N, hence the division by width times N.
    const long double s = static_cast<long double>(m_fBinWidthRef) * m_ldTotalFrequency;
    for (int d = 0; d < n; ++d)
    {
        // Negative because each entropy is a sum of -p ln p.
        const long double k = -static_cast<long double>(g[d]) / s;
        const long double sj = SJ * k, st = ST * k, sr = SR * k;
        // For NMI = (HT + HR) / HJ the quotient rule gives (d(HT + HR) - NMI dHJ) / HJ, which is
        // the second branch; every other MI type takes that branch too.
        if (m_iMIType == kvr::MIType_MutualInformation)
            out[d] = st + sr - sj;
        else
            out[d] = m_ldEntropyJoint != 0 ? (st + sr - m_ldNMI * sj) / m_ldEntropyJoint : 0;
    }
}
