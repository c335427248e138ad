// Scatterize: hand-worked narrow frames, the plain form per pixel, the under trail, the angle
// tables across render batches, and the plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tbb/global_control.h>

#include "breakup_reference.h"
#include "math_toolkit.h"
#include "particle_renderers.h"
#include "pixel_toolkit.h"
#include "scatterize.h"

using namespace scatterize;

namespace {

using breakup_reference::RenderEffect;

testkit::Pixels Noise(int w, int h, uint32_t seed) { return breakup_reference::ToPixels(*testkit::NoiseImage(w, h, seed)); }

// Noise with every fifth pixel fully transparent.
testkit::Pixels Holes(int w, int h, uint32_t seed) {
  testkit::Pixels p = Noise(w, h, seed);
  for (size_t k = 0; k < p.data.size(); k += 5) p.data[k] &= 0x00FFFFFFu;
  return p;
}

ScatterizeParams Params(float amount, float left, float right, float cx, float cy, float amount2, float left2,
                        float right2) {
  return {amount, left, right, cx, cy, amount2, left2, right2, 0};
}

// The picture worked out plainly, tables built afresh.
std::vector<ARGB> Reference(const ScatterizeParams& p, testkit::Pixels& in, int quality) {
  const int W = in.width, H = in.height, hw = W / 2, hh = H / 2;
  const int ox = static_cast<int>((p.centreX - 0.5) * W), oy = static_cast<int>((p.centreY - 0.5) * H);
  double d1 = p.amount * 10.0, d2 = p.shiftedAmount * 10.0;
  const double a1 = p.leftAngle * 360.0, b1 = p.rightAngle * 360.0;
  const double a2 = p.shiftedLeftAngle * 360.0, b2 = p.shiftedRightAngle * 360.0;
  if (d1 == 0 && a1 == 0 && b1 == 0 && d2 == 0 && a2 == 0 && b2 == 0) return in.data;
  auto entry = [](double a, double b, int v, double* c, double* s) {
    const double phi = (v * b + (320 - v) * a) * 0.003125 * (3.14159265358979323846 / 180.0);
    *c = static_cast<float>(FastCos(phi));
    *s = static_cast<float>(FastSin(phi));
  };
  testkit::Pixels out(W, H, 0);
  ImageView vo = out.view();
  d1 *= W / 320;
  d2 *= W / 320;
  FrameRandomSeed(32768);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const ARGB colour = in.at(j, i);
      if ((colour >> 24) == 0) continue;
      double v[3];
      for (double& d : v) d = FrameRandomSigned();
      const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (len > 0)
        for (double& d : v) d /= len;
      const int n = j * 320 / W;
      double c, s, c2, s2;
      entry(a1, b1, n, &c, &s);
      entry(a2, b2, n, &c2, &s2);
      const double x1 = (j - hw) + v[0] * d1, y1 = (i - hh) + v[1] * d1, z1 = v[2] * d1;
      const double D1 = s * y1 - c * z1 + W;
      if (D1 < 1) continue;
      const float Fx = static_cast<float>(W / D1 * x1 + ox + hw);
      const float Fy = static_cast<float>((c * y1 + s * z1) * W / D1 + oy + hh);
      const double x2 = (j - hw) + v[0] * d2, y2 = (i - hh) + v[1] * d2, z2 = v[2] * d2;
      const double e = s2 * y2 - c2 * z2;
      if (W + e < 1) continue;
      const double f = W / (W + e);
      const float Sx = static_cast<float>(hw + ox + f * x2), Sy = static_cast<float>(hh + oy + (c2 * y2 + s2 * z2) * f);
      if (quality == 2)
        (e >= 0 ? DrawTrailAAUnder : DrawTrailAA)(Sx, Sy, Fx, Fy, colour, &vo);
      else
        (e >= 0 ? DrawPointTrailUnder : DrawPointTrailOver)(Sx, Sy, Fx, Fy, colour, &vo);
    }
  return out.data;
}

}  // namespace

// Narrower than 320 pixels the distance is 0; with no tilt every particle lands on its
// own pixel moved by the centre offset, drawn under the cleared output: opaque pixels
// come out unchanged, alpha 128 becomes 129 (the existing transparent pixel put over it).
TEST(Scatterize, NarrowFrameByHand) {
  testkit::Pixels in = Noise(9, 6, 3);
  for (ARGB& p : in.data) p |= 0xFF000000u;
  in.at(4, 2) = 0x80405060;
  for (int quality : {0, 2}) {
    ScatterizeEffect e;
    e.params = Params(2.0f, 0, 0, 0.75f, 0.25f, -1.5f, 0, 0);  // ox = trunc(0.25 * 9) = 2, oy = trunc(-0.25 * 6) = -1
    testkit::Pixels out = RenderEffect(e, in, quality);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) {
        const int sx = x - 2, sy = y + 1;
        ARGB want = (sx >= 0 && sy < 6) ? in.at(sx, sy) : 0;
        if (sx == 4 && sy == 2) want = 0x81405060;
        ASSERT_EQ(out.at(x, y), want) << "q" << quality << " at " << x << "," << y;
      }
  }
}

TEST(Scatterize, AllZeroCopiesWhateverTheCentre) {
  for (float cx : {0.5f, -2.0f, 1.7f})
    for (int quality : {0, 2}) {
      testkit::Pixels in = Holes(17, 9, 4);
      ScatterizeEffect e;
      e.params = Params(0, 0, 0, cx, 0.1f, 0, 0, 0);
      e.params.roll = 5;
      EXPECT_EQ(RenderEffect(e, in, quality).data, in.data) << cx;
    }
}

TEST(Scatterize, EveryPixelMatchesThePlainForm) {
  const ScatterizeParams cases[] = {
      Params(0.5f, 0, 0, 0.5f, 0.5f, 0.5f, 0, 0),            // Roll 0: points
      Params(0.6f, 0, 0, 0.5f, 0.5f, 0.2f, 0, 0),            // trails, no tilt
      Params(0.4f, 0.1f, 0.1f, 0.5f, 0.5f, 0.4f, 0.05f, 0.05f),  // uniform tilt
      Params(1.0f, -0.2f, 0.3f, 0.3f, 0.8f, 0.7f, -0.1f, 0.2f),  // twist from left to right
      Params(0, 0.25f, 0.25f, 0.5f, 0.5f, 0, 0.24f, 0.26f),  // tilt only
      Params(-2.0f, 0.5f, -0.5f, 1.2f, -0.4f, 2.0f, 0.4f, -0.4f),
  };
  for (const ScatterizeParams& p : cases)
    for (int quality : {0, 2}) {
      testkit::Pixels in = Holes(331, 7, 5);
      ScatterizeEffect e;
      e.params = p;
      // Twice on one object: the second render reuses the tables.
      EXPECT_EQ(RenderEffect(e, in, quality).data, Reference(p, in, quality)) << p.amount << " q" << quality;
      testkit::Pixels out(331, 7);
      ImageView vi = in.view(), vo = out.view();
      FrameInfo info{};
      info.input = &vi;
      info.output = &vo;
      e.quality = quality;
      ASSERT_EQ(e.SetupAndRender(&info, nullptr), 1);
      EXPECT_EQ(out.data, Reference(p, in, quality)) << p.amount << " q" << quality;
    }
}

// Threads and vector lanes give the plain picture: frames tall enough for many bands, trails
// longer than a band, thrown off the frame and far across it, points, a one-row frame, and
// pictures with transparent holes (rows of differing draw counts).
TEST(Scatterize, ThreadsAndLanesDrawThePlainPicture) {
  const ScatterizeParams cases[] = {
      Params(0.5f, 20 / 360.0f, -10 / 360.0f, 0.5f, 0.5f, 0.45f, 18 / 360.0f, -9 / 360.0f),
      Params(2.0f, 0.1f, 0.3f, 0.5f, 0.5f, -2.0f, 0.35f, 0.05f),     // long trails over many bands
      Params(1.5f, 0.22f, -0.27f, 0.9f, 0.1f, 0.2f, -0.24f, 0.26f),  // near edge-on: far and off the frame
      Params(0.7f, 0, 0, -0.3f, 1.4f, 0.69f, 0, 0),                  // centre off the frame
      Params(0.6f, 0.1f, -0.05f, 0.5f, 0.5f, 0.6f, 0.1f, -0.05f),    // Roll 0: points, no line to walk
  };
  struct Size {
    int w, h;
  } sizes[] = {{643, 97}, {962, 1}, {321, 3}};
  for (const Size& sz : sizes)
    for (const ScatterizeParams& p : cases)
      for (int quality : {0, 2}) {
        testkit::Pixels in = Holes(sz.w, sz.h, 11);
        const std::vector<ARGB> want = Reference(p, in, quality);
        for (size_t threads : {size_t{1}, size_t{3}, size_t{15}})
          for (const char* lanes : testkit::kLaneWidths) {
            testkit::LanesCap cap(lanes);
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            ScatterizeEffect e;
            e.params = p;
            ASSERT_EQ(RenderEffect(e, in, quality).data, want)
                << sz.w << "x" << sz.h << " amount " << p.amount << " q" << quality << " threads " << threads << " " << lanes;
          }
      }
}

// The tables remember the angles they were built for. A new object has built none: its
// first render at 0 degrees must still use cos 1, sin 0 (a table taken as built for 0
// would project every particle onto one row).
TEST(Scatterize, AngleTablesFollowTheAngles) {
  testkit::Pixels in = Holes(330, 6, 6);
  const ScatterizeParams level = Params(0.8f, 0, 0, 0.5f, 0.5f, 0.3f, 0, 0);
  const ScatterizeParams tilted = Params(0.8f, 0.15f, -0.05f, 0.5f, 0.5f, 0.3f, 0.1f, 0.0f);
  for (int quality : {0, 2}) {
    ScatterizeEffect fresh;
    EXPECT_FALSE(fresh.current.built);
    EXPECT_FALSE(fresh.shifted.built);
    fresh.params = level;
    EXPECT_EQ(RenderEffect(fresh, in, quality).data, Reference(level, in, quality));
    // Within one batch (no EndRender) the angles change back and forth.
    ScatterizeEffect e;
    testkit::Pixels out(330, 6);
    ImageView vi = in.view(), vo = out.view();
    FrameInfo info{};
    info.input = &vi;
    info.output = &vo;
    e.quality = quality;
    for (const ScatterizeParams* p : {&tilted, &level, &tilted}) {
      e.params = *p;
      ASSERT_EQ(e.SetupAndRender(&info, nullptr), 1);
      EXPECT_EQ(out.data, Reference(*p, in, quality));
    }
    EXPECT_TRUE(e.current.built);
    e.EndRender();
    EXPECT_FALSE(e.current.built);
    EXPECT_FALSE(e.shifted.built);
  }
  // The table spans the width: entry v lies v/320 of the way from left to right.
  ScatterizeAngleTable t{};
  t.Update(0, 320);
  for (int v = 0; v <= 320; v += 40) {
    EXPECT_EQ(t.c[v], static_cast<float>(FastCos(v * (3.14159265358979323846 / 180.0)))) << v;
    EXPECT_EQ(t.s[v], static_cast<float>(FastSin(v * (3.14159265358979323846 / 180.0)))) << v;
  }
}

TEST(Scatterize, TransparentPixelsMakeNoParticle) {
  // Only the visible pixels draw from the generator: the colour hidden under alpha 0
  // never matters, and a fully transparent picture stays empty.
  testkit::Pixels a = Holes(330, 5, 7), b = a;
  for (size_t k = 0; k < b.data.size(); k += 5) b.data[k] = 0x00FFFFFFu - b.data[k];
  const ScatterizeParams p = Params(0.7f, 0.1f, -0.1f, 0.5f, 0.5f, 0.4f, 0.05f, 0.0f);
  for (int quality : {0, 2}) {
    ScatterizeEffect e;
    e.params = p;
    EXPECT_EQ(RenderEffect(e, a, quality).data, RenderEffect(e, b, quality).data);
    testkit::Pixels clear(330, 5, 0x00123456);
    EXPECT_EQ(RenderEffect(e, clear, quality).data, std::vector<ARGB>(330 * 5, 0u));
  }
}

// The under trail walks exactly the pixels of DrawTrailAA with the same coverage; on a
// transparent canvas both blends give the same alpha.
TEST(Scatterize, UnderTrailWalksLikeTheAATrail) {
  FrameRandomSeed(99);
  for (int k = 0; k < 300; ++k) {
    auto r = [](float span) { return static_cast<float>(FrameRandomSigned()) / 32768.0f * span; };
    const float px = 10 + r(12), py = 8 + r(10), qx = 10 + r(12), qy = 8 + r(10);
    const ARGB colour = 0x00FFFFFFu & FrameRandomStep();
    const ARGB c = colour | (static_cast<ARGB>(128 + (k % 128)) << 24);
    testkit::Pixels over(21, 17), under(21, 17);
    ImageView vo = over.view(), vu = under.view();
    const int ro = DrawTrailAA(px, py, qx, qy, c, &vo), ru = DrawTrailAAUnder(px, py, qx, qy, c, &vu);
    ASSERT_EQ(ro, ru) << k;
    for (size_t n = 0; n < over.data.size(); ++n) ASSERT_EQ(over.data[n] >> 24, under.data[n] >> 24) << k << " " << n;
  }
  // By hand: a level line from (0, 1) to (4, 1) covers columns 1 to 4 of row 1 fully; the
  // pixels there (alpha 128) are put over the opaque colour.
  testkit::Pixels canvas(6, 3, 0x80204060);
  ImageView v = canvas.view();
  EXPECT_EQ(DrawTrailAAUnder(0, 1, 4, 1, 0xFFA0C0E0, &v), 1);
  const ARGB mixed = AlphaOver(0x80204060, 0xFFA0C0E0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(canvas.at(x, y), (y == 1 && x >= 1 && x <= 4) ? mixed : 0x80204060u) << x;
  // Non-finite ends draw nothing.
  EXPECT_EQ(DrawTrailAAUnder(std::nanf(""), 1, 4, 1, 0xFFFFFFFF, &v), 0);
  EXPECT_EQ(DrawTrailAAUnder(1, 1, std::numeric_limits<float>::infinity(), 1, 0xFFFFFFFF, &v), 0);
}

TEST(Scatterize, OddSizesAndBadValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const ScatterizeParams broken[] = {
      Params(nan, 0, 0, 0.5f, 0.5f, 0, 0, 0),           Params(inf, 0.1f, 0.1f, 0.5f, 0.5f, -inf, 0, 0),
      Params(1e30f, 0.1f, 0.2f, 0.5f, 0.5f, 1e30f, 0, 0), Params(0.5f, nan, inf, 0.5f, 0.5f, 0.5f, 1e30f, -1e30f),
      Params(0.5f, 0.1f, 0.1f, 1e30f, -1e30f, 0.5f, 0, 0), Params(0.5f, 0.1f, 0.1f, nan, inf, 0.5f, 0, 0),
  };
  const int sizes[][2] = {{1, 1}, {2, 3}, {319, 2}, {641, 3}};
  for (const auto& sz : sizes)
    for (const ScatterizeParams& p : broken)
      for (int quality : {0, 2}) {
        testkit::Pixels in = Noise(sz[0], sz[1], 8);
        ScatterizeEffect e;
        e.params = p;
        int result = 0;
        RenderEffect(e, in, quality, &result);
        EXPECT_EQ(result, 1);
      }
  // A smaller input than the output: its missing pixels count as transparent.
  testkit::Pixels in = Noise(5, 3, 8), out(7, 4, 0x5A5A5A5A);
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  ScatterizeEffect e;
  e.params = Params(0, 0, 0, 0.5f, 0.5f, 0, 0, 0);
  ASSERT_EQ(e.SetupAndRender(&info, nullptr), 1);
  EXPECT_EQ(out.at(4, 2), in.at(4, 2));
  EXPECT_EQ(out.at(6, 3), 0u);
  e.params = Params(1, 0.1f, 0, 0.5f, 0.5f, 1, 0, 0);
  ASSERT_EQ(e.SetupAndRender(&info, nullptr), 1);
  // Missing views: 0, the output untouched.
  testkit::Pixels keep(3, 3, 0x77777777);
  ImageView vk = keep.view();
  FrameInfo none{};
  none.output = &vk;
  EXPECT_EQ(e.SetupAndRender(&none, nullptr), 0);
  EXPECT_EQ(keep.data, std::vector<ARGB>(9, 0x77777777u));
  EXPECT_STREQ(e.GetName(), "ScatterizeEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 36);
}

namespace {

// An operator with animated Amount and angles, and a Roll of two frames back.
vornhost::OperatorPtr AnimatedOperator() {
  auto op = testkit::NewOperator("scatterize");
  Input* amount = testkit::FindControl(op.get(), "Amount");
  Input* left = testkit::FindControl(op.get(), "Left Angle");
  Input* right = testkit::FindControl(op.get(), "Right Angle");
  amount->values[0].SetKey(0, 0);
  amount->values[0].SetKey(6, 1.2);
  left->values[0].SetKey(0, -30);
  left->values[0].SetKey(6, 45);
  right->values[0].SetKey(2, 10);
  right->values[0].SetKey(5, -20);
  testkit::SetControl(op.get(), "Roll", -2.5);
  return op;
}

}  // namespace

// The angle tables live through a render batch; a sequence inside one batch, the same
// frames each in a batch of its own, and the frames in another order must agree.
TEST(Scatterize, RenderBatchesDoNotChangeAPicture) {
  auto img = testkit::NoiseImage(330, 6, 9);
  for (int y = 0; y < 6; y += 2) img->Row(y)[y * 7] &= 0x00FFFFFFu;
  for (bool fast : {false, true}) {
    std::vector<std::unique_ptr<Image>> together, apart;
    auto batch = AnimatedOperator();
    RenderMessage msg{0, 7};
    batch->OnStartRender(&msg);
    for (int t = 0; t <= 7; ++t) together.push_back(vornhost::Render(batch.get(), t, fast, img.get()));
    batch->OnEndRender();
    auto single = AnimatedOperator();
    for (int t = 0; t <= 7; ++t) {
      RenderMessage one{double(t), double(t)};
      single->OnStartRender(&one);
      apart.push_back(vornhost::Render(single.get(), t, fast, img.get()));
      single->OnEndRender();
    }
    auto loose = AnimatedOperator();
    for (int t = 7; t >= 0; --t) {
      auto out = vornhost::Render(loose.get(), t, fast, img.get());
      ASSERT_TRUE(out && together[t] && apart[t]);
      EXPECT_TRUE(testkit::SameImage(*together[t], *apart[t])) << "frame " << t << " fast " << fast;
      EXPECT_TRUE(testkit::SameImage(*out, *apart[t])) << "frame " << t << " fast " << fast;
    }
    EXPECT_FALSE(testkit::SameImage(*together[3], *together[6]));
  }
}

TEST(Scatterize, ThroughTheHost) {
  using namespace breakup_reference;
  ExpectRegistration("scatterize", "Scat", "Scatterize", "Scatterize", 0x80056353);
  auto op = testkit::NewOperator("scatterize");
  ExpectControls(op.get(), {
                               {"Center Offset", kTypePoint, 0x746E65C3, PointTags(0.5f, 0.5f)},
                               {"Amount", kTypeNumber, 0x746E6DC1, ScrubberTags(-2, 2, 0)},
                               {"Left Angle", kTypeNumber, 0x58676EC1, DialTags(0, "Center Offset")},
                               {"Right Angle", kTypeNumber, 0x59676EC1, DialTags(0, "Center Offset")},
                               {"Roll", kTypeNumber, 0x326E6DC1, SliderTags(-30, 30, 0)},
                           });
  auto img = testkit::NoiseImage(330, 5, 10);
  testkit::Pixels in = ToPixels(*img);
  // Defaults: every amount and angle 0, the input passes through.
  auto same = vornhost::Render(op.get(), 3, false, img.get());
  ASSERT_TRUE(same);
  EXPECT_TRUE(testkit::SameImage(*same, *img));
  // Roll -3.5 reads Amount and the angles at floor(-3.5) = 4 frames back.
  auto animated = AnimatedOperator();
  testkit::SetControl(animated.get(), "Roll", -3.5);
  testkit::SetControl(animated.get(), "Center Offset", 0.4, 0.55);
  auto out = vornhost::Render(animated.get(), 5, false, img.get());
  ASSERT_TRUE(out);
  auto turns = [](double degrees) { return static_cast<float>(degrees * double(0.0027777778f)); };
  ScatterizeParams p = Params(1.0f, turns(32.5), turns(-20), 0.4f, 0.55f, 0.2f, turns(-17.5), turns(10));
  p.roll = -3.5f;
  testkit::Pixels got = ToPixels(*out);
  EXPECT_EQ(got.data, Reference(p, in, 2));
  // Roll 0: the shifted values are the current ones and every particle is one point.
  testkit::SetControl(animated.get(), "Roll", 0);
  auto points = vornhost::Render(animated.get(), 5, true, img.get());
  p.shiftedAmount = p.amount;
  p.shiftedLeftAngle = p.leftAngle;
  p.shiftedRightAngle = p.rightAngle;
  EXPECT_EQ(ToPixels(*points).data, Reference(p, in, 0));
}
