/*
 * Holds three public components, zero by default, with component-wise arithmetic, scalar and cross
 * products and a Euclidean length; each operator and product returns a new point and leaves both
 * operands unchanged.
 */
#pragma once
// A three-component point or vector.

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <type_traits>

template <class T>
class kvrPointT {
 public:
  T x = T(0);
  T y = T(0);
  T z = T(0);

  kvrPointT() = default;
  kvrPointT(T px, T py, T pz) : x(px), y(py), z(pz) {}
  kvrPointT(const kvrPointT& other) = default;
  virtual ~kvrPointT() = default;

  void Set(T px, T py, T pz) {
    x = px;
    y = py;
    z = pz;
  }

  kvrPointT& operator=(const kvrPointT& other) = default;

  kvrPointT operator-(const kvrPointT& o) const { return kvrPointT(x - o.x, y - o.y, z - o.z); }
  kvrPointT operator*(T s) const { return kvrPointT(x * s, y * s, z * s); }

  // Division by zero is a programming error: the process ends with status 1.
  kvrPointT operator/(T s) const {
    if (s == T(0)) {
      std::cerr << "the m should not be zero" << std::endl;
      std::exit(1);
    }
    return kvrPointT(x / s, y / s, z / s);
  }

  // Component-wise product.
  kvrPointT DotMul(const kvrPointT& o) const { return kvrPointT(x * o.x, y * o.y, z * o.z); }
  // Scalar product.
  T VecProduct(const kvrPointT& o) const { return x * o.x + y * o.y + z * o.z; }
  // Cross product: (1,0,0) crossed with (0,1,0) gives (0,0,1).
  kvrPointT CrossMul(const kvrPointT& o) const {
    return kvrPointT(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x);
  }

  T Norm() const {
    // Floating types keep their own precision through the sum and the root.
    if constexpr (std::is_floating_point<T>::value) {
      return std::sqrt(x * x + y * y + z * z);
    } else {
      // Integer components are squared and summed in double, and the cast truncates the root:
      // (1,1,1) gives about 1.73, returned as 1.
      return static_cast<T>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y +
                                      static_cast<double>(z) * z));
    }
  }
};
