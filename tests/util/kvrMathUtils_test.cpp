/*
 * Checks the scalar helpers in kvrMathUtils: rounding to int, absolute value, min and max, range
 * tests, swapping, the Gaussian, and the cubic B-spline kernel with its derivatives and
 * per-segment polynomials. Most tests are tables of exact values; the B-spline tests also compare
 * derivatives with central differences and check the partition-of-unity property.
 */
#include "kvrMathUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(MathUtils, RoundHalvesAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Halves round away from zero (2.5 to 3, -2.5 to -3). 0.49999997f is the largest float below
  // 0.5; adding 0.5 to it in float gives exactly 1.0, so it catches rounding by floor(x + 0.5).
  // 2147483520 is the largest float below 2^31, and -2147483904 is the first float below -2^31.
  const std::vector<std::pair<float, int>> cases = {
      {0.0f, 0},        {-0.0f, 0},      {0.5f, 1},          {1.5f, 2},
      {2.5f, 3},        {-0.5f, -1},     {-1.5f, -2},        {-2.5f, -3},
      {-0.4f, 0},       {-1.2f, -1},     {0.49999997f, 0},   {1.4999999f, 1},
      {2147483520.0f, 2147483520},       {-2147483648.0f, INT_MIN},
      // Outside the range of int the result saturates; NaN gives 0.
      {2147483648.0f, INT_MAX},          {1e20f, INT_MAX},   {inf, INT_MAX},
      {-2147483904.0f, INT_MIN},         {-1e20f, INT_MIN},  {-inf, INT_MIN},
      {nan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kvr::round(c.first), c.second) << c.first;
}

TEST(MathUtils, AbsMinMax) {
  EXPECT_EQ(kvr::abs(-3), 3);
  EXPECT_EQ(kvr::abs(4), 4);
  EXPECT_EQ(kvr::abs(-2.5f), 2.5f);
  EXPECT_EQ(kvr::abs(-2.5L), 2.5L);
  EXPECT_EQ(kvr::absf(-0.25f), 0.25f);
  EXPECT_EQ(kvr::absf(7.0f), 7.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kvr::maxf(1, 1), 1.0f);
  EXPECT_EQ(kvr::minf(1, 1), 1.0f);
  EXPECT_EQ(kvr::maxf(2, -3), 2.0f);
  EXPECT_EQ(kvr::minf(2, -3), -3.0f);
  // The NaN results differ with argument order: maxf returns 4, minf returns NaN.
  EXPECT_EQ(kvr::maxf(nan, 4), 4.0f);  // the second argument when the first is NaN
  EXPECT_TRUE(std::isnan(kvr::minf(nan, 4)));
}

TEST(MathUtils, RangeTestsSwapsAndOrdering) {
  EXPECT_TRUE(kvr::InclusiveBetween(5, 0, 5));
  EXPECT_TRUE(kvr::InclusiveBetween(0, 0, 5));
  EXPECT_FALSE(kvr::InclusiveBetween(6, 0, 5));
  // The bounds are not reordered: with low 5 and high 0 nothing lies between.
  EXPECT_FALSE(kvr::InclusiveBetween(3, 5, 0));
  EXPECT_TRUE(kvr::InclusiveBetween<short>(-2, -3, 1));
  EXPECT_FALSE(kvr::InclusiveBetween(std::numeric_limits<float>::quiet_NaN(), -1.0f, 1.0f));

  int a = 1, b = 2;
  kvr::ExchangeTwoValues(a, b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);

  float from[3] = {3, 1, 7}, to[3] = {2, 4, 0};
  // Each of the first n pairs with from greater than to is swapped; pair 1 is already ordered and
  // stays.
  kvr::CorrectFromTo(from, to, 2);  // the third pair is outside n
  EXPECT_EQ(from[0], 2);
  EXPECT_EQ(to[0], 3);
  EXPECT_EQ(from[1], 1);
  EXPECT_EQ(to[1], 4);
  EXPECT_EQ(from[2], 7);
  EXPECT_EQ(to[2], 0);
}

TEST(MathUtils, Gaussian) {
  // The peak is 1/sqrt(2π) ≈ 0.39894228 divided by sigma; for x 3, mean 1, sigma 2 the exponent is
  // -(2²)/(2·4) = -0.5.
  EXPECT_EQ(kvr::Gaussian(0.0f, 0.0f, 1.0f), static_cast<float>(0.39894228));
  EXPECT_NEAR(kvr::Gaussian(3.0f, 1.0f, 2.0f), 0.39894228 / 2.0 * std::exp(-0.5), 1e-7);
  // NGaussian(x) behaves as exp(-x²/2): x = 2 gives exp(-2).
  EXPECT_NEAR(kvr::NGaussian(2.0), std::exp(-2.0), 1e-15);
  EXPECT_EQ(kvr::NGaussian(0.0), 1.0);

  // A sigma of zero or below prints the error and returns sigma itself.
  for (float sigma : {0.0f, -2.0f}) {
    ::testing::internal::CaptureStderr();
    const float g = kvr::Gaussian(1.0f, 0.0f, sigma);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: sigma=0 in Gaussian function\n");
    EXPECT_EQ(g, sigma);
  }
}

TEST(MathUtils, BSplineKernelValues) {
  struct Case {
    float x;
    double value, first, second;
  };
  // The kernel is 2/3 at 0, 1/6 at ±1 and (2 - |x|)³/6 for 1 ≤ |x| < 2, e.g. 0.125/6 at 1.5;
  // 0.47916666 is 23/48 at ±0.5; it and both derivatives are zero for |x| ≥ 2.
  const std::vector<Case> cases = {
      {0.0f, 2.0 / 3.0, 0.0, -2.0},   {1.0f, 1.0 / 6.0, -0.5, 1.0},
      {-1.0f, 1.0 / 6.0, 0.5, 1.0},   {0.5f, 0.47916666, -0.625, -0.5},
      {-0.5f, 0.47916666, 0.625, -0.5}, {1.5f, 0.125 / 6.0, -0.125, 0.5},
      {2.0f, 0.0, 0.0, 0.0},          {-2.0f, 0.0, 0.0, 0.0},
      {2.5f, 0.0, 0.0, 0.0},          {-7.0f, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(kvr::BSpline(c.x), c.value, 1e-6) << c.x;
    EXPECT_NEAR(kvr::BSplineDerivative(c.x), c.first, 1e-6) << c.x;
    EXPECT_NEAR(kvr::BSplineSecondDerivative(c.x), c.second, 1e-6) << c.x;
  }
  EXPECT_EQ(kvr::BSpline(0.0f), static_cast<float>(0.6666666666666666));
}

TEST(MathUtils, BSplineDerivativesMatchFiniteDifferences) {
  const double h = 1e-3;
  // With h = 1e-3 the sample points stay away from the integer knots, where the second derivative
  // has corners.
  for (float x : {-1.7f, -1.2f, -0.6f, -0.2f, 0.3f, 0.8f, 1.3f, 1.9f}) {
    const double d1 = (kvr::BSpline(x + h) - kvr::BSpline(x - h)) / (2 * h);
    const double d2 = (kvr::BSplineDerivative(x + h) - kvr::BSplineDerivative(x - h)) / (2 * h);
    EXPECT_NEAR(kvr::BSplineDerivative(x), d1, 2e-3) << x;
    EXPECT_NEAR(kvr::BSplineSecondDerivative(x), d2, 2e-3) << x;
  }
}

TEST(MathUtils, SegmentPolynomialsAtKnotAndOutside) {
  EXPECT_NEAR(kvr::BSplinei(0, 0), 2.0 / 3.0, 1e-7);
  EXPECT_NEAR(kvr::BSplinei(-1, 0), 1.0 / 6.0, 1e-7);
  EXPECT_NEAR(kvr::BSplinei(1, 0), 1.0 / 6.0, 1e-7);
  EXPECT_EQ(kvr::BSplinei(2, 0), 0.0f);
  // Only segments -1 to 2 are non-zero; any other index gives 0 for the value and both
  // derivatives.
  for (int i : {-3, -2, 3, 4}) {
    for (float u : {0.0f, 0.3f, 0.99f}) {
      EXPECT_EQ(kvr::BSplinei(i, u), 0.0f);
      EXPECT_EQ(kvr::DerivativeOfBSplinei(i, u), 0.0f);
      EXPECT_EQ(kvr::SecondDerivativeOfBSplinei(i, u), 0.0f);
    }
  }
}

TEST(MathUtils, SegmentPolynomialsMatchKernelAndPartitionUnity) {
  for (float u : {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f, 0.999f}) {
    double sum = 0, dsum = 0, ssum = 0;
    for (int i = -1; i <= 2; ++i) {
      // Segment i is the kernel centred on node i seen from u.
      EXPECT_NEAR(kvr::BSplinei(i, u), kvr::BSpline(u - i), 1e-6) << i << " " << u;
      // d/du B(u - i) = B'(u - i); the second derivative likewise.
      EXPECT_NEAR(kvr::DerivativeOfBSplinei(i, u), kvr::BSplineDerivative(u - i), 1e-6)
          << i << " " << u;
      EXPECT_NEAR(kvr::SecondDerivativeOfBSplinei(i, u), kvr::BSplineSecondDerivative(u - i), 1e-6)
          << i << " " << u;
      sum += kvr::BSplinei(i, u);
      dsum += kvr::DerivativeOfBSplinei(i, u);
      ssum += kvr::SecondDerivativeOfBSplinei(i, u);
    }
    // At each u in [0, 1) the four segments sum to 1 and their first and second derivatives to 0.
    EXPECT_NEAR(sum, 1.0, 1e-6) << u;
    EXPECT_NEAR(dsum, 0.0, 1e-6) << u;
    EXPECT_NEAR(ssum, 0.0, 1e-6) << u;
  }
}

TEST(MathUtils, KernelPartitionOfUnityOverIntegerShifts) {
  for (float x : {0.0f, 0.2f, 0.5f, 0.77f}) {
    double s = 0;
    // Shifts from -3 to 3 cover every kernel copy that is non-zero at x, since each spans only
    // four units.
    for (int k = -3; k <= 3; ++k) s += kvr::BSpline(x - k);
    EXPECT_NEAR(s, 1.0, 1e-6) << x;
  }
}

}  // namespace
