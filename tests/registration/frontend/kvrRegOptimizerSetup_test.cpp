// The end of a run's level loop: a result that stretches the target far
// beyond its start is said to be suspect, in the front ends' one tally.
#include <gtest/gtest.h>

#include <string>

#include "kvrRegOptimizerSetup.h"
#include "kvrTransformMatrix.h"

namespace {

// A matrix transformation of linear part `m` (row by row) and translation t.
void SetLinear(kvrTransformMatrix& t, const double (&m)[3][3], float shift = 0.0f) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) t.SetParameterValue(4 * r + c, static_cast<float>(m[r][c]));
    t.SetParameterValue(4 * r + 3, shift);
  }
}

TEST(RegLevelTally, AResultScaledFarFromItsStartIsSaidToBeSuspect) {
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  struct Case {
    const char* name;
    double start[3][3], result[3][3];
    bool slice;
    std::string line;  // the whole of standard error ("" for nothing)
  };
  const std::string tail =
      " against its start (along its principal axes), beyond 0.5 to 2: two images of one subject seldom differ so; "
      "the search has likely gone astray, check the result before using it\n";
  const Case cases[] = {
      {"a slice scaled 2.4 x 2.2 in its plane", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{2.4, 0, 0}, {0, 2.2, 0}, {0, 0, 1}}, true, "warning: the result scales the target by 2.4 x 2.2" + tail},
      {"a volume shrunk to 0.45 along one axis", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{1, 0, 0}, {0, 0.45, 0}, {0, 0, 1}}, false, "warning: the result scales the target by 1 x 1 x 0.45" + tail},
      // A scale along a turned axis is a scale all the same.
      {"a slice scaled 2.4 along its diagonal", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{1.7, 0.7, 0}, {0.7, 1.7, 0}, {0, 0, 1}}, true, "warning: the result scales the target by 2.4 x 1" + tail},
      {"scales within 0.5 to 2", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1.9, 0, 0}, {0, 0.55, 0}, {0, 0, 1}}, false,
       ""},
      {"a turn by 90 degrees", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, true, ""},
      // Measured against the start: a start of 2.5 kept is no stretch, a
      // result back at the identity is one.
      {"a scaled start kept", {{2.5, 0, 0}, {0, 2.5, 0}, {0, 0, 1}}, {{2.5, 0, 0}, {0, 2.5, 0}, {0, 0, 1}}, true, ""},
      {"a scaled start undone", {{2.5, 0, 0}, {0, 2.5, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true,
       "warning: the result scales the target by 0.4 x 0.4" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvrTransformMatrix start, result;
    SetLinear(start, c.start, 3.0f);
    SetLinear(result, c.result, -40.0f);
    kvr::RegLevelTally tally;
    tally.NoteStart(start);
    kvr::RegLevelResult registered;
    registered.outcome = kvr::RegLevelResult::kRegistered;
    ASSERT_TRUE(tally.Count(0, registered));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tally.Finish(1, &result, c.slice));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  // Without a level that compared something there is no result to judge.
  kvrTransformMatrix start, result;
  SetLinear(start, identity);
  const double far[3][3] = {{3, 0, 0}, {0, 3, 0}, {0, 0, 1}};
  SetLinear(result, far);
  kvr::RegLevelTally tally;
  tally.NoteStart(start);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(tally.Finish(1, &result, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("scales the target"), std::string::npos);
}

// A level that ends with the target scaled beyond 0.1 to 10 against the
// run's start (no two images of one subject differ so) fails as a level
// whose search carried the images apart: one "error: " line naming the level
// and the stretches, no result. Within those bounds it counts, and the
// warning of the end still judges it. Before, such a run wrote its result
// with status 0 (a slice squeezed to 0.000485 along one axis, 56 mm off over
// the head) and only the warning.
TEST(RegLevelTally, ALevelScalingTheTargetBeyondATenthOrTenfoldFails) {
  struct Case {
    const char* name;
    double start[3][3], result[3][3];
    bool slice;
    int level;
    bool counts;
    std::string line;  // the whole of standard error ("" for nothing)
  };
  const std::string tail =
      " against the run's start (along its principal axes), beyond 0.1 to 10: no two images of one subject differ "
      "so, the search has gone astray; a shorter -length or fewer -steps at level ";
  const Case cases[] = {
      {"a slice squeezed to 0.000485 along one axis of its plane", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{0.946, 0.000195, 0}, {-0.0122, 0.000482, 0}, {0, 0, 1}}, true, 1, false,
       "error: level 2 ended with the target scaled by 0.946 x 0.000484" + tail + "2 holds it; no result saved\n"},
      {"a volume stretched 12 times along z", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 12}},
       false, 0, false,
       "error: level 1 ended with the target scaled by 12 x 1 x 1" + tail + "1 holds it; no result saved\n"},
      {"a slice scaled 9 and 0.09", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{9, 0, 0}, {0, 0.09, 0}, {0, 0, 1}}, true, 2,
       false, "error: level 3 ended with the target scaled by 9 x 0.09" + tail + "3 holds it; no result saved\n"},
      {"a slice scaled 0.11 and 9.5", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0.11, 0, 0}, {0, 9.5, 0}, {0, 0, 1}}, true,
       0, true, ""},
      // Measured against the start: a start of 0.05 kept is no stretch, one
      // undone (back at the identity) is a stretch of 20.
      {"a start scaled 0.05 kept", {{0.05, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0.05, 0, 0}, {0, 1, 0}, {0, 0, 1}}, false,
       0, true, ""},
      {"a start scaled 0.05 undone", {{0.05, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, false, 3,
       false, "error: level 4 ended with the target scaled by 20 x 1 x 1" + tail + "4 holds it; no result saved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvrTransformMatrix start, result;
    SetLinear(start, c.start, 3.0f);
    SetLinear(result, c.result, -40.0f);
    kvr::RegLevelTally tally;
    tally.NoteStart(start);
    kvr::RegLevelResult registered;
    registered.outcome = kvr::RegLevelResult::kRegistered;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tally.Count(c.level, registered, &result, c.slice), c.counts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // A skipped level leaves the transformation as the last level left it:
    // it is not judged again.
    kvr::RegLevelResult skipped;
    skipped.outcome = kvr::RegLevelResult::kSkipped;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tally.Count(c.level + 1, skipped, &result, c.slice));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// A target box thin along one grid axis (a slab of three 1 mm slices beside a
// source of 2 mm voxels): the stretch across it moves none of its points by a
// voxel whatever its value, so it is judged by how far it moves them; the
// stretches across the thick axes are judged as any volume's. A search that
// squeezed such a slab to 0.06 of its thickness ended 0.64 mm from the known
// map over the head (a 2 mm source) and was refused as gone astray.
TEST(RegLevelTally, TheThicknessOfASlabIsJudgedByHowFarItMovesItsPoints) {
  kvr::RegTargetBox slab;
  slab.edges[0][0] = 199;
  slab.edges[1][1] = 199;
  slab.edges[2][2] = 2;  // three slices 1 mm apart
  slab.coarsestVoxelMm = 2;
  slab.known = true;
  kvr::RegTargetBox thick = slab;
  thick.edges[2][2] = 60;  // thirty-one slices
  struct Case {
    const char* name;
    const kvr::RegTargetBox* box;
    double result[3][3];
    bool counts;   // the level counts (0.1 to 10)
    bool warned;   // the end warns (0.5 to 2)
  };
  const Case cases[] = {
      {"a slab squeezed to 0.06 across its slices", &slab, {{1.03, 0, 0}, {0, 0.95, 0}, {0, 0, 0.06}}, true, false},
      // The squeeze of a slab turned and sheared as the search leaves it.
      {"a slab squeezed across a tilted axis", &slab, {{1.03, 0, 0.01}, {0, 0.95, 0.004}, {0.1, 0.04, 0.057}}, true,
       false},
      {"a slab stretched 12 times across its slices (11 mm)", &slab, {{1, 0, 0}, {0, 1, 0}, {0, 0, 12}}, false,
       true},
      {"a slab squeezed to 0.05 in its plane", &slab, {{0.05, 0, 0}, {0, 1, 0}, {0, 0, 1}}, false, true},
      {"a slab shrunk to 0.4 in its plane", &slab, {{0.4, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true, true},
      {"a thick box squeezed to 0.06", &thick, {{1.03, 0, 0}, {0, 0.95, 0}, {0, 0, 0.06}}, false, true},
      {"a thick box squeezed to 0.3", &thick, {{1, 0, 0}, {0, 1, 0}, {0, 0, 0.3}}, true, true},
  };
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvrTransformMatrix start, result;
    SetLinear(start, identity, 3.0f);
    SetLinear(result, c.result, -40.0f);
    kvr::RegLevelTally tally;
    tally.NoteStart(start);
    tally.box = *c.box;
    kvr::RegLevelResult registered;
    registered.outcome = kvr::RegLevelResult::kRegistered;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tally.Count(0, registered, &result), c.counts);
    const std::string counted = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(counted.find("gone astray") != std::string::npos, !c.counts) << counted;
    if (!c.counts) continue;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tally.Finish(1, &result));
    const std::string finished = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(finished.find("warning: the result scales the target") != std::string::npos, c.warned) << finished;
  }
}

}  // namespace
