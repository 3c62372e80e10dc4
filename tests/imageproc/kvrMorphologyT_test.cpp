// Dilation and erosion at every border (no wrap-around), structuring elements,
// guards, the radius rule in millimetres, thresholding and masking.

#include "kvrMorphologyT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageprocTestImages.h"
#include "kvrParallel.h"

namespace {

using Morph = kvrMorphologyT<short>;
using Image = kvrImageDataT<short>;

// Only the x spacing is adjustable, so tests with sx other than 1 have anisotropic voxels along x
// alone.
std::unique_ptr<Image> Make(int dim, int nx, int ny, int nz = 1, int nt = 1, float sx = 1.0f) {
  const int size[4] = {nx, ny, nz, nt};
  const float spacing[4] = {sx, 1.0f, 1.0f, 1.0f};
  return kvrtest::MakeImage<short>(dim, size, spacing);
}

std::vector<short> Values(const Image& image) {
  std::vector<short> v;
  for (int i = 0; i < image.GetNumberOfPixels(); ++i) v.push_back(image.GetImageData(i));
  return v;
}

// Plain reference of dilation (erode false) and erosion by a disc (2-D
// images, slice 0) or ball (per frame), straight from the definition: the
// element holds the offsets with each |a|, |b|, |c| at most the truncated
// radius and float(a^2 + b^2 + c^2) <= radius * radius in float. Sources are
// foreground voxels with a background face neighbour in the grid (dilation of
// a 3-D/4-D image) or inside the border (2-D images and erosion). Dilation
// writes each source's value into the background voxels of its element, in
// scan order, so the later source wins; erosion clears the border and the
// element of radius - 1 around each source. Reads come from the input only.
std::vector<short> Reference(const Image& in, float radius, short bg, bool erode) {
  // A 2-D image is treated as one slice and one frame, whatever its size array holds past the
  // first two entries.
  const int* size = in.GetImageSize();
  const bool flat = in.GetDimension() == 2;
  const int nx = size[0], ny = size[1], nz = flat ? 1 : size[2], frames = flat ? 1 : size[3];
  // Erosion uses an element one voxel smaller than dilation. At radius 1 the element holds only
  // the source itself.
  const float r = erode ? radius - 1.0f : radius;
  const float r2 = r * r;
  // R bounds the offset loops. For radius 2.9, R = 2 and r2 = 8.41, so (2, 2, 0) with a squared
  // length of 8 is inside.
  const int R = static_cast<int>(std::trunc(r));
  const std::vector<short> src = Values(in);
  std::vector<short> out = src;
  const auto index = [&](int x, int y, int z, int t) {
    // x varies fastest, then y, z and frame, so each frame is one contiguous block of nx * ny * nz
    // voxels.
    return ((static_cast<std::size_t>(t) * nz + z) * ny + y) * nx + x;
  };
  const auto inside = [&](int x, int y, int z) { return x >= 0 && x < nx && y >= 0 && y < ny && z >= 0 && z < nz; };
  // Border voxels never act as sources in 2-D images or in erosion. In 3-D and 4-D dilation they
  // do.
  const bool inner = erode || flat;
  for (int t = 0; t < frames; ++t) {
    // The border is cleared per frame before any source is processed. A 2-D image has no z border.
    if (erode)
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x)
            if (x == 0 || y == 0 || x == nx - 1 || y == ny - 1 || (!flat && (z == 0 || z == nz - 1)))
              out[index(x, y, z, t)] = bg;
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const short v = src[index(x, y, z, t)];
          if (v == bg) continue;
          if (inner && (x == 0 || y == 0 || x == nx - 1 || y == ny - 1 || (!flat && (z == 0 || z == nz - 1))))
            continue;
          const int nb[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
          // Only in-grid neighbours are tested, so the grid edge itself never counts as
          // background.
          bool touches = false;
          for (const auto& d : nb)
            if (inside(x + d[0], y + d[1], z + d[2]) && src[index(x + d[0], y + d[1], z + d[2], t)] == bg)
              touches = true;
          if (!touches) continue;
          // The element is clipped to the grid on every axis. That clipping is what keeps a source
          // near x = 0 from reaching the far end of the previous row.
          for (int cz = std::max(0, z - R); cz <= std::min(nz - 1, z + R); ++cz)
            for (int cy = std::max(0, y - R); cy <= std::min(ny - 1, y + R); ++cy)
              for (int cx = std::max(0, x - R); cx <= std::min(nx - 1, x + R); ++cx) {
                const std::int64_t a = cx - x, b = cy - y, c = cz - z;
                // The squared length is compared in float, so at large radii squares above 2^24
                // round the same way the element under test does.
                if (!(static_cast<float>(a * a + b * b + c * c) <= r2)) continue;
                const std::size_t k = index(cx, cy, cz, t);
                // Reads come from src and writes go to out. Dilation fills only voxels that were
                // background in the input, so a later source overwrites an earlier one's writes
                // but never foreground.
                if (erode)
                  out[k] = bg;
                else if (src[k] == bg)
                  out[k] = v;
              }
        }
  }
  return out;
}

std::vector<short> ExpectedDilation3D(const Image& in, float r, short bg) { return Reference(in, r, bg, false); }

// Seeds touch each face, two corners and one mixed edge of a 6 x 5 x 4 grid, and the expected
// image comes from Reference. Radius 2.9 has the same R as 2.0 but a larger element.
TEST(Morphology, DilationNextToEveryBorderIn3DDoesNotWrap) {
  const struct {
    const char* what;
    int x, y, z;
  } seeds[] = {{"x = 0", 0, 2, 2},     {"last x", 5, 2, 2},  {"y = 0", 2, 0, 1},      {"last y", 3, 4, 2},
               {"z = 0", 2, 2, 0},     {"last z", 2, 3, 3},  {"first corner", 0, 0, 0}, {"last corner", 5, 4, 3},
               {"last x, first y", 5, 0, 1}};
  for (const float radius : {1.0f, 1.5f, 2.0f, 2.9f}) {
    for (const auto& s : seeds) {
      SCOPED_TRACE(std::string(s.what) + ", radius " + std::to_string(radius));
      auto image = Make(3, 6, 5, 4);
      image->SetPixelByGreyscale(s.x, s.y, s.z, 0, 7);
      const std::vector<short> expected = ExpectedDilation3D(*image, radius, 0);
      ASSERT_TRUE(Morph::Dilation3D(image.get(), radius, 0));
      EXPECT_EQ(Values(*image), expected);
    }
  }
  // 4-D: a seed on the last slice of frame 0 stays in frame 0.
  auto frames = Make(4, 4, 4, 3, 2);
  // Each frame holds 4 * 4 * 3 = 48 voxels, so indices 48..95 are frame 1. A seed on the last
  // slice of frame 0 must not spill into them.
  frames->SetPixelByGreyscale(3, 3, 2, 0, 9);
  const std::vector<short> expected = ExpectedDilation3D(*frames, 1.5f, 0);
  ASSERT_TRUE(Morph::Dilation3D(frames.get(), 1.5f, 0));
  EXPECT_EQ(Values(*frames), expected);
  for (int i = 48; i < 96; ++i) EXPECT_EQ(frames->GetImageData(i), 0) << i;
}

TEST(Morphology, StructuringElements) {
  const struct {
    int dim;
    float radius;
    int grown;  // voxels set around one interior seed
  } cases[] = {{2, 1.0f, 5}, {2, 1.5f, 9}, {2, 2.0f, 13}, {3, 1.0f, 7}, {3, 1.5f, 19}, {3, 2.0f, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dim) + "-D radius " + std::to_string(c.radius));
    auto image = c.dim == 2 ? Make(2, 9, 9) : Make(3, 9, 9, 9);
    image->SetPixelByGreyscale(4, 4, c.dim == 2 ? 0 : 4, 0, 3);
    ASSERT_TRUE(Morph::Dilation3D(image.get(), c.radius, 0));
    int count = 0;
    for (short v : Values(*image)) {
      EXPECT_TRUE(v == 0 || v == 3);
      count += v == 3;
    }
    EXPECT_EQ(count, c.grown);
  }
}

TEST(Morphology, LabelsKeepTheirValuesAndTheLaterSourceWins) {
  auto image = Make(3, 7, 3, 3);
  // On one row, 3 sits at x = 1 and 5 at x = 3 and x = 4. x = 2 is reached by both, and the 5 wins
  // because it comes later in scan order. x = 6 is two steps from x = 4, so it stays 0.
  image->SetPixelByGreyscale(1, 1, 1, 0, 3);
  image->SetPixelByGreyscale(3, 1, 1, 0, 5);
  image->SetPixelByGreyscale(4, 1, 1, 0, 5);
  ASSERT_TRUE(Morph::Dilation3D(image.get(), 1.0f, 0));
  EXPECT_EQ(kvrtest::At(image.get(), 0, 1, 1), 3);
  EXPECT_EQ(kvrtest::At(image.get(), 2, 1, 1), 5) << "reached from x = 1 and x = 3";
  EXPECT_EQ(kvrtest::At(image.get(), 3, 1, 1), 5) << "foreground is never overwritten";
  EXPECT_EQ(kvrtest::At(image.get(), 5, 1, 1), 5);
  EXPECT_EQ(kvrtest::At(image.get(), 1, 0, 1), 3);
  EXPECT_EQ(kvrtest::At(image.get(), 6, 1, 1), 0);
  // A non-zero background: everything else counts as foreground.
  auto bg = Make(3, 5, 5, 5);
  // Here -1 is the background and the lone 0 is the only foreground. It spreads one step to (2, 2,
  // 3) but not to (2, 2, 4).
  kvrtest::Fill<short>(bg.get(), [](int x, int y, int z, int) { return (x == 2 && y == 2 && z == 2) ? 0 : -1; });
  ASSERT_TRUE(Morph::Dilation3D(bg.get(), 1.0f, -1));
  EXPECT_EQ(kvrtest::At(bg.get(), 2, 2, 3), 0);
  EXPECT_EQ(kvrtest::At(bg.get(), 2, 2, 4), -1);
}

TEST(Morphology, TwoDimensionalEdgeVoxelsDoNotDilate) {
  auto image = Make(2, 5, 5);
  // The seed at x = 0 lies on the 2-D border and does not spread, so (0, 1) stays 0. (1, 2)
  // touches both seeds but takes 6 from the inner one.
  image->SetPixelByGreyscale(0, 2, 0, 0, 4);
  image->SetPixelByGreyscale(2, 2, 0, 0, 6);
  ASSERT_TRUE(Morph::Dilation3D(image.get(), 1.0f, 0));
  EXPECT_EQ(kvrtest::At(image.get(), 0, 1), 0);
  EXPECT_EQ(kvrtest::At(image.get(), 1, 2), 6);
  EXPECT_EQ(kvrtest::At(image.get(), 0, 2), 4);
}

TEST(Morphology, GuardsAndNegativeRadii) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Every radius below 1 in size is refused by both operations and leaves the image as it was,
  // including 0.5, -0.5, 0, NaN and both infinities.
  for (const float r : {0.5f, -0.5f, 0.0f, nan, inf, -inf}) {
    SCOPED_TRACE(r);
    auto image = Make(3, 5, 5, 5);
    image->SetPixelByGreyscale(2, 2, 2, 0, 1);
    const std::vector<short> before = Values(*image);
    EXPECT_FALSE(Morph::Dilation3D(image.get(), r, 0));
    EXPECT_FALSE(Morph::Erosion3D(image.get(), r, 0));
    EXPECT_EQ(Values(*image), before);
  }
  EXPECT_FALSE(Morph::Dilation3D(nullptr, 2.0f, 0));
  Image empty;
  EXPECT_FALSE(Morph::Erosion3D(&empty, 2.0f, 0));
  const int size[4] = {5, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  // A 1-D image is refused even with a valid radius.
  auto line = kvrtest::MakeImage<short>(1, size, spacing);
  line->SetImageData(2, 1);
  EXPECT_FALSE(Morph::Dilation3D(line.get(), 1.0f, 0));

  // -1 dilation erodes by 1; -1 erosion dilates by 1.
  auto a = Make(3, 6, 6, 6), b = Make(3, 6, 6, 6);
  // A negative radius of size at least 1 runs the other operation with its magnitude. Dilation by
  // -1 must equal erosion by 1 on the same 4^3 block.
  for (Image* im : {a.get(), b.get()})
    kvrtest::Fill<short>(im, [](int x, int y, int z, int) { return (x >= 1 && x <= 4 && y >= 1 && y <= 4 && z >= 1 && z <= 4) ? 2 : 0; });
  ASSERT_TRUE(Morph::Dilation3D(a.get(), -1.0f, 0));
  ASSERT_TRUE(Morph::Erosion3D(b.get(), 1.0f, 0));
  EXPECT_EQ(Values(*a), Values(*b));
  auto c = Make(3, 6, 6, 6), d = Make(3, 6, 6, 6);
  c->SetPixelByGreyscale(2, 3, 3, 0, 1);
  d->SetPixelByGreyscale(2, 3, 3, 0, 1);
  ASSERT_TRUE(Morph::Erosion3D(c.get(), -1.0f, 0));
  ASSERT_TRUE(Morph::Dilation3D(d.get(), 1.0f, 0));
  EXPECT_EQ(Values(*c), Values(*d));
}

std::vector<short> ExpectedErosion3D(const Image& in, float r, short bg) { return Reference(in, r, bg, true); }

TEST(Morphology, ErosionClearsTheBorderAndShrinksFromTheBackground) {
  for (const float radius : {1.0f, 1.9f, 2.0f, 2.5f}) {
    SCOPED_TRACE(radius);
    // Full foreground (labels 1 and 2) with a background hole and a hole on
    // the border.
    auto image = Make(4, 8, 7, 6, 2);
    // Labels 1 and 2 split the grid at x = 4. There is a hole at (4, 3, 3) in both frames and a
    // border hole at (0, 2, 2) in frame 1 only. Radius 1.9 gives an erosion element of 0.9, which
    // holds just the source voxel.
    kvrtest::Fill<short>(image.get(), [](int x, int y, int z, int t) {
      if ((x == 4 && y == 3 && z == 3) || (x == 0 && y == 2 && z == 2 && t == 1)) return 0;
      return x < 4 ? 1 : 2;
    });
    const std::vector<short> expected = ExpectedErosion3D(*image, radius, 0);
    ASSERT_TRUE(Morph::Erosion3D(image.get(), radius, 0));
    EXPECT_EQ(Values(*image), expected);
  }
  // Radius 1 on a solid block: only the border goes.
  auto block = Make(3, 5, 5, 5);
  // The element is only the voxel itself, and a solid block has no inner voxel beside background.
  // So only the border goes, leaving 3^3 = 27 ones.
  kvrtest::Fill<short>(block.get(), [](int, int, int, int) { return 1; });
  ASSERT_TRUE(Morph::Erosion3D(block.get(), 1.0f, 0));
  int left = 0;
  for (short v : Values(*block)) left += v;
  EXPECT_EQ(left, 27);
  // One slice: all of it is border.
  auto slice = Make(3, 5, 5, 1);
  // With a single slice, z = 0 is both the first and the last slice, so every voxel is border.
  kvrtest::Fill<short>(slice.get(), [](int, int, int, int) { return 1; });
  ASSERT_TRUE(Morph::Erosion3D(slice.get(), 1.0f, 0));
  for (short v : Values(*slice)) EXPECT_EQ(v, 0);
  // 2-D: border rows and columns, then the shrink.
  auto flat = Make(2, 6, 6);
  // The border ring is cleared. So are the four face neighbours of the hole at (3, 3), which are
  // the only inner voxels that touch background.
  kvrtest::Fill<short>(flat.get(), [](int x, int y, int, int) { return (x == 3 && y == 3) ? 0 : 1; });
  ASSERT_TRUE(Morph::Erosion3D(flat.get(), 1.0f, 0));
  const std::vector<short> expected2d = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0,
                                         0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Values(*flat), expected2d);
}

TEST(Morphology, DilationRadiusInMillimetres) {
  const struct {
    float mm, spacingX, voxels;
  } cases[] = {{3.0f, 1.0f, 3.0f}, {3.0f, 2.0f, 2.0f}, {2.5f, 0.5f, 5.0f}, {0.2f, 1.0f, 1.0f},
               {0.0f, 1.0f, 0.0f}, {-2.0f, 1.0f, 0.0f}, {3.0f, 0.0f, 0.0f},
               // A whole number of voxels stays that number whatever the unit
               // (5 mm scaled with 1 mm voxels by k; single precision made
               // some of these 6), and a length just past it still rounds up.
               {5e-4f, 1e-4f, 5.0f}, {1e-3f, 2e-4f, 5.0f}, {3.5e-3f, 7e-4f, 5.0f}, {0.045f, 0.009f, 5.0f},
               {0.15f, 0.03f, 5.0f}, {0.3f, 0.1f, 3.0f}, {0.5001f, 0.1f, 6.0f}, {5.0001e-4f, 1e-4f, 6.0f}};
  for (const auto& c : cases) {
    auto image = Make(3, 4, 4, 4, 1, c.spacingX);
    // The radius rounds up to whole voxels: 3 / 2 = 1.5 gives 2 and 0.2 gives 1. Zero or negative
    // lengths, or a zero spacing, give 0. 0.3 / 0.1 still gives exactly 3, while 0.5001 / 0.1
    // gives 6.
    EXPECT_EQ(Morph::DilationRadiusFromMillimetres(image.get(), c.mm), c.voxels) << c.mm << " mm at " << c.spacingX;
  }
  EXPECT_EQ(Morph::DilationRadiusFromMillimetres(nullptr, 3.0f), 0.0f);

  // 3 mm at 2 mm voxels dilates by 2 voxels.
  auto a = Make(3, 9, 9, 9, 1, 2.0f), b = Make(3, 9, 9, 9, 1, 2.0f);
  // The radius is converted with the 2 mm x spacing, but the element is then counted in voxels on
  // every axis. So (4, 4, 6) is reached along z even though the z spacing is 1 mm, and (4, 4, 7)
  // is not.
  a->SetPixelByGreyscale(4, 4, 4, 0, 1);
  b->SetPixelByGreyscale(4, 4, 4, 0, 1);
  ASSERT_TRUE(Morph::Dilation3DByMillimetres(a.get(), 3.0f, 0));
  ASSERT_TRUE(Morph::Dilation3D(b.get(), 2.0f, 0));
  EXPECT_EQ(Values(*a), Values(*b));
  EXPECT_EQ(kvrtest::At(a.get(), 4, 4, 6), 1);
  EXPECT_EQ(kvrtest::At(a.get(), 4, 4, 7), 0);
  EXPECT_FALSE(Morph::Dilation3DByMillimetres(a.get(), 0.0f, 0));
}

TEST(Morphology, RadiiBeyondTheGridGiveTheCoveringElementsResult) {
  // Labels scattered over 2-D, 3-D and 4-D grids; a radius just covering the
  // grid (through the element) and one of 1e20 (computed directly) agree.
  struct Case {
    int dim, nx, ny, nz, nt;
  };
  // A 2-D grid, a 3-D grid and a two-frame 4-D grid, each dilated from four seeded label patterns.
  const Case cases[] = {{2, 9, 7, 1, 1}, {3, 7, 6, 5, 1}, {4, 5, 4, 3, 2}};
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      std::unique_ptr<Image> a = Make(c.dim, c.nx, c.ny, c.nz, c.nt);
      unsigned state = seed;
      for (int i = 0; i < a->GetNumberOfPixels(); ++i) {
        // A linear congruential step. The high bits give r in 0..12, so about 3 in 13 voxels get
        // labels 1..3 and the rest stay background.
        state = state * 1103515245u + 12345u;
        const unsigned r = (state >> 16) % 13;
        a->SetImageData(i, r < 3 ? static_cast<short>(r + 1) : 0);
      }
      std::unique_ptr<Image> b = Make(c.dim, c.nx, c.ny, c.nz, c.nt);
      b->CloneFrom(a.get());
      // This is the longest in-grid offset; adding 0.5 makes the element cover the whole grid from
      // any source.
      const double diagonal = std::sqrt(double((c.nx - 1) * (c.nx - 1) + (c.ny - 1) * (c.ny - 1) +
                                               (c.dim == 2 ? 0 : (c.nz - 1) * (c.nz - 1))));
      ASSERT_TRUE(Morph::Dilation3D(a.get(), static_cast<float>(diagonal) + 0.5f, 0));
      ASSERT_TRUE(Morph::Dilation3D(b.get(), 1e20f, 0));
      EXPECT_EQ(Values(*a), Values(*b)) << c.dim << "-D, seed " << seed;
    }
  }
  // A mask without sources stays as it is.
  std::unique_ptr<Image> empty = Make(3, 4, 4, 4);
  // With no foreground there are no sources, so even a 1e20 radius writes nothing.
  ASSERT_TRUE(Morph::Dilation3D(empty.get(), 1e20f, 0));
  EXPECT_EQ(Values(*empty), std::vector<short>(64, 0));
}

// Masks of the radius table: anisotropic grids and spacings.
struct MaskCase {
  // The spacing is set on the grid, but Reference ignores it. These cases therefore expect the
  // voxel-counted result whatever the spacing.
  const char* name;
  int dim, nx, ny, nz, nt;
  float spacing[3];
  std::function<short(int, int, int, int)> value;
};

// Deterministic scatter of labels 1..3 over about a sixth of the voxels.
short Scattered(int x, int y, int z, int t) {
  // A pure function of the coordinates, so every MakeMask call builds the same mask. r < 3 out of
  // 18 labels about one voxel in six.
  unsigned h = static_cast<unsigned>(((t * 131 + z) * 257 + y) * 1031 + x) * 2654435761u;
  h ^= h >> 15;
  const unsigned r = h % 18;
  return r < 3 ? static_cast<short>(r + 1) : 0;
}

std::vector<MaskCase> MaskTable() {
  // Integer squared distance, so each ball's edge is exact for the given r2.
  const auto ball = [](int x, int y, int z, int cx, int cy, int cz, int r2) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r2;
  };
  std::vector<MaskCase> masks;
  for (const int dim : {2, 3}) {
    // In 2-D, nz is 1 and cz is 0, so every ball lies in the single slice. In 3-D, cz is the
    // middle slice 4.
    const int nx = dim == 2 ? 23 : 17, ny = dim == 2 ? 17 : 13, nz = dim == 2 ? 1 : 9;
    const int cz = nz / 2;
    masks.push_back({"empty", dim, nx, ny, nz, 1, {0.6f, 1.7f, 2.5f}, [](int, int, int, int) { return 0; }});
    masks.push_back({"full", dim, nx, ny, nz, 1, {0.6f, 1.7f, 2.5f}, [](int, int, int, int) { return 1; }});
    masks.push_back({"one inner voxel", dim, nx, ny, nz, 1, {0.6f, 1.7f, 2.5f},
                     [=](int x, int y, int z, int) { return (x == 7 && y == 6 && z == cz) ? 4 : 0; }});
    masks.push_back({"touching the border", dim, nx, ny, nz, 1, {1.3f, 0.4f, 3.0f}, [=](int x, int y, int z, int) {
                       return (ball(x, y, z, 1, 2, 0, 9) || x == nx - 1 || (y == ny - 1 && x < 5)) ? 1 : 0;
                     }});
    masks.push_back({"components of one label", dim, nx, ny, nz, 1, {0.9f, 1.1f, 2.0f}, [=](int x, int y, int z, int) {
                       return (ball(x, y, z, 4, 4, cz, 4) || ball(x, y, z, nx - 5, ny - 4, cz, 6) ||
                               (x == 10 && y > 2 && y < ny - 3))
                                  ? 3
                                  : 0;
                     }});
    masks.push_back({"components of two labels", dim, nx, ny, nz, 1, {0.9f, 1.1f, 2.0f}, [=](int x, int y, int z, int) {
                       if (ball(x, y, z, 4, 4, cz, 5)) return 5;
                       if (ball(x, y, z, nx - 4, ny - 5, cz, 8)) return 2;
                       return (x == 9 && y > 1) ? 5 : 0;
                     }});
    masks.push_back({"hole in a full mask", dim, nx, ny, nz, 1, {0.9f, 1.1f, 2.0f},
                     [=](int x, int y, int z, int) { return ball(x, y, z, 8, 6, cz, 5) ? 0 : 1; }});
    masks.push_back({"scattered labels", dim, nx, ny, nz, 1, {0.5f, 1.5f, 2.2f}, Scattered});
  }
  masks.push_back({"two frames", 4, 11, 9, 7, 2, {0.8f, 1.2f, 2.0f}, [](int x, int y, int z, int t) {
                     if (t == 0) return (x == 5 && y == 4 && z == 3) ? 1 : 0;
                     return (x + y + z < 6) ? 2 : 0;
                   }});
  masks.push_back({"scattered labels in frames", 4, 11, 9, 7, 2, {0.8f, 1.2f, 2.0f}, Scattered});
  return masks;
}

// Builds a fresh image on each call. The mask tests keep one untouched copy as the expected input
// and run the operation on another.
std::unique_ptr<Image> MakeMask(const MaskCase& m) {
  const int size[4] = {m.nx, m.ny, m.nz, m.nt};
  const float spacing[4] = {m.spacing[0], m.spacing[1], m.spacing[2], 1.0f};
  std::unique_ptr<Image> image = kvrtest::MakeImage<short>(m.dim, size, spacing);
  kvrtest::Fill<short>(image.get(), [&](int x, int y, int z, int t) { return m.value(x, y, z, t); });
  return image;
}

// Radii 0 to 20, fractional radii, and the floats on either side of radii
// whose square is an integer (the element's boundary).
std::vector<float> RadiusTable() {
  // Each square s gives sqrt(s) and its float neighbours toward 0 and upward. The offsets of
  // squared length s enter the element exactly between them.
  std::vector<float> radii;
  for (int r = 0; r <= 20; ++r) radii.push_back(static_cast<float>(r));
  for (const float r : {1.5f, 2.9f, 3.5f, 4.7f, 12.3f, 19.99f}) radii.push_back(r);
  for (const float s : {2.0f, 5.0f, 13.0f, 50.0f, 200.0f}) {
    const float r = std::sqrt(s);
    radii.push_back(r);
    radii.push_back(std::nextafter(r, 0.0f));
    radii.push_back(std::nextafter(r, 100.0f));
  }
  return radii;
}

TEST(Morphology, DilationAndErosionMatchTheBallAtEveryRadius) {
  for (const MaskCase& m : MaskTable()) {
    const std::unique_ptr<Image> mask = MakeMask(m);
    for (const float radius : RadiusTable()) {
      for (const bool erode : {false, true}) {
        SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(m.dim) + "-D, radius " + std::to_string(radius) +
                     (erode ? ", erosion" : ", dilation"));
        std::unique_ptr<Image> image = MakeMask(m);
        const bool done = erode ? Morph::Erosion3D(image.get(), radius, 0) : Morph::Dilation3D(image.get(), radius, 0);
        // Radius 0 and the float just below 1 are refused, and the mask is then expected
        // unchanged.
        if (radius < 1.0f) {
          EXPECT_FALSE(done);
          EXPECT_EQ(Values(*image), Values(*mask));
          continue;
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(Values(*image), Reference(*mask, radius, 0, erode));
      }
    }
  }
}

TEST(Morphology, LargeRadiiAlongALongAxis) {
  // Squares of radii above 4096 no longer fit a float to the unit: offsets
  // whose squared length rounds onto radius^2 belong to the element.
  const struct {
    int dim, nx, ny, nz;
  } grids[] = {{2, 9001, 5, 1}, {3, 9001, 3, 5}};
  // From x = 4500, the row ends at 0 and 9000 are 4500 voxels away. Radius 4096 stops short of
  // them, 4500 lands on them, and the largest base reaches past them.
  const float base[] = {4096.0f, 4500.0f, 5792.6187f};
  for (const auto& g : grids) {
    const int size[4] = {g.nx, g.ny, g.nz, 1};
    const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    for (const float b : base) {
      for (const float radius : {std::nextafter(b, 0.0f), b, std::nextafter(b, 1e9f)}) {
        for (const bool erode : {false, true}) {
          SCOPED_TRACE(std::to_string(g.dim) + "-D, radius " + std::to_string(radius) +
                       (erode ? " erosion" : " dilation"));
          std::unique_ptr<Image> image = kvrtest::MakeImage<short>(g.dim, size, spacing);
          const int z = g.nz / 2;
          // Erosion: a hole in a full grid; dilation: voxels of two labels,
          // the later ones far apart along the row.
          kvrtest::Fill<short>(image.get(), [&](int x, int y, int zz, int) {
            // In erosion the grid edge and the one hole at (4500, 2) are the only background.
            // Every other voxel is cleared only through that hole's element.
            if (erode) return (x == 4500 && y == 2) ? 0 : 1;
            if (y != 2 || zz != z) return 0;
            return x == 4500 ? 1 : ((x == 300 || x == 4501 || x == 8800) ? 2 : 0);
          });
          const std::vector<short> expected = Reference(*image, radius, 0, erode);
          ASSERT_TRUE(erode ? Morph::Erosion3D(image.get(), radius, 0) : Morph::Dilation3D(image.get(), radius, 0));
          EXPECT_EQ(Values(*image), expected);
        }
      }
    }
  }
}

TEST(Morphology, SameResultOnAnyNumberOfThreads) {
  // Large enough to be split into many blocks.
  const MaskCase masks[] = {
      {"one label", 3, 48, 40, 30, 1, {1.0f, 1.0f, 1.0f},
       [](int x, int y, int z, int) {
         return ((x - 12) * (x - 12) + (y - 20) * (y - 20) + (z - 15) * (z - 15) <= 49 || (x == 40 && z > 3)) ? 1 : 0;
       }},
      {"labels", 3, 48, 40, 30, 1, {1.0f, 1.0f, 1.0f},
       [](int x, int y, int z, int) {
         if ((x - 12) * (x - 12) + (y - 20) * (y - 20) + (z - 15) * (z - 15) <= 49) return 7;
         return (x == 30 || (y == 6 && z == 20)) ? 9 : 0;
       }},
      {"labels, 2-D", 2, 300, 220, 1, 1, {1.0f, 1.0f, 1.0f},
       [](int x, int y, int, int) { return (x == 100 || y == 50) ? 3 : (x * x + y * y < 1600 ? 4 : 0); }}};
  for (const MaskCase& m : masks) {
    for (const bool erode : {false, true}) {
      const std::unique_ptr<Image> mask = MakeMask(m);
      // The reference is computed once per mask and operation, and every thread count must
      // reproduce it exactly.
      const std::vector<short> expected = Reference(*mask, 6.5f, 0, erode);
      for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(std::string(m.name) + (erode ? " erosion, " : " dilation, ") + std::to_string(threads) +
                     " threads");
        kvr::SetNumberOfThreads(threads);
        std::unique_ptr<Image> image = MakeMask(m);
        ASSERT_TRUE(erode ? Morph::Erosion3D(image.get(), 6.5f, 0) : Morph::Dilation3D(image.get(), 6.5f, 0));
        EXPECT_EQ(Values(*image), expected);
      }
      // Reset after each mask so that the last count set, 8, does not stay in force for later
      // tests.
      kvr::SetNumberOfThreads(0);
    }
  }
}

TEST(Morphology, ThresholdAndMasking) {
  auto labels = Make(2, 5, 1);
  const short v[5] = {0, 1, 2, 1, -3};
  for (int i = 0; i < 5; ++i) labels->SetImageData(i, v[i]);
  // Only voxels equal to 1 survive, as 1. Both the 2 and the -3 become 0.
  ASSERT_TRUE(Morph::Threshold3d(labels.get(), 1, 1, 1, 0));
  EXPECT_EQ(Values(*labels), (std::vector<short>{0, 1, 0, 1, 0}));
  EXPECT_FALSE(Morph::Threshold3d(nullptr, 0, 1, 1, 0));

  // Same grid: cleared where the mask is 0.
  auto image = Make(2, 5, 1), mask = Make(2, 5, 1);
  for (int i = 0; i < 5; ++i) {
    image->SetImageData(i, static_cast<short>(10 + i));
    mask->SetImageData(i, static_cast<short>(i % 2));
  }
  // On the same grid, each image voxel is kept where the mask is non-zero and set to 0 elsewhere.
  // The mask's own value, 1, does not replace the image value.
  ASSERT_TRUE(Morph::MaskImageOpAnd3D(image.get(), mask.get()));
  EXPECT_EQ(Values(*image), (std::vector<short>{0, 11, 0, 13, 0}));

  // Another grid: the mask (x = 0..2 holding 0, 0, 4) is sampled linearly at
  // the image's voxels x = 0, 0.5, ..., 3.5; beyond its extent it is clamped.
  const int size[4] = {8, 1, 1, 1};
  // The image's voxels lie at 0, 0.5, ..., 3.5. The sampled mask is 0 up to x = 1, 2 at x = 1.5
  // and 4 from x = 2 onward. So the first three image voxels are cleared and the rest keep 4..8.
  const float half[4] = {0.5f, 1.0f, 1.0f, 1.0f};
  auto fine = kvrtest::MakeImage<short>(2, size, half);
  kvrtest::Fill<short>(fine.get(), [](int x, int, int, int) { return 1 + x; });
  auto coarse = Make(2, 3, 1);
  coarse->SetImageData(2, 4);
  ASSERT_TRUE(Morph::MaskImageOpAnd3D(fine.get(), coarse.get()));
  EXPECT_EQ(Values(*fine), (std::vector<short>{0, 0, 0, 4, 5, 6, 7, 8}));
  Image empty;
  // An empty mask or a null image is refused.
  EXPECT_FALSE(Morph::MaskImageOpAnd3D(fine.get(), &empty));
  EXPECT_FALSE(Morph::MaskImageOpAnd3D(nullptr, coarse.get()));
}

}  // namespace
