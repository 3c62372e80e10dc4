// Set-up of the generic front end: the starting affine transformation and its
// pre-alignment, the per-level differential steps, the parameters 2-D images
// keep fixed and the inactive border control points.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImagePairRelation.h"
#include "kvrPlacedSlicePair.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrScratchDir.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformLocalAffines.h"

namespace {

const std::string kHead = std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz";
const std::string kHeadMoved = std::string(KVR_DATA_DIR) + "/head3d/t1_moved.nii.gz";
const std::string kSlice = std::string(KVR_DATA_DIR) + "/brain2d/t1_border20.nii.gz";
const std::string kSliceMoved = std::string(KVR_DATA_DIR) + "/brain2d/pd_r10x13y17.nii.gz";

std::unique_ptr<kvrRegistrationStruct> Record(const std::string& test, const std::string& ref) {
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  EXPECT_TRUE(kvr::OpenImageSafe(&reg->imageTest, test));
  EXPECT_TRUE(kvr::OpenImageSafe(&reg->imageRef, ref));
  reg->iDimension = reg->imageTest.GetDimension();
  reg->iTransType = 0;
  reg->iPreType = 11;
  return reg;
}

kvrTransformAffine* Affine(kvrTransformBase* t) { return dynamic_cast<kvrTransformAffine*>(t); }

// World position of a grid point of the image, worked out from its matrix.
void World(const kvrImageDataT<short>& image, const float* grid, float* world) {
  const float(&m)[4][4] = image.GetImageInfo()->fImageToWorldMatrix;
  for (int r = 0; r < 3; ++r) world[r] = m[r][0] * grid[0] + m[r][1] * grid[1] + m[r][2] * grid[2] + m[r][3];
}

void GridCentreWorld(const kvrImageDataT<short>& image, float* world) {
  const int* s = image.GetImageInfo()->iSize;
  const float g[3] = {(s[0] - 1) / 2.0f, (s[1] - 1) / 2.0f, image.GetDimension() > 2 ? (s[2] - 1) / 2.0f : 0.0f};
  World(image, g, world);
}

void IntensityCentreWorld(const kvrImageDataT<short>& image, float* world) {
  const int* s = image.GetImageInfo()->iSize;
  double sum[3] = {0, 0, 0}, w = 0;
  for (int z = 0; z < s[2]; ++z)
    for (int y = 0; y < s[1]; ++y)
      for (int x = 0; x < s[0]; ++x) {
        const double v = image.GetPixelGreyscale(x, y, z, 0);
        sum[0] += v * x;
        sum[1] += v * y;
        sum[2] += v * z;
        w += v;
      }
  const float g[3] = {float(sum[0] / w), float(sum[1] / w), float(sum[2] / w)};
  World(image, g, world);
}

std::string WriteAffineText(const kvrTransformAffine& t, const std::string& stem) {
  EXPECT_TRUE(t.SaveTransform2Disc(stem));
  return stem + ".AFF";
}

struct Vec {
  float v[4];
};

// Pre-alignment kinds on the head pair: the resulting parameters and centre.
TEST(RegSetTransformInfo, PreAlignmentKindsSetCentreAndComposeTheExplicitValues) {
  const kvrtest::ScratchDir dir;
  // A pre-transformation file: translation (1, 2, 3), x scaling 1.5.
  std::string file;
  {
    kvrTransformAffine t(3);
    t.SetTransformIdentity();
    const float tr[4] = {1, 2, 3, 0}, sc[4] = {1.5f, 1, 1, 1}, c[4] = {7, 8, 9, 0};
    t.SetTranslation(tr);
    t.SetScaling(sc);
    t.SetCenter(c);
    file = WriteAffineText(t, dir.File("pre"));
  }
  enum Centre { TargetCentre, TargetIntensity, SourceCentre, RecordCentre, FileCentre };
  enum Motion { Identity, CentresAligned, FromFile };
  struct Case {
    const char* name;
    int preType;
    Vec scaling, translation, rotation;
    Centre centre;
    Motion motion;
  };
  const Case cases[] = {
      {"default 11", 11, {{1, 1, 1, 1}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, TargetCentre, Identity},
      {"22", 22, {{1, 1, 1, 1}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, TargetIntensity, CentresAligned},
      {"32", 32, {{1, 1, 1, 1}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, SourceCentre, CentresAligned},
      {"150 composes", 150, {{2, 1, 1, 1}}, {{5, 0, 0, 0}}, {{0, 0, 30, 0}}, RecordCentre, Identity},
      {"file composed", 0, {{2, 1, 1, 1}}, {{5, 0, 0, 0}}, {{0, 0, 0, 0}}, FileCentre, FromFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = Record(kHead, kHeadMoved);
    reg->iPreType = c.preType;
    reg->strPreTransformFile = file;
    const float recordCentre[4] = {-3, 4, 5, 0};
    for (int j = 0; j < 4; ++j) {
      reg->fPreScaling[j] = c.scaling.v[j];
      reg->fPreTranslation[j] = c.translation.v[j];
      reg->fPreRotation[j] = c.rotation.v[j];
      reg->fPreRotationCentre[j] = recordCentre[j];
    }
    ASSERT_TRUE(kvr::RegSetTransformInfo(*reg));
    kvrTransformAffine* t = Affine(reg->pTransform);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetDimension(), 3);

    float centre[4] = {0, 0, 0, 0};
    switch (c.centre) {
      case TargetCentre: GridCentreWorld(reg->imageTest, centre); break;
      case TargetIntensity: IntensityCentreWorld(reg->imageTest, centre); break;
      case SourceCentre: GridCentreWorld(reg->imageRef, centre); break;
      case RecordCentre: for (int j = 0; j < 3; ++j) centre[j] = recordCentre[j]; break;
      case FileCentre: centre[0] = 7; centre[1] = 8; centre[2] = 9; break;
    }
    float got[4];
    t->GetCenterValue(got);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(got[j], centre[j], 1e-2) << "centre " << j;
      EXPECT_EQ(reg->fPreRotationCentre[j], got[j]) << "record centre " << j;
    }

    float base[3] = {0, 0, 0}, baseScale[3] = {1, 1, 1};
    if (c.motion == CentresAligned) {
      // Aligned centres: the target's grid centre lands on the source's.
      float a[4], b[4];
      GridCentreWorld(reg->imageRef, b);
      GridCentreWorld(reg->imageTest, a);
      for (int j = 0; j < 3; ++j) base[j] = b[j] - a[j];
    } else if (c.motion == FromFile) {
      base[0] = 1;
      base[1] = 2;
      base[2] = 3;
      baseScale[0] = 1.5f;
    }
    float tr[4], sc[4], rot[4];
    t->GetTranslationValue(tr);
    t->GetScalingValue(sc);
    t->GetRotationValue(rot);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(tr[j], base[j] + c.translation.v[j], 1e-3) << "translation " << j;
      EXPECT_NEAR(sc[j], baseScale[j] * c.scaling.v[j], 1e-5) << "scaling " << j;
      EXPECT_NEAR(rot[j], c.rotation.v[j], 1e-5) << "rotation " << j;
    }
  }
}

// Detection results (iPreType 100): the six landmarks of the source are the
// target's stretched twice along x and moved 10 mm; the start maps each target
// landmark onto its source landmark and sets a region of interest.
TEST(RegSetTransformInfo, DetectionResultsGiveTheStart) {
  auto reg = Record(kHead, kHeadMoved);
  const float test[6][3] = {{0, 0, 0}, {0, 0, 10}, {-10, 0, 0}, {10, 0, 0}, {0, -5, 0}, {0, 5, 0}};
  for (int p = 0; p < 6; ++p)
    for (int j = 0; j < 3; ++j) {
      reg->fCBPlusFourTest[p][j] = test[p][j];
      reg->fCBPlusFourRef[p][j] = j == 0 ? 2 * test[p][j] + 10 : test[p][j];
    }
  reg->iPreType = 100;
  reg->bCBPlusFour = true;
  ASSERT_TRUE(kvr::RegSetTransformInfo(*reg));
  for (int p = 0; p < 6; ++p) {
    const float in[4] = {test[p][0], test[p][1], test[p][2], 0};
    float out[4];
    reg->pTransform->TransformWorldToWorld(in, out);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out[j], reg->fCBPlusFourRef[p][j], 1e-3) << p << " " << j;
  }
  EXPECT_TRUE(reg->IsRoiActive());
}

// Every refusal gives its line and false; none ends the process.
TEST(RegSetTransformInfo, RefusesWithAnErrorLine) {
  struct Case {
    const char* name;
    int kind, preType;
    std::string file, ref, line;
  };
  const Case cases[] = {
      {"free-form kind", 3, 11, "", kHeadMoved,
       "error: the free-form kind (-ffd) is not run here: this front end runs the rigid and affine kinds (-rig, -scale, "
       "-skew, -aff); free-form registration is built from the library's classes (README, \"The kvr library\")\n"},
      {"local kind", 10, 11, "", kHeadMoved,
       "error: the locally affine kind (-localaffines, -localmatrix) is not run here: this front end runs the rigid and "
       "affine kinds (-rig, -scale, -skew, -aff); locally affine registration is built from the library's classes "
       "(README, \"The kvr library\")\n"},
      {"kind 4", 4, 11, "", kHeadMoved, "error: unrecognized iTransType 4\n"},
      {"units digit 4", 2, 14, "", kHeadMoved,
       "error: unknown iPreType 14: -pre takes 0 to 99, the units digit 0 (a transformation file), 1 (identity), 2 "
       "(image centres) or 3 (intensity centres), the tens digit the rotation centre\n"},
      {"negative", 2, -5, "", kHeadMoved,
       "error: unknown iPreType -5: -pre takes 0 to 99, the units digit 0 (a transformation file), 1 (identity), 2 "
       "(image centres) or 3 (intensity centres), the tens digit the rotation centre\n"},
      {"missing file", 2, 0, "/nonexistent/pre.AFF", kHeadMoved, "error: read transform file /nonexistent/pre.AFF fail \n"},
      {"no file", 2, 0, "", kHeadMoved, "error: read transform file  fail \n"},
      {"4-D source", 2, 11, "", std::string(KVR_DATA_DIR) + "/formats/example4d.nii.gz",
       "error: the target image " + kHead + " is 3-D and the source image " + std::string(KVR_DATA_DIR) +
           "/formats/example4d.nii.gz is 4-D: the target and the source of a registration must have one dimension\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = Record(kHead, c.ref);
    reg->iTransType = c.kind;
    reg->iPreType = c.preType;
    reg->strPreTransformFile = c.file;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::RegSetTransformInfo(*reg));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

// The translation steps are in the target's length unit, as the rotation's
// are in degrees: against the rotation's, 1 for voxels of 0.1 to 10 mm, the
// voxel / 0.1 mm below, the voxel / 10 mm above.
TEST(RegSetDifferentialInfo, TranslationStepsInTheTargetsLengthUnit) {
  const auto ratio = [](float voxel) {
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    const int size[4] = {12, 10, 8, 1};
    const float spacing[4] = {voxel, voxel, voxel, 1.0f};
    const kvrImageInfo blank;
    EXPECT_TRUE(reg->imageTest.NewImage(3, size, spacing, &blank));
    EXPECT_TRUE(reg->imageRef.NewImage(3, size, spacing, &blank));
    for (int i = 0; i < 12 * 10 * 8; ++i) reg->imageTest.GetImageData()[i] = reg->imageRef.GetImageData()[i] =
        static_cast<short>(i % 17);
    reg->iDimension = 3;
    reg->iTransType = 2;
    reg->iPreType = 11;
    EXPECT_TRUE(kvr::RegSetTransformInfo(*reg));
    EXPECT_TRUE(kvr::RegSetDifferentialInfo(*reg));
    kvrTransformAffine* d = Affine(reg->pTransformDifferential);
    if (d == nullptr) return 0.0;
    float tr[4], rot[4];
    d->GetTranslationValue(tr);
    d->GetRotationValue(rot);
    return static_cast<double>(tr[0]) / rot[2];
  };
  const double mm = ratio(1.0f);
  ASSERT_GT(mm, 0.0);
  const struct {
    float voxel;
    double unit;
  } cases[] = {{0.1f, 1.0}, {0.05f, 0.5}, {0.002f, 0.02}, {10.0f, 1.0}, {20.0f, 2.0}, {5.0f, 1.0}};
  for (const auto& c : cases) EXPECT_NEAR(ratio(c.voxel) / mm, c.unit, 1e-5 * c.unit) << c.voxel << " mm voxels";
}

// The differential of each affine kind: the optimised groups get steps, the
// others zero; in 2-D the out-of-plane parameters are zero as well, the
// in-plane shear (the x-y skew) stays free.
TEST(RegSetDifferentialInfo, KindsKeepTheirGroupsAndTwoDimensionsStayInPlane) {
  struct Case {
    const char* name;
    std::string test, ref;
    int kind;
    bool scaling, skew;
    int dimension;  // the record's dimension (0: the images')
  };
  const Case cases[] = {
      {"rigid", kHead, kHeadMoved, 0, false, false, 0},
      {"scaling", kHead, kHeadMoved, 1, true, false, 0},
      {"affine", kHead, kHeadMoved, 2, true, true, 0},
      {"skew", kHead, kHeadMoved, 5, false, true, 0},
      {"single-slice volume", kSlice, kSliceMoved, 2, true, true, 0},
      {"volumes run in 2-D", kHead, kHeadMoved, 2, true, true, 2},
      {"rigid in 2-D", kHead, kHeadMoved, 0, false, false, 2},
      {"rigid on a single-slice volume", kSlice, kSliceMoved, 0, false, false, 0},
      {"skew in 2-D", kHead, kHeadMoved, 5, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = Record(c.test, c.ref);
    reg->iTransType = c.kind;
    reg->iCurrentRegistration = 1;
    reg->fStepLength[1] = 0.7f;
    if (c.dimension > 0) reg->iDimension = c.dimension;
    ASSERT_TRUE(kvr::RegSetTransformInfo(*reg));
    ASSERT_TRUE(kvr::RegSetDifferentialInfo(*reg));
    const bool twoD = reg->iDimension == 2;
    ASSERT_TRUE(kvr::RegSet2DInflucence(c.kind, reg->iDimension, reg->pTransform, reg->pTransformDifferential,
                                        reg->pTransformDifferential));
    kvrTransformAffine* d = Affine(reg->pTransformDifferential);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d, reg->pTransform);
    float tr[4], rot[4], sc[4], xy[2], yz[2], zx[2];
    d->GetTranslationValue(tr);
    d->GetRotationValue(rot);
    d->GetScalingValue(sc);
    d->GetSkewValue(xy, yz, zx);
    for (int j = 0; j < 2; ++j) EXPECT_GT(tr[j], 0) << "translation " << j;
    EXPECT_EQ(tr[2] > 0, !twoD);
    EXPECT_GT(rot[2], 0);
    EXPECT_EQ(rot[0] > 0, !twoD);
    EXPECT_EQ(rot[1] > 0, !twoD);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(sc[j] > 0, c.scaling) << "scaling " << j;
    EXPECT_EQ(sc[2] > 0, c.scaling && !twoD);
    // The x-y skew shears within the plane and stays free in 2-D; the y-z and
    // z-x skews tilt the plane.
    EXPECT_EQ(xy[0] != 0 || xy[1] != 0, c.skew) << "x-y skew";
    bool outOfPlane = false;
    for (const float* s : {yz, zx})
      for (int j = 0; j < 2; ++j) outOfPlane = outOfPlane || s[j] != 0;
    EXPECT_EQ(outOfPlane, c.skew && !twoD) << "y-z or z-x skew";
    // The transformation itself is untouched by the 2-D rule.
    float rt[4];
    Affine(reg->pTransform)->GetScalingValue(rt);
    EXPECT_EQ(rt[0], 1.0f);
  }
}

// The free-form rules: in 2-D only the first z-layer keeps in-plane offsets and
// no layer moves in z; the borders of a grid are switched off.
TEST(RegSetInfluence, FreeFormGridsAndLocalAffines) {
  auto filled = [](int nz) {
    std::unique_ptr<kvrTransformFFD> f(new kvrTransformFFD());
    f->SetDimension(3);
    EXPECT_TRUE(f->MallocForControlPoints(6, 2.0f, 5, 2.0f, nz, 2.0f, 1, 1.0f));
    const float one[3] = {1, 1, 1};
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) f->SetOffsetOfCtrPnts(one, x, y, z, 0);
    return f;
  };
  {
    auto a = filled(3), b = filled(3);
    kvrTransformBase *first = nullptr, *second = a.get(), *third = b.get();
    ASSERT_TRUE(kvr::RegSet2DInflucence(3, 2, first, second, third));
    for (kvrTransformFFD* f : {a.get(), b.get()})
      for (int z = 0; z < 3; ++z) {
        const float* p = f->GetCtrPntsWithCheck(3, 2, z, 0);
        EXPECT_EQ(p[0], z == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(p[1], z == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(p[2], 0.0f);
      }
    // Other dimensions leave everything as it was.
    auto c = filled(3);
    kvrTransformBase* cc = c.get();
    ASSERT_TRUE(kvr::RegSet2DInflucence(3, 3, first, cc, cc));
    EXPECT_EQ(c->GetCtrPntsWithCheck(3, 2, 1, 0)[2], 1.0f);
  }
  for (int nz : {3, 6}) {
    SCOPED_TRACE(nz);
    auto f = filled(nz);
    kvr::InactivateFFDBorders(f.get());
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
          const float* p = f->GetCtrPntsWithCheck(x, y, z, 0);
          const bool rim = x == 0 || x == 5 || y == 0 || y == 4;
          const bool cap = z == 0 || z == nz - 1;
          EXPECT_EQ(p[0], (rim || (cap && nz > 4)) ? 0.0f : 1.0f) << x << y << z;
          EXPECT_EQ(p[2], (rim || cap) ? 0.0f : 1.0f) << x << y << z;
        }
  }
  {
    // Locally affine: the global and every local affine stay in plane.
    kvrTransformLocalAffines a, b;
    for (kvrTransformLocalAffines* t : {&a, &b}) {
      t->SetDimension(3);
      ASSERT_TRUE(t->SetNoOfLocalAffines(2));
      t->SetTransformPara(1.0f);
    }
    kvrTransformBase *first = nullptr, *second = &a, *third = &b;
    ASSERT_TRUE(kvr::RegSet2DInflucence(10, 2, first, second, third));
    for (kvrTransformLocalAffines* t : {&a, &b})
      for (kvrTransformAffine* x : {static_cast<kvrTransformAffine*>(t), t->GetLocalAffines()[0],
                                    t->GetLocalAffines()[1]}) {
        float rot[4], tr[4];
        x->GetRotationValue(rot);
        x->GetTranslationValue(tr);
        EXPECT_EQ(rot[0], 0.0f);
        EXPECT_EQ(rot[2], 1.0f);
        EXPECT_EQ(tr[2], 0.0f);
        EXPECT_EQ(tr[1], 1.0f);
      }
    kvrTransformBase* other = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::RegSet2DInflucence(7, 2, first, other, other));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: unrecognized iTransType 7\n");
  }
}

}  // namespace

// The rule for a picture beside a slice, as the front ends apply it: a
// picture (a 2-D image with no placement) beside a placed slice (any
// storage, a 2-D one placed off the origin or along -x included) is taken in
// pixel order, decided on the images as read and kept once the slice is 2-D
// for the run, nothing said of the planes; two pictures, and a 2-D slice
// beside the same slice stored 3-D, keep their headers' relation (before, a
// 2-D file at any offset was a picture: a 2-D slice 131 mm below the origin
// beside its 3-D copy was taken in pixel order), and a mirror between two
// 2-D headers is said as the headers show it.
TEST(RegSlicePlanesMeet, PicturesBesideSlices) {
  const auto image = [](int dimension, float xAxis, float z) {
    kvrImageDataT<short> i;
    const int size[4] = {8, 6, 1, 1};
    const float spacing[4] = {1.0f, 1.0f, 3.0f, 1.0f};
    const kvrImageInfo blank;
    i.NewImage(dimension, size, spacing, &blank);
    kvrImageInfo info = *i.GetImageInfo();
    info.iDimension = dimension;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (c < 3 ? spacing[c] : 1.0f) : 0.0f;
    info.fImageToWorldMatrix[0][0] = xAxis;
    info.fImageToWorldMatrix[2][2] = xAxis < 0.0f ? -3.0f : 3.0f;
    info.fImageToWorldMatrix[2][3] = z;
    info.UpdateOrientationInfo(3);
    i.SetImageInfo(&info);
    return i;
  };
  struct Case {
    const char* name;
    int targetDimension;
    float targetX, targetZ;
    int sourceDimension;
    float sourceX, sourceZ;
    bool pixelOrder;
    const char* said;  // part of the warning, or "" for none
  };
  const Case cases[] = {
      {"picture beside an axial slice along +x", 2, 1.0f, 0.0f, 3, 1.0f, -131.0f, true, ""},
      {"picture beside an axial slice along -x", 2, 1.0f, 0.0f, 3, -1.0f, -131.0f, true, ""},
      {"axial slice along -x beside a picture", 3, -1.0f, -131.0f, 2, 1.0f, 0.0f, true, ""},
      {"picture beside a 2-D slice along -x", 2, 1.0f, 0.0f, 2, -1.0f, -131.0f, true, ""},
      {"picture beside a 2-D slice 5 mm off the origin", 2, 1.0f, 0.0f, 2, 1.0f, 5.0f, true, ""},
      {"two pictures", 2, 1.0f, 0.0f, 2, 1.0f, 0.0f, false, ""},
      {"2-D slice beside the same slice stored 3-D", 2, 1.0f, -131.0f, 3, 1.0f, -131.0f, false, ""},
      {"2-D slice along -x beside the same slice stored 3-D", 3, -1.0f, -131.0f, 2, -1.0f, -131.0f, false, ""},
      {"two 2-D slices 5 mm apart", 2, 1.0f, -131.0f, 2, 1.0f, -126.0f, false, "lies 5 mm from"},
      {"two 2-D slices, the one's header mirrored", 2, 1.0f, -131.0f, 2, -1.0f, -131.0f, false,
       "lay their pixel axes mirrored against each other"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = image(k.targetDimension, k.targetX, k.targetZ);
    reg->imageRef = image(k.sourceDimension, k.sourceX, k.sourceZ);
    EXPECT_EQ(kvrImagePairRelation::InPixelOrder(*reg->imageTest.GetImageInfo(), *reg->imageRef.GetImageInfo()),
              k.pixelOrder);
    kvr::RegTakeSingleSlicesAsPlanes(*reg);
    EXPECT_EQ(reg->pairRelation.InPixelOrder(), k.pixelOrder);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kvr::RegSlicePlanesMeet(*reg));
    const std::string err = testing::internal::GetCapturedStderr();
    if (k.said[0] == '\0')
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(k.said), std::string::npos) << err;
  }
}

// The angle between two slices' planes is said with its unit as the number
// reads: "1 degree" (before, "tilted by 1 degrees" on sections 0.001 mm
// thick), a tilt just past the degree with the digits that show it past.
TEST(RegSlicePlanesMeet, SaysTheTiltWithItsUnitAsTheNumberReads) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  struct Case {
    const char* name;
    double thickness, tilt, lineAt;
    const char* said;
  };
  const Case cases[] = {
      {"sections 0.001 mm thick tilted 0.9997 degrees about a line 100 mm away", 0.001, 0.9997, 100.0,
       "is tilted by 1 degree to that of the target"},
      {"sections 0.001 mm thick tilted 0.5 degrees about a line 100 mm away", 0.001, 0.5, 100.0,
       "is tilted by 0.5 degrees to that of the target"},
      {"slices 3 mm thick tilted 1.0004 degrees", 3.0, 1.0004, 0.0, "is tilted by 1.0004 degrees to that of the target"},
      {"slices 3 mm thick tilted 2 degrees", 3.0, 2.0, 0.0, "is tilted by 2 degrees to that of the target"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kvrtest::SlicePlane where = kvrtest::kSlicePlanesMeeting[13];
    ASSERT_STREQ(where.name, "axial_one_plane");
    where.thickness = k.thickness;
    where.tilt = k.tilt;
    where.lineAt = k.lineAt;
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = pair.target;
    reg->imageRef = pair.source;
    kvr::RegTakeSingleSlicesAsPlanes(*reg);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kvr::RegSlicePlanesMeet(*reg));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(k.said), std::string::npos) << err;
    EXPECT_EQ(err.find(" 1 degrees"), std::string::npos) << err;
  }
}

// An extra pair's volume beside a target and a source that are single
// slices of two planes is refused in either role, naming the role: the
// search keeps the map between the two planes, which says nothing of a
// volume's other slices. An extra pair of slices runs.
TEST(RegSlicePlanesMeet, AnExtraPairsVolumeBesideSlicesOfTwoPlanesIsRefusedInEitherRole) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanesMeeting[9], pair));
  ASSERT_STREQ(pair.where->name, "coronal_tilted_3");
  kvrImageDataT<short> volume;
  ASSERT_TRUE(kvr::OpenImageSafe(&volume, kHead));
  struct Case {
    const char* name;
    const kvrImageDataT<short>*extraTarget, *extraSource;
    const char* said;  // "" for none
  };
  const Case cases[] = {
      {"a volume as the extra source", &pair.target, &volume, "error: the source image of extra pair 1 "},
      {"a volume as the extra target", &volume, &pair.source, "error: the target image of extra pair 1 "},
      {"an extra pair of the slices", &pair.target, &pair.source, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    reg->imageTest = pair.target;
    reg->imageRef = pair.source;
    reg->stMultiImage.iNoOfOtherMetrics = 1;
    reg->stMultiImage.imageTestOther[0] = *c.extraTarget;
    reg->stMultiImage.imageRefOther[0] = *c.extraSource;
    kvr::RegTakeSingleSlicesAsPlanes(*reg);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvr::RegSlicePlanesMeet(*reg), c.said[0] == '\0');
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.said[0] == '\0') {
      EXPECT_EQ(err.find("error: "), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(std::string(c.said) + kHead + " is a volume"), std::string::npos) << err;
      EXPECT_NE(err.find("planes are tilted by 3 degrees"), std::string::npos) << err;
    }
  }
}
