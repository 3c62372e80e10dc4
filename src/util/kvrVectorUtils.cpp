/*
 * Free functions over raw float arrays: vectors of n elements, row-major n x n matrices addressed
 * as m[r*n+c], and the upper-left 3x3 or 3x4 blocks of such matrices read with row stride n. Most
 * VectorOP_ and MatrixOP_ entry points only forward to a plain-named worker, so the behaviour
 * lives in that worker. The routines whose output may overlap an input (the cross product, both
 * matrix products and the inverses) compute into locals or a temporary and store only at the end.
 * Heap memory is used only for matrix products larger than their stack buffers.
 */
#include "kvrVectorUtils.h"

#include <cmath>
#include <vector>

namespace kvr {

// Sums a[i]*b[i] for i below n; an n of 0 or less gives 0.
float VectorOP_DotProduct(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Euclidean length as the square root of a's dot product with itself, e.g. {3, 4} gives 5.
float VectorOP_Magnitude(const float* a, int n) { return std::sqrt(VectorOP_DotProduct(a, a, n)); }

void NormaliseVector(float* a, int n) {
  const float m = MagnitudeOfVector<float>(a, n);
  // The negated test also catches a NaN magnitude, since every comparison with NaN is false; the
  // vector is then left as it was. {3, 4} becomes {0.6, 0.8}.
  if (!(m > 0.0f)) return;
  for (int i = 0; i < n; ++i) a[i] /= m;
}

void VectorOP_Normalise(float* a, int n) { NormaliseVector(a, n); }

// Squared Euclidean distance without the square root, for callers that only compare distances;
// VectorOP_Distance takes its root.
float VectorOP_DistanceSquare(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float VectorOP_Distance(const float* a, const float* b, int n) {
  return std::sqrt(VectorOP_DistanceSquare(a, b, n));
}

// Sum of absolute component differences (L1 distance): (0,0) to (3,-4) gives 7.
float VectorOP_DistanceFirstOrderNorm(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

float VectorOP_Cosine(const float* a, const float* b, int n) {
  float ab = 0.0f, aa = 0.0f, bb = 0.0f;
  for (int i = 0; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  // p is zero when either vector is all zeros, or when the product underflows, and returning 0
  // keeps the division below from dividing by zero. For a = (1,0) and b = (1,1): ab = 1, p = 2,
  // and the result is 1/sqrt(2), about 0.707.
  const float p = aa * bb;
  if (p == 0.0f) return 0.0f;
  return ab / std::sqrt(p);
}

void VectorOP_Add(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void VectorOP_Substract(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void VectorOP_Multiple(const float* a, float s, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * s;
}

// All three components are formed before any store, so out may be a or b.
void VectorOP_CrossProduct3D(const float* a, const float* b, float* out) {
  const float x = a[1] * b[2] - a[2] * b[1];
  const float y = a[2] * b[0] - a[0] * b[2];
  const float z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

// Works from the nearer end point N. c is the cosine of the angle at N between N->p and N->F, and
// sqrt(1-c^2)*|pN| is the perpendicular distance. Example: a = (0,0,0), b = (10,0,0), p = (-3,4,0)
// gives N = a, dN = 5, c = -0.6 and a perpendicular of 0.8*5 = 4. Mode 0 returns 4; any other mode
// finds p before a and returns 5. If a equals b, fn is zero, c is 0 and the result is the distance
// to that point.
float VectorOP_Point2LineDistance(const float* p, const float* a, const float* b, float mode) {
  const float da = VectorOP_Distance(p, a, 3);
  const float db = VectorOP_Distance(p, b, 3);
  const float* N = a;
  const float* F = b;
  float dN = da;
  if (da > db) {
    N = b;
    F = a;
    dN = db;
  }
  float pn[3], fn[3];
  VectorOP_Substract(p, N, pn, 3);
  VectorOP_Substract(F, N, fn, 3);
  const float c = VectorOP_Cosine(pn, fn, 3);
  // Rounding can push c^2 slightly above 1; clamping keeps sqrt from returning NaN.
  float s = 1.0f - c * c;
  if (s < 0.0f) s = 0.0f;
  const float perpendicular = std::sqrt(s) * dN;
  // c >= 0 means p projects onto the F side of N, where the perpendicular is also the segment
  // distance.
  if (c >= 0.0f || mode == 0.0f) return perpendicular;
  // Beyond the nearer end point: the distance to the segment is the distance
  // to that end point.
  return dN;
}

void MatrixIdentity(float* m, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) m[r * n + c] = (r == c) ? 1.0f : 0.0f;
}

void MatrixOP_SetIdentity(float* m, int n) { MatrixIdentity(m, n); }

// Copies n*n floats; the same pointer for both is a no-op.
void SetMatrix(float* dst, const float* src, int n) {
  if (dst == src) return;
  for (int i = 0; i < n * n; ++i) dst[i] = src[i];
}

void MatrixOP_SetMatrix(float* dst, const float* src, int n) { SetMatrix(dst, src, n); }

// Products go into t and are copied to out at the end, so out may be A or B without entries being
// overwritten while still needed. Up to 8x8 (64 entries) t is a stack array; larger n uses a heap
// vector. An n below 1 leaves out untouched.
void MultiplyMatrix(float* out, const float* A, const float* B, int n) {
  if (n < 1) return;
  float local[64];
  std::vector<float> heap;
  float* t = local;
  if (n * n > 64) {
    heap.resize(static_cast<std::size_t>(n) * n);
    t = heap.data();
  }
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      float s = 0.0f;
      for (int k = 0; k < n; ++k) s += A[r * n + k] * B[k * n + c];
      t[r * n + c] = s;
    }
  for (int i = 0; i < n * n; ++i) out[i] = t[i];
}

void MatrixOP_Multiply(float* out, const float* A, const float* B, int n) {
  MultiplyMatrix(out, A, B, n);
}

// As in MultiplyMatrix, results are buffered in t (16 entries on the stack, the heap above that),
// so out may be v.
void MultiplyMatrixVector(float* out, const float* M, const float* v, int n) {
  if (n < 1) return;
  float local[16];
  std::vector<float> heap;
  float* t = local;
  if (n > 16) {
    heap.resize(static_cast<std::size_t>(n));
    t = heap.data();
  }
  for (int r = 0; r < n; ++r) {
    float s = 0.0f;
    for (int k = 0; k < n; ++k) s += M[r * n + k] * v[k];
    t[r] = s;
  }
  for (int r = 0; r < n; ++r) out[r] = t[r];
}

void MatrixOP_MultiplyVector(float* out, const float* M, const float* v, int n) {
  MultiplyMatrixVector(out, M, v, n);
}

// Rule of Sarrus on the upper-left 3x3 block. Row r starts at M[r*n], so n = 3 reads a plain 3x3
// matrix and n = 4 reads the linear part of a 4x4.
float DeterminentMatrix3D(const float* M, int n) {
  const float m00 = M[0], m01 = M[1], m02 = M[2];
  const float m10 = M[n], m11 = M[n + 1], m12 = M[n + 2];
  const float m20 = M[2 * n], m21 = M[2 * n + 1], m22 = M[2 * n + 2];
  return m00 * m11 * m22 + m01 * m12 * m20 + m02 * m10 * m21 - m20 * m11 * m02 -
         m10 * m01 * m22 - m00 * m21 * m12;
}

float MatrixOP_DeterminentMatrix3D(const float* M, int n) { return DeterminentMatrix3D(M, n); }

// All nine entries are read into locals before any write, so out may be M. The result is the
// adjugate (the transposed cofactors) times 1/det.
void InvertMatrix3D(float* out, const float* M, int n) {
  const float m00 = M[0], m01 = M[1], m02 = M[2];
  const float m10 = M[n], m11 = M[n + 1], m12 = M[n + 2];
  const float m20 = M[2 * n], m21 = M[2 * n + 1], m22 = M[2 * n + 2];
  const float r = 1.0f / DeterminentMatrix3D(M, n);
  out[0] = r * (m11 * m22 - m12 * m21);
  out[1] = r * (m02 * m21 - m01 * m22);
  out[2] = r * (m01 * m12 - m02 * m11);
  out[n] = r * (m12 * m20 - m10 * m22);
  out[n + 1] = r * (m00 * m22 - m02 * m20);
  out[n + 2] = r * (m02 * m10 - m00 * m12);
  out[2 * n] = r * (m10 * m21 - m11 * m20);
  out[2 * n + 1] = r * (m01 * m20 - m00 * m21);
  out[2 * n + 2] = r * (m00 * m11 - m01 * m10);
}

void MatrixOP_InvertMatrix3D(float* out, const float* M, int n) { InvertMatrix3D(out, M, n); }

// Inverts [A t; 0 1]. The 3x3 part is adj(A)/det(A), and the translation column is -A^-1*t written
// out in cofactors. Only rows 0 to 2 of in are read, so its bottom row is ignored. The result is
// built in r and assigned at the end, so out may be in.
void MatrixOP_InvertMatrix4D3D(kvrmat44& out, const kvrmat44& in) {
  const float m00 = in.m[0][0], m01 = in.m[0][1], m02 = in.m[0][2], m03 = in.m[0][3];
  const float m10 = in.m[1][0], m11 = in.m[1][1], m12 = in.m[1][2], m13 = in.m[1][3];
  const float m20 = in.m[2][0], m21 = in.m[2][1], m22 = in.m[2][2], m23 = in.m[2][3];

  float d = m00 * m11 * m22 + m01 * m12 * m20 + m02 * m10 * m21 - m20 * m11 * m02 -
            m10 * m01 * m22 - m00 * m21 * m12;
  // With a zero determinant d stays 0, which zeroes every entry and, through the test below,
  // m[3][3] too; callers can read that as the sign of a singular block.
  if (d != 0.0f) d = 1.0f / d;

  kvrmat44 r;
  r.m[0][0] = d * (m11 * m22 - m12 * m21);
  r.m[0][1] = d * (m02 * m21 - m01 * m22);
  r.m[0][2] = d * (m01 * m12 - m02 * m11);
  r.m[0][3] = d * (m01 * m13 * m22 - m01 * m12 * m23 + m11 * m02 * m23 - m11 * m03 * m22 -
                   m21 * m02 * m13 + m21 * m03 * m12);
  r.m[1][0] = d * (m12 * m20 - m10 * m22);
  r.m[1][1] = d * (m00 * m22 - m02 * m20);
  r.m[1][2] = d * (m02 * m10 - m00 * m12);
  r.m[1][3] = d * (m00 * m12 * m23 - m00 * m13 * m22 - m10 * m02 * m23 + m10 * m03 * m22 +
                   m20 * m02 * m13 - m20 * m03 * m12);
  r.m[2][0] = d * (m10 * m21 - m11 * m20);
  r.m[2][1] = d * (m01 * m20 - m00 * m21);
  r.m[2][2] = d * (m00 * m11 - m01 * m10);
  r.m[2][3] = d * (m00 * m21 * m13 - m00 * m11 * m23 + m10 * m01 * m23 - m10 * m21 * m03 -
                   m20 * m01 * m13 + m20 * m11 * m03);
  r.m[3][0] = r.m[3][1] = r.m[3][2] = 0.0f;
  r.m[3][3] = (d == 0.0f) ? 0.0f : 1.0f;
  out = r;
}

// Copies the 3x4 block (row stride n) into a kvrmat44 whose bottom row is 0 0 0 1, inverts it, and
// writes back only the 3x4 block. The two copies let out be the same array as in.
void MatrixOP_InvertMatrix4D3D(float* out, const float* in, int n) {
  kvrmat44 a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) a.m[r][c] = in[r * n + c];
  a.m[3][0] = a.m[3][1] = a.m[3][2] = 0.0f;
  a.m[3][3] = 1.0f;
  kvrmat44 b;
  MatrixOP_InvertMatrix4D3D(b, a);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) out[r * n + c] = b.m[r][c];
}

}  // namespace kvr
