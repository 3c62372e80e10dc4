// Dilation of the head's mask (t1 thresholded at 40) by balls of 5, 20 and
// 100 voxels: through the distance transform (kvrMorphologyT) and, for
// comparison, by writing the ball around every edge voxel of the mask. Both
// give the same image (checked once before timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kvrBenchCommon.h"
#include "kvrMorphologyT.h"
#include "kvrParallel.h"

namespace
{
const kvrImageDataT<short>& HeadMask()
{
    static kvrImageDataT<short> mask;
    static bool made = false;
    if (!made) {
        kvrImageDataT<short>* p = &mask;
        kvrbench::HeadImages().test.CloneTo(p);
        kvrMorphologyT<short>::Threshold3d(&mask, 40, 32767, 1, 0);
        made = true;
    }
    return mask;
}

// The head in two labels: 1 from 40 to 99, 2 from 100 on.
const kvrImageDataT<short>& HeadLabels()
{
    static kvrImageDataT<short> labels;
    static bool made = false;
    if (!made) {
        labels = kvrbench::HeadImages().test;
        short* d = labels.GetImageData();
        for (std::int64_t i = 0; i < labels.GetNumberOfPixels(); ++i)
            d[i] = d[i] < 40 ? 0 : (d[i] < 100 ? 1 : 2);
        made = true;
    }
    return labels;
}

// The previous method: the ball written around every edge voxel, in blocks
// of slices that own the slices they write (each scanning the sources of its
// slices and of the ball's reach on either side). The cost grows with the
// number of edge voxels times the ball's volume.
void DilateByBallPerEdgeVoxel(kvrImageDataT<short>& image, float radius)
{
    const int* n = image.GetImageSize();
    const int nx = n[0], ny = n[1], nz = n[2];
    const std::int64_t sy = nx, sz = static_cast<std::int64_t>(nx) * ny;
    const std::vector<short> copy(image.GetImageData(), image.GetImageData() + image.GetNumberOfPixels());
    const short* src = copy.data();
    short* dst = image.GetImageData();
    const int R = static_cast<int>(radius);
    const float r2 = radius * radius;
    const int ra = std::min(R, nx - 1), rb = std::min(R, ny - 1), ec = std::min(R, nz - 1);
    struct Offset
    {
        int a, b, c;
        std::int64_t flat;
    };
    std::vector<Offset> element;
    for (int c = -ec; c <= ec; ++c)
        for (int b = -rb; b <= rb; ++b)
            for (int a = -ra; a <= ra; ++a)
                if (r2 >= static_cast<float>(a * a + b * b + c * c))
                    element.push_back(Offset{a, b, c, a + sy * b + sz * c});
    const int ea = ra, eb = rb;
    const std::int64_t slices = nz;
    const int blocks = kvr::FixedBlockCount(slices, std::max<std::int64_t>(2, 4 * ec), 64);
    kvr::ParallelFor(blocks, [&](std::int64_t blk) {
        const std::int64_t own0 = kvr::FixedBlockBegin(static_cast<int>(blk), blocks, slices);
        const std::int64_t own1 = kvr::FixedBlockBegin(static_cast<int>(blk) + 1, blocks, slices);
        const std::int64_t first = std::max<std::int64_t>(0, own0 - ec);
        const std::int64_t last = std::min<std::int64_t>(slices, own1 + ec);
        const int tzLow = static_cast<int>(own0), tzHigh = static_cast<int>(own1);
        for (std::int64_t zz = first; zz < last; ++zz) {
            const int z = static_cast<int>(zz);
            if (z + ec < tzLow || z - ec >= tzHigh) continue;
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const std::int64_t i = z * sz + y * sy + x;
                    const short v = src[i];
                    if (v == 0) continue;
                    const bool touches = (x + 1 < nx && src[i + 1] == 0) || (x > 0 && src[i - 1] == 0) ||
                                         (y + 1 < ny && src[i + sy] == 0) || (y > 0 && src[i - sy] == 0) ||
                                         (z + 1 < nz && src[i + sz] == 0) || (z > 0 && src[i - sz] == 0);
                    if (!touches) continue;
                    const bool inner = x - ea >= 0 && x + ea < nx && y - eb >= 0 && y + eb < ny &&
                                       z - ec >= tzLow && z + ec < tzHigh;
                    for (const Offset& o : element) {
                        if (!inner) {
                            const int tx = x + o.a, ty = y + o.b, tz = z + o.c;
                            if (tx < 0 || tx >= nx || ty < 0 || ty >= ny || tz < tzLow || tz >= tzHigh) continue;
                        }
                        const std::int64_t k = i + o.flat;
                        if (src[k] == 0) dst[k] = v;
                    }
                }
        }
    });
}

// Times dilate(image, radius) on fresh copies of source, radius from the
// benchmark's argument; the image of the last run is left in `image`.
template <class Dilate>
void TimeDilation(benchmark::State& state, const kvrImageDataT<short>& source, kvrImageDataT<short>& image,
                  Dilate dilate)
{
    const float radius = static_cast<float>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        image = source;
        state.ResumeTiming();
        dilate(image, radius);
        benchmark::DoNotOptimize(image.GetImageData());
    }
}

void DilateByDistance(kvrImageDataT<short>& image, float radius)
{
    kvrMorphologyT<short>::Dilation3D(&image, radius, 0);
}

void BM_DilationByDistance(benchmark::State& state)
{
    kvrImageDataT<short> image;
    TimeDilation(state, HeadMask(), image, DilateByDistance);
}
BENCHMARK(BM_DilationByDistance)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sources of two values: reached voxels also look for the last source in reach.
void BM_LabelDilationByDistance(benchmark::State& state)
{
    kvrImageDataT<short> image;
    TimeDilation(state, HeadLabels(), image, DilateByDistance);
}
BENCHMARK(BM_LabelDilationByDistance)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DilationByBallPerEdgeVoxel(benchmark::State& state)
{
    kvrImageDataT<short> image, check = HeadMask();
    TimeDilation(state, HeadMask(), image, DilateByBallPerEdgeVoxel);
    DilateByDistance(check, static_cast<float>(state.range(0)));
    if (!std::equal(image.GetImageData(), image.GetImageData() + image.GetNumberOfPixels(), check.GetImageData()))
        state.SkipWithError("the two methods differ");
}
BENCHMARK(BM_DilationByBallPerEdgeVoxel)
    ->Arg(5)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
