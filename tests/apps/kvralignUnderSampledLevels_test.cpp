// A schedule most of whose levels sample the target too sparsely to fill
// their histogram (fewer than 16 samples a bin) is refused before the run,
// with the values to run with: the README's lines on images of other voxel
// sizes (scaled from the voxels each line is made for: 1 mm pixels for the
// 2-D line, 2 mm voxels for the 3-D one), or a sampling in voxels counted on
// the samples the levels compare (inside the masks and the overlap). The
// advice, given as printed, runs without a level short of samples and lands
// on the known map. A source thinner than a level samples the target across
// it is refused with the sampling given in voxels, as in mm.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignScaledSections.h"
#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrReadmeCommands.h"

using kvralign_test::AdvisedOptions;
using kvralign_test::Concat;
using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::ExpectOnTheKnownMap;
using kvralign_test::kRegOptionSlices;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScaledPair;
using kvralign_test::ScratchDir;
using kvralign_test::WithAdvice;
using kvralign_test::WriteScaledPair;

namespace {

// The README's 2-D line with its first three levels sampled every 24th
// pixel (9 x 11 samples) and the last two in pixels as the line's 1.2 and
// 0.75 mm on 1 mm pixels.
const std::vector<std::string> kSparseInPixels = {
    "-pre", "3", "-Reg", "5", "-sub", "-24", "-24", "-1", "-sub", "-24", "-24", "-1", "-sub", "-24", "-24", "-1",
    "-sub", "-1.2", "-1.2", "-1", "-sub", "-0.75", "-0.75", "-1", "-steps", "20", "-150", "100", "50", "50",
    "-length", "0.12", "8.33", "2.5", "1.5", "0.3", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2",
    "-smootht", "-1", "-1", "-1", "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "3", "2", "32"};

// `schedule` with every -steps value 1: a run that is not refused passes
// its levels quickly (the refusal does not depend on the iterations).
std::vector<std::string> OneStepEach(std::vector<std::string> schedule) {
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    if (schedule[i] != "-steps") continue;
    for (std::size_t j = i + 1; j < schedule.size() && schedule[j][0] != '-'; ++j) schedule[j] = "1";
    for (std::size_t j = i + 1; j < schedule.size() && schedule[j] == "-150"; ++j) schedule[j] = "1";
  }
  return schedule;
}

}  // namespace

// Which schedules are refused before the run, and what the refusal says to
// give: the README's 2-D line on sections of 0.08 and 0.13 mm pixels (four
// and three of its five levels under 16 samples a bin; they ended 36 and 16
// pixels off with status 0) is refused in both front ends, kvralign's
// advice scaling -sub, the first -length and -masktdi by the pixel size,
// the generic front end's -sub alone; on 0.3 mm pixels (two levels short)
// and 1 mm it runs. The README's 3-D line on the head as voxels of 0.2 x 0.2
// x 0.3 mm (it ended 7.9 mm off, status 0) is refused with the line's values
// times 0.1, the ratio to the 2 mm voxels it is made for.
TEST(KvralignUnderSampledLevels, MostLevelsShortAreRefusedWithTheScaledValues) {
  struct Row {
    const char* what;
    double k;
    bool head, regOption, masked, refused;
    std::vector<std::string> said, notSaid;
  };
  const std::vector<std::string> slices = kvrtest::ReadmeSchedule("examples/brain2d");
  const std::vector<std::string> head = kvrtest::ReadmeSchedule("examples/head3d");
  ASSERT_FALSE(slices.empty());
  ASSERT_FALSE(head.empty());
  const std::vector<Row> rows = {
      {"0.08 mm sections", 0.08, false, false, false, true,
       {"4 of the run's 5 levels sample the target image", "levels 1, 2, 3, 4 take ",
        "suits pixels of 0.08 mm", "-sub 0.32 0.32 0.08 -sub 0.32 0.32 0.08 -sub 0.16 0.16 0.08 -sub 0.096 0.096 "
        "0.08 -sub 0.06 0.06 0.08 -length 0.0096"},
       {}},
      {"0.13 mm sections with the mask", 0.13, false, false, true, true,
       {"3 of the run's 5 levels sample the target image", "inside the target mask", "-masktdi 0.65"}, {}},
      {"0.08 mm sections, reg_option", 0.08, false, true, false, true,
       {"4 of the run's 5 levels sample the target image", "-sub 0.32 0.32 0.08"}, {"-length 0"}},
      {"0.3 mm sections", 0.3, false, false, false, false, {"warning: level 1 has "}, {"error: "}},
      {"1 mm slices", 1.0, false, false, true, false, {}, {"error: ", "warning: "}},
      {"head of 0.2 mm voxels", 0.1, true, false, false, true,
       {"suits voxels of 0.2 mm", "times 0.1", "-sub 1.2 1.2 1.2 -sub 1.2 1.2 1.2 -sub 0.8 0.8 0.8 -sub 0.53 0.53 "
        "0.53 -length 0.04"},
       {}},
  };
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    ScaledPair p;
    ASSERT_TRUE(WriteScaledPair(dir, tag, row.k, &p, row.head));
    std::vector<std::string> options = row.regOption ? kRegOptionSlices : (row.head ? head : slices);
    if (row.masked) options = Concat(options, {"-maskt", p.mask, "-masktdi", "5"});
    if (!row.refused) options = OneStepEach(options);
    const std::string out = dir.File("r" + tag);
    const RunResult r = RunFrontEnd(
        row.regOption, Concat({"-target", p.target, "-source", p.source, "-o", out, "-notsaveimage"}, options),
        dir.path());
    const int status = r.status;
    const std::string& err = r.err;
    if (row.refused) {
      EXPECT_EQ(status, row.regOption ? -1 : 1) << err;
      EXPECT_FALSE(Exists(out + ".AFF"));
    } else {
      EXPECT_EQ(status, 0) << err;
    }
    for (const std::string& said : row.said) EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
    for (const std::string& said : row.notSaid) EXPECT_EQ(err.find(said), std::string::npos) << said << "\n" << err;
  }
}

// Each refusal's values, given as printed, run with no level short of
// samples and land on the known map, on cases unlike the 0.08 mm section
// the scaled values were shown on: the generic front end's advice on
// sections of 0.03 mm (its -sub alone, no -length: its -length is a step
// in the image's unit), and a sampling in pixels that leaves three levels
// 99 samples on sections of 0.08 mm with the head mask (scaling cannot
// help: the line gives every n-th pixel at those levels, n counted on the
// samples inside the mask that map inside the source, with the first
// -length times 0.08). Before, the 0.03 mm sections failed at level 2
// blaming -length or -steps, and the sampling in pixels ended at the known
// map or 200 pixels off by the pixel size, status 0 either way.
TEST(KvralignUnderSampledLevels, AdviceGivenAsPrintedLands) {
  struct Row {
    const char* what;
    double k;
    bool regOption;
    std::vector<std::string> options;
    const char* said;
  };
  const std::vector<Row> rows = {
      {"reg_option, 0.03 mm sections", 0.03, true, kRegOptionSlices, "suits pixels of 0.03 mm"},
      {"kvralign, every 24th pixel, masked, 0.08 mm", 0.08, false, kSparseInPixels,
       "at the coarsest every-n-th voxel that fills the histogram"},
  };
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    ScaledPair p;
    ASSERT_TRUE(WriteScaledPair(dir, tag, row.k, &p));
    std::vector<std::string> options = row.options;
    if (!row.regOption) options = Concat(options, {"-maskt", p.mask});
    const std::string out = dir.File("a" + tag);
    auto run = [&](const std::vector<std::string>& o, std::string* err) {
      const RunResult r = RunFrontEnd(
          row.regOption, Concat({"-target", p.target, "-source", p.source, "-o", out, "-notsaveimage"}, o),
          dir.path());
      *err = r.err;
      return r.status;
    };
    std::string err;
    EXPECT_EQ(run(options, &err), row.regOption ? -1 : 1) << err;
    EXPECT_NE(err.find(row.said), std::string::npos) << err;
    const auto advised = AdvisedOptions(err);
    ASSERT_FALSE(advised.empty()) << err;
    bool length = false;
    for (const auto& a : advised) length = length || a[0] == "-length";
    EXPECT_EQ(length, !row.regOption) << err;
    if (!row.regOption) {
      // The short levels at every n-th pixel, n more than 1 (the coarsest
      // that suffices), the levels of enough samples as given.
      ASSERT_EQ(advised[0].size(), 4u) << err;
      EXPECT_EQ(advised[0][0], "-sub");
      EXPECT_LE(std::atof(advised[0][1].c_str()), -2.0) << err;
      EXPECT_NE(err.find("-sub -1.2 -1.2 -1 -sub -0.75 -0.75 -1"), std::string::npos) << err;
    }
    const std::vector<std::string> given = WithAdvice(options, advised);
    std::string line;
    for (const std::string& w : given) line += w + " ";
    SCOPED_TRACE("advised: " + line);
    ASSERT_EQ(run(given, &err), 0) << err;
    EXPECT_EQ(err.find("fewer than 16 a bin"), std::string::npos) << err;
    ASSERT_NO_FATAL_FAILURE(ExpectOnTheKnownMap(out + ".AFF", row.k));
  }
}

// A source of three 1 mm slices beside the head on 4 mm voxels, sampled
// across the slices every third voxel (12 mm) at level 1 in voxels: refused
// before the run as the same spacing in mm is, naming the spacing in mm.
// Before the voxels were counted, a negative spacing passed the check. (Four
// levels smoothing both images: under fewer the slab is refused for its
// schedule first.)
TEST(KvralignUnderSampledLevels, ThinSourceCheckCountsASamplingInVoxels) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, Data("head3d/t1.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, Data("head3d/t1_moved.nii.gz")));
  ScratchDir dir;
  const std::string target = dir.File("head2mm.nii.gz"), slab = dir.File("slab.nii.gz");
  {
    const kvrImageDataT<short> volume = kvrtest::OnGridAboutTheCentre(head, {64, 64, 46}, {4, 4, 4});
    ASSERT_TRUE(kvr::SaveImage(&volume, KVR_TYPE_SHORT, target));
    const kvrImageDataT<short> cut = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 3}, {1, 1, 1});
    ASSERT_TRUE(kvr::SaveImage(&cut, KVR_TYPE_SHORT, slab));
  }
  for (const std::vector<std::string>& sub :
       {std::vector<std::string>{"-sub", "-3", "-3", "-3"}, std::vector<std::string>{"-sub", "12", "12", "12"}}) {
    SCOPED_TRACE(sub[1]);
    const RunResult r = RunKvralign(
        Concat({"-target", target, "-source", slab, "-o", dir.File("thin"), "-notsaveimage", "-v", "0", "-Reg", "4",
                "-steps", "1", "-smootht", "-1", "-smoothr", "-1", "-MI", "1", "2", "32"},
               sub),
        dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: the source " + slab + " spans 3 mm across its 3 slices, less than level 1 samples"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(every 12 mm)"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir.File("thin.AFF")));
  }
}

// A level of too few samples a bin whose search carries the images apart
// fails naming its sampling beside its steps: the README's first two levels
// on sections of 0.03 mm pixels (4 samples each) before two dense ones (half
// the levels short: the run is not refused). Before, the lines said only "a
// shorter -length or fewer -steps at level 2 holds it", which does not.
TEST(KvralignUnderSampledLevels, AFailureOfTooFewSamplesNamesTheSampling) {
  ScratchDir dir;
  ScaledPair p;
  ASSERT_TRUE(WriteScaledPair(dir, "", 0.03, &p));
  const RunResult r = RunKvralign(
      {"-target", p.target, "-source", p.source, "-o", dir.File("r"), "-notsaveimage", "-v", "0", "-pre", "3", "-Reg",
       "4", "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "0.05", "0.05", "1", "-sub", "0.04", "0.04", "1",
       "-steps", "20", "-150", "50", "50", "-length", "0.12", "8.33", "0.3", "0.3", "-linesearch", "1", "-smootht",
       "-1", "-1", "0", "0", "-smoothr", "-1", "-1", "0", "0", "-MI", "3", "2", "32"},
      dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("a shorter -length or fewer -steps at level 2 holds it, or a finer sampling: level 2 compared "
                       "only 4 samples for its 32 histogram bins (fewer than 16 a bin), too few to steer it (a smaller "
                       "-sub, or fewer bins)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: the registration failed at level 2, which compared only 4 samples"), std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir.File("r.AFF")));
}
