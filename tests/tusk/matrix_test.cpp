/*
 * Checks the matrix routines against double-precision references and against cases worked out by
 * hand. A matrix is 16 floats, row after row, and a point is multiplied from the left as a row, so
 * the translation sits in elements 12 to 14 and the left factor of a product applies first.
 * VFPU_multiplyMatrix(a, b, out) stores a x b, while VFPU_multiplyMatrixTo(out, a, b) stores b x a
 * and returns out. Outputs may share memory with inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "tusk/matrix.h"

namespace {

using Matrix = float[16];

void randomMatrix(std::mt19937& random, float* m) {
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (int index = 0; index < 16; ++index) m[index] = value(random);
}

// The double-precision product a x b.
void referenceProduct(const float* a, const float* b, double* out) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      double sum = 0;
      // Each factor is widened before multiplying; a float product would carry the same rounding
      // that the reference is meant to expose.
      for (int k = 0; k < 4; ++k) sum += double(a[4 * row + k]) * double(b[4 * k + column]);
      out[4 * row + column] = sum;
    }
  }
}

// Elements reach at most 4 * 10 * 10 = 400, where neighbouring floats are about 3e-5 apart, so
// 1e-3 leaves room for a few roundings but not for a wrong term.
void expectNear(const float* actual, const double* expected) {
  for (int index = 0; index < 16; ++index) EXPECT_NEAR(actual[index], expected[index], 1e-3) << index;
}

TEST(Matrix, ProductMatchesADoubleReference) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    Matrix a, b, out;
    double expected[16];
    randomMatrix(random, a);
    randomMatrix(random, b);
    VFPU_multiplyMatrix(a, b, out);
    referenceProduct(a, b, expected);
    expectNear(out, expected);
    // The other order, through the second entry point.
    EXPECT_EQ(VFPU_multiplyMatrixTo(out, a, b), out);
    referenceProduct(b, a, expected);
    expectNear(out, expected);
  }
}

// An element written too early would spoil the sums that still read it. The results are compared
// bit for bit with a product into separate memory, once for each side.
TEST(Matrix, ProductMayOverwriteEitherInput) {
  std::mt19937 random(11);
  Matrix a, b, separate;
  randomMatrix(random, a);
  randomMatrix(random, b);
  VFPU_multiplyMatrix(a, b, separate);
  Matrix left, right;
  std::memcpy(left, a, sizeof a);
  std::memcpy(right, b, sizeof b);
  VFPU_multiplyMatrix(left, b, left);
  VFPU_multiplyMatrix(a, right, right);
  EXPECT_EQ(std::memcmp(left, separate, sizeof separate), 0);
  EXPECT_EQ(std::memcmp(right, separate, sizeof separate), 0);
  // (m, m, b) gives b x m.
  Matrix m;
  std::memcpy(m, a, sizeof a);
  VFPU_multiplyMatrix(b, a, separate);
  VFPU_multiplyMatrixTo(m, m, b);
  EXPECT_EQ(std::memcmp(m, separate, sizeof separate), 0);
}

TEST(Matrix, IdentityLeavesAProductUnchanged) {
  std::mt19937 random(3);
  Matrix m, original, identity;
  randomMatrix(random, m);
  std::memcpy(original, m, sizeof m);
  EXPECT_EQ(VFPU_identityMatrix(identity), identity);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) EXPECT_EQ(identity[4 * row + column], row == column ? 1.0f : 0.0f);
  }
  // Multiplying by 1 and adding zeros is exact in floating point, so the bits must match and no
  // tolerance is needed.
  VFPU_multiplyMatrix(m, identity, m);
  EXPECT_EQ(std::memcmp(m, original, sizeof m), 0);
  VFPU_multiplyMatrix(identity, m, m);
  EXPECT_EQ(std::memcmp(m, original, sizeof m), 0);
}

TEST(Matrix, ProductAppliesTheLeftFactorFirst) {
  // Scale by 2, then translate by (5, 6, 7): a point (1, 1, 1) lands on (7, 8, 9).
  Matrix scale, translate, both;
  VFPU_identityMatrix(scale);
  scale[0] = scale[5] = scale[10] = 2.0f;
  VFPU_identityMatrix(translate);
  translate[12] = 5.0f;
  translate[13] = 6.0f;
  translate[14] = 7.0f;
  // The order matters: translating first would give (1 + 5) * 2 = 12 on the first axis instead of
  // 1 * 2 + 5 = 7.
  VFPU_multiplyMatrix(scale, translate, both);
  float point[3] = {1.0f, 1.0f, 1.0f};
  // Source and destination are the same array, so this also checks that no axis is overwritten
  // before the others have read it.
  VFPU_transformPoint(point, both, point);
  EXPECT_EQ(point[0], 7.0f);
  EXPECT_EQ(point[1], 8.0f);
  EXPECT_EQ(point[2], 9.0f);
}

TEST(Matrix, TransformPointMatchesADoubleReference) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  for (int round = 0; round < 50; ++round) {
    Matrix m;
    randomMatrix(random, m);
    const float source[3] = {value(random), value(random), value(random)};
    float destination[3];
    VFPU_transformPoint(source, m, destination);
    for (int axis = 0; axis < 3; ++axis) {
      // Elements 3, 7, 11 and 15 don't take part: the point counts as having a fourth coordinate
      // of 1, and there is no division afterwards.
      const double expected = double(source[0]) * m[axis] + double(source[1]) * m[4 + axis] +
                              double(source[2]) * m[8 + axis] + double(m[12 + axis]);
      EXPECT_NEAR(destination[axis], expected, 1e-2) << axis;
    }
  }
}

// The argument counts full turns, so 0.25 is a quarter turn and 3.25 gives the same result.
// Quarter and half turns must be exact, which a sine of a rounded multiple of pi would not ensure.
TEST(Matrix, SinTurnFollowsFullTurns) {
  EXPECT_EQ(VFPU_sinTurn(0.25f), 1.0f);
  EXPECT_EQ(VFPU_sinTurn(-0.25f), -1.0f);
  EXPECT_EQ(VFPU_sinTurn(0.0f), 0.0f);
  EXPECT_EQ(VFPU_sinTurn(0.5f), 0.0f);
  EXPECT_EQ(VFPU_sinTurn(0.75f), -1.0f);
  EXPECT_EQ(VFPU_sinTurn(3.25f), 1.0f);
  // The step is 1/16, exact in binary, so adding it gathers no error and the loop reaches 2.0
  // itself.
  for (float x = -2.0f; x <= 2.0f; x += 0.0625f) {
    EXPECT_NEAR(VFPU_sinTurn(x), std::sin(2.0 * std::numbers::pi * x), 1e-6) << x;
  }
}

TEST(Matrix, SinTurnOfANonFiniteNumberIsZero) {
  // The standard sine gives NaN for these inputs, and NaN would fail this comparison because it
  // equals nothing.
  EXPECT_EQ(VFPU_sinTurn(std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(VFPU_sinTurn(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(VFPU_sinTurn(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

}  // namespace
