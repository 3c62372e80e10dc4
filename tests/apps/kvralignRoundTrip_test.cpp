// A result given back to kvralign as its start (-pre 0 FILE -Reg 0) writes the
// image the run wrote, byte for byte: the affine text and the plain matrix
// hold the map in the digits that read back to it, and the resampling of the
// start is that of the run's result. A short schedule gives a map of ordinary
// float values (the round trip holds for any map); the volumes are crops of
// the sample head to keep the runs short.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrRunCommand.h"
#include "kvrSampleCrop.h"
#include "kvralignTestSupport.h"

using kvralign_test::Data;
using kvralign_test::ReadFile;
using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;

namespace {

struct RoundTripCase {
  const char* name;
  const char* target;  // a crop written into the scratch folder ("crop:" + sample) or a sample image
  const char* source;
  bool slice;          // the slice schedule, else the volume one
  const char* result;  // the result's extension
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

std::string Input(const std::string& name, const std::string& dir) { return kvrtest::SampleOrCrop(name, dir); }

class KvralignRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(KvralignRoundTrip, TheResultGivenBackWritesTheSameImage) {
  const RoundTripCase& c = GetParam();
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string target = Input(c.target, dir), source = Input(c.source, dir);
  const std::vector<std::string> schedule =
      c.slice ? std::vector<std::string>{"-pre", "3", "-Reg", "1", "-sub", "4", "4", "1", "-steps", "3", "-length", "2",
                                         "-MI", "3", "2", "32"}
              : std::vector<std::string>{"-pre", "3", "-Reg", "1", "-sub", "6", "6", "6", "-steps", "3", "-length", "1",
                                         "-smootht", "-1", "-smoothr", "-1"};
  const std::string result = std::string("first.") + c.result, back = std::string("back.") + c.result;
  std::vector<std::string> run{"-target", target, "-source", source, "-o", result, "-v", "0"};
  run.insert(run.end(), schedule.begin(), schedule.end());
  const kvralign_test::RunResult first = RunKvralign(run, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  const kvralign_test::RunResult again = RunKvralign(
      {"-target", target, "-source", source, "-o", back, "-v", "0", "-pre", "0", result, "-Reg", "0"}, dir);
  ASSERT_EQ(again.status, 0) << again.err;

  const std::string image = ReadFile(dir + "/" + result + ".nii.gz");
  ASSERT_GT(image.size(), 348u);
  EXPECT_TRUE(image == ReadFile(dir + "/" + back + ".nii.gz")) << "the image written through the result differs";
  // The start read is the map written: written again, it is the same text.
  EXPECT_EQ(ReadFile(dir + "/" + back), ReadFile(dir + "/" + result));
}

INSTANTIATE_TEST_SUITE_P(
    EveryResultForm, KvralignRoundTrip,
    ::testing::ValuesIn(std::vector<RoundTripCase>{
        RoundTripCase{"head_aff", "crop:head3d/t1.nii.gz", "crop:head3d/t1_moved.nii.gz", false, "AFF"},
        RoundTripCase{"head_mat", "crop:head3d/t1.nii.gz", "crop:head3d/t1_moved.nii.gz", false, "mat"},
        RoundTripCase{"slice_aff", "brain2d/t1_border20.nii.gz", "brain2d/pd_r10x13y17.nii.gz", true, "AFF"},
        RoundTripCase{"slice_mat", "brain2d/t1_border20.nii.gz", "brain2d/pd_r10x13y17.nii.gz", true, "mat"},
        RoundTripCase{"picture_aff", "brain2d/t1_border20.nii.gz", "picture:brain2d/pd_r10x13y17.nii.gz", true,
                      "AFF"},
        RoundTripCase{"float_aff", "crop:head3d/t1_moved.nii.gz", "crop:formats/t1_float32.nii.gz", false, "AFF"},
        RoundTripCase{"float_mat", "crop:head3d/t1_moved.nii.gz", "crop:formats/t1_float32.nii.gz", false, "mat"}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

}  // namespace
