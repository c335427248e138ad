/*
 * Draws particles straight into an ARGB picture: fading trails, stars, drops, spheres, bubbles,
 * lenses, antialiased polygons and the rotated solids built from them. Each shape is cut to the
 * writable rectangle, gets an alpha per pixel and is blended with what is already there, so the
 * order of calls decides what lies on top; there is no depth buffer. Solids rotate their faces,
 * drop z and pass the corners to the polygon fillers, which share one coverage loop. Routines that
 * take a row span draw only those rows, with the same pixel values as a whole draw, so a picture
 * can be worked in bands.
 */
#include "particle_renderers.h"

#include <algorithm>
#include <cmath>

namespace {

// Loaded with the library: the textured fillers always sample bilinearly with clamped edges.
const Sampler gTextureSampler = SelectSampler(0, 0);

// The writable rectangle [left, right) x [top, bottom): the clip rectangle, kept inside
// the buffer.
struct Clip {
  int32_t left, top, right, bottom;
  bool Inside(int64_t x, int64_t y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Returns false when nothing can be written, and callers must stop then: without pixels the
// rectangle is not filled in. On true it holds at least one pixel, which the clamps to right - 1
// and bottom - 1 rely on.
inline __attribute__((always_inline)) bool GetClip(const ImageView* v, Clip* c) {
  if (!HasPixels(v)) return false;
  c->left = std::max(0, v->clipLeft);
  c->top = std::max(0, v->clipTop);
  c->right = std::min(v->width, v->clipRight);
  c->bottom = std::min(v->height, v->clipBottom);
  return c->left < c->right && c->top < c->bottom;
}

bool Finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }
bool Finite(double a, double b, double c) { return Finite(a, b) && std::isfinite(c); }

// clamp(trunc(v), lo, hi) without converting a value outside the range.
int32_t ClampTrunc(double v, int32_t lo, int32_t hi) {
  // Written as a negated comparison so that NaN lands on lo instead of reaching the cast. With lo
  // 0 and hi 10, 9.7 gives 9 and 12.3 gives 10.
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(v);
}

// Does no bounds check. Callers test Clip::Inside first, which also makes the narrowing to 32 bits
// lossless.
inline ARGB& PixelAt(const ImageView* v, int64_t x, int64_t y) {
  return ViewRow(*v, static_cast<int32_t>(y))[static_cast<int32_t>(x)];
}

// The given alpha replaces the one in the colour; it does not multiply it. Callers therefore scale
// by the colour's own alpha beforehand.
inline __attribute__((always_inline)) void BlendOver(ARGB& p, ARGB colour, int32_t alpha) {
  p = AlphaOver(WithAlpha(colour, alpha), p);
}

// The square box of the round shapes: columns clamp(trunc(cx - h)) up to but not including
// clamp(trunc(cx + h)), rows likewise, both clamped to the last column and row. For each
// box pixel in `rows` f(pixel, x, y, dx, dy, d2) with dx = cx - x, dy = cy - y and d2 as
// floats.
template <class F>
void ForSquareBox(const ImageView* out, float cx, float cy, double h, RowSpan rows, F f) {
  Clip c;
  if (!GetClip(out, &c)) return;
  // The end column is exclusive: cx = 5 with h = 4 in a clip 11 wide gives columns 1 to 8. A shape
  // wholly to one side has both ends clamped to the same column, so the loop does not run.
  const int32_t xs = ClampTrunc(cx - h, c.left, c.right - 1), xe = ClampTrunc(cx + h, c.left, c.right - 1);
  const int32_t ys = ClampTrunc(cy - h, c.top, c.bottom - 1), ye = ClampTrunc(cy + h, c.top, c.bottom - 1);
  // A row's values depend on nothing but y: the box may start at the first row asked for.
  for (int32_t y = std::max(ys, rows.top), end = std::min(ye, rows.bottom); y < end; ++y) {
    ARGB* row = ViewRow(*out, y);
    const float dy = cy - static_cast<float>(y);
    for (int32_t x = xs; x < xe; ++x) {
      const float dx = cx - static_cast<float>(x);
      // Squares and sum are taken in double and rounded to float once. The shapes truncate alphas
      // derived from d2, so rounding at other steps could shift a pixel by one level.
      const float d2 = static_cast<float>(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
      f(row[x], x, y, dx, dy, d2);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Trails

// The trail walkers, whole or banded: a banded walk draws only the rows asked for and stops
// once its rows have passed them (the whole walk's pixels there, its result not).

#define VORN_TRAIL_INLINE __attribute__((always_inline))

// Integer line walk whose alpha fades from the colour's own at the start to 0 at the end. Returns
// 1 when the end is reached and 0 when the walk leaves the clip, which ends it for good: a trail
// that starts outside draws nothing, even if it would later enter. From (0,0) to (3,1) at alpha
// 255 the pixels (0,0), (1,0), (2,1), (3,1) get 255, 191, 63 and 0.
template <bool Under, bool Banded>
int32_t PointTrail(float sx, float sy, float ex, float ey, ARGB colour, const ImageView* out, RowSpan rows = {}) {
  Clip c;
  if (!GetClip(out, &c) || !Finite(sx, sy) || !Finite(ex, ey)) return 0;
  // Ends clamped to the 32-bit range; lengths and error terms in 64 bits.
  const int64_t x0 = TruncToInt(sx), y0 = TruncToInt(sy), x1 = TruncToInt(ex), y1 = TruncToInt(ey);
  // The difference of two 32-bit values can need 33 bits, and the error terms double it again,
  // hence the 64-bit type.
  const int64_t dx = x1 - x0, dy = y1 - y0;
  const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const int64_t total = adx + ady;
  const int32_t ca = Alpha(colour);
  auto put = [&](int64_t x, int64_t y, int32_t a) VORN_TRAIL_INLINE {
    ARGB& p = PixelAt(out, x, y);
    const ARGB s = WithAlpha(colour, a);
    p = Under ? BlendUnder(s, p) : AlphaOver(s, p);
  };
  // Both ends fall on one pixel. This case has to come before the division by total, and draws a
  // single dot at full alpha.
  if (total == 0) {
    if (!c.Inside(x0, y0)) return 0;
    if (!Banded || (y0 >= rows.top && y0 < rows.bottom)) put(x0, y0, ca);
    return 1;
  }
  // Rounded to float once and then used in double. The alpha is truncated, so another precision
  // here can change it by one level.
  const double k = static_cast<float>(1.0 / static_cast<double>(total));
  const int64_t stepX = dx > 0 ? 1 : (dx < 0 ? -1 : 0), stepY = dy > 0 ? 1 : (dy < 0 ? -1 : 0);
  // An exact diagonal counts as y-major, because the comparison is strict.
  const bool xMajor = 2 * ady < 2 * adx;
  // The walk in major/minor terms.
  const int64_t aMajor = xMajor ? adx : ady, aMinor = xMajor ? ady : adx;
  // n is the number of horizontal and vertical unit steps still to go. It reaches 0 exactly at the
  // end point, which is what makes the fade linear.
  int64_t x = x0, y = y0, n = total;
  int64_t e = 2 * aMinor - aMajor;
  for (;;) {
    if (!c.Inside(x, y)) return 0;
    if (!Banded || (y >= rows.top && y < rows.bottom))
      put(x, y, static_cast<int32_t>(k * static_cast<double>(n) * ca));
    else if (stepY > 0 ? y >= rows.bottom : stepY < 0 ? y < rows.top : true)
      return 0;
    if (xMajor ? x == x1 : y == y1) return 1;
    const bool diagonal = e >= 0;
    if (xMajor) {
      x += stepX;
      if (diagonal) y += stepY;
    } else {
      y += stepY;
      if (diagonal) x += stepX;
    }
    // A diagonal step takes 2 * aMajor back off the error, a straight one only adds 2 * aMinor.
    e = 2 * aMinor + (e < 0 ? e : e - 2 * aMajor);
    // A diagonal step covers one unit on both axes, so it uses up two of the remaining units.
    n -= diagonal ? 2 : 1;
  }
}

}  // namespace

Sampler TextureSampler() { return gTextureSampler; }

int32_t DrawPointTrailOver(float x0, float y0, float x1, float y1, ARGB colour, const ImageView* out) {
  return PointTrail<false, false>(x0, y0, x1, y1, colour, out);
}

int32_t DrawPointTrailUnder(float x0, float y0, float x1, float y1, ARGB colour, const ImageView* out) {
  return PointTrail<true, false>(x0, y0, x1, y1, colour, out);
}

namespace {

// Prepares the line for WalkAA: the signed distance of a pixel is (a * y + b * x) / len - base,
// and the ends are rounded to pixels. Equal points make len 0 and base NaN; TrailAA sorts out
// short lines before the walk, and in a walk a NaN coverage plots nothing.
inline VORN_TRAIL_INLINE TrailAALine LineOf(float px, float py, float qx, float qy) {
  TrailAALine l;
  l.a = static_cast<double>(px) - qx;
  const double ddy = static_cast<double>(py) - qy;
  l.len = std::sqrt(l.a * l.a + ddy * ddy);
  l.b = static_cast<double>(qy) - py;
  l.base = (l.a * py + l.b * px) / l.len;
  l.x0 = TruncToInt(px + 0.5);
  l.y0 = TruncToInt(py + 0.5);
  l.x1 = TruncToInt(qx + 0.5);
  l.y1 = TruncToInt(qy + 0.5);
  return l;
}

// The walk of a line from MakeTrailAALine, whole or banded.
template <bool Under, bool Banded>
int32_t WalkAA(const TrailAALine& line, ARGB colour, const ImageView* out, RowSpan rows = {}) {
  // At each step along the longer axis two pixels are plotted, the one on the walk and its
  // neighbour on the side where the line lies, each with coverage 1 - distance. For (0,0) to (4,1)
  // at alpha 255, column 1 has distances 0.243 and 0.728, so (1,0) gets alpha 193 and (1,1) gets
  // 69. As in PointTrail, 1 means the end was reached and 0 that the clip was left.
  Clip c;
  if (!GetClip(out, &c)) return 0;
  const int32_t ca = Alpha(colour);
  auto inRows = [&](int64_t y) VORN_TRAIL_INLINE { return !Banded || (y >= rows.top && y < rows.bottom); };
  auto plot = [&](int64_t x, int64_t y, double coverage) VORN_TRAIL_INLINE {
    // The negated test also drops a NaN coverage. It must stay ahead of PixelAt, and the clip test
    // is left to the loops below.
    if (!(coverage > 0) || !inRows(y)) return;
    ARGB& p = PixelAt(out, x, y);
    const int32_t a = static_cast<int32_t>(coverage * ca);
    if (Under)
      p = BlendUnder(WithAlpha(colour, a), p);
    else
      BlendOver(p, colour, a);
  };
  // Signed distance from the line through P and Q.
  const double a = line.a, b = line.b, len = line.len, base = line.base;
  auto dist = [&](int64_t x, int64_t y) VORN_TRAIL_INLINE {
    return (a * static_cast<double>(y) + b * static_cast<double>(x)) / len - base;
  };
  const int64_t x0 = line.x0, y0 = line.y0, x1 = line.x1, y1 = line.y1;
  const int64_t adx = x1 > x0 ? x1 - x0 : x0 - x1, ady = y1 > y0 ? y1 - y0 : y0 - y1;
  const int64_t sx = x1 > x0 ? 1 : (x1 < x0 ? -1 : 0), sy = y1 > y0 ? 1 : (y1 < y0 ? -1 : 0);
  // A banded walk passes over a step whose two pixels both miss the rows without working out
  // its distances, when the second pixel, on either side, is inside the clip as the first is.
  if (2 * adx > 2 * ady) {
    // The walk begins one column past the start, so the start column gets no pixel. The error term
    // already holds that first step, which is why it is 4 * ady - adx and not 2 * ady - adx.
    int64_t x = x0 + sx, y = y0, e = 4 * ady - adx;
    for (;;) {
      if (!c.Inside(x, y)) return 0;
      // The skip still has to notice the line leaving the picture, so it applies only where both
      // possible neighbours are inside the clip. Otherwise the full step runs and may return 0
      // just as the whole walk does.
      if (Banded && !inRows(y - 1) && !inRows(y) && !inRows(y + 1) && y - 1 >= c.top && y + 1 < c.bottom) {
        if (sy > 0 ? y - 1 >= rows.bottom : sy < 0 ? y + 1 < rows.top : true) return 0;
      } else {
        // Both neighbours' distances at once: the choice between them waits for one division.
        const double d = dist(x, y), below = dist(x, y - sx), above = dist(x, y + sx);
        plot(x, y, 1 - std::fabs(d));
        // The sign of the distance depends on the direction of travel, so the neighbour offset is
        // multiplied by sx. That picks the side the line is on for walks to the left as well as to
        // the right.
        const bool back = -d > 0;
        const int64_t ny = y + (back ? -sx : sx);
        // A neighbour outside the clip ends the whole line, although the first pixel of this step
        // has already been drawn.
        if (!c.Inside(x, ny)) return 0;
        plot(x, ny, 1 - std::fabs(back ? below : above));
      }
      if (x == x1) return 1;
      x += sx;
      if (e >= 0) y += sy;
      e = 2 * ady + (e < 0 ? e : e - 2 * adx);
    }
  }
  // The same walk with the axes exchanged. Exact diagonals come here, and so do lines whose ends
  // round to one pixel: both steps are then 0 and the loop returns after one pass.
  int64_t x = x0, y = y0 + sy, e = 4 * adx - ady;
  for (;;) {
    if (!c.Inside(x, y)) return 0;
    // Both pixels of a step lie in row y here, so one row test is enough, and the clip question
    // moves to the columns on either side.
    if (Banded && !inRows(y) && x - 1 >= c.left && x + 1 < c.right) {
      if (sy > 0 ? y >= rows.bottom : sy < 0 ? y < rows.top : true) return 0;
    } else {
      const double d = dist(x, y), left = dist(x - sy, y), right = dist(x + sy, y);
      plot(x, y, 1 - std::fabs(d));
      const bool back = d > 0;
      const int64_t nx = x + (back ? -sy : sy);
      if (!c.Inside(nx, y)) return 0;
      plot(nx, y, 1 - std::fabs(back ? left : right));
    }
    if (y == y1) return 1;
    y += sy;
    if (e >= 0) x += sx;
    e = 2 * adx + (e < 0 ? e : e - 2 * ady);
  }
}

template <bool Under, bool Banded>
int32_t TrailAA(float px, float py, float qx, float qy, ARGB colour, const ImageView* out, RowSpan rows = {}) {
  Clip c;
  if (!GetClip(out, &c) || !Finite(px, py) || !Finite(qx, qy)) return 0;
  const TrailAALine line = LineOf(px, py, qx, qy);
  // A line this short has no dependable direction, and len may be 0, so it becomes one dot with
  // coverage 1 minus the squared distance to the pixel centre. A point at (2.3, 3.4) falls on
  // (2,3) with coverage 0.75, alpha 191 out of 255.
  if (line.len < 0.1) {
    // Adding 0.5 and truncating rounds to the nearest pixel only for values that are not negative,
    // so points left of or above the picture are turned away.
    if (!(px >= 0 && py >= 0)) return 0;
    const int64_t x = TruncToInt(px + 0.5), y = TruncToInt(py + 0.5);
    const double ox = static_cast<double>(x) - px, oy = static_cast<double>(y) - py;
    const double coverage = 1 - (ox * ox + oy * oy);
    if (!(coverage >= 0) || !c.Inside(x, y)) return 0;
    if (!Banded || (y >= rows.top && y < rows.bottom)) {
      ARGB& p = PixelAt(out, x, y);
      const int32_t a = static_cast<int32_t>(coverage * Alpha(colour));
      if (Under)
        p = BlendUnder(WithAlpha(colour, a), p);
      else
        BlendOver(p, colour, a);
    }
    return 1;
  }
  return WalkAA<Under, Banded>(line, colour, out, rows);
}

}  // namespace

int32_t DrawTrailAA(float px, float py, float qx, float qy, ARGB colour, const ImageView* out) {
  return TrailAA<false, false>(px, py, qx, qy, colour, out);
}

int32_t DrawTrailAAUnder(float px, float py, float qx, float qy, ARGB colour, const ImageView* out) {
  return TrailAA<true, false>(px, py, qx, qy, colour, out);
}

// Lets a caller work out the line once and hand it to DrawTrailAALineRows for each band.
TrailAALine MakeTrailAALine(float px, float py, float qx, float qy) { return LineOf(px, py, qx, qy); }

// None of TrailAA's checks run here: the ends are not tested for being finite, and ends closer
// than 0.1 are walked as a line instead of becoming a dot.
void DrawTrailAALineRows(const TrailAALine& line, bool under, ARGB colour, const ImageView* out, int32_t top,
                         int32_t bottom) {
  const RowSpan rows{top, bottom};
  if (under)
    WalkAA<true, true>(line, colour, out, rows);
  else
    WalkAA<false, true>(line, colour, out, rows);
}

// Each band repeats the walk from the start point, because the error term and the fade build up
// along the way. The result of the walk is dropped, as a banded walk may stop early.
void DrawTrailRows(TrailKind kind, float x0, float y0, float x1, float y1, ARGB colour, const ImageView* out,
                   int32_t top, int32_t bottom) {
  const RowSpan rows{top, bottom};
  switch (kind) {
    case TrailKind::PointOver: PointTrail<false, true>(x0, y0, x1, y1, colour, out, rows); return;
    case TrailKind::PointUnder: PointTrail<true, true>(x0, y0, x1, y1, colour, out, rows); return;
    case TrailKind::AAOver: TrailAA<false, true>(x0, y0, x1, y1, colour, out, rows); return;
    case TrailKind::AAUnder: TrailAA<true, true>(x0, y0, x1, y1, colour, out, rows); return;
  }
}

// ---------------------------------------------------------------------------------------
// Flat shapes

void DrawStar(float size, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows) {
  // Also rejects a NaN size, and keeps 1 / size bounded. Unlike the round shapes, a star below the
  // minimum is not enlarged but left out.
  if (!(size >= 0.1f) || !Finite(size, cx, cy)) return;
  const int32_t ca = Alpha(colour);
  const double k = static_cast<float>(1.0 / size);
  const double e = size * 0.5;
  ForSquareBox(out, cx, cy, std::trunc(size + 1.0), rows, [&](ARGB& p, int32_t, int32_t, float dx, float dy, float) {
    const double ax = std::fabs(dx * k), ay = std::fabs(dy * k);
    // f is a diamond falling from 1 at the centre to 0 where the scaled offsets add up to 1. g1
    // and g2 dim it further along one axis each, and their mean leaves four arms. At size 4 and
    // alpha 255, offset (2,0) and the closer offset (1,1) both give 0.25, alpha 63.
    const double f = 1 - ax - ay;
    if (!(f > 0)) return;
    // Each term is cut at 0 before averaging. In a large star the term of the long axis turns
    // negative along an arm and would otherwise cancel the other one.
    const double g1 = std::max(0.0, (1 - ax * e) * f), g2 = std::max(0.0, (1 - ay * e) * f);
    const double g = (g1 + g2) * 0.5;
    if (g > 0) BlendOver(p, colour, static_cast<int32_t>(std::min(g, 1.0) * ca));
  });
}

void DrawDrop(float size, float cx, float cy, ARGB colour, const ImageView* out, float tailX, float tailY,
              int32_t moved) {
  // The tail counts only when the drop has moved, so an unused tail may hold anything.
  if (!Finite(size, cx, cy) || (moved && !Finite(tailX, tailY))) return;
  const int32_t ca = Alpha(colour);
  const float r = std::max(size, 1.0f);
  const double r2 = static_cast<double>(r) * r;
  // A moved drop starts one trail in every disc pixel, all ending at the tail. These trails leave
  // the box and blend over each other, so the drop always works on all rows and takes no span.
  // Alpha falls with the square of 1 - d2 / r2: for radius 3 and alpha 255, d2 = 1 gives 201 and
  // d2 = 4 gives 78.
  ForSquareBox(out, cx, cy, std::trunc(r + 1.0), RowSpan{}, [&](ARGB& p, int32_t x, int32_t y, float, float, float d2) {
    if (!(d2 < r2)) return;
    const double i = 1 - d2 / r2;
    const int32_t alpha = static_cast<int32_t>(i * i * ca);
    if (moved)
      DrawPointTrailOver(static_cast<float>(x), static_cast<float>(y), tailX, tailY, WithAlpha(colour, alpha), out);
    else
      BlendOver(p, colour, alpha);
  });
}

void DrawMotionPolygon(float width, ScreenPoint head, ScreenPoint tail, ARGB colour, const ImageView* out) {
  // (nx, ny) is perpendicular to the motion and as long as the motion times width, so width is a
  // ratio and not a pixel count. With head (0,0), tail (10,0) and width 0.1 the triangle is (0,0),
  // (10,-1), (10,1): its point at the head, its base at the tail.
  const double nx = (static_cast<double>(tail.y) - head.y) * width;
  const double ny = (static_cast<double>(head.x) - tail.x) * width;
  const ScreenPoint b{static_cast<float>(tail.x + nx), static_cast<float>(tail.y + ny)};
  const ScreenPoint c{static_cast<float>(tail.x - nx), static_cast<float>(tail.y - ny)};
  FillTriangleAA(head, b, c, colour, out);
}

void DrawShadedSphere(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows) {
  if (!Finite(radius, cx, cy)) return;
  const int32_t ca = Alpha(colour);
  const float r = std::max(radius, 1.0f);
  const float r2 = static_cast<float>(static_cast<double>(r) * r);
  const float ri2 = static_cast<float>((r - 1.0) * (r - 1.0));
  // The darkening amount grows with d2 from 0 at the centre towards 256 at the edge. The colour
  // keeps its alpha until the outermost pixel of the radius, where alpha runs down to 0. For
  // radius 10 and alpha 255, d2 = 90 gives 255 * 10 / 19, alpha 134. As r is at least 1, r2 - ri2
  // is never 0.
  const double darkK = 256.0 / r2, rimK = 1.0 / (static_cast<double>(r2) - ri2);
  ForSquareBox(out, cx, cy, std::ceil(r + 1.0), rows, [&](ARGB& p, int32_t, int32_t, float, float, float d2) {
    if (!(d2 < r2)) return;
    ARGB s = Darken(colour, static_cast<int32_t>(d2 * darkK));
    if (d2 > ri2) s = WithAlpha(s, static_cast<int32_t>(ca * (static_cast<double>(r2) - d2) * rimK));
    p = AlphaOver(s, p);
  });
}

void DrawFadedSphere(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows) {
  if (!Finite(radius, cx, cy)) return;
  const int32_t ca = Alpha(colour);
  const float r = std::max(radius, 1.0f);
  const double r2 = static_cast<double>(r) * r, inv = 1.0 / r2;
  ForSquareBox(out, cx, cy, std::trunc(r + 1.0), rows, [&](ARGB& p, int32_t, int32_t, float, float, float d2) {
    if (!(d2 < r2)) return;
    // Alpha falls in proportion to d2, not to the distance: radius 4 at d2 = 4 keeps 12/16 of it,
    // 191 out of 255.
    BlendOver(p, colour, static_cast<int32_t>(ca * (r2 - d2) * inv));
  });
}

void DrawShadedFadedSphere(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows) {
  if (!Finite(radius, cx, cy)) return;
  const int32_t ca = Alpha(colour);
  const float r = std::max(radius, 1.0f);
  const double r2 = static_cast<double>(r) * r, darkK = 256.0 / r2, inv = 1.0 / r2;
  ForSquareBox(out, cx, cy, std::trunc(std::ceil(r + 1.0)), rows, [&](ARGB& p, int32_t, int32_t, float, float, float d2) {
    if (!(d2 < r2)) return;
    // Darkening and fading run together: for radius 4 and alpha 255, d2 = 4 darkens by 64 and
    // leaves alpha 191. The fade already reaches 0 at the edge, so no separate rim is needed.
    const ARGB s = Darken(colour, static_cast<int32_t>(darkK * d2));
    BlendOver(p, s, static_cast<int32_t>(inv * (r2 - d2) * ca));
  });
}

void DrawBubble(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows) {
  if (!Finite(radius, cx, cy)) return;
  const int32_t ca = Alpha(colour);
  // The radius is used as given, without the minimum of 1 that the spheres have.
  const double r = radius;
  const double r2 = r * r, ri2 = (r - 1) * (r - 1);
  // r2 is 0 only for r = 0, and then no pixel has d2 < r2.
  const double inv = 1.0 / r2;
  ForSquareBox(out, cx, cy, std::trunc(std::ceil(r + 1)), rows, [&](ARGB& p, int32_t, int32_t, float, float, float d2) {
    if (!(d2 < r2)) return;
    const double g = inv * d2 * ca;
    int32_t alpha;
    // The bubble is clear at the centre and densest near the rim, then fades across the last
    // pixel. For radius 10 and alpha 255, d2 = 50 gives 127, while d2 = 90 gives 229 * 10 / 19,
    // alpha 120. For a radius of 0.5 or less ri2 is at least r2, so this first branch takes every
    // pixel and the division by r2 - ri2 is not reached.
    if (d2 <= ri2)
      alpha = static_cast<int32_t>(g);
    else
      alpha = static_cast<int32_t>((1.0 / (r2 - ri2)) * (r2 - d2) * (static_cast<int32_t>(g) & 255));
    BlendOver(p, colour, alpha);
  });
}

namespace {

// Folds a source coordinate into 0 .. w: the picture mirrored at its far edge.
inline double Fold(double s, double w) {
  // A picture with a single column or row has only coordinate 0, and this avoids dividing by it.
  if (w == 0) return 0;
  double n = std::trunc(s / w);
  double v = s - w * n;
  if (v < 0) {
    n -= 1;
    v += w;
  }
  // Every tile other than the first is mirrored, not every second one. With w = 10, 13 gives 7, -3
  // gives 3 and 22 gives 8.
  return n == 0 ? v : w - v;
}

}  // namespace

void DrawLens(int32_t mode, float radius, float cx, float cy, const ImageView* src, const ImageView* out,
              int32_t alpha, int32_t profile, Sampler sampler, RowSpan rows) {
  // The offsets are centre minus pixel. Adding them (s = 1) therefore samples the opposite side of
  // the centre and turns the picture over; mode 1 subtracts them, which keeps it upright and, with
  // the plain profile, meets the surroundings at the rim, where i is 1.
  if (mode < 0 || mode > 6 || !Finite(radius, cx, cy)) return;
  const double s = mode == 1 ? -1 : 1;
  const double m = (mode == 3 || mode == 5) ? -1 : 1;
  const bool shift = mode == 2 || mode == 3, fade = mode == 4 || mode == 5, darkFade = mode == 6;
  if (profile == 0) profile = 1;
  if (!sampler) sampler = SampleNearestClamp;
  if (!HasPixels(out)) return;
  const int32_t alphaArg = std::clamp(alpha, 0, 255);
  // A radius of at least 2 keeps r - 1.4 positive, so the rim has an inner edge and rimK stays
  // finite.
  const float r = std::max(radius, 2.0f);
  const double r2 = static_cast<double>(r) * r, rr2 = (r - 1.4) * (r - 1.4), rimK = 1.0 / (r2 - rr2);
  // Source coordinates are folded by the extent of the output, so the source is taken to have the
  // same size.
  const double wx = static_cast<float>(out->maxX), wy = static_cast<float>(out->maxY);
  ForSquareBox(out, cx, cy, std::ceil(r + 1.0), rows, [&](ARGB& p, int32_t, int32_t, float dx, float dy, float d2) {
    if (!(d2 < r2)) return;
    const double i0 = d2 / r2;
    double i = i0;
    // Profile 2 replaces the steady rise of i with a hump: 1 at the centre and at the rim, 2 where
    // d2 is half of r2, with a smoothstep between. At i0 = 0.25, k is 0.5 and i is 1.5. Other
    // profiles use i0 itself.
    if (profile == 2) {
      const double off = std::fabs(i0 - 0.5);
      double k = 0;
      if (off != 0) {
        k = std::min(2 * off, 1.0);
        if (k < 1) k = k * k * (3 - 2 * k);
      }
      i = 2 - k;
    }
    const double sx = Fold(cx + dx * i * s, wx), sy = Fold(cy + dy * i * s, wy);
    ARGB c = sampler(src, static_cast<float>(sy), static_cast<float>(sx));
    int32_t a = alphaArg * Alpha(c) / 255;
    if (shift) {
      // The amount grows from 0 at the centre towards 255 at the rim, positive for mode 2 and
      // negative for mode 3.
      if (i0 != 0) c = Shade(c, static_cast<int32_t>(i0 * m * 255));
    } else if (fade) {
      a = static_cast<int32_t>((m > 0 ? i0 * (1 - m) : m * i0 + 1) * a);
    } else if (darkFade) {
      const double x = m * i0;
      c = Darken(c, static_cast<int32_t>(x * 255));
      a = static_cast<int32_t>((1 - x) * a);
    }
    // Applied last, so the soft rim multiplies whatever alpha the mode has left. With radius 10
    // the inner edge is at d2 = 73.96, and an alpha of 200 at d2 = 87 becomes 99.
    if (d2 >= rr2) a = static_cast<int32_t>((r2 - d2) * a * rimK);
    p = AlphaOver(WithAlpha(c, a), p);
  });
}

// ---------------------------------------------------------------------------------------
// Polygon coverage

namespace {

struct Edge {
  double px, py, qx, qy, len;
  double far;  // a numerator above this is surely more than one pixel outside
  // The numerator of the signed distance; distance = Num / len, positive outside.
  double Num(double x, double y) const { return (py - qy) * (x - qx) + (qx - px) * (y - qy); }
};

Edge MakeEdge(ScreenPoint p, ScreenPoint q) {
  Edge e{p.x, p.y, q.x, q.y, 0, 0};
  const double dx = e.qx - e.px, dy = e.qy - e.py;
  e.len = std::sqrt(dx * dx + dy * dy);
  // Coinciding corners would otherwise divide by 0. The numerator of such an edge is 0 everywhere,
  // so it excludes no pixel.
  if (e.len == 0) e.len = 0.0001;
  // The small margin guards against rounding: the quick test may only drop pixels that the exact
  // division would drop too. Cases in between go on to the division.
  e.far = e.len * (1 + 1e-9);
  return e;
}

// Tells the fillers when to reverse the corners, since Edge::Num is positive outside for one
// winding only. For (0,0), (4,0), (0,4) t is 16, so the order stays; the reverse order gives -16
// and is swapped. Corners on one line give 0 and stay as they are.
bool Clockwise(ScreenPoint a, ScreenPoint b, ScreenPoint c) {
  const double t = (static_cast<double>(a.x) - b.x) * (static_cast<double>(b.y) - c.y) -
                   (static_cast<double>(b.x) - c.x) * (static_cast<double>(a.y) - b.y);
  return t < 0;
}

// Covers the convex polygon v[0..n) (already in its final winding); the edges run through
// the vertices in reverse order. f(pixel, x, y, s): s is 0 for a fully covered pixel, else
// the uncovered part (weight 1 - s). Only pixels in `rows` are visited.
template <int N, class F>
void Cover(const ScreenPoint (&v)[N], const ImageView* out, RowSpan rows, F f) {
  Clip c;
  if (!GetClip(out, &c)) return;
  float minX = v[0].x, maxX = v[0].x, minY = v[0].y, maxY = v[0].y;
  for (const ScreenPoint& p : v) {
    // One corner that is not finite drops the whole polygon, so the callers need no check of their
    // own.
    if (!Finite(p.x, p.y)) return;
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  Edge edges[N];
  edges[0] = MakeEdge(v[0], v[N - 1]);
  for (int i = N - 1; i > 0; --i) edges[N - i] = MakeEdge(v[i], v[i - 1]);
  // Bounds clamped before they are converted.
  const int32_t ys = ClampTrunc(std::trunc(minY) - 1, c.top, c.bottom);
  const int32_t ye = ClampTrunc(std::trunc(maxY) + 1, c.top, c.bottom);
  const int32_t xs = ClampTrunc(std::trunc(minX) - 1, c.left, c.right);
  const int32_t xe = ClampTrunc(std::trunc(maxX) + 1, c.left, c.right);
  if (xs >= xe) return;
  // Coverage depends on nothing but x and y: the rows may start at the first one asked for.
  for (int32_t y = std::max(ys, rows.top), end = std::min(ye, rows.bottom); y < end; ++y) {
    ARGB* row = ViewRow(*out, y);
    for (int32_t x = xs; x < xe; ++x) {
      double s = 0;
      bool outside = false;
      for (const Edge& e : edges) {
        // Only pixels near an edge need the division: a numerator of 0 or less has no
        // positive part, and one far above the length is more than a pixel outside.
        const double num = e.Num(x, y);
        if (!(num > 0)) continue;
        if (num > e.far) {
          outside = true;
          break;
        }
        const double d = num / e.len;
        if (d > 1) {
          outside = true;
          break;
        }
        // Distances to several edges add up, so a pixel off a corner loses weight for both edges:
        // 0.3 and 0.4 outside leave 0.3.
        s += d;
      }
      if (outside || s >= 1) continue;
      f(row[x], x, y, s);
    }
  }
}

template <int N>
void FillFlat(const ScreenPoint (&v)[N], ARGB colour, const ImageView* out, RowSpan rows) {
  const int32_t ca = Alpha(colour);
  Cover(v, out, rows, [&](ARGB& p, int32_t, int32_t, double s) {
    // A fully covered pixel uses the colour as it is. On an edge the colour's own alpha is scaled
    // and truncated.
    p = s == 0 ? AlphaOver(colour, p) : AlphaOver(WithAlpha(colour, static_cast<int32_t>((1 - s) * ca)), p);
  });
}

template <int N>
void FillTextured(const Vector3& centre, const ScreenPoint (&v)[N], const Matrix3& mat, float x0, float y0, float s,
                  float alpha, float shade, const ImageView* src, const ImageView* out, RowSpan rows) {
  // The scale must be positive and finite because its inverse is taken next. This also catches a
  // face of size 0 and a maximum size of 0 coming from DrawTexturedFaces.
  if (!(s > 0) || !std::isfinite(s) || !Finite(centre.x, centre.y) || !Finite(x0, y0)) return;
  const float* m = mat.m;
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(m[i])) return;
  // The alpha factor is a fraction of the sampled alpha.
  const double af = alpha > 0 ? (alpha < 1 ? alpha : 1.0f) : 0.0f;
  const double k = 1.0 / s;
  // A shade of 0.5 is neutral and leaves the sample alone; 1 gives 97 and 0 gives -97.
  const int32_t sh = TruncToInt((static_cast<double>(shade) - 0.5) * 194);
  // With the plane seen edge-on m[8] is 0, and 1 stands in to keep the division finite.
  const double m22 = m[8] == 0 ? 1.0 : m[8];
  const double cx = centre.x, cy = centre.y;
  const Sampler sample = gTextureSampler;
  Cover(v, out, rows, [&](ARGB& p, int32_t x, int32_t y, double cover) {
    const double u = k * (x - cx), w2 = k * (y - cy);
    // Turns the screen offset back into the model: w is the depth at which the third matrix row
    // yields 0, so the point lies in the plane z = 0, and the first two rows then give its place
    // around (x0, y0). With an identity matrix and s = 2, a pixel 6 to the right of the centre
    // reads x0 + 3, so the picture appears at twice its size.
    const double w = -(m[6] * u + m[7] * w2) / m22;
    const double sx = x0 + m[0] * u + m[1] * w2 + m[2] * w;
    const double sy = y0 + m[3] * u + m[4] * w2 + m[5] * w;
    ARGB c = sample(src, static_cast<float>(sy), static_cast<float>(sx));
    int32_t a = static_cast<int32_t>(af * Alpha(c));
    if (sh != 0) c = Shade(c, sh);
    if (cover != 0) a = static_cast<int32_t>((1 - cover) * a);
    p = AlphaOver(WithAlpha(c, a), p);
  });
}

}  // namespace

void FillTriangleAA(ScreenPoint a, ScreenPoint b, ScreenPoint c, ARGB colour, const ImageView* out, RowSpan rows) {
  // Swapping two corners reverses the winding, so callers may pass the triangle in either order.
  if (Clockwise(a, b, c)) std::swap(b, c);
  const ScreenPoint v[3] = {a, b, c};
  FillFlat(v, colour, out, rows);
}

void FillQuadAA(ScreenPoint a, ScreenPoint b, ScreenPoint c, ScreenPoint d, ARGB colour, const ImageView* out,
                RowSpan rows) {
  // Swapping b and d reverses the ring and keeps a and c opposite each other. Only three corners
  // are tested, so the four must be convex and follow one another around the outline.
  if (Clockwise(a, b, c)) std::swap(b, d);
  const ScreenPoint v[4] = {a, b, c, d};
  FillFlat(v, colour, out, rows);
}

void FillTriangleTextured(const Vector3& centre, ScreenPoint a, ScreenPoint b, ScreenPoint c, const Matrix3& m,
                          float x0, float y0, float s, float alpha, float shade, const ImageView* src,
                          const ImageView* out, RowSpan rows) {
  if (Clockwise(a, b, c)) std::swap(b, c);
  const ScreenPoint v[3] = {a, b, c};
  FillTextured(centre, v, m, x0, y0, s, alpha, shade, src, out, rows);
}

void FillQuadTextured(const Vector3& centre, ScreenPoint a, ScreenPoint b, ScreenPoint c, ScreenPoint d,
                      const Matrix3& m, float x0, float y0, float s, float alpha, float shade, const ImageView* src,
                      const ImageView* out, RowSpan rows) {
  if (Clockwise(a, b, c)) std::swap(b, d);
  const ScreenPoint v[4] = {a, b, c, d};
  FillTextured(centre, v, m, x0, y0, s, alpha, shade, src, out, rows);
}

// ---------------------------------------------------------------------------------------
// Solids

namespace {

// Two components of this size give a normal of length 1, to four digits.
constexpr float kDiag = 0.7071f;

struct Face {
  int corners;
  Vector3 v[4];
  Vector3 normal;
};

// a is half the edge length. Corners run around each face, but opposite faces list them in the
// same order, so the winding says nothing about inside or outside. The separate outward normals
// serve for culling and light, and the fillers settle the winding.
void CubeFaces(float a, Face (&f)[6]) {
  f[0] = {4, {{a, a, a}, {-a, a, a}, {-a, -a, a}, {a, -a, a}}, {0, 0, 1}};
  f[1] = {4, {{a, a, -a}, {-a, a, -a}, {-a, -a, -a}, {a, -a, -a}}, {0, 0, -1}};
  f[2] = {4, {{a, a, a}, {a, a, -a}, {a, -a, -a}, {a, -a, a}}, {1, 0, 0}};
  f[3] = {4, {{-a, a, a}, {-a, a, -a}, {-a, -a, -a}, {-a, -a, a}}, {-1, 0, 0}};
  f[4] = {4, {{a, a, a}, {a, a, -a}, {-a, a, -a}, {-a, a, a}}, {0, 1, 0}};
  f[5] = {4, {{a, -a, a}, {a, -a, -a}, {-a, -a, -a}, {-a, -a, a}}, {0, -1, 0}};
}

// A and B form one edge along x at z = -a, C and D one along y at z = a, and each face joins one
// of these edges to an end of the other.
void TetraFaces(float a, Face (&f)[4]) {
  const Vector3 A{-a, 0, -a}, B{a, 0, -a}, C{0, a, a}, D{0, -a, a};
  f[0] = {3, {A, B, C}, {0, kDiag, -kDiag}};
  f[1] = {3, {A, B, D}, {0, -kDiag, -kDiag}};
  f[2] = {3, {A, C, D}, {-kDiag, 0, kDiag}};
  f[3] = {3, {B, C, D}, {kDiag, 0, kDiag}};
}

// Face 0 has its apex at y = -a, any other value at y = a.
Face PolyFace(float a, int32_t face) {
  if (face == 0) return {3, {{a, a, 0}, {-a, a, 0}, {0, -a, 0}}, {0, 0, 1}};
  return {3, {{0, a, 0}, {-a, -a, 0}, {a, -a, 0}}, {0, 0, 1}};
}

Face SquareFace(float a) { return {4, {{a, a, 0}, {a, -a, 0}, {-a, -a, 0}, {-a, a, 0}}, {0, 0, 1}}; }

double Dot(const Vector3& a, const Vector3& b) {
  return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
}

// A parallel projection: z is dropped, so depth does not change the size. Only f.corners entries
// are written, which is why the callers look at that count before using the fourth point.
void Project(const Face& f, float px, float py, const Matrix3& m, ScreenPoint (&pts)[4]) {
  for (int i = 0; i < f.corners; ++i) {
    Vector3 r;
    RotateVector(&r, &f.v[i], &m);
    pts[i] = {static_cast<float>(static_cast<double>(px) + r.x), static_cast<float>(static_cast<double>(py) + r.y)};
  }
}

void FillFace(const Face& f, float px, float py, const Matrix3& m, ARGB colour, const ImageView* out, RowSpan rows) {
  ScreenPoint p[4];
  Project(f, px, py, m, p);
  if (f.corners == 4)
    FillQuadAA(p[0], p[1], p[2], p[3], colour, out, rows);
  else
    FillTriangleAA(p[0], p[1], p[2], colour, out, rows);
}

// A shaded solid: each face lit by L . n cubed, back faces skipped when `cull` is set.
template <int N>
void DrawShadedFaces(const Face (&faces)[N], float px, float py, const Matrix3& m, const Vector3& light, ARGB colour,
                     double k, bool cull, const ImageView* out, RowSpan rows) {
  for (const Face& f : faces) {
    Vector3 n;
    RotateVector(&n, &f.normal, &m);
    // Normals with a negative z point away from the viewer. An edge-on face, n.z = 0, is still
    // drawn.
    if (cull && n.z < 0) continue;
    const double g = Dot(light, n);
    // Cubing keeps the sign and weakens slanting light: g = 0.5 lightens by 0.125 * k, 24 for k =
    // 192, while g = -1 darkens by the full k. A face at right angles to the light keeps its
    // colour.
    const double g3 = g * g * g + 0.5;
    ARGB c = colour;
    if (g3 > 0.5)
      c = Lighten(colour, TruncToInt((g3 - 0.5) * k));
    else if (g3 < 0.5)
      c = Darken(colour, TruncToInt((0.5 - g3) * k));
    FillFace(f, px, py, m, c, out, rows);
  }
}

// A textured solid: every face mapped through the model plane z = 0; `skipEdgeOn` drops a
// face seen exactly edge-on.
template <int N>
void DrawTexturedFaces(const Face (&faces)[N], float a, const Vector3& centre, const Matrix3& m, const Vector3& light,
                       float maxSize, float x0, float y0, float alpha, bool skipEdgeOn, const ImageView* src,
                       const ImageView* out, RowSpan rows) {
  // The texture scale follows the particle size, so a particle at maxSize shows the picture at its
  // own scale and a smaller one shrinks it.
  const float s = static_cast<float>(static_cast<double>(a) / maxSize);
  for (const Face& f : faces) {
    Vector3 n;
    RotateVector(&n, &f.normal, &m);
    // With m[8] = 0 a single flat face has no area to show, and its picture cannot be mapped
    // through the plane.
    if (skipEdgeOn && n.z == 0) continue;
    const double lit = Dot(light, n);
    // Same cubed light as for the shaded solids, moved so that 0.5 is neutral for FillTextured.
    // Light at 0.5 gives 0.625, a shade amount of 24.
    const float shade = static_cast<float>(lit * lit * lit + 0.5);
    ScreenPoint p[4];
    Project(f, centre.x, centre.y, m, p);
    if (f.corners == 4)
      FillQuadTextured(centre, p[0], p[1], p[2], p[3], m, x0, y0, s, alpha, shade, src, out, rows);
    else
      FillTriangleTextured(centre, p[0], p[1], p[2], m, x0, y0, s, alpha, shade, src, out, rows);
  }
}

}  // namespace

void DrawCubeShaded(float a, float px, float py, const Matrix3& m, const Vector3& light, ARGB colour,
                    const ImageView* out, RowSpan rows) {
  Face faces[6];
  CubeFaces(a, faces);
  DrawShadedFaces(faces, px, py, m, light, colour, 192, true, out, rows);
}

void DrawTetraShaded(float a, float px, float py, const Matrix3& m, const Vector3& light, ARGB colour,
                     const ImageView* out, RowSpan rows) {
  Face faces[4];
  TetraFaces(a, faces);
  // Culling is off here, so all four faces are blended in array order, whichever way they point.
  DrawShadedFaces(faces, px, py, m, light, colour, 194, false, out, rows);
}

// No light enters here: the face is filled with the colour as passed, whatever the rotation.
// DrawSquareShaded does the same.
void DrawPolyShaded(float a, float px, float py, const Matrix3& m, ARGB colour, int32_t face, const ImageView* out,
                    RowSpan rows) {
  FillFace(PolyFace(a, face), px, py, m, colour, out, rows);
}

void DrawSquareShaded(float a, float px, float py, const Matrix3& m, ARGB colour, const ImageView* out,
                      RowSpan rows) {
  FillFace(SquareFace(a), px, py, m, colour, out, rows);
}

void DrawCubeTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize, float x0,
                      float y0, float alpha, const ImageView* src, const ImageView* out, RowSpan rows) {
  Face faces[6];
  CubeFaces(a, faces);
  // Faces are neither culled nor skipped when edge-on; all six are drawn in array order, each over
  // the ones before.
  DrawTexturedFaces(faces, a, centre, m, light, maxSize, x0, y0, alpha, false, src, out, rows);
}

void DrawTetraTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize,
                       float x0, float y0, float alpha, const ImageView* src, const ImageView* out,
                       RowSpan rows) {
  Face faces[4];
  TetraFaces(a, faces);
  DrawTexturedFaces(faces, a, centre, m, light, maxSize, x0, y0, alpha, false, src, out, rows);
}

void DrawPolyTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize, float x0,
                      float y0, float alpha, int32_t face, const ImageView* src, const ImageView* out,
                      RowSpan rows) {
  // A one-element array lets the flat shapes share the loop of the solids, with the edge-on test
  // turned on.
  const Face faces[1] = {PolyFace(a, face)};
  DrawTexturedFaces(faces, a, centre, m, light, maxSize, x0, y0, alpha, true, src, out, rows);
}

void DrawSquareTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize,
                        float x0, float y0, float alpha, const ImageView* src, const ImageView* out,
                        RowSpan rows) {
  const Face faces[1] = {SquareFace(a)};
  DrawTexturedFaces(faces, a, centre, m, light, maxSize, x0, y0, alpha, true, src, out, rows);
}
