/*
 * Lays snow over or behind a picture. Render copies the source to the output, then places each
 * flake from three seeded random draws and the frame number, wraps it in a field four pictures
 * wide and high and projects it by its distance. Nothing about a flake is carried from one frame
 * to the next. Flakes on the picture are queued in order for bands of rows, which blend them
 * through DrawFlake, until the count or the pixel budget runs out.
 */
#include "snow.h"

#include <algorithm>
#include <cmath>

#include "math_toolkit.h"
#include "overlay_field.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace snow {

namespace {
inline float UnitDraw() { return static_cast<float>(FrameRandomSigned()) * (1.0f / 16384.0f); }

// The rows a flake of radius r about (sx, sy) covers: r0 .. r1 - 1.
inline void FlakeRows(int32_t height, float sy, float r, int32_t* r0, int32_t* r1) {
  // The same minimum as in DrawFlake, so the queued rows match the drawn ones: r 3 about sy 10
  // gives rows 6 .. 13.
  r = r > 1.0f ? r : 1.0f;
  *r0 = overlay::BoundTrunc(static_cast<double>(sy) - (static_cast<double>(r) + 1), height);
  *r1 = overlay::BoundTrunc(static_cast<double>(sy) + r + 1, height);
}

// A flake as the render loop leaves it for drawing.
struct Flake {
  float sx, sy, r;
  bool front;
};
}  // namespace

int64_t DrawFlake(const ImageView* out, int32_t width, int32_t height, ARGB rgb, int32_t alpha, float sx, float sy,
               float r, bool front, int32_t top, int32_t bottom) {
  int32_t r0, r1;
  FlakeRows(height, sy, r, &r0, &r1);
  r = r > 1.0f ? r : 1.0f;
  const float r2 = static_cast<float>(static_cast<double>(r) * r);
  const int32_t c0 = overlay::BoundTrunc(static_cast<double>(sx) - (static_cast<double>(r) + 1), width);
  const int32_t c1 = overlay::BoundTrunc(static_cast<double>(sx) + r + 1, width);
  const double A = alpha;
  for (int32_t j = std::max(r0, top), end = std::min(r1, bottom); j < end; ++j) {
    ARGB* line = ViewRow(*out, j);
    const double dy = static_cast<double>(sy) - j;
    const double dy2 = dy * dy;
    for (int32_t i = c0; i < c1; ++i) {
      const double dx = static_cast<double>(sx) - i;
      const float d2 = static_cast<float>(dx * dx + dy2);
      // Written as a negation so that a NaN distance is skipped too.
      if (!(d2 < r2)) continue;
      // Squared falloff: at half the radius t is 0.75, so a peak alpha of 200 becomes trunc(112.5)
      // = 112.
      const double t = 1.0 - static_cast<double>(d2) / r2;
      const int32_t a = TruncToInt(A * (t * t));
      const ARGB m = line[i];
      if (a == 0 || (m >> 24) == 0) continue;
      const ARGB c = rgb | (static_cast<ARGB>(a) << 24);
      line[i] = front ? AlphaOver(c, m) : AlphaOver(m, c);
    }
  }
  // The whole box counts, whatever top and bottom are, so the budget does not depend on the
  // banding.
  return r1 > r0 && c1 > c0 ? int64_t{r1 - r0} * (c1 - c0) : 0;
}

int32_t SnowEffect::Render() {
  if (!output) return 0;
  if (!HasPixels(input)) {
    // No source to lay the snow over: a cleared picture rather than whatever the output held.
    FillView(output, nullptr);
    return 0;
  }
  overlay::CopySource(input, output);
  width = output->clipRight - output->clipLeft;
  height = output->clipBottom - output->clipTop;
  const double fw = width, fh = height;
  const int32_t hw = width / 2, hh = height / 2;
  const float w2 = static_cast<float>(2.0 * fw), h2 = static_cast<float>(2.0 * fh);
  const float w4 = static_cast<float>(4.0 * fw), h4 = static_cast<float>(4.0 * fh);
  const float count = static_cast<float>(static_cast<double>(params.amount) * 4000.0);
  const int32_t A = overlay::OpacityAlpha(params.opacity);
  const ARGB rgb = overlay::ColourBytes(params.red, params.green, params.blue);
  colour = rgb | (static_cast<ARGB>(A) << 24);
  if (count <= 0 || params.size == 0 || A == 0) return 1;
  // 64-bit, since the square of a width above 46340 overflows int32_t.
  const int64_t diag2 = int64_t{width} * width + int64_t{height} * height;
  const double d = static_cast<float>(FastSqrt(static_cast<float>(diag2)));
  // A twentieth of the diagonal: 800 x 600 gives 50, and size 0.5 then a base radius of 51.
  const float unit = static_cast<float>(d * 0.1 * 0.5);
  const float baseRadius = static_cast<float>(2.0 * params.size * unit + 1.0);
  // Computed from the frame number rather than accumulated, so frames can be rendered in any
  // order.
  const float fall = static_cast<float>(static_cast<double>(info.frame) * params.speed * unit);
  const float sway = static_cast<float>(static_cast<double>(params.amplitude) * d * 0.1);
  const float swayRate = static_cast<float>(static_cast<double>(params.frequency) * 0.1);
  // The same seed at every render gives each flake the same draws in every frame; otherwise the
  // snow would flicker.
  FrameRandomSeed(14612);
  // Depth 0.5 gives 0; 0.75 at width 800 gives 800. Flakes with dz below this are in front.
  const float depthT = static_cast<float>((static_cast<double>(params.depth) - 0.5) * w4);
  const int64_t n = overlay::DropCount(count);
  const double x0 = output->clipLeft, y0 = output->clipTop, x1 = output->clipRight, y1 = output->clipBottom;
  int64_t budget = overlay::DrawBudget(width, height);
  // The flakes and their random draws come in order here; bands of rows draw them at once.
  auto draw = [&](const Flake& f, int32_t top, int32_t bottom) {
    DrawFlake(output, width, height, rgb, A, f.sx, f.sy, f.r, f.front, top, bottom);
  };
  OrderedBands<Flake, decltype(draw)> bands(height, draw);
  for (int64_t i = 0; i < n && budget > 0; ++i) {
    // Stopped: the host is handed a cleared picture.
    if (overlay::StopAsked(*this)) {
      bands.Flush();
      return 0;
    }
    // All three are drawn before any skip, so a skipped flake does not shift the draws of later
    // ones.
    const float s1 = UnitDraw(), s2 = UnitDraw(), s3 = UnitDraw();
    const float dz = static_cast<float>(fw * s1);
    const float z = static_cast<float>(static_cast<double>(w4) + dz);
    // Keeps the division by z below away from zero and negative distances.
    if (z < 10) continue;
    // The phase follows the fall, so at speed 0 the sway stands still as well.
    const double phase = static_cast<double>(s1) + static_cast<double>(swayRate) * fall;
    const float x = static_cast<float>(2.0 * fw + fw * s2 + static_cast<double>(sway) * FastSin(phase));
    // Centres the wrapped field on 0: at width 800, x 3300 wraps to 100 and X is -1500.
    const float X = static_cast<float>(static_cast<double>(overlay::WrapCoordinate(x, w4)) - w2);
    const float y = static_cast<float>(2.0 * fh + fh * s3 + fall);
    const float Y = static_cast<float>(static_cast<double>(overlay::WrapCoordinate(y, h4)) - h2);
    // Nearer flakes spread wider and grow: z = w4 gives 0.5, z = w2 gives 1.
    const float p = static_cast<float>(static_cast<double>(w2) / z);
    const float sx = static_cast<float>(hw + static_cast<double>(p) * X);
    const float sy = static_cast<float>(hh + static_cast<double>(p) * Y);
    const float r = static_cast<float>(static_cast<double>(baseRadius) * p);
    const double dsx = sx, dsy = sy, dr = r;
    if (!(x0 < dsx + dr && x1 > dsx - dr && y0 < dsy + dr && y1 > dsy - dr)) continue;
    // What DrawFlake reports looking at: its box, whether or not it is drawn yet.
    budget -= DrawFlake(output, width, height, rgb, A, sx, sy, r, dz < depthT, 0, 0);
    int32_t r0, r1;
    FlakeRows(height, sy, r, &r0, &r1);
    bands.Add({sx, sy, r, dz < depthT}, r0, r1);
  }
  bands.Flush();
  return 1;
}

}  // namespace snow
