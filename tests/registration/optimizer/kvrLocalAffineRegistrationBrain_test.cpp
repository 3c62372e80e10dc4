// Locally affine registration of a real slice pair: the proton-density slice
// with its left and right halves moved by two known affines is registered to
// the T1 slice, one local affine per half.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIBase.h"
#include "kvrOptimizerGradientLocalAffines.h"
#include "kvrOptimizerGradientLocalMatrix.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformLocalAffines.h"

namespace {

const std::string kDir = std::string(KVR_DATA_DIR) + "/brain2d/";

void SetAffine2D(kvrTransformAffine& t, float angle, float sx, float tx, float ty, const float* centre) {
  t.SetDimension(2);
  t.SetTransformIdentity();
  const float rotation[4] = {0.0f, 0.0f, angle, 0.0f};
  const float scaling[4] = {sx, 1.0f, 1.0f, 1.0f};
  const float translation[4] = {tx, ty, 0.0f, 0.0f};
  const float c[4] = {centre[0], centre[1], 0.0f, 0.0f};
  t.SetCenter(c);
  t.SetRotation(rotation);
  t.SetScaling(scaling);
  t.SetTranslation(translation);
  t.UpdateAffineParameterAndMatrix();
}

class BrainLocalAffineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glbVerboseOutput = 0;
    ASSERT_TRUE(kvr::OpenImage<short>(&target, kDir + "t1_border20.nii.gz"));
    ASSERT_TRUE(kvr::OpenImage<short>(&pd, kDir + "pd_border20.nii.gz"));
    ASSERT_TRUE(kvr::OpenImage<short>(&mask, kDir + "mask_border20.nii.gz"));
    record.reset(new kvrRegistrationStruct());
    kvrStructLocalAffineReg& s = record->stLocalAffineReg;
    const int* n = mask.GetImageSize();
    half = n[0] / 2;
    for (int i = 0; i < 2; ++i) {
      s.imageLocalRegions[i] = mask;
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          const bool inside = mask.GetPixelGreyscale(x, y, 0, 0) != 0 && ((x < half) == (i == 0));
          s.imageLocalRegions[i].SetPixelByGreyscale(x, y, 0, 0, inside ? 1 : 0);
        }
    }
    s.iNoOfLocalRegions = 2;
    ASSERT_GE(record->InitLocallyAffineRegionsFromCopies(), 0);
    for (int i = 0; i < 2; ++i) {
      kvrImageDataT<short>& w = s.pImageLocalRegionsWork[i];
      w.ComputeGreyCentre(true);
      float c[4] = {0, 0, 0, 0};
      w.GetGreyCentre(c[0], c[1], c[2], c[3]);
      w.ImageToWorld(c);
      centre[i][0] = c[0];
      centre[i][1] = c[1];
    }
    // The known maps from target to source, one per half.
    SetAffine2D(known[0], 4.0f, 1.0f, 2.0f, -1.0f, centre[0]);
    SetAffine2D(known[1], 0.0f, 1.04f, -1.0f, 2.0f, centre[1]);
    MakeMovedSource();
  }

  // source(q) = pd(known_i^-1(q)), i the half the inverse-mapped point lies in.
  void MakeMovedSource() {
    source = pd;
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&pd);
    const int* n = pd.GetImageSize();
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        float q[4] = {static_cast<float>(x), static_cast<float>(y), 0, 0};
        source.ImageToWorld(q);
        float p[4] = {0, 0, 0, 0};
        known[0].InverseTransformWorld(q, p);
        pd.WorldToImage(p);
        if (p[0] >= half) {
          known[1].InverseTransformWorld(q, p);
          pd.WorldToImage(p);
        }
        const float v = model.GetPixelFloatValueWithCheck(p[0], p[1], 0.0f, 0.0f);
        source.SetPixelByGreyscale(x, y, 0, 0, static_cast<short>(std::lround(v)));
      }
  }

  // Mean distance (mm) between the known map and the recovered mapping over
  // region i's voxels, composed as the metric composes them: a field the
  // metric holds as its forward-composed transformation comes before T; a
  // forward concatenation the record's source was resampled through comes
  // after T.
  double MeanError(const kvrTransformBase& T, int i) const {
    const kvrImageDataT<short>& w = record->stLocalAffineReg.pImageLocalRegionsWork[i];
    const kvrTransformBase* before = metric->GetForwardComposedTransform();
    const kvrTransformBase* after = before == nullptr ? record->pTransformForwardConcatenation : nullptr;
    const int* n = w.GetImageSize();
    double sum = 0;
    long count = 0;
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        if (w.GetPixelGreyscale(x, y, 0, 0) == 0) continue;
        float p[4] = {static_cast<float>(x), static_cast<float>(y), 0, 0};
        w.ImageToWorld(p);
        float a[4] = {0, 0, 0, 0}, b[4] = {p[0], p[1], p[2], p[3]};
        known[i].TransformWorldToWorld(p, a);
        for (const kvrTransformBase* t : {before, static_cast<const kvrTransformBase*>(&T), after}) {
          if (t == nullptr) continue;
          const float from[4] = {b[0], b[1], b[2], b[3]};
          t->TransformWorldToWorld(from, b);
        }
        sum += std::hypot(a[0] - b[0], a[1] - b[1]);
        ++count;
      }
    return count > 0 ? sum / count : 1e9;
  }

  // A staged record as the level preparation leaves it: pristine target and
  // source owned by the record, the working images made from them (no
  // smoothing), and the metric and T reading the record's working images, so
  // that a concatenation resamples the source the metric sees.
  void StageRecord() {
    record->pImageTestCopy = new kvrImageDataT<short>();
    record->pImageRefCopy = new kvrImageDataT<short>();
    *record->pImageTestCopy = target;
    *record->pImageRefCopy = source;
    record->iCurrentRegistration = 0;
    ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
    testImage = &record->imageTest;
    refImage = &record->imageRef;
  }

  // Locally affine transformation on the working regions, rotation centres
  // at the regions' centres, and finite-difference steps of about 1 mm of
  // motion per local parameter (none for the global affine).
  void MakeTransformation() {
    T.reset(new kvrTransformLocalAffines());
    T->SetDimension(2);
    ASSERT_TRUE(T->SetNoOfLocalAffines(2));
    T->SetTransformIdentity();
    ASSERT_TRUE(T->SetLocalRegions(record->stLocalAffineReg.pImageLocalRegionsWork));
    ASSERT_TRUE(T->PreComputeDistance2WeightAndSetModel());
    for (int i = 0; i < 2; ++i) {
      const float c[4] = {centre[i][0], centre[i][1], 0, 0};
      T->SetLocalAffineRotateCentre(i, c);
    }
    T->SetImage(testImage, refImage);
    kvrTransformBase* d = nullptr;
    T->CloneTo(d);
    differential.reset(d);
    differential->SetTransformPara(0.0f);
    for (int i = 1; i <= 2; ++i) {
      differential->SetParameterValue(22 * i + 0, 1.0f);    // translation x, mm
      differential->SetParameterValue(22 * i + 1, 1.0f);    // translation y, mm
      differential->SetParameterValue(22 * i + 6, 1.0f);    // rotation, degrees
      differential->SetParameterValue(22 * i + 8, 0.02f);   // scaling x
      differential->SetParameterValue(22 * i + 9, 0.02f);   // scaling y
    }
    metric.reset(new kvrMetricMIBase());
    metric->SetDimension(2);
    ASSERT_TRUE(metric->SetImage(testImage, refImage));
    ASSERT_TRUE(metric->SetImageModelingType(&model, &model));
    metric->SetMaskImage(&mask, nullptr);
    metric->SetMIType(kvr::MIType_NormalizedMutualInformation);
    metric->SetSamplingPhysical(2, 2, 1, 1);
    metric->SetTransform(T.get());
  }

  void Configure(kvrOptimizerGradientLocalAffines& optimizer, int steps) {
    optimizer.SetMetric(metric.get());
    optimizer.SetTransform(T.get());
    optimizer.SetTransformDifferential(differential.get());
    optimizer.SetDirection(1.0f);
    optimizer.SetMaxStep(steps);
    optimizer.SetAccumulatedDecreaseStepsForStop(0);
    optimizer.SetOptimisationSteps(0, 1);
    optimizer.SetSearchLength(1.0f);
    optimizer.SetRegularRate(2.0f);
    optimizer.SetRegularMinStepLength(0.05f);
  }

  kvrImageDataT<short> target, pd, mask, source;
  kvrImageDataT<short>* testImage = &target;
  kvrImageDataT<short>* refImage = &source;
  std::unique_ptr<kvrRegistrationStruct> record;
  int half = 0;
  float centre[2][2];
  kvrTransformAffine known[2];
  std::unique_ptr<kvrTransformLocalAffines> T;
  std::unique_ptr<kvrTransformBase> differential;
  std::unique_ptr<kvrMetricMIBase> metric;
  kvrImageModelingLinearT<short, float> model;
};

// With the record's defaults the fold check is on: whenever the blend of the
// two affines threatens to fold in the gap between the halves, the motion so
// far is folded into the record's forward concatenation, the source is
// resampled through it and T starts again from the identity.
TEST_F(BrainLocalAffineTest, LocalAffineOptimiserRecoversBothHalves) {
  StageRecord();
  MakeTransformation();
  ASSERT_TRUE(record->bDiffeomorphic);
  const double before[2] = {MeanError(*T, 0), MeanError(*T, 1)};
  kvrOptimizerGradientLocalAffines optimizer;
  Configure(optimizer, 25);
  optimizer.SetStructRegistration(record.get());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(optimizer.Run());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The fold check did fold (the test would not reach the concatenation
  // otherwise).
  EXPECT_NE(record->pTransformForwardConcatenation, nullptr);
  EXPECT_NE(record->stLocalAffineReg.pTransformBeforeConcatenation, nullptr);
  for (int i = 0; i < 2; ++i) {
    const double after = MeanError(*T, i);
    RecordProperty("mean_error_mm_region" + std::to_string(i), std::to_string(after));
    std::cout << "region " << i << ": mean error " << before[i] << " mm -> " << after << " mm\n";
    EXPECT_LT(after, 0.5);
  }
}

TEST_F(BrainLocalAffineTest, LocalMatrixOptimiserWithConcatenations) {
  MakeTransformation();
  kvrOptimizerGradientLocalMatrix optimizer;
  Configure(optimizer, 8);
  optimizer.SetRecordForConcatenation(record.get());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(optimizer.Run());
    ASSERT_TRUE(optimizer.ConcatenateTransformsNUpdate());
  }
  ASSERT_TRUE(optimizer.Run());
  ASSERT_TRUE(optimizer.ConcatenateFinalTransforms());
  for (int i = 0; i < 2; ++i) {
    const double after = MeanError(*T, i);
    std::cout << "region " << i << ": mean error " << after << " mm\n";
    EXPECT_LT(after, 1.0);
  }
}

}  // namespace
