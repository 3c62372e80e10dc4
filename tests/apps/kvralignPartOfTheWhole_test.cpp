// A volume that holds a third of the other, put on it by the centres (-pre
// 3), lies wherever the part's centre meets the whole's; a search from there
// ends on the likeness nearest it. The run is made again from the placement
// the headers give, and the result that compares better is kept, with a line
// naming both; where the two agree nothing is said and the first result is
// kept as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/kvralignHeadStarts.h"
#include "kvrPlacedHeadPair.h"

using kvralign_test::Data;
using kvralign_test::MakeHeadFixture;
using kvralign_test::ReadFile;
using kvralign_test::RunFromStart;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

// The head pair at half its resolution (4 x 4 x 6 mm), placed as the files
// are, each with its thirds along y as files of their own, placed as in the
// whole: head_y0..2.nii.gz, moved_y0..2.nii.gz; the last third of the moved
// head placed 200 mm along x (moved_y2_far.nii.gz).
const char* const kFixture = R"PY(
import nibabel as nib, numpy as np
t = nib.load(T1).slicer[::2, ::2, ::2]; m = nib.load(MOVED).slicer[::2, ::2, ::2]
def placed(d, name):
    i = nib.Nifti1Image(np.asanyarray(d.dataobj), d.affine); i.set_qform(d.affine, 1); i.set_sform(d.affine, 1)
    nib.save(i, name)
placed(t, 'head.nii.gz'); placed(m, 'moved.nii.gz')
for p in range(3):
    placed(t.slicer[:, round(p * 64 / 3):round((p + 1) * 64 / 3), :], 'head_y%d.nii.gz' % p)
    placed(m.slicer[:, round(p * 64 / 3):round((p + 1) * 64 / 3), :], 'moved_y%d.nii.gz' % p)
far = m.slicer[:, 43:, :]; A = far.affine.copy(); A[0, 3] += 200
i = nib.Nifti1Image(np.asanyarray(far.dataobj), A); i.set_qform(A, 1); i.set_sform(A, 1); nib.save(i, 'moved_y2_far.nii.gz')
)PY";

TEST(PartOfTheWhole, ThePartPutOnTheWholeByItsCentreIsRunAgainFromTheHeadersAndTheBetterKept) {
  ScratchDir dir;
  MakeHeadFixture(dir, kFixture);
  struct Case {
    const char* name;
    bool kvralign;
    std::string target, source;
    const char* kept;  // the run the line says is kept; none said, the result as -pre 3 alone gives it
    double within;  // mm, over the part (reg_option's one short level lands so from the headers)
  };
  // From -pre 3 alone: kvralign's target third 17 mm off over it, reg_option's
  // source third 66 mm (3.5 from the headers); its middle third 0.36 mm
  // (4.8 from the headers), kvralign's first third 0.3 mm.
  const char* const headers = "from the placement the headers give (the same line without -pre 3 gives it)";
  const std::vector<Case> cases = {
      {"kvralign, the target a third of the head", true, dir.File("head_y2.nii.gz"), dir.File("moved.nii.gz"), headers,
       2.0},
      {"reg_option, the source a third of the head", false, dir.File("head.nii.gz"), dir.File("moved_y2.nii.gz"),
       headers, 5.0},
      {"reg_option, the middle third, which -pre 3 places", false, dir.File("head.nii.gz"),
       dir.File("moved_y1.nii.gz"), "from -pre 3\n", 1.0},
      {"kvralign, a third that -pre 3 places", true, dir.File("head.nii.gz"), dir.File("moved_y0.nii.gz"), nullptr,
       1.0},
  };
  const std::string truth = Data("head3d/t1_moved.truth.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.kvralign ? "k" : "r");
    std::remove((out + ".AFF").c_str());
    const RunResult r = RunFromStart(c.kvralign, true, c.target, c.source, {"-pre", "3"}, out, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(kvrtest::MeanDistanceWhereTheSourceLies(c.target, c.source, truth, out + ".AFF"), c.within) << r.err;
    const bool said = r.err.find("put a part on the whole by its centre alone") != std::string::npos;
    EXPECT_EQ(said, c.kept != nullptr) << r.err;
    if (c.kept == nullptr) continue;
    EXPECT_NE(r.err.find(std::string("the result kept is the one that compares better, ") + c.kept), std::string::npos)
        << r.err;
    if (c.kept != headers) continue;
    // As the line says: the same line without -pre 3 gives the result kept.
    const std::string plain = dir.File(c.kvralign ? "kplain" : "rplain");
    const RunResult again = RunFromStart(c.kvralign, true, c.target, c.source, {}, plain, dir);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadFile(plain + ".AFF"), ReadFile(out + ".AFF"));
  }
}

// Headers that lay the part far from the whole offer no second start: the
// run from the centres stands, and is said with what starts it where the part
// lies.
TEST(PartOfTheWhole, APartWhoseHeadersLieApartIsSaidAndNotRunAgain) {
  ScratchDir dir;
  MakeHeadFixture(dir, kFixture);
  for (const bool kvralign : {true, false}) {
    SCOPED_TRACE(kvralign ? "kvralign" : "reg_option");
    const RunResult r = RunFromStart(kvralign, true, dir.File("head.nii.gz"), dir.File("moved_y2_far.nii.gz"),
                                     {"-pre", "3"}, dir.File(kvralign ? "k" : "r"), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the source spans 33 % of the other's extent along the target's second axis, so the intensity "
                         "centres together (-pre 3) put a part on the whole by its centre alone, and the headers leave "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("so no other start was tried: check the result over the part; a start near the map (-pre 0 "
                         "FILE, a rough map of the part onto the whole)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("compares better"), std::string::npos) << r.err;
  }
}

}  // namespace
