// What the three overlays share: the wrapped space they move through, the source copied
// under them, and the colour word of the weather.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "effect.h"
#include "pixel_toolkit.h"

namespace overlay {

// v reduced into 0 .. m: v - m * trunc(v / m), plus m when that is negative; 0 when m is 0.
// fmod gives exactly that remainder without turning the quotient into an integer, so late
// frames and fast settings cannot overflow it. A non-finite v gives NaN.
inline float WrapCoordinate(float v, float m) {
  if (m == 0) return 0;
  float r = static_cast<float>(std::fmod(static_cast<double>(v), static_cast<double>(m)));
  if (r < 0) r = static_cast<float>(static_cast<double>(r) + m);
  return r;
}

// Rain and Snow loop "while i < count" on a float count. Past 2^24 a float no longer tells
// one more drop from the last, so the loop stops there: far beyond the sliders' ranges
// (10000 drops, 4000 flakes), and no runaway amount can overflow the counter or loop on.
constexpr int64_t kMaxDrops = int64_t{1} << 24;
inline int64_t DropCount(float count) {
  if (!(count > 0)) return 0;
  if (count >= static_cast<float>(kMaxDrops)) return kMaxDrops;
  // Smallest i with i >= count: the number of passes of "i = 0, 1, ... while i < count".
  return static_cast<int64_t>(std::ceil(static_cast<double>(count)));
}

// Rain and Snow stop once they have looked at this many times the picture's pixels. The
// sliders' most drops (10000), each covering the whole picture, stay under it; a huge size
// with a huge amount would otherwise keep one frame going for hours.
constexpr int64_t kMaxOverdraw = 16384;
inline int64_t DrawBudget(int32_t width, int32_t height) {
  return kMaxOverdraw * std::max<int64_t>(1, int64_t{width} * height);
}

// The host's status word, read through the parameter callback (which leaves the block as it
// is): once set, the render stops. Checked before each drop, so that a frame the budget above
// still lets run for minutes, or millions of drops outside the picture, can be cancelled. No
// callback: never stops.
template <class Effect>
bool StopAsked(Effect& e) {
  return e.GetParamsAtTime(0, e.GetParamBlock(), -1) > 0;
}

// The source under the overlay: the common rows and columns copied, the rest of a larger
// output cleared.
inline void CopySource(const ImageView* in, const ImageView* out) {
  if (in->height < out->height || in->width < out->width) FillView(out, nullptr);
  CopyView(in, out);
}

// trunc(v) bounded to 0 .. hi before it is converted (NaN gives 0): a pixel box's bound.
inline int32_t BoundTrunc(double v, int32_t hi) {
  if (!(v > 0)) return 0;
  if (v >= hi) return hi;
  return static_cast<int32_t>(v);
}

// Red, green and blue from the low bytes of the block's colour words.
inline ARGB ColourBytes(int32_t red, int32_t green, int32_t blue) {
  return PackARGB(0, red & 0xFF, green & 0xFF, blue & 0xFF);
}

// The weather's alpha: trunc(min(opacity, 1) * 255). Below 0 an opacity means no weather
// (a negative alpha would reach the pixels as its low byte).
inline int32_t OpacityAlpha(float opacity) {
  if (std::isnan(opacity)) return 0;
  const float o = opacity < 1.0f ? opacity : 1.0f;
  const double a = static_cast<double>(o) * 255.0;
  return a > 0 ? static_cast<int32_t>(a) : 0;
}

}  // namespace overlay
