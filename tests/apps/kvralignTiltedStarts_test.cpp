// Starts read from files that tilt the plane of two slices out of itself:
// put on the plane, with a line that says how far that moved them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrTiltedStarts.h"

using kvralign_test::RunKvralign;
using kvralign_test::RunResult;

// The known map of each pair tilted 0, 1, 5 and 10 degrees about an in-plane
// axis of the target, as a plain matrix and as an affine text, -pre 0 FILE
// -Reg 0: the known map is written, its image filled, and one line says the
// start was put on the plane and by how many mm at the target's corners.
// Before, two slices in one plane along the world's axes (the README pair,
// the placed axial pair) kept the tilted start: the image written 79 % (1
// degree) to 98 % (10 degrees) empty, nothing said; turned slices put it on
// the plane without a line.
class KvralignTiltedStarts : public ::testing::TestWithParam<kvrtest::TiltedStartPair> {};
INSTANTIATE_TEST_SUITE_P(Pairs, KvralignTiltedStarts, ::testing::ValuesIn(kvrtest::kTiltedStartPairs));

TEST_P(KvralignTiltedStarts, PutOnThePlaneAndSaid) {
  kvrtest::ScratchDir here;
  const auto run = [&](const std::vector<std::string>& args) {
    const RunResult r = RunKvralign(args, here.path());
    return kvrtest::FrontEndOutcome{r.status, r.err};
  };
  kvrtest::ExpectTiltedStartsPutOnThePlane("kvralign", GetParam(), run);
}

// Starts read from files beside a picture and a placed 2-D slice, run
// through one short level: kept on the plane in both front ends (the
// generic front end's test holds the same).
TEST(KvralignTiltedStarts, FileStartsOfSlicesRun) {
  kvrtest::ScratchDir here;
  const auto run = [&](const std::vector<std::string>& args) {
    const RunResult r = RunKvralign(args, here.path());
    return kvrtest::FrontEndOutcome{r.status, r.err};
  };
  kvrtest::ExpectFileStartsOfSlicesRun("kvralign", run);
}
