#pragma once
// Static operations on kvrMatrixT: identity, determinant, Frobenius norm,
// 3x3 inverse and 3x3 matrix square root.

#include <cmath>
#include <iostream>

#include "kvrMathUtils.h"
#include "kvrMatrixT.h"

template <class T>
class kvrMatrixOPT {
 public:
  // m becomes the identity of its size; false (with a message) for a null
  // pointer or a matrix that is not square.
  static bool SetSquareMatrixToIdentity(kvrMatrixT<T>* m) {
    if (m == nullptr || !m->IsSqrMatrix()) {
      std::cerr << "error: SetSquareMatrixToIdentity fail\n";
      return false;
    }
    m->SetAllValue(T(0));
    for (int i = 0; i < m->GetColNum(); ++i) m->SetValue(T(1), i, i);
    return true;
  }

  // Determinant of a 3x3 matrix; 0 for a null pointer or any other size.
  static T ComputeDeterminentMatrix3D(const kvrMatrixT<T>* m) {
    if (m == nullptr || m->GetRowNum() != 3 || m->GetColNum() != 3) return T(0);
    const T* a = m->GetData();
    return a[0] * a[4] * a[8] + a[1] * a[5] * a[6] + a[2] * a[3] * a[7] - a[6] * a[4] * a[2] -
           a[3] * a[1] * a[8] - a[0] * a[7] * a[5];
  }

  // Frobenius norm; -1 for a null pointer, 0 for an empty matrix.
  static T ComputeMagnitudeOfData(const kvrMatrixT<T>* m) {
    if (m == nullptr) return T(-1);
    const T* a = m->GetData();
    if (a == nullptr) return T(0);
    const int n = m->GetRowNum() * m->GetColNum();
    T s = T(0);
    for (int i = 0; i < n; ++i) s += a[i] * a[i];
    return static_cast<T>(std::sqrt(s));
  }

  // out = inverse of the 3x3 matrix in; out may be in. A determinant below
  // 1e-20 in magnitude fails with a message and leaves out unchanged.
  static bool ComputeInvertOfMatrix3D(kvrMatrixT<T>* out, const kvrMatrixT<T>* in) {
    if (out == nullptr || in == nullptr || in->GetRowNum() != 3 || in->GetColNum() != 3)
      return false;
    const T d = ComputeDeterminentMatrix3D(in);
    if (!(kvr::abs(d) >= T(1e-20))) {
      std::cerr << "error: can not invert a matrix with zero determinant, "
                   "ComputeInvertOfMatrix3D failed\n";
      return false;
    }
    const T r = T(1) / d;
    const T* m = in->GetData();
    T v[9];
    v[0] = r * (m[4] * m[8] - m[5] * m[7]);
    v[1] = r * (m[2] * m[7] - m[1] * m[8]);
    v[2] = r * (m[1] * m[5] - m[2] * m[4]);
    v[3] = r * (m[5] * m[6] - m[3] * m[8]);
    v[4] = r * (m[0] * m[8] - m[2] * m[6]);
    v[5] = r * (m[2] * m[3] - m[0] * m[5]);
    v[6] = r * (m[3] * m[7] - m[4] * m[6]);
    v[7] = r * (m[1] * m[6] - m[0] * m[7]);
    v[8] = r * (m[0] * m[4] - m[1] * m[3]);
    out->MallocNewData(v, 3, 3);
    return true;
  }

  // out = X with X*X close to A (Frobenius error strictly below tolerance):
  // Newton iteration from the identity, then Denman-Beavers iteration. On
  // failure a message is written and out is unchanged.
  static bool ComputeSquareRootOfMatrix3D(kvrMatrixT<T>* out, const kvrMatrixT<T>* A,
                                          T tolerance) {
    if (out == nullptr || A == nullptr || A->GetRowNum() != 3 || A->GetColNum() != 3)
      return false;
    const int kMaxIterations = 1024;
    T e = T(0);

    kvrMatrixT<T> X(3, 3);
    SetSquareMatrixToIdentity(&X);
    kvrMatrixT<T> P, Q;
    for (int it = 0; it < kMaxIterations; ++it) {
      P = X;
      if (!ComputeInvertOfMatrix3D(&Q, &P)) break;
      X = (P + (*A) * Q) * T(0.5);
      kvrMatrixT<T> E = X * X - *A;
      e = ComputeMagnitudeOfData(&E);
      if (e < tolerance) {
        *out = X;
        return true;
      }
    }

    kvrMatrixT<T> Y(*A);
    kvrMatrixT<T> Z(3, 3);
    SetSquareMatrixToIdentity(&Z);
    kvrMatrixT<T> R, Pi, Ri;
    for (int it = 0; it < kMaxIterations; ++it) {
      P = Y;
      R = Z;
      if (!ComputeInvertOfMatrix3D(&Pi, &P)) break;
      if (!ComputeInvertOfMatrix3D(&Ri, &R)) break;
      Y = (P + Ri) * T(0.5);
      Z = (R + Pi) * T(0.5);
      kvrMatrixT<T> E = Y * Y - *A;
      e = ComputeMagnitudeOfData(&E);
      if (e < tolerance) {
        *out = Y;
        return true;
      }
    }

    std::cerr << "error: square root affine transformation fail due to the estimated error " << e
              << " > " << tolerance << " of tollerance\n";
    return false;
  }
};
