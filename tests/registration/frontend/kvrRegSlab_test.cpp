// Slabs of a few slices beside a volume: what an image of a few slices is,
// and a result that slides a slab along its normal past its own thickness is
// said, in the front ends' one tally.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageInfo.h"
#include "kvrRegOptimizerSetup.h"
#include "kvrSliceGeometry.h"
#include "kvrTransformMatrix.h"

namespace {

kvrImageInfo Grid(int nx, int ny, int nz, float sx, float sy, float sz) {
  kvrImageInfo info;
  info.iDimension = 3;
  const int n[3] = {nx, ny, nz};
  const float s[3] = {sx, sy, sz};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (r < 3 ? s[r] : 1.0f) : 0.0f;
  for (int k = 0; k < 3; ++k) {
    info.iSize[k] = n[k];
    info.fSpacing[k] = s[k];
  }
  info.iSize[3] = 1;
  info.fImageToWorldMatrix[0][3] = -100.0f;
  info.fImageToWorldMatrix[2][3] = 30.0f;
  return info;
}

TEST(SlabGeometry, AnImageOfAFewSlicesIsASlabAcrossItsThinnestAxis) {
  struct Case {
    const char* name;
    kvrImageInfo info;
    bool slab;
    int axis;
    double thickness;
  };
  const Case cases[] = {
      {"three 1 mm slices", Grid(200, 200, 3, 1, 1, 1), true, 2, 3.0},
      {"twelve 3 mm slices", Grid(100, 100, 12, 2, 2, 3), true, 2, 36.0},
      {"four 2 mm slices across y", Grid(128, 4, 62, 2, 2, 3), true, 1, 8.0},
      // The head on 2 x 2 x 3 mm voxels: 186 mm across its thinnest axis.
      {"the head", Grid(128, 128, 62, 2, 2, 3), false, -1, 0.0},
      // A quarter of the other extents, not less: a thick box.
      {"fifty 1 mm slices of 200 mm", Grid(200, 200, 50, 1, 1, 1), true, 2, 50.0},
      {"fifty-one 1 mm slices of 200 mm", Grid(200, 200, 51, 1, 1, 1), false, -1, 0.0},
      {"a single slice", Grid(200, 200, 1, 1, 1, 1), false, -1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvrSliceGeometry::Slab slab;
    EXPECT_EQ(kvrSliceGeometry::IsSlab(c.info, &slab), c.slab);
    if (!c.slab) continue;
    EXPECT_EQ(slab.axis, c.axis);
    EXPECT_NEAR(slab.thickness, c.thickness, 1e-9);
    EXPECT_NEAR(slab.normal[c.axis], 1.0, 1e-9);
  }
}

// `info` turned by `degrees` about the world's x axis (its grid's axes and
// origin alike).
kvrImageInfo Turned(kvrImageInfo info, double degrees) {
  const double a = degrees * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
  for (int col = 0; col < 4; ++col) {
    const double y = info.fImageToWorldMatrix[1][col], z = info.fImageToWorldMatrix[2][col];
    info.fImageToWorldMatrix[1][col] = static_cast<float>(c * y - s * z);
    info.fImageToWorldMatrix[2][col] = static_cast<float>(s * y + c * z);
  }
  return info;
}

// Whether a target sampled every `spacing` mm along its axis most nearly
// along a slab source's normal meets the slab only by chance: the axis within
// 45 degrees of the normal, the spacing no less than the span of the slab's
// slices' centres (one slice less than its thickness: a sample is
// interpolated only between them). Beside the head sampled every 12 mm: 12
// slices of 1 mm (11 mm between the outer centres) and 4 of 3 mm (9 mm) are,
// as 3 of 1 mm are, turned 30 degrees or not; 8 of 2 mm (14 mm) are not, nor
// 12 of 1 mm sampled every 5 mm. A single slice in the slab's plane does not
// sample across it; one turned 30 degrees about x runs 99.5 mm across the
// slab over its extent (the refusal of a slice crossing a slab judges it),
// its axes 60 degrees and more from the normal.
TEST(SlabGeometry, ATargetSampledPastASlabSourceStepsAcrossItByTheSpanOfItsSlices) {
  const kvrImageInfo head = Grid(128, 128, 93, 2, 2, 2);
  const kvrImageInfo slice = Grid(200, 200, 1, 1, 1, 1);
  struct Case {
    const char* name;
    kvrImageInfo source, target;
    double spacing;
    bool across;  // ThinnestAcross finds the target's axes along the normal
    bool past;
    double sliceAcross;  // SliceExtentAcross
  };
  const Case cases[] = {
      {"12 slices of 1 mm", Grid(200, 200, 12, 1, 1, 1), head, 12, true, true, 184},
      {"12 slices of 1 mm every 5 mm", Grid(200, 200, 12, 1, 1, 1), head, 5, true, false, 184},
      {"4 slices of 3 mm", Grid(100, 100, 4, 2, 2, 3), head, 12, true, true, 184},
      {"3 slices of 1 mm", Grid(200, 200, 3, 1, 1, 1), head, 12, true, true, 184},
      {"8 slices of 2 mm", Grid(100, 100, 8, 2, 2, 2), head, 12, true, false, 184},
      {"12 slices of 1 mm turned 30 degrees", Turned(Grid(200, 200, 12, 1, 1, 1), 30), head, 12, true, true, 
       254 * 0.5 + 184 * 0.8660254},
      {"8 slices of 2 mm turned 30 degrees", Turned(Grid(100, 100, 8, 2, 2, 2), 30), head, 12, true, false,
       254 * 0.5 + 184 * 0.8660254},
      {"a slice in the slab's plane", Grid(200, 200, 3, 1, 1, 1), slice, 12, false, false, 0},
      {"a slice turned 30 degrees", Grid(200, 200, 3, 1, 1, 1), Turned(slice, 30), 12, true, false, 99.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvrSliceGeometry::Across across;
    ASSERT_EQ(kvrSliceGeometry::ThinnestAcross(c.source, c.target, &across), c.across);
    if (!c.across) continue;
    EXPECT_EQ(kvrSliceGeometry::SampledPastTheSource(across, c.spacing), c.past) << across.span;
    EXPECT_NEAR(kvrSliceGeometry::SliceExtentAcross(across), c.sliceAcross, 1e-3);
  }
}

void SetMap(kvrTransformMatrix& t, const double (&m)[3][3], const double (&shift)[3]) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) t.SetParameterValue(4 * r + c, static_cast<float>(m[r][c]));
    t.SetParameterValue(4 * r + 3, static_cast<float>(shift[r]));
  }
}

// A slab 3 mm thick along z, centred at (0, 0, 20), as the target or the
// source: the result carried against the start (a turn of 20 degrees about
// x, moved (4, -3, 7)). Along its normal past its thickness it is said; a
// move in its plane, however long, and one within its thickness are not.
TEST(RegLevelTally, AResultThatSlidesASlabAlongItsNormalPastItsThicknessIsSaid) {
  const double turn[3][3] = {{1, 0, 0}, {0, 0.9396926, -0.3420201}, {0, 0.3420201, 0.9396926}};
  const double startShift[3] = {4, -3, 7};
  struct Case {
    const char* name;
    bool target;
    double along[3];  // the result's move against the start, in the slab's frame
    bool said;
  };
  const Case cases[] = {
      {"a target slid 3.5 mm across", true, {0, 0, 3.5}, true},
      {"a target slid 2.5 mm across", true, {0, 0, -2.5}, false},
      {"a target slid 40 mm in its plane", true, {30, -26, 0.5}, false},
      {"a source slid 19 mm across", false, {1, 2, -19}, true},
      {"a source slid 2 mm across, 15 in its plane", false, {15, 0, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvr::RegTargetBox box;
    box.slabIsTarget = c.target;
    box.slabIsSource = !c.target;
    box.slab.axis = 2;
    box.slab.thickness = 3.0;
    box.slab.normal[2] = 1.0;
    box.slab.centre[2] = 20.0;
    kvrTransformMatrix start, result;
    SetMap(start, turn, startShift);
    // The result: the start after (target) or before (source) the move, in
    // the slab's own frame.
    double shift[3];
    for (int r = 0; r < 3; ++r) {
      shift[r] = startShift[r];
      if (c.target)
        for (int k = 0; k < 3; ++k) shift[r] += turn[r][k] * c.along[k];
      else
        shift[r] += c.along[r];
    }
    SetMap(result, turn, shift);
    kvr::RegLevelTally tally;
    tally.NoteStart(start);
    tally.box = box;
    kvr::RegLevelResult registered;
    registered.outcome = kvr::RegLevelResult::kRegistered;
    ASSERT_TRUE(tally.Count(0, registered, &result));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tally.Finish(1, &result));
    const std::string line = ::testing::internal::GetCapturedStderr();
    const std::string said = std::string("warning: the result moves the ") + (c.target ? "target" : "source") +
                             ", a slab 3 mm thick, ";
    EXPECT_EQ(line.find(said) != std::string::npos, c.said) << line;
    if (c.said) {
      EXPECT_NE(line.find(" mm along its normal"), std::string::npos) << line;
    }
  }
}

}  // namespace
