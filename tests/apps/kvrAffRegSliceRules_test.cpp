// Rules of the kvralign option parser and driver around slices and the
// mutual information's pdf types, run in-process: the matrix's z row of a
// registration of slices with extra pairs, the mask/image dimension refusal
// naming both files, and pdf type 3 kept as read and named in the help.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvrAffRegTestFixture.h"
#include "apps/kvralignTestSupport.h"
#include "kvrAffRegDriver.h"
#include "kvrAffRegEntry.h"
#include "kvrAffRegOptions.h"
#include "kvrImageIO.h"
#include "kvrMetricMIBase.h"
#include "kvrRegistrationStruct.h"
#include "kvrScratchDir.h"
#include "kvrSliceMaskFixtures.h"
#include "kvrTransformBase.h"

using kvralign_test::Data;

namespace {

const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kSlice = Data("brain2d/pd_border20.nii.gz");
const std::string kSliceMoved = Data("brain2d/pd_r10x13y17.nii.gz");

class AffRegSliceRules : public kvralign_test::AffRegRecordTest {
 protected:
  kvralign_test::Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kvralign");
    return RunParser(args);
  }
};

// Two slices take no step along the z row of the matrix (every such step takes
// the target's samples off the source's plane), unless a source of an extra
// pair is a volume: then the z row keeps its steps, as for a slice onto a
// volume. The z column never moves for a slice target.
TEST_F(AffRegSliceRules, AnExtraPairsVolumeSourceKeepsTheZRow) {
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  for (const int extra : {0, 1, 2}) {
    SCOPED_TRACE(extra == 0 ? "no extra pair" : (extra == 1 ? "an extra pair of slices" : "an extra pair onto a volume"));
    reg.reset(new kvrRegistrationStruct());
    AffRegInitRegistrationRecord(*reg);
    const kvralign_test::Parsed p = Parse({"-target", kSlice, "-source", kSliceMoved});
    ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
    kvrStructMultiImage& mi = reg->stMultiImage;
    if (extra > 0) {
      mi.iNoOfOtherMetrics = 1;
      mi.imageTestOther[0] = reg->imageTest;
      if (extra == 1)
        mi.imageRefOther[0] = reg->imageRef;
      else
        mi.imageRefOther[0] = head;
    }
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(AffRegSetDifferential(*reg));
    ::testing::internal::GetCapturedStdout();
    const kvrTransformBase* d = reg->pTransformDifferential;
    ASSERT_NE(d, nullptr);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) {
        const bool moves = (r < 2 || extra == 2) && k != 2;
        EXPECT_EQ(d->GetParameters(4 * r + k) > 0.0f, moves) << "entry " << r << k;
      }
  }
}

// A mask of another dimension than its image (a series beside a volume) is
// refused, the line naming the mask's file and the image's.
TEST_F(AffRegSliceRules, MaskOfAnotherDimensionIsRefusedNamingBothFiles) {
  kvrtest::ScratchDir dir;
  const auto save = [&](int dimension, int slices, const std::string& name) {
    kvrImageDataT<short> image;
    const int size[4] = {12, 10, slices, dimension == 4 ? 3 : 1};
    const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    kvrImageInfo info;
    EXPECT_TRUE(image.NewImage(dimension, size, spacing, &info));
    for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
      image.GetImageData()[i] = static_cast<short>(1 + (i * 7) % 23);
    EXPECT_TRUE(kvr::SaveImage<short>(&image, 15, dir.File(name)));
    return dir.File(name);
  };
  const std::string target = save(3, 4, "target.nii.gz"), source = save(3, 4, "source.nii.gz");
  const std::string volume = save(4, 4, "mask_series.nii.gz");
  for (const bool sourceMask : {false, true}) {
    SCOPED_TRACE(sourceMask ? "-maskr" : "-maskt");
    reg.reset(new kvrRegistrationStruct());
    AffRegInitRegistrationRecord(*reg);
    const kvralign_test::Parsed p =
        Parse({"-target", target, "-source", source, sourceMask ? "-maskr" : "-maskt", volume});
    EXPECT_EQ(p.result, KVR_AFFREG_PARSE_REFUSED) << p.err;
    const std::string expected =
        sourceMask ? "error: the source mask (-maskr) " + volume + " is 4-D and the source image " + source +
                         " is 3-D: an image and its mask must have one dimension\n"
                   : "error: the target mask (-maskt) " + volume + " is 4-D and the target image " + target +
                         " is 3-D: an image and its mask must have one dimension\n";
    EXPECT_NE(p.err.find(expected), std::string::npos) << p.err;
  }
}

// A placed mask whose plane is not its slice's is refused before the run,
// naming the mask: 0.8 mm off a 1 mm slice (beyond half its thickness), or
// tilted 5 degrees (beyond a degree); within them it is taken.
TEST_F(AffRegSliceRules, MaskOffItsSlicesPlaneIsRefusedBeforeTheRun) {
  kvrtest::ScratchDir dir;
  const auto slice = [](bool mask, float shift) {
    kvrImageDataT<short> image;
    const int size[4] = {40, 32, 1, 1};
    const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const kvrImageInfo blank;
    image.NewImage(3, size, spacing, &blank);
    kvrImageInfo info = *image.GetImageInfo();
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? 1.0f : 0.0f;
    info.fImageToWorldMatrix[2][3] = 40.0f;
    info.UpdateOrientationInfo(3);
    image.SetImageInfo(&info);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 40; ++x) {
        const float dx = x - 19.5f - shift, dy = y - 15.5f;
        image.SetPixelByGreyscale(x, y, 0, 0,
                                  mask ? 1 : static_cast<short>(20 + 180 * (dx * dx + 2 * dy * dy < 120) + (x * 3 + y) % 7));
      }
    return image;
  };
  kvrImageDataT<short> target = slice(false, 0.0f), source = slice(false, 2.0f);
  ASSERT_TRUE(kvr::SaveImage<short>(&target, 15, dir.File("target.nii.gz")));
  ASSERT_TRUE(kvr::SaveImage<short>(&source, 15, dir.File("source.nii.gz")));
  struct Case {
    const char* name;
    double degrees, lift;
    const char* said;  // part of the refusal, "" when the mask is taken
  };
  const Case cases[] = {{"0.3 mm off", 0.0, 0.3, ""},
                        {"0.8 mm off", 0.0, 0.8, "more than half the slice thickness of 1 mm"},
                        {"tilted 0.5 degrees", 0.5, 0.0, ""},
                        {"tilted 5 degrees", 5.0, 0.0, "more than 1 degree"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvrImageDataT<short> mask = slice(true, 0.0f);
    kvrtest::TurnSliceHeader(mask, c.degrees, c.lift);
    const std::string maskFile = dir.File("mask.nii.gz");
    ASSERT_TRUE(kvr::SaveImage<short>(&mask, 15, maskFile));
    reg.reset(new kvrRegistrationStruct());
    AffRegInitRegistrationRecord(*reg);
    const kvralign_test::Parsed p =
        Parse({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"), "-maskt", maskFile});
    if (c.said[0] == '\0') {
      EXPECT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
      EXPECT_EQ(p.err.find("error: "), std::string::npos) << p.err;
    } else {
      EXPECT_EQ(p.result, KVR_AFFREG_PARSE_REFUSED) << p.err;
      EXPECT_NE(p.err.find("error: the plane of the target mask (-maskt) " + maskFile), std::string::npos) << p.err;
      EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
    }
  }
}

// -MI takes each of its three pdf types as given: type 3 (the window on the
// source's intensities only) is not type 1.
TEST_F(AffRegSliceRules, EachPdfTypeIsKept) {
  for (const int pdf : {1, 2, 3}) {
    SCOPED_TRACE(pdf);
    reg.reset(new kvrRegistrationStruct());
    AffRegInitRegistrationRecord(*reg);
    const kvralign_test::Parsed p =
        Parse({"-target", kSlice, "-source", kSliceMoved, "-MI", std::to_string(pdf), "1", "32"});
    ASSERT_EQ(p.result, KVR_AFFREG_PARSE_OK) << p.err;
    const auto* mi = dynamic_cast<const kvrMetricMIBase*>(reg->stMetricContainer.pMetrics[0]);
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->GetPDFType(), pdf);
    EXPECT_EQ(mi->GetMIType(), 1);
    EXPECT_EQ(mi->GetNumberOfHistogramBins(), 32);
  }
}

// The option list names the three pdf types.
TEST(AffRegUsage, NamesEachPdfType) {
  ::testing::internal::CaptureStdout();
  Usage();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  HELP();
  const std::string help = ::testing::internal::GetCapturedStdout();
  for (const std::string& text : {out, help}) {
    if (text.find("-MI pdf") == std::string::npos) continue;
    EXPECT_NE(text.find("pdf 1: B-spline Parzen window, 2: plain histogram, 3: the window on the source's "
                        "intensities and plain bins on the target's"),
              std::string::npos)
        << text;
  }
  EXPECT_NE((out + help).find("-MI pdf"), std::string::npos);
}

}  // namespace
