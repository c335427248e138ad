// Inline forms of the frame's samplers for the warps' pixel loops: a sample whose pixels
// all lie inside the picture is read here directly; every other one (edges, outside, NaN,
// an empty view) goes to the frame's sampler. Both give the same word for every position.
#pragma once

#include "effect.h"
#include "pixel_toolkit.h"

namespace warp {

// Positions at or above this are left to the frame (the conversion to int stays defined).
inline constexpr float kLimit = 2147483520.0f;

// a + floor((b - a) * t / 256) for every channel, two channels per word: red with blue,
// alpha with green. A borrow from a lower channel never reaches the next one, so each
// channel comes out exactly as on its own (t from 0 to 255).
[[gnu::always_inline]] inline ARGB Lerp(ARGB a, ARGB b, uint32_t t) {
  const uint32_t arb = a & 0x00FF00FFu, brb = b & 0x00FF00FFu;
  const uint32_t aag = (a >> 8) & 0x00FF00FFu, bag = (b >> 8) & 0x00FF00FFu;
  const uint32_t rb = (arb + (((brb - arb) * t) >> 8)) & 0x00FF00FFu;
  const uint32_t ag = (aag + (((bag - aag) * t) >> 8)) & 0x00FF00FFu;
  return rb | (ag << 8);
}

// The bilinear blend of the frame: across the rows' pairs first, then between the rows.
[[gnu::always_inline]] inline ARGB Blend4(ARGB tl, ARGB tr, ARGB bl, ARGB br, int32_t fx, int32_t fy) {
  const uint32_t tx = static_cast<uint32_t>(fx), ty = static_cast<uint32_t>(fy);
  return Lerp(Lerp(tl, tr, tx), Lerp(bl, br, tx), ty);
}

template <bool Transparent>
struct Bilinear {
  [[gnu::always_inline]] static ARGB Sample(const ImageView* v, float y, float x) {
    if (y >= 0.0f && x >= 0.0f && y < kLimit && x < kLimit && v->pixels) {
      // Non-negative: truncation is the floor.
      const int32_t y0 = static_cast<int32_t>(y), x0 = static_cast<int32_t>(x);
      if (y0 < v->maxY && x0 < v->maxX) {
        const int32_t fy = static_cast<int32_t>((y - static_cast<float>(y0)) * 256.0f);
        const int32_t fx = static_cast<int32_t>((x - static_cast<float>(x0)) * 256.0f);
        const ARGB* r0 = ViewRow(*v, y0) + x0;
        const ARGB* r1 = ViewRow(*v, y0 + 1) + x0;
        return Blend4(r0[0], r0[1], r1[0], r1[1], fx, fy);
      }
    }
    return Transparent ? SampleBilinearTransparent(v, y, x) : SampleBilinearClamp(v, y, x);
  }
};

template <bool Transparent>
struct Nearest {
  [[gnu::always_inline]] static ARGB Sample(const ImageView* v, float y, float x) {
    if (y >= 0.0f && x >= 0.0f && y < kLimit && x < kLimit && v->pixels) {
      const int32_t r = static_cast<int32_t>(y), c = static_cast<int32_t>(x);
      if (r <= v->maxY && c <= v->maxX) return ViewRow(*v, r)[c];
    }
    return Transparent ? SampleNearestTransparent(v, y, x) : SampleNearestClamp(v, y, x);
  }
};

// Calls f.template operator()<Sampler>() with the sampler for the quality: bilinear at
// full quality (2), nearest otherwise.
template <bool Transparent, class F>
inline void WithSampler(int32_t quality, F&& f) {
  if (quality == 2)
    f.template operator()<Bilinear<Transparent>>();
  else
    f.template operator()<Nearest<Transparent>>();
}

}  // namespace warp
