// kvralign on slabs of a few slices cut from the example head beside the
// moved head, placed by their headers (known map: the head pair's): what the
// program judges of a slab's thickness, what it refuses before the run and
// what it says of a run that loses a slab.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrReadmeCommands.h"

using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::MeanDistance;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;
using kvralign_test::ScratchDir;

namespace {

const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A slab of 4 or 5 slices of 1 mm (200 x 200, through the head's centre) as
// the target beside the moved head on 2 mm voxels, the README's 3-D line:
// half its thickness (1.5, 2 mm between the outer slices' centres) is within
// the source's 2 mm voxel, so the search's squeeze across it (to 0.03-0.06,
// at level 2) moves none of its points by a voxel and is judged by that, not
// as a stretch gone astray. Judged as any volume's stretch, both runs failed
// at level 2 ("scaled by 1.05 x 0.99 x 0.026 ... gone astray"). (The line's
// first two levels alone, which ended these slabs 1.6-2.5 mm off, are refused
// before the run as a schedule short of the one that holds a slab.)
TEST(KvralignSlab, ASlabTargetWithinTheSourcesVoxelIsNotAStretchGoneAstray) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  ScratchDir dir;
  const std::string volume = dir.File("moved2mm.nii.gz");
  const kvrImageDataT<short> twoMm = kvrtest::OnGridAboutTheCentre(moved, {128, 128, 93}, {2, 2, 2});
  ASSERT_TRUE(kvr::SaveImage(&twoMm, KVR_TYPE_SHORT, volume));
  for (const int slices : {4, 5}) {
    SCOPED_TRACE(std::to_string(slices) + " slices of 1 mm");
    const std::string target = dir.File("slab" + std::to_string(slices) + ".nii.gz");
    const kvrImageDataT<short> slab = kvrtest::OnGridAboutTheCentre(head, {200, 200, slices}, {1, 1, 1});
    ASSERT_TRUE(kvr::SaveImage(&slab, KVR_TYPE_SHORT, target));
    const std::string out = dir.File("slab" + std::to_string(slices));
    const RunResult r = RunKvralign(Concat({"-target", target, "-source", volume, "-o", out, "-notsaveimage"},
                                           kvrtest::ReadmeSchedule("examples/head3d")),
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("astray"), std::string::npos) << r.err;
    std::string raw;
    // 0.64-0.70 mm off.
    EXPECT_LT(MeanDistance({"accuracy", target, out + ".AFF", "world", kHeadTruth}, &raw), 1.0) << raw;
  }
}

// `image`'s header turned by `degrees` about the world's x axis through its
// grid's centre (its pixels as they are: what is judged before the run is
// the geometry).
void TurnAboutX(kvrImageDataT<short>& image, double degrees) {
  kvrImageInfo info = *image.GetImageInfo();
  double centre[3];
  kvrtest::GridCentre(info, centre);
  const double a = degrees * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
  for (int col = 0; col < 4; ++col) {
    const double y = info.fImageToWorldMatrix[1][col] - (col == 3 ? centre[1] : 0.0);
    const double z = info.fImageToWorldMatrix[2][col] - (col == 3 ? centre[2] : 0.0);
    info.fImageToWorldMatrix[1][col] = static_cast<float>(c * y - s * z + (col == 3 ? centre[1] : 0.0));
    info.fImageToWorldMatrix[2][col] = static_cast<float>(s * y + c * z + (col == 3 ? centre[2] : 0.0));
  }
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
}

// Refused before the run (status 1, nothing written), under the README's 3-D
// line beside the moved head's slabs: a slab of 12 slices of 1 mm beside the
// head on 2 mm voxels sampled every 12 mm (its slices' centres span 11 mm:
// the samples meet it by chance; before, it ran, and 20 mm above the centre
// failed "the images do not overlap"), with the -sub to give, which followed
// as printed ends within a voxel of the known map over the slab; a single
// slice at 30 or 60 degrees to a slab of three 1 mm slices (they share a
// strip of the slice: before, 30 degrees ran to 5-14 mm off with status 0
// and 60 was given a -sub that ended 11-22 mm off), with no -sub offered.
TEST(KvralignSlab, ASlabSampledByChanceOrASliceCrossingASlabIsRefusedBeforeTheRun) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  ScratchDir dir;
  const std::string head2mm = dir.File("head2mm.nii.gz"), slab12 = dir.File("slab12.nii.gz"),
                    slab3 = dir.File("slab3.nii.gz");
  {
    const kvrImageDataT<short> volume = kvrtest::OnGridAboutTheCentre(head, {128, 128, 93}, {2, 2, 2});
    ASSERT_TRUE(kvr::SaveImage(&volume, KVR_TYPE_SHORT, head2mm));
    const kvrImageDataT<short> twelve = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 12}, {1, 1, 1}, 20.0);
    ASSERT_TRUE(kvr::SaveImage(&twelve, KVR_TYPE_SHORT, slab12));
    const kvrImageDataT<short> three = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 3}, {1, 1, 1});
    ASSERT_TRUE(kvr::SaveImage(&three, KVR_TYPE_SHORT, slab3));
  }
  const std::vector<std::string> schedule = kvrtest::ReadmeSchedule("examples/head3d");
  RunResult r = RunKvralign(
      Concat({"-target", head2mm, "-source", slab12, "-o", dir.File("twelve"), "-notsaveimage"}, schedule),
      dir.path());
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: the source " + slab12 +
                       " spans 12 mm across its 12 slices (11 mm between its outer slices' centres, the most a "
                       "sample can fall in), no more than level 1 samples the target " + head2mm +
                       " along its axis 3 (every 12 mm)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir.File("twelve.AFF")));
  const std::vector<std::string> given = kvrtest::SubValuesGiven(r.err);
  ASSERT_EQ(given, (std::vector<std::string>{"-sub", "6", "6", "4", "-sub", "6", "6", "4", "-sub", "4", "4", "4",
                                             "-sub", "2.65", "2.65", "4"}));
  r = RunKvralign(Concat({"-target", head2mm, "-source", slab12, "-o", dir.File("twelve"), "-notsaveimage"},
                         kvrtest::WithSubValuesGiven(schedule, given)),
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const double off = kvrtest::MeanDistanceWhereTheSourceLies(head2mm, slab12, kHeadTruth, dir.File("twelve.AFF"));
  EXPECT_GE(off, 0.0);
  EXPECT_LT(off, 1.0);

  for (const double degrees : {30.0, 60.0}) {
    SCOPED_TRACE(std::to_string(degrees) + " degrees");
    kvrImageDataT<short> slice = kvrtest::OnGridAboutTheCentre(head, {200, 200, 1}, {1, 1, 1});
    TurnAboutX(slice, degrees);
    const std::string target = dir.File("slice.nii.gz");
    ASSERT_TRUE(kvr::SaveImage(&slice, KVR_TYPE_SHORT, target));
    r = RunKvralign(Concat({"-target", target, "-source", slab3, "-o", dir.File("slice"), "-notsaveimage"}, schedule),
                    dir.path());
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: the target " + target + " is a single slice at " +
                         std::to_string(static_cast<int>(degrees)) + " degrees to the slices of the source " + slab3 +
                         ", a slab of 3 slices 3 mm thick"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("give -sub"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir.File("slice.AFF")));
  }
}

// A single slice crossing a slab of four 3 mm slices (12 mm thick) cut from
// the moved head, sampled within the slab (every 4 mm along the slice): a
// shallow crossing runs as any slice beside a volume, with no line (such runs
// landed within 0.6 mm; they were refused before); a steep one runs and says
// that a search from one start cannot be relied on to place the slice by the
// strip the two share. One short level: the line is judged before the levels.
TEST(KvralignSlab, ASliceCrossingASlabItIsSampledWithinRunsAndASteepCrossingIsSaid) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  ScratchDir dir;
  const std::string slab = dir.File("slab4x3.nii.gz");
  {
    const kvrImageDataT<short> four = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 4}, {1, 1, 3});
    ASSERT_TRUE(kvr::SaveImage(&four, KVR_TYPE_SHORT, slab));
  }
  struct Case {
    double degrees;
    bool said;
  };
  for (const Case c : {Case{15.0, false}, Case{30.0, false}, Case{60.0, true}}) {
    SCOPED_TRACE(std::to_string(c.degrees) + " degrees");
    kvrImageDataT<short> slice = kvrtest::OnGridAboutTheCentre(head, {200, 200, 1}, {1, 1, 1});
    TurnAboutX(slice, c.degrees);
    const std::string name = "slice" + std::to_string(static_cast<int>(c.degrees));
    const std::string target = dir.File(name + ".nii.gz");
    ASSERT_TRUE(kvr::SaveImage(&slice, KVR_TYPE_SHORT, target));
    const RunResult r = RunKvralign({"-target", target, "-source", slab, "-o", dir.File(name), "-notsaveimage", "-Reg",
                                     "1", "-sub", "4", "4", "1", "-steps", "1", "-length", "0.5"},
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(dir.File(name + ".AFF")));
    const bool said = r.err.find("so the two share only a strip of the slice: a search from one start cannot be "
                                 "relied on to place it by that strip") != std::string::npos;
    EXPECT_EQ(said, c.said) << r.err;
  }
}

// A single slice 20 mm below the head's centre as the target beside a slab of
// three 1 mm slices through the centre cut from the moved head, parallel to
// it, the README's 3-D line: no sample of the slice falls in the slab, and
// level 1 fails. The line names the slab, which no start 3 mm off holds
// (before, it named only the overlap and the centres).
TEST(KvralignSlab, ALevelLeftWithNoSampleBesideASlabNamesTheSlab) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  ScratchDir dir;
  const std::string target = dir.File("slice.nii.gz"), source = dir.File("slab.nii.gz");
  const kvrImageDataT<short> slice = kvrtest::OnGridAboutTheCentre(head, {200, 200, 1}, {1, 1, 1}, -20.0);
  ASSERT_TRUE(kvr::SaveImage(&slice, KVR_TYPE_SHORT, target));
  const kvrImageDataT<short> slab = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 3}, {1, 1, 1});
  ASSERT_TRUE(kvr::SaveImage(&slab, KVR_TYPE_SHORT, source));
  const RunResult r = RunKvralign(Concat({"-target", target, "-source", source, "-o", dir.File("r"), "-notsaveimage"},
                                         kvrtest::ReadmeSchedule("examples/head3d")),
                                  dir.path());
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no sample of the target maps inside the source at the current transformation (the images "
                       "do not overlap"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; the source is a slab of 3 slices, 3 mm thick: a start or a search that moves or tilts the "
                       "target across it by more than that leaves no sample in it"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir.File("r.AFF")));
}

}  // namespace
