// The built kvralign given a malformed input file: every file the program
// reads (target, source and mask images as NIfTI-1, compressed NIfTI-1 and
// GIPL; pre-alignment files as affine text under "AFF" and "MTX" and as plain
// matrices under "mat" and "matrix"), damaged in each way (truncated, empty,
// a header claiming far more than the file holds, garbage), must give an
// "error: " line, the failure status and no result file.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignSmallImages.h"
#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"

using kvralign_test::ListDir;
using kvralign_test::ReadFile;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;
using kvralign_test::SmallImage;
using kvralign_test::WriteFile;

namespace {

enum class Role { Target, Source, Mask, PreAlignment };
enum class Damage { TruncatedHeader, TruncatedBody, Empty, OversizedHeader, Garbage };

struct Case {
  Role role;
  const char* extension;  // "nii", "nii.gz", "gipl"; "AFF", "MTX", "mat", "matrix"
  Damage damage;
};

const char* RoleName(Role r) {
  switch (r) {
    case Role::Target: return "target";
    case Role::Source: return "source";
    case Role::Mask: return "mask";
    default: return "pre";
  }
}

const char* DamageName(Damage d) {
  switch (d) {
    case Damage::TruncatedHeader: return "truncated_header";
    case Damage::TruncatedBody: return "truncated_body";
    case Damage::Empty: return "empty";
    case Damage::OversizedHeader: return "oversized_header";
    default: return "garbage";
  }
}

std::vector<Case> AllCases() {
  const Damage damages[] = {Damage::TruncatedHeader, Damage::TruncatedBody, Damage::Empty, Damage::OversizedHeader,
                            Damage::Garbage};
  std::vector<Case> cases;
  for (Role role : {Role::Target, Role::Source, Role::Mask})
    for (const char* ext : {"nii", "nii.gz", "gipl"})
      for (Damage d : damages) cases.push_back({role, ext, d});
  for (const char* ext : {"AFF", "MTX", "mat", "matrix"})
    for (Damage d : damages) cases.push_back({Role::PreAlignment, ext, d});
  return cases;
}

// Deterministic bytes that are no file of any kind (no line holds a number
// first, no signature).
std::string Garbage(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(0x80 | (x >> 24));
  }
  for (std::size_t i = 37; i < n; i += 41) s[i] = '\n';
  return s;
}

std::string Gzip(const std::string& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size())) + 32;
  std::vector<Bytef> out(n);
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  return r == Z_STREAM_END ? std::string(reinterpret_cast<char*>(out.data()), written) : std::string();
}

const char* const kAffineText =
    "#dimension#\n3\n#one to one#\n1\n#rotation center#\n1.000000\t-2.000000\t0.500000\t\n"
    "#rotation angle#\n2.000000\t-1.000000\t3.000000\t\n#scaling#\n1.020000\t0.980000\t1.000000\t\n"
    "#translation#\n1.500000\t-0.500000\t0.250000\t\n#skew in x-y and y-x plane#\n0.000000\n0.000000\n"
    "#skew in y-z and z-y plane#\n0.000000\n0.000000\n#skew in z-x and x-z plane#\n0.000000\n0.000000\n";
const char* const kMatrixText = "1.01 0.02 0 1.5\n-0.02 0.99 0.01 -0.75\n0 -0.01 1 0.25\n0 0 0 1\n";

// The damaged form of a valid file of the given kind. Images are damaged in
// their uncompressed bytes (compressed again for "nii.gz", except that a
// truncated "nii.gz" is its compressed stream cut short).
std::string DamagedImage(const std::string& valid, const std::string& ext, Damage d) {
  const bool gz = ext == "nii.gz";
  const std::size_t header = ext == "gipl" ? 256 : 352;
  std::string raw = valid;
  switch (d) {
    case Damage::Empty:
      return std::string();
    case Damage::Garbage:
      return Garbage(valid.size());
    case Damage::TruncatedHeader:
      raw = valid.substr(0, 100);
      break;
    case Damage::TruncatedBody:
      if (gz) return Gzip(valid).substr(0, Gzip(valid).size() / 2);
      raw = valid.substr(0, header + (valid.size() - header) / 2);
      break;
    case Damage::OversizedHeader:
      if (ext == "gipl") {
        std::memset(&raw[0], 0xff, 8);  // four sizes of 65535
      } else {
        const std::int16_t big = 32767;
        for (int k = 1; k <= 3; ++k) std::memcpy(&raw[40 + 2 * k], &big, 2);
      }
      break;
  }
  return gz ? Gzip(raw) : raw;
}

std::string DamagedTransform(const std::string& valid, Damage d) {
  switch (d) {
    case Damage::Empty:
      return std::string();
    case Damage::Garbage:
      return Garbage(400);
    case Damage::TruncatedHeader:
      return valid.substr(0, 6);
    case Damage::TruncatedBody:
      return valid.substr(0, valid.size() * 2 / 5);
    case Damage::OversizedHeader:
    default:
      // A first value line far longer than any line the readers take.
      return std::string(5000, '3') + "\n" + valid;
  }
}

class KvralignMalformedInput : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(kvr::SaveImage<short>(&target_, 15, dir_.File("t.nii")));
    ASSERT_TRUE(kvr::SaveImage<short>(&source_, 15, dir_.File("s.gipl")));
    ASSERT_TRUE(kvr::SaveImage<short>(&mask_, 15, dir_.File("m.nii.gz")));
    WriteFile(dir_.File("p.AFF"), kAffineText);
  }

  // The arguments of a short run with the file of `role` replaced by `name`.
  std::vector<std::string> Arguments(Role role, const std::string& name) const {
    std::vector<std::string> a = {"-target", role == Role::Target ? name : dir_.File("t.nii"),
                                  "-source", role == Role::Source ? name : dir_.File("s.gipl"),
                                  "-maskt",  role == Role::Mask ? name : dir_.File("m.nii.gz"),
                                  "-pre",    "0",
                                  role == Role::PreAlignment ? name : dir_.File("p.AFF"),
                                  "-Reg",    "1",
                                  "-steps",  "2",
                                  "-sub",    "6", "6", "6",
                                  "-o",      dir_.File("out")};
    return a;
  }

  // The valid bytes of an image file of the kind `ext`, written by the library
  // (uncompressed for "nii.gz": the damage works on the NIfTI bytes).
  std::string ValidImage(Role role, const std::string& ext) const {
    const kvrImageDataT<short>& image = role == Role::Target ? target_ : role == Role::Source ? source_ : mask_;
    const std::string name = dir_.File(std::string("valid.") + (ext == "gipl" ? "gipl" : "nii"));
    EXPECT_TRUE(kvr::SaveImage<short>(&image, 15, name));
    const std::string bytes = ReadFile(name);
    std::remove(name.c_str());
    return bytes;
  }

  ScratchDir dir_;
  kvrImageDataT<short> target_ = SmallImage(0.0f, false);
  kvrImageDataT<short> source_ = SmallImage(1.5f, false);
  kvrImageDataT<short> mask_ = SmallImage(0.0f, true);
};

TEST_F(KvralignMalformedInput, TheUndamagedFilesRegisterAndWriteBothResults) {
  for (const char* ext : {"nii.gz", "gipl"}) {
    const std::string name = dir_.File(std::string("t2.") + ext);
    WriteFile(name, ext == std::string("gipl") ? ValidImage(Role::Target, ext) : Gzip(ValidImage(Role::Target, ext)));
    for (const char* pre : {"MTX", "mat", "matrix"}) {
      const std::string p = dir_.File(std::string("q.") + pre);
      WriteFile(p, pre == std::string("MTX") ? kAffineText : kMatrixText);
      std::vector<std::string> args = Arguments(Role::Target, name);
      args[8] = p;
      const RunResult r = RunKvralign(args, dir_.path());
      EXPECT_EQ(r.status, 0) << ext << " " << pre << "\n" << r.err;
      EXPECT_TRUE(kvralign_test::Exists(dir_.File("out.AFF"))) << ext << " " << pre;
      EXPECT_TRUE(kvralign_test::Exists(dir_.File("out.nii.gz"))) << ext << " " << pre;
      std::remove(dir_.File("out.AFF").c_str());
      std::remove(dir_.File("out.nii.gz").c_str());
    }
  }
}

TEST_P(KvralignMalformedInput, FailsWithAnErrorLineAndWritesNothing) {
  const Case& c = GetParam();
  const std::string ext = c.extension;
  const std::string name = dir_.File(std::string("bad.") + ext);
  if (c.role == Role::PreAlignment) {
    const bool matrix = ext == "mat" || ext == "matrix";
    WriteFile(name, DamagedTransform(matrix ? kMatrixText : kAffineText, c.damage));
  } else {
    WriteFile(name, DamagedImage(ValidImage(c.role, ext), ext, c.damage));
  }
  std::vector<std::string> before = ListDir(dir_.path());

  const RunResult r = RunKvralign(Arguments(c.role, name), dir_.path());

  // Unreadable images end the run with -1, a bad pre-alignment file with 1.
  EXPECT_EQ(r.status, c.role == Role::PreAlignment ? 1 : 255) << r.err;
  EXPECT_TRUE(r.err.rfind("error: ", 0) == 0 || r.err.find("\nerror: ") != std::string::npos) << r.err;
  std::vector<std::string> after = ListDir(dir_.path());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

// The header's voxel offset: below 352 a single file is read from byte 352
// (with a warning, the result that of the untouched file); an offset that is
// no number of bytes ends the run before anything is written.
TEST_F(KvralignMalformedInput, VoxelOffsetsOfTheImageHeader) {
  const struct {
    Role role;
    const char* extension;
    float voxOffset;
    int status;
    const char* line;  // a whole line of standard error, "@" for the file name
  } cases[] = {
      {Role::Source, "nii", std::numeric_limits<float>::quiet_NaN(), 255,
       "error: Open nifti image @ failed: vox_offset nan is not a usable offset of the voxels (0 to 2147483647 "
       "bytes)\n"},
      {Role::Target, "nii.gz", 3e9f, 255,
       "error: Open nifti image @ failed: vox_offset 3e+09 is not a usable offset of the voxels (0 to 2147483647 "
       "bytes)\n"},
      {Role::Source, "nii", 0.0f, 0,
       "warning: @: vox_offset 0 is below 352; the voxels are read from byte 352, where a single-file NIfTI-1 "
       "image holds them\n"},
      {Role::Target, "nii.gz", 348.0f, 0,
       "warning: @: vox_offset 348 is below 352; the voxels are read from byte 352, where a single-file NIfTI-1 "
       "image holds them\n"},
  };
  for (const auto& c : cases) {
    const std::string ext = c.extension;
    SCOPED_TRACE(RoleName(c.role) + (" " + ext) + " " + std::to_string(c.voxOffset));
    std::string raw = ValidImage(c.role, "nii");
    const std::string name = dir_.File("offset." + ext);
    // The result of the untouched file first.
    WriteFile(name, ext == "nii.gz" ? Gzip(raw) : raw);
    const RunResult untouched = RunKvralign(Arguments(c.role, name), dir_.path());
    ASSERT_EQ(untouched.status, 0) << untouched.err;
    const std::string expected = ReadFile(dir_.File("out.AFF"));
    ASSERT_FALSE(expected.empty());
    std::remove(dir_.File("out.AFF").c_str());
    std::remove(dir_.File("out.nii.gz").c_str());
    std::memcpy(&raw[108], &c.voxOffset, 4);
    WriteFile(name, ext == "nii.gz" ? Gzip(raw) : raw);
    std::vector<std::string> before = ListDir(dir_.path());
    const RunResult r = RunKvralign(Arguments(c.role, name), dir_.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string line = c.line;
    line.replace(line.find('@'), 1, name);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir_.File("out.AFF")), expected);
      EXPECT_TRUE(kvralign_test::Exists(dir_.File("out.nii.gz")));
      std::remove(dir_.File("out.AFF").c_str());
      std::remove(dir_.File("out.nii.gz").c_str());
    } else {
      EXPECT_EQ(r.err.find("warning: "), std::string::npos) << r.err;
    }
    std::vector<std::string> after = ListDir(dir_.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    std::remove(name.c_str());
  }
}

// Hostile geometry in the image header: a pixel size beyond the bounds or no
// number, a qform that is no rotation or not finite. Never read silently: refused
// before anything is written, or, where the file's sform is valid, read by
// it (the result that of the untouched file) with a warning.
TEST_F(KvralignMalformedInput, HostileGeometryOfTheImageHeader) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* label;
    Role role;
    const char* extension;
    int field;          // byte offset of the float field written
    float value;
    bool dropSform;     // sform_code set to 0
    int status;
    const char* line;   // a whole line of standard error, "@" for the file name
  } cases[] = {
      // A qform's voxel size beyond the bounds gives way to a valid sform,
      // as one that is no number does (nibabel's affine is the sform).
      {"pixel_size_1e30_sform_used", Role::Source, "nii", 80, 1e30f, false, 0,
       "warning: @: pixdim[1] is 1e+30, which gives its qform no voxel size read along axis 1 (1e-06 to 1e+06 mm); "
       "its sform is used in its place\n"},
      {"pixel_size_1e30_target", Role::Target, "nii.gz", 84, 1e30f, true, 255,
       "error: open image:@ failed because its voxel size of 1e+30 mm along axis 2 is beyond 1e+06 mm, the largest "
       "voxel size read\n"},
      {"pixel_size_1e-30", Role::Source, "nii", 80, 1e-30f, true, 255,
       "error: open image:@ failed because its voxel size of 1e-30 mm along axis 1 is below 1e-06 mm, the smallest "
       "voxel size read\n"},
      {"pixel_size_nan_mask", Role::Mask, "nii.gz", 84, nan, true, 255,
       "error: Open nifti image @ failed: pixdim[2] is nan, which gives no voxel size along axis 2\n"},
      {"quatern_b_2_no_sform", Role::Source, "nii", 256, 2.0f, true, 255,
       "error: Open nifti image @ failed: its qform's quaternion is no rotation (quatern_b, _c, _d = 2, 0, 0: b^2 + "
       "c^2 + d^2 = 4, beyond 1); it has no sform (sform_code 0) to use in its place\n"},
      {"quatern_nan_no_sform", Role::Mask, "nii.gz", 260, nan, true, 255,
       "error: Open nifti image @ failed: its qform is not finite (quatern_b, _c, _d = 0, nan, 0; qoffset_x, _y, _z "
       "= "},
      {"quatern_b_2_sform_used", Role::Source, "nii", 256, 2.0f, false, 0,
       "warning: @: its qform's quaternion is no rotation (quatern_b, _c, _d = 2, 0, 0: b^2 + c^2 + d^2 = 4, beyond "
       "1); its sform is used in its place\n"},
      {"quatern_nan_sform_used", Role::Target, "nii.gz", 264, nan, false, 0,
       "warning: @: its qform is not finite (quatern_b, _c, _d = 0, 0, nan; qoffset_x, _y, _z = "},
  };
  for (const auto& c : cases) {
    const std::string ext = c.extension;
    SCOPED_TRACE(c.label);
    std::string raw = ValidImage(c.role, "nii");
    const std::string name = dir_.File("hostile." + ext);
    WriteFile(name, ext == "nii.gz" ? Gzip(raw) : raw);
    const RunResult untouched = RunKvralign(Arguments(c.role, name), dir_.path());
    ASSERT_EQ(untouched.status, 0) << untouched.err;
    const std::string expected = ReadFile(dir_.File("out.AFF"));
    ASSERT_FALSE(expected.empty());
    std::remove(dir_.File("out.AFF").c_str());
    std::remove(dir_.File("out.nii.gz").c_str());
    std::memcpy(&raw[static_cast<std::size_t>(c.field)], &c.value, 4);
    if (c.dropSform) {
      const std::int16_t none = 0;
      std::memcpy(&raw[254], &none, 2);
    }
    WriteFile(name, ext == "nii.gz" ? Gzip(raw) : raw);
    std::vector<std::string> before = ListDir(dir_.path());
    const RunResult r = RunKvralign(Arguments(c.role, name), dir_.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string line = c.line;
    line.replace(line.find('@'), 1, name);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir_.File("out.AFF")), expected);
      std::remove(dir_.File("out.AFF").c_str());
      std::remove(dir_.File("out.nii.gz").c_str());
    }
    std::vector<std::string> after = ListDir(dir_.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    std::remove(name.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndDamage, KvralignMalformedInput, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string ext = i.param.extension;
                           std::replace(ext.begin(), ext.end(), '.', '_');
                           return std::string(RoleName(i.param.role)) + "_" + ext + "_" + DamageName(i.param.damage);
                         });

}  // namespace
