#include "kvrTextUtils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

#include "kvrFileUtils.h"
#include "kvrNumberText.h"
#include "kvrResultFileSet.h"
#include "kvrStringUtils.h"

namespace kvr {

void ParseStringLine(std::string& content, std::string& comment, const std::string& line) {
  comment.clear();
  std::size_t p = line.find('#');
  if (p == std::string::npos) p = line.find('%');
  if (p == std::string::npos) p = line.find('?');
  if (p == std::string::npos) {
    content = line;
  } else {
    comment = line.substr(p);
    content = line.substr(0, p);
  }
}

namespace {

// Read lines until one has non-empty trimmed content (left in content).
bool ReadContentLine(std::string& content, char* buffer, int n, std::istream& in) {
  if (buffer == nullptr || n < 1) return false;
  std::string comment;
  while (in.good()) {
    buffer[0] = '\0';
    in.getline(buffer, n);
    ParseStringLine(content, comment, std::string(buffer));
    trim_both(content);
    if (!content.empty()) return true;
  }
  return false;
}

}  // namespace

bool NextContentLine(std::string& content, char* buffer, int n, std::istream& in) {
  return ReadContentLine(content, buffer, n, in);
}

bool ScanInteger(std::istream& in, char* buffer, int n, int& value) {
  std::string content;
  if (!ReadContentLine(content, buffer, n, in)) return false;
  std::istringstream ss(content);
  ss.imbue(std::locale::classic());
  ss >> value;
  return true;
}

bool ScanFloat(std::istream& in, char* buffer, int n, float& value) {
  std::string content;
  if (!ReadContentLine(content, buffer, n, in)) return false;
  std::istringstream ss(content);
  ss.imbue(std::locale::classic());
  ss >> value;
  return true;
}

bool ScanString(std::istream& in, char* buffer, int n, char* word) {
  std::string content;
  if (!ReadContentLine(content, buffer, n, in)) return false;
  std::istringstream ss(content);
  std::string w;
  ss >> w;
  // The word comes from a line of at most n-1 bytes, so it fits in n bytes.
  const std::size_t len = w.size() < static_cast<std::size_t>(n) ? w.size() : n - 1;
  std::memcpy(word, w.data(), len);
  word[len] = '\0';
  return true;
}

namespace {

// The end of the plain decimal number starting at p (p itself when none does).
const char* NumberEnd(const char* p) {
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  int digits = 0;
  while (*q >= '0' && *q <= '9') ++q, ++digits;
  if (*q == '.') {
    ++q;
    while (*q >= '0' && *q <= '9') ++q, ++digits;
  }
  if (digits == 0) return p;
  if (*q == 'e' || *q == 'E') {
    const char* e = q + 1;
    if (*e == '+' || *e == '-') ++e;
    if (*e >= '0' && *e <= '9') {
      while (*e >= '0' && *e <= '9') ++e;
      q = e;
    }
  }
  return q;
}

bool IsFieldSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Parses the fields of content into values (appended), at most `most` of
// them: false at the first field that is not a finite number. Fields after
// the first `most` are ignored when restIgnored, else they refuse the line.
bool ParseFields(const std::string& content, std::vector<float>& values, std::size_t most, bool restIgnored) {
  const char* p = content.c_str();
  const char* const end = p + content.size();
  while (true) {
    while (p < end && IsFieldSeparator(*p)) ++p;
    if (p >= end) return true;
    if (values.size() >= most) return restIgnored;
    const char* q = NumberEnd(p);
    if (q == p || (q < end && !IsFieldSeparator(*q))) return false;
    // The field is a plain decimal ending at a separator or the end of the
    // text, so the parser stops exactly at q.
    char* stop = nullptr;
    const float v = StrToFloatC(p, &stop);
    if (stop != q || !std::isfinite(v)) return false;
    values.push_back(v);
    p = q;
  }
}

bool CopyOut(const std::vector<float>& v, float* values, int count) {
  if (v.size() != static_cast<std::size_t>(count)) return false;
  for (int i = 0; i < count; ++i) values[i] = v[static_cast<std::size_t>(i)];
  return true;
}

}  // namespace

bool ParseFloatLine(const std::string& content, float* values, int count) {
  std::vector<float> v;
  return count >= 0 && ParseFields(content, v, static_cast<std::size_t>(count), false) && CopyOut(v, values, count);
}

bool ParseLeadingFloats(const std::string& content, float* values, int count) {
  std::vector<float> v;
  return count >= 0 && ParseFields(content, v, static_cast<std::size_t>(count), true) && CopyOut(v, values, count);
}

bool ParseFloatFields(const std::string& content, std::vector<float>& values) {
  std::vector<float> v;
  if (!ParseFields(content, v, content.size(), false)) return false;
  values.swap(v);
  return true;
}

bool ParseIntegerLine(const std::string& content, int& value) {
  const char* p = content.c_str();
  const char* const end = p + content.size();
  while (p < end && IsFieldSeparator(*p)) ++p;
  const char* q = p;
  while (q < end && !IsFieldSeparator(*q)) ++q;
  // The field [p, q): sign, digits, and at most a point followed by zeros.
  const char* d = (p < q && (*p == '+' || *p == '-')) ? p + 1 : p;
  const char* e = d;
  while (e < q && *e >= '0' && *e <= '9') ++e;
  if (e == d) return false;
  if (e < q && *e == '.') {
    const char* z = e + 1;
    while (z < q && *z == '0') ++z;
    if (z != q) return false;
  } else if (e != q) {
    return false;
  }
  // Leading zeros do not count towards the range.
  while (d + 1 < e && *d == '0') ++d;
  if (e - d > 10) return false;
  long long v = 0;
  for (const char* c = d; c < e; ++c) v = v * 10 + (*c - '0');
  if (*p == '-') v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

void ReportNumberLine(const std::string& file, const std::string& block, const std::string& content,
                      const std::string& expected) {
  std::cerr << "error: " << file << ": " << block << ": \"" << content.substr(0, 64) << "\" is not " << expected
            << "\n";
}

bool FindStringFromStream(char* buffer, int n, std::istream& in, const char* keyword) {
  if (buffer == nullptr || n < 1) return false;
  const char* key = keyword ? keyword : "";
  while (in.good()) {
    buffer[0] = '\0';
    in.getline(buffer, n);
    if (std::strstr(buffer, key) != nullptr) return true;
  }
  return false;
}

bool SaveString2File(const std::string& text, const std::string& filename) {
  // Built beside the file and renamed onto it (by the active result file set
  // with the rest of its result), so that a failed write leaves the earlier
  // file as it was.
  std::string temporary = TemporaryNameBeside(filename, ".txt");
  if (temporary.empty()) temporary = filename;
  std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) {
    std::cerr << "error: open file name " << filename << " fail! ";
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (out.fail() || !kvrResultFileSet::Place(temporary, filename)) {
    if (temporary != filename) std::remove(temporary.c_str());
    std::cerr << "error: write file name " << filename << " fail!\n";
    return false;
  }
  return true;
}

bool SaveString2FileAppend(const std::string& text, const std::string& filename) {
  switch (AppendToRegularFile(filename, text)) {
    case AppendOutcome::kAppended:
      return true;
    case AppendOutcome::kNotRegular:
      std::cerr << "error: " << filename << " is not a regular file\n";
      return false;
    case AppendOutcome::kCannotOpen:
      std::cerr << "error: open file name " << filename << " fail! ";
      return false;
    case AppendOutcome::kProtected:
    case AppendOutcome::kCannotWrite:
      break;
  }
  std::cerr << "error: write file name " << filename << " fail!\n";
  return false;
}

}  // namespace kvr
