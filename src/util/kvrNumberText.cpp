#include "kvrNumberText.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvr {

namespace {

// The C locale, made once for the life of the process (0 only when the
// system cannot make it, then the caller's locale is used).
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Takes the C locale for the calling thread while it lives.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(0)) {}
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

// Whether text reads back to value, bit for bit (-0 and 0 told apart).
bool ReadsBack(const std::string& text, float value) {
  const float back = StrToFloatC(text.c_str(), nullptr);
  return std::memcmp(&back, &value, sizeof(value)) == 0;
}

bool ReadsBack(const std::string& text, double value) {
  const double back = StrToDoubleC(text.c_str(), nullptr);
  return std::memcmp(&back, &value, sizeof(value)) == 0;
}

// "%f" where it reads back, else the fewest digits from 6 up to `most`: a
// value that some N <= 6 digits give back is given back by "%.6g" too (its
// trailing zeros dropped), so the search starts there.
template <class Real>
std::string Exact(Real value, int most) {
  const double v = static_cast<double>(value);
  std::string text = FormatC("%f", v);
  if (!std::isfinite(v) || ReadsBack(text, value)) return text;
  for (int digits = 6; digits <= most; ++digits) {
    text = FormatC("%.*g", digits, v);
    if (ReadsBack(text, value)) break;
  }
  return text;
}

}  // namespace

std::string ExactText(float value) { return Exact(value, 9); }

std::string ExactText(double value) { return Exact(value, 17); }

int VsnprintfC(char* buffer, std::size_t size, const char* format, va_list args) {
  CLocaleScope scope;
  return std::vsnprintf(buffer, size, format, args);
}

int SnprintfC(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = VsnprintfC(buffer, size, format, args);
  va_end(args);
  return n;
}

std::string FormatC(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = VsnprintfC(small, sizeof(small), format, args);
  va_end(args);
  std::string out;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    VsnprintfC(big.data(), big.size(), format, copy);
    out.assign(big.data(), static_cast<std::size_t>(n));
  }
  va_end(copy);
  return out;
}

float StrToFloatC(const char* text, char** end) {
  if (CLocale()) return strtof_l(text, end, CLocale());
  return std::strtof(text, end);
}

double StrToDoubleC(const char* text, char** end) {
  if (CLocale()) return strtod_l(text, end, CLocale());
  return std::strtod(text, end);
}

}  // namespace kvr
