// The matrix search about the target's centre: the record's images moved by
// one offset and given back to the last bit, the transformation carried into
// the moved worlds and back; and a registration built from the classes, as
// the README shows it, ending alike wherever its pair sits in the world.

#include "kvrTargetCentredWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIMatrix.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrPlacedHeadPair.h"
#include "kvrPlacedSlicePair.h"
#include "kvrRegistrationStruct.h"
#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrUtil.h"

namespace {

// A 12 x 10 x 8 blob on an oblique grid (a quaternion header) whose voxel 0
// lies at `at` mm.
kvrImageDataT<short> FarBlob(const float* at, float qb, short scale = 900) {
  kvrImageDataT<short> image;
  const int size[4] = {12, 10, 8, 1};
  const float spacing[4] = {2.0f, 1.5f, 2.5f, 1.0f};
  kvrImageInfo info;
  image.NewImage(3, size, spacing, &info);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        const float dx = x - 5.5f, dy = y - 4.5f, dz = z - 3.5f;
        image.SetPixelByGreyscale(x, y, z, 0,
                                  static_cast<short>(scale * std::exp(-(dx * dx + dy * dy + 2 * dz * dz) / 12.0f)));
      }
  info = *image.GetImageInfo();
  info.fQf = 1.0f;
  info.fQb = qb;
  info.fQc = -0.2f;
  info.fQd = 0.3f;
  info.fQx = at[0];
  info.fQy = at[1];
  info.fQz = at[2];
  info.UpdateOrientationInfo(-2);
  image.SetImageInfo(&info);
  return image;
}

// Every field that places the grid, bit by bit.
bool SameGeometryBits(const kvrImageInfo& a, const kvrImageInfo& b) {
  const float qa[7] = {a.fQf, a.fQb, a.fQc, a.fQd, a.fQx, a.fQy, a.fQz};
  const float qb[7] = {b.fQf, b.fQb, b.fQc, b.fQd, b.fQx, b.fQy, b.fQz};
  return a.iOrientationMethod == b.iOrientationMethod && std::memcmp(qa, qb, sizeof(qa)) == 0 &&
         std::memcmp(a.iSize, b.iSize, sizeof(a.iSize)) == 0 &&
         std::memcmp(a.fSpacing, b.fSpacing, sizeof(a.fSpacing)) == 0 &&
         std::memcmp(a.fOrigin, b.fOrigin, sizeof(a.fOrigin)) == 0 &&
         std::memcmp(a.fOrientationRotation, b.fOrientationRotation, sizeof(a.fOrientationRotation)) == 0 &&
         std::memcmp(a.fImageToWorldMatrix, b.fImageToWorldMatrix, sizeof(a.fImageToWorldMatrix)) == 0 &&
         std::memcmp(a.fWorldToImageMatrix, b.fWorldToImageMatrix, sizeof(a.fWorldToImageMatrix)) == 0;
}

// Every pixel of a and b, read by its grid position, alike (and the grids).
bool SamePixels(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b) {
  const int* n = a.GetImageSize();
  if (std::memcmp(n, b.GetImageSize(), 4 * sizeof(int)) != 0) return false;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x)
        if (a.GetPixelGreyscale(x, y, z) != b.GetPixelGreyscale(x, y, z)) return false;
  return true;
}

// m applied to p (three entries), in double.
void Apply(const float* m, const double* p, double* out) {
  for (int r = 0; r < 3; ++r)
    out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + static_cast<double>(m[4 * r + 3]);
}

// A 3-D record far from the origin: target, source, masks, their pristine and
// working copies, an extra pair on grids of their own; a matrix start with a
// rotation centre of its own.
struct FarRecord {
  std::unique_ptr<kvrRegistrationStruct> reg{new kvrRegistrationStruct()};
  std::vector<std::pair<kvrImageDataT<short>*, kvrImageInfo>> before;
  float start[16] = {0.998f, -0.05f, 0.01f, 4.5f, 0.05f, 0.997f, -0.03f, -2.25f,
                     -0.01f, 0.03f, 1.002f, 1.5f, 0.0f, 0.0f, 0.0f, 1.0f};
  const float centre[4] = {12.5f, -7.25f, 3.0f, 0.0f};

  FarRecord() {
    kvrRegistrationStruct& r = *reg;
    const float t[3] = {811.37f, -352.11f, 1203.9f}, s[3] = {790.5f, -330.75f, 1230.25f},
                o[3] = {805.1f, -340.6f, 1199.3f};
    r.imageTest = FarBlob(t, 0.1f);
    r.imageRef = FarBlob(s, 0.12f);
    r.imageTestMask = FarBlob(t, 0.1f, 1);
    r.imageRefMask = FarBlob(s, 0.12f, 1);
    r.imageTest.CloneTo(r.pImageTestCopy);
    r.imageTestMask.CloneTo(r.pImageTestMaskCopy);
    r.imageRef.CloneTo(r.pImageRefCopy);
    r.imageRef.CloneTo(r.pImageRefWork);
    r.imageRefMask.CloneTo(r.pImageRefMaskCopy);
    r.stMultiImage.iNoOfOtherMetrics = 1;
    r.stMultiImage.imageTestOther[0] = FarBlob(o, -0.05f);
    r.stMultiImage.imageRefOther[0] = FarBlob(o, 0.05f);
    r.stMultiImage.imageTestOtherCopy[0] = r.stMultiImage.imageTestOther[0];
    r.stMultiImage.imageRefOtherCopy[0] = r.stMultiImage.imageRefOther[0];
    auto* matrix = new kvrTransformMatrix();
    matrix->SetImage(&r.imageTest, &r.imageRef);
    matrix->SetTransformFromMatrix(start, centre, 1e-7f);
    r.pTransform = matrix;
    for (kvrImageDataT<short>* image :
         {&r.imageTest, &r.imageRef, &r.imageTestMask, &r.imageRefMask, r.pImageTestCopy, r.pImageTestMaskCopy,
          r.pImageRefCopy, r.pImageRefWork, r.pImageRefMaskCopy, &r.stMultiImage.imageTestOther[0],
          &r.stMultiImage.imageRefOther[0], &r.stMultiImage.imageTestOtherCopy[0],
          &r.stMultiImage.imageRefOtherCopy[0]})
      before.emplace_back(image, *image->GetImageInfo());
  }
  const float* matrix() const { return static_cast<kvrTransformMatrix*>(reg->pTransform)->GetMatrixPointer(); }
};

// A search in the moved worlds: every image of the record moved by one offset
// that brings the target's centre to the origin, the start carried into the
// moved worlds. Afterwards every image that kept its grid has its geometry
// back to the last bit (so headers written later are those read), a working
// image the search rebuilt on another grid, or one it made, is moved back by
// the offset, and the matrix found is carried back into world coordinates with
// its rotation centre; a search that left the start as it was gives it back
// to the last bit.
TEST(TargetCentredWorld, RecordImagesMoveByOneOffsetAndComeBackToTheLastBit) {
  FarRecord f;
  kvrRegistrationStruct& r = *f.reg;
  const double probe[3][3] = {{800.0, -340.0, 1210.0}, {820.0, -360.0, 1195.0}, {812.0, -350.0, 1225.0}};
  float offset[3], rebuiltVoxel0[4] = {0, 0, 0, 0};
  {
    kvrTargetCentredWorld centred(r);
    ASSERT_TRUE(centred.IsActive());
    std::memcpy(offset, centred.GetOffset(), sizeof(offset));
    // The target's centre voxel at the origin.
    float c[4] = {5.5f, 4.5f, 3.5f, 0.0f};
    r.imageTest.ImageToWorld(c);
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::fabs(c[i]), 1e-4f) << i;
    // Every image by exactly the offset: the pair itself is unchanged.
    for (const auto& b : f.before) {
      const kvrImageInfo& now = *b.first->GetImageInfo();
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(double(now.fImageToWorldMatrix[i][3]) - b.second.fImageToWorldMatrix[i][3], double(offset[i]));
        for (int j = 0; j < 3; ++j) EXPECT_EQ(now.fImageToWorldMatrix[i][j], b.second.fImageToWorldMatrix[i][j]);
      }
    }
    // The same map in the moved worlds: M'(p + o) = M(p) + o.
    for (const double* p : probe) {
      double want[3], q[3], got[3];
      Apply(f.start, p, want);
      for (int i = 0; i < 3; ++i) q[i] = p[i] + offset[i];
      Apply(f.matrix(), q, got);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i] + offset[i], 1e-3) << i;
    }
    // The search: a new matrix, the working target rebuilt on a cropped grid
    // and a copy of the target mask made, all in the moved worlds.
    float found[16];
    std::memcpy(found, f.matrix(), sizeof(found));
    found[3] += 0.75f;
    found[1] += 0.01f;
    ASSERT_TRUE(static_cast<kvrTransformMatrix*>(r.pTransform)->SetTransformFromMatrix(found, nullptr, 1e-7f));
    kvrImageInfo cropped = *r.imageTest.GetImageInfo();
    const int lower[4] = {-1, -2, -1, 0}, upper[4] = {-1, 0, -2, 0};
    ASSERT_TRUE(cropped.UpdateImageInfoByExtendRoi(lower, upper));
    ASSERT_TRUE(r.imageTest.NewImage(&cropped));
    r.imageTestMask.CloneTo(r.pImageTestMaskDilatedCopy);
    r.imageTest.ImageToWorld(rebuiltVoxel0);
    std::memcpy(f.start, found, sizeof(found));  // from here on the matrix the search ended on
    EXPECT_TRUE(centred.Restore());
    EXPECT_FALSE(centred.IsActive());
  }
  for (const auto& b : f.before) {
    if (b.first == &r.imageTest) continue;
    EXPECT_TRUE(SameGeometryBits(*b.first->GetImageInfo(), b.second)) << b.first->GetImageInfo()->GetPrintString();
  }
  float voxel0[4] = {0, 0, 0, 0};
  r.imageTest.ImageToWorld(voxel0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(voxel0[i], rebuiltVoxel0[i] - offset[i]) << i;
  ASSERT_NE(r.pImageTestMaskDilatedCopy, nullptr);
  EXPECT_EQ(std::memcmp(r.pImageTestMaskDilatedCopy->GetImageInfo()->fImageToWorldMatrix,
                        r.pImageTestMaskCopy->GetImageInfo()->fImageToWorldMatrix, 16 * sizeof(float)),
            0);
  // Back in world coordinates: M(p) = M'(p + o) - o, about the start's centre.
  const double points[2][3] = {{800.0, -340.0, 1210.0}, {820.0, -360.0, 1195.0}};
  for (const double* p : points) {
    double q[3], want[3], got[3];
    for (int i = 0; i < 3; ++i) q[i] = p[i] + offset[i];
    Apply(f.start, q, want);
    Apply(f.matrix(), p, got);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i] - offset[i], 1e-3) << i;
  }
  const float* c = static_cast<kvrTransformAffine*>(r.pTransform)->GetCenter();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i], f.centre[i]) << i;

  // A search that leaves the start as it was, the object ending with its
  // scope: a 2-D start read from a file (-pre 0) with -Reg 0, say.
  const float odd[16] = {0.9876543f, -0.1234567f, 0.0f, 4.1234567f, 0.1234567f, 0.9876543f, 0.0f, -2.7182818f,
                         0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  ASSERT_TRUE(static_cast<kvrTransformMatrix*>(r.pTransform)->SetTransformFromMatrix(odd, nullptr, 1e-7f));
  r.pTransform->SetDimension(2);
  const std::string text = r.pTransform->GetPrintString();
  float entries[16];
  std::memcpy(entries, f.matrix(), sizeof(entries));
  f.before.clear();
  for (kvrImageDataT<short>* image : {&r.imageTest, &r.imageRef, r.pImageTestCopy, r.pImageTestMaskDilatedCopy})
    f.before.emplace_back(image, *image->GetImageInfo());
  {
    kvrTargetCentredWorld centred(r);
    EXPECT_TRUE(centred.IsActive());
  }
  EXPECT_EQ(r.pTransform->GetPrintString(), text);
  EXPECT_EQ(std::memcmp(entries, f.matrix(), sizeof(entries)), 0);
  for (const auto& b : f.before) EXPECT_TRUE(SameGeometryBits(*b.first->GetImageInfo(), b.second));
}

// Only the plain matrix search of a record is moved: another transformation
// class (a generic affine, whose parameters turn about its centre), the
// multi-slice mode, a composed field of a staged registration, local regions
// and a singular start leave every image and the transformation as they are.
TEST(TargetCentredWorld, OtherSearchesAreLeftInTheirWorld) {
  enum Case { kAffine, kMultiSlice, kField, kRegions, kSingular };
  for (Case c : {kAffine, kMultiSlice, kField, kRegions, kSingular}) {
    FarRecord f;
    kvrRegistrationStruct& r = *f.reg;
    switch (c) {
      case kAffine:
        delete r.pTransform;
        r.pTransform = new kvrTransformAffine();
        r.pTransform->SetDimension(3);
        r.pTransform->SetTransformIdentity();
        break;
      case kMultiSlice:
        r.bMultiSlice = true;
        break;
      case kField:
        r.pTransformForwardConcatenation = new kvrTransformMatrix();
        break;
      case kRegions:
        r.stLocalAffineReg.iNoOfLocalRegions = 2;
        break;
      case kSingular: {
        float singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
        static_cast<kvrTransformMatrix*>(r.pTransform)->SetTransformFromMatrix(singular, nullptr, 1e-7f);
        break;
      }
    }
    const std::string text = r.pTransform->GetPrintString();
    kvrTargetCentredWorld centred(r);
    EXPECT_FALSE(centred.IsActive()) << c;
    EXPECT_EQ(r.pTransform->GetPrintString(), text) << c;
    for (const auto& b : f.before) EXPECT_TRUE(SameGeometryBits(*b.first->GetImageInfo(), b.second)) << c;
    EXPECT_TRUE(centred.Restore());
    EXPECT_EQ(r.pTransform->GetPrintString(), text) << c;
    r.stLocalAffineReg.iNoOfLocalRegions = 0;
  }
}

// The levels of a class-built registration: per level the sampling (mm, the
// same along the slice's axes; `sliceZ` keeps z at 1 mm for a single slice),
// iterations, length and rate, as the README's arrays s[l], length[l].
struct ClassBuiltSchedule {
  std::vector<float> sampling, length, rate;
  std::vector<int> most;
  bool sliceZ;            // sample z every 1 mm (a single slice)
  bool intensityCentres;  // start with the intensity centres aligned, else the identity
};

// kvralign's recommended 3-D schedule, without the smoothing.
const ClassBuiltSchedule kHeadClassSchedule{
    {12.0f, 12.0f, 8.0f, 5.3f}, {0.4f, 2.5f, 0.7f, 0.3f}, {1, 1, 2, 2}, {5, 100, 80, 50}, false, false};
// The README's 2-D levels, without the smoothing, started by the intensity
// centres.
const ClassBuiltSchedule kSliceClassSchedule{{4.0f, 4.0f, 2.0f, 1.2f, 0.75f},
                                             {0.12f, 8.33f, 2.5f, 1.5f, 0.3f},
                                             {1, 1, 1, 2, 2},
                                             {20, 150, 100, 50, 50},
                                             true,
                                             true};

// The affine found as the README's "A registration built from the classes"
// builds it on the matrix path, searched about the target's centre (a slice
// in its own frame); the iterations of each level go into `iterations`.
bool RegisterFromClasses(kvrImageDataT<short>& target, kvrImageDataT<short>& source, const ClassBuiltSchedule& c,
                         float* found, std::vector<int>& iterations) {
  kvrTransformMatrix t;
  t.SetImage(&target, &source);
  t.SetTransformIdentity();
  if (c.intensityCentres && !t.SetTransformAlignByCentre(3)) return false;
  kvrTargetCentredWorld centred(target, source, t);
  if (!centred.IsActive()) return false;
  kvrTransformMatrix steps = t;  // once, from the first level's length
  steps.InitialGradientDifferentialStep(target.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f, c.length[0]);
  kvrImageModelingLinearT<short, float> modelTarget, modelSource;
  kvrMetricMIMatrix metric;
  metric.SetDimension(3);
  kvrOptimizerGradientConjugate optimiser;
  for (size_t l = 0; l < c.sampling.size(); ++l) {
    kvrImageDataT<short> levelTarget = target;  // the metric resamples and crops it in place
    modelTarget.SetImage(&levelTarget);
    modelSource.SetImage(&source);
    const float s = c.sampling[l];
    if (!metric.SetImage(&levelTarget, &source) || !metric.SetImageModelingType(&modelTarget, &modelSource) ||
        !metric.SetTransform(&t) || !metric.SetSamplingPhysical(s, s, c.sliceZ ? 1.0f : s, 1.0f))
      return false;
    optimiser.SetMetric(&metric);
    optimiser.SetTransform(&t);
    optimiser.SetTransformDifferential(&steps);
    optimiser.SetMaxStep(c.most[l]);
    optimiser.SetSearchLength(c.length[l]);
    optimiser.SetSearchOptimalAlongGradient(1);
    optimiser.SetRegularRate(c.rate[l]);
    if (!optimiser.Run()) return false;
    iterations.push_back(static_cast<int>(optimiser.GetValueHistory().size()));
  }
  if (!centred.Restore()) return false;
  std::memcpy(found, t.GetMatrixPointer(), 16 * sizeof(float));
  return true;
}

// The class-built registration of the head moved by a known affine map ends
// alike wherever the pair sits: centred, as stored (242 mm from the origin),
// 1000 and 3000 mm along z, and off-axis; the images keep their geometry.
TEST(TargetCentredWorld, ClassBuiltRegistrationEndsAlikeWhereverThePairSits) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  kvrtest::ExpectAlikeAtEveryPlacement(kvrtest::kAffineHeadMap, [](const kvrtest::PlacedHeadPair& pair,
                                                                   kvrtest::PlacedRun& run) {
    kvrImageDataT<short> target = pair.target, source = pair.source;
    float found[16];
    if (!RegisterFromClasses(target, source, kHeadClassSchedule, found, run.iterations)) return false;
    EXPECT_TRUE(SameGeometryBits(*target.GetImageInfo(), *pair.target.GetImageInfo()));
    EXPECT_TRUE(SameGeometryBits(*source.GetImageInfo(), *pair.source.GetImageInfo()));
    run.error = kvrtest::MeanDistanceOverHead(pair, found);
    return true;
  });
  glbVerboseOutput = saved;
}

// ---------------------------------------------------------------------------
// A single slice in its own frame
// ---------------------------------------------------------------------------

// The frame of a single-slice target: none for a volume, for a slice whose
// axes are the coordinate axes or for a grid with no plane; else a proper
// rotation that takes the slice's x axis to x and its plane to z = 0 (a
// sheared slice's y axis into the x-y plane).
TEST(TargetCentredWorld, TheTurnOfASliceTakesItsAxesToTheCoordinateAxes) {
  struct Case {
    const char* name;
    int dimension, slices;
    float columns[3][3];  // the grid's x, y and z axes in the world (mm per voxel)
    bool turned;
  };
  const float c = std::cos(0.4f), s = std::sin(0.4f);
  const Case cases[] = {
      {"axial slice", 3, 1, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, false},
      {"axial 2-D image", 2, 1, {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 3}}, false},
      {"volume", 3, 4, {{c, 0, s}, {0, 1, 0}, {-s, 0, c}}, false},
      {"tilted slice", 3, 1, {{1, 0, 0}, {0, c, s}, {0, -s, c}}, true},
      {"coronal 2-D image", 2, 1, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}, true},
      {"x axis flipped", 3, 1, {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true},
      {"sheared oblique", 3, 1, {{0.8f, 0.6f, 0}, {0.1f, 0.3f, 0.9f}, {0, 0, 2}}, true},
      {"x and y parallel", 3, 1, {{1, 1, 0}, {2, 2, 0}, {0, 0, 1}}, false},
  };
  for (const Case& k : cases) {
    kvrImageInfo info;
    info.iDimension = k.dimension;
    info.iSize[0] = 9;
    info.iSize[1] = 7;
    info.iSize[2] = k.slices;
    info.iSize[3] = 1;
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) info.fImageToWorldMatrix[r][col] = k.columns[col][r];
      info.fImageToWorldMatrix[r][3] = 10.0f * (r + 1);
    }
    double R[3][3];
    EXPECT_EQ(kvrTargetCentredWorld::ComputeTurn(info, R), k.turned) << k.name;
    if (!k.turned) continue;
    double x[3], y[3], det = 0.0;
    for (int r = 0; r < 3; ++r) {
      x[r] = y[r] = 0.0;
      for (int col = 0; col < 3; ++col) {
        x[r] += R[r][col] * k.columns[0][col];
        y[r] += R[r][col] * k.columns[1][col];
      }
    }
    for (int col = 0; col < 3; ++col)
      det += R[0][col] * (R[1][(col + 1) % 3] * R[2][(col + 2) % 3] - R[1][(col + 2) % 3] * R[2][(col + 1) % 3]);
    EXPECT_NEAR(det, 1.0, 1e-12) << k.name;
    EXPECT_GT(x[0], 0.0) << k.name;
    EXPECT_NEAR(x[1], 0.0, 1e-12) << k.name;
    EXPECT_NEAR(x[2], 0.0, 1e-12) << k.name;
    EXPECT_NEAR(y[2], 0.0, 1e-12) << k.name;
    EXPECT_GT(y[1], 0.0) << k.name;
  }
}

// A start tilted out of the planes (5 degrees about an in-plane line through
// the target's centre, after a 12-degree turn in the plane) between two
// slices in different planes is taken into the planes with its tilt
// dropped: its in-plane part a rotation by 12 degrees, the lengths of the
// plane's axes kept. Before, the projection kept the cosine of the tilt as a
// foreshortening (0.15 mm at the head's edge).
TEST(TargetCentredWorld, AStartTiltedOutOfThePlanesHasItsTiltDropped) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (const char* name : {"coronal_parallel_4mm", "oblique_tilted_3_and_1mm", "axial_tilted_0_006_and_1_4mm"}) {
    SCOPED_TRACE(name);
    const kvrtest::SlicePlane* where = nullptr;
    for (const kvrtest::SlicePlane& p : kvrtest::kSlicePlanesMeeting)
      if (std::string(p.name) == name) where = &p;
    ASSERT_NE(where, nullptr);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    const kvrImageInfo& info = *pair.target.GetImageInfo();
    double centre[3], x[3], n[3];
    for (int r = 0; r < 3; ++r) {
      centre[r] = info.fImageToWorldMatrix[r][3];
      for (int c = 0; c < 2; ++c) centre[r] += info.fImageToWorldMatrix[r][c] * (info.iSize[c] - 1) * 0.5;
      x[r] = info.fImageToWorldMatrix[r][0];
      n[r] = info.fImageToWorldMatrix[r][2];
    }
    double tilt[3][3], turn[3][3];
    kvrtest::PlacedSlicePairs::Rotation(x, 5.0, tilt);
    kvrtest::PlacedSlicePairs::Rotation(n, 12.0, turn);
    float start[16] = {0.0f};
    for (int r = 0; r < 3; ++r) {
      double t = centre[r];
      for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (int k = 0; k < 3; ++k) v += tilt[r][k] * turn[k][c];
        start[4 * r + c] = static_cast<float>(v);
        t -= v * centre[c];
      }
      start[4 * r + 3] = static_cast<float>(t);
    }
    start[15] = 1.0f;
    kvrTransformMatrix transform;
    ASSERT_TRUE(transform.SetTransformFromMatrix(start, nullptr, 1e-7f));
    kvrTargetCentredWorld centred(pair.target, pair.source, transform);
    ASSERT_TRUE(centred.HasSourceFrame());
    const float* m = transform.GetMatrixPointer();
    EXPECT_EQ(m[8], 0.0f);
    EXPECT_EQ(m[9], 0.0f);
    EXPECT_NEAR(std::hypot(m[0], m[4]), 1.0, 1e-5);
    EXPECT_NEAR(std::hypot(m[1], m[5]), 1.0, 1e-5);
    EXPECT_NEAR(m[0] * m[1] + m[4] * m[5], 0.0, 1e-5);
    EXPECT_NEAR(std::fabs(std::atan2(m[4], m[0])) * 57.29577951308232, 12.0, 1e-3);
  }
}

// Two slices whose planes meet at 45 degrees are taken alike about any axis
// and with any turn in their plane (float headers round the angle either
// way by up to 1e-5 degrees: exactly 45 about y with a 20-degree turn in the
// plane was refused, 45 about x was not); 45.01 degrees is beyond the limit
// about every axis.
TEST(TargetCentredWorld, FortyFiveDegreesAboutAnyAxisAreTakenAlike) {
  const double axes[][3] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.3, -0.8, 0}};
  for (const double* axis : axes)
    for (double turn : {0.0, 20.0, 33.0, -71.0})
      for (double degrees : {45.0, 45.01}) {
        SCOPED_TRACE(testing::Message() << degrees << " degrees about (" << axis[0] << ", " << axis[1]
                                        << ", 0), turned " << turn);
        kvrImageInfo target, source;
        for (kvrImageInfo* info : {&target, &source}) {
          info->iDimension = 3;
          info->iSize[0] = 64;
          info->iSize[1] = 80;
          info->iSize[2] = 1;
          info->iSize[3] = 1;
        }
        double Rz[3][3], Rt[3][3];
        const double normal[3] = {0, 0, 1};
        kvrtest::PlacedSlicePairs::Rotation(normal, turn, Rz);
        kvrtest::PlacedSlicePairs::Rotation(axis, degrees, Rt);
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) {
            double turned = 0.0;
            for (int k = 0; k < 3; ++k) turned += Rt[r][k] * Rz[k][c];
            target.fImageToWorldMatrix[r][c] = r == c ? 1.0f : 0.0f;
            source.fImageToWorldMatrix[r][c] = static_cast<float>(turned);
          }
        for (kvrImageInfo* info : {&target, &source}) {
          for (int r = 0; r < 3; ++r) info->fImageToWorldMatrix[r][3] = -30.0f;
          info->UpdateOrientationInfo(3);
        }
        kvrTargetCentredWorld::SlicePlanes planes;
        ASSERT_TRUE(kvrTargetCentredWorld::RelateSlicePlanes(target, source, &planes));
        EXPECT_NEAR(planes.degrees, degrees, 1e-4);
        EXPECT_EQ(kvrTargetCentredWorld::BeyondMaxDegrees(planes.degrees), degrees > 45.0);
      }
}

// A record whose target is a slice lying obliquely 1000 mm away, run as
// kvralign runs it: in the turned worlds the target and the source lie on
// the plane z = 0 exactly and the target's samples all find the source; a
// metric's level rebuilds the working target on its sampling grid. After
// the restore, every image that kept its grid has its geometry back to the
// last bit and the rebuilt one lies where it was made, in the world.
TEST(TargetCentredWorld, ATurnedRecordGivesEveryImageBack) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_STREQ(kvrtest::kSlicePlanes[8].name, "oblique_1000mm_away");
  ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanes[8], pair));
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  kvrRegistrationStruct& r = *reg;
  r.imageTest = pair.target;
  r.imageRef = pair.source;
  r.imageTest.CloneTo(r.pImageTestCopy);
  r.imageRef.CloneTo(r.pImageRefCopy);
  r.imageRef.CloneTo(r.pImageRefWork);
  auto* matrix = new kvrTransformMatrix();
  matrix->SetImage(&r.imageTest, &r.imageRef);
  matrix->SetTransformIdentity();
  r.pTransform = matrix;
  std::vector<std::pair<kvrImageDataT<short>*, kvrImageInfo>> before;
  for (kvrImageDataT<short>* image : {&r.imageTest, &r.imageRef, r.pImageTestCopy, r.pImageRefCopy, r.pImageRefWork})
    before.emplace_back(image, *image->GetImageInfo());
  const kvrImageInfo pristine = *r.imageTest.GetImageInfo();
  float rebuiltAxes[3][3];
  {
    kvrTargetCentredWorld centred(r);
    ASSERT_TRUE(centred.IsTurned());
    for (kvrImageDataT<short>* image : {&r.imageTest, &r.imageRef}) {
      const auto& g = image->GetImageInfo()->fImageToWorldMatrix;
      EXPECT_EQ(g[2][0], 0.0f);
      EXPECT_EQ(g[2][1], 0.0f);
      EXPECT_EQ(g[2][3], 0.0f);
    }
    kvrImageModelingLinearT<short, float> modelTarget, modelSource;
    kvrMetricMIMatrix metric;
    metric.SetDimension(3);
    ASSERT_TRUE(metric.SetImage(&r.imageTest, &r.imageRef));
    ASSERT_TRUE(metric.SetImageModelingType(&modelTarget, &modelSource));
    ASSERT_TRUE(metric.SetTransform(r.pTransform));
    ASSERT_TRUE(metric.SetSamplingPhysical(2.0f, 2.0f, 1.0f, 1.0f));
    long double value = 0;
    const int samples = metric.GetValue(value);
    // Every sample of the 2 mm grid of the slice (111 x 129) maps onto the
    // source's slice: none falls beside it.
    EXPECT_EQ(samples, 111 * 129);
    ASSERT_NE(r.imageTest.GetImageSize()[0], pristine.iSize[0]);
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) rebuiltAxes[row][col] = r.imageTest.GetImageInfo()->fImageToWorldMatrix[row][col];
    EXPECT_TRUE(centred.Restore());
  }
  for (const auto& b : before) {
    if (b.first == &r.imageTest) continue;
    EXPECT_TRUE(SameGeometryBits(*b.first->GetImageInfo(), b.second)) << b.first->GetImageInfo()->GetPrintString();
  }
  // The rebuilt target: voxel 0 where the target's voxel 0 is, its axes the
  // target's at 2 mm (a grid left in the turned worlds lies 1000 mm away).
  float voxel0[4] = {0, 0, 0, 0}, want[4] = {0, 0, 0, 0};
  r.imageTest.ImageToWorld(voxel0);
  pair.target.ImageToWorld(want);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(voxel0[i], want[i], 2e-3) << i;
  const auto& g = r.imageTest.GetImageInfo()->fImageToWorldMatrix;
  const auto& p = pristine.fImageToWorldMatrix;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 2; ++col) EXPECT_NEAR(g[row][col], 2.0f * p[row][col], 1e-5) << row << col;
  EXPECT_NE(rebuiltAxes[0][1], g[0][1]);
  glbVerboseOutput = saved;
}

// docs/library.md's recipe for slices ("A slice pair from the classes"), as
// the docs show it between the two marks below (the test
// TargetCentredWorld.DocsSliceRecipeIsTheOneTested holds the two in step):
// the README's 2-D levels (-MI 3 2 32, -pre 3), without smoothing.
bool RegisterSlicesAsTheDocsShow(kvrImageDataT<short>& target, kvrImageDataT<short>& source, float* found) {
  const int levels = 5;
  const float s[5] = {4.0f, 4.0f, 2.0f, 1.2f, 0.75f};
  const float length[5] = {0.12f, 8.33f, 2.5f, 1.5f, 0.3f};
  const float rate[5] = {1, 1, 1, 2, 2};
  const int most[5] = {20, -150, 100, 50, 50};
  // docs/library.md slice recipe: from here
  kvrImagePairRelation relation(target, source);  // decided on the images as read
  if (!relation.Check()) return false;  // kinds that cannot meet
  relation.TakeStartFromPixelOrder();  // the start is this program's: beside a picture, in pixel order
  kvrTransformMatrix t;
  t.SetImage(&target, &source);
  t.SetTransformIdentity();
  kvrTargetCentredWorld centred(target, source, t, relation);  // each slice in its own frame
  if (!centred.IsActive() || !centred.AlignCentres(3)) return false;  // -pre 3, in the frames
  kvrTransformMatrix steps = t;  // once, from the first level's length
  steps.InitialGradientDifferentialStep(target.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f, length[0]);
  kvrImageModelingLinearT<short, float> modelTarget, modelSource;
  kvrMetricMIMatrix metric;  // no SetDimension: SetImage takes the images' dimension
  metric.SetPDFType(kvr::PDFType_ParzenWindow_BSplineReference);
  metric.SetMIType(kvr::MIType_NormalizedMutualInformation);
  metric.SetNumberOfHistogramBins(32);
  kvrOptimizerGradientConjugate optimiser;
  for (int l = 0; l < levels; ++l) {
    kvrImageDataT<short> levelTarget = target;  // the metric resamples and crops it in place
    modelTarget.SetImage(&levelTarget);
    modelSource.SetImage(&source);
    if (!metric.SetImage(&levelTarget, &source) || !metric.SetImageModelingType(&modelTarget, &modelSource) ||
        !metric.SetTransform(&t) || !metric.SetSamplingPhysical(s[l], s[l], 1.0f, 1.0f))
      return false;
    optimiser.SetMetric(&metric);
    optimiser.SetTransform(&t);
    optimiser.SetTransformDifferential(&steps);
    optimiser.SetMaxStep(most[l]);
    optimiser.SetSearchLength(length[l]);
    optimiser.SetSearchOptimalAlongGradient(1);
    optimiser.SetRegularRate(rate[l]);
    if (!optimiser.Run()) return false;
  }
  if (!centred.Restore()) return false;  // t in world coordinates: the target's plane onto the source's
  // docs/library.md slice recipe: to here
  std::memcpy(found, t.GetMatrixPointer(), 16 * sizeof(float));
  return true;
}

// The recipe docs/library.md shows for slices is the code of
// RegisterSlicesAsTheDocsShow, line for line (indentation aside).
TEST(TargetCentredWorld, DocsSliceRecipeIsTheOneTested) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto trimmed = [](const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : line.substr(first);
  };
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::vector<std::string> tested;
  bool inside = false;
  for (const std::string& line : lines(read(std::string(KVR_SOURCE_DIR) + "/tests/registration/kvrTargetCentredWorld_test.cpp"))) {
    if (line.find("// docs/library.md slice recipe: from here") != std::string::npos) {
      inside = true;
      continue;
    }
    if (line.find("// docs/library.md slice recipe: to here") != std::string::npos) break;
    if (inside && !trimmed(line).empty()) tested.push_back(trimmed(line));
  }
  // The docs: the indented block after the line naming this test.
  std::vector<std::string> shown;
  bool after = false, started = false;
  for (const std::string& line : lines(read(std::string(KVR_SOURCE_DIR) + "/docs/library.md"))) {
    if (!after) {
      after = line.find("TargetCentredWorld.DocsSliceRecipeIsTheOneTested") != std::string::npos;
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      started = true;
      shown.push_back(trimmed(line));
    } else if (started && !line.empty()) {
      break;
    }
  }
  ASSERT_FALSE(tested.empty());
  EXPECT_EQ(shown, tested);
}

// The class-built registration of the slices (the matrix path of "A
// registration built from the classes", the README's 2-D levels without
// smoothing, started by the intensity centres) ends alike in every plane.
bool RegisterPlacedSlicesFromClasses(const kvrtest::PlacedSlicePair& pair, float* found) {
  kvrImageDataT<short> target = pair.target, source = pair.source;
  if (!RegisterSlicesAsTheDocsShow(target, source, found)) return false;
  EXPECT_TRUE(SameGeometryBits(*target.GetImageInfo(), *pair.target.GetImageInfo()));
  EXPECT_TRUE(SameGeometryBits(*source.GetImageInfo(), *pair.source.GetImageInfo()));
  EXPECT_TRUE(SamePixels(target, pair.target));
  EXPECT_TRUE(SamePixels(source, pair.source));
  return true;
}

// The slice tables' rows, a part (of kvrtest::kSlicePlaneShards) a test.
class TargetCentredWorldSliceRows : public ::testing::TestWithParam<int> {
 protected:
  // This part of the table's rows, registered from the classes, quietly.
  static void ExpectAlike(const kvrtest::SlicePlane* planes, int count) {
    const int saved = glbVerboseOutput;
    glbVerboseOutput = 0;
    kvrtest::ExpectAlikeInEveryPlane("class-built", RegisterPlacedSlicesFromClasses, planes, count, GetParam(),
                                     kvrtest::kSlicePlaneShards);
    glbVerboseOutput = saved;
  }
};
INSTANTIATE_TEST_SUITE_P(Parts, TargetCentredWorldSliceRows, ::testing::Range(0, kvrtest::kSlicePlaneShards));

TEST_P(TargetCentredWorldSliceRows, ClassBuiltSliceRegistrationEndsAlikeInEveryPlane) {
  ExpectAlike(kvrtest::kSlicePlanes, kvrtest::kNumSlicePlanes);
}

// Two slices however their planes meet (parallel 0.8 to 40 mm apart, tilted
// 3 degrees, a plain 2-D image in either role beside a coronal slice on its
// side) register between their planes from the classes too.
TEST_P(TargetCentredWorldSliceRows, ClassBuiltSlicesHoweverTheirPlanesMeet) {
  ExpectAlike(kvrtest::kSlicePlanesMeeting, kvrtest::kNumSlicePlanesMeeting);
}

// The docs' recipe registers a picture made in a slice's pixel order beside
// that slice, in either role, whatever the slice's orientation and storage
// (before: the start's centre alignment made in the world left a picture
// beside a sagittal slice about 308 mm off, and Run() failed).
TEST_P(TargetCentredWorldSliceRows, ClassBuiltPicturesBesideSlices) {
  ExpectAlike(kvrtest::kPicturesBesideSlices, kvrtest::kNumPicturesBesideSlices);
}

// The picture beside a slice turned in its plane or mirrored, in every
// orientation and either role, from the classes.
TEST_P(TargetCentredWorldSliceRows, PicturesBesideTurnedSlices) {
  ExpectAlike(kvrtest::kPicturesBesideTurnedSlices, kvrtest::kNumPicturesBesideTurnedSlices);
}

// A picture in a slice's pixel order beside the slice turned 0 to 270
// degrees in its plane or mirrored, in every orientation and either role:
// the identity start, for a matrix and an affine, taken from the pixel order
// by the relation's call (TakeStartFromPixelOrder) is given back as the map
// of each pixel onto the same pixel; without the call it is the map it is,
// the world's identity (an axial slice keeps it exactly), whatever its
// value (before, an identity start was read against the pixel order and one
// 2e-6 radians off it literally). A colour picture or a profile beside a
// slice leaves the object inactive, after a line that names it.
TEST(TargetCentredWorld, PicturesStartInPixelOrder) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (int k = 0; k < kvrtest::kNumPicturesBesideTurnedSlices; ++k) {
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideTurnedSlices[k], pair));
    SCOPED_TRACE(pair.where->name);
    // An axial slice turned or mirrored in its plane: the world's identity
    // keeps the plane, and is kept (the picture mirrored against the slice's
    // pixels where the slice is stored along -x or -y).
    const bool axial = std::string(pair.where->name).find("axial") != std::string::npos;
    for (bool affine : {false, true})
      for (bool fromPixelOrder : {true, false}) {
        kvrImageDataT<short> target = pair.target, source = pair.source;
        kvrTransformMatrix matrix;
        kvrTransformAffine general;
        kvrTransformAffine& t = affine ? general : matrix;
        t.SetImage(&target, &source);
        t.SetTransformIdentity();
        kvrImagePairRelation relation(target, source);
        ASSERT_TRUE(relation.InPixelOrder());
        relation.TakeStartFromPixelOrder(fromPixelOrder);
        {
          std::unique_ptr<kvrTargetCentredWorld> centred(
              affine ? new kvrTargetCentredWorld(target, source, general, relation)
                     : new kvrTargetCentredWorld(target, source, matrix, relation));
          ASSERT_TRUE(centred->IsActive());
          ASSERT_TRUE(centred->Restore());
        }
        const float* m = t.GetMatrixPointer();
        if (fromPixelOrder) {
          EXPECT_LT(kvrtest::OffPixelOrder(pair.target, pair.source, m), 2e-3) << (affine ? "affine" : "matrix");
        } else if (axial) {
          // Its linear part: no turn or mirror of the pixel order added.
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
              EXPECT_NEAR(m[4 * r + c], r == c ? 1.0f : 0.0f, 1e-3f) << (affine ? "affine " : "matrix ") << r << c;
        }
      }
    // A class caller's start is the map it is: the known map, the same with
    // its third column a third long (a map between a 3 mm slice and a 1 mm
    // picture) and the known map mirrored in the source's plane are given
    // back as they were given (before, a mirrored one was read against the
    // pixel order, and one that turned the normal over or was not of unit
    // length along it was refused).
    for (bool affine : {false, true})
      for (kvrtest::StartForm form :
           {kvrtest::StartForm::kKnownMap, kvrtest::StartForm::kConverted, kvrtest::StartForm::kMirrored}) {
        SCOPED_TRACE(std::string(affine ? "affine, " : "matrix, ") + kvrtest::StartFormName(form));
        kvrImageDataT<short> target = pair.target, source = pair.source;
        kvrTransformMatrix matrix;
        kvrTransformAffine general;
        kvrTransformAffine& t = affine ? general : matrix;
        t.SetImage(&target, &source);
        double start[4][4];
        kvrtest::StartOf(pair, form, start);
        float given[16];
        for (int i = 0; i < 16; ++i) given[i] = static_cast<float>(start[i / 4][i % 4]);
        ASSERT_TRUE(t.SetTransformFromMatrix(given, nullptr, 1e-7f));
        const kvrImagePairRelation relation(target, source);
        bool restored = false;
        {
          std::unique_ptr<kvrTargetCentredWorld> centred(
              affine ? new kvrTargetCentredWorld(target, source, general, relation)
                     : new kvrTargetCentredWorld(target, source, matrix, relation));
          ASSERT_TRUE(centred->IsActive());
          testing::internal::CaptureStderr();
          restored = centred->Restore();
          const std::string err = testing::internal::GetCapturedStderr();
          EXPECT_TRUE(restored) << err;
        }
        EXPECT_LT(kvrtest::MapsApart(pair.target, t.GetMatrixPointer(), start), 0.02);
      }
  }
  // 3 x N x M on the world's axes beside the slice, and a line of pixels.
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideSlices[4], pair));
  static const int kColour[4] = {3, 221, 257, 1}, kLine[4] = {1, 221, 1, 1};
  for (const int* size : {kColour, kLine}) {
    const bool colour = size[0] == 3;
    SCOPED_TRACE(colour ? "a colour picture" : "a profile");
    kvrImageInfo info;
    info.iDimension = colour ? 3 : 2;
    for (int a = 0; a < 4; ++a) {
      info.iSize[a] = size[a];
      info.fSpacing[a] = 1.0f;
    }
    info.UpdateOrientationInfo(1);
    kvrImageDataT<short> odd;
    odd.NewImage(info.iDimension, info.iSize, info.fSpacing, &info);
    for (std::int64_t i = 0; i < odd.GetNumberOfPixels(); ++i) odd.GetImageData()[i] = static_cast<short>(i % 97);
    for (bool asTarget : {false, true}) {
      kvrImageDataT<short> slice = pair.target, other = odd;
      kvrTransformMatrix t;
      t.SetTransformIdentity();
      testing::internal::CaptureStderr();
      const bool active = asTarget ? kvrTargetCentredWorld(other, slice, t).IsActive()
                                   : kvrTargetCentredWorld(slice, other, t).IsActive();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(active);
      EXPECT_NE(err.find(colour ? "a colour picture (3 values a pixel" : "is a profile (one line of 221 pixels)"),
                std::string::npos)
          << err;
    }
  }
  glbVerboseOutput = saved;
}

// A centre alignment made once the frames are made: AlignCentres aligns in
// the frames, the start still taking the target's plane onto the source's.
// The transformation's own SetTransformAlignByCentre (made before the object
// and again after it, as a caller may guess) either keeps the plane or is
// refused by Restore, as is a start set after the object that takes the
// target's plane off the source's: never success with the plane moved
// (before: success, the target's plane 57 mm off); the images are given
// back all the same.
TEST(TargetCentredWorld, CentresAlignedOnceTheFramesAreMade) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  // A picture beside a sagittal slice, two slices tilted 3 degrees and 1 mm
  // apart, and two axial slices in one plane (the README pair's layout: no
  // turn, no frame of the source's own).
  for (const kvrtest::SlicePlane* where :
       {&kvrtest::kPicturesBesideSlices[6], &kvrtest::kSlicePlanesMeeting[10], &kvrtest::kSlicePlanesMeeting[13]}) {
    SCOPED_TRACE(where->name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    const bool onePlane = std::string(where->name) == "axial_one_plane";
    enum How { kAlignCentres, kOwnAlignment, kStartOffThePlane, kStartTilted };
    for (const How how : {kAlignCentres, kOwnAlignment, kStartOffThePlane, kStartTilted}) {
      SCOPED_TRACE(how);
      kvrImageDataT<short> target = pair.target, source = pair.source;
      kvrTransformMatrix t;
      t.SetImage(&target, &source);
      t.SetTransformIdentity();
      if (how == kOwnAlignment) {
        ASSERT_TRUE(t.SetTransformAlignByCentre(3));
      }
      bool restored = false;
      std::string err;
      {
        kvrTargetCentredWorld centred(target, source, t);
        ASSERT_TRUE(centred.IsActive());
        ASSERT_EQ(centred.HasSourceFrame(), !onePlane);
        if (how == kAlignCentres) {
          ASSERT_TRUE(centred.AlignCentres(3));
          EXPECT_FALSE(centred.AlignCentres(4));
        } else if (how == kOwnAlignment) {
          ASSERT_TRUE(t.SetTransformAlignByCentre(3));
        } else {
          // Moved 5 mm along the target's normal, or tilted 2 degrees about
          // the first axis through the target's centre (the origin of the
          // frames).
          float m[16];
          std::memcpy(m, t.GetMatrixPointer(), sizeof(m));
          if (how == kStartOffThePlane) {
            m[11] += 5.0f;
          } else {
            // Only the tilt: the plane's image through the frames' origin,
            // rising along its second axis (no step along the normal, no
            // scale along it).
            m[9] += std::tan(2.0f * 3.14159265f / 180.0f);
          }
          ASSERT_TRUE(t.SetTransformFromMatrix(m, t.GetCenter(), 1e-7f));
        }
        testing::internal::CaptureStderr();
        restored = centred.Restore();
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(centred.LostThePlane(), !restored);
      }
      EXPECT_EQ(err.find("error: the transformation no longer takes the plane") != std::string::npos, !restored)
          << err;
      EXPECT_TRUE(SameGeometryBits(*target.GetImageInfo(), *pair.target.GetImageInfo()));
      EXPECT_TRUE(SameGeometryBits(*source.GetImageInfo(), *pair.source.GetImageInfo()));
      if (how == kStartOffThePlane || how == kStartTilted) {
        EXPECT_FALSE(restored);
      }
      if (how == kAlignCentres) {
        EXPECT_TRUE(restored);
      }
      if (!restored) continue;
      if (how == kAlignCentres) {
        // The target's intensity centre onto the source's, in the planes.
        float centres[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
        kvrImageDataT<short>* images[2] = {&target, &source};
        for (int k = 0; k < 2; ++k) {
          images[k]->ComputeGreyCentre(true);
          images[k]->GetGreyCentre(centres[k][0], centres[k][1], centres[k][2], centres[k][3]);
          centres[k][2] = centres[k][3] = 0.0f;
          images[k]->ImageToWorld(centres[k]);
        }
        float onto[4] = {0, 0, 0, 0};
        t.TransformWorldToWorld(centres[0], onto);
        double apart = 0.0;
        for (int r = 0; r < 3; ++r) apart += (onto[r] - centres[1][r]) * (onto[r] - centres[1][r]);
        EXPECT_LT(std::sqrt(apart), 0.05) << "the centres are " << std::sqrt(apart) << " mm apart";
      }
      // The target's centre lands on the source's plane, its intensity
      // centre near the source's.
      const int* n = pair.target.GetImageSize();
      float c[4] = {(n[0] - 1) / 2.0f, (n[1] - 1) / 2.0f, 0.0f, 0.0f};
      pair.target.ImageToWorld(c);
      float mapped[4] = {0, 0, 0, 0};
      t.TransformWorldToWorld(c, mapped);
      float onSource[4] = {mapped[0], mapped[1], mapped[2], 0.0f};
      pair.source.WorldToImage(onSource);
      EXPECT_NEAR(onSource[2], 0.0f, 1e-3f);
      EXPECT_LT(kvrtest::MeanDistanceOverSlice(pair, t.GetMatrixPointer()), 15.0);
    }
  }
  glbVerboseOutput = saved;
}

}  // namespace

// Slices stored with their single voxel along x or y (as cut across a
// volume) are laid flat for the run: each image of the record holds its
// single voxel along z, its pixels read in the same order (voxel (i, j, 0)
// is the file's (0, i, j) or (i, 0, j)), and every sample of the target maps
// onto the source's slice. Afterwards every image is back on its grid as
// stored, geometry to the last bit, every pixel where it was. With an
// affine, a pair in a world plane z = constant is only laid flat: the world
// and the transformation are left as they are.
TEST(TargetCentredWorld, SlicesOnTheirSideAreLaidFlatForTheRun) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  struct Case {
    int plane;
    bool affine, turned;
  };
  const Case cases[] = {{9, false, true}, {10, true, true}, {11, false, false}, {11, true, false}};
  for (const Case& k : cases) {
    const kvrtest::SlicePlane& where = kvrtest::kSlicePlanes[k.plane];
    SCOPED_TRACE(std::string(where.name) + (k.affine ? ", affine" : ", matrix"));
    ASSERT_NE(where.singleVoxelAxis, 2);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(where, pair));
    std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
    kvrRegistrationStruct& r = *reg;
    r.imageTest = pair.target;
    r.imageRef = pair.source;
    r.imageTestMask = pair.aligned;  // any image on its side, read as a mask
    r.imageTest.CloneTo(r.pImageTestCopy);
    r.imageRef.CloneTo(r.pImageRefCopy);
    kvrTransformAffine* t = k.affine ? new kvrTransformAffine() : new kvrTransformMatrix();
    t->SetImage(&r.imageTest, &r.imageRef);
    t->SetTransformIdentity();
    r.pTransform = t;
    float start[16];
    std::memcpy(start, t->GetMatrixPointer(), sizeof(start));
    const std::vector<std::pair<kvrImageDataT<short>*, const kvrImageDataT<short>*>> images = {
        {&r.imageTest, &pair.target}, {&r.imageRef, &pair.source}, {&r.imageTestMask, &pair.aligned},
        {r.pImageTestCopy, &pair.target}, {r.pImageRefCopy, &pair.source}};
    {
      kvrTargetCentredWorld centred(r);
      ASSERT_TRUE(centred.IsActive());
      EXPECT_EQ(centred.IsTurned(), k.turned);
      for (const auto& image : images) {
        const int* file = image.second->GetImageSize();
        const int* laid = image.first->GetImageSize();
        const int along = where.singleVoxelAxis;
        EXPECT_EQ(laid[0], file[along == 0 ? 1 : 0]);
        EXPECT_EQ(laid[1], file[2]);
        EXPECT_EQ(laid[2], 1);
        for (int j = 0; j < laid[1]; j += 7)
          for (int i = 0; i < laid[0]; i += 5)
            ASSERT_EQ(image.first->GetPixelGreyscale(i, j, 0),
                      along == 0 ? image.second->GetPixelGreyscale(0, i, j) : image.second->GetPixelGreyscale(i, 0, j));
      }
      kvrImageModelingLinearT<short, float> modelTarget, modelSource;
      kvrMetricMIMatrix metric;
      metric.SetDimension(3);
      kvrImageDataT<short> levelTarget = r.imageTest;
      ASSERT_TRUE(metric.SetImage(&levelTarget, &r.imageRef));
      ASSERT_TRUE(metric.SetImageModelingType(&modelTarget, &modelSource));
      ASSERT_TRUE(metric.SetTransform(r.pTransform));
      ASSERT_TRUE(metric.SetSamplingPhysical(2.0f, 2.0f, 1.0f, 1.0f));
      long double value = 0;
      EXPECT_EQ(metric.GetValue(value), 111 * 129);
      EXPECT_TRUE(centred.Restore());
    }
    for (const auto& image : images) {
      EXPECT_TRUE(SameGeometryBits(*image.first->GetImageInfo(), *image.second->GetImageInfo()));
      EXPECT_TRUE(SamePixels(*image.first, *image.second));
    }
    EXPECT_EQ(std::memcmp(start, t->GetMatrixPointer(), sizeof(start)), 0);
  }
  // A profile (its single voxel along two axes) is no slice on its side: it
  // stays as it is.
  kvrtest::PlacedSlicePair coronal;
  ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanes[4], coronal));
  const int profiles[][3] = {{1, 1, 9}, {9, 1, 1}, {1, 9, 1}};
  for (const int* n : profiles) {
    kvrImageInfo info = *coronal.target.GetImageInfo();
    info.iDimension = 3;
    for (int a = 0; a < 3; ++a) info.iSize[a] = n[a];
    info.iSize[3] = 1;
    SCOPED_TRACE(std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]));
    EXPECT_FALSE(kvrTargetCentredWorld::LiesOnItsSide(info));
    EXPECT_TRUE(SameGeometryBits(kvrTargetCentredWorld::LaidFlat(info), info));
  }
  glbVerboseOutput = saved;
}

// An affine's rotation centre goes into the frame with the images: turned
// with the slice as well as moved, it stays the point of the target it was
// (here the target's voxel 0, on the slice's plane) and lies on the plane
// z = 0; afterwards the transformation is given back about it.
TEST(TargetCentredWorld, AnAffinesCentreGoesIntoTheFrameWithTheSlice) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (const int plane : {3, 7}) {  // tilted 25 degrees, oblique
    SCOPED_TRACE(kvrtest::kSlicePlanes[plane].name);
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanes[plane], pair));
    kvrTransformAffine t;
    t.SetImage(&pair.target, &pair.source);
    t.SetTransformIdentity();
    float corner[4] = {0, 0, 0, 0};
    pair.target.ImageToWorld(corner);
    t.SetCenter(corner);
    {
      kvrTargetCentredWorld centred(pair.target, pair.source, t);
      ASSERT_TRUE(centred.IsTurned());
      float moved[4] = {0, 0, 0, 0};
      pair.target.ImageToWorld(moved);
      const float* c = t.GetCenter();
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], moved[i], 1e-3) << i;
      EXPECT_NEAR(c[2], 0.0f, 1e-3);
      EXPECT_TRUE(centred.Restore());
    }
    const float* c = t.GetCenter();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i], corner[i]) << i;
  }
  glbVerboseOutput = saved;
}

// The docs' recipe up to its levels (the relation decided on the files as
// read, checked, the identity start read in pixel order, the frames made and
// restored) on the pictures of every header beside every slice layout, as
// the front ends take them: the source resampled through the start onto the
// target's grid is what the same picture with an identity header gives.
class TargetCentredWorldPictureHeaders : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Layouts, TargetCentredWorldPictureHeaders, ::testing::Range(0, kvrtest::kNumPictureLayouts));

TEST_P(TargetCentredWorldPictureHeaders, StartWhereTheIdentityHeaderStarts) {
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  kvrtest::ScratchDir dir;
  const auto run = [](const std::string& targetPath, const std::string& sourcePath, const std::string& out) {
    kvrImageDataT<short> target, source;
    if (!kvr::OpenImageSafe(&target, targetPath) || !kvr::OpenImageSafe(&source, sourcePath))
      return std::make_pair(255, std::string("unreadable"));
    testing::internal::CaptureStderr();
    kvrImagePairRelation relation(target, source);
    const bool checked = relation.Check();
    kvrTransformMatrix t;
    t.SetImage(&target, &source);
    t.SetTransformIdentity();
    relation.TakeStartFromPixelOrder();
    bool restored = false;
    if (checked) {
      kvrTargetCentredWorld centred(target, source, t, relation);
      restored = centred.Restore();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (!checked || !restored) return std::make_pair(1, err);
    // The source through the start, sampled on the target's grid.
    kvrImageDataT<short> written = target;
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&source);
    const float* m = t.GetMatrixPointer();
    const int* n = target.GetImageSize();
    const int* ns = source.GetImageSize();
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        float w[4] = {float(x), float(y), 0.0f, 0.0f}, p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        target.ImageToWorld(w);
        for (int r = 0; r < 3; ++r) p[r] = m[4 * r] * w[0] + m[4 * r + 1] * w[1] + m[4 * r + 2] * w[2] + m[4 * r + 3];
        source.WorldToImage(p);
        const bool inside = p[0] >= 0 && p[1] >= 0 && p[0] <= ns[0] - 1 && p[1] <= ns[1] - 1;
        written.GetImageData()[x + static_cast<std::int64_t>(n[0]) * y] =
            inside ? static_cast<short>(std::lround(model.GetPixelFloatValueWithCheck(p[0], p[1], 0.0f, 0.0f))) : 0;
      }
    if (!kvr::SaveImage(&written, KVR_TYPE_SHORT, out + ".nii.gz")) return std::make_pair(1, err + "unwritten");
    return std::make_pair(0, err);
  };
  kvrtest::ExpectPicturesHoweverWritten(run, kvrtest::kPictureLayouts[GetParam()], dir.path(), false);
  glbVerboseOutput = saved;
}
