// How the generic front end relates a pair, as kvralign does, on the images
// as read: placed slices stored 2-D relate by their headers as the same
// slices stored N x M x 1 or 1 x N x M do; a start read from a file is the
// map it is, so every result given back writes the same image; colour
// pictures are refused with -Reg 0 too; one set of mask rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrRegOptionRun.h"
#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"

namespace {

using regtest::Outcome;
using regtest::RunRegOption;
using Scratch = kvrtest::ScratchDir;

bool ReadMatrix(const std::string& path, float* m) {
  kvrTransformBase* read = nullptr;
  if (!kvr::ReadTransformFromFile(read, path)) return false;
  std::unique_ptr<kvrTransformBase> owned(read);
  const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
  if (affine == nullptr) return false;
  std::copy(affine->GetMatrixPointer(), affine->GetMatrixPointer() + 16, m);
  return true;
}

}  // namespace

// An axial slice stored as a placed 2-D file beside the same slice stored
// N x M x 1, 1 x N x M or 2-D, laid as made, along -x and -y, turned 90
// degrees or mirrored, in either role: the identity start (-pre 1 -Reg 0) is
// written as the world's identity, as for the pair stored alike. Before, the
// 2-D slice was a picture and the pair was taken in pixel order.
TEST(RegOptionSliceRelation, PlacedSlicesStored2DRelateByTheirHeaders) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kPlacedAxialPair, pair));
  using S = kvrtest::SliceStorage;
  using L = kvrtest::PixelLayout;
  for (L layout : {L::kAsMade, L::kAlongMinusXY, L::kTurned90, L::kMirrored})
    for (S storage : {S::kVolumeOfOne, S::kOnItsSide, S::k2D})
      for (bool swapped : {false, true}) {
        SCOPED_TRACE(std::string(kvrtest::LayoutName(layout)) + ", " + kvrtest::StorageName(storage) +
                     (swapped ? ", roles swapped" : ""));
        Scratch dir;
        ASSERT_TRUE(kvrtest::SaveStored(pair.target, S::k2D, dir.File("a.nii.gz")));
        ASSERT_TRUE(kvrtest::SaveStored(kvrtest::Relaid(pair.source, layout), storage, dir.File("b.nii.gz")));
        const Outcome o = RunRegOption({"-aff", "-target", dir.File(swapped ? "b.nii.gz" : "a.nii.gz"), "-source",
                                        dir.File(swapped ? "a.nii.gz" : "b.nii.gz"), "-o", dir.File("start"), "-pre",
                                        "1", "-Reg", "0", "-notsaveimage"},
                                       true);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("picture"), std::string::npos) << o.err;
        float m[16];
        ASSERT_TRUE(ReadMatrix(dir.File("start.AFF"), m));
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(m[4 * r + c], r == c ? 1.0f : 0.0f, c == 3 ? 1e-3f : 1e-4f) << r << " " << c;
      }
}

// Each result given back as the start (-pre 0 FILE -Reg 0) writes the same
// image and map: a picture beside an axial slice along +x off the origin
// (before: the translation read against the pixel order again, doubled),
// beside an axial slice turned 90 degrees, and a placed 2-D slice beside its
// pair stored along -x and -y.
TEST(RegOptionSliceRelation, ResultsGivenBackWriteTheSameImage) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  const auto roundTrip = [](Scratch& dir, const std::string& target, const std::string& source) {
    Outcome o = RunRegOption({"-aff", "-target", target, "-source", source, "-o", dir.File("first"), "-pre", "1",
                              "-Reg", "0"},
                             true);
    ASSERT_EQ(o.status, 0) << o.err;
    o = RunRegOption({"-aff", "-target", target, "-source", source, "-o", dir.File("again"), "-pre", "0",
                      dir.File("first.AFF"), "-Reg", "0"},
                     true);
    ASSERT_EQ(o.status, 0) << o.err;
    float first[16], again[16];
    ASSERT_TRUE(ReadMatrix(dir.File("first.AFF"), first));
    ASSERT_TRUE(ReadMatrix(dir.File("again.AFF"), again));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(again[i], first[i]) << i;
    EXPECT_EQ(kvrtest::LargestDifference(dir.File("first.nii.gz"), dir.File("again.nii.gz")), 0);
  };
  for (const kvrtest::SlicePlane* where : {&kvrtest::kPictureBesidePlacedAxial, &kvrtest::kPicturesBesideTurnedSlices[5]}) {
    SCOPED_TRACE(where->name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    Scratch dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    roundTrip(dir, dir.File("target.nii.gz"), dir.File("source.nii.gz"));
  }
  SCOPED_TRACE("placed 2-D slice beside its pair along -x and -y");
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kPlacedAxialPair, pair));
  Scratch dir;
  ASSERT_TRUE(kvrtest::SaveStored(pair.target, kvrtest::SliceStorage::k2D, dir.File("a.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(kvrtest::Relaid(pair.source, kvrtest::PixelLayout::kAlongMinusXY),
                                  kvrtest::SliceStorage::kVolumeOfOne, dir.File("b.nii.gz")));
  roundTrip(dir, dir.File("a.nii.gz"), dir.File("b.nii.gz"));
}

// A start read from a file is the map it is beside a picture of any layout,
// stored every way, in either role, as kvralign takes it (the same table,
// held to the same resampling of the source, so the two front ends write the
// same image): the known map, the same converted from a peer, the known map
// mirrored in the source's plane, the world's identity beside an axial
// slice; reg_option's own result given back writes the same image. Before, a
// mirrored start beside a coronal slice was written as it is by the one front
// end and 146 to 185 mm away by the other (which, by the role and the
// slice's storage), and the known map beside a slice mirrored along -x was
// refused by both.
class RegOptionStartsFromFiles : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Layouts, RegOptionStartsFromFiles, ::testing::Range(0, kvrtest::kNumStartLayouts));

TEST_P(RegOptionStartsFromFiles, WrittenAsTheMapsTheyAre) {
  const auto run = [](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-aff"};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome o = RunRegOption(all, true);
    return kvrtest::FrontEndOutcome{o.status, o.err};
  };
  kvrtest::ExpectStartsFromFilesTakenAsTheyAre("reg_option", kvrtest::kStartLayouts[GetParam()], run);
}

// The masks and colour pictures as kvralign takes them: a placed 2-D slice
// with its mask stored N x M x 1, and the reverse, run; a colour mask (N x M
// x 3) or the mask of a series beside a picture is refused naming the mask,
// nothing written (before: both accepted with status 0); a colour picture
// beside a slice is refused with -Reg 0 too, nothing written.
TEST(RegOptionSliceRelation, MasksAndColourPictures) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair placed, picture;
  ASSERT_TRUE(pairs.Make(kvrtest::kPlacedAxialPair, placed));
  ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[5], picture));  // a picture target beside a coronal slice
  Scratch dir;
  kvrImageDataT<short> mask = placed.target;
  const short threshold = static_cast<short>(mask.GetPixelGreyscaleMax() / 10);
  for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i) mask.GetImageData()[i] = mask.GetImageData()[i] > threshold;
  ASSERT_TRUE(kvrtest::SaveStored(placed.target, kvrtest::SliceStorage::k2D, dir.File("placed2d.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(placed.target, kvrtest::SliceStorage::kVolumeOfOne, dir.File("placed3d.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(mask, kvrtest::SliceStorage::k2D, dir.File("mask2d.nii.gz")));
  ASSERT_TRUE(kvrtest::SaveStored(mask, kvrtest::SliceStorage::kVolumeOfOne, dir.File("mask3d.nii.gz")));
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(picture, dir.path()));
  const int* n = picture.target.GetImageSize();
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
    for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) image.GetImageData()[i] = static_cast<short>(1 + i % 7);
    return kvr::SaveImage(&image, KVR_TYPE_SHORT, dir.File(name));
  };
  const int colour[4] = {n[0], n[1], 3, 1}, series[4] = {n[0], n[1], 1, 2};
  ASSERT_TRUE(plain(colour, 3, "colour.nii.gz"));
  ASSERT_TRUE(plain(series, 4, "series.nii.gz"));
  struct Case {
    const char* name;
    const char* target;
    const char* source;
    const char* mask;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"2-D slice, N x M x 1 mask", "placed2d.nii.gz", "placed2d.nii.gz", "mask3d.nii.gz", 0, ""},
      {"N x M x 1 slice, 2-D mask", "placed3d.nii.gz", "placed3d.nii.gz", "mask2d.nii.gz", 0, ""},
      {"picture, colour mask", "target.nii.gz", "source.nii.gz", "colour.nii.gz", -1, "a colour picture (3 values"},
      {"picture, mask of a series", "target.nii.gz", "source.nii.gz", "series.nii.gz", -1, "(a series)"},
      {"colour picture beside a slice", "colour.nii.gz", "source.nii.gz", "", 1, "a colour picture (3 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-aff", "-target", dir.File(c.target), "-source", dir.File(c.source), "-o",
                                     dir.File("result"), "-Reg", "0", "-notsaveimage"};
    if (c.mask[0] != '\0') args.insert(args.end(), {"-maskt", dir.File(c.mask)});
    const Outcome o = RunRegOption(args, true);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.said[0] != '\0') { EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err; }
    EXPECT_EQ(dir.Names().count("result.AFF"), c.status == 0 ? 1u : 0u);
    std::remove(dir.File("result.AFF").c_str());
  }
}

namespace {

std::pair<int, std::string> RunStart(const std::string& target, const std::string& source, const std::string& out) {
  const Outcome o = RunRegOption({"-aff", "-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"},
                                 true);
  return std::make_pair(o.status, o.err);
}

}  // namespace

// The pictures of every header beside every slice layout, as kvralign takes
// them (kvralignSliceRelation_test.cpp).
class RegOptionPictureHeaders : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Layouts, RegOptionPictureHeaders, ::testing::Range(0, kvrtest::kNumPictureLayouts));

TEST_P(RegOptionPictureHeaders, WriteWhatTheIdentityHeaderWrites) {
  Scratch dir;
  kvrtest::ExpectPicturesHoweverWritten(RunStart, kvrtest::kPictureLayouts[GetParam()], dir.path());
}

// The rules of the relation the generic front end's set-up holds, as
// kvralign's: before, it decided the relation after taking slices as 2-D
// and ran an N x M x 1 slice beside a coronal 2-D slice in pixel order.
TEST(RegOptionSliceRelation, TheRelationRulesHold) {
  Scratch dir;
  kvrtest::ExpectTheRelationRules(RunStart, ReadMatrix, dir.path());
}

// Colour pictures however written, refused as colour beside a slice or a
// picture in either role.
TEST(RegOptionSliceRelation, ColourPicturesWrittenEveryWayAreRefusedAsColour) {
  Scratch dir;
  kvrtest::ExpectColourPicturesRefusedAsColour(dir.path(), RunStart);
}
