/*
 * Tests the list-based resampling functions of the kvr namespace on synthetic images placed with
 * an offset and a rotation, and on a real head volume with a known matrix.
 * BackwardTransformImageByList fills each output voxel from the source point reached through the
 * listed transforms. It interpolates by a code, where 1 is linear, 3 is cubic spline and an
 * unknown code is warned and treated as linear. Outside the source it gives either a background
 * value or the nearest border voxel. Further tests cover forward B-spline splatting, filling empty
 * voxels by local means, forward nearest mapping and mask volume after resampling.
 */
#include "kvrImageTransformByList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrImageprocTestImages.h"
#include "kvrTransformMatrix.h"

namespace {

typedef std::unique_ptr<kvrImageDataT<short>> ImagePtr;

// An image with x and y offsets of -3 and 2 and an optional rotation in degrees, so world and
// voxel coordinates differ.
ImagePtr Blank(int dim, const int* size, const float* spacing, float angle = 0.0f) {
  kvrtest::Placement place;
  place.offset[0] = -3.0f;
  place.offset[1] = 2.0f;
  place.angleDeg = angle;
  return kvrtest::MakeImage<short>(dim, size, spacing, place);
}

ImagePtr Pattern(int dim, const int* size, const float* spacing) {
  // Rotated by 20 degrees. The -50 and the t term give negative values, so backgrounds and minima
  // matter.
  ImagePtr img = Blank(dim, size, spacing, 20.0f);
  kvrtest::Fill<short>(img.get(), [](int x, int y, int z, int t) {
    return std::round(300.0 * std::sin(0.7 * x) * std::cos(0.4 * y) + 40.0 * z - 25.0 * t - 50.0);
  });
  return img;
}

ImagePtr SameGrid(const kvrImageDataT<short>& like) {
  ImagePtr out(new kvrImageDataT<short>());
  // A new image on the same info, that is, the same grid and placement as the given image.
  out->NewImage(like.GetImageInfo());
  return out;
}


kvrTransformMatrix Affine(float angle, float tx, float ty, float scale) {
  const float c = std::cos(angle), s = std::sin(angle);
  // Row-major 4x4. The upper-left 2x2 holds a rotation by angle in radians, with scale on its
  // diagonal only; the last column holds tx and ty.
  const float m[16] = {scale * c, -s, 0, tx, s, scale * c, 0, ty, 0, 0, 1, 0, 0, 0, 0, 1};
  kvrTransformMatrix t;
  t.SetTransformFromMatrix(m, nullptr, 1e-6f);
  return t;
}

TEST(BackwardByList, IdentityCodesAndOutsideVoxels) {
  const int size[4] = {12, 9, 5, 1};
  const float spacing[4] = {1.2f, 0.9f, 2.0f, 1};
  ImagePtr src = Pattern(3, size, spacing);
  // Empty list: codes 0, 1 and an unknown code (reported, linear) give the source back.
  for (int code : {0, 1, 3, 5}) {
    ImagePtr out = SameGrid(*src);
    testing::internal::CaptureStderr();
    // A null list with count 0 maps each voxel onto itself. The true flag selects the background
    // value 0 outside.
    kvr::BackwardTransformImageByList(out.get(), src.get(), nullptr, 0, code, true, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only code 5 prints a warning, and it is compared verbatim.
    EXPECT_EQ(err, code == 5 ? "warning: undefined interpolation (force into use linear) \n" : "") << code;
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          const int d = out->GetPixelGreyscale(x, y, z) - src->GetPixelGreyscale(x, y, z);
          // The spline reproduces voxels up to float rounding, border voxels aside.
          const bool border = x == 0 || y == 0 || z == 0 || x == size[0] - 1 || y == size[1] - 1 || z == size[2] - 1;
          if (code != 3) {
            ASSERT_EQ(d, 0) << "code " << code << " voxel " << x << " " << y << " " << z;
          } else if (!border) {
            ASSERT_LE(std::abs(d), 1) << "voxel " << x << " " << y << " " << z;
          }
        }
  }
  // A list of null entries is the identity too.
  const kvrTransformBase* nulls[2] = {nullptr, nullptr};
  ImagePtr same = SameGrid(*src);
  // Two null entries with count 2 also leave the values unchanged.
  kvr::BackwardTransformImageByList(same.get(), src.get(), nulls, 2, 1, true, 0);
  EXPECT_EQ(same->GetImageData(77), src->GetImageData(77));

  // Shifted by 5 voxels along x: outside is the background or the border voxel.
  kvrTransformMatrix shift = Affine(0.0f, 0.0f, 0.0f, 1.0f);
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float dir[4] = {6.0f, 0, 0, 0}, o[4] = {0, 0, 0, 0};
  // Voxel (6,0,0) and the origin are converted to world coordinates. Their difference is the world
  // vector of six voxels along x, whatever the rotation, and it fills the translation column.
  src->ImageToWorld(dir);
  src->ImageToWorld(o);
  for (int i = 0; i < 3; ++i) m[i * 4 + 3] = dir[i] - o[i];
  shift.SetTransformFromMatrix(m, nullptr, 1e-6f);
  const kvrTransformBase* list[1] = {&shift};
  ImagePtr bg = SameGrid(*src), near = SameGrid(*src);
  kvr::BackwardTransformImageByList(bg.get(), src.get(), list, 1, 1, true, -777);
  kvr::BackwardTransformImageByList(near.get(), src.get(), list, 1, 1, false, -777);
  // Output x reads source x + 6, so (2,4,1) takes x = 8. At x = 9 the source would be x = 15, past
  // the last index 11: with the flag true it gets -777, with it false the border voxel at x = 11.
  EXPECT_EQ(bg->GetPixelGreyscale(2, 4, 1), src->GetPixelGreyscale(8, 4, 1));
  EXPECT_EQ(bg->GetPixelGreyscale(9, 4, 1), -777);
  EXPECT_EQ(near->GetPixelGreyscale(9, 4, 1), src->GetPixelGreyscale(11, 4, 1));
  EXPECT_EQ(near->GetPixelGreyscale(2, 4, 1), src->GetPixelGreyscale(8, 4, 1));
}

TEST(BackwardByList, TwoAffinesEqualTheirComposedMatrix) {
  const int size[4] = {20, 16, 6, 1};
  const float spacing[4] = {1.0f, 1.1f, 1.5f, 1};
  ImagePtr src = Pattern(3, size, spacing);
  kvrTransformMatrix a = Affine(0.1f, 1.5f, -0.7f, 1.05f), b = Affine(-0.25f, -0.4f, 2.2f, 0.97f);
  const kvrTransformBase* list[2] = {&a, &b};
  kvrTransformMatrix ab;
  ASSERT_TRUE(ab.GetCompose(&a, &b));  // a first, then b
  ImagePtr viaList = SameGrid(*src), viaMatrix = SameGrid(*src);
  // The single-map resampling's background: min(0, smallest voxel).
  const short background = std::min<short>(0, src->GetPixelGreyscaleMin());
  kvr::BackwardTransformImageByList(viaList.get(), src.get(), list, 2, 1, true, background);
  kvrImageModelingLinearT<short, float> model;
  model.SetImage(src.get());
  ASSERT_TRUE(model.BackwardTransformImage(viaMatrix.get(), &ab));
  // Counts voxels differing by more than 1. Fewer than 1 % of the 1920 (20·16·6) may.
  int differ = 0;
  for (int i = 0; i < src->GetNumberOfPixels(); ++i)
    if (std::abs(viaList->GetImageData(i) - viaMatrix->GetImageData(i)) > 1) ++differ;
  // Only voxels on the edge of the source may fall in or out by rounding.
  EXPECT_LT(differ, src->GetNumberOfPixels() / 100);
}

// The library reports what it cannot resample and leaves the output alone;
// it never ends the caller's process.
TEST(BackwardByList, SplineOfMultiSliceSeriesFailsAndLeavesTheOutput) {
  const int size[4] = {6, 5, 4, 2};
  const float spacing[4] = {1, 1, 1, 1};
  ImagePtr src = Pattern(4, size, spacing);
  ImagePtr out = SameGrid(*src);
  // Prefilled with 7, so any write by the failing call would show.
  for (int i = 0; i < out->GetNumberOfPixels(); ++i) out->GetImageData()[i] = 7;
  ::testing::internal::CaptureStderr();
  // Code 3 on a series of four slices and two frames returns false with exactly this message.
  EXPECT_FALSE(kvr::BackwardTransformImageByList(out.get(), src.get(), nullptr, 0, 3, true, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: compute bspline coeffiicent fail \n");
  for (int i = 0; i < out->GetNumberOfPixels(); ++i) ASSERT_EQ(out->GetImageData(i), 7) << i;
}

// Mean absolute difference over the head (reference above a tenth of its range).
double HeadDifference(const kvrImageDataT<short>& ref, const kvrImageDataT<short>& img) {
  // Only voxels above lo plus a tenth of the range count. With lo = 0 and hi = 1000, only values
  // above 100 enter the mean.
  const float hi = ref.GetPixelGreyscaleMax(), lo = ref.GetPixelGreyscaleMin();
  double sum = 0.0;
  long count = 0;
  for (int i = 0; i < ref.GetNumberOfPixels(); ++i) {
    const float t = ref.GetImageData(i);
    if (t <= lo + 0.1f * (hi - lo)) continue;
    sum += std::fabs(img.GetImageData(i) - t);
    ++count;
  }
  // With 10000 or fewer counted voxels the result is 1e30, which makes every "less than" check on
  // it fail.
  return count > 10000 ? sum / count : 1e30;
}

TEST(BackwardByList, RealHeadThroughItsKnownMapAndBack) {
  const std::string dir = std::string(KVR_DATA_DIR) + "/head3d/";
  kvrImageDataT<short> t1, moved;
  // Both volumes and the matrix are read from the data directory set at build time.
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&t1, dir + "t1.nii.gz"));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&moved, dir + "t1_moved.nii.gz"));
  float m[16];
  ASSERT_TRUE(kvrtest::ReadMatrix(dir + "t1_moved.truth.txt", m));
  kvrTransformMatrix map, inverse;
  ASSERT_TRUE(map.SetTransformFromMatrix(m, nullptr, 1e-5f));
  // The inverse carries t1 onto the moved grid in the round trip below.
  ASSERT_TRUE(kvrTransformMatrix::ComputeInverseTransformMatrix(&inverse, &map));
  const float range = t1.GetPixelGreyscaleMax() - t1.GetPixelGreyscaleMin();

  const kvrTransformBase* forward[1] = {&map};
  ImagePtr back = SameGrid(t1), unmoved = SameGrid(t1);
  // Pulling the moved image through the map with code 3 must land within 3 % of the range of t1.
  // It must also be at least three times closer than the unmoved image.
  kvr::BackwardTransformImageByList(back.get(), &moved, forward, 1, 3, true, 0);
  kvr::BackwardTransformImageByList(unmoved.get(), &moved, nullptr, 0, 3, true, 0);
  const double mad = HeadDifference(t1, *back);
  EXPECT_LT(mad, 0.03 * range) << mad;
  EXPECT_LT(mad * 3.0, HeadDifference(t1, *unmoved));

  // Round trip of t1: onto the moved grid through the inverse, back through the map.
  double loss[2];
  const int codes[2] = {1, 3};
  // Code 1, then code 3. Each resamples twice, so interpolation loss adds up, and the cubic round
  // trip must lose less.
  for (int k = 0; k < 2; ++k) {
    const kvrTransformBase* there[1] = {&inverse};
    ImagePtr away = SameGrid(moved), home = SameGrid(t1);
    kvr::BackwardTransformImageByList(away.get(), &t1, there, 1, codes[k], true, 0);
    kvr::BackwardTransformImageByList(home.get(), away.get(), forward, 1, codes[k], true, 0);
    loss[k] = HeadDifference(t1, *home);
  }
  EXPECT_LT(loss[1], loss[0]) << "linear " << loss[0] << " cubic " << loss[1];
}

// ---- forward splatting, gap filling, nearest forward mapping, mask volume -------

TEST(ForwardSplat, IdentityIsTheWeightedMeanOfNeighbours) {
  const int size[4] = {7, 6, 5, 1};
  const float spacing[4] = {1.3f, 0.8f, 2.0f, 1};
  ImagePtr src = Pattern(3, size, spacing);
  ImagePtr out = SameGrid(*src);
  // The expected value is the mean over the 3x3x3 neighbourhood, weighted 1/6, 2/3, 1/6 per axis
  // and renormalised by the weights that fall inside.
  kvr::ForwardBSplineTransformImageByList(src.get(), out.get(), nullptr, 0, -30000);
  const double w[3] = {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0};
  const short lo = src->GetPixelGreyscaleMin(), hi = src->GetPixelGreyscaleMax();
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        double s = 0, ws = 0;
        for (int c = -1; c <= 1; ++c)
          for (int b = -1; b <= 1; ++b)
            for (int a = -1; a <= 1; ++a) {
              if (!src->InsideImage(x + a, y + b, z + c, 0)) continue;
              const double wt = w[a + 1] * w[b + 1] * w[c + 1];
              s += wt * src->GetPixelGreyscale(x + a, y + b, z + c);
              ws += wt;
            }
        // At x = 0 only the weights 2/3 and 1/6 remain along x, so ws shrinks instead of missing
        // neighbours counting as zero. The mean is then rounded and clamped to the source range.
        const double want = std::min<double>(hi, std::max<double>(lo, std::round(s / ws)));
        ASSERT_NEAR(out->GetPixelGreyscale(x, y, z), want, 1.0) << x << " " << y << " " << z;
      }

  // Onto a smaller, shifted grid: the splat stays within the output.
  const int small[4] = {4, 3, 2, 1};
  // Unrotated, smaller and offset, while the source is rotated by 20 degrees.
  ImagePtr part = Blank(3, small, spacing);
  kvr::ForwardBSplineTransformImageByList(src.get(), part.get(), nullptr, 0, -30000);
  for (int i = 0; i < part->GetNumberOfPixels(); ++i) {
    const short v = part->GetImageData(i);
    // Each voxel is either the empty value or inside the source's range.
    EXPECT_TRUE(v == -30000 || (v >= lo && v <= hi)) << v;
  }
}

TEST(GapFilling, MeansNeighboursAndFinalValues) {
  const float spacing[4] = {1, 1, 1, 1};
  const int size[4] = {9, 9, 9, 1};
  // Two neighbours in the first box: 10 at (x-1) and 40 at (y-1) give 25.
  {
    ImagePtr img = Blank(3, size, spacing);
    // -1 marks every voxel as empty.
    kvrtest::Fill<short>(img.get(), [](int, int, int, int) { return -1; });
    img->SetPixelByGreyscale(3, 4, 4, 0, 10);
    img->SetPixelByGreyscale(4, 3, 4, 0, 40);
    // Empty value -1, box limit 20, then the voxel to fill.
    kvr::__FillEmptyVoxelByLinearMean3D(img.get(), -1, 20, 4, 4, 4);
    EXPECT_EQ(img->GetPixelGreyscale(4, 4, 4), 25);
    // A single neighbour at x+1 counts in the first box, the upper end included.
    img->SetPixelByGreyscale(3, 4, 4, 0, -1);
    img->SetPixelByGreyscale(4, 3, 4, 0, -1);
    img->SetPixelByGreyscale(4, 4, 4, 0, -1);
    img->SetPixelByGreyscale(5, 4, 4, 0, 60);
    kvr::__FillEmptyVoxelByLinearMean3D(img.get(), -1, 2, 4, 4, 4);
    EXPECT_EQ(img->GetPixelGreyscale(4, 4, 4), 60);
  }
  // A single-slice series: slice 0 fills by means, later frames get the final
  // value; the empty value -32769 is the 16-bit -32768, never 32767.
  {
    const int series[4] = {8, 7, 1, 3};
    ImagePtr img = Blank(4, series, spacing);
    kvrtest::Fill<short>(img.get(), [](int x, int y, int, int t) {
      // Frame 0 holds 32767 where (x + y) % 3 == 0 and is empty elsewhere. Frames 1 and 2 are
      // empty throughout.
      return (x + y) % 3 == 0 && t == 0 ? 32767 : -32768;
    });
    // Box limit 20 and final value 5.
    kvr::FillEmptyVoxelByMean3D(img.get(), -32769, 20, 5);
    EXPECT_EQ(img->GetPixelGreyscale(0, 0, 0, 0), 32767);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 8; ++x) {
        // Slice 0 fills from neighbours of 32767 and stays at 32767. Frame 2, with nothing filled,
        // takes the final value.
        EXPECT_EQ(img->GetPixelGreyscale(x, y, 0, 0), 32767) << x << " " << y;
        EXPECT_EQ(img->GetPixelGreyscale(x, y, 0, 2), 5);
      }
  }
  // Far gaps fill from the middle outward; nothing within the limit stays empty.
  {
    ImagePtr img = Blank(3, size, spacing);
    // Only the plane x = 0 holds 100. Voxels up to 8 away must be reached within the limit of 20,
    // so the whole volume ends at 100.
    kvrtest::Fill<short>(img.get(), [](int x, int, int, int) { return x == 0 ? 100 : -5; });
    kvr::FillEmptyVoxelByMean3D(img.get(), -5, 20, 0);
    for (int i = 0; i < img->GetNumberOfPixels(); ++i) ASSERT_EQ(img->GetImageData(i), 100) << i;
    kvrtest::Fill<short>(img.get(), [](int x, int, int, int) { return x == 0 ? 100 : -5; });
    kvr::FillEmptyVoxelByMean3D(img.get(), -5, 1, 7);  // limit 1: no box at all
    // With limit 1 the centre, four voxels from the filled plane, takes the final value 7.
    EXPECT_EQ(img->GetPixelGreyscale(4, 4, 4), 7);
  }
}

TEST(ForwardNearest, MovesVoxelsAndKeepsEmptyElsewhere) {
  const int size[4] = {10, 8, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  ImagePtr src = Blank(2, size, spacing);
  kvrtest::Fill<short>(src.get(), [](int x, int y, int, int) { return 10 * x + y; });
  kvrImageModelingBaseT<short, float> nearest;
  nearest.SetImage(src.get());
  ImagePtr out = SameGrid(*src);
  kvrTransformMatrix shift;
  // A translation of 2 along world x. With no rotation and unit spacing, that is two voxels.
  const float m[16] = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  shift.SetTransformFromMatrix(m, nullptr, 1e-6f);
  const kvrTransformBase* list[1] = {&shift};
  // -9 marks output voxels that no source voxel lands on.
  kvr::ForwardNearestTransformImageByList(&nearest, nullptr, out.get(), list, 1, -9);
  // Voxel p lands on p + 2 along x (the grid is axis-aligned, unit spacing).
  EXPECT_EQ(out->GetPixelGreyscale(5, 3), src->GetPixelGreyscale(3, 3));
  // Columns 0 and 1 would need source x of -2 and -1, so they keep -9.
  EXPECT_EQ(out->GetPixelGreyscale(0, 3), -9);
  EXPECT_EQ(out->GetPixelGreyscale(1, 6), -9);
}

TEST(MaskVolume, OwnSpacingCountsVoxelsAndRealHeadAgreesAtOneMillimetre) {
  const int size[4] = {9, 7, 5, 1};
  const float spacing[4] = {1.5f, 0.5f, 2.0f, 1};
  ImagePtr mask = Blank(3, size, spacing);
  kvrtest::Fill<short>(mask.get(), [](int x, int y, int z, int) { return (x * y + z) % 3 == 0 ? 1 : 0; });
  int ones = 0;
  for (int i = 0; i < mask->GetNumberOfPixels(); ++i) ones += mask->GetImageData(i);
  // At its own spacing the volume is the count of ones times 1.5·0.5·2 = 1.5.
  EXPECT_NEAR(kvr::GetMaskImageVolumeByResample(mask.get(), 1.5f, 0.5f, 2.0f), ones * 1.5f, 1e-3f);
  testing::internal::CaptureStderr();
  // A zero, NaN or tiny spacing each gives 0 and an error report.
  EXPECT_EQ(kvr::GetMaskImageVolumeByResample(mask.get(), 0.0f, 1.0f, 1.0f), 0.0f);
  EXPECT_EQ(kvr::GetMaskImageVolumeByResample(mask.get(), 1.0f, NAN, 1.0f), 0.0f);
  EXPECT_EQ(kvr::GetMaskImageVolumeByResample(mask.get(), 1e-6f, 1e-6f, 1e-6f), 0.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  // The captured text must start with the error prefix.
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_EQ(kvr::GetMaskImageVolumeByResample(nullptr, 1, 1, 1), 0.0f);

  kvrImageDataT<short> t1;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&t1, std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz"));
  // Thresholds at a tenth of the range. The loop turns t1 into a 0/1 mask in place and counts its
  // ones.
  const short cut = static_cast<short>(t1.GetPixelGreyscaleMin() + 0.1f * (t1.GetPixelGreyscaleMax() - t1.GetPixelGreyscaleMin()));
  int inside = 0;
  for (int i = 0; i < t1.GetNumberOfPixels(); ++i) {
    const short v = t1.GetImageData(i) > cut ? 1 : 0;
    t1.SetImageData(i, v);
    inside += v;
  }
  const float* s = t1.GetImageSpacing();
  // Reference volume: the count times the product of t1's own spacings.
  const double own = static_cast<double>(inside) * s[0] * s[1] * s[2];
  const float at1mm = kvr::GetMaskImageVolumeByResample(&t1, 1.0f, 1.0f, 1.0f);
  // Resampling to unit spacing must agree with it within 4 %.
  EXPECT_NEAR(at1mm, own, 0.04 * own) << at1mm << " vs " << own;
}

}  // namespace
