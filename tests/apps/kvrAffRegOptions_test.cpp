// The option parser of kvralign, run in-process on real images.

#include "kvrAffRegOptions.h"

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvrAffRegTestFixture.h"
#include "apps/kvralignTestSupport.h"
#include "kvrAffRegDriver.h"
#include "kvrConsole.h"
#include "kvrDecimalCommaLocale.h"
#include "kvrImageIO.h"
#include "kvrMetricCCMatrixAnalytical.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMIMatrix.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformBase.h"

using kvralign_test::Data;
using kvralign_test::Parsed;

namespace {

// 2-D slices (T1, PD, moved PD and a mask), a 3-D head and a 4-D image, used where an image's
// dimension matters.
const std::string kT1 = Data("brain2d/t1_border20.nii.gz");
const std::string kPd = Data("brain2d/pd_border20.nii.gz");
const std::string kPdMoved = Data("brain2d/pd_r10x13y17.nii.gz");
const std::string kMask = Data("brain2d/mask_border20.nii.gz");
const std::string kHead = Data("head3d/t1.nii.gz");
const std::string k4D = Data("formats/example4d.nii.gz");

// With withImages, the 2-D T1 target and the moved PD source come first, so most tests list only
// the options they check.
class AffRegOptionsTest : public kvralign_test::AffRegRecordTest {
 protected:
  // Parses the arguments after a program name; with `withImages` the 2-D
  // target and source come first.
  Parsed Parse(std::vector<std::string> args, bool withImages = true) {
    std::vector<std::string> all{"kvralign"};
    if (withImages) all.insert(all.end(), {"-target", kT1, "-source", kPdMoved});
    all.insert(all.end(), args.begin(), args.end());
    return RunParser(all);
  }
};

std::vector<std::string> Repeat(const std::vector<std::string>& group, int times) {
  std::vector<std::string> v;
  for (int i = 0; i < times; ++i) v.insert(v.end(), group.begin(), group.end());
  return v;
}

// ---------------------------------------------------------------------------
// Per-level settings
// ---------------------------------------------------------------------------

struct LevelCase {
  const char* name;
  std::vector<std::string> args;
  int levels;                  // expected iNoOfRegistrations
  std::vector<float> length;   // expected step length of levels 0, 1, 2, ..., the last repeats to level 19
  std::vector<int> steps;
  std::vector<int> line;
  std::vector<float> regular;
  std::vector<float> smoothT;
  std::vector<float> smoothR;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

// Value for a level from a list whose last entry stands for every later level: At({0.5, 0.3}, 5)
// gives 0.3.
float At(const std::vector<float>& v, int level) { return v[std::min<size_t>(level, v.size() - 1)]; }
int At(const std::vector<int>& v, int level) { return v[std::min<size_t>(level, v.size() - 1)]; }

class AffRegLevelSettingsTest : public AffRegOptionsTest, public ::testing::WithParamInterface<LevelCase> {};

// Checks every level up to REG_MAX_LEVELS, so levels not given on the line must hold the last
// given value or the default.
TEST_P(AffRegLevelSettingsTest, FillsEveryLevel) {
  const LevelCase& c = GetParam();
  const Parsed p = Parse(c.args);
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_EQ(reg->iNoOfRegistrations, c.levels);
  for (int l = 0; l < kvr::REG_MAX_LEVELS; ++l) {
    SCOPED_TRACE("level " + std::to_string(l));
    EXPECT_FLOAT_EQ(reg->fStepLength[l], At(c.length, l));
    EXPECT_EQ(reg->iSteps[l], At(c.steps, l));
    EXPECT_EQ(reg->iLineSearch[l], At(c.line, l));
    EXPECT_FLOAT_EQ(reg->fRegularRate[l], At(c.regular, l));
    EXPECT_FLOAT_EQ(reg->fSmoothTest[l], At(c.smoothT, l));
    EXPECT_FLOAT_EQ(reg->fSmoothRef[l], At(c.smoothR, l));
  }
}

// Defaults are a step length of 0.2, 50 steps, line search 0, rate 1 and no smoothing. A second
// -length continues after the first one's values (0.5, then 0.3 and 0.2), while a second -smootht
// starts again at level 0 and its last value fills the rest. -linesearch, -line and -linearsearch
// feed one list, with fractions cut toward zero (1.9 gives 1, -0.5 gives 0). -Reg 0 is accepted,
// and twenty -length values still fit.
INSTANTIATE_TEST_SUITE_P(
    Lists, AffRegLevelSettingsTest,
    ::testing::ValuesIn(std::vector<LevelCase>{
        LevelCase{"defaults", {}, 1, {0.2f}, {50}, {0}, {1.0f}, {0.0f}, {0.0f}},
        LevelCase{"three_levels", {"-Reg", "3", "-length", "0.5", "0.3"}, 3, {0.5f, 0.3f}, {50}, {0}, {1.0f},
                  {0.0f}, {0.0f}},
        LevelCase{"negative_steps", {"-steps", "-30"}, 1, {0.2f}, {-30}, {0}, {1.0f}, {0.0f}, {0.0f}},
        LevelCase{"lists_continue", {"-length", "0.5", "-steps", "10", "-length", "0.3", "0.2", "-steps", "20"}, 1,
                  {0.5f, 0.3f, 0.2f}, {10, 20}, {0}, {1.0f}, {0.0f}, {0.0f}},
        LevelCase{"line_search_truncated", {"-linesearch", "1.9", "-0.5", "-line", "2", "-linearsearch", "-1"}, 1,
                  {0.2f}, {50}, {1, 0, 2, -1}, {1.0f}, {0.0f}, {0.0f}},
        LevelCase{"regular_rates", {"-regular", "2", "1.5", "-Reg", "0"}, 0, {0.2f}, {50}, {0}, {2.0f, 1.5f},
                  {0.0f}, {0.0f}},
        LevelCase{"smoothing_restarts", {"-smootht", "1", "2", "-smootht", "3", "-smoothr", "-1"}, 1, {0.2f}, {50},
                  {0}, {1.0f}, {3.0f}, {-1.0f}},
        LevelCase{"twenty_values", Repeat({"-length", "0.4"}, 20), 1, {0.4f}, {50}, {0}, {1.0f}, {0.0f}, {0.0f}}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

struct SamplingCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::vector<float>> levels;  // x, y, z, t of levels 0, 1, ...; the last repeats
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class AffRegSamplingTest : public AffRegOptionsTest, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(AffRegSamplingTest, FillsEveryLevel) {
  const SamplingCase& c = GetParam();
  const Parsed p = Parse(c.args);
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  for (int l = 0; l < kvr::REG_MAX_LEVELS; ++l) {
    // The level index is clamped to the last listed level, as in At.
    const std::vector<float>& want = c.levels[std::min<size_t>(l, c.levels.size() - 1)];
    for (int a = 0; a < 4; ++a) EXPECT_FLOAT_EQ(reg->fSampling[l][a], want[a]) << "level " << l << " axis " << a;
  }
}

// Without -sub every axis is 3. Each -sub fills the next level. A fourth value is taken as the
// time spacing only when it is a number, so -Reg after three values stays an option and time keeps
// 3. Negative voxel counts are stored unconverted; the driver converts them level by level.
INSTANTIATE_TEST_SUITE_P(
    Sub, AffRegSamplingTest,
    ::testing::Values(SamplingCase{"none", {}, {{3, 3, 3, 3}}},
                      SamplingCase{"two_levels", {"-sub", "4", "4", "4", "-sub", "2", "2", "2"},
                                   {{4, 4, 4, 3}, {2, 2, 2, 3}}},
                      SamplingCase{"time_value", {"-sub", "2", "2", "2", "5"}, {{2, 2, 2, 5}}},
                      SamplingCase{"time_is_no_option", {"-sub", "2", "2", "2", "-Reg", "2"}, {{2, 2, 2, 3}}},
                      SamplingCase{"pixels_kept_negative", {"-sub", "-2", "-1.5", "4"}, {{-2, -1.5f, 4, 3}}}),
    [](const ::testing::TestParamInfo<SamplingCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Images, masks and output settings
// ---------------------------------------------------------------------------

TEST_F(AffRegOptionsTest, ReadsImagesMasksAndOutputSettings) {
  // -roi sets the region's start and -ROI its end (pixel x, y and z), -o and -notsaveimage set the
  // output, and -maskrdi sets the source mask's dilation.
  const Parsed p = Parse({"-maskt", kMask, "-maskr", kMask, "-o", "result.mat", "-notsaveimage", "-roi", "1", "2",
                          "3", "-ROI", "40", "50", "1", "-maskrdi", "4"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_FALSE(reg->imageTest.IsEmpty());
  EXPECT_FALSE(reg->imageRef.IsEmpty());
  // The parser keeps copies of the images and masks beside the working images, each of the same
  // size.
  ASSERT_NE(reg->pImageTestCopy, nullptr);
  ASSERT_NE(reg->pImageRefCopy, nullptr);
  ASSERT_NE(reg->pImageRefWork, nullptr);
  ASSERT_NE(reg->pImageTestMaskCopy, nullptr);
  ASSERT_NE(reg->pImageRefMaskCopy, nullptr);
  EXPECT_EQ(reg->pImageTestCopy->GetNumberOfPixels(), reg->imageTest.GetNumberOfPixels());
  EXPECT_EQ(reg->iDimension, reg->imageTest.GetDimension());
  EXPECT_EQ(reg->strSaveName, "result.mat");
  EXPECT_FALSE(reg->bSaveImage);
  EXPECT_EQ(reg->iRoiFrom[0], 1);
  EXPECT_EQ(reg->iRoiFrom[2], 3);
  EXPECT_EQ(reg->iRoiTo[1], 50);
  EXPECT_FLOAT_EQ(reg->fMaskRefDilate, 4.0f);
  // Without -pre the pre-alignment type is 1, the identity.
  EXPECT_EQ(reg->iPreType, 1);
}

// Counts non-zero voxels; the 64-bit index is narrowed to int for GetImageData.
int CountNonZero(const kvrImageDataT<short>& image) {
  int n = 0;
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) n += image.GetImageData(static_cast<int>(i)) != 0;
  return n;
}

// -masktdi 2.5 dilates the target mask (the parser reports 3 steps), while pImageTestMaskCopy
// keeps the undilated mask.
TEST_F(AffRegOptionsTest, DilatesTheTargetMaskButKeepsItsPristineCopy) {
  const Parsed p = Parse({"-maskt", kMask, "-masktdi", "2.5"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_NE(p.out.find("success: dilate the test mask image 3 steps \n"), std::string::npos) << p.out;
  ASSERT_NE(reg->pImageTestMaskCopy, nullptr);
  // The copy must hold the mask from before dilation: fewer non-zero voxels, each of them still
  // set after dilation.
  const int before = CountNonZero(*reg->pImageTestMaskCopy);
  const int after = CountNonZero(reg->imageTestMask);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, before);
  for (std::int64_t i = 0; i < reg->imageTestMask.GetNumberOfPixels(); ++i)
    if (reg->pImageTestMaskCopy->GetImageData(static_cast<int>(i)) != 0) {
      ASSERT_NE(reg->imageTestMask.GetImageData(static_cast<int>(i)), 0) << "dilation removed voxel " << i;
    }
}

// A misspelt option is warned about and skipped, and so is its value, one token at a time. -v with
// its value is taken silently, and -h is not an option here. Steps keep the default of 50.
TEST_F(AffRegOptionsTest, UnknownTokensAreReportedAndSkipped) {
  const Parsed p = Parse({"-stpes", "100", "-v", "1", "-h"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_NE(p.err.find("warning: argument \"-stpes\""), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("warning: argument \"100\""), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("warning: argument \"-h\""), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("\"-v\""), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("\"1\""), std::string::npos) << p.err;
  EXPECT_EQ(reg->iSteps[0], 50);
}

// ---------------------------------------------------------------------------
// Metrics
// ---------------------------------------------------------------------------

bool IsMI(const kvrMetricBase* m) { return m != nullptr && kvrMetricMIMatrix().IsThisMetricType(m); }
// Types are compared through a temporary instance's IsThisMetricType; a null slot is neither type.
bool IsCC(const kvrMetricBase* m) { return m != nullptr && kvrMetricCCMatrixAnalytical().IsThisMetricType(m); }

struct MetricCase {
  const char* name;
  std::vector<std::string> args;
  bool mi;     // main metric is the matrix mutual information, else the matrix correlation
  int pdf, type, bins;  // mutual-information settings (when mi)
  const char* line;     // progress line expected on standard output, or ""
};

void PrintTo(const MetricCase& c, std::ostream* os) { *os << c.name; }

class AffRegMainMetricTest : public AffRegOptionsTest, public ::testing::WithParamInterface<MetricCase> {};

// The last of -cc, -nmi, -MI and -ssd on the line decides metric slot 0.
TEST_P(AffRegMainMetricTest, LastChoiceWinsAndIsRegistered) {
  const MetricCase& c = GetParam();
  const Parsed p = Parse(c.args);
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  kvrMetricBase* m = reg->stMetricContainer.pMetrics[0];
  ASSERT_NE(m, nullptr);
  // Slot 0 is registered at weight 1 and slot 1 stays empty, since no extra pairs are given.
  EXPECT_EQ(Container()->GetMetric(0), m);
  EXPECT_FLOAT_EQ(Container()->GetWeight(0), 1.0f);
  EXPECT_EQ(Container()->GetMetric(1), nullptr);
  if (c.mi) {
    ASSERT_TRUE(IsMI(m)) << m->GetMetricType();
    const kvrMetricMIMatrix* mi = static_cast<const kvrMetricMIMatrix*>(m);
    EXPECT_EQ(mi->GetPDFType(), c.pdf);
    EXPECT_EQ(mi->GetMIType(), c.type);
    EXPECT_EQ(mi->GetNumberOfHistogramBins(), c.bins);
  } else {
    EXPECT_TRUE(IsCC(m)) << m->GetMetricType();
  }
  // Rows with an empty line check no progress output.
  if (*c.line) {
    EXPECT_NE(p.out.find(c.line), std::string::npos) << p.out;
  }
}

// The default is matrix mutual information with pdf 1, type 2 and 64 bins, and -MI sets all three.
// The -ssd row expects the same metric type as -cc, so only the progress line tells the two apart.
INSTANTIATE_TEST_SUITE_P(
    Choices, AffRegMainMetricTest,
    ::testing::Values(MetricCase{"default", {}, true, 1, 2, 64, ""},
                      MetricCase{"cc_then_nmi", {"-cc", "-nmi"}, true, 1, 2, 64, ""},
                      MetricCase{"cc", {"-cc"}, false, 0, 0, 0, "success: use square correlation coefficient as metric\n"},
                      MetricCase{"ssd", {"-MI", "2", "1", "32", "-ssd"}, false, 0, 0, 0,
                                 "success: use minus sum square difference as metric\n"},
                      MetricCase{"mi_settings", {"-cc", "-MI", "2", "1", "32"}, true, 2, 1, 32, ""}),
    [](const ::testing::TestParamInfo<MetricCase>& info) { return std::string(info.param.name); });

// Range mode 5 takes a low and a high intensity. They are stored for target and source alike in
// the container and pushed into each mutual-information metric: here the main one and the single
// extra pair's.
TEST_F(AffRegOptionsTest, PresetIntensityRangeReachesEveryWeightedMIMetric) {
  const Parsed p = Parse({"-MIIB", "5", "100", "2000", "-mimg", "1", kPd, kPdMoved});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  const kvrStructMetricContainer& mc = reg->stMetricContainer;
  EXPECT_EQ(mc.iIntensityRangeMode, 5);
  EXPECT_EQ(mc.sIntensityRangeTest[0], 100);
  EXPECT_EQ(mc.sIntensityRangeTest[1], 2000);
  EXPECT_EQ(mc.sIntensityRangeRef[0], 100);
  EXPECT_EQ(mc.sIntensityRangeRef[1], 2000);
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(IsMI(mc.pMetrics[k]));
    const kvrMetricMIMatrix* mi = static_cast<const kvrMetricMIMatrix*>(mc.pMetrics[k]);
    EXPECT_EQ(mi->GetComputeIntensityRange(), 5) << "metric " << k;
    EXPECT_EQ(mi->GetIntensityRangeTest()[0], 100) << "metric " << k;
    EXPECT_EQ(mi->GetIntensityRangeRef()[1], 2000) << "metric " << k;
  }
}

// Any other mode is kept in the container only; the metric's own mode is not set to it.
TEST_F(AffRegOptionsTest, OtherRangeModesAreStoredOnly) {
  const Parsed p = Parse({"-MIIB", "3"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_EQ(reg->stMetricContainer.iIntensityRangeMode, 3);
  const kvrMetricMIMatrix* mi = static_cast<const kvrMetricMIMatrix*>(reg->stMetricContainer.pMetrics[0]);
  EXPECT_NE(mi->GetComputeIntensityRange(), 3);
}

// ---------------------------------------------------------------------------
// Extra image pairs
// ---------------------------------------------------------------------------

TEST_F(AffRegOptionsTest, ExtraPairsGetWeightsAndMutualInformation) {
  // Two pairs, (kPd, kT1) and (kPdMoved, kPdMoved), then the weights. 5 is pair 1's weight; -Reg
  // ends the weight list, so pair 2 keeps weight 1 and -Reg 2 is still parsed.
  const Parsed p = Parse({"-mimg", "2", kPd, kT1, kPdMoved, kPdMoved, "5", "-Reg", "2"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_NE(p.out.find("success: read images and weights for other metrics (2) in the container\n"),
            std::string::npos);
  const kvrStructMultiImage& mi = reg->stMultiImage;
  const kvrStructMetricContainer& mc = reg->stMetricContainer;
  EXPECT_EQ(mi.iNoOfOtherMetrics, 2);
  EXPECT_EQ(reg->iNoOfRegistrations, 2);
  // Container weights: slot 0 is the main pair and slot k is extra pair k, equal to
  // fOtherMetricWeights[k-1]; unused slots stay 0.
  const float want[10] = {1, 5, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 10; ++k) {
    EXPECT_FLOAT_EQ(mc.fMetricWeights[k], want[k]) << k;
    if (k > 0) {
      EXPECT_FLOAT_EQ(mi.fOtherMetricWeights[k - 1], want[k]) << k;
    }
  }
  // Slots 0 to 2 hold mutual information and are registered in the container with those weights.
  for (int k = 0; k <= 2; ++k) {
    EXPECT_TRUE(IsMI(mc.pMetrics[k])) << k;
    EXPECT_EQ(Container()->GetMetric(k), mc.pMetrics[k]) << k;
    EXPECT_FLOAT_EQ(Container()->GetWeight(k), want[k]) << k;
  }
  // Slots past the last pair stay null.
  for (int k = 3; k < 10; ++k) EXPECT_EQ(mc.pMetrics[k], nullptr) << k;
  // Each extra image has a copy of the same size.
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(mi.imageTestOther[k].IsEmpty());
    EXPECT_FALSE(mi.imageRefOther[k].IsEmpty());
    EXPECT_EQ(mi.imageTestOtherCopy[k].GetNumberOfPixels(), mi.imageTestOther[k].GetNumberOfPixels());
    EXPECT_EQ(mi.imageRefOtherCopy[k].GetNumberOfPixels(), mi.imageRefOther[k].GetNumberOfPixels());
  }
}

// -mimgmaskt 1 gives only pair 1 a target mask. -mimgmaskr -1 gives every pair slot the source
// mask, while the failure table refuses -1 for -mimgmaskt. -mimgmetric 2 cc switches pair 2 to
// correlation.
TEST_F(AffRegOptionsTest, ExtraMetricChoiceAndMasks) {
  const Parsed p = Parse({"-mimg", "2", kPd, kPd, kPdMoved, kPdMoved, "-mimgmaskt", "1", kMask, "-mimgmetric", "2",
                          "cc", "-mimgmetric", "5", "cc", "-mimgmaskr", "-1", kMask});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  const kvrStructMultiImage& mi = reg->stMultiImage;
  const kvrStructMetricContainer& mc = reg->stMetricContainer;
  EXPECT_FALSE(mi.imageTestMaskOther[0].IsEmpty());
  EXPECT_FALSE(mi.imageTestMaskOtherCopy[0].IsEmpty());
  EXPECT_TRUE(mi.imageTestMaskOther[1].IsEmpty());
  for (int k = 0; k < kvr::REG_MAX_OTHER_PAIRS; ++k) {
    EXPECT_FALSE(mi.imageRefMaskOther[k].IsEmpty()) << k;
    EXPECT_FALSE(mi.imageRefMaskOtherCopy[k].IsEmpty()) << k;
  }
  EXPECT_TRUE(IsMI(mc.pMetrics[1]));
  EXPECT_TRUE(IsCC(mc.pMetrics[2]));
  // The container holds the switched metric for pair 2.
  EXPECT_EQ(Container()->GetMetric(2), mc.pMetrics[2]);
  // Metric 5 exists but only metrics 0..n take part.
  EXPECT_TRUE(IsCC(mc.pMetrics[5]));
  EXPECT_EQ(Container()->GetMetric(5), nullptr);
}

// ---------------------------------------------------------------------------
// Pre-alignment
// ---------------------------------------------------------------------------

void MapWorld(const kvrTransformBase* t, const float* in, float* out) {
  // Copies the four coordinates into a local array before the world-to-world mapping.
  float p[4] = {in[0], in[1], in[2], in[3]};
  t->TransformWorldToWorld(p, out);
}

// World position of the grid point at fraction f of each axis (0.5: centre).
void GridCentreWorld(const kvrImageDataT<short>& image, float* w) {
  const int* s = image.GetImageSize();
  // Half of (size - 1) on every axis, time included: a 256-voxel axis gives index 127.5, which
  // ImageToWorld turns into world coordinates in place.
  for (int a = 0; a < 4; ++a) w[a] = 0.5f * static_cast<float>(s[a] - 1);
  image.ImageToWorld(w);
}

TEST_F(AffRegOptionsTest, PreAlignByImageCentres) {
  // Two 3-D images of different grids: the centre of the target's grid must
  // map onto the centre of the source's grid.
  const Parsed p = Parse({"-pre", "2", "-target", kHead, "-source", Data("formats/anatomical_bigendian.nii")}, false);
  // withImages is false, so this line gives -pre before the 3-D images and the pre-alignment must
  // still use them.
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_NE(p.out.find("success: PRE - Transformation is to align image centres \n"), std::string::npos);
  float c0[4], c1[4], mapped[4];
  // World positions of both grid centres; mapped is the target centre under the transformation set
  // by -pre 2.
  GridCentreWorld(reg->imageTest, c0);
  GridCentreWorld(reg->imageRef, c1);
  MapWorld(reg->pTransform, c0, mapped);
  // The centres lie more than 10 mm apart along y, so the identity alone would fail the check
  // below.
  EXPECT_GT(std::fabs(c1[1] - c0[1]), 10.0f);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(mapped[a], c1[a], 1e-3) << a;
}

TEST_F(AffRegOptionsTest, PreAlignByIntensityCentres) {
  const Parsed p = Parse({"-pre", "3"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_NE(p.out.find("success: PRE - Transformation is to align image gray centres\n"), std::string::npos);
  float ct[4], cr[4];
  // -pre 3 aligns the grey-value centres of both images, converted here from voxel to world
  // coordinates.
  reg->imageTest.ComputeGreyCentre(true);
  reg->imageRef.ComputeGreyCentre(true);
  reg->imageTest.GetGreyCentre(ct[0], ct[1], ct[2], ct[3]);
  reg->imageRef.GetGreyCentre(cr[0], cr[1], cr[2], cr[3]);
  reg->imageTest.ImageToWorld(ct);
  reg->imageRef.ImageToWorld(cr);
  float mapped[4];
  MapWorld(reg->pTransform, ct, mapped);
  // The two slices are moved against each other by about 20 mm.
  EXPECT_GT(std::hypot(cr[0] - ct[0], cr[1] - ct[1]), 5.0f);
  // Only x and y are compared, since both images are single slices.
  for (int a = 0; a < 2; ++a) EXPECT_NEAR(mapped[a], cr[a], 1e-2) << a;
}

TEST_F(AffRegOptionsTest, PreAlignFromPlainMatrixFile) {
  kvralign_test::ScratchDir dir;
  const std::string file = dir.File("pre.mat");
  // A rotation of about 10 degrees with a translation of (12.5, -3.25), one matrix row per line.
  kvralign_test::WriteFile(file,
                           "0.9848 -0.1736 0 12.5\n0.1736 0.9848 0 -3.25\n0 0 1 0\n0 0 0 1\n");
  const Parsed p = Parse({"-pre", "0", file});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_EQ(reg->iPreType, 0);
  EXPECT_EQ(reg->strPreTransformFile, file);
  EXPECT_NE(p.out.find("success: PRE - Transformation is set from loaded file \n"), std::string::npos);
  const float in[4] = {10.0f, 20.0f, 0.0f, 0.0f};
  float out[4];
  MapWorld(reg->pTransform, in, out);
  // (10, 20) maps to 9.848 - 3.472 + 12.5 = 18.876 and 1.736 + 19.696 - 3.25 = 18.182.
  EXPECT_NEAR(out[0], 0.9848f * 10 - 0.1736f * 20 + 12.5f, 1e-3);
  EXPECT_NEAR(out[1], 0.1736f * 10 + 0.9848f * 20 - 3.25f, 1e-3);
}

// A process in a decimal-comma locale: the numbers of the command line and of
// the -pre file are read in the C form, and a decimal comma is refused.
TEST_F(AffRegOptionsTest, NumbersInADecimalCommaLocale) {
  kvrtest::DecimalCommaLocale comma;
  // The test stops if the decimal-comma locale could not be set.
  ASSERT_TRUE(comma.Active()) << comma.Error();
  kvralign_test::ScratchDir dir;
  const std::string file = dir.File("pre.mat");
  // This -pre file gives only the three upper rows and is still accepted.
  kvralign_test::WriteFile(file, "0.9848 -0.1736 0 12.5\n0.1736 0.9848 0 -3.25\n0 0 1 0\n");
  const Parsed p = Parse({"-length", "0.5", "0.25", "-sub", "1.5", "2.5", "4", "-smootht", "0.75", "-pre", "0", file});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  // Exact equality: a locale-dependent read would stop at the dot and give a different value.
  EXPECT_EQ(reg->fStepLength[0], 0.5f);
  EXPECT_EQ(reg->fStepLength[1], 0.25f);
  EXPECT_EQ(reg->fSampling[0][0], 1.5f);
  EXPECT_EQ(reg->fSampling[0][1], 2.5f);
  EXPECT_EQ(reg->fSmoothTest[0], 0.75f);
  const float in[4] = {10.0f, 20.0f, 0.0f, 0.0f};
  float out[4];
  MapWorld(reg->pTransform, in, out);
  EXPECT_NEAR(out[0], 0.9848f * 10 - 0.1736f * 20 + 12.5f, 1e-3);
  EXPECT_NEAR(out[1], 0.1736f * 10 + 0.9848f * 20 - 3.25f, 1e-3);

  // A new record for the refused parse, because the first parse filled this one.
  reg.reset(new kvrRegistrationStruct());
  AffRegInitRegistrationRecord(*reg);
  // "1,5" is refused as a whole rather than read as a partial number.
  const Parsed refused = Parse({"-sub", "1,5", "2", "2"});
  EXPECT_EQ(refused.result, KVR_AFFREG_PARSE_FAILED);
  EXPECT_NE(refused.err.find("error: option -sub expects a number, got \"1,5\""), std::string::npos) << refused.err;
}

// A line gives one start: a second -pre is refused, not taken over the
// first; one -pre 1 starts from the identity.
TEST_F(AffRegOptionsTest, OnePreAlignmentALine) {
  // Two -pre options give REFUSED rather than FAILED, and the message names both.
  const Parsed two = Parse({"-pre", "3", "-pre", "1"});
  EXPECT_EQ(two.result, KVR_AFFREG_PARSE_REFUSED);
  EXPECT_NE(two.err.find("error: the line gives 2 starts, -pre 3 and -pre 1"), std::string::npos) << two.err;
  const Parsed p = Parse({"-pre", "1"});
  ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
  EXPECT_EQ(reg->iPreType, 1);
  // (37, 81) must come back unchanged under the identity start.
  const float in[4] = {37.0f, 81.0f, 0.0f, 0.0f};
  float out[4];
  MapWorld(reg->pTransform, in, out);
  EXPECT_NEAR(out[0], 37.0f, 1e-4);
  EXPECT_NEAR(out[1], 81.0f, 1e-4);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // after the 2-D target and source
  int result;
  std::string err;  // expected on standard error ("" for none)
  const char* out;  // expected on standard output ("" for none)
  // False for cases that give their own -target and -source.
  bool withImages = true;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AffRegParseFailureTest : public AffRegOptionsTest, public ::testing::WithParamInterface<FailureCase> {};

// Checks the result code and, where given, substrings of standard error and standard output.
TEST_P(AffRegParseFailureTest, ReportsAndFails) {
  const FailureCase& c = GetParam();
  const Parsed p = Parse(c.args, c.withImages);
  EXPECT_EQ(p.result, c.result) << p.err;
  if (!c.err.empty()) {
    EXPECT_NE(p.err.find(c.err), std::string::npos) << "stderr: " << p.err;
  }
  // Some failures, such as bad metric or pair indices, print their error on standard output, so
  // both streams are searched.
  if (*c.out) {
    EXPECT_NE(p.out.find(c.out), std::string::npos) << "stdout: " << p.out;
  }
  // Every failure names its reason with an error line.
  EXPECT_NE((p.err + p.out).find("error: "), std::string::npos);
}

// A path in a folder that does not exist, for the unreadable-file cases.
const std::string kMissing = "/nonexistent/kvralign/none.nii.gz";

// Three result codes are expected. FAILED is for a bad or missing option value. STOP is for a
// missing or unopenable image, or -maskt without a name. REFUSED is for images that cannot be
// registered together. The rows pin down limits: at most 20 levels, values per list and -sub
// groups; -mimg 0 and 10 are refused, as are metric indices 0 and 10; bins must lie in 1..2048. A
// -MIIB 5 range must rise, and 40000 is refused. Step lengths must be positive, even after a valid
// list.
INSTANTIATE_TEST_SUITE_P(
    Table, AffRegParseFailureTest,
    ::testing::ValuesIn(std::vector<FailureCase>{
        FailureCase{"levels_above_capacity", {"-Reg", "21"}, KVR_AFFREG_PARSE_FAILED, "error: option -Reg 21", ""},
        FailureCase{"negative_levels", {"-Reg", "-1"}, KVR_AFFREG_PARSE_FAILED, "error: option -Reg -1", ""},
        FailureCase{"too_many_lengths", Repeat({"-length", "0.4"}, 21), KVR_AFFREG_PARSE_FAILED,
                    "error: option -length takes at most 20", ""},
        FailureCase{"too_many_steps_in_one_list", {"-steps", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                                                   "12", "13", "14", "15", "16", "17", "18", "19", "20", "21"},
                    KVR_AFFREG_PARSE_FAILED, "error: option -steps takes at most 20", ""},
        FailureCase{"too_many_smoothing_values", {"-smootht", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1",
                                                  "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"},
                    KVR_AFFREG_PARSE_FAILED, "error: option -smootht takes at most 20", ""},
        FailureCase{"too_many_sub", Repeat({"-sub", "2", "2", "2"}, 21), KVR_AFFREG_PARSE_FAILED,
                    "error: option -sub given more than 20", ""},
        FailureCase{"too_many_pairs", {"-mimg", "10"}, KVR_AFFREG_PARSE_FAILED, "error: option -mimg 10", ""},
        FailureCase{"no_pairs", {"-mimg", "0", kT1, kT1}, KVR_AFFREG_PARSE_FAILED, "error: option -mimg 0", ""},
        FailureCase{"too_few_pair_images", {"-mimg", "2", kT1, kT1, kPd}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -mimg 2 needs", ""},
        FailureCase{"unreadable_pair_image", {"-mimg", "1", kT1, kMissing}, KVR_AFFREG_PARSE_FAILED,
                    "cannot read image /nonexistent", ""},
        FailureCase{"unreadable_pair_mask", {"-mimg", "1", kT1, kPd, "-mimgmaskr", "1", kMissing},
                    KVR_AFFREG_PARSE_FAILED, "error: option -mimgmaskr", ""},
        FailureCase{"preset_range_missing", {"-MIIB", "5"}, KVR_AFFREG_PARSE_FAILED, "error: option -MIIB 5", ""},
        FailureCase{"preset_range_one_number", {"-MIIB", "5", "100"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MIIB 5", ""},
        FailureCase{"preset_range_reversed", {"-MIIB", "5", "200", "100"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MIIB 5 200 100", ""},
        FailureCase{"preset_range_empty", {"-MIIB", "5", "100", "100"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MIIB 5 100 100", ""},
        FailureCase{"preset_range_not_16_bit", {"-MIIB", "5", "0", "40000"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MIIB 5 0 40000", ""},
        FailureCase{"no_bins", {"-MI", "1", "2", "0"}, KVR_AFFREG_PARSE_FAILED, "error: option -MI", ""},
        FailureCase{"bins_above_2048", {"-MI", "1", "2", "2049"}, KVR_AFFREG_PARSE_FAILED,
                    "error: number of histogram bins 2049 is outside 1..2048\n", ""},
        // An option whose values the line ends before is refused, naming what
        // it takes, rather than passed over (the run went on with the defaults).
        FailureCase{"mi_cut_short", {"-MI", "3"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MI needs three values (the pdf type, the MI type and the number of histogram "
                    "bins), but the command line ends at: -MI 3\n",
                    ""},
        FailureCase{"mi_one_value_short", {"-MI", "3", "2"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MI needs three values (the pdf type, the MI type and the number of histogram "
                    "bins), but the command line ends at: -MI 3 2\n",
                    ""},
        FailureCase{"levels_cut_short", {"-Reg"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -Reg needs a value (the number of registration levels), but the command line ends "
                    "at: -Reg\n",
                    ""},
        FailureCase{"sampling_cut_short", {"-sub", "2", "2"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -sub needs three values (the sampling spacings along x, y and z), but the command "
                    "line ends at: -sub 2 2\n",
                    ""},
        FailureCase{"region_cut_short", {"-ROI", "1", "2"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -ROI needs three values (a target pixel's x, y and z), but the command line ends "
                    "at: -ROI 1 2\n",
                    ""},
        FailureCase{"dilation_cut_short", {"-masktdi"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -masktdi needs a value (the dilation in mm), but the command line ends at: "
                    "-masktdi\n",
                    ""},
        FailureCase{"range_mode_cut_short", {"-MIIB"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MIIB needs a value (the intensity range mode), but the command line ends at: "
                    "-MIIB\n",
                    ""},
        FailureCase{"pairs_cut_short", {"-mimg"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -mimg needs a value (the number of extra image pairs) and the pairs' images, but "
                    "the command line ends at: -mimg\n",
                    ""},
        FailureCase{"pair_metric_cut_short", {"-mimgmetric", "1"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -mimgmetric needs two values (the extra pair's number and nmi or cc), but the "
                    "command line ends at: -mimgmetric 1\n",
                    ""},
        FailureCase{"pair_mask_cut_short", {"-mimgmaskr", "1"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -mimgmaskr needs two values (the extra pair's number and a mask image), but the "
                    "command line ends at: -mimgmaskr 1\n",
                    ""},
        FailureCase{"pre_alignment_cut_short", {"-pre"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -pre needs a value (the pre-alignment type), but the command line ends at: -pre\n",
                    ""},
        // A per-level list with no value at all, at the end or before another
        // option.
        FailureCase{"steps_without_values", {"-steps"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -steps needs at least one value, one per level, but the command line ends there\n",
                    ""},
        FailureCase{"smoothing_without_values", {"-smoothr", "-Reg", "2"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -smoothr needs at least one value, one per level, but the option -Reg follows it\n",
                    ""},
        FailureCase{"target_mask_cut_short", {"-maskt"}, KVR_AFFREG_PARSE_STOP, "error: option -maskt needs an image name\n",
                    ""},
        FailureCase{"bad_pdf", {"-MI", "4", "2", "64"}, KVR_AFFREG_PARSE_FAILED, "error: option -MI: the pdf type 4",
                    ""},
        FailureCase{"bad_mi_type", {"-MI", "1", "0", "64"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -MI: the MI type 0", ""},
        FailureCase{"metric_index_low", {"-mimgmetric", "0", "cc"}, KVR_AFFREG_PARSE_FAILED, "",
                    "error: index of metric invalid!\n"},
        FailureCase{"metric_index_high", {"-mimgmetric", "10", "nmi"}, KVR_AFFREG_PARSE_FAILED, "",
                    "error: index of metric invalid!\n"},
        FailureCase{"target_mask_index", {"-mimgmaskt", "-1", kMask}, KVR_AFFREG_PARSE_FAILED, "",
                    "error: index of other metric invalid!\n"},
        FailureCase{"source_mask_index", {"-mimgmaskr", "10", kMask}, KVR_AFFREG_PARSE_FAILED, "",
                    "error: index of other metric invalid!\n"},
        FailureCase{"pre_file_missing_name", {"-pre", "0"}, KVR_AFFREG_PARSE_FAILED, "error: option -pre 0 needs", ""},
        FailureCase{"pre_file_followed_by_option", {"-pre", "0", "-Reg", "2"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -pre 0 needs", ""},
        FailureCase{"pre_file_unreadable", {"-pre", "0", "/nonexistent/pre.aff"}, KVR_AFFREG_PARSE_FAILED,
                    "error: read transform file /nonexistent/pre.aff fail!\n", ""},
        FailureCase{"pre_file_unknown_type", {"-pre", "0", kT1}, KVR_AFFREG_PARSE_FAILED, "error: read transform file",
                    ""},
        FailureCase{"pre_type_unknown", {"-pre", "7"}, KVR_AFFREG_PARSE_FAILED, "error: unknown iPreType 7: -pre takes 0 (a transformation file), 1 (identity), 2 (image centres) or 3 (intensity centres)\n", ""},
        FailureCase{"zero_length", {"-length", "0.5", "-length", "0"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -length: step lengths must be positive", ""},
        FailureCase{"negative_length", {"-length", "-1"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -length: step lengths must be positive", ""},
        FailureCase{"not_a_number", {"-steps", "many"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -steps expects an integer, got \"many\"", ""},
        FailureCase{"not_a_float", {"-sub", "2", "x", "2"}, KVR_AFFREG_PARSE_FAILED,
                    "error: option -sub expects a number", ""},
        // Images that cannot be registered together: the line names them.
        FailureCase{"dimensions_differ", {"-target", k4D, "-source", kHead}, KVR_AFFREG_PARSE_REFUSED,
                    "error: the target image " + k4D + " is 4-D and the source image " + kHead +
                        " is 3-D: the target and the source of a registration must have one dimension\n",
                    "", false},
        FailureCase{"mask_dimension_differs", {"-maskt", k4D}, KVR_AFFREG_PARSE_REFUSED, "error: the target mask", ""},
        FailureCase{"target_unreadable", {"-target", kMissing, "-source", kPd}, KVR_AFFREG_PARSE_STOP,
                    std::string("error: open test image ") + kMissing + "\n", "", false},
        FailureCase{"source_unreadable", {"-target", kPd, "-source", kMissing}, KVR_AFFREG_PARSE_STOP,
                    std::string("error: open source image ") + kMissing + "\n", "", false},
        FailureCase{"target_mask_unreadable", {"-maskt", kMissing}, KVR_AFFREG_PARSE_STOP,
                    std::string("error: open mask image test ") + kMissing + "\n", ""},
        FailureCase{"source_mask_unreadable", {"-maskr", kMissing}, KVR_AFFREG_PARSE_STOP,
                    std::string("error: open mask image source ") + kMissing + "\n", ""},
        FailureCase{"no_source", {"-target", kPd}, KVR_AFFREG_PARSE_STOP, "error: no source image given", "", false},
        FailureCase{"no_target", {"-source", kPd}, KVR_AFFREG_PARSE_STOP, "error: no target image given", "", false},
        FailureCase{"no_images", {"-x"}, KVR_AFFREG_PARSE_STOP, "error: no target image given", "", false}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// -target as the last token names no image, so no target is set, the parse stops for lack of one,
// and imageTest stays empty.
TEST_F(AffRegOptionsTest, TargetAsLastArgumentIsIgnored) {
  const Parsed p = Parse({"-source", kPd, "-target"}, false);
  EXPECT_EQ(p.result, KVR_AFFREG_PARSE_STOP);
  EXPECT_TRUE(reg->imageTest.IsEmpty());
}

}  // namespace
