// The per-level set-up and the result saving of the kvralign driver, and the
// loading of a level into the optimiser, run in-process on real images.

#include "kvrAffRegDriver.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvrAffRegTestFixture.h"
#include "apps/kvralignSmallImages.h"
#include "apps/kvralignTestSupport.h"
#include "kvrAffRegOptions.h"
#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricContainer.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrRegOptimizerSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrScratchDir.h"
#include "kvrTransformBase.h"

using kvralign_test::Data;

namespace {

// Test images: a 3-D head pair, a 2-D slice pair and the slice's mask, each resolved through Data.
const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kSlice = Data("brain2d/pd_border20.nii.gz");
const std::string kSliceMoved = Data("brain2d/pd_r10x13y17.nii.gz");
const std::string kMask = Data("brain2d/mask_border20.nii.gz");

// Adds argument parsing and per-level metric set-up to the record fixture, whose reg and
// Container() the tests read. AffRegSetMetric wires the current level into optimizer and the two
// linear models.
class AffRegDriverTest : public kvralign_test::AffRegRecordTest {
 protected:
  // Parses the arguments after a program name; true on success.
  bool Parse(std::vector<std::string> args) {
    // The parser expects the program name first, as in argv[0], so it is put in front.
    args.insert(args.begin(), "kvralign");
    const kvralign_test::Parsed p = RunParser(args);
    // EXPECT rather than ASSERT, so the parser's error text is printed; the returned bool lets the
    // caller ASSERT and stop.
    EXPECT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
    return p.result == KVR_AFFREG_PARSE_OK;
  }

  // AffRegSetMetric for level `level`; returns its standard output.
  std::string SetMetric(int level, bool* ok) {
    // AffRegSetMetric sets up the level held in iCurrentRegistration, so that is set first.
    // Standard output is captured so the test can match the progress line.
    reg->iCurrentRegistration = level;
    ::testing::internal::CaptureStdout();
    *ok = AffRegSetMetric(*reg, optimizer, &modelTest, &modelRef);
    return ::testing::internal::GetCapturedStdout();
  }

  kvrOptimizerGradientConjugate optimizer;
  kvrImageModelingLinearT<short, float> modelTest;
  kvrImageModelingLinearT<short, float> modelRef;
};

TEST_F(AffRegDriverTest, PixelSamplingBecomesMillimetresPerLevel) {
  // The head has 2 x 2 x 3 mm voxels.
  ASSERT_TRUE(Parse({"-target", kHead, "-source", kHeadMoved, "-Reg", "2", "-sub", "-2", "-2", "-1", "-sub", "5",
                     "-1.5", "-2", "7"}));
  bool ok = false;
  // Negative -sub values count voxels and become millimetres. Level 0 gives -2, -2 and -1 on 2 x 2
  // x 3 mm voxels, which is 4, 4 and 3 mm; the time value keeps its default of 3. Level 1 gives 5
  // (positive, so already in mm), -1.5*2 = 3, -2*3 = 6, and time 7.
  std::string out = SetMetric(0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(out.find("success: physical sampling 4x4x3 mm\n"), std::string::npos) << out;
  const float want0[4] = {4, 4, 3, 3};
  for (int a = 0; a < 4; ++a) {
    EXPECT_FLOAT_EQ(reg->fSampling[0][a], want0[a]) << a;
    // Both the record and the metric container must carry the converted spacing.
    EXPECT_FLOAT_EQ(Container()->GetSamplingPhysical()[a], want0[a]) << a;
  }
  // Level 1 is converted only when it runs; its time value is never converted.
  EXPECT_FLOAT_EQ(reg->fSampling[1][1], -1.5f);
  out = SetMetric(1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(out.find("success: physical sampling 5x3x6 mm\n"), std::string::npos) << out;
  const float want1[4] = {5, 3, 6, 7};
  for (int a = 0; a < 4; ++a) EXPECT_FLOAT_EQ(Container()->GetSamplingPhysical()[a], want1[a]) << a;
}

// Two extra pairs are given (four images, then weights 1 and 0), plus a target mask for pair 1.
// Metric slot 0 is the main pair and slot k is extra pair k.
TEST_F(AffRegDriverTest, MetricsGetTheirImagesMasksAndModels) {
  ASSERT_TRUE(Parse({"-target", kSlice, "-source", kSliceMoved, "-maskt", kMask, "-mimg", "2", kSliceMoved, kSlice,
                     kSlice, kSliceMoved, "1", "0", "-mimgmaskt", "1", kMask}));
  bool ok = false;
  SetMetric(0, &ok);
  ASSERT_TRUE(ok);
  // Set-up links the optimiser to this record and the container to the record's transformation.
  EXPECT_EQ(optimizer.GetStructRegistration(), reg.get());
  EXPECT_EQ(Container()->GetTransform(), reg->pTransform);

  kvrMetricBase* const* m = reg->stMetricContainer.pMetrics;
  EXPECT_EQ(m[0]->GetTestImage(), &reg->imageTest);
  EXPECT_EQ(m[0]->GetRefImage(), &reg->imageRef);
  EXPECT_EQ(m[0]->GetMaskImageTest(), &reg->imageTestMask);
  // Both images of the main metric get a modelling object.
  EXPECT_NE(m[0]->GetImageModelingTypeTest(), nullptr);
  EXPECT_NE(m[0]->GetImageModelingTypeRef(), nullptr);

  kvrStructMultiImage& mi = reg->stMultiImage;
  EXPECT_EQ(m[1]->GetTestImage(), &mi.imageTestOther[0]);
  EXPECT_EQ(m[1]->GetRefImage(), &mi.imageRefOther[0]);
  // Pair 1 has only a target mask: the main masks are used.
  EXPECT_EQ(m[1]->GetMaskImageTest(), &reg->imageTestMask);
  // Pair 2 has weight 0 and is left alone.
  EXPECT_EQ(m[2]->GetTestImage(), nullptr);
}

// -length 0.8 0.1 makes 0.8 the level-0 step length, from which the differential steps are
// derived.
TEST_F(AffRegDriverTest, DifferentialStepsFollowTheFirstLevelLength) {
  ASSERT_TRUE(Parse({"-target", kHead, "-source", kHeadMoved, "-length", "0.8", "0.1"}));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(AffRegSetDifferential(*reg));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("success: set differential step object \n"), std::string::npos);
  kvrTransformBase* d = reg->pTransformDifferential;
  ASSERT_NE(d, nullptr);
  // The steps live in their own transformation, separate from the one being optimised.
  ASSERT_NE(d, reg->pTransform);
  // Twelve parameters in row-major 3x4 order: index 4r+3 is row r's translation and 4r+c its
  // linear entries.
  ASSERT_EQ(d->GetNoParameters(), 12);
  // Translation steps are the step length; the linear entries are scaled by
  // the head's world extent of about 250 mm.
  for (int r = 0; r < 3; ++r) {
    EXPECT_FLOAT_EQ(d->GetParameters(4 * r + 3), 0.8f) << r;
    for (int c = 0; c < 3; ++c) {
      // With an extent near 250 mm the expected step is 0.8/250, about 0.0032, which lies inside
      // the bounds 0.002 and 0.008.
      EXPECT_GT(d->GetParameters(4 * r + c), 0.8f / 400) << r << c;
      EXPECT_LT(d->GetParameters(4 * r + c), 0.8f / 100) << r << c;
    }
  }
  // The transformation itself stays the identity.
  EXPECT_FLOAT_EQ(reg->pTransform->GetParameters(0), 1.0f);
  EXPECT_FLOAT_EQ(reg->pTransform->GetParameters(3), 0.0f);
}

// Single slices: the matrix entries that only meet the target's plane z = 0
// (the z column) get no step; with a single-slice source the z row gets none
// either (each of its steps takes every sample off the source's plane: the
// plain histogram measured those empty histograms, 928 in the README's 2-D
// schedule), while a volume source keeps it (a slice is registered into the
// volume across its plane).
TEST_F(AffRegDriverTest, SlicesTakeNoStepOffTheirPlanes) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  kvrtest::ScratchDir dir;
  // Slice 30 of the head is a single-slice target that can be registered onto the head volume. It
  // is written to the scratch folder because the parser reads images by name.
  const kvrImageDataT<short> slice = kvralign_test::OneSliceOf(head, 30);
  ASSERT_TRUE(kvr::SaveImage<short>(&slice, 15, dir.File("slice.nii.gz")));
  struct Case {
    const char* name;
    std::string target, source;
    bool zRow;  // the z row keeps its steps
  };
  const Case cases[] = {{"two slices", kSlice, kSliceMoved, false},
                        {"a slice onto a volume", dir.File("slice.nii.gz"), kHead, true},
                        {"two volumes", kHead, kHeadMoved, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh, initialised record, so no setting carries over from the previous
    // parse.
    reg.reset(new kvrRegistrationStruct());
    AffRegInitRegistrationRecord(*reg);
    ASSERT_TRUE(Parse({"-target", c.target, "-source", c.source}));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(AffRegSetDifferential(*reg));
    ::testing::internal::GetCapturedStdout();
    const kvrTransformBase* d = reg->pTransformDifferential;
    ASSERT_NE(d, nullptr);
    // Only the head target is a volume. The slice-onto-volume case has a single-slice target, so
    // its z column gets no step.
    const bool volume = c.target == kHead;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) {
        // Rows x and y always move, row z only where zRow holds, and column 2 only for a volume
        // target. That gives 6 moving entries for two slices, 9 for the slice onto the volume
        // (every row, no column 2) and all 12 for two volumes.
        const bool moves = (r < 2 || c.zRow) && (k != 2 || volume);
        EXPECT_EQ(d->GetParameters(4 * r + k) > 0.0f, moves) << "entry " << r << k;
      }
  }
}

// ---------------------------------------------------------------------------
// Loading a level into the optimiser
// ---------------------------------------------------------------------------

struct LevelLoadCase {
  // Inputs for level 3, followed by the values the optimiser should report for them.
  const char* name;
  int steps;
  int line;
  float length;
  float regular;
  int wantMaxStep;
  int wantNoGainLimit;
  int wantLineSearch;
};

void PrintTo(const LevelLoadCase& c, std::ostream* os) { *os << c.name; }

class SetRegOptimizerTest : public ::testing::TestWithParam<LevelLoadCase> {};

// Level 3 is loaded rather than level 0, which shows SetRegOptimizer reads the current level's
// entries.
TEST_P(SetRegOptimizerTest, LoadsTheCurrentLevel) {
  const LevelLoadCase& c = GetParam();
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  AffRegInitRegistrationRecord(*reg);
  reg->strSaveName = "out/name";
  reg->fRegriddingPortion = 0.25f;
  reg->iCurrentRegistration = 3;
  reg->iSteps[3] = c.steps;
  reg->iLineSearch[3] = c.line;
  reg->fStepLength[3] = c.length;
  reg->fRegularRate[3] = c.regular;
  kvrOptimizerGradientConjugate optimizer;
  ASSERT_TRUE(kvr::SetRegOptimizer(&optimizer, reg.get()));
  EXPECT_EQ(optimizer.GetResultSaveString(), "out/name");
  EXPECT_EQ(optimizer.GetMetric(), reg->pMetricContainer);
  EXPECT_EQ(optimizer.GetTransform(), reg->pTransform);
  EXPECT_EQ(optimizer.GetTransformDifferential(), reg->pTransformDifferential);
  EXPECT_FLOAT_EQ(optimizer.GetRegriddingPortion(), 0.25f);
  EXPECT_EQ(optimizer.GetMaxStep(), c.wantMaxStep);
  EXPECT_EQ(optimizer.GetAccumulatedDecreaseStepsForStop(), c.wantNoGainLimit);
  EXPECT_FLOAT_EQ(optimizer.GetSearchLength(), c.length);
  EXPECT_FLOAT_EQ(optimizer.GetRegularRate(), c.regular);
  EXPECT_EQ(optimizer.GetSearchOptimalAlongGradient(), c.wantLineSearch);
  // Left at the optimiser's defaults.
  EXPECT_FLOAT_EQ(optimizer.GetRegularMinStepLength(), 0.1f);
  EXPECT_FLOAT_EQ(optimizer.GetDirection(), 1.0f);
  EXPECT_EQ(optimizer.GetMaxLineSearchStep(), 100);
}

// As the rows expect, a negative step count gives its absolute value as the step limit and 0 for
// the no-gain stop, while a positive count keeps the no-gain stop at 6. A line-search value of 1
// gives 1; 0 and -1 both give 0.
INSTANTIATE_TEST_SUITE_P(Levels, SetRegOptimizerTest,
                         ::testing::Values(LevelLoadCase{"plain", 30, 0, 0.5f, 1.0f, 30, 6, 0},
                                           LevelLoadCase{"no_gain_stop_off", -40, 1, 0.25f, 2.0f, 40, 0, 1},
                                           LevelLoadCase{"line_search_off", 7, -1, 2.0f, 1.5f, 7, 6, 0}),
                         [](const ::testing::TestParamInfo<LevelLoadCase>& info) {
                           return std::string(info.param.name);
                         });

// A null optimiser, a null record and a current level outside 0..REG_MAX_LEVELS-1 are each refused
// with an error line. Afterwards the optimiser holds no transformation and no metric.
TEST(SetRegOptimizerRefusals, NullArgumentsAndBadLevels) {
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  AffRegInitRegistrationRecord(*reg);
  kvrOptimizerGradientConjugate optimizer;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::SetRegOptimizer(nullptr, reg.get()));
  EXPECT_FALSE(kvr::SetRegOptimizer(&optimizer, nullptr));
  reg->iCurrentRegistration = kvr::REG_MAX_LEVELS;
  EXPECT_FALSE(kvr::SetRegOptimizer(&optimizer, reg.get()));
  reg->iCurrentRegistration = -1;
  EXPECT_FALSE(kvr::SetRegOptimizer(&optimizer, reg.get()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: "), std::string::npos);
  EXPECT_EQ(optimizer.GetTransform(), nullptr);
  EXPECT_EQ(optimizer.GetMetric(), nullptr);
}

// ---------------------------------------------------------------------------
// Saving the results
// ---------------------------------------------------------------------------

class AffRegSaveTest : public AffRegDriverTest {
 protected:
  // Captures standard error around AffRegSaveRegistrationResult so tests can match its error
  // lines.
  bool Save(std::string* err) {
    ::testing::internal::CaptureStderr();
    const bool ok = AffRegSaveRegistrationResult(optimizer, *reg);
    *err = ::testing::internal::GetCapturedStderr();
    return ok;
  }
  // A scratch folder for each test's output files.
  kvralign_test::ScratchDir dir;
};

TEST_F(AffRegSaveTest, ResampledSourceFollowsTheTransformation) {
  // Pre-alignment: a shift of exactly 3 voxels (3 mm) along x.
  const std::string pre = dir.File("shift.mat");
  // No optimisation runs in this test, so the saved image is resampled with this row-major
  // pre-alignment alone.
  kvralign_test::WriteFile(pre, "1 0 0 3\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
  ASSERT_TRUE(Parse({"-target", kSlice, "-source", kSliceMoved, "-pre", "0", pre, "-o", dir.File("res")}));
  std::string err;
  ASSERT_TRUE(Save(&err)) << err;
  // -o res gives the transformation as res.AFF and the image as res.nii.gz.
  EXPECT_TRUE(kvralign_test::Exists(dir.File("res.AFF")));
  kvrImageDataT<short> saved, source;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&saved, dir.File("res.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&source, kSliceMoved));
  const int* s = saved.GetImageSize();
  ASSERT_EQ(s[0], source.GetImageSize()[0]);
  ASSERT_EQ(s[1], source.GetImageSize()[1]);
  int compared = 0;
  // Checks every 7th row and 5th column, keeping x + 3 inside the image; saved (x, y) must equal
  // source (x + 3, y).
  for (int y = 0; y < s[1]; y += 7)
    for (int x = 0; x + 3 < s[0]; x += 5) {
      ASSERT_EQ(saved.GetPixelGreyscale(x, y, 0), source.GetPixelGreyscale(x + 3, y, 0)) << x << "," << y;
      ++compared;
    }
  // Requiring more than 1000 compared pixels keeps the check from passing on a near-empty image.
  EXPECT_GT(compared, 1000);
}

TEST_F(AffRegSaveTest, NotSavingTheImageWritesOnlyTheTransformation) {
  // -o only.mat names the transformation file exactly, and -notsaveimage suppresses
  // only.mat.nii.gz.
  ASSERT_TRUE(Parse({"-target", kSlice, "-source", kSliceMoved, "-notsaveimage", "-o", dir.File("only.mat")}));
  std::string err;
  ASSERT_TRUE(Save(&err)) << err;
  EXPECT_TRUE(kvralign_test::Exists(dir.File("only.mat")));
  EXPECT_FALSE(kvralign_test::Exists(dir.File("only.mat.nii.gz")));
}

TEST_F(AffRegSaveTest, UnwritableResultsFail) {
  // The transformation's folder does not exist.
  ASSERT_TRUE(Parse({"-target", kSlice, "-source", kSliceMoved, "-o", dir.File("missing/res")}));
  std::string err;
  EXPECT_FALSE(Save(&err));
  EXPECT_NE(err.find("error: save to file name"), std::string::npos) << err;

  // The transformation can be written, the image cannot: its name is a folder.
  // Neither is put in place.
  reg->strSaveName = dir.File("img");
  // A folder at the image's path makes the image write fail after the transformation could be
  // written.
  ASSERT_EQ(::mkdir(dir.File("img.nii.gz").c_str(), 0755), 0);
  EXPECT_FALSE(Save(&err));
  EXPECT_EQ(err, "error: " + dir.File("img.nii.gz") + " is not a regular file\n");
  EXPECT_FALSE(kvralign_test::Exists(dir.File("img.AFF")));
  // The folder is the only entry left, so neither the transformation nor any partial file stays
  // behind.
  EXPECT_EQ(kvralign_test::ListDir(dir.path()), std::vector<std::string>{"img.nii.gz"});
}

}  // namespace
