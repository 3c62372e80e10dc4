// Registration record in staged registrations: folding composed fields into
// the forward concatenation, re-sampling the source-side images through it,
// and weight images.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvrImageIO.h"
#include "kvrImageProcessPhaseT.h"
#include "kvrMetricContainer.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"
#include "transform/local/kvrLocalTestHelpers.h"

namespace
{
// Creates a heap nx x ny 2-D short image with 1 mm spacing, owned by the caller. Pattern 0 fills
// (x * 7 + y * 3) % 200, so (2, 1) holds 17; any other pattern leaves it all zero.
kvrImageDataT<short>* NewImage2D(int nx, int ny, int pattern)
{
    kvrImageDataT<short>* image = new kvrImageDataT<short>();
    const int size[4] = {nx, ny, 1, 1};
    const float spacing[4] = {1, 1, 1, 1};
    localtest::MakeImage(*image, 2, size, spacing);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            image->SetPixelByGreyscale(x, y, 0, 0, static_cast<short>(pattern == 0 ? (x * 7 + y * 3) % 200 : 0));
    return image;
}

// A constant displacement field on a 2-D grid.
kvrTransformFields* Shift(const kvrImageDataT<short>& grid, float dx, float dy)
{
    // The field takes the grid's geometry. Parameters are stored as all x displacements and then
    // all y displacements, so on a 150 x 100 grid the y value of pixel i is at 15000 + i.
    kvrTransformFields* f = new kvrTransformFields();
    const kvrImageInfo info = *grid.GetImageInfo();
    EXPECT_TRUE(f->NewTransformImages(2, info.iSize, info.fSpacing, &info));
    const int n = static_cast<int>(grid.GetNumberOfPixels());
    for (int i = 0; i < n; ++i)
    {
        f->SetParameterValue(i, dx);
        f->SetParameterValue(n + i, dy);
    }
    return f;
}

// The target copy is 150 x 100 and all zero, and the source copy and its work image are 100 x 100
// with the same pattern. The record owns all three images.
class RecordRegridding : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record_.reset(new kvrRegistrationStruct());
        record_->pImageTestCopy = NewImage2D(150, 100, 1);
        record_->pImageRefCopy = NewImage2D(100, 100, 0);
        record_->pImageRefWork = NewImage2D(100, 100, 0);
    }
    std::unique_ptr<kvrRegistrationStruct> record_;
};

TEST_F(RecordRegridding, PendingFieldIsFoldedOnce)
{
    // The record holds the container, so the folding can publish its result there.
    kvrMetricContainer* container = new kvrMetricContainer();
    record_->pMetricContainer = container;
    // No pending field: nothing changes, not even the container.
    kvrTransformFields* forward = Shift(*record_->pImageTestCopy, 3.0f, -2.0f);
    record_->pTransformForwardConcatenation = forward;
    // With no pending field the call changes nothing: the concatenation pointer stays the same and
    // the container is never given a composed transform.
    record_->ComposeForwardRegridingToOneVariable();
    EXPECT_EQ(record_->pTransformForwardConcatenation, forward);
    EXPECT_EQ(container->GetForwardComposedTransform(), nullptr);

    kvrTransformMatrix* pending = new kvrTransformMatrix();
    // A row-major translation by (1.5, 4). After folding, point (20, 30) moves by (3, -2) and by
    // (1.5, 4), giving (24.5, 32). With two translations the order of composition does not matter.
    const float m[16] = {1, 0, 0, 1.5f, 0, 1, 0, 4, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(pending->SetTransformFromMatrix(m, nullptr, 1e-7f));
    record_->pTransformConcatenatedField = pending;
    record_->ComposeForwardRegridingToOneVariable();
    // Folding consumes the pending field and leaves a new displacement field ("FLD"). The
    // container's forward composed transform is the same object.
    EXPECT_EQ(record_->pTransformConcatenatedField, nullptr);
    kvrTransformBase* composed = record_->pTransformForwardConcatenation;
    ASSERT_NE(composed, nullptr);
    EXPECT_EQ(composed->GetTransformType(), "FLD");
    EXPECT_EQ(container->GetForwardComposedTransform(), composed);
    const float p[4] = {20.0f, 30.0f, 0.0f, 0.0f};
    float q[4] = {p[0], p[1], p[2], p[3]};
    composed->TransformWorldToWorld(p, q);
    EXPECT_NEAR(q[0], 24.5f, 1e-4f);
    EXPECT_NEAR(q[1], 32.0f, 1e-4f);
    // On the target copy's grid.
    const kvrTransformFields* f = static_cast<const kvrTransformFields*>(composed);
    // The composed field is sampled on the target copy's grid, so its width is 150.
    EXPECT_EQ(const_cast<kvrTransformFields*>(f)->GetTransformFieldImages()[0].GetImageSize()[0], 150);

    // With nothing pending, a second call keeps the same composed object.
    record_->ComposeForwardRegridingToOneVariable();
    EXPECT_EQ(record_->pTransformForwardConcatenation, composed);

    // Without the target copy: an error line, nothing changed.
    record_->pTransformConcatenatedField = new kvrTransformMatrix();
    delete record_->pImageTestCopy;
    record_->pImageTestCopy = nullptr;
    ::testing::internal::CaptureStderr();
    record_->ComposeForwardRegridingToOneVariable();
    // rfind(..., 0) == 0 is true only when the captured text begins with "error: ".
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
    EXPECT_NE(record_->pTransformConcatenatedField, nullptr);
    EXPECT_EQ(record_->pTransformForwardConcatenation, composed);
}

TEST_F(RecordRegridding, WithoutConcatenationCopyAndDilate)
{
    // Mask voxel (50, 50) with a 2 mm dilation on 1 mm pixels should reach two voxels along x:
    // (52, 50) is set and (53, 50) is not.
    record_->pImageRefMaskCopy = NewImage2D(100, 100, 1);
    record_->pImageRefMaskCopy->SetPixelByGreyscale(50, 50, 0, 0, 1);
    record_->fMaskRefDilate = 2.0f;
    record_->stFFDReg.pImageFFDRefCopy = NewImage2D(100, 100, 1);
    record_->stFFDReg.pImageFFDRefCopy->SetPixelByGreyscale(40, 60, 0, 0, 1);
    // At level 1 the free-form dilation radius exceeds the grid, so every voxel of the free-form
    // source mask becomes non-zero.
    record_->iCurrentRegistration = 1; // fFFDPerLevel[1] is 1e20 by default
    record_->pImageMaskForRefVolumeCopy = NewImage2D(100, 100, 0);
    // The extra source image is all zero, and it must stay so: the resampling does not reach this
    // pair.
    record_->stMultiImage.iNoOfOtherMetrics = 1;
    kvrImageDataT<short>* other = NewImage2D(100, 100, 1);
    record_->stMultiImage.imageRefOther[0] = *other;
    delete other;

    // With no forward concatenation the source images are carried over unchanged. The mask and the
    // free-form images are put on the target-sized 150 x 100 grid.
    record_->BackwardTransformRefCopiesByConcatenatedTransforms();
    EXPECT_TRUE(record_->imageRef.ImageNvoxelDimensionSame(record_->pImageRefWork));
    EXPECT_EQ(record_->imageRef.GetPixelGreyscale(17, 23, 0, 0), record_->pImageRefWork->GetPixelGreyscale(17, 23, 0, 0));
    // The mask: copied, then dilated by 2 voxels.
    const kvrImageDataT<short>& mask = record_->imageRefMask;
    EXPECT_EQ(mask.GetImageSize()[0], 100);
    EXPECT_EQ(mask.GetPixelGreyscale(52, 50, 0, 0), 1);
    EXPECT_EQ(mask.GetPixelGreyscale(53, 50, 0, 0), 0);
    // The free-form mask by identity onto the extended grid (150 x 100), its
    // dilation radius beyond the grid filling it.
    const kvrImageDataT<short>& ffd = record_->stFFDReg.imageFFDRefBackward;
    EXPECT_EQ(ffd.GetImageSize()[0], 150);
    EXPECT_EQ(ffd.GetImageSize()[1], 100);
    int zeros = 0;
    for (int i = 0; i < ffd.GetNumberOfPixels(); ++i)
        zeros += ffd.GetImageData(i) == 0;
    EXPECT_EQ(zeros, 0);
    // The volume mask on the extended grid; the further pair untouched.
    EXPECT_EQ(record_->imageMaskForRefVolume.GetImageSize()[0], 150);
    EXPECT_EQ(record_->imageMaskForRefVolume.GetPixelGreyscale(17, 23, 0, 0),
              record_->pImageMaskForRefVolumeCopy->GetPixelGreyscale(17, 23, 0, 0));
    EXPECT_EQ(record_->stMultiImage.imageRefOther[0].GetPixelGreyscale(5, 5, 0, 0), 0);
}

TEST_F(RecordRegridding, SourceThroughATranslationField)
{
    record_->pImageRefMaskCopy = NewImage2D(100, 100, 1);
    record_->pImageRefMaskCopy->SetPixelByGreyscale(30, 40, 0, 0, 1);
    // A constant shift of (3, -2) on the target grid. The output at (x, y) should equal the source
    // at (x + 3, y - 2).
    record_->pTransformForwardConcatenation = Shift(*record_->pImageTestCopy, 3.0f, -2.0f);
    record_->BackwardTransformRefCopiesByConcatenatedTransforms();
    const kvrImageDataT<short>& ref = record_->imageRef;
    // 100 x 100 source, 150 x 100 target: the source grid grows to 150 x 100.
    EXPECT_EQ(ref.GetImageSize()[0], 150);
    EXPECT_EQ(ref.GetImageSize()[1], 100);
    const kvrImageDataT<short>& src = *record_->pImageRefWork;
    // Starting y at 2 and stopping x below 97 keeps the sampled source positions inside the 100 x
    // 100 source.
    for (int y = 2; y < 100; y += 7)
        for (int x = 0; x < 97; x += 5)
            ASSERT_EQ(ref.GetPixelGreyscale(x, y, 0, 0), src.GetPixelGreyscale(x + 3, y - 2, 0, 0)) << x << "," << y;
    // Beyond the source: the background.
    EXPECT_EQ(ref.GetPixelGreyscale(120, 50, 0, 0), 0);
    // The mask voxel at (30, 40) appears at (27, 42), moved by (-3, +2) because output pixels read
    // from the shifted position.
    EXPECT_EQ(record_->imageRefMask.GetPixelGreyscale(27, 42, 0, 0), 1);
    EXPECT_EQ(record_->imageRefMask.GetPixelGreyscale(30, 40, 0, 0), 0);

    // With phase features the source phase filter is cleared, to be computed
    // afresh.
    kvrImageProcessPhaseT<short, float> phase;
    kvrImageDataT<float> phaseImage;
    phase.SetImage(record_->pImageRefWork, &phaseImage);
    record_->stPhaseReg.bPhase = true;
    record_->stPhaseReg.pProcPhaseRef = &phase;
    record_->BackwardTransformRefCopiesByConcatenatedTransforms();
    EXPECT_EQ(phase.GetImageInPut(), nullptr);
    EXPECT_EQ(phase.GetImageOutput(), nullptr);
    for (int x = 0; x < 97; x += 5)
        ASSERT_EQ(ref.GetPixelGreyscale(x, 50, 0, 0), src.GetPixelGreyscale(x + 3, 48, 0, 0)) << x;
    // Resets the phase settings so the record does not keep the stack-local filter.
    record_->stPhaseReg.bPhase = false;
    record_->stPhaseReg.pProcPhaseRef = nullptr;

    // Without the source copy: an error line and nothing changed.
    delete record_->pImageRefCopy;
    record_->pImageRefCopy = nullptr;
    ref.GetPixelGreyscale(0, 0, 0, 0);
    const short before = ref.GetPixelGreyscale(10, 10, 0, 0);
    ::testing::internal::CaptureStderr();
    record_->BackwardTransformRefCopiesByConcatenatedTransforms();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
    EXPECT_EQ(ref.GetPixelGreyscale(10, 10, 0, 0), before);
    EXPECT_EQ(ref.GetImageSize()[0], 150);
}

// Short values are read as percentages and become float weights: 50 gives 0.5, 100 gives 1.0 and 0
// gives 0. Size and spacing are kept, and a missing file returns false.
TEST(RecordWeights, PercentagesBecomeWeights)
{
    // Scratch directory for the saved image file.
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    std::unique_ptr<kvrImageDataT<short>> image(NewImage2D(4, 3, 1));
    image->SetPixelByGreyscale(1, 2, 0, 0, 50);
    image->SetPixelByGreyscale(3, 0, 0, 0, 100);
    ASSERT_TRUE(kvr::SaveImage(image.get(), KVR_TYPE_SHORT, dir + "/w.nii.gz"));
    kvrImageDataT<float> weight;
    ASSERT_TRUE(kvrRegistrationStruct::ReadShortImageToWeightFloatImage(weight, dir + "/w.nii.gz"));
    EXPECT_EQ(weight.GetPixelGreyscale(1, 2, 0, 0), 0.5f);
    EXPECT_EQ(weight.GetPixelGreyscale(3, 0, 0, 0), 1.0f);
    EXPECT_EQ(weight.GetPixelGreyscale(0, 0, 0, 0), 0.0f);
    EXPECT_EQ(weight.GetImageSize()[0], 4);
    EXPECT_EQ(weight.GetImageSize()[1], 3);
    EXPECT_EQ(weight.GetImageSpacing()[0], 1.0f);
    EXPECT_FALSE(kvrRegistrationStruct::ReadShortImageToWeightFloatImage(weight, dir + "/missing.nii.gz"));
}
} // namespace
