/*
 * Tests the B-spline interpolation model on short voxels with float coefficients. The prefilter is
 * checked against a dense solve of the same linear system. Sampling is checked on a cubic
 * polynomial, on a step (for range) and on a constant. The tests also cover plane versus
 * single-slice volume, clones, refusal of images that are neither 2-D nor 3-D, and process exit
 * when sampling comes before coefficients. Each test binds an image with SetImage and must call
 * ComputeCoefficient before sampling, and again after the voxels change.
 */
#include "kvrImageModelingBsplineT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kvrImageModelingLinearT.h"
#include "kvrImageprocTestImages.h"

namespace {

// Model is the base type through which CloneTo hands back a new model.
typedef kvrImageModelingBsplineT<short, float> Bspline;
typedef kvrImageModelingBaseT<short, float> Model;

// Coefficients of the cubic interpolating spline with mirror boundaries
// (c[-1] = c[1], c[n] = c[n-2]) by Gaussian elimination in double precision.
std::vector<double> DirectSolve(const std::vector<double>& s) {
  // Builds the augmented system row by row: weights 1/6, 4/6, 1/6, with the mirror folding the
  // outside neighbour onto the inner one, so for n = 2 the rows are [4/6, 2/6 | s0] and [2/6, 4/6
  // | s1].
  const int n = static_cast<int>(s.size());
  // A single sample returns early because its neighbour columns would land on the augmented column
  // or at index -1.
  if (n == 1) return s;
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  for (int k = 0; k < n; ++k) {
    a[k][k] += 4.0 / 6.0;
    a[k][k == 0 ? 1 : k - 1] += 1.0 / 6.0;
    a[k][k == n - 1 ? n - 2 : k + 1] += 1.0 / 6.0;
    a[k][n] = s[k];
  }
  // Gauss-Jordan with partial pivoting: column c is cleared from every other row, so afterwards
  // each row holds only its diagonal and right-hand side.
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (int k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
    }
  }
  std::vector<double> x(n);
  // Each unknown is its right-hand side divided by the remaining diagonal entry.
  for (int k = 0; k < n; ++k) x[k] = a[k][n] / a[k][k];
  return x;
}

TEST(BsplinePrefilter, EqualsDirectSolveWithMirrorBoundaries) {
  Bspline model;
  // The cubic B-spline pole, about -0.268, passed as a one-element array together with a tolerance
  // of 1e-20.
  const float pole = static_cast<float>(std::sqrt(3.0) - 2.0);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-500.0, 2000.0);
  // 35 samples and fewer use the exact mirror start, longer lines the
  // truncated sum.
  for (int n : {1, 2, 3, 7, 34, 35, 36, 60, 200}) {
    std::vector<double> s(n);
    // Whole numbers in [-500, 2000] are exact in float, so the float and double inputs agree.
    for (double& v : s) v = std::round(value(rng));
    std::vector<float> c(s.begin(), s.end());
    model.ConvertToInterpolationCoefficients(c.data(), n, &pole, 1, 1e-20f);
    const std::vector<double> want = DirectSolve(s);
    for (int k = 0; k < n; ++k) ASSERT_NEAR(c[k], want[k], 2e-3) << "length " << n << " index " << k;
  }
}

// A cubic polynomial per axis, reproduced exactly by the cubic spline away
// from the borders (the mirror boundary's effect decays as 0.27^distance).
double Cubic(double x, double y, double z) {
  // Cubic in x, quadratic in y and linear in z. On the 32 x 24 x 22 grid its values stay below
  // about 6500, which fits in short.
  return x * x * x - 48 * x * x + 700 * x + 2 * y * y - 3 * y + 5 * z;
}

TEST(BsplineSampling, ReproducesCubicsAndStaysInRange) {
  const int size[4] = {32, 24, 22, 1};
  const float spacing[4] = {1.0f, 1.5f, 2.0f, 1.0f};
  auto img = kvrtest::MakeImage<short>(3, size, spacing);
  kvrtest::Fill<short>(img.get(), [](int x, int y, int z, int) { return Cubic(x, y, z); });
  Bspline model;
  model.SetImage(img.get());
  ASSERT_TRUE(model.ComputeCoefficient());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int k = 0; k < 300; ++k) {
    // The sample box keeps about ten voxels from every border: x in [10, 21], y in [10, 13]
    // against a last index of 23, and z in [10, 11.9] against 21. At that distance the boundary
    // term 0.27^10 is near 2e-6.
    const float x = 10.0f + 11.0f * u(rng), y = 10.0f + 3.0f * u(rng), z = 10.0f + 1.9f * u(rng);
    ASSERT_NEAR(model.GetPixelFloatValueWithCheck(x, y, z, 0), Cubic(x, y, z), 0.05) << x << " " << y << " " << z;
  }
  // At an interior grid point the sample is the voxel.
  EXPECT_NEAR(model.GetPixelFloatValueWithCheck(5, 7, 3, 0), img->GetPixelGreyscale(5, 7, 3), 0.01);
  // Outside the grid: the value at the nearest border position.
  EXPECT_EQ(model.GetPixelFloatValueWithCheck(-4.0f, 30.0f, 8.5f, 0), model.GetPixelFloatValueWithCheck(0, 23, 8.5f, 0));

  // A step overshoots between voxels; samples stay within [min, max].
  kvrtest::Fill<short>(img.get(), [](int x, int, int z, int) { return (x > 15) != (z > 10) ? 1000 : -20; });
  // The voxels changed, so the coefficients are recomputed before sampling again.
  ASSERT_TRUE(model.ComputeCoefficient());
  float lo = 1e9f, hi = -1e9f;
  for (float x = 12.0f; x < 20.0f; x += 0.125f)
    for (float z = 8.0f; z < 13.0f; z += 0.25f) {
      const float v = model.GetPixelFloatValueWithCheck(x, 5.3f, z, 0);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // Exact equality asserts that overshoot of the spline is cut back to the voxel minimum and
  // maximum.
  EXPECT_EQ(lo, -20.0f);
  EXPECT_EQ(hi, 1000.0f);

  // A constant image samples exactly to its constant.
  kvrtest::Fill<short>(img.get(), [](int, int, int, int) { return 77; });
  ASSERT_TRUE(model.ComputeCoefficient());
  EXPECT_EQ(model.GetPixelFloatValueWithCheck(3.3f, 17.1f, 0.2f, 0), 77.0f);
}

// A 2-D plane and a 3-D volume of one slice hold the same voxels. Their samples must match bit for
// bit, even for z up to 1.8 and for x and y beyond the grid.
TEST(BsplineSampling, SingleSliceVolumeEqualsPlaneAndClonesAreIndependent) {
  const int size3[4] = {17, 13, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto plane = kvrtest::MakeImage<short>(2, size3, spacing);
  auto slice = kvrtest::MakeImage<short>(3, size3, spacing);
  // x * 37 + y * y * 11 is never negative, so the remainder lies in 0..299 and the values in
  // -100..199.
  auto f = [](int x, int y, int, int) { return (x * 37 + y * y * 11) % 300 - 100; };
  kvrtest::Fill<short>(plane.get(), f);
  kvrtest::Fill<short>(slice.get(), f);
  Bspline a, b;
  a.SetImage(plane.get());
  b.SetImage(slice.get());
  ASSERT_TRUE(a.ComputeCoefficient());
  ASSERT_TRUE(b.ComputeCoefficient());

  // The original is destroyed at the end of the block, before the clone samples, so the checks
  // below show the clone does not depend on it.
  Model* clone = nullptr;
  {
    auto original = std::make_unique<Bspline>();
    original->SetImage(plane.get());
    ASSERT_TRUE(original->ComputeCoefficient());
    original->CloneTo(clone);
  }
  // CloneTo into a null pointer allocates the model, and the caller owns it.
  std::unique_ptr<Model> owned(clone);
  ASSERT_NE(dynamic_cast<Bspline*>(clone), nullptr);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 18.0f);
  for (int k = 0; k < 200; ++k) {
    const float x = u(rng), y = u(rng) * 0.75f, z = u(rng) * 0.1f;
    const float want = a.GetPixelFloatValueWithCheck(x, y, 0, 0);
    ASSERT_EQ(b.GetPixelFloatValueWithCheck(x, y, z, 0), want);
    ASSERT_EQ(b.GetPixelFloatValueWithoutCheck(x, y, z), want);
    ASSERT_EQ(clone->GetPixelFloatValueWithCheck(x, y, 0, 0), want);
  }

  // Cloning into a model of another class only binds it.
  Model* linear = new kvrImageModelingLinearT<short, float>();
  std::unique_ptr<Model> ownedLinear(linear);
  // The target is a linear model, so it samples plain averages: at x = 2.5 it gives the mean of
  // voxels 2 and 3 on row 0.
  a.CloneTo(linear);
  EXPECT_EQ(linear->GetImage(), plane.get());
  EXPECT_EQ(linear->GetPixelFloatValueWithCheck(2.5f, 0, 0, 0),
            0.5f * (plane->GetPixelGreyscale(2, 0) + plane->GetPixelGreyscale(3, 0)));
}

TEST(BsplineCoefficients, RefusedForImagesNeitherPlaneNorVolume) {
  const int size[4] = {6, 5, 4, 3};
  const float spacing[4] = {1, 1, 1, 1};
  Bspline model;
  EXPECT_FALSE(model.ComputeCoefficient());  // nothing bound
  kvrImageDataT<short> empty;
  model.SetImage(&empty);
  EXPECT_FALSE(model.ComputeCoefficient());
  auto series = kvrtest::MakeImage<short>(4, size, spacing);
  model.SetImage(series.get());
  EXPECT_FALSE(model.ComputeCoefficient());
  // Dimension 4 is refused even with one slice and one frame.
  const int one[4] = {6, 5, 1, 1};
  auto single = kvrtest::MakeImage<short>(4, one, spacing);
  model.SetImage(single.get());
  EXPECT_FALSE(model.ComputeCoefficient());
  EXPECT_TRUE(model.GetCoefficientImage()->IsEmpty());

  // Coefficients of a volume, then a 4-D image bound: reported, 0.
  auto volume = kvrtest::MakeImage<short>(3, size, spacing);
  kvrtest::Fill<short>(volume.get(), [](int, int, int, int) { return 9; });
  model.SetImage(volume.get());
  ASSERT_TRUE(model.ComputeCoefficient());
  // Rebinding a 4-D image without recomputing makes sampling print the message and return 0
  // instead of using the volume's coefficients.
  model.SetImage(series.get());
  testing::internal::CaptureStderr();
  EXPECT_EQ(model.GetPixelFloatValueWithCheck(1, 1, 1, 0), 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: kvrtodo, 4D bspline interpolation has not implemented yet \n");
}

// Sampling with no coefficients ends the process with code 255 and prints the message matched
// below.
TEST(BsplineDeathTest, SamplingBeforeCoefficientsEndsTheProcess) {
  const int size[4] = {6, 5, 4, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto volume = kvrtest::MakeImage<short>(3, size, spacing);
  Bspline model;
  model.SetImage(volume.get());
  EXPECT_EXIT(model.GetPixelFloatValueWithCheck(1, 1, 1, 0), testing::ExitedWithCode(255),
              "should call compute coefficient first");
}

}  // namespace
