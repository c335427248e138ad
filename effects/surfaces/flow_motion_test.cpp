// Flow Motion: one knot worked out by hand on an 8 x 8 fixture, the fold of Wrap, the size
// values derived at the first render and on every size change, bad values, the host
// controls and a render through vorn.
#include "flow_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "pixel_toolkit.h"
#include "testkit.h"
#include "surfaces_reference.h"
#include "vorn_tags.h"

using namespace flow_motion;

namespace {

using surfaces_reference::RenderViews;

testkit::Pixels Noise(int w, int h, uint32_t seed, bool opaque = false) {
  auto img = testkit::NoiseImage(w, h, seed);
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = img->Row(y)[x] | (opaque ? 0xFF000000u : 0u);
  return p;
}

// Knot 1 in the middle of 8 x 8 (K = (4, 4)), knot 2 off. D^2 = 128, Falloff 0.5 gives
// s = 2^5 * 128 / 640 = 6.4 and intensity 0.05 gives a = 6.4: f = 6.4 / (|d|^2 + 6.4).
FlowMotionParams OneKnot() {
  return {0.05f, 0, 0.5f, 0.5f, 0.75f, 0.75f, 0.5f, 0, 0};
}

struct Moved {
  int x, y;
  float sx, sy;  // x + d.x * f and y + d.y * f in floats
};
constexpr Moved kOneKnot[] = {
    {6, 4, 7.23076916f, 4},          // f = 6.4 / 10.4: pushed right, half off the edge
    {5, 4, 5.86486483f, 4},          // f = 6.4 / 7.4
    {4, 4, 4, 4},                    // the knot's own pixel
    {0, 0, -0.666666687f, -0.666666687f},
    {7, 7, 7.78688526f, 7.78688526f},
    {2, 5, 0.877192974f, 5.56140327f},
    {1, 3, -0.170731783f, 2.60975599f},
    {7, 0, 7.61146498f, -0.815286636f},
};

std::vector<ARGB> Render(FlowMotionEffect& e, const FlowMotionParams& p, testkit::Pixels& in, int quality,
                         int w = -1, int h = -1) {
  testkit::Pixels out(w < 0 ? in.width : w, h < 0 ? in.height : h, 0xDEADBEEF);
  ImageView vi = in.view(), vo = out.view();
  e.params = p;
  EXPECT_EQ(RenderViews(e, &vo, &vi, nullptr, quality), 1);
  return out.data;
}

std::vector<ARGB> Render(const FlowMotionParams& p, testkit::Pixels& in, int quality, int w = -1, int h = -1) {
  FlowMotionEffect e;
  return Render(e, p, in, quality, w, h);
}

void ExpectOneKnot(const std::vector<ARGB>& got, testkit::Pixels& in, int quality) {
  const ImageView v = in.view();
  for (const Moved& m : kOneKnot) {
    const ARGB want = quality == 2 ? SampleBilinearTransparent(&v, m.sy, m.sx) : SampleNearestTransparent(&v, m.sy, m.sx);
    EXPECT_EQ(got[m.y * 8 + m.x], want) << m.x << "," << m.y << " quality " << quality;
  }
}

}  // namespace

TEST(FlowMotion, OneKnotPushesOutwardAndPullsInward) {
  testkit::Pixels in = Noise(8, 8, 3);
  for (int quality : {2, 0}) {
    ExpectOneKnot(Render(OneKnot(), in, quality), in, quality);
    // Fine control scales the intensity by 0.05: 1.0 acts as 0.05.
    FlowMotionParams fine = OneKnot();
    fine.intensity1 = 1;
    fine.fine = 1;
    ExpectOneKnot(Render(fine, in, quality), in, quality);
  }
  // A negative intensity pulls the picture towards the knot.
  FlowMotionParams pull = OneKnot();
  pull.intensity1 = -0.05f;
  const std::vector<ARGB> got = Render(pull, in, 2);
  const ImageView v = in.view();
  EXPECT_EQ(got[4 * 8 + 6], SampleBilinearTransparent(&v, 4, 4.76923084f));
  EXPECT_EQ(got[4 * 8 + 5], SampleBilinearTransparent(&v, 4, 4.13513517f));
  EXPECT_EQ(got[4 * 8 + 4], in.at(4, 4));
}

TEST(FlowMotion, ZeroIntensitiesCopyTheInput) {
  testkit::Pixels in = Noise(9, 7, 5);
  FlowMotionParams p = OneKnot();
  p.intensity1 = p.intensity2 = 0;
  for (int wrap : {0, 1}) {
    p.wrap = wrap;
    EXPECT_EQ(Render(p, in, 2), in.data);
  }
  // A larger output: beyond the input it is cleared, never left as it was.
  const std::vector<ARGB> big = Render(p, in, 2, 11, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(big[y * 11 + x], x < 9 && y < 7 ? in.at(x, y) : 0u) << x << "," << y;
  // A smaller output takes the part the two share.
  const std::vector<ARGB> small = Render(p, in, 2, 4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(small[y * 4 + x], in.at(x, y));
}

TEST(FlowMotion, FoldMirrorsEveryPeriodButTheBase) {
  const FoldRange six{6, 1.0 / 6};
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  } cases[] = {
      {0, 0},   {2.5f, 2.5f}, {5.75f, 5.75f},  // the base period as it is
      {7, 5},   {11.5f, 0.5f}, {6, 6},          // the first period to the right, mirrored
      {-1, 1},  {-5.5f, 5.5f}, {-6, 6},         // and to the left
      {13, 5},  {12, 6},      {-7, 1},          // periods further out are mirrored too
      {3e10f, 2},  // 3e10 is 30000001024 as a float: period 5000000170, t = 4; an int period would overflow
  };
  for (const Case& c : cases) EXPECT_EQ(FoldCoordinate(c.in, six), c.out) << c.in;
  for (float v : {inf, -inf, std::numeric_limits<float>::quiet_NaN()}) EXPECT_TRUE(std::isnan(FoldCoordinate(v, six)));
  for (float v : {3e38f, -3e38f, 1e20f}) EXPECT_TRUE(std::isfinite(FoldCoordinate(v, six))) << v;
  EXPECT_EQ(FoldCoordinate(123.5f, FoldRange{0, 0}), 0.0f);
}

TEST(FlowMotion, WrapKeepsEverySampleInsideThePicture) {
  testkit::Pixels in = Noise(12, 10, 7, true);
  FlowMotionParams p{1.5f, -2, 0.3f, 0.4f, 0.9f, 0.6f, 0.1f, 1, 0};
  for (int quality : {2, 0}) {
    // Folded into [0, W - 2] x [0, H - 2], even the bilinear neighbours lie inside.
    for (ARGB px : Render(p, in, quality)) ASSERT_EQ(Alpha(px), 255);
  }
  p.wrap = 0;
  int clear = 0;
  for (ARGB px : Render(p, in, 2)) clear += Alpha(px) < 255;
  EXPECT_GT(clear, 0);
  // Sizes of 2 (D = 0: every pixel samples (0, 0)) and 1.
  testkit::Pixels two = Noise(2, 2, 8, true), one = Noise(1, 1, 9, true);
  p.wrap = 1;
  const std::vector<ARGB> got = Render(p, two, 0);
  for (ARGB px : got) EXPECT_EQ(px, two.at(0, 0));
  Render(p, one, 2);
  Render(p, one, 0);
}

TEST(FlowMotion, SizeValuesDerivedAtTheFirstRenderAndOnEveryChange) {
  testkit::Pixels in = Noise(8, 8, 3), big = Noise(16, 12, 4);
  FlowMotionEffect e;
  // The very first render already knows its size.
  ExpectOneKnot(Render(e, OneKnot(), in, 2), in, 2);
  FlowMotionParams p = OneKnot();
  p.wrap = 1;
  EXPECT_EQ(Render(e, p, big, 2), Render(p, big, 2));
  EXPECT_EQ(Render(e, p, in, 2), Render(p, in, 2));
  // An empty output in between changes nothing that follows.
  testkit::Pixels none(0, 0);
  ImageView vn = none.view(), vi = in.view();
  EXPECT_EQ(RenderViews(e, &vn, &vi), 1);
  EXPECT_EQ(Render(e, p, in, 2), Render(p, in, 2));
}

TEST(FlowMotion, BadValuesRenderSafely) {
  testkit::Pixels in = Noise(10, 8, 11, true);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Falloff 0, negative or NaN: the floor of 0.0001.
  FlowMotionParams p = OneKnot();
  p.falloff = 0.0001f;
  const std::vector<ARGB> floor = Render(p, in, 2);
  for (float f : {0.0f, -3.0f, nan}) {
    p.falloff = f;
    EXPECT_EQ(Render(p, in, 2), floor) << f;
  }
  // A huge falloff flattens the knots to nothing.
  p.falloff = 1e6f;
  EXPECT_EQ(Render(p, in, 2), in.data);
  // Huge and non-finite intensities and knots, with and without Wrap.
  for (int field = 0; field < 7; ++field)
    for (float v : {nan, inf, -inf, 3e38f, -3e38f, 1e8f})
      for (int wrap : {0, 1}) {
        FlowMotionParams q{2, -2, 0.3f, 0.3f, 0.7f, 0.2f, 0, wrap, 1};
        float* f[] = {&q.intensity1, &q.intensity2, &q.knot1x, &q.knot1y, &q.knot2x, &q.knot2y, &q.falloff};
        *f[field] = v;
        for (int quality : {0, 2}) Render(q, in, quality);
      }
  // Knots on top of each other, on a pixel and off the frame.
  for (float k : {0.5f, 0.55f, -2.0f, 2.0f}) {
    FlowMotionParams q{2, 2, k, k, k, k, 0.2f, 1, 0};
    const std::vector<ARGB> got = Render(q, in, 2);
    if (k == 0.5f) {
      EXPECT_EQ(got[4 * 10 + 5], in.at(5, 4));
    }
  }
  // Missing views: 0, nothing written.
  testkit::Pixels keep(2, 2, 0x77777777);
  ImageView vk = keep.view(), vi = in.view();
  FlowMotionEffect e;
  EXPECT_EQ(RenderViews(e, &vk, nullptr), 0);
  EXPECT_EQ(RenderViews(e, nullptr, &vi), 0);
  for (ARGB px : keep.data) EXPECT_EQ(px, 0x77777777u);
}

TEST(FlowMotion, EndToEndThroughTheHost) {
  auto plugin = testkit::LoadPlugin("flow_motion");
  Registry* reg = plugin->registry();
  EXPECT_EQ(reg->Version(), 0x80054C46u);
  EXPECT_EQ(reg->String(kRegId), "Flow");
  EXPECT_EQ(reg->String(kRegDescription), "Flow Motion");
  EXPECT_EQ(reg->String(kRegName), "Flow Motion");
  auto op = testkit::NewOperator("flow_motion");
  using namespace surfaces_reference;
  auto point = [](const char* label, uint32_t id, double x, double y) {
    return ExpectedInput{label, kTypePoint, id,
                         {Word(kTagControlKind, kControlPoint), Word(kTagControlStyle, kStylePoint), Num(kTagMin, -2),
                          Num(kTagMax, 2), Num(kTagDefaultX, x), Num(kTagDefaultY, y)}};
  };
  auto box = [](const char* label, uint32_t id) {
    return ExpectedInput{label, kTypeNumber, id, {Word(kTagControlKind, kControlCheckBox), Num(kTagDefault, 0), Word(kTagCheckBoxGroup, 2)}};
  };
  ExpectInputs(op.get(),
               {{"Main Input", kTypeImage, 0x01706EC9, {}},
                {"Knot 1 Intensity", kTypeNumber, 0x746E6DC1,
                 {Word(kTagControlKind, kControlScrubber), Num(kTagSoftMin, -2), Num(kTagSoftMax, 2), Num(kTagDefault, 0.05f)}},
                {"Knot 2 Intensity", kTypeNumber, 0x326E6DC1,
                 {Word(kTagControlKind, kControlScrubber), Num(kTagSoftMin, -2), Num(kTagSoftMax, 2), Num(kTagDefault, 0.05f)}},
                point("Knot 1 Position", 0x31746ED0, 0.25, 0.25), point("Knot 2 Position", 0x32746ED0, 0.75, 0.75),
                {"Falloff", kTypeNumber, 0x664F6CC6,
                 {Word(kTagControlKind, kControlSlider), Num(kTagMin, 0), Num(kTagMax, 2), Num(kTagDefault, 0.6f)}},
                box("Wrap", 0x706172D7), box("Fine Control", 0x656E69C6)});

  testkit::Pixels fixture = Noise(8, 8, 3);
  auto img = testkit::MakeImage(8, 8, [&](int x, int y) { return fixture.at(x, y); });
  testkit::SetControl(op.get(), "Knot 1 Position", 0.5, 0.5);
  testkit::SetControl(op.get(), "Knot 2 Intensity", 0);
  testkit::SetControl(op.get(), "Falloff", 0.5);
  for (bool fast : {false, true}) {
    auto out = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(out);
    ExpectOneKnot(ImagePixels(*out), fixture, fast ? 0 : 2);
  }
  // The check boxes read truncated: 0.7 is off, 1 is on.
  testkit::SetControl(op.get(), "Knot 1 Intensity", 1);
  testkit::SetControl(op.get(), "Fine Control", 1);
  testkit::SetControl(op.get(), "Wrap", 0.7);
  ExpectOneKnot(ImagePixels(*vornhost::Render(op.get(), 0, false, img.get())), fixture, 2);
  testkit::SetControl(op.get(), "Wrap", 1);
  auto wrapped = vornhost::Render(op.get(), 0, false, img.get());
  FlowMotionParams p = OneKnot();
  p.intensity1 = 1;
  p.fine = 1;
  p.wrap = 1;
  EXPECT_EQ(ImagePixels(*wrapped), Render(p, fixture, 2));
}

TEST(FlowMotion, RenderThroughVorn) {
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  testkit::Pixels fixture = Noise(8, 8, 3, true);
  auto img = testkit::MakeImage(8, 8, [&](int x, int y) { return fixture.at(x, y); });
  const std::string dir = testkit::TempDir("flow_motion_still");
  testkit::WritePng(dir + "/in.png", *img);
  auto r = testkit::RunVorn("render flow_motion -q -i " + dir + "/in.png -o " + dir +
                            "/out.png --set \"Knot 1 Position=0.5,0.5\" --set \"Knot 2 Intensity=0\" --set \"Falloff=0.5\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectOneKnot(surfaces_reference::ImagePixels(*testkit::ReadPng(dir + "/out.png")), fixture, 2);
}
