// A reference of one voxel along an axis (a slice: stored N x M x 1, or on its
// side as 1 x N x M or N x 1 x M) holds what lies within half that voxel of
// its centre, in each place that decides whether a point falls inside it: the
// image's own inside tests, the linear model's view (which resamplings take),
// and the metrics' pixel passes, the batched direct pass and the general one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
typedef kvrImageDataT<short> Image;

constexpr float kThickness = 2.0f;

// A 3-D image of one voxel along axis `single` (2 mm thick there, 1 mm
// pixels along the other two), voxel 0 at the world origin, a pattern of
// values on it.
void MakeSlice(Image& image, int single)
{
    int size[3] = {12, 10, 9};
    float spacing[3] = {1.0f, 1.0f, 1.0f};
    size[single] = 1;
    spacing[single] = kThickness;
    kvrtest::MakeImage(image, 3, size, spacing, [](int x, int y, int z, int) {
        return static_cast<short>(20 + (x * 7 + y * 13 + z * 5) % 61 + 3 * x);
    });
}

const char* AxisName(int a) { return a == 0 ? "one voxel along x" : (a == 1 ? "one voxel along y" : "one voxel along z"); }

// Offsets along the single axis, in voxels of it (of the thickness): within
// half of it a point samples the slice; beyond, it does not.
struct Offset
{
    float voxels;
    bool inside;
};
const Offset kOffsets[] = {{0.0f, true},  {0.3f, true},   {-0.3f, true},  {0.45f, true},
                           {-0.45f, true}, {0.55f, false}, {-0.55f, false}, {0.9f, false}};

// The image's inside tests and the linear model's view, at grid points of the
// slice moved off it along its single axis.
TEST(SingleVoxelAxis, ImageAndModelViewHoldHalfTheThickness)
{
    for (int single = 0; single < 3; ++single)
    {
        SCOPED_TRACE(AxisName(single));
        Image slice;
        MakeSlice(slice, single);
        kvrImageModelingLinearT<short, float> model;
        model.SetImage(&slice);
        kvrImageModelingLinearT<short, float>::View view;
        ASSERT_TRUE(model.GetView(view));
        const short background = -7;
        for (const Offset& o : kOffsets)
        {
            SCOPED_TRACE(o.voxels);
            // A point inside the slice's extent in its plane, and one on the
            // plane's last pixels (the in-plane ends stay the voxel centres).
            for (const float inPlane : {3.0f, 0.0f})
            {
                float g[4] = {inPlane, inPlane, inPlane, 0.0f};
                g[single] = o.voxels;
                EXPECT_EQ(slice.InsideImage(g[0], g[1], g[2], g[3]), o.inside);
                EXPECT_EQ(slice.InsideImageSafe(g[0], g[1], g[2], g[3]), o.inside);
                EXPECT_EQ(slice.InsideImage(static_cast<const float*>(g)), o.inside);
                EXPECT_EQ(view.Inside(g[0], g[1], g[2], g[3]), o.inside);
                float centre[4] = {g[0], g[1], g[2], 0.0f};
                centre[single] = 0.0f;
                const float expected = o.inside ? view.Sample(centre[0], centre[1], centre[2], 0.0f) : background;
                EXPECT_EQ(view.SampleBk(background, g[0], g[1], g[2], g[3]), expected);
            }
            // Off the plane's in-plane ends, nothing is inside whatever the offset.
            float off[4] = {-0.2f, -0.2f, -0.2f, 0.0f};
            off[single] = o.voxels;
            EXPECT_FALSE(view.Inside(off[0], off[1], off[2], off[3]));
            EXPECT_FALSE(slice.InsideImage(off[0], off[1], off[2], off[3]));
        }
    }
}

// The number of samples a matrix metric finds when the test image, a copy of
// the slice, is moved along the slice's normal by a fraction of its thickness:
// every pixel within half the thickness, none beyond, on the batched direct
// pass and on the general pass alike.
TEST(SingleVoxelAxis, MetricPassesSampleWithinHalfTheThickness)
{
    const int verbosity = glbVerboseOutput;
    glbVerboseOutput = 0;
    for (int single = 0; single < 3; ++single)
    {
        SCOPED_TRACE(AxisName(single));
        Image ref;
        MakeSlice(ref, single);
        const int pixels = static_cast<int>(ref.GetNumberOfPixels());
        for (const Offset& o : kOffsets)
        {
            SCOPED_TRACE(o.voxels);
            for (const bool direct : {true, false})
            {
                SCOPED_TRACE(direct ? "direct (batched) pass" : "general pass");
                Image test;
                kvrtest::CopyImage(ref, test);
                kvrImageModelingLinearT<short, float> model;
                kvrTransformMatrix transform;
                transform.SetParameterValue(4 * single + 3, o.voxels * kThickness);
                kvrMetricMIMatrix metric;
                metric.SetDimension(3);
                metric.SetImage(&test, &ref);
                metric.SetImageModelingType(&model, &model);
                metric.SetTransform(&transform);
                const float* s = ref.GetImageSpacing();
                metric.SetSamplingPhysical(s[0], s[1], s[2], 1.0f);
                metric.SetDirectSamplingEnabled(direct);
                long double value = 0;
                ::testing::internal::CaptureStderr();
                const int count = metric.GetValue(value);
                ::testing::internal::GetCapturedStderr();
                if (o.inside)
                {
                    EXPECT_EQ(count, pixels);
                }
                else
                {
                    EXPECT_LE(count, 0);
                }
            }
        }
    }
    glbVerboseOutput = verbosity;
}
} // namespace
