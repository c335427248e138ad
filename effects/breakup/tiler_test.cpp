// Tiler against its arithmetic written out plainly, hand-worked tilings, and the plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "breakup_reference.h"
#include "pixel_toolkit.h"
#include "tiler.h"

using namespace tiler;

namespace {

using breakup_reference::RenderEffect;

testkit::Pixels Noise(int w, int h, uint32_t seed) { return breakup_reference::ToPixels(*testkit::NoiseImage(w, h, seed)); }

double Mod(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

// The whole picture worked out plainly: a top-down tile, float accumulation, floored remainders.
// Empty when the render returns 0.
std::vector<ARGB> Reference(const TilerParams& p, testkit::Pixels& in, int W, int H, int quality, int* result) {
  *result = 1;
  std::vector<ARGB> out(static_cast<size_t>(W) * H, 0);
  if (!(p.scale > 0)) return out;
  const int tw = static_cast<int>(p.scale * double(W) + 0.5), th = static_cast<int>(p.scale * double(H) + 0.5);
  if (tw == 0 || th == 0 || tw > W || th > H) {
    *result = 0;
    return out;
  }
  ImageView vi = in.view();
  testkit::Pixels tile(tw, th);
  float yr = 0;
  for (int r = 0; r < th; ++r, yr += float(in.height) / float(th)) {
    float xc = 0;
    for (int c = 0; c < tw; ++c, xc += float(in.width) / float(tw)) tile.at(c, r) = SampleBilinearClamp(&vi, yr, xc);
  }
  ImageView vt = tile.view();
  const int px = std::max(tw - 2, 1), py = std::max(th - 2, 1);
  const double ox = (1 - double(p.scale)) * W * p.centreX, oy = (1 - double(p.scale)) * H * p.centreY;
  const Sampler sample = quality == 2 ? SampleBilinearClamp : SampleNearestClamp;
  for (int j = 0; j < H; ++j)
    for (int i = 0; i < W; ++i)
      out[static_cast<size_t>(j) * W + i] =
          sample(&vt, static_cast<float>(Mod(j - oy, py)), static_cast<float>(Mod(i - ox, px)));
  return out;
}

}  // namespace

TEST(Tiler, EveryPixelMatchesThePlainForm) {
  const TilerParams cases[] = {
      {0.5f, 0.5f, 0.5f},  {0.3f, 0.5f, 0.5f},  {0.37f, 0.1f, 0.9f},   {1.0f, 0.5f, 0.5f},  {0.8f, -2.0f, 2.0f},
      {0.25f, 1.3f, -0.7f}, {0.999f, 0.5f, 0.2f}, {0.05f, 0.5f, 0.5f}, {0.12f, 0.0f, 0.0f},
  };
  const int sizes[][2] = {{1, 1}, {3, 2}, {17, 11}, {40, 23}};
  for (const auto& sz : sizes)
    for (const TilerParams& p : cases)
      for (int quality : {0, 2}) {
        testkit::Pixels in = Noise(sz[0], sz[1], 11);
        TilerEffect e;
        e.params = p;
        int result = -1, want = -1;
        testkit::Pixels out = RenderEffect(e, in, quality, &result);
        const std::vector<ARGB> ref = Reference(p, in, sz[0], sz[1], quality, &want);
        ASSERT_EQ(result, want) << sz[0] << "x" << sz[1] << " scale " << p.scale;
        ASSERT_EQ(out.data, ref) << sz[0] << "x" << sz[1] << " scale " << p.scale << " centre " << p.centreX << ","
                                 << p.centreY << " q" << quality;
      }
}

// Scale 0.5 on 8x8 with the centre in the middle: a 4x4 tile of every other pixel,
// period 2, the first tile a quarter of the way in (column and row 2).
// Scale 1 on 6x5: the tile is the input itself, repeating every 4 columns and 3 rows.
TEST(Tiler, HandWorkedTilings) {
  testkit::Pixels in = Noise(8, 8, 2);
  for (int quality : {0, 2}) {
    TilerEffect e;
    e.params = {0.5f, 0.5f, 0.5f};
    testkit::Pixels out = RenderEffect(e, in, quality);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(out.at(x, y), in.at(2 * (x % 2), 2 * (y % 2))) << x << "," << y;
  }
  testkit::Pixels in2 = Noise(6, 5, 2);
  for (int quality : {0, 2}) {
    TilerEffect e;
    e.params = {1.0f, 0.5f, 0.5f};
    testkit::Pixels out = RenderEffect(e, in2, quality);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(out.at(x, y), in2.at(x % 4, y % 3)) << x << "," << y;
  }
}

// Tiles of 1 or 2 pixels: the period would be 0 or negative (a remainder by 0); held at
// 1, so every output pixel takes the tile at one fixed fractional place.
TEST(Tiler, TilesOfTwoPixelsOrLess) {
  for (float scale : {0.3f, 0.1f, 0.15f})
    for (int quality : {0, 2}) {
      testkit::Pixels in = Noise(5, 5, 4);
      TilerEffect e;
      e.params = {scale, 0.5f, 0.5f};
      int result = 0;
      testkit::Pixels out = RenderEffect(e, in, quality, &result);
      ASSERT_EQ(result, 1) << scale;
      for (ARGB p : out.data) ASSERT_EQ(p, out.data[0]) << scale;
    }
  // Scale 0.001 of a 1920x1080 frame: a 2x1 tile, periods 0 and -1 without the floor of 1.
  {
    testkit::Pixels in = Noise(1920, 1080, 4);
    TilerEffect e;
    e.params = {0.001f, 0.5f, 0.5f};
    int result = 0;
    testkit::Pixels out = RenderEffect(e, in, 2, &result);
    ASSERT_EQ(result, 1);
    for (ARGB p : out.data) ASSERT_EQ(p, out.data[0]);
  }
  // 1x1: the one pixel, whatever the centre.
  for (float cx : {0.5f, -2.0f, 2.0f}) {
    testkit::Pixels in(1, 1, 0x80112233);
    TilerEffect e;
    e.params = {1.0f, cx, 0.3f};
    EXPECT_EQ(RenderEffect(e, in, 2).data[0], 0x80112233u);
    EXPECT_EQ(RenderEffect(e, in, 0).data[0], 0x80112233u);
  }
}

TEST(Tiler, NoTileAndBadValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    TilerParams p;
    int result;
  } cases[] = {
      {{0.0f, 0.5f, 0.5f}, 1},   // the default: transparent
      {{-0.5f, 0.5f, 0.5f}, 1},  {{nan, 0.5f, 0.5f}, 1},
      {{0.01f, 0.5f, 0.5f}, 0},  // tile of 0 pixels
      {{1.5f, 0.5f, 0.5f}, 0},   // beyond the slider: no tile larger than the output
      {{1e9f, 0.5f, 0.5f}, 0},   {{inf, 0.5f, 0.5f}, 0},
  };
  for (const Case& c : cases) {
    testkit::Pixels in = Noise(9, 7, 4);
    TilerEffect e;
    e.params = c.p;
    int result = -1;
    testkit::Pixels out = RenderEffect(e, in, 2, &result);
    EXPECT_EQ(result, c.result) << c.p.scale;
    EXPECT_EQ(out.data, std::vector<ARGB>(63, 0u)) << c.p.scale;
  }
  // Non-finite centres reach only the samplers' NaN rule: a finished, transparent render.
  for (float cx : {nan, inf, -inf, 1e30f}) {
    testkit::Pixels in = Noise(9, 7, 4);
    TilerEffect e;
    e.params = {0.5f, cx, cx};
    int result = -1;
    RenderEffect(e, in, 2, &result);
    EXPECT_EQ(result, 1) << cx;
  }
  TilerEffect e;
  EXPECT_STREQ(e.GetName(), "TilerEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 12);
  testkit::Pixels out(3, 3, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data, std::vector<ARGB>(9, 0x77777777u));
}

TEST(Tiler, ThroughTheHost) {
  using namespace breakup_reference;
  ExpectRegistration("tiler", "Tilr", "Tiling", "Tiler", 0x80056954);
  auto op = testkit::NewOperator("tiler");
  ExpectControls(op.get(), {
                               {"Scale", kTypeNumber, 0x746E6DC1, SliderTags(0, 1, 0)},
                               {"Center Offset", kTypePoint, 0x746E65C3, PointTags(0.5f, 0.5f)},
                           });
  auto img = testkit::NoiseImage(8, 8, 6);
  testkit::Pixels in = ToPixels(*img);
  auto blank = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(blank);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(blank->Row(y)[x], 0u);
  testkit::SetControl(op.get(), "Scale", 0.5);
  testkit::SetControl(op.get(), "Center Offset", 0.5, 0.5);
  for (bool fast : {false, true}) {
    auto out = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(out);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(out->Row(y)[x], in.at(2 * (x % 2), 2 * (y % 2))) << x << "," << y;
  }
}
