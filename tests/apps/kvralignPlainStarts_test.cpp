// A run warned of a plain start it did not take (a volume with no placement
// of its own lying turned against the other, or a start or result that leaves
// the images hardly over each other) is no result where that plain start,
// unsearched, compares better than the result: refused with both values and
// what to give instead, in both front ends. Runs of such pairs that land (a
// start that does the turn, a grid truly stored in the world's order, two
// parts of a head that overlap little) keep their result.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/kvralignHeadStarts.h"

using kvralign_test::Exists;
using kvralign_test::kHalfHeadCentre;
using kvralign_test::LargestDistance;
using kvralign_test::MakeHeadFixture;
using kvralign_test::RunFromStart;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

// The head pair at half its resolution (4 x 4 x 6 mm: head.nii.gz and
// moved.nii.gz, nibabel's every other voxel, placed as the files are), and
// copies re-saved as converters leave files without a placement, with the
// known map (target world to source world, as the library places each
// file) beside each as NAME.truth (4 x 4 text):
//  codes0     the moved head, qform and sform codes 0 (lies turned against
//             the coronal head); codes0.mat the known map, a start that does
//             the turn; placed.truth the map to the copy the refusal's
//             nibabel line writes (the moved voxels on the head's grid);
//  worldorder the head sampled (nearest voxel) on a grid of its counts and
//             sizes stored in the world's order, codes 0: its voxels lie as
//             the library places such a file, up to a translation (said
//             turned all the same: one grid beside the coronal head);
//  centred    the moved head, its grid's centre at the origin, axes kept;
//  top/bottom a part of the head and one of the moved head, overlapping a
//             fifth.
const char* const kFixture = R"PY(
import nibabel as nib, numpy as np
t = nib.load(T1).slicer[::2, ::2, ::2]; m = nib.load(MOVED).slicer[::2, ::2, ::2]; tr = np.loadtxt(TRUTH)
hA, mA = t.affine, m.affine
td, md = np.asanyarray(t.dataobj), np.asanyarray(m.dataobj)
n = np.array(t.shape); z = np.array(t.header.get_zooms()[:3], float)
def placed(d, A, name):
    i = nib.Nifti1Image(d, A); i.set_qform(A, 1); i.set_sform(A, 1); nib.save(i, name)
def codes0(d, name):
    i = nib.Nifti1Image(d, None); i.header.set_zooms(tuple(z)); i.set_qform(None, 0); i.set_sform(None, 0)
    nib.save(i, name)
placed(td, hA, 'head.nii.gz'); placed(md, mA, 'moved.nii.gz')
K = np.array([[-z[0], 0, 0, (n[0] - 1) / 2.0], [0, z[1], 0, -(n[1] - 1) / 2.0], [0, 0, z[2], -(n[2] - 1) / 2.0],
              [0, 0, 0, 1]])
codes0(md, 'codes0.nii.gz')
np.savetxt('codes0.truth', K @ np.linalg.inv(mA) @ tr)
np.savetxt('codes0.mat', K @ np.linalg.inv(mA) @ tr, fmt='%.9g')
np.savetxt('placed.truth', hA @ np.linalg.inv(mA) @ tr)
centre = hA @ np.r_[(n - 1) / 2.0, 1]
W = K.copy(); W[:3, 3] += centre[:3] - (K @ np.r_[(n - 1) / 2.0, 1])[:3]
ijk = np.indices(n).reshape(3, -1)
at = np.rint(np.linalg.inv(hA) @ W @ np.r_[ijk, np.ones((1, ijk.shape[1]))])[:3].astype(int)
inside = np.all((at >= 0) & (at < n[:, None]), axis=0)
out = np.zeros(ijk.shape[1], td.dtype); out[inside] = td[at[0][inside], at[1][inside], at[2][inside]]
codes0(out.reshape(n), 'worldorder.nii.gz')
np.savetxt('worldorder.truth', K @ np.linalg.inv(W) @ np.linalg.inv(tr))
C = mA.copy(); C[:3, 3] -= (mA @ np.r_[(n - 1) / 2.0, 1])[:3]
placed(md, C, 'centred.nii.gz')
np.savetxt('centred.truth', C @ np.linalg.inv(mA) @ tr)
nib.save(t.slicer[:, 0:33, :], 'top.nii.gz'); nib.save(m.slicer[:, 27:64, :], 'bottom.nii.gz')
np.savetxt('bottom.truth', tr)
)PY";

TEST(PlainStarts, AResultAnUnsearchedPlainStartOutdoesIsRefusedAndOneThatLandsIsKept) {
  ScratchDir dir;
  MakeHeadFixture(dir, kFixture);
  const std::string head = dir.File("head.nii.gz"), moved = dir.File("moved.nii.gz");
  struct Case {
    const char* name;
    std::string target, source;
    std::vector<std::string> start;
    const char* refused;  // what the error says, or null: the run lands
    std::string truth;
    double within;  // mm, where it lands (the parts: near, against their centres 110 mm apart)
    bool regOption;  // run by reg_option too
  };
  const std::string turned = "error: the result leaves the source turned against the target as the warning before "
                             "the run said: the source laid as the target is (its grid axes along the target's, the "
                             "grids' centres together) compares better with no search (similarity ";
  const std::string far = "and the grids' centres together compare better with no search (similarity ";
  const std::vector<Case> cases = {
      {"codes 0 from the centres", head, dir.File("codes0.nii.gz"), {"-pre", "2"}, turned.c_str(), "", 0.0, true},
      {"codes 0 as it is", head, dir.File("codes0.nii.gz"), {}, nullptr, "", 0.0, false},
      {"codes 0 from a start that does the turn", head, dir.File("codes0.nii.gz"),
       {"-pre", "0", dir.File("codes0.mat")}, nullptr, dir.File("codes0.truth"), 2.0, true},
      {"a grid stored in the world's order", moved, dir.File("worldorder.nii.gz"), {"-pre", "2"}, nullptr,
       dir.File("worldorder.truth"), 2.0, true},
      {"centred at the origin", head, dir.File("centred.nii.gz"), {}, far.c_str(), "", 0.0, true},
      {"centred, from the centres", head, dir.File("centred.nii.gz"), {"-pre", "2"}, nullptr,
       dir.File("centred.truth"), 2.0, true},
      {"two parts overlapping a fifth", dir.File("top.nii.gz"), dir.File("bottom.nii.gz"), {}, nullptr,
       dir.File("bottom.truth"), 30.0, false},
  };
  for (const Case& c : cases) {
    for (const bool kvralign : {true, false}) {
      if (!kvralign && !c.regOption) continue;
      SCOPED_TRACE(std::string(c.name) + (kvralign ? ", kvralign" : ", reg_option"));
      const std::string out = dir.File(kvralign ? "k" : "r");
      std::remove((out + ".AFF").c_str());
      const RunResult r = RunFromStart(kvralign, true, c.target, c.source, c.start, out, dir);
      if (c.truth.empty() && c.refused == nullptr) {
        // Refused before the run or said: not this rule's.
        EXPECT_EQ(r.err.find("with no search (similarity"), std::string::npos) << r.err;
        continue;
      }
      if (c.refused != nullptr) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; no result saved\n"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(out + ".AFF"));
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_LT(LargestDistance(out + ".AFF", c.truth, kHalfHeadCentre, 60.0, true), c.within) << r.err;
    }
  }
}

// The refusal's advice for a turned source, run as printed: its nibabel
// line, then the line again with the placed copy (the far source from the
// centres it names is a row above).
TEST(PlainStarts, TheRefusalsAdviceLandsAsPrinted) {
  ScratchDir dir;
  MakeHeadFixture(dir, kFixture);
  const std::string head = dir.File("head.nii.gz");
  const RunResult refused =
      RunFromStart(true, true, head, dir.File("codes0.nii.gz"), {"-pre", "2"}, dir.File("k"), dir);
  ASSERT_EQ(refused.status, 1) << refused.err;
  const std::string lead = "give the source the target's placement first: python3 -c ";
  const std::size_t error = refused.err.find("error: the result leaves the source turned");
  ASSERT_NE(error, std::string::npos) << refused.err;
  const std::size_t from = refused.err.find(lead, error);
  ASSERT_NE(from, std::string::npos) << refused.err;
  const std::size_t end = refused.err.find("; no result saved", from);
  const std::string command = std::string(KVR_PYTHON) + " -c " +
                              refused.err.substr(from + lead.size(), end - from - lead.size());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // (reg_option prints the same line, from the same place.)
  const RunResult r =
      RunFromStart(true, true, head, dir.File("codes0_placed.nii.gz"), {"-pre", "2"}, dir.File("p"), dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("no placement of its own"), std::string::npos) << r.err;
  EXPECT_LT(LargestDistance(dir.File("p.AFF"), dir.File("placed.truth"), kHalfHeadCentre, 60.0, true), 2.0);
}

}  // namespace
