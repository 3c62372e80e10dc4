// Where a run starts, in both front ends: a line gives one start (refused
// before any image is read otherwise), and a start or a result that leaves
// the images hardly over each other is said, with the centre start that
// brings them together.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrRegOptimizerSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformMatrix.h"
#include "kvrWrittenMatrix.h"
#include "kvralignSmallImages.h"
#include "kvralignTestSupport.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;
using kvralign_test::SmallImage;

namespace {

// Each line names images that do not exist: a line with two starts is
// refused (status 1) before they are looked for; a line with one goes on
// to read them and fails there.
TEST(OneStartALine, TwoStartsAreRefusedInBothFrontEndsBeforeAnyImageIsRead) {
  struct Case {
    std::vector<std::string> pre;
    bool kvralign;          // the line is kvralign's too (its -pre takes numbers only)
    const char* refused;    // the starts the line names, or null: one start
    const char* advice;     // what the line says to give, or null
  };
  const std::vector<Case> cases = {
      {{"-pre", "0", "result.AFF", "-pre", "3"}, true, "2 starts, -pre 0 result.AFF and -pre 3",
       "give -pre 0 result.AFF in place of its -pre 3"},
      {{"-pre", "2", "-pre", "0", "result.AFF"}, true, "2 starts, -pre 2 and -pre 0 result.AFF",
       "give -pre 0 result.AFF in place of its -pre 2"},
      // The file named as given after a -pre 0 written otherwise.
      {{"-pre", "00", "result.AFF", "-pre", "2"}, true, "2 starts, -pre 00 result.AFF and -pre 2",
       "(to refine the result in result.AFF with this line, give -pre 00 result.AFF in place of its -pre 2)"},
      {{"-pre", "0", "result.AFF", "-pre", "0", "result.AFF"}, true,
       "2 starts, -pre 0 result.AFF and -pre 0 result.AFF", nullptr},
      {{"-pre", "1", "-pre", "2", "-pre", "3"}, true, "3 starts, -pre 1, -pre 2 and -pre 3", nullptr},
      // A -pre 0 whose file is missing is named as given, and no file is advised.
      {{"-pre", "0", "-pre", "3"}, true, "2 starts, -pre 0 and -pre 3", nullptr},
      {{"-pre", "0", "result.AFF"}, true, nullptr, nullptr},
      {{"-pre", "3"}, true, nullptr, nullptr},
      // reg_option's rotation, scaling and translation add to its one start.
      {{"-pre", "12", "-pre", "r", "0", "0", "5", "-pre", "t", "1", "2", "3"}, false, nullptr, nullptr},
      {{"-pre", "23", "-pre", "cbplus4", "t.txt", "r.txt"}, false, "2 starts, -pre 23 and -pre cbplus4 t.txt r.txt",
       nullptr},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.pre) line += " " + a;
    SCOPED_TRACE(line);
    std::vector<std::string> args = {"-target", dir.File("absent_target.nii"), "-source",
                                     dir.File("absent_source.nii"), "-o", dir.File("out")};
    args.insert(args.end(), c.pre.begin(), c.pre.end());
    std::vector<std::pair<std::string, kvralign_test::RunResult>> runs;
    if (c.kvralign) runs.emplace_back("kvralign", RunKvralign(args, dir.path()));
    const regtest::Outcome o = regtest::RunRegOption(args, true);
    runs.emplace_back("reg_option", kvralign_test::RunResult{o.status, o.out, o.err});
    for (const auto& run : runs) {
      SCOPED_TRACE(run.first);
      const std::string& err = run.second.err;
      if (c.refused != nullptr) {
        EXPECT_EQ(run.second.status, 1);
        EXPECT_NE(err.find(std::string("error: the line gives ") + c.refused + ", but a run begins from one"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.advice != nullptr ? c.advice : "give one -pre\n"), std::string::npos) << err;
        // Nothing was read: no line about the images.
        EXPECT_EQ(err.find("absent_target"), std::string::npos) << err;
      } else {
        EXPECT_NE(run.second.status, 0);
        EXPECT_EQ(err.find("starts,"), std::string::npos) << err;
        EXPECT_NE(err.find("absent_target"), std::string::npos) << err;
      }
    }
  }
}

// The small blob moved by `shift` mm along x in the world (its header's
// origin), its content where the target's is.
kvrImageDataT<short> Placed(float shift) {
  kvrImageDataT<short> image = SmallImage(0.0f, false);
  kvrImageInfo info = *image.GetImageInfo();
  info.fImageToWorldMatrix[0][3] += shift;
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
  return image;
}

// -Reg 0 in both front ends: the start is the result. A source placed far
// from the target (the grid is 24 mm wide) is said with the centre starts;
// -pre 2 as the line says brings the centres together, and is not said; a
// source placed half over the target (overlap by design) is not said.
TEST(AStartFarOff, AResultLeavingTheImagesHardlyOverEachOtherIsSaidInBothFrontEnds) {
  struct Case {
    float shift;
    const char* pre;
    bool said;
  };
  const Case cases[] = {{100.0f, nullptr, true}, {30.0f, nullptr, true}, {100.0f, "2", false},
                        {12.0f, nullptr, false}, {0.0f, nullptr, false}};
  ScratchDir dir;
  const std::string target = dir.File("target.nii");
  kvrImageDataT<short> still = SmallImage(0.0f, false);
  ASSERT_TRUE(kvr::SaveImage<short>(&still, 15, target));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shift) + " mm, -pre " + (c.pre ? c.pre : "as default"));
    const std::string source = dir.File("source.nii");
    kvrImageDataT<short> moved = Placed(c.shift);
    ASSERT_TRUE(kvr::SaveImage<short>(&moved, 15, source));
    for (const bool kvralign : {true, false}) {
      SCOPED_TRACE(kvralign ? "kvralign" : "reg_option");
      const std::string out = dir.File(kvralign ? "k" : "r");
      std::vector<std::string> args = {"-target", target, "-source", source, "-o", out, "-notsaveimage", "-Reg", "0"};
      if (c.pre != nullptr) args.insert(args.end(), {"-pre", c.pre});
      kvralign_test::RunResult run;
      if (kvralign) {
        run = RunKvralign(args, dir.path());
      } else {
        const regtest::Outcome o = regtest::RunRegOption(args, true);
        run = kvralign_test::RunResult{o.status, o.out, o.err};
      }
      ASSERT_EQ(run.status, 0) << run.err;
      const bool said = run.err.find("warning: the result leaves ") != std::string::npos;
      EXPECT_EQ(said, c.said) << run.err;
      if (c.said) {
        EXPECT_NE(run.err.find("-pre 2 (the grids' centres) or -pre 3"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" mm from the source's"), std::string::npos) << run.err;
      }
      // Where the map written sends the target's centre ((5.5, 4.5, 3.5)
      // voxels: (11, 9, 8.75) mm): the centre start lands it on the source's.
      float M[16];
      ASSERT_TRUE(kvrtest::ReadWrittenMatrix(out + ".AFF", M)) << out;
      const double expected = c.pre != nullptr ? 11.0 + c.shift : 11.0;
      EXPECT_NEAR(M[0] * 11.0 + M[1] * 9.0 + M[2] * 8.75 + M[3], expected, 1e-3);
    }
  }
}

// The rule itself, on the run's start and its result: a start far off is
// said even where the result overlaps (a search dragged from far may end
// over the other image and still be wrong), and the centre start's clause
// says when the grids' axes lie in another order (a file that lost its
// placement: a centre start does not turn it).
TEST(AStartFarOff, TheStartAndTheResultAreEachJudged) {
  struct Case {
    const char* name;
    double startShift, resultShift;
    bool swapSourceAxes;
    const char* said;  // or null
  };
  const Case cases[] = {
      {"start far, result over", 100.0, 0.0, false, "warning: the run's start left 0 % of the images over each other"},
      {"both far", 100.0, 90.0, false, "and its result leaves 0 %"},
      {"result far", 0.0, 100.0, false, "warning: the result leaves 0 %"},
      {"both over", 0.0, 2.0, false, nullptr},
      {"axes in another order", 100.0, 100.0, true, "the target's grid axis 2 lies along the source's axis 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->InitRegistrationStruct();
    kvrImageDataT<short> target = SmallImage(0.0f, false), source = SmallImage(0.0f, false);
    if (c.swapSourceAxes) {
      kvrImageInfo info = *source.GetImageInfo();
      for (int r = 0; r < 3; ++r) std::swap(info.fImageToWorldMatrix[r][1], info.fImageToWorldMatrix[r][2]);
      info.UpdateOrientationInfo(3);
      source.SetImageInfo(&info);
    }
    reg->imageTest.CloneFrom(&target);
    reg->imageRef.CloneFrom(&source);
    reg->iPreType = 1;
    kvrTransformMatrix result;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) result.SetParameterValue(4 * r + k, r == k ? 1.0f : 0.0f);
    result.SetParameterValue(3, static_cast<float>(c.resultShift));
    kvr::RegLevelTally tally;
    tally.startKnown = true;
    tally.compared = 1;
    tally.startMap[0][3] = c.startShift;
    ::testing::internal::CaptureStderr();
    kvr::RegWarnLittleOverlap(*reg, tally, &result);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.said == nullptr)
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
    if (c.said != nullptr && !c.swapSourceAxes) {
      EXPECT_EQ(err.find("lies along"), std::string::npos) << err;
    }
    reg->FreeRegistrationStruct();
  }
}

// The share: a small image wholly over a larger one lies over it in either
// role; two halves of one extent shifted by half lie half over each other.
TEST(AStartFarOff, TheShareIsTheLargerOfTheTwoImagesOverTheOther) {
  const kvrImageDataT<short> volume = SmallImage(0.0f, false);
  const kvrImageDataT<short> slice = kvralign_test::OneSliceOf(volume, 3);
  const double identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const double half[4][4] = {{1, 0, 0, 12}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const double far[4][4] = {{1, 0, 0, 60}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // The blob's grid at half its voxel size: within the first half of the
  // volume along each axis, an eighth of the volume over it.
  kvrImageDataT<short> small = volume;
  kvrImageInfo info = *small.GetImageInfo();
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) info.fImageToWorldMatrix[r][k] *= 0.5f;
  info.UpdateOrientationInfo(3);
  small.SetImageInfo(&info);
  EXPECT_DOUBLE_EQ(kvr::RegOverlapOf(volume, small, identity).share, 1.0);
  EXPECT_DOUBLE_EQ(kvr::RegOverlapOf(small, volume, identity).share, 1.0);
  EXPECT_DOUBLE_EQ(kvr::RegOverlapOf(volume, slice, identity).share, 1.0);
  EXPECT_DOUBLE_EQ(kvr::RegOverlapOf(slice, volume, identity).share, 1.0);
  const kvr::RegOverlap h = kvr::RegOverlapOf(volume, volume, half);
  EXPECT_NEAR(h.share, 0.5, 0.1);
  EXPECT_NEAR(h.centresMm, 12.0, 1e-4);
  EXPECT_DOUBLE_EQ(kvr::RegOverlapOf(volume, volume, far).share, 0.0);
  // A slice's in-plane map keeps no third axis: judged by the target's points.
  const double flat[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  const double flatFar[4][4] = {{1, 0, 0, 60}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  const kvr::RegOverlap over = kvr::RegOverlapOf(slice, slice, flat), apart = kvr::RegOverlapOf(slice, slice, flatFar);
  EXPECT_TRUE(over.known && apart.known);
  EXPECT_DOUBLE_EQ(over.share, 1.0);
  EXPECT_DOUBLE_EQ(apart.share, 0.0);
}

}  // namespace
