/*
 * Wipes a picture with a circle growing from a chosen centre, bordered by a ring in which the
 * picture is squeezed toward that centre. Render deals with the two end amounts, copies the input
 * to the output, and has RadialWipeSetup work out the radii once for all rows. NormalRow and
 * ReverseRow then overwrite only the pixels that differ from the copy. Distances are compared as
 * squares, so the pixel loops need no square root.
 */
#include "radial_scalewipe.h"

#include <cstring>

#include "math_toolkit.h"
#include "parallel.h"
#include "wipe_common.h"

namespace radial_scalewipe {

namespace {

// The faded alpha of a ring pixel. Finite geometry keeps it within 0..alpha; the checked
// conversion and the clamp keep it a byte for any other.
inline ARGB WithAlpha(ARGB p, double a) {
  int32_t v = TruncToInt(a);
  v = v < 0 ? 0 : (v > 255 ? 255 : v);
  return (p & 0x00FFFFFFu) | (static_cast<ARGB>(v) << 24);
}

// Clears the hole, redraws the ring and leaves the rest as copied, so the row must already hold
// the input.
template <class S>
void NormalRow(const RadialWipeGeometry& g, const S& sample, ARGB* row, int32_t w, float dy, float dy2) {
  float dx = -g.cx;
  for (int32_t x = 0; x < w; ++x, dx += 1.0f) {
    const double q = static_cast<double>(dy2) + static_cast<double>(dx) * dx;
    const float qf = static_cast<float>(q);
    if (q <= g.inner) {
      row[x] = 0;
    } else if (qf < g.outer) {
      // k runs from 0 at the inner edge to 1 at the outer one, where the ring joins the untouched
      // picture. With inner 100 and outer 200, q = 150 gives s = 0.5 and k = 0.75.
      const double s = 1.0 - (static_cast<double>(qf) - g.inner) * g.inv;
      const float k = static_cast<float>(1.0 - s * s);
      ARGB p = sample(static_cast<float>(g.cy + static_cast<double>(dy) * k),
                      static_cast<float>(g.cx + static_cast<double>(dx) * k));
      // Alpha rises from 0 at the inner edge to its full value at fadeE. For radius 10, fadeE is
      // 132.25 and fadeK 32.25, so q = 116.125 halves it.
      if (qf < g.fadeE) p = WithAlpha(p, Alpha(p) * (1.0 - (static_cast<double>(g.fadeE) - qf) / g.fadeK));
      row[x] = p;
    }
  }
}

// The mirror case: the disc keeps the copied picture, the ring shrinks it from k = 1 at the inner
// edge to 0 at the outer, and everything beyond is cleared.
template <class S>
void ReverseRow(const RadialWipeGeometry& g, const S& sample, ARGB* row, int32_t w, float dy, float dy2) {
  float dx = -g.cx;
  for (int32_t x = 0; x < w; ++x, dx += 1.0f) {
    const double q = static_cast<double>(dy2) + static_cast<double>(dx) * dx;
    const float qf = static_cast<float>(q);
    if (q <= g.inner) continue;
    if (qf >= g.outer) {
      row[x] = 0;
      continue;
    }
    const double s = (static_cast<double>(qf) - g.inner) * g.inv;
    const float k = static_cast<float>(1.0 - s * s);
    ARGB p = sample(static_cast<float>(g.cy + static_cast<double>(dy) * k),
                    static_cast<float>(g.cx + static_cast<double>(dx) * k));
    if (qf > g.fadeE) p = WithAlpha(p, ((static_cast<double>(g.outer) - qf) / g.fadeK) * Alpha(p));
    row[x] = p;
  }
}

}  // namespace

RadialWipeGeometry RadialWipeSetup(const RadialScalewipeParams& p, int32_t w, int32_t h) {
  RadialWipeGeometry g;
  const float thick = static_cast<float>(static_cast<double>(p.rippleThickness) * 5.0);
  g.cx = static_cast<float>(static_cast<double>(p.centerX) * static_cast<float>(w));
  g.cy = static_cast<float>(static_cast<double>(p.centerY) * static_cast<float>(h));
  const bool reverse = p.reverse != 0;
  // In reverse the radius shrinks as the amount grows.
  const double l = reverse ? 1.0 - p.amount : static_cast<double>(p.amount);
  // The farthest corner, so that a centre outside the picture still wipes all of it.
  const double corners[4][2] = {{0, 0}, {static_cast<double>(w), 0}, {0, static_cast<double>(h)},
                                {static_cast<double>(w), static_cast<double>(h)}};
  double d2 = 0;
  for (const auto& c : corners) {
    const double ex = c[0] - g.cx, ey = c[1] - g.cy;
    const double sum = static_cast<double>(static_cast<float>(ex * ex)) + static_cast<float>(ey * ey);
    if (sum > d2) d2 = sum;
  }
  const double dMax = FastSqrt(static_cast<float>(d2));
  g.radius = static_cast<float>(dMax * l);
  // Inner and outer are squared radii; thickness therefore scales the squared distance, not the
  // width in pixels.
  g.inner = static_cast<float>(dMax * l * g.radius);
  g.outer = static_cast<float>(static_cast<float>(thick + 1.0) * static_cast<double>(g.inner));
  // With no ring (thickness 0) or no hole the scale is never used: no pixel is both
  // beyond the inner and inside the outer radius.
  const double ring = static_cast<double>(thick) * g.inner;
  g.inv = ring != 0 ? static_cast<float>(1.0 / ring) : 0.0f;
  if (reverse) {
    const double t = static_cast<double>(g.radius) - 1.5;
    float e = static_cast<float>(t * t * (thick + 1.0));
    // Squaring loses the sign of t. With radius 0.5 and thick 1, outer is 0.5 and e is 2; negated,
    // it keeps fadeK positive at 2.5 and the fade covers the whole ring.
    if (t < 0) e = -e;
    g.fadeE = e;
    g.fadeK = static_cast<float>(static_cast<double>(g.outer) - e);
  } else {
    const double t = static_cast<double>(g.radius) + 1.5;
    // The fade reaches 1.5 pixels outward from the hole.
    g.fadeE = static_cast<float>(t * t);
    g.fadeK = static_cast<float>(static_cast<double>(g.fadeE) - g.inner);
  }
  return g;
}

int32_t RadialScalewipeEffect::Render() {
  if (!input || !output) return 0;
  const int32_t w = wipes::ClipWidth(*output), h = wipes::ClipHeight(*output);
  if (params.amount == 1.0f) {
    FillView(output, nullptr);
    return 1;
  }
  wipes::CopyInputCleared(input, output);
  // The copy is already the result. In normal mode a radius of 0 would still clear a pixel lying
  // exactly on the centre.
  if (params.amount == 0.0f) return 1;
  geometry = RadialWipeSetup(params, w, h);
  const RadialWipeGeometry& g = geometry;
  const bool reverse = params.reverse != 0;
  wipes::WithSampler(quality, input, [&](const auto& sample) {
    ForEachRow(0, h, [&](int32_t y) {
      const float dy = static_cast<float>(static_cast<double>(y) - g.cy);
      const float dy2 = static_cast<float>(static_cast<double>(dy) * dy);
      ARGB* row = ViewRow(*output, y);
      // Every pixel of a row this far from the centre lies beyond the ring: kept in normal
      // mode, cleared in reverse mode.
      if (dy2 > g.inner && dy2 >= g.outer) {
        // The row holds the copied input, so reverse mode has to erase it.
        if (reverse) std::memset(row, 0, static_cast<size_t>(w) * sizeof(ARGB));
        return;
      }
      if (reverse)
        ReverseRow(g, sample, row, w, dy, dy2);
      else
        NormalRow(g, sample, row, w, dy, dy2);
    });
  });
  return 1;
}

}  // namespace radial_scalewipe
