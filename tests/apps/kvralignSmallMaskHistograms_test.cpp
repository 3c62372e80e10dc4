// Target masks too small for the schedule, whatever the histogram: 8 or 16
// bins fill with fewer samples, and plain bins (-MI 2) fill as windowed ones
// do, but a search steered by so little of the image ends off the alignment
// with status 0. Such runs are refused before they start, with a growth of
// the mask (and, for plain bins, the window) that lands when given as
// printed. In a volume the finest level is what tells: a cube of the head
// whose finest level compares fewer than half the samples its bins need is
// refused the same way. Masks that hold enough of the image run as before.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignHeadStarts.h"
#include "apps/kvralignScaledSections.h"
#include "apps/kvralignTestSupport.h"
#include "kvrReadmeCommands.h"

using kvralign_test::Concat;
using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::kRegOptionSlices;
using kvralign_test::OneStepALevel;
using kvralign_test::Replaced;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;
using kvralign_test::WithAdvice;

namespace {

// Runs the options as refused (status, no map, the mask named as too small)
// and the values the line gives, put in as printed: the run lands, as
// `onTheMap` checks. `mi`, when not empty, is a histogram the line must name.
template <typename Run, typename Check>
void ExpectRefusedAndTheAdviceLands(const Run& run, bool regOption, const std::vector<std::string>& options,
                                    const std::string& mask, const std::string& aff, const std::string& mi,
                                    const Check& onTheMap) {
  const RunResult r = run(options);
  EXPECT_EQ(r.status, regOption ? -1 : 1) << r.err;
  EXPECT_FALSE(Exists(aff));
  EXPECT_NE(r.err.find("the target mask " + mask + " holds too little of the image"), std::string::npos) << r.err;
  if (!mi.empty()) {
    EXPECT_NE(r.err.find(mi), std::string::npos) << r.err;
  }
  const auto advised = kvralign_test::AdvisedOptions(r.err);
  ASSERT_FALSE(advised.empty()) << r.err;
  const RunResult a = run(WithAdvice(options, advised));
  ASSERT_EQ(a.status, 0) << a.err;
  onTheMap();
}

}  // namespace

// The example slices (1 mm pixels) inside squares of the head, under the
// README's 2-D line or the generic front end's slice schedule with other
// histograms. Before, each refused row ran with status 0: 16 bins in 30
// pixels 4.2 pixels off, 8 bins in 40 pixels 1.4 (two levels short of its
// own bins, five of 32 bins'), plain 32 bins in 30 pixels 10.1. A square of
// 60 pixels runs.
TEST(KvralignSmallMaskHistograms, FewerOrPlainBinsInASmallSquareAreRefusedWithAGrowthThatLands) {
  struct Row {
    const char* what;
    int x, y, side;
    bool regOption;
    std::vector<std::string> mi;
    bool refused;
    const char* advisedMI;
  };
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(line.empty());
  const std::vector<Row> rows = {
      {"README line, 16 bins, 30 pixels", 95, 113, 30, false, {"3", "2", "16"}, true, ""},
      {"reg_option, 8 bins, 40 pixels", 90, 108, 40, true, {"1", "2", "8"}, true, ""},
      {"README line, plain 32 bins, 30 pixels", 95, 113, 30, false, {"2", "2", "32"}, true, "-MI 3 2 32"},
      {"README line, 16 bins, 60 pixels", 80, 98, 60, false, {"3", "2", "16"}, false, ""},
  };
  const std::string target = Data("brain2d/t1_border20.nii.gz"), source = Data("brain2d/pd_r10x13y17.nii.gz");
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    const std::string mask = dir.File("square" + tag + ".nii.gz"), out = dir.File("r" + tag);
    ASSERT_TRUE(kvralign_test::WriteBoxMask(Data("brain2d/mask_border20.nii.gz"), row.x, row.y, row.side, mask));
    const std::vector<std::string> given = row.regOption ? kRegOptionSlices : line;
    const std::vector<std::string> schedule =
        Replaced(given, {"-MI", row.regOption ? "1" : "3", "2", "32"}, Concat({"-MI"}, row.mi));
    ASSERT_NE(schedule, given);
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
    ExpectRefusedAndTheAdviceLands(run, row.regOption, schedule, mask, out + ".AFF", row.advisedMI,
                                   [&] { kvralign_test::ExpectOnTheKnownMap(out + ".AFF", 1.0); });
  }
}

// The growth given leaves no level with fewer than half the samples its bins
// need: the example slices taken onto pixels of 0.5 mm (linear), inside a
// square of 20 mm, under the README's 2-D line, were given -masktdi 13.5
// (levels 1 and 2 a quarter of 512), which ended 0.67 mm (1.3 pixels) off;
// the growth now given ends within a pixel.
TEST(KvralignSmallMaskHistograms, TheGrowthLeavesNoLevelUnderHalfItsSamples) {
  ScratchDir dir;
  bool ok = false;
  const std::string made = kvrtest::RunPython(dir.path(),
                                              "import nibabel as nib, numpy as np, os\n"
                                              "os.chdir('" + dir.path() + "')\n"
                                              "def up2(a):\n"
                                              "    n0, n1 = a.shape\n"
                                              "    x = np.clip((np.arange(2 * n0) - 0.5) / 2, 0, n0 - 1)\n"
                                              "    y = np.clip((np.arange(2 * n1) - 0.5) / 2, 0, n1 - 1)\n"
                                              "    x0 = np.floor(x).astype(int); y0 = np.floor(y).astype(int)\n"
                                              "    x1 = np.minimum(x0 + 1, n0 - 1); y1 = np.minimum(y0 + 1, n1 - 1)\n"
                                              "    fx = (x - x0)[:, None]; fy = (y - y0)[None, :]\n"
                                              "    return (a[x0][:, y0] * (1 - fx) * (1 - fy) + a[x1][:, y0] * fx * (1 - fy)\n"
                                              "            + a[x0][:, y1] * (1 - fx) * fy + a[x1][:, y1] * fx * fy)\n"
                                              "for name in ('t1_border20', 'pd_r10x13y17'):\n"
                                              "    img = nib.load('" + Data("brain2d/") + "' + name + '.nii.gz')\n"
                                              "    a = np.asanyarray(img.dataobj)[:, :, 0].astype(float)\n"
                                              "    A = img.affine.copy()\n"
                                              "    B = A.copy(); B[:3, :3] = A[:3, :3] @ np.diag([0.5, 0.5, 1])\n"
                                              "    B[:3, 3] = A[:3, 3] + A[:3, :3] @ np.array([-0.25, -0.25, 0])\n"
                                              "    o = nib.Nifti1Image(np.round(up2(a)).astype(np.int16)[:, :, None], B)\n"
                                              "    o.set_qform(B, 1); o.set_sform(B, 1); nib.save(o, name + '.nii.gz')\n"
                                              "m = np.zeros((442, 514, 1), np.int16); m[190:230, 226:266] = 1\n"
                                              "nib.save(nib.Nifti1Image(m, B), 'square.nii.gz')\n",
                                              ok);
  ASSERT_TRUE(ok) << made;
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(line.empty());
  const std::string mask = dir.File("square.nii.gz"), out = dir.File("r");
  const auto run = [&](const std::vector<std::string>& options) {
    return RunFrontEnd(false,
                       Concat({"-target", dir.File("t1_border20.nii.gz"), "-source", dir.File("pd_r10x13y17.nii.gz"),
                               "-maskt", mask, "-o", out, "-notsaveimage"},
                              options),
                       dir.path());
  };
  // The known map holds in the world of the 1 mm slices, which the 0.5 mm
  // grid keeps: a pixel here is 0.5 mm.
  ExpectRefusedAndTheAdviceLands(run, false, line, mask, out + ".AFF", "",
                                 [&] { kvralign_test::ExpectOnTheKnownMap(out + ".AFF", 1.0); });
}

// The README's 3-D line on the example head inside a cube of 40 mm, whose
// finest level compares 448 samples for 64 bins (ended 4.3 mm off with
// status 0), is refused and its growth lands; inside a cube of 50 mm (810,
// though three of four levels fall short) it runs.
TEST(KvralignSmallMaskHistograms, AVolumeWhoseFinestLevelIsShortIsRefusedWithAGrowthThatLands) {
  ScratchDir dir;
  bool ok = false;
  const std::string made = kvrtest::RunPython(dir.path(),
                                              "import nibabel as nib, numpy as np, os\n"
                                              "os.chdir('" + dir.path() + "')\n"
                                              "img = nib.load('" + Data("head3d/t1.nii.gz") + "')\n"
                                              "z = np.array(img.header.get_zooms()[:3]); c = np.array(img.shape) / 2\n"
                                              "for mm, off in ((40, (-15, 5, -5)), (50, (-15, 5, -5))):\n"
                                              "    m = np.zeros(img.shape, np.uint8); h = mm / z / 2; cc = c + np.array(off) / z\n"
                                              "    lo = np.round(cc - h).astype(int); hi = np.round(cc + h).astype(int)\n"
                                              "    m[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = 1\n"
                                              "    nib.save(nib.Nifti1Image(m, img.affine, img.header), 'cube%d.nii.gz' % mm)\n",
                                              ok);
  ASSERT_TRUE(ok) << made;
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/head3d");
  ASSERT_FALSE(line.empty());
  const auto runIn = [&](const std::string& mask, const std::string& out) {
    return [&, mask, out](const std::vector<std::string>& options) {
      return RunFrontEnd(false,
                         Concat({"-target", Data("head3d/t1.nii.gz"), "-source", Data("head3d/t1_moved.nii.gz"),
                                 "-maskt", mask, "-o", out, "-notsaveimage"},
                                options),
                         dir.path());
    };
  };
  const RunResult kept = runIn(dir.File("cube50.nii.gz"), dir.File("kept"))(Replaced(line, {"-steps", "5", "100", "80", "50"}, {"-steps", "1", "1", "1", "1"}));
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err.find("holds too little"), std::string::npos) << kept.err;
  const std::string out = dir.File("r");
  ExpectRefusedAndTheAdviceLands(runIn(dir.File("cube40.nii.gz"), out), false, line, dir.File("cube40.nii.gz"),
                                 out + ".AFF", "", [&] {
                                   EXPECT_LT(kvralign_test::LargestDistance(out + ".AFF",
                                                                            Data("head3d/t1_moved.truth.txt"),
                                                                            kvralign_test::kHalfHeadCentre, 60.0, true),
                                             1.0);
                                 });
}
