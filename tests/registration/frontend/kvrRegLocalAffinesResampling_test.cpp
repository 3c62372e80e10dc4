// Regridding of local affines into fields, mean displacements over a grid, and
// moving the target side of a registration record through a pre-alignment.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageInfo.h"
#include "kvrRegLocalAffinesResampling.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformMultipleAffines.h"
#include "transform/local/kvrLocalAffinesTestSupport.h"

namespace {

// Progress lines off for the life of each test.
class QuietTest : public ::testing::Test {
 protected:
  // Saves the global verbosity, then zeroes it; the destructor restores it, so later tests see the
  // value they started with and the captured stderr holds only error and warning lines.
  QuietTest() : verbosity_(glbVerboseOutput) { glbVerboseOutput = 0; }
  ~QuietTest() override { glbVerboseOutput = verbosity_; }

 private:
  const int verbosity_;
};

// Builds an affine whose only set part is the translation. The caller owns it; tests that hand it
// to the back-transform release it, because that call sets the passed pointer to null on success.
std::unique_ptr<kvrTransformAffine> Translation(int dim, float x, float y, float z) {
  std::unique_ptr<kvrTransformAffine> t(new kvrTransformAffine(dim));
  localtest::SetTranslation(*t, dim, x, y, z);
  return t;
}

// A short image on a grid, every voxel 0.
kvrImageDataT<short> GridImage(const kvrImageInfo& info) {
  // EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions need a void function; a
  // failed allocation still marks the test failed and returns the unfilled image.
  kvrImageDataT<short> image;
  EXPECT_TRUE(image.NewImage(&info));
  return image;
}

// ---- regridding ---------------------------------------------------------------------

enum class BoxKind { kNone, kAbsent, kIndices, kRecordDefault };

// One regridding scenario; the field expected is the pre's translation on voxels strictly inside
// the box and zero elsewhere.
struct RegridCase {
  const char* name;
  int dim;
  bool flipX;
  bool translate;  // pre is the translation (3, 4, 0); else no pre
  BoxKind box;
  // Used only for kIndices: they give both the world box handed to the call and the index bounds
  // the check expects, taken in order per axis.
  int lo[4], hi[4];  // box corners as grid indices (kIndices; flipped ones too)
};

// Each case regrids with no local affines, so the only displacement can come from the
// pre-translation (3, 4, 0).
TEST_F(QuietTest, RegriddingFillsTheFieldInsideTheBox) {
  const RegridCase cases[] = {
      {"zero field", 3, false, false, BoxKind::kNone, {}, {}},
      {"absent box (upper x not above lower x)", 3, false, true, BoxKind::kAbsent, {}, {}},
      {"strictly inside a box", 3, false, true, BoxKind::kIndices, {1, 2, 1, 0}, {5, 6, 3, 0}},
      {"flipped grid, box given from high to low index", 3, true, true, BoxKind::kIndices, {5, 1, 0, 0},
       {1, 5, 3, 0}},
      {"flipped grid, the record's default box", 3, true, true, BoxKind::kRecordDefault, {}, {}},
      {"4-D grid, the record's default box keeps frame 0", 4, false, true, BoxKind::kRecordDefault, {}, {}},
      {"2-D grid without a box", 2, false, true, BoxKind::kNone, {}, {}},
  };
  // The fourth entries only matter for the 4-D case, whose three frames lie along t with spacing
  // 1.
  const int size[4] = {7, 8, 5, 3};
  const float spacing[4] = {1.5f, 2.0f, 2.5f, 1.0f};
  const float offset[3] = {-4.0f, 3.0f, 1.0f};
  // One default record for every case; only its fixed-boundary arrays are read, as the
  // kRecordDefault box.
  const std::unique_ptr<kvrRegistrationStruct> record(new kvrRegistrationStruct());
  for (const RegridCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvrImageInfo info = localtest::MakeGrid(c.dim, size, spacing, offset, c.flipX);
    kvrImageDataT<short> grid = GridImage(info);
    // Built in every case, but passed only when translate is set.
    const std::unique_ptr<kvrTransformAffine> pre = Translation(3, 3.0f, 4.0f, 0.0f);
    float from[4] = {0, 0, 0, 0}, to[4] = {0, 0, 0, 0};
    float* boxFrom = nullptr;
    float* boxTo = nullptr;
    // Open bounds: with lo -1 and hi 2^20, every index passes the strict lo < index < hi test, so
    // only kIndices narrows the displaced region.
    int lo[4] = {-1, -1, -1, -1}, hi[4] = {1 << 20, 1 << 20, 1 << 20, 1 << 20};
    switch (c.box) {
      case BoxKind::kNone: break;
      case BoxKind::kAbsent:
        // Lower and upper x are both 5, so x is not above x: the box counts as absent and the
        // expected bounds stay open, despite the y and z extents.
        from[0] = 5.0f, to[0] = 5.0f, to[1] = 100.0f, to[2] = 100.0f;
        boxFrom = from, boxTo = to;
        break;
      case BoxKind::kIndices:
        // Index corners go through the grid's own ImageToWorld so a flipped x axis is honoured;
        // there index 5 lands at a smaller world x than index 1, which the swap below puts right.
        for (int a = 0; a < 4; ++a) from[a] = static_cast<float>(c.lo[a]), to[a] = static_cast<float>(c.hi[a]);
        grid.ImageToWorld(from);
        grid.ImageToWorld(to);
        // A box is given from its lower to its upper world corner.
        for (int a = 0; a < 3; ++a)
          if (from[a] > to[a]) std::swap(from[a], to[a]);
        // Strict interior in index space. Example: lo x 1, hi x 5 displaces x = 2, 3, 4. For the
        // flipped case, min(5, 1) = 1 and max = 5, the same as unflipped.
        for (int a = 0; a < c.dim; ++a) lo[a] = std::min(c.lo[a], c.hi[a]), hi[a] = std::max(c.lo[a], c.hi[a]);
        boxFrom = from, boxTo = to;
        break;
      // The expected bounds stay open here, so the record's default box must displace every voxel,
      // on the flipped grid and in each frame of the 4-D grid.
      case BoxKind::kRecordDefault:
        boxFrom = record->stLocalAffineReg.fLocalAffineFixBoundaryFrom;
        boxTo = record->stLocalAffineReg.fLocalAffineFixBoundaryTo;
        break;
    }
    // The null second argument means no local affines, so the field reproduces the pre alone, or
    // zero without one.
    const std::unique_ptr<kvrTransformFields> field(
        kvr::RegriddingLocalAffines(c.translate ? pre.get() : nullptr, nullptr, &grid, boxFrom, boxTo));
    ASSERT_NE(field, nullptr);
    kvrImageDataT<float>* images = field->GetTransformFieldImages();
    // The field's dimension follows the grid, 2, 3 or 4, not the 3-D pre.
    EXPECT_EQ(field->GetTransformType(), "FLD");
    EXPECT_EQ(field->GetDimension(), c.dim);
    ASSERT_TRUE(images[0].GetImageInfo()->SameDimSizeSpacingAs(&info));
    // The far corner voxel (6, 7, 4) mapped through the field's first component and through the
    // grid must agree, so offset and orientation, including the flip, carry over and not only size
    // and spacing.
    float corner[4] = {6, 7, 4, 0}, expectedCorner[4] = {6, 7, 4, 0};
    images[0].ImageToWorld(corner);
    info.ImageToWorld(expectedCorner);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(corner[a], expectedCorner[a], 1e-4f);
    const float move[3] = {3.0f, 4.0f, 0.0f};
    int displaced = 0;
    const int* n = info.iSize;
    for (int t = 0; t < n[3]; ++t)
      for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
          for (int x = 0; x < n[0]; ++x) {
            const int index[4] = {x, y, z, t};
            // A voxel counts as displaced only when a pre was given and its index is strictly
            // inside the bounds on each of the grid's own axes; axes beyond dim are not tested.
            bool inside = c.translate;
            for (int a = 0; a < c.dim; ++a) inside = inside && index[a] > lo[a] && index[a] < hi[a];
            displaced += inside;
            // One component image per spatial axis, at most three: the 2-D grid checks x and y;
            // the 4-D grid has no time component to check. Values are compared exactly.
            for (int k = 0; k < std::min(c.dim, 3); ++k)
              ASSERT_EQ(images[k].GetPixelGreyscale(x, y, z, t), inside ? move[k] : 0.0f)
                  << "component " << k << " at " << x << "," << y << "," << z << "," << t;
          }
    // Ensures some voxel was displaced, so a box excluding everything cannot pass through the zero
    // checks alone.
    if (c.translate) {
      EXPECT_GT(displaced, 0);
    }
  }
}

TEST_F(QuietTest, RegriddingRefusesWhatItCannotSample) {
  // With no grid there is nothing to sample, and the call returns null.
  EXPECT_EQ(kvr::RegriddingLocalAffines(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  // Local affines whose distance maps were never computed: refused, not ended.
  const int size[3] = {6, 6, 4};
  const float spacing[3] = {1.0f, 1.0f, 1.0f}, offset[3] = {0, 0, 0};
  const kvrImageInfo info = localtest::MakeGrid(3, size, spacing, offset);
  kvrImageDataT<short> grid = GridImage(info);
  // A single region, voxels with x < 2, set on the local affines without computing their distance
  // maps.
  localtest::Regions regions(1, info, [](int, int x, int, int) { return x < 2; });
  kvrTransformLocalAffines local;
  local.SetDimension(3);
  ASSERT_TRUE(local.SetNoOfLocalAffines(1));
  local.SetLocalRegions(regions.Images());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kvr::RegriddingLocalAffines(nullptr, &local, &grid, nullptr, nullptr), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  // The same transformation as the pre-transform, or in the list of an
  // average displacement: refused with an error line too.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kvr::RegriddingLocalAffines(&local, nullptr, &grid, nullptr, nullptr), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  // The same unmapped local affines as the only member of the list to average.
  const kvrTransformBase* list[1] = {&local};
  ::testing::internal::CaptureStderr();
  // A refused average returns 0, the same value as having nothing to average, so the captured
  // error line is what tells the two apart.
  EXPECT_EQ(kvr::ComputeAverageDisplacement(&grid, nullptr, nullptr, nullptr, list, 1, nullptr), 0.0f);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
}

// The field is the blend of the locals (without their global affine) followed
// by pre: inside a region, where both are affine, even between grid points.
TEST_F(QuietTest, RegriddedFieldReproducesTheBlendThenPre) {
  const int size[3] = {24, 20, 12};
  const float spacing[3] = {1.5f, 1.5f, 2.0f}, offset[3] = {-10.0f, -8.0f, -6.0f};
  const kvrImageInfo info = localtest::MakeGrid(3, size, spacing, offset);
  kvrImageDataT<short> grid = GridImage(info);
  struct Box {
    int x0, x1, y0, y1, z0, z1;
  };
  // Inclusive index bounds per region; box 0 spans x 2..9 and box 1 x 14..21, so the regions never
  // touch.
  const Box boxes[2] = {{2, 9, 2, 8, 2, 9}, {14, 21, 10, 17, 2, 9}};
  localtest::Regions regions(2, info, [&](int i, int x, int y, int z) {
    const Box& b = boxes[i];
    return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1 && z >= b.z0 && z <= b.z1;
  });
  // Each region gets its own affine parameter, 0.3 or -0.4, so the blend differs between the two
  // regions.
  std::unique_ptr<kvrTransformLocalAffines> local =
      localtest::MakeLocal(regions, 3, [](int i, kvrTransformAffine& a) { localtest::SetAffine(a, 3, i ? -0.4f : 0.3f); });
  // LocalTransformWorldToWorld in the reference leaves this global part out, while
  // TransformWorldToWorld on the local object applies it.
  localtest::SetAffine(*local, 3, 1.0f);  // a global affine that the field must leave out
  kvrTransformAffine pre(3);
  localtest::SetAffine(pre, 3, 0.5f);

  const std::unique_ptr<kvrTransformFields> field(
      kvr::RegriddingLocalAffines(&pre, local.get(), &grid, nullptr, nullptr));
  ASSERT_NE(field, nullptr);
  // Reference mapping: the blend of the locals, then the pre; the time coordinate is carried over
  // from the blend output.
  auto expected = [&](const float* p, float* q) {
    float b[4] = {p[0], p[1], p[2], p[3]};
    local->LocalTransformWorldToWorld(p, b);
    q[3] = b[3];
    pre.TransformWorldToWorld(b, q);
  };
  // Every grid point.
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        // Grid points in world coordinates from the same info, so the field is read at its own
        // samples, including points outside both regions; ASSERT stops at the first mismatch.
        float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.0f};
        info.ImageToWorld(p);
        float got[4] = {p[0], p[1], p[2], p[3]}, want[4];
        field->TransformWorldToWorld(p, got);
        expected(p, want);
        for (int a = 0; a < 3; ++a) ASSERT_NEAR(got[a], want[a], 1e-3f) << x << "," << y << "," << z;
      }
  // Off-grid points whose surrounding voxels all lie in one region.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 40; ++k) {
      const Box& b = boxes[i];
      // Each index coordinate lies between the box's inclusive bounds, e.g. x in [2, 9], so the
      // grid voxels on either side of it are also in that region.
      float p[4] = {b.x0 + (b.x1 - b.x0) * unit(random), b.y0 + (b.y1 - b.y0) * unit(random),
                    b.z0 + (b.z1 - b.z0) * unit(random), 0.0f};
      info.ImageToWorld(p);
      float got[4] = {p[0], p[1], p[2], p[3]}, want[4], withGlobal[4] = {p[0], p[1], p[2], p[3]};
      field->TransformWorldToWorld(p, got);
      expected(p, want);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-3f) << "region " << i;
      // Control: the full local transform, global affine included, followed by pre must differ
      // from the field by more than 0.1 mm in x plus y, proving the field did not take the global
      // part.
      local->TransformWorldToWorld(p, withGlobal);
      float viaGlobal[4] = {withGlobal[0], withGlobal[1], withGlobal[2], p[3]};
      pre.TransformWorldToWorld(withGlobal, viaGlobal);
      EXPECT_GT(std::fabs(viaGlobal[0] - got[0]) + std::fabs(viaGlobal[1] - got[1]), 0.1f);
    }
}

// ---- average displacement ---------------------------------------------------------------

struct AverageCase {
  const char* name;
  // Grid dimension 3 or 4; the masks stay 3-D and apply to each frame.
  int dim;               // grid dimension (masks are 3-D)
  bool identity;         // the list is an identity affine
  bool translationOnly;  // the list is the translation (3, 4, 0)
  bool useBounds;
  // Index bounds, read only with useBounds; a 0 on an axis leaves that axis unbounded, others are
  // inclusive.
  int from[4], to[4];
  // Select the grid mask, the mapped-side mask, or a mask with no pixels.
  bool testMask, refMask, emptyMask;
};

// Mask value rule of the fixtures: the grid mask clears every voxel with
// (x + 2y + z) % 3 == 0; the mapped-side mask keeps x-indices below 5.
short GridMaskValue(int x, int y, int z) { return (x + 2 * y + z) % 3 == 0 ? 0 : 1; }
// Applied at the nearest voxel to the mapped point, as in the reference loop below.
short RefMaskValue(int x, int, int) { return x < 5 ? 1 : 0; }

TEST_F(QuietTest, AverageDisplacementCountsTheSelectedPoints) {
  const AverageCase cases[] = {
      {"identity", 3, true, false, false, {}, {}, false, false, false},
      {"translation (3, 4, 0) gives 5", 3, false, true, false, {}, {}, true, false, false},
      {"whole grid", 3, false, false, false, {}, {}, false, false, false},
      {"bounds of 0 do not restrict", 3, false, false, true, {0, 0, 0, 0}, {0, 0, 0, 0}, false, false, false},
      {"positive bounds restrict", 3, false, false, true, {2, 1, 0, 0}, {6, 0, 3, 0}, false, false, false},
      {"zero mask values are not counted", 3, false, false, false, {}, {}, true, false, false},
      {"mapped points outside the mapped mask", 3, false, false, false, {}, {}, false, true, false},
      {"a mask without pixels does not restrict", 3, false, false, false, {}, {}, false, false, true},
      {"3-D masks on a 4-D grid", 4, false, false, true, {0, 0, 0, 1}, {}, true, true, false},
  };
  const int size[4] = {8, 7, 5, 3};
  const float spacing[4] = {2.0f, 1.5f, 3.0f, 1.0f};
  const float offset[3] = {-4.0f, 2.0f, 1.0f};
  const float scale[3] = {1.2f, 0.8f, 1.1f}, shift[3] = {3.3f, 4.0f, 0.0f};
  // Masks are built once on a 3-D grid and reused for every case, the 4-D one included.
  const kvrImageInfo info3 = localtest::MakeGrid(3, size, spacing, offset);
  // emptyMask is default-constructed and never given pixels.
  kvrImageDataT<short> gridMask = GridImage(info3), refMask = GridImage(info3), emptyMask;
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        gridMask.SetPixelByGreyscale(x, y, z, 0, GridMaskValue(x, y, z));
        refMask.SetPixelByGreyscale(x, y, z, 0, RefMaskValue(x, y, z));
      }
  for (const AverageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kvrImageInfo info = localtest::MakeGrid(c.dim, size, spacing, offset);
    kvrImageDataT<short> grid = GridImage(info);
    kvrTransformAffine map(3);
    const float centre[4] = {0, 0, 0, 0};
    // Centre at the world origin, so scaling acts on world coordinates directly and the map equals
    // the hand formula q = scale * w + shift.
    map.SetCenter(centre);
    const float s[4] = {scale[0], scale[1], scale[2], 1.0f};
    const float b[4] = {shift[0], shift[1], shift[2], 0.0f};
    const float translation[4] = {3.0f, 4.0f, 0.0f, 0.0f};
    if (c.translationOnly) map.SetTranslation(translation);
    if (!c.identity && !c.translationOnly) {
      map.SetScaling(s);
      map.SetTranslation(b);
    }
    const kvrTransformBase* list[1] = {&map};
    // Reference: the world point and its image under the map, by hand.
    double sum = 0.0;
    int count = 0;
    // The 4-D grid averages over all three frames; masks depend on x, y and z only, so each frame
    // repeats the same selection.
    const int frames = c.dim == 4 ? size[3] : 1;
    for (int t = 0; t < frames; ++t)
      for (int z = 0; z < size[2]; ++z)
        for (int y = 0; y < size[1]; ++y)
          for (int x = 0; x < size[0]; ++x) {
            const int index[4] = {x, y, z, t};
            bool inside = true;
            // Example "positive bounds restrict": from {2, 1, 0, 0}, to {6, 0, 3, 0} keeps x 2..6,
            // y from 1 up, z up to 3 and any t; the 4-D case's from t = 1 keeps frames 1 and 2.
            for (int a = 0; a < 4 && c.useBounds; ++a) {
              if (c.from[a] > 0 && index[a] < c.from[a]) inside = false;
              if (c.to[a] > 0 && index[a] > c.to[a]) inside = false;
            }
            // The empty-mask case leaves testMask false, so the reference keeps every point, which
            // the call must match.
            if (!inside || (c.testMask && GridMaskValue(x, y, z) == 0)) continue;
            // World position by hand from offset and spacing, the same unflipped grid MakeGrid
            // builds here.
            const double w[3] = {offset[0] + spacing[0] * x, offset[1] + spacing[1] * y, offset[2] + spacing[2] * z};
            double q[3];
            for (int a = 0; a < 3; ++a) {
              if (c.identity) q[a] = w[a];
              else if (c.translationOnly) q[a] = w[a] + translation[a];
              else q[a] = scale[a] * w[a] + shift[a];
            }
            if (c.refMask) {
              bool in = true;
              int r[3];
              for (int a = 0; a < 3; ++a) {
                // Continuous index of the mapped point on the mask's grid; points outside [0, size
                // - 1] are dropped, the rest rounded. Example: g = 4.4 gives r = 4, kept; g = 4.6
                // gives r = 5, dropped.
                const double g = (q[a] - offset[a]) / spacing[a];
                in = in && g >= 0 && g <= size[a] - 1;
                r[a] = static_cast<int>(std::floor(g + 0.5));
              }
              if (!in || RefMaskValue(r[0], r[1], r[2]) == 0) continue;
            }
            // Euclidean length in world mm; for the translation (3, 4, 0) each length is sqrt(9 +
            // 16) = 5, so the average is exactly 5.
            sum += std::sqrt((q[0] - w[0]) * (q[0] - w[0]) + (q[1] - w[1]) * (q[1] - w[1]) +
                             (q[2] - w[2]) * (q[2] - w[2]));
            ++count;
          }
    // A non-empty selection, so expected is not 0 / 0.
    ASSERT_GT(count, 0);
    const float expected = static_cast<float>(sum / count);
    int from[4], to[4];
    // The bounds are copied into local arrays and passed only with useBounds; otherwise nulls mean
    // no bounds.
    std::copy(c.from, c.from + 4, from);
    std::copy(c.to, c.to + 4, to);
    // The empty mask takes precedence over the grid mask; the mapped-side mask is chosen
    // separately.
    kvrImageDataT<short>* mask = c.emptyMask ? &emptyMask : (c.testMask ? &gridMask : nullptr);
    const float got = kvr::ComputeAverageDisplacement(&grid, c.useBounds ? from : nullptr, c.useBounds ? to : nullptr,
                                                      mask, list, 1, c.refMask ? &refMask : nullptr);
    EXPECT_NEAR(got, expected, 1e-4f);
    if (c.identity) {
      // Exact zero, not only near it, for the identity map.
      EXPECT_EQ(got, 0.0f);
    }
    if (c.translationOnly) {
      EXPECT_NEAR(got, 5.0f, 1e-5f);
    }
  }
  // Nothing to average.
  kvrImageDataT<short> grid = GridImage(info3);
  kvrTransformAffine map(3);
  const kvrTransformBase* list[1] = {&map};
  EXPECT_EQ(kvr::ComputeAverageDisplacement(nullptr, nullptr, nullptr, nullptr, list, 1, nullptr), 0.0f);
  EXPECT_EQ(kvr::ComputeAverageDisplacement(&grid, nullptr, nullptr, nullptr, nullptr, 1, nullptr), 0.0f);
  EXPECT_EQ(kvr::ComputeAverageDisplacement(&grid, nullptr, nullptr, nullptr, list, 0, nullptr), 0.0f);
}

// ---- pre-alignment of the target side ----------------------------------------------------

class BackwardTransformTest : public QuietTest {
 protected:
  // Every test starts from a fresh record; the loops call Reset too, so no case sees an earlier
  // case's changes.
  void SetUp() override { Reset(); }
  void Reset() { record.reset(new kvrRegistrationStruct()); }
  // Target of the given x size (1 mm voxels, 3-D), source of another x size,
  // one region and a mask, all on the target's grid.
  void MakeSynthetic(int targetX, int sourceX) {
    // Target and source share spacing and offset and differ only in x size; target voxels hold 10
    // + x, so a shifted voxel shows by how much it moved.
    const int target[3] = {targetX, 6, 4}, source[3] = {sourceX, 6, 4};
    const float spacing[3] = {1.0f, 1.0f, 1.0f}, offset[3] = {-20.0f, 5.0f, 2.0f};
    const kvrImageInfo t = localtest::MakeGrid(3, target, spacing, offset);
    const kvrImageInfo s = localtest::MakeGrid(3, source, spacing, offset);
    record->imageTest = GridImage(t);
    record->imageRef = GridImage(s);
    record->imageTestMask = GridImage(t);
    for (int z = 0; z < target[2]; ++z)
      for (int y = 0; y < target[1]; ++y)
        for (int x = 0; x < targetX; ++x) {
          record->imageTest.SetPixelByGreyscale(x, y, z, 0, static_cast<short>(10 + x));
          record->imageTestMask.SetPixelByGreyscale(x, y, z, 0, 1);
        }
    // Separate heap copies owned through the record's pointers; the call must transform them as
    // well.
    record->pImageTestCopy = new kvrImageDataT<short>(record->imageTest);
    record->pImageTestMaskCopy = new kvrImageDataT<short>(record->imageTestMask);
    // Two regions declared, only region 0 filled, to check that an empty region stays empty.
    record->stLocalAffineReg.iNoOfLocalRegions = 2;  // region 1 left without pixels
    record->stLocalAffineReg.imageLocalRegions[0] = record->imageTestMask;
  }
  std::unique_ptr<kvrRegistrationStruct> record;
};

TEST_F(BackwardTransformTest, GridCoversTheSource) {
  struct Case {
    int targetX, sourceX, expectedX;
  };
  // The new x size is the larger of target and source: 100 and 150 give 150, 100 and 50 keep 100.
  const Case cases[] = {{100, 150, 150}, {100, 50, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceX);
    Reset();
    MakeSynthetic(c.targetX, c.sourceX);
    float voxel0[4] = {0, 0, 0, 0};
    record->imageTest.ImageToWorld(voxel0);
    // A zero translation, released because the call nulls the pointer it is given on success.
    kvrTransformBase* pre = Translation(3, 0.0f, 0.0f, 0.0f).release();
    EXPECT_TRUE(kvr::RegLocalAffinesBackwardTransformAllTestImages(*record, pre));
    EXPECT_EQ(pre, nullptr);
    // The target, its copy, its mask and region 0 must all be regridded alike.
    const kvrImageDataT<short>* images[4] = {&record->imageTest, record->pImageTestCopy, &record->imageTestMask,
                                             &record->stLocalAffineReg.imageLocalRegions[0]};
    for (const kvrImageDataT<short>* image : images) {
      EXPECT_EQ(image->GetImageSize()[0], c.expectedX);
      EXPECT_EQ(image->GetImageSize()[1], 6);
      EXPECT_EQ(image->GetImageSize()[2], 4);
      // Voxel 0 keeps its world position: the grid grows only at the high-x end.
      float p[4] = {0, 0, 0, 0};
      image->ImageToWorld(p);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], voxel0[a], 1e-4f);
      // Values kept where the old target was, background beyond it.
      EXPECT_NE(image->GetPixelGreyscale(c.targetX - 1, 3, 2, 0), 0);
      if (c.expectedX > c.targetX) {
        EXPECT_EQ(image->GetPixelGreyscale(c.targetX, 3, 2, 0), 0);
      }
    }
    // The zero translation leaves the last old target voxel's value unchanged.
    EXPECT_EQ(record->imageTest.GetPixelGreyscale(c.targetX - 1, 3, 2, 0), 10 + c.targetX - 1);
    EXPECT_TRUE(record->stLocalAffineReg.imageLocalRegions[1].IsEmpty());
  }
}

TEST_F(BackwardTransformTest, MissingImagesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(kvrRegistrationStruct&)> remove;
  };
  const Case cases[] = {
      {"no source", [](kvrRegistrationStruct& r) { r.imageRef.ReleaseMem(); }},
      {"no target", [](kvrRegistrationStruct& r) { r.imageTest.ReleaseMem(); }},
      {"no pristine target", [](kvrRegistrationStruct& r) {
         delete r.pImageTestCopy;
         r.pImageTestCopy = nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeSynthetic(10, 20);
    c.remove(*record);
    // Distinct ROI values, so any change to the record would show.
    record->iRoiFrom[0] = 2, record->iRoiTo[0] = 8;
    const std::unique_ptr<kvrTransformAffine> owned = Translation(3, 1.0f, 0.0f, 0.0f);
    kvrTransformBase* pre = owned.get();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::RegLocalAffinesBackwardTransformAllTestImages(*record, pre));
    // The full error line is compared, not just its prefix.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: using pre-backward transform for locally affine registration need to set all -target and "
              "-source images\n");
    // On failure the pointer is left as passed, so the caller still owns it and the unique_ptr
    // frees it.
    EXPECT_EQ(pre, owned.get());
    EXPECT_EQ(record->iRoiFrom[0], 2);
    EXPECT_EQ(record->iRoiTo[0], 8);
    EXPECT_EQ(record->imageTestMask.GetImageSize()[0], 10);
    EXPECT_EQ(record->stLocalAffineReg.imageLocalRegions[0].GetImageSize()[0], 10);
  }
  // A null pre: nothing to do.
  kvrTransformBase* none = nullptr;
  // Runs on the record left by the last loop case; a null pre returns true.
  EXPECT_TRUE(kvr::RegLocalAffinesBackwardTransformAllTestImages(*record, none));
  // A locally affine pre without its distance maps: refused, record unchanged.
  Reset();
  MakeSynthetic(10, 20);
  kvrTransformLocalAffines local;
  local.SetDimension(3);
  kvrTransformBase* unmapped = &local;
  ASSERT_TRUE(local.SetNoOfLocalAffines(1));
  ::testing::internal::CaptureStderr();
  // Refused before any image is touched: the mask keeps its x size of 10.
  EXPECT_FALSE(kvr::RegLocalAffinesBackwardTransformAllTestImages(*record, unmapped));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  EXPECT_EQ(unmapped, &local);
  EXPECT_EQ(record->imageTestMask.GetImageSize()[0], 10);
}

// Only an invertible affine adapts the boxes (voxel bounds truncated toward
// zero, saturating); any other pre keeps them, with a warning, and is still
// applied and consumed.
TEST_F(BackwardTransformTest, BoxesFollowOnlyAnInvertibleAffine) {
  struct Case {
    const char* name;
    bool affine;    // else a several-affines object with the same global part
    float moveX;    // mm (1 mm voxels)
    float rotateZ;  // degrees, about the ROI's centre
    int roiFrom[2], roiTo[2];
    float fixFrom, fixTo;
  };
  // The largest and smallest 32-bit int, which the saturated bounds must equal.
  const int big = 2147483647, small = -2147483647 - 1;
  const Case cases[] = {
      {"several affines keep the boxes", false, 1.0f, 0.0f, {2, 0}, {10, 4}, -3.0f, 7.0f},
      {"a part of a voxel", true, 0.6f, 0.0f, {1, 0}, {9, 4}, -3.6f, 6.4f},
      {"far beyond int, positive", true, -1e12f, 0.0f, {big, 0}, {big, 4}, 1e12f, 1e12f},
      {"far beyond int, negative", true, 1e12f, 0.0f, {small, 0}, {small, 4}, -1e12f, -1e12f},
      // The ROI's corners turned a quarter about its centre (voxel 6, 2): the
      // bounds swap their extents; the fixed box is open on y, hence on x.
      {"a quarter turn", true, 0.0f, 90.0f, {4, -2}, {8, 6}, -1e20f, 1e20f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeSynthetic(12, 12);
    record->iRoiFrom[0] = 2, record->iRoiTo[0] = 10, record->iRoiTo[1] = 4;
    record->stLocalAffineReg.fLocalAffineFixBoundaryFrom[0] = -3.0f;
    record->stLocalAffineReg.fLocalAffineFixBoundaryTo[0] = 7.0f;
    // A several-affines object is handled through the affine interface, so the same setters give
    // it the same global part.
    kvrTransformAffine* pre = c.affine ? new kvrTransformAffine(3) : new kvrTransformMultipleAffines();
    // World position of voxel (6, 2, 0), the centre of the ROI x 2..10, y 0..4.
    float centre[4] = {6.0f, 2.0f, 0.0f, 0.0f};
    record->imageTest.ImageToWorld(centre);
    const float rotation[4] = {0.0f, 0.0f, c.rotateZ, 0.0f};
    pre->SetDimension(3);
    pre->SetCenter(centre);
    pre->SetRotation(rotation);
    localtest::SetTranslation(*pre, 3, c.moveX, 0.0f, 0.0f);
    // Passed by reference so the call can null it; it is applied and consumed in every case.
    kvrTransformBase* handed = pre;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(kvr::RegLocalAffinesBackwardTransformAllTestImages(*record, handed));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A warning exactly when the pre is not a plain affine.
    EXPECT_EQ(err.find("warning: ") != std::string::npos, !c.affine) << err;
    EXPECT_EQ(handed, nullptr);
    for (int a = 0; a < 2; ++a) {
      // Example "a part of a voxel": 2 - 0.6 = 1.4 truncates to 1 and 10 - 0.6 = 9.4 to 9; the
      // fixed box becomes -3.6 and 6.4.
      EXPECT_EQ(record->iRoiFrom[a], c.roiFrom[a]) << a;
      EXPECT_EQ(record->iRoiTo[a], c.roiTo[a]) << a;
    }
    // A move along x and a turn about z leave the z bounds at 0.
    EXPECT_EQ(record->iRoiFrom[2], 0);
    EXPECT_EQ(record->iRoiTo[2], 0);
    // Relative tolerance, since the expected bounds reach 1e12 and 1e20.
    EXPECT_NEAR(record->stLocalAffineReg.fLocalAffineFixBoundaryFrom[0], c.fixFrom, 1e-4f * (1 + std::fabs(c.fixFrom)));
    EXPECT_NEAR(record->stLocalAffineReg.fLocalAffineFixBoundaryTo[0], c.fixTo, 1e-4f * (1 + std::fabs(c.fixTo)));
    if (!c.affine) {
      // The target moved by one voxel all the same.
      EXPECT_EQ(record->imageTest.GetPixelGreyscale(3, 2, 1, 0), 10 + 4);
    }
  }
}

// The head, moved by a translation of whole voxels: target, mask and regions
// follow it, the region of interest and the fixed box move back by it.
TEST_F(BackwardTransformTest, HeadTranslationMovesTargetSide) {
  // KVR_DATA_DIR must be defined at build time and point to the test data.
  const std::string dir = std::string(KVR_DATA_DIR) + "/head3d/";
  ASSERT_TRUE(kvr::OpenImage(&record->imageTest, dir + "t1.nii.gz"));
  ASSERT_TRUE(kvr::OpenImage(&record->imageRef, dir + "t1_moved.nii.gz"));
  const kvrImageDataT<short> before = record->imageTest;
  const kvrImageInfo info = *before.GetImageInfo();
  const int* n = info.iSize;
  record->pImageTestCopy = new kvrImageDataT<short>(before);
  kvrImageDataT<short> mask = GridImage(info);
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) mask.SetPixelByGreyscale(x, y, z, 0, before.GetPixelGreyscale(x, y, z, 0) > 40);
  record->imageTestMask = mask;
  record->pImageTestMaskCopy = new kvrImageDataT<short>(mask);
  record->stLocalAffineReg.iNoOfLocalRegions = 2;
  for (int i = 0; i < 2; ++i) {
    kvrImageDataT<short>& region = record->stLocalAffineReg.imageLocalRegions[i];
    region = GridImage(info);
    // Region i spans x 20 + 50i to 49 + 50i, y 30..59, z 20..39: two disjoint blocks.
    for (int z = 20; z < 40; ++z)
      for (int y = 30; y < 60; ++y)
        for (int x = 20 + 50 * i; x < 50 + 50 * i; ++x) region.SetPixelByGreyscale(x, y, z, 0, 1);
  }
  const int roiFrom[3] = {10, 20, 5}, roiTo[3] = {60, 70, 30};
  std::copy(roiFrom, roiFrom + 3, record->iRoiFrom);
  std::copy(roiTo, roiTo + 3, record->iRoiTo);
  const float fixFrom[3] = {-100.0f, -200.0f, 10.0f}, fixTo[3] = {-20.0f, -60.0f, 90.0f};
  std::copy(fixFrom, fixFrom + 3, record->stLocalAffineReg.fLocalAffineFixBoundaryFrom);
  std::copy(fixTo, fixTo + 3, record->stLocalAffineReg.fLocalAffineFixBoundaryTo);

  // A translation of (2, -3, 1) voxels, in world millimetres.
  const int shift[3] = {2, -3, 1};
  // World mm of the voxel shift, the world difference between voxel 0 and voxel shift, so spacing
  // and orientation are accounted for.
  float a[4] = {0, 0, 0, 0}, b[4] = {static_cast<float>(shift[0]), static_cast<float>(shift[1]),
                                     static_cast<float>(shift[2]), 0};
  before.ImageToWorld(a);
  before.ImageToWorld(b);
  const float move[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  kvrTransformBase* pre = Translation(3, move[0], move[1], move[2]).release();
  EXPECT_TRUE(kvr::RegLocalAffinesBackwardTransformAllTestImages(*record, pre));
  EXPECT_EQ(pre, nullptr);

  // The new image at voxel v holds the old one at v + shift (0 beyond it).
  auto moved = [&](const kvrImageDataT<short>& now, const kvrImageDataT<short>& old) {
    ASSERT_TRUE(now.GetImageInfo()->SameDimSizeSpacingAs(&info));
    int differences = 0;
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          // Example shift (2, -3, 1): new voxel (0, 5, 0) holds old (2, 2, 1); new (0, 0, 0) holds
          // 0 because y = -3 lies outside.
          const int sx = x + shift[0], sy = y + shift[1], sz = z + shift[2];
          const bool in = sx >= 0 && sx < n[0] && sy >= 0 && sy < n[1] && sz >= 0 && sz < n[2];
          const short want = in ? old.GetPixelGreyscale(sx, sy, sz, 0) : 0;
          differences += now.GetPixelGreyscale(x, y, z, 0) != want;
        }
    EXPECT_EQ(differences, 0);
  };
  moved(record->imageTest, before);
  moved(*record->pImageTestCopy, before);
  moved(record->imageTestMask, mask);
  moved(*record->pImageTestMaskCopy, mask);
  for (int i = 0; i < 2; ++i) {
    // The expected region is rebuilt because the record's copy has already been moved.
    kvrImageDataT<short> region = GridImage(info);
    for (int z = 20; z < 40; ++z)
      for (int y = 30; y < 60; ++y)
        for (int x = 20 + 50 * i; x < 50 + 50 * i; ++x) region.SetPixelByGreyscale(x, y, z, 0, 1);
    moved(record->stLocalAffineReg.imageLocalRegions[i], region);
  }
  for (int k = 0; k < 3; ++k) {
    // ROI indices move back by the voxel shift, the fixed box by the same move in mm.
    EXPECT_EQ(record->iRoiFrom[k], roiFrom[k] - shift[k]) << k;
    EXPECT_EQ(record->iRoiTo[k], roiTo[k] - shift[k]) << k;
    EXPECT_NEAR(record->stLocalAffineReg.fLocalAffineFixBoundaryFrom[k], fixFrom[k] - move[k], 1e-3f) << k;
    EXPECT_NEAR(record->stLocalAffineReg.fLocalAffineFixBoundaryTo[k], fixTo[k] - move[k], 1e-3f) << k;
  }
}

}  // namespace
