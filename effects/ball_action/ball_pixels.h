// The colour steps of a ball pixel on packed channels: red with blue under 0xFF00FF, green
// under 0xFF00. Each is a + floor((b - a) t / 256) per channel written as
// (a (256 - t) + b t) >> 8, which no lane can carry out of.
#pragma once

#include <cstdint>

#include "effect.h"

namespace ballpx {

inline ARGB Mix(ARGB a, ARGB b, uint32_t t) {
  const uint32_t u = 256 - t;
  const uint32_t rb = (((a & 0xFF00FFu) * u + (b & 0xFF00FFu) * t) >> 8) & 0xFF00FFu;
  const uint32_t g = (((a & 0xFF00u) * u + (b & 0xFF00u) * t) >> 8) & 0xFF00u;
  return rb | g;
}

// As LerpARGB.
inline ARGB Lerp(ARGB a, ARGB b, int32_t t) {
  if (t < 1) return a;
  if (t >= 255) return (a & 0xFF000000u) | (b & 0x00FFFFFFu);
  return (a & 0xFF000000u) | Mix(a, b, static_cast<uint32_t>(t));
}

// As Darken.
inline ARGB Dark(ARGB p, int32_t k) {
  if (k <= 1) return p;
  if (k >= 256) return p & 0xFF000000u;
  const uint32_t u = static_cast<uint32_t>(256 - k);
  return (p & 0xFF000000u) | ((((p & 0xFF00FFu) * u) >> 8) & 0xFF00FFu) | ((((p & 0xFF00u) * u) >> 8) & 0xFF00u);
}

// 65536 / d for the d of AlphaOver, which lies in 1 .. 255.
struct Reciprocals {
  int32_t q[256];
  constexpr Reciprocals() : q{} {
    for (int32_t d = 1; d < 256; ++d) q[d] = 65536 / d;
  }
};
inline constexpr Reciprocals kReciprocals{};

// As AlphaOver.
inline ARGB Over(ARGB src, ARGB dst) {
  const int32_t sa = static_cast<int32_t>(src >> 24), da = static_cast<int32_t>(dst >> 24);
  if (sa == 0 && da == 0) return 0;
  int32_t w, alpha;
  if (da == 255) {
    w = sa;
    alpha = 255;
  } else {
    alpha = 255 - (((255 - sa) * (255 - da)) >> 8);
    const int32_t d = sa + (((256 - sa) * da) >> 8);
    w = (kReciprocals.q[d] * sa) >> 8;
  }
  return (static_cast<ARGB>(alpha) << 24) | Mix(dst, src, static_cast<uint32_t>(w));
}

}  // namespace ballpx
