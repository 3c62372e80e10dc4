// What an image is and how two images relate, decided on the images as read:
// a picture is a single slice with no placement (its header the identity up
// to positive pixel sizes, its first pixel at the origin), however stored;
// any other single slice is a placed slice; a colour picture
// has no placement at all; slabs of 3 or 4 slices with a placement are
// volumes. A picture's pixel size, and the lines that say what was taken.
#include "kvrImagePairRelation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

namespace {

using Kind = kvrImagePairRelation::Kind;

// A header of `dimension` with sizes `n`, spacings `s` along the grid axes
// turned by `degrees` about z (mirrored along x where `mirror`), tilted by
// `tilt` degrees about x, its first voxel at `origin`.
kvrImageInfo Header(int dimension, const int (&n)[3], const float (&s)[3], const float (&origin)[3],
                    double degrees = 0.0, bool mirror = false, double tilt = 0.0) {
  kvrImageInfo info;
  info.iDimension = dimension;
  for (int a = 0; a < 3; ++a) {
    info.iSize[a] = n[a];
    info.fSpacing[a] = s[a];
  }
  info.iSize[3] = 1;
  info.fSpacing[3] = 1.0f;
  const double t = degrees * M_PI / 180.0, u = tilt * M_PI / 180.0;
  // R = Rx(tilt) Rz(degrees) diag(mirror ? -1 : 1, 1, 1).
  const double Rz[3][3] = {{std::cos(t), -std::sin(t), 0}, {std::sin(t), std::cos(t), 0}, {0, 0, 1}};
  const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(u), -std::sin(u)}, {0, std::sin(u), std::cos(u)}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c && r == 3 ? 1.0f : 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double v = 0.0;
      for (int k = 0; k < 3; ++k) v += Rx[r][k] * Rz[k][c];
      // Exact zeros and ones where the turn is a multiple of 90 degrees.
      v = std::round(v * 1e9) / 1e9;
      info.fImageToWorldMatrix[r][c] = static_cast<float>(v * s[c] * (c == 0 && mirror ? -1.0 : 1.0));
    }
    info.fImageToWorldMatrix[r][3] = origin[r];
  }
  info.UpdateOrientationInfo(3);
  return info;
}

constexpr float kUnit[3] = {1.0f, 1.0f, 1.0f};
constexpr float kOrigin[3] = {0.0f, 0.0f, 0.0f};
constexpr float kPlaced[3] = {-245.0f, -276.0f, 124.0f};

}  // namespace

// A header as the NIfTI-1 reader gives a file of qform and sform codes 0:
// x negated, the offset half the pixel count.
kvrImageInfo CodesZero(int dimension, const int (&n)[3], const float (&s)[3]) {
  kvrImageInfo info = Header(dimension, n, s, {(n[0] - 1) / 2.0f, -(n[1] - 1) / 2.0f, 0.0f}, 0.0, true);
  info.stNiftiPlacement.kept = true;
  return info;
}

// Each kind as read. A picture, or a colour picture, has no placement
// however a file writes that: codes 0, the world's axes in their order each
// of either sign, its first pixel within half a pixel of the origin. Before,
// a 2-D file whose axes lay in the world's x-y plane was a picture whatever
// its offset, then only with an exact identity header (codes 0, negated
// axes, a float header's noise were placed slices), a colour picture
// needed unit spacings and an origin of exactly 0, and a slice stored N x M
// x 1 was placed whatever its header.
TEST(ImagePairRelation, KindsAsRead) {
  const float halfMm[3] = {0.5f, 0.5f, 1.0f};
  const float slice[3] = {0.94f, 0.94f, 1.85f};
  const float slab[3] = {0.94f, 0.94f, 5.0f};
  struct Case {
    const char* name;
    kvrImageInfo info;
    Kind kind;
  };
  const Case cases[] = {
      {"2-D, identity header", Header(2, {221, 257, 1}, kUnit, kOrigin), Kind::kPicture},
      {"2-D, 0.5 mm pixels at the origin", Header(2, {221, 257, 1}, halfMm, kOrigin), Kind::kPicture},
      {"2-D, pixdim[3] 1.85 at the origin", Header(2, {221, 257, 1}, slice, kOrigin), Kind::kPicture},
      {"2-D squeezed from a volume, its origin kept", Header(2, {221, 257, 1}, slice, kPlaced), Kind::kSlice},
      {"2-D with a z offset only", Header(2, {221, 257, 1}, kUnit, {0.0f, 0.0f, 5.0f}), Kind::kSlice},
      {"2-D with an x-y offset only", Header(2, {221, 257, 1}, kUnit, {-110.0f, -128.0f, 0.0f}), Kind::kSlice},
      {"2-D along -x at the origin", Header(2, {221, 257, 1}, kUnit, kOrigin, 0.0, true), Kind::kPicture},
      {"2-D along -x and -y at the origin (ITK)", Header(2, {221, 257, 1}, kUnit, kOrigin, 180.0), Kind::kPicture},
      {"2-D along -y, 0.5 mm", Header(2, {221, 257, 1}, halfMm, kOrigin, 180.0, true), Kind::kPicture},
      {"2-D of codes 0", CodesZero(2, {221, 257, 1}, kUnit), Kind::kPicture},
      {"2-D of codes 0, 0.5 mm", CodesZero(2, {221, 257, 1}, halfMm), Kind::kPicture},
      {"2-D with that matrix and no codes read (GIPL)", Header(2, {221, 257, 1}, kUnit, {110.0f, -128.0f, 0.0f}, 0.0,
       true), Kind::kSlice},
      {"2-D 1e-6 mm off, turned 1e-7 degrees", Header(2, {221, 257, 1}, kUnit, {1e-6f, -1e-6f, 1e-6f}, 1e-7 * 57.3),
       Kind::kPicture},
      {"2-D half a pixel off", Header(2, {221, 257, 1}, halfMm, {0.25f, -0.25f, 0.25f}), Kind::kPicture},
      {"2-D 2 mm, a pixel off along x", Header(2, {221, 257, 1}, {2.0f, 2.0f, 1.0f}, {2.0f, 0.0f, 0.0f}), Kind::kSlice},
      {"2-D 0.5 mm, 0.3 mm off along z", Header(2, {221, 257, 1}, halfMm, {0.0f, 0.0f, 0.3f}), Kind::kSlice},
      {"2-D at (10, -20, 0)", Header(2, {221, 257, 1}, kUnit, {10.0f, -20.0f, 0.0f}), Kind::kSlice},
      {"2-D turned 20 degrees at the origin", Header(2, {221, 257, 1}, kUnit, kOrigin, 20.0), Kind::kSlice},
      {"2-D turned 0.01 degrees at the origin", Header(2, {221, 257, 1}, kUnit, kOrigin, 0.01), Kind::kSlice},
      {"2-D tilted 30 degrees at the origin", Header(2, {221, 257, 1}, kUnit, kOrigin, 0.0, false, 30.0), Kind::kSlice},
      {"2-D axes swapped at the origin", Header(2, {221, 257, 1}, kUnit, kOrigin, 90.0, true), Kind::kSlice},
      {"2-D turned 90 degrees", Header(2, {221, 257, 1}, kUnit, kOrigin, 90.0), Kind::kSlice},
      {"2-D coronal", Header(2, {221, 257, 1}, kUnit, kOrigin, 0.0, false, 90.0), Kind::kSlice},
      {"N x M x 1, identity header", Header(3, {221, 257, 1}, kUnit, kOrigin), Kind::kPicture},
      {"1 x N x M", Header(3, {1, 221, 257}, kUnit, kPlaced), Kind::kSlice},
      {"3 x N x M, identity header", Header(3, {3, 221, 257}, kUnit, kOrigin), Kind::kColourPicture},
      {"N x M x 4, identity header", Header(3, {221, 257, 4}, kUnit, kOrigin), Kind::kColourPicture},
      {"N x M x 3, y mirrored, no placement", Header(3, {221, 257, 3}, kUnit, kOrigin, 180.0, true),
       Kind::kColourPicture},
      {"N x M x 3, 0.5 mm pixels", Header(3, {221, 257, 3}, halfMm, kOrigin), Kind::kColourPicture},
      {"N x M x 3, 0.02 mm pixels", Header(3, {221, 257, 3}, {0.02f, 0.02f, 1.0f}, kOrigin), Kind::kColourPicture},
      {"N x M x 3, 1e-6 mm off", Header(3, {221, 257, 3}, kUnit, {1e-6f, 1e-6f, -1e-6f}), Kind::kColourPicture},
      {"N x M x 3 of codes 0", CodesZero(3, {221, 257, 3}, kUnit), Kind::kColourPicture},
      {"245 x 245 x 3 slab at the origin, 0.94 mm and 5 mm slices", Header(3, {245, 245, 3}, slab, kOrigin),
       Kind::kVolume},
      {"245 x 245 x 3 slab at an origin", Header(3, {245, 245, 3}, kUnit, kPlaced), Kind::kVolume},
      {"3 x 115 x 115 sagittal slab", Header(3, {3, 115, 115}, {3.0f, 1.0f, 1.0f}, kPlaced), Kind::kVolume},
      {"oblique 4-slice slab", Header(3, {128, 128, 4}, slab, kPlaced, 20.0, false, 30.0), Kind::kVolume},
      {"oblique 3-slice slab of unit voxels at the origin", Header(3, {128, 128, 3}, kUnit, kOrigin, 20.0, false, 30.0),
       Kind::kVolume},
      {"5-slice slab", Header(3, {245, 245, 5}, slab, kOrigin), Kind::kVolume},
      {"1 x N x 1 profile", Header(3, {1, 257, 1}, kUnit, kPlaced), Kind::kProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvrImagePairRelation::KindOf(c.info), c.kind)
        << kvrImagePairRelation::KindName(kvrImagePairRelation::KindOf(c.info));
  }
}

// Pixel order for a picture beside a placed slice in any storage, either
// role; the headers for any other pair (two placed slices stored 2-D and
// N x M x 1 alike, two pictures whose headers lay them alike: centres
// together, as the pixel order puts them). The pixel size a picture is taken on: its
// header's, except with the slice's pixel count and no size of its own (1 x
// 1 mm), where it is the slice's, with a line naming both; a transposed
// picture or one of a whole multiple of the slice's count is named. Before,
// a picture of the slice's count took the slice's size whatever its header
// said, and nothing was said.
TEST(ImagePairRelation, RelationPixelSizeAndLines) {
  const float half[3] = {0.5f, 0.5f, 3.0f}, own[3] = {0.8f, 0.8f, 1.0f}, coronal[3] = {1.5f, 1.5f, 3.0f};
  const kvrImageInfo slice = Header(3, {221, 257, 1}, half, kPlaced);
  struct Case {
    const char* name;
    kvrImageInfo target, source;
    bool pixelOrder;
    double spacing;  // the picture's taken, 0 for none
    const char* said;  // a part of the lines, "" for none
  };
  const Case cases[] = {
      {"2-D slice beside its N x M x 1 copy", Header(2, {221, 257, 1}, half, kPlaced), slice, false, 0.0, ""},
      {"2-D slice beside its 1 x N x M copy", Header(2, {221, 257, 1}, half, kPlaced),
       Header(3, {1, 221, 257}, {3.0f, 0.5f, 0.5f}, kPlaced), false, 0.0, ""},
      {"two pictures", Header(2, {221, 257, 1}, kUnit, kOrigin), Header(2, {221, 257, 1}, kUnit, kOrigin), false, 0.0,
       ""},
      {"two pictures along -x and -y", Header(2, {221, 257, 1}, kUnit, kOrigin, 180.0),
       Header(2, {441, 513, 1}, half, kOrigin, 180.0), false, 0.0, ""},
      {"two pictures along -x and -y, of other fields", Header(2, {221, 257, 1}, kUnit, kOrigin, 180.0),
       Header(2, {111, 129, 1}, half, kOrigin, 180.0), true, 0.0, ""},
      {"a picture of codes 0 beside one of the identity", CodesZero(2, {221, 257, 1}, kUnit),
       Header(2, {221, 257, 1}, kUnit, kOrigin), true, 0.0, ""},
      {"a picture along -x and -y beside one of the identity", Header(2, {221, 257, 1}, half, kOrigin),
       Header(2, {221, 257, 1}, kUnit, kOrigin, 180.0), true, 0.0, ""},
      {"picture of the slice's count, no size of its own", Header(2, {221, 257, 1}, kUnit, kOrigin), slice, true, 0.5,
       "taken as an export of the slice, on the slice's pixel size of 0.5 x 0.5 mm, not its header's 1 x 1 mm"},
      {"the same as the source", slice, Header(2, {221, 257, 1}, kUnit, kOrigin), true, 0.5, "the source "},
      {"picture of the slice's count and a size of its own", Header(2, {221, 257, 1}, own, kOrigin), slice, true, 0.8,
       ""},
      {"picture of 1 mm beside a coronal slice of 1.5 mm", Header(2, {221, 257, 1}, kUnit, kOrigin),
       Header(3, {221, 257, 1}, coronal, kOrigin, 0.0, false, 90.0), true, 1.5,
       "lays it in another plane than the picture's"},
      {"picture of another count", Header(2, {111, 129, 1}, kUnit, kOrigin), slice, true, 1.0, ""},
      {"transposed picture", Header(2, {257, 221, 1}, kUnit, kOrigin), slice, true, 1.0, "a transposed picture?"},
      {"picture of twice the count", Header(2, {442, 514, 1}, kUnit, kOrigin), slice, true, 1.0,
       "(the picture 2 times the slice's pixel count along each axis): a resampled picture?"},
      {"picture of half the count", Header(2, {111, 129, 1}, kUnit, kOrigin),
       Header(3, {222, 258, 1}, half, kPlaced), true, 1.0,
       "(the picture 1/2 of the slice's pixel count along each axis): a resampled picture?"},
      {"picture beside a slice stored along -x and -y", Header(2, {221, 257, 1}, half, kOrigin),
       Header(3, {221, 257, 1}, half, kPlaced, 180.0), true, 0.5, "turns its axes by 180 degrees"},
      {"picture beside a 2-D slice along -x", Header(2, {221, 257, 1}, half, kOrigin),
       Header(2, {221, 257, 1}, half, kPlaced, 0.0, true), true, 0.5, "mirrors its axes against the picture's"},
      {"picture beside a 2-D slice at a z offset", Header(2, {221, 257, 1}, kUnit, kOrigin),
       Header(2, {221, 257, 1}, kUnit, {0.0f, 0.0f, 5.0f}), true, 1.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvrImagePairRelation relation(c.target, c.source);
    ASSERT_TRUE(relation.IsDecided());
    EXPECT_EQ(relation.InPixelOrder(), c.pixelOrder);
    if (c.spacing > 0.0) {
      ASSERT_GE(relation.PictureSide(), 0);
      EXPECT_NEAR(relation.PictureSpacing()[0], c.spacing, 1e-6);
      const kvrImageInfo& picture = relation.PictureSide() == 0 ? c.target : c.source;
      EXPECT_EQ(relation.PictureResized(), std::fabs(picture.fSpacing[0] - c.spacing) > 1e-6);
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(relation.Check());
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.said[0] == '\0')
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
  // The start is read in pixel order only when the caller says so.
  kvrImagePairRelation relation(Header(2, {221, 257, 1}, kUnit, kOrigin), slice);
  EXPECT_FALSE(relation.StartFromPixelOrder());
  relation.TakeStartFromPixelOrder();
  EXPECT_TRUE(relation.StartFromPixelOrder());
  EXPECT_FALSE(kvrImagePairRelation().IsDecided());
}

// A colour picture beside a slice or a picture, and a profile beside an
// image that is not one, are refused naming the file; a slab of 3 slices
// with a placement, or oblique, beside a slice is not (before: "a colour
// picture ... with no placement").
TEST(ImagePairRelation, KindsThatCannotMeet) {
  const float slab[3] = {0.94f, 0.94f, 5.0f};
  kvrImageInfo colour = Header(3, {3, 221, 257}, kUnit, kOrigin);
  colour.strFileName = "rgb.nii.gz";
  const kvrImageInfo slice = Header(3, {221, 257, 1}, kUnit, kPlaced);
  struct Case {
    const char* name;
    kvrImageInfo target, source;
    const char* said;  // "" for none
  };
  const Case cases[] = {
      {"colour source", slice, colour, "the source image rgb.nii.gz holds 3 x 221 x 257 voxels"},
      {"colour target", colour, slice, "the target image rgb.nii.gz holds 3 x 221 x 257 voxels"},
      {"profile source", slice, Header(3, {1, 257, 1}, kUnit, kPlaced), "is a profile (one line of 257 pixels)"},
      {"slab of 3 beside a slice", slice, Header(3, {245, 245, 3}, slab, kPlaced), ""},
      {"oblique slab of 3 beside a slice", slice, Header(3, {128, 128, 3}, kUnit, kOrigin, 20.0, false, 30.0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const bool meet = kvrImagePairRelation(c.target, c.source).KindsMeet();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(meet, c.said[0] == '\0') << err;
    if (c.said[0] != '\0') { EXPECT_NE(err.find(c.said), std::string::npos) << err; }
  }
}
