// kvralign with a single slice of the example head crossing a slab cut from
// the moved head steeply (50 and 60 degrees), under the README's 2-D line:
// the strip the two share holds the slice so loosely that a search from one
// start may end 5 to 17 mm off with the similarity well below that of a run
// that landed. The run is made again from a second start (the grids' centres
// together) and keeps the result that compares better, or, where both ended
// apart with the similarity alike, is refused (status 1, nothing written).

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

// Slabs through the moved head's centre as the source, slices of 200 x 200
// of 1 mm through the head's centre turned about x as the target. From the
// line's start alone (the intensity centres together) beside 4 slices of 3
// and 2 mm they ended 8.3 and 9.0 mm off with status 0; from the grids'
// centres they land, compared 1.44 against 1.24 of the first: the result
// kept is that one. Beside 6 slices of 1 mm at 60 degrees both starts end off,
// 25 mm apart, compared 1.219 and 1.297 (a margin of 6 %: kept by a margin of
// 5 %, 7.7 mm off with status 0): refused.
TEST(KvralignSlabCrossing, ASteepCrossingKeepsTheStartThatComparesBetterOrIsRefused) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  double headCentre[3], movedCentre[3];
  kvrtest::GridCentre(*head.GetImageInfo(), headCentre);
  // The head's grid centre carried into the moved head's world by the known map.
  ASSERT_TRUE(kvrtest::CarriedGridCentre(*head.GetImageInfo(), kHeadTruth, movedCentre));
  ScratchDir dir;
  struct Case {
    int slices;
    float thickness;
    double degrees;
    bool lands;
  };
  for (const Case c : {Case{4, 3.0f, 60.0, true}, Case{4, 2.0f, 50.0, true}, Case{6, 1.0f, 60.0, false}}) {
    const std::string name = "slab" + std::to_string(c.slices) + "x" + std::to_string(static_cast<int>(c.thickness)) +
                             "_" + std::to_string(static_cast<int>(c.degrees));
    SCOPED_TRACE(name);
    const std::string source = dir.File(name + "_slab.nii.gz"), target = dir.File(name + "_slice.nii.gz");
    const kvrImageDataT<short> slab =
        kvrtest::OnGridAt(moved, movedCentre, {200, 200, c.slices}, {1.0f, 1.0f, c.thickness});
    // The slice's axes turned by c.degrees about x.
    const double a = c.degrees * 3.14159265358979323846 / 180.0;
    const double turned[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
    const kvrImageDataT<short> slice = kvrtest::OnTurnedGridAt(head, headCentre, turned, {200, 200, 1}, {1, 1, 1});
    ASSERT_TRUE(kvr::SaveImage(&slab, KVR_TYPE_SHORT, source));
    ASSERT_TRUE(kvr::SaveImage(&slice, KVR_TYPE_SHORT, target));
    std::vector<std::string> args = {"-target", target, "-source", source, "-o", dir.File(name), "-notsaveimage"};
    const std::vector<std::string> line = kvrtest::ReadmeSchedule("examples/brain2d");
    args.insert(args.end(), line.begin(), line.end());
    const RunResult r = RunKvralign(args, dir.path());
    if (!c.lands) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("too close to tell by the strip the slice shares with the slab"), std::string::npos)
          << r.err;
      EXPECT_FALSE(Exists(dir.File(name + ".AFF")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const double mm = kvrtest::MeanDistanceWhereTheSourceLies(target, source, kHeadTruth, dir.File(name + ".AFF"));
    EXPECT_GE(mm, 0.0);
    EXPECT_LT(mm, 1.0) << r.err;
    EXPECT_NE(r.err.find("the result kept is the one that compares better"), std::string::npos) << r.err;
  }
}

}  // namespace
