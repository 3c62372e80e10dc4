// Hostile command lines through the generic front end, in-process, on the
// small images the front end's fuzz target writes: each ends with its status
// and "error: " line, leaves readable results on success and no result file on
// failure, and none of them trips the sanitizers.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../../../fuzz/kvrFuzzRegOptionBody.h"
#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrRegOption.h"
#include "kvrRegOptionRun.h"
#include "kvrRegResultChecks.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"

namespace {

std::string In(const std::string& name) { return kvrfuzz::WorkDir() + "/" + name; }

using regtest::Outcome;

Outcome RunRegOption(std::vector<std::string> args) { return regtest::RunRegOption(std::move(args), true); }

TEST(RegOptionInputs, ExtremeValuesEndWithAStatusAndSoundFiles) {
  ASSERT_TRUE(kvrfuzz::RegOptionInputsReady());
  const std::string out = In("inputs_out");
  const std::vector<std::string> pair = {"-target", In("t.nii"), "-source", In("s.nii.gz"), "-Reg", "1",
                                         "-steps",  "2",         "-o",      out};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the pair, the short schedule and "-o"
    int status;
    std::string error;  // a line standard error must hold ("" for none expected)
  };
  const Case cases[] = {
      // A dilation radius beyond any int covers the whole mask: it is done, not
      // converted out of range.
      {"source mask dilated by 1e30 mm", {"-maskr", In("m.nii"), "-maskrdi", "1e30"}, 0, ""},
      {"target mask dilated by 1e30 mm", {"-maskt", In("m.nii"), "-masktdi", "1e30"}, 0, ""},
      // Intermediate results that cannot be made are refused before the
      // transformation and the image are written.
      {"cubic intermediate results of a 4-D pair", {"-target", In("t4.nii"), "-source", In("t4.nii"), "-midresult", "3"},
       1, "error: cubic B-spline intermediate results need a 2-D or 3-D source\n"},
      {"cubic intermediate results of a 3-D pair", {"-midresult", "3"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = pair;
    // A case that gives its own pair gives it in place of the default one (a
    // line takes one -target and one -source).
    if (!c.args.empty() && c.args[0] == "-target") args.erase(args.begin(), args.begin() + 4);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = RunRegOption(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (!c.error.empty()) {
      EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    }
    bool middle = false;
    for (const std::string& a : c.args) middle = middle || a == "-midresult";
    std::vector<std::string> images = {out + ".nii.gz"};
    for (int i = 0; i < 10; ++i) images.push_back(out + "_" + std::to_string(i) + ".nii.gz");
    if (c.status == 0) {
      kvrTransformBase* result = nullptr;
      EXPECT_TRUE(kvr::ReadTransformFromFile(result, out + ".AFF"));
      delete result;
      for (std::size_t i = 0; i < (middle ? images.size() : 1); ++i) {
        kvrImageDataT<short> image;
        EXPECT_TRUE(kvr::OpenImage<short>(&image, images[i])) << images[i];
      }
    } else {
      EXPECT_FALSE(kvrfuzz::FileExists(out + ".AFF"));
      for (const std::string& name : images) EXPECT_FALSE(kvrfuzz::FileExists(name)) << name;
    }
    std::remove((out + ".AFF").c_str());
    for (const std::string& name : images) std::remove(name.c_str());
  }
}

// The number of dilation steps a mask gets (ceil(mm / x spacing)) saturates
// instead of leaving the int range.
TEST(RegOptionInputs, MaskDilationStepsSaturate) {
  ASSERT_TRUE(kvrfuzz::RegOptionInputsReady());
  kvrImageDataT<short> mask;
  ASSERT_TRUE(kvr::OpenImage<short>(&mask, In("m.nii")));
  kvrImageDataT<short> small(mask);
  EXPECT_EQ(kvr::DilateRegistrationMask(small, 0.0f, "test"), 0);
  EXPECT_EQ(kvr::DilateRegistrationMask(small, 0.5f, "test"), 1);  // x spacing 2 mm
  EXPECT_EQ(kvr::DilateRegistrationMask(small, 3.0f, "test"), 2);
  EXPECT_EQ(kvr::DilateRegistrationMask(mask, 1e30f, "test"), INT_MAX);
  const short* p = mask.GetImageData();
  for (std::int64_t i = 0; i < mask.GetNumberOfPixels(); ++i) ASSERT_EQ(p[i], 1) << i;
}

}  // namespace
