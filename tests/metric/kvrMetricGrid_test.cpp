// Preparation of the sampling grid: spacing, resampling of the test image and
// its mask, and cropping to the region of interest or the mask's box.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricSampling.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
struct Grid
{
    kvrImageDataT<short> test, ref, mask;
    kvrImageModelingLinearT<short, float> model;
    kvrMetricMIMatrix metric;
    Grid(int nx, int ny, int nz, float sx, float sy, float sz)
    {
        const int size[3] = {nx, ny, nz};
        const float spacing[3] = {sx, sy, sz};
        kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>(x + 2 * y + 3 * z); });
        kvrtest::MakeImage(ref, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>(x * y + z); });
        metric.SetDimension(3);
        metric.SetImage(&test, &ref);
        metric.SetImageModelingType(&model, &model);
    }
    void World(const kvrImageDataT<short>& image, float x, float y, float z, float* w) const
    {
        w[0] = x, w[1] = y, w[2] = z, w[3] = 0;
        image.ImageToWorld(w);
    }
};

TEST(SamplingGrid, SpacingAndInterval)
{
    // A value not above 0 (NaN included) on a sampled axis is refused and the
    // spacing kept; the interval is the spacing over the test pixel spacing on
    // the axes below the dimension.
    Grid g(8, 8, 8, 0.5f, 0.5f, 2.0f);
    g.metric.GetSamplingInterval()[3] = 7;
    ASSERT_TRUE(g.metric.SetSamplingPhysical(1, 1, 1, 3));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(g.metric.SetSamplingPhysical(0, -2, std::nanf(""), 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: sampling spacing 0 -2 nan 3: ", 0), 0u);
    const float* phys = g.metric.GetSamplingPhysical();
    const float* interval = g.metric.GetSamplingInterval();
    const float expectedPhys[4] = {1, 1, 1, 3}, expectedInterval[4] = {2, 2, 0.5f, 7};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(phys[i], expectedPhys[i]) << i;
        EXPECT_EQ(interval[i], expectedInterval[i]) << i;
    }
    // Set before the images: stored, and the interval follows at SetImage.
    kvrMetricMIMatrix late;
    late.SetSamplingPhysical(4, 4, 4, 1);
    EXPECT_EQ(late.GetSamplingInterval()[0], 1.0f);
    late.SetImage(&g.test, &g.ref);
    EXPECT_EQ(late.GetSamplingInterval()[0], 8.0f);
    EXPECT_EQ(late.GetSamplingInterval()[2], 2.0f);
}

TEST(SamplingGrid, NegativeValuesCountTargetPixels)
{
    Grid g(20, 16, 10, 0.5f, 0.5f, 2.0f);
    const struct
    {
        int axes;
        float in[4], out[4];
    } cases[] = {{3, {-2, -4, -1, -3}, {1, 2, 2, -3}},
                 {3, {3, -1, 5, 1}, {3, 0.5f, 5, 1}},
                 {4, {-2, 1, 1, -3}, {1, 1, 1, 3}}};
    g.test.SetImageTimeSpacing(1.0f);
    for (const auto& c : cases)
    {
        float s[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        ASSERT_TRUE(kvr::ConvertSamplingPixelsToPhysical(s, g.test.GetImageInfo(), c.axes));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(s[i], c.out[i]) << i;
    }
    EXPECT_FALSE(kvr::ConvertSamplingPixelsToPhysical(nullptr, g.test.GetImageInfo(), 3));

    // Two pixels on x and y, one on z: a 1 x 1 x 2 mm grid over the same extent.
    float s[4] = {-2, -2, -1, 1};
    kvr::ConvertSamplingPixelsToPhysical(s, g.test.GetImageInfo(), 3);
    g.metric.SetSamplingPhysical(s[0], s[1], s[2], s[3]);
    float before[4];
    g.World(g.test, 0, 0, 0, before);
    EXPECT_TRUE(g.metric.ResampleTestImagesSpacingPhysIntervel());
    const int* n = g.test.GetImageSize();
    EXPECT_EQ(n[0], 11); // ceil(19 * 0.5 / 1 + 1)
    EXPECT_EQ(n[1], 9);
    EXPECT_EQ(n[2], 10);
    EXPECT_EQ(g.test.GetImageSpacing()[0], 1.0f);
    EXPECT_EQ(g.test.GetImageSpacing()[2], 2.0f);
    float after[4];
    g.World(g.test, 0, 0, 0, after);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(after[i], before[i]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(g.metric.GetSamplingInterval()[i], 1.0f);
    EXPECT_FALSE(g.metric.ResampleTestImagesSpacingPhysIntervel()); // nothing left to do
}

TEST(SamplingGrid, ResampleToPhysicalSpacing)
{
    Grid g(21, 17, 9, 1.0f, 1.0f, 3.0f);
    g.metric.SetSamplingPhysical(4, 4, 4, 1);
    EXPECT_TRUE(g.metric.ResampleTestImagesSpacingPhysIntervel());
    const int* n = g.test.GetImageSize();
    EXPECT_EQ(n[0], 6); // ceil(20 / 4 + 1)
    EXPECT_EQ(n[1], 5);
    EXPECT_EQ(n[2], 7);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(g.test.GetImageSpacing()[i], 4.0f);
    // Linear resampling: voxel (1, 1, 1) lies at world (4, 4, 4) of the old grid.
    EXPECT_EQ(g.test.GetPixelGreyscale(1, 1, 1, 0), static_cast<short>(std::lround(4 + 2 * 4 + 3 * (4 / 3.0f))));
}

TEST(SamplingGrid, MaskOnAnotherGridIsResampledByNearestPixel)
{
    Grid g(20, 16, 10, 1, 1, 1);
    g.metric.SetSamplingPhysical(1, 1, 1, 1);
    const int size[3] = {10, 8, 5};
    const float spacing[3] = {2, 2, 2};
    kvrtest::MakeImage(g.mask, 3, size, spacing, [](int x, int y, int, int) { return static_cast<short>(x >= 3 && y < 6 ? 5 : 0); });
    g.metric.SetMaskImage(&g.mask, nullptr);
    EXPECT_TRUE(g.metric.ResampleTestImagesSpacingPhysIntervel());
    EXPECT_TRUE(g.mask.GetImageInfo()->SameDimSizeSpacingAs(g.test.GetImageInfo()));
    EXPECT_EQ(g.test.GetImageSize()[0], 20); // the test image needed nothing
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x)
        {
            // Nearest old pixel of world x: round(x / 2), halves away from zero;
            // world x = 19 lies beyond the old grid (0 .. 18) and gets 0.
            const int ox = (x + 1) / 2, oy = (y + 1) / 2;
            const bool admitted = x <= 18 && ox >= 3 && oy < 6;
            EXPECT_EQ(g.mask.GetPixelGreyscale(x, y, 4, 0), admitted ? 5 : 0) << x << "," << y;
        }
    EXPECT_FALSE(g.metric.ResampleTestImagesSpacingPhysIntervel());
}

TEST(SamplingGrid, CropToMaskBox)
{
    Grid g(64, 64, 16, 1, 1, 1);
    g.metric.SetSamplingPhysical(1, 1, 1, 1);
    const int size[3] = {64, 64, 16};
    const float spacing[3] = {1, 1, 1};
    kvrtest::MakeImage(g.mask, 3, size, spacing, [](int x, int y, int z, int) {
        return static_cast<short>(x >= 10 && x <= 20 && y >= 5 && y <= 9 && z == 3 && (x + y) % 3 != 0);
    });
    g.metric.SetMaskImage(&g.mask, nullptr);
    float corner[4];
    g.World(g.test, 10, 5, 3, corner);
    const short value = g.test.GetPixelGreyscale(10, 5, 3, 0);
    EXPECT_FALSE(g.metric.ResampleTestImagesSpacingPhysIntervel());
    EXPECT_TRUE(g.metric.CropTestImageToROIorMaskTest());
    for (kvrImageDataT<short>* image : {&g.test, &g.mask})
    {
        const int* n = image->GetImageSize();
        EXPECT_EQ(n[0], 11);
        EXPECT_EQ(n[1], 5);
        EXPECT_EQ(n[2], 1);
        float w[4];
        g.World(*image, 0, 0, 0, w);
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(w[i], corner[i]);
    }
    EXPECT_EQ(g.test.GetPixelGreyscale(0, 0, 0, 0), value);
    EXPECT_EQ(g.mask.GetPixelGreyscale(1, 0, 0, 0), 1);
}

TEST(SamplingGrid, CropLeavesImagesWithoutReason)
{
    const struct
    {
        const char* name;
        bool mask;      // an all-zero mask
        bool roiBeyond; // a region larger than the image
        bool expected;
    } cases[] = {{"neither mask nor region", false, false, false},
                 {"mask admitting nothing", true, false, true},
                 {"region beyond the image", false, true, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Grid g(12, 10, 8, 1, 1, 1);
        g.metric.SetSamplingPhysical(1, 1, 1, 1);
        const int size[3] = {12, 10, 8};
        const float spacing[3] = {1, 1, 1};
        kvrtest::MakeImage(g.mask, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(0); });
        if (c.mask)
            g.metric.SetMaskImage(&g.mask, nullptr);
        if (c.roiBeyond)
            g.metric.SetWorldRoi(-100, 100, -50, 50, -1e6f, 1e6f, 0, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(g.metric.CropTestImageToROIorMaskTest(), c.expected);
        // Nothing to cut to is no news for a user (it was "warning: size of
        // dimension 0 will be less than 1 if ExtendROI, ..."): the level's
        // error says that the mask leaves no sample.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(g.test.GetImageSize()[0], 12);
        EXPECT_EQ(g.test.GetImageSize()[1], 10);
        EXPECT_EQ(g.test.GetImageSize()[2], 8);
        float corner[4];
        EXPECT_FALSE(g.metric.GetWorldRoiFrom(corner)); // a region is consumed by the cropping
    }
}

TEST(SamplingGrid, CropToRegionOfInterest)
{
    Grid g(30, 20, 10, 2, 2, 2);
    g.metric.SetSamplingPhysical(2, 2, 2, 1);
    // World corners given to, from on x: the inner region is ordered.
    g.metric.SetWorldRoi(30.5f, 10, 4, 20, 2, 12, 0, 0);
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    ASSERT_TRUE(g.metric.GetInnerRoiTest(from, to));
    EXPECT_FLOAT_EQ(from[0], 5);
    EXPECT_FLOAT_EQ(to[0], 15.25f);
    float corner[4];
    g.World(g.test, 5, 2, 1, corner);
    EXPECT_TRUE(g.metric.CropTestImageToROIorMaskTest());
    const int* n = g.test.GetImageSize();
    EXPECT_EQ(n[0], 11); // 5 .. 15
    EXPECT_EQ(n[1], 9);  // 2 .. 10
    EXPECT_EQ(n[2], 6);  // 1 .. 6
    float w[4];
    g.World(g.test, 0, 0, 0, w);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(w[i], corner[i]);
    // The region is consumed: the whole cut image is the sampling region now.
    EXPECT_FALSE(g.metric.GetWorldRoiFrom(corner));
    ASSERT_TRUE(g.metric.GetInnerRoiTest(from, to));
    EXPECT_EQ(to[0], 10.0f);
    EXPECT_FALSE(g.metric.CropTestImageToROIorMaskTest());
}

TEST(SamplingGrid, MissingImagesOrModels)
{
    kvrMetricMIMatrix metric;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(metric.ResampleTestImagesSpacingPhysIntervel());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: the metric's test grid cannot be prepared: it was given no images (SetImage) and no "
              "interpolation models (SetImageModelingType)\n");
    EXPECT_FALSE(metric.CropTestImageToROIorMaskTest());
    long double v = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(metric.GetValue(v), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}
TEST(SamplingGrid, UnusableSamplingFailsTheEvaluation)
{
    Grid g(12, 10, 8, 1, 1, 1);
    kvrTransformMatrix identity;
    g.metric.SetTransform(&identity);
    g.metric.SetSamplingPhysical(1e-5f, 1e-5f, 1e-5f, 1);
    long double v = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(g.metric.GetValue(v), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_EQ(g.test.GetImageSize()[0], 12); // the test image is left as it was
    g.metric.SetSamplingPhysical(1, 1, 1, 1);
    EXPECT_EQ(g.metric.GetValue(v), 960);
}
} // namespace
