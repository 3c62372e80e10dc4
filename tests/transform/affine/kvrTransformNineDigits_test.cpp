// Transformation files hold every float they are given: a value that needs
// nine significant digits (0.106369294) reads back bit for bit, from an
// affine text and from a plain matrix.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"

namespace {

// Floats that no eight significant digits give back.
const float kNineDigits[] = {0.106369294f,  0.113428734f,  -0.0142123755f, 0.0150738815f, 0.121039025f,
                             0.100252375f,  -0.0146586895f, 0.116601676f,  -0.0133809745f, 0.0123709515f,
                             -0.100564495f, 0.0155070685f};

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

// An affine whose translation, rotation, scaling, centre and skews each
// need nine digits, saved as an affine text and read back: every parameter
// and every matrix entry the same bits. With eight digits, 0.106369294 reads
// back as 0.10636929 (one unit in the last place off).
TEST(TransformFiles, NineDigitParametersReadBackBitForBit) {
  kvrTransformAffine affine;
  affine.SetDimension(3);
  const int indices[] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 19, 20, 21};
  int k = 0;
  for (int index : indices) {
    // Scalings of about a tenth, the rest as they are.
    ASSERT_TRUE(affine.SetParameterValueWithoutUpdate(index, kNineDigits[k++ % 12]));
  }
  affine.UpdateAffineParameterAndMatrix();
  const kvrtest::ScratchDir dir;
  const std::string name = dir.File("nine.AFF");
  ASSERT_TRUE(affine.SaveTransform2Disc(name));
  kvrTransformAffine back;
  ASSERT_TRUE(back.SetTransformFromFile(name.c_str()));
  for (int index : indices)
    EXPECT_TRUE(SameBits(back.GetParameters(index), affine.GetParameters(index)))
        << index << ": " << back.GetParameters(index) << " for " << affine.GetParameters(index);
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(SameBits(back.GetMatrixPointer()[i], affine.GetMatrixPointer()[i])) << i;
}

// A plain matrix of twelve entries that each need nine digits, saved and
// read back: the same bits.
TEST(TransformFiles, NineDigitMatrixEntriesReadBackBitForBit) {
  kvrTransformMatrix matrix;
  // Diagonally dominant: invertible.
  for (int i = 0; i < 12; ++i) {
    const float v = kNineDigits[i];
    ASSERT_TRUE(matrix.SetParameterValueWithoutUpdate(i, i % 5 == 0 ? 10.0f * v : v));
  }
  matrix.UpdateAffineParameterAndMatrix();
  const kvrtest::ScratchDir dir;
  const std::string name = dir.File("nine.mat");
  ASSERT_TRUE(matrix.SaveTransform2Disc(name));
  kvrTransformMatrix back;
  ASSERT_TRUE(back.SetTransformFromFile(name.c_str()));
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(SameBits(back.GetMatrixPointer()[i], matrix.GetMatrixPointer()[i]))
        << i << ": " << back.GetMatrixPointer()[i] << " for " << matrix.GetMatrixPointer()[i];
}
