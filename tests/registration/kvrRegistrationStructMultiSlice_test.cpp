// Registration record: multi-slice images turned into the target's own frame
// (images, masks, a pre-transformation) and back, the optimised
// transformation included.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMatrix.h"
#include "kvrVectorUtils.h"

namespace {

using Mat = kvr::kvrmat44;

// Builds a homogeneous 4x4 rotation about z in row-major m[row][col] with no translation. Positive
// degrees turn x towards y: at 90 degrees m[0][1] is -1 and m[1][0] is 1.
Mat RotationZ(float degrees) {
  const float a = degrees * 3.14159265358979f / 180.0f;
  Mat m{};
  m.m[0][0] = std::cos(a);
  m.m[0][1] = -std::sin(a);
  m.m[1][0] = std::sin(a);
  m.m[1][1] = std::cos(a);
  m.m[2][2] = m.m[3][3] = 1.0f;
  return m;
}

// Passes a, b and r to kvr::MultiplyMatrix as flat 16-float arrays of order 4. This works because
// the m[4][4] array of kvrmat44 is stored contiguously, so &m[0][0] addresses all sixteen entries.
Mat Multiply(const Mat& a, const Mat& b) {
  Mat r{};
  kvr::MultiplyMatrix(&r.m[0][0], &a.m[0][0], &b.m[0][0], 4);
  return r;
}

// Copies the image's current fImageToWorldMatrix into a Mat. Tests take a snapshot before the
// record turns an image and compare against it afterwards.
Mat GridToWorld(const kvrImageDataT<short>& image) {
  Mat r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = image.GetImageInfo()->fImageToWorldMatrix[i][j];
  return r;
}

// Reads a row-major flat array: entry i goes to row i / 4, column i % 4. For example, entry 7
// lands in m[1][3], the y translation.
Mat FromFlat(const float* f) {
  Mat r{};
  for (int i = 0; i < 16; ++i) r.m[i / 4][i % 4] = f[i];
  return r;
}

// Checks all 16 entries and labels each failure with its row and column. A tolerance of 0 asks for
// exact equality, which the tests use where nothing may change.
void ExpectNear(const Mat& a, const Mat& b, float tol, const std::string& what) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.m[i][j], b.m[i][j], tol) << what << " [" << i << "][" << j << "]";
}

// A 3-D image of 6x5x4 voxels whose grid-to-world matrix is rotation x
// diag(spacing) with the given offset.
void MakeImage(kvrImageDataT<short>& image, const Mat& rotation, float spacing, float ox, float oy, float oz) {
  // The z spacing is 1.5 times the in-plane spacing, so with spacing 2 the voxels are 2 x 2 x 3
  // and the image is anisotropic.
  const int size[3] = {6, 5, 4};
  const float sp[3] = {spacing, spacing, spacing * 1.5f};
  kvrImageInfo geometry;
  ASSERT_TRUE(image.NewImage(3, size, sp, &geometry));
  // NewImage first gives the image a default geometry. The info is read back so that its other
  // fields are kept, and only the matrix is rewritten.
  kvrImageInfo info;
  image.GetImageInfo(&info);
  const float off[3] = {ox, oy, oz};
  // Column c of the grid-to-world block is rotation column c scaled by sp[c], which makes the 3x3
  // part rotation x diag(spacing). The offsets go in the last column.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) info.fImageToWorldMatrix[r][c] = rotation.m[r][c] * sp[c];
    info.fImageToWorldMatrix[r][3] = off[r];
  }
  // Resets the bottom row to 0 0 0 1 so the matrix stays affine whatever the rotation argument's
  // bottom row holds.
  for (int c = 0; c < 3; ++c) info.fImageToWorldMatrix[3][c] = 0;
  info.fImageToWorldMatrix[3][3] = 1;
  // Runs after the matrix is edited and before SetImageInfo, so the stored info's orientation
  // follows the new matrix.
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
}

// Selects which transformation object the record holds. The cases set iTransType to 0, 2 and 3 for
// these kinds in turn.
enum class Kind { Affine, Matrix, FreeForm };

// multiSlice and multiSliceFFD together decide whether turning is enabled: only multiSlice true
// with multiSliceFFD false turns anything.
struct Case {
  const char* name;
  bool multiSlice;
  bool multiSliceFFD;
  Kind kind;
};

// An affine read from a file: rotation by 12 degrees about x with a
// translation.
Mat PreMatrix() {
  // This rotation is about x while the target's rotation is about z. The two do not commute, so
  // conjugating by the target rotation really changes the matrix, and the checks on the turned
  // pre-transformation are meaningful.
  const float a = 12.0f * 3.14159265358979f / 180.0f;
  Mat m{};
  m.m[0][0] = 1;
  m.m[1][1] = std::cos(a);
  m.m[1][2] = -std::sin(a);
  m.m[2][1] = std::sin(a);
  m.m[2][2] = std::cos(a);
  // The translation (3, -2, 5) is also rotated by the conjugation, which the comparisons cover.
  m.m[0][3] = 3;
  m.m[1][3] = -2;
  m.m[2][3] = 5;
  m.m[3][3] = 1;
  return m;
}

TEST(RegistrationStructMultiSlice, TurnsImagesAndTransformationsIntoTheTargetFrameAndBack) {
  const Case cases[] = {
      {"affine from a file", true, false, Kind::Affine},
      {"matrix", true, false, Kind::Matrix},
      {"free-form", true, false, Kind::FreeForm},
      {"no multi-slice", false, false, Kind::Affine},
      {"multi-slice free-form flag", true, true, Kind::Affine},
  };
  // R is the target's own rotation of 30 degrees about z, and Rinv undoes it. The source uses 10
  // degrees, a 1.5 spacing and a different offset, so its expected result differs from the
  // target's.
  const Mat R = RotationZ(30.0f);
  const Mat Rinv = RotationZ(-30.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so geometry turned in one case cannot leak into the next.
    auto reg = std::make_unique<kvrRegistrationStruct>();
    reg->bMultiSlice = c.multiSlice;
    reg->bMultiSliceFFD = c.multiSliceFFD;
    reg->pImageTestCopy = new kvrImageDataT<short>;
    MakeImage(*reg->pImageTestCopy, R, 2.0f, 10, 20, 30);
    MakeImage(reg->imageTest, R, 2.0f, 10, 20, 30);
    reg->pImageTestMaskCopy = new kvrImageDataT<short>;
    MakeImage(*reg->pImageTestMaskCopy, R, 2.0f, 10, 20, 30);
    // reg->imageTestMask stays empty: it must be skipped.
    reg->pImageRefCopy = new kvrImageDataT<short>;
    MakeImage(*reg->pImageRefCopy, RotationZ(10.0f), 1.5f, -4, 7, 1);
    MakeImage(reg->imageRef, RotationZ(10.0f), 1.5f, -4, 7, 1);
    // One extra metric pair, so the record's extra target and source images are turned and
    // restored too.
    reg->stMultiImage.iNoOfOtherMetrics = 1;
    MakeImage(reg->stMultiImage.imageTestOther[0], R, 2.0f, 10, 20, 30);
    MakeImage(reg->stMultiImage.imageRefOther[0], RotationZ(10.0f), 1.5f, -4, 7, 1);

    const Mat pre = PreMatrix();
    reg->iPreType = 0;
    switch (c.kind) {
      case Kind::Affine: {
        auto* t = new kvrTransformAffine;
        // Only the affine and matrix kinds receive PreMatrix. The free-form transformation stays
        // default-constructed and has no matrix to conjugate.
        ASSERT_TRUE(t->SetTransformFromMatrix(&pre.m[0][0], nullptr, 1e-7f));
        reg->pTransform = t;
        reg->iTransType = 0;
        break;
      }
      case Kind::Matrix: {
        auto* t = new kvrTransformMatrix;
        ASSERT_TRUE(t->SetTransformFromMatrix(&pre.m[0][0], nullptr, 1e-7f));
        reg->pTransform = t;
        reg->iTransType = 2;
        break;
      }
      case Kind::FreeForm:
        reg->pTransform = new kvrTransformFFD;
        reg->iTransType = 3;
        break;
    }

    // Geometry snapshots taken before any turning. The restore checks compare against these within
    // 1e-4.
    const Mat test0 = GridToWorld(*reg->pImageTestCopy);
    const Mat ref0 = GridToWorld(*reg->pImageRefCopy);
    const Mat mask0 = GridToWorld(*reg->pImageTestMaskCopy);
    const Mat otherRef0 = GridToWorld(reg->stMultiImage.imageRefOther[0]);

    // Turning happens only for multi-slice records whose free-form flag is off. In every other
    // case each request returns false and changes nothing.
    const bool enabled = c.multiSlice && !c.multiSliceFFD;
    // Each item is requested separately, and each reports whether it did its work. An unknown item
    // name is refused even when turning is enabled.
    for (const char* item : {"imageinfo", "test", "ref", "mimgtest", "mimgref", "locregion"})
      EXPECT_EQ(reg->ChangeTestImagesNOR_RefImage_Trans(true, item), enabled) << item;
    EXPECT_FALSE(reg->ChangeTestImagesNOR_RefImage_Trans(true, "nonsense"));
    // The pre-transformation can only be conjugated when it carries a matrix, so the free-form
    // kind returns false here.
    EXPECT_EQ(reg->ChangeTestImagesNOR_RefImage_Trans(true, "pretransform"), enabled && c.kind != Kind::FreeForm);

    // Both disabled cases hold an affine transformation, so the dynamic_cast inside cannot yield
    // null. Tolerance 0 demands that nothing was touched at all.
    if (!enabled) {
      EXPECT_FALSE(reg->ChangeTestImagesNOR_RefImage_Trans(false, ""));
      ExpectNear(GridToWorld(*reg->pImageTestCopy), test0, 0, "target unchanged");
      ExpectNear(GridToWorld(*reg->pImageRefCopy), ref0, 0, "source unchanged");
      ExpectNear(FromFlat(dynamic_cast<kvrTransformAffine*>(reg->pTransform)->GetMatrixPointer()), pre, 1e-5f,
                 "transformation unchanged");
      continue;
    }

    // The target's stored geometry is kept and its own rotation is gone.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // The record keeps the target's original rotation R in stMultiSliceReg.infoTest, while the
        // target copy and the work image are left with an identity orientation.
        EXPECT_NEAR(reg->stMultiSliceReg.infoTest.fOrientationRotation[i][j], R.m[i][j], 1e-5f);
        EXPECT_NEAR(reg->pImageTestCopy->GetImageInfo()->fOrientationRotation[i][j], i == j ? 1.0f : 0.0f, 1e-5f);
        EXPECT_NEAR(reg->imageTest.GetImageInfo()->fOrientationRotation[i][j], i == j ? 1.0f : 0.0f, 1e-5f);
      }
    // Turning left-multiplies the grid-to-world matrix by the inverse rotation, so every image
    // moves by -30 degrees about z, source images included.
    ExpectNear(GridToWorld(*reg->pImageTestCopy), Multiply(Rinv, test0), 1e-4f, "target turned");
    ExpectNear(GridToWorld(*reg->pImageTestMaskCopy), Multiply(Rinv, mask0), 1e-4f, "target mask turned");
    // The empty work mask stays empty instead of receiving geometry.
    EXPECT_TRUE(reg->imageTestMask.IsEmpty());
    // The source's world frame is turned by -30 degrees about z.
    ExpectNear(GridToWorld(*reg->pImageRefCopy), Multiply(Rinv, ref0), 1e-4f, "source turned");
    ExpectNear(GridToWorld(reg->imageRef), Multiply(Rinv, ref0), 1e-4f, "source image turned");
    ExpectNear(GridToWorld(reg->stMultiImage.imageRefOther[0]), Multiply(Rinv, otherRef0), 1e-4f, "extra source");
    // World-to-grid follows: voxel (1, 2, 3) maps back to itself.
    float p[4] = {1, 2, 3, 0};
    reg->pImageRefCopy->GetImageInfo()->ImageToWorld(p);
    reg->pImageRefCopy->GetImageInfo()->WorldToImage(p);
    EXPECT_NEAR(p[0], 1, 1e-4f);
    EXPECT_NEAR(p[1], 2, 1e-4f);
    EXPECT_NEAR(p[2], 3, 1e-4f);

    // The cast gives null for transformations not derived from kvrTransformAffine, and the matrix
    // checks are then skipped.
    auto* affine = dynamic_cast<kvrTransformAffine*>(reg->pTransform);
    // Conjugation Rinv x pre x R expresses the world-frame pre-transformation in the turned frame,
    // where both images have lost the rotation R.
    if (affine != nullptr)
      ExpectNear(FromFlat(affine->GetMatrixPointer()), Multiply(Rinv, Multiply(pre, R)), 1e-4f,
                 "pre-transformation conjugated");

    // Restore: images back; the transformation back into the world frame.
    EXPECT_EQ(reg->ChangeTestImagesNOR_RefImage_Trans(false, "ignored"), c.kind != Kind::FreeForm);
    ExpectNear(GridToWorld(*reg->pImageTestCopy), test0, 1e-4f, "target restored");
    ExpectNear(GridToWorld(reg->imageTest), test0, 1e-4f, "target image restored");
    ExpectNear(GridToWorld(*reg->pImageTestMaskCopy), mask0, 1e-4f, "target mask restored");
    ExpectNear(GridToWorld(*reg->pImageRefCopy), ref0, 1e-4f, "source restored");
    ExpectNear(GridToWorld(reg->stMultiImage.imageRefOther[0]), otherRef0, 1e-4f, "extra source restored");
    EXPECT_TRUE(reg->imageTestMask.IsEmpty());
    if (affine != nullptr) ExpectNear(FromFlat(affine->GetMatrixPointer()), pre, 1e-4f, "transformation restored");
  }
}

// The static helpers refuse a null image and an empty image before touching any matrix.
TEST(RegistrationStructMultiSlice, GeometryOperationsRefuseMissingImagesAndSingularResults) {
  kvrImageDataT<short> empty;
  const Mat I = RotationZ(0.0f);
  EXPECT_FALSE(kvrRegistrationStruct::ImageI2WMatrixLeftMultiplyByMatrix<short>(nullptr, I));
  EXPECT_FALSE(kvrRegistrationStruct::ImageI2WMatrixLeftMultiplyByMatrix(&empty, I));
  EXPECT_FALSE(kvrRegistrationStruct::ImageW2IMatrixRightMultiplyByMatrix<short>(nullptr, I));
  EXPECT_FALSE(kvrRegistrationStruct::ImageW2IMatrixRightMultiplyByMatrix(&empty, I));

  kvrImageDataT<short> image;
  MakeImage(image, RotationZ(30.0f), 2.0f, 1, 2, 3);
  const Mat before = GridToWorld(image);
  // An all-zero 3x3 block with a 1 in the corner has no inverse. Both helpers refuse it and leave
  // the geometry exactly as before.
  Mat singular{};
  singular.m[3][3] = 1;
  EXPECT_FALSE(kvrRegistrationStruct::ImageI2WMatrixLeftMultiplyByMatrix(&image, singular));
  EXPECT_FALSE(kvrRegistrationStruct::ImageW2IMatrixRightMultiplyByMatrix(&image, singular));
  ExpectNear(GridToWorld(image), before, 0, "kept");

  // Both operations give the same geometry for A and its inverse.
  kvrImageDataT<short> other;
  MakeImage(other, RotationZ(30.0f), 2.0f, 1, 2, 3);
  EXPECT_TRUE(kvrRegistrationStruct::ImageI2WMatrixLeftMultiplyByMatrix(&image, RotationZ(-30.0f)));
  EXPECT_TRUE(kvrRegistrationStruct::ImageW2IMatrixRightMultiplyByMatrix(&other, RotationZ(30.0f)));
  ExpectNear(GridToWorld(image), GridToWorld(other), 1e-4f, "left and right agree");

  // A record whose kept target rotation is singular changes nothing.
  auto reg = std::make_unique<kvrRegistrationStruct>();
  reg->bMultiSlice = true;
  MakeImage(reg->imageTest, RotationZ(30.0f), 2.0f, 1, 2, 3);
  for (auto& row : reg->stMultiSliceReg.infoTest.fOrientationRotation)
    for (float& v : row) v = 0;
  const Mat t0 = GridToWorld(reg->imageTest);
  EXPECT_FALSE(reg->ChangeTestImagesNOR_RefImage_Trans(true, "test"));
  ExpectNear(GridToWorld(reg->imageTest), t0, 0, "singular rotation");
}

}  // namespace
