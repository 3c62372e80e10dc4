// Files of 3 or 4 slices with no placement beside the README's target slice,
// in kvralign and the generic front end: a thin slab (its slices spaced
// otherwise than its pixels and than 1 mm) registers onto the known map; an
// RGB export (8 bits, channels 1 mm apart) is refused as colour; a file that
// cannot tell is refused as either, and the slab line printed, run as
// printed, makes it a slab. A NIfTI-1 file of colour pixels (RGB24, RGBA32)
// is refused naming them.
#include <gtest/gtest.h>
#include <nifti1.h>
#include <nifti1_io.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrReadmeCommands.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::Exists;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::string kTarget = std::string(KVR_SOURCE_DIR) + "/examples/brain2d/t1_border20.nii.gz";
const std::string kSource = std::string(KVR_SOURCE_DIR) + "/examples/brain2d/pd_r10x13y17.nii.gz";

// How a file places its grid: codes 0 (none written), or codes 1 with the
// world's axes (x and y negated for ITK's header) at the origin.
enum class Placement { kCodes0, kIdentity, kItk };

// An uncompressed NIfTI-1 file of sizes `n`, spacings `pixdim`, the type
// `datatype` and the voxels `bytes` as stored, its dim_info slice axis
// `sliceDim` (1-3; 0 for none).
bool WriteNifti(const std::string& path, const int (&n)[3], const float (&pixdim)[3], int datatype,
                const std::vector<unsigned char>& bytes, Placement placement, int sliceDim = 0) {
  nifti_1_header h;
  std::memset(&h, 0, sizeof(h));
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  for (int a = 0; a < 3; ++a) {
    h.dim[a + 1] = static_cast<short>(n[a]);
    h.pixdim[a + 1] = pixdim[a];
  }
  for (int a = 4; a < 8; ++a) h.dim[a] = 1;
  h.pixdim[0] = 1.0f;
  int size = 0, swap = 0;
  nifti_datatype_sizes(datatype, &size, &swap);
  h.datatype = static_cast<short>(datatype);
  h.bitpix = static_cast<short>(8 * size);
  h.vox_offset = 352.0f;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.dim_info = static_cast<char>(sliceDim << 4);
  std::memcpy(h.magic, "n+1", 4);
  if (placement != Placement::kCodes0) {
    const float sign = placement == Placement::kItk ? -1.0f : 1.0f;
    h.qform_code = h.sform_code = 1;
    h.quatern_d = placement == Placement::kItk ? 1.0f : 0.0f;  // 180 degrees about z
    h.srow_x[0] = sign * pixdim[0];
    h.srow_y[1] = sign * pixdim[1];
    h.srow_z[2] = pixdim[2];
  }
  std::ofstream out(path, std::ios::binary);
  const char extension[4] = {0, 0, 0, 0};
  out.write(reinterpret_cast<const char*>(&h), sizeof(h));
  out.write(extension, 4);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The README source's pixels `copies` times over, 16-bit or 8-bit, stored
// N x M x copies (or copies x N x M where `first`).
std::vector<unsigned char> Stacked(const kvrImageDataT<short>& slice, int copies, bool eightBit, bool first) {
  const int nx = slice.GetImageInfo()->iSize[0], ny = slice.GetImageInfo()->iSize[1];
  const short* p = slice.GetImageData();
  std::vector<unsigned char> out;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(nx) * ny * copies; ++i) {
    const std::int64_t pixel = first ? i / copies : i % (static_cast<std::int64_t>(nx) * ny);
    const short v = p[pixel];
    if (eightBit) {
      out.push_back(static_cast<unsigned char>(std::min<int>(255, std::max<int>(0, v))));
    } else {
      unsigned char b[2];
      std::memcpy(b, &v, 2);
      out.insert(out.end(), b, b + 2);
    }
  }
  return out;
}

// Mean distance (source pixels) over the target's head between where `m`
// (target world to source world) and the README's known map take it: target
// pixel (i, j) lies at source pixel R (i - 110, j - 128) + (110, 128) +
// (13.094, 15.922), R a turn of 10 degrees.
double ErrorAgainstKnownMap(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source, const float* m) {
  const kvrImageInfo& t = *target.GetImageInfo();
  const short top = target.GetPixelGreyscaleMax();
  const double c = std::cos(10.0 * M_PI / 180.0), s = std::sin(10.0 * M_PI / 180.0);
  double sum = 0.0;
  int count = 0;
  for (int j = 0; j < t.iSize[1]; ++j)
    for (int i = 0; i < t.iSize[0]; ++i) {
      if (!(target.GetImageData()[i + t.iSize[0] * j] > top / 10)) continue;
      float w[4] = {static_cast<float>(i), static_cast<float>(j), 0, 0};
      target.ImageToWorld(w);
      float p[4] = {0, 0, 0, 0};
      for (int r = 0; r < 3; ++r) p[r] = m[4 * r] * w[0] + m[4 * r + 1] * w[1] + m[4 * r + 2] * w[2] + m[4 * r + 3];
      source.GetImageInfo()->WorldToImage(p);
      const double ex = c * (i - 110) - s * (j - 128) + 110 + 13.094, ey = s * (i - 110) + c * (j - 128) + 128 + 15.922;
      sum += std::hypot(p[0] - ex, p[1] - ey);
      ++count;
    }
  return count > 0 ? sum / count : 1e9;
}

// kvralign's status and error lines, then reg_option's, on the README target
// and `source` with -pre 1 -Reg 0 (the relation alone, no search).
struct Outcomes {
  RunResult kvralign;
  regtest::Outcome regOption;
};
Outcomes RunBoth(const std::string& source, const ScratchDir& dir) {
  Outcomes o;
  std::remove(dir.File("result.AFF").c_str());  // an earlier row's
  o.kvralign = RunKvralign({"-target", kTarget, "-source", source, "-o", dir.File("result"), "-pre", "1", "-Reg", "0",
                            "-notsaveimage"},
                           dir.path());
  o.regOption = regtest::RunRegOption({"-aff", "-target", kTarget, "-source", source, "-o", dir.File("option"), "-pre",
                                       "1", "-Reg", "0", "-notsaveimage"},
                                      true);
  return o;
}

}  // namespace

// Each file, as kvralign and reg_option take it beside the README target:
// the README source stacked as slabs under every header of no placement
// (3 slices of 3 mm, 4 of 5 mm) is accepted stored N x M x slices (taken in
// the target's pixel order, whatever its header's signs), refused with a line
// that places it stored 3 x N x M (its slices across the target); RGB exports are refused as
// colour, an RGB24 or RGBA32 file naming its type; a 16-bit file of equal
// spacings is refused as either, and the printed nibabel line, run as
// printed, makes it a slab that both accept. Before, every stacked file was
// refused as a colour picture and RGB24 as "un-recognized data type".
TEST(KvralignColourOrSlab, FilesAreTakenAsTheySay) {
  kvrImageDataT<short> slice;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&slice, kSource));
  const int nx = slice.GetImageInfo()->iSize[0], ny = slice.GetImageInfo()->iSize[1];
  ScratchDir dir;
  struct Case {
    const char* file;
    int n[3];
    float pixdim[3];
    int datatype;
    Placement placement;
    const char* said;  // "" for accepted
  };
  const Case cases[] = {
      {"slab3_identity.nii", {nx, ny, 3}, {1, 1, 3}, DT_INT16, Placement::kIdentity, ""},
      {"slab4_codes0.nii", {nx, ny, 4}, {1, 1, 5}, DT_INT16, Placement::kCodes0, ""},
      {"slab3_uint8.nii", {nx, ny, 3}, {1, 1, 3}, DT_UINT8, Placement::kIdentity, ""},
      {"slab3_first.nii", {3, nx, ny}, {3, 1, 1}, DT_INT16, Placement::kIdentity,
       "is a single slice whose header lays it across the slab's slices (at 90 degrees to them)"},
      {"slab3_itk.nii", {nx, ny, 3}, {1, 1, 3}, DT_INT16, Placement::kItk, ""},
      {"rgb_codes0.nii", {nx, ny, 3}, {1, 1, 1}, DT_UINT8, Placement::kCodes0, "8-bit values, as colour pictures do"},
      {"rgb_first.nii", {3, nx, ny}, {1, 1, 1}, DT_UINT8, Placement::kIdentity, "8-bit values, as colour pictures do"},
      {"rgb_half_mm.nii", {nx, ny, 3}, {0.5f, 0.5f, 1}, DT_UINT8, Placement::kItk, "8-bit values, as colour pictures do"},
      {"rgb24.nii", {nx, ny, 1}, {1, 1, 1}, DT_RGB24, Placement::kCodes0,
       "failed because it holds colour pixels (RGB24, datatype 128: 3 values a pixel)"},
      {"rgba32.nii", {nx, ny, 1}, {1, 1, 1}, DT_RGBA32, Placement::kIdentity,
       "failed because it holds colour pixels (RGBA32, datatype 2304: 4 values a pixel)"},
      {"either.nii", {nx, ny, 3}, {1, 1, 1}, DT_INT16, Placement::kIdentity, "its file does not tell which"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const bool first = c.n[0] == 3;
    const int copies = c.datatype == DT_RGB24 ? 3 : c.datatype == DT_RGBA32 ? 4 : first ? c.n[0] : c.n[2];
    const bool eightBit = c.datatype != DT_INT16;
    const std::string file = dir.File(c.file);
    ASSERT_TRUE(WriteNifti(file, c.n, c.pixdim, c.datatype, Stacked(slice, copies, eightBit, first || copies != c.n[2]),
                           c.placement));
    const Outcomes o = RunBoth(file, dir);
    const bool accepted = c.said[0] == '\0';
    EXPECT_EQ(o.kvralign.status == 0, accepted) << o.kvralign.err;
    EXPECT_EQ(o.regOption.status == 0, accepted) << o.regOption.err;
    if (accepted) {
      EXPECT_EQ(o.kvralign.err.find("colour"), std::string::npos) << o.kvralign.err;
      continue;
    }
    EXPECT_FALSE(Exists(dir.File("result.AFF")));
    EXPECT_NE(o.kvralign.err.find(c.said), std::string::npos) << o.kvralign.err;
    EXPECT_NE(o.regOption.err.find(c.said), std::string::npos) << o.regOption.err;
    if (std::string(c.file) != "either.nii") continue;
    // The slab line as printed (after the line of grey values), then both
    // front ends on what it wrote.
    const std::string& err = o.kvralign.err;
    const std::size_t from = err.find("python3 -c \"", err.find("if it is a slab"));
    ASSERT_NE(from, std::string::npos) << err;
    const std::size_t end = err.find("\"", from + 12);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string line = std::string(KVR_PYTHON) + err.substr(from + 7, end + 1 - from - 7);
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    const std::string slab = dir.File("either_slab.nii.gz");
    ASSERT_TRUE(Exists(slab)) << line;
    const Outcomes again = RunBoth(slab, dir);
    EXPECT_EQ(again.kvralign.status, 0) << again.kvralign.err;
    EXPECT_EQ(again.regOption.status, 0) << again.regOption.err;
  }
}

// The README source stacked as 4 slices of 5 mm with codes 0 (nibabel's
// Nifti1Image(a, None) with its zooms set) beside the README target: a
// slab laid along -x against the target's +x, taken in the target's pixel
// order, and the README's 2-D line lands on the known map. Before: refused
// as mirrored against the target, with a line that gave it the target's
// axes (earlier as a colour picture; 3001aa9 ran it 72 px off, mirrored,
// with status 0).
TEST(KvralignColourOrSlab, ThinSlabRegistersOntoTheKnownMap) {
  kvrImageDataT<short> slice, target;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&slice, kSource));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&target, kTarget));
  const int nx = slice.GetImageInfo()->iSize[0], ny = slice.GetImageInfo()->iSize[1];
  ScratchDir dir;
  const std::string placed = dir.File("slab4_codes0.nii");
  ASSERT_TRUE(WriteNifti(placed, {nx, ny, 4}, {1, 1, 5}, DT_INT16, Stacked(slice, 4, false, false), Placement::kCodes0));
  std::vector<std::string> args = {"-target", kTarget, "-source", placed, "-o", dir.File("result"), "-notsaveimage"};
  const std::vector<std::string> schedule = kvrtest::ReadmeSchedule("examples/brain2d");
  args.insert(args.end(), schedule.begin(), schedule.end());
  const RunResult r = RunKvralign(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  kvrImageDataT<short> source;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&source, placed));
  float m[16];
  ASSERT_TRUE(kvrtest::ReadWrittenMatrix(dir.File("result.AFF"), m));
  const double error = ErrorAgainstKnownMap(target, source, m);
  std::printf("README source as 4 slices of 5 mm, codes 0, README 2-D line: %.3f px off the known map\n", error);
  EXPECT_LT(error, 0.3);
}

// A slab with no placement that the headers relate otherwise than in the
// slice's pixel order beside the README target: stored 3 x N x M (its slices
// across the target's plane, at 90 degrees; before, run as such a crossing
// with status 0, or after the either refusal's set_dim_info line), refused
// with a nibabel line that gives it the target's axes; run as printed, both
// front ends take the file it writes pixel onto pixel (-pre 1 -Reg 0: target
// pixel (i, j) over the slab's pixel (i, j)). Before, that file, placed at
// the origin along the world's axes with its slices 1 mm apart, was refused
// again as a colour picture or a slab. One of slices 1 mm apart named so but
// of codes 0 (along -x, mirrored), stored N x M x 3, is taken so as it is
// (before, refused as mirrored, with the same line).
TEST(KvralignColourOrSlab, ThePlacingLineRunsAsPrinted) {
  kvrImageDataT<short> slice, target;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&slice, kSource));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&target, kTarget));
  const int nx = slice.GetImageInfo()->iSize[0], ny = slice.GetImageInfo()->iSize[1];
  ScratchDir dir;
  struct Case {
    const char* file;
    int n[3];
    float pixdim[3];
    int datatype;
    Placement placement;
    int sliceDim;
    const char* said;
  };
  const Case cases[] = {
      {"first_3mm.nii", {3, nx, ny}, {3, 1, 1}, DT_INT16, Placement::kIdentity, 0,
       "lays it across the slab's slices (at 90 degrees to them)"},
      {"first_1mm_named.nii", {3, nx, ny}, {1, 1, 1}, DT_INT16, Placement::kCodes0, 1,
       "lays it across the slab's slices (at 90 degrees to them)"},
      {"last_1mm_named.nii", {nx, ny, 3}, {1, 1, 1}, DT_UINT8, Placement::kCodes0, 3, ""},
  };
  // Both front ends run `file` as the source with status 0, the result
  // taking each target pixel onto the source's of the same index.
  const auto runsPixelOntoPixel = [&](const std::string& file) {
    const Outcomes o = RunBoth(file, dir);
    ASSERT_EQ(o.kvralign.status, 0) << o.kvralign.err;
    EXPECT_EQ(o.regOption.status, 0) << o.regOption.err;
    kvrImageDataT<short> source;
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&source, file));
    float m[16];
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(dir.File("result.AFF"), m));
    kvrtest::ExpectPixelOntoPixel(target, source, m);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const bool first = c.n[0] == 3;
    const std::string file = dir.File(c.file);
    ASSERT_TRUE(WriteNifti(file, c.n, c.pixdim, c.datatype, Stacked(slice, 3, c.datatype == DT_UINT8, first),
                           c.placement, c.sliceDim));
    if (c.said[0] == '\0') {
      runsPixelOntoPixel(file);
      continue;
    }
    const Outcomes refused = RunBoth(file, dir);
    ASSERT_EQ(refused.kvralign.status, 1) << refused.kvralign.err;
    EXPECT_NE(refused.regOption.status, 0) << refused.regOption.err;
    const std::string& err = refused.kvralign.err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_NE(refused.regOption.err.find(c.said), std::string::npos) << refused.regOption.err;
    const std::size_t from = err.find("python3 -c \"");
    ASSERT_NE(from, std::string::npos) << err;
    const std::size_t end = err.find("\"", from + 12);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string line = std::string(KVR_PYTHON) + err.substr(from + 7, end + 1 - from - 7);
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    const std::string placed = dir.File(std::string(c.file).substr(0, std::string(c.file).size() - 4) + "_placed.nii.gz");
    ASSERT_TRUE(Exists(placed)) << line;
    runsPixelOntoPixel(placed);
  }
}
