// The -sub values kvralign gives for a slab source a few millimetres thick
// beside the example head, run as given from the start the headers give
// (the known map, 25 mm and 6 degrees away): where they land.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrReadmeCommands.h"

using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `moved` sampled (linear, 0 outside, truncated to whole values) on a slab of
// 100 x 100 voxels of 2 mm and `slices` of `thickness` mm on the world's
// axes, centred at `centre` (where the known map carries the centre of the
// head's grid: the slab through the head's middle, in the moved head's world).
kvrImageDataT<short> SlabThroughTheMovedHead(const double (&centre)[3], const kvrImageDataT<short>& moved,
                                             int slices, float thickness) {
  const int size[3] = {100, 100, slices};
  const float voxel[3] = {2.0f, 2.0f, thickness};
  return kvrtest::OnGridAt(moved, centre, size, voxel, false);
}

// Slabs of 3 and 4 mm through the head's middle as the source beside the
// head under the README's 3-D line: every level samples the head every 12
// to 5.3 mm across them, so the run is refused before it starts, with the
// -sub to give. Those values sample the axis across the slab every third of
// its thickness and the others twice as finely as the line: run as given,
// each ends within 0.3 mm of the known map over the slab. With the others as
// the line gives them (a slab holds few of those samples) they ended 5.3 and
// 6.3 mm off with status 0.
TEST(KvralignThinSlabAdvice, TheSubValuesGivenForAThinSlabLandItOnTheMap) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  double centre[3];
  ASSERT_TRUE(kvrtest::CarriedGridCentre(*head.GetImageInfo(), kHeadTruth, centre));
  const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/head3d");
  ScratchDir dir;
  struct Case {
    int slices;
    float thickness;
    std::vector<std::string> given;
  };
  // The head's second grid axis runs across the slab.
  const std::vector<Case> cases = {
      {3, 1.0f, {"-sub", "6", "1", "6", "-sub", "6", "1", "6", "-sub", "4", "1", "4", "-sub", "2.65", "1", "2.65"}},
      {4, 1.0f,
       {"-sub", "6", "1.33333", "6", "-sub", "6", "1.33333", "6", "-sub", "4", "1.33333", "4", "-sub", "2.65",
        "1.33333", "2.65"}}};
  for (const Case& c : cases) {
    const std::string name = "slab" + std::to_string(c.slices);
    SCOPED_TRACE(name);
    const std::string slab = dir.File(name + ".nii.gz"), out = dir.File(name);
    const kvrImageDataT<short> cut = SlabThroughTheMovedHead(centre, moved, c.slices, c.thickness);
    ASSERT_TRUE(kvr::SaveImage(&cut, KVR_TYPE_SHORT, slab));
    RunResult r = RunKvralign(Concat({"-target", kHead, "-source", slab, "-o", out, "-notsaveimage"}, line), dir.path());
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: the source " + slab + " spans " + std::to_string(c.slices) + " mm across its " +
                         std::to_string(c.slices) + " slices"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(that axis sampled at most every third of the thickness, the others twice as finely as "
                         "given"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(out + ".AFF"));
    const std::vector<std::string> given = kvrtest::SubValuesGiven(r.err);
    EXPECT_EQ(given, c.given);
    r = RunKvralign(Concat({"-target", kHead, "-source", slab, "-o", out, "-notsaveimage"},
                           kvrtest::WithSubValuesGiven(line, given)),
                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const double off = kvrtest::MeanDistanceWhereTheSourceLies(kHead, slab, kHeadTruth, out + ".AFF");
    EXPECT_GE(off, 0.0);
    EXPECT_LT(off, 0.3);
  }
}

// Spacings given in voxels are measured in millimetres across a slab: every
// 2 voxels of 2 mm across 4 slices of 1 mm (their centres 3 mm apart) is
// every 4 mm, which samples the head no more finely than the slab spans, and
// is refused as every 4 mm given in millimetres is (read as 2 mm, it ran).
TEST(KvralignThinSlabAdvice, SpacingsInVoxelsAreMeasuredInMillimetresAcrossTheSlab) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  double centre[3];
  ASSERT_TRUE(kvrtest::CarriedGridCentre(*head.GetImageInfo(), kHeadTruth, centre));
  ScratchDir dir;
  const std::string slab = dir.File("slab4.nii.gz"), out = dir.File("slab4");
  const kvrImageDataT<short> cut = SlabThroughTheMovedHead(centre, moved, 4, 1.0f);
  ASSERT_TRUE(kvr::SaveImage(&cut, KVR_TYPE_SHORT, slab));
  // The head's second grid axis runs across the slab.
  const std::vector<std::string> inVoxels = {"-sub", "-6", "-2", "-4", "-sub", "-6", "-2", "-4", "-sub", "-4", "-2",
                                             "-2.66667", "-sub", "-2.65", "-2", "-1.76667"};
  const RunResult r = RunKvralign(
      Concat({"-target", kHead, "-source", slab, "-o", out, "-notsaveimage"},
             kvrtest::WithSubValuesGiven(kvrtest::ReadmeSchedule("examples/head3d"), inVoxels)),
      dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: the source " + slab + " spans 4 mm across its 4 slices"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(out + ".AFF"));
}

}  // namespace
