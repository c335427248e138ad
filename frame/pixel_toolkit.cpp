/*
 * Samples, fills, copies and shades packed ARGB pictures. A caller takes one of four samplers from
 * SelectSampler and gives it a fractional row and column; all four share the same guards and
 * bounding, and differ in rounding and in what they return past the edge. The colour helpers work
 * on single words in 8-bit fixed point and leave alpha as it was.
 */
#include "pixel_toolkit.h"

#include <cmath>
#include <cstring>

namespace {

inline ARGB PixelAt(const ImageView* v, int32_t r, int32_t c) { return ViewRow(*v, r)[c]; }

// Bounds a coordinate before it is converted: anything past two pixels outside samples
// exactly like the point two pixels outside.
inline float Bound(float f, int32_t max) {
  // NaN fails both tests and would come through unchanged, so the samplers reject it first:
  // converting it to int32_t is undefined.
  const float lo = -2.0f, hi = static_cast<float>(max) + 2.0f;
  return f < lo ? lo : (f > hi ? hi : f);
}

// floor(a * t / 256) for one channel difference a.
inline int32_t Step(int32_t a, int32_t t) { return (a * t) >> 8; }

// Blends the upper and the lower pair along x, then the two results along y. Each step rounds
// down: from 20 towards 10 with weight 64 gives 20 + (-640 >> 8) = 17. Results stay between their
// two ends, so no channel spills into the next.
inline ARGB Blend4(ARGB tl, ARGB tr, ARGB bl, ARGB br, int32_t fx, int32_t fy) {
  ARGB out = 0;
  for (int s = 0; s < 32; s += 8) {
    const int32_t a = static_cast<int32_t>((tl >> s) & 0xFF), b = static_cast<int32_t>((tr >> s) & 0xFF);
    const int32_t c = static_cast<int32_t>((bl >> s) & 0xFF), d = static_cast<int32_t>((br >> s) & 0xFF);
    const int32_t top = a + Step(b - a, fx);
    const int32_t bottom = c + Step(d - c, fx);
    out |= static_cast<ARGB>(top + Step(bottom - top, fy)) << s;
  }
  return out;
}

template <bool Transparent>
ARGB Bilinear(const ImageView* v, float y, float x) {
  if (!HasPixels(v) || std::isnan(y) || std::isnan(x)) return 0;
  y = Bound(y, v->maxY);
  x = Bound(x, v->maxX);
  const float fy0 = std::floor(y), fx0 = std::floor(x);
  const int32_t y0 = static_cast<int32_t>(fy0), x0 = static_cast<int32_t>(fx0);
  // The weight can reach 256: -1e-10 floors to -1 and the difference rounds to 1.0f. Step then
  // returns the whole difference, which lands exactly on the next pixel.
  const int32_t fy = static_cast<int32_t>((y - fy0) * 256.0f);
  const int32_t fx = static_cast<int32_t>((x - fx0) * 256.0f);
  // Half a pixel to the right of an opaque white edge, the clamped form gives alpha 127 and keeps
  // white, while the transparent form takes the colour channels down to 127 as well.
  auto fetch = [v](int32_t r, int32_t c) -> ARGB {
    const bool inside = r >= 0 && r <= v->maxY && c >= 0 && c <= v->maxX;
    if (inside) return PixelAt(v, r, c);
    if (Transparent) return 0;
    const int32_t rr = r < 0 ? 0 : (r > v->maxY ? v->maxY : r);
    const int32_t cc = c < 0 ? 0 : (c > v->maxX ? v->maxX : c);
    return PixelAt(v, rr, cc) & 0x00FFFFFFu;
  };
  return Blend4(fetch(y0, x0), fetch(y0, x0 + 1), fetch(y0 + 1, x0), fetch(y0 + 1, x0 + 1), fx, fy);
}

}  // namespace

Sampler SelectSampler(int nearest, int transparentEdge) {
  if (nearest) return transparentEdge ? SampleNearestTransparent : SampleNearestClamp;
  return transparentEdge ? SampleBilinearTransparent : SampleBilinearClamp;
}

ARGB SampleNearestClamp(const ImageView* v, float y, float x) {
  if (!HasPixels(v) || std::isnan(y) || std::isnan(x)) return 0;
  // The cast truncates towards zero: 2.9 reads row 2, and values between -1 and 0 read row 0 with
  // its alpha kept.
  int32_t r = static_cast<int32_t>(Bound(y, v->maxY));
  int32_t c = static_cast<int32_t>(Bound(x, v->maxX));
  bool clamped = false;
  if (r < 0) r = 0, clamped = true;
  if (r > v->maxY) r = v->maxY, clamped = true;
  if (c < 0) c = 0, clamped = true;
  if (c > v->maxX) c = v->maxX, clamped = true;
  const ARGB p = PixelAt(v, r, c);
  return clamped ? (p & 0x00FFFFFFu) : p;
}

ARGB SampleNearestTransparent(const ImageView* v, float y, float x) {
  if (!HasPixels(v) || std::isnan(y) || std::isnan(x)) return 0;
  const int32_t r = static_cast<int32_t>(Bound(y, v->maxY));
  const int32_t c = static_cast<int32_t>(Bound(x, v->maxX));
  if (r < 0 || r > v->maxY || c < 0 || c > v->maxX) return 0;
  return PixelAt(v, r, c);
}

ARGB SampleBilinearClamp(const ImageView* v, float y, float x) { return Bilinear<false>(v, y, x); }
ARGB SampleBilinearTransparent(const ImageView* v, float y, float x) { return Bilinear<true>(v, y, x); }

ARGB* RowAddress(const ImageView* v, int32_t y) { return ViewRow(*v, y); }

ARGB FillView(const ImageView* v, const void* colour) {
  ARGB word = 0;
  if (colour) {
    const auto* b = static_cast<const unsigned char*>(colour);
    word = static_cast<ARGB>(b[0]) | (static_cast<ARGB>(b[1]) << 8) | (static_cast<ARGB>(b[2]) << 16) |
           (static_cast<ARGB>(b[3]) << 24);
  }
  if (!HasPixels(v)) return word;
  for (int32_t y = 0; y < v->height; ++y) {
    ARGB* row = ViewRow(*v, y);
    if (word == 0)
      std::memset(row, 0, static_cast<size_t>(v->width) * 4);
    else
      for (int32_t x = 0; x < v->width; ++x) row[x] = word;
  }
  return word;
}

void CopyView(const ImageView* src, const ImageView* dst) {
  if (!HasPixels(src) || !HasPixels(dst)) return;
  const int32_t h = src->height < dst->height ? src->height : dst->height;
  const int32_t w = src->width < dst->width ? src->width : dst->width;
  for (int32_t y = 0; y < h; ++y) std::memmove(ViewRow(*dst, y), ViewRow(*src, y), static_cast<size_t>(w) * 4);
}

ARGB LerpARGB(ARGB a, ARGB b, int32_t t) {
  if (t < 1) return a;
  // The formula below would stop short of b at t = 255: from 0 to 255 it gives 65025 >> 8 = 254.
  if (t >= 255) return (a & 0xFF000000u) | (b & 0x00FFFFFFu);
  ARGB out = a & 0xFF000000u;
  for (int s = 0; s < 24; s += 8) {
    const int32_t ca = static_cast<int32_t>((a >> s) & 0xFF), cb = static_cast<int32_t>((b >> s) & 0xFF);
    out |= static_cast<ARGB>(ca + Step(cb - ca, t)) << s;
  }
  return out;
}

ARGB Darken(ARGB p, int32_t k) {
  if (k <= 1) return p;
  if (k >= 256) return p & 0xFF000000u;
  ARGB out = p & 0xFF000000u;
  for (int s = 0; s < 24; s += 8) out |= ((((p >> s) & 0xFF) * static_cast<ARGB>(256 - k)) >> 8) << s;
  return out;
}

// Scales each channel as Darken does, then adds k - 1. For k from 2 to 255 a channel of 255
// becomes (255 - k) + (k - 1) = 254, the largest sum, so nothing carries into the next channel.
ARGB Lighten(ARGB p, int32_t k) {
  if (k <= 1) return p;
  if (k >= 256) return p | 0x00FFFFFFu;
  ARGB out = p & 0xFF000000u;
  for (int s = 0; s < 24; s += 8)
    out |= (((((p >> s) & 0xFF) * static_cast<ARGB>(256 - k)) >> 8) + static_cast<ARGB>(k - 1)) << s;
  return out;
}

ARGB Shade(ARGB p, int32_t k) {
  // |k| computed in 64 bits: k = INT32_MIN has no 32-bit magnitude.
  const int64_t m64 = k < 0 ? -int64_t{k} : int64_t{k};
  const int32_t m = m64 > 256 ? 256 : static_cast<int32_t>(m64);
  if (m <= 1) return p;
  return k > 0 ? Lighten(p, m) : Darken(p, m);
}

