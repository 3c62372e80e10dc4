#pragma once
// Shared fixtures of the field power, square-root and staged-registration
// tests: the head's known affine, grids, translations, point checks of
// mappings, a constant metric and a verbosity guard.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageInfo.h"
#include "kvrMetricBase.h"
#include "kvrTransformBase.h"
#include "kvrTransformMatrix.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace fieldpower
{
// Sets the process verbosity for a scope and restores it.
struct Verbosity
{
    int saved = glbVerboseOutput;
    explicit Verbosity(int v) { glbVerboseOutput = v; }
    ~Verbosity() { glbVerboseOutput = saved; }
};

// A metric of constant value: only its images, type and references matter.
class PlainMetric : public kvrMetricBase
{
public:
    std::string GetMetricType() const override { return "_PLAIN_"; }
    int GetValue(long double& value) override
    {
        value = 0;
        return 1;
    }
};

inline std::string Data(const std::string& name) { return std::string(KVR_DATA_DIR) + "/" + name; }

// The 4x4 map of head3d/t1_moved.truth.txt (t1 world -> t1_moved world).
inline bool ReadTruth(float* m) { return affinetest::ReadHeadTruth(m); }

// A matrix transformation from the top three rows of a 4x4 matrix.
inline void SetMatrix(kvrTransformMatrix& t, const float* m)
{
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(t.SetParameterValue(i, m[i]));
}

inline void SetTranslation(kvrTransformMatrix& t, float bx, float by, float bz)
{
    const float m[12] = {1, 0, 0, bx, 0, 1, 0, by, 0, 0, 1, bz};
    SetMatrix(t, m);
}

// A blank 16-bit image on `base`'s orientation with the given spacing,
// covering base's extent (voxel 0 at base's voxel 0).
inline void MakeGrid(kvrImageDataT<short>& image, const kvrImageInfo& base, const float* spacing)
{
    kvrImageInfo info = base;
    ASSERT_TRUE(info.UpdateImageInfoUsingNewSpacing(spacing));
    ASSERT_TRUE(image.NewImage(info.iDimension, info.iSize, info.fSpacing, &info));
}

// Axis-aligned blank 16-bit image: world = spacing * index + offset.
inline void MakeAxisGrid(kvrImageDataT<short>& image, int dim, const int* size, const float* spacing,
                         const float* offset)
{
    affinetest::MakeImage(image, dim, size, spacing, offset);
}

// A cube of n^3 voxels, axis-aligned, voxel 0 at (origin, origin, origin).
inline void CubeGrid(kvrImageDataT<short>& grid, int n, float spacing, float origin)
{
    const int size[3] = {n, n, n};
    const float s[3] = {spacing, spacing, spacing}, o[3] = {origin, origin, origin};
    MakeAxisGrid(grid, 3, size, s, o);
}

// A plane of n x n voxels of 2 mm, voxel 0 at the origin.
inline void PlaneGrid(kvrImageDataT<short>& plane, int n)
{
    const int size[2] = {n, n};
    const float spacing[2] = {2.0f, 2.0f}, offset[3] = {0.0f, 0.0f, 0.0f};
    MakeAxisGrid(plane, 2, size, spacing, offset);
}

// World point of a grid voxel.
inline void VoxelWorld(const kvrImageInfo& grid, int x, int y, int z, float* p)
{
    p[0] = static_cast<float>(x);
    p[1] = static_cast<float>(y);
    p[2] = static_cast<float>(z);
    p[3] = 0.0f;
    grid.ImageToWorld(p);
}

// True when the world point lies `margin` voxels or more inside the grid on
// every axis below its dimension.
inline bool InsideBy(const kvrImageInfo& grid, const float* world, float margin)
{
    float q[4] = {world[0], world[1], world[2], 0.0f};
    grid.WorldToImage(q);
    for (int d = 0; d < grid.iDimension && d < 3; ++d)
        if (!(q[d] >= margin && q[d] <= grid.iSize[d] - 1 - margin))
            return false;
    return true;
}

inline void Map(const kvrTransformBase& t, const float* in, float* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = in[i];
    t.TransformWorldToWorld(in, out);
}

inline float Distance3(const float* a, const float* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Visits every voxel of the grid with its world point.
inline void ForEachVoxel(const kvrImageInfo& grid, const std::function<void(const float*)>& visit)
{
    for (int z = 0; z < grid.iSize[2]; ++z)
        for (int y = 0; y < grid.iSize[1]; ++y)
            for (int x = 0; x < grid.iSize[0]; ++x)
            {
                float p[4];
                VoxelWorld(grid, x, y, z, p);
                visit(p);
            }
}
} // namespace fieldpower
