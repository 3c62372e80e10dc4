// Command lines that fuzzing the kvralign command line found mishandled, in
// their smallest form, run through the built program on small valid images.
// Each must end with its failure status and an "error: " line and leave no
// result file, or succeed with both results; none may trip a sanitizer.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignSmallImages.h"
#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"

using kvralign_test::Exists;
using kvralign_test::ListDir;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;
using kvralign_test::SmallImage;

namespace {

struct Finding {
  const char* name;
  std::vector<std::string> args;  // "t.gipl" and "s.gipl" name the scratch images
  int status;                     // as the shell sees it
};

class KvralignFuzzFinding : public ::testing::TestWithParam<Finding> {};

TEST_P(KvralignFuzzFinding, EndsCleanly) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const kvrImageDataT<short> target = SmallImage(0.0f, false), source = SmallImage(1.5f, false);
  ASSERT_TRUE(kvr::SaveImage<short>(&target, 15, dir.File("t.gipl")));
  ASSERT_TRUE(kvr::SaveImage<short>(&source, 15, dir.File("s.gipl")));
  std::vector<std::string> args = {"-o", dir.File("out")};
  for (const std::string& a : GetParam().args) args.push_back(a == "t.gipl" || a == "s.gipl" ? dir.File(a) : a);
  std::vector<std::string> before = ListDir(dir.path());

  const RunResult r = RunKvralign(args, dir.path());

  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  if (GetParam().status == 0) {
    EXPECT_TRUE(Exists(dir.File("out.AFF")));
    EXPECT_TRUE(Exists(dir.File("out.nii.gz")));
  } else {
    EXPECT_TRUE(r.err.rfind("error: ", 0) == 0 || r.err.find("\nerror: ") != std::string::npos) << r.err;
    std::vector<std::string> after = ListDir(dir.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Minimised, KvralignFuzzFinding,
    ::testing::Values(
        // The search ran away: the transformation became infinite, was written,
        // and only the resampling then failed; when the run away step is the
        // last, nothing failed at all.
        Finding{"huge_step_length", {"-target", "t.gipl", "-source", "s.gipl", "-steps", "2", "-length", "5e30"}, 1},
        Finding{"huge_step_length_last_step",
                {"-target", "t.gipl", "-source", "s.gipl", "-steps", "1", "-length", "5e30"},
                1},
        // The size of the sampling grid overflowed while it was checked.
        Finding{"sampling_overflow",
                {"-target", "t.gipl", "-source", "s.gipl", "-steps", "2", "-sub", "1e-30", "1e-30", "1e-30"},
                1},
        // No sampling grid could be made: the similarity was never evaluated,
        // yet the unregistered start was saved as the result with status 0.
        Finding{"sampling_too_fine",
                {"-target", "t.gipl", "-source", "s.gipl", "-steps", "2", "-sub", "0.001", "0.001", "0.001"},
                1},
        // A sampling thousands of times finer than the image: the work grid of
        // 1.9e9 pixels was allocated.
        Finding{"sampling_far_too_fine",
                {"-target", "t.gipl", "-source", "s.gipl", "-steps", "2", "-sub", "5.001", "0.001", "0.001"},
                1},
        // The control: an ordinary short run registers.
        Finding{"ordinary_run", {"-target", "t.gipl", "-source", "s.gipl", "-steps", "2", "-sub", "6", "6", "6"}, 0}),
    [](const ::testing::TestParamInfo<Finding>& i) { return std::string(i.param.name); });

}  // namespace
