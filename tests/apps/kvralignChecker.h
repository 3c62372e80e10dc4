#pragma once
// The independent checker of registration results (kvralign_check.py, run with
// nibabel and numpy): mean distance to a known map, grid checks.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvralign_test {

// Runs the independent checker script; returns its standard output.
inline std::string RunChecker(const std::vector<std::string>& args) {
  std::string cmd = std::string(KVR_PYTHON) + " '" + std::string(KVR_SOURCE_DIR) + "/tests/apps/kvralign_check.py'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The checker's mean distance, or a large value when it printed none.
inline double MeanDistance(const std::vector<std::string>& args, std::string* raw = nullptr) {
  const std::string out = RunChecker(args);
  if (raw != nullptr) *raw = out;
  char* end = nullptr;
  const double d = std::strtod(out.c_str(), &end);
  return end == out.c_str() ? 1e9 : d;
}

}  // namespace kvralign_test
