// The tests' private folders: one of its own per instance, under the
// temporary folder, named after the running test, gone with all it holds at
// the end; the current folder given back however the scope is left.

#include "kvrScratchDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string();
}

TEST(ScratchDir, OwnFolderNamedAfterTheTestRemovedWithItsContent) {
  std::string first, second;
  {
    const kvrtest::ScratchDir a, b;
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    for (const std::string& p : {first, second}) {
      EXPECT_TRUE(fs::is_directory(p)) << p;
      EXPECT_EQ(p.rfind(::testing::TempDir(), 0), 0u) << p;
      EXPECT_NE(fs::path(p).filename().string().find("ScratchDir-OwnFolderNamedAfterTheTestRemovedWithItsContent"),
                std::string::npos)
          << p;
      // One folder, named by letters, digits, '-' and '_' only.
      EXPECT_EQ(fs::path(p).filename().string().find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
                std::string::npos)
          << p;
    }
    EXPECT_TRUE(a.Names().empty());
    std::ofstream(a.File("f.txt")) << "x";
    ASSERT_TRUE(fs::create_directories(a.File("sub/deeper")));
    std::ofstream(a.File("sub/deeper/g.txt")) << "y";
    ASSERT_EQ(::chmod(a.File("sub").c_str(), 0), 0);  // a folder the test took its rights away from
    EXPECT_EQ(a.Names(), (std::set<std::string>{"f.txt", "sub"}));
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST(ScratchDir, CurrentFolderIsGivenBack) {
  const std::string before = Cwd();
  const kvrtest::ScratchDir dir;
  {
    const kvrtest::CurrentFolder here(dir.path());
    EXPECT_EQ(fs::canonical(Cwd()), fs::canonical(dir.path()));
    std::ofstream("relative.txt") << "z";
  }
  EXPECT_EQ(Cwd(), before);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"relative.txt"});
  try {
    const kvrtest::CurrentFolder nowhere(dir.File("missing"));
    ADD_FAILURE() << "entered a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.File("missing")), std::string::npos) << e.what();
  }
  EXPECT_EQ(Cwd(), before);
}

}  // namespace
