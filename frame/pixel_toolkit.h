// Pixel sampling and blending on packed ARGB words.
#pragma once

#include "effect.h"

using Sampler = ARGB (*)(const ImageView* view, float y, float x);

// Nearest when `nearest` is not 0, else bilinear; transparent edges when `transparentEdge`
// is not 0, else clamped edges (the edge colour with alpha 0).
Sampler SelectSampler(int nearest, int transparentEdge);
// The usual choice: nearest in fast quality (anything but 2), bilinear in full quality.
inline Sampler SelectSamplerForQuality(int32_t quality, int transparentEdge) {
  return SelectSampler(quality != 2, transparentEdge);
}

// Samplers take the row first and the column second. A NaN coordinate, or a view without
// pixels, gives 0.
ARGB SampleNearestClamp(const ImageView* view, float y, float x);
ARGB SampleNearestTransparent(const ImageView* view, float y, float x);
ARGB SampleBilinearClamp(const ImageView* view, float y, float x);
ARGB SampleBilinearTransparent(const ImageView* view, float y, float x);

// Address of picture row y.
ARGB* RowAddress(const ImageView* view, int32_t y);
// Sets every pixel to the little-endian word at `colour` (0 when null); returns that word.
ARGB FillView(const ImageView* view, const void* colour);
// Copies the common rows and columns of src into dst (overlap allowed).
void CopyView(const ImageView* src, const ImageView* dst);

ARGB LerpARGB(ARGB a, ARGB b, int32_t t);
ARGB Darken(ARGB p, int32_t k);
ARGB Lighten(ARGB p, int32_t k);
ARGB Shade(ARGB p, int32_t k);

// Channel access.
inline int32_t Alpha(ARGB p) { return static_cast<int32_t>(p >> 24); }
inline int32_t Red(ARGB p) { return static_cast<int32_t>((p >> 16) & 0xFF); }
inline int32_t Green(ARGB p) { return static_cast<int32_t>((p >> 8) & 0xFF); }
inline int32_t Blue(ARGB p) { return static_cast<int32_t>(p & 0xFF); }
inline ARGB PackARGB(int32_t a, int32_t r, int32_t g, int32_t b) {
  return (static_cast<ARGB>(a) << 24) | (static_cast<ARGB>(r) << 16) | (static_cast<ARGB>(g) << 8) |
         static_cast<ARGB>(b);
}

namespace pixel_detail {
// 65536 / d for the blend weight of AlphaOver, d = 1 .. 255: a look-up, not a division,
// in the inner loop of every compositing effect.
inline constexpr auto kOverScale = [] {
  struct Table {
    int32_t v[256];
  } t{};
  for (int32_t d = 1; d < 256; ++d) t.v[d] = 65536 / d;
  return t;
}();
}  // namespace pixel_detail

// src put over dst. Always inline: it is the inner step of every compositing loop.
inline __attribute__((always_inline)) ARGB AlphaOver(ARGB src, ARGB dst) {
  const int32_t sa = Alpha(src), da = Alpha(dst);
  if (sa == 0 && da == 0) return 0;
  int32_t w, alpha;
  if (da == 255) {
    w = sa;
    alpha = 255;
  } else {
    alpha = 255 - (((255 - sa) * (255 - da)) >> 8);
    // 1 .. 255 here: sa and da are not both 0.
    const int32_t d = sa + (((256 - sa) * da) >> 8);
    w = (pixel_detail::kOverScale.v[d] * sa) >> 8;
  }
  ARGB out = static_cast<ARGB>(alpha) << 24;
  for (int s = 0; s < 24; s += 8) {
    const int32_t cs = static_cast<int32_t>((src >> s) & 0xFF), cd = static_cast<int32_t>((dst >> s) & 0xFF);
    out |= static_cast<ARGB>(cd + (((cs - cd) * w) >> 8)) << s;
  }
  return out;
}
