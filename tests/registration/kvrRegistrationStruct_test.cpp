// Registration record: defaults, ownership, checked storage and the per-level
// preparation of the images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrImageProcessGaussianT.h"
#include "kvrMetricBase.h"
#include "kvrMetricContainer.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformMatrix.h"

namespace {

// Remembers what it was given and counts destructions.
class RecordingMetric : public kvrMetricBase {
 public:
  // Counts its own destruction through the pointer when one is given. With nullptr it counts
  // nothing, for metrics the test does not track.
  explicit RecordingMetric(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~RecordingMetric() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  std::string GetMetricType() const override { return "_RECORDING_"; }
  // Reports a value of 0 and returns 0, so any preparation that asks for a value is unaffected.
  int GetValue(long double& value) override {
    value = 0;
    return 0;
  }
  // Counts calls and then forwards them to the base, so GetTestImage and GetRefImage report what
  // the record handed over.
  bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override {
    ++imageCalls;
    return kvrMetricBase::SetImage(test, ref);
  }
  // Keeps the mask pointers so tests can check which masks a pair received. The base class still
  // gets the call.
  bool SetMaskImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override {
    maskTest = test;
    maskRef = ref;
    return kvrMetricBase::SetMaskImage(test, ref);
  }
  int imageCalls = 0;
  kvrImageDataT<short>* maskTest = nullptr;
  kvrImageDataT<short>* maskRef = nullptr;

 private:
  int* destroyed_;
};

// A 3-D image with a deterministic pattern.
void MakeImage(kvrImageDataT<short>& image, int nx, int ny, int nz, float spacing, int seed) {
  // Pixel value (x * 37 + y * 11 * seed + z * 101 + seed * 7) % 500, so with seed 1 voxel (1, 0,
  // 0) holds 44. Values stay in 0..499, and different seeds give different images.
  const int size[3] = {nx, ny, nz};
  const float sp[3] = {spacing, spacing, spacing};
  kvrImageInfo geometry;
  ASSERT_TRUE(image.NewImage(3, size, sp, &geometry));
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        image.SetPixelByGreyscale(x, y, z, 0, static_cast<short>((x * 37 + y * 11 * seed + z * 101 + seed * 7) % 500));
}

// Heap version of MakeImage. The caller, usually a record field, takes ownership.
kvrImageDataT<short>* NewImage(int nx, int ny, int nz, float spacing, int seed) {
  auto* image = new kvrImageDataT<short>();
  MakeImage(*image, nx, ny, nz, spacing, seed);
  return image;
}

// Empty string when equal, else the first difference.
std::string Compare(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b) {
  // Returns "" for equal images. Otherwise it names the first differing size axis out of four, or
  // the first differing pixel index, so a failed EXPECT_EQ against "" shows where the images
  // differ.
  if (a.IsEmpty() || b.IsEmpty()) return "an image is empty";
  for (int i = 0; i < 4; ++i)
    if (a.GetImageSize()[i] != b.GetImageSize()[i]) return "sizes differ on axis " + std::to_string(i);
  const std::int64_t n = a.GetNumberOfPixels();
  for (std::int64_t k = 0; k < n; ++k)
    if (a.GetImageData()[k] != b.GetImageData()[k]) return "pixel " + std::to_string(k) + " differs";
  return "";
}

// Builds the expected smoothed image with the same Gaussian filter class, with sigmas per axis and
// 0 for t.
kvrImageDataT<short> Smoothed(kvrImageDataT<short>* input, float sx, float sy, float sz) {
  kvrImageDataT<short> out;
  const float sigma[4] = {sx, sy, sz, 0.0f};
  kvrImageProcessGaussianT<short, short> g;
  g.SetSigmas(sigma);
  g.SetImage(input, &out);
  EXPECT_TRUE(g.Evaluate());
  return out;
}

// Turns the global verbose output off for each test and restores the saved value afterwards, so
// other tests see it unchanged.
class QuietTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = glbVerboseOutput;
    glbVerboseOutput = 0;
  }
  void TearDown() override { glbVerboseOutput = saved_; }
  int saved_ = 1;
};

}  // namespace

// ---- defaults, ownership, checked storage -------------------------------------------

using RegistrationRecordTest = QuietTest;

// Initialisation keeps iDimension but resets the per-level arrays, so the step length of 9 at
// level 4 goes back to 1.
TEST_F(RegistrationRecordTest, DefaultsAfterInit) {
  auto record = std::make_unique<kvrRegistrationStruct>();
  record->iDimension = 7;
  record->fStepLength[4] = 9.0f;
  record->InitRegistrationStruct();
  EXPECT_EQ(record->iDimension, 7);
  for (int level = 0; level < kvr::REG_MAX_LEVELS; ++level) {
    for (int axis = 0; axis < 4; ++axis) EXPECT_FLOAT_EQ(record->fSampling[level][axis], 3.0f);
    EXPECT_FLOAT_EQ(record->fStepLength[level], 1.0f);
    EXPECT_FLOAT_EQ(record->fRegularRate[level], 1.0f);
    EXPECT_EQ(record->iLineSearch[level], 0);
    EXPECT_EQ(record->iSteps[level], 50);
    EXPECT_EQ(record->iNormaliseLocalMagnitude[level], -1);
    EXPECT_FLOAT_EQ(record->fSmoothTest[level], 0.0f);
  }
  for (int k = 0; k < kvr::REG_MAX_METRICS; ++k) {
    EXPECT_EQ(record->stMetricContainer.pMetrics[k], nullptr);
    EXPECT_FLOAT_EQ(record->stMetricContainer.fMetricWeights[k], 1.0f);
  }
  EXPECT_EQ(record->iPreType, 11);
  EXPECT_TRUE(record->bSaveImage);
  EXPECT_TRUE(record->bDiffeomorphic);
  EXPECT_EQ(record->stMetricContainer.iIntensityRangeMode, 1);
  EXPECT_FLOAT_EQ(record->stFFDReg.fFFDPerLevel[0], 0.0f);
  EXPECT_FLOAT_EQ(record->stFFDReg.fFFDPerLevel[1], 1.0e20f);
  EXPECT_EQ(record->pMetricContainer, nullptr);
  EXPECT_EQ(record->pTransform, nullptr);
  EXPECT_EQ(record->GetMetricContainer(), nullptr);
}

// The region of interest counts as active when any of the x, y or z entries of iRoiFrom or iRoiTo
// is non-zero, including negative ones. The t entries are ignored.
TEST_F(RegistrationRecordTest, RegionOfInterestIsActiveOnlyWithANonZeroSpatialEntry) {
  struct Case { int from[4]; int to[4]; bool active; };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {{0, 0, 0, 5}, {0, 0, 0, 7}, false},  // t entries alone do not count
      {{0, 0, 0, 0}, {10, 0, 0, 0}, true},
      {{0, 0, -3, 0}, {0, 0, 0, 0}, true},
      {{0, 2, 0, 0}, {0, 0, 0, 0}, true},
  };
  auto record = std::make_unique<kvrRegistrationStruct>();
  record->InitRegistrationStruct();
  EXPECT_FALSE(record->IsRoiActive());
  for (const Case& c : cases) {
    std::copy(c.from, c.from + 4, record->iRoiFrom);
    std::copy(c.to, c.to + 4, record->iRoiTo);
    EXPECT_EQ(record->IsRoiActive(), c.active) << c.from[0] << c.from[1] << c.from[2] << " " << c.to[0];
  }
}

// The cases show that one non-positive spatial entry makes all three spatial samplings 2, even a
// valid 2.5. Positive entries pass through unchanged, and t is always kept.
TEST_F(RegistrationRecordTest, RegriddingSampling) {
  struct Case {
    float in[4];
    float out[4];
  };
  const Case cases[] = {{{2.5f, 0, 4, 7}, {2, 2, 2, 7}},
                        {{1, 1, 1, 5}, {1, 1, 1, 5}},
                        {{0, 3, 3, 1}, {2, 2, 2, 1}}};
  for (const Case& c : cases) {
    auto record = std::make_unique<kvrRegistrationStruct>();
    std::copy(c.in, c.in + 4, record->fRegriddingSampling);
    const float* s = record->GetRegriddingSamplingWorld();
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(s[i], c.out[i]) << i;
  }
}

// The metric in slot 0 is also the container pointer but is destroyed only once, so the count
// after freeing is 2. A second free is harmless, and slot 9 is released by the record's
// destruction, making 3.
TEST_F(RegistrationRecordTest, FreeReleasesEachOwnedObjectOnce) {
  int destroyed = 0;
  {
    auto record = std::make_unique<kvrRegistrationStruct>();
    record->FreeRegistrationStruct();  // fresh record: nothing to release
    auto* main = new RecordingMetric(&destroyed);
    record->stMetricContainer.pMetrics[0] = main;
    record->stMetricContainer.pMetrics[4] = new RecordingMetric(&destroyed);
    record->pMetricContainer = main;  // one object in two fields
    record->pTransform = new kvrTransformMatrix();
    record->pTransformDifferential = new kvrTransformMatrix();
    record->pImageTestCopy = NewImage(4, 4, 4, 1.0f, 1);
    record->stLocalAffineReg.pImageLocalRegionsWork = new kvrImageDataT<short>[3];
    record->FreeRegistrationStruct();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(record->pMetricContainer, nullptr);
    EXPECT_EQ(record->stMetricContainer.pMetrics[0], nullptr);
    EXPECT_EQ(record->pTransform, nullptr);
    EXPECT_EQ(record->pImageTestCopy, nullptr);
    record->FreeRegistrationStruct();
    // What is still held when the record goes is released with it.
    record->stMetricContainer.pMetrics[9] = new RecordingMetric(&destroyed);
  }
  EXPECT_EQ(destroyed, 3);
}

// Out-of-range indices are refused with an error line and store nothing. Level 20 is refused and
// 19 accepted, and a sampling count of 5 is too many. Metric slot 10, other-metric weight 0 and
// other-image index 0 are refused.
TEST_F(RegistrationRecordTest, CheckedStorageRefusesIndicesBeyondTheCapacity) {
  auto record = std::make_unique<kvrRegistrationStruct>();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvrRegistrationStruct::SetLevelValue(record->fStepLength, 20, 5.0f));
  EXPECT_FALSE(kvrRegistrationStruct::SetLevelValue(record->iSteps, -1, 5));
  const float sub[4] = {1, 2, 3, 4};
  EXPECT_FALSE(record->SetLevelSampling(20, sub, 3));
  EXPECT_FALSE(record->SetLevelSampling(0, sub, 5));
  int destroyed = 0;
  RecordingMetric outside(&destroyed);
  EXPECT_FALSE(record->ReplaceMetric(10, &outside));
  EXPECT_FALSE(record->ReplaceMetric(-1, &outside));
  EXPECT_FALSE(record->SetMetricWeight(10, 2.0f));
  EXPECT_FALSE(record->SetOtherMetricWeight(0, 2.0f));
  EXPECT_FALSE(record->SetOtherMetricWeight(10, 2.0f));
  EXPECT_FALSE(record->SetNoOfOtherMetrics(10));
  EXPECT_FALSE(record->SetNoOfOtherMetrics(-1));
  EXPECT_EQ(record->GetOtherImage(KVR_OTHER_TEST, 0), nullptr);
  EXPECT_EQ(record->GetOtherImage(KVR_OTHER_REF_MASK, 10, true), nullptr);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("error: ", 0), 0u);
  EXPECT_EQ(destroyed, 0);
  for (int level = 0; level < kvr::REG_MAX_LEVELS; ++level) {
    EXPECT_FLOAT_EQ(record->fStepLength[level], 1.0f);
    EXPECT_EQ(record->iSteps[level], 50);
    EXPECT_FLOAT_EQ(record->fSampling[level][3], 3.0f);
  }
  for (int k = 0; k < kvr::REG_MAX_METRICS; ++k) EXPECT_EQ(record->stMetricContainer.pMetrics[k], nullptr);
  EXPECT_EQ(record->stMultiImage.iNoOfOtherMetrics, 0);

  // The last valid indices are accepted.
  EXPECT_TRUE(kvrRegistrationStruct::SetLevelValue(record->fStepLength, 19, 5.0f));
  EXPECT_FLOAT_EQ(record->fStepLength[19], 5.0f);
  EXPECT_TRUE(record->SetLevelSampling(19, sub, 4));
  EXPECT_FLOAT_EQ(record->fSampling[19][3], 4.0f);
  // Other-metric weight k is stored both in fOtherMetricWeights[k - 1] and in fMetricWeights[k],
  // so k = 9 writes [8] and [9].
  EXPECT_TRUE(record->SetOtherMetricWeight(9, 2.5f));
  EXPECT_FLOAT_EQ(record->stMultiImage.fOtherMetricWeights[8], 2.5f);
  EXPECT_FLOAT_EQ(record->stMetricContainer.fMetricWeights[9], 2.5f);
  EXPECT_TRUE(record->SetNoOfOtherMetrics(9));
  // Other-image index k maps to array element k - 1. The final true selects the pristine Copy
  // arrays.
  EXPECT_EQ(record->GetOtherImage(KVR_OTHER_TEST_MASK, 9), &record->stMultiImage.imageTestMaskOther[8]);
  EXPECT_EQ(record->GetOtherImage(KVR_OTHER_REF, 1, true), &record->stMultiImage.imageRefOtherCopy[0]);
}

// Replacing a metric with the same pointer keeps it. A different pointer destroys the old metric,
// and nullptr destroys the current one and leaves the slot empty.
TEST_F(RegistrationRecordTest, ReplaceMetricReleasesThePreviousOne) {
  int destroyed = 0;
  auto record = std::make_unique<kvrRegistrationStruct>();
  auto* first = new RecordingMetric(&destroyed);
  EXPECT_TRUE(record->ReplaceMetric(0, first));
  EXPECT_TRUE(record->ReplaceMetric(0, first));  // same object: kept
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(record->ReplaceMetric(0, new RecordingMetric(&destroyed)));
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(record->ReplaceMetric(0, nullptr));
  EXPECT_EQ(destroyed, 2);
}

// levels[i] starts as i. A count of 3 copies levels[2] = 2 into every later level, and a count of
// 6 keeps 0..5 and copies 5 onwards. A count of 0, or one equal to the capacity, leaves everything
// alone, and level 0 never changes.
TEST_F(RegistrationRecordTest, FillLevelsForward) {
  struct Case {
    int count;
    float level5;
    float level19;
  };
  const Case cases[] = {{3, 2.0f, 2.0f}, {0, 5.0f, 19.0f}, {20, 5.0f, 19.0f}, {6, 5.0f, 5.0f}};
  for (const Case& c : cases) {
    float levels[kvr::REG_MAX_LEVELS];
    for (int i = 0; i < kvr::REG_MAX_LEVELS; ++i) levels[i] = static_cast<float>(i);
    kvrRegistrationStruct::FillLevelsForward(levels, c.count);
    EXPECT_FLOAT_EQ(levels[5], c.level5) << c.count;
    EXPECT_FLOAT_EQ(levels[19], c.level19) << c.count;
    EXPECT_FLOAT_EQ(levels[0], 0.0f);
  }
}

// ---- per-level smoothing ---------------------------------------------------------------

TEST(SmoothingSigmas, AutomaticAndFixedWidths) {
  struct Case {
    float smoothing;
    float sampling;
    float spacing;
    int dimension;
    float sigma;
  };
  // A negative smoothing means automatic: sigma = sqrt(sampling^2 - spacing^2) / (3 x spacing) in
  // voxels. Sampling 4 on 1 mm gives sqrt(15) / 3, and 3 on 1.5 mm gives sqrt(3) / 3.
  const Case cases[] = {
      {-1.0f, 4.0f, 1.0f, 3, std::sqrt(15.0f) / 3.0f},  // automatic from the sampling
      {-5.0f, 4.0f, 1.0f, 3, std::sqrt(15.0f) / 3.0f},  // any negative value
      {-1.0f, 1.0f, 1.0f, 3, 0.0f},                     // sampling equal to the spacing
      {-1.0f, 0.5f, 1.0f, 3, 0.0f},                     // finer than the pixels
      {-1.0f, 3.0f, 1.5f, 2, std::sqrt(3.0f) / 3.0f},
      {2.0f, 4.0f, 0.5f, 3, 4.0f},                      // 2 mm on 0.5 mm pixels
      {0.0f, 4.0f, 1.0f, 3, 0.0f},
      {2.0f, 4.0f, 0.0f, 3, 0.0f},                      // unusable spacing
      {std::nanf(""), 4.0f, 1.0f, 3, 0.0f},
  };
  for (const Case& c : cases) {
    const float sampling[4] = {c.sampling, c.sampling, c.sampling, 3.0f};
    const float spacing[4] = {c.spacing, c.spacing, c.spacing, 1.0f};
    float sigma[4] = {-9, -9, -9, -9};
    kvrRegistrationStruct::ComputeSmoothingSigmas(c.smoothing, sampling, spacing, c.dimension, sigma);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(sigma[i], i < c.dimension ? c.sigma : 0.0f, 1e-5f)
          << "smoothing " << c.smoothing << " sampling " << c.sampling << " axis " << i;
  }
}

// The target copy is 18 x 16 x 10 with seed 1. The source copy and its work image are 14 x 18 x 12
// with seed 2. The work images start as clones, and the main metric sits in slot 0 owned by the
// record.
class LevelSmoothingTest : public QuietTest {
 protected:
  void SetUp() override {
    QuietTest::SetUp();
    record = std::make_unique<kvrRegistrationStruct>();
    record->pImageTestCopy = NewImage(18, 16, 10, 1.0f, 1);
    record->pImageRefCopy = NewImage(14, 18, 12, 1.0f, 2);
    record->pImageRefWork = NewImage(14, 18, 12, 1.0f, 2);
    record->imageTest.CloneFrom(record->pImageTestCopy);
    record->imageRef.CloneFrom(record->pImageRefCopy);
    record->pMetricContainer = new kvrMetricContainer();
    main = new RecordingMetric();
    record->stMetricContainer.pMetrics[0] = main;
  }
  // Runs the preparation of `level` with the given sampling and smoothing.
  bool Level(int level, float sampling, float smoothTest, float smoothRef) {
    // Sets the x, y and z sampling of the level and both smoothings, then runs the record's
    // per-level preparation.
    record->iCurrentRegistration = level;
    for (int axis = 0; axis < 3; ++axis) record->fSampling[level][axis] = sampling;
    record->fSmoothTest[level] = smoothTest;
    record->fSmoothRef[level] = smoothRef;
    return record->RegForwardTransformNScaleGaussianForMultiResolution();
  }
  std::unique_ptr<kvrRegistrationStruct> record;
  RecordingMetric* main = nullptr;  // owned by the record
};

TEST_F(LevelSmoothingTest, FirstLevelAlwaysSmoothsAndHandsTheImagesOver) {
  // Work images that differ from the pristine ones are replaced at level 0.
  MakeImage(record->imageTest, 5, 5, 5, 2.0f, 9);
  MakeImage(record->imageRef, 5, 5, 5, 2.0f, 9);
  EXPECT_TRUE(Level(0, 3.0f, 0.0f, 0.0f));
  EXPECT_EQ(Compare(record->imageTest, *record->pImageTestCopy), "");
  EXPECT_EQ(Compare(record->imageRef, *record->pImageRefCopy), "");
  EXPECT_EQ(Compare(*record->pImageRefWork, *record->pImageRefCopy), "");
  // The container and the main metric receive the record's own work images, not the copies.
  EXPECT_EQ(record->pMetricContainer->GetTestImage(), &record->imageTest);
  EXPECT_EQ(record->pMetricContainer->GetRefImage(), &record->imageRef);
  EXPECT_EQ(main->GetTestImage(), &record->imageTest);
  EXPECT_EQ(main->GetRefImage(), &record->imageRef);
}

TEST_F(LevelSmoothingTest, ResmoothsFromPristineOnlyWhenTheSamplingChanges) {
  const kvrImageDataT<short> test2 = Smoothed(record->pImageTestCopy, 2, 2, 2);
  const kvrImageDataT<short> ref1 = Smoothed(record->pImageRefCopy, 1, 1, 1);
  ASSERT_NE(Compare(test2, *record->pImageTestCopy), "");

  // The sampling differs from the level before, so both images are rebuilt from the copies: the
  // target smoothed by 2 voxels and the source by 1.
  EXPECT_TRUE(Level(0, 4.0f, 2.0f, 1.0f));
  EXPECT_EQ(Compare(record->imageTest, test2), "");
  EXPECT_EQ(Compare(record->imageRef, ref1), "");

  // Same sampling: the images stay as the previous level left them, even
  // though the smoothing setting changed and a metric altered the target.
  record->imageTest.SetPixelByGreyscale(1, 1, 1, 0, 12345);
  kvrImageDataT<short> altered = record->imageTest;
  // The sampling matches level 0, so preparation leaves the images as they are. The pixel set to
  // 12345 survives, and the new smoothing setting is not applied.
  EXPECT_TRUE(Level(1, 4.0f, 0.0f, 0.0f));
  EXPECT_EQ(Compare(record->imageTest, altered), "");
  EXPECT_EQ(Compare(record->imageRef, ref1), "");
  EXPECT_EQ(main->GetTestImage(), &record->imageTest);

  // New sampling on z only: rebuilt from the pristine images.
  record->iCurrentRegistration = 2;
  record->fSampling[2][0] = 4.0f;
  record->fSampling[2][1] = 4.0f;
  record->fSampling[2][2] = 2.0f;
  record->fSampling[2][3] = 99.0f;
  EXPECT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
  EXPECT_EQ(Compare(record->imageTest, *record->pImageTestCopy), "");
  EXPECT_EQ(Compare(record->imageRef, *record->pImageRefCopy), "");

  // A change of t alone is no change of sampling.
  record->imageTest.SetPixelByGreyscale(2, 2, 2, 0, 777);
  altered = record->imageTest;
  // Copies x, y and z from level 2 and changes only t, so no rebuild happens and the pixel set to
  // 777 survives.
  record->iCurrentRegistration = 3;
  for (int axis = 0; axis < 3; ++axis) record->fSampling[3][axis] = record->fSampling[2][axis];
  record->fSampling[3][3] = 1.0f;
  EXPECT_TRUE(record->RegForwardTransformNScaleGaussianForMultiResolution());
  EXPECT_EQ(Compare(record->imageTest, altered), "");
}

TEST_F(LevelSmoothingTest, ResmoothingRestoresAResampledTargetGrid) {
  EXPECT_TRUE(Level(0, 2.0f, 0.0f, 0.0f));
  // A metric resampled the target in place to a coarser grid.
  MakeImage(record->imageTest, 9, 8, 5, 2.0f, 3);
  EXPECT_TRUE(Level(1, 1.0f, 0.0f, 0.0f));
  EXPECT_EQ(Compare(record->imageTest, *record->pImageTestCopy), "");
  EXPECT_FLOAT_EQ(record->imageTest.GetImageSpacing()[0], 1.0f);
}

TEST_F(LevelSmoothingTest, AutomaticWidthFollowsTheSampling) {
  // Automatic width for 4 mm sampling on 1 mm pixels, matching the sigma formula.
  const float s = std::sqrt(15.0f) / 3.0f;  // 4 mm sampling on 1 mm pixels
  const kvrImageDataT<short> expected = Smoothed(record->pImageTestCopy, s, s, s);
  EXPECT_TRUE(Level(0, 4.0f, -1.0f, -1.0f));
  EXPECT_EQ(Compare(record->imageTest, expected), "");
  EXPECT_EQ(Compare(record->imageRef, Smoothed(record->pImageRefCopy, s, s, s)), "");

  // Multi-slice stacks are not smoothed across slices.
  record->bMultiSlice = true;
  EXPECT_TRUE(Level(0, 4.0f, -1.0f, -1.0f));
  EXPECT_EQ(Compare(record->imageTest, Smoothed(record->pImageTestCopy, s, s, 0.0f)), "");
  EXPECT_EQ(Compare(record->imageRef, Smoothed(record->pImageRefCopy, s, s, s)), "");
}

TEST_F(LevelSmoothingTest, TargetMaskIsNotDegradedFromLevelToLevel) {
  // Snapshot of the target mask before level 0, compared again after a finer level.
  MakeImage(record->imageTestMask, 18, 16, 10, 1.0f, 4);
  const kvrImageDataT<short> dilated = record->imageTestMask;
  EXPECT_TRUE(Level(0, 4.0f, 0.0f, 0.0f));
  // A metric brought the mask onto the coarse grid of level 0.
  MakeImage(record->imageTestMask, 5, 4, 3, 4.0f, 5);
  const kvrImageDataT<short> coarse = record->imageTestMask;
  // The mask stands on the coarse grid of the unchanged sampling and is left alone. Once the
  // sampling becomes finer, the mask returns to its state from before level 0.
  EXPECT_TRUE(Level(1, 4.0f, 0.0f, 0.0f));  // same grid: left as it is
  EXPECT_EQ(Compare(record->imageTestMask, coarse), "");
  EXPECT_TRUE(Level(2, 2.0f, 0.0f, 0.0f));  // finer level: the pristine mask again
  EXPECT_EQ(Compare(record->imageTestMask, dilated), "");
}

TEST_F(LevelSmoothingTest, ExtraPairsGetTheirImagesRestored) {
  auto* pair1 = new RecordingMetric();
  auto* pair2 = new RecordingMetric();
  auto* pair3 = new RecordingMetric();
  record->stMetricContainer.pMetrics[1] = pair1;
  record->stMetricContainer.pMetrics[2] = pair2;
  record->stMetricContainer.pMetrics[3] = pair3;
  // A weight of 1e-21 makes slot 3 count as absent, so its metric never receives images even
  // though imageTestOther[2] and imageRefOther[2] are set.
  record->stMetricContainer.fMetricWeights[3] = 1e-21f;  // absent
  record->stMultiImage.iNoOfOtherMetrics = 3;
  kvrStructMultiImage& m = record->stMultiImage;
  MakeImage(m.imageTestOtherCopy[0], 6, 6, 6, 1.0f, 6);
  MakeImage(m.imageRefOtherCopy[0], 6, 6, 6, 1.0f, 7);
  MakeImage(m.imageTestMaskOtherCopy[0], 6, 6, 6, 1.0f, 8);
  m.imageTestOther[0] = m.imageTestOtherCopy[0];
  m.imageRefOther[0] = m.imageRefOtherCopy[0];
  m.imageTestMaskOther[0] = m.imageTestMaskOtherCopy[0];
  MakeImage(m.imageRefMaskOther[0], 6, 6, 6, 1.0f, 9);
  MakeImage(m.imageTestOther[2], 6, 6, 6, 1.0f, 6);
  MakeImage(m.imageRefOther[2], 6, 6, 6, 1.0f, 6);
  // Metrics resampled the first pair's target and mask in place.
  MakeImage(m.imageTestOther[0], 3, 3, 3, 2.0f, 1);
  MakeImage(m.imageTestMaskOther[0], 3, 3, 3, 2.0f, 1);

  EXPECT_TRUE(Level(0, 3.0f, 0.0f, 0.0f));
  // Pair k uses extra images k - 1, so pair 1 gets element 0, including its source mask
  // imageRefMaskOther[0].
  EXPECT_EQ(pair1->GetTestImage(), &m.imageTestOther[0]);
  EXPECT_EQ(pair1->GetRefImage(), &m.imageRefOther[0]);
  EXPECT_EQ(Compare(m.imageTestOther[0], m.imageTestOtherCopy[0]), "");
  EXPECT_EQ(pair1->maskTest, &m.imageTestMaskOther[0]);
  EXPECT_EQ(pair1->maskRef, &m.imageRefMaskOther[0]);
  EXPECT_EQ(Compare(m.imageTestMaskOther[0], m.imageTestMaskOtherCopy[0]), "");
  // The second pair has no images: the main pair and its masks.
  EXPECT_EQ(pair2->GetTestImage(), &record->imageTest);
  EXPECT_EQ(pair2->GetRefImage(), &record->imageRef);
  EXPECT_EQ(pair2->maskTest, &record->imageTestMask);
  EXPECT_EQ(pair2->maskRef, &record->imageRefMask);
  // A slot without weight is left alone.
  EXPECT_EQ(pair3->imageCalls, 0);
  EXPECT_EQ(pair3->GetTestImage(), nullptr);
}

TEST_F(LevelSmoothingTest, LevelOutsideTheCapacityIsRefused) {
  // Levels -1 and the capacity are both outside the per-level arrays. The preparation is refused
  // before any image or metric is touched, with an error line and no SetImage call.
  for (int level : {-1, kvr::REG_MAX_LEVELS}) {
    MakeImage(record->imageTest, 5, 5, 5, 2.0f, 9);
    const kvrImageDataT<short> before = record->imageTest;
    record->iCurrentRegistration = level;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(record->RegForwardTransformNScaleGaussianForMultiResolution());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
    EXPECT_EQ(Compare(record->imageTest, before), "");
    EXPECT_EQ(main->imageCalls, 0);
  }
}

TEST_F(LevelSmoothingTest, MissingPristineImageIsReportedNotFollowed) {
  // Without the target copy the target cannot be rebuilt. The call returns false, reports an error
  // and leaves imageTest as it was, yet the source is still prepared from its copy.
  delete record->pImageTestCopy;
  record->pImageTestCopy = nullptr;
  MakeImage(record->imageTest, 5, 5, 5, 2.0f, 9);
  const kvrImageDataT<short> before = record->imageTest;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Level(0, 3.0f, 0.0f, 0.0f));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  EXPECT_EQ(Compare(record->imageTest, before), "");
  EXPECT_EQ(Compare(record->imageRef, *record->pImageRefCopy), "");  // the source still prepared
}
