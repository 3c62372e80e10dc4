#pragma once
// Helpers shared by the tests of the free-form deformations and displacement
// fields: files (those of the affine tests, in a kvrtest::ScratchDir), oblique
// grid geometries, images.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrTransformMatrix.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace localtest
{
using affinetest::ReadFile;
using affinetest::WriteFile;

inline std::string HeadImage(const char* name) { return std::string(KVR_DATA_DIR) + "/head3d/" + name; }

// The known map from t1 world points to t1_moved world points.
inline void HeadAffine(kvrTransformMatrix& t)
{
    std::ifstream in(HeadImage("t1_moved.truth.txt").c_str());
    std::string line;
    std::getline(in, line); // comment
    float m[16];
    for (float& v : m)
        in >> v;
    ASSERT_TRUE(in.good());
    ASSERT_TRUE(t.SetTransformFromMatrix(m, nullptr, 1e-7f));
}

// A quaternion orientation (qfac 1) with the offset of voxel 0.
inline kvrImageInfo ObliqueInfo(int dim, float qb, float qc, float qd, float qx, float qy, float qz)
{
    kvrImageInfo info;
    info.iDimension = dim;
    info.fQf = 1.0f;
    info.fQb = qb;
    info.fQc = qc;
    info.fQd = qd;
    info.fQx = qx;
    info.fQy = qy;
    info.fQz = qz;
    info.UpdateOrientationInfo(-2);
    return info;
}

// Rotation of a unit quaternion (b, c, d), qfac 1, computed independently
// of the library: column j is the world direction of grid axis j.
inline void QuaternionRotation(double b, double c, double d, double R[3][3])
{
    const double a = std::sqrt(std::max(0.0, 1.0 - (b * b + c * c + d * d)));
    R[0][0] = a * a + b * b - c * c - d * d;
    R[0][1] = 2 * (b * c - a * d);
    R[0][2] = 2 * (b * d + a * c);
    R[1][0] = 2 * (b * c + a * d);
    R[1][1] = a * a + c * c - b * b - d * d;
    R[1][2] = 2 * (c * d - a * b);
    R[2][0] = 2 * (b * d - a * c);
    R[2][1] = 2 * (c * d + a * b);
    R[2][2] = a * a + d * d - c * c - b * b;
}

// An image of the given grid, axis-aligned, voxel 0 at `origin`.
template <class T>
inline void MakeImage(kvrImageDataT<T>& image, int dim, const int* size, const float* spacing,
                      const float* origin = nullptr)
{
    kvrImageInfo info;
    info.iDimension = dim;
    if (origin != nullptr)
    {
        info.fQx = origin[0];
        info.fQy = origin[1];
        info.fQz = origin[2];
    }
    for (int i = 0; i < 4; ++i)
        info.fSpacing[i] = spacing[i];
    info.UpdateOrientationInfo(-2);
    ASSERT_TRUE(image.NewImage(dim, size, spacing, &info));
}
} // namespace localtest
