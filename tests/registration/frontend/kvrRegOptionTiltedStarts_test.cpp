// Starts read from files that tilt the plane of two slices out of itself,
// in the generic front end: put on the plane as kvralign puts them, with the
// same line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrRegOptionRun.h"
#include "kvrTiltedStarts.h"

// The table of kvralign's test (the README pair, placed pairs in one plane,
// a picture beside a slice turned 90 degrees in either role), the start
// read as an affine. Before, the pairs in one plane along the world's axes
// kept the tilted start (the image written 79 to 98 % empty), and beside
// the slice turned 90 degrees a start tilted 1 degree was read as a turn of
// 90 degrees more, its image empty, status 0.
class RegOptionTiltedStarts : public ::testing::TestWithParam<kvrtest::TiltedStartPair> {};
INSTANTIATE_TEST_SUITE_P(Pairs, RegOptionTiltedStarts, ::testing::ValuesIn(kvrtest::kTiltedStartPairs));

TEST_P(RegOptionTiltedStarts, PutOnThePlaneAndSaid) {
  const auto run = [](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-aff"};
    all.insert(all.end(), args.begin(), args.end());
    const regtest::Outcome o = regtest::RunRegOption(all, true);
    return kvrtest::FrontEndOutcome{o.status, o.err};
  };
  kvrtest::ExpectTiltedStartsPutOnThePlane("reg_option", GetParam(), run);
}

// The front end's own result given back, and a 2-D result whose step along
// the normal was dropped, beside a placed 2-D slice, run through one short
// level: the search keeps the plane, as kvralign's does. Before, both were
// refused after the whole run ("no longer takes the plane"): a start read
// from a file is 3-D, and its motion out of the plane was searched.
TEST(RegOptionTiltedStarts, FileStartsOfSlicesRun) {
  const auto run = [](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-aff"};
    all.insert(all.end(), args.begin(), args.end());
    const regtest::Outcome o = regtest::RunRegOption(all, true);
    return kvrtest::FrontEndOutcome{o.status, o.err};
  };
  kvrtest::ExpectFileStartsOfSlicesRun("reg_option", run);
}
