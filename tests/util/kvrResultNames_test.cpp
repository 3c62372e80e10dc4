// Result names checked before a run: the folder must exist and be a folder,
// the name must not be a folder, a special file or an input; what works when
// the files are put in place (a name without a folder, a link, a file of an
// earlier run) passes. Files of an earlier result that a run does not write
// are removed, never a folder, a special file or an input.

#include "kvrResultNames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kvrScratchDir.h"

namespace {

TEST(ResultNames, RefusedBeforeTheWorkWithOneLine) {
  kvrtest::ScratchDir dir;
  std::ofstream(dir.File("input.nii.gz")) << "image";
  std::ofstream(dir.File("earlier.AFF")) << "earlier result";
  std::ofstream(dir.File("elsewhere.txt")) << "no input";
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("res.nii.gz").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.File("pipe.AFF").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("input.nii.gz", dir.File("tolink.nii.gz").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere.txt", dir.File("other.nii.gz").c_str()), 0);
  const std::vector<std::string> inputs{dir.File("input.nii.gz")};
  const struct {
    const char* name;
    std::string result;
    std::string line;  // the whole of standard error; empty: accepted
  } cases[] = {
      {"folder that does not exist", dir.File("none/res.AFF"),
       "error: cannot write the result " + dir.File("none/res.AFF") + ": the folder " + dir.File("none") +
           " does not exist\n"},
      {"folder below a missing one", dir.File("none/deeper/res.AFF"),
       "error: cannot write the result " + dir.File("none/deeper/res.AFF") + ": the folder " +
           dir.File("none/deeper") + " does not exist\n"},
      {"folder that is a file", dir.File("input.nii.gz/res.AFF"),
       "error: cannot write the result " + dir.File("input.nii.gz/res.AFF") + ": the folder " +
           dir.File("input.nii.gz") + " is not a folder\n"},
      {"name that is a folder", dir.File("res.nii.gz"), "error: " + dir.File("res.nii.gz") + " is not a regular file\n"},
      {"name that is a FIFO", dir.File("pipe.AFF"), "error: " + dir.File("pipe.AFF") + " is not a regular file\n"},
      {"name that is an input", dir.File("input.nii.gz"),
       "error: the result file " + dir.File("input.nii.gz") + " is the input image " + dir.File("input.nii.gz") +
           "; nothing written\n"},
      {"link to an input", dir.File("tolink.nii.gz"),
       "error: the result file " + dir.File("tolink.nii.gz") + " is the input image " + dir.File("input.nii.gz") +
           "; nothing written\n"},
      {"existing folder", dir.File("sub/res.AFF"), ""},
      {"earlier result", dir.File("earlier.AFF"), ""},
      {"link to another file", dir.File("other.nii.gz"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::CheckResultNames({dir.File("sub/fine.AFF"), c.result}, inputs);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.line.empty());
    EXPECT_EQ(err, c.line);
  }
  // A name without a folder lies in the current one.
  const kvrtest::CurrentFolder here(dir.path());
  EXPECT_TRUE(kvr::CheckResultNames({"res.AFF", "sub/res.AFF"}, inputs));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::CheckResultNames({"input.nii.gz"}, inputs));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is the input image"), std::string::npos);
}

// A save name with no file name of its own would make the results hidden
// files named by their extensions alone ("out/" writes out/.AFF and
// out/.nii.gz): refused, with a name for the same place. A hidden name the user
// chose (".res") and names with dots elsewhere are kept.
TEST(ResultNames, SaveNameWithoutAFileNameIsRefused) {
  const struct {
    std::string name;
    std::string suggestion;  // empty: accepted
  } cases[] = {
      {"out/", "out/res"},
      {"/tmp/kvr/", "/tmp/kvr/res"},
      {"", "res"},
      {".", "./res"},
      {"out/.", "out/./res"},
      {"out/..", "out/../res"},
      {".AFF", "res.AFF"},
      {"out/.aff", "out/res.aff"},
      {"out/.Mtx", "out/res.Mtx"},
      {"out/.mat", "out/res.mat"},
      {".MATRIX", "res.MATRIX"},
      {"res", ""},
      {"out/res", ""},
      {"out/res.aff", ""},
      {".res", ""},
      {"out/.hidden.AFF", ""},
      {"./res", ""},
      {"j.smith/res.", ""},
      {"out/.nii", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    EXPECT_EQ(kvr::SaveNameHasFileName(c.name), c.suggestion.empty());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvr::CheckSaveName(c.name), c.suggestion.empty());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.suggestion.empty() ? std::string()
                                        : "error: the save name \"" + c.name +
                                              "\" has no file name: its results would be hidden files named by their "
                                              "extensions alone; give one, as \"" +
                                              c.suggestion + "\"\n");
  }
}

TEST(ResultNames, StaleResultsGoButNeverAFolderASpecialFileOrAnInput) {
  kvrtest::ScratchDir dir;
  std::ofstream(dir.File("input.nii.gz")) << "image";
  std::ofstream(dir.File("old.FFD")) << "earlier deformation";
  ASSERT_EQ(::symlink("input.nii.gz", dir.File("input_link.nii.gz").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("folder.FFD").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.File("pipe.FFD").c_str(), 0644), 0);
  const std::vector<std::string> inputs{dir.File("input.nii.gz")};
  kvr::RemoveStaleResults({dir.File("old.FFD"), dir.File("folder.FFD"), dir.File("pipe.FFD"), dir.File("none.FFD"),
                           dir.File("input.nii.gz")},
                          inputs);
  struct stat st;
  EXPECT_NE(::lstat(dir.File("old.FFD").c_str(), &st), 0);
  EXPECT_EQ(::lstat(dir.File("folder.FFD").c_str(), &st), 0);
  EXPECT_EQ(::lstat(dir.File("pipe.FFD").c_str(), &st), 0);
  EXPECT_EQ(::lstat(dir.File("input.nii.gz").c_str(), &st), 0);
  // A link that leads to an input is the input by device and inode: it stays.
  kvr::RemoveStaleResults({dir.File("input_link.nii.gz")}, inputs);
  EXPECT_EQ(::lstat(dir.File("input_link.nii.gz").c_str(), &st), 0);
}

}  // namespace
