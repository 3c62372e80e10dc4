// Whole-heart label operations: labels of interest, great-vessel limits,
// structure surfaces, boundary intensity bands, myocardium shells and rings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrLabelTestImages.h"
#include "kvrLabelImageProcess.h"
#include "kvrStructCardWhsVolumeLabels.h"

namespace {

using LP = kvrLabelImageProcess;
using Image = kvrImageDataT<short>;

using kvrtest::Box;
using kvrtest::Count;

// Copies every voxel in storage order into a vector, so a whole image can be compared with one
// EXPECT_EQ.
std::vector<short> Values(const Image& im) {
  return std::vector<short>(im.GetImageData(), im.GetImageData() + im.GetNumberOfPixels());
}

// The first loop lists values the table accepts and the second values it rejects, including 199,
// 218, 821 and 825 right beside accepted ones. Removal then zeroes only the rejected voxels: 300
// and 821 become 0, while 0, 205 and 850 stay.
TEST(WholeHeartLabels, InterestTableAndRemoval) {
  for (int v : {200, 205, 217, 420, 500, 550, 600, 820, 850})
    EXPECT_TRUE(kvrStructCardWhsVolumeLabels::IsInterestedLabel(v)) << v;
  for (int v : {0, 199, 218, 821, 825, 853, -500})
    EXPECT_FALSE(kvrStructCardWhsVolumeLabels::IsInterestedLabel(v)) << v;
  // A 5 x 1 x 1 cube, so storage indices 0..4 are the x positions directly.
  auto im = kvrtest::LabelCube(5, 1, 1);
  const short in[5] = {0, 205, 300, 821, 850};
  for (int i = 0; i < 5; ++i) im->SetImageData(i, in[i]);
  ASSERT_TRUE(LP::WHSLabelOP_RemoveUninterestLabels(*im));
  EXPECT_EQ(Values(*im), (std::vector<short>{0, 205, 0, 0, 850}));
  // A default-constructed image has no voxels, and the removal is expected to refuse it.
  Image empty;
  EXPECT_FALSE(LP::WHSLabelOP_RemoveUninterestLabels(empty));
}

// A vessel column (x = y = 5, z from 4 up) over a partner block (z 0..3); the
// meeting points are z = 4 and 5, their centre z = 4.5.
std::unique_ptr<Image> VesselFixture(short partner, short vessel, short mixed) {
  // A 10 x 10 x 60 grid with 1 mm spacing. The partner block spans x and y 2..7 and z 0..3. The
  // vessel column sits at (5, 5) and runs from z 4 to 59, so it touches the block only at its
  // bottom end.
  auto im = kvrtest::LabelCube(10, 10, 60);
  Box(*im, 2, 7, 2, 7, 0, 3, partner);
  Box(*im, 5, 5, 5, 5, 4, 59, vessel);
  im->SetPixelByGreyscale(5, 5, 30, 0, mixed);  // merged before measuring
  return im;
}

// Each firstBeyond follows from the meeting centre z = 4.5 plus the limit in millimetres at 1 mm
// spacing. For example, 4.5 + 10 = 14.5, so the first relabelled z is 15. A limit of 0 or -5 acts
// as 41 mm, so 4.5 + 41 = 45.5 gives 46.
TEST(WholeHeartLabels, GreatVesselLimits) {
  struct Case {
    std::string name;
    // mixed is written at z = 30 before the call. Every case expects z = 30 to end up as either
    // vessel or beyond, whatever mixed held. beyond is the label expected from firstBeyond upward.
    short partner, vessel, mixed, beyond;
    float aortaLimit, paLimit;
    int firstBeyond;  // first z relabelled
  };
  const Case cases[] = {
      {"aorta 10 mm", 500, 820, 821, 823, 10, 10, 15},
      {"aorta limit 0 is 41 mm", 500, 820, 823, 823, 0, 10, 46},
      {"aorta limit -5 is 41 mm", 500, 820, 820, 823, -5, 10, 46},
      {"pa 10 mm", 600, 850, 852, 853, 10, 10, 15},
      {"pa limit 0 is 41 mm", 600, 850, 855, 853, 10, 0, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto im = VesselFixture(c.partner, c.vessel, c.mixed);
    // Each fixture holds only one vessel and its partner, so the warning for the other pair is
    // expected. An aorta case should print the "RV and PA" text but not the "LV and aorta" text,
    // and a 850 case the reverse.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LP::WHSLabelOP_LimitGreatVesselRange(*im, c.aortaLimit, c.paLimit));
    const std::string err = testing::internal::GetCapturedStderr();
    const bool aorta = c.vessel == 820;
    EXPECT_EQ(err.find("LV and aorta") == std::string::npos, aorta);
    EXPECT_EQ(err.find("RV and PA") == std::string::npos, !aorta);
    // Starts at z = 4 because z 0..3 at (5, 5) belong to the partner block. ASSERT stops at the
    // first wrong voxel instead of reporting up to 56.
    for (int z = 4; z < 60; ++z)
      ASSERT_EQ(im->GetPixelGreyscale(5, 5, z, 0), z >= c.firstBeyond ? c.beyond : c.vessel) << z;
    // A second call undoes the earlier relabelling first: same result.
    const std::vector<short> once = Values(*im);
    // Captures again only to keep the repeated warning out of the test log. The text is discarded
    // two lines down.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LP::WHSLabelOP_LimitGreatVesselRange(*im, c.aortaLimit, c.paLimit));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Values(*im), once);
  }

  // No LV voxel within two voxels of the aorta: a warning, nothing relabelled.
  auto apart = kvrtest::LabelCube(10, 10, 60);
  // The 500 block sits in the grid corner and the 820 column starts at z = 10, far from it, so
  // there is no meeting point to measure from.
  Box(*apart, 0, 1, 0, 1, 0, 1, 500);
  Box(*apart, 5, 5, 5, 5, 10, 59, 820);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(LP::WHSLabelOP_LimitGreatVesselRange(*apart, 10, 10));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: No intersection points between LV and aorta in the segmented result!\n"),
            std::string::npos);
  // 50 is the whole column, z 10..59, still holding 820 after the call.
  EXPECT_EQ(Count(*apart, 820), 50);

  // A 2-D 5 x 5 image. The call is expected to refuse it and to leave its 821 voxel as it was, so
  // the limits need a 3-D image.
  const int size[4] = {5, 5, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto flat = kvrtest::MakeImage<short>(2, size, spacing);
  flat->SetImageData(0, 821);
  EXPECT_FALSE(LP::WHSLabelOP_LimitGreatVesselRange(*flat, 10, 10));
  EXPECT_EQ(flat->GetImageData(0), 821);
}

// The voxel (2, 2, 2) sits in a 5 x 5 x 5 block of the centre label, and its six face neighbours
// are then overwritten. -7 marks an output voxel the call did not write. Case names refer to rows
// of the library's own table. "row 6" shows a class can be written while the label output is left
// alone.
TEST(WholeHeartLabels, StructureSurfaceRows) {
  struct Case {
    std::string name;
    short centre;
    std::vector<short> nb;  // x-1, x+1, y-1, y+1, z-1, z+1
    short cls, label;       // -7: not written
  };
  const std::vector<Case> cases = {
      {"row 1", 420, {0, 420, 420, 420, 420, 420}, 1, 420},
      {"420 next to 500", 420, {0, 500, 420, 420, 420, 420}, -7, -7},
      {"row 2", 500, {500, 0, 500, 500, 500, 500}, 1, 500},
      {"row 6", 822, {0, 822, 822, 822, 822, 822}, 1, -7},
      {"row 9", 205, {205, 205, 0, 205, 205, 205}, 3, 205},
      {"row 10", 210, {210, 600, 210, 210, 210, 210}, 3, -7},
      {"interior", 600, {600, 600, 600, 600, 600, 600}, -7, -7},
      {"no structure", 150, {0, 0, 0, 0, 0, 0}, -7, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto atlas = kvrtest::LabelCube(5, 5, 5);
    Box(*atlas, 0, 4, 0, 4, 0, 4, c.centre);
    // The offsets follow the order of the nb field: x-1, x+1, y-1, y+1, z-1, z+1.
    const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (int k = 0; k < 6; ++k) atlas->SetPixelByGreyscale(2 + d[k][0], 2 + d[k][1], 2 + d[k][2], 0, c.nb[k]);
    auto cls = kvrtest::LabelCube(5, 5, 5), lab = kvrtest::LabelCube(5, 5, 5);
    // Both outputs are prefilled with -7 so that a voxel written as 0 can be told apart from one
    // left alone.
    Box(*cls, 0, 4, 0, 4, 0, 4, -7);
    Box(*lab, 0, 4, 0, 4, 0, 4, -7);
    ASSERT_TRUE(LP::WHSLabelOP_GenerateSurface(*atlas, *cls, *lab));
    EXPECT_EQ(cls->GetPixelGreyscale(2, 2, 2, 0), c.cls);
    EXPECT_EQ(lab->GetPixelGreyscale(2, 2, 2, 0), c.label);
    // The corner voxel has only in-grid neighbours with its own label, and it is expected
    // unwritten in every case. The grid edge alone does not make a surface.
    EXPECT_EQ(cls->GetPixelGreyscale(0, 0, 0, 0), -7);
  }

  const int size[4] = {5, 5, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto flat = kvrtest::MakeImage<short>(2, size, spacing);
  // Left empty on purpose. After the refused call they are reused below as outputs on a grid other
  // than the atlas.
  Image cls, lab;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LP::WHSLabelOP_GenerateSurface(*flat, cls, lab));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: please set 3D imgAtlasLabel label image\n");

  // Outputs on another grid are re-created on the atlas grid.
  auto atlas = kvrtest::LabelCube(5, 5, 5);
  atlas->SetPixelByGreyscale(2, 2, 2, 0, 205);
  // The outputs are still empty here. The call must build them on the atlas grid before writing.
  ASSERT_TRUE(LP::WHSLabelOP_GenerateSurface(*atlas, cls, lab));
  EXPECT_TRUE(cls.GetImageInfo()->SameDimSizeSpacingAs(atlas->GetImageInfo()));
  EXPECT_EQ(lab.GetPixelGreyscale(2, 2, 2, 0), 205);
  // Only the single 205 voxel becomes surface with class 3. Its background neighbours get no
  // class.
  EXPECT_EQ(Count(cls, 3), 1);
}

// The 205 block covers x 1..2 and the 500 block x 4..6, both over y and z 2..5, with a background
// gap at x = 3. The intensity pattern takes values 0..10, so any deviation of it stays below 11.
TEST(WholeHeartLabels, BoundaryIntensityBands) {
  auto label = kvrtest::LabelCube(8, 8, 8);
  Box(*label, 1, 2, 2, 5, 2, 5, 205);
  Box(*label, 4, 6, 2, 5, 2, 5, 500);
  auto intensity = kvrtest::LabelCube(8, 8, 8);
  kvrtest::Fill<short>(intensity.get(), [](int x, int y, int z, int) { return (x * 7 + y * 3 + z * 5) % 11; });

  float stdev = -1;
  // The last two arguments must both be positive. 0 in the first call and -1 in the second are
  // refused, and stdev keeps its -1.
  EXPECT_FALSE(LP::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(*intensity, *label, stdev, 0, 1));
  EXPECT_FALSE(LP::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(*intensity, *label, stdev, 1, -1));
  EXPECT_EQ(stdev, -1);

  // The first lower bound shows the bands picked up varied intensities, not a single repeated
  // value.
  ASSERT_TRUE(LP::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(*intensity, *label, stdev, 1, 1));
  EXPECT_GT(stdev, 0.5f);
  EXPECT_LT(stdev, 11.0f);
  // The background voxels on the image border next to the 205 block belong to
  // the 205 label band only; the background band of 205 is rebuilt from a
  // clear band image, so their intensity does not count.
  const float first = stdev;
  // x = 0 is the background column beside the 205 block (x 1..2). The result must stay equal to
  // the bit, so none of these voxels may enter the sum.
  Box(*intensity, 0, 0, 2, 5, 2, 5, 1000);
  ASSERT_TRUE(LP::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(*intensity, *label, stdev, 1, 1));
  EXPECT_EQ(stdev, first);

  // No boundary of a listed label and no background next to 205 or 600.
  auto other = kvrtest::LabelCube(8, 8, 8);
  // The only label is 300, and the refusal leaves stdev at its -1.
  Box(*other, 2, 5, 2, 5, 2, 5, 300);
  stdev = -1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LP::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(*intensity, *other, stdev, 1, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: number of masks for computing stdev incorrect\n");
  EXPECT_EQ(stdev, -1);

  // A 4 x 4 x 4 intensity image against the 8 x 8 x 8 labels, so the grids differ.
  auto wrong = kvrtest::LabelCube(4, 4, 4);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LP::WHSLabelOP_ComputeStdevOfIntensityAroundBoundary(*wrong, *label, stdev, 1, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: the input unseen image and label image should be in same image info, dimension, size\n");
}

// A single label-1 voxel at the centre of a 9^3 grid with 1 mm spacing. A 2 mm ball holds 33
// voxels, so the shell of label 5 has 33 - 1 = 32 voxels, and the seed keeps label 1.
TEST(WholeHeartLabels, MyocardiumShell) {
  auto im = kvrtest::LabelCube(9, 9, 9);
  im->SetPixelByGreyscale(4, 4, 4, 0, 1);
  ASSERT_TRUE(LP::WHSLabelOP_GenerateRVMyo(*im, 2.0f, 1, 5, false));
  EXPECT_EQ(Count(*im, 5), 32);
  EXPECT_EQ(im->GetPixelGreyscale(4, 4, 4, 0), 1);
  EXPECT_EQ(im->GetPixelGreyscale(6, 4, 4, 0), 5);
  EXPECT_EQ(im->GetPixelGreyscale(5, 5, 5, 0), 5);  // sqrt(3) mm
  EXPECT_EQ(im->GetPixelGreyscale(6, 5, 4, 0), 0);  // sqrt(5) mm

  auto disc = kvrtest::LabelCube(9, 9, 9);
  disc->SetPixelByGreyscale(4, 4, 4, 0, 1);
  // With the last argument true, the shell is a disc in the seed's slice: 13 voxels within 2 mm,
  // minus the seed, gives 12.
  ASSERT_TRUE(LP::WHSLabelOP_GenerateRVMyo(*disc, 2.0f, 1, 5, true));
  EXPECT_EQ(Count(*disc, 5), 12);

  // At a row end the shell stays on its own side of the grid.
  auto edge = kvrtest::LabelCube(9, 9, 9);
  // The seed is at x = 0, so only offsets with x >= 0 count. That is 13 at x 0, 9 at x 1 (y^2 +
  // z^2 <= 3) and 1 at x 2, for 23 in all; minus the seed gives 22. A flat-index wrap from x = 0
  // would land at x = 8 of the previous row, which must stay 0.
  edge->SetPixelByGreyscale(0, 4, 4, 0, 1);
  ASSERT_TRUE(LP::WHSLabelOP_GenerateRVMyo(*edge, 2.0f, 1, 5, false));
  EXPECT_EQ(Count(*edge, 5), 22);
  for (int z = 0; z < 9; ++z)
    for (int y = 0; y < 9; ++y) EXPECT_EQ(edge->GetPixelGreyscale(8, y, z, 0), 0);

  // A negative, NaN or infinite millimetre value makes both generation and removal refuse. 9^3 - 1
  // = 728 zeros confirm only the seed is non-zero afterwards.
  for (float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto keep = kvrtest::LabelCube(9, 9, 9);
    keep->SetPixelByGreyscale(4, 4, 4, 0, 1);
    EXPECT_FALSE(LP::WHSLabelOP_GenerateRVMyo(*keep, bad, 1, 5, false));
    EXPECT_FALSE(LP::WHSLabelOP_RemoveRVMyo(*keep, bad, 1, 2, false));
    EXPECT_EQ(Count(*keep, 0), 9 * 9 * 9 - 1);
  }
}

TEST(WholeHeartLabels, RemoveThinMyocardium) {
  auto sheet = kvrtest::LabelCube(12, 12, 12);
  Box(*sheet, 2, 9, 2, 9, 5, 5, 3);
  sheet->SetPixelByGreyscale(0, 0, 0, 0, 7);
  // A one-voxel-thick sheet of label 3 at z = 5 disappears completely, while the unrelated label 7
  // voxel is kept.
  ASSERT_TRUE(LP::WHSLabelOP_RemoveRVMyo(*sheet, 2.0f, 3, 4, false));
  EXPECT_EQ(Count(*sheet, 3), 0);
  EXPECT_EQ(sheet->GetPixelGreyscale(0, 0, 0, 0), 7);

  // A block survives but for the edge and corner voxels more than three face
  // steps from the twice-eroded block [4, 7]^3.
  auto block = kvrtest::LabelCube(12, 12, 12);
  // gap measures, per axis, how far a coordinate lies outside 4..7; the sum is the face-step
  // distance to that core. Example: (2, 4, 4) has gap 2 and is kept; (3, 3, 3) has 3 and is kept;
  // (2, 2, 4) has 4 and is cleared.
  Box(*block, 2, 9, 2, 9, 2, 9, 3);
  ASSERT_TRUE(LP::WHSLabelOP_RemoveRVMyo(*block, 2.0f, 3, 4, false));
  for (int z = 2; z <= 9; ++z)
    for (int y = 2; y <= 9; ++y)
      for (int x = 2; x <= 9; ++x) {
        auto gap = [](int c) { return c < 4 ? 4 - c : (c > 7 ? c - 7 : 0); };
        const bool kept = gap(x) + gap(y) + gap(z) <= 3;
        ASSERT_EQ(block->GetPixelGreyscale(x, y, z, 0), kept ? 3 : 0) << x << "," << y << "," << z;
      }
}

TEST(WholeHeartLabels, RingOnlyWithinRingSlices) {
  auto im = kvrtest::LabelCube(7, 7, 5);
  // Label 3 appears only in slices 1 and 3. Slice 2 is still expected to change, so the whole span
  // from the first to the last ring slice counts.
  im->SetPixelByGreyscale(0, 0, 1, 0, 3);  // ring label in slices 1 and 3
  im->SetPixelByGreyscale(0, 0, 3, 0, 3);
  for (int z = 0; z < 5; ++z) {
    im->SetPixelByGreyscale(3, 3, z, 0, 1);  // inner
    im->SetPixelByGreyscale(4, 3, z, 0, 2);  // touching
  }
  // (6, 3, 2) ends row 3 and (0, 4, 2) starts row 4. They are neighbours in storage order but not
  // on the grid, and both are expected unchanged.
  im->SetPixelByGreyscale(6, 3, 2, 0, 1);  // inner at a row end next to the
  im->SetPixelByGreyscale(0, 4, 2, 0, 2);  // next row's first voxel
  ASSERT_TRUE(LP::MSCLabelOP_DonutShapeLvMyo(*im, 1, 2, 3, 9));
  for (int z = 0; z < 5; ++z) {
    const bool inside = z >= 1 && z <= 3;
    EXPECT_EQ(im->GetPixelGreyscale(3, 3, z, 0), inside ? 3 : 1) << z;
    EXPECT_EQ(im->GetPixelGreyscale(4, 3, z, 0), inside ? 3 : 2) << z;
  }
  EXPECT_EQ(im->GetPixelGreyscale(6, 3, 2, 0), 1);
  EXPECT_EQ(im->GetPixelGreyscale(0, 4, 2, 0), 2);

  auto noRing = kvrtest::LabelCube(7, 7, 5);
  noRing->SetPixelByGreyscale(3, 3, 2, 0, 1);
  noRing->SetPixelByGreyscale(4, 3, 2, 0, 2);
  // Without any ring-label voxel the call refuses and the inner voxel keeps 1.
  EXPECT_FALSE(LP::MSCLabelOP_DonutShapeLvMyo(*noRing, 1, 2, 3, 9));
  EXPECT_EQ(noRing->GetPixelGreyscale(3, 3, 2, 0), 1);
  Image empty;
  EXPECT_FALSE(LP::MSCLabelOP_DonutShapeLvMyo(empty, 1, 2, 3, 9));
}

}  // namespace
