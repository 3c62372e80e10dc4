// Voxel tests on face neighbourhoods, label surfaces and index-kernel erosion
// and dilation (no wrap across row ends).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvrLabelTestImages.h"
#include "kvrLabelImageProcess.h"

namespace {

using LP = kvrLabelImageProcess;
using Image = kvrImageDataT<short>;

using kvrtest::Box;
using kvrtest::Count;

// The surface calls leave these grid-face voxels untouched, so the checks below expect the
// pre-filled value there.
bool Outermost(const Image& im, int x, int y, int z) {
  const int* n = im.GetImageSize();
  return x == 0 || y == 0 || z == 0 || x == n[0] - 1 || y == n[1] - 1 || z == n[2] - 1;
}

TEST(LabelSurface, VoxelTests) {
  struct Case {
    std::string name;
    std::vector<short> nb;
    short centre;
    // Kinds 2 and 3 share one function name and differ only in whether a second excluded range is
    // passed.
    int kind;  // 0 plain, 1 with neighbour, 2 without one range, 3 without two ranges
    std::vector<int> range, other1, other2;
    bool expected;
  };
  // Each nb holds the six face neighbours. A voxel is surface when its centre is in range and a
  // neighbour is not. An excluded-range neighbour vetoes the result ("excluded neighbour" fails
  // despite its 0). A required range must contain some neighbour ("with, none" fails since 600 is
  // outside 0..199).
  const std::vector<Case> cases = {
      {"surface", {5, 5, 5, 5, 5, 0}, 5, 0, {5, 5}, {}, {}, true},
      {"interior", {5, 5, 5, 5, 5, 5}, 5, 0, {5, 5}, {}, {}, false},
      {"centre outside", {5, 5, 5, 5, 5, 0}, 4, 0, {5, 5}, {}, {}, false},
      {"excluded neighbour", {0, 500, 420, 420, 420, 420}, 420, 2, {420, 420}, {500, 500}, {}, false},
      {"no excluded neighbour", {0, 420, 420, 420, 420, 420}, 420, 2, {420, 420}, {500, 500}, {}, true},
      {"without, interior", {420, 420, 420, 420, 420, 420}, 420, 2, {420, 420}, {500, 500}, {}, false},
      {"with neighbour", {205, 205, 0, 205, 205, 205}, 205, 1, {200, 217}, {0, 199}, {}, true},
      {"with, none", {205, 205, 600, 205, 205, 205}, 205, 1, {200, 217}, {0, 199}, {}, false},
      {"two excluded, second hit", {0, 820, 500, 500, 500, 500}, 500, 3, {500, 500}, {420, 420}, {820, 820}, false},
      {"two excluded, none", {0, 500, 500, 500, 500, 500}, 500, 3, {500, 500}, {420, 420}, {820, 820}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool got = false;
    switch (c.kind) {
      case 0: got = LP::IsSurface7Points(c.nb.data(), c.centre, c.range.data()); break;
      case 1: got = LP::IsSurface7PointsWithNeighbour(c.nb.data(), c.centre, c.range.data(), c.other1.data()); break;
      case 2: got = LP::IsSurface7PointsWithoutNeighbour(c.nb.data(), c.centre, c.range.data(), c.other1.data()); break;
      default:
        got = LP::IsSurface7PointsWithoutNeighbour(c.nb.data(), c.centre, c.range.data(), c.other1.data(),
                                                   c.other2.data());
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The block 2..6 has surface voxels on its shell and interior voxels at 3..5, whose six face
// neighbours all lie in the block.
TEST(LabelSurface, BlockSurfaceAndUntouchedBorder) {
  auto label = kvrtest::LabelCube(9, 9, 9);
  Box(*label, 2, 6, 2, 6, 2, 6, 7);
  struct Case {
    short surfaceValue, backgroundValue, interiorValue;
    short layer, inside, innerBackground;
  };
  // With all three values 0, the layer keeps the label 7 while the core and background read 0;
  // with 1, 2, 3, the layer is 1, the background 2 and the core 3.
  for (const Case& c : {Case{0, 0, 0, 7, 0, 0}, Case{1, 2, 3, 1, 3, 2}}) {
    SCOPED_TRACE(c.surfaceValue);
    auto surface = kvrtest::LabelCube(9, 9, 9);
    // Pre-filling with -9 exposes every voxel the call leaves alone.
    Box(*surface, 0, 8, 0, 8, 0, 8, -9);  // on the label grid: reused, border kept
    ASSERT_TRUE(LP::LabelOP_ComputeSurface(label.get(), surface.get(), c.surfaceValue, c.backgroundValue,
                                           c.interiorValue));
    for (int z = 0; z < 9; ++z)
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
          const short got = surface->GetPixelGreyscale(x, y, z, 0);
          const bool inBlock = x >= 2 && x <= 6 && y >= 2 && y <= 6 && z >= 2 && z <= 6;
          const bool inCore = x >= 3 && x <= 5 && y >= 3 && y <= 5 && z >= 3 && z <= 5;
          short expected = c.innerBackground;
          if (Outermost(*surface, x, y, z))
            expected = -9;
          else if (inCore)
            expected = c.inside;
          else if (inBlock)
            expected = c.layer;
          ASSERT_EQ(got, expected) << x << "," << y << "," << z;
        }
  }

  // A surface image on another grid is re-created: its border is 0.
  Image fresh;
  // An empty surface image is re-created on the label grid: its border reads 0, and (1,1,1)
  // outside the block gets the background value 2.
  ASSERT_TRUE(LP::LabelOP_ComputeSurface(label.get(), &fresh, 1, 2, 3));
  ASSERT_TRUE(fresh.GetImageInfo()->SameDimSizeSpacingAs(label->GetImageInfo()));
  EXPECT_EQ(fresh.GetPixelGreyscale(0, 0, 0, 0), 0);
  EXPECT_EQ(fresh.GetPixelGreyscale(1, 1, 1, 0), 2);

  // Between two labels: 7 next to 0; the border is kept as well.
  auto between = kvrtest::LabelCube(9, 9, 9);
  Box(*between, 0, 8, 0, 8, 0, 8, -9);
  ASSERT_TRUE(LP::LabelOP_ComputeSurfaceBetweenTwoLabelValues(label.get(), between.get(), 7, 0, 1, 0));
  // The shell between 7 and 0 has 5³ - 3³ = 98 voxels, and the untouched grid faces hold 9³ - 7³ =
  // 386 voxels.
  EXPECT_EQ(Count(*between, 1), 5 * 5 * 5 - 3 * 3 * 3);
  EXPECT_EQ(Count(*between, -9), 9 * 9 * 9 - 7 * 7 * 7);
  EXPECT_EQ(between->GetPixelGreyscale(4, 4, 4, 0), 0);

  testing::internal::CaptureStdout();
  Image empty;
  EXPECT_FALSE(LP::LabelOP_ComputeSurface(&empty, between.get(), 0, 0, 0));
  EXPECT_FALSE(LP::LabelOP_ComputeSurface(nullptr, between.get(), 0, 0, 0));
  // Both the empty image and the null pointer print the same message on stdout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: empty images\nerror: empty images\n");
  auto small = kvrtest::LabelCube(3, 3, 3);
  // Unlike the plain surface call, this one rejects a surface image on another grid, here 3 x 3 x
  // 3, and leaves all 27 voxels 0.
  EXPECT_FALSE(LP::LabelOP_ComputeSurfaceBetweenTwoLabelValues(label.get(), small.get(), 7, 0, 1, 0));
  EXPECT_EQ(Count(*small, 0), 27);
}

TEST(LabelSurface, TwoDimensionalSurfaceUsesFourNeighbours) {
  const int size[4] = {5, 5, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto label = kvrtest::MakeImage<short>(2, size, spacing);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) label->SetPixelByGreyscale(x, y, 0, 0, 4);
  Image surface;
  ASSERT_TRUE(LP::LabelOP_ComputeSurface(label.get(), &surface, 0, 0, 9));
  EXPECT_EQ(surface.GetPixelGreyscale(2, 2, 0, 0), 9);
  // A surface value of 0 keeps the label value 4 on the layer, as with the 7 in the 3-D test.
  EXPECT_EQ(surface.GetPixelGreyscale(1, 2, 0, 0), 4);
  // With four in-plane neighbours only the centre of the 3 x 3 square is interior, so 9 - 1 = 8
  // voxels form the surface.
  EXPECT_EQ(Count(surface, 4), 8);
}

TEST(LabelSurface, IndexKernelErosionAndDilation) {
  auto cube = kvrtest::LabelCube(5, 5, 5);
  Box(*cube, 1, 3, 1, 3, 1, 3, 1);
  int nb[7];
  // nb holds up to 7 entries; the returned count says how many face offsets were written.
  const int count = cube->GetImageInfo()->ConstructIndexOffsetNeighbour(nb);
  const int centre[1] = {0};
  // Eroding with the face kernel strips every voxel of the 3 x 3 x 3 cube that has a non-label
  // face neighbour, leaving only (2,2,2).
  ASSERT_TRUE(LP::LabelOP_ErodeUsingIndexKernal(*cube, 1, count, nb, true, 0, 1, centre));
  EXPECT_EQ(Count(*cube, 1), 1);
  EXPECT_EQ(cube->GetPixelGreyscale(2, 2, 2, 0), 1);

  // Dilating that single voxel with the same face kernel gives 1 + 6 = 7 voxels.
  ASSERT_TRUE(LP::LabelOP_DilateUsingIndexKernal(*cube, 1, count, nb, true, 0, count, nb));
  EXPECT_EQ(Count(*cube, 1), 7);
  const int centreIndex = cube->GetImageInfo()->GridToIndex(2, 2, 2, 0);
  for (int k = 0; k < count; ++k) EXPECT_EQ(cube->GetImageData(centreIndex + nb[k]), 1);

  // Other labels are never grown into.
  auto blocked = kvrtest::LabelCube(5, 5, 5);
  blocked->SetPixelByGreyscale(2, 2, 2, 0, 1);
  blocked->SetPixelByGreyscale(3, 2, 2, 0, 8);
  // Only five of the six neighbours can grow, because (3,2,2) holds label 8; 1 + 5 = 6 voxels.
  ASSERT_TRUE(LP::LabelOP_DilateUsingIndexKernal(*blocked, 1, count, nb, false, 0, count, nb));
  EXPECT_EQ(Count(*blocked, 1), 6);
  EXPECT_EQ(blocked->GetPixelGreyscale(3, 2, 2, 0), 8);

  Image empty;
  EXPECT_FALSE(LP::LabelOP_ErodeUsingIndexKernal(empty, 1, count, nb, true, 0, 1, centre));
  // A null kernel makes the dilation fail.
  EXPECT_FALSE(LP::LabelOP_DilateUsingIndexKernal(*cube, 1, 3, nullptr, true, 0, 1, centre));
}

TEST(LabelSurface, KernelsDoNotWrapAcrossRowEnds) {
  // Dilation of a voxel at the end of a row leaves the first voxel of the next
  // row alone.
  auto im = kvrtest::LabelCube(5, 4, 3);
  int nb[7];
  const int count = im->GetImageInfo()->ConstructIndexOffsetNeighbour(nb);
  // (4,1,1) ends its row, so its +1 flat offset is the index of (0,2,1).
  im->SetPixelByGreyscale(4, 1, 1, 0, 1);
  ASSERT_TRUE(LP::LabelOP_DilateUsingIndexKernal(*im, 1, count, nb, true, 0, count, nb));
  EXPECT_EQ(im->GetPixelGreyscale(0, 2, 1, 0), 0);
  // Itself plus five face neighbours, since the +x offset would leave the grid.
  EXPECT_EQ(Count(*im, 1), 6);  // no +x neighbour inside the grid

  // Erosion next to a hole at the start of the next row: the row-end voxel is
  // no face neighbour of it and survives.
  auto full = kvrtest::LabelCube(5, 4, 3);
  Box(*full, 0, 4, 0, 3, 0, 2, 1);
  // The hole at (0,2,1) is flat index 1 after (4,1,1) but not its face neighbour.
  full->SetPixelByGreyscale(0, 2, 1, 0, 0);
  const int centre[1] = {0};
  ASSERT_TRUE(LP::LabelOP_ErodeUsingIndexKernal(*full, 1, count, nb, true, 0, 1, centre));
  EXPECT_EQ(full->GetPixelGreyscale(4, 1, 1, 0), 1);
  EXPECT_EQ(full->GetPixelGreyscale(1, 2, 1, 0), 0);
  // The hole plus its five in-grid face neighbours; grid faces are not treated as background, so
  // the rest of the box survives.
  EXPECT_EQ(Count(*full, 0), 1 + 5);

  // A z offset on a single-slice grid leaves the frame: nothing happens.
  auto flat = kvrtest::LabelCube(4, 4, 1);
  flat->SetPixelByGreyscale(1, 1, 0, 0, 1);
  // 16 is one slice step on a 4 x 4 grid, which points outside a single-slice image.
  const int up[1] = {16};
  ASSERT_TRUE(LP::LabelOP_DilateUsingIndexKernal(*flat, 1, 1, up, false, 0, 1, up));
  EXPECT_EQ(Count(*flat, 1), 1);
}

}  // namespace
