// Root mean square metric of the head pair (t1 against t1_moved) with a
// free-form deformation of 20 mm control spacing and 4 mm sampling: one local
// value over a control point's support region, and one sweep of central
// differences over a central block of 6 x 6 x 6 control points, with the
// direct or the general walks. The sweep reports node differences per second.
#include <cstdlib>

#include "kvrBenchCommon.h"
#include "kvrMetricRMS.h"
#include "kvrTransformFFD.h"

namespace
{
struct Setup
{
    kvrImageDataT<short> test;
    kvrImageModelingLinearT<short, float> model;
    kvrTransformFFD ffd, steps, gradient;
    kvrMetricRMS metric;
    int active = 0;
    bool ok = false;
    explicit Setup(bool direct)
    {
        kvrImageDataT<short>* p = &test;
        kvrbench::HeadImages().test.CloneTo(p);
        kvrImageDataT<short>* ref = const_cast<kvrImageDataT<short>*>(&kvrbench::HeadImages().ref);
        ffd.SetDimension(3);
        ffd.SetImage(&test, ref);
        if (!ffd.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f))
            return;
        // A deformation away from the identity, so that every sample is moved.
        for (int i = 0; i < ffd.GetNoParameters(); ++i)
            ffd.SetParameterValue(i, 0.5f * static_cast<float>((i * 7919) % 13 - 6) / 6.0f);
        metric.SetDirectSamplingEnabled(direct);
        metric.SetDimension(3);
        metric.SetImage(&test, ref);
        metric.SetImageModelingType(&model, &model);
        metric.SetTransform(&ffd);
        metric.SetSamplingPhysical(4.0f, 4.0f, 4.0f, 1.0f);
        if (!metric.InitMetricFFDConstant())
            return;
        kvrTransformBase* s = &steps;
        ffd.CloneTo(s);
        kvrTransformBase* g = &gradient;
        ffd.CloneTo(g);
        const int* n = steps.GetCtrGridSize();
        for (int k = 0; k < n[2]; ++k)
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i)
                {
                    const bool in = std::abs(i - n[0] / 2) < 3 && std::abs(j - n[1] / 2) < 3 && std::abs(k - n[2] / 2) < 3;
                    const float v[3] = {in ? 0.5f : 0.0f, in ? 0.5f : 0.0f, in ? 0.5f : 0.0f};
                    steps.SetOffsetOfCtrPnts(v, i, j, k, 0);
                    active += in ? 1 : 0;
                }
        ok = metric.CanUseDirectSampling() == direct;
    }
};

// Runs time(setup) on a prepared metric; skips when it cannot be prepared.
template <class Time> void WithSetup(benchmark::State& state, Time time)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Setup s(state.range(0) != 0);
    if (!s.ok)
    {
        state.SkipWithError("set-up failed");
        return;
    }
    time(s);
}

void LocalValue(benchmark::State& state)
{
    WithSetup(state, [&](Setup& s) {
        const int* n = s.ffd.GetCtrGridSize();
        int idx[4] = {n[0] / 2, n[1] / 2, n[2] / 2, 0};
        long double v = 0;
        long long samples = 0;
        for (auto _ : state)
        {
            samples += s.metric.GetValueByFFDGrid(v, idx);
            benchmark::DoNotOptimize(v);
        }
        state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    });
}

void Sweep(benchmark::State& state)
{
    WithSetup(state, [&](Setup& s) {
        long long nodes = 0;
        for (auto _ : state)
        {
            if (!s.metric.AdjustDeltaCostUsingInfluence(&s.gradient, &s.steps))
            {
                state.SkipWithError("sweep failed");
                break;
            }
            nodes += s.active;
        }
        state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
    });
}
} // namespace

// Argument: 1 direct walks, 0 general walks.
BENCHMARK(LocalValue)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Sweep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
