/*
 * Checks the correlation metric and its analytical matrix subclass in both measures, square CC and
 * minus SSD. Values are compared with sums taken directly over the same voxel pairs, and further
 * cases cover constant or empty samples, failing input, type strings, clones, phase-registration
 * mode on stored 2D brain images, and the direct walk against the general walk. Each case builds
 * its images with kvrtest::MakeImage and binds them through Configure. Configure gives the metric
 * a linear model, a transformation and a physical sampling, and binds the images last.
 */
#include "kvrMetricCC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricCCMatrixAnalytical.h"
#include "kvrTransformMatrix.h"
#include "metric/kvrMetricTestImages.h"

namespace {

typedef kvrImageDataT<short> Image;
typedef kvrImageModelingLinearT<short, float> LinearModel;

// 7 x 5 x 4 voxels with unit spacing, so a voxel index equals its millimetre position and a
// whole-millimetre shift moves by whole voxels.
const int kSize[3] = {7, 5, 4};
const float kSpacing[3] = {1, 1, 1};

// Gives non-constant values without a simple linear relation to position. For example, (1, 2, 3)
// gives (37 + 22 + 15) % 97 + 1 * 2 = 76.
short TestPattern(int x, int y, int z) { return static_cast<short>((x * 37 + y * 11 + z * 5) % 97 + x * y); }

// The model is local and is destroyed on return. ASSERT_TRUE inside this void helper ends only the
// helper, not the calling test.
void Configure(kvrMetricCC& metric, Image* test, Image* ref, kvrTransformBase* transform, const float* sampling) {
  LinearModel model;
  ASSERT_TRUE(metric.SetImageModelingType(&model, &model));
  metric.SetTransform(transform);
  metric.SetSamplingPhysical(sampling[0], sampling[1], sampling[2], sampling[3]);
  ASSERT_TRUE(metric.SetImage(test, ref));
}

// Sums of a list of sample pairs, as the measures define them.
struct Expected {
  // Accumulated in long double, so the expected values carry more precision than the tolerance of
  // 1e-12 needs.
  long double a = 0, b = 0, aa = 0, bb = 0, ab = 0;
  int n = 0;
  void Add(long double x, long double y) {
    a += x;
    b += y;
    aa += x * x;
    bb += y * y;
    ab += x * y;
    ++n;
  }
  // Squared correlation from running sums: cov = Σab − ΣaΣb/n, with variances built the same way.
  // For the pairs (1,2), (2,4), (3,6): cov = 28 − 24 = 4, va = 14 − 12 = 2, vb = 56 − 48 = 8, so
  // 16 / 16 = 1. A zero variance, such as a constant reference, gives 0 instead of dividing by
  // zero.
  long double SquareCC() const {
    const long double cov = ab - a * b / n, va = aa - a * a / n, vb = bb - b * b / n;
    return (va == 0 || vb == 0) ? 0 : cov * cov / (va * vb);
  }
  // The negated sum of (x − y)² expanded into sums. It is 0 only when every pair is equal and
  // negative otherwise.
  long double MinusSSD() const { return 2 * ab - aa - bb; }
};

// ---- values against a direct computation ------------------------------------------

struct ValueCase {
  const char* name;
  // Reference intensity at a voxel index; it is also used to fill the reference image.
  short (*ref)(int x, int y, int z);
  int shiftX;        // whole-millimetre (whole-voxel) translation of the matrix
  bool testMask;     // admits x >= 1 and y <= 3
  bool refMask;      // admits (x + z) % 3 != 0
  float samplingX;   // 1 or 2 (mm)
};

short Identical(int x, int y, int z) { return TestPattern(x, y, z); }
short Linear(int x, int y, int z) { return static_cast<short>(2 * TestPattern(x, y, z) + 100); }
short Negated(int x, int y, int z) { return static_cast<short>(500 - TestPattern(x, y, z)); }
short Unrelated(int x, int y, int z) { return static_cast<short>((x * 13 + y * 29 + z * 7) % 61 * (x % 3 + 1)); }
short Constant(int, int, int) { return 7; }

// Collects the pairs the metric should visit. Test voxels are stepped by samplingX along x only,
// and the reference voxel is x + shiftX at the same y and z, so no interpolation is involved. For
// example, with shiftX = 1 the voxel x = 6 maps to 7, which is outside the 7-voxel row and is
// skipped. With samplingX = 2, x takes 0, 2, 4 and 6.
Expected DirectSums(const ValueCase& c) {
  Expected e;
  for (int z = 0; z < kSize[2]; ++z)
    for (int y = 0; y < kSize[1]; ++y)
      for (int x = 0; x < kSize[0]; x += static_cast<int>(c.samplingX)) {
        // The test mask is judged at the test voxel and the reference mask at the mapped reference
        // voxel.
        if (c.testMask && !(x >= 1 && y <= 3)) continue;
        const int xr = x + c.shiftX;
        if (xr < 0 || xr >= kSize[0]) continue;
        if (c.refMask && (xr + z) % 3 == 0) continue;
        e.Add(TestPattern(x, y, z), c.ref(xr, y, z));
      }
  return e;
}

class CorrelationValueTest : public ::testing::TestWithParam<ValueCase> {
 protected:
  // Fresh images, masks and transformation for one metric (the gradient
  // evaluation resamples and crops the test image and mask it is given).
  struct Setup {
    Image test, ref, maskTest, maskRef;
    kvrTransformMatrix transform;
  };
  // The mask lambdas repeat the rules of the ValueCase fields. Parameter 3 carries the whole-voxel
  // x translation.
  void Build(Setup& s, const ValueCase& c) {
    kvrtest::MakeImage(s.test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
    kvrtest::MakeImage(s.ref, 3, kSize, kSpacing, [&](int x, int y, int z, int) { return c.ref(x, y, z); });
    kvrtest::MakeImage(s.maskTest, 3, kSize, kSpacing,
                       [](int x, int y, int, int) { return static_cast<short>(x >= 1 && y <= 3); });
    kvrtest::MakeImage(s.maskRef, 3, kSize, kSpacing,
                       [](int x, int, int z, int) { return static_cast<short>((x + z) % 3 != 0); });
    ASSERT_TRUE(s.transform.SetParameterValue(3, static_cast<float>(c.shiftX)));
  }
  // A null mask pointer means the side is unmasked.
  void Prepare(kvrMetricCC& metric, Setup& s, const ValueCase& c) {
    const float sampling[4] = {c.samplingX, 1, 1, 1};
    Configure(metric, &s.test, &s.ref, &s.transform, sampling);
    metric.SetMaskImage(c.testMask ? &s.maskTest : nullptr, c.refMask ? &s.maskRef : nullptr);
  }
};

// For each measure, four results must equal the direct sums with a relative tolerance of 1e-12:
// GetValue, the value after ComputeConstanceForGradient, the analytical subclass's
// value-and-derivative at an identity derivative, and that subclass's inherited GetValue. Each
// reported sample count must equal the number of collected pairs.
TEST_P(CorrelationValueTest, BothMeasuresEqualTheDirectComputation) {
  const ValueCase& c = GetParam();
  const Expected e = DirectSums(c);
  ASSERT_GT(e.n, 2);
  const long double expected[2] = {e.SquareCC(), e.MinusSSD()};
  // Runs square CC first (1), then minus SSD (0); expected holds them in that order.
  for (int squareCC = 1; squareCC >= 0; --squareCC) {
    SCOPED_TRACE(squareCC ? "square CC" : "minus SSD");
    const long double want = expected[squareCC ? 0 : 1];
    const long double tol = 1e-12L * (1 + std::fabs(want));

    Setup s1;
    Build(s1, c);
    kvrMetricCC walk;
    Prepare(walk, s1, c);
    if (!squareCC) walk.SetMetricToMinusSSD();
    long double value = -1;
    EXPECT_EQ(walk.GetValue(value), e.n);
    EXPECT_NEAR(static_cast<double>(value), static_cast<double>(want), static_cast<double>(tol));
    EXPECT_EQ(walk.ComputeConstanceForGradient(), e.n);
    EXPECT_NEAR(static_cast<double>(squareCC ? walk.GetSquareCC() : walk.GetMinusSSD()),
                static_cast<double>(want), static_cast<double>(tol));

    Setup s2;
    Build(s2, c);
    kvrMetricCCMatrixAnalytical pixels;
    Prepare(pixels, s2, c);
    if (!squareCC) pixels.SetMetricToMinusSSD();
    kvrTransformMatrix derivative;
    derivative.SetTransformIdentity();
    int count = -1;
    value = -1;
    // Passes a null differential; the call must still succeed.
    ASSERT_TRUE(pixels.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
    EXPECT_EQ(count, e.n);
    EXPECT_NEAR(static_cast<double>(value), static_cast<double>(want), static_cast<double>(tol));
    // The inherited walk now runs on the prepared grid and agrees.
    long double walked = -1;
    EXPECT_EQ(pixels.GetValue(walked), e.n);
    EXPECT_NEAR(static_cast<double>(walked), static_cast<double>(want), static_cast<double>(tol));
  }
}

// The name generator uses the case name, which gtest requires to hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    SmallImages, CorrelationValueTest,
    ::testing::ValuesIn(std::vector<ValueCase>{ValueCase{"identical", Identical, 0, false, false, 1},
                      ValueCase{"linear", Linear, 0, false, false, 1},
                      ValueCase{"negated", Negated, 0, false, false, 1},
                      ValueCase{"unrelated", Unrelated, 0, false, false, 1},
                      ValueCase{"constant_reference", Constant, 0, false, false, 1},
                      ValueCase{"shifted", Unrelated, 1, false, false, 1},
                      ValueCase{"shifted_back", Linear, -2, false, false, 1},
                      ValueCase{"test_mask", Unrelated, 0, true, false, 1},
                      ValueCase{"reference_mask", Unrelated, 1, false, true, 1},
                      ValueCase{"both_masks", Negated, -1, true, true, 1},
                      ValueCase{"sampling_2mm", Unrelated, 1, false, false, 2},
                      ValueCase{"sampling_2mm_masks", Unrelated, 0, true, true, 2}}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Linear is 2 * TestPattern + 100, an exact affine map, so the correlation is 1. A pair of
// identical images makes minus SSD exactly 0.
TEST(CorrelationMetric, PerfectCorrelationAndZeroDifferenceAreRecognised) {
  // The direct computation above covers these too; here the measures' fixed
  // points themselves.
  Image test, linear;
  kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
  kvrtest::MakeImage(linear, 3, kSize, kSpacing, [](int x, int y, int z, int) { return Linear(x, y, z); });
  kvrTransformMatrix identity;
  const float sampling[4] = {1, 1, 1, 1};
  kvrMetricCC cc;
  Configure(cc, &test, &linear, &identity, sampling);
  long double value = 0;
  ASSERT_GT(cc.GetValue(value), 0);
  EXPECT_NEAR(static_cast<double>(value), 1.0, 1e-12);
  kvrMetricCC ssd;
  Configure(ssd, &test, &test, &identity, sampling);
  ssd.SetMetricToMinusSSD();
  ASSERT_GT(ssd.GetValue(value), 0);
  EXPECT_EQ(value, 0);
}

// ---- degenerate samples --------------------------------------------------------------

TEST(CorrelationMetric, ConstantIntensitiesGiveZeroCorrelationAtAnySampling) {
  // Between voxels the interpolated constant carries rounding noise; it must
  // not turn into a correlation.
  const struct {
    short testValue, refValue;  // -1: the test pattern
    float sampling;
  } cases[] = {{1234, -1, 0.37f}, {-1, 1234, 0.37f}, {-1, 3001, 1}, {0, 0, 0.5f}, {-1, 0, 0.61f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampling);
    Image test, ref;
    kvrtest::MakeImage(test, 3, kSize, kSpacing, [&](int x, int y, int z, int) {
      return c.testValue < 0 ? TestPattern(x, y, z) : c.testValue;
    });
    kvrtest::MakeImage(ref, 3, kSize, kSpacing,
                       [&](int x, int y, int z, int) { return c.refValue < 0 ? TestPattern(x, y, z) : c.refValue; });
    kvrTransformMatrix identity;
    const float sampling[4] = {c.sampling, c.sampling, c.sampling, 1};
    kvrMetricCC metric;
    Configure(metric, &test, &ref, &identity, sampling);
    long double value = -1;
    EXPECT_GT(metric.GetValue(value), 0);
    // Exact zero, not near zero: a constant side must be detected rather than left to rounding.
    EXPECT_EQ(value, 0);
    EXPECT_GT(metric.ComputeConstanceForGradient(), 0);
    EXPECT_EQ(metric.GetSquareCC(), 0);
    // Both gradient constants must also be exactly zero, so no gradient arises from a constant
    // side.
    EXPECT_EQ(metric.GetGradientConstant1(), 0);
    EXPECT_EQ(metric.GetGradientConstant2(), 0);
    EXPECT_TRUE(std::isfinite(static_cast<double>(metric.GetMinusSSD())));
  }
}

// A 100 mm translation maps every sample outside the 7 x 5 x 4 reference. Zero samples must give a
// zero value with nothing written to stdout or stderr.
TEST(CorrelationMetric, NoUsableSampleGivesZeroSilently) {
  Image test, ref;
  kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
  kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
  kvrTransformMatrix far;
  ASSERT_TRUE(far.SetParameterValue(3, 100.0f));
  const float sampling[4] = {1, 1, 1, 1};
  for (bool square : {true, false}) {
    kvrMetricCC metric;
    Configure(metric, &test, &ref, &far, sampling);
    if (!square) metric.SetMetricToMinusSSD();
    long double value = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(metric.GetValue(value), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(value, 0);
  }
}

// rfind("error: ", 0) == 0 checks that the captured output begins with that prefix. A metric with
// no images reports an error. SetImage with a null reference fails and leaves the test image
// unbound.
TEST(CorrelationMetric, MissingImagesOrUnusableSamplingFailWithAnErrorLine) {
  Image test, ref;
  kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
  kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
  kvrTransformMatrix identity;
  const float sampling[4] = {1, 1, 1, 1};

  kvrMetricCC empty;
  long double value = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(empty.GetValue(value), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  EXPECT_FALSE(empty.SetImage(&test, nullptr));
  EXPECT_EQ(empty.GetTestImage(), nullptr);

  // A sampling interval that would never advance the walk.
  kvrMetricCC metric;
  Configure(metric, &test, &ref, &identity, sampling);
  // GetSamplingInterval returns a writable array. A tiny step would make the walk practically
  // endless, and a negative one would walk away; both must be refused with an error line.
  metric.GetSamplingInterval()[0] = 1e-30f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(metric.GetValue(value), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  metric.GetSamplingInterval()[0] = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(metric.ComputeConstanceForGradient(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
}

// ---- type strings, copies and settings -----------------------------------------------

TEST(CorrelationMetric, TypeStringsNameTheClassAndItsBase) {
  kvrMetricCC cc;
  kvrMetricCCMatrixAnalytical analytical;
  EXPECT_EQ(cc.GetMetricType(), "_CC_");
  EXPECT_EQ(analytical.GetMetricType(), "_CC__MATRIX_ANALYTICAL_");
  EXPECT_TRUE(cc.IsThisMetricType(&analytical));
  EXPECT_FALSE(analytical.IsThisMetricType(&cc));
  EXPECT_TRUE(cc.IsSquareCCMetric());
  cc.SetMetricToMinusSSD();
  EXPECT_FALSE(cc.IsSquareCCMetric());
}

// A half-voxel shift and samplings of 0.8 and 1.3 force interpolated samples. A clone made after
// ComputeConstanceForGradient must keep the measure, the sample count and the stored square CC,
// hold its own model, and evaluate to an identical value. The static_cast is valid because both
// classes derive from kvrMetricCC.
TEST(CorrelationMetric, CopiesKeepTheMeasureAndEvaluateAlike) {
  Image test, ref;
  kvrtest::MakeImage(test, 3, kSize, kSpacing, [](int x, int y, int z, int) { return TestPattern(x, y, z); });
  kvrtest::MakeImage(ref, 3, kSize, kSpacing, [](int x, int y, int z, int) { return Unrelated(x, y, z); });
  kvrTransformMatrix shift;
  ASSERT_TRUE(shift.SetParameterValue(3, 0.5f));
  const float sampling[4] = {0.8f, 1.3f, 1, 1};
  for (bool square : {true, false}) {
    for (bool analytical : {false, true}) {
      std::unique_ptr<kvrMetricCC> metric(analytical ? new kvrMetricCCMatrixAnalytical() : new kvrMetricCC());
      Configure(*metric, &test, &ref, &shift, sampling);
      if (!square) metric->SetMetricToMinusSSD();
      ASSERT_GT(metric->ComputeConstanceForGradient(), 0);
      kvrMetricBase* copy = nullptr;
      metric->CloneTo(copy);
      std::unique_ptr<kvrMetricBase> owner(copy);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->GetMetricType(), metric->GetMetricType());
      kvrMetricCC* cc = static_cast<kvrMetricCC*>(copy);
      EXPECT_EQ(cc->IsSquareCCMetric(), square);
      EXPECT_EQ(cc->GetNumberOfSamples(), metric->GetNumberOfSamples());
      EXPECT_EQ(cc->GetSquareCC(), metric->GetSquareCC());
      EXPECT_NE(cc->GetImageModelingTypeRef(), metric->GetImageModelingTypeRef());  // own model clones
      long double a = 0, b = 0;
      EXPECT_EQ(metric->GetValue(a), copy->GetValue(b));
      EXPECT_EQ(a, b);
    }
  }
}

// Without images the switch returns false, yet the mode and scale are still recorded for later
// binding.
TEST(CorrelationMetric, PhaseModeNeedsBothImages) {
  kvrMetricCC metric;
  EXPECT_FALSE(metric.SetForPhaseRegistration(true, 2.5f));
  EXPECT_TRUE(metric.GetForPhaseRegistration());
  EXPECT_FLOAT_EQ(metric.GetForPhaseRegistrationScale(), 2.5f);
  EXPECT_EQ(metric.GetTestImage(), nullptr);
}

// In phase mode the bound images are new phase images of the same size and spacing, not the given
// ones. Each value must exceed 10000 samples, and the aligned pair must score at least 0.05 above
// the pair translated by (4, −3).
TEST(CorrelationMetric, PhaseModeComparesLocalPhaseImages) {
  const std::string dir = std::string(KVR_DATA_DIR) + "/brain2d/";
  Image t1, pd;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&t1, dir + "t1_border20.nii.gz"));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&pd, dir + "pd_border20.nii.gz"));
  const float sampling[4] = {1, 1, 1, 1};
  kvrTransformMatrix identity, shifted;
  const float shift[16] = {1, 0, 0, 4, 0, 1, 0, -3, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(shifted.SetTransformFromMatrix(shift, nullptr, 1e-7f));
  kvrMetricCC metric, shiftedMetric;
  // The mode switched on before the images and after them.
  ASSERT_FALSE(metric.SetForPhaseRegistration(true, 3.0f));
  Configure(metric, &t1, &pd, &identity, sampling);
  Configure(shiftedMetric, &t1, &pd, &shifted, sampling);
  ASSERT_TRUE(shiftedMetric.SetForPhaseRegistration(true, 3.0f));
  for (kvrMetricCC* m : {&metric, &shiftedMetric}) {
    Image* phase = m->GetTestImage();
    ASSERT_NE(phase, &t1);
    ASSERT_NE(m->GetRefImage(), &pd);
    ASSERT_TRUE(phase->GetImageInfo()->SameDimSizeSpacingAs(t1.GetImageInfo()));
    EXPECT_GE(phase->GetPixelGreyscaleMin(), 0);
    EXPECT_LE(phase->GetPixelGreyscaleMax(), 3141);
    EXPECT_GT(phase->GetPixelGreyscaleMax(), 2500);
  }
  long double aligned = 0, moved = 0;
  ASSERT_GT(metric.GetValue(aligned), 10000);
  ASSERT_GT(shiftedMetric.GetValue(moved), 10000);
  EXPECT_GT(aligned, moved + 0.05L) << "aligned " << static_cast<double>(aligned) << " shifted " << static_cast<double>(moved);

  // A copy samples its own phase images.
  kvrMetricBase* copy = nullptr;
  shiftedMetric.CloneTo(copy);
  std::unique_ptr<kvrMetricBase> owned(copy);
  EXPECT_NE(copy->GetTestImage(), shiftedMetric.GetTestImage());
  EXPECT_NE(copy->GetRefImage(), shiftedMetric.GetRefImage());
  // With its transformation set to identity, the copy must reproduce the aligned value exactly,
  // which shows it samples equivalent phase images of its own.
  copy->SetTransform(&identity);
  long double copied = 0;
  EXPECT_GT(copy->GetValue(copied), 10000);
  EXPECT_EQ(copied, aligned);

  // A reference without pixels: refused with an error line, and the given
  // images stay bound (no phase against intensity).
  Image empty;
  testing::internal::CaptureStderr();
  // find("error: ") == 0 requires the error line to come first in the output.
  EXPECT_FALSE(metric.SetImage(&t1, &empty));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("error: "), 0u);
  EXPECT_EQ(metric.GetTestImage(), &t1);
  EXPECT_EQ(metric.GetRefImage(), &empty);
}

// ---- the direct walk on real images ---------------------------------------------------

// Exposes whether the specialised walk applies.
struct WalkProbe : kvrMetricCC {
  using kvrMetricCC::CanUseDirectSampling;
};

// The same configuration is evaluated once with direct sampling disabled and once enabled. Counts
// and values must match bit for bit, with and without the intensity mask and in both measures.
TEST(CorrelationMetric, DirectWalkEqualsTheGeneralWalkToTheLastBit) {
  Image test, ref, mask;
  ASSERT_TRUE(kvr::OpenImage<short>(&test, kvrtest::HeadImage("t1.nii.gz")));
  ASSERT_TRUE(kvr::OpenImage<short>(&ref, kvrtest::HeadImage("t1_moved.nii.gz")));
  // The mask copies the test image's geometry and marks voxels brighter than 40.
  mask.CloneFrom(&test);
  for (std::int64_t k = 0; k < mask.GetNumberOfPixels(); ++k)
    mask.SetImageData(static_cast<int>(k), static_cast<short>(test.GetImageData(static_cast<int>(k)) > 40));
  // Near the known map, off by a few millimetres and a small shear.
  const float m[16] = {1.04f, -0.1f, -0.04f, 2.1f, 0.11f, 0.97f, -0.07f, 11.0f,
                       0.05f, 0.07f, 0.99f,  23.0f, 0,    0,     0,     1};
  kvrTransformMatrix transform;
  ASSERT_TRUE(transform.SetTransformFromMatrix(m, nullptr, 1e-7f));
  // Steps of 4 mm span several voxels, so test values are interpolated as well.
  const float sampling[4] = {4, 4, 4, 1};  // 2 x 2 x 1.33 voxels: interpolated test values too
  for (bool masked : {false, true}) {
    for (bool square : {true, false}) {
      SCOPED_TRACE(std::string(masked ? "masked " : "") + (square ? "square CC" : "minus SSD"));
      long double values[2] = {0, 0};
      int counts[2] = {0, 0};
      for (int direct = 0; direct < 2; ++direct) {
        WalkProbe metric;
        Configure(metric, &test, &ref, &transform, sampling);
        if (masked) metric.SetMaskImage(&mask, &mask);
        if (!square) metric.SetMetricToMinusSSD();
        metric.SetDirectSamplingEnabled(direct == 1);
        // The probe confirms that the enable flag alone decides whether the direct walk applies
        // here.
        EXPECT_EQ(metric.CanUseDirectSampling(), direct == 1);
        counts[direct] = metric.GetValue(values[direct]);
      }
      EXPECT_GT(counts[0], 10000);
      EXPECT_EQ(counts[0], counts[1]);
      EXPECT_EQ(values[0], values[1]);
    }
  }
}

}  // namespace
