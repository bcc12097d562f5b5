/*
 * Multiplies 4x4 matrices, transforms points by them and computes a sine from an angle given in
 * turns, with no state between calls.
 */
#include "tusk/matrix.h"

#include <cmath>
#include <cstring>
#include <numbers>

void VFPU_multiplyMatrix(const float* a, const float* b, float* out) {
  // Collected in a local array so that out may be a or b without overwriting inputs still to be
  // read.
  float product[MATRIX_ELEMENTS];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[4 * row + k] * b[4 * k + column];
      product[4 * row + column] = sum;
    }
  }
  std::memcpy(out, product, sizeof product);
}

float* VFPU_multiplyMatrixTo(float* out, const float* a, const float* b) {
  VFPU_multiplyMatrix(b, a, out);
  return out;
}

float* VFPU_identityMatrix(float* out) {
  // The diagonal sits at 0, 5, 10 and 15, the multiples of 5.
  for (int index = 0; index < MATRIX_ELEMENTS; ++index) out[index] = (index % 5 == 0) ? 1.0f : 0.0f;
  return out;
}

// Elements 3, 7, 11 and 15 are not read, so no division by w takes place.
void VFPU_transformPoint(const float* src, const float* m, float* dst) {
  const float x = src[0], y = src[1], z = src[2];
  const float transformed[3] = {
      x * m[0] + y * m[4] + z * m[8] + m[12],
      x * m[1] + y * m[5] + z * m[9] + m[13],
      x * m[2] + y * m[6] + z * m[10] + m[14],
  };
  std::memcpy(dst, transformed, sizeof transformed);
}

float VFPU_sinTurn(float x) {
  // Work in quarter turns: whole quarters pick the quadrant exactly, so the axes give
  // exact 0 and +-1 and large arguments lose nothing to a multiplication by pi.
  const double quarters = 4.0 * static_cast<double>(x);
  if (!std::isfinite(quarters)) return 0.0f;
  const double whole = std::nearbyint(quarters);
  // The remainder is within half a quarter, so the angle stays within pi/4 of zero. For x = 0.3
  // there are 1.2 quarters: whole is 1 and the result is cos(0.2 * pi/2), about 0.951.
  const double angle = (quarters - whole) * (std::numbers::pi / 2.0);
  // fmod keeps the sign, so 4 is added before the final modulo: whole = -1 gives quadrant 3.
  // Reducing first also keeps the cast to long in range.
  const long quadrant = static_cast<long>(std::fmod(whole, 4.0) + 4.0) % 4;
  double result = 0.0;
  switch (quadrant) {
    case 0: result = std::sin(angle); break;
    case 1: result = std::cos(angle); break;
    case 2: result = -std::sin(angle); break;
    default: result = -std::cos(angle); break;
  }
  const auto single = static_cast<float>(result);
  return std::isfinite(single) ? single : 0.0f;
}
