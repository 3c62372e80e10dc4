// Relabelling, subtraction, weighted sums, label lists, re-indexing, masked
// statistics and the probability conversions of label images.

#include "kvrLabelImageProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageprocTestImages.h"

namespace {

using LP = kvrLabelImageProcess;
using Image = kvrImageDataT<short>;
using FImage = kvrImageDataT<float>;

// A 2-D row image holding the given values.
template <class T>
std::unique_ptr<kvrImageDataT<T>> Row(const std::vector<T>& values, int ny = 1) {
  // The row length is values.size() / ny in integer division, so the value count must be a
  // multiple of ny or the tail is dropped. Spacing is 1 on every axis.
  const int size[4] = {static_cast<int>(values.size()) / ny, ny, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<T>(2, size, spacing);
  for (std::size_t i = 0; i < values.size(); ++i) image->SetImageData(static_cast<int>(i), values[i]);
  return image;
}

template <class T>
std::vector<T> Values(const kvrImageDataT<T>& image) {
  std::vector<T> v;
  for (int i = 0; i < image.GetNumberOfPixels(); ++i) v.push_back(image.GetImageData(i));
  return v;
}

// One table row: the input voxels, the operation run on a Row of them, and the voxels expected
// afterwards.
struct RelabelCase {
  std::string name;
  std::vector<short> in;
  std::function<bool(Image&)> op;
  std::vector<short> out;
};

TEST(LabelImageProcess, ElementaryOperationsTable) {
  const short range[2] = {2, 4};
  // Worked cases follow. range {2, 4} is inclusive: 2 and 4 become 9, while 1 and 5 take the
  // outside value 8 or stay. The subtraction clears every voxel where b is non-zero, including -1.
  const std::vector<RelabelCase> cases = {
      {"from-to-others", {5, 3, 5}, [](Image& im) { return LP::LabelOP_ChangeLabelValue(im, 5, 1, 0); }, {1, 0, 1}},
      {"from-to", {5, 3, 5}, [](Image& im) { return LP::LabelOP_ChangeLabelValue(im, 5, 1); }, {1, 3, 1}},
      {"range-inside-outside",
       {1, 2, 4, 5},
       [&](Image& im) { return LP::LabelOP_ChangeLabelValue(im, range, 9, 8); },
       {8, 9, 9, 8}},
      {"range-inside",
       {1, 2, 4, 5},
       [&](Image& im) { return LP::LabelOP_ChangeLabelValue(im, range, 9); },
       {1, 9, 9, 5}},
      {"binery-subtract",
       {7, 7, 7},
       [](Image& im) {
         auto b = Row<short>({0, 3, -1});
         return LP::LabelOP_BinerySubtract(im, *b);
       },
       {7, 0, 0}},
      {"weighted-sum-truncates",
       {3, -3, 1, -1},
       [](Image& im) {
         auto b = Row<short>({0, 0, 2, -2});
         // im is both the first input and the output, so the sum must be written in place. 0.5 * 3
         // = 1.5 stores 1 and 0.5 * -3 = -1.5 stores -1, which is truncation toward zero.
         return LP::LabelOP_WeightedSum(im, 0.5f, *b, 0.5f, im);
       },
       {1, -1, 1, -1}},
      {"weighted-sum-saturates",
       {20000, -20000, 32767, 1},
       [](Image& im) {
         auto b = Row<short>({20000, -20000, 32767, 0});
         // The sums 40000, -40000 and 65534 do not fit a short and are expected clamped to 32767
         // or -32768.
         return LP::LabelOP_WeightedSum(im, 1.0f, *b, 1.0f, im);
       },
       {32767, -32768, 32767, 1}},
      {"weighted-sum-nan",
       {1, -1},
       [](Image& im) { return LP::LabelOP_WeightedSum(im, std::numeric_limits<float>::quiet_NaN(), im, 1.0f, im); },
       {0, 0}},
      {"weighted-sum-huge-weight",
       {1, -1},
       [](Image& im) { return LP::LabelOP_WeightedSum(im, 1e30f, im, 0.0f, im); },
       {32767, -32768}},
      {"reindex-no-chain",
       {0, 1, 2, 9},
       [](Image& im) {
         // Both mappings apply to the original values, so the 1 becomes 2 and does not go on to 3.
         // The unlisted 9 becomes 0.
         std::vector<short> from = {1, 2}, to = {2, 3};
         return LP::LabelOP_ReIndexLabels(im, from, to);
       },
       {0, 2, 3, 0}},
      {"reindex-later-entry-wins",
       {1, 1, -32768, 32767},
       [](Image& im) {
         // 1 appears twice, and the later pair 1 -> 5 is the one applied. The short extremes map
         // like any other value.
         std::vector<short> from = {1, 1, -32768, 32767}, to = {4, 5, 6, 7};
         return LP::LabelOP_ReIndexLabels(im, from, to);
       },
       {5, 5, 6, 7}},
  };
  for (const RelabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Row<short>(c.in);
    // EXPECT rather than ASSERT, so a failing call still shows the values it left.
    EXPECT_TRUE(c.op(*image));
    EXPECT_EQ(Values(*image), c.out);
  }
}

// Each refusal must leave every image unchanged: an empty image, a null range pointer, grids of 3
// against 4 voxels with their exact messages, and from and to lists of different lengths.
TEST(LabelImageProcess, RefusalsLeaveImagesUnchanged) {
  Image empty;
  EXPECT_FALSE(LP::LabelOP_ChangeLabelValue(empty, 1, 2, 3));
  EXPECT_FALSE(LP::LabelOP_ChangeLabelValue(empty, 1, 2));
  auto a = Row<short>({7, 7, 7});
  EXPECT_FALSE(LP::LabelOP_ChangeLabelValue(*a, nullptr, 1));

  auto other = Row<short>({1, 1, 1, 1});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LP::LabelOP_BinerySubtract(*a, *other));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: labelop binery subtract, images should have same voxel and image dimension\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LP::LabelOP_WeightedSum(*a, 1, *a, 1, *other));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: labelop weighted sum, images should have same voxel and image dimension\n");
  EXPECT_EQ(Values(*a), (std::vector<short>{7, 7, 7}));
  EXPECT_EQ(Values(*other), (std::vector<short>{1, 1, 1, 1}));

  std::vector<short> from = {7}, to = {1, 2};
  EXPECT_FALSE(LP::LabelOP_ReIndexLabels(*a, from, to));
  EXPECT_EQ(Values(*a), (std::vector<short>{7, 7, 7}));
}

TEST(LabelImageProcess, ExtractLabelsListsEveryValueOnce) {
  auto image = Row<short>({3, -2, 3, 7});
  // The vector is prefilled so the test can show it is cleared first. The result holds each
  // distinct value once, in ascending order, and its size is returned.
  std::vector<short> labels = {99, 98};
  EXPECT_EQ(LP::LabelOP_ExtractLabelsIntoVector(*image, labels), 3);
  EXPECT_EQ(labels, (std::vector<short>{-2, 3, 7}));
  auto extremes = Row<short>({32767, -32768});
  EXPECT_EQ(LP::LabelOP_ExtractLabelsIntoVector(*extremes, labels), 2);
  EXPECT_EQ(labels, (std::vector<short>{-32768, 32767}));
  Image empty;
  EXPECT_EQ(LP::LabelOP_ExtractLabelsIntoVector(empty, labels), 0);
  EXPECT_TRUE(labels.empty());
}

TEST(LabelImageProcess, MeanAndDeviationOnMaskAndLabel) {
  float mean = -5, stdev = -5;
  auto image = Row<short>({1, 3});
  // With no mask and no label, both voxels count. The mean of 1 and 3 is 2, and the deviation
  // divides by n - 1: (1 + 1) / 1 = 2 gives sqrt(2).
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, image.get(), nullptr, nullptr, 0), 2);
  EXPECT_FLOAT_EQ(mean, 2.0f);
  EXPECT_NEAR(stdev, 1.4142135f, 1e-6);

  // Mask and label select voxels 1, 3 and 4 of (10, 20, 30, 40, 60).
  auto values = Row<short>({10, 20, 30, 40, 60});
  // Only voxels with a non-zero mask and label 5 count: 20, 40 and 60. The mean is 40 and the
  // variance (400 + 0 + 400) / 2 = 400, so the deviation is 20.
  auto mask = Row<short>({1, 1, 0, 1, 1});
  auto label = Row<short>({0, 5, 5, 5, 5});
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, values.get(), mask.get(), label.get(), 5),
            3);
  EXPECT_FLOAT_EQ(mean, 40.0f);
  EXPECT_FLOAT_EQ(stdev, 20.0f);

  // One voxel: counted, outputs untouched.
  mean = -5;
  // Only voxel 0 holds label 0, so the count is 1, and the outputs stay as set here because a
  // deviation over n - 1 needs two voxels.
  stdev = -6;
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, values.get(), nullptr, label.get(), 0),
            1);
  EXPECT_EQ(mean, -5.0f);
  EXPECT_EQ(stdev, -6.0f);

  auto wrongGrid = Row<short>({1, 1, 1});
  Image empty;
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, &empty, nullptr, nullptr, 0), -1);
  const Image* wrong = wrongGrid.get();
  // A three-voxel mask or label against the five-voxel values image counts as a failure, returning
  // -1 and leaving mean and stdev untouched.
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, values.get(), wrong, nullptr, 0), -1);
  EXPECT_EQ(LP::ImageOP_ComputeMeanStdOfImageOnMaskAndLabelImage(mean, stdev, values.get(), nullptr, wrong, 0), -1);
  EXPECT_EQ(mean, -5.0f);
  EXPECT_EQ(stdev, -6.0f);
}

TEST(LabelImageProcess, ProbabilityConversions) {
  struct Case {
    float prob;
    float scale;
    short stored;
  };
  // The stored value is prob times scale, rounded to nearest with halves away from zero: 456.7 ->
  // 457, 1.5 -> 2, -1.5 -> -2. It saturates at the short limits (50000 -> 32767), and NaN stores
  // 0.
  const Case cases[] = {{0.4567f, 1000, 457}, {0.25f, 1000, 250},     {0.75f, 2, 2},
                        {-0.75f, 2, -2},      {50.0f, 1000, 32767},   {-50.0f, 1000, -32768},
                        {std::numeric_limits<float>::quiet_NaN(), 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prob);
    auto prob = Row<float>({c.prob, 0.0f});
    Image out;
    // out starts empty and must be created on the probability image's grid.
    ASSERT_TRUE(LP::ImageOP_ConvertFloatProbImage2ShortImage(prob.get(), &out, c.scale));
    EXPECT_TRUE(out.GetImageInfo()->SameDimSizeSpacingAs(prob->GetImageInfo()));
    EXPECT_EQ(out.GetImageData(0), c.stored);
  }

  // Round trip with scale 1000 gives multiples of 0.001.
  auto prob = Row<float>({0.0f, 0.1234f, 0.5f, 1.0f});
  Image stored;
  FImage back;
  // 0.1234 * 1000 = 123.4 stores 123, which converts back to 0.123, so precision is lost below 1 /
  // scale.
  ASSERT_TRUE(LP::ImageOP_ConvertFloatProbImage2ShortImage(prob.get(), &stored, 1000));
  ASSERT_TRUE(LP::ImageOP_ConvertShortProbImage2FloatImage(&stored, &back, 1000));
  EXPECT_EQ(Values(back), (std::vector<float>{0.0f, 123.0f / 1000, 0.5f, 1.0f}));

  auto untouched = Row<short>({4, 4});
  // Scales of 0.5 and NaN are refused, as are null images, and untouched keeps its {4, 4}.
  EXPECT_FALSE(LP::ImageOP_ConvertFloatProbImage2ShortImage(prob.get(), untouched.get(), 0.5f));
  EXPECT_FALSE(LP::ImageOP_ConvertFloatProbImage2ShortImage(prob.get(), untouched.get(),
                                                             std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(LP::ImageOP_ConvertFloatProbImage2ShortImage(nullptr, untouched.get(), 1000));
  EXPECT_FALSE(LP::ImageOP_ConvertFloatProbImage2ShortImage(prob.get(), nullptr, 1000));
  EXPECT_FALSE(LP::ImageOP_ConvertShortProbImage2FloatImage(untouched.get(), &back, 0.5f));
  EXPECT_FALSE(LP::ImageOP_ConvertShortProbImage2FloatImage(nullptr, &back, 1000));
  EXPECT_EQ(Values(*untouched), (std::vector<short>{4, 4}));
  // back still has the four voxels of the round trip, so the refused conversion did not resize it.
  EXPECT_EQ(back.GetNumberOfPixels(), 4);
}

}  // namespace
