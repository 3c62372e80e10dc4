// The centre alignment of kvrTargetCentredWorld for a single-slice target:
// the start's translation is made in the target's plane only, its z row (which
// takes the target's plane where the source holds it) kept, whether the source
// is a slice or a volume.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageDataT.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformMatrix.h"

namespace {

typedef kvrImageDataT<short> Image;

// An axis-aligned image of `size` (z size 1: a slice `thickness` thick) with
// voxel 0 at `origin`, a pattern of values on it.
Image Grid(const int* size, float thickness, const float* origin) {
  Image image;
  const int s[4] = {size[0], size[1], size[2], 1};
  const float spacing[4] = {1.0f, 1.0f, size[2] == 1 ? thickness : 1.0f, 1.0f};
  const kvrImageInfo blank;
  image.NewImage(3, s, spacing, &blank);
  kvrImageInfo info = *image.GetImageInfo();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (c < 3 ? spacing[c] : 1.0f) : 0.0f;
  for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][3] = origin[r];
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
  for (int z = 0; z < s[2]; ++z)
    for (int y = 0; y < s[1]; ++y)
      for (int x = 0; x < s[0]; ++x)
        image.SetPixelByGreyscale(x, y, z, 0, static_cast<short>(10 + (3 * x + 5 * y + 7 * z) % 50));
  return image;
}

void GridCentre(const Image& image, double* c) {
  const int* n = image.GetImageSize();
  const float(&m)[4][4] = image.GetImageInfo()->fImageToWorldMatrix;
  for (int r = 0; r < 3; ++r)
    c[r] = m[r][0] * (n[0] - 1) / 2.0 + m[r][1] * (n[1] - 1) / 2.0 + m[r][2] * (n[2] - 1) / 2.0 + m[r][3];
}

TEST(TargetCentredWorldAlignCentres, ASliceTargetKeepsTheZRow) {
  const int slice[3] = {16, 12, 1};
  const float at[3] = {-7.5f, -5.5f, 0.0f};
  struct Case {
    const char* name;
    int size[3];
    float origin[3];
  };
  // Sources whose grid centres lie 4 mm and -3 mm off the target's in x and
  // y, and off its plane along z: a volume (its centre 1.5 mm above), a
  // slice in the same plane.
  const Case cases[] = {
      {"a volume source", {16, 12, 10}, {-3.5f, -8.5f, -3.0f}},
      {"a slice source", {16, 12, 1}, {-3.5f, -8.5f, 0.0f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Image target = Grid(slice, 2.0f, at);
    Image source = Grid(k.size, 2.0f, k.origin);
    double t[3], s[3];
    GridCentre(target, t);
    GridCentre(source, s);
    kvrTransformMatrix transform;
    transform.SetTransformIdentity();
    {
      kvrTargetCentredWorld centred(target, source, transform);
      ASSERT_TRUE(centred.IsActive());
      ASSERT_TRUE(centred.AlignCentres(2));
      ASSERT_TRUE(centred.Restore());
    }
    const float* m = transform.GetMatrixPointer();
    // In the plane: the target's centre onto the source's.
    EXPECT_NEAR(m[3], s[0] - t[0], 1e-4);
    EXPECT_NEAR(m[7], s[1] - t[1], 1e-4);
    EXPECT_NEAR(m[3], 4.0, 1e-4);
    EXPECT_NEAR(m[7], -3.0, 1e-4);
    // The z row as it started: the target's plane stays where it was.
    const float zRow[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(m[8 + c], zRow[c], 1e-5) << "entry 2" << c;
    // The linear part untouched.
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[4 * r + c], r == c ? 1.0 : 0.0, 1e-6) << "entry " << r << c;
  }
}

}  // namespace
