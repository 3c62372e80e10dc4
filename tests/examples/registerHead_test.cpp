// The library examples run as their users run them: the affine one registers
// the head pair through the generic front end, and what it prints must show
// the known map recovered and the source resampled onto the target; the
// free-form one registers the head warped by a known displacement back with a
// deformation built from the classes, and must recover most of it; the
// affine-then-free-form one registers a head warped by a known affine and
// smooth map, and must come closer to it at each stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/kvralignSmallImages.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrImageModelingLinearT.h"
#include "kvrPlacedHeadPair.h"
#include "kvrRunCommand.h"
#include "kvrTransformAffine.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"

namespace {

// The number printed right after `label`; -1 when the label is missing.
double NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

TEST(LibraryExample, RegistersTheHeadPairToItsKnownMap) {
  kvrtest::ScratchDir dir;
  const kvrtest::CommandResult r =
      kvrtest::RunCommand(kvrtest::Quote(KVR_EXAMPLE_REGISTER) + " " +
                          kvrtest::Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d") + " " +
                          kvrtest::Quote(dir.File("head3d_affine")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;

  const double distance = NumberAfter(r.output, "mean distance to the known map over the head: ");
  EXPECT_GE(distance, 0.0) << r.output;
  EXPECT_LT(distance, 0.3) << r.output;

  // Mean intensity differences to the target (0..255 grey values): through
  // the result about as small as through the known map, both far below the
  // unregistered pair's.
  const double result = NumberAfter(r.output, "over the head: through the result "),
               known = NumberAfter(r.output, ", through the known map "),
               unregistered = NumberAfter(r.output, ", unregistered ");
  ASSERT_GT(known, 0.0) << r.output;
  EXPECT_GE(result, 0.0) << r.output;
  EXPECT_LT(result, known + 1.0) << r.output;
  EXPECT_LT(4.0 * known, unregistered) << r.output;
}

// One level (10 mm sampling, 10 iterations) keeps the run short under the
// sanitizers; it must still halve the mean distance over the head, and no part
// of the head may be carried off.
TEST(LibraryExample, FreeFormRegistrationRecoversAKnownWarp) {
  const kvrtest::CommandResult r =
      kvrtest::RunCommand(kvrtest::Quote(KVR_EXAMPLE_REGISTER_FFD) + " " +
                          kvrtest::Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d") + " 10 10");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  const size_t at = std::min(r.output.size(), r.output.find(" after: "));
  const std::string before = r.output.substr(0, at), after = r.output.substr(at);
  const double meanBefore = NumberAfter(before, "before: mean "), largestBefore = NumberAfter(before, " mm, largest ");
  const double meanAfter = NumberAfter(after, "after: mean "), largestAfter = NumberAfter(after, " mm, largest ");
  // The warp moves the head by 2 to 2.5 mm per axis.
  EXPECT_GT(meanBefore, 2.0) << r.output;
  EXPECT_LT(meanBefore, largestBefore) << r.output;
  ASSERT_GE(meanAfter, 0.0) << r.output;
  EXPECT_LE(meanAfter, 0.5 * meanBefore) << r.output;
  EXPECT_GT(largestAfter, meanAfter) << r.output;
  EXPECT_LT(largestAfter, 1.5 * largestBefore) << r.output;
  EXPECT_NE(r.output.find("registration: 1 levels, 10 iterations, "), std::string::npos) << r.output;
}

// The known map of the affine-then-free-form example: a small affine A about
// the head's centre (rotations of 2 to 3 degrees, scalings within 3 %, a shift
// of a few mm), then two smooth Gaussian bumps (sigma 35 mm, 4 mm at most):
// M(p) = A(p) + u(A(p)), target world (mm) to source world (mm).
struct KnownAffineThenBumps {
  float centre[3];
  void Map(const float* p, float* out) const {
    const double a = 0.04, b = -0.05, c = 0.035;  // radians about x, y, z
    const double R[3][3] = {{std::cos(b) * std::cos(c), -std::cos(b) * std::sin(c), std::sin(b)},
                            {std::sin(a) * std::sin(b) * std::cos(c) + std::cos(a) * std::sin(c),
                             -std::sin(a) * std::sin(b) * std::sin(c) + std::cos(a) * std::cos(c),
                             -std::sin(a) * std::cos(b)},
                            {-std::cos(a) * std::sin(b) * std::cos(c) + std::sin(a) * std::sin(c),
                             std::cos(a) * std::sin(b) * std::sin(c) + std::sin(a) * std::cos(c),
                             std::cos(a) * std::cos(b)}};
    const double scale[3] = {1.03, 0.98, 1.02}, shift[3] = {3.0, -4.0, 2.5};
    double q[3];
    for (int i = 0; i < 3; ++i) {
      q[i] = centre[i] + shift[i];
      for (int j = 0; j < 3; ++j) q[i] += R[i][j] * scale[j] * (p[j] - centre[j]);
    }
    // The bumps: centred 30 mm either side of the centre along world x.
    const double bump[2][3] = {{centre[0] + 30.0, centre[1] + 10.0, centre[2]},
                               {centre[0] - 30.0, centre[1] - 10.0, centre[2] + 15.0}};
    const double direction[2][3] = {{2.4, -2.4, 2.0}, {-1.6, 2.6, 2.4}};  // about 4 mm long each
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(q[i]);
    for (int k = 0; k < 2; ++k) {
      double d2 = 0;
      for (int i = 0; i < 3; ++i) d2 += (q[i] - bump[k][i]) * (q[i] - bump[k][i]);
      const double g = std::exp(-d2 / (2.0 * 35.0 * 35.0));
      for (int i = 0; i < 3; ++i) out[i] += static_cast<float>(g * direction[k][i]);
    }
    out[3] = p[3];
  }
};

std::unique_ptr<kvrTransformBase> ReadTransform(const std::string& file) {
  kvrTransformBase* t = nullptr;
  if (!kvr::ReadTransformFromFile(t, file)) return nullptr;
  return std::unique_ptr<kvrTransformBase>(t);
}

// The head warped by the known map (the target) is registered back onto the
// head (the source) on a quick schedule (one 40 mm grid, 10 mm sampling, 8
// iterations, which keeps the run short under the sanitizers). The mean
// distance to the known map over the head falls at each stage: before, after
// the affine written as PREFIX_affine.AFF, after the free-form; the whole map
// written as PREFIX.FLD is read back with its component images and agrees
// with the chain of the two stages' files.
TEST(LibraryExample, AffineThenFreeFormRecoversAKnownMapStageByStage) {
  kvrtest::ScratchDir dir;
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, std::string(KVR_SOURCE_DIR) + "/examples/head3d/t1.nii.gz"));
  const int* size = head.GetImageInfo()->iSize;
  float c[4] = {(size[0] - 1) / 2.0f, (size[1] - 1) / 2.0f, (size[2] - 1) / 2.0f, 0.0f};
  head.ImageToWorld(c);
  const KnownAffineThenBumps known{{c[0], c[1], c[2]}};
  kvrImageDataT<short> target = head;
  {
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&head);
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          float p[4] = {float(x), float(y), float(z), 0.0f}, q[4];
          head.ImageToWorld(p);
          known.Map(p, q);
          head.WorldToImage(q);
          const float v = head.InsideImage(q[0], q[1], q[2], q[3])
                              ? model.GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3])
                              : 0.0f;
          target.GetImageData()[x + size[0] * (y + static_cast<std::int64_t>(size[1]) * z)] =
              static_cast<short>(std::lround(v));
        }
  }
  const std::string targetFile = dir.File("warped.nii.gz"), prefix = dir.File("result");
  ASSERT_TRUE(kvr::SaveImage(&target, KVR_TYPE_SHORT, targetFile));

  const kvrtest::CommandResult r = kvrtest::RunCommand(
      kvrtest::Quote(KVR_EXAMPLE_REGISTER_AFFINE_FFD) + " " + kvrtest::Quote(targetFile) + " " +
      kvrtest::Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d/t1.nii.gz") + " " + kvrtest::Quote(prefix) +
      " -grid 40 -grids 1 -sampling 10 -iterations 8 -threads 2");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  for (const char* stage : {"affine: ", "free-form: ", "field: ", "total: "})
    EXPECT_NE(r.output.find(stage), std::string::npos) << stage << "\n" << r.output;

  const std::unique_ptr<kvrTransformBase> affine = ReadTransform(prefix + "_affine.AFF"),
                                          ffd = ReadTransform(prefix + "_ffd.FFD"),
                                          field = ReadTransform(prefix + ".FLD");
  ASSERT_TRUE(affine && ffd && field) << r.output;
  for (const char* axis : {"_x", "_y", "_z"}) EXPECT_TRUE(kvrtest::Exists(prefix + axis + ".nii.gz")) << axis;

  double before = 0, afterAffine = 0, afterFreeForm = 0, chainGap = 0;
  long count = 0;
  auto distance = [](const float* a, const float* b) {
    return std::sqrt(double(a[0] - b[0]) * (a[0] - b[0]) + double(a[1] - b[1]) * (a[1] - b[1]) +
                     double(a[2] - b[2]) * (a[2] - b[2]));
  };
  for (int z = 0; z < size[2]; z += 2)
    for (int y = 0; y < size[1]; y += 2)
      for (int x = 0; x < size[0]; x += 2) {
        if (target.GetPixelGreyscale(x, y, z) <= 20) continue;
        float p[4] = {float(x), float(y), float(z), 0.0f}, truth[4], a[4], chain[4], f[4];
        target.ImageToWorld(p);
        known.Map(p, truth);
        affine->TransformWorldToWorld(p, a);
        ffd->TransformWorldToWorld(a, chain);
        field->TransformWorldToWorld(p, f);
        before += distance(p, truth);
        afterAffine += distance(a, truth);
        afterFreeForm += distance(f, truth);
        chainGap = std::max(chainGap, distance(f, chain));
        ++count;
      }
  ASSERT_GT(count, 10000);
  before /= count;
  afterAffine /= count;
  afterFreeForm /= count;
  EXPECT_GT(before, 4.0);
  EXPECT_LT(afterAffine, 0.5 * before) << r.output;
  EXPECT_LT(afterFreeForm, 0.8 * afterAffine) << r.output;
  // The field holds the chain, affine first, at the target's voxels.
  EXPECT_LT(chainGap, 0.01) << r.output;

  // The affine alone under the same prefix: the deformation of the run above
  // is no file of this run and goes; the field and the affine are this run's.
  const std::vector<unsigned char> fieldBefore = kvrtest::ReadBytes(prefix + "_x.nii.gz");
  const kvrtest::CommandResult again = kvrtest::RunCommand(
      kvrtest::Quote(KVR_EXAMPLE_REGISTER_AFFINE_FFD) + " " + kvrtest::Quote(targetFile) + " " +
      kvrtest::Quote(std::string(KVR_SOURCE_DIR) + "/examples/head3d/t1.nii.gz") + " " + kvrtest::Quote(prefix) +
      " -affine-only -threads 2");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(kvrtest::Exists(prefix + "_ffd.FFD")) << again.output;
  EXPECT_TRUE(kvrtest::Exists(prefix + "_affine.AFF"));
  for (const char* axis : {"_x", "_y", "_z"}) EXPECT_TRUE(kvrtest::Exists(prefix + axis + ".nii.gz")) << axis;
  EXPECT_NE(kvrtest::ReadBytes(prefix + "_x.nii.gz"), fieldBefore);
  std::printf("mean distance to the known map over the head: before %.3f mm, after the affine %.3f mm, after the "
              "free-form %.3f mm\n",
              before, afterAffine, afterFreeForm);
}

// What it cannot do ends with an "error: " line and status 1, nothing written;
// what cannot work at all (images that are no volumes, results that cannot be
// written) is refused before the registration: the one error line, no stage's
// time printed.
TEST(LibraryExample, AffineThenFreeFormRefusesWhatItCannotRegister) {
  kvrtest::ScratchDir dir;
  const std::string headFile = std::string(KVR_SOURCE_DIR) + "/examples/head3d/t1.nii.gz";
  const std::string head = kvrtest::Quote(headFile);
  const std::string prefix = dir.File("result");
  // One slice of the head stored as a volume, and the head under a name that a
  // result under the prefix "in" would take.
  kvrImageDataT<short> volume;
  ASSERT_TRUE(kvr::OpenImageSafe(&volume, headFile));
  const kvrImageDataT<short> slice = kvralign_test::OneSliceOf(volume, 30);
  ASSERT_TRUE(kvr::SaveImage<short>(&slice, KVR_TYPE_SHORT, dir.File("slice.nii.gz")));
  ASSERT_TRUE(kvr::SaveImage<short>(&volume, KVR_TYPE_SHORT, dir.File("in_y.nii.gz")));
  const std::string sliceFile = kvrtest::Quote(dir.File("slice.nii.gz"));
  const struct {
    std::string arguments, line;
    bool beforeWork;
  } cases[] = {
      {head + " " + kvrtest::Quote(dir.File("missing.nii.gz")) + " " + kvrtest::Quote(prefix),
       "error: cannot read the source", false},
      {head + " " + head + " " + kvrtest::Quote(prefix) + " -grids 0", "error: option -grids", true},
      {head + " " + head + " " + kvrtest::Quote(prefix) + " -grids 2 -sampling 8", "error: give at least one", true},
      {head + " " + head, "error: usage: ", true},
      {head + " " + head + " " + kvrtest::Quote(dir.File("no/such/folder/result")),
       "error: cannot write the result " + dir.File("no/such/folder/result") + ".FLD: the folder " +
           dir.File("no/such/folder") + " does not exist\n",
       true},
      {head + " " + head + " " + kvrtest::Quote(dir.File("no/such/folder/result")) + " -affine-only",
       "error: cannot write the result " + dir.File("no/such/folder/result") + ".FLD: the folder " +
           dir.File("no/such/folder") + " does not exist\n",
       true},
      {head + " " + kvrtest::Quote(dir.File("in_y.nii.gz")) + " " + kvrtest::Quote(dir.File("in")),
       "error: the result file " + dir.File("in_y.nii.gz") + " is the input image " + dir.File("in_y.nii.gz") +
           "; nothing written\n",
       true},
      {sliceFile + " " + sliceFile + " " + kvrtest::Quote(prefix),
       "error: the images must be volumes of at least 2 voxels along each axis; the target " +
           dir.File("slice.nii.gz") + " has 128x128x1",
       true},
      {head + " " + sliceFile + " " + kvrtest::Quote(prefix),
       "error: the images must be volumes of at least 2 voxels along each axis; the source " +
           dir.File("slice.nii.gz") + " has 128x128x1",
       true},
  };
  for (const auto& c : cases) {
    const kvrtest::CommandResult r = kvrtest::RunCommand(kvrtest::Quote(KVR_EXAMPLE_REGISTER_AFFINE_FFD) + " " +
                                                         c.arguments);
    EXPECT_EQ(r.status, 1) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << c.arguments << "\n" << r.output;
    EXPECT_FALSE(kvrtest::Exists(prefix + ".FLD")) << c.arguments;
    EXPECT_FALSE(kvrtest::Exists(dir.File("in.FLD"))) << c.arguments;
    if (c.beforeWork) {
      EXPECT_EQ(r.output.find("affine: "), std::string::npos) << c.arguments << "\n" << r.output;
      EXPECT_EQ(r.output.find("error: ", r.output.find("error: ") + 1), std::string::npos)
          << c.arguments << "\n" << r.output;
    }
  }
}

// The affine stage of the affine-then-free-form example ("-affine-only") on
// the head moved by a known rigid map (kvrPlacedHeadPair.h) ends alike
// wherever the pair sits: centred, as stored (242 mm from the origin), 1000
// and 3000 mm along z, and off-axis. Each affine level prints its iterations.
TEST(LibraryExample, AffineStageEndsAlikeWhereverThePairSits) {
  kvrtest::ExpectAlikeAtEveryPlacement(kvrtest::kRigidHeadMap, [](const kvrtest::PlacedHeadPair& pair,
                                                                  kvrtest::PlacedRun& run) {
    kvrtest::ScratchDir dir;
    if (!kvrtest::PlacedHeadPairs::Save(pair, dir.path())) return false;
    const std::string prefix = dir.File("result");
    const kvrtest::CommandResult r = kvrtest::RunCommand(
        kvrtest::Quote(KVR_EXAMPLE_REGISTER_AFFINE_FFD) + " " + kvrtest::Quote(dir.File("target.nii.gz")) + " " +
        kvrtest::Quote(dir.File("source.nii.gz")) + " " + kvrtest::Quote(prefix) + " -affine-only -threads 2");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::unique_ptr<kvrTransformBase> found = ReadTransform(prefix + "_affine.AFF");
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(found.get());
    if (r.status != 0 || affine == nullptr) return false;
    run.error = kvrtest::MeanDistanceOverHead(pair, affine->GetMatrixPointer());
    for (size_t at = r.output.find("affine level "); at != std::string::npos; at = r.output.find("affine level ", at + 1))
      run.iterations.push_back(static_cast<int>(NumberAfter(r.output.substr(at), " mm, ")));
    return true;
  });
}

// A save name or prefix with no file name of its own ("out/") would make the
// results hidden files named by their extensions alone (out/.AFF, out/.FLD):
// both examples that write refuse it before the work, nothing written.
TEST(LibraryExample, RefuseASaveNameWithoutAFileName) {
  kvrtest::ScratchDir dir;
  const std::string examples = std::string(KVR_SOURCE_DIR) + "/examples/head3d";
  const std::string head = kvrtest::Quote(examples + "/t1.nii.gz");
  const std::string folder = dir.path() + "/";
  const struct {
    std::string program, arguments;
  } cases[] = {
      {KVR_EXAMPLE_REGISTER, kvrtest::Quote(examples) + " " + kvrtest::Quote(folder)},
      {KVR_EXAMPLE_REGISTER_AFFINE_FFD, head + " " + head + " " + kvrtest::Quote(folder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const kvrtest::CommandResult r = kvrtest::RunCommand(kvrtest::Quote(c.program) + " " + c.arguments);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "error: the save name \"" + folder +
                            "\" has no file name: its results would be hidden files named by their extensions alone; "
                            "give one, as \"" +
                            folder + "res\"\n");
    EXPECT_TRUE(dir.Names().empty());
  }
}

}  // namespace
