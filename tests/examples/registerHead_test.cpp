// The library examples run as their users run them: the affine one registers
// the head pair through the generic front end, and what it prints must show
// the known map recovered and the source resampled onto the target; the
// free-form one registers the head warped by a known displacement back with a
// deformation built from the classes, and must recover most of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "image/kvrImageFileTestUtils.h"
#include "kvrRunCommand.h"

namespace {

// The number printed right after `label`; -1 when the label is missing.
double NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

TEST(LibraryExample, RegistersTheHeadPairToItsKnownMap) {
  kvrtest::ScratchDir dir;
  const kvrtest::CommandResult r =
      kvrtest::RunCommand(kvrtest::Quote(KVR_EXAMPLE_REGISTER) + " " +
                          kvrtest::Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d") + " " +
                          kvrtest::Quote(dir.File("head3d_affine")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;

  const double distance = NumberAfter(r.output, "mean distance to the known map over the head: ");
  EXPECT_GE(distance, 0.0) << r.output;
  EXPECT_LT(distance, 0.3) << r.output;

  // Mean intensity differences to the target (0..255 grey values): through
  // the result about as small as through the known map, both far below the
  // unregistered pair's.
  const double result = NumberAfter(r.output, "over the head: through the result "),
               known = NumberAfter(r.output, ", through the known map "),
               unregistered = NumberAfter(r.output, ", unregistered ");
  ASSERT_GT(known, 0.0) << r.output;
  EXPECT_GE(result, 0.0) << r.output;
  EXPECT_LT(result, known + 1.0) << r.output;
  EXPECT_LT(4.0 * known, unregistered) << r.output;
}

// One level (10 mm sampling, 10 iterations) keeps the run short under the
// sanitizers; it must still halve the mean distance over the head, and no part
// of the head may be carried off.
TEST(LibraryExample, FreeFormRegistrationRecoversAKnownWarp) {
  const kvrtest::CommandResult r =
      kvrtest::RunCommand(kvrtest::Quote(KVR_EXAMPLE_REGISTER_FFD) + " " +
                          kvrtest::Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d") + " 10 10");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  const size_t at = std::min(r.output.size(), r.output.find(" after: "));
  const std::string before = r.output.substr(0, at), after = r.output.substr(at);
  const double meanBefore = NumberAfter(before, "before: mean "), largestBefore = NumberAfter(before, " mm, largest ");
  const double meanAfter = NumberAfter(after, "after: mean "), largestAfter = NumberAfter(after, " mm, largest ");
  // The warp moves the head by 2 to 2.5 mm per axis.
  EXPECT_GT(meanBefore, 2.0) << r.output;
  EXPECT_LT(meanBefore, largestBefore) << r.output;
  ASSERT_GE(meanAfter, 0.0) << r.output;
  EXPECT_LE(meanAfter, 0.5 * meanBefore) << r.output;
  EXPECT_GT(largestAfter, meanAfter) << r.output;
  EXPECT_LT(largestAfter, 1.5 * largestBefore) << r.output;
  EXPECT_NE(r.output.find("registration: 1 levels, 10 iterations, "), std::string::npos) << r.output;
}

}  // namespace
