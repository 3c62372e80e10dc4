// The square-root metric: one value pass over a 64 x 64 x 64 grid with a
// displacement field T (applied twice per sample) and an affine D.
#include <benchmark/benchmark.h>

#include <cmath>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrMetricSquareRootTransform.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"

namespace
{
void ValuePass(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int size[4] = {n, n, n, 1};
    const float spacing[4] = {1, 1, 1, 1};
    kvrImageInfo info;
    kvrImageDataT<short> grid;
    grid.NewImage(3, size, spacing, &info);

    kvrTransformMatrix D;
    D.SetTransformIdentity();
    // The twelve values are laid out as three rows of four: a rotation by a = 0.1 rad in the first
    // two axes, 1.05 on the third axis, and last entries 3, -2 and 1.
    const float a = 0.1f, c = std::cos(a), s = std::sin(a);
    const float m[12] = {c, -s, 0, 3, s, c, 0, -2, 0, 0, 1.05f, 1};
    for (int i = 0; i < 12; ++i)
        D.SetParameterValue(i, m[i]);
    kvrTransformFields T;
    // T is built from D over the grid's geometry, then Multiply(0.5f) scales it, so T and D stay
    // two different mappings within each sample.
    T.ConvertTransformToField(&D, grid.GetImageInfo());
    T.Multiply(0.5f);

    kvrMetricSquareRootTransform metric;
    metric.SetDimension(3);
    metric.SetImage(&grid, &grid);
    metric.SetTransform(&T);
    metric.SetDeformationToBeSquareRoot(&D);
    metric.SetSamplingPhysical(1, 1, 1, 1);
    long double value = 0;
    int samples = 0;
    for (auto _ : state)
    {
        // GetValue returns the sample count of the pass, so `samples` keeps the last pass's count
        // and the item rate below is iterations times samples per pass.
        samples = metric.GetValue(value);
        benchmark::DoNotOptimize(value);
    }
    state.counters["samples"] = samples;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples));
}
} // namespace

BENCHMARK(ValuePass)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
