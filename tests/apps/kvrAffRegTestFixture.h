#pragma once
// Shared set-up of the in-process kvralign tests: a fresh registration record
// per test and the option parser run on it with its output captured.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvrAffRegDriver.h"
#include "kvrAffRegOptions.h"
#include "kvrConsole.h"
#include "kvrMetricContainer.h"
#include "kvrRegistrationStruct.h"

namespace kvralign_test {

// What one run of the option parser returned and printed.
struct Parsed {
  int result = 99;
  std::string out;
  std::string err;
};

class AffRegRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glbVerboseOutput = 1;
    reg.reset(new kvrRegistrationStruct());
    AffRegInitRegistrationRecord(*reg);
  }
  void TearDown() override { glbVerboseOutput = 1; }

  // Runs the option parser on the full argument list (program name first).
  Parsed RunParser(std::vector<std::string> all) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Parsed p;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    p.result = AffRegOptMetricArgumentReadin1(static_cast<int>(all.size()), argv.data(), *reg);
    p.err = ::testing::internal::GetCapturedStderr();
    p.out = ::testing::internal::GetCapturedStdout();
    return p;
  }

  kvrMetricContainer* Container() const { return static_cast<kvrMetricContainer*>(reg->pMetricContainer); }

  std::unique_ptr<kvrRegistrationStruct> reg;
};

}  // namespace kvralign_test
