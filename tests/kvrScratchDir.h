#pragma once
// A folder of one test's own for the files it writes. ctest runs every test
// case as its own process, side by side with the others, so a file name any
// other case could also write is never used: the folder is made by mkdtemp
// under the temporary folder GoogleTest uses (TEST_TMPDIR, else TMPDIR, else
// /tmp), named after the running test for whoever finds one left over, and
// removed with everything in it at the end of its scope. The file-name rules
// read an extension in a path's last part only, so the folders above a file
// may hold a '.'.
//
//   kvrtest::ScratchDir dir;                 // or a member of the fixture
//   Save(..., dir.File("result.AFF"));       // dir.path() is the folder itself
//
// A program or call that writes beside the current folder (a default save
// name) is run from such a folder: kvrtest::CurrentFolder here(dir.path()).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kvrtest {

class ScratchDir {
 public:
  // Throws std::runtime_error when no folder can be made (GoogleTest reports
  // it as the test's failure), so that no test goes on to write elsewhere.
  ScratchDir() {
    std::string tmpl = ::testing::TempDir();
    if (!tmpl.empty() && tmpl.back() != '/') tmpl += '/';
    tmpl += "kvr_" + TestName() + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch folder " + tmpl + ": " + std::strerror(errno));
    path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // A test may have taken the rights to a folder inside away: give them
    // back to the owner and try again.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The names of what the folder holds.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  // "Suite-Case" of the running test ("Suite" in a suite's set-up) with
  // anything but letters, digits, '-' and '_' turned into '_' (parameterised
  // names hold '/', which would name a folder below), kept short.
  static std::string TestName() {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    std::string name = "test";
    if (const ::testing::TestInfo* info = unit.current_test_info())
      name = std::string(info->test_suite_name()) + "-" + info->name();
    else if (const ::testing::TestSuite* suite = unit.current_test_suite())
      name = suite->name();
    for (char& c : name) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!keep) c = '_';
    }
    if (name.size() > 120) name.resize(120);
    return name;
  }

  std::string path_;
};

// Makes `folder` the current folder for its lifetime and goes back to the
// earlier one at its end, also when an assertion leaves the test early.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& folder) {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) == nullptr)
      throw std::runtime_error(std::string("cannot tell the current folder: ") + std::strerror(errno));
    earlier_ = buf;
    if (::chdir(folder.c_str()) != 0)
      throw std::runtime_error("cannot enter " + folder + ": " + std::strerror(errno));
  }
  ~CurrentFolder() {
    if (::chdir(earlier_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << earlier_;
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::string earlier_;
};

}  // namespace kvrtest
