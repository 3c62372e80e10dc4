// The built kvralign program: start-up texts, help, exit statuses, error lines
// and the names and forms of its result files.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <ostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignSmallImages.h"
#include "apps/kvralignTestSupport.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrReadmeCommands.h"
#include "kvrSliceMaskFixtures.h"
#include "kvrVersion.h"

using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::ListDir;
using kvralign_test::ReadFile;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::string kSlice = Data("brain2d/pd_border20.nii.gz");
const std::string kSliceMoved = Data("brain2d/pd_r10x13y17.nii.gz");
const std::string kMask = Data("brain2d/mask_border20.nii.gz");
const std::string kHead = Data("head3d/t1.nii.gz");
const std::string k4D = Data("formats/example4d.nii.gz");

const char* const kStartLines =
    "\n  This tool from KVRPROJ provides the affine/rigid registration, please cite the paper below:\n";

const char* const kShortList =
    "  kvralign [options]        \n"
    "  <-target img.>            (target image, some times referred to as test image)\n"
    "  <-source img.>            (source image, some times referred to as ref image)\n"
    "  <-o savename>             (string for saving transformed -source image, file names prefix)\n"
    "  <-sub fx fy fz [ft]>      ([3 3 3], sampling spacing; positive: mm/ms; negative: pixels)\n"
    "  <-maskt img.>             (mask image on target image, -maskr on source image) \n"
    "  <-Reg i>                  ([1] number of registrations)\n"
    "  <-pre Y>                   Y is pre-alignment options: [1] default identity \n"
    "                             2 pre-align by image centre points \n"
    "                             3 pre-align by image gray level centre \n"
    " \n";

// The long list up to the "-MI" line, whose pointer text is free, and after it.
const char* const kLongListHead =
    "  kvralign [options]        \n"
    "  <-target img.>            (target image, some times referred to as test image)\n"
    "  <-source img.>            (source image, some times referred to as ref image)\n"
    "  <-o savename>             (string for saving transformed -source image, file names prefix)\n"
    "  <-notsaveimage>           (do not save resultant images)\n"
    "  <-sub fx fy fz [ft]>      ([3 3 3], sampling spacing; positive: millimeter/seconds interval; negative: pixels "
    "interval)\n"
    "  <-roi i i i>              (roi region on target image from x, y, z pixel size, will be transformed by -locpre i "
    "if put before) \n"
    "  <-ROI i i i>              (roi region on target image to x, y, z pixel size, will be transformed by -locpre i "
    "if put before) \n"
    "  <-maskt img.>             (mask image on target image, -maskr on source image) \n"
    "  <-masktdi f>              ([0] dilate the target mask region with f mm, -maskrdi the source mask)\n"
    "  <-smootht f>              ([0] f (mm) Gaussian smooth on target image, -1: image scale. -smoothr for source "
    "image)\n"
    "  <-Reg i>                  ([1] number of registrations)\n"
    "------------------------------------------------------\n"
    "  OPTIONS of gradient optimization computation; use setting in previous -Reg when un-set \n"
    "  <-steps i...i>            ([50] number of iterations in gradient descent optimization, multi-input related to "
    "-Reg)\n"
    "  <-length f...f>           ([0.2] optimization step length, multi-input related to -Reg)\n"
    "  <-regular f...f>          ([1] regular rate in regular gradient search for resetting length and diff length /= "
    "regular when gradient direction turn back) \n"
    "  <-linesearch i...i>       ([1] line search along cost function gradient direction, 1:yes,-1:no,0:use default, "
    "recommend Reg-1 use)\n"
    "------------------------------------------------------\n"
    "  OPTIONS of  AFFINE transformation registration: \n"
    "  <-pre Y>                   Y is pre-alignment options: [1] default identity \n"
    "                             2 pre-align by image centre points \n"
    "                             3 pre-align by image gray level centre \n"
    "  <-pre 0 T.TFM>            (T is pre-alignment transformation file which has same transform type as given)\n"
    "------------------------------------------------------\n"
    "  OPTIONS of similarity computation, default normalized mutual information\n"
    "  <-MI pdf mitype hb>       (information similarity measure";

const char* const kLongListTail =
    "  <-MIIB e [i i]>           ([1] 1: NORMAL; 2: MASK; 3: EXCLUDE2PERCENT; 4: MASKEXCLUDE2PERCENT; 5: PRESET from "
    "to)\n"
    "  <-cc>                     (square cross correlation/coefficient similarity) \n"
    "  <-mimg n test1..n ref2..n w1..n> (MULTIPLE IMAGE input registration default NMI for other images, noted metric0 "
    "use -target/-source, and w0=1)\n"
    "  <-mimgmetric i ss>         (set metric type for the ith, 1:n, metric, ss is nmi or cc; WEIGHT for NMI:CC is "
    "5~10:1)\n"
    "  <-mimgmaskt i img>         (mask target image for the ith, 1:n, OTHER metrics, NOT be transformed even with "
    "-pre or concatenation; -mimgmaskr for source; i==-1, set to all)\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(l);
  return lines;
}

// Checks the banner and the start-up lines that every run prints first and
// returns what follows them.
std::string AfterStartUp(const std::string& out) {
  const std::vector<std::string> lines = Lines(out);
  if (lines.size() < 8) {
    ADD_FAILURE() << "too short:\n" << out;
    return "";
  }
  const std::string frame = "* " + std::string(65, '*') + " *";
  EXPECT_EQ(lines[0], frame);
  EXPECT_EQ(lines[3], frame);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(lines[i].size(), 69u) << lines[i];
    EXPECT_EQ(lines[i].front(), '*');
    EXPECT_EQ(lines[i].back(), '*');
  }
  const std::string named = lines[1] + lines[2];
  EXPECT_NE(named.find("kvrproj"), std::string::npos);
  EXPECT_NE(named.find("version 2.2"), std::string::npos);
  // The project's one version (CMakeLists.txt) in the banner and the citation.
  EXPECT_NE(named.find("version " KVR_VERSION " "), std::string::npos) << named;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) pos = out.find('\n', pos) + 1;
  EXPECT_EQ(out.compare(pos, std::string(kStartLines).size(), kStartLines), 0) << out.substr(pos, 200);
  pos += std::string(kStartLines).size();
  // The citation: one line in double quotes after two blanks, then a blank line.
  const size_t end = out.find('\n', pos);
  const std::string citation = out.substr(pos, end - pos);
  EXPECT_EQ(citation.substr(0, 3), "  \"") << citation;
  EXPECT_EQ(citation.back(), '"') << citation;
  EXPECT_NE(citation.find("kvrproj"), std::string::npos);
  const std::string version = "version " KVR_VERSION "\"";
  EXPECT_EQ(citation.compare(citation.size() - std::min(version.size(), citation.size()), std::string::npos, version), 0)
      << citation;
  EXPECT_EQ(out.compare(end, 2, "\n\n"), 0);
  return out.substr(end + 2);
}

TEST(KvralignHelp, NoArgumentAndShortHelp) {
  ScratchDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    const RunResult r = RunKvralign(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(AfterStartUp(r.out), kShortList);
    EXPECT_EQ(r.err, "");
  }
}

TEST(KvralignHelp, LongHelp) {
  ScratchDir dir;
  const RunResult r = RunKvralign({"-H"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string rest = AfterStartUp(r.out);
  const std::string head = kLongListHead;
  ASSERT_EQ(rest.compare(0, head.size(), head), 0) << rest;
  const size_t miEnd = rest.find(") \n", head.size());
  ASSERT_NE(miEnd, std::string::npos);
  EXPECT_EQ(rest.find('\n', head.size()), miEnd + 2) << "the -MI line is one line";
  // The bin counts the metric takes, named where the option is.
  EXPECT_NE(rest.substr(head.size(), miEnd - head.size()).find("hb: histogram bins, 1 to 2048;"), std::string::npos)
      << rest;
  EXPECT_EQ(rest.substr(miEnd + 3), kLongListTail);
}

TEST(KvralignHelp, HelpFlagsAmongOtherArgumentsAreNoHelpRequest) {
  ScratchDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x"}, std::vector<std::string>{"-h", "-v", "1"},
        std::vector<std::string>{"-H", "-notsaveimage"}}) {
    const RunResult r = RunKvralign(args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.find("kvralign [options]"), std::string::npos);
    EXPECT_NE(r.err.find("error: no target image given"), std::string::npos) << r.err;
  }
}

TEST(KvralignEcho, ArgumentsAreEchoedUnlessSilenced) {
  ScratchDir dir;
  RunResult r = RunKvralign({"-x", "1.5"}, dir.path());
  std::string rest = AfterStartUp(r.out);
  EXPECT_EQ(rest.substr(0, rest.find('\n') + 1), std::string(KVRALIGN_BINARY) + " -x 1.5 \n");

  r = RunKvralign({"-v", "0", "-x"}, dir.path());
  rest = AfterStartUp(r.out);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(r.status, 255);
}

// The driver's progress lines of a two-level run, in order, by verbosity.
struct ProgressCase {
  const char* verbosity;
  std::vector<std::string> inOrder;  // fragments expected in this order on standard output
  bool success;                      // "success: " lines expected at all
  bool debug;                        // "debug: " lines expected at all
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << "v" << c.verbosity; }

class KvralignProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(KvralignProgressTest, LevelsAreReportedInOrder) {
  const ProgressCase& c = GetParam();
  ScratchDir dir;
  const RunResult r = RunKvralign({"-target", kSlice, "-source", kSliceMoved, "-Reg", "2", "-steps", "1", "-sub", "6",
                                   "6", "6", "-sub", "-4", "-4", "-4", "-notsaveimage", "-o", dir.File("r"), "-v",
                                   c.verbosity},
                                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rest = AfterStartUp(r.out);
  size_t pos = 0;
  for (const std::string& f : c.inOrder) {
    const size_t at = rest.find(f, pos);
    ASSERT_NE(at, std::string::npos) << "missing after offset " << pos << ": " << f << "\n" << rest;
    pos = at + f.size();
  }
  EXPECT_EQ(rest.find("success: ") != std::string::npos, c.success) << rest;
  EXPECT_EQ(rest.find("debug: ") != std::string::npos, c.debug) << rest;
  // Each level reports its run time in whole seconds: to - from = using.
  const std::string runOver = "\nsuccess: Run over! from ";
  int levels = 0;
  for (size_t at = rest.find(runOver); at != std::string::npos; at = rest.find(runOver, at + 1), ++levels) {
    long t0 = 0, t1 = 0, used = -1;
    char tail[16] = {0};
    ASSERT_EQ(std::sscanf(rest.c_str() + at + runOver.size(), "%ld to %ld using %ld%15[a-z!]", &t0, &t1, &used, tail),
              4);
    EXPECT_EQ(t1 - t0, used);
    EXPECT_STREQ(tail, "seconds!");
  }
  EXPECT_EQ(levels, c.success ? 2 : 0);
}

const std::vector<std::string> kLevelLines{
    "success: PRE - Transformation is IDENTITY \n",  "success: set differential step object \n",
    "success: interpolation linear model!\n",        "\nsuccess: *** Registration 1 *** \n",
    "success: physical sampling 6x6x6 mm\n",         "success: \t \t set ref image after re-gaussian\n",
    "\nsuccess: Run over! from ",                    "\nsuccess: *** Registration 2 *** \n",
    "success: physical sampling 4x4x4 mm\n",         "success: \t \t set ref image after re-gaussian\n",
    "\nsuccess: Run over! from "};

INSTANTIATE_TEST_SUITE_P(
    Verbosity, KvralignProgressTest,
    ::testing::Values(ProgressCase{"0", {}, false, false}, ProgressCase{"1", kLevelLines, true, false},
                      ProgressCase{"2",
                                   {"\nsuccess: *** Registration 1 *** \n", "debug: finish setting differential \n",
                                    "debug: \n", "success: physical sampling 6x6x6 mm\n",
                                    "debug: finish setting FFD and Reg \n", "debug: \t sigmas for test image 0 0 0\n",
                                    "debug: \t sigmas for ref image 0 0 0\n", "\nsuccess: Run over! from ",
                                    "\nsuccess: *** Registration 2 *** \n", "success: physical sampling 4x4x4 mm\n",
                                    "\nsuccess: Run over! from "},
                                   true, true}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return "v" + std::string(info.param.verbosity); });

// ---------------------------------------------------------------------------
// Exit statuses and error lines
// ---------------------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::vector<std::string> args;  // "@dir/" at the start of an argument is replaced by the scratch folder
  int status;
  const char* err;  // expected on standard error ("" for nothing particular)
  const char* out;  // expected on standard output ("" for nothing particular)
  bool noOutput;    // nothing in the folder may appear, vanish or change
  std::vector<std::string> kept = {};  // folder files that stay byte-identical even on success
  const char* regular = "";            // a folder name that must be a regular file afterwards
  // A file of the folder holding the known map from target to source world:
  // the result @dir/r.AFF must lie within `within` mm of it.
  const char* truth = "";
  double within = 0.0;
  const char* absent = "";  // a text that must not appear on standard error
  // Refused before the work: no level starts (the default verbosity prints
  // each one) and the one error line is all that is said.
  bool beforeWork = false;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// The README's command for the slices from `target` onto `source` (its
// schedule), the image not saved.
std::vector<std::string> ReadmeSliceRun(const std::string& target, const std::string& source) {
  std::vector<std::string> args = {"-target", target, "-source", source, "-o", "@dir/r", "-notsaveimage"};
  for (const std::string& a : kvrtest::ReadmeSchedule("examples/brain2d")) args.push_back(a);
  return args;
}

class KvralignStatusTest : public ::testing::TestWithParam<StatusCase> {};

// A value written big-endian into `bytes` at `at`.
template <class V>
void PutBigEndian(std::string& bytes, std::size_t at, V v) {
  unsigned char p[sizeof(V)];
  std::memcpy(p, &v, sizeof(V));
  const bool little = kvr::IsLittleEndianMachine();
  for (std::size_t i = 0; i < sizeof(V); ++i) bytes[at + i] = static_cast<char>(p[little ? sizeof(V) - 1 - i : i]);
}

// The blob of SmallImage on voxels of `voxel` mm, written as `name` and moved
// `away` mm from the world origin on x, y and z by the header fields of
// `form`: "two_axes" (GIPL: the origin field, the centre voxel's position,
// with an orientation of two axes), "full_matrix" (GIPL: voxel 0 by a full
// orientation matrix) or "sform" (NIfTI-1: voxel 0 by the sform, qform code 0).
// The library's writers refuse a grid too far away, so the fields are set in
// the bytes of a file written at the origin.
void WriteFarAway(const std::string& name, const std::string& form, double away, float voxel) {
  const kvrImageDataT<short> blob = kvralign_test::SmallImage(0.0f, false);
  kvrImageDataT<short> image;
  const float spacing[4] = {voxel, voxel, voxel, 1};
  kvrImageInfo blank;
  ASSERT_TRUE(image.NewImage(3, blob.GetImageSize(), spacing, &blank));
  std::copy(blob.GetImageData(), blob.GetImageData() + blob.GetNumberOfPixels(), image.GetImageData());
  ASSERT_TRUE(kvr::SaveImage<short>(&image, 15, name));
  std::string bytes = ReadFile(name);
  const float a = static_cast<float>(away);
  const float full[12] = {voxel, 0, 0, a, 0, voxel, 0, a, 0, 0, voxel, a};
  if (form == "sform") {
    const std::int16_t codes[2] = {0, 1};
    bytes.replace(252, sizeof(codes), reinterpret_cast<const char*>(codes), sizeof(codes));
    bytes.replace(280, sizeof(full), reinterpret_cast<const char*>(full), sizeof(full));
  } else {
    const float twoAxes[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) PutBigEndian(bytes, 106 + 4 * i, form == "full_matrix" ? full[i] : twoAxes[i]);
    for (int i = 0; i < 3; ++i) PutBigEndian(bytes, 204 + 8 * i, form == "full_matrix" ? 0.0 : away);
  }
  kvralign_test::WriteFile(name, bytes);
}

std::string Expand(const std::string& arg, const std::string& dir) {
  return arg.compare(0, 5, "@dir/") == 0 ? dir + "/" + arg.substr(5) : arg;
}

// Every "@dir/" of a line replaced by the scratch folder.
std::string ExpandAll(std::string line, const std::string& dir) {
  for (std::size_t at = line.find("@dir/"); at != std::string::npos; at = line.find("@dir/", at + dir.size()))
    line.replace(at, 4, dir);
  return line;
}

// The folder's entries with their bytes (links by their target, other special
// files by their kind).
std::vector<std::pair<std::string, std::string>> FolderState(const ScratchDir& dir) {
  std::vector<std::pair<std::string, std::string>> state;
  for (const std::string& name : ListDir(dir.path())) {
    const std::string path = dir.File(name);
    struct stat st;
    std::string content;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof(target));
      content = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      content = ReadFile(path);
    } else {
      content = "special";
    }
    state.emplace_back(name, content);
  }
  return state;
}

TEST_P(KvralignStatusTest, StatusErrorLineAndFiles) {
  const StatusCase& c = GetParam();
  ScratchDir dir;
  // Damaged copies of a real image and a folder posing as one.
  const std::string whole = ReadFile(kSlice);
  kvralign_test::WriteFile(dir.File("truncated.nii.gz"), whole.substr(0, whole.size() / 2));
  kvralign_test::WriteFile(dir.File("header_only.nii"), std::string(348, '\0'));
  ::mkdir(dir.File("folder.nii.gz").c_str(), 0755);
  // Two-frame series whose frames lie 2000 apart, as a file in milliseconds
  // with a two-second repetition stores them.
  {
    const kvrImageDataT<short> target = kvralign_test::SmallImage(0.0f, false, 2, 2000.0f);
    const kvrImageDataT<short> source = kvralign_test::SmallImage(1.0f, false, 2, 2000.0f);
    ASSERT_TRUE(kvr::SaveImage<short>(&target, 15, dir.File("series_t.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&source, 15, dir.File("series_s.nii.gz")));
  }
  // An empty scan: one intensity in every voxel, and a target on its grid.
  {
    const kvrImageDataT<short> flat = kvralign_test::FlatImage(0);
    const kvrImageDataT<short> blob = kvralign_test::SmallImage(0.0f, false);
    ASSERT_TRUE(kvr::SaveImage<short>(&flat, 15, dir.File("flat.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&blob, 15, dir.File("blob.nii.gz")));
    // The blob 300 mm further along z, as two scans of a table far apart.
    kvrImageDataT<short> far = blob;
    kvrImageInfo info = *far.GetImageInfo();
    info.fQz += 300.0f;
    info.UpdateOrientationInfo(-2);
    far.SetImageInfo(&info);
    ASSERT_TRUE(kvr::SaveImage<short>(&far, 15, dir.File("blob_far.nii.gz")));
    kvralign_test::WriteFile(dir.File("far.truth"), "1 0 0 0\n0 1 0 0\n0 0 1 300\n0 0 0 1\n");
    // The blob 16 mm further along x: the two overlap on the target's last
    // four columns, its centre outside the source.
    kvrImageDataT<short> beside = blob;
    info = *beside.GetImageInfo();
    info.fQx += 16.0f;
    info.UpdateOrientationInfo(-2);
    beside.SetImageInfo(&info);
    ASSERT_TRUE(kvr::SaveImage<short>(&beside, 15, dir.File("blob_beside.nii.gz")));
  }
  // Values whole 16-bit numbers would lose: the blob as float voxels in 0..1
  // and in 0..0.4 (960 distinct values each, voxel 0 holding 0 and voxel 1 the
  // top), and as unsigned 16-bit voxels, two of them above 32767; and the
  // blob in 0..1 with 100 not-a-number voxels, 5 at +inf and 2 at -inf.
  for (const auto& f : {std::make_pair("fraction_t.nii.gz", 1.0f), std::make_pair("dim_t.nii.gz", 0.4f)}) {
    const kvrImageDataT<short> blob = kvralign_test::SmallImage(0.0f, false);
    kvrImageDataT<float> fraction;
    ASSERT_TRUE(fraction.NewImage(blob.GetImageInfo()));
    for (std::int64_t i = 0; i < blob.GetNumberOfPixels(); ++i)
      fraction.GetImageData()[i] = blob.GetImageData()[i] / 900.0f * f.second * 0.99f + i * 1e-7f;
    fraction.GetImageData()[0] = 0.0f;
    fraction.GetImageData()[1] = f.second;
    ASSERT_TRUE(kvr::SaveImage<float>(&fraction, 64, dir.File(f.first)));
    if (f.second != 1.0f) continue;
    for (int i = 0; i < 107; ++i)
      fraction.GetImageData()[2 + 3 * i] = i < 100 ? std::numeric_limits<float>::quiet_NaN()
                                                   : (i < 105 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
    ASSERT_TRUE(kvr::SaveImage<float>(&fraction, 64, dir.File("nonfinite_t.nii.gz")));
  }
  for (const auto& w : {std::make_pair("wide_t.nii", 0.0f), std::make_pair("wide_s.nii", 1.0f)}) {
    const kvrImageDataT<short> blob = kvralign_test::SmallImage(w.second, false);
    ASSERT_TRUE(kvr::SaveImage<short>(&blob, 16, dir.File(w.first)));
    std::string bytes = ReadFile(dir.File(w.first));
    const std::uint16_t high[2] = {65535, 40000};
    bytes.replace(352, sizeof(high), reinterpret_cast<const char*>(high), sizeof(high));
    kvralign_test::WriteFile(dir.File(w.first), bytes);
  }
  // The blob as a NIfTI-1 pair: header (magic "ni1", voxels from byte 0 of
  // the ".img" file) and voxels in two files.
  {
    const kvrImageDataT<short> blob = kvralign_test::SmallImage(0.0f, false);
    ASSERT_TRUE(kvr::SaveImage<short>(&blob, 15, dir.File("single.nii")));
    const std::string single = ReadFile(dir.File("single.nii"));
    ::unlink(dir.File("single.nii").c_str());
    std::string header = single.substr(0, 348);
    const float offset = 0.0f;
    header.replace(108, 4, reinterpret_cast<const char*>(&offset), 4);
    header.replace(344, 4, std::string("ni1\0", 4));
    kvralign_test::WriteFile(dir.File("pair.hdr"), header);
    kvralign_test::WriteFile(dir.File("pair.img"), single.substr(352));
  }
  // Blobs that a 6 mm sampling misses (all of it falls in the background),
  // and the same blobs moved by a known translation.
  {
    const kvrImageDataT<short> target = kvralign_test::SparseBlobs();
    const kvrImageDataT<short> source = kvralign_test::SparseBlobs(2.0f, -1.0f);
    ASSERT_TRUE(kvr::SaveImage<short>(&target, 15, dir.File("sparse_t.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&source, 15, dir.File("sparse_s.nii.gz")));
    kvralign_test::WriteFile(dir.File("sparse.truth"), "1 0 0 2\n0 1 0 -1\n0 0 1 0\n0 0 0 1\n");
  }
  // A FIFO posing as an image and as a transformation (no writer ever comes),
  // a copy of the target to run on, an earlier result and a link to a file
  // that is no input.
  ::mkfifo(dir.File("pipe.nii.gz").c_str(), 0644);
  ::mkfifo(dir.File("pipe.AFF").c_str(), 0644);
  kvralign_test::WriteFile(dir.File("t.nii.gz"), whole);
  kvralign_test::WriteFile(dir.File("folder.AFF"), "earlier result\n");
  kvralign_test::WriteFile(dir.File("elsewhere.nii.gz"), "not an image\n");
  EXPECT_EQ(::symlink("elsewhere.nii.gz", dir.File("link.nii.gz").c_str()), 0);
  EXPECT_EQ(::symlink("t.nii.gz", dir.File("tl.nii.gz").c_str()), 0);
  // One slice of the head on the head's grid.
  {
    kvrImageDataT<short> head;
    ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
    const kvrImageDataT<short> slice = kvralign_test::OneSliceOf(head, 30);
    ASSERT_TRUE(kvr::SaveImage<short>(&slice, 15, dir.File("slice.nii.gz")));
  }
  // The fixed proton-density slice as a 2-D NIfTI-1 file (dim[0] 2, as
  // nibabel writes a 2-D image) and the moved one as GIPL, which holds a slice
  // as a 3-D image of one slice; both place voxel (i, j) at (i, j) mm, as the
  // sample slices do, so the known map holds in world coordinates.
  {
    kvrImageDataT<short> fixed, moved;
    ASSERT_TRUE(kvr::OpenImageSafe(&fixed, kSlice));
    ASSERT_TRUE(kvr::OpenImageSafe(&moved, kSliceMoved));
    const int* n = fixed.GetImageSize();
    nifti_1_header h = kvrtest::MakeNiftiHeader({static_cast<short>(n[0]), static_cast<short>(n[1])}, DT_INT16, 16);
    h.qform_code = 1;
    const std::vector<short> voxels(fixed.GetImageData(), fixed.GetImageData() + fixed.GetNumberOfPixels());
    const std::vector<unsigned char> bytes = kvrtest::NiftiFileBytes(h, voxels);
    kvralign_test::WriteFile(dir.File("plane.nii"), std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(kvr::SaveImage<short>(&moved, 15, dir.File("moved_slice.gipl")));
    // The same slice stored N x 1 x M, as a coronal slice cut across y of a
    // volume keeps it: the same voxels at the same places.
    kvrImageDataT<short> side = moved;
    kvrtest::PlacedSlicePairs::LayOnItsSide(side, 1);
    ASSERT_TRUE(kvr::SaveImage<short>(&side, 15, dir.File("moved_slice_on_its_side.nii.gz")));
    // R (p - c) + c + t, R the rotation by 10 degrees, c = (110, 128),
    // t = (13.094, 15.922).
    kvralign_test::WriteFile(dir.File("slice.truth"),
                             "0.98480775 -0.17364818 0 36.99211454\n0.17364818 0.98480775 0 -1.2346918\n"
                             "0 0 1 0\n0 0 0 1\n");
    // The moved slice 89 mm above the plane's z = 0, and 0.8 mm above it
    // (within its 1 mm slice spacing).
    for (const auto& f : {std::make_pair("far_slice.gipl", 89.0f), std::make_pair("near_slice.gipl", 0.8f)}) {
      kvrImageDataT<short> shifted = moved;
      kvrImageInfo info;
      shifted.GetImageInfo(&info);
      info.fQz += f.second;
      info.UpdateOrientationInfo(-2);
      shifted.SetImageInfo(&info);
      ASSERT_TRUE(kvr::SaveImage<short>(&shifted, 15, dir.File(f.first)));
    }
  }
  // Pre-alignment texts holding a value that is no finite number, or rows of
  // the wrong count.
  const std::string affine = "#dimension#\n2\n#one to one#\n1\n#c#\n1 2\n#r#\n10\n#s#\n1 1\n#t#\n4 5\n";
  kvralign_test::WriteFile(dir.File("nan.aff"), affine.substr(0, affine.size() - 4) + "nan 5\n");
  kvralign_test::WriteFile(dir.File("words.MTX"), affine.substr(0, affine.size() - 4) + "four five\n");
  kvralign_test::WriteFile(dir.File("three.mat"), "1 0 0 2\n0 1 0 3\n0 0 1 0\n");
  kvralign_test::WriteFile(dir.File("fourth.mat"), "1 0 0 2\n0 1 0 3\n0 0 1 0\n5 5 5 5\n");
  kvralign_test::WriteFile(dir.File("fifth.mat"), "1 0 0 2\n0 1 0 3\n0 0 1 0\n0 0 0 1\n0 0 0 1\n");
  kvralign_test::WriteFile(dir.File("two.mat"), "1 0 0 2\n0 1 0 3\n");
  kvralign_test::WriteFile(dir.File("five.matrix"), "1 0 0 2 9\n0 1 0 3\n0 0 1 0\n0 0 0 1\n");
  kvralign_test::WriteFile(dir.File("comma.mat"), "1 0 0 2,5\n0 1 0 3\n0 0 1 0\n0 0 0 1\n");
  kvralign_test::WriteFile(dir.File("far.mat"), "1 0 0 1e999\n0 1 0 3\n0 0 1 0\n0 0 0 1\n");
  // The blob placed far from the world origin in each form of placement.
  WriteFarAway(dir.File("two_axes_1e8.gipl"), "two_axes", 1e8, 1);
  WriteFarAway(dir.File("full_matrix_1e30.gipl"), "full_matrix", 1e30, 1);
  WriteFarAway(dir.File("sform_1e8.nii"), "sform", 1e8, 1);
  WriteFarAway(dir.File("sform_1e30.nii"), "sform", 1e30, 1);
  // Masks off their images' planes, plain 2-D masks, a profile.
  ASSERT_TRUE(kvrtest::WriteSliceMaskFixtures(dir.path(), kMask, kSliceMoved, kSlice));
  const auto before = FolderState(dir);

  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Expand(a, dir.path()));
  const RunResult r = RunKvralign(args, dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  if (*c.err) {
    EXPECT_NE(r.err.find(ExpandAll(c.err, dir.path())), std::string::npos) << "stderr:\n" << r.err;
  }
  if (*c.out) {
    EXPECT_NE(r.out.find(c.out), std::string::npos) << "stdout:\n" << r.out;
  }
  if (*c.absent) {
    EXPECT_EQ(r.err.find(c.absent), std::string::npos) << "stderr:\n" << r.err;
  }
  if (c.status != 0) {
    EXPECT_NE((r.err + r.out).find("error: "), std::string::npos);
  } else {
    EXPECT_EQ((r.err + r.out).find("error: "), std::string::npos) << "an error line ends with status 0:\n" << r.err;
  }
  if (c.noOutput) {
    EXPECT_EQ(FolderState(dir), before);
  }
  if (c.beforeWork) {
    EXPECT_EQ(r.out.find("*** Registration"), std::string::npos) << "stdout:\n" << r.out;
    const std::size_t first = r.err.find("error: ");
    EXPECT_EQ(r.err.find("error: ", first + 1), std::string::npos) << "more than one error line:\n" << r.err;
  }
  for (const std::string& name : c.kept) {
    EXPECT_EQ(ReadFile(dir.File(name)), std::find_if(before.begin(), before.end(), [&](const auto& e) {
                                          return e.first == name;
                                        })->second)
        << name;
  }
  if (*c.regular) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.File(c.regular).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.regular << " is still a link";
  }
  if (*c.truth) {
    const auto target = std::find(args.begin(), args.end(), "-target");
    ASSERT_NE(target, args.end());
    std::string raw;
    EXPECT_LT(kvralign_test::MeanDistance({"accuracy", *(target + 1), dir.File("r.AFF"), "world", dir.File(c.truth)},
                                          &raw),
              c.within)
        << raw;
  }
}

// The conversion an Analyze 7.5 pair's refusal gives, run as given, makes a
// NIfTI-1 file that nibabel places as it places the pair and that kvralign
// reads with that placement and the pair's voxels.
TEST(KvralignAnalyzeRefusal, ItsConversionKeepsThePlacement) {
  ScratchDir dir;
  for (const char* e : {".hdr", ".img"})
    kvralign_test::WriteFile(dir.File(std::string("a") + e), ReadFile(Data(std::string("formats/t1_analyze") + e)));
  const RunResult r =
      RunKvralign({"-target", dir.File("a.hdr"), "-source", Data("head3d/t1.nii.gz"), "-o", dir.File("r")}, dir.path());
  EXPECT_EQ(r.status, 255);
  const std::string lead = "keep the placement nibabel reads: python3 -c ";
  const std::size_t from = r.err.find(lead);
  ASSERT_NE(from, std::string::npos) << r.err;
  const std::size_t end = r.err.find(")\n", from);
  ASSERT_NE(end, std::string::npos) << r.err;
  const std::string command = std::string(KVR_PYTHON) + " -c " + r.err.substr(from + lead.size(), end - from - lead.size());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(Exists(dir.File("a.nii.gz")));
  bool ok = false;
  const std::string out = kvrtest::RunPython(
      dir.path(),
      "import nibabel as nib, numpy as np\n"
      "a = nib.load('" + dir.File("a.hdr") + "'); n = nib.load('" + dir.File("a.nii.gz") + "')\n"
      "print('same_affine:', int(np.allclose(a.affine, n.affine, atol=1e-5)))\n"
      "print('same_voxels:', int(np.array_equal(np.asanyarray(a.dataobj), np.asanyarray(n.dataobj))))\n"
      "c = [n.affine @ [x, y, z, 1] for z in (-0.5, n.shape[2] - 0.5) for y in (-0.5, n.shape[1] - 0.5)\n"
      "     for x in (-0.5, n.shape[0] - 0.5)]\n"
      "print('corners:', ' '.join('%.6f' % v for p in c for v in p[:3]))\n",
      ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(kvrtest::ValuesAfter(out, "same_affine"), std::vector<double>{1}) << out;
  EXPECT_EQ(kvrtest::ValuesAfter(out, "same_voxels"), std::vector<double>{1}) << out;
  kvrImageDataT<short> read;
  ASSERT_TRUE(kvr::OpenImageSafe(&read, dir.File("a.nii.gz")));
  const std::vector<double> corners = kvrtest::VoxelCorners(*read.GetImageInfo());
  const std::vector<double> nibabel = kvrtest::ValuesAfter(out, "corners");
  ASSERT_EQ(nibabel.size(), corners.size()) << out;
  for (std::size_t i = 0; i < corners.size(); ++i) EXPECT_NEAR(corners[i], nibabel[i], 1e-4) << i;
}

// The conversion the refusal of the example Analyze 7.5 pair gives.
#define kAnalyzeConversion                                                                                       \
  "python3 -c \"import nibabel as nib; i = nib.load('" KVR_DATA_DIR                                             \
  "/formats/t1_analyze.hdr'); n = nib.Nifti1Image.from_image(i); n.set_qform(i.affine, 1); n.set_sform(i.affine, " \
  "1); nib.save(n, '" KVR_DATA_DIR "/formats/t1_analyze.nii.gz')\""
// What the refusal says of nibabel's placement: a scan stored otherwise than
// axially lies turned in it.
#define kAnalyzeOrientation                                                                                     \
  "nibabel lays an Analyze grid along the world's axes in its stored order, centred at the origin, which is "   \
  "right for a scan stored axially and turns one stored coronal or sagittal by 90 degrees, which no "           \
  "registration undoes: give such a scan its true placement (its scanner's, or that of a placed copy); else "

INSTANTIATE_TEST_SUITE_P(
    Table, KvralignStatusTest,
    ::testing::ValuesIn(std::vector<StatusCase>{
        // Missing or unreadable target, source or masks: status 1 at once.
        StatusCase{"target_missing", {"-target", "@dir/none.nii.gz", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: open test image @dir/none.nii.gz\n", "", true},
        StatusCase{"target_truncated", {"-target", "@dir/truncated.nii.gz", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: open test image @dir/truncated.nii.gz\n", "", true},
        StatusCase{"target_header_only", {"-target", "@dir/header_only.nii", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: open test image @dir/header_only.nii\n", "", true},
        StatusCase{"target_is_folder", {"-target", "@dir/folder.nii.gz", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: open test image @dir/folder.nii.gz\n", "", true},
        // Names the program has no reader for: the line names the cause.
        StatusCase{"target_wrong_extension", {"-target", kSlice + ".mha", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: open test image " KVR_DATA_DIR "/brain2d/pd_border20.nii.gz.mha: kvralign reads .nii, "
                   ".nii.gz and .gipl files and NIfTI-1 .hdr/.img pairs only (convert an Analyze 7.5 pair to .nii "
                   "first)\n",
                   "", true},
        // A picture file is pointed to the recipe that makes an image of it,
        // in either role (before, it was given the advice about Analyze pairs).
        StatusCase{"target_picture_file", {"-target", kSlice + ".png", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: open test image " KVR_DATA_DIR "/brain2d/pd_border20.nii.gz.png: kvralign reads .nii, "
                   ".nii.gz and .gipl files and NIfTI-1 .hdr/.img pairs only; convert a picture to .nii.gz with the "
                   "picture recipe of docs/kvralign.md (\"To convert a picture\"), which puts it in the slice's pixel "
                   "order with its pixel size\n",
                   "", true},
        StatusCase{"source_picture_file", {"-target", kSlice, "-source", "@dir/section.JPG", "-o", "@dir/r"},255,
                   "error: open source image @dir/section.JPG: kvralign reads .nii, .nii.gz and .gipl files and NIfTI-1 "
                   ".hdr/.img pairs only; convert a picture to .nii.gz with the picture recipe of docs/kvralign.md "
                   "(\"To convert a picture\")",
                   "", true},
        StatusCase{"target_analyze_pair",
                   {"-target", Data("formats/t1_analyze.hdr"), "-source", kHead, "-o", "@dir/r"},255,
                   "error: open test image " KVR_DATA_DIR "/formats/t1_analyze.hdr: an Analyze 7.5 pair (no NIfTI-1 "
                   "magic), which kvralign does not read: the library places it otherwise than nibabel and ITK do "
                   "(convert it to .nii first; " kAnalyzeOrientation "keep the placement nibabel reads: " kAnalyzeConversion ")\n",
                   "", true},
        StatusCase{"source_image_half_of_a_pair",
                   {"-target", kHead, "-source", Data("formats/t1_analyze.img"), "-o", "@dir/r"},255,
                   "error: open source image " KVR_DATA_DIR "/formats/t1_analyze.img: an Analyze 7.5 pair (no "
                   "NIfTI-1 magic), which kvralign does not read: the library places it otherwise than nibabel and "
                   "ITK do (convert it to .nii first; " kAnalyzeOrientation "keep the placement nibabel reads: " kAnalyzeConversion ")\n",
                   "", true},
        // A NIfTI-1 pair (what ITK writes for ".hdr") is read as NIfTI-1.
        StatusCase{"target_nifti1_pair",
                   {"-target", "@dir/pair.hdr", "-source", "@dir/blob.nii.gz", "-steps", "3", "-o", "@dir/r"}, 0, "",
                   "", false},
        StatusCase{"target_pair_without_its_header",
                   {"-target", "@dir/lonely.img", "-source", "@dir/blob.nii.gz", "-o", "@dir/r"},255,
                   "error: open test image @dir/lonely.img: its header @dir/lonely.hdr is missing or shorter than 348 "
                   "bytes\n",
                   "", true},
        StatusCase{"source_nifti1_pair_by_its_voxel_file",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/pair.img", "-steps", "3", "-o", "@dir/r"}, 0, "",
                   "", false},
        StatusCase{"source_truncated", {"-target", kSlice, "-source", "@dir/truncated.nii.gz", "-o", "@dir/r"},255,
                   "error: open source image @dir/truncated.nii.gz\n", "", true},
        // Grids so far from the origin that single precision loses their
        // voxel steps: refused, never resampled onto the wrong voxels.
        StatusCase{"target_two_axes_at_1e8",
                   {"-target", "@dir/two_axes_1e8.gipl", "-source", "@dir/two_axes_1e8.gipl", "-Reg", "0", "-o",
                    "@dir/r"},
                   255,
                   "error: Open Image:@dir/two_axes_1e8.gipl Failed because its position (voxel corners up to 1e+08 "
                   "mm from the origin) is too far from the origin for its voxel size of 1 mm: single precision "
                   "places positions there only to within 8 mm\nerror: open test image @dir/two_axes_1e8.gipl\n",
                   "", true},
        StatusCase{"source_full_matrix_at_1e30",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/full_matrix_1e30.gipl", "-Reg", "0", "-o",
                    "@dir/r"},
                   255,
                   "error: Open Image:@dir/full_matrix_1e30.gipl Failed because its position (voxel corners up to "
                   "1e+30 mm from the origin) is too far from the origin for its voxel size of 1 mm: single "
                   "precision places positions there only to within 7.55579e+22 mm\n",
                   "", true},
        StatusCase{"target_sform_at_1e8",
                   {"-target", "@dir/sform_1e8.nii", "-source", "@dir/sform_1e8.nii", "-Reg", "0", "-o", "@dir/r"},
                   255,
                   "error: open image:@dir/sform_1e8.nii failed because its position (voxel corners up to 1e+08 mm "
                   "from the origin) is too far from the origin for its voxel size of 1 mm: single precision places "
                   "positions there only to within 8 mm\n",
                   "", true},
        StatusCase{"source_sform_at_1e30",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/sform_1e30.nii", "-Reg", "0", "-o", "@dir/r"},
                   255,
                   "error: open image:@dir/sform_1e30.nii failed because its position (voxel corners up to 1e+30 mm "
                   "from the origin) is too far from the origin for its voxel size of 1 mm: single precision places "
                   "positions there only to within 7.55579e+22 mm\n",
                   "", true},
        StatusCase{"target_mask_truncated",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskt", "@dir/truncated.nii.gz", "-o", "@dir/r"},
                   255, "error: open mask image test @dir/truncated.nii.gz\n", "", true},
        StatusCase{"source_mask_missing",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskr", "@dir/none.nii.gz", "-o", "@dir/r"},255,
                   "error: open mask image source @dir/none.nii.gz\n", "", true},
        // Special files are refused before they are opened: a FIFO would block.
        StatusCase{"target_fifo", {"-target", "@dir/pipe.nii.gz", "-source", kSlice, "-o", "@dir/r"},255,
                   "error: @dir/pipe.nii.gz is not a regular file\nerror: open test image @dir/pipe.nii.gz\n", "", true},
        StatusCase{"source_fifo", {"-target", kSlice, "-source", "@dir/pipe.nii.gz", "-o", "@dir/r"},255,
                   "error: @dir/pipe.nii.gz is not a regular file\n", "", true},
        StatusCase{"target_mask_fifo",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskt", "@dir/pipe.nii.gz", "-o", "@dir/r"},255,
                   "error: @dir/pipe.nii.gz is not a regular file\n", "", true},
        StatusCase{"pair_image_fifo",
                   {"-target", kSlice, "-source", kSliceMoved, "-mimg", "1", kSlice, "@dir/pipe.nii.gz", "-o",
                    "@dir/r"},
                   1, "error: @dir/pipe.nii.gz is not a regular file\n", "", true},
        StatusCase{"pre_file_fifo",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/pipe.AFF"}, 1,
                   "error: @dir/pipe.AFF is not a regular file\n", "", true},
        StatusCase{"source_not_given", {"-target", kSlice, "-o", "@dir/r"},255, "error: no source image given", "",
                   true},
        StatusCase{"target_not_given", {"-source", kSlice, "-o", "@dir/r"},255, "error: no target image given", "",
                   true},
        // Images that cannot be registered together: 1, the one line naming them.
        StatusCase{"dimensions_differ", {"-target", k4D, "-source", kHead, "-o", "@dir/r"}, 1,
                   "error: the target image " KVR_DATA_DIR "/formats/example4d.nii.gz is 4-D and the source image "
                   KVR_DATA_DIR "/head3d/t1.nii.gz is 3-D: the target and the source of a registration must have one "
                   "dimension\n",
                   "", true, {}, "", "", 0.0, "", true},
        // Parse failures: 1 after "error: set metric error".
        StatusCase{"levels_above_capacity", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "25", "-o", "@dir/r"},
                   1, "error: set metric error\n", "", true},
        StatusCase{"pairs_above_capacity", {"-target", kSlice, "-source", kSliceMoved, "-mimg", "12", "-o", "@dir/r"},
                   1, "error: option -mimg 12", "", true},
        StatusCase{"pair_unreadable",
                   {"-target", kSlice, "-source", kSliceMoved, "-mimg", "1", kSlice, "@dir/truncated.nii.gz", "-o",
                    "@dir/r"},
                   1, "error: set metric error\n", "", true},
        StatusCase{"pair_mask_unreadable",
                   {"-target", kSlice, "-source", kSliceMoved, "-mimgmaskt", "2", "@dir/none.nii.gz", "-o", "@dir/r"},
                   1, "error: set metric error\n", "", true},
        StatusCase{"metric_index", {"-target", kSlice, "-source", kSliceMoved, "-mimgmetric", "0", "cc", "-o", "@dir/r"},
                   1, "error: set metric error\n", "error: index of metric invalid!\n", true},
        StatusCase{"pair_mask_index", {"-target", kSlice, "-source", kSliceMoved, "-mimgmaskr", "-2", kMask, "-o",
                                       "@dir/r"},
                   1, "error: set metric error\n", "error: index of other metric invalid!\n", true},
        StatusCase{"preset_range_incomplete", {"-target", kSlice, "-source", kSliceMoved, "-MIIB", "5", "-o", "@dir/r"},
                   1, "error: option -MIIB 5", "", true},
        StatusCase{"histogram_bins", {"-target", kSlice, "-source", kSliceMoved, "-MI", "1", "2", "0", "-o", "@dir/r"},
                   1, "error: option -MI", "", true},
        StatusCase{"pre_file_name_missing", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0"},
                   1, "error: option -pre 0 needs", "", true},
        // Values the line ends before: refused, nothing run (before, "-MI 3"
        // at the end was passed over with a warning and the run went on with
        // the default measure, status 0).
        StatusCase{"histogram_settings_cut_short", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-MI",
                                                    "3"},
                   1,
                   "error: option -MI needs three values (the pdf type, the MI type and the number of histogram "
                   "bins), but the command line ends at: -MI 3\nerror: set metric error\n",
                   "", true},
        StatusCase{"sampling_cut_short", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-sub", "4", "4"},
                   1,
                   "error: option -sub needs three values (the sampling spacings along x, y and z), but the command "
                   "line ends at: -sub 4 4\nerror: set metric error\n",
                   "", true},
        StatusCase{"sampling_without_values", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-sub"}, 1,
                   "error: option -sub needs three values (the sampling spacings along x, y and z), but the command "
                   "line ends at: -sub\nerror: set metric error\n",
                   "", true},
        StatusCase{"level_list_without_values", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-steps"},
                   1,
                   "error: option -steps needs at least one value, one per level, but the command line ends "
                   "there\nerror: set metric error\n",
                   "", true},
        StatusCase{"target_mask_name_missing", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-maskt"},
                   255, "error: option -maskt needs an image name\n", "", true},
        // An option where a name belongs is refused: "-o -notsaveimage" would
        // write -notsaveimage.AFF, a bare "-o" the hidden .AFF.
        StatusCase{"save_name_is_an_option", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o",
                                              "-notsaveimage"},
                   1,
                   "error: option -o needs the save name of the results, not the option -notsaveimage\nerror: set "
                   "metric error\n",
                   "", true},
        StatusCase{"save_name_missing", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o"}, 1,
                   "error: option -o needs the save name of the results\nerror: set metric error\n", "", true},
        // A save name with no file name of its own would write the hidden
        // files .AFF and .nii.gz (in the folder named, or here).
        StatusCase{"save_name_is_a_folder", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o", "@dir/"},
                   1,
                   "error: the save name \"@dir/\" has no file name: its results would be hidden files named by "
                   "their extensions alone; give one, as \"@dir/res\"\n",
                   "", true, {}, "", "", 0.0, "", true},
        StatusCase{"save_name_empty", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o", ""}, 1,
                   "error: the save name \"\" has no file name: its results would be hidden files named by their "
                   "extensions alone; give one, as \"res\"\n",
                   "", true, {}, "", "", 0.0, "", true},
        StatusCase{"target_name_is_an_option", {"-target", "-source", kSliceMoved, "-o", "@dir/r"},255,
                   "error: option -target needs an image name, not the option -source\n", "", true},
        StatusCase{"source_name_is_an_option", {"-target", kSlice, "-source", "-o", "@dir/r"},255,
                   "error: option -source needs an image name, not the option -o\n", "", true},
        StatusCase{"mask_name_is_an_option",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskr", "-notsaveimage", "-o", "@dir/r"},255,
                   "error: option -maskr needs an image name, not the option -notsaveimage\n", "", true},
        StatusCase{"pair_image_name_is_an_option",
                   {"-target", kSlice, "-source", kSliceMoved, "-mimg", "1", kSlice, "-notsaveimage", "-o", "@dir/r"},
                   1, "error: option -mimg 1 needs image names, not the option -notsaveimage\nerror: set metric error\n",
                   "", true},
        StatusCase{"pair_mask_name_is_an_option",
                   {"-target", kSlice, "-source", kSliceMoved, "-mimgmaskt", "1", "-notsaveimage", "-o", "@dir/r"}, 1,
                   "error: option -mimgmaskt needs an image name, not the option -notsaveimage\nerror: set metric "
                   "error\n",
                   "", true},
        StatusCase{"pre_file_name_is_an_option",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "-notsaveimage"}, 1,
                   "error: option -pre 0 needs the name of a transformation file, not the option -notsaveimage\n"
                   "error: set metric error\n",
                   "", true},
        StatusCase{"pre_file_unreadable",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/none.aff"}, 1,
                   "fail!\n", "", true},
        StatusCase{"pre_value_nan", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/nan.aff"},
                   1, "error: @dir/nan.aff: translation: \"nan 5\" is not 2 finite numbers\n", "", true},
        StatusCase{"pre_value_words",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/words.MTX"}, 1,
                   "error: @dir/words.MTX: translation: \"four five\" is not 2 finite numbers\n", "", true},
        // A plain matrix of three rows is whole; a fourth row is ignored, with
        // a warning when it is not 0 0 0 1; nothing may follow it.
        StatusCase{"pre_matrix_three_rows",
                   {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o", "@dir/r", "-pre", "0",
                    "@dir/three.mat"},
                   0, "", "", false, {"three.mat"}},
        StatusCase{"pre_matrix_fourth_row_ignored",
                   {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o", "@dir/r", "-pre", "0",
                    "@dir/fourth.mat"},
                   0,
                   "warning: @dir/fourth.mat: matrix row: the fourth row 5 5 5 5 is not 0 0 0 1 and is ignored "
                   "(taken as 0 0 0 1)\n",
                   "", false, {"fourth.mat"}},
        StatusCase{"pre_matrix_fifth_row",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/fifth.mat"}, 1,
                   "error: @dir/fifth.mat: matrix: the file holds more than four rows\n", "", true},
        StatusCase{"pre_matrix_two_rows",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/two.mat"}, 1,
                   "error: @dir/two.mat: matrix row: the text ends before this block\n", "", true},
        StatusCase{"pre_matrix_five_numbers",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/five.matrix"}, 1,
                   "error: @dir/five.matrix: matrix row: \"1 0 0 2 9\" is not 4 finite numbers\n", "", true},
        StatusCase{"pre_matrix_comma",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/comma.mat"}, 1,
                   "error: @dir/comma.mat: matrix row: \"1 0 0 2,5\" is not 4 finite numbers\n", "", true},
        StatusCase{"pre_matrix_beyond_float",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "0", "@dir/far.mat"}, 1,
                   "error: @dir/far.mat: matrix row: \"1 0 0 1e999\" is not 4 finite numbers\n", "", true},
        StatusCase{"pre_type_unknown", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-pre", "4"}, 1,
                   "error: unknown iPreType 4: -pre takes 0 (a transformation file), 1 (identity), 2 (image centres) or 3 (intensity centres)\n", "", true},
        StatusCase{"pre_centres_on_series",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-o", "@dir/r", "-pre", "2",
                    "-sub", "3", "3", "3", "2000"},
                   1,
                   "error: -pre 2 aligns the centres of 2-D and 3-D images only; these are 4-D (use -pre 1, or -pre 0 "
                   "with a transformation file)\nerror: set metric error\n",
                   "", true},
        StatusCase{"pre_intensity_centres_on_series",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-o", "@dir/r", "-pre", "3",
                    "-sub", "3", "3", "3", "2000"},
                   1,
                   "error: -pre 3 aligns the centres of 2-D and 3-D images only; these are 4-D (use -pre 1, or -pre 0 "
                   "with a transformation file)\nerror: set metric error\n",
                   "", true},
        StatusCase{"sampling_zero", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-sub", "0", "0", "0"},
                   1,
                   "error: option -sub 0 0 0: a sampling spacing of 0 has no meaning (positive values are millimetres, "
                   "the fourth in the image's time unit; negative ones count pixels)\nerror: set metric error\n",
                   "", true},
        StatusCase{"sampling_zero_on_one_axis_of_a_later_level",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-o", "@dir/r", "-Reg", "2",
                    "-sub", "4", "4", "4", "2000", "-sub", "3", "3", "3", "0"},
                   1,
                   "error: option -sub 3 3 3 0: a sampling spacing of 0 has no meaning (positive values are "
                   "millimetres, the fourth in the image's time unit; negative ones count pixels)\n",
                   "", true},
        // A level whose images cannot be prepared runs nothing and saves nothing: 1.
        StatusCase{"smoothing_too_wide",
                   {"-target", kSlice, "-source", kSliceMoved, "-smootht", "1e30", "-o", "@dir/r"}, 1,
                   "error: the images of level 1 cannot be prepared; no result saved\n", "", true},
        // A sampling grid too large for the image: the line names the axis.
        StatusCase{"sampling_too_fine", {"-target", kSlice, "-source", kSliceMoved, "-sub", "0.1", "0.1", "1", "-o",
                                         "@dir/r"},
                   1,
                   "error: the sampling 0.1x0.1x1 mm is too fine: its grid would hold more than 64 times the pixels of "
                   "the image it samples\nerror: the similarity measure could not be set up for level 1\n",
                   "", true},
        StatusCase{"time_sampling_too_fine_for_frames_in_milliseconds",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-o", "@dir/r"}, 1,
                   "error: the time sampling 3 is too fine for frames 2000 apart: its grid would hold more than 64 "
                   "times the pixels of the image it samples; give the fourth -sub value in the image's time unit "
                   "(2000 samples each frame once)\nerror: the similarity measure could not be set up for level 1\n",
                   "", true},
        StatusCase{"series_too_fine_in_space_too",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-sub", "0.2", "0.2", "0.2",
                    "-o", "@dir/r"},
                   1,
                   "error: the sampling 0.2x0.2x0.2 mm is too fine: its grid would hold more than 64 times the pixels "
                   "of the image it samples\n",
                   "", true},
        // A level whose similarity does not change wherever the search goes,
        // or that has no sample at its start, saves nothing: 1.
        StatusCase{"preset_range_above_every_intensity",
                   {"-target", kSlice, "-source", kSliceMoved, "-MIIB", "5", "20000", "30000", "-o", "@dir/r"}, 1,
                   "samples hold different values, but the measure gives them all one value (its histogram puts "
                   "every intensity in one bin)\nerror: the registration failed at level 1; no result saved\n",
                   "", true},
        // A level whose samples all fall in the background has nothing to
        // compare: it is skipped, and the run fails only when every level is.
        StatusCase{"coarse_first_level_in_the_background_is_skipped",
                   {"-target", "@dir/sparse_t.nii.gz", "-source", "@dir/sparse_s.nii.gz", "-o", "@dir/r", "-Reg", "2",
                    "-sub", "6", "6", "6", "-sub", "1.5", "1.5", "1.5", "-linesearch", "1"},
                   0,
                   "warning: level 1 has nothing to compare: every sample of the target holds the one value 0 (",
                   "", false, {}, "", "sparse.truth", 0.1},
        // A 2-D image and a slice stored as a 3-D image of one slice pair,
        // and register as 2-D (the README's schedule for the slices).
        StatusCase{"planar_target_single_slice_gipl_source",
                   ReadmeSliceRun("@dir/plane.nii", "@dir/moved_slice.gipl"),
                   0, "", "", false, {}, "", "slice.truth", 0.05, "as if their planes coincided"},
        // A 2-D image (no placement) beside a single slice 89 mm from the
        // world's z = 0 is taken in the slice's plane in pixel order, either
        // way round: no distance is drawn from a placement the image does
        // not have (before: "lies 89 mm from ... the map carrying the
        // distance").
        StatusCase{"single_slice_source_89_mm_from_the_planar_target",
                   {"-target", "@dir/plane.nii", "-source", "@dir/far_slice.gipl", "-o", "@dir/r", "-Reg", "0"}, 0,
                   "", "", false, {}, "", "", 0.0, "mm from that of the target"},
        StatusCase{"single_slice_target_89_mm_from_the_planar_source",
                   {"-target", "@dir/far_slice.gipl", "-source", "@dir/plane.nii", "-o", "@dir/r", "-Reg", "0"}, 0,
                   "", "", false, {}, "", "", 0.0, "mm from that of the target"},
        // A slice stored with its single voxel along y pairs with a 2-D
        // image as any single slice does (it was refused as 3-D beside 2-D).
        StatusCase{"planar_target_source_slice_on_its_side",
                   ReadmeSliceRun("@dir/plane.nii", "@dir/moved_slice_on_its_side.nii.gz"),
                   0, "", "", false, {}, "", "slice.truth", 0.05, "error:"},
        StatusCase{"target_slice_on_its_side_planar_source",
                   {"-target", "@dir/moved_slice_on_its_side.nii.gz", "-source", "@dir/plane.nii", "-o", "@dir/r",
                    "-Reg", "0"},
                   0, "", "", false, {}, "", "", 0.0, "error:"},
        StatusCase{"single_slice_within_its_spacing_of_the_plane",
                   {"-target", "@dir/plane.nii", "-source", "@dir/near_slice.gipl", "-o", "@dir/r", "-Reg", "0"}, 0,
                   "", "", false, {}, "", "", 0.0, "as if their planes coincided"},
        // Level settings past the run's levels (a list added after a whole
        // schedule, a -sub too many) are not used: one warning per option,
        // naming the values left out; a list that fits is not named.
        StatusCase{"level_values_past_the_last_level",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-Reg", "2", "-sub",
                    "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1", "-steps", "1", "1", "5",
                    "-linesearch", "1", "1", "-steps", "7", "-smootht", "-1", "-1", "0"},
                   0,
                   "warning: option -sub gives values for 3 levels, but the run has 2 (-Reg 2); not used: 2 2 1\n"
                   "warning: option -steps gives values for 4 levels, but the run has 2 (-Reg 2); not used: 5, 7\n"
                   "warning: option -smootht gives values for 3 levels, but the run has 2 (-Reg 2); not used: 0\n",
                   "", false, {}, "", "", 0.0, "option -linesearch"},
        StatusCase{"no_level_has_anything_to_compare",
                   {"-target", "@dir/sparse_t.nii.gz", "-source", "@dir/sparse_s.nii.gz", "-o", "@dir/r", "-Reg", "2",
                    "-sub", "6", "6", "6", "-sub", "12", "12", "12"},
                   1,
                   " samples every 12x12x12 mm); the level is skipped and the transformation kept\nerror: no level of "
                   "the run has anything to compare: the samples of each of its levels all hold one value (see the "
                   "warnings above); no result saved\n",
                   "", true},
        // A level limited by the file's own grid, not by the grid an earlier
        // level resampled the target to.
        StatusCase{"one_millimetre_level_after_a_coarse_one",
                   {"-target", "@dir/sparse_t.nii.gz", "-source", "@dir/sparse_s.nii.gz", "-o", "@dir/r", "-Reg", "2",
                    "-sub", "8", "8", "8", "-sub", "1", "1", "1", "-steps", "2"},
                   0, "", "", false},
        // A level cut short by its iteration limit while it still gains keeps
        // its status and says so (the default iterations and steps on the
        // example head pair, sampled coarsely to be quick).
        StatusCase{"defaults_stop_short_of_the_alignment",
                   {"-target", kHead, "-source", Data("head3d/t1_moved.nii.gz"), "-o", "@dir/r", "-sub", "6", "6",
                    "6"},
                   0,
                   "warning: level 1 stopped at its limit of 50 iterations while the similarity was still rising (by ",
                   "", false},
        // A level whose samples (inside the mask) are too few for its
        // histogram's bins says so, naming them, and what fills it: sampled
        // more coarsely than the pixels, a finer sampling (fewer bins were
        // offered too, and beside a slab target ended up to 3.3 mm off where
        // a finer sampling landed); the next level, sampled finely enough,
        // says nothing.
        StatusCase{"level_of_few_samples_for_its_bins",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-Reg", "2", "-sub",
                    "12", "12", "1", "-sub", "4", "4", "1", "-steps", "3", "3", "-MI", "1", "2", "32"},
                   0,
                   "warning: level 1 has 418 samples for 32 histogram bins (fewer than 16 a bin): too few to fill the "
                   "histogram, and the level may end off the alignment; sample it more finely (a smaller -sub)\n",
                   "", false, {}, "", "", 0.0, "warning: level 2 has"},
        // Every pixel sampled already (inside the mask), fewer bins.
        StatusCase{"level_sampling_every_pixel_of_few_samples_for_its_bins",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskt", Data("brain2d/mask_border20.nii.gz"), "-o",
                    "@dir/r", "-notsaveimage", "-Reg", "1", "-sub", "1", "1", "1", "-steps", "1", "-MI", "1", "2",
                    "2048"},
                   0,
                   "for 2048 histogram bins (fewer than 16 a bin): too few to fill the histogram, and the level may "
                   "end off the alignment; it samples every voxel of the target already: give it fewer bins\n",
                   "", false, {}, "", "", 0.0, "a smaller -sub"},
        // The plain histogram's finite differences on slices measure only the
        // in-plane entries: none of its measures leaves the source's plane
        // (each said "Total Frequence 0", 928 times in the README's schedule).
        StatusCase{"plain_histogram_on_slices_no_trial_position_off_the_source",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-pre", "3", "-Reg",
                    "1", "-sub", "4", "4", "1", "-steps", "4", "-length", "0.12", "-MI", "2", "2", "32"},
                   0, "", "", false, {}, "", "", 0.0, "no target sample maps inside the source"},
        // Positions of the search with no sample to compare are said once for
        // the level, with their count (one line each before).
        StatusCase{"trial_positions_off_the_source_said_once_a_level",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-Reg", "1", "-sub",
                    "4", "4", "1", "-steps", "5", "-length", "8", "-linesearch", "1"},
                   0,
                   "warning: level 1 measured 1 trial position at which no target sample maps inside the source "
                   "(nothing to compare there); the search took none of them and its result stands, but many mean "
                   "steps too long for the overlap of the images (a shorter -length at level 1)\n",
                   "", false, {}, "", "", 0.0, "Total Frequence"},
        // A mask whose plane is not its image's selects none of the image's
        // pixels (or the wrong ones): refused before the run, naming the
        // mask, its image and the distance or angle (it ended "the
        // registration failed", "do not overlap", or status 0 16.9 mm off).
        StatusCase{"target_mask_5_mm_off_its_plane",
                   {"-target", "@dir/placed_target.nii.gz", "-source", "@dir/placed_moved.nii.gz", "-maskt", "@dir/mask_5mm.nii.gz", "-o", "@dir/r"}, 1,
                   "error: the plane of the target mask (-maskt) @dir/mask_5mm.nii.gz is not that of the target image "
                   "@dir/placed_target.nii.gz (it lies 5 mm from its centre, more than half the slice "
                   "thickness of 1 mm): a mask selects the pixels of its image's plane, and this one would select "
                   "none or the wrong ones; give the mask its image's header\n",
                   "", true, {}, "", "", 0.0, "", true},
        StatusCase{"source_mask_tilted_30_degrees",
                   {"-target", "@dir/placed_target.nii.gz", "-source", "@dir/placed_moved.nii.gz", "-maskr", "@dir/mask_tilted30.nii.gz", "-o", "@dir/r"},
                   1,
                   "error: the plane of the source mask (-maskr) @dir/mask_tilted30.nii.gz is not that of the source "
                   "image @dir/placed_moved.nii.gz (it is tilted by 30 degrees to it, more than 1 "
                   "degree)",
                   "", true, {}, "", "", 0.0, "", true},
        StatusCase{"source_mask_in_the_targets_plane_beside_a_tilted_source",
                   {"-target", "@dir/placed_target.nii.gz", "-source", "@dir/source_tilted20.nii.gz", "-maskr", "@dir/placed_mask.nii.gz", "-o", "@dir/r"}, 1,
                   "error: the plane of the source mask (-maskr) @dir/placed_mask.nii.gz is not "
                   "that of the source image @dir/source_tilted20.nii.gz (it is tilted by 20 degrees to it",
                   "", true, {}, "", "", 0.0, "", true},
        StatusCase{"pair_mask_5_mm_off_its_plane",
                   {"-target", kSlice, "-source", kSliceMoved, "-mimg", "1", "@dir/placed_target.nii.gz", "@dir/placed_moved.nii.gz", "-mimgmaskt", "1",
                    "@dir/mask_5mm.nii.gz", "-o", "@dir/r"},
                   1,
                   "error: the plane of the target mask of extra pair 1 (-mimgmaskt) @dir/mask_5mm.nii.gz is not that "
                   "of the target image of extra pair 1 @dir/placed_target.nii.gz (it lies 5 mm",
                   "", true, {}, "", "", 0.0, "", true},
        // A mask that admits no pixel fails the level with the error that says
        // so, and nothing before it (the crop to it said "size of dimension 0
        // will be less than 1 if ExtendROI", each evaluation "Total
        // Frequence 0").
        StatusCase{"target_mask_admitting_no_pixel",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskt", "@dir/mask_empty.nii.gz", "-Reg", "1",
                    "-steps", "3", "-o", "@dir/r"},
                   1, "error: optimization failed: no sample of the target maps inside the source", "", true, {}, "",
                   "", 0.0, "warning: "},
        // A plain 2-D mask beside a placed slice is taken in the slice's
        // pixel order, as a plain 2-D image is: of the slice's size it runs
        // as the mask does (it was refused, naming no file); of another size
        // it is refused, naming both.
        StatusCase{"plain_2d_target_mask_beside_a_one_slice_target",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-Reg", "1", "-sub",
                    "4", "4", "1", "-steps", "3", "-MI", "1", "2", "128", "-maskt", "@dir/mask_plain.nii.gz"},
                   0, "warning: level 1 has 1920 samples inside the masks for 128 histogram bins", "", false},
        StatusCase{"plain_2d_target_mask_of_another_size",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskt", "@dir/mask_plain_small.nii.gz", "-o",
                    "@dir/r"},
                   1,
                   "error: the target mask (-maskt) @dir/mask_plain_small.nii.gz is a picture of 100 x 100 "
                   "pixels and the target image " KVR_DATA_DIR "/brain2d/pd_border20.nii.gz a picture of 221 x "
                   "257: the mask of a picture is taken on the picture's pixels, in their order, only when it has as "
                   "many; give the mask the picture's size\n",
                   "", true, {}, "", "", 0.0, "", true},
        // A profile (one line of pixels) as the source of a slice: the target's
        // samples meet it on its line only (it was refused as "do not overlap").
        StatusCase{"profile_source_of_a_slice",
                   {"-target", kSlice, "-source", "@dir/profile.nii.gz", "-o", "@dir/r"}, 1,
                   "error: the source image @dir/profile.nii.gz is a profile (one line of 221 pixels) and the target "
                   "image " KVR_DATA_DIR "/brain2d/pd_border20.nii.gz is a slice: a sample of the target maps inside "
                   "the source only on the source's line, so the two do not overlap; register a profile onto a "
                   "profile, or give the slice it was taken from as the source\n",
                   "", true, {}, "", "", 0.0, "do not overlap at", false},
        StatusCase{"level_of_few_samples_inside_its_mask",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-Reg", "1", "-sub",
                    "4", "4", "1", "-steps", "3", "-MI", "1", "2", "128", "-maskt", kMask},
                   0, "warning: level 1 has 1920 samples inside the masks for 128 histogram bins (fewer than 16 a bin)",
                   "", false},
        StatusCase{"level_of_enough_samples_for_its_bins",
                   {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/r", "-notsaveimage", "-Reg", "1", "-sub",
                    "4", "4", "1", "-steps", "3", "-MI", "1", "2", "32", "-maskt", kMask},
                   0, "", "", false, {}, "", "", 0.0, "samples inside the masks for"},
        // An image of one intensity gives a level nothing to register by:
        // refused before the first level; -Reg 0 only resamples it.
        StatusCase{"target_of_one_intensity", {"-target", "@dir/flat.nii.gz", "-source", "@dir/blob.nii.gz", "-o",
                                               "@dir/r"},
                   1,
                   "error: the target image @dir/flat.nii.gz holds the one intensity 0 in every pixel: there is "
                   "nothing to register it by (an empty or failed scan?)\n",
                   "", true},
        StatusCase{"source_of_one_intensity", {"-target", "@dir/blob.nii.gz", "-source", "@dir/flat.nii.gz", "-o",
                                               "@dir/r"},
                   1,
                   "error: the source image @dir/flat.nii.gz holds the one intensity 0 in every pixel: there is "
                   "nothing to register it by (an empty or failed scan?)\n",
                   "", true},
        // Values whole 16-bit numbers would clip or round into few are held
        // through a rescale and registered (the pair's own table checks that
        // nothing is said); not-a-number and infinite voxels are counted in
        // one line per image, naming its role.
        StatusCase{"float_values_in_0_to_1",
                   {"-target", "@dir/fraction_t.nii.gz", "-source", "@dir/fraction_t.nii.gz", "-steps", "3", "-o",
                    "@dir/r"},
                   0, "", "", false},
        StatusCase{"float_values_in_0_to_0_4_registered",
                   {"-target", "@dir/dim_t.nii.gz", "-source", "@dir/blob.nii.gz", "-steps", "3", "-o", "@dir/r"}, 0,
                   "", "", false},
        StatusCase{"uint16_values_above_32767",
                   {"-target", "@dir/wide_t.nii", "-source", "@dir/wide_s.nii", "-steps", "3", "-o", "@dir/r"}, 0,
                   "", "", false},
        StatusCase{"float_not_a_number_and_infinities_counted",
                   {"-target", "@dir/nonfinite_t.nii.gz", "-source", "@dir/fraction_t.nii.gz", "-steps", "3", "-o",
                    "@dir/r"},
                   0,
                   "warning: the target image @dir/nonfinite_t.nii.gz: 100 voxels hold not-a-number and 7 voxels "
                   "hold an infinite "
                   "value (5 +inf, 2 -inf); they are stored as 0 (infinite values do not set the range of the "
                   "others)\n",
                   "", false},
        StatusCase{"source_of_one_intensity_resampled_only",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/flat.nii.gz", "-o", "@dir/r", "-Reg", "0"}, 0, "",
                   "", false},
        // Images that do not overlap at the start: the error says how far
        // apart their centres are and which pre-alignments start them
        // together; with either of them the pair registers.
        StatusCase{"images_300_mm_apart",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/blob_far.nii.gz", "-o", "@dir/r"}, 1,
                   "error: optimization failed: no sample of the target maps inside the source at the current "
                   "transformation (the images do not overlap, or the masks leave no sample): the centre of the "
                   "target's grid maps about 300 mm from the centre of the source's, outside the source; -pre 2 (the "
                   "grids' centres) or -pre 3 (the intensity centres) starts the two together\n",
                   "", true},
        StatusCase{"images_300_mm_apart_started_together_by_their_grids",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/blob_far.nii.gz", "-pre", "2", "-o", "@dir/r"},
                   0, "", "", false, {}, "", "far.truth", 0.15},
        StatusCase{"images_300_mm_apart_started_together_by_their_intensities",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/blob_far.nii.gz", "-pre", "3", "-o", "@dir/r"},
                   0, "", "", false, {}, "", "far.truth", 0.15},
        // Images that overlap as a level begins, taken apart by its own
        // search (steps far too long for the blob): the line names the level
        // and what holds the search, not the pre-alignments.
        StatusCase{"images_moved_apart_by_the_search_of_level_2",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/blob.nii.gz", "-o", "@dir/r", "-Reg", "2",
                    "-steps", "2", "3", "-length", "0.2", "1000", "-linesearch", "0"},
                   1,
                   "transformation (the images overlapped as level 2 began and its search moved them apart): it "
                   "carried the centre of the target's grid about ",
                   "", true, {}, "", "", 0.0, "-pre 2"},
        // Images apart as level 2 begins (level 1, every voxel, compares the
        // overlap of the last columns and hardly moves; level 2's samples 40
        // mm apart all miss the source): the line says how far apart the
        // centres are, not the pre-alignments, which start a run, not a later
        // level.
        StatusCase{"images_apart_as_level_2_begins",
                   {"-target", "@dir/blob.nii.gz", "-source", "@dir/blob_beside.nii.gz", "-o", "@dir/r", "-Reg", "2",
                    "-sub", "2", "2", "2.5", "-sub", "40", "40", "40", "-steps", "1", "1", "-length", "0.01", "0.01"},
                   1,
                   " mm from the centre of the source's, outside the source\n"
                   "error: the registration failed at level 2; no result saved\n",
                   "", true, {}, "", "", 0.0, "-pre 2"},
        // A volume onto a single slice: whether a sample of the target falls
        // exactly on the slice's plane is a matter of rounding (and of where
        // the pair sits); refused before the levels.
        StatusCase{"volume_target_one_slice_source", {"-target", kHead, "-source", "@dir/slice.nii.gz", "-o", "@dir/r"},
                   1,
                   "error: the source image @dir/slice.nii.gz has a single voxel along its third grid axis (one "
                   "slice) and the target image ",
                   "", true, {}, "", "", 0.0, "", true},
        // Results that cannot be written: 1, said before the registration
        // runs, the first result name that fails named.
        StatusCase{"result_folder_missing", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/no/such/folder/r"},
                   1, "error: cannot write the result @dir/no/such/folder/r.AFF: the folder @dir/no/such/folder does "
                   "not exist\n", "", true, {}, "", "", 0.0, "", true},
        StatusCase{"result_folder_is_a_file", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/t.nii.gz/r"},
                   1, "error: cannot write the result @dir/t.nii.gz/r.AFF: the folder @dir/t.nii.gz is not a folder\n",
                   "", true, {}, "", "", 0.0, "", true},
        // A result that cannot be written whole leaves no file of it and the
        // earlier folder.AFF as it was.
        StatusCase{"image_unwritable", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/folder"},
                   1, "error: @dir/folder.nii.gz is not a regular file\n", "", true, {}, "", "", 0.0, "", true},
        StatusCase{"transform_name_is_a_fifo", {"-target", kSlice, "-source", kSliceMoved, "-o", "@dir/pipe"},
                   1, "error: @dir/pipe.AFF is not a regular file\n", "", true, {}, "", "", 0.0, "", true},
        // Without the image only the transformation is a result.
        StatusCase{"image_name_is_a_folder_but_not_written",
                   {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-notsaveimage", "-o", "@dir/folder"}, 0,
                   "", "", false},
        // A result over an input image (by name, or by a mask's name) is refused.
        StatusCase{"result_is_the_target",
                   {"-target", "@dir/t.nii.gz", "-source", kSliceMoved, "-o", "@dir/t"}, 1,
                   "error: the result file @dir/t.nii.gz is the input image @dir/t.nii.gz; nothing written\n", "",
                   true, {}, "", "", 0.0, "", true},
        StatusCase{"result_is_the_source",
                   {"-target", kSlice, "-source", "@dir/t.nii.gz", "-o", "@dir/t"}, 1,
                   "error: the result file @dir/t.nii.gz is the input image @dir/t.nii.gz; nothing written\n", "",
                   true, {}, "", "", 0.0, "", true},
        StatusCase{"result_is_the_source_mask",
                   {"-target", kSlice, "-source", kSliceMoved, "-maskr", "@dir/t.nii.gz", "-o", "@dir/t"},
                   1, "error: the result file @dir/t.nii.gz is the input image @dir/t.nii.gz; nothing written\n", "",
                   true, {}, "", "", 0.0, "", true},
        StatusCase{"result_through_a_link_to_the_target",
                   {"-target", "@dir/t.nii.gz", "-source", kSliceMoved, "-o", "@dir/tl"}, 1,
                   "error: the result file @dir/tl.nii.gz is the input image @dir/t.nii.gz; nothing written\n", "",
                   true, {}, "", "", 0.0, "", true},
        // A name in the working folder, without a folder of its own.
        StatusCase{"result_name_without_a_folder", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o",
                                                    "r"},
                   0, "", "", false},
        // A link at a result name is replaced; the file it pointed at stays.
        StatusCase{"result_name_is_a_link", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o", "@dir/link"},
                   0, "", "", false, {"elsewhere.nii.gz"}, "link.nii.gz"},
        // Success.
        StatusCase{"no_levels", {"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-o", "@dir/r"}, 0, "", "",
                   false},
        // Runs that start at the optimum stop there with their result.
        StatusCase{"head_onto_itself", {"-target", kHead, "-source", kHead, "-steps", "3", "-o", "@dir/r"}, 0, "",
                   "", false},
        StatusCase{"slice_onto_its_aligned_t1_copy",
                   {"-target", kSlice, "-source", Data("brain2d/t1_border20.nii.gz"), "-steps", "3", "-o", "@dir/r"}, 0,
                   "", "", false},
        StatusCase{"series_sampled_between_frames_warns",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-steps", "2", "-sub", "12",
                    "12", "12", "-o", "@dir/r"},
                   0,
                   "warning: the time sampling 3 is finer than the frames, 2000 apart: the level samples between them, "
                   "which is slow; give the fourth -sub value in the image's time unit (2000 samples each frame "
                   "once)\n",
                   "", false},
        StatusCase{"series_with_each_frame_sampled_once",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-Reg", "2", "-steps", "3",
                    "-sub", "4", "4", "4", "2000", "-o", "@dir/r"},
                   0, "", "", false},
        // The frames are the file's, 2000 apart, not those of the grid the
        // first level (every other frame) resampled the target to.
        StatusCase{"series_sampled_once_a_frame_after_every_other_frame",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-Reg", "2", "-steps", "3",
                    "-sub", "4", "4", "4", "4000", "-sub", "4", "4", "4", "2000", "-o", "@dir/r"},
                   0, "", "", false, {}, "", "", 0.0, "finer than the frames"},
        // A negative time sampling counts frames, as the negative x, y, z values count voxels.
        StatusCase{"series_with_each_frame_counted_by_a_negative_time_sampling",
                   {"-target", "@dir/series_t.nii.gz", "-source", "@dir/series_s.nii.gz", "-Reg", "2", "-steps", "3",
                    "-sub", "4", "4", "4", "-1", "-o", "@dir/r"},
                   0, "", "", false}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The row of status 1 of the exit-status tables (README, docs/kvralign.md)
// names the direction of a volume and a single slice that the program refuses,
// and says that the other runs: each direction is run, and the phrase the
// table gives it must be in both rows, whichever status it ends with.
TEST(KvralignExitStatusTable, NamesTheRefusedDirectionOfAVolumeAndASingleSlice) {
  struct Direction {
    const char* name;
    const char* target;  // "@slice": one slice of the head on the head's grid
    const char* source;
    int status;
    const char* phrase;  // what the row of status 1 says of it
  };
  const Direction directions[] = {
      {"volume target, one-slice source", "@head", "@slice", 1, "a volume target with a source of a single slice"},
      {"one-slice target, volume source", "@slice", "@head", 0, "a volume source onto a single-slice target runs"},
  };
  std::vector<std::string> rows;
  for (const char* page : {"/README.md", "/docs/kvralign.md"}) {
    std::istringstream lines(ReadFile(std::string(KVR_SOURCE_DIR) + page));
    std::string row;
    bool table = false;
    for (std::string line; row.empty() && std::getline(lines, line);) {
      if (line.rfind("## ", 0) == 0) table = line == "## Exit status";
      if (table && line.rfind("| 1 |", 0) == 0) row = line;
    }
    ASSERT_FALSE(row.empty()) << page;
    rows.push_back(row);
  }
  ScratchDir dir;
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  const kvrImageDataT<short> slice = kvralign_test::OneSliceOf(head, 30);
  ASSERT_TRUE(kvr::SaveImage<short>(&slice, 15, dir.File("slice.nii.gz")));
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    const auto image = [&](const std::string& which) { return which == "@head" ? kHead : dir.File("slice.nii.gz"); };
    const RunResult r = RunKvralign({"-target", image(d.target), "-source", image(d.source), "-sub", "6", "6", "6",
                                     "-steps", "2", "-notsaveimage", "-o", dir.File("r")},
                                    dir.path());
    EXPECT_EQ(r.status, d.status) << r.err;
    for (const std::string& row : rows) EXPECT_NE(row.find(d.phrase), std::string::npos) << row;
  }
}

// ---------------------------------------------------------------------------
// Result files
// ---------------------------------------------------------------------------

bool IsAffineText(const std::string& text) {
  return text.compare(0, 12, "#dimension#\n") == 0 && text.find("#matrix#") != std::string::npos;
}

bool IsPlainMatrix(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  if (lines.size() != 4 || text.find('#') != std::string::npos) return false;
  for (const std::string& l : lines) {
    std::istringstream ss(l);
    double v;
    int n = 0;
    while (ss >> v) ++n;
    if (n != 4) return false;
  }
  return true;
}

struct NameCase {
  const char* name;
  const char* saveName;    // "" for no "-o"
  const char* transform;   // file expected for the transformation
  bool plainMatrix;        // its form
  bool saveImage;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class KvralignOutputNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(KvralignOutputNameTest, NamesAndForms) {
  const NameCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args{"-target", kSlice, "-source", kSliceMoved, "-Reg", "0", "-pre", "3"};
  if (*c.saveName) args.insert(args.end(), {"-o", c.saveName});
  if (!c.saveImage) args.push_back("-notsaveimage");
  const RunResult r = RunKvralign(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want{c.transform};
  if (c.saveImage) want.push_back(std::string(c.saveName) + ".nii.gz");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir.path()), want);
  const std::string text = ReadFile(dir.File(c.transform));
  if (c.plainMatrix) {
    EXPECT_TRUE(IsPlainMatrix(text)) << text;
  } else {
    EXPECT_TRUE(IsAffineText(text)) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SaveNames, KvralignOutputNameTest,
    ::testing::ValuesIn(std::vector<NameCase>{NameCase{"no_extension", "res", "res.AFF", false, true},
                      NameCase{"aff_any_case", "res.aff", "res.AFF", false, true},
                      NameCase{"mtx_is_affine_text", "res.Mtx", "res.MTX", false, true},
                      NameCase{"mat_is_plain_matrix", "res.mat", "res.mat", true, true},
                      NameCase{"matrix_is_plain_matrix", "res.Matrix", "res.Matrix", true, true},
                      NameCase{"other_extension", "res.txt", "res.txt.AFF", false, true},
                      NameCase{"not_saving_image", "res", "res.AFF", false, false},
                      NameCase{"no_save_name", "", ".AFF", false, false},
                      NameCase{"no_save_name_with_image", "", ".AFF", false, true}}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The resampled source as nibabel and the library read it back
// ---------------------------------------------------------------------------

void SaveAs(const kvrImageDataT<short>& image, const std::string& name) {
  ASSERT_TRUE(kvr::SaveImage<short>(&image, 15, name));
}

// Targets stored with a rescale slope, the source's values beyond what the
// target's slope could store (above 16383 for 0.5) or between its steps (4).
void ScaledHalf(const ScratchDir& d) {
  SaveAs(kvralign_test::HeadOnPlainGrid(1, 0, 0.5f), d.File("t.nii.gz"));
  SaveAs(kvralign_test::HeadOnPlainGrid(120, 0, 1), d.File("s.nii.gz"));
}
void ScaledFour(const ScratchDir& d) {
  SaveAs(kvralign_test::HeadOnPlainGrid(4, 0, 4), d.File("t.nii.gz"));
  SaveAs(kvralign_test::HeadOnPlainGrid(120, 1, 1), d.File("s.nii.gz"));
}

// The source s.nii.gz (the head on a plain grid) and a target that the
// nibabel script `make` writes from it (`s` the source, `folder` the scratch
// folder).
void TargetMadeByNibabel(const ScratchDir& d, const std::string& make) {
  SaveAs(kvralign_test::HeadOnPlainGrid(120, 0, 1), d.File("s.nii.gz"));
  const std::string script = "import nibabel as nib, numpy as np\nfolder = '" + d.path() +
                             "'\ns = nib.load(folder + '/s.nii.gz')\n" + make;
  bool ok = false;
  const std::string out = kvrtest::RunPython(d.path(), script, ok);
  ASSERT_TRUE(ok) << out;
}

// A target whose sform has a shear (x moves 0.15 voxel per slice, y 0.05 per
// column), written by nibabel with no qform.
void Sheared(const ScratchDir& d) {
  TargetMadeByNibabel(d,
                      "S = np.eye(4); S[0, 2] = 0.15; S[1, 0] = 0.05\n"
                      "B = s.affine @ S\n"
                      "t = nib.Nifti1Image(np.asarray(s.dataobj), B)\n"
                      "t.header.set_sform(B, code=1); t.header.set_qform(None, code=0)\n"
                      "t.to_filename(folder + '/t.nii.gz')\n");
}

// Targets that readers place each by their own rule, which the result's
// header must keep: the source's voxels with neither a qform nor an sform
// (0.9 x 0.8 x 1.2 mm voxels), as a single file and as a NIfTI-1 pair, and
// an oblique qform beside an sform that places the voxels elsewhere (the
// library reads the qform, nibabel the sform).
void NoCodes(const ScratchDir& d, const std::string& name) {
  TargetMadeByNibabel(d, std::string(name == "t.hdr" ? "t = nib.Nifti1Pair" : "t = nib.Nifti1Image") +
                             "(np.asarray(s.dataobj), None)\n"
                             "t.header.set_zooms((0.9, 0.8, 1.2)); t.set_qform(None, code=0); t.set_sform(None, code=0)\n"
                             "t.to_filename(folder + '/" + name + "')\n"
                             "h = nib.load(folder + '/" + name + "').header\n"
                             "assert (h['qform_code'], h['sform_code']) == (0, 0)\n");
}
void NoCodesFile(const ScratchDir& d) { NoCodes(d, "t.nii.gz"); }
void NoCodesPair(const ScratchDir& d) { NoCodes(d, "t.hdr"); }
void FormsApart(const ScratchDir& d);

// An oblique NIfTI-1 pair (t.hdr/t.img, magic "ni1", as nibabel and ITK write
// ".hdr" files) on the source's grid rotated by 10 degrees about z and moved.
void NiftiPair(const ScratchDir& d) {
  TargetMadeByNibabel(d,
                      "a = np.deg2rad(10); R = np.eye(4); R[:2, :2] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]\n"
                      "R[:3, 3] = [4, -3, 2]\n"
                      "t = nib.Nifti1Pair(np.asarray(s.dataobj), R @ s.affine)\n"
                      "t.to_filename(folder + '/t.hdr')\n");
}

// Targets placed by nibabel: the example head as it is, onto itself (a qform
// and an sform that nibabel decodes 0.07 mm apart at a corner, the sform as
// this library reads the qform), and the source's grid turned about two axes
// and moved, written with a qform only or an sform only.
void ExampleHead(const ScratchDir& d) {
  for (const char* name : {"t.nii.gz", "s.nii.gz"})
    kvralign_test::WriteFile(d.File(name), ReadFile(Data("head3d/t1.nii.gz")));
}
const char* const kObliqueAffine =
    "a, b = np.deg2rad(20), np.deg2rad(-35)\n"
    "Rx = np.eye(4); Rx[1:3, 1:3] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]\n"
    "Rz = np.eye(4); Rz[:2, :2] = [[np.cos(b), -np.sin(b)], [np.sin(b), np.cos(b)]]\n"
    "Rz[:3, 3] = [7.25, -3.5, 12.75]\n"
    "A = Rz @ Rx @ s.affine\n"
    "t = nib.Nifti1Image(np.asarray(s.dataobj), A)\n";
// The oblique target with the one form `kept` ("qform" or "sform"), the
// other's code 0.
void ObliqueWithOneForm(const ScratchDir& d, const std::string& kept) {
  const bool q = kept == "qform";
  TargetMadeByNibabel(d, std::string(kObliqueAffine) +
                             (q ? "t.set_qform(A, code=1); t.set_sform(None, code=0)\n"
                                : "t.set_sform(A, code=2); t.set_qform(None, code=0)\n") +
                             "t.to_filename(folder + '/t.nii.gz')\n"
                             "h = nib.load(folder + '/t.nii.gz').header\n"
                             "assert (h['qform_code'], h['sform_code']) == " + (q ? "(1, 0)" : "(0, 2)") + "\n");
}
void ObliqueQformOnly(const ScratchDir& d) { ObliqueWithOneForm(d, "qform"); }
void ObliqueSformOnly(const ScratchDir& d) { ObliqueWithOneForm(d, "sform"); }
// The oblique target with both forms, of codes 2 (aligned) and 4 (MNI).
void ObliqueCodesTwoAndFour(const ScratchDir& d) {
  TargetMadeByNibabel(d, std::string(kObliqueAffine) +
                             "t.set_qform(A, code=2); t.set_sform(A, code=4)\n"
                             "t.to_filename(folder + '/t.nii.gz')\n"
                             "h = nib.load(folder + '/t.nii.gz').header\n"
                             "assert (h['qform_code'], h['sform_code']) == (2, 4)\n");
}

void FormsApart(const ScratchDir& d) {
  TargetMadeByNibabel(d, std::string(kObliqueAffine) +
                             "t.set_qform(A, code=1); t.set_sform(s.affine, code=1)\n"
                             "t.to_filename(folder + '/t.nii.gz')\n");
}

// Two-frame series in milliseconds, frames 2000 ms apart: the target's at 0
// and 2000 ms, the source's (the blob, then its third) from `offset` on.
void SeriesInMilliseconds(const ScratchDir& d, int offset) {
  SaveAs(kvralign_test::SmallImage(0.0f, false), d.File("b.nii.gz"));
  const std::string script =
      "import nibabel as nib, numpy as np\n"
      "folder = '" + d.path() + "'\n"
      "b = nib.load(folder + '/b.nii.gz'); v = np.asarray(b.dataobj)\n"
      "for name, frames, toffset in (('t', [v, v], 0), ('s', [v, v // 3], " + std::to_string(offset) + ")):\n"
      "    i = nib.Nifti1Image(np.stack(frames, axis=3).astype(np.int16), b.affine)\n"
      "    i.header.set_xyzt_units('mm', 'msec'); i.header['pixdim'][4] = 2000; i.header['toffset'] = toffset\n"
      "    i.to_filename(folder + '/' + name + '.nii.gz')\n";
  bool ok = false;
  const std::string out = kvrtest::RunPython(d.path(), script, ok);
  ASSERT_TRUE(ok) << out;
}
void SeriesFromTwoSeconds(const ScratchDir& d) { SeriesInMilliseconds(d, 2000); }
void SeriesFromFiveSeconds(const ScratchDir& d) { SeriesInMilliseconds(d, 5000); }

// A single slice at z = 7 mm, the target as GIPL, the source as NIfTI-1.
void GiplSlice(const ScratchDir& d) {
  kvrImageDataT<short> slice, image;
  ASSERT_TRUE(kvr::OpenImageSafe(&slice, Data("brain2d/t1_border20.nii.gz")));
  kvrImageInfo geom;
  geom.fQx = -110;
  geom.fQy = -128;
  geom.fQz = 7;
  geom.UpdateOrientationInfo(-2);
  const float spacing[4] = {1, 1, 1, 1};
  ASSERT_TRUE(image.NewImage(2, slice.GetImageSize(), spacing, &geom));
  std::copy(slice.GetImageData(), slice.GetImageData() + slice.GetNumberOfPixels(), image.GetImageData());
  SaveAs(image, d.File("t.gipl"));
  SaveAs(image, d.File("s.nii.gz"));
}

// The same, the source a 2-D NIfTI-1 image as nibabel writes one (dim[0] 2),
// which the one-slice GIPL target (3-D, as GIPL files hold a slice) pairs with.
void GiplSliceAndPlane(const ScratchDir& d) {
  GiplSlice(d);
  const std::string script = "import nibabel as nib, numpy as np\nfolder = '" + d.path() +
                             "'\ns = nib.load(folder + '/s.nii.gz')\n"
                             "p = nib.Nifti1Image(np.asarray(s.dataobj)[:, :, 0], s.affine)\n"
                             "p.to_filename(folder + '/s.nii.gz')\n"
                             "assert nib.load(folder + '/s.nii.gz').header['dim'][0] == 2\n";
  bool ok = false;
  const std::string out = kvrtest::RunPython(d.path(), script, ok);
  ASSERT_TRUE(ok) << out;
}

// Two-frame series whose first frame lies at 3 s.
void SeriesFromThreeSeconds(const ScratchDir& d) {
  for (const char* name : {"t.nii.gz", "s.nii.gz"}) {
    kvrImageDataT<short> series = kvralign_test::SmallImage(name[0] == 's' ? 1.0f : 0.0f, false, 2, 1.5f);
    kvrImageInfo info = *series.GetImageInfo();
    info.fOrigin[3] = 3;
    series.SetImageInfo(&info);
    SaveAs(series, d.File(name));
  }
}

struct ResultImageCase {
  const char* name;
  void (*make)(const ScratchDir&);  // writes the target and s.nii.gz
  const char* target;
  double targetSlope;   // the target's slope as nibabel reads it
  const char* warning;  // expected on standard error, @ the scratch folder ("" for none in particular)
  bool sameGrid;        // the source was written on the target's grid
  double firstFrame;    // the time of the target's first frame
  // nibabel places the target where the library holds it (a NIfTI-1 target
  // whose placement the library holds as it is: no shear). Otherwise the
  // result keeps the target's header: nibabel places it over the target, and
  // states the target's codes.
  bool heldAsNibabelReads = true;
};

void PrintTo(const ResultImageCase& c, std::ostream* os) { *os << c.name; }

class KvralignResultImageTest : public ::testing::TestWithParam<ResultImageCase> {};

// The source resampled onto the target's grid (no registration level) is read
// by nibabel where the library held the target's voxels (their corners), with
// the source's values there (sampled independently), and by the library the
// same.
TEST_P(KvralignResultImageTest, IsReadWhereAndAsTheLibraryHeldIt) {
  const ResultImageCase& c = GetParam();
  ScratchDir dir;
  c.make(dir);
  const std::string target = dir.File(c.target), source = dir.File("s.nii.gz"), result = dir.File("r.nii.gz");
  if (c.targetSlope != 0) {
    bool ok = false;
    const std::string out = kvrtest::RunPython(
        dir.path(), "import nibabel as nib\nprint('slope:', float(nib.load('" + target + "').dataobj.slope))\n", ok);
    ASSERT_EQ(kvrtest::ValuesAfter(out, "slope"), std::vector<double>{c.targetSlope}) << out;
  }
  const RunResult r = RunKvralign({"-target", target, "-source", source, "-Reg", "0", "-o", dir.File("r")}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  if (*c.warning) {
    std::string warning = c.warning;
    if (warning.find('@') != std::string::npos) warning.replace(warning.find('@'), 1, dir.path());
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  }
  kvrImageDataT<short> held;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(kvr::OpenImageSafe(&held, target));
  ::testing::internal::GetCapturedStderr();
  const kvrImageInfo* info = held.GetImageInfo();
  const std::vector<double> corners = kvrtest::VoxelCorners(*info);

  const bool nifti = kvr::GetExtension(target) != "gipl";
  std::vector<std::string> checked = {"resampled", source, result, dir.File("values.bin")};
  if (nifti) checked.push_back(target);
  const std::string out = kvralign_test::RunChecker(checked);
  const std::vector<double> compared = kvrtest::ValuesAfter(out, "compared");
  ASSERT_EQ(compared.size(), 1u) << out;
  EXPECT_GE(compared[0], 0.3 * static_cast<double>(held.GetNumberOfPixels())) << out;
  const std::vector<double> difference = kvrtest::ValuesAfter(out, "difference");
  ASSERT_EQ(difference.size(), 2u) << out;
  if (c.heldAsNibabelReads) {
    EXPECT_LT(difference[0], 0.25) << out;
    EXPECT_LE(difference[1], 1.0) << out;
  }
  const std::vector<double> nibabelCorners = kvrtest::ValuesAfter(out, "corners");
  ASSERT_EQ(nibabelCorners.size(), corners.size()) << out;
  if (c.heldAsNibabelReads) {
    for (std::size_t i = 0; i < corners.size(); ++i) EXPECT_NEAR(nibabelCorners[i], corners[i], 1e-3) << i;
  }
  if (nifti) {
    // Where nibabel places the target's voxels (its sform first), the result
    // lies, and the result states the target's time unit.
    const std::vector<double> targetCorners = kvrtest::ValuesAfter(out, "target_corners");
    ASSERT_EQ(targetCorners.size(), corners.size()) << out;
    double largest = 0;
    for (std::size_t i = 0; i < corners.size(); ++i)
      largest = std::max(largest, std::fabs(nibabelCorners[i] - targetCorners[i]));
    EXPECT_LE(largest, 1e-3) << out;
    EXPECT_EQ(kvrtest::ValuesAfter(out, "time_units_match"), std::vector<double>{1}) << out;
    // The result states the target's qform and sform codes (a code the
    // target lacks takes the other's where the result's grid states both;
    // a kept header keeps its codes).
    const std::vector<double> codes = kvrtest::ValuesAfter(out, "target_codes");
    ASSERT_EQ(codes.size(), 2u) << out;
    const double q = !c.heldAsNibabelReads || codes[0] >= 1 ? codes[0] : codes[1];
    const double s = !c.heldAsNibabelReads || codes[1] >= 1 ? codes[1] : q;
    EXPECT_EQ(kvrtest::ValuesAfter(out, "result_codes"), (std::vector<double>{q, s})) << out;
  }
  if (c.sameGrid) {
    const std::vector<double> sourceCorners = kvrtest::ValuesAfter(out, "source_corners");
    ASSERT_EQ(sourceCorners.size(), corners.size()) << out;
    for (std::size_t i = 0; i < corners.size(); ++i) EXPECT_NEAR(nibabelCorners[i], sourceCorners[i], 1e-3) << i;
  }
  const std::vector<double> time = kvrtest::ValuesAfter(out, "time");
  ASSERT_EQ(time.size(), 2u) << out;
  if (info->iDimension == 4) {
    EXPECT_NEAR(time[0], info->fSpacing[3], 1e-6);
  }
  EXPECT_NEAR(time[1], info->fOrigin[3], 1e-6);
  EXPECT_EQ(time[1], c.firstFrame);

  kvrImageDataT<short> back;
  ASSERT_TRUE(kvr::OpenImageSafe(&back, result));
  const std::vector<double> backCorners = kvrtest::VoxelCorners(*back.GetImageInfo());
  for (std::size_t i = 0; i < corners.size(); ++i) EXPECT_NEAR(backCorners[i], corners[i], 1e-3) << i;
  EXPECT_EQ(back.GetImageInfo()->fOrigin[3], info->fOrigin[3]);
  const std::string values = ReadFile(dir.File("values.bin"));
  ASSERT_EQ(static_cast<std::int64_t>(values.size()), back.GetNumberOfPixels() * 8);
  std::int64_t differing = 0;
  for (std::int64_t i = 0; i < back.GetNumberOfPixels(); ++i) {
    double v;
    std::memcpy(&v, values.data() + 8 * i, 8);
    if (v != back.GetImageData()[i]) ++differing;
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, KvralignResultImageTest,
    ::testing::ValuesIn(std::vector<ResultImageCase>{ResultImageCase{"target_with_slope_one_half", ScaledHalf, "t.nii.gz", 0.5, "", true, 0},
                      ResultImageCase{"target_with_slope_four", ScaledFour, "t.nii.gz", 4, "", true, 0},
                      ResultImageCase{"target_with_a_sheared_sform", Sheared, "t.nii.gz", 0,
                                      "warning: @/t.nii.gz: the sform has a shear (axes not at right angles); it is "
                                      "read as its nearest rotation and spacings, which places voxel corners up to ",
                                      false, 0, false},
                      ResultImageCase{"oblique_nifti_pair_target", NiftiPair, "t.hdr", 0, "", false, 0},
                      ResultImageCase{"target_with_no_codes", NoCodesFile, "t.nii.gz", 0, "", false, 0, false},
                      ResultImageCase{"nifti_pair_target_with_no_codes", NoCodesPair, "t.hdr", 0, "", false, 0, false},
                      ResultImageCase{"target_qform_and_sform_apart", FormsApart, "t.nii.gz", 0, "", false, 0, false},
                      ResultImageCase{"example_head_target_qform_and_sform", ExampleHead, "t.nii.gz", 0, "", true,
                                      0},
                      ResultImageCase{"oblique_target_qform_only", ObliqueQformOnly, "t.nii.gz", 0, "", false, 0},
                      ResultImageCase{"oblique_target_sform_only", ObliqueSformOnly, "t.nii.gz", 0, "", false, 0},
                      ResultImageCase{"oblique_target_codes_2_and_4", ObliqueCodesTwoAndFour, "t.nii.gz", 0, "", false,
                                      0},
                      ResultImageCase{"single_slice_gipl_target_at_z_7", GiplSlice, "t.gipl", 0, "", true, 0},
                      ResultImageCase{"single_slice_gipl_target_planar_nifti_source", GiplSliceAndPlane, "t.gipl",
                                      0, "", true, 0},
                      ResultImageCase{"series_target_from_three_seconds", SeriesFromThreeSeconds, "t.nii.gz", 0, "",
                                      true, 3},
                      ResultImageCase{"series_source_frames_from_2000_ms", SeriesFromTwoSeconds, "t.nii.gz", 0,
                                      "warning: 1 of 2 frames of the target (at 0) lie outside the source's frames "
                                      "(2000 to 4000, in the files' time unit): the resampled source holds min(0, "
                                      "source minimum) there\n",
                                      true, 0},
                      ResultImageCase{"series_source_frames_from_5000_ms", SeriesFromFiveSeconds, "t.nii.gz", 0,
                                      "warning: 2 of 2 frames of the target (at 0, 2000) lie outside the source's "
                                      "frames (5000 to 7000, ",
                                      true, 0}}),
    [](const ::testing::TestParamInfo<ResultImageCase>& info) { return std::string(info.param.name); });

// Grids 1e7 mm from the origin with 1 mm voxels (single precision there steps
// by 1 mm) are still read, in every form of placement, and an image
// registered onto itself without a level comes back voxel for voxel.
TEST(KvralignFarFromTheOrigin, ImagesTenKilometresAwayAreResampledOntoThemselvesExactly) {
  for (const char* form : {"two_axes", "full_matrix", "sform"}) {
    SCOPED_TRACE(form);
    ScratchDir dir;
    const std::string name = dir.File(std::string("far.") + (std::string(form) == "sform" ? "nii" : "gipl"));
    WriteFarAway(name, form, 1e7, 1);
    const RunResult r = RunKvralign({"-target", name, "-source", name, "-Reg", "0", "-o", dir.File("r")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    kvrImageDataT<short> in, out;
    ASSERT_TRUE(kvr::OpenImageSafe(&in, name));
    ASSERT_TRUE(kvr::OpenImageSafe(&out, dir.File("r.nii.gz")));
    ASSERT_EQ(out.GetNumberOfPixels(), in.GetNumberOfPixels());
    EXPECT_TRUE(std::equal(in.GetImageData(), in.GetImageData() + in.GetNumberOfPixels(), out.GetImageData()));
  }
}

// ---------------------------------------------------------------------------
// Signals during the save
// ---------------------------------------------------------------------------

// A 3-D image of noise-like pixels (which compress poorly, so that writing the
// resampled source takes a while).
kvrImageDataT<short> NoiseImage(unsigned seed) {
  kvrImageDataT<short> image;
  const int size[4] = {128, 128, 80, 1};
  const float spacing[4] = {1.5f, 1.5f, 2.0f, 1.0f};
  kvrImageInfo info;
  image.NewImage(3, size, spacing, &info);
  unsigned v = seed;
  short* p = image.GetImageData();
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i) {
    v = v * 1664525u + 1013904223u;
    p[i] = static_cast<short>((v >> 20) & 0x3ff);
  }
  return image;
}

// Starts kvralign in `cwd` with the three signals at their default and its
// output discarded.
pid_t StartKvralign(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all{KVRALIGN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool HoldsTemporary(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) found = found || std::strncmp(e->d_name, ".kvrtmp-", 8) == 0;
  ::closedir(d);
  return found;
}

// SIGTERM, SIGINT or SIGHUP while the results are written, at several moments:
// the process ends by the signal, no hidden temporary file is left, and the
// results are either the earlier files, untouched, or the complete new ones.
TEST(KvralignSignals, NoTemporaryIsLeftAndTheResultIsWholeOrUntouched) {
  ScratchDir inputs;
  {
    const kvrImageDataT<short> target = NoiseImage(1), source = NoiseImage(2);
    ASSERT_TRUE(kvr::SaveImage<short>(&target, 15, inputs.File("t.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&source, 15, inputs.File("s.nii.gz")));
  }
  const std::vector<std::string> args{"-target", inputs.File("t.nii.gz"), "-source", inputs.File("s.nii.gz"),
                                      "-Reg",    "0",                     "-o",      "r"};
  // The complete results, and how long a run takes.
  ScratchDir whole;
  const auto start = std::chrono::steady_clock::now();
  const pid_t reference = StartKvralign(args, whole.path());
  int status = 0;
  ASSERT_EQ(::waitpid(reference, &status, 0), reference);
  const auto duration = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string newAff = ReadFile(whole.File("r.AFF")), newImage = ReadFile(whole.File("r.nii.gz"));
  ASSERT_FALSE(newAff.empty());
  ASSERT_FALSE(newImage.empty());

  struct Case {
    int signal;
    double at;  // the moment, as a fraction of a whole run; negative: as soon as a temporary file appears
  };
  std::vector<Case> cases;
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    for (double at : {-1.0, 0.5, 0.8, 0.95}) cases.push_back({s, at});
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " at " + std::to_string(c.at));
    ScratchDir dir;
    kvralign_test::WriteFile(dir.File("r.AFF"), "earlier transformation\n");
    kvralign_test::WriteFile(dir.File("r.nii.gz"), "earlier image\n");
    const pid_t pid = StartKvralign(args, dir.path());
    ASSERT_GT(pid, 0);
    bool ended = false;  // reaped already: no signal may go to its number then
    if (c.at < 0) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (!HoldsTemporary(dir.path()) && std::chrono::steady_clock::now() < limit &&
             !(ended = ::waitpid(pid, &status, WNOHANG) == pid))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(duration * c.at));
    }
    if (!ended) {
      ::kill(pid, c.signal);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_FALSE(HoldsTemporary(dir.path()));
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"r.AFF", "r.nii.gz"}));
    const std::string aff = ReadFile(dir.File("r.AFF")), image = ReadFile(dir.File("r.nii.gz"));
    const bool untouched = aff == "earlier transformation\n" && image == "earlier image\n";
    const bool complete = aff == newAff && image == newImage;
    EXPECT_TRUE(untouched || complete);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
      // The run ended before the signal came.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(complete);
    }
  }
}

}  // namespace
