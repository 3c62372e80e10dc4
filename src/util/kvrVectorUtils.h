#pragma once
// Operations on float vectors, flat row-major square matrices and the
// homogeneous 4x4 affine matrix kvrmat44.

#include <cmath>
#include <type_traits>

namespace kvr {

// A 4x4 float matrix, row-major: m[r][c].
struct kvrmat44 {
  float m[4][4];
};

// ---- vectors of n floats -------------------------------------------------
float VectorOP_DotProduct(const float* a, const float* b, int n);
float VectorOP_Magnitude(const float* a, int n);

template <class T>
T MagnitudeOfVector(const T* a, int n) {
  T s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * a[i];
  return static_cast<T>(std::sqrt(s));
}

// Divide by the magnitude in place; a magnitude that is not above 0 keeps a.
void NormaliseVector(float* a, int n);
void VectorOP_Normalise(float* a, int n);
float VectorOP_Distance(const float* a, const float* b, int n);
float VectorOP_DistanceSquare(const float* a, const float* b, int n);
float VectorOP_DistanceFirstOrderNorm(const float* a, const float* b, int n);
// Cosine of the angle between a and b; 0 when either is a zero vector.
float VectorOP_Cosine(const float* a, const float* b, int n);
// Element-wise; out may be one of the inputs.
void VectorOP_Add(const float* a, const float* b, float* out, int n);
void VectorOP_Substract(const float* a, const float* b, float* out, int n);
void VectorOP_Multiple(const float* a, float s, float* out, int n);
// out = a x b for 3-vectors; out may be a or b.
void VectorOP_CrossProduct3D(const float* a, const float* b, float* out);
// Distance of the 3-point p to the line through a and b. With mode 0 the
// line is infinite; otherwise a point beyond the nearer end point gets its
// distance to that end point (distance to the segment).
float VectorOP_Point2LineDistance(const float* p, const float* a, const float* b, float mode);

// Mean and sample standard deviation (divisor n-1) of n values, summed in
// long double. False (outputs untouched) for a null array or n < 2.
template <class T, class F>
bool VectorOP_MeanAndStd(const T* data, int n, F& mean, F& std) {
  if (data == nullptr || n < 2) return false;
  long double S = 0, Q = 0;
  auto square = [](T v) -> long double {
    if constexpr (std::is_integral<T>::value && sizeof(T) <= 2) {
      return static_cast<long double>(static_cast<int>(v) * static_cast<int>(v));
    } else {
      return static_cast<long double>(v) * static_cast<long double>(v);
    }
  };
  if (n < 10000) {
    for (int i = 0; i < n; ++i) {
      S += static_cast<long double>(data[i]);
      Q += square(data[i]);
    }
  } else {
    long double s = 0, q = 0;
    for (int i = 0; i < n; ++i) {
      s += static_cast<long double>(data[i]);
      q += square(data[i]);
      if (i % 10000 == 0) {
        S += s;
        Q += q;
        s = 0;
        q = 0;
      }
    }
    S += s;
    Q += q;
  }
  const long double m = S / n;
  long double var = (Q - n * m * m) / (n - 1);
  if (!(var > 0)) var = 0;  // rounding may leave a tiny negative value
  mean = static_cast<F>(m);
  std = static_cast<F>(std::sqrt(var));
  return true;
}

// ---- flat n x n matrices, row-major ---------------------------------------
void MatrixIdentity(float* m, int n);
void MatrixOP_SetIdentity(float* m, int n);
void SetMatrix(float* dst, const float* src, int n);
void MatrixOP_SetMatrix(float* dst, const float* src, int n);
// out = A*B; out may be A or B.
void MultiplyMatrix(float* out, const float* A, const float* B, int n);
void MatrixOP_Multiply(float* out, const float* A, const float* B, int n);
// out = M*v; out may be v.
void MultiplyMatrixVector(float* out, const float* M, const float* v, int n);
void MatrixOP_MultiplyVector(float* out, const float* M, const float* v, int n);
// Determinant of the upper-left 3x3 block of a matrix of row length n.
float DeterminentMatrix3D(const float* M, int n);
float MatrixOP_DeterminentMatrix3D(const float* M, int n);
// Upper-left 3x3 block of out = inverse of M's block (no singularity test:
// test the determinant first). out may be M.
void InvertMatrix3D(float* out, const float* M, int n);
void MatrixOP_InvertMatrix3D(float* out, const float* M, int n);

// Inverse of a homogeneous affine matrix (the bottom row of in is taken as
// 0 0 0 1). A singular 3x3 block gives an all-zero result with out.m[3][3] = 0.
// out may be in.
void MatrixOP_InvertMatrix4D3D(kvrmat44& out, const kvrmat44& in);
// The same on the upper 3x4 blocks of flat matrices of row length n (n >= 4);
// the bottom row of out is not written.
void MatrixOP_InvertMatrix4D3D(float* out, const float* in, int n);

}  // namespace kvr
