// Helpers the wipes share.
#pragma once

#include <cmath>

#include "effect.h"
#include "pixel_toolkit.h"

namespace wipes {

// Output width and height as the render loops see them (the clip rectangle), never negative.
inline int32_t ClipWidth(const ImageView& v) { return v.clipRight > v.clipLeft ? v.clipRight - v.clipLeft : 0; }
inline int32_t ClipHeight(const ImageView& v) { return v.clipBottom > v.clipTop ? v.clipBottom - v.clipTop : 0; }

// The input copied into the output. An input smaller than the output leaves pixels that
// the copy never reaches; those are cleared first so that no stale memory is handed on.
inline void CopyInputCleared(const ImageView* in, const ImageView* out) {
  if (!HasPixels(in) || in->width < out->width || in->height < out->height) FillView(out, nullptr);
  CopyView(in, out);
}

// The transparent-edge samplers with their common case inlined: a point whose neighbours
// all lie inside the picture is read directly, everything else (edges, NaN, huge values,
// a view without pixels) goes to the frame's sampler. Results equal the frame's bit for bit.
struct BilinearSampler {
  const ImageView* view;
  float maxY, maxX;
  explicit BilinearSampler(const ImageView* v)
      : view(v), maxY(static_cast<float>(v->maxY)), maxX(static_cast<float>(v->maxX)) {
    if (!HasPixels(v)) maxY = maxX = -1.0f;
  }
  ARGB operator()(float y, float x) const {
    if (!(y >= 0.0f && x >= 0.0f && y < maxY && x < maxX)) return SampleBilinearTransparent(view, y, x);
    // Both are at least 0 here, where floor is truncation.
    const int32_t y0 = static_cast<int32_t>(y), x0 = static_cast<int32_t>(x);
    const uint32_t fy = static_cast<uint32_t>((y - static_cast<float>(y0)) * 256.0f);
    const uint32_t fx = static_cast<uint32_t>((x - static_cast<float>(x0)) * 256.0f);
    const ARGB* top = ViewRow(*view, y0) + x0;
    const ARGB* bottom = ViewRow(*view, y0 + 1) + x0;
    return Lerp(Lerp(top[0], top[1], fx), Lerp(bottom[0], bottom[1], fx), fy);
  }
  // a + floor((b - a) * f / 256) in every channel, two channels per word: a borrow from
  // the lower channel is paid back by the carry when a is added, so the result is exact.
  static ARGB Lerp(ARGB a, ARGB b, uint32_t f) {
    constexpr uint32_t m = 0x00FF00FFu;
    const uint32_t arb = a & m, brb = b & m, aag = (a >> 8) & m, bag = (b >> 8) & m;
    const uint32_t rb = (arb + (((brb - arb) * f) >> 8)) & m;
    const uint32_t ag = (aag + (((bag - aag) * f) >> 8)) & m;
    return rb | (ag << 8);
  }
};

struct NearestSampler {
  const ImageView* view;
  int32_t maxY, maxX;
  explicit NearestSampler(const ImageView* v) : view(v), maxY(v->maxY), maxX(v->maxX) {
    if (!HasPixels(v)) maxY = maxX = -1;
  }
  ARGB operator()(float y, float x) const {
    // Truncation toward zero: anything above -1 lands on row or column 0 or later.
    constexpr float kLimit = 2147483520.0f;  // the largest float below 2^31
    if (y > -1.0f && x > -1.0f && y < kLimit && x < kLimit) {
      const int32_t r = static_cast<int32_t>(y), c = static_cast<int32_t>(x);
      return r <= maxY && c <= maxX ? ViewRow(*view, r)[c] : 0;
    }
    return SampleNearestTransparent(view, y, x);
  }
};

// Calls body(sampler) with the sampler of the quality: bilinear at 2, nearest otherwise.
template <class Body>
void WithSampler(int32_t quality, const ImageView* in, Body&& body) {
  if (quality == 2)
    body(BilinearSampler(in));
  else
    body(NearestSampler(in));
}

}  // namespace wipes
