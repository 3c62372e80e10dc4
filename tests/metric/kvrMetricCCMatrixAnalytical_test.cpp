/*
 * Tests the analytic correlation metric on affine matrices in five ways. First, its gradient is
 * checked against central differences of the value on a smoothed head pair. Second, a direct pixel
 * pass is compared bit for bit with the general pass. Third, it checks that a result does not
 * depend on earlier evaluations, and that the reference usage mask marks exactly the pixels
 * sampled. Finally, it covers two-dimensional images, a constant reference, and refused
 * transformations or empty samples. Each metric is built through Configure (models,
 * transformation, sampling, then images) and writes its gradient into a matrix reset to identity,
 * for both square correlation and minus SSD.
 */
#include "kvrMetricCCMatrixAnalytical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrImageProcessGaussianT.h"
#include "kvrImageModelingLinearT.h"
#include "kvrTransformMatrix.h"
#include "metric/kvrMetricTestImages.h"

namespace {

typedef kvrImageDataT<short> Image;
typedef kvrImageModelingLinearT<short, float> LinearModel;

// Exposes whether the specialised pixel pass applies.
struct ProbeMetric : kvrMetricCCMatrixAnalytical {
  using kvrMetricCC::CanUseDirectSampling;
};

// A transformation of another family whose tag merely contains "AFF".
struct SeveralAffines : kvrTransformMatrix {
  // Only the tag differs from a plain matrix, so a refusal below can come only from the family
  // check.
  std::string GetTransformType() const override { return "AFFS"; }
};

void Configure(kvrMetricCC& metric, Image* test, Image* ref, kvrTransformBase* transform, float sampling) {
  // The model is local, and the metric keeps clones of it, as the interface tests show.
  LinearModel model;
  ASSERT_TRUE(metric.SetImageModelingType(&model, &model));
  metric.SetTransform(transform);
  metric.SetSamplingPhysical(sampling, sampling, sampling, 1);
  // The images are set last, after the models, transformation and sampling are in place.
  ASSERT_TRUE(metric.SetImage(test, ref));
}

std::vector<float> Parameters(const kvrTransformBase& t) {
  std::vector<float> p;
  // All parameters are copied in order, so vectors can be compared exactly.
  for (int i = 0; i < t.GetNoParameters(); ++i) p.push_back(t.GetParameters(i));
  return p;
}

// The 12 derivatives with respect to the matrix entries, before the weighting
// by the test image's extent.
std::vector<double> Unweighted(const kvrTransformMatrix& derivative, const kvrImageInfo* geometry) {
  float w[4];
  // There is one weight per matrix column. Entry k belongs to column k % 4, so entries 3, 7 and
  // 11, the translations, share w[3].
  kvrTransformAffine::ComputeColumnWeights(geometry, 3, w);
  std::vector<double> d;
  for (int k = 0; k < 12; ++k) d.push_back(derivative.GetParameters(k) / w[k % 4]);
  return d;
}

// A modulo-97 term plus 10x + xy gives irregular values; the reference images swap or add to its
// arguments, so they differ from the test image.
short Pattern(int x, int y, int z) { return static_cast<short>((x * 37 + y * 11 + z * 5) % 97 + 10 * x + x * y); }

// ---- analytic gradient against finite differences on the head pair ------------------

class HeadPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a freshly loaded head pair, and a failed load stops it.
    ASSERT_TRUE(kvr::OpenImage<short>(&test_, kvrtest::HeadImage("t1.nii.gz")));
    ASSERT_TRUE(kvr::OpenImage<short>(&ref_, kvrtest::HeadImage("t1_moved.nii.gz")));
  }
  // Gaussian smoothing in place, sigmas in voxels.
  static void Smooth(Image& image, float sx, float sy, float sz) {
    kvrImageProcessGaussianT<short, short> gauss;
    const float sigmas[4] = {sx, sy, sz, 0};
    gauss.SetSigmas(sigmas);
    gauss.SetImage(&image, &image);
    ASSERT_TRUE(gauss.Evaluate());
  }
  // The known map from t1 to t1_moved, moved off by a few millimetres and a
  // small rotation and scaling.
  void Start(kvrTransformMatrix& t) {
    // Entries 3, 7 and 11 are translations of 3.1, 11.2 and 23 mm; the others mix in the rotation
    // and scaling.
    const float m[16] = {1.03f,  -0.09f, -0.045f, 3.1f, 0.12f, 0.96f, -0.075f, 11.2f,
                         0.055f, 0.080f, 1.01f,   23.0f, 0,    0,     0,       1};
    ASSERT_TRUE(t.SetTransformFromMatrix(m, nullptr, 1e-7f));
  }
  Image test_, ref_;
};

TEST_F(HeadPairTest, AnalyticGradientMatchesFiniteDifferencesForAllTwelveEntries) {
  for (bool square : {true, false}) {
    SCOPED_TRACE(square ? "square CC" : "minus SSD");
    // On smoothed images the value is smooth at the scale of the reference
    // voxels, where the model's gradient (a central difference over one
    // voxel) stands for the derivative.
    Image test = test_, ref = ref_;
    Smooth(test, 1.0f, 1.0f, 0.7f);
    Smooth(ref, 1.0f, 1.0f, 0.7f);
    kvrTransformMatrix transform;
    Start(transform);
    kvrMetricCCMatrixAnalytical metric;
    // Sampling every 4 mm keeps the evaluation small while still giving more than 50000 samples.
    Configure(metric, &test, &ref, &transform, 4.0f);
    if (!square) metric.SetMetricToMinusSSD();
    kvrTransformMatrix derivative;
    derivative.SetTransformIdentity();
    long double value = 0;
    int count = 0;
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
    ASSERT_GT(count, 50000);
    // The derivative is divided back by the column weights, so it can be compared with raw
    // differences of the matrix entries.
    const std::vector<double> analytic = Unweighted(derivative, metric.GetTestImage()->GetImageInfo());

    std::vector<double> fd(12);
    double largest[4] = {0, 0, 0, 0};  // per matrix column
    for (int k = 0; k < 12; ++k) {
      // A translation step moves each point by h directly; a linear entry moves it by h times the
      // coordinate, hence the smaller step.
      const float h = (k % 4 == 3) ? 0.25f : 0.0025f;  // mm, and per mm of coordinate
      const float m0 = transform.GetParameters(k);
      double v[2];
      for (int side = 0; side < 2; ++side) {
        ASSERT_TRUE(transform.SetParameterValue(k, side == 0 ? m0 + h : m0 - h));
        // Samples crossing the reference image's border change the count a
        // little; the value stays smooth enough.
        EXPECT_NEAR(metric.ComputeConstanceForGradient(), count, 0.01 * count) << "entry " << k;
        v[side] = static_cast<double>(square ? metric.GetSquareCC() : metric.GetMinusSSD());
      }
      ASSERT_TRUE(transform.SetParameterValue(k, m0));
      // Unlike the base's default, this central difference is divided by 2h.
      fd[k] = (v[0] - v[1]) / (2.0 * h);
      largest[k % 4] = std::max(largest[k % 4], std::fabs(fd[k]));
    }
    for (int k = 0; k < 12; ++k) {
      SCOPED_TRACE("entry " + std::to_string(k));
      // The tolerance is 5 percent of the difference plus 1 percent of the largest in the same
      // column, so entries near zero are not held to a relative bound.
      EXPECT_NEAR(analytic[k], fd[k], 0.05 * std::fabs(fd[k]) + 0.01 * largest[k % 4]);
      // Each column must have a nonzero difference somewhere, or the comparison would prove
      // nothing.
      EXPECT_GT(largest[k % 4], 0);
    }
  }
}

// ---- the direct pass against the general pass ---------------------------------------

TEST_F(HeadPairTest, DirectPassEqualsTheGeneralPassToTheLastBit) {
  Image mask = test_;
  for (std::int64_t k = 0; k < mask.GetNumberOfPixels(); ++k)
    mask.SetImageData(static_cast<int>(k), static_cast<short>(test_.GetImageData(static_cast<int>(k)) > 40));
  for (bool masked : {false, true}) {
    for (bool square : {true, false}) {
      SCOPED_TRACE(std::string(masked ? "masked " : "") + (square ? "square CC" : "minus SSD"));
      long double values[2] = {0, 0};
      int counts[2] = {0, 0};
      std::vector<float> derivatives[2];
      std::vector<short> resampled[2];
      for (int direct = 0; direct < 2; ++direct) {
        // Fresh copies for each pass, so neither pass sees images changed by the other.
        Image test = test_, ref = ref_, maskTest = mask, maskRef = mask;
        kvrTransformMatrix transform;
        Start(transform);
        ProbeMetric metric;
        Configure(metric, &test, &ref, &transform, 4.0f);
        if (masked) metric.SetMaskImage(&maskTest, &maskRef);
        if (!square) metric.SetMetricToMinusSSD();
        metric.SetDirectSamplingEnabled(direct == 1);
        // The switch alone decides which pass runs.
        EXPECT_EQ(metric.CanUseDirectSampling(), direct == 1);
        kvrTransformMatrix derivative;
        derivative.SetTransformIdentity();
        // Two evaluations at two positions: the second also shows that
        // nothing of the first is left behind.
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, values[direct], counts[direct], nullptr));
        // A y shift of 1.7 mm moves samples between voxels for the second evaluation.
        ASSERT_TRUE(transform.SetParameterValue(7, transform.GetParameters(7) + 1.7f));
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, values[direct], counts[direct], nullptr));
        derivatives[direct] = Parameters(derivative);
        if (masked) {
          const Image* usage = metric.GetMaskTestRefOnXindexActive();
          resampled[direct].assign(usage->GetImageData(), usage->GetImageData() + usage->GetNumberOfPixels());
        }
      }
      EXPECT_GT(counts[0], 20000);
      EXPECT_EQ(counts[0], counts[1]);
      // Values and derivatives must match exactly, not within a tolerance.
      EXPECT_EQ(values[0], values[1]);
      EXPECT_EQ(derivatives[0], derivatives[1]);
      EXPECT_EQ(resampled[0], resampled[1]);
    }
  }
}

// ---- samples of the value and of the gradient ----------------------------------------

TEST(CorrelationMatrixGradient, UsesExactlyTheSamplesOfTheSameEvaluation) {
  // A metric evaluated first where every pixel maps inside, then where a band
  // of pixels maps outside, gives the gradient of a metric that only ever saw
  // the second position.
  const int size[3] = {9, 6, 5};
  const float spacing[3] = {1, 1, 1};
  for (bool square : {true, false}) {
    for (bool refMask : {false, true}) {
      SCOPED_TRACE(std::string(square ? "square CC" : "minus SSD") + (refMask ? ", reference mask" : ""));
      std::vector<float> derivatives[2];
      long double values[2] = {0, 0};
      int counts[2] = {0, 0};
      // Pass 0 evaluates only at the shifted position; pass 1 evaluates first at identity and then
      // at the shifted position.
      for (int history = 0; history < 2; ++history) {
        Image test, ref, mask;
        kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return Pattern(x, y, z); });
        kvrtest::MakeImage(ref, 3, size, spacing,
                           [](int x, int y, int z, int) { return static_cast<short>(Pattern(y, x, z) + 3 * x * z); });
        // The mask rejects the row y = 2.
        kvrtest::MakeImage(mask, 3, size, spacing, [](int, int y, int, int) { return static_cast<short>(y != 2); });
        kvrTransformMatrix transform;
        kvrMetricCCMatrixAnalytical metric;
        Configure(metric, &test, &ref, &transform, 1.0f);
        if (refMask) metric.SetMaskImage(nullptr, &mask);
        if (!square) metric.SetMetricToMinusSSD();
        kvrTransformMatrix derivative;
        derivative.SetTransformIdentity();
        if (history == 1) {
          ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, values[1], counts[1], nullptr));
        }
        // An x shift of 3.25 mm carries the last columns past the reference's x range of 0..8.
        ASSERT_TRUE(transform.SetParameterValue(3, 3.25f));
        ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, values[history], counts[history], nullptr));
        derivatives[history] = Parameters(derivative);
      }
      EXPECT_EQ(counts[0], counts[1]);
      EXPECT_EQ(values[0], values[1]);
      EXPECT_EQ(derivatives[0], derivatives[1]);
    }
  }
}

TEST(CorrelationMatrixGradient, ReferenceMaskMarksExactlyTheUsedPixels) {
  const int size[3] = {7, 5, 4};
  const float spacing[3] = {1, 1, 1};
  Image test, ref, mask;
  kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return Pattern(x, y, z); });
  kvrtest::MakeImage(ref, 3, size, spacing, [](int x, int y, int z, int) { return Pattern(x, z, y); });
  // The mask rejects each pixel where x + z is a multiple of 3.
  kvrtest::MakeImage(mask, 3, size, spacing, [](int x, int, int z, int) { return static_cast<short>((x + z) % 3 != 0); });
  kvrTransformMatrix transform;
  // A whole-pixel shift maps test x onto reference x + 2 without interpolation.
  ASSERT_TRUE(transform.SetParameterValue(3, 2.0f));
  kvrMetricCCMatrixAnalytical metric;
  Configure(metric, &test, &ref, &transform, 1.0f);
  metric.SetMaskImage(nullptr, &mask);
  kvrTransformMatrix derivative;
  derivative.SetTransformIdentity();
  long double value = 0;
  int count = 0;
  ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
  const Image* usage = metric.GetMaskTestRefOnXindexActive();
  ASSERT_EQ(usage->GetNumberOfPixels(), test.GetNumberOfPixels());
  int used = 0;
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        const int xr = x + 2;
        // A pixel counts as used only if x + 2 stays inside the 7-pixel width and the mask admits
        // the reference pixel it lands on.
        const bool expected = xr < size[0] && (xr + z) % 3 != 0;
        // The usage mask marks used pixels with 100 and the others with 0.
        EXPECT_EQ(usage->GetPixelGreyscale(x, y, z, 0), expected ? 100 : 0) << x << "," << y << "," << z;
        used += expected;
      }
  // The sample count equals the number of marked pixels.
  EXPECT_EQ(count, used);
}

// ---- special cases ---------------------------------------------------------------------

TEST(CorrelationMatrixGradient, TwoDimensionalImagesLeaveTheThirdRowZero) {
  const int size[2] = {12, 9};
  // Pixels are 1.5 mm wide in x, and the sampling matches that width.
  const float spacing[2] = {1.5f, 1};
  for (bool square : {true, false}) {
    Image test, ref;
    kvrtest::MakeImage(test, 2, size, spacing, [](int x, int y, int, int) { return Pattern(x, y, 0); });
    kvrtest::MakeImage(ref, 2, size, spacing, [](int x, int y, int, int) { return Pattern(y, x, 1); });
    kvrTransformMatrix transform;
    ASSERT_TRUE(transform.SetParameterValue(3, 0.6f));
    kvrMetricCCMatrixAnalytical metric;
    Configure(metric, &test, &ref, &transform, 1.5f);
    if (!square) metric.SetMetricToMinusSSD();
    kvrTransformMatrix derivative;
    derivative.SetTransformIdentity();
    long double value = 0;
    int count = 0;
    ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
    const std::vector<float> d = Parameters(derivative);
    // Entries 8 to 11, the third row, must stay exactly zero in two dimensions.
    for (int k = 8; k < 12; ++k) EXPECT_EQ(d[k], 0) << k;
    // The x scale, x shift and y shift must each have a nonzero derivative.
    EXPECT_NE(d[0], 0);
    EXPECT_NE(d[3], 0);
    EXPECT_NE(d[7], 0);
  }
}

TEST(CorrelationMatrixGradient, ConstantReferenceGivesZeroValueAndZeroGradient) {
  const int size[3] = {7, 5, 4};
  const float spacing[3] = {1, 1, 1};
  Image test, ref;
  kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return Pattern(x, y, z); });
  kvrtest::MakeImage(ref, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(812); });
  kvrTransformMatrix transform;
  // The 0.3 mm shift puts samples between voxels, so interpolation runs on the constant image.
  ASSERT_TRUE(transform.SetParameterValue(3, 0.3f));  // between voxels
  kvrMetricCCMatrixAnalytical metric;
  Configure(metric, &test, &ref, &transform, 1.0f);
  kvrTransformMatrix derivative;
  derivative.SetTransformIdentity();
  long double value = -1;
  int count = 0;
  ASSERT_TRUE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
  EXPECT_GT(count, 0);
  // A constant reference must give exactly zero for the value and for every derivative.
  EXPECT_EQ(value, 0);
  for (float p : Parameters(derivative)) EXPECT_EQ(p, 0);
}

TEST(CorrelationMatrixGradient, RefusesOtherTransformationFamiliesAndEmptySamples) {
  const int size[3] = {7, 5, 4};
  const float spacing[3] = {1, 1, 1};
  Image test, ref;
  kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return Pattern(x, y, z); });
  kvrtest::MakeImage(ref, 3, size, spacing, [](int x, int y, int z, int) { return Pattern(x, y, z); });
  // The message must match exactly, newline included.
  const std::string wrongObject = "error: derivative transform object in get derivative and value\n";

  kvrTransformMatrix identity;
  SeveralAffines several;
  kvrTransformMatrix derivative;
  derivative.SetTransformIdentity();
  const std::vector<float> before = Parameters(derivative);
  const struct {
    kvrTransformBase* mapping;
    kvrGradientBase* derivative;
  } refused[] = {{&identity, nullptr}, {&identity, &several}, {&several, &derivative}};
  for (const auto& c : refused) {
    kvrMetricCCMatrixAnalytical metric;
    Configure(metric, &test, &ref, c.mapping, 1.0f);
    long double value = -7;
    int count = -7;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(metric.GetValueAndDeltaCostFromDerivative(c.derivative, value, count, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), wrongObject);
    // On refusal, value and count keep their sentinels.
    EXPECT_EQ(value, -7);
    EXPECT_EQ(count, -7);
  }
  // The derivative used by the refused case is never written.
  EXPECT_EQ(Parameters(derivative), before);

  kvrTransformMatrix far;
  // A z shift of -50 mm moves every test point out of the 4-plane reference.
  ASSERT_TRUE(far.SetParameterValue(11, -50.0f));
  kvrMetricCCMatrixAnalytical metric;
  Configure(metric, &test, &ref, &far, 1.0f);
  long double value = -7;
  int count = -7;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, nullptr));
  // This error goes to standard output, unlike the refusal above.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: GetValueAndDeltaCostFromDerivative::ComputeConstanceForGradient\n");
  // With no samples, the count is set to zero while the value is left as it was.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(Parameters(derivative), before);
}

}  // namespace
