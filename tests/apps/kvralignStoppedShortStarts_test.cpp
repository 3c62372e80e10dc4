// A single slice started by the line from a place that leaves most of the
// images over each other, under a line too short to bring it home: where the
// start's linear part with the intensity centres together compares better
// unsearched than the result, the run is made again from there, and a
// second result that lands elsewhere and compares better refuses the first,
// naming -pre 3, which followed as printed lands. A start near the map keeps
// its result.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/kvralignHeadStarts.h"
#include "kvrReadmeCommands.h"

using kvralign_test::kSliceCentre;
using kvralign_test::HalfSlicesFixture;
using kvralign_test::LargestDistance;
using kvralign_test::MakeHeadFixture;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

// Starts on the known map of the slices at half their resolution
// (HalfSlicesFixture) moved 60 mm down and to the left (75 % of the images
// over each other), 30 mm along x and 5 mm along y.
const char* const kStarts = R"PY(
for name, move in (('diag60.mat', (-42.426, -42.426)), ('x30.mat', (30, 0)), ('y5.mat', (0, 5))):
    F = P.copy(); F[:2, 3] += move; np.savetxt(name, F, fmt='%.9g')
)PY";

// One level of 20 short steps: a few pixels from where it starts.
const std::vector<std::string> kLine = {"-Reg",     "1",        "-sub", "8",           "8",  "1",
                                        "-steps",   "20",       "-length", "0.5",      "-linesearch", "1",
                                        "-smootht", "-1",       "-smoothr", "-1",      "-MI",  "1", "2", "32"};

TEST(StoppedShortStarts, AShortLineFromAStartItCannotLeaveIsRefusedAndItsAdviceLands) {
  ScratchDir dir;
  MakeHeadFixture(dir, HalfSlicesFixture(kStarts).c_str());
  const std::vector<std::string> readme2d = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(readme2d.empty());
  struct Case {
    const char* name;
    bool kvralign;
    std::vector<std::string> line;  // after the short line (the README's 2-D line: in its place)
    bool refused;                   // else it lands within 4 mm (two pixels)
  };
  const std::vector<Case> cases = {
      {"reg_option, a start file 60 mm off (75 % over each other)", false, {"-pre", "0", dir.File("diag60.mat")},
       true},
      {"reg_option, a start file 30 mm off (73 % over each other)", false, {"-pre", "0", dir.File("x30.mat")}, true},
      {"reg_option, the refusal's advice as printed: -pre 3 in the start's place", false, {"-pre", "3"}, false},
      {"reg_option, a start file 5 mm off", false, {"-pre", "0", dir.File("y5.mat")}, false},
      {"kvralign, a start file 60 mm off", true, {"-pre", "0", dir.File("diag60.mat")}, true},
      {"kvralign, the advice's schedule for slices as printed: the README's 2-D line", true, readme2d, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File("r");
    std::remove((out + ".AFF").c_str());
    std::vector<std::string> args = {"-target", dir.File("t.nii.gz"), "-source", dir.File("s.nii.gz"),
                                     "-o",      out,                  "-notsaveimage"};
    if (c.line != readme2d) args.insert(args.end(), kLine.begin(), kLine.end());
    args.insert(args.end(), c.line.begin(), c.line.end());
    RunResult r;
    if (c.kvralign) {
      r = RunKvralign(args, dir.path());
    } else {
      args.insert(args.begin(), "-aff");
      const regtest::Outcome o = regtest::RunRegOption(args, true);
      r = RunResult{o.status, o.out, o.err};
    }
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("the start's linear part with the intensity centres together compares better with no search"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("-pre 3 (the intensity centres together) in the place of the line's start"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("kvralign's README 2-D line"), std::string::npos) << r.err;
      EXPECT_FALSE(std::ifstream(out + ".AFF").good());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(LargestDistance(out + ".AFF", dir.File("slice.truth"), kSliceCentre, 50.0, false), 4.0) << r.err;
  }
}

}  // namespace
