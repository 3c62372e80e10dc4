// The extra image pairs of the generic front end's "-mimg": the metric
// options set the multi-image measure wherever they stand on the line, and
// the options that would replace it (or that it has no use for) are refused
// beside it, rather than the pairs dropped unsaid.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/kvralignScaledSections.h"
#include "kvrScratchDir.h"
#include "kvrWrittenMatrix.h"

namespace {

using kvralign_test::Concat;
using kvralign_test::Data;
using kvralign_test::Head;
using kvralign_test::PixelsOffKnown;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunResult;

std::string Slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The example slices: the T1 target, the proton-density source moved by the
// known map, and as the extra pair the proton-density slice lying with the
// target beside the same source. One short level, so that the extra pair
// shows: with it the map is found to a few hundredths of a pixel, without it
// only to about a quarter.
TEST(RegOptionExtraPairs, MetricOptionsSetTheMultiImageMeasureOnEitherSide) {
  kvrtest::ScratchDir dir;
  const std::vector<std::string> pair{"-target", Data("brain2d/t1_border20.nii.gz"), "-source",
                                      Data("brain2d/pd_r10x13y17.nii.gz")};
  const std::vector<std::string> extra{"-mimg", "1", Data("brain2d/pd_border20.nii.gz"),
                                       Data("brain2d/pd_r10x13y17.nii.gz")};
  const std::vector<std::string> level{"-pre", "3", "-Reg", "1", "-sub", "4", "4", "1", "-steps", "30",
                                       "-length", "0.5", "-linesearch", "1", "-smootht", "-1", "-smoothr", "-1"};
  const std::vector<std::string> mi{"-MI", "1", "2", "32"};
  const Head head;

  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the pair and -o
  };
  const std::vector<Row> rows{
      {"plain", Concat(level, mi)},
      {"before", Concat(Concat(extra, level), mi)},
      {"after", Concat(Concat(level, mi), extra)},
      // -FDMI and -nmi after the pairs keep them as well (this front end's
      // affine takes the measure's finite differences already).
      {"fdmi", Concat(Concat(Concat(extra, level), mi), {"-FDMI", "-nmi"})},
  };
  std::vector<std::string> written;
  std::vector<double> off;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir.File(row.name);
    const RunResult r = RunFrontEnd(true, Concat(Concat(pair, {"-o", out, "-notsaveimage"}), row.args), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    float m[16];
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(out + ".AFF", m));
    written.push_back(Slurp(out + ".AFF"));
    off.push_back(PixelsOffKnown(head, m, 1.0));
  }
  // The pair alone ends far from the known map on this level; every run with
  // the extra pair ends near it, the same whichever side of the metric
  // options the pairs stand.
  EXPECT_GT(off[0], 0.15);
  for (size_t k = 1; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].name);
    EXPECT_LT(off[k], 0.1);
    EXPECT_NE(written[k], written[0]);
  }
  EXPECT_EQ(written[1], written[2]);
}

// An option that would replace the multi-image measure, or one it has no use
// for, is refused beside -mimg whichever comes first, naming both, before
// anything is read or written.
TEST(RegOptionExtraPairs, OptionsTheMeasureCannotTakeAreRefusedNamingBoth) {
  kvrtest::ScratchDir dir;
  const std::vector<std::string> extra{"-mimg", "1", Data("brain2d/pd_border20.nii.gz"),
                                       Data("brain2d/pd_r10x13y17.nii.gz")};
  struct Row {
    std::vector<std::string> option;
    bool first;  // the option before -mimg
  };
  const std::vector<Row> rows{
      {{"-cc"}, false}, {{"-ssd"}, true}, {{"-rms"}, false}, {{"-je"}, true},
      {{"-JE", "32"}, false}, {{"-phase", "2"}, true}, {{"-mmi", "0.5"}, false}, {{"-mmi", "0.5"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option[0] + (row.first ? " first" : " second"));
    const std::string out = dir.File("refused");
    std::vector<std::string> args{"-target", Data("brain2d/t1_border20.nii.gz"), "-source",
                                  Data("brain2d/pd_r10x13y17.nii.gz"), "-o", out, "-Reg", "1"};
    args = row.first ? Concat(Concat(args, row.option), extra) : Concat(Concat(Concat(args, extra), {"-notsaveimage"}), row.option);
    const RunResult r = RunFrontEnd(true, args, dir.path());
    EXPECT_EQ(r.status, -1) << r.err;
    EXPECT_NE(r.err.find("error: option " + row.option[0] + " cannot be used with -mimg"), std::string::npos) << r.err;
    EXPECT_FALSE(kvralign_test::Exists(out + ".AFF"));
  }
}

}  // namespace
