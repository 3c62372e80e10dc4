#pragma once
// Numbers as text in the C form ("1.5", never "1,5"), whatever locale the
// process or the calling thread has taken. The library writes the numbers of
// its text files through these functions and reads through them the numbers
// of a command line and of the line parsers (kvr::ParseFloatLine and its kin
// in kvrTextUtils.h). The stream readers (kvr::ScanInteger, kvr::ScanFloat,
// the quaternion line of kvrImageInfo) read instead through a string stream
// imbued with the classic locale, to the same effect. The locale of the caller
// is left as it was (the C locale is taken by the calling thread for the
// duration of one call only).

#include <cstdarg>
#include <cstddef>
#include <string>

namespace kvr {

// snprintf / vsnprintf in the C locale: same arguments and result.
int VsnprintfC(char* buffer, std::size_t size, const char* format, va_list args);
int SnprintfC(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The whole formatted text, in the C locale.
std::string FormatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The C text of a value that reads back (StrToFloatC, StrToDoubleC) to that
// value itself, bit for bit: "%f" (six decimals) where six read back so,
// otherwise the fewest significant digits ("%.Ng", N at most 9 for a float,
// 17 for a double) that do. A value beyond the finite ones is written as
// "%f" writes it. The transformation files are written through these.
std::string ExactText(float value);
std::string ExactText(double value);

// strtof / strtod in the C locale: same arguments and result, errno included.
float StrToFloatC(const char* text, char** end);
double StrToDoubleC(const char* text, char** end);

}  // namespace kvr
