// The generic front end's -MI option keeps each of its pdf types as given
// (type 3, the B-spline window on the source's intensities only, is not type
// 1), and its help names the three.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricMIConstraint.h"
#include "kvrRegOption.h"
#include "kvrRegOptionParsers.h"
#include "kvrRegistrationStruct.h"

namespace {

// Runs all six pairs of pdf type (1 to 3) and MI type (1 or 2) through the -MI parser, each on a
// fresh record, and checks each value and the 40 bins come back exactly as given.
TEST(RegMetricArg, MiKeepsEachPdfType) {
  // Verbosity is set to 0 for both loops and put back after them, so ordinary parser output stays
  // out of the captured error stream.
  const int verbosity = glbVerboseOutput;
  glbVerboseOutput = 0;
  for (const int pdf : {1, 2, 3}) {
    for (const int type : {1, 2}) {
      SCOPED_TRACE("pdf " + std::to_string(pdf) + ", type " + std::to_string(type));
      std::unique_ptr<kvrRegistrationStruct> record(new kvrRegistrationStruct());
      record->InitRegistrationStruct();
      record->iDimension = 2;
      record->iNoOfRegistrations = 1;
      record->pMetricContainer = new kvrMetricMIConstraint();
      std::vector<std::string> tokens = {"reg_option", "-MI", std::to_string(pdf), std::to_string(type), "40"};
      std::vector<char*> argv;
      // Each argv entry points into a string in tokens, so tokens must outlive the call; the
      // trailing null matches a C main's argv.
      for (std::string& t : tokens) argv.push_back(&t[0]);
      argv.push_back(nullptr);
      ::testing::internal::CaptureStderr();
      // Status 0 with nothing written to stderr shows the type was accepted without any warning.
      EXPECT_EQ(kvr::RegMetricArg(static_cast<int>(tokens.size()), argv.data(), *record, record->pMetricContainer), 0);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      const auto* mi = dynamic_cast<const kvrMetricMIBase*>(record->pMetricContainer);
      ASSERT_NE(mi, nullptr);
      EXPECT_EQ(mi->GetPDFType(), pdf);
      EXPECT_EQ(mi->GetMIType(), type);
      EXPECT_EQ(mi->GetNumberOfHistogramBins(), 40);
    }
  }
  glbVerboseOutput = verbosity;
}

TEST(RegHELP, NamesEachPdfType) {
  ::testing::internal::CaptureStdout();
  kvr::RegHELP();
  const std::string help = ::testing::internal::GetCapturedStdout();
  // The failure message prints the whole help text alongside the line it lacks.
  for (const char* line : {"pdf: [1] = PDFType_ParzenWindow_BSpline", "2  = classical binning PDFType_Histogram",
                           "3  = B-spline Parzen window on the source's intensities, plain bins on the target's"})
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
}

}  // namespace
