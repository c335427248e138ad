// Rain and the wrapped space it shares with Snow and Bubbles: the wrap, one streak worked
// out pixel by pixel, whole renders, and the plug-in through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math_toolkit.h"
#include "overlay_field.h"
#include "overlays_reference.h"
#include "pixel_toolkit.h"
#include "rain.h"
#include "testkit.h"

using namespace rain;

namespace {

using overlays_reference::DarkNoise;

RainParams Defaults() {
  RainEffect e;
  return e.params;
}

std::vector<ARGB> Render(const RainParams& p, testkit::Pixels& src, int frame, int32_t* result = nullptr) {
  RainEffect e;
  testkit::Pixels out(src.width, src.height, 0x5A5A5A5A);
  ImageView vi = src.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  info.frame = frame;
  const int32_t r = e.SetupAndRender(&info, &p);
  if (result) *result = r;
  else EXPECT_EQ(r, 1);
  return out.data;
}

int Changed(const std::vector<ARGB>& a, const std::vector<ARGB>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace

TEST(OverlayField, WrapCoordinate) {
  using overlay::WrapCoordinate;
  struct Case {
    float v, m, expected;
  } cases[] = {
      {5, 4, 1}, {-1, 4, 3}, {-4, 4, 0}, {8, 4, 0}, {-0.5f, 4, 3.5f}, {3, 0, 0}, {-7, 0, 0}, {399.5f, 400, 399.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapCoordinate(c.v, c.m), c.expected) << c.v << " " << c.m;
  // The remainder without the integer quotient matches v - m * trunc(v / m) wherever that
  // quotient fits an integer ...
  for (float m : {4.0f, 400.0f, 7680.0f})
    for (double v = -3e6; v < 3e6; v += 977.31) {
      const float fv = static_cast<float>(v);
      float plain = static_cast<float>(fv - static_cast<double>(m) * static_cast<int64_t>(fv / static_cast<double>(m)));
      if (plain < 0) plain = static_cast<float>(static_cast<double>(plain) + m);
      ASSERT_EQ(WrapCoordinate(fv, m), plain) << fv << " " << m;
    }
  // ... and stays in range where it does not.
  for (float v : {3e15f, -7.7e22f, 3.4e38f, -3.4e38f}) {
    const float r = WrapCoordinate(v, 400);
    EXPECT_GE(r, 0) << v;
    EXPECT_LT(r, 400) << v;
  }
  EXPECT_TRUE(std::isnan(WrapCoordinate(std::numeric_limits<float>::infinity(), 400)));
  EXPECT_TRUE(std::isnan(WrapCoordinate(std::nanf(""), 400)));
}

TEST(OverlayField, DropCountIsTheLoopsPassesBounded) {
  using overlay::DropCount;
  EXPECT_EQ(DropCount(0), 0);
  EXPECT_EQ(DropCount(-3), 0);
  EXPECT_EQ(DropCount(std::nanf("")), 0);
  EXPECT_EQ(DropCount(0.3f), 1);
  EXPECT_EQ(DropCount(1250), 1250);
  EXPECT_EQ(DropCount(1250.5f), 1251);
  EXPECT_EQ(DropCount(10000), 10000);
  EXPECT_EQ(DropCount(1e30f), overlay::kMaxDrops);
  EXPECT_EQ(DropCount(std::numeric_limits<float>::infinity()), overlay::kMaxDrops);
}

TEST(Rain, StreakWorkedPixels) {
  // A vertical streak from (5, 8) up to (5, 2), half-width 2, peak alpha 255: distance 0.5
  // from the line gives f = 1/2; a row beyond either end by 1 multiplies by 1/2 again.
  const ARGB m = 0x80102030, rgb = 0x00DCDCFF;
  for (bool front : {true, false}) {
    testkit::Pixels out(11, 11, m);
    out.at(5, 5) = 0;  // never drawn on
    ImageView vo = out.view();
    DrawStreak(&vo, 11, 11, rgb, 255, 2.0f, 5, 8, 5, 2, front);
    auto expect = [&](int x, int y, int alpha) {
      const ARGB c = rgb | (static_cast<ARGB>(alpha) << 24);
      EXPECT_EQ(out.at(x, y), front ? AlphaOver(c, m) : AlphaOver(m, c)) << x << "," << y << " " << front;
    };
    for (int y = 2; y <= 8; ++y) {
      if (y != 5) expect(5, y, 255);
      expect(4, y, 127);
      expect(6, y, 127);
      EXPECT_EQ(out.at(3, y), m);
      EXPECT_EQ(out.at(7, y), m);
    }
    EXPECT_EQ(out.at(5, 5), 0u);
    expect(5, 9, 127);
    expect(4, 9, 63);
    expect(5, 1, 127);
    expect(6, 1, 63);
    EXPECT_EQ(out.at(5, 0), m);
    EXPECT_EQ(out.at(5, 10), m);
  }
}

// The streak's steps over its whole box, every pixel tested: the form DrawStreak narrows
// row by row.
void PlainStreak(testkit::Pixels& out, ARGB rgb, int alpha, float a, float x1, float y1, float x2, float y2,
                 bool front) {
  const int w = out.width, h = out.height;
  a = std::max(a, 1.0f);
  const int ext = TruncToInt(a + 1.0);
  const double dx = static_cast<double>(x1) - x2, dy = static_cast<double>(y1) - y2;
  const float len = static_cast<float>(FastSqrt(static_cast<float>(dx * dx + dy * dy)));
  if (len == 0) return;
  const float u = static_cast<float>(dx / (static_cast<double>(len) * a));
  const float v = static_cast<float>(-dy / (static_cast<double>(len) * a));
  const float q0 = static_cast<float>(-(static_cast<double>(u) * y1 + static_cast<double>(v) * x1));
  auto clamp = [](int x, int hi) { return x < 0 ? 0 : (x > hi ? hi : x); };
  const int c0 = clamp(TruncToInt(static_cast<double>(std::min(x1, x2)) - ext), w - 1);
  const int c1 = clamp(TruncToInt(static_cast<double>(std::max(x1, x2)) + ext), w - 1);
  const int r0 = clamp(TruncToInt(static_cast<double>(std::min(y1, y2)) - ext), h - 1);
  const int r1 = clamp(TruncToInt(static_cast<double>(std::max(y1, y2)) + ext), h - 1);
  const int y1i = TruncToInt(y1), y2i = TruncToInt(y2);
  for (int row = r0; row < r1; ++row) {
    const float f1 = static_cast<float>(1.0 - (static_cast<double>(row) - y1i) / a);
    const float f2 = static_cast<float>(1.0 - (static_cast<double>(y2i) - row) / a);
    for (int col = c0; col < c1; ++col) {
      ARGB& m = out.at(col, row);
      if (Alpha(m) == 0) continue;
      const float d = static_cast<float>(static_cast<double>(v) * col + static_cast<double>(u) * row + q0);
      if (!(std::fabs(d) < 1.0f)) continue;
      float f = static_cast<float>(1.0 - std::fabs(d));
      if (row > y1i) {
        f = static_cast<float>(static_cast<double>(f) * f1);
        if (!(f > 0)) continue;
      }
      if (row < y2i) f = static_cast<float>(static_cast<double>(f) * f2);
      if (!(f > 0)) continue;
      const ARGB c = rgb | (static_cast<ARGB>(TruncToInt(alpha * static_cast<double>(f)) & 0xFF) << 24);
      m = front ? AlphaOver(c, m) : AlphaOver(m, c);
    }
  }
}

TEST(Rain, StreakRowNarrowingMatchesTheWholeBox) {
  // Random streaks, with steep, flat, exactly vertical and horizontal ones, and ends far off
  // the picture, over a partly transparent noise picture.
  auto img = testkit::NoiseImage(64, 48, 31);
  testkit::Pixels base(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) base.at(x, y) = (x * 7 + y * 3) % 11 == 0 ? 0 : img->Row(y)[x];
  uint32_t seed = 12345;
  auto rnd = [&](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (int n = 0; n < 4000; ++n) {
    const float span = n % 5 == 0 ? 1e7f : 100.0f;
    float x1 = rnd(-span, span), y1 = rnd(-span, span), x2 = rnd(-span, span), y2 = rnd(-span, span);
    switch (n % 7) {
      case 1: x2 = x1; break;                                 // vertical
      case 2: y2 = y1; break;                                 // horizontal
      case 3: y2 = y1 + rnd(-1e-3f, 1e-3f); break;            // nearly horizontal
      case 4: x2 = x1 + rnd(-1e-3f, 1e-3f); break;            // nearly vertical
      default: break;
    }
    const float a = n % 3 == 0 ? rnd(0.1f, 3) : rnd(1, 40);
    const bool front = n % 2 == 0;
    testkit::Pixels fast = base, plain = base;
    ImageView vf = fast.view();
    DrawStreak(&vf, 64, 48, 0x00DCDCFF, 200, a, x1, y1, x2, y2, front);
    PlainStreak(plain, 0x00DCDCFF, 200, a, x1, y1, x2, y2, front);
    ASSERT_EQ(fast.data, plain.data) << n << ": " << x1 << "," << y1 << " " << x2 << "," << y2 << " a " << a;
  }
}

TEST(Rain, StreakBoxStopsShortOfTheLastColumnAndRow) {
  // The box's upper bounds are exclusive and clamped to W - 1 and H - 1, so the last
  // column and the last row take no rain even where the streak crosses them.
  const ARGB m = 0xFF000000;
  testkit::Pixels down(11, 11, m), across(11, 11, m);
  ImageView vd = down.view(), va = across.view();
  DrawStreak(&vd, 11, 11, 0x00FFFFFF, 255, 1.0f, 5, 14, 5, 4, true);
  DrawStreak(&va, 11, 11, 0x00FFFFFF, 255, 1.0f, 14, 5, 4, 5, true);
  EXPECT_NE(down.at(5, 9), m);
  EXPECT_EQ(down.at(5, 10), m);
  EXPECT_NE(across.at(9, 5), m);
  EXPECT_EQ(across.at(10, 5), m);
}

TEST(Rain, StreakWhoseEndsWrappedApartDrawsNothingBetweenThem) {
  // Head wrapped to the top (y -3), tail left at the bottom (y 14): every row lies beyond
  // both ends. The product of the two negative fades would be a large positive factor whose
  // alpha's low byte lands on the picture; beyond the first fade the pixel is skipped.
  const ARGB m = 0xFF204060;
  testkit::Pixels out(11, 11, m);
  ImageView vo = out.view();
  DrawStreak(&vo, 11, 11, 0x00DCDCFF, 63, 1.0f, 5, -3, 5, 14, true);
  EXPECT_EQ(out.data, std::vector<ARGB>(121, m));
  // Ends within the fade of each other still draw as before.
  testkit::Pixels near(11, 11, m);
  ImageView vn = near.view();
  DrawStreak(&vn, 11, 11, 0x00DCDCFF, 255, 2.0f, 5, 3, 5, 4, true);
  EXPECT_EQ(near.at(5, 3), AlphaOver(0x7FDCDCFF, m));
  EXPECT_EQ(near.at(5, 4), AlphaOver(0x7FDCDCFF, m));
}

TEST(Rain, WholeRenders) {
  auto src = DarkNoise(48, 36, 4);
  RainParams p = Defaults();
  p.depth = 1;
  const auto rain = Render(p, src, 12);
  EXPECT_GT(Changed(rain, src.data), 20);
  EXPECT_EQ(Render(p, src, 12), rain);  // reseeded at every render

  // Nothing to draw: the source comes back.
  for (auto change : std::vector<std::function<void(RainParams&)>>{
           [](RainParams& q) { q.amount = 0; }, [](RainParams& q) { q.opacity = 0; },
           [](RainParams& q) { q.opacity = -0.5f; },  // a negative alpha would show as its low byte
           [](RainParams& q) { q.speed = 0; },        // streaks of length 0
       }) {
    RainParams q = p;
    change(q);
    EXPECT_EQ(Render(q, src, 12), src.data);
  }
  // Opacity above 1 counts as 1.
  RainParams q = p;
  q.opacity = 1;
  const auto full = Render(q, src, 12);
  q.opacity = 7;
  EXPECT_EQ(Render(q, src, 12), full);

  // Depth places the picture among the drops: behind an opaque picture whose channels are
  // all below the rain colour nothing shows; more shows the nearer the picture stands.
  q = p;
  q.depth = 0;
  EXPECT_EQ(Render(q, src, 12), src.data);
  q.depth = 0.5f;
  const int half = Changed(Render(q, src, 12), src.data);
  EXPECT_GT(half, 0);
  EXPECT_LT(half, Changed(rain, src.data));

  // A transparent picture stays transparent.
  testkit::Pixels clear(48, 36, 0x00FFFFFF);
  EXPECT_EQ(Render(p, clear, 12), clear.data);
}

TEST(Rain, BehindAWhitePictureADropStillTakesOneLevel) {
  // At depth 0 every drop is behind the picture, so an opaque picture might be expected to
  // show no rain. The picture goes over the drop with AlphaOver, whose weight for an opaque
  // source is 255/256: a channel above the rain colour's (255 over 220) comes out one lower.
  testkit::Pixels white(48, 36, 0xFFFFFFFF);
  RainParams p = Defaults();
  p.depth = 0;
  const auto out = Render(p, white, 12);
  int oneLevel = 0;
  for (ARGB v : out) {
    ASSERT_EQ(Alpha(v), 255);
    ASSERT_EQ(Blue(v), 255);
    ASSERT_LE(Red(v), 255);
    ASSERT_GE(Red(v), 220);
    ASSERT_EQ(Red(v), Green(v));
    oneLevel += v == 0xFFFEFEFF;
  }
  EXPECT_GT(oneLevel, 0);
  EXPECT_EQ(AlphaOver(0xFFFFFFFF, 0x3FDCDCFF), 0xFFFEFEFFu);
}

TEST(Rain, DropsFallAndNegativeSpeedRises) {
  // The vertical shift that best lays the rain of frame 5 onto that of frame 7 is downward,
  // and upward at negative speed.
  auto src = DarkNoise(64, 64, 6);
  auto shift = [&](const std::vector<ARGB>& a, const std::vector<ARGB>& b) {
    return overlays_reference::VerticalShift(src, a, b);
  };
  RainParams p = Defaults();
  p.depth = 1;
  p.angle = 0;
  p.amount = 0.02f;
  p.opacity = 1;
  p.speed = 0.1f;
  EXPECT_GT(shift(Render(p, src, 5), Render(p, src, 7)), 0);
  p.speed = -0.1f;
  EXPECT_LT(shift(Render(p, src, 5), Render(p, src, 7)), 0);
}

TEST(Rain, MissingViews) {
  RainEffect e;
  testkit::Pixels out(4, 4, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  // Without a source the output is cleared, never left as it came with rain over it.
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data, std::vector<ARGB>(16, 0u));
  // A source smaller than the output: the rest of the output is cleared.
  testkit::Pixels small(2, 2, 0xFF112233), big(4, 3, 0x77777777);
  ImageView vs = small.view(), vb = big.view();
  info.input = &vs;
  info.output = &vb;
  e.params.amount = 0;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 1);
  EXPECT_EQ(big.at(1, 1), 0xFF112233u);
  EXPECT_EQ(big.at(2, 1), 0u);
  EXPECT_EQ(big.at(0, 2), 0u);
}

TEST(Rain, ExtremeSettingsFinish) {
  auto src = DarkNoise(12, 9, 3);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  float RainParams::*const fields[] = {&RainParams::size, &RainParams::speed, &RainParams::angle,
                                       &RainParams::opacity, &RainParams::depth};
  for (auto field : fields)
    for (float v : {nan, inf, -inf, 1e30f, -1e30f})
      for (int frame : {0, 1000000, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        RainParams p = Defaults();
        p.amount = 2;
        p.*field = v;
        p.red = 0x7FFFFFFF;
        p.green = -1;
        Render(p, src, frame);
      }
  // A runaway amount is bounded per frame, also when every streak covers the picture.
  for (float size : {1.0f, 1e30f}) {
    RainParams p = Defaults();
    p.amount = 1e30f;
    p.size = size;
    testkit::Pixels tiny(3, 2, 0xFF000000);
    Render(p, tiny, 4);
  }
}

TEST(Rain, StopsWhenTheHostAsks) {
  RainParams p = Defaults();
  p.depth = 1;
  overlays_reference::ExpectStopsWhenAsked<RainEffect>(p, DarkNoise(48, 36, 14), 12);
}

TEST(Rain, EndToEndThroughTheHost) {
  overlays_reference::ExpectRegistration("rain", 0x80056152, "Rain", "Rain", "Rain");
  auto op = testkit::NewOperator("rain");
  ASSERT_EQ(op->inputs.size(), 10u);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  using overlays_reference::ExpectInput;
  using overlays_reference::SliderTags;
  auto in = [&](size_t i) { return op->inputs[i].get(); };
  ExpectInput(in(1), "Amount", 0x746E6DC1, kTypeNumber, SliderTags(0, 2, 0.25f));
  ExpectInput(in(2), "Size", 0x657A69D3, kTypeNumber, SliderTags(0, 2, 0.5f));
  ExpectInput(in(3), "Speed", 0x646570D3, kTypeNumber, SliderTags(0, 1, 0.45f));
  ExpectInput(in(4), "Angle", 0x6C676EC1, kTypeNumber, SliderTags(-2, 2, 0.6f));
  ExpectInput(in(5), "Opacity", 0x646E6CC2, kTypeNumber, SliderTags(0, 1, 0.25f));
  ExpectInput(in(6), "Depth", 0x687465C4, kTypeNumber, SliderTags(0, 1, 0.5f));
  overlays_reference::ExpectColorTriple(op.get(), 7, "Rain Color", 0x726C6FC3, 220, 220, 255);

  const RainParams d = Defaults();
  EXPECT_EQ(d.amount, 0.25f);
  EXPECT_EQ(d.size, 0.5f);
  EXPECT_EQ(d.speed, 0.45f);
  EXPECT_EQ(d.angle, 0.6f);
  EXPECT_EQ(d.opacity, 0.25f);
  EXPECT_EQ(d.depth, 0.5f);
  EXPECT_EQ(d.red, 220);
  EXPECT_EQ(d.green, 220);
  EXPECT_EQ(d.blue, 255);

  // The controls reach the block: the host's picture is the effect's for the same values
  // (the colour read back from 0.5 is trunc(127.5) = 127).
  auto img = testkit::NoiseImage(40, 30, 12);
  testkit::Pixels src(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) src.at(x, y) = img->Row(y)[x];
  testkit::SetControl(op.get(), "Amount", 0.5);
  testkit::SetControl(op.get(), "Opacity", 0.8);
  testkit::SetControl(op.get(), "Depth", 0.75);
  testkit::SetControl(op.get(), "Angle", -0.5);
  op->inputs[7]->values[0].constant = 0.5;
  RainParams p = d;
  p.amount = 0.5f;
  p.opacity = 0.8f;
  p.depth = 0.75f;
  p.angle = -0.5f;
  p.red = 127;
  const auto expected = Render(p, src, 9);
  ASSERT_GT(Changed(expected, src.data), 0);
  auto out = vornhost::Render(op.get(), 9.75, false, img.get());
  ASSERT_TRUE(out);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(out->Row(y)[x], expected[y * 40 + x]) << x << "," << y;
  testkit::SetControl(op.get(), "Amount", 0);
  out = vornhost::Render(op.get(), 9, true, img.get());
  EXPECT_TRUE(testkit::SameImage(*out, *img));
}

TEST(Rain, AnyRenderOrderGivesTheSameFrames) {
  auto img = testkit::NoiseImage(40, 30, 22);
  overlays_reference::ExpectOrderIndependent(
      "rain", [](Operator* op) { testkit::SetControl(op, "Opacity", 0.9); }, img.get());
}
