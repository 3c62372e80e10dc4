/*
 * Checks the file helpers: splitting names into extension, stem, folder and base name; reversing
 * byte order; deciding whether a name is a readable regular file or the same file as another; and
 * querying the operating system and its memory size. Filesystem cases build real files, FIFOs and
 * links inside a scratch directory.
 */
#include "kvrFileUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvrScratchDir.h"

namespace {

TEST(FileUtils, FileNameTable) {
  struct Case {
    std::string name, ext, noExt, path, noPath;
  };
  // The extension is the text after the last dot of the final component, except that a lowercase
  // "nii.gz" pair is kept whole; both '/' and '\\' separate components; a trailing dot gives no
  // extension and is dropped from the stem; "/abs.gipl" has an empty folder part.
  const std::vector<Case> cases = {
      {"dir/img.nii.gz", "nii.gz", "dir/img", "dir", "img.nii.gz"},
      {"img.nii", "nii", "img", "", "img.nii"},
      {"a.tar.gz", "gz", "a.tar", "", "a.tar.gz"},
      {"a.NII.gz", "gz", "a.NII", "", "a.NII.gz"},
      {"a.nii.GZ", "GZ", "a.nii", "", "a.nii.GZ"},
      {"nii.gz", "gz", "nii", "", "nii.gz"},
      {".nii.gz", "nii.gz", "", "", ".nii.gz"},
      {"x.AFF", "AFF", "x", "", "x.AFF"},
      {"noext", "", "noext", "", "noext"},
      {"name.", "", "name", "", "name."},
      // A dot in a folder name starts no extension.
      {"old.dir/file", "", "old.dir/file", "old.dir", "file"},
      {"/home/j.smith/res.nii.gz", "nii.gz", "/home/j.smith/res", "/home/j.smith", "res.nii.gz"},
      {"run.nii/gz", "", "run.nii/gz", "run.nii", "gz"},
      {"a.b\\c", "", "a.b\\c", "a.b", "c"},
      {"/abs.gipl", "gipl", "/abs", "", "abs.gipl"},
      {"a\\b\\c.gipl", "gipl", "a\\b\\c", "a\\b", "c.gipl"},
      {"a/b\\c.gipl", "gipl", "a/b\\c", "a", "b\\c.gipl"},
      {"dir/", "", "dir/", "dir", ""},
      {"", "", "", "", ""},
      {"d.nii/x.gz", "gz", "d.nii/x", "d.nii", "x.gz"},
      {"a.nii.nii.gz", "nii.gz", "a.nii", "", "a.nii.nii.gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvr::GetExtension(c.name), c.ext) << c.name;
    // GetExtension and GetFileExtension must agree on every name.
    EXPECT_EQ(kvr::GetFileExtension(c.name), c.ext) << c.name;
    EXPECT_EQ(kvr::GetFileNameNoExtension(c.name), c.noExt) << c.name;
    EXPECT_EQ(kvr::GetFileNamePath(c.name), c.path) << c.name;
    EXPECT_EQ(kvr::GetFileNameNoPath(c.name), c.noPath) << c.name;
  }
}

TEST(FileUtils, SwapBytesBySize) {
  struct Case {
    unsigned char size;
    std::vector<unsigned char> expected;
  };
  // SwapBytes reverses the first size bytes only for sizes 2, 4, 8 and 10; any other size leaves
  // the buffer unchanged, and bytes past size are never touched.
  const std::vector<Case> cases = {
      {2, {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {4, {4, 3, 2, 1, 5, 6, 7, 8, 9, 10, 11, 12}},
      {8, {8, 7, 6, 5, 4, 3, 2, 1, 9, 10, 11, 12}},
      {10, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11, 12}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    kvr::SwapBytes(b.data(), c.size);
    EXPECT_EQ(b, c.expected) << int(c.size);
  }
}

TEST(FileUtils, SwapFunctionsAreInvolutionsOnTypedValues) {
  float f = 3.25f;
  kvr::Swap4Bytes(&f);
  // Reversing four bytes turns 3.25f into a different float, so this check proves a swap happened;
  // a second swap restores it.
  EXPECT_NE(f, 3.25f);
  kvr::Swap4Bytes(&f);
  EXPECT_EQ(f, 3.25f);
  double d = -1.0e-7;
  kvr::Swap8Bytes(&d);
  kvr::Swap8Bytes(&d);
  EXPECT_EQ(d, -1.0e-7);
  short s = 0x0102;
  kvr::Swap2Bytes(&s);
  // 0x0102 becomes 0x0201 whatever the host byte order, since a swap reverses bytes regardless of
  // it.
  EXPECT_EQ(s, 0x0201);
}

TEST(FileUtils, FileExistTestsReadability) {
  const kvrtest::ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string file = dir + "/f.txt";
  { std::ofstream(file) << "x"; }
  const std::string empty = dir + "/e.txt";
  { std::ofstream o(empty); }

  EXPECT_TRUE(kvr::FileExist(file));
  EXPECT_TRUE(kvr::FileExist(empty));
  EXPECT_FALSE(kvr::FileExist(""));
  EXPECT_FALSE(kvr::FileExist(dir + "/missing.txt"));
  // A directory exists but is not a readable file, so FileExist rejects it.
  EXPECT_FALSE(kvr::FileExist(dir));  // a directory is not a readable file
  // Root ignores permission bits, so the unreadable-file check only runs for other users.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    EXPECT_FALSE(kvr::FileExist(file));
  }
}

// What the readers may open and which names are one file: FIFOs, folders and
// devices are never opened (a FIFO would block), links are followed.
TEST(FileUtils, RegularFileChecksByKind) {
  const kvrtest::ScratchDir scratch;
  const std::string dir = scratch.path();
  { std::ofstream(dir + "/f.txt") << "x"; }
  { std::ofstream(dir + "/g.txt") << "x"; }
  // p.nii is a FIFO and lp links to it; lf links to f.txt and h.txt is a hard link to f.txt.
  ASSERT_EQ(mkfifo((dir + "/p.nii").c_str(), 0644), 0);
  ASSERT_EQ(symlink("f.txt", (dir + "/lf").c_str()), 0);
  ASSERT_EQ(symlink("p.nii", (dir + "/lp").c_str()), 0);
  ASSERT_EQ(link((dir + "/f.txt").c_str(), (dir + "/h.txt").c_str()), 0);
  struct Case {
    std::string name;
    bool exists;      // FileExist
    bool regular;     // CheckRegularFile
    bool sameAsF;     // SameFile(name, f.txt)
  };
  // CheckRegularFile accepts names that do not exist, including the empty name, and rejects only
  // existing non-regular targets; SameFile treats both the hard link and the symbolic link as
  // f.txt.
  const std::vector<Case> cases = {
      {dir + "/f.txt", true, true, true},      {dir + "/g.txt", true, true, false},
      {dir + "/h.txt", true, true, true},      {dir + "/lf", true, true, true},
      {dir + "/missing", false, true, false},  {dir, false, false, false},
      {dir + "/p.nii", false, false, false},   {dir + "/lp", false, false, false},
      {"/dev/null", false, false, false},      {"", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvr::FileExist(c.name), c.exists);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvr::CheckRegularFile(c.name), c.regular);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.regular ? std::string() : "error: " + c.name + " is not a regular file\n");
    EXPECT_EQ(kvr::SameFile(c.name, dir + "/f.txt"), c.sameAsF);
  }
}

TEST(FileUtils, SystemQueries) {
  // Expected false on the POSIX hosts these tests rely on for mkfifo and /proc.
  EXPECT_FALSE(kvr::IsWindowsOS());
  // The physical memory matches the kernel's MemTotal (given in KiB).
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long kib = -1;
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kib;
      break;
    }
  }
  if (kib < 0) GTEST_SKIP() << "no /proc/meminfo";
  // Integer division turns KiB into MiB, for example 16384000 KiB into 16000.
  EXPECT_EQ(kvr::GetSizeOfMemoryMB(), kib / 1024);
}

}  // namespace
