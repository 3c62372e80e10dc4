// The unit an image's lengths are written in changes nothing of its
// registration: the example slices with every header scaled by k (pixels of
// k mm, sections of micrometre pixels at k = 0.002) and the schedule's mm
// values scaled alike end on the same pixels, in kvralign and in the generic
// front end; a sampling that leaves no level enough samples of the target is
// refused before the run, naming -sub and the pixel size; the docs' line for
// sections of sub-millimetre pixels runs on such sections; serial sections
// one thickness apart are not said to lie more than one thickness apart.

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignScaledSections.h"
#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrNumberText.h"
#include "kvrReadmeCommands.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::AdvisedOptions;
using kvralign_test::Concat;
using kvralign_test::Exists;
using kvralign_test::Head;
using kvralign_test::InPixels;
using kvralign_test::kRegOptionSlices;
using kvralign_test::PixelsOffKnown;
using kvralign_test::RunFrontEnd;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScaledPair;
using kvralign_test::ScratchDir;
using kvralign_test::WithAdvice;
using kvralign_test::WriteScaled;

namespace {

// The options of a schedule with its lengths in mm times k: the positive
// values of -sub, -smootht and -smoothr, -masktdi and -maskrdi, and (when
// `lengthInMm`, as in kvralign) the first -length (the later levels' values
// are multiples of the step it sets). Negative values (in voxels, or
// derived from the sampling) are kept.
std::vector<std::string> Scaled(const std::vector<std::string>& options, double k, bool lengthInMm) {
  std::vector<std::string> out;
  std::string option;
  int lengths = 0;
  for (const std::string& w : options) {
    char* end = nullptr;
    const double v = std::strtod(w.c_str(), &end);
    const bool number = end != w.c_str() && *end == '\0';
    if (!number) {
      option = w;
      out.push_back(w);
      continue;
    }
    const bool firstLength = option == "-length" && lengths++ == 0;
    const bool mm = option == "-sub" || option == "-smootht" || option == "-smoothr" || option == "-masktdi" ||
                    option == "-maskrdi" || (lengthInMm && firstLength);
    out.push_back(mm && v > 0 ? kvr::FormatC("%.9g", v * k) : w);
  }
  return out;
}

bool ReadMatrix(const std::string& path, float* m) { return kvrtest::ReadWrittenMatrix(path, m); }

// The mean distance in pixels over the head between two maps of the pair
// scaled by ka and kb.
double MeanApart(const Head& head, const float* a, double ka, const float* b, double kb) {
  double sum = 0.0;
  for (const auto& p : head.pixels) {
    double qa[2], qb[2];
    InPixels(a, ka, p.first, p.second, qa);
    InPixels(b, kb, p.first, p.second, qb);
    sum += std::hypot(qa[0] - qb[0], qa[1] - qb[1]);
  }
  return head.pixels.empty() ? 1e9 : sum / head.pixels.size();
}

// The example slices with their headers times k (pixels of k mm), named by k.
ScaledPair MakePair(const ScratchDir& dir, double k) {
  ScaledPair p;
  EXPECT_TRUE(kvralign_test::WriteScaledPair(dir, "_" + kvr::FormatC("%g", k), k, &p));
  return p;
}

}  // namespace

// The README's 2-D line with the head mask dilated by 5 mm, on the example
// slices with their headers times k and the line's mm values alike (-sub,
// the first -length, -masktdi): every k ends within 0.05 pixel of k = 1 (mean
// over the head) and within 0.1 pixel of the known map. Before, the cut of
// the finite-difference steps to an image's half extent stayed 1 mm whatever
// the image.
TEST(KvralignUnitScale, ReadmeSliceLineEndsOnTheSamePixelsAtEveryUnit) {
  const std::vector<std::string> schedule = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(schedule.empty());
  const Head head;
  ASSERT_FALSE(head.pixels.empty());
  ScratchDir dir;
  float reference[16];
  for (const double k : {1.0, 0.001, 0.002, 0.004, 1000.0}) {
    SCOPED_TRACE("k = " + kvr::FormatC("%g", k));
    const ScaledPair p = MakePair(dir, k);
    const std::string out = dir.File("r_" + kvr::FormatC("%g", k));
    const std::vector<std::string> masked = Concat(schedule, {"-maskt", p.mask, "-masktdi", "5"});
    const RunResult r = RunKvralign(Concat({"-target", p.target, "-source", p.source, "-o", out, "-notsaveimage",
                                            "-v", "0"},
                                           Scaled(masked, k, true)),
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    float m[16];
    ASSERT_TRUE(ReadMatrix(out + ".AFF", m));
    EXPECT_LT(PixelsOffKnown(head, m, k), 0.1);
    if (k == 1.0) {
      std::memcpy(reference, m, sizeof(m));
      continue;
    }
    EXPECT_LT(MeanApart(head, m, k, reference, 1.0), 0.05);
  }
}

// The generic front end with its slice schedule (docs/library.md), whose
// -length is the size of a step of mm, degrees and scalings and stays as
// given: its translation steps are in the image's unit. Before, k = 0.002
// failed at level 1 (status 1; k = 0.01 ended 8.4 pixels off). Two full runs
// (this front end's finite differences make each long); bench/unit_scale.py
// runs the table from 0.001 to 1000.
TEST(KvralignUnitScale, RegOptionSliceScheduleEndsOnTheSamePixelsAtEveryUnit) {
  const Head head;
  ASSERT_FALSE(head.pixels.empty());
  ScratchDir dir;
  float reference[16];
  for (const double k : {1.0, 0.002}) {
    SCOPED_TRACE("k = " + kvr::FormatC("%g", k));
    const ScaledPair p = MakePair(dir, k);
    const std::string out = dir.File("aff_" + kvr::FormatC("%g", k));
    const regtest::Outcome o = regtest::RunRegOption(
        Concat({"-aff", "-target", p.target, "-source", p.source, "-o", out, "-notsaveimage"},
               Scaled(kRegOptionSlices, k, false)),
        true);
    ASSERT_EQ(o.status, 0) << o.err;
    float m[16];
    ASSERT_TRUE(ReadMatrix(out + ".AFF", m));
    EXPECT_LT(PixelsOffKnown(head, m, k), 0.15);
    if (k == 1.0) {
      std::memcpy(reference, m, sizeof(m));
      continue;
    }
    EXPECT_LT(MeanApart(head, m, k, reference, 1.0), 0.05);
  }
}

// A schedule in mm made for pixels hundreds of times the target's leaves
// every level one or a few samples: refused before the run, in both front
// ends, naming -sub, the pixel size and what to give (the README's 2-D line
// as given on sections of 0.002 and 0.005 mm pixels). Before: status 0 about
// the start, or status 1 "no level of the run has anything to compare" with
// no word of the sampling. The same line on pixels of 0.1 mm leaves four of
// its five levels under 16 samples a bin: refused too, with the values to
// give (it ran with a warning a level and ended 57 pixels off).
TEST(KvralignUnitScale, SamplingCoarserThanTheImageIsRefused) {
  const std::vector<std::string> schedule = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(schedule.empty());
  ScratchDir dir;
  for (const double k : {0.002, 0.005}) {
    SCOPED_TRACE("pixels of " + kvr::FormatC("%g", k) + " mm");
    const ScaledPair p = MakePair(dir, k);
    const std::string out = dir.File("refused");
    const RunResult r =
        RunKvralign(Concat({"-target", p.target, "-source", p.source, "-o", out, "-v", "0"}, schedule), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: no level of the run samples the target image"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-sub"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pixels of " + kvr::FormatC("%g", k) + " mm"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("suits pixels of " + kvr::FormatC("%g", k) + " mm"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(out + ".AFF"));
    const regtest::Outcome o = regtest::RunRegOption(
        Concat({"-aff", "-target", p.target, "-source", p.source, "-o", out}, kRegOptionSlices), true);
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.err.find("error: no level of the run samples the target image"), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(out + ".AFF"));
  }
  const ScaledPair p = MakePair(dir, 0.1);
  const std::string out = dir.File("sparse");
  const RunResult r = RunKvralign(
      Concat({"-target", p.target, "-source", p.source, "-o", out, "-notsaveimage", "-v", "0"}, schedule), dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: 4 of the run's 5 levels sample the target image"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("suits pixels of 0.1 mm"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(out + ".AFF"));
}

// The refusal counts the samples the level would take, to the sample (the
// level's grid, in single precision): on 221 x 257 pixels of 0.002 mm,
// -sub 0.44 0.0512 1 gives the level 2 x 12 samples, fewer than the 32 bins,
// and is refused (counted in double it passed, with 3 x 12, and the level
// then had nothing to compare); -sub 0.1 0.09 1 gives 6 x 7 = 42, just above
// the bins: it runs, warned of its few samples a bin.
TEST(KvralignUnitScale, SamplingRefusalCountsTheLevelsSamples) {
  ScratchDir dir;
  const ScaledPair p = MakePair(dir, 0.002);
  const struct {
    std::vector<std::string> sub;
    int status;
    const char* said;  // part of the error line; "" for none
  } cases[] = {{{"0.44", "0.0512", "1"}, 1, "at most 24 samples (level 1, -sub 0.44 0.0512 1, over its 221 x 257 pixels"},
               {{"0.1", "0.09", "1"}, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("-sub " + c.sub[0] + " " + c.sub[1]);
    const RunResult r = RunKvralign(Concat({"-target", p.target, "-source", p.source, "-o", dir.File("r"),
                                            "-notsaveimage", "-v", "0", "-Reg", "1", "-steps", "2", "-MI", "3", "2",
                                            "32", "-sub"},
                                           c.sub),
                                    dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.said) {
      EXPECT_NE(r.err.find("error: no level of the run samples the target image"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("error: "), std::string::npos) << r.err;
    }
  }
}

// On sections of 0.002 mm pixels, -sub in pixels (nothing to scale) and the
// first -length alone times the pixel size (the later levels' values are
// multiples of the step it sets) ends on the known map: the README's line as
// such a user writes it.
TEST(KvralignUnitScale, SamplingInPixelsWithTheFirstLengthScaled) {
  const Head head;
  ASSERT_FALSE(head.pixels.empty());
  ScratchDir dir;
  const ScaledPair p = MakePair(dir, 0.002);
  const RunResult r = RunKvralign(
      {"-target", p.target, "-source", p.source, "-o", dir.File("r"), "-notsaveimage", "-v", "0", "-pre", "3",
       "-Reg", "5", "-sub", "-4", "-4", "-1", "-sub", "-4", "-4", "-1", "-sub", "-2", "-2", "-1", "-sub", "-1.2",
       "-1.2", "-1", "-sub", "-0.75", "-0.75", "-1", "-steps", "20", "-150", "100", "50", "50", "-length", "0.00024",
       "8.33", "2.5", "1.5", "0.3", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2", "-smootht", "-1", "-1",
       "-1", "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "3", "2", "32"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  float m[16];
  ASSERT_TRUE(ReadMatrix(dir.File("r.AFF"), m));
  EXPECT_LT(PixelsOffKnown(head, m, 0.002), 0.1);
}

// Serial sections 0.005 mm thick one thickness apart (at 2.5 and 2.505 mm,
// or 12.345 and 12.35 mm, where single precision makes the distance 1e-7 mm
// more than the thickness) are one thickness apart, not more: no warning.
// One and a half thicknesses apart, and 3 mm slices 4 mm apart, are warned
// (placed 40 mm up: a slice at the origin on the world's axes is a picture).
TEST(KvralignUnitScale, SectionsOneThicknessApartAreNotWarned) {
  struct Row {
    double k, z, apart;
    bool warned;
  };
  const Row rows[] = {{0.005, 2.5, 0.005, false},
                      {0.005, 12.345, 0.005, false},
                      {0.005, 2.5, 0.0075, true},
                      {3.0, 40.0, 3.0, false},
                      {3.0, 40.0, 4.0, true}};
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(kvr::FormatC("%g mm sections at %g mm, %g mm apart", row.k, row.z, row.apart));
    const std::string target = dir.File("t" + std::to_string(n) + ".nii.gz");
    const std::string source = dir.File("s" + std::to_string(n) + ".nii.gz");
    ++n;
    ASSERT_TRUE(WriteScaled("brain2d/t1_border20.nii.gz", row.k, target, row.z));
    ASSERT_TRUE(WriteScaled("brain2d/pd_border20.nii.gz", row.k, source, row.z + row.apart));
    const RunResult r = RunKvralign({"-target", target, "-source", source, "-o", dir.File("apart"), "-notsaveimage",
                                     "-Reg", "0", "-v", "0"},
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("more than the slice thickness") != std::string::npos, row.warned) << r.err;
  }
}

// The docs' line for sections of sub-millimetre pixels (docs/kvralign.md),
// every mm value of the README's 2-D line times the pixel size, run as
// written on the example slices as sections of 0.005 mm pixels with the head
// mask: within 0.1 pixel of the known map.
TEST(KvralignUnitScale, DocsSectionsLineRunsAsWritten) {
  const std::string docs = kvrtest::ReadTextFile(std::string(KVR_SOURCE_DIR) + "/docs/kvralign.md");
  std::vector<std::string> line;
  for (const std::vector<std::string>& l : kvrtest::ShellCommandLines(docs))
    for (std::size_t i = 0; i + 1 < l.size(); ++i)
      if (l[i] == "-target" && l[i + 1].rfind("sections/", 0) == 0) line = l;
  ASSERT_FALSE(line.empty()) << "no line `kvralign -target sections/...` in docs/kvralign.md";
  const Head head;
  ScratchDir dir;
  const ScaledPair p = MakePair(dir, 0.005);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const std::string& before = line[i - 1];
    if (before == "-target") args.push_back(p.target);
    else if (before == "-source") args.push_back(p.source);
    else if (before == "-maskt") args.push_back(p.mask);
    else if (before == "-o") args.push_back(dir.File("sections"));
    else args.push_back(line[i]);
  }
  args.push_back("-notsaveimage");
  const RunResult r = RunKvralign(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  float m[16];
  ASSERT_TRUE(ReadMatrix(dir.File("sections.AFF"), m));
  EXPECT_LT(PixelsOffKnown(head, m, 0.005), 0.1);
}

namespace {

// A smooth blob on a 2-D grid of n x n pixels of 1 mm, its centre `shift`
// pixels along x from the grid's.
bool WriteBlob(int n, float shift, const std::string& path) {
  kvrImageDataT<short> image;
  const int size[4] = {n, n, 1, 1};
  const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  kvrImageInfo info;
  image.NewImage(2, size, spacing, &info);
  const float c = (n - 1) / 2.0f;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float dx = x - c - shift, dy = y - c;
      image.SetPixelByGreyscale(
          x, y, 0, 0, static_cast<short>(900.0f * std::exp(-(dx * dx / (0.08f * n * n) + dy * dy / (0.04f * n * n)))));
    }
  return kvr::SaveImage(&image, KVR_TYPE_SHORT, path);
}

}  // namespace

// Every refusal of the sampling gives the values to run with, and those
// values, given as the line says, run and land: the README's 2-D line with
// its mask on sections of 0.005 mm pixels (kvralign: the -sub spacings, the
// first -length and -masktdi times the pixel size), a short slice schedule of
// the generic front end on them (its -sub alone: its -length is a step in
// the image's unit), and blobs of 8 x 8 and 16 x 16 pixels under the
// defaults (every pixel and fewer bins). Before, the sections were told to
// scale every mm value or -length (11 pixels off in the generic front end;
// -sub in pixels alone failed at level 2) and the small images -sub -4 -4 -1
// (still too few samples).
TEST(KvralignUnitScale, RefusalAdviceRunsAsGiven) {
  struct Row {
    const char* what;
    bool regOption;
    int blob;  // 0: the example slices as sections of 0.005 mm pixels
    std::vector<std::string> options;
    double pixelsOff;
  };
  const std::vector<std::string> readme = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(readme.empty());
  const std::vector<Row> rows = {
      {"kvralign, README line with its mask", false, 0, Concat(readme, {"-masktdi", "5"}), 0.1},
      {"reg_option, short slice schedule", true, 0,
       {"-pre", "3", "-Reg", "2", "-sub", "4", "4", "1", "-sub", "2", "2", "1", "-steps", "20", "40", "-length", "0.5",
        "1.5", "-linesearch", "1", "-regular", "1", "2", "-smootht", "-1", "-1", "-smoothr", "-1", "-1", "-MI", "1",
        "2", "32"},
       0.5},
      {"kvralign, 8 x 8 blob, defaults", false, 8, {}, 0.5},
      {"kvralign, 16 x 16 blob, defaults", false, 16, {}, 0.5},
  };
  const Head head;
  ASSERT_FALSE(head.pixels.empty());
  ScratchDir dir;
  const ScaledPair sections = MakePair(dir, 0.005);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    std::string target = sections.target, source = sections.source;
    std::vector<std::string> options = row.options;
    if (row.blob > 0) {
      target = dir.File("blob_t" + tag + ".nii.gz");
      source = dir.File("blob_s" + tag + ".nii.gz");
      ASSERT_TRUE(WriteBlob(row.blob, 0.0f, target));
      ASSERT_TRUE(WriteBlob(row.blob, 1.5f, source));
    } else if (!row.regOption) {
      options = Concat({"-maskt", sections.mask}, options);
    }
    const std::string out = dir.File("advised" + tag);
    auto run = [&](const std::vector<std::string>& o, std::string* err) {
      const RunResult r = RunFrontEnd(
          row.regOption, Concat({"-target", target, "-source", source, "-o", out, "-notsaveimage"}, o), dir.path());
      *err = r.err;
      return r.status;
    };
    std::string err;
    EXPECT_EQ(run(options, &err), row.regOption ? -1 : 1);
    ASSERT_NE(err.find("error: no level of the run samples the target image"), std::string::npos) << err;
    const auto advised = AdvisedOptions(err);
    ASSERT_FALSE(advised.empty()) << err;
    const std::vector<std::string> given = WithAdvice(options, advised);
    std::string line;
    for (const std::string& w : given) line += w + " ";
    SCOPED_TRACE("advised: " + line);
    ASSERT_EQ(run(given, &err), 0) << err;
    EXPECT_EQ(err.find("fewer than 16 a bin"), std::string::npos) << err;
    float m[16];
    ASSERT_TRUE(ReadMatrix(out + ".AFF", m));
    if (row.blob == 0) {
      EXPECT_LT(PixelsOffKnown(head, m, 0.005), row.pixelsOff);
      continue;
    }
    // The source's blob lies 1.5 pixels further along x: target pixel (i, j)
    // at source pixel (i + 1.5, j).
    double sum = 0.0;
    for (int j = 0; j < row.blob; ++j)
      for (int i = 0; i < row.blob; ++i) {
        double q[2];
        InPixels(m, 1.0, i, j, q);
        sum += std::hypot(q[0] - (i + 1.5), q[1] - j);
      }
    EXPECT_LT(sum / (row.blob * row.blob), row.pixelsOff);
  }
}

// The README's 2-D line with -sub in pixels but its first -length left in
// mm for 1 mm pixels, on sections of 0.005 mm pixels: a level goes astray,
// and the line says what holds it, the first -length times the pixel size
// with its value; given as said, the run lands on the known map. Before, it
// said "a shorter -length or fewer -steps at level 2 holds it", which does
// not.
TEST(KvralignUnitScale, AStrayLevelNamesTheFirstLengthThatHoldsIt) {
  const std::vector<std::string> line = {
      "-pre", "3", "-Reg", "5", "-sub", "-4", "-4", "-1", "-sub", "-4", "-4", "-1", "-sub", "-2", "-2", "-1", "-sub",
      "-1.2", "-1.2", "-1", "-sub", "-0.75", "-0.75", "-1", "-steps", "20", "-150", "100", "50", "50", "-length",
      "0.12", "8.33", "2.5", "1.5", "0.3", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2", "-smootht", "-1",
      "-1", "-1", "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "3", "2", "32"};
  const Head head;
  ASSERT_FALSE(head.pixels.empty());
  ScratchDir dir;
  const ScaledPair p = MakePair(dir, 0.005);
  const std::vector<std::string> io = {"-target", p.target, "-source", p.source, "-o", dir.File("astray"),
                                       "-notsaveimage", "-v", "0"};
  RunResult r = RunKvralign(Concat(io, line), dir.path());
  ASSERT_EQ(r.status, 1) << r.err;
  const std::string said = "(-length ";
  const std::size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fewer -steps at level"), std::string::npos) << r.err;
  const std::string value = r.err.substr(at + said.size(), r.err.find_first_of(", )", at + said.size()) - at - said.size());
  std::vector<std::string> given = line;
  for (std::size_t i = 0; i + 1 < given.size(); ++i)
    if (given[i] == "-length") given[i + 1] = value;
  r = RunKvralign(Concat(io, given), dir.path());
  ASSERT_EQ(r.status, 0) << r.err << "-length " << value;
  float m[16];
  ASSERT_TRUE(ReadMatrix(dir.File("astray.AFF"), m));
  EXPECT_LT(PixelsOffKnown(head, m, 0.005), 0.1);
}

// A target and a source whose pixel sizes are a hundred times apart or more
// (a header in mm with values meant in micrometres) are named before the
// levels, both sizes given, in both front ends and either role, whatever the
// run then does; 20 times apart (a section beside an MR slice) is not. Before,
// such a pair failed with lines about scales or lengths and no word of the
// pixel sizes.
TEST(KvralignUnitScale, PixelSizesFarApartAreNamed) {
  struct Row {
    double target, source;
    bool regOption, warned;
  };
  const Row rows[] = {{1.0, 0.001, false, true},
                      {0.001, 1.0, false, true},
                      {1.0, 0.001, true, true},
                      {0.005, 1.0, true, true},
                      {1.0, 0.05, false, false},
                      {1.0, 0.05, true, false}};
  ScratchDir dir;
  for (const double k : {1.0, 0.001, 0.005, 0.05}) {
    const std::string tag = kvr::FormatC("%g", k);
    ASSERT_TRUE(WriteScaled("brain2d/t1_border20.nii.gz", k, dir.File("t_" + tag + ".nii.gz")));
    ASSERT_TRUE(WriteScaled("brain2d/pd_r10x13y17.nii.gz", k, dir.File("s_" + tag + ".nii.gz")));
  }
  for (const Row& row : rows) {
    const std::string t = kvr::FormatC("%g", row.target), s = kvr::FormatC("%g", row.source);
    SCOPED_TRACE(std::string(row.regOption ? "reg_option" : "kvralign") + ": pixels of " + t + " mm onto " + s);
    const std::vector<std::string> args = {"-target", dir.File("t_" + t + ".nii.gz"), "-source",
                                           dir.File("s_" + s + ".nii.gz"), "-o", dir.File("apart"),
                                           "-notsaveimage", "-Reg", "1", "-steps", "1"};
    const std::string err = RunFrontEnd(row.regOption, args, dir.path()).err;
    const std::string named = "has pixels of " + t + " mm and the source ";
    const bool warned = err.find("warning: the target ") != std::string::npos &&
                        err.find(named) != std::string::npos && err.find(" of " + s + " mm, ") != std::string::npos;
    EXPECT_EQ(warned, row.warned) << err;
  }
}
