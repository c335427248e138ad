#include "light_burst.h"

#include <atomic>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  return std::fmin(ax, bx) >= 1.0 && std::fmin(ay, by) >= 1.0 && std::fmax(ax, bx) <= limX - 1.0 &&
         std::fmax(ay, by) <= limY - 1.0;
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

// One output pixel of the rays.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
inline ARGB Ray(const Prepared& p, int32_t j, int32_t i) {
  constexpr bool kFading = IsFading(Type);
  constexpr bool kColour = Type == kColor || Type == kColorFade;
  const double x0 = j, y0 = i;
  double dx, dy;
  const double g0 = SegmentLength(p, j, i, &dx, &dy);

  if (g0 < 1.0) {
    // Shorter than a pixel: the sample under the pixel stands for the whole segment.
    uint64_t s = Fetch<Bilinear, true>(p.src, x0, y0);
    uint32_t a = LaneAlpha(s);
    if constexpr (Halo) a = HaloAlpha(a);
    if constexpr (kColour) return p.colour[Gained(std::trunc(a * p.gain))];
    return (Gained(std::trunc(a * p.gain)) << 24) | (Gained(std::trunc(LaneRed(s) * p.gain)) << 16) |
           (Gained(std::trunc(LaneGreen(s) * p.gain)) << 8) | Gained(std::trunc(LaneBlue(s) * p.gain));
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
  if (!(len > 0.0) || std::isinf(len) || std::isinf(ls)) return 0;
  if (kFading && !(ls2 > 0.0)) return 0;

  const int64_t steps = static_cast<int64_t>(std::ceil(len));
  const int64_t weight = kFading ? StartWeight(ls) : 0;
  Sums<Type> sums;
  float alphaSum = 0;
  double px = x0, py = y0;
  const bool inside = !PositionJitter && MarchInside<Bilinear>(p.src, x0, y0, sx, sy, steps);
#if defined(__SSE2__)
  // Color sums alpha in a float: the lanes' integer sum is the same while it stays exact.
  if (Type != kColor || steps <= kExactAlphaSteps) {
    if (inside)
      MarchLanes<Type, Bilinear, Halo, PositionJitter, false>(p.src, sx, sy, steps, weight, px, py, sums, alphaSum);
    else
      MarchLanes<Type, Bilinear, Halo, PositionJitter, true>(p.src, sx, sy, steps, weight, px, py, sums, alphaSum);
  } else
#endif
  if (inside)
    March<Type, Bilinear, Halo, PositionJitter, false>(p.src, sx, sy, steps, weight, px, py, sums, alphaSum);
  else
    March<Type, Bilinear, Halo, PositionJitter, true>(p.src, sx, sy, steps, weight, px, py, sums, alphaSum);

  if constexpr (Type == kSourceFade) {
    return (Gained(std::trunc(std::trunc(AsDouble(sums.a) / ls2) * p.gain)) << 24) |
           (Gained(std::trunc(std::trunc(AsDouble(sums.r) / ls2) * p.gain)) << 16) |
           (Gained(std::trunc(std::trunc(AsDouble(sums.g) / ls2) * p.gain)) << 8) |
           Gained(std::trunc(std::trunc(AsDouble(sums.b) / ls2) * p.gain));
  }
  if constexpr (Type == kColorFade) return p.colour[Gained(std::trunc(AsDouble(sums.a) / ls2 * p.gain))];

  // Source and Color: one more sample a step beyond, weighted by the part of it the march
  // length still covers. steps - len lies in [0, 1), so t never passes 255.
  uint64_t e = Fetch<Bilinear, true>(p.src, px + sx, py + sy);
  const int32_t t = static_cast<int32_t>((static_cast<double>(steps) - len) * 256.0);
  if constexpr (Type == kColor) {
    uint32_t a = LaneAlpha(e);
    if constexpr (Halo) a = HaloAlpha(a);
    if (t >= 1) a = (a * static_cast<uint32_t>(256 - t)) >> 8;
    const double res = a != 0 ? static_cast<float>(alphaSum + static_cast<float>(a)) / len : alphaSum / len;
    return p.colour[Gained(std::trunc(res * p.gain))];
  } else {
    if constexpr (Halo) e = HaloScale(e);
    if (t >= 1) e = ScaleLanes(e, static_cast<uint32_t>(256 - t));
    if (LaneAlpha(e)) sums.AddWeighted(1, e);
    return (Gained(std::trunc(std::trunc(sums.a / len) * p.gain)) << 24) |
           (Gained(std::trunc(std::trunc(sums.r / len) * p.gain)) << 16) |
           (Gained(std::trunc(std::trunc(sums.g / len) * p.gain)) << 8) |
           Gained(std::trunc(std::trunc(sums.b / len) * p.gain));
  }
}

// Every pixel, the host's status word checked before each. False when it stopped.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
bool Rays(LightBurstEffect& e, const ImageView& out, const Prepared& p) {
  // The position dither draws inside the march, as many numbers as it takes steps: its rows
  // keep their order on one thread.
  if (PositionJitter || FrameThreads() <= 1) {
    for (int32_t i = 0; i < p.H; ++i) {
      ARGB* row = ViewRow(out, i);
      for (int32_t j = 0; j < p.W; ++j) {
        if (e.GetParamsAtTime(0, &e.params, -1) != 0) return false;
        row[j] = Ray<Type, Bilinear, Halo, PositionJitter>(p, j, i);
      }
    }
    return true;
  }
  std::atomic<bool> stopped{false};
  auto rayRow = [&](int32_t i) {
    ARGB* row = ViewRow(out, i);
    for (int32_t j = 0; j < p.W; ++j) {
      if (stopped.load(std::memory_order_relaxed)) return;
      if (e.GetParamsAtTime(0, &e.params, -1) != 0) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      row[j] = Ray<Type, Bilinear, Halo, PositionJitter>(p, j, i);
    }
  };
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
