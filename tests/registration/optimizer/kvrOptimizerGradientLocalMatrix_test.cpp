// Local-matrix optimiser: the refused record, the composition of the local
// matrices and the concatenation that freezes the transformation into the
// record's composed field.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "image/kvrImageFileTestUtils.h"
#include "kvrConsole.h"
#include "kvrLocalOptimizerTestSupport.h"
#include "kvrOptimizerGradientLocalMatrix.h"
#include "kvrRegSave.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformFactory.h"
#include "kvrTransformMatrix.h"

using localopt::QuadraticMetric;

namespace {

// Builds a 2-D affine by resetting to the identity first, so a second call on the same object (as
// at 153 and 199) starts clean; only the third rotation entry, the x scaling, the two translations
// and the centre leave their identity values, and the centre is set before rotation and scaling.
void SetAffine2D(kvrTransformAffine& t, float angle, float sx, float tx, float ty, float cx, float cy) {
  t.SetDimension(2);
  t.SetTransformIdentity();
  const float rotation[4] = {0.0f, 0.0f, angle, 0.0f};
  const float scaling[4] = {sx, 1.0f, 1.0f, 1.0f};
  const float translation[4] = {tx, ty, 0.0f, 0.0f};
  const float centre[4] = {cx, cy, 0.0f, 0.0f};
  t.SetCenter(centre);
  t.SetRotation(rotation);
  t.SetScaling(scaling);
  t.SetTranslation(translation);
  t.UpdateAffineParameterAndMatrix();
}

// Pads the 2-D point to the four slots the transform reads, with zero z and fourth entry; out's
// last two slots are zeroed first so they hold defined values whichever entries the call writes.
void Map(const kvrTransformBase& t, float x, float y, float* out) {
  const float p[4] = {x, y, 0.0f, 0.0f};
  out[2] = out[3] = 0.0f;
  t.TransformWorldToWorld(p, out);
}

// A 40 by 30 grid of spacing 1 is split into two halves that serve as the local regions; the
// metric and the optimiser are handed the same local-affine transformation T.
class LocalMatrixOptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glbVerboseOutput = 0;
    grid = localopt::Grid2D(40, 30, 1.0f);
    record.reset(new kvrRegistrationStruct());
    // The region count is set by hand to match the two halves that MakeHalves writes; the
    // concatenation test lowers it to 1 to provoke a refusal.
    localopt::MakeHalves(record->stLocalAffineReg.imageLocalRegions, grid, 2);
    record->stLocalAffineReg.iNoOfLocalRegions = 2;
    record->stLocalAffineReg.fMinimalDistance = 0.0f;
    // Regridding sampling of 1 on all three axes matches the grid spacing.
    for (int a = 0; a < 3; ++a) record->fRegriddingSampling[a] = 1.0f;
    // T is built from the record's work regions, so this initialisation must succeed before
    // MakeTwoLocals reads them.
    ASSERT_EQ(record->InitLocallyMatrixRegionsWithinConcatenationFromCopies(), 0);
    T = localopt::MakeTwoLocals(record->stLocalAffineReg.pImageLocalRegionsWork);
    ASSERT_TRUE(test.NewImage(&grid));
    ASSERT_TRUE(ref.NewImage(&grid));
    // The images are given to T before the metric and optimiser are linked to it.
    T->SetImage(&test, &ref);
    metric.SetImage(&test, &ref);
    metric.SetTransform(T.get());
    optimizer.SetMetric(&metric);
    optimizer.SetTransform(T.get());
  }

  kvrImageInfo grid;
  std::unique_ptr<kvrRegistrationStruct> record;
  std::unique_ptr<kvrTransformLocalAffines> T;
  kvrImageDataT<short> test, ref;
  QuadraticMetric metric;
  kvrOptimizerGradientLocalMatrix optimizer;
};

// The deprecated setter prints one exact warning and stores nothing, so the optimiser stays
// unlinked until SetRecordForConcatenation.
TEST_F(LocalMatrixOptimizerTest, RefusesTheRecordAndNeverAdjusts) {
  testing::internal::CaptureStdout();
  optimizer.SetStructRegistration(record.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning: SHOULD NOT use registration struct in optimizer any more\n");
  EXPECT_EQ(optimizer.GetStructRegistration(), nullptr);
  EXPECT_TRUE(optimizer.AdjustParameters(false));
  EXPECT_TRUE(optimizer.AdjustParameters(true));
  // Without a linked record nothing can be composed or concatenated.
  testing::internal::CaptureStderr();
  // All three record-dependent operations return false and write an "error: " line to stderr while
  // no record is linked.
  EXPECT_FALSE(optimizer.LocalAffineComposeMatrix());
  EXPECT_FALSE(optimizer.ConcatenateTransformsNUpdate());
  EXPECT_FALSE(optimizer.ConcatenateFinalTransforms());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  optimizer.SetRecordForConcatenation(record.get());
  EXPECT_EQ(optimizer.GetStructRegistration(), record.get());
  kvrOptimizerBase* clone = nullptr;
  optimizer.CloneTo(clone);
  // CloneTo allocates into a null pointer, so the unique_ptr takes ownership of the copy.
  std::unique_ptr<kvrOptimizerBase> own(clone);
  ASSERT_NE(dynamic_cast<kvrOptimizerGradientLocalMatrix*>(clone), nullptr);
  // The clone keeps the subclass and shares, rather than drops, the linked record pointer.
  EXPECT_EQ(clone->GetStructRegistration(), record.get());
}

TEST_F(LocalMatrixOptimizerTest, DescentReachesTheOptimum) {
  // The quadratic test metric peaks when parameters 0 and 1 equal these targets; both local
  // affines are expected to converge to them.
  metric.target[0] = 1.0f;
  metric.target[1] = -0.5f;
  optimizer.SetMaxStep(30);
  optimizer.SetAccumulatedDecreaseStepsForStop(0);
  optimizer.SetRegularRate(2.0f);
  optimizer.SetSearchLength(0.5f);
  optimizer.SetRegularMinStepLength(0.01f);
  EXPECT_TRUE(optimizer.Run());
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(T->GetLocalAffines()[i]->GetParameters(0), 1.0f, 0.05f);
    EXPECT_NEAR(T->GetLocalAffines()[i]->GetParameters(1), -0.5f, 0.05f);
  }
  // Run alone links no record, so no composed field is produced.
  EXPECT_EQ(record->pTransformForwardConcatenation, nullptr);
}

TEST_F(LocalMatrixOptimizerTest, ComposeMatrixAppliesTheOldMatrixFirst) {
  optimizer.SetRecordForConcatenation(record.get());
  // The record takes this matrix pointer and compose rewrites it in place, so the identical
  // oldCopy is kept as the reference for the old mapping.
  auto* old = new kvrTransformMatrix();
  SetAffine2D(*old, 10.0f, 1.1f, 1.0f, -2.0f, 8.0f, 12.0f);
  record->stLocalAffineReg.pLocalMatrices[0] = old;
  kvrTransformAffine oldCopy;
  SetAffine2D(oldCopy, 10.0f, 1.1f, 1.0f, -2.0f, 8.0f, 12.0f);
  SetAffine2D(*T->GetLocalAffines()[0], -6.0f, 0.95f, 0.5f, 3.0f, 10.0f, 15.0f);
  SetAffine2D(*T->GetLocalAffines()[1], 4.0f, 1.0f, -1.0f, 0.0f, 30.0f, 15.0f);
  ASSERT_TRUE(optimizer.LocalAffineComposeMatrix());
  const auto* m1 = dynamic_cast<kvrTransformMatrix*>(record->stLocalAffineReg.pLocalMatrices[1]);
  ASSERT_NE(m1, nullptr);
  const float points[3][2] = {{0, 0}, {12.5f, 7.0f}, {35.0f, 28.0f}};
  for (const auto& p : points) {
    float a[4], b[4], c[4], d[4];
    Map(oldCopy, p[0], p[1], a);
    Map(*T->GetLocalAffines()[0], a[0], a[1], b);
    // Expected composition: first the old matrix, then local affine 0, giving b = T0(old(p)).
    Map(*record->stLocalAffineReg.pLocalMatrices[0], p[0], p[1], c);
    EXPECT_NEAR(c[0], b[0], 1e-3f);
    EXPECT_NEAR(c[1], b[1], 1e-3f);
    // A region without a matrix starts from the identity.
    Map(*T->GetLocalAffines()[1], p[0], p[1], a);
    Map(*m1, p[0], p[1], d);
    EXPECT_NEAR(d[0], a[0], 1e-3f);
    EXPECT_NEAR(d[1], a[1], 1e-3f);
  }
}

TEST_F(LocalMatrixOptimizerTest, ConcatenationResetsAndMovesTheRegions) {
  optimizer.SetRecordForConcatenation(record.get());
  // Refused: fewer record regions than local affines, nothing changed.
  record->stLocalAffineReg.iNoOfLocalRegions = 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(optimizer.ConcatenateTransformsNUpdate());
  // The error text is drained only so it does not leak into the test's output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(record->pTransformForwardConcatenation, nullptr);
  EXPECT_EQ(record->stLocalAffineReg.pLocalMatrices[0], nullptr);
  record->stLocalAffineReg.iNoOfLocalRegions = 2;

  SetAffine2D(*T->GetLocalAffines()[0], 0.0f, 1.0f, 3.0f, 0.0f, 10.0f, 15.0f);
  SetAffine2D(*T->GetLocalAffines()[1], 3.0f, 1.0f, 0.0f, 1.0f, 30.0f, 15.0f);
  kvrTransformBase* before = nullptr;
  // Snapshot of T before the fold; the fold resets T, and the snapshot is later compared against
  // field followed by T.
  T->CloneTo(before);
  std::unique_ptr<kvrTransformBase> ownBefore(before);

  ASSERT_TRUE(optimizer.ConcatenateTransformsNUpdate());
  kvrTransformBase* field = record->pTransformForwardConcatenation;
  ASSERT_NE(field, nullptr);
  // The metric is switched to read the new field as its forward composed transform.
  EXPECT_EQ(metric.GetForwardComposedTransform(), field);
  // T is the identity again.
  float q[4];
  Map(*T, 7.0f, 9.0f, q);
  EXPECT_NEAR(q[0], 7.0f, 1e-4f);
  EXPECT_NEAR(q[1], 9.0f, 1e-4f);
  // Rotation centres are the world grey centres of the moved regions, and the
  // distance maps are those of the moved regions.
  kvrImageDataT<short>* work = record->stLocalAffineReg.pImageLocalRegionsWork;
  EXPECT_EQ(T->GetLocalRegions(), work);
  for (int i = 0; i < 2; ++i) {
    float c[4] = {0, 0, 0, 0};
    // Grey centres are recomputed on the moved work images and converted to world coordinates
    // before they are compared with each affine's centre.
    work[i].ComputeGreyCentre(true);
    work[i].GetGreyCentre(c[0], c[1], c[2], c[3]);
    work[i].ImageToWorld(c);
    EXPECT_NEAR(T->GetLocalAffines()[i]->GetCenter()[0], c[0], 1e-4f);
    EXPECT_NEAR(T->GetLocalAffines()[i]->GetCenter()[1], c[1], 1e-4f);
  }
  // Region 0 moved 3 mm right: its left edge is now at x = 5.
  EXPECT_EQ(work[0].GetPixelGreyscale(4, 15, 0, 0), 0);
  EXPECT_EQ(work[0].GetPixelGreyscale(5, 15, 0, 0), 1);
  const kvrImageDataT<float>* map0 = T->GetDistanceMap(0);
  ASSERT_NE(map0, nullptr);
  EXPECT_NEAR(map0->GetPixelGreyscale(5, 15, 0, 0), 0.0f, 1e-4f);
  // With spacing 1, the distance of 3 at x = 2 is the 3-pixel gap to the moved edge at x = 5.
  EXPECT_NEAR(map0->GetPixelGreyscale(2, 15, 0, 0), 3.0f, 1e-3f);
  // The composed mapping (field, then T) is what T was.
  for (int y = 3; y < 27; y += 4)
    for (int x = 3; x < 37; x += 3) {
      float a[4], b[4], c[4];
      Map(*before, x, y, a);
      Map(*field, x, y, b);
      Map(*T, b[0], b[1], c);
      EXPECT_NEAR(c[0], a[0], 0.02f) << x << "," << y;
      EXPECT_NEAR(c[1], a[1], 0.02f) << x << "," << y;
    }

  // The final concatenation folds the pending regridding field in first.
  SetAffine2D(*T->GetLocalAffines()[0], 0.0f, 1.0f, 1.0f, 0.0f, 10.0f, 15.0f);
  auto* pending = new kvrTransformAffine(2);
  SetAffine2D(*pending, 0.0f, 1.0f, 0.0f, 2.0f, 0.0f, 0.0f);
  record->pTransformConcatenatedField = pending;
  // The pending field is consumed by the fold and its pointer cleared, so the record no longer
  // holds it.
  ASSERT_TRUE(optimizer.ConcatenateFinalTransforms());
  EXPECT_EQ(record->pTransformConcatenatedField, nullptr);
  float a[4];
  Map(*record->pTransformForwardConcatenation, 12.0f, 15.0f, a);
  // (12, 15) -> pending (12, 17) -> earlier T: region 0 moved by 3 -> (15, 17) -> T (16, 17).
  EXPECT_NEAR(a[0], 16.0f, 0.05f);
  EXPECT_NEAR(a[1], 17.0f, 0.05f);
}

}  // namespace

namespace {

// Saving a folded locally affine result (local-matrix mode): the fold leaves
// the identity behind, yet the ".AFFS" file holds the local affines as they
// were optimised, parameter by parameter, and the saved field maps as they do.
TEST_F(LocalMatrixOptimizerTest, SavedFoldedResultKeepsTheOptimisedLocalAffines) {
  optimizer.SetRecordForConcatenation(record.get());
  SetAffine2D(*T->GetLocalAffines()[0], 0.0f, 1.0f, 3.0f, 0.0f, 10.0f, 15.0f);
  SetAffine2D(*T->GetLocalAffines()[1], 3.0f, 1.0f, 0.0f, 1.0f, 30.0f, 15.0f);
  kvrTransformBase* copy = nullptr;
  T->CloneTo(copy);
  std::unique_ptr<kvrTransformBase> optimised(copy);
  kvrtest::ScratchDir dir;
  // The diffeomorphic flag is expected to be on by default, and the save below depends on it.
  ASSERT_TRUE(record->bDiffeomorphic);
  record->iTransType = 10;
  record->iLocalTransformMode = 1;
  record->bSaveImage = false;
  record->strSaveName = dir.File("out");
  // The fixture's T is null from here on, although the metric and optimiser still point at the
  // object the record now owns.
  record->pTransform = T.release();  // the record owns the result it saves
  ASSERT_TRUE(kvr::SaveRegistrationResult(&optimizer, *record, false, 1.0f));
  // Six files in all: the local-affine set, one .AFF per region, the field and its x and y
  // component images; no image is written because bSaveImage is false.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"out.AFFS", "out_0.AFF", "out_1.AFF", "out.FLD", "out_x.nii.gz",
                                                "out_y.nii.gz"}));

  kvrTransformBase* back = nullptr;
  ASSERT_TRUE(kvr::ReadTransformFromFile(back, dir.File("out.AFFS")));
  std::unique_ptr<kvrTransformBase> ownBack(back);
  // Parameter counts must match before the entries are compared one by one at 1e-4.
  ASSERT_EQ(back->GetNoParameters(), optimised->GetNoParameters());
  for (int i = 0; i < back->GetNoParameters(); ++i)
    ASSERT_NEAR(back->GetParameters(i), optimised->GetParameters(i), 1e-4f) << i;

  kvrTransformBase* field = nullptr;
  ASSERT_TRUE(kvr::ReadTransformFromFile(field, dir.File("out.FLD")));
  std::unique_ptr<kvrTransformBase> ownField(field);
  // The saved field must reproduce the optimised mapping on the same sample points, even though
  // the fold left T as the identity.
  for (int y = 3; y < 27; y += 4)
    for (int x = 3; x < 37; x += 3) {
      float a[4], b[4];
      Map(*optimised, x, y, a);
      Map(*field, x, y, b);
      EXPECT_NEAR(b[0], a[0], 0.02f) << x << "," << y;
      EXPECT_NEAR(b[1], a[1], 0.02f) << x << "," << y;
    }
}

}  // namespace
