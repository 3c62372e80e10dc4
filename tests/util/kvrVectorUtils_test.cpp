/*
 * Checks the kvr vector and flat-matrix helpers against hand-computed values: dot products, norms
 * and distances, normalising, element-wise ops, the cross product, point-to-line distance for a
 * line and for a segment, mean and sample standard deviation, and row-major products, determinants
 * and inverses. Many cases pass the same array as input and output, which fixes that these helpers
 * may be called in place. The inverse tests check results by multiplying back through
 * ExpectIdentity4, and they also check which output entries each form writes and which it leaves
 * alone.
 */
#include "kvrVectorUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Product of two 4x4 row-major matrices in double, for checking inverses.
void ExpectIdentity4(const float* a, const float* b, double tol) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // The products are summed in double, so rounding in the check itself stays well below tol.
      double s = 0;
      for (int k = 0; k < 4; ++k) s += double(a[r * 4 + k]) * b[k * 4 + c];
      EXPECT_NEAR(s, r == c ? 1.0 : 0.0, tol) << r << "," << c;
    }
}

TEST(VectorUtils, NormsDistancesAndCosine) {
  // a = (1,2,2) has norm 3. a - b = (-3,4,0) gives a squared distance of 25, a distance of 5 and
  // an L1 distance of 3+4+0 = 7. With n = 1 only the first difference, 3, counts.
  const float a[3] = {1, 2, 2}, b[3] = {4, -2, 2};
  EXPECT_FLOAT_EQ(kvr::VectorOP_DotProduct(a, b, 3), 4 - 4 + 4);
  EXPECT_FLOAT_EQ(kvr::VectorOP_Magnitude(a, 3), 3);
  EXPECT_FLOAT_EQ(kvr::MagnitudeOfVector(a, 3), 3);
  EXPECT_FLOAT_EQ(kvr::VectorOP_DistanceSquare(a, b, 3), 9 + 16);
  EXPECT_FLOAT_EQ(kvr::VectorOP_Distance(a, b, 3), 5);
  EXPECT_FLOAT_EQ(kvr::VectorOP_DistanceFirstOrderNorm(a, b, 3), 7);
  EXPECT_FLOAT_EQ(kvr::VectorOP_Distance(a, b, 1), 3);

  struct CosCase {
    std::vector<float> u, v;
    float expected;
  };
  // A zero vector on either side gives a cosine of 0.
  const std::vector<CosCase> cases = {
      {{0, 0, 0}, {1, 2, 3}, 0},
      {{1, 2, 3}, {0, 0, 0}, 0},
      {{1, 0, 0}, {-2, 0, 0}, -1},
      {{1, 0, 0}, {0, 5, 0}, 0},
      {{1, 1, 0}, {3, 0, 0}, float(1 / std::sqrt(2.0))},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(kvr::VectorOP_Cosine(c.u.data(), c.v.data(), 3), c.expected, 1e-6);
}

TEST(VectorUtils, Normalise) {
  float a[2] = {3, 4};
  kvr::NormaliseVector(a, 2);
  EXPECT_FLOAT_EQ(a[0], 0.6f);
  EXPECT_FLOAT_EQ(a[1], 0.8f);
  float z[3] = {0, 0, 0};
  kvr::VectorOP_Normalise(z, 3);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(z[2], 0);
  // A NaN entry makes the norm NaN, and the vector is left as it was, so n[1] stays 1.
  float n[2] = {NAN, 1};
  kvr::NormaliseVector(n, 2);
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_EQ(n[1], 1);
}

TEST(VectorUtils, ElementwiseOpsMayWriteIntoAnInput) {
  float a[3] = {1, 2, 3}, b[3] = {10, 20, 30};
  // a becomes (11,22,33); then b = a - b gives back (1,2,3); then b times -2 gives -4 at index 1.
  kvr::VectorOP_Add(a, b, a, 3);
  EXPECT_EQ(a[2], 33);
  kvr::VectorOP_Substract(a, b, b, 3);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[2], 3);
  kvr::VectorOP_Multiple(b, -2, b, 3);
  EXPECT_EQ(b[1], -4);
}

TEST(VectorUtils, CrossProduct) {
  const float x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
  float out[3];
  kvr::VectorOP_CrossProduct3D(x, y, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 1);
  float a[3] = {1, 2, 3};
  const float b[3] = {4, 5, 6};
  // (1,2,3) x (4,5,6) = (2*6-3*5, 3*4-1*6, 1*5-2*4) = (-3,6,-3), written into a while a is still
  // being read.
  kvr::VectorOP_CrossProduct3D(a, b, a);  // in place
  EXPECT_EQ(a[0], -3);
  EXPECT_EQ(a[1], 6);
  EXPECT_EQ(a[2], -3);
}

TEST(VectorUtils, PointToLineDistance) {
  struct Case {
    float p[3];
    float mode;
    float expected;
  };
  const float a[3] = {-1, 0, 0}, b[3] = {1, 0, 0};
  // Segment from a = (-1,0,0) to b = (1,0,0). Mode 0 measures to the infinite line and mode 1 to
  // the segment. (3,4,0) is 4 from the line but sqrt(20) from b; (-4,0,4) is nearest to a, giving
  // sqrt(9+16) = 5.
  const std::vector<Case> cases = {
      {{0, 1, 0}, 0, 1},
      {{0, 1, 0}, 1, 1},
      {{0.5f, -2, 0}, 0, 2},
      {{3, 4, 0}, 0, 4},    // infinite line
      {{3, 4, 0}, 1, std::sqrt(4.0f + 16.0f)},  // segment: distance to b
      {{-4, 0, 4}, 1, 5},
      {{5, 0, 0}, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(kvr::VectorOP_Point2LineDistance(c.p, a, b, c.mode), c.expected, 1e-5)
        << c.p[0] << " " << c.p[1] << " " << c.mode;
}

TEST(VectorUtils, MeanAndStd) {
  float mean = -1, sd = -1;
  const short two[2] = {1, 3};
  // For {1,3}: the mean is 2 and the sample deviation is sqrt((1+1)/(2-1)) = sqrt(2).
  EXPECT_TRUE((kvr::VectorOP_MeanAndStd<short, float>(two, 2, mean, sd)));
  EXPECT_FLOAT_EQ(mean, 2);
  EXPECT_FLOAT_EQ(sd, 1.4142135f);

  mean = sd = -1;
  // With fewer than two values, or a null pointer, the call returns false and both outputs stay at
  // -1.
  EXPECT_FALSE((kvr::VectorOP_MeanAndStd<short, float>(two, 1, mean, sd)));
  EXPECT_FALSE((kvr::VectorOP_MeanAndStd<short, float>(nullptr, 5, mean, sd)));
  EXPECT_EQ(mean, -1);
  EXPECT_EQ(sd, -1);

  std::vector<short> fives(20001, 5);
  // Equal values must give a deviation of exactly 0, with no rounding residue.
  EXPECT_TRUE((kvr::VectorOP_MeanAndStd<short, float>(fives.data(), 20001, mean, sd)));
  EXPECT_EQ(mean, 5);
  EXPECT_EQ(sd, 0);

  // Many values, extreme magnitudes: compare with a two-pass reference.
  std::vector<short> v(30007);
  // The values spread over the whole short range, so a one-pass sum of squares would lose
  // precision here.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = short((i * 7919) % 65536 - 32768);
  double m = 0;
  for (short s : v) m += s;
  m /= v.size();
  double q = 0;
  for (short s : v) q += (s - m) * (s - m);
  // The divisor is n - 1, matching the sample deviation the helper returns.
  const double ref = std::sqrt(q / (v.size() - 1));
  EXPECT_TRUE((kvr::VectorOP_MeanAndStd<short, float>(v.data(), int(v.size()), mean, sd)));
  EXPECT_NEAR(mean, m, 1e-3);
  EXPECT_NEAR(sd, ref, ref * 1e-6);
}

TEST(VectorUtils, FlatMatrixBasics) {
  float m[16];
  kvr::MatrixIdentity(m, 4);
  // i % 5 == 0 picks indices 0, 5, 10 and 15, the diagonal of a 4x4 matrix.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], (i % 5 == 0) ? 1 : 0);
  const float M[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  float I[9], out[9];
  kvr::MatrixOP_SetIdentity(I, 3);
  kvr::MultiplyMatrix(out, I, M, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], M[i]);
  kvr::MatrixOP_Multiply(out, M, I, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], M[i]);

  // out = A*A with out being A.
  float A[4] = {1, 2, 3, 4};
  // [[1,2],[3,4]] squared is [[7,10],[15,22]], correct even though out is A.
  kvr::MultiplyMatrix(A, A, A, 2);
  EXPECT_EQ(A[0], 7);
  EXPECT_EQ(A[1], 10);
  EXPECT_EQ(A[2], 15);
  EXPECT_EQ(A[3], 22);

  float v[3] = {1, 0, -1};
  // M times (1,0,-1) gives the rows 1-3, 4-6 and 7-10, that is (-2,-2,-3).
  kvr::MultiplyMatrixVector(v, M, v, 3);  // out is v
  EXPECT_EQ(v[0], -2);
  EXPECT_EQ(v[1], -2);
  EXPECT_EQ(v[2], -3);

  float c[9];
  kvr::SetMatrix(c, M, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c[i], M[i]);
  // 1*(50-48) - 2*(40-42) + 3*(32-35) = 2 + 4 - 9 = -3; both names give the same result.
  EXPECT_FLOAT_EQ(kvr::DeterminentMatrix3D(M, 3), -3);
  EXPECT_FLOAT_EQ(kvr::MatrixOP_DeterminentMatrix3D(M, 3), -3);
}

TEST(VectorUtils, InvertMatrix3DTouchesOnlyTheBlock) {
  float M[16] = {2, 0, 0, 9, 0, 4, 0, 9, 0, 0, 8, 9, 9, 9, 9, 9};
  float out[16];
  for (float& x : out) x = -7;
  // With a row stride of 4 only the upper-left 3x3 is read; the diagonal 2, 4, 8 inverts to 0.5,
  // 0.25 and 0.125, and every other entry of out keeps -7.
  kvr::InvertMatrix3D(out, M, 4);
  const float expected[16] = {0.5f, 0, 0, -7, 0, 0.25f, 0, -7, 0, 0, 0.125f, -7, -7, -7, -7, -7};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

  // A general block inverted in place.
  float G[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  const float G0[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  kvr::MatrixOP_InvertMatrix3D(G, G, 3);
  float P[9];
  kvr::MultiplyMatrix(P, G0, G, 3);
  // i % 4 == 0 picks indices 0, 4 and 8, the diagonal of a 3x3 matrix.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(P[i], (i % 4 == 0) ? 1 : 0, 1e-6) << i;
}

TEST(VectorUtils, InvertAffine4x4) {
  struct Case {
    float m[16];
    bool singular;
  };
  // The last two rows have a singular 3x3 block, with a zero row in the first and proportional
  // rows in the second; the expected result is an all-zero output.
  const std::vector<Case> cases = {
      {{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}, false},
      {{0.9f, -0.3f, 0.1f, 12, 0.25f, 1.1f, -0.2f, -4, 0.05f, 0.3f, 2.0f, 7.5f, 0, 0, 0, 1}, false},
      {{0, -1, 0, 5, 2, 0, 0, 6, 0, 0, 0.5f, -1, 0, 0, 0, 1}, false},
      // The bottom row is ignored.
      {{2, 0, 0, 1, 0, 2, 0, 1, 0, 0, 2, 1, 5, 6, 7, 8}, false},
      {{1, 2, 3, 4, 0, 0, 0, 1, 5, 6, 7, 8, 0, 0, 0, 1}, true},
      {{1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 1, 1, 0, 0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    kvr::kvrmat44 in, out;
    for (int i = 0; i < 16; ++i) in.m[i / 4][i % 4] = c.m[i];
    kvr::MatrixOP_InvertMatrix4D3D(out, in);
    if (c.singular) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(out.m[i / 4][i % 4], 0.0f) << i;
      continue;
    }
    EXPECT_EQ(out.m[3][0], 0);
    EXPECT_EQ(out.m[3][1], 0);
    EXPECT_EQ(out.m[3][2], 0);
    EXPECT_EQ(out.m[3][3], 1);
    float a[16];
    // The input is rebuilt with the bottom row 0 0 0 1, because the inverse ignores the given
    // fourth row.
    for (int i = 0; i < 16; ++i) a[i] = (i < 12) ? c.m[i] : (i == 15 ? 1.0f : 0.0f);
    ExpectIdentity4(a, &out.m[0][0], 1e-5);
    ExpectIdentity4(&out.m[0][0], a, 1e-5);

    // Flat form: same upper 3x4 block, bottom row of out untouched.
    float flatOut[16];
    for (float& x : flatOut) x = 42;
    kvr::MatrixOP_InvertMatrix4D3D(flatOut, c.m, 4);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(flatOut[i], out.m[i / 4][i % 4]) << i;
    for (int i = 12; i < 16; ++i) EXPECT_EQ(flatOut[i], 42);
  }

  kvr::kvrmat44 t, tin;
  // A pure translation by (1,2,3) inverts to a translation by (-1,-2,-3).
  const float tr[16] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) t.m[i / 4][i % 4] = tr[i];
  kvr::MatrixOP_InvertMatrix4D3D(tin, t);
  EXPECT_EQ(tin.m[0][3], -1);
  EXPECT_EQ(tin.m[1][3], -2);
  EXPECT_EQ(tin.m[2][3], -3);
  // In place.
  kvr::MatrixOP_InvertMatrix4D3D(t, t);
  EXPECT_EQ(t.m[2][3], -3);
  EXPECT_EQ(t.m[0][0], 1);
}

TEST(VectorUtils, InvertFlatSingularLeavesBottomRow) {
  const float s[16] = {1, 2, 3, 4, 0, 0, 0, 1, 5, 6, 7, 8, 0, 0, 0, 1};
  float out[16];
  for (float& x : out) x = 3;
  // The flat form writes zeros to the upper 12 entries for a singular block and leaves the bottom
  // row at 3.
  kvr::MatrixOP_InvertMatrix4D3D(out, s, 4);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0);
  for (int i = 12; i < 16; ++i) EXPECT_EQ(out[i], 3);
}

}  // namespace
