// What the sampling check before the run makes of schedules whose levels a
// measure or a mask leaves short: a correlation (-cc) counts its samples
// against the affine map's parameters, a level whose grid misses the target
// mask is refused naming the level and the mask, and a schedule already
// scaled for the target's pixels is judged as on the pixels it suits (a
// small mask there is refused as on those pixels, with the growth to give,
// not with values scaled once more).
#include <algorithm>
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
using kvralign_test::WriteBoxMask;
using kvralign_test::WriteScaledPair;

namespace {

// `schedule` with its kvralign lengths in mm times k: every -sub spacing and
// the first -length (the README's rule for pixels of k mm).
std::vector<std::string> Scaled(std::vector<std::string> schedule, double k) {
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    if (schedule[i] == "-sub") {
      for (std::size_t j = i + 1; j <= i + 3; ++j) schedule[j] = std::to_string(std::stod(schedule[j]) * k);
    } else if (schedule[i] == "-length") {
      schedule[i + 1] = std::to_string(std::stod(schedule[i + 1]) * k);
    }
  }
  return schedule;
}

}  // namespace

// Each row: the README's 2-D line, changed as said, on the example slices as
// sections of k mm pixels; whether it is refused, what the refusal says, and
// whether its values, given as printed, land on the known map.
// - With -cc on 0.03 mm pixels the levels compare 9 to 56 samples: it ended
//   38 pixels off with status 0 and no line (the proton-density slices), and
//   is refused with the scaled values (0.007 pixel off). On 0.2 mm (every
//   level enough samples, the finest every 3.75 pixels) it runs as before.
// - With a 20 x 20 pixel target mask on 0.08 mm pixels the first level's
//   grid (every 50th pixel) misses the mask: the run failed at level 1 with
//   "the images do not overlap, or the masks leave no sample"; it is refused
//   before, naming the level, its -sub and the mask.
// - Scaled for 0.08 mm pixels as the README says, with a 40 x 40 pixel
//   mask: the levels compare what they do on 1 mm pixels (three of five
//   short of 16 a bin). It was refused as a line made for 1 mm; it is
//   judged as on 1 mm pixels, where such a mask holds too little of the
//   slice for the schedule (it ended 0.51 pixel off, warned): refused with
//   the growth of the mask, which lands, not with values scaled again.
TEST(KvralignSamplingCauses, ShortLevelsOfAMeasureOrAMask) {
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(line.empty());
  const std::vector<std::string> mi = {"-MI", "3", "2", "32"};
  struct Row {
    const char* what;
    double k;
    std::vector<std::string> schedule;
    int box;  // the side of a square target mask about the head's centre, in pixels; 0: none
    bool refused;
    std::vector<std::string> said;
    bool follow;        // run the refusal's values as printed
    bool sameModality;  // the target of the source's contrast
  };
  const std::vector<Row> rows = {
      {"-cc, 0.03 mm", 0.03, Replaced(line, mi, {"-cc"}), 0, true,
       {"fewer than the 48 the 6 parameters of the affine map need (8 each)", "suits pixels of 0.03 mm"}, true, true},
      {"-cc, 0.2 mm", 0.2, Replaced(line, mi, {"-cc"}), 0, false, {}, false, true},
      {"20 pixel mask, 0.08 mm", 0.08, line, 20, true,
       {"error: level 1 samples the target image ", "at -sub 4 4 1, which puts no sample inside the target mask "},
       false, false},
      {"scaled, 40 pixel mask, 0.08 mm", 0.08, Scaled(line, 0.08), 40, true,
       {"levels 1, 2, 3 take 100, 100, 400 samples inside the target mask", "holds too little of the image"},
       true, false},
  };
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    ScaledPair p;
    ASSERT_TRUE(WriteScaledPair(dir, tag, row.k, &p));
    // A correlation compares one modality: the proton-density slice aligned
    // with the T1 one (the same known map) is its target.
    if (row.sameModality) {
      ASSERT_TRUE(kvralign_test::WriteScaled("brain2d/pd_border20.nii.gz", row.k, p.target));
    }
    std::vector<std::string> options = row.schedule;
    if (row.box > 0) {
      const std::string box = dir.File("box" + tag + ".nii.gz");
      ASSERT_TRUE(WriteBoxMask(p.mask, 110 - row.box / 2, 130 - row.box / 2, row.box, box));
      options = Concat(options, {"-maskt", box});
    }
    const std::string out = dir.File("r" + tag);
    auto run = [&](const std::vector<std::string>& o) {
      return RunFrontEnd(false, Concat({"-target", p.target, "-source", p.source, "-o", out, "-notsaveimage"}, o),
                         dir.path());
    };
    // A run that is not refused is judged by its first lines: one step a
    // level keeps it short.
    const std::vector<std::string> quick = row.refused ? options : OneStepALevel(options);
    const RunResult r = run(quick);
    EXPECT_EQ(r.status, row.refused ? 1 : 0) << r.err;
    EXPECT_EQ(Exists(out + ".AFF"), !row.refused) << r.err;
    for (const std::string& said : row.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    if (row.follow) {
      ASSERT_NO_FATAL_FAILURE(ExpectTheAdviceLands(run, options, r.err, out + ".AFF", row.k));
    }
  }
}
