#pragma once
// Replaying the saved inputs of a fuzz target (fuzz/corpus/<target>) through
// the body its libFuzzer program runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "kvrConsole.h"

namespace kvrtest {

// The saved inputs of a fuzz target: the files of fuzz/corpus/<target> whose
// names do not start with '.', sorted by path.
inline std::vector<std::string> CorpusFiles(const std::string& target) {
  const std::string dir = std::string(KVR_SOURCE_DIR) + "/fuzz/corpus/" + target;
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') files.push_back(dir + "/" + name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs body on the bytes of every saved input of target, quietly (verbosity 0,
// standard error captured, and standard output too when captureStdout is set);
// the target must have saved inputs and body must accept each of them.
template <class Body>
void ReplayCorpus(const std::string& target, Body body, bool captureStdout) {
  struct Quiet {
    int verbosity = glbVerboseOutput;
    Quiet() { glbVerboseOutput = 0; }
    ~Quiet() { glbVerboseOutput = verbosity; }
  } quiet;
  const std::vector<std::string> files = CorpusFiles(target);
  ASSERT_FALSE(files.empty()) << "no saved inputs for " << target;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (captureStdout) ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = body(bytes.data(), bytes.size());
    ::testing::internal::GetCapturedStderr();
    if (captureStdout) ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << f;
  }
}

}  // namespace kvrtest
