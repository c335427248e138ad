// Page Turn on a two-column fixture whose fold line is horizontal, so that every sample
// position can be worked out by hand; then bad values, the host controls and a keyed
// transition through vorn.
#include "page_turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "pixel_toolkit.h"
#include "testkit.h"
#include "surfaces_reference.h"
#include "vorn_tags.h"

using namespace page_turn;

namespace {

using surfaces_reference::RenderViews;

constexpr int kW = 2, kH = 32;

// Row r, column c of the fixture: every pixel different, odd rows partly transparent.
ARGB FixturePixel(int c, int r) { return PackARGB(r % 2 ? 160 : 255, r * 8, 20 + c * 100, 255 - r * 8); }

testkit::Pixels Fixture() {
  testkit::Pixels p(kW, kH);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) p.at(c, r) = FixturePixel(c, r);
  return p;
}

// Fold direction 0 turns gives the normal (0, -1); the edge point at row 16.5 and the
// minimum radius of 4 make c = 16.5 - i. Light direction 0 lies along the fold (w = 1).
PageTurnParams HorizontalFold() {
  PageTurnEffect e;
  PageTurnParams p = e.params;
  p.foldDirection = 0;
  p.foldRadius = 0;
  p.lightDirection = 0;
  p.edgeX = 0.5f;
  p.edgeY = 0.515625f;
  p.backSide = 2;
  p.renderWhat = 1;
  return p;
}

ARGB Soft(ARGB p, double f) { return (p & 0x00FFFFFFu) | (static_cast<ARGB>(static_cast<int>(Alpha(p) * f)) << 24); }

// The picture the geometry predicts for the horizontal fold, row by row (c = 16.5 - i):
// rows 0-16 flat, the flap from row i + 4*pi + 2c; rows 17-20 on the curl, the front from
// row F and the back from row B; row 20 in the soft band (c + R = 0.5); rows 21 on beyond.
struct CurlRow {
  int row;
  float front, back;
  int highlight;  // trunc(w * b * 256) where b > 0, else 0
  double soften;  // 1 outside the band
};
constexpr CurlRow kCurl[] = {
    {17, 17.0013113f, 28.5650593f, 0, 1},    // m = 0.0798: b < 0
    {18, 18.0375871f, 27.5287835f, 80, 1},   // m = 0.2447: b * 256 = 80.43
    {19, 19.2005261f, 26.3658445f, 175, 1},  // m = 0.4298: b * 256 = 175.56
    {20, 20.7617433f, 24.8046273f, 0, 0.5},  // m = 0.6783: b < 0; c + R = 0.5
};

std::vector<ARGB> Predicted(const ImageView& in, int mode, int quality, bool highlight = true, ARGB paper = 0,
                            bool usePaper = false) {
  const Sampler s = quality == 2 ? SampleBilinearClamp : SampleNearestClamp;
  auto back = [&](float row, int col) {
    const ARGB b = s(&in, row, static_cast<float>(col));
    return usePaper ? ((b & 0xFF000000u) | paper) : b;
  };
  std::vector<ARGB> out(kW * kH, 0);
  for (int i = 0; i < kH; ++i)
    for (int j = 0; j < kW; ++j) {
      ARGB& o = out[i * kW + j];
      if (i <= 16) {
        const ARGB sheet = ViewRow(in, i)[j];
        const ARGB flap = back(static_cast<float>(45.56637061435917 - i), j);  // i + 4*pi + 2*(16.5 - i)
        if (mode == 1) o = Alpha(flap) ? AlphaOver(flap, sheet) : sheet;
        if (mode == 2) o = sheet;
        if (mode == 3) o = Alpha(flap) ? flap : 0;
      }
      for (const CurlRow& c : kCurl) {
        if (c.row != i) continue;
        const ARGB f = s(&in, c.front, static_cast<float>(j));
        ARGB b = back(c.back, j);
        if (highlight) b = Lighten(b, c.highlight);
        if (mode == 1) {
          o = Alpha(b) ? AlphaOver(b, f) : f;
          if (Alpha(o)) o = Soft(o, c.soften);
        }
        if (mode == 2) o = Alpha(f) ? Soft(f, c.soften) : f;
        if (mode == 3) o = Alpha(b) ? Soft(b, c.soften) : 0;
      }
    }
  return out;
}

std::vector<ARGB> RenderFixture(const PageTurnParams& p, int quality, ImageView* in2 = nullptr) {
  testkit::Pixels in = Fixture(), out(kW, kH, 0xDEADBEEF);
  ImageView vi = in.view(), vo = out.view();
  PageTurnEffect e;
  e.params = p;
  EXPECT_EQ(RenderViews(e, &vo, &vi, in2, quality), 1);
  return out.data;
}

}  // namespace

TEST(PageTurn, HorizontalFoldEveryModeAndQuality) {
  testkit::Pixels in = Fixture();
  const ImageView vi = in.view();
  for (int quality : {2, 0})
    for (int mode : {1, 2, 3}) {
      SCOPED_TRACE("quality " + std::to_string(quality) + " mode " + std::to_string(mode));
      PageTurnParams p = HorizontalFold();
      p.renderWhat = mode;
      const std::vector<ARGB> got = RenderFixture(p, quality), want = Predicted(vi, mode, quality);
      for (int i = 0; i < kW * kH; ++i) ASSERT_EQ(got[i], want[i]) << "row " << i / kW << " col " << i % kW;
    }
  // The flap reaches row 31.57 at row 14: bilinear blends it with the transparent edge,
  // row 13's flap lies wholly outside and leaves the sheet alone.
  const std::vector<ARGB> both = RenderFixture(HorizontalFold(), 2);
  EXPECT_EQ(both[13 * kW], FixturePixel(0, 13));
  EXPECT_NE(both[14 * kW], FixturePixel(0, 14));
  EXPECT_EQ(both[21 * kW], 0u);
}

TEST(PageTurn, LightAcrossTheFoldGivesNoHighlight) {
  testkit::Pixels in = Fixture();
  PageTurnParams p = HorizontalFold();
  for (float light : {0.25f, -0.25f}) {  // lambda = delta -+ 90 degrees: w = cos^2 = 0
    p.lightDirection = light;
    p.renderWhat = 3;
    const std::vector<ARGB> got = RenderFixture(p, 2), want = Predicted(in.view(), 3, 2, false);
    EXPECT_EQ(got, want);
  }
}

TEST(PageTurn, PaperColourKeepsTheBackAlpha) {
  testkit::Pixels in = Fixture();
  PageTurnParams p = HorizontalFold();
  p.backSide = 1;
  p.paperRed = 255;
  p.paperGreen = 128;
  p.paperBlue = 32;
  for (int mode : {1, 3}) {
    p.renderWhat = mode;
    EXPECT_EQ(RenderFixture(p, 2), Predicted(in.view(), mode, 2, true, 0xFF8020, true)) << mode;
  }
  // Bytes from a flow outside 0..255 stay in their own channel.
  p.renderWhat = 3;
  p.paperRed = 300;
  p.paperGreen = -7;
  p.paperBlue = 1000;
  EXPECT_EQ(RenderFixture(p, 2), Predicted(in.view(), 3, 2, true, 0xFF00FF, true));
  // A transparent main input gives a transparent back side.
  testkit::Pixels clear(kW, kH, 0x00336699), out(kW, kH, 0xDEADBEEF);
  ImageView vc = clear.view(), vo = out.view();
  PageTurnEffect e;
  e.params = p;
  ASSERT_EQ(RenderViews(e, &vo, &vc), 1);
  for (ARGB px : out.data) EXPECT_EQ(Alpha(px), 0);
}

TEST(PageTurn, BackSideInputAndItsFallback) {
  testkit::Pixels in = Fixture();
  PageTurnParams p = HorizontalFold();
  p.renderWhat = 3;
  // Unconnected "Back Side" falls back to the main input.
  p.backSide = 3;
  EXPECT_EQ(RenderFixture(p, 2), Predicted(in.view(), 3, 2));
  // Connected, the flap and the upper curl come from it; the sheet stays the main input.
  testkit::Pixels back(kW, kH, 0xFF10E010);
  ImageView vb = back.view();
  const std::vector<ARGB> got = RenderFixture(p, 2, &vb);
  EXPECT_EQ(got[15 * kW], 0xFF10E010u);
  EXPECT_EQ(got[19 * kW], Lighten(0xFF10E010u, 175));
  EXPECT_EQ(got[10 * kW], 0u);
  // With Back side image 2 the connected input is ignored.
  p.backSide = 2;
  EXPECT_EQ(RenderFixture(p, 2, &vb), Predicted(in.view(), 3, 2));
}

TEST(PageTurn, RenderWhatOutsideItsItemsDrawsBoth) {
  PageTurnParams p = HorizontalFold();
  const std::vector<ARGB> both = RenderFixture(p, 2);
  for (int32_t mode : {0, 4, -1, 1000, std::numeric_limits<int32_t>::min()}) {
    p.renderWhat = mode;
    EXPECT_EQ(RenderFixture(p, 2), both) << mode;
  }
}

TEST(PageTurn, DegenerateValuesRenderSafely) {
  const PageTurnParams base = HorizontalFold();
  const std::vector<ARGB> minimum = RenderFixture(base, 2);
  // Radius 0, below the minimum, negative or NaN: all the 4-pixel minimum.
  for (float r : {0.0f, 0.039f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    PageTurnParams p = base;
    p.foldRadius = r;
    EXPECT_EQ(RenderFixture(p, 2), minimum) << r;
  }
  // Angles at the range ends turn the normal by whole turns: the same fold, up to the
  // last bit of sin(2 pi), which can move a truncated alpha in the soft band by one.
  for (float a : {1.0f, -1.0f}) {
    PageTurnParams p = base;
    p.foldDirection = a;
    p.lightDirection = -a;
    const std::vector<ARGB> got = RenderFixture(p, 2);
    for (int i = 0; i < kW * kH; ++i) {
      EXPECT_EQ(got[i] & 0xFFFFFFu, minimum[i] & 0xFFFFFFu) << a << " " << i;
      EXPECT_LE(std::abs(Alpha(got[i]) - Alpha(minimum[i])), 1) << a << " " << i;
    }
  }
  // Non-finite angles, radius, edge points: nothing but finite arithmetic reaches a pixel.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (int field = 0; field < 5; ++field)
    for (float v : {nan, inf, -inf, 3e38f, -3e38f}) {
      PageTurnParams p = base;
      float* f[] = {&p.foldDirection, &p.foldRadius, &p.lightDirection, &p.edgeX, &p.edgeY};
      *f[field] = v;
      for (int mode : {1, 2, 3}) {
        p.renderWhat = mode;
        for (int q : {0, 2}) RenderFixture(p, q);
      }
    }
  // A NaN fold direction leaves nothing on either side of a fold line.
  PageTurnParams p = base;
  p.foldDirection = nan;
  for (ARGB px : RenderFixture(p, 2)) EXPECT_EQ(px, 0u);
}

TEST(PageTurn, InputSmallerThanOutputAndMissingViews) {
  // Every pixel lies on the flat side and the flap falls outside: the sheet alone, which
  // stops at the input's edge.
  testkit::Pixels in(3, 3, 0xFF445566), out(6, 5, 0xDEADBEEF);
  ImageView vi = in.view(), vo = out.view();
  PageTurnEffect e;
  e.params = HorizontalFold();
  e.params.edgeY = 2;
  ASSERT_EQ(RenderViews(e, &vo, &vi), 1);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.at(x, y), x < 3 && y < 3 ? 0xFF445566u : 0u) << x << "," << y;
  // An input view without pixels.
  ImageView empty = MakeImageView(nullptr, 0, 0, 0, 1);
  ASSERT_EQ(RenderViews(e, &vo, &empty), 1);
  for (ARGB px : out.data) EXPECT_EQ(px, 0u);
  // Missing views: 0, nothing written.
  testkit::Pixels keep(2, 2, 0x77777777);
  ImageView vk = keep.view();
  EXPECT_EQ(RenderViews(e, &vk, nullptr), 0);
  EXPECT_EQ(RenderViews(e, nullptr, &vi), 0);
  for (ARGB px : keep.data) EXPECT_EQ(px, 0x77777777u);
}

TEST(PageTurn, EndToEndThroughTheHost) {
  auto plugin = testkit::LoadPlugin("page_turn");
  Registry* reg = plugin->registry();
  EXPECT_EQ(reg->Version(), 0x80054750u);
  EXPECT_EQ(reg->String(kRegId), "PTurn");
  EXPECT_EQ(reg->String(kRegDescription), "Transition Page Turn");
  EXPECT_EQ(reg->String(kRegName), "Page Turn");
  auto op = testkit::NewOperator("page_turn");
  using namespace surfaces_reference;
  const Input* edge = op->inputs.size() > 1 ? op->inputs[1].get() : nullptr;
  auto colour = [](const char* name, uint32_t id, uint32_t n, double def) {
    return ExpectedInput{name, kTypeNumber, id,
                         {Str(kTagGroupLabel, "Paper Color"), Word(kTagControlKind, kControlColor), Word(kTagColorFirstId, 0x726C6FC3),
                          Word(kTagColorComponent, n), Num(kTagMin, 0), Num(kTagMax, 1), Num(kTagDefault, def)}};
  };
  ExpectInputs(op.get(),
               {{"Main Input", kTypeImage, 0x01706EC9, {}},
                {"Fold Edge Position", kTypePoint, 0x746E65C3,
                 {Word(kTagControlKind, kControlPoint), Word(kTagControlStyle, kStyleCrosshair), Num(kTagMin, -2), Num(kTagMax, 2),
                  Num(kTagDefaultX, 0.5), Num(kTagDefaultY, 0.5)}},
                {"Fold Direction", kTypeNumber, 0x6C676EC1,
                 {Word(kTagControlKind, kControlScrubber), Word(kTagControlStyle, kStyleAngle), Num(kTagDefault, 45),
                  Num(kTagSoftMin, -360), Num(kTagSoftMax, 360), Ptr(kTagAngleCentre, edge)}},
                {"Fold Radius", kTypeNumber, 0x696461D2,
                 {Word(kTagControlKind, kControlScrubber), Num(kTagSoftMin, 0), Num(kTagSoftMax, 2), Num(kTagDefault, 0.5),
                  Num(kTagMin, 0)}},
                {"Light Direction", kTypeNumber, 0x58676EC1,
                 {Word(kTagControlKind, kControlScrubber), Word(kTagControlStyle, kStyleAngle), Num(kTagDefault, 45),
                  Num(kTagSoftMin, -360), Num(kTagSoftMax, 360), Ptr(kTagAngleCentre, edge)}},
                {"Render What", kTypeNumber, 0x6C7974D3,
                 {Word(kTagControlKind, kControlCombo), Str(kTagComboItem, "Both Front & Back"), Str(kTagComboItem, "Back Only"),
                  Str(kTagComboItem, "Front Only"), Num(kTagDefault, 0)}},
                {"Back Side Image", kTypeNumber, 0x327974D3,
                 {Word(kTagControlKind, kControlCombo), Str(kTagComboItem, "Use Color"), Str(kTagComboItem, "Use Main Input"),
                  Str(kTagComboItem, "Use Back Side Input"), Num(kTagDefault, 0)}},
                colour("Red", 0x726C6FC3, 0, 1.0), colour("Green", 0x726C6FC4, 1, 128 / 255.0),
                colour("Blue", 0x726C6FC5, 2, 32 / 255.0),
                {"Back Side", kTypeImage, 0x02706EC9, {Word(kTagImageFlag, 0)}}});

  // The dial at 90 degrees stores (90 - 90) / 360 = 0: the horizontal fold of the fixture.
  testkit::SetControl(op.get(), "Fold Edge Position", 0.5, 0.515625);
  testkit::SetControl(op.get(), "Fold Direction", 90);
  testkit::SetControl(op.get(), "Fold Radius", 0);
  testkit::SetControl(op.get(), "Light Direction", 0);
  testkit::SetControl(op.get(), "Back Side Image", 1);  // item 2, the main input
  testkit::Pixels fixture = Fixture();
  auto img = testkit::MakeImage(kW, kH, FixturePixel);
  for (int item = 0; item < 3; ++item) {
    testkit::SetControl(op.get(), "Render What", item);
    for (bool fast : {false, true}) {
      auto out = vornhost::Render(op.get(), 0, fast, img.get());
      ASSERT_TRUE(out);
      EXPECT_EQ(surfaces_reference::ImagePixels(*out), Predicted(fixture.view(), item + 1, fast ? 0 : 2)) << item << fast;
    }
  }
  // Paper colour from the three channels, each times 255 truncated.
  testkit::SetControl(op.get(), "Back Side Image", 0);
  testkit::SetControl(op.get(), "Render What", 2);
  testkit::SetControl(op.get(), "Red", 1.0);
  testkit::SetControl(op.get(), "Green", 0.999);
  testkit::SetControl(op.get(), "Blue", 0.5);
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  EXPECT_EQ(surfaces_reference::ImagePixels(*out), Predicted(fixture.view(), 3, 2, true, 0xFFFE7F, true));
}

namespace {
// The keyed transition: the edge point travels from the top-left corner far outside the
// frame (every pixel flat, the flap beyond the picture) to the bottom-right one (every
// pixel more than R beyond the fold).
constexpr const char* kPageTurnKeys =
    " --key \"Fold Edge Position@0=-2,2\" --key \"Fold Edge Position@4=2,-2\"";
}  // namespace

TEST(PageTurn, KeyedTransitionFirstAndLastFrames) {
  auto img = surfaces_reference::OpaqueNoise(32, 24, 5);
  auto op = testkit::NewOperator("page_turn");
  Input* edge = testkit::FindControl(op.get(), "Fold Edge Position");
  edge->values[0].SetKey(0, -2);
  edge->values[1].SetKey(0, 2);
  edge->values[0].SetKey(4, 2);
  edge->values[1].SetKey(4, -2);
  auto first = vornhost::Render(op.get(), 0, false, img.get());
  auto middle = vornhost::Render(op.get(), 2, false, img.get());
  auto last = vornhost::Render(op.get(), 4, false, img.get());
  EXPECT_TRUE(testkit::SameImage(*first, *img));
  for (ARGB px : surfaces_reference::ImagePixels(*last)) ASSERT_EQ(px, 0u);
  EXPECT_FALSE(testkit::SameImage(*middle, *img));

  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("page_turn_frames");
  testkit::WritePng(dir + "/in.png", *img);
  auto r = testkit::RunVorn("render page_turn -q -i " + dir + "/in.png -o " + dir + "/out.%04d.png --frames 0-4" +
                            kPageTurnKeys);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(testkit::SameImage(*testkit::ReadPng(dir + "/out.0000.png"), *img));
  for (ARGB px : surfaces_reference::ImagePixels(*testkit::ReadPng(dir + "/out.0004.png"))) ASSERT_EQ(px, 0u);
  EXPECT_TRUE(testkit::SameImage(*testkit::ReadPng(dir + "/out.0002.png"), *middle));
}
