#pragma once
// Runs of both front ends from a given start on files made from the example
// head pair (nibabel, at half its resolution) and the example slices, with
// short schedules, judged by where the written map takes points against the
// known one.
//
//   MakeHeadFixture(dir, kScript);   // T1, MOVED, TRUTH name the pair's files
//   RunFromStart(kvralign, volume, target, source, {"-pre", "2"}, out, dir);
//   LargestDistance(out + ".AFF", truth, kHalfHeadCentre, 60.0, true);  // mm

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

namespace kvralign_test {

// Runs the nibabel `script` in `dir` (its working folder), with T1, MOVED
// and TRUTH the example head, the moved head and the known map between them.
inline void MakeHeadFixture(const ScratchDir& dir, const char* script) {
  bool ok = false;
  const std::string made = kvrtest::RunPython(
      dir.path(),
      "T1 = '" + Data("head3d/t1.nii.gz") + "'\nMOVED = '" + Data("head3d/t1_moved.nii.gz") + "'\nTRUTH = '" +
          Data("head3d/t1_moved.truth.txt") + "'\nimport os\nos.chdir('" + dir.path() + "')\n" + script,
      ok);
  ASSERT_TRUE(ok) << made;
}

// The example slices at half their resolution (2 mm pixels, t.nii.gz and
// s.nii.gz) and the known map between them (slice.truth), with `starts`
// run after (python that may use P, the known map, to write starts on it).
inline std::string HalfSlicesFixture(const char* starts) {
  return std::string(R"PY(
import nibabel as nib, numpy as np
D = os.path.dirname(os.path.dirname(T1)) + '/brain2d/'
for name, out in (('t1_border20', 't.nii.gz'), ('pd_r10x13y17', 's.nii.gz')):
    i = nib.load(D + name + '.nii.gz').slicer[::2, ::2, :]
    j = nib.Nifti1Image(np.asanyarray(i.dataobj), i.affine); j.set_qform(i.affine, 1); j.set_sform(i.affine, 1)
    nib.save(j, out)
c, s = np.cos(np.radians(10)), np.sin(np.radians(10))
P = np.eye(4); P[:2, :2] = [[c, -s], [s, c]]
P[:2, 3] = np.array([110, 128]) - P[:2, :2] @ [110, 128] + [13.094, 15.922]
np.savetxt('slice.truth', P)
)PY") + starts;
}

// The world centre of the head at half its resolution (nibabel's every other
// voxel), and that of the example slices.
constexpr double kHalfHeadCentre[3] = {-127.0, -162.5, 127.0};
constexpr double kSliceCentre[3] = {110.0, 128.0, 0.0};

// The largest distance, in mm, between where the written map and the known
// one (a 4 x 4 text file) take `centre` and points `reach` mm from it along
// x and y (and z, for a volume); 1e9 when either cannot be read.
inline double LargestDistance(const std::string& written, const std::string& truth, const double centre[3],
                              double reach, bool volume) {
  float w[16];
  double t[4][4];
  if (!kvrtest::ReadWrittenMatrix(written, w) || !kvrtest::ReadKnownMap(truth, t)) return 1e9;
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

// Short schedules of each front end (a few seconds each), for the head at
// half its resolution and for the example slices.
inline const std::vector<std::string> kKvralignVolume = {
    "-Reg", "2", "-sub", "12", "12", "12", "-sub", "8", "8", "8", "-steps", "5", "40", "-length", "0.4", "2.5",
    "-linesearch", "1", "-smootht", "-1", "-smoothr", "-1"};
inline const std::vector<std::string> kRegOptionVolume = {"-aff", "-Reg", "1", "-sub", "8", "8", "8", "-steps", "10",
                                                          "-length", "0.5", "-linesearch", "1"};
inline const std::vector<std::string> kKvralignSlice = {
    "-Reg", "2", "-sub", "4", "4", "1", "-sub", "2", "2", "1", "-steps", "20", "40", "-length", "0.12", "2.5",
    "-linesearch", "1", "-smootht", "-1", "0", "-smoothr", "-1", "0", "-MI", "3", "2", "32"};
inline const std::vector<std::string> kRegOptionSlice = {"-aff", "-Reg", "1", "-sub", "2", "2", "1", "-steps", "20",
                                                         "-length", "0.5", "-linesearch", "1", "-MI", "1", "2", "32"};

// `target` and `source` registered by kvralign (in `dir`) or reg_option (in
// process, quiet) under the front end's short schedule for a volume or a
// slice, from the start options `start`, writing `out`.AFF and no image.
inline RunResult RunFromStart(bool kvralign, bool volume, const std::string& target, const std::string& source,
                              std::vector<std::string> start, const std::string& out, const ScratchDir& dir) {
  std::vector<std::string> args = {"-target", target, "-source", source, "-o", out, "-notsaveimage"};
  const std::vector<std::string>& line =
      volume ? (kvralign ? kKvralignVolume : kRegOptionVolume) : (kvralign ? kKvralignSlice : kRegOptionSlice);
  args.insert(args.end(), line.begin(), line.end());
  // reg_option's -pre 2 is its units digit with the default centre.
  if (!kvralign && start.size() == 2 && start[1] == "2") start[1] = "12";
  args.insert(args.end(), start.begin(), start.end());
  if (kvralign) return RunKvralign(args, dir.path());
  const regtest::Outcome o = regtest::RunRegOption(args, true);
  return RunResult{o.status, o.out, o.err};
}

}  // namespace kvralign_test
