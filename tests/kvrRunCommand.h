#pragma once
// Runs a shell command line for the tests that drive built programs and tools:
// its exit status and what it wrote to standard output and error, together.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kvrtest {

struct CommandResult {
  int status = -1;  // the exit status; -1 when the command did not exit normally
  std::string output;
};

// Single quotes for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline CommandResult RunCommand(const std::string& commandLine) {
  CommandResult r;
  FILE* p = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), p)) > 0;) r.output.append(buffer, n);
  const int status = ::pclose(p);
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace kvrtest
