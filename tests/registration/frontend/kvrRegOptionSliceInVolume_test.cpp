// A single slice of the example head as the target beside the moved head (a
// volume) through the generic front end: the slice is placed by the volume's
// content on either side of its plane, so its motion out of the plane is
// searched, in every plane and at every height, and the run lands on the
// known map; a start that puts the centres together keeps the slice where
// its header places it along its normal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrRegOptionRun.h"
#include "kvrScratchDir.h"

namespace {

std::string Data(const std::string &name) {
  return std::string(KVR_DATA_DIR) + "/" + name;
}

const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");

// The README's 3-D schedule.
// clang-format off
const std::vector<std::string> kReadmeHeadLine = {
    "-Reg", "4", "-sub", "12", "12", "12", "-sub", "12", "12", "12", "-sub", "8", "8", "8",
    "-sub", "5.3", "5.3", "5.3", "-steps", "5", "100", "80", "50", "-length", "0.4", "2.5", "0.7", "0.3",
    "-linesearch", "1", "-regular", "1", "1", "2", "2", "-smootht", "-1", "-smoothr", "-1"};
// clang-format on

struct SliceCase {
  const char *name;
  double axes[3]
             [3]; // columns: the slice's rows, columns and normal in the world
  double offset[3]; // mm from the head's centre
};

// Slices of 2 mm pixels, 128 x 128 x 1, in each world plane away from the
// head's centre, and one turned.
const SliceCase kSlices[] = {
    {"axial, 10 mm below the centre",
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
     {0, 0, -10}},
    {"coronal, 15 mm in front", {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {0, 15, 0}},
    {"sagittal, 20 mm to the left",
     {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
     {-20, 0, 0}},
    {"turned 30 degrees about y, 25 mm up",
     {{0.866, 0, -0.5}, {0, 1, 0}, {0.5, 0, 0.866}},
     {5, -10, 25}},
};

std::string SliceFile(const kvrImageDataT<short> &head, const SliceCase &c,
                      const kvrtest::ScratchDir &dir) {
  double centre[3];
  kvrtest::GridCentre(*head.GetImageInfo(), centre);
  const double at[3] = {centre[0] + c.offset[0], centre[1] + c.offset[1],
                        centre[2] + c.offset[2]};
  const kvrImageDataT<short> slice =
      kvrtest::OnTurnedGridAt(head, at, c.axes, {128, 128, 1}, {2, 2, 2});
  const std::string file = dir.File("slice.nii.gz");
  return kvr::SaveImage(&slice, KVR_TYPE_SHORT, file) ? file : "";
}

// The start that puts the intensity centres together (-pre 3) moves the
// slice within its plane only: it lies no farther from the known map than
// the headers' start (-pre 1), within a voxel. Put on the volume's centre
// along its normal, the slices away from it began 20 to 34 mm off (the
// headers' start 12 to 13), and on slices cut from the head the slice
// schedule of docs/library.md then ended 37 to 90 mm off the map, status 0,
// in both front ends.
TEST(RegOptionSliceInVolume, CentredStartsKeepTheSliceOnItsPlane) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  kvrtest::ScratchDir dir;
  for (const SliceCase &c : kSlices) {
    SCOPED_TRACE(c.name);
    const std::string target = SliceFile(head, c, dir), result = dir.File("r");
    ASSERT_FALSE(target.empty());
    double off[4] = {-1, -1, -1, -1};
    for (int pre : {1, 3}) {
      const regtest::Outcome o = regtest::RunRegOption(
          {"-aff", "-target", target, "-source", kHeadMoved, "-o", result,
           "-notsaveimage", "-pre", std::to_string(pre), "-Reg", "0"},
          true);
      ASSERT_EQ(o.status, 0) << o.err;
      off[pre] = kvrtest::MeanDistanceWhereTheSourceLies(
          target, kHeadMoved, kHeadTruth, result + ".AFF");
      ASSERT_GE(off[pre], 0.0);
    }
    EXPECT_LT(off[3], off[1] + 2.0);
  }
}

// The README's 3-D schedule on each slice. Held in its plane, the search
// left them 4 to 8 mm off with status 0.
TEST(RegOptionSliceInVolume, ASliceBesideAVolumeLandsOnTheKnownMap) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  kvrtest::ScratchDir dir;
  for (const SliceCase &c : kSlices) {
    SCOPED_TRACE(c.name);
    const std::string target = SliceFile(head, c, dir), result = dir.File("r");
    ASSERT_FALSE(target.empty());
    std::vector<std::string> line = {"-aff",    "-target",      target,
                                     "-source", kHeadMoved,     "-o",
                                     result,    "-notsaveimage"};
    line.insert(line.end(), kReadmeHeadLine.begin(), kReadmeHeadLine.end());
    const regtest::Outcome o = regtest::RunRegOption(line, true);
    ASSERT_EQ(o.status, 0) << o.err;
    const double off = kvrtest::MeanDistanceWhereTheSourceLies(
        target, kHeadMoved, kHeadTruth, result + ".AFF");
    EXPECT_GE(off, 0.0);
    EXPECT_LT(off, 0.5);
  }
}

} // namespace
