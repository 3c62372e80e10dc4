// Normalised mutual information of the head pair (t1 against t1_moved) with a
// matrix transformation and linear models: one value evaluation and one
// value-and-gradient evaluation at 2 mm and 4 mm sampling.
#include "kvrBenchCommon.h"
#include "kvrMetricMIMatrix.h"

namespace
{
// The metric after its first evaluation (which resamples the test image),
// done here outside the timing.
struct Setup : kvrbench::HeadMetric<kvrMetricMIMatrix>
{
    Setup(float spacing, bool direct) : HeadMetric(spacing, direct)
    {
        long double v = 0;
        metric.GetValue(v);
    }
};

void Value(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Setup s(static_cast<float>(state.range(0)), state.range(1) != 0);
    kvrbench::TimeValue(state, s.metric, "NMI");
}

void ValueAndGradient(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Setup s(static_cast<float>(state.range(0)), state.range(1) != 0);
    kvrTransformMatrix derivative, differential;
    derivative.SetDimension(3);
    kvrbench::TimeValueAndGradient(state, s.metric, derivative, &differential);
}
} // namespace

// Arguments: sampling spacing in mm, direct sampling loop (1) or general loop (0).
BENCHMARK(Value)->ArgNames({"mm", "direct"})->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ValueAndGradient)->ArgNames({"mm", "direct"})->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
