// A 3-D image of 3 or 4 voxels along its first or last axis with no
// placement is a colour picture or a thin slab by what its file says: the
// spacing of that axis against a converter's channels (1 mm, 0 or unset, or
// the pixel size) and a slab's slices (any other), its values (8 bits a
// colour picture's), a vector intent code, a dim_info slice axis. Decided on
// headers alone; the refusal says which the file is taken for and how to
// make it the other.
#include <gtest/gtest.h>

#include <string>

#include "kvrImageInfo.h"
#include "kvrImagePairRelation.h"

namespace {

using Kind = kvrImagePairRelation::Kind;

// A header of sizes `n` and spacings `s` along the world's axes (x and y
// negated where `itk`), its first voxel at the origin (codes 0: as the
// NIfTI-1 reader gives such a file), of the file's pixel type `type`.
kvrImageInfo Header(const int (&n)[3], const float (&s)[3], unsigned short type, bool itk = false,
                    bool codes0 = false) {
  kvrImageInfo info;
  info.iDimension = 3;
  for (int a = 0; a < 3; ++a) {
    info.iSize[a] = n[a];
    info.fSpacing[a] = s[a];
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? 1.0f : 0.0f;
  for (int c = 0; c < 3; ++c) info.fImageToWorldMatrix[c][c] = s[c] * (itk && c < 2 ? -1.0f : 1.0f);
  if (codes0) {
    info.fImageToWorldMatrix[0][0] = -s[0];
    info.fImageToWorldMatrix[0][3] = (n[0] - 1) / 2.0f;
    info.fImageToWorldMatrix[1][3] = (1 - n[1]) / 2.0f;
    info.fImageToWorldMatrix[2][3] = (1 - n[2]) / 2.0f;
    info.stNiftiPlacement.kept = true;
  }
  info.UpdateOrientationInfo(3);
  info.usDataType = KVR_TYPE_SHORT;  // as the 16-bit reader holds any file
  info.stFileValues.dataType = type;
  info.strFileName = "image.nii.gz";
  return info;
}

kvrImageInfo WithIntent(kvrImageInfo info, int intent) {
  info.stFileValues.intentCode = intent;
  return info;
}

kvrImageInfo WithSliceAxis(kvrImageInfo info, int axis) {
  info.stFileValues.sliceAxis = axis;
  return info;
}

constexpr unsigned short kInt16 = KVR_TYPE_SHORT, kUint8 = KVR_TYPE_U_CHAR, kFloat = KVR_TYPE_FLOAT;

}  // namespace

// Thin slabs (the README source stacked 3 slices of 3 mm, 4 of 5 mm, each
// header a converter writes for no placement, as 3001aa9 registered them)
// are volumes; RGB exports (8 bits, spacings all equal or 1 mm) colour
// pictures in every pixel size the earlier rule refused; a file whose
// spacing and values cannot tell is refused as either. Before, every row
// but the placed one was a colour picture.
TEST(ColourOrSlab, WhatTheFileSays) {
  const int last3[3] = {221, 257, 3}, last4[3] = {221, 257, 4}, first3[3] = {3, 221, 257};
  // A slab beside the slice (axes along +x, +y): stored N x M x slices it is
  // taken in the slice's pixel order whatever its header's signs (codes 0:
  // along -x; ITK's: turned by half a turn); stored 3 x N x M (its slices
  // in the y-z plane, across the slice) it is refused.
  enum Said { kSlab, kSlabAcross, kColour8Bit, kColourIntent, kEither };
  struct Case {
    const char* name;
    kvrImageInfo info;
    Said said;
  };
  const Case cases[] = {
      {"README source x 3, diag(1, 1, 3)", Header(last3, {1, 1, 3}, kInt16), kSlab},
      {"README source x 4, diag(1, 1, 5)", Header(last4, {1, 1, 5}, kInt16), kSlab},
      {"x 3 of codes 0, pixdim 3", Header(last3, {1, 1, 3}, kInt16, false, true), kSlab},
      {"x 4 of codes 0, pixdim 5", Header(last4, {1, 1, 5}, kInt16, false, true), kSlab},
      {"x 3, ITK's header (x, y negated)", Header(last3, {1, 1, 3}, kInt16, true), kSlab},
      {"x 4, ITK's header", Header(last4, {1, 1, 5}, kInt16, true), kSlab},
      {"0.94 mm pixels, 5 mm slices", Header(last3, {0.94f, 0.94f, 5}, kInt16), kSlab},
      {"8 bits, 1 mm pixels, 3 mm slices", Header(last3, {1, 1, 3}, kUint8), kSlab},
      {"3 x N x M, 3 mm slices first", Header(first3, {3, 1, 1}, kInt16), kSlabAcross},
      {"0.5 mm pixels, 2 mm slices, float", Header(last3, {0.5f, 0.5f, 2}, kFloat), kSlab},
      {"RGB export, 8 bits, spacings 1", Header(last3, {1, 1, 1}, kUint8), kColour8Bit},
      {"RGBA export, 8 bits, spacings 1", Header(last4, {1, 1, 1}, kUint8), kColour8Bit},
      {"3 x N x M, 8 bits", Header(first3, {1, 1, 1}, kUint8), kColour8Bit},
      {"8 bits of codes 0", Header(last3, {1, 1, 1}, kUint8, false, true), kColour8Bit},
      {"8 bits, ITK's header", Header(last3, {1, 1, 1}, kUint8, true), kColour8Bit},
      {"8 bits, 0.5 mm pixels, channels 1 mm", Header(last3, {0.5f, 0.5f, 1}, kUint8), kColour8Bit},
      {"8 bits, 0.02 mm pixels, channels 1 mm", Header(last3, {0.02f, 0.02f, 1}, kUint8), kColour8Bit},
      {"8 bits, 0.35 mm pixels, channels alike", Header(last3, {0.35f, 0.35f, 0.35f}, kUint8), kColour8Bit},
      {"RGB intent, 3 mm apart", WithIntent(Header(last3, {1, 1, 3}, kInt16), 2003), kColourIntent},
      {"vector intent, 16 bits", WithIntent(Header(last3, {1, 1, 1}, kInt16), 1007), kColourIntent},
      {"16 bits, spacings 1", Header(last3, {1, 1, 1}, kInt16), kEither},
      {"16 bits, 0.5 mm pixels, channels 1 mm", Header(last3, {0.5f, 0.5f, 1}, kInt16), kEither},
      {"float, spacings 2 mm", Header(last3, {2, 2, 2}, kFloat), kEither},
      {"made in memory, spacings 1", Header(first3, {1, 1, 1}, 0), kEither},
      {"16 bits, spacings 1, dim_info slice axis 3", WithSliceAxis(Header(last3, {1, 1, 1}, kInt16), 2), kSlab},
      {"8 bits, spacings 1, dim_info slice axis 1", WithSliceAxis(Header(first3, {1, 1, 1}, kUint8), 0), kSlabAcross},
      {"16 bits, spacings 1, dim_info slice axis 1 of N x M x 3", WithSliceAxis(Header(last3, {1, 1, 1}, kInt16), 0),
       kEither},
  };
  const kvrImageInfo slice = [] {
    kvrImageInfo s = Header({221, 257, 1}, {1, 1, 1}, kInt16);
    s.fImageToWorldMatrix[0][3] = -110.0f;  // placed
    s.UpdateOrientationInfo(3);
    s.strFileName = "slice.nii.gz";
    return s;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Kind kind = kvrImagePairRelation::KindOf(c.info);
    const bool slab = c.said == kSlab || c.said == kSlabAcross;
    EXPECT_EQ(kind, slab ? Kind::kVolume : Kind::kColourPicture);
    testing::internal::CaptureStderr();
    const kvrImagePairRelation relation(slice, c.info);
    const bool meet = relation.KindsMeet();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(meet, c.said == kSlab) << err;
    EXPECT_EQ(relation.InPixelOrder(), c.said == kSlab);
    if (c.said == kSlabAcross) {
      EXPECT_NE(err.find("lays it across the slab's slices (at 90 degrees to them)"), std::string::npos) << err;
      EXPECT_NE(err.find("t = nib.load('slice.nii.gz')"), std::string::npos) << err;
      // The slices along the third axis, named so in the file the line
      // writes (placed at the origin along the world's axes, 1 mm apart,
      // it would be read as either again).
      EXPECT_EQ(err.find(".transpose(1, 2, 0)") != std::string::npos, c.info.iSize[0] == 3) << err;
      EXPECT_NE(err.find("n.header.set_dim_info(slice=2)"), std::string::npos) << err;
      EXPECT_EQ(err.find("colour"), std::string::npos) << err;
    }
    if (slab) continue;
    const int channels = c.info.iSize[0] == 3 ? 3 : c.info.iSize[2];
    EXPECT_NE(err.find("a colour picture (" + std::to_string(channels) + " values a pixel"), std::string::npos) << err;
    EXPECT_EQ(err.find("8-bit values, as colour pictures do") != std::string::npos, c.said == kColour8Bit) << err;
    EXPECT_EQ(err.find("intent code names vectors") != std::string::npos, c.said == kColourIntent) << err;
    EXPECT_EQ(err.find("its file does not tell which") != std::string::npos, c.said == kEither) << err;
    // Either way out: one channel, or the slab's slice axis named.
    EXPECT_NE(err.find("make the picture one channel first"), std::string::npos) << err;
    EXPECT_NE(err.find("set_dim_info(slice=" + std::to_string(c.info.iSize[0] == channels ? 0 : 2) + ")"),
              std::string::npos)
        << err;
  }
}
