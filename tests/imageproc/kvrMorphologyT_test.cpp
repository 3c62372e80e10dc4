// Dilation and erosion at every border (no wrap-around), structuring elements,
// guards, the radius rule in millimetres, thresholding and masking.

#include "kvrMorphologyT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageprocTestImages.h"

namespace {

using Morph = kvrMorphologyT<short>;
using Image = kvrImageDataT<short>;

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

// Brute-force dilation of a 3-D/4-D image: every background voxel within the
// ball of a boundary voxel of the same frame takes the value of the last such
// voxel in scan order.
std::vector<short> ExpectedDilation3D(const Image& in, float r, short bg) {
  const int* n = in.GetImageSize();
  std::vector<short> out = Values(in);
  auto at = [&](int x, int y, int z, int t) { return in.GetPixelGreyscale(x, y, z, t); };
  auto inside = [&](int x, int y, int z) { return x >= 0 && x < n[0] && y >= 0 && y < n[1] && z >= 0 && z < n[2]; };
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          const short v = at(x, y, z, t);
          if (v == bg) continue;
          const int nb[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
          bool touches = false;
          for (const auto& d : nb)
            if (inside(x + d[0], y + d[1], z + d[2]) && at(x + d[0], y + d[1], z + d[2], t) == bg) touches = true;
          if (!touches) continue;
          for (int cz = 0; cz < n[2]; ++cz)
            for (int cy = 0; cy < n[1]; ++cy)
              for (int cx = 0; cx < n[0]; ++cx) {
                const int d2 = (cx - x) * (cx - x) + (cy - y) * (cy - y) + (cz - z) * (cz - z);
                if (static_cast<float>(d2) <= r * r && at(cx, cy, cz, t) == bg)
                  out[in.GetImageInfo()->GridToIndex(cx, cy, cz, t)] = v;
              }
        }
  return out;
}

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
  kvrtest::Fill<short>(bg.get(), [](int x, int y, int z, int) { return (x == 2 && y == 2 && z == 2) ? 0 : -1; });
  ASSERT_TRUE(Morph::Dilation3D(bg.get(), 1.0f, -1));
  EXPECT_EQ(kvrtest::At(bg.get(), 2, 2, 3), 0);
  EXPECT_EQ(kvrtest::At(bg.get(), 2, 2, 4), -1);
}

TEST(Morphology, TwoDimensionalEdgeVoxelsDoNotDilate) {
  auto image = Make(2, 5, 5);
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
  auto line = kvrtest::MakeImage<short>(1, size, spacing);
  line->SetImageData(2, 1);
  EXPECT_FALSE(Morph::Dilation3D(line.get(), 1.0f, 0));

  // -1 dilation erodes by 1; -1 erosion dilates by 1.
  auto a = Make(3, 6, 6, 6), b = Make(3, 6, 6, 6);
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

// Brute-force erosion: border cleared, and every voxel within radius - 1 of an
// inner voxel that touches the background through a face.
std::vector<short> ExpectedErosion3D(const Image& in, float r, short bg) {
  const int* n = in.GetImageSize();
  std::vector<short> out = Values(in);
  const kvrImageInfo* info = in.GetImageInfo();
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          if (x == 0 || y == 0 || z == 0 || x == n[0] - 1 || y == n[1] - 1 || z == n[2] - 1)
            out[info->GridToIndex(x, y, z, t)] = bg;
          if (x == 0 || y == 0 || z == 0 || x == n[0] - 1 || y == n[1] - 1 || z == n[2] - 1) continue;
          if (in.GetPixelGreyscale(x, y, z, t) == bg) continue;
          const bool touches = in.GetPixelGreyscale(x + 1, y, z, t) == bg || in.GetPixelGreyscale(x - 1, y, z, t) == bg ||
                               in.GetPixelGreyscale(x, y + 1, z, t) == bg || in.GetPixelGreyscale(x, y - 1, z, t) == bg ||
                               in.GetPixelGreyscale(x, y, z + 1, t) == bg || in.GetPixelGreyscale(x, y, z - 1, t) == bg;
          if (!touches) continue;
          for (int cz = 0; cz < n[2]; ++cz)
            for (int cy = 0; cy < n[1]; ++cy)
              for (int cx = 0; cx < n[0]; ++cx) {
                const int d2 = (cx - x) * (cx - x) + (cy - y) * (cy - y) + (cz - z) * (cz - z);
                if (static_cast<float>(d2) <= (r - 1) * (r - 1)) out[info->GridToIndex(cx, cy, cz, t)] = bg;
              }
        }
  return out;
}

TEST(Morphology, ErosionClearsTheBorderAndShrinksFromTheBackground) {
  for (const float radius : {1.0f, 1.9f, 2.0f, 2.5f}) {
    SCOPED_TRACE(radius);
    // Full foreground (labels 1 and 2) with a background hole and a hole on
    // the border.
    auto image = Make(4, 8, 7, 6, 2);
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
  kvrtest::Fill<short>(block.get(), [](int, int, int, int) { return 1; });
  ASSERT_TRUE(Morph::Erosion3D(block.get(), 1.0f, 0));
  int left = 0;
  for (short v : Values(*block)) left += v;
  EXPECT_EQ(left, 27);
  // One slice: all of it is border.
  auto slice = Make(3, 5, 5, 1);
  kvrtest::Fill<short>(slice.get(), [](int, int, int, int) { return 1; });
  ASSERT_TRUE(Morph::Erosion3D(slice.get(), 1.0f, 0));
  for (short v : Values(*slice)) EXPECT_EQ(v, 0);
  // 2-D: border rows and columns, then the shrink.
  auto flat = Make(2, 6, 6);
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
               {0.0f, 1.0f, 0.0f}, {-2.0f, 1.0f, 0.0f}, {3.0f, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    auto image = Make(3, 4, 4, 4, 1, c.spacingX);
    EXPECT_EQ(Morph::DilationRadiusFromMillimetres(image.get(), c.mm), c.voxels) << c.mm << " mm at " << c.spacingX;
  }
  EXPECT_EQ(Morph::DilationRadiusFromMillimetres(nullptr, 3.0f), 0.0f);

  // 3 mm at 2 mm voxels dilates by 2 voxels.
  auto a = Make(3, 9, 9, 9, 1, 2.0f), b = Make(3, 9, 9, 9, 1, 2.0f);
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
  const Case cases[] = {{2, 9, 7, 1, 1}, {3, 7, 6, 5, 1}, {4, 5, 4, 3, 2}};
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      std::unique_ptr<Image> a = Make(c.dim, c.nx, c.ny, c.nz, c.nt);
      unsigned state = seed;
      for (int i = 0; i < a->GetNumberOfPixels(); ++i) {
        state = state * 1103515245u + 12345u;
        const unsigned r = (state >> 16) % 13;
        a->SetImageData(i, r < 3 ? static_cast<short>(r + 1) : 0);
      }
      std::unique_ptr<Image> b = Make(c.dim, c.nx, c.ny, c.nz, c.nt);
      b->CloneFrom(a.get());
      const double diagonal = std::sqrt(double((c.nx - 1) * (c.nx - 1) + (c.ny - 1) * (c.ny - 1) +
                                               (c.dim == 2 ? 0 : (c.nz - 1) * (c.nz - 1))));
      ASSERT_TRUE(Morph::Dilation3D(a.get(), static_cast<float>(diagonal) + 0.5f, 0));
      ASSERT_TRUE(Morph::Dilation3D(b.get(), 1e20f, 0));
      EXPECT_EQ(Values(*a), Values(*b)) << c.dim << "-D, seed " << seed;
    }
  }
  // A mask without sources stays as it is.
  std::unique_ptr<Image> empty = Make(3, 4, 4, 4);
  ASSERT_TRUE(Morph::Dilation3D(empty.get(), 1e20f, 0));
  EXPECT_EQ(Values(*empty), std::vector<short>(64, 0));
}

TEST(Morphology, ThresholdAndMasking) {
  auto labels = Make(2, 5, 1);
  const short v[5] = {0, 1, 2, 1, -3};
  for (int i = 0; i < 5; ++i) labels->SetImageData(i, v[i]);
  ASSERT_TRUE(Morph::Threshold3d(labels.get(), 1, 1, 1, 0));
  EXPECT_EQ(Values(*labels), (std::vector<short>{0, 1, 0, 1, 0}));
  EXPECT_FALSE(Morph::Threshold3d(nullptr, 0, 1, 1, 0));

  // Same grid: cleared where the mask is 0.
  auto image = Make(2, 5, 1), mask = Make(2, 5, 1);
  for (int i = 0; i < 5; ++i) {
    image->SetImageData(i, static_cast<short>(10 + i));
    mask->SetImageData(i, static_cast<short>(i % 2));
  }
  ASSERT_TRUE(Morph::MaskImageOpAnd3D(image.get(), mask.get()));
  EXPECT_EQ(Values(*image), (std::vector<short>{0, 11, 0, 13, 0}));

  // Another grid: the mask (x = 0..2 holding 0, 0, 4) is sampled linearly at
  // the image's voxels x = 0, 0.5, ..., 3.5; beyond its extent it is clamped.
  const int size[4] = {8, 1, 1, 1};
  const float half[4] = {0.5f, 1.0f, 1.0f, 1.0f};
  auto fine = kvrtest::MakeImage<short>(2, size, half);
  kvrtest::Fill<short>(fine.get(), [](int x, int, int, int) { return 1 + x; });
  auto coarse = Make(2, 3, 1);
  coarse->SetImageData(2, 4);
  ASSERT_TRUE(Morph::MaskImageOpAnd3D(fine.get(), coarse.get()));
  EXPECT_EQ(Values(*fine), (std::vector<short>{0, 0, 0, 4, 5, 6, 7, 8}));
  Image empty;
  EXPECT_FALSE(Morph::MaskImageOpAnd3D(fine.get(), &empty));
  EXPECT_FALSE(Morph::MaskImageOpAnd3D(nullptr, coarse.get()));
}

}  // namespace
