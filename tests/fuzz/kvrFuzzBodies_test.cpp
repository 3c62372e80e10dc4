// The fuzz bodies' own machinery: what a reader prints is caught without
// hiding a sanitizer's or libFuzzer's report, and the private folder goes
// however the process ends.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "../../fuzz/kvrFuzzBodies.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrScratchDir.h"

namespace {

// The messages of this library (std::cerr) and of nifticlib (C's stderr) are
// caught in the order written; what is written straight to file descriptor 2,
// as sanitizers and libFuzzer write their reports, still goes there.
TEST(FuzzStandardError, CatchesBothStreamsAndLeavesDescriptorTwoToReports) {
  kvrtest::ScratchDir dir;
  const std::string path = dir.File("descriptor2.txt");
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  const std::string caught = kvrfuzz::StandardErrorOf([] {
    std::cerr << "error: from the library\n";
    std::fprintf(stderr, "** ERROR: from nifticlib\n");
    std::cerr << "warning: and again\n";
    const char report[] = "==1==ERROR: AddressSanitizer: a report\n";
    EXPECT_EQ(::write(2, report, sizeof(report) - 1), static_cast<ssize_t>(sizeof(report) - 1));
  });
  std::cerr.flush();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(caught, "error: from the library\n** ERROR: from nifticlib\nwarning: and again\n");
  const std::vector<unsigned char> reported = kvrtest::ReadBytes(path);
  EXPECT_EQ(std::string(reported.begin(), reported.end()), "==1==ERROR: AddressSanitizer: a report\n");
}

// A process that ends without running its exit handlers (libFuzzer's _Exit
// after a crash, out-of-memory or timeout report) leaves no folder behind.
TEST(FuzzWorkDir, IsRemovedWhenTheProcessEndsWithoutItsExitHandlers) {
  kvrtest::ScratchDir dir;
  const std::string work = dir.File("work");
  // The folder's helper outlives the process below: it becomes this test's
  // child, so that its end can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::mkdir(work.c_str(), 0700) != 0 || !kvrfuzz::RemoveWhenProcessEnds(work)) ::_exit(2);
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    if (!kvrfuzz::WriteFile(work + "/input.nii.gz", bytes, sizeof(bytes))) ::_exit(3);
    ::_exit(71);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 71);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_FALSE(std::filesystem::exists(work));
}

}  // namespace
