// Lengths and placements of NIfTI-1 files as the readers hold them and the
// writer gives them back: lengths stated in metres or micrometres (xyzt_units)
// are held in mm and written in mm; an sform axis of one voxel that gives no
// thickness is read as 1 mm, as such a pixdim[3] is (and a GIPL matrix's
// alike); and an image on the grid
// of the file it was read from keeps that file's placement fields, so that
// nibabel places it where it places that file (a file with neither a qform
// nor an sform, one whose qform and sform differ).

#include <gtest/gtest.h>
#include <nifti1_io.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvrNumberText.h"
#include "kvrScratchDir.h"

namespace {

using kvrtest::ScratchDir;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

const std::vector<std::int16_t> kVoxels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// How many times `part` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// nibabel's reading of the file `name`: its affine (get_best_affine, row by
// row), its zooms and its length unit, printed as "affine:", "zooms:" and
// "unit:" lines.
std::string NibabelReads(const ScratchDir& dir, const std::string& name) {
  bool ok = false;
  const std::string out = kvrtest::RunPython(
      dir.path(),
      "import nibabel as nib\n"
      "h = nib.load('" + name + "').header\n"
      "print('affine:', ' '.join('%.9g' % v for v in h.get_best_affine()[:3].ravel()))\n"
      "print('zooms:', ' '.join('%.9g' % v for v in h.get_zooms()[:3]))\n"
      "print('unit:', h.get_xyzt_units()[0])\n"
      "print('codes:', int(h['qform_code']), int(h['sform_code']))\n",
      ok);
  EXPECT_TRUE(ok) << out;
  return out;
}

// The grid-to-world rows of `info` (three rows of four), as nibabel's affine.
std::vector<double> Rows(const kvrImageInfo& info) {
  std::vector<double> m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.push_back(info.fImageToWorldMatrix[r][c]);
  return m;
}

void ExpectNear(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << i;
}

// A slice of 4 x 3 x 1 voxels whose lengths are stated in the unit of
// `code`: 2 x 3 x 5 units large voxels at (7, -11, 13) units, by its qform
// or by its sform (the other's code 0).
struct UnitCase {
  const char* name;
  int code;          // xyzt_units (the time unit bits 0)
  double mm;         // millimetres in one unit
  const char* unit;  // as the warning names it; "" for none
};
const UnitCase kUnits[] = {{"unknown", 0, 1, ""},
                           {"mm", NIFTI_UNITS_MM, 1, ""},
                           {"micron", NIFTI_UNITS_MICRON, 0.001, "micrometres"},
                           {"meter", NIFTI_UNITS_METER, 1000, "metres"}};

std::string UnitSlice(const ScratchDir& dir, const UnitCase& u, bool sform, short datatype) {
  const std::string name = dir.File(std::string(u.name) + (sform ? "_s" : "_q") + ".nii");
  nifti_1_header h = kvrtest::MakeNiftiHeader({4, 3, 1}, datatype, datatype == NIFTI_TYPE_FLOAT32 ? 32 : 16);
  h.xyzt_units = static_cast<char>(u.code);
  h.pixdim[1] = 2;
  h.pixdim[2] = 3;
  h.pixdim[3] = 5;
  if (sform) {
    h.sform_code = 1;
    const float rows[3][4] = {{2, 0, 0, 7}, {0, 3, 0, -11}, {0, 0, 5, 13}};
    std::memcpy(h.srow_x, rows[0], sizeof(h.srow_x));
    std::memcpy(h.srow_y, rows[1], sizeof(h.srow_y));
    std::memcpy(h.srow_z, rows[2], sizeof(h.srow_z));
  } else {
    h.qform_code = 1;
    h.qoffset_x = 7;
    h.qoffset_y = -11;
    h.qoffset_z = 13;
  }
  if (datatype == NIFTI_TYPE_FLOAT32) {
    std::vector<float> v(kVoxels.begin(), kVoxels.end());
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, v));
  } else {
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, kVoxels));
  }
  return name;
}

// Lengths in metres and micrometres are read in mm (voxel sizes, thickness
// and position), with one warning naming the file and the unit; none stated
// and mm are read silently. The image written is in mm: the library reads it
// back on the same grid without a word, and nibabel reads mm and the grid in
// mm.
TEST(NiftiLengthUnits, ReadInMillimetresAndWrittenInMillimetres) {
  ScratchDir dir;
  for (const UnitCase& u : kUnits)
    for (const bool sform : {false, true})
      for (const short datatype : {NIFTI_TYPE_INT16, NIFTI_TYPE_FLOAT32}) {
        SCOPED_TRACE(std::string(u.name) + (sform ? " sform" : " qform") + " type " + std::to_string(datatype));
        const std::string name = UnitSlice(dir, u, sform, datatype);
        kvrImageDataT<short> img;
        ::testing::internal::CaptureStderr();
        const bool ok = kvr::OpenImageSafe(&img, name);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << err;
        const kvrImageInfo& info = *img.GetImageInfo();
        ExpectNear({info.fSpacing[0], info.fSpacing[1], info.fSpacing[2]}, {2 * u.mm, 3 * u.mm, 5 * u.mm},
                   1e-6 * u.mm);
        ExpectNear(Rows(info), {2 * u.mm, 0, 0, 7 * u.mm, 0, 3 * u.mm, 0, -11 * u.mm, 0, 0, 5 * u.mm, 13 * u.mm},
                   1e-5 * u.mm);
        if (*u.unit) {
          EXPECT_EQ(Count(err, "warning: "), 1u) << err;
          EXPECT_EQ(err, "warning: " + name + ": its lengths are in " + u.unit + " (xyzt_units " +
                             std::to_string(u.code) + "): its voxel sizes and position are read in mm (" +
                             kvr::FormatC("x %g", u.mm) + "), and what is written of it is in mm\n");
        } else {
          EXPECT_EQ(err, "");
        }
        EXPECT_EQ(img.GetPixelGreyscale(3, 2, 0), 12);

        const std::string written = dir.File("written.nii.gz");
        ASSERT_TRUE(kvr::SaveImage(&img, KVR_TYPE_SHORT, written));
        kvrImageDataT<short> back;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(kvr::OpenImageSafe(&back, written));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ExpectNear(Rows(*back.GetImageInfo()), Rows(info), 1e-6 * u.mm);
        const std::string out = NibabelReads(dir, written);
        EXPECT_EQ(kvrtest::WordAfter(out, "unit"), "mm") << out;
        ExpectNear(kvrtest::ValuesAfter(out, "zooms"), {2 * u.mm, 3 * u.mm, 5 * u.mm}, 1e-6 * u.mm);
        ExpectNear(kvrtest::ValuesAfter(out, "affine"), Rows(info), 1e-5 * u.mm);
      }
}

// A unit code that names no length is read as mm, said once with the length
// code (the low three bits), whatever time unit the byte also holds.
TEST(NiftiLengthUnits, ACodeOfNoLengthIsReadAsMillimetres) {
  ScratchDir dir;
  const UnitCase units[] = {{"code6", 6, 1, ""}, {"code6_usec", 6 | NIFTI_UNITS_USEC, 1, ""}};
  for (const UnitCase& u : units) {
    SCOPED_TRACE(u.name);
    const std::string name = UnitSlice(dir, u, false, NIFTI_TYPE_INT16);
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImageSafe(&img, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: " + name + ": its xyzt_units (6) names no length unit: its lengths are read in mm\n");
    EXPECT_EQ(img.GetImageSpacing()[0], 2.0f);
  }
}

// A transformation image's values are lengths in mm: one whose lengths are
// stated in metres or micrometres is refused, naming the file and unit; in
// mm or with none stated it is read.
TEST(NiftiLengthUnits, TransformationImagesOfOtherUnitsAreRefused) {
  ScratchDir dir;
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.name);
    const std::string name = UnitSlice(dir, u, false, NIFTI_TYPE_FLOAT32);
    kvrImageDataT<float> img;
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::OpenTransformImage(&img, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, !*u.unit) << err;
    if (*u.unit) {
      EXPECT_EQ(err, "error: transformation image " + name + ": its lengths are in " + u.unit + " (xyzt_units " +
                         std::to_string(u.code) +
                         "), and its values (lengths in mm) cannot be read in that unit: write it in mm\n");
    }
  }
}

// A single slice's thickness given by no usable value is read as 1 mm with
// one warning naming the file and field, whether pixdim[3] (beside a qform)
// or the sform's column gives it: 0, not a number, infinite, or negligible
// (1e-30 in each entry of the sform's column, which was read as an axis
// turned off the slice's normal, a shear). The sform's axis then lies along
// the normal of its other two (right-handed), the slice's voxels where the
// sform puts them. A volume's axis of zero length is still refused.
TEST(SliceThickness, SformAxisReadAsPixdimIs) {
  ScratchDir dir;
  struct Row {
    const char* field;  // "pixdim" or "sform"
    float value;
    const char* said;   // the field as the warning names it
  };
  const Row rows[] = {{"pixdim", 0.0f, "pixdim[3] is 0"},          {"pixdim", kNaN, "pixdim[3] is nan"},
                      {"pixdim", kInf, "pixdim[3] is inf"},        {"sform", 0.0f, "axis 3 of its sform is 0 mm long"},
                      {"sform", kNaN, "axis 3 of its sform is not a number"},
                      {"sform", kInf, "axis 3 of its sform is infinite"},
                      {"pixdim", 1e-30f, "pixdim[3] is 1e-30"},
                      {"sform", 1e-30f,
                       "axis 3 of its sform is 1.73205e-30 mm long, negligible beside its other two (2 and 3 mm)"}};
  for (const int dims : {3, 2})
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.said) + " dims " + std::to_string(dims));
      const bool sform = std::string(row.field) == "sform";
      const std::string name = dir.File("slice.nii");
      nifti_1_header h = kvrtest::MakeNiftiHeader(dims == 3 ? std::vector<short>{4, 3, 1} : std::vector<short>{4, 3},
                                                  NIFTI_TYPE_INT16, 16);
      // Axes along -x and +z: the slice is coronal, its right-handed normal
      // along +y.
      if (sform) {
        h.sform_code = 1;
        const float r[3][4] = {{-2, 0, row.value, 7}, {0, 0, row.value, -11}, {0, 3, row.value, 13}};
        std::memcpy(h.srow_x, r[0], sizeof(h.srow_x));
        std::memcpy(h.srow_y, r[1], sizeof(h.srow_y));
        std::memcpy(h.srow_z, r[2], sizeof(h.srow_z));
      } else {
        // The same axes by a qform (qfac 1), its third along +y: the half
        // turn about (0, 1, 1).
        h.qform_code = 1;
        h.pixdim[0] = 1;
        h.pixdim[1] = 2;
        h.pixdim[2] = 3;
        h.pixdim[3] = row.value;
        h.quatern_b = 0;
        h.quatern_c = static_cast<float>(std::sqrt(0.5));
        h.quatern_d = static_cast<float>(std::sqrt(0.5));
        h.qoffset_x = 7;
        h.qoffset_y = -11;
        h.qoffset_z = 13;
      }
      kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, kVoxels));
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStderr();
      const bool ok = kvr::OpenImageSafe(&img, name);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(Count(err, "warning: "), 1u) << err;
      EXPECT_EQ(err.rfind("warning: " + name + ": " + row.said +
                              ", no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used for it",
                          0),
                0u)
          << err;
      const kvrImageInfo& info = *img.GetImageInfo();
      EXPECT_EQ(info.fSpacing[2], 1.0f);
      ExpectNear(Rows(info), {-2, 0, 0, 7, 0, 0, 1, -11, 0, 3, 0, 13}, 1e-6);
      EXPECT_EQ(img.GetPixelGreyscale(3, 2, 0), 12);
    }
  // A volume's sform with an axis of zero length places no voxels along it.
  nifti_1_header h = kvrtest::MakeNiftiHeader({4, 3, 2}, NIFTI_TYPE_INT16, 16);
  h.sform_code = 1;
  const float r[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}};
  std::memcpy(h.srow_x, r[0], sizeof(h.srow_x));
  std::memcpy(h.srow_y, r[1], sizeof(h.srow_y));
  std::memcpy(h.srow_z, r[2], sizeof(h.srow_z));
  std::vector<std::int16_t> two = kVoxels;
  two.insert(two.end(), kVoxels.begin(), kVoxels.end());
  kvrtest::WriteBytes(dir.File("volume.nii"), kvrtest::NiftiFileBytes(h, two));
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImageSafe(&img, dir.File("volume.nii")));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("its sform is singular"), std::string::npos);
}

template <class V>
void PutBigEndian(std::vector<unsigned char>& b, std::size_t off, V v) {
  if (kvr::IsLittleEndianMachine() && sizeof(V) > 1) kvr::SwapBytes(&v, sizeof(V));
  std::memcpy(b.data() + off, &v, sizeof(V));
}

// The same rule in a GIPL slice's full orientation matrix (its columns the
// grid's axes): a third axis of 0, not a number, infinite or negligible is
// read as 1 mm along the normal of the other two, said once.
TEST(SliceThickness, GiplMatrixAxisReadAsItsPixelSizeIs) {
  ScratchDir dir;
  struct Row {
    float value;
    const char* said;
  };
  const Row rows[] = {{0.0f, "0 mm long"},
                      {kNaN, "not a number"},
                      {kInf, "infinite"},
                      {1e-30f, "1.73205e-30 mm long, negligible beside its other two (2 and 3 mm)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.said);
    std::vector<unsigned char> b(256, 0);
    const std::uint16_t size[4] = {4, 3, 1, 1};
    const float spacing[4] = {2, 3, 1, 1};
    const float m[12] = {-2, 0, row.value, 7, 0, 0, row.value, -11, 0, 3, row.value, 13};
    const double origin[4] = {4, -11, 16, 0};  // the centre voxel's position
    for (int i = 0; i < 4; ++i) PutBigEndian(b, 2 * i, size[i]);
    PutBigEndian(b, 8, static_cast<std::uint16_t>(15));
    for (int i = 0; i < 4; ++i) PutBigEndian(b, 10 + 4 * i, spacing[i]);
    for (int i = 0; i < 12; ++i) PutBigEndian(b, 106 + 4 * i, m[i]);
    for (int i = 0; i < 4; ++i) PutBigEndian(b, 204 + 8 * i, origin[i]);
    PutBigEndian(b, 252, static_cast<std::uint32_t>(719555000u));
    for (std::int16_t v : kVoxels) {
      b.push_back(0);
      b.push_back(static_cast<unsigned char>(v));
    }
    const std::string name = dir.File("slice.gipl");
    kvrtest::WriteBytes(name, b);
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    const bool ok = kvr::OpenImageSafe(&img, name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(err, "warning: " + name + ": axis 3 of its orientation matrix is " + row.said +
                       ", no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used for it, along the normal "
                       "of its other two axes\n");
    ExpectNear(Rows(*img.GetImageInfo()), {-2, 0, 0, 7, 0, 0, 1, -11, 0, 3, 0, 13}, 1e-6);
    EXPECT_EQ(img.GetPixelGreyscale(3, 2, 0), 12);
  }
}

// The placement forms of a target: codes 0/0, qform only, sform only, both
// (the sform another placement than the qform), each with 0.9 x 0.8 x 1.2 mm
// voxels.
struct FormsCase {
  const char* name;
  int qform;
  int sform;
};
const FormsCase kForms[] = {{"no_codes", 0, 0}, {"qform_only", 1, 0}, {"sform_only", 0, 2}, {"both_apart", 1, 1}};

std::string FormsTarget(const ScratchDir& dir, const FormsCase& f) {
  const std::string name = dir.File(std::string(f.name) + ".nii");
  nifti_1_header h = kvrtest::MakeNiftiHeader({4, 3, 2}, NIFTI_TYPE_INT16, 16);
  h.pixdim[1] = 0.9f;
  h.pixdim[2] = 0.8f;
  h.pixdim[3] = 1.2f;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.qform_code = static_cast<short>(f.qform);
  h.sform_code = static_cast<short>(f.sform);
  // qform: turned 90 degrees about z (quatern_d = sin 45), moved.
  h.quatern_d = static_cast<float>(std::sqrt(0.5));
  h.qoffset_x = 30;
  h.qoffset_y = -20;
  h.qoffset_z = 5;
  // sform: axis-aligned, elsewhere.
  const float r[3][4] = {{0.9f, 0, 0, -40}, {0, 0.8f, 0, 25}, {0, 0, 1.2f, -6}};
  std::memcpy(h.srow_x, r[0], sizeof(h.srow_x));
  std::memcpy(h.srow_y, r[1], sizeof(h.srow_y));
  std::memcpy(h.srow_z, r[2], sizeof(h.srow_z));
  std::vector<std::int16_t> voxels = kVoxels;
  voxels.insert(voxels.end(), kVoxels.begin(), kVoxels.end());
  kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, voxels));
  return name;
}

// An image written on the grid of the file it was read from (a registration's
// result on its target's grid, a new image made on that grid) is placed by
// nibabel where nibabel places that file, and by the library where the
// library places it, whatever its forms;
// GIPL keeps the library's placement. An image moved off that grid is written
// as the library holds it.
TEST(NiftiPlacementWritten, EveryReaderLaysTheImageWhereItLaysItsFile) {
  ScratchDir dir;
  for (const FormsCase& f : kForms) {
    SCOPED_TRACE(f.name);
    const std::string target = FormsTarget(dir, f);
    kvrImageDataT<short> img;
    ASSERT_TRUE(kvr::OpenImageSafe(&img, target));
    const std::vector<double> held = Rows(*img.GetImageInfo());
    const std::string nii = dir.File(std::string(f.name) + "_written.nii.gz");
    const std::string gipl = dir.File(std::string(f.name) + "_written.gipl");
    ASSERT_TRUE(kvr::SaveImage(&img, KVR_TYPE_SHORT, nii));
    ASSERT_TRUE(kvr::SaveImage(&img, KVR_TYPE_SHORT, gipl));
    const std::string before = NibabelReads(dir, target);
    const std::string after = NibabelReads(dir, nii);
    ExpectNear(kvrtest::ValuesAfter(after, "affine"), kvrtest::ValuesAfter(before, "affine"), 1e-5);
    // So is a new image made on that grid, as a result is made on its
    // target's: the grid's placement fields come with it.
    kvrImageDataT<short> result;
    ASSERT_TRUE(result.NewImage(img.GetImageInfo()));
    const std::string made = dir.File(std::string(f.name) + "_result.nii.gz");
    ASSERT_TRUE(kvr::SaveImage(&result, KVR_TYPE_SHORT, made));
    ExpectNear(kvrtest::ValuesAfter(NibabelReads(dir, made), "affine"), kvrtest::ValuesAfter(before, "affine"), 1e-5);
    for (const std::string& written : {nii, gipl}) {
      kvrImageDataT<short> back;
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(kvr::OpenImageSafe(&back, written));
      ::testing::internal::GetCapturedStderr();
      ExpectNear(Rows(*back.GetImageInfo()), held, 1e-5);
    }
    // Off its file's grid (voxel 0 moved by 3 mm), the image is written where
    // the library holds it, states it by both forms.
    kvrImageInfo moved = *img.GetImageInfo();
    moved.fImageToWorldMatrix[0][3] += 3;
    moved.UpdateOrientationInfo(3);
    img.SetImageInfo(&moved);
    const std::string off = dir.File(std::string(f.name) + "_moved.nii.gz");
    ASSERT_TRUE(kvr::SaveImage(&img, KVR_TYPE_SHORT, off));
    const std::string read = NibabelReads(dir, off);
    ExpectNear(kvrtest::ValuesAfter(read, "affine"), Rows(moved), 1e-5);
    const std::vector<double> codes = kvrtest::ValuesAfter(read, "codes");
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_GE(codes[0], 1);
    EXPECT_GE(codes[1], 1);
  }
}

}  // namespace
