#pragma once
// The generic front end run in-process on "prog" followed by the arguments,
// with its status and captured standard output and error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrRegOption.h"

namespace regtest {

struct Outcome {
  int status;
  std::string out, err;
};

// `quiet`: verbosity 0 during the run (restored afterwards).
inline Outcome RunRegOption(std::vector<std::string> args, bool quiet = false) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int verbosity = glbVerboseOutput;
  if (quiet) glbVerboseOutput = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.status = kvr::reg_option(static_cast<int>(args.size()), argv.data());
  o.err = ::testing::internal::GetCapturedStderr();
  o.out = ::testing::internal::GetCapturedStdout();
  glbVerboseOutput = verbosity;
  return o;
}

}  // namespace regtest
