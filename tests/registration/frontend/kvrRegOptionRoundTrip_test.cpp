// The result of kvr::reg_option given back as its start (-pre 0 FILE -Reg 0)
// writes the image the run wrote, byte for byte: the affine text holds the
// parameters in the digits that read back to them. A short schedule gives a
// map of ordinary float values; the volumes are crops of the sample head.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvrRunCommand.h"
#include "kvrSampleCrop.h"
#include "kvrScratchDir.h"
#include "registration/frontend/kvrRegOptionRun.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Input(const std::string& name, const std::string& dir) { return kvrtest::SampleOrCrop(name, dir); }

struct RoundTripCase {
  const char* name;
  const char* target;
  const char* source;
  bool slice;  // the slice schedule, else the volume one
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RegOptionRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RegOptionRoundTrip, TheResultGivenBackWritesTheSameImage) {
  const RoundTripCase& c = GetParam();
  const kvrtest::ScratchDir scratch;
  const std::string target = Input(c.target, scratch.path()), source = Input(c.source, scratch.path());
  const std::string first = scratch.File("first"), back = scratch.File("back");
  std::vector<std::string> run{"-aff", "-target", target, "-source", source, "-o", first, "-pre", "3", "-Reg", "1",
                               "-steps", "3", "-length", "1", "-sub"};
  const std::vector<std::string> sub = c.slice ? std::vector<std::string>{"4", "4", "1", "-MI", "1", "2", "32"}
                                               : std::vector<std::string>{"6", "6", "6"};
  run.insert(run.end(), sub.begin(), sub.end());
  const regtest::Outcome ran = regtest::RunRegOption(run, true);
  ASSERT_EQ(ran.status, 0) << ran.err;
  const regtest::Outcome again = regtest::RunRegOption(
      {"-aff", "-target", target, "-source", source, "-o", back, "-pre", "0", first + ".AFF", "-Reg", "0"}, true);
  ASSERT_EQ(again.status, 0) << again.err;

  const std::string image = ReadAll(first + ".nii.gz");
  ASSERT_GT(image.size(), 348u);
  EXPECT_TRUE(image == ReadAll(back + ".nii.gz")) << "the image written through the result differs";
  // The same text, but that a zero may be written with either sign (the
  // same map).
  const auto unsigned_zeros = [](std::string text) {
    for (const char* before : {"\t", "\n"})
      for (std::size_t at; (at = text.find(std::string(before) + "-0.000000\t")) != std::string::npos ||
                           (at = text.find(std::string(before) + "-0.000000\n")) != std::string::npos;)
        text.erase(at + 1, 1);
    return text;
  };
  EXPECT_EQ(unsigned_zeros(ReadAll(back + ".AFF")), unsigned_zeros(ReadAll(first + ".AFF")));
}

INSTANTIATE_TEST_SUITE_P(
    VolumeSliceAndFloat, RegOptionRoundTrip,
    ::testing::Values(RoundTripCase{"head", "crop:head3d/t1.nii.gz", "crop:head3d/t1_moved.nii.gz", false},
                      RoundTripCase{"slice", "brain2d/t1_border20.nii.gz", "brain2d/pd_r10x13y17.nii.gz", true},
                      RoundTripCase{"picture", "brain2d/t1_border20.nii.gz", "picture:brain2d/pd_r10x13y17.nii.gz",
                                    true},
                      RoundTripCase{"float", "crop:head3d/t1_moved.nii.gz", "crop:formats/t1_float32.nii.gz", false}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

}  // namespace
