// Griddler against its arithmetic written out per pixel, hand-worked cells, and the plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "breakup_reference.h"
#include "griddler.h"
#include "pixel_toolkit.h"

using namespace griddler;

namespace {

using breakup_reference::RenderEffect;

// One output pixel worked out plainly, nothing hoisted.
ARGB Reference(const GriddlerParams& p, const ImageView* in, int W, int H, int i, int j, int quality) {
  const int I = W / 2, J = H / 2;
  double m = std::sqrt(double(W) * W + double(H) * H) * p.size * 0.5;
  if (!(m > 2)) m = 2;
  const double o = m / 2;
  const double theta = p.rotation * 360.0;
  // Reads the input at the output's own row and column, so this case needs an input at least as
  // large as the output.
  if (p.scaleX == 1 && p.scaleY == 1 && theta == 0) return ViewRow(*in, i)[j];
  if (p.scaleX == 0 || p.scaleY == 0) return 0;
  const Sampler sample = quality == 2 ? SampleBilinearTransparent : SampleNearestTransparent;
  const double v = (i - J) + o;
  const double P = std::floor(v / m);
  const double ty = (v - P * m) - o;
  const double u = o + (j - I);
  const double U = std::floor(u / m);
  const double tx = (u - U * m) - o;
  const double rad = theta * 3.14159265358979323846 / 180.0;
  // The turn comes before the division, so the scales act along the input's axes and not the
  // cell's.
  const double sx = (tx * std::cos(rad) + ty * std::sin(rad)) / p.scaleX;
  const double sy = (-tx * std::sin(rad) + ty * std::cos(rad)) / p.scaleY;
  const bool cut = p.cutTiles != 0;
  if (cut && (std::fabs(sx) > o + 1 / std::fabs(p.scaleX) || std::fabs(sy) > o + 1 / std::fabs(p.scaleY))) return 0;
  // The row position is the first coordinate and the column position the second; both are narrowed
  // to float only here, after the sums in double.
  ARGB px = sample(in, static_cast<float>(J + P * m + sy), static_cast<float>(I + U * m + sx));
  int a = px >> 24;
  if (cut && a != 0) {
    // Alpha is cut to a whole number after each axis, as in Render; multiplying both factors first
    // could round differently and break the exact comparison.
    if (std::fabs(sx) > o) a = static_cast<int>(a * (1 - (std::fabs(sx) - o) * std::fabs(p.scaleX)));
    if (std::fabs(sy) > o) a = static_cast<int>(a * (1 - (std::fabs(sy) - o) * std::fabs(p.scaleY)));
    px = (px & 0xFFFFFF) | (static_cast<ARGB>(a) << 24);
  }
  return px;
}

testkit::Pixels Noise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  return breakup_reference::ToPixels(*img);
}

GriddlerParams Params(float size, float sx, float sy, float turns, int cut) { return {size, sx, sy, turns, cut, 0}; }

}  // namespace

// Compares without a tolerance, so Render and Reference have to round in the same places. The
// cases mix negative and uneven scales, both cut settings and a size of 0, which reaches the
// smallest cell edge.
TEST(Griddler, EveryPixelMatchesThePlainForm) {
  const GriddlerParams cases[] = {
      Params(0.25f, 0.05f, 0.05f, 0.25f, 1),  // defaults
      Params(0.25f, 0.05f, 0.05f, 0.25f, 0), Params(0.5f, 0.7f, 0.3f, 0.1f, 1),  Params(0.4f, -0.5f, 0.8f, -0.3f, 1),
      Params(0.0f, 0.5f, 0.5f, 0.0f, 1),      Params(2.0f, 2.0f, -2.0f, 1.0f, 1), Params(1.0f, 1.0f, 1.0f, 0.125f, 0),
      Params(0.3f, 1.0f, 0.9f, 0.0f, 1),      Params(0.15f, -1.3f, -0.2f, 0.6f, 0),
  };
  // Width, then height. At 40 x 23 size 0.25 gives an edge of sqrt(2129) * 0.125, about 5.77, so
  // cell edges fall between pixels; at 1 x 1 even size 2 gives only 1.41 and the edge is raised to
  // 2.
  const int sizes[][2] = {{1, 1}, {2, 3}, {17, 11}, {40, 23}};
  for (const auto& sz : sizes)
    for (const GriddlerParams& p : cases)
      for (int quality : {0, 2}) {
        testkit::Pixels in = Noise(sz[0], sz[1], 7);
        GriddlerEffect e;
        e.params = p;
        int result = 0;
        testkit::Pixels out = RenderEffect(e, in, quality, &result);
        ASSERT_EQ(result, 1);
        ImageView vi = in.view();
        // The picture is indexed by column then row, Reference by row then column.
        for (int i = 0; i < sz[1]; ++i)
          for (int j = 0; j < sz[0]; ++j)
            ASSERT_EQ(out.at(j, i), Reference(p, &vi, sz[0], sz[1], i, j, quality))
                << sz[0] << "x" << sz[1] << " size " << p.size << " scale " << p.scaleX << "," << p.scaleY << " rot "
                << p.rotation << " cut " << p.cutTiles << " q" << quality << " at " << j << "," << i;
      }
}

// Size 0 gives cells of 2 pixels; scale 0.5 and no turn show pixel 2n of the cell's
// neighbourhood at both 2n and 2n + 1. With cut tiles the odd offsets lie half a pixel
// beyond the cut square, so their alpha halves once per axis.
TEST(Griddler, TwoPixelCellsByHand) {
  testkit::Pixels in = Noise(8, 8, 3);
  for (ARGB& p : in.data) p |= 0xFF000000u;
  for (int cut : {0, 1})
    for (int quality : {0, 2}) {
      GriddlerEffect e;
      e.params = Params(0.0f, 0.5f, 0.5f, 0.0f, cut);
      testkit::Pixels out = RenderEffect(e, in, quality);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          // Column 5: u = 1 + (5 - 4) = 2, so U = 1, tx = -1 and colBase = 6; -1 / 0.5 = -2 leads
          // to column 4, which is 5 & ~1. The positions are whole numbers, so both qualities
          // expect the same pixel.
          ARGB want = in.at(x & ~1, y & ~1);
          if (cut) {
            // An odd column has ax = 2 against o = 1, so the factor is 1 - 1 * 0.5: 255 becomes
            // 127, and then 63 if the row is odd too.
            int a = 255;
            if (x & 1) a = a / 2;
            if (y & 1) a = a / 2;
            want = (want & 0xFFFFFF) | (static_cast<ARGB>(a) << 24);
          }
          ASSERT_EQ(out.at(x, y), want) << "cut " << cut << " q" << quality << " at " << x << "," << y;
        }
    }
}

// Covers the plain copy, the zero scale and the missing view, which all leave Render before its
// row loop, and also the size of the block and its reserved field.
TEST(Griddler, IdentityZeroScaleAndMissingViews) {
  for (int cut : {0, 1})
    for (float size : {0.0f, 0.25f, 2.0f}) {
      testkit::Pixels in = Noise(13, 7, 5);
      GriddlerEffect e;
      // Unit scales and no turn take the copy shortcut, where neither cell size nor cutting plays
      // a part, so the output must equal the input throughout.
      e.params = Params(size, 1.0f, 1.0f, 0.0f, cut);
      EXPECT_EQ(RenderEffect(e, in, 2).data, in.data) << size << " " << cut;
    }
  // A smaller input than the output: the copy covers what it can, the rest is cleared.
  {
    // The non-zero fill in the output makes a pixel that was not cleared show up.
    testkit::Pixels in = Noise(3, 2, 5), out(5, 4, 0x5A5A5A5A);
    ImageView vi = in.view(), vo = out.view();
    FrameInfo info{};
    info.input = &vi;
    info.output = &vo;
    GriddlerEffect e;
    e.params = Params(0.25f, 1.0f, 1.0f, 0.0f, 1);
    ASSERT_EQ(e.SetupAndRender(&info, nullptr), 1);
    EXPECT_EQ(out.at(2, 1), in.at(2, 1));
    EXPECT_EQ(out.at(3, 1), 0u);
    EXPECT_EQ(out.at(0, 3), 0u);
  }
  // Negative zero compares equal to zero, so it takes the same exit.
  for (auto scales : {std::pair{0.0f, 0.5f}, std::pair{0.5f, 0.0f}, std::pair{-0.0f, -0.0f}}) {
    testkit::Pixels in = Noise(9, 9, 5);
    GriddlerEffect e;
    e.params = Params(0.25f, scales.first, scales.second, 0.1f, 0);
    int result = 0;
    testkit::Pixels out = RenderEffect(e, in, 2, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.data, std::vector<ARGB>(81, 0u));
  }
  // The reserved field travels with the block and changes nothing.
  {
    testkit::Pixels in = Noise(12, 8, 5);
    GriddlerParams a = Params(0.3f, 0.4f, 0.6f, 0.1f, 1), b = a;
    b.reserved = 0x7FC00001;
    GriddlerEffect ea, eb;
    ea.SetParams(&a);
    eb.SetParams(&b);
    EXPECT_EQ(eb.params.reserved, 0x7FC00001);
    EXPECT_EQ(RenderEffect(ea, in, 2).data, RenderEffect(eb, in, 2).data);
  }
  GriddlerEffect e;
  EXPECT_STREQ(e.GetName(), "GriddleEffect");
  // Six fields of four bytes each, the reserved one included.
  EXPECT_EQ(e.GetParamBlockSize(), 24);
  testkit::Pixels out(3, 3, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  // Only the output is set; Render must return 0 before it touches the pixels, so the fill stays.
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data, std::vector<ARGB>(9, 0x77777777u));
}

// Tiny scales throw sample positions far beyond any picture (1/1e-45 does not even fit
// in a float); they must come out transparent, never wrap back into the input.
TEST(Griddler, TinyAndBrokenScalesStayInsideTheInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // 1e-45f becomes the smallest subnormal float, about 1.4e-45, which is not zero, so the
  // zero-scale exit does not catch it.
  const float tiny[] = {1e-30f, -1e-38f, 1e-45f, -1e-45f};
  for (float s : tiny)
    for (int quality : {0, 2}) {
      // Size 0 on an even width: cells of 2, the cell centre sits on the even columns.
      testkit::Pixels in = Noise(8, 6, 9);
      for (ARGB& p : in.data) p |= 0xFF000000u;
      GriddlerEffect e;
      // A Y scale of 1 with no turn keeps the rows in place. An even column has tx = 0, and 0 / s
      // is 0 however small s is; an odd one has tx = -1 and lands far outside.
      e.params = Params(0.0f, s, 1.0f, 0.0f, 0);
      testkit::Pixels out = RenderEffect(e, in, quality);
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(out.at(x, y), (x & 1) ? 0u : in.at(x, y)) << s << " q" << quality << " at " << x << "," << y;
    }
  // Non-finite controls: a finished render, nothing read or written outside.
  const GriddlerParams broken[] = {
      Params(nan, 0.5f, 0.5f, 0.1f, 1), Params(inf, 0.5f, 0.5f, 0.1f, 1), Params(1e30f, 0.5f, 0.5f, 0.1f, 1),
      Params(0.25f, nan, 0.5f, 0.1f, 1), Params(0.25f, inf, -inf, 0.1f, 1), Params(0.25f, 0.5f, 0.5f, nan, 0),
      Params(0.25f, 0.5f, 0.5f, 1e30f, 1), Params(-1.0f, 0.5f, 0.5f, 0.0f, 1),
  };
  for (const GriddlerParams& p : broken)
    for (int quality : {0, 2}) {
      testkit::Pixels in = Noise(7, 5, 9);
      GriddlerEffect e;
      e.params = p;
      int result = 0;
      // The picture is dropped and only the result checked, since these blocks have no worked-out
      // pixels to compare with. An infinite size, for one, makes both v and m infinite, so v / m
      // is already NaN.
      RenderEffect(e, in, quality, &result);
      EXPECT_EQ(result, 1);
    }
  // A NaN size counts as the smallest cell.
  testkit::Pixels in = Noise(8, 6, 9);
  GriddlerEffect a, b;
  a.params = Params(nan, 0.5f, 0.5f, 0.0f, 1);
  b.params = Params(0.0f, 0.5f, 0.5f, 0.0f, 1);
  EXPECT_EQ(RenderEffect(a, in, 2).data, RenderEffect(b, in, 2).data);
}

TEST(Griddler, ThroughTheHost) {
  using namespace breakup_reference;
  ExpectRegistration("griddler", "Grdr", "Break image into sub/grid images", "Griddler", 0x80050404);
  auto op = testkit::NewOperator("griddler");
  // The dial's default is expected in degrees, 0.25 turns * 360 = 90, and its centre is "Size",
  // the label of the slot that centreSlot names.
  ExpectControls(op.get(), {
                               {"Size", kTypeNumber, 0x657A69D3, SliderTags(0, 2, 0.25f)},
                               {"Scale - X", kTypeNumber, 0x58746CC4, SliderTags(-2, 2, 0.05f)},
                               {"Scale - Y", kTypeNumber, 0x59746CC4, SliderTags(-2, 2, 0.05f)},
                               {"Rotation", kTypeNumber, 0x6C676EC1, DialTags(90.0, "Size")},
                               {"Cut Tiles", kTypeNumber, 0x706172D7, CheckBoxTags(1, 1)},
                           });
  // Defaults: the plainly worked picture for the default block.
  auto img = testkit::NoiseImage(31, 19, 4);
  testkit::Pixels in = ToPixels(*img);
  ImageView vi = in.view();
  // A fast render is compared with quality 0, a normal one with quality 2.
  for (bool fast : {false, true}) {
    auto out = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(out);
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < 31; ++x)
        ASSERT_EQ(out->Row(y)[x], Reference(Params(0.25f, 0.05f, 0.05f, 0.25f, 1), &vi, 31, 19, y, x, fast ? 0 : 2));
  }
  // The hand-worked two-pixel cells through the controls (the dial in degrees).
  testkit::SetControl(op.get(), "Size", 0);
  testkit::SetControl(op.get(), "Scale - X", 0.5);
  testkit::SetControl(op.get(), "Scale - Y", 0.5);
  testkit::SetControl(op.get(), "Rotation", 0);
  testkit::SetControl(op.get(), "Cut Tiles", 0);
  // Each pixel holds its own column in bits 8 to 15 and its row in the low bits, so the output
  // shows which input pixel it came from.
  auto small = testkit::MakeImage(8, 4, [](int x, int y) { return 0xFF000000u | (x << 8) | y; });
  auto out = vornhost::Render(op.get(), 0, false, small.get());
  ASSERT_TRUE(out);
  // Column 5, row 3 shows column 4, row 2, which is 0xFF000402.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out->Row(y)[x], 0xFF000000u | ((x & ~1) << 8) | (y & ~1)) << x << "," << y;
}
