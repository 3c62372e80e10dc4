/*
 * Exercises the console helpers: reading a verbosity level from argv into the global
 * glbVerboseOutput, printing the framed banner, echoing the arguments, and appending and reading
 * ostium points in a text file. Each test builds an argv with Args (often through Split), calls a
 * helper and compares the global or the captured stdout and stderr. The fixture saves
 * glbVerboseOutput before each test and restores it afterwards, so levels set here do not leak
 * into other tests. Point files are written into a scratch directory held by the fixture.
 */
#include "kvrConsole.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvrScratchDir.h"
#include "kvrDecimalCommaLocale.h"
#include "kvrVersion.h"

namespace {

// Builds an argv from words; the program name comes first.
class Args {
 public:
  // ptrs_ is filled only after words_ holds its final contents, and words_ never grows afterwards,
  // so each char* stays valid while this object lives; the trailing nullptr mirrors the terminator
  // of a real argv.
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& w : words_) ptrs_.push_back(&w[0]);
    ptrs_.push_back(nullptr);
  }
  // Counts words only, so the trailing nullptr is not part of argc.
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// Splits on whitespace and puts "prog" first, so an empty string gives argc 1 with no options.
std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out{"prog"};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Saves the global level so TearDown can put it back whatever the test sets.
  void SetUp() override {
    saved_ = glbVerboseOutput;
  }
  void TearDown() override { glbVerboseOutput = saved_; }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string p = scratch_.File(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  int saved_ = 1;
  const kvrtest::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(ConsoleTest, VerbosityTable) {
  struct Case {
    std::string args;
    int level;
  };
  // Pinned behaviour: the last -v wins ("-v 2 -v 5" gives 5), a -v with no value gives 1, the flag
  // is case-sensitive and must match exactly, a value that is not a number such as "x" gives 0,
  // and "2.7" truncates to 2.
  const std::vector<Case> cases = {
      {"", 1},          {"-v", 1},       {"-v 3", 3},         {"-v 0", 0},
      {"-v -3", -3},    {"-v x", 0},     {"-v -x", 1},        {"-v 2 -v 5", 5},
      {"-v 5 -v", 1},   {"-V 3", 1},     {"-verbose 3", 1},   {"-v 2.7", 2},
      {"-a -v 4 -b", 4}, {"-v -.5", 0},
  };
  for (const auto& c : cases) {
    // Reset before each case so a level from the previous case cannot carry over.
    glbVerboseOutput = 1;
    Args a(Split(c.args));
    kvr::echo_verbose(a.argc(), a.argv());
    EXPECT_EQ(glbVerboseOutput, c.level) << "[" << c.args << "]";
  }
  // The program name is never examined.
  glbVerboseOutput = 1;
  // Here "-v" sits in argv[0], the program name, so it is skipped and the level stays 1.
  Args a({"-v", "7"});
  kvr::echo_verbose(a.argc(), a.argv());
  EXPECT_EQ(glbVerboseOutput, 1);
}

TEST_F(ConsoleTest, BannerAtEveryLevel) {
  // The banner is printed even at levels 0 and -1, and echo_kvr also sets the level from the
  // arguments.
  for (const char* level : {"1", "0", "-1"}) {
    Args a({"prog", "-v", level});
    ::testing::internal::CaptureStdout();
    kvr::echo_kvr(a.argc(), a.argv());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(glbVerboseOutput, std::atoi(level));

    std::istringstream in(out);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    // getline drops the final line feed, so the next check confirms the output ends with one.
    ASSERT_EQ(lines.size(), 4u) << out;
    ASSERT_EQ(out.back(), '\n');
    // 2 + 65 + 2 gives the 69-character frame that the two inner lines must match in width.
    const std::string frame = "* " + std::string(65, '*') + " *";
    EXPECT_EQ(lines[0], frame);
    EXPECT_EQ(lines[3], frame);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(lines[i].size(), 69u) << lines[i];
      EXPECT_EQ(lines[i].front(), '*');
      EXPECT_EQ(lines[i].back(), '*');
    }
    EXPECT_NE(out.find("kvrproj"), std::string::npos);
    EXPECT_NE(out.find("version 2.2"), std::string::npos);
    // The project's one version (CMakeLists.txt) is the one printed.
    EXPECT_NE(out.find("version " KVR_VERSION " "), std::string::npos);
  }
}

TEST_F(ConsoleTest, EchoArguments) {
  Args a({"prog", "-a", "1"});
  // Only level 1 prints here: each argument followed by a space, then a line feed; levels 0 and -2
  // print nothing.
  glbVerboseOutput = 1;
  ::testing::internal::CaptureStdout();
  kvr::echo_arguments(a.argc(), a.argv());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "prog -a 1 \n");
  for (int level : {0, -2}) {
    glbVerboseOutput = level;
    ::testing::internal::CaptureStdout();
    kvr::echo_arguments(a.argc(), a.argv());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(ConsoleTest, PointFileRoundTrip) {
  const std::string p = dir_ + "/points.txt";
  // Each appended point becomes one line of three six-decimal values separated by " \t ", and
  // reading returns the first line's point even after a second append.
  const float a[3] = {1.5f, -2.0f, 0.25f}, b[3] = {3, 4, 5};
  EXPECT_TRUE(kvr::AppendSaveOstiumCoordinateToTxt(a, p));
  EXPECT_TRUE(kvr::AppendSaveOstiumCoordinateToTxt(b, p));
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1.500000 \t -2.000000 \t 0.250000\n3.000000 \t 4.000000 \t 5.000000\n");

  float xyz[3] = {9, 9, 9};
  EXPECT_TRUE(kvr::ReadOstiumCoordinateFromTxt(p, xyz));
  EXPECT_EQ(xyz[0], 1.5f);
  EXPECT_EQ(xyz[1], -2.0f);
  EXPECT_EQ(xyz[2], 0.25f);
}

TEST_F(ConsoleTest, PointFileReadingTable) {
  struct Case {
    std::string text;
    bool ok;
    float x, y, z;
    std::string error = {};  // when not empty: the error line, after "error: <file>: point: "
  };
  // Lines starting with '#' or '%' and blank lines are skipped and the first data line decides;
  // two numbers leave z alone; anything after a whitespace-separated third number is ignored, but
  // a third field glued to text ("3abc", "3,5") fails; NaN, infinity and overflow in the first
  // three fields fail; an empty or comment-only file and an over-long line fail too.
  const std::vector<Case> cases = {
      {"# ostium\n\n   \n% c\n4 5 6 # p\n7 8 9\n", true, 4, 5, 6},
      {"1 2 3\n", true, 1, 2, 3},
      {"1 2 3", true, 1, 2, 3},          // a last line without a line feed counts
      {"1\t2\t3\r\n", true, 1, 2, 3},
      {"1 2\n", true, 1, 2, -1},         // a 2-D point: z unchanged
      {"1.5 -2 # 2-D", true, 1.5f, -2, -1},
      {"1\n", false, -1, -1, -1},         // too few coordinates
      {"1 2 zz\n", false, -1, -1, -1},    // a third field that is no number
      {"1 abc 3\n", false, -1, -1, -1},  // not a number
      {"1 2 3 4\n", true, 1, 2, 3},                // whatever follows the third number is ignored
      {"1 2 3  trailing words\n", true, 1, 2, 3},
      {"1 2 3 nan\n", true, 1, 2, 3},
      {"1 2 3,5\n", false, -1, -1, -1, "\"1 2 3,5\" is not two or three finite numbers"},
      {"1 2 3abc 4\n", false, -1, -1, -1, "\"1 2 3abc 4\" is not two or three finite numbers"},
      {"1 nan 3\n", false, -1, -1, -1, "\"1 nan 3\" is not two or three finite numbers"},
      {"1 2 inf\n", false, -1, -1, -1, "\"1 2 inf\" is not two or three finite numbers"},
      {"1,5 2 3\n", false, -1, -1, -1, "\"1,5 2 3\" is not two or three finite numbers"},
      {"1 2 1e999\n", false, -1, -1, -1, "\"1 2 1e999\" is not two or three finite numbers"},
      {"1 2 3 # x y z\n", true, 1, 2, 3},
      {"", false, -1, -1, -1},
      {"# only comments\n\n", false, -1, -1, -1},
      {"1 2 3" + std::string(1100, ' ') + "\n", false, -1, -1, -1},  // over-long line
  };
  // k gives each case its own file name.
  int k = 0;
  for (const auto& c : cases) {
    const std::string p = Write("p" + std::to_string(k++) + ".txt", c.text);
    // The -1 sentinels show which coordinates a call left unchanged; on failure all three stay -1.
    float xyz[3] = {-1, -1, -1};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvr::ReadOstiumCoordinateFromTxt(p, xyz), c.ok) << c.text.substr(0, 30);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.ok) {
      // rfind at position 0 tests that stderr starts with "error: ".
      EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
      if (!c.error.empty()) { EXPECT_EQ(err, "error: " + p + ": point: " + c.error + "\n"); }
    }
    EXPECT_EQ(xyz[0], c.x);
    EXPECT_EQ(xyz[1], c.y);
    EXPECT_EQ(xyz[2], c.z);
  }
}

// A caller in a decimal-comma locale: points are written and read in the C
// form, a comma is refused, and the caller's locale stays as it was.
TEST_F(ConsoleTest, PointFileInADecimalCommaLocale) {
  // The guard must report itself active, putting a decimal-comma locale in effect, as the snprintf
  // check at the end confirms; otherwise the test fails here with its reason.
  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  const std::string p = dir_ + "/points.txt";
  const float a[3] = {1.5f, -2.0f, 0.25f};
  EXPECT_TRUE(kvr::AppendSaveOstiumCoordinateToTxt(a, p));
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The written text matches the C-locale output exactly, with a point as decimal separator.
  EXPECT_EQ(text.str(), "1.500000 \t -2.000000 \t 0.250000\n");
  float xyz[3] = {9, 9, 9};
  EXPECT_TRUE(kvr::ReadOstiumCoordinateFromTxt(p, xyz));
  EXPECT_EQ(xyz[0], 1.5f);
  EXPECT_EQ(xyz[1], -2.0f);
  EXPECT_EQ(xyz[2], 0.25f);

  // A comma is refused even where the locale uses one, and xyz keeps the values from the earlier
  // read.
  const std::string commaFile = Write("comma.txt", "1,5 -2 0,25\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::ReadOstiumCoordinateFromTxt(commaFile, xyz));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: " + commaFile + ": point: \"1,5 -2 0,25\" is not two or three finite numbers\n");
  EXPECT_EQ(xyz[0], 1.5f);

  // snprintf still prints a comma, showing the writer and reader left the caller's locale in
  // place.
  char own[16];
  std::snprintf(own, sizeof(own), "%.1f", 2.5);
  EXPECT_STREQ(own, "2,5");
}

TEST_F(ConsoleTest, PointFileErrors) {
  // A missing file and a target in a nonexistent directory each fail with their own message; the
  // write message ends in a space with no line feed.
  const std::string missing = dir_ + "/none.txt";
  float xyz[3] = {1, 2, 3};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::ReadOstiumCoordinateFromTxt(missing, xyz));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: Open ostium file " + missing + " Failed!\n");
  const std::string bad = dir_ + "/no/such/dir.txt";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::AppendSaveOstiumCoordinateToTxt(xyz, bad));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: open file name " + bad + " fail! ");
}

}  // namespace
