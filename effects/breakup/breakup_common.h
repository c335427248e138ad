// Small arithmetic shared by the break-up effects.
#pragma once

#include <cmath>
#include <cstdint>

#include "effect.h"
#include "pixel_toolkit.h"

namespace breakup {

inline constexpr double kPi = 3.14159265358979323846;

// The floored remainder of x by m (m > 0), in [0, m] after rounding.
inline double FlooredMod(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

// A coordinate as a float, for the samplers and the renderers. Anything far past a picture
// is held at +-1e30 first, so the conversion never overflows; NaN passes through.
inline float SampleCoord(double v) {
  if (v < -1e30) return -1e30f;
  if (v > 1e30) return 1e30f;
  return static_cast<float>(v);
}

// Width and height of an output's clip rectangle.
inline int32_t ClipWidth(const ImageView& v) { return v.clipRight - v.clipLeft; }
inline int32_t ClipHeight(const ImageView& v) { return v.clipBottom - v.clipTop; }

// Bilinear blend of four pixels with fractions fx, fy in 0..255, two channels per word:
// a + floor((b - a) * f / 256) equals (a * (256 - f) + b * f) >> 8, and no lane of the
// 0x00FF00FF masks can carry into the next.
inline ARGB BlendQuad(ARGB tl, ARGB tr, ARGB bl, ARGB br, uint32_t fx, uint32_t fy) {
  constexpr uint32_t m = 0x00FF00FFu;
  const uint32_t gx = 256 - fx, gy = 256 - fy;
  const uint32_t topRB = (((tl & m) * gx + (tr & m) * fx) >> 8) & m;
  const uint32_t topAG = ((((tl >> 8) & m) * gx + ((tr >> 8) & m) * fx) >> 8) & m;
  const uint32_t botRB = (((bl & m) * gx + (br & m) * fx) >> 8) & m;
  const uint32_t botAG = ((((bl >> 8) & m) * gx + ((br >> 8) & m) * fx) >> 8) & m;
  const uint32_t rb = ((topRB * gy + botRB * fy) >> 8) & m;
  const uint32_t ag = ((topAG * gy + botAG * fy) >> 8) & m;
  return rb | (ag << 8);
}

// The frame's samplers with the common case inlined: a position whose neighbours all lie
// inside the picture is read directly (same fractions, same arithmetic); every other
// position, NaN included, goes to the frame's sampler.
template <bool Bilinear, bool Transparent>
inline ARGB Sample(const ImageView* v, float y, float x) {
  if constexpr (Bilinear) {
    const float fy0 = std::floor(y), fx0 = std::floor(x);
    if (fy0 >= 0 && fx0 >= 0 && fy0 < static_cast<float>(v->maxY) && fx0 < static_cast<float>(v->maxX) && v->pixels) {
      const int32_t y0 = static_cast<int32_t>(fy0), x0 = static_cast<int32_t>(fx0);
      const uint32_t fy = static_cast<uint32_t>((y - fy0) * 256.0f), fx = static_cast<uint32_t>((x - fx0) * 256.0f);
      const ARGB* r0 = ViewRow(*v, y0) + x0;
      const ARGB* r1 = ViewRow(*v, y0 + 1) + x0;
      return BlendQuad(r0[0], r0[1], r1[0], r1[1], fx, fy);
    }
    return Transparent ? SampleBilinearTransparent(v, y, x) : SampleBilinearClamp(v, y, x);
  } else {
    if (y >= 0 && x >= 0 && y < static_cast<float>(v->height) && x < static_cast<float>(v->width) && v->pixels)
      return ViewRow(*v, static_cast<int32_t>(y))[static_cast<int32_t>(x)];
    return Transparent ? SampleNearestTransparent(v, y, x) : SampleNearestClamp(v, y, x);
  }
}

}  // namespace breakup
