// Color Offset: the lookup tables, the shift for every offset, and renders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "color_offset.h"
#include "color_reference.h"
#include "testkit.h"

using namespace color_offset;

namespace {

struct Table {
  uint8_t t[256];
};
Table Build(float offset, int32_t type) {
  Table t;
  BuildColorOffsetTable(offset, type, t.t);
  return t;
}

// Every pixel: visible ones through the channel tables with alpha kept, the rest 0.
void ExpectMapped(const Image& in, const Image& out, const ColorOffsetParams& p) {
  const Table r = Build(p.redOffset, p.overflowType), g = Build(p.greenOffset, p.overflowType),
              b = Build(p.blueOffset, p.overflowType);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      const ARGB s = in.Row(y)[x];
      const ARGB e = (s >> 24) == 0 ? 0u
                                    : (s & 0xFF000000u) | (ARGB{r.t[(s >> 16) & 0xFF]} << 16) |
                                          (ARGB{g.t[(s >> 8) & 0xFF]} << 8) | b.t[s & 0xFF];
      ASSERT_EQ(out.Row(y)[x], e) << x << "," << y;
    }
}

}  // namespace

TEST(ColorOffset, WrapAndSolarizeTables) {
  for (int type : {1, 0, 4, -7}) {  // anything but 2 and 3 wraps
    const Table id = Build(0, type), quarter = Build(0.25f, type), back = Build(-0.25f, type);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(id.t[i], i);
      ASSERT_EQ(quarter.t[i], (i + 64) % 256);
      ASSERT_EQ(back.t[i], (i + 192) % 256);
    }
  }
  const Table s = Build(0.75f, 2);  // shift 192
  EXPECT_EQ(s.t[0], 192);
  EXPECT_EQ(s.t[63], 255);
  EXPECT_EQ(s.t[64], 255);  // v = 256
  EXPECT_EQ(s.t[65], 254);
  EXPECT_EQ(s.t[255], 64);  // v = 447
  const Table s0 = Build(0, 2), sNeg = Build(-0.25f, 2), sFull = Build(1.0f, 2);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(s0.t[i], i);
    ASSERT_EQ(sNeg.t[i], i < 64 ? 63 - i : i - 64);  // v below 0 folds back
    ASSERT_EQ(sFull.t[i], 255 - i);                   // shift 256: the falling half of the triangle
  }
  // Negative offsets truncate toward zero.
  EXPECT_EQ(ColorOffsetShift(-0.001f), 0);
  EXPECT_EQ(ColorOffsetShift(-0.0039f), 0);
  EXPECT_EQ(ColorOffsetShift(-0.004f), -1);
}

TEST(ColorOffset, PolarizeTables) {
  const Table p = Build(0, 3);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(p.t[i] == i || p.t[i] == i - 1) << i;
  EXPECT_EQ(p.t[255], 255);  // x reaches 1: the arcsine of 1
  // Offset 0.5 turns a half period: (cos(asin x) + 1) * 127.5, low at both ends.
  const Table h = Build(0.5f, 3);
  EXPECT_EQ(h.t[0], 127);
  EXPECT_EQ(h.t[255], 127);
  EXPECT_EQ(h.t[128], 254);
  // Offset 1 turns a full half-wave: 255 - i, one lower where the sine comes out low.
  const Table f = Build(1.0f, 3);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.t[i] == 255 - i || f.t[i] == 254 - i) << i;
}

TEST(ColorOffset, ShiftIsExactAndBoundedForEveryOffset) {
  // Where the product fits, the shift is offset * 256 truncated, unchanged.
  for (int k = -5000; k <= 5000; ++k) {
    const float o = static_cast<float>(k) * 0.000199f;  // -0.995 to 0.995
    ASSERT_EQ(ColorOffsetShift(o), static_cast<int32_t>(o * 256.0)) << o;
  }
  // Beyond it the shift keeps the exact value modulo 512, so the tables are as for a small offset.
  for (double big : {8388609.0, 2.78e7, -3.3e9, 1e15, -7.25e15}) {
    const float o = static_cast<float>(big);
    const int64_t exact = static_cast<int64_t>(static_cast<double>(o) * 256.0);
    const int32_t s = ColorOffsetShift(o);
    EXPECT_LT(std::abs(s), 512);
    EXPECT_EQ((exact - s) % 512, 0) << big;
  }
  const Table wrapBig = Build(8388609.0f, 2), wrapOne = Build(1.0f, 2);  // shifts 2^31 + 256 and 256
  for (int i = 0; i < 256; ++i) ASSERT_EQ(wrapBig.t[i], wrapOne.t[i]);
  // 1e10 degrees typed into the control, as the wrapper turns it into turns.
  EXPECT_LT(std::abs(ColorOffsetShift(1e10f * 0.0027777778f)), 512);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ColorOffsetShift(nan), 0);
  EXPECT_EQ(ColorOffsetShift(inf), 0);
  EXPECT_EQ(ColorOffsetShift(-inf), 0);
  for (int type : {1, 2}) {
    const Table t = Build(nan, type);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t.t[i], i);
  }
  // Polarize takes the offset itself as its phase: without a finite phase every entry is 0.
  for (float o : {nan, inf}) {
    const Table t = Build(o, 3);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t.t[i], 0);
  }
}

TEST(ColorOffset, RenderClearsTransparentPixelsAndMapsTheRest) {
  ColorOffsetEffect e;
  EXPECT_STREQ(e.GetName(), "ColorOffsetEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 16);
  EXPECT_EQ(e.params.redOffset, 0.25f);
  EXPECT_EQ(e.params.greenOffset, 0.25f);
  EXPECT_EQ(e.params.blueOffset, 0.25f);
  EXPECT_EQ(e.params.overflowType, 2);
  auto img = testkit::NoiseImage(23, 11, 5);
  for (int x = 0; x < 23; ++x) img->Row(4)[x] &= 0x00FFFFFF;  // a transparent row
  const ColorOffsetParams params[] = {{0.25f, 0.25f, 0.25f, 2}, {0.1f, -0.6f, 0.9f, 1}, {0.3f, -0.2f, 0.77f, 3}};
  for (const ColorOffsetParams& p : params) {
    Image out(23, 11);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 23; ++x) out.Row(y)[x] = 0xDEADBEEF;  // what a new image may hold
    ImageView vi = MakeImageView(img->rows.back(), img->strideBytes, 23, 11, 0);
    ImageView vo = MakeImageView(out.rows.back(), out.strideBytes, 23, 11, 0);
    FrameInfo info{};
    info.input = &vi;
    info.output = &vo;
    ASSERT_EQ(e.SetupAndRender(&info, &p), 1);
    ExpectMapped(*img, out, p);
  }
  // Missing views: nothing written. A smaller input: the rest of the output cleared.
  testkit::Pixels out(3, 2, 0x77777777), in(2, 1, 0xFF102030);
  ImageView vo = out.view(), vi = in.view();
  FrameInfo info{};
  info.output = &vo;
  e.SetDefaults();
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.at(0, 0), 0x77777777u);
  info.input = &vi;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 1);
  EXPECT_EQ(out.at(1, 0), 0xFF506070u);  // solarize, shift 64
  EXPECT_EQ(out.at(2, 0), 0u);
  EXPECT_EQ(out.at(0, 1), 0u);
}

TEST(ColorOffset, EndToEndThroughTheHost) {
  Registry* reg = testkit::LoadPlugin("color_offset")->registry();
  EXPECT_EQ(color_reference::DescribeRegistry(reg),
            "VornInterface 80054C43 3 128 Kelvora | COff | Rotate image colors with spectacular results! | Color Offset");
  auto op = testkit::NewOperator("color_offset");
  EXPECT_EQ(color_reference::DescribeInputs(op.get()),
            "Main Input 01706EC9 Imag |\n"
            "Red Offset 6E4164D2 Numb | 10030006=ScrC 20030002=-360 20030003=360 20030004=90\n"
            "Green Offset 6E416EC7 Numb | 10030006=ScrC 20030002=-360 20030003=360 20030004=90\n"
            "Blue Offset 6E4175C2 Numb | 10030006=ScrC 20030002=-360 20030003=360 20030004=90\n"
            "Overflow Type 776C46CF Numb | 10030006=ComC 18050000=Wrap 18050000=Solarize 18050000=Polarize "
            "20030004=1\n");
  auto img = testkit::NoiseImage(9, 7, 3);
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(out);
  ExpectMapped(*img, *out, {0.25f, 0.25f, 0.25f, 2});
  // Degrees in the host, turns in the block; combo items 0-based in the host.
  const float k = 0.0027777778f;
  for (int type = 0; type < 3; ++type) {
    testkit::SetControl(op.get(), "Red Offset", 180);
    testkit::SetControl(op.get(), "Green Offset", -45.5);
    testkit::SetControl(op.get(), "Blue Offset", 300);
    testkit::SetControl(op.get(), "Overflow Type", type);
    out = vornhost::Render(op.get(), 0, true, img.get());
    ExpectMapped(*img, *out, {180.0f * k, -45.5f * k, 300.0f * k, type + 1});
  }
  // An offset typed far outside the range renders as its value modulo a full cycle.
  testkit::SetControl(op.get(), "Red Offset", 1e10);
  testkit::SetControl(op.get(), "Overflow Type", 0);
  out = vornhost::Render(op.get(), 0, true, img.get());
  ExpectMapped(*img, *out, {1e10f * k, -45.5f * k, 300.0f * k, 1});
}

TEST(ColorOffset, KeyframedSequenceThroughVorn) {
  const std::string dir = testkit::TempDir("color_offset_vorn");
  auto img = testkit::NoiseImage(8, 5, 13);
  testkit::WritePng(dir + "/in.png", *img);
  const auto r = testkit::RunVorn("render color_offset -i " + dir + "/in.png -o " + dir +
                                  "/out.%04d.png --frames 0-2 --set \"Overflow Type=Wrap\" --set \"Blue Offset=-90\" "
                                  "--key \"Red Offset@0=0\" --key \"Red Offset@2=180\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const float k = 0.0027777778f;
  const float red[3] = {0, 90, 180};
  for (int f = 0; f < 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/out.%04d.png", f);
    auto out = testkit::ReadPng(dir + name);
    ExpectMapped(*img, *out, {red[f] * k, 90 * k, -90 * k, 1});
  }
}
