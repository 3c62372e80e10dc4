/*
 * Checks the templated image container kvrImageDataT: building an image, reading and writing its
 * pixels, its geometry and the kvrImageInfo record it keeps. Most tests create an image with
 * NewImage, either from a size and spacing array, from a record, or by adopting a buffer. Many
 * then fill it with MakeRamp so that each pixel's value is its linear index, which makes every
 * expected read a short stride sum. Orientation tests start from Oblique, a record with a rotation
 * and an offset, and follow points through ImageToWorld and WorldToImage. Tests that read stderr
 * wrap the call in gtest's capture, and VerboseGuard restores glbVerboseOutput after a test
 * changes it.
 */
#include "kvrImageDataT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrUtil.h"

namespace {

// Sets the orientation fields and offset of a 3-D record, then derives its matrices. The tests
// later find voxel 0 at world (10, -20, 30), the offset given here.
kvrImageInfo Oblique() {
  kvrImageInfo info;
  info.iDimension = 3;
  info.fQb = 0.1f;
  info.fQc = -0.2f;
  info.fQd = 0.3f;
  info.fQx = 10;
  info.fQy = -20;
  info.fQz = 30;
  // This must run after the fields are set, or the record's matrices would not reflect them.
  // NewImageKeepsOrientationAndVoxelZero expects the image to keep this -2 as its
  // iOrientationMethod.
  info.UpdateOrientationInfo(-2);
  return info;
}

// An image whose pixel values are their own linear index.
template <class T>
void MakeRamp(kvrImageDataT<T>& img, int dim, const int* size, const float* spacing, const kvrImageInfo* info) {
  // ASSERT is allowed here only because the helper returns void. A failure returns from MakeRamp,
  // not from the calling test.
  ASSERT_TRUE(img.NewImage(dim, size, spacing, info));
  // The index is cast to T. For short pixels it would wrap past 32767, but the largest ramp in
  // these tests has 120 pixels.
  for (int i = 0; i < img.GetNumberOfPixels(); ++i) img.SetImageData(i, static_cast<T>(i));
}

// Restores the verbosity a test changed.
struct VerboseGuard {
  // Reads the global when the guard is constructed, so the guard must be declared before the test
  // changes glbVerboseOutput.
  int saved = glbVerboseOutput;
  ~VerboseGuard() { glbVerboseOutput = saved; }
};

// Every TYPED_TEST below runs twice: once with short pixels and once with float pixels.
template <class T>
class ImageDataTyped : public ::testing::Test {};
using PixelTypes = ::testing::Types<short, float>;
TYPED_TEST_SUITE(ImageDataTyped, PixelTypes);

// A default image has no buffer, dimension 1 and no pixels. Its type code and bytes per pixel (2
// for short, 4 for float) follow the pixel type. With no pixel to be inside, every inside test is
// false.
TYPED_TEST(ImageDataTyped, FreshImage) {
  kvrImageDataT<TypeParam> img;
  EXPECT_TRUE(img.IsEmpty());
  EXPECT_EQ(img.GetImageData(), nullptr);
  EXPECT_EQ(img.GetDimension(), 1);
  EXPECT_EQ(img.GetNumberOfPixels(), 0);
  EXPECT_EQ(img.GetExtensionFlag(), 815);
  EXPECT_EQ(img.GetImageOrient(), 0);
  const bool isFloat = std::is_same<TypeParam, float>::value;
  EXPECT_EQ(img.GetDataType(), isFloat ? 64 : 15);
  EXPECT_EQ(img.GetImageInfo()->iBytesPerPixel, isFloat ? 4 : 2);
  EXPECT_FALSE(img.InsideImage(0, 0, 0, 0));
  EXPECT_FALSE(img.InsideImage(0.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_FALSE(img.InsideImageSafe(0, 0, 0, 0));
}

// The extension flag and orientation set beforehand are reset to their defaults by NewImage, but
// the filename survives.
TYPED_TEST(ImageDataTyped, NewImageGridAndStrides) {
  kvrImageDataT<TypeParam> img;
  img.SetImageFilename("kept.nii");
  img.SetExtensionFlag(3);
  img.SetImageOrient(2);
  const int size[4] = {4, 5, 6, 9};
  const float spacing[4] = {1, 2, 3, 7};
  kvrImageInfo info;
  ASSERT_TRUE(img.NewImage(3, size, spacing, &info));
  int x, y, z, t;
  // Only three axes are given. The fourth size (9) and spacing (7) are ignored, and t falls back
  // to 1.
  img.GetImageSize(x, y, z, t);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 5);
  EXPECT_EQ(z, 6);
  EXPECT_EQ(t, 1);
  float sx, sy, sz, st;
  img.GetImageSpacing(sx, sy, sz, st);
  EXPECT_EQ(sx, 1);
  EXPECT_EQ(sy, 2);
  EXPECT_EQ(sz, 3);
  EXPECT_EQ(st, 1.0f);
  // The pixel count is 4 * 5 * 6 = 120.
  EXPECT_EQ(img.GetNumberOfPixels(), 120);
  EXPECT_EQ(img.GetPixelGreyscaleMax(), 0);
  EXPECT_EQ(img.GetPixelGreyscaleMin(), 0);
  EXPECT_EQ(img.GetExtensionFlag(), 815);
  EXPECT_EQ(img.GetImageOrient(), 0);
  EXPECT_EQ(img.GetImageFilename(), "kept.nii");
  // Strides 20 and 120 (t stride of the volume): pixel (1, 2, 3) is element 69.
  img.SetPixelByGreyscale(1, 2, 3, 0, 7);
  // Pixel (1, 2, 3) is stored at 1 + 2 * 4 + 3 * 20 = 69.
  EXPECT_EQ(img.GetImageData(69), 7);
  EXPECT_EQ(img.GetPixelGreyscale(1, 2, 3), 7);
  // The maximum now reflects the pixel written after NewImage, not the zeros NewImage left.
  EXPECT_EQ(img.GetPixelGreyscaleMax(), 7);
  // The centre voxel lies at the world position held as origin.
  float c[4] = {1.5f, 2, 2.5f, 0};
  // The centre is (size - 1) / 2 on each axis: 3/2, 4/2 and 5/2.
  img.ImageToWorld(c);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(c[i], img.GetImageInfo()->fOrigin[i]);
}

// NewImage copies the orientation of the record it is given, with voxel 0 mapping to the record's
// offset.
TYPED_TEST(ImageDataTyped, NewImageKeepsOrientationAndVoxelZero) {
  const kvrImageInfo info = Oblique();
  kvrImageDataT<TypeParam> img;
  const int size[3] = {7, 8, 9};
  const float spacing[3] = {0.5f, 2, 3};
  ASSERT_TRUE(img.NewImage(3, size, spacing, &info));
  EXPECT_TRUE(img.GetImageInfo()->SameOrientationAs(&info));
  EXPECT_EQ(img.GetImageInfo()->iOrientationMethod, -2);
  float p[4] = {0, 0, 0, 0};
  img.ImageToWorld(p);
  EXPECT_FLOAT_EQ(p[0], 10);
  EXPECT_FLOAT_EQ(p[1], -20);
  EXPECT_FLOAT_EQ(p[2], 30);
  // One step along x is half a millimetre along the first rotation column.
  float q[4] = {1, 0, 0, 0};
  img.ImageToWorld(q);
  // The world distance between grid steps 0 and 1 on x equals the x spacing of 0.5. So the spacing
  // scales the rotation column, which on its own has unit length.
  float len = 0;
  for (int i = 0; i < 3; ++i) len += (q[i] - p[i]) * (q[i] - p[i]);
  EXPECT_NEAR(std::sqrt(len), 0.5, 1e-5);
  // World to grid and back.
  float w[4] = {3.25f, 4.5f, 1.75f, 0};
  // g starts as a copy of w, is mapped forward and back, and must return to w within 1e-4.
  float g[4] = {w[0], w[1], w[2], w[3]};
  img.ImageToWorld(g);
  img.WorldToImage(g);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], w[i], 1e-4);

  // A zero image with exactly a given geometry, also from the image's own record.
  kvrImageDataT<TypeParam> copy;
  // Given only a record, NewImage makes a zeroed image with that record's grid.
  ASSERT_TRUE(copy.NewImage(img.GetImageInfo()));
  EXPECT_TRUE(copy.ImageNvoxelDimensionSame(&img));
  // The image receives a pointer into its own record. Grid and orientation survive, so the record
  // is read before it is overwritten.
  ASSERT_TRUE(img.NewImage(img.GetImageInfo()));
  EXPECT_EQ(img.GetNumberOfPixels(), 7 * 8 * 9);
  EXPECT_TRUE(img.GetImageInfo()->SameOrientationAs(&info));
}

TYPED_TEST(ImageDataTyped, NewImageBufferReuse) {
  kvrImageDataT<TypeParam> img;
  // a and b differ in shape but both hold 24 pixels, which is what lets the buffer be reused.
  const int a[4] = {4, 6, 1, 1}, b[4] = {6, 4, 1, 1}, one[4] = {1, 1, 1, 1};
  const float s[4] = {1, 1, 1, 1};
  // Passing the image's own default record keeps its default orientation.
  ASSERT_TRUE(img.NewImage(2, a, s, img.GetImageInfo()));
  TypeParam* first = img.GetImageData();
  img.SetImageData(5, 9);
  ASSERT_TRUE(img.NewImage(2, b, s, img.GetImageInfo()));
  EXPECT_EQ(img.GetImageData(), first);  // same count: reused
  EXPECT_EQ(img.GetImageData(5), 0);     // and cleared

  ASSERT_TRUE(img.NewImage(2, one, s, img.GetImageInfo()));
  TypeParam* single = img.GetImageData();
  ASSERT_TRUE(img.NewImage(2, one, s, img.GetImageInfo()));
  EXPECT_NE(img.GetImageData(), single);  // a one-pixel image always gets a fresh buffer
}

TYPED_TEST(ImageDataTyped, NewImageRefusesInvalidGrids) {
  kvrImageDataT<TypeParam> img;
  const int good[4] = {3, 3, 3, 1};
  const float s[4] = {1, 1, 1, 1};
  kvrImageInfo info;
  ASSERT_TRUE(img.NewImage(3, good, s, &info));
  img.SetImageData(0, 5);
  // The refused cases are: dimension 0 and 5, outside 1..4; a zero size and a negative size; and
  // two grids whose pixel counts exceed int (65536 * 65536 * 2, and 2147483647 * 2).
  struct Case {
    int dim;
    int size[4];
  } cases[] = {{0, {3, 3, 3, 1}}, {5, {3, 3, 3, 1}},          {3, {3, 0, 3, 1}},
               {2, {-2, 3, 1, 1}}, {4, {65536, 65536, 2, 1}}, {3, {2147483647, 2, 1, 1}}};
  // Each refusal prints a message starting "error: " and leaves the 27-pixel image and its pixel
  // value 5 untouched.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(img.NewImage(c.dim, c.size, s, &info)) << c.dim << " " << c.size[0];
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
    EXPECT_EQ(img.GetNumberOfPixels(), 27);
    EXPECT_EQ(img.GetImageData(0), 5);
  }
  ::testing::internal::CaptureStderr();
  // The cast selects the record-only overload for a null argument.
  EXPECT_FALSE(img.NewImage(static_cast<const kvrImageInfo*>(nullptr)));
  // A null size array is refused, as is a null buffer in the next call.
  EXPECT_FALSE(img.NewImage(3, nullptr, s, &info));
  EXPECT_FALSE(img.NewImage(nullptr, &info));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(img.GetNumberOfPixels(), 27);

  // A null record keeps the previous orientation, with a message.
  ::testing::internal::CaptureStderr();
  // A null record does not refuse the grid. NewImage still returns true, keeps the earlier
  // orientation and prints the message.
  EXPECT_TRUE(img.NewImage(3, good, s, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: image info source is null in \n");
}

// NewImage given a buffer takes the heap array as it is. The test does not free data after handing
// it over.
TYPED_TEST(ImageDataTyped, AdoptedBuffer) {
  kvrImageInfo info = Oblique();
  info.iSize[0] = 2;
  info.iSize[1] = 3;
  info.iSize[2] = 4;
  info.fSpacing[0] = 2;
  kvrImageDataT<TypeParam> img;
  TypeParam* data = new TypeParam[24];
  for (int i = 0; i < 24; ++i) data[i] = static_cast<TypeParam>(i + 1);
  ASSERT_TRUE(img.NewImage(data, &info));
  EXPECT_EQ(img.GetImageData(), data);
  EXPECT_EQ(img.GetNumberOfPixels(), 24);
  // The 2 x 3 x 4 grid puts (1, 2, 3) at 1 + 2 * 2 + 3 * 6 = 23, which holds 23 + 1.
  EXPECT_EQ(img.GetPixelGreyscale(1, 2, 3), 24);  // pixels neither copied nor cleared
  EXPECT_EQ(img.GetImageSpacing()[0], 2);
  // Handing the image its own buffer keeps it (the pixels stay readable).
  ASSERT_TRUE(img.NewImage(img.GetImageData(), img.GetImageInfo()));
  EXPECT_EQ(img.GetImageData(), data);
  EXPECT_EQ(img.GetPixelGreyscale(0, 0, 0), 1);
  // The maximum is the last ramp value, 24.
  EXPECT_EQ(img.GetPixelGreyscaleMax(), 24);
}

// Cloning copies pixels, record, filename, extension flag and the cached grey centre.
TYPED_TEST(ImageDataTyped, CloneToAndFrom) {
  const kvrImageInfo info = Oblique();
  kvrImageDataT<TypeParam> src;
  const int size[4] = {3, 4, 2, 1};
  const float spacing[4] = {1, 2, 3, 1};
  MakeRamp(src, 3, size, spacing, &info);
  src.SetImageFilename("src.nii");
  src.SetExtensionFlag(7);
  // Computing the centre before cloning lets the test check that the cached value travels with the
  // clone.
  src.ComputeGreyCentre(true);

  kvrImageDataT<TypeParam>* made = nullptr;
  // CloneTo takes the pointer by reference. Given null, it allocates the destination, which the
  // test deletes at the end.
  src.CloneTo(made);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->GetImageData(), src.GetImageData());
  EXPECT_TRUE(made->ImageNvoxelDimensionSame(&src));
  EXPECT_TRUE(made->GetImageInfo()->SameOrientationAs(src.GetImageInfo()));
  EXPECT_EQ(made->GetImageFilename(), "src.nii");
  EXPECT_EQ(made->GetExtensionFlag(), 7);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(made->GetImageData(i), src.GetImageData(i));
  // (2, 3, 1) in the 3 x 4 x 2 ramp is 2 + 9 + 12 = 23.
  EXPECT_EQ(made->GetPixelGreyscale(2, 3, 1), src.GetPixelGreyscale(2, 3, 1));
  float a[4], b[4];
  src.GetGreyCentre(a[0], a[1], a[2], a[3]);
  made->GetGreyCentre(b[0], b[1], b[2], b[3]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], b[i]);

  // Same pixel count: the destination keeps its buffer.
  kvrImageDataT<TypeParam> same;
  const int other[4] = {4, 3, 2, 1};
  // 4 x 3 x 2 has the same 24 pixels as src, in another shape.
  ASSERT_TRUE(same.NewImage(3, other, spacing, &info));
  TypeParam* kept = same.GetImageData();
  kvrImageDataT<TypeParam>* p = &same;
  src.CloneTo(p);
  EXPECT_EQ(same.GetImageData(), kept);
  EXPECT_EQ(same.GetPixelGreyscale(2, 3, 1), src.GetPixelGreyscale(2, 3, 1));
  // The destination takes the source's size (3 on x), not its own earlier 4.
  EXPECT_EQ(same.GetImageSize()[0], 3);

  // From an image without pixels: the destination ends without pixels, with the record.
  kvrImageDataT<TypeParam> empty;
  empty.SetImageFilename("empty");
  EXPECT_TRUE(made->CloneFrom(&empty));
  EXPECT_TRUE(made->IsEmpty());
  EXPECT_EQ(made->GetNumberOfPixels(), 0);
  EXPECT_EQ(made->GetImageFilename(), "empty");
  // A null source is refused.
  EXPECT_FALSE(made->CloneFrom(nullptr));

  // Copy construction and assignment are deep.
  kvrImageDataT<TypeParam> copy(src);
  EXPECT_NE(copy.GetImageData(), src.GetImageData());
  copy.SetImageData(0, 42);
  // Pixel 0 of the ramp is 0, so src is unaffected by the write to copy.
  EXPECT_EQ(src.GetImageData(0), 0);
  *made = copy;
  // Assignment copied copy's pixels into made, including the 42.
  EXPECT_EQ(made->GetImageData(0), 42);
  delete made;
}

// ReleaseMem drops the pixels and zeroes all four sizes. The mirrored and clamped reads then
// return 0 rather than touching memory.
TYPED_TEST(ImageDataTyped, ReleaseMem) {
  kvrImageDataT<TypeParam> img;
  const int size[2] = {3, 3};
  const float s[2] = {1, 1};
  ASSERT_TRUE(img.NewImage(2, size, s, img.GetImageInfo()));
  img.ReleaseMem();
  EXPECT_TRUE(img.IsEmpty());
  EXPECT_EQ(img.GetNumberOfPixels(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(img.GetImageSize()[i], 0);
  EXPECT_EQ(img.GetPixelGreyscaleMirror(1, 1, 0, 0), 0);  // no pixel to reflect into
  EXPECT_EQ(img.GetPixelGreyscaleClosest(1, 1, 0, 0), 0);
}

TYPED_TEST(ImageDataTyped, GreyCentre) {
  // Declared first so the verbosity is restored even if an assertion ends the test early.
  VerboseGuard guard;
  kvrImageDataT<TypeParam> img;
  const int size[3] = {6, 7, 8};
  const float s[3] = {1, 1, 1};
  ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
  img.SetImageFilename("zeros.gipl");
  glbVerboseOutput = 1;
  ::testing::internal::CaptureStderr();
  // With verbose output, an all-zero image still returns true, leaves the centre at 0 and warns
  // with the filename.
  EXPECT_TRUE(img.ComputeGreyCentre(false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: sum of image zeros.giplgrey level is zero\n");
  float x, y, z, t;
  img.GetGreyCentre(x, y, z, t);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(z, 0);

  img.SetPixelByGreyscale(3, 4, 5, 0, 2);
  // Without force, the earlier result is kept even though a pixel changed, so the centre is still
  // 0.
  EXPECT_FALSE(img.ComputeGreyCentre(false));  // cached
  img.GetGreyCentre(x, y, z, t);
  EXPECT_EQ(x, 0);
  // Forcing recomputes. The only nonzero pixel, at (3, 4, 5), becomes the centre.
  EXPECT_TRUE(img.ComputeGreyCentre(true));
  img.GetGreyCentre(x, y, z, t);
  EXPECT_FLOAT_EQ(x, 3);
  EXPECT_FLOAT_EQ(y, 4);
  EXPECT_FLOAT_EQ(z, 5);

  img.SetPixelByGreyscale(1, 0, 1, 0, 6);  // weights 2 at (3,4,5), 6 at (1,0,1)
  EXPECT_TRUE(img.ComputeGreyCentre(true));
  img.GetGreyCentre(x, y, z, t);
  // The mean of the positions weighted by pixel value: x = (6 + 6) / 8 = 1.5.
  EXPECT_FLOAT_EQ(x, (2 * 3 + 6 * 1) / 8.0f);
  EXPECT_FLOAT_EQ(y, (2 * 4 + 6 * 0) / 8.0f);
  EXPECT_FLOAT_EQ(z, (2 * 5 + 6 * 1) / 8.0f);

  // With verbosity 0, the same zero-sum case returns true silently.
  glbVerboseOutput = 0;
  kvrImageDataT<TypeParam> quiet;
  ASSERT_TRUE(quiet.NewImage(3, size, s, quiet.GetImageInfo()));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(quiet.ComputeGreyCentre(false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ImageData, GreyCentreOfLargeIndicesDoesNotOverflow) {
  // 32767 * 70000 exceeds the range of int.
  kvrImageDataT<short> img;
  const int size[2] = {70001, 1};
  const float s[2] = {1, 1};
  ASSERT_TRUE(img.NewImage(2, size, s, img.GetImageInfo()));
  // Equal weights at x = 0 and x = 70000 give (0 + 70000 * 32767) / (2 * 32767) = 35000. This
  // holds only if the weighted sum is not accumulated in int.
  img.SetPixelByGreyscale(70000, 0, 0, 0, 32767);
  img.SetPixelByGreyscale(0, 0, 0, 0, 32767);
  ASSERT_TRUE(img.ComputeGreyCentre(true));
  float x, y, z, t;
  img.GetGreyCentre(x, y, z, t);
  EXPECT_FLOAT_EQ(x, 35000);
}

// 16-bit pixels held through a rescale weigh by the values they mean: a
// uint16 file's pixels -32768 (value 0) everywhere but 0 (32768) at (3, 4, 5)
// and 32767 (65535) at (1, 0, 1), and a float file's values 0 and 0.5 on
// pixels -32768 and 0, have the centres of their values.
TEST(ImageData, GreyCentreWeighsTheValuesOfTheRescale) {
  // Intercept 32768 * slope maps pixel -32768 to 0, pixel 0 to 32768 * slope and pixel 32767 to
  // 65535 * slope. The slope cancels in the ratio, so for both slopes x = (3a + b) / (a + b),
  // about 1.667.
  for (const float slope : {1.0f, 1.0f / 65536}) {
    SCOPED_TRACE(slope);
    kvrImageDataT<short> img;
    const int size[3] = {6, 7, 8};
    const float s[3] = {1, 1, 1};
    ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
    // Written through the buffer, so every background pixel is -32768, which the rescale maps to
    // value 0 and which therefore adds no weight.
    for (std::int64_t i = 0; i < img.GetNumberOfPixels(); ++i) img.GetImageData()[i] = -32768;
    kvrImageInfo rescale;
    rescale.fRescaleSlope = slope;
    rescale.fRescaleIntercept = 32768 * slope;
    // The rescale is copied before the two writes, though the test reads the values only through
    // the record afterwards.
    img.CopyIntensityRescaleInfoFrom(&rescale);
    img.SetPixelByGreyscale(3, 4, 5, 0, 0);
    img.SetPixelByGreyscale(1, 0, 1, 0, 32767);
    const double a = img.GetImageInfo()->PixelToValue(0), b = img.GetImageInfo()->PixelToValue(32767);
    ASSERT_TRUE(img.ComputeGreyCentre(true));
    float x, y, z, t;
    img.GetGreyCentre(x, y, z, t);
    EXPECT_FLOAT_EQ(x, static_cast<float>((a * 3 + b * 1) / (a + b)));
    EXPECT_FLOAT_EQ(y, static_cast<float>((a * 4 + b * 0) / (a + b)));
    EXPECT_FLOAT_EQ(z, static_cast<float>((a * 5 + b * 1) / (a + b)));
  }
}

// A record claiming 64 pixels is placed over an 8-pixel buffer. The count, maximum, grey centre
// and clone all stay within the 8 held pixels.
TEST(ImageData, ReplacedRecordNeverClaimsMorePixelsThanTheBuffer) {
  kvrImageDataT<short> img;
  const int size[3] = {2, 2, 2};
  const float s[3] = {1, 1, 1};
  ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
  kvrImageInfo bigger = *img.GetImageInfo();
  bigger.iSize[3] = 8;  // 64 pixels claimed, 8 held
  img.SetImageInfo(&bigger);
  EXPECT_EQ(img.GetNumberOfPixels(), 8);
  EXPECT_EQ(img.GetPixelGreyscaleMax(), 0);
  // Here the grey centre is refused, unlike the silent true of an all-zero image with a consistent
  // record.
  EXPECT_FALSE(img.ComputeGreyCentre(true));
  kvrImageDataT<short>* copy = nullptr;
  img.CloneTo(copy);
  EXPECT_EQ(copy->GetNumberOfPixels(), 8);
  delete copy;
  // A new grid of the claimed count gets a buffer of its own size.
  const int four[4] = {2, 2, 2, 8};
  const float s4[4] = {1, 1, 1, 1};
  // NewImage with the claimed 64 pixels allocates to match, so pixel 63 can be written and read
  // back as the maximum.
  ASSERT_TRUE(img.NewImage(4, four, s4, img.GetImageInfo()));
  EXPECT_EQ(img.GetNumberOfPixels(), 64);
  img.SetImageData(63, 1);
  EXPECT_EQ(img.GetPixelGreyscaleMax(), 1);
}

// A slice stored 1 x 3 x 4 given the grid 3 x 4 x 1: the pixel at i + 3 j
// is read at (i, j, 0) as it was at (0, i, j), and the grey centre follows
// the new grid. A grid of another pixel count, or an image without pixels,
// is refused with nothing changed.
TEST(ImageData, SetGridKeepingPixelsReadsThePixelsInTheirOrder) {
  // Values 20, 50, 80 and 110 sit at indices 2, 5, 8 and 11, with zeros elsewhere.
  kvrImageDataT<short> img;
  const int size[3] = {1, 3, 4};
  const float s[3] = {2, 1, 1};
  ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
  for (int i = 0; i < 12; ++i) img.SetImageData(i, static_cast<short>(i % 3 == 2 ? 10 * i : 0));
  // This caches a centre for the old grid. The later call without force must not return it.
  ASSERT_TRUE(img.ComputeGreyCentre(true));
  kvrImageInfo flat = *img.GetImageInfo();
  const int laid[3] = {3, 4, 1};
  for (int a = 0; a < 3; ++a) flat.iSize[a] = laid[a];
  struct Refused {
    const char* name;
    int size[4];
  };
  // The refused grids hold 9, 24 and 0 pixels against the 12 held.
  const Refused refused[] = {{"fewer pixels", {3, 3, 1, 1}}, {"more pixels", {3, 4, 2, 1}}, {"no size", {0, 4, 1, 1}}};
  for (const Refused& r : refused) {
    kvrImageInfo other = flat;
    for (int a = 0; a < 4; ++a) other.iSize[a] = r.size[a];
    EXPECT_FALSE(img.SetGridKeepingPixels(other)) << r.name;
    EXPECT_EQ(img.GetImageSize()[0], 1) << r.name;
    // In the 1 x 3 x 4 grid, (0, 2, 3) is index 2 + 3 * 3 = 11, value 110, so the pixels were not
    // moved.
    EXPECT_EQ(img.GetPixelGreyscale(0, 2, 3), 110) << r.name;
  }
  ASSERT_TRUE(img.SetGridKeepingPixels(flat));
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(img.GetPixelGreyscale(i, j, 0), i == 2 ? 10 * (i + 3 * j) : 0) << i << j;
  EXPECT_EQ(img.GetNumberOfPixels(), 12);
  float c[4];
  // Returning true without force shows the regrid dropped the centre cached at 408.
  ASSERT_TRUE(img.ComputeGreyCentre(false));
  img.GetGreyCentre(c[0], c[1], c[2], c[3]);
  // All weight lies at i = 2 and z = 0 in the new grid, so x is 2 and z is 0.
  EXPECT_FLOAT_EQ(c[0], 2.0f);
  EXPECT_FLOAT_EQ(c[2], 0.0f);
  kvrImageDataT<short> empty;
  // An image without pixels cannot be regridded.
  EXPECT_FALSE(empty.SetGridKeepingPixels(flat));
}

TEST(ImageData, ComputeGreyCentreWithoutPixels) {
  kvrImageDataT<short> img;
  // No pixels means no centre, even when forced.
  EXPECT_FALSE(img.ComputeGreyCentre(true));
}

// The ramp on a 3 x 4 x 5 grid has strides 3 and 12, and its maximum is 60 - 1 = 59.
TEST(ImageData, PlainAndClampedReads) {
  kvrImageDataT<short> img;
  const int size[3] = {3, 4, 5};
  const float s[3] = {1, 1, 1};
  MakeRamp(img, 3, size, s, img.GetImageInfo());
  // (1, 2, 3) is 1 + 6 + 36 = 43. The two-index read (2, 1) below is 2 + 3 = 5.
  EXPECT_EQ(img.GetPixelGreyscale(1, 2, 3), 43);
  EXPECT_EQ(img.GetPixelGreyscale(1, 2, 3, 0), 43);
  EXPECT_EQ(img.GetPixelGreyscale(2, 1), 5);
  const int p3[4] = {1, 2, 3, 99};  // the fourth index is not read for a 3-D image
  EXPECT_EQ(img.GetPixelGreyscale(p3), 43);
  EXPECT_EQ(img.GetPixelGreyscaleMax(), 59);
  EXPECT_EQ(img.GetPixelGreyscaleMin(), 0);

  // Nearest voxel with halves away from zero.
  struct Near {
    float x, y, z;
    int expected;
  } near[] = {{1.5f, 0.5f, 0.49f, 2 + 3 * 1}, {0.4f, 1.5f, 2.5f, 0 + 3 * 2 + 12 * 3}, {1.0f, 3.0f, 4.4f, 1 + 9 + 48}};
  // Examples of rounding: (1.5, 0.5, 0.49) reads (2, 1, 0), which is 5. (0.4, 1.5, 2.5) reads (0,
  // 2, 3), which is 42. (1.0, 3.0, 4.4) reads (1, 3, 4), which is 58.
  for (const Near& n : near) EXPECT_EQ(img.GetPixelGreyscale(n.x, n.y, n.z, 0.0f), n.expected) << n.x;

  struct Clamp {
    int x, y, z;
    int expected;
  } clamp[] = {{-5, 10, 2, 0 + 9 + 24}, {7, -1, -3, 2}, {1, 2, 99, 1 + 6 + 48}, {-1, -1, -1, 0}};
  // Each axis is clamped to [0, size - 1]. For example, (-5, 10, 2) reads (0, 3, 2), which is 33,
  // and (1, 2, 99) reads (1, 2, 4), which is 55. A t of 7 clamps to the single frame.
  for (const Clamp& c : clamp) {
    EXPECT_EQ(img.GetPixelGreyscaleClosest(c.x, c.y, c.z, 7), c.expected) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(img.GetPixelGreyscaleClosest(c.x, c.y, c.z), c.expected);
  }
  // (-3, 9) clamps to (0, 3), index 9.
  EXPECT_EQ(img.GetPixelGreyscaleClosest(-3, 9), 9);
}

TEST(ImageData, ReadByIndexArrayFollowsDimension) {
  kvrImageDataT<float> img;
  const int size[4] = {2, 3, 2, 2};
  const float s[4] = {1, 1, 1, 1};
  MakeRamp(img, 4, size, s, img.GetImageInfo());
  const int p[4] = {1, 2, 1, 1};
  // The 2 x 3 x 2 x 2 ramp has strides 2, 6 and 12, giving 1 + 4 + 6 + 12 = 23.
  EXPECT_EQ(img.GetPixelGreyscale(p), 1 + 4 + 6 + 12);
  img.SetDimension(2);
  // With dimension 2, only x and y are read: 1 + 2 * 2 = 5.
  EXPECT_EQ(img.GetPixelGreyscale(p), 5);
  // A dimension the index read does not handle makes it print the message and return 0.
  img.SetDimension(5);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(img.GetPixelGreyscale(p), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dimension error:5\n");
}

// Along x (size 5), indices reflect about the end voxels without repeating them, with period 8.
// For example, 5 reads 3, 9 and 17 read 1, and -9 reads 1. For -2147483647, the value 2147483647
// mod 8 is 7, which reflects to 1.
TEST(ImageData, MirroredReads) {
  kvrImageDataT<short> img;
  const int size[4] = {5, 1, 2, 1};
  const float s[4] = {1, 1, 1, 1};
  MakeRamp(img, 3, size, s, img.GetImageInfo());
  struct Case {
    int index, reads;
  } cases[] = {{-1, 1}, {-4, 4}, {5, 3}, {8, 0}, {9, 1}, {0, 0}, {4, 4}, {-9, 1}, {17, 1}, {-2147483647, 1}};
  for (const Case& c : cases) EXPECT_EQ(img.GetPixelGreyscaleMirror(c.index, 0, 0, 0), c.reads) << c.index;
  // Axes of one voxel (y and t) read index 0 whatever the index.
  for (int i : {-3, -1, 1, 2, 100}) {
    EXPECT_EQ(img.GetPixelGreyscaleMirror(2, i, 0, 0), 2) << i;
    // (2, 0, 1) is 2 + 5 * 1 = 7, read for every t on the single frame.
    EXPECT_EQ(img.GetPixelGreyscaleMirror(2, 0, 1, i), 7) << i;
  }
  // Size 2: period 2.
  EXPECT_EQ(img.GetPixelGreyscaleMirror(0, 0, -1, 0), 5);
  EXPECT_EQ(img.GetPixelGreyscaleMirror(0, 0, 2, 0), 0);
  EXPECT_EQ(img.GetPixelGreyscaleMirror(0, 0, 3, 0), 5);
}

TEST(ImageDataDeathTest, WritingWithoutPixelsEndsTheProcess) {
  kvrImageDataT<short> img;
  // Writing to an image without pixels exits with code 1 and the message, instead of returning.
  EXPECT_EXIT(img.SetPixelByGreyscale(0, 0, 0, 0, 1), ::testing::ExitedWithCode(1),
              "error: kvrImageData does not have m_pImageData for SetPixelByGreyscale");
}

// The plain test accepts the closed range [0, size - 1]. The safe test adds a margin that takes
// 9.001 and -0.001 but not 9.01 or -0.01.
TEST(ImageData, InsideTests) {
  kvrImageDataT<float> img;
  const int size[3] = {10, 10, 10};
  const float s[3] = {2, 2, 2};
  ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
  struct Case {
    float x;
    bool safe, plain;
  } cases[] = {{9.001f, true, false}, {-0.001f, true, false}, {9.01f, false, false},
               {-0.01f, false, false}, {9.0f, true, true},     {0.0f, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(img.InsideImageSafe(c.x, 1, 1, 77), c.safe) << c.x;  // t ignored in 3-D
    EXPECT_EQ(img.InsideImageSafe(1, 1, c.x, 0), c.safe) << c.x;
    EXPECT_EQ(img.InsideImage(c.x, 1.0f, 1.0f, 0.0f), c.plain) << c.x;
  }
  // In the plain test, t = 1 is beyond the single frame. The safe test ignores t for a 3-D image.
  EXPECT_FALSE(img.InsideImage(1.0f, 1.0f, 1.0f, 1.0f));  // t beyond the single frame
  EXPECT_TRUE(img.InsideImage(9, 9, 9, 0));
  EXPECT_FALSE(img.InsideImage(10, 0, 0, 0));
  EXPECT_FALSE(img.InsideImage(0, -1, 0, 0));
  EXPECT_FALSE(img.InsideImage(0, 0, 0, 1));

  // On t the tolerance is a thousandth of a frame, however the file counts
  // time (frames 2000 ms apart here): a time a frame before the first is out.
  kvrImageDataT<float> series;
  const int ss[4] = {4, 4, 4, 2};
  const float sp[4] = {2, 2, 2, 2000};
  ASSERT_TRUE(series.NewImage(4, ss, sp, series.GetImageInfo()));
  // The margin of a thousandth of a frame admits -0.0005 and 1.0005 but not -0.01 or 1.01.
  for (float t : {-0.0005f, 0.0f, 1.0f, 1.0005f}) EXPECT_TRUE(series.InsideImageSafe(1, 1, 1, t)) << t;
  for (float t : {-1.0f, -0.01f, 1.01f, 2.0f}) EXPECT_FALSE(series.InsideImageSafe(1, 1, 1, t)) << t;

  // With dimension 1, the safe test checks no axis at all.
  img.SetDimension(1);
  EXPECT_TRUE(img.InsideImageSafe(-100, 500, 3, 9));  // no axis tested

  kvrImageDataT<short> flat;
  const int fs[2] = {4, 4};
  ASSERT_TRUE(flat.NewImage(2, fs, s, flat.GetImageInfo()));
  const float p[4] = {1, 1, 99, 99};
  // For a 2-D image, z and t are ignored, so 99 on both is inside. q fails on y = -0.5.
  EXPECT_TRUE(flat.InsideImage(p));
  const float q[4] = {3.5f, -0.5f, 0, 0};
  EXPECT_FALSE(flat.InsideImage(q));

  // A volume of one slice holds what lies within half its thickness of
  // the slice (half a voxel along its single-voxel axis), in every inside
  // test: a slice has a thickness. Before, a point 0.001 voxel off it was out.
  kvrImageDataT<short> slice;
  const int one[3] = {6, 5, 1};
  const float thick[3] = {1, 1, 3};
  ASSERT_TRUE(slice.NewImage(3, one, thick, slice.GetImageInfo()));
  // Half the thickness is half a voxel along z. So -0.5 to 0.5 is inside, while ±0.51 and 1.0 are
  // out.
  for (float along : {-0.5f, -0.2f, -0.004f, 0.0f, 0.3f, 0.5f}) {
    const float at[4] = {2, 3, along, 0};
    EXPECT_TRUE(slice.InsideImage(2.0f, 3.0f, along, 0.0f)) << along;
    EXPECT_TRUE(slice.InsideImageSafe(2.0f, 3.0f, along, 0.0f)) << along;
    EXPECT_TRUE(slice.InsideImage(at)) << along;
  }
  for (float along : {-0.51f, 0.51f, 1.0f}) {
    const float at[4] = {2, 3, along, 0};
    EXPECT_FALSE(slice.InsideImage(2.0f, 3.0f, along, 0.0f)) << along;
    EXPECT_FALSE(slice.InsideImageSafe(2.0f, 3.0f, along, 0.0f)) << along;
    EXPECT_FALSE(slice.InsideImage(at)) << along;
  }
  // The in-plane axes keep their ends.
  EXPECT_FALSE(slice.InsideImage(5.2f, 3.0f, 0.0f, 0.0f));
  EXPECT_FALSE(slice.InsideImageSafe(2.0f, -0.2f, 0.0f, 0.0f));

  float x = -2, y = 7, z = 0.5f, t = 3;
  img.GetClosestPixelCoordinateWithinImage(x, y, z, t);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 7);
  EXPECT_EQ(z, 0.5f);
  EXPECT_EQ(t, 0);
}

// Grid points are mapped to world through the oblique record. The world inside tests must agree
// with the grid ranges and must not change their argument.
TEST(ImageData, InsideWorld) {
  const kvrImageInfo info = Oblique();
  kvrImageDataT<short> img;
  const int size[3] = {10, 20, 30};
  const float s[3] = {1, 2, 3};
  ASSERT_TRUE(img.NewImage(3, size, s, &info));
  struct Case {
    float g[3];
    bool inside;
  } cases[] = {{{0, 0, 0}, true}, {{8.99f, 18.99f, 28.99f}, true}, {{4.5f, 10, 2}, true}, {{-0.1f, 3, 3}, false},
               {{3, 19.2f, 3}, false}, {{3, 3, 29.5f}, false}};
  for (const Case& c : cases) {
    float w[4] = {c.g[0], c.g[1], c.g[2], 5};
    img.ImageToWorld(w[0], w[1], w[2], w[3]);
    const float saved[4] = {w[0], w[1], w[2], w[3]};
    EXPECT_EQ(img.InsideImageWorld(w), c.inside) << c.g[0] << "," << c.g[1] << "," << c.g[2];
    EXPECT_EQ(img.InsideImageWorld(w[0], w[1], w[2], w[3]), c.inside);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], saved[i]);
    img.WorldToImage(w[0], w[1], w[2], w[3]);
    // Mapping world back to grid recovers the starting point within 1e-3.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.g[i], 1e-3);
  }
}

TEST(ImageData, SetImageOrientationInfoAlignsReferenceVoxels) {
  kvrImageInfo other = Oblique();
  other.iSize[0] = 9;
  other.iSize[1] = 11;
  other.iSize[2] = 5;
  other.iSize[3] = 3;
  other.iDimension = 4;
  other.UpdateOrientationInfo(-2);
  // Modes 0, 1 and 2 align voxel 0, the centre voxel and the last voxel with the same reference
  // voxel of other. Mode 1 puts img's (1.5, 2.5, 3.5) on other's (4, 5, 2).
  for (int mode : {0, 1, 2}) {
    kvrImageDataT<short> img;
    const int size[3] = {4, 6, 8};
    const float s[3] = {1, 1, 1};
    ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
    img.SetImageOrientationInfo(&other, mode);
    float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      a[i] = mode == 0 ? 0 : mode == 1 ? (size[i] - 1) / 2.0f : size[i] - 1.0f;
      b[i] = mode == 0 ? 0 : mode == 1 ? (other.iSize[i] - 1) / 2.0f : other.iSize[i] - 1.0f;
    }
    img.ImageToWorld(a);
    other.ImageToWorld(b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-4) << "mode " << mode << " axis " << i;
    const kvrImageInfo* r = img.GetImageInfo();
    // The bottom row of the image-to-world matrix stays (0, 0, 0, 1), and iOrientationMethod
    // becomes 3.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(r->fImageToWorldMatrix[3][j], j == 3 ? 1.0f : 0.0f);
    EXPECT_EQ(r->iOrientationMethod, 3);
    // Axis directions are those of the other record.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(r->fOrientationRotation[i][j], other.fOrientationRotation[i][j], 1e-5);
  }
  kvrImageDataT<short> untouched;
  // A null record leaves the default orientation method of 0.
  untouched.SetImageOrientationInfo(nullptr, 1);
  EXPECT_EQ(untouched.GetImageInfo()->iOrientationMethod, 0);
}

TEST(ImageData, RecordAccessors) {
  kvrImageDataT<short> img;
  const int size[3] = {2, 2, 2};
  const float s[3] = {1, 1, 1};
  ASSERT_TRUE(img.NewImage(3, size, s, img.GetImageInfo()));
  const float spacing[4] = {0, 2, 1e-30f, -3};
  // The spatial spacings 0 and 1e-30 become 1, while the time spacing of -3 is kept as given.
  ASSERT_TRUE(img.SetImageSpacing(spacing));
  EXPECT_EQ(img.GetImageSpacing()[0], 1);
  EXPECT_EQ(img.GetImageSpacing()[1], 2);
  EXPECT_EQ(img.GetImageSpacing()[2], 1);
  EXPECT_EQ(img.GetImageSpacing()[3], -3);
  // A null spacing array is refused.
  EXPECT_FALSE(img.SetImageSpacing(nullptr));
  img.SetImageTimeSpacing(0.5f);
  EXPECT_EQ(img.GetImageSpacing()[3], 0.5f);

  kvrImageInfo info;
  img.GetImageInfo(&info);
  EXPECT_TRUE(info.SameDimSizeSpacingAs(img.GetImageInfo()));
  ::testing::internal::CaptureStderr();
  // A null destination prints the message instead of copying.
  img.GetImageInfo(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: get image info\n");

  info.fRescaleSlope = 3;
  info.strFileName = "x.gipl";
  // SetImageInfo copies the whole record, filename and rescale included. A null record leaves the
  // record as it was.
  img.SetImageInfo(&info);
  EXPECT_EQ(img.GetImageFilename(), "x.gipl");
  EXPECT_EQ(img.GetImageInfo()->fRescaleSlope, 3);
  img.SetImageInfo(nullptr);
  EXPECT_EQ(img.GetImageFilename(), "x.gipl");

  kvrImageInfo rescale;
  rescale.fRescaleIntercept = -7;
  EXPECT_TRUE(img.CopyIntensityRescaleInfoFrom(&rescale));
  EXPECT_EQ(img.GetImageInfo()->fRescaleIntercept, -7);

  kvrImageInfo orient;
  img.GetImageOrientationInfo(orient);
  EXPECT_TRUE(orient.SameOrientationAs(img.GetImageInfo()));

  float extent[4] = {0, 0, 0, 0};
  // The extent is (size - 1) * spacing, so y gives (2 - 1) * 2 = 2.
  img.GetImageExtent(extent);
  EXPECT_EQ(extent[1], 2);
  int sizes[3] = {0, 0, 0};
  const float e[3] = {4, 4, 4};
  // The size from an extent is extent / spacing + 1. So x gives 4 / 1 + 1 = 5, and y below gives 4
  // / 2 + 1 = 3.
  img.GetImageSizeUsingExtent(e, sizes);
  EXPECT_EQ(sizes[0], 5);
  img.ExtentToImageSize(e, sizes);
  EXPECT_EQ(sizes[1], 3);
  EXPECT_TRUE(img.Is2DSlice() == false);

  kvrImageDataT<short> other;
  // other has img's grid, so the pixel copy lines up index for index.
  ASSERT_TRUE(other.NewImage(img.GetImageInfo()));
  other.SetImageData(7, 11);
  img.MemCopyImageDataFrom(&other);
  EXPECT_EQ(img.GetImageData(7), 11);
  // A null image never matches.
  EXPECT_FALSE(img.ImageNvoxelDimensionSame(nullptr));
}

// Margins of 2 on x and y grow the 10 x 10 x 1 ramp to 14 x 14 x 1. The single slice takes the
// given thickness of 4 as its z spacing.
TEST(ImageData, ExtendRoiGrowsWithEdgeRepeat) {
  const kvrImageInfo info = Oblique();
  kvrImageDataT<short> img;
  const int size[3] = {10, 10, 1};
  const float s[3] = {1.5f, 2, 1};
  MakeRamp(img, 3, size, s, &info);
  float old0[4] = {0, 0, 0, 0};
  const int lower[4] = {2, 2, 0, 0}, upper[4] = {2, 2, 0, 0};
  // false selects repeating the edge. The 0 is used only when filling.
  ASSERT_TRUE(img.ExtendRoi(lower, upper, false, 0, 4.0f));
  // The old voxel 0, with the z spacing replaced by the slice thickness.
  kvrImageInfo ref = info;
  // The reference must carry the new z spacing of 4 for its voxel 0 to match old voxel 0 at new
  // (2, 2, 0).
  ref.iDimension = 3;
  ref.fSpacing[0] = 1.5f;
  ref.fSpacing[1] = 2;
  ref.fSpacing[2] = 4;
  ref.UpdateOrientationInfo(-2);
  ref.ImageToWorld(old0);

  int x, y, z, t;
  img.GetImageSize(x, y, z, t);
  EXPECT_EQ(x, 14);
  EXPECT_EQ(y, 14);
  EXPECT_EQ(z, 1);
  // A 3-D single-slice image stays 3-D, so it still pairs with the 3-D images
  // it is registered against.
  EXPECT_EQ(img.GetDimension(), 3);
  EXPECT_EQ(img.GetImageSpacing()[2], 4);
  float v[4] = {2, 2, 0, 0};
  img.ImageToWorld(v);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], old0[i], 1e-4);
  // Inside: the old pixels shifted by the margins; outside: the nearest edge pixel.
  struct Case {
    int x, y;
    short value;
  } cases[] = {{2, 2, 0}, {11, 11, 99}, {5, 7, 3 + 50}, {0, 0, 0}, {13, 0, 9}, {0, 13, 90}, {1, 6, 40}, {12, 12, 99}};
  // New (x, y) reads old (x - 2, y - 2) clamped to 0..9. For example, (5, 7) reads (3, 5), which
  // is 53, and (1, 6) reads (0, 4), which is 40.
  for (const Case& c : cases) EXPECT_EQ(img.GetPixelGreyscale(c.x, c.y, 0), c.value) << c.x << "," << c.y;
}

// A 2-D image stays 2-D, and a 3-D image cropped to a single slice stays 3-D. Growing t by 1
// raises the dimension to 4.
TEST(ImageData, ExtendRoiKeepsTheDimensionOfTheImage) {
  struct Case {
    int dim;
    int size[4];
    int lower[4], upper[4];
    int expectedDim;
  } cases[] = {
      {2, {8, 6, 1, 1}, {-1, -1, 0, 0}, {-1, 0, 0, 0}, 2},
      {3, {8, 6, 1, 1}, {-1, -1, 0, 0}, {-1, 0, 0, 0}, 3},
      {3, {8, 6, 4, 1}, {0, 0, -1, 0}, {0, 0, -2, 0}, 3},
      {3, {8, 6, 4, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, 4},
  };
  for (const Case& c : cases) {
    kvrImageDataT<short> img;
    const float s[4] = {1, 1, 2, 1};
    MakeRamp(img, c.dim, c.size, s, img.GetImageInfo());
    ASSERT_TRUE(img.ExtendRoi(c.lower, c.upper, false, 0, 2.0f));
    EXPECT_EQ(img.GetDimension(), c.expectedDim) << c.dim << " " << c.size[2];
  }
}

TEST(ImageData, ExtendRoiFillsAndCrops) {
  kvrImageDataT<short> img;
  const int size[3] = {6, 5, 4};
  const float s[3] = {1, 1, 1};
  MakeRamp(img, 3, size, s, img.GetImageInfo());
  const int lower[4] = {-2, 1, 0, 0}, upper[4] = {-1, 0, 0, 1};
  // The negative x margins crop 6 down to 3, and y grows by one row at the low end. true fills
  // every new pixel with -7.
  ASSERT_TRUE(img.ExtendRoi(lower, upper, true, -7, 9.0f));
  int x, y, z, t;
  img.GetImageSize(x, y, z, t);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 6);
  EXPECT_EQ(z, 4);
  EXPECT_EQ(t, 2);
  EXPECT_EQ(img.GetDimension(), 4);
  EXPECT_EQ(img.GetImageSpacing()[2], 1);  // not a single slice: z spacing kept
  EXPECT_EQ(img.GetPixelGreyscale(0, 0, 0, 0), -7);
  // New y = 1 is old y = 0, and new x = 0 is old x = 2.
  EXPECT_EQ(img.GetPixelGreyscale(0, 1, 0, 0), 2);             // old (2, 0, 0)
  // (4, 4, 3) in the 6 x 5 x 4 ramp is 4 + 24 + 90 = 118.
  EXPECT_EQ(img.GetPixelGreyscale(2, 5, 3, 0), 4 + 24 + 90);   // old (4, 4, 3)
  EXPECT_EQ(img.GetPixelGreyscale(1, 3, 2, 1), -7);            // the new frame
}

TEST(ImageData, ExtendRoiRefusesEmptySizes) {
  kvrImageDataT<short> img;
  const int size[2] = {10, 4};
  const float s[2] = {1, 1};
  MakeRamp(img, 2, size, s, img.GetImageInfo());
  const int lower[4] = {-6, 0, 0, 0}, upper[4] = {-5, 0, 0, 0};
  ::testing::internal::CaptureStderr();
  // Cropping 6 + 5 from 10 voxels would leave -1. The call is refused with the warning, and the
  // pixels keep their place.
  EXPECT_FALSE(img.ExtendRoi(lower, upper, false, 0, 2.5f));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: size of dimension 0 will be less than 1 if ExtendROI, hence not action be applied\n");
  EXPECT_EQ(img.GetImageSize()[0], 10);
  EXPECT_EQ(img.GetPixelGreyscale(9, 3), 39);
  // The thickness is still applied as z spacing even though the extension was refused.
  EXPECT_EQ(img.GetImageSpacing()[2], 2.5f);  // the slice thickness is still taken

  kvrImageDataT<short> empty;
  const int zero[4] = {1, 1, 0, 0};
  ::testing::internal::CaptureStderr();
  // An image without pixels refuses any margins and prints an error.
  EXPECT_FALSE(empty.ExtendRoi(zero, zero, true, 0, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
}

}  // namespace
