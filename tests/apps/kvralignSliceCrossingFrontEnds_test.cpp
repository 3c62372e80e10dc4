// A single slice crossing a slab of a few slices: the generic front end,
// whose steps do not place a slice by the strip the two share, refuses it
// before the run, giving kvralign's command with the README's 2-D line; that
// command, run as printed, lands the slice on the known map.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "apps/kvralignHeadStarts.h"

using kvralign_test::MakeHeadFixture;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

// A slice of 120 x 120 pixels of 1 mm through the head's centre, turned 30
// degrees about x, and a slab of 3 slices of 2 mm across z through it whose
// header moves it by 5 degrees about z and (6, -4) mm (cross.truth, target
// world to source world); linear interpolation of the example head.
const char* const kFixture = R"PY(
import nibabel as nib, numpy as np
h = nib.load(T1); d = np.asanyarray(h.dataobj).astype(float); back = np.linalg.inv(h.affine)
def sample(A, shape):
    idx = np.indices(shape).reshape(3, -1).astype(float)
    ijk = (back @ A @ np.r_[idx, np.ones((1, idx.shape[1]))])[:3]
    i0 = np.floor(ijk).astype(int); f = ijk - i0; out = np.zeros(ijk.shape[1])
    for corner in range(8):
        o = np.array([[corner & 1], [(corner >> 1) & 1], [(corner >> 2) & 1]])
        ii = i0 + o
        ok = np.all((ii >= 0) & (ii < np.array(d.shape)[:, None]), axis=0)
        w = np.prod(np.where(o == 1, f, 1 - f), axis=0)
        out[ok] += w[ok] * d[ii[0, ok], ii[1, ok], ii[2, ok]]
    return out.reshape(shape)
c = np.array([-127.0, -162.5, 127.0])
def grid(R, spacing, shape):
    A = np.eye(4); A[:3, :3] = R @ np.diag(spacing); A[:3, 3] = c - A[:3, :3] @ ((np.array(shape) - 1) / 2.0)
    return A
def save(data, A, name):
    i = nib.Nifti1Image(np.rint(data).astype(np.int16), A); i.set_qform(A, 1); i.set_sform(A, 1); nib.save(i, name)
t = np.radians(30)
At = grid(np.array([[1, 0, 0], [0, np.cos(t), -np.sin(t)], [0, np.sin(t), np.cos(t)]]), (1, 1, 1), (120, 120, 1))
save(sample(At, (120, 120, 1)), At, 'slice.nii.gz')
As = grid(np.eye(3), (1, 1, 2), (120, 120, 3))
a = np.radians(5); M = np.eye(4); M[:2, :2] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]
M[:3, 3] = c - M[:3, :3] @ c + [6, -4, 0]
save(sample(As, (120, 120, 3)), M @ As, 'slab.nii.gz')
np.savetxt('cross.truth', M)
)PY";

// The largest distance (mm) between where the written map and the known one
// take the slice's points in the slab: along its x axis through the head's
// centre, and 4 mm either way across (inside the slab's 6 mm).
double StripDistance(const std::string& written, const std::string& truth) {
  float w[16];
  double t[4][4];
  if (!kvrtest::ReadWrittenMatrix(written, w) || !kvrtest::ReadKnownMap(truth, t)) return 1e9;
  const double c[3] = {-127.0, -162.5, 127.0};
  const double across[3] = {0.0, std::cos(0.5236), std::sin(0.5236)};
  double largest = 0.0;
  for (double x : {-50.0, 0.0, 50.0})
    for (double y : {-4.0, 0.0, 4.0}) {
      const double p[3] = {c[0] + x, c[1] + y * across[1], c[2] + y * across[2]};
      double d2 = 0.0;
      for (int r = 0; r < 3; ++r) {
        double a = w[r * 4 + 3], b = t[r][3];
        for (int k = 0; k < 3; ++k) {
          a += w[r * 4 + k] * p[k];
          b += t[r][k] * p[k];
        }
        d2 += (a - b) * (a - b);
      }
      largest = std::max(largest, std::sqrt(d2));
    }
  return largest;
}

// The words of the kvralign command an error line gives, its quotes taken
// off; empty when there is none.
std::vector<std::string> PrintedKvralignCommand(const std::string& err) {
  const std::size_t from = err.find("kvralign -target ");
  if (from == std::string::npos) return {};
  const std::size_t to = err.find(';', from);
  std::istringstream words(err.substr(from, to - from));
  std::vector<std::string> command;
  for (std::string w; words >> w;) {
    if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') w = w.substr(1, w.size() - 2);
    command.push_back(w);
  }
  return command;
}

TEST(SliceCrossingFrontEnds, TheGenericFrontEndRefusesACrossingAndTheKvralignCommandItGivesLands) {
  ScratchDir dir;
  MakeHeadFixture(dir, kFixture);
  // reg_option's schedule for slices, as docs/library.md gives it.
  const std::vector<std::string> line = {
      "-aff",    "-target", dir.File("slice.nii.gz"), "-source", dir.File("slab.nii.gz"), "-o", dir.File("r"),
      "-notsaveimage", "-pre", "3", "-Reg", "5", "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1",
      "-sub", "1.2", "1.2", "1", "-sub", "0.75", "0.75", "1", "-steps", "20", "-150", "100", "50", "50", "-length",
      "0.5", "1.5", "0.8", "0.5", "0.2", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2", "-smootht", "-1",
      "-1", "-1", "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "1", "2", "32"};
  const regtest::Outcome refused = regtest::RunRegOption(line, true);
  EXPECT_EQ(refused.status, -1) << refused.err;  // a fault of the line
  EXPECT_NE(refused.err.find("this front end's steps do not place a slice by such a strip"), std::string::npos)
      << refused.err;
  std::vector<std::string> command = PrintedKvralignCommand(refused.err);
  ASSERT_GT(command.size(), 7u) << refused.err;
  command.erase(command.begin());  // the program
  command.push_back("-notsaveimage");
  const RunResult followed = RunKvralign(command, dir.path());
  ASSERT_EQ(followed.status, 0) << followed.err;
  EXPECT_LT(StripDistance(dir.File("r") + ".AFF", dir.File("cross.truth")), 1.0) << followed.err;
}

}  // namespace
