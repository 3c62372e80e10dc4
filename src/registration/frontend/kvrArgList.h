#pragma once
// A read-only view of a command line for the option parsers of kvralign and
// of the generic registration front end: bounds-checked access to
// argv[0..argc-1], a mark per token that some pass consumed (for reporting
// tokens nobody recognised), the reader of an option's per-level value list,
// and the lenient number reading of the generic front end.

#include <iostream>
#include <string>
#include <vector>

#include "kvrRegistrationLimits.h"

class kvrArgList {
 public:
  // What a level list does with values past the record's last level.
  enum LevelOverflow {
    // An "error: " line; the list reader fails.
    REFUSE_OVERFLOW,
    // The values are consumed and ignored, with one "warning: " line per list.
    IGNORE_OVERFLOW
  };

  // A negative count is taken as 0; null entries read as empty tokens.
  kvrArgList(int argc, char** argv);

  int Count() const { return m_argc; }
  // Token i, or an empty string outside 0..Count()-1.
  std::string operator[](int i) const;
  // True when at least k tokens follow token i.
  bool Follow(int i, int k) const;
  // True when token i exists, is not the program name and is no option
  // (numbers such as -1 are values).
  bool IsValue(int i) const;
  // True when token j exists and is no option: the name (of a file, say) that
  // `option` takes. Otherwise false after the line
  // "error: option <option> needs <what>\n", which names the option found in
  // the name's place (", not the option -x").
  bool NameFollows(int j, const std::string& option, const std::string& what) const;
  // True when the `count` tokens that the option at token i takes follow it
  // (what they are is each parser's affair: names are checked by
  // NameFollows). Otherwise, the line being cut short, false after the line
  // "error: option -MI needs three values (the pdf type, the MI type and the
  // number of histogram bins), but the command line ends at: -MI 3\n" (`what`
  // is "three values (...)").
  bool CountFollows(int i, int count, const std::string& what) const;
  // CountFollows for `count` values, none of which may be an option: an option
  // in a value's place is a value left out, refused with "error: option -Reg
  // needs a value (the number of registration levels), not the option
  // -nmi\n" (a number such as -1 is a value).
  bool ValuesFollow(int i, int count, const std::string& what) const;
  // Marks tokens first..last as consumed (indices outside the list are skipped).
  void Use(int first, int last);
  bool Used(int i) const;

  // Reads the values that follow the list option at token i (every following
  // token up to the next option) into levels[count], levels[count+1], ...;
  // count grows with each stored value. read(option, token, out) converts one
  // token and returns false after its own "error: " line. Values past the last
  // level are handled by `overflow`. Returns the index of the last token
  // consumed, or -1 after an error line; a list with no value at all (the
  // line ending, or another option following) is refused with the line
  // "error: option -steps needs at least one value, one per level, but ...".
  // Each value stored is noted for WarnLevelValuesNotUsed, under the option
  // as written.
  template <class T, class Read>
  int ReadLevelList(int i, T (&levels)[kvr::REG_MAX_LEVELS], int& count, Read read, LevelOverflow overflow);

  // Notes that `option` set level `level` (0 first) to tokens first..last as
  // written (one value of a list, the three or four of one "-sub").
  void NoteLevelValue(const std::string& option, int level, int first, int last);
  // Once the number of levels the run has is known: for each option that set
  // levels beyond it, one line "warning: option -steps gives values for 5
  // levels, but the run has 4 (-Reg 4); not used: 50" naming the values past
  // the last level as written (levels apart by ", "); the options in the order
  // of the command line, "-Reg 1 by default" without a "-Reg".
  void WarnLevelValuesNotUsed(int levels) const;

  // ---- lenient numbers (atoi / atof rules) ------------------------------------
  // Leading blanks, an optional sign and the digits that follow; no digits give
  // 0. Values beyond the int range saturate to -INT_MAX or INT_MAX (the range
  // is kept symmetric so that a count may be negated safely).
  static int ToInt(const std::string& token);
  // The longest prefix that reads as a real number (as atof); none gives 0,
  // and so does "nan". Infinite or overflowing values saturate to the largest
  // finite double of their sign.
  static double ToReal(const std::string& token);
  // ToReal saturated to the float range.
  static float ToFloat(const std::string& token);
  // A real number saturated to the float range (NaN gives 0).
  static float SaturateToFloat(double value);
  // A real number truncated toward zero and saturated like ToInt (NaN gives 0).
  static int SaturateToInt(double value);

 private:
  struct LevelValue {
    std::string option;
    int level;
    int token;  // where the value stands in the command line
    std::string text;
  };

  int m_argc;
  char** m_argv;
  std::vector<bool> m_used;
  std::vector<LevelValue> m_levelValues;
};

template <class T, class Read>
int kvrArgList::ReadLevelList(int i, T (&levels)[kvr::REG_MAX_LEVELS], int& count, Read read,
                              LevelOverflow overflow) {
  const std::string option = (*this)[i];
  if (count < 0) count = 0;
  if (!IsValue(i + 1)) {
    std::cerr << "error: option " << option << " needs at least one value, one per level, but ";
    if (i + 1 < m_argc)
      std::cerr << "the option " << (*this)[i + 1] << " follows it\n";
    else
      std::cerr << "the command line ends there\n";
    return -1;
  }
  bool ignored = false;
  int j = i + 1;
  for (; IsValue(j); ++j) {
    if (count >= kvr::REG_MAX_LEVELS) {
      if (overflow == REFUSE_OVERFLOW) {
        std::cerr << "error: option " << option << " takes at most " << kvr::REG_MAX_LEVELS << " level values\n";
        return -1;
      }
      ignored = true;
      continue;
    }
    T v{};
    if (!read(option, (*this)[j], v)) return -1;
    NoteLevelValue(option, count, j, j);
    levels[count++] = v;
  }
  if (ignored)
    std::cerr << "warning: option " << option << ": values past level " << kvr::REG_MAX_LEVELS
              << " are ignored\n";
  return j - 1;
}
