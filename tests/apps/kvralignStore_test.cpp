// The 16-bit store as a kvralign run meets it: source files of every kind
// resampled without a level (-Reg 0) onto a grid two voxels wider on each
// side than their own and read back by nibabel; the refusal of a file of one
// value; -ssd comparing images that the store holds in different units.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvralignTestSupport.h"
#include "registration/frontend/kvrRegOptionRun.h"

namespace {

using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

// Every fragment of `said` (separated by '|', @ standing for the scratch
// folder) is on standard error.
void ExpectSaid(const std::string& err, const std::string& said, const std::string& dir) {
  std::size_t from = 0;
  while (from <= said.size() && !said.empty()) {
    const std::size_t bar = said.find('|', from);
    std::string part = said.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    for (std::size_t at = part.find('@'); at != std::string::npos; at = part.find('@', at + dir.size()))
      part.replace(at, 1, dir);
    EXPECT_NE(err.find(part), std::string::npos) << "missing: " << part << "\n" << err;
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
}

// Writes with nibabel the NIfTI-1 files `files` (name, numpy expression of
// the int arrays x, y, z of a grid of `shape` and of i, the voxel's index in
// C order, and numpy type; optionally the header's scl_slope and scl_inter,
// Python numbers, written over the header as stored), voxel (0, 0, 0) at
// world (shift, shift, shift) mm, voxels of `voxel` mm.
void WriteFiles(const ScratchDir& dir, const std::string& shape, double shift,
                const std::vector<std::vector<std::string>>& files, double voxel = 1.0) {
  std::string script =
      "import nibabel as nib, numpy as np, gzip, struct\n"
      "shape = " + shape + "\n"
      "x, y, z = np.indices(shape); i = np.arange(x.size).reshape(shape)\n"
      "a = np.eye(4) * " + std::to_string(voxel) + "; a[3, 3] = 1; a[:3, 3] = " + std::to_string(shift) + "\n"
      "def scaling(name, slope, inter):\n"
      "    o = gzip.open if name.endswith('.gz') else open\n"
      "    with o(name, 'rb') as f: b = bytearray(f.read())\n"
      "    b[112:120] = struct.pack('<ff', slope, inter)\n"
      "    with o(name, 'wb') as f: f.write(b)\n";
  for (const std::vector<std::string>& f : files) {
    script += "nib.save(nib.Nifti1Image(np.asarray(" + f[1] + ", dtype=np.float64).astype(np." + f[2] + "), a), '" +
              dir.File(f[0]) + "')\n";
    if (f.size() == 5) script += "scaling('" + dir.File(f[0]) + "', " + f[3] + ", " + f[4] + ")\n";
  }
  bool ok = false;
  kvrtest::RunPython(dir.path(), script, ok);
  ASSERT_TRUE(ok);
}

// ---------------------------------------------------------------------------
// Files read back
// ---------------------------------------------------------------------------

struct StoreCase {
  const char* name;
  const char* values;  // numpy expression of x, y, z, i on the 64 x 32 x 32 grid
  const char* type;    // numpy type of the file
  bool gipl;           // the file converted into GIPL by the library
  bool exact;          // read back exactly (else within half a step of the result's slope)
  const char* said;    // fragments on standard error (ExpectSaid; "" for nothing)
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class KvralignStoreTest : public ::testing::TestWithParam<StoreCase> {};

// Every value within half a step of the store that holds it (a uint16 file,
// 0 and 0.5, exactly; a step of the store's precision over the values), the voxels outside the source holding min(0, smallest
// value) = 0 in the file's units, merges said with their count.
TEST_P(KvralignStoreTest, ResultReadsBackTheFileValues) {
  const StoreCase& c = GetParam();
  ScratchDir dir;
  WriteFiles(dir, "(64, 32, 32)", 2, {{"s.nii.gz", c.values, c.type}});
  WriteFiles(dir, "(68, 36, 36)", 0, {{"t.nii.gz", "(x + y + z) % 7", "int16"}});
  std::string source = dir.File("s.nii.gz");
  if (c.gipl) {
    kvrImageDataT<short> image;
    ASSERT_TRUE(kvr::OpenImageSafe(&image, source));
    source = dir.File("s.gipl");
    ASSERT_TRUE(kvr::SaveImage(&image, 16, source));
  }
  const RunResult r =
      RunKvralign({"-target", dir.File("t.nii.gz"), "-source", source, "-Reg", "0", "-o", dir.File("r")}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  if (*c.said) {
    ExpectSaid(r.err, c.said, dir.path());
  } else {
    EXPECT_EQ(r.err, "");
  }
  bool ok = false;
  const std::string out = kvrtest::RunPython(
      dir.path(),
      "import nibabel as nib, numpy as np\n"
      "r = nib.load('" + dir.File("r.nii.gz") + "'); s = nib.load('" + dir.File("s.nii.gz") + "')\n"
      "d = r.get_fdata(); v = s.get_fdata()\n"
      "print('difference:', np.abs(d[2:-2, 2:-2, 2:-2] - v).max())\n"
      "ring = np.concatenate([d[0].ravel(), d[-1].ravel(), d[:, 0].ravel(), d[:, -1].ravel(), d[:, :, 0].ravel(), "
      "d[:, :, -1].ravel()])\n"
      "print('outside:', ring.min(), ring.max())\n"
      "print('slope:', float(r.dataobj.slope))\n"
      "print('largest:', np.abs(v).max())\n",
      ok);
  ASSERT_TRUE(ok) << out;
  const std::vector<double> difference = kvrtest::ValuesAfter(out, "difference");
  const std::vector<double> slope = kvrtest::ValuesAfter(out, "slope");
  ASSERT_EQ(difference.size(), 1u) << out;
  ASSERT_EQ(slope.size(), 1u) << out;
  EXPECT_LE(difference[0], c.exact ? 0.0 : slope[0] / 2 * (1 + 1e-4)) << out;
  // Values held within half a step: a step of the store's precision over
  // the values' magnitude (all of these files' values are 0 or more).
  const std::vector<double> largest = kvrtest::ValuesAfter(out, "largest");
  ASSERT_EQ(largest.size(), 1u) << out;
  if (!c.exact) {
    EXPECT_LE(slope[0], largest[0] / 65535 * (1 + 1e-6)) << out;
  }
  EXPECT_EQ(kvrtest::ValuesAfter(out, "outside"), (std::vector<double>{0, 0})) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, KvralignStoreTest,
    ::testing::ValuesIn(std::vector<StoreCase>{
        StoreCase{"float_0_and_half", "(x * y + z) % 2 * 0.5", "float32", false, true, ""},
        StoreCase{"uint16_labels_0_1_2_65535", "np.choose((x + 2 * y + z) % 4, [0, 1, 2, 65535])", "uint16", false,
                  true, ""},
        StoreCase{"uint16_full_range", "i", "uint16", false, true, ""},
        StoreCase{"uint16_bytes_and_60000_gipl", "np.where(i % 97 == 0, 60000, (x + 3 * y + 5 * z) % 256)", "uint16",
                  true, true, ""},
        StoreCase{"float_0_to_300", "300.0 * (i % 30706) / 30705", "float32", false, false, ""},
        StoreCase{"float_quarters_0_25_to_2000_25", "i % 2001 + 0.25", "float32", false, true, ""},
        // Values that 16 bits spaced from 0 cannot all keep apart: each
        // within half a step (a smooth range: within the store's precision,
        // no warning), the merge of a few values said with their count.
        StoreCase{"float_0_75_to_0_95", "0.75 + 0.2 * (i % 18451) / 18450", "float32", false, false, ""},
        StoreCase{"float_0_1_and_3e38", "np.choose(i % 3, [0, 1, 3e38])", "float32", false, false,
                  "warning: the source image @/s.nii.gz: the file holds 3 distinct values from 0 to 3e+38, which "
                  "16-bit pixels (value = pixel * |hold as 2: 1 of them merged into neighbouring values, each value "
                  "moved by at most "}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// A float file of the one value 0.5 is refused by that value (not as the 1
// that whole numbers would make of it); a file of two values kept apart only
// by the store's rescale registers.
TEST(KvralignStore, OneValueRefusalPrintsTheFileValue) {
  ScratchDir dir;
  WriteFiles(dir, "(24, 20, 16)", 0,
             {{"t.nii.gz", "(abs(x - 12) < 6) * (abs(y - 10) < 5) * 100", "int16"},
              {"half.nii.gz", "0.5 + 0 * x", "float32"},
              {"third.nii.gz", "-1.0 / 3 + 0 * x", "float32"}});
  for (const char* name : {"half", "third"}) {
    SCOPED_TRACE(name);
    const std::string source = dir.File(std::string(name) + ".nii.gz");
    const RunResult r =
        RunKvralign({"-target", dir.File("t.nii.gz"), "-source", source, "-o", dir.File("r")}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: the source image " + source + " holds the one intensity " +
                         (std::string(name) == "half" ? "0.5" : "-0.3333333") +
                         " in every pixel: there is nothing to register it by (an empty or failed scan?)\n");
  }
}

// ---------------------------------------------------------------------------
// Scaled integer files: their own rescale, every value exactly
// ---------------------------------------------------------------------------

struct OwnRescaleCase {
  const char* name;
  const char* values;  // numpy expression of x, y, z, i on the 40 x 32 x 24 grid (the stored integers)
  const char* type;    // numpy integer type of the file
  const char* slope;   // scl_slope and scl_inter of the file
  const char* inter;
};

void PrintTo(const OwnRescaleCase& c, std::ostream* os) { *os << c.name; }

class KvralignOwnRescaleTest : public ::testing::TestWithParam<OwnRescaleCase> {};

// A file of 8- or 16-bit integers with its own scl_slope and scl_inter,
// registered onto itself without a level, is written back with every value
// as nibabel reads it: its integers are the pixels, its rescale theirs (no
// second rescale moving each value), which the note of each image says.
TEST_P(KvralignOwnRescaleTest, RegisteredOntoItselfGivesEveryValueBack) {
  const OwnRescaleCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.File("f.nii");
  bool ok = false;
  const std::string out = kvrtest::RunPython(
      dir.path(),
      "import nibabel as nib, numpy as np, struct\n"
      "shape = (40, 32, 24)\n"
      "x, y, z = np.indices(shape); i = np.arange(x.size).reshape(shape)\n"
      "nib.save(nib.Nifti1Image(np.asarray(" + std::string(c.values) + ").astype(np." + c.type + "), np.eye(4)), '" +
          file + "')\n"
      "with open('" + file + "', 'r+b') as f:\n"
      "    f.seek(112); f.write(struct.pack('<ff', " + c.slope + ", " + c.inter + "))\n"
      "p = nib.load('" + file + "').dataobj\n"
      "print('scaling:', float(p.slope), float(p.inter))\n",
      ok);
  ASSERT_TRUE(ok) << out;
  ASSERT_EQ(kvrtest::ValuesAfter(out, "scaling").size(), 2u) << out;
  const RunResult r = RunKvralign({"-target", file, "-source", file, "-Reg", "0", "-o", dir.File("r")}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string role : {"target", "source"}) {
    const std::string note = "note: the " + role + " image " + file + ": values ";
    const std::size_t at = r.out.find(note);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(note, at + 1), std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(std::string(" * ") + c.slope), std::string::npos) << line;
    EXPECT_NE(line.find("(nothing clipped or rounded away: every value exactly)"), std::string::npos) << line;
  }
  const std::string check = kvrtest::RunPython(
      dir.path(),
      "import nibabel as nib, numpy as np\n"
      "d = nib.load('" + dir.File("r.nii.gz") + "').get_fdata(); v = nib.load('" + file + "').get_fdata()\n"
      "print('differing:', np.count_nonzero(d != v), 'largest:', np.abs(d - v).max())\n",
      ok);
  ASSERT_TRUE(ok) << check;
  EXPECT_EQ(kvrtest::ValuesAfter(check, "differing"), (std::vector<double>{0})) << check;
}

INSTANTIATE_TEST_SUITE_P(
    Files, KvralignOwnRescaleTest,
    ::testing::Values(OwnRescaleCase{"int16_0_37_1_25", "(i * 7919) % 60001 - 30000", "int16", "0.37", "1.25"},
                      OwnRescaleCase{"int16_half_quarter", "(i * 7919) % 60001 - 30000", "int16", "0.5", "0.25"},
                      OwnRescaleCase{"uint8_0_37_1_25", "(i * 31) % 256", "uint8", "0.37", "1.25"},
                      OwnRescaleCase{"uint16_0_37_1_25", "(i * 7919) % 65536", "uint16", "0.37", "1.25"}),
    [](const ::testing::TestParamInfo<OwnRescaleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What a run says about the store: once per image, naming its role
// ---------------------------------------------------------------------------

// How often `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

enum class FrontEnd { kvralign, RegOption };

struct StoreLineCase {
  const char* name;
  // WriteFiles entries on the 64 x 48 x 40 grid; a name ending ".gipl" is
  // written as NAME.nii.gz and saved by the library as GIPL (uint16).
  std::vector<std::vector<std::string>> files;
  std::vector<std::string> args;  // the front end's arguments after "-Reg 0 -o @/r" (@ the folder)
  // Lines expected exactly once, each a fragment from its start ("warning: "
  // on standard error, "note: " on standard output; @ the folder).
  std::vector<std::string> once;
  std::vector<std::string> absent;  // fragments on neither stream
  std::vector<std::string> said = {};  // fragments anywhere on standard error
  FrontEnd frontEnd = FrontEnd::kvralign;
};

void PrintTo(const StoreLineCase& c, std::ostream* os) { *os << c.name; }

class KvralignStoreLinesTest : public ::testing::TestWithParam<StoreLineCase> {};

// A warning only for what is lost beyond the store's precision (a file of
// few values merged, most of the voxels left few levels, the percentiles
// of those quoted as the file's values) or for values the file does not give
// (not-a-number voxels, a scl_inter that is no number), naming the image's
// role, once per image, whichever front end and reader; an ordinary float
// scan gets a note with its precision at a verbosity above 0, nothing at
// -v 0; a note claims nothing rounded away only where nothing was, and
// "every value exactly" only where every value is.
TEST_P(KvralignStoreLinesTest, SaysWhatTheStoreLostOncePerImage) {
  const StoreLineCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::vector<std::string>> files = c.files;
  for (std::vector<std::string>& f : files)
    if (f[0].size() > 5 && f[0].compare(f[0].size() - 5, 5, ".gipl") == 0) f[0] += ".nii.gz";
  WriteFiles(dir, "(64, 48, 40)", 0, files);
  for (const std::vector<std::string>& f : c.files) {
    if (f[0].size() <= 5 || f[0].compare(f[0].size() - 5, 5, ".gipl") != 0) continue;
    kvrImageDataT<short> image;
    ASSERT_TRUE(kvr::OpenImageSafe(&image, dir.File(f[0] + ".nii.gz")));
    ASSERT_TRUE(kvr::SaveImage(&image, 16, dir.File(f[0])));
  }
  const auto place = [&](std::string s) {
    for (std::size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.path().size()))
      s.replace(at, 1, dir.path());
    return s;
  };
  std::vector<std::string> args{"-Reg", "0", "-o", dir.File("r")};
  for (const std::string& a : c.args) args.push_back(place(a));
  RunResult r;
  if (c.frontEnd == FrontEnd::kvralign) {
    r = RunKvralign(args, dir.path());
  } else {
    const regtest::Outcome o = regtest::RunRegOption(args);
    r.status = o.status;
    r.out = o.out;
    r.err = o.err;
  }
  for (const std::string& part : c.said) ExpectSaid(r.err, part, dir.path());
  for (const std::string& line : c.once) {
    const std::string part = place(line);
    const std::string& stream = part.rfind("warning: ", 0) == 0 ? r.err : r.out;
    EXPECT_EQ(Occurrences(stream, "\n" + part) + (stream.rfind(part, 0) == 0 ? 1 : 0), 1)
        << part << "\n--- stderr:\n" << r.err << "--- stdout:\n" << r.out;
  }
  for (const std::string& part : c.absent) {
    EXPECT_EQ(r.err.find(place(part)), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(r.out.find(place(part)), std::string::npos) << part << "\n" << r.out;
  }
}

// A smooth PET-like scan of 0..15 SUV, 122 880 distinct values.
const char* kPet = "15.0 * (i / x.size) ** 1.5";
// 0..100 in a smooth ramp, three voxels at 1e6.
const char* kFarVoxels = "np.where((i > 0) & (i < 4), 1e6, 100.0 * i / x.size)";
// 0, 1 and 3e38.
const char* kFewValues = "np.choose(i % 3, [0, 1, 3e38])";
// -1e6, -999999.5 and 1000001: spread from the smallest.
const char* kFewNegative = "np.choose(i % 3, [-1e6, -999999.5, 1000001])";
const char* kBox = "(abs(x - 32) < 20) * (abs(y - 24) < 15) * (abs(z - 20) < 12) * 100";
// 97 % of the voxels in a ramp of 0..100, 3 % spread up to 1e6: the 99th
// percentile lies among the far values, the 5th to the 95th in the ramp.
const char* kFarSpread = "np.where(i % 100 < 3, 1e6 * (i % 997 + 1) / 997, 100.0 * i / x.size)";
// Three voxels at 1e6, 2 % at 0.99 and 2 % at 99.01 (the 1st and 99th
// percentiles, held by pixels of values 0 and 91.55414), the rest in 1..99.
const char* kQuotedBulk =
    "np.where(i < 3, 1e6, np.where(i % 50 == 0, 0.99, np.where(i % 50 == 1, 99.01, 1 + 98.0 * i / x.size)))";
// Not-a-number every 97th voxel (1267 of them).
const char* kNotANumber = "np.where(i % 97 == 0, np.nan, x / 64.0)";
// The same beside three values near 1e6 that the store merges.
const char* kNotANumberBesideFewValues = "np.where(i % 97 == 0, np.nan, np.choose(i % 3, [1e6, 1e6 + 0.5, 1e6 + 1]))";
// Three values all below 0, spread from the smallest: a negative intercept.
const char* kFewAllNegative = "np.choose(i % 3, [-1e6, -999999.5, -5])";
// Three values on a step finer than single precision holds.
const char* kBelowSinglePrecision = "np.choose(i % 3, [0, 1e-300, 3e-300])";

INSTANTIATE_TEST_SUITE_P(
    Runs, KvralignStoreLinesTest,
    ::testing::ValuesIn(std::vector<StoreLineCase>{
        // The scan as target and source: its precision in a note for each
        // role, no warning, no claim that nothing was rounded away.
        StoreLineCase{"smooth_scan_notes_its_precision",
                      {{"p.nii.gz", kPet, "float32"}},
                      {"-target", "@/p.nii.gz", "-source", "@/p.nii.gz"},
                      {"note: the target image @/p.nii.gz: values 0 to 14.99982 are held as 16-bit pixels through "
                       "the rescale value = pixel * ",
                       "note: the source image @/p.nii.gz: values 0 to 14.99982 are held as 16-bit pixels through "
                       "the rescale value = pixel * "},
                      {"warning:", "nothing clipped or rounded away"}},
        StoreLineCase{"smooth_scan_says_nothing_at_v_0",
                      {{"p.nii.gz", kPet, "float32"}},
                      {"-target", "@/p.nii.gz", "-source", "@/p.nii.gz", "-v", "0"},
                      {},
                      {"warning:", "note:"}},
        // A few far voxels leave the bulk of the values few levels.
        StoreLineCase{"bulk_of_few_levels_warned",
                      {{"t.nii.gz", kBox, "int16"}, {"b.nii.gz", kFarVoxels, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/b.nii.gz"},
                      {"warning: the source image @/b.nii.gz: the file holds ",
                       "note: the source image @/b.nii.gz: values 0 to 1000000 are held as 16-bit pixels"},
                      {"nothing clipped or rounded away", "warning: the target image"}},
        // A file of three values, two merged, as target and source and as
        // the target's mask: one warning per role, with the tail of values
        // spread from 0; its notes never claim nothing was rounded away.
        StoreLineCase{"few_values_merged_warned_per_role",
                      {{"m.nii.gz", kFewValues, "float32"}, {"s.nii.gz", kBox, "int16"}},
                      {"-target", "@/m.nii.gz", "-source", "@/m.nii.gz", "-maskt", "@/m.nii.gz"},
                      {"warning: the target image @/m.nii.gz: the file holds 3 distinct values from 0 to 3e+38",
                       "warning: the source image @/m.nii.gz: the file holds 3 distinct values from 0 to 3e+38",
                       "warning: the target mask @/m.nii.gz: the file holds 3 distinct values from 0 to 3e+38",
                       "note: the target image @/m.nii.gz: values 0 to 3e+38 are held as 16-bit pixels through the "
                       "rescale value = pixel * "},
                      {"nothing clipped or rounded away", "warning: @/m.nii.gz"}},
        // The tail of values spread from 0 only where none is negative.
        StoreLineCase{"negative_values_merged_without_the_from_0_tail",
                      {{"t.nii.gz", kBox, "int16"}, {"n.nii.gz", kFewNegative, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/n.nii.gz"},
                      {"warning: the source image @/n.nii.gz: the file holds 3 distinct values from -1000000 to "
                       "1000001"},
                      {"from 0 up"}},
        // Far values of more than 1 % of the voxels: the 5th to the 95th
        // percentile (the values of those ranks in the file) keep few levels.
        StoreLineCase{"bulk_of_few_levels_within_far_values_of_3_percent_warned",
                      {{"t.nii.gz", kBox, "int16"}, {"f.nii.gz", kFarSpread, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/f.nii.gz"},
                      {"warning: the source image @/f.nii.gz: the file holds "},
                      {"warning: the target image"},
                      {"; the bulk of its values (5.15625 to 97.93864, the 5th to the 95th percentile) keeps 7 levels; "}},
        // The percentiles quoted as the file's values, not as their pixels'.
        StoreLineCase{"bulk_percentiles_quoted_as_the_file_values",
                      {{"t.nii.gz", kBox, "int16"}, {"q.nii.gz", kQuotedBulk, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/q.nii.gz"},
                      {"warning: the source image @/q.nii.gz: the file holds "},
                      {"91.55414"},
                      {"; the bulk of its values (0.99 to 99.01, the 1st to the 99th percentile) keeps 7 levels; "}},
        // Not-a-number voxels, said once per image with its role.
        StoreLineCase{"not_a_number_named_per_role",
                      {{"n.nii.gz", kNotANumber, "float32"}},
                      {"-target", "@/n.nii.gz", "-source", "@/n.nii.gz"},
                      {"warning: the target image @/n.nii.gz: 1267 voxels hold not-a-number; they are stored as 0",
                       "warning: the source image @/n.nii.gz: 1267 voxels hold not-a-number; they are stored as 0"},
                      {"warning: @/n.nii.gz"}},
        // Not-a-number voxels are no values of the file: not counted among
        // its distinct values nor setting their range; infinities are not
        // named where there are none, and a file of no finite value is said
        // to be one.
        StoreLineCase{"not_a_number_not_counted_among_the_values",
                      {{"t.nii.gz", kBox, "int16"}, {"v.nii.gz", kNotANumberBesideFewValues, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/v.nii.gz"},
                      {"warning: the source image @/v.nii.gz: 1267 voxels hold not-a-number; they are stored as 0\n",
                       "warning: the source image @/v.nii.gz: the file holds 3 distinct values from 1000000 to "
                       "1000001, which 16-bit pixels (value = pixel * "},
                      {"4 distinct", "infinite values"}},
        StoreLineCase{"all_not_a_number_said_so",
                      {{"t.nii.gz", kBox, "int16"}, {"a.nii.gz", "np.nan + 0 * x", "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/a.nii.gz"},
                      {"warning: the source image @/a.nii.gz: 122880 voxels hold not-a-number; they are stored as 0 "
                       "(the file holds no finite value)\n"},
                      {"infinite values"}},
        // A negative intercept is written "- ", never "+ -".
        StoreLineCase{"negative_intercept_written_with_a_minus",
                      {{"t.nii.gz", kBox, "int16"}, {"n.nii.gz", kFewAllNegative, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/n.nii.gz"},
                      {"warning: the source image @/n.nii.gz: the file holds 3 distinct values from -1000000 to -5, "
                       "which 16-bit pixels (value = pixel * 15.25895 - 499994.9) hold as 2",
                       "note: the source image @/n.nii.gz: values -1000000 to -5 are held as 16-bit pixels through "
                       "the rescale value = pixel * 15.25895 - 499994.9, "},
                      {"+ -"}},
        // The precision a note quotes is half the store's step.
        StoreLineCase{"precision_quoted_as_half_the_step",
                      {{"t.nii.gz", kBox, "int16"}, {"d.nii.gz", kBelowSinglePrecision, "float64"}},
                      {"-target", "@/t.nii.gz", "-source", "@/d.nii.gz"},
                      {"note: the source image @/d.nii.gz: values 0 to 3e-300 are held as 16-bit pixels through the "
                       "rescale value = pixel * 1.401298e-45 + 4.591775e-41, each value within 7.01e-46 (the store's "
                       "precision: half its step of 1.4e-45)"},
                      {"within 3e-300"}},
        // A scl_inter that is no number beside a valid scl_slope: read as
        // 0, and said; no claim of every value exactly.
        StoreLineCase{"intercept_not_a_number_warned",
                      {{"t.nii.gz", kBox, "int16"}, {"f.nii", "(i * 7919) % 60001 - 30000", "int16", "2", "np.nan"}},
                      {"-target", "@/t.nii.gz", "-source", "@/f.nii"},
                      {"warning: the source image @/f.nii: its scl_inter is nan (scl_slope 2), which gives no values: the "
                       "intercept is read as 0, each value as the stored one times the slope (nibabel refuses such a "
                       "file)\n",
                       "note: the source image @/f.nii: values -60000 to 60000 are held as 16-bit pixels through the "
                       "rescale value = pixel * 2 + 0 (nothing clipped or rounded away: every value as read with the "
                       "intercept 0)\n"},
                      {"every value exactly", "warning: @/f.nii"}},
        // Kept exactly through a rescale of its own choosing (-32767..32768
        // on a step of 1): said so.
        StoreLineCase{"exact_through_a_rescale_said_so",
                      {{"t.nii.gz", kBox, "int16"}, {"e.nii", "i % 65536 - 32768", "int16", "-1", "0"}},
                      {"-target", "@/t.nii.gz", "-source", "@/e.nii"},
                      {"note: the source image @/e.nii: values -32767 to 32768 are held as 16-bit pixels through the "
                       "rescale value = pixel * 1 + 1 (nothing clipped or rounded away: every value exactly)\n"},
                      {"warning:"}},
        // A GIPL file's lines, as a NIfTI-1 file's.
        StoreLineCase{"gipl_file_noted",
                      {{"t.nii.gz", kBox, "int16"},
                       {"g.gipl", "np.where(i % 97 == 0, 60000, (x + 3 * y + 5 * z) % 256)", "uint16"}},
                      {"-target", "@/t.nii.gz", "-source", "@/g.gipl"},
                      {"note: the source image @/g.gipl: values 0 to 60000 are held as 16-bit pixels through the "
                       "rescale value = pixel * 1 + 32768 (nothing clipped or rounded away: every value exactly)\n"},
                      {"warning:"}},
        // The images of an extra pair by their pair, through either front
        // end.
        StoreLineCase{"extra_pair_named",
                      {{"t.nii.gz", kBox, "int16"}, {"m.nii.gz", kFewValues, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/t.nii.gz", "-mimg", "1", "@/t.nii.gz", "@/m.nii.gz"},
                      {"warning: the source image of extra pair 1 @/m.nii.gz: the file holds 3 distinct values"},
                      {}},
        StoreLineCase{"reg_option_extra_pair_named",
                      {{"t.nii.gz", kBox, "int16"}, {"m.nii.gz", kFewValues, "float32"}},
                      {"-target", "@/t.nii.gz", "-source", "@/t.nii.gz", "-mimg", "1", "@/m.nii.gz", "@/m.nii.gz"},
                      {"warning: the target image of extra pair 1 @/m.nii.gz: the file holds 3 distinct values",
                       "warning: the source image of extra pair 1 @/m.nii.gz: the file holds 3 distinct values"},
                      {"warning: @/m.nii.gz"},
                      {},
                      FrontEnd::RegOption}}),
    [](const ::testing::TestParamInfo<StoreLineCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// -ssd: the target and the source in like units
// ---------------------------------------------------------------------------

struct SharedUnitsCase {
  const char* name;
  const char* target;  // numpy expressions on the 32 x 32 x 32 grid
  const char* targetType;
  const char* source;
  const char* sourceType;
  std::vector<std::string> options;
  int status;
  const char* said;     // fragments on standard error (ExpectSaid)
  const char* notSaid;  // a fragment that must not be there ("" for none)
};

void PrintTo(const SharedUnitsCase& c, std::ostream* os) { *os << c.name; }

class KvralignSharedUnitsTest : public ::testing::TestWithParam<SharedUnitsCase> {};

const char* kRamp = "i % 1004";  // 0..1003, whole numbers
const char* kBlob = "np.round(900 * np.exp(-((x - 16) ** 2 + (y - 16) ** 2 + (z - 16) ** 2) / 40.0))";

// One set of 16-bit units for both images: that of the image of the finer
// step where it holds the other's values, else one spread over both ranges;
// an image that keeps few levels in it is named with its values, and one it
// keeps as a single level is refused as such, never blamed as an empty scan.
TEST_P(KvralignSharedUnitsTest, ImagesInLikeUnits) {
  const SharedUnitsCase& c = GetParam();
  ScratchDir dir;
  WriteFiles(dir, "(32, 32, 32)", 0, {{"t.nii.gz", c.target, c.targetType}, {"s.nii.gz", c.source, c.sourceType}});
  std::vector<std::string> args{"-target", dir.File("t.nii.gz"), "-source", dir.File("s.nii.gz"), "-ssd", "-o",
                                dir.File("r")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const RunResult r = RunKvralign(args, dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  ExpectSaid(r.err, c.said, dir.path());
  if (*c.notSaid) {
    EXPECT_EQ(r.err.find(c.notSaid), std::string::npos) << r.err;
  }
}

const char* kShared = "warning: -ssd and -rms compare the values of the target and the source in one set of 16-bit units";

INSTANTIATE_TEST_SUITE_P(
    Pairs, KvralignSharedUnitsTest,
    ::testing::Values(
        // The source's range squeezes the target into one level: the line
        // says so, naming the target with its values.
        SharedUnitsCase{"source_of_1e38_beside_a_target_of_0_to_1003", kRamp, "int16",
                        "np.where(i % 2 == 0, 1e38, -1e38)", "float32", {}, 1,
                        "the target image @/t.nii.gz (values 0 to 1003) keeps 1 of its 256 or more levels in them|"
                        "error: the target image @/t.nii.gz holds one intensity in every pixel because of the 16-bit "
                        "store, not of the scan: -ssd and -rms compare the values of the target and the source in one "
                        "set of 16-bit units, |(-1e+38 to 1e+38): these hold its values 0 to 1003 as one; mutual "
                        "information (-nmi) and correlation (-cc) compare each image in its own units\n",
                        "(an empty or failed scan?)"},
        SharedUnitsCase{"source_of_a_1e_30_range_beside_a_target_of_0_to_1003", kRamp, "int16", "(i % 1000) * 1e-33",
                        "float32", {}, 1,
                        "the source image @/s.nii.gz (values 0 to 9.99e-31) keeps 1 of its 256 or more levels in "
                        "them|error: the source image @/s.nii.gz holds one intensity in every pixel because of the "
                        "16-bit store, not of the scan: ",
                        "error: the target image"},
        // Kept in few levels, and said, where no level runs.
        SharedUnitsCase{"source_of_0_75_to_0_95_beside_a_target_of_0_to_1003", kRamp, "int16",
                        "0.75 + 0.2 * (i % 18451) / 18450", "float32", {"-Reg", "0"}, 0,
                        "the source image @/s.nii.gz (values 0.75 to 0.95) keeps |of its 256 or more levels in them; "
                        "mutual information (-nmi) and correlation (-cc) compare each image in its own units\n",
                        ""},
        // A target file of one value is that target's fault.
        SharedUnitsCase{"flat_target_file", "5 + 0 * x", "int16", "x / 31.0", "float32", {}, 1,
                        "error: the target image @/t.nii.gz holds the one intensity 5 in every pixel: there is "
                        "nothing to register it by (an empty or failed scan?)\n",
                        kShared}),
    [](const ::testing::TestParamInfo<SharedUnitsCase>& info) { return std::string(info.param.name); });

// Masks are inside where their value is above 0, whatever store holds them:
// two mask files that mean the same mask give the same result, to the byte,
// through either front end. A mask stored as uint16 0/65535 or float 0/0.5
// (held with an offset: 0 on pixel -32768), or as int16 1/0 under scl_slope
// -1 and scl_inter 1, gives the result of its int16 0/1
// copy, for -maskt and -maskr of both front ends and for the masks of an
// extra pair (-mimgmaskt, -mimgmaskr); and a target mask on a coarser grid shifted
// against the target's (3 mm voxels, 0.4 mm off) as its nearest-neighbour
// resampling onto the target's grid through world coordinates, at samples on
// that grid (-sub 1 1 1). Each result differs from the run without the mask.
TEST(KvralignStore, MasksMeaningTheSameGiveTheSameResult) {
  struct Case {
    const char* name;
    FrontEnd frontEnd;
    std::vector<std::string> options;  // "@a" and "@b": the two mask files, "@" the scratch folder
    const char* a;
    const char* b;
  };
  const std::vector<std::string> pair{"-target", "@/t.nii.gz", "-source", "@/s.nii.gz"};
  const Case cases[] = {
      {"target_mask_uint16_0_65535", FrontEnd::kvralign, {"-maskt", "@a"}, "m16.nii.gz", "m1.nii.gz"},
      {"source_mask_float_0_0_5", FrontEnd::kvralign, {"-maskr", "@a"}, "mf.nii.gz", "m1.nii.gz"},
      {"extra_pair_masks_uint16_0_65535", FrontEnd::kvralign,
       {"-mimg", "1", "@/t.nii.gz", "@/s.nii.gz", "-mimgmaskt", "1", "@a", "-mimgmaskr", "1", "@a"}, "m16.nii.gz",
       "m1.nii.gz"},
      {"extra_pair_masks_float_0_0_5", FrontEnd::kvralign,
       {"-mimg", "1", "@/t.nii.gz", "@/s.nii.gz", "-mimgmaskt", "1", "@a", "-mimgmaskr", "-1", "@a"}, "mf.nii.gz",
       "m1.nii.gz"},
      // Stored 1 - mask with scl_slope -1 and scl_inter 1: the same mask,
      // never its inverse.
      {"source_mask_int16_negative_slope", FrontEnd::kvralign, {"-maskr", "@a"}, "mneg.nii.gz", "m1.nii.gz"},
      {"reg_option_target_mask_uint16_0_65535", FrontEnd::RegOption, {"-maskt", "@a"}, "m16.nii.gz", "m1.nii.gz"},
      {"reg_option_target_mask_int16_negative_slope", FrontEnd::RegOption, {"-maskt", "@a"}, "mneg.nii.gz",
       "m1.nii.gz"},
      {"reg_option_source_mask_float_0_0_5", FrontEnd::RegOption, {"-maskr", "@a"}, "mf.nii.gz", "m1.nii.gz"},
      {"target_mask_on_a_coarser_shifted_grid", FrontEnd::kvralign, {"-maskt", "@a"}, "coarse.nii.gz",
       "resampled.nii.gz"},
      {"reg_option_target_mask_on_a_coarser_shifted_grid", FrontEnd::RegOption, {"-maskt", "@a"}, "coarse.nii.gz",
       "resampled.nii.gz"},
  };
  ScratchDir dir;
  const std::string box = "(abs(x - 16) < 11) * (abs(y - 16) < 8) * (abs(z - 14) < 9)";
  WriteFiles(dir, "(32, 32, 32)", 0,
             {{"t.nii.gz", kBlob, "int16"},
              {"m16.nii.gz", box + " * 65535", "uint16"},
              {"mf.nii.gz", box + " * 0.5", "float32"},
              {"mneg.nii.gz", "1 - " + box, "int16", "-1", "1"},
              {"m1.nii.gz", box, "int16"}});
  WriteFiles(dir, "(32, 32, 32)", 2, {{"s.nii.gz", kBlob, "int16"}});
  // The coarse mask on its own grid, and where the nearest of its voxels
  // puts each target voxel (no voxel lies halfway between two of them).
  const std::string coarse = "(abs(3 * X + 0.4 - 16) < 10) * (abs(3 * Y + 0.4 - 14) < 7) * (abs(3 * Z + 0.4 - 15) < 9)";
  const auto on = [&coarse](const std::string& X, const std::string& Y, const std::string& Z) {
    return "(lambda X, Y, Z: " + coarse + ")(" + X + ", " + Y + ", " + Z + ")";
  };
  WriteFiles(dir, "(11, 11, 11)", 0.4, {{"coarse.nii.gz", on("x", "y", "z"), "int16"}}, 3.0);
  WriteFiles(dir, "(32, 32, 32)", 0,
             {{"resampled.nii.gz",
               on("np.round((x - 0.4) / 3)", "np.round((y - 0.4) / 3)", "np.round((z - 0.4) / 3)"), "int16"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs 0 and 1 with either mask, run 2 without: a mask that is read but
    // not applied (every voxel inside) would give the third result too.
    std::string files[3];
    bool ran = true;
    for (int run = 0; run < 3 && ran; ++run) {
      const std::string stem = dir.File(std::string(c.name) + "_" + std::to_string(run));
      std::vector<std::string> args = pair;
      for (std::size_t k = 0; k < c.options.size(); ++k) {
        const std::string& o = c.options[k];
        if (run == 2 && (o == "-maskt" || o == "-maskr" || o.compare(0, 9, "-mimgmask") == 0)) {
          k += o.compare(0, 9, "-mimgmask") == 0 ? 2 : 1;
          continue;
        }
        args.push_back(o);
      }
      for (const char* more : {"-Reg", "1", "-sub", "1", "1", "1", "-steps", "8", "-notsaveimage", "-o"})
        args.push_back(more);
      args.push_back(stem);
      for (std::string& a : args) {
        if (a == "@a") a = dir.File(run == 0 ? c.a : c.b);
        if (a.compare(0, 2, "@/") == 0) a = dir.File(a.substr(2));
      }
      int status = -1;
      std::string err;
      if (c.frontEnd == FrontEnd::kvralign) {
        const RunResult r = RunKvralign(args, dir.path());
        status = r.status;
        err = r.err;
      } else {
        const regtest::Outcome o = regtest::RunRegOption(args, true);
        status = o.status;
        err = o.err;
      }
      EXPECT_EQ(status, 0) << (run == 0 ? c.a : c.b) << "\n" << err;
      ran = status == 0;
      files[run] = kvralign_test::ReadFile(stem + ".AFF");
    }
    if (!ran) continue;
    EXPECT_FALSE(files[0].empty());
    EXPECT_EQ(files[0], files[1]);
    EXPECT_NE(files[0], files[2]) << "the mask changed nothing";
  }
}

}  // namespace
