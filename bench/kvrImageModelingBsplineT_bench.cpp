// Cubic B-spline model: the prefilter (ComputeCoefficient) on the head volume
// (t1, 128 x 128 x 62) and on a 256 x 256 x 180 volume; 3-D samples at random
// interior points against the linear model; and the resampling of t1 through
// an affine list with the cubic model (code 3) against the linear one (code 1).
#include <random>
#include <vector>

#include "kvrBenchCommon.h"
#include "kvrImageModelingBsplineT.h"
#include "kvrImageTransformByList.h"

namespace
{
typedef kvrImageModelingBsplineT<short, float> Bspline;
typedef kvrImageModelingLinearT<short, float> Linear;

struct Large
{
    kvrImageDataT<short> image;
    Large()
    {
        const int size[4] = {256, 256, 180, 1};
        const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        kvrImageInfo info;
        image.NewImage(3, size, spacing, &info);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> v(0, 1000);
        for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
            image.SetImageData(static_cast<int>(i), static_cast<short>(v(rng)));
    }
};

const kvrImageDataT<short>& LargeVolume()
{
    static Large large;
    return large.image;
}

void TimeCoefficients(benchmark::State& state, const kvrImageDataT<short>& image)
{
    Bspline model;
    model.SetImage(const_cast<kvrImageDataT<short>*>(&image));
    for (auto _ : state)
        benchmark::DoNotOptimize(model.ComputeCoefficient());
    state.SetItemsProcessed(state.iterations() * image.GetNumberOfPixels());
}

void BM_ComputeCoefficientHead(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    TimeCoefficients(state, kvrbench::HeadImages().test);
}
BENCHMARK(BM_ComputeCoefficientHead)->Unit(benchmark::kMillisecond);

void BM_ComputeCoefficient256x256x180(benchmark::State& state) { TimeCoefficients(state, LargeVolume()); }
BENCHMARK(BM_ComputeCoefficient256x256x180)->Unit(benchmark::kMillisecond);

// Random points at least two voxels inside the head volume.
const std::vector<float>& InteriorPoints()
{
    static std::vector<float> points = [] {
        std::vector<float> p;
        const int* n = kvrbench::HeadImages().test.GetImageSize();
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < 1 << 16; ++i)
            for (int a = 0; a < 3; ++a)
                p.push_back(2.0f + u(rng) * static_cast<float>(n[a] - 5));
        return p;
    }();
    return points;
}

// kind 0: B-spline through its direct 3-D form; 1: linear through its View;
// 2: B-spline through the virtual interface; 3: linear through the virtual interface.
void BM_Sample3D(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    kvrImageDataT<short>* image = const_cast<kvrImageDataT<short>*>(&kvrbench::HeadImages().test);
    Bspline bspline;
    bspline.SetImage(image);
    bspline.ComputeCoefficient();
    Linear linear;
    linear.SetImage(image);
    Linear::View view;
    linear.GetView(view);
    const kvrImageModelingBaseT<short, float>* models[2] = {&bspline, &linear};
    const std::vector<float>& p = InteriorPoints();
    const int kind = static_cast<int>(state.range(0));
    const std::size_t count = p.size() / 3;
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i)
        {
            const float* q = &p[3 * i];
            switch (kind)
            {
            case 0: sum += bspline.GetPixelValueWithinImage3D(q[0], q[1], q[2]); break;
            case 1: sum += view.Sample3D(q[0], q[1], q[2]); break;
            default: sum += models[kind - 2]->GetPixelFloatValueWithCheck(q[0], q[1], q[2], 0.0f); break;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    state.SetLabel(kind == 0 ? "bspline direct" : kind == 1 ? "linear view" : kind == 2 ? "bspline virtual" : "linear virtual");
}
BENCHMARK(BM_Sample3D)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// t1 onto its own grid through two affines (a small rotation and a shift).
void BM_ResampleByList(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    kvrImageDataT<short>* source = const_cast<kvrImageDataT<short>*>(&kvrbench::HeadImages().test);
    const float c = 0.9950042f, s = 0.0998334f;
    const float m1[16] = {c, -s, 0, 3.0f, s, c, 0, -2.0f, 0, 0, 1, 1.5f, 0, 0, 0, 1};
    const float m2[16] = {1.02f, 0, 0.01f, -1.0f, 0, 0.98f, 0, 0.5f, 0, 0.02f, 1, 0, 0, 0, 0, 1};
    kvrTransformMatrix a, b;
    a.SetTransformFromMatrix(m1, nullptr, 1e-6f);
    b.SetTransformFromMatrix(m2, nullptr, 1e-6f);
    const kvrTransformBase* list[2] = {&a, &b};
    kvrImageDataT<short> output;
    output.NewImage(source->GetImageInfo());
    const int code = static_cast<int>(state.range(0));
    for (auto _ : state)
        kvr::BackwardTransformImageByList(&output, source, list, 2, code, true, 0);
    state.SetItemsProcessed(state.iterations() * output.GetNumberOfPixels());
    state.SetLabel(code == 3 ? "cubic" : "linear");
}
BENCHMARK(BM_ResampleByList)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
