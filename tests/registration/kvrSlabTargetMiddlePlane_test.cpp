// A slab with no placement as the target beside a single slice, from the
// classes, as the front ends run it: the relation decided on the slab as read
// refuses it unless told that its middle plane runs in its place
// (TakeSlabTargetByItsMiddlePlane); kvrImagePairRelation::MiddlePlane gives
// that plane in the slab's world; and kvrTargetCentredWorld on the plane,
// with the relation, takes the program's identity start onto the slice's
// pixel order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImagePairRelation.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformMatrix.h"

namespace {

constexpr int kNx = 24, kNy = 20;

// N x M x `slices` voxels on the grid-to-world rows `m`; voxel (x, y, z)
// holds x + 10 y + 1000 z.
kvrImageDataT<short> Image(int slices, const float (*m)[4]) {
  kvrImageDataT<short> image;
  const int size[4] = {kNx, kNy, slices, 1};
  float spacing[4] = {1, 1, 1, 1};
  for (int c = 0; c < 3; ++c) spacing[c] = std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
  image.NewImage(3, size, spacing, nullptr);
  kvrImageInfo info = *image.GetImageInfo();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = m[r][c];
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
  for (int z = 0; z < slices; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x) image.SetPixelByGreyscale(x, y, z, 0, static_cast<short>(x + 10 * y + 1000 * z));
  return image;
}

}  // namespace

// Slabs of 3 slices 3 mm apart and 4 of 5 mm, their header the identity up to
// the slice spacing or ITK's (x and y negated), first voxel at the origin,
// beside a slice turned 25 degrees in its plane away from the origin.
TEST(SlabTargetMiddlePlane, ClassCallersRunTheMiddlePlaneInTheSlicesPixelOrder) {
  const double a = 25.0 * M_PI / 180.0;
  const float ca = static_cast<float>(std::cos(a)), sa = static_cast<float>(std::sin(a));
  const float turned[3][4] = {{ca, -sa, 0, 30}, {sa, ca, 0, -20}, {0, 0, 1, 15}};
  const kvrImageDataT<short> slice = Image(1, turned);
  const struct {
    int slices;
    float spacing;
    float sign;  // of x and y
  } slabs[] = {{3, 3.0f, 1.0f}, {3, 3.0f, -1.0f}, {4, 5.0f, 1.0f}, {4, 5.0f, -1.0f}};
  for (const auto& s : slabs) {
    SCOPED_TRACE(std::to_string(s.slices) + " slices, sign " + std::to_string(s.sign));
    const float m[3][4] = {{s.sign, 0, 0, 0}, {0, s.sign, 0, 0}, {0, 0, s.spacing, 0}};
    const kvrImageDataT<short> slab = Image(s.slices, m);
    kvrImagePairRelation relation(slab, slice);
    ASSERT_TRUE(relation.SlabTargetBesideASlice());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(relation.Check());
    relation.TakeSlabTargetByItsMiddlePlane();
    EXPECT_TRUE(relation.Check());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("so the slab's middle plane"), std::string::npos) << err;

    // The plane: the slab's middle slice, or the mean of its two middle
    // ones, where the slab's middle plane lies.
    kvrImageDataT<short> plane;
    ASSERT_TRUE(kvrImagePairRelation::MiddlePlane(slab, &plane));
    ASSERT_EQ(plane.GetImageSize()[2], 1);
    const float middle = 0.5f * (s.slices - 1);
    for (const int i : {0, kNx - 1})
      for (const int j : {0, kNy - 1}) {
        EXPECT_EQ(plane.GetPixelGreyscale(i, j, 0, 0), static_cast<short>(i + 10 * j + std::lround(1000 * middle)));
        float p[4] = {static_cast<float>(i), static_cast<float>(j), 0, 0}, q[4] = {p[0], p[1], middle, 0};
        plane.ImageToWorld(p);
        slab.ImageToWorld(q);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(p[r], q[r], 1e-4);
      }

    // The identity start, from the pixel order: each pixel of the plane onto
    // the slice's of the same index.
    kvrImageDataT<short> target = plane, source = slice;
    kvrTransformMatrix t;
    t.SetImage(&target, &source);
    t.SetTransformIdentity();
    relation.TakeStartFromPixelOrder();
    {
      kvrTargetCentredWorld centred(target, source, t, relation);
      ASSERT_TRUE(centred.IsActive());
      ASSERT_TRUE(centred.Restore());
    }
    const float* f = t.GetMatrixPointer();
    for (const int i : {0, kNx / 2, kNx - 1})
      for (const int j : {0, kNy - 1}) {
        float w[4] = {static_cast<float>(i), static_cast<float>(j), 0, 0}, p[4] = {0, 0, 0, 0};
        plane.ImageToWorld(w);
        for (int r = 0; r < 3; ++r) p[r] = f[4 * r] * w[0] + f[4 * r + 1] * w[1] + f[4 * r + 2] * w[2] + f[4 * r + 3];
        slice.GetImageInfo()->WorldToImage(p);
        EXPECT_NEAR(p[0], i, 1e-3);
        EXPECT_NEAR(p[1], j, 1e-3);
        EXPECT_NEAR(p[2], 0.0, 1e-3);
      }
  }
}
