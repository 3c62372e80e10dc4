/*
 * Tests copying images to and from VTK image data and computing distance maps through VTK. The
 * copy tests send an image out with a numeric type code, check the grid, spacing and scalar type
 * VTK holds, then read the scalars back into a new image. The distance tests compare each map with
 * a brute-force search over all voxel pairs. They also check that the map keeps its source's
 * dimension, size, spacing and world placement. Null and empty inputs are refused.
 */
#include "kvrImageVtk.h"

#include <gtest/gtest.h>

#include <vtkImageData.h>
#include <vtkNew.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kvrImageIO.h"

namespace {

// Root of the sample data; the real-mask tests open files below it.
const std::string kData = KVR_DATA_DIR;

// Allocates a short image of the given dimension; size and spacing are four-entry arrays, one
// entry per axis up to time.
void MakeShortImage(kvrImageDataT<short>& img, int dim, const int* size, const float* spacing) {
  kvrImageInfo geom;
  ASSERT_TRUE(img.NewImage(dim, size, spacing, &geom));
}

TEST(ImageVtkCopy, SliceLayoutSpacingAndValuesTravelBothWays) {
  kvrImageDataT<short> img;
  const int size[4] = {5, 4, 1, 1};
  const float spacing[4] = {1.5f, 2.5f, 1.0f, 1.0f};
  MakeShortImage(img, 2, size, spacing);
  // Values run from -9000 to 10000 in steps of 1000, all inside the short range, so every copy
  // below is exact.
  for (int i = 0; i < 20; ++i) img.SetImageData(i, static_cast<short>(i * 1000 - 9000));

  vtkNew<vtkImageData> vtk;
  // The extra parentheses keep the comma between template arguments from splitting the macro's
  // argument; code 15 gives VTK_SHORT, as asserted below.
  ASSERT_TRUE((kvr::ConvertToVtkData<short, short>(&img, vtk, 15, short(0))));
  int d[3];
  vtk->GetDimensions(d);
  EXPECT_EQ(d[0], 5);
  EXPECT_EQ(d[1], 4);
  EXPECT_EQ(d[2], 1);
  const int* e = vtk->GetExtent();
  const int extent[6] = {0, 4, 0, 3, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e[i], extent[i]) << i;
  double o[3], s[3];
  vtk->GetOrigin(o);
  vtk->GetSpacing(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o[i], 0.0);
  EXPECT_DOUBLE_EQ(s[0], 1.5);
  EXPECT_DOUBLE_EQ(s[1], 2.5);
  ASSERT_EQ(vtk->GetScalarType(), VTK_SHORT);
  // Voxel (3,2) is index 2*5+3 = 13, so both sides should hold 13*1000-9000 = 4000.
  EXPECT_EQ(*static_cast<short*>(vtk->GetScalarPointer(3, 2, 0)), img.GetPixelGreyscale(3, 2));

  // Double scalars back into a float image: values, grid and a fresh orientation.
  vtkNew<vtkImageData> dbl;
  ASSERT_TRUE((kvr::ConvertToVtkData<short, double>(&img, dbl, 65, 0.0)));
  ASSERT_EQ(dbl->GetScalarType(), VTK_DOUBLE);
  kvrImageDataT<float> back;
  // The last argument is the dimension the image comes back with, checked as 2 below.
  ASSERT_TRUE((kvr::VtkDataConvertTo<float, double>(dbl, 0.0, &back, 2)));
  EXPECT_EQ(back.GetDimension(), 2);
  EXPECT_EQ(back.GetImageSize()[0], 5);
  EXPECT_EQ(back.GetImageSize()[1], 4);
  EXPECT_FLOAT_EQ(back.GetImageSpacing()[1], 2.5f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(back.GetImageData(i), static_cast<float>(img.GetImageData(i))) << i;
  // Voxel 0 lands at the world origin, matching the zero VTK origin checked above.
  float p[4] = {0, 0, 0, 0};
  back.ImageToWorld(p);
  EXPECT_FLOAT_EQ(p[0], 0.0f);
  EXPECT_FLOAT_EQ(p[1], 0.0f);
}

// Values are converted by the scalar type VTK holds, whatever the element tag.
TEST(ImageVtkCopy, ScalarsFollowTheAllocatedType) {
  kvrImageDataT<short> img;
  const int size[4] = {3, 2, 2, 2};
  const float spacing[4] = {1, 1, 1, 1};
  MakeShortImage(img, 4, size, spacing);
  // The first 12 voxels are -5; the last frame (3*2*2 = 12 voxels) holds 290-i for i = 12..23,
  // i.e. 278 down to 267.
  for (int i = 0; i < 24; ++i) img.SetImageData(i, static_cast<short>(i < 12 ? -5 : 290 - i));

  // Unknown code 3: a warning and float scalars holding the values (last frame).
  vtkNew<vtkImageData> f;
  testing::internal::CaptureStderr();
  ASSERT_TRUE((kvr::ConvertToVtkData<short, short>(&img, f, 3, short(0))));
  // The expected text ends with a space after the newline and must match exactly.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: unknown data type set to float\n ");
  ASSERT_EQ(f->GetScalarType(), VTK_FLOAT);
  const float* fv = static_cast<const float*>(f->GetScalarPointer());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(fv[i], static_cast<float>(290 - 12 - i)) << i;

  // Signed 8-bit scalars saturate.
  vtkNew<vtkImageData> c;
  ASSERT_TRUE((kvr::ConvertToVtkData<short, short>(&img, c, 7, short(0))));
  ASSERT_EQ(c->GetScalarType(), VTK_CHAR);
  // Voxel 0 of the last frame is 278, above the 8-bit maximum, so it is stored as 127.
  EXPECT_EQ(*static_cast<const char*>(c->GetScalarPointer(0, 0, 0)), 127);

  // Float scalars read back into 16 bits: truncated, saturated, NaN gives 0.
  float* w = static_cast<float*>(f->GetScalarPointer());
  // 1e6 is above 32767, -2.75 truncates toward zero to -2, and NaN becomes 0; voxel 3 is untouched
  // and stays 290-15 = 275.
  w[0] = 1e6f;
  w[1] = -2.75f;
  w[2] = std::numeric_limits<float>::quiet_NaN();
  kvrImageDataT<short> back;
  ASSERT_TRUE((kvr::VtkDataConvertTo<short, float>(f, 0.0f, &back, 3)));
  EXPECT_EQ(back.GetImageData(0), 32767);
  EXPECT_EQ(back.GetImageData(1), -2);
  EXPECT_EQ(back.GetImageData(2), 0);
  EXPECT_EQ(back.GetImageData(3), 290 - 15);

  // Missing objects and images without pixels are refused.
  kvrImageDataT<short> empty;
  // An image never allocated has no pixels, so it is refused like a null pointer.
  EXPECT_FALSE((kvr::ConvertToVtkData<short, short>(&empty, f, 15, short(0))));
  EXPECT_FALSE((kvr::ConvertToVtkData<short, short>(nullptr, f, 15, short(0))));
  vtkNew<vtkImageData> noScalars;
  kvrImageDataT<float> none;
  // A VTK object with no scalars allocated gives nothing to read.
  EXPECT_FALSE((kvr::VtkDataConvertTo<float, double>(noScalars, 0.0, &none, 3)));
}

// Brute-force distance in mm^2 from each voxel to the nearest voxel of the
// other class ("target" voxels are those whose class differs from the
// measured voxels'; measured voxels of the target class get 0).
std::vector<double> BruteForceSquared(const kvrImageDataT<short>& img, int lower, int upper, bool inside) {
  const int* n = img.GetImageSize();
  const float* s = img.GetImageSpacing();
  auto inRange = [&](int i) { return img.GetImageData(i) >= lower && img.GetImageData(i) <= upper; };
  // Voxel index i is x + n0*(y + n1*z); with n0 = 9, n1 = 8, i = 80 gives x = 8, y = 0, z = 1.
  const int count = n[0] * n[1] * n[2];
  std::vector<double> out(count, 0.0);
  for (int i = 0; i < count; ++i) {
    // When inside is true, voxels in range are measured and voxels out of range are targets; the
    // reverse when inside is false.
    if (inRange(i) != inside) continue;  // 0 there
    const int x = i % n[0], y = (i / n[0]) % n[1], z = i / (n[0] * n[1]);
    // With no target voxel at all, best stays at the largest double.
    double best = std::numeric_limits<double>::max();
    for (int j = 0; j < count; ++j) {
      if (inRange(j) == inside) continue;
      const double dx = (j % n[0] - x) * static_cast<double>(s[0]);
      const double dy = ((j / n[0]) % n[1] - y) * static_cast<double>(s[1]);
      const double dz = (j / (n[0] * n[1]) - z) * static_cast<double>(s[2]);
      best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    out[i] = best;
  }
  return out;
}

// Each case gives every axis its own spacing, so a transform that swapped or ignored an axis would
// be caught; the third case is 2-D with one slice.
TEST(ImageVtkDistance, EqualsBruteForceWithThreeDifferentSpacings) {
  struct Case {
    int dim;
    int size[4];
    float spacing[4];
  };
  const Case cases[] = {
      {3, {9, 8, 7, 1}, {0.7f, 1.3f, 2.1f, 1}},
      {3, {6, 11, 5, 1}, {2.0f, 0.5f, 3.0f, 1}},
      {2, {13, 10, 1, 1}, {1.7f, 0.6f, 1, 1}},
  };
  for (const Case& c : cases) {
    kvrImageDataT<short> img;
    MakeShortImage(img, c.dim, c.size, c.spacing);
    // Labels 0..3: an off-centre blob of 2 and 3 with a hole, a stray voxel of 1.
    const int* n = img.GetImageSize();
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          // In the 2-D case z is 0, so the z term adds 5.76 and the disc shrinks to an in-plane
          // squared radius of 3.24.
          const double r2 = (x - 3.2) * (x - 3.2) + (y - 4.1) * (y - 4.1) + (z - 2.4) * (z - 2.4);
          short v = r2 < 9.0 ? (x > 3 ? 3 : 2) : 0;
          // In 2-D the hole is at z = 0, where (3,4,0) has r2 = 5.81 < 9, so it really lies inside
          // the blob.
          if (x == 3 && y == 4 && z == (n[2] > 2 ? 2 : 0)) v = 0;
          // Label 1 lies outside the range 2..3, so the stray voxel counts as background.
          if (x == n[0] - 1 && y == 0 && z == 0) v = 1;
          img.SetPixelByGreyscale(x, y, z, 0, v);
        }
    for (int insideFlag = 0; insideFlag < 2; ++insideFlag) {
      const bool inside = insideFlag == 1;
      const std::vector<double> truth = BruteForceSquared(img, 2, 3, inside);
      for (int sq = 0; sq < 2; ++sq) {
        kvrImageDataT<float> map;
        // The last argument asks for squared distances; the unsquared map is compared with the
        // root of the brute-force value.
        ASSERT_TRUE(kvr::vtkEuclideanDistanceTransformUnitMM(&img, &map, 2, 3, inside, sq == 1));
        ASSERT_EQ(map.GetDimension(), c.dim);
        ASSERT_TRUE(map.GetImageInfo()->SameDimSizeSpacingAs(img.GetImageInfo()));
        for (size_t i = 0; i < truth.size(); ++i) {
          const double want = sq == 1 ? truth[i] : std::sqrt(truth[i]);
          // The tolerance grows with distance: 1e-4 at 0 mm and about 1e-3 at 9 mm.
          ASSERT_NEAR(map.GetImageData(static_cast<int>(i)), want, 1e-4 * (1 + want))
              << "dim " << c.dim << " inside " << inside << " squared " << sq << " voxel " << i;
        }
      }
    }
  }
}

TEST(ImageVtkDistance, SignedMapOfRealMaskAndGeometry) {
  kvrImageDataT<short> mask;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&mask, kData + "/brain2d/mask_border20.nii.gz"));
  kvrImageDataT<float> map;
  ASSERT_TRUE(kvr::ComputeNormalVectorUsingDistanceTransform(&mask, &map));
  ASSERT_TRUE(map.GetImageInfo()->SameDimSizeSpacingAs(mask.GetImageInfo()));
  const int* n = mask.GetImageSize();
  const float* s = mask.GetImageSpacing();
  const int count = n[0] * n[1];
  auto labelled = [&](int i) { return mask.GetImageData(i) >= 1 && mask.GetImageData(i) <= 32000; };
  int negative = 0, positive = 0;
  // Only every 397th voxel is checked, because each check scans the whole slice.
  for (int i = 0; i < count; i += 397) {
    const int x = i % n[0], y = i / n[0];
    double best = std::numeric_limits<double>::max();
    for (int j = 0; j < count; ++j) {
      if (labelled(j) == labelled(i)) continue;
      const double dx = (j % n[0] - x) * static_cast<double>(s[0]);
      const double dy = (j / n[0] - y) * static_cast<double>(s[1]);
      best = std::min(best, dx * dx + dy * dy);
    }
    // The expected sign is negative inside the labelled region and positive outside it.
    const double want = labelled(i) ? -std::sqrt(best) : std::sqrt(best);
    ASSERT_NEAR(map.GetImageData(i), want, 1e-3) << "voxel " << i;
    (want < 0 ? negative : positive)++;
  }
  // At least 20 samples must fall on each side, so both signs are exercised.
  EXPECT_GT(negative, 20);
  EXPECT_GT(positive, 20);

  // The map lies on its source: same world position of voxel 0 and same axes.
  kvrImageDataT<short> anat;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&anat, kData + "/formats/anatomical_bigendian.nii"));
  kvrImageDataT<float> amap;
  // Voxels from 1 to 32767 are measured, and the distances are not squared.
  ASSERT_TRUE(kvr::vtkEuclideanDistanceTransformUnitMM(&anat, &amap, 1, 32767, true, false));
  const float grid[2][4] = {{0, 0, 0, 0}, {7, 3, 11, 0}};
  for (const auto& g : grid) {
    float a[4] = {g[0], g[1], g[2], g[3]};
    float b[4] = {g[0], g[1], g[2], g[3]};
    anat.ImageToWorld(a);
    amap.ImageToWorld(b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-4) << i;
  }

  // Nothing to measure to (no voxel outside the range, spacing below 1):
  // every voxel holds the same large value.
  kvrImageDataT<short> full;
  const int fsize[4] = {4, 5, 3, 1};
  const float fspacing[4] = {0.25f, 0.5f, 0.3f, 1};
  MakeShortImage(full, 3, fsize, fspacing);
  for (int i = 0; i < 60; ++i) full.SetImageData(i, 1);
  kvrImageDataT<float> fmap;
  // Every voxel is 1 and in range, so no target exists; the squared map is asked for.
  ASSERT_TRUE(kvr::vtkEuclideanDistanceTransformUnitMM(&full, &fmap, 1, 1, true, true));
  for (int i = 0; i < 60; ++i) ASSERT_GT(fmap.GetImageData(i), 1e9f) << i;

  // A null source is refused, and so is an empty mask for the signed map.
  EXPECT_FALSE(kvr::vtkEuclideanDistanceTransformUnitMM(nullptr, &amap, 1, 1, true, false));
  kvrImageDataT<short> empty;
  EXPECT_FALSE(kvr::ComputeNormalVectorUsingDistanceTransform(&empty, &amap));
}

}  // namespace
