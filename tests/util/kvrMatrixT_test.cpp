/*
 * Checks kvrMatrixT, a matrix kept as one row-major array. Zero or negative dimensions give an
 * empty matrix with a null array. Copies and assignments get arrays of their own. MallocNewData
 * reshapes or refills a matrix. Products, sums and differences of mismatched sizes end the process
 * with "Dimension not matched".
 */
#include "kvrMatrixT.h"

#include <gtest/gtest.h>

namespace {

// An empty matrix reports zero rows, zero columns and a null array, whatever dimensions it was
// asked for.
template <class T>
void ExpectEmpty(const kvrMatrixT<T>& m) {
  EXPECT_EQ(m.GetRowNum(), 0);
  EXPECT_EQ(m.GetColNum(), 0);
  EXPECT_EQ(m.GetData(), nullptr);
}

TEST(MatrixT, EmptyConstructionAndAssignment) {
  // A zero or negative count on either side gives an empty matrix, just as the default constructor
  // does.
  kvrMatrixT<float> a(0, 3), b(-1, 2), c;
  ExpectEmpty(a);
  ExpectEmpty(b);
  ExpectEmpty(c);
  const float d[2] = {1, 2};
  kvrMatrixT<float> e(d, 0, 2);
  ExpectEmpty(e);
  kvrMatrixT<float> f(a);
  ExpectEmpty(f);
  kvrMatrixT<float> g(3, 3);
  g = c;
  ExpectEmpty(g);
  // An empty matrix counts as square, since its zero rows equal its zero columns.
  EXPECT_TRUE(c.IsSqrMatrix());
}

TEST(MatrixT, ConstructionCopyAndSelfAssignment) {
  const float d[6] = {1, 2, 3, 4, 5, 6};
  kvrMatrixT<float> m(d, 2, 3);
  EXPECT_EQ(m.GetRowNum(), 2);
  EXPECT_EQ(m.GetColNum(), 3);
  EXPECT_FALSE(m.IsSqrMatrix());
  // Elements are read row by row: (1,0) is d[1*3+0] = d[3] = 4, and (0,2) is d[2] = 3.
  EXPECT_EQ(m.GetValue(1, 0), 4);
  EXPECT_EQ(m.GetValue(0, 2), 3);

  kvrMatrixT<float> z(2, 2);
  // A matrix built from dimensions alone starts with every element zero.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z.GetData()[i], 0);

  kvrMatrixT<float> copy(m);
  EXPECT_NE(copy.GetData(), m.GetData());
  m.SetValue(-1, 0, 0);
  EXPECT_EQ(copy.GetValue(0, 0), 1);  // deep copy

  kvrMatrixT<float> assigned;
  assigned = copy;
  EXPECT_NE(assigned.GetData(), copy.GetData());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(assigned.GetData()[i], d[i]);

  kvrMatrixT<float>& self = assigned;
  // Assigning a matrix to itself must leave its values as they were.
  assigned = self;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(assigned.GetData()[i], d[i]);

  assigned.SetAllValue(2.5f);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(assigned.GetData()[i], 2.5f);
}

TEST(MatrixT, MallocNewData) {
  const float d[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  kvrMatrixT<float> m(d, 3, 4);
  const float* before = m.GetData();
  // An invalid shape is refused, and the old shape and contents stay in place.
  EXPECT_FALSE(m.MallocNewData(0, 5));
  EXPECT_EQ(m.GetRowNum(), 3);
  EXPECT_EQ(m.GetValue(2, 3), 12);
  EXPECT_TRUE(m.MallocNewData(2, 6));  // same element count: array kept, zeroed
  EXPECT_EQ(m.GetData(), before);
  EXPECT_EQ(m.GetRowNum(), 2);
  EXPECT_EQ(m.GetColNum(), 6);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m.GetData()[i], 0);
  // Refilling from data takes the first rows*cols values, so 2x2 from d holds {1,2,3,4} and (1,1)
  // = d[3] = 4.
  EXPECT_TRUE(m.MallocNewData(d, 2, 2));
  EXPECT_EQ(m.GetValue(1, 1), 4);
  EXPECT_FALSE(m.MallocNewData(d, 2, -1));
  EXPECT_EQ(m.GetRowNum(), 2);
  // Refilling from the matrix's own array keeps its contents.
  EXPECT_TRUE(m.MallocNewData(m.GetData(), 4, 1));
  // The 4x1 result reads its own former 2x2 array {1,2,3,4}, so (3,0) is the fourth value, 4.
  EXPECT_EQ(m.GetValue(3, 0), 4);
}

TEST(MatrixT, Arithmetic) {
  const float a[6] = {1, 2, 3, 4, 5, 6};     // 2x3
  const float b[6] = {7, 8, 9, 10, 11, 12};  // 3x2
  kvrMatrixT<float> A(a, 2, 3), B(b, 3, 2);
  // A 2x3 by 3x2 product is 2x2: (0,0) = 1*7 + 2*9 + 3*11 = 58, and (1,1) = 4*8 + 5*10 + 6*12 =
  // 154.
  kvrMatrixT<float> P = A * B;
  ASSERT_EQ(P.GetRowNum(), 2);
  ASSERT_EQ(P.GetColNum(), 2);
  EXPECT_EQ(P.GetValue(0, 0), 58);
  EXPECT_EQ(P.GetValue(0, 1), 64);
  EXPECT_EQ(P.GetValue(1, 0), 139);
  EXPECT_EQ(P.GetValue(1, 1), 154);

  // Scaling doubles each element, so S(1,2) = 2*6 = 12; then (A+S)(0,1) = 2+4 = 6 and (A-S)(1,0) =
  // 4-8 = -4.
  kvrMatrixT<float> S = A * 2.0f;
  EXPECT_EQ(S.GetValue(1, 2), 12);
  kvrMatrixT<float> Sum = A + S;
  EXPECT_EQ(Sum.GetValue(0, 1), 6);
  kvrMatrixT<float> D = A - S;
  EXPECT_EQ(D.GetValue(1, 0), -4);

  // Only (1,1) of the zeroed 3x3 matrix is 0.5, so the product's (1,1) is 0.5*0.5 = 0.25.
  kvrMatrixT<long double> L(3, 3);
  L.SetValue(0.5L, 1, 1);
  EXPECT_EQ((L * L).GetValue(1, 1), 0.25L);
}

// A product needs the left columns to equal the right rows (3 against 2 here), and a sum or
// difference needs equal shapes (2x3 against 3x2).
TEST(MatrixTDeathTest, MismatchedSizesAbort) {
  kvrMatrixT<float> A(2, 3), B(2, 3);
  EXPECT_DEATH({ kvrMatrixT<float> r = A * B; }, "Dimension not matched");
  kvrMatrixT<float> C(3, 2);
  EXPECT_DEATH({ kvrMatrixT<float> r = A + C; }, "Dimension not matched");
  EXPECT_DEATH({ kvrMatrixT<float> r = A - C; }, "Dimension not matched");
}

}  // namespace
