// Resampling through transformations, resizing and the storing rules of the
// interpolation models; the head image resampled through its known map.

#include "kvrImageModelingBaseT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrImageprocTestImages.h"
#include "kvrTransformMatrix.h"

namespace {

using LinearShort = kvrImageModelingLinearT<short, float>;
using LinearFloat = kvrImageModelingLinearT<float, float>;

// A translation by (dx, dy, dz); without an inverse when `invertible` is off
// (its inverse mapping then reports and writes nothing).
class Shift : public kvrTransformBase {
 public:
  Shift(float dx, float dy, float dz, bool invertible = true) : d_{dx, dy, dz}, invertible_(invertible) {
    // The translation acts on three axes; the fourth component passes through unchanged.
    SetDimension(3);
  }
  void TransformWorldToWorld(const float* in, float* out) const override {
    for (int i = 0; i < 3; ++i) out[i] = in[i] + d_[i];
    out[3] = in[3];
  }
  // Without an inverse the base class's inverse mapping is used, which reports and writes nothing;
  // this is how the failure case below is built.
  void InverseTransformWorld(const float* in, float* out) const override {
    if (!invertible_) {
      kvrTransformBase::InverseTransformWorld(in, out);
      return;
    }
    for (int i = 0; i < 3; ++i) out[i] = in[i] - d_[i];
    out[3] = in[3];
  }
  bool SetTransformIdentity() override {
    d_[0] = d_[1] = d_[2] = 0.0f;
    return true;
  }
  int GetNoParameters() const override { return 3; }
  // Out-of-range indices read as 0 and refuse writes.
  float GetParameters(int i) const override { return (i >= 0 && i < 3) ? d_[i] : 0.0f; }
  bool SetParameterValue(int i, float v) override {
    if (i < 0 || i >= 3) return false;
    d_[i] = v;
    return true;
  }

 private:
  float d_[3];
  bool invertible_;
};

// A single row with unit spacing in a 2-D image, so voxel i lies at world x = offsetX + i. The
// outside-rule cases below are written on that basis.
std::unique_ptr<kvrImageDataT<short>> Row(const std::vector<short>& values, float offsetX = 0.0f) {
  const int size[4] = {static_cast<int>(values.size()), 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  kvrtest::Placement place;
  place.offset[0] = offsetX;
  auto image = kvrtest::MakeImage<short>(2, size, spacing, place);
  for (size_t i = 0; i < values.size(); ++i) image->SetImageData(static_cast<int>(i), values[i]);
  return image;
}

std::vector<short> Values(const kvrImageDataT<short>& image) {
  std::vector<short> v;
  // Voxels in storage order, so whole images can be compared with one EXPECT_EQ.
  for (int i = 0; i < image.GetNumberOfPixels(); ++i) v.push_back(image.GetImageData(i));
  return v;
}

// ---- the head image through its known map ---------------------------------------


TEST(Resampling, MovedHeadResampledThroughItsKnownMapGivesBackTheHead) {
  const std::string dir = std::string(KVR_DATA_DIR) + "/head3d/";
  kvrImageDataT<short> target, source;
  ASSERT_TRUE(kvr::OpenImage(&target, dir + "t1.nii.gz"));
  ASSERT_TRUE(kvr::OpenImage(&source, dir + "t1_moved.nii.gz"));
  float m[16];
  ASSERT_TRUE(kvrtest::ReadMatrix(dir + "t1_moved.truth.txt", m));
  kvrTransformMatrix map;
  // The known map is read as a 4 x 4 matrix and accepted within a 1e-5 tolerance.
  ASSERT_TRUE(map.SetTransformFromMatrix(m, nullptr, 1e-5f));

  LinearShort model;
  model.SetImage(&source);
  kvrImageDataT<short> out;
  ASSERT_TRUE(out.NewImage(target.GetImageInfo()));
  // Each voxel of the target grid is sampled from the moved head through the map.
  ASSERT_TRUE(model.BackwardTransformImage(&out, &map));
  kvrImageDataT<short> unmoved;
  ASSERT_TRUE(unmoved.NewImage(target.GetImageInfo()));
  // A null transformation resamples without any map; this serves as the baseline the mapped result
  // must clearly beat.
  ASSERT_TRUE(model.BackwardTransformImage(&unmoved, nullptr));

  // Over the head (target above a tenth of its range).
  const float hi = target.GetPixelGreyscaleMax(), lo = target.GetPixelGreyscaleMin();
  double sum = 0.0, sumUnmoved = 0.0;
  long count = 0;
  for (int i = 0; i < target.GetNumberOfPixels(); ++i) {
    const float t = target.GetImageData(i);
    // Only voxels above the lowest tenth of the target's range count, so the large background does
    // not dilute the error.
    if (t <= lo + 0.1f * (hi - lo)) continue;
    sum += std::fabs(out.GetImageData(i) - t);
    sumUnmoved += std::fabs(unmoved.GetImageData(i) - t);
    ++count;
  }
  ASSERT_GT(count, 10000);
  const double mad = sum / count, madUnmoved = sumUnmoved / count;
  EXPECT_LT(mad, 0.04 * (hi - lo)) << "mean absolute difference " << mad;
  // The mapped error must be under 4% of the range and at least three times smaller than the
  // unmapped one.
  EXPECT_LT(mad * 3.0, madUnmoved) << "the map matters: " << mad << " vs " << madUnmoved;

  // Through the inverse map the other way round: the head onto the moved grid.
  LinearShort headModel;
  headModel.SetImage(&target);
  kvrImageDataT<short> moved;
  ASSERT_TRUE(moved.NewImage(source.GetImageInfo()));
  // The forward form takes the map's inverse to carry the head onto the moved grid; the same
  // bounds apply, measured against the moved image.
  ASSERT_TRUE(headModel.FowardTransformImageUsingInverse(&moved, &map));
  double sumMoved = 0.0;
  long countMoved = 0;
  for (int i = 0; i < source.GetNumberOfPixels(); ++i) {
    const float s = source.GetImageData(i);
    if (s <= lo + 0.1f * (hi - lo)) continue;
    sumMoved += std::fabs(moved.GetImageData(i) - s);
    ++countMoved;
  }
  ASSERT_GT(countMoved, 10000);
  EXPECT_LT(sumMoved / countMoved, 0.04 * (hi - lo));
}

// A linear model of a derived class: it samples exactly as the linear model but
// resamples through the virtual operations, voxel by voxel.
template <class T>
class VirtualPathLinear : public kvrImageModelingLinearT<T, float> {};

// The linear model resamples through one direct view of its image; every form
// gives the voxels of the virtual path to the last bit, for 16-bit and float
// images, on the target grid and on an oblique finer grid reaching beyond the
// source (background, nearest-border and mirror values).
TEST(Resampling, LinearDirectPathEqualsTheVirtualPath) {
  const std::string dir = std::string(KVR_DATA_DIR) + "/head3d/";
  kvrImageDataT<short> target, source;
  ASSERT_TRUE(kvr::OpenImage(&target, dir + "t1.nii.gz"));
  ASSERT_TRUE(kvr::OpenImage(&source, dir + "t1_moved.nii.gz"));
  // Negative voxels, so the background is the smallest voxel.
  for (int i = 0; i < source.GetNumberOfPixels(); ++i)
    source.SetImageData(i, static_cast<short>(source.GetImageData(i) - 40));
  kvrImageDataT<float> sourceFloat;
  ASSERT_TRUE(sourceFloat.NewImage(source.GetImageInfo()));
  for (int i = 0; i < source.GetNumberOfPixels(); ++i)
    sourceFloat.SetImageData(i, 0.37f * static_cast<float>(source.GetImageData(i)));
  float m[16];
  ASSERT_TRUE(kvrtest::ReadMatrix(dir + "t1_moved.truth.txt", m));
  kvrTransformMatrix map;
  ASSERT_TRUE(map.SetTransformFromMatrix(m, nullptr, 1e-5f));

  // Same orientation frame as the target, but with other sizes and spacings and two changed
  // orientation fields, followed by the UpdateOrientationInfo call. Parts of this grid fall
  // outside the source.
  kvrImageInfo oblique = *target.GetImageInfo();
  oblique.iSize[0] = 70;
  oblique.iSize[1] = 90;
  oblique.iSize[2] = 40;
  oblique.fSpacing[0] = 1.7f;
  oblique.fSpacing[1] = 1.3f;
  oblique.fSpacing[2] = 2.9f;
  oblique.fQd = 0.2f;
  oblique.fQx = -40.0f;
  oblique.UpdateOrientationInfo(-2);

  enum Form { kBackward, kClosest, kMirror, kForward, kForwardClosest };
  const struct {
    const char* name;
    Form form;
  } forms[] = {{"BackwardTransformImage", kBackward},
               {"BackwardTransformImageClosest", kClosest},
               {"BackwardTransformImageMirrorOutlier", kMirror},
               {"FowardTransformImageUsingInverse", kForward},
               {"FowardTransformImageUsingInverseClosest", kForwardClosest}};
  // A generic lambda, so one dispatch serves the short and the float models alike.
  auto run = [](const auto& model, auto* out, Form form, const kvrTransformBase* t) {
    switch (form) {
      case kBackward: return model.BackwardTransformImage(out, t);
      case kClosest: return model.BackwardTransformImageClosest(out, t);
      case kMirror: return model.BackwardTransformImageMirrorOutlier(out, t);
      case kForward: return model.FowardTransformImageUsingInverse(out, t);
      default: return model.FowardTransformImageUsingInverseClosest(out, t);
    }
  };
  const kvrImageInfo* grids[] = {target.GetImageInfo(), &oblique};
  for (const auto& f : forms)
    for (const kvrImageInfo* grid : grids)
      for (const kvrTransformBase* t : {static_cast<const kvrTransformBase*>(&map),
                                        static_cast<const kvrTransformBase*>(nullptr)}) {
        SCOPED_TRACE(std::string(f.name) + (grid == &oblique ? " oblique grid" : " target grid") +
                     (t ? " through the map" : " without a map"));
        LinearShort direct;
        VirtualPathLinear<short> virtualPath;
        direct.SetImage(&source);
        virtualPath.SetImage(&source);
        kvrImageDataT<short> a, b;
        ASSERT_TRUE(a.NewImage(grid));
        ASSERT_TRUE(b.NewImage(grid));
        ASSERT_TRUE(run(direct, &a, f.form, t));
        ASSERT_TRUE(run(virtualPath, &b, f.form, t));
        // Short results must match voxel for voxel.
        ASSERT_EQ(Values(a), Values(b));

        LinearFloat directFloat;
        VirtualPathLinear<float> virtualFloat;
        directFloat.SetImage(&sourceFloat);
        virtualFloat.SetImage(&sourceFloat);
        kvrImageDataT<float> c, d;
        ASSERT_TRUE(c.NewImage(grid));
        ASSERT_TRUE(d.NewImage(grid));
        ASSERT_TRUE(run(directFloat, &c, f.form, t));
        ASSERT_TRUE(run(virtualFloat, &d, f.form, t));
        // Float results are compared exactly, not within a tolerance.
        for (int i = 0; i < c.GetNumberOfPixels(); ++i)
          ASSERT_EQ(c.GetImageData(i), d.GetImageData(i)) << "voxel " << i;
      }
}

// ---- outside rules of the single-transformation forms ------------------------------

TEST(Resampling, OutsideRulesOfEachForm) {
  // Source voxels at x = 0..3; the output covers x = -2..5.
  const std::vector<short> grow = {0, 0, 0, 0, 0, 0, 0, 0};
  // Output voxels sit at world x = -2 to 5 and source voxels at 0 to 3. The first two and last two
  // outputs lie outside the source.
  const struct {
    const char* what;
    std::vector<short> source;
    int form;  // 0 background, 1 mirror, 2 closest, 3 forward background, 4 forward closest
    float shift;
    std::vector<short> expected;
  } cases[] = {
      {"background 0 for a non-negative source", {5, 10, 20, 30}, 0, 0.0f, {0, 0, 5, 10, 20, 30, 0, 0}},
      {"background is the negative minimum", {-100, 10, -5, 30}, 0, 0.0f, {-100, -100, -100, 10, -5, 30, -100, -100}},
      {"mirror", {5, 10, 20, 30}, 1, 0.0f, {20, 10, 5, 10, 20, 30, 20, 10}},
      {"closest", {5, 10, 20, 30}, 2, 0.0f, {5, 5, 5, 10, 20, 30, 30, 30}},
      {"backward shift", {5, 10, 20, 30}, 0, 1.0f, {0, 5, 10, 20, 30, 0, 0, 0}},
      {"forward through the inverse", {5, 10, 20, 30}, 3, 1.0f, {0, 0, 0, 5, 10, 20, 30, 0}},
      {"forward closest", {5, 10, 20, 30}, 4, -1.0f, {5, 5, 10, 20, 30, 30, 30, 30}},
      {"half-voxel shift rounds halves away from zero", {5, 10, 21, -30}, 2, 0.5f, {5, 5, 8, 16, -5, -30, -30, -30}},
  };
  // The half-voxel case traced: output x samples source x + 0.5. Output 0 (x = 0.5) gives (5 + 10)
  // / 2 = 7.5, stored as 8; output 2 (x = 2.5) gives (21 - 30) / 2 = -4.5, stored as -5, since
  // halves round away from zero. Points outside take the nearest border value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = Row(c.source);
    auto output = Row(grow, -2.0f);
    LinearShort model;
    model.SetImage(source.get());
    Shift shift(c.shift, 0, 0);
    // A zero shift passes a null transformation, which resamples as the identity.
    const kvrTransformBase* t = c.shift != 0.0f ? &shift : nullptr;
    bool ok = false;
    switch (c.form) {
      case 0: ok = model.BackwardTransformImage(output.get(), t); break;
      case 1: ok = model.BackwardTransformImageMirrorOutlier(output.get(), t); break;
      case 2: ok = model.BackwardTransformImageClosest(output.get(), t); break;
      case 3: ok = model.FowardTransformImageUsingInverse(output.get(), t); break;
      case 4: ok = model.FowardTransformImageUsingInverseClosest(output.get(), t); break;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(Values(*output), c.expected);
  }
}

TEST(Resampling, IdentityOnTheSameGridReproducesEveryVoxel) {
  const int size[4] = {5, 4, 3, 1};
  const float spacing[4] = {1.5f, 1.0f, 2.5f, 1.0f};
  kvrtest::Placement place;
  place.angleDeg = 20.0f;
  place.offset[1] = 8.0f;
  auto source = kvrtest::MakeImage<short>(3, size, spacing, place);
  // Values include negatives; with a null transformation on the same rotated grid every voxel must
  // come back exactly.
  kvrtest::Fill<short>(source.get(), [](int x, int y, int z, int) { return (x * 37 + y * 11 - z * 53) % 97 - 40; });
  auto output = kvrtest::MakeImage<short>(3, size, spacing, place);
  LinearShort model;
  model.SetImage(source.get());
  ASSERT_TRUE(model.BackwardTransformImage(output.get(), nullptr));
  EXPECT_EQ(Values(*output), Values(*source));
}

TEST(Resampling, StoringRuleFollowsTheBoundImageCode) {
  // One output voxel at source position 0.7 (or 0.5).
  const struct {
    const char* what;
    std::vector<short> source;
    unsigned short code;
    float at;
    short expected;
  } cases[] = {
      {"integer code rounds", {12, 13}, KVR_TYPE_SHORT, 0.7f, 13},
      {"integer code rounds negative halves away", {-4, -5}, KVR_TYPE_SHORT, 0.5f, -5},
      {"float code truncates", {12, 13}, KVR_TYPE_FLOAT, 0.7f, 12},
      {"float code truncates toward zero", {-12, -13}, KVR_TYPE_FLOAT, 0.7f, -12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = Row(c.source);
    source->SetDataType(c.code);
    // The output's single voxel sits at world x = at. The source's data code chooses the storing
    // rule, even though the output's code is set to short. For example, 12 * 0.3 + 13 * 0.7 = 12.7
    // rounds to 13 but truncates to 12.
    auto output = Row({0}, c.at);
    output->SetDataType(KVR_TYPE_SHORT);
    LinearShort model;
    model.SetImage(source.get());
    ASSERT_TRUE(model.BackwardTransformImageClosest(output.get(), nullptr));
    EXPECT_EQ(output->GetImageData(0), c.expected);
  }
  // Float pixels with an integer code hold whole numbers.
  const int size[4] = {2, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  const struct {
    float a, b, at, expected;
  } floats[] = {{10.0f, 11.0f, 0.4f, 10.0f}, {-2.0f, -3.0f, 0.5f, -3.0f}};
  for (const auto& f : floats) {
    auto source = kvrtest::MakeImage<float>(2, size, spacing);
    source->SetImageData(0, f.a);
    source->SetImageData(1, f.b);
    source->SetDataType(KVR_TYPE_SHORT);
    kvrtest::Placement place;
    place.offset[0] = f.at;
    const int one[4] = {1, 1, 1, 1};
    auto output = kvrtest::MakeImage<float>(2, one, spacing, place);
    LinearFloat model;
    model.SetImage(source.get());
    ASSERT_TRUE(model.BackwardTransformImageClosest(output.get(), nullptr));
    EXPECT_EQ(output->GetImageData(0), f.expected);
  }
}

TEST(Resampling, MissingOutputsAndUnmappablePointsFail) {
  auto source = Row({1, 2, 3});
  LinearShort model;
  model.SetImage(source.get());
  kvrImageDataT<short> empty;
  EXPECT_FALSE(model.BackwardTransformImage(nullptr, nullptr));
  EXPECT_FALSE(model.BackwardTransformImage(&empty, nullptr));
  // A null output, an image with no voxels and an empty list all fail.
  EXPECT_FALSE(model.BackwardTransformImageByList(&empty, nullptr, 0, true, 0));

  // A transformation without an inverse: one failure, not one per voxel.
  const int size[4] = {10, 10, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto output = kvrtest::MakeImage<short>(2, size, spacing);
  Shift noInverse(1, 0, 0, false);
  testing::internal::CaptureStderr();
  // Both forward forms fail when the inverse cannot map. Across the two calls the output holds 2
  // to 4 error lines, not one per each of the 100 voxels.
  EXPECT_FALSE(model.FowardTransformImageUsingInverse(output.get(), &noInverse));
  EXPECT_FALSE(model.FowardTransformImageUsingInverseClosest(output.get(), &noInverse));
  const std::string err = testing::internal::GetCapturedStderr();
  int lines = 0;
  for (size_t p = err.find("error"); p != std::string::npos; p = err.find("error", p + 1)) ++lines;
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 4) << err;
  EXPECT_NE(err.find("error: FowardTransformImageUsingInverse: the transformation cannot map"), std::string::npos);

  // No image bound.
  LinearShort unbound;
  testing::internal::CaptureStderr();
  // Resampling with no image bound fails and writes an error.
  EXPECT_FALSE(unbound.BackwardTransformImage(output.get(), nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}

TEST(Resampling, ThroughAListOfTransformations) {
  const std::vector<short> zeros = {0, 0, 0, 0, 0, 0, 0, 0};
  Shift one(1, 0, 0), two(2, 0, 0);
  // The null entry in the middle of the chain acts as the identity, so the list shifts by 1 + 2 =
  // 3 in total.
  const kvrTransformBase* chain[] = {&one, nullptr, &two};
  const struct {
    const char* what;
    const kvrTransformBase* const* list;
    int count;
    bool useBackground;
    unsigned short outputCode;
    std::vector<short> source;
    float outputOffset;
    std::vector<short> expected;
  } cases[] = {
      {"empty list is the identity, nearest outside", nullptr, 0, false, KVR_TYPE_SHORT, {5, 10, 20, 30}, -2.0f,
       {5, 5, 5, 10, 20, 30, 30, 30}},
      {"chain with a null entry, background outside", chain, 3, true, KVR_TYPE_SHORT, {5, 10, 20, 30}, -5.0f,
       {-1, -1, 5, 10, 20, 30, -1, -1}},
      {"integer output code rounds halves away", nullptr, 0, true, KVR_TYPE_SHORT, {-4, -5, -6, -7}, -1.5f,
       {-1, -1, -5, -6, -7, -1, -1, -1}},
      {"float output code truncates", nullptr, 0, true, KVR_TYPE_FLOAT, {-4, -5, -6, -7}, -1.5f,
       {-1, -1, -4, -5, -6, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = Row(c.source);
    source->SetDataType(KVR_TYPE_FLOAT);  // the output's code decides here
    auto output = Row(zeros, c.outputOffset);
    // At offset -1.5, output x = 0.5 samples (-4 - 5) / 2 = -4.5: an integer output code stores
    // -5, a float code truncates it to -4.
    output->SetDataType(c.outputCode);
    LinearShort model;
    model.SetImage(source.get());
    ASSERT_TRUE(model.BackwardTransformImageByList(output.get(), c.list, c.count, c.useBackground, -1));
    EXPECT_EQ(Values(*output), c.expected);
  }
}

// ---- resizing --------------------------------------------------------------------

TEST(Resizing, SizeAndSpacingKeepTheFirstVoxelAndSampleLinearly) {
  const int size[4] = {5, 4, 1, 1};
  const float spacing[4] = {2.0f, 3.0f, 1.0f, 1.0f};
  kvrtest::Placement place;
  place.offset[0] = 10.0f;
  place.offset[1] = -4.0f;
  auto image = kvrtest::MakeImage<float>(2, size, spacing, place);
  // Spacings of 2 and 3 mm turn 4 per voxel on x and -6 per voxel on y into 2 and -2 per mm.
  kvrtest::Fill<float>(image.get(), [](int x, int y, int, int) { return 4.0 * x - 6.0 * y; });  // 2 per mm on x, -2 on y
  LinearFloat model;
  model.SetImage(image.get());

  const float* before = image->GetImageData();
  // Resizing to the current grid keeps the very same pixel buffer.
  EXPECT_TRUE(model.ResizeImage(size, spacing));
  EXPECT_EQ(image->GetImageData(), before) << "nothing changes for the current grid";

  const float half[4] = {1.0f, 1.5f, 1.0f, 1.0f};
  // Given only a spacing, the extent is kept: x gives (5 - 1) * 2 / 1 + 1 = 9 voxels and y gives
  // (4 - 1) * 3 / 1.5 + 1 = 7. The first voxel stays at world (10, -4).
  ASSERT_TRUE(model.ResizeImage(half));
  EXPECT_EQ(image->GetImageSize()[0], 9);
  EXPECT_EQ(image->GetImageSize()[1], 7);
  EXPECT_EQ(image->GetImageSize()[2], 1);
  EXPECT_FLOAT_EQ(image->GetImageSpacing()[1], 1.5f);
  float first[4] = {0, 0, 0, 0};
  image->ImageToWorld(first);
  EXPECT_FLOAT_EQ(first[0], 10.0f);
  EXPECT_FLOAT_EQ(first[1], -4.0f);
  // New voxel (x, y) lies x mm and 1.5y mm from the first voxel, so linear sampling gives 2x - 2 *
  // 1.5y = 2x - 3y.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_NEAR(kvrtest::At(image.get(), x, y), 2.0f * x - 3.0f * y, 1e-4) << x << "," << y;

  // A grid reaching beyond the old extent takes the border values there.
  const int bigger[4] = {12, 7, 1, 1};
  // Twelve voxels reach past the old last x (index 8); there the border value at index 8 is used.
  ASSERT_TRUE(model.ResizeImage(bigger, half));
  EXPECT_NEAR(kvrtest::At(image.get(), 11, 6), 2.0f * 8 - 3.0f * 6, 1e-4);
}

TEST(Resizing, RefusedGrids) {
  const int size[4] = {4, 4, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<short>(2, size, spacing);
  kvrtest::Fill<short>(image.get(), [](int x, int y, int, int) { return x + 4 * y; });
  LinearShort model;
  model.SetImage(image.get());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    int size[4];
    float spacing[4];
  } cases[] = {{"zero size", {0, 4, 1, 1}, {1, 1, 1, 1}},
               {"zero spacing", {4, 4, 1, 1}, {0, 1, 1, 1}},
               {"NaN spacing", {4, 4, 1, 1}, {1, nan, 1, 1}},
               {"too many voxels", {100000, 100000, 1, 1}, {1, 1, 1, 1}}};
  // Every refused grid writes an error and leaves the image's size and voxels as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(model.ResizeImage(c.size, c.spacing));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_EQ(image->GetImageSize()[0], 4);
    EXPECT_EQ(kvrtest::At(image.get(), 3, 3), 15);
  }
  testing::internal::CaptureStderr();
  const float zero[4] = {1, 0, 1, 1};
  EXPECT_FALSE(model.ResizeImage(zero));
  // A spacing of 1e-30 with the extent kept is refused, just like a zero spacing; their error text
  // is captured and dropped.
  const float tiny[4] = {1e-30f, 1, 1, 1};
  EXPECT_FALSE(model.ResizeImage(tiny));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(model.ResizeImage(static_cast<const kvrImageInfo*>(nullptr)));

  auto single = kvrtest::MakeImage<short>(2, std::vector<int>{1, 1, 1, 1}.data(), spacing);
  LinearShort singleModel;
  singleModel.SetImage(single.get());
  // A single-voxel image and a model with no image bound both refuse to resize.
  EXPECT_FALSE(singleModel.ResizeImage(size, spacing));
  LinearShort unbound;
  EXPECT_FALSE(unbound.ResizeImage(size, spacing));
}

TEST(Resizing, OntoAnotherRecord) {
  // Source x = 0..3 holding 10..40; the record's grid covers x = 2..6.
  for (const bool closest : {false, true}) {
    SCOPED_TRACE(closest ? "closest for outliers" : "background for outliers");
    auto image = Row({10, 20, 30, 40});
    auto grid = Row({0, 0, 0, 0, 0}, 2.0f);
    LinearShort model;
    model.SetImage(image.get());
    const kvrImageInfo* record = grid->GetImageInfo();
    // The image takes over the record's grid and orientation. Record voxels at x = 2 and 3 take 30
    // and 40; those beyond take the background 0, or the border value 40 in the closest form.
    ASSERT_TRUE(closest ? model.ResizeImageUsingClosestForOutliers(record) : model.ResizeImage(record));
    EXPECT_TRUE(image->GetImageInfo()->SameDimSizeSpacingAs(record));
    EXPECT_TRUE(image->GetImageInfo()->SameOrientationAs(record));
    const std::vector<short> expected =
        closest ? std::vector<short>{30, 40, 40, 40, 40} : std::vector<short>{30, 40, 0, 0, 0};
    EXPECT_EQ(Values(*image), expected);
    // Onto its own grid: nothing changes.
    const short* before = image->GetImageData();
    // Resizing onto its own record keeps the pixel buffer.
    EXPECT_TRUE(model.ResizeImage(image->GetImageInfo()));
    EXPECT_EQ(image->GetImageData(), before);
  }
}

}  // namespace
