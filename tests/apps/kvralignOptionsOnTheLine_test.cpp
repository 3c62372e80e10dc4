// How both front ends read what a line gives: an option in a value's place
// ("-Reg -nmi") is a value left out, not a 0; an option that sets one thing
// given twice with other values (kvralign's extra pair settings pair by
// pair) is refused naming both, rather than the later silently replacing the
// earlier; values that would be misread (an
// extra pair's negative weight, a measure -mimgmetric does not know, a
// negative mask dilation, a step length that is not positive) are refused;
// and the option after a -mimg list is read (reg_option passed over it). Each refusal comes before
// anything is written.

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

const std::string kTarget = Data("brain2d/t1_border20.nii.gz");
const std::string kSource = Data("brain2d/pd_r10x13y17.nii.gz");
const std::string kExtraTarget = Data("brain2d/pd_border20.nii.gz");
const std::string kMask = Data("brain2d/mask_border20.nii.gz");

struct Row {
  const char* name;
  std::vector<std::string> args;  // after the pair and -o
  bool kvralign, regOption;       // the front ends the row is run through
  std::string error;              // the line refusing it; "" for a run that goes on
};

// Each row through the front ends it names, on the example slices: a row
// with an error is refused, naming it, with nothing written; any other runs
// with status 0 and no error or unrecognised option said.
void RunRows(const std::vector<Row>& rows, const kvrtest::ScratchDir& dir) {
  int n = 0;
  for (const Row& row : rows) {
    for (const bool regOption : {false, true}) {
      if (!(regOption ? row.regOption : row.kvralign)) continue;
      SCOPED_TRACE(std::string(row.name) + (regOption ? ", reg_option" : ", kvralign"));
      const std::string out = dir.File("out" + std::to_string(n++));
      std::vector<std::string> args = row.args;
      for (std::string& a : args)
        if (a == "@OUT") a = out;
      const RunResult r =
          RunFrontEnd(regOption, Concat({"-target", kTarget, "-source", kSource, "-o", out}, args), dir.path());
      if (row.error.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("not recognised"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("error: "), std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, regOption ? -1 : 1) << r.err;
      EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
      EXPECT_FALSE(kvralign_test::Exists(out + ".AFF"));
      EXPECT_FALSE(kvralign_test::Exists(out + ".nii.gz"));
    }
  }
}

TEST(OptionsOnTheLine, ValuesLeftOutAndSettingsGivenTwiceAreRefusedNamingThem) {
  kvrtest::ScratchDir dir;
  const std::vector<std::string> extra{"-mimg", "1", kExtraTarget, kSource};
  const std::vector<Row> rows{
      // An option where a value belongs: atoi read "-nmi" as 0 levels.
      {"-Reg -nmi", {"-Reg", "-nmi"}, true, true,
       "error: option -Reg needs a value (the number of registration levels), not the option -nmi\n"},
      {"-roi cut short", {"-roi", "1", "2", "-Reg", "0"}, true, true,
       "error: option -roi needs three values (a target pixel's x, y and z), not the option -Reg\n"},
      {"-masktdi left out", {"-maskt", kMask, "-masktdi", "-Reg", "0"}, true, true,
       "error: option -masktdi needs a value (the dilation in mm), not the option -Reg\n"},
      {"-dim left out", {"-dim", "-rig", "-Reg", "0"}, false, true,
       "error: option -dim needs a value (the dimension), not the option -rig\n"},
      {"-pre r cut short", {"-pre", "r", "1", "2", "-Reg", "0"}, false, true,
       "error: option -pre needs four values (r and three along x, y and z), not the option -Reg\n"},
      {"-mimgmetric left out", Concat(extra, {"-mimgmetric", "1", "-cc", "-Reg", "0"}), true, false,
       "error: option -mimgmetric needs two values (the extra pair's number and nmi or cc), not the option -cc\n"},
      // A setting given twice, otherwise: the later one silently won.
      {"-o twice", {"-o", "elsewhere", "-Reg", "0"}, true, true, "error: option -o given twice, -o "},
      {"-target and -test", {"-test", kExtraTarget, "-Reg", "0"}, true, true,
       ("error: option -target given twice, -target " + kTarget + " and -test " + kExtraTarget +
        ", but a run takes one; give one -target\n")},
      {"-mimg twice", Concat(Concat(extra, {"-mimg", "1", kTarget, kSource}), {"-Reg", "0"}), true, true,
       ("error: option -mimg given twice, -mimg 1 " + kExtraTarget + " " + kSource + " and -mimg 1 " + kTarget +
        " " + kSource + ", but a run takes one; give every extra pair in one -mimg n t1..tn s1..sn [w1..wn]\n")},
      {"-maskt twice", {"-maskt", kMask, "-maskt", kExtraTarget, "-Reg", "0"}, true, true,
       "error: option -maskt given twice"},
      // One extra pair's setting twice, "every pair" (-1) included: the later
      // replaced the earlier, whichever it was.
      {"-mimgmaskr -1 then 1", Concat(extra, {"-mimgmaskr", "-1", kMask, "-mimgmaskr", "1", kTarget, "-Reg", "0"}),
       true, false,
       ("error: -mimgmaskr -1 " + kMask + " and -mimgmaskr 1 " + kTarget +
        " both set extra pair 1, but a pair takes one; give one\n")},
      {"-mimgmetric twice", Concat(extra, {"-mimgmetric", "1", "cc", "-mimgmetric", "1", "nmi", "-Reg", "0"}), true,
       false, "error: -mimgmetric 1 cc and -mimgmetric 1 nmi both set extra pair 1"},
      // Values that would be misread.
      {"negative weight", Concat(extra, {"-0.5", "-Reg", "0"}), true, true,
       "error: option -mimg: the weight -0.5 of extra pair 1 is negative"},
      {"-length 0.5 -1", {"-Reg", "2", "-steps", "1", "-length", "0.5", "-1"}, true, true,
       "error: option -length: step lengths must be positive, got -1\n"},
      {"-masktdi -5", {"-maskt", kMask, "-masktdi", "-5", "-Reg", "0"}, true, true,
       "error: option -masktdi -5: a mask is dilated by 0 mm or more; a negative value does not erode it\n"},
      {"-maskrdi -5", {"-maskr", kMask, "-maskrdi", "-5", "-Reg", "0"}, false, true,
       "error: option -maskrdi -5: a mask is dilated by 0 mm or more; a negative value does not erode it\n"},
      {"-mimgmetric CC", Concat(extra, {"-mimgmetric", "1", "CC", "-Reg", "0"}), true, false,
       "error: option -mimgmetric 1 CC: the measure of an extra pair is nmi or cc\n"},
      // The option after a -mimg list is read: refused beside it here, where
      // it was passed over and the run went on with the multi-image measure.
      {"-cc after the list", Concat(extra, {"-cc", "-Reg", "0"}), false, true,
       "error: option -cc cannot be used with -mimg"},
      {"-cc after the weights", Concat(extra, {"2", "-cc", "-Reg", "0"}), false, true,
       "error: option -cc cannot be used with -mimg"},
      // Kept: a setting given twice alike, a zero weight, free text that
      // looks like an option, and -MI after the list (read, not warned of).
      {"-o twice alike", {"-Reg", "0", "-o", "@OUT"}, true, true, ""},
      {"-mimgmaskr -1 and 1 alike", Concat(extra, {"-mimgmaskr", "1", kMask, "-mimgmaskr", "-1", kMask, "-Reg", "0"}),
       true, false, ""},
      {"zero weight", Concat(extra, {"0", "-Reg", "0"}), true, true, ""},
      {"-MI after the list", Concat(extra, {"-MI", "3", "2", "32", "-Reg", "0"}), true, true, ""},
      {"-value text", {"-value", "-x", "-Reg", "0"}, false, true, ""},
  };
  RunRows(rows, dir);
}

// A level given 0 iterations (-steps 0, at any level) searches nothing and
// passes its start on as found, and reg_option's -dim takes 2 or 3: both are
// refused before anything is written, in both front ends, naming the value;
// the values they take still run.
TEST(OptionsOnTheLine, ANoIterationLevelAndAnUnknownDimensionAreRefused) {
  kvrtest::ScratchDir dir;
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
  RunRows(rows, dir);
}

}  // namespace
