// Header fields at their edges: a single slice's thickness from every field
// that gives it (a pixdim within or beyond dim[0], an sform, a GIPL pixel size
// or orientation matrix, an Analyze pixdim), a qform's voxel sizes beside an
// sform, and a qfac other than 1 or -1. NIfTI-1 headers are written field by
// field and read here beside nibabel's reading of the same file: each grid is
// nibabel's affine, or differs from it only where a warning line naming the
// file and the field says so (the thickness read as 1 mm).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kvrImageFileTestUtils.h"
#include "kvrImageGiplT.h"
#include "kvrImageIO.h"
#include "kvrImageNiftiT.h"

using kvrtest::ScratchDir;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const double kPi = 3.14159265358979323846;

// Whether `text` matches `pattern`, where "@" stands for `name` and "*" for
// any run of characters within a line.
bool Matches(const std::string& text, std::string pattern, const std::string& name) {
  for (std::size_t at = pattern.find('@'); at != std::string::npos; at = pattern.find('@', at + name.size()))
    pattern.replace(at, 1, name);
  // Plain backtracking over the "*"s.
  std::size_t t = 0, p = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos && text[mark] != '\n') {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The numbers after "key:" up to the end of its line ("nan" and "inf" read).
std::vector<double> NumbersAfter(const std::string& text, const std::string& key) {
  std::vector<double> out;
  const std::size_t pos = text.find(key + ":");
  if (pos == std::string::npos) return out;
  std::istringstream in(text.substr(pos + key.size() + 1, text.find('\n', pos) - pos - key.size() - 1));
  for (std::string word; in >> word;) out.push_back(std::strtod(word.c_str(), nullptr));
  return out;
}

// ---------------------------------------------------------------------------
// NIfTI-1 headers beside nibabel.

// The grid of every row: pixels of 0.5 mm, voxel 0 at (10, -20, -131) mm, the
// qform turned 30 degrees about x (quatern_b = sin 15 degrees), so that a
// slice's normal is tilted; the sform, where there is one, is the same grid
// (its thickness `thickness`, tilted by `tilt` degrees about x).
struct NiftiRow {
  const char* label;
  std::vector<short> dims;
  float pixdim[4];  // pixdim[0] (qfac) to pixdim[3]
  int qformCode;
  int sformCode;
  float sformThickness;
  double sformTilt;
  float offset[3];
  int method;    // the placement read: -2 the qform, 3 the sform
  int unitAxis;  // -1: nibabel's affine; else that axis's thickness is read as 1 mm
  const char* warning;  // the whole standard error, "@" the file name, "*" any text
};

nifti_1_header RowHeader(const NiftiRow& row) {
  nifti_1_header h = kvrtest::MakeNiftiHeader(row.dims, 4, 16);
  for (int i = 0; i < 4; ++i) h.pixdim[i] = row.pixdim[i];
  h.qform_code = static_cast<short>(row.qformCode);
  h.sform_code = static_cast<short>(row.sformCode);
  h.quatern_b = static_cast<float>(std::sin(15.0 * kPi / 180.0));
  h.qoffset_x = row.offset[0];
  h.qoffset_y = row.offset[1];
  h.qoffset_z = row.offset[2];
  const double c = std::cos(row.sformTilt * kPi / 180.0), s = std::sin(row.sformTilt * kPi / 180.0);
  const float t = row.sformThickness;
  const float x[4] = {0.5f, 0, 0, row.offset[0]};
  const float y[4] = {0, static_cast<float>(0.5 * c), static_cast<float>(-s * t), row.offset[1]};
  const float z[4] = {0, static_cast<float>(0.5 * s), static_cast<float>(c * t), row.offset[2]};
  std::memcpy(h.srow_x, x, sizeof(x));
  std::memcpy(h.srow_y, y, sizeof(y));
  std::memcpy(h.srow_z, z, sizeof(z));
  return h;
}

std::vector<short> Voxels(const std::vector<short>& dims) {
  std::size_t n = 1;
  for (short d : dims) n *= static_cast<std::size_t>(d);
  return std::vector<short>(n, 7);
}

const std::vector<short> k2d = {4, 5};
const std::vector<short> kSlice = {4, 5, 1};
const std::vector<short> k3d = {4, 5, 3};

const char* const kNoThickness = "warning: @: pixdim[3] is *, no thickness of its single slice (1e-06 to 1e+06 mm): "
                                 "1 mm is used for it\n";
const char* const kTooThin = "warning: @: pixdim[3] is *, thinner than single precision places its slice "
                             "(positions * mm from the origin only to within * mm): 1 mm is used for it\n";

const NiftiRow kNiftiRows[] = {
    // A 2-D image's pixdim[3] (beyond dim[0]) is its thickness where usable,
    // else 1 mm, said: never a qform of no number or of far corners.
    {"2d_thickness_3_read", k2d, {1, 0.5f, 0.5f, 3}, 1, 0, 0, 0, {10, -20, -131}, -2, -1, ""},
    {"2d_thickness_inf", k2d, {1, 0.5f, 0.5f, kInf}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kNoThickness},
    {"2d_thickness_1e30", k2d, {1, 0.5f, 0.5f, 1e30f}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kNoThickness},
    {"2d_thickness_1_0001e6", k2d, {1, 0.5f, 0.5f, 1.0001e6f}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kNoThickness},
    {"2d_thickness_0", k2d, {1, 0.5f, 0.5f, 0}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kNoThickness},
    {"2d_thickness_1e-6", k2d, {1, 0.5f, 0.5f, 1e-6f}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kTooThin},
    // One rule for a single slice's thickness, monotone in it: from 1e-6 mm
    // up it is read where single precision places the slice to within it
    // (1.5e-5 mm is its spacing at 131 mm), else it is 1 mm, as below 1e-6.
    {"slice_thickness_0_003_read", kSlice, {1, 0.5f, 0.5f, 0.003f}, 1, 0, 0, 0, {10, -20, -131}, -2, -1, ""},
    {"slice_thickness_1e-4_read", kSlice, {1, 0.5f, 0.5f, 1e-4f}, 1, 0, 0, 0, {10, -20, -131}, -2, -1, ""},
    {"slice_thickness_1e-5", kSlice, {1, 0.5f, 0.5f, 1e-5f}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kTooThin},
    {"slice_thickness_1e-6", kSlice, {1, 0.5f, 0.5f, 1e-6f}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kTooThin},
    {"slice_thickness_1e-7", kSlice, {1, 0.5f, 0.5f, 1e-7f}, 1, 0, 0, 0, {10, -20, -131}, -2, 2, kNoThickness},
    {"slice_thickness_1e-6_near_the_origin_read", kSlice, {1, 0.5f, 0.5f, 1e-6f}, 1, 0, 0, 0, {0, 0, 0}, -2, -1, ""},
    // An sform's thickness by the same rule, whatever its tilt.
    {"sform_thickness_1e30_axis_aligned", kSlice, {1, 0.5f, 0.5f, 1}, 0, 1, 1e30f, 0, {10, -20, -131}, 3, 2,
     "warning: @: axis 3 of its sform is 1e+30 mm long, no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm "
     "is used for it\n"},
    {"sform_thickness_1e30_tilted", kSlice, {1, 0.5f, 0.5f, 1}, 0, 1, 1e30f, 30, {10, -20, -131}, 3, 2,
     "warning: @: axis 3 of its sform is 1e+30 mm long, no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm "
     "is used for it\n"},
    {"sform_thickness_1e-6_tilted", kSlice, {1, 0.5f, 0.5f, 1}, 0, 1, 1e-6f, 30, {10, -20, -131}, 3, 2,
     "warning: @: axis 3 of its sform is 1e-06 mm long, thinner than single precision places its slice (positions "
     "* mm from the origin only to within * mm): 1 mm is used for it\n"},
    {"sform_thickness_0_003_tilted_read", kSlice, {1, 0.5f, 0.5f, 1}, 0, 1, 0.003f, 30, {10, -20, -131}, 3, -1, ""},
    // A qform whose voxel size along an axis of more than one voxel is no
    // usable one gives way to a valid sform, whatever the value.
    {"qform_pixdim1_nan_sform_used", k3d, {1, kNan, 0.5f, 2}, 1, 1, 2, 30, {10, -20, -131}, 3, -1,
     "warning: @: pixdim[1] is nan, which gives no voxel size along axis 1 to its qform; its sform is used in its "
     "place\n"},
    {"qform_pixdim1_inf_sform_used", k3d, {1, kInf, 0.5f, 2}, 1, 1, 2, 30, {10, -20, -131}, 3, -1,
     "warning: @: pixdim[1] is inf, which gives no voxel size along axis 1 to its qform; its sform is used in its "
     "place\n"},
    {"qform_pixdim1_1e30_sform_used", k3d, {1, 1e30f, 0.5f, 2}, 1, 1, 2, 30, {10, -20, -131}, 3, -1,
     "warning: @: pixdim[1] is 1e+30, which gives its qform no voxel size read along axis 1 (1e-06 to 1e+06 mm); its "
     "sform is used in its place\n"},
    {"qform_pixdim2_1e-7_sform_used", k3d, {1, 0.5f, 1e-7f, 2}, 1, 1, 2, 30, {10, -20, -131}, 3, -1,
     "warning: @: pixdim[2] is 1e-07, which gives its qform no voxel size read along axis 2 (1e-06 to 1e+06 mm); its "
     "sform is used in its place\n"},
    // A qfac other than 1 or -1 is read as nibabel reads it, 1 (nifticlib
    // took the sign of -0.5), and said; 0 is the format's 1.
    {"qfac_-0_5", k3d, {-0.5f, 0.5f, 0.5f, 2}, 1, 0, 0, 0, {10, -20, -131}, -2, -1,
     "warning: @: pixdim[0] (qfac) is -0.5, neither 1 nor -1: it is read as 1, as nibabel reads it (nifticlib takes "
     "its sign)\n"},
    {"qfac_-2", k3d, {-2, 0.5f, 0.5f, 2}, 1, 0, 0, 0, {10, -20, -131}, -2, -1,
     "warning: @: pixdim[0] (qfac) is -2, neither 1 nor -1: it is read as 1, as nibabel reads it (nifticlib takes "
     "its sign)\n"},
    {"qfac_nan", k3d, {kNan, 0.5f, 0.5f, 2}, 1, 0, 0, 0, {10, -20, -131}, -2, -1,
     "warning: @: pixdim[0] (qfac) is nan, neither 1 nor -1: it is read as 1, as nibabel reads it (nifticlib takes "
     "its sign)\n"},
    {"qfac_-1_read", k3d, {-1, 0.5f, 0.5f, 2}, 1, 0, 0, 0, {10, -20, -131}, -2, -1, ""},
    {"qfac_0_read", k3d, {0, 0.5f, 0.5f, 2}, 1, 0, 0, 0, {10, -20, -131}, -2, -1, ""},
};

TEST(NiftiHeaderEdges, ReadAsNibabelReadsThemOrSaidNamingTheField) {
  ScratchDir dir;
  const std::size_t rows = sizeof(kNiftiRows) / sizeof(kNiftiRows[0]);
  std::string files = "[";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string name = dir.File(std::string(kNiftiRows[i].label) + ".nii");
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(RowHeader(kNiftiRows[i]), Voxels(kNiftiRows[i].dims)));
    files += "'" + name + "',";
  }
  files += "]";
  // nibabel's affine, and the rotation of its qform (its columns, the third
  // times qfac as nibabel reads it): the direction of an axis whose voxel
  // size gives the affine no number.
  const std::string script =
      "import nibabel as nib, numpy as np\n"
      "from nibabel.quaternions import quat2mat\n"
      "for i, f in enumerate(" + files + "):\n"
      "    im = nib.load(f); h = im.header\n"
      "    R = quat2mat(h.get_qform_quaternion()) @ np.diag([1.0, 1.0, float(h['pixdim'][0])])\n"
      "    print('affine%d:' % i, *[repr(float(v)) for v in np.asarray(im.affine)[:3].ravel()])\n"
      "    print('rotation%d:' % i, *[repr(float(v)) for v in R.ravel()])\n";
  bool ok = false;
  const std::string out = kvrtest::RunPython(dir.path(), script, ok);
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < rows; ++i) {
    const NiftiRow& row = kNiftiRows[i];
    SCOPED_TRACE(row.label);
    const std::string name = dir.File(std::string(row.label) + ".nii");
    const std::vector<double> affine = NumbersAfter(out, "affine" + std::to_string(i));
    const std::vector<double> rotation = NumbersAfter(out, "rotation" + std::to_string(i));
    ASSERT_EQ(affine.size(), 12u) << out;
    ASSERT_EQ(rotation.size(), 9u) << out;
    // nibabel's grid, where a thickness read as 1 mm keeps its direction.
    double expected[3][4];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) expected[r][c] = affine[4 * r + c];
    if (row.unitAxis >= 0) {
      const int a = row.unitAxis;
      const double length = std::sqrt(expected[0][a] * expected[0][a] + expected[1][a] * expected[1][a] +
                                      expected[2][a] * expected[2][a]);
      for (int r = 0; r < 3; ++r)
        expected[r][a] = std::isfinite(length) && length > 0 ? expected[r][a] / length : rotation[3 * r + a];
    }
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    const bool read = kvr::OpenImageSafe<short>(&img, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read) << err;
    if (!read) continue;
    EXPECT_TRUE(Matches(err, row.warning, name)) << err;
    kvrImageInfo header;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvrImageNiftiT<float>::ReadImageInfo(header, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
    for (const kvrImageInfo* info : {img.GetImageInfo(), static_cast<const kvrImageInfo*>(&header)}) {
      EXPECT_EQ(info->iOrientationMethod, row.method);
      for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 3; ++r)
          EXPECT_NEAR(info->fImageToWorldMatrix[r][c], expected[r][c], 1e-5 * (1 + std::fabs(expected[r][c])))
              << "entry " << r << "," << c;
        if (c < 3) {
          const double length = std::sqrt(expected[0][c] * expected[0][c] + expected[1][c] * expected[1][c] +
                                          expected[2][c] * expected[2][c]);
          EXPECT_NEAR(info->fSpacing[c], length, 1e-5 * length) << "axis " << c;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// One rule for a single slice's thickness, in every reader and from every
// field that gives it: the same slice (4 x 5 pixels of 0.5 mm, its normal
// tilted 30 degrees about x, voxel 0 at (10, -20, -131) mm) stored as a
// NIfTI-1 slice (qform, and pixdim[3] beyond dim[0] of a 2-D file), under an
// sform, and as GIPL slices (two axes and the centre's position, and a full
// matrix). Single precision spaces positions 131 mm from the origin 1.5e-5
// mm apart: a thickness from 3e-5 up to 1e6 mm is read as it is, any other
// (thinner, beyond 1e6, no number) as 1 mm with one warning line; none is
// refused, and up to 1e6 mm a thinner slice is never read where a thicker one
// is not.

// A GIPL file of the slice: `fullMatrix` places it by a 3 x 4 matrix, else by
// its two in-plane axes and the centre voxel's position.
std::vector<unsigned char> GiplSlice(float thickness, bool fullMatrix) {
  const double c = std::cos(30.0 * kPi / 180.0), s = std::sin(30.0 * kPi / 180.0);
  const float size[4] = {4, 5, 1, 1};
  std::vector<unsigned char> b(256, 0);
  auto put = [&b](std::size_t off, auto v) {
    if (kvr::IsLittleEndianMachine()) kvr::SwapBytes(&v, sizeof(v));
    std::memcpy(b.data() + off, &v, sizeof(v));
  };
  for (int i = 0; i < 4; ++i) put(2 * i, static_cast<std::uint16_t>(size[i]));
  put(8, static_cast<std::uint16_t>(15));
  const float spacing[4] = {0.5f, 0.5f, thickness, 1};
  for (int i = 0; i < 4; ++i) put(10 + 4 * i, spacing[i]);
  const float cf = static_cast<float>(c), sf = static_cast<float>(s);
  const float two[12] = {1, 0, 0, 0, 0, cf, sf, 0, 0, 0, 0, 0};
  const float full[12] = {0.5f, 0, 0, 10, 0, 0.5f * cf, -sf * thickness, -20, 0, 0.5f * sf, cf * thickness, -131};
  for (int i = 0; i < 12; ++i) put(106 + 4 * i, fullMatrix ? full[i] : two[i]);
  // The centre voxel, (1.5, 2, 0), of the two-axis placement.
  const double centre[3] = {10 + 0.75, -20 + 1.0 * c, -131 + 1.0 * s};
  for (int i = 0; i < 3; ++i) put(204 + 8 * i, fullMatrix ? 0.0 : centre[i]);
  put(252, static_cast<std::uint32_t>(719555000u));
  b.resize(256 + 20 * 2, 0);
  return b;
}

TEST(SliceThickness, OneRuleMonotoneInTheValueInEveryReader) {
  // Growing values, then those that are no number.
  const float values[] = {0.0f, 1e-9f, 1e-7f, 1e-6f, 5e-6f, 1e-5f, 3e-5f,  1e-4f, 1e-3f, 0.003f,
                          0.01f, 0.5f, 3.0f,  1e3f,  1e6f,  1.1e6f, 1e30f, kInf,  kNan};
  const char* const storages[] = {"nifti_qform_slice", "nifti_2d", "nifti_sform", "gipl_two_axes", "gipl_matrix"};
  for (const char* storage : storages) {
    SCOPED_TRACE(storage);
    int rankBefore = -1;
    for (float v : values) {
      SCOPED_TRACE(v);
      const std::string kind = storage;
      const bool sform = kind == "nifti_sform";
      const bool matrix = kind == "gipl_matrix";
      // An sform or a matrix of no number is no placement at all: refused as
      // such, not for its thickness.
      if ((sform || matrix) && !std::isfinite(v)) continue;
      if ((sform || matrix) && v == 0.0f) continue;
      ScratchDir dir;
      std::string name;
      if (kind.rfind("nifti", 0) == 0) {
        NiftiRow row{"", kind == "nifti_2d" ? k2d : kSlice, {1, 0.5f, 0.5f, v}, 1, 0, 0, 0, {10, -20, -131}, -2, -1, ""};
        if (sform) {
          row.qformCode = 0;
          row.sformCode = 1;
          row.pixdim[3] = 1;
          row.sformThickness = v;
          row.sformTilt = 30;
        }
        name = dir.File("slice.nii");
        kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(RowHeader(row), Voxels(row.dims)));
      } else {
        name = dir.File("slice.gipl");
        kvrtest::WriteBytes(name, GiplSlice(v, matrix));
      }
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStderr();
      const bool read = kvr::OpenImageSafe<short>(&img, name);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(read) << err;
      if (!read) continue;
      const bool asStored = v >= 3e-5f && v <= 1e6f;
      const kvrImageInfo* info = img.GetImageInfo();
      EXPECT_FLOAT_EQ(info->fSpacing[2], asStored ? v : 1.0f);
      // The slice's normal is kept, its length the thickness read.
      const double normal[3] = {0, -0.5, std::sqrt(0.75)};
      for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(info->fImageToWorldMatrix[r][2], normal[r] * info->fSpacing[2], 1e-5 * info->fSpacing[2]) << r;
      // Voxel 0 stays where the header puts it.
      EXPECT_NEAR(info->fImageToWorldMatrix[0][3], 10, 1e-4);
      EXPECT_NEAR(info->fImageToWorldMatrix[1][3], -20, 1e-4);
      EXPECT_NEAR(info->fImageToWorldMatrix[2][3], -131, 1e-4);
      if (asStored) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind("warning: " + name + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(": 1 mm is used for it"), std::string::npos) << err;
      }
      // Read as stored (2) never follows a value read as 1 mm (1) as the
      // value grows up to the largest voxel size read.
      const int rank = asStored ? 2 : 1;
      if (std::isfinite(v) && v <= 1e6f) {
        EXPECT_GE(rank, rankBefore);
        rankBefore = rank;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// GIPL and Analyze headers, with direct expectations.

struct GiplFields {
  std::uint16_t size[4] = {1, 1, 1, 1};
  float spacing[4] = {1, 1, 1, 1};
  float m[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  double origin[4] = {0, 0, 0, 0};
};

std::vector<unsigned char> GiplFile(const GiplFields& g) {
  std::vector<unsigned char> b(256, 0);
  auto put = [&b](std::size_t off, auto v) {
    if (kvr::IsLittleEndianMachine()) kvr::SwapBytes(&v, sizeof(v));
    std::memcpy(b.data() + off, &v, sizeof(v));
  };
  for (int i = 0; i < 4; ++i) put(2 * i, g.size[i]);
  put(8, static_cast<std::uint16_t>(15));
  for (int i = 0; i < 4; ++i) put(10 + 4 * i, g.spacing[i]);
  for (int i = 0; i < 12; ++i) put(106 + 4 * i, g.m[i]);
  for (int i = 0; i < 4; ++i) put(204 + 8 * i, g.origin[i]);
  put(252, static_cast<std::uint32_t>(719555000u));
  b.resize(256 + 2u * g.size[0] * g.size[1] * g.size[2] * g.size[3], 0);
  return b;
}

// The third pixel size of a GIPL slice stored N x M x 1 is its thickness
// (before, never read: every GIPL slice was 1 mm thick, and two 3 mm slices
// 2 mm apart were warned as further apart than the slice thickness of 1 mm,
// where their NIfTI-1 twins were not). Orientation axes are directions: their
// lengths do not multiply the pixel sizes (before, axes of lengths 2 and 3
// read pixel sizes 2, 3, 4 as 4, 9, 24).
TEST(GiplHeaderEdges, PixelSizesAreTheVoxelSizesWhateverTheAxesLengths) {
  const double c = std::cos(20.0 * kPi / 180.0), s = std::sin(20.0 * kPi / 180.0);
  const float cf = static_cast<float>(c), sf = static_cast<float>(s);
  struct Case {
    const char* label;
    std::uint16_t size[3];
    float m[12];
    float stored[3];        // the pixel sizes of the header
    float spacing[3];       // the voxel sizes read
    float direction[3][3];  // the unit directions of the grid's axes (columns)
    const char* warning;    // "@" the file name
  };
  const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Case cases[] = {
      {"slice_no_orientation", {4, 5, 1}, {0}, {2, 3, 4}, {2, 3, 4}, {}, ""},
      {"slice_two_unit_axes", {4, 5, 1}, {1, 0, 0, 0, 0, 1, 0, 0}, {2, 3, 4}, {2, 3, 4}, {}, ""},
      {"slice_thickness_1e30", {4, 5, 1}, {0}, {2, 3, 1e30f}, {2, 3, 1}, {},
       "warning: @: pixel size 3 is 1e+30, no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used for "
       "it\n"},
      {"volume_axes_of_lengths_2_and_3", {2, 2, 2}, {2, 0, 0, 0, 0, 3, 0, 0}, {2, 3, 4}, {2, 3, 4}, {}, ""},
      {"slice_turned_axes_of_lengths_2_and_3", {4, 5, 1}, {2 * cf, 2 * sf, 0, 0, -3 * sf, 3 * cf, 0, 0}, {2, 3, 4},
       {2, 3, 4}, {{cf, -sf, 0}, {sf, cf, 0}, {0, 0, 1}}, ""},
      {"slice_matrix_thickness_1e30", {4, 5, 1}, {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1e30f, 0}, {2, 3, 1e30f}, {2, 3, 1},
       {},
       "warning: @: axis 3 of its orientation matrix is 1e+30 mm long, no thickness of its single slice (1e-06 to "
       "1e+06 mm): 1 mm is used for it\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const bool turned = std::string(k.label) == "slice_turned_axes_of_lengths_2_and_3";
    GiplFields g;
    for (int i = 0; i < 3; ++i) g.size[i] = k.size[i];
    for (int i = 0; i < 3; ++i) g.spacing[i] = k.stored[i];
    std::copy(k.m, k.m + 12, g.m);
    ScratchDir dir;
    const std::string name = dir.File("g.gipl");
    kvrtest::WriteBytes(name, GiplFile(g));
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, name));
    std::string expected = k.warning;
    if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, name);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    const kvrImageInfo* info = img.GetImageInfo();
    for (int a = 0; a < 3; ++a) {
      EXPECT_FLOAT_EQ(info->fSpacing[a], k.spacing[a]) << a;
      for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(info->fImageToWorldMatrix[r][a], (turned ? k.direction : identity)[r][a] * k.spacing[a], 1e-5)
            << r << "," << a;
    }
    // The header-only read says and finds the same.
    kvrImageInfo header;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvrImageGiplT<short>::ReadHeader(header, name, false));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(header.fSpacing[a], k.spacing[a]) << a;
  }
}

// An Analyze 7.5 slice stored N x M x 1 has its pixdim[3] as its thickness,
// by the same rule.
TEST(AnalyzeHeaderEdges, TheThicknessOfASliceIsRead) {
  struct Case {
    float thickness;
    float read;
    const char* warning;
  };
  const Case cases[] = {
      {4, 4, ""},
      {1e-6f, 1e-6f, ""},  // voxel 0 at the origin: single precision places it
      {1e-7f, 1, "warning: @: pixdim[3] is 1e-07, no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used "
                 "for it\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.thickness);
    ScratchDir dir;
    const std::string stem = dir.File("a");
    std::vector<unsigned char> h(348, 0);
    auto put = [&h](std::size_t off, auto v) { std::memcpy(h.data() + off, &v, sizeof(v)); };
    put(0, std::int32_t{348});
    put(40, std::int16_t{3});
    const std::int16_t dim[3] = {4, 5, 1};
    for (int i = 0; i < 3; ++i) put(42 + 2 * i, dim[i]);
    put(48, std::int16_t{1});
    put(70, std::int16_t{4});
    const float pixdim[3] = {2, 3, k.thickness};
    for (int i = 0; i < 3; ++i) put(80 + 4 * i, pixdim[i]);
    kvrtest::WriteBytes(stem + ".hdr", h);
    kvrtest::WriteBytes(stem + ".img", std::vector<unsigned char>(40, 0));
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(kvrImageGiplT<short>::ReadAnalyze(stem + ".hdr", &img, true), 0);
    std::string expected = k.warning;
    if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, stem + ".hdr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_FLOAT_EQ(img.GetImageInfo()->fSpacing[2], k.read);
    EXPECT_FLOAT_EQ(img.GetImageInfo()->fImageToWorldMatrix[2][2], k.read);
  }
}

}  // namespace
