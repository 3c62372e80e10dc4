// A start far off that the search does not bring home, however much of the
// images it leaves over each other (a volume whose header places it a third
// of its extent over the other, a start file that moves a slice by most of
// its width), leaves a result that the grids' centres together outdo with no
// search: refused in both front ends, naming -pre 2; the same pairs from the
// centres, or from a start on the map, land.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/kvralignHeadStarts.h"

using kvralign_test::Data;
using kvralign_test::kHalfHeadCentre;
using kvralign_test::kSliceCentre;
using kvralign_test::LargestDistance;
using kvralign_test::MakeHeadFixture;
using kvralign_test::RunFromStart;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

// The head pair at half its resolution (4 x 4 x 6 mm), placed as the files
// are (head.nii.gz, moved.nii.gz), and the moved head placed 170 mm along x
// (a third of it over the head: shifted.nii.gz), with the known map carried
// (shifted.truth); the slices' known map written as a start on the map
// (slice.mat) and as one 150 mm off along x (slicefar.mat).
const char* const kFixture = R"PY(
import nibabel as nib, numpy as np
t = nib.load(T1).slicer[::2, ::2, ::2]; m = nib.load(MOVED).slicer[::2, ::2, ::2]; tr = np.loadtxt(TRUTH)
def placed(d, A, name):
    i = nib.Nifti1Image(np.asanyarray(d.dataobj), A); i.set_qform(A, 1); i.set_sform(A, 1); nib.save(i, name)
placed(t, t.affine, 'head.nii.gz')
S = np.eye(4); S[0, 3] = 170.0
placed(m, S @ m.affine, 'shifted.nii.gz')
np.savetxt('shifted.truth', S @ tr)
c, s = np.cos(np.radians(10)), np.sin(np.radians(10))
P = np.eye(4); P[:2, :2] = [[c, -s], [s, c]]
P[:2, 3] = np.array([110, 128]) - P[:2, :2] @ [110, 128] + [13.094, 15.922]
np.savetxt('slice.mat', P, fmt='%.9g')
F = np.eye(4); F[0, 3] = 150.0
np.savetxt('slicefar.mat', P @ F, fmt='%.9g')
np.savetxt('slice.truth', P)
)PY";

TEST(FarStarts, AStartFarOffThatTheSearchLeavesIsRefusedAndTheCentresLand) {
  ScratchDir dir;
  MakeHeadFixture(dir, kFixture);
  const std::string head = dir.File("head.nii.gz"), shifted = dir.File("shifted.nii.gz");
  const std::string t1 = Data("brain2d/t1_border20.nii.gz"), pd = Data("brain2d/pd_r10x13y17.nii.gz");
  struct Case {
    const char* name;
    bool volume;
    std::vector<std::string> start;
    bool refused;  // else it lands within `within` mm
    std::string truth;
    double within;
    bool kvralign;  // run by kvralign too (its short volume line is refused on the scale there)
  };
  const std::vector<Case> cases = {
      {"a volume placed a third over the other", true, {}, true, "", 0.0, false},
      {"the same from the grids' centres", true, {"-pre", "2"}, false, dir.File("shifted.truth"), 2.0, true},
      {"a slice from a start file 150 mm off", false, {"-pre", "0", dir.File("slicefar.mat")}, true, "", 0.0, true},
      {"a slice from a start file on the map", false, {"-pre", "0", dir.File("slice.mat")}, false,
       dir.File("slice.truth"), 0.5, true},
  };
  for (const Case& c : cases) {
    for (const bool kvralign : {true, false}) {
      if (kvralign && !c.kvralign) continue;
      SCOPED_TRACE(std::string(c.name) + (kvralign ? ", kvralign" : ", reg_option"));
      const std::string out = dir.File(kvralign ? "k" : "r");
      std::remove((out + ".AFF").c_str());
      const RunResult r = RunFromStart(kvralign, c.volume, c.volume ? head : t1, c.volume ? shifted : pd, c.start, out,
                                       dir);
      if (c.refused) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the grids' centres together compare better with no search (similarity "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("-pre 2 (the grids' centres)"), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(out + ".AFF").good());
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_LT(LargestDistance(out + ".AFF", c.truth, c.volume ? kHalfHeadCentre : kSliceCentre,
                                c.volume ? 60.0 : 50.0, c.volume),
                c.within)
          << r.err;
    }
  }
}

}  // namespace
