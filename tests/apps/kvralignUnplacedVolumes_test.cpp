// A volume with no placement of its own (codes 0, a GIPL file without a
// matrix, or a converter's header along the world's axes at the origin) is
// taken along the world's axes in its stored order; beside a volume whose
// header lays its grid along the world's axes in another order, a scan
// acquired so lies turned 90 degrees against the other, which no search
// undoes: said before the run. A start that leaves little of the images
// over each other is named where the level it starts finds nothing to
// compare.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageInfo.h"
#include "kvrImagePairRelation.h"
#include "kvralignTestSupport.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::Data;
using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;

namespace {

// A volume header: grid axis c of n[c] voxels of s[c] mm along world axis
// axes[c] (negative: the other way, -1 for -x), its first voxel at origin.
kvrImageInfo Volume(const int (&n)[3], const float (&s)[3], const int (&axes)[3], const float (&origin)[3]) {
  kvrImageInfo info;
  info.iDimension = 3;
  for (int a = 0; a < 3; ++a) {
    info.iSize[a] = n[a];
    info.fSpacing[a] = s[a];
  }
  info.iSize[3] = 1;
  info.fSpacing[3] = 1.0f;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c && r == 3 ? 1.0f : 0.0f;
  for (int c = 0; c < 3; ++c) {
    const int axis = axes[c] < 0 ? -axes[c] - 1 : axes[c] - 1;
    info.fImageToWorldMatrix[axis][c] = axes[c] < 0 ? -s[c] : s[c];
  }
  for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][3] = origin[r];
  info.UpdateOrientationInfo(3);
  return info;
}

// The head's grid as its file stores it: coronal (axis 2 along z, axis 3
// along y), 2 x 2 x 3 mm.
constexpr int kHeadCounts[3] = {64, 64, 31};
constexpr float kHeadSizes[3] = {2.0f, 2.0f, 3.0f};
constexpr int kCoronal[3] = {-1, 3, 2};
constexpr int kAxial[3] = {-1, 2, 3};
constexpr float kScanner[3] = {63.0f, -120.0f, -40.0f};

// As the NIfTI-1 reader gives a file of qform and sform codes 0: along the
// world's axes in stored order (x negated), the offset half the voxel count.
kvrImageInfo CodesZero(const int (&n)[3], const float (&s)[3]) {
  kvrImageInfo info = Volume(n, s, kAxial, {(n[0] - 1) / 2.0f, -(n[1] - 1) / 2.0f, 0.0f});
  info.stNiftiPlacement.kept = true;
  return info;
}

// A converter's header: the world's axes in stored order, the grid centred
// at the origin (nibabel's for an Analyze 7.5 pair).
kvrImageInfo Centred(const int (&n)[3], const float (&s)[3]) {
  return Volume(n, s, kAxial, {(n[0] - 1) * s[0] / 2.0f, -(n[1] - 1) * s[1] / 2.0f, -(n[2] - 1) * s[2] / 2.0f});
}

std::string CheckSays(const kvrImageInfo& target, const kvrImageInfo& source) {
  const kvrImagePairRelation relation(target, source);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(relation.Check());
  return ::testing::internal::GetCapturedStderr();
}

TEST(UnplacedVolumes, AGridTakenAlongTheWorldBesideOneLaidInAnotherOrderIsSaid) {
  const kvrImageInfo coronal = Volume(kHeadCounts, kHeadSizes, kCoronal, kScanner);
  kvrImageInfo gipl = Volume(kHeadCounts, kHeadSizes, {1, 2, 3}, {0.0f, 0.0f, 0.0f});
  gipl.bGiplWithoutMatrix = true;
  // The coronal grid stored in the world's order (axes 2 and 3 swapped):
  // its voxels lie as the coronal file's.
  const int transposed[3] = {kHeadCounts[0], kHeadCounts[2], kHeadCounts[1]};
  const float transposedSizes[3] = {kHeadSizes[0], kHeadSizes[2], kHeadSizes[1]};
  const int otherGrid[3] = {96, 96, 40};
  const float otherSizes[3] = {1.5f, 1.5f, 2.5f};
  const int slab[3] = {64, 64, 5};
  struct Case {
    const char* name;
    kvrImageInfo target, source;
    const char* said;  // null: nothing
  };
  const std::string sameGrid = "Both hold one grid (64 x 64 x 31 voxels of 2 x 2 x 3 mm): if they hold one scan "
                               "stored alike, the source lies turned 90 degrees against the target";
  const Case cases[] = {
      {"codes 0 beside a coronal grid", coronal, CodesZero(kHeadCounts, kHeadSizes),
       "is a volume with no placement of its own (qform and sform codes 0), so its grid axes 1, 2, 3 are taken "
       "along the world's x, y, z; the target image lays its grid axes 1, 2, 3 along the world's x, z, y. Both hold "
       "one grid"},
      {"the roles swapped", CodesZero(kHeadCounts, kHeadSizes), coronal,
       "the target lies turned 90 degrees against the source, which a registration cannot undo"},
      {"an Analyze pair converted by nibabel", coronal, Centred(kHeadCounts, kHeadSizes),
       "(its axes along the world's, its grid centred at the origin)"},
      {"the first voxel at the origin", coronal, Volume(kHeadCounts, kHeadSizes, kAxial, {0.0f, 0.0f, 0.0f}),
       "(its axes along the world's, its first voxel at the origin)"},
      {"a GIPL file without a matrix", coronal, gipl, "(a GIPL file without an orientation matrix)"},
      {"codes 0 of another grid", coronal, CodesZero(otherGrid, otherSizes),
       "if the source was acquired in another orientation than its stored order, a registration cannot turn it"},
      // Nothing to say.
      {"a centred header of another grid (may be the scan's own)", coronal, Centred(otherGrid, otherSizes), nullptr},
      {"codes 0 of the coronal grid stored in the world's order", coronal, CodesZero(transposed, transposedSizes),
       nullptr},
      {"codes 0 beside an axial grid", Volume(kHeadCounts, kHeadSizes, kAxial, kScanner),
       CodesZero(kHeadCounts, kHeadSizes), nullptr},
      {"two placed grids, axial and coronal", coronal, Volume(kHeadCounts, kHeadSizes, kAxial, kScanner), nullptr},
      {"a slab of codes 0", coronal, CodesZero(slab, kHeadSizes), nullptr},
      {"a single slice of codes 0", coronal, CodesZero({64, 64, 1}, kHeadSizes), nullptr},
      {"both coronal", coronal, Volume(kHeadCounts, kHeadSizes, kCoronal, {0.0f, 0.0f, 0.0f}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = CheckSays(c.target, c.source);
    if (c.said == nullptr) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(err.rfind("warning: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_NE(err.find("a registration cannot"), std::string::npos) << err;
    const bool oneGrid = err.find("Both hold one grid") != std::string::npos;
    EXPECT_EQ(oneGrid, std::string(c.name) != "codes 0 of another grid") << err;
    if (std::string(c.name) == "codes 0 beside a coronal grid") {
      EXPECT_NE(err.find(sameGrid), std::string::npos) << err;
    }
  }
}

// The head's source re-saved with codes 0 (nibabel's image without an
// affine, the head's voxel sizes): the README's 3-D line says before the run
// that it lies turned, and its first level, whose samples in the source all
// fall in its background, says the start left the images hardly over each
// other and names the centre starts; in both front ends. The placement the
// warning gives, run as printed, lays the source as the target is laid: the
// pair is then said nothing and overlaps.
TEST(UnplacedVolumes, TheHeadResavedWithCodesZeroIsSaidAndItsPlacementGivenBack) {
  ScratchDir dir;
  const std::string codes0 = dir.File("moved_codes0.nii.gz");
  bool ok = false;
  const std::string made = kvrtest::RunPython(
      dir.path(),
      "import nibabel as nib, numpy as np\n"
      "m = nib.load('" + Data("head3d/t1_moved.nii.gz") + "')\n"
      "n = nib.Nifti1Image(np.asanyarray(m.dataobj), None); n.header.set_zooms((2.0, 2.0, 3.0))\n"
      "n.set_qform(None, 0); n.set_sform(None, 0); nib.save(n, '" + codes0 + "')\n",
      ok);
  ASSERT_TRUE(ok) << made;
  const std::vector<std::string> readme3d = {"-Reg", "4", "-sub", "12", "12", "12", "-sub", "12", "12", "12", "-sub",
                                             "8", "8", "8", "-sub", "5.3", "5.3", "5.3", "-steps", "5", "100", "80",
                                             "50", "-length", "0.4", "2.5", "0.7", "0.3", "-linesearch", "1",
                                             "-regular", "1", "1", "2", "2", "-smootht", "-1", "-smoothr", "-1"};
  std::vector<std::string> args = {"-target", Data("head3d/t1.nii.gz"), "-source", codes0, "-o", dir.File("r"),
                                   "-notsaveimage"};
  args.insert(args.end(), readme3d.begin(), readme3d.end());
  const kvralign_test::RunResult k = RunKvralign(args, dir.path());
  // reg_option's head line (docs/library.md).
  const regtest::Outcome o = regtest::RunRegOption(
      {"-aff", "-target", Data("head3d/t1.nii.gz"), "-source", codes0, "-o", dir.File("o"), "-notsaveimage", "-Reg",
       "2", "-sub", "10", "10", "10", "-sub", "6", "6", "6", "-steps", "10", "8", "-length", "0.5", "1", "-linesearch",
       "1"},
      true);
  const std::string turned = "is a volume with no placement of its own (qform and sform codes 0), so its grid axes "
                             "1, 2, 3 are taken along the world's x, y, z";
  for (const auto& run : {std::make_pair(std::string("kvralign"), k.err), std::make_pair(std::string("reg_option"), o.err)}) {
    SCOPED_TRACE(run.first);
    EXPECT_NE(run.second.find(turned), std::string::npos) << run.second;
  }
  EXPECT_EQ(k.status, 1);
  EXPECT_NE(k.err.find("so there is nothing to compare: the start leaves 0 % of the images over each other (the "
                       "centre of the target's grid 244 mm from the source's), so the samples that fall in the source "
                       "fall in its background; -pre 2 (the grids' centres) or -pre 3 (the intensity centres) starts "
                       "the two together"),
            std::string::npos)
      << k.err;
  const std::string lead = "give the source the target's placement first: python3 -c ";
  const std::size_t from = k.err.find(lead);
  ASSERT_NE(from, std::string::npos) << k.err;
  const std::size_t end = k.err.find('\n', from);
  const std::string command = std::string(KVR_PYTHON) + " -c " + k.err.substr(from + lead.size(), end - from - lead.size());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const kvralign_test::RunResult placed =
      RunKvralign({"-target", Data("head3d/t1.nii.gz"), "-source", dir.File("moved_codes0_placed.nii.gz"), "-o",
                   dir.File("p"), "-notsaveimage", "-Reg", "0"},
                  dir.path());
  EXPECT_EQ(placed.status, 0) << placed.err;
  EXPECT_EQ(placed.err.find("warning"), std::string::npos) << placed.err;
}

}  // namespace
