// kvralign with a slab of a few slices beside a volume: a schedule short of
// the README's 3-D one (fewer than four levels, or levels that do not smooth
// both images to their scale) is refused before the run, as the generic
// front end refuses it, with that schedule; run as printed, it brings a slab
// onto the known map.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignChecker.h"
#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrSlabScheduleGiven.h"

using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::MeanDistance;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

using kvrtest::Concat;
using kvrtest::ScheduleGiven;

namespace {

const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");


// The README's 3-D line cut to its first two levels, and its four levels
// with one iteration each (judged before any level runs; where the run goes
// on, one iteration a level is enough).
const std::vector<std::string> kTwoLevels = {"-Reg",     "2",   "-sub",   "12",     "12",       "12",  "-sub",
                                             "12",       "12",  "12",     "-steps", "5",        "100", "-length",
                                             "0.4",      "2.5", "-linesearch", "1", "-regular", "1",   "1",
                                             "-smootht", "-1",  "-smoothr", "-1"};
const std::vector<std::string> kFourLevelsOneStep = {"-Reg", "4", "-sub", "12", "12", "12", "-steps", "1", "-length",
                                                     "0.4",  "-smootht", "-1", "-smoothr", "-1"};

// Slabs of three 1 mm slices (100 x 100 of 2 mm) through the head's centre,
// cut from the head (the target) and from the moved head (the source),
// beside the other head: what is refused and what runs.
TEST(KvralignSlabSchedule, ASlabBesideAVolumeIsRunOnlyUnderLevelsThatHoldIt) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  ScratchDir dir;
  const std::string slabTarget = dir.File("slab_t.nii.gz"), slabSource = dir.File("slab_s.nii.gz");
  const kvrImageDataT<short> t = kvrtest::OnGridAboutTheCentre(head, {100, 100, 3}, {2, 2, 1});
  const kvrImageDataT<short> s = kvrtest::OnGridAboutTheCentre(moved, {100, 100, 3}, {2, 2, 1});
  ASSERT_TRUE(kvr::SaveImage(&t, KVR_TYPE_SHORT, slabTarget));
  ASSERT_TRUE(kvr::SaveImage(&s, KVR_TYPE_SHORT, slabSource));
  // A start read from a file (the known map, a result to refine): the run's
  // own, not the headers'.
  const std::string start = dir.File("start.mat");
  kvralign_test::WriteFile(start,
                           "1.042816885 -0.104667471 -0.044630928 0.097408105\n"
                           "0.109604471 0.961966150 -0.074831611 13.242881876\n"
                           "0.054952754 0.067571049 0.996196923 21.442285903\n0 0 0 1\n");
  const std::string targetLead = "error: the target " + slabTarget + " is a slab of 3 slices, 3 mm thick, beside the "
                                 "source " + kHeadMoved + ", a volume: across so few slices the images hold little "
                                 "to place it by, and a schedule of ";
  struct Case {
    const char* name;
    std::string target, source;
    std::vector<std::string> line;
    std::string refusal;  // the start of the error line, or empty: the run goes on
  };
  const Case cases[] = {
      {"slab target, the README line's first two levels", slabTarget, kHeadMoved, kTwoLevels,
       targetLead + "2 levels leaves such slabs off the map"},
      {"slab source, the defaults", kHead, slabSource, {},
       "error: the source " + slabSource + " is a slab of 3 slices, 3 mm thick, beside the target " + kHead +
           ", a volume: across so few slices the images hold little to place it by, and a schedule of 1 level"},
      {"slab target, four levels, the target not smoothed", slabTarget, kHeadMoved,
       {"-Reg", "4", "-sub", "12", "12", "12", "-steps", "1", "-length", "0.4", "-smoothr", "-1"},
       targetLead + "levels that do not all smooth both images to their scale"},
      {"slab target, four levels smoothing both to their scale", slabTarget, kHeadMoved, kFourLevelsOneStep, ""},
      {"slab target, no level", slabTarget, kHeadMoved, {"-Reg", "0"}, ""},
      {"slab target, one level from a start read from a file", slabTarget, kHeadMoved,
       {"-pre", "0", start, "-sub", "3.3", "3.3", "3.3", "-steps", "1", "-length", "0.1"}, ""},
      {"two volumes, two levels", kHead, kHeadMoved,
       {"-Reg", "2", "-sub", "12", "12", "12", "-steps", "1", "1", "-length", "0.4"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File("r");
    const RunResult r =
        RunKvralign(Concat({"-target", c.target, "-source", c.source, "-o", out, "-notsaveimage", "-v", "0"}, c.line),
                    dir.path());
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("is a slab of"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind(c.refusal, 0), 0u) << r.err;
      EXPECT_FALSE(Exists(out + ".AFF"));
    }
  }
}

// A slab target unlike the generic front end's fixture (four 2 mm slices of
// 100 x 100 voxels of 2 mm, turned 30 degrees about x, 20 mm above the
// head's centre) beside the moved head under the README line's first two
// levels (before, 1.9 mm off with status 0): refused, and the schedule it
// gives, run as printed, ends within a source voxel of the known map over
// the slab (1.2 mm, most of it along the slab's normal).
TEST(KvralignSlabSchedule, TheScheduleGivenBringsTheSlabOntoTheMap) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ScratchDir dir;
  double centre[3];
  kvrtest::GridCentre(*head.GetImageInfo(), centre);
  centre[2] += 20.0;
  const double a = 30.0 * std::acos(-1.0) / 180.0;
  const double axes[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  const std::string slab = dir.File("slab.nii.gz"), out = dir.File("r");
  const kvrImageDataT<short> cut = kvrtest::OnTurnedGridAt(head, centre, axes, {100, 100, 4}, {2, 2, 2});
  ASSERT_TRUE(kvr::SaveImage(&cut, KVR_TYPE_SHORT, slab));
  const std::vector<std::string> run = {"-target", slab, "-source", kHeadMoved, "-o", out, "-notsaveimage", "-v", "0"};
  RunResult r = RunKvralign(Concat(run, kTwoLevels), dir.path());
  ASSERT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> given = ScheduleGiven(r.err);
  ASSERT_FALSE(given.empty()) << r.err;
  r = RunKvralign(Concat(run, given), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string raw;
  EXPECT_LT(MeanDistance({"accuracy", slab, out + ".AFF", "world", kHeadTruth}, &raw), 1.5) << raw;
}

}  // namespace
