#include "math_toolkit.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kTable[64] = {
    0xB430735A, 0xCFBFBA73, 0x96EF5190, 0x8CCC8D8A, 0x15F931AB, 0x9430CB32, 0xFE0E552A, 0x1B342C6A,
    0xB9322931, 0x4DC389FD, 0x3EECA332, 0x241A0095, 0xC485794C, 0xDF81A828, 0x5DE815F1, 0x905AFBFF,
    0x3FC405E1, 0x3BD885E9, 0xD14ECF8C, 0x940C7F93, 0x0B12F29A, 0x9220F6FC, 0x10972EA9, 0xFFB1F235,
    0x999BDA8E, 0x9F97488C, 0xDBB26956, 0x30078C05, 0x138D5052, 0xC7D985DB, 0xD5F9382D, 0x622F2DC8,
    0x953A7214, 0x09EF6F19, 0x7936EBCF, 0xB6F719BA, 0x0FF40173, 0x66B17273, 0x583C945A, 0x2009C456,
    0x6C969F35, 0x2FD25CB9, 0x3B237AA3, 0x9D8A8DAF, 0xF94F227D, 0xBF85911B, 0xDA0A9520, 0x3BBE9CCC,
    0x69348DAE, 0x739F2546, 0xAB2571D2, 0xBD83FB24, 0x4CAAFC64, 0x6A4B7BEA, 0x5BF258F0, 0xD38B7488,
    0xB6E823C0, 0x7840D123, 0xFA5B91F1, 0xE736B75F, 0x66B76261, 0xCB7B4F7A, 0x3FDD5618, 0x442D85B2,
};

// Sanitizer builds keep the state in static TLS: the leak checker's reader of a dlopened
// library's dynamic TLS crashes on this glibc, and ThreadSanitizer takes the reuse of its
// blocks by later threads for races. Plug-ins otherwise keep the default model, so
// a host may load any number of them.
#ifdef VORN_STATIC_TLS
#define VORN_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define VORN_TLS_MODEL
#endif
thread_local FrameRandomState tRandom VORN_TLS_MODEL{0, 1, 1};

// The cubic on u measured in half periods. The parity of floor(u) is taken in floating
// point, so no angle is converted to an integer.
double HalfPeriodCubic(double u) {
  if (!std::isfinite(u)) return 0;
  const double n = std::floor(u);
  const double t = u - n;
  const double p = 1.0 - t * t * (6.0 - 4.0 * t);
  return std::fmod(n, 2.0) != 0.0 ? -p : p;
}

}  // namespace

double FastCos(double x) { return HalfPeriodCubic(x * static_cast<double>(0.31830987f)); }
double FastSin(double x) { return HalfPeriodCubic(x * static_cast<double>(0.31830987f) - 0.5); }

double FastSqrt(float x) {
  if (!(x > 1e-18f)) return 0;
  if (std::isinf(x)) return x;
  uint32_t i;
  std::memcpy(&i, &x, 4);
  const uint32_t yb = 0x5F3997BBu - ((i >> 1) & 0x3FFFFFFFu);
  float y0;
  std::memcpy(&y0, &yb, 4);
  const float hx = x * 0.5f;
  const double y1 = y0 * (1.5 - static_cast<double>(y0) * y0 * hx);
  const double y2 = y1 * (1.5 - hx * y1 * y1);
  const float f = static_cast<float>(1.5 - hx * y2 * y2);
  return static_cast<double>(x) * y2 * f;
}

void EulerRotation(Matrix3* m, float a, float b, float c, int radians) {
  double ra = a, rb = b, rc = c;
  if (radians == 0) {
    const double k = 0.017453292f;
    ra *= k;
    rb *= k;
    rc *= k;
  }
  const float cA = static_cast<float>(FastCos(ra)), sA = static_cast<float>(FastSin(ra));
  const float cB = static_cast<float>(FastCos(rb)), sB = static_cast<float>(FastSin(rb));
  const float cC = static_cast<float>(FastCos(rc)), sC = static_cast<float>(FastSin(rc));
  const float sBsC = static_cast<float>(static_cast<double>(sB) * sC);
  using D = double;
  m->m[0] = static_cast<float>(D(cC) * cB);
  m->m[1] = static_cast<float>(D(cB) * sC);
  m->m[2] = -sB;
  m->m[3] = static_cast<float>(D(cC) * sB * sA - D(sC) * cA);
  m->m[4] = static_cast<float>(D(sA) * sBsC + D(cC) * cA);
  m->m[5] = static_cast<float>(D(cB) * sA);
  m->m[6] = static_cast<float>(D(cA) * (D(cC) * sB) + D(sA) * sC);
  m->m[7] = static_cast<float>(D(cA) * sBsC - D(cC) * sA);
  m->m[8] = static_cast<float>(D(cB) * cA);
}

void RotateVector(Vector3* out, const Vector3* v, const Matrix3* mat) {
  const float* m = mat->m;
  using D = double;
  out->x = static_cast<float>(D(m[0]) * v->x + D(m[3]) * v->y + D(m[6]) * v->z);
  out->y = static_cast<float>(D(m[1]) * v->x + D(m[4]) * v->y + D(m[7]) * v->z);
  out->z = static_cast<float>(D(m[2]) * v->x + D(m[5]) * v->y + D(m[8]) * v->z);
}

void FrameRandomSeed(uint32_t seed) { tRandom = {seed, 1, 1}; }

namespace {
inline void Step(FrameRandomState& s) {
  s.v = s.v ^ kTable[s.c & 31] ^ kTable[32 + (s.a & 31)];
  s.c += 1;
  s.a += s.v;
}
}  // namespace

uint32_t FrameRandomStep() {
  FrameRandomState& s = tRandom;
  Step(s);
  return s.v;
}

void FrameRandomSignedRun(int32_t* out, size_t n) {
  FrameRandomState s = tRandom;
  for (size_t i = 0; i < n; ++i) {
    Step(s);
    out[i] = static_cast<int32_t>(s.v) >> 16;
  }
  tRandom = s;
}

FrameRandomState FrameRandomGet() { return tRandom; }
void FrameRandomSet(FrameRandomState s) { tRandom = s; }

FrameRandomState FrameRandomAdvance(FrameRandomState s, uint64_t steps) {
  for (uint64_t i = 0; i < steps; ++i) Step(s);
  return s;
}

namespace {

// The low five bits of v, c and a choose both table entries, and the low bits of a sum
// depend only on the low bits of its terms: those fifteen bits step on their own. What K
// steps from them do is then one look-up, indexed c | a << 5 | v << 10 by their low bits:
// the XOR the steps put into v (low 32 bits) and the low bits of a they leave (bits 32..36).
struct Jumps {
  static constexpr size_t kStates = size_t{1} << 15;
  std::unique_ptr<uint64_t[]> by16{new (std::nothrow) uint64_t[kStates]}, by256{new (std::nothrow) uint64_t[kStates]};

  static size_t Index(uint32_t v, uint32_t c, uint32_t a) { return (c & 31) | (a & 31) << 5 | (v & 31) << 10; }

  Jumps() {
    if (!by16 || !by256) return;
    for (size_t i = 0; i < kStates; ++i) {
      FrameRandomState s{static_cast<uint32_t>(i >> 10), static_cast<uint32_t>(i & 31), static_cast<uint32_t>((i >> 5) & 31)};
      for (int k = 0; k < 16; ++k) Step(s);
      by16[i] = (s.v ^ (i >> 10)) | uint64_t{s.a & 31} << 32;
    }
    for (size_t i = 0; i < kStates; ++i) {
      uint32_t v = static_cast<uint32_t>(i >> 10), c = static_cast<uint32_t>(i & 31), a = static_cast<uint32_t>((i >> 5) & 31);
      for (int k = 0; k < 16; ++k, c += 16) {
        const uint64_t j = by16[Index(v, c, a)];
        v ^= static_cast<uint32_t>(j);
        a = static_cast<uint32_t>(j >> 32);
      }
      by256[i] = (v ^ (i >> 10)) | uint64_t{a} << 32;
    }
  }
};

}  // namespace

FrameRandomState FrameRandomSkip(FrameRandomState s, uint64_t steps) {
  static const Jumps jumps;  // built once, on first use
  if (!jumps.by16 || !jumps.by256) return FrameRandomAdvance(s, steps);
  uint32_t v = s.v, a = s.a & 31;
  uint32_t c = s.c;
  for (; steps >= 256; steps -= 256, c += 256) {
    const uint64_t j = jumps.by256[Jumps::Index(v, c, a)];
    v ^= static_cast<uint32_t>(j);
    a = static_cast<uint32_t>(j >> 32);
  }
  for (; steps >= 16; steps -= 16, c += 16) {
    const uint64_t j = jumps.by16[Jumps::Index(v, c, a)];
    v ^= static_cast<uint32_t>(j);
    a = static_cast<uint32_t>(j >> 32);
  }
  FrameRandomState out{v, c, (s.a & ~31u) | a};
  for (; steps > 0; --steps) Step(out);
  return out;
}

int32_t FloorToInt(double v) { return TruncToInt(std::floor(v)); }
