// kvralign end to end on real image pairs with known maps: the command lines
// of the README as written, the main option variants, and pre-alignment from each
// transformation file form. Accuracy is measured independently (nibabel) as the
// mean distance between where the true and the recovered map send the target's
// foreground voxels.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrPlacedSlicePair.h"
#include "kvrReadmeCommands.h"
#include "kvrWrittenMatrix.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"

using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::MeanDistance;
using kvralign_test::RunChecker;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::string kT1Slice = Data("brain2d/t1_border20.nii.gz");
const std::string kPdSlice = Data("brain2d/pd_border20.nii.gz");
const std::string kPdMoved = Data("brain2d/pd_r10x13y17.nii.gz");
const std::string kSliceMask = Data("brain2d/mask_border20.nii.gz");
const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");

// The README's recommended schedules (its command lines after the images and
// "-o"), read from the README itself: the schedules every run below uses are
// the ones it shows.
const std::vector<std::string> kSliceSchedule = kvrtest::ReadmeSchedule("examples/brain2d");
const std::vector<std::string> kHeadSchedule = kvrtest::ReadmeSchedule("examples/head3d");

// The known map of the slices: a target voxel (i, j) lies at source voxel
// R (i - 110, j - 128) + (110, 128) + (13.094, 15.922), R a rotation by 10 degrees.
std::vector<std::string> SliceTruth(const std::string& target) {
  return {target, "voxel2d", kPdMoved, "10", "110", "128", "13.094", "15.922"};
}

double SliceError(const std::string& result, const std::string& target = kT1Slice) {
  std::vector<std::string> args{"accuracy", target, result};
  std::vector<std::string> truth = SliceTruth(target);
  args.insert(args.end(), truth.begin() + 1, truth.end());
  std::string raw;
  const double d = MeanDistance(args, &raw);
  EXPECT_LT(d, 1e8) << raw;
  return d;
}

double HeadError(const std::string& result) {
  std::string raw;
  const double d = MeanDistance({"accuracy", kHead, result, "world", kHeadTruth}, &raw);
  EXPECT_LT(d, 1e8) << raw;
  return d;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every command line of the README runs as written, in the README's order (a
// line may start from an earlier line's result), from a folder holding `out/`
// and with `examples/` the clone's. Each exits with 0; a line that registers an
// example pair (the moved head onto the head, the moved proton-density slice
// onto a fixed slice) writes a map within `limit` of the known one, and its
// result image (unless -notsaveimage) lies on the target's grid.
TEST(KvralignRegistration, ReadmeCommandLinesRunAsWritten) {
  const std::vector<std::vector<std::string>> lines = kvrtest::ReadmeCommandLines();
  ASSERT_FALSE(kHeadSchedule.empty()) << "no README line `kvralign -target examples/head3d...`";
  ASSERT_FALSE(kSliceSchedule.empty()) << "no README line `kvralign -target examples/brain2d...`";
  ScratchDir dir;
  ASSERT_EQ(std::system(("mkdir -p '" + dir.File("out") + "'").c_str()), 0);
  const std::string examples = std::string(KVR_SOURCE_DIR) + "/";
  int known = 0;
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    std::vector<std::string> args(line.begin() + 1, line.end());
    std::string target, source, out;
    bool image = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].rfind("examples/", 0) == 0) args[i] = examples + args[i];
      if (i > 0 && args[i - 1] == "-target") target = args[i];
      if (i > 0 && args[i - 1] == "-source") source = args[i];
      if (i > 0 && args[i - 1] == "-o") out = dir.File(args[i]);
      if (args[i] == "-notsaveimage") image = false;
    }
    const RunResult r = RunKvralign(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(out.empty()) << "a README line without -o";
    const bool plain = out.size() > 4 && out.compare(out.size() - 4, 4, ".mat") == 0;
    const std::string map = plain ? out : out + ".AFF";
    ASSERT_TRUE(Exists(map));
    const bool head = source == examples + "examples/head3d/t1_moved.nii.gz";
    const bool slice = source == examples + "examples/brain2d/pd_r10x13y17.nii.gz";
    if (head) {
      EXPECT_LT(HeadError(map), 0.3);
    }
    if (slice) {
      EXPECT_LT(SliceError(map, target), 0.5);
    }
    known += head || slice;
    if (image) {
      EXPECT_EQ(RunChecker({"grid", target, out + ".nii.gz"}), "ok\n");
    }
  }
  EXPECT_GE(known, 2) << "the README's example pairs were not run";
}

// Measures whose analytic gradient is blind to the change of the similarity
// register all the same: plain-histogram mutual information on the head pair
// (11.6 mm off at the start; finite differences of the similarity; 0.55 mm
// when the metric's own derivative was taken), and images of few intensity
// levels, each against itself with the source's header moved (nibabel writes
// them, so the true map is that move): a binary mask of the head, the head as
// floats in 0..1 (which the 16-bit store rounds to 0 and 1) and the head as
// six labels. A mask registers the same whatever values and type store its
// two levels (0/1 as uint8, int16 or float, 0/255, 0/1000, 20000/20001): a
// whole-voxel shift of 2 mm with 16 bins, and shifts of 2 and 1 voxels
// (4 mm along x, 2 mm along z) with the recommended schedule, each land
// within a tenth of a mm (with the levels binned as the values fall, 0/255
// ended 1.6 mm off the 2 mm shift, 20000/20001 1.9 mm, and 1.3 mm off the
// larger shift). With the default command line (one unsmoothed level) the
// labels stop short, 1.1 mm off the 2 mm shift, and the binary masks, whose
// similarity over 64 bins barely sees where their edges lie between the
// sampling points, only leave the start. Every run without a smoothed level
// says so for its images of few levels.
struct BlindCase {
  const char* name;
  // The head pair itself ("head"), or the head as `kind` (mask: 0/1 int16,
  // float: 0..1 float, labels: six labels, u8: 0/1 uint8, f32: 0/1 float,
  // m255: 0/255 uint8, m1000: 0/1000 int16, m20000: 20000/20001 uint16)
  // against itself with the source's header moved by `shift` mm along x and
  // z.
  const char* kind;
  double shift[2];
  std::vector<std::string> options;
  double start, limit;  // error (mm) at the start and the most allowed after
  bool fewLevelsWarned;  // the few-intensity-levels warning for target and source
};

void PrintTo(const BlindCase& c, std::ostream* os) { *os << c.name; }

class KvralignBlindGradientTest : public ::testing::TestWithParam<BlindCase> {};

TEST_P(KvralignBlindGradientTest, StillRegisters) {
  const BlindCase& c = GetParam();
  ScratchDir dir;
  std::string target = kHead, source = kHeadMoved, truth = kHeadTruth;
  const std::string mask = dir.File("mask.nii.gz");
  char move[128];
  std::snprintf(move, sizeof(move), "b[0, 3] += %g; b[2, 3] += %g; t[0, 3] = %g; t[2, 3] = %g", c.shift[0],
                c.shift[1], c.shift[0], c.shift[1]);
  if (std::string(c.kind) != "head") {
    target = dir.File("t.nii.gz");
    source = dir.File("s.nii.gz");
    truth = dir.File("truth.txt");
  }
  const std::string make =
      std::string(KVR_PYTHON) + " -c \"import nibabel as nib, numpy as np; "
      "i = nib.load('" + kHead + "'); d = np.asarray(i.dataobj); b = i.affine.copy(); t = np.eye(4); " + move +
      "; m = d > 40; nib.save(nib.Nifti1Image(m.astype(np.int16), i.affine), '" + mask + "'); "
      "pairs = {'mask': m.astype(np.int16), 'float': (d / 255.0).astype(np.float32), "
      "'labels': np.digitize(d, [20, 60, 100, 140, 180]).astype(np.int16), 'u8': m.astype(np.uint8), "
      "'f32': m.astype(np.float32), 'm255': (m * 255).astype(np.uint8), 'm1000': (m * 1000).astype(np.int16), "
      "'m20000': (m + 20000).astype(np.uint16)}; k = '" + c.kind + "'; "
      "k in pairs and (nib.save(nib.Nifti1Image(pairs[k], i.affine), '" + target + "'), "
      "nib.save(nib.Nifti1Image(pairs[k], b), '" + source + "'), np.savetxt('" + truth + "', t))\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string stem = dir.File("r");
  const RunResult r = RunKvralign(Concat({"-target", target, "-source", source, "-o", stem}, c.options), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* role : {"target", "source"}) {
    const std::string warning = std::string("warning: the ") + role + " image ";
    const std::size_t at = r.err.find(warning);
    EXPECT_EQ(at != std::string::npos &&
                  r.err.find(" intensity levels only: without a smoothed level", at) != std::string::npos,
              c.fewLevelsWarned)
        << role << "\n" << r.err;
  }
  // Errors over the voxels of the mask, whatever values the target holds.
  std::string raw;
  const double error = MeanDistance({"accuracy", mask, stem + ".AFF", "world", truth}, &raw);
  EXPECT_LT(error, c.limit) << raw << " (" << c.start << " mm at the start)";
}

const std::vector<std::string> kBins16{"-MI", "1", "2", "16"};

INSTANTIATE_TEST_SUITE_P(
    BlindGradients, KvralignBlindGradientTest,
    ::testing::ValuesIn(std::vector<BlindCase>{
        BlindCase{"plain_histogram", "head", {0, 0}, Concat(kHeadSchedule, {"-MI", "2", "2", "64"}), 11.5, 0.1, false},
        BlindCase{"binary_masks_schedule", "mask", {2, 0}, kHeadSchedule, 2.0, 0.1, false},
        BlindCase{"floats_0_1_schedule", "float", {2, 0}, kHeadSchedule, 2.0, 0.1, false},
        BlindCase{"six_labels_defaults", "labels", {2, 0}, {}, 2.0, 1.5, true},
        // Over 64 bins the masks' similarity has local optima a voxel apart:
        // the unsmoothed default level moves, stops short, and says why.
        BlindCase{"binary_masks_defaults", "mask", {2, 0}, {}, 2.0, 1.85, true},
        BlindCase{"masks_0_1_uint8_16_bins", "u8", {2, 0}, kBins16, 2.0, 0.15, true},
        BlindCase{"masks_0_1_float_16_bins", "f32", {2, 0}, kBins16, 2.0, 0.15, true},
        BlindCase{"masks_0_255_16_bins", "m255", {2, 0}, kBins16, 2.0, 0.15, true},
        BlindCase{"masks_0_1000_16_bins", "m1000", {2, 0}, kBins16, 2.0, 0.15, true},
        BlindCase{"masks_20000_20001_16_bins", "m20000", {2, 0}, kBins16, 2.0, 0.15, true},
        BlindCase{"masks_0_1_uint8_2_1_voxels_schedule", "u8", {4, 2}, kHeadSchedule, 4.5, 0.1, false},
        BlindCase{"masks_0_1_float_2_1_voxels_schedule", "f32", {4, 2}, kHeadSchedule, 4.5, 0.1, false},
        BlindCase{"masks_0_255_2_1_voxels_schedule", "m255", {4, 2}, kHeadSchedule, 4.5, 0.1, false},
        BlindCase{"masks_0_1000_2_1_voxels_schedule", "m1000", {4, 2}, kHeadSchedule, 4.5, 0.1, false},
        BlindCase{"masks_20000_20001_2_1_voxels_schedule", "m20000", {4, 2}, kHeadSchedule, 4.5, 0.1, false}}),
    [](const ::testing::TestParamInfo<BlindCase>& info) { return std::string(info.param.name); });

// The example head pair stored as float32 in 0..1 and as unsigned 16-bit in
// 0..65535 (nibabel writes them): the 16-bit store holds such values through
// a rescale, so nothing is clipped or rounded away (no warning), and with the
// recommended schedule each ends within a tenth of a mm of the same pair
// stored as int16 (the floats 0.02 mm off as the int16 pair, the uint16 pair,
// quantised otherwise into the histogram's bins, 0.10 against 0.03 mm; the
// floats ended 3.1 mm off when the store rounded them). The source resampled onto itself (-Reg 0) reads back
// in nibabel in the source's units, within half a step of its rescale.
TEST(KvralignRegistration, ValuesBeyondWholeNumbersRegisterAsTheirInt16Copy) {
  ScratchDir dir;
  const std::string make =
      std::string(KVR_PYTHON) + " -c \"import nibabel as nib, numpy as np; "
      "t = nib.load('" + kHead + "'); s = nib.load('" + kHeadMoved + "'); "
      "forms = {'float': lambda d: (d / 255.0).astype(np.float32), "
      "'uint16': lambda d: (d.astype(np.int64) * 257).astype(np.uint16)}; "
      "[(nib.save(nib.Nifti1Image(f(np.asarray(t.dataobj)), t.affine), '" + dir.path() + "/' + k + '_t.nii.gz'), "
      "nib.save(nib.Nifti1Image(f(np.asarray(s.dataobj)), s.affine), '" + dir.path() + "/' + k + '_s.nii.gz')) "
      "for k, f in forms.items()]\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    const char* name;
    std::string target, source;
  };
  const Case cases[] = {
      {"int16", kHead, kHeadMoved},
      {"float 0..1", dir.File("float_t.nii.gz"), dir.File("float_s.nii.gz")},
      {"uint16 0..65535", dir.File("uint16_t.nii.gz"), dir.File("uint16_s.nii.gz")},
  };
  double int16Error = -1;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = dir.File("r" + std::to_string(run));
    const RunResult r =
        RunKvralign(Concat({"-target", c.target, "-source", c.source, "-o", stem}, kHeadSchedule), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning: "), std::string::npos) << r.err;
    const double error = HeadError(stem + ".AFF");
    if (int16Error < 0)
      int16Error = error;
    else
      EXPECT_LE(error, int16Error + 0.1) << "int16: " << int16Error << " mm";

    // The source resampled onto itself, read by nibabel, against the file.
    const std::string self = dir.File("self" + std::to_string(run++));
    const RunResult again =
        RunKvralign({"-target", c.source, "-source", c.source, "-Reg", "0", "-o", self}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string measure =
        std::string(KVR_PYTHON) + " -c \"import nibabel as nib, numpy as np; "
        "a = nib.load('" + self + ".nii.gz'); b = nib.load('" + c.source + "'); "
        "d = np.abs(a.get_fdata() - b.get_fdata()).max(); "
        "slope = float(a.dataobj.slope); "
        "open('" + self + ".txt', 'w').write('%.9g %.9g %.9g' % (d, slope, b.get_fdata().max()))\"";
    ASSERT_EQ(std::system(measure.c_str()), 0);
    double largest = -1, slope = 0, top = 0;
    ASSERT_EQ(std::sscanf(kvralign_test::ReadFile(self + ".txt").c_str(), "%lf %lf %lf", &largest, &slope, &top), 3);
    if (run == 1) {
      EXPECT_EQ(largest, 0.0);  // whole numbers, held as they are
      EXPECT_EQ(slope, 1.0);
    } else {
      EXPECT_LE(largest, slope / 2 * (1 + 1e-5)) << "slope " << slope;
      EXPECT_LE(slope, top / 16000) << "the rescale spans the source's values";
    }
  }
}

// The example slices stored with their lengths in micrometres (1000 um
// pixels, their placement alike) are the slices in mm: the README's 2-D line
// ends on the same pixels and the same map, said once for each file, and the
// result is written in mm, as nibabel reads it.
TEST(KvralignRegistration, SlicesStoredInMicrometresEndOnTheSamePixels) {
  ScratchDir dir;
  const std::string make =
      std::string(KVR_PYTHON) + " -c \"import nibabel as nib, numpy as np\n"
      "for name, out in (('" + kT1Slice + "', 't'), ('" + kPdMoved + "', 's')):\n"
      "    i = nib.load(name); a = i.affine.copy(); a[:3] *= 1000\n"
      "    n = nib.Nifti1Image(np.asarray(i.dataobj), a); n.set_qform(a, 1); n.set_sform(a, 1)\n"
      "    n.header.set_xyzt_units('micron'); n.to_filename('" + dir.path() + "/' + out + '_um.nii.gz')\n\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const RunResult mm =
      RunKvralign(Concat({"-target", kT1Slice, "-source", kPdMoved, "-o", dir.File("mm")}, kSliceSchedule), dir.path());
  ASSERT_EQ(mm.status, 0) << mm.err;
  const std::string target = dir.File("t_um.nii.gz"), source = dir.File("s_um.nii.gz");
  const RunResult um =
      RunKvralign(Concat({"-target", target, "-source", source, "-o", dir.File("um")}, kSliceSchedule), dir.path());
  ASSERT_EQ(um.status, 0) << um.err;
  for (const std::string& file : {target, source}) {
    const std::string line = "warning: " + file + ": its lengths are in micrometres (xyzt_units 3)";
    EXPECT_EQ(um.err.find(line), um.err.rfind(line)) << um.err;
    EXPECT_NE(um.err.find(line), std::string::npos) << um.err;
  }
  EXPECT_LT(SliceError(dir.File("um.AFF")), 0.1);
  EXPECT_EQ(kvralign_test::ReadFile(dir.File("um.AFF")), kvralign_test::ReadFile(dir.File("mm.AFF")));
  kvrImageDataT<short> a, b;
  ASSERT_TRUE(kvr::OpenImageSafe(&a, dir.File("mm.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&b, dir.File("um.nii.gz")));
  ASSERT_EQ(a.GetNumberOfPixels(), b.GetNumberOfPixels());
  EXPECT_TRUE(std::equal(a.GetImageData(), a.GetImageData() + a.GetNumberOfPixels(), b.GetImageData()));
  const std::string measure =
      std::string(KVR_PYTHON) + " -c \"import nibabel as nib, numpy as np; "
      "a = nib.load('" + dir.File("mm.nii.gz") + "'); b = nib.load('" + dir.File("um.nii.gz") + "'); "
      "open('" + dir.File("um.txt") + "', 'w').write('%s %d' % (b.header.get_xyzt_units()[0], "
      "int(np.allclose(a.affine, b.affine, atol=1e-6))))\"";
  ASSERT_EQ(std::system(measure.c_str()), 0);
  EXPECT_EQ(kvralign_test::ReadFile(dir.File("um.txt")), "mm 1");
}

// The example pairs registered at 1, 2 and 8 threads (OMP_NUM_THREADS) give
// the same transformation and image files, byte for byte.
TEST(KvralignRegistration, ExamplePairsGiveTheSameFilesAtEveryThreadCount) {
  struct Pair {
    std::string target, source;
    const std::vector<std::string>* schedule;
  };
  for (const Pair& p : {Pair{kT1Slice, kPdMoved, &kSliceSchedule}, Pair{kHead, kHeadMoved, &kHeadSchedule}}) {
    ScratchDir dir;
    std::string files[2];
    for (const char* threads : {"1", "2", "8"}) {
      setenv("OMP_NUM_THREADS", threads, 1);
      const std::string stem = dir.File(std::string("t") + threads);
      const RunResult r = RunKvralign(Concat({"-target", p.target, "-source", p.source, "-o", stem}, *p.schedule),
                                      dir.path());
      unsetenv("OMP_NUM_THREADS");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string got[2] = {kvralign_test::ReadFile(stem + ".AFF"), kvralign_test::ReadFile(stem + ".nii.gz")};
      ASSERT_FALSE(got[0].empty());
      ASSERT_FALSE(got[1].empty());
      for (int f = 0; f < 2; ++f) {
        if (files[f].empty()) files[f] = got[f];
        EXPECT_TRUE(got[f] == files[f]) << p.target << ": file " << f << " differs at " << threads << " threads";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The same registration wherever the pair sits in the world
// ---------------------------------------------------------------------------

// The iterations of each level in the output of "-v 1".
std::vector<int> IterationsPerLevel(const std::string& out) {
  std::vector<int> levels;
  for (size_t at = out.find("*** Registration "); at != std::string::npos;) {
    const size_t next = out.find("*** Registration ", at + 1);
    const std::string level = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    int n = 0;
    for (size_t k = level.find("Optimisation Step:"); k != std::string::npos;
         k = level.find("Optimisation Step:", k + 1))
      ++n;
    levels.push_back(n);
    at = next;
  }
  return levels;
}

// The result image is written with the target's geometry to the last bit,
// as the target read and written again gives it (reference.nii.gz): the
// images moved or turned for the run are given back exactly as they were read.
void ExpectTheTargetsHeader(const ScratchDir& dir, const std::string& target, const std::string& result) {
  kvrImageDataT<short> read;
  ASSERT_TRUE(kvr::OpenImageSafe(&read, target));
  const std::string reference = dir.File("reference.nii.gz");
  ASSERT_TRUE(kvr::SaveImage(&read, KVR_TYPE_SHORT, reference));
  EXPECT_EQ(RunChecker({"header", reference, result}), "ok\n");
}

// The mean difference, over the target's head (pixels above a tenth of its
// largest), between the image in `result` and `expected` (of one grid), as a
// fraction of the mean of `expected` there; -1 when the result cannot be read
// or lies on another grid.
double RelativeDifferenceOverHead(const std::string& result, const kvrImageDataT<short>& expected,
                                  const kvrImageDataT<short>& target) {
  kvrImageDataT<short> read;
  if (!kvr::OpenImageSafe(&read, result)) return -1.0;
  const int* n = target.GetImageSize();
  for (int a = 0; a < 4; ++a)
    if (read.GetImageSize()[a] != n[a] || expected.GetImageSize()[a] != n[a]) return -1.0;
  const short threshold = static_cast<short>(target.GetPixelGreyscaleMax() / 10);
  double difference = 0.0, sum = 0.0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        if (target.GetPixelGreyscale(x, y, z) <= threshold) continue;
        const double want = expected.GetImageInfo()->PixelToValue(expected.GetPixelGreyscale(x, y, z));
        difference += std::fabs(read.GetImageInfo()->PixelToValue(read.GetPixelGreyscale(x, y, z)) - want);
        sum += want;
      }
  return sum > 0.0 ? difference / sum : -1.0;
}

// The head moved by a known map (kvrPlacedHeadPair.h), registered with the
// README's 3-D schedule, ends alike wherever the pair sits: centred, as
// stored (242 mm from the origin), 1000 and 3000 mm along z, and off-axis;
// the resampled source is written on the target's grid at each placement.
class KvralignPlacementTest : public ::testing::TestWithParam<kvrtest::KnownHeadMap> {};

TEST_P(KvralignPlacementTest, EndsAlikeWhereverThePairSits) {
  kvrtest::ExpectAlikeAtEveryPlacement(GetParam(), [](const kvrtest::PlacedHeadPair& pair, kvrtest::PlacedRun& run) {
    ScratchDir dir;
    if (!kvrtest::PlacedHeadPairs::Save(pair, dir.path())) return false;
    const std::string target = dir.File("target.nii.gz");
    const RunResult r = RunKvralign(
        Concat({"-target", target, "-source", dir.File("source.nii.gz"), "-o", dir.File("result"), "-v", "1"},
               kHeadSchedule),
        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunChecker({"grid", target, dir.File("result.nii.gz")}), "ok\n");
    ExpectTheTargetsHeader(dir, target, dir.File("result.nii.gz"));
    kvrTransformBase* found = nullptr;
    if (r.status != 0 || !kvr::ReadTransformFromFile(found, dir.File("result.AFF"))) return false;
    std::unique_ptr<kvrTransformBase> owned(found);
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(found);
    if (affine == nullptr) return false;
    run.error = kvrtest::MeanDistanceOverHead(pair, affine->GetMatrixPointer());
    run.iterations = IterationsPerLevel(r.out);
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(KnownMaps, KvralignPlacementTest,
                         ::testing::Values(kvrtest::kRigidHeadMap, kvrtest::kAffineHeadMap),
                         [](const ::testing::TestParamInfo<kvrtest::KnownHeadMap>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A slice registers in its own plane, however it lies in the world
// ---------------------------------------------------------------------------

// The T1 slice and the proton-density slice moved by a known in-plane map
// (kvrPlacedSlicePair.h), both headers turned: axial, turned about the
// slice's normal, tilted by 5 and 25 degrees, coronal (about the slice's
// centre and about the world origin), sagittal, oblique, and oblique 1000 mm
// away, and slices stored with their single voxel along x or y (as cut
// across a volume). The README's 2-D schedule ends alike in every plane, and
// the result image lies on the target's grid as stored, exactly, holding the
// proton-density slice where it lay before it was moved.
// One run of the README's 2-D schedule on a placed pair: status 0, the
// result on the target's grid as stored (nibabel, and the header as a read
// and write of the target gives it), holding the proton-density slice where
// it lay before it was moved; the warning that the planes are taken as one
// exactly where the planes differ by more than a degree or the slice
// thickness. The matrix found goes to `found`.
bool RunPlacedSlicePair(const kvrtest::PlacedSlicePair& pair, float* found) {
  ScratchDir dir;
  if (!kvrtest::PlacedSlicePairs::Save(pair, dir.path())) return false;
  const std::string target = dir.File("target.nii.gz");
  const RunResult r = RunKvralign(
      Concat({"-target", target, "-source", dir.File("source.nii.gz"), "-o", dir.File("result")}, kSliceSchedule),
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return false;
  EXPECT_EQ(r.err.find("as if their planes coincided") != std::string::npos, kvrtest::PlanesWarned(*pair.where))
      << pair.where->name << ": " << r.err;
  EXPECT_EQ(RunChecker({"grid", target, dir.File("result.nii.gz")}), "ok\n");
  ExpectTheTargetsHeader(dir, target, dir.File("result.nii.gz"));
  const double difference = RelativeDifferenceOverHead(dir.File("result.nii.gz"), pair.aligned, pair.target);
  EXPECT_GE(difference, 0.0) << pair.where->name;
  EXPECT_LT(difference, 0.05) << pair.where->name;
  kvrTransformBase* read = nullptr;
  if (!kvr::ReadTransformFromFile(read, dir.File("result.AFF"))) return false;
  std::unique_ptr<kvrTransformBase> owned(read);
  const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
  if (affine == nullptr) return false;
  std::copy(affine->GetMatrixPointer(), affine->GetMatrixPointer() + 16, found);
  return true;
}

// The slice tables' rows, a part (of kvrtest::kSlicePlaneShards) a test.
class KvralignSlicePlaneRows : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Parts, KvralignSlicePlaneRows, ::testing::Range(0, kvrtest::kSlicePlaneShards));

TEST_P(KvralignSlicePlaneRows, EndsAlikeInEveryPlane) {
  ASSERT_FALSE(kSliceSchedule.empty());
  kvrtest::ExpectAlikeInEveryPlane("kvralign", RunPlacedSlicePair, kvrtest::kSlicePlanes, kvrtest::kNumSlicePlanes,
                                   GetParam(), kvrtest::kSlicePlaneShards);
}

// Two slices register between their own planes, however they meet
// (kSlicePlanesMeeting: parallel 0.8 to 40 mm apart, tilted 3 degrees, a
// plain 2-D image in either role beside a coronal slice stored on its side):
// the map carries the distance or the tilt, and each ends as the pair in one
// plane does, its image filled and on the target's grid as stored.
TEST_P(KvralignSlicePlaneRows, TwoSlicesHoweverTheirPlanesMeet) {
  ASSERT_FALSE(kSliceSchedule.empty());
  kvrtest::ExpectAlikeInEveryPlane("kvralign", RunPlacedSlicePair, kvrtest::kSlicePlanesMeeting,
                                   kvrtest::kNumSlicePlanesMeeting, GetParam(), kvrtest::kSlicePlaneShards);
}

// Planes that nearly coincide (the rows of kSlicePlanesMeeting held to
// axial_one_plane and tilted_10_one_plane_1mm: tilted by a header's rounding
// up to a tenth of a degree, about a line through the centre or 100 to 200 mm
// away, moved within half the thickness) without a search (-Reg 0 -pre 1):
// each writes its start as the exact pair does, carried by its tilt or
// offset (within 0.03 mm of it), and its image filled as that pair's is.
// Before, a target point more than 1e-3 mm off the source's slice sampled
// nothing: a source tilted 0.001 degrees more than a target tilted 10 left
// the written image 0 on a third of the head.
TEST(KvralignSlicePlanes, NearlyCoincidentPlanesWithoutASearch) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  struct Written {
    double error = -1.0;
    std::int64_t head = 0, filled = 0;
    kvrImageDataT<short> image;
  };
  std::vector<Written> runs(kvrtest::kNumSlicePlanesMeeting);
  int rows = 0;
  for (int k = 0; k < kvrtest::kNumSlicePlanesMeeting; ++k) {
    const kvrtest::SlicePlane& where = kvrtest::kSlicePlanesMeeting[k];
    const int same = where.reference;
    const std::string exact = kvrtest::kSlicePlanesMeeting[same].name;
    if (exact != "axial_one_plane" && exact != "tilted_10_one_plane_1mm" && exact.find("one_plane_0_0") != 0 &&
        exact.find("_one_plane_0_0") == std::string::npos)
      continue;
    ++rows;
    SCOPED_TRACE(where.name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const RunResult r = RunKvralign({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"), "-o",
                                     dir.File("result"), "-Reg", "0", "-pre", "1"},
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    kvrTransformBase* read = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(read, dir.File("result.AFF")));
    std::unique_ptr<kvrTransformBase> owned(read);
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
    ASSERT_NE(affine, nullptr);
    Written& w = runs[k];
    w.error = kvrtest::MeanDistanceOverSlice(pair, affine->GetMatrixPointer());
    ASSERT_TRUE(kvr::OpenImageSafe(&w.image, dir.File("result.nii.gz")));
    ASSERT_EQ(w.image.GetNumberOfPixels(), pair.target.GetNumberOfPixels());
    const short threshold = static_cast<short>(pair.target.GetPixelGreyscaleMax() / 10);
    for (std::int64_t i = 0; i < pair.target.GetNumberOfPixels(); ++i)
      if (pair.target.GetImageData()[i] > threshold) {
        ++w.head;
        w.filled += w.image.GetImageData()[i] != 0;
      }
    std::printf("-Reg 0 %s: %.4f mm, %.4f of the head filled\n", where.name, w.error,
                static_cast<double>(w.filled) / static_cast<double>(w.head));
    if (same == k) {
      // The start (the identity taken into the plane) is the known map's
      // in-plane part undone: a few mm off, and the head mostly filled.
      EXPECT_GT(w.filled, w.head * 9 / 10);
      continue;
    }
    const Written& e = runs[same];
    ASSERT_GE(e.error, 0.0) << "the exact pair runs first";
    EXPECT_NEAR(w.error, e.error, 0.03) << exact;
    EXPECT_GE(w.filled, e.filled - e.head / 100) << exact;
    // The same values where the exact pair's are.
    std::int64_t differing = 0;
    for (std::int64_t i = 0; i < pair.target.GetNumberOfPixels(); ++i)
      differing += std::abs(w.image.GetImageData()[i] - e.image.GetImageData()[i]) > 2;
    EXPECT_LT(differing, pair.target.GetNumberOfPixels() / 50) << exact;
  }
  EXPECT_GE(rows, 7);
}

// What is said of planes apart before a run (-Reg 0): a slice thickness
// beyond the bound of voxel sizes is named by the reader, with the 1 mm used
// for it, and said once (before,
// a thickness of 1e30 was taken as it was and hid the warning of planes 1e6
// mm apart); planes tilted under a degree that pass further than the
// thickness from the target's centre are said to be tilted, with the line
// the map turns about (before, "lies 4.189 mm from", the words of parallel
// planes). Of slices of two thicknesses the thicker decides, in either role:
// a 1 mm slice 3 mm from a 5 mm one is no warning, 6 mm from it is.
TEST(KvralignSlicePlanes, PlanesApartAreSaidAsTheyAreTaken) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  struct Case {
    const char* name;
    double thickness, apart, tilt, lineAt;
    std::vector<std::string> said, unsaid;
    double sourceThickness = 0.0;  // 0: `thickness`
  };
  const Case cases[] = {
      {"thickness_1e30_and_1e6mm_apart",
       1e30,
       1e6,
       0.0,
       0.0,
       {"target.nii.gz: pixdim[3] is 1e+30, no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used "
        "for it",
        "source.nii.gz: pixdim[3] is 1e+30, no thickness of its single slice (1e-06 to 1e+06 mm): 1 mm is used "
        "for it",
        "lies 1e+06 mm from that of the target"},
       {"warning: the slice thickness of the"}},
      {"tilted_0_8_about_a_line_300mm_away",
       3.0,
       0.0,
       0.8,
       300.0,
       {"is tilted by 0.8 degrees to that of the target", "passes 4.189 mm from the target's centre",
        "about the line where they meet, 300 mm from the target's centre"},
       {" lies ", "slice thickness of the"}},
      {"target_1mm_source_5mm_3mm_apart", 1.0, 3.0, 0.0, 0.0, {}, {"warning: "}, 5.0},
      {"target_5mm_source_1mm_3mm_apart", 5.0, 3.0, 0.0, 0.0, {}, {"warning: "}, 1.0},
      {"target_1mm_source_5mm_6mm_apart",
       1.0,
       6.0,
       0.0,
       0.0,
       {"lies 6 mm from that of the target", "(more than the slice thickness of 5 mm:"},
       {},
       5.0},
      {"target_5mm_source_1mm_6mm_apart",
       5.0,
       6.0,
       0.0,
       0.0,
       {"lies 6 mm from that of the target", "(more than the slice thickness of 5 mm:"},
       {},
       1.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kvrtest::SlicePlane where = kvrtest::kSlicePlanesMeeting[13];
    ASSERT_STREQ(where.name, "axial_one_plane");
    where.thickness = k.thickness;
    where.apart = k.apart;
    where.tilt = k.tilt;
    where.lineAt = k.lineAt;
    where.sourceThickness = k.sourceThickness;
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const RunResult r = RunKvralign({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"),
                                     "-o", dir.File("result"), "-Reg", "0", "-pre", "1"},
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : k.said) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    for (const std::string& line : k.unsaid) EXPECT_EQ(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

// A picture (a plain 2-D image, identity header) made in a slice's pixel
// order registers beside that slice in either role, whatever the slice's
// orientation and storage: taken in the slice's plane in pixel order, with
// no warning drawn from a placement it does not have. Before, beside the
// axial slice stored along -x the header related them (a mirror) and the run
// ended 68 mm off with status 0, warned "lies 131 mm from".
TEST_P(KvralignSlicePlaneRows, PicturesBesideSlices) {
  ASSERT_FALSE(kSliceSchedule.empty());
  kvrtest::ExpectAlikeInEveryPlane("kvralign", RunPlacedSlicePair, kvrtest::kPicturesBesideSlices,
                                   kvrtest::kNumPicturesBesideSlices, GetParam(), kvrtest::kSlicePlaneShards);
}

// Slices whose planes meet at more than 45 degrees (a coronal source against
// an axial target, a source tilted 45.01 degrees) are refused, naming the
// angle with the digits that show it beyond the limit; nothing is written.
TEST(KvralignSlicePlanes, PlanesFarApartInAngleAreRefused) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::SlicePlane justBeyond = kvrtest::kCoronalSourceAxialTarget;
  justBeyond.name = "source_tilted_45_01";
  justBeyond.tilt = 45.01;
  const std::pair<const kvrtest::SlicePlane*, const char*> cases[] = {
      {&kvrtest::kCoronalSourceAxialTarget, "is tilted by 90 degrees to that of the target"},
      {&justBeyond, "is tilted by 45.01 degrees to that of the target"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first->name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*k.first, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const RunResult r = RunKvralign(
        Concat({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"), "-o", dir.File("result")},
               kSliceSchedule),
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(k.second), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir.File("result.AFF")));
    EXPECT_FALSE(Exists(dir.File("result.nii.gz")));
  }
}

// A slice tilted by 25 degrees registered onto itself ends where it started,
// not refused for images "that do not overlap" where they coincide.
TEST(KvralignSlicePlanes, TiltedSliceOntoItself) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanes[3], pair));
  ASSERT_STREQ(kvrtest::kSlicePlanes[3].name, "tilted_25");
  pair.source = pair.target;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) pair.map[r][c] = r == c ? 1.0 : 0.0;
  ScratchDir dir;
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
  const RunResult r = RunKvralign(
      Concat({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"), "-o", dir.File("self")},
             kSliceSchedule),
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  kvrTransformBase* read = nullptr;
  ASSERT_TRUE(kvr::ReadTransformFromFile(read, dir.File("self.AFF")));
  std::unique_ptr<kvrTransformBase> owned(read);
  const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
  ASSERT_NE(affine, nullptr);
  EXPECT_LT(kvrtest::MeanDistanceOverSlice(pair, affine->GetMatrixPointer()), 0.05);
}

// A centre alignment beside a slice tilted 30 degrees whose head lies 30
// pixels off its centre (a picture in either role, an axial slice) is made in
// the slices' planes, where the search runs: -pre 3 -Reg 0 writes the map
// that takes the target's intensity centre onto the source's, -pre 2 that of
// the grids' centres. Aligned in the world's x and y alone and then taken
// into the planes, the -pre 3 start ended 4.1 mm from it (7.8 mm for a
// picture source).
TEST(KvralignSlicePlanes, CentresAlignedInThePlanes) {
  kvrtest::ExpectCentresAlignedInThePlanes([](const kvrtest::PlacedSlicePair& pair, const char* pre, float* found) {
    ScratchDir dir;
    if (!kvrtest::PlacedSlicePairs::Save(pair, dir.path())) return false;
    const RunResult r = RunKvralign({"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"), "-o",
                                     dir.File("centred"), "-pre", pre, "-Reg", "0", "-notsaveimage"},
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 && kvrtest::ReadWrittenMatrix(dir.File("centred.AFF"), found);
  });
}

// A source mask belongs to the source's side: an all-ones -maskr on two
// slices whose planes differ (tilted 3 degrees, parallel 4 mm apart) ends as
// the run without it. Put in the target's frame, off the source's plane, it
// kept a strip of the tilted pair (1.1 mm off the run without it) and no
// sample of the parallel pair (level 1 failed).
TEST(KvralignSlicePlanes, AnAllOnesSourceMaskEndsAsNoMask) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  const std::vector<std::string> levels = {"-pre", "3", "-Reg", "1", "-sub", "4", "4", "1", "-steps", "20", "-length",
                                           "0.12", "-linesearch", "1", "-smootht", "-1", "-smoothr", "-1", "-MI", "3",
                                           "2", "32"};
  for (const std::string name : {"coronal_tilted_3", "coronal_parallel_4mm"}) {
    const kvrtest::SlicePlane* row = std::find_if(
        kvrtest::kSlicePlanesMeeting, kvrtest::kSlicePlanesMeeting + kvrtest::kNumSlicePlanesMeeting,
        [&](const kvrtest::SlicePlane& p) { return p.name == name; });
    ASSERT_NE(row, kvrtest::kSlicePlanesMeeting + kvrtest::kNumSlicePlanesMeeting) << name;
    const kvrtest::SlicePlane& where = *row;
    SCOPED_TRACE(where.name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    ScratchDir dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    kvrImageDataT<short> ones = pair.source;
    std::fill(ones.GetImageData(), ones.GetImageData() + ones.GetNumberOfPixels(), short(1));
    ASSERT_TRUE(kvr::SaveImage(&ones, KVR_TYPE_SHORT, dir.File("ones.nii.gz")));
    float found[2][16];
    for (int masked = 0; masked < 2; ++masked) {
      std::vector<std::string> args = {"-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"),
                                       "-o", dir.File(masked ? "masked" : "bare"), "-notsaveimage"};
      if (masked) args.insert(args.end(), {"-maskr", dir.File("ones.nii.gz")});
      const RunResult r = RunKvralign(Concat(args, levels), dir.path());
      ASSERT_EQ(r.status, 0) << (masked ? "-maskr: " : "") << r.err;
      ASSERT_TRUE(kvrtest::ReadWrittenMatrix(dir.File(masked ? "masked.AFF" : "bare.AFF"), found[masked]));
    }
    double map[4][4];
    for (int i = 0; i < 16; ++i) map[i / 4][i % 4] = found[0][i];
    const double apart = kvrtest::MeanDistanceOverForeground(pair.target, map, found[1]);
    std::printf("%s: -maskr of ones %.5f mm from the run without it\n", where.name, apart);
    EXPECT_LT(apart, 0.01);
  }
}

// ---------------------------------------------------------------------------
// Option variants on the slice pair
// ---------------------------------------------------------------------------

struct VariantCase {
  const char* name;
  std::string target;              // the source is always the moved proton-density slice
  std::vector<std::string> extra;  // appended to the README's slice schedule
  const char* progress;            // a line the variant must print, or ""
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class KvralignVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(KvralignVariantTest, GivesASensibleResult) {
  const VariantCase& c = GetParam();
  ScratchDir dir;
  // A variant's own start takes the place of the schedule's (a line gives one).
  std::vector<std::string> schedule = kSliceSchedule;
  if (std::find(c.extra.begin(), c.extra.end(), "-pre") != c.extra.end()) {
    const auto pre = std::find(schedule.begin(), schedule.end(), "-pre");
    if (pre != schedule.end()) schedule.erase(pre, pre + 2);
  }
  const std::vector<std::string> args =
      Concat(Concat({"-target", c.target, "-source", kPdMoved, "-o", dir.File("v")}, schedule), c.extra);
  const RunResult r = RunKvralign(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  if (*c.progress) {
    EXPECT_NE(r.out.find(c.progress), std::string::npos);
  }
  EXPECT_LT(SliceError(dir.File("v.AFF"), c.target), 1.0);
  EXPECT_TRUE(Exists(dir.File("v.nii.gz")));
}

INSTANTIATE_TEST_SUITE_P(
    Options, KvralignVariantTest,
    ::testing::Values(
        VariantCase{"dilated_target_mask", kT1Slice, {"-maskt", kSliceMask, "-masktdi", "3"},
                    "success: dilate the test mask image 3 steps \n"},
        VariantCase{"second_pair", kT1Slice, {"-mimg", "1", kPdSlice, kPdMoved, "0.5"},
                    "success: read images and weights for other metrics (1) in the container\n"},
        VariantCase{"mutual_information", kT1Slice, {"-MI", "1", "1", "32"}, ""},
        VariantCase{"image_centres", kT1Slice, {"-pre", "2"}, "success: PRE - Transformation is to align image centres \n"},
        VariantCase{"correlation", kPdSlice, {"-cc"}, "success: use square correlation coefficient as metric\n"},
        VariantCase{"squared_differences", kPdSlice, {"-ssd"}, "success: use minus sum square difference as metric\n"}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

TEST(KvralignRegistration, HeadFromIntensityCentres) {
  ScratchDir dir;
  const RunResult r = RunKvralign(
      Concat(Concat({"-target", kHead, "-source", kHeadMoved, "-o", dir.File("h")}, kHeadSchedule), {"-pre", "3"}),
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: PRE - Transformation is to align image gray centres\n"), std::string::npos);
  EXPECT_LT(HeadError(dir.File("h.AFF")), 1.0);
}

// A start squeezed to 0.45 along x about the slice's centre (-pre 0), the T1
// slice onto the aligned proton-density slice: the search undoes the squeeze
// and the run keeps status 0, but says that its result scales the target by
// 2.2 against the start it was given (the start noted before the levels).
TEST(KvralignRegistration, AResultScaledFarFromItsStartIsSaid) {
  ScratchDir dir;
  kvralign_test::WriteFile(dir.File("squeezed.mat"), "0.45 0 0 60.5\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
  const RunResult r = RunKvralign(
      {"-target", kT1Slice, "-source", kPdSlice, "-o", dir.File("s"), "-notsaveimage", "-pre", "0",
       dir.File("squeezed.mat"), "-Reg", "2", "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-steps", "20", "-150",
       "-length", "0.12", "8.33", "-linesearch", "1", "-smootht", "-1", "-1", "-smoothr", "-1", "-1", "-MI", "3", "2",
       "32"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the result scales the target by 2.2"), std::string::npos) << r.err;
  float found[16];
  ASSERT_TRUE(kvrtest::ReadWrittenMatrix(dir.File("s.AFF"), found));
  kvrImageDataT<short> target;
  ASSERT_TRUE(kvr::OpenImageSafe(&target, kT1Slice));
  const double identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  EXPECT_LT(kvrtest::MeanDistanceOverForeground(target, identity, found), 1.0);
}

// A slab of three 1 mm slices (200 x 200 x 3, cut from the head) as the
// target beside the moved head on 2 mm voxels, the README's 3-D line: the
// search squeezes the slab across its slices (to 0.06-0.3 of its 2 mm, which
// moves its outer slices by under a millimetre), a thickness that says
// nothing of the alignment. The run ends within a millimetre of the known map
// over the slab, status 0, with no line calling the squeeze astray; before,
// the slab through the centre and 20 mm above it were refused "the search has
// gone astray" at level 1 or 2, with advice (a shorter -length or fewer
// -steps) that did not hold it.
TEST(KvralignRegistration, ASlabOfThreeSlicesBesideAVolumeEndsOnTheKnownMap) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  ScratchDir dir;
  const std::string volume = dir.File("moved2mm.nii.gz");
  const kvrImageDataT<short> twoMm = kvrtest::OnGridAboutTheCentre(moved, {128, 128, 93}, {2, 2, 2});
  ASSERT_TRUE(kvr::SaveImage(&twoMm, KVR_TYPE_SHORT, volume));
  for (const double dz : {-20.0, 0.0, 20.0}) {
    SCOPED_TRACE("the slab " + std::to_string(dz) + " mm along z from the head's centre");
    const std::string target = dir.File("slab.nii.gz");
    const kvrImageDataT<short> slab = kvrtest::OnGridAboutTheCentre(head, {200, 200, 3}, {1, 1, 1}, dz);
    ASSERT_TRUE(kvr::SaveImage(&slab, KVR_TYPE_SHORT, target));
    const RunResult r = RunKvralign(
        Concat({"-target", target, "-source", volume, "-o", dir.File("slab"), "-notsaveimage"}, kHeadSchedule),
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("astray"), std::string::npos) << r.err;
    std::string raw;
    EXPECT_LT(MeanDistance({"accuracy", target, dir.File("slab.AFF"), "world", kHeadTruth}, &raw), 1.0) << raw;
  }
  // The other way round, the head on 2 mm voxels as the target beside a slab
  // cut from the moved head: every level samples the head more sparsely
  // across the slab than its 3 mm, so its samples fall in the slab by chance.
  // Refused before the run, naming the thickness and the -sub to give; run as
  // given, it ends within a tenth of a millimetre of the known map over the
  // slab. Before, the slab through the centre failed at level 1 with advice
  // (-pre 2 or -pre 3) after which it failed alike, and the slab 20 mm below
  // ended 8.7 mm off with status 0.
  const std::string head2mm = dir.File("head2mm.nii.gz"), slab = dir.File("movedslab.nii.gz");
  {
    const kvrImageDataT<short> volume = kvrtest::OnGridAboutTheCentre(head, {128, 128, 93}, {2, 2, 2});
    ASSERT_TRUE(kvr::SaveImage(&volume, KVR_TYPE_SHORT, head2mm));
    const kvrImageDataT<short> cut = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 3}, {1, 1, 1});
    ASSERT_TRUE(kvr::SaveImage(&cut, KVR_TYPE_SHORT, slab));
  }
  RunResult r = RunKvralign(
      Concat({"-target", head2mm, "-source", slab, "-o", dir.File("thin"), "-notsaveimage"}, kHeadSchedule),
      dir.path());
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: the source " + slab + " spans 3 mm across its 3 slices, less than level 1 samples the "
                       "target " + head2mm + " along its axis 3 (every 12 mm)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir.File("thin.AFF")));
  // The -sub values it gives, run as given in place of the schedule's.
  const std::vector<std::string> given = kvrtest::SubValuesGiven(r.err);
  EXPECT_EQ(given, (std::vector<std::string>{"-sub", "6", "6", "1", "-sub", "6", "6", "1", "-sub", "4", "4", "1",
                                             "-sub", "2.65", "2.65", "1"}));
  r = RunKvralign(Concat({"-target", head2mm, "-source", slab, "-o", dir.File("thin"), "-notsaveimage"},
                         kvrtest::WithSubValuesGiven(kHeadSchedule, given)),
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const double off = kvrtest::MeanDistanceWhereTheSourceLies(head2mm, slab, kHeadTruth, dir.File("thin.AFF"));
  EXPECT_GE(off, 0.0);
  EXPECT_LT(off, 0.1);
  // The slab's middle slice as the target beside it is a slice pair, not a
  // volume sampled past the slab: it runs (its axes lie in the slab's plane).
  const std::string middle = dir.File("middle.nii.gz");
  const kvrImageDataT<short> slice = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 1}, {1, 1, 1});
  ASSERT_TRUE(kvr::SaveImage(&slice, KVR_TYPE_SHORT, middle));
  r = RunKvralign(Concat({"-target", middle, "-source", slab, "-o", dir.File("middle"), "-notsaveimage"},
                         kSliceSchedule),
                  dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("spans"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Pre-alignment from each transformation file form
// ---------------------------------------------------------------------------

TEST(KvralignRegistration, PreAlignmentFromEachFileForm) {
  ScratchDir dir;
  // The true map of the slices in world coordinates (their grids are the world).
  const double a = 10.0 * std::acos(-1.0) / 180.0, c = std::cos(a), s = std::sin(a);
  const double tx = 110 + 13.094 - (c * 110 - s * 128), ty = 128 + 15.922 - (s * 110 + c * 128);
  char text[512];
  std::snprintf(text, sizeof(text), "%.9f %.9f 0 %.9f\n%.9f %.9f 0 %.9f\n0 0 1 0\n0 0 0 1\n", c, -s, tx, s, c, ty);
  kvralign_test::WriteFile(dir.File("truth.mat"), text);
  ASSERT_LT(SliceError(dir.File("truth.mat")), 1e-3);

  // Each form read by "-pre 0" and written in the next form, without optimisation.
  struct Step {
    std::string from, saveAs, written;
  };
  const std::vector<Step> chain{{"truth.mat", "from_mat.aff", "from_mat.AFF"},
                                {"from_mat.AFF", "from_aff.Mtx", "from_aff.MTX"},
                                {"from_aff.MTX", "from_mtx.matrix", "from_mtx.matrix"},
                                {"from_mtx.matrix", "from_matrix.mat", "from_matrix.mat"}};
  for (const Step& step : chain) {
    SCOPED_TRACE(step.from);
    const RunResult r = RunKvralign({"-target", kT1Slice, "-source", kPdMoved, "-pre", "0", dir.File(step.from),
                                     "-Reg", "0", "-notsaveimage", "-o", dir.File(step.saveAs)},
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("success: PRE - Transformation is set from loaded file \n"), std::string::npos);
    ASSERT_TRUE(Exists(dir.File(step.written)));
    EXPECT_LT(SliceError(dir.File(step.written)), 0.01);
  }

  // A short refinement from the loaded map stays on it.
  const RunResult r = RunKvralign({"-target", kT1Slice, "-source", kPdMoved, "-pre", "0", dir.File("from_aff.MTX"),
                                   "-sub", "2", "2", "2", "-steps", "30", "-length", "0.5", "-linesearch", "1",
                                   "-o", dir.File("refined")},
                                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(SliceError(dir.File("refined.AFF")), 0.5);
  EXPECT_EQ(RunChecker({"grid", kT1Slice, dir.File("refined.nii.gz")}), "ok\n");
}

}  // namespace
