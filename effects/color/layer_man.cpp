#include "layer_man.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "color_lanes.h"
#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace layer_man {

namespace {

using namespace lanes;

// One channel: f the foreground value, b the background value, both 0..255.
template <int T, class V>
VORN_LANES_INLINE V Channel(V f, V b) {
  if constexpr (T == 2) return f < K<V>(128) ? (f * b) >> 7 : (((K<V>(256) - f) * b) >> 7) + 2 * f - 256;
  if constexpr (T == 3) return b < K<V>(128) ? (b * f) >> 7 : (((K<V>(255) - b) * f) >> 7) + 2 * b - 256;
  if constexpr (T == 4) return f > b ? f : b;
  if constexpr (T == 5) return f < b ? f : b;
  if constexpr (T == 6) return f + b > K<V>(255) ? K<V>(255) : f + b;
  if constexpr (T == 7) return b < f ? f - b : K<V>(0);
  if constexpr (T == 8) return (f * b) >> 8;
  if constexpr (T == 9) return b + (((K<V>(256) - b) * f) >> 8);
  if constexpr (T == 10) return f > b ? f - b : b - f;
  if constexpr (T == 11) return (f + b) & 255;
  if constexpr (T == 12) return (f - b) & 255;
  if constexpr (T == 13) return f | b;
  if constexpr (T == 14) return f ^ b;
  if constexpr (T == 15) return f & b;
  if constexpr (T == 16) {
    const V d = K<V>(255) - f - b;
    return d < K<V>(0) ? -d : d;
  }
  if constexpr (T == 17) return K<V>(255) - (f > b ? f - b : b - f);
  return f;
}

template <class V>
VORN_LANES_INLINE V Clamp255(V v) {
  const V lo = v < K<V>(0) ? K<V>(0) : v;
  return lo > K<V>(255) ? K<V>(255) : lo;
}

// The operation on one word (or a vector of them): f's red, green and blue combined with b's, f's alpha kept.
template <int T, class U>
VORN_LANES_INLINE U Operation(U f, U b) {
  using V = decltype(ToInt(f));
  if constexpr (T == 1) return f;
  const V fr = ToInt((f >> 16) & 255), fg = ToInt((f >> 8) & 255), fb = ToInt(f & 255);
  const V br = ToInt((b >> 16) & 255), bg = ToInt((b >> 8) & 255), bb = ToInt(b & 255);
  V r, g, bl;
  if constexpr (T == 18) {
    const V d = ((br - fr) + 2 * (bg - fg) + (bb - fb)) >> 2;
    r = Clamp255(fr + d);
    g = Clamp255(fg + d);
    bl = Clamp255(fb + d);
  } else {
    r = Channel<T>(fr, br) & 255;
    g = Channel<T>(fg, bg) & 255;
    bl = Channel<T>(fb, bb) & 255;
  }
  return (f & 0xFF000000u) | (ToWord(r) << 16) | (ToWord(g) << 8) | ToWord(bl);
}

// AlphaOver of p (alpha scaled) over q (alpha scaled), without branches. AlphaOver's
// opaque-destination case is its general formula at da 255 (D is 255 there, so
// w = 257 * sa / 256 = sa); D is 0 only when both alphas are, and then the pixel is 0.
template <class U, class V>
VORN_LANES_INLINE U Composite(U p, U q, V fgScale, V bgScale) {
  const V sa = ((fgScale * ToInt(p >> 24)) >> 8) & 255;
  const V da = ((bgScale * ToInt(q >> 24)) >> 8) & 255;
  const V d = sa + (((K<V>(256) - sa) * da) >> 8);
  const V alpha = K<V>(255) - (((K<V>(255) - sa) * (K<V>(255) - da)) >> 8);
  const auto none = d == K<V>(0);
  const V w = (Reciprocal(none ? K<V>(1) : d) * sa) >> 8;
  // Each channel is cd + floor((cs - cd) w / 256) = (cd (256 - w) + cs w) >> 8, as w is at
  // most 256 (sa <= d): a sum below 65536, so blue and red (and green) go two to a word.
  const U wd = ToWord(K<V>(256) - w), ws = ToWord(w);
  const U even = ((q & 0x00FF00FFu) * wd + (p & 0x00FF00FFu) * ws) >> 8;
  const U green = (((q >> 8) & 255) * wd + ((p >> 8) & 255) * ws) & 0xFF00u;
  const U out = (ToWord(alpha) << 24) | (even & 0x00FF00FFu) | green;
  return none ? K<U>(0) : out;
}

template <int T, class U>
VORN_LANES_INLINE void RowLanes(const ARGB* fg, const ARGB* bg, ARGB* out, int32_t n, int32_t fgScale, int32_t bgScale) {
  using V = decltype(ToInt(U{}));
  constexpr int32_t kLanes = sizeof(U) / sizeof(ARGB);
  const V fs = K<V>(fgScale), bs = K<V>(bgScale);
  int32_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    const U b = Load<U>(bg + x);
    Store(out + x, Composite(Operation<T>(Load<U>(fg + x), b), b, fs, bs));
  }
  for (; x < n; ++x) {
    const ARGB q = bg[x];
    out[x] = Composite(Operation<T>(fg[x], q), q, fgScale, bgScale);
  }
}

template <int T>
void Row(const ARGB* fg, const ARGB* bg, ARGB* out, int32_t n, int32_t fgScale, int32_t bgScale) {
  RowLanes<T, U4>(fg, bg, out, n, fgScale, bgScale);
}
template <int T>
void PlainRow(const ARGB* fg, const ARGB* bg, ARGB* out, int32_t n, int32_t fgScale, int32_t bgScale) {
  RowLanes<T, ARGB>(fg, bg, out, n, fgScale, bgScale);
}

#ifdef VORN_LANES_WIDE
// The AVX2 row works in 16-bit lanes, where vpmullw is one instruction. Channels go in pairs
// per pixel: blue and red in one vector, green and alpha in the other, each 0..255 in its half.

// One operation on channel pairs (T 4..7, 10..17), every value 0..255 and the results too.
template <int T>
VORN_LANES_WIDE_TARGET VORN_LANES_INLINE __m256i WideChannel(__m256i f, __m256i b) {
  const __m256i c255 = _mm256_set1_epi16(255);
  if constexpr (T == 4) return _mm256_max_epi16(f, b);
  if constexpr (T == 5) return _mm256_min_epi16(f, b);
  if constexpr (T == 6) return _mm256_min_epi16(_mm256_add_epi16(f, b), c255);
  if constexpr (T == 7) return _mm256_subs_epu16(f, b);
  if constexpr (T == 10) return _mm256_abs_epi16(_mm256_sub_epi16(f, b));
  if constexpr (T == 11) return _mm256_and_si256(_mm256_add_epi16(f, b), c255);
  if constexpr (T == 12) return _mm256_and_si256(_mm256_sub_epi16(f, b), c255);
  if constexpr (T == 13) return _mm256_or_si256(f, b);
  if constexpr (T == 14) return _mm256_xor_si256(f, b);
  if constexpr (T == 15) return _mm256_and_si256(f, b);
  if constexpr (T == 16) return _mm256_abs_epi16(_mm256_sub_epi16(_mm256_sub_epi16(c255, f), b));
  if constexpr (T == 17) return _mm256_sub_epi16(c255, _mm256_abs_epi16(_mm256_sub_epi16(f, b)));
  return f;
}

// The composite's weights for sixteen pixels: for each vector of eight, 2 w in both halves of
// each pixel, the alpha in the high half, and all ones where both alphas are 0.
struct WideWeights {
  __m256i s[2], alpha[2], none[2];
};

// From the alphas as alpha << 8, the first vector's pixels in the low halves, the second's in the high.
VORN_LANES_WIDE_TARGET VORN_LANES_INLINE WideWeights Weigh(__m256i pa, __m256i qa, __m256i fs, __m256i bs) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c255 = _mm256_set1_epi16(255), c256 = _mm256_set1_epi16(256), one = _mm256_set1_epi16(1);
  // (scale * alpha) >> 8 & 255 from the high half of (alpha << 8) scale, for any 16-bit scale.
  const __m256i sa = _mm256_and_si256(_mm256_mulhi_epu16(pa, fs), c255);
  const __m256i da = _mm256_and_si256(_mm256_mulhi_epu16(qa, bs), c255);
  const __m256i d = _mm256_add_epi16(sa, _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(c256, sa), da), 8));
  const __m256i none = _mm256_cmpeq_epi16(d, zero);
  const __m256i alpha = _mm256_sub_epi16(
      c255, _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_xor_si256(sa, c255), _mm256_xor_si256(da, c255)), 8));
  // R = 65536 / d as the float quotient does it, then w = R sa >> 8 as the high half of
  // R (sa << 8). R fits 16 bits from d 2 on; at d 1 its low bits are 0 and w is sa << 8.
  const __m256i dm = _mm256_max_epi16(d, one);
  const __m256 num = _mm256_set1_ps(65536.0f);
  const __m256i r0 = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(_mm256_blend_epi16(dm, zero, 0xAA))));
  const __m256i r1 = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(_mm256_srli_epi32(dm, 16))));
  const __m256i r = _mm256_blend_epi16(r0, _mm256_slli_epi32(r1, 16), 0xAA);
  const __m256i sa8 = _mm256_slli_epi16(sa, 8);
  const __m256i w = _mm256_add_epi16(_mm256_mulhi_epu16(r, sa8), _mm256_and_si256(_mm256_cmpeq_epi16(dm, one), sa8));
  const __m256i w2 = _mm256_slli_epi16(w, 1);
  const __m256i lowHalves = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4,
                                             5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i highHalves = _mm256_add_epi8(lowHalves, _mm256_set1_epi8(2));
  return {{_mm256_shuffle_epi8(w2, lowHalves), _mm256_shuffle_epi8(w2, highHalves)},
          {_mm256_slli_epi32(alpha, 16), alpha},
          {_mm256_shuffle_epi8(none, lowHalves), _mm256_shuffle_epi8(none, highHalves)}};
}

// The alphas of sixteen pixels as alpha << 8, in Weigh's order.
VORN_LANES_WIDE_TARGET VORN_LANES_INLINE __m256i WideAlphas(const __m256i* p) {
  const __m256i high = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
  return _mm256_and_si256(_mm256_blend_epi16(_mm256_srli_epi32(_mm256_loadu_si256(p), 16), _mm256_loadu_si256(p + 1), 0xAA),
                          high);
}

// Sixteen pixels: fg + x and bg + x, two vectors of eight each, into out + x.
template <int T, bool kNone = true>
VORN_LANES_WIDE_TARGET VORN_LANES_INLINE void WideSixteen(const ARGB* fg, const ARGB* bg, ARGB* out,
                                                          const WideWeights& k) {
  const __m256i pairs = _mm256_set1_epi32(0x00FF00FF), zero = _mm256_setzero_si256();
  const __m256i c255 = _mm256_set1_epi16(255), c256 = _mm256_set1_epi16(256);
  const __m256i high = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
  const __m256i* f = reinterpret_cast<const __m256i*>(fg);
  const __m256i* b = reinterpret_cast<const __m256i*>(bg);
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
    const __m256i fi = _mm256_loadu_si256(f + i), bi = _mm256_loadu_si256(b + i);
    const __m256i fe = _mm256_and_si256(fi, pairs), fo = _mm256_srli_epi16(fi, 8);
    const __m256i be = _mm256_and_si256(bi, pairs), bo = _mm256_srli_epi16(bi, 8);
    __m256i pe = fe, po = fo, ue, uo;  // the operation's result, and (result - cd) << 7
    if constexpr (T == 18) {
      // d = ((br - fr) + 2 (bg - fg) + (bb - fb)) >> 2 per pixel, into both halves, then each channel clamped.
      const __m256i de = _mm256_sub_epi16(be, fe), dg = _mm256_sub_epi16(bo, fo);
      const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(de, _mm256_set1_epi32(1 | 1 << 16)),
                                           _mm256_madd_epi16(dg, _mm256_set1_epi32(2)));
      const __m256i d = _mm256_shuffle_epi8(
          _mm256_srai_epi32(sum, 2), _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4,
                                                      5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13));
      pe = _mm256_max_epi16(_mm256_min_epi16(_mm256_add_epi16(fe, d), c255), zero);
      po = _mm256_max_epi16(_mm256_min_epi16(_mm256_add_epi16(fo, d), c255), zero);
    } else if constexpr (T == 2 || T == 3) {
      // x < 128 ? x y >> 7 : ((k - x) y >> 7) + 2 x - 256 as one sum, (g y + (max(x - 128, 0) << 8)) >> 7,
      // g the smaller of x and k - x (k 256 for Procedural, 255 for Reverse; g and the max taken on
      // bytes). The sum is at most 65152; the low 8 bits of the quotient are kept.
      const __m256i x = T == 2 ? fi : bi, ye = T == 2 ? be : fe, yo = T == 2 ? bo : fo;
      const __m256i g = _mm256_min_epu8(x, T == 2 ? _mm256_sub_epi8(zero, x) : _mm256_xor_si256(x, _mm256_set1_epi8(-1)));
      const __m256i c = _mm256_subs_epu8(x, _mm256_set1_epi8(-128));
      const __m256i se = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(g, pairs), ye), _mm256_slli_epi16(c, 8));
      const __m256i so = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_srli_epi16(g, 8), yo), _mm256_and_si256(c, high));
      // The blend below wants the result << 7: bits 7..14 of the sum.
      const __m256i bits = _mm256_set1_epi16(0x7F80);
      ue = _mm256_sub_epi16(_mm256_and_si256(se, bits), _mm256_slli_epi16(be, 7));
      uo = _mm256_sub_epi16(_mm256_and_si256(so, bits), _mm256_slli_epi16(bo, 7));
    } else if constexpr (T == 8 || T == 9) {
      // x y >> 8 as the high half of (x << 8) y; the foreground's bytes are in place for that.
      const __m256i f8e = _mm256_slli_epi16(fi, 8), f8o = _mm256_and_si256(fi, high);
      pe = T == 8 ? _mm256_mulhi_epu16(f8e, be) : _mm256_add_epi16(be, _mm256_mulhi_epu16(_mm256_sub_epi16(c256, be), f8e));
      po = T == 8 ? _mm256_mulhi_epu16(f8o, bo) : _mm256_add_epi16(bo, _mm256_mulhi_epu16(_mm256_sub_epi16(c256, bo), f8o));
    } else if constexpr (T != 1) {
      pe = WideChannel<T>(fe, be);
      po = WideChannel<T>(fo, bo);  // alpha's half is replaced below
    }
    if constexpr (T != 2 && T != 3) {
      ue = _mm256_slli_epi16(_mm256_sub_epi16(pe, be), 7);
      uo = _mm256_slli_epi16(_mm256_sub_epi16(po, bo), 7);
    }
    // cd + floor((cs - cd) w / 256) as the high half of ((cs - cd) << 7) (2 w), both within 16 bits signed.
    const __m256i e = _mm256_add_epi16(be, _mm256_mulhi_epi16(ue, k.s[i]));
    const __m256i o = _mm256_add_epi16(bo, _mm256_mulhi_epi16(uo, k.s[i]));
    const __m256i a = _mm256_blend_epi16(o, k.alpha[i], 0xAA);
    // Where both alphas are 0 the pixel is 0.
    const __m256i v = _mm256_or_si256(e, _mm256_slli_epi16(a, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + i, kNone ? _mm256_andnot_si256(k.none[i], v) : v);
  }
}

template <int T>
VORN_LANES_WIDE_TARGET void WideRow(const ARGB* fg, const ARGB* bg, ARGB* out, int32_t n, int32_t fgScale,
                                    int32_t bgScale) {
  const __m256i fs = _mm256_set1_epi16(static_cast<int16_t>(fgScale)), bs = _mm256_set1_epi16(static_cast<int16_t>(bgScale));
  int32_t x = 0;
  // Where all sixteen pixels of both pictures are opaque the weights are those of one pixel.
  const __m256i opaqueAlphas = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
  const WideWeights opaque = Weigh(opaqueAlphas, opaqueAlphas, fs, bs);
  const __m256i alphaBits = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  // Opaque pixels are 0 only when both scales take their alphas to 0, for all of them.
  const bool opaqueNone = !_mm256_testz_si256(opaque.none[0], opaque.none[0]);
  for (; x + 16 <= n; x += 16) {
    const __m256i* f = reinterpret_cast<const __m256i*>(fg + x);
    const __m256i* b = reinterpret_cast<const __m256i*>(bg + x);
    const __m256i all = _mm256_and_si256(_mm256_and_si256(_mm256_loadu_si256(f), _mm256_loadu_si256(f + 1)),
                                         _mm256_and_si256(_mm256_loadu_si256(b), _mm256_loadu_si256(b + 1)));
    if (!_mm256_testc_si256(all, alphaBits))
      WideSixteen<T>(fg + x, bg + x, out + x, Weigh(WideAlphas(f), WideAlphas(b), fs, bs));
    else if (opaqueNone)
      WideSixteen<T>(fg + x, bg + x, out + x, opaque);
    else
      WideSixteen<T, false>(fg + x, bg + x, out + x, opaque);
  }
  for (; x < n; ++x) {
    const ARGB q = bg[x];
    out[x] = Composite(Operation<T>(fg[x], q), q, fgScale, bgScale);
  }
}
#endif

template <int... T>
constexpr auto MakeRows(std::integer_sequence<int, T...>) {
  return std::array<ChopRowFn, sizeof...(T)>{Row<T + 1>...};
}
constexpr auto kRows = MakeRows(std::make_integer_sequence<int, kChopTypeCount>());
template <int... T>
constexpr auto MakePlainRows(std::integer_sequence<int, T...>) {
  return std::array<ChopRowFn, sizeof...(T)>{PlainRow<T + 1>...};
}
constexpr auto kPlainRows = MakePlainRows(std::make_integer_sequence<int, kChopTypeCount>());
#ifdef VORN_LANES_WIDE
template <int... T>
constexpr auto MakeWideRows(std::integer_sequence<int, T...>) {
  return std::array<ChopRowFn, sizeof...(T)>{WideRow<T + 1>...};
}
constexpr auto kWideRows = MakeWideRows(std::make_integer_sequence<int, kChopTypeCount>());
#endif

template <int... T>
constexpr auto MakeOps(std::integer_sequence<int, T...>) {
  return std::array<ARGB (*)(ARGB, ARGB), sizeof...(T)>{Operation<T + 1, ARGB>...};
}
constexpr auto kOps = MakeOps(std::make_integer_sequence<int, kChopTypeCount>());

}  // namespace

ARGB ChopOperation(int32_t type, ARGB f, ARGB b) {
  return type >= 1 && type <= kChopTypeCount ? kOps[static_cast<size_t>(type - 1)](f, b) : f;
}

int32_t ChopScale(float opacity) { return TruncToInt(static_cast<double>(opacity) * 256.0) & 0xFFFF; }

ARGB ChopComposite(ARGB p, ARGB q, int32_t fgScale, int32_t bgScale) {
  return Composite<ARGB, int32_t>(p, q, fgScale & 0xFFFF, bgScale & 0xFFFF);
}

ChopRowFn SelectChopRow(int32_t type, LaneWidth lanes) {
  if (type < 1 || type > kChopTypeCount) return nullptr;
  const size_t i = static_cast<size_t>(type - 1);
#ifdef VORN_LANES_WIDE
  if (lanes >= LaneWidth::kAvx2) return kWideRows[i];
#endif
  if (lanes == LaneWidth::kScalar) return kPlainRows[i];
  return kRows[i];
}

int32_t ChopEffect::Render() {
  const ImageView* fg = info.input2;
  if (!output || !input || !fg) return 0;
  const ChopRowFn row = SelectChopRow(params.type, FrameLanes());
  if (!row) return 0;
  const int32_t fgScale = ChopScale(params.foregroundOpacity), bgScale = ChopScale(params.backgroundOpacity);
  const int32_t h = output->clipBottom - output->clipTop, w = output->clipRight - output->clipLeft;
  // Only the picture the background covers is blended; any output beyond it keeps the copy.
  const int32_t hb = std::min(h, input->height), wb = std::min(w, input->width);
  if (fg->height >= output->height && fg->width >= output->width && hb == h && wb == w) {
    // The copy, the operation and the composite in one pass over each row.
    ForEachRow(0, h, [&](int32_t y) { row(ViewRow(*fg, y), ViewRow(*input, y), ViewRow(*output, y), w, fgScale, bgScale); });
    return 1;
  }
  // A smaller foreground: the output is cleared first, so the background shows where the
  // foreground does not reach.
  if (fg->height < output->height || fg->width < output->width) FillView(output, nullptr);
  CopyView(fg, output);
  ForEachRow(0, hb, [&](int32_t y) {
    ARGB* o = ViewRow(*output, y);
    row(o, ViewRow(*input, y), o, wb, fgScale, bgScale);
  });
  return 1;
}

}  // namespace layer_man
