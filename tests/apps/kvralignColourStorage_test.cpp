// A colour picture however a converter stores it (its channels as frames of
// one slice, N x M x 1 x 3 or 4; NIfTI-1 colour pixels; an Analyze pair of
// channels or of colour pixels; a GIPL file that cannot tell channels from
// slices), and an Analyze or GIPL thin slab (Analyze: of 3 or 8 slices,
// which nibabel's placement mirrored against the slice, 72 px off with
// status 0), beside the README's slices in either role: kvralign and the generic front end refuse it naming colour
// (or either) with a line that makes it one value a pixel (or a slab), and
// each line, run as printed, leads to a file both take pixel onto pixel. A
// colour picture given as an extra pair's image or as a mask of a slice is
// refused naming colour, with its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::Exists;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::string kTarget = std::string(KVR_SOURCE_DIR) + "/examples/brain2d/t1_border20.nii.gz";
const std::string kSource = std::string(KVR_SOURCE_DIR) + "/examples/brain2d/pd_r10x13y17.nii.gz";

// The files, from the README source (and, for the target rows, the README
// target): written by nibabel as converters write them, and GIPL files of
// no orientation matrix written by hand (big-endian, 16-bit).
const char* const kMake = R"PY(
import struct, sys, numpy as np, nibabel as nib
out = sys.argv[1] if len(sys.argv) > 1 else '.'
def grey(path):
    return np.asanyarray(nib.load(path).dataobj)[:, :, 0].astype(np.float64)
def gipl(path, d, typ):
    d = d.astype({15: '>i2', 16: '>u2'}[typ]); h = bytearray(256)
    struct.pack_into('>4H', h, 0, *(list(d.shape) + [1])); struct.pack_into('>H', h, 8, typ)
    struct.pack_into('>4f', h, 10, 1, 1, 1, 1); struct.pack_into('>I', h, 252, 719555000)
    open(path, 'wb').write(bytes(h) + d.ravel(order='F').tobytes())
for role, src in (('s', SOURCE), ('t', TARGET)):
    d = grey(src); d8 = np.uint8(np.round(d / d.max() * 255)); rgb = np.stack([d8] * 3, -1)
    rgba = np.concatenate([rgb, np.full(d8.shape + (1,), 255, np.uint8)], -1)
    nib.save(nib.Nifti1Image(rgb[:, :, None, :], None), out + '/%s_frames.nii.gz' % role)
    nib.save(nib.Nifti1Image(rgba[:, :, None, :], np.eye(4)), out + '/%s_frames_rgba.nii.gz' % role)
    r24 = np.zeros(d8.shape + (1,), [('R', 'u1'), ('G', 'u1'), ('B', 'u1')])
    for c in 'RGB': r24[c] = d8[:, :, None]
    nib.save(nib.Nifti1Image(r24, None), out + '/%s_rgb24.nii.gz' % role)
    nib.save(nib.AnalyzeImage(r24, None), out + '/%s_rgb24_analyze.hdr' % role)
    nib.save(nib.AnalyzeImage(rgb, None), out + '/%s_colour_analyze.hdr' % role)
    nib.save(nib.AnalyzeImage(np.stack([np.int16(d)] * 3, -1), np.diag([1, 1, 3, 1])), out + '/%s_slab_analyze.hdr' % role)
    nib.save(nib.AnalyzeImage(np.stack([np.int16(d)] * 8, -1), np.diag([1, 1, 2, 1])), out + '/%s_slab8_analyze.hdr' % role)
    gipl(out + '/%s_four.gipl' % role, np.stack([d] * 4, -1), 15)
    gipl(out + '/%s_three_u16.gipl' % role, np.stack([d] * 3, -1), 16)
)PY";

struct Row {
  const char* file;  // "s_..." beside the README target, "t_..." beside the README source
  const char* said;  // in the first refusal
  const char* pick;  // the line followed where a refusal gives two: "_grey" or "_slab"
};

const Row kRows[] = {
    {"s_frames.nii.gz", "a colour picture (3 values a pixel along its fourth axis", "_grey"},
    {"t_frames_rgba.nii.gz", "a colour picture (4 values a pixel along its fourth axis, as an RGBA array", "_grey"},
    {"s_rgb24.nii.gz", "holds colour pixels (RGB24, datatype 128: 3 values a pixel)", "_grey"},
    {"t_rgb24_analyze.hdr", "holds colour pixels (RGB24, datatype 128: 3 values a pixel)", "_grey"},
    {"s_colour_analyze.hdr", "221 x 257 x 3 voxels, a thin slab's slices (or a colour picture's channels)", "_grey"},
    {"t_slab_analyze.hdr", "221 x 257 x 3 voxels, a thin slab's slices (or a colour picture's channels)", "_slab"},
    {"s_slab8_analyze.hdr", "221 x 257 x 8 voxels, a thin slab's slices (or a colour picture's channels)", "_slab"},
    {"s_four.gipl", "its file does not tell which", "_grey"},
    {"t_four.gipl", "its file does not tell which", "_slab"},
    {"s_three_u16.gipl", "its file does not tell which", "_slab"},
};

// The python3 line of `err` that writes a file whose name holds `pick`
// (else its first, past the line for a file beside a volume converted from
// Analyze), and the file it writes; "" when it gives none.
std::string LineOf(const std::string& err, const std::string& pick, std::string& written) {
  std::string first, firstWritten;
  for (std::size_t from = err.find("python3 -c \""); from != std::string::npos;
       from = err.find("python3 -c \"", from + 1)) {
    if (err.rfind("as the volume's: ", from) + 17 == from) continue;
    const std::size_t end = err.find("\"", from + 12);
    if (end == std::string::npos) break;
    const std::string line = err.substr(from + 7, end + 1 - from - 7);  // -c "..."
    const std::size_t save = line.rfind("nib.save(");
    const std::size_t open = line.find('\'', save), close = line.find('\'', open + 1);
    if (save == std::string::npos || close == std::string::npos) continue;
    const std::string out = line.substr(open + 1, close - open - 1);
    if (first.empty()) {
      first = line;
      firstWritten = out;
    }
    if (out.find(pick) != std::string::npos) {
      written = out;
      return line;
    }
  }
  written = firstWritten;
  return first;
}

// One row: refused as said, each line followed as printed (at most two),
// then the file written taken pixel onto pixel by both front ends (the
// identity start lays each target pixel on the source pixel of the same
// index).
void FollowRow(const Row& row, const ScratchDir& dir) {
  const bool target = row.file[0] == 't';
  std::string file = dir.File(row.file);
  const auto args = [&](const std::string& f, const std::string& out) {
    return std::vector<std::string>{"-target", target ? f : kTarget, "-source", target ? kSource : f, "-o",
                                    dir.File(out), "-pre", "1", "-Reg", "0", "-notsaveimage"};
  };
  int steps = 0;
  for (; steps < 3; ++steps) {
    std::remove(dir.File("result.AFF").c_str());
    const RunResult r = RunKvralign(args(file, "result"), dir.path());
    std::vector<std::string> a = args(file, "option");
    a.insert(a.begin(), "-aff");
    const regtest::Outcome o = regtest::RunRegOption(a, true);
    if (r.status == 0) {
      EXPECT_EQ(o.status, 0) << o.err;
      break;
    }
    EXPECT_NE(o.status, 0) << file;
    EXPECT_FALSE(Exists(dir.File("result.AFF")));
    if (steps == 0) {
      EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
      EXPECT_NE(o.err.find(row.said), std::string::npos) << o.err;
    }
    std::string written;
    const std::string line = LineOf(r.err, row.pick, written);
    ASSERT_FALSE(line.empty()) << r.err;
    const std::string command = std::string(KVR_PYTHON) + " " + line;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(Exists(written)) << command;
    file = written;
  }
  ASSERT_GT(steps, 0);
  ASSERT_LT(steps, 3) << file;
  kvrImageDataT<short> t, s;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&t, target ? file : kTarget));
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&s, target ? kSource : file));
  float m[16];
  ASSERT_TRUE(kvrtest::ReadWrittenMatrix(dir.File("result.AFF"), m));
  kvrtest::ExpectPixelOntoPixel(t, s, m);
}

}  // namespace

TEST(KvralignColourStorage, EachStorageIsNamedAndItsLinesLeadToAFileTakenPixelOntoPixel) {
  ScratchDir dir;
  bool ok = false;
  std::string make = kMake;
  make.replace(make.find("SOURCE"), 6, "'" + kSource + "'");
  make.replace(make.find("TARGET"), 6, "'" + kTarget + "'");
  make.replace(make.find("'.'"), 3, "'" + dir.path() + "'");
  const std::string made = kvrtest::RunPython(dir.path(), make, ok);
  ASSERT_TRUE(ok) << made;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    FollowRow(row, dir);
  }
}

// A colour picture as an extra pair's source (before: taken as a volume of
// three slices beside the slices, status 0, the README -mimg line 23 px off
// at weight 20) or as a mask stored N x M x 1 x 3 (before: "a series", no
// colour named), in both front ends: refused naming colour, with the line
// that makes it one value a pixel.
TEST(KvralignColourStorage, AColourExtraImageOrMaskIsRefusedNamingColour) {
  ScratchDir dir;
  bool ok = false;
  const std::string made = kvrtest::RunPython(
      dir.path(),
      "import numpy as np, nibabel as nib\n"
      "d = np.asanyarray(nib.load('" + kSource + "').dataobj)[:, :, 0].astype(float)\n"
      "rgb = np.stack([np.uint8(np.round(d / d.max() * 255))] * 3, -1)\n"
      "nib.save(nib.Nifti1Image(rgb, None), '" + dir.File("colour.nii.gz") + "')\n"
      "m = np.asanyarray(nib.load('" + std::string(KVR_SOURCE_DIR) + "/examples/brain2d/mask_border20.nii.gz').dataobj)\n"
      "nib.save(nib.Nifti1Image(np.uint8(np.stack([m[:, :, :1]] * 3, -1)), None), '" + dir.File("mask_frames.nii.gz") + "')\n",
      ok);
  ASSERT_TRUE(ok) << made;
  const std::vector<std::vector<std::string>> lines = {
      {"-mimg", "1", kTarget, dir.File("colour.nii.gz"), "20"},
      {"-maskt", dir.File("mask_frames.nii.gz")},
  };
  for (const std::vector<std::string>& extra : lines) {
    SCOPED_TRACE(extra[0]);
    std::vector<std::string> args = {"-target", kTarget, "-source", kSource, "-o", dir.File("result"), "-Reg", "0",
                                     "-notsaveimage"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunKvralign(args, dir.path());
    args.insert(args.begin(), "-aff");
    const regtest::Outcome o = regtest::RunRegOption(args, true);
    for (const std::string& err : {r.err, o.err}) {
      EXPECT_NE(err.find("a colour picture ("), std::string::npos) << err;
      EXPECT_NE(err.find("_grey.nii.gz')\""), std::string::npos) << err;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_NE(o.status, 0);
  }
}
