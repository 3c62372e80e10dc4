// A picture (a single slice with no placement) is taken in the pixel order of
// the slice it is compared with wherever it comes in: stored on its side
// beside a slice of other pixel sizes, as an extra pair's image beside its
// side's image, and as the picture an Analyze 7.5 slice's conversion writes.
#include <gtest/gtest.h>
#include <nifti1_io.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrImagePairRelation.h"
#include "kvrPlacedSlicePair.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrRunCommand.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;

namespace {

// A header of sizes `n` (dimension 3 unless `dimension`), its grid axes the
// columns `axes` (world direction and length), its first voxel at `origin`;
// `codesZero`: as the NIfTI-1 reader records a file of qform and sform codes
// 0 (the header then as it places such a file).
kvrImageInfo Header(const int (&n)[3], const float (&axes)[3][3], const float (&origin)[3], bool codesZero = false,
                    int dimension = 3) {
  kvrImageInfo info;
  info.iDimension = dimension;
  for (int c = 0; c < 3; ++c) {
    info.iSize[c] = n[c];
    info.fSpacing[c] = std::sqrt(axes[c][0] * axes[c][0] + axes[c][1] * axes[c][1] + axes[c][2] * axes[c][2]);
  }
  info.iSize[3] = 1;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c && r == 3 ? 1.0f : 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) info.fImageToWorldMatrix[r][c] = axes[c][r];
    info.fImageToWorldMatrix[r][3] = origin[r];
  }
  info.UpdateOrientationInfo(3);
  info.stNiftiPlacement.kept = codesZero;
  return info;
}

// A picture of codes 0 (no pixel size of its own: 1 mm) of sizes `n`, on its
// side where one of the first two is 1.
kvrImageInfo CodesZero(const int (&n)[3]) {
  return Header(n, {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {(n[0] - 1) / 2.0f, -(n[1] - 1) / 2.0f, -(n[2] - 1) / 2.0f},
                true);
}

kvrImageDataT<short> ImageOf(const kvrImageInfo& header, const std::string& name) {
  kvrImageDataT<short> image;
  const int size[4] = {header.iSize[0], header.iSize[1], header.iSize[2], 1};
  const float spacing[4] = {1, 1, 1, 1};
  const kvrImageInfo blank;
  image.NewImage(header.iDimension, size, spacing, &blank);
  kvrImageInfo info = header;
  info.strFileName = name;
  image.SetImageInfo(&info);
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) image.GetImageData()[i] = static_cast<short>(i % 97);
  return image;
}

bool SameGrid(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b) {
  const kvrImageInfo& p = *a.GetImageInfo();
  const kvrImageInfo& q = *b.GetImageInfo();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (p.fImageToWorldMatrix[r][c] != q.fImageToWorldMatrix[r][c]) return false;
  return true;
}

// `pixels` as a NIfTI-1 file of sizes `dims` (3-D) placed by `m` (rows, grid
// to world; both codes 1).
bool SavePlaced(const kvrImageDataT<short>& pixels, const int (&dims)[3], const float (&m)[3][4],
                const std::string& name) {
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*pixels.GetImageInfo());
  h.dim[0] = 3;
  for (int i = 0; i < 3; ++i) h.dim[i + 1] = static_cast<short>(dims[i]);
  h.scl_slope = 1.0f;
  mat44 q;
  std::memset(&q, 0, sizeof(q));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) q.m[r][c] = m[r][c];
  q.m[3][3] = 1.0f;
  kvrtest::PlacedSlicePairs::SetPlacement(h, q, 1);
  return kvrtest::PlacedSlicePairs::Write2D(h, pixels, name);
}

// The pixels of `written` that differ from `expected` by more than a grey
// level (-1 when their counts differ or the file is unreadable).
std::int64_t Differing(const std::string& written, const kvrImageDataT<short>& expected) {
  kvrImageDataT<short> image;
  if (!kvr::OpenImageSafe(&image, written) || image.GetNumberOfPixels() != expected.GetNumberOfPixels()) return -1;
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
    n += std::abs(image.GetImageData()[i] - expected.GetImageData()[i]) > 1;
  return n;
}

// A front end's run of `args` (target, source, -o and the rest): status and
// lines.
struct FrontEnd {
  const char* name;
  std::pair<int, std::string> (*run)(std::vector<std::string> args, const std::string& dir);
};
std::pair<int, std::string> Kvralign(std::vector<std::string> args, const std::string& dir) {
  const auto r = RunKvralign(args, dir);
  return {r.status, r.err};
}
std::pair<int, std::string> RegOption(std::vector<std::string> args, const std::string&) {
  args.insert(args.begin(), "-aff");
  const regtest::Outcome o = regtest::RunRegOption(args, true);
  return {o.status, o.err};
}
const FrontEnd kFrontEnds[] = {{"kvralign", Kvralign}, {"reg_option", RegOption}};

}  // namespace

// A picture on its side (1 x N x M, N x 1 x M) counts and sizes its pixels
// as the same picture stored N x M x 1 does: of the slice's count with no
// size of its own it is the slice's export, on the slice's pixel size, and
// the lines name its counts as stored flat. Before, its grid's first axis
// (the single voxel) was counted: beside slices of 0.9 mm and of 1 x 2 mm
// pixels it was taken on 1 mm, 6.6 and 31 pixels off from -Reg 0 with status
// 0, and the full 2-D line then warned of a scale the search "has likely gone
// astray" to.
TEST(PicturesOnTheirSide, TakeTheSlicesPixelSizeAsPictureStoredFlat) {
  const kvrImageInfo fine = Header({40, 30, 1}, {{-0.9f, 0, 0}, {0, -0.9f, 0}, {0, 0, 1.85f}}, {120, 100, 124});
  const kvrImageInfo oblong = Header({40, 1, 30}, {{1, 0, 0}, {0, 0, 2}, {0, -2, 0}}, {-110, 30, -128});
  struct Case {
    const char* name;
    kvrImageInfo picture, slice;
    double spacing[2];  // the picture's pixels as taken
    const char* said;   // part of the lines
  };
  const Case cases[] = {
      {"N x M x 1 beside 0.9 mm pixels", CodesZero({40, 30, 1}), fine, {0.9, 0.9}, "(40 x 30) and no pixel size"},
      {"1 x N x M beside 0.9 mm pixels", CodesZero({1, 40, 30}), fine, {0.9, 0.9}, "(40 x 30) and no pixel size"},
      {"N x 1 x M beside 0.9 mm pixels", CodesZero({40, 1, 30}), fine, {0.9, 0.9}, "(40 x 30) and no pixel size"},
      {"1 x N x M beside 1 x 2 mm pixels", CodesZero({1, 40, 30}), oblong, {1.0, 2.0},
       "on the slice's pixel size of 1 x 2 mm"},
      {"N x 1 x M transposed", CodesZero({30, 1, 40}), fine, {1.0, 1.0},
       "holds 30 x 40 pixels and the target t.nii holds 40 x 30: a transposed picture?"},
  };
  for (const Case& c : cases) {
    for (const bool pictureIsSource : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pictureIsSource ? ", the source" : ", the target"));
      kvrImageInfo picture = c.picture, slice = c.slice;
      picture.strFileName = pictureIsSource ? "s.nii" : "t.nii";
      slice.strFileName = pictureIsSource ? "t.nii" : "s.nii";
      const kvrImagePairRelation relation(pictureIsSource ? slice : picture, pictureIsSource ? picture : slice);
      ASSERT_TRUE(relation.InPixelOrder());
      ASSERT_EQ(relation.PictureSide(), pictureIsSource ? 1 : 0);
      EXPECT_NEAR(relation.PictureSpacing()[0], c.spacing[0], 1e-6);
      EXPECT_NEAR(relation.PictureSpacing()[1], c.spacing[1], 1e-6);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(relation.Check());
      const std::string err = testing::internal::GetCapturedStderr();
      if (pictureIsSource) EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
  }
}

// The same from the files, in both front ends, from the identity start
// without a search: the README's proton-density slice stored 1 x N x M with
// codes 0 beside itself placed as a scanner places an axial slice of 0.9 mm
// pixels (LPS) is written back pixel onto pixel.
TEST(PicturesOnTheirSide, WrittenOnTheSlicesPixels) {
  kvrImageDataT<short> pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1];
  ScratchDir dir;
  const float lps[3][4] = {{-0.9f, 0, 0, 120}, {0, -0.9f, 0, 100}, {0, 0, 1.85f, 124}};
  ASSERT_TRUE(SavePlaced(pd, {n0, n1, 1}, lps, dir.File("slice.nii.gz")));
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*pd.GetImageInfo());
  h.dim[0] = 3;
  h.dim[1] = 1;
  h.dim[2] = static_cast<short>(n0);
  h.dim[3] = static_cast<short>(n1);
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
  h.scl_slope = 1.0f;
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Write2D(h, pd, dir.File("picture.nii.gz")));
  for (const FrontEnd& f : kFrontEnds) {
    SCOPED_TRACE(f.name);
    const std::string out = dir.File(std::string(f.name));
    const auto r = f.run({"-target", dir.File("slice.nii.gz"), "-source", dir.File("picture.nii.gz"), "-o", out,
                          "-pre", "1", "-Reg", "0"},
                         dir.path());
    ASSERT_EQ(r.first, 0) << r.second;
    EXPECT_NE(r.second.find("taken as an export of the slice, on the slice's pixel size of 0.9 x 0.9 mm"),
              std::string::npos)
        << r.second;
    EXPECT_EQ(Differing(out + ".nii.gz", pd), 0);
  }
}
