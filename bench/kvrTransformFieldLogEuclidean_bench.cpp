// Powers and square roots of the head's known affine (head3d/t1_moved.truth.txt)
// as displacement fields over head3d/t1.nii.gz: the 2^3-th power by repeated
// squaring on a 4 mm grid (voxels of the result per second), and one square
// root on an 8 mm grid with the default schedule.
#include <memory>

#include "kvrBenchCommon.h"
#include "kvrConsole.h"
#include "kvrTransformFieldLogEuclidean.h"
#include "kvrTransformFields.h"

namespace
{
// The head's geometry with an isotropic spacing, covering the same extent.
bool HeadGrid(float spacing, kvrImageInfo& info)
{
    info = *kvrbench::HeadImages().test.GetImageInfo();
    const float s[4] = {spacing, spacing, spacing, 1.0f};
    return info.UpdateImageInfoUsingNewSpacing(s);
}

void BM_PowerByRepeatedSquaring(benchmark::State& state)
{
    kvrTransformMatrix truth;
    kvrImageInfo grid;
    if (!kvrbench::HeadImagesReadable(state))
        return;
    if (!kvrbench::HeadKnownMap(truth) || !HeadGrid(4.0f, grid))
    {
        state.SkipWithError("truth or grid unavailable");
        return;
    }
    const int k = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        std::unique_ptr<kvrTransformFields> power(
            kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(&truth, k, &grid));
        benchmark::DoNotOptimize(power.get());
    }
    state.SetItemsProcessed(state.iterations() * grid.GetNumberOfPixels());
    state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(state.iterations() * grid.GetNumberOfPixels()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowerByRepeatedSquaring)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_SquareRootOfTheKnownAffine(benchmark::State& state)
{
    kvrTransformMatrix truth;
    kvrImageInfo grid;
    if (!kvrbench::HeadImagesReadable(state))
        return;
    if (!kvrbench::HeadKnownMap(truth) || !HeadGrid(8.0f, grid))
    {
        state.SkipWithError("truth or grid unavailable");
        return;
    }
    const int saved = glbVerboseOutput;
    glbVerboseOutput = -1;
    for (auto _ : state)
    {
        kvrTransformIterateSquareRoot root;
        root.NewTransformImages(3, grid.iSize, grid.fSpacing, &grid);
        root.SetTransform(&truth);
        if (!root.Evaluate())
        {
            state.SkipWithError("square root failed");
            break;
        }
    }
    glbVerboseOutput = saved;
    state.counters["voxels"] = static_cast<double>(grid.GetNumberOfPixels());
}
BENCHMARK(BM_SquareRootOfTheKnownAffine)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace

BENCHMARK_MAIN();
