#pragma once
// Small images and set-up helpers shared by the metric tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageInfo.h"
#include "kvrMetricBase.h"
#include "kvrTransformMatrix.h"

namespace kvrtest
{
// An axis-aligned image with voxel 0 at the world origin; pixel (x, y, z, t)
// takes value(x, y, z, t).
inline void MakeImage(kvrImageDataT<short>& image, int dim, const int* size, const float* spacing,
                      const std::function<short(int, int, int, int)>& value)
{
    kvrImageInfo info;
    int s[4] = {1, 1, 1, 1};
    float sp[4] = {1, 1, 1, 1};
    for (int i = 0; i < dim; ++i)
    {
        s[i] = size[i];
        sp[i] = spacing[i];
    }
    image.NewImage(dim, s, sp, &info);
    for (int t = 0; t < s[3]; ++t)
        for (int z = 0; z < s[2]; ++z)
            for (int y = 0; y < s[1]; ++y)
                for (int x = 0; x < s[0]; ++x)
                    image.SetPixelByGreyscale(x, y, z, t, value(x, y, z, t));
}

inline std::string HeadImage(const char* name) { return std::string(KVR_DATA_DIR) + "/head3d/" + name; }

// The known map from head3d/t1 world points to head3d/t1_moved world points:
// the top three rows of its matrix.
const float kHeadTruth[12] = {1.042816885f, -0.104667471f, -0.044630928f, 0.097408105f,
                              0.109604471f, 0.961966150f,  -0.074831611f, 13.242881876f,
                              0.054952754f, 0.067571049f,  0.996196923f,  21.442285903f};

// The matrix a fraction of the way from the identity to the known map.
inline void TowardsHeadTruth(kvrTransformMatrix& t, float fraction)
{
    for (int i = 0; i < 12; ++i)
    {
        const float id = (i % 5 == 0) ? 1.0f : 0.0f;
        t.SetParameterValue(i, id + fraction * (kHeadTruth[i] - id));
    }
}

// A mask on the grid of `image`: 1 inside the central box of 20..80 % of each
// axis, 0 elsewhere.
inline void CentralBoxMask(const kvrImageDataT<short>& image, kvrImageDataT<short>& box)
{
    kvrImageDataT<short>* p = &box;
    image.CloneTo(p);
    const int* n = box.GetImageSize();
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x)
            {
                const bool in = x > 0.2 * n[0] && x < 0.8 * n[0] && y > 0.2 * n[1] && y < 0.8 * n[1] &&
                                z > 0.2 * n[2] && z < 0.8 * n[2];
                box.SetPixelByGreyscale(x, y, z, 0, in ? 1 : 0);
            }
}

// Central differences of the metric's value over the twelve matrix entries
// (steps 0.002, 0.2 for the translations), scaled per column as the metrics
// scale their matrix derivatives for the given test grid.
inline void MatrixCentralDifferences(kvrMetricBase& metric, kvrTransformMatrix& transform,
                                     const kvrImageInfo* testGrid, float* fd)
{
    for (int i = 0; i < 16; ++i)
        fd[i] = 0;
    for (int i = 0; i < 12; ++i)
    {
        const float h = (i % 4 == 3) ? 0.2f : 0.002f;
        const float p0 = transform.GetParameters(i);
        long double plus = 0, minus = 0;
        transform.SetParameterValue(i, p0 + h);
        metric.GetValue(plus);
        transform.SetParameterValue(i, p0 - h);
        metric.GetValue(minus);
        transform.SetParameterValue(i, p0);
        fd[i] = static_cast<float>((plus - minus) / (2.0L * h));
    }
    kvrTransformMatrix scale;
    scale.SetDimension(3);
    scale.AdjustDerivativeToDeltaCost(fd, testGrid);
}

// A deep copy of an image.
template <class T> void CopyImage(const kvrImageDataT<T>& src, kvrImageDataT<T>& dst)
{
    kvrImageDataT<T>* p = &dst;
    src.CloneTo(p);
}
// A suite over the head pair, t1 (test) and t1_moved (reference), read once
// for the suite; every test fails when they cannot be read.
class HeadPairSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_test = new kvrImageDataT<short>();
        s_ref = new kvrImageDataT<short>();
        s_ok = kvr::OpenImage(s_test, HeadImage("t1.nii.gz")) && kvr::OpenImage(s_ref, HeadImage("t1_moved.nii.gz"));
    }
    static void TearDownTestSuite()
    {
        delete s_test;
        delete s_ref;
        s_test = s_ref = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_ok) << "head images not readable"; }

    static inline kvrImageDataT<short>* s_test = nullptr;
    static inline kvrImageDataT<short>* s_ref = nullptr;
    static inline bool s_ok = false;
};
} // namespace kvrtest
