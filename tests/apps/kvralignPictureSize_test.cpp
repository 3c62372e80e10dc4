// A picture of a slice's pixel count whose header gives 1 x 1 mm, beside a
// slice of 1.5 mm pixels, through both front ends: a picture of 1 mm pixels
// (a part of the slice's field) lands at its own size, in either role; one
// whose content fits neither size is refused, and each line the refusal
// prints, run as printed, gives a file that runs on the size it names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/kvralignScaledSections.h"
#include "kvrImageIO.h"
#include "kvrPictureScenes.h"
#include "kvrScratchDir.h"

namespace {

using kvralign_test::Concat;
using kvralign_test::Exists;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunResult;

// The share of the target's pixels within 40 mm of its centre where the
// written image (the source on the target's grid) and the target differ by
// more than the scene's faintest step: the two show one scene at one size
// where it is near 0.
double ShareUnlike(const std::string& target, const std::string& written) {
  kvrImageDataT<short> t, w;
  if (!kvr::OpenImageSafe<short>(&t, target) || !kvr::OpenImageSafe<short>(&w, written)) return 1.0;
  const kvrImageInfo* info = t.GetImageInfo();
  const int nx = info->iSize[0], ny = info->iSize[1];
  if (w.GetNumberOfPixels() != t.GetNumberOfPixels()) return 1.0;
  const double size = info->fSpacing[0];
  double inside = 0.0, unlike = 0.0;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const double x = (i - 0.5 * (nx - 1)) * size, y = (j - 0.5 * (ny - 1)) * size;
      if (x * x + y * y > 40.0 * 40.0) continue;
      inside += 1.0;
      const std::int64_t k = static_cast<std::int64_t>(j) * nx + i;
      if (std::abs(t.GetImageData()[k] - w.GetImageData()[k]) > 200) unlike += 1.0;
    }
  return inside > 0.0 ? unlike / inside : 1.0;
}

// The line after `after` in `err` that starts "python3 -c \"", run as printed.
bool RunPrintedLine(const std::string& err, const std::string& after) {
  const std::size_t from = err.find("python3 -c \"", err.find(after));
  if (from == std::string::npos) return false;
  const std::size_t end = err.find("\"", from + 12);
  if (end == std::string::npos) return false;
  const std::string line = std::string(KVR_PYTHON) + err.substr(from + 7, end + 1 - from - 7);
  return std::system(line.c_str()) == 0;
}

TEST(PictureSize, APictureOfUnitPixelsLandsAtTheSizeItsContentShows) {
  kvrtest::ScratchDir dir;
  kvrImageDataT<short> slice, picture;
  kvrtest::DrawScene(slice, 1.5, kvrtest::kScenePlaced, 1.5);
  kvrtest::DrawScene(picture, 1.0, kvrtest::kSceneAtOrigin, 1.0);
  const std::string sliceFile = dir.File("slice.nii.gz"), pictureFile = dir.File("picture.nii.gz");
  ASSERT_TRUE(kvr::SaveImage<short>(&slice, 15, sliceFile));
  ASSERT_TRUE(kvr::SaveImage<short>(&picture, 15, pictureFile));
  int n = 0;
  for (const bool regOption : {false, true})
    for (const bool pictureIsSource : {true, false}) {
      SCOPED_TRACE(std::string(regOption ? "reg_option" : "kvralign") +
                   (pictureIsSource ? ", picture as the source" : ", picture as the target"));
      const std::string target = pictureIsSource ? sliceFile : pictureFile;
      const std::string source = pictureIsSource ? pictureFile : sliceFile;
      const std::string out = dir.File("out" + std::to_string(n++));
      const RunResult r = RunFrontEnd(regOption, {"-target", target, "-source", source, "-o", out, "-Reg", "0"},
                                      dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("it is taken on its header's pixel size"), std::string::npos) << r.err;
      EXPECT_LT(ShareUnlike(target, out + ".nii.gz"), 0.05);
    }
}

TEST(PictureSize, APictureOfNeitherSizeIsRefusedAndEachPrintedLineRuns) {
  kvrtest::ScratchDir dir;
  kvrImageDataT<short> slice, picture;
  kvrtest::DrawScene(slice, 1.5, kvrtest::kScenePlaced, 1.5);
  kvrtest::DrawScene(picture, 1.0, kvrtest::kSceneAtOrigin, std::sqrt(1.5));
  const std::string sliceFile = dir.File("slice.nii.gz"), pictureFile = dir.File("between.nii.gz");
  ASSERT_TRUE(kvr::SaveImage<short>(&slice, 15, sliceFile));
  ASSERT_TRUE(kvr::SaveImage<short>(&picture, 15, pictureFile));
  const std::vector<std::string> line = {"-target", sliceFile, "-Reg", "0"};
  RunResult refused[2];
  for (const bool regOption : {false, true}) {
    refused[regOption] =
        RunFrontEnd(regOption, Concat(line, {"-source", pictureFile, "-o", dir.File("refused")}), dir.path());
    EXPECT_NE(refused[regOption].status, 0) << refused[regOption].err;
    EXPECT_NE(refused[regOption].err.find("neither size tells"), std::string::npos) << refused[regOption].err;
  }
  EXPECT_FALSE(Exists(dir.File("refused.AFF")));
  const std::string& err = refused[0].err;
  // An export: the picture, on the slice's pixel size, pixel onto pixel.
  ASSERT_TRUE(RunPrintedLine(err, "For an export of the slice")) << err;
  const std::string exported = dir.File("between_slicepx.nii.gz");
  RunResult r = RunFrontEnd(false, Concat(line, {"-source", exported, "-o", dir.File("exported")}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  kvrImageDataT<short> written;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&written, dir.File("exported.nii.gz")));
  ASSERT_EQ(written.GetNumberOfPixels(), picture.GetNumberOfPixels());
  for (std::int64_t k = 0; k < picture.GetNumberOfPixels(); ++k)
    ASSERT_EQ(written.GetImageData()[k], picture.GetImageData()[k]) << k;
  // Pixels of the header's size: the slice's plane and centre, 1 mm pixels.
  ASSERT_TRUE(RunPrintedLine(err, "for pixels of the header's size")) << err;
  const std::string placed = dir.File("between_placed.nii.gz");
  kvrImageDataT<short> p;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&p, placed));
  const kvrImageInfo* pi = p.GetImageInfo();
  const kvrImageInfo* si = slice.GetImageInfo();
  for (int r3 = 0; r3 < 3; ++r3) {
    const double centre = [&](const kvrImageInfo* info) {
      double v = info->fImageToWorldMatrix[r3][3];
      for (int c = 0; c < 2; ++c) v += info->fImageToWorldMatrix[r3][c] * 0.5 * (kvrtest::kSceneN[c] - 1);
      return v;
    }(pi);
    double sliceCentre = si->fImageToWorldMatrix[r3][3];
    for (int c = 0; c < 2; ++c) sliceCentre += si->fImageToWorldMatrix[r3][c] * 0.5 * (kvrtest::kSceneN[c] - 1);
    EXPECT_NEAR(centre, sliceCentre, 1e-3) << r3;
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(pi->fImageToWorldMatrix[r3][c], r3 == c ? 1.0 : 0.0, 1e-6) << r3 << " " << c;
  }
  r = RunFrontEnd(false, Concat(line, {"-source", placed, "-o", dir.File("placed")}), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
