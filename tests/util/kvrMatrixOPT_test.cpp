/*
 * Checks the static matrix operations of kvrMatrixOPT on float matrices: setting a square matrix
 * to identity, the 3×3 determinant, the magnitude of the data, 3×3 inversion and 3×3 square root.
 * Each failing call is checked for its exact stderr text, if any, and for leaving the output
 * matrix unchanged. Diag builds 3×3 diagonal matrices and ExpectNear compares two matrices element
 * by element.
 */
#include "kvrMatrixOPT.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using M = kvrMatrixT<float>;
using OP = kvrMatrixOPT<float>;

M Diag(float a, float b, float c) {
  const float d[9] = {a, 0, 0, 0, b, 0, 0, 0, c};
  return M(d, 3, 3);
}

// An ASSERT here ends only this helper, not the calling test.
void ExpectNear(const M& a, const M& b, float tol) {
  ASSERT_EQ(a.GetRowNum(), b.GetRowNum());
  ASSERT_EQ(a.GetColNum(), b.GetColNum());
  for (int i = 0; i < a.GetRowNum() * a.GetColNum(); ++i)
    EXPECT_NEAR(a.GetData()[i], b.GetData()[i], tol) << i;
}

TEST(MatrixOPT, IdentityDeterminantMagnitude) {
  M m(4, 4);
  m.SetAllValue(3);
  EXPECT_TRUE(OP::SetSquareMatrixToIdentity(&m));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m.GetValue(r, c), r == c ? 1 : 0);

  M rect(2, 3);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OP::SetSquareMatrixToIdentity(&rect));
  EXPECT_FALSE(OP::SetSquareMatrixToIdentity(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: SetSquareMatrixToIdentity fail\nerror: SetSquareMatrixToIdentity fail\n");

  const float g[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  const M G(g, 3, 3);
  // 1·(50 - 48) - 2·(40 - 42) + 3·(32 - 35) = -3.
  EXPECT_FLOAT_EQ(OP::ComputeDeterminentMatrix3D(&G), -3);
  M two(2, 2);
  // Anything but a 3×3 matrix, and null, gives a determinant of 0.
  EXPECT_EQ(OP::ComputeDeterminentMatrix3D(&two), 0);
  EXPECT_EQ(OP::ComputeDeterminentMatrix3D(nullptr), 0);

  const float v[4] = {1, 2, 2, 4};
  M V(v, 2, 2);
  // The magnitude is the root of the sum of squares: sqrt(1 + 4 + 4 + 16) = 5; null gives -1 and
  // an empty matrix 0.
  EXPECT_FLOAT_EQ(OP::ComputeMagnitudeOfData(&V), 5);
  EXPECT_EQ(OP::ComputeMagnitudeOfData(nullptr), -1);
  M empty;
  EXPECT_EQ(OP::ComputeMagnitudeOfData(&empty), 0);
}

TEST(MatrixOPT, Invert) {
  M out;
  const M d248 = Diag(2, 4, 8);
  EXPECT_TRUE(OP::ComputeInvertOfMatrix3D(&out, &d248));
  ExpectNear(out, Diag(0.5f, 0.25f, 0.125f), 0);

  const float g[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  M G(g, 3, 3), orig(g, 3, 3);
  // Output and input may be the same matrix.
  EXPECT_TRUE(OP::ComputeInvertOfMatrix3D(&G, &G));  // in place
  ExpectNear(orig * G, Diag(1, 1, 1), 1e-6f);

  M keep = Diag(7, 7, 7);
  // A determinant of 1e-21 counts as zero, so the call fails and the output keeps its values.
  const M tiny = Diag(1e-7f, 1e-7f, 1e-7f);  // determinant 1e-21
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OP::ComputeInvertOfMatrix3D(&keep, &tiny));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: can not invert a matrix with zero determinant, ComputeInvertOfMatrix3D "
            "failed\n");
  ExpectNear(keep, Diag(7, 7, 7), 0);

  M four(4, 4);
  ::testing::internal::CaptureStderr();
  // A 4×4 input and a null output fail without any message.
  EXPECT_FALSE(OP::ComputeInvertOfMatrix3D(&keep, &four));
  EXPECT_FALSE(OP::ComputeInvertOfMatrix3D(nullptr, &tiny));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MatrixOPT, SquareRootSucceeds) {
  struct Case {
    std::vector<float> a;
    float tolerance;
  };
  const std::vector<Case> cases = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-6f},
      {{4, 0, 0, 0, 9, 0, 0, 0, 16}, 1e-4f},
      {{1.2f, 0.1f, 0, -0.1f, 0.9f, 0.05f, 0.02f, 0, 1.1f}, 1e-5f},
      // A rotation by 60 degrees about z: its root is the rotation by 30.
      {{0.5f, -0.8660254f, 0, 0.8660254f, 0.5f, 0, 0, 0, 1}, 1e-5f},
  };
  for (const auto& c : cases) {
    const M A(c.a.data(), 3, 3);
    M X;
    ::testing::internal::CaptureStderr();
    const bool ok = OP::ComputeSquareRootOfMatrix3D(&X, &A, c.tolerance);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ok);
    // Success means X·X differs from A by less than the tolerance in magnitude.
    M E = X * X - A;
    EXPECT_LT(OP::ComputeMagnitudeOfData(&E), c.tolerance);
  }
  const M D = Diag(4, 9, 16);
  M X;
  ASSERT_TRUE(OP::ComputeSquareRootOfMatrix3D(&X, &D, 1e-4f));
  ExpectNear(X, Diag(2, 3, 4), 1e-4f);
  const M I = Diag(1, 1, 1);
  ASSERT_TRUE(OP::ComputeSquareRootOfMatrix3D(&X, &I, 1e-6f));
  ExpectNear(X, I, 0);
}

TEST(MatrixOPT, SquareRootFailures) {
  struct Case {
    std::vector<float> a;
    float tolerance;
  };
  // An error equal to the tolerance counts as failure, so a tolerance of 0 fails even where X·X
  // matches A exactly.
  const std::vector<Case> cases = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0f},        // the test is strict
      {{4, 0, 0, 0, 9, 0, 0, 0, 16}, 0.0f},
      {{-1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-4f},      // no real root
  };
  for (const auto& c : cases) {
    const M A(c.a.data(), 3, 3);
    M X = Diag(5, 5, 5);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(OP::ComputeSquareRootOfMatrix3D(&X, &A, c.tolerance));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string head = "error: square root affine transformation fail due to the estimated error ";
    const std::size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(" of tollerance\n", at), std::string::npos) << err;
    // On failure X keeps the values it had before the call.
    ExpectNear(X, Diag(5, 5, 5), 0);  // unchanged
  }
  // The identity is reached exactly, so the reported error is 0.
  const M I = Diag(1, 1, 1);
  M X;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OP::ComputeSquareRootOfMatrix3D(&X, &I, 0.0f));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: square root affine transformation fail due to the estimated error 0 > 0 of "
            "tollerance\n");

  const M four(4, 4);
  ::testing::internal::CaptureStderr();
  // A non-3×3 input and a null output fail without any message.
  EXPECT_FALSE(OP::ComputeSquareRootOfMatrix3D(&X, &four, 1e-3f));
  EXPECT_FALSE(OP::ComputeSquareRootOfMatrix3D(nullptr, &four, 1e-3f));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
