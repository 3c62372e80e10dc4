// Deformable mappings over the head volume: points per second of the
// free-form deformation (fast and plain sums) and of the displacement field,
// both on a 20 mm grid, and voxels per second of composing the chain
// (free-form deformation, the head's known affine) into a 2 mm field.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvrBenchCommon.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"

namespace
{
// Built once through Shared() and reused by every benchmark below. ok becomes true only after
// every step succeeds, and each benchmark skips when it is false.
struct Deformations
{
    kvrImageDataT<short> head;
    kvrTransformFFDBase ffd;
    kvrTransformMatrix affine;
    kvrTransformFields field;
    std::vector<float> points; // world points inside the head, four floats each
    bool ok = false;

    Deformations()
    {
        head = kvrbench::HeadImages().test;
        if (!kvrbench::HeadImages().ok)
            return;
        if (!kvrbench::HeadKnownMap(affine))
            return;
        ffd.SetDimension(3);
        if (!ffd.SetImage(&head, &head) || !ffd.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f))
            return;
        // A fixed seed makes the parameters and points the same on every run. One generator serves
        // both, so the points drawn also depend on how many parameters came first.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> offset(-4.0f, 4.0f);
        // Each control-point parameter gets a uniform offset in [-4, 4), so every point mapped
        // below is actually moved.
        for (int i = 0; i < ffd.GetNoParameters(); ++i)
            ffd.SetParameterValue(i, offset(rng));
        // The field samples the deformation on a 20 mm grid over the head.
        kvrImageInfo grid = *head.GetImageInfo();
        const float spacing[4] = {20.0f, 20.0f, 20.0f, 1.0f};
        grid.UpdateImageInfoUsingNewSpacing(spacing);
        if (!field.ConvertTransformToField(&ffd, &grid))
            return;
        const int* n = head.GetImageSize();
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int k = 0; k < 100000; ++k)
        {
            // Each grid coordinate is uniform in [0, n - 1]; for an axis of 128 voxels that is [0,
            // 127]. The fourth coordinate is 0, and the point is converted to world before it is
            // stored.
            float p[4] = {u(rng) * (n[0] - 1), u(rng) * (n[1] - 1), u(rng) * (n[2] - 1), 0.0f};
            head.ImageToWorld(p);
            points.insert(points.end(), p, p + 4);
        }
        ok = true;
    }
};

const Deformations& Shared()
{
    static Deformations d;
    return d;
}

// Times map(p, q) over all stored points per iteration. q starts as a copy of p, so any component
// the map leaves alone keeps its input value, and q[0] goes into sink so the mapping cannot be
// dropped.
template <class Map>
void MapPoints(benchmark::State& state, Map map)
{
    const Deformations& d = Shared();
    if (!d.ok)
    {
        state.SkipWithError("the head volume or its known map could not be read");
        return;
    }
    const std::size_t n = d.points.size() / 4;
    float sink = 0.0f;
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            const float* p = &d.points[4 * i];
            float q[4] = {p[0], p[1], p[2], p[3]};
            map(p, q);
            sink += q[0];
        }
        benchmark::DoNotOptimize(sink);
    }
    // Items are iterations times the number of points, 100000 per pass here.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

void BM_FFDMapping(benchmark::State& state)
{
    MapPoints(state, [](const float* p, float* q) { Shared().ffd.TransformWorldToWorld(p, q); });
}
BENCHMARK(BM_FFDMapping)->Unit(benchmark::kMillisecond);

// The plain sum behind the same world mapping, for the ratio to the fast path.
void BM_FFDMappingPlainSum(benchmark::State& state)
{
    MapPoints(state, [](const float* p, float* q) {
        // The same world point goes world to grid to physical, through the plain sum, then
        // physical to grid to world, so both benchmarks map identical inputs.
        const kvrTransformFFDBase& f = Shared().ffd;
        float g[4] = {p[0], p[1], p[2], p[3]};
        f.WorldToGrid(g);
        f.GridToPhysical(g);
        float r[4];
        f.TransformPhysToPhysPlain(g, r);
        f.PhysicalToGrid(r);
        f.GridToWorld(r);
        for (int i = 0; i < 4; ++i)
            q[i] = r[i];
    });
}
BENCHMARK(BM_FFDMappingPlainSum)->Unit(benchmark::kMillisecond);

void BM_FieldMapping(benchmark::State& state)
{
    MapPoints(state, [](const float* p, float* q) { Shared().field.TransformWorldToWorld(p, q); });
}
BENCHMARK(BM_FieldMapping)->Unit(benchmark::kMillisecond);

void BM_ComposeIntoField(benchmark::State& state)
{
    const Deformations& d = Shared();
    if (!d.ok)
    {
        state.SkipWithError("the head volume or its known map could not be read");
        return;
    }
    // The chain holds the deformation first and the affine second, in the order
    // ConcatenateTransforms receives them.
    const kvrTransformBase* chain[2] = {&d.ffd, &d.affine};
    float extent[4];
    d.head.GetImageExtent(extent);
    const float spacing[3] = {2.0f, 2.0f, 2.0f};
    std::int64_t voxels = 0;
    for (auto _ : state)
    {
        std::unique_ptr<kvrTransformFields> f(kvrTransformFields::ConcatenateTransforms(
            chain, 2, 3, spacing, extent, nullptr, nullptr, d.head.GetImageInfo()));
        // The field stores three parameters per voxel in 3D, so dividing by 3 gives the voxel
        // count. A null result counts as zero items.
        voxels = f != nullptr ? f->GetNoParameters() / 3 : 0;
        benchmark::DoNotOptimize(f.get());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * voxels);
}
BENCHMARK(BM_ComposeIntoField)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
