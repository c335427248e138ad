// Threshold RGB: per-channel levels and inversions, on tiny fixtures and through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color_reference.h"
#include "math_toolkit.h"
#include "testkit.h"
#include "threshold_rgb.h"

using namespace threshold_rgb;

namespace {

// The per-pixel rule written out plainly.
ARGB Reference(ARGB p, const ThresholdRGBParams& q) {
  const int a = static_cast<int>(p >> 24);
  if (a == 0) return 0;
  const float amount[3] = {q.redAmount, q.greenAmount, q.blueAmount};
  const int invert[3] = {q.invertR, q.invertG, q.invertB};
  const int shift[3] = {16, 8, 0};
  ARGB out = static_cast<ARGB>(a) << 24;
  for (int i = 0; i < 3; ++i) {
    // The level stays unclamped here, while Level clamps it to 0..256. A channel is 0 to 255, so
    // -128 acts like 0 and 512 like 256, and the two still agree.
    const int level = TruncToInt(amount[i] * 256.0);
    const int c = static_cast<int>((p >> shift[i]) & 0xFF);
    // Any nonzero invert counts as set, which the row test uses with 7 and -1. At level 192 a
    // channel of 192 is on when plain and off when inverted.
    const bool on = (invert[i] == 0 && c >= level) || (invert[i] != 0 && c < level);
    if (on) out |= 0xFFu << shift[i];
  }
  return out;
}

// Runs one pixel through the whole effect, with q handed over as the parameter block. The output
// starts at a value none of the cases expects, so a pixel left unwritten shows.
ARGB RenderOne(ARGB p, const ThresholdRGBParams& q) {
  testkit::Pixels in(1, 1, p), out(1, 1, 0x12345678);
  ImageView vi = in.view(), vo = out.view();
  ThresholdRGBEffect e;
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, &q), 1);
  return out.data[0];
}

}  // namespace

// Each case goes through the effect and through Reference, so the rule the later tests compare
// with is itself tied to values worked out by hand.
TEST(ThresholdRGB, EdgeCases) {
  const ThresholdRGBParams half{0.5f, 0.5f, 0.5f, 0, 0, 0};
  // For example 0x40408040 with levels 64, 128 and 192: red 64 reaches 64, green 128 reaches 128
  // but is inverted to 0, blue 64 misses 192, which leaves 0x40FF0000.
  struct Case {
    ARGB in;
    ThresholdRGBParams p;
    ARGB out;
  } cases[] = {
      {0xFF80807F, half, 0xFFFFFF00},                         // 128 passes level 128, 127 does not
      {0xFFFFFFFF, {1, 1, 1, 0, 0, 0}, 0xFF000000},            // level 256: never reached
      {0xFF000000, {1, 1, 1, 1, 1, 1}, 0xFFFFFFFF},            // ... always 255 when inverted
      {0xFF000000, {0, 0, 0, 0, 0, 0}, 0xFFFFFFFF},            // level 0: always reached
      {0xFFFFFFFF, {0, 0, 0, 1, 1, 1}, 0xFF000000},            // ... always 0 when inverted
      {0x40408040, {0.25f, 0.5f, 0.75f, 0, 1, 0}, 0x40FF0000},  // own level and inversion per channel
      {0x7F3FC0C0, {0.25f, 0.75f, 0.75f, 1, 0, 1}, 0x7FFFFF00},  // 63 < 64 inverted; 192 >= 192; 192 not < 192
      {0x00FFFFFF, half, 0x00000000},                         // transparent: 0 whatever its colour
      {0x00000000, {0, 0, 0, 0, 0, 0}, 0x00000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderOne(c.in, c.p), c.out) << std::hex << c.in;
    EXPECT_EQ(Reference(c.in, c.p), c.out) << std::hex << c.in;
  }
}

// Calls the row function directly, so the loop picks the lane width instead of FrameLanes. A width
// of 67 leaves three pixels after the groups of four and of eight, so the scalar tail is compared
// too.
TEST(ThresholdRGB, RowMatchesReferenceOnEveryPixel) {
  auto img = testkit::NoiseImage(67, 13, 7);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Amounts below 0, above 1, infinite and NaN belong here: both sides convert with TruncToInt and
  // must still agree after the clamp.
  const ThresholdRGBParams params[] = {
      {0.5f, 0.5f, 0.5f, 0, 0, 0},   {0.1f, 0.6f, 0.9f, 1, 0, 1},  {0.0f, 1.0f, 0.3333f, 0, 1, 1},
      {-0.5f, 2.0f, 0.999f, 1, 1, 0}, {1e10f, -1e10f, nan, 0, 1, 7}, {inf, -inf, 0.5f, -1, 0, 1},
  };
  std::vector<ARGB> out(67);
  for (const ThresholdRGBParams& p : params)
    for (LaneWidth lanes : {LaneWidth::kScalar, LaneWidth::kSse2, LaneWidth::kAvx2}) {
      const ThresholdRGBLevels l = MakeThresholdRGBLevels(p);
      for (int y = 0; y < 13; ++y) {
        ThresholdRGBRow(img->Row(y), out.data(), 67, l, lanes);
        for (int x = 0; x < 67; ++x)
          ASSERT_EQ(out[x], Reference(img->Row(y)[x], p)) << p.redAmount << " " << static_cast<int>(lanes) << " " << x;
      }
    }
}

// Checks the defaults, then renders one effect with three view set-ups. The null parameter block
// leaves the constructor's values in force, so the level is 128 throughout.
TEST(ThresholdRGB, ObjectAndViews) {
  ThresholdRGBEffect e;
  EXPECT_STREQ(e.GetName(), "ThresholdRGBEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 24);
  EXPECT_EQ(e.params.redAmount, 0.5f);
  EXPECT_EQ(e.params.greenAmount, 0.5f);
  EXPECT_EQ(e.params.blueAmount, 0.5f);
  EXPECT_EQ(e.params.invertR | e.params.invertG | e.params.invertB, 0);
  testkit::Pixels out(3, 3, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  // info was zeroed, so the input is null and Render returns before it fills or writes anything.
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data[4], 0x77777777u);  // untouched without an input
  // A smaller input is read only where it has pixels; the rest of the output is cleared.
  testkit::Pixels in(2, 1, 0xFFFFFFFF);
  ImageView vi = in.view();
  info.input = &vi;
  // Render covers min(3, 2) by min(3, 1) pixels and clears the output first, so (2, 0) right of
  // the input and (0, 2) below it read 0.
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 1);
  EXPECT_EQ(out.at(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(out.at(2, 0), 0u);
  EXPECT_EQ(out.at(0, 2), 0u);
  // A bottom-up view with padding: rows are found by picture row, padding untouched.
  testkit::Pixels buf(4, 2, 0x99999999);
  // 16 bytes a row is four pixels for a width of 3, so column 3 of buf is padding.
  ImageView bu = MakeImageView(buf.data.data(), 16, 3, 2, 0);
  testkit::Pixels src(3, 2, 0xFF808080);
  src.at(0, 0) = 0xFF000000;  // top-left of the picture
  ImageView vs = src.view();
  info.input = &vs;
  info.output = &bu;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 1);
  EXPECT_EQ(buf.at(0, 1), 0xFF000000u);  // picture row 0 is the last row in memory
  EXPECT_EQ(buf.at(1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(buf.at(3, 0), 0x99999999u);
}

// Goes through the registered plug-in and pins its registry line and control list as text, so a
// changed label, id, order or default fails here.
TEST(ThresholdRGB, EndToEndThroughTheHost) {
  Registry* reg = testkit::LoadPlugin("threshold_rgb")->registry();
  EXPECT_EQ(color_reference::DescribeRegistry(reg),
            "VornInterface 80057254 3 128 Kelvora | Trgb | Threshold RGB | Threshold RGB");
  auto op = testkit::NewOperator("threshold_rgb");
  EXPECT_EQ(color_reference::DescribeInputs(op.get()),
            "Main Input 01706EC9 Imag |\n"
            "Red Amount 6E4164D2 Numb | 10030006=SliC 20030000=0 20030001=1 20030004=0.5\n"
            "Green Amount 6E416EC7 Numb | 10030006=SliC 20030000=0 20030001=1 20030004=0.5\n"
            "Blue Amount 6E4175C2 Numb | 10030006=SliC 20030000=0 20030001=1 20030004=0.5\n"
            "Invert R 58676EC1 Numb | 10030006=ChBC 20030004=0 10040006=3\n"
            "Invert G 59676EC1 Numb | 10030006=ChBC 20030004=0 10040006=3\n"
            "Invert B 5A676EC1 Numb | 10030006=ChBC 20030004=0 10040006=3\n");
  auto img = testkit::NoiseImage(9, 7, 3);
  // Defaults.
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(out);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(out->Row(y)[x], Reference(img->Row(y)[x], {0.5f, 0.5f, 0.5f, 0, 0, 0}));
  testkit::SetControl(op.get(), "Red Amount", 0.2);
  testkit::SetControl(op.get(), "Green Amount", 0.9);
  testkit::SetControl(op.get(), "Blue Amount", 0.45);
  testkit::SetControl(op.get(), "Invert G", 1);
  testkit::SetControl(op.get(), "Invert B", 0.9);  // reads as 0
  out = vornhost::Render(op.get(), 0, true, img.get());
  // The levels are 51, 230 and 115 (51.2, 230.4 and 115.2 truncated), far enough from whole
  // numbers that float or double storage makes no difference.
  const ThresholdRGBParams p{0.2f, 0.9f, 0.45f, 0, 1, 0};
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(out->Row(y)[x], Reference(img->Row(y)[x], p)) << x << "," << y;
}

// Renders by command line and through PNG files. Controls not named there keep their defaults,
// hence 0.5 for green and blue in the expected values.
TEST(ThresholdRGB, RenderThroughVorn) {
  const std::string dir = testkit::TempDir("threshold_rgb_vorn");
  auto img = testkit::NoiseImage(8, 5, 9);
  testkit::WritePng(dir + "/in.png", *img);
  const auto r = testkit::RunVorn("render threshold_rgb -i " + dir + "/in.png -o " + dir +
                                  "/out.png --set \"Red Amount=0.25\" --set \"Invert B=1\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  ASSERT_EQ(out->width, 8);
  ASSERT_EQ(out->height, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(out->Row(y)[x], Reference(img->Row(y)[x], {0.25f, 0.5f, 0.5f, 0, 0, 1})) << x << "," << y;
}
