/*
 * Trims ASCII white space, folds ASCII case and classifies command-line tokens as options or
 * numbers for the programs' argument handling.
 */
#include "kvrStringUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "kvrNumberText.h"

namespace kvr {

bool is_trim_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v';
}

void trim_left(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && is_trim_char(s[i])) ++i;
  s.erase(0, i);
}

void trim_right(std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && is_trim_char(s[n - 1])) --n;
  s.resize(n);
}

void trim_both(std::string& s) {
  trim_right(s);
  trim_left(s);
}

void case_upper(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

void case_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

std::string str_get_lowercase(std::string s) {
  case_lower(s);
  return s;
}

std::string str_get_uppercase(std::string s) {
  case_upper(s);
  return s;
}

bool is_option(std::string token) {
  trim_both(token);
  if (token.size() < 2) return false;
  if (token[0] != '-') return false;
  // A digit or point after the dash makes a negative number such as "-5" or "-.5", not an option.
  if (token[1] >= '0' && token[1] <= '9') return false;
  if (token[1] == '.') return false;
  return true;
}

bool is_digital(std::string token) {
  const float v = static_cast<float>(StrToDoubleC(token.c_str(), nullptr));
  const float inf = std::numeric_limits<float>::infinity();
  // NaN passes here because it compares unequal to zero. Text like "abc" parses as 0 and falls
  // through to the zero check.
  if (v != 0.0f && v != inf && v != -inf) return true;
  trim_both(token);
  if (token.empty()) return false;
  // Only a leading sign and the first point become '0', so "-0.0" turns into "0000" and passes,
  // while "0.0.0" keeps a point and fails.
  if (token[0] == '+') token[0] = '0';
  if (token[0] == '-') token[0] = '0';
  const std::size_t dot = token.find('.');
  if (dot != std::string::npos) token[dot] = '0';
  for (char c : token)
    if (c != '0') return false;
  return true;
}

bool HaveOption(int argc, char** argv, const std::string& option) {
  if (argv == nullptr) return false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] != nullptr && std::strcmp(argv[i], option.c_str()) == 0) return true;
  return false;
}

bool QuotableInPrintedLine(const std::string& name) {
  return !name.empty() && name.find_first_of("'\"\\$`!") == std::string::npos;
}

}  // namespace kvr
