/*
 * Joint-entropy metric between a test and a reference image of shorts. Setting the images scans
 * each whole image once for its intensity range, and those ranges fix the bin widths. GetValue
 * walks the inner test region and counts sample pairs into a B×B joint histogram. From the
 * histogram it forms the two marginal entropies and the joint entropy, and returns the negated
 * joint entropy. The histogram buffer exists only during one GetValue call; cloning, printing and
 * stream reading carry the bin count beyond the base metric state.
 */
#include "kvrMetricJE.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "kvrConsole.h"
#include "kvrMetricMIBase.h"
#include "kvrTextUtils.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeJE = "_JE_";

// Entropy -sum p ln p of counts with total T, p = count / T.
long double EntropyOfCounts(const std::vector<std::int64_t>& counts, long double T)
{
    long double h = 0;
    for (std::int64_t c : counts)
        if (c > 0)
        {
            const long double p = static_cast<long double>(c) / T;
            h -= p * std::log(p);
        }
    return h;
}

// Smallest value and the largest value + 1 of a whole image.
void IntensityRangeOf(const kvrImageDataT<short>& image, int& from, int& to)
{
    const std::int64_t n = image.GetNumberOfPixels();
    const short* data = image.GetImageData();
    // An empty or unset image yields the range 0..1, which keeps the bin width positive.
    if (n <= 0 || data == nullptr)
    {
        from = 0;
        to = 1;
        return;
    }
    int lo = data[0], hi = data[0];
    for (std::int64_t k = 1; k < n; ++k)
    {
        if (data[k] < lo)
            lo = data[k];
        if (data[k] > hi)
            hi = data[k];
    }
    from = lo;
    // The upper bound is one past the maximum; a maximum of 4095 gives 4096.
    to = hi + 1;
}
} // namespace

kvrMetricJE::kvrMetricJE()
    : m_iJENumberOfBins(64), m_sJETestFrom(0), m_sJETestTo(4095), m_sJERefFrom(0), m_sJERefTo(4095),
      m_fJEEntropyTest(0), m_fJEEntropyRef(0), m_fJEEntropyJoint(0), m_pJEHistogram(nullptr)
{
}

kvrMetricJE::~kvrMetricJE()
{
    delete[] m_pJEHistogram;
    m_pJEHistogram = nullptr;
}

std::string kvrMetricJE::GetMetricType() const { return kTypeJE; }

// Base state is always copied, but the bin count only when the target is another object whose type
// string contains the joint-entropy tag.
kvrMetricBase* kvrMetricJE::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricJE();
    kvrMetricBase::CloneTo(target);
    if (target == this || target->GetMetricType().find(kTypeJE) == std::string::npos)
        return target;
    static_cast<kvrMetricJE*>(target)->SetNumberOfHistogramBins(m_iJENumberOfBins);
    return target;
}

bool kvrMetricJE::SetNumberOfHistogramBins(int bins)
{
    // An out-of-range count is rejected and the previous count is kept.
    if (bins < 1 || bins > kvrMetricMIBase::kMaxHistogramBins)
    {
        std::cerr << "error: joint entropy number of histogram bins " << bins << " is not within 1.."
                  << kvrMetricMIBase::kMaxHistogramBins << "\n";
        return false;
    }
    m_iJENumberOfBins = bins;
    return true;
}

bool kvrMetricJE::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    kvrMetricBase::SetImage(test, ref);
    if (glbVerboseOutput > 0)
        std::cout << "success: pre-compute image gray level!\n";
    // Returns false when either image is null, and then the previous ranges stay.
    return PreComputeImageGraylevel();
}

bool kvrMetricJE::PreComputeImageGraylevel()
{
    if (m_pImageTest == nullptr || m_pImageRef == nullptr)
        return false;
    IntensityRangeOf(*m_pImageTest, m_sJETestFrom, m_sJETestTo);
    IntensityRangeOf(*m_pImageRef, m_sJERefFrom, m_sJERefTo);
    return true;
}

// With from 0, width 64 and 64 bins, 130 gives f ≈ 2.03 and bin 2, 4095 gives f ≈ 63.98 and bin
// 63, and −5 gives bin 0.
int kvrMetricJE::BinIndex(float v, int from, float width, int bins)
{
    const float f = (v - static_cast<float>(from)) / width;
    // Truncation toward zero, with values outside the range (or not a
    // number) clamped to the end bins.
    if (!(f >= 1.0f))
        return 0;
    if (f >= static_cast<float>(bins - 1))
        return bins - 1;
    return static_cast<int>(f);
}

int kvrMetricJE::ComputeHistogramFromPDF4D(float*& hist, float& total, float fromX, float toX, float fromY, float toY,
                                           float fromZ, float toZ, float fromT, float toT)
{
    // total is zeroed first so every early return reports no samples; hist must already hold B×B
    // floats.
    total = 0;
    const int B = m_iJENumberOfBins;
    if (hist == nullptr || B < 1)
        return 0;
    if (!ReportMissingInputs("joint entropy metric"))
        return 0;
    const float from[4] = {fromX, fromY, fromZ, fromT};
    const float to[4] = {toX, toY, toZ, toT};
    float step[4];
    if (!GetCheckedWalkSteps(from, to, step, "joint entropy"))
        return 0;
    // Widths come from the ranges found by PreComputeImageGraylevel, or from the 0..4095
    // constructor defaults if it has not run.
    const float wt = static_cast<float>(m_sJETestTo - m_sJETestFrom) / static_cast<float>(B);
    const float wr = static_cast<float>(m_sJERefTo - m_sJERefFrom) / static_cast<float>(B);
    // Counted exactly, so that cells and totals beyond 2^24 samples do not
    // stall as single-precision sums would.
    std::vector<std::int64_t> counts(static_cast<size_t>(B) * B, 0);
    const int n = WalkRegionGeneral(from, to, step, [&](float s, float r) {
        const int it = BinIndex(s, m_sJETestFrom, wt, B);
        const int ir = BinIndex(r, m_sJERefFrom, wr, B);
        // Rows index the test bin and columns the reference bin.
        ++counts[static_cast<size_t>(B) * it + ir];
    });
    for (size_t k = 0; k < counts.size(); ++k)
        hist[k] = static_cast<float>(counts[k]);
    total = static_cast<float>(n);
    return n;
}

int kvrMetricJE::GetValue(long double& value)
{
    value = 0;
    const int B = m_iJENumberOfBins;
    delete[] m_pJEHistogram;
    // The buffer is allocated and zeroed on each call at the current bin count, so a count changed
    // between calls takes effect.
    m_pJEHistogram = new float[static_cast<size_t>(B) * B]();
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    GetInnerRoiTest(from, to);
    float total = 0;
    const int n = ComputeHistogramFromPDF4D(m_pJEHistogram, total, from[0], to[0], from[1], to[1], from[2], to[2],
                                            from[3], to[3]);
    if (n > 0)
    {
        // Entropies from the cell counts (exact integers up to 2^24 in the
        // float histogram; the totals of rows and columns are formed exactly).
        std::vector<std::int64_t> cells(static_cast<size_t>(B) * B), rows(B, 0), cols(B, 0);
        for (int i = 0; i < B; ++i)
            for (int j = 0; j < B; ++j)
            {
                const std::int64_t c = static_cast<std::int64_t>(m_pJEHistogram[static_cast<size_t>(B) * i + j]);
                cells[static_cast<size_t>(B) * i + j] = c;
                rows[i] += c;
                cols[j] += c;
            }
        // Every entropy divides by the walk's sample count n, which equals the sum of all cells.
        const long double T = n;
        m_fJEEntropyTest = static_cast<float>(EntropyOfCounts(rows, T));
        m_fJEEntropyRef = static_cast<float>(EntropyOfCounts(cols, T));
        const long double joint = EntropyOfCounts(cells, T);
        m_fJEEntropyJoint = static_cast<float>(joint);
        // The negated joint entropy is taken from its float copy, so a more concentrated joint
        // histogram gives a larger value.
        value = -static_cast<long double>(m_fJEEntropyJoint);
    }
    else
    {
        m_fJEEntropyTest = m_fJEEntropyRef = m_fJEEntropyJoint = 0;
    }
    // Freed again, so the member is null between calls.
    delete[] m_pJEHistogram;
    m_pJEHistogram = nullptr;
    return n > 0 ? n : 0;
}

std::string kvrMetricJE::GetPrintString() const
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "#number of histogtrambin#\n%i\n", m_iJENumberOfBins);
    return kvrMetricBase::GetPrintString() + buffer;
}

// Reads the base fields first and then one integer as the bin count, the same order GetPrintString
// writes them; a bad count fails in SetNumberOfHistogramBins.
bool kvrMetricJE::SetMetricFromStream(std::ifstream& stream)
{
    if (!kvrMetricBase::SetMetricFromStream(stream))
        return false;
    char buffer[1024];
    int bins = 0;
    if (!kvr::ScanInteger(stream, buffer, 1024, bins))
    {
        std::cerr << "error: read kvrMetricJE stream error!\n";
        return false;
    }
    return SetNumberOfHistogramBins(bins);
}
