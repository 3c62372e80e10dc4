// The generic set-up's rules for the masks of single slices (how far a
// placed mask's plane may lie from its slice's, how a plain 2-D mask is taken
// on its slice's grid), and the line that says the shared units -ssd and -rms
// compare the target and the source in.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrMetricRMS.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceMaskFixtures.h"

namespace {

typedef kvrImageDataT<short> Image;

// An axial slice stored as a volume of one slice: 16 x 12 pixels of 1 mm,
// `thickness` mm thick, 40 mm up, named `name`; every pixel 1 when `mask`,
// else a pattern.
Image AxialSlice(float thickness, const std::string& name, bool mask) {
  Image image;
  const int size[4] = {16, 12, 1, 1};
  const float spacing[4] = {1.0f, 1.0f, thickness, 1.0f};
  const kvrImageInfo blank;
  image.NewImage(3, size, spacing, &blank);
  kvrImageInfo info = *image.GetImageInfo();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (c < 3 ? spacing[c] : 1.0f) : 0.0f;
  info.fImageToWorldMatrix[0][3] = -8.0f;
  info.fImageToWorldMatrix[1][3] = 5.0f;
  info.fImageToWorldMatrix[2][3] = 40.0f;
  info.UpdateOrientationInfo(3);
  info.strFileName = name;
  image.SetImageInfo(&info);
  for (int y = 0; y < size[1]; ++y)
    for (int x = 0; x < size[0]; ++x) image.SetPixelByGreyscale(x, y, 0, 0, mask ? 1 : 10 + (3 * x + 5 * y) % 40);
  return image;
}

// A placed mask whose plane lies `lift` mm along the normal from its slice's
// (1 mm thick) or is turned `degrees` about the x axis through its centre: it
// is taken while within half the thickness and a degree, else refused with a
// line naming the mask, its file and its image.
TEST(RegTakeMasksOfSlices, PlacedMaskWithinHalfTheThicknessAndADegree) {
  struct Case {
    const char* name;
    double degrees, lift;
    bool taken;
    const char* said;  // part of the error line
  };
  const Case cases[] = {
      {"on the plane", 0.0, 0.0, true, ""},
      {"0.4 mm off", 0.0, 0.4, true, ""},
      {"0.45 mm off the other way", 0.0, -0.45, true, ""},
      {"0.8 mm off: within the thickness, beyond half of it", 0.0, 0.8, false,
       "lies 0.8 mm from its centre, more than half the slice thickness of 1 mm"},
      {"0.6 mm off the other way", 0.0, -0.6, false, "more than half the slice thickness of 1 mm"},
      {"tilted 0.5 degrees", 0.5, 0.0, true, ""},
      {"tilted 5 degrees", 5.0, 0.0, false, "is tilted by 5 degrees to it, more than 1 degree"},
      {"tilted 2 degrees the other way", -2.0, 0.0, false, "more than 1 degree"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool source : {false, true}) {
      SCOPED_TRACE(source ? "source mask" : "target mask");
      std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
      reg->imageTest = AxialSlice(1.0f, "target_slice.nii.gz", false);
      reg->imageRef = AxialSlice(1.0f, "source_slice.nii.gz", false);
      Image mask = AxialSlice(1.0f, "slice_mask.nii.gz", true);
      kvrtest::TurnSliceHeader(mask, k.degrees, k.lift);
      (source ? reg->imageRefMask : reg->imageTestMask) = mask;
      ::testing::internal::CaptureStderr();
      const bool taken = kvr::RegTakeMasksOfSlices(*reg);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(taken, k.taken) << err;
      if (k.taken) {
        EXPECT_EQ(err, "");
      } else {
        const std::string named = source ? "error: the plane of the source mask (-maskr) slice_mask.nii.gz is not "
                                           "that of the source image source_slice.nii.gz"
                                         : "error: the plane of the target mask (-maskt) slice_mask.nii.gz is not "
                                           "that of the target image target_slice.nii.gz";
        EXPECT_EQ(err.rfind(named, 0), 0u) << err;
        EXPECT_NE(err.find(k.said), std::string::npos) << err;
      }
    }
  }
}

// A plain 2-D mask of the slice's size beside a placed slice: the mask and
// its working copy both get the slice's grid (pixel (i, j) on the slice's
// pixel (i, j)) and keep their own file name.
TEST(RegTakeMasksOfSlices, PlainMaskAndItsCopyTakeTheSlicesGridAndKeepTheirName) {
  for (const bool source : {false, true}) {
    SCOPED_TRACE(source ? "source mask" : "target mask");
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = AxialSlice(3.0f, "target_slice.nii.gz", false);
    reg->imageRef = AxialSlice(3.0f, "source_slice.nii.gz", false);
    Image plain;
    const int size[4] = {16, 12, 1, 1};
    const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const kvrImageInfo blank;
    ASSERT_TRUE(plain.NewImage(2, size, spacing, &blank));
    kvrImageInfo info = *plain.GetImageInfo();
    info.strFileName = "plain_mask.nii.gz";
    plain.SetImageInfo(&info);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) plain.SetPixelByGreyscale(x, y, 0, 0, x > 3 && y > 2 ? 1 : 0);
    Image& mask = source ? reg->imageRefMask : reg->imageTestMask;
    mask = plain;
    Image*& copy = source ? reg->pImageRefMaskCopy : reg->pImageTestMaskCopy;
    copy = new Image(plain);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(kvr::RegTakeMasksOfSlices(*reg));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const kvrImageInfo& slice = *(source ? reg->imageRef : reg->imageTest).GetImageInfo();
    for (const Image* m : {static_cast<const Image*>(&mask), static_cast<const Image*>(copy)}) {
      SCOPED_TRACE(m == &mask ? "the mask" : "its working copy");
      const kvrImageInfo& got = *m->GetImageInfo();
      EXPECT_EQ(got.strFileName, "plain_mask.nii.gz");
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          EXPECT_EQ(got.fImageToWorldMatrix[r][c], slice.fImageToWorldMatrix[r][c]) << "entry " << r << c;
      EXPECT_EQ(got.fSpacing[2], 3.0f);
      // The pixels stay where they were in the pixel order.
      EXPECT_EQ(m->GetPixelGreyscale(4, 3, 0), 1);
      EXPECT_EQ(m->GetPixelGreyscale(3, 3, 0), 0);
    }
  }
}

// -ssd and -rms compare the two images in one set of 16-bit units; at a
// verbosity above 0 a note says which, its intercept written with a minus
// where it is negative, and the joint range of the values.
TEST(RegImagesInLikeUnits, TheSharedUnitsLine) {
  const int verbosity = glbVerboseOutput;
  for (const int level : {1, 0}) {
    SCOPED_TRACE(level);
    glbVerboseOutput = level;
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = AxialSlice(1.0f, "target.nii.gz", false);
    reg->imageRef = AxialSlice(1.0f, "source.nii.gz", false);
    // The target's pixels 0..400 mean -100..100 (steps of 0.5); the source's
    // 0..200 are its values.
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) {
        reg->imageTest.SetPixelByGreyscale(x, y, 0, 0, static_cast<short>((x * 12 + y) * 400 / 191));
        reg->imageRef.SetPixelByGreyscale(x, y, 0, 0, static_cast<short>((x * 12 + y) * 200 / 191));
      }
    kvrImageInfo rescale;
    rescale.fRescaleSlope = 0.5f;
    rescale.fRescaleIntercept = -100.0f;
    reg->imageTest.CopyIntensityRescaleInfoFrom(&rescale);
    kvrMetricRMS rms;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    kvr::RegImagesInLikeUnits(*reg, &rms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, level > 0 ? "note: the target and the source hold their values in one set of 16-bit units, "
                               "value = pixel * 0.5 - 100, which spans the values of both (-100 to 200), so that "
                               "the metric compares like values\n"
                             : "");
    // Both now hold their values through that rescale.
    EXPECT_EQ(reg->imageRef.GetImageInfo()->fRescaleSlope, 0.5f);
    EXPECT_EQ(reg->imageRef.GetImageInfo()->fRescaleIntercept, -100.0f);
    EXPECT_EQ(reg->imageRef.GetImageInfo()->PixelToValue(reg->imageRef.GetPixelGreyscale(15, 11, 0)), 200.0);
  }
  glbVerboseOutput = verbosity;
}

}  // namespace
