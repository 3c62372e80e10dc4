// Saving the results of the generic front end: the names written for each
// kind, the checks that keep a failed result from being written, and the
// intermediate images of "-midresult".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageTransformByList.h"
#include "kvrRegSave.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"
#include "kvrTransformLocalAffines.h"

namespace {

// The target slice; its bytes are also copied over a result file to stand in for an input image
// that must stay untouched.
const std::string kSlice = std::string(KVR_DATA_DIR) + "/brain2d/t1_border20.nii.gz";
// The source slice, read into imageRef; SliceRecord's transformation maps the target onto it.
const std::string kSliceMoved = std::string(KVR_DATA_DIR) + "/brain2d/pd_r10x13y17.nii.gz";

using Scratch = kvrtest::ScratchDir;

// The brain slices with their pristine copies and a rotation of 10 degrees
// with a translation about the target's middle.
std::unique_ptr<kvrRegistrationStruct> SliceRecord() {
  // The pristine copies are cloned only after both images are opened, so they hold the pixels as
  // read; the record owns the transformation assigned at the end.
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  EXPECT_TRUE(kvr::OpenImageSafe(&reg->imageTest, kSlice));
  EXPECT_TRUE(kvr::OpenImageSafe(&reg->imageRef, kSliceMoved));
  reg->imageTest.CloneTo(reg->pImageTestCopy);
  reg->imageRef.CloneTo(reg->pImageRefCopy);
  reg->iDimension = 2;
  reg->iTransType = 2;
  kvrTransformAffine* t = new kvrTransformAffine();
  t->SetImage(&reg->imageTest, &reg->imageRef);
  t->SetTransformIdentity();
  // Only the first two entries of the centre and translation are used, and the rotation's third
  // entry turns the slice in its plane: 10 degrees about (110, 128), then a shift of (13, 16).
  const float c[4] = {110, 128, 0, 0}, r[4] = {0, 0, 10, 0}, tr[4] = {13, 16, 0, 0};
  t->SetCenter(c);
  t->SetRotation(r);
  t->SetTranslation(tr);
  reg->pTransform = t;
  return reg;
}

// Copies the whole pixel buffer, GetNumberOfPixels values long, so two images can be compared with
// == or pixel by pixel.
std::vector<short> Pixels(const kvrImageDataT<short>& image) {
  const short* p = image.GetImageData();
  return std::vector<short>(p, p + image.GetNumberOfPixels());
}

TEST(SaveRegistrationResult, WritesTheNamesOfEachKindAndNothingAfterAFailedCheck) {
  enum Setup { Plain, NoImage, LocalAffines, NotFinite, NoName, Unwritable, OverInput, ImageBlocked };
  struct Case {
    const char* name;
    std::string saveName;
    Setup setup;
    bool ok;
    std::set<std::string> files;
    std::string line;
  };
  // Each case's file set is the scratch folder's entire listing afterwards, so any stray or
  // partial file fails the case; for failures it lists only files the setup made beforehand.
  const Case cases[] = {
      {"affine", "out", Plain, true, {"out.AFF", "out.nii.gz"}, ""},
      {"other extension", "out.mtx", Plain, true, {"out.mtx.AFF", "out.mtx.nii.gz"}, ""},
      {"no image", "out", NoImage, true, {"out.AFF"}, ""},
      {"local affines", "out", LocalAffines, true, {"out.AFFS", "out_0.AFF", "out_1.AFF", "out_2.AFF"}, ""},
      {"not finite", "out", NotFinite, false, {}, "error: the registration ended with a transformation that is not finite"},
      {"no name", "", Plain, false, {}, "error: no name to save the results under (-o)\n"},
      {"unwritable folder", "missing/out", Plain, false, {}, "/missing/out.AFF fail! \n"},
      // The result named after an input image: refused, the input untouched.
      {"over an input", "out", OverInput, false, {"out.nii.gz"},
       "error: the result file @/out.nii.gz is the input image @/out.nii.gz; nothing written\n"},
      // The image cannot be put in place: the transformation is not either,
      // and an earlier out.AFF stays as it was.
      {"image blocked", "out", ImageBlocked, false, {"out.AFF", "out.nii.gz"},
       "error: @/out.nii.gz is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    auto reg = SliceRecord();
    // An empty name stays empty to reach the no-name refusal; any other name is placed in the
    // scratch folder, so "missing/out" points into a subfolder that does not exist.
    reg->strSaveName = c.saveName.empty() ? "" : dir.File(c.saveName);
    if (c.setup == NoImage) reg->bSaveImage = false;
    // A NaN in the first parameter makes the transformation not finite before anything is written.
    if (c.setup == NotFinite) reg->pTransform->SetParameterValue(0, std::nanf(""));
    if (c.setup == OverInput) {
      // The result's image name now holds a copy of an input file and is listed among the inputs,
      // so saving would overwrite an input.
      kvrtest::WriteBytes(dir.File("out.nii.gz"), kvrtest::ReadBytes(kSlice));
      reg->strInputImageFiles = {kSliceMoved, dir.File("out.nii.gz")};
    }
    if (c.setup == ImageBlocked) {
      // A folder where out.nii.gz would go blocks the image; the old out.AFF shows whether the
      // transformation was replaced anyway.
      ASSERT_EQ(::mkdir(dir.File("out.nii.gz").c_str(), 0755), 0);
      kvrtest::WriteBytes(dir.File("out.AFF"), {'o', 'l', 'd', '\n'});
    }
    std::string line = c.line;
    // Only the '@' is replaced, keeping the slash: "@/out.nii.gz" becomes "<scratch>/out.nii.gz".
    // The search resumes one past the match so both placeholders in a line are found.
    for (std::size_t at = line.find("@/"); at != std::string::npos; at = line.find("@/", at + 1))
      line.replace(at, 1, dir.path());
    // Three local affines with first parameters 1, 2 and 3, so each out_i.AFF can be matched to
    // its local; image saving is off, so only the .AFF and .AFFS files are expected.
    if (c.setup == LocalAffines) {
      kvrTransformLocalAffines* l = new kvrTransformLocalAffines();
      l->SetDimension(2);
      ASSERT_TRUE(l->SetNoOfLocalAffines(3));
      l->SetTransformIdentity();
      for (int i = 0; i < 3; ++i) l->GetLocalAffines()[i]->SetParameterValue(0, float(i + 1));
      delete reg->pTransform;
      reg->pTransform = l;
      reg->iTransType = 10;
      reg->stLocalAffineReg.iNoOfLocalRegions = 3;
      reg->bDiffeomorphic = false;
      reg->bSaveImage = false;
    }
    bool ok = false;
    std::string err;
    {
      // The scope restores the working folder, and it ends after stderr is read, so a file written
      // under a default name would land in the scratch folder and fail the listing check.
      const kvrtest::CurrentFolder here(dir.path());  // where a default name would land
      ::testing::internal::CaptureStderr();
      ok = kvr::SaveRegistrationResult(nullptr, *reg, false, 1.0f);
      err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(ok, c.ok) << err;
    EXPECT_EQ(dir.Names(), c.files);
    // The expected line is searched for as a substring, since other output may surround it.
    if (!c.line.empty()) {
      EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    if (c.setup == OverInput) {
      EXPECT_EQ(kvrtest::ReadBytes(dir.File("out.nii.gz")), kvrtest::ReadBytes(kSlice));
    }
    if (c.setup == ImageBlocked) {
      EXPECT_EQ(kvrtest::ReadBytes(dir.File("out.AFF")), (std::vector<unsigned char>{'o', 'l', 'd', '\n'}));
    }
    // A failed save wrote nothing worth reading back, so the checks below run only for the cases
    // that succeed.
    if (!c.ok) continue;
    // The transformation files read back through the factory with their values.
    if (c.setup == LocalAffines) {
      for (int i = 0; i < 3; ++i) {
        kvrTransformBase* back = nullptr;
        ASSERT_TRUE(kvr::ReadTransformFromFile(back, dir.File("out_" + std::to_string(i) + ".AFF")));
        EXPECT_FLOAT_EQ(back->GetParameters(0), float(i + 1));
        delete back;
      }
      continue;
    }
    kvrTransformBase* back = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(back, dir.File(c.saveName + ".AFF")));
    // Each parameter read back must match the saved transformation within 1e-4; the index is
    // printed to name the one that drifts.
    for (int i = 0; i < 22; ++i) EXPECT_NEAR(back->GetParameters(i), reg->pTransform->GetParameters(i), 1e-4) << i;
    delete back;
    if (c.setup == NoImage) continue;
    kvrImageDataT<short> image, expected(reg->imageTest);
    ASSERT_TRUE(kvr::OpenImageSafe(&image, dir.File(c.saveName + ".nii.gz")));
    const kvrTransformBase* list[1] = {reg->pTransform};
    // The expected image is the source resampled through the same transformation. Up to 1% of
    // pixels may differ by more than one grey level: of 10000 pixels, at most 99.
    kvr::BackwardTransformImageByList(&expected, &reg->imageRef, list, 1, 1, true, 0);
    const std::vector<short> a = Pixels(image), b = Pixels(expected);
    ASSERT_EQ(a.size(), b.size());
    int differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ += std::abs(a[i] - b[i]) > 1;
    EXPECT_LT(differ, int(a.size() / 100)) << "the saved image is not the source resampled through the result";
  }
}

// "-midresult 0": ten nearest-neighbour images from no motion towards the
// result; the first is the source resampled through the identity.
TEST(SaveRegistrationMiddleResults, FromNoMotionToNinetyPercent) {
  Scratch dir;
  auto reg = SliceRecord();
  reg->strSaveName = dir.File("out");
  // argv points into these strings; the vector is not resized afterwards, so the pointers stay
  // valid.
  std::vector<std::string> args{"prog", "-o", "x", "-midresult", "0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  ASSERT_TRUE(kvr::SaveRegistrationMiddleResults(int(argv.size()), argv.data(), *reg));
  std::set<std::string> want;
  // "-midresult 0" must give exactly out_0 to out_9 and nothing else.
  for (int i = 0; i < 10; ++i) want.insert("out_" + std::to_string(i) + ".nii.gz");
  EXPECT_EQ(dir.Names(), want);

  kvrImageDataT<short> identity(reg->imageTest);
  kvrTransformAffine id;
  id.SetImage(&reg->imageTest, &reg->imageRef);
  id.SetTransformIdentity();
  const kvrTransformBase* list[1] = {&id};
  // The first intermediate image must equal this identity resampling pixel for pixel, while the
  // last must differ from it.
  kvr::BackwardTransformImageByList(&identity, &reg->imageRef, list, 1, 0, true, 0);
  kvrImageDataT<short> first, last;
  ASSERT_TRUE(kvr::OpenImageSafe(&first, dir.File("out_0.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&last, dir.File("out_9.nii.gz")));
  EXPECT_EQ(Pixels(first), Pixels(identity));
  EXPECT_NE(Pixels(last), Pixels(identity));

  // One image of the series that cannot be put in place leaves none of the
  // series; the earlier files stay as they were.
  {
    Scratch blocked;
    reg->strSaveName = blocked.File("out");
    // An old out_0 and a folder in place of out_5; afterwards only these two remain, and out_0
    // still holds its old bytes.
    kvrtest::WriteBytes(blocked.File("out_0.nii.gz"), {'o', 'l', 'd'});
    ASSERT_EQ(::mkdir(blocked.File("out_5.nii.gz").c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::SaveRegistrationMiddleResults(int(argv.size()), argv.data(), *reg));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: " + blocked.File("out_5.nii.gz") + " is not a regular file\n");
    EXPECT_EQ(blocked.Names(), (std::set<std::string>{"out_0.nii.gz", "out_5.nii.gz"}));
    EXPECT_EQ(kvrtest::ReadBytes(blocked.File("out_0.nii.gz")), (std::vector<unsigned char>{'o', 'l', 'd'}));
  }

  // Without the option nothing is written; no save name is refused.
  Scratch other;
  // With only the program name there is no -midresult, so the call succeeds and the folder stays
  // empty.
  std::vector<char*> none{argv[0]};
  reg->strSaveName = other.File("out");
  EXPECT_TRUE(kvr::SaveRegistrationMiddleResults(1, none.data(), *reg));
  EXPECT_TRUE(other.Names().empty());
  reg->strSaveName.clear();
  {
    // An empty save name is refused before anything is written, even into the working folder
    // checked below.
    const kvrtest::CurrentFolder here(other.path());  // where a default name would land
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::SaveRegistrationMiddleResults(int(argv.size()), argv.data(), *reg));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: no name to save the results under (-o)\n");
  }
  EXPECT_TRUE(other.Names().empty());
}

}  // namespace
