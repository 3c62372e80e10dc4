// A single slice with no placement is a picture however it is stored (2-D,
// N x M x 1, on its side) and however its file writes that (form codes 0,
// the identity up to pixel sizes and axis signs at the origin, a GIPL file
// without an orientation matrix): beside a placed slice it is taken in pixel
// order, and two pictures relate by their headers only where these lay them
// alike. A slice a step from a picture's header (its first pixel just past
// half a pixel, a pixel off, its axes transposed) is a placed slice, and
// beside a slice its header turns or mirrors in one plane it is said so,
// with how to make it a picture; the advice works as printed in both front
// ends.
#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <zlib.h>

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
#include "kvrSliceGeometry.h"
#include "kvrUtil.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;
using Kind = kvrImagePairRelation::Kind;

namespace {

// A grid-to-world header: sizes `n`, the world direction and length of each
// grid axis (columns), the first voxel at `origin`.
struct Grid {
  int dimension;
  int n[3];
  float axes[3][3];  // axes[c] is column c
  float origin[3];
};

kvrImageInfo InfoOf(const Grid& g) {
  kvrImageInfo info;
  info.iDimension = g.dimension;
  for (int c = 0; c < 3; ++c) {
    info.iSize[c] = g.n[c];
    info.fSpacing[c] = std::sqrt(g.axes[c][0] * g.axes[c][0] + g.axes[c][1] * g.axes[c][1] + g.axes[c][2] * g.axes[c][2]);
  }
  info.iSize[3] = 1;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c && r == 3 ? 1.0f : 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) info.fImageToWorldMatrix[r][c] = g.axes[c][r];
    info.fImageToWorldMatrix[r][3] = g.origin[r];
  }
  info.UpdateOrientationInfo(3);
  return info;
}

// As the NIfTI-1 reader gives a file of qform and sform codes 0 (x negated,
// the offset half the voxel count).
kvrImageInfo CodesZero(int dimension, const int (&n)[3]) {
  kvrImageInfo info = InfoOf({dimension, {n[0], n[1], n[2]}, {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                              {(n[0] - 1) / 2.0f, -(n[1] - 1) / 2.0f, -(n[2] - 1) / 2.0f}});
  info.stNiftiPlacement.kept = true;
  return info;
}

constexpr float kPx = 0.5f;  // mm, the pixels of the headers a step from a picture's

// The grids a step from a picture's: the first pixel 1e-4 pixel past half a
// pixel, at (1, 1) mm, the axes transposed.
Grid PastHalf(int dimension) {
  const float off = kPx * (0.5f + 1e-4f);
  return {dimension, {40, 30, 1}, {{kPx, 0, 0}, {0, kPx, 0}, {0, 0, 1}}, {off, off, 0}};
}
Grid AtOneOne(int dimension) {
  return {dimension, {40, 30, 1}, {{kPx, 0, 0}, {0, kPx, 0}, {0, 0, 1}}, {1, 1, 0}};
}
Grid Transposed(int dimension) {
  return {dimension, {40, 30, 1}, {{0, kPx, 0}, {kPx, 0, 0}, {0, 0, -1}}, {0, 0, 0}};
}
// At the origin, its axes turned `radians` in their plane (a tiny shear or
// turn of a picture's header: past a picture's bound from 1e-5).
Grid TurnedAtTheOrigin(int dimension, double radians) {
  const float c = static_cast<float>(kPx * std::cos(radians)), s = static_cast<float>(kPx * std::sin(radians));
  return {dimension, {40, 30, 1}, {{c, s, 0}, {-s, c, 0}, {0, 0, 1}}, {0, 0, 0}};
}

}  // namespace

// What a single slice is, by its header as stored, whatever the storage.
// Before, only a 2-D image could be a picture: the README's source stored N x
// M x 1 with form codes 0 (nibabel's array given no affine), or with ITK's
// header, related by the headers to the README's target and ended 72 and 123
// pixels off, status 0.
TEST(SinglePictures, KindOfAnySliceStorage) {
  struct Case {
    const char* name;
    kvrImageInfo info;
    Kind kind;
  };
  const Case cases[] = {
      {"N x M x 1, identity (the README's files)", InfoOf({3, {221, 257, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}),
       Kind::kPicture},
      {"N x M x 1, codes 0", CodesZero(3, {221, 257, 1}), Kind::kPicture},
      {"N x M x 1, x and y negated at the origin (ITK)",
       InfoOf({3, {221, 257, 1}, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 0}}), Kind::kPicture},
      {"1 x N x M, codes 0", CodesZero(3, {1, 221, 257}), Kind::kPicture},
      {"N x 1 x M, identity", InfoOf({3, {221, 1, 257}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}), Kind::kPicture},
      {"1 x N x M placed", InfoOf({3, {1, 221, 257}, {{3, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {-245, -276, 124}}),
       Kind::kSlice},
      {"N x M x 1, 1e-4 pixel past half a pixel", InfoOf(PastHalf(3)), Kind::kSlice},
      {"2-D, 1e-4 pixel past half a pixel", InfoOf(PastHalf(2)), Kind::kSlice},
      {"N x M x 1 at (1, 1) mm", InfoOf(AtOneOne(3)), Kind::kSlice},
      {"N x M x 1, axes transposed", InfoOf(Transposed(3)), Kind::kSlice},
      // Along z a 2-D image has no voxel: half its smaller pixel bounds it;
      // a slice stored N x M x 1 has its thickness.
      {"2-D of 0.5 x 2 mm, 0.6 mm off z", InfoOf({2, {40, 30, 1}, {{0.5f, 0, 0}, {0, 2, 0}, {0, 0, 1}}, {0, 0, 0.6f}}),
       Kind::kSlice},
      {"2-D of 0.5 x 2 mm, 0.2 mm off z", InfoOf({2, {40, 30, 1}, {{0.5f, 0, 0}, {0, 2, 0}, {0, 0, 1}}, {0, 0, 0.2f}}),
       Kind::kPicture},
      {"N x M x 1 of 0.5 x 2 x 3 mm, 0.6 mm off z",
       InfoOf({3, {40, 30, 1}, {{0.5f, 0, 0}, {0, 2, 0}, {0, 0, 3}}, {0, 0, 0.6f}}), Kind::kPicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvrImagePairRelation::KindOf(c.info), c.kind)
        << kvrImagePairRelation::KindName(kvrImagePairRelation::KindOf(c.info));
  }
}

// Two pictures relate by their headers where these lay them alike (the
// same axes the same way, centres together: the README's pair, or the same
// field at half the pixel size), as the pixel order would; any other two in
// pixel order, centres together. A picture beside a placed slice in pixel
// order, whatever its storage. Before, an N x M x 1 picture was a placed
// slice, and two 2-D pictures of one sign related by their headers however
// far apart these put their centres (a picture half a pixel off beside one at
// the origin: shifted half a pixel).
TEST(SinglePictures, TwoPicturesAndAPictureBesideASlice) {
  const Grid readme = {3, {221, 257, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
  const Grid plain2d = {2, {221, 257, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
  struct Case {
    const char* name;
    kvrImageInfo target, source;
    bool pixelOrder;
  };
  const Case cases[] = {
      {"the README's pair", InfoOf(readme), InfoOf(readme), false},
      {"N x M x 1 beside 2-D, both identity", InfoOf(readme), InfoOf(plain2d), false},
      {"the same field at half the pixel size", InfoOf(readme),
       InfoOf({2, {441, 513, 1}, {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 1}}, {0, 0, 0}}), false},
      {"N x M x 1 identity beside N x M x 1 codes 0", InfoOf(readme), CodesZero(3, {221, 257, 1}), true},
      {"N x M x 1 codes 0 beside N x M x 1 identity", CodesZero(3, {221, 257, 1}), InfoOf(readme), true},
      {"N x M x 1 identity beside ITK's header", InfoOf(readme),
       InfoOf({3, {221, 257, 1}, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 0}}), true},
      {"two 2-D pictures mirrored along y only", InfoOf(plain2d),
       InfoOf({2, {221, 257, 1}, {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 0}}), true},
      {"1 x N x M beside N x M x 1", CodesZero(3, {1, 221, 257}), InfoOf(readme), true},
      {"a picture half a pixel off beside one at the origin", InfoOf(plain2d),
       InfoOf({2, {221, 257, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0.5f, 0.5f, 0}}), true},
      {"a picture of half the field beside the README's", InfoOf(readme),
       InfoOf({2, {111, 129, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}), true},
      {"N x M x 1 codes 0 beside a placed axial slice",
       InfoOf({3, {221, 257, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1.85f}}, {-135, -148, 124}}),
       CodesZero(3, {221, 257, 1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvrImagePairRelation relation(c.target, c.source);
    EXPECT_EQ(relation.InPixelOrder(), c.pixelOrder);
  }
}

// A GIPL file says it has no placement by having no orientation matrix, as
// a NIfTI-1 file by its codes: the reader keeps that, and such a slice
// stored N x M x 1 is a picture (its origin field, unused, changes
// nothing); one with a full matrix placing it is a placed slice.
TEST(SinglePictures, GiplWithoutAMatrix) {
  const auto put = [](std::vector<unsigned char>& b, std::size_t at, auto v) {
    if (kvr::IsLittleEndianMachine() && sizeof(v) > 1) kvr::SwapBytes(&v, sizeof(v));
    std::memcpy(b.data() + at, &v, sizeof(v));
  };
  ScratchDir dir;
  for (const bool matrix : {false, true}) {
    SCOPED_TRACE(matrix ? "a full matrix" : "no matrix");
    std::vector<unsigned char> b(256, 0);
    const std::uint16_t size[4] = {6, 5, 1, 1};
    for (int i = 0; i < 4; ++i) put(b, 2 * i, size[i]);
    put(b, 8, static_cast<std::uint16_t>(15));
    for (int i = 0; i < 4; ++i) put(b, 10 + 4 * i, 1.0f);
    if (matrix) {
      const float m[12] = {1, 0, 0, -120, 0, 1, 0, -80, 0, 0, 1, 30};
      for (int i = 0; i < 12; ++i) put(b, 106 + 4 * i, m[i]);
    }
    put(b, 204, 0.0);
    put(b, 212, 254.0);  // the origin field, used with no matrix by no rule here
    put(b, 252, static_cast<std::uint32_t>(719555000u));
    b.resize(256 + 2 * 30, 0);
    const std::string name = dir.File(matrix ? "placed.gipl" : "picture.gipl");
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    kvrImageDataT<short> image;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImageSafe(&image, name));
    ::testing::internal::GetCapturedStderr();
    const kvrImageInfo& info = *image.GetImageInfo();
    EXPECT_EQ(info.bGiplWithoutMatrix, !matrix);
    EXPECT_EQ(kvrSliceGeometry::WrittenWithoutPlacement(info), !matrix);
    EXPECT_EQ(kvrImagePairRelation::KindOf(info), matrix ? Kind::kSlice : Kind::kPicture);
    // Its advice names what a GIPL file writes for no placement.
    if (matrix) {
      EXPECT_NE(kvrImagePairRelation::TakenAsPlaced(info).find("or no orientation matrix (all zero)"),
                std::string::npos);
    }
  }
}

namespace {

// A front end's image of `g` (its pixels numbered), as the set-up takes it.
kvrImageDataT<short> ImageOf(const Grid& g, const char* name) {
  kvrImageDataT<short> image;
  const int size[4] = {g.n[0], g.n[1], g.n[2], 1};
  const float spacing[4] = {1, 1, 1, 1};
  const kvrImageInfo blank;
  image.NewImage(g.dimension, size, spacing, &blank);
  kvrImageInfo info = InfoOf(g);
  info.strFileName = name;
  image.SetImageInfo(&info);
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) image.GetImageData()[i] = static_cast<short>(i % 97);
  return image;
}

// Slices in the world's x-y plane of 40 x 30 pixels of 0.5 mm: mirrored
// along x, turned 90 degrees, turned 180 (as LPS storage keeps an axial
// slice), each over the pictures' field.
const Grid kMirrored = {3, {40, 30, 1}, {{-kPx, 0, 0}, {0, kPx, 0}, {0, 0, 2}}, {19.5f, 0, 0}};
const Grid kTurned90 = {3, {30, 40, 1}, {{0, kPx, 0}, {-kPx, 0, 0}, {0, 0, 2}}, {19.5f, 0, 0}};
const Grid kTurned180 = {3, {40, 30, 1}, {{-kPx, 0, 0}, {0, -kPx, 0}, {0, 0, 2}}, {19.5f, 14.5f, 0}};
// A slice as stored in the pictures' plane, 6 pixels off the origin.
const Grid kAsStored = {3, {40, 30, 1}, {{kPx, 0, 0}, {0, kPx, 0}, {0, 0, 2}}, {-3, 0, 0}};
// A slice placed as a scanner places one, and the same turned 20 degrees
// and mirrored: an ordinary placed pair.
const Grid kScanner = {3, {40, 30, 1}, {{kPx, 0, 0}, {0, kPx, 0}, {0, 0, 2}}, {-10, -7, 30}};
const Grid kScannerTurned = {3, {40, 30, 1}, {{0.47f, 0.171f, 0}, {-0.171f, 0.47f, 0}, {0, 0, 2}}, {-8, -9, 30}};
const Grid kScannerMirrored = {3, {40, 30, 1}, {{-kPx, 0, 0}, {0, kPx, 0}, {0, 0, 2}}, {9.5f, -7, 30}};

}  // namespace

// A slice a step from a picture's header beside a slice of one plane that
// its header turns or mirrors against it is related by the headers, and
// said so with what places it and how to make it a picture (as beside a
// slice of another plane). Nothing is said of two pictures (the README's
// pair), of an ordinary placed pair turned or mirrored, nor of a picture
// beside a slice (taken in pixel order). Before, nothing was said at all
// (an N x M x 1 file not even beside a slice of another plane), and such a
// pair ended 72 to 123 pixels off the pixel order with status 0.
TEST(SinglePictures, StepFromAPictureBesideATurnedSliceIsSaid) {
  const Grid readme = {3, {221, 257, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
  const Grid picture = {3, {40, 30, 1}, {{kPx, 0, 0}, {0, kPx, 0}, {0, 0, 1}}, {0, 0, 0}};
  const Grid coronal = {3, {40, 1, 30}, {{kPx, 0, 0}, {0, 2, 0}, {0, 0, kPx}}, {0, 5, 0}};
  const std::string placedLine = "so it is taken as placed there; to register it as a picture (pixel onto pixel)";
  struct Case {
    const char* name;
    Grid target, source;
    const char* said;  // part of the lines, "" for none
  };
  const Case cases[] = {
      {"2-D past half a pixel beside a mirrored slice", PastHalf(2), kMirrored,
       "the target t.nii is a 2-D image whose header puts its first pixel at (0.2501, 0.2501, 0) mm"},
      {"N x M x 1 past half a pixel beside a slice turned 90 degrees", PastHalf(3), kTurned90,
       "the target t.nii is a single slice stored 40 x 30 x 1 whose header puts its first pixel at"},
      {"N x M x 1 at (1, 1) mm beside a slice turned 180 degrees", AtOneOne(3), kTurned180, "lay their pixel axes turned by 180 degrees"},
      {"the source at (1, 1) mm beside a mirrored target", kMirrored, AtOneOne(2),
       "the source s.nii is a 2-D image whose header puts its first pixel at (1, 1, 0) mm"},
      {"N x M x 1 transposed beside a slice as stored", Transposed(3), kAsStored,
       "lays its axes along (0, 1, 0), (1, 0, 0) and (0, 0, -1), not the world's x, y and z in their order"},
      {"N x M x 1 at (1, 1) mm beside a coronal slice", AtOneOne(3), coronal, "a single slice stored 40 x 30 x 1"},
      // Counted from 1 by pixels of 3 mm (within 2 pixels of the origin, past
      // 2 mm), or at (1, 1) mm by pixels of 0.1 mm (within 2 mm, past 2 pixels).
      {"N x M x 1 of 3 mm pixels at (3, 3) mm beside a mirrored slice",
       {3, {40, 30, 1}, {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}}, {3, 3, 0}}, kMirrored,
       "a single slice stored 40 x 30 x 1 whose header puts its first pixel at (3, 3, 0) mm"},
      {"N x M x 1 of 0.1 mm pixels at (1, 1) mm beside a mirrored slice",
       {3, {40, 30, 1}, {{0.1f, 0, 0}, {0, 0.1f, 0}, {0, 0, 0.1f}}, {1, 1, 0}}, kMirrored,
       "a single slice stored 40 x 30 x 1 whose header puts its first pixel at (1, 1, 0) mm"},
      {"N x M x 1 turned 1e-4 rad at the origin beside a slice turned 180 degrees", TurnedAtTheOrigin(3, 1e-4),
       kTurned180, "lays its axes along (1, 0.0001, 0), (-0.0001, 1, 0) and (0, 0, 1), not the world's x, y and z"},
      {"2-D turned 0.01 rad at the origin beside a mirrored slice", kMirrored, TurnedAtTheOrigin(2, 0.01),
       "the source s.nii is a 2-D image whose header lays its axes along (1, 0.01, 0) and (-0.01, 1, 0)"},
      {"N x M x 1 turned 2 degrees at the origin beside a mirrored slice", TurnedAtTheOrigin(3, 0.035), kMirrored,
       ""},
      {"the README's pair", readme, readme, ""},
      {"a picture beside a mirrored slice", picture, kMirrored, ""},
      {"an ordinary placed pair, turned 20 degrees", kScanner, kScannerTurned, ""},
      {"an ordinary placed pair, mirrored", kScanner, kScannerMirrored, ""},
      {"a step from a picture beside a slice as stored", AtOneOne(3), kAsStored, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = ImageOf(c.target, "t.nii");
    reg->imageRef = ImageOf(c.source, "s.nii");
    kvr::RegTakeSingleSlicesAsPlanes(*reg);
    testing::internal::CaptureStderr();
    kvr::RegSlicePlanesMeet(*reg);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.said[0] == '\0') {
      EXPECT_EQ(err.find("taken as placed"), std::string::npos) << err;
      EXPECT_EQ(err.find("turned by"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      EXPECT_NE(err.find(placedLine), std::string::npos) << err;
      EXPECT_EQ(err.find(placedLine, err.find(placedLine) + 1), std::string::npos) << "said once: " << err;
    }
  }
}

namespace {

// `pixels` (N x M, in their order) as a NIfTI-1 file of sizes `dims`
// (dimension `dim0`: 2, or 3 for N x M x 1 and 1 x N x M) whose qform and
// sform are `m` (rows, grid to world), or with codes 0 where `m` is null.
bool SaveNifti(const kvrImageDataT<short>& pixels, int dim0, const int (&dims)[3], const float (*m)[4],
               const std::string& name) {
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*pixels.GetImageInfo());
  h.dim[0] = static_cast<short>(dim0);
  for (int i = 0; i < 3; ++i) h.dim[i + 1] = static_cast<short>(dims[i]);
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
  h.scl_slope = 1.0f;
  if (m != nullptr) {
    mat44 q;
    std::memset(&q, 0, sizeof(q));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) q.m[r][c] = m[r][c];
    q.m[3][3] = 1.0f;
    kvrtest::PlacedSlicePairs::SetPlacement(h, q, 1);
  }
  return kvrtest::PlacedSlicePairs::Write2D(h, pixels, name);
}

// A front end's -Reg 0 run from its own identity start: status and lines.
struct FrontEnd {
  const char* name;
  std::pair<int, std::string> (*run)(const std::string& target, const std::string& source, const std::string& out);
};
std::pair<int, std::string> Kvralign(const std::string& target, const std::string& source, const std::string& out) {
  const auto r = RunKvralign({"-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"},
                             out.substr(0, out.rfind('/')));
  return {r.status, r.err};
}
std::pair<int, std::string> RegOption(const std::string& target, const std::string& source, const std::string& out) {
  const regtest::Outcome o =
      regtest::RunRegOption({"-aff", "-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"}, true);
  return {o.status, o.err};
}
const FrontEnd kFrontEnds[] = {{"kvralign", Kvralign}, {"reg_option", RegOption}};

const float kIdentity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
const float kItk[3][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}};

}  // namespace

// The README's slices as other tools save them, in both front ends, from the
// identity start without a search: the proton-density slice aligned with the
// README's target saved N x M x 1 with codes 0 (nibabel's array given no
// affine), with ITK's header (x and y negated, origin 0) or 1 x N x M with
// codes 0, and the target saved with codes 0: the image written is the
// proton-density slice's pixels, each onto the same pixel. Before, each but
// the one on its side (refused as another plane) related by the headers and
// wrote the slice mirrored or turned, off by half its field.
TEST(SinglePictures, ReadmeSlicesSavedByOtherTools) {
  kvrImageDataT<short> t1, pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&t1, kvralign_test::Data("brain2d/t1_border20.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1];
  ScratchDir dir;
  const std::string t1File = kvralign_test::Data("brain2d/t1_border20.nii.gz");
  const std::string pdFile = kvralign_test::Data("brain2d/pd_border20.nii.gz");
  ASSERT_TRUE(SaveNifti(pd, 3, {n0, n1, 1}, nullptr, dir.File("pd_codes0.nii.gz")));
  ASSERT_TRUE(SaveNifti(pd, 3, {n0, n1, 1}, kItk, dir.File("pd_itk.nii.gz")));
  ASSERT_TRUE(SaveNifti(pd, 3, {1, n0, n1}, nullptr, dir.File("pd_on_its_side.nii.gz")));
  ASSERT_TRUE(SaveNifti(t1, 3, {n0, n1, 1}, nullptr, dir.File("t1_codes0.nii.gz")));
  struct Case {
    const char* name;
    std::string target, source;
  };
  const Case cases[] = {
      {"source N x M x 1 of codes 0", t1File, dir.File("pd_codes0.nii.gz")},
      {"source N x M x 1 of ITK's header", t1File, dir.File("pd_itk.nii.gz")},
      {"source 1 x N x M of codes 0", t1File, dir.File("pd_on_its_side.nii.gz")},
      {"target N x M x 1 of codes 0", dir.File("t1_codes0.nii.gz"), pdFile},
  };
  for (const FrontEnd& f : kFrontEnds)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      const std::string out = dir.File(std::string(f.name) + "_" + std::to_string(&c - cases));
      const auto r = f.run(c.target, c.source, out);
      ASSERT_EQ(r.first, 0) << r.second;
      EXPECT_EQ(r.second.find("warning: "), std::string::npos) << r.second;
      EXPECT_EQ(kvrtest::PixelsDiffering(out + ".nii.gz", pd), 0);
    }
}

// The advice of the line on a slice a step from a picture's header, run as
// printed in both front ends: the README's proton-density slice stored 2-D
// and N x M x 1 with its first pixel at (1, 1) mm beside the README's target
// saved as LPS storage keeps an axial slice (x and y negated, its first
// pixel at (220, 256, 0) mm: turned 180 degrees against it). Taken as placed
// (the image written turned), and said; given the identity header at the
// origin, or codes 0, as the line says, it is a picture: each pixel onto the
// same pixel, nothing said of a placement.
TEST(SinglePictures, AdviceOnAStepFromAPictureWorksAsPrinted) {
  kvrImageDataT<short> t1, pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&t1, kvralign_test::Data("brain2d/t1_border20.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kvralign_test::Data("brain2d/pd_border20.nii.gz")));
  const int n0 = pd.GetImageInfo()->iSize[0], n1 = pd.GetImageInfo()->iSize[1];
  ScratchDir dir;
  const float lps[3][4] = {{-1, 0, 0, 220}, {0, -1, 0, 256}, {0, 0, 1, 0}};
  const float atOneOne[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0}};
  const std::string target = dir.File("t1_lps.nii.gz");
  ASSERT_TRUE(SaveNifti(t1, 3, {n0, n1, 1}, lps, target));
  for (const int dim0 : {2, 3}) {
    const int dims[3] = {n0, n1, 1};
    const std::string stored = dim0 == 2 ? "2d" : "nm1";
    const std::string near = dir.File("pd_near_" + stored + ".nii.gz");
    const std::string identity = dir.File("pd_identity_" + stored + ".nii.gz");
    const std::string codes0 = dir.File("pd_codes0_" + stored + ".nii.gz");
    ASSERT_TRUE(SaveNifti(pd, dim0, dims, atOneOne, near));
    ASSERT_TRUE(SaveNifti(pd, dim0, dims, kIdentity, identity));
    ASSERT_TRUE(SaveNifti(pd, dim0, dims, nullptr, codes0));
    for (const FrontEnd& f : kFrontEnds) {
      SCOPED_TRACE(std::string(f.name) + ", the source stored " + stored);
      const std::string out = dir.File(std::string(f.name) + "_" + stored);
      auto r = f.run(target, near, out + "_near");
      ASSERT_EQ(r.first, 0) << r.second;
      EXPECT_NE(r.second.find("warning: the headers of the target"), std::string::npos) << r.second;
      EXPECT_NE(r.second.find("puts its first pixel at (1, 1, 0) mm, so it is taken as placed there; to register it "
                              "as a picture (pixel onto pixel) give it a header with no placement: the identity up "
                              "to its pixel sizes with its first pixel at the origin, or qform and sform codes 0"),
                std::string::npos)
          << r.second;
      EXPECT_GT(kvrtest::PixelsDiffering(out + "_near.nii.gz", pd), n0 * n1 / 4);
      for (const std::string& mended : {identity, codes0}) {
        r = f.run(target, mended, out + "_mended");
        ASSERT_EQ(r.first, 0) << r.second;
        EXPECT_EQ(r.second.find("taken as placed"), std::string::npos) << r.second;
        EXPECT_EQ(kvrtest::PixelsDiffering(out + "_mended.nii.gz", pd), 0) << mended;
      }
    }
  }
}

// The mask of a single slice by the same rule: a mask with no placement
// stored N x M x 1 (codes 0) beside the README's target is a picture taken on
// the target's pixels (before, two placed slices: the mask laid by its
// header, mirrored, in the target's plane); a mask of another plane is
// refused naming a 2-D image or a slice a step from a picture as taken as
// placed, with how to make it a picture, and a slice placed as a scanner
// places one without that text.
TEST(SinglePictures, MasksOfSingleSlices) {
  const Grid readme = {3, {40, 30, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
  const Grid coronal = {3, {40, 1, 30}, {{1, 0, 0}, {0, 2, 0}, {0, 0, 1}}, {0, 7, 0}};
  const Grid at10 = {2, {40, 30, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {10, -20, 0}};
  const Grid scanner = {3, {40, 30, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}, {-20, -15, 30}};
  struct Case {
    const char* name;
    Grid image;
    kvrImageInfo mask;
    bool taken;        // RegTakeMasksOfSlices's answer
    bool onImageGrid;  // the mask given its image's grid
    const char* said;  // part of the lines, "" for none
  };
  const Case cases[] = {
      {"an N x M x 1 mask of codes 0 beside the README's target", readme, CodesZero(3, {40, 30, 1}), true, true, ""},
      {"a coronal mask beside a 2-D image at (10, -20, 0)", at10, InfoOf(coronal), false, false,
       "; the target image t.nii is a 2-D image whose header puts its first pixel at (10, -20, 0) mm, so it is taken "
       "as placed there; to register it as a picture"},
      {"a coronal mask beside an N x M x 1 image at (1, 1) mm", AtOneOne(3), InfoOf(coronal), false, false,
       "; the target image t.nii is a single slice stored 40 x 30 x 1 whose header puts its first pixel at (1, 1, 0) "
       "mm, so it is taken as placed there"},
      {"a coronal mask beside a slice placed as a scanner places it", scanner, InfoOf(coronal), false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = ImageOf(c.image, "t.nii");
    kvrImageDataT<short> mask;
    const int size[4] = {c.mask.iSize[0], c.mask.iSize[1], c.mask.iSize[2], 1};
    const float spacing[4] = {1, 1, 1, 1};
    mask.NewImage(c.mask.iDimension, size, spacing, &c.mask);
    kvrImageInfo info = c.mask;
    info.strFileName = "m.nii";
    mask.SetImageInfo(&info);
    reg->imageTestMask = mask;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvr::RegTakeMasksOfSlices(*reg), c.taken);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto& got = reg->imageTestMask.GetImageInfo()->fImageToWorldMatrix;
    const auto& image = reg->imageTest.GetImageInfo()->fImageToWorldMatrix;
    bool same = true;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) same = same && got[r][k] == image[r][k];
    EXPECT_EQ(same, c.onImageGrid);
    if (c.said[0] == '\0') {
      EXPECT_EQ(err.find("taken as placed"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
  }
}
