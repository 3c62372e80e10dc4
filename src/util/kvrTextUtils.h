#pragma once
// Line-oriented reading and writing of the library's text files.
//
// A comment starts at the first '#' of a line (else the first '%', else the
// first '?') and runs to the end of the line. The content before it is
// trimmed; lines with empty content are skipped by every reader. Lines are
// read into a caller buffer of n bytes: a longer line yields its first n-1
// bytes and leaves the stream failed, so the next read reports the end.

#include <istream>
#include <string>
#include <vector>

namespace kvr {

// Split line into content (before the comment marker) and comment (the marker
// to the end). Nothing is trimmed.
void ParseStringLine(std::string& content, std::string& comment, const std::string& line);

// Read up to the next content line; its trimmed content goes into content.
// False when the stream ends or fails first.
bool NextContentLine(std::string& content, char* buffer, int n, std::istream& in);

// Read the first field of the next content line as an int / float / word
// (numbers in the C form whatever the process's locale). False (target
// untouched) when there is no further content line. A field that is not a
// number stores 0 and still gives true.
bool ScanInteger(std::istream& in, char* buffer, int n, int& value);
bool ScanFloat(std::istream& in, char* buffer, int n, float& value);
bool ScanString(std::istream& in, char* buffer, int n, char* word);

// Strict reading of number lines. A number is a plain decimal field: an
// optional sign, digits with at most one point, an optional exponent; its
// value must be finite in single precision ("nan", "inf", "0x1p3", "2,5" and
// "1e999" are no numbers). Fields are separated by white space. Numbers are
// read in the C form whatever the process's locale.

// Exactly `count` numbers make up content; values is set only on success.
bool ParseFloatLine(const std::string& content, float* values, int count);

// The first `count` fields of content are numbers; whatever follows them on
// the line is ignored. values is set only on success.
bool ParseLeadingFloats(const std::string& content, float* values, int count);

// Every field of content is a number; values is set only on success.
bool ParseFloatFields(const std::string& content, std::vector<float>& values);

// The first field of content is one whole number within the range of int:
// an optional sign and decimal digits, which may end in a point and zeros
// ("3.0" is 3; "3.5", "3e2" and words are refused). Whatever follows the
// first field is ignored. value is set only on success.
bool ParseIntegerLine(const std::string& content, int& value);

// The error line of a refused number line: names the file, the block and
// (the first 64 bytes of) the content, and the count of numbers expected.
void ReportNumberLine(const std::string& file, const std::string& block, const std::string& content,
                      const std::string& expected);

// Read lines until one contains keyword (case-sensitive, comments included);
// that line is left in buffer.
bool FindStringFromStream(char* buffer, int n, std::istream& in, const char* keyword);

// Write text exactly to the file, replacing it. The text is built under a
// temporary name beside the file and renamed onto it (with the active result
// file set's files when there is one, see kvrResultFileSet), so a failed write
// leaves the earlier file as it was. False with an "error: " line when the
// file cannot be opened or written.
bool SaveString2File(const std::string& text, const std::string& filename);
// Append text exactly to the file (created when missing) in one write. A
// folder or special file is refused with an "error: " line and never opened
// so as to wait (a FIFO); a write that fails part way is cut back so the file
// ends as it was. False with an "error: " line when the file cannot be opened
// or written.
bool SaveString2FileAppend(const std::string& text, const std::string& filename);

}  // namespace kvr
