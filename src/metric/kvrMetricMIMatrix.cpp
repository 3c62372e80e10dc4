#include "kvrMetricMIMatrix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "kvrGradientBase.h"
#include "kvrParallel.h"
#include "kvrTransformAffine.h"
#include "kvrUtil.h"

namespace
{
const char* kTypeMIMatrix = "_MI_MATRIX_";

// A stored 16-bit value brought into [from, last] as IntensityBound does, as
// an entry of the histogram's bin tables.
inline int HistogramTableEntry(int v, int from, int last)
{
    return (v < from ? from : (v >= last ? last : v)) - from;
}
} // namespace

kvrMetricMIMatrix::kvrMetricMIMatrix()
    : m_bDirectSamplingEnabled(true), m_bPassWithGradient(false), m_bLastPassDirect(false)
{
}

kvrMetricMIMatrix::~kvrMetricMIMatrix() {}

kvrMetricBase* kvrMetricMIMatrix::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricMIMatrix();
    return kvrMetricMIBase::CloneTo(target);
}

std::string kvrMetricMIMatrix::GetMetricType() const { return kvrMetricMIBase::GetMetricType() + kTypeMIMatrix; }

bool kvrMetricMIMatrix::CanUseDirectSampling() const { return true; }

template <bool Weighted, class V, class Cell>
inline void kvrMetricMIMatrix::AccumulateSample(long double& N, Cell* hist, int L, V t, V r,
                                                const long double& weight) const
{
    long double lt = t, lr = r;
    IntensityBound(lt, m_sIntensityRangeTest);
    IntensityBound(lr, m_sIntensityRangeRef);
    const int B = m_iNumberOfHistogramBins;
    // Bin coordinates in single precision.
    const float ft = static_cast<float>((lt - m_sIntensityRangeTest[0]) / m_fBinWidthTest);
    const float fr = static_cast<float>((lr - m_sIntensityRangeRef[0]) / m_fBinWidthRef);
    int it = static_cast<int>(ft), ir = static_cast<int>(fr);
    it = it < 0 ? 0 : (it > B - 1 ? B - 1 : it);
    ir = ir < 0 ? 0 : (ir > B - 1 ? B - 1 : ir);
    if (Weighted)
        N += weight;
    else
        N += 1;
    if (!kvr::ParzenOnReference(m_iPDFType))
    {
        if (Weighted)
            AddToCell(hist[L * it + ir], weight);
        else
            AddToCell(hist[L * it + ir], 1);
        return;
    }
    const float dt = ft - static_cast<float>(it);
    const float dr = fr - static_cast<float>(ir);
    const bool windowTest = kvr::ParzenOnTest(m_iPDFType);
    float bt[4], br[4];
    for (int a = 0; a < 4; ++a)
    {
        bt[a] = windowTest ? kvr::BSplinei(a - 1, dt) : (a == 1 ? 1.0f : 0.0f);
        br[a] = kvr::BSplinei(a - 1, dr);
    }
    for (int a = 0; a < 4; ++a)
    {
        Cell* row = hist + L * (it + a) + ir;
        for (int b = 0; b < 4; ++b)
        {
            // weight formed in single precision
            if (Weighted)
                AddToCell(row[b], bt[a] * br[b] * static_cast<float>(weight));
            else
                AddToCell(row[b], bt[a] * br[b]);
        }
    }
}

void kvrMetricMIMatrix::BinTable::Update(Kind k, const int* range, float binWidth, int numberOfBins, int pdfType,
                                         bool window)
{
    if (k == kind && range[0] == from && range[1] == to && binWidth == width && numberOfBins == bins &&
        pdfType == pdf && window == windowed && !index.empty())
        return;
    kind = k;
    windowed = window;
    from = range[0];
    to = range[1];
    width = binWidth;
    bins = numberOfBins;
    pdf = pdfType;
    const int n = to > from ? to - from : 0;
    index.assign(static_cast<size_t>(n), 0);
    factor.assign(static_cast<size_t>(n) * 4, 0.0f);
    const int B = bins;
    for (int v = 0; v < n; ++v)
    {
        float* w = &factor[static_cast<size_t>(v) * 4];
        if (kind == kHistogram)
        {
            // AccumulateSample: the intensity (a float of a 16-bit value) in
            // extended precision, the bin coordinate in single precision.
            const long double lt = static_cast<float>(from + v);
            const float ft = static_cast<float>((lt - from) / width);
            int i = static_cast<int>(ft);
            i = i < 0 ? 0 : (i > B - 1 ? B - 1 : i);
            index[static_cast<size_t>(v)] = i;
            const float d = ft - static_cast<float>(i);
            for (int a = 0; a < 4; ++a)
                w[a] = windowed ? kvr::BSplinei(a - 1, d) : (a == 1 ? 1.0f : 0.0f);
        }
        else
        {
            // The gradient: everything in single precision.
            const float tv = static_cast<float>(from + v);
            const float ft = (tv - static_cast<float>(from)) / width;
            int i = static_cast<int>(ft);
            i = i < 0 ? 0 : (i > B - 1 ? B - 1 : i);
            index[static_cast<size_t>(v)] = i;
            const float d = ft - static_cast<float>(i);
            for (int b = 0; b < 4; ++b)
                w[b] = kind == kGradientValue
                           ? (windowed ? kvr::BSpline(d - static_cast<float>(b - 1)) : (b == 1 ? 1.0f : 0.0f))
                           : kvr::BSplineDerivative(d - static_cast<float>(b - 1));
        }
    }
}

void kvrMetricMIMatrix::AccumulateTabulated(SplitCell* hist, int L, const int* t, const int* r, int n) const
{
    const int* indexT = m_tableTest.index.data();
    const int* indexR = m_tableRef.index.data();
    if (!kvr::ParzenOnReference(m_iPDFType))
    {
        for (int s = 0; s < n; ++s)
            AddToCell(hist[L * indexT[t[s]] + indexR[r[s]]], 1);
        return;
    }
    const float* factorT = m_tableTest.factor.data();
    const float* factorR = m_tableRef.factor.data();
    const bool windowTest = m_tableTest.windowed;
    // The samples' 16 weights (single-precision products), formed in one
    // loop over the samples before they are added in extended precision.
    // (Four products at a time: each lane is one single-precision product.)
    typedef float Four __attribute__((vector_size(16)));
    float weight[kAccumulateBatch][16];
    for (int s = 0; s < n; ++s)
    {
        const float* wt = factorT + 4 * t[s];
        Four br;
        std::memcpy(&br, factorR + 4 * r[s], sizeof(br));
        for (int a = 0; a < 4; ++a)
        {
            const Four w = br * wt[a];
            std::memcpy(weight[s] + 4 * a, &w, sizeof(w));
        }
    }
    for (int first = 0; first < n;)
    {
        // The run of samples that share the first one's bins.
        const int it = indexT[t[first]], ir = indexR[r[first]];
        int end = first + 1;
        while (end < n && indexT[t[end]] == it && indexR[r[end]] == ir)
            ++end;
        // Plain bins on the test axis: the other three rows' weights are 0.
        for (int a = windowTest ? 0 : 1; a < (windowTest ? 4 : 2); ++a)
        {
            SplitCell* row = hist + L * (it + a) + ir;
            long double h0 = CellValue(row[0]), h1 = CellValue(row[1]), h2 = CellValue(row[2]),
                        h3 = CellValue(row[3]);
            for (int s = first; s < end; ++s)
            {
                const float* w = weight[s] + 4 * a;
                h0 += w[0];
                h1 += w[1];
                h2 += w[2];
                h3 += w[3];
            }
            StoreCell(row[0], h0);
            StoreCell(row[1], h1);
            StoreCell(row[2], h2);
            StoreCell(row[3], h3);
        }
        first = end;
    }
}

void kvrMetricMIMatrix::EvaluateOnJointHistogram(long double& N, long double* hist, int L, long double test,
                                                 long double ref, long double weight) const
{
    // Unit weights take the single-precision intensities of the pixel pass.
    if (weight == 1)
        AccumulateSample<false>(N, hist, L, static_cast<float>(test), static_cast<float>(ref), weight);
    else
        AccumulateSample<true>(N, hist, L, test, ref, weight);
}

int kvrMetricMIMatrix::ComputeConstanceForGradient()
{
    if (!ReportMissingInputs("mutual information metric"))
        return 0;
    ResampleTestImagesSpacingPhysIntervel();
    CropTestImageToROIorMaskTest();
    // The preparation replaces the test image; a crop may leave none of it.
    if (!ReportMissingInputs("mutual information metric"))
        return 0;
    if (m_iDimension < 1 || m_iDimension > 4)
    {
        std::cerr << "error: Compute MI , unidentified dimension:" << m_iDimension << "\n";
        return 0;
    }
    if (m_iNumberOfHistogramBins < 1)
    {
        std::cerr << "error: number of histogram bins must be at least 1\n";
        return 0;
    }
    for (int i = 0; i < m_iDimension && i < 4; ++i)
    {
        if (m_pImageTest->GetImageSpacing()[i] != m_fSamplingPhysical[i] && m_pImageTest->GetImageSize()[i] > 1)
        {
            std::cerr << "error: the test image can not be brought to the sampling spacing " << m_fSamplingPhysical[i]
                      << " on axis " << i << "\n";
            return 0;
        }
    }
    if (!PrepareWorkImages())
        return 0;
    m_bHasPreComputeTransformToWorld = false;
    if (!m_bIntensityRangeComputed)
        PreComputeImageGraylevel();
    const int L = GetLengthOfHistogramDim();
    UpdateBinWidths();
    ResetJointHistogram(L);
    long double N = 0;

    // The histogram takes the stored 16-bit reference value. Each block of
    // the pass fills its own histogram; they are added in block order.
    long double* hist = m_pJointHistogram;
    const int blocks = PassBlockCount(BlockLimit(L));
    ReserveBlocks(blocks, L);
    // The tables need non-empty ranges (ranges never computed stay empty).
    m_bLastPassDirect = m_bDirectSamplingEnabled && CanUseDirectSampling() &&
                        DirectPixelPassApplies(m_bPassWithGradient) &&
                        m_sIntensityRangeTest[1] > m_sIntensityRangeTest[0] &&
                        m_sIntensityRangeRef[1] > m_sIntensityRangeRef[0];
    if (m_bLastPassDirect)
    {
        // Intensities brought into the ranges as IntensityBound does, then
        // their tabulated bins and weights.
        m_tableTest.Update(BinTable::kHistogram, m_sIntensityRangeTest, m_fBinWidthTest, m_iNumberOfHistogramBins,
                           m_iPDFType, kvr::ParzenOnTest(m_iPDFType));
        m_tableRef.Update(BinTable::kHistogram, m_sIntensityRangeRef, m_fBinWidthRef, m_iNumberOfHistogramBins,
                          m_iPDFType);
        const int fromT = m_sIntensityRangeTest[0], lastT = m_sIntensityRangeTest[1] - 1;
        const int fromR = m_sIntensityRangeRef[0], lastR = m_sIntensityRangeRef[1] - 1;
        // One block's samples, gathered in short batches and added batch by
        // batch, in pixel order.
        struct Batches
        {
            Batches(const kvrMetricMIMatrix& m, SplitCell* hist, int length, int ft, int lt, int fr, int lr)
                : metric(m), h(hist), L(length), fromT(ft), lastT(lt), fromR(fr), lastR(lr)
            {
            }
            const kvrMetricMIMatrix& metric;
            SplitCell* h;
            int L, fromT, lastT, fromR, lastR;
            int batchT[kAccumulateBatch], batchR[kAccumulateBatch];
            int pending = 0;
            std::int64_t samples = 0;
            void Add(short test, short ref)
            {
                batchT[pending] = HistogramTableEntry(test, fromT, lastT);
                batchR[pending] = HistogramTableEntry(ref, fromR, lastR);
                if (++pending == kAccumulateBatch)
                {
                    metric.AccumulateTabulated(h, L, batchT, batchR, pending);
                    pending = 0;
                }
                ++samples;
            }
            // The block's samples counted one by one: a whole number, exact.
            long double Finish()
            {
                metric.AccumulateTabulated(h, L, batchT, batchR, pending);
                pending = 0;
                return static_cast<long double>(samples);
            }
        };
        if (SplitPass(blocks))
        {
            // Few blocks for the threads: the sampling runs on all threads in
            // small pieces first (it writes per-pixel results only), then
            // each block adds its used pixels in pixel order, exactly as the
            // single pass below does.
            m_passUsed.resize(static_cast<std::size_t>(m_pImageTest->GetNumberOfPixels()));
            m_pPassUsedFlags = m_passUsed.data();
            const int pieces = SplitPieceCount();
            kvr::ParallelFor(pieces, [&](std::int64_t c) {
                std::int64_t first = 0, end = 0;
                PassBlockRows(static_cast<int>(c), pieces, first, end);
                PixelPassRows<true>(m_bPassWithGradient, first, end, [](short, float, short) {});
            });
            m_pPassUsedFlags = nullptr;
            const std::int64_t nx = m_pImageTest->GetImageSize()[0];
            const unsigned char* used = m_passUsed.data();
            const short* test = m_pImageTest->GetImageData();
            const short* stored = m_imageRefResampled.GetImageData();
            if (kvr::ParzenOnReference(m_iPDFType) && 2 * blocks <= kvr::NumberOfThreads())
            {
                // Still fewer blocks than threads: each block's histogram is
                // filled by C tasks (C = 4, or 8 when even 4 per block leave
                // threads idle), task g taking the rows r with r % C == g. A
                // sample's four rows are consecutive, so each task adds at
                // most one row of every sample, in pixel order: every cell
                // gets the same additions in the same order as above. A row
                // of four cells stays in registers while consecutive samples
                // add to it.
                const int classes = (4 * blocks < kvr::NumberOfThreads() && L >= 8) ? 8 : 4;
                const std::size_t LL = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
                const int* indexT = m_tableTest.index.data();
                const int* indexR = m_tableRef.index.data();
                const float* factorT = m_tableTest.factor.data();
                const float* factorR = m_tableRef.factor.data();
                const bool windowTest = m_tableTest.windowed;
                kvr::ParallelFor(static_cast<std::int64_t>(blocks) * classes, [&](std::int64_t task) {
                    const int b = static_cast<int>(task / classes), g = static_cast<int>(task % classes);
                    SplitCell* h = m_blockHistograms.data() + static_cast<std::size_t>(b) * LL;
                    for (int row = g; row < L; row += classes)
                        std::fill(h + static_cast<std::size_t>(row) * L, h + static_cast<std::size_t>(row + 1) * L,
                                  SplitCell{});
                    std::int64_t first = 0, end = 0;
                    PassBlockRows(b, blocks, first, end);
                    std::int64_t samples = 0;
                    SplitCell* held = nullptr;
                    long double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
                    const auto putBack = [&]() {
                        if (held == nullptr)
                            return;
                        StoreCell(held[0], c0);
                        StoreCell(held[1], c1);
                        StoreCell(held[2], c2);
                        StoreCell(held[3], c3);
                    };
                    for (std::int64_t k = first * nx; k < end * nx; ++k)
                    {
                        if (!used[k])
                            continue;
                        ++samples;
                        const int t = HistogramTableEntry(test[k], fromT, lastT);
                        const int it = indexT[t];
                        const int a = ((g - it) % classes + classes) % classes;
                        // (Plain bins on the test axis: only row 1 has weights.)
                        if (a >= 4 || (!windowTest && a != 1))
                            continue;
                        const int r = HistogramTableEntry(stored[k], fromR, lastR);
                        SplitCell* cell = h + static_cast<std::size_t>(L) * (it + a) + indexR[r];
                        if (cell != held)
                        {
                            putBack();
                            held = cell;
                            c0 = CellValue(cell[0]);
                            c1 = CellValue(cell[1]);
                            c2 = CellValue(cell[2]);
                            c3 = CellValue(cell[3]);
                        }
                        const float wt = factorT[4 * t + a];
                        const float* br = factorR + 4 * r;
                        c0 += br[0] * wt;
                        c1 += br[1] * wt;
                        c2 += br[2] * wt;
                        c3 += br[3] * wt;
                    }
                    putBack();
                    if (g == 0)
                        m_blockFrequency[static_cast<std::size_t>(b)] = static_cast<long double>(samples);
                });
            }
            else
                kvr::ParallelFor(blocks, [&](std::int64_t b) {
                    Batches batch(*this, BlockHistogram(static_cast<int>(b), L), L, fromT, lastT, fromR, lastR);
                    std::int64_t first = 0, end = 0;
                    PassBlockRows(static_cast<int>(b), blocks, first, end);
                    for (std::int64_t k = first * nx; k < end * nx; ++k)
                        if (used[k])
                            batch.Add(test[k], stored[k]);
                    m_blockFrequency[static_cast<std::size_t>(b)] = batch.Finish();
                });
        }
        else
            kvr::ParallelFor(blocks, [&](std::int64_t b) {
                Batches batch(*this, BlockHistogram(static_cast<int>(b), L), L, fromT, lastT, fromR, lastR);
                std::int64_t first = 0, end = 0;
                PassBlockRows(static_cast<int>(b), blocks, first, end);
                PixelPassRows<true>(m_bPassWithGradient, first, end,
                                    [&](short test, float, short ref) { batch.Add(test, ref); });
                m_blockFrequency[static_cast<std::size_t>(b)] = batch.Finish();
            });
    }
    else
        kvr::ParallelFor(blocks, [&](std::int64_t b) {
            SplitCell* h = BlockHistogram(static_cast<int>(b), L);
            std::int64_t first = 0, end = 0;
            PassBlockRows(static_cast<int>(b), blocks, first, end);
            long double n = 0;
            PixelPassRows<false>(m_bPassWithGradient, first, end, [&](short test, float, short ref) {
                // EvaluateOnJointHistogram's unit-weight form, into the block's cells.
                AccumulateSample<false>(n, h, L, static_cast<float>(test), static_cast<float>(ref), 1.0L);
            });
            m_blockFrequency[static_cast<std::size_t>(b)] = n;
        });
    MergeBlockHistograms(hist, N, blocks, L);
    m_ldTotalFrequency = N;
    return ComputeConstanceForGradientUsingHistogram(m_pJointHistogram, N);
}

template <class Constants> void kvrMetricMIMatrix::VisitGradientBlocks(int blocks, Constants constants)
{
    kvr::ParallelFor(blocks, [&](std::int64_t b) {
        long double* aj = m_blockGradient.data() + b * 24;
        long double* ar = aj + 12;
        for (int m = 0; m < 24; ++m)
            aj[m] = 0;
        std::int64_t first = 0, end = 0;
        PassBlockRows(static_cast<int>(b), blocks, first, end);
        constexpr int kChunk = 128;
        long double KJ[kChunk], KR[kChunk];
        float G[3][kChunk], PC[4][kChunk];
        int count = 0, rows = 0;
        // Each sum over the chunk in pixel order, held in a register.
        const auto flush = [&]() {
            // Two columns at a time: four independent running sums.
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < 4; c += 2)
                {
                    long double sj0 = aj[4 * r + c], sr0 = ar[4 * r + c];
                    long double sj1 = aj[4 * r + c + 1], sr1 = ar[4 * r + c + 1];
                    for (int p = 0; p < count; ++p)
                    {
                        const float e0 = G[r][p] * PC[c][p];
                        const float e1 = G[r][p] * PC[c + 1][p];
                        sj0 += e0 * KJ[p];
                        sr0 += e0 * KR[p];
                        sj1 += e1 * KJ[p];
                        sr1 += e1 * KR[p];
                    }
                    aj[4 * r + c] = sj0;
                    ar[4 * r + c] = sr0;
                    aj[4 * r + c + 1] = sj1;
                    ar[4 * r + c + 1] = sr1;
                }
            count = 0;
        };
        VisitGradientPixelsRows(first, end, [&](std::int64_t k, const float* g, const float* pc, int pixelRows) {
            constants(k, KJ[count], KR[count]);
            rows = pixelRows;
            for (int r = 0; r < pixelRows; ++r)
                G[r][count] = g[r];
            for (int c = 0; c < 4; ++c)
                PC[c][count] = pc[c];
            if (++count == kChunk)
                flush();
        });
        flush();
    });
}

template <class Constants> void kvrMetricMIMatrix::RunGradientBlocks(int blocks, Constants constants)
{
    if (!SplitPass(blocks))
    {
        VisitGradientBlocks(blocks, constants);
        return;
    }
    // Few blocks for the threads: every visited pixel's two factors first,
    // on all threads in small pieces, then the blocks' sums from them.
    const std::size_t pixels = static_cast<std::size_t>(m_pImageTest->GetNumberOfPixels());
    if (m_pixelFactors.size() < 2 * pixels)
        m_pixelFactors.resize(2 * pixels);
    long double* factors = m_pixelFactors.data();
    const int pieces = SplitPieceCount();
    kvr::ParallelFor(pieces, [&](std::int64_t c) {
        std::int64_t first = 0, end = 0;
        PassBlockRows(static_cast<int>(c), pieces, first, end);
        VisitGradientPixelsRows(first, end, [&](std::int64_t k, const float*, const float*, int) {
            constants(k, factors[2 * k], factors[2 * k + 1]);
        });
    });
    const int rows = m_iDimension < 3 ? (m_iDimension < 1 ? 1 : m_iDimension) : 3;
    if (2 * blocks > kvr::NumberOfThreads())
    {
        VisitGradientBlocks(blocks, [&](std::int64_t k, long double& KJ, long double& KR) {
            KJ = factors[2 * k];
            KR = factors[2 * k + 1];
        });
        return;
    }
    // Still fewer blocks than threads: one task per block and gradient row r
    // (and, when that leaves threads idle, per half of the row's four
    // columns), each taking the block's pixels in order for its sums, as
    // VisitGradientBlocks forms them.
    const int halves = 2 * blocks * rows <= kvr::NumberOfThreads() ? 2 : 1;
    const int width = 4 / halves;
    kvr::ParallelFor(static_cast<std::int64_t>(blocks) * rows * halves, [&](std::int64_t task) {
        const int b = static_cast<int>(task / (rows * halves));
        const int r = static_cast<int>(task / halves % rows), c0 = static_cast<int>(task % halves) * width;
        long double* aj = m_blockGradient.data() + static_cast<std::size_t>(b) * 24;
        long double* ar = aj + 12;
        if (r == 0 && c0 == 0)
            for (int m = 4 * rows; m < 12; ++m)
                aj[m] = ar[m] = 0;
        long double sj[4] = {0, 0, 0, 0}, sr[4] = {0, 0, 0, 0};
        std::int64_t first = 0, end = 0;
        PassBlockRows(b, blocks, first, end);
        VisitGradientPixelsRows(first, end, [&](std::int64_t k, const float* g, const float* pc, int) {
            const long double KJ = factors[2 * k], KR = factors[2 * k + 1];
            for (int c = c0; c < c0 + width; ++c)
            {
                const float e = g[r] * pc[c];
                sj[c] += e * KJ;
                sr[c] += e * KR;
            }
        });
        for (int c = c0; c < c0 + width; ++c)
        {
            aj[4 * r + c] = sj[c];
            ar[4 * r + c] = sr[c];
        }
    });
}

bool kvrMetricMIMatrix::SplitPass(int blocks) const
{
    const int threads = kvr::NumberOfThreads();
    return threads > 1 && blocks < 4 * threads && m_pImageTest != nullptr &&
           m_pImageTest->GetNumberOfPixels() <= kMaxSplitPixels;
}

int kvrMetricMIMatrix::SplitPieceCount() const
{
    const int* size = m_pImageTest->GetImageSize();
    const std::int64_t rows = static_cast<std::int64_t>(size[1]) * size[2] * size[3];
    const std::int64_t rowsPerPiece = (kMinPixelsPerSplitPiece + size[0] - 1) / size[0];
    return kvr::FixedBlockCount(rows, rowsPerPiece, kMaxSplitPieces);
}

bool kvrMetricMIMatrix::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                           int& count, kvrTransformBase* differential)
{
    if (!IsExactlyAffine(derivative) || (m_pTransform != nullptr && !IsExactlyAffine(m_pTransform)))
    {
        std::cerr << "error: derivative transform object in get derivative and value\n";
        return false;
    }
    // Plain bin counts: the analytic derivative is zero by construction, so
    // the gradient is the finite difference of the value. The parameters are
    // put back exactly afterwards, so that the value is the one GetValue
    // computes at the parameters the caller holds.
    if (!kvr::ParzenOnReference(m_iPDFType))
    {
        if (differential == nullptr || m_pTransform == nullptr)
        {
            std::cerr << "error: the plain-histogram mutual information takes its gradient by finite differences: "
                         "it needs its transformation and the differential steps\n";
            return false;
        }
        if (!derivative->ComputeDeltaCostKeepingParameters(this, differential))
            return false;
        count = GetValue(value);
        return count > 0;
    }
    m_bPassWithGradient = true;
    const int n = ComputeConstanceForGradient();
    m_bPassWithGradient = false;
    if (n <= 0)
        return false;
    count = static_cast<int>(m_ldTotalFrequency);

    const int L = GetLengthOfHistogramDim();
    const int B = m_iNumberOfHistogramBins;
    // The reference gradient is one of intensities; the bins take them
    // times the store's fixed-point scale (1 unless few levels).
    const float invWr = m_fRefStoreScale / m_fBinWidthRef;
    const float kN = static_cast<float>(-1.0L / m_ldTotalFrequency);
    long double AT[12], AR[12], AJ[12];
    for (int m = 0; m < 12; ++m)
        AT[m] = AR[m] = AJ[m] = 0;

    if (kvr::ParzenOnReference(m_iPDFType))
    {
        const int blocks = PassBlockCount();
        if (m_blockGradient.size() < static_cast<std::size_t>(blocks) * 24)
            m_blockGradient.resize(static_cast<std::size_t>(blocks) * 24);
        const short* test = m_pImageTest->GetImageData();
        const short* resampled = m_imageRefResampled.GetImageData();
        const float fromT = static_cast<float>(m_sIntensityRangeTest[0]);
        const float fromR = static_cast<float>(m_sIntensityRangeRef[0]);
        const bool windowTest = kvr::ParzenOnTest(m_iPDFType);
        // The pixel's two factors from its bins, value factors Bt and
        // derivative factors Dr.
        const auto factors = [&](int i, int j, const float* Bt, const float* Dr, long double& KJ, long double& KR) {
            const int i1 = i + 1, j1 = j + 1;
            // SR and SJ multiply the extended-precision bin constants, so they
            // are summed in extended precision (the per-bin factors stay float).
            long double SR = 0, SJ = 0;
            for (int b = 0; b < 4; ++b)
                SR += static_cast<long double>(Dr[b] * invWr) * m_pConstRef[j1 + b - 1];
            // (Plain bins on the test axis: Bt is 1 at a = 1 and 0 elsewhere.)
            for (int a = windowTest ? 0 : 1; a < (windowTest ? 4 : 2); ++a)
            {
                const long double* row = m_pConstJoint + L * (i1 + a - 1) + (j1 - 1);
                for (int b = 0; b < 4; ++b)
                    SJ += static_cast<long double>(Bt[a] * Dr[b] * invWr) * row[b];
            }
            KJ = kN * SJ;
            KR = kN * SR;
        };
        if (m_bLastPassDirect)
        {
            // Intensities brought into the ranges as IntensityBoundBk does
            // (values beyond the range count as its lower end).
            m_tableGradientTest.Update(BinTable::kGradientValue, m_sIntensityRangeTest, m_fBinWidthTest, B,
                                       m_iPDFType, kvr::ParzenOnTest(m_iPDFType));
            m_tableGradientRef.Update(BinTable::kGradientDerivative, m_sIntensityRangeRef, m_fBinWidthRef, B,
                                      m_iPDFType);
            const int firstT = m_sIntensityRangeTest[0], lastT = m_sIntensityRangeTest[1] - 1;
            const int firstR = m_sIntensityRangeRef[0], lastR = m_sIntensityRangeRef[1] - 1;
            const int* indexT = m_tableGradientTest.index.data();
            const int* indexR = m_tableGradientRef.index.data();
            const float* factorT = m_tableGradientTest.factor.data();
            const float* factorR = m_tableGradientRef.factor.data();
            RunGradientBlocks(blocks, [&](std::int64_t k, long double& KJ, long double& KR) {
                const int tv = test[k], rv = resampled[k];
                const int t = (tv < firstT || tv > lastT) ? 0 : tv - firstT;
                const int r = (rv < firstR || rv > lastR) ? 0 : rv - firstR;
                factors(indexT[t], indexR[r], factorT + 4 * t, factorR + 4 * r, KJ, KR);
            });
        }
        else
        {
            RunGradientBlocks(blocks, [&](std::int64_t k, long double& KJ, long double& KR) {
                float tv = test[k], rv = resampled[k];
                IntensityBoundBk(tv, m_sIntensityRangeTest);
                IntensityBoundBk(rv, m_sIntensityRangeRef);
                const float ft = (tv - fromT) / m_fBinWidthTest;
                const float fr = (rv - fromR) / m_fBinWidthRef;
                int i = static_cast<int>(ft), j = static_cast<int>(fr);
                i = i < 0 ? 0 : (i > B - 1 ? B - 1 : i);
                j = j < 0 ? 0 : (j > B - 1 ? B - 1 : j);
                const float dt = ft - static_cast<float>(i);
                const float dr = fr - static_cast<float>(j);
                float Bt[4], Dr[4];
                for (int b = 0; b < 4; ++b)
                {
                    Dr[b] = kvr::BSplineDerivative(dr - static_cast<float>(b - 1));
                    Bt[b] = windowTest ? kvr::BSpline(dt - static_cast<float>(b - 1)) : (b == 1 ? 1.0f : 0.0f);
                }
                factors(i, j, Bt, Dr, KJ, KR);
            });
        }
        // Per-block sums added in block order.
        for (int b = 0; b < blocks; ++b)
            for (int m = 0; m < 12; ++m)
            {
                AJ[m] += m_blockGradient[static_cast<std::size_t>(b) * 24 + m];
                AR[m] += m_blockGradient[static_cast<std::size_t>(b) * 24 + 12 + m];
            }
    }

    float f[16] = {0};
    if (m_iMIType == kvr::MIType_MutualInformation)
    {
        value = m_ldMI;
        for (int m = 0; m < 12; ++m)
            f[m] = static_cast<float>(AT[m] + AR[m] - AJ[m]);
    }
    else if (m_iMIType == kvr::MIType_NormalizedMutualInformation)
    {
        value = m_ldNMI;
        if (m_ldEntropyJoint != 0)
            for (int m = 0; m < 12; ++m)
                f[m] = static_cast<float>((AT[m] + AR[m] - m_ldNMI * AJ[m]) / m_ldEntropyJoint);
    }
    else
        std::cerr << "error: unrecognized MITYPE\n";
    kvrTransformAffine* d = static_cast<kvrTransformAffine*>(derivative);
    d->AdjustDerivativeToDeltaCost(f, m_pImageTest->GetImageInfo());
    // The twelve entries are the gradient; the homogeneous row only keeps the
    // handed-over matrix well formed for the transformation's decomposition.
    f[15] = 1.0f;
    d->SetTransformFromMatrix(f, nullptr, 1e-7f);
    return true;
}

int kvrMetricMIMatrix::BlockLimit(int L)
{
    const std::size_t bytes = static_cast<std::size_t>(L) * static_cast<std::size_t>(L) * sizeof(SplitCell);
    const std::size_t limit = bytes > 0 ? kBlockHistogramBytes / bytes : 1;
    return limit < 1 ? 1 : (limit > static_cast<std::size_t>(kMaxPassBlocks) ? kMaxPassBlocks : static_cast<int>(limit));
}

void kvrMetricMIMatrix::ReserveBlocks(int blocks, int L)
{
    // Grown when needed, never shrunk: no allocation once the largest
    // level's blocks have been seen.
    const std::size_t need = static_cast<std::size_t>(blocks) * static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    if (m_blockHistograms.size() < need)
        m_blockHistograms.resize(need);
    if (m_blockFrequency.size() < static_cast<std::size_t>(blocks))
        m_blockFrequency.resize(static_cast<std::size_t>(blocks));
}

kvrMetricMIMatrix::SplitCell* kvrMetricMIMatrix::BlockHistogram(int block, int L)
{
    const std::size_t LL = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    SplitCell* h = m_blockHistograms.data() + static_cast<std::size_t>(block) * LL;
    std::fill(h, h + LL, SplitCell{});
    return h;
}

void kvrMetricMIMatrix::MergeBlockHistograms(long double* hist, long double& N, int blocks, int L) const
{
    const std::size_t LL = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    const SplitCell* all = m_blockHistograms.data();
    if (blocks == 1)
    {
        // hist is zero: the one block is the sum.
        for (std::size_t k = 0; k < LL; ++k)
            hist[k] = CellValue(all[k]);
        N += m_blockFrequency[0];
        return;
    }
    // Every entry sums its blocks in block order; groups of rows in parallel.
    const int groups = kvr::FixedBlockCount(L, 8, 8);
    kvr::ParallelFor(groups, [&](std::int64_t g) {
        const std::int64_t firstRow = kvr::FixedBlockBegin(static_cast<int>(g), groups, L);
        const std::int64_t endRow = kvr::FixedBlockBegin(static_cast<int>(g) + 1, groups, L);
        for (std::int64_t row = firstRow; row < endRow; ++row)
        {
            long double* out = hist + row * L;
            for (int b = 0; b < blocks; ++b)
            {
                const SplitCell* h = all + static_cast<std::size_t>(b) * LL + row * L;
                for (int j = 0; j < L; ++j)
                    out[j] += CellValue(h[j]);
            }
        }
    });
    for (int b = 0; b < blocks; ++b)
        N += m_blockFrequency[static_cast<std::size_t>(b)];
}
