// How kvralign relates a picture, a slice and their masks, decided on the
// images as read whatever their storage: a picture beside a slice turned or
// mirrored in its plane, a slice stored 3-D beside one stored 2-D, a placed
// mask beside a picture, pictures of another pixel size, colour pictures and
// profiles, an extra pair's volume beside slices whose planes differ, and
// the digits of the limits a mask passes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrReadmeCommands.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"

using kvralign_test::Exists;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::vector<std::string> kSliceSchedule = kvrtest::ReadmeSchedule("examples/brain2d");

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The matrix of a transformation file kvralign wrote; false when unreadable.
bool ReadMatrix(const std::string& path, float* m) { return kvrtest::ReadWrittenMatrix(path, m); }

}  // namespace

// A picture in a slice's pixel order beside the slice turned 0, 20, 90, 180
// or 270 degrees in its plane, or mirrored, axial, coronal, sagittal and
// oblique, in either role, without a search (-Reg 0 -pre 1): the map
// written takes each pixel of the target onto the same pixel of the source,
// and the image written is the source's pixels; one warning line says so
// where the headers would relate the two otherwise (none beside the axial
// slice as stored). Before, beside an axial slice stored along -x and -y (as
// ITK-based converters store axial series) or turned 90 degrees, the
// world's identity was kept as the start: 27 to 133 mm off with levels, the
// image written by -Reg 0 a quarter filled.
TEST(KvralignSliceRelation, PicturesBesideTurnedSlicesInPixelOrder) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (int k = 0; k < kvrtest::kNumPicturesBesideTurnedSlices; ++k) {
    const kvrtest::SlicePlane& where = kvrtest::kPicturesBesideTurnedSlices[k];
    SCOPED_TRACE(where.name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const RunResult r = RunKvralign({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"), "-o",
                                     dir.File("result"), "-Reg", "0", "-pre", "1"},
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // One line where the headers would relate the two otherwise: the slice
    // turned or mirrored in its plane, or in another plane.
    const bool asTheWorld = std::string(where.name).find("axial_as_stored") != std::string::npos;
    const std::size_t said = r.err.find("warning: ");
    if (asTheWorld) {
      EXPECT_EQ(said, std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("is a picture (a single slice with no placement) and is taken in the pixel order of"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("warning: ", said + 1), std::string::npos) << r.err;
    }
    float m[16];
    ASSERT_TRUE(ReadMatrix(dir.File("result.AFF"), m));
    EXPECT_LT(kvrtest::OffPixelOrder(pair.target, pair.source, m), 2e-3);
    kvrImageDataT<short> written;
    ASSERT_TRUE(kvr::OpenImageSafe(&written, dir.File("result.nii.gz")));
    ASSERT_EQ(written.GetNumberOfPixels(), pair.source.GetNumberOfPixels());
    std::int64_t differing = 0;
    for (std::int64_t i = 0; i < written.GetNumberOfPixels(); ++i)
      differing += std::abs(written.GetImageData()[i] - pair.source.GetImageData()[i]) > 1;
    EXPECT_LT(differing, written.GetNumberOfPixels() / 200);
  }
}

// The same pictures registered with the README's 2-D line: each ends as the
// picture beside the axial slice as stored does.
class KvralignTurnedPictureRows : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Parts, KvralignTurnedPictureRows, ::testing::Range(0, kvrtest::kSlicePlaneShards));

TEST_P(KvralignTurnedPictureRows, RegisterAsThePictureBesideTheAxialSlice) {
  ASSERT_FALSE(kSliceSchedule.empty());
  const auto run = [](const kvrtest::PlacedSlicePair& pair, float* found) {
    ScratchDir dir;
    if (!kvrtest::PlacedSlicePairs::Save(pair, dir.path())) return false;
    const RunResult r = RunKvralign(Concat({"-target", dir.File("target.nii.gz"), "-source",
                                            dir.File("source.nii.gz"), "-o", dir.File("result")},
                                           kSliceSchedule),
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("as if their planes coincided"), std::string::npos) << r.err;
    return r.status == 0 && ReadMatrix(dir.File("result.AFF"), found);
  };
  kvrtest::ExpectAlikeInEveryPlane("kvralign", run, kvrtest::kPicturesBesideTurnedSlices,
                                   kvrtest::kNumPicturesBesideTurnedSlices, GetParam(), kvrtest::kSlicePlaneShards);
}

// One pair stored two ways gets the same checks: an axial slice stored as a
// volume of one slice beside a coronal slice stored as a placed 2-D file is
// refused as the pair stored 3-D/3-D is ("tilted by 90 degrees"), in either
// role. Before, the 3-D slice was taken as 2-D first and then looked like a
// picture: status 0, in pixel order. (A 2-D file placed anywhere but the
// origin, or turned, is a placed slice, as its copy stored N x M x 1 is.)
TEST(KvralignSliceRelation, SlicesStored2DAnd3DGetOneCheck) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kCoronalSourceAxialTarget, pair));
  for (bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "the coronal source stored 2-D" : "3-D / 3-D");
    ScratchDir dir;
    ASSERT_TRUE(kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, dir.File("target.nii.gz")));
    ASSERT_TRUE(flat ? kvrtest::SavePlaced2D(pair.source, dir.File("source.nii.gz"))
                     : kvr::SaveImage(&pair.source, KVR_TYPE_SHORT, dir.File("source.nii.gz")));
    if (flat) {
      kvrImageDataT<short> read;
      ASSERT_TRUE(kvr::OpenImageSafe(&read, dir.File("source.nii.gz")));
      ASSERT_EQ(read.GetDimension(), 2);
    }
    for (bool swapped : {false, true}) {
      const std::string t = dir.File(swapped ? "source.nii.gz" : "target.nii.gz");
      const std::string s = dir.File(swapped ? "target.nii.gz" : "source.nii.gz");
      const RunResult r = RunKvralign({"-target", t, "-source", s, "-o", dir.File("result"), "-Reg", "0"}, dir.path());
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("is tilted by 90 degrees to that of the target"), std::string::npos) << r.err;
      EXPECT_FALSE(Exists(dir.File("result.AFF")));
    }
  }
}

// A target mask placed as the slice it was drawn on, beside a picture of
// that slice as the target, is taken in the picture's pixel order as the
// picture is: the run ends as with the mask given the picture's header.
// Before, the mask check returned early for a picture: the mask, 131 mm from
// the picture's plane, ran 5.8 mm off with status 0. A placed mask of
// another size than its picture is refused, naming both.
TEST(KvralignSliceRelation, PlacedMaskBesideAPicture) {
  ASSERT_FALSE(kSliceSchedule.empty());
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  // The head of the slice, with the header of `like`.
  const auto head = [](const kvrImageDataT<short>& like, const kvrImageDataT<short>& of) {
    kvrImageDataT<short> mask = like;
    const short threshold = static_cast<short>(of.GetPixelGreyscaleMax() / 10);
    for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i)
      mask.GetImageData()[i] = of.GetImageData()[i] > threshold ? 1 : 0;
    return mask;
  };
  kvrImageDataT<short> placedMask;
  ScratchDir dir;
  // The picture as the target beside the axial, the coronal and the sagittal
  // slice; the mask drawn on that slice keeps its header.
  for (int row : {1, 5, 7}) {
    kvrtest::PlacedSlicePair placed, picture;
    ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[row - 1], placed));  // the slice as the target
    ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[row], picture));     // its picture as the target
    SCOPED_TRACE(picture.where->name);
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(picture, dir.path()));
    placedMask = head(placed.target, picture.target);
    ASSERT_TRUE(kvr::SaveImage(&placedMask, KVR_TYPE_SHORT, dir.File("placed_mask.nii.gz")));
    const kvrImageDataT<short> plainMask = head(picture.target, picture.target);
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::SavePlain(plainMask, dir.File("plain_mask.nii.gz")));
    double errors[2] = {-1.0, -1.0};
    for (int k = 0; k < 2; ++k) {
      const std::string mask = dir.File(k == 0 ? "plain_mask.nii.gz" : "placed_mask.nii.gz");
      const std::string out = dir.File(k == 0 ? "plain" : "placed");
      const RunResult r = RunKvralign(Concat({"-target", dir.File("target.nii.gz"), "-source",
                                              dir.File("source.nii.gz"), "-maskt", mask, "-o", out},
                                             kSliceSchedule),
                                      dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      float m[16];
      ASSERT_TRUE(ReadMatrix(out + ".AFF", m));
      errors[k] = kvrtest::MeanDistanceOverSlice(picture, m);
    }
    std::printf("%s: the picture's mask %.4f mm, the slice's placed mask %.4f mm\n", picture.where->name, errors[0],
                errors[1]);
    // The mask, tight along the head, moves the optimum (the README dilates
    // such a mask): the two runs end alike, as far from the known map as the
    // mask takes them.
    EXPECT_LT(errors[0], 2.0);
    EXPECT_NEAR(errors[1], errors[0], 0.01);
  }

  // Of another size: refused, naming the mask and the picture.
  kvrImageDataT<short> smaller;
  kvrImageInfo info = *placedMask.GetImageInfo();
  info.iSize[0] -= 10;
  smaller.NewImage(3, info.iSize, info.fSpacing, &info);
  smaller.SetImageInfo(&info);
  for (std::int64_t i = 0; i < smaller.GetNumberOfPixels(); ++i) smaller.GetImageData()[i] = 1;
  ASSERT_TRUE(kvr::SaveImage(&smaller, KVR_TYPE_SHORT, dir.File("smaller.nii.gz")));
  const RunResult r = RunKvralign({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"),
                                   "-maskt", dir.File("smaller.nii.gz"), "-o", dir.File("smaller"), "-Reg", "0"},
                                  dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("smaller.nii.gz is a placed slice of 211 x 257 pixels"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("target.nii.gz a picture of 221 x 257"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(dir.File("smaller.AFF")));
}

// A picture with as many pixels as the slice it was exported from and no
// pixel size of its own (its header the identity, 1 mm) is taken on the
// slice's pixel size, as a picture mask is, with a line naming both sizes:
// beside a slice of 0.5 mm pixels it registers in either role. Before, 47
// mm off as the source and 8 mm as the target, with status 0. A picture of
// half the count keeps its own size.
TEST(KvralignSliceRelation, PictureOfASliceOfAnotherPixelSize) {
  ASSERT_FALSE(kSliceSchedule.empty());
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (int k = 0; k < 2; ++k) {
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[k], pair));
    SCOPED_TRACE(pair.where->name);
    // The placed slice's pixels halved about its centre: S takes its old
    // world onto the new, and the known map follows.
    kvrImageDataT<short>& slice = k == 0 ? pair.target : pair.source;
    kvrImageInfo info = *slice.GetImageInfo();
    double S[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    {
      float centre[4] = {(info.iSize[0] - 1) / 2.0f, (info.iSize[1] - 1) / 2.0f, 0, 0};
      slice.ImageToWorld(centre);
      double x[3], y[3];
      for (int r = 0; r < 3; ++r) {
        x[r] = info.fImageToWorldMatrix[r][0];
        y[r] = info.fImageToWorldMatrix[r][1];
      }
      // S = I - 0.5 (x x^T / |x|^2 + y y^T / |y|^2) about the centre.
      const double lx = x[0] * x[0] + x[1] * x[1] + x[2] * x[2], ly = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) S[r][c] -= 0.5 * (x[r] * x[c] / lx + y[r] * y[c] / ly);
      for (int r = 0; r < 3; ++r) {
        S[r][3] = centre[r];
        for (int c = 0; c < 3; ++c) S[r][3] -= S[r][c] * centre[c];
      }
      for (int c = 0; c < 2; ++c) {
        info.fSpacing[c] *= 0.5f;
        for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][c] *= 0.5f;
      }
      for (int r = 0; r < 3; ++r) {
        info.fImageToWorldMatrix[r][3] = centre[r];
        for (int c = 0; c < 2; ++c) info.fImageToWorldMatrix[r][3] -= info.fImageToWorldMatrix[r][c] * (info.iSize[c] - 1) / 2.0f;
      }
      info.UpdateOrientationInfo(3);
      slice.SetImageInfo(&info);
    }
    // map' = map S^-1 for the target halved, S map for the source.
    // The inverse of I - 0.5 P (P the projector onto the plane) is I + P,
    // P = 2 (I - S).
    double Si[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Si[r][c] = (r == c ? 1.0 : 0.0) + 2.0 * ((r == c ? 1.0 : 0.0) - S[r][c]);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Si[r][3] -= Si[r][c] * S[c][3];
    double mapped[4][4];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        mapped[r][c] = 0.0;
        for (int j = 0; j < 4; ++j) mapped[r][c] += k == 0 ? pair.map[r][j] * Si[j][c] : S[r][j] * pair.map[j][c];
      }
    std::memcpy(pair.map, mapped, sizeof(mapped));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const RunResult r = RunKvralign(Concat({"-target", dir.File("target.nii.gz"), "-source",
                                            dir.File("source.nii.gz"), "-o", dir.File("result")},
                                           kSliceSchedule),
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Said, naming both pixel sizes.
    EXPECT_NE(r.err.find("on the slice's pixel size of 0.5 x 0.5 mm, not its header's 1 x 1 mm"), std::string::npos)
        << r.err;
    float m[16];
    ASSERT_TRUE(ReadMatrix(dir.File("result.AFF"), m));
    const double error = kvrtest::MeanDistanceOverSlice(pair, m);
    std::printf("%s beside a slice of 0.5 mm pixels: %.4f mm\n", pair.where->name, error);
    EXPECT_LT(error, 0.15);
    if (k != 0) continue;
    // A picture of another pixel count keeps its own pixel size: the picture
    // at half the slice's count (111 x 129, each pixel the mean of 2 x 2 of
    // the slice's, its header 1 mm) shows the slice's field at its own 1 mm
    // and registers as such. Taken on the slice's pixel size it would be
    // half its extent (10 mm off).
    kvrtest::PlacedSlicePair half = pair;
    const kvrImageInfo& full = *pair.source.GetImageInfo();
    kvrImageInfo info2 = full;
    info2.iSize[0] = (full.iSize[0] + 1) / 2;
    info2.iSize[1] = (full.iSize[1] + 1) / 2;
    kvrImageDataT<short> small;
    small.NewImage(2, info2.iSize, info2.fSpacing, &info2);
    for (int y = 0; y < info2.iSize[1]; ++y)
      for (int x = 0; x < info2.iSize[0]; ++x) {
        int sum = 0, count = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const int X = 2 * x + dx, Y = 2 * y + dy;
            if (X >= full.iSize[0] || Y >= full.iSize[1]) continue;
            sum += pair.source.GetImageData()[X + static_cast<std::int64_t>(full.iSize[0]) * Y];
            ++count;
          }
        small.GetImageData()[x + static_cast<std::int64_t>(info2.iSize[0]) * y] = static_cast<short>(sum / count);
      }
    small.SetImageInfo(&info2);
    half.source = small;
    // Picture pixel p lies where the old picture's 2 p + 0.5 did: the known
    // map gains D(w) = (w - 0.5) / 2 along x and y on its side.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 2; ++r) half.map[r][c] = (pair.map[r][c] - (c == 3 ? 0.5 : 0.0)) / 2.0;
    ScratchDir dir2;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(half, dir2.path()));
    const RunResult r2 = RunKvralign(Concat({"-target", dir2.File("target.nii.gz"), "-source",
                                             dir2.File("source.nii.gz"), "-o", dir2.File("result")},
                                            kSliceSchedule),
                                     dir2.path());
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err.find("export of the slice"), std::string::npos) << r2.err;
    ASSERT_TRUE(ReadMatrix(dir2.File("result.AFF"), m));
    const double halfError = kvrtest::MeanDistanceOverSlice(half, m);
    std::printf("a 111 x 129 picture beside the slice of 0.5 mm pixels: %.4f mm\n", halfError);
    EXPECT_LT(halfError, 0.2);
  }
}

// A colour picture (3 x N x M as np.asarray(png)[::-1].T makes one, or
// N x M x 3) beside a slice, and a profile (one line of pixels) beside a
// slice, are refused in either role, naming the file and what it holds;
// nothing is written. Before, a colour source ran 94 to 115 mm off with
// status 0, and a profile target 122 mm off.
TEST(KvralignSliceRelation, ColourPicturesAndProfilesAreRefused) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[4], pair));  // a coronal slice as the target
  ScratchDir dir;
  ASSERT_TRUE(kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, dir.File("slice.nii.gz")));
  const kvrImageInfo& plain = *pair.source.GetImageInfo();
  const auto make = [&](const int* size, int dimension, const std::string& name) {
    kvrImageInfo info;
    info.iDimension = dimension;
    for (int a = 0; a < 4; ++a) {
      info.iSize[a] = size[a];
      info.fSpacing[a] = 1.0f;
    }
    info.UpdateOrientationInfo(1);
    kvrImageDataT<short> image;
    image.NewImage(dimension, info.iSize, info.fSpacing, &info);
    for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
      image.GetImageData()[i] = pair.source.GetImageData()[i % pair.source.GetNumberOfPixels()];
    return kvr::SaveImage(&image, KVR_TYPE_SHORT, dir.File(name));
  };
  const int channelsFirst[4] = {3, plain.iSize[0], plain.iSize[1], 1};
  const int channelsLast[4] = {plain.iSize[0], plain.iSize[1], 4, 1};
  const int line[4] = {1, plain.iSize[0], 1, 1};
  ASSERT_TRUE(make(channelsFirst, 3, "rgb.nii.gz"));
  ASSERT_TRUE(make(channelsLast, 3, "rgba.nii.gz"));
  ASSERT_TRUE(make(line, 2, "line.nii.gz"));
  struct Case {
    const char* image;
    const char* said;
  };
  const Case cases[] = {{"rgb.nii.gz", "holds 3 x 221 x 257 voxels on the world's axes, with no placement: a colour "
                                       "picture (3 values a pixel"},
                        {"rgba.nii.gz", "holds 221 x 257 x 4 voxels on the world's axes, with no placement: a colour "
                                        "picture (4 values a pixel"},
                        {"line.nii.gz", "is a profile (one line of 221 pixels)"}};
  for (const Case& c : cases)
    for (bool asTarget : {false, true}) {
      SCOPED_TRACE(std::string(c.image) + (asTarget ? " as the target" : " as the source"));
      const std::string other = dir.File("slice.nii.gz"), odd = dir.File(c.image);
      for (const char* reg : {"0", "1"}) {
        const RunResult r = RunKvralign({"-target", asTarget ? odd : other, "-source", asTarget ? other : odd, "-o",
                                         dir.File("result"), "-Reg", reg},
                                        dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("the ") + (asTarget ? "target" : "source") + " image " + odd + " "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(dir.File("result.AFF")));
      }
    }
}

// An extra pair whose image is a volume, in either role, beside a target and
// a source that are single slices tilted 3 degrees to each other, is refused
// before the run naming the pair and the role. Before, the search failed
// ("optimization failed due to metric get value") after a library hint.
TEST(KvralignSliceRelation, ExtraPairVolumeBesideSlicesOfTwoPlanes) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanesMeeting[9], pair));
  ASSERT_STREQ(pair.where->name, "coronal_tilted_3");
  ScratchDir dir;
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
  const std::string volume = kvralign_test::Data("head3d/t1.nii.gz");
  const std::string target = dir.File("target.nii.gz"), source = dir.File("source.nii.gz");
  struct Case {
    const char* role;
    std::string extraTarget, extraSource;
  };
  for (const Case& c : {Case{"source", target, volume}, Case{"target", volume, source}}) {
    SCOPED_TRACE(c.role);
    const RunResult r =
        RunKvralign(Concat({"-target", target, "-source", source, "-mimg", "1", c.extraTarget, c.extraSource, "-o",
                            dir.File("result")},
                           kSliceSchedule),
                    dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: the " + std::string(c.role) + " image of extra pair 1 " + volume + " is a volume"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tilted by 3 degrees"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("optimization failed"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir.File("result.AFF")));
  }
}

// A mask just beyond a limit is named with the digits that show it beyond:
// tilted 1.001 degrees (limit 1), 1.5001 mm from a 3 mm slice's centre
// (limit 1.5), where three digits said "1 degrees" and "1.5 mm".
TEST(KvralignSliceRelation, MaskLimitsPassedAreSaidWithTheirDigits) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  struct Case {
    double tilt, apart;
    const char* said;
  };
  const Case cases[] = {{1.001, 0.0, "is tilted by 1.001 degrees to it, more than 1 degree"},
                        {0.0, 1.5001, "lies 1.5001 mm from its centre, more than half the slice thickness of 3 mm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    kvrtest::SlicePlane where = kvrtest::kSlicePlanesMeeting[0];  // coronal, 3 mm
    where.tilt = c.tilt;
    where.apart = c.apart;
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    // The target's head with the source's (tilted or moved) header.
    kvrImageDataT<short> mask = pair.source;
    for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i) mask.GetImageData()[i] = pair.target.GetImageData()[i] > 20;
    ScratchDir dir;
    ASSERT_TRUE(kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, dir.File("target.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage(&mask, KVR_TYPE_SHORT, dir.File("mask.nii.gz")));
    const RunResult r = RunKvralign({"-target", dir.File("target.nii.gz"), "-source", dir.File("target.nii.gz"),
                                     "-maskt", dir.File("mask.nii.gz"), "-o", dir.File("result"), "-Reg", "0"},
                                    dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// An earlier result given back as the start (-pre 0 FILE) beside a turned or
// mirrored slice is the map it is, not read again against the pixel order:
// -Reg 0 writes it unchanged.
TEST(KvralignSliceRelation, AnEarlierResultStartsWhereItEnded) {
  ASSERT_FALSE(kSliceSchedule.empty());
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (const char* name : {"picture_target_beside_axial_turned_180", "picture_source_beside_sagittal_along_minus_x"}) {
    SCOPED_TRACE(name);
    const kvrtest::SlicePlane* where = nullptr;
    for (int k = 0; k < kvrtest::kNumPicturesBesideTurnedSlices; ++k)
      if (std::string(kvrtest::kPicturesBesideTurnedSlices[k].name) == name) where = &kvrtest::kPicturesBesideTurnedSlices[k];
    ASSERT_NE(where, nullptr);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const std::vector<std::string> images = {"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz")};
    RunResult r = RunKvralign(Concat(Concat(images, {"-o", dir.File("first")}), kSliceSchedule), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKvralign(Concat(images, {"-o", dir.File("again"), "-pre", "0", dir.File("first.AFF"), "-Reg", "0"}),
                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    float first[16], again[16];
    ASSERT_TRUE(ReadMatrix(dir.File("first.AFF"), first));
    ASSERT_TRUE(ReadMatrix(dir.File("again.AFF"), again));
    EXPECT_LT(kvrtest::MeanDistanceOverSlice(pair, first), 0.2);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(again[i], first[i], 2e-3) << i;
  }
}

namespace {

// A matrix whose linear part is the identity within 1e-4 and whose
// translation is within 1e-3 mm of none.
bool IsIdentity(const float* m) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (std::fabs(m[4 * r + c] - (r == c ? 1.0f : 0.0f)) > (c == 3 ? 1e-3f : 1e-4f)) return false;
  return true;
}

struct StoredPair {
  kvrtest::SliceStorage target, source;
};
constexpr StoredPair kStoredPairs[] = {
    {kvrtest::SliceStorage::k2D, kvrtest::SliceStorage::kVolumeOfOne},
    {kvrtest::SliceStorage::kVolumeOfOne, kvrtest::SliceStorage::k2D},
    {kvrtest::SliceStorage::k2D, kvrtest::SliceStorage::kOnItsSide},
    {kvrtest::SliceStorage::k2D, kvrtest::SliceStorage::k2D},
};
constexpr kvrtest::PixelLayout kLayouts[] = {kvrtest::PixelLayout::kAsMade, kvrtest::PixelLayout::kAlongMinusXY,
                                             kvrtest::PixelLayout::kTurned90, kvrtest::PixelLayout::kMirrored};

}  // namespace

// Placed slices stored as 2-D files (squeezed from a volume with their
// origin and pixdim[3], axial and oblique) beside the same slices stored
// N x M x 1, 1 x N x M or 2-D, their pixels laid as made, along -x and -y,
// turned 90 degrees or mirrored (each pixel where it was in the world), in
// either role: related by their headers as the pair stored alike is: the
// identity start (-pre 1 -Reg 0) is written as the world's identity, with no
// line about a picture. Before, an axial slice stored 2-D was a picture
// whatever its offset, and beside a slice laid along -x and -y, turned or
// mirrored it was taken in pixel order (94 to 123 mm off with levels).
TEST(KvralignSliceRelation, PlacedSlicesStored2DRelateByTheirHeaders) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (const kvrtest::SlicePlane* where : {&kvrtest::kPlacedAxialPair, &kvrtest::kSlicePlanes[7]}) {
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    for (kvrtest::PixelLayout layout : kLayouts)
      for (const StoredPair& stored : kStoredPairs)
        for (bool swapped : {false, true}) {
          SCOPED_TRACE(std::string(where->name) + ", the source " + kvrtest::LayoutName(layout) + ", " +
                       kvrtest::StorageName(stored.target) + " beside " + kvrtest::StorageName(stored.source) +
                       (swapped ? ", roles swapped" : ""));
          ScratchDir dir;
          ASSERT_TRUE(kvrtest::SaveStored(pair.target, stored.target, dir.File("a.nii.gz")));
          ASSERT_TRUE(kvrtest::SaveStored(kvrtest::Relaid(pair.source, layout), stored.source, dir.File("b.nii.gz")));
          const RunResult r =
              RunKvralign({"-target", dir.File(swapped ? "b.nii.gz" : "a.nii.gz"), "-source",
                           dir.File(swapped ? "a.nii.gz" : "b.nii.gz"), "-o", dir.File("result"), "-Reg", "0", "-pre",
                           "1", "-notsaveimage"},
                          dir.path());
          ASSERT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.err.find("picture"), std::string::npos) << r.err;
          float m[16];
          ASSERT_TRUE(ReadMatrix(dir.File("result.AFF"), m));
          EXPECT_TRUE(IsIdentity(m)) << m[0] << " " << m[1] << " " << m[3] << " " << m[4] << " " << m[5] << " "
                                     << m[7];
        }
  }
}

// The same pairs registered with the README's 2-D line: the axial slice
// stored 2-D beside its pair laid along -x and -y (as ITK-based converters
// store it) or turned 90 degrees and stored N x M x 1 or 2-D, in either role,
// end as the pair stored alike does (0.07 mm; before, 72 to 116 mm off with
// status 0).
TEST(KvralignSliceRelation, PlacedSlicesStored2DRegisterAsThePairStoredAlike) {
  ASSERT_FALSE(kSliceSchedule.empty());
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kPlacedAxialPair, pair));
  const auto run = [&](kvrtest::SliceStorage ts, kvrtest::PixelLayout layout, kvrtest::SliceStorage ss, bool swapped) {
    ScratchDir dir;
    EXPECT_TRUE(kvrtest::SaveStored(pair.target, ts, dir.File("a.nii.gz")));
    EXPECT_TRUE(kvrtest::SaveStored(kvrtest::Relaid(pair.source, layout), ss, dir.File("b.nii.gz")));
    const RunResult r = RunKvralign(Concat({"-target", dir.File(swapped ? "b.nii.gz" : "a.nii.gz"), "-source",
                                            dir.File(swapped ? "a.nii.gz" : "b.nii.gz"), "-o", dir.File("result"),
                                            "-notsaveimage"},
                                           kSliceSchedule),
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    float m[16];
    if (r.status != 0 || !ReadMatrix(dir.File("result.AFF"), m)) return -1.0;
    if (!swapped) return kvrtest::MeanDistanceOverSlice(pair, m);
    // The roles swapped: the map found takes the source's world onto the
    // target's; its inverse is held to the known map.
    float inverse[16];
    if (!kvrTransformAffine::ComputeInverseOfAffineMatrix(inverse, m)) return -1.0;
    return kvrtest::MeanDistanceOverSlice(pair, inverse);
  };
  using S = kvrtest::SliceStorage;
  using L = kvrtest::PixelLayout;
  for (bool swapped : {false, true}) {
    const double alike = run(S::kVolumeOfOne, L::kAsMade, S::kVolumeOfOne, swapped);
    ASSERT_GE(alike, 0.0);
    EXPECT_LT(alike, 0.2);
    struct Row {
      S target;
      L layout;
      S source;
    };
    for (const Row& row : {Row{S::k2D, L::kAlongMinusXY, S::kVolumeOfOne}, Row{S::k2D, L::kTurned90, S::k2D}}) {
      SCOPED_TRACE(std::string(kvrtest::LayoutName(row.layout)) + (swapped ? ", roles swapped" : ""));
      const double error = run(row.target, row.layout, row.source, swapped);
      std::printf("placed 2-D slice beside its pair %s, %s%s: %.4f mm (stored alike %.4f mm)\n",
                  kvrtest::LayoutName(row.layout), kvrtest::StorageName(row.source), swapped ? ", swapped" : "",
                  error, alike);
      EXPECT_TRUE(error >= 0.0 && (error <= 1.25 * alike || error <= alike + 0.03)) << error << " against " << alike;
    }
  }
}

// Every result given back as the start (-pre 0 FILE -Reg 0) writes the same
// image: a start read from a file is the map it is, in world coordinates, as
// results are written, whatever the pair. The -pre 1 result (a translation here)
// of a picture beside an axial slice as stored, turned 90 degrees or stored
// along -x, and of a placed 2-D slice beside its pair stored along -x and -y.
// Before, beside an axial slice stored along +x off the origin the
// translation was read against the pixel order again and doubled (the
// image up to 241 grey levels off).
TEST(KvralignSliceRelation, ResultsGivenBackWriteTheSameImage) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  const auto roundTrip = [](const std::string& target, const std::string& source, ScratchDir& dir) {
    RunResult r = RunKvralign({"-target", target, "-source", source, "-o", dir.File("first"), "-pre", "1", "-Reg", "0"},
                              dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKvralign({"-target", target, "-source", source, "-o", dir.File("again"), "-pre", "0", dir.File("first.AFF"),
                     "-Reg", "0"},
                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    float first[16], again[16];
    ASSERT_TRUE(ReadMatrix(dir.File("first.AFF"), first));
    ASSERT_TRUE(ReadMatrix(dir.File("again.AFF"), again));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(again[i], first[i]) << i;
    EXPECT_EQ(kvrtest::LargestDifference(dir.File("first.nii.gz"), dir.File("again.nii.gz")), 0);
  };
  for (int row : {0, 5, 10, 15}) {
    const kvrtest::SlicePlane& where = kvrtest::kPicturesBesideTurnedSlices[row];
    SCOPED_TRACE(where.name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    roundTrip(dir.File("target.nii.gz"), dir.File("source.nii.gz"), dir);
  }
  {
    SCOPED_TRACE("picture beside an axial slice along +x off the origin");
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kvrtest::kPictureBesidePlacedAxial, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    roundTrip(dir.File("target.nii.gz"), dir.File("source.nii.gz"), dir);
  }
  SCOPED_TRACE("placed 2-D slice beside its pair along -x and -y");
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kPlacedAxialPair, pair));
  ScratchDir dir;
  ASSERT_TRUE(kvrtest::SaveStored(pair.target, kvrtest::SliceStorage::k2D, dir.File("a.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(kvrtest::Relaid(pair.source, kvrtest::PixelLayout::kAlongMinusXY),
                                  kvrtest::SliceStorage::kVolumeOfOne, dir.File("b.nii.gz")));
  roundTrip(dir.File("a.nii.gz"), dir.File("b.nii.gz"), dir);
}

// A start read from a file is the map it is, whatever its value, beside a
// picture of any layout, stored every way, in either role: the known map,
// the same converted from a peer (its third column a third long, as between
// a 3 mm slice and a 1 mm picture; 4 decimals), the known map mirrored in the
// source's plane, and the world's identity beside an axial slice each write
// the source resampled through them; kvralign's own result given back
// writes the same image; a full run from the known map beside a slice
// mirrored along -x or coronal stays at it. Before, a start that mirrored
// the plane between the frames (the identity beside a slice along -x, a
// mirrored map) was read against the pixel order and written up to 185 mm
// away with status 0, and a start whose third column was not of unit length,
// or turned the slice's normal over, was refused ("no longer takes the plane
// of the target slice onto that of the source").
class KvralignStartsFromFiles : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Layouts, KvralignStartsFromFiles, ::testing::Range(0, kvrtest::kNumStartLayouts));

TEST_P(KvralignStartsFromFiles, WrittenAsTheMapsTheyAre) {
  const kvrtest::StartLayout& layout = kvrtest::kStartLayouts[GetParam()];
  ScratchDir here;
  const auto run = [&](const std::vector<std::string>& args) {
    const RunResult r = RunKvralign(args, here.path());
    return kvrtest::FrontEndOutcome{r.status, r.err};
  };
  const std::string name = layout.name;
  const bool full = name == "axial_mirrored_along_minus_x" || name == "coronal";
  kvrtest::ExpectStartsFromFilesTakenAsTheyAre("kvralign", layout, run,
                                               full ? kSliceSchedule : std::vector<std::string>());
}

// Slabs of 3, 4 and 5 slices of the example head, along the world's axes
// with their voxel sizes and origin, and oblique, as the source beside one of
// their own slices as the target: volumes, registered (a level runs, the map
// found near the identity). Before, the slabs of 3 and 4 slices were refused
// as colour pictures, the oblique 3-slice slab inside the level's check
// (where the slab, turned into the slice's frame, looked unplaced).
TEST(KvralignSliceRelation, ThinSlabsRunAsVolumes) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kvralign_test::Data("head3d/t1.nii.gz")));
  const kvrImageInfo& info = *head.GetImageInfo();
  const int* n = info.iSize;
  // The slices [z0, z0 + count) of the head, its header turned by `degrees`
  // about x through the origin.
  const auto cut = [&](int z0, int count, double degrees) {
    kvrImageInfo out = info;
    out.iSize[2] = count;
    const double t = degrees * M_PI / 180.0, R[3][3] = {{1, 0, 0}, {0, std::cos(t), -std::sin(t)}, {0, std::sin(t), std::cos(t)}};
    for (int r = 0; r < 3; ++r) out.fImageToWorldMatrix[r][3] += z0 * info.fImageToWorldMatrix[r][2];
    float m[3][4];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) {
        double v = 0.0;
        for (int k = 0; k < 3; ++k) v += R[r][k] * out.fImageToWorldMatrix[k][c];
        m[r][c] = static_cast<float>(v);
      }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) out.fImageToWorldMatrix[r][c] = m[r][c];
    out.UpdateOrientationInfo(3);
    kvrImageDataT<short> slab;
    slab.NewImage(3, out.iSize, out.fSpacing, &out);
    const std::int64_t plane = static_cast<std::int64_t>(n[0]) * n[1];
    std::memcpy(slab.GetImageData(), head.GetImageData() + plane * z0, sizeof(short) * plane * count);
    slab.SetImageInfo(&out);
    return slab;
  };
  for (double degrees : {0.0, 35.0})
    for (int count : {3, 4, 5}) {
      SCOPED_TRACE(std::to_string(count) + " slices, turned " + std::to_string(degrees));
      ScratchDir dir;
      const kvrImageDataT<short> slab = cut(30, count, degrees), slice = cut(31, 1, degrees);
      ASSERT_TRUE(kvr::SaveImage(&slab, KVR_TYPE_SHORT, dir.File("slab.nii.gz")));
      ASSERT_TRUE(kvr::SaveImage(&slice, KVR_TYPE_SHORT, dir.File("slice.nii.gz")));
      const RunResult r = RunKvralign({"-target", dir.File("slice.nii.gz"), "-source", dir.File("slab.nii.gz"), "-o",
                                       dir.File("result"), "-pre", "1", "-Reg", "1", "-sub", "4", "4", "1", "-steps",
                                       "10", "-length", "0.5", "-notsaveimage"},
                                      dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("colour"), std::string::npos) << r.err;
      float m[16];
      ASSERT_TRUE(ReadMatrix(dir.File("result.AFF"), m));
      for (int row = 0; row < 3; ++row) EXPECT_LT(std::fabs(m[4 * row + 3]), 2.0f) << row;
    }
}

// One set of mask rules whatever the storage: a placed 2-D slice with its
// mask stored N x M x 1 under the same header, and the reverse, run; a
// colour mask (N x M x 3 with no placement) or a series beside a picture is
// refused naming the mask; a mask of one line of pixels is called a profile;
// a placed mask stored on its side (N x 1 x M) beside a picture of its slice
// is taken in the picture's pixel order; a slice stored 1 x N x M beside a
// picture is registered in pixel order. Before, the first pair was refused
// ("mask is 3-D and image is 2-D"), the 1 x N x M slice beside a picture
// ("tilted by 90 degrees").
TEST(KvralignSliceRelation, MasksAndSlicesWhateverTheirStorage) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair placed, picture, besideSlice;
  ASSERT_TRUE(pairs.Make(kvrtest::kPlacedAxialPair, placed));
  ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[5], picture));  // a picture target beside a coronal slice
  ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[4], besideSlice));  // the coronal slice as the target
  ScratchDir dir;
  // The head of `of` with the header of `like`.
  const auto head = [](const kvrImageDataT<short>& like, const kvrImageDataT<short>& of) {
    kvrImageDataT<short> mask = like;
    const short threshold = static_cast<short>(of.GetPixelGreyscaleMax() / 10);
    for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i) mask.GetImageData()[i] = of.GetImageData()[i] > threshold;
    return mask;
  };
  const auto plain = [&](const int* size, int dimension, const std::string& name) {
    kvrImageInfo info;
    info.iDimension = dimension;
    for (int a = 0; a < 4; ++a) {
      info.iSize[a] = size[a];
      info.fSpacing[a] = 1.0f;
    }
    info.UpdateOrientationInfo(1);
    kvrImageDataT<short> image;
    image.NewImage(dimension, info.iSize, info.fSpacing, &info);
    for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) image.GetImageData()[i] = 1;
    return kvr::SaveImage(&image, KVR_TYPE_SHORT, dir.File(name));
  };
  const kvrImageDataT<short> placedMask = head(placed.target, placed.target);
  ASSERT_TRUE(kvrtest::SaveStored(placed.target, kvrtest::SliceStorage::k2D, dir.File("placed2d.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(placed.target, kvrtest::SliceStorage::kVolumeOfOne, dir.File("placed3d.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(placedMask, kvrtest::SliceStorage::k2D, dir.File("mask2d.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(placedMask, kvrtest::SliceStorage::kVolumeOfOne, dir.File("mask3d.nii.gz")));
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(picture, dir.path()));  // target.nii.gz the picture
  kvrImageDataT<short> sideMask = head(besideSlice.target, picture.target);
  kvrtest::PlacedSlicePairs::LayOnItsSide(sideMask, 1);
  ASSERT_TRUE(kvr::SaveImage(&sideMask, KVR_TYPE_SHORT, dir.File("side_mask.nii.gz")));
  kvrImageDataT<short> sideSlice = besideSlice.target;
  kvrtest::PlacedSlicePairs::LayOnItsSide(sideSlice, 0);
  ASSERT_TRUE(kvr::SaveImage(&sideSlice, KVR_TYPE_SHORT, dir.File("side_slice.nii.gz")));
  const int* n = picture.target.GetImageSize();
  const int colour[4] = {n[0], n[1], 3, 1}, series[4] = {n[0], n[1], 1, 2}, line[4] = {1, n[1], 1, 1};
  ASSERT_TRUE(plain(colour, 3, "colour_mask.nii.gz"));
  ASSERT_TRUE(plain(series, 4, "series_mask.nii.gz"));
  ASSERT_TRUE(plain(line, 3, "line_mask.nii.gz"));
  struct Case {
    const char* name;
    const char* target;
    const char* source;
    const char* mask;
    int status;
    const char* said;      // "" for none
    const char* notSaid;   // "" for none
  };
  const Case cases[] = {
      {"2-D slice, N x M x 1 mask", "placed2d.nii.gz", "placed2d.nii.gz", "mask3d.nii.gz", 0, "", "error"},
      {"N x M x 1 slice, 2-D mask", "placed3d.nii.gz", "placed3d.nii.gz", "mask2d.nii.gz", 0, "", "error"},
      {"picture, colour mask", "target.nii.gz", "source.nii.gz", "colour_mask.nii.gz", 1,
       "colour_mask.nii.gz holds 221 x 257 x 3 voxels on the world's axes, with no placement: a colour picture", ""},
      {"picture, mask of a series", "target.nii.gz", "source.nii.gz", "series_mask.nii.gz", 1,
       "series_mask.nii.gz holds 221 x 257 x 1 x 2 voxels (a series)", ""},
      {"picture, mask of one line", "target.nii.gz", "source.nii.gz", "line_mask.nii.gz", 1, "is a profile of 1 x 257",
       "placed slice of 1 x"},
      {"picture, placed mask on its side", "target.nii.gz", "source.nii.gz", "side_mask.nii.gz", 0, "", "error"},
      {"1 x N x M slice beside a picture", "side_slice.nii.gz", "source.nii.gz", "", 0, "", "tilted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-target", dir.File(c.target), "-source", dir.File(c.source), "-o",
                                     dir.File("result"), "-Reg", "0", "-notsaveimage"};
    if (c.mask[0] != '\0') args.insert(args.end(), {"-maskt", dir.File(c.mask)});
    const RunResult r = RunKvralign(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.said[0] != '\0') { EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err; }
    if (c.notSaid[0] != '\0') { EXPECT_EQ(r.err.find(c.notSaid), std::string::npos) << r.err; }
    std::remove(dir.File("result.AFF").c_str());
  }
}

// A picture however its file writes "no placement" (form codes 0, the
// identity with either axis negated, other pixel sizes, a float header's
// rounding, half a pixel off the origin) beside a slice of each layout
// (the README's target, axial along +x, -x, LPS, turned 90 degrees, coronal
// on its side, sagittal; stored 2-D, N x M x 1, 1 x N x M), in either role,
// with the program's start (-pre 1 -Reg 0): it writes the image of the same
// picture with an identity header. A 2-D image placed at (10, -20, 0) is said
// to be taken as placed. Before, a picture of codes 0 or negated axes was
// related by its header: 14 to 27 grey levels off, or refused "tilted by 90
// degrees" beside a coronal slice.
class KvralignPictureHeaders : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Layouts, KvralignPictureHeaders, ::testing::Range(0, kvrtest::kNumPictureLayouts));

TEST_P(KvralignPictureHeaders, WriteWhatTheIdentityHeaderWrites) {
  ScratchDir dir;
  const auto run = [&dir](const std::string& target, const std::string& source, const std::string& out) {
    const RunResult r =
        RunKvralign({"-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"}, dir.path());
    return std::make_pair(r.status, r.err);
  };
  kvrtest::ExpectPicturesHoweverWritten(run, kvrtest::kPictureLayouts[GetParam()], dir.path());
}

// The README's 2-D line on the picture of codes 0 and of negated axes beside
// the README's target and beside an axial slice stored along -x and -y: each
// ends where the identity-header picture ends (0.05 mm over the head).
TEST(KvralignSliceRelation, PicturesOfEveryHeaderRegisterAsTheIdentityHeader) {
  ASSERT_FALSE(kSliceSchedule.empty());
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (const char* row : {"picture_source_beside_axial_as_stored", "picture_source_beside_axial_turned_180"}) {
    const kvrtest::SlicePlane* where = nullptr;
    for (const kvrtest::SlicePlane& p : kvrtest::kPicturesBesideTurnedSlices)
      if (std::string(row) == p.name) where = &p;
    ASSERT_NE(where, nullptr);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    ScratchDir dir;
    const bool readme = where == &kvrtest::kPicturesBesideTurnedSlices[0];
    if (readme) {
      kvrImageInfo info = *pair.target.GetImageInfo();
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? 1.0f : 0.0f;
      info.fSpacing[2] = 1.0f;
      info.UpdateOrientationInfo(3);
      pair.target.SetImageInfo(&info);
    }
    ASSERT_TRUE(kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, dir.File("target.nii.gz")));
    float maps[3][16];
    const int headers[3] = {1, 0, 4};  // identity, codes 0, x and y negated
    for (int k = 0; k < 3; ++k) {
      const kvrtest::PictureHeader& h = kvrtest::kPictureHeaders[headers[k]];
      SCOPED_TRACE(std::string(row) + ", " + h.name);
      ASSERT_TRUE(kvrtest::SavePicture(pair.source, h, dir.File("source.nii.gz")));
      const RunResult r = RunKvralign(Concat({"-target", dir.File("target.nii.gz"), "-source",
                                              dir.File("source.nii.gz"), "-o", dir.File("result")},
                                             kSliceSchedule),
                                      dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(ReadMatrix(dir.File("result.AFF"), maps[k]));
      if (k == 0) continue;
      // Where each map takes target pixels, in the source's pixels: alike.
      kvrImageDataT<short> source;
      ASSERT_TRUE(kvr::OpenImageSafe(&source, dir.File("source.nii.gz")));
      const kvrImageDataT<short> identity = [&] {
        kvrImageDataT<short> i;
        kvrtest::SavePicture(pair.source, kvrtest::kPictureHeaders[1], dir.File("identity.nii.gz"));
        kvr::OpenImageSafe(&i, dir.File("identity.nii.gz"));
        return i;
      }();
      double worst = 0.0;
      const int* n = pair.target.GetImageSize();
      for (float y = 40; y < n[1] - 40; y += 40)
        for (float x = 40; x < n[0] - 40; x += 40) {
          float p[2][4];
          for (int j = 0; j < 2; ++j) {
            float w[4] = {x, y, 0, 0};
            pair.target.ImageToWorld(w);
            const float* m = maps[j == 0 ? 0 : k];
            for (int r = 0; r < 3; ++r) p[j][r] = m[4 * r] * w[0] + m[4 * r + 1] * w[1] + m[4 * r + 2] * w[2] + m[4 * r + 3];
            p[j][3] = 0;
            (j == 0 ? identity : source).WorldToImage(p[j]);
          }
          worst = std::max(worst, std::hypot(double(p[0][0]) - p[1][0], double(p[0][1]) - p[1][1]));
        }
      std::printf("%s, %s: %.4f pixels from the identity header's map\n", row, h.name, worst);
      EXPECT_LT(worst, 0.05);
    }
  }
}

// A colour picture (N x M x 3) however its file writes "no placement" (codes
// 0, the identity, negated axes, 0.5 or 0.02 mm pixels, 1e-6 mm off the
// origin) beside a placed slice or a picture, in either role, is refused as
// a colour picture; the same channels as a slab placed at (-245, -276, 124)
// are not taken for one. Before, with a pixel size or an origin off by
// rounding it ran as a 3-slice volume (50 mm off, status 0) or was refused
// by a line on the dimensions.
TEST(KvralignSliceRelation, ColourPicturesWrittenEveryWayAreRefusedAsColour) {
  ScratchDir dir;
  kvrtest::ExpectColourPicturesRefusedAsColour(
      dir.path(), [&dir](const std::string& target, const std::string& source, const std::string& out) {
        const RunResult r = RunKvralign({"-target", target, "-source", source, "-o", out, "-Reg", "0"}, dir.path());
        return std::make_pair(r.status, r.err);
      });
}

// The rules of the relation kvralign's set-up holds (decided on the images
// as read, the frames following it, a picture's own pixel size, 2-D images
// taken as placed said so).
TEST(KvralignSliceRelation, TheRelationRulesHold) {
  ScratchDir dir;
  const auto run = [&dir](const std::string& target, const std::string& source, const std::string& out) {
    const RunResult r =
        RunKvralign({"-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"}, dir.path());
    return std::make_pair(r.status, r.err);
  };
  kvrtest::ExpectTheRelationRules(run, ReadMatrix, dir.path());
}
