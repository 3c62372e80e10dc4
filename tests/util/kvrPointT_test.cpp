/*
 * Checks kvrPointT, a point of three components. DotMul multiplies component by component,
 * VecProduct sums those products and CrossMul gives the cross product. Division by zero ends the
 * process with code 1.
 */
#include "kvrPointT.h"

#include <gtest/gtest.h>

namespace {

TEST(PointT, Products) {
  const kvrPointT<long double> a(1, 2, 3), b(4, 5, 6);
  const kvrPointT<long double> d = a.DotMul(b);
  EXPECT_EQ(d.x, 4);
  EXPECT_EQ(d.y, 10);
  EXPECT_EQ(d.z, 18);
  EXPECT_EQ(a.VecProduct(b), 32);
  const kvrPointT<long double> c = a.CrossMul(b);
  // The cross product of (1,2,3) and (4,5,6) is (2*6-3*5, 3*4-1*6, 1*5-2*4) = (-3, 6, -3).
  EXPECT_EQ(c.x, -3);
  EXPECT_EQ(c.y, 6);
  EXPECT_EQ(c.z, -3);
  const kvrPointT<float> z = kvrPointT<float>(1, 0, 0).CrossMul(kvrPointT<float>(0, 1, 0));
  EXPECT_EQ(z.x, 0);
  EXPECT_EQ(z.y, 0);
  EXPECT_EQ(z.z, 1);
}

TEST(PointT, ArithmeticAndNorm) {
  kvrPointT<float> p;
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.z, 0);
  p.Set(3, 4, 12);
  // The length is sqrt(9 + 16 + 144) = sqrt(169) = 13.
  EXPECT_EQ(p.Norm(), 13);
  kvrPointT<float> q = p - kvrPointT<float>(1, 1, 1);
  EXPECT_EQ(q.x, 2);
  EXPECT_EQ(q.z, 11);
  q = q * 2.0f;
  EXPECT_EQ(q.y, 6);
  q = q / 4.0f;
  EXPECT_EQ(q.x, 1);
  EXPECT_EQ(q.z, 5.5f);
  kvrPointT<int> i(7, -9, 4);
  kvrPointT<int> j(i);
  // Integer division truncates toward zero, so -9/2 is -4.
  EXPECT_EQ((j / 2).y, -4);
  EXPECT_EQ(kvrPointT<int>(0, 3, 4).Norm(), 5);
}

TEST(PointTDeathTest, DivisionByZeroEndsTheProcess) {
  const kvrPointT<float> p(1, 2, 3);
  EXPECT_EXIT({ kvrPointT<float> r = p / 0.0f; }, ::testing::ExitedWithCode(1),
              "the m should not be zero");
  const kvrPointT<int> i(1, 2, 3);
  EXPECT_EXIT({ kvrPointT<int> r = i / 0; }, ::testing::ExitedWithCode(1),
              "the m should not be zero");
}

}  // namespace
