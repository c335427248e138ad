/*
 * Turns pixels into hard on/off values, either black or white by weighted brightness or each
 * colour channel separately to 0 or 255, keeping alpha and zeroing pixels whose alpha is 0. Render
 * derives the level and lane width once per frame, then passes each row to ThresholdRow, which
 * picks a scalar, four-pixel or eight-pixel loop. The loops share the per-pixel formulas, except
 * eight-pixel luminance, which computes the same sum its own way. Rows share only read-only
 * settings, so they don't depend on one another.
 */
#include "threshold.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "color_lanes.h"
#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace threshold {

// An amount of 0.5 gives 128 and 1 gives 256, a level no 8-bit channel reaches.
int32_t ThresholdLevel(float amount) { return TruncToInt(static_cast<double>(amount) * 256.0); }

namespace {

using namespace lanes;

// Luminance: lum = sum / 385 > level  <=>  sum >= (level + 1) * 385, no division per pixel.
template <class U>
VORN_LANES_INLINE U LuminancePixel(U p, decltype(ToInt(U{})) bound, uint32_t hit, uint32_t miss) {
  using V = decltype(ToInt(p));
  const U a = p & 0xFF000000u;
  // The weights add up to 385, so grey 129 sums to 49665, exactly the bound for level 128, and
  // passes; grey 128 sums to 49280 and fails.
  const V sum = ToInt(64 * (p & 0xFF) + 204 * ((p >> 8) & 0xFF) + 117 * ((p >> 16) & 0xFF));
  const U on = MaskWord(sum >= bound);
  // The last mask zeroes the whole pixel when alpha is 0, so inverting can't leave white under a
  // transparent pixel.
  return (a | (on & hit) | (~on & miss)) & MaskWord(a != K<U>(0));
}

// Channels: a channel's bit is (channel >= level) XOR invert.
template <class U>
VORN_LANES_INLINE U ChannelPixel(U p, decltype(ToInt(U{})) level, uint32_t flip) {
  const U a = p & 0xFF000000u;
  const U r = MaskWord(ToInt((p >> 16) & 0xFF) >= level) & 0xFF0000u;
  const U g = MaskWord(ToInt((p >> 8) & 0xFF) >= level) & 0xFF00u;
  const U b = MaskWord(ToInt(p & 0xFF) >= level) & 0xFFu;
  // flip covers only the colour bits, so alpha survives. At level 100, channels 200, 50, 100
  // become 255, 0, 255, or 0, 255, 0 inverted. Equality passes here, unlike in luminance mode.
  return (a | ((r | g | b) ^ flip)) & MaskWord(a != K<U>(0));
}

// The least weighted sum that passes `level`. Levels below 0 let every sum pass and levels
// above 255 none: clamped, the bound fits.
int32_t LuminanceBound(int32_t level) { return (std::clamp(level, -1, 256) + 1) * 385; }

template <class U>
VORN_LANES_INLINE void Row(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert) {
  using V = decltype(ToInt(U{}));
  constexpr int32_t kLanes = sizeof(U) / sizeof(ARGB);
  int32_t x = 0;
  if (luminance) {
    const int32_t bound = LuminanceBound(level);
    const uint32_t hit = invert ? 0u : 0xFFFFFFu, miss = invert ? 0xFFFFFFu : 0u;
    for (; x + kLanes <= n; x += kLanes) Store(out + x, LuminancePixel(Load<U>(in + x), K<V>(bound), hit, miss));
    // Finishes the pixels that don't fill a vector, using the same formula on single pixels.
    for (; x < n; ++x) out[x] = LuminancePixel(in[x], bound, hit, miss);
    return;
  }
  // Channels span 0 to 255, so clamping changes no result: 0 still passes everything and 256
  // nothing.
  const int32_t l = std::clamp(level, 0, 256);
  const uint32_t flip = invert ? 0xFFFFFFu : 0u;
  for (; x + kLanes <= n; x += kLanes) Store(out + x, ChannelPixel(Load<U>(in + x), K<V>(l), flip));
  for (; x < n; ++x) out[x] = ChannelPixel(in[x], l, flip);
}

#ifdef VORN_LANES_WIDE
// Luminance eight pixels at a time with the weights as multiply-adds of 16-bit pairs: blue
// and red (64, 117) in one, green and alpha (204, 0) in the other. The same sum as
// LuminancePixel, in about half the instructions.
VORN_LANES_WIDE_TARGET void WideLuminance(const ARGB* in, ARGB* out, int32_t n, int32_t bound, bool invert) {
  const __m256i pairs = _mm256_set1_epi32(0x00FF00FF), even = _mm256_set1_epi32(64 | 117 << 16);
  // The vector compare is a strict greater-than, so sum >= bound is tested as sum > bound - 1.
  const __m256i odd = _mm256_set1_epi32(204), below = _mm256_set1_epi32(bound - 1);
  const __m256i flip = _mm256_set1_epi32(invert ? -1 : 0), rgb = _mm256_set1_epi32(0x00FFFFFF);
  const __m256i alphaBits = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u)), zero = _mm256_setzero_si256();
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
    // Shifting by 8 puts green in the low half of each pair and alpha in the high half, where its
    // weight is 0. White sums to 98175, well within 32 bits.
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(p, pairs), even),
                                         _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(p, 8), pairs), odd));
    const __m256i on = _mm256_xor_si256(_mm256_cmpgt_epi32(sum, below), flip);
    const __m256i a = _mm256_and_si256(p, alphaBits);
    const __m256i v = _mm256_or_si256(a, _mm256_and_si256(on, rgb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_andnot_si256(_mm256_cmpeq_epi32(a, zero), v));
  }
  const uint32_t hit = invert ? 0u : 0xFFFFFFu, miss = invert ? 0xFFFFFFu : 0u;
  for (; x < n; ++x) out[x] = LuminancePixel(in[x], bound, hit, miss);
}

VORN_LANES_WIDE_TARGET void WideRow(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert) {
  if (luminance) return WideLuminance(in, out, n, LuminanceBound(level), invert);
  Row<U8>(in, out, n, level, luminance, invert);
}
#endif

}  // namespace

void ThresholdRow(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert, LaneWidth lanes) {
#ifdef VORN_LANES_WIDE
  // Tested first because the final fallback is the four-pixel loop, which also takes wide requests
  // when the eight-pixel code isn't built.
  if (lanes >= LaneWidth::kAvx2) return WideRow(in, out, n, level, luminance, invert);
#endif
  if (lanes == LaneWidth::kScalar) return Row<ARGB>(in, out, n, level, luminance, invert);
  Row<U4>(in, out, n, level, luminance, invert);
}

int32_t ThresholdEffect::Render() {
  if (!output || !input) return 0;
  // The loop covers the picture both views share; the rest of the output stays cleared.
  const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
  const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
  // Has to come before the rows are written, or it would erase them; it is skipped when they cover
  // the whole output.
  if (h < output->height || w < output->width) FillView(output, nullptr);
  const int32_t level = ThresholdLevel(params.amount);
  const LaneWidth lanes = FrameLanes();
  const bool luminance = params.luminance != 0, invert = params.invert != 0;
  ForEachRow(0, h, [&](int32_t y) { ThresholdRow(ViewRow(*input, y), ViewRow(*output, y), w, level, luminance, invert, lanes); });
  return 1;
}

}  // namespace threshold
