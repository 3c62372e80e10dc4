// A start far off that the search does not bring home, however much of the
// images it leaves over each other (a volume whose header places it a third
// of its extent over the other, a start file that moves a slice by most of
// its width), leaves a result that the grids' centres together outdo with no
// search: refused in both front ends, naming -pre 2; the same pairs from the
// centres, or from a start on the map, land.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrWrittenMatrix.h"
#include "kvralignTestSupport.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::Data;
using kvralign_test::RunKvralign;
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

void MakeFixture(const ScratchDir& dir) {
  bool ok = false;
  const std::string made = kvrtest::RunPython(
      dir.path(),
      "T1 = '" + Data("head3d/t1.nii.gz") + "'\nMOVED = '" + Data("head3d/t1_moved.nii.gz") + "'\nTRUTH = '" +
          Data("head3d/t1_moved.truth.txt") + "'\nimport os\nos.chdir('" + dir.path() + "')\n" + kFixture,
      ok);
  ASSERT_TRUE(ok) << made;
}

bool ReadMatrix(const std::string& path, double m[4][4]) {
  std::ifstream in(path);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(in >> m[r][c])) return false;
  return true;
}

// The largest distance, in mm, between where the written map and the known
// one take the centre of the target and points `reach` mm from it along x
// and y (and z, for a volume).
double LargestDistance(const std::string& written, const std::string& truth, const double centre[3], double reach,
                       bool volume) {
  float w[16];
  double t[4][4];
  if (!kvrtest::ReadWrittenMatrix(written, w) || !ReadMatrix(truth, t)) return 1e9;
  double largest = 0.0;
  for (int k = 0; k < (volume ? 7 : 5); ++k) {
    double p[3] = {centre[0], centre[1], centre[2]};
    if (k > 0) p[(k - 1) / 2] += (k % 2 == 1 ? reach : -reach);
    double d2 = 0.0;
    for (int r = 0; r < 3; ++r) {
      double a = w[r * 4 + 3], b = t[r][3];
      for (int c = 0; c < 3; ++c) {
        a += w[r * 4 + c] * p[c];
        b += t[r][c] * p[c];
      }
      d2 += (a - b) * (a - b);
    }
    largest = std::max(largest, std::sqrt(d2));
  }
  return largest;
}

// Short schedules of each front end, for volumes and for slices.
const std::vector<std::string> kKvralignVolume = {"-Reg", "2", "-sub", "12", "12", "12", "-sub", "8", "8", "8",
                                                  "-steps", "5", "40", "-length", "0.4", "2.5", "-linesearch", "1",
                                                  "-smootht", "-1", "-smoothr", "-1"};
const std::vector<std::string> kRegOptionVolume = {"-aff", "-Reg", "1", "-sub", "8", "8", "8", "-steps", "10",
                                                   "-length", "0.5", "-linesearch", "1"};
const std::vector<std::string> kKvralignSlice = {"-Reg", "2", "-sub", "4", "4", "1", "-sub", "2", "2", "1",
                                                 "-steps", "20", "40", "-length", "0.12", "2.5", "-linesearch", "1",
                                                 "-smootht", "-1", "0", "-smoothr", "-1", "0", "-MI", "3", "2", "32"};
const std::vector<std::string> kRegOptionSlice = {"-aff", "-Reg", "1", "-sub", "2", "2", "1", "-steps", "20",
                                                  "-length", "0.5", "-linesearch", "1", "-MI", "1", "2", "32"};

TEST(FarStarts, AStartFarOffThatTheSearchLeavesIsRefusedAndTheCentresLand) {
  ScratchDir dir;
  MakeFixture(dir);
  const std::string head = dir.File("head.nii.gz"), shifted = dir.File("shifted.nii.gz");
  const std::string t1 = Data("brain2d/t1_border20.nii.gz"), pd = Data("brain2d/pd_r10x13y17.nii.gz");
  const double headCentre[3] = {-127.0, -162.5, 127.0}, sliceCentre[3] = {110.0, 128.0, 0.0};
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
      std::vector<std::string> args = {"-target", c.volume ? head : t1, "-source", c.volume ? shifted : pd,
                                       "-o", out, "-notsaveimage"};
      const std::vector<std::string>& line =
          c.volume ? (kvralign ? kKvralignVolume : kRegOptionVolume) : (kvralign ? kKvralignSlice : kRegOptionSlice);
      args.insert(args.end(), line.begin(), line.end());
      std::vector<std::string> start = c.start;
      // reg_option's -pre 2 is its units digit with the default centre.
      if (!kvralign && start.size() == 2 && start[1] == "2") start[1] = "12";
      args.insert(args.end(), start.begin(), start.end());
      RunResult r;
      if (kvralign) {
        r = RunKvralign(args, dir.path());
      } else {
        const regtest::Outcome o = regtest::RunRegOption(args, true);
        r = RunResult{o.status, o.out, o.err};
      }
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
      EXPECT_LT(LargestDistance(out + ".AFF", c.truth, c.volume ? headCentre : sliceCentre, c.volume ? 60.0 : 50.0,
                                c.volume),
                c.within)
          << r.err;
    }
  }
}

}  // namespace
