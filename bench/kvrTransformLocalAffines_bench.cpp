// Locally affine transformations on the grid of the head volume: points per
// second of the mapping and of the analytic Jacobian with 2 and 16 regions
// (slabs along x), the time of the distance maps, and the forward deformation
// fields (n = 2) of both schemes against one plain sampling of the mapping.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "kvrBenchCommon.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"

namespace
{
// `count` label images on the head grid: slab i holds the voxels with
// x in [i * n / count, (i + 1) * n / count) of the first half of each slab.
struct Slabs
{
    std::unique_ptr<kvrImageDataT<short>[]> images;
    int count;
    explicit Slabs(int n) : images(new kvrImageDataT<short>[n]), count(n)
    {
        const kvrImageDataT<short>& head = kvrbench::HeadImages().test;
        const int* size = head.GetImageSize();
        for (int i = 0; i < n; ++i)
        {
            images[i].NewImage(head.GetImageInfo());
            const int lo = i * size[0] / n, hi = lo + (size[0] / n + 1) / 2;
            for (int z = 0; z < size[2]; ++z)
                for (int y = 0; y < size[1]; ++y)
                    for (int x = lo; x < hi; ++x)
                        images[i].SetPixelByGreyscale(x, y, z, 0, 1);
        }
    }
};

std::unique_ptr<kvrTransformLocalAffines> MakeBlend(Slabs& slabs)
{
    std::unique_ptr<kvrTransformLocalAffines> t(new kvrTransformLocalAffines());
    t->SetDimension(3);
    t->SetNoOfLocalAffines(slabs.count);
    for (int i = 0; i < slabs.count; ++i)
    {
        const float translation[4] = {0.5f * i, -0.25f * i, 0.1f * i, 0.0f};
        const float rotation[4] = {0.5f * i, 0.0f, -0.3f * i, 0.0f};
        t->GetLocalAffines()[i]->SetTranslation(translation);
        t->GetLocalAffines()[i]->SetRotation(rotation);
    }
    t->SetLocalRegions(slabs.images.get());
    t->PreComputeDistance2WeightAndSetModel();
    return t;
}

// World points spread over the head grid (between voxels, some outside).
std::vector<float> Points()
{
    const kvrImageDataT<short>& head = kvrbench::HeadImages().test;
    const int* size = head.GetImageSize();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.05f, 1.05f);
    std::vector<float> p;
    for (int k = 0; k < 4096; ++k)
    {
        float g[4] = {u(rng) * (size[0] - 1), u(rng) * (size[1] - 1), u(rng) * (size[2] - 1), 0.0f};
        head.ImageToWorld(g);
        p.insert(p.end(), g, g + 4);
    }
    return p;
}

// Times op(transformation, point) over the points; reports points per second.
template <class Op>
void TimePoints(benchmark::State& state, Op op)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Slabs slabs(static_cast<int>(state.range(0)));
    auto t = MakeBlend(slabs);
    const std::vector<float> points = Points();
    const std::size_t n = points.size() / 4;
    for (auto _ : state)
        for (std::size_t k = 0; k < n; ++k)
            op(*t, &points[4 * k]);
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_Mapping(benchmark::State& state)
{
    TimePoints(state, [](const kvrTransformLocalAffines& t, const float* p) {
        float q[4];
        t.TransformWorldToWorld(p, q);
        benchmark::DoNotOptimize(q);
    });
}

void BM_Jacobian(benchmark::State& state)
{
    TimePoints(state, [](const kvrTransformLocalAffines& t, const float* p) {
        float J[16];
        t.GetLocalAffineJacobianMatrixByWorld(p, J);
        benchmark::DoNotOptimize(J);
    });
}

void BM_DistanceMaps(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Slabs slabs(static_cast<int>(state.range(0)));
    kvrTransformLocalAffines t;
    t.SetDimension(3);
    t.SetNoOfLocalAffines(slabs.count);
    t.SetLocalRegions(slabs.images.get());
    for (auto _ : state)
        benchmark::DoNotOptimize(t.PreComputeDistance2WeightAndSetModel());
}

// The forward field on the head grid of two slabs with a non-identity global
// affine: 0 LARM (four root steps, regions carried and distance maps
// recomputed at each step after the first), 1 CLASSAM (two squarings), 2 one
// sampling of the mapping into a field (the unit of the ratios).
void BM_ForwardField(benchmark::State& state)
{
    if (!kvrbench::HeadImagesReadable(state))
        return;
    Slabs slabs(2);
    auto t = MakeBlend(slabs);
    const float translation[4] = {1.0f, -1.0f, 0.5f, 0.0f};
    t->SetTranslation(translation);
    const kvrImageInfo* grid = kvrbench::HeadImages().test.GetImageInfo();
    const int scheme = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        std::unique_ptr<kvrTransformFields> field;
        if (scheme == 0)
            field.reset(t->ComputeDeformationFieldByLARM(grid, 2));
        else if (scheme == 1)
            field.reset(t->ComputeDeformationFieldByCLASSAM(grid, 2, 0.0f));
        else
        {
            field.reset(new kvrTransformFields());
            field->ConvertTransformToField(t.get(), grid);
        }
        if (field == nullptr)
        {
            state.SkipWithError("no field");
            return;
        }
        benchmark::DoNotOptimize(field.get());
    }
    state.counters["voxels/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * grid->GetNumberOfPixels()), benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK(BM_ForwardField)->ArgName("scheme")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mapping)->Arg(2)->Arg(16);
BENCHMARK(BM_Jacobian)->Arg(2)->Arg(16);
BENCHMARK(BM_DistanceMaps)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
