// The particle renderers on tiny views: pixels fixed by their arithmetic, and clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "particle_renderers.h"
#include "testkit.h"

namespace {

constexpr ARGB kSentinel = 0xDEADBEEF;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A view inside a larger buffer whose margin must never be written.
struct Guarded {
  Guarded(int w, int h, ARGB fill = 0, int topDown = 1)
      : width(w), height(h), data(static_cast<size_t>(w + 2 * kM) * (h + 2 * kM), kSentinel) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) at(x, y) = fill;
    // Bottom-up: picture row 0 is the last row in memory.
    ARGB* first = &data[static_cast<size_t>(kM) * stride() + kM];
    view_ = MakeImageView(first, stride() * 4, w, h, topDown);
    topDown_ = topDown;
  }
  int stride() const { return width + 2 * kM; }
  ARGB& at(int x, int y) {
    const int r = topDown_ ? y : height - 1 - y;
    return data[static_cast<size_t>(r + kM) * stride() + x + kM];
  }
  const ImageView* view() const { return &view_; }
  bool MarginIntact() const {
    for (int y = 0; y < height + 2 * kM; ++y)
      for (int x = 0; x < stride(); ++x) {
        const bool inside = y >= kM && y < height + kM && x >= kM && x < width + kM;
        if (!inside && data[static_cast<size_t>(y) * stride() + x] != kSentinel) return false;
      }
    return true;
  }
  int Changed(ARGB fill) {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += at(x, y) != fill;
    return n;
  }
  static constexpr int kM = 3;
  int width, height;
  std::vector<ARGB> data;
  ImageView view_;
  int topDown_ = 1;
};

ARGB Over(ARGB c, int32_t a, ARGB dst = 0) { return AlphaOver(WithAlpha(c, a), dst); }

constexpr ARGB kColour = 0xC8F08040;  // alpha 200

}  // namespace

// ---------------------------------------------------------------------------------------
// Trails

TEST(PointTrail, FadesAlongABresenhamWalk) {
  {  // Straight: total 4, k = 0.25, n = 4 .. 0.
    Guarded g(6, 2);
    EXPECT_EQ(DrawPointTrailOver(0.9f, 0.2f, 4.5f, 0.7f, kColour, g.view()), 1);
    const int alpha[5] = {200, 150, 100, 50, 0};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(g.at(x, 0), Over(kColour, alpha[x])) << x;
    EXPECT_EQ(g.at(5, 0), 0u);
    EXPECT_EQ(g.Changed(0), 4);  // the last pixel gets alpha 0 over transparent: stays 0
  }
  {  // x-major 4 by 2: (0,0) n6, (1,1) n4, (2,1) n3, (3,2) n1, (4,2) n0; k = float(1/6).
    Guarded g(6, 4, 0xFF102030);
    EXPECT_EQ(DrawPointTrailOver(0, 0, 4, 2, 0xFFFFFFFF, g.view()), 1);
    const double k = static_cast<float>(1.0 / 6);
    const struct { int x, y, n; } path[] = {{0, 0, 6}, {1, 1, 4}, {2, 1, 3}, {3, 2, 1}, {4, 2, 0}};
    for (auto p : path)
      EXPECT_EQ(g.at(p.x, p.y), Over(0xFFFFFFFF, static_cast<int32_t>(k * p.n * 255), 0xFF102030)) << p.x;
    EXPECT_EQ(g.Changed(0xFF102030), 4);  // alpha 0 over an opaque pixel keeps it
  }
  {  // A tie goes y-major: the diagonal (0,0)-(2,2) steps both ways each time, n = 4, 2, 0.
    Guarded g(3, 3);
    DrawPointTrailOver(0, 0, 2, 2, kColour, g.view());
    EXPECT_EQ(g.at(0, 0), Over(kColour, 200));
    EXPECT_EQ(g.at(1, 1), Over(kColour, 100));
    EXPECT_EQ(g.Changed(0), 2);
  }
  {  // Same pixel at both ends: one pixel at full alpha; a partly transparent end pixel's alpha rises.
    Guarded g(3, 3, 0x80000000);
    EXPECT_EQ(DrawPointTrailOver(1.9f, 1.1f, 1.2f, 1.8f, kColour, g.view()), 1);
    EXPECT_EQ(g.at(1, 1), Over(kColour, 200, 0x80000000));
    DrawPointTrailOver(0, 0, 2, 0, kColour, g.view());
    EXPECT_EQ(g.at(2, 0), 0x81000000u);
  }
}

TEST(PointTrail, StartAlphaFollowsTheFloatStep) {
  // k = 1/25 as a float is just below 1/25: the start pixel gets 254 of 255, not 255.
  Guarded g(30, 1);
  DrawPointTrailOver(0, 0, 25, 0, 0xFF808080, g.view());
  const double k = static_cast<float>(1.0 / 25);
  EXPECT_EQ(static_cast<int32_t>(k * 25 * 255), 254);
  EXPECT_EQ(g.at(0, 0), Over(0xFF808080, 254));
  EXPECT_EQ(g.at(1, 0), Over(0xFF808080, static_cast<int32_t>(k * 24 * 255)));
}

TEST(PointTrail, UnderKeepsTheExistingPixelOnTop) {
  Guarded g(4, 1, 0x80102030);
  DrawPointTrailUnder(0, 0, 2, 0, kColour, g.view());
  EXPECT_EQ(g.at(0, 0), AlphaOver(0x80102030, WithAlpha(kColour, 200)));
  EXPECT_EQ(g.at(1, 0), AlphaOver(0x80102030, WithAlpha(kColour, 100)));
  Guarded h(2, 1);
  DrawPointTrailUnder(1, 0, 1, 0, kColour, h.view());
  EXPECT_EQ(h.at(1, 0), AlphaOver(0, kColour));
}

TEST(PointTrail, StopsAtTheEdge) {
  Guarded g(4, 4);
  // Leaves through the left border: three pixels, then the walk ends.
  EXPECT_EQ(DrawPointTrailOver(2, 1, -3, 1, kColour, g.view()), 0);
  EXPECT_EQ(g.Changed(0), 3);
  // Starts outside: nothing at all, even though the line crosses the view later.
  Guarded h(4, 4);
  EXPECT_EQ(DrawPointTrailOver(-2, 1, 6, 1, kColour, h.view()), 0);
  EXPECT_EQ(h.Changed(0), 0);
  // Ends far away or at a non-finite point: bounded by the view, margin intact.
  for (float far : {1e30f, -1e30f, 3e9f, kNaN, kInf}) {
    Guarded f(5, 5);
    EXPECT_EQ(DrawPointTrailOver(2, 2, far, 2.5f, kColour, f.view()), 0);
    EXPECT_EQ(DrawPointTrailUnder(2, 2, 2, far, kColour, f.view()), 0);
    EXPECT_EQ(DrawPointTrailOver(far, far, 2, 2, kColour, f.view()), 0);
    EXPECT_TRUE(f.MarginIntact()) << far;
  }
}

TEST(TrailAA, CoversTwoPixelsAcrossTheLine) {
  {  // On a row: the path pixel gets full coverage, the start pixel is not drawn.
    Guarded g(8, 4);
    EXPECT_EQ(DrawTrailAA(1, 1, 5, 1, kColour, g.view()), 1);
    for (int x = 2; x <= 5; ++x) EXPECT_EQ(g.at(x, 1), Over(kColour, 200)) << x;
    EXPECT_EQ(g.Changed(0), 4);
  }
  {  // Half-way between rows 1 and 2: both get half; the same drawn backwards.
    for (int dir = 0; dir < 2; ++dir) {
      Guarded g(8, 4);
      if (dir == 0)
        DrawTrailAA(1, 1.5f, 5, 1.5f, kColour, g.view());
      else
        DrawTrailAA(5, 1.5f, 1, 1.5f, kColour, g.view());
      const int from = dir == 0 ? 2 : 1, to = dir == 0 ? 5 : 4;
      for (int x = from; x <= to; ++x) {
        EXPECT_EQ(g.at(x, 1), Over(kColour, 100)) << x;
        EXPECT_EQ(g.at(x, 2), Over(kColour, 100)) << x;
      }
      EXPECT_EQ(g.Changed(0), 8);
    }
  }
  {  // y-major: a column split between columns 1 and 2.
    Guarded g(4, 7);
    EXPECT_EQ(DrawTrailAA(1.5f, 1, 1.5f, 5, kColour, g.view()), 1);
    for (int y = 2; y <= 5; ++y) {
      EXPECT_EQ(g.at(1, y), Over(kColour, 100)) << y;
      EXPECT_EQ(g.at(2, y), Over(kColour, 100)) << y;
    }
    EXPECT_EQ(g.Changed(0), 8);
  }
  {  // Shorter than 0.1: one pixel at the rounded point, coverage 1 - squared offset.
    Guarded g(4, 4);
    EXPECT_EQ(DrawTrailAA(2.25f, 1.75f, 2.3f, 1.75f, kColour, g.view()), 1);
    const double ox = 2.0 - 2.25f, oy = 2.0 - 1.75f;
    EXPECT_EQ(g.at(2, 2), Over(kColour, static_cast<int32_t>((1 - (ox * ox + oy * oy)) * 200)));
    EXPECT_EQ(g.Changed(0), 1);
    EXPECT_EQ(DrawTrailAA(-0.2f, 1, -0.2f, 1, kColour, g.view()), 0);  // negative coordinates draw nothing
  }
  {  // Along the bottom row the neighbour below is outside: one path pixel, then stop.
    Guarded g(8, 4);
    EXPECT_EQ(DrawTrailAA(1, 3, 5, 3, kColour, g.view()), 0);
    EXPECT_EQ(g.at(2, 3), Over(kColour, 200));
    EXPECT_EQ(g.Changed(0), 1);
  }
  for (float far : {1e30f, -1e30f, 5e9f, kNaN, kInf}) {
    Guarded f(5, 5);
    DrawTrailAA(2, 2, far, 3, kColour, f.view());
    DrawTrailAA(far, 2, 2, far, kColour, f.view());
    EXPECT_TRUE(f.MarginIntact()) << far;
  }
}

// Drawn band by band, a trail puts the same pixels as drawn whole, and so does an anti-aliased
// trail from its line worked out apart: over a picture of mixed alphas (so that over and under
// differ), with trails crossing the bands, running along and off the clip's edges, level,
// upright and single points, and clips inside the buffer.
TEST(Trails, BandsDrawWhatTheWholeTrailDraws) {
  using Whole = int32_t (*)(float, float, float, float, ARGB, const ImageView*);
  const std::pair<TrailKind, Whole> kinds[] = {{TrailKind::PointOver, DrawPointTrailOver},
                                               {TrailKind::PointUnder, DrawPointTrailUnder},
                                               {TrailKind::AAOver, DrawTrailAA},
                                               {TrailKind::AAUnder, DrawTrailAAUnder}};
  uint32_t k = 99;
  auto next = [&k] { return k = k * 1664525u + 1013904223u; };
  // Quarter pixels from a few pixels outside to a few past the far edge: ties and edge rows.
  auto coord = [&](int size) { return static_cast<float>(static_cast<int32_t>(next() % ((size + 6) * 4)) - 12) / 4.0f; };
  const int w = 13, h = 11;
  for (int n = 0; n < 20000; ++n) {
    float x0 = coord(w), y0 = coord(h), x1 = coord(w), y1 = coord(h);
    if (n % 7 == 0) y1 = y0;                   // level
    if (n % 7 == 1) x1 = x0;                   // upright
    if (n % 7 == 2) x1 = x0 + 0.01f, y1 = y0;  // a point
    const auto& [kind, whole] = kinds[n % 4];
    const ARGB colour = next() | 0x01000000u;
    const int bandRows = 1 + static_cast<int>(next() % 4);
    Guarded a(w, h), b(w, h), c(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) a.at(x, y) = b.at(x, y) = c.at(x, y) = next();
    if (n % 3 == 0)
      for (Guarded* g : {&a, &b, &c}) {
        g->view_.clipLeft = 2;
        g->view_.clipTop = 1;
        g->view_.clipRight = w - 3;
        g->view_.clipBottom = h - 2;
      }
    whole(x0, y0, x1, y1, colour, a.view());
    for (int top = -2; top < h + 2; top += bandRows) DrawTrailRows(kind, x0, y0, x1, y1, colour, b.view(), top, top + bandRows);
    ASSERT_EQ(a.data, b.data) << n << ": " << x0 << "," << y0 << " to " << x1 << "," << y1 << " bands of " << bandRows;
    // An anti-aliased trail's line worked out apart draws the same, in the same bands.
    const TrailAALine line = MakeTrailAALine(x0, y0, x1, y1);
    if (kind == TrailKind::AAOver || kind == TrailKind::AAUnder) {
      if (!(line.len >= 0.1)) continue;
      for (int top = -2; top < h + 2; top += bandRows)
        DrawTrailAALineRows(line, kind == TrailKind::AAUnder, colour, c.view(), top, top + bandRows);
      ASSERT_EQ(a.data, c.data) << n << ": line " << x0 << "," << y0 << " to " << x1 << "," << y1 << " bands of " << bandRows;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Flat shapes

TEST(Star, DiamondWithCrossedRays) {
  Guarded g(7, 7);
  DrawStar(2, 3, 3, kColour, g.view());
  EXPECT_EQ(g.at(3, 3), Over(kColour, 200));  // centre: G = 1
  // One pixel right: ax = 0.5, F = 0.5, E = 1: g1 = 0.25, g2 = 0.5, G = 0.375.
  EXPECT_EQ(g.at(4, 3), Over(kColour, 75));
  EXPECT_EQ(g.at(3, 2), Over(kColour, 75));
  EXPECT_EQ(g.at(5, 3), 0u);  // F = 0
  EXPECT_EQ(g.at(4, 4), 0u);
  EXPECT_EQ(g.Changed(0), 5);
  Guarded small(7, 7);
  DrawStar(0.09f, 3, 3, kColour, small.view());
  DrawStar(kNaN, 3, 3, kColour, small.view());
  EXPECT_EQ(small.Changed(0), 0);
}

TEST(Drop, RoundAndStreaked) {
  Guarded g(7, 7);
  DrawDrop(2, 3, 3, kColour, g.view(), 9, 9, 0);
  EXPECT_EQ(g.at(3, 3), Over(kColour, 200));
  EXPECT_EQ(g.at(4, 3), Over(kColour, static_cast<int32_t>(0.75 * 0.75 * 200)));  // d2 = 1, R2 = 4
  EXPECT_EQ(g.at(5, 3), 0u);                                                       // d2 = R2
  // Below radius 1 it is raised to 1: only the centre pixel.
  Guarded one(7, 7);
  DrawDrop(0.25f, 3, 3, kColour, one.view(), 0, 0, 0);
  EXPECT_EQ(one.Changed(0), 1);
  // Moved: the pixel drags a fading trail to the tail.
  Guarded m(5, 7);
  DrawDrop(1, 2, 2, kColour, m.view(), 2, 5, 1);
  const double k = static_cast<float>(1.0 / 3);
  for (int y = 2; y <= 4; ++y) EXPECT_EQ(m.at(2, y), Over(kColour, static_cast<int32_t>(k * (5 - y) * 200))) << y;
  EXPECT_EQ(m.Changed(0), 3);
}

TEST(MotionPolygon, IsTheTriangleFromHeadToAWidenedTail) {
  Guarded a(10, 8), b(10, 8);
  DrawMotionPolygon(0.5f, {1, 3}, {7, 3.5f}, kColour, a.view());
  // n = ((3.5 - 3) * 0.5, (1 - 7) * 0.5) = (0.25, -3)
  FillTriangleAA({1, 3}, {7.25f, 0.5f}, {6.75f, 6.5f}, kColour, b.view());
  EXPECT_EQ(a.data, b.data);
  EXPECT_GT(a.Changed(0), 10);
}

TEST(Spheres, ShadingRimsAndFades) {
  {
    Guarded g(8, 8);
    DrawShadedSphere(3, 3, 3, kColour, g.view());
    EXPECT_EQ(g.at(3, 3), Over(kColour, 200));                           // centre: no darkening
    EXPECT_EQ(g.at(5, 3), Over(Darken(kColour, 113), 200));              // d2 = 4 = Ri2: 4 * 256 / 9
    EXPECT_EQ(g.at(5, 4), Over(Darken(kColour, 142), 160));              // d2 = 5: rim alpha 200 * 4 / 5
    EXPECT_EQ(g.at(6, 3), 0u);                                           // d2 = R2
  }
  {
    Guarded g(5, 5);
    DrawFadedSphere(2, 2, 2, kColour, g.view());
    EXPECT_EQ(g.at(2, 2), Over(kColour, 200));
    EXPECT_EQ(g.at(3, 2), Over(kColour, 150));
    EXPECT_EQ(g.at(3, 3), Over(kColour, 100));
  }
  {
    Guarded g(5, 5);
    DrawShadedFadedSphere(2, 2, 2, kColour, g.view());
    EXPECT_EQ(g.at(2, 2), Over(kColour, 200));
    EXPECT_EQ(g.at(3, 2), Over(Darken(kColour, 64), 150));
    EXPECT_EQ(g.at(3, 3), Over(Darken(kColour, 128), 100));
  }
  {  // Bubble: clear middle, opaque toward the rim, then a soft rim.
    Guarded g(5, 5, 0xFF000000);
    DrawBubble(2, 2, 2, kColour, g.view());
    EXPECT_EQ(g.at(2, 2), 0xFF000000u);                                          // alpha 0
    EXPECT_EQ(g.at(3, 2), Over(kColour, 50, 0xFF000000));                        // d2 = 1 = Ri2: G = 50
    EXPECT_EQ(g.at(3, 3), Over(kColour, static_cast<int32_t>(2.0 / 3 * 100), 0xFF000000));  // d2 = 2
  }
  {  // Radius below 1 is raised for the spheres, not for the bubble.
    Guarded s(5, 5), b(5, 5);
    DrawShadedSphere(0.3f, 2, 2, kColour, s.view());
    EXPECT_EQ(s.Changed(0), 1);
    DrawBubble(0, 2, 2, kColour, b.view());
    DrawBubble(-3, 2, 2, kColour, b.view());
    EXPECT_EQ(b.Changed(0), 0);
  }
  {  // At the bottom-right corner the last column and row stay untouched.
    Guarded g(6, 6);
    DrawShadedSphere(3, 5, 5, kColour, g.view());
    DrawFadedSphere(3, 5, 5, kColour, g.view());
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(g.at(5, i), 0u);
      EXPECT_EQ(g.at(i, 5), 0u);
    }
    EXPECT_NE(g.at(4, 4), 0u);
  }
}

TEST(Lens, RefractsAndFoldsAtTheEdge) {
  auto src = testkit::NoiseImage(9, 9, 5);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) src->Row(y)[x] |= 0xFF000000;
  const ImageView sv = MakeImageView(src->Row(8), src->strideBytes, 9, 9, 0);
  auto S = [&](int x, int y) { return src->Row(y)[x]; };
  {  // Convex: the pixel right of the centre shows the source mirrored just left of it.
    Guarded g(9, 9);
    DrawLens(0, 3, 4, 4, &sv, g.view(), 255, 0, nullptr);
    EXPECT_EQ(g.at(4, 4), Over(S(4, 4), 255));
    EXPECT_EQ(g.at(5, 4), Over(S(3, 4), 255));  // sx = 4 - 1/9
    // d2 = 4 >= Rr2: the rim alpha (R2 - d2) * 255 / (R2 - Rr2); sx = 4 - 8/9.
    EXPECT_EQ(g.at(6, 4), Over(S(3, 4), static_cast<int32_t>((9.0 - 4) * 255 * (1 / (9 - (3 - 1.4) * (3 - 1.4))))));
  }
  {  // Alpha argument and rim.
    Guarded g(9, 9);
    DrawLens(0, 3, 4, 4, &sv, g.view(), 128, 1, nullptr);
    EXPECT_EQ(g.at(4, 4), Over(S(4, 4), 128 * 255 / 255));
    const double rr2 = (3 - 1.4) * (3 - 1.4);
    EXPECT_EQ(g.at(4, 6), Over(S(4, 3), static_cast<int32_t>((9.0 - 4) * 128 * (1 / (9 - rr2)))));
  }
  {  // Concave near the centre shows the pixel's own neighbourhood.
    Guarded g(9, 9);
    DrawLens(1, 3, 4, 4, &sv, g.view(), 255, 0, nullptr);
    EXPECT_EQ(g.at(5, 4), Over(S(4, 4), 255));  // sx = 4 + 1/9
    EXPECT_EQ(g.at(4, 5), Over(S(4, 4), 255));
  }
  {  // At the left edge the source folds back into the picture: sx = -8/9 shows column 0.
    Guarded g(9, 9);
    DrawLens(0, 3, 0, 4, &sv, g.view(), 255, 0, nullptr);
    EXPECT_EQ(g.at(2, 4), Over(S(0, 4), static_cast<int32_t>((9.0 - 4) * 255 * (1 / (9 - (3 - 1.4) * (3 - 1.4))))));
    EXPECT_EQ(g.at(1, 4), Over(S(0, 4), 255));
  }
  {  // Fade out (5): alpha (1 - I); fade dark (6): darkened by I and faded.
    Guarded g5(9, 9), g6(9, 9);
    DrawLens(5, 3, 4, 4, &sv, g5.view(), 255, 0, nullptr);
    DrawLens(6, 3, 4, 4, &sv, g6.view(), 255, 0, nullptr);
    const double i = 1.0 / 9;
    EXPECT_EQ(g5.at(5, 4), Over(S(3, 4), static_cast<int32_t>((1 - i) * 255)));
    EXPECT_EQ(g6.at(5, 4), Over(Darken(S(3, 4), static_cast<int32_t>(i * 255)), static_cast<int32_t>((1 - i) * 255)));
    EXPECT_EQ(g5.at(4, 4), Over(S(4, 4), 255));
  }
  {  // Brightness shift (2): Shade by I * 255 at the pixel, nothing at the centre.
    Guarded g(9, 9);
    DrawLens(2, 3, 4, 4, &sv, g.view(), 255, 0, nullptr);
    EXPECT_EQ(g.at(5, 4), Over(Shade(S(3, 4), static_cast<int32_t>(255.0 / 9)), 255));
  }
  {  // Smooth profile: at I = 0.5 the displacement doubles (I becomes 2).
    Guarded g(9, 9);
    DrawLens(0, 2, 4, 4, &sv, g.view(), 255, 2, nullptr);
    // Pixel (5, 5): d2 = 2, R2 = 4; source (4 - 2, 4 - 2); rim factor (4 - 2) / (4 - 0.36).
    EXPECT_EQ(g.at(5, 5), Over(S(2, 2), static_cast<int32_t>((4.0 - 2) * 255 * (1 / (4 - (2 - 1.4) * (2 - 1.4))))));
  }
  {  // The sampler: none means nearest with clamped edges; a bilinear one blends.
    Guarded n(9, 9), e(9, 9), b(9, 9);
    DrawLens(0, 3, 4.5f, 4, &sv, n.view(), 255, 0, nullptr);
    DrawLens(0, 3, 4.5f, 4, &sv, e.view(), 255, 0, SampleNearestClamp);
    DrawLens(0, 3, 4.5f, 4, &sv, b.view(), 255, 0, SampleBilinearClamp);
    EXPECT_EQ(n.data, e.data);
    // Pixel (4, 4): dx = 0.5, I = 0.25 / 9, sx = 4.5 + 0.5 * I.
    const double i = static_cast<float>(0.25) / 9.0;
    const float sx = static_cast<float>(4.5 + 0.5 * i);
    EXPECT_EQ(b.at(4, 4), Over(SampleBilinearClamp(&sv, 4, sx), 255));
    EXPECT_EQ(n.at(4, 4), Over(S(4, 4), 255));
  }
  {  // Unknown modes draw nothing; a radius below 2 is raised to 2.
    Guarded g(9, 9);
    DrawLens(7, 3, 4, 4, &sv, g.view(), 255, 0, nullptr);
    DrawLens(-1, 3, 4, 4, &sv, g.view(), 255, 0, nullptr);
    EXPECT_EQ(g.Changed(0), 0);
    DrawLens(0, 0.5f, 4, 4, &sv, g.view(), 255, 0, nullptr);
    EXPECT_EQ(g.Changed(0), 9);  // d2 < 4: the 3 by 3 block around the centre
  }
}

// ---------------------------------------------------------------------------------------
// Fillers

TEST(FillAA, FullAndPartialCoverage) {
  Guarded g(10, 10);
  FillTriangleAA({0, 0}, {8, 0}, {0, 8}, kColour, g.view());
  EXPECT_EQ(g.at(2, 2), AlphaOver(kColour, 0));  // inside
  EXPECT_EQ(g.at(4, 4), AlphaOver(kColour, 0));  // on the long edge: distance 0
  EXPECT_EQ(g.at(2, 0), AlphaOver(kColour, 0));  // on the top edge
  // One step past the long edge: distance 1/sqrt(2), weight 1 - 0.7071.
  const double d = 1.0 / std::sqrt(2.0);
  EXPECT_EQ(g.at(5, 4), Over(kColour, static_cast<int32_t>((1 - d) * 200)));
  EXPECT_EQ(g.at(5, 5), 0u);  // distance 1.41 > 1
  // The other winding gives the same picture.
  Guarded r(10, 10);
  FillTriangleAA({0, 0}, {0, 8}, {8, 0}, kColour, r.view());
  EXPECT_EQ(g.data, r.data);

  Guarded q(7, 7);
  FillQuadAA({1.5f, 1.5f}, {4.5f, 1.5f}, {4.5f, 4.5f}, {1.5f, 4.5f}, kColour, q.view());
  EXPECT_EQ(q.at(2, 2), AlphaOver(kColour, 0));
  EXPECT_EQ(q.at(1, 3), Over(kColour, 100));  // half a pixel outside the left edge
  EXPECT_EQ(q.at(3, 1), Over(kColour, 100));
  EXPECT_EQ(q.at(1, 1), 0u);  // half outside two edges: s = 1
  Guarded q2(7, 7);
  FillQuadAA({1.5f, 1.5f}, {1.5f, 4.5f}, {4.5f, 4.5f}, {4.5f, 1.5f}, kColour, q2.view());
  EXPECT_EQ(q.data, q2.data);
}

TEST(FillAA, ZeroLengthEdge) {
  // A repeated corner: the two remaining edges are one line, so each pixel's weight is
  // 1 - its distance |-3x + 4y - 1| / 5 from it.
  Guarded g(8, 8);
  FillTriangleAA({1, 1}, {1, 1}, {5, 4}, kColour, g.view());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const double s = std::fabs(-3.0 * x + 4.0 * y - 1) / 5;
      ARGB want = 0;
      if (x < 6 && y < 5 && s < 1) want = s == 0 ? AlphaOver(kColour, 0) : Over(kColour, static_cast<int32_t>((1 - s) * 200));
      EXPECT_EQ(g.at(x, y), want) << x << "," << y;
    }
}

// The filler written out plainly: every edge function divided out at every box pixel;
// paint(pixel, x, y, s) blends one covered pixel.
void PlainCover(std::vector<ScreenPoint> v, Guarded& g, const std::function<void(ARGB&, int, int, double)>& paint) {
  auto cw = [](ScreenPoint a, ScreenPoint b, ScreenPoint c) {
    return (static_cast<double>(a.x) - b.x) * (static_cast<double>(b.y) - c.y) -
               (static_cast<double>(b.x) - c.x) * (static_cast<double>(a.y) - b.y) < 0;
  };
  if (cw(v[0], v[1], v[2])) std::swap(v[1], v[v.size() == 3 ? 2 : 3]);
  std::vector<ScreenPoint> order{v[0]};
  for (size_t i = v.size() - 1; i > 0; --i) order.push_back(v[i]);
  double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
  for (auto p : v) minX = std::min<double>(minX, p.x), maxX = std::max<double>(maxX, p.x),
                   minY = std::min<double>(minY, p.y), maxY = std::max<double>(maxY, p.y);
  const int ys = std::max(0, static_cast<int>(std::trunc(minY)) - 1), ye = std::min(g.height, static_cast<int>(std::trunc(maxY)) + 1);
  const int xs = std::max(0, static_cast<int>(std::trunc(minX)) - 1), xe = std::min(g.width, static_cast<int>(std::trunc(maxX)) + 1);
  for (int y = ys; y < ye; ++y)
    for (int x = xs; x < xe; ++x) {
      double s = 0;
      bool out = false;
      for (size_t i = 0; i < order.size(); ++i) {
        const ScreenPoint P = order[i], Q = order[(i + 1) % order.size()];
        double len = std::sqrt((static_cast<double>(Q.x) - P.x) * (static_cast<double>(Q.x) - P.x) +
                               (static_cast<double>(Q.y) - P.y) * (static_cast<double>(Q.y) - P.y));
        if (len == 0) len = 0.0001;
        const double e = ((static_cast<double>(P.y) - Q.y) * (x - static_cast<double>(Q.x)) +
                          (static_cast<double>(Q.x) - P.x) * (y - static_cast<double>(Q.y))) / len;
        if (e > 1) out = true;
        if (e > 0) s += e;
      }
      if (out || s >= 1) continue;
      paint(g.at(x, y), x, y, s);
    }
}

void PlainFill(std::vector<ScreenPoint> v, ARGB colour, Guarded& g) {
  PlainCover(v, g, [colour](ARGB& p, int, int, double s) {
    p = s == 0 ? AlphaOver(colour, p) : AlphaOver(WithAlpha(colour, static_cast<int32_t>((1 - s) * Alpha(colour))), p);
  });
}

// The textured filler written out plainly, sampling through the frame's bilinear sampler.
void PlainTextured(std::vector<ScreenPoint> v, Vector3 centre, const Matrix3& mat, float x0, float y0, float s,
                   float alpha, float shade, const ImageView* src, Guarded& g) {
  const float* m = mat.m;
  const double k = 1.0 / s;
  const int32_t sh = static_cast<int32_t>((static_cast<double>(shade) - 0.5) * 194);
  PlainCover(v, g, [&](ARGB& p, int x, int y, double cover) {
    const double u = k * (x - static_cast<double>(centre.x)), w2 = k * (y - static_cast<double>(centre.y));
    const double w = -(m[6] * u + m[7] * w2) / (m[8] == 0 ? 1.0 : m[8]);
    const double sx = x0 + m[0] * u + m[1] * w2 + m[2] * w, sy = y0 + m[3] * u + m[4] * w2 + m[5] * w;
    ARGB c = SampleBilinearClamp(src, static_cast<float>(sy), static_cast<float>(sx));
    int32_t a = static_cast<int32_t>(static_cast<double>(alpha) * Alpha(c));
    if (sh != 0) c = Shade(c, sh);
    if (cover != 0) a = static_cast<int32_t>((1 - cover) * a);
    p = AlphaOver(WithAlpha(c, a), p);
  });
}

TEST(FillAA, MatchesThePlainFillerOnEveryPixel) {
  uint32_t v = 99;
  auto next = [&v](float range) {
    v = v * 1103515245u + 12345u;
    return static_cast<float>((v >> 8) & 0xFFFF) / 65536.0f * range - 2;
  };
  for (int n = 0; n < 400; ++n) {
    Guarded fast(20, 16, 0x30405060), plain(20, 16, 0x30405060);
    const float scale = n % 4 == 0 ? 4.0f : 24.0f;
    std::vector<ScreenPoint> p;
    for (int i = 0; i < (n % 2 ? 4 : 3); ++i) p.push_back({next(scale), next(scale)});
    if (n % 7 == 0) p[1] = p[0];  // a zero-length edge
    if (p.size() == 3)
      FillTriangleAA(p[0], p[1], p[2], kColour, fast.view());
    else
      FillQuadAA(p[0], p[1], p[2], p[3], kColour, fast.view());
    PlainFill(p, kColour, plain);
    ASSERT_EQ(fast.data, plain.data) << n;
  }
}

TEST(FillTextured, MatchesThePlainFillerOnEveryPixel) {
  auto img = testkit::NoiseImage(13, 11, 21);
  const ImageView sv = MakeImageView(img->Row(10), img->strideBytes, 13, 11, 0);
  uint32_t v = 7;
  auto next = [&v](float lo, float hi) {
    v = v * 1103515245u + 12345u;
    return lo + static_cast<float>((v >> 8) & 0xFFFF) / 65536.0f * (hi - lo);
  };
  for (int n = 0; n < 300; ++n) {
    Guarded fast(20, 16, 0x30405060), plain(20, 16, 0x30405060);
    Matrix3 m;
    EulerRotation(&m, next(-180, 180), next(-180, 180), next(-180, 180), 0);
    std::vector<ScreenPoint> p;
    for (int i = 0; i < (n % 2 ? 4 : 3); ++i) p.push_back({next(-3, 22), next(-3, 18)});
    const Vector3 centre{next(0, 20), next(0, 16), 0};
    const float x0 = next(-4, 16), y0 = next(-4, 14), s = next(0.2f, 3), alpha = next(0, 1), shade = next(-0.5f, 1.5f);
    if (p.size() == 3)
      FillTriangleTextured(centre, p[0], p[1], p[2], m, x0, y0, s, alpha, shade, &sv, fast.view());
    else
      FillQuadTextured(centre, p[0], p[1], p[2], p[3], m, x0, y0, s, alpha, shade, &sv, fast.view());
    PlainTextured(p, centre, m, x0, y0, s, alpha, shade, &sv, plain);
    ASSERT_EQ(fast.data, plain.data) << n;
  }
}

TEST(FillTextured, MapsTheSourceThroughTheModelPlane) {
  auto src = testkit::NoiseImage(12, 12, 9);
  const ImageView sv = MakeImageView(src->Row(11), src->strideBytes, 12, 12, 0);
  auto S = [&](int x, int y) { return src->Row(y)[x]; };
  const Matrix3 id;
  {  // Scale 1, origin at the centre: one to one.
    Guarded g(12, 12);
    FillQuadTextured({6, 6, 0}, {3, 3}, {9, 3}, {9, 9}, {3, 9}, id, 6, 6, 1, 1, 0.5f, &sv, g.view());
    for (int y = 3; y <= 9; ++y)
      for (int x = 3; x <= 9; ++x) ASSERT_EQ(g.at(x, y), AlphaOver(S(x, y), 0)) << x << "," << y;
  }
  {  // Half the scale: the same source square shrunk; shade 1 lightens by 97; alpha 0.5.
    Guarded g(12, 12);
    FillTriangleTextured({6, 6, 0}, {2, 2}, {10, 2}, {6, 10}, id, 6, 6, 0.5f, 0.5f, 1.0f, &sv, g.view());
    const ARGB c = S(8, 4);  // pixel (7, 5): u = 2 * 1, v = 2 * -1
    EXPECT_EQ(g.at(7, 5), AlphaOver(WithAlpha(Shade(c, 97), static_cast<int32_t>(0.5 * Alpha(c))), 0));
  }
  {  // m22 = 0 divides by 1: this matrix maps exactly like the identity.
    Matrix3 m;
    m.m[0] = 1, m.m[1] = 0, m.m[2] = 0, m.m[3] = 0, m.m[4] = 0, m.m[5] = 1, m.m[6] = 0, m.m[7] = -1, m.m[8] = 0;
    Guarded a(12, 12), b(12, 12);
    FillQuadTextured({6, 6, 0}, {3, 3}, {9, 3}, {9, 9}, {3, 9}, m, 6, 6, 1, 1, 0.5f, &sv, a.view());
    FillQuadTextured({6, 6, 0}, {3, 3}, {9, 3}, {9, 9}, {3, 9}, id, 6, 6, 1, 1, 0.5f, &sv, b.view());
    EXPECT_EQ(a.data, b.data);
  }
  {  // A scale that is not a positive finite number draws nothing (0 / 0 sizes included).
    Guarded g(12, 12);
    for (float s : {0.0f, -1.0f, kNaN, kInf})
      FillQuadTextured({6, 6, 0}, {3, 3}, {9, 3}, {9, 9}, {3, 9}, id, 6, 6, s, 1, 0.5f, &sv, g.view());
    DrawCubeTextured(0, {6, 6, 0}, id, {0, 0, 1}, 0, 6, 6, 1, &sv, g.view());
    EXPECT_EQ(g.Changed(0), 0);
  }
  EXPECT_EQ(TextureSampler(), &SampleBilinearClamp);
}

// ---------------------------------------------------------------------------------------
// Solids

TEST(Solids, ShadedCubeAndTetrahedron) {
  const Matrix3 id;
  const Vector3 light{0, 0, 1};
  {  // Straight on: the front face lit by 192, the back face skipped.
    Guarded g(12, 12);
    DrawCubeShaded(2, 5, 5, id, light, kColour, g.view());
    EXPECT_EQ(g.at(5, 5), AlphaOver(Lighten(kColour, 192), 0));
    EXPECT_EQ(g.at(4, 6), AlphaOver(Lighten(kColour, 192), 0));
    // The side faces, seen edge-on, are slivers in the plain colour along the outline.
    EXPECT_EQ(g.at(7, 5), AlphaOver(kColour, AlphaOver(Lighten(kColour, 192), 0)));
  }
  {  // All four faces; later faces cover earlier ones. g = -0.7071 darkens by 68,
     // g = 0.7071 lightens by 68.
    Guarded g(12, 12);
    DrawTetraShaded(4, 6, 6, id, light, kColour, g.view());
    const ARGB under = AlphaOver(Darken(kColour, 68), 0);
    EXPECT_EQ(g.at(5, 7), AlphaOver(Lighten(kColour, 68), under));  // faces 1 then 3
    EXPECT_EQ(g.at(7, 5), AlphaOver(Lighten(kColour, 68), AlphaOver(Darken(kColour, 68), 0)));  // 2 then 4
  }
  {  // Poly faces 0 and 1 and the square take the colour as it is.
    Guarded p0(12, 12), p1(12, 12), sq(12, 12);
    DrawPolyShaded(4, 6, 6, id, kColour, 0, p0.view());
    DrawPolyShaded(4, 6, 6, id, kColour, 1, p1.view());
    DrawSquareShaded(3, 6, 6, id, kColour, sq.view());
    EXPECT_EQ(p0.at(6, 8), AlphaOver(kColour, 0));  // near the edge y = +a
    EXPECT_EQ(p0.at(3, 3), 0u);                     // beside the apex at y = -a
    EXPECT_EQ(p1.at(3, 3), AlphaOver(kColour, 0));  // face 1 is the other way up
    EXPECT_EQ(p1.at(6, 3), AlphaOver(kColour, 0));
    EXPECT_EQ(p1.at(9, 9), 0u);
    EXPECT_EQ(sq.at(3, 3), AlphaOver(kColour, 0));
    EXPECT_EQ(sq.at(9, 9), AlphaOver(kColour, 0));
    EXPECT_EQ(sq.at(10, 6), 0u);
  }
}

TEST(Solids, TexturedFacesAndEdgeOn) {
  auto src = testkit::NoiseImage(12, 12, 11);
  const ImageView sv = MakeImageView(src->Row(11), src->strideBytes, 12, 12, 0);
  const ARGB c = src->Row(5)[5];
  const Matrix3 id;
  const Vector3 light{0, 0, 1};
  {  // The back face is painted too, after the front one, so it ends on top.
    Guarded g(12, 12);
    DrawCubeTextured(3, {5, 5, 0}, id, light, 3, 5, 5, 1, &sv, g.view());
    const ARGB front = AlphaOver(Shade(c, 194), 0);
    EXPECT_EQ(g.at(5, 5), AlphaOver(Shade(c, -194), front));
  }
  {  // The square textured straight on is the one-to-one copy, lit (shade 1.5) by 194.
    Guarded g(12, 12);
    DrawSquareTextured(3, {5, 5, 0}, id, light, 3, 5, 5, 1, &sv, g.view());
    EXPECT_EQ(g.at(5, 5), AlphaOver(Shade(c, 194), 0));
    EXPECT_EQ(g.at(3, 7), AlphaOver(Shade(src->Row(7)[3], 194), 0));
  }
  {  // Edge-on (n.z exactly 0): the textured square draws nothing, the shaded one a sliver.
    Matrix3 m;
    m.m[0] = 1, m.m[1] = 0, m.m[2] = 0, m.m[3] = 0, m.m[4] = 0, m.m[5] = 1, m.m[6] = 0, m.m[7] = -1, m.m[8] = 0;
    Guarded t(12, 12), s(12, 12);
    DrawSquareTextured(3, {5, 5, 0}, m, light, 3, 5, 5, 1, &sv, t.view());
    DrawPolyTextured(3, {5, 5, 0}, m, light, 3, 5, 5, 1, 0, &sv, t.view());
    EXPECT_EQ(t.Changed(0), 0);
    DrawSquareShaded(3, 5, 5, m, kColour, s.view());
    EXPECT_GT(s.Changed(0), 0);
  }
}

// ---------------------------------------------------------------------------------------
// Clipping: every renderer at every border, of every size, at non-finite places.

TEST(Clipping, NeverWritesOutsideTheView) {
  auto src = testkit::NoiseImage(9, 7, 3);
  const ImageView sv = MakeImageView(src->Row(6), src->strideBytes, 9, 7, 0);
  Matrix3 turned;
  EulerRotation(&turned, 30, 50, 70, 0);
  const Vector3 light{0, 0, 1};
  using Draw = std::function<void(float, float, float, const ImageView*)>;
  const Draw draws[] = {
      [](float s, float x, float y, const ImageView* o) { DrawPointTrailOver(x, y, x + s, y - s, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawPointTrailUnder(x, y, x - s, y + s, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawTrailAA(x, y, x + s, y + s * 0.5f, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawStar(s, x, y, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawDrop(s, x, y, kColour, o, x, y, 0); },
      [](float s, float x, float y, const ImageView* o) {
        if (std::fabs(s) < 1e4f) DrawDrop(s, x, y, kColour, o, x + 3, y - 2, 1);
      },
      [](float s, float x, float y, const ImageView* o) { DrawMotionPolygon(0.3f, {x, y}, {x - s, y + s}, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawShadedSphere(s, x, y, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawFadedSphere(s, x, y, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawShadedFadedSphere(s, x, y, kColour, o); },
      [](float s, float x, float y, const ImageView* o) { DrawBubble(s, x, y, kColour, o); },
      [&](float s, float x, float y, const ImageView* o) {
        for (int mode = 0; mode <= 6; ++mode) DrawLens(mode, s, x, y, &sv, o, 200, mode % 3, nullptr);
      },
      [](float s, float x, float y, const ImageView* o) { FillQuadAA({x - s, y}, {x, y - s}, {x + s, y}, {x, y + s}, kColour, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawCubeShaded(s, x, y, turned, light, kColour, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawTetraShaded(s, x, y, turned, light, kColour, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawPolyShaded(s, x, y, turned, kColour, 1, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawSquareShaded(s, x, y, turned, kColour, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawCubeTextured(s, {x, y, 0}, turned, light, 4, x, y, 0.8f, &sv, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawTetraTextured(s, {x, y, 0}, turned, light, 4, x, y, 1, &sv, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawPolyTextured(s, {x, y, 0}, turned, light, 4, x, y, 1, 0, &sv, o); },
      [&](float s, float x, float y, const ImageView* o) { DrawSquareTextured(s, {x, y, 0}, turned, light, s, x, y, 1, &sv, o); },
  };
  const float places[] = {-1e30f, -4, -0.5f, 0, 2.5f, 6, 8, 9.5f, 1e30f, kNaN, kInf, -kInf};
  const float sizes[] = {0, 0.5f, 3, 40, 1e6f, 1e30f, -2, kNaN, kInf};
  int drawnSomething = 0;
  for (size_t d = 0; d < std::size(draws); ++d)
    for (float x : places)
      for (float y : places)
        for (float s : sizes)
          for (int topDown = 0; topDown < 2; ++topDown) {
            Guarded g(8, 6, 0x40102030, topDown);
            draws[d](s, x, y, g.view());
            ASSERT_TRUE(g.MarginIntact()) << d << " " << x << " " << y << " " << s;
            drawnSomething += g.Changed(0x40102030) > 0;
          }
  EXPECT_GT(drawnSomething, 1000);
}

TEST(Clipping, BottomUpViewsDrawTheSamePicture) {
  Matrix3 turned;
  EulerRotation(&turned, 10, 20, 30, 0);
  Guarded a(10, 8, 0, 1), b(10, 8, 0, 0);
  for (Guarded* g : {&a, &b}) {
    DrawShadedSphere(3, 2, 2, kColour, g->view());
    DrawCubeShaded(2.5f, 7, 5, turned, {0, 0, 1}, 0xFF30C060, g->view());
    DrawTrailAA(0, 7, 9, 0.5f, 0xFF0000FF, g->view());
    DrawPointTrailOver(9, 7, 1, 3, 0xFFFFFFFF, g->view());
  }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(a.at(x, y), b.at(x, y)) << x << "," << y;
}
