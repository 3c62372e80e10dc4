#pragma once
// Helpers of the kvralign tests: sample paths, scratch directories, running the
// built program and reading what it wrote.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/kvrImageFileTestUtils.h"
#include "kvralignChecker.h"

namespace kvralign_test {

inline std::string Data(const std::string& relative) { return std::string(KVR_DATA_DIR) + "/" + relative; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Names of the entries of a directory (without "." and "..").
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  const std::string cmd = "ls -A '" + dir + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) names.push_back(s);
  }
  ::pclose(p);
  return names;
}

// A fresh directory of its own under the test temporary directory.
using ScratchDir = kvrtest::ScratchDir;

struct RunResult {
  int status = -1000;  // the exit status as the shell sees it (0..255); -1000 when it did not exit
  std::string out;
  std::string err;
};

// Runs the built kvralign with the arguments in the working directory `cwd`.
inline RunResult RunKvralign(const std::vector<std::string>& args, const std::string& cwd) {
  RunResult r;
  const std::string outName = cwd + "/.kvralign_stdout";
  const std::string errName = cwd + "/.kvralign_stderr";
  std::vector<std::string> all{KVRALIGN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // Spawned rather than forked: a fork copies the page tables of this
  // sanitised process (its shadow memory with them) for every run.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int wstatus = 0;
  if (spawned != 0)
    r.status = 127;  // as a child that could not open its files, enter `cwd` or start the program
  else if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  r.out = ReadFile(outName);
  r.err = ReadFile(errName);
  std::remove(outName.c_str());
  std::remove(errName.c_str());
  // No run says an error and succeeds.
  if (r.status == 0) {
    EXPECT_TRUE(r.err.rfind("error: ", 0) != 0 && r.err.find("\nerror: ") == std::string::npos) << r.err;
  }
  return r;
}

}  // namespace kvralign_test
