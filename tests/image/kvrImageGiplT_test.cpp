/*
 * Exercises the GIPL reader and writer of kvrImageGiplT, together with its reading of Analyze 7.5
 * and NIfTI-1 pairs, by building files byte by byte, opening or saving them, and comparing sizes,
 * spacings, world placement, pixels and the exact warning or error lines captured from stderr.
 * Put, Pixels, GiplBytes and AnalyzeBytes lay headers out at fixed byte offsets in a chosen byte
 * order. MakeImage and Geometry give written images a rotated, offset grid, plus sentinel orient
 * and flag values. Python, run through RunPython, decodes written files with struct and builds a
 * NIfTI-1 pair with nibabel as an independent reference. Parameterised suites run one body over
 * tables of layouts, round trips, malformed files and refused saves.
 */
#include "kvrImageGiplT.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "kvrImageFileTestUtils.h"
#include "kvrImageIO.h"

using kvrtest::ScratchDir;

namespace {

// Byte order of the machine, read once; Put compares it with the order asked for to decide whether
// to swap.
const bool kLittle = kvr::IsLittleEndianMachine();

// Stores v at byte `off` of b in the byte order asked for, swapping exactly when that order
// differs from the machine's. On a little-endian machine the uint16 300 (0x012C) with bigEndian
// true lands as 0x01 then 0x2C. b must already hold off + sizeof(V) bytes, since memcpy does not
// grow the vector.
template <class V>
void Put(std::vector<unsigned char>& b, std::size_t off, V v, bool bigEndian) {
  // bigEndian == kLittle holds for big-endian asked on a little-endian machine and for
  // little-endian asked on a big-endian one; one-byte values have no order to change.
  if (bigEndian == kLittle && sizeof(V) > 1) kvr::SwapBytes(&v, sizeof(V));
  std::memcpy(b.data() + off, &v, sizeof(V));
}

// Packs the values back to back, value i at byte i * sizeof(V); the buffer is sized first so that
// each Put writes inside it.
template <class V>
std::vector<unsigned char> Pixels(std::initializer_list<V> values, bool bigEndian) {
  std::vector<unsigned char> out(values.size() * sizeof(V));
  std::size_t i = 0;
  for (V v : values) Put(out, sizeof(V) * i++, v, bigEndian);
  return out;
}

// GIPL header fields as the tests set them: by default one voxel of code 15 (the code the tests
// pair with short images) and no orientation. GiplBytes writes each field at its own offset, so
// the member order and padding here do not shape the file.
struct GiplHeader {
  // Voxel counts per axis, 16 bits each, so 65535 is the largest size a file can announce.
  std::uint16_t size[4] = {1, 1, 1, 1};
  std::uint16_t code = 15;
  float spacing[4] = {1, 1, 1, 1};
  // In the tables here, an all-zero matrix gives orientation method 1. Eight leading entries with
  // the last four zero hold two axis directions placed by the origin field (method 2). Otherwise
  // the twelve are read row by row as a 3 x 4 grid-to-world matrix with the translation in entries
  // 3, 7 and 11 (method 3).
  float m[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Carried through unchanged: 7 from MakeImage, -3 in a crafted file; the tests give it no other
  // meaning.
  std::int16_t orient = 0;
  // Four doubles at byte 204. With two axis directions the reader takes the first three as the
  // centre voxel's position, and the fourth holds the time of frame 0 in round trips. Beside a
  // zero matrix the field is not used and a warning says so; beside a full matrix a position other
  // than the matrix's centre voxel, such as (1, 2, 3), is warned about.
  double origin[4] = {0, 0, 0, 0};
  // The extension flag; sentinels 1234 and 99 must come back unchanged.
  std::int32_t flag = 0;
  // One of the two magic numbers the reader accepts in
  // BothByteOrdersAndBothMagicNumbersReadTheSame; WrongMagic replaces it.
  std::uint32_t magic = 719555000u;
};

// Serialises g into the 256-byte GIPL header, each field at its fixed offset (sizes 0, code 8,
// spacings 10, matrix 106, orient 186, origin 204, flag 244, magic 252), in the chosen byte order.
// Every other byte stays zero, including the eight floats from 154 and the min and max doubles at
// 188 that CheckLayout reads from written files. Pixel bytes are appended unchanged, so the caller
// must already have put them in the same byte order.
std::vector<unsigned char> GiplBytes(const GiplHeader& g, bool bigEndian, const std::vector<unsigned char>& pixels) {
  std::vector<unsigned char> b(256, 0);
  for (int i = 0; i < 4; ++i) Put(b, 2 * i, g.size[i], bigEndian);
  Put(b, 8, g.code, bigEndian);
  for (int i = 0; i < 4; ++i) Put(b, 10 + 4 * i, g.spacing[i], bigEndian);
  for (int i = 0; i < 12; ++i) Put(b, 106 + 4 * i, g.m[i], bigEndian);
  Put(b, 186, g.orient, bigEndian);
  for (int i = 0; i < 4; ++i) Put(b, 204 + 8 * i, g.origin[i], bigEndian);
  Put(b, 244, g.flag, bigEndian);
  Put(b, 252, g.magic, bigEndian);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// A 3-D geometry with rotation and offset; flip gives a negative determinant.
kvrImageInfo Geometry(bool flip) {
  // The rotation is given as quaternion parts b, c and d, with fQf carrying the sign that flip
  // makes negative, and fQx to fQz as the offset; all are set before UpdateOrientationInfo(-2) is
  // called.
  kvrImageInfo info;
  info.fQb = 0.2f;
  info.fQc = 0.1f;
  info.fQd = -0.3f;
  info.fQf = flip ? -1.0f : 1.0f;
  info.fQx = -12.0f;
  info.fQy = 4.0f;
  info.fQz = 30.0f;
  info.UpdateOrientationInfo(-2);
  info.fOrigin[3] = 1.5f;  // the time of frame 0
  return info;
}

// Makes a T image of `size` on Geometry's grid, with voxel sizes 1.25, 2 and 3.5 mm and 0.5 per
// frame, and fills it with a fixed, type-dependent pattern. It also sets orient 7 and extension
// flag 1234, so the layout and round-trip checks can find those fields in the file.
template <class T>
void MakeImage(kvrImageDataT<T>& img, const int* size, bool flip) {
  const float spacing[4] = {1.25f, 2.0f, 3.5f, 0.5f};
  const kvrImageInfo g = Geometry(flip);
  // Dimension from the sizes: 4 with more than one frame, else 3 with more than one slice, else 2.
  // So {3, 4, 2, 5} gives 4 and {6, 5, 1, 1} gives 2.
  const int dim = size[3] > 1 ? 4 : (size[2] > 1 ? 3 : 2);
  ASSERT_TRUE(img.NewImage(dim, size, spacing, &g));
  // Short pixels run (i * 97) % 2001 - 1000, from -1000 to 1000 (voxel 11: 1067 - 1000 = 67).
  // Float pixels run i * 0.25 - 3, so voxel 0 is -3 and voxel 12 is 0. Both are exact in their
  // type, which lets saved and read pixels be compared with ==.
  for (std::int64_t i = 0; i < img.GetNumberOfPixels(); ++i)
    img.SetImageData(static_cast<int>(i), static_cast<T>(std::is_same<T, short>::value ? (i * 97) % 2001 - 1000
                                                                                        : i * 0.25 - 3.0));
  img.SetImageOrient(7);
  img.SetExtensionFlag(1234);
}

// ---------------------------------------------------------------------------
// The sample written by another program.

TEST(GiplSample, FileOfAnotherWriterHoldsTheHeadImage) {
  // Reads a GIPL sample written by another program and checks it against the NIfTI-1 copy of the
  // same head: same sizes, spacings and pixels. Voxel 0 sits at the world origin because the
  // file's matrix is all zero.
  kvrImageDataT<short> gipl, nifti;
  const std::string name = std::string(KVR_DATA_DIR) + "/formats/t1_from_other_writer.gipl";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(kvr::OpenImage<short>(&gipl, name));
  // Its writer put voxel 0's position (LPS) in the origin field beside an
  // all-zero matrix: the field is not used, and a line says so.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: " + name +
                ": the origin field (0, 254, 0) is not used: the orientation matrix is all zero, which places voxel 0 "
                "at the world origin with the axes along x, y and z (ITK's GIPL writer stores voxel 0's position in "
                "LPS there; this reader takes the field as the centre voxel's position, and only with an "
                "orientation)\n");
  // The reference image, opened through OpenImageSafe.
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&nifti, std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz"));
  const kvrImageInfo* g = gipl.GetImageInfo();
  EXPECT_EQ(g->iDimension, 3);
  EXPECT_EQ(g->strFileType, "gipl");
  EXPECT_EQ(g->usDataType, 15);
  // Method 1 is what the reader records for an all-zero matrix, as in the
  // zero_matrix_ignores_origin case below.
  EXPECT_EQ(g->iOrientationMethod, 1);
  const int size[4] = {128, 128, 62, 1};
  const float spacing[3] = {2, 2, 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g->iSize[i], size[i]);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(g->fSpacing[i], spacing[i]);
  float p[4] = {0, 0, 0, 0};
  gipl.ImageToWorld(p);  // axis-aligned, voxel 0 at the world origin
  EXPECT_FLOAT_EQ(p[0], 0);
  EXPECT_FLOAT_EQ(p[1], 0);
  EXPECT_FLOAT_EQ(p[2], 0);
  ASSERT_EQ(gipl.GetNumberOfPixels(), nifti.GetNumberOfPixels());
  // Pixel by pixel in memory order, so any difference in row order would show here.
  EXPECT_TRUE(std::equal(gipl.GetImageData(), gipl.GetImageData() + gipl.GetNumberOfPixels(), nifti.GetImageData()));
  EXPECT_EQ(gipl.GetPixelGreyscaleMax(), 255);
}

// ---------------------------------------------------------------------------
// Header layout of written files, decoded by Python's struct module.

struct LayoutCase {
  bool isFloat;
  bool flip;
};

// One test body over pixel type and determinant sign.
class GiplLayout : public ::testing::TestWithParam<LayoutCase> {};

// Saves a 5 x 4 x 3 image of T, then decodes the written file with Python's struct module, apart
// from this library's reader, to check the header fields at their offsets and every pixel. Each
// field is printed on its own "label:" line and read back with ValuesAfter, so a field at a wrong
// offset or in the wrong byte order shows up as a wrong value.
template <class T>
void CheckLayout(bool flip) {
  ScratchDir dir;
  const int size[4] = {5, 4, 3, 1};
  kvrImageDataT<T> img;
  MakeImage(img, size, flip);
  // GIPL code 15 for short and 64 for float, the same pair the round trips and type tables use.
  const unsigned short code = std::is_same<T, short>::value ? 15 : 64;
  const std::string name = dir.File("layout.gipl");
  ASSERT_TRUE(kvr::SaveImage<T>(&img, code, name));

  // struct's letters for an int16 ('h') and a float32 ('f') pixel, read big-endian under the '>'
  // prefix.
  const char* pixelFormat = std::is_same<T, short>::value ? "h" : "f";
  // Every format begins with '>', so the file is read as big-endian on any machine. Floats are
  // printed with repr so no digits are lost before the exact comparisons, and the pixel count
  // comes from the file's own sizes.
  const std::string script =
      "import struct\n"
      "b = open('" + name + "', 'rb').read()\n"
      "print('length:', len(b))\n"
      "print('sizes:', *struct.unpack_from('>4H', b, 0))\n"
      "print('code:', *struct.unpack_from('>H', b, 8))\n"
      "print('spacing:', *[repr(v) for v in struct.unpack_from('>4f', b, 10)])\n"
      "print('matrix:', *[repr(v) for v in struct.unpack_from('>12f', b, 106)])\n"
      "print('rest:', *struct.unpack_from('>8f', b, 154))\n"
      "print('orient:', *struct.unpack_from('>h', b, 186))\n"
      "print('minmax:', *[repr(v) for v in struct.unpack_from('>2d', b, 188)])\n"
      "print('origin:', *[repr(v) for v in struct.unpack_from('>4d', b, 204)])\n"
      "print('flag:', *struct.unpack_from('>i', b, 244))\n"
      "print('magic:', *struct.unpack_from('>I', b, 252))\n"
      "print('magicbytes:', b[252:256].hex())\n"
      "n = struct.unpack_from('>4H', b, 0)\n"
      "print('pixels:', *[repr(v) for v in struct.unpack_from('>%d" + std::string(pixelFormat) +
      "' % (n[0]*n[1]*n[2]*n[3]), b, 256)])\n";
  bool ok = false;
  const std::string out = kvrtest::RunPython(dir.path(), script, ok);
  ASSERT_TRUE(ok);

  // Header plus pixels: 60 voxels give 256 + 120 = 376 bytes for short and 256 + 240 = 496 for
  // float.
  const std::int64_t n = img.GetNumberOfPixels();
  EXPECT_EQ(kvrtest::ValuesAfter(out, "length"), (std::vector<double>{256.0 + n * sizeof(T)}));
  EXPECT_EQ(kvrtest::ValuesAfter(out, "sizes"), (std::vector<double>{5, 4, 3, 1}));
  EXPECT_EQ(kvrtest::ValuesAfter(out, "code"), (std::vector<double>{static_cast<double>(code)}));
  // The fourth spacing reads 1.0, not the 0.5 per frame that MakeImage passes, as the image has a
  // single frame.
  EXPECT_EQ(kvrtest::ValuesAfter(out, "spacing"), (std::vector<double>{1.25, 2.0, 3.5, 1.0}));
  const kvrImageInfo* info = img.GetImageInfo();
  const auto& R = info->fOrientationRotation;
  const auto& G = info->fImageToWorldMatrix;
  // With a positive determinant the expected matrix is the first two rotation columns (the
  // directions of grid x and y), each followed by 0, then four zeros. With a negative one it is
  // the full 3 x 4 grid-to-world matrix, row by row. CheckRoundTrip sees these read back as
  // orientation methods 2 and 3.
  std::vector<double> m;
  if (!flip)
    m = {R[0][0], R[1][0], R[2][0], 0, R[0][1], R[1][1], R[2][1], 0, 0, 0, 0, 0};
  else
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) m.push_back(G[r][c]);
  const std::vector<double> written = kvrtest::ValuesAfter(out, "matrix");
  ASSERT_EQ(written.size(), 12u);
  // Compared as floats, since the file stores the matrix in single precision.
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(static_cast<float>(written[i]), static_cast<float>(m[i])) << i;
  // The eight floats between the matrix and orient are written as zeros.
  EXPECT_EQ(kvrtest::ValuesAfter(out, "rest"), std::vector<double>(8, 0.0));
  EXPECT_EQ(kvrtest::ValuesAfter(out, "orient"), (std::vector<double>{7}));
  // The pixel minimum and maximum, as doubles at byte 188.
  EXPECT_EQ(kvrtest::ValuesAfter(out, "minmax"),
            (std::vector<double>{static_cast<double>(img.GetPixelGreyscaleMin()),
                                 static_cast<double>(img.GetPixelGreyscaleMax())}));
  const std::vector<double> origin = kvrtest::ValuesAfter(out, "origin");
  ASSERT_EQ(origin.size(), 4u);
  // Compared exactly, including the fourth entry, 1.5, the time of frame 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(origin[i], static_cast<double>(info->fOrigin[i])) << i;
  EXPECT_EQ(kvrtest::ValuesAfter(out, "flag"), (std::vector<double>{1234}));
  EXPECT_EQ(kvrtest::ValuesAfter(out, "magic"), (std::vector<double>{719555000}));
  // The raw magic bytes as hex, which checks their byte order apart from struct's unpacking.
  EXPECT_EQ(kvrtest::WordAfter(out, "magicbytes"), "2ae389b8");
  const std::vector<double> pixels = kvrtest::ValuesAfter(out, "pixels");
  ASSERT_EQ(static_cast<std::int64_t>(pixels.size()), n);
  // ASSERT stops at the first differing pixel, which keeps a failure's output short.
  for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(pixels[i], static_cast<double>(img.GetImageData()[i])) << i;
}

// Dispatches to the typed check, since the parameter holds only a flag for the pixel type.
TEST_P(GiplLayout, HeaderIsBigEndianAtTheFixedOffsets) {
  if (GetParam().isFloat)
    CheckLayout<float>(GetParam().flip);
  else
    CheckLayout<short>(GetParam().flip);
}

// The four combinations of pixel type and determinant sign, named for example
// "short_negative_determinant".
INSTANTIATE_TEST_SUITE_P(Layouts, GiplLayout,
                         ::testing::Values(LayoutCase{false, false}, LayoutCase{false, true}, LayoutCase{true, false},
                                           LayoutCase{true, true}),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) {
                           return std::string(i.param.isFloat ? "float" : "short") +
                                  (i.param.flip ? "_negative_determinant" : "_positive_determinant");
                         });

// ---------------------------------------------------------------------------
// Round trips.

struct RoundTripCase {
  bool isFloat;
  bool flip;
  int size[4];
};

class GiplRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Saves and reopens an image of the case's type and size, then checks that the header fields,
// sentinels, geometry and pixels come back. The orientation method is 3 for a negative determinant
// (full matrix) and 2 otherwise.
template <class T>
void CheckRoundTrip(const RoundTripCase& c) {
  ScratchDir dir;
  kvrImageDataT<T> img;
  MakeImage(img, c.size, c.flip);
  const std::string name = dir.File("rt.gipl");
  ASSERT_TRUE(kvr::SaveImage<T>(&img, std::is_same<T, short>::value ? 15 : 64, name));
  kvrImageDataT<T> back;
  ASSERT_TRUE(kvr::OpenImage<T>(&back, name));
  const kvrImageInfo* a = img.GetImageInfo();
  const kvrImageInfo* b = back.GetImageInfo();
  // {6, 5, 1, 1} is made 2-D by MakeImage but is read back as 3-D.
  EXPECT_EQ(b->iDimension, c.size[3] > 1 ? 4 : 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b->iSize[i], c.size[i]);
  for (int i = 0; i < b->iDimension; ++i) EXPECT_FLOAT_EQ(b->fSpacing[i], a->fSpacing[i]);
  EXPECT_EQ(b->usDataType, a->usDataType);
  EXPECT_EQ(b->iOrientationMethod, c.flip ? 3 : 2);
  EXPECT_EQ(back.GetImageOrient(), 7);
  EXPECT_EQ(back.GetExtensionFlag(), 1234);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(b->fImageToWorldMatrix[r][k], a->fImageToWorldMatrix[r][k], 1e-4) << r << "," << k;
  // A single slice keeps its z position, every image the time of its first frame.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(b->fOrigin[i], a->fOrigin[i], 1e-4) << i;
  // Maps all 16 outer corners of the 4-D voxel box through both images. Bit i of `corner` picks
  // the high end (size - 0.5) or the low end (-0.5) of axis i, so corner 5 of a 6 x 5 x 4 x 1 grid
  // is (5.5, -0.5, 3.5, -0.5). Matching corners catch spacing, axis or offset differences that a
  // single voxel could miss.
  for (int corner = 0; corner < 16; ++corner) {
    float p[4], q[4];
    for (int i = 0; i < 4; ++i) p[i] = q[i] = (corner >> i & 1) ? c.size[i] - 0.5f : -0.5f;
    img.ImageToWorld(p);
    back.ImageToWorld(q);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], q[i], 1e-4) << "corner " << corner << " axis " << i;
  }
  ASSERT_EQ(back.GetNumberOfPixels(), img.GetNumberOfPixels());
  EXPECT_TRUE(std::equal(img.GetImageData(), img.GetImageData() + img.GetNumberOfPixels(), back.GetImageData()));
}

TEST_P(GiplRoundTrip, ReadsBackWhatWasWritten) {
  if (GetParam().isFloat)
    CheckRoundTrip<float>(GetParam());
  else
    CheckRoundTrip<short>(GetParam());
}

// 3-D images of each type and sign, a 4-D float image with a negative determinant, and a 2-D image
// of each type; names end in _2d, _3d or _4d.
INSTANTIATE_TEST_SUITE_P(Trips, GiplRoundTrip,
                         ::testing::ValuesIn(std::vector<RoundTripCase>{RoundTripCase{false, false, {6, 5, 4, 1}},
                                           RoundTripCase{false, true, {6, 5, 4, 1}},
                                           RoundTripCase{true, false, {6, 5, 4, 1}},
                                           RoundTripCase{true, true, {3, 4, 2, 5}},
                                           RoundTripCase{false, false, {6, 5, 1, 1}},
                                           RoundTripCase{true, true, {6, 5, 1, 1}}}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) {
                           return std::string(i.param.isFloat ? "float" : "short") +
                                  (i.param.flip ? "_negative_determinant" : "_positive_determinant") +
                                  (i.param.size[3] > 1 ? "_4d" : (i.param.size[2] > 1 ? "_3d" : "_2d"));
                         });

// ---------------------------------------------------------------------------
// Reading crafted files.

TEST(GiplReader, BothByteOrdersAndBothMagicNumbersReadTheSame) {
  // Writes one 3 x 2 image four times, little- and big-endian, each with both magic numbers. All
  // four must give the same spacing, orient, flag and pixels, -32768 included.
  ScratchDir dir;
  GiplHeader g;
  g.size[0] = 3;
  g.size[1] = 2;
  g.spacing[0] = 0.5f;
  g.orient = -3;
  g.flag = 99;
  std::vector<std::vector<short>> results;
  for (bool big : {false, true}) {
    // The file name carries the byte order and the magic, for example "b719555000.gipl", so no two
    // files collide.
    for (std::uint32_t magic : {719555000u, 4026526128u}) {
      g.magic = magic;
      const std::string name = dir.File(std::string(big ? "b" : "l") + std::to_string(magic) + ".gipl");
      kvrtest::WriteBytes(name, GiplBytes(g, big, Pixels<std::int16_t>({1, -2, 300, 4, 5, -32768}, big)));
      kvrImageDataT<short> img;
      ASSERT_TRUE(kvr::OpenImage<short>(&img, name)) << name;
      EXPECT_FLOAT_EQ(img.GetImageInfo()->fSpacing[0], 0.5f);
      EXPECT_EQ(img.GetImageOrient(), -3);
      EXPECT_EQ(img.GetExtensionFlag(), 99);
      results.emplace_back(img.GetImageData(), img.GetImageData() + img.GetNumberOfPixels());
    }
  }
  for (const auto& r : results) EXPECT_EQ(r, (std::vector<short>{1, -2, 300, 4, 5, -32768}));
}

// Table of crafted big-endian headers. Each gives the orientation method, dimension, sizes, first
// three spacings, world position of voxel 0 and the exact warning the reader must print;
// ReadHeader alone must agree on the method and sizes.
TEST(GiplReader, HeaderFieldsMapToTheRecord) {
  ScratchDir dir;
  struct Case {
    const char* label;
    GiplHeader g;
    int method;
    int dimension;
    int size[4];
    float spacing[3];
    float world0[3];  // world position of voxel 0
    const char* warning = "";  // after "warning: NAME: "; "" for no line
    std::vector<float> worldLast = {};  // of the last voxel, when given
  };
  std::vector<Case> cases;
  {
    // An all-zero matrix puts voxel 0 at the world origin whatever the origin field holds, and the
    // reader warns that the field is unused.
    Case c{"zero_matrix_ignores_origin", {}, 1, 3, {4, 3, 2, 1}, {1, 2, 1}, {0, 0, 0},
           "the origin field (5, 6, 7) is not used: the orientation matrix is all zero, which places voxel 0 at the "
           "world origin with the axes along x, y and z (ITK's GIPL writer stores voxel 0's position in LPS there; "
           "this reader takes the field as the centre voxel's position, and only with an orientation)\n"};
    c.g.size[0] = 4; c.g.size[1] = 3; c.g.size[2] = 2;
    c.g.spacing[1] = 2;
    c.g.origin[0] = 5; c.g.origin[1] = 6; c.g.origin[2] = 7;
    cases.push_back(c);
  }
  {
    // A single slice still gives a 3-D record.
    Case c{"single_slice_is_3d", {}, 1, 3, {4, 3, 1, 1}, {1, 1, 1}, {0, 0, 0}};
    c.g.size[0] = 4; c.g.size[1] = 3; c.g.size[2] = 1; c.g.size[3] = 1;
    cases.push_back(c);
  }
  {
    // A pixel size of 0 gives none: 1 mm, said.
    Case c{"zero_size_and_bad_spacing", {}, 1, 3, {1, 3, 2, 1}, {2, 1, 2}, {0, 0, 0},
           "pixel size 2 is 0 (no voxel size given): 1 mm is used along axis 2\n"};
    c.g.size[0] = 0; c.g.size[1] = 3; c.g.size[2] = 2;
    c.g.spacing[0] = 2; c.g.spacing[1] = 0; c.g.spacing[2] = 2;
    cases.push_back(c);
  }
  {
    // Columns a = +y, b = -x: the grid is centred on the origin field.
    Case c{"rotation_about_origin", {}, 2, 3, {3, 3, 3, 1}, {1, 1, 1}, {11, 19, 29}};
    c.g.size[0] = 3; c.g.size[1] = 3; c.g.size[2] = 3;
    const float m[12] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(c.g.m, m, sizeof(m));
    c.g.origin[0] = 10; c.g.origin[1] = 20; c.g.origin[2] = 30;
    cases.push_back(c);
  }
  {
    // The rows of a full matrix that mirrors x. Voxel 0 is at its translation (7, 8, 9). The
    // centre voxel, index 0.5 on each axis of a 2 x 2 x 2 grid, is at (7 - 0.5, 8 + 0.5, 9 + 0.5)
    // = (6.5, 8.5, 9.5).
    Case c{"full_matrix", {}, 3, 3, {2, 2, 2, 1}, {1, 1, 1}, {7, 8, 9}};
    c.g.size[0] = 2; c.g.size[1] = 2; c.g.size[2] = 2;
    const float m[12] = {-1, 0, 0, 7, 0, 1, 0, 8, 0, 0, 1, 9};
    std::memcpy(c.g.m, m, sizeof(m));
    cases.push_back(c);
    // The origin field at the centre voxel, as this library's writer stores
    // it beside a full matrix, says nothing new; elsewhere it is not used.
    Case centred = c;
    centred.label = "full_matrix_origin_at_its_centre";
    centred.g.origin[0] = 6.5; centred.g.origin[1] = 8.5; centred.g.origin[2] = 9.5;
    cases.push_back(centred);
    Case away = c;
    away.label = "full_matrix_origin_elsewhere";
    away.g.origin[0] = 1; away.g.origin[1] = 2; away.g.origin[2] = 3;
    // The warning names where the matrix puts the centre voxel, (6.5, 8.5, 9.5), rather than using
    // the field.
    away.warning = "the origin field (1, 2, 3) is not used: the orientation matrix places the centre voxel at (6.5, 8.5, 9.5)\n";
    cases.push_back(away);
  }
  {
    // One slice, rotated about its centre at z = 7: the slice keeps its z.
    Case c{"single_slice_rotation_keeps_its_z", {}, 2, 3, {3, 3, 1, 1}, {1, 1, 1}, {11, 19, 7}};
    c.g.size[0] = 3; c.g.size[1] = 3; c.g.size[2] = 1;
    const float m[12] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(c.g.m, m, sizeof(m));
    c.g.origin[0] = 10; c.g.origin[1] = 20; c.g.origin[2] = 7;
    cases.push_back(c);
  }
  {
    // Axes (1, 0.2, 0) and (0.2, 1, 0): the nearest rotation is the identity,
    // the spacings the axes' lengths, voxel 0 kept.
    const float l = std::sqrt(1.04f);
    // With the identity as rotation and spacings l, l and 1, the last voxel (1, 1, 1) lands at (7
    // + l, 8 + l, 10); the matrix itself would put it at (8.2, 9.2, 10).
    Case c{"sheared_full_matrix", {}, 3, 3, {2, 2, 2, 1}, {l, l, 1}, {7, 8, 9},
            "the orientation matrix has a shear (axes not at right angles); it is read as its nearest rotation and "
            "spacings, which places voxel corners up to 0.382 mm from where the matrix puts them\n",
            {7 + l, 8 + l, 10}};
    c.g.size[0] = 2; c.g.size[1] = 2; c.g.size[2] = 2;
    const float m[12] = {1, 0.2f, 0, 7, 0.2f, 1, 0, 8, 0, 0, 1, 9};
    std::memcpy(c.g.m, m, sizeof(m));
    cases.push_back(c);
  }
  // For each case the file is written big-endian with zero pixels and opened with stderr captured
  // for the exact warning check. Voxel 0 and, when given, the last voxel are then placed within
  // 1e-5 mm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = dir.File(std::string(c.label) + ".gipl");
    const int n = c.size[0] * c.size[1] * c.size[2] * c.size[3];
    // n comes from the expected sizes, so the zero_size case gets 1 x 3 x 2 = 6 voxels, 12 bytes,
    // as if its size 0 were already 1.
    kvrtest::WriteBytes(name, GiplBytes(c.g, true, std::vector<unsigned char>(2 * n, 0)));
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImage<short>(&img, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), *c.warning ? "warning: " + name + ": " + c.warning : "");
    const kvrImageInfo* info = img.GetImageInfo();
    EXPECT_EQ(info->iOrientationMethod, c.method);
    EXPECT_EQ(info->iDimension, c.dimension);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info->iSize[i], c.size[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info->fSpacing[i], c.spacing[i]) << i;
    float p[4] = {0, 0, 0, 0};
    img.ImageToWorld(p);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.world0[i], 1e-5) << i;
    if (!c.worldLast.empty()) {
      float q[4] = {c.size[0] - 1.0f, c.size[1] - 1.0f, c.size[2] - 1.0f, 0};
      img.ImageToWorld(q);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(q[i], c.worldLast[i], 1e-5) << i;
    }
    kvrImageInfo header;
    ::testing::internal::CaptureStderr();
    // ReadHeader's stderr is captured and thrown away; only its method and sizes are compared.
    ASSERT_TRUE(kvrImageGiplT<short>::ReadHeader(header, name, false));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(header.iOrientationMethod, c.method);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(header.iSize[i], c.size[i]) << i;
  }
}

// A stored type: its GIPL code, a builder of its two pixels, the values the reader must give
// (empty when refused) and the text a refusal must contain.
struct TypeCase {
  const char* label;
  std::uint16_t code;
  // Makes the case's two pixels in the byte order asked for.
  std::vector<unsigned char> (*pixels)(bool big);
  std::vector<double> expected;  // the values read (empty: refused), within half a step of a rescale
  const char* message;
};

// Two voxels per type, chosen beyond what a signed 16-bit pixel holds (40000, 123456789,
// 4000000000) or at the ends of a byte type's range.
std::vector<unsigned char> U16(bool big) { return Pixels<std::uint16_t>({40000, 5}, big); }
std::vector<unsigned char> I32(bool big) { return Pixels<std::int32_t>({-7, 123456789}, big); }
std::vector<unsigned char> U32(bool big) { return Pixels<std::uint32_t>({4000000000u, 3}, big); }
std::vector<unsigned char> F32(bool big) { return Pixels<float>({1.5f, -2.0f}, big); }
std::vector<unsigned char> I16(bool big) { return Pixels<std::int16_t>({1, 2}, big); }
std::vector<unsigned char> U8(bool big) { return Pixels<std::uint8_t>({255, 2}, big); }
std::vector<unsigned char> I8(bool big) { return Pixels<std::int8_t>({-128, 127}, big); }

// For each case, writes a two-voxel big-endian file with the case's code and opens it with the T
// reader. A refused case must fail with its message and leave the image empty. An accepted one
// must give each expected value exactly through PixelToValue, print nothing and report no
// stored-value loss.
template <class T>
void CheckTypes(const std::vector<TypeCase>& cases) {
  ScratchDir dir;
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    GiplHeader g;
    g.size[0] = 2;
    g.code = c.code;
    const std::string name = dir.File(std::string(c.label) + ".gipl");
    kvrtest::WriteBytes(name, GiplBytes(g, true, c.pixels(true)));
    kvrImageDataT<T> img;
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::OpenImage<T>(&img, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.expected.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_TRUE(img.IsEmpty());
    } else {
      ASSERT_TRUE(ok) << err;
      ASSERT_EQ(img.GetNumberOfPixels(), 2);
      // 16-bit pixels hold values beyond their range exactly through a
      // rescale; nothing is lost, and nothing said.
      const kvrImageInfo* info = img.GetImageInfo();
      for (int i = 0; i < 2; ++i) EXPECT_EQ(info->PixelToValue(img.GetImageData()[i]), c.expected[i]) << i;
      EXPECT_EQ(err, "");
      EXPECT_EQ(img.GetStoredValueLoss(), "");
    }
  }
}

TEST(GiplReader, StoredTypesConvertByValueOrAreRefused) {
  const char* unmatched = "failed because unmatched data type from image file and the gipltemplate reader !";
  // The 16-bit reader takes the 16-bit codes and both byte types; it refuses float and the unknown
  // code 99.
  CheckTypes<short>({{"u16_beyond_32767", 16, U16, {40000, 5}, ""},
                     {"i16", 15, I16, {1, 2}, ""},
                     {"f32_refused", 64, F32, {}, unmatched},
                     {"u8_by_value", 8, U8, {255, 2}, ""},
                     {"i8_by_value", 7, I8, {-128, 127}, ""},
                     {"unknown_code", 99, I16, {}, "failed because unrecoginised data type !"}});
  // The float reader takes 32-bit integers, float and bytes, and refuses int16. 123456789 becomes
  // 123456792, the nearest float, as floats are 8 apart between 2^26 and 2^27. 4000000000 is a
  // multiple of 256, their spacing between 2^31 and 2^32, so it stays exact.
  CheckTypes<float>({{"i32_by_value", 32, I32, {-7, 123456792.0}, ""},
                     {"u32_by_value", 31, U32, {4000000000.0, 3}, ""},
                     {"f32", 64, F32, {1.5, -2}, ""},
                     {"u8_by_value", 8, U8, {255, 2}, ""},
                     {"i16_refused", 15, I16, {}, unmatched}});
}

// A malformed GIPL file and, when tail is set, its exact error line; without one the test looks
// only for "error: ".
struct BadGipl {
  const char* label;
  std::vector<unsigned char> (*make)();
  const char* tail = nullptr;  // the error line after "error: Open Image:NAME"
};

std::vector<unsigned char> Empty() { return {}; }
// A valid two-voxel file cut to 100 of its 256 header bytes.
std::vector<unsigned char> ShortHeader() {
  GiplHeader g;
  g.size[0] = 2;
  auto b = GiplBytes(g, true, I16(true));
  b.resize(100);
  return b;
}
// 10 x 10 16-bit voxels need 200 pixel bytes, but only 150 follow the header.
std::vector<unsigned char> TruncatedPixels() {
  GiplHeader g;
  g.size[0] = 10;
  g.size[1] = 10;
  return GiplBytes(g, true, std::vector<unsigned char>(150, 1));
}
// 65535^4 voxels, about 1.8e19, beyond the range of a signed 64-bit count.
std::vector<unsigned char> OverflowingSizes() {
  GiplHeader g;
  for (auto& s : g.size) s = 65535;
  return GiplBytes(g, true, I16(true));
}
// 65535 x 65535 = 4294836225 voxels, beyond a 32-bit int's 2147483647.
std::vector<unsigned char> CountBeyondInt() {
  GiplHeader g;
  g.size[0] = g.size[1] = 65535;
  return GiplBytes(g, true, I16(true));
}
// 40000 x 40000 = 1.6e9 voxels, 3.2e9 bytes announced, with only 4 present.
std::vector<unsigned char> HugeAnnounced() {
  GiplHeader g;
  g.size[0] = g.size[1] = 40000;
  return GiplBytes(g, true, I16(true));
}
// A magic number the reader does not accept.
std::vector<unsigned char> WrongMagic() {
  GiplHeader g;
  g.magic = 12345;
  return GiplBytes(g, true, I16(true));
}
// A NaN pixel size on a two-voxel image.
std::vector<unsigned char> NanSpacing() {
  GiplHeader g;
  g.size[0] = 2;
  g.spacing[0] = std::numeric_limits<float>::quiet_NaN();
  return GiplBytes(g, true, I16(true));
}
// Pixel sizes that place no voxels: negative, and below a nanometre.
std::vector<unsigned char> SpacingOf(float value) {
  GiplHeader g;
  g.size[0] = 2;
  g.spacing[0] = value;
  return GiplBytes(g, true, I16(true));
}
std::vector<unsigned char> NegativeSpacing() { return SpacingOf(-2.0f); }
std::vector<unsigned char> TinySpacing() { return SpacingOf(1e-30f); }
// An infinite first matrix entry.
std::vector<unsigned char> InfiniteMatrix() {
  GiplHeader g;
  g.size[0] = 2;
  g.m[0] = std::numeric_limits<float>::infinity();
  return GiplBytes(g, true, I16(true));
}

// A 2 x 2 x 2 image whose orientation matrix is m.
std::vector<unsigned char> WithMatrix(const std::vector<float>& m) {
  GiplHeader g;
  g.size[0] = g.size[1] = g.size[2] = 2;
  for (int i = 0; i < 12; ++i) g.m[i] = m[static_cast<std::size_t>(i)];
  return GiplBytes(g, true, std::vector<unsigned char>(16, 0));
}
// Read as a full matrix whose first two columns, (1, 1, 0) and (2, 2, 0), are parallel.
std::vector<unsigned char> ParallelAxes() { return WithMatrix({1, 2, 0, 5, 1, 2, 0, 6, 0, 0, 1, 7}); }
// A full matrix whose second column is zero.
std::vector<unsigned char> ZeroAxis() { return WithMatrix({1, 0, 0, 5, 0, 0, 0, 6, 0, 0, 1, 7}); }
// Two-axis form with a = (0, 1, 0) and b = (0, 2, 0), which are parallel.
std::vector<unsigned char> ParallelRotationColumns() { return WithMatrix({0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}); }
// Two-axis form with a zero first direction.
std::vector<unsigned char> ZeroRotationColumn() { return WithMatrix({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}); }
// 1e-40 is below the smallest normal float, about 1.18e-38.
std::vector<unsigned char> SubnormalSpacing() {
  GiplHeader g;
  g.size[0] = g.size[1] = g.size[2] = 2;
  g.spacing[1] = 1e-40f;
  return GiplBytes(g, true, std::vector<unsigned char>(16, 0));
}
// A 4 x 4 x 4 image of 1 mm voxels placed `away` mm from the world origin
// on every axis: its centre voxel by the origin field, with an orientation
// of two axes, or voxel 0 by a full matrix.
std::vector<unsigned char> FarAway(double away, bool fullMatrix) {
  GiplHeader g;
  g.size[0] = g.size[1] = g.size[2] = 4;
  const std::vector<float> m = fullMatrix ? std::vector<float>{1, 0, 0, float(away), 0, 1, 0, float(away), 0, 0, 1,
                                                               float(away)}
                                          : std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) g.m[i] = m[static_cast<std::size_t>(i)];
  for (int i = 0; i < 3; ++i) g.origin[i] = fullMatrix ? 0.0 : away;
  return GiplBytes(g, true, std::vector<unsigned char>(128, 0));
}
// A 4 x 4 image of 1 mm pixels but for its first axis's, `size` mm, under
// no orientation or a full matrix.
std::vector<unsigned char> PixelSize(float size, bool fullMatrix) {
  GiplHeader g;
  g.size[0] = g.size[1] = 4;
  g.spacing[0] = size;
  if (fullMatrix) {
    const float m[12] = {size, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::copy(m, m + 12, g.m);
  }
  return GiplBytes(g, true, std::vector<unsigned char>(32, 0));
}
std::vector<unsigned char> PixelSize1e30() { return PixelSize(1e30f, false); }
std::vector<unsigned char> FullMatrixPixelSize1e30() { return PixelSize(1e30f, true); }
// The same line is expected from both forms of a 1e30 mm pixel size.
const char* const kPixelSize1e30 =
    " Failed because its voxel size of 1e+30 mm along axis 1 is beyond 1e+06 mm, the largest voxel size read\n";
std::vector<unsigned char> TwoAxesAt1e8() { return FarAway(1e8, false); }
std::vector<unsigned char> TwoAxesAt1e30() { return FarAway(1e30, false); }
std::vector<unsigned char> FullMatrixAt1e8() { return FarAway(1e8, true); }
std::vector<unsigned char> FullMatrixAt1e30() { return FarAway(1e30, true); }
const char* const kSingular =
    " Failed because its orientation matrix is singular (an axis of zero length or two parallel axes)\n";
// The stated precision is the float spacing at the corner distance: between 2^26 and 2^27, about
// 6.7e7 to 1.3e8, floats are 8 apart.
const char* const kFar1e8 =
    " Failed because its position (voxel corners up to 1e+08 mm from the origin) is too far from the origin for its "
    "voxel size of 1 mm: single precision places positions there only to within 8 mm\n";
// 1e30 lies between 2^99 and 2^100, where floats are 2^76, about 7.55579e22, apart.
const char* const kFar1e30 =
    " Failed because its position (voxel corners up to 1e+30 mm from the origin) is too far from the origin for its "
    "voxel size of 1 mm: single precision places positions there only to within 7.55579e+22 mm\n";

// One test body over the malformed files below.
class GiplMalformed : public ::testing::TestWithParam<BadGipl> {};

// Each file must be refused by both the 16-bit and the float reader with an error line, leaving
// the image empty. Where the exact line is known, ReadHeader must print that same line. The
// scratch directory must hold the same names afterwards, so no read leaves a file behind.
TEST_P(GiplMalformed, IsRefusedWithAnErrorLine) {
  ScratchDir dir;
  const std::string name = dir.File("bad.gipl");
  kvrtest::WriteBytes(name, GetParam().make());
  kvrImageDataT<short> s;
  kvrImageDataT<float> f;
  const std::set<std::string> before = dir.Names();
  const std::string line = GetParam().tail != nullptr ? "error: Open Image:" + name + GetParam().tail : "";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImage<short>(&s, name));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: "), std::string::npos) << err;
  if (!line.empty()) {
    EXPECT_EQ(err, line);
  }
  EXPECT_TRUE(s.IsEmpty());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImage<float>(&f, name));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: "), std::string::npos) << err;
  if (!line.empty()) {
    EXPECT_EQ(err, line);
  }
  EXPECT_TRUE(f.IsEmpty());
  if (!line.empty()) {
    kvrImageInfo info;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvrImageGiplT<short>::ReadHeader(info, name, false));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  }
  EXPECT_EQ(dir.Names(), before);
}

// Cases without a tail need only some error line; test names come from the labels.
INSTANTIATE_TEST_SUITE_P(Files, GiplMalformed,
                         ::testing::ValuesIn(std::vector<BadGipl>{BadGipl{"empty", Empty}, BadGipl{"short_header", ShortHeader},
                                           BadGipl{"truncated_pixels", TruncatedPixels},
                                           BadGipl{"overflowing_sizes", OverflowingSizes},
                                           BadGipl{"count_beyond_int", CountBeyondInt},
                                           BadGipl{"huge_announced", HugeAnnounced},
                                           BadGipl{"wrong_magic", WrongMagic}, BadGipl{"nan_spacing", NanSpacing},
                                           BadGipl{"infinite_matrix", InfiniteMatrix},
                                           BadGipl{"parallel_axes", ParallelAxes, kSingular},
                                           BadGipl{"zero_axis", ZeroAxis, kSingular},
                                           BadGipl{"parallel_rotation_columns", ParallelRotationColumns, kSingular},
                                           BadGipl{"zero_rotation_column", ZeroRotationColumn, kSingular},
                                           BadGipl{"subnormal_spacing", SubnormalSpacing,
                                                   " Failed because its pixel sizes or position give a grid beyond "
                                                   "single precision\n"},
                                           BadGipl{"two_axes_at_1e8", TwoAxesAt1e8, kFar1e8},
                                           BadGipl{"two_axes_at_1e30", TwoAxesAt1e30, kFar1e30},
                                           BadGipl{"negative_spacing", NegativeSpacing,
                                                   " Failed because pixel size 1 is -2, which gives no voxel size "
                                                   "along axis 1\n"},
                                           BadGipl{"spacing_1e_minus_30", TinySpacing,
                                                   " Failed because its voxel size of 1e-30 mm along axis 1 is below "
                                                   "1e-06 mm, the smallest voxel size read\n"},
                                           BadGipl{"full_matrix_at_1e8", FullMatrixAt1e8, kFar1e8},
                                           BadGipl{"full_matrix_at_1e30", FullMatrixAt1e30, kFar1e30},
                                           BadGipl{"pixel_size_1e30", PixelSize1e30, kPixelSize1e30},
                                           BadGipl{"full_matrix_pixel_size_1e30", FullMatrixPixelSize1e30,
                                                   kPixelSize1e30}}),
                         [](const ::testing::TestParamInfo<BadGipl>& i) { return std::string(i.param.label); });

// ReadHeader names a missing file, and OpenImage reports a file whose magic number it does not
// accept.
TEST(GiplReader, MissingFileAndWrongMagicMessages) {
  ScratchDir dir;
  kvrImageDataT<short> img;
  kvrImageInfo info;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvrImageGiplT<short>::ReadHeader(info, dir.File("none.gipl"), false));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: open file " + dir.File("none.gipl") + " failed!"),
            std::string::npos);
  kvrtest::WriteBytes(dir.File("m.gipl"), WrongMagic());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImage<short>(&img, dir.File("m.gipl")));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed due to wrong header -- magic"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Writing.

// GIPL has no rescale field: 16-bit pixels held through a rescale are
// written as the values they mean when those are whole numbers of the stored
// type, and the file is refused otherwise (an unusable rescale, slope 0, is
// none).
TEST(GiplWriter, WritesTheValuesOfRescaledPixelsOrRefuses) {
  // Each case sets two pixels and a rescale, saves as code 15, and either reads back the values
  // the rescale gives or expects a refusal that leaves no file.
  ScratchDir dir;
  struct Case {
    float slope, intercept;
    short pixels[2];
    bool written;
    short values[2];  // read back, when written
  };
  // Slope 2 and intercept 10 map 100 to 210 and -100 to -190, which fit int16, but map 32767 to
  // 65544, which does not. Slope 0.5 maps 3 to 1.5, not a whole number. Slope 0 leaves the pixels
  // as they are.
  const Case cases[] = {
      {1, 0, {32767, -32768}, true, {32767, -32768}},
      {0, 5, {32767, -32768}, true, {32767, -32768}},
      {2, 10, {100, -100}, true, {210, -190}},
      {2, 10, {32767, 0}, false, {}},
      {0.5f, 0, {3, 4}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slope " + std::to_string(c.slope) + " intercept " + std::to_string(c.intercept));
    kvrImageDataT<short> img;
    const int size[4] = {2, 1, 1, 1};
    MakeImage(img, size, false);
    img.SetImageData(0, c.pixels[0]);
    img.SetImageData(1, c.pixels[1]);
    kvrImageInfo info;
    info.fRescaleSlope = c.slope;
    info.fRescaleIntercept = c.intercept;
    img.CopyIntensityRescaleInfoFrom(&info);
    const std::string name = dir.File("r.gipl");
    // Removes the previous case's file, so FileExist after a refusal sees only what this save
    // left.
    std::remove(name.c_str());
    ::testing::internal::CaptureStderr();
    const bool saved = kvr::SaveImage<short>(&img, 15, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(saved, c.written) << err;
    if (!c.written) {
      EXPECT_NE(err.find("error: Save image " + name + " failed: its pixels hold values through the rescale"),
                std::string::npos)
          << err;
      EXPECT_FALSE(kvr::FileExist(name));
      continue;
    }
    kvrImageDataT<short> back;
    ASSERT_TRUE(kvr::OpenImage<short>(&back, name));
    EXPECT_EQ(back.GetImageData()[0], c.values[0]);
    EXPECT_EQ(back.GetImageData()[1], c.values[1]);
  }
}

// A float image saved as code 32 is written as 32-bit integers. The raw bytes after the 256-byte
// header show 3.6 as 4, -2.5 as -3 (halves away from zero) and 1e12 as INT32_MAX.
TEST(GiplWriter, OtherStoredTypesOfTheSameSizeAreWrittenByValue) {
  ScratchDir dir;
  kvrImageDataT<float> img;
  const int size[4] = {3, 1, 1, 1};
  MakeImage(img, size, false);
  img.SetImageData(0, 3.6f);
  img.SetImageData(1, -2.5f);
  img.SetImageData(2, 1e12f);
  const std::string name = dir.File("i.gipl");
  ASSERT_TRUE(kvr::SaveImage<float>(&img, 32, name));
  const std::vector<unsigned char> b = kvrtest::ReadBytes(name);
  // 256 header bytes plus three 4-byte values.
  ASSERT_EQ(b.size(), 256u + 12u);
  std::int32_t v[3];
  for (int i = 0; i < 3; ++i) v[i] = kvr::ReadField<std::int32_t>(b.data() + 256 + 4 * i, kLittle);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[1], -3);
  EXPECT_EQ(v[2], std::numeric_limits<std::int32_t>::max());
  // Only the first two values are read back; the third, the clamped maximum, was checked in the
  // bytes.
  kvrImageDataT<float> back;
  ASSERT_TRUE(kvr::OpenImage<float>(&back, name));
  EXPECT_EQ(back.GetImageData()[0], 4.0f);
  EXPECT_EQ(back.GetImageData()[1], -3.0f);
}

// One refused save: its GIPL code, the width of a one-row image, whether the image has no pixels,
// whether the name is a link to /dev/full, the file name in the scratch directory, and text the
// error must contain.
struct GiplWriteFail {
  const char* label;
  unsigned short code;
  int width;
  bool empty;
  bool fullDevice;
  const char* file;
  const char* message;
  bool singular = false;  // the image's grid-to-world matrix has two parallel axes
  float away = 0;  // when not 0: the image is moved this many mm from the world origin on x, y and z
};

// Makes the image's grid-to-world matrix singular (its y axis that of x).
template <class T>
void MakeSingular(kvrImageDataT<T>& img) {
  kvrImageInfo info;
  img.GetImageInfo(&info);
  for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][1] = 2 * info.fImageToWorldMatrix[r][0];
  img.SetImageInfo(&info);
}

class GiplWriteFailures : public ::testing::TestWithParam<GiplWriteFail> {};

// Builds the image the case describes (none at all when empty) and passes it to ExpectSaveRefused,
// which also checks that no file is left beside the name.
TEST_P(GiplWriteFailures, AreRefusedWithTheirMessage) {
  const GiplWriteFail& c = GetParam();
  kvrImageDataT<short> img;
  if (!c.empty) {
    const int size[4] = {c.width, 1, 1, 1};
    MakeImage(img, size, false);
  }
  // The columns are changed before MoveOriginTo, which then sets only the offset.
  if (c.singular) MakeSingular(img);
  if (c.away != 0) kvrtest::MoveOriginTo(img, c.away);
  kvrtest::ExpectSaveRefused(img, c.code, c.file, c.fullDevice, c.message);
}

// Codes 0 and 70 ask for a data type to be set, 20 is unknown, and 64 does not match short pixels.
// A width of 70000 exceeds the 16-bit size field. 4000 pixels, 8000 bytes, go to /dev/full. A name
// in a missing directory cannot be opened.
INSTANTIATE_TEST_SUITE_P(
    Failures, GiplWriteFailures,
    ::testing::ValuesIn(std::vector<GiplWriteFail>{GiplWriteFail{"code_zero", 0, 4, false, false, "a.gipl", "set idatatype before save image\n"},
                      GiplWriteFail{"code_70", 70, 4, false, false, "a.gipl", "set idatatype before save image\n"},
                      GiplWriteFail{"code_20", 20, 4, false, false, "a.gipl", "Error: unrecognized image data type\n"},
                      GiplWriteFail{"float_code", 64, 4, false, false, "a.gipl",
                                    "error: unmatched data type from image and saving type !\n"},
                      GiplWriteFail{"size_above_65535", 15, 70000, false, false, "a.gipl", "error: "},
                      GiplWriteFail{"no_pixels", 15, 4, true, false, "a.gipl", "error: "},
                      GiplWriteFail{"missing_directory", 15, 4, false, false, "nodir/a.gipl",
                                    "as gipl file name Failed!"},
                      GiplWriteFail{"device_full", 15, 4000, false, true, "full.gipl",
                                    "could not be written completely"},
                      GiplWriteFail{"singular_orientation", 15, 4, false, false, "s.gipl",
                                    "s.gipl failed: its orientation is singular or not finite, which no reader "
                                    "takes back\n",
                                    true},
                      GiplWriteFail{"far_from_the_origin", 15, 4, false, false, "f.gipl",
                                    "f.gipl failed: its position (voxel corners up to 1e+08 mm from the origin) is "
                                    "too far from the origin for its voxel size of 1 mm: single precision places "
                                    "positions there only to within 8 mm, which no reader takes back\n",
                                    false, 1e8f}}),
    [](const ::testing::TestParamInfo<GiplWriteFail>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Analyze 7.5 pairs, read by the GIPL reader.

struct AnalyzeHeader {
  std::int32_t sizeofHdr = 348;
  std::int16_t dim[4] = {1, 1, 1, 1};
  // 4 is the signed 16-bit datatype code of Analyze and NIfTI-1 headers (DT_INT16).
  std::int16_t datatype = 4;
  float pixdim[4] = {1, 1, 1, 1};
};

// Serialises a 348-byte header: sizeof_hdr at 0, the dimension count at 40 followed by the four
// sizes, the datatype at 70, and the four pixel sizes from 80, past pixdim[0] at 76. All other
// bytes are zero.
std::vector<unsigned char> AnalyzeBytes(const AnalyzeHeader& a, bool big) {
  std::vector<unsigned char> b(348, 0);
  Put(b, 0, a.sizeofHdr, big);
  // Four dimensions are declared even when the last sizes are 1.
  Put(b, 40, static_cast<std::int16_t>(4), big);
  for (int i = 0; i < 4; ++i) Put(b, 42 + 2 * i, a.dim[i], big);
  Put(b, 70, a.datatype, big);
  for (int i = 0; i < 4; ++i) Put(b, 80 + 4 * i, a.pixdim[i], big);
  return b;
}

// Opens the Analyze sample through three names and compares it with the NIfTI-1 copy of the head:
// same sizes and spacings, voxel 0 at the world origin, and row y of the Analyze image equal to
// row 127 - y of the NIfTI one.
TEST(AnalyzeReader, SamplePairIsTheHeadImageWithRowsFlipped) {
  kvrImageDataT<short> nifti;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&nifti, std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz"));
  for (const char* ext : {".hdr", ".img", ".anything"}) {
    SCOPED_TRACE(ext);
    kvrImageDataT<short> img;
    const std::string name = std::string(KVR_DATA_DIR) + "/formats/t1_analyze" + ext;
    // ReadAnalyze accepts the stem with any extension and returns 0 on success; OpenImage is given
    // .hdr and .img.
    if (std::string(ext) == ".anything")
      ASSERT_EQ(kvrImageGiplT<short>::ReadAnalyze(name, &img, true), 0);
    else
      ASSERT_TRUE(kvrImageGiplT<short>::OpenImage(&img, name));
    const kvrImageInfo* info = img.GetImageInfo();
    const int size[4] = {128, 128, 62, 1};
    const float spacing[3] = {2, 2, 3};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(info->iSize[i], size[i]);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info->fSpacing[i], spacing[i]);
    EXPECT_EQ(img.GetDimension(), 3);
    EXPECT_EQ(img.GetDataType(), 15);
    float p[4] = {0, 0, 0, 0};
    img.ImageToWorld(p);
    // A squared distance, so one comparison shows voxel 0 at the origin.
    EXPECT_FLOAT_EQ(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 0.0f);
    int mismatches = 0;
    for (int z = 0; z < 62; ++z)
      for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
          if (img.GetPixelGreyscale(x, y, z) != nifti.GetPixelGreyscale(x, 127 - y, z)) ++mismatches;
    EXPECT_EQ(mismatches, 0);
  }
}

// A 3 x 2 pair in each byte order, with pixels in the header's order. File rows [1 2 3] and [4 5
// 6] come back as [4 5 6] then [1 2 3], flipped in y. The pixel size -1 is read as 1 mm, and the
// header alone reports the signed 16-bit type as GIPL code 15.
TEST(AnalyzeReader, CraftedPairsInBothByteOrders) {
  ScratchDir dir;
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    AnalyzeHeader a;
    a.dim[0] = 3;
    a.dim[1] = 2;
    a.dim[2] = 1;
    a.dim[3] = 1;
    a.pixdim[0] = 0.5f;
    a.pixdim[1] = -1.0f;
    const std::string stem = dir.File(big ? "be" : "le");
    kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, big));
    kvrtest::WriteBytes(stem + ".img", Pixels<std::int16_t>({1, 2, 3, 4, 5, 6}, big));
    kvrImageDataT<short> img;
    ASSERT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".img", &img, true), 0);
    EXPECT_EQ(std::vector<short>(img.GetImageData(), img.GetImageData() + 6), (std::vector<short>{4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(img.GetDimension(), 2);
    EXPECT_FLOAT_EQ(img.GetImageInfo()->fSpacing[0], 0.5f);
    EXPECT_FLOAT_EQ(img.GetImageInfo()->fSpacing[1], 1.0f);
    kvrImageInfo header;
    ASSERT_TRUE(kvrImageGiplT<short>::ReadHeader(header, stem + ".hdr", false));
    EXPECT_EQ(header.iSize[0], 3);
    EXPECT_EQ(header.iSize[1], 2);
    EXPECT_EQ(header.usDataType, 15);
  }
}

// An unsigned 16-bit (datatype 512) 2 x 2 x 1 x 5 pair is read as 4-D with GIPL code 16, 40000
// held through a rescale. A header-only read returns 1 and leaves the image empty but typed. A
// float pair is then refused by the 16-bit reader and read by the float one.
TEST(AnalyzeReader, AxesTypesAndHeaderOnlyReads) {
  ScratchDir dir;
  const std::string stem = dir.File("p");
  AnalyzeHeader a;
  a.dim[0] = 2;
  a.dim[1] = 2;
  a.dim[2] = 1;
  a.dim[3] = 5;
  a.datatype = 512;
  std::vector<std::uint16_t> pix(20, 7);
  pix[0] = 40000;
  std::vector<unsigned char> bytes;
  for (std::uint16_t v : pix) kvrtest::Append(bytes, v);
  // !kLittle asks for big-endian only on a big-endian machine, so the header is in machine order,
  // like the pixels Append wrote.
  kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, !kLittle));
  kvrtest::WriteBytes(stem + ".img", bytes);
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &img, true), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(img.GetDimension(), 4);
  EXPECT_EQ(img.GetImageInfo()->iSize[3], 5);
  EXPECT_EQ(img.GetDataType(), 16);
  // Unsigned values beyond 32767 are held exactly through a rescale (file
  // row 0 is image row 1).
  const kvrImageInfo* info = img.GetImageInfo();
  // File index 0, row 0 of the file, holds 40000 and is image row 1, so it appears at (0, 1, 0,
  // 0).
  EXPECT_EQ(info->PixelToValue(img.GetPixelGreyscale(0, 1, 0, 0)), 40000);
  EXPECT_EQ(info->PixelToValue(img.GetPixelGreyscale(0, 0, 0, 0)), 7);

  kvrImageDataT<short> headerOnly;
  // A header-only read returns 1, not 0.
  EXPECT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &headerOnly, false), 1);
  EXPECT_TRUE(headerOnly.IsEmpty());
  EXPECT_EQ(headerOnly.GetDataType(), 16);

  // Float pixels: the 16-bit reader refuses them, the float reader takes them.
  a.datatype = 16;
  a.dim[3] = 1;
  kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, !kLittle));
  // File rows [1.5, 2.5] and [-1, 0] come back flipped as -1, 0, 1.5, 2.5.
  kvrtest::WriteBytes(stem + ".img", Pixels<float>({1.5f, 2.5f, -1, 0}, false));
  ::testing::internal::CaptureStderr();
  // -1 is the refusal result.
  EXPECT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &img, true), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "failed because unmatched data type from image file and the template reader !"),
            std::string::npos);
  kvrImageDataT<float> fimg;
  ASSERT_EQ(kvrImageGiplT<float>::ReadAnalyze(stem + ".hdr", &fimg, true), 0);
  EXPECT_EQ(std::vector<float>(fimg.GetImageData(), fimg.GetImageData() + 4), (std::vector<float>{-1, 0, 1.5f, 2.5f}));
}

// Pixel sizes beyond the bound are refused along an axis of more than one
// pixel, as far positions are; the thickness of a single slice is read as
// 1 mm instead, said.
TEST(AnalyzeReader, PixelSizesBeyondTheBoundAreRefused) {
  ScratchDir dir;
  const std::string stem = dir.File("p");
  AnalyzeHeader a;
  a.dim[0] = 3;
  a.dim[1] = 2;
  a.pixdim[1] = 1e30f;
  kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, !kLittle));
  // Six 16-bit voxels, 12 bytes.
  kvrtest::WriteBytes(stem + ".img", std::vector<unsigned char>(12, 0));
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  EXPECT_NE(kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &img, true), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: Open Image:" + stem + ".hdr failed because its voxel size of 1e+30 mm along axis 2 is beyond "
            "1e+06 mm, the largest voxel size read\n");
  EXPECT_TRUE(img.IsEmpty());
  a.pixdim[1] = 1;
  a.pixdim[2] = 1e30f;  // the thickness of the one slice
  kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, !kLittle));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &img, true), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: " + stem + ".hdr: pixdim[3] is 1e+30, no thickness of its single slice (1e-06 to 1e+06 mm): 1 "
            "mm is used for it\n");
  EXPECT_FLOAT_EQ(img.GetImageInfo()->fSpacing[2], 1.0f);
}

// A NIfTI-1 pair (magic "ni1", which nibabel and ITK write for ".hdr"), made
// by nibabel from the head with an oblique qform and sform: every entry point
// that takes ".hdr" or ".img" reads it as NIfTI-1, with nibabel's world
// positions and values (no y flip, voxel 0 where the header puts it).
TEST(AnalyzeReader, Nifti1PairIsReadAsNibabelReadsIt) {
  // nibabel writes the pair with a 0.3 rad rotation about z, voxel sizes 2, 2 and 3 mm and a
  // translation, then reloads it. It prints the magic and the world positions of the eight corner
  // voxel centres, and dumps the voxels as little-endian int16 with x varying fastest. Each
  // reader's positions must match within 1e-3 mm, and every voxel must be equal.
  ScratchDir dir;
  const std::string stem = dir.File("t1_pair");
  const std::string script =
      "import nibabel as nib, numpy as np\n"
      "src = nib.load('" + std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz')\n"
      "data = np.asarray(src.dataobj).astype(np.int16)\n"
      "c, s = np.cos(0.3), np.sin(0.3)\n"
      "A = np.array([[2*c, -2*s, 0, -90.0], [2*s, 2*c, 0, 40.0], [0, 0, 3, -70.0], [0, 0, 0, 1]])\n"
      "p = nib.Nifti1Pair(data, A)\n"
      "p.header.set_qform(A, 1)\n"
      "p.header.set_sform(A, 1)\n"
      "nib.save(p, '" + stem + ".hdr')\n"
      "back = nib.load('" + stem + ".hdr')\n"
      "print('magic:', bytes(back.header['magic']).rstrip(b'\\0').decode())\n"
      "n = back.shape\n"
      "corners = [(i, j, k) for i in (0, n[0]-1) for j in (0, n[1]-1) for k in (0, n[2]-1)]\n"
      "print('corners:', *[float(v) for q in corners for v in (back.affine @ np.array([*q, 1.0]))[:3]])\n"
      "open('" + stem + ".bin', 'wb').write(np.asarray(back.get_fdata()).astype('<i2').tobytes(order='F'))\n";
  bool ok = false;
  const std::string out = kvrtest::RunPython(dir.path(), script, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(kvrtest::WordAfter(out, "magic"), "ni1");
  const std::vector<double> corners = kvrtest::ValuesAfter(out, "corners");
  ASSERT_EQ(corners.size(), 24u);
  const std::vector<unsigned char> values = kvrtest::ReadBytes(stem + ".bin");
  const int size[3] = {128, 128, 62};

  // One opener under test and the extension it is given.
  struct Reader {
    const char* label;
    bool (*open)(kvrImageDataT<short>*, const std::string&);
    const char* ext;
  };
  const Reader readers[] = {
      {"gipl_reader_hdr", [](kvrImageDataT<short>* i, const std::string& n) { return kvrImageGiplT<short>::OpenImage(i, n); }, ".hdr"},
      {"analyze_reader_img", [](kvrImageDataT<short>* i, const std::string& n) { return kvrImageGiplT<short>::ReadAnalyze(n, i, true) == 0; }, ".img"},
      {"open_image_hdr", [](kvrImageDataT<short>* i, const std::string& n) { return kvr::OpenImage<short>(i, n); }, ".hdr"},
      {"open_image_safe_img", [](kvrImageDataT<short>* i, const std::string& n) { return kvr::OpenImageSafe<short>(i, n); }, ".img"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.label);
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(r.open(&img, stem + r.ext));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(img.GetImageInfo()->iSize[i], size[i]);
    // c counts corners in the Python list's order (i outer, k inner), so corners[3 * c + a] is
    // axis a of the same corner.
    int c = 0;
    for (int i : {0, size[0] - 1})
      for (int j : {0, size[1] - 1})
        for (int k : {0, size[2] - 1}) {
          float p[4] = {static_cast<float>(i), static_cast<float>(j), static_cast<float>(k), 0};
          img.ImageToWorld(p);
          for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], corners[3 * c + a], 1e-3) << "corner " << c << " axis " << a;
          ++c;
        }
    // The dump holds two bytes per voxel.
    ASSERT_EQ(static_cast<std::int64_t>(values.size()), 2 * img.GetNumberOfPixels());
    std::int64_t mismatches = 0;
    for (std::int64_t v = 0; v < img.GetNumberOfPixels(); ++v) {
      std::int16_t e;
      std::memcpy(&e, values.data() + 2 * v, 2);
      if (img.GetImageData()[v] != e) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
  // The header alone gives the same placement.
  kvrImageInfo header;
  // Placement from the header alone: voxel 0 must land on corner 0, the position of index (0, 0,
  // 0).
  ASSERT_TRUE(kvrImageGiplT<short>::ReadHeader(header, stem + ".hdr", false));
  kvrImageDataT<short> headerOnly;
  ASSERT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".img", &headerOnly, false), 1);
  for (const kvrImageInfo* info : {static_cast<const kvrImageInfo*>(&header), headerOnly.GetImageInfo()}) {
    float p[4] = {0, 0, 0, 0};
    info->ImageToWorld(p);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], corners[a], 1e-3) << a;
  }
  // The float reader takes 16-bit voxels only from a pair of its own size.
  kvrImageDataT<float> fimg;
  ::testing::internal::CaptureStderr();
  // The float reader refuses this 16-bit pair.
  EXPECT_FALSE(kvrImageGiplT<float>::OpenImage(&fimg, stem + ".hdr"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unmatched data type"), std::string::npos);
}

// Every uint16 file is kept exactly by GIPL and Analyze 7.5 files alike
// (16 bits hold its at most 65 536 values with an offset): labels
// 0/1/2/65535 and 0/1/2/40000, the whole range, bytes with a few voxels at
// 65535; the outside value 0 is a pixel; nothing is said.
TEST(GiplReader, Uint16FilesAreKeptExactly) {
  struct Row {
    const char* label;
    std::vector<std::uint16_t> values;  // rows of 256 (or one row)
  };
  std::vector<std::uint16_t> full(65536), bytes(512);
  for (int i = 0; i < 65536; ++i) full[i] = static_cast<std::uint16_t>(i);
  // 512 voxels of i % 256, with 65535 at i = 0, 97, ..., 485, six voxels in all.
  for (int i = 0; i < 512; ++i) bytes[i] = i % 97 == 0 ? 65535 : static_cast<std::uint16_t>(i % 256);
  const Row rows[] = {{"labels", {0, 1, 2, 65535, 2, 1}}, {"labels_to_40000", {0, 1, 2, 40000}}, {"full_range", full},
                      {"bytes_and_65535", bytes}};
  ScratchDir dir;
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.values.size());
    // Rows of at most 256: the six labels give 6 x 1, 65536 values give 256 x 256, and 512 give
    // 256 x 2. Each count here divides evenly.
    const int nx = n > 256 ? 256 : n, ny = n / nx;
    std::vector<unsigned char> big(2 * n, 0), native;
    for (int i = 0; i < n; ++i) {
      // The GIPL copy is big-endian; the Analyze copy is in machine order, to match a header
      // written with !kLittle.
      Put(big, 2 * i, row.values[i], true);
      kvrtest::Append(native, row.values[i]);
    }
    GiplHeader g;
    g.size[0] = static_cast<std::uint16_t>(nx);
    g.size[1] = static_cast<std::uint16_t>(ny);
    g.code = 16;
    const std::string gipl = dir.File(std::string(row.label) + ".gipl");
    kvrtest::WriteBytes(gipl, GiplBytes(g, true, big));
    AnalyzeHeader a;
    a.dim[0] = static_cast<std::int16_t>(nx);
    a.dim[1] = static_cast<std::int16_t>(ny);
    a.datatype = 512;
    const std::string stem = dir.File(row.label);
    kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, !kLittle));
    kvrtest::WriteBytes(stem + ".img", native);
    for (const std::string& name : {gipl, stem + ".hdr"}) {
      SCOPED_TRACE(name);
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStderr();
      const bool ok = kvrImageGiplT<short>::OpenImage(&img, name);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(ok);
      // Analyze rows are read in the opposite y order.
      std::vector<double> expected(row.values.begin(), row.values.end());
      // The expected values are flipped in y for the Analyze copy only.
      if (name != gipl)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) expected[y * nx + x] = row.values[(ny - 1 - y) * nx + x];
      // kExact requires a rescale other than the identity that gives each value back with no
      // error.
      kvrtest::ExpectHeldValues(img, expected, kvrtest::Held::kExact);
      EXPECT_EQ(img.GetStoredValueLoss(), "");
    }
  }
}

// One malformed pair: a builder that writes files beside `stem`, and text the error must contain.
struct BadAnalyze {
  const char* label;
  void (*make)(const std::string& stem);
  const char* message;
};

// Writes a little-endian header and an .img of imgBytes zero bytes.
void HeaderOf(const std::string& stem, const AnalyzeHeader& a, std::size_t imgBytes) {
  kvrtest::WriteBytes(stem + ".hdr", AnalyzeBytes(a, false));
  kvrtest::WriteBytes(stem + ".img", std::vector<unsigned char>(imgBytes, 0));
}
// A 4 x 4 16-bit image, whose voxels fill 32 bytes.
AnalyzeHeader Small() {
  AnalyzeHeader a;
  a.dim[0] = 4;
  a.dim[1] = 4;
  return a;
}

class AnalyzeMalformed : public ::testing::TestWithParam<BadAnalyze> {};

// Each pair must be refused by OpenImage on its .hdr with a message containing the case's text,
// leaving the image empty. NIfTI-1 pairs are also opened through OpenImageSafe on the .img and
// must give the same message.
TEST_P(AnalyzeMalformed, IsRefusedWithAnErrorLine) {
  ScratchDir dir;
  const std::string stem = dir.File("x");
  GetParam().make(stem);
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvrImageGiplT<short>::OpenImage(&img, stem + ".hdr"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  EXPECT_TRUE(img.IsEmpty());
  // A NIfTI-1 pair is refused alike by the openers that read such pairs.
  if (kvr::IsNifti1PairHeader(stem + ".hdr")) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::OpenImageSafe<short>(&img, stem + ".img"));
    const std::string safe = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(safe.find(GetParam().message), std::string::npos) << safe;
  }
}

// The header of a NIfTI-1 pair (magic "ni1") of 4 x 4 16-bit voxels.
void Nifti1PairHeaderOnly(const std::string& stem) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({4, 4}, DT_INT16, 16);
  h.vox_offset = 0;
  std::memcpy(h.magic, "ni1\0", 4);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&h);
  kvrtest::WriteBytes(stem + ".hdr", std::vector<unsigned char>(p, p + sizeof(h)));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, AnalyzeMalformed,
    ::testing::ValuesIn(std::vector<BadAnalyze>{
        BadAnalyze{"empty_header",
                   [](const std::string& s) {
                     // A zero-byte header beside a full pixel file.
                     kvrtest::WriteBytes(s + ".hdr", {});
                     kvrtest::WriteBytes(s + ".img", std::vector<unsigned char>(32, 0));
                   },
                   "error: "},
        BadAnalyze{"short_header",
                   [](const std::string& s) {
                     auto b = AnalyzeBytes(Small(), false);
                     b.resize(100);
                     kvrtest::WriteBytes(s + ".hdr", b);
                     kvrtest::WriteBytes(s + ".img", std::vector<unsigned char>(32, 0));
                   },
                   "error: "},
        BadAnalyze{"wrong_header_size",
                   [](const std::string& s) {
                     AnalyzeHeader a = Small();
                     // A sizeof_hdr of 540 instead of 348; the error quotes the value.
                     a.sizeofHdr = 540;
                     HeaderOf(s, a, 32);
                   },
                   "error: magic number didn't match ANALYZE image (540, "},
        BadAnalyze{"missing_pixels_file",
                   [](const std::string& s) { kvrtest::WriteBytes(s + ".hdr", AnalyzeBytes(Small(), false)); },
                   "/x.img is missing\n"},
        BadAnalyze{"only_compressed_pixels_file",
                   [](const std::string& s) {
                     kvrtest::WriteBytes(s + ".hdr", AnalyzeBytes(Small(), false));
                     // Only an .img.gz beside the header, which the reader does not take in place
                     // of .img.
                     kvrtest::WriteBytes(s + ".img.gz", std::vector<unsigned char>(32, 0));
                   },
                   "/x.img is missing ("},
        BadAnalyze{"nifti1_pair_missing_pixels_file", Nifti1PairHeaderOnly, "/x.img is missing\n"},
        BadAnalyze{"nifti1_pair_only_compressed_pixels_file",
                   [](const std::string& s) {
                     Nifti1PairHeaderOnly(s);
                     kvrtest::WriteBytes(s + ".img.gz", std::vector<unsigned char>(32, 0));
                   },
                   "/x.img.gz beside it is not read: the voxels of a pair are read from an uncompressed .img file)\n"},
        BadAnalyze{"missing_header_file",
                   [](const std::string& s) { kvrtest::WriteBytes(s + ".img", std::vector<unsigned char>(32, 0)); },
                   "error: couldn't open "},
        BadAnalyze{"truncated_pixels", [](const std::string& s) { HeaderOf(s, Small(), 31); }, "error: "},
        BadAnalyze{"empty_pixels", [](const std::string& s) { HeaderOf(s, Small(), 0); }, "error: "},
        BadAnalyze{"overflowing_sizes",
                   [](const std::string& s) {
                     AnalyzeHeader a;
                     // 32767 on every axis, with 32 pixel bytes.
                     for (auto& d : a.dim) d = 32767;
                     HeaderOf(s, a, 32);
                   },
                   "error: "},
        BadAnalyze{"huge_announced",
                   [](const std::string& s) {
                     AnalyzeHeader a;
                     // 30000 x 30000 = 9e8 voxels, 1.8e9 bytes announced, with 32 present.
                     a.dim[0] = a.dim[1] = 30000;
                     HeaderOf(s, a, 32);
                   },
                   "error: "},
        BadAnalyze{"unknown_datatype",
                   [](const std::string& s) {
                     AnalyzeHeader a = Small();
                     // Datatype 0, which names no type.
                     a.datatype = 0;
                     HeaderOf(s, a, 32);
                   },
                   "error: unknown image type from Analyze header \n"},
        BadAnalyze{"binary_datatype",
                   [](const std::string& s) {
                     AnalyzeHeader a = Small();
                     // Datatype 1, DT_BINARY, the one-bit type.
                     a.datatype = 1;
                     HeaderOf(s, a, 32);
                   },
                   "failed because un-recognized data type !"},
        BadAnalyze{"subnormal_pixdim",
                   [](const std::string& s) {
                     AnalyzeHeader a = Small();
                     // 1e-40, a subnormal float.
                     a.pixdim[0] = 1e-40f;
                     HeaderOf(s, a, 32);
                   },
                   "failed because its pixel sizes give a grid beyond single precision\n"},
        BadAnalyze{"pixdim_1e_minus_30",
                   [](const std::string& s) {
                     AnalyzeHeader a = Small();
                     // 1e-30, a normal float but below the 1e-06 mm bound.
                     a.pixdim[0] = 1e-30f;
                     HeaderOf(s, a, 32);
                   },
                   "failed because its voxel size of 1e-30 mm along axis 1 is below 1e-06 mm, the smallest voxel "
                   "size read\n"},
        BadAnalyze{"nan_pixdim",
                   [](const std::string& s) {
                     AnalyzeHeader a = Small();
                     // A NaN second pixel size.
                     a.pixdim[1] = std::numeric_limits<float>::quiet_NaN();
                     HeaderOf(s, a, 32);
                   },
                   "error: "}}),
    [](const ::testing::TestParamInfo<BadAnalyze>& i) { return std::string(i.param.label); });

}  // namespace
