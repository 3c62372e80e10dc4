#include "kvrTextUtils.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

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
  ss >> value;
  return true;
}

bool ScanFloat(std::istream& in, char* buffer, int n, float& value) {
  std::string content;
  if (!ReadContentLine(content, buffer, n, in)) return false;
  std::istringstream ss(content);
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

namespace {

bool WriteText(const std::string& text, const std::string& filename, std::ios::openmode mode) {
  std::ofstream out(filename, mode);
  if (!out.is_open()) {
    std::cerr << "error: open file name " << filename << " fail! ";
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (out.fail()) {
    std::cerr << "error: write file name " << filename << " fail!\n";
    return false;
  }
  return true;
}

}  // namespace

bool SaveString2File(const std::string& text, const std::string& filename) {
  return WriteText(text, filename, std::ios::out | std::ios::trunc | std::ios::binary);
}

bool SaveString2FileAppend(const std::string& text, const std::string& filename) {
  return WriteText(text, filename, std::ios::out | std::ios::app | std::ios::binary);
}

}  // namespace kvr
