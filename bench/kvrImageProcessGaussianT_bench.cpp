// Gaussian smoothing of the head volume as the registration smooths its
// images per level (16-bit in, 16-bit out): on the native grid
// (128 x 128 x 62, 2 x 2 x 3 mm) and on the head resampled to 1 mm
// (about 255 x 255 x 184), with the same sigma in voxels on every axis.
#include "kvrBenchCommon.h"
#include "kvrImageProcessGaussianT.h"

namespace
{
struct Heads
{
    kvrImageDataT<short> native;
    kvrImageDataT<short> fine;
    bool ok = false;
    Heads()
    {
        ok = kvr::OpenImage(&native, kvrbench::HeadFile("t1.nii.gz"));
        if (!ok) return;
        ok = kvrbench::CopyOnto1mmGrid(native, fine);
    }
};

Heads& Volumes()
{
    static Heads heads;
    return heads;
}

void Smooth(benchmark::State& state, bool fine)
{
    if (!Volumes().ok) return state.SkipWithError("head image not readable");
    kvrImageDataT<short>& input = fine ? Volumes().fine : Volumes().native;
    kvrImageDataT<short> output;
    kvrImageProcessGaussianT<short, short> filter;
    const float sigma = static_cast<float>(state.range(0)) / 10.0f;
    const float sigmas[4] = {sigma, sigma, sigma, 0.0f};
    filter.SetImage(&input, &output);
    filter.SetSigmas(sigmas);
    for (auto _ : state)
    {
        if (!filter.Evaluate()) return state.SkipWithError("smoothing failed");
        benchmark::DoNotOptimize(output.GetImageData());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * input.GetNumberOfPixels());
}

void NativeGrid(benchmark::State& state) { Smooth(state, false); }
void OneMillimetreGrid(benchmark::State& state) { Smooth(state, true); }
} // namespace

// Argument: sigma in tenths of a voxel (kernel radius floor(2 sigma)).
BENCHMARK(NativeGrid)->ArgName("sigma10")->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneMillimetreGrid)->ArgName("sigma10")->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
