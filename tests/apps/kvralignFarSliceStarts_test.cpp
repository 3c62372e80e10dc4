// A single slice started far off by the line (a start file that moves it by
// most of its width) whose search ends on another likeness of the slice,
// better than the grids' centres with no search yet worse than a search
// from the centres: refused, naming -pre 3, which followed as printed lands;
// a far start whose search lands as the centres' does keeps its result.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/kvralignHeadStarts.h"

using kvralign_test::kSliceCentre;
using kvralign_test::HalfSlicesFixture;
using kvralign_test::LargestDistance;
using kvralign_test::MakeHeadFixture;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

// Starts on the known map of the slices at half their resolution
// (HalfSlicesFixture) moved 60 mm along x and along y.
const char* const kStarts = R"PY(
for name, move in (('x60.mat', (60, 0)), ('y60.mat', (0, 60))):
    F = P.copy(); F[:2, 3] += move; np.savetxt(name, F, fmt='%.9g')
)PY";

// reg_option's slice levels, two of 8 mm sampling.
const std::vector<std::string> kLine = {"-aff", "-Reg", "2", "-sub", "8", "8", "1", "-sub", "8", "8", "1",
                                        "-steps", "20", "-150", "-length", "0.5", "1.5", "-linesearch", "1",
                                        "-regular", "1", "1", "-smootht", "-1", "-1", "-smoothr", "-1", "-1",
                                        "-MI", "1", "2", "32"};

TEST(FarSliceStarts, AFarStartThatASearchFromTheCentresOutdoesIsRefusedAndItsAdviceLands) {
  ScratchDir dir;
  MakeHeadFixture(dir, HalfSlicesFixture(kStarts).c_str());
  struct Case {
    const char* name;
    std::vector<std::string> start;
    bool refused;  // else it lands within 3 mm (a pixel and a half)
  };
  const std::vector<Case> cases = {
      {"a start file 60 mm off along x, whose search ends on another likeness", {"-pre", "0", dir.File("x60.mat")},
       true},
      {"the refusal's advice as printed: -pre 3 in the start's place", {"-pre", "3"}, false},
      {"a start file 60 mm off along y, whose search lands", {"-pre", "0", dir.File("y60.mat")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File("r");
    std::remove((out + ".AFF").c_str());
    std::vector<std::string> args = {"-target", dir.File("t.nii.gz"), "-source", dir.File("s.nii.gz"),
                                     "-o",      out,                  "-notsaveimage"};
    args.insert(args.end(), kLine.begin(), kLine.end());
    args.insert(args.end(), c.start.begin(), c.start.end());
    const regtest::Outcome r = regtest::RunRegOption(args, true);
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("error: the run's start left "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("-pre 3 (the intensity centres together) in the place of the line's start"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(std::ifstream(out + ".AFF").good());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(LargestDistance(out + ".AFF", dir.File("slice.truth"), kSliceCentre, 50.0, false), 3.0) << r.err;
  }
}

}  // namespace
