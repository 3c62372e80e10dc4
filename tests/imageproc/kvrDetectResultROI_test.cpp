// Detection-result regions: "CBPLUS4" files, result types and copies, and the
// centre, scaling, translation and voxel-region derivations.

#include "kvrDetectResultROI.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kvrDecimalCommaLocale.h"
#include "kvrImageprocTestImages.h"
#include "kvrScratchDir.h"

namespace {

const char* kPoints = "1 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n";

std::string WriteText(const kvrtest::ScratchDir& dir, const std::string& file, const std::string& text) {
  const std::string name = dir.File(file);
  std::ofstream(name, std::ios::binary) << text;
  return name;
}

// A region holding points read from a file, the earlier state the failed
// reads below must keep.
void ReadEarlierRegion(const kvrtest::ScratchDir& dir, kvrDetectResultROI& roi) {
  // The values 9 down to 4 differ from those of kPoints, so a failed read that overwrote even one
  // point would show up in the byte comparison against the copy made from this state.
  const std::string name = WriteText(dir, "earlier.txt", "CBPLUS4\n9 9 9\n8 8 8\n7 7 7\n6 6 6\n5 5 5\n4 4 4\n");
  // ASSERT inside a void helper only leaves this function; the caller goes on to its own checks.
  ASSERT_TRUE(roi.ReadDetectResultROIFromFile(name));
  ASSERT_EQ(roi.GetDetectResultROIType(), 1);
}

// Each case is read twice: by the member reader, which must keep the earlier region on failure,
// and by the static ReadCBPlusFourRoiFromFile, whose own verdict and error text can differ. For
// example, lower-case "cbplus4" fails the member reader with "not implemented", yet the static
// reader still takes the points.
TEST(DetectResultROI, ParsingTable) {
  struct Case {
    std::string name;
    std::string text;  // empty: no file at all
    bool regionReads, pointsRead;
    std::string regionError, pointsError;  // a part of the error output, "" for none
  };
  // A valid point line padded with a comment well past 1023 bytes; both readers refuse the file
  // and print nothing.
  const std::string longLine = "1 2 3 #" + std::string(1100, 'x') + "\n";
  // The error columns hold only a piece of the expected stderr text, so one case can check a full
  // message while another checks just the line number.
  const std::vector<Case> cases = {
      {"comment line", "# detector\n\n  CBPLUS4 % type\n" + std::string(kPoints), true, true, "", ""},
      {"lower-case type", "# detector\ncbplus4\n" + std::string(kPoints), false, true, "not implemented", ""},
      {"five point lines", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n", false, false, "", ""},
      {"last line without line feed", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18", true, true, "", ""},
      // Whatever follows the third number of a point line is ignored.
      {"words after the third number", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18  trailing words",
       true, true, "", ""},
      {"four numbers", "CBPLUS4\n1 2 3 4\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n", true, true, "", ""},
      {"a fourth field that is no number", "CBPLUS4\n1 2 3 nan\n4 5 6 x,y\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n",
       true, true, "", ""},
      {"a word joined to the third number", "CBPLUS4\n1 2 3\n4 5 6mm\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n", false,
       false, "point line 2: \"4 5 6mm\" is not three finite numbers\n", "point line 2: \"4 5 6mm\""},
      {"a decimal comma in the third number", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9,5 10\n10 11 12\n13 14 15\n16 17 18\n",
       false, false, "point line 3: \"7 8 9,5 10\" is not three finite numbers\n", "point line 3: \"7 8 9,5 10\""},
      {"nan", "CBPLUS4\n1 2 3\n4 nan 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n", false, false,
       "point line 2: \"4 nan 6\" is not three finite numbers\n", "point line 2: \"4 nan 6\""},
      {"a decimal comma", "CBPLUS4\n1 2 3\n4 5 6\n7 8,5 9\n10 11 12\n13 14 15\n16 17 18\n", false, false,
       "point line 3: \"7 8,5 9\" is not three finite numbers\n", "point line 3: \"7 8,5 9\""},
      {"beyond the float range", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n13 1e999 15\n16 17 18\n", false, false,
       "point line 5: \"13 1e999 15\" is not three finite numbers\n", "point line 5: \"13 1e999 15\""},
      {"type line without line feed", "CBPLUS4", false, false, "", ""},
      {"two numbers", "CBPLUS4\n1 2 3\n4 5\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n", false, false, "point line 2",
       "point line 2"},
      {"text", "CBPLUS4\n1 2 3\n4 5 6\nx 8 9\n10 11 12\n13 14 15\n16 17 18\n", false, false, "point line 3",
       "point line 3"},
      {"not finite", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n1e50 11 12\n13 14 15\n16 17 18\n", false, false, "point line 4",
       "point line 4"},
      {"line over 1023 bytes", "CBPLUS4\n1 2 3\n4 5 6\n7 8 9\n" + longLine + "13 14 15\n16 17 18\n", false, false, "",
       ""},
      {"other type", "CBPLUS5\n" + std::string(kPoints), false, false, "not implemented", ""},
      {"unreadable file", "", false, false, "error: Open detect result roi file: ",
       "error: Open detect result CBPlusFour roi file: "},
  };
  // Each case gets its own scratch directory, so no file is left over from an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvrtest::ScratchDir dir;
    // Empty text means no file is written, which gives the unreadable-file case.
    const std::string name = c.text.empty() ? dir.File("missing.txt") : WriteText(dir, "case.txt", c.text);

    kvrDetectResultROI roi;
    ReadEarlierRegion(dir, roi);
    // The copy fixes the state a failed read must leave behind, point for point.
    const kvrDetectResultROI earlier(roi);
    testing::internal::CaptureStderr();
    EXPECT_EQ(roi.ReadDetectResultROIFromFile(name), c.regionReads);
    const std::string regionErr = testing::internal::GetCapturedStderr();
    if (c.regionError.empty()) {
      EXPECT_EQ(regionErr, "");
    } else {
      // Every error line starts with "error: " and names the file path, as the next two checks
      // require.
      EXPECT_NE(regionErr.find(c.regionError), std::string::npos) << regionErr;
      EXPECT_EQ(regionErr.compare(0, 7, "error: "), 0);
      EXPECT_NE(regionErr.find(name), std::string::npos);
    }
    // On success, point 0 x is 1 and point 5 z is 18, as in kPoints. The fourth component is 0
    // even for the "1 2 3 4" line, so a fourth number is never stored.
    if (c.regionReads) {
      EXPECT_EQ(roi.m_fPoints[5][2], 18.0f);
      EXPECT_EQ(roi.m_fPoints[0][0], 1.0f);
      EXPECT_EQ(roi.m_fPoints[0][3], 0.0f);
    } else {
      // On failure the point array is byte for byte the earlier one and the type stays 1, so the
      // reader commits nothing until the whole file has parsed.
      EXPECT_EQ(std::memcmp(roi.m_fPoints, earlier.m_fPoints, sizeof(roi.m_fPoints)), 0);
      EXPECT_EQ(roi.GetDetectResultROIType(), 1);
    }

    // Every slot starts at -1 so that untouched slots can be seen afterwards.
    float p[6][4];
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 4; ++k) p[j][k] = -1.0f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvrDetectResultROI::ReadCBPlusFourRoiFromFile(name, p[0], p[1], p[2], p[3], p[4], p[5]), c.pointsRead);
    const std::string pointsErr = testing::internal::GetCapturedStderr();
    if (c.pointsError.empty())
      EXPECT_EQ(pointsErr, "");
    else
      EXPECT_NE(pointsErr.find(c.pointsError), std::string::npos) << pointsErr;
    // The static reader writes only the first three components of each point. On failure x keeps
    // -1; on success point j gets x = 3j + 1 (1, 4, 7, ... from kPoints).
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(p[j][3], -1.0f);
      EXPECT_EQ(p[j][0], c.pointsRead ? static_cast<float>(3 * j + 1) : -1.0f);
    }
  }
}

// A caller in a decimal-comma locale reads the points in the C form; a
// decimal comma is refused.
TEST(DetectResultROI, PointsInADecimalCommaLocale) {
  // The points are read with the C locale's decimal point even while a decimal-comma locale is
  // active. Without that locale the test stops and shows the helper's error text.
  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  const kvrtest::ScratchDir dir;
  const std::string name =
      WriteText(dir, "locale.txt", "CBPLUS4\n1.5 2 3\n4 5.25 6\n7 8 -9.75\n10 11 12\n13 14 15\n16 17 18.5 # p5\n");
  kvrDetectResultROI roi;
  ASSERT_TRUE(roi.ReadDetectResultROIFromFile(name));
  EXPECT_EQ(roi.m_fPoints[0][0], 1.5f);
  EXPECT_EQ(roi.m_fPoints[1][1], 5.25f);
  EXPECT_EQ(roi.m_fPoints[2][2], -9.75f);
  EXPECT_EQ(roi.m_fPoints[5][2], 18.5f);
  const std::string commaFile =
      WriteText(dir, "locale_comma.txt", "CBPLUS4\n1,5 2 3\n4 5 6\n7 8 9\n10 11 12\n13 14 15\n16 17 18\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(roi.ReadDetectResultROIFromFile(commaFile));
  // The full message has the form "error: <path>: point line N: \"<line>\" is not three finite
  // numbers" plus a line feed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: " + commaFile + ": point line 1: \"1,5 2 3\" is not three finite numbers\n");
  // The refused comma file leaves the value read from the earlier file.
  EXPECT_EQ(roi.m_fPoints[0][0], 1.5f);
}

TEST(DetectResultROI, TypesAndCopies) {
  kvrDetectResultROI roi;
  EXPECT_EQ(roi.GetDetectResultType(), "_ROI_");
  // The type test is a case-sensitive substring match on "_ROI_": "A_ROI_B" matches, but "ROI" and
  // "_roi_" do not.
  EXPECT_TRUE(roi.IsThisDetectResultType(std::string("_ROI_")));
  EXPECT_TRUE(roi.IsThisDetectResultType(std::string("A_ROI_B")));
  EXPECT_FALSE(roi.IsThisDetectResultType(std::string("ROI")));
  EXPECT_FALSE(roi.IsThisDetectResultType(std::string("_roi_")));
  // A null result pointer is never of this type.
  EXPECT_FALSE(roi.IsThisDetectResultType(static_cast<const kvrDetectResultBase*>(nullptr)));
  kvrDetectResultROI other;
  EXPECT_TRUE(roi.IsThisDetectResultType(&other));

  const kvrtest::ScratchDir dir;
  ReadEarlierRegion(dir, roi);
  int tag = 0;
  // m_pAttachedData holds the address of a local; the clone must hold that same address.
  roi.m_pAttachedData = &tag;
  kvrDetectResultBase* copy = nullptr;
  // CloneTo stores a new object in its reference argument and also returns it; the unique_ptr then
  // owns it.
  ASSERT_EQ(roi.CloneTo(copy), copy);
  std::unique_ptr<kvrDetectResultBase> owned(copy);
  auto* region = dynamic_cast<kvrDetectResultROI*>(copy);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->GetDetectResultROIType(), 1);
  EXPECT_EQ(std::memcmp(region->m_fPoints, roi.m_fPoints, sizeof(roi.m_fPoints)), 0);
  EXPECT_EQ(region->m_pAttachedData, &tag);
  // Each row pointer of the clone must point into the clone's own m_fPoints. A clone that kept the
  // source's pointers would fail here and would dangle once the source is gone.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(region->m_pPoints[j], region->m_fPoints[j]);

  kvrDetectResultROI assigned(roi);
  // The copy constructor must rebuild the row pointers the same way.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(assigned.m_pPoints[j], assigned.m_fPoints[j]);

  kvrDetectResultBase* none = nullptr;
  // The base-class CloneTo, given a null pointer, returns null and leaves the pointer null.
  EXPECT_EQ(roi.kvrDetectResultBase::CloneTo(none), nullptr);
  EXPECT_EQ(none, nullptr);
}

// A point block from six (x, y, z) points.
std::vector<float> Block(const std::vector<std::vector<float>>& pts) {
  // Six points of four floats each, at stride 4; the fourth component of each point stays 0.
  std::vector<float> b(24, 0.0f);
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 3; ++k) b[4 * j + k] = pts[j][k];
  return b;
}

TEST(DetectResultROI, CentreScalingTranslation) {
  std::vector<float> a = Block({{0, 0, 0}, {0, 0, 10}, {2, 0, 0}, {4, 0, 0}, {0, 2, 0}, {0, 4, 0}});
  float centre[4] = {-1, -1, -1, -1};
  // The last argument is the dimension. The fourth component of the centre must stay untouched
  // (-1), and dimension 5 is refused further down.
  ASSERT_TRUE(kvrDetectResultROI::InitAffineCenterUsingCBPlusFour(centre, a.data(), 3));
  EXPECT_EQ(centre[0], 3.0f);
  EXPECT_EQ(centre[1], 3.0f);
  EXPECT_EQ(centre[2], 0.0f);
  EXPECT_EQ(centre[3], -1.0f);

  // B: p2-p3 12 apart (A: 2), p4-p5 as in A, p0-p1 at distance 0.
  std::vector<float> b = Block({{1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {12, 0, 0}, {0, 2, 0}, {0, 4, 0}});
  float scaling[4] = {-7, -7, -7, -7};
  // Each axis is the ratio of b's distance to a's for one pair: x from p2-p3 (12 / 2 = 6), y from
  // p4-p5 (2 / 2 = 1), z from p0-p1. A zero distance leaves that axis as it was, here -7.
  ASSERT_TRUE(kvrDetectResultROI::InitAffineScalingUsingCBPlusFour(scaling, a.data(), b.data(), 3));
  EXPECT_FLOAT_EQ(scaling[0], 6.0f);
  EXPECT_FLOAT_EQ(scaling[1], 1.0f);
  EXPECT_EQ(scaling[2], -7.0f);  // zero distance: kept

  std::vector<float> a10 = Block({{0, 0, 0}, {0, 0, 1}, {0, 0, 0}, {10, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  std::vector<float> b12 = Block({{0, 0, 0}, {0, 0, 1}, {0, 0, 0}, {12, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  // Here x is 12 / 10 = 1.2. For y both distances are zero, so y keeps the 1 from the call before.
  // For z both distances are 1, which gives 1.
  ASSERT_TRUE(kvrDetectResultROI::InitAffineScalingUsingCBPlusFour(scaling, a10.data(), b12.data(), 3));
  EXPECT_FLOAT_EQ(scaling[0], 1.2f);
  EXPECT_EQ(scaling[1], 1.0f);  // both zero: kept from before
  EXPECT_FLOAT_EQ(scaling[2], 1.0f);

  float translation[4] = {0, 0, 0, 0};
  std::vector<float> shifted = a;
  // Every point moves 5 along y (offset 1 in the block), so only the y translation becomes 5.
  for (int j = 0; j < 6; ++j) shifted[4 * j + 1] += 5.0f;
  ASSERT_TRUE(kvrDetectResultROI::InitAffineTranslationUsingCBPlusFour(translation, a.data(), shifted.data(), 3));
  EXPECT_EQ(translation[0], 0.0f);
  EXPECT_EQ(translation[1], 5.0f);  // (4 * 5) / 2 - 5
  EXPECT_EQ(translation[2], 0.0f);

  EXPECT_FALSE(kvrDetectResultROI::InitAffineCenterUsingCBPlusFour(centre, a.data(), 5));
  EXPECT_FALSE(kvrDetectResultROI::InitAffineCenterUsingCBPlusFour(nullptr, a.data(), 3));
  EXPECT_FALSE(kvrDetectResultROI::InitAffineScalingUsingCBPlusFour(scaling, a.data(), nullptr, 3));
  EXPECT_FALSE(kvrDetectResultROI::InitAffineTranslationUsingCBPlusFour(translation, a.data(), b.data(), 5));
}

TEST(DetectResultROI, ImageRegion) {
  const int size[4] = {100, 100, 50, 1};
  const float spacing[4] = {1, 1, 1, 1};
  // The grid is 100 x 100 x 50 voxels of unit spacing. world() turns voxel indices into world
  // coordinates, so the block holds world points as the derivation expects.
  auto image = kvrtest::MakeImage<short>(3, size, spacing);
  const kvrImageInfo* info = image->GetImageInfo();
  auto world = [&](float x, float y, float z) {
    std::vector<float> p = {x, y, z, 0};
    info->ImageToWorld(p.data());
    return p;
  };
  const std::vector<std::vector<float>> grid = {{10, 10, 40}, {10, 10, 10}, {20, 30, 0},
                                                {60, 30, 0},  {40, 15, 0},  {40, 70, 0}};
  std::vector<std::vector<float>> w;
  for (const auto& g : grid) w.push_back(world(g[0], g[1], g[2]));
  std::vector<float> block = Block(w);
  int from[4] = {-9, -9, -9, -9}, to[4] = {-9, -9, -9, -9};
  ASSERT_TRUE(kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(from, to, info, block.data(), 3));
  // Each bound lies halfway between an extreme point and the grid edge. For x, the smallest point
  // x is 10, giving (0 + 10) / 2 = 5, and the largest is 60, giving (60 + 99) / 2 = 79. For y the
  // same rule gives 5 and (70 + 99) / 2 = 84.
  EXPECT_EQ(from[0], 5);
  EXPECT_EQ(to[0], (60 + 99) / 2);
  EXPECT_EQ(from[1], 5);
  EXPECT_EQ(to[1], (70 + 99) / 2);
  EXPECT_EQ(from[2], 5);  // p0 above p1: from p1.z = 10 to the top
  EXPECT_EQ(to[2], 49);

  // p0 below p1: from slice 0 to p1.z.
  std::vector<float> below = block;
  // Offset 2 is p0's z. Setting it to slice 5 puts p0 below p1 (z = 10), which flips the z range
  // to run from slice 0 up to (10 + 49) / 2 = 29.
  below[2] = world(10, 10, 5)[2];
  ASSERT_TRUE(kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(from, to, info, below.data(), 3));
  EXPECT_EQ(from[2], 0);
  EXPECT_EQ(to[2], (10 + 49) / 2);

  // A point far outside: the bounds stay inside the grid.
  std::vector<float> far = block;
  // Offsets 20 and 21 are p5's x and y, and offset 6 is p1's z. These huge values must be clamped
  // into the grid: to[0] becomes 99 and from[1] becomes 0.
  far[20] = 1e12f;
  far[21] = -1e12f;
  far[6] = 3e38f;
  ASSERT_TRUE(kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(from, to, info, far.data(), 3));
  for (int a = 0; a < 3; ++a) {
    EXPECT_GE(from[a], 0);
    EXPECT_LE(from[a], to[a]);
    EXPECT_LE(to[a], size[a] - 1);
  }
  EXPECT_EQ(to[0], 99);
  EXPECT_EQ(from[1], 0);

  int untouched[4] = {1, 2, 3, 4};
  // Refused calls, with dimension 5 or without image info, leave the output bounds untouched.
  EXPECT_FALSE(kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(untouched, to, info, block.data(), 5));
  EXPECT_FALSE(kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(untouched, to, nullptr, block.data(), 3));
  EXPECT_EQ(untouched[0], 1);
}

}  // namespace
