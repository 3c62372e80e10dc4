// Per-level images of staged registrations: the source resampled through the
// record's forward concatenation, and in the concatenation mode the target
// images forward-transformed through the concatenated field.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageProcessGaussianT.h"
#include "kvrMetricBase.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"
#include "transform/local/kvrFieldPowerTestSupport.h"

using namespace fieldpower;

namespace
{
// A field of constant displacement on the grid of `image`.
kvrTransformFields* TranslationField(const kvrImageDataT<short>& image, float bx, float by, float bz)
{
    // The matrix is turned into a dense field on the image's own grid, so every voxel carries the
    // same displacement (bx, by, bz). The caller takes the new object.
    kvrTransformMatrix t;
    SetTranslation(t, bx, by, bz);
    auto* field = new kvrTransformFields();
    field->ConvertTransformToField(&t, image.GetImageInfo());
    return field;
}

// Correlation of two images on one grid over the voxels where `where` > 20.
double Correlation(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b, const kvrImageDataT<short>& where)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (std::int64_t i = 0; i < a.GetNumberOfPixels(); ++i)
    {
        if (where.GetImageData()[i] <= 20)
            continue;
        const double x = a.GetImageData()[i], y = b.GetImageData()[i];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
        n += 1;
    }
    // cov = E[xy] − E[x]E[y]. Dividing it by the square root of the two variances gives Pearson's
    // correlation over the masked voxels.
    const double cov = sab / n - sa / n * sb / n;
    return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

// Axis-aligned 3-D image with a smooth pattern between 100 and 1100.
void MakeSmooth(kvrImageDataT<short>& image, int nx, int ny, int nz, float spacing)
{
    // The value 600 + 500·sin·cos lies in 100..1100. Along x it changes by at most 500 × 0.25 =
    // 125 per voxel.
    const int size[3] = {nx, ny, nz};
    const float sp[3] = {spacing, spacing, spacing};
    kvrImageInfo geometry;
    geometry.iDimension = 3;
    for (int i = 0; i < 3; ++i)
    {
        geometry.iSize[i] = size[i];
        geometry.fSpacing[i] = spacing;
    }
    geometry.UpdateOrientationInfo(1);
    ASSERT_TRUE(image.NewImage(3, size, sp, &geometry));
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                image.SetPixelByGreyscale(x, y, z, 0,
                                          static_cast<short>(600 + 500 * std::sin(0.25f * x) * std::cos(0.3f * y)));
}

TEST(ForwardConcatenationSource, ResmoothedSourceThroughTheKnownAffineGivesTheTarget)
{
    Verbosity quiet(0);
    kvrImageDataT<short> target, source;
    ASSERT_TRUE(kvr::OpenImage(&target, Data("head3d/t1.nii.gz")));
    ASSERT_TRUE(kvr::OpenImage(&source, Data("head3d/t1_moved.nii.gz")));
    float m[16];
    ASSERT_TRUE(ReadTruth(m));
    kvrTransformMatrix truth;
    SetMatrix(truth, m);

    double withField = 0, without = 0;
    for (bool field : {true, false})
    {
        // Each pass gets a fresh record, so the field from the first pass cannot reach the second.
        std::unique_ptr<kvrRegistrationStruct> record(new kvrRegistrationStruct());
        record->iDimension = 3;
        // The target becomes the test copy and the moved image the reference copy. The resampled
        // source comes out in imageRef.
        target.CloneTo(record->pImageTestCopy);
        source.CloneTo(record->pImageRefCopy);
        if (field)
        {
            auto* f = new kvrTransformFields();
            ASSERT_TRUE(f->ConvertTransformToField(&truth, target.GetImageInfo()));
            record->pTransformForwardConcatenation = f;
        }
        record->iCurrentRegistration = 0;
        ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
        ASSERT_TRUE(record->imageRef.ImageNvoxelDimensionSame(&target));
        (field ? withField : without) = Correlation(record->imageRef, target, target);
    }
    // Part of the head leaves the moved image's field of view (background 0).
    EXPECT_GT(withField, 0.95);
    // Without the field, the source stays in its moved pose.
    EXPECT_LT(without, 0.5);
}

class ConcatenationMode : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record.reset(new kvrRegistrationStruct());
        record->iDimension = 3;
        record->iLocalTransformMode = 1;
        // A grid of 40 × 12 × 6 voxels of 2 mm spans 80 mm along x, which is the size the
        // leaving-the-grid test relies on.
        MakeSmooth(pattern, 40, 12, 6, 2.0f);
        pattern.CloneTo(record->pImageTestCopy);
        pattern.CloneTo(record->pImageRefCopy);
    }
    std::unique_ptr<kvrRegistrationStruct> record;
    kvrImageDataT<short> pattern;
};

TEST_F(ConcatenationMode, TargetSplattedThroughATranslationMatchesTheTranslatedImage)
{
    Verbosity quiet(0);
    // 5 voxels along x: the first five voxels receive nothing and are filled.
    record->pTransformConcatenatedField = TranslationField(pattern, 10.0f, 0.0f, 0.0f);
    ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
    const kvrImageDataT<short>& out = record->imageTest;
    ASSERT_TRUE(out.ImageNvoxelDimensionSame(&pattern));
    // One below the minimum is the value a voxel that received nothing would show. Checking
    // against it proves the filling reached every inner voxel.
    const short empty = static_cast<short>(pattern.GetPixelGreyscaleMin() - 1);
    float worst = 0;
    // Border slices and rows are skipped, where the spreading reaches past the edge.
    for (int z = 1; z < 5; ++z)
        for (int y = 1; y < 11; ++y)
            for (int x = 0; x < 40; ++x)
            {
                const short v = out.GetPixelGreyscale(x, y, z, 0);
                ASSERT_NE(v, empty);
                ASSERT_GE(v, pattern.GetPixelGreyscaleMin());
                ASSERT_LE(v, pattern.GetPixelGreyscaleMax());
                // A 10 mm shift is 5 voxels, so the output at x should hold the pattern at x − 5.
                // The columns next to the filled gap and the last column are left out.
                if (x >= 7 && x <= 38)
                    worst = std::max(worst, std::fabs(float(v) - pattern.GetPixelGreyscale(x - 5, y, z, 0)));
            }
    // Within the smoothing of the cubic B-spline spreading of a pattern whose
    // values change by up to 125 per voxel.
    EXPECT_LT(worst, 30.0f);
}

TEST_F(ConcatenationMode, PendingForwardConcatenationIsFoldedAndUnreachedVoxelsGetTheFinalValues)
{
    Verbosity quiet(0);
    auto* metric = new PlainMetric();
    record->pMetricContainer = metric;
    // Earlier stages 60 mm, pending ones 40 mm: the whole image leaves the
    // 80 mm grid, nothing arrives anywhere.
    record->pTransformConcatenatedField = TranslationField(pattern, 60.0f, 0.0f, 0.0f);
    record->pTransformForwardConcatenation = TranslationField(pattern, 40.0f, 0.0f, 0.0f);
    metric->SetForwardComposedTransform(record->pTransformForwardConcatenation);
    // A mask of 0 and 1 and a free-form mask of 5..9: their empty values
    // (smallest minus 1) differ from the final value 0.
    kvrImageDataT<short> mask = pattern, ffdMask = pattern;
    // mask is 0/1 (empty value −1) and ffdMask is 5..9 (empty value 4). Both empty values differ
    // from the final 0, so an unfilled voxel would show.
    for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i)
    {
        mask.GetImageData()[i] = static_cast<short>(i % 2);
        ffdMask.GetImageData()[i] = static_cast<short>(5 + i % 5);
    }
    mask.CloneTo(record->pImageTestMaskCopy);
    ffdMask.CloneTo(record->stFFDReg.pImageFFDCopy);

    ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
    // Folding in the pending stages must clear them both on the record and in the metric.
    EXPECT_EQ(record->pTransformForwardConcatenation, nullptr);
    EXPECT_EQ(metric->GetForwardComposedTransform(), nullptr);
    ASSERT_NE(record->pTransformConcatenatedField, nullptr);
    float p[4] = {4, 4, 4, 0}, q[4] = {4, 4, 4, 0};
    record->pTransformConcatenatedField->TransformWorldToWorld(p, q);
    EXPECT_NEAR(q[0], 104.0f, 1e-4f);

    // Final values: the target's smallest voxel, 0 for both masks.
    const short low = pattern.GetPixelGreyscaleMin();
    for (const kvrImageDataT<short>* image :
         {&record->imageTest, &record->imageTestMask, &record->stFFDReg.imageFFDForward})
    {
        ASSERT_TRUE(image->ImageNvoxelDimensionSame(&pattern));
        // The target gets the pattern's smallest value, and both masks get 0.
        const short final = image == &record->imageTest ? low : 0;
        for (std::int64_t i = 0; i < image->GetNumberOfPixels(); ++i)
            ASSERT_EQ(image->GetImageData()[i], final) << i;
    }
}

TEST_F(ConcatenationMode, MasksFollowTheTarget)
{
    Verbosity quiet(0);
    record->pTransformConcatenatedField = TranslationField(pattern, 10.0f, 0.0f, 0.0f);
    kvrImageDataT<short> mask = pattern;
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 40; ++x)
                mask.SetPixelByGreyscale(x, y, z, 0, static_cast<short>(x >= 10 && x < 20 ? 1 : 0));
    mask.CloneTo(record->pImageTestMaskCopy);
    mask.CloneTo(record->stFFDReg.pImageFFDCopy);
    ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
    // The band moves 5 voxels along x, filled gaps included.
    for (const kvrImageDataT<short>* image : {&record->imageTestMask, &record->stFFDReg.imageFFDForward})
    {
        EXPECT_EQ(image->GetPixelGreyscale(17, 5, 3, 0), 1);
        EXPECT_EQ(image->GetPixelGreyscale(22, 5, 3, 0), 1);
        EXPECT_EQ(image->GetPixelGreyscale(12, 5, 3, 0), 0);
        EXPECT_EQ(image->GetPixelGreyscale(28, 5, 3, 0), 0);
        EXPECT_EQ(image->GetPixelGreyscale(1, 5, 3, 0), 0);
    }
}

TEST_F(ConcatenationMode, WithoutAFieldEachLevelSmoothsThePristineTarget)
{
    Verbosity quiet(0);
    // Level 0 smooths with 2 and level 1 with 3, at sampling spacings of 4 mm and 2 mm.
    record->fSmoothTest[0] = 2.0f;
    record->fSmoothTest[1] = 3.0f;
    const float coarse[4] = {4, 4, 4, 1}, fine[4] = {2, 2, 2, 1};
    ASSERT_TRUE(record->SetLevelSampling(0, coarse, 4));
    ASSERT_TRUE(record->SetLevelSampling(1, fine, 4));
    for (int level = 0; level < 2; ++level)
    {
        record->iCurrentRegistration = level;
        ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
    }
    kvrImageDataT<short> expected;
    kvrImageProcessGaussianT<short, short> gaussian;
    const float sigma[4] = {1.5f, 1.5f, 1.5f, 0.0f};
    gaussian.SetSigmas(sigma);
    gaussian.SetImage(record->pImageTestCopy, &expected);
    ASSERT_TRUE(gaussian.Evaluate());
    // Exact equality with a single pass over pImageTestCopy shows that level 1 started from the
    // pristine target, not from level 0's smoothed output.
    for (std::int64_t i = 0; i < expected.GetNumberOfPixels(); ++i)
        ASSERT_EQ(record->imageTest.GetImageData()[i], expected.GetImageData()[i]) << i;
}
} // namespace
