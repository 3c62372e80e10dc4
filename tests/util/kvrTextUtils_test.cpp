/*
 * Tests the kvr text helpers: splitting a line into content and comment, the Scan readers that
 * take the next content line of a stream into a caller's buffer and read one value from it, the
 * strict line parsers that refuse partial or non-finite numbers, C-locale formatting and parsing,
 * stream search, and the whole-file save helpers. The Scan calls share one stream and buffer
 * across calls, so each test reads values in order and checks where the stream is left afterwards.
 * File tests use TextUtilsFiles, whose ScratchDir member gives each test its own folder. The
 * locale test relies on kvrtest::DecimalCommaLocale to switch the process into a decimal-comma
 * locale.
 */
#include "kvrTextUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvrScratchDir.h"
#include "kvrDecimalCommaLocale.h"
#include "kvrNumberText.h"

namespace {

// Fixture that gives file tests paths inside a scratch folder that lasts as long as the test.
class TextUtilsFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Binary mode, so CR LF pairs come back exactly as they were written.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const kvrtest::ScratchDir dir_;
};

TEST(TextUtils, ParseStringLineMarkerPrecedence) {
  struct Case {
    std::string line, content, comment;
  };
  // '#' takes precedence over '%', and '%' over '?': in "a ? b % c" the comment starts at '%'
  // although '?' comes first. The comment keeps its marker, and the content keeps its trailing
  // spaces.
  const std::vector<Case> cases = {
      {"3 # three", "3 ", "# three"},
      {"3 % x # y", "3 % x ", "# y"},
      {"1 ? 2 # c", "1 ? 2 ", "# c"},
      {"50%", "50", "%"},
      {"a ? b % c", "a ? b ", "% c"},
      {"q? r", "q", "? r"},
      {"  plain  ", "  plain  ", ""},
      {"#dimension#", "", "#dimension#"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start as "old", to show that every call overwrites them, including with an
    // empty string.
    std::string content = "old", comment = "old";
    kvr::ParseStringLine(content, comment, c.line);
    EXPECT_EQ(content, c.content) << c.line;
    EXPECT_EQ(comment, c.comment) << c.line;
  }
}

TEST(TextUtils, ScanIntegerCommentAndValueTable) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  const std::string longLine(1030, 'x');
  // Lines that are empty after comments and white space are skipped. The first content line gives
  // its leading integer: "12abc" gives 12, "1.5" gives 1, "3e2" gives 3, and "abc" gives 0 but
  // still returns true. Values beyond int are clamped to INT_MAX or INT_MIN. When nothing is
  // found, the call returns false and v keeps -77.
  const std::vector<Case> cases = {
      {"#dimension#\n3\n", true, 3},
      {"  # note\n\n% note\n7\r\n", true, 7},
      {"3 # three\n", true, 3},
      {"3 % x # y\n", true, 3},
      {"1 ? 2 # c\n", true, 1},
      {"? all comment\n42\n", true, 42},
      {"50%\n", true, 50},
      {"12abc\n", true, 12},
      {"abc\n", true, 0},
      {"-4 5 6\n", true, -4},
      {"1.5\n", true, 1},
      {"3e2\n", true, 3},
      {"99999999999\n", true, 2147483647},
      {"-99999999999\n", true, -2147483647 - 1},
      {"\t\v 8 \n", true, 8},
      {"", false, -77},
      {"# only\n\n  \n% c\n", false, -77},
      {"#" + longLine + "\n5\n", false, -77},  // over-long comment ends the data
      {std::string("\0" "9\n3\n", 5), true, 3},  // a line ends at its first zero byte
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    // The buffer size equals the size argument, so a line keeps at most size - 1 bytes.
    char buffer[1024];
    int v = -77;
    EXPECT_EQ(kvr::ScanInteger(in, buffer, 1024, v), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(v, c.value) << c.text.substr(0, 40);
  }
}

TEST(TextUtils, LineLengthLimit) {
  char buffer[1024];
  int v = -1;
  // 1023 bytes: read whole, the next value follows normally.
  {
    std::string line = "11" + std::string(1021, ' ');
    ASSERT_EQ(line.size(), 1023u);
    std::istringstream in(line + "\n22\n");
    EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, v));
    EXPECT_EQ(v, 11);
    EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, v));
    EXPECT_EQ(v, 22);
  }
  // 1024 bytes: the first 1023 give the value, then the stream is finished.
  {
    // One byte over the limit: the value comes from the 1023 bytes kept, and the trailing '9' is
    // lost. The next call returns false with v unchanged instead of reading 44.
    std::string line = "33" + std::string(1021, ' ') + "9";
    std::istringstream in(line + "\n44\n");
    EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, v));
    EXPECT_EQ(v, 33);
    EXPECT_EQ(std::strlen(buffer), 1023u);
    EXPECT_FALSE(kvr::ScanInteger(in, buffer, 1024, v));
    EXPECT_EQ(v, 33);
  }
  // A small buffer applies the same rule.
  {
    std::istringstream in("12345\n6\n");
    // With a size of 4 only "123" is kept, so v is 123, and the rest of the stream is lost in the
    // same way.
    EXPECT_TRUE(kvr::ScanInteger(in, buffer, 4, v));
    EXPECT_EQ(v, 123);
    EXPECT_FALSE(kvr::ScanInteger(in, buffer, 4, v));
  }
}

TEST(TextUtils, LastLineWithoutLineFeedIsReadOnce) {
  // The final "9" has no line feed but is still read; a second call finds nothing and leaves v at
  // -1.
  std::istringstream in("# c\n9");
  char buffer[1024];
  int v = 0;
  EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, v));
  EXPECT_EQ(v, 9);
  v = -1;
  EXPECT_FALSE(kvr::ScanInteger(in, buffer, 1024, v));
  EXPECT_EQ(v, -1);
}

TEST(TextUtils, MalformedValueDoesNotStopLaterReads) {
  // "abc" reads as 0 yet counts as a value, and the float reader carries on at the next line.
  std::istringstream in("abc\n2.5\n");
  char buffer[64];
  int i = 5;
  float f = 0;
  EXPECT_TRUE(kvr::ScanInteger(in, buffer, 64, i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(kvr::ScanFloat(in, buffer, 64, f));
  EXPECT_FLOAT_EQ(f, 2.5f);
}

TEST(TextUtils, ScanFloatAndScanStringReadFirstField) {
  // Each call reads the next content line and takes its first field: " -1.25e1 x" gives -12.5, "
  // word rest # c" gives "word", and "foo%bar" gives "foo" because '%' starts a comment. At the
  // end of the stream, word is left as "keep".
  std::istringstream in("#a#\n -1.25e1 x\n# b\n  word rest # c\nfoo%bar\n");
  char buffer[1024];
  char word[1024];
  float f = 0;
  EXPECT_TRUE(kvr::ScanFloat(in, buffer, 1024, f));
  EXPECT_FLOAT_EQ(f, -12.5f);
  EXPECT_TRUE(kvr::ScanString(in, buffer, 1024, word));
  EXPECT_STREQ(word, "word");
  EXPECT_TRUE(kvr::ScanString(in, buffer, 1024, word));
  EXPECT_STREQ(word, "foo");
  std::strcpy(word, "keep");
  EXPECT_FALSE(kvr::ScanString(in, buffer, 1024, word));
  EXPECT_STREQ(word, "keep");
}

// The strict number-line readers: exact counts, leading numbers with the
// rest of the line ignored, and whole numbers; refused values everywhere.
TEST(TextUtils, NumberLineTable) {
  enum Kind { kExact3, kLeading3, kLeading1, kInteger };
  struct Case {
    Kind kind;
    std::string content;
    bool ok;
    std::vector<float> values;  // when ok
  };
  // ParseFloatLine needs exactly n finite numbers and nothing else. ParseLeadingFloats needs the
  // first n fields to be whole finite numbers and ignores the rest, so "1 2 3 nan" passes but "1 2
  // 3abc 4" does not. ParseIntegerLine takes the first field, which must be a decimal in int
  // range; a point is allowed only with zeros after it, so "3." and "-3.000" pass while ".0",
  // "3e2" and "3.01" are refused.
  const std::vector<Case> cases = {
      {kExact3, "1 2 3", true, {1, 2, 3}},
      {kExact3, " +1.5\t-2e1   .5 ", true, {1.5f, -20, 0.5f}},
      {kExact3, "1 2 3 4", false, {}},
      {kExact3, "1 2", false, {}},
      {kExact3, "1 2,5 3", false, {}},
      {kExact3, "nan 1 2", false, {}},
      {kExact3, "1 -inf 2", false, {}},
      {kExact3, "1e999 1 1", false, {}},
      {kExact3, "0x1p3 1 1", false, {}},
      {kExact3, "1 2 3abc", false, {}},
      {kExact3, "", false, {}},
      {kLeading3, "1 2 3", true, {1, 2, 3}},
      {kLeading3, "1 2 3  trailing words", true, {1, 2, 3}},
      {kLeading3, "1 2 3 4", true, {1, 2, 3}},
      {kLeading3, "1 2 3 nan", true, {1, 2, 3}},
      {kLeading3, "1 2", false, {}},
      {kLeading3, "1 2 x", false, {}},
      {kLeading3, "1 2 3,5", false, {}},
      {kLeading3, "1 2 3abc 4", false, {}},
      {kLeading3, "inf 2 3", false, {}},
      {kLeading3, "1 1e999 3 4", false, {}},
      {kLeading1, "5 mm", true, {5}},
      {kLeading1, "-0.25", true, {-0.25f}},
      {kLeading1, "5mm", false, {}},
      {kLeading1, "2,5 x", false, {}},
      {kLeading1, "1e999 x", false, {}},
      {kLeading1, "word 5", false, {}},
      {kInteger, "3", true, {3}},
      {kInteger, "3.0", true, {3}},
      {kInteger, "3.", true, {3}},
      {kInteger, "-3.000", true, {-3}},
      {kInteger, "+7", true, {7}},
      {kInteger, "3 x", true, {3}},
      {kInteger, "3 4 5", true, {3}},
      {kInteger, "0000000000012", true, {12}},
      {kInteger, "2147483648", false, {}},
      {kInteger, "99999999999", false, {}},
      {kInteger, "3.5", false, {}},
      {kInteger, "3.01", false, {}},
      {kInteger, "3e2", false, {}},
      {kInteger, "1,0", false, {}},
      {kInteger, ".0", false, {}},
      {kInteger, "-", false, {}},
      {kInteger, "x", false, {}},
      {kInteger, "3x 4", false, {}},
      {kInteger, "", false, {}},
  };
  for (const Case& c : cases) {
    // Outputs start at -7, so a failed call is seen to leave them untouched and a successful one
    // to write only the first n entries.
    float v[3] = {-7, -7, -7};
    int n = -7;
    bool ok = false;
    switch (c.kind) {
      case kExact3: ok = kvr::ParseFloatLine(c.content, v, 3); break;
      case kLeading3: ok = kvr::ParseLeadingFloats(c.content, v, 3); break;
      case kLeading1: ok = kvr::ParseLeadingFloats(c.content, v, 1); break;
      case kInteger: ok = kvr::ParseIntegerLine(c.content, n); break;
    }
    EXPECT_EQ(ok, c.ok) << c.kind << " \"" << c.content << "\"";
    if (c.kind == kInteger) {
      EXPECT_EQ(n, ok ? static_cast<int>(c.values[0]) : -7) << c.content;
      continue;
    }
    // For kLeading1 only v[0] may change; v[1] and v[2] must stay at -7.
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(v[i], ok && i < c.values.size() ? c.values[i] : -7.0f) << c.kind << " \"" << c.content << "\" " << i;
  }
  // The limits of int.
  int n = 0;
  EXPECT_TRUE(kvr::ParseIntegerLine("2147483647", n));
  EXPECT_EQ(n, 2147483647);
  // INT_MIN written with a zero fraction and a word after it still parses.
  EXPECT_TRUE(kvr::ParseIntegerLine("-2147483648.0 min", n));
  EXPECT_EQ(n, -2147483647 - 1);
  // row starts with a stale element: on success it is replaced by all the fields, and on failure
  // it keeps the earlier four values.
  std::vector<float> row = {9};
  EXPECT_TRUE(kvr::ParseFloatFields("1 2.5 -3 4e1", row));
  EXPECT_EQ(row, (std::vector<float>{1, 2.5f, -3, 40}));
  EXPECT_FALSE(kvr::ParseFloatFields("1 2,5", row));
  EXPECT_EQ(row, (std::vector<float>{1, 2.5f, -3, 40}));
}

// A caller in a decimal-comma locale: the library writes and reads numbers in
// the C form, refuses commas, and leaves the caller's locale as it was.
TEST(TextUtils, NumbersInADecimalCommaLocale) {
  // Switches the process locale for the scope of the test; ASSERT stops the test if no
  // decimal-comma locale is available.
  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  char own[32];
  // Confirms the locale is in effect: plain snprintf and ostream output use a comma, and the
  // stream also groups thousands.
  std::snprintf(own, sizeof(own), "%f", 1.5);
  ASSERT_STREQ(own, "1,500000");  // the caller's own formatting follows its locale
  std::ostringstream ownStream;
  ownStream << 1234.5;
  ASSERT_EQ(ownStream.str(), "1.234,5");

  char text[32];
  // 23 is the length of "1.500000|-0.25|1.23e+03", counted without the terminator, as snprintf
  // counts.
  EXPECT_EQ(kvr::SnprintfC(text, sizeof(text), "%f|%g|%.2e", 1.5, -0.25, 1234.5), 23);
  EXPECT_STREQ(text, "1.500000|-0.25|1.23e+03");
  EXPECT_EQ(kvr::FormatC("%f\t%15f", 2.5, 10.0), "2.500000\t      10.000000");
  EXPECT_EQ(kvr::FormatC("%s", std::string(600, 'x').c_str()), std::string(600, 'x'));
  char* end = nullptr;
  const char* number = "2.75 rest";
  EXPECT_EQ(kvr::StrToFloatC(number, &end), 2.75f);
  // end points just past "2.75", 4 bytes in.
  EXPECT_EQ(end, number + 4);
  EXPECT_EQ(kvr::StrToDoubleC("-1.5e2", nullptr), -150.0);

  float v[3] = {0, 0, 0};
  EXPECT_TRUE(kvr::ParseFloatLine("1.5 -2.25 1e-1", v, 3));
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_EQ(v[1], -2.25f);
  EXPECT_EQ(v[2], 0.1f);
  // Commas are refused even though the locale uses them.
  EXPECT_FALSE(kvr::ParseFloatLine("1,5 -2,25 0,1", v, 3));
  EXPECT_FALSE(kvr::ParseLeadingFloats("1,5 x", v, 1));
  int n = 0;
  EXPECT_TRUE(kvr::ParseIntegerLine("1.000", n));  // a point, not a thousands separator
  EXPECT_EQ(n, 1);

  // The Scan readers also read numbers with a point: "1.234" read as an integer gives 1.
  std::istringstream in("2.5\n1.234\n");
  char buffer[64];
  float f = 0;
  int i = 0;
  EXPECT_TRUE(kvr::ScanFloat(in, buffer, 64, f));
  EXPECT_EQ(f, 2.5f);
  EXPECT_TRUE(kvr::ScanInteger(in, buffer, 64, i));
  EXPECT_EQ(i, 1);

  // The caller's locale is unchanged by any of these calls.
  std::snprintf(own, sizeof(own), "%f", 1.5);
  EXPECT_STREQ(own, "1,500000");
  // strtof still accepts a comma, which shows the process locale is still the decimal-comma one.
  EXPECT_EQ(std::strtof("1,5", nullptr), 1.5f);
}

TEST(TextUtils, NextContentLine) {
  char buffer[1024];
  std::string content;
  // Comment lines are skipped, the content comes back trimmed and without its trailing comment,
  // and at the end of the stream the call returns false with content emptied.
  std::istringstream in("# a\n  x y  # c\n# a\n");
  EXPECT_TRUE(kvr::NextContentLine(content, buffer, 1024, in));
  EXPECT_EQ(content, "x y");
  EXPECT_FALSE(kvr::NextContentLine(content, buffer, 1024, in));
  EXPECT_EQ(content, "");
}

TEST(TextUtils, FindStringFromStreamSearchesWholeLines) {
  char buffer[1024];
  {
    // The search matches a substring anywhere in a line, leaves that whole line in buffer and
    // moves the stream past it, so the earlier "5" is skipped and the next read gives 6.
    std::istringstream in("5\n# image size\n6\n");
    EXPECT_TRUE(kvr::FindStringFromStream(buffer, 1024, in, "size"));
    EXPECT_STREQ(buffer, "# image size");
    int v = 0;
    EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, v));
    EXPECT_EQ(v, 6);
  }
  {
    std::istringstream in("a\nb\n");
    // An empty pattern matches the first line.
    EXPECT_TRUE(kvr::FindStringFromStream(buffer, 1024, in, ""));
    EXPECT_STREQ(buffer, "a");
  }
  {
    std::istringstream in("Size\nsiz e\n");
    // The match is case-sensitive and needs the characters to be adjacent, so neither line
    // matches.
    EXPECT_FALSE(kvr::FindStringFromStream(buffer, 1024, in, "size"));
  }
}

TEST_F(TextUtilsFiles, SaveAndAppendWriteExactBytes) {
  const std::string p = Path("out.txt");
  // An empty string makes an empty file; later saves replace the contents, so "old text" is gone.
  EXPECT_TRUE(kvr::SaveString2File("", p));
  EXPECT_EQ(ReadAll(p), "");
  EXPECT_TRUE(kvr::SaveString2File("old text", p));
  EXPECT_TRUE(kvr::SaveString2File("x\r\ny", p));
  EXPECT_EQ(ReadAll(p), "x\r\ny");

  const std::string q = Path("app.txt");
  // Appending creates the file when it is missing.
  EXPECT_TRUE(kvr::SaveString2FileAppend("a", q));
  EXPECT_TRUE(kvr::SaveString2FileAppend("b", q));
  EXPECT_EQ(ReadAll(q), "ab");
}

TEST_F(TextUtilsFiles, SaveToMissingDirectoryFailsWithMessage) {
  const std::string p = Path("missing/out.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::SaveString2File("a", p));
  EXPECT_FALSE(kvr::SaveString2FileAppend("a", p));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each failing call writes one message with no line feed, so the two messages run together.
  EXPECT_EQ(err, "error: open file name " + p + " fail! " + "error: open file name " + p +
                     " fail! ");
}

TEST_F(TextUtilsFiles, WriteFailureIsReported) {
  // /dev/full opens but every write fails.
  std::ifstream probe("/dev/full");
  if (!probe.good()) GTEST_SKIP() << "/dev/full not available";
  ::testing::internal::CaptureStderr();
  // Only the "error: " prefix is checked, so the rest of the message may vary.
  EXPECT_FALSE(kvr::SaveString2File(std::string(1 << 16, 'x'), "/dev/full"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("error: ", 0), 0u);
}

TEST_F(TextUtilsFiles, ReadsFileStreamWithCrLfAndNoFinalLineFeed) {
  const std::string p = Path("in.txt");
  // CR LF line ends and no final line feed: the reads give 3 and 1, and a third call finds no
  // content and leaves c at -5.
  ASSERT_TRUE(kvr::SaveString2File("#dimension#\r\n3\r\n#one to one#\r\n1", p));
  std::ifstream in(p);
  char buffer[1024];
  int a = 0, b = 0, c = -5;
  EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, a));
  EXPECT_TRUE(kvr::ScanInteger(in, buffer, 1024, b));
  EXPECT_FALSE(kvr::ScanInteger(in, buffer, 1024, c));
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, -5);
}

}  // namespace
