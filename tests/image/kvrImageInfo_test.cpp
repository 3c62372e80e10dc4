/*
 * Tests kvrImageInfo with GoogleTest; the record holds dimension, size, spacing, a voxel-centre
 * origin, a quaternion with offsets, a rotation matrix, and forward and inverse grid-to-world
 * matrices. A parameterised fixture builds each expected placement in double precision. It then
 * checks that UpdateOrientationInfo rebuilds the rest of the record from the part the chosen
 * method reads: -2 reads the quaternion, 3 the matrix, 2 the rotation and centre origin, and 1
 * spacing alone. Plain tests cover index and grid arithmetic, neighbourhood offset lists, region
 * and spacing changes, comparisons and copies, the quaternion text block, the data-type table and
 * printed summaries. Many cases start from Make3D, which applies method 1 before any field
 * changes.
 */
#include "kvrImageInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>

#include "kvrDecimalCommaLocale.h"
#include "kvrUtil.h"

namespace {

// Rotation matrix of angle theta (radians) about the unit axis k (Rodrigues),
// computed independently of the quaternion code under test.
void AxisAngleMatrix(const double k[3], double theta, double R[3][3]) {
  // Builds R = cI + sK + (1-c)kk^T, where K is the cross-product matrix of k; k must be unit
  // length, which SetUp ensures. For k = z and theta = pi/2 the top-left block becomes
  // [[0,-1],[1,0]], turning x into y.
  const double c = std::cos(theta), s = std::sin(theta), v = 1 - c;
  const double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R[i][j] = (i == j ? c : 0) + s * K[i][j] + v * k[i] * k[j];
}

// One test placement: a proper rotation plus a handedness sign, per-axis spacing, grid size and
// the world position of voxel 0. qfac is +1 or -1 and multiplies only the third column, so -1
// gives a left-handed grid.
struct Placement {
  const char* name;
  double axis[3];  // need not be normalised
  double theta;    // radians, in [0, pi)
  float qfac;
  float spacing[3];
  int size[3];
  float offset[3];  // world position of voxel 0
};

// The cases span identity, a single-axis turn, larger oblique turns on anisotropic grids and two
// flipped grids. Keeping theta below pi keeps cos(theta/2) positive, so the three stored vector
// components fix the quaternion.
const Placement kPlacements[] = {
    {"identity", {1, 0, 0}, 0.0, 1, {1, 1, 1}, {5, 5, 5}, {0, 0, 0}},
    {"aboutZ", {0, 0, 1}, 0.7, 1, {2, 3, 4}, {11, 12, 13}, {-10, 20, 5}},
    {"oblique", {1, 2, 3}, 1.9, 1, {0.9375f, 0.9375f, 1.5f}, {256, 256, 40}, {-120, 100.5f, -33}},
    {"flippedZ", {0.3, -1, 0.2}, 2.5, -1, {1.2f, 0.8f, 3}, {64, 80, 7}, {90, -126, -72}},
    {"flippedEven", {0, 1, 0}, 0.25, -1, {1, 1, 1}, {10, 1, 2}, {1, 2, 3}},
};

// For each parameter, SetUp computes the rotation R, the quaternion vector part q, the expected
// 3x4 grid-to-world matrix M and the world position of the grid centre before the test body runs.
// The Expect helpers compare a record against these values.
class OrientationRoundTrip : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    const Placement& p = GetParam();
    double n = std::sqrt(p.axis[0] * p.axis[0] + p.axis[1] * p.axis[1] + p.axis[2] * p.axis[2]);
    // Dividing by the norm turns axis {1,2,3} into a unit vector; a zero axis would divide by
    // zero, and no case has one.
    for (int i = 0; i < 3; ++i) k[i] = p.axis[i] / n;
    AxisAngleMatrix(k, p.theta, R);
    // A turn of theta about k has quaternion vector part sin(theta/2)k; for "identity" all three
    // components are 0.
    q[0] = std::sin(p.theta / 2) * k[0];
    q[1] = std::sin(p.theta / 2) * k[1];
    q[2] = std::sin(p.theta / 2) * k[2];
    // Expected grid-to-world matrix: columns R * spacing, the z column flipped
    // by qfac, translation the voxel-0 offset.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) M[i][j] = R[i][j] * p.spacing[j] * (j == 2 ? p.qfac : 1.0);
      M[i][3] = p.offset[i];
    }
    // The centre is index (size-1)/2 mapped through M. For "identity", size 5 gives index 2 on
    // each axis, and with unit spacing and zero offset the centre is (2,2,2).
    for (int i = 0; i < 3; ++i) {
      centreWorld[i] = M[i][3];
      for (int j = 0; j < 3; ++j) centreWorld[i] += M[i][j] * (p.size[j] - 1) / 2.0;
    }
  }

  // Sets only dimension, spacing and size, so each test supplies just the orientation part that
  // the method under test reads.
  void Fill(kvrImageInfo& info) const {
    const Placement& p = GetParam();
    info.iDimension = 3;
    for (int i = 0; i < 3; ++i) {
      info.fSpacing[i] = p.spacing[i];
      info.iSize[i] = p.size[i];
    }
  }

  // Tolerance relative to the magnitude of the translation.
  static double Tol(double v) { return 2e-5 * (1 + std::fabs(v)); }

  // Compares all twelve upper entries with M, each within a tolerance scaled to its own magnitude.
  void ExpectMatrix(const kvrImageInfo& info) const {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(info.fImageToWorldMatrix[i][j], M[i][j], Tol(M[i][j])) << i << "," << j;
    // The bottom row must be exactly 0,0,0,1, not merely close.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(info.fImageToWorldMatrix[3][j], j == 3 ? 1.0f : 0.0f);
  }
  void ExpectCentreOrigin(const kvrImageInfo& info) const {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(info.fOrigin[i], centreWorld[i], Tol(centreWorld[i])) << i;
  }
  // Multiplies the stored world-to-image matrix by the grid-to-world matrix in full 4x4 form. The
  // product must be the identity to within 1e-4, which also checks the inverse's translation
  // column.
  void ExpectInverse(const kvrImageInfo& info) const {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int m = 0; m < 4; ++m) s += info.fWorldToImageMatrix[i][m] * info.fImageToWorldMatrix[m][j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-4) << i << "," << j;
      }
  }
  // The stored rotation carries the qfac sign in its third column, as M does, so it is a
  // reflection when qfac is -1.
  void ExpectRotation(const kvrImageInfo& info) const {
    const Placement& p = GetParam();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(info.fOrientationRotation[i][j], R[i][j] * (j == 2 ? p.qfac : 1.0), 1e-5) << i << "," << j;
  }
  // qfac is a sign and must match exactly. The vector part and the three offsets must match within
  // tolerance, and the offsets are expected to equal voxel 0's world position.
  void ExpectQuatern(const kvrImageInfo& info) const {
    const Placement& p = GetParam();
    EXPECT_EQ(info.fQf, p.qfac);
    EXPECT_NEAR(info.fQb, q[0], 1e-5);
    EXPECT_NEAR(info.fQc, q[1], 1e-5);
    EXPECT_NEAR(info.fQd, q[2], 1e-5);
    EXPECT_NEAR(info.fQx, p.offset[0], Tol(p.offset[0]));
    EXPECT_NEAR(info.fQy, p.offset[1], Tol(p.offset[1]));
    EXPECT_NEAR(info.fQz, p.offset[2], Tol(p.offset[2]));
  }

  double k[3], R[3][3], q[3], M[3][4], centreWorld[3];
};

// Method -2 reads the quaternion and offsets and must produce the matrix, rotation, centre origin
// and inverse. Record b then gets only that matrix, and method 3 must recover the same quaternion,
// so both directions agree for every placement, including the flipped ones.
TEST_P(OrientationRoundTrip, QuaternionToMatrixAndBack) {
  const Placement& p = GetParam();
  kvrImageInfo a;
  Fill(a);
  a.fQf = p.qfac;
  a.fQb = static_cast<float>(q[0]);
  a.fQc = static_cast<float>(q[1]);
  a.fQd = static_cast<float>(q[2]);
  a.fQx = p.offset[0];
  a.fQy = p.offset[1];
  a.fQz = p.offset[2];
  a.UpdateOrientationInfo(-2);
  EXPECT_EQ(a.iOrientationMethod, -2);
  ExpectMatrix(a);
  ExpectRotation(a);
  ExpectCentreOrigin(a);
  ExpectInverse(a);

  // The matrix alone gives back the quaternion.
  kvrImageInfo b;
  Fill(b);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b.fImageToWorldMatrix[i][j] = a.fImageToWorldMatrix[i][j];
  // Only the matrix is copied; b's quaternion and rotation fields keep their defaults, so the
  // values checked below can come only from the matrix.
  b.UpdateOrientationInfo(3);
  EXPECT_EQ(b.iOrientationMethod, 3);
  ExpectQuatern(b);
  ExpectRotation(b);
  ExpectCentreOrigin(b);
  ExpectInverse(b);
}

// Method 2 starts from the rotation and the centre origin. The offsets it produces must equal
// voxel 0's position, not the centre, and ExpectQuatern checks this.
TEST_P(OrientationRoundTrip, RotationAndCentreOriginToQuaternionAndBack) {
  const Placement& p = GetParam();
  kvrImageInfo a;
  Fill(a);
  for (int i = 0; i < 3; ++i) {
    a.fOrigin[i] = static_cast<float>(centreWorld[i]);
    for (int j = 0; j < 3; ++j) a.fOrientationRotation[i][j] = static_cast<float>(R[i][j] * (j == 2 ? p.qfac : 1.0));
  }
  a.UpdateOrientationInfo(2);
  EXPECT_EQ(a.iOrientationMethod, 2);
  ExpectMatrix(a);
  ExpectQuatern(a);
  ExpectInverse(a);

  // The centre voxel lies at the given origin.
  float c[4] = {(p.size[0] - 1) / 2.0f, (p.size[1] - 1) / 2.0f, (p.size[2] - 1) / 2.0f, 0};
  a.ImageToWorld(c);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], centreWorld[i], Tol(centreWorld[i]));

  // The quaternion alone rebuilds the same placement.
  kvrImageInfo b;
  Fill(b);
  b.fQf = a.fQf;
  b.fQb = a.fQb;
  b.fQc = a.fQc;
  b.fQd = a.fQd;
  b.fQx = a.fQx;
  b.fQy = a.fQy;
  b.fQz = a.fQz;
  b.UpdateOrientationInfo(-2);
  ExpectMatrix(b);
  ExpectRotation(b);
  ExpectCentreOrigin(b);
}

// Method 1 builds a diagonal spacing matrix with voxel 0 at the world origin and overwrites any
// quaternion or rotation already in the record. For "aboutZ", spacing (2,3,4) and size (11,12,13)
// give the centre origin (10,16.5,24).
TEST_P(OrientationRoundTrip, AxisAlignedMethodIgnoresOrientation) {
  const Placement& p = GetParam();
  kvrImageInfo a;
  Fill(a);
  a.fQb = 0.5f;  // stale values that method 1 must replace
  a.fOrientationRotation[0][1] = 0.3f;
  a.UpdateOrientationInfo(1);
  EXPECT_EQ(a.iOrientationMethod, 1);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(a.fImageToWorldMatrix[i][j], i == j ? p.spacing[i] : 0.0f) << i << "," << j;
    // The tolerance scales with spacing times size, so large grids get a proportionally wider
    // margin.
    EXPECT_NEAR(a.fOrigin[i], p.spacing[i] * (p.size[i] - 1) / 2.0, Tol(p.spacing[i] * p.size[i]));
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.fOrientationRotation[i][j], i == j ? 1 : 0, 1e-6);
  }
  EXPECT_EQ(a.fQf, 1);
  EXPECT_EQ(a.fQb, 0);
  EXPECT_EQ(a.fQc, 0);
  EXPECT_EQ(a.fQd, 0);
  EXPECT_EQ(a.fQx, 0);
  ExpectInverse(a);

  // b's matrix must match a's to 1e-6, so methods -2 and 1 agree when no rotation or offset is
  // set.
  kvrImageInfo b;
  Fill(b);
  b.UpdateOrientationInfo(-2);  // identity quaternion, zero offsets
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(b.fImageToWorldMatrix[i][j], a.fImageToWorldMatrix[i][j], 1e-6);
}

// The fourth argument names each instance after its placement, so results read e.g.
// Placements/OrientationRoundTrip.QuaternionToMatrixAndBack/oblique.
INSTANTIATE_TEST_SUITE_P(Placements, OrientationRoundTrip, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<Placement>& i) { return std::string(i.param.name); });

// Builds a 3D record and applies method 1, giving a diagonal matrix and a centre origin. Tests
// that later change quaternion fields must call UpdateOrientationInfo again for the matrix to
// follow.
kvrImageInfo Make3D(int sx, int sy, int sz, float dx = 1, float dy = 1, float dz = 1) {
  kvrImageInfo info;
  info.iDimension = 3;
  info.iSize[0] = sx;
  info.iSize[1] = sy;
  info.iSize[2] = sz;
  info.fSpacing[0] = dx;
  info.fSpacing[1] = dy;
  info.fSpacing[2] = dz;
  info.UpdateOrientationInfo(1);
  return info;
}

// A default-built record has dimension 0, method 0, unit sizes and identity matrices, so
// GetNumberOfPixels returns 1.
TEST(ImageInfo, FreshRecordDefaults) {
  kvrImageInfo info;
  EXPECT_EQ(info.iDimension, 0);
  EXPECT_EQ(info.iOrientationMethod, 0);
  EXPECT_EQ(info.usDataType, 0);
  EXPECT_EQ(info.iBytesPerPixel, 0);
  EXPECT_EQ(info.fSpacing[0], 1.0f);
  EXPECT_EQ(info.fSpacing[2], 1.0f);
  EXPECT_EQ(info.fSpacing[3], 0.016666668f);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(info.iSize[i], 1);
    EXPECT_EQ(info.fOrigin[i], 0);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(info.fImageToWorldMatrix[i][j], i == j ? 1 : 0);
      EXPECT_EQ(info.fWorldToImageMatrix[i][j], i == j ? 1 : 0);
    }
  }
  EXPECT_EQ(info.fQf, 1);
  EXPECT_EQ(info.fRescaleSlope, 1);
  EXPECT_EQ(info.fRescaleIntercept, 0);
  EXPECT_EQ(info.GetNumberOfPixels(), 1);
}

// Under method 1 the origin is spacing*(size-1)/2: 2*10/2 = 10, 3*10/2 = 15 and 4*10/2 = 20.
TEST(ImageInfo, AxisAlignedAndCentredExamples) {
  kvrImageInfo a = Make3D(11, 11, 11, 2, 3, 4);
  EXPECT_FLOAT_EQ(a.fOrigin[0], 10);
  EXPECT_FLOAT_EQ(a.fOrigin[1], 15);
  EXPECT_FLOAT_EQ(a.fOrigin[2], 20);

  // Setting the centre origin to zero and applying method 2 shifts the grid so the centre voxel
  // (2,2,2) lands on the world origin and voxel 0 on (-2,-2,-2).
  kvrImageInfo b = Make3D(5, 5, 5);
  for (int i = 0; i < 3; ++i) b.fOrigin[i] = 0;
  b.UpdateOrientationInfo(2);
  float c[4] = {2, 2, 2, 0};
  b.ImageToWorld(c);
  float v0[4] = {0, 0, 0, 0};
  b.ImageToWorld(v0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(c[i], 0);
    EXPECT_FLOAT_EQ(v0[i], -2);
  }
}

// Methods 0, -1 and 7 each print one error line and store the method number. The matrix stays as
// method 1 built it, even though fQb was changed.
TEST(ImageInfo, UndefinedMethodChangesNothingButTheMethod) {
  for (int method : {0, -1, 7}) {
    kvrImageInfo a = Make3D(4, 4, 4, 2, 2, 2);
    kvrImageInfo before = a;
    a.fQb = 0.5f;
    ::testing::internal::CaptureStderr();
    a.UpdateOrientationInfo(method);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: undefined orientation method\n");
    EXPECT_EQ(a.iOrientationMethod, method);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(a.fImageToWorldMatrix[i][j], before.fImageToWorldMatrix[i][j]);
  }
}

// After removal the method is 0 and the quaternion values are cleared, while the matrix keeps
// spacing 2 on the diagonal with a zero translation.
TEST(ImageInfo, RemoveOrientationInfo) {
  kvrImageInfo a = Make3D(3, 3, 3, 2, 2, 2);
  a.fQb = 0.3f;
  a.fQx = 7;
  a.UpdateOrientationInfo(-2);
  a.RemoveOrientationInfo();
  EXPECT_EQ(a.iOrientationMethod, 0);
  EXPECT_EQ(a.fQb, 0);
  EXPECT_EQ(a.fQx, 0);
  EXPECT_EQ(a.fImageToWorldMatrix[0][0], 2);
  EXPECT_EQ(a.fImageToWorldMatrix[0][3], 0);
}

// Time converts only when the dimension is 4 and the time spacing is nonzero. (4,2,10) maps index
// 3 to 10+2*3 = 16 and (4,0.5,-1) maps 4 to -1+0.5*4 = 1, while dimension 3 or spacing 0 leave 3
// unchanged. Each result must convert back exactly.
TEST(ImageInfo, TimeAxisConversion) {
  struct Case {
    int dim;
    float spacingT, originT, in, world;
  } cases[] = {{3, 2, 10, 3, 3}, {4, 2, 10, 3, 16}, {4, 0, 10, 3, 3}, {4, 0.5f, -1, 4, 1}};
  for (const Case& c : cases) {
    kvrImageInfo a = Make3D(2, 2, 2);
    a.iDimension = c.dim;
    a.fSpacing[3] = c.spacingT;
    a.fOrigin[3] = c.originT;
    float p[4] = {0, 0, 0, c.in};
    a.ImageToWorld(p);
    EXPECT_FLOAT_EQ(p[3], c.world) << c.dim << " " << c.spacingT;
    a.WorldToImage(p);
    EXPECT_FLOAT_EQ(p[3], c.in);
  }
}

// Indices run x fastest. On a 3x4x5 grid, GridToIndex(0,0,1,0) = 1*3*4 = 12, and 43 = 3*12 + 2*3 +
// 1 splits into (1,2,3). Negative grid steps give negative offsets rather than an error.
TEST(ImageInfo, IndexAndGridConversions) {
  kvrImageInfo a = Make3D(3, 4, 5);
  a.iSize[3] = 2;
  EXPECT_EQ(a.GridToIndex(-1, 0, 0, 0), -1);
  EXPECT_EQ(a.GridToIndex(0, 0, 1, 0), 12);
  EXPECT_EQ(a.GridToIndex(0, -1, 0, 0), -3);
  // Covers row and slice ends, the start of the second time frame (60 = 3*4*5) and the last index,
  // 119, of a two-frame grid.
  for (int index : {0, 1, 2, 3, 11, 12, 43, 59, 60, 119}) {
    int x = -9, y = -9, z = -9, t = -9;
    a.IndexToGrid(index, &x, &y, &z, &t);
    EXPECT_EQ(a.GridToIndex(x, y, z, t), index);
    EXPECT_TRUE(x >= 0 && x < 3 && y >= 0 && y < 4 && z >= 0 && z < 5) << index;
  }
  int z = -1;
  // Passing null for an output skips it, so a caller can request only z.
  a.IndexToGrid(43, nullptr, nullptr, &z, nullptr);
  EXPECT_EQ(z, 3);

  // With method -2 and no rotation, the x offset 10 moves voxel (1,2,3) to world (11,2,3).
  a.fQx = 10;  // voxel 0 at (10, 0, 0)
  a.UpdateOrientationInfo(-2);
  float p[4];
  a.IndexToWorld(43, p);  // (1, 2, 3)
  EXPECT_FLOAT_EQ(p[0], 11);
  EXPECT_FLOAT_EQ(p[1], 2);
  EXPECT_FLOAT_EQ(p[2], 3);
}

// All sizes are zero here, and each requested coordinate must come back 0 instead of the call
// dividing by a zero size.
TEST(ImageInfo, IndexToGridOnReleasedGridDoesNotDivideByZero) {
  kvrImageInfo a;
  for (int i = 0; i < 4; ++i) a.iSize[i] = 0;
  int x = -1, t = -1;
  a.IndexToGrid(5, &x, nullptr, nullptr, &t);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(t, 0);
}

// On a 10x20x30 grid with unit spacing the strides are 1, 10 and 200. A sphere of radius 1 holds
// the centre and six face neighbours. Radius sqrt(2) plus a little adds the twelve edge neighbours
// for 19, but not the eight corners at sqrt(3).
TEST(ImageInfo, NeighbourhoodOffsets) {
  kvrImageInfo a = Make3D(10, 20, 30);
  int out[1024];
  ASSERT_EQ(a.ConstructIndexOffsetSphere(1, out), 7);
  EXPECT_EQ(std::set<int>(out, out + 7), (std::set<int>{0, 1, -1, 10, -10, 200, -200}));
  EXPECT_EQ(a.ConstructIndexOffsetSphere(0, out), 1);
  EXPECT_EQ(out[0], 0);
  // sqrt(2) reaches the edge neighbours in a plane but not the corners.
  EXPECT_EQ(a.ConstructIndexOffsetSphere(std::sqrt(2.0f) + 1e-5f, out), 19);
  EXPECT_EQ(a.ConstructIndexOffset2DCirc(1, out), 5);

  // With z spacing 3, radius 2 keeps the in-plane offsets with dx^2+dy^2 <= 4: the centre, four at
  // distance 1, four diagonals at sqrt(2) and four at 2, which is 13. None reaches the z stride of
  // 200.
  kvrImageInfo b = Make3D(10, 20, 30, 1, 1, 3);  // anisotropic: no z neighbour within 2 mm
  EXPECT_EQ(b.ConstructIndexOffsetSphere(2, out), 13);
  for (int i = 0; i < 13; ++i) EXPECT_LT(std::abs(out[i]), 200);

  EXPECT_EQ(a.ConstructIndexOffsetCube(1, 2, 0, 2, 1, 1, out), 15);
  EXPECT_EQ(out[0], a.GridToIndex(-2, -2, 0, 0));
  EXPECT_EQ(out[14], a.GridToIndex(2, 2, 0, 0));

  // Face neighbours come in a fixed order: centre, then the plus and minus z, y and x strides. The
  // 2D form drops the z pair, so its entries map to expected[0] and expected[3..6].
  ASSERT_EQ(a.ConstructIndexOffsetNeighbour(out), 7);
  const int expected[7] = {0, 200, -200, 10, -10, 1, -1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i]);
  ASSERT_EQ(a.ConstructIndexOffsetNeighbour2D(out), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i == 0 ? 0 : i + 2]);

  // Every offset builder returns -1 for a null output buffer instead of a count.
  EXPECT_EQ(a.ConstructIndexOffsetSphere(1, nullptr), -1);
  EXPECT_EQ(a.ConstructIndexOffset2DCirc(1, nullptr), -1);
  EXPECT_EQ(a.ConstructIndexOffsetCube(1, 1, 1, 1, 1, 1, nullptr), -1);
  EXPECT_EQ(a.ConstructIndexOffsetNeighbour(nullptr), -1);
  EXPECT_EQ(a.ConstructIndexOffsetNeighbour2D(nullptr), -1);
}

// The text block starts with a header line. Reading skips leading blank lines and '#' comment
// lines, sets method -2 and rebuilds a matrix exactly equal to the writer's.
TEST(ImageInfo, QuaternionTextBlock) {
  kvrImageInfo a = Make3D(4, 4, 4, 2, 2, 2);
  a.fQf = -1;
  a.fQb = 0.5f;
  a.fQc = -0.25f;
  a.fQd = 0.125f;
  a.fQx = 5;
  a.fQy = -6.5f;
  a.fQz = 7;
  a.UpdateOrientationInfo(-2);
  const std::string text = a.GetPrintStringSimpleQuuatern();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "#quaternion qf,qb,qc,qd,qx,qy,qz#\n");

  kvrImageInfo b = Make3D(4, 4, 4, 2, 2, 2);
  std::istringstream in("\n  # comment\n" + text);
  ASSERT_TRUE(b.SetImageInfoSimpleQuaternFromStream(in));
  EXPECT_TRUE(b.SameOrientationAs(&a));
  EXPECT_EQ(b.iOrientationMethod, -2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.fImageToWorldMatrix[i][j], a.fImageToWorldMatrix[i][j]);
}

// A caller in a decimal-comma locale: the geometry texts are written and read
// in the C form.
TEST(ImageInfo, GeometryTextsInADecimalCommaLocale) {
  // The helper switches to a locale with a decimal comma; the test stops if none is available,
  // since otherwise it would check nothing.
  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  kvrImageInfo a = Make3D(4, 4, 4, 2.5f, 2, 2);
  a.fQf = -1;
  a.fQb = 0.5f;
  a.fQc = -0.25f;
  a.fQd = 0.125f;
  a.fQx = 5;
  a.fQy = -6.5f;
  a.fQz = 7;
  a.UpdateOrientationInfo(-2);
  // The written text uses '.' decimals and fixed six-place fields separated by tabs despite the
  // comma locale, and reading it back must yield 0.5 and -6.5 exactly.
  const std::string text = a.GetPrintStringSimpleQuuatern();
  EXPECT_EQ(text, "#quaternion qf,qb,qc,qd,qx,qy,qz#\n-1.000000\t 0.500000\t-0.250000\t0.125000\t 5.000000\t-6.500000\t"
                  "7.000000\n");
  kvrImageInfo b = Make3D(4, 4, 4, 2.5f, 2, 2);
  std::istringstream in(text);
  ASSERT_TRUE(b.SetImageInfoSimpleQuaternFromStream(in));
  EXPECT_EQ(b.fQb, 0.5f);
  EXPECT_EQ(b.fQy, -6.5f);
  EXPECT_TRUE(b.SameOrientationAs(&a));
  // The general summary also prints spacing with '.' and three decimals in this locale.
  EXPECT_NE(a.GetPrintString().find("spacing: (2.500,2.000,2.000,"), std::string::npos) << a.GetPrintString();
}

// Only the first data line is read. Missing fields become 0, including fQx, which had been 42, and
// a final line without a line feed still counts. Input with no data line returns false and leaves
// the quaternion and method untouched.
TEST(ImageInfo, QuaternionTextPartialAndMissing) {
  struct Case {
    const char* text;
    bool ok;
    float values[7];
  } cases[] = {
      {"#quaternion qf,qb,qc,qd,qx,qy,qz#\n1 0 0 0 5 6 7\n", true, {1, 0, 0, 0, 5, 6, 7}},
      {"-1 0.5 0.25\n9 9 9 9\n", true, {-1, 0.5f, 0.25f, 0, 0, 0, 0}},
      {"1 0 0 0 1 2 3", true, {1, 0, 0, 0, 1, 2, 3}},  // last line without a line feed
      {"", false, {}},
      {"# only a comment\n\n   \n", false, {}},
  };
  for (const Case& c : cases) {
    kvrImageInfo a = Make3D(3, 3, 3);
    a.fQx = 42;
    std::istringstream in(c.text);
    EXPECT_EQ(a.SetImageInfoSimpleQuaternFromStream(in), c.ok) << c.text;
    if (c.ok) {
      const float got[7] = {a.fQf, a.fQb, a.fQc, a.fQd, a.fQx, a.fQy, a.fQz};
      for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.values[i]) << c.text << " value " << i;
    } else {
      EXPECT_EQ(a.fQx, 42) << c.text;
      EXPECT_EQ(a.iOrientationMethod, 1);
    }
  }
}

// Growing by one voxel on each side of x and y gives a 12x12x5 method-3 record whose new voxel 0
// sits where old voxel (-1,-1,0) was. The centre origin moves to new index (5.5,5.5,2), the middle
// of sizes 12, 12 and 5.
TEST(ImageInfo, ExtendRoiKeepsVoxelPositions) {
  kvrImageInfo a = Make3D(10, 10, 5, 2, 3, 4);
  a.fQb = 0.2f;
  a.fQx = 3;
  a.UpdateOrientationInfo(-2);
  float oldVoxel[4] = {-1, -1, 0, 0};
  a.ImageToWorld(oldVoxel);
  const int lower[4] = {1, 1, 0, 0}, upper[4] = {1, 1, 0, 0};
  ASSERT_TRUE(a.UpdateImageInfoByExtendRoi(lower, upper));
  EXPECT_EQ(a.iSize[0], 12);
  EXPECT_EQ(a.iSize[1], 12);
  EXPECT_EQ(a.iSize[2], 5);
  EXPECT_EQ(a.iDimension, 3);
  EXPECT_EQ(a.iOrientationMethod, 3);
  float v0[4] = {0, 0, 0, 0};
  a.ImageToWorld(v0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v0[i], oldVoxel[i], 1e-4);
  float c[4] = {5.5f, 5.5f, 2, 0};
  a.ImageToWorld(c);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.fOrigin[i], c[i], 1e-4);
}

// Changes of -6 and -5 on x would leave 10-6-5 = -1 voxels, so the call warns, returns false and
// leaves the size, translation and method unchanged.
TEST(ImageInfo, ExtendRoiRefusesEmptyResult) {
  kvrImageInfo a = Make3D(10, 10, 5);
  const kvrImageInfo before = a;
  const int lower[4] = {-6, 0, 0, 0}, upper[4] = {-5, 0, 0, 0};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(a.UpdateImageInfoByExtendRoi(lower, upper));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: size of dimension 0 will be less than 1 if extend ROI, hence not action be applied\n");
  EXPECT_EQ(a.iSize[0], 10);
  EXPECT_EQ(a.fImageToWorldMatrix[0][3], before.fImageToWorldMatrix[0][3]);
  EXPECT_EQ(a.iOrientationMethod, before.iOrientationMethod);
}

// New sizes follow ceil(extent/new spacing + 1), where extent is (size-1) times the old spacing; z
// spans 4*2 = 8, so ceil(8/3+1) = 4. Voxel 0 stays at the same world point.
TEST(ImageInfo, NewSpacingKeepsVoxelZero) {
  kvrImageInfo a = Make3D(11, 21, 5, 1, 1, 2);
  a.fQc = 0.3f;
  a.fQy = -4;
  a.UpdateOrientationInfo(-2);
  float before[4] = {0, 0, 0, 0};
  a.ImageToWorld(before);
  const float spacing[4] = {2, 3, 3, 1};
  ASSERT_TRUE(a.UpdateImageInfoUsingNewSpacing(spacing));
  EXPECT_EQ(a.iSize[0], 6);   // ceil(10 / 2 + 1)
  EXPECT_EQ(a.iSize[1], 8);   // ceil(20 / 3 + 1)
  EXPECT_EQ(a.iSize[2], 4);   // ceil(8 / 3 + 1)
  EXPECT_EQ(a.iSize[3], 1);
  EXPECT_EQ(a.fSpacing[3], 1);
  float after[4] = {0, 0, 0, 0};
  a.ImageToWorld(after);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], before[i], 1e-5);

  // A null spacing array or a zero entry is refused. The zero case prints a message starting with
  // "error: " and the y size stays 8.
  EXPECT_FALSE(a.UpdateImageInfoUsingNewSpacing(nullptr));
  const float bad[4] = {2, 0, 3, 1};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(a.UpdateImageInfoUsingNewSpacing(bad));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  EXPECT_EQ(a.iSize[1], 8);
}

// Extent is (size-1)*spacing on each axis within the dimension: 9*0.5 = 4.5, 6*2 = 12 and 2*3 = 6.
// Converting back with the same spacing restores the original sizes.
TEST(ImageInfo, SizesFromExtentAndSpacing) {
  kvrImageInfo a = Make3D(10, 7, 3, 0.5f, 2, 3);
  float extent[4] = {0, 0, 0, 0};
  a.GetExtent(extent);
  EXPECT_FLOAT_EQ(extent[0], 4.5f);
  EXPECT_FLOAT_EQ(extent[1], 12);
  EXPECT_FLOAT_EQ(extent[2], 6);
  int size[4] = {1, 1, 1, -5};
  a.GetSizeUsingExtent(extent, size);
  EXPECT_EQ(size[0], 10);
  EXPECT_EQ(size[1], 7);
  EXPECT_EQ(size[2], 3);
  EXPECT_EQ(size[3], -5);  // beyond the dimension: untouched
  const float spacing[3] = {1, 5, 0.7f};
  a.GetSizeUsingSpacing(spacing, size);
  EXPECT_EQ(size[0], 6);   // ceil(4.5 + 1)
  EXPECT_EQ(size[1], 4);   // ceil(2.4 + 1)
  EXPECT_EQ(size[2], 10);  // ceil(8.57 + 1)
  const float zero[3] = {0, 1, 1};
  a.GetSizeUsingSpacing(zero, size);  // a zero spacing saturates instead of overflowing
  EXPECT_EQ(size[0], 2147483647);
  // Pixel volume multiplies the spacings of the first iDimension axes: 0.5*2*3 = 3 in 3D and 0.5*2
  // = 1 in 2D.
  EXPECT_FLOAT_EQ(a.GetVolumeOfPixel(), 3);
  a.iDimension = 2;
  EXPECT_FLOAT_EQ(a.GetVolumeOfPixel(), 1);
}

// A quaternion vector part of (1,0,0) is a half turn about x, so y and z grid steps point toward
// negative world values. GetExtent must still return each axis's minimum and maximum: y runs from
// 2-5*2 = -8 to 2 and z from 3-6*3 = -15 to 3. Time stays 0 in a 3D record.
TEST(ImageInfo, WorldCornersAreOrdered) {
  kvrImageInfo a = Make3D(5, 6, 7, 1, 2, 3);
  a.fQb = 1;  // 180 degrees about x: y and z reversed
  a.fQx = 1;
  a.fQy = 2;
  a.fQz = 3;
  a.UpdateOrientationInfo(-2);
  float low[4], high[4];
  a.GetExtent(low, high);
  EXPECT_NEAR(low[0], 1, 1e-5);
  EXPECT_NEAR(high[0], 5, 1e-5);
  EXPECT_NEAR(low[1], 2 - 10, 1e-5);
  EXPECT_NEAR(high[1], 2, 1e-5);
  EXPECT_NEAR(low[2], 3 - 18, 1e-5);
  EXPECT_NEAR(high[2], 3, 1e-5);
  EXPECT_EQ(low[3], 0);
  EXPECT_EQ(high[3], 0);
}

// Both comparisons return false for a null argument and ignore sizes beyond the dimension. They
// must detect a spacing change of 1e-4, a dimension change, a flipped qfac and a z offset as small
// as 1e-6.
TEST(ImageInfo, Comparisons) {
  kvrImageInfo a = Make3D(5, 6, 7, 1, 2, 3);
  kvrImageInfo b = a;
  EXPECT_TRUE(a.SameDimSizeSpacingAs(&b));
  EXPECT_TRUE(a.SameOrientationAs(&b));
  EXPECT_FALSE(a.SameDimSizeSpacingAs(nullptr));
  EXPECT_FALSE(a.SameOrientationAs(nullptr));
  b.iSize[3] = 9;  // beyond the dimension
  EXPECT_TRUE(a.SameDimSizeSpacingAs(&b));
  b.fSpacing[2] = 3.0001f;
  EXPECT_FALSE(a.SameDimSizeSpacingAs(&b));
  b = a;
  b.iDimension = 4;
  EXPECT_FALSE(a.SameDimSizeSpacingAs(&b));
  b = a;
  b.fQf = -1;
  EXPECT_FALSE(a.SameOrientationAs(&b));
  b = a;
  b.fQz = 1e-6f;
  EXPECT_FALSE(a.SameOrientationAs(&b));
}

// A record with method 0 and dimension 0 takes the method, the dimension and the time origin from
// the source, but keeps its own spacing.
TEST(ImageInfo, CopyOrientationRules) {
  kvrImageInfo src = Make3D(5, 5, 5, 2, 2, 2);
  src.fQb = 0.4f;
  src.fQx = 9;
  src.UpdateOrientationInfo(-2);
  src.fOrigin[3] = 4;

  kvrImageInfo fresh;  // method 0 and dimension 0: both taken from the source
  ASSERT_TRUE(fresh.CopyOrientationInfoFrom(&src));
  EXPECT_EQ(fresh.iOrientationMethod, -2);
  EXPECT_EQ(fresh.iDimension, 3);
  EXPECT_EQ(fresh.fOrigin[3], 4);
  EXPECT_TRUE(fresh.SameOrientationAs(&src));
  EXPECT_EQ(fresh.fSpacing[0], 1);  // spacing is not copied

  // A record that already has a method and a dimension keeps both, yet the first matrix entry must
  // still equal the source's.
  kvrImageInfo set = Make3D(3, 3, 3);
  set.iDimension = 2;
  ASSERT_TRUE(set.CopyOrientationInfoFrom(&src));
  EXPECT_EQ(set.iOrientationMethod, 1);
  EXPECT_EQ(set.iDimension, 2);
  EXPECT_EQ(set.fImageToWorldMatrix[0][0], src.fImageToWorldMatrix[0][0]);

  // The quaternion is combined with the record's own spacing.
  kvrImageInfo own = Make3D(3, 3, 3, 1, 1, 1);
  ASSERT_TRUE(own.SetOrientationQuaternFrom(&src));
  EXPECT_EQ(own.iOrientationMethod, -2);
  float col = 0;
  for (int i = 0; i < 3; ++i) col += own.fImageToWorldMatrix[i][1] * own.fImageToWorldMatrix[i][1];
  EXPECT_NEAR(col, 1, 1e-5);
  EXPECT_EQ(own.fQx, 9);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(own.CopyOrientationInfoFrom(nullptr));
  EXPECT_FALSE(own.CopyIntensityRescaleInfoFrom(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: image info source is null in \nerror: image info source is null in \n");

  src.fRescaleSlope = 2.5f;
  src.fRescaleIntercept = -3;
  ASSERT_TRUE(own.CopyIntensityRescaleInfoFrom(&src));
  EXPECT_EQ(own.fRescaleSlope, 2.5f);
  EXPECT_EQ(own.fRescaleIntercept, -3);

  // CloneTo allocates a new record through the pointer reference, and the caller must delete it.
  kvrImageInfo* made = nullptr;
  src.CloneTo(made);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->SameDimSizeSpacingAs(&src));
  EXPECT_TRUE(made->SameOrientationAs(&src));
  EXPECT_EQ(made->fRescaleSlope, 2.5f);
  delete made;
}

// Each row pairs a type code with its code in the other numbering, its byte size, its integer flag
// and its name. Both conversions must invert each other on these rows; code 1 has no size and an
// empty name.
TEST(ImageInfo, DataTypeTable) {
  struct Row {
    unsigned short code;
    short analyze;
    int bytes;
    bool integer;
    const char* name;
  } rows[] = {{1, 1, 0, false, ""},
              {7, 256, 1, true, "GIPL_CHAR"},
              {8, 2, 1, true, "GIPL_U_CHAR"},
              {15, 4, 2, true, "GIPL_SHORT"},
              {16, 512, 2, true, "GIPL_U_SHORT"},
              {31, 768, 4, true, "GIPL_U_INT"},
              {32, 8, 4, true, "GIPL_INT"},
              {64, 16, 4, false, "GIPL_FLOAT"},
              {65, 64, 8, false, "GIPL_DOUBLE"}};
  for (const Row& r : rows) {
    EXPECT_EQ(kvrImageInfo::Analyze_to_gipl_type(r.analyze), static_cast<short>(r.code));
    EXPECT_EQ(kvrImageInfo::Gipl_to_analyze_type(static_cast<short>(r.code)), r.analyze);
    EXPECT_EQ(kvrImageInfo::GetBytesOfDataType(r.code), r.bytes);
    EXPECT_EQ(kvrImageInfo::IsIntegerDataType(r.code), r.integer);
    EXPECT_EQ(kvrImageInfo::GetDataTypeName(r.code), r.name);
  }
  // Codes outside the table convert to 0, and type 3 has zero bytes and is not an integer type.
  for (short unknown : {0, 3, 32, 2048, -1}) EXPECT_EQ(kvrImageInfo::Analyze_to_gipl_type(unknown), 0);
  for (short unknown : {0, 2, 3, 4, -1}) EXPECT_EQ(kvrImageInfo::Gipl_to_analyze_type(unknown), 0);
  EXPECT_EQ(kvrImageInfo::GetBytesOfDataType(3), 0);
  EXPECT_FALSE(kvrImageInfo::IsIntegerDataType(3));
}

// qd = sin(0.3) on its own is a 0.6 rad turn about z. A physical unit x vector becomes (cos 0.6,
// sin 0.6, 0), and the reverse projection restores it, unaffected by spacing or the x offset.
TEST(ImageInfo, VectorProjections) {
  kvrImageInfo a = Make3D(8, 8, 8, 2, 3, 4);
  a.fQd = std::sin(0.3f);  // rotation about z by 0.6 rad
  a.fQx = 10;
  a.UpdateOrientationInfo(-2);
  float x = 1, y = 0, z = 0;
  a.ProjectPhysVectorToWorldCoordinate(x, y, z);
  EXPECT_NEAR(x, std::cos(0.6), 1e-5);
  EXPECT_NEAR(y, std::sin(0.6), 1e-5);
  EXPECT_NEAR(z, 0, 1e-6);
  a.ProjectWorldVectorToPhysCoordinate(x, y, z);
  EXPECT_NEAR(x, 1, 1e-5);
  EXPECT_NEAR(y, 0, 1e-5);
  EXPECT_NEAR(z, 0, 1e-5);

  // The in-plane part of a world vector: the grid's z direction removed.
  float v[4] = {1, 2, 3, 0};
  // The grid's z axis is world z here, so (1,2,3) loses only its z part.
  ASSERT_TRUE(a.Project3DWorldVectorTo2DPlane(v));
  EXPECT_NEAR(v[0], 1, 1e-4);
  EXPECT_NEAR(v[1], 2, 1e-4);
  EXPECT_NEAR(v[2], 0, 1e-4);

  // ImageToPhysical scales the first three entries by spacing (2,3,4) and leaves the time entry 9
  // untouched; PhysicalToImage divides back.
  float p[4] = {1, 2, 3, 9};
  a.ImageToPhysical(p);
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p[1], 6);
  EXPECT_EQ(p[2], 12);
  EXPECT_EQ(p[3], 9);
  a.PhysicalToImage(p);
  EXPECT_EQ(p[2], 3);
}

// Both 4x4 matrices are row-major arrays of 16 floats. Image-to-physical is diag(2,3,4,1), and
// physical-to-world times it must equal the grid-to-world matrix. In 2D the third axis is zeroed
// in both.
TEST(ImageInfo, ImageToPhysicalToWorldMatrices) {
  kvrImageInfo a = Make3D(8, 8, 8, 2, 3, 4);
  a.fQc = 0.2f;
  a.fQz = -5;
  a.UpdateOrientationInfo(-2);
  float ip[16], pw[16], both[16];
  a.GetMatrixImageToPhysical(ip);
  a.GetMatrixPhysicalToWorld(pw);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ip[i], (i == 0 ? 2 : i == 5 ? 3 : i == 10 ? 4 : i == 15 ? 1 : 0)) << i;
  kvr::MultiplyMatrix(both, pw, ip, 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(both[i * 4 + j], a.fImageToWorldMatrix[i][j], 1e-5);

  a.iDimension = 2;
  a.GetMatrixImageToPhysical(ip);
  a.GetMatrixPhysicalToWorld(pw);
  EXPECT_EQ(ip[10], 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pw[i * 4 + 2], 0);
}

// On a 4x4x1 unit grid, a point counts as inside within half a voxel of the grid on each axis: x
// and y in [-0.5,3.5] and z in [-0.5,0.5]. The time entry is ignored.
TEST(ImageInfo, InsideWithSliceThickness) {
  kvrImageInfo a = Make3D(4, 4, 1);
  struct Case {
    float p[4];
    bool inside;
  } cases[] = {{{0, 0, 0, 0}, true},       {{-0.5f, 3.5f, 0.5f, 0}, true}, {{-0.51f, 0, 0, 0}, false},
               {{0, 3.51f, 0, 0}, false},  {{0, 0, 0.6f, 0}, false},        {{1, 1, -0.4f, 99}, true}};
  for (const Case& c : cases)
    EXPECT_EQ(a.InsideImageWithSliceThickness(c.p), c.inside) << c.p[0] << "," << c.p[1] << "," << c.p[2];
}

TEST(ImageInfo, PrintStrings) {
  kvrImageInfo a = Make3D(2, 3, 4, 1.5f, 2, 2.5f);
  a.strFileName = "brain.nii";
  a.usDataType = 15;
  a.iBytesPerPixel = 2;
  const std::string s = a.GetPrintString();
  // The origin line shows spacing*(size-1)/2 = (0.75,2,3.75), and spacing prints with three
  // decimals, so the time spacing shows as 0.017.
  EXPECT_EQ(s.rfind("filename:brain.nii\nproblem of dimension: 3\n"
                    "data type:15 ; byte of type: 2 ; slope/intercept: 1.000000/0.000000\n"
                    "orientation method: 1; Right hand coordinate \n"
                    "spacing: (1.500,2.000,2.500,0.017); size: (2,3,4,1); origin: (0.750,2.000,3.750,0.000)\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("image grid to world coordinate matrix:\n(1.500000\t0.000000\t0.000000\t0.000000)\n"),
            std::string::npos);
  // The inverse matrix starts with 1/1.5, printed as 0.666667.
  EXPECT_NE(s.find("world coordinate to image grid matrix:\n(0.666667\t"),
            std::string::npos)
      << s;
  // A qfac of -1 switches the summary to left-handed. In the quaternion text some non-negative
  // fields get a leading space and others do not.
  a.fQf = -1;
  a.UpdateOrientationInfo(-2);
  EXPECT_NE(a.GetPrintString().find("Left hand coordinate"), std::string::npos);
  EXPECT_EQ(a.GetPrintStringSimpleQuuatern(),
            "#quaternion qf,qb,qc,qd,qx,qy,qz#\n-1.000000\t 0.000000\t0.000000\t0.000000\t "
            "0.000000\t0.000000\t0.000000\n");
}

}  // namespace
