#include "kvrImageNiftiT.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "kvrImageFileTestUtils.h"
#include "kvrImageIO.h"

using kvrtest::ScratchDir;

namespace {

template <class V>
std::vector<unsigned char> Bytes(std::initializer_list<V> values) {
  std::vector<unsigned char> out;
  for (V v : values) kvrtest::Append(out, v);
  return out;
}

std::vector<unsigned char> FileBytes(const nifti_1_header& h, const std::vector<unsigned char>& voxels) {
  std::vector<unsigned char> bytes = kvrtest::NiftiFileBytes(h, std::vector<unsigned char>{});
  bytes.insert(bytes.end(), voxels.begin(), voxels.end());
  return bytes;
}

void WriteGz(const std::string& name, const std::vector<unsigned char>& bytes) {
  gzFile g = gzopen(name.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  if (!bytes.empty()) gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(g);
}

// A 3-D geometry with rotation, z flip and offset, through the quaternion.
kvrImageInfo RotatedGeometry() {
  kvrImageInfo info;
  info.fQb = 0.1f;
  info.fQc = -0.2f;
  info.fQd = 0.3f;
  info.fQf = -1.0f;
  info.fQx = 10.0f;
  info.fQy = -20.0f;
  info.fQz = 30.0f;
  info.iOrientationMethod = -2;
  info.UpdateOrientationInfo(-2);
  return info;
}

// ---------------------------------------------------------------------------
// Sample files read against nibabel.

struct SampleCase {
  const char* file;
  int dimension;
  int size[4];
  int method;  // -2: qform, 3: sform only
  bool rescaled = false;  // values held through a rescale (not whole numbers)
};

class NiftiSampleFiles : public ::testing::TestWithParam<SampleCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::string script =
        "import nibabel as nib, numpy as np\n"
        "files = " + FileList() + "\n"
        "for i, f in enumerate(files):\n"
        "    im = nib.load(f); h = im.header\n"
        "    q = int(h['qform_code']); s = int(h['sform_code'])\n"
        "    M = im.get_qform() if q > 0 else np.eye(4)\n"
        // An sform is read as the qform nibabel makes of it.
        "    if q <= 0 and s > 0:\n"
        "        c = h.copy(); c.set_qform(im.get_sform()); M = c.get_qform()\n"
        "    x = np.asarray(im.get_fdata(dtype=np.float64))\n"
        "    r = np.nan_to_num(x, nan=0.0, posinf=0.0, neginf=0.0).astype('<f8')\n"
        "    open('" + dir_->path() + "/sample%d.bin' % i, 'wb').write(r.tobytes(order='F'))\n"
        "    pd = [abs(float(v)) or 1.0 for v in h['pixdim'][1:5]]\n"
        "    print('file%d:' % i, f)\n"
        "    print('pix%d:' % i, *pd)\n"
        "    print('mat%d:' % i, *[repr(float(v)) for v in np.asarray(M).ravel()])\n";
    bool ok = false;
    output_ = new std::string(kvrtest::RunPython(dir_->path(), script, ok));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete output_;
    dir_ = nullptr;
    output_ = nullptr;
  }
  static std::string FileList();
  static ScratchDir* dir_;
  static std::string* output_;
};
ScratchDir* NiftiSampleFiles::dir_ = nullptr;
std::string* NiftiSampleFiles::output_ = nullptr;

const SampleCase kSamples[] = {
    {"formats/anatomical_bigendian.nii", 3, {33, 41, 25, 1}, -2},
    {"formats/example4d.nii.gz", 4, {128, 96, 24, 2}, -2},
    {"formats/uint16_sform_only.nii.gz", 3, {128, 128, 10, 1}, 3},
    {"formats/t1_float32.nii.gz", 3, {128, 128, 62, 1}, 3, true},
    {"head3d/t1.nii.gz", 3, {128, 128, 62, 1}, -2},
    {"brain2d/t1_border20.nii.gz", 3, {221, 257, 1, 1}, -2},
};

std::string NiftiSampleFiles::FileList() {
  std::string s = "[";
  for (const SampleCase& c : kSamples) s += "'" + std::string(KVR_DATA_DIR) + "/" + c.file + "',";
  return s + "]";
}

TEST_P(NiftiSampleFiles, OpensWithGeometryAndDataOfAnIndependentReader) {
  const SampleCase& c = GetParam();
  int index = 0;
  while (std::string(kSamples[index].file) != c.file) ++index;
  const std::string key = std::to_string(index);
  const std::string name = std::string(KVR_DATA_DIR) + "/" + c.file;
  kvrImageDataT<short> img;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, name));

  const kvrImageInfo* info = img.GetImageInfo();
  EXPECT_EQ(info->iDimension, c.dimension);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info->iSize[i], c.size[i]) << "axis " << i;
  EXPECT_EQ(info->iOrientationMethod, c.method);

  const std::vector<double> pix = kvrtest::ValuesAfter(*output_, "pix" + key);
  ASSERT_EQ(pix.size(), 4u);
  for (int i = 0; i < c.dimension; ++i) EXPECT_FLOAT_EQ(info->fSpacing[i], static_cast<float>(pix[i])) << i;

  // nifticlib takes a quaternion whose implied a^2 is below 1e-7 as a = 0,
  // nibabel takes the square root: directions may differ by up to ~3e-4 rad
  // (t1.nii.gz has such a quaternion). Translations agree closely.
  const std::vector<double> mat = kvrtest::ValuesAfter(*output_, "mat" + key);
  ASSERT_EQ(mat.size(), 16u);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) {
      const double v = mat[4 * r + k];
      const double tol = k == 3 ? 1e-4 * (1.0 + std::fabs(v)) : 1e-3 * (1.0 + std::fabs(v));
      EXPECT_NEAR(info->fImageToWorldMatrix[r][k], v, tol) << "entry " << r << "," << k;
    }

  // The values nibabel reads: whole numbers within the 16-bit range are the
  // pixels (rounded, halves away from zero, slope 1); others (t1_float32's
  // half steps, which rounding would merge) are held through a rescale,
  // each within half its step.
  const std::vector<unsigned char> expected = kvrtest::ReadBytes(dir_->File("sample" + key + ".bin"));
  ASSERT_EQ(static_cast<std::int64_t>(expected.size()), img.GetNumberOfPixels() * 8);
  const short* px = img.GetImageData();
  const bool rescaled = !(info->fRescaleSlope == 1.0f && info->fRescaleIntercept == 0.0f);
  EXPECT_EQ(rescaled, c.rescaled);
  std::int64_t mismatches = 0;
  for (std::int64_t i = 0; i < img.GetNumberOfPixels(); ++i) {
    double e;
    std::memcpy(&e, expected.data() + 8 * i, 8);
    if (rescaled ? std::fabs(info->PixelToValue(px[i]) - e) > info->fRescaleSlope / 2 * (1 + 1e-5)
                 : px[i] != kvr::SaturateRound<short>(e))
      ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, NiftiSampleFiles, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<SampleCase>& i) {
                           std::string n = i.param.file;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(NiftiReader, RefusesNifti2WithAnError) {
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImageSafe<short>(&img, std::string(KVR_DATA_DIR) + "/formats/nifti2_unsupported.nii.gz"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: Open nifti image"), std::string::npos) << err;
  EXPECT_NE(err.find("NIfTI-2 file, which is not supported"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(img.IsEmpty());
}

// ---------------------------------------------------------------------------
// Files written here, read by nibabel.

struct WriteCase {
  const char* label;
  bool isFloat;
  const char* ext;
  float slope;  // the rescale of the image's record
  float intercept;
  bool kept;  // whether the header carries it (else slope 1, intercept 0)
  short limit = 0;        // 16-bit pixels within -limit..limit (0: the whole range)
  int size[4] = {7, 5, 4, 1};
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class NiftiWrittenFiles : public ::testing::TestWithParam<WriteCase> {};

template <class T>
void FillPattern(kvrImageDataT<T>& img, short limit) {
  T* p = img.GetImageData();
  const std::int64_t n = img.GetNumberOfPixels();
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::is_same<T, short>::value)
      p[i] = static_cast<T>(static_cast<int>((i * 2654435761u) % 65536u) - 32768);
    else
      p[i] = static_cast<T>(static_cast<float>(i) * 0.37f - 5.0f);
    if (limit > 0) p[i] = static_cast<T>(static_cast<int>(p[i]) % (limit + 1));
  }
  p[0] = limit > 0 ? static_cast<T>(-limit) : std::numeric_limits<T>::lowest();
  p[1] = limit > 0 ? static_cast<T>(limit) : std::numeric_limits<T>::max();
}

// A file written from an image whose record holds a rescale (an image read
// from a scaled file, or resampled onto the grid of one) reads back, in
// nibabel and here, as the values and world positions the image held.
template <class T>
void CheckWrittenByNibabel(const WriteCase& c) {
  ScratchDir dir;
  const std::string name = dir.File(std::string("w.") + c.ext);
  const float spacing[4] = {1.5f, 2.0f, 2.5f, 0.75f};
  kvrImageInfo geom = RotatedGeometry();
  geom.fOrigin[3] = 2.5f;  // the time of frame 0
  const int dim = c.size[3] > 1 ? 4 : (c.size[2] > 1 ? 3 : 2);
  kvrImageDataT<T> img;
  ASSERT_TRUE(img.NewImage(dim, c.size, spacing, &geom));
  FillPattern(img, c.limit);
  kvrImageInfo withRescale;
  img.GetImageInfo(&withRescale);
  withRescale.fRescaleSlope = c.slope;
  withRescale.fRescaleIntercept = c.intercept;
  img.CopyIntensityRescaleInfoFrom(&withRescale);
  const unsigned short code = std::is_same<T, short>::value ? 15 : 64;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(kvr::SaveImage<T>(&img, code, name));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string script =
      "import nibabel as nib, numpy as np\n"
      "im = nib.load('" + name + "'); h = im.header\n"
      "print('shape:', *im.shape)\n"
      "print('dtype:', h.get_data_dtype().str)\n"
      "print('codes:', int(h['qform_code']), int(h['sform_code']))\n"
      "print('rescale:', float(im.dataobj.slope), float(im.dataobj.inter))\n"
      "print('time:', float(h['pixdim'][4]), float(h['toffset']))\n"
      "print('affine:', *[repr(float(v)) for v in im.affine.ravel()])\n"
      "open('" + dir.File("raw.bin") + "', 'wb').write(np.asarray(im.dataobj.get_unscaled()).tobytes(order='F'))\n"
      "open('" + dir.File("real.bin") + "', 'wb').write(im.get_fdata(dtype=np.float64).tobytes(order='F'))\n";
  bool ok = false;
  const std::string out = kvrtest::RunPython(dir.path(), script, ok);
  ASSERT_TRUE(ok) << out;

  std::vector<double> shape{static_cast<double>(c.size[0]), static_cast<double>(c.size[1]),
                            static_cast<double>(c.size[2])};
  if (c.size[3] > 1) shape.push_back(c.size[3]);
  EXPECT_EQ(kvrtest::ValuesAfter(out, "shape"), shape);
  EXPECT_EQ(kvrtest::WordAfter(out, "dtype"), (std::is_same<T, short>::value ? "<i2" : "<f4"));
  // A record read from no NIfTI-1 file: a qform and an sform of its grid,
  // both scanner-based.
  EXPECT_EQ(kvrtest::ValuesAfter(out, "codes"), (std::vector<double>{1, 1}));
  const std::vector<double> rescale{c.kept ? c.slope : 1.0, c.kept ? c.intercept : 0.0};
  EXPECT_EQ(kvrtest::ValuesAfter(out, "rescale"), rescale);
  EXPECT_EQ(kvrtest::ValuesAfter(out, "time"), (std::vector<double>{c.size[3] > 1 ? 0.75 : 1.0, 2.5}));
  const std::vector<double> affine = kvrtest::ValuesAfter(out, "affine");
  ASSERT_EQ(affine.size(), 16u);
  const kvrImageInfo* info = img.GetImageInfo();
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(info->fImageToWorldMatrix[r][k], affine[4 * r + k], 1e-4 * (1.0 + std::fabs(affine[4 * r + k])))
          << r << "," << k;

  const std::int64_t n = img.GetNumberOfPixels();
  const std::vector<unsigned char> raw = kvrtest::ReadBytes(dir.File("raw.bin"));
  const std::vector<unsigned char> real = kvrtest::ReadBytes(dir.File("real.bin"));
  ASSERT_EQ(static_cast<std::int64_t>(raw.size()), n * static_cast<std::int64_t>(sizeof(T)));
  ASSERT_EQ(static_cast<std::int64_t>(real.size()), n * 8);
  const bool rescaled = c.kept && !(c.slope == 1.0f && c.intercept == 0.0f);
  // 16-bit pixels mean pixel * slope + intercept and are written as they
  // are; float pixels hold the values and are written inverse-rescaled.
  const bool pixelUnits = std::is_same<T, short>::value;
  for (std::int64_t i = 0; i < n; ++i) {
    T stored;
    std::memcpy(&stored, raw.data() + i * sizeof(T), sizeof(T));
    double value;
    std::memcpy(&value, real.data() + i * 8, 8);
    const T held = img.GetImageData()[i];
    const double unscaled = (static_cast<double>(held) - c.intercept) / c.slope;
    const T expected = !rescaled || pixelUnits ? held : static_cast<T>(unscaled);
    const double meant = pixelUnits && rescaled ? info->PixelToValue(held) : static_cast<double>(held);
    ASSERT_EQ(stored, expected) << "voxel " << i;
    ASSERT_NEAR(value, meant, 1e-6 * std::fabs(meant)) << "voxel " << i;
  }

  // And back through this system's own reader: the same values (held
  // through the reader's own rescale where whole numbers would clip them)
  // and corners.
  kvrImageDataT<T> back;
  ASSERT_TRUE(kvr::OpenImage<T>(&back, name));
  ASSERT_EQ(back.GetNumberOfPixels(), n);
  const kvrImageInfo* read = back.GetImageInfo();
  const double step = pixelUnits && rescaled ? read->fRescaleSlope / 2.0 : 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double was = pixelUnits && rescaled ? info->PixelToValue(img.GetImageData()[i]) : img.GetImageData()[i];
    const double now = pixelUnits ? read->PixelToValue(back.GetImageData()[i]) : back.GetImageData()[i];
    ASSERT_NEAR(now, was, step + 1e-6 * std::fabs(was)) << "voxel " << i;
  }
  EXPECT_EQ(back.GetImageInfo()->fOrigin[3], 2.5f);
  const std::vector<double> a = kvrtest::VoxelCorners(*info), b = kvrtest::VoxelCorners(*back.GetImageInfo());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4 * (1.0 + std::fabs(a[i]))) << i;
}

TEST_P(NiftiWrittenFiles, AreReadByNibabelWithTheSameShapeTypeValuesAndAffine) {
  if (GetParam().isFloat)
    CheckWrittenByNibabel<float>(GetParam());
  else
    CheckWrittenByNibabel<short>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, NiftiWrittenFiles,
    ::testing::ValuesIn(std::vector<WriteCase>{WriteCase{"short_nii", false, "nii", 1, 0, true}, WriteCase{"short_nii_gz", false, "nii.gz", 1, 0, true},
                      WriteCase{"float_nii", true, "nii", 1, 0, true}, WriteCase{"float_nii_gz", true, "nii.gz", 1, 0, true},
                      // 16-bit pixels keep the rescale that says what they mean.
                      WriteCase{"short_rescaled_2_10", false, "nii.gz", 2, 10, true},
                      WriteCase{"short_slope_half_whole_range", false, "nii.gz", 0.5f, 0, true},
                      WriteCase{"short_slope_4", false, "nii", 4, 0, true},
                      WriteCase{"short_slope_half_within_range", false, "nii", 0.5f, 0, true, 16000},
                      // A float rescale that cannot give every value back is
                      // not written, nor a slope of 0.
                      WriteCase{"float_slope_0_3", true, "nii.gz", 0.3f, 1, false},
                      WriteCase{"short_slope_0", false, "nii", 0, 5, false},
                      // One that can is kept.
                      WriteCase{"float_slope_2", true, "nii", 2, 0, true},
                      // A single slice keeps its z position, a series the time of its first frame.
                      WriteCase{"short_2d", false, "nii.gz", 1, 0, true, 0, {7, 5, 1, 1}},
                      WriteCase{"float_4d", true, "nii", 1, 0, true, 0, {3, 4, 2, 3}}}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Voxel conversion of crafted files into 16-bit images.

using kvrtest::Held;

struct ShortCase {
  const char* label;
  short datatype;
  short bitpix;
  std::vector<unsigned char> voxels;
  float slope;
  float intercept;
  bool converting;  // OpenImageSafe rather than the raw reader
  // The file's values voxel by voxel (not-a-number and infinite ones as the
  // 0 they are stored as), and how the pixels hold them.
  std::vector<double> values;
  Held held;
  // The reader's warnings about the file's values (a rescale that gives
  // none, non-finite voxels), each after "warning: NAME: " ("" for none):
  // kept with the store's, in front of them.
  std::string warned = "";
  // Whether a merge is lost beyond the store's precision (few distinct
  // values, or a bulk of few levels): the image keeps a warning
  // (kvrtest::MergedWarning); else only its note says the precision.
  bool mergeWarned = true;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.label; }

class NiftiShortConversion : public ::testing::TestWithParam<ShortCase> {};

// Whole numbers in -32768..32767 are the pixels; a scaled file of 8- or
// 16-bit integers keeps them under its own rescale; any other file is held
// through a rescale, exactly where the values lie on a step they span at
// most 65535 times (every uint16 file, 0 and 0.5), else each within half a
// step, values merged by it counted (a warning when they are few or leave
// the bulk few levels, else the note's precision); the outside value 0 is a
// pixel whenever no value is negative, and pixels keep the order of their
// values (a negative scl_slope is no rescale of the file's own). A voxel that
// is no number means 0, whatever the file's rescale. The reader prints none
// of its lines about the values: the image keeps them for whoever reads it to
// print with its role. A note says "every value exactly" wherever that is so
// and only there (not of a file whose scl_inter, no number, was read as 0).
TEST_P(NiftiShortConversion, StoresValuesWithoutLosingThem) {
  const ShortCase& c = GetParam();
  ScratchDir dir;
  const std::int64_t n = static_cast<std::int64_t>(c.values.size());
  ASSERT_EQ(static_cast<std::int64_t>(c.voxels.size()), n * c.bitpix / 8);
  std::vector<short> dims{static_cast<short>(n), 1, 1};
  if (n > 32767) dims = {256, static_cast<short>(n / 256), 1};
  ASSERT_EQ(static_cast<std::int64_t>(dims[0]) * dims[1], n);
  nifti_1_header h = kvrtest::MakeNiftiHeader(dims, c.datatype, c.bitpix);
  h.scl_slope = c.slope;
  h.scl_inter = c.intercept;
  const std::string name = dir.File("v.nii");
  kvrtest::WriteBytes(name, FileBytes(h, c.voxels));
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  const bool ok = c.converting ? kvrImageNiftiT<short>::OpenImageSafe(&img, name)
                               : kvrImageNiftiT<short>::OpenImage(&img, name);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << err;
  kvrtest::ExpectHeldValues(img, c.values, c.held);
  EXPECT_EQ(err, "");
  const bool warned = c.held == Held::kMerged && c.mergeWarned;
  EXPECT_EQ(img.GetStoreWarning(), c.warned + (warned ? kvrtest::MergedWarning(img, c.values) : std::string()));
  // Pixels in the order of their values: the smallest pixel is the smallest
  // value (the outside value of a resampling, the inside of a mask).
  const short* p = img.GetImageData();
  std::vector<std::size_t> order(c.values.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::sort(order.begin(), order.end(), [&c](std::size_t a, std::size_t b) { return c.values[a] < c.values[b]; });
  std::size_t against = 0;
  for (std::size_t k = 1; k < order.size(); ++k)
    if (p[order[k - 1]] > p[order[k]]) ++against;
  EXPECT_EQ(against, 0u) << "pixels against the order of their values";
  // The note claims that nothing was rounded away only where nothing was.
  const std::string note = img.GetStoreNote();
  EXPECT_EQ(note.empty(), c.held == Held::kWhole) << note;
  if (c.held != Held::kWhole) {
    EXPECT_EQ(note.find("(nothing clipped or rounded away: ") != std::string::npos, c.held != Held::kMerged) << note;
  }
  const bool intercept = std::isfinite(c.intercept);
  EXPECT_EQ(note.find("every value exactly") != std::string::npos,
            intercept && (c.held == Held::kExact || c.held == Held::kOwn))
      << note;
  if (c.held == Held::kOwn || c.held == Held::kOwnRounded) {
    // The file's own rescale: every value exactly, or within half the
    // spacing of the intercept it has in single precision.
    EXPECT_EQ(img.GetImageInfo()->fRescaleSlope, c.slope);
    EXPECT_NE(note.find(c.held == Held::kOwnRounded ? ", no two merged)"
                        : intercept                 ? "(nothing clipped or rounded away: every value exactly)"
                                                    : "(nothing clipped or rounded away: every value as read with "
                                                      "the intercept 0)"),
              std::string::npos)
        << note;
  }
  // What a later check would name: the merge, with the file's count.
  EXPECT_EQ(img.GetStoredValueLoss().empty(), c.held != Held::kMerged) << img.GetStoredValueLoss();
  if (c.held == Held::kMerged) {
    EXPECT_EQ(img.GetFileDistinctValues(),
              static_cast<std::int64_t>(std::set<double>(c.values.begin(), c.values.end()).size()));
  }
}

// The not-a-number and infinity warning after "warning: NAME: ": the counts,
// "; they are stored as 0" (for one voxel "; it is"), and what follows.
std::string NonFinite(const std::string& counts, const std::string& after = "") {
  return counts + (counts.rfind("1 voxel ", 0) == 0 && counts.find(" and ") == std::string::npos ? "; it is"
                                                                                                  : "; they are") +
         " stored as 0" + after + "\n";
}
const char* const kInfinitiesSetNoRange = " (infinite values do not set the range of the others)";

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A float file of the values `v` (count voxels, from..to evenly when count >
// 0), read through the converting reader.
ShortCase FloatFile(const char* label, std::vector<float> v, Held held, int count = 0, float from = 0, float to = 0) {
  for (int i = 0; i < count; ++i) v.push_back(from + (to - from) * static_cast<float>(i) / (count - 1));
  std::vector<unsigned char> bytes;
  for (float x : v) kvrtest::Append(bytes, x);
  return ShortCase{label, 16, 32, bytes, 1, 0, true, std::vector<double>(v.begin(), v.end()), held};
}

// A file of integers of type S (NIfTI datatype code, `converting` through the
// converting reader) with its own scl_slope and scl_inter: the values it
// means, stored * slope + inter, in double precision as nibabel reads them.
template <class S>
ShortCase ScaledIntegers(const char* label, short datatype, std::vector<S> v, float slope, float inter,
                         bool converting, Held held = Held::kOwn) {
  std::vector<unsigned char> bytes;
  std::vector<double> values;
  for (S x : v) {
    kvrtest::Append(bytes, x);
    values.push_back(static_cast<double>(x) * static_cast<double>(slope) + static_cast<double>(inter));
  }
  return ShortCase{label, datatype, static_cast<short>(8 * sizeof(S)), bytes, slope, inter, converting, values, held};
}

// The same case, its merge lost within the store's precision only.
ShortCase MergeNoted(ShortCase c) {
  c.mergeWarned = false;
  return c;
}

// A uint16 file of the values `v`, then of from..to (all, in order).
ShortCase Uint16File(const char* label, std::vector<std::uint16_t> v, int from = 0, int to = -1) {
  for (int x = from; x <= to; ++x) v.push_back(static_cast<std::uint16_t>(x));
  std::vector<unsigned char> bytes;
  for (std::uint16_t x : v) kvrtest::Append(bytes, x);
  return ShortCase{label, 512, 16, bytes, 1, 0, false, std::vector<double>(v.begin(), v.end()), Held::kExact};
}

INSTANTIATE_TEST_SUITE_P(
    Voxels, NiftiShortConversion,
    ::testing::Values(
        // Every uint16 file is kept exactly: labels 0/1/2/65535, the whole
        // range, 0..255 with a few voxels at 65535.
        Uint16File("uint16_beyond_32767", {0, 1, 40000}),
        Uint16File("uint16_labels", {0, 1, 2, 65535, 1, 2}),
        Uint16File("uint16_full_range", {}, 0, 65535),
        Uint16File("uint16_bytes_and_65535", {65535, 65535, 65535}, 0, 255),
        ShortCase{"uint16_scaled_from_stored_value", 512, 16, Bytes<std::uint16_t>({40000, 65535, 3}), 0.5f, 0, false,
                  {20000, 32767.5, 1.5}, Held::kOwn},
        // Scaled integer files keep their integers and their own rescale:
        // every value exactly, none moved by a second rescale.
        ScaledIntegers<std::int16_t>("int16_own_0_37_1_25", 4, {-32768, -30000, 0, 1, 12345, 32767}, 0.37f, 1.25f,
                                     false),
        ScaledIntegers<std::int16_t>("int16_own_half_quarter", 4, {-30000, -29999, 0, 29999, 30000}, 0.5f, 0.25f,
                                     false),
        ScaledIntegers<std::uint8_t>("uint8_own_0_37_1_25", 2, {0, 1, 200, 255}, 0.37f, 1.25f, true),
        ScaledIntegers<std::int8_t>("int8_own_0_37_1_25", 256, {-128, 0, 127}, 0.37f, 1.25f, true),
        ScaledIntegers<std::uint16_t>("uint16_own_0_37_1_25", 512, {0, 3, 40000, 65535}, 0.37f, 1.25f, false),
        ScaledIntegers<std::uint16_t>("uint16_own_below_32768", 512, {0, 3, 32767}, 0.37f, 1.25f, false),
        // 1000 + 32768 * 3e-5 has no single-precision value: the nearest
        // one, each value within half its spacing, none merged.
        ScaledIntegers<std::uint16_t>("uint16_own_intercept_rounded", 512, {0, 1, 40000, 65534, 65535}, 3e-5f, 1000,
                                      false, Held::kOwnRounded),
        ShortCase{"int16_halves", 4, 16, Bytes<std::int16_t>({3, -3, 5}), 0.5f, 0, false, {1.5, -1.5, 2.5},
                  Held::kExact},
        // A negative slope is no rescale of the file's own (its pixels would
        // run against its values): a mask stored 0/1 with slope -1 and
        // intercept 1 is the mask of values 1/0, its outside value 0.
        ShortCase{"int16_negative_slope_mask", 4, 16, Bytes<std::int16_t>({0, 1, 1, 0}), -1, 1, false, {1, 0, 0, 1},
                  Held::kWhole},
        // Values -32767..32768 held through a rescale of step 1: every value
        // exactly, and said so.
        ShortCase{"int16_negative_slope_full_range", 4, 16, Bytes<std::int16_t>({-32768, -1, 0, 32767}), -1, 0, false,
                  {32768, 1, 0, -32767}, Held::kExact},
        ShortCase{"int16_rescale_beyond_range", 4, 16, Bytes<std::int16_t>({30000, -30000, 1}), 2, 0, false,
                  {60000, -60000, 2}, Held::kExact},
        ShortCase{"int16_scaled_below_one", 4, 16, Bytes<std::int16_t>({1, 2, 3}), 0.1f, 0, false,
                  {0.1f * 1.0, 0.1f * 2.0, 0.1f * 3.0}, Held::kExact},
        ShortCase{"float_scaled_whole", 16, 32, Bytes<float>({0.5f, -0.25f, 0.125f}), 8, 0, true, {4, -2, 1},
                  Held::kWhole},
        ShortCase{"float_beyond_range_nan_is_zero", 16, 32, Bytes<float>({1e6f, -1e6f, kNaN}), 1, 0, true,
                  {1e6, -1e6, 0}, Held::kExact, NonFinite("1 voxel holds not-a-number")},
        // The value is kept apart from the not-a-number voxels, stored as 0.
        ShortCase{"float_one_value_nan_background_is_zero", 16, 32, Bytes<float>({0.25f, kNaN, kNaN}), 1, 0, true,
                  {0.25, 0, 0}, Held::kExact, NonFinite("2 voxels hold not-a-number")},
        ShortCase{"float_infinities_set_no_range", 16, 32, Bytes<float>({kInf, 0.25f, 0.75f}), 1, 0, true,
                  {0, 0.25, 0.75}, Held::kExact, NonFinite("1 voxel holds an infinite value (1 +inf, 0 -inf)", kInfinitiesSetNoRange)},
        ShortCase{"float_nan_and_infinities", 16, 32, Bytes<float>({kNaN, kInf, -kInf}), 1, 0, true, {0, 0, 0},
                  Held::kWhole,
                  NonFinite("1 voxel holds not-a-number and 2 voxels hold an infinite value (1 +inf, 1 -inf)",
                            " (the file holds no finite value)")},
        ShortCase{"float_all_nan", 16, 32, Bytes<float>({kNaN, kNaN, kNaN}), 1, 0, true, {0, 0, 0}, Held::kWhole,
                  NonFinite("3 voxels hold not-a-number", " (the file holds no finite value)")},
        // Under the file's own rescale too they mean 0, not the intercept.
        ShortCase{"float_scaled_nan_and_infinity_are_zero", 16, 32, Bytes<float>({0.25f, kNaN, 0.75f, kInf}), 2, 1,
                  true, {1.5, 0, 2.5, 0}, Held::kExact,
                  NonFinite("1 voxel holds not-a-number and 1 voxel holds an infinite value (1 +inf, 0 -inf)",
                            kInfinitiesSetNoRange)},
        // A scl_inter that is no number beside a valid slope (nibabel refuses
        // the file) is read as 0 and said; an infinite slope is none.
        ShortCase{"int16_intercept_nan_read_as_0", 4, 16, Bytes<std::int16_t>({-3, 0, 7}), 2, kNaN, false,
                  {-6, 0, 14}, Held::kOwn,
                  "its scl_inter is nan (scl_slope 2), which gives no values: the intercept is read as 0, each value "
                  "as the stored one times the slope (nibabel refuses such a file)\n"},
        ShortCase{"int16_intercept_inf_read_as_0", 4, 16, Bytes<std::int16_t>({-3, 0, 7}), 0.5f, -kInf, false,
                  {-1.5, 0, 3.5}, Held::kOwn,
                  "its scl_inter is -inf (scl_slope 0.5), which gives no values: the intercept is read as 0, each "
                  "value as the stored one times the slope (nibabel refuses such a file)\n"},
        ShortCase{"int16_slope_inf_read_unscaled", 4, 16, Bytes<std::int16_t>({-3, 0, 7}), kInf, 1, false,
                  {-3, 0, 7}, Held::kWhole,
                  "its scl_slope is inf, which gives no values: the values are read as stored, without a rescale (as "
                  "nibabel reads them)\n"},
        // nibabel's mark of a rescale not set: none, nothing said.
        ShortCase{"int16_slope_nan_read_unscaled", 4, 16, Bytes<std::int16_t>({-3, 0, 7}), kNaN, kNaN, false,
                  {-3, 0, 7}, Held::kWhole},
        FloatFile("float_0_to_1", {0.2f, 0.7f, 0.9f}, Held::kNear),
        FloatFile("float_below_half", {0.1f, 0.25f, 0.4f}, Held::kNear),
        // Values 0 and 0.5 come back as they are, never as 0 and 1; one
        // value 0.5 everywhere is 0.5.
        FloatFile("float_0_and_half", {0, 0.5f, 0.5f, 0}, Held::kExact),
        FloatFile("float_half_everywhere", {0.5f, 0.5f, 0.5f}, Held::kExact),
        FloatFile("float_quarters_0_25_to_2000_25", {}, Held::kExact, 2001, 0.25f, 2000.25f),
        // 30 706 distinct values 0..300 each within half a step, none merged.
        FloatFile("float_0_to_300", {}, Held::kNear, 30706, 0, 300),
        // Values that 16 bits from 0 cannot keep apart: merged, and said.
        FloatFile("float_0_1_and_3e38", {0, 1, 3e38f}, Held::kMerged),
        FloatFile("float_far_from_zero", {1000000.f, 1000000.5f, 1000001.f}, Held::kMerged),
        // A smooth range merged within the store's precision: its note says
        // so, no warning.
        MergeNoted(FloatFile("float_0_75_to_0_95", {}, Held::kMerged, 18451, 0.75f, 0.95f)),
        // Merged with a negative value: spread from the smallest one.
        FloatFile("float_far_from_zero_negative", {-1000000.f, -1000000.5f, 1000001.f}, Held::kMerged),
        ShortCase{"float_scaled_into_range", 16, 32, Bytes<float>({0.1f, 0.25f, 0.4f}), 1000, 0, true,
                  {0.1f * 1000.0, 0.25f * 1000.0, 0.4f * 1000.0}, Held::kNear},
        ShortCase{"double_eight_bytes", 64, 64, Bytes<double>({2.5, -2.5, 7.49}), 1, 0, true, {2.5, -2.5, 7.49},
                  Held::kNear},
        ShortCase{"double_quarters", 64, 64, Bytes<double>({0.25, 0.5, 0.75}), 1, 0, true, {0.25, 0.5, 0.75},
                  Held::kExact},
        ShortCase{"uint8", 2, 8, Bytes<std::uint8_t>({0, 200, 255}), 1, 0, true, {0, 200, 255}, Held::kWhole},
        ShortCase{"int8", 256, 8, Bytes<std::int8_t>({-128, 5, 127}), 1, 0, true, {-128, 5, 127}, Held::kWhole},
        ShortCase{"int32_beyond_range", 8, 32, Bytes<std::int32_t>({100000, -100000, 7}), 1, 0, true,
                  {100000, -100000, 7}, Held::kNear},
        ShortCase{"uint32_beyond_range", 768, 32, Bytes<std::uint32_t>({4000000000u, 1, 0}), 1, 0, true, {4e9, 1, 0},
                  Held::kMerged},
        ShortCase{"uint8_with_intercept", 2, 8, Bytes<std::uint8_t>({1, 2, 3}), 1, 0.5f, true, {1.5, 2.5, 3.5},
                  Held::kOwn}),
    [](const ::testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.label); });

// Not-a-number values are no values of the file: a single value among many of
// them is held exactly, and they take the pixel of 0.
TEST(ShortStoreLoss, NotANumberIsNoValue) {
  std::vector<float> v(300, kNaN);
  v[7] = 0.25f;
  std::vector<short> out(300, 1);
  const kvr::ShortStoreLoss loss = kvr::StoreShortValues(300, [&](std::int64_t i) { return v[i]; }, out.data());
  EXPECT_TRUE(loss.exact);
  EXPECT_FALSE(loss.Lost());
  EXPECT_EQ(loss.low, 0.25L);
  EXPECT_EQ(loss.high, 0.25L);
  EXPECT_EQ(loss.rescale.Value(out[7]), 0.25);
  EXPECT_EQ(loss.rescale.Value(out[0]), 0.0);
  EXPECT_EQ(kvr::DescribeShortStoreLoss(loss), "");
}

// The store's words about values merged: the file's distinct values counted
// without its not-a-number voxels (which still read back as 0, within half a
// step, even beyond the values' range), a negative intercept written "- ",
// and the precision a note quotes being half the store's step.
TEST(ShortStoreLoss, MergedValuesAreDescribedByTheFileValuesAlone) {
  struct Case {
    const char* label;
    std::vector<double> values;  // repeated over 3000 voxels, every 10th not-a-number
    std::int64_t fileDistinct;
    std::int64_t keptDistinct;
    std::vector<std::string> said;     // fragments of the warning text and the note
    std::vector<std::string> notSaid;
  };
  const Case cases[] = {
      {"three_far_values_and_nan", {1000000, 1000000.5, 1000001}, 3, 1,
       {"the file holds 3 distinct values from 1000000 to 1000001, which 16-bit pixels (value = pixel * ",
        ") hold as 1: 2 of them merged"},
       {"4 distinct"}},
      {"negative_values_and_nan", {-1000000, -999999.5, -5}, 3, 2,
       {"the file holds 3 distinct values from -1000000 to -5, which 16-bit pixels (value = pixel * 15.25902 - "
        "499992.4) hold as 2"},
       {"+ -"}},
      {"steps_below_single_precision", {0, 1e-300, 3e-300}, 3, 1,
       {"each value within 7.01e-46 (the store's precision: half its step of 1.4e-45)"},
       {"within 3e-300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t n = 3000;
    const auto valueOf = [&c](std::int64_t i) {
      return i % 10 == 0 ? std::numeric_limits<long double>::quiet_NaN()
                         : static_cast<long double>(c.values[static_cast<std::size_t>(i) % c.values.size()]);
    };
    std::vector<short> out(n, 1);
    const kvr::ShortStoreLoss loss = kvr::StoreShortValues(n, valueOf, out.data());
    EXPECT_TRUE(loss.merged);
    EXPECT_EQ(loss.fileDistinct, c.fileDistinct);
    EXPECT_EQ(loss.keptDistinct, c.keptDistinct);
    EXPECT_EQ(loss.low, static_cast<long double>(c.values.front()));
    EXPECT_EQ(loss.high, static_cast<long double>(c.values.back()));
    EXPECT_LE(std::fabs(loss.rescale.Value(out[0])), loss.rescale.slope / 2.0) << "not-a-number read back";
    const std::string text = kvr::DescribeShortStoreLoss(loss) + "\n" + kvr::ShortStoreNoteText(loss);
    for (const std::string& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const std::string& part : c.notSaid) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

struct FloatCase {
  const char* label;
  short datatype;
  std::vector<unsigned char> voxels;
  float slope;
  float intercept;
  std::vector<float> expected;
};

class NiftiFloatConversion : public ::testing::TestWithParam<FloatCase> {};

TEST_P(NiftiFloatConversion, ConvertsIntegersByValue) {
  const FloatCase& c = GetParam();
  ScratchDir dir;
  nifti_1_header h = kvrtest::MakeNiftiHeader({3, 1, 1}, c.datatype, 32);
  h.scl_slope = c.slope;
  h.scl_inter = c.intercept;
  const std::string name = dir.File("f.nii");
  kvrtest::WriteBytes(name, FileBytes(h, c.voxels));
  kvrImageDataT<float> img;
  ASSERT_TRUE(kvr::OpenImage<float>(&img, name));
  ASSERT_EQ(img.GetNumberOfPixels(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(img.GetImageData()[i], c.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Voxels, NiftiFloatConversion,
    ::testing::Values(
        FloatCase{"int32", 8, Bytes<std::int32_t>({123456789, -5, 0}), 1, 0, {123456789.0f, -5.0f, 0.0f}},
        FloatCase{"uint32", 768, Bytes<std::uint32_t>({4000000000u, 7, 0}), 1, 0, {4e9f, 7.0f, 0.0f}},
        FloatCase{"int32_rescale_rounds", 8, Bytes<std::int32_t>({3, -3, 4}), 0.5f, 0, {2.0f, -2.0f, 2.0f}},
        FloatCase{"float_rescale_keeps", 16, Bytes<float>({1.25f, -1.0f, 0.0f}), 2, 1, {3.5f, -1.0f, 1.0f}}),
    [](const ::testing::TestParamInfo<FloatCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Header to geometry.

TEST(NiftiGeometry, WithoutOrientationCodesUsesTheDefaultMatrix) {
  ScratchDir dir;
  nifti_1_header h = kvrtest::MakeNiftiHeader({11, 21, 5}, 4, 16);
  h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 2.0f;
  const std::string name = dir.File("d.nii");
  kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, std::vector<short>(11 * 21 * 5, 1)));
  kvrImageDataT<short> img;
  ASSERT_TRUE(kvr::OpenImage<short>(&img, name));
  const kvrImageInfo* info = img.GetImageInfo();
  EXPECT_EQ(info->iOrientationMethod, 3);
  const float expected[3][4] = {{-2, 0, 0, 5}, {0, 2, 0, -10}, {0, 0, 2, -2}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(info->fImageToWorldMatrix[r][k], expected[r][k]) << r << k;
}

struct FormCase {
  const char* label;
  int qform;
  int sform;
  int method;
  float tx;  // expected translation x
};

class NiftiForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(NiftiForms, QformWinsOverSform) {
  const FormCase& c = GetParam();
  ScratchDir dir;
  nifti_1_header h = kvrtest::MakeNiftiHeader({4, 3, 2}, 4, 16);
  h.qform_code = static_cast<short>(c.qform);
  h.sform_code = static_cast<short>(c.sform);
  h.qoffset_x = 1;
  h.qoffset_y = 2;
  h.qoffset_z = 3;
  const float srow[3][4] = {{0, 1, 0, 7}, {1, 0, 0, 8}, {0, 0, 1, 9}};
  std::memcpy(h.srow_x, srow[0], sizeof(h.srow_x));
  std::memcpy(h.srow_y, srow[1], sizeof(h.srow_y));
  std::memcpy(h.srow_z, srow[2], sizeof(h.srow_z));
  const std::string name = dir.File("q.nii");
  kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, std::vector<short>(24, 1)));
  kvrImageDataT<short> img;
  ASSERT_TRUE(kvr::OpenImage<short>(&img, name));
  EXPECT_EQ(img.GetImageInfo()->iOrientationMethod, c.method);
  EXPECT_FLOAT_EQ(img.GetImageInfo()->fImageToWorldMatrix[0][3], c.tx);
  // World of voxel 0 follows the chosen matrix.
  float p[4] = {0, 0, 0, 0};
  img.ImageToWorld(p);
  EXPECT_FLOAT_EQ(p[0], c.tx);
}

INSTANTIATE_TEST_SUITE_P(Forms, NiftiForms,
                         ::testing::Values(FormCase{"both", 1, 2, -2, 1.0f}, FormCase{"sform_only", 0, 1, 3, 7.0f},
                                           FormCase{"qform_only", 2, 0, -2, 1.0f}),
                         [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.label); });

TEST(NiftiGeometry, RecordFieldsFromHeader) {
  nifti_image nim;
  std::memset(&nim, 0, sizeof(nim));
  char fname[] = "record.nii";
  nim.fname = fname;
  nim.datatype = 4;
  nim.scl_slope = 0;      // no rescale
  nim.scl_inter = 3;
  nim.pixdim[1] = -2.0f;  // absolute value
  nim.pixdim[2] = 0.0f;   // counts as 1
  nim.pixdim[3] = 4.0f;
  nim.pixdim[4] = 0.5f;

  struct DimCase {
    std::vector<int> dim;
    int dimension;
    int size[4];
  };
  const DimCase cases[] = {
      {{5, 10, 10, 10, 3, 2, 1, 1}, 4, {10, 10, 10, 6}},
      {{4, 10, 10, 10, 1, 1, 1, 1}, 3, {10, 10, 10, 1}},
      {{3, 4, 0, 2, 1, 1, 1, 1}, 3, {4, 1, 2, 1}},     // a dim entry below 1 counts as 1
      {{4, 4, 5, 6, -3, 1, 1, 1}, 3, {4, 5, 6, 1}},
      {{2, 7, 9, 99, 99, 1, 1, 1}, 2, {7, 9, 1, 1}},   // entries beyond dim[0] are not sizes
  };
  for (const DimCase& c : cases) {
    for (int i = 0; i < 8; ++i) nim.dim[i] = c.dim[i];
    kvrImageInfo info;
    ASSERT_TRUE(kvrImageNiftiT<short>::SetImageInfoFromNIFTI(info, &nim));
    EXPECT_EQ(info.iDimension, c.dimension);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.iSize[i], c.size[i]) << "dim[0]=" << c.dim[0] << " axis " << i;
    EXPECT_FLOAT_EQ(info.fSpacing[0], 2.0f);
    EXPECT_FLOAT_EQ(info.fSpacing[1], 1.0f);
    EXPECT_FLOAT_EQ(info.fSpacing[2], 4.0f);
    EXPECT_FLOAT_EQ(info.fRescaleSlope, 1.0f);
    // No rescale at all, the intercept unused (as the format, nifticlib and
    // nibabel read a slope of 0).
    EXPECT_FLOAT_EQ(info.fRescaleIntercept, 0.0f);
    EXPECT_EQ(info.usDataType, 15);
    EXPECT_EQ(info.iBytesPerPixel, 2);
    EXPECT_EQ(info.strFileType, "nii");
  }

  // Sizes whose product overflows, and types outside the table, are refused.
  const int huge[8] = {7, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
  for (int i = 0; i < 8; ++i) nim.dim[i] = huge[i];
  kvrImageInfo info;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvrImageNiftiT<short>::SetImageInfoFromNIFTI(info, &nim));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  const int small[8] = {3, 2, 2, 2, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) nim.dim[i] = small[i];
  nim.datatype = 128;  // RGB: refused, naming its colour pixels
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvrImageNiftiT<short>::SetImageInfoFromNIFTI(info, &nim));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("failed because it holds colour pixels (RGB24, datatype 128"),
            std::string::npos);
  nim.datatype = 4;
  nim.pixdim[3] = std::numeric_limits<float>::infinity();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvrImageNiftiT<short>::SetImageInfoFromNIFTI(info, &nim));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  EXPECT_FALSE(kvrImageNiftiT<short>::SetImageInfoFromNIFTI(info, nullptr));
}

TEST(NiftiGeometry, StoredValueAccessorsFollowTheStoredType) {
  nifti_image nim;
  std::memset(&nim, 0, sizeof(nim));
  const double d[2] = {-7.9, 1e300};
  const float f[2] = {2.75f, kNaN};
  const std::uint32_t u[2] = {4000000000u, 1};
  nim.datatype = 64;
  nim.data = const_cast<double*>(d);
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsLongIntFromOriginalNiiStruct(&nim, 0), -7);
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsLongIntFromOriginalNiiStruct(&nim, 1),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsDoubleFromOriginalNiiStruct(&nim, 0), static_cast<long double>(-7.9));
  nim.datatype = 16;
  nim.data = const_cast<float*>(f);
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsLongIntFromOriginalNiiStruct(&nim, 0), 2);
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsLongIntFromOriginalNiiStruct(&nim, 1), 0);
  nim.datatype = 768;
  nim.data = const_cast<std::uint32_t*>(u);
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsLongIntFromOriginalNiiStruct(&nim, 0), 4000000000LL);
  nim.datatype = 128;
  EXPECT_EQ(kvrImageNiftiT<short>::GetValueAsLongIntFromOriginalNiiStruct(&nim, 0), 0);
}

// ---------------------------------------------------------------------------
// Where the voxels start: at (int)vox_offset, never before byte 352 in a
// single file (the format's own rule; nifticlib alone would start at 348).

struct VoxOffsetCase {
  const char* label;
  float voxOffset;
  int start;  // byte the voxels are written at
  bool gz;
  short datatype;  // 4 (read raw) or 16 (float, read by the converting reader)
  const char* warning;  // whole standard error, "@" for the file name
};

class NiftiVoxOffset : public ::testing::TestWithParam<VoxOffsetCase> {};

TEST_P(NiftiVoxOffset, VoxelsAreReadFromTheirStart) {
  const VoxOffsetCase& c = GetParam();
  ScratchDir dir;
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 1}, c.datatype, c.datatype == 16 ? 32 : 16);
  h.vox_offset = c.voxOffset;
  std::vector<unsigned char> bytes = kvrtest::NiftiFileBytes(h, std::vector<unsigned char>{});
  bytes.resize(static_cast<std::size_t>(c.start), 0x7f);  // what a misplaced read would take
  for (int v = 1; v <= 4; ++v) {
    if (c.datatype == 16)
      kvrtest::Append(bytes, static_cast<float>(v));
    else
      kvrtest::Append(bytes, static_cast<short>(v));
  }
  const std::string name = dir.File(c.gz ? "v.nii.gz" : "v.nii");
  if (c.gz)
    WriteGz(name, bytes);
  else
    kvrtest::WriteBytes(name, bytes);
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, name));
  std::string expected = c.warning;
  if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, name);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(std::vector<short>(img.GetImageData(), img.GetImageData() + 4), (std::vector<short>{1, 2, 3, 4}));
}

const char* const kBelow0 =
    "warning: @: vox_offset 0 is below 352; the voxels are read from byte 352, where a single-file NIfTI-1 image "
    "holds them\n";
const char* const kBelow348 =
    "warning: @: vox_offset 348 is below 352; the voxels are read from byte 352, where a single-file NIfTI-1 "
    "image holds them\n";

INSTANTIATE_TEST_SUITE_P(
    Offsets, NiftiVoxOffset,
    ::testing::ValuesIn(std::vector<VoxOffsetCase>{VoxOffsetCase{"zero", 0.0f, 352, false, 4, kBelow0},
                      VoxOffsetCase{"zero_gz", 0.0f, 352, true, 4, kBelow0},
                      VoxOffsetCase{"zero_float_converted", 0.0f, 352, false, 16, kBelow0},
                      VoxOffsetCase{"header_size", 348.0f, 352, false, 4, kBelow348},
                      VoxOffsetCase{"header_size_gz", 348.0f, 352, true, 16, kBelow348},
                      VoxOffsetCase{"not_a_multiple_of_16", 360.0f, 360, false, 4, ""},
                      VoxOffsetCase{"not_a_multiple_of_16_gz", 360.0f, 360, true, 16, ""},
                      VoxOffsetCase{"fraction_truncated", 360.75f, 360, false, 4, ""},
                      VoxOffsetCase{"room_for_extensions", 400.0f, 400, true, 4, ""}}),
    [](const ::testing::TestParamInfo<VoxOffsetCase>& i) { return std::string(i.param.label); });

// A qform is built with the voxel sizes the record keeps: a negative pixdim
// by its size (nifticlib alone would take 1), a zero one as 1 (said); the qform wins
// over any sform, a singular one included.
TEST(NiftiGeometry, QformVoxelSizesAgreeWithTheSpacing) {
  struct Case {
    const char* label;
    float pixdim[3];
    bool singularSform;
    float spacing[3];
    const char* warning;  // "@" for the file name
  };
  const Case cases[] = {
      {"positive", {2, 3, 4}, false, {2, 3, 4}, ""},
      {"negative", {-2, 3, 4}, false, {2, 3, 4},
       "warning: @: pixdim[1] is negative (-2); the qform takes the voxel size 2\n"},
      {"zero", {2, 0, 4}, false, {2, 1, 4},
       "warning: @: pixdim[2] is 0 (no voxel size given): 1 mm is used along axis 2\n"},
      {"singular_sform_unused", {2, 3, 4}, true, {2, 3, 4}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    nifti_1_header h = kvrtest::MakeNiftiHeader({3, 3, 3}, 4, 16);
    h.qform_code = 1;
    h.quatern_d = 0.5f;  // 60 degrees about z
    h.qoffset_x = 5;
    h.pixdim[0] = -1;  // qfac
    for (int i = 0; i < 3; ++i) h.pixdim[i + 1] = c.pixdim[i];
    if (c.singularSform) h.sform_code = 1;  // every srow entry 0
    const std::string name = dir.File("q.nii");
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, std::vector<short>(27, 1)));
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImage<short>(&img, name));
    std::string expected = c.warning;
    if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, name);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    const kvrImageInfo* info = img.GetImageInfo();
    EXPECT_EQ(info->iOrientationMethod, -2);
    for (int a = 0; a < 3; ++a) {
      EXPECT_FLOAT_EQ(info->fSpacing[a], c.spacing[a]) << a;
      const double length = std::sqrt(std::pow(info->fImageToWorldMatrix[0][a], 2) +
                                      std::pow(info->fImageToWorldMatrix[1][a], 2) +
                                      std::pow(info->fImageToWorldMatrix[2][a], 2));
      EXPECT_NEAR(length, c.spacing[a], 1e-5) << a;
    }
    EXPECT_LT(info->fImageToWorldMatrix[2][2], 0.0f);  // qfac -1 flips z
    EXPECT_FLOAT_EQ(info->fImageToWorldMatrix[0][3], 5.0f);
  }
}

nifti_1_header QuaternionHeader(float b, float c, float d, bool sform, bool singular = false,
                                float offset = 1.0f);
std::vector<unsigned char> QuaternionFile(const nifti_1_header& h);
nifti_1_header WithPixdim(nifti_1_header h, int axis, float size) {
  h.pixdim[axis] = size;
  return h;
}

// A qform's quaternion whose b^2 + c^2 + d^2 exceeds 1 by float rounding
// (stored half turns) is read as nifticlib reads it, without a word; one that
// is no rotation or not finite is never read: a valid sform takes its place,
// said in a warning (the refusals without one are in the malformed table).
TEST(NiftiGeometry, QuaternionsThatAreNoRotationAreNotRead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A half turn about (1, 1, 0) / sqrt(2) as a float header holds it: the
  // sum lies above 1 by rounding.
  const float h = std::nextafter(std::sqrt(0.5f), 1.0f);
  struct Case {
    const char* label;
    nifti_1_header header;
    int method;             // -2 qform, 3 sform
    float column0[3];       // the grid's first axis in world
    const char* warning;    // "@" for the file name
  };
  const Case cases[] = {
      // (Its sform, 2 mm voxels elsewhere, places the grid apart: said as such.)
      {"half_turn_by_rounding_read_as_stored", QuaternionHeader(h, h, 0, true), -2, {0, 1, 0},
       "warning: @: its qform and sform place the image differently, up to 12.1 mm apart at its corners (8.65 mm "
       "at its centre); the qform is used, as it is wherever both are set (nibabel's affine and ITK take the sform, "
       "so they place the image and every result on its grid elsewhere); to have the sform used, write the file "
       "with qform code 0, or with its qform set to the sform (nibabel: img.set_qform(img.get_sform()))\n"},
      {"sum_just_above_rounding_read_as_stored", QuaternionHeader(1.0000001f, 0, 0, false), -2, {1, 0, 0}, ""},
      {"b_2_sform_used", QuaternionHeader(2, 0, 0, true), 3, {2, 0, 0},
       "warning: @: its qform's quaternion is no rotation (quatern_b, _c, _d = 2, 0, 0: b^2 + c^2 + d^2 = 4, beyond "
       "1); its sform is used in its place\n"},
      {"b_1_001_sform_used", QuaternionHeader(1.001f, 0, 0, true), 3, {2, 0, 0},
       "warning: @: its qform's quaternion is no rotation (quatern_b, _c, _d = 1.001, 0, 0: b^2 + c^2 + d^2 = "
       "1.002, beyond 1); its sform is used in its place\n"},
      {"nan_sform_used", QuaternionHeader(nan, 0, 0, true), 3, {2, 0, 0},
       "warning: @: its qform is not finite (quatern_b, _c, _d = nan, 0, 0; qoffset_x, _y, _z = 1, 1, 1); its sform "
       "is used in its place\n"},
      // A qform whose voxel size is no number places nothing either (nibabel
      // reads such a file by its sform).
      {"pixdim_nan_sform_used", WithPixdim(QuaternionHeader(0, 0, 0, true), 2, nan), 3, {2, 0, 0},
       "warning: @: pixdim[2] is nan, which gives no voxel size along axis 2 to its qform; its sform is used in its "
       "place\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const std::string name = dir.File("q.nii");
    kvrtest::WriteBytes(name, QuaternionFile(c.header));
    std::string expected = c.warning;
    if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, name);
    kvrImageDataT<short> img;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    const kvrImageInfo* info = img.GetImageInfo();
    EXPECT_EQ(info->iOrientationMethod, c.method);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(info->fImageToWorldMatrix[r][0], c.column0[r], 1e-5) << r;
    // The header-only read says the same.
    kvrImageInfo header;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kvrImageNiftiT<float>::ReadImageInfo(header, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(header.iOrientationMethod, c.method);
  }
}

// ---------------------------------------------------------------------------
// File names.

TEST(NiftiFileNames, MissingNameFallsBackToTheOtherCompression) {
  ScratchDir dir;
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 1}, 4, 16);
  WriteGz(dir.File("a.nii.gz"), kvrtest::NiftiFileBytes(h, std::vector<short>{1, 2, 3, 4}));
  kvrtest::WriteBytes(dir.File("b.nii"), kvrtest::NiftiFileBytes(h, std::vector<short>{5, 6, 7, 8}));

  EXPECT_EQ(kvrImageNiftiT<short>::GetFilenameCheckGz(dir.File("a.nii")), dir.File("a.nii.gz"));
  EXPECT_EQ(kvrImageNiftiT<short>::GetFilenameCheckGz(dir.File("b.nii.gz")), dir.File("b.nii"));
  EXPECT_EQ(kvrImageNiftiT<short>::GetFilenameCheckGz(dir.File("c.nii")), dir.File("c.nii"));

  kvrImageDataT<short> img;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, dir.File("a.nii")));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("success: open image " + dir.File("a.nii.gz") + " !"),
            std::string::npos);
  EXPECT_EQ(img.GetImageData()[3], 4);
  ASSERT_TRUE(kvr::OpenImage<short>(&img, dir.File("b.nii.gz")));
  EXPECT_EQ(img.GetImageData()[3], 8);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImage<short>(&img, dir.File("c.nii")));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: Open nifti image " + dir.File("c.nii") + " failed"),
            std::string::npos);
  EXPECT_EQ(img.GetImageData()[3], 8);  // untouched
}

// ---------------------------------------------------------------------------
// Malformed files are refused with an error line, never read past their end.

struct BadCase {
  const char* label;
  bool gz;
  std::vector<unsigned char> (*make)();
  const char* cause;  // part of the error line, "" for any
  bool compressed = false;  // make() gives the bytes of the ".nii.gz" file itself
  const char* line = nullptr;  // the whole error line, "@" standing for the file name
  bool inVoxels = false;  // found while reading the (16-bit) voxels: the float reader refuses them silently
};

std::vector<unsigned char> EmptyFile() { return {}; }
std::vector<unsigned char> TruncatedHeader() {
  std::vector<unsigned char> b = kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({4, 4, 4}, 4, 16),
                                                         std::vector<short>(64, 1));
  b.resize(200);
  return b;
}
std::vector<unsigned char> TruncatedVoxels() {
  std::vector<unsigned char> b = kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({10, 10, 10}, 4, 16),
                                                         std::vector<short>(1000, 1));
  b.resize(352 + 100);
  return b;
}
std::vector<unsigned char> OverflowingSizes() {
  return kvrtest::NiftiFileBytes(
      kvrtest::MakeNiftiHeader({32767, 32767, 32767, 32767, 32767, 32767, 32767}, 4, 16), std::vector<short>(4, 1));
}
std::vector<unsigned char> HugeButRepresentable() {  // 1.6e9 voxels announced, 8 bytes present
  return kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({20000, 20000, 4}, 4, 16), std::vector<short>(4, 1));
}
std::vector<unsigned char> RgbVoxels() {
  return kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 1}, 128, 24), std::vector<unsigned char>(12, 1));
}
std::vector<unsigned char> Garbage() {
  std::vector<unsigned char> b(400);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
  return b;
}

std::vector<unsigned char> UnknownDataType() {
  return kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 1}, 9999, 16), std::vector<short>(4, 1));
}
std::vector<unsigned char> ZeroDimensions() {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 1}, 4, 16);
  h.dim[0] = 0;
  return kvrtest::NiftiFileBytes(h, std::vector<short>(4, 1));
}

std::vector<unsigned char> WithVoxOffset(float offset) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 1}, 4, 16);
  h.vox_offset = offset;
  return kvrtest::NiftiFileBytes(h, std::vector<short>{1, 2, 3, 4});
}
std::vector<unsigned char> NanVoxOffset() { return WithVoxOffset(std::numeric_limits<float>::quiet_NaN()); }
std::vector<unsigned char> WrappingVoxOffset() { return WithVoxOffset(3e9f); }  // (int)3e9 wraps
std::vector<unsigned char> NegativeVoxOffset() { return WithVoxOffset(-5.0f); }
std::vector<unsigned char> VoxOffsetBeyondTheEnd() { return WithVoxOffset(1e6f); }
std::vector<unsigned char> VoxOffsetCuttingTheVoxels() { return WithVoxOffset(356.0f); }
// A header announcing one extension of about 2 GB that fills the space up to
// the voxels (vox_offset 2147483520), and only 64 bytes of it: the start of a
// small compressed file that decompresses to gigabytes of zeros.
std::vector<unsigned char> HugeExtension() {
  nifti_1_header h = kvrtest::MakeNiftiHeader({24, 20, 16}, 4, 16);
  h.vox_offset = 2147483520.0f;
  std::vector<unsigned char> b = kvrtest::NiftiFileBytes(h, std::vector<unsigned char>(64, 0));
  b[348] = 1;  // extensions follow
  const std::int32_t size = 2147483520 - 352, code = 6;
  std::memcpy(&b[352], &size, 4);
  std::memcpy(&b[356], &code, 4);
  return b;
}
std::vector<unsigned char> DataTypeAll() {
  return kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 1}, 255, 16), std::vector<short>(4, 1));
}
std::vector<unsigned char> DataTypeUnknown() {
  return kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 1}, 0, 16), std::vector<short>(4, 1));
}
// An sform used (qform code 0) whose axes are `a`, `b`, `c` (columns).
std::vector<unsigned char> WithSform(const float (&a)[3], const float (&b)[3], const float (&c)[3]) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 2}, 4, 16);
  h.sform_code = 1;
  float* rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; ++r) {
    rows[r][0] = a[r];
    rows[r][1] = b[r];
    rows[r][2] = c[r];
    rows[r][3] = 10.0f * static_cast<float>(r);
  }
  return kvrtest::NiftiFileBytes(h, std::vector<short>(8, 1));
}
// A 2 x 2 x 2 image of 1 mm voxels whose sform (qform code 0) moves voxel 0
// `away` mm from the world origin on x, y and z.
std::vector<unsigned char> SformAway(float away) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 2}, 4, 16);
  h.sform_code = 1;
  float* rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rows[r][c] = r == c ? 1.0f : 0.0f;
    rows[r][3] = away;
  }
  return kvrtest::NiftiFileBytes(h, std::vector<short>(8, 1));
}
std::vector<unsigned char> SformAt1e8() { return SformAway(1e8f); }
std::vector<unsigned char> SformAt1e30() { return SformAway(1e30f); }
std::vector<unsigned char> SformOfZeros() { return WithSform({0, 0, 0}, {0, 0, 0}, {0, 0, 0}); }
std::vector<unsigned char> SformWithParallelAxes() { return WithSform({1, 0, 0}, {0, 2, 0}, {0, 3, 0}); }
std::vector<unsigned char> SformWithAZeroAxis() { return WithSform({1, 0, 0}, {0, 0, 0}, {0, 0, 1}); }
// A plain 2-D image of 3 x 2 pixels whose first pixel size is `size` mm.
std::vector<unsigned char> PixelSize(float size) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({3, 2, 1}, 4, 16);
  h.pixdim[1] = size;
  return kvrtest::NiftiFileBytes(h, std::vector<short>(6, 1));
}
std::vector<unsigned char> PixelSize1e30() { return PixelSize(1e30f); }
std::vector<unsigned char> PixelSize2e6() { return PixelSize(2e6f); }
// The same under a qform turned 90 degrees about z (the bound is on the
// voxel's size, whichever axis it lies along) and under an sform whose second
// axis is 1e30 mm long.
std::vector<unsigned char> QformPixelSize1e30() {
  nifti_1_header h = kvrtest::MakeNiftiHeader({3, 2, 1}, 4, 16);
  h.qform_code = 1;
  h.quatern_d = std::sqrt(0.5f);
  h.pixdim[1] = 1e30f;
  return kvrtest::NiftiFileBytes(h, std::vector<short>(6, 1));
}
// pixdim[1] of a 2 x 3 image with a qform: no number, and below a nanometre.
std::vector<unsigned char> PixelSizeOf(float value) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 3}, 4, 16);
  h.qform_code = 1;
  h.pixdim[1] = value;
  return kvrtest::NiftiFileBytes(h, std::vector<short>(6, 1));
}
std::vector<unsigned char> PixelSizeNan() { return PixelSizeOf(std::numeric_limits<float>::quiet_NaN()); }
std::vector<unsigned char> PixelSize1eMinus30() { return PixelSizeOf(1e-30f); }
std::vector<unsigned char> SformAxis1e30() { return WithSform({1, 0, 0}, {0, 1e30f, 0}, {0, 0, 1}); }
// A 2 x 2 x 2 image whose qform (code 1) has the quaternion (b, c, d) and the
// offsets `offset`; with `sform`, an sform (code 1) of 2 mm voxels along x, y
// and z, voxel 0 at (4, 5, 6), else none. `singular` makes the sform's z axis
// that of its x.
nifti_1_header QuaternionHeader(float b, float c, float d, bool sform, bool singular, float offset) {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 2}, 4, 16);
  h.qform_code = 1;
  h.quatern_b = b;
  h.quatern_c = c;
  h.quatern_d = d;
  h.qoffset_x = h.qoffset_y = h.qoffset_z = offset;
  if (sform) {
    h.sform_code = 1;
    const float rows[3][4] = {{2, 0, singular ? 2.0f : 0.0f, 4}, {0, 2, 0, 5}, {0, 0, singular ? 0.0f : 2.0f, 6}};
    std::memcpy(h.srow_x, rows[0], sizeof(h.srow_x));
    std::memcpy(h.srow_y, rows[1], sizeof(h.srow_y));
    std::memcpy(h.srow_z, rows[2], sizeof(h.srow_z));
  }
  return h;
}
std::vector<unsigned char> QuaternionFile(const nifti_1_header& h) {
  return kvrtest::NiftiFileBytes(h, std::vector<short>(8, 1));
}
std::vector<unsigned char> QuaternB2() { return QuaternionFile(QuaternionHeader(2, 0, 0, false)); }
std::vector<unsigned char> QuaternNan() {
  return QuaternionFile(QuaternionHeader(std::numeric_limits<float>::quiet_NaN(), 0, 0, false));
}
std::vector<unsigned char> QoffsetInf() {
  return QuaternionFile(QuaternionHeader(0, 0, 0, false, false, std::numeric_limits<float>::infinity()));
}
std::vector<unsigned char> QuaternB2SingularSform() { return QuaternionFile(QuaternionHeader(2, 0, 0, true, true)); }
std::vector<unsigned char> SubnormalVoxelSize() {
  nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 2}, 4, 16);
  h.pixdim[2] = 1e-40f;  // the world-to-grid matrix overflows
  return kvrtest::NiftiFileBytes(h, std::vector<short>(8, 1));
}
// A compressed file (deflate level `level`) with `count` bytes of its stream
// inverted from `at` on.
std::vector<unsigned char> Corrupted(const std::vector<unsigned char>& raw, std::size_t at, std::size_t count,
                                     int level = 6) {
  uLongf n = compressBound(static_cast<uLong>(raw.size())) + 64;
  std::vector<unsigned char> out(n);
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<unsigned char*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  for (std::size_t i = at; i < at + count && i < out.size(); ++i) out[i] = static_cast<unsigned char>(~out[i]);
  return out;
}
std::vector<unsigned char> CorruptStreamInTheHeader() {
  return Corrupted(kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({4, 4, 4}, 4, 16), std::vector<short>(64, 1)),
                   12, 8);
}
// Voxels far beyond what the header read decodes, with an intact stream
// but a wrong checksum at its end. Stored blocks of this length put the
// checksum beyond the input the voxel read itself takes in.
std::vector<short> Noise(std::size_t n) {
  std::vector<short> v(n);
  std::uint32_t x = 12345;
  for (short& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<short>(x >> 16);
  }
  return v;
}
std::vector<unsigned char> BadChecksum() {
  const std::vector<unsigned char> raw =
      kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({59, 43, 8}, 4, 16), Noise(59 * 43 * 8));
  std::vector<unsigned char> gz = Corrupted(raw, 0, 0, 0);
  gz[gz.size() - 8] ^= 0x5a;  // the CRC-32 of the trailer
  return gz;
}
std::vector<unsigned char> CorruptStreamInTheVoxels() {
  const std::vector<unsigned char> raw =
      kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({64, 64, 16}, 4, 16), Noise(64 * 64 * 16));
  const std::vector<unsigned char> gz = Corrupted(raw, 0, 0);
  return Corrupted(raw, gz.size() / 2, 16);
}

class NiftiMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(NiftiMalformed, IsRefusedWithAnErrorLine) {
  const BadCase& c = GetParam();
  ScratchDir dir;
  const std::string name = dir.File(c.gz ? "bad.nii.gz" : "bad.nii");
  if (c.gz && !c.compressed)
    WriteGz(name, c.make());
  else
    kvrtest::WriteBytes(name, c.make());
  const std::set<std::string> before = dir.Names();
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImageSafe<short>(&img, name));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line of our own, naming the file and the cause; nothing from nifticlib.
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(name), std::string::npos) << err;
  EXPECT_NE(err.find(c.cause), std::string::npos) << err;
  std::string line = c.line != nullptr ? c.line : "";
  if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, name);
  if (c.line != nullptr) {
    EXPECT_EQ(err, line + "\n");
  }
  EXPECT_TRUE(img.IsEmpty());
  kvrImageDataT<float> fimg;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImage<float>(&fimg, name));
  const std::string ferr = ::testing::internal::GetCapturedStderr();
  if (c.line != nullptr) {
    EXPECT_EQ(ferr, c.inVoxels ? std::string() : err);
  }
  EXPECT_TRUE(fimg.IsEmpty());
  // A fault of the header is found by a header-only read too.
  if (c.line != nullptr && !c.inVoxels) {
    kvrImageInfo info;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvrImageNiftiT<float>::ReadImageInfo(info, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
  }
  EXPECT_EQ(dir.Names(), before);  // nothing written
}

INSTANTIATE_TEST_SUITE_P(
    Files, NiftiMalformed,
    ::testing::ValuesIn(std::vector<BadCase>{BadCase{"empty", false, EmptyFile, "shorter than a NIfTI-1 header (0 of 348"},
                      BadCase{"empty_gz", true, EmptyFile, "shorter than a NIfTI-1 header"},
                      BadCase{"truncated_header", false, TruncatedHeader, "(200 of 348 bytes)"},
                      BadCase{"truncated_voxels", false, TruncatedVoxels, "less pixel data"},
                      BadCase{"truncated_voxels_gz", true, TruncatedVoxels, "less pixel data"},
                      BadCase{"overflowing_sizes", false, OverflowingSizes, "overflows"},
                      BadCase{"overflowing_sizes_gz", true, OverflowingSizes, "overflows"},
                      BadCase{"huge_announced", false, HugeButRepresentable, "less pixel data"},
                      BadCase{"huge_announced_gz", true, HugeButRepresentable, "less pixel data"},
                      BadCase{"rgb", false, RgbVoxels, "colour pixels (RGB24, datatype 128"},
                      BadCase{"unknown_type", false, UnknownDataType, "unknown data-type code 9999"},
                      BadCase{"zero_dimensions", false, ZeroDimensions, "dimension count 0"},
                      BadCase{"garbage", false, Garbage, "not a NIfTI-1 file"},
                      BadCase{"data_type_255", false, DataTypeAll, "", false,
                              "error: Open nifti image @ failed: unknown data-type code 255"},
                      BadCase{"data_type_0", false, DataTypeUnknown, "", false,
                              "error: Open nifti image @ failed: unknown data-type code 0"},
                      BadCase{"vox_offset_nan", false, NanVoxOffset, "", false,
                              "error: Open nifti image @ failed: vox_offset nan is not a usable offset of the "
                              "voxels (0 to 2147483647 bytes)"},
                      BadCase{"vox_offset_nan_gz", true, NanVoxOffset, "", false,
                              "error: Open nifti image @ failed: vox_offset nan is not a usable offset of the "
                              "voxels (0 to 2147483647 bytes)"},
                      BadCase{"vox_offset_wrapping", false, WrappingVoxOffset, "", false,
                              "error: Open nifti image @ failed: vox_offset 3e+09 is not a usable offset of the "
                              "voxels (0 to 2147483647 bytes)"},
                      BadCase{"vox_offset_wrapping_gz", true, WrappingVoxOffset, "", false,
                              "error: Open nifti image @ failed: vox_offset 3e+09 is not a usable offset of the "
                              "voxels (0 to 2147483647 bytes)"},
                      BadCase{"vox_offset_negative", false, NegativeVoxOffset, "", false,
                              "error: Open nifti image @ failed: vox_offset -5 is not a usable offset of the voxels "
                              "(0 to 2147483647 bytes)"},
                      BadCase{"vox_offset_beyond_the_end", false, VoxOffsetBeyondTheEnd, "", false,
                              "error: Open nifti image @ failed: vox_offset 1000000 lies beyond the end of the file "
                              "(360 bytes)", true},
                      BadCase{"vox_offset_beyond_the_end_gz", true, VoxOffsetBeyondTheEnd, "", false,
                              "error: Open nifti image @ failed: the file holds less pixel data than its header "
                              "announces", true},
                      BadCase{"huge_extension", false, HugeExtension, "", false,
                              "error: Open nifti image @ failed: vox_offset 2147483520 lies beyond the end of the "
                              "file (416 bytes)", true},
                      BadCase{"huge_extension_gz", true, HugeExtension, "", false,
                              "error: Open nifti image @ failed: its voxels start at byte 2147483520 (vox_offset) "
                              "of the compressed data, beyond the 67108864 bytes (or the size of the voxels, 15360 "
                              "bytes) that are decompressed to reach them; a decompressed copy of the file can be "
                              "read"},
                      BadCase{"vox_offset_cutting_the_voxels", false, VoxOffsetCuttingTheVoxels, "", false,
                              "error: Open nifti image @ failed: the file holds less pixel data than its header "
                              "announces", true},
                      BadCase{"vox_offset_cutting_the_voxels_gz", true, VoxOffsetCuttingTheVoxels, "", false,
                              "error: Open nifti image @ failed: the file holds less pixel data than its header "
                              "announces", true},
                      BadCase{"corrupt_stream_in_the_header", true, CorruptStreamInTheHeader, "", true,
                              "error: Open nifti image @ failed: the compressed data is corrupt"},
                      BadCase{"corrupt_stream_in_the_voxels", true, CorruptStreamInTheVoxels, "", true,
                              "error: Open nifti image @ failed: the compressed data is corrupt", true},
                      BadCase{"wrong_checksum", true, BadChecksum, "", true,
                              "error: Open nifti image @ failed: the compressed data is corrupt", true},
                      BadCase{"sform_of_zeros", false, SformOfZeros, "", false,
                              "error: open image:@ failed because its sform is singular (an axis of zero length or "
                              "two parallel axes)"},
                      BadCase{"sform_with_parallel_axes", false, SformWithParallelAxes, "", false,
                              "error: open image:@ failed because its sform is singular (an axis of zero length or "
                              "two parallel axes)"},
                      BadCase{"sform_with_parallel_axes_gz", true, SformWithParallelAxes, "", false,
                              "error: open image:@ failed because its sform is singular (an axis of zero length or "
                              "two parallel axes)"},
                      BadCase{"sform_with_a_zero_axis", false, SformWithAZeroAxis, "", false,
                              "error: open image:@ failed because its sform is singular (an axis of zero length or "
                              "two parallel axes)"},
                      BadCase{"sform_at_1e8", false, SformAt1e8, "", false,
                              "error: open image:@ failed because its position (voxel corners up to 1e+08 mm from "
                              "the origin) is too far from the origin for its voxel size of 1 mm: single precision "
                              "places positions there only to within 8 mm"},
                      BadCase{"sform_at_1e30_gz", true, SformAt1e30, "", false,
                              "error: open image:@ failed because its position (voxel corners up to 1e+30 mm from "
                              "the origin) is too far from the origin for its voxel size of 1 mm: single precision "
                              "places positions there only to within 7.55579e+22 mm"},
                      // Pixel sizes beyond the bound, along an axis of more
                      // than one pixel, from pixdim, a qform and an sform.
                      BadCase{"pixel_size_1e30", false, PixelSize1e30, "", false,
                              "error: open image:@ failed because its voxel size of 1e+30 mm along axis 1 is beyond "
                              "1e+06 mm, the largest voxel size read"},
                      BadCase{"pixel_size_2e6_gz", true, PixelSize2e6, "", false,
                              "error: open image:@ failed because its voxel size of 2e+06 mm along axis 1 is beyond "
                              "1e+06 mm, the largest voxel size read"},
                      BadCase{"qform_pixel_size_1e30", false, QformPixelSize1e30, "", false,
                              "error: open image:@ failed because its voxel size of 1e+30 mm along axis 1 is beyond "
                              "1e+06 mm, the largest voxel size read"},
                      BadCase{"pixel_size_nan", false, PixelSizeNan, "", false,
                              "error: Open nifti image @ failed: pixdim[1] is nan, which gives no voxel size along "
                              "axis 1"},
                      BadCase{"pixel_size_1e_minus_30_gz", true, PixelSize1eMinus30, "", false,
                              "error: open image:@ failed because its voxel size of 1e-30 mm along axis 1 is below "
                              "1e-06 mm, the smallest voxel size read"},
                      BadCase{"sform_axis_1e30", false, SformAxis1e30, "", false,
                              "error: open image:@ failed because its voxel size of 1e+30 mm along axis 2 is beyond "
                              "1e+06 mm, the largest voxel size read"},
                      // A qform that is no rotation, with no valid sform in
                      // its place (nibabel refuses the first file too).
                      BadCase{"quatern_b_2", false, QuaternB2, "", false,
                              "error: Open nifti image @ failed: its qform's quaternion is no rotation (quatern_b, _c, "
                              "_d = 2, 0, 0: b^2 + c^2 + d^2 = 4, beyond 1); it has no sform (sform_code 0) to use in "
                              "its place"},
                      BadCase{"quatern_nan_gz", true, QuaternNan, "", false,
                              "error: Open nifti image @ failed: its qform is not finite (quatern_b, _c, _d = nan, 0, "
                              "0; qoffset_x, _y, _z = 1, 1, 1); it has no sform (sform_code 0) to use in its place"},
                      BadCase{"qoffset_inf", false, QoffsetInf, "", false,
                              "error: Open nifti image @ failed: its qform is not finite (quatern_b, _c, _d = 0, 0, "
                              "0; qoffset_x, _y, _z = inf, inf, inf); it has no sform (sform_code 0) to use in its "
                              "place"},
                      BadCase{"quatern_b_2_singular_sform", false, QuaternB2SingularSform, "", false,
                              "error: Open nifti image @ failed: its qform's quaternion is no rotation (quatern_b, _c, "
                              "_d = 2, 0, 0: b^2 + c^2 + d^2 = 4, beyond 1); its sform is not valid either"},
                      BadCase{"subnormal_voxel_size", false, SubnormalVoxelSize, "", false,
                              "error: open image:@ failed because its voxel sizes or position give a grid beyond "
                              "single precision"}}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Header extensions are skipped unread, whatever sizes they announce: a read
// takes memory for the voxels only. Each file announces, and holds (as the
// zeros of a sparse file, or a compressed run of them), one extension of 256
// MiB (48 MiB compressed, within what is decompressed to reach the voxels)
// before 8 x 8 x 8 voxels: from a reset of the process's peak resident memory,
// reading it raises the peak by far less than the extension.

// A field of /proc/self/status in KiB (VmRSS, VmHWM), -1 when missing.
std::int64_t StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Sets the peak resident memory (VmHWM) back to the present one.
bool ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5" << std::flush;
  return static_cast<bool>(out);
}

// The header, the extension flag and the announcement of one extension of
// `size` bytes (code 6, a comment): the first bytes of the file.
std::vector<unsigned char> HeaderWithOneExtension(nifti_1_header h, std::int32_t size) {
  std::vector<unsigned char> b = kvrtest::NiftiFileBytes(h, std::vector<unsigned char>{});
  b[348] = 1;
  kvrtest::Append(b, size);
  kvrtest::Append(b, std::int32_t{6});
  return b;
}

// `bytes` at byte `at` of the file `name`, made `size` bytes long (what lies
// between written parts is a hole, read as zeros).
void WriteAt(const std::string& name, const std::vector<unsigned char>& bytes, off_t at, off_t size) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(NiftiReader, HugeExtensionsAreSkippedUnread) {
  ScratchDir dir;
  std::vector<short> voxels(512);
  for (std::size_t i = 0; i < voxels.size(); ++i) voxels[i] = static_cast<short>(i * 7 % 1000);
  std::vector<unsigned char> voxelBytes;
  for (short v : voxels) kvrtest::Append(voxelBytes, v);
  const std::int32_t large = 256 << 20, compressed = 48 << 20;
  nifti_1_header h = kvrtest::MakeNiftiHeader({8, 8, 8}, DT_INT16, 16);

  // A single file, the extension a hole of the file.
  h.vox_offset = 352.0f + large;
  const off_t voxelsAt = 352 + static_cast<off_t>(large);
  WriteAt(dir.File("single.nii"), HeaderWithOneExtension(h, large), 0, voxelsAt + 1024);
  WriteAt(dir.File("single.nii"), voxelBytes, voxelsAt, voxelsAt + 1024);
  // A compressed file.
  {
    h.vox_offset = 352.0f + compressed;
    gzFile g = gzopen(dir.File("compressed.nii.gz").c_str(), "wb");
    ASSERT_NE(g, nullptr);
    const std::vector<unsigned char> head = HeaderWithOneExtension(h, compressed);
    gzwrite(g, head.data(), static_cast<unsigned>(head.size()));
    const std::int32_t chunk = 1 << 20;
    const std::vector<unsigned char> zeros(chunk, 0);
    for (std::int32_t left = compressed - 8; left > 0; left -= chunk)
      gzwrite(g, zeros.data(), static_cast<unsigned>(std::min(left, chunk)));
    gzwrite(g, voxelBytes.data(), static_cast<unsigned>(voxelBytes.size()));
    ASSERT_EQ(gzclose(g), Z_OK);
  }
  // A pair, the extension a hole at the end of the header file.
  h.vox_offset = 0.0f;
  std::memcpy(h.magic, "ni1\0", 4);
  WriteAt(dir.File("pair.hdr"), HeaderWithOneExtension(h, large), 0, voxelsAt);
  kvrtest::WriteBytes(dir.File("pair.img"), voxelBytes);

  for (const char* name : {"single.nii", "compressed.nii.gz", "pair.hdr"}) {
    SCOPED_TRACE(name);
    kvrImageDataT<short> image;
    ASSERT_TRUE(ResetPeakMemory()) << "the peak resident memory cannot be reset";
    const std::int64_t before = StatusKiB("VmRSS");
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&image, dir.File(name)));
    const std::int64_t peak = StatusKiB("VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 16 << 10) << "KiB above the resident memory before the read";
    ASSERT_EQ(image.GetNumberOfPixels(), 512);
    EXPECT_TRUE(std::equal(voxels.begin(), voxels.end(), image.GetImageData()));
  }
}

// ---------------------------------------------------------------------------
// Writing.

TEST(NiftiWriter, SavedSaturatesInsteadOfWrappingAndSaysSo) {
  ScratchDir dir;
  const int size[4] = {3, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  kvrImageInfo geom;
  geom.UpdateOrientationInfo(1);
  kvrImageDataT<short> img;
  ASSERT_TRUE(img.NewImage(3, size, spacing, &geom));
  img.SetImageData(0, 32767);
  img.SetImageData(1, -32768);
  img.SetImageData(2, 5);
  kvrImageInfo r;
  r.fRescaleSlope = 0.5f;  // what the pixels mean: written as they are, with the rescale
  r.fRescaleIntercept = 0;
  img.CopyIntensityRescaleInfoFrom(&r);
  const std::string name = dir.File("s.nii");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(kvrImageNiftiT<short>::SaveImage(&img, 16, name));  // unsigned 16 bits
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: Save image " + name + ": 1 of 3 pixels do not fit the stored type GIPL_U_SHORT (stored "
            "rounded or clipped)\n");
  nifti_image* nim = nifti_image_read(name.c_str(), 1);
  ASSERT_NE(nim, nullptr);
  const unsigned short* stored = static_cast<const unsigned short*>(nim->data);
  EXPECT_EQ(stored[0], 32767);
  EXPECT_EQ(stored[1], 0);
  EXPECT_EQ(stored[2], 5);
  EXPECT_FLOAT_EQ(nim->scl_slope, 0.5f);
  nifti_image_free(nim);
}

struct WriteFailCase {
  const char* label;
  const char* file;    // under the scratch directory
  bool fullDevice;     // the name is a link to /dev/full
  int width;           // x size of the image
  bool empty;          // no pixels
  unsigned short code;
  bool singular = false;  // the grid-to-world matrix has two parallel axes
  const char* message = nullptr;  // the end of the error line, when not the singular one
  float away = 0;  // when not 0: voxel 0 is moved this many mm from the world origin on x, y and z
};

class NiftiWriteFailures : public ::testing::TestWithParam<WriteFailCase> {};

TEST_P(NiftiWriteFailures, AreReportedAsErrors) {
  const WriteFailCase& c = GetParam();
  kvrImageDataT<short> img;
  if (!c.empty) {
    const int size[4] = {c.width, 2, 2, 1};
    const float spacing[4] = {1, 1, 1, 1};
    kvrImageInfo geom;
    geom.UpdateOrientationInfo(1);
    ASSERT_TRUE(img.NewImage(3, size, spacing, &geom));
  }
  if (c.singular) {  // the z axis made that of x
    kvrImageInfo info;
    img.GetImageInfo(&info);
    for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][2] = info.fImageToWorldMatrix[r][0];
    img.SetImageInfo(&info);
  }
  if (c.away != 0) kvrtest::MoveOriginTo(img, c.away);
  kvrtest::ExpectSaveRefused(img, c.code, c.file, c.fullDevice,
                             c.singular ? std::string(c.file) +
                                              " failed: its orientation is singular or not finite, which no reader "
                                              "takes back\n"
                                        : std::string(c.message != nullptr ? c.message : "error"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NiftiWriteFailures,
    ::testing::ValuesIn(std::vector<WriteFailCase>{WriteFailCase{"device_full", "full.nii", true, 64, false, 15},
                      WriteFailCase{"device_full_gz", "full.nii.gz", true, 64, false, 15},
                      WriteFailCase{"missing_directory", "nodir/x.nii.gz", false, 4, false, 15},
                      WriteFailCase{"no_pixels", "empty.nii", false, 4, true, 15},
                      WriteFailCase{"size_beyond_header", "wide.nii", false, 40000, false, 15},
                      WriteFailCase{"float_code_for_short", "f.nii", false, 4, false, 64},
                      WriteFailCase{"code_without_type", "z.nii", false, 4, false, 0},
                      WriteFailCase{"singular_orientation", "s.nii.gz", false, 4, false, 15, true},
                      WriteFailCase{"far_from_the_origin", "f.nii.gz", false, 4, false, 15, false,
                                    "f.nii.gz failed: its position (voxel corners up to 1e+30 mm from the origin) is "
                                    "too far from the origin for its voxel size of 1 mm: single precision places "
                                    "positions there only to within 7.55579e+22 mm, which no reader takes back\n",
                                    1e30f}}),
    [](const ::testing::TestParamInfo<WriteFailCase>& i) { return std::string(i.param.label); });

}  // namespace
