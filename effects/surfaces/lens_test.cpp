// Lens on tiny fixtures: the pull towards the centre, the anti-aliased rim, off-frame
// centres and bad values; then through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "lens.h"
#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "testkit.h"
#include "vorn_tags.h"

using namespace lens;

namespace {

// Copies the seeded noise into a Pixels buffer, which can lend a view to the renderer and be
// indexed by the expectations.
testkit::Pixels Noise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = img->Row(y)[x];
  return p;
}

// Runs the effect directly, without the host. The parameters are assigned after construction
// because the constructor fills in the defaults.
int32_t RenderLens(const LensParams& p, int quality, testkit::Pixels& in, testkit::Pixels& out) {
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  LensEffect e;
  e.params = p;
  e.quality = quality;
  return e.SetupAndRender(&info, nullptr);
}

// One output pixel by the lens's arithmetic, with the frame's samplers.
ARGB Expected(const LensParams& p, int quality, testkit::Pixels& in, int w, int h, int i, int j) {
  // Keeps the renderer's order of operations, such as dividing convergence by r2 before
  // multiplying by d2. The tests compare pixels exactly, and different rounding could move a
  // truncated alpha or a sample position.
  const double r = p.size * FastSqrt(static_cast<float>(w * w + h * h));
  const double r2 = r * r, ri2 = (r - 1.41) * (r - 1.41);
  const double dx = j - p.centreX * static_cast<double>(w), dy = i - p.centreY * static_cast<double>(h);
  const double d2 = dx * dx + dy * dy;
  // Zero is the cleared output. The negated test also sends a NaN distance here, just as LensRow
  // skips such a pixel.
  if (!(d2 < r2)) return 0;
  const double f = p.convergence / r2 * d2;
  ImageView vi = in.view();
  // Quality 2 is bilinear and any other value nearest, which has to match the sampler LensDraw
  // picks.
  ARGB s = (quality == 2 ? SampleBilinearClamp : SampleNearestClamp)(&vi, static_cast<float>(i - dy * f),
                                                                       static_cast<float>(j - dx * f));
  if (d2 > ri2) {
    // The alpha falls from full at the inner radius to zero at the outer one. With ri2 < d2 < r2
    // the factor stays between 0 and 1 up to rounding, so truncation is enough without a clamp.
    const int a = static_cast<int>((r2 - d2) * (1 / (r2 - ri2)) * Alpha(s));
    s = (s & 0x00FFFFFFu) | static_cast<ARGB>(a) << 24;
  }
  return s;
}

}  // namespace

TEST(Lens, DefaultsMissingViewsAndNoSize) {
  LensEffect e;
  EXPECT_STREQ(e.GetName(), "LensEffect");
  // Four floats of four bytes each.
  EXPECT_EQ(e.GetParamBlockSize(), 16);
  EXPECT_EQ(e.params.size, 0.25f);
  EXPECT_EQ(e.params.convergence, 1.0f);
  EXPECT_EQ(e.params.centreX, 0.5f);
  EXPECT_EQ(e.params.centreY, 0.5f);
  // The fill is a marker: a pixel that still holds it was not written.
  testkit::Pixels out(4, 4, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  // Only the output is set, so Render returns 0 before LensPrepare can clear anything, and the
  // marker survives.
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.at(1, 1), 0x77777777u);

  auto in = Noise(4, 4, 1);
  // Zero, negative and NaN sizes all fail the size > 0 test. The render still counts as done and
  // returns 1, with the whole output cleared.
  for (float size : {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    LensParams p = e.params;
    p.size = size;
    testkit::Pixels o(4, 4, 0x77777777);
    EXPECT_EQ(RenderLens(p, 2, in, o), 1) << size;
    for (ARGB v : o.data) ASSERT_EQ(v, 0u) << size;
  }
}

TEST(Lens, ZeroConvergenceShowsTheInputWithAnAntialiasedRim) {
  auto in = Noise(20, 20, 2);
  LensParams p = LensEffect().params;
  // Without a pull each pixel samples its own whole coordinates, so both samplers must return the
  // source pixel unchanged.
  p.convergence = 0;
  p.size = 0.3f;
  // The diagonal is sqrt(800), about 28.28, so r is about 8.49 and the rim starts at about 7.08.
  const double r = 0.3f * FastSqrt(800.0f), r2 = r * r, ri2 = (r - 1.41) * (r - 1.41);
  for (int quality : {0, 2}) {
    testkit::Pixels out(20, 20, 0x77777777);
    ASSERT_EQ(RenderLens(p, quality, in, out), 1);
    int ring = 0;
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) {
        const double d2 = (j - 10.0) * (j - 10.0) + (i - 10.0) * (i - 10.0);
        const ARGB src = in.at(j, i);
        ARGB want = d2 < r2 ? src : 0;
        if (d2 < r2 && d2 > ri2) {
          ++ring;
          const int a = static_cast<int>((r2 - d2) * (1 / (r2 - ri2)) * Alpha(src));
          want = (src & 0x00FFFFFFu) | static_cast<ARGB>(a) << 24;
        }
        ASSERT_EQ(out.at(j, i), want) << j << "," << i << " quality " << quality;
      }
    // Guards against a ring with hardly any pixels, which would leave the alpha branch above
    // almost untested.
    EXPECT_GT(ring, 10);
  }
}

TEST(Lens, PullTowardsTheCentreGrowsWithTheSquareOfTheDistance) {
  // Texel (x, y) holds x in red and y in green.
  testkit::Pixels coded(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) coded.at(x, y) = PackARGB(255, x, y, 0);
  LensParams p = LensEffect().params;
  p.size = 0.28f;  // r = 14
  testkit::Pixels out(40, 30);
  ASSERT_EQ(RenderLens(p, 0, coded, out), 1);
  // Convergence 1 on the row through the centre (20, 15): column 20 + d (1 - d^2 / r^2).
  const double r = 0.28f * FastSqrt(2500.0f);
  // Stops at 13 because 14 lies on the radius itself, where rounding decides whether the pixel is
  // drawn.
  for (int d = 0; d < 14; ++d) {
    // For d = 7 the column is 27 - 7 * 49 / 196 = 25.25, read as 25. For d = 13 it is about 21.79,
    // so the columns turn back towards the centre near the rim.
    const int want = static_cast<int>(20 + d - d * (1 / (r * r) * (d * d)));
    // Only colour is compared, since the rim changes the alpha but leaves red and green alone.
    EXPECT_EQ(Red(out.at(20 + d, 15)), want) << d;
    EXPECT_EQ(Green(out.at(20 + d, 15)), 15) << d;
  }
  // Every pixel of the picture, for pulls both ways and both samplers.
  for (float conv : {1.0f, 0.5f, 2.0f, -1.0f, -2.0f})
    for (float cx : {0.5f, 0.13f})
      for (int quality : {0, 2}) {
        p.convergence = conv;
        p.centreX = cx;
        // Puts the centre at row 18.3, and cx = 0.13 puts it at column 5.2. With r = 14 the disc
        // then crosses the left and bottom edges, and the distances are no longer whole numbers.
        p.centreY = 0.61f;
        testkit::Pixels o(40, 30, 0x77777777);
        ASSERT_EQ(RenderLens(p, quality, coded, o), 1);
        for (int i = 0; i < 30; ++i)
          for (int j = 0; j < 40; ++j)
            ASSERT_EQ(o.at(j, i), Expected(p, quality, coded, 40, 30, i, j))
                << conv << " " << cx << " q" << quality << " at " << j << "," << i;
      }
}

TEST(Lens, CentresOffTheFrameAndBadValues) {
  // The diagonal of 16 x 12 is 20, so size 0.25 gives r = 5, while a centre of -2, -2 lies at
  // column -32, row -24.
  auto in = Noise(16, 12, 3);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    LensParams p;
    bool empty;  // nothing drawn
  } cases[] = {
      {{0.25f, 1, -2, -2}, true},        // the disc lies wholly outside
      {{0.25f, 1, 0, 0}, false},         // a quarter of it in the corner
      {{2.0f, 2, 2, -2}, false},         // range ends
      {{2.0f, -2, 0.5f, 0.5f}, false},
      {{1e30f, 1, 0.5f, 0.5f}, false},
      {{inf, 1, 0.5f, 0.5f}, false},
      {{0.25f, nan, 0.5f, 0.5f}, false},
      {{0.25f, inf, 0.5f, 0.5f}, false},
      {{0.25f, -1e30f, 0.5f, 0.5f}, false},
      {{0.25f, 1, nan, 0.5f}, true},
      {{0.25f, 1, 1e30f, -inf}, true},
      {{0.0353f, 1, 0.5f, 0.5f}, false},  // r near 0.705, where the ring is empty
  };
  for (const Case& c : cases)
    for (int quality : {0, 2}) {
      testkit::Pixels out(16, 12, 0x77777777);
      ASSERT_EQ(RenderLens(c.p, quality, in, out), 1);
      bool any = false;
      for (ARGB v : out.data) {
        // The clear covers the whole output, so no marker may remain whether or not the disc
        // reaches the pixel.
        ASSERT_NE(v, 0x77777777u);
        any |= v != 0;
      }
      // For the other cases this loop checks just the return value and the clear, because a NaN or
      // huge pull has no pixel values worth fixing here.
      if (c.empty) {
        EXPECT_FALSE(any) << c.p.size << " " << c.p.centreX;
      }
    }
  // Only the part of a corner lens inside the output is drawn: the pixels it covers agree
  // with the arithmetic.
  LensParams p = {0.25f, 1, 0, 0};
  testkit::Pixels out(16, 12);
  RenderLens(p, 2, in, out);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 16; ++j) ASSERT_EQ(out.at(j, i), Expected(p, 2, in, 16, 12, i, j)) << j << "," << i;
}

TEST(LensPlugin, RegistrationControlsAndARender) {
  Registry* reg = testkit::LoadPlugin("lens")->registry();
  EXPECT_EQ(reg->Version(), 0x80054C51u);
  EXPECT_EQ(reg->String(kRegId), "Lens");
  EXPECT_EQ(reg->String(kRegDescription), "Fish Eye Lens");
  EXPECT_EQ(reg->String(kRegName), "Lens");
  auto op = testkit::NewOperator("lens");
  std::vector<std::string> names;
  // The main input comes first, then the controls in slot order.
  for (auto& in : op->inputs) names.push_back(in->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Main Input", "Size", "Convergence", "Center Offset"}));
  struct Want {
    const char* label;
    uint32_t id, dataType;
    std::vector<std::pair<uint32_t, double>> tags;
  } want[] = {
      {"Size", 0x657A69D3, kTypeNumber,
       {{kTagControlKind, kControlScrubber}, {kTagSoftMin, 0}, {kTagSoftMax, 2}, {kTagDefault, 0.25}, {kTagMin, 0}}},
      {"Convergence", 0x687465C4, kTypeNumber,
       {{kTagControlKind, kControlSlider}, {kTagMin, -2}, {kTagMax, 2}, {kTagDefault, 1}}},
      {"Center Offset", 0x746E65C3, kTypePoint,
       {{kTagControlKind, kControlPoint}, {kTagControlStyle, kStyleCrosshair}, {kTagMin, -2}, {kTagMax, 2}, {kTagDefaultX, 0.5},
        {kTagDefaultY, 0.5}}},
  };
  for (const Want& w : want) {
    const Input* in = testkit::FindControl(op.get(), w.label);
    ASSERT_NE(in, nullptr) << w.label;
    EXPECT_EQ(in->id, w.id) << w.label;
    EXPECT_EQ(in->dataType, w.dataType) << w.label;
    // Stops the test on a size mismatch, so the loop below cannot index past the tags present.
    // Tags are matched by position, which makes their order part of the expectation.
    ASSERT_EQ(in->tags.items.size(), w.tags.size()) << w.label;
    for (size_t k = 0; k < w.tags.size(); ++k) {
      const TagItem& t = in->tags.items[k];
      EXPECT_EQ(t.tag, w.tags[k].first) << w.label << " " << k;
      // Tags of class 2 keep their value in number, the others in word; both are compared as
      // double.
      EXPECT_EQ(TagClass(t.tag) == 2 ? t.number : static_cast<double>(t.word), w.tags[k].second) << w.label << " " << k;
    }
  }

  testkit::SetControl(op.get(), "Size", 0.3);
  testkit::SetControl(op.get(), "Convergence", -0.7);
  testkit::SetControl(op.get(), "Center Offset", 0.3, 0.55);
  auto img = testkit::NoiseImage(24, 18, 6);
  testkit::Pixels in(24, 18);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) in.at(x, y) = img->Row(y)[x];
  // Must repeat the control values set above, as the expected pixels are computed from this block
  // and not from the operator.
  const LensParams p = {0.3f, -0.7f, 0.3f, 0.55f};
  for (bool fast : {false, true}) {
    auto out = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(out);
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 24; ++x)
        ASSERT_EQ(out->Row(y)[x], Expected(p, fast ? 0 : 2, in, 24, 18, y, x)) << x << "," << y;
  }
}

TEST(LensPlugin, RenderThroughVorn) {
  // This test starts the vorn executable, so it is skipped where that has not been built.
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("lens_vorn");
  auto img = testkit::NoiseImage(30, 20, 12);
  testkit::WritePng(dir + "/in.png", *img);
  // Center Offset is quoted because its name contains a space.
  auto r = testkit::RunVorn("render lens -q -i " + dir + "/in.png -o " + dir +
                            "/out.png --set Size=0.35 --set Convergence=0 --set \"Center Offset=0.4,0.5\"");
  // A failed run stops here with its error text, before the output image is read.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  ASSERT_TRUE(out);
  // Convergence 0: inside the disc the input itself, the rim faded, outside transparent.
  testkit::Pixels in(30, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) in.at(x, y) = img->Row(y)[x];
  const LensParams p = {0.35f, 0, 0.4f, 0.5f};
  // The centre is column 0.4 * 30 = 12, row 0.5 * 20 = 10, so this pixel has distance 0 and passes
  // through unchanged.
  EXPECT_EQ(out->Row(10)[12], img->Row(10)[12]);
  // Here d2 = 17 * 17 + 10 * 10 = 389, well beyond r2 of about 159.
  EXPECT_EQ(out->Row(0)[29], 0u);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(out->Row(y)[x], Expected(p, 2, in, 30, 20, y, x)) << x << "," << y;
}
