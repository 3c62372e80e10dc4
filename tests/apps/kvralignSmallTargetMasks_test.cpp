// A target mask too small for a schedule made for the target's pixels: most
// levels compare fewer samples inside it than their histogram needs (16 a
// bin), and the search, steered by a few dozen samples, ends off the
// alignment. Such a run is refused before it starts, with the growth of the
// mask (-masktdi) that gives all but a few levels enough; given as printed
// it lands on the known map. A mask that leaves one or two levels short
// runs, as before.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignScaledSections.h"
#include "apps/kvralignTestSupport.h"
#include "kvrReadmeCommands.h"

using kvralign_test::Concat;
using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::ExpectTheAdviceLands;
using kvralign_test::kRegOptionSlices;
using kvralign_test::OneStepALevel;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;
using kvralign_test::WriteBoxMask;

// The README's 2-D line inside squares of 30 and 40 pixels of the T1 slice
// (levels 1 to 3 take 56 to 400 samples for 512; they ended 4.0 and 2.7
// pixels off with status 0), and the generic front end's slice schedule
// inside one of 30: refused, naming the mask and the growth; the growth as
// printed lands. A square of 60 pixels leaves two levels short and runs.
TEST(KvralignSmallTargetMasks, TooSmallForTheScheduleIsRefusedWithAGrowthThatLands) {
  struct Row {
    const char* what;
    int x, y, side;
    bool regOption, refused;
  };
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(line.empty());
  const std::vector<Row> rows = {
      {"README line, 30 pixels", 95, 113, 30, false, true},
      {"README line, 40 pixels off the centre", 70, 140, 40, false, true},
      {"reg_option, 30 pixels", 95, 113, 30, true, true},
      {"README line, 60 pixels", 80, 98, 60, false, false},
  };
  const std::string target = Data("brain2d/t1_border20.nii.gz"), source = Data("brain2d/pd_r10x13y17.nii.gz");
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    const std::string mask = dir.File("square" + tag + ".nii.gz"), out = dir.File("r" + tag);
    ASSERT_TRUE(WriteBoxMask(Data("brain2d/mask_border20.nii.gz"), row.x, row.y, row.side, mask));
    const std::vector<std::string> schedule = row.regOption ? kRegOptionSlices : line;
    const auto run = [&](const std::vector<std::string>& options) {
      return RunFrontEnd(row.regOption,
                         Concat({"-target", target, "-source", source, "-maskt", mask, "-o", out, "-notsaveimage"},
                                options),
                         dir.path());
    };
    if (!row.refused) {
      const RunResult r = run(OneStepALevel(schedule));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("holds too little"), std::string::npos) << r.err;
      continue;
    }
    const RunResult r = run(schedule);
    EXPECT_EQ(r.status, row.regOption ? -1 : 1) << r.err;
    EXPECT_FALSE(Exists(out + ".AFF"));
    EXPECT_NE(r.err.find("the target mask " + mask + " holds too little of the image"), std::string::npos) << r.err;
    if (r.err.find("grow it, -masktdi ") == std::string::npos) {
      ADD_FAILURE() << "no growth given: " << r.err;
      continue;
    }
    ExpectTheAdviceLands(run, schedule, r.err, out + ".AFF", 1.0);
  }
}
