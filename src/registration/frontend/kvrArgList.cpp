/*
 * Wraps argc/argv for the option parsers. It gives bounds-checked token access and checks that an
 * option's values follow it, printing an "error: " line when they don't. It marks consumed tokens
 * and offers lenient, saturating number conversion. Per-level values are recorded with
 * NoteLevelValue (ReadLevelList calls it for each stored value) and are reported only later by
 * WarnLevelValuesNotUsed, once the run's level count is known.
 */
#include "kvrArgList.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "kvrNumberText.h"
#include "kvrStringUtils.h"

// m_used is sized from the clamped count; Used checks m_argc, so a null argv that zeroes the count
// stays consistent.
kvrArgList::kvrArgList(int argc, char** argv)
    : m_argc(argc < 0 ? 0 : argc), m_argv(argv), m_used(static_cast<std::size_t>(m_argc), false) {
  if (m_argv == nullptr) m_argc = 0;
}

std::string kvrArgList::operator[](int i) const {
  return (i >= 0 && i < m_argc && m_argv[i] != nullptr) ? std::string(m_argv[i]) : std::string();
}

bool kvrArgList::Follow(int i, int k) const {
  // Summed in long long so that i + k cannot overflow near INT_MAX.
  return static_cast<long long>(i) + static_cast<long long>(k) < static_cast<long long>(m_argc);
}

// Index 0 is excluded as the program name.
bool kvrArgList::IsValue(int i) const { return i > 0 && i < m_argc && !kvr::is_option((*this)[i]); }

bool kvrArgList::NameFollows(int j, const std::string& option, const std::string& what) const {
  if (IsValue(j)) return true;
  std::cerr << "error: option " << option << " needs " << what;
  if (j > 0 && j < m_argc) std::cerr << ", not the option " << (*this)[j];
  std::cerr << "\n";
  return false;
}

bool kvrArgList::CountFollows(int i, int count, const std::string& what) const {
  if (Follow(i, count)) return true;
  std::cerr << "error: option " << (*this)[i] << " needs " << what << ", but the command line ends at:";
  for (int j = i; j < m_argc; ++j) std::cerr << " " << (*this)[j];
  std::cerr << "\n";
  return false;
}

bool kvrArgList::ValuesFollow(int i, int count, const std::string& what) const {
  if (!CountFollows(i, count, what)) return false;
  // An option in a value's place is a value left out ("-Reg -nmi"): read as
  // a number it would be 0, and it would still be taken as an option too.
  for (int j = i + 1; j <= i + count; ++j) {
    if (IsValue(j)) continue;
    std::cerr << "error: option " << (*this)[i] << " needs " << what << ", not the option " << (*this)[j] << "\n";
    return false;
  }
  return true;
}

void kvrArgList::Use(int first, int last) {
  // A negative first starts at 0; last is cut at the end of the line.
  for (int i = first < 0 ? 0 : first; i <= last && i < m_argc; ++i) m_used[static_cast<std::size_t>(i)] = true;
}

bool kvrArgList::Used(int i) const { return i >= 0 && i < m_argc && m_used[static_cast<std::size_t>(i)]; }

void kvrArgList::NoteLevelValue(const std::string& option, int level, int first, int last) {
  std::string text;
  // Joins the tokens with single spaces, so "-sub 2 2 1" noted from 2 to 4 gives "2 2 1".
  for (int i = first; i <= last; ++i) text += (i > first ? " " : "") + (*this)[i];
  m_levelValues.push_back(LevelValue{option, level, first, text});
}

void kvrArgList::WarnLevelValuesNotUsed(int levels) const {
  // The options in the order their first value past the run's levels stands.
  std::vector<std::pair<int, std::string>> first;
  // For each option, keeps the smallest token index among its values past the last level, so the
  // sort below gives the command-line order.
  for (const LevelValue& v : m_levelValues) {
    if (v.level < levels) continue;
    const auto known = std::find_if(first.begin(), first.end(), [&](const auto& f) { return f.second == v.option; });
    if (known == first.end())
      first.emplace_back(v.token, v.option);
    else
      known->first = std::min(known->first, v.token);
  }
  if (first.empty()) return;
  std::sort(first.begin(), first.end());
  std::string given;
  // The last "-Reg" with a following token wins.
  for (int i = 1; i + 1 < m_argc; ++i)
    if ((*this)[i] == "-Reg") given = (*this)[i + 1];
  // With 4 levels and no "-Reg" this reads "-Reg 4 by default".
  const std::string reg = given.empty() ? "-Reg " + std::to_string(levels) + " by default" : "-Reg " + given;
  for (const auto& f : first) {
    const std::string& option = f.second;
    // An option's values are noted as its pass reads them, in the line's order.
    int set = 0;
    std::string unused;
    for (const LevelValue& v : m_levelValues) {
      if (v.option != option) continue;
      // set is the highest level noted plus one: "-steps 100 80 60 40 50" with 4 levels gives set
      // 5 and unused "50".
      set = std::max(set, v.level + 1);
      if (v.level >= levels) unused += (unused.empty() ? "" : ", ") + v.text;
    }
    std::cerr << "warning: option " << option << " gives values for " << set << (set == 1 ? " level" : " levels")
              << ", but the run has " << levels << " (" << reg << "); not used: " << unused << "\n";
  }
}

int kvrArgList::ToInt(const std::string& token) {
  // strtoll saturates at the long long range, which is then clamped symmetrically: "3000000000"
  // gives INT_MAX and "-2147483648" gives -INT_MAX.
  const long long v = std::strtoll(token.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < -INT_MAX) return -INT_MAX;
  return static_cast<int>(v);
}

double kvrArgList::ToReal(const std::string& token) {
  const double v = kvr::StrToDoubleC(token.c_str(), nullptr);
  if (std::isnan(v)) return 0.0;
  // For example, "1e999" overflows to infinity and becomes DBL_MAX.
  if (std::isinf(v)) return v > 0 ? DBL_MAX : -DBL_MAX;
  return v;
}

float kvrArgList::ToFloat(const std::string& token) { return SaturateToFloat(ToReal(token)); }

float kvrArgList::SaturateToFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

int kvrArgList::SaturateToInt(double value) {
  if (std::isnan(value)) return 0;
  // The comparison is done in double, so 2147483647.5 gives INT_MAX; inside the range the cast
  // truncates, so -3.7 gives -3.
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= -static_cast<double>(INT_MAX)) return -INT_MAX;
  return static_cast<int>(value);
}
