#include "light_burst.h"

#include <cmath>

#include "math_toolkit.h"
#include "pixel_toolkit.h"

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

// The bilinear blend two channels at a time: a * (256 - f) + b * f never leaves 16 bits,
// and shifting it by 8 is the floor of a + (b - a) * f / 256.
inline ARGB Blend(ARGB tl, ARGB tr, ARGB bl, ARGB br, uint32_t fx, uint32_t fy) {
  constexpr uint32_t m = 0x00FF00FFu;
  const uint32_t ix = 256 - fx, iy = 256 - fy;
  const uint32_t rbTop = (((tl & m) * ix + (tr & m) * fx) >> 8) & m;
  const uint32_t rbBottom = (((bl & m) * ix + (br & m) * fx) >> 8) & m;
  const uint32_t agTop = ((((tl >> 8) & m) * ix + ((tr >> 8) & m) * fx) >> 8) & m;
  const uint32_t agBottom = ((((bl >> 8) & m) * ix + ((br >> 8) & m) * fx) >> 8) & m;
  const uint32_t rb = ((rbTop * iy + rbBottom * fy) >> 8) & m;
  const uint32_t ag = ((agTop * iy + agBottom * fy) >> 8) & m;
  return rb | (ag << 8);
}

template <bool Bilinear>
inline ARGB Fetch(const Source& s, double x, double y) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  if constexpr (Bilinear) {
    if (fx >= 0.0f && fy >= 0.0f && fx < s.innerX && fy < s.innerY) {
      // Non-negative and scaled by a power of two: the whole part and the 8-bit fraction
      // in one conversion.
      const int32_t tx = static_cast<int32_t>(fx * 256.0f), ty = static_cast<int32_t>(fy * 256.0f);
      const ARGB* top = s.row0 + (ty >> 8) * s.rowStep + (tx >> 8);
      const ARGB* bottom = top + s.rowStep;
      return Blend(top[0], top[1], bottom[0], bottom[1], static_cast<uint32_t>(tx & 255),
                   static_cast<uint32_t>(ty & 255));
    }
    return SampleBilinearClamp(s.view, fy, fx);
  } else {
    if (fx >= 0.0f && fy >= 0.0f && fx < s.nearX && fy < s.nearY)
      return s.row0[static_cast<int32_t>(fy) * s.rowStep + static_cast<int32_t>(fx)];
    return SampleNearestClamp(s.view, fy, fx);
  }
}

// Halo for the Source types: opaque samples fade out, their translucent rims stay.
inline ARGB HaloScale(ARGB p) {
  const uint32_t a = p >> 24;
  if (a < 128) return p;
  const uint32_t m = (255 - a) >> 1;
  return (((a * m) >> 8) << 24) | (((((p >> 16) & 0xFF) * m) >> 8) << 16) | (((((p >> 8) & 0xFF) * m) >> 8) << 8) |
         (((p & 0xFF) * m) >> 8);
}

// Halo for the Color types and for the single sample: the alpha turned over.
inline uint32_t HaloAlpha(uint32_t a) { return a >= 128 ? 255 - a : a; }

// A gained channel: the cap applied before the conversion, NaN and negatives to 0.
inline uint32_t Gained(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint32_t>(v);
}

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

// One output pixel of the rays.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
inline ARGB Ray(const Prepared& p, int32_t j, int32_t i) {
  constexpr bool kFading = Type == kSourceFade || Type == kColorFade;
  constexpr bool kColour = Type == kColor || Type == kColorFade;
  const double x0 = j, y0 = i;
  const double dx = (p.cx + (x0 - p.cx) * p.k) - x0;
  const double dy = (p.cy + (y0 - p.cy) * p.k) - y0;
  const double g0 = FastSqrt(static_cast<float>(dx * dx + dy * dy));

  if (g0 < 1.0) {
    // Shorter than a pixel: the sample under the pixel stands for the whole segment.
    ARGB s = Fetch<Bilinear>(p.src, x0, y0);
    if constexpr (Halo) s = (s & 0x00FFFFFFu) | (HaloAlpha(s >> 24) << 24);
    if constexpr (kColour) return p.colour[Gained(std::trunc((s >> 24) * p.gain))];
    return (Gained(std::trunc((s >> 24) * p.gain)) << 24) | (Gained(std::trunc(((s >> 16) & 0xFF) * p.gain)) << 16) |
           (Gained(std::trunc(((s >> 8) & 0xFF) * p.gain)) << 8) | Gained(std::trunc((s & 0xFF) * p.gain));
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
  int64_t weight = kFading ? static_cast<int64_t>(ls + 1.0) : 0;
  int64_t sa = 0, sr = 0, sg = 0, sb = 0;
  float alphaSum = 0;
  double px = x0, py = y0;
  for (int64_t n = 0; n < steps; ++n) {
    px += sx;
    py += sy;
    if constexpr (PositionJitter) {
      const int32_t r1 = static_cast<int32_t>(FrameRandomStep());
      const int32_t r2 = static_cast<int32_t>(FrameRandomStep());
      px += r1 * kPositionJitter;
      py += r2 * kPositionJitter;
    }
    ARGB s = Fetch<Bilinear>(p.src, px, py);
    if constexpr (kColour) {
      uint32_t a = s >> 24;
      if constexpr (Halo) a = HaloAlpha(a);
      if constexpr (Type == kColorFade)
        sa += weight * a;
      else
        alphaSum += static_cast<float>(a);
    } else {
      if constexpr (Halo) s = HaloScale(s);
      if (s >> 24) {
        if constexpr (Type == kSourceFade) {
          sa += weight * (s >> 24);
          sr += weight * ((s >> 16) & 0xFF);
          sg += weight * ((s >> 8) & 0xFF);
          sb += weight * (s & 0xFF);
        } else {
          sa += s >> 24;
          sr += (s >> 16) & 0xFF;
          sg += (s >> 8) & 0xFF;
          sb += s & 0xFF;
        }
      }
    }
    if constexpr (kFading) --weight;
  }

  if constexpr (Type == kSourceFade) {
    return (Gained(std::trunc(std::trunc(sa / ls2) * p.gain)) << 24) |
           (Gained(std::trunc(std::trunc(sr / ls2) * p.gain)) << 16) |
           (Gained(std::trunc(std::trunc(sg / ls2) * p.gain)) << 8) | Gained(std::trunc(std::trunc(sb / ls2) * p.gain));
  }
  if constexpr (Type == kColorFade) return p.colour[Gained(std::trunc(sa / ls2 * p.gain))];

  // Source and Color: one more sample a step beyond, weighted by the part of it the march
  // length still covers.
  ARGB e = Fetch<Bilinear>(p.src, px + sx, py + sy);
  // steps - len lies in [0, 1), so t never passes 255.
  const int32_t t = static_cast<int32_t>((static_cast<double>(steps) - len) * 256.0);
  if constexpr (Type == kColor) {
    uint32_t a = e >> 24;
    if constexpr (Halo) a = HaloAlpha(a);
    if (t >= 1) a = (a * static_cast<uint32_t>(256 - t)) >> 8;
    const double res = a != 0 ? static_cast<float>(alphaSum + static_cast<float>(a)) / len : alphaSum / len;
    return p.colour[Gained(std::trunc(res * p.gain))];
  } else {
    if constexpr (Halo) e = HaloScale(e);
    if (t >= 1) {
      const uint32_t f = static_cast<uint32_t>(256 - t);
      e = ((((e >> 24) * f) >> 8) << 24) | (((((e >> 16) & 0xFF) * f) >> 8) << 16) |
          (((((e >> 8) & 0xFF) * f) >> 8) << 8) | (((e & 0xFF) * f) >> 8);
    }
    if (e >> 24) {
      sa += e >> 24;
      sr += (e >> 16) & 0xFF;
      sg += (e >> 8) & 0xFF;
      sb += e & 0xFF;
    }
    return (Gained(std::trunc(std::trunc(sa / len) * p.gain)) << 24) |
           (Gained(std::trunc(std::trunc(sr / len) * p.gain)) << 16) |
           (Gained(std::trunc(std::trunc(sg / len) * p.gain)) << 8) | Gained(std::trunc(std::trunc(sb / len) * p.gain));
  }
}

// Every pixel in order, the host's status word checked before each. False when it stopped.
template <int Type, bool Bilinear, bool Halo, bool PositionJitter>
bool Rays(LightBurstEffect& e, const ImageView& out, const Prepared& p) {
  for (int32_t i = 0; i < p.H; ++i) {
    ARGB* row = ViewRow(out, i);
    for (int32_t j = 0; j < p.W; ++j) {
      if (e.GetParamsAtTime(0, &e.params, -1) != 0) return false;
      row[j] = Ray<Type, Bilinear, Halo, PositionJitter>(p, j, i);
    }
  }
  return true;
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

void LightBurstEffect::SetImages(const FrameInfo* info) {
  input = info->input;
  output = info->output;
}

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
