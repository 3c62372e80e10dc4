// Local-affine gradient optimiser: settings text, the fixed-step descent with
// its stop rules, the Jacobian check and the region-wise gradient loop.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrLocalOptimizerTestSupport.h"
#include "kvrOptimizerGradientLocalAffines.h"
#include "kvrRegistrationStruct.h"

using localopt::QuadraticMetric;

namespace {

std::vector<float> Parameters(const kvrTransformBase& t) {
  std::vector<float> p(static_cast<std::size_t>(t.GetNoParameters()));
  for (int i = 0; i < t.GetNoParameters(); ++i) p[i] = t.GetParameters(i);
  return p;
}

bool BitIdentical(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class LocalAffinesOptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glbVerboseOutput = 0;
    grid = localopt::Grid2D(20, 16, 1.0f);
    localopt::MakeHalves(regions, grid, 1);
    T = localopt::MakeTwoLocals(regions);
    metric.SetTransform(T.get());
    metric.SetWorldRoi(0, 19, 0, 15, 0, 0, 0, 0);
    optimizer.SetMetric(&metric);
    optimizer.SetTransform(T.get());
    optimizer.SetDirection(1.0f);
    optimizer.SetSearchLength(1.0f);
    optimizer.SetRegularMinStepLength(0.25f);
  }
  void TearDown() override { glbVerboseOutput = 0; }
  void SetLocalTranslation(int i, float x, float y) {
    T->GetLocalAffines()[i]->SetParameterValue(0, x);
    T->GetLocalAffines()[i]->SetParameterValue(1, y);
  }
  float LocalTranslation(int i, int a) const { return T->GetLocalAffines()[i]->GetParameters(a); }

  kvrImageInfo grid;
  kvrImageDataT<short> regions[2];
  std::unique_ptr<kvrTransformLocalAffines> T;
  QuadraticMetric metric;
  kvrOptimizerGradientLocalAffines optimizer;
};

TEST_F(LocalAffinesOptimizerTest, SettingsTextRoundTripAndClone) {
  kvrOptimizerGradientLocalAffines fresh;
  const std::string text = fresh.GetPrintString();
  const std::string tail = "\n#number global#\n1\n\n#number local#\n1\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  optimizer.SetOptimisationSteps(3, 7);
  optimizer.SetRegularRate(2.5f);
  std::istringstream in(optimizer.GetPrintString());
  kvrOptimizerGradientLocalAffines read;
  ASSERT_TRUE(read.SetOptimizerFromStream(in));
  EXPECT_EQ(read.GetNumberGlobal(), 3);
  EXPECT_EQ(read.GetNumberLocal(), 7);
  EXPECT_FLOAT_EQ(read.GetRegularRate(), 2.5f);

  // A text cut before the local count.
  std::string cut = optimizer.GetPrintString();
  cut = cut.substr(0, cut.find("#number local#"));
  std::istringstream cutIn(cut);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read.SetOptimizerFromStream(cutIn));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: read kvrOptimizerGradientLocalAffines stream error!"),
            std::string::npos);

  optimizer.SetPreGlobalRegistration(2);
  optimizer.SetAccessoryLocalRegions(true);
  kvrOptimizerBase* clone = nullptr;
  optimizer.CloneTo(clone);
  std::unique_ptr<kvrOptimizerBase> own(clone);
  auto* local = dynamic_cast<kvrOptimizerGradientLocalAffines*>(clone);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->GetNumberGlobal(), 3);
  EXPECT_EQ(local->GetNumberLocal(), 7);
  EXPECT_EQ(local->GetPreGlobalRegistration(), 2);
  EXPECT_TRUE(local->GetAccessoryLocalRegions());
  EXPECT_FLOAT_EQ(local->GetRegularRate(), 2.5f);
}

struct RunCase {
  const char* name;
  int maxSteps;
  int noGainLimit;
  float regularRate;
  float start;             // x and y translation of local 0 (local 1 at the optimum 0)
  bool nanGradient;
  bool expectOk;
  int expectGradientCalls;
  bool expectStop;
  float expectSearchLength;
  float expectX;           // translation x of local 0 afterwards,
  float tolerance;         // within this
  const char* expectLine;  // on standard output (verbose) or standard error
  bool flat = false;       // a similarity of 0 everywhere
};

TEST_F(LocalAffinesOptimizerTest, RunStopRules) {
  const RunCase cases[] = {
      {"no steps", 0, 0, 1.0f, 0.5f, false, true, 0, false, 1.0f, 0.5f, 0.0f, nullptr},
      // Overshooting back and forth never gains: stop after two such steps.
      {"no gain", 20, 2, 1.0f, 0.5f, false, true, 3, true, 1.0f, 0.5f, 0.0f,
       "success: Reach optima because can not be more optimized"},
      // A run ends at the best it measured: 0.3 -> -0.7 (the limit, worse).
      {"a last step that loses", 1, 0, 1.0f, 0.3f, false, true, 1, false, 1.0f, 0.3f, 0.0f, nullptr},
      // 0.8, -0.2 (best), 0.8, -0.2, 0.8: the third step without gain stops at 0.8.
      {"the no-gain stop after a loss", 20, 3, 1.0f, 0.8f, false, true, 5, true, 1.0f, -0.2f, 0.0f,
       "success: Reach optima because can not be more optimized"},
      {"zero gradient", 20, 0, 1.0f, 0.0f, false, true, 1, false, 1.0f, 0.0f, 0.0f,
       "success: Local affine Reach zero gradient for stop 0"},
      // Each turn of the gradient halves the step, never below 0.25.
      {"regular rate", 12, 0, 2.0f, 0.3f, false, true, 12, false, 0.25f, 0.0f, 0.3f, nullptr},
      {"not finite", 20, 0, 1.0f, 0.5f, true, false, 1, false, 1.0f, 0.5f, 0.0f, "error: the local affine gradient is not finite"},
      // A zero gradient where the similarity changes nowhere is no optimum.
      {"flat similarity", 20, 0, 1.0f, 0.5f, false, false, 1, false, 1.0f, 0.5f, 0.0f,
       "error: the similarity stays 0 wherever the search moves from its start", true},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocalTranslation(0, c.start, 0.0f);
    SetLocalTranslation(1, 0.0f, 0.0f);
    metric.gradientCalls = 0;
    metric.nanGradient = c.nanGradient;
    metric.flat = c.flat;
    optimizer.SetMaxStep(c.maxSteps);
    optimizer.SetAccumulatedDecreaseStepsForStop(c.noGainLimit);
    optimizer.SetRegularRate(c.regularRate);
    optimizer.SetSearchLength(1.0f);
    glbVerboseOutput = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = optimizer.Run();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    glbVerboseOutput = 0;
    EXPECT_EQ(ok, c.expectOk);
    EXPECT_EQ(metric.gradientCalls, c.expectGradientCalls);
    EXPECT_EQ(optimizer.GetIsStop(), c.expectStop);
    EXPECT_FLOAT_EQ(optimizer.GetSearchLength(), c.expectSearchLength);
    EXPECT_NEAR(LocalTranslation(0, 0), c.expectX, c.tolerance + 1e-6f);
    if (c.expectLine != nullptr) {
      EXPECT_NE(out.find(c.expectLine), std::string::npos) << out;
    }
    EXPECT_FLOAT_EQ(LocalTranslation(1, 0), 0.0f);
  }
}

TEST_F(LocalAffinesOptimizerTest, JacobianCheckAndTheRecord) {
  std::unique_ptr<kvrRegistrationStruct> record(new kvrRegistrationStruct());
  record->bDiffeomorphic = true;
  record->stLocalAffineReg.fMinJacobianDeterminant = 10.0f;  // every blend "folds"
  SetLocalTranslation(0, 0.5f, 0.0f);
  optimizer.SetMaxStep(1);
  optimizer.SetAccumulatedDecreaseStepsForStop(0);

  // Without a record: the run works, the check never samples.
  EXPECT_TRUE(optimizer.Run());
  EXPECT_FALSE(optimizer.AdjustParameters(true));

  optimizer.SetStructRegistration(record.get());
  // The IRB flag skips the check.
  T->SetIRBReg(true);
  SetLocalTranslation(0, 0.5f, 0.0f);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(optimizer.Run());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(record->stLocalAffineReg.pTransformBeforeConcatenation, nullptr);
  // Without it the fold check runs and keeps the transformation before concatenation.
  T->SetIRBReg(false);
  SetLocalTranslation(0, 0.5f, 0.0f);
  testing::internal::CaptureStderr();
  optimizer.Run();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(record->stLocalAffineReg.pTransformBeforeConcatenation, nullptr);
  EXPECT_FLOAT_EQ(record->stLocalAffineReg.pTransformBeforeConcatenation->GetParameters(22), -0.5f);

  // bDiffeomorphic off and no force: no sampling, nothing kept.
  delete record->stLocalAffineReg.pTransformBeforeConcatenation;
  record->stLocalAffineReg.pTransformBeforeConcatenation = nullptr;
  record->bDiffeomorphic = false;
  glbVerboseOutput = 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(optimizer.AdjustParameters(false));
  const std::string out = testing::internal::GetCapturedStdout();
  glbVerboseOutput = 0;
  EXPECT_EQ(out.find("jacobian"), std::string::npos);
  EXPECT_EQ(record->stLocalAffineReg.pTransformBeforeConcatenation, nullptr);
}

// Forcing on a staged record (pristine target and source, working images made
// by the level preparation): the blend's Jacobian is sampled, the
// transformation is folded into the forward concatenation, the source is
// resampled through it, and the transformation starts again from the identity.
TEST_F(LocalAffinesOptimizerTest, ForcedConcatenationOnAStagedRecord) {
  std::unique_ptr<kvrRegistrationStruct> record(new kvrRegistrationStruct());
  record->bDiffeomorphic = false;  // forcing does not depend on it
  auto* target = new kvrImageDataT<short>();
  auto* source = new kvrImageDataT<short>();
  record->pImageTestCopy = target;
  record->pImageRefCopy = source;
  ASSERT_TRUE(target->NewImage(&grid));
  ASSERT_TRUE(source->NewImage(&grid));
  for (int y = 0; y < grid.iSize[1]; ++y)
    for (int x = 0; x < grid.iSize[0]; ++x) {
      target->SetPixelByGreyscale(x, y, 0, 0, 100);
      source->SetPixelByGreyscale(x, y, 0, 0, static_cast<short>(100 + 10 * x + 3 * y));  // a ramp
    }
  record->iCurrentRegistration = 0;
  ASSERT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
  ASSERT_TRUE(metric.SetImage(&record->imageTest, &record->imageRef));
  metric.SetWorldRoi(0, 19, 0, 15, 0, 0, 0, 0);
  ASSERT_TRUE(T->SetImage(&record->imageTest, &record->imageRef));
  SetLocalTranslation(0, 1.5f, -1.0f);
  SetLocalTranslation(1, -0.5f, 0.75f);
  kvrTransformBase* copy = nullptr;
  T->CloneTo(copy);
  std::unique_ptr<kvrTransformBase> before(copy);
  optimizer.SetStructRegistration(record.get());

  glbVerboseOutput = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool folded = optimizer.AdjustParameters(true);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  glbVerboseOutput = 0;
  ASSERT_TRUE(folded) << err;
  EXPECT_EQ(err, "");

  // The sample was taken: the printed minimum is the blend's (the left half
  // moves 2 mm towards the right one across a gap of a few millimetres, so
  // below 1), not the untouched 0.
  const std::string line = "success: \t need to concatenate the Tj due to diffeomorphism consideration min ";
  const std::size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  const float min = std::strtof(out.c_str() + at + line.size(), nullptr);
  EXPECT_GT(min, 0.0f);
  EXPECT_LT(min, 1.0f);
  EXPECT_NE(out.find("< 0.5 ......."), std::string::npos) << out;

  // T is the identity; the transformation before the fold is kept.
  for (int i = 0; i < 2; ++i)
    for (int a = 0; a < 2; ++a) EXPECT_EQ(LocalTranslation(i, a), 0.0f) << i << "," << a;
  const kvrTransformBase* kept = record->stLocalAffineReg.pTransformBeforeConcatenation;
  ASSERT_NE(kept, nullptr);
  EXPECT_FLOAT_EQ(kept->GetParameters(22), 1.5f);

  // The forward concatenation is the former mapping (compared at its nodes,
  // every 2 mm), and the source seen by the metric is the pristine source
  // resampled through it.
  const kvrTransformBase* F = record->pTransformForwardConcatenation;
  ASSERT_NE(F, nullptr);
  for (int y = 2; y <= 14; y += 4)
    for (int x = 2; x <= 18; x += 4) {
      const float p[4] = {static_cast<float>(x), static_cast<float>(y), 0, 0};
      float q[4] = {0, 0, 0, 0}, r[4] = {0, 0, 0, 0};
      T->TransformWorldToWorld(p, q);
      EXPECT_NEAR(q[0], p[0], 1e-4f);
      EXPECT_NEAR(q[1], p[1], 1e-4f);
      before->TransformWorldToWorld(p, q);
      F->TransformWorldToWorld(p, r);
      EXPECT_NEAR(r[0], q[0], 1e-4f) << x << "," << y;
      EXPECT_NEAR(r[1], q[1], 1e-4f) << x << "," << y;
      if (r[0] < 0 || r[0] > 19 || r[1] < 0 || r[1] > 15) continue;
      EXPECT_NEAR(record->imageRef.GetPixelGreyscale(x, y, 0, 0), 100 + 10 * r[0] + 3 * r[1], 1.0f) << x << "," << y;
    }

  // A run whose step is folded (every blend "folds" below a Jacobian of 10)
  // ends at the identity on the new concatenation: the best it measured
  // before the fold (the start, which measures better than the identity
  // here) belongs to the former parameters and source.
  record->bDiffeomorphic = true;
  record->stLocalAffineReg.fMinJacobianDeterminant = 10.0f;
  metric.target[0] = 4.0f;
  metric.target[1] = 4.0f;
  SetLocalTranslation(0, 1.5f, -1.0f);
  SetLocalTranslation(1, -0.5f, 0.75f);
  optimizer.SetMaxStep(1);
  optimizer.SetAccumulatedDecreaseStepsForStop(0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(optimizer.Run());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (int i = 0; i < 2; ++i)
    for (int a = 0; a < 2; ++a) EXPECT_EQ(LocalTranslation(i, a), 0.0f) << i << "," << a;
}

// Runs refused before any step: the descent (Run) and the gradient loop
// (Run2) end false with their error line and leave the transformation as it
// was.
TEST_F(LocalAffinesOptimizerTest, RefusedRuns) {
  kvrTransformLocalAffines other;  // differential steps of another count
  other.SetDimension(2);
  other.SetNoOfLocalAffines(3);
  kvrTransformAffine affine(2);
  // A locally affine transformation of the same layout that is not the one
  // optimised.
  const std::unique_ptr<kvrTransformLocalAffines> twin = localopt::MakeTwoLocals(regions);
  struct Case {
    const char* name;
    std::function<void()> set, reset;
    const char* run;   // the line of Run's standard error
    const char* run2;  // Run2's, or null where it is not refused
  };
  const Case cases[] = {
      {"differential steps of another count", [&] { optimizer.SetTransformDifferential(&other); },
       [&] { optimizer.SetTransformDifferential(nullptr); },
       "error: differential steps are not of the kind of the optimised transformation\n",
       "error: differential steps are not of the kind of the optimised transformation\n"},
      {"a metric failure", [&] { metric.fail = true; }, [&] { metric.fail = false; },
       "error: optimization failed due to metric get value and delta cost", nullptr},
      {"a transformation that is not locally affine", [&] { optimizer.SetTransform(&affine); },
       [&] { optimizer.SetTransform(T.get()); },
       "error: the local affine optimizer needs a locally affine transformation\n",
       "error: the local affine gradient loop needs a locally affine transformation\n"},
      {"a metric that measures another transformation", [&] { metric.SetTransform(twin.get()); },
       [&] { metric.SetTransform(T.get()); },
       "error: the local affine optimizer optimises one transformation while its metric measures another: give the "
       "metric the optimised transformation (SetTransform on both)\n",
       "error: the local affine gradient loop optimises one transformation while its metric measures another: give "
       "the metric the optimised transformation (SetTransform on both)\n"},
      {"a metric that measures no transformation", [&] { metric.SetTransform(nullptr); },
       [&] { metric.SetTransform(T.get()); },
       "error: the local affine optimizer optimises one transformation while its metric measures none: give the "
       "metric the optimised transformation (SetTransform on both)\n",
       "error: the local affine gradient loop optimises one transformation while its metric measures none: give "
       "the metric the optimised transformation (SetTransform on both)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocalTranslation(0, 0.5f, -0.25f);
    const std::vector<float> before = Parameters(*T);
    optimizer.SetMaxStep(3);
    c.set();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(optimizer.Run());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.run), std::string::npos) << err;
    if (c.run2 != nullptr) {
      EXPECT_EQ(err, c.run);
      EXPECT_TRUE(BitIdentical(Parameters(*T), before));
      testing::internal::CaptureStderr();
      EXPECT_FALSE(optimizer.Run2());
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.run2);
      EXPECT_TRUE(BitIdentical(Parameters(*T), before));
    }
    c.reset();
  }
}

// A metric without the local-affines part.
class PlainMetric : public kvrMetricBase {
 public:
  std::string GetMetricType() const override { return "_PLAIN_"; }
  int GetValue(long double& value) override {
    value = 0;
    return 1;
  }
};

TEST_F(LocalAffinesOptimizerTest, GradientLoopNeverMovesTheTransformation) {
  SetLocalTranslation(0, 0.5f, -0.25f);
  SetLocalTranslation(1, 1.5f, 0.75f);
  const std::vector<float> before = Parameters(*T);
  optimizer.SetMaxStep(3);
  optimizer.SetOptimisationSteps(1, 4);
  glbVerboseOutput = 1;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(optimizer.Run2());
  const std::string out = testing::internal::GetCapturedStdout();
  glbVerboseOutput = 0;
  EXPECT_EQ(metric.gradientCalls, 12);
  EXPECT_NE(out.find("success: \t Curr length 1 and Similarity"), std::string::npos);
  EXPECT_TRUE(BitIdentical(Parameters(*T), before));

  // A negative count of local steps runs none.
  metric.gradientCalls = 0;
  optimizer.SetOptimisationSteps(1, -1);
  EXPECT_TRUE(optimizer.Run2());
  EXPECT_EQ(metric.gradientCalls, 0);

  // A zero gradient ends the loop at once.
  optimizer.SetOptimisationSteps(1, 4);
  SetLocalTranslation(0, 0.0f, 0.0f);
  SetLocalTranslation(1, 0.0f, 0.0f);
  EXPECT_TRUE(optimizer.Run2());
  EXPECT_EQ(metric.gradientCalls, 1);
  // Unless the similarity changes nowhere around the start.
  metric.flat = true;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(optimizer.Run2());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: the similarity stays 0"), std::string::npos);
  metric.flat = false;

  PlainMetric plain;
  plain.SetTransform(T.get());
  optimizer.SetMetric(&plain);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(optimizer.Run2());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}

}  // namespace
