// NIfTI-1 files that keep more than one value a voxel along their fifth axis
// (dim[5] above 1: a colour's channels, a vector's components), read as
// images of intensities, in kvralign and the generic front end: refused
// naming them, and the nibabel line printed, run as printed, gives one value
// a voxel that both read. A file whose fifth axis holds one value keeps its
// old reading, and a displacement field stored so still reads as a
// transformation image.
#include <gtest/gtest.h>
#include <nifti1.h>
#include <nifti1_io.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

constexpr int kNx = 12, kNy = 10, kNz = 6;

// Component c of voxel i (x fastest) in frame t.
float Value(std::int64_t i, int t, int c) { return static_cast<float>((i * 7 + t * 31 + c * 50) % 200); }

// An uncompressed NIfTI-1 file of kNx x kNy x kNz voxels of 2 mm along the
// world's axes (codes 1), dim[0] `ndim`, dim[4] `frames`, dim[5] `values`,
// the type `datatype` (8-bit or float) and intent `intent`.
bool WriteNifti(const std::string& path, int ndim, int frames, int values, int datatype, int intent) {
  nifti_1_header h;
  std::memset(&h, 0, sizeof(h));
  h.sizeof_hdr = 348;
  const int dims[8] = {ndim, kNx, kNy, kNz, frames, values, 1, 1};
  for (int a = 0; a < 8; ++a) {
    h.dim[a] = static_cast<short>(dims[a]);
    h.pixdim[a] = a >= 1 && a <= 3 ? 2.0f : 1.0f;
  }
  h.intent_code = static_cast<short>(intent);
  h.datatype = static_cast<short>(datatype);
  h.bitpix = static_cast<short>(datatype == DT_UINT8 ? 8 : 32);
  h.vox_offset = 352.0f;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.qform_code = h.sform_code = 1;
  h.srow_x[0] = h.srow_y[1] = h.srow_z[2] = 2.0f;
  std::memcpy(h.magic, "n+1", 4);
  std::ofstream out(path, std::ios::binary);
  const char extension[4] = {0, 0, 0, 0};
  out.write(reinterpret_cast<const char*>(&h), sizeof(h));
  out.write(extension, 4);
  const std::int64_t n = static_cast<std::int64_t>(kNx) * kNy * kNz;
  for (int c = 0; c < values; ++c)
    for (int t = 0; t < frames; ++t)
      for (std::int64_t i = 0; i < n; ++i) {
        const float v = Value(i, t, c);
        if (datatype == DT_UINT8) {
          const unsigned char b = static_cast<unsigned char>(v);
          out.write(reinterpret_cast<const char*>(&b), 1);
        } else {
          out.write(reinterpret_cast<const char*>(&v), 4);
        }
      }
  return static_cast<bool>(out);
}

}  // namespace

// Each file as kvralign and reg_option read it in the role of its row beside
// a 3-D volume of the same grid: refused naming what its fifth axis holds,
// or (one value along it) with the dimension refusal it always had. The
// line printed for a colour or vector file, run as printed, writes its grey
// values or its first component, which both front ends then register.
// Before, every such file was read as a series of its values (refused
// beside a 3-D image as 4-D, and registered as a series beside another).
TEST(KvralignVectorPixels, FilesOfMoreThanOneValueAVoxelAreRefusedNamingThem) {
  ScratchDir dir;
  const std::string volume = dir.File("volume.nii");
  ASSERT_TRUE(WriteNifti(volume, 3, 1, 1, DT_FLOAT32, 0));
  struct Case {
    const char* file;
    int frames, values, datatype, intent;
    const char* option;  // the role the file is given
    const char* said;
    const char* written;  // the file the printed line writes; "" for no line
  };
  const Case cases[] = {
      {"rgb.nii", 1, 3, DT_UINT8, NIFTI_INTENT_RGB_VECTOR, "-source",
       "failed because it holds colour pixels (RGB, intent code 2003: 3 values a voxel along its fifth axis",
       "rgb_grey.nii.gz"},
      {"rgba.nii", 1, 4, DT_UINT8, NIFTI_INTENT_RGBA_VECTOR, "-target",
       "failed because it holds colour pixels (RGBA, intent code 2004: 4 values a voxel along its fifth axis", ""},
      {"vector.nii", 1, 3, DT_FLOAT32, NIFTI_INTENT_VECTOR, "-maskt",
       "failed because it holds vector pixels (vectors, intent code 1007: 3 values a voxel along its fifth axis", ""},
      {"three.nii", 1, 3, DT_UINT8, 0, "-source",
       "failed because it holds vector pixels (no intent code: 3 values a voxel along its fifth axis",
       "three_first.nii.gz"},
      {"series.nii", 2, 3, DT_FLOAT32, 0, "-mimg",
       "failed because it holds vector pixels (no intent code: 3 values a voxel along its fifth axis, in each of its 2 "
       "frames",
       ""},
      {"field.nii", 1, 3, DT_FLOAT32, NIFTI_INTENT_DISPVECT, "-source",
       "failed because it holds vector pixels (displacements, intent code 1006: 3 values", ""},
      {"plain5d.nii", 3, 1, DT_FLOAT32, 0, "-source",
       "is 4-D: the target and the source of a registration must have one dimension", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = dir.File(c.file);
    ASSERT_TRUE(WriteNifti(file, 5, c.frames, c.values, c.datatype, c.intent));
    const std::string option = c.option;
    std::vector<std::string> args = {"-target", volume, "-source", volume};
    if (option == "-target" || option == "-source")
      args[option == "-target" ? 1 : 3] = file;
    else if (option == "-mimg")
      args.insert(args.end(), {"-mimg", "1", volume, file});
    else
      args.insert(args.end(), {option, file});
    args.insert(args.end(), {"-o", dir.File("result"), "-pre", "1", "-Reg", "0", "-notsaveimage"});
    const RunResult k = RunKvralign(args, dir.path());
    std::vector<std::string> optionArgs = args;
    optionArgs.insert(optionArgs.begin(), "-aff");
    optionArgs[optionArgs.size() - 6] = dir.File("option");
    const regtest::Outcome o = regtest::RunRegOption(optionArgs, true);
    EXPECT_NE(k.status, 0) << k.err;
    EXPECT_NE(k.err.find(c.said), std::string::npos) << k.err;
    EXPECT_NE(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    if (c.written[0] == '\0') continue;
    // The line as printed, then what it wrote: one value a voxel, on the
    // file's grid, read by both front ends.
    const std::size_t from = k.err.find("python3 -c \"");
    const std::size_t end = from == std::string::npos ? from : k.err.find("\"", from + 12);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no nibabel line: " << k.err;
      continue;
    }
    const std::string line = std::string(KVR_PYTHON) + k.err.substr(from + 7, end + 1 - from - 7);
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    const std::string written = dir.File(c.written);
    kvrImageDataT<float> one;
    ASSERT_TRUE(kvr::OpenImage<float>(&one, written)) << line;
    const kvrImageInfo& info = *one.GetImageInfo();
    EXPECT_EQ(info.iDimension, 3);
    EXPECT_EQ(info.iSize[0] * info.iSize[1] * info.iSize[2] * info.iSize[3], kNx * kNy * kNz);
    EXPECT_FLOAT_EQ(info.fImageToWorldMatrix[0][0], 2.0f);
    const bool grey = c.intent == NIFTI_INTENT_RGB_VECTOR;
    double worst = 0.0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(kNx) * kNy * kNz; ++i) {
      const double expected =
          grey ? 0.299 * Value(i, 0, 0) + 0.587 * Value(i, 0, 1) + 0.114 * Value(i, 0, 2) : Value(i, 0, 0);
      worst = std::max(worst, std::fabs(one.GetImageData()[i] - expected));
    }
    EXPECT_LT(worst, 1e-3);
    const RunResult again = RunKvralign({"-target", volume, "-source", written, "-o", dir.File("result"), "-pre", "1",
                                         "-Reg", "0", "-notsaveimage"},
                                        dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    const regtest::Outcome optionAgain = regtest::RunRegOption(
        {"-aff", "-target", volume, "-source", written, "-o", dir.File("option"), "-pre", "1", "-Reg", "0",
         "-notsaveimage"},
        true);
    EXPECT_EQ(optionAgain.status, 0) << optionAgain.err;
  }
}

// A displacement field (and a field of vectors) stored as NIfTI-1 keeps
// them, along the fifth axis, is read by the transformation images' reader
// as before: its components as the frames of a 4-D image, every value as
// written.
TEST(KvralignVectorPixels, FieldsStoredAlongTheFifthAxisStillReadAsTransformations) {
  ScratchDir dir;
  for (const int intent : {NIFTI_INTENT_DISPVECT, NIFTI_INTENT_VECTOR}) {
    SCOPED_TRACE(intent);
    const std::string file = dir.File("field" + std::to_string(intent) + ".nii");
    ASSERT_TRUE(WriteNifti(file, 5, 1, 3, DT_FLOAT32, intent));
    kvrImageDataT<float> field;
    ::testing::internal::CaptureStderr();
    const bool read = kvr::OpenTransformImage(&field, file);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read) << err;
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
    const kvrImageInfo& info = *field.GetImageInfo();
    EXPECT_EQ(info.iDimension, 4);
    EXPECT_EQ(info.iSize[3], 3);
    const std::int64_t n = static_cast<std::int64_t>(kNx) * kNy * kNz;
    int wrong = 0;
    for (int c = 0; c < 3; ++c)
      for (std::int64_t i = 0; i < n; ++i) wrong += field.GetImageData()[c * n + i] != Value(i, 0, c);
    EXPECT_EQ(wrong, 0);
  }
}
