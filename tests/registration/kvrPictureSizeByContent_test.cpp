// A picture (a single slice with no placement) of a slice's pixel count whose
// header gives 1 x 1 mm is an export of the slice or a picture of 1 mm pixels
// that happens to hold as many: the pair's relation tells the two by how far
// the content spreads in millimetres at each size against the slice's, and
// refuses where neither is clearly nearer. Scenes are drawn in millimetres
// and sampled at the size each picture truly has, turned and moved as a
// picture taken of the object would be.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrImagePairRelation.h"
#include "kvrPictureScenes.h"

namespace {

using Size = kvrImagePairRelation::PictureSize;

using kvrtest::DrawScene;
constexpr const float (&kAtOrigin)[3] = kvrtest::kSceneAtOrigin;
constexpr const float (&kPlaced)[3] = kvrtest::kScenePlaced;

}  // namespace

TEST(PictureSizeByContent, AUnitHeaderIsTakenOnTheSizeItsContentSpreadsAt) {
  struct Case {
    const char* label;
    double slice;          // the slice's pixel size (mm)
    double shown;          // the size the picture's pixels truly have
    double degrees, dx, dy;  // how the picture's scene is turned and moved
    Size judged;
    double takenOn;        // the pixel size the picture is taken on; 0 where refused
  };
  const double middle = std::sqrt(1.5);
  const Case cases[] = {
      {"export of a 1.5 mm slice", 1.5, 1.5, 0.0, 0.0, 0.0, Size::kExport, 1.5},
      {"export, turned and moved", 1.5, 1.5, 25.0, 8.0, -6.0, Size::kExport, 1.5},
      {"export of a 0.6 mm slice", 0.6, 0.6, 0.0, 0.0, 0.0, Size::kExport, 0.6},
      {"1 mm pixels beside a 1.5 mm slice", 1.5, 1.0, 0.0, 0.0, 0.0, Size::kHeader, 1.0},
      {"1 mm pixels, turned and moved", 1.5, 1.0, -30.0, -5.0, 7.0, Size::kHeader, 1.0},
      {"1 mm pixels beside a 0.6 mm slice", 0.6, 1.0, 0.0, 0.0, 0.0, Size::kHeader, 1.0},
      {"between the two sizes", 1.5, middle, 0.0, 0.0, 0.0, Size::kUndecided, 0.0},
      // Sizes within a quarter of each other are not told by content: the
      // picture is an export, as by the header alone.
      {"1 mm pixels beside a 1.1 mm slice", 1.1, 1.0, 0.0, 0.0, 0.0, Size::kUnjudged, 1.1},
  };
  for (const Case& c : cases) {
    for (const bool pictureIsSource : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (pictureIsSource ? ", picture as the source" : ", picture as the target"));
      kvrImageDataT<short> slice, picture;
      DrawScene(slice, c.slice, kPlaced, c.slice);
      DrawScene(picture, 1.0, kAtOrigin, c.shown, c.degrees, c.dx, c.dy);
      const kvrImagePairRelation relation =
          pictureIsSource ? kvrImagePairRelation(slice, picture) : kvrImagePairRelation(picture, slice);
      ASSERT_TRUE(relation.InPixelOrder());
      EXPECT_EQ(relation.PictureSizeJudged(), c.judged);
      ::testing::internal::CaptureStderr();
      const bool meet = relation.KindsMeet();
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (c.takenOn == 0.0) {
        EXPECT_FALSE(meet);
        // The refusal gives both ways to say the size, each a line to run.
        EXPECT_NE(err.find("For an export of the slice: python3 -c"), std::string::npos) << err;
        EXPECT_NE(err.find("for pixels of the header's size"), std::string::npos) << err;
        continue;
      }
      EXPECT_TRUE(meet) << err;
      EXPECT_NEAR(relation.PictureSpacing()[0], c.takenOn, 1e-6);
      EXPECT_NEAR(relation.PictureSpacing()[1], c.takenOn, 1e-6);
    }
  }
}

// The header alone (a class caller's relation of two headers, no pixels)
// keeps the rule of a picture with no size: an export.
TEST(PictureSizeByContent, HeadersAloneTakeAUnitPictureAsAnExport) {
  kvrImageDataT<short> slice, picture;
  DrawScene(slice, 1.5, kPlaced, 1.5);
  DrawScene(picture, 1.0, kAtOrigin, 1.0);
  const kvrImagePairRelation relation(*slice.GetImageInfo(), *picture.GetImageInfo());
  EXPECT_EQ(relation.PictureSizeJudged(), Size::kUnjudged);
  EXPECT_NEAR(relation.PictureSpacing()[0], 1.5, 1e-6);
}
