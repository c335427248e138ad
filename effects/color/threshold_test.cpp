// Threshold against the plain per-pixel arithmetic, on tiny fixtures and through the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "testkit.h"
#include "threshold.h"

using namespace threshold;

namespace {

// The per-pixel rule written out plainly, with the division by 385.
ARGB Reference(ARGB p, float amount, bool luminance, bool invert) {
  const int a = static_cast<int>(p >> 24), r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  if (a == 0) return 0;
  // The cast truncates toward zero: 0.3333 gives 85, and -0.001 gives 0, not -1.
  const int level = static_cast<int>(amount * 256.0);
  ARGB out = (static_cast<ARGB>(a) << 24) | 0xFFFFFF;
  if (luminance) {
    // The weights add up to 385, so a grey's luminance is the grey itself: 128 * 385 / 385 = 128.
    const int lum = (64 * b + 204 * g + 117 * r) / 385;
    // Strictly above, while the channels further down pass at equality: grey 128 at level 128 is
    // black by luminance and white by channel.
    bool bit = lum > level;
    if (invert) bit = !bit;
    if (!bit) out &= 0xFF000000;
  } else {
    const int ch[3] = {r, g, b};
    const int shift[3] = {16, 8, 0};
    for (int i = 0; i < 3; ++i) {
      const bool bit = invert ? ch[i] < level : ch[i] >= level;
      if (!bit) out &= ~(0xFFu << shift[i]);
    }
  }
  return out;
}

ARGB RenderOne(ARGB p, float amount, bool luminance, bool invert) {
  testkit::Pixels in(1, 1, p), out(1, 1, 0x12345678);
  ImageView vi = in.view(), vo = out.view();
  ThresholdEffect e;
  // Set directly; the null block passed to SetupAndRender leaves them in place.
  e.params = {amount, luminance, invert};
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 1);
  return out.data[0];
}

}  // namespace

// Shows by trying every level and sum that the division can be dropped: for sums from 0 up, sum /
// 385 > level is the same as sum >= (level + 1) * 385. At level 0, 384 gives 0 and fails, 385
// gives 1 and passes. The sums end at 385 * 255, that of white.
TEST(Threshold, LuminanceComparisonWithoutDivisionIsExact) {
  for (int64_t level = 0; level <= 256; ++level)
    for (int64_t sum = 0; sum <= 385 * 255; ++sum)
      ASSERT_EQ(sum / 385 > level, sum >= (level + 1) * 385) << sum << " " << level;
}

// Each case runs through the effect and through Reference, which ties the rule the row test relies
// on to hand-worked values.
TEST(Threshold, EdgeCases) {
  struct Case {
    ARGB in;
    float amount;
    bool lum, inv;
    ARGB out;
  } cases[] = {
      {0xFF000000, 0.0f, true, false, 0xFF000000},    // lum 0 is not greater than level 0
      {0xFF010101, 0.0f, true, false, 0xFF000000},    // lum (385)/385 = 1 > 0? 385/385 = 1 -> white
      {0xFF000000, 0.0f, false, false, 0xFFFFFFFF},   // channel mode: every visible pixel white
      {0xFFFFFFFF, 1.0f, true, false, 0xFF000000},    // level 256: nothing reaches it
      {0xFFFFFFFF, 1.0f, true, true, 0xFFFFFFFF},
      {0xFFFFFFFF, 1.0f, false, false, 0xFF000000},
      {0xFF000000, 1.0f, false, true, 0xFFFFFFFF},
      {0xFF808080, 0.5f, true, false, 0xFF000000},    // lum 128 equals level: black
      {0xFF808080, 0.5f, true, true, 0xFFFFFFFF},
      {0xFF808080, 0.5f, false, false, 0xFFFFFFFF},   // channel 128 >= 128: white
      {0xFF808080, 0.5f, false, true, 0xFF000000},
      {0x80FF007F, 0.5f, false, false, 0x80FF0000},   // partial alpha kept, channels alone
      {0x00FFFFFF, 0.5f, true, false, 0x00000000},    // transparent becomes 0 whatever its colour
      {0x00FFFFFF, 0.5f, false, true, 0x00000000},
  };
  cases[1].out = 0xFFFFFFFF;
  for (const Case& c : cases) {
    EXPECT_EQ(RenderOne(c.in, c.amount, c.lum, c.inv), c.out) << std::hex << c.in << " " << c.amount;
    EXPECT_EQ(Reference(c.in, c.amount, c.lum, c.inv), c.out) << std::hex << c.in << " " << c.amount;
  }
}

// Calls ThresholdRow directly for each lane width. A width of 61 leaves one pixel after groups of
// four and five after groups of eight, so the leftover pixels are compared as well.
TEST(Threshold, FastRowMatchesReferenceOnEveryPixel) {
  auto img = testkit::NoiseImage(61, 17, 42);
  // The amounts outside 0..1 reach levels as far as -768 and 512, beyond any channel value.
  const float amounts[] = {0.0f, 0.1f, 0.3333f, 0.5f, 0.75f, 0.999f, 1.0f, -0.5f, 2.0f, -0.001f, 1.5f, -3.0f};
  for (float amount : amounts) {
    // Beside the noise, a row at the edges: greys either side of the level (a grey's
    // luminance is the grey itself), black, white and the extreme channels, each with
    // alpha 0, 1 and 255.
    const int level = static_cast<int>(amount * 256.0);
    std::vector<ARGB> edges;
    for (int g : {level - 1, level, level + 1, level + 2, 0, 255})
      for (uint32_t a : {0u, 1u, 255u}) {
        // Clamped before packing: level - 1 is -1 at amount 0, and unclamped it would spill into
        // the other channels.
        const uint32_t c = static_cast<uint32_t>(std::clamp(g, 0, 255));
        edges.push_back(a << 24 | c << 16 | c << 8 | c);
      }
    for (ARGB e : {0x00FFFFFFu, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0x80FEFDFCu}) edges.push_back(e);
    for (int mode = 0; mode < 4; ++mode)
      for (LaneWidth lanes : {LaneWidth::kScalar, LaneWidth::kSse2, LaneWidth::kAvx2}) {
        // Bit 0 of mode is luminance and bit 1 is invert, so four modes cover the combinations.
        const bool lum = mode & 1, inv = mode & 2;
        // One pass more than the image has rows: y = 17 takes the edge row, which has 23 pixels.
        for (int y = 0; y <= 17; ++y) {
          const ARGB* in = y < 17 ? img->Row(y) : edges.data();
          const int n = y < 17 ? 61 : static_cast<int>(edges.size());
          std::vector<ARGB> out(static_cast<size_t>(n));
          ThresholdRow(in, out.data(), n, ThresholdLevel(amount), lum, inv, lanes);
          for (int x = 0; x < n; ++x)
            ASSERT_EQ(out[x], Reference(in[x], amount, lum, inv))
                << amount << " " << mode << " lanes " << static_cast<int>(lanes) << " row " << y << " " << x;
        }
      }
  }
}

// A missing input must return 0 with the output unwritten; a smaller input must leave 0 outside
// its own area. The null parameter block keeps the defaults, and white with luminance 255 is above
// level 128.
TEST(Threshold, MissingViewsAndMismatchedSizes) {
  ThresholdEffect e;
  EXPECT_STREQ(e.GetName(), "ThresholdEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 12);
  EXPECT_EQ(e.params.amount, 0.5f);
  EXPECT_EQ(e.params.luminance, 1);
  EXPECT_EQ(e.params.invert, 0);
  testkit::Pixels out(3, 3, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data[4], 0x77777777u);  // untouched
  // An input smaller than the output is read only where it has pixels.
  testkit::Pixels in(2, 1, 0xFFFFFFFF);
  ImageView vi = in.view();
  info.input = &vi;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 1);
  EXPECT_EQ(out.at(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(out.at(2, 0), 0u);
  EXPECT_EQ(out.at(0, 2), 0u);
}

TEST(Threshold, EndToEndThroughTheHost) {
  auto op = testkit::NewOperator("threshold");
  // 0.4 * 256 truncates to level 102, so inverted channels of 0 to 101 become 255 and 102 becomes
  // 0.
  testkit::SetControl(op.get(), "Amount", 0.4);
  testkit::SetControl(op.get(), "Luminance (else RGB)", 0);
  testkit::SetControl(op.get(), "Invert", 1);
  auto img = testkit::NoiseImage(9, 7, 3);
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(out);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x)
      ASSERT_EQ(out->Row(y)[x], Reference(img->Row(y)[x], 0.4f, false, true)) << x << "," << y;
  // Default controls.
  auto fresh = testkit::NewOperator("threshold");
  // This renders a new operator, so the controls set on op don't carry over.
  auto out2 = vornhost::Render(fresh.get(), 0, true, img.get());
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(out2->Row(y)[x], Reference(img->Row(y)[x], 0.5f, true, false));
}
