// A picture (a single slice with no placement) is taken in the pixel order of
// the slice it is compared with wherever it comes in: stored on its side
// beside a slice of other pixel sizes, as an extra pair's image beside its
// side's image, and as the picture an Analyze 7.5 slice's conversion writes.
#include <gtest/gtest.h>
#include <nifti1_io.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrImagePairRelation.h"
#include "kvrPlacedSlicePair.h"
#include "kvrReadmeCommands.h"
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

// The python line a refusal prints after `lead` (up to the ")" that ends
// its line), run as printed: its status, 0 where it ran; -1 where the
// output holds no such line.
int RunPrintedPython(const std::string& output, const std::string& lead) {
  const std::size_t from = output.find(lead);
  if (from == std::string::npos) return -1;
  const std::size_t end = output.find(")\n", from);
  if (end == std::string::npos) return -1;
  const std::string command =
      std::string(KVR_PYTHON) + " -c " + output.substr(from + lead.size(), end - from - lead.size());
  return kvrtest::RunCommand(command).status;
}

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
      if (pictureIsSource) {
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
      }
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
    EXPECT_EQ(kvrtest::PixelsDiffering(out + ".nii.gz", pd), 0);
  }
}

// An extra pair's image beside its side's image follows a mask's rule: where
// the two relate in pixel order (a picture beside a placed slice, or two
// pictures their headers lay otherwise) it is given that image's grid (its
// copy too), or refused of another pixel count; where they relate by their
// headers (alike pictures, two placed slices) it keeps its own. Before, each
// was laid by its own header in the run's worlds: the README's -mimg line
// with the extra pair saved with codes 0 (the pair alone registers right)
// ended 30 pixels off with status 0, and beside a placed target an extra
// picture lay nowhere near it ("optimization failed").
TEST(ExtraPairs, ImagesTakeThePixelsOfTheirSide) {
  const kvrImageInfo picture = Header({40, 30, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0});
  const kvrImageInfo placed = Header({40, 30, 1}, {{-0.9f, 0, 0}, {0, -0.9f, 0}, {0, 0, 1.85f}}, {120, 100, 124});
  const kvrImageInfo placedSmall = Header({20, 15, 1}, {{-1.8f, 0, 0}, {0, -1.8f, 0}, {0, 0, 1.85f}}, {120, 100, 124});
  const kvrImageInfo itk = Header({40, 30, 1}, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 0});
  const kvrImageInfo itkSmall = Header({20, 15, 1}, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 0});
  struct Case {
    const char* name;
    kvrImageInfo side, extra;
    bool taken;       // RegTakeMasksOfSlices's answer
    bool sideGrid;    // the extra image (and its copy) given its side's grid
    const char* said;  // part of the lines, "" for none
  };
  const Case cases[] = {
      {"codes 0 beside the README's identity", picture, CodesZero({40, 30, 1}), true, true, ""},
      {"on its side beside the README's identity", picture, CodesZero({1, 40, 30}), true, true, ""},
      {"ITK's picture beside a placed slice", placed, itk, true, true,
       "is taken on its pixels, in their order, of 0.9 x 0.9 mm, not its header's 1 x 1 mm"},
      {"a placed slice beside a picture", itk, placed, true, true,
       "is taken on its pixels, in their order, of 1 x 1 mm, not its header's 0.9 x 0.9 mm"},
      {"ITK's picture of another count beside a placed slice", placed, itkSmall, false, false,
       "is a picture of 20 x 15 pixels and the target image t.nii a placed slice of 40 x 30: an extra pair's image is "
       "taken on the pixels of its side's image"},
      {"a picture alike", picture, picture, true, false, ""},
      {"a placed slice of another grid beside a placed slice", placed, placedSmall, true, false, ""},
  };
  for (const Case& c : cases)
    for (const bool sourceSide : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sourceSide ? ", source side" : ", target side"));
      std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
      reg->imageTest = ImageOf(sourceSide ? picture : c.side, "t.nii");
      reg->imageRef = ImageOf(sourceSide ? c.side : picture, "s.nii");
      kvrStructMultiImage& mi = reg->stMultiImage;
      mi.iNoOfOtherMetrics = 1;
      mi.imageTestOther[0] = ImageOf(sourceSide ? picture : c.extra, "et.nii");
      mi.imageRefOther[0] = ImageOf(sourceSide ? c.extra : picture, "es.nii");
      mi.imageTestOtherCopy[0] = mi.imageTestOther[0];
      mi.imageRefOtherCopy[0] = mi.imageRefOther[0];
      testing::internal::CaptureStderr();
      EXPECT_EQ(kvr::RegTakeMasksOfSlices(*reg), c.taken);
      const std::string err = testing::internal::GetCapturedStderr();
      const kvrImageDataT<short>& side = sourceSide ? reg->imageRef : reg->imageTest;
      const kvrImageDataT<short>& extra = sourceSide ? mi.imageRefOther[0] : mi.imageTestOther[0];
      const kvrImageDataT<short>& copy = sourceSide ? mi.imageRefOtherCopy[0] : mi.imageTestOtherCopy[0];
      EXPECT_EQ(SameGrid(extra, side), c.sideGrid || SameGrid(ImageOf(c.extra, "e"), side));
      EXPECT_EQ(SameGrid(copy, side), c.sideGrid || SameGrid(ImageOf(c.extra, "e"), side));
      EXPECT_EQ(extra.GetImageInfo()->strFileName, sourceSide ? "es.nii" : "et.nii");
      std::string said = c.said;
      if (sourceSide) {
        for (const auto& swap : {std::make_pair(std::string("target image"), std::string("source image")),
                                 std::make_pair(std::string("t.nii"), std::string("s.nii"))})
          for (std::size_t at; (at = said.find(swap.first)) != std::string::npos;)
            said.replace(at, swap.first.size(), swap.second);
      }
      if (said.empty())
        EXPECT_EQ(err, "");
      else
        EXPECT_NE(err.find(said), std::string::npos) << err;
    }
}

// An extra image's masks are judged beside it as read (a mask 5 mm off a
// placed extra image's plane is refused: kvralign_test's status table), and
// then move with it onto its side's pixels: a mask on its grid takes the
// side's grid, one placed two pixels along its first axis lands two pixels
// along the side's.
TEST(ExtraPairs, MasksMoveWithTheirImage) {
  const kvrImageInfo picture = Header({40, 30, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0});
  const kvrImageInfo placed = Header({40, 30, 1}, {{-0.9f, 0, 0}, {0, -0.9f, 0}, {0, 0, 1.85f}}, {120, 100, 124});
  const kvrImageInfo shifted = Header({40, 30, 1}, {{-0.9f, 0, 0}, {0, -0.9f, 0}, {0, 0, 1.85f}}, {118.2f, 100, 124});
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  reg->imageTest = ImageOf(picture, "t.nii");
  reg->imageRef = ImageOf(picture, "s.nii");
  kvrStructMultiImage& mi = reg->stMultiImage;
  mi.iNoOfOtherMetrics = 2;
  for (int k = 0; k < 2; ++k) {
    mi.imageTestOther[k] = ImageOf(placed, "et.nii");
    mi.imageRefOther[k] = ImageOf(picture, "es.nii");
  }
  mi.imageTestMaskOther[0] = ImageOf(placed, "m0.nii");
  mi.imageTestMaskOther[1] = ImageOf(shifted, "m1.nii");
  ASSERT_TRUE(kvr::RegTakeMasksOfSlices(*reg));
  EXPECT_TRUE(SameGrid(mi.imageTestOther[0], reg->imageTest));
  EXPECT_TRUE(SameGrid(mi.imageTestMaskOther[0], reg->imageTest));
  EXPECT_EQ(mi.imageTestMaskOther[0].GetImageInfo()->strFileName, "m0.nii");
  float first[4] = {0, 0, 0, 0};
  mi.imageTestMaskOther[1].GetImageInfo()->ImageToWorld(first);
  EXPECT_NEAR(first[0], 2.0f, 1e-4);
  EXPECT_NEAR(first[1], 0.0f, 1e-4);
  EXPECT_NEAR(first[2], 0.0f, 1e-4);
}

// Both front ends take the rule where they read the extra pairs (reg_option
// reads them with the metric's options, after the slices' set-up): a picture
// of another pixel count beside a placed target is refused before the run.
// Before, reg_option laid its extra pairs by their own headers whatever the
// rule (the README's -mimg line with the pair saved with codes 0 ended 30
// pixels off with status 0).
TEST(ExtraPairs, RefusedBeforeTheRunInBothFrontEnds) {
  kvrImageDataT<short> pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1];
  ScratchDir dir;
  const float lps[3][4] = {{-0.9f, 0, 0, 120}, {0, -0.9f, 0, 100}, {0, 0, 1.85f, 124}};
  ASSERT_TRUE(SavePlaced(pd, {n0, n1, 1}, lps, dir.File("slice.nii.gz")));
  const kvrImageDataT<short> half = ImageOf(CodesZero({n0 / 2, n1 / 2, 1}), "half");
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*half.GetImageInfo());
  h.dim[0] = 3;
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
  h.scl_slope = 1.0f;
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Write2D(h, half, dir.File("half.nii.gz")));
  for (const FrontEnd& f : kFrontEnds) {
    SCOPED_TRACE(f.name);
    const auto r = f.run({"-target", dir.File("slice.nii.gz"), "-source", dir.File("slice.nii.gz"), "-o",
                          dir.File(f.name), "-mimg", "1", dir.File("half.nii.gz"), dir.File("slice.nii.gz")},
                         dir.path());
    EXPECT_NE(r.first, 0);
    EXPECT_NE(r.second.find("error: the target image of extra pair 1 " + dir.File("half.nii.gz") +
                            " is a picture of 110 x 128 pixels and the target image " + dir.File("slice.nii.gz") +
                            " a placed slice of 221 x 257: an extra pair's image is taken on the pixels of its "
                            "side's image"),
              std::string::npos)
        << r.second;
    EXPECT_FALSE(kvralign_test::Exists(dir.File(f.name) + ".AFF"));
  }
}

// An extra pair of single slices stored otherwise than the main pair (2-D
// beside N x M x 1, either way round) is taken as the main pair's slices in
// both front ends: a short search writes the map it writes with the extra
// pair stored as the main pair is, byte for byte. An extra volume beside
// slices of one plane (or a picture) is refused before the run, as beside
// slices of two planes. Before, reg_option refused the 2-D extra pair
// ("should have the dimension of the target image") where kvralign ran it;
// an extra volume failed kvralign's run blaming the measure ("optimization
// failed") and ran in reg_option with status 0.
TEST(ExtraPairs, SlicesStoredOtherwiseThanTheMainPair) {
  kvrImageDataT<short> pd, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kvralign_test::Data("brain2d/pd_r10x13y17.nii.gz")));
  ScratchDir dir;
  const auto save2d = [&](const kvrImageDataT<short>& image, const std::string& name) {
    nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*image.GetImageInfo());
    for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
    h.scl_slope = 1.0f;
    mat44 q;
    std::memset(&q, 0, sizeof(q));
    for (int r = 0; r < 4; ++r) q.m[r][r] = 1.0f;
    kvrtest::PlacedSlicePairs::SetPlacement(h, q, 1);
    return kvrtest::PlacedSlicePairs::Write2D(h, image, dir.File(name));
  };
  ASSERT_TRUE(save2d(pd, "pd_2d.nii.gz"));
  ASSERT_TRUE(save2d(moved, "moved_2d.nii.gz"));
  kvrImageDataT<short> t1Image;
  ASSERT_TRUE(kvr::OpenImageSafe(&t1Image, kvralign_test::Data("brain2d/t1_border20.nii.gz")));
  ASSERT_TRUE(save2d(t1Image, "t1_2d.nii.gz"));
  {
    nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*t1Image.GetImageInfo());
    h.dim[0] = 3;
    for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
    h.scl_slope = 1.0f;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Write2D(h, t1Image, dir.File("t1_codes0.nii.gz")));
  }
  const std::string t1 = kvralign_test::Data("brain2d/t1_border20.nii.gz");
  const std::string pdFile = kvralign_test::Data("brain2d/pd_border20.nii.gz");
  const std::string movedFile = kvralign_test::Data("brain2d/pd_r10x13y17.nii.gz");
  struct Case {
    const char* name;
    std::string target, source, extraTarget, extraSource;
    int reference;  // the row whose map this one writes, -1 for a refusal
  };
  const std::string volume = kvralign_test::Data("head3d/t1.nii.gz");
  const Case cases[] = {
      {"all N x M x 1", t1, movedFile, pdFile, movedFile, 0},
      {"the extra pair 2-D", t1, movedFile, dir.File("pd_2d.nii.gz"), dir.File("moved_2d.nii.gz"), 0},
      {"all 2-D", dir.File("t1_2d.nii.gz"), dir.File("moved_2d.nii.gz"), dir.File("pd_2d.nii.gz"),
       dir.File("moved_2d.nii.gz"), 2},
      {"the main pair 2-D", dir.File("t1_2d.nii.gz"), dir.File("moved_2d.nii.gz"), pdFile, movedFile, 2},
      {"an extra target volume", t1, movedFile, volume, movedFile, -1},
      {"an extra source volume beside a picture of codes 0", dir.File("t1_codes0.nii.gz"), movedFile, pdFile, volume,
       -1},
  };
  for (const FrontEnd& f : kFrontEnds) {
    std::string maps[sizeof(cases) / sizeof(cases[0])];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      const std::string out = dir.File(std::string(f.name) + "_" + std::to_string(&c - cases));
      const auto r = f.run({"-target", c.target, "-source", c.source, "-o", out, "-notsaveimage", "-mimg", "1",
                            c.extraTarget, c.extraSource, "-pre", "3", "-Reg", "1", "-sub", "4", "4", "1", "-steps",
                            "4"},
                           dir.path());
      if (c.reference < 0) {
        EXPECT_NE(r.first, 0);
        EXPECT_NE(r.second.find(" is a volume, and the target " + c.target + " and the source " + c.source +
                                " are single slices: the search keeps a map within their plane"),
                  std::string::npos)
            << r.second;
        EXPECT_FALSE(kvralign_test::Exists(out + ".AFF"));
        continue;
      }
      ASSERT_EQ(r.first, 0) << r.second;
      std::ifstream in(out + ".AFF");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(text.empty());
      maps[&c - cases] = text;
      EXPECT_EQ(text, maps[c.reference]);
    }
  }
}

// An Analyze 7.5 file of a single slice places it nowhere: both front ends
// refuse it with a conversion that writes it as a picture, which, run as
// printed, lands pixel onto pixel beside the placed slice it shows (RAS,
// stored N x M x 1). Before, kvralign's conversion kept nibabel's placement
// (x reversed about the centre): taken as placed, mirrored, 73-103 pixels
// off with status 0; reg_option gave no reason at all. A slice of colour
// pixels (RGB24) is refused as colour, with a line that writes its grey
// values as such a picture.
TEST(AnalyzeSlices, RefusalWritesAPictureThatLandsAsPrinted) {
  kvrImageDataT<short> pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1];
  ScratchDir dir;
  const float ras[3][4] = {{1, 0, 0, -110}, {0, 1, 0, -128}, {0, 0, 2, 0.4f}};
  ASSERT_TRUE(SavePlaced(pd, {n0, n1, 1}, ras, dir.File("slice.nii.gz")));
  struct Pixels {
    short datatype;
    const char* lead;  // what the line follows in the refusal
    const char* written;
  };
  const Pixels kPixels[] = {
      {4, "which is taken in the pixel order of the slice beside it: python3 -c ", ".nii.gz"},
      {128, "mirrored against a slice beside it): python3 -c ", "_grey.nii.gz"},
  };
  for (const Pixels& px : kPixels)
    for (const FrontEnd& f : kFrontEnds)
      for (const int dim0 : {2, 3}) {
        const std::string stem =
            dir.File(std::string(f.name) + "_" + std::to_string(dim0) + "_" + std::to_string(px.datatype));
        SCOPED_TRACE(stem);
        // The Analyze 7.5 pair: the NIfTI-1 header's first 348 bytes without
        // its magic, the voxels in a file of their own.
        nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*pd.GetImageInfo());
        h.dim[0] = static_cast<short>(dim0);
        for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
        h.vox_offset = 0.0f;
        std::memset(h.magic, 0, sizeof(h.magic));
        h.datatype = px.datatype;
        h.bitpix = static_cast<short>(px.datatype == 128 ? 24 : 16);
        {
          std::ofstream hdr(stem + ".hdr", std::ios::binary);
          hdr.write(reinterpret_cast<const char*>(&h), 348);
          std::ofstream img(stem + ".img", std::ios::binary);
          if (px.datatype == 128) {
            // Grey colour pixels: R = G = B = the slice's value (1 to 249).
            for (long i = 0; i < pd.GetNumberOfPixels(); ++i) {
              const char v = static_cast<char>(pd.GetImageData()[i]);
              const char rgb[3] = {v, v, v};
              img.write(rgb, 3);
            }
          } else {
            img.write(reinterpret_cast<const char*>(pd.GetImageData()),
                      static_cast<std::streamsize>(pd.GetNumberOfPixels() * sizeof(short)));
          }
        }
        auto r = f.run({"-target", dir.File("slice.nii.gz"), "-source", stem + ".hdr", "-o", stem + "_r"}, dir.path());
        EXPECT_NE(r.first, 0);
        ASSERT_EQ(RunPrintedPython(r.second, px.lead), 0) << r.second;
        r = f.run({"-target", dir.File("slice.nii.gz"), "-source", stem + px.written, "-o", stem + "_r", "-pre", "1",
                   "-Reg", "0"},
                  dir.path());
        ASSERT_EQ(r.first, 0) << r.second;
        EXPECT_EQ(r.second.find("taken as placed"), std::string::npos) << r.second;
        EXPECT_EQ(kvrtest::PixelsDiffering(stem + "_r.nii.gz", pd), 0);
      }
}

// An Analyze 7.5 file of a few slices (a thin slab, or a colour picture's
// channels) places them nowhere either: both front ends name it so, and the
// line for a slab beside a slice, run as printed, writes its voxels as stored
// with no placement (the identity up to its voxel sizes, its first voxel at
// the origin), which a registration then takes as a slab by its spacing.
TEST(AnalyzeSlabs, RefusalNamesTheSlabAndWritesItWithNoPlacement) {
  kvrImageDataT<short> pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1], slices = 4;
  const long plane = static_cast<long>(n0) * n1;
  ScratchDir dir;
  const float ras[3][4] = {{1, 0, 0, -110}, {0, 1, 0, -128}, {0, 0, 2, 0.4f}};
  ASSERT_TRUE(SavePlaced(pd, {n0, n1, 1}, ras, dir.File("slice.nii.gz")));
  // Slice k holds the picture plus k, 3 mm apart.
  std::vector<short> voxels(static_cast<std::size_t>(plane * slices));
  for (int k = 0; k < slices; ++k)
    for (long i = 0; i < plane; ++i) voxels[static_cast<std::size_t>(k * plane + i)] = pd.GetImageData()[i] + k;
  for (const FrontEnd& f : kFrontEnds) {
    const std::string stem = dir.File(std::string(f.name) + "_slab");
    SCOPED_TRACE(stem);
    nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*pd.GetImageInfo());
    h.dim[0] = 3;
    h.dim[3] = static_cast<short>(slices);
    for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
    h.pixdim[3] = 3.0f;
    h.vox_offset = 0.0f;
    std::memset(h.magic, 0, sizeof(h.magic));
    {
      std::ofstream hdr(stem + ".hdr", std::ios::binary);
      hdr.write(reinterpret_cast<const char*>(&h), 348);
      std::ofstream img(stem + ".img", std::ios::binary);
      img.write(reinterpret_cast<const char*>(voxels.data()), static_cast<std::streamsize>(voxels.size() * 2));
    }
    const auto r = f.run({"-target", dir.File("slice.nii.gz"), "-source", stem + ".hdr", "-o", stem + "_r"}, dir.path());
    EXPECT_NE(r.first, 0);
    EXPECT_NE(r.second.find("it holds 221 x 257 x 4 voxels, a thin slab's slices"), std::string::npos) << r.second;
    ASSERT_EQ(RunPrintedPython(r.second, "(then taken as a slab or as colour by its spacing and values): python3 -c "), 0)
        << r.second;
    kvrImageDataT<short> written;
    ASSERT_TRUE(kvr::OpenImageSafe(&written, stem + ".nii.gz"));
    const kvrImageInfo& info = *written.GetImageInfo();
    ASSERT_EQ(written.GetNumberOfPixels(), plane * slices);
    EXPECT_TRUE(std::equal(voxels.begin(), voxels.end(), written.GetImageData()));
    const double size[3] = {1, 1, 3};
    for (int r0 = 0; r0 < 3; ++r0)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(info.fImageToWorldMatrix[r0][c], r0 == c ? size[r0] : 0.0) << r0 << ", " << c;
  }
}

// docs/kvralign.md's line that gives a picture a slice's header (to register
// the two by their headers), run as printed on a picture in the slice's pixel
// order beside slices stored N x M x 1, 1 x N x M and N x 1 x M: each writes
// the slice's pixels, pixel onto pixel, in both front ends. Before, the line
// (`data[:, :, None]`) laid the picture across the plane of a slice stored on
// its side, refused as "tilted by 90 degrees".
TEST(PicturesGivenASlicesHeader, TheDocsLineServesEveryStorage) {
  const std::string docs = kvrtest::ReadTextFile(std::string(KVR_SOURCE_DIR) + "/docs/kvralign.md");
  const std::size_t para = docs.find("To register a picture by a slice's header instead");
  ASSERT_NE(para, std::string::npos);
  const std::size_t from = docs.find("`nib.Nifti1Image(", para);
  ASSERT_NE(from, std::string::npos);
  const std::string line = docs.substr(from + 1, docs.find('`', from + 1) - from - 1);
  kvrImageDataT<short> pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1];
  ScratchDir dir;
  struct Case {
    const char* name;
    int dims[3];
    float m[3][4];
  };
  const Case cases[] = {
      {"axial, N x M x 1", {n0, n1, 1}, {{-1, 0, 0, 110}, {0, 1, 0, -128}, {0, 0, 2, -30}}},
      {"sagittal, 1 x N x M", {1, n0, n1}, {{-2, 0, 0, 20}, {0, 1, 0, -110}, {0, 0, 1, -128}}},
      {"coronal, N x 1 x M", {n0, 1, n1}, {{1, 0, 0, -110}, {0, 2, 0, 20}, {0, 0, 1, -128}}},
  };
  for (const Case& c : cases) {
    const std::string stem = dir.File(std::to_string(&c - cases));
    ASSERT_TRUE(SavePlaced(pd, c.dims, c.m, stem + "_slice.nii.gz"));
    const std::string command = std::string(KVR_PYTHON) +
                                " -c \"import nibabel as nib, numpy as np; slice_img = nib.load('" + stem +
                                "_slice.nii.gz'); data = np.asarray(nib.load('" +
                                kvralign_test::Data("brain2d/pd_border20.nii.gz") + "').dataobj)[:, :, 0]; nib.save(" +
                                line + ", '" + stem + "_picture.nii.gz')\"";
    ASSERT_EQ(kvrtest::RunCommand(command).status, 0) << command;
    for (const FrontEnd& f : kFrontEnds) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      const std::string out = stem + "_" + f.name;
      const auto r = f.run({"-target", stem + "_slice.nii.gz", "-source", stem + "_picture.nii.gz", "-o", out, "-pre",
                            "1", "-Reg", "0"},
                           dir.path());
      ASSERT_EQ(r.first, 0) << r.second;
      EXPECT_EQ(kvrtest::PixelsDiffering(out + ".nii.gz", pd), 0);
    }
  }
}
