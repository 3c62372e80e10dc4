// Schedules made for voxels far from the target's, judged by what their
// levels sample in its voxels: a correlation or squared differences whose
// finest level samples the target more than kFinestLevelVoxels apart is
// refused with the scaled values, and a first -length scaled for the pixels
// already is kept in the values a refusal gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignScaledSections.h"
#include "apps/kvralignTestSupport.h"
#include "kvrReadmeCommands.h"

using kvralign_test::Concat;
using kvralign_test::Exists;
using kvralign_test::ExpectTheAdviceLands;
using kvralign_test::OneStepALevel;
using kvralign_test::Replaced;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunResult;
using kvralign_test::ScaledPair;
using kvralign_test::ScratchDir;
using kvralign_test::WriteScaledPair;

namespace {

// The README's 2-D line with its first three levels every 24th pixel and
// the last two every 1.2 and 0.75 pixels (a sampling in pixels, the same on
// any pixel size), its first -length `length` mm.
std::vector<std::string> InPixels(const std::vector<std::string>& line, const std::string& length) {
  std::vector<std::string> s = Replaced(line, {"-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1",
                                              "-sub", "1.2", "1.2", "1", "-sub", "0.75", "0.75", "1"},
                                       {"-sub", "-24", "-24", "-1", "-sub", "-24", "-24", "-1", "-sub", "-24", "-24",
                                        "-1", "-sub", "-1.2", "-1.2", "-1", "-sub", "-0.75", "-0.75", "-1"});
  return Replaced(s, {"-length", "0.12"}, {"-length", length});
}

}  // namespace

// Each row: a line on the example slices as sections of k mm pixels (the
// head as voxels of 2k x 2k x 3k mm), by kvralign or the generic front end;
// whether it is refused, what the line says or must not say, and whether
// the values given, run as printed, land on the known map.
// - -cc and -ssd on 0.05 mm pixels: each level compares 20 samples or more
//   (two levels short of 48 of five), its finest level every 15 pixels; it
//   ended 5 to 132 pixels off with status 0 on the example slices moved by
//   seven maps; refused, the values given land within 0.02 pixel. The
//   generic front end alike (0.06 mm: 0.18 to 4.9 pixels off).
// - The head with -cc as voxels of 0.5 x 0.5 x 0.75 mm: every level
//   compares 245 samples or more, the finest every 10.6 voxels: it ended 1.5
//   to 6.2 mm off (the head's mm); refused.
// (-cc on 0.2 mm pixels, its finest level every 3.75 pixels, runs:
// KvralignSamplingCauses.)
// - The line sampled in pixels with its first -length scaled for 0.01 mm
//   pixels (0.0012) is refused (three levels short of 16 a bin); its values
//   keep that -length, where scaled again (1.2e-05) they ended 0.8 to 16
//   pixels off. Its -length as given for 1 mm pixels is scaled.
TEST(KvralignSamplingFinestLevel, CoarseFinestLevelsAndLengthsScaledAlready) {
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/brain2d");
  const std::vector<std::string> head = kvrtest::ReadmeSchedule("examples/head3d");
  ASSERT_FALSE(line.empty());
  ASSERT_FALSE(head.empty());
  const std::vector<std::string> mi = {"-MI", "3", "2", "32"};
  struct Row {
    const char* what;
    double k;
    bool regOption, onHead;
    std::vector<std::string> schedule;
    bool refused;
    std::vector<std::string> said, unsaid;
    bool follow;
  };
  const std::vector<Row> rows = {
      {"-cc, 0.05 mm", 0.05, false, false, Replaced(line, mi, {"-cc"}), true,
       {"error: the finest level of the run (level 5, -sub 0.75 0.75 1) samples the target image ",
        "every 15 pixels, more than 6", "-length 0.006"},
       {},
       true},
      {"-ssd, 0.05 mm", 0.05, false, false, Replaced(line, mi, {"-ssd"}), true, {"every 15 pixels, more than 6"}, {},
       false},
      {"reg_option -cc, 0.06 mm", 0.06, true, false, Replaced(kvralign_test::kRegOptionSlices, {"-MI", "1", "2", "32"},
                                                             {"-cc"}),
       true, {"every 12.5 pixels, more than 6", "-sub 0.24 0.24 0.06"}, {}, false},
      {"head -cc, 0.5 mm", 0.25, false, true, Concat(head, {"-cc"}), true, {"every 10.6 voxels, more than 6"}, {},
       false},
      {"in pixels, -length for 0.01 mm", 0.01, false, false, InPixels(line, "0.0012"), true,
       {"levels 1, 2, 3 take", "give -sub -9 -9 -1"}, {"-length 1.2e-05"}, true},
      {"in pixels, -length for 1 mm", 0.03, false, false, InPixels(line, "0.12"), true, {"-length 0.0036"}, {},
       false},
  };
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    ScaledPair p;
    ASSERT_TRUE(WriteScaledPair(dir, tag, row.k, &p, row.onHead));
    // A correlation compares one modality: the proton-density slice aligned
    // with the T1 one (the same known map) is its target.
    if (!row.onHead && row.schedule.back() != "32") {
      ASSERT_TRUE(kvralign_test::WriteScaled("brain2d/pd_border20.nii.gz", row.k, p.target));
    }
    const std::string out = dir.File("r" + tag);
    auto run = [&](const std::vector<std::string>& o) {
      return RunFrontEnd(row.regOption,
                         Concat({"-target", p.target, "-source", p.source, "-o", out, "-notsaveimage"}, o), dir.path());
    };
    // A run that is not refused is judged by its first lines: one step a
    // level keeps it short.
    const std::vector<std::string> quick = row.refused ? row.schedule : OneStepALevel(row.schedule);
    const RunResult r = run(quick);
    EXPECT_EQ(r.status, row.refused ? (row.regOption ? -1 : 1) : 0) << r.err;
    EXPECT_EQ(Exists(out + ".AFF"), !row.refused) << r.err;
    for (const std::string& said : row.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    for (const std::string& unsaid : row.unsaid)
      EXPECT_EQ(r.err.find(unsaid), std::string::npos) << unsaid << "\n" << r.err;
    if (row.follow) {
      ASSERT_NO_FATAL_FAILURE(ExpectTheAdviceLands(run, row.schedule, r.err, out + ".AFF", row.k));
    }
  }
}
