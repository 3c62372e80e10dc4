// kvralign "-pre 0" with transformation files of the local and deformable
// kinds: such a transformation replaces the matrix one, is saved in its own
// form and resamples the source; the program's metrics optimise affine kinds
// only, so a level run on it ends the program with status 1 and nothing
// written.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <algorithm>

#include <sys/stat.h>

#include "kvrImageIO.h"
#include "kvrTransformFactory.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"
#include "kvralignSmallImages.h"
#include "kvralignTestSupport.h"

using kvralign_test::ListDir;
using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;

namespace {

struct PreCase {
  const char* name;
  const char* file;                                   // written into the scratch folder
  std::function<bool(const std::string&)> write;      // writes the transformation file
  std::vector<std::string> extra;                     // further arguments
  int status;
  std::vector<std::string> written;                   // files that must appear (others must not)
  const char* message;                                // expected on standard output or error
};

void PrintTo(const PreCase& c, std::ostream* os) { *os << c.name; }

bool WriteLocalAffines(const std::string& path, int locals) {
  kvrTransformLocalAffines t;
  t.SetDimension(3);
  const float shift[4] = {1.0f, -0.5f, 0.25f, 0.0f};
  t.SetTranslation(shift);
  if (!t.SetNoOfLocalAffines(locals)) return false;
  for (int i = 0; i < locals; ++i) t.GetLocalAffines()[i]->SetTranslation(shift);
  return kvr::SaveTransform(&t, path.c_str());
}

// A free-form deformation over the small images (4 x 4 x 4 points, 10 mm),
// as text or as a 4-D float image by the name's extension.
bool WriteFreeForm(const std::string& path) {
  kvrTransformFFD f;
  f.SetDimension(3);
  if (!f.MallocForControlPoints(4, 10.0f, 4, 10.0f, 4, 10.0f, 1, 1.0f)) return false;
  const float offset[4] = {1.0f, -0.5f, 0.5f, 0.0f};
  f.SetOffsetOfCtrPnts(offset, 1, 1, 1, 0);
  if (kvr::str_get_lowercase(kvr::GetExtension(path)) == "ffd") return kvr::SaveTransform(&f, path.c_str());
  kvrImageDataT<float> image;
  return f.ConvertBetweenImage(image, true) && kvr::SaveImage<float>(&image, KVR_TYPE_FLOAT, path);
}

// A displacement field on the small images' grid, saved as "<stem>.FLD" with
// its three images; the text is then copied to the given name.
bool WriteField(const std::string& path) {
  const kvrImageDataT<short> grid = kvralign_test::SmallImage(0.0f, false);
  kvrTransformFields f;
  const int* size = grid.GetImageSize();
  const float* spacing = grid.GetImageSpacing();
  if (!f.NewTransformImages(3, size, spacing, grid.GetImageInfo())) return false;
  for (int i = 0; i < f.GetNoParameters(); i += 3) f.SetParameterValue(i, 0.5f);
  const std::string stem = kvr::GetFileNameNoExtension(path);
  if (!f.SaveTransform2Disc(stem)) return false;
  if (path == stem + ".FLD") return true;
  return std::rename((stem + ".FLD").c_str(), path.c_str()) == 0;
}

// The field, with one of its component images replaced by a FIFO.
bool WriteFieldWithFifoComponent(const std::string& path) {
  if (!WriteField(path)) return false;
  const std::string y = kvr::GetFileNameNoExtension(path) + "_y.nii.gz";
  return std::remove(y.c_str()) == 0 && ::mkfifo(y.c_str(), 0644) == 0;
}

// The field, with a folder where the result's y component would go.
bool WriteFieldBesideAFolder(const std::string& path) {
  return WriteField(path) && ::mkdir((kvr::GetFileNamePath(path) + "/out_y.nii.gz").c_str(), 0755) == 0;
}

class KvralignPreTransformTest : public ::testing::TestWithParam<PreCase> {};

TEST_P(KvralignPreTransformTest, AppliedSavedOrRefused) {
  const PreCase& c = GetParam();
  const int verbosity = glbVerboseOutput;
  glbVerboseOutput = 0;
  struct Restore {
    int v;
    ~Restore() { glbVerboseOutput = v; }
  } restore{verbosity};
  ScratchDir dir;
  const kvrImageDataT<short> target = kvralign_test::SmallImage(0.0f, false);
  const kvrImageDataT<short> source = kvralign_test::SmallImage(0.7f, false);
  ASSERT_TRUE(kvr::SaveImage<short>(&target, 15, dir.File("t.nii")));
  ASSERT_TRUE(kvr::SaveImage<short>(&source, 15, dir.File("s.nii")));
  ASSERT_TRUE(c.write(dir.File(c.file)));
  std::vector<std::string> expected = ListDir(dir.path());
  for (const std::string& w : c.written) expected.push_back(w);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  std::vector<std::string> args{"-target", "t.nii", "-source", "s.nii", "-pre", "0", c.file, "-o", "out"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const kvralign_test::RunResult r = RunKvralign(args, dir.path());
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  std::vector<std::string> after = ListDir(dir.path());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, expected);
  // Progress goes to standard output, errors to standard error.
  EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
  if (c.status == 0 && !c.written.empty()) {
    // The transformation is saved in its own form: it reads back as it was given.
    kvrTransformBase* back = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(back, dir.File(c.written.front())));
    kvrTransformBase* given = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(given, dir.File(c.file)));
    EXPECT_EQ(back->GetTransformType(), given->GetTransformType());
    for (int i = 0; i < given->GetNoParameters(); ++i) EXPECT_NEAR(back->GetParameters(i), given->GetParameters(i), 1e-5f);
    delete back;
    delete given;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KvralignPreTransformTest,
    ::testing::ValuesIn(std::vector<PreCase>{
        PreCase{"affs_global_only_applied", "pre.affs", [](const std::string& p) { return WriteLocalAffines(p, 0); },
                {"-Reg", "0"}, 0, {"out.AFFS", "out.nii.gz"}, "success: new transform AFFS"},
        PreCase{"affs_locals_without_maps", "pre.AFFS", [](const std::string& p) { return WriteLocalAffines(p, 2); },
                {"-Reg", "0"}, 1, {},
                "error: misuse kvrTrasnformLocalAffines::LocalTransformWorldToWorld without "
                "PreComputeDistance2WeightAndSetModel"},
        PreCase{"affs_locals_saved_only", "pre.Affs", [](const std::string& p) { return WriteLocalAffines(p, 2); },
                {"-Reg", "0", "-notsaveimage"}, 0, {"out.AFFS"}, "success: new transform AFFS"},
        PreCase{"ffd_text_applied", "pre.ffd", WriteFreeForm, {"-Reg", "0"}, 0, {"out.FFD", "out.nii.gz"},
                "success: new transform FFD"},
        PreCase{"ffd_image_applied", "pre.nii", WriteFreeForm, {"-Reg", "0"}, 0, {"out.FFD", "out.nii.gz"},
                "success: new transform NII"},
        PreCase{"ffd_level_not_optimised", "pre.ffd", WriteFreeForm, {"-Reg", "1", "-steps", "2"}, 1, {}, "error: "},
        PreCase{"field_applied", "pre.fld", WriteField, {"-Reg", "0"}, 0,
                {"out.FLD", "out.nii.gz", "out_x.nii.gz", "out_y.nii.gz", "out_z.nii.gz"}, "success: new transform FLD"},
        // A result that cannot be written whole leaves none of its files.
        PreCase{"field_component_unwritable", "pre.FLD", WriteFieldBesideAFolder, {"-Reg", "0"}, 1, {},
                "error: out_y.nii.gz is not a regular file\n"},
        PreCase{"field_component_fifo", "pre.FLD", WriteFieldWithFifoComponent, {"-Reg", "0"}, 1, {},
                "_y.nii.gz is not a regular file\n"},
        // The refined transformation may replace the file it started from.
        PreCase{"ffd_over_its_pre_file", "out.FFD", WriteFreeForm, {"-Reg", "0"}, 0, {"out.FFD", "out.nii.gz"},
                "success: new transform FFD"},
        PreCase{"field_level_not_optimised", "pre.FLD", WriteField, {"-Reg", "1", "-steps", "2"}, 1, {}, "error: "},
        PreCase{"affs_level_not_optimised", "pre.affs", [](const std::string& p) { return WriteLocalAffines(p, 0); },
                {"-Reg", "1", "-steps", "2"}, 1, {}, "error: "}}),
    [](const ::testing::TestParamInfo<PreCase>& info) { return std::string(info.param.name); });

}  // namespace
