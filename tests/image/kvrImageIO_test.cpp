/*
 * Tests the by-name save and open calls of kvr: how a file name picks the format and the name
 * written, what each opener accepts or refuses, and what it prints on standard error and standard
 * output. Every test writes into its own ScratchDir. MakeImage builds the shared 4 x 3 x 2 image.
 * One test changes the global glbVerboseOutput and puts it back. The atomic-save tests fork a
 * child so that its file-size limit cannot reach the test process.
 */
#include "kvrImageIO.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kvrImageFileTestUtils.h"

using kvrtest::ScratchDir;

namespace {

// Builds 24 voxels valued (3i - 20) / 2 in T's own arithmetic: for short, i = 1 gives -17 / 2 = -8
// (truncated); for float it gives -8.5. The orientation is a qform from fQx, fQy, fQz through
// UpdateOrientationInfo(-2).
template <class T>
void MakeImage(kvrImageDataT<T>& img) {
  const int size[4] = {4, 3, 2, 1};
  const float spacing[4] = {1.5f, 1.0f, 2.0f, 1.0f};
  kvrImageInfo geom;
  geom.fQx = 3;
  geom.fQy = -4;
  geom.fQz = 5;
  geom.UpdateOrientationInfo(-2);
  ASSERT_TRUE(img.NewImage(3, size, spacing, &geom));
  for (int i = 0; i < 24; ++i) img.SetImageData(i, static_cast<T>(i * 3 - 20) / static_cast<T>(2));
}

// Which bytes of the written file are checked: the GIPL magic, the gzip magic or the NIfTI-1
// single-file magic.
enum class Format { kGipl, kNifti, kNiftiGz };

// `given` is the name passed to SaveImage; `written` is the name that must then exist; they differ
// where the saver appends an extension.
struct NameCase {
  const char* given;
  const char* written;
  Format format;
};

class SaveByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SaveByName, ChoosesFormatAndFileName) {
  const NameCase& c = GetParam();
  ScratchDir dir;
  kvrImageDataT<short> img;
  MakeImage(img);
  ASSERT_TRUE(kvr::SaveImage<short>(&img, 15, dir.File(c.given)));
  const std::string written = dir.File(c.written);
  ASSERT_TRUE(kvrtest::Exists(written)) << written;
  // Where an extension was appended, the bare given name must not be created as well.
  if (std::string(c.given) != c.written) {
    EXPECT_FALSE(kvrtest::Exists(dir.File(c.given)));
  }
  const std::vector<unsigned char> b = kvrtest::ReadBytes(written);
  ASSERT_GE(b.size(), 4u);
  switch (c.format) {
    case Format::kGipl:
      // A 256-byte GIPL header plus 24 shorts of 2 bytes; bytes 252 and 255 are the ends of the
      // big-endian magic field that the GIPL builders also write at offset 252.
      ASSERT_EQ(b.size(), 256u + 48u);
      EXPECT_EQ(b[252], 0x2A);
      EXPECT_EQ(b[255], 0xB8);
      break;
    // 0x1F 0x8B opens every gzip stream, so only the compression is checked here, not the header
    // inside.
    case Format::kNiftiGz:
      EXPECT_EQ(b[0], 0x1F);
      EXPECT_EQ(b[1], 0x8B);
      break;
    case Format::kNifti:
      // 348 header bytes plus the 4-byte extension flag put the voxels at 352, then 48 bytes of
      // shorts; "n+1" at offset 344 marks a single-file NIfTI-1.
      ASSERT_EQ(b.size(), 352u + 48u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 344, 3), "n+1");
      break;
  }
  // The content reads back (through the format's own reader: the openers
  // compare extensions with their case). nifticlib opens no mixed-case name
  // such as "out.Nii", so uncompressed voxels are compared as stored.
  if (c.format == Format::kNifti) {
    // The voxels are read straight from offset 352 instead of through an opener.
    std::vector<short> stored(24);
    std::memcpy(stored.data(), b.data() + 352, 48);
    EXPECT_TRUE(std::equal(img.GetImageData(), img.GetImageData() + 24, stored.begin()));
    return;
  }
  kvrImageDataT<short> back;
  if (c.format == Format::kGipl)
    ASSERT_TRUE(kvrImageGiplT<short>::OpenImage(&back, written));
  else
    ASSERT_TRUE(kvrImageNiftiT<short>::OpenImage(&back, written));
  EXPECT_TRUE(std::equal(img.GetImageData(), img.GetImageData() + 24, back.GetImageData()));
}

// The cases show the rule: "nii.gz" in lower case is kept as written, while ".nii" and ".gipl" are
// recognised in any case; anything else, including "out." and ".nii.GZ", becomes a compressed
// NIfTI with ".nii.gz" appended (to "out." only "nii.gz").
INSTANTIATE_TEST_SUITE_P(Names, SaveByName,
                         ::testing::ValuesIn(std::vector<NameCase>{NameCase{"out", "out.nii.gz", Format::kNiftiGz},
                                           NameCase{"out.", "out.nii.gz", Format::kNiftiGz},
                                           NameCase{"out.txt", "out.txt.nii.gz", Format::kNiftiGz},
                                           NameCase{"out.nii.GZ", "out.nii.GZ.nii.gz", Format::kNiftiGz},
                                           NameCase{"out.nii.gz", "out.nii.gz", Format::kNiftiGz},
                                           NameCase{"out.nii", "out.nii", Format::kNifti},
                                           NameCase{"out.Nii", "out.Nii", Format::kNifti},
                                           NameCase{"out.NII", "out.NII", Format::kNifti},
                                           NameCase{"out.gipl", "out.gipl", Format::kGipl},
                                           NameCase{"out.GIPL", "out.GIPL", Format::kGipl}}),
                         [](const ::testing::TestParamInfo<NameCase>& i) {
                           // Parameter names may hold only letters, digits and underscores, so
                           // dots become underscores: "out.nii.GZ" gives "given_out_nii_GZ". "out"
                           // and "out." stay distinct as "given_out" and "given_out_".
                           std::string n = std::string("given_") + i.param.given;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

TEST(OpenByName, ExtensionsAreComparedWithTheirCaseAndOthersFailSilently) {
  ScratchDir dir;
  kvrImageDataT<short> img;
  MakeImage(img);
  // Both spellings are saved, so the failure to open "u.GIPL" below cannot come from a missing
  // file.
  ASSERT_TRUE(kvr::SaveImage<short>(&img, 15, dir.File("u.GIPL")));
  ASSERT_TRUE(kvr::SaveImage<short>(&img, 15, dir.File("u.gipl")));
  const std::string analyze = std::string(KVR_DATA_DIR) + "/formats/t1_analyze";
  const std::string names[] = {dir.File("u.GIPL"), analyze + ".hdr", analyze + ".img", dir.File("u")};
  // An upper-case GIPL extension, an Analyze pair and a name with no extension are each refused by
  // all three openers, with nothing printed and the target left empty.
  for (const std::string& name : names) {
    kvrImageDataT<short> s;
    kvrImageDataT<float> f;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::OpenImage<short>(&s, name)) << name;
    EXPECT_FALSE(kvr::OpenImageSafe<short>(&s, name)) << name;
    EXPECT_FALSE(kvr::OpenImage<float>(&f, name)) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
    EXPECT_TRUE(s.IsEmpty());
  }
  kvrImageDataT<short> s;
  EXPECT_TRUE(kvr::OpenImage<short>(&s, dir.File("u.gipl")));
}

TEST(OpenByName, ConvertingOpenerTakesOtherStoredTypes) {
  ScratchDir dir;
  const std::string name = dir.File("u8.nii.gz");
  {
    // 2 is NIfTI's uint8 code with 8 bits per voxel. Reading the file through nifticlib and
    // rewriting it under the ".nii.gz" name yields a gzip copy.
    const std::vector<std::uint8_t> v = {0, 1, 128, 255};
    const std::string plain = dir.File("u8.nii");
    kvrtest::WriteBytes(plain, kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({2, 2, 1}, 2, 8), v));
    nifti_image* nim = nifti_image_read(plain.c_str(), 1);
    ASSERT_NE(nim, nullptr);
    nifti_set_filenames(nim, name.c_str(), 0, 0);
    nifti_image_write(nim);
    nifti_image_free(nim);
    // Removes the uncompressed file, so only the .nii.gz remains in the directory.
    std::remove(plain.c_str());
  }
  kvrImageDataT<short> raw;
  // The plain opener refuses stored types other than its own and leaves the image empty; the Safe
  // opener below converts them.
  EXPECT_FALSE(kvr::OpenImage<short>(&raw, name));
  EXPECT_TRUE(raw.IsEmpty());
  kvrImageDataT<short> img;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&img, name));
  EXPECT_EQ(std::vector<short>(img.GetImageData(), img.GetImageData() + 4), (std::vector<short>{0, 1, 128, 255}));
  // After conversion the image reports data type 15 and 2 bytes per pixel.
  EXPECT_EQ(img.GetDataType(), 15);
  EXPECT_EQ(img.GetImageInfo()->iBytesPerPixel, 2);
}

// The openers say once what the 16-bit store did, naming the file, or the
// image's role before it: a warning for values of a file of few values
// merged (the merge's tail of values spread from 0 only where none is
// negative), the note of how the rescale holds them at a verbosity above 0
// (never claiming that nothing was rounded away after a merge), nothing at
// verbosity 0 but the warning.
TEST(OpenByName, OpenersSayWhatTheStoreDidOnce) {
  ScratchDir dir;
  // The values 0, 1 and 3e38 span too wide a range for a 16-bit rescale to keep them apart. The
  // negative file's three values, a half step apart near 1e6, cannot be held either; being
  // negative, they get no "from 0 up" tail.
  const std::string name = dir.File("few.nii"), negative = dir.File("negative.nii");
  kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({3, 1, 1}, 16, 32),
                                                    std::vector<float>{0, 1, 3e38f}));
  kvrtest::WriteBytes(negative, kvrtest::NiftiFileBytes(kvrtest::MakeNiftiHeader({3, 1, 1}, 16, 32),
                                                        std::vector<float>{-1e6f, -999999.5f, 1000001}));
  const int verbosity = glbVerboseOutput;
  for (int v : {0, 1}) {
    glbVerboseOutput = v;
    for (const char* role : {"", "the target mask"}) {
      SCOPED_TRACE(std::string(role) + " at verbosity " + std::to_string(v));
      // A role, when given, is printed before the file name, as in "the target mask
      // /path/few.nii".
      const std::string who = *role ? std::string(role) + " " + name : name;
      kvrImageDataT<short> img;
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      const bool ok = *role ? kvr::OpenImageSafe<short>(&img, name, role) : kvr::OpenImageSafe<short>(&img, name);
      const std::string err = ::testing::internal::GetCapturedStderr();
      const std::string out = ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(ok) << err;
      // Standard error is exactly one warning line, the same text the image keeps as its store
      // warning.
      EXPECT_EQ(err, "warning: " + who + ": " + img.GetStoreWarning());
      EXPECT_EQ(err.find("warning: " + who + ": the file holds 3 distinct values from 0 to 3e+38"), 0u) << err;
      EXPECT_NE(err.find("(from 0 up when none is negative)"), std::string::npos) << err;
      const std::string note = "note: " + who + ": values 0 to 3e+38 are held as 16-bit pixels through the rescale ";
      // At verbosity 1 the note is the first "note: " in standard output; at 0 both finds give
      // npos, so the equality also holds when nothing is printed.
      EXPECT_EQ(out.find(note), v > 0 ? out.find("note: ") : std::string::npos) << out;
      if (v > 0) {
        EXPECT_NE(out.find(note), std::string::npos) << out;
        // Searching again from one past the first match checks that the note is printed only once.
        EXPECT_EQ(out.find(note, out.find(note) + 1), std::string::npos) << out;
      }
      EXPECT_EQ(out.find("nothing clipped or rounded away"), std::string::npos) << out;
    }
  }
  glbVerboseOutput = 0;
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  const bool ok = kvr::OpenImageSafe<short>(&img, negative);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(err.find("warning: " + negative + ": the file holds 3 distinct values from -1000000 to 1000001"), 0u)
      << err;
  EXPECT_EQ(err.find("from 0 up"), std::string::npos) << err;
  // The 16-bit opener notes a scaled int16 file's own rescale.
  const std::string scaled = dir.File("scaled.nii");
  // Datatype 4 with 16 bits per voxel is int16. Stored -3 and 7 read as -3 * 0.5 + 0.25 = -1.25
  // and 7 * 0.5 + 0.25 = 3.75, the range the note must give.
  nifti_1_header h = kvrtest::MakeNiftiHeader({3, 1, 1}, 4, 16);
  h.scl_slope = 0.5f;
  h.scl_inter = 0.25f;
  kvrtest::WriteBytes(scaled, kvrtest::NiftiFileBytes(h, std::vector<std::int16_t>{-3, 0, 7}));
  glbVerboseOutput = 1;
  ::testing::internal::CaptureStdout();
  const bool opened = kvr::OpenImage<short>(&img, scaled);
  const std::string out = ::testing::internal::GetCapturedStdout();
  glbVerboseOutput = verbosity;
  ASSERT_TRUE(opened);
  EXPECT_EQ(out.find("note: " + scaled + ": values -1.25 to 3.75 are held as 16-bit pixels through the rescale value "
                     "= pixel * 0.5 + 0.25 (nothing clipped or rounded away: every value exactly)\n"),
            out.find("note: "))
      << out;
  // Without this check, two npos results would pass the equality above with no note printed.
  EXPECT_NE(out.find("note: "), std::string::npos) << out;
}

TEST(OpenByName, MissingNiftiIsReportedOnce) {
  ScratchDir dir;
  const std::string name = dir.File("missing.nii");
  kvrImageDataT<short> img;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::OpenImageSafe<short>(&img, name));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: Open nifti image " + name + " failed: no such file\n");
}

// A refused header is reported once by every opener, in the same words,
// whichever pixel type the opener takes (the converting opener included).
TEST(OpenByName, RefusedHeadersAreReportedOnceByEveryOpener) {
  // `change` edits the default float header into one that the openers must refuse.
  struct Case {
    const char* file;
    const char* line;  // "@" for the file name
    void (*change)(nifti_1_header&);
  };
  // The three faults are a NaN voxel offset, an unknown data-type code, and an sform code of 2
  // over a matrix the expected line calls singular.
  const Case cases[] = {
      {"nan_offset.nii", "error: Open nifti image @ failed: vox_offset nan is not a usable offset of the voxels (0 to "
                         "2147483647 bytes)\n",
       [](nifti_1_header& h) { h.vox_offset = std::nanf(""); }},
      {"type_255.nii", "error: Open nifti image @ failed: unknown data-type code 255\n",
       [](nifti_1_header& h) { h.datatype = 255; }},
      {"zero_sform.nii",
       "error: open image:@ failed because its sform is singular (an axis of zero length or two parallel axes)\n",
       [](nifti_1_header& h) { h.sform_code = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    const std::string name = dir.File(c.file);
    nifti_1_header h = kvrtest::MakeNiftiHeader({2, 2, 1}, 16, 32);
    c.change(h);
    kvrtest::WriteBytes(name, kvrtest::NiftiFileBytes(h, std::vector<float>{1, 2, 3, 4}));
    std::string line = c.line;
    line.replace(line.find('@'), 1, name);
    kvrImageDataT<short> s;
    kvrImageDataT<float> f;
    ::testing::internal::CaptureStderr();
    // Each opener is checked on its own capture, so a line printed twice or by the wrong opener
    // shows up.
    EXPECT_FALSE(kvr::OpenImageSafe<short>(&s, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::OpenImage<float>(&f, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::OpenTransformImage(&f, name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::OpenImage<short>(&s, name));  // the header's fault comes before the pixel size
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(f.IsEmpty());
    // A refused open must create no file beside the one written.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{c.file}));
  }
}

TEST(SaveByName, NullImageIsReported) {
  ScratchDir dir;
  ::testing::internal::CaptureStderr();
  // Both the short and the float saver refuse a null image; only a search is made, so other output
  // around the error line is allowed.
  EXPECT_FALSE(kvr::SaveImage<short>(nullptr, 15, dir.File("n.nii")));
  EXPECT_FALSE(kvr::SaveImage<float>(nullptr, 64, dir.File("n.gipl")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: try to save zero pointer image\n"), std::string::npos);
  EXPECT_FALSE(kvrtest::Exists(dir.File("n.nii")));
}

TEST(SaveByName, FloatImagesRoundTripInEveryFormat) {
  ScratchDir dir;
  kvrImageDataT<float> img;
  MakeImage(img);
  for (const char* file : {"f.nii", "f.nii.gz", "f.gipl"}) {
    SCOPED_TRACE(file);
    // The 64 passed here is the type code requested when saving.
    ASSERT_TRUE(kvr::SaveImage<float>(&img, 64, dir.File(file)));
    kvrImageDataT<float> back;
    ASSERT_TRUE(kvr::OpenImage<float>(&back, dir.File(file)));
    ASSERT_EQ(back.GetNumberOfPixels(), 24);
    EXPECT_TRUE(std::equal(img.GetImageData(), img.GetImageData() + 24, back.GetImageData()));
    // Voxel (3, 2, 1) is mapped to world space through both images, so the geometry, not only the
    // voxels, must survive each format to within 1e-4 mm.
    float a[4] = {3, 2, 1, 0}, b[4] = {3, 2, 1, 0};
    img.ImageToWorld(a);
    back.ImageToWorld(b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-4);
  }
}

}  // namespace

namespace {

// Names of the files in a directory, hidden ones included.
std::vector<std::string> ListDir(const std::string& path) {
  // directory_iterator skips "." and "..", and the names are sorted so they can be compared with
  // an expected list.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A save whose file cannot grow beyond a few bytes (the file-size limit of a
// child process) fails, leaves the file that was there before untouched and
// leaves no temporary file behind.
TEST(SaveImageAtomically, FailedWriteKeepsTheExistingFile) {
  // One fresh directory per format, each already holding a 3-byte file under the target name.
  for (const char* name : {"keep.nii", "keep.nii.gz", "keep.gipl"}) {
    ScratchDir dir;
    const std::string file = dir.File(name);
    kvrtest::WriteBytes(file, {'o', 'l', 'd'});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
      // child, so the saver's own failure path runs.
      std::signal(SIGXFSZ, SIG_IGN);
      // 64 bytes is less than any header written here (256 for GIPL, 352 for NIfTI), while the 40
      // x 30 x 20 shorts take 48000 bytes, so every save must fail.
      const rlimit limit{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      kvrImageDataT<short> img;
      const int size[4] = {40, 30, 20, 1};
      const float spacing[4] = {1, 1, 1, 1};
      // Exit code 2 marks a failed NewImage, 1 a failed save and 0 a save that succeeded; only 1
      // passes. _exit leaves the parent's test state untouched in the child.
      if (!img.NewImage(3, size, spacing, img.GetImageInfo())) ::_exit(2);
      ::_exit(kvr::SaveImage<short>(&img, 15, file) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 1) << name;
    EXPECT_EQ(kvrtest::ReadBytes(file), (std::vector<unsigned char>{'o', 'l', 'd'})) << name;
    // Only the original name is left in the directory, so no temporary file was left behind.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{name}) << name;
  }
}

// An empty stem (the program's results without "-o") is still a file name.
TEST(SaveImageAtomically, EmptyStemIsWritten) {
  ScratchDir dir;
  kvrImageDataT<short> img;
  MakeImage(img);
  // The whole name is ".nii.gz" with an empty stem; the listing below checks that it is written
  // under exactly that name and read back voxel by voxel.
  const std::string file = dir.File(".nii.gz");
  ASSERT_TRUE(kvr::SaveImage<short>(&img, 15, file));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{".nii.gz"});
  kvrImageDataT<short> back;
  ASSERT_TRUE(kvr::OpenImage<short>(&back, file));
  ASSERT_EQ(back.GetNumberOfPixels(), img.GetNumberOfPixels());
  for (int i = 0; i < img.GetNumberOfPixels(); ++i) EXPECT_EQ(back.GetImageData(i), img.GetImageData(i));
}

}  // namespace
