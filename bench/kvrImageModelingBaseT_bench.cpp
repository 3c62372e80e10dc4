// Resampling the head volume (t1_moved) through an affine with the linear
// model, as the program does for its result image (BackwardTransformImage):
// onto the grid of t1 (128 x 128 x 62) and onto a 1 mm grid of the same
// extent (about 255 x 255 x 184); also the identity (null transformation).
#include "kvrBenchCommon.h"

namespace
{
struct Setup
{
    kvrImageDataT<short> source;
    kvrImageDataT<short> target;
    kvrImageDataT<short> fine;
    kvrTransformMatrix transform;
    bool ok = false;
    Setup()
    {
        ok = kvr::OpenImage(&source, kvrbench::HeadFile("t1_moved.nii.gz")) &&
             kvr::OpenImage(&target, kvrbench::HeadFile("t1.nii.gz"));
        if (!ok) return;
        ok = kvrbench::CopyOnto1mmGrid(target, fine);
        // The known map of the pair (target world -> source world).
        const float m[16] = {1.042816885f, -0.104667471f, -0.044630928f, 0.097408105f,
                             0.109604471f, 0.961966150f,  -0.074831611f, 13.242881876f,
                             0.054952754f, 0.067571049f,  0.996196923f,  21.442285903f,
                             0.0f,         0.0f,          0.0f,          1.0f};
        ok = ok && transform.SetTransformFromMatrix(m, nullptr, 1e-7f);
    }
};

Setup& Data()
{
    static Setup setup;
    return setup;
}

void Resample(benchmark::State& state, bool fine, bool identity)
{
    if (!Data().ok) return state.SkipWithError("head images not readable");
    kvrImageDataT<short> output;
    kvrImageDataT<short>* p = &output;
    (fine ? Data().fine : Data().target).CloneTo(p);
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&Data().source);
    const kvrTransformBase* transform = identity ? nullptr : &Data().transform;
    for (auto _ : state)
    {
        if (!model.BackwardTransformImage(&output, transform)) return state.SkipWithError("resampling failed");
        benchmark::DoNotOptimize(output.GetImageData());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * output.GetNumberOfPixels());
}

void AffineOntoTarget(benchmark::State& state) { Resample(state, false, false); }
void AffineOnto1mm(benchmark::State& state) { Resample(state, true, false); }
void IdentityOntoTarget(benchmark::State& state) { Resample(state, false, true); }
} // namespace

BENCHMARK(AffineOntoTarget)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AffineOnto1mm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdentityOntoTarget)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
