// Label probability images (distance and smoothing methods, normalisation)
// and signed distance maps, on synthetic fixtures and on the sample images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrLabelImageProcess.h"
#include "kvrLabelTestImages.h"

namespace {

using LP = kvrLabelImageProcess;
using Image = kvrImageDataT<short>;
using FImage = kvrImageDataT<float>;
using kvrtest::Box;

// Sum over the n images at voxel i.
float SumAt(const FImage* probs, int n, std::int64_t i) {
  // Each image's buffer is read at the same flat index, so all n images must share one grid; a sum
  // of 1 means the label probabilities split the voxel completely.
  float s = 0;
  for (int k = 0; k < n; ++k) s += probs[k].GetImageData()[i];
  return s;
}

// Uses the generic entry point, which picks its method from the label layout, then checks the
// distance-transform entry point's refusals on this same 10 x 3 x 3 image.
TEST(LabelMaps, DistanceMethodGivesGaussianOfDistance) {
  // Label 1 at x = 0..2, label 2 at x = 5..9 of a 10 x 3 x 3 image; equal
  // widths select the distance method.
  auto label = kvrtest::LabelCube(10, 3, 3);
  Box(*label, 0, 2, 0, 2, 0, 2, 1);
  Box(*label, 5, 9, 0, 2, 0, 2, 2);
  const short labels[2] = {1, 2};
  FImage probs[2];
  // The call must fill one float image per label, in the order of the labels array.
  ASSERT_TRUE(LP::LabelOP_GenerateLabelProbilityImages(*label, 2, labels, probs, 2, 2, 2));
  // (2, 1, 1) is label 1, 3 mm from the nearest label-2 voxel (5, 1, 1).
  EXPECT_NEAR(probs[0].GetPixelGreyscale(2, 1, 1, 0), 1.0 / (1.0 + std::exp(-1.125)), 1e-5);
  EXPECT_NEAR(probs[0].GetPixelGreyscale(2, 1, 1, 0), 0.755, 5e-4);
  // The label-2 image takes the remaining share, 1 - 0.755 = 0.245.
  EXPECT_NEAR(probs[1].GetPixelGreyscale(2, 1, 1, 0), 0.245, 5e-4);
  // Every voxel is checked, including the unlabelled gap at x = 3..4, so no voxel is left at 0.
  for (std::int64_t i = 0; i < label->GetNumberOfPixels(); ++i) ASSERT_NEAR(SumAt(probs, 2, i), 1.0f, 1e-5);

  // Only stdout is captured because the refusal is printed there, word for word.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(LP::LabelOP_GenerateLabelProbilityImagesUsingDistanceTransform(*label, 2, labels, probs, 2, 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: generate label using distance transform has not implemented for 2D\n");
  // Both streams are captured to prove that this refusal, with last argument 4, prints nothing at
  // all.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LP::LabelOP_GenerateLabelProbilityImagesUsingDistanceTransform(*label, 2, labels, probs, 2, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A null labels array or a null output array makes the call fail instead of dereferencing it.
  EXPECT_FALSE(LP::LabelOP_GenerateLabelProbilityImages(*label, 2, nullptr, probs, 2, 2, 2));
  EXPECT_FALSE(LP::LabelOP_GenerateLabelProbilityImages(*label, 2, labels, nullptr, 2, 2, 2));
}

TEST(LabelMaps, FourDimensionalLabelsFrameByFrame) {
  const int size[4] = {8, 3, 3, 2};
  const float spacing[4] = {1, 1, 1, 1};
  auto label = kvrtest::MakeImage<short>(4, size, spacing);
  // Frame 0: label 1 at x = 0, label 2 at x = 7; frame 1: swapped.
  kvrtest::Fill<short>(label.get(), [](int x, int, int, int t) {
    if (x == 0) return t == 0 ? 1 : 2;
    if (x == 7) return t == 0 ? 2 : 1;
    return 0;
  });
  const short labels[2] = {1, 2};
  FImage probs[2];
  ASSERT_TRUE(LP::LabelOP_GenerateLabelProbilityImagesUsingDistanceTransform(*label, 2, labels, probs, 3, 3));
  ASSERT_EQ(probs[0].GetNumberOfPixels(), label->GetNumberOfPixels());
  // At x = 0 and x = 2 the geometry is the same in both frames, with label 1 and label 2 trading
  // places, so the values must match exactly.
  EXPECT_EQ(probs[0].GetPixelGreyscale(0, 1, 1, 0), probs[1].GetPixelGreyscale(0, 1, 1, 1));
  EXPECT_EQ(probs[0].GetPixelGreyscale(2, 1, 1, 0), probs[1].GetPixelGreyscale(2, 1, 1, 1));
  // Voxel x = 1 lies beside label 1 in frame 0 but beside label 2 in frame 1, so its label-1
  // probability crosses 0.5 between frames.
  EXPECT_GT(probs[0].GetPixelGreyscale(1, 1, 1, 0), 0.5f);
  EXPECT_LT(probs[0].GetPixelGreyscale(1, 1, 1, 1), 0.5f);

  FImage map;
  // A map for the range 1..1 is negative inside the label and positive outside: -1 at the label
  // voxel, whose nearest outside voxel is one step away.
  ASSERT_TRUE(LP::LabelOP_DistanceMapUsingDistanceTransform(*label, 1, 1, map, false));
  EXPECT_EQ(map.GetPixelGreyscale(0, 1, 1, 0), -1.0f);
  // In frame 0, (3,1,1) is 3 voxels from label 1 at x = 0; in frame 1, label 1 sits at x = 7, 4
  // voxels away.
  EXPECT_EQ(map.GetPixelGreyscale(3, 1, 1, 0), 3.0f);
  EXPECT_EQ(map.GetPixelGreyscale(7, 1, 1, 1), -1.0f);
  EXPECT_EQ(map.GetPixelGreyscale(3, 1, 1, 1), 4.0f);
}

TEST(LabelMaps, SmoothedProbabilitiesSumToOne) {
  auto label = kvrtest::LabelCube(12, 10, 8);
  Box(*label, 0, 4, 0, 9, 0, 7, 1);
  Box(*label, 5, 11, 0, 9, 0, 7, 2);
  auto filled = kvrtest::LabelCube(12, 10, 8);
  Box(*filled, 0, 11, 0, 9, 0, 7, 3);
  // Label 7 occurs nowhere and must get an all-zero probability image rather than a failure.
  const short labels[3] = {1, 2, 7};  // 7 occurs nowhere
  struct Case {
    std::string name;
    const Image* image;
    bool minMax;
  };
  for (const Case& c : {Case{"plain", label.get(), false}, Case{"min-max", label.get(), true},
                        Case{"filled, min-max", filled.get(), true}}) {
    SCOPED_TRACE(c.name);
    FImage probs[3];
    // The filled image holds only label 3, so its label list puts 3 first to make probs[0] the one
    // expected to be 1.
    const short filledLabels[3] = {3, 1, 7};
    const short* use = c.image == filled.get() ? filledLabels : labels;
    // With minMax set the Gaussian-smoothing entry point is called directly; otherwise the generic
    // one chooses.
    const bool ok =
        c.minMax ? LP::LabelOP_GenerateLabelProbilityImagesUsingGaussianSmooth(*c.image, 3, use, probs, 2, 2, 3)
                 : LP::LabelOP_GenerateLabelProbilityImages(*c.image, 3, use, probs, 2, 2, 3);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(probs[0].GetImageInfo()->SameDimSizeSpacingAs(c.image->GetImageInfo()));
    for (std::int64_t i = 0; i < c.image->GetNumberOfPixels(); ++i) {
      const float s = SumAt(probs, 3, i);
      // Voxels whose probabilities are all 0 are accepted; any other voxel must sum to 1.
      if (s != 0) {
        ASSERT_NEAR(s, 1.0f, 1e-5) << i;
      }
      ASSERT_EQ(probs[2].GetImageData()[i], 0.0f);  // the absent label
      if (c.image == filled.get()) {
        ASSERT_EQ(probs[0].GetImageData()[i], 1.0f) << i;
      }
    }
    if (c.image != filled.get()) {
      // (0,5,4) lies in the label-1 slab at x = 0..4, five voxels from label 2, so its probability
      // stays above 0.9.
      EXPECT_GT(probs[0].GetPixelGreyscale(0, 5, 4, 0), 0.9f);
    }
  }

  // A probability image with a 16-bit code still gets unrounded values.
  FImage coded[2];
  // A short data type is set on the first output before the call.
  coded[0].SetDataType(KVR_TYPE_SHORT);
  const short two[2] = {1, 2};
  ASSERT_TRUE(LP::LabelOP_GenerateLabelProbilityImages(*label, 2, two, coded, 2, 2, 3));
  // (4,5,4) is the last label-1 column beside label 2 at x = 5; a value strictly between 0.1 and
  // 0.9 shows the result was not rounded to 0 or 1.
  const float edge = coded[0].GetPixelGreyscale(4, 5, 4, 0);
  EXPECT_GT(edge, 0.1f);
  EXPECT_LT(edge, 0.9f);
}

TEST(LabelMaps, NormaliseChecksItsImages) {
  const int size[4] = {3, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  const kvrImageInfo info;
  FImage probs[2];
  for (FImage& p : probs) ASSERT_TRUE(p.NewImage(2, size, spacing, &info));
  // Voxel 0 sums to 4, giving 1/4 = 0.25 in probs[0]; voxel 1 sums to 0 and must stay 0 without
  // dividing; voxel 2 gives 1/4 = 0.25 in probs[1].
  const float a[3] = {1, 0, 3}, b[3] = {3, 0, 1};
  for (int i = 0; i < 3; ++i) {
    probs[0].SetImageData(i, a[i]);
    probs[1].SetImageData(i, b[i]);
  }
  ASSERT_TRUE(LP::ImageOP_NormalizeProbilityImages(2, probs));
  EXPECT_FLOAT_EQ(probs[0].GetImageData(0), 0.25f);
  EXPECT_EQ(probs[0].GetImageData(1), 0.0f);
  EXPECT_FLOAT_EQ(probs[1].GetImageData(2), 0.25f);

  EXPECT_FALSE(LP::ImageOP_NormalizeProbilityImages(0, probs));
  EXPECT_FALSE(LP::ImageOP_NormalizeProbilityImages(2, nullptr));
  FImage mixed[2];
  mixed[0].CloneFrom(&probs[0]);
  const int other[4] = {4, 1, 1, 1};
  // Sizes 3 and 4 differ, so the images cannot be normalised together.
  mixed[1].NewImage(2, other, spacing, probs[0].GetImageInfo());
  EXPECT_FALSE(LP::ImageOP_NormalizeProbilityImages(2, mixed));
  FImage empty[2];
  EXPECT_FALSE(LP::ImageOP_NormalizeProbilityImages(2, empty));
  // The failed call leaves mixed[0] at its cloned 0.25, so the size check happens before any voxel
  // is changed.
  EXPECT_EQ(mixed[0].GetImageData(0), 0.25f);
}

TEST(LabelMaps, SignedDistanceMaps) {
  auto one = kvrtest::LabelCube(7, 7, 7);
  // The single labelled voxel is the only inside voxel.
  one->SetPixelByGreyscale(3, 3, 3, 0, 4);
  FImage map;
  ASSERT_TRUE(LP::LabelOP_DistanceMapUsingDistanceTransform(*one, 4, 4, map, false));
  EXPECT_EQ(map.GetPixelGreyscale(3, 3, 3, 0), -1.0f);
  EXPECT_EQ(map.GetPixelGreyscale(5, 3, 3, 0), 2.0f);
  // The diagonal neighbour is √3 away, so distances are Euclidean rather than counted in steps.
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(4, 4, 4, 0), std::sqrt(3.0f));

  // No voxel in the range: all 0.
  ASSERT_TRUE(LP::LabelOP_DistanceMapUsingDistanceTransform(*one, 5, 9, map, false));
  // A range that matches no voxel still succeeds but yields a map of zeros, not large distances.
  for (std::int64_t i = 0; i < map.GetNumberOfPixels(); ++i) ASSERT_EQ(map.GetImageData()[i], 0.0f);

  // Slice by slice: slices without the range are 0, the others 2-D maps.
  auto slices = kvrtest::LabelCube(7, 7, 4);
  slices->SetPixelByGreyscale(3, 3, 1, 0, 4);
  // Slice 3 gets a band along x at y = 0..1, and slice 1 a single voxel; slices 0 and 2 have no
  // label.
  Box(*slices, 0, 6, 0, 1, 3, 3, 4);
  ASSERT_TRUE(LP::LabelOP_DistanceMapUsingDistanceTransform(*slices, 4, 4, map, true));
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      // With the per-slice flag set, empty slices stay 0 instead of measuring distance to labels
      // in other slices.
      ASSERT_EQ(map.GetPixelGreyscale(x, y, 0, 0), 0.0f);
      ASSERT_EQ(map.GetPixelGreyscale(x, y, 2, 0), 0.0f);
    }
  EXPECT_EQ(map.GetPixelGreyscale(3, 3, 1, 0), -1.0f);
  EXPECT_EQ(map.GetPixelGreyscale(3, 5, 1, 0), 2.0f);
  // (3,6,3) is 5 rows from the band's edge at y = 1.
  EXPECT_EQ(map.GetPixelGreyscale(3, 6, 3, 0), 5.0f);
  EXPECT_EQ(map.GetPixelGreyscale(3, 1, 3, 0), -1.0f);
  // (3,0,3) reads -2 because its nearest outside voxel is at y = 2, two rows away, so the image
  // border is not treated as outside.
  EXPECT_EQ(map.GetPixelGreyscale(3, 0, 3, 0), -2.0f);
}

TEST(LabelMaps, BrainMaskSignedDistanceMatchesBruteForce) {
  Image mask;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&mask, std::string(KVR_DATA_DIR) + "/brain2d/mask_border20.nii.gz"));
  FImage map;
  // The range 1..32767 treats every positive mask value as inside.
  ASSERT_TRUE(LP::LabelOP_DistanceMapUsingDistanceTransform(mask, 1, 32767, map, false));
  const int* n = mask.GetImageSize();
  const float* s = mask.GetImageSpacing();
  std::vector<std::pair<int, int>> inside, outside;
  for (int y = 0; y < n[1]; ++y)
    for (int x = 0; x < n[0]; ++x) (mask.GetPixelGreyscale(x, y, 0, 0) >= 1 ? inside : outside).emplace_back(x, y);
  ASSERT_FALSE(inside.empty());
  ASSERT_FALSE(outside.empty());
  int checked = 0;
  // The grid sampled every 13 columns and 17 rows keeps the brute-force search affordable while
  // covering the whole slice.
  for (int y = 3; y < n[1]; y += 17)
    for (int x = 5; x < n[0]; x += 13) {
      const bool in = mask.GetPixelGreyscale(x, y, 0, 0) >= 1;
      double best = std::numeric_limits<double>::max();
      for (const auto& p : in ? outside : inside) {
        // Offsets are scaled by the voxel spacing, so the expected distances are in physical units
        // like the map's.
        const double dx = (p.first - x) * s[0], dy = (p.second - y) * s[1];
        best = std::min(best, dx * dx + dy * dy);
      }
      // Following the map's convention, inside voxels take the negative distance to the nearest
      // outside voxel, and outside voxels the positive distance to the nearest inside one.
      const double expected = in ? -std::sqrt(best) : std::sqrt(best);
      // The tolerance grows with the distance: 1e-3 at the border, 1e-3·11 at 10 mm.
      ASSERT_NEAR(map.GetPixelGreyscale(x, y, 0, 0), expected, 1e-3 * (1 + std::fabs(expected))) << x << "," << y;
      ++checked;
    }
  EXPECT_GT(checked, 200);
}

TEST(LabelMaps, HeadTissueProbabilitiesSumToOne) {
  Image t1;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&t1, std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz"));
  // Two classes over the head by thresholding: 1 (dark tissue), 2 (bright).
  const short below[2] = {-32768, 29}, dark[2] = {30, 99}, bright[2] = {100, 32767};
  // The label image starts as a copy of the intensities and is relabelled in place.
  Image label(t1);
  // The ranges are applied in this order because each new value (0, then 1) lies outside every
  // range applied after it, so no voxel is relabelled twice.
  LP::LabelOP_ChangeLabelValue(label, below, 0);
  LP::LabelOP_ChangeLabelValue(label, dark, 1);
  LP::LabelOP_ChangeLabelValue(label, bright, 2);
  const short labels[2] = {1, 2};
  FImage probs[2];
  ASSERT_TRUE(LP::LabelOP_GenerateLabelProbilityImages(label, 2, labels, probs, 4, 4, 4));
  std::int64_t head = 0;
  for (std::int64_t i = 0; i < label.GetNumberOfPixels(); ++i) {
    // Background voxels are skipped; only labelled voxels must sum to 1.
    if (label.GetImageData(static_cast<int>(i)) == 0) continue;
    ++head;
    ASSERT_NEAR(SumAt(probs, 2, i), 1.0f, 1e-5) << i;
    const int own = label.GetImageData(static_cast<int>(i)) - 1;
    // Each voxel's own label must keep at least half the probability, allowing for float error.
    ASSERT_GE(probs[own].GetImageData()[i], 0.5f - 1e-6f) << i;
  }
  EXPECT_GT(head, 10000);
}

}  // namespace
