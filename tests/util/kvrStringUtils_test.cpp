/*
 * Checks the kvr string helpers against tables of inputs and expected results: in-place trimming
 * and case folding, the option and number tests on a command-line token, exact matching of an argv
 * entry, and whether a file name survives being pasted into a printed Python command line. Each
 * loop hands the helper a copy of the case's input, and for is_option and is_digital also checks
 * that the token is left as it was. The quoting test runs the interpreter named by KVR_PYTHON
 * through kvrtest::RunCommand, so that program must be present when the tests run.
 */
#include "kvrStringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrRunCommand.h"

namespace {

// One input with its expected result for trimming the left end, the right end and both ends.
struct TrimCase {
  std::string in, left, right, both;
};

TEST(StringUtils, TrimmingRemovesOnlyTheFiveWhiteSpaceBytes) {
  // The bytes trimmed are space, tab, CR, LF and vertical tab; form feed stays, runs of spaces
  // inside the text stay, and bytes outside ASCII are never removed.
  const std::vector<TrimCase> cases = {
      {" \t a b \r\n", "a b \r\n", " \t a b", "a b"},
      {"\v x\v", "x\v", "\v x", "x"},
      {"\fx\f", "\fx\f", "\fx\f", "\fx\f"},  // form feed is not trimmed
      {" \t\r\n\v", "", "", ""},
      {"", "", "", ""},
      {"a  b", "a  b", "a  b", "a  b"},
      {"\xC3\xA9 ", "\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Three separate copies, so each trim starts from the same input.
    std::string l = c.in, r = c.in, b = c.in;
    kvr::trim_left(l);
    kvr::trim_right(r);
    kvr::trim_both(b);
    EXPECT_EQ(l, c.left) << "[" << c.in << "]";
    EXPECT_EQ(r, c.right) << "[" << c.in << "]";
    EXPECT_EQ(b, c.both) << "[" << c.in << "]";
  }
}

TEST(StringUtils, CaseFoldingTouchesAsciiLettersOnly) {
  struct Case {
    std::string in, upper, lower;
  };
  // The second row marks the edges: '@', '[', '`' and '{' lie just outside the ASCII letter ranges
  // and must not change; bytes outside ASCII stay as they are in both directions.
  const std::vector<Case> cases = {
      {"NII.GZ", "NII.GZ", "nii.gz"},
      {"aZ09_@[`{", "AZ09_@[`{", "az09_@[`{"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string u = c.in, l = c.in;
    kvr::case_upper(u);
    kvr::case_lower(l);
    EXPECT_EQ(u, c.upper);
    EXPECT_EQ(l, c.lower);
    // The copying forms must give the same results as the in-place ones.
    EXPECT_EQ(kvr::str_get_uppercase(c.in), c.upper);
    EXPECT_EQ(kvr::str_get_lowercase(c.in), c.lower);
  }
}

TEST(StringUtils, IsOptionTable) {
  // A token is an option when, after its surrounding white space, it starts with '-' and what
  // follows does not read as a number: "-5", "-.5" and "-0.25" are negative numbers, while "-e"
  // and "-x5" are options. A lone "-" and "+v" are not options.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-v", true},     {" -v ", true},  {"-", false},      {"", false},
      {"v", false},     {"-5", false},   {"-.5", false},    {"-0.25", false},
      {"-e", true},     {"-x5", true},   {"--name", true},  {" \t-\n", false},
      {"+v", false},
  };
  for (const auto& c : cases) {
    std::string token = c.first;
    EXPECT_EQ(kvr::is_option(token), c.second) << "[" << c.first << "]";
    EXPECT_EQ(token, c.first);  // the caller's token is never changed
  }
}

TEST(StringUtils, IsDigitalTable) {
  // The rows fix the current results, including ones a reader may not expect: "nan", ".", "-", "+"
  // and "0x10" are accepted, while "inf", "0e5" and "1e-50" are refused. A change to is_digital
  // that flips any row changes what its callers accept.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"5abc", true},   {" 12", true},  {"-0.5", true},  {"0x10", true},  {"nan", true},
      {"1e-50", false}, {"1e39", false}, {"inf", false}, {"-inf", false},
      {"0", true},      {"00", true},   {"-0.0", true},  {"+0.", true},   {".", true},
      {"-", true},      {"+", true},    {" 0 ", true},
      {"0e5", false},   {"0.0.0", false}, {"+-0", false}, {"-+0", false},
      {"", false},      {"   ", false}, {"abc", false},
  };
  for (const auto& c : cases) {
    std::string token = c.first;
    EXPECT_EQ(kvr::is_digital(token), c.second) << "[" << c.first << "]";
    EXPECT_EQ(token, c.first);
  }
}

TEST(StringUtils, HaveOptionMatchesWholeEntriesIncludingProgramName) {
  // Writable char arrays, because argv is an array of non-const char pointers.
  char a0[] = "-h", a1[] = "-help", a2[] = "x";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_TRUE(kvr::HaveOption(3, argv, "-h"));     // index 0 takes part
  EXPECT_TRUE(kvr::HaveOption(3, argv, "x"));
  EXPECT_FALSE(kvr::HaveOption(2, argv, "x"));     // beyond argc
  EXPECT_FALSE(kvr::HaveOption(3, argv, "-hel"));  // no prefix matching
  EXPECT_FALSE(kvr::HaveOption(3, argv, "-H"));    // no case folding
  EXPECT_FALSE(kvr::HaveOption(0, argv, "-h"));
  // The only entry begins with "-h" but is longer, so a whole-entry match finds nothing.
  char* b[] = {a1, nullptr};
  EXPECT_FALSE(kvr::HaveOption(1, b, "-h"));
}

// The printed lines put a file name inside a Python string in single quotes,
// inside a shell's double quotes: python3 -c "...nib.load('NAME')...". A name
// taken as quotable comes out of the shell and Python as it went in; names
// that would not are left for the user to fill in.
TEST(StringUtils, QuotableNamesComeThroughAPrintedPythonLineUnchanged) {
  // Each name is placed between single quotes inside a shell's double quotes, the same way the
  // printed lines place it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"head.nii.gz", true},
      {"scans of 2024/t1 (copy) #2.nii.gz", true},
      {"o'brien.nii.gz", false},
      {"say \"hi\".nii.gz", false},
      {"$HOME.nii.gz", false},
      {"`date`.nii.gz", false},
      {"a\\nb.nii.gz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const kvrtest::CommandResult r = kvrtest::RunCommand(std::string(KVR_PYTHON) +
                                                         " -c \"import sys; sys.stdout.write('" + c.first + "')\"");
    // A name comes through only if the interpreter exits with 0 and writes back exactly the name.
    const bool comesThrough = r.status == 0 && r.output == c.first;
    EXPECT_EQ(kvr::QuotableInPrintedLine(c.first), c.second) << "[" << c.first << "]";
    // An accepted name must come through unchanged. A refused, non-empty name must really be
    // changed by the shell or Python, which shows the refusal is needed. The empty name comes
    // through as itself yet is refused, so neither check applies to it.
    if (c.second) {
      EXPECT_TRUE(comesThrough) << "[" << c.first << "] came out as [" << r.output << "]";
    } else if (!c.first.empty()) {
      EXPECT_FALSE(comesThrough) << "[" << c.first << "]";
    }
  }
}

}  // namespace
