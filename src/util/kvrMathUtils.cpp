#include "kvrMathUtils.h"

#include <climits>
#include <iostream>

namespace kvr {

int round(float x) {
  if (x != x) return 0;  // NaN
  const double d = static_cast<double>(x);
  // 2^31: the first value whose truncation no longer fits in int.
  const double kLimit = 2147483648.0;
  if (d >= 0) {
    const double t = d + 0.5;
    if (t >= kLimit) return INT_MAX;
    return static_cast<int>(t);
  }
  const double t = -d + 0.5;
  if (t >= kLimit) return INT_MIN;
  return -static_cast<int>(t);
}

namespace detail {
void ReportGaussianSigma() { std::cerr << "error: sigma=0 in Gaussian function\n"; }
}  // namespace detail

}  // namespace kvr
