// Gradient and conjugate-gradient optimisers on a test metric with a known
// optimum: a smooth function of the 12 matrix entries of kvrTransformMatrix.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrDecimalCommaLocale.h"
#include "kvrGradientBase.h"
#include "kvrMetricBase.h"
#include "kvrOptimizerGradient.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"

namespace {

constexpr int kParams = 12;
using Vec = std::array<float, kParams>;

// Metric over the parameters p of its transformation.
//  Quadratic:   value -sum w_i (p_i - t_i)^2 (+ a cross term c (p_3 - t_3)(p_7 - t_7)),
//               gradient the central difference value(p + h e_i) - value(p - h e_i)
//               with h_i the differential's step, as the finite-difference layer stores it.
//  Constant:    value 0, gradient e_3 (never gains).
//  Alternating: value = number of gradient calls (always gains), gradient +-e_3
//               with alternating sign.
//  NotFinite:   quadratic value, NaN gradient.
//  Failing:     quadratic until the gradient call `failAt`, which fails.
//  Flat:        value 0 everywhere, gradient 0.
//  Isolated:    value 1 with one sample where both translations are 0; no
//               sample (value 0) anywhere else; gradient 0.
//  Rounding:    value 1 + 1e-15 p_3: changes within rounding only, gradient
//               the central difference of that.
//  NoSample:    no sample anywhere: every evaluation fails.
//  Blind:       quadratic value, gradient 0 (a gradient that misses the change).
// In every quadratic mode a `bump` added to the values (not to the gradient's
// differences) within 0.01 of x = `bumpAt` stands for a ripple that a sampled
// similarity shows at one place and its gradient does not.
class TestMetric : public kvrMetricBase {
 public:
  enum Mode { Quadratic, Constant, Alternating, NotFinite, Failing, Flat, Isolated, Rounding, NoSample, Blind };

  Mode mode = Quadratic;
  Vec target{};
  Vec weight{};
  float cross = 0.0f;
  float bumpAt = 0.0f;
  long double bump = 0.0L;
  int failAt = -1;
  int gradientCalls = 0;
  int valueCalls = 0;
  std::vector<long double> gradientValues;  // value seen at each gradient call
  // Every call in order: 'G' (gradient) or 'V' (value) with the parameters.
  std::vector<std::pair<char, std::array<float, 12>>> calls;

  void Log(char kind) {
    std::array<float, 12> p{};
    for (int i = 0; i < 12; ++i) p[i] = m_pTransform->GetParameters(i);
    calls.emplace_back(kind, p);
  }

  std::string GetMetricType() const override { return "_TESTMETRIC_"; }
  // Whether the gradient call's value is declared to be GetValue's (true for
  // every mode but Alternating, unless switched off).
  bool declareValue = true;
  bool GradientValueEqualsValue() const override { return declareValue && mode != Alternating; }

  // The value the metric gives: the smooth part and the bump.
  long double ValueAt(const kvrTransformBase* t) const {
    const bool onBump = std::fabs(t->GetParameters(3) - bumpAt) < 0.01f;
    return SmoothValueAt(t) + (onBump ? bump : 0.0L);
  }

  long double SmoothValueAt(const kvrTransformBase* t) const {
    long double v = 0;
    for (int i = 0; i < kParams; ++i) {
      const long double d = static_cast<long double>(t->GetParameters(i)) - target[i];
      v -= weight[i] * d * d;
    }
    v -= cross * (static_cast<long double>(t->GetParameters(3)) - target[3]) *
         (static_cast<long double>(t->GetParameters(7)) - target[7]);
    return v;
  }

  int GetValue(long double& value) override {
    ++valueCalls;
    Log('V');
    switch (mode) {
      case Constant:
      case Flat:
        value = 0.0L;
        return 1;
      case Isolated: {
        const bool start = m_pTransform->GetParameters(3) == 0.0f && m_pTransform->GetParameters(7) == 0.0f;
        value = start ? 1.0L : 0.0L;
        return start ? 1 : 0;
      }
      case Rounding:
        value = 1.0L + 1e-15L * m_pTransform->GetParameters(3);
        return 1;
      case NoSample:
        value = 0.0L;
        return 0;
      default:
        value = ValueAt(m_pTransform);
        return 1;
    }
  }

  bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                          kvrTransformBase* differential) override {
    if ((mode == Failing && gradientCalls == failAt) || mode == NoSample) return false;
    ++gradientCalls;
    Log('G');
    count = 1;
    derivative->SetTransformPara(0.0f);
    switch (mode) {
      case Constant:
        value = 0;
        derivative->SetParameterValueWithoutUpdate(3, 1.0f);
        break;
      case Flat:
      case Isolated:
      case Blind:
        GetValue(value);
        break;
      case Rounding: {
        const float h = differential != nullptr ? differential->GetParameters(3) : 1.0f;
        GetValue(value);
        derivative->SetParameterValueWithoutUpdate(3, static_cast<float>(2.0L * 1e-15L * h));
        break;
      }
      case Alternating:
        value = gradientCalls;
        derivative->SetParameterValueWithoutUpdate(3, gradientCalls % 2 == 1 ? 1.0f : -1.0f);
        break;
      case NotFinite:
        value = ValueAt(m_pTransform);
        derivative->SetParameterValueWithoutUpdate(3, std::nanf(""));
        break;
      default: {
        value = ValueAt(m_pTransform);
        kvrTransformMatrix probe;
        kvrTransformBase* p = &probe;
        m_pTransform->CloneTo(p);
        for (int i = 0; i < kParams; ++i) {
          const float h = differential != nullptr ? differential->GetParameters(i) : 1.0f;
          if (!(h > 0.0f)) continue;
          const float p0 = m_pTransform->GetParameters(i);
          probe.SetParameterValueWithoutUpdate(i, p0 + h);
          const long double plus = SmoothValueAt(&probe);
          probe.SetParameterValueWithoutUpdate(i, p0 - h);
          const long double minus = SmoothValueAt(&probe);
          probe.SetParameterValueWithoutUpdate(i, p0);
          derivative->SetParameterValueWithoutUpdate(i, static_cast<float>(plus - minus));
        }
      }
    }
    gradientValues.push_back(value);
    return true;
  }
};

Vec Parameters(const kvrTransformBase& t) {
  Vec v{};
  for (int i = 0; i < kParams; ++i) v[i] = t.GetParameters(i);
  return v;
}

void SetParameters(kvrTransformBase& t, const Vec& v) {
  for (int i = 0; i < kParams; ++i) t.SetParameterValueWithoutUpdate(i, v[i]);
}

Vec Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; }

Vec Unit(int i, float value = 1.0f) {
  Vec v{};
  v[i] = value;
  return v;
}

// A matrix transformation whose type tag may be another kind's ("AFF", an
// affine, by default): the optimiser's rules that differ between an affine
// and the other kinds (free-form deformations, fields) seen on the same
// parameters. Its copies keep the tag.
class TaggedMatrix : public kvrTransformMatrix {
 public:
  std::string tag = "AFF";
  std::string GetTransformType() const override { return tag; }
  kvrTransformBase* CloneTo(kvrTransformBase*& target) const override {
    if (target == nullptr) target = new TaggedMatrix;
    if (auto* tagged = dynamic_cast<TaggedMatrix*>(target)) tagged->tag = tag;
    return kvrTransformMatrix::CloneTo(target);
  }
};

// Metric, transformation, steps and optimiser wired together.
struct Rig {
  TestMetric metric;
  TaggedMatrix transform;
  TaggedMatrix steps;
  std::unique_ptr<kvrOptimizerGradient> optimizer;

  explicit Rig(bool conjugate = true)
      : optimizer(conjugate ? new kvrOptimizerGradientConjugate() : new kvrOptimizerGradient()) {
    steps.SetTransformPara(0.0f);
    metric.SetTransform(&transform);
    optimizer->SetMetric(&metric);
    optimizer->SetTransform(&transform);
    optimizer->SetTransformDifferential(&steps);
  }
  // The transformation and its steps take the type tag of another kind.
  void OfKind(const char* tag) {
    transform.tag = tag;
    steps.tag = tag;
  }
  // Optimise only the translations x (3) and y (7), each with step h.
  void TranslationsOnly(float h) {
    steps.SetTransformPara(0.0f);
    steps.SetParameterValueWithoutUpdate(3, h);
    steps.SetParameterValueWithoutUpdate(7, h);
  }
  // Translation x alone, of step h, starting at `start`; the similarity
  // -(x - 4)^2 peaks at 4.
  void TranslationXTowardsFour(float h, float start) {
    TranslationsOnly(h);
    metric.target = Identity();
    metric.target[3] = 4.0f;
    metric.weight = Unit(3);
    Vec from = Identity();
    from[3] = start;
    SetParameters(transform, from);
  }
  std::string RunCapturingOutput() {
    ::testing::internal::CaptureStdout();
    optimizer->Run();
    return ::testing::internal::GetCapturedStdout();
  }
};

class OptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = glbVerboseOutput;
    glbVerboseOutput = 1;
  }
  void TearDown() override { glbVerboseOutput = saved_; }
  int saved_ = 1;
};

}  // namespace

// ---- settings -----------------------------------------------------------------

TEST_F(OptimizerTest, MaxStepSetsIterationsAndNoGainLimit) {
  struct Case {
    int limitBefore;
    int n;
    int steps;
    int limit;
  };
  const Case cases[] = {{6, 30, 30, 6},    {6, -30, 30, 0},          {0, 30, 30, 6},
                        {-1, 30, 30, -1},  {-1, -30, 30, -1},        {6, INT_MIN, INT_MAX, 0},
                        {6, 0, 0, 6}};
  for (const Case& c : cases) {
    kvrOptimizerGradient o;
    o.SetAccumulatedDecreaseStepsForStop(c.limitBefore);
    o.SetMaxStep(c.n);
    EXPECT_EQ(o.GetMaxStep(), c.steps) << c.n;
    EXPECT_EQ(o.GetAccumulatedDecreaseStepsForStop(), c.limit) << c.limitBefore << " " << c.n;
  }
}

// Settings whose text is kSampleSettingsText.
void SetSampleSettings(kvrOptimizerGradientConjugate& o) {
  o.SetMaxStep(37);
  o.SetDirection(-1.0f);
  o.SetRegularRate(2.5f);
  o.SetRegularMinStepLength(0.125f);
  o.SetSearchLength(0.75f);
  o.SetRegriddingPortion(0.3f);
}

const char kSampleSettingsText[] =
    "#max steps#\n37\n#current step#\n0\n#direction#\n-1.000000\n"
    "\n#regular rate#\n2.500000\n"
    "\n#regular min step length#\n0.125000\n"
    "\n#current step#\n0.750000\n"
    "\n#Regridding portion#\n0.300000\n";

TEST_F(OptimizerTest, SettingsTextRoundTrip) {
  kvrOptimizerGradientConjugate written;
  SetSampleSettings(written);
  const std::string text = written.GetPrintString();
  EXPECT_EQ(text, kSampleSettingsText);

  kvrOptimizerGradientConjugate read;
  std::istringstream in(text);
  ASSERT_TRUE(read.SetOptimizerFromStream(in));
  EXPECT_EQ(read.GetMaxStep(), 37);
  EXPECT_EQ(read.GetCurrentStep(), 0);
  EXPECT_FLOAT_EQ(read.GetDirection(), -1.0f);
  EXPECT_FLOAT_EQ(read.GetRegularRate(), 2.5f);
  EXPECT_FLOAT_EQ(read.GetRegularMinStepLength(), 0.125f);
  EXPECT_FLOAT_EQ(read.GetSearchLength(), 0.75f);
  EXPECT_FLOAT_EQ(read.GetRegriddingPortion(), 0.3f);
  EXPECT_EQ(read.GetPrintString(), text);
}

// A caller in a decimal-comma locale writes and reads the settings text in
// the C form; a decimal comma reads as in the C locale (the number before it).
TEST_F(OptimizerTest, SettingsTextInADecimalCommaLocale) {
  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  kvrOptimizerGradientConjugate written;
  SetSampleSettings(written);
  const std::string text = written.GetPrintString();
  EXPECT_EQ(text, kSampleSettingsText);
  kvrOptimizerGradientConjugate read;
  std::istringstream in(text);
  ASSERT_TRUE(read.SetOptimizerFromStream(in));
  EXPECT_EQ(read.GetRegularRate(), 2.5f);
  EXPECT_EQ(read.GetSearchLength(), 0.75f);
  EXPECT_EQ(read.GetPrintString(), text);

  std::istringstream commaText("1.000\n0\n-1\n2,5\n0.125\n0.75\n0.3\n");
  kvrOptimizerGradient o;
  ASSERT_TRUE(o.SetOptimizerFromStream(commaText));
  EXPECT_EQ(o.GetMaxStep(), 1);
  EXPECT_EQ(o.GetRegularRate(), 2.0f);
}

TEST_F(OptimizerTest, SettingsTextIntegersAreSixteenBit) {
  struct Case {
    const char* maxSteps;
    int expected;
  };
  const Case cases[] = {{"70000", 4464}, {"-1", 65535}, {"65536", 0}, {"12", 12}};
  for (const Case& c : cases) {
    std::istringstream in(std::string("#max steps#\n") + c.maxSteps + "\n#current step#\n3\n#direction#\n1\n" +
                          "1.5\n0.2\n0.5\n-1\n");
    kvrOptimizerGradient o;
    ASSERT_TRUE(o.SetOptimizerFromStream(in)) << c.maxSteps;
    EXPECT_EQ(o.GetMaxStep(), c.expected) << c.maxSteps;
    EXPECT_EQ(o.GetCurrentStep(), 3);
  }
}

TEST_F(OptimizerTest, TruncatedSettingsTextFails) {
  {  // ends after the direction: base values taken, gradient part refused
    std::istringstream in("#max steps#\n8\n#current step#\n2\n#direction#\n-1\n#regular rate#\n3\n");
    kvrOptimizerGradient o;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(o.SetOptimizerFromStream(in));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: read kvrOptimizerGradient stream error!"),
              std::string::npos);
    EXPECT_EQ(o.GetMaxStep(), 8);
    EXPECT_FLOAT_EQ(o.GetDirection(), -1.0f);
  }
  {  // ends before the direction: the base part fails
    std::istringstream in("#max steps#\n8\n#current step#\n2\n");
    kvrOptimizerGradient o;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(o.SetOptimizerFromStream(in));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("read kvrOptimizerBase stream error!"),
              std::string::npos);
    EXPECT_FLOAT_EQ(o.GetRegularRate(), 1.0f);
  }
}

TEST_F(OptimizerTest, CloneCopiesSettingsAndKind) {
  Rig rig;
  rig.optimizer->SetMaxStep(17);
  rig.optimizer->SetRegularRate(3.0f);
  rig.optimizer->SetSearchLength(0.4f);
  rig.optimizer->SetSearchOptimalAlongGradient(1);
  rig.optimizer->SetMaxLineSearchStep(7);
  kvrOptimizerBase* copy = nullptr;
  rig.optimizer->CloneTo(copy);
  std::unique_ptr<kvrOptimizerBase> owned(copy);
  auto* conjugate = dynamic_cast<kvrOptimizerGradientConjugate*>(copy);
  ASSERT_NE(conjugate, nullptr);
  EXPECT_EQ(conjugate->GetMaxStep(), 17);
  EXPECT_FLOAT_EQ(conjugate->GetRegularRate(), 3.0f);
  EXPECT_FLOAT_EQ(conjugate->GetSearchLength(), 0.4f);
  EXPECT_EQ(conjugate->GetSearchOptimalAlongGradient(), 1);
  EXPECT_EQ(conjugate->GetMaxLineSearchStep(), 7);
  EXPECT_EQ(conjugate->GetTransform(), &rig.transform);
  EXPECT_EQ(conjugate->GetMetric(), &rig.metric);
  ASSERT_NE(conjugate->GetDeltaCostTransform(), nullptr);
  EXPECT_NE(conjugate->GetDeltaCostTransform(), rig.optimizer->GetDeltaCostTransform());
}

// ---- the loop and its stop rules ----------------------------------------------------

TEST_F(OptimizerTest, StopRules) {
  struct Case {
    const char* name;
    TestMetric::Mode mode;
    bool startAtOptimum;
    int maxStep;
    int lineSearch;
    int maxLineSearch;
    bool stopped;
    int currentStep;
    int gradientCalls;
    const char* message;  // must appear
    bool moved;
  };
  const Case cases[] = {
      {"no gain for six steps", TestMetric::Constant, false, 30, 0, 100, true, 6, 7,
       "success: Stop because can not be optimized for 6 steps", true},
      {"negative count disables the no-gain stop", TestMetric::Constant, false, -10, 0, 100, false, 10, 10,
       "Optimisation Step:\t10\t of 10", true},
      {"zero gradient", TestMetric::Quadratic, true, 30, 0, 100, true, 0, 1,
       "success: Reach zero gradient for stop 0", false},
      {"local optimum", TestMetric::Quadratic, false, 30, 1, 0, true, 0, 1, "success: Reach a local optimum", false},
      {"no iteration", TestMetric::Quadratic, false, 0, 0, 100, false, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.TranslationsOnly(1.0f);
    rig.metric.mode = c.mode;
    rig.metric.target = Identity();
    rig.metric.target[3] = 4.0f;
    rig.metric.weight = Unit(3);
    if (c.startAtOptimum) SetParameters(rig.transform, rig.metric.target);
    const Vec before = Parameters(rig.transform);
    rig.optimizer->SetMaxStep(c.maxStep);
    rig.optimizer->SetSearchOptimalAlongGradient(c.lineSearch);
    rig.optimizer->SetMaxLineSearchStep(c.maxLineSearch);
    const std::string out = rig.RunCapturingOutput();
    EXPECT_EQ(rig.optimizer->GetIsStop(), c.stopped) << c.name;
    EXPECT_EQ(rig.optimizer->GetCurrentStep(), c.currentStep) << c.name;
    EXPECT_EQ(rig.metric.gradientCalls, c.gradientCalls) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(Parameters(rig.transform) != before, c.moved) << c.name;
    if (c.mode == TestMetric::Constant && c.maxStep < 0) {
      EXPECT_EQ(out.find("can not be optimized"), std::string::npos) << c.name;
    }
  }
}

// Where a run ends. A free-form deformation or a field (here the tag "TFM")
// ends at the best similarity it measured, never past it: fixed steps that
// overshoot, a no-gain stop six iterations after the best, a line search
// whose last half step lands below its last gain. An affine ends where its
// search left it (the half step back of a line search, the step after its
// best) unless that measures below its start, so a ripple of a sampled
// similarity, measured on the way and left behind, does not become its
// result; it never ends below its start. Translation x starts at `start`,
// its optimum is 4 (value -(x - 4)^2), its step 1.
TEST_F(OptimizerTest, RunEndsAtTheBestItMeasured) {
  struct Case {
    const char* name;
    const char* kind;
    bool conjugate;
    int lineSearch;
    float searchLength;
    int maxStep;
    float start;
    float end;  // translation x after the run
    int maxLineSteps = 100;
    long double bumpAt2 = 0;  // a bump of this height on the value at x = 2
  };
  const char* aff = "AFF";
  const char* other = "TFM";
  const Case cases[] = {
      // 0 -> 3 -> 6 (the limit): 6 is worse than 3, better than 0.
      {"fixed steps past the optimum, then the limit", other, true, 0, 3.0f, 2, 0.0f, 3.0f},
      {"fixed steps past the optimum, then the limit", aff, true, 0, 3.0f, 2, 0.0f, 6.0f},
      // 0, 3, 6, 3, 6 ...: no gain after 3 for six iterations.
      {"fixed steps, then the no-gain stop", other, false, 0, 3.0f, 30, 0.0f, 3.0f},
      {"fixed steps, then the no-gain stop", aff, false, 0, 3.0f, 30, 0.0f, 3.0f},
      // Line search of 1.5: 1.5, 3, 4.5 gain, 6 loses, back to 5.25 (worse than 4.5).
      {"the line search's last half step", other, true, 1, 1.5f, 1, 0.0f, 4.5f},
      {"the line search's last half step", aff, true, 1, 1.5f, 1, 0.0f, 5.25f},
      // A level never ends below its start: every step from 3.9 loses.
      {"every fixed step loses, then the limit", other, true, 0, 3.0f, 3, 3.9f, 3.9f},
      {"every fixed step loses, then the limit", aff, true, 0, 3.0f, 3, 3.9f, 3.9f},
      {"every fixed step loses, then the no-gain stop", other, false, 0, 3.0f, 30, 3.9f, 3.9f},
      {"every fixed step loses, then the no-gain stop", aff, false, 0, 3.0f, 30, 3.9f, 3.9f},
      {"every line-search step loses", other, true, 1, 3.0f, 1, 3.9f, 3.9f},
      {"every line-search step loses", aff, true, 1, 3.0f, 1, 3.9f, 3.9f},
      {"every line-search step loses, then the no-gain stop", other, false, 1, 3.0f, 30, 3.9f, 3.9f},
      {"every line-search step loses, then the no-gain stop", aff, false, 1, 3.0f, 30, 3.9f, 3.9f},
      // A run that gains to its last step keeps its last parameters.
      {"gains to the limit", other, true, 0, 1.0f, 3, 0.0f, 3.0f},
      {"gains to the limit", aff, true, 0, 1.0f, 3, 0.0f, 3.0f},
      // Line search of 1: 1, 2 gain up to its limit of two steps on the last
      // iteration; the run stands at its best, measured after the iteration's start.
      {"the last line search gains to its step limit", other, true, 1, 1.0f, 1, 0.0f, 2.0f, 2},
      {"the last line search gains to its step limit", aff, true, 1, 1.0f, 1, 0.0f, 2.0f, 2},
      // A ripple of 4.5 at x = 2 (value 0.5, above the optimum's 0): the line
      // search 1, 2 gains, 3 loses, back to 2.5; from there 3.5 gains, 4.5
      // does not, back to 4, where the gradient is zero and no neighbour
      // gains. The best measured is the ripple, 2 from the optimum.
      {"a ripple measured on the way", other, true, 1, 1.0f, 30, 0.0f, 2.0f, 100, 4.5L},
      {"a ripple measured on the way", aff, true, 1, 1.0f, 30, 0.0f, 4.0f, 100, 4.5L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + c.kind + ")");
    Rig rig(c.conjugate);
    rig.OfKind(c.kind);
    rig.TranslationXTowardsFour(1.0f, c.start);
    rig.metric.bumpAt = 2.0f;
    rig.metric.bump = c.bumpAt2;
    const long double startValue = rig.metric.ValueAt(&rig.transform);
    rig.optimizer->SetMaxStep(c.maxStep);
    rig.optimizer->SetSearchOptimalAlongGradient(c.lineSearch);
    rig.optimizer->SetSearchLength(c.searchLength);
    rig.optimizer->SetMaxLineSearchStep(c.maxLineSteps);
    glbVerboseOutput = 0;
    EXPECT_TRUE(rig.optimizer->Run());
    EXPECT_NEAR(rig.transform.GetParameters(3), c.end, 1e-5f);
    const long double endValue = rig.metric.ValueAt(&rig.transform);
    EXPECT_GE(endValue, startValue);
    EXPECT_EQ(rig.optimizer->GetResultValue(), endValue);
    EXPECT_GE(rig.optimizer->GetBestValue(), endValue);
  }
}

TEST_F(OptimizerTest, MetricFailureEndsTheRunKeepingTheLastGoodState) {
  Rig rig;
  rig.TranslationsOnly(1.0f);
  rig.metric.mode = TestMetric::Failing;
  rig.metric.failAt = 2;
  rig.metric.target = Identity();
  rig.metric.target[3] = 10.0f;
  rig.metric.weight = Unit(3);
  rig.optimizer->SetMaxStep(20);
  glbVerboseOutput = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rig.optimizer->Run());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "error: optimization failed due to metric get value and delta cost"),
            std::string::npos);
  EXPECT_FALSE(rig.optimizer->GetIsStop());
  EXPECT_EQ(rig.optimizer->GetCurrentStep(), 2);
  EXPECT_FLOAT_EQ(rig.transform.GetParameters(3), 2.0f);  // two unit steps toward 10
}

TEST_F(OptimizerTest, NotFiniteGradientStopsWithoutMoving) {
  Rig rig;
  rig.TranslationsOnly(1.0f);
  rig.metric.mode = TestMetric::NotFinite;
  rig.metric.target = Identity();
  rig.metric.weight = Unit(3);
  const Vec before = Parameters(rig.transform);
  rig.optimizer->SetMaxStep(5);
  glbVerboseOutput = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rig.optimizer->Run());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  EXPECT_EQ(Parameters(rig.transform), before);
}

// Searches with nothing to follow fail with their line, take no step and
// leave the parameters; a zero gradient at an optimum stays a success (the
// stop rules above).
TEST_F(OptimizerTest, SearchesWithNothingToFollowFail) {
  kvrTransformAffine unset, unsetSteps;  // never given images nor a dimension
  struct Case {
    const char* name;
    std::function<void(Rig&)> setUp;  // after both translations got a step of 1
    std::string line;                 // the last line on standard error
  };
  // The test measure holds no images whose samples could say why.
  const std::string constant = " wherever the search moves from its start: the measure yields that value all around it\n";
  const Case cases[] = {
      {"a transformation never set up",
       [&](Rig& r) {
         r.metric.SetTransform(&unset);
         r.optimizer->SetTransform(&unset);
         r.optimizer->SetTransformDifferential(&unsetSteps);
       },
       "error: the transformation has no parameter to optimise (it has no dimension or no control points: give it "
       "its images or its dimension first)\n"},
      {"every finite-difference step 0", [](Rig& r) { r.steps.SetTransformPara(0.0f); },
       "error: every finite-difference step of the transformation is 0: the search has no parameter to move\n"},
      {"a similarity that never changes", [](Rig& r) { r.metric.mode = TestMetric::Flat; },
       "error: the similarity stays 0" + constant},
      {"samples at the start only", [](Rig& r) { r.metric.mode = TestMetric::Isolated; },
       "error: the similarity stays 1" + constant},
      {"a similarity that changes by rounding only", [](Rig& r) { r.metric.mode = TestMetric::Rounding; },
       "error: the similarity stays 1" + constant},
      {"no sample at the start", [](Rig& r) { r.metric.mode = TestMetric::NoSample; },
       "error: optimization failed: no sample of the target maps inside the source at the current transformation "
       "(the images do not overlap, or the masks leave no sample)\n"},
      {"a metric that measures another transformation", [&](Rig& r) { r.metric.SetTransform(&unset); },
       "error: the gradient optimizer optimises one transformation while its metric measures another: give the "
       "metric the optimised transformation (SetTransform on both)\n"},
      {"a metric that measures no transformation", [](Rig& r) { r.metric.SetTransform(nullptr); },
       "error: the gradient optimizer optimises one transformation while its metric measures none: give the "
       "metric the optimised transformation (SetTransform on both)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool conjugate : {true, false}) {
      Rig rig(conjugate);
      rig.TranslationsOnly(1.0f);
      c.setUp(rig);
      rig.optimizer->SetMaxStep(5);
      const Vec before = Parameters(rig.transform);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(rig.optimizer->Run());
      const std::string err = ::testing::internal::GetCapturedStderr();
      const std::string out = ::testing::internal::GetCapturedStdout();
      ASSERT_GE(err.size(), c.line.size()) << err;
      EXPECT_EQ(err.substr(err.size() - c.line.size()), c.line) << err;
      EXPECT_EQ(out.find("Reach zero gradient"), std::string::npos) << out;
      EXPECT_EQ(rig.optimizer->GetCurrentStep(), 0);
      EXPECT_EQ(Parameters(rig.transform), before);
    }
  }
  // A shallow optimum (a change of 1e-9 a step) is no rounding: the run stops
  // there and succeeds.
  Rig rig;
  rig.TranslationsOnly(1.0f);
  rig.metric.target = Identity();
  rig.metric.weight = Unit(3, 1e-9f);
  rig.optimizer->SetMaxStep(5);
  ::testing::internal::CaptureStderr();
  const std::string out = rig.RunCapturingOutput();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(rig.optimizer->GetIsStop());
  EXPECT_NE(out.find("success: Reach zero gradient for stop 0"), std::string::npos) << out;
}

// A gradient that is zero although a step improves the similarity (a
// metric blind to the change, as on images of few intensity levels) gives
// way to finite differences of the similarity, with a warning; at an optimum
// it stays the zero-gradient stop.
TEST_F(OptimizerTest, ABlindGradientGivesWayToFiniteDifferences) {
  struct Case {
    const char* name;
    float start;  // translation x; its optimum is 4
    int lineSearch;
    bool warned;
    const char* stop;  // on standard output
  };
  const Case cases[] = {
      // The line search passes the optimum (value 0) and comes back to it.
      {"blind at the start, line search", 0.0f, 1, true, "success: Stop because can not be optimized for 6 steps\n"},
      // The differences are 0 at the optimum.
      {"blind at the start, fixed steps", 0.0f, 0, true, "success: Reach zero gradient for stop 0"},
      {"blind at the optimum", 4.0f, 1, false, "success: Reach zero gradient for stop 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool conjugate : {true, false}) {
      Rig rig(conjugate);
      rig.metric.mode = TestMetric::Blind;
      rig.TranslationXTowardsFour(0.5f, c.start);
      rig.optimizer->SetMaxStep(40);
      rig.optimizer->SetSearchOptimalAlongGradient(c.lineSearch);
      rig.optimizer->SetRegularRate(2.0f);
      rig.optimizer->SetRegularMinStepLength(0.01f);
      ::testing::internal::CaptureStderr();
      const std::string out = rig.RunCapturingOutput();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(out.find(c.stop), std::string::npos) << out;
      EXPECT_EQ(err.rfind("warning: the metric's gradient is 0 at iteration 1, yet a finite-difference step", 0) == 0,
                c.warned)
          << err;
      EXPECT_EQ(err.find("error: "), std::string::npos) << err;
      EXPECT_NEAR(rig.transform.GetParameters(3), 4.0f, 0.05f);
    }
  }
}

TEST_F(OptimizerTest, RunWithoutMetricOrTransformFails) {
  kvrOptimizerGradientConjugate o;
  o.SetMaxStep(5);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(o.Run());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
}

TEST_F(OptimizerTest, ConvergesToTheKnownOptimum) {
  struct Case {
    bool conjugate;
    int lineSearch;
    float regularRate;
  };
  const Case cases[] = {{true, 1, 2.0f}, {false, 1, 2.0f}, {true, 0, 2.0f}};
  for (const Case& c : cases) {
    Rig rig(c.conjugate);
    Vec target = Identity();
    const Vec offset = {0.05f, -0.03f, 0.02f, 6.0f, 0.01f, -0.04f, 0.03f, -4.0f, -0.02f, 0.05f, 0.04f, 3.0f};
    for (int i = 0; i < kParams; ++i) target[i] += offset[i];
    rig.metric.target = target;
    // Weights bring the linear entries and the translations to a like scale.
    for (int i = 0; i < kParams; ++i) {
      rig.metric.weight[i] = (i % 4 == 3) ? 1.0f : 400.0f;
      rig.steps.SetParameterValueWithoutUpdate(i, (i % 4 == 3) ? 0.5f : 0.025f);
    }
    rig.optimizer->SetMaxStep(-300);
    rig.optimizer->SetSearchOptimalAlongGradient(c.lineSearch);
    rig.optimizer->SetRegularRate(c.regularRate);
    rig.optimizer->SetRegularMinStepLength(0.001f);
    glbVerboseOutput = 0;
    EXPECT_TRUE(rig.optimizer->Run());
    const Vec result = Parameters(rig.transform);
    for (int i = 0; i < kParams; ++i)
      EXPECT_NEAR(result[i], target[i], (i % 4 == 3) ? 0.02f : 0.001f)
          << "entry " << i << " conjugate " << c.conjugate << " line search " << c.lineSearch;
    EXPECT_GT(rig.optimizer->GetResultValue(), -1e-3L);
  }
}

// ---- step length ---------------------------------------------------------------------

TEST_F(OptimizerTest, SearchLengthAdaptsByTheRegularRate) {
  // The gradient turns back at every iteration after the first.
  struct Case {
    float rate;
    float start;
    float minimum;
    int iterations;
    float length;   // search length after the run
    float moved;    // translation x after the run
  };
  const Case cases[] = {
      {1.0f, 4.0f, 0.1f, 4, 4.0f, 0.0f},       // +4 -4 +4 -4
      {2.0f, 4.0f, 0.1f, 4, 0.5f, 2.5f},       // +4 -2 +1 -0.5
      {2.0f, 4.0f, 1.5f, 4, 1.5f, 2.0f},       // +4 -2 +1.5 -1.5 (floor 1.5)
      {4.0f, 64.0f, 0.1f, 3, 4.0f, 52.0f},     // +64 -16 +4
      {2.0f, 0.05f, 0.1f, 2, 0.1f, 0.0f},      // floor applies at once: +0.1 -0.1
  };
  for (const Case& c : cases) {
    Rig rig(false);
    rig.TranslationsOnly(1.0f);
    rig.metric.mode = TestMetric::Alternating;
    rig.optimizer->SetRegularRate(c.rate);
    rig.optimizer->SetSearchLength(c.start);
    rig.optimizer->SetRegularMinStepLength(c.minimum);
    rig.optimizer->SetMaxStep(c.iterations);
    glbVerboseOutput = 0;
    EXPECT_TRUE(rig.optimizer->Run());
    EXPECT_FLOAT_EQ(rig.optimizer->GetSearchLength(), c.length) << c.rate << " " << c.start;
    EXPECT_NEAR(rig.transform.GetParameters(3), c.moved, 1e-5f) << c.rate << " " << c.start;
  }
}

// ---- line search ----------------------------------------------------------------------

TEST_F(OptimizerTest, LineSearchAdvancesWhileTheValueImproves) {
  struct Case {
    float target;     // optimum of translation x (start 0)
    int limit;        // maximum line-search steps
    float searchLength;
    float step;       // finite-difference step of translation x
    float returned;
    float finalX;
  };
  const Case cases[] = {
      {5.2f, 100, 1.0f, 1.0f, 5.5f, 5.5f},   // 1..5 gain, 6 loses: back half a step
      {0.3f, 100, 1.0f, 1.0f, 0.5f, 0.5f},   // first step loses: half a step forward
      {200.0f, 3, 1.0f, 1.0f, 3.0f, 3.0f},   // limit reached
      {200.0f, 0, 1.0f, 1.0f, 0.0f, 0.0f},   // no step at all
      {2.1f, 100, 0.5f, 1.0f, 4.5f, 2.25f},  // steps of 0.5: 0.5 .. 2.0 gain, 2.5 loses
      {5.2f, 100, 1.0f, 2.0f, 3.5f, 7.0f},   // steps of 2: 2, 4, 6 gain, 8 loses
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.TranslationsOnly(c.step);
    rig.metric.target = Identity();
    rig.metric.target[3] = c.target;
    rig.metric.weight = Unit(3);
    rig.optimizer->SetSearchOptimalAlongGradient(1);
    rig.optimizer->SetMaxLineSearchStep(c.limit);
    rig.optimizer->SetSearchLength(c.searchLength);
    kvrTransformMatrix direction;
    SetParameters(direction, Unit(3));
    glbVerboseOutput = 0;
    const float returned = rig.optimizer->AdvanceAlongGradient(&direction);
    EXPECT_FLOAT_EQ(returned, c.returned) << c.target << " " << c.limit;
    EXPECT_NEAR(rig.transform.GetParameters(3), c.finalX, 1e-5f) << c.target << " " << c.limit;
  }
}

// A gradient optimiser that moves the transformation after each gradient
// evaluation, before the line search.
class ShiftingOptimizer : public kvrOptimizerGradient {
 public:
  float ComputeAndUpdateDirection(kvrTransformBase* H, kvrTransformBase* G, kvrTransformBase* P,
                                  kvrTransformBase* D) override {
    m_pTransform->SetParameterValueWithoutUpdate(7, m_pTransform->GetParameters(7) + 0.25f);
    return kvrOptimizerGradient::ComputeAndUpdateDirection(H, G, P, D);
  }
};

// The line search starts from the value of the gradient evaluation at the same
// parameters instead of evaluating the metric there again; once the parameters
// differ, or when the metric does not declare the two values equal, it
// evaluates afresh. Either way the run ends where the repeated evaluation would
// lead it, at the optimum.
TEST_F(OptimizerTest, LineSearchReusesTheValueOfTheGradientEvaluation) {
  enum Variant { kReuse, kShifted, kUndeclared };
  for (const Variant variant : {kReuse, kShifted, kUndeclared}) {
    const bool shifting = variant == kShifted;
    SCOPED_TRACE(variant == kReuse     ? "unchanged parameters"
                 : shifting            ? "moved between gradient and line search"
                                       : "metric without the declaration");
    Rig rig;
    rig.metric.declareValue = variant != kUndeclared;
    if (shifting) rig.optimizer.reset(new ShiftingOptimizer());
    rig.metric.SetTransform(&rig.transform);
    rig.optimizer->SetMetric(&rig.metric);
    rig.optimizer->SetTransform(&rig.transform);
    rig.optimizer->SetTransformDifferential(&rig.steps);
    rig.TranslationsOnly(0.5f);
    rig.metric.target = Identity();
    rig.metric.target[3] = 4.3f;
    rig.metric.weight = Unit(3);
    rig.optimizer->SetMaxStep(-20);
    rig.optimizer->SetSearchOptimalAlongGradient(1);
    rig.optimizer->SetRegularRate(2.0f);
    rig.optimizer->SetRegularMinStepLength(0.01f);
    glbVerboseOutput = 0;
    EXPECT_TRUE(rig.optimizer->Run());
    EXPECT_NEAR(rig.transform.GetParameters(3), 4.3f, 0.02f);

    const auto& calls = rig.metric.calls;
    ASSERT_GT(rig.metric.gradientCalls, 2);
    int gradients = 0, fresh = 0;
    for (size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].first == 'G') {
        ++gradients;
        continue;
      }
      ASSERT_GT(k, 0u);
      const bool afterGradient = calls[k - 1].first == 'G';
      if (variant == kReuse && afterGradient && calls[k].second == calls[k - 1].second)
        ADD_FAILURE() << "value evaluated again at the parameters of the gradient, call " << k;
      if (afterGradient) ++fresh;
    }
    EXPECT_EQ(gradients, rig.metric.gradientCalls);
    // Moved parameters and undeclared values need the evaluation at the start
    // of every line search.
    if (variant == kReuse)
      EXPECT_GT(rig.metric.valueCalls, 0);
    else
      EXPECT_EQ(fresh, gradients);
  }
}

// ---- conjugate direction ----------------------------------------------------------------

TEST_F(OptimizerTest, ConjugateDirectionCoefficient) {
  struct Case {
    const char* name;
    Vec H, G, P;
    float beta;
    Vec D;
  };
  auto v = [](std::initializer_list<std::pair<int, float>> entries) {
    Vec r{};
    for (const auto& e : entries) r[e.first] = e.second;
    return r;
  };
  const Case cases[] = {
      {"fresh run: plain gradient", Vec{}, v({{0, 2}, {3, 1}}), Vec{}, 0.0f, v({{0, 2}, {3, 1}})},
      {"G - H orthogonal to P", v({{1, 1}}), v({{1, 1}, {2, 1}}), v({{0, 1}}), 0.0f, v({{1, 1}, {2, 1}})},
      {"both positive, HS smaller", v({{0, 3}}), v({{0, 0.5f}, {1, 2}}), v({{0, 1}}), 1.1f,
       v({{0, 1.6f}, {1, 2}})},
      {"both positive, DY smaller", v({{0, 3}, {1, 1}}), v({{0, 0.5f}, {1, -2}}), v({{0, 1}}), 1.7f,
       v({{0, 2.2f}, {1, -2}})},
      {"one negative: restart", v({{0, 3}}), v({{0, 1}, {1, 1}}), v({{0, 1}}), 0.0f, v({{0, 1}, {1, 1}})},
  };
  for (const Case& c : cases) {
    kvrOptimizerGradientConjugate o;
    kvrTransformMatrix H, G, P, D;
    SetParameters(H, c.H);
    SetParameters(G, c.G);
    SetParameters(P, c.P);
    D.SetTransformPara(0.0f);
    EXPECT_NEAR(o.ComputeAndUpdateDirection(&H, &G, &P, &D), c.beta, 1e-5f) << c.name;
    for (int i = 0; i < kParams; ++i) {
      EXPECT_NEAR(D.GetParameters(i), c.D[i], 1e-5f) << c.name << " entry " << i;
      EXPECT_FLOAT_EQ(H.GetParameters(i), c.G[i]) << c.name << " entry " << i;
      EXPECT_FLOAT_EQ(P.GetParameters(i), D.GetParameters(i)) << c.name << " entry " << i;
    }
  }
}

TEST_F(OptimizerTest, ConjugateDirectionNeedsFewerIterationsOnAnElongatedQuadratic) {
  // Translations x, y on a quadratic with axes ratio 25, turned by 36 degrees.
  const double angle = 3.14159265358979 / 5.0;
  const double c = std::cos(angle), s = std::sin(angle);
  const float a11 = static_cast<float>(c * c + 25.0 * s * s);
  const float a22 = static_cast<float>(s * s + 25.0 * c * c);
  const float a12 = static_cast<float>(c * s * (1.0 - 25.0));
  const long double threshold = -0.01L;
  auto iterationsToThreshold = [&](bool conjugate) {
    Rig rig(conjugate);
    rig.TranslationsOnly(1.0f);
    rig.metric.target = Identity();
    rig.metric.target[3] = 3.0f;
    rig.metric.target[7] = -2.0f;
    rig.metric.weight = Vec{};
    rig.metric.weight[3] = a11;
    rig.metric.weight[7] = a22;
    rig.metric.cross = 2.0f * a12;
    rig.optimizer->SetMaxStep(-100);
    rig.optimizer->SetSearchOptimalAlongGradient(1);
    rig.optimizer->SetRegularRate(2.0f);
    rig.optimizer->SetRegularMinStepLength(0.01f);
    glbVerboseOutput = 0;
    rig.optimizer->Run();
    const auto& values = rig.metric.gradientValues;
    for (size_t k = 0; k < values.size(); ++k)
      if (values[k] >= threshold) return static_cast<int>(k);
    return INT_MAX;
  };
  const int plain = iterationsToThreshold(false);
  const int conjugate = iterationsToThreshold(true);
  ASSERT_LT(conjugate, INT_MAX) << "the conjugate direction never reached the value";
  EXPECT_LT(conjugate, plain);
  EXPECT_LE(2 * conjugate, plain) << "conjugate " << conjugate << " plain " << plain;
}
