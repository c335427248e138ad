#include "threshold.h"

#include <algorithm>

#include "color_lanes.h"
#include "math_toolkit.h"
#include "pixel_toolkit.h"

namespace threshold {

int32_t ThresholdLevel(float amount) { return TruncToInt(static_cast<double>(amount) * 256.0); }

namespace {

using namespace lanes;

// Luminance: lum = sum / 385 > level  <=>  sum >= (level + 1) * 385, no division per pixel.
template <class U>
VORN_LANES_INLINE U LuminancePixel(U p, decltype(ToInt(U{})) bound, uint32_t hit, uint32_t miss) {
  using V = decltype(ToInt(p));
  const U a = p & 0xFF000000u;
  const V sum = ToInt(64 * (p & 0xFF) + 204 * ((p >> 8) & 0xFF) + 117 * ((p >> 16) & 0xFF));
  const U on = MaskWord(sum >= bound);
  return (a | (on & hit) | (~on & miss)) & MaskWord(a != K<U>(0));
}

// Channels: a channel's bit is (channel >= level) XOR invert.
template <class U>
VORN_LANES_INLINE U ChannelPixel(U p, decltype(ToInt(U{})) level, uint32_t flip) {
  const U a = p & 0xFF000000u;
  const U r = MaskWord(ToInt((p >> 16) & 0xFF) >= level) & 0xFF0000u;
  const U g = MaskWord(ToInt((p >> 8) & 0xFF) >= level) & 0xFF00u;
  const U b = MaskWord(ToInt(p & 0xFF) >= level) & 0xFFu;
  return (a | ((r | g | b) ^ flip)) & MaskWord(a != K<U>(0));
}

template <class U>
VORN_LANES_INLINE void Row(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert) {
  using V = decltype(ToInt(U{}));
  constexpr int32_t kLanes = sizeof(U) / sizeof(ARGB);
  int32_t x = 0;
  if (luminance) {
    // Levels below 0 let every sum pass and levels above 255 none: clamped, the bound fits.
    const int32_t bound = (std::clamp(level, -1, 256) + 1) * 385;
    const uint32_t hit = invert ? 0u : 0xFFFFFFu, miss = invert ? 0xFFFFFFu : 0u;
    for (; x + kLanes <= n; x += kLanes) Store(out + x, LuminancePixel(Load<U>(in + x), K<V>(bound), hit, miss));
    for (; x < n; ++x) out[x] = LuminancePixel(in[x], bound, hit, miss);
    return;
  }
  const int32_t l = std::clamp(level, 0, 256);
  const uint32_t flip = invert ? 0xFFFFFFu : 0u;
  for (; x + kLanes <= n; x += kLanes) Store(out + x, ChannelPixel(Load<U>(in + x), K<V>(l), flip));
  for (; x < n; ++x) out[x] = ChannelPixel(in[x], l, flip);
}

#ifdef VORN_LANES_WIDE
VORN_LANES_WIDE_TARGET void WideRow(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert) {
  Row<U8>(in, out, n, level, luminance, invert);
}
#endif

}  // namespace

void ThresholdRow(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert, bool wide) {
#ifdef VORN_LANES_WIDE
  if (wide && WideLanes()) return WideRow(in, out, n, level, luminance, invert);
#endif
  (void)wide;
  Row<U4>(in, out, n, level, luminance, invert);
}

int32_t ThresholdEffect::Render() {
  if (!output || !input) return 0;
  // The loop covers the picture both views share; the rest of the output stays cleared.
  const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
  const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
  if (h < output->height || w < output->width) FillView(output, nullptr);
  const int32_t level = ThresholdLevel(params.amount);
  for (int32_t y = 0; y < h; ++y)
    ThresholdRow(ViewRow(*input, y), ViewRow(*output, y), w, level, params.luminance != 0, params.invert != 0);
  return 1;
}

}  // namespace threshold
