// The generic front end's option parsers on the registration record: kinds,
// images and general settings; optimiser choice and per-level settings;
// pre-alignment and finite-difference steps; metric choice and intensity-range
// completion; and the refusals that end a run.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "apps/kvralignSmallImages.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrArgList.h"
#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrMetricCC.h"
#include "kvrMetricContainer.h"
#include "kvrMetricJE.h"
#include "kvrMetricMIConstraint.h"
#include "kvrMetricMIMultiImage.h"
#include "kvrMetricPhase.h"
#include "kvrMetricRMS.h"
#include "kvrMorphologyT.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrOptimizerGradientLocalMatrix.h"
#include "kvrPlacedSlicePair.h"
#include "kvrNumberText.h"
#include "kvrRegOptionParsers.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformLocalAffines.h"

namespace {

using Record = kvrRegistrationStruct;

// An argv built from tokens, the program name first.
class Argv {
 public:
  // Puts the program name "kvrtest" first, as a real argv has it, and then the tokens. The
  // pointers are taken only after every string is in the vector, because a later insertion could
  // reallocate the vector and leave earlier pointers dangling. The trailing null pointer matches
  // the convention that argv[argc] is null.
  explicit Argv(const std::vector<std::string>& tokens) : m_tokens{"kvrtest"} {
    m_tokens.insert(m_tokens.end(), tokens.begin(), tokens.end());
    for (std::string& t : m_tokens) m_pointers.push_back(&t[0]);
    m_pointers.push_back(nullptr);
  }
  // Counts the program name and the tokens but not the trailing null, so an empty token list gives
  // 1.
  int argc() const { return static_cast<int>(m_tokens.size()); }
  // Hands out mutable pointers into m_tokens, since the parsers take char**; they stay valid only
  // while this Argv lives.
  char** argv() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_tokens;
  std::vector<char*> m_pointers;
};

// The last line of a text (the readers of images and files add their own
// "error: " line before the parser's).
std::string LastLine(const std::string& text) {
  // An empty text is returned as it is. A final newline is kept in the result, so an expected line
  // can be compared with its "\n". For example, "a\nb\n" has end 3, rfind('\n', 2) finds 1, and
  // the result is "b\n".
  if (text.empty()) return text;
  const std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  // Searching from end - 1 skips the final newline itself. A text of one line, such as "x\n",
  // finds no earlier newline and is returned whole.
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  // For the text "\n", start is 0 and end is 0, so start >= end holds and the whole text is
  // returned instead of an empty substring.
  return start == std::string::npos || start >= end ? text : text.substr(start + 1);
}

// True when every line of a text is an "error: " line.
bool OnlyErrorLines(const std::string& text) {
  // Walks from line start to line start and compares the first seven characters of each line with
  // "error: ". For example, "error: a\nwarning: b\n" fails at its second line.
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 7, "error: ") != 0) return false;
    const std::size_t next = text.find('\n', at);
    // A last line without a newline ends the walk here, after its prefix has already been checked.
    if (next == std::string::npos) break;
    at = next + 1;
  }
  // An empty text yields false, so a refusal that printed nothing fails the check.
  return !text.empty();
}

// Counts the nonzero pixels of an image. The mask tests use this count to compare a dilated mask
// with the undilated copy the record keeps.
int CountNonZero(const kvrImageDataT<short>& image) {
  int n = 0;
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) n += image.GetImageData()[i] != 0;
  return n;
}

// Small images in a private folder and a record prepared as the generic
// driver prepares it.
class RegOptionParsers : public ::testing::Test {
 protected:
  // Writes the small target, source and mask into the scratch folder and builds a fresh record.
  // Several table tests call this again for each case, which rewrites the files and replaces the
  // record, so no case sees what an earlier case left behind.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    const kvrImageDataT<short> target = kvralign_test::SmallImage(0.0f, false);
    const kvrImageDataT<short> source = kvralign_test::SmallImage(1.0f, false);
    const kvrImageDataT<short> mask = kvralign_test::SmallImage(0.0f, true);
    // Saving is done with glbVerboseOutput at 0, and the previous level is restored afterwards, so
    // the saves print nothing into standard error that a test might capture.
    const int verbosity = glbVerboseOutput;
    glbVerboseOutput = 0;
    ASSERT_TRUE(kvr::SaveImage(&target, 15, File("target.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage(&source, 15, File("source.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage(&mask, 15, File("mask.nii.gz")));
    // A file with an image's name whose contents are plain text; the "target that is no image"
    // refusal opens it.
    std::ofstream(File("not_an_image.nii.gz")) << "no image here\n";
    glbVerboseOutput = verbosity;
    // reset deletes the previous record, so a repeated SetUp leaves only the new one.
    record.reset(new Record());
    record->InitRegistrationStruct();
    record->iDimension = 3;
    record->iNoOfRegistrations = 1;
    // Every level's step length is set to 0.2 here. The "defaults" case of
    // RegOptimiseArgFillsTheLevels expects this 0.2, which comes from this line and not from the
    // parser.
    for (float& l : record->fStepLength) l = 0.2f;
  }

  // Every file name the tests use is a path inside the scratch folder, so runs write nothing
  // elsewhere.
  std::string File(const std::string& name) const { return dir.File(name); }
  // The target and source options every RegArg call needs.
  std::vector<std::string> Images() const { return {"-target", File("target.nii.gz"), "-source", File("source.nii.gz")}; }
  // Puts the image options in front of the given tokens, so an option under test comes after
  // -target and -source on the line.
  std::vector<std::string> With(std::vector<std::string> tokens) const {
    const std::vector<std::string> images = Images();
    tokens.insert(tokens.begin(), images.begin(), images.end());
    return tokens;
  }
  // Captures all of standard error around one RegArg call. It passes the record's own iDimension
  // as the dimension argument, and hands the text back only when err is not null.
  bool RunRegArg(const std::vector<std::string>& tokens, std::string* err = nullptr) {
    Argv a(tokens);
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::RegArg(a.argc(), a.argv(), *record, record->iDimension);
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return ok;
  }

  // The scratch folder lives as long as the fixture, so the files SetUp writes are there for every
  // case of a test.
  kvrtest::ScratchDir dir;
  std::unique_ptr<Record> record;
};

// ---- the argument view and lenient numbers --------------------------------------

TEST(ArgList, LenientNumbersSaturate) {
  // Each token is read both as an int and as a float. Leading spaces and trailing junk are
  // accepted ("  -7x" is -7), and words read 0. ToInt stops at '.' and 'e', so "1e3" is 1 while
  // ToFloat gives 1000. Values out of range saturate to INT_MAX, -INT_MAX, FLT_MAX or -FLT_MAX,
  // "nan" reads 0, and "-inf" gives -FLT_MAX.
  struct Case {
    const char* token;
    int asInt;
    float asFloat;
  } cases[] = {
      {"12", 12, 12.0f},
      {"  -7x", -7, -7.0f},
      {"abc", 0, 0.0f},
      {"", 0, 0.0f},
      {"2.9", 2, 2.9f},
      {"1e3", 1, 1000.0f},
      {"99999999999", INT_MAX, 99999999999.0f},
      {"-99999999999", -INT_MAX, -99999999999.0f},
      {"1e40", 1, FLT_MAX},
      {"-1e400", -1, -FLT_MAX},
      {"nan", 0, 0.0f},
      {"-inf", 0, -FLT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(kvrArgList::ToInt(c.token), c.asInt);
    // EXPECT_FLOAT_EQ allows a few units in the last place, since 99999999999 has no exact float.
    EXPECT_FLOAT_EQ(kvrArgList::ToFloat(c.token), c.asFloat);
  }
  // The negative limit is -INT_MAX and not INT_MIN, so saturation is symmetric. Conversion
  // truncates toward zero, so 1.9 becomes 1.
  EXPECT_EQ(kvrArgList::SaturateToInt(-1e30), -INT_MAX);
  EXPECT_EQ(kvrArgList::SaturateToInt(1.9), 1);
}

// Gives -steps 22 values, two more than the 20 levels, followed by an option. Refusing and
// ignoring are both checked on the same argument view.
TEST(ArgList, LevelListRefusesOrIgnoresValuesPastTheLastLevel) {
  std::vector<std::string> tokens = {"-steps"};
  for (int k = 1; k <= 22; ++k) tokens.push_back(std::to_string(k));
  tokens.push_back("-rig");
  Argv a(tokens);
  kvrArgList args(a.argc(), a.argv());
  const auto read = [](const std::string&, const std::string& token, int& out) {
    out = kvrArgList::ToInt(token);
    return true;
  };
  for (const auto overflow : {kvrArgList::REFUSE_OVERFLOW, kvrArgList::IGNORE_OVERFLOW}) {
    int levels[kvr::REG_MAX_LEVELS] = {};
    int count = 0;
    ::testing::internal::CaptureStderr();
    // ReadLevelList starts at the option's index, 1 here, and returns the index of the last token
    // it consumed, or -1 on refusal.
    const int last = args.ReadLevelList(1, levels, count, read, overflow);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both modes store the first 20 values, up to levels[19] = 20, so a refusal still leaves the
    // levels filled.
    EXPECT_EQ(count, kvr::REG_MAX_LEVELS);
    EXPECT_EQ(levels[19], 20);
    if (overflow == kvrArgList::REFUSE_OVERFLOW) {
      EXPECT_EQ(last, -1);
      EXPECT_EQ(err, "error: option -steps takes at most 20 level values\n");
    } else {
      // argv[0] is the program name and argv[1] is "-steps", so the 22 values take indices 2 to
      // 23. The returned 23 is the last value, and "-rig" at 24 is left for the caller.
      EXPECT_EQ(last, 23);  // both extra values consumed, "-rig" not
      EXPECT_EQ(err.rfind("warning: ", 0), 0u) << err;
      // The ignored values produce a single warning line, not one per value.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
  }
}

// The values a level list stores past the run's levels are named once per
// option, in the order of the line, the levels apart by ", "; a run of
// the default level count says so.
TEST(ArgList, LevelValuesPastTheRunsLevelsAreNamedOncePerOption) {
  // In the first case each option's values continue over its repeats, so -length fills levels 1 to
  // 3 with 0.5, 2 and 1. With a run of one level, 2 and 1 go unused and are named in the order of
  // the line.
  const struct {
    std::vector<std::string> tokens;
    int levels;
    std::string err;
  } cases[] = {
      {{"-length", "0.5", "2", "-steps", "5", "100", "-length", "1", "-steps", "50"}, 1,
       "warning: option -length gives values for 3 levels, but the run has 1 (-Reg 1 by default); not used: 2, 1\n"
       "warning: option -steps gives values for 3 levels, but the run has 1 (-Reg 1 by default); not used: 100, 50\n"},
      {{"-Reg", "0", "-steps", "5"}, 0,
       "warning: option -steps gives values for 1 level, but the run has 0 (-Reg 0); not used: 5\n"},
      {{"-Reg", "2", "-steps", "5", "6", "-length", "1"}, 2, ""},
  };
  // Reads each value as a float through the lenient reader, so no token is refused for its form.
  const auto read = [](const std::string&, const std::string& token, float& out) {
    out = kvrArgList::ToFloat(token);
    return true;
  };
  for (const auto& c : cases) {
    Argv a(c.tokens);
    kvrArgList args(a.argc(), a.argv());
    float steps[kvr::REG_MAX_LEVELS] = {}, lengths[kvr::REG_MAX_LEVELS] = {};
    int cSteps = 0, cLengths = 0;
    // ReadLevelList returns the index of its last value, and the loop's ++i then moves past it to
    // the next option.
    for (int i = 1; i < args.Count(); ++i) {
      if (args[i] == "-steps") i = args.ReadLevelList(i, steps, cSteps, read, kvrArgList::REFUSE_OVERFLOW);
      if (args[i] == "-length") i = args.ReadLevelList(i, lengths, cLengths, read, kvrArgList::REFUSE_OVERFLOW);
    }
    ::testing::internal::CaptureStderr();
    // Takes the run's level count. The second case shows that the text names -Reg when the line
    // gave it, and the third case, where every value fits, prints nothing.
    args.WarnLevelValuesNotUsed(c.levels);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
  }
}

// ---- kinds, images and general settings -----------------------------------------

TEST_F(RegOptionParsers, RegArgFillsTheRecord) {
  // Each case runs RegArg on the fixture's images plus its tokens and then checks the record and
  // standard error through its own function.
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::function<void(const Record&, const std::string& err)> check;
  };
  const std::vector<Case> cases = {
      {"defaults: rigid kind with an affine transformation", {},
       [](const Record& r, const std::string& err) {
         // Without a kind option the kind is 0 and the transformation object is an affine. The
         // working and copied images are allocated, and the working source has as many pixels as
         // the source.
         EXPECT_EQ(r.iTransType, 0);
         EXPECT_EQ(typeid(*r.pTransform), typeid(kvrTransformAffine));
         EXPECT_EQ(r.iNoOfRegistrations, 1);
         ASSERT_NE(r.pImageTestCopy, nullptr);
         ASSERT_NE(r.pImageRefCopy, nullptr);
         ASSERT_NE(r.pImageRefWork, nullptr);
         EXPECT_EQ(r.pImageRefWork->GetNumberOfPixels(), r.imageRef.GetNumberOfPixels());
         EXPECT_EQ(err, "");
       }},
      {"affine kinds", {"-aff", "-scale"},
       [](const Record& r, const std::string&) {
         EXPECT_EQ(r.iTransType, 1);
         EXPECT_EQ(typeid(*r.pTransform), typeid(kvrTransformAffine));
       }},
      {"skew", {"-skew"}, [](const Record& r, const std::string&) { EXPECT_EQ(r.iTransType, 5); }},
      {"local affines", {"-localaffine"},
       [](const Record& r, const std::string&) {
         // -localaffine sets kind 10 with local mode -1 and builds a local-affines transformation.
         EXPECT_EQ(r.iTransType, 10);
         EXPECT_EQ(r.iLocalTransformMode, -1);
         EXPECT_EQ(typeid(*r.pTransform), typeid(kvrTransformLocalAffines));
       }},
      {"local matrix then free-form: kind 3, mode kept", {"-localmatrix", "-ffd"},
       [](const Record& r, const std::string&) {
         // -localmatrix sets the local mode to 1, and a later -ffd changes only the kind, to 3,
         // and the transformation, to FFD.
         EXPECT_EQ(r.iTransType, 3);
         EXPECT_EQ(r.iLocalTransformMode, 1);
         EXPECT_EQ(typeid(*r.pTransform), typeid(kvrTransformFFD));
       }},
      {"smoothing filled forward, a later list starts again at level 0",
       {"-smootht", "2", "1", "-smoothr", "-1", "-smoothr", "4"},
       [](const Record& r, const std::string&) {
         // The last value of a list fills every later level. For example, -smootht 2 1 gives level
         // 0 the value 2 and levels 1 to 19 the value 1. Here a repeated -smoothr starts again at
         // level 0, so 4 replaces -1 everywhere, unlike -steps in RegOptimiseArg, which continues.
         EXPECT_EQ(r.fSmoothTest[0], 2.0f);
         for (int l = 1; l < 20; ++l) EXPECT_EQ(r.fSmoothTest[l], 1.0f);
         for (int l = 0; l < 20; ++l) EXPECT_EQ(r.fSmoothRef[l], 4.0f);
       }},
      {"-diffeom 2 leaves the flag", {"-diffeom", "2", "-diffeom", "0", "-diffeom", "2"},
       [](const Record& r, const std::string&) { EXPECT_FALSE(r.bDiffeomorphic); }},
      {"-diffeom 2 alone", {"-diffeom", "2"}, [](const Record& r, const std::string&) { EXPECT_TRUE(r.bDiffeomorphic); }},
      {"-o takes a name that looks like a number", {"-o", "-5"},
       [](const Record& r, const std::string&) { EXPECT_EQ(r.strSaveName, "-5"); }},
      {"flags and numbers",
       {"-notsaveimage", "-savelocalaffines", "-multisliceffd", "-Reg", "3", "-dim", "2", "-regridding", "1", "2.5",
        "x", "-maskrdi", "4", "-o", "out"},
       [](const Record& r, const std::string&) {
         EXPECT_FALSE(r.bSaveImage);
         EXPECT_TRUE(r.stLocalAffineReg.bSaveLocalAffines);
         EXPECT_TRUE(r.bMultiSliceFFD);
         EXPECT_EQ(r.iNoOfRegistrations, 3);
         EXPECT_EQ(r.iDimension, 2);
         // -regridding reads three values. The word "x" reads 0 and is still consumed, so
         // "-maskrdi 4" after it is parsed as its own option.
         EXPECT_EQ(r.fRegriddingSampling[0], 1.0f);
         EXPECT_EQ(r.fRegriddingSampling[1], 2.5f);
         EXPECT_EQ(r.fRegriddingSampling[2], 0.0f);
         EXPECT_EQ(r.fMaskRefDilate, 4.0f);
         EXPECT_EQ(r.strSaveName, "out");
       }},
      {"-computeinverse is kept but warns that nothing is written", {"-computeinverse"},
       [](const Record& r, const std::string& err) {
         EXPECT_TRUE(r.bComputeInverse);
         EXPECT_EQ(err.rfind("warning: ", 0), 0u) << err;
       }},
      {"intensity-range modes", {"-MIIB", "3"},
       [](const Record& r, const std::string&) { EXPECT_EQ(r.stMetricContainer.iIntensityRangeMode, 3); }},
      {"preset range", {"-MIIB", "5", "-10", "300"},
       [](const Record& r, const std::string&) {
         // Mode 5 with two numbers stores the same short range for the target and the source.
         const kvrStructMetricContainer& mc = r.stMetricContainer;
         EXPECT_EQ(mc.iIntensityRangeMode, 5);
         EXPECT_EQ(mc.sIntensityRangeTest[0], -10);
         EXPECT_EQ(mc.sIntensityRangeTest[1], 300);
         EXPECT_EQ(mc.sIntensityRangeRef[0], -10);
         EXPECT_EQ(mc.sIntensityRangeRef[1], 300);
       }},
      {"preset range in the files' units, fractions kept", {"-MIIB", "5", "0.25", "0.75"},
       [](const Record& r, const std::string&) {
         // The preset is also kept as floats, so fractions of the files' units such as 0.25
         // survive, where a short range would lose them.
         EXPECT_EQ(r.stMetricContainer.fIntensityRangePreset[0], 0.25f);
         EXPECT_EQ(r.stMetricContainer.fIntensityRangePreset[1], 0.75f);
       }},
      {"smoothing values past level 20 are ignored with one warning",
       {"-smootht", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "5",
        "6", "7"},
       [](const Record& r, const std::string& err) {
         // The list has 19 ones followed by 5, so 5 lands on level 19. The extra 6 and 7 are
         // dropped with a warning that names -smootht, and RegArg still succeeds.
         EXPECT_EQ(r.fSmoothTest[19], 5.0f);
         EXPECT_EQ(err.rfind("warning: option -smootht", 0), 0u) << err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts from a fresh record and freshly written images, so one case's options cannot leak
    // into the next.
    SetUp();
    std::string err;
    ASSERT_TRUE(RunRegArg(With(c.tokens), &err)) << err;
    c.check(*record, err);
  }
}

// What the 16-bit store lost is said once per image, naming its role: a file
// of three values, two of them merged, read as target, source and target
// mask.
TEST_F(RegOptionParsers, RegArgNamesTheRoleOfAnImageTheStoreMerged) {
  // The values cycle through 0, 1 and 3e38 over the 2 x 2 x 2 voxels of a float32 file. This range
  // is far beyond what a 16-bit store can hold apart, so reading the file loses distinctions.
  const std::string few = File("few.nii");
  std::vector<float> values;
  for (int i = 0; i < 8; ++i) values.push_back(i % 3 == 0 ? 0.0f : (i % 3 == 1 ? 1.0f : 3e38f));
  kvrtest::WriteBytes(few, kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 2}, DT_FLOAT32, 32), values));
  std::string err;
  // The return value is not checked: only the warnings matter here, and the same file is read in
  // all three roles.
  RunRegArg({"-target", few, "-source", few, "-maskt", few}, &err);
  for (const std::string role : {"the target image ", "the source image ", "the target mask "}) {
    const std::string line = "warning: " + role + few + ": the file holds 3 distinct values from 0 to 3e+38";
    const std::size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << err;
    // Searching again from just past the first match checks that each role's warning appears
    // exactly once.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  }
  // No warning may name the file without a role.
  EXPECT_EQ(err.find("warning: " + few), std::string::npos) << err;
}

TEST_F(RegOptionParsers, RegArgDilatesTheTargetMaskOnce) {
  // x spacing 2 mm: 3 mm are ceil(1.5) = 2 steps.
  ASSERT_TRUE(RunRegArg(With({"-maskt", File("mask.nii.gz"), "-masktdi", "3", "-maskr", File("mask.nii.gz")})));
  ASSERT_NE(record->pImageTestMaskCopy, nullptr);
  kvrImageDataT<short> expected;
  // The expected mask is the undilated copy kept in the record, dilated here by the two steps the
  // 3 mm call for. If the mask were dilated twice, the counts would differ.
  expected.CloneFrom(record->pImageTestMaskCopy);
  ASSERT_TRUE(kvrMorphologyT<short>::Dilation3D(&expected, 2.0f, 0));
  // The dilation has to grow the mask, otherwise the comparison below would pass whether or not
  // any dilation happened.
  EXPECT_GT(CountNonZero(expected), CountNonZero(*record->pImageTestMaskCopy));
  ASSERT_EQ(record->imageTestMask.GetNumberOfPixels(), expected.GetNumberOfPixels());
  EXPECT_EQ(CountNonZero(record->imageTestMask), CountNonZero(expected));
  for (std::int64_t i = 0; i < expected.GetNumberOfPixels(); ++i)
    ASSERT_EQ(record->imageTestMask.GetImageData()[i], expected.GetImageData()[i]) << i;
  // The source mask is left to the driver.
  EXPECT_EQ(CountNonZero(record->imageRefMask), CountNonZero(*record->pImageRefMaskCopy));
}

// A picture mask (2-D, 1 x 1 mm by its header, no placement) of a placed
// slice's pixel count is taken on the slice's pixels: its dilation in mm
// counts them (5 mm are 10 pixels of 0.5 mm, not 5 of the header's 1 mm;
// 0.025 mm are 5 of 0.005 mm), and taking it says both sizes where they
// differ (nothing for a slice of 1 mm pixels).
TEST_F(RegOptionParsers, PictureMaskOfASliceIsDilatedInTheSlicesPixels) {
  struct Case {
    float pixel;
    const char* mm;
    float steps;
    const char* said;  // part of the warning; "" for none
  };
  const Case cases[] = {{1.0f, "5", 5.0f, ""},
                        {0.5f, "5", 10.0f, "of 0.5 x 0.5 mm, not its header's 1 x 1 mm"},
                        {0.005f, "0.025", 5.0f, "of 0.005 x 0.005 mm, not its header's 1 x 1 mm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kvr::FormatC("pixels of %g mm", c.pixel));
    // A 16 x 12 slice one voxel deep. The picture mask has the same pixel count, which is what
    // lets it be taken on the slice's pixels.
    const int size[4] = {16, 12, 1, 1};
    const kvrImageInfo blank;
    const float sliceSpacing[4] = {c.pixel, c.pixel, 3.0f, 1.0f};
    kvrImageDataT<short> slice, picture;
    ASSERT_TRUE(slice.NewImage(3, size, sliceSpacing, &blank));
    kvrImageInfo info = *slice.GetImageInfo();
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) info.fImageToWorldMatrix[r][k] = r == k ? (k < 3 ? sliceSpacing[k] : 1.0f) : 0.0f;
    info.fImageToWorldMatrix[2][3] = 40.0f;
    info.UpdateOrientationInfo(3);
    slice.SetImageInfo(&info);
    const float unit[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    ASSERT_TRUE(picture.NewImage(2, size, unit, &blank));
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        // The slice gets varying grey values from 10 to 49. The mask has a single set pixel at (7,
        // 5), so the count after dilation depends on the number of steps.
        slice.SetPixelByGreyscale(x, y, 0, 0, static_cast<short>(10 + (3 * x + 5 * y) % 40));
        picture.SetPixelByGreyscale(x, y, 0, 0, x == 7 && y == 5 ? 1 : 0);
      }
    const std::string sliceFile = File("slice.nii.gz"), maskFile = File("picture_mask.nii.gz");
    ASSERT_TRUE(kvr::SaveImage(&slice, 15, sliceFile));
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::SavePlain(picture, maskFile));
    // A new record is made here, without calling SetUp, because this test uses its own slice and
    // mask instead of the fixture's images.
    record.reset(new Record());
    record->InitRegistrationStruct();
    record->iDimension = 3;
    record->iNoOfRegistrations = 1;
    std::string err;
    ASSERT_TRUE(RunRegArg({"-target", sliceFile, "-source", sliceFile, "-maskt", maskFile, "-masktdi", c.mm}, &err))
        << err;
    ASSERT_NE(record->pImageTestMaskCopy, nullptr);
    kvrImageDataT<short> expected;
    expected.CloneFrom(record->pImageTestMaskCopy);
    // The expected number of steps is c.steps: for example, 5 mm on 0.5 mm pixels gives 10, not
    // the 5 that the header's 1 mm would give.
    ASSERT_TRUE(kvrMorphologyT<short>::Dilation3D(&expected, c.steps, 0));
    EXPECT_EQ(CountNonZero(record->imageTestMask), CountNonZero(expected));
    ::testing::internal::CaptureStderr();
    // The warning about the two pixel sizes comes from RegTakeMasksOfSlices and not from RegArg,
    // so it is captured separately.
    EXPECT_TRUE(kvr::RegTakeMasksOfSlices(*record));
    err = ::testing::internal::GetCapturedStderr();
    // A non-empty said requires the full warning prefix and the two sizes. With 1 mm pixels the
    // sizes agree and nothing may be printed.
    if (*c.said) {
      EXPECT_EQ(err.rfind("warning: the target mask (-maskt) " + maskFile + " has the pixel count of the target image " +
                              sliceFile + " (16 x 12) and is taken on its pixels, in their order, ",
                          0),
                0u)
          << err;
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(RegOptionParsers, RegArgRefusesWithOneErrorLine) {
  const std::string missing = File("missing.nii.gz");
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string error;  // exact, or the start of the line when it ends with '*'
  };
  // Files that cannot be read end in their exact "error: open ..." line, which comes after
  // whatever the reader printed. The -Reg and -MIIB values are refused by prefix, and an option
  // standing where a name belongs is refused with an exact line naming both.
  const std::vector<Case> cases = {
      {"no target", {"-source", File("source.nii.gz")}, "error: please set -target "},
      {"nothing at all", {}, "error: please set -target "},
      {"unreadable target", {"-target", missing, "-source", File("source.nii.gz")},
       "error: open target image " + missing + "\n"},
      {"target that is no image", {"-target", File("not_an_image.nii.gz")},
       "error: open target image " + File("not_an_image.nii.gz") + "\n"},
      {"unreadable source", With({"-source", missing}), "error: open source image " + missing + "\n"},
      {"unreadable source given as -ref", With({"-ref", missing}), "error: open source image " + missing + "\n"},
      {"unreadable target mask", With({"-maskt", missing}), "error: open target mask image " + missing + "\n"},
      {"unreadable source mask", With({"-maskr", missing}), "error: open source mask image " + missing + "\n"},
      {"-Reg 25", With({"-Reg", "25"}), "error: option -Reg 25*"},
      {"-Reg -1", With({"-Reg", "-1"}), "error: option -Reg -1*"},
      {"-Reg 25 as the value of -o", With({"-o", "-Reg", "25"}), "error: option -Reg 25*"},
      {"-MIIB 9", With({"-MIIB", "9"}), "error: option -MIIB 9*"},
      {"-MIIB 0", With({"-MIIB", "0"}), "error: option -MIIB 0*"},
      {"-MIIB 5 with one value", With({"-MIIB", "5", "10"}), "error: option -MIIB 5 needs two numbers*"},
      {"-MIIB 5 with an option as value", With({"-MIIB", "5", "10", "-aff"}), "error: option -MIIB 5 needs*"},
      {"-MIIB 5 empty range", With({"-MIIB", "5", "10", "10"}), "error: option -MIIB 5 10 10*"},
      {"-MIIB 5 below 16 bits", With({"-MIIB", "5", "-40000", "10"}), "error: option -MIIB 5 -40000 10*"},
      {"-MIIB 5 above 16 bits", With({"-MIIB", "5", "0", "70000"}), "error: option -MIIB 5 0 70000*"},
      // An option where a name belongs: "-o -notsaveimage" would save the
      // results as "-notsaveimage.AFF".
      {"-o followed by an option", With({"-o", "-notsaveimage"}),
       "error: option -o needs the save name of the results, not the option -notsaveimage\n"},
      {"-o with nothing after it", With({"-o"}), "error: option -o needs the save name of the results\n"},
      {"-target followed by an option", {"-target", "-source", File("source.nii.gz")},
       "error: option -target needs an image name, not the option -source\n"},
      {"-ref followed by an option", With({"-ref", "-aff"}), "error: option -ref needs an image name, not the option -aff\n"},
      {"-maskt followed by an option", With({"-maskt", "-o", "x"}),
       "error: option -maskt needs an image name, not the option -o\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test re-runs SetUp for each case, so a refusal that left the record half filled cannot
    // affect the next case.
    SetUp();
    std::string err;
    EXPECT_FALSE(RunRegArg(c.tokens, &err));
    EXPECT_TRUE(OnlyErrorLines(err)) << err;
    // A trailing '*' marks a prefix: the text must start with it and be a single line. Otherwise
    // only the last line is compared exactly, since readers may print their own error lines first.
    if (!c.error.empty() && c.error.back() == '*') {
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    } else {
      EXPECT_EQ(LastLine(err), c.error);
    }
  }
}

TEST_F(RegOptionParsers, RegArgMultiSliceTakesTheTargetOrientationOff) {
  // With -multislice the stored rotation of the target becomes the identity, while the multi-slice
  // record keeps the target's own information, as its size shows.
  ASSERT_TRUE(RunRegArg(With({"-multislice"})));
  EXPECT_TRUE(record->bMultiSlice);
  // The target's grid axes are the world axes afterwards: the stored
  // orientation is the target's, the images' own is the identity.
  float r[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) r[a][b] = record->imageTest.GetImageInfo()->fOrientationRotation[a][b];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(r[a][b], a == b ? 1.0f : 0.0f, 1e-6f);
  EXPECT_EQ(record->stMultiSliceReg.infoTest.iSize[0], record->imageTest.GetImageSize()[0]);
}

// ---- optimiser selection and per-level settings --------------------------------

TEST_F(RegOptionParsers, RegNewOptimiserFitsTheKind) {
  // Kinds 0, 1, 2 and 5 get the conjugate-gradient optimiser and kind 3 gets the plain gradient
  // one. Kind 10 gets the local-matrix optimiser only in mode 1, and the local-affines optimiser
  // otherwise. Kinds 4 and 6 are refused.
  struct Case {
    int kind, mode;
    const std::type_info* type;  // null: refused
  } cases[] = {
      {0, 0, &typeid(kvrOptimizerGradientConjugate)},  {1, 0, &typeid(kvrOptimizerGradientConjugate)},
      {2, 0, &typeid(kvrOptimizerGradientConjugate)},  {5, 0, &typeid(kvrOptimizerGradientConjugate)},
      {3, 0, &typeid(kvrOptimizerGradient)},           {10, 1, &typeid(kvrOptimizerGradientLocalMatrix)},
      {10, -1, &typeid(kvrOptimizerGradientLocalAffines)}, {10, 0, &typeid(kvrOptimizerGradientLocalAffines)},
      {4, 0, nullptr},                                 {6, 0, nullptr},
  };
  // The pointer is passed by reference and replaced by each call, so the same variable always
  // holds the latest optimiser.
  kvrOptimizerGradient* optimiser = new kvrOptimizerGradient();  // replaced each time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    record->iTransType = c.kind;
    record->iLocalTransformMode = c.mode;
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::RegNewOptimiser(*record, optimiser);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.type == nullptr) {
      EXPECT_FALSE(ok);
      // A refusal leaves the pointer null, so a new object is made before the next case, and only
      // the last one is deleted after the loop.
      EXPECT_EQ(optimiser, nullptr);
      EXPECT_EQ(err, "error: unrecognized iTransType " + std::to_string(c.kind) + "\n");
      optimiser = new kvrOptimizerGradient();
    } else {
      EXPECT_TRUE(ok);
      ASSERT_NE(optimiser, nullptr);
      EXPECT_EQ(typeid(*optimiser), *c.type);
      EXPECT_EQ(err, "");
    }
  }
  delete optimiser;
}

TEST_F(RegOptionParsers, RegOptimiseArgFillsTheLevels) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::function<void(const Record&, const std::string&)> check;
  };
  // Checks the four sampling values of one level, x, y, z and t, and reports the level on failure.
  const auto sampling = [](const Record& r, int level, float x, float y, float z, float t) {
    EXPECT_EQ(r.fSampling[level][0], x) << level;
    EXPECT_EQ(r.fSampling[level][1], y) << level;
    EXPECT_EQ(r.fSampling[level][2], z) << level;
    EXPECT_EQ(r.fSampling[level][3], t) << level;
  };
  const std::vector<Case> cases = {
      {"defaults", {},
       [&](const Record& r, const std::string&) {
         for (int l = 0; l < 20; ++l) {
           // Without options every level samples at 3 and runs 50 steps, with the line search off
           // and a regular rate of 1.
           sampling(r, l, 3, 3, 3, 3);
           EXPECT_EQ(r.fStepLength[l], 0.2f);
           EXPECT_EQ(r.iSteps[l], 50);
           EXPECT_EQ(r.iLineSearch[l], 0);
           EXPECT_EQ(r.fRegularRate[l], 1.0f);
         }
       }},
      {"-sub before an option keeps t", {"-sub", "2", "2", "2", "-steps", "5"},
       [&](const Record& r, const std::string&) {
         // An option after three -sub values ends the list there, so t keeps its 3 on every level.
         for (int l = 0; l < 20; ++l) sampling(r, l, 2, 2, 2, 3);
       }},
      {"-sub twice", {"-sub", "4", "4", "4", "-sub", "2", "2", "2", "1"},
       [&](const Record& r, const std::string&) {
         // The second -sub continues at level 1, so only level 0 keeps 4 4 4 3, and 2 2 2 1 fills
         // every later level.
         sampling(r, 0, 4, 4, 4, 3);
         for (int l = 1; l < 20; ++l) sampling(r, l, 2, 2, 2, 1);
       }},
      {"-sub with negative pixels and a word after", {"-sub", "-2", "-2", "-1", "mm"},
       [&](const Record& r, const std::string&) { sampling(r, 5, -2, -2, -1, 3); }},
      {"-steps lists continue over repeats", {"-steps", "100", "50", "-rig", "-steps", "20"},
       [](const Record& r, const std::string&) {
         // Repeated -steps lists continue where the last one stopped: 100 and 50 fill levels 0 and
         // 1, and 20 fills levels 2 to 19. The -rig in between does not interrupt the list.
         EXPECT_EQ(r.iSteps[0], 100);
         EXPECT_EQ(r.iSteps[1], 50);
         for (int l = 2; l < 20; ++l) EXPECT_EQ(r.iSteps[l], 20);
       }},
      {"line search truncated, aliases", {"-linesearch", "1.9", "-line", "-1", "-linearsearch", "0.5"},
       [](const Record& r, const std::string&) {
         // 1.9 truncates to 1. -line and -linearsearch continue the same list, so -1 goes to level
         // 1, and 0.5, which truncates to 0, fills levels 2 to 19.
         EXPECT_EQ(r.iLineSearch[0], 1);
         EXPECT_EQ(r.iLineSearch[1], -1);
         for (int l = 2; l < 20; ++l) EXPECT_EQ(r.iLineSearch[l], 0);
       }},
      {"lengths and regular rates", {"-length", "0.5", "0.25", "-regular", "2"},
       [](const Record& r, const std::string&) {
         EXPECT_EQ(r.fStepLength[0], 0.5f);
         for (int l = 1; l < 20; ++l) EXPECT_EQ(r.fStepLength[l], 0.25f);
         for (int l = 0; l < 20; ++l) EXPECT_EQ(r.fRegularRate[l], 2.0f);
       }},
      // A word reads 0 where 0 means something (a line search off); as
      // iterations it is refused (0 iterations search nothing).
      {"numbers saturate, words read 0",
       {"-steps", "99999999999", "-99999999999", "-linesearch", "1", "many", "-length", "1e60"},
       [](const Record& r, const std::string&) {
         // The integer values saturate to INT_MAX and -INT_MAX, the word "many" gives a line
         // search of 0, and 1e60 becomes FLT_MAX.
         EXPECT_EQ(r.iSteps[0], INT_MAX);
         EXPECT_EQ(r.iSteps[1], -INT_MAX);
         EXPECT_EQ(r.iLineSearch[0], 1);
         EXPECT_EQ(r.iLineSearch[1], 0);
         EXPECT_EQ(r.fStepLength[0], FLT_MAX);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Argv a(c.tokens);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(kvr::RegOptimiseArg(a.argc(), a.argv(), *record));
    c.check(*record, ::testing::internal::GetCapturedStderr());
  }
}

TEST_F(RegOptionParsers, RegOptimiseArgIgnoresLevelsPastTheLast) {
  std::vector<std::string> tokens;
  // Gives 21 single-level -sub options of three values each. Each is ended by the next option, so
  // the 21st is one level too many.
  for (int k = 1; k <= 21; ++k) tokens.insert(tokens.end(), {"-sub", std::to_string(k), "1", "1"});
  tokens.push_back("-steps");
  // 22 -steps values also pass level 20. Both overflows are ignored with a warning, and the call
  // still succeeds.
  for (int k = 1; k <= 22; ++k) tokens.push_back(std::to_string(k));
  Argv a(tokens);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(kvr::RegOptimiseArg(a.argc(), a.argv(), *record));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(record->fSampling[19][0], 20.0f);
  EXPECT_EQ(record->iSteps[19], 20);
  EXPECT_NE(err.find("warning: option -sub"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: option -steps"), std::string::npos) << err;
}

// ---- pre-alignment and finite-difference steps ---------------------------------

TEST_F(RegOptionParsers, RegAffineArgFillsThePreAlignment) {
  const std::string cbTest = File("test.cbplus4"), cbRef = File("ref.cbplus4");
  // Each detection-result file holds the header and six rows of three numbers. The source's file
  // differs only at [0][0] and [5][2], so the test can tell which file went into which array.
  std::ofstream(cbTest) << "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n";
  std::ofstream(cbRef) << "CBPLUS4\n2 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 19\n";
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::function<void(const Record&)> check;
  };
  // Compares three floats within a few units in the last place.
  const auto vec3 = [](const float* v, float a, float b, float c) {
    EXPECT_FLOAT_EQ(v[0], a);
    EXPECT_FLOAT_EQ(v[1], b);
    EXPECT_FLOAT_EQ(v[2], c);
  };
  const std::vector<Case> cases = {
      {"-pre 0 with a file", {"-pre", "0", "start.AFF"},
       [](const Record& r) {
         // -pre 0 takes the next token as a transformation file name.
         EXPECT_EQ(r.iPreType, 0);
         EXPECT_EQ(r.strPreTransformFile, "start.AFF");
       }},
      {"-pre 3", {"-pre", "3", "-aff"},
       [](const Record& r) {
         // -pre 3 stores no file name, and the -aff after it leaves the kind at 2.
         EXPECT_EQ(r.iPreType, 3);
         EXPECT_EQ(r.strPreTransformFile, "");
         EXPECT_EQ(r.iTransType, 2);
       }},
      {"-pre 150 keeps the kind", {"-pre", "150"}, [](const Record& r) { EXPECT_EQ(r.iPreType, 150); }},
      {"rotation", {"-pre", "rot", "0", "0", "30"},
       [&](const Record& r) {
         // A rotation sets the pre-type to 11 and stores the three angles in order.
         vec3(r.fPreRotation, 0, 0, 30);
         EXPECT_EQ(r.iPreType, 11);
       }},
      {"scaling multiplies", {"-pre", "s", "2", "2", "2", "-pre", "s", "2", "2", "2"},
       [&](const Record& r) { vec3(r.fPreScaling, 4, 4, 4); }},
      {"translation", {"-pre", "t", "5", "0", "0"}, [&](const Record& r) { vec3(r.fPreTranslation, 5, 0, 0); }},
      {"detection results", {"-pre", "cbplus4", cbTest, cbRef, "-skew"},
       [](const Record& r) {
         // -pre cbplus4 reads both files, sets the pre-type to 100 and raises the flag. The -skew
         // after the two names is still read as a kind, 5.
         EXPECT_EQ(r.iPreType, 100);
         EXPECT_TRUE(r.bCBPlusFour);
         EXPECT_EQ(r.fCBPlusFourTest[0][0], 1.0f);
         EXPECT_EQ(r.fCBPlusFourTest[5][2], 18.0f);
         EXPECT_EQ(r.fCBPlusFourRef[0][0], 2.0f);
         EXPECT_EQ(r.fCBPlusFourRef[5][2], 19.0f);
         EXPECT_EQ(r.iTransType, 5);
       }},
      {"translation steps", {"-dt", "2"}, [&](const Record& r) { vec3(r.fDiffStepTranslation, 2, 2, 2); }},
      {"two translation steps", {"-dt", "2", "3"}, [&](const Record& r) { vec3(r.fDiffStepTranslation, 2, 3, 3); }},
      {"scaling and rotation steps", {"-ds", "2", "-dr", "1", "2", "3", "4"},
       [&](const Record& r) {
         // -ds 2 is stored as 0.02 on each axis. -dr takes three values, and the fourth token, 4,
         // does not reach element 3, which reads 1.
         vec3(r.fDiffStepScaling, 0.02f, 0.02f, 0.02f);
         vec3(r.fDiffStepRotation, 1, 2, 3);
         EXPECT_EQ(r.fDiffStepRotation[3], 1.0f);
       }},
      {"skew step", {"-dk", "3", "-dk", "0.5"}, [](const Record& r) { EXPECT_FLOAT_EQ(r.fDiffStepSkew, 1.5f); }},
      {"products saturate", {"-pre", "s", "1e30", "1", "1", "-pre", "s", "1e30", "1", "1"},
       [](const Record& r) { EXPECT_EQ(r.fPreScaling[0], FLT_MAX); }},
      {"local kinds keep the mode", {"-localmatrix"},
       [](const Record& r) {
         // In this parser -localmatrix gives kind 10 with mode 0.
         EXPECT_EQ(r.iTransType, 10);
         EXPECT_EQ(r.iLocalTransformMode, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Argv a(c.tokens);
    EXPECT_TRUE(kvr::RegAffineArg(a.argc(), a.argv(), *record));
    c.check(*record);
  }

  // A detection-result file that cannot be read ends the run, and so does an
  // option where a file name belongs.
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    std::string line;
  } refusals[] = {
      {"unreadable detection results", {"-pre", "cbplus4", cbTest, File("missing.cbplus4")},
       "error: set CBPlusFour parameters failed\n"},
      {"detection results named by an option", {"-pre", "cbplus4", cbTest, "-aff", "-skew"},
       "error: option -pre cbplus4 needs two detection-result file names, not the option -aff\n"},
      {"pre-transformation named by an option", {"-pre", "0", "-aff"},
       "error: option -pre 0 needs the name of a transformation file, not the option -aff\n"},
      {"a rotation cut short by the end of the line", {"-pre", "r", "0", "30"},
       "error: option -pre needs four values (r and three along x, y and z), but the command line ends at: -pre r 0 "
       "30\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    SetUp();
    Argv bad(c.tokens);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::RegAffineArg(bad.argc(), bad.argv(), *record));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(OnlyErrorLines(err)) << err;
    EXPECT_EQ(LastLine(err), c.line);
    // A refused -pre sets no detection-result flag. A refused cbplus4 leaves the pre-type at 11,
    // not the 100 that an accepted one sets.
    EXPECT_FALSE(record->bCBPlusFour);
    if (c.tokens[1] == "cbplus4") {
      EXPECT_EQ(record->iPreType, 11);
    }
    // No refusal keeps a pre-transformation file name.
    EXPECT_TRUE(record->strPreTransformFile.empty());
  }
}

// Values cut short by the end of the line are refused with a line naming the
// option, not taken as fewer values or passed over.
TEST_F(RegOptionParsers, ValuesCutShortAreRefused) {
  for (const bool region : {true, false}) {
    SCOPED_TRACE(region ? "-roi" : "-sub");
    SetUp();
    std::string err;
    if (region) {
      // -ROI gets its three values, while the -roi after it has only two before the line ends.
      EXPECT_FALSE(RunRegArg(With({"-ROI", "7", "8", "9", "-roi", "1", "2"}), &err));
    } else {
      Argv a({"-sub", "1", "1"});
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(kvr::RegOptimiseArg(a.argc(), a.argv(), *record));
      err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(LastLine(err).rfind(std::string("error: option ") + (region ? "-roi" : "-sub") + " needs ", 0), 0u)
        << err;
    EXPECT_NE(LastLine(err).find("but the command line ends at"), std::string::npos) << err;
    // A list cut short stores nothing: level 0 keeps its sampling of 3 and the region start stays
    // 0.
    EXPECT_EQ(record->fSampling[0][0], 3.0f);
    EXPECT_EQ(record->iRoiFrom[0], 0);
  }
  // An option in a value's place is a value left out: atoi read "-aff" as 0
  // (and took it from the kinds), "-nmi" as no level at all.
  const struct {
    std::vector<std::string> tokens;
    const char* line;
  } leftOut[] = {
      {{"-diffeom", "-aff"}, "error: option -diffeom needs a value (1 or 0), not the option -aff\n"},
      {{"-Reg", "-nmi"}, "error: option -Reg needs a value (the number of registration levels), not the option -nmi\n"},
      {{"-roi", "1", "2", "-Reg", "0"},
       "error: option -roi needs three values (a target pixel's x, y and z), not the option -Reg\n"},
  };
  for (const auto& c : leftOut) {
    SCOPED_TRACE(c.tokens[0]);
    SetUp();
    std::string err;
    EXPECT_FALSE(RunRegArg(With(c.tokens), &err));
    EXPECT_EQ(LastLine(err), c.line);
    // An option standing where a value belongs is refused, and it is not consumed as a kind
    // either, so the kind stays 0.
    EXPECT_EQ(record->iTransType, 0);  // "-aff" is no value, nor read as a kind
  }
}

TEST_F(RegOptionParsers, RegAffineArgScalesByTheImageExtents) {
  // Target 21 x 11 x 11 voxels of 10 mm, source 11 x 11 x 11: x extents
  // (first to last voxel centre) 200 and 100 mm.
  kvrImageInfo info;
  const int sizeTest[3] = {21, 11, 11}, sizeRef[3] = {11, 11, 11};
  const float spacing[3] = {10, 10, 10};
  ASSERT_TRUE(record->imageTest.NewImage(3, sizeTest, spacing, &info));
  ASSERT_TRUE(record->imageRef.NewImage(3, sizeRef, spacing, &info));
  // Extents run from the first to the last voxel centre: (21 - 1) x 10 = 200 mm for the target and
  // (11 - 1) x 10 = 100 mm for the source. Along x, value 1 gives 100 / 200 = 0.5, which the
  // following -pre s 3 multiplies.
  Argv a({"-scaleimagesize", "1", "0", "2", "-pre", "s", "3", "1", "1"});
  EXPECT_TRUE(kvr::RegAffineArg(a.argc(), a.argv(), *record));
  EXPECT_FLOAT_EQ(record->fPreScaling[0], 1.5f);  // 0.5, then times 3
  EXPECT_FLOAT_EQ(record->fPreScaling[1], 1.0f);  // value 0: unchanged
  EXPECT_FLOAT_EQ(record->fPreScaling[2], 2.0f);  // equal extents, value 2
}

// ---- metric choice and intensity-range completion ------------------------------

TEST_F(RegOptionParsers, RegMetricArgChoosesTheMainMetric) {
  const std::string t = File("target.nii.gz"), s = File("source.nii.gz"), m = File("mask.nii.gz");
  // The initial metric carries an unusual bin count: a metric kept as it is
  // still has it, one rebuilt from a non-histogram metric does not (an object's
  // address says nothing, since a freed one may be reused).
  static constexpr int kInitialBins = 17;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    const std::type_info* type;
    std::function<void(const Record&, kvrMetricBase*, const std::string&)> check;
  };
  // Each case starts from an MI-constraint metric with 17 bins, dimension 2, sampling 5, 6, 7, 1
  // and normalised MI. It then checks the type of the final metric and, where a case gives one,
  // its settings.
  const std::vector<Case> cases = {
      {"default kept", {}, &typeid(kvrMetricMIConstraint),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         EXPECT_EQ(static_cast<kvrMetricMIBase*>(metric)->GetNumberOfHistogramBins(), kInitialBins);
         EXPECT_EQ(static_cast<kvrMetricMIBase*>(metric)->GetMIType(), 2);
       }},
      {"-nmi on the default keeps the object", {"-nmi"}, &typeid(kvrMetricMIConstraint),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         EXPECT_EQ(static_cast<kvrMetricMIBase*>(metric)->GetNumberOfHistogramBins(), kInitialBins);
         EXPECT_EQ(static_cast<kvrMetricMIBase*>(metric)->GetMIType(), 2);
       }},
      {"-cc then -nmi carries the base settings", {"-cc", "-nmi"}, &typeid(kvrMetricMIConstraint),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         // Rebuilt from the correlation metric: the histogram settings are new.
         EXPECT_NE(static_cast<kvrMetricMIBase*>(metric)->GetNumberOfHistogramBins(), kInitialBins);
         // A metric rebuilt from the correlation metric keeps the base settings, dimension and
         // sampling, and its MI type reads 2.
         EXPECT_EQ(metric->GetDimension(), 2);
         EXPECT_EQ(metric->GetSamplingPhysical()[0], 5.0f);
         EXPECT_EQ(metric->GetSamplingPhysical()[1], 6.0f);
         EXPECT_EQ(static_cast<kvrMetricMIBase*>(metric)->GetMIType(), 2);
       }},
      {"-MI settings", {"-MI", "2", "1", "40"}, &typeid(kvrMetricMIConstraint),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         const auto* mi = static_cast<kvrMetricMIBase*>(metric);
         EXPECT_EQ(mi->GetPDFType(), 2);
         EXPECT_EQ(mi->GetMIType(), 1);
         EXPECT_EQ(mi->GetNumberOfHistogramBins(), 40);
       }},
      {"-MI carried from -je back to MI keeps the base settings only", {"-MI", "2", "1", "40", "-je", "-fdmi"},
       &typeid(kvrMetricMIConstraint),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         // -MI set the pdf type to 2, but after -je and back to MI the pdf type reads 1. Only the
         // base settings, such as the sampling of 5, come through.
         EXPECT_EQ(static_cast<kvrMetricMIBase*>(metric)->GetPDFType(), 1);
         EXPECT_EQ(metric->GetSamplingPhysical()[0], 5.0f);
       }},
      {"-mmi per level", {"-mmi", "0.5", "0.2"}, &typeid(kvrMetricMIConstraint),
       [](const Record& r, kvrMetricBase*, const std::string&) {
         // Per-level MMI weights fill forward like other level lists: 0.5 on level 0, then 0.2 on
         // levels 1 to 19.
         EXPECT_EQ(r.stMetricContainer.fMMIPerLevel[0], 0.5f);
         for (int l = 1; l < 20; ++l) EXPECT_EQ(r.stMetricContainer.fMMIPerLevel[l], 0.2f);
       }},
      {"-mmi weights beside [-1, 0)", {"-mmi", "-1.5", "0"}, &typeid(kvrMetricMIConstraint),
       [](const Record& r, kvrMetricBase*, const std::string& err) {
         // Weights below -1 and weights of 0 are accepted without a warning, unlike those in [-1,
         // 0), which RegMetricArgRefusals checks.
         EXPECT_EQ(r.stMetricContainer.fMMIPerLevel[0], -1.5f);
         EXPECT_EQ(r.stMetricContainer.fMMIPerLevel[1], 0.0f);
         EXPECT_EQ(err, "");
       }},
      {"-mimg pairs and weights", {"-mimg", "2", t, s, s, t, "0.5", "0.25"}, &typeid(kvrMetricMIMultiImage),
       [](const Record& r, kvrMetricBase* metric, const std::string&) {
         // Two pairs read as target and source in turn, then the two weights. The record and the
         // multi-image metric both hold them.
         const kvrStructMultiImage& mi = r.stMultiImage;
         EXPECT_EQ(mi.iNoOfOtherMetrics, 2);
         EXPECT_FALSE(mi.imageTestOther[1].IsEmpty());
         EXPECT_FALSE(mi.imageRefOther[1].IsEmpty());
         EXPECT_EQ(mi.fOtherMetricWeights[0], 0.5f);
         EXPECT_EQ(mi.fOtherMetricWeights[1], 0.25f);
         const auto* multi = dynamic_cast<kvrMetricMIMultiImage*>(metric);
         ASSERT_NE(multi, nullptr);
         EXPECT_EQ(multi->GetNumberOfOtherImages(), 2);
         EXPECT_EQ(multi->GetWeightOtherImage(1), 0.25f);
         EXPECT_EQ(multi->GetMIType(), 2);  // mutual-information settings carried over
       }},
      // The option right after the list, images or weights, is read.
      {"-MI after the -mimg images", {"-mimg", "1", t, s, "-MI", "2", "1", "40"}, &typeid(kvrMetricMIMultiImage),
       [](const Record& r, kvrMetricBase* metric, const std::string& err) {
         EXPECT_EQ(r.stMultiImage.iNoOfOtherMetrics, 1);
         const auto* multi = dynamic_cast<kvrMetricMIMultiImage*>(metric);
         ASSERT_NE(multi, nullptr);
         EXPECT_EQ(multi->GetPDFType(), 2);
         EXPECT_EQ(multi->GetMIType(), 1);
         EXPECT_EQ(multi->GetNumberOfHistogramBins(), 40);
         EXPECT_EQ(err, "");
       }},
      {"-MI after the -mimg weights", {"-mimg", "1", t, s, "0.5", "-MI", "2", "1", "40"},
       &typeid(kvrMetricMIMultiImage), [](const Record&, kvrMetricBase* metric, const std::string&) {
         const auto* multi = dynamic_cast<kvrMetricMIMultiImage*>(metric);
         ASSERT_NE(multi, nullptr);
         EXPECT_EQ(multi->GetWeightOtherImage(0), 0.5f);
         EXPECT_EQ(multi->GetNumberOfHistogramBins(), 40);
       }},
      {"-phase with weights and mask", {"-phase", "3", "1", "2", "1", "mask"}, &typeid(kvrMetricPhase),
       [](const Record& r, kvrMetricBase* metric, const std::string&) {
         auto* phase = static_cast<kvrMetricPhase*>(metric);
         EXPECT_TRUE(r.stPhaseReg.bPhase);
         // The record and the metric hold the same phase-processing objects, and the weights are
         // kept in both.
         EXPECT_EQ(r.stPhaseReg.pProcPhaseTest, phase->GetProcPhaseTest());
         EXPECT_EQ(r.stPhaseReg.pProcPhaseRef, phase->GetProcPhaseRef());
         float w[3];
         phase->GetSimilarityWeighting(w);
         EXPECT_EQ(w[0], 1.0f);
         EXPECT_EQ(w[1], 2.0f);
         EXPECT_EQ(w[2], 1.0f);
         EXPECT_EQ(r.stPhaseReg.fPhaseSimilarityWeighting[1], 2.0f);
       }},
      {"a replaced phase metric leaves the phase registration", {"-phase", "3", "-cc"}, &typeid(kvrMetricCC),
       [](const Record& r, kvrMetricBase* metric, const std::string&) {
         // When -cc replaces the phase metric, the phase flag is cleared and the record's pointers
         // are nulled, so nothing refers to the freed processing objects. -cc gives a square CC
         // metric.
         EXPECT_FALSE(r.stPhaseReg.bPhase);
         EXPECT_EQ(r.stPhaseReg.pProcPhaseTest, nullptr);
         EXPECT_EQ(r.stPhaseReg.pProcPhaseRef, nullptr);
         EXPECT_TRUE(static_cast<kvrMetricCC*>(metric)->IsSquareCCMetric());
       }},
      {"-ssd", {"-ssd"}, &typeid(kvrMetricCC),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         // -ssd gives the non-square form of the same CC class and keeps the sampling of 5.
         EXPECT_FALSE(static_cast<kvrMetricCC*>(metric)->IsSquareCCMetric());
         EXPECT_EQ(metric->GetSamplingPhysical()[0], 5.0f);
       }},
      {"-JE bins", {"-JE", "32"}, &typeid(kvrMetricJE),
       [](const Record&, kvrMetricBase* metric, const std::string&) {
         EXPECT_EQ(static_cast<kvrMetricJE*>(metric)->GetNumberOfHistogramBins(), 32);
       }},
      {"-je", {"-je"}, &typeid(kvrMetricJE), nullptr},
      {"-rms", {"-rms"}, &typeid(kvrMetricRMS), nullptr},
      {"volume constraints", {"-vpref", "0.5", m, "2", "-vptest", "0.25", m, "3"}, &typeid(kvrMetricMIConstraint),
       [](const Record& r, kvrMetricBase* metric, const std::string&) {
         auto* c = static_cast<kvrMetricMIConstraint*>(metric);
         // Each volume option takes a weight, an image and a standard deviation. The metric points
         // at the record's own volume masks, and the record keeps a copy of the mask it read.
         EXPECT_EQ(c->GetWeightingVolumeFromRef(), 0.5f);
         EXPECT_EQ(c->GetStandardDeviationRef(), 2.0f);
         EXPECT_EQ(c->GetMaskImageForRefVolume(), &r.imageMaskForRefVolume);
         EXPECT_EQ(c->GetWeightingVolumeFromTest(), 0.25f);
         EXPECT_EQ(c->GetStandardDeviationTest(), 3.0f);
         EXPECT_EQ(c->GetMaskImageForTestVolume(), &r.imageMaskForTestVolume);
         EXPECT_EQ(r.fWeightingVolumeFromRef, 0.5f);
         EXPECT_EQ(r.fStandardDeviationTest, 3.0f);
         ASSERT_NE(r.pImageMaskForRefVolumeCopy, nullptr);
         EXPECT_EQ(CountNonZero(*r.pImageMaskForRefVolumeCopy), CountNonZero(r.imageMaskForRefVolume));
       }},
      {"volume constraints on another metric warn", {"-cc", "-vpref", "0.5", m, "2"}, &typeid(kvrMetricCC),
       [](const Record& r, kvrMetricBase*, const std::string& err) {
         // With -cc as the metric, the volume option is not applied: the record's weight stays 0
         // and a warning names the option.
         EXPECT_EQ(r.fWeightingVolumeFromRef, 0.0f);
         EXPECT_EQ(err.rfind("warning: option -vpref", 0), 0u) << err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A new initial metric for each case, with 17 bins, a count the parser's own default would not
    // give.
    auto* initial = new kvrMetricMIConstraint();
    ASSERT_TRUE(initial->SetNumberOfHistogramBins(kInitialBins));
    initial->SetDimension(2);
    initial->SetSamplingPhysical(5, 6, 7, 1);
    initial->SetMIType(kvr::MIType_NormalizedMutualInformation);
    // RegMetricArg gets this pointer by reference and may replace it, which is why the checks read
    // record->pMetricContainer afterwards.
    record->pMetricContainer = initial;
    Argv a(c.tokens);
    ::testing::internal::CaptureStderr();
    // The call returns 0 on success and -1 on refusal.
    EXPECT_EQ(kvr::RegMetricArg(a.argc(), a.argv(), *record, record->pMetricContainer), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(record->pMetricContainer, nullptr);
    EXPECT_EQ(typeid(*record->pMetricContainer), *c.type);
    if (c.check) c.check(*record, record->pMetricContainer, err);
  }
}

TEST_F(RegOptionParsers, RegMetricArgRefusals) {
  const std::string t = File("target.nii.gz"), s = File("source.nii.gz"), missing = File("missing.nii.gz");
  const std::string series = File("series.nii.gz");
  {
    kvrImageDataT<short> image;
    kvrImageInfo info;
    // A 4-D series, with 3 in the fourth dimension, which -mimg must refuse.
    const int size[4] = {8, 8, 2, 3};
    const float spacing[4] = {1, 1, 1, 1};
    ASSERT_TRUE(image.NewImage(4, size, spacing, &info));
    ASSERT_TRUE(kvr::SaveImage(&image, 15, series));
  }
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    const char* error;  // start of the one error line
  };
  const std::vector<Case> cases = {
      {"-mimg 10", {"-mimg", "10", t, s}, "error: option -mimg 10"},
      {"-mimg 0", {"-mimg", "0"}, "error: option -mimg 0"},
      {"-mimg with too few images", {"-mimg", "2", t, s, t}, "error: option -mimg 2 needs"},
      {"-mimg with an unreadable image", {"-mimg", "1", t, missing}, "error: option -mimg: cannot read image"},
      {"-mimg with a 4-D image", {"-mimg", "1", t, series}, "error: option -mimg: image"},
      {"-MI unknown pdf", {"-MI", "4", "1", "32"}, "error: option -MI: the pdf type 4"},
      {"-MI unknown type", {"-MI", "1", "3", "32"}, "error: option -MI: the MI type 3"},
      // The metric's value knows types 1 and 2 only.
      {"-MI type 4", {"-MI", "1", "4", "32"},
       "error: option -MI: the MI type 4 is neither 1 (MI) nor 2 (normalised MI)\n"},
      // Weights in [-1, 0) give a similarity of 0 everywhere.
      {"-mmi -0.5", {"-mmi", "-0.5"},
       "error: option -mmi -0.5: a weight in [-1, 0) selects the spatially encoded mutual information, which a "
       "registration cannot evaluate (its similarity is 0 everywhere); -mmi takes weights below -1 or of 0 and "
       "above\n"},
      {"-mmi -1 on a later level", {"-mmi", "0.5", "-mmi", "-1"}, "error: option -mmi -1: a weight in [-1, 0)"},
      {"-MI no bins", {"-MI", "1", "2", "0"}, "error: "},
      {"-JE no bins", {"-JE", "0"}, "error: "},
      {"-vptest unreadable", {"-vptest", "1", missing, "2"}, "error: option -vptest: cannot read"},
      {"-mimg with an option among its images", {"-mimg", "1", t, "-cc"},
       "error: option -mimg 1 needs image names, not the option -cc\n"},
      {"-vpref with an option as its image", {"-vpref", "1", "-aff", "2"},
       "error: option -vpref needs the name of a volume image, not the option -aff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Each case starts with the target loaded into imageTest.
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&record->imageTest, t));
    Argv a(c.tokens);
    ::testing::internal::CaptureStderr();
    // Every refusal returns -1, prints only error lines, and is judged by the start of its last
    // line.
    EXPECT_EQ(kvr::RegMetricArg(a.argc(), a.argv(), *record, record->pMetricContainer), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(OnlyErrorLines(err)) << err;
    EXPECT_EQ(LastLine(err).rfind(c.error, 0), 0u) << err;
    // A refused option leaves a metric in place, not a null pointer.
    EXPECT_NE(record->pMetricContainer, nullptr);
  }
  // The record here is the last case's, since SetUp replaces it for each case.
  EXPECT_LE(record->stMultiImage.iNoOfOtherMetrics, kvr::REG_MAX_OTHER_PAIRS);
}

// A volume image (-vpref, -vptest) holds its volume where the file's values
// lie in 1..32000 (0.5 and more counting as 1), in the file's own units
// whatever the 16-bit store makes of them: fractions of 0..1 and unsigned
// 16-bit values up to 65535, both held through a rescale, away from the
// limits by more than the rescale's step.
TEST_F(RegOptionParsers, VolumeImagesAreThresholdedInTheFilesUnits) {
  // Values chosen on both sides of the 0.5 and 32000 bounds. In the fractions file, 0.6, 0.75, 0.9
  // and 1 count as 1. In the wide file, 3, 100, 20000 and 31000 count as 1, while 34000, 40000 and
  // 65535 read 0.
  const std::vector<float> fractions{0.0f, 0.25f, 0.75f, 1.0f, 0.1f, 0.9f, 0.3f, 0.6f};
  const std::vector<unsigned short> wide{0, 3, 100, 31000, 34000, 65535, 20000, 40000};
  kvrtest::WriteBytes(File("fractions.nii"),
                      kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 2}, DT_FLOAT32, 32), fractions));
  kvrtest::WriteBytes(File("wide.nii"), kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 2}, DT_UINT16, 16), wide));
  std::vector<double> fractionValues(fractions.begin(), fractions.end()), wideValues(wide.begin(), wide.end());
  const struct {
    const char* ref;
    const std::vector<double>* refValues;
    const char* test;
    const std::vector<double>* testValues;
  } cases[] = {{"fractions.nii", &fractionValues, "wide.nii", &wideValues},
               {"wide.nii", &wideValues, "fractions.nii", &fractionValues}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    SetUp();
    // A fresh MI-constraint metric, since the volume options are applied to this kind of metric.
    record->pMetricContainer = new kvrMetricMIConstraint();
    Argv a({"-vpref", "0.5", File(c.ref), "2", "-vptest", "0.25", File(c.test), "3"});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(kvr::RegMetricArg(a.argc(), a.argv(), *record, record->pMetricContainer), 0);
    ::testing::internal::GetCapturedStderr();
    for (const auto& volume : {std::make_pair(&record->imageMaskForRefVolume, c.refValues),
                               std::make_pair(&record->imageMaskForTestVolume, c.testValues)}) {
      ASSERT_EQ(volume.first->GetNumberOfPixels(), 8);
      for (int i = 0; i < 8; ++i) {
        const double v = (*volume.second)[i];
        // The expected value is computed from the file's own value, not from the 16-bit pixel the
        // store holds.
        EXPECT_EQ(volume.first->GetImageData()[i], v >= 0.5 && v <= 32000 ? 1 : 0) << "the file's value " << v;
      }
    }
  }
}

// The preset range is given in the files' units: each image gets it in its
// pixels, through its own rescale (the target's here holds values at half a
// pixel each).
TEST_F(RegOptionParsers, EndSetRegArgHandsTheIntensityRangeToTheMetric) {
  const float from = -10, to = 300;
  kvrImageInfo half;
  half.fRescaleSlope = 0.5f;
  for (int mode = 1; mode <= 5; ++mode) {
    SCOPED_TRACE(mode);
    SetUp();
    record->stMetricContainer.iIntensityRangeMode = mode;
    record->stMetricContainer.fIntensityRangePreset[0] = from;
    record->stMetricContainer.fIntensityRangePreset[1] = to;
    // Only the target gets a rescale slope of 0.5, so the same preset must arrive differently in
    // the two images.
    record->imageTest.CopyIntensityRescaleInfoFrom(&half);
    Argv a({});
    ASSERT_EQ(kvr::RegMetricArg(a.argc(), a.argv(), *record, record->pMetricContainer), 0);
    // EndSetRegArg runs after RegMetricArg. It is the call that passes the mode and range on to
    // the metric.
    record->EndSetRegArg();
    auto* mi = static_cast<kvrMetricMIBase*>(record->pMetricContainer);
    EXPECT_EQ(mi->GetComputeIntensityRange(), mode);
    if (mode == 5) {
      // The preset -10 to 300 in the file's units becomes -20 to 600 in the target's pixels, at
      // 0.5 per pixel. The source has no rescale and keeps -10 to 300.
      EXPECT_EQ(mi->GetIntensityRangeTest()[0], -20);
      EXPECT_EQ(mi->GetIntensityRangeTest()[1], 600);
      EXPECT_EQ(mi->GetIntensityRangeRef()[0], -10);
      EXPECT_EQ(mi->GetIntensityRangeRef()[1], 300);
    }

    // In a container only the preset range reaches a weighted metric 0.
    SetUp();
    record->stMetricContainer.iIntensityRangeMode = mode;
    record->stMetricContainer.fIntensityRangePreset[0] = from;
    record->stMetricContainer.fIntensityRangePreset[1] = to;
    // The metric is now a container whose first member is an MI-constraint metric.
    record->pMetricContainer = new kvrMetricContainer();
    auto* member = new kvrMetricMIConstraint();
    record->stMetricContainer.pMetrics[0] = member;
    record->EndSetRegArg();
    // The member receives mode 5 as it stands, while modes 1 to 4 all arrive as 1.
    EXPECT_EQ(member->GetComputeIntensityRange(), mode == 5 ? 5 : 1);
  }
}

}  // namespace
