// Kaleida: the nine folds by hand, the mirror, every pixel against the plain form, the plug-in.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "breakup_reference.h"
#include "kaleida.h"
#include "pixel_toolkit.h"

using namespace kaleida;

namespace {

using breakup_reference::RenderEffect;

testkit::Pixels Noise(int w, int h, uint32_t seed) { return breakup_reference::ToPixels(*testkit::NoiseImage(w, h, seed)); }

double Mod(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

double MirrorRef(double v, double d) {
  if (d == 0) return 0;
  const double q = std::floor(v / d);
  const double f = v - q * d;
  return std::fmod(q, 2.0) != 0 ? d - f : f;
}

// One output pixel worked out plainly; the fold from the library (its table is tested by hand).
ARGB Reference(const KaleidaParams& p, const ImageView* in, int W, int H, int i, int j, int quality) {
  double T = W * double(p.size);
  if (!(T > 0)) T = 0;
  const double h = T / 2;
  const double cx = W * double(p.centreX), cy = H * double(p.centreY);
  const double gx = p.floatTiles ? cx : W / 2.0, gy = p.floatTiles ? cy : H / 2.0;
  const double ox = gx - h, oy = gy - h;
  const double y = (T > 0 ? Mod((i - oy) + 0.5, T) : 0) - h;
  const double x = (T > 0 ? Mod((j - ox) + 0.5, T) : 0) - h;
  double a, b;
  KaleidaFold(p.style >= 1 && p.style <= 9 ? p.style - 1 : 7, x, y, h, &a, &b);
  const double phi = (p.rotation * 360.0 + 180.0) * 3.14159265358979323846 / 180.0;
  const double X = MirrorRef(a * std::cos(phi) - b * std::sin(phi) + cx, W - 2);
  const double Y = MirrorRef(a * std::sin(phi) + b * std::cos(phi) + cy, H - 2);
  const Sampler sample = quality == 2 ? SampleBilinearClamp : SampleNearestClamp;
  return sample(in, static_cast<float>(Y), static_cast<float>(X));
}

KaleidaParams Params(float size, float turns, float cx, float cy, int floatTiles, int style) {
  return {size, turns, cx, cy, floatTiles, style};
}

}  // namespace

TEST(Kaleida, FoldsByHand) {
  // (x, y) in each quadrant and on the axes, half tile 10.
  struct Case {
    int fold;
    double x, y, a, b;
  } cases[] = {
      {0, -3, -4, 3, 4},    {0, 3, -4, 3, 4},      {0, -0.0, 2, 0, 2},
      {1, -3, -4, 3, 4},    {1, -3, 4, 4, 3},      {1, 3, -4, 4, 3},    {1, 3, 4, 3, 4},    {1, 0, -4, 0, -4},
      {2, -3, -4, 4, 3},    {2, -3, 4, 4, 3},      {2, 3, -4, 3, 4},    {2, 3, 4, 3, 4},    {2, -3, 0, -3, 0},
      {3, -3, -4, 4, 3},    {3, -3, 4, 3, 4},      {3, 3, -4, 4, 3},    {3, 3, 4, 3, 4},
      {4, -3, -4, 3, 6},    {4, -3, 4, 3, 4},      {4, 3, 0, 3, 0},
      {5, -3, -4, 3, 4},    {5, 5, -2, 2, 5},
      {6, 3, -4, -3, 4},    {6, -3, -4, 3, 4},     {6, 4, 3, 3, 4},     {6, -5, 4, -4, 5},  {6, 1, -1, -1, 1},
      {7, -3, -4, 3, 4},    {7, 3, -4, 7, 4},      {7, -3, 4, 7, 4},    {7, 3, 4, 3, 4},    {7, 0, -2, 0, 2},
      {8, 1, 5, 1, 5},      {8, -5, 1, 1, 5},      {8, 2, 2, 0, 0.70710677 * 4},
      {8, 3, 4, 0.70710677, 0.70710677 * 7},       {8, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double a = 99, b = 99;
    KaleidaFold(c.fold, c.x, c.y, 10, &a, &b);
    EXPECT_EQ(a, c.a) << "fold " << c.fold << " at " << c.x << "," << c.y;
    EXPECT_EQ(b, c.b) << "fold " << c.fold << " at " << c.x << "," << c.y;
  }
  // Starfish: just below tan 67.5 deg the wedge is reflected, at or above it it stays.
  double a, b;
  KaleidaFold(8, 1, 2.414, 10, &a, &b);
  EXPECT_EQ(a, 0.70710677 * (2.414 - 1));
  KaleidaFold(8, 1, 2.4142136, 10, &a, &b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2.4142136);
  // Any style outside 1..9 folds as "Flipper".
  for (int style : {0, -1, 10, INT_MAX, INT_MIN}) EXPECT_EQ(KaleidaFoldIndex(style), 7) << style;
  for (int style = 1; style <= 9; ++style) EXPECT_EQ(KaleidaFoldIndex(style), style - 1);
}

TEST(Kaleida, MirrorIsATriangleWave) {
  struct Case {
    double v, d, want;
  } cases[] = {
      {3, 7, 3},  {7, 7, 7},  {8, 7, 6},    {14, 7, 0},  {15, 7, 1},  {-1, 7, 1}, {-7, 7, 7},
      {-8, 7, 6}, {2.5, 0, 0}, {-4, 0, 0},  {1e300, 7, MirrorRef(1e300, 7)},
      // The range -1 of a one-pixel picture lands in [-1, 0]: q = floor(0.5 / -1) = -1 is odd,
      // f = -0.5 and the result is -1 - f; 5 gives q = -5, f = 0 and so -1.
      {0.5, -1, -0.5}, {5, -1, -1}, {-0.25, -1, -0.25}, {2, -1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(KaleidaMirror(c.v, c.d), c.want) << c.v << " " << c.d;
  EXPECT_TRUE(std::isnan(KaleidaMirror(std::nan(""), 7)));
}

TEST(Kaleida, EveryPixelMatchesThePlainForm) {
  const int sizes[][2] = {{1, 1}, {4, 1}, {1, 6}, {2, 2}, {3, 5}, {17, 11}, {33, 20}};
  const KaleidaParams looks[] = {
      Params(0.25f, 0.0f, 0.5f, 0.5f, 0, 0), Params(0.4f, 0.1f, 0.3f, 0.7f, 1, 0), Params(2.0f, -0.3f, 0.5f, 0.5f, 0, 0),
      Params(0.13f, 0.5f, -1.5f, 1.8f, 1, 0), Params(1.2f, 0.25f, 2.0f, -2.0f, 0, 0),
  };
  for (const auto& sz : sizes)
    for (KaleidaParams p : looks)
      for (int style = 1; style <= 9; ++style)
        for (int quality : {0, 2}) {
          p.style = style;
          testkit::Pixels in = Noise(sz[0], sz[1], 13);
          KaleidaEffect e;
          e.SetParams(&p);
          int result = 0;
          testkit::Pixels out = RenderEffect(e, in, quality, &result);
          ASSERT_EQ(result, 1);
          ImageView vi = in.view();
          for (int i = 0; i < sz[1]; ++i)
            for (int j = 0; j < sz[0]; ++j)
              ASSERT_EQ(out.at(j, i), Reference(p, &vi, sz[0], sz[1], i, j, quality))
                  << sz[0] << "x" << sz[1] << " style " << style << " size " << p.size << " q" << quality << " at "
                  << j << "," << i;
        }
}

TEST(Kaleida, FlatColourTurnedOffsetsAndBadValues) {
  // Size 0 (and a negative or NaN size): every pixel is the sample at the centre point.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float size : {0.0f, -0.5f, nan}) {
    testkit::Pixels in = Noise(9, 7, 1);
    ImageView vi = in.view();
    KaleidaEffect e;
    KaleidaParams p = Params(size, 0.2f, 0.5f, 0.5f, 0, 8);
    e.SetParams(&p);
    const ARGB want = SampleBilinearClamp(&vi, 3.5f, 4.5f);
    EXPECT_EQ(RenderEffect(e, in, 2).data, std::vector<ARGB>(63, want)) << size;
  }
  // Rotation 0 still turns by 180 degrees: with Unfold on a tile covering the frame the
  // top-left pixel shows the input mirrored through the centre, down and to the right.
  {
    testkit::Pixels in(11, 11);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 11; ++x) in.at(x, y) = 0xFF000000u | (x << 8) | y;
    KaleidaEffect e;
    KaleidaParams p = Params(2.0f, 0.0f, 0.5f, 0.5f, 0, 1);
    e.SetParams(&p);
    testkit::Pixels out = RenderEffect(e, in, 0);
    // T = 22, h = 11, O = (5.5 - 11) so the pixel (0, 0) lies at offset (-5, -5):
    // folded to (5, 5), turned to about (-5, -5), plus C (5.5, 5.5) gives (0.5, 0.5).
    EXPECT_EQ(out.at(0, 0), in.at(0, 0));
    // Pixel (10, 10) is at offset (5, 5), the same fold: it shows the same source point.
    EXPECT_EQ(out.at(10, 10), in.at(0, 0));
  }
  // Styles outside 1..9 draw the "Flipper" picture; non-finite values finish the render.
  testkit::Pixels in = Noise(12, 9, 2);
  KaleidaEffect ref;
  KaleidaParams p = Params(0.3f, 0.1f, 0.4f, 0.6f, 1, 8);
  ref.SetParams(&p);
  const std::vector<ARGB> flipper = RenderEffect(ref, in, 2).data;
  for (int style : {0, 10, -3, INT_MAX}) {
    KaleidaEffect e;
    p.style = style;
    e.SetParams(&p);
    EXPECT_EQ(RenderEffect(e, in, 2).data, flipper) << style;
  }
  const float inf = std::numeric_limits<float>::infinity();
  const KaleidaParams broken[] = {Params(inf, 0.1f, 0.5f, 0.5f, 0, 3), Params(0.3f, nan, 0.5f, 0.5f, 0, 3),
                                  Params(0.3f, 1e30f, 0.5f, 0.5f, 1, 9), Params(0.3f, 0.1f, nan, inf, 1, 5),
                                  Params(1e30f, 0.1f, -1e30f, 0.5f, 0, 7)};
  for (const KaleidaParams& b : broken) {
    KaleidaEffect e;
    e.SetParams(&b);
    int result = 0;
    RenderEffect(e, in, 2, &result);
    EXPECT_EQ(result, 1);
  }
  // The rotation coefficients follow the block even when it is written directly.
  KaleidaEffect direct, viaSet;
  KaleidaParams q = Params(0.3f, 0.17f, 0.4f, 0.6f, 0, 2);
  viaSet.SetParams(&q);
  direct.params = q;
  EXPECT_EQ(RenderEffect(direct, in, 2).data, RenderEffect(viaSet, in, 2).data);
  // Missing views: 0, the output untouched.
  testkit::Pixels out(3, 3, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(direct.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data, std::vector<ARGB>(9, 0x77777777u));
  EXPECT_STREQ(direct.GetName(), "KaleidaEffect");
  EXPECT_EQ(direct.GetParamBlockSize(), 24);
}

TEST(Kaleida, OnePixelHighPictureMirrorsIntoTheRangeMinusOne) {
  // 4x1, opaque, red 10, 60, 110, 160 from the left; the defaults (size 0.25, Flipper).
  // T = 1, h = 0.5, C = G = (2, 0.5), O = (1.5, 0); Dx = 2, Dy = -1. Every pixel has the
  // offset (-0.5, 0), which Flipper folds to (0, 0); turned it stays there, so (X, Y) = C.
  // X = 2: q = 1 is odd, f = 0, X = 2 - 0. Y = 0.5: q = floor(0.5 / -1) = -1 is odd,
  // f = 0.5 - 1 = -0.5, Y = -1 - f = -0.5.
  testkit::Pixels in(4, 1);
  const int reds[4] = {10, 60, 110, 160};
  for (int x = 0; x < 4; ++x) in.at(x, 0) = PackARGB(255, reds[x], 0, 0);
  KaleidaEffect e;
  const KaleidaParams defaults = e.params;
  e.SetParams(&defaults);
  // Bilinear at (-0.5, 2): y0 = -1, fy = 128, fx = 0. The top neighbours are row -1, clamped
  // to row 0 with alpha 0; the bottom ones are row 0. Alpha 0 + floor(255 * 128 / 256) = 127,
  // red 110 in both rows.
  EXPECT_EQ(RenderEffect(e, in, 2).data, std::vector<ARGB>(4, PackARGB(127, 110, 0, 0)));
  // Nearest truncates -0.5 to row 0: column 2 as it is.
  EXPECT_EQ(RenderEffect(e, in, 0).data, std::vector<ARGB>(4, PackARGB(255, 110, 0, 0)));
}

TEST(Kaleida, ThroughTheHost) {
  using namespace breakup_reference;
  ExpectRegistration("kaleida", "Kal", "KaleidaScopic effects", "Kaleida", 0x80054C4B);
  auto op = testkit::NewOperator("kaleida");
  ExpectControls(op.get(), {
                               {"Size", kTypeNumber, 0x657A69D3, SliderTags(0, 2, 0.25f)},
                               {"Center Offset", kTypePoint, 0x746E65C3, PointTags(0.5f, 0.5f)},
                               {"Rotation", kTypeNumber, 0x6C676EC1, DialTags(0.0, "Center Offset")},
                               {"Float Tiles", kTypeNumber, 0x706172D7, CheckBoxTags(0, 1)},
                               {"Style", kTypeNumber, 0x6C7974D3,
                                ComboTags({"Unfold", "Wheel", "Fish Head", "Can", "Flip Flip", "Flower", "Cross",
                                           "Flipper", "Starfish"},
                                          7)},
                           });
  auto img = testkit::NoiseImage(23, 14, 8);
  testkit::Pixels in = ToPixels(*img);
  ImageView vi = in.view();
  for (bool fast : {false, true}) {
    auto out = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(out);
    for (int y = 0; y < 14; ++y)
      for (int x = 0; x < 23; ++x)
        ASSERT_EQ(out->Row(y)[x], Reference(Params(0.25f, 0, 0.5f, 0.5f, 0, 8), &vi, 23, 14, y, x, fast ? 0 : 2));
  }
  // Host values: the dial in degrees, the combo 0-based, the check box truncated.
  testkit::SetControl(op.get(), "Rotation", 45);
  testkit::SetControl(op.get(), "Style", 2);  // "Fish Head"
  testkit::SetControl(op.get(), "Float Tiles", 1.7);
  testkit::SetControl(op.get(), "Center Offset", 0.3, 0.6);
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(out);
  const KaleidaParams p = Params(0.25f, static_cast<float>(45 * double(0.0027777778f)), 0.3f, 0.6f, 1, 3);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 23; ++x) ASSERT_EQ(out->Row(y)[x], Reference(p, &vi, 23, 14, y, x, 2)) << x << "," << y;
}
