// Square correlation coefficient of the head pair (t1 against t1_moved) with a
// matrix transformation and linear models: one value evaluation (the sampling
// walk) and one value-and-gradient evaluation (the pixel pass and the
// derivative) at 2 mm and 4 mm sampling, with the direct or the general loops.
#include "kvrBenchCommon.h"
#include "kvrMetricCCMatrixAnalytical.h"

namespace
{
// The metric after its first gradient evaluation (which resamples the test
// image), done here outside the timing.
struct Setup : kvrbench::HeadMetric<kvrMetricCCMatrixAnalytical>
{
    kvrTransformMatrix derivative;
    bool ok = false;
    Setup(float spacing, bool direct) : HeadMetric(spacing, direct)
    {
        derivative.SetTransformIdentity();
        long double v = 0;
        int n = 0;
        ok = metric.GetValueAndDeltaCostFromDerivative(&derivative, v, n, nullptr);
    }
};

// Runs time(setup) on a prepared metric; skips when it cannot be prepared.
template <class Time>
void WithSetup(benchmark::State& state, Time time)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Setup s(static_cast<float>(state.range(0)), state.range(1) != 0);
    if (!s.ok)
    {
        state.SkipWithError("set-up evaluation failed");
        return;
    }
    time(s);
}

void Value(benchmark::State& state)
{
    WithSetup(state, [&](Setup& s) { kvrbench::TimeValue(state, s.metric, "CC2"); });
}

void ValueAndGradient(benchmark::State& state)
{
    WithSetup(state, [&](Setup& s) { kvrbench::TimeValueAndGradient(state, s.metric, s.derivative, nullptr); });
}
} // namespace

// Arguments: sampling spacing in mm, direct loops (1) or general loops (0).
BENCHMARK(Value)->ArgNames({"mm", "direct"})->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ValueAndGradient)->ArgNames({"mm", "direct"})->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
