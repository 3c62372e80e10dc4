// Trilinear sampling of the head volume (t1_moved, 128 x 128 x 62) by the
// linear model: the View's inline samplers that the metrics' direct loops use,
// against the virtual operations of the general path, at the same points.
// Values and gradients, by grid position and by world position.
#include <vector>

#include "kvrBenchCommon.h"

namespace
{
struct Head
{
    kvrImageDataT<short> image;
    bool ok = false;
    Head() { ok = kvr::OpenImage(&image, kvrbench::HeadFile("t1_moved.nii.gz")); }
};

Head& Volume()
{
    static Head head;
    return head;
}

// A fixed set of points as a metric's sample walk visits them: a grid of
// 64 x 64 x 16 points in scan order, mapped by a small rotation with scaling
// and shift so that they fall between voxels and partly beyond the grid
// (taking the clamping branches too); four grid coordinates each, with their
// world positions.
struct Points
{
    std::vector<float> grid;
    std::vector<float> world;
    static constexpr int kCount = 64 * 64 * 16;
    explicit Points(const kvrImageDataT<short>& image)
    {
        const int* n = image.GetImageSize();
        grid.resize(4 * kCount);
        world.resize(4 * kCount);
        const float c = 0.9950042f, s = 0.0998334f; // 0.1 rad
        int i = 0;
        for (int k = 0; k < 16; ++k)
            for (int j = 0; j < 64; ++j)
                for (int l = 0; l < 64; ++l, ++i)
                {
                    const float u = (l + 0.37f) * n[0] / 60.0f - 2.0f, v = (j + 0.61f) * n[1] / 60.0f - 2.0f;
                    float* g = &grid[4 * i];
                    g[0] = c * u - s * v + 3.3f;
                    g[1] = s * u + c * v - 4.1f;
                    g[2] = (k + 0.29f) * n[2] / 15.0f - 1.0f;
                    g[3] = 0.0f;
                    float* w = &world[4 * i];
                    for (int a = 0; a < 4; ++a)
                        w[a] = g[a];
                    image.ImageToWorld(w);
                }
    }
};

const Points& SamplePoints()
{
    static Points points(Volume().image);
    return points;
}

// Times sample(i) summed over the points (i = 0 .. kCount - 1).
template <class Sample>
void TimeOverPoints(benchmark::State& state, Sample sample)
{
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (int i = 0; i < Points::kCount; ++i)
            sum += sample(i);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Points::kCount);
}

// The linear model of the head volume with its View.
struct HeadView
{
    kvrImageModelingLinearT<short, float> model;
    kvrImageModelingLinearT<short, float>::View view;
    HeadView()
    {
        model.SetImage(&Volume().image);
        model.GetView(view);
    }
};

// The linear model of the head volume seen through its base class; the
// pointer is hidden from the optimiser so that every sampling stays a
// virtual call.
const kvrImageModelingBaseT<short, float>* AsVirtual(kvrImageModelingLinearT<short, float>& linear)
{
    linear.SetImage(&Volume().image);
    const kvrImageModelingBaseT<short, float>* model = &linear;
    benchmark::DoNotOptimize(model);
    return model;
}

void ViewSample3D(benchmark::State& state)
{
    if (!Volume().ok) return state.SkipWithError("head image not readable");
    const HeadView h;
    const float* g = SamplePoints().grid.data();
    TimeOverPoints(state, [&](int i) { return h.view.Sample3D(g[4 * i], g[4 * i + 1], g[4 * i + 2]); });
}

void VirtualSample(benchmark::State& state)
{
    if (!Volume().ok) return state.SkipWithError("head image not readable");
    kvrImageModelingLinearT<short, float> linear;
    const kvrImageModelingBaseT<short, float>* model = AsVirtual(linear);
    const float* g = SamplePoints().grid.data();
    TimeOverPoints(state, [&](int i) {
        return model->GetPixelFloatValueWithCheck(g[4 * i], g[4 * i + 1], g[4 * i + 2], g[4 * i + 3]);
    });
}

void VirtualSampleByWorld(benchmark::State& state)
{
    if (!Volume().ok) return state.SkipWithError("head image not readable");
    kvrImageModelingLinearT<short, float> linear;
    const kvrImageModelingBaseT<short, float>* model = AsVirtual(linear);
    const float* w = SamplePoints().world.data();
    TimeOverPoints(state, [&](int i) {
        return model->GetPixelFloatValueWithCheckByWorld(w[4 * i], w[4 * i + 1], w[4 * i + 2], w[4 * i + 3]);
    });
}

void ViewGradient(benchmark::State& state)
{
    if (!Volume().ok) return state.SkipWithError("head image not readable");
    const HeadView h;
    const float* g = SamplePoints().grid.data();
    TimeOverPoints(state, [&](int i) {
        float value = 0.0f;
        float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        h.view.SampleWithGradient(g + 4 * i, value, d);
        return value + d[0] + d[1] + d[2];
    });
}

void VirtualGradient(benchmark::State& state)
{
    if (!Volume().ok) return state.SkipWithError("head image not readable");
    kvrImageModelingLinearT<short, float> linear;
    const kvrImageModelingBaseT<short, float>* model = AsVirtual(linear);
    const float* g = SamplePoints().grid.data();
    TimeOverPoints(state, [&](int i) {
        const float* p = g + 4 * i;
        float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const float value = model->GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
        model->GetPixelGradient(d, p[0], p[1], p[2], p[3]);
        return value + d[0] + d[1] + d[2];
    });
}
} // namespace

BENCHMARK(ViewSample3D)->Unit(benchmark::kMicrosecond);
BENCHMARK(VirtualSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(VirtualSampleByWorld)->Unit(benchmark::kMicrosecond);
BENCHMARK(ViewGradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(VirtualGradient)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
