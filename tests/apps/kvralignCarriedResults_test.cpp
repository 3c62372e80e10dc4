// Files carried in from other tools: a NIfTI-1 header whose qform and sform
// place the image apart (the qform is used, as always; said, with how far
// apart, in every reader), and a peer's 2-D result, a 3 x 3 map padded to
// 4 x 4 with its third row and column zero (read as the in-plane map with the
// normal kept, said; a singular matrix refused), by kvralign and by the
// generic front end alike.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvrImageNiftiT.h"
#include "kvrRunCommand.h"
#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvrtest::ScratchDir;

namespace {

const double kPi = 3.14159265358979323846;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// qform and sform apart

// A 10 x 10 x 1 slice of `size` mm pixels whose qform is the identity grid
// with voxel 0 at `origin`, and whose sform (code `sformCode`) is that grid
// turned by `turn` degrees about z through the slice's centre, then moved by
// `shift` mm.
struct FormsRow {
  const char* label;
  float size;
  float origin[3];
  int qformCode, sformCode;
  double turn;
  float shift[3];
  const char* apart;  // "corners mm (centre mm)" as the warning gives them; "" when none is due
};

const FormsRow kFormsRows[] = {
    {"one_placement", 1, {-4.5f, -4.5f, 0}, 1, 1, 0, {0, 0, 0}, ""},
    {"one_placement_far_origin", 1, {120, -300, 80}, 1, 1, 0, {0, 0, 0}, ""},
    // Rounding of the digits a header holds: under a thousandth of a voxel.
    {"apart_by_rounding", 1, {-4.5f, -4.5f, 0}, 1, 1, 0, {4e-4f, 0, 0}, ""},
    {"apart_by_rounding_micrometre", 0.005f, {0, 0, 0}, 1, 1, 0, {2e-6f, 0, 0}, ""},
    // Beyond it.
    {"moved", 1, {-4.5f, -4.5f, 0}, 2, 1, 0, {30, 20, -20}, "41.2 mm apart at its corners (41.2 mm at its centre)"},
    {"moved_a_hundredth", 1, {-4.5f, -4.5f, 0}, 1, 1, 0, {0, 0.01f, 0}, "0.01 mm apart at its corners (0.01 mm"},
    {"moved_micrometre", 0.005f, {0, 0, 0}, 1, 1, 0, {0, 1e-4f, 0}, "0.0001 mm apart at its corners (0.0001 mm"},
    {"turned_about_the_centre", 1, {-4.5f, -4.5f, 0}, 1, 4, 90, {0, 0, 0}, "10 mm apart at its corners (0 mm"},
    // An sform no reader uses beside the qform, or the sform alone.
    {"sform_code_0", 1, {-4.5f, -4.5f, 0}, 1, 0, 0, {30, 20, -20}, ""},
    {"qform_code_0", 1, {-4.5f, -4.5f, 0}, 0, 1, 0, {30, 20, -20}, ""},
};

nifti_1_header FormsHeader(const FormsRow& row) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({10, 10, 1}, 4, 16);
  for (int i = 1; i <= 3; ++i) h.pixdim[i] = row.size;
  h.qform_code = static_cast<short>(row.qformCode);
  h.sform_code = static_cast<short>(row.sformCode);
  h.qoffset_x = row.origin[0];
  h.qoffset_y = row.origin[1];
  h.qoffset_z = row.origin[2];
  const double c = std::cos(row.turn * kPi / 180.0), s = std::sin(row.turn * kPi / 180.0);
  // The slice's centre stays where the qform puts it; the turn is about it.
  const double centre[2] = {row.origin[0] + 4.5 * row.size, row.origin[1] + 4.5 * row.size};
  const double rx[4] = {c * row.size, -s * row.size, 0, centre[0] - c * (centre[0] - row.origin[0]) + s * (centre[1] - row.origin[1])};
  const double ry[4] = {s * row.size, c * row.size, 0, centre[1] - s * (centre[0] - row.origin[0]) - c * (centre[1] - row.origin[1])};
  for (int i = 0; i < 4; ++i) {
    h.srow_x[i] = static_cast<float>(rx[i]);
    h.srow_y[i] = static_cast<float>(ry[i]);
    h.srow_z[i] = i == 2 ? row.size : (i == 3 ? row.origin[2] : 0.0f);
  }
  h.srow_x[3] += row.shift[0];
  h.srow_y[3] += row.shift[1];
  h.srow_z[3] += row.shift[2];
  return h;
}

void WriteFormsFile(const FormsRow& row, const std::string& name) {
  kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(FormsHeader(row), std::vector<short>(100, 7)));
}

// Each reader of a NIfTI-1 file (the image, the header alone) keeps the
// placement it used before, and says where the forms place the image apart.
TEST(QformSformApart, SaidWithHowFarApartBeyondRoundingAndTheQformKept) {
  ScratchDir dir;
  for (const FormsRow& row : kFormsRows) {
    SCOPED_TRACE(row.label);
    const std::string name = dir.File(std::string(row.label) + ".nii");
    WriteFormsFile(row, name);
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, name));
    const std::string err = ::testing::internal::GetCapturedStderr();
    kvrImageInfo header;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvrImageNiftiT<float>::ReadImageInfo(header, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
    if (*row.apart == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(Count(err, "warning: " + name + ": its qform and sform place the image differently, up to " + row.apart),
                1u)
          << err;
      EXPECT_NE(err.find("the qform is used"), std::string::npos) << err;
    }
    // The placement used: the qform's where its code is set, else the sform's.
    const bool qform = row.qformCode >= 1;
    float p[4] = {0, 0, 0, 0};
    img.ImageToWorld(p);
    EXPECT_NEAR(p[0], qform ? row.origin[0] : FormsHeader(row).srow_x[3], 1e-5);
    EXPECT_NEAR(p[1], qform ? row.origin[1] : FormsHeader(row).srow_y[3], 1e-5);
  }
}

// The sample images and format files, whose forms agree (or of which one is
// set), are read without the line.
TEST(QformSformApart, NotSaidOnFilesWhoseFormsAgree) {
  const std::string data = KVR_DATA_DIR;
  for (const char* file : {"head3d/t1.nii.gz", "head3d/t1_moved.nii.gz", "brain2d/t1_border20.nii.gz",
                           "brain2d/pd_r10x13y17.nii.gz", "brain2d/mask_border20.nii.gz",
                           "formats/anatomical_bigendian.nii", "formats/example4d.nii.gz",
                           "formats/t1_float32.nii.gz", "formats/uint16_sform_only.nii.gz"}) {
    SCOPED_TRACE(file);
    kvrImageInfo header;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvrImageNiftiT<float>::ReadImageInfo(header, data + "/" + file));
    EXPECT_EQ(Count(::testing::internal::GetCapturedStderr(), "qform and sform"), 0u);
  }
}

// Both front ends say it once for the image read, and the advice followed
// (the qform set to the sform, with nibabel) leaves no line and places the
// image where nibabel's affine does.
TEST(QformSformApart, EachFrontEndSaysItOnceAndTheAdviceFollowedEndsIt) {
  ScratchDir dir;
  const std::string target = dir.File("apart.nii"), source = dir.File("plain.nii");
  WriteFormsFile(kFormsRows[4], target);
  WriteFormsFile(kFormsRows[0], source);
  const std::string line = "its qform and sform place the image differently";
  const kvrtest::CommandResult k = kvrtest::RunCommand(
      std::string(KVRALIGN_BINARY) + " -v 0 -target " + kvrtest::Quote(target) + " -source " + kvrtest::Quote(source) +
      " -Reg 0 -notsaveimage -o " + kvrtest::Quote(dir.File("k.mat")));
  EXPECT_EQ(k.status, 0) << k.output;
  EXPECT_EQ(Count(k.output, "warning: " + target + ": " + line), 1u) << k.output;
  const regtest::Outcome r = regtest::RunRegOption(
      {"-target", target, "-source", source, "-Reg", "0", "-notsaveimage", "-o", dir.File("r")}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "warning: " + target + ": " + line), 1u) << r.err;

  bool ok = false;
  const std::string fixed = dir.File("fixed.nii");
  kvrtest::RunPython(dir.path(),
                     "import nibabel as nib\n"
                     "img = nib.load('" + target + "')\n"
                     "img.set_qform(img.get_sform())\n"
                     "nib.save(img, '" + fixed + "')\n"
                     "print('affine:', *img.affine[:3, 3])\n",
                     ok);
  ASSERT_TRUE(ok);
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, fixed));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  float p[4] = {0, 0, 0, 0};
  img.ImageToWorld(p);
  const nifti_1_header h = FormsHeader(kFormsRows[4]);
  EXPECT_NEAR(p[0], h.srow_x[3], 1e-4);
  EXPECT_NEAR(p[1], h.srow_y[3], 1e-4);
  EXPECT_NEAR(p[2], h.srow_z[3], 1e-4);
}

// ---------------------------------------------------------------------------
// A peer's 2-D result

void WriteMatrix(const std::string& name, const double (&m)[4][4]) {
  std::ofstream out(name);
  char line[256];
  for (const auto& row : m) {
    std::snprintf(line, sizeof(line), "%.6f\t%.6f\t%.6f\t%.6f\n", row[0], row[1], row[2], row[3]);
    out << line;
  }
}

struct MatrixRow {
  const char* label;
  double m[4][4];
  const char* said;  // the start of the line that must come ("" none)
  bool read;
};

const double kC = std::cos(10 * kPi / 180), kS = std::sin(10 * kPi / 180);

const MatrixRow kMatrixRows[] = {
    {"padded_2d", {{kC, -kS, 0, 36.99}, {kS, kC, 0, -1.23}, {0, 0, 0, 0}, {0, 0, 0, 1}}, "warning: @: matrix: its third row and third column are zero", true},
    {"padded_2d_scaled_sheared", {{1.1, 0.2, 0, 3}, {0, 0.9, 0, -4}, {0, 0, 0, 0}, {0, 0, 0, 1}}, "warning: @: matrix: its third row and third column are zero", true},
    {"identity_normal_2d", {{kC, -kS, 0, 36.99}, {kS, kC, 0, -1.23}, {0, 0, 1, 0}, {0, 0, 0, 1}}, "", true},
    {"padded_2d_singular_block", {{1, 2, 0, 3}, {2, 4, 0, -4}, {0, 0, 0, 0}, {0, 0, 0, 1}}, "error: @: matrix: the matrix is singular", false},
    {"third_column_zero_only", {{kC, -kS, 0, 1}, {kS, kC, 0, 2}, {0, 0.5, 0, 3}, {0, 0, 0, 1}}, "error: @: matrix: the matrix is singular", false},
    {"third_row_zero_but_z_offset", {{kC, -kS, 0, 1}, {kS, kC, 0, 2}, {0, 0, 0, 3}, {0, 0, 0, 1}}, "error: @: matrix: the matrix is singular", false},
    {"rank_two_3d", {{1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 2, 0}, {0, 0, 0, 1}}, "error: @: matrix: the matrix is singular", false},
    {"nearly_rank_two_3d", {{1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 2.000001, 0}, {0, 0, 0, 1}}, "error: @: matrix: the matrix is singular", false},
    {"all_zero", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}, "error: @: matrix: the matrix is singular", false},
};

std::string Named(const char* said, const std::string& name) {
  std::string s = said;
  const std::size_t at = s.find('@');
  if (at != std::string::npos) s.replace(at, 1, name);
  return s;
}

// The reader every front end starts from: the in-plane map with the normal
// of the identity, said; a singular matrix refused, the transformation left.
TEST(PeerMatrix, A2DMapWithNoNormalIsReadInPlaneWithZKeptAndASingularOneRefused) {
  ScratchDir dir;
  for (const MatrixRow& row : kMatrixRows) {
    SCOPED_TRACE(row.label);
    const std::string name = dir.File(std::string(row.label) + ".mat");
    WriteMatrix(name, row.m);
    kvrTransformAffine affine;
    affine.SetDimension(3);
    const float before[3] = {affine.GetMatrixPointer()[0], affine.GetMatrixPointer()[3], affine.GetMatrixPointer()[10]};
    ::testing::internal::CaptureStderr();
    const bool read = affine.SetTransformFromFile(name.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read, row.read) << err;
    if (*row.said == '\0')
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(Named(row.said, name), 0), 0u) << err;
    const float* m = affine.GetMatrixPointer();
    if (!read) {
      EXPECT_EQ(m[0], before[0]);
      EXPECT_EQ(m[3], before[1]);
      EXPECT_EQ(m[10], before[2]);
      continue;
    }
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        const double want = r == 2 && c == 2 ? 1.0 : row.m[r][c];
        EXPECT_NEAR(m[4 * r + c], want, 1e-5) << r << "," << c;
      }
  }
}

// The README slice pair given a peer's 2-D result of its known map (the
// map's 3 x 3 matrix padded with zeros): each front end reads it as that map,
// says so, and writes it back (-Reg 0) within a thousandth of a millimetre of
// the known map over the target's pixels.
TEST(PeerMatrix, APeersResultOfTheSlicePairLandsOnItsKnownMapInEachFrontEnd) {
  ScratchDir dir;
  const std::string data = KVR_DATA_DIR;
  const std::string target = data + "/brain2d/t1_border20.nii.gz", source = data + "/brain2d/pd_r10x13y17.nii.gz";
  kvrImageDataT<short> t, s;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&t, target));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&s, source));
  // The known map (README of the data): target voxel (i, j) lies at source
  // voxel R (i - 110, j - 128) + (110, 128) + (13.094, 15.922), R +10 degrees.
  auto known = [&](double i, double j, float* world) {
    float v[4] = {static_cast<float>(kC * (i - 110) - kS * (j - 128) + 110 + 13.094),
                  static_cast<float>(kS * (i - 110) + kC * (j - 128) + 128 + 15.922), 0, 0};
    s.ImageToWorld(v);
    std::memcpy(world, v, 3 * sizeof(float));
  };
  // Its world matrix from three target points, padded as a 2-D tool writes it.
  float o[4] = {0, 0, 0, 0}, x[4] = {1, 0, 0, 0}, y[4] = {0, 1, 0, 0};
  t.ImageToWorld(o);
  t.ImageToWorld(x);
  t.ImageToWorld(y);
  float mo[3], mx[3], my[3];
  known(0, 0, mo);
  known(1, 0, mx);
  known(0, 1, my);
  ASSERT_NEAR(o[0], 0, 1e-6);  // the README slices: voxels at their world indices
  ASSERT_NEAR(x[0] - o[0], 1, 1e-6);
  ASSERT_NEAR(y[1] - o[1], 1, 1e-6);
  double m[4][4] = {{mx[0] - mo[0], my[0] - mo[0], 0, mo[0]},
                    {mx[1] - mo[1], my[1] - mo[1], 0, mo[1]},
                    {0, 0, 0, 0},
                    {0, 0, 0, 1}};
  const std::string start = dir.File("peer.mat");
  WriteMatrix(start, m);
  const std::string said = "warning: " + start + ": matrix: its third row and third column are zero";

  const kvrtest::CommandResult k = kvrtest::RunCommand(
      std::string(KVRALIGN_BINARY) + " -v 0 -target " + kvrtest::Quote(target) + " -source " + kvrtest::Quote(source) +
      " -pre 0 " + kvrtest::Quote(start) + " -Reg 0 -notsaveimage -o " + kvrtest::Quote(dir.File("k.mat")));
  EXPECT_EQ(k.status, 0) << k.output;
  EXPECT_EQ(Count(k.output, said), 1u) << k.output;
  const regtest::Outcome r = regtest::RunRegOption(
      {"-target", target, "-source", source, "-pre", "0", start, "-Reg", "0", "-notsaveimage", "-o", dir.File("r")},
      true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, said), 1u) << r.err;

  for (const std::string& written : {dir.File("k.mat"), dir.File("r.AFF")}) {
    SCOPED_TRACE(written);
    float found[16];
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(written, found));
    int nx, ny, nz, nt;
    t.GetImageSize(nx, ny, nz, nt);
    double largest = 0;
    for (int j = 0; j < ny; j += 8)
      for (int i = 0; i < nx; i += 8) {
        float w[4] = {static_cast<float>(i), static_cast<float>(j), 0, 0}, want[3];
        t.ImageToWorld(w);
        known(i, j, want);
        for (int a = 0; a < 3; ++a) {
          const double got = found[4 * a] * w[0] + found[4 * a + 1] * w[1] + found[4 * a + 2] * w[2] + found[4 * a + 3];
          largest = std::max(largest, std::fabs(got - want[a]));
        }
      }
    EXPECT_LT(largest, 1e-3);
  }
}

}  // namespace
