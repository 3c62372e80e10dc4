// A level given 0 iterations (-steps 0, at any level) searches nothing and
// passes its start on as found, and reg_option's -dim takes 2 or 3: both are
// refused before anything is written, in both front ends, naming the value;
// the values they take still run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/kvralignScaledSections.h"
#include "kvrScratchDir.h"

namespace {

using kvralign_test::Concat;
using kvralign_test::Data;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunResult;

TEST(IterationsAndDimension, ANoIterationLevelAndAnUnknownDimensionAreRefused) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool kvralign, regOption;
    std::string error;  // "" for a run that goes on
  };
  const std::vector<Row> rows{
      {"-steps 0", {"-Reg", "1", "-steps", "0"}, true, true, "error: option -steps: level 1 is given 0 iterations"},
      {"-steps 5 0", {"-Reg", "2", "-steps", "5", "0"}, true, true,
       "error: option -steps: level 2 is given 0 iterations"},
      // reg_option reads a word as 0.
      {"-steps 5 many", {"-Reg", "2", "-steps", "5", "many"}, false, true,
       "error: option -steps: level 2 is given 0 iterations"},
      {"-dim 5", {"-dim", "5", "-Reg", "0"}, false, true,
       "error: option -dim 5: the dimension is 2 (the motion kept in the plane of the images) or 3\n"},
      {"-dim 0", {"-dim", "0", "-Reg", "0"}, false, true, "error: option -dim 0: the dimension is 2"},
      {"-dim 2.5", {"-dim", "2.5", "-Reg", "0"}, false, true, "error: option -dim 2.5: the dimension is 2"},
      // Kept: a negative count (no no-gain stop), -dim 2 and 3.
      {"-steps -1", {"-Reg", "1", "-sub", "8", "8", "1", "-steps", "-1"}, true, true, ""},
      {"-dim 2", {"-dim", "2", "-Reg", "0"}, false, true, ""},
      {"-dim 3", {"-dim", "3", "-Reg", "0"}, false, true, ""},
  };
  kvrtest::ScratchDir dir;
  const std::string target = Data("brain2d/t1_border20.nii.gz"), source = Data("brain2d/pd_r10x13y17.nii.gz");
  int n = 0;
  for (const Row& row : rows) {
    for (const bool regOption : {false, true}) {
      if (!(regOption ? row.regOption : row.kvralign)) continue;
      SCOPED_TRACE(std::string(row.name) + (regOption ? ", reg_option" : ", kvralign"));
      const std::string out = dir.File("out" + std::to_string(n++));
      const RunResult r =
          RunFrontEnd(regOption, Concat({"-target", target, "-source", source, "-o", out}, row.args), dir.path());
      if (row.error.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("error: "), std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, regOption ? -1 : 1) << r.err;
      EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
      EXPECT_FALSE(kvralign_test::Exists(out + ".AFF"));
    }
  }
}

}  // namespace
