#pragma once
// Scalar helpers and the cubic B-spline basis.

#include <cmath>
#include <cstdio>

namespace kvr {

// Absolute value (used with float, long double and int).
template <class T>
inline T abs(T x) {
  return x < 0 ? -x : x;
}

inline float absf(float x) { return x >= 0 ? x : -x; }

// Nearest int, halves away from zero. NaN gives 0; values beyond the range of
// int saturate at INT_MIN / INT_MAX.
int round(float x);

inline float maxf(float a, float b) { return a > b ? a : b; }
inline float minf(float a, float b) { return a > b ? b : a; }

namespace detail {
void ReportGaussianSigma();
}

// Normal density with the given mean and standard deviation. A sigma that is
// not positive writes an error line and is returned as the result.
template <class T>
T Gaussian(T x, T mean, T sigma) {
  if (!(sigma > 0)) {
    detail::ReportGaussianSigma();
    return sigma;
  }
  const T d = x - mean;
  const T s2 = sigma * sigma;
  const double v = (0.39894228 / static_cast<double>(sigma)) *
                   std::exp(-0.5 * static_cast<double>(d) * static_cast<double>(d) /
                            static_cast<double>(s2));
  return static_cast<T>(v);
}

// exp(-x^2/2), not normalised.
template <class T>
inline T NGaussian(T x) {
  return static_cast<T>(std::exp(-0.5 * static_cast<double>(x) * static_cast<double>(x)));
}

template <class T>
inline bool InclusiveBetween(T value, T lo, T hi) {
  return lo <= value && value <= hi;
}

template <class T>
inline void ExchangeTwoValues(T& a, T& b) {
  T t = a;
  a = b;
  b = t;
}

// Make each pair (from[i], to[i]) ascending for i < n.
template <class T>
inline void CorrectFromTo(T* from, T* to, int n) {
  for (int i = 0; i < n; ++i)
    if (from[i] > to[i]) ExchangeTwoValues(from[i], to[i]);
}

// Cubic B-spline kernel and its first and second derivatives at distance x.
inline float BSpline(float x) {
  const double m = x < 0 ? -static_cast<double>(x) : static_cast<double>(x);
  if (m <= 1.0) return static_cast<float>(0.5 * m * m * m - m * m + 0.6666666666666666);
  if (m <= 2.0) {
    const double t = 2.0 - m;
    return static_cast<float>(t * t * t / 6.0);
  }
  return 0.0f;
}

inline float BSplineDerivative(float x) {
  const double s = x < 0 ? -1.0 : 1.0;
  const double m = x < 0 ? -static_cast<double>(x) : static_cast<double>(x);
  if (m <= 1.0) return static_cast<float>(s * (1.5 * m * m - 2.0 * m));
  if (m <= 2.0) {
    const double t = 2.0 - m;
    return static_cast<float>(s * (-0.5 * t * t));
  }
  return 0.0f;
}

inline float BSplineSecondDerivative(float x) {
  const double m = x < 0 ? -static_cast<double>(x) : static_cast<double>(x);
  if (m <= 1.0) return static_cast<float>(3.0 * m - 2.0);
  if (m <= 2.0) return static_cast<float>(2.0 - m);
  return 0.0f;
}

// Segment polynomials of one cell for node offsets i = -1, 0, 1, 2 at the
// local coordinate u; other i give 0.
inline float BSplinei(int i, float uf) {
  const double u = uf;
  switch (i) {
    case -1: {
      const double t = 1.0 - u;
      return static_cast<float>(t * t * t / 6.0);
    }
    case 0: return static_cast<float>(0.5 * u * u * u - u * u + 0.6666666666666666);
    case 1: return static_cast<float>((-3.0 * u * u * u + 3.0 * u * u + 3.0 * u + 1.0) / 6.0);
    case 2: return static_cast<float>(u * u * u / 6.0);
    default: return 0.0f;
  }
}

inline float DerivativeOfBSplinei(int i, float uf) {
  const double u = uf;
  switch (i) {
    case -1: {
      const double t = 1.0 - u;
      return static_cast<float>(-0.5 * t * t);
    }
    case 0: return static_cast<float>((3.0 * u - 4.0) * u * 0.5);
    case 1: return static_cast<float>(u + 0.5 - 1.5 * u * u);
    case 2: return static_cast<float>(0.5 * u * u);
    default: return 0.0f;
  }
}

inline float SecondDerivativeOfBSplinei(int i, float uf) {
  const double u = uf;
  switch (i) {
    case -1: return static_cast<float>(1.0 - u);
    case 0: return static_cast<float>(3.0 * u - 2.0);
    case 1: return static_cast<float>(1.0 - 3.0 * u);
    case 2: return static_cast<float>(u);
    default: return 0.0f;
  }
}

}  // namespace kvr
