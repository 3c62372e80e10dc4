/*
 * Checks the log-Gabor phase filter against a brute-force discrete Fourier computation. Direct
 * transforms the input once. For each response it multiplies that spectrum by the radial log-Gabor
 * transfer, times i·f_axis/r for an odd response, and transforms back. The tests compare the
 * filter's even image, its three per-axis odd images and its output, which is atan2 of the odd
 * magnitude over the even value. They then check the slice and volume forms, 4-D series, the
 * positive-region mask and the refusals. The direct transform costs count² kernel evaluations, so
 * the images stay small.
 */
#include "kvrImageProcessPhaseT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "kvrImageprocTestImages.h"

namespace {

typedef kvrImageProcessPhaseT<short, float> Phase;
const double kPi = 3.14159265358979323846;

// Direct discrete Fourier computation of the responses: the real part of the
// inverse transform of the spectrum times the transfer.
struct Direct {
  int n[3];
  std::vector<std::complex<double>> spectrum;
  explicit Direct(const kvrImageDataT<short>& img) {
    const int* s = img.GetImageSize();
    n[0] = s[0];
    n[1] = s[1];
    n[2] = s[2];
    const int count = n[0] * n[1] * n[2];
    spectrum.assign(count, 0.0);
    // Forward transform with sign -1. For the 210-voxel image this is 44100 complex terms.
    for (int k = 0; k < count; ++k)
      for (int j = 0; j < count; ++j)
        spectrum[k] += static_cast<double>(img.GetImageData(j)) * Kernel(k, j, -1.0);
  }
  std::complex<double> Kernel(int k, int j, double sign) const {
    double a = 0.0;
    int kk = k, jj = j;
    for (int d = 0; d < 3; ++d) {
      // Both linear indices are split into per-axis coordinates with x fastest, and the phase sums
      // k_d·j_d/n_d over the axes. For example, with n = {7, 6, 5}, k = 8 gives x = 1, y = 1, z =
      // 0.
      a += static_cast<double>(kk % n[d]) * (jj % n[d]) / n[d];
      kk /= n[d];
      jj /= n[d];
    }
    return std::polar(1.0, sign * 2.0 * kPi * a);
  }
  // axis -1: the even response; 0..2: the odd response of that axis.
  std::vector<double> Response(double f0, int axis) const {
    const int count = n[0] * n[1] * n[2];
    std::vector<std::complex<double>> product(count);
    for (int k = 0; k < count; ++k) {
      const int idx[3] = {k % n[0], (k / n[0]) % n[1], k / (n[0] * n[1])};
      double f[3];
      // Per-axis frequencies come from the library's own PhaseAxisFrequency, so the reference and
      // the filter share one frequency convention.
      for (int d = 0; d < 3; ++d) f[d] = kvr::PhaseAxisFrequency(idx[d], n[d]);
      double r = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
      // At the zero frequency r is 0 and log(r/f0) would diverge. Setting r = 1 keeps the term
      // finite, and the filter must treat that term the same way for the comparison to hold.
      if (k == 0) r = 1.0;
      // lg peaks at 1 where r equals f0 and falls off with the log of r/f0; s = log(0.65) sets how
      // fast.
      const double l = std::log(r / f0), s = std::log(0.65);
      const double lg = std::exp(-l * l / (2 * s * s));
      product[k] = axis < 0 ? spectrum[k] * lg : spectrum[k] * std::complex<double>(0.0, f[axis] * lg / r);
    }
    std::vector<double> out(count);
    for (int j = 0; j < count; ++j) {
      std::complex<double> sum = 0.0;
      for (int k = 0; k < count; ++k) sum += product[k] * Kernel(k, j, 1.0);
      // The inverse transform is divided by count, and only its real part is kept.
      out[j] = sum.real() / count;
    }
    return out;
  }
};

TEST(PhaseFilter, ResponsesEqualDirectFourierComputation) {
  const int size[4] = {7, 6, 5, 1};
  const float spacing[4] = {1.0f, 1.4f, 2.0f, 1};
  auto img = kvrtest::MakeImage<short>(3, size, spacing);
  kvrtest::Fill<short>(img.get(), [](int x, int y, int z, int) { return (x * 53 + y * y * 17 + z * 29) % 101 - 30; });
  kvrImageDataT<float> out;
  Phase filter;
  filter.SetScale(1.5f);
  filter.SetImage(img.get(), &out);
  ASSERT_TRUE(filter.Evaluate());
  const Direct direct(*img);
  // f0 is read back from the filter after SetScale(1.5), so the reference uses exactly the
  // filter's centre frequency.
  const double f0 = filter.CentreFrequency();
  const std::vector<double> even = direct.Response(f0, -1);
  // 210 = 7·6·5, the whole volume.
  for (int i = 0; i < 210; ++i) ASSERT_NEAR(filter.GetLogGaborFilteredImage()->GetImageData(i), even[i], 1e-3) << i;
  for (int axis = 0; axis < 3; ++axis) {
    const std::vector<double> odd = direct.Response(f0, axis);
    for (int i = 0; i < 210; ++i)
      ASSERT_NEAR(filter.GetOrientationImages()[axis].GetImageData(i), odd[i], 1e-3) << "axis " << axis << " " << i;
  }
  for (int i = 0; i < 210; ++i) {
    const float e = filter.GetLogGaborFilteredImage()->GetImageData(i);
    float s = 0;
    for (int k = 0; k < 3; ++k) s += std::pow(filter.GetOrientationImages()[k].GetImageData(i), 2.0f);
    // The first argument of atan2 is never negative, so the phase lies in [0, π], as the next two
    // checks require.
    ASSERT_NEAR(out.GetImageData(i), std::atan2(std::sqrt(s), e), 1e-5);
    ASSERT_GE(out.GetImageData(i), 0.0f);
    ASSERT_LE(out.GetImageData(i), static_cast<float>(kPi));
  }
  // The kept images lie on the input's grid and geometry.
  EXPECT_TRUE(out.GetImageInfo()->SameOrientationAs(img->GetImageInfo()));
  EXPECT_TRUE(filter.GetLogGaborFilteredImage()->GetImageInfo()->SameOrientationAs(img->GetImageInfo()));
  EXPECT_TRUE(filter.GetOrientationImages()[2].GetImageInfo()->SameDimSizeSpacingAs(img->GetImageInfo()));

  // A constant input has odd responses of about 0.
  kvrtest::Fill<short>(img.get(), [](int, int, int, int) { return 500; });
  ASSERT_TRUE(filter.Evaluate());
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 210; ++i) ASSERT_NEAR(filter.GetOrientationImages()[k].GetImageData(i), 0.0f, 1e-6);
}

TEST(PhaseFilter, CosinePhaseAndBothFormsAgreeOnPlanes) {
  // A cosine of wavelength 16 along x at the default scale (centre wavelength 16).
  const int size[4] = {64, 24, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto img = kvrtest::MakeImage<short>(2, size, spacing);
  // 64 samples hold exactly four periods of 16. The crest is at x = 16, the zero crossing at 20
  // and the trough at 24, giving phases 0, π/2 and π.
  kvrtest::Fill<short>(img.get(), [](int x, int, int, int) { return std::round(1000.0 * std::cos(2 * kPi * x / 16.0)); });
  kvrImageDataT<float> volume, slices;
  Phase a, b;
  a.SetImage(img.get(), &volume);
  ASSERT_TRUE(a.Evaluate());
  // The 2-D form filters slice by slice. On a 2-D image it must match the volume form within 1e-4.
  b.SetUsing2DPhase(true);
  b.SetImage(img.get(), &slices);
  ASSERT_TRUE(b.Evaluate());
  for (int y : {3, 12}) {
    EXPECT_NEAR(volume.GetPixelGreyscale(16, y), 0.0f, 0.05f);           // crest
    EXPECT_NEAR(volume.GetPixelGreyscale(20, y), kPi / 2, 0.05f);        // zero crossing
    EXPECT_NEAR(volume.GetPixelGreyscale(24, y), kPi, 0.05f);            // trough
    EXPECT_NEAR(volume.GetPixelGreyscale(28, y), kPi / 2, 0.05f);
  }
  for (int i = 0; i < 64 * 24; ++i) ASSERT_NEAR(slices.GetImageData(i), volume.GetImageData(i), 1e-4) << i;

  // A single-slice volume in the volume form (z has frequency 0) gives the same.
  const int one[4] = {64, 24, 1, 1};
  auto thin = kvrtest::MakeImage<short>(3, one, spacing);
  // Copied by linear index, since both images share the x-fastest layout.
  for (int i = 0; i < 64 * 24; ++i) thin->SetImageData(i, img->GetImageData(i));
  kvrImageDataT<float> thinOut;
  Phase c;
  c.SetImage(thin.get(), &thinOut);
  ASSERT_TRUE(c.Evaluate());
  for (int i = 0; i < 64 * 24; ++i) ASSERT_NEAR(thinOut.GetImageData(i), volume.GetImageData(i), 1e-4) << i;
}

TEST(PhaseFilter, SeriesMasksAndRefusals) {
  // A 4-D series: the first frame is filtered, later frames get phase 0.
  const int size[4] = {16, 12, 6, 3};
  const float spacing[4] = {1, 1, 1, 1};
  auto series = kvrtest::MakeImage<short>(4, size, spacing);
  kvrtest::Fill<short>(series.get(), [](int x, int y, int z, int t) { return (x * 7 + y * 3 + z * 11 + t) % 23 + 1; });
  // 1152 voxels per frame. The output must hold all three frames.
  const std::int64_t volume = 16 * 12 * 6;
  for (bool slices : {false, true}) {
    kvrImageDataT<float> out;
    Phase filter;
    filter.SetUsing2DPhase(slices);
    filter.SetImage(series.get(), &out);
    ASSERT_TRUE(filter.Evaluate());
    ASSERT_EQ(out.GetNumberOfPixels(), 3 * volume);
    int nonzero = 0;
    for (std::int64_t i = 0; i < volume; ++i) nonzero += out.GetImageData(static_cast<int>(i)) != 0.0f;
    // More than half of frame 0 must be nonzero, while frames 1 and 2 must be exactly 0.
    EXPECT_GT(nonzero, volume / 2);
    for (std::int64_t i = volume; i < 3 * volume; ++i) ASSERT_EQ(out.GetImageData(static_cast<int>(i)), 0.0f) << i;
  }

  // Mask: the positive region eroded by the scale; below 1 it is not eroded.
  const int msize[4] = {21, 21, 1, 1};
  auto disc = kvrtest::MakeImage<short>(2, msize, spacing);
  // A disc of radius 8 (64 = 8²) holds 50 and the rest holds -5, so the positive region is exactly
  // the disc.
  kvrtest::Fill<short>(disc.get(), [](int x, int y, int, int) { return (x - 10) * (x - 10) + (y - 10) * (y - 10) <= 64 ? 50 : -5; });
  int positive = 0;
  for (int i = 0; i < 441; ++i) positive += disc->GetImageData(i) > 0;
  int masked[2];
  const float scales[2] = {3.0f, 0.5f};
  for (int k = 0; k < 2; ++k) {
    kvrImageDataT<float> out;
    Phase filter;
    filter.SetScale(scales[k]);
    filter.SetImage(disc.get(), &out);
    // Called without Evaluate. The mask needs only the input given to SetImage.
    filter.CreateUSMaskImage();
    masked[k] = 0;
    for (int i = 0; i < 441; ++i) {
      const short m = filter.GetMaskImage()->GetImageData(i);
      ASSERT_TRUE(m == 0 || m == 1);
      if (m == 1) {
        ASSERT_GT(disc->GetImageData(i), 0);
      }
      masked[k] += m;
    }
  }
  // At scale 0.5 the mask count equals the positive count. At scale 3 the erosion leaves some
  // voxels but fewer than half.
  EXPECT_EQ(masked[1], positive);
  EXPECT_GT(masked[0], 0);
  EXPECT_LT(masked[0], positive / 2);
  {
    Phase lonely;  // no input: the mask is not touched
    lonely.CreateUSMaskImage();
    EXPECT_TRUE(lonely.GetMaskImage()->IsEmpty());
  }

  // An input without pixels is refused.
  kvrImageDataT<short> empty;
  kvrImageDataT<float> out;
  Phase filter;
  filter.SetImage(&empty, &out);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(filter.Evaluate());
  // rfind at position 0 checks that stderr begins with the error prefix.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
}

TEST(PhaseFilterDeathTest, EvaluatingWithoutImagesEndsTheProcess) {
  Phase filter;
  // Without SetImage, Evaluate ends the process with exit code 1 and this message. That is why it
  // runs as a death test.
  EXPECT_EXIT(filter.Evaluate(), testing::ExitedWithCode(1), "without setting image input and output");
}

}  // namespace
