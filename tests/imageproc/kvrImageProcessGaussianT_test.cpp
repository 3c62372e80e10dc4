// Gaussian smoothing against a direct convolution, per-axis widths, kernel
// sizes at the borders, output geometry and the storing rules.

#include "kvrImageProcessGaussianT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageprocTestImages.h"

namespace {

// Normalised 1-D kernel of radius r (double precision reference).
std::vector<double> Kernel(float sigma, int r) {
  // The reference weights are exp(-k²/(2σ²)) for k = -r..r, divided by their sum so they add to 1.
  // For σ = 1.3 and r = 2 the raw weights are about 0.31, 0.74, 1, 0.74, 0.31.
  std::vector<double> w;
  // A radius of 0 or less gives a single unit tap. A zero or negative sigma therefore never
  // reaches the division by σ², and that axis passes through unchanged.
  if (r <= 0) return {1.0};
  double sum = 0.0;
  for (int k = -r; k <= r; ++k) {
    const double v = std::exp(-0.5 * k * k / (double(sigma) * sigma));
    w.push_back(v);
    sum += v;
  }
  for (double& v : w) v /= sum;
  return w;
}

// Repeats the edge voxel. With n = 5, index -3 reads 0 and index 7 reads 4, so a kernel longer
// than the axis keeps sampling the ends.
int Clamp(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Direct (non-separable) convolution of a 3-D float image with the product
// kernel, each index clamped into the grid on its own axis.
std::vector<double> DirectSmooth(const kvrImageDataT<float>& image, const float* sigma) {
  const int* n = image.GetImageSize();
  int r[3];
  std::vector<double> w[3];
  for (int a = 0; a < 3; ++a) {
    // The radius is floor(2σ), raised to at least 0: σ = 1.3 gives 2, 3.1 gives 6, and 0.49 or -1
    // give 0. Only three sigmas are read, so a fourth entry has no effect here.
    r[a] = std::max(0, static_cast<int>(std::floor(sigma[a] * 2.0f)));
    w[a] = Kernel(sigma[a], r[a]);
  }
  // Filled x fastest, then y, then z, which is the order the test compares against the filter's
  // linear voxel index.
  std::vector<double> out;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        // The full triple sum of the product of the three 1-D weights. It does not depend on any
        // separable pass the filter may use.
        double acc = 0.0;
        for (int c = -r[2]; c <= r[2]; ++c)
          for (int b = -r[1]; b <= r[1]; ++b)
            for (int a = -r[0]; a <= r[0]; ++a)
              acc += w[0][a + r[0]] * w[1][b + r[1]] * w[2][c + r[2]] *
                     image.GetPixelGreyscale(Clamp(x + a, n[0]), Clamp(y + b, n[1]), Clamp(z + c, n[2]));
        out.push_back(acc);
      }
  return out;
}

// Spacing differs per axis, yet the reference counts radii in voxels. The comparison therefore
// requires the filter's sigmas to be in voxel units too.
std::unique_ptr<kvrImageDataT<float>> Textured(const int* size) {
  const float spacing[4] = {1.0f, 1.5f, 2.0f, 1.0f};
  auto image = kvrtest::MakeImage<float>(3, size, spacing);
  kvrtest::Fill<float>(image.get(), [](int x, int y, int z, int) {
    // The y² and x·z terms make the field non-separable, so an error in any single axis pass
    // changes the result.
    return 50.0 * std::sin(0.9 * x + 0.3 * y * y) + 20.0 * std::cos(1.7 * z - y) + 3.0 * x * z;
  });
  return image;
}

TEST(GaussianFilter, MatchesADirectConvolutionWithPerAxisWidths) {
  const int size[4] = {11, 8, 5, 1};
  // Radii 2, 1 and 6: the z kernel is longer than the axis itself.
  const struct {
    const char* what;
    float sigma[4];
  } cases[] = {{"all axes", {1.3f, 0.8f, 3.1f, 0.0f}},
               {"x only", {2.2f, 0.0f, 0.0f, 0.0f}},
               {"y only, kernel far beyond the axis", {0.0f, 9.0f, 0.0f, 0.0f}},
               {"nothing", {0.49f, 0.2f, -1.0f, 4.0f}}};
  // The y case gives radius 18, that is 37 taps on an axis of 8 voxels. The last case gives radius
  // 0 on all three axes, so its output must equal the input; its fourth sigma belongs to an axis a
  // 3-D image lacks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto input = Textured(size);
    const std::vector<double> expected = DirectSmooth(*input, c.sigma);
    kvrImageDataT<float> output;
    kvrImageProcessGaussianT<float, float> filter;
    filter.SetImage(input.get(), &output);
    filter.SetSigmas(c.sigma);
    ASSERT_TRUE(filter.Evaluate());
    ASSERT_EQ(output.GetNumberOfPixels(), static_cast<std::int64_t>(expected.size()));
    // The tolerance grows with the magnitude: 2e-4 relative plus 2e-4 absolute, to absorb float
    // accumulation against the double reference.
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_NEAR(output.GetImageData(static_cast<int>(i)), expected[i], 2e-4 * (std::fabs(expected[i]) + 1.0))
          << "voxel " << i;
  }
}

TEST(GaussianFilter, SixteenBitImagesAreRoundedFromTheSmoothedValues) {
  const int size[4] = {9, 7, 4, 1};
  auto reference = Textured(size);
  // The same values as 16-bit, then smoothed as floats for the reference.
  const float spacing[4] = {1, 1, 1, 1};
  auto input = kvrtest::MakeImage<short>(3, size, spacing);
  // Each value is rounded once and the same integer goes into the 16-bit input and the float
  // reference. The reference's uneven spacing does not matter, because radii are in voxels.
  for (int i = 0; i < input->GetNumberOfPixels(); ++i) {
    const short v = static_cast<short>(std::lround(reference->GetImageData(i)));
    input->SetImageData(i, v);
    reference->SetImageData(i, v);
  }
  const float sigma[4] = {1.0f, 1.6f, 0.9f, 0.0f};
  const std::vector<double> expected = DirectSmooth(*reference, sigma);
  kvrImageProcessGaussianT<short, short> filter;
  // Input and output are one buffer. The result must still equal the reference smoothed from the
  // unmodified values.
  filter.SetImage(input.get(), input.get());  // in place
  filter.SetSigmas(sigma);
  ASSERT_TRUE(filter.Evaluate());
  // Just over 0.5 accepts only the nearest integer. Truncating, for example, 2.7 to 2 would fail.
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(input->GetImageData(static_cast<int>(i)), expected[i], 0.5 + 1e-3) << "voxel " << i;
}

TEST(GaussianFilter, KernelRadiusRule) {
  using G = kvrImageProcessGaussianT<short, short>;
  const struct {
    float sigma;
    int radius;
  } cases[] = {{0.0f, 0}, {0.4f, 0}, {0.49f, 0}, {0.5f, 1}, {1.3f, 2}, {1.5f, 3}, {-1.0f, -2},
               {std::numeric_limits<float>::quiet_NaN(), 0}, {1e30f, G::kMaxKernelRadius + 1}};
  // There is no lower clamp: -1 gives -2, and NaN gives 0. A huge σ comes back as kMaxKernelRadius
  // + 1, one past the limit, which Evaluate refuses below.
  for (const auto& c : cases) EXPECT_EQ(G::KernelRadius(c.sigma, 2.0f), c.radius) << c.sigma;

  const int size[4] = {6, 6, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<short>(2, size, spacing);
  kvrtest::Fill<short>(image.get(), [](int x, int y, int, int) { return (x == 3 && y == 3) ? 100 : 0; });
  G filter;
  filter.SetImage(image.get(), image.get());
  // 0.49 and 0.5 give radii 0 and 1, so kernel sizes are 1 and 3 (2r + 1). The z and t entries do
  // not apply to a 2-D image, as the two debug lines show.
  const float sigmas[4] = {0.49f, 0.5f, 2.0f, 2.0f};
  filter.SetSigmas(sigmas);
  // Level 2 prints the per-axis debug lines on stdout. The global is restored so later tests keep
  // their level.
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 2;
  testing::internal::CaptureStdout();
  const bool ok = filter.Evaluate();
  const std::string out = testing::internal::GetCapturedStdout();
  glbVerboseOutput = saved;
  ASSERT_TRUE(ok);
  // Compared byte for byte, so any change to the message text breaks this check.
  EXPECT_EQ(out, "debug: dimension 0 kernal size 1\ndebug: dimension 1 kernal size 3\n");
  // Only y was smoothed (3 taps): the impulse spreads along y, not along x.
  EXPECT_GT(kvrtest::At(image.get(), 3, 2), 0);
  EXPECT_EQ(kvrtest::At(image.get(), 2, 3), 0);
  // Two voxels from the impulse along y, beyond the radius of 1.
  EXPECT_EQ(kvrtest::At(image.get(), 3, 1), 0);

  // A sigma too large for any image is refused.
  const float huge[4] = {1e30f, 0, 0, 0};
  // The filter still holds the already smoothed image. Here only the refused sigma matters, and it
  // must be reported on stderr.
  filter.SetSigmas(huge);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(filter.Evaluate());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}

TEST(GaussianFilter, BordersRepeatTheEdgeVoxel) {
  // A constant image stays constant, whatever the kernel sizes, also with
  // kernels longer than the axes and along an axis of one slice.
  const int size[4] = {7, 3, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<float>(3, size, spacing);
  kvrtest::Fill<float>(image.get(), [](int, int, int, int) { return 42.5; });
  // The second set gives radii 10, 80 and 6 on axes of 7, 3 and 1 voxels. Normalised weights and
  // repeated edges keep a constant field constant.
  const float sigmas[][4] = {{1.0f, 1.0f, 1.0f, 0.0f}, {5.0f, 40.0f, 3.0f, 0.0f}};
  for (const auto& s : sigmas) {
    kvrImageProcessGaussianT<float, float> filter;
    kvrImageDataT<float> out;
    filter.SetImage(image.get(), &out);
    filter.SetSigmas(s);
    ASSERT_TRUE(filter.Evaluate());
    for (int i = 0; i < out.GetNumberOfPixels(); ++i) ASSERT_NEAR(out.GetImageData(i), 42.5f, 1e-3f) << i;
  }
  // A 2-D image is smoothed along x and y only.
  const int size2[4] = {5, 5, 1, 1};
  auto flat = kvrtest::MakeImage<short>(2, size2, spacing);
  kvrtest::Fill<short>(flat.get(), [](int x, int y, int, int) { return x * 7 - y * y; });
  auto copy = kvrtest::MakeImage<short>(2, size2, spacing);
  // An unfiltered copy to compare against after the in-place call.
  copy->CloneFrom(flat.get());
  // Radius 0 on x and y, and the image has no z or t, so every voxel must come back exactly.
  const float zt[4] = {0.0f, 0.0f, 3.0f, 3.0f};
  kvrImageProcessGaussianT<short, short> filter;
  filter.SetImage(flat.get(), flat.get());
  filter.SetSigmas(zt);
  ASSERT_TRUE(filter.Evaluate());
  for (int i = 0; i < flat->GetNumberOfPixels(); ++i) EXPECT_EQ(flat->GetImageData(i), copy->GetImageData(i));
}

TEST(GaussianFilter, OutputGeometry) {
  const int size[4] = {6, 5, 4, 1};
  const float spacing[4] = {1.0f, 2.0f, 3.0f, 1.0f};
  kvrtest::Placement place;
  place.offset[0] = 12.0f;
  // Input placed with an x offset of 12. The output below differs from it in dimension, size,
  // placement and storage type.
  auto input = kvrtest::MakeImage<short>(3, size, spacing, place);
  kvrtest::Fill<short>(input.get(), [](int x, int y, int z, int) { return x - 2 * y + z; });
  const float sigma[4] = {1.0f, 1.0f, 1.0f, 0.0f};

  // Another grid: re-created on the input's grid and placement, own code kept.
  const int small[4] = {2, 2, 1, 1};
  kvrtest::Placement elsewhere;
  elsewhere.offset[0] = -30.0f;
  auto output = kvrtest::MakeImage<float>(2, small, spacing, elsewhere);
  // The type code SHORT differs from the float storage. The filter keeps the code and rounds
  // values by it.
  output->SetDataType(KVR_TYPE_SHORT);
  kvrImageProcessGaussianT<short, float> filter;
  filter.SetImage(input.get(), output.get());
  filter.SetSigmas(sigma);
  ASSERT_TRUE(filter.Evaluate());
  // The output is rebuilt on the input's size, spacing and orientation, because its 2x2 grid did
  // not match.
  EXPECT_TRUE(output->GetImageInfo()->SameDimSizeSpacingAs(input->GetImageInfo()));
  EXPECT_TRUE(output->GetImageInfo()->SameOrientationAs(input->GetImageInfo()));
  EXPECT_EQ(output->GetDataType(), KVR_TYPE_SHORT);
  // Every stored float must already be whole, because the type code is SHORT.
  for (int i = 0; i < output->GetNumberOfPixels(); ++i)
    EXPECT_EQ(output->GetImageData(i), std::round(output->GetImageData(i))) << "integer code rounds";

  // The same grid placed elsewhere: keeps its placement.
  auto moved = kvrtest::MakeImage<float>(3, size, spacing, elsewhere);
  // Same size and spacing but another placement. The grid matches, so the output keeps its -30
  // offset and gets the same values as before.
  moved->SetDataType(KVR_TYPE_SHORT);
  filter.SetImage(input.get(), moved.get());
  ASSERT_TRUE(filter.Evaluate());
  EXPECT_FALSE(moved->GetImageInfo()->SameOrientationAs(input->GetImageInfo()));
  EXPECT_FLOAT_EQ(moved->GetImageInfo()->fQx, -30.0f);
  for (int i = 0; i < moved->GetNumberOfPixels(); ++i) EXPECT_EQ(moved->GetImageData(i), output->GetImageData(i));

  // Missing images: false, nothing touched.
  kvrImageProcessGaussianT<short, float> noOutput;
  noOutput.SetImage(input.get(), nullptr);
  EXPECT_FALSE(noOutput.Evaluate());
  // x - 2y + z at (3,1,2) is 3, the value written at creation, so the failed call left the input
  // alone.
  EXPECT_EQ(kvrtest::At(input.get(), 3, 1, 2), 3 - 2 + 2);
  kvrImageDataT<short> empty;
  kvrImageProcessGaussianT<short, float> emptyInput;
  // An image never allocated has no voxels. Evaluate fails and reports this on stderr.
  emptyInput.SetImage(&empty, output.get());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(emptyInput.Evaluate());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);

  // A record describing more voxels than the buffer holds is refused, not read.
  kvrImageInfo larger = *input->GetImageInfo();
  // The record now describes 60·50·4 = 12000 voxels against a buffer of 6·5·4 = 120.
  larger.iSize[0] = 60;
  larger.iSize[1] = 50;
  input->SetImageInfo(&larger);
  kvrImageProcessGaussianT<short, float> mismatched;
  mismatched.SetImage(input.get(), output.get());
  mismatched.SetSigmas(sigma);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(mismatched.Evaluate());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}

TEST(GaussianFilter, StoringRulesOfTheOutputCode) {
  const int size[4] = {6, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[6] = {2.5f, -2.5f, 2.7f, -2.7f, 40000.0f, nan};
  // With short storage and code SHORT, 2.5 becomes 3, -2.5 becomes -3, 40000 saturates at 32767
  // and NaN becomes 0. With code FLOAT, 2.7 becomes 2 and -2.7 becomes -2; saturation and NaN
  // handling stay the same.
  const struct {
    const char* what;
    unsigned short code;
    short expected[6];
  } shortCases[] = {{"integer code rounds halves away from zero and saturates", KVR_TYPE_SHORT, {3, -3, 3, -3, 32767, 0}},
                    {"float code truncates toward zero", KVR_TYPE_FLOAT, {2, -2, 2, -2, 32767, 0}}};
  auto input = kvrtest::MakeImage<float>(2, size, spacing);
  for (int i = 0; i < 6; ++i) input->SetImageData(i, values[i]);
  // Zero sigmas give radius 0 on every axis, so only the storing rule decides the output.
  const float zero[4] = {0, 0, 0, 0};
  for (const auto& c : shortCases) {
    SCOPED_TRACE(c.what);
    auto out = kvrtest::MakeImage<short>(2, size, spacing);
    out->SetDataType(c.code);
    kvrImageProcessGaussianT<float, short> filter;
    filter.SetImage(input.get(), out.get());
    filter.SetSigmas(zero);
    ASSERT_TRUE(filter.Evaluate());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out->GetImageData(i), c.expected[i]) << i;
  }
  auto out = kvrtest::MakeImage<float>(2, size, spacing);
  kvrImageProcessGaussianT<float, float> filter;
  filter.SetImage(input.get(), out.get());
  filter.SetSigmas(zero);
  // The code is set after SetImage. Evaluate reads it at each run, as the second run with FLOAT
  // shows.
  out->SetDataType(KVR_TYPE_SHORT);
  ASSERT_TRUE(filter.Evaluate());
  // Float storage with code SHORT rounds but does not saturate, so 40000 survives. The NaN at
  // index 5 lies outside the checked range.
  const float rounded[5] = {3.0f, -3.0f, 3.0f, -3.0f, 40000.0f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out->GetImageData(i), rounded[i]) << i;
  out->SetDataType(KVR_TYPE_FLOAT);
  ASSERT_TRUE(filter.Evaluate());
  // With code FLOAT the values come back exactly.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out->GetImageData(i), values[i]) << i;
}

}  // namespace
