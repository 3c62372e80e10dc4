// Region set-ups of locally affine and local-matrix registration on small 2-D
// label fixtures.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"

namespace {

struct Box {
  int x0, x1, y0, y1;  // inclusive
};

void MakeLabel(kvrImageDataT<short>& image, int nx, int ny, float spacing, const std::vector<Box>& boxes,
               short value = 1) {
  const int size[2] = {nx, ny};
  const float sp[2] = {spacing, spacing};
  kvrImageInfo geometry;
  ASSERT_TRUE(image.NewImage(2, size, sp, &geometry));
  for (const Box& b : boxes)
    for (int y = b.y0; y <= b.y1; ++y)
      for (int x = b.x0; x <= b.x1; ++x) image.SetPixelByGreyscale(x, y, 0, 0, value);
}

std::int64_t CountNonZero(const kvrImageDataT<short>& image) {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) n += image.GetImageData()[i] != 0;
  return n;
}

short At(const kvrImageDataT<short>& image, int x, int y) { return image.GetPixelGreyscale(x, y, 0, 0); }

class LocalRegionsTest : public ::testing::Test {
 protected:
  void SetUp() override { record.reset(new kvrRegistrationStruct()); }
  std::unique_ptr<kvrRegistrationStruct> record;
};

struct OverlapCase {
  const char* name;
  Box a, b;
  float minimalDistance;
  int expectedCount;
  int expectedA, expectedB;  // voxels left in each working region
};

TEST_F(LocalRegionsTest, OverlapRemovalCounts) {
  const OverlapCase cases[] = {
      // Touching regions 2 mm apart lose the two columns of each inside the
      // other's band: 2 x 10 voxels each.
      {"touching within the band", {5, 9, 5, 14}, {10, 14, 5, 14}, 2.0f, 40, 30, 30},
      // One shared column (10 voxels), dilated by 1 voxel: columns 9..11 go.
      {"shared column", {5, 10, 5, 14}, {10, 15, 5, 14}, 2.0f, 10, 40, 40},
      // Minimal distance 0: only the shared column is cleared.
      {"no minimal distance", {5, 10, 5, 14}, {10, 15, 5, 14}, 0.0f, 10, 50, 50},
      // Far apart: nothing happens.
      {"far apart", {3, 6, 5, 14}, {14, 17, 5, 14}, 2.0f, 0, 40, 40},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    record.reset(new kvrRegistrationStruct());
    kvrStructLocalAffineReg& s = record->stLocalAffineReg;
    MakeLabel(s.imageLocalRegions[0], 24, 20, 1.0f, {c.a});
    MakeLabel(s.imageLocalRegions[1], 24, 20, 1.0f, {c.b});
    s.iNoOfLocalRegions = 2;
    s.fMinimalDistance = c.minimalDistance;
    EXPECT_EQ(record->InitLocallyMatrixRegionsWithinConcatenationFromCopies(), c.expectedCount);
    ASSERT_NE(s.pImageLocalRegionsWork, nullptr);
    EXPECT_EQ(CountNonZero(s.pImageLocalRegionsWork[0]), c.expectedA);
    EXPECT_EQ(CountNonZero(s.pImageLocalRegionsWork[1]), c.expectedB);
    // No voxel belongs to both regions afterwards, and the input regions are untouched.
    for (std::int64_t j = 0; j < s.pImageLocalRegionsWork[0].GetNumberOfPixels(); ++j)
      EXPECT_FALSE(s.pImageLocalRegionsWork[0].GetImageData()[j] != 0 && s.pImageLocalRegionsWork[1].GetImageData()[j] != 0);
    EXPECT_EQ(CountNonZero(s.imageLocalRegions[0]), (c.a.x1 - c.a.x0 + 1) * (c.a.y1 - c.a.y0 + 1));
  }
}

TEST_F(LocalRegionsTest, RefusedSetUps) {
  kvrStructLocalAffineReg& s = record->stLocalAffineReg;
  // No regions.
  EXPECT_EQ(record->InitLocallyAffineNoneOverlap(), -1);
  EXPECT_EQ(record->InitLocallyMatrixRegionsWithinConcatenationFromCopies(), -1);
  EXPECT_EQ(record->InitLocallyAffineRegionsFromCopies(), -1);
  // A count beyond the capacity.
  s.iNoOfLocalRegions = 257;
  EXPECT_EQ(record->InitLocallyAffineRegionsFromCopies(), -1);
  EXPECT_EQ(s.pImageLocalRegionsWork, nullptr);
  // A region on another grid.
  MakeLabel(s.imageLocalRegions[0], 24, 20, 1.0f, {{5, 9, 5, 14}});
  MakeLabel(s.imageLocalRegions[1], 20, 20, 1.0f, {{12, 14, 5, 14}});
  s.iNoOfLocalRegions = 2;
  EXPECT_EQ(record->InitLocallyMatrixRegionsWithinConcatenationFromCopies(), -1);
  MakeLabel(s.imageLocalRegions[1], 24, 20, 2.0f, {{12, 14, 5, 9}});
  EXPECT_EQ(record->InitLocallyAffineRegionsFromCopies(), -1);
  // A local-force image kept from another grid.
  MakeLabel(s.imageLocalRegions[1], 24, 20, 1.0f, {{16, 18, 5, 14}});
  MakeLabel(s.imageLocalGradientRegions[1], 12, 10, 1.0f, {});
  s.fMinimalDistance = 0.0f;
  EXPECT_EQ(record->InitLocallyAffineRegionsFromCopies(), -1);
  // Once it is on the grid the set-up succeeds.
  MakeLabel(s.imageLocalGradientRegions[1], 24, 20, 1.0f, {});
  EXPECT_EQ(record->InitLocallyAffineRegionsFromCopies(), 0);
  // A region without an image.
  s.iNoOfLocalRegions = 3;
  EXPECT_EQ(record->InitLocallyAffineRegionsFromCopies(), -1);
}

TEST_F(LocalRegionsTest, LocalForceRegionIsARingThatEntersNoRegionCutByTheTargetMask) {
  kvrStructLocalAffineReg& s = record->stLocalAffineReg;
  // 2 mm spacing, dilation 20 mm: a ring of 10 voxels.
  MakeLabel(s.imageLocalRegions[0], 40, 40, 2.0f, {{12, 16, 15, 24}});
  MakeLabel(s.imageLocalRegions[1], 40, 40, 2.0f, {{24, 28, 15, 24}});
  s.iNoOfLocalRegions = 2;
  s.fMinimalDistance = 0.0f;
  record->pImageTestMaskCopy = new kvrImageDataT<short>();
  MakeLabel(*record->pImageTestMaskCopy, 40, 40, 2.0f, {{4, 39, 0, 39}});
  ASSERT_EQ(record->InitLocallyAffineRegionsFromCopies(), 0);
  const kvrImageDataT<short>& g = s.imageLocalGradientRegions[0];
  EXPECT_EQ(At(g, 14, 20), 1);  // the region itself
  EXPECT_EQ(At(g, 23, 20), 1);  // ring, 7 voxels right of the region
  EXPECT_EQ(At(g, 24, 20), 0);  // the other region
  EXPECT_EQ(At(g, 14, 30), 1);  // ring, 6 voxels above
  EXPECT_EQ(At(g, 14, 34), 1);  // 10 voxels above
  EXPECT_EQ(At(g, 14, 35), 0);  // 11 voxels above
  EXPECT_EQ(At(g, 4, 20), 1);   // 8 voxels left, inside the target mask
  EXPECT_EQ(At(g, 3, 20), 0);   // cut by the target mask
  const kvrImageDataT<short>& h = s.imageLocalGradientRegions[1];
  EXPECT_EQ(At(h, 17, 20), 1);
  EXPECT_EQ(At(h, 16, 20), 0);
  EXPECT_EQ(At(h, 38, 20), 1);
  // The region contributes once, not twice.
  EXPECT_EQ(g.GetPixelGreyscaleMax(), 1);
}

TEST_F(LocalRegionsTest, MovedRegionsAndForceMasks) {
  kvrStructLocalAffineReg& s = record->stLocalAffineReg;
  MakeLabel(s.imageLocalRegions[0], 30, 20, 1.0f, {{4, 8, 5, 14}});
  MakeLabel(s.imageLocalRegions[1], 30, 20, 1.0f, {{20, 24, 5, 14}});
  MakeLabel(s.imageLocalForceMasks[0], 30, 20, 1.0f, {{3, 9, 4, 15}});
  s.iNoOfLocalRegions = 2;
  s.fMinimalDistance = 2.0f;
  s.fLocalGradientDilate[0] = -1.0f;
  // Region 0 moves 3 mm along x; the slot of region 1 stays null (identity).
  auto* shift = new kvrTransformAffine(2);
  shift->SetTransformIdentity();
  const float t[4] = {3.0f, 0.0f, 0.0f, 0.0f};
  shift->SetTranslation(t);
  ASSERT_TRUE(shift->UpdateAffineParameterAndMatrix());
  s.pLocalMatrices[0] = shift;
  ASSERT_EQ(record->InitLocallyAffineRegionsFromCopies(), 0);
  const kvrImageDataT<short>& w0 = s.pImageLocalRegionsWork[0];
  EXPECT_EQ(At(w0, 6, 10), 0);
  EXPECT_EQ(At(w0, 7, 10), 1);
  EXPECT_EQ(At(w0, 11, 10), 1);
  EXPECT_EQ(At(w0, 12, 10), 0);
  EXPECT_EQ(CountNonZero(w0), 50);
  EXPECT_EQ(At(s.pImageLocalRegionsWork[1], 20, 10), 1);
  EXPECT_EQ(At(s.pImageLocalRegionsWork[1], 19, 10), 0);
  // Dilation -1: the local-force region is the moved force mask.
  EXPECT_EQ(CountNonZero(s.imageLocalForceMasksWork[0]), 7 * 12);
  EXPECT_EQ(At(s.imageLocalForceMasksWork[0], 6, 10), 1);
  EXPECT_EQ(At(s.imageLocalForceMasksWork[0], 5, 10), 0);
  for (std::int64_t j = 0; j < w0.GetNumberOfPixels(); ++j)
    ASSERT_EQ(s.imageLocalGradientRegions[0].GetImageData()[j], s.imageLocalForceMasksWork[0].GetImageData()[j]);
  // The matrix-only set-up moves the regions the same way.
  ASSERT_EQ(record->InitLocallyMatrixRegionsWithinConcatenationFromCopies(), 0);
  EXPECT_EQ(At(s.pImageLocalRegionsWork[0], 7, 10), 1);
}

TEST_F(LocalRegionsTest, DilationMinusOneWithoutMovedMaskUsesTheRegion) {
  kvrStructLocalAffineReg& s = record->stLocalAffineReg;
  MakeLabel(s.imageLocalRegions[0], 30, 20, 1.0f, {{4, 8, 5, 14}});
  s.iNoOfLocalRegions = 1;
  s.fLocalGradientDilate[0] = -1.0f;
  testing::internal::CaptureStderr();
  ASSERT_EQ(record->InitLocallyAffineRegionsFromCopies(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: "), std::string::npos);
  EXPECT_EQ(CountNonZero(s.imageLocalGradientRegions[0]), 50);
  EXPECT_EQ(At(s.imageLocalGradientRegions[0], 4, 5), 1);
}

TEST_F(LocalRegionsTest, ConcatenationSpacingDefaultsToTwoMillimetres) {
  record->fRegriddingSampling[1] = 0.0f;
  const float* s = record->GetForwardConcatenationSamplingWorld();
  EXPECT_EQ(s, record->fRegriddingSampling);
  EXPECT_FLOAT_EQ(s[0], 2.0f);
  EXPECT_FLOAT_EQ(s[1], 2.0f);
  record->fRegriddingSampling[0] = 3.0f;
  EXPECT_FLOAT_EQ(record->GetForwardConcatenationSamplingWorld()[0], 3.0f);
}

}  // namespace
