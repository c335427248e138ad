#include "rain.h"

#include <algorithm>
#include <cmath>

#include "math_toolkit.h"
#include "overlay_field.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace rain {

namespace {

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A unit draw: the signed draw times 2^-14, -2 .. 2.
inline float UnitDraw() { return static_cast<float>(FrameRandomSigned()) * (1.0f / 16384.0f); }

inline bool SquareMeetsClip(const ImageView& v, double x, double y, double h) {
  return v.clipLeft < x + h && v.clipRight > x - h && v.clipTop < y + h && v.clipBottom > y - h;
}

// Narrows the columns lo .. hi - 1 of one row to those that can lie within the band
// |v col + urow + q0| < 1 (d before its rounding to float), widened past any rounding, so
// that the exact test of each pixel decides the same as over the whole row. False when no
// column of the row can pass.
inline bool BandColumns(float v, double urow, float q0, int32_t width, int32_t* lo, int32_t* hi) {
  const double base = urow + q0;
  if (!std::isfinite(base) || !std::isfinite(v)) return false;  // d is never below 1 then
  const double slack = 1.0 + 1e-6 + 1e-12 * (std::fabs(urow) + std::fabs(q0) + std::fabs(v) * width);
  if (v == 0) return std::fabs(base) < slack;
  double a = (-slack - base) / v, b = (slack - base) / v;
  if (a > b) std::swap(a, b);
  // Bounded in floating point before the conversion, one column of margin each side.
  const double first = std::floor(std::max(a, static_cast<double>(*lo) - 1)) - 1;
  const double last = std::ceil(std::min(b, static_cast<double>(*hi) + 1)) + 2;
  if (first > *lo) *lo = static_cast<int32_t>(first);
  if (last < *hi) *hi = static_cast<int32_t>(last);
  return *lo < *hi;
}

// A streak as the render loop leaves it for drawing.
struct Streak {
  float a, x1, y1, x2, y2;
  bool front;
};

// DrawStreak's steps; without Draw only what it looks at is counted, and rows gets its box's
// rows (first, last + 1).
template <bool Draw>
int64_t StreakPixels(const ImageView* out, int32_t width, int32_t height, ARGB rgb, int32_t alpha, float a,
                     float x1, float y1, float x2, float y2, bool front, int32_t top, int32_t bottom,
                     int32_t* rows = nullptr) {
  a = a > 1.0f ? a : 1.0f;
  const int32_t ext = TruncToInt(static_cast<double>(a) + 1);
  const double ddx = static_cast<double>(x1) - x2, ddy = static_cast<double>(y1) - y2;
  const float len = static_cast<float>(FastSqrt(static_cast<float>(ddx * ddx + ddy * ddy)));
  if (len == 0) return 0;
  const double la = static_cast<double>(len) * a;
  const float u = static_cast<float>(ddx / la);
  const float v = static_cast<float>(-ddy / la);
  const float q0 = static_cast<float>(-(static_cast<double>(u) * y1 + static_cast<double>(v) * x1));
  // The last column and row stay outside the box: the upper bounds are exclusive and
  // clamped to W - 1 and H - 1.
  const int32_t c0 = Clamp(TruncToInt(static_cast<double>(x1 < x2 ? x1 : x2) - ext), 0, width - 1);
  const int32_t c1 = Clamp(TruncToInt(static_cast<double>(x1 > x2 ? x1 : x2) + ext), 0, width - 1);
  const int32_t r0 = Clamp(TruncToInt(static_cast<double>(y1 < y2 ? y1 : y2) - ext), 0, height - 1);
  const int32_t r1 = Clamp(TruncToInt(static_cast<double>(y1 > y2 ? y1 : y2) + ext), 0, height - 1);
  const int32_t y1i = TruncToInt(y1), y2i = TruncToInt(y2);
  const double A = alpha;
  if (rows) {
    rows[0] = r0;
    rows[1] = r1;
  }
  int64_t looked = r1 > r0 ? r1 - r0 : 0;  // rows with no band still cost a step
  for (int32_t row = std::max(r0, top), end = std::min(r1, bottom); row < end; ++row) {
    ARGB* line = ViewRow(*out, row);
    const float f1 = static_cast<float>(1.0 - (static_cast<double>(row) - y1i) / a);
    const float f2 = static_cast<float>(1.0 - (static_cast<double>(y2i) - row) / a);
    const bool pastHead = row > y1i, pastTail = row < y2i;
    const double urow = static_cast<double>(u) * row;
    int32_t lo = c0, hi = c1;
    if (!BandColumns(v, urow, q0, width, &lo, &hi)) continue;
    looked += std::max(0, hi - lo);
    if constexpr (!Draw) continue;
    for (int32_t col = lo; col < hi; ++col) {
      const ARGB m = line[col];
      if ((m >> 24) == 0) continue;
      const float d = static_cast<float>(static_cast<double>(v) * col + urow + q0);
      const float ad = std::fabs(d);
      if (!(ad < 1.0f)) continue;
      float f = static_cast<float>(1.0 - ad);
      // A pixel past both ends (a streak whose ends wrapped apart) is past the fade of the
      // first end already: two negative fades must not multiply back to a visible alpha.
      if (pastHead) {
        f = static_cast<float>(static_cast<double>(f) * f1);
        if (!(f > 0)) continue;
      }
      if (pastTail) f = static_cast<float>(static_cast<double>(f) * f2);
      if (!(f > 0)) continue;
      const ARGB c = rgb | (static_cast<ARGB>(TruncToInt(A * f) & 0xFF) << 24);
      line[col] = front ? AlphaOver(c, m) : AlphaOver(m, c);
    }
  }
  return looked;
}

}  // namespace

int64_t DrawStreak(const ImageView* out, int32_t width, int32_t height, ARGB rgb, int32_t alpha, float a, float x1,
                float y1, float x2, float y2, bool front, int32_t top, int32_t bottom) {
  return StreakPixels<true>(out, width, height, rgb, alpha, a, x1, y1, x2, y2, front, top, bottom);
}

int32_t RainEffect::Render() {
  if (!output) return 0;
  if (!HasPixels(input)) {
    // No source to lay the rain over: a cleared picture rather than whatever the output held.
    FillView(output, nullptr);
    return 0;
  }
  overlay::CopySource(input, output);
  width = output->clipRight - output->clipLeft;
  height = output->clipBottom - output->clipTop;
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  const float hw = static_cast<float>(fw * 0.5), hh = static_cast<float>(fh * 0.5);
  const float w2 = 2.0f * fw, h2 = 2.0f * fh, w4 = 4.0f * fw, h4 = 4.0f * fh;
  const float diag2 = fw * fw + fh * fh;  // single precision throughout
  const float d = static_cast<float>(FastSqrt(diag2));
  const double d3 = static_cast<double>(d) / 3.0;
  const float count = static_cast<float>(static_cast<double>(params.amount) * 5000.0);
  const float s = params.speed < 0 ? 0.04f : params.speed;
  const float streak = static_cast<float>(static_cast<double>(s) * d / 3.0);
  const float fall = static_cast<float>(static_cast<double>(info.frame) * params.speed * d3 * 0.6666667);
  const float baseHalf = static_cast<float>(static_cast<double>(params.size) * d3 * 0.2);
  const int32_t A = overlay::OpacityAlpha(params.opacity);
  const ARGB rgb = overlay::ColourBytes(params.red, params.green, params.blue);
  colour = rgb | (static_cast<ARGB>(A) << 24);
  FrameRandomSeed(14612);
  if (count <= 0 || A == 0) return 1;
  const float depthT = static_cast<float>((static_cast<double>(params.depth) - 0.5) * w4);
  const int64_t n = overlay::DropCount(count);
  auto wrapX = [&](float x) {
    return static_cast<float>(static_cast<double>(overlay::WrapCoordinate(static_cast<float>(x + static_cast<double>(w2)), w4)) - w2);
  };
  auto wrapY = [&](float y) {
    return static_cast<float>(static_cast<double>(overlay::WrapCoordinate(static_cast<float>(y + static_cast<double>(h2)), h4)) - h2);
  };
  int64_t budget = overlay::DrawBudget(width, height);
  // The streaks and their random draws come in order here; bands of rows draw them at once.
  auto draw = [&](const Streak& s, int32_t top, int32_t bottom) {
    StreakPixels<true>(output, width, height, rgb, A, s.a, s.x1, s.y1, s.x2, s.y2, s.front, top, bottom);
  };
  OrderedBands<Streak, decltype(draw)> bands(height, draw);
  for (int64_t i = 0; i < n && budget > 0; ++i) {
    // Stopped: the host is handed a cleared picture.
    if (overlay::StopAsked(*this)) {
      bands.Flush();
      return 0;
    }
    const float s1 = UnitDraw(), s2 = UnitDraw(), s3 = UnitDraw();
    const float e = static_cast<float>(static_cast<double>(fw) * s3);
    const float z = static_cast<float>(static_cast<double>(w4) + e);
    if (z < 10) continue;
    const float k = static_cast<float>(static_cast<double>(params.angle) + static_cast<double>(s3) * 0.0625);
    const float hx = static_cast<float>(static_cast<double>(fw) * s1 + static_cast<double>(k) * fall);
    const float hy = static_cast<float>(static_cast<double>(fh) * s2 + fall);
    const float tx = static_cast<float>(static_cast<double>(hx) - static_cast<double>(k) * streak);
    const float ty = static_cast<float>(static_cast<double>(hy) - streak);
    const float p = static_cast<float>(static_cast<double>(w2) / z);
    const float x1 = static_cast<float>(hw + static_cast<double>(p) * wrapX(hx));
    const float y1 = static_cast<float>(hh + static_cast<double>(p) * wrapY(hy));
    const float x2 = static_cast<float>(hw + static_cast<double>(p) * wrapX(tx));
    const float y2 = static_cast<float>(hh + static_cast<double>(p) * wrapY(ty));
    const float h = static_cast<float>(static_cast<double>(baseHalf) * p);
    if (!SquareMeetsClip(*output, x1, y1, h) && !SquareMeetsClip(*output, x2, y2, h)) continue;
    int32_t rows[2] = {0, 0};
    budget -= StreakPixels<false>(output, width, height, rgb, A, h, x1, y1, x2, y2, e < depthT, 0, INT32_MAX, rows);
    bands.Add({h, x1, y1, x2, y2, e < depthT}, rows[0], rows[1]);
  }
  bands.Flush();
  return 1;
}

}  // namespace rain
