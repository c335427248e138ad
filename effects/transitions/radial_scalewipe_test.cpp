// Radial Scalewipe against the steps written out plainly, on tiny hand-worked fixtures and
// through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "radial_scalewipe.h"
#include "transitions_reference.h"
#include "vorn_tags.h"

using namespace radial_scalewipe;

namespace {

using testkit::Pixels;

// Every pixel of every row through the steps, nothing skipped.
Pixels Reference(const RadialScalewipeParams& p, Pixels& in, int w, int h, int quality) {
  // A new Pixels starts at zero, and two results rest on that: the empty picture at amount 1 and
  // the output pixels that a smaller input does not reach.
  Pixels out(w, h);
  ImageView vi = in.view();
  // Thickness 0.2 gives hh = 1, which makes the outer squared radius twice the inner one. The
  // tests compare bit for bit, so the points where values are rounded to float matter as much as
  // the formulas.
  const float hh = static_cast<float>(p.rippleThickness * 5.0);
  const float cx = static_cast<float>(p.centerX * static_cast<double>(static_cast<float>(w)));
  const float cy = static_cast<float>(p.centerY * static_cast<double>(static_cast<float>(h)));
  // Both end positions return before the geometry. At one of them, depending on the mode, l is 0,
  // which would make inner 0 and inv a division by zero.
  if (p.amount == 1.0f) return out;
  // This copy is already the final result for normal pixels at or beyond outer and for reversed
  // pixels within inner; the loop below leaves those alone.
  for (int y = 0; y < h && y < in.height; ++y)
    for (int x = 0; x < w && x < in.width; ++x) out.at(x, y) = in.at(x, y);
  if (p.amount == 0.0f) return out;
  const double l = p.reverse ? 1.0 - p.amount : p.amount;
  // The largest squared distance from the centre to a corner of the output, so at l = 1 the circle
  // takes in the whole output even when the centre lies outside it.
  double d2 = 0;
  const double px[4] = {0, static_cast<double>(w), 0, static_cast<double>(w)};
  const double py[4] = {0, 0, static_cast<double>(h), static_cast<double>(h)};
  for (int i = 0; i < 4; ++i) {
    const double sum = static_cast<double>(static_cast<float>((px[i] - cx) * (px[i] - cx))) +
                       static_cast<double>(static_cast<float>((py[i] - cy) * (py[i] - cy)));
    if (sum > d2) d2 = sum;
  }
  const double dMax = FastSqrt(static_cast<float>(d2));
  const float R = static_cast<float>(dMax * l);
  // Squared radii spare a square root per pixel. Worked case: 8x6, centre (4, 3), l = 0.4 and
  // thickness 0.2 give dMax = 5, R = 2, inner = 4, outer = 8 and inv = 0.25.
  const float inner = static_cast<float>(dMax * l * R);
  const float outer = static_cast<float>(static_cast<double>(static_cast<float>(hh + 1.0)) * inner);
  // Scales Q - inner to 0..1 across the ring. Thickness 0 makes it infinite, but outer then equals
  // inner and no pixel gets as far as using it.
  const float inv = static_cast<float>(1.0 / (static_cast<double>(hh) * inner));
  float e, K;
  if (p.reverse) {
    // The fade runs from e out to outer. For R below 1.5 squaring would lose the sign of t, so it
    // is put back: R = 1 and hh = 1 give e = -0.5 and K = 2.5, and the whole ring fades.
    const double t = R - 1.5;
    e = static_cast<float>(t * t * (hh + 1.0));
    if (t < 0) e = -e;
    K = static_cast<float>(outer - static_cast<double>(e));
  } else {
    // The fade band runs from the hole's edge to 1.5 pixels beyond it. In the worked case e =
    // 12.25 and K = 8.25, so the band reaches past the ring's end at 8.
    e = static_cast<float>((R + 1.5) * (R + 1.5));
    K = static_cast<float>(static_cast<double>(e) - inner);
  }
  const Sampler sample = SelectSampler(quality != 2, 1);
  for (int y = 0; y < h; ++y) {
    const float dy = static_cast<float>(y - static_cast<double>(cy));
    float dx = -cx;
    // dx grows by repeated float additions, whose rounding can differ from computing x - cx afresh
    // for each pixel.
    for (int x = 0; x < w; ++x, dx = dx + 1.0f) {
      const double Q = static_cast<double>(static_cast<float>(static_cast<double>(dy) * dy)) + static_cast<double>(dx) * dx;
      // The inner edge is tested with the double Q, the outer edge and the fade with this rounded
      // value.
      const float Qf = static_cast<float>(Q);
      ARGB& o = out.at(x, y);
      if (!p.reverse) {
        if (Q <= inner) {
          o = 0;
        } else if (Qf < outer) {
          // s falls from 1 at the hole to 0 at outer, so k rises from 0 to 1: the hole's edge
          // shows the centre and the outer edge meets the untouched picture. In the worked case
          // offset (2, 1) has Q = 5, s = 0.75 and k = 0.4375, and samples row 3.4375, column
          // 4.875.
          const double s = 1.0 - (Qf - static_cast<double>(inner)) * inv;
          const float k = static_cast<float>(1.0 - s * s);
          ARGB v = sample(&vi, static_cast<float>(cy + static_cast<double>(dy) * k), static_cast<float>(cx + static_cast<double>(dx) * k));
          // Only the alpha byte is scaled, and truncated; the colour bytes stay as sampled. With e
          // = 12.25, K = 8.25 and Q = 5 the factor is 0.12, so alpha 255 becomes 30.
          if (Qf < e) v = (v & 0xFFFFFF) | (static_cast<ARGB>(static_cast<int>((v >> 24) * (1.0 - (e - static_cast<double>(Qf)) / K))) << 24);
          o = v;
        }
      } else {
        if (Q <= inner) continue;
        if (Qf >= outer) {
          o = 0;
          continue;
        }
        // Here s rises outwards, so k falls from 1 at inner, where the ring joins the kept disc,
        // to 0 at outer, where it shows the centre.
        const double s = (Qf - static_cast<double>(inner)) * inv;
        const float k = static_cast<float>(1.0 - s * s);
        ARGB v = sample(&vi, static_cast<float>(cy + static_cast<double>(dy) * k), static_cast<float>(cx + static_cast<double>(dx) * k));
        // The factor falls to 0 at outer. The worked case reversed (amount 0.6) has e = 0.5 and K
        // = 7.5, so Q = 5 keeps 0.4 of the alpha.
        if (Qf > e) v = (v & 0xFFFFFF) | (static_cast<ARGB>(static_cast<int>(((outer - static_cast<double>(Qf)) / K) * (v >> 24))) << 24);
        o = v;
      }
    }
  }
  return out;
}

// Each call uses a fresh effect, and the output starts as a visible fill, so a pixel that Render
// fails to write shows up in the comparison.
Pixels RenderEffect(const RadialScalewipeParams& p, Pixels& in, int w, int h, int quality, ARGB fill = 0x5A5A5A5A) {
  Pixels out(w, h, fill);
  RadialScalewipeEffect e;
  e.SetParams(&p);
  EXPECT_EQ(transitions_reference::RenderInto(e, in, out, quality), 1);
  return out;
}

RadialScalewipeParams Params(float amount, float cx, float cy, float thick, int reverse) {
  return RadialScalewipeParams{amount, cx, cy, thick, reverse};
}

}  // namespace

// Besides ordinary settings the cases cover centres off the picture, thickness 0 and amounts
// outside 0 to 1. At amount -0.3 R is negative, yet inner comes out positive because l enters it
// twice.
TEST(RadialScalewipe, EveryPixelMatchesTheStepsWrittenOut) {
  Pixels in = transitions_reference::Noise(37, 23, 5);
  const RadialScalewipeParams cases[] = {
      Params(0.3f, 0.5f, 0.5f, 0.2f, 0),    Params(0.3f, 0.5f, 0.5f, 0.2f, 1),   Params(0.5f, 0.5f, 0.5f, 0.2f, 0),
      Params(0.05f, 0.2f, 0.7f, 1.0f, 0),   Params(0.9f, 0.2f, 0.7f, 2.0f, 1),   Params(0.5f, -1.0f, 0.3f, 0.5f, 0),
      Params(0.5f, 1.7f, -0.4f, 0.5f, 1),   Params(0.62f, 0.31f, 0.77f, 0.0f, 0), Params(0.62f, 0.31f, 0.77f, 0.0f, 1),
      Params(0.01f, 0.5f, 0.5f, 0.05f, 1),  Params(0.99f, 0.5f, 0.5f, 0.05f, 0), Params(0.4f, 0.123f, 0.456f, 0.7f, 1),
      Params(-0.3f, 0.5f, 0.5f, 0.2f, 0),   Params(1.4f, 0.5f, 0.5f, 0.2f, 1),
  };
  for (const auto& p : cases)
    for (int quality : {0, 2}) {
      Pixels ref = Reference(p, in, in.width, in.height, quality);
      Pixels got = RenderEffect(p, in, in.width, in.height, quality);
      for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
          ASSERT_EQ(got.at(x, y), ref.at(x, y)) << "amount " << p.amount << " reverse " << p.reverse << " centre "
                                                << p.centerX << "," << p.centerY << " q" << quality << " at " << x << "," << y;
    }
}

TEST(RadialScalewipe, ObjectAndDefaults) {
  RadialScalewipeEffect e;
  EXPECT_STREQ(e.GetName(), "RadialScalewipeEffect");
  // Four floats and one int32_t, 4 bytes each.
  EXPECT_EQ(e.GetParamBlockSize(), 20);
  EXPECT_EQ(e.params.amount, 0.0f);
  EXPECT_EQ(e.params.centerX, 0.5f);
  EXPECT_EQ(e.params.centerY, 0.5f);
  EXPECT_EQ(e.params.rippleThickness, 0.2f);
  EXPECT_EQ(e.params.reverse, 0);
  // After the batch the views are gone: a render without new ones draws nothing.
  Pixels in(3, 3, 0xFF112233), out(3, 3, 0x99999999);
  EXPECT_EQ(transitions_reference::RenderInto(e, in, out, 2), 1);
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(e.EndRender(), 1);
  EXPECT_EQ(e.Render(), 0);
}

TEST(RadialScalewipe, FirstAndLastPositionsInBothModes) {
  Pixels in = transitions_reference::Noise(13, 9, 2);
  // The end positions must be exact in both modes, whatever the centre, ring or sampler.
  for (int reverse : {0, 1})
    for (int quality : {0, 2}) {
      Pixels first = RenderEffect(Params(0, 0.3f, 0.6f, 0.2f, reverse), in, 13, 9, quality);
      EXPECT_EQ(first.data, in.data);
      Pixels last = RenderEffect(Params(1, 0.3f, 0.6f, 0.2f, reverse), in, 13, 9, quality);
      EXPECT_EQ(last.data, std::vector<ARGB>(13 * 9, 0u));
    }
}

TEST(RadialScalewipe, HardEdgedCircleWithoutRing) {
  // 4x4, centre (2, 2): dMax = sqrt(8); amount 0.6 gives a squared radius of about 2.88, so
  // the hole holds the pixels at squared distance 0, 1 and 2: the 3x3 block at 1..3.
  Pixels in = transitions_reference::Noise(4, 4, 9);
  for (int quality : {0, 2}) {
    Pixels normal = RenderEffect(Params(0.6f, 0.5f, 0.5f, 0.0f, 0), in, 4, 4, quality);
    Pixels reverse = RenderEffect(Params(0.4f, 0.5f, 0.5f, 0.0f, 1), in, 4, 4, quality);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Offsets from the centre run from -2 to 1, so row 0 and column 0 have a squared distance
        // of at least 4, outside 2.88, while (1, 1) has 2.
        const bool hole = x >= 1 && y >= 1;
        EXPECT_EQ(normal.at(x, y), hole ? 0u : in.at(x, y)) << x << "," << y;
        // Reverse at 0.4 has the radius of normal at 0.6, inside out.
        EXPECT_EQ(reverse.at(x, y), hole ? in.at(x, y) : 0u) << x << "," << y;
      }
  }
}

// An amount whose squared radius is exactly 4 for a 4x4 picture centred at (2, 2): the
// pixels at distance 2 along the axes then lie on the edge.
static float AmountWithInnerFour(int reverse) {
  // Inner is 8 times l squared here, so l must be near 0.70711, which is amount 0.29289 in
  // reverse. The search starts just below and tries each float in turn, about 120,000 and 97,000
  // steps, well within the limit.
  float amount = reverse ? 0.29f : 0.70f;
  for (int i = 0; i < 400000; ++i, amount = std::nextafter(amount, 1.0f))
    if (RadialWipeSetup(Params(amount, 0.5f, 0.5f, 0.0f, reverse), 4, 4).inner == 4.0f) return amount;
  // No amount hits 4 exactly; the caller's ASSERT_GT stops the test on this value.
  return -1;
}

TEST(RadialScalewipe, PixelsExactlyOnTheRadius) {
  Pixels in = transitions_reference::Noise(4, 4, 1);
  const float a = AmountWithInnerFour(0), b = AmountWithInnerFour(1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  Pixels normal = RenderEffect(Params(a, 0.5f, 0.5f, 0.0f, 0), in, 4, 4, 2);
  Pixels reverse = RenderEffect(Params(b, 0.5f, 0.5f, 0.0f, 1), in, 4, 4, 2);
  EXPECT_EQ(normal.at(0, 2), 0u);  // (dx, dy) = (-2, 0): on the edge, transparent
  EXPECT_EQ(normal.at(2, 0), 0u);
  EXPECT_EQ(normal.at(0, 1), in.at(0, 1));  // squared distance 5: outside
  EXPECT_EQ(reverse.at(0, 2), in.at(0, 2));  // on the edge, kept
  EXPECT_EQ(reverse.at(2, 0), in.at(2, 0));
  EXPECT_EQ(reverse.at(0, 1), 0u);
}

TEST(RadialScalewipe, CentreOutsideThePicture) {
  // 8x8 with centerX -1: cx = -8, cy = 4; the farthest corners (8, 0) and (8, 8) give
  // dMax^2 = 272. Amount 0.52 makes a hole of squared radius 73.5: only column 0, rows 1..7.
  Pixels in = transitions_reference::Noise(8, 8, 4);
  Pixels half = RenderEffect(Params(0.52f, -1.0f, 0.5f, 0.0f, 0), in, 8, 8, 2);
  // Column 0 lies 8 from the centre: rows 1 and 7 give 64 + 9 = 73, inside, and row 0 gives 64 +
  // 16 = 80, outside. Column 1 already starts at 81.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(half.at(x, y), (x == 0 && y >= 1) ? 0u : in.at(x, y)) << x << "," << y;
  // At 0.99 every pixel centre lies inside the hole.
  Pixels nearly = RenderEffect(Params(0.99f, -1.0f, 0.5f, 0.0f, 0), in, 8, 8, 2);
  // The squared radius is now about 266.6, and the farthest pixel, (7, 0), is at 225 + 16 = 241.
  EXPECT_EQ(nearly.data, std::vector<ARGB>(64, 0u));
}

TEST(RadialScalewipe, RingFadesInFromTheHoleEdge) {
  // Normal mode on a flat opaque picture: inside the fade band the alpha rises from 0 at
  // the hole's edge; beyond the band the ring shows the picture at full alpha.
  Pixels in(41, 41, 0xFF336699);
  // On a flat picture the squeeze cannot change the colour, so only the fade shows.
  Pixels out = RenderEffect(Params(0.3f, 0.5f, 0.5f, 0.4f, 0), in, 41, 41, 0);
  const RadialWipeGeometry g = RadialWipeSetup(Params(0.3f, 0.5f, 0.5f, 0.4f, 0), 41, 41);
  // Starting at -1 lets the first pixel past the hole have alpha 0.
  int prevAlpha = -1, faded = 0;
  for (int x = 20; x < 41; ++x) {  // along the row through the centre, outwards
    const double dx = x - static_cast<double>(g.cx), q = dx * dx + (20 - g.cy) * (20 - g.cy);
    const ARGB p = out.at(x, 20);
    if (q <= g.inner) {
      EXPECT_EQ(p, 0u) << x;
      continue;
    }
    EXPECT_EQ(p & 0xFFFFFF, 0x336699u) << x;
    EXPECT_GE(Alpha(p), prevAlpha) << x;
    if (q < g.fadeE) {
      ++faded;
      // Centre 20.5 gives inner = 75.6 and e = 104.0. Column 30 has q = 90.5 and alpha 133; column
      // 31, at 110.5, is already past the band.
      const int expected = static_cast<int>(255 * (1.0 - (g.fadeE - static_cast<float>(q)) / g.fadeK));
      EXPECT_EQ(Alpha(p), expected) << x;
    } else {
      EXPECT_EQ(Alpha(p), 255) << x;
    }
    prevAlpha = Alpha(p);
  }
  // Without a pixel in the band the fade check above would pass without testing anything.
  EXPECT_GT(faded, 0);
}

TEST(RadialScalewipe, BadValuesStayInsideTheBuffers) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Pixels in = transitions_reference::Noise(9, 7, 3);
  // By the formulas in Reference, thickness 1e38 overflows hh to infinity, and amount 1e-30 in
  // normal mode underflows inner to 0. Centre 3e18 overflows the squared corner distance in float,
  // while 2e18 stays just below the limit.
  const RadialScalewipeParams cases[] = {
      Params(nan, 0.5f, 0.5f, 0.2f, 0),  Params(0.5f, nan, nan, 0.2f, 1),   Params(0.5f, 0.5f, 0.5f, nan, 0),
      Params(0.5f, 0.5f, 0.5f, inf, 1),  Params(inf, 0.5f, 0.5f, 0.2f, 0),  Params(0.5f, -inf, 0.5f, 0.2f, 1),
      Params(0.5f, 1e30f, -1e30f, 2, 0), Params(0.5f, 1e30f, -1e30f, 2, 1), Params(0.5f, 0.5f, 0.5f, 1e38f, 1),
      Params(1e-30f, 0.5f, 0.5f, 0.2f, 0), Params(1e-30f, 0.5f, 0.5f, 0.0f, 1),
      // Centres far outside the picture, and an amount past the end.
      Params(1.01f, 3e18f, 0.5f, 0.2f, 0),
      Params(0.5f, 2.0e18f, 0.5f, 0.2f, 0),
  };
  for (const auto& p : cases)
    for (int quality : {0, 2}) {
      // A pixel that is not written keeps its fill, and the two fills differ.
      Pixels a = RenderEffect(p, in, 9, 7, quality, 0x11111111), b = RenderEffect(p, in, 9, 7, quality, 0x22222222);
      EXPECT_EQ(a.data, b.data) << p.amount << " " << p.centerX << " " << p.rippleThickness;  // nothing left unwritten
    }
  // An empty output, and missing views.
  RadialScalewipeEffect e;
  RadialScalewipeParams p = Params(0.5f, 0.5f, 0.5f, 0.2f, 0);
  e.SetParams(&p);
  ImageView empty{}, vi = in.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &empty;
  e.SetImages(&info);
  // An output without pixels counts as success; a missing view returns 0.
  EXPECT_EQ(e.Render(), 1);
  info.output = nullptr;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 0);
}

TEST(RadialScalewipe, SmallerInputLeavesNothingStale) {
  Pixels in = transitions_reference::Noise(5, 4, 8);
  Pixels out = RenderEffect(Params(0.2f, 0.5f, 0.5f, 0.2f, 0), in, 8, 6, 2, 0x77777777);
  Pixels ref = Reference(Params(0.2f, 0.5f, 0.5f, 0.2f, 0), in, 8, 6, 2);
  EXPECT_EQ(out.data, ref.data);
  // This pixel is outside the ring (squared distance 13, outer about 2) and beyond the 5x4 input,
  // so the stale fill must have been cleared.
  EXPECT_EQ(out.at(7, 5), 0u);
}

TEST(RadialScalewipe, EndToEndThroughTheHost) {
  transitions_reference::ExpectRegistration("radial_scalewipe", 0x80055352u, "RadW", "Radial wipe", "Radial Scalewipe");
  auto op = testkit::NewOperator("radial_scalewipe");
  ASSERT_EQ(op->inputs.size(), 5u);  // the main input and four controls
  using transitions_reference::AsDouble;
  // The inputs follow the order of kRadialScalewipeControls, not its slot numbers, so reordering
  // that array shifts these indices.
  transitions_reference::ExpectControl(op.get(), 1, "Amount", 0x746E6DC1, kTypeNumber,
                          {{kTagControlKind, kControlSlider}, {kTagMin, 0}, {kTagMax, 1}, {kTagDefault, 0}});
  transitions_reference::ExpectControl(op.get(), 2, "Ripple Thickness", 0x326E6DC1, kTypeNumber,
                          {{kTagControlKind, kControlScrubber}, {kTagSoftMin, 0}, {kTagSoftMax, 2}, {kTagDefault, AsDouble(0.2f)},
                           {kTagMin, 0}});
  transitions_reference::ExpectControl(op.get(), 3, "Center Offset", 0x746E65C3, kTypePoint,
                          {{kTagControlKind, kControlPoint}, {kTagControlStyle, kStyleCrosshair}, {kTagMin, -2}, {kTagMax, 2},
                           {kTagDefaultX, 0.5}, {kTagDefaultY, 0.5}});
  transitions_reference::ExpectControl(op.get(), 4, "Reverse", 0x737665D2, kTypeNumber,
                          {{kTagControlKind, kControlCheckBox}, {kTagDefault, 0}, {kTagCheckBoxGroup, 1}});

  // A keyed wipe: amount 0 at frame 0 to 1 at frame 10, centre at (0.25, 0.75).
  Pixels inPixels = transitions_reference::Noise(21, 15, 12);
  // The same size and seed as inPixels, so the host and Reference work on the same picture.
  auto img = testkit::NoiseImage(21, 15, 12);
  Input* amount = testkit::FindControl(op.get(), "Amount");
  amount->values[0].SetKey(0, 0);
  amount->values[0].SetKey(10, 1);
  testkit::SetControl(op.get(), "Center Offset", 0.25, 0.75);
  auto first = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(first);
  EXPECT_TRUE(testkit::SameImage(*first, *img));
  auto last = vornhost::Render(op.get(), 10, false, img.get());
  ASSERT_TRUE(last);
  EXPECT_TRUE(transitions_reference::AllZero(*last));
  for (bool fast : {false, true}) {
    auto mid = vornhost::Render(op.get(), 4, fast, img.get());
    ASSERT_TRUE(mid);
    // Frame 4 lies between the keys at 0.4; fast renders match quality 0 and the others quality 2.
    Pixels ref = Reference(Params(0.4f, 0.25f, 0.75f, 0.2f, 0), inPixels, 21, 15, fast ? 0 : 2);
    EXPECT_EQ(transitions_reference::FromImage(*mid).data, ref.data) << fast;
  }
  testkit::SetControl(op.get(), "Reverse", 1);
  auto rev = vornhost::Render(op.get(), 3, false, img.get());
  EXPECT_EQ(transitions_reference::FromImage(*rev).data, Reference(Params(0.3f, 0.25f, 0.75f, 0.2f, 1), inPixels, 21, 15, 2).data);
}

TEST(RadialScalewipe, KeyedSequenceThroughVorn) {
  auto img = transitions_reference::OpaqueNoise(24, 16, 31);
  auto frames = transitions_reference::RenderSequence("radial_scalewipe", *img,
                                         "--key \"Amount@0=0\" --key \"Amount@4=1\" --set \"Center Offset=0.3,0.6\"", 4);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(testkit::SameImage(*frames[0], *img));  // not started: the picture
  EXPECT_TRUE(transitions_reference::AllZero(*frames[4]));         // finished: nothing left
  Pixels in = transitions_reference::FromImage(*img);
  // Frame 2 is halfway between the keys, and the thickness, not set above, is at its default of
  // 0.2.
  EXPECT_EQ(transitions_reference::FromImage(*frames[2]).data, Reference(Params(0.5f, 0.3f, 0.6f, 0.2f, 0), in, 24, 16, 2).data);
}
