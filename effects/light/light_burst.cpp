#include "light_burst.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define VORN_BURST_AVX2 1
#endif

#include "fast_sqrt_lanes.h"
#include "lanes.h"
#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace light_burst {

namespace {

constexpr double kPositionJitter = 1.0 / 8589934592.0;  // 2^-33: offsets in [-0.25, 0.25)
constexpr double kLengthJitter = 1.0 / 4294967296.0;    // 2^-32
// Below this the coordinate times 256 still fits an int32 exactly.
constexpr float kFastLimit = 8388607.0f;

enum BurstType { kSource = 1, kSourceFade = 2, kColor = 3, kColorFade = 4 };

// The main input as the march reads it: direct row access where a sample lies well inside,
// the frame's clamping samplers everywhere else.
struct Source {
  const ImageView* view = nullptr;
  const ARGB* row0 = nullptr;  // picture row 0
  ptrdiff_t rowStep = 0;       // pixels from one picture row to the next
  float innerX = 0, innerY = 0;  // bilinear: below these both neighbours are inside
  float nearX = 0, nearY = 0;    // nearest: below these the pixel is inside
};

Source MakeSource(const ImageView* v) {
  Source s;
  s.view = v;
  if (!HasPixels(v)) return s;  // limits 0: every sample goes through the frame sampler
  s.row0 = ViewRow(*v, 0);
  s.rowStep = v->topDown ? v->stridePixels : -static_cast<ptrdiff_t>(v->stridePixels);
  s.innerX = std::fmin(static_cast<float>(v->maxX), kFastLimit);
  s.innerY = std::fmin(static_cast<float>(v->maxY), kFastLimit);
  s.nearX = std::fmin(static_cast<float>(v->width), kFastLimit);
  s.nearY = std::fmin(static_cast<float>(v->height), kFastLimit);
  return s;
}

#define VORN_INLINE inline __attribute__((always_inline))

// A pixel spread into four 16-bit lanes (blue, red, green, alpha from the lowest): room
// for a channel times any factor up to 256.
constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
VORN_INLINE uint64_t Spread(ARGB p) {
  return static_cast<uint64_t>(p & 0x00FF00FFu) | (static_cast<uint64_t>(p & 0xFF00FF00u) << 24);
}
VORN_INLINE uint32_t LaneAlpha(uint64_t x) { return static_cast<uint32_t>(x >> 48); }
VORN_INLINE uint32_t LaneRed(uint64_t x) { return static_cast<uint32_t>(x >> 16) & 0xFF; }
VORN_INLINE uint32_t LaneGreen(uint64_t x) { return static_cast<uint32_t>(x >> 32) & 0xFF; }
VORN_INLINE uint32_t LaneBlue(uint64_t x) { return static_cast<uint32_t>(x) & 0xFF; }
// Every channel times f / 256, truncated (f at most 256).
VORN_INLINE uint64_t ScaleLanes(uint64_t x, uint32_t f) { return ((x * f) >> 8) & kLanes; }

// The bilinear blend on spread pixels: a * (256 - f) + b * f stays within a lane, and
// shifting it by 8 is the floor of a + (b - a) * f / 256.
VORN_INLINE uint64_t Blend(ARGB tl, ARGB tr, ARGB bl, ARGB br, uint32_t fx, uint32_t fy) {
  const uint32_t ix = 256 - fx, iy = 256 - fy;
  const uint64_t top = ((Spread(tl) * ix + Spread(tr) * fx) >> 8) & kLanes;
  const uint64_t bottom = ((Spread(bl) * ix + Spread(br) * fx) >> 8) & kLanes;
  return ((top * iy + bottom * fy) >> 8) & kLanes;
}

// One sample, spread. Checked: positions anywhere, the frame's clamping samplers near and
// past the edges. Unchecked: the caller knows the position lies well inside.
template <bool Bilinear, bool Checked>
VORN_INLINE uint64_t Fetch(const Source& s, double x, double y) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  if constexpr (Bilinear) {
    if (!Checked || (fx >= 0.0f && fy >= 0.0f && fx < s.innerX && fy < s.innerY)) {
      // Non-negative and scaled by a power of two: the whole part and the 8-bit fraction
      // in one conversion.
      const int32_t tx = static_cast<int32_t>(fx * 256.0f), ty = static_cast<int32_t>(fy * 256.0f);
      const ARGB* top = s.row0 + (ty >> 8) * s.rowStep + (tx >> 8);
      const ARGB* bottom = top + s.rowStep;
      return Blend(top[0], top[1], bottom[0], bottom[1], static_cast<uint32_t>(tx & 255),
                   static_cast<uint32_t>(ty & 255));
    }
    return Spread(SampleBilinearClamp(s.view, fy, fx));
  } else {
    if (!Checked || (fx >= 0.0f && fy >= 0.0f && fx < s.nearX && fy < s.nearY))
      return Spread(s.row0[static_cast<int32_t>(fy) * s.rowStep + static_cast<int32_t>(fx)]);
    return Spread(SampleNearestClamp(s.view, fy, fx));
  }
}

// True when every position from (x0, y0) + s to (x0, y0) + (n + 1) s, with the drift of
// repeated addition, is at least a pixel inside the fast region.
template <bool Bilinear>
bool MarchInside(const Source& src, double x0, double y0, double sx, double sy, int64_t n) {
  const double limX = Bilinear ? src.innerX : src.nearX, limY = Bilinear ? src.innerY : src.nearY;
  const double ax = x0 + sx, bx = x0 + static_cast<double>(n + 1) * sx;
  const double ay = y0 + sy, by = y0 + static_cast<double>(n + 1) * sy;
  // Plain comparisons: a NaN end is never inside.
  return ax >= 1.0 && bx >= 1.0 && ay >= 1.0 && by >= 1.0 && ax <= limX - 1.0 && bx <= limX - 1.0 &&
         ay <= limY - 1.0 && by <= limY - 1.0;
}

// Halo for the Source types: opaque samples fade out, their translucent rims stay.
VORN_INLINE uint64_t HaloScale(uint64_t x) {
  const uint32_t a = LaneAlpha(x);
  return a < 128 ? x : ScaleLanes(x, (255 - a) >> 1);
}

// Halo for the Color types and for the single sample: the alpha turned over.
VORN_INLINE uint32_t HaloAlpha(uint32_t a) { return a >= 128 ? 255 - a : a; }

// A gained channel: the cap applied before the conversion, NaN and negatives to 0.
VORN_INLINE uint32_t Gained(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint32_t>(v);
}

constexpr bool IsFading(int type) { return type == kSourceFade || type == kColorFade; }

// The fading types weight samples by up to trunc(Ls + 1), and Ls is as long as a Ray Length
// or centre far off makes it (up to about 2^64): their sums take 128 bits, exact for every
// weight a 64-bit integer holds.
using Wide = __int128;

// Channel sums of a march.
template <class T>
struct SumsOf {
  T a = 0, r = 0, g = 0, b = 0;
  void AddWeighted(int64_t w, uint64_t x) {
    a += static_cast<T>(w) * LaneAlpha(x);
    r += static_cast<T>(w) * LaneRed(x);
    g += static_cast<T>(w) * LaneGreen(x);
    b += static_cast<T>(w) * LaneBlue(x);
  }
};
template <int Type>
using Sums = SumsOf<std::conditional_t<IsFading(Type), Wide, int64_t>>;

// A wide sum as a double: rounded once, as the 64-bit conversion rounds the sums that fit.
VORN_INLINE double AsDouble(Wide v) {
  const int64_t narrow = static_cast<int64_t>(v);
  return narrow == v ? static_cast<double>(narrow) : static_cast<double>(v);
}

// The starting weight trunc(Ls + 1) for Ls at or above 0, held in double below 2^63 before
// the conversion: segments longer than that all start at the largest weight.
constexpr double kMaxWeight = 0x1p63 - 1024;  // the largest double below 2^63
VORN_INLINE int64_t StartWeight(double ls) { return static_cast<int64_t>(std::fmin(ls + 1.0, kMaxWeight)); }

struct Prepared {
  Source src;
  double cx = 0, cy = 0;  // burst centre in pixels
  double k = 1;           // shrink factor towards the centre
  double gain = 0;
  double width = 0, height = 0;
  int32_t W = 0, H = 0;
  bool lengthJitter = false;
  LaneWidth lanes = LaneWidth::kScalar;
  bool groups = false;    // AVX2 here, and every row offset of the source fits 32 bits
  ARGB colour[256] = {};  // the ray colour at each output alpha
};

// The march proper, one channel at a time: `steps` samples from (px, py) on, accumulated
// by the burst type; (px, py) ends at the last visited position. The lane march below does
// the same work where SSE2 is there.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter, bool Checked>
VORN_INLINE void March(const Source& src, double sx, double sy, int64_t steps, int64_t weight, double& px,
                       double& py, Sums<Type>& sums, float& alphaSum) {
  constexpr bool kColour = Type == kColor || Type == kColorFade;
  constexpr bool kFading = IsFading(Type);
  for (int64_t n = 0; n < steps; ++n) {
    px += sx;
    py += sy;
    if constexpr (PositionJitter) {
      const int32_t r1 = static_cast<int32_t>(FrameRandomStep());
      const int32_t r2 = static_cast<int32_t>(FrameRandomStep());
      px += r1 * kPositionJitter;
      py += r2 * kPositionJitter;
    }
    uint64_t x = Fetch<Bilinear, Checked>(src, px, py);
    if constexpr (kColour) {
      uint32_t a = LaneAlpha(x);
      if constexpr (Halo) a = HaloAlpha(a);
      if constexpr (kFading)
        sums.a += static_cast<Wide>(weight) * a;
      else
        alphaSum += static_cast<float>(a);
    } else {
      if constexpr (Halo) x = HaloScale(x);
      // A sample with alpha 0 adds nothing, whatever its colour.
      if (LaneAlpha(x)) sums.AddWeighted(kFading ? weight : 1, x);
    }
    if constexpr (kFading) --weight;
  }
}

#if defined(__SSE2__)
// The four channels of a sample side by side in 32-bit lanes (blue, green, red, alpha):
// the same integer blend as Blend, in fewer instructions.
VORN_INLINE __m128i Widen(ARGB p) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(p)), zero), zero);
}

template <bool Bilinear, bool Checked>
VORN_INLINE __m128i FetchLanes(const Source& s, __m128d pos) {
  const __m128 f = _mm_cvtpd_ps(pos);  // x and y rounded to float as the scalar casts do
  if constexpr (Checked) {
    const __m128 lim = _mm_setr_ps(Bilinear ? s.innerX : s.nearX, Bilinear ? s.innerY : s.nearY, 0, 0);
    const int inside = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(f, _mm_setzero_ps()), _mm_cmplt_ps(f, lim)));
    if ((inside & 3) != 3) {
      float xy[4];
      _mm_storeu_ps(xy, f);
      return Widen(Bilinear ? SampleBilinearClamp(s.view, xy[1], xy[0]) : SampleNearestClamp(s.view, xy[1], xy[0]));
    }
  }
  if constexpr (Bilinear) {
    const __m128i t = _mm_cvttps_epi32(_mm_mul_ps(f, _mm_set1_ps(256.0f)));
    const int32_t tx = _mm_cvtsi128_si32(t), ty = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1));
    const ARGB* top = s.row0 + (ty >> 8) * s.rowStep + (tx >> 8);
    const __m128i zero = _mm_setzero_si128();
    __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));               // tl, tr
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + s.rowStep));   // bl, br
    // Left and right neighbour of each channel next to each other, as 16-bit numbers.
    a = _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, _mm_srli_si128(a, 4)), zero);
    b = _mm_unpacklo_epi8(_mm_unpacklo_epi8(b, _mm_srli_si128(b, 4)), zero);
    // Weights (256 - f, f) for x in lane 0 and for y in lane 1.
    const __m128i fr = _mm_and_si128(t, _mm_set1_epi32(255));
    const __m128i w = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(256), fr), _mm_slli_epi32(fr, 16));
    const __m128i wx = _mm_shuffle_epi32(w, 0x00), wy = _mm_shuffle_epi32(w, 0x55);
    const __m128i upper = _mm_srli_epi32(_mm_madd_epi16(a, wx), 8);
    const __m128i lower = _mm_srli_epi32(_mm_madd_epi16(b, wx), 8);
    return _mm_srli_epi32(_mm_madd_epi16(_mm_or_si128(upper, _mm_slli_epi32(lower, 16)), wy), 8);
  } else {
    const __m128i t = _mm_cvttps_epi32(f);
    const int32_t x = _mm_cvtsi128_si32(t), y = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1));
    return Widen(s.row0[y * s.rowStep + x]);
  }
}

// Longest Color march whose alpha sum stays exact as an integer and as a float alike.
constexpr int64_t kExactAlphaSteps = (int64_t{1} << 24) / 255;

// The march of every burst type on lanes. The fading weights w0, w0 - 1, ... come out of
// running sums: sum over n of (w - n) v_n is sum of the prefix sums plus (w - len) times
// the plain sum, so no sample needs a multiplication.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter, bool Checked>
VORN_INLINE void MarchLanes(const Source& src, double sx, double sy, int64_t steps, int64_t weight, double& px,
                            double& py, Sums<Type>& sums, float& alphaSum) {
  constexpr bool kColour = Type == kColor || Type == kColorFade;
  constexpr bool kFading = IsFading(Type);
  // Plain sums of 2^22 channels, or prefix sums of 4096, fit 32-bit lanes.
  constexpr int64_t kChunk = kFading ? 4096 : (int64_t{1} << 22);
  const __m128d step = _mm_setr_pd(sx, sy);
  __m128d pos = _mm_setr_pd(px, py);
  const __m128i zero = _mm_setzero_si128();
  int64_t left = steps;
  while (left > 0) {
    const int64_t chunk = left < kChunk ? left : kChunk;
    left -= chunk;
    __m128i acc = zero, prefix = zero;
#pragma GCC unroll 4
    for (int64_t n = 0; n < chunk; ++n) {
      pos = _mm_add_pd(pos, step);
      if constexpr (PositionJitter) {
        const int32_t r1 = static_cast<int32_t>(FrameRandomStep());
        const int32_t r2 = static_cast<int32_t>(FrameRandomStep());
        pos = _mm_add_pd(pos, _mm_setr_pd(r1 * kPositionJitter, r2 * kPositionJitter));
      }
      __m128i v = FetchLanes<Bilinear, Checked>(src, pos);
      __m128i alpha = _mm_shuffle_epi32(v, 0xFF);
      if constexpr (Halo) {
        const __m128i high = _mm_cmpgt_epi32(alpha, _mm_set1_epi32(127));
        if constexpr (kColour) {
          // 255 - a is a XOR 255 for a byte.
          alpha = _mm_xor_si128(alpha, _mm_and_si128(high, _mm_set1_epi32(255)));
        } else {
          // Opaque samples scaled by trunc((255 - a) / 2) / 256, the rest by 256 / 256.
          const __m128i m = _mm_srli_epi32(_mm_sub_epi32(_mm_set1_epi32(255), alpha), 1);
          const __m128i f = _mm_or_si128(_mm_and_si128(high, m), _mm_andnot_si128(high, _mm_set1_epi32(256)));
          v = _mm_srli_epi32(_mm_mullo_epi16(v, f), 8);
          alpha = _mm_shuffle_epi32(v, 0xFF);
        }
      }
      // A sample with alpha 0 adds nothing, whatever its colour.
      acc = _mm_add_epi32(acc, kColour ? alpha : _mm_andnot_si128(_mm_cmpeq_epi32(alpha, zero), v));
      if constexpr (kFading) prefix = _mm_add_epi32(prefix, acc);
    }
    alignas(16) uint32_t a[4], q[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), acc);
    _mm_store_si128(reinterpret_cast<__m128i*>(q), prefix);
    if constexpr (kFading) {
      // This chunk's weights run from `weight` down to weight - chunk + 1.
      const Wide rest = weight - chunk;
      sums.a += q[3] + rest * a[3];
      if constexpr (!kColour) {
        sums.r += q[2] + rest * a[2];
        sums.g += q[1] + rest * a[1];
        sums.b += q[0] + rest * a[0];
      }
      weight -= chunk;
    } else if constexpr (kColour) {
      alphaSum += static_cast<float>(a[3]);
    } else {
      sums.a += a[3];
      sums.r += a[2];
      sums.g += a[1];
      sums.b += a[0];
    }
  }
  px = _mm_cvtsd_f64(pos);
  py = _mm_cvtsd_f64(_mm_unpackhi_pd(pos, pos));
}
#endif

// The length of the segment from pixel (j, i) towards the centre.
VORN_INLINE double SegmentLength(const Prepared& p, int32_t j, int32_t i, double* dxOut = nullptr,
                                 double* dyOut = nullptr) {
  const double x0 = j, y0 = i;
  const double dx = (p.cx + (x0 - p.cx) * p.k) - x0;
  const double dy = (p.cy + (y0 - p.cy) * p.k) - y0;
  if (dxOut) *dxOut = dx;
  if (dyOut) *dyOut = dy;
  return FastSqrt(static_cast<float>(dx * dx + dy * dy));
}

// A ray between its set-up and its march.
struct RayPlan {
  double x0 = 0, y0 = 0, sx = 0, sy = 0, ls = 0, ls2 = 0, len = 0;
  int64_t steps = 0, weight = 0;
};

// What a march leaves: its sums and the last position it visited.
template <int Type>
struct RayEnd {
  Sums<Type> sums;
  float alphaSum = 0;
  double px = 0, py = 0;
};

// The set-up of the ray of pixel (j, i), with its length dither draw. False when the pixel
// needs no march: *pixel is then its value. BeginMeasured takes the segment (dx, dy) and
// its length g0 as SegmentLength gives them.
template <int Type, bool Bilinear, bool Halo>
VORN_INLINE bool BeginMeasured(const Prepared& p, int32_t j, int32_t i, double dx, double dy, double g0, RayPlan& r,
                               ARGB* pixel) {
  constexpr bool kFading = IsFading(Type);
  constexpr bool kColour = Type == kColor || Type == kColorFade;
  const double x0 = j, y0 = i;
  if (g0 < 1.0) {
    // Shorter than a pixel: the sample under the pixel stands for the whole segment.
    uint64_t s = Fetch<Bilinear, true>(p.src, x0, y0);
    uint32_t a = LaneAlpha(s);
    if constexpr (Halo) a = HaloAlpha(a);
    if constexpr (kColour)
      *pixel = p.colour[Gained(std::trunc(a * p.gain))];
    else
      *pixel = (Gained(std::trunc(a * p.gain)) << 24) | (Gained(std::trunc(LaneRed(s) * p.gain)) << 16) |
               (Gained(std::trunc(LaneGreen(s) * p.gain)) << 8) | Gained(std::trunc(LaneBlue(s) * p.gain));
    return false;
  }

  const double sx = dx / g0, sy = dy / g0;
  double ls = g0;
  if (p.lengthJitter) ls = g0 + static_cast<int32_t>(FrameRandomStep()) * kLengthJitter - 0.5;
  const double ls2 = ls * ls;
  // The march ends on the picture or at its border.
  double len = ls;
  if (sx != 0.0 && x0 + len * sx < 0.0)
    len = x0 / std::fabs(sx);
  else if (x0 + len * sx > p.width)
    len = (p.width - x0) / std::fabs(sx);
  if (sy != 0.0 && y0 + len * sy < 0.0)
    len = y0 / std::fabs(sy);
  else if (y0 + len * sy > p.height)
    len = (p.height - y0) / std::fabs(sy);
  // Nothing to average over (or an endless march from an overflowing length): transparent.
  if (!(len > 0.0) || std::isinf(len) || std::isinf(ls) || (kFading && !(ls2 > 0.0))) {
    *pixel = 0;
    return false;
  }
  r = {x0, y0, sx, sy, ls, ls2, len, static_cast<int64_t>(std::ceil(len)), kFading ? StartWeight(ls) : 0};
  return true;
}

template <int Type, bool Bilinear, bool Halo>
VORN_INLINE bool Begin(const Prepared& p, int32_t j, int32_t i, RayPlan& r, ARGB* pixel) {
  double dx, dy;
  const double g0 = SegmentLength(p, j, i, &dx, &dy);
  return BeginMeasured<Type, Bilinear, Halo>(p, j, i, dx, dy, g0, r, pixel);
}

// The march of one ray: the plain loop, or the ray's channels side by side.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
VORN_INLINE void MarchOne(const Prepared& p, const RayPlan& r, RayEnd<Type>& e) {
  e.px = r.x0;
  e.py = r.y0;
  const bool inside = !PositionJitter && MarchInside<Bilinear>(p.src, r.x0, r.y0, r.sx, r.sy, r.steps);
#if defined(__SSE2__)
  // Color sums alpha in a float: the lanes' integer sum is the same while it stays exact.
  if (p.lanes != LaneWidth::kScalar && (Type != kColor || r.steps <= kExactAlphaSteps)) {
    if (inside)
      MarchLanes<Type, Bilinear, Halo, PositionJitter, false>(p.src, r.sx, r.sy, r.steps, r.weight, e.px, e.py,
                                                              e.sums, e.alphaSum);
    else
      MarchLanes<Type, Bilinear, Halo, PositionJitter, true>(p.src, r.sx, r.sy, r.steps, r.weight, e.px, e.py,
                                                             e.sums, e.alphaSum);
    return;
  }
#endif
  if (inside)
    March<Type, Bilinear, Halo, PositionJitter, false>(p.src, r.sx, r.sy, r.steps, r.weight, e.px, e.py, e.sums,
                                                        e.alphaSum);
  else
    March<Type, Bilinear, Halo, PositionJitter, true>(p.src, r.sx, r.sy, r.steps, r.weight, e.px, e.py, e.sums,
                                                       e.alphaSum);
}

// What the pixel of a marched ray is made of: each channel's total (alpha alone for the
// Color types) and what the totals are divided by.
struct Totals {
  double v[4];
  double by;
};

template <int Type, bool Bilinear, bool Halo>
VORN_INLINE Totals Totalled(const Prepared& p, const RayPlan& r, RayEnd<Type>& e) {
  if constexpr (Type == kSourceFade)
    return {{AsDouble(e.sums.a), AsDouble(e.sums.r), AsDouble(e.sums.g), AsDouble(e.sums.b)}, r.ls2};
  if constexpr (Type == kColorFade) return {{AsDouble(e.sums.a), 0, 0, 0}, r.ls2};

  // Source and Color: one more sample a step beyond, weighted by the part of it the march
  // length still covers. steps - len lies in [0, 1), so t never passes 255.
  uint64_t x = Fetch<Bilinear, true>(p.src, e.px + r.sx, e.py + r.sy);
  const double len = r.len;
  const int32_t t = static_cast<int32_t>((static_cast<double>(r.steps) - len) * 256.0);
  if constexpr (Type == kColor) {
    uint32_t a = LaneAlpha(x);
    if constexpr (Halo) a = HaloAlpha(a);
    if (t >= 1) a = (a * static_cast<uint32_t>(256 - t)) >> 8;
    const float alphaSum = e.alphaSum;
    return {{a != 0 ? static_cast<float>(alphaSum + static_cast<float>(a)) : alphaSum, 0, 0, 0}, len};
  } else {
    if constexpr (Halo) x = HaloScale(x);
    if (t >= 1) x = ScaleLanes(x, static_cast<uint32_t>(256 - t));
    Sums<Type>& sums = e.sums;
    if (LaneAlpha(x)) sums.AddWeighted(1, x);
    return {{static_cast<double>(sums.a), static_cast<double>(sums.r), static_cast<double>(sums.g),
             static_cast<double>(sums.b)},
            len};
  }
}

// The pixel from its totals.
template <int Type>
VORN_INLINE ARGB FinishTotals(const Prepared& p, const Totals& t) {
  if constexpr (Type == kColor || Type == kColorFade) {
    return p.colour[Gained(std::trunc(t.v[0] / t.by * p.gain))];
  } else {
    return (Gained(std::trunc(std::trunc(t.v[0] / t.by) * p.gain)) << 24) |
           (Gained(std::trunc(std::trunc(t.v[1] / t.by) * p.gain)) << 16) |
           (Gained(std::trunc(std::trunc(t.v[2] / t.by) * p.gain)) << 8) |
           Gained(std::trunc(std::trunc(t.v[3] / t.by) * p.gain));
  }
}

// The pixel of a marched ray.
template <int Type, bool Bilinear, bool Halo>
VORN_INLINE ARGB Finish(const Prepared& p, const RayPlan& r, RayEnd<Type>& e) {
  return FinishTotals<Type>(p, Totalled<Type, Bilinear, Halo>(p, r, e));
}

// One output pixel of the rays.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
inline ARGB Ray(const Prepared& p, int32_t j, int32_t i) {
  RayPlan r;
  ARGB pixel;
  if (!Begin<Type, Bilinear, Halo>(p, j, i, r, &pixel)) return pixel;
  RayEnd<Type> e;
  MarchOne<Type, Bilinear, Halo, PositionJitter>(p, r, e);
  return Finish<Type, Bilinear, Halo>(p, r, e);
}

// The host's status check before a pixel; on several threads the first stop stops them all.
inline bool Stopped(LightBurstEffect& e, std::atomic<bool>* all) {
  if (all && all->load(std::memory_order_relaxed)) return true;
  if (e.GetParamsAtTime(0, &e.params, -1) == 0) return false;
  if (all) all->store(true, std::memory_order_relaxed);
  return true;
}

#ifdef VORN_BURST_AVX2
#define VORN_AVX2 __attribute__((target("avx2")))
#define VORN_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))
#define VORN_AVX2_LAMBDA __attribute__((always_inline, target("avx2")))

constexpr int kGroup = 8;

// Rays the group march takes: wholly inside the fast region, for Color short enough that
// the float alpha sum stays exact, and for Source short enough that its channel totals fit
// 31 bits.
template <int Type, bool Bilinear>
VORN_INLINE bool GroupMarches(const Prepared& p, const RayPlan& r) {
  constexpr int64_t kLongest = Type == kColor ? kExactAlphaSteps : Type == kSource ? (int64_t{1} << 23) : INT64_MAX;
  return r.steps <= kLongest && MarchInside<Bilinear>(p.src, r.x0, r.y0, r.sx, r.sy, r.steps);
}

// One bilinear stage on channel pairs in 16-bit lanes: (a * ia + b * fa) >> 8, which stays
// within 16 bits for channels up to 255 and ia + fa = 256.
VORN_AVX2_INLINE __m256i Lerp16(__m256i a, __m256i b, __m256i ia, __m256i fa) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, ia), _mm256_mullo_epi16(b, fa)), 8);
}

// The pixels at offsets at[k] and at[k] + 1 from row for eight rays, as left and right.
// Each pair is broadcast and blended into place: the blends share out over more of the
// processor's vector units than the shuffles they replace.
VORN_AVX2_INLINE void Pairs(const ARGB* row, const int32_t* at, __m256i& left, __m256i& right) {
  auto pair = [row, at](int k) VORN_AVX2_LAMBDA {
    return _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at[k])));
  };
  auto four = [&pair](int a, int b, int c, int d) VORN_AVX2_LAMBDA {
    return _mm256_blend_epi32(_mm256_blend_epi32(pair(a), pair(b), 0x0C), _mm256_blend_epi32(pair(c), pair(d), 0xC0),
                              0xF0);
  };
  // Two rays' pairs a 128-bit half: l0 r0 l1 r1.
  const __m256i lo = four(0, 1, 4, 5), hi = four(2, 3, 6, 7);
  // lo holds rays 0 1 | 4 5, hi rays 2 3 | 6 7: shuffle_ps takes 0 1 2 3 | 4 5 6 7.
  left = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), 0x88));
  right = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), 0xDD));
}

// The bilinear samples of eight rays whose neighbours all lie inside: at[k] is ray k's top
// left pixel as an offset from row 0, fx and fy its fractions in 256ths (in both 16-bit
// halves of the lane). The sample comes split into blue and red (`even`) and green and
// alpha (`odd`), a channel in each 16-bit half of a ray's lane; the Color types take `odd`
// alone. Plain loads of each ray's pixels beat the processor's gathers here, and beat a
// copy of the picture with each pixel's neighbours side by side (four times the cache).
template <bool Colour>
VORN_AVX2_INLINE void Bilinear8(const ARGB* row0, ptrdiff_t rowStep, const int32_t* at, __m256i fx, __m256i fy,
                                __m256i& even, __m256i& odd) {
  __m256i tl, tr, bl, br;
  Pairs(row0, at, tl, tr);
  Pairs(row0 + rowStep, at, bl, br);
  const __m256i low = _mm256_set1_epi16(0x00FF), full = _mm256_set1_epi16(256);
  const __m256i ix = _mm256_sub_epi16(full, fx), iy = _mm256_sub_epi16(full, fy);
  if constexpr (!Colour) {
    even = Lerp16(Lerp16(_mm256_and_si256(tl, low), _mm256_and_si256(tr, low), ix, fx),
                  Lerp16(_mm256_and_si256(bl, low), _mm256_and_si256(br, low), ix, fx), iy, fy);
  }
  odd = Lerp16(Lerp16(_mm256_srli_epi16(tl, 8), _mm256_srli_epi16(tr, 8), ix, fx),
               Lerp16(_mm256_srli_epi16(bl, 8), _mm256_srli_epi16(br, 8), ix, fx), iy, fy);
}

// Eight rays' positions, four lanes a vector.
struct GroupPositions {
  __m256d xl, xh, yl, yh, sxl, sxh, syl, syh;
};

// Eight rays' running sums over a chunk of steps. Color: alpha (a) and its prefix sums (pa).
// Source: packed pairs (a: green and alpha, b: blue and red), or for the fading types each
// channel (a, r, g, b) and its prefix sums.
struct GroupSums {
  __m256i a, r, g, b, pa, pr, pg, pb;
};

// Where a span of steps samples: each step's pixel offsets from row 0, fractions (both
// halves of each lane, the bilinear types) and, masked, which lanes still march.
constexpr int kSpan = 32;
struct StepPlan {
  alignas(32) int32_t at[kSpan][kGroup];
  __m256i fx[kSpan], fy[kSpan], active[kSpan];
};

// The positions of `span` steps, every one as MarchLanes makes it, into the plan. Masked:
// lane k takes left[k] of the steps and then stands still. Kept apart from the sampling so
// that the processor has the next positions ready while it blends.
template <bool Bilinear, bool Masked>
VORN_AVX2_INLINE void PlanSteps(const Source& src, GroupPositions& q, int span, __m256i& left, StepPlan& plan) {
  const __m256i rowStep = _mm256_set1_epi32(static_cast<int32_t>(src.rowStep));
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  // Each fraction (the low byte of its lane) in both 16-bit halves.
  const __m256i spread = _mm256_setr_epi8(0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12, -128, 0,
                                          -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12, -128);
  for (int n = 0; n < span; ++n) {
    __m256i active = _mm256_set1_epi32(-1);
    if constexpr (Masked) {
      active = _mm256_cmpgt_epi32(left, zero);
      left = _mm256_sub_epi32(left, one);
      const __m256d al = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(active)));
      const __m256d ah = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(active, 1)));
      q.xl = _mm256_blendv_pd(q.xl, _mm256_add_pd(q.xl, q.sxl), al);
      q.xh = _mm256_blendv_pd(q.xh, _mm256_add_pd(q.xh, q.sxh), ah);
      q.yl = _mm256_blendv_pd(q.yl, _mm256_add_pd(q.yl, q.syl), al);
      q.yh = _mm256_blendv_pd(q.yh, _mm256_add_pd(q.yh, q.syh), ah);
      plan.active[n] = active;
    } else {
      q.xl = _mm256_add_pd(q.xl, q.sxl);
      q.xh = _mm256_add_pd(q.xh, q.sxh);
      q.yl = _mm256_add_pd(q.yl, q.syl);
      q.yh = _mm256_add_pd(q.yh, q.syh);
    }
    // x and y rounded to float as the scalar casts do.
    const __m256 fx = _mm256_set_m128(_mm256_cvtpd_ps(q.xh), _mm256_cvtpd_ps(q.xl));
    const __m256 fy = _mm256_set_m128(_mm256_cvtpd_ps(q.yh), _mm256_cvtpd_ps(q.yl));
    __m256i idx;
    if constexpr (Bilinear) {
      const __m256 scale = _mm256_set1_ps(256.0f);
      const __m256i tx = _mm256_cvttps_epi32(_mm256_mul_ps(fx, scale));
      const __m256i ty = _mm256_cvttps_epi32(_mm256_mul_ps(fy, scale));
      idx = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(ty, 8), rowStep), _mm256_srai_epi32(tx, 8));
      plan.fx[n] = _mm256_shuffle_epi8(tx, spread);
      plan.fy[n] = _mm256_shuffle_epi8(ty, spread);
    } else {
      idx = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(fy), rowStep), _mm256_cvttps_epi32(fx));
    }
    // Lanes at rest read pixel (0, 0) and its neighbours, which every picture a group
    // marches over has.
    if constexpr (Masked) idx = _mm256_and_si256(idx, active);
    _mm256_store_si256(reinterpret_cast<__m256i*>(plan.at[n]), idx);
  }
}

// The sample of step n of a plan, split as Bilinear8 splits it.
template <bool Colour, bool Bilinear>
VORN_AVX2_INLINE void SampleStep(const Source& src, const StepPlan& plan, int n, __m256i& even, __m256i& odd) {
  if constexpr (Bilinear) {
    Bilinear8<Colour>(src.row0, src.rowStep, plan.at[n], plan.fx[n], plan.fy[n], even, odd);
  } else {
    // Each pixel broadcast and blended into its lane, which beats the gather here.
    const int32_t* at = plan.at[n];
    auto one = [&src, at](int k) VORN_AVX2_LAMBDA { return _mm256_set1_epi32(static_cast<int32_t>(src.row0[at[k]])); };
    const __m256i v = _mm256_blend_epi32(
        _mm256_blend_epi32(_mm256_blend_epi32(one(0), one(1), 0x02), _mm256_blend_epi32(one(2), one(3), 0x08), 0x0C),
        _mm256_blend_epi32(_mm256_blend_epi32(one(4), one(5), 0x20), _mm256_blend_epi32(one(6), one(7), 0x80), 0xC0),
        0xF0);
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    even = _mm256_and_si256(v, low);
    odd = _mm256_and_si256(_mm256_srli_epi32(v, 8), low);
  }
}

// Halo on split samples: for the Source types opaque samples scaled by trunc((255 - a) / 2)
// / 256 and the rest by 256 / 256; for the Color types the alpha turned over. Gives alpha.
template <bool Colour>
VORN_AVX2_INLINE __m256i HaloLanes(__m256i& even, __m256i& odd) {
  const __m256i byte = _mm256_set1_epi32(255);
  const __m256i alpha = _mm256_srli_epi32(odd, 16);
  const __m256i high = _mm256_cmpgt_epi32(alpha, _mm256_set1_epi32(127));
  if constexpr (Colour) return _mm256_xor_si256(alpha, _mm256_and_si256(high, byte));  // 255 - a for a byte
  const __m256i m = _mm256_srli_epi32(_mm256_sub_epi32(byte, alpha), 1);
  __m256i f = _mm256_blendv_epi8(_mm256_set1_epi32(256), m, high);
  f = _mm256_or_si256(f, _mm256_slli_epi32(f, 16));
  even = _mm256_srli_epi16(_mm256_mullo_epi16(even, f), 8);
  odd = _mm256_srli_epi16(_mm256_mullo_epi16(odd, f), 8);
  return _mm256_srli_epi32(odd, 16);
}

// The samples of a planned span, accumulated by the burst type.
template <int Type, bool Bilinear, bool Halo, bool Masked>
VORN_AVX2_INLINE void SampleSteps(const Source& src, int span, const StepPlan& plan, GroupSums& s) {
  constexpr bool kColour = Type == kColor || Type == kColorFade;
  constexpr bool kFading = IsFading(Type);
  const __m256i half = _mm256_set1_epi32(0xFFFF);
  for (int n = 0; n < span; ++n) {
    const __m256i active = Masked ? plan.active[n] : _mm256_set1_epi32(-1);
    __m256i even = _mm256_setzero_si256(), odd;
    SampleStep<kColour, Bilinear>(src, plan, n, even, odd);
    __m256i alpha = Halo ? HaloLanes<kColour>(even, odd) : _mm256_srli_epi32(odd, 16);
    if constexpr (kColour) {
      if constexpr (Masked) alpha = _mm256_and_si256(alpha, active);
      s.a = _mm256_add_epi32(s.a, alpha);
      if constexpr (kFading) s.pa = _mm256_add_epi32(s.pa, Masked ? _mm256_and_si256(s.a, active) : s.a);
    } else {
      // A sample with alpha 0 adds nothing, whatever its colour: alpha is at least 1 when
      // the green and alpha pair is above 0xFFFF.
      __m256i keep = _mm256_cmpgt_epi32(odd, half);
      if constexpr (Masked) keep = _mm256_and_si256(keep, active);
      even = _mm256_and_si256(even, keep);
      odd = _mm256_and_si256(odd, keep);
      if constexpr (kFading) {
        s.b = _mm256_add_epi32(s.b, _mm256_and_si256(even, half));
        s.r = _mm256_add_epi32(s.r, _mm256_srli_epi32(even, 16));
        s.g = _mm256_add_epi32(s.g, _mm256_and_si256(odd, half));
        s.a = _mm256_add_epi32(s.a, _mm256_srli_epi32(odd, 16));
        if constexpr (Masked) {
          s.pb = _mm256_add_epi32(s.pb, _mm256_and_si256(s.b, active));
          s.pr = _mm256_add_epi32(s.pr, _mm256_and_si256(s.r, active));
          s.pg = _mm256_add_epi32(s.pg, _mm256_and_si256(s.g, active));
          s.pa = _mm256_add_epi32(s.pa, _mm256_and_si256(s.a, active));
        } else {
          s.pb = _mm256_add_epi32(s.pb, s.b);
          s.pr = _mm256_add_epi32(s.pr, s.r);
          s.pg = _mm256_add_epi32(s.pg, s.g);
          s.pa = _mm256_add_epi32(s.pa, s.a);
        }
      } else {
        s.a = _mm256_add_epi32(s.a, odd);
        s.b = _mm256_add_epi32(s.b, even);
      }
    }
  }
}

// `chunk` steps of eight rays, a ray a lane, in spans planned and then sampled. Masked: lane
// k takes left[k] of the steps and then stands still, loading nothing.
template <int Type, bool Bilinear, bool Halo, bool Masked>
VORN_AVX2_INLINE void MarchChunk(const Source& src, GroupPositions& q, int64_t chunk, __m256i left, GroupSums& s) {
  StepPlan plan;
  for (int64_t done = 0; done < chunk; done += kSpan) {
    const int span = static_cast<int>(std::min<int64_t>(kSpan, chunk - done));
    PlanSteps<Bilinear, Masked>(src, q, span, left, plan);
    SampleSteps<Type, Bilinear, Halo, Masked>(src, span, plan, s);
  }
}

// Eight rays at the start of a group march; lanes past `count` march ray 0 again.
struct GroupStart {
  GroupPositions q;
  int64_t steps[kGroup];
  int64_t fewest, most;
};

VORN_AVX2_INLINE GroupStart StartGroup(const RayPlan* rays, int count) {
  alignas(32) double x[kGroup], y[kGroup], sx[kGroup], sy[kGroup];
  GroupStart g;
  g.fewest = INT64_MAX;
  g.most = 0;
  for (int k = 0; k < kGroup; ++k) {
    const RayPlan& r = rays[k < count ? k : 0];
    x[k] = r.x0;
    y[k] = r.y0;
    sx[k] = r.sx;
    sy[k] = r.sy;
    g.steps[k] = r.steps;
    g.most = std::max(g.most, r.steps);
    g.fewest = std::min(g.fewest, r.steps);
  }
  g.q = {_mm256_load_pd(x), _mm256_load_pd(x + 4), _mm256_load_pd(y), _mm256_load_pd(y + 4),
         _mm256_load_pd(sx), _mm256_load_pd(sx + 4), _mm256_load_pd(sy), _mm256_load_pd(sy + 4)};
  return g;
}

// The march of a group in chunks whose sums fit their lanes, flush(sums, steps of each lane)
// after each. Rays next to each other take nearly the same number of steps: the steps they
// all take run without masks, the rest with.
template <int Type, bool Bilinear, bool Halo, class Flush>
VORN_AVX2_INLINE void MarchGroup(const Source& src, GroupStart& g, const Flush& flush) {
  // Packed pairs of 256 channels, and prefix sums of 4096, fit their lanes.
  constexpr int64_t kChunk = IsFading(Type) ? 4096 : 256;
  for (int64_t done = 0; done < g.most;) {
    const bool masked = done >= g.fewest;
    const int64_t chunk = std::min(kChunk, (masked ? g.most : g.fewest) - done);
    alignas(32) int32_t count32[kGroup];
    for (int k = 0; k < kGroup; ++k)
      count32[k] = static_cast<int32_t>(std::clamp<int64_t>(g.steps[k] - done, 0, chunk));
    const __m256i left = _mm256_load_si256(reinterpret_cast<const __m256i*>(count32));
    GroupSums s{};
    if (masked)
      MarchChunk<Type, Bilinear, Halo, true>(src, g.q, chunk, left, s);
    else
      MarchChunk<Type, Bilinear, Halo, false>(src, g.q, chunk, left, s);
    done += chunk;
    flush(s, count32);
  }
}

// Gained on four doubles: NaN and everything not above 0 to 0, the cap at 255.
VORN_AVX2_INLINE __m128i Gained4(__m256d v) {
  v = _mm256_and_pd(_mm256_min_pd(v, _mm256_set1_pd(255.0)), _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ));
  return _mm256_cvttpd_epi32(v);
}
VORN_AVX2_INLINE __m256d Trunc4(__m256d v) { return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

// The fading types: the march's sums carried into wide numbers lane by lane, and their
// pixels four divisions at a time, as Finish makes them.
template <int Type, bool Bilinear, bool Halo>
VORN_AVX2_INLINE void FadingGroup(const Prepared& p, const RayPlan* plans, const int32_t* cols, int n, ARGB* row) {
  constexpr bool kColour = Type == kColorFade;
  constexpr int kChannels = kColour ? 1 : 4;
  GroupStart g = StartGroup(plans, n);
  Sums<Type> sums[kGroup];
  int64_t weight[kGroup];
  for (int k = 0; k < n; ++k) weight[k] = plans[k].weight;
  MarchGroup<Type, Bilinear, Halo>(p.src, g, [&](const GroupSums& s, const int32_t* count32) VORN_AVX2_LAMBDA {
    alignas(32) uint32_t v[4][kGroup], q[4][kGroup];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v[0]), s.a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q[0]), s.pa);
    if constexpr (!kColour) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(v[1]), s.r);
      _mm256_store_si256(reinterpret_cast<__m256i*>(v[2]), s.g);
      _mm256_store_si256(reinterpret_cast<__m256i*>(v[3]), s.b);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q[1]), s.pr);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q[2]), s.pg);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q[3]), s.pb);
    }
    for (int k = 0; k < n; ++k) {
      // This chunk's weights run from weight down to weight - count32 + 1.
      const Wide rest = weight[k] - count32[k];
      sums[k].a += q[0][k] + rest * v[0][k];
      if constexpr (!kColour) {
        sums[k].r += q[1][k] + rest * v[1][k];
        sums[k].g += q[2][k] + rest * v[2][k];
        sums[k].b += q[3][k] + rest * v[3][k];
      }
      weight[k] -= count32[k];
    }
  });
  // Lanes past n divide 0 by 1.
  alignas(32) double v[kChannels][kGroup], by[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    const bool real = k < n;
    v[0][k] = real ? AsDouble(sums[k].a) : 0;
    if constexpr (!kColour) {
      v[1][k] = real ? AsDouble(sums[k].r) : 0;
      v[2][k] = real ? AsDouble(sums[k].g) : 0;
      v[3][k] = real ? AsDouble(sums[k].b) : 0;
    }
    by[k] = real ? plans[k].ls2 : 1;
  }
  alignas(16) int32_t out[kChannels][kGroup];
  const __m256d gain = _mm256_set1_pd(p.gain);
  for (int c = 0; c < kChannels; ++c)
    for (int h = 0; h < kGroup; h += 4) {
      __m256d t = _mm256_div_pd(_mm256_load_pd(v[c] + h), _mm256_load_pd(by + h));
      if constexpr (!kColour) t = Trunc4(t);
      _mm_store_si128(reinterpret_cast<__m128i*>(out[c] + h), Gained4(Trunc4(_mm256_mul_pd(t, gain))));
    }
  for (int k = 0; k < n; ++k) {
    if constexpr (kColour)
      row[cols[k]] = p.colour[out[0][k]];
    else
      row[cols[k]] = (static_cast<ARGB>(out[0][k]) << 24) | (static_cast<ARGB>(out[1][k]) << 16) |
                     (static_cast<ARGB>(out[2][k]) << 8) | static_cast<ARGB>(out[3][k]);
  }
}

// Source and Color: the sums stay in lanes (32 bits hold every march GroupMarches allows),
// the sample a step beyond comes eight at a time, and the pixels as Finish makes them.
template <int Type, bool Bilinear, bool Halo>
VORN_AVX2_INLINE void PlainGroup(const Prepared& p, const RayPlan* plans, const int32_t* cols, int n, ARGB* row) {
  constexpr bool kColour = Type == kColor;
  GroupStart g = StartGroup(plans, n);
  const __m256i half = _mm256_set1_epi32(0xFFFF);
  __m256i ta = _mm256_setzero_si256(), tr = ta, tg = ta, tb = ta;  // channel totals
  MarchGroup<Type, Bilinear, Halo>(p.src, g, [&](const GroupSums& s, const int32_t*) VORN_AVX2_LAMBDA {
    if constexpr (kColour) {
      ta = _mm256_add_epi32(ta, s.a);
    } else {
      ta = _mm256_add_epi32(ta, _mm256_srli_epi32(s.a, 16));
      tg = _mm256_add_epi32(tg, _mm256_and_si256(s.a, half));
      tr = _mm256_add_epi32(tr, _mm256_srli_epi32(s.b, 16));
      tb = _mm256_add_epi32(tb, _mm256_and_si256(s.b, half));
    }
  });
  // The sample a step beyond, weighted by the part of it the march length still covers:
  // (256 - t) / 256 for t = trunc((steps - len) * 256) from 1 on, else whole.
  alignas(32) int32_t part[kGroup];
  alignas(32) double len[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    const RayPlan& r = plans[k < n ? k : 0];
    const int32_t t = static_cast<int32_t>((static_cast<double>(r.steps) - r.len) * 256.0);
    part[k] = t >= 1 ? 256 - t : 256;
    len[k] = r.len;
  }
  __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
  f = _mm256_or_si256(f, _mm256_slli_epi32(f, 16));
  StepPlan beyond;
  __m256i unused = _mm256_setzero_si256();
  PlanSteps<Bilinear, false>(p.src, g.q, 1, unused, beyond);
  __m256i even = _mm256_setzero_si256(), odd;
  SampleStep<kColour, Bilinear>(p.src, beyond, 0, even, odd);
  const __m256d gain = _mm256_set1_pd(p.gain);
  if constexpr (kColour) {
    __m256i a = Halo ? HaloLanes<true>(even, odd) : _mm256_srli_epi32(odd, 16);
    a = _mm256_srli_epi32(_mm256_mullo_epi16(a, f), 8);
    // The float alpha sum is exact here, and adding an alpha of 0 leaves it as it is.
    const __m256 total = _mm256_add_ps(_mm256_cvtepi32_ps(ta), _mm256_cvtepi32_ps(a));
    alignas(16) int32_t out[kGroup];
    for (int h = 0; h < kGroup; h += 4) {
      const __m256d t = _mm256_div_pd(_mm256_cvtps_pd(h ? _mm256_extractf128_ps(total, 1) : _mm256_castps256_ps128(total)),
                                      _mm256_load_pd(len + h));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + h), Gained4(Trunc4(_mm256_mul_pd(t, gain))));
    }
    for (int k = 0; k < n; ++k) row[cols[k]] = p.colour[out[k]];
  } else {
    if constexpr (Halo) HaloLanes<false>(even, odd);
    even = _mm256_srli_epi16(_mm256_mullo_epi16(even, f), 8);
    odd = _mm256_srli_epi16(_mm256_mullo_epi16(odd, f), 8);
    const __m256i keep = _mm256_cmpgt_epi32(odd, half);
    even = _mm256_and_si256(even, keep);
    odd = _mm256_and_si256(odd, keep);
    ta = _mm256_add_epi32(ta, _mm256_srli_epi32(odd, 16));
    tg = _mm256_add_epi32(tg, _mm256_and_si256(odd, half));
    tr = _mm256_add_epi32(tr, _mm256_srli_epi32(even, 16));
    tb = _mm256_add_epi32(tb, _mm256_and_si256(even, half));
    alignas(16) ARGB out[kGroup];
    for (int h = 0; h < kGroup; h += 4) {
      const __m256d by = _mm256_load_pd(len + h);
      auto channel = [&](__m256i total) VORN_AVX2_LAMBDA {
        const __m128i part4 = h ? _mm256_extracti128_si256(total, 1) : _mm256_castsi256_si128(total);
        return Gained4(Trunc4(_mm256_mul_pd(Trunc4(_mm256_div_pd(_mm256_cvtepi32_pd(part4), by)), gain)));
      };
      const __m128i px = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(channel(ta), 24), _mm_slli_epi32(channel(tr), 16)),
                                      _mm_or_si128(_mm_slli_epi32(channel(tg), 8), channel(tb)));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + h), px);
    }
    for (int k = 0; k < n; ++k) row[cols[k]] = out[k];
  }
}

template <int Type, bool Bilinear, bool Halo>
VORN_AVX2_INLINE void FinishGroup(const Prepared& p, const RayPlan* plans, const int32_t* cols, int n, ARGB* row) {
  if constexpr (IsFading(Type))
    FadingGroup<Type, Bilinear, Halo>(p, plans, cols, n, row);
  else
    PlainGroup<Type, Bilinear, Halo>(p, plans, cols, n, row);
}

// SegmentLength of pixels j0 .. j1 - 1 of row i, four at a time: dx[j - j0] and g0[j - j0].
VORN_AVX2 void MeasureRow(const Prepared& p, int32_t i, int32_t j0, int32_t j1, double* dx, double* g0) {
  const double y0 = i;
  const double dy = (p.cy + (y0 - p.cy) * p.k) - y0;
  const __m256d cx = _mm256_set1_pd(p.cx), k = _mm256_set1_pd(p.k), dy2 = _mm256_set1_pd(dy * dy);
  int32_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const __m256d x0 = _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(j), _mm_setr_epi32(0, 1, 2, 3)));
    const __m256d d = _mm256_sub_pd(_mm256_add_pd(cx, _mm256_mul_pd(_mm256_sub_pd(x0, cx), k)), x0);
    _mm256_storeu_pd(dx + (j - j0), d);
    _mm256_storeu_pd(g0 + (j - j0), FastSqrtLanes(_mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(d, d), dy2))));
  }
  for (; j < j1; ++j) g0[j - j0] = SegmentLength(p, j, i, dx + (j - j0));
}

// Row i with the rays that allow it marched eight at a time, the others one at a time; the
// status check and the length dither draws still come pixel by pixel. False when stopped.
template <int Type, bool Bilinear, bool Halo>
VORN_AVX2 bool GroupRow(LightBurstEffect& e, const Prepared& p, int32_t i, ARGB* row, std::atomic<bool>* all) {
  constexpr int32_t kBlock = 256;
  double dxs[kBlock], g0s[kBlock];
  const double y0 = i;
  const double dy = (p.cy + (y0 - p.cy) * p.k) - y0;
  RayPlan plans[kGroup];
  int32_t cols[kGroup];
  int n = 0;
  bool going = true;
  for (int32_t j0 = 0; j0 < p.W && going; j0 += kBlock) {
    const int32_t j1 = std::min(p.W, j0 + kBlock);
    MeasureRow(p, i, j0, j1, dxs, g0s);
    for (int32_t j = j0; j < j1; ++j) {
      if (Stopped(e, all)) {
        going = false;
        break;
      }
      RayPlan r;
      ARGB pixel;
      if (!BeginMeasured<Type, Bilinear, Halo>(p, j, i, dxs[j - j0], dy, g0s[j - j0], r, &pixel)) {
        row[j] = pixel;
      } else if (!GroupMarches<Type, Bilinear>(p, r)) {
        RayEnd<Type> end;
        MarchOne<Type, Bilinear, Halo, false>(p, r, end);
        row[j] = Finish<Type, Bilinear, Halo>(p, r, end);
      } else {
        plans[n] = r;
        cols[n] = j;
        if (++n == kGroup) {
          FinishGroup<Type, Bilinear, Halo>(p, plans, cols, n, row);
          n = 0;
        }
      }
    }
  }
  // The rays already begun belong to pixels whose check passed.
  if (n) FinishGroup<Type, Bilinear, Halo>(p, plans, cols, n, row);
  return going;
}
#endif

// Row i, the host's status word checked before each pixel. False when it stopped.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
bool RayRow(LightBurstEffect& e, const Prepared& p, int32_t i, ARGB* row, std::atomic<bool>* all) {
#ifdef VORN_BURST_AVX2
  if constexpr (!PositionJitter)
    if (p.groups) return GroupRow<Type, Bilinear, Halo>(e, p, i, row, all);
#endif
  for (int32_t j = 0; j < p.W; ++j) {
    if (Stopped(e, all)) return false;
    row[j] = Ray<Type, Bilinear, Halo, PositionJitter>(p, j, i);
  }
  return true;
}

// Every pixel, the host's status word checked before each. False when it stopped.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
bool Rays(LightBurstEffect& e, const ImageView& out, const Prepared& p) {
  // The position dither draws inside the march, as many numbers as it takes steps: its rows
  // keep their order on one thread.
  if (PositionJitter || FrameThreads() <= 1) {
    for (int32_t i = 0; i < p.H; ++i)
      if (!RayRow<Type, Bilinear, Halo, PositionJitter>(e, p, i, ViewRow(out, i), nullptr)) return false;
    return true;
  }
  std::atomic<bool> stopped{false};
  auto rayRow = [&](int32_t i) { RayRow<Type, Bilinear, Halo, PositionJitter>(e, p, i, ViewRow(out, i), &stopped); };
  if (!p.lengthJitter) {
    ForEachRow(0, p.H, rayRow);
  } else {
    // The length dither draws once for every ray of a pixel or longer.
    auto draws = [&p](int32_t i) {
      uint64_t n = 0;
      for (int32_t j = 0; j < p.W; ++j) n += SegmentLength(p, j, i) < 1.0 ? 0 : 1;
      return n;
    };
    if (!ForEachRowDrawing(0, p.H, draws, rayRow)) {
      for (int32_t i = 0; i < p.H && !stopped.load(std::memory_order_relaxed); ++i) rayRow(i);
    }
  }
  return !stopped.load(std::memory_order_relaxed);
}

using RaysFn = bool (*)(LightBurstEffect&, const ImageView&, const Prepared&);

template <int Type>
RaysFn PickRays(bool bilinear, bool halo, bool jitter) {
  if (bilinear) {
    if (halo) return jitter ? Rays<Type, true, true, true> : Rays<Type, true, true, false>;
    return jitter ? Rays<Type, true, false, true> : Rays<Type, true, false, false>;
  }
  if (halo) return jitter ? Rays<Type, false, true, true> : Rays<Type, false, true, false>;
  return jitter ? Rays<Type, false, false, true> : Rays<Type, false, false, false>;
}

inline int32_t Byte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

}  // namespace

int32_t LightBurstEffect::Render() {
  if (!input || !output) return 0;
  FillView(output, nullptr);
  if (params.strength == 0.0f) return 1;

  Prepared p;
  p.W = output->clipRight - output->clipLeft;
  p.H = output->clipBottom - output->clipTop;
  p.width = p.W;
  p.height = p.H;
  p.cx = static_cast<double>(params.centreX) * p.W - 0.5;
  p.cy = static_cast<double>(params.centreY) * p.H - 0.5;
  p.k = 1.0 - static_cast<double>(params.length);
  const bool full = quality == 2;
  const bool positionJitter = full && (params.ditherType == 2 || params.ditherType == 4);
  p.lengthJitter = full && (params.ditherType == 3 || params.ditherType == 4);
  const bool halo = params.halo != 0;
  p.gain = halo ? static_cast<double>(params.strength) * 8.0 : static_cast<double>(params.strength);
  p.src = MakeSource(input);
  p.lanes = FrameLanes();
  // The group march gathers with 32-bit offsets from row 0.
  p.groups = p.lanes >= LaneWidth::kAvx2 && HasPixels(input) &&
             std::fabs(static_cast<double>(p.src.rowStep)) * (p.src.nearY + 2.0) + p.src.nearX + 2.0 < 0x1p31;
  // Colour bytes out of range would spill into the neighbouring channels.
  const int32_t r = Byte(params.red), g = Byte(params.green), b = Byte(params.blue);
  // Below full alpha the colour is premultiplied, rounding up.
  for (int32_t a = 0; a < 255; ++a)
    p.colour[a] = PackARGB(a, (a * r + 255) / 256, (a * g + 255) / 256, (a * b + 255) / 256);
  p.colour[255] = PackARGB(255, r, g, b);

  RaysFn rays;
  switch (params.burstType) {
    case kSourceFade: rays = PickRays<kSourceFade>(full, halo, positionJitter); break;
    case kColor: rays = PickRays<kColor>(full, halo, positionJitter); break;
    case kColorFade: rays = PickRays<kColorFade>(full, halo, positionJitter); break;
    default: rays = PickRays<kSource>(full, halo, positionJitter); break;
  }
  return rays(*this, *output, p) ? 1 : 0;
}

}  // namespace light_burst
