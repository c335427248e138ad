// Bubbles: the random table, where bubbles land, how one bubble refracts and shades, whole
// renders, and the plug-in through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bubbles.h"
#include "math_toolkit.h"
#include "overlays_reference.h"
#include "pixel_toolkit.h"
#include "stop_check.h"
#include "testkit.h"

using namespace bubbles;

namespace {

ARGB WithAlpha(ARGB p, int a) { return (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24); }

// An opaque noise picture.
testkit::Pixels OpaqueNoise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = img->Row(y)[x] | 0xFF000000u;
  return p;
}

BubblesParams Defaults() {
  BubblesEffect e;
  return e.params;
}

std::vector<ARGB> Render(BubblesEffect& e, testkit::Pixels& src, int frame, int quality = 2) {
  testkit::Pixels out(src.width, src.height, 0x5A5A5A5A);
  ImageView vi = src.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  info.frame = frame;
  info.time = static_cast<float>(frame);
  e.quality = quality;
  EXPECT_EQ(e.SetupAndRender(&info, &e.params), 1);
  e.EndRender();
  return out.data;
}

std::vector<ARGB> Render(const BubblesParams& p, testkit::Pixels& src, int frame, int quality = 2) {
  BubblesEffect e;
  e.params = p;
  return Render(e, src, frame, quality);
}

}  // namespace

TEST(Bubbles, RandomTableIsTheSignedDrawsAfterSeed14612) {
  std::vector<float> table(BubblesEffect::kTableSize);
  FillBubblesTable(table.data(), BubblesEffect::kTableSize);
  EXPECT_EQ(table[0], -14768.0f / 16384.0f);  // first step 0xC650EC7E
  FrameRandomSeed(14612);
  for (int k = 0; k < BubblesEffect::kTableSize; ++k) {
    const int32_t draw = static_cast<int32_t>(FrameRandomStep()) >> 16;
    ASSERT_EQ(table[k], draw / 16384.0f) << k;
    ASSERT_TRUE(table[k] >= -2.0f && table[k] < 2.0f);
  }
  // Bubble 1498 (the last at amount 2) reads entries 1498 .. 1502: all within the table.
  auto count = [](float amount) {
    BubblesParams p = Defaults();
    p.amount = amount;
    return BubblesFrameValues(p, 10, 10, 0).count;
  };
  EXPECT_EQ(count(2.0f), 1499);
  EXPECT_EQ(count(0.2f), 200);
  EXPECT_EQ(count(1e30f), 1499);
  EXPECT_EQ(count(std::nanf("")), 0);
}

TEST(Bubbles, TableLivesForOneBatch) {
  BubblesEffect e;
  EXPECT_STREQ(e.GetName(), "BubblesEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 36);
  EXPECT_EQ(e.table.data(), nullptr);
  e.SetParams(&e.params);
  ASSERT_NE(e.table.data(), nullptr);
  float* held = e.table.data();
  std::vector<float> first(held, held + BubblesEffect::kTableSize);
  FrameRandomSeed(99);  // other users of the generator between frames change nothing
  e.SetParams(&e.params);
  EXPECT_EQ(e.table.data(), held);
  EXPECT_EQ(e.EndRender(), 1);
  EXPECT_EQ(e.table.data(), nullptr);
  e.SetParams(&e.params);
  ASSERT_NE(e.table.data(), nullptr);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), e.table.data()));

  // A frame inside a batch and the same frame on its own are the same picture.
  auto src = OpaqueNoise(40, 30, 5);
  BubblesEffect batch;
  batch.params.amount = 0.5f;
  batch.quality = 2;
  testkit::Pixels out(40, 30);
  ImageView vi = src.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  for (int f : {9, 3, 7}) {
    info.frame = f;
    ASSERT_EQ(batch.SetupAndRender(&info, &batch.params), 1);
    EXPECT_EQ(out.data, Render(batch.params, src, f)) << f;
  }
  batch.EndRender();
}

TEST(Bubbles, Placement) {
  BubblesFrame f;
  f.width = 100;
  f.height = 50;
  f.radiusScale = 8;
  BubblePlace b;
  // depth 400, perspective 1/2, no wobble, no rise: x = 250, y = 50.
  const float still[5] = {0, 0, -1, 0.5f, 0};
  ASSERT_TRUE(PlaceBubble(f, still, &b));
  EXPECT_EQ(b.sx, 75.0f);
  EXPECT_EQ(b.sy, 0.0f);
  EXPECT_EQ(b.r, 4.0f);
  // Rise 1000: x = 200 + 1000 * 0.05479452, y = -900 wraps to 100.
  f.rise = 1000;
  const float rising[5] = {0, 1, 0, 0, 0};
  ASSERT_TRUE(PlaceBubble(f, rising, &b));
  EXPECT_EQ(b.sx, static_cast<float>((static_cast<float>(200 + 1000 * 0.05479452) - 200.0) * 0.5 + 50));
  EXPECT_EQ(b.sy, 25.0f);
  // Too near the viewer: depth below 10 only for very narrow pictures.
  BubblesFrame narrow;
  narrow.width = 2;
  narrow.height = 2;
  const float nearT[5] = {0.9f, 0, 0, 0, 0}, farT[5] = {1.5f, 0, 0, 0, 0};
  EXPECT_FALSE(PlaceBubble(narrow, nearT, &b));
  EXPECT_TRUE(PlaceBubble(narrow, farT, &b));
}

TEST(Bubbles, LateFramesAndHugeSettingsStayInTheWrappedSpace) {
  // A rise or wobble far beyond what a quotient of 32-bit integers holds still wraps into
  // 0 .. 4W, so the bubble lands within 2W p of the centre; infinities skip the bubble.
  BubblesFrame f;
  f.width = 100;
  f.height = 50;
  f.radiusScale = 8;
  const float t[5] = {0, 1.5f, -0.7f, 0.3f, 0.9f};
  for (float rise : {1e12f, -3e15f, 1e30f, -3e37f}) {
    f.rise = rise;
    f.wobble = rise;
    f.phaseBase = rise;
    BubblePlace b;
    ASSERT_TRUE(PlaceBubble(f, t, &b)) << rise;
    EXPECT_GE(b.sx, 50 - 2 * 100 * 0.5f) << rise;
    EXPECT_LE(b.sx, 50 + 2 * 100 * 0.5f) << rise;
    EXPECT_GE(b.sy, 25 - 2 * 50 * 0.5f) << rise;
    EXPECT_LE(b.sy, 25 + 2 * 50 * 0.5f) << rise;
  }
  const float inf = std::numeric_limits<float>::infinity();
  BubblePlace b;
  f.rise = inf;
  EXPECT_FALSE(PlaceBubble(f, t, &b));
  f.rise = 0;
  f.wobble = std::nanf("");
  EXPECT_FALSE(PlaceBubble(f, t, &b));
  f.wobble = 0;
  f.radiusScale = inf;
  EXPECT_FALSE(PlaceBubble(f, t, &b));
}

TEST(Bubbles, RefractionWorkedPixels) {
  // Nearest sampling, opaque source, no shading: each bubble pixel is the source pixel at
  // the refracted, folded point, with the soft-edge alpha over what was there.
  auto src = OpaqueNoise(11, 11, 17);
  ImageView vi = src.view();
  struct Px {
    int x, y;     // output pixel
    int sx, sy;   // source pixel expected there
    int alpha;    // 255, or the soft edge trunc((R2 - d2) * 255 / (R2 - inner)), inner = (4 - 1.4)^2
  };
  struct Case {
    int reflection;
    float cx, cy;
    std::vector<Px> px;
    std::vector<std::pair<int, int>> untouched;
  } cases[] = {
      // Inverse: the centre shows itself; at d2 = 9 the point at 9/16 of the distance opposite.
      {1, 5, 5, {{5, 5, 5, 5, 255}, {8, 5, 3, 5, 193}, {5, 2, 5, 6, 193}, {6, 5, 4, 5, 255}}, {{9, 5}, {1, 5}, {5, 9}}},
      // World: centre and rim mirrored at the same distance, mid-radius at twice the distance.
      {2, 5, 5, {{5, 5, 5, 5, 255}, {3, 3, 9, 9, 220}, {7, 5, 2, 5, 255}}, {{9, 5}}},
      // Folded back from the edges: -3 becomes 3; 11.6875 becomes 8.3125.
      {2, 0, 0, {{2, 0, 3, 0, 255}, {0, 2, 0, 3, 255}}, {}},
      {1, 10, 10, {{10, 7, 10, 8, 193}}, {}},
      // Centred off the picture: only the part inside is drawn.
      {1, -3, 5, {{0, 5, 4, 5, 193}}, {{1, 5}}},
  };
  for (const Case& c : cases) {
    testkit::Pixels out = src;
    ImageView vo = out.view();
    const BubbleLook look{11, 11, 0.0f, 1, c.reflection, SampleNearestClamp};
    DrawBubble(&vi, &vo, look, c.cx, c.cy, 4.0f);
    for (const Px& p : c.px)
      EXPECT_EQ(out.at(p.x, p.y), AlphaOver(WithAlpha(src.at(p.sx, p.sy), p.alpha), src.at(p.x, p.y)))
          << c.reflection << " at " << p.x << "," << p.y;
    for (auto [x, y] : c.untouched) EXPECT_EQ(out.at(x, y), src.at(x, y)) << x << "," << y;
  }
}

TEST(Bubbles, ShadingWorkedPixels) {
  // A grey source, nothing under the bubble; radius 8 about (8, 8), so the pixels at
  // distances 0, 1 and 5 have q = 0, 1/64 and 25/64 and no soft edge.
  testkit::Pixels src(17, 17, 0xFF808080);
  ImageView vi = src.view();
  const ARGB g = 0xFF808080;
  struct Case {
    int shading;
    float s;
    ARGB centre, q1, q2;  // the bubble's colour K at the three pixels
  } cases[] = {
      {1, 0.7f, g, g, g},
      {7, 0.7f, g, g, g},  // an unknown item shades nothing
      {2, 0.5f, g, g, 0xFF979797},           // Shade(K, 1) is K; Shade(K, 49) lightens
      {2, -1.0f, g, 0xFF7E7E7E, 0xFF4E4E4E}, // Darken 3 and 99; the centre never changes
      {3, 0.0f, g, g, g},
      {3, -1.0f, g, WithAlpha(g, 251), WithAlpha(g, 155)},  // fades out towards the rim
      {3, 0.5f, WithAlpha(g, 0), WithAlpha(g, 1), WithAlpha(g, 49)},  // the centre transparent
      {3, 1.0f, WithAlpha(g, 0), WithAlpha(g, 0), WithAlpha(g, 0)},  // the bubble vanishes
      // Beyond the slider's range the fade would go below 0: the bubble stays transparent.
      {3, 2.0f, WithAlpha(g, 0), WithAlpha(g, 0), WithAlpha(g, 0)},
      {3, -3.0f, g, WithAlpha(g, 243), WithAlpha(g, 0)},
  };
  for (const Case& c : cases) {
    testkit::Pixels out(17, 17, 0);
    ImageView vo = out.view();
    DrawBubble(&vi, &vo, {17, 17, c.s, c.shading, 1, SampleNearestClamp}, 8, 8, 8);
    EXPECT_EQ(out.at(8, 8), AlphaOver(c.centre, 0)) << c.shading << " " << c.s;
    EXPECT_EQ(out.at(9, 8), AlphaOver(c.q1, 0)) << c.shading << " " << c.s;
    EXPECT_EQ(out.at(13, 8), AlphaOver(c.q2, 0)) << c.shading << " " << c.s;
  }
}

TEST(Bubbles, WholeRenders) {
  auto src = OpaqueNoise(40, 30, 9);
  BubblesParams p = Defaults();
  p.amount = 0;
  EXPECT_EQ(Render(p, src, 5), src.data);
  p.composite = 0;
  EXPECT_EQ(Render(p, src, 5), std::vector<ARGB>(40 * 30, 0));

  // Still field: no rise at t = 0 or at speed 0.
  p = Defaults();
  p.amount = 0.5f;
  const auto still = Render(p, src, 0);
  EXPECT_NE(still, src.data);
  p.speed = 0;
  EXPECT_EQ(Render(p, src, 23), still);
  p.speed = 0.5f;
  EXPECT_NE(Render(p, src, 23), still);

  // Composite off: bubbles over transparent black, nothing outside them.
  p.composite = 0;
  const auto alone = Render(p, src, 4);
  int drawn = 0;
  for (ARGB v : alone) drawn += v != 0;
  EXPECT_GT(drawn, 0);
  EXPECT_LT(drawn, 40 * 30);

  // Missing views draw nothing.
  BubblesEffect e;
  testkit::Pixels out(4, 4, 0x77777777);
  ImageView vo = out.view(), vi = src.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  info.output = nullptr;
  info.input = &vi;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data, std::vector<ARGB>(16, 0x77777777));
}

TEST(Bubbles, PositiveSpeedRisesNegativeSinks) {
  std::vector<float> table(BubblesEffect::kTableSize);
  FillBubblesTable(table.data(), BubblesEffect::kTableSize);
  for (float speed : {0.5f, -0.5f}) {
    BubblesParams p = Defaults();
    p.speed = speed;
    const BubblesFrame a = BubblesFrameValues(p, 200, 100, 10), b = BubblesFrameValues(p, 200, 100, 11);
    int up = 0, down = 0;
    for (int i = 0; i < 200; ++i) {
      BubblePlace pa, pb;
      if (!PlaceBubble(a, &table[i], &pa) || !PlaceBubble(b, &table[i], &pb)) continue;
      (pb.sy < pa.sy ? up : down) += 1;
    }
    // Only a bubble that wraps round from the top to the bottom (or back) breaks ranks.
    if (speed > 0)
      EXPECT_GT(up, 190) << up << " " << down;
    else
      EXPECT_GT(down, 190) << up << " " << down;
  }
}

TEST(Bubbles, ExtremeSettingsFinish) {
  auto src = OpaqueNoise(12, 9, 3);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const float values[] = {nan, inf, -inf, 1e30f, -1e30f, 2.0f};
  float BubblesParams::*const fields[] = {&BubblesParams::amount,    &BubblesParams::size,
                                          &BubblesParams::speed,     &BubblesParams::amplitude,
                                          &BubblesParams::frequency, &BubblesParams::shadeIntensity};
  for (auto field : fields)
    for (float v : values)
      for (int frame : {0, 1000000, std::numeric_limits<int32_t>::max()}) {
        BubblesParams p = Defaults();
        p.amount = 2.0f;
        p.*field = v;
        p.reflectionType = frame % 3;
        p.shading = -frame;
        BubblesEffect e;
        e.params = p;
        Render(e, src, frame);
      }
}

TEST(Bubbles, StopsWhenTheHostAsks) {
  // The status word is read once before each bubble, drawn or not, so a stop lands within one
  // bubble: also when a size past its range makes each cover the whole picture.
  auto src = OpaqueNoise(48, 36, 14);
  struct Case {
    float amount, size;
  } cases[] = {{0.05f, 0.25f}, {2.0f, 1e6f}, {0.3f, 1e30f}};
  for (const Case& c : cases) {
    BubblesParams p = Defaults();
    p.amount = c.amount;
    p.size = c.size;
    const int reads = testkit::ExpectStopsWhenAsked<BubblesEffect>(p, src.view(), 48, 36, 12);
    EXPECT_EQ(reads, BubblesFrameValues(p, 48, 36, 12).count) << c.amount << " " << c.size;
  }
}

TEST(Bubbles, EndToEndThroughTheHost) {
  overlays_reference::ExpectRegistration("bubbles", 0x80057542, "Bub", "Bubbles!", "Bubbles");
  auto op = testkit::NewOperator("bubbles");
  ASSERT_EQ(op->inputs.size(), 10u);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  using overlays_reference::ExpectInput;
  auto in = [&](size_t i) { return op->inputs[i].get(); };
  ExpectInput(in(1), "Amount", 0x746E6DC1, kTypeNumber, overlays_reference::SliderTags(0, 2, 0.2f));
  ExpectInput(in(2), "Size", 0x657A69D3, kTypeNumber, overlays_reference::ScrubberTags(0, 2, 0.25f));
  ExpectInput(in(3), "Speed", 0x646570D3, kTypeNumber, overlays_reference::ScrubberTags(-2, 2, 0.5f));
  ExpectInput(in(4), "Amplitude", 0x6C706DC1, kTypeNumber, overlays_reference::SliderTags(0, 2, 0.5f));
  ExpectInput(in(5), "Frequency", 0x716572C6, kTypeNumber, overlays_reference::SliderTags(0, 2, 0.5f));
  ExpectInput(in(6), "Shade Intensity", 0x646168D3, kTypeNumber, overlays_reference::SliderTags(-1, 1, 0));
  ExpectInput(in(7), "Shading", 0x795468D3, kTypeNumber,
              overlays_reference::ComboTags({"None", "Darken / Lighten", "Fade Out / Fade In"}, 3));
  ExpectInput(in(8), "Reflection Type", 0x6C6665D2, kTypeNumber, overlays_reference::ComboTags({"Inverse", "World"}, 2));
  ExpectInput(in(9), "Composite", 0x706D6FC3, kTypeNumber, overlays_reference::CheckBoxTags(1, 1));

  // The block defaults, as the effect documents them.
  const BubblesParams d = Defaults();
  EXPECT_EQ(d.amount, 0.2f);
  EXPECT_EQ(d.size, 0.25f);
  EXPECT_EQ(d.speed, 0.5f);
  EXPECT_EQ(d.amplitude, 0.5f);
  EXPECT_EQ(d.frequency, 0.5f);
  EXPECT_EQ(d.shadeIntensity, 0.0f);
  EXPECT_EQ(d.shading, 3);
  EXPECT_EQ(d.reflectionType, 2);
  EXPECT_EQ(d.composite, 1);

  // Amount 0 gives the source back; composite off a transparent picture.
  auto img = testkit::NoiseImage(24, 18, 8);
  testkit::SetControl(op.get(), "Amount", 0);
  auto out = vornhost::Render(op.get(), 3, false, img.get());
  ASSERT_TRUE(out);
  EXPECT_TRUE(testkit::SameImage(*out, *img));
  testkit::SetControl(op.get(), "Composite", 0);
  out = vornhost::Render(op.get(), 3, false, img.get());
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(out->Row(y)[x], 0u);

  // The controls reach the block: the host's picture is the effect's for the same values.
  testkit::Pixels src(24, 18);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) src.at(x, y) = img->Row(y)[x];
  BubblesParams p = Defaults();
  p.amount = 0.6f;
  p.size = 0.4f;
  p.speed = -1.25f;
  p.shading = 2;
  p.shadeIntensity = -0.5f;
  p.reflectionType = 1;
  testkit::SetControl(op.get(), "Amount", 0.6);
  testkit::SetControl(op.get(), "Size", 0.4);
  testkit::SetControl(op.get(), "Speed", -1.25);
  testkit::SetControl(op.get(), "Shading", 1);
  testkit::SetControl(op.get(), "Shade Intensity", -0.5);
  testkit::SetControl(op.get(), "Reflection Type", 0);
  testkit::SetControl(op.get(), "Composite", 1);
  for (bool fast : {false, true}) {
    out = vornhost::Render(op.get(), 7, fast, img.get());
    const auto expected = Render(p, src, 7, fast ? 0 : 2);
    ASSERT_NE(expected, src.data);
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 24; ++x) ASSERT_EQ(out->Row(y)[x], expected[y * 24 + x]) << x << "," << y << " " << fast;
  }
}

TEST(Bubbles, AnyRenderOrderGivesTheSameFrames) {
  auto img = testkit::NoiseImage(40, 30, 21);
  overlays_reference::ExpectOrderIndependent(
      "bubbles", [](Operator* op) { testkit::SetControl(op, "Speed", 1.5); }, img.get());
}
