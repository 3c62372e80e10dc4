// The field optimiser: the gradient loop, quiet at verbosity 1, with the line
// search switched off for the rest of a run after a search that kept exactly
// one unit step; verbosity and switch restored after every run.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvrConsole.h"
#include "kvrGradientBase.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricBase.h"
#include "kvrMetricMIMatrix.h"
#include "kvrOptimizerGradient.h"
#include "kvrOptimizerGradientField.h"
#include "kvrTransformMatrix.h"

namespace {

// Value -(p_3 - target)^2 of the transformation's x translation; gradient its
// exact derivative. Fails every gradient call when `fail` is set.
class TranslationMetric : public kvrMetricBase {
 public:
  float target = 0.0f;
  bool fail = false;
  // A gradient of 0 that misses the change of the value.
  bool blind = false;
  int valueCalls = 0;

  std::string GetMetricType() const override { return "_TRANSLATIONTEST_"; }
  int GetValue(long double& value) override {
    ++valueCalls;
    const long double d = static_cast<long double>(m_pTransform->GetParameters(3)) - target;
    value = -d * d;
    return 1;
  }
  bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                          kvrTransformBase*) override {
    if (fail) return false;
    count = GetValue(value);
    derivative->SetTransformPara(0.0f);
    if (!blind) derivative->SetParameterValueWithoutUpdate(3, -2.0f * (m_pTransform->GetParameters(3) - target));
    return true;
  }
};

// A matrix under another type tag: a transformation that is not an affine
// to the optimiser (as a free-form deformation or a field is).
class UntaggedMatrix : public kvrTransformMatrix {
 public:
  std::string GetTransformType() const override { return "MTXTEST"; }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t k = text.find(what); k != std::string::npos; k = text.find(what, k + 1)) ++n;
  return n;
}

class FieldOptimizer : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = glbVerboseOutput; }
  void TearDown() override { glbVerboseOutput = saved_; }

  // Runs the optimiser from an x translation `start`; returns what it printed.
  std::string Run(kvrOptimizerGradient& optimizer, float start, int steps, bool* result = nullptr) {
    transform_.SetTransformIdentity();
    transform_.SetParameterValue(3, start);
    optimizer.SetMetric(&metric_);
    optimizer.SetTransform(&transform_);
    optimizer.SetMaxStep(steps);
    optimizer.SetSearchLength(1.0f);
    metric_.SetTransform(&transform_);
    testing::internal::CaptureStdout();
    const bool ok = optimizer.Run();
    if (result) *result = ok;
    return testing::internal::GetCapturedStdout();
  }

  TranslationMetric metric_;
  kvrTransformMatrix transform_;
  int saved_ = 1;
};

TEST_F(FieldOptimizer, QuietAtVerbosityOneAndVerbosityRestored) {
  struct Case {
    int verbosity;
    bool fail;
    bool quiet;
  };
  const Case cases[] = {{1, false, true}, {1, true, true}, {2, false, false}, {2, true, false}, {0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "verbosity " << c.verbosity << " fail " << c.fail);
    kvrOptimizerGradientField optimizer;
    metric_.target = 4.0f;
    metric_.fail = c.fail;
    glbVerboseOutput = c.verbosity;
    bool ok = true;
    const std::string out = Run(optimizer, 0.0f, 3, &ok);
    EXPECT_EQ(glbVerboseOutput, c.verbosity);
    EXPECT_EQ(ok, !c.fail);
    if (c.quiet) {
      EXPECT_EQ(Count(out, "success:"), 0) << out;
    } else {
      EXPECT_GT(Count(out, "success: "), 0);
      if (!c.fail) {
        EXPECT_GT(Count(out, "debug: "), 0);
      }
    }
    if (!c.fail) {
      EXPECT_NEAR(transform_.GetParameters(3), 3.0f, 1e-5f);
    }
  }
}

TEST_F(FieldOptimizer, SearchThatKeptOneStepLeavesPlainStepsForTheRestOfTheRun) {
  kvrOptimizerGradientField optimizer;
  optimizer.SetSearchOptimalAlongGradient(1);
  optimizer.SetMaxLineSearchStep(1);
  metric_.target = 10.0f;
  glbVerboseOutput = 2;
  for (int run = 0; run < 2; ++run) {
    const std::string out = Run(optimizer, 0.0f, 4);
    // One search (the first step gained: one unit step kept), then plain steps.
    EXPECT_EQ(Count(out, "Advanced more"), 1) << out;
    EXPECT_NEAR(transform_.GetParameters(3), 4.0f, 1e-5f);
    EXPECT_EQ(optimizer.GetSearchOptimalAlongGradient(), 1);
    EXPECT_EQ(glbVerboseOutput, 2);
  }
  // The plain gradient optimiser keeps searching at every step.
  kvrOptimizerGradient plain;
  plain.SetSearchOptimalAlongGradient(1);
  plain.SetMaxLineSearchStep(1);
  const std::string out = Run(plain, 0.0f, 4);
  EXPECT_EQ(Count(out, "Advanced more"), 4) << out;
}

TEST_F(FieldOptimizer, SearchKeepingOtherThanOneStepLeavesTheLineSearchOn) {
  struct Case {
    float start;
    float steps;
  };
  // Target 0, unit steps towards it: from 1.4 a second step loses (1.5 kept),
  // from 0.3 the first step loses (0.5 kept).
  const Case cases[] = {{1.4f, 1.5f}, {0.3f, 0.5f}};
  for (const Case& c : cases) {
    kvrOptimizerGradientField optimizer;
    optimizer.SetSearchOptimalAlongGradient(1);
    metric_.target = 0.0f;
    transform_.SetTransformIdentity();
    transform_.SetParameterValue(3, c.start);
    metric_.SetTransform(&transform_);
    optimizer.SetMetric(&metric_);
    optimizer.SetTransform(&transform_);
    kvrTransformMatrix direction;
    direction.SetTransformPara(0.0f);
    direction.SetParameterValueWithoutUpdate(3, -1.0f);
    glbVerboseOutput = 0;
    EXPECT_EQ(optimizer.AdvanceAlongGradient(&direction), c.steps);
    EXPECT_EQ(optimizer.GetSearchOptimalAlongGradient(), 1);
  }
  // Exactly one unit step kept: the switch goes off.
  kvrOptimizerGradientField optimizer;
  optimizer.SetSearchOptimalAlongGradient(1);
  optimizer.SetMaxLineSearchStep(1);
  transform_.SetTransformIdentity();
  transform_.SetParameterValue(3, 5.0f);
  optimizer.SetMetric(&metric_);
  optimizer.SetTransform(&transform_);
  kvrTransformMatrix direction;
  direction.SetTransformPara(0.0f);
  direction.SetParameterValueWithoutUpdate(3, -1.0f);
  EXPECT_EQ(optimizer.AdvanceAlongGradient(&direction), 1.0f);
  EXPECT_EQ(optimizer.GetSearchOptimalAlongGradient(), 0);
}

TEST_F(FieldOptimizer, CloneKeepsTheClassAndTheSettings) {
  kvrOptimizerGradientField optimizer;
  optimizer.SetSearchOptimalAlongGradient(1);
  optimizer.SetMaxLineSearchStep(7);
  optimizer.SetRegularRate(2.5f);
  optimizer.SetSearchLength(0.75f);
  kvrOptimizerBase* copy = nullptr;
  optimizer.CloneTo(copy);
  auto* field = dynamic_cast<kvrOptimizerGradientField*>(copy);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetSearchOptimalAlongGradient(), 1);
  EXPECT_EQ(field->GetMaxLineSearchStep(), 7);
  EXPECT_EQ(field->GetRegularRate(), 2.5f);
  EXPECT_EQ(field->GetSearchLength(), 0.75f);
  delete copy;
}

// On the head pair with normalised mutual information and a matrix
// transformation, line search off: exactly the gradient optimiser's result,
// without a line of output at verbosity 1.
TEST_F(FieldOptimizer, HeadPairEndsOnTheGradientOptimisersTransformation) {
  kvrImageDataT<short> ref;
  ASSERT_TRUE(kvr::OpenImage(&ref, std::string(KVR_DATA_DIR) + "/head3d/t1_moved.nii.gz"));
  struct Registration {
    kvrImageDataT<short> test;
    kvrImageModelingLinearT<short, float> model;
    kvrMetricMIMatrix metric;
    kvrTransformMatrix transform, steps;
  };
  Registration runs[2];
  kvrOptimizerGradient gradient;
  kvrOptimizerGradientField field;
  kvrOptimizerGradient* optimizers[2] = {&gradient, &field};
  std::string out[2];
  glbVerboseOutput = 1;
  for (int k = 0; k < 2; ++k) {
    Registration& r = runs[k];
    ASSERT_TRUE(kvr::OpenImage(&r.test, std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz"));
    r.transform.SetTransformIdentity();
    r.metric.SetDimension(3);
    r.metric.SetImage(&r.test, &ref);
    r.metric.SetImageModelingType(&r.model, &r.model);
    r.metric.SetTransform(&r.transform);
    r.metric.SetSamplingPhysical(4, 4, 4, 1);
    kvrTransformBase* s = &r.steps;
    r.transform.CloneTo(s);
    r.steps.InitialGradientDifferentialStep(r.test.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f, 1.0f);
    kvrOptimizerGradient& o = *optimizers[k];
    o.SetMetric(&r.metric);
    o.SetTransform(&r.transform);
    o.SetTransformDifferential(&r.steps);
    o.SetMaxStep(4);
    o.SetSearchLength(2.0f);
    o.SetSearchOptimalAlongGradient(0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(o.Run());
    out[k] = testing::internal::GetCapturedStdout();
  }
  EXPECT_GT(Count(out[0], "success: "), 4);
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(glbVerboseOutput, 1);
  float moved = 0;
  for (int i = 0; i < 12; ++i) {
    const float a = runs[0].transform.GetParameters(i), b = runs[1].transform.GetParameters(i);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(float)), 0) << "entry " << i << ": " << a << " vs " << b;
    const float id = (i % 5 == 0) ? 1.0f : 0.0f;
    moved += std::fabs(a - id);
  }
  EXPECT_GT(moved, 1e-3f);
}

}  // namespace

// A zero gradient with a better similarity around: an affine probes every
// parameter and goes on with finite differences; any other transformation
// (thousands of parameters on a deformation) only checks the start until the
// first change and stops there, at the better neighbour that check measured.
TEST_F(FieldOptimizer, ABlindZeroGradientIsProbedOnAnAffineOnly) {
  for (const bool affine : {true, false}) {
    SCOPED_TRACE(affine ? "affine" : "other transformation");
    UntaggedMatrix untagged, untaggedSteps;
    kvrTransformMatrix matrix, matrixSteps;
    kvrTransformMatrix& t = affine ? matrix : untagged;
    kvrTransformMatrix& steps = affine ? matrixSteps : untaggedSteps;
    t.SetTransformIdentity();
    // Only x moves, by steps of 1.
    steps.SetTransformPara(0.0f);
    steps.SetParameterValueWithoutUpdate(3, 1.0f);
    kvrOptimizerGradientField optimizer;
    metric_.target = 4.0f;
    metric_.blind = true;
    metric_.valueCalls = 0;
    metric_.SetTransform(&t);
    optimizer.SetMetric(&metric_);
    optimizer.SetTransform(&t);
    optimizer.SetTransformDifferential(&steps);
    optimizer.SetMaxStep(20);
    optimizer.SetSearchLength(1.0f);
    glbVerboseOutput = 2;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(optimizer.Run());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    if (affine) {
      EXPECT_EQ(err.rfind("warning: the metric's gradient is 0 at iteration 1", 0), 0u) << err;
      EXPECT_NEAR(t.GetParameters(3), 4.0f, 1e-5f);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(Count(out, "Reach zero gradient for stop"), 1) << out;
      // The start check moved x by its step of 1 and found the gain there.
      EXPECT_EQ(t.GetParameters(3), 1.0f);
      EXPECT_EQ(optimizer.GetResultValue(), -9.0L);
      // The gradient call, the start check's one move and the end's
      // comparison: no probe of both sides, no finite-difference gradient.
      EXPECT_LE(metric_.valueCalls, 3);
    }
  }
}
