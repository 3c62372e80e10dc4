// Header fields of single slices and their edges, in each reader: the
// thickness of a slice's one voxel is used from 1e-6 to 1e6 mm and read as
// 1 mm with a warning naming the file and field otherwise (NIfTI-1, and GIPL
// and Analyze slices stored on their side); a NIfTI voxel size that is no
// number along an axis of more than one voxel places nothing; the pixdim
// fields beyond dim[0] are not read; and the 16-bit store counts no
// not-a-number voxel among a file's distinct values.

#include <gtest/gtest.h>
#include <nifti1_io.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageFileUtils.h"
#include "kvrImageGiplT.h"
#include "kvrImageIO.h"
#include "kvrImageNiftiT.h"
#include "kvrNumberText.h"
#include "kvrScratchDir.h"

namespace {

using kvrtest::ScratchDir;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Slice thicknesses and whether a reader uses them.
struct Thickness {
  float value;
  bool used;
};
const Thickness kThicknesses[] = {{0.003f, true}, {2.5f, true},  {1e-5f, true}, {5e5f, true},
                                  {1e-7f, false}, {2e6f, false}, {kNaN, false}, {kInf, false},
                                  {0.0f, false}};

std::string Unusable(const std::string& file, const std::string& field, float value) {
  return "warning: " + file + ": " + field + " is " + kvr::FormatC("%g", static_cast<double>(value)) +
         ", no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used for it\n";
}

// A NIfTI-1 slice stored 4 x 3 x 1 with a qform (identity rotation) and the
// given pixdim[3].
TEST(SliceThickness, NiftiSingleSlice) {
  ScratchDir dir;
  for (const Thickness& t : kThicknesses) {
    SCOPED_TRACE(t.value);
    const std::string name = dir.File("slice.nii");
    nifti_1_header h = kvrtest::MakeNiftiHeader({4, 3, 1}, NIFTI_TYPE_INT16, 16);
    h.qform_code = 1;
    h.pixdim[0] = 1.0f;
    h.pixdim[3] = t.value;
    h.qoffset_z = 30.0f;
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::OpenImage(&img, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(img.GetImageSpacing()[2], t.used ? t.value : 1.0f);
    EXPECT_EQ(err, t.used ? "" : Unusable(name, "pixdim[3]", t.value));
    EXPECT_EQ(img.GetPixelGreyscale(3, 2, 0), 12);
  }
}

template <class V>
void Put(std::vector<unsigned char>& b, std::size_t off, V v) {
  // Big-endian, as GIPL files are written.
  if (kvr::IsLittleEndianMachine() && sizeof(V) > 1) kvr::SwapBytes(&v, sizeof(V));
  std::memcpy(b.data() + off, &v, sizeof(V));
}

// A GIPL slice stored on its side (1 x 4 x 3: one voxel along x), no
// orientation matrix, of the given first pixel size.
std::vector<unsigned char> GiplSliceOnItsSide(float thickness) {
  std::vector<unsigned char> b(256, 0);
  const std::uint16_t size[4] = {1, 4, 3, 1};
  const float spacing[4] = {thickness, 1.0f, 1.0f, 1.0f};
  for (int i = 0; i < 4; ++i) Put(b, 2 * i, size[i]);
  Put(b, 8, static_cast<std::uint16_t>(15));
  for (int i = 0; i < 4; ++i) Put(b, 10 + 4 * i, spacing[i]);
  Put(b, 252, static_cast<std::uint32_t>(719555000u));
  for (int i = 0; i < 12; ++i) {
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(i + 1));
  }
  return b;
}

// An Analyze 7.5 slice stored on its side (1 x 4 x 3), big-endian, of the
// given pixdim[1].
std::vector<unsigned char> AnalyzeSliceOnItsSideHeader(float thickness) {
  std::vector<unsigned char> b(348, 0);
  Put(b, 0, static_cast<std::int32_t>(348));
  Put(b, 40, static_cast<std::int16_t>(4));
  const std::int16_t dim[4] = {1, 4, 3, 1};
  for (int i = 0; i < 4; ++i) Put(b, 42 + 2 * i, dim[i]);
  Put(b, 70, static_cast<std::int16_t>(4));
  Put(b, 72, static_cast<std::int16_t>(16));
  const float pixdim[4] = {thickness, 1.0f, 1.0f, 1.0f};
  for (int i = 0; i < 4; ++i) Put(b, 80 + 4 * i, pixdim[i]);
  return b;
}

TEST(SliceThickness, GiplAndAnalyzeSliceOnItsSide) {
  ScratchDir dir;
  std::vector<Thickness> rows(std::begin(kThicknesses), std::end(kThicknesses));
  rows.push_back({-2.0f, false});  // a negative size is no thickness either
  for (const Thickness& t : rows) {
    SCOPED_TRACE(t.value);
    {
      SCOPED_TRACE("GIPL");
      const std::string name = dir.File("slice.gipl");
      kvrtest::WriteBytes(name, GiplSliceOnItsSide(t.value));
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStderr();
      const bool ok = kvr::OpenImage(&img, name);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(img.GetImageSize()[0], 1);
      EXPECT_EQ(img.GetImageSpacing()[0], t.used ? t.value : 1.0f);
      EXPECT_EQ(err, t.used ? "" : Unusable(name, "pixel size 1", t.value));
    }
    {
      SCOPED_TRACE("Analyze");
      const std::string stem = dir.File("slice");
      kvrtest::WriteBytes(stem + ".hdr", AnalyzeSliceOnItsSideHeader(t.value));
      std::vector<unsigned char> pixels;
      for (int i = 0; i < 12; ++i) {
        pixels.push_back(0);
        pixels.push_back(static_cast<unsigned char>(i + 1));
      }
      kvrtest::WriteBytes(stem + ".img", pixels);
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStderr();
      const int status = kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &img, true);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(status, 0) << err;
      EXPECT_EQ(img.GetImageSize()[0], 1);
      EXPECT_EQ(img.GetImageSpacing()[0], t.used ? t.value : 1.0f);
      EXPECT_EQ(err, t.used ? "" : Unusable(stem + ".hdr", "pixdim[1]", t.value));
    }
  }
}

// A voxel size that is no number along an axis of more than one voxel places
// no voxel: refused where the file has nothing else (a qform of its own, no
// orientation at all); a valid sform is used in a qform's place, with a
// warning naming the field.
TEST(NiftiPixdim, NoNumberAlongAnAxisOfSeveralVoxels) {
  ScratchDir dir;
  struct Case {
    const char* name;
    short qform, sform;
    float pixdim1;
    bool read;
  };
  const Case cases[] = {
      {"qform, no sform", 1, 0, kNaN, false},
      {"no orientation", 0, 0, kNaN, false},
      {"qform, no sform, infinite", 1, 0, kInf, false},
      {"no orientation, infinite", 0, 0, kInf, false},
      {"qform beside a valid sform", 1, 1, kNaN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir.File("volume.nii");
    nifti_1_header h = kvrtest::MakeNiftiHeader({4, 3, 2}, NIFTI_TYPE_INT16, 16);
    h.qform_code = c.qform;
    h.sform_code = c.sform;
    h.pixdim[0] = 1.0f;
    h.pixdim[1] = c.pixdim1;
    const float srow[3][4] = {{2, 0, 0, -3}, {0, 2, 0, 4}, {0, 0, 2, 5}};
    std::memcpy(h.srow_x, srow[0], sizeof(h.srow_x));
    std::memcpy(h.srow_y, srow[1], sizeof(h.srow_y));
    std::memcpy(h.srow_z, srow[2], sizeof(h.srow_z));
    std::vector<std::int16_t> voxels(24);
    for (int i = 0; i < 24; ++i) voxels[i] = static_cast<std::int16_t>(i + 1);
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, voxels));
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::OpenImage(&img, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string field = "pixdim[1] is " + kvr::FormatC("%g", static_cast<double>(c.pixdim1)) +
                              ", which gives no voxel size along axis 1";
    EXPECT_EQ(ok, c.read) << err;
    EXPECT_NE(err.find(field), std::string::npos) << err;
    if (c.read) {
      EXPECT_EQ(err.rfind("warning: ", 0), 0u) << err;
      EXPECT_EQ(img.GetImageSpacing()[0], 2.0f);
      float p[4] = {1, 0, 0, 0};
      img.ImageToWorld(p);
      EXPECT_FLOAT_EQ(p[0], -1.0f);
    } else {
      EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    }
  }
}

// The pixdim fields of the axes beyond dim[0] are not the image's: a 3-D
// file whose pixdim[4] holds anything is read without a word about it. A
// 2-D file's pixdim[3] is its thickness (nibabel's affine takes it): one that
// is no usable thickness is read as 1 mm with one warning naming it (a
// negative one by its size, as the other readers take it), and never refuses
// the file.
TEST(NiftiPixdim, FieldsBeyondDimZeroAreNotRead) {
  ScratchDir dir;
  for (const int dimension : {2, 3}) {
    for (const float beyond : {kNaN, kInf, 1e30f, 1e-7f, 0.0f, -4.0f}) {
      SCOPED_TRACE(std::to_string(dimension) + "-D, " + std::to_string(beyond));
      const std::string name = dir.File("image.nii");
      nifti_1_header h = dimension == 2 ? kvrtest::MakeNiftiHeader({4, 3}, NIFTI_TYPE_INT16, 16)
                                        : kvrtest::MakeNiftiHeader({4, 3, 2}, NIFTI_TYPE_INT16, 16);
      h.pixdim[1] = 0.5f;
      h.pixdim[2] = 0.75f;
      h.pixdim[dimension + 1] = beyond;
      const int n = dimension == 2 ? 12 : 24;
      std::vector<std::int16_t> voxels(n);
      for (int i = 0; i < n; ++i) voxels[i] = static_cast<std::int16_t>(i + 1);
      kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, voxels));
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStderr();
      const bool ok = kvr::OpenImage(&img, name);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ok) << err;
      if (dimension == 2 && !kvr::UsableVoxelSize(beyond)) {
        EXPECT_EQ(err.rfind("warning: " + name + ": pixdim[3] is ", 0), 0u) << err;
        EXPECT_NE(err.find("1 mm is used for it\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      } else {
        EXPECT_EQ(err, "");
      }
      EXPECT_EQ(img.GetDimension(), dimension);
      EXPECT_EQ(img.GetImageSpacing()[0], 0.5f);
      EXPECT_EQ(img.GetImageSpacing()[1], 0.75f);
    }
  }
}

// Two values share the pixel of 0 (the store spreads 0..1000 over 16 bits),
// and two voxels hold no number, which get that pixel too: the file holds
// four distinct values, not five (a not-a-number voxel is no value).
TEST(ShortStore, NotANumberIsNoDistinctValue) {
  const std::vector<float> values = {1e-6f, 2.5e-6f, 3.3f, 1000.0f, kNaN, 1000.0f, kNaN, 3.3f};
  std::vector<short> out(values.size());
  const kvr::ShortStoreLoss loss = kvr::StoreShortValues(
      static_cast<std::int64_t>(values.size()), [&](std::int64_t i) { return static_cast<long double>(values[i]); },
      out.data());
  EXPECT_TRUE(loss.merged);
  EXPECT_EQ(loss.keptDistinct, 3);
  EXPECT_EQ(loss.fileDistinct, 4);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[4], out[0]);

  // Read from a float file, the warning says so.
  ScratchDir dir;
  const std::string name = dir.File("float.nii");
  nifti_1_header h = kvrtest::MakeNiftiHeader({8}, NIFTI_TYPE_FLOAT32, 32);
  h.dim[0] = 3;
  h.dim[2] = h.dim[3] = 1;
  kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, values));
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  const bool ok = kvr::OpenImageSafe(&img, name);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << err;
  EXPECT_NE(err.find("the file holds 4 distinct values from 1e-06 to 1000"), std::string::npos) << err;
  EXPECT_NE(err.find("hold as 3: 1 of them merged into neighbouring values"), std::string::npos) << err;
}

}  // namespace
