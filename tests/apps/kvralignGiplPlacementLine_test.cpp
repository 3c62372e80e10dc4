// The line that gives a volume with no placement of its own the placement of
// the volume beside it, where either is a GIPL file (an ITK-based tool's
// export): nibabel reads no GIPL file, so the line reads its voxels with
// numpy and writes out the placement this library reads. Run as printed, it
// writes the unplaced voxels, as stored, under the other's placement, and
// the pair is then said nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvralignTestSupport.h"

using kvralign_test::Data;
using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;

namespace {

struct GiplRow {
  const char* label;
  const char* unplaced;  // written into the scratch folder (below)
  const char* placed;
  bool unplacedIsTarget;
};

// The head exported by ITK's GIPL writer (no orientation matrix) beside the
// head's NIfTI source; the head's source re-saved with codes 0 beside the
// head written as a GIPL file with its orientation matrix.
const GiplRow kRows[] = {
    {"gipl_without_matrix_beside_nifti", "head.gipl", "moved.nii.gz", true},
    {"codes0_nifti_beside_gipl_with_matrix", "moved_codes0.nii.gz", "head_matrix.gipl", false},
    // A matrix of no round numbers (laid coronally, turned 10 degrees, its
    // first voxel at (-123.456789, 45.678912, -67.891234) mm): written out to
    // the digits a float holds.
    {"codes0_nifti_beside_turned_gipl", "moved_codes0.nii.gz", "head_turned.gipl", false},
};

}  // namespace

TEST(GiplPlacementLine, RunAsPrintedItPlacesTheUnplacedVoxelsAsTheOtherIsPlaced) {
  ScratchDir dir;
  bool ok = false;
  const std::string made = kvrtest::RunPython(
      dir.path(),
      "import shutil, nibabel as nib, numpy as np\n"
      "shutil.copy('" + Data("formats/t1_from_other_writer.gipl") + "', '" + dir.File("head.gipl") + "')\n"
      "shutil.copy('" + Data("head3d/t1_moved.nii.gz") + "', '" + dir.File("moved.nii.gz") + "')\n"
      "m = nib.load('" + Data("head3d/t1_moved.nii.gz") + "')\n"
      "n = nib.Nifti1Image(np.asanyarray(m.dataobj), None); n.header.set_zooms((2.0, 2.0, 3.0))\n"
      "n.set_qform(None, 0); n.set_sform(None, 0); nib.save(n, '" + dir.File("moved_codes0.nii.gz") + "')\n"
      "c, s = np.cos(np.radians(10)), np.sin(np.radians(10))\n"
      "a = np.array([[2 * c, 0, -3 * s, -123.456789], [2 * s, 0, 3 * c, 45.678912], [0, 2, 0, -67.891234], [0, 0, 0, 1]])\n"
      "t = nib.Nifti1Image(np.asanyarray(nib.load('" + Data("head3d/t1.nii.gz") + "').dataobj), a)\n"
      "t.set_qform(a, 1); t.set_sform(a, 1); nib.save(t, '" + dir.File("head_turned.nii.gz") + "')\n",
      ok);
  ASSERT_TRUE(ok) << made;
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, Data("head3d/t1.nii.gz")));
  ASSERT_TRUE(kvr::SaveImage(&head, KVR_TYPE_SHORT, dir.File("head_matrix.gipl")));
  kvrImageDataT<short> turned;
  ASSERT_TRUE(kvr::OpenImageSafe(&turned, dir.File("head_turned.nii.gz")));
  ASSERT_TRUE(kvr::SaveImage(&turned, KVR_TYPE_SHORT, dir.File("head_turned.gipl")));

  for (const GiplRow& row : kRows) {
    SCOPED_TRACE(row.label);
    const std::string unplaced = dir.File(row.unplaced), placed = dir.File(row.placed);
    const auto run = [&](const std::string& u) {
      return RunKvralign({"-target", row.unplacedIsTarget ? u : placed, "-source", row.unplacedIsTarget ? placed : u,
                          "-o", dir.File("r"), "-notsaveimage", "-Reg", "0"},
                         dir.path());
    };
    const kvralign_test::RunResult said = run(unplaced);
    EXPECT_EQ(said.status, 0) << said.err;
    const std::string lead = "placement first: python3 -c ";
    const std::size_t from = said.err.find(lead);
    ASSERT_NE(from, std::string::npos) << said.err;
    const std::size_t end = said.err.find('\n', from);
    const std::string command =
        std::string(KVR_PYTHON) + " -c " + said.err.substr(from + lead.size(), end - from - lead.size());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string written = dir.File(std::string(row.unplaced).substr(0, std::string(row.unplaced).find('.')) +
                                         "_placed.nii.gz");
    kvrImageDataT<short> before, after, other;
    ASSERT_TRUE(kvr::OpenImageSafe(&before, unplaced));
    ASSERT_TRUE(kvr::OpenImageSafe(&after, written));
    ASSERT_TRUE(kvr::OpenImageSafe(&other, placed));
    ASSERT_EQ(after.GetNumberOfPixels(), before.GetNumberOfPixels());
    for (std::int64_t i = 0; i < before.GetNumberOfPixels(); ++i)
      ASSERT_EQ(after.GetImageData()[i], before.GetImageData()[i]) << "voxel " << i;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(after.GetImageInfo()->fImageToWorldMatrix[r][c], other.GetImageInfo()->fImageToWorldMatrix[r][c],
                    1e-4)
            << r << "," << c;
    const kvralign_test::RunResult quiet = run(written);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("no placement of its own"), std::string::npos) << quiet.err;
  }
}
