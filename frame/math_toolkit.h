// Fast trigonometry, square root, 3D rotation, the frame random generator and the one
// checked float-to-integer conversion.
#pragma once

#include <cstddef>
#include <cstdint>

struct Vector3 {
  float x = 0, y = 0, z = 0;
};

// Row order: m[0] = m00, m[1] = m01, ... m[8] = m22.
struct Matrix3 {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// Cubic approximations, error about 0.02; 0 for a non-finite angle.
double FastCos(double radians);
double FastSin(double radians);
// Approximate square root; 0 at or below 1e-18, +inf for +inf.
double FastSqrt(float x);

// Fills m from three angles (degrees unless `radians` is not 0).
void EulerRotation(Matrix3* m, float a, float b, float c, int radians);
// out = v as a row vector times m; out must not be v.
void RotateVector(Vector3* out, const Vector3* v, const Matrix3* m);

// The frame random generator: one state per render thread, (0, 1, 1) at a thread's first use.
void FrameRandomSeed(uint32_t seed);
uint32_t FrameRandomStep();
// The new value shifted right arithmetically by 16: -32768 .. 32767.
inline int32_t FrameRandomSigned() { return static_cast<int32_t>(FrameRandomStep()) >> 16; }
// n numbers into out, as n calls of FrameRandomSigned draw them.
void FrameRandomSignedRun(int32_t* out, size_t n);

struct FrameRandomState {
  uint32_t v, c, a;
};
FrameRandomState FrameRandomGet();
void FrameRandomSet(FrameRandomState s);
// The state `steps` draws after s, leaving the thread's own state alone.
FrameRandomState FrameRandomAdvance(FrameRandomState s, uint64_t steps);
// The same as far as the numbers go, in a few look-ups for any count: v and c as there, a
// right only in its low five bits (the only ones that choose numbers).
FrameRandomState FrameRandomSkip(FrameRandomState s, uint64_t steps);

// Truncation toward zero that is defined for every value: NaN gives 0, everything else is
// clamped to the 32-bit range first.
inline int32_t TruncToInt(double v) {
  if (v != v) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}
// floor with the same guards.
int32_t FloorToInt(double v);
