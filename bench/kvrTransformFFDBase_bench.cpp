// Fitting a free-form deformation: the two-level approximation of the head's
// known affine map on a grid over t1 (20 mm, then 10 mm), per whole fit, with
// the number of control points of the final grid as items.
#include <benchmark/benchmark.h>

#include "kvrBenchCommon.h"
#include "kvrConsole.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformMatrix.h"

namespace
{
void BM_ApproximateHeadAffineTwoLevels(benchmark::State& state)
{
    kvrImageDataT<short> head = kvrbench::HeadImages().test;
    kvrTransformMatrix affine;
    if (!kvrbench::HeadImages().ok || !kvrbench::HeadKnownMap(affine))
    {
        state.SkipWithError("the head volume or its known map could not be read");
        return;
    }
    const int verbosity = glbVerboseOutput;
    glbVerboseOutput = 0;
    kvrTransformFFDBase ffd;
    ffd.SetDimension(3);
    float error = 0.0f;
    for (auto _ : state)
    {
        state.PauseTiming();
        ffd.SetImage(&head, &head);
        ffd.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f);
        state.ResumeTiming();
        error = ffd.ApproximateFFD(&affine, 2, 0.01f);
        benchmark::DoNotOptimize(error);
    }
    glbVerboseOutput = verbosity;
    state.counters["mean_error_mm"] = error;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (ffd.GetNoParameters() / 3));
}
BENCHMARK(BM_ApproximateHeadAffineTwoLevels)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
