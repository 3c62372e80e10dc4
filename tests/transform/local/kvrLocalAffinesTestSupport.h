#pragma once
// Small label grids, sample affines and brute-force references shared by the
// local-affine tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "../affine/kvrAffineTestHelpers.h"
#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformMatrix.h"

namespace localtest
{
// Geometry with world = offset + spacing * index along each axis; flipX runs
// the x axis against world x.
inline kvrImageInfo MakeGrid(int dim, const int* size, const float* spacing, const float* offset, bool flipX = false)
{
    const float offset3[3] = {offset[0], offset[1], dim > 2 ? offset[2] : 0.0f};
    kvrImageInfo info = affinetest::MakeInfo(dim, size, spacing, offset3);
    if (flipX)
    {
        info.fImageToWorldMatrix[0][0] = -spacing[0];
        info.UpdateOrientationInfo(3);
    }
    return info;
}

// Label images, one per region, on one grid; region i holds 1 where
// inside(i, x, y, z) is true.
class Regions
{
public:
    Regions(int count, const kvrImageInfo& grid, const std::function<bool(int, int, int, int)>& inside)
        : images_(new kvrImageDataT<short>[count]), count_(count)
    {
        for (int i = 0; i < count; ++i)
        {
            EXPECT_TRUE(images_[i].NewImage(&grid));
            images_[i].SetImageInfo(&grid);
            const int* n = grid.iSize;
            for (int z = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x)
                        images_[i].SetPixelByGreyscale(x, y, z, 0, inside(i, x, y, z) ? 1 : 0);
        }
    }
    kvrImageDataT<short>* Images() { return images_.get(); }
    int Count() const { return count_; }

private:
    std::unique_ptr<kvrImageDataT<short>[]> images_;
    int count_;
};

// Brute-force distance (mm) from grid voxel (x, y, z) to the nearest labelled
// voxel of a region image; 0 inside.
inline float BruteDistance(const kvrImageDataT<short>& region, int x, int y, int z)
{
    const int* n = region.GetImageSize();
    const float* s = region.GetImageSpacing();
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i)
            {
                if (region.GetPixelGreyscale(i, j, k, 0) == 0)
                    continue;
                const double dx = (i - x) * s[0], dy = (j - y) * s[1], dz = (k - z) * s[2];
                best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
    return static_cast<float>(best);
}

// A non-trivial affine (rotation, scaling, translation) about a centre.
inline void SetAffine(kvrTransformAffine& t, int dim, float k)
{
    t.SetDimension(dim);
    const float centre[4] = {10.0f, 5.0f, 3.0f, 0.0f};
    const float rotation[4] = {dim == 2 ? 0.0f : 3.0f * k, dim == 2 ? 0.0f : -2.0f * k, 5.0f * k, 0.0f};
    const float scaling[4] = {1.0f + 0.05f * k, 1.0f - 0.03f * k, 1.0f + 0.02f * k, 1.0f};
    const float translation[4] = {2.0f * k, -1.5f * k, 0.75f * k, 0.0f};
    t.SetCenter(centre);
    t.SetRotation(rotation);
    t.SetScaling(scaling);
    t.SetTranslation(translation);
}

inline void SetTranslation(kvrTransformAffine& t, int dim, float x, float y, float z)
{
    t.SetDimension(dim);
    const float translation[4] = {x, y, z, 0.0f};
    t.SetTranslation(translation);
}

// Local affines on the given regions, local i set by setLocal(i, affine).
inline std::unique_ptr<kvrTransformLocalAffines> MakeLocal(Regions& regions, int dim,
                                                           const std::function<void(int, kvrTransformAffine&)>& setLocal)
{
    std::unique_ptr<kvrTransformLocalAffines> t(new kvrTransformLocalAffines());
    t->SetDimension(dim);
    EXPECT_TRUE(t->SetNoOfLocalAffines(regions.Count()));
    for (int i = 0; i < regions.Count(); ++i)
        setLocal(i, *t->GetLocalAffines()[i]);
    t->SetLocalRegions(regions.Images());
    EXPECT_TRUE(t->PreComputeDistance2WeightAndSetModel());
    return t;
}

inline void Apply(const kvrTransformAffine& a, const float* p, float* q)
{
    q[3] = p[3];
    a.kvrTransformAffine::TransformWorldToWorld(p, q);
}
// Every parameter and matrix entry of the global affine and of the locals,
// as bits.
inline std::vector<std::uint32_t> Bits(const kvrTransformLocalAffines& t)
{
    std::vector<std::uint32_t> bits;
    auto add = [&bits](float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        bits.push_back(b);
    };
    for (int p = 0; p < 22; ++p)
        add(t.kvrTransformAffine::GetParameters(p));
    for (int k = 0; k < 16; ++k)
        add(t.GetMatrixPointer()[k]), add(t.GetInvertMatrixPointer()[k]);
    for (int i = 0; i < t.GetNoLocalAffines(); ++i)
    {
        const kvrTransformAffine* a = t.GetLocalAffines()[i];
        for (int p = 0; p < 22; ++p)
            add(a->kvrTransformAffine::GetParameters(p));
        for (int k = 0; k < 16; ++k)
            add(a->GetMatrixPointer()[k]), add(a->GetInvertMatrixPointer()[k]);
    }
    return bits;
}

} // namespace localtest
