// A slab of a few slices beside a volume through the generic front end: a
// schedule short of the README's 3-D one (fewer than four levels, or levels
// that do not smooth both images to their scale) is refused before the run
// with that schedule, and the schedule run as printed brings the slab onto
// the known map.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrRegOptionRun.h"
#include "kvrScratchDir.h"
#include "kvrSlabScheduleGiven.h"

using kvrtest::Concat;
using kvrtest::ScheduleGiven;

namespace {

std::string Data(const std::string& name) { return std::string(KVR_DATA_DIR) + "/" + name; }

const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");

using regtest::Outcome;
using regtest::RunRegOption;

const std::vector<std::string> kDocsHeadLine = {"-Reg", "2", "-sub", "10", "10", "10", "-sub", "6", "6", "6",
                                                "-steps", "10", "8", "-length", "0.5", "1", "-linesearch", "1"};

// The head on 2 mm voxels, slabs of three 1 mm slices cut through its
// centre (from the head as the target, from the moved head as the source)
// and the moved head. Each line is judged before any level runs: one
// iteration a level is enough where the run goes on.
TEST(RegOptionSlabSchedule, ASlabBesideAVolumeIsRunOnlyUnderLevelsThatHoldIt) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  kvrtest::ScratchDir dir;
  const std::string volume = dir.File("head2mm.nii.gz"), slabTarget = dir.File("slab_t.nii.gz"),
                    slabSource = dir.File("slab_s.nii.gz");
  const kvrImageDataT<short> v = kvrtest::OnGridAboutTheCentre(head, {128, 128, 93}, {2, 2, 2});
  const kvrImageDataT<short> t = kvrtest::OnGridAboutTheCentre(head, {200, 200, 3}, {1, 1, 1});
  const kvrImageDataT<short> s = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 3}, {1, 1, 1});
  ASSERT_TRUE(kvr::SaveImage(&v, KVR_TYPE_SHORT, volume));
  ASSERT_TRUE(kvr::SaveImage(&t, KVR_TYPE_SHORT, slabTarget));
  ASSERT_TRUE(kvr::SaveImage(&s, KVR_TYPE_SHORT, slabSource));
  // A start read from a file (the known map, a result to refine): the run's
  // own, not the headers'.
  const std::string start = dir.File("start.mat");
  {
    std::ofstream out(start);
    out << "1.042816885 -0.104667471 -0.044630928 0.097408105\n0.109604471 0.961966150 -0.074831611 13.242881876\n"
           "0.054952754 0.067571049 0.996196923 21.442285903\n0 0 0 1\n";
  }
  const std::vector<std::string> fourSmoothed = {"-Reg", "4", "-steps", "1", "-length", "0.4", "-sub", "12", "12",
                                                 "12", "-smootht", "-1", "-smoothr", "-1"};
  struct Case {
    const char* name;
    std::string target, source;
    std::vector<std::string> line;
    std::string refusal;  // the start of the error line, or empty: the run goes on
  };
  const Case cases[] = {
      {"slab target, the docs' two-level head line", slabTarget, kHeadMoved, kDocsHeadLine,
       "error: the target " + slabTarget + " is a slab of 3 slices, 3 mm thick, beside the source " + kHeadMoved +
           ", a volume: across so few slices the images hold little to place it by, and a schedule of 2 levels"},
      {"slab source, one level", volume, slabSource, {"-Reg", "1", "-sub", "1", "1", "1", "-steps", "1"},
       "error: the source " + slabSource + " is a slab of 3 slices, 3 mm thick, beside the target " + volume +
           ", a volume: across so few slices the images hold little to place it by, and a schedule of 1 level"},
      {"slab target, four levels, the source not smoothed", slabTarget, kHeadMoved,
       {"-Reg", "4", "-steps", "1", "-length", "0.4", "-sub", "12", "12", "12", "-smootht", "-1"},
       "error: the target " + slabTarget + " is a slab of 3 slices, 3 mm thick, beside the source " + kHeadMoved +
           ", a volume: across so few slices the images hold little to place it by, and a schedule of levels that "
           "do not all smooth both images"},
      {"slab target, four levels smoothing both to their scale", slabTarget, kHeadMoved, fourSmoothed, ""},
      {"slab target, no level", slabTarget, kHeadMoved, {"-Reg", "0"}, ""},
      {"slab target, one level from a start read from a file", slabTarget, kHeadMoved,
       {"-pre", "0", start, "-Reg", "1", "-sub", "3.3", "3.3", "3.3", "-steps", "1", "-length", "0.1"}, ""},
      {"two volumes, the docs' two-level line", volume, kHeadMoved,
       {"-Reg", "2", "-sub", "10", "10", "10", "-sub", "6", "6", "6", "-steps", "1", "1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunRegOption(
        Concat({"-aff", "-target", c.target, "-source", c.source, "-o", dir.File("r"), "-notsaveimage"}, c.line), true);
    if (c.refusal.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err.find("is a slab of"), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.status, -1) << o.err;
      EXPECT_EQ(o.err.rfind(c.refusal, 0), 0u) << o.err;
    }
  }
}

// A slab target of three 1 mm slices 12 mm below the head's centre beside
// the moved head under the docs' head line (which ended it 3.3 mm off with
// status 0): refused, and the schedule it gives, run as printed, ends within
// half of the source's 2 mm voxel of the known map over the slab.
TEST(RegOptionSlabSchedule, TheScheduleGivenBringsTheSlabOntoTheMap) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  kvrtest::ScratchDir dir;
  const std::string slab = dir.File("slab.nii.gz");
  const kvrImageDataT<short> t = kvrtest::OnGridAboutTheCentre(head, {200, 200, 3}, {1, 1, 1}, -12.0);
  ASSERT_TRUE(kvr::SaveImage(&t, KVR_TYPE_SHORT, slab));
  const std::vector<std::string> run = {"-aff", "-target", slab, "-source", kHeadMoved, "-o", dir.File("r"),
                                        "-notsaveimage"};
  Outcome o = RunRegOption(Concat(run, kDocsHeadLine), true);
  ASSERT_EQ(o.status, -1) << o.err;
  const std::vector<std::string> given = ScheduleGiven(o.err);
  ASSERT_FALSE(given.empty()) << o.err;
  o = RunRegOption(Concat(run, given), true);
  ASSERT_EQ(o.status, 0) << o.err;
  const double off = kvrtest::MeanDistanceWhereTheSourceLies(slab, kHeadMoved, kHeadTruth, dir.File("r.AFF"));
  EXPECT_GE(off, 0.0);
  EXPECT_LT(off, 1.0);
}

}  // namespace
