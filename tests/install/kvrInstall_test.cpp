// The install of this build tree as another project meets it: the program,
// the library, its headers and the CMake package under a fresh prefix, with
// nothing pointing back into the source or build tree, and a consumer project
// (tests/install/consumer) that finds the package, builds and runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "image/kvrImageFileTestUtils.h"
#include "kvrRunCommand.h"
#include "kvrVersion.h"

namespace {

namespace fs = std::filesystem;
using kvrtest::Quote;
using kvrtest::RunCommand;

// cmake --install lists what it put where in install_manifest.txt of the build
// tree, the list an uninstall goes by: the one an install into a scratch
// prefix writes is taken back at the end, and the build tree's own (if any)
// put back as it was.
class KeepBuildTreeManifest {
 public:
  KeepBuildTreeManifest() : name_(std::string(KVR_BINARY_DIR) + "/install_manifest.txt"), existed_(fs::exists(name_)) {
    if (!existed_) return;
    std::ifstream in(name_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    text_ = text.str();
  }
  ~KeepBuildTreeManifest() {
    if (existed_) {
      std::ofstream(name_, std::ios::binary | std::ios::trunc) << text_;
    } else {
      std::error_code ignored;
      fs::remove(name_, ignored);
    }
  }
  KeepBuildTreeManifest(const KeepBuildTreeManifest&) = delete;
  KeepBuildTreeManifest& operator=(const KeepBuildTreeManifest&) = delete;

 private:
  const std::string name_;
  const bool existed_;
  std::string text_;
};

TEST(Install, AConsumerProjectBuildsAgainstTheInstalledPackage) {
  kvrtest::ScratchDir dir;
  const KeepBuildTreeManifest manifest;
  const std::string prefix = dir.File("prefix"), build = dir.File("consumer");
  const std::string cmake = Quote(KVR_CMAKE_COMMAND);

  kvrtest::CommandResult r =
      RunCommand(cmake + " --install " + Quote(KVR_BINARY_DIR) + " --prefix " + Quote(prefix));
  ASSERT_EQ(r.status, 0) << r.output;

  // What the prefix holds: the program, the headers by bare name, and the
  // library and its package wherever the library folder is.
  EXPECT_TRUE(fs::exists(prefix + "/bin/kvralign"));
  for (const char* header :
       {"kvrRegOption.h", "kvrImageIO.h", "kvrTransformFactory.h", "kvrMetricFactory.h", "kvrVersion.h"})
    EXPECT_TRUE(fs::exists(prefix + "/include/kvr/" + header)) << header;
  fs::path library, package;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (e.path().filename() == "libkvr.a") library = e.path();
    if (e.path().filename() == "kvrConfig.cmake") package = e.path().parent_path();
  }
  ASSERT_FALSE(library.empty());
  ASSERT_FALSE(package.empty());
  // One version: the package's, the installed header's and the banner's.
  {
    std::ifstream in(package / "kvrConfigVersion.cmake");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("set(PACKAGE_VERSION \"" KVR_VERSION "\")"), std::string::npos) << text.str();
  }
  r = RunCommand(Quote(prefix + "/bin/kvralign"));
  EXPECT_NE(r.output.find("library, version " KVR_VERSION " "), std::string::npos) << r.output;
  for (const auto& e : fs::directory_iterator(package)) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(KVR_SOURCE_DIR), std::string::npos) << e.path();
    EXPECT_EQ(text.str().find(KVR_BINARY_DIR), std::string::npos) << e.path();
  }

  r = RunCommand(cmake + " -S " + Quote(std::string(KVR_SOURCE_DIR) + "/tests/install/consumer") + " -B " +
                 Quote(build) + " -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=" + Quote(prefix) +
                 " -DCMAKE_CXX_COMPILER=" + Quote(KVR_CXX_COMPILER));
  ASSERT_EQ(r.status, 0) << r.output;
  r = RunCommand(cmake + " --build " + Quote(build));
  ASSERT_EQ(r.status, 0) << r.output;
  r = RunCommand(Quote(build + "/kvr_consumer") + " " + Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d/t1.nii.gz"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "kvr " KVR_VERSION "\n128 x 128 x 62\n");
}

}  // namespace
