// The digits values are written in: every value reads back bit for bit, in
// any locale, and a value six decimals hold keeps the "%f" form.

#include "kvrNumberText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kvrDecimalCommaLocale.h"

namespace {

// Reads the text back with the locale-independent parsers and fails unless the whole string is
// consumed.
template <class Real>
Real ReadBack(const std::string& text);
template <>
float ReadBack<float>(const std::string& text) {
  char* end = nullptr;
  const float v = kvr::StrToFloatC(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  return v;
}
template <>
double ReadBack<double>(const std::string& text) {
  char* end = nullptr;
  const double v = kvr::StrToDoubleC(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  return v;
}

// The value must come back with the same bits, so memcmp tells -0.0 from 0.0, and the text must
// hold no comma even under a decimal-comma locale.
template <class Real>
void ExpectReadsBack(Real value) {
  const std::string text = kvr::ExactText(value);
  SCOPED_TRACE(text);
  const Real back = ReadBack<Real>(text);
  // Seventeen significant digits show the exact value when the round trip fails.
  EXPECT_EQ(std::memcmp(&back, &value, sizeof(value)), 0) << kvr::FormatC("%.17g", static_cast<double>(value));
  EXPECT_EQ(text.find(','), std::string::npos);
}

// The values include ones six decimals cannot hold, extremes, subnormals and negative zero.
const float kFloats[] = {1.0f / 3.0f, 1e-7f,   -0.1f,       0.1f,       2.0f / 3.0f,     1e-30f, -1e-7f,
                         13.2009277f, 1.0000001f, 0.99999994f, 16777215.0f, 3.4028235e38f, FLT_MIN, FLT_TRUE_MIN,
                         -0.0f,       123456.79f, 7.0000005f};
const double kDoubles[] = {1.0 / 3.0, 1e-7, -0.1, 0.1 + 0.2, 1.0 + DBL_EPSILON, 1e300, DBL_MIN, 5e-324,
                           -0.0,      13.200927734375123, 9007199254740993.0, 1e-300 / 3.0};

TEST(ExactText, EveryValueReadsBackBitForBitInAnyLocale) {
  for (const float v : kFloats) ExpectReadsBack(v);
  for (const double v : kDoubles) ExpectReadsBack(v);
  // The second pass repeats every value with the process locale switched to one that writes a
  // decimal comma.
  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  for (const float v : kFloats) ExpectReadsBack(v);
  for (const double v : kDoubles) ExpectReadsBack(v);
}

TEST(ExactText, SixDecimalsWhereTheyHoldTheValueOtherwiseTheFewestDigitsThatDo) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.5f, "0.500000"},         {-12.125f, "-12.125000"},       {0.0f, "0.000000"},
               {-0.1f, "-0.100000"},        {1234.5677f, "1234.567749"},     {1.0f / 3.0f, "0.33333334"},
               {1e-7f, "1e-07"},            {2.5e-8f, "2.5e-08"},            {std::numeric_limits<float>::infinity(), "inf"}};
  // 1234.5677f keeps "%f" as "1234.567749" because that text reads back to the same float; 1/3
  // needs "0.33333334", and 1e-7 would be "0.000000" under six decimals, so the fewest digits that
  // hold it are used.
  for (const Case& c : cases) EXPECT_EQ(kvr::ExactText(c.value), c.text) << c.text;
  // A double's one third needs sixteen digits, while 0.25 is held by six decimals.
  EXPECT_EQ(kvr::ExactText(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(kvr::ExactText(0.25), "0.250000");
}

}  // namespace
