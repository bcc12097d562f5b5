// 4x4 single-precision matrices in rows of four; points are row vectors (p' = p x M), so the
// translation sits in elements 12, 13 and 14.
#pragma once

inline constexpr int MATRIX_ELEMENTS = 16;

// out = a x b (a applies first); out may be a or b.
void VFPU_multiplyMatrix(const float* a, const float* b, float* out);
// out = b x a; out may be a or b. Returns out.
float* VFPU_multiplyMatrixTo(float* out, const float* a, const float* b);
float* VFPU_identityMatrix(float* out);
// dst = (x, y, z, 1) x m, affine part only; src and dst may be the same.
void VFPU_transformPoint(const float* src, const float* m, float* dst);
// sin(2 pi x); 0 when the result would not be finite.
float VFPU_sinTurn(float x);
