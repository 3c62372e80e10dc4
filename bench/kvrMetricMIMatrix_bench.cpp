// Normalised mutual information of the head pair (t1 against t1_moved) with a
// matrix transformation and linear models: one value evaluation and one
// value-and-gradient evaluation at 2 mm and 4 mm sampling.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIMatrix.h"
#include "kvrTransformMatrix.h"

namespace
{
struct HeadPair
{
    kvrImageDataT<short> test;
    kvrImageDataT<short> ref;
    bool ok = false;
    HeadPair()
    {
        const std::string dir = std::string(KVR_DATA_DIR) + "/head3d/";
        ok = kvr::OpenImage(&test, dir + "t1.nii.gz") && kvr::OpenImage(&ref, dir + "t1_moved.nii.gz");
    }
};

const HeadPair& Images()
{
    static HeadPair pair;
    return pair;
}

// A metric prepared as the registration sets it up; the first evaluation
// (which resamples the test image) happens here, outside the timing.
struct Setup
{
    kvrImageDataT<short> test;
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix transform;
    kvrMetricMIMatrix metric;
    explicit Setup(float spacing, bool direct)
    {
        kvrImageDataT<short>* p = &test;
        Images().test.CloneTo(p);
        metric.SetDirectSamplingEnabled(direct);
        metric.SetDimension(3);
        metric.SetImage(&test, const_cast<kvrImageDataT<short>*>(&Images().ref));
        metric.SetImageModelingType(&model, &model);
        metric.SetTransform(&transform);
        metric.SetSamplingPhysical(spacing, spacing, spacing, 1.0f);
        long double v = 0;
        metric.GetValue(v);
    }
};

void Value(benchmark::State& state)
{
    if (!Images().ok)
    {
        state.SkipWithError("head images not readable");
        return;
    }
    Setup s(static_cast<float>(state.range(0)), state.range(1) != 0);
    long double v = 0;
    long long samples = 0;
    for (auto _ : state)
    {
        samples += s.metric.GetValue(v);
        benchmark::DoNotOptimize(v);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["NMI"] = static_cast<double>(v);
}

void ValueAndGradient(benchmark::State& state)
{
    if (!Images().ok)
    {
        state.SkipWithError("head images not readable");
        return;
    }
    Setup s(static_cast<float>(state.range(0)), state.range(1) != 0);
    kvrTransformMatrix derivative, differential;
    derivative.SetDimension(3);
    long double v = 0;
    long long samples = 0;
    for (auto _ : state)
    {
        int n = 0;
        if (!s.metric.GetValueAndDeltaCostFromDerivative(&derivative, v, n, &differential))
        {
            state.SkipWithError("gradient evaluation failed");
            break;
        }
        samples += n;
        benchmark::DoNotOptimize(v);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
} // namespace

// Arguments: sampling spacing in mm, direct sampling loop (1) or general loop (0).
BENCHMARK(Value)->ArgNames({"mm", "direct"})->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(ValueAndGradient)->ArgNames({"mm", "direct"})->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
