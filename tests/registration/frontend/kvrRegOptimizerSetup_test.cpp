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

}  // namespace
