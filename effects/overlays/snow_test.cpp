// Snow: one flake worked out pixel by pixel, whole renders, and the plug-in through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "overlays_reference.h"
#include "pixel_toolkit.h"
#include "snow.h"
#include "testkit.h"

using namespace snow;

namespace {

using overlays_reference::DarkNoise;

SnowParams Defaults() {
  SnowEffect e;
  return e.params;
}

std::vector<ARGB> Render(const SnowParams& p, testkit::Pixels& src, int frame) {
  SnowEffect e;
  testkit::Pixels out(src.width, src.height, 0x5A5A5A5A);
  ImageView vi = src.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  info.frame = frame;
  EXPECT_EQ(e.SetupAndRender(&info, &p), 1);
  return out.data;
}

int Changed(const std::vector<ARGB>& a, const std::vector<ARGB>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace

TEST(Snow, FlakeWorkedPixels) {
  // Radius 3 about (5, 5): alpha trunc(A (1 - d2 / 9)^2) at d2 = 0, 1, 4, 8; nothing at 9.
  const ARGB m = 0x80102030, rgb = 0x00F0F0FF;
  for (bool front : {true, false}) {
    testkit::Pixels out(11, 11, m);
    out.at(5, 4) = 0x00FFFFFF;  // transparent: never drawn on
    ImageView vo = out.view();
    EXPECT_EQ(DrawFlake(&vo, 11, 11, rgb, 255, 5, 5, 3, front), 8 * 8);  // columns and rows 1 to 8
    auto expect = [&](int x, int y, int alpha) {
      const ARGB c = rgb | (static_cast<ARGB>(alpha) << 24);
      EXPECT_EQ(out.at(x, y), front ? AlphaOver(c, m) : AlphaOver(m, c)) << x << "," << y << " " << front;
    };
    expect(5, 5, 255);
    expect(6, 5, 201);
    expect(5, 7, 78);
    expect(7, 7, 3);
    EXPECT_EQ(out.at(8, 5), m);
    EXPECT_EQ(out.at(8, 6), m);
    EXPECT_EQ(out.at(5, 4), 0x00FFFFFFu);
  }
  // At peak alpha 63 the outer ring rounds to 0 and is left alone.
  testkit::Pixels dim(11, 11, m);
  ImageView vd = dim.view();
  DrawFlake(&vd, 11, 11, rgb, 63, 5, 5, 3, true);
  EXPECT_EQ(dim.at(7, 7), m);
  EXPECT_EQ(dim.at(5, 5), AlphaOver(0x3FF0F0FF, m));
  // Below radius 1 a flake is drawn with radius 1: its centre pixel only.
  testkit::Pixels small(5, 5, m);
  ImageView vs = small.view();
  DrawFlake(&vs, 5, 5, rgb, 255, 2, 2, 0.25f, true);
  EXPECT_EQ(Changed(small.data, std::vector<ARGB>(25, m)), 1);
  EXPECT_EQ(small.at(2, 2), AlphaOver(0xFFF0F0FF, m));
  // A flake over the corner is clipped to the picture.
  testkit::Pixels corner(4, 4, m);
  ImageView vc = corner.view();
  DrawFlake(&vc, 4, 4, rgb, 255, 0, 0, 2, true);
  EXPECT_EQ(corner.at(0, 0), AlphaOver(0xFFF0F0FF, m));
  EXPECT_EQ(corner.at(2, 0), m);
}

TEST(Snow, FlakeNamedValuesStoredAsFloat) {
  // Radius 4.8 about (5.3, 5.1), peak alpha 229, pixel (4, 6). R2 = 4.8^2 stored as a float
  // is 23.0400009; d2 = 1.3^2 + 0.9^2 from the float centre, stored as a float, is
  // 2.50000072. The fade formula itself is not rounded: 229 (1 - d2 / R2)^2 = 181.9999989,
  // alpha 181. Every step rounded to a float gives 182.0, the whole chain in double
  // (R2 23.0400018, d2 2.50000067) 182.0000015, and the decimals 182.0000098: all 182.
  const float r = 4.8f, sx = 5.3f, sy = 5.1f;
  const double dx = static_cast<double>(sx) - 4, dy = static_cast<double>(sy) - 6;
  const float fdx = sx - 4.0f, fdy = sy - 6.0f;
  const float floatChain = 229.0f * ((1.0f - (fdx * fdx + fdy * fdy) / (r * r)) * (1.0f - (fdx * fdx + fdy * fdy) / (r * r)));
  const double doubleChain = 229 * std::pow(1 - (dx * dx + dy * dy) / (static_cast<double>(r) * r), 2);
  EXPECT_EQ(static_cast<int>(floatChain), 182);
  EXPECT_EQ(static_cast<int>(doubleChain), 182);
  // In front over an opaque pixel the flake's alpha is the weight; behind, a half-covered
  // pixel lets it through.
  const ARGB rgb = 0x00F0F0FF;
  for (bool front : {true, false}) {
    const ARGB m = front ? 0xFF102030 : 0x80102030;
    testkit::Pixels out(11, 11, m);
    ImageView vo = out.view();
    DrawFlake(&vo, 11, 11, rgb, 229, sx, sy, r, front);
    const ARGB c = rgb | (181u << 24);
    EXPECT_EQ(out.at(4, 6), front ? AlphaOver(c, m) : AlphaOver(m, c)) << front;
  }
}

TEST(Snow, WholeRenders) {
  auto src = DarkNoise(48, 36, 14);
  SnowParams p = Defaults();
  p.depth = 1;
  const auto snow = Render(p, src, 12);
  EXPECT_GT(Changed(snow, src.data), 20);
  EXPECT_EQ(Render(p, src, 12), snow);

  for (auto change : std::vector<std::function<void(SnowParams&)>>{
           [](SnowParams& q) { q.amount = 0; }, [](SnowParams& q) { q.size = 0; },
           [](SnowParams& q) { q.opacity = 0; },
           [](SnowParams& q) { q.opacity = -0.5f; },  // a negative alpha would show as its low byte
       }) {
    SnowParams q = p;
    change(q);
    EXPECT_EQ(Render(q, src, 12), src.data);
  }
  SnowParams q = p;
  q.opacity = 1;
  const auto full = Render(q, src, 12);
  q.opacity = 3;
  EXPECT_EQ(Render(q, src, 12), full);

  // Speed 0 freezes the field: no fall, and the sway phase follows the fall.
  q = p;
  q.speed = 0;
  EXPECT_EQ(Render(q, src, 0), Render(q, src, 17));
  EXPECT_NE(Render(p, src, 0), Render(p, src, 17));

  // Depth: behind a dark opaque picture nothing shows; more the nearer the picture.
  q = p;
  q.depth = 0;
  EXPECT_EQ(Render(q, src, 12), src.data);
  q.depth = 0.5f;
  const int half = Changed(Render(q, src, 12), src.data);
  EXPECT_GT(half, 0);
  EXPECT_LT(half, Changed(snow, src.data));

  testkit::Pixels clear(48, 36, 0x00FFFFFF);
  EXPECT_EQ(Render(p, clear, 12), clear.data);
}

TEST(Snow, BehindAWhitePictureAFlakeStillTakesOneLevel) {
  // Depth 0 puts every flake behind the picture. The opaque picture goes over the flake with
  // AlphaOver, whose weight for an opaque source is 255/256: red and green (255 over 240)
  // come out one lower for every flake that lies there, blue (255 over 255) stays.
  testkit::Pixels white(48, 36, 0xFFFFFFFF);
  SnowParams p = Defaults();
  p.depth = 0;
  int lowered = 0;
  for (ARGB v : Render(p, white, 12)) {
    ASSERT_EQ(Alpha(v), 255);
    ASSERT_EQ(Blue(v), 255);
    ASSERT_EQ(Red(v), Green(v));
    ASSERT_GE(Red(v), 240);
    lowered += Red(v) < 255;
  }
  EXPECT_GT(lowered, 0);
  EXPECT_EQ(AlphaOver(0xFFFFFFFF, 0x3FF0F0FF), 0xFFFEFEFFu);
}

TEST(Snow, FlakesFall) {
  auto src = DarkNoise(64, 64, 16);
  SnowParams p = Defaults();
  p.depth = 1;
  p.amplitude = 0;
  p.amount = 0.02f;
  p.opacity = 1;
  p.speed = 0.3f;
  EXPECT_GT(overlays_reference::VerticalShift(src, Render(p, src, 5), Render(p, src, 8)), 0);
}

TEST(Snow, MissingViews) {
  SnowEffect e;
  EXPECT_STREQ(e.GetName(), "SnowEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 40);
  testkit::Pixels out(4, 4, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data, std::vector<ARGB>(16, 0u));
}

TEST(Snow, ExtremeSettingsFinish) {
  auto src = DarkNoise(12, 9, 3);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  float SnowParams::*const fields[] = {&SnowParams::size,      &SnowParams::speed,   &SnowParams::amplitude,
                                       &SnowParams::frequency, &SnowParams::opacity, &SnowParams::depth};
  for (auto field : fields)
    for (float v : {nan, inf, -inf, 1e30f, -1e30f})
      for (int frame : {0, 1000000, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        SnowParams p = Defaults();
        p.amount = 1;
        p.*field = v;
        p.blue = 0x7FFFFFFF;
        Render(p, src, frame);
      }
  // A runaway amount, alone or with flakes that each cover the picture, ends.
  for (float size : {1.0f, 1e30f}) {
    SnowParams p = Defaults();
    p.amount = std::numeric_limits<float>::infinity();
    p.size = size;
    testkit::Pixels tiny(3, 2, 0xFF000000);
    Render(p, tiny, 4);
  }
}

TEST(Snow, StopsWhenTheHostAsks) {
  SnowParams p = Defaults();
  p.depth = 1;
  overlays_reference::ExpectStopsWhenAsked<SnowEffect>(p, DarkNoise(48, 36, 14), 12);
}

TEST(Snow, EndToEndThroughTheHost) {
  overlays_reference::ExpectRegistration("snow", 0x80056E53, "Snow", "Snow", "Snow");
  auto op = testkit::NewOperator("snow");
  ASSERT_EQ(op->inputs.size(), 11u);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  using overlays_reference::ExpectInput;
  using overlays_reference::SliderTags;
  auto in = [&](size_t i) { return op->inputs[i].get(); };
  ExpectInput(in(1), "Amount", 0x746E6DC1, kTypeNumber, SliderTags(0, 1, 0.25f));
  ExpectInput(in(2), "Size", 0x657A69D3, kTypeNumber, SliderTags(0, 2, 0.5f));
  ExpectInput(in(3), "Speed", 0x646570D3, kTypeNumber, SliderTags(0, 1, 0.45f));
  ExpectInput(in(4), "Amplitude", 0x6C706DC1, kTypeNumber, SliderTags(-2, 2, 0.5f));
  ExpectInput(in(5), "Frequency", 0x716572C6, kTypeNumber, SliderTags(-2, 2, 0.6f));
  ExpectInput(in(6), "Opacity", 0x646E6CC2, kTypeNumber, SliderTags(0, 1, 0.25f));
  ExpectInput(in(7), "Depth", 0x687465C4, kTypeNumber, SliderTags(0, 1, 0.5f));
  overlays_reference::ExpectColorTriple(op.get(), 8, "Snow Color", 0x726C6FC3, 240, 240, 255);

  const SnowParams d = Defaults();
  EXPECT_EQ(d.amount, 0.25f);
  EXPECT_EQ(d.size, 0.5f);
  EXPECT_EQ(d.speed, 0.45f);
  EXPECT_EQ(d.amplitude, 0.5f);
  EXPECT_EQ(d.frequency, 0.6f);
  EXPECT_EQ(d.opacity, 0.25f);
  EXPECT_EQ(d.depth, 0.5f);
  EXPECT_EQ(d.red, 240);
  EXPECT_EQ(d.green, 240);
  EXPECT_EQ(d.blue, 255);

  // Opacity and Depth reach their block words although their slots run the other way.
  auto img = testkit::NoiseImage(40, 30, 13);
  testkit::Pixels src(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) src.at(x, y) = img->Row(y)[x];
  testkit::SetControl(op.get(), "Opacity", 0.9);
  testkit::SetControl(op.get(), "Depth", 0.8);
  testkit::SetControl(op.get(), "Amplitude", -1.5);
  op->inputs[9]->values[0].constant = 0.2;  // green: trunc(0.2f * 255) = 51
  SnowParams p = d;
  p.opacity = 0.9f;
  p.depth = 0.8f;
  p.amplitude = -1.5f;
  p.green = 51;
  const auto expected = Render(p, src, 6);
  ASSERT_GT(Changed(expected, src.data), 0);
  auto out = vornhost::Render(op.get(), 6.5, false, img.get());
  ASSERT_TRUE(out);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(out->Row(y)[x], expected[y * 40 + x]) << x << "," << y;
  testkit::SetControl(op.get(), "Opacity", 0);
  out = vornhost::Render(op.get(), 6, true, img.get());
  EXPECT_TRUE(testkit::SameImage(*out, *img));
}

TEST(Snow, AnyRenderOrderGivesTheSameFrames) {
  auto img = testkit::NoiseImage(40, 30, 23);
  overlays_reference::ExpectOrderIndependent(
      "snow", [](Operator* op) { testkit::SetControl(op, "Opacity", 0.9); }, img.get());
}
