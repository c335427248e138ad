// Zada Zodidi: the twist selectors and table, the grid, one ball by hand, whole renders
// against the plain steps, the depth buffer's life and bad values.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "ball_action.h"
#include "ball_action_reference.h"
#include "ball_pixels.h"
#include "runtime_memory.h"
#include "stop_check.h"

using namespace ball_action;

using namespace ball_action_reference;

namespace {

BallActionParams Defaults() { return BallActionEffect().params; }

bool SameMatrix(const Matrix3& a, const Matrix3& b) { return std::memcmp(a.m, b.m, sizeof a.m) == 0; }

}  // namespace

TEST(TwistSelectors, TableCases) {
  // 10 x 6: hw 5, hh 3; half diagonal sqrt(136) / 2.
  TwistContext c;
  c.width = 10;
  c.height = 6;
  c.halfWidth = 5;
  c.halfHeight = 3;
  c.halfDiagonal = static_cast<float>(FastSqrt(136.0f) * 0.5);
  struct Case {
    int type, x, y;
    ARGB s;
    int want;
  } cases[] = {
      {1, 7, 0, 0, 126},          {2, 0, 5, 0, 150},          {3, 0, 0, 0, 180},           {3, 7, 0, 0, 72},
      {3, 9, 0, 0, 144},          {4, 0, 0, 0, 180},          {4, 0, 4, 0, 60},            {5, 5, 3, 0, 0},
      {5, 5, 0, 0, 46},           {7, 0, 0, 0xFFFF0000, 180}, {7, 0, 0, 0x00800000, 90},   {8, 0, 0, 0x00006400, 70},
      {9, 0, 0, 0x00000001, 0},   {10, 0, 0, 0x00FFFF00, 120}, {11, 0, 0, 0, 180},         {11, 7, 4, 0, 66},
      {12, 0, 0, 0, 180},         {12, 7, 1, 0, 24},          {0, 7, 0, 0, 126},           {13, 7, 0, 0, 126},
      {-1, 7, 0, 0, 126},         {INT_MAX, 7, 0, 0, 126},    {INT_MIN, 7, 0, 0, 126},
  };
  for (const Case& k : cases) {
    c.source = &k.s;
    EXPECT_EQ(SelectTwist(k.type)(k.x, k.y, c), k.want) << k.type << " at " << k.x << "," << k.y;
  }
  // The corners of "Twist Radius" reach half the twist, never more.
  const int corner = SelectTwist(5)(0, 0, c);
  EXPECT_GE(corner, 89);
  EXPECT_LE(corner, 90);
}

TEST(TwistSelectors, ZeroHalvesAndBoundsOnEveryGridPoint) {
  // A picture one pixel wide or high: the quotients over the zero half count as 0.
  TwistContext one;
  one.width = 1;
  one.height = 1;
  one.halfDiagonal = static_cast<float>(FastSqrt(2.0f) * 0.5);
  const ARGB s = 0xFFFFFFFF;
  one.source = &s;
  for (int type : {3, 4, 11, 12}) EXPECT_EQ(SelectTwist(type)(0, 0, one), 0) << type;

  // Every selector stays inside the table on every grid point of small pictures.
  FrameRandomSeed(kGridSeed);
  for (int W = 1; W <= 13; ++W)
    for (int H = 1; H <= 9; ++H) {
      TwistContext c;
      c.width = W;
      c.height = H;
      c.halfWidth = W / 2;
      c.halfHeight = H / 2;
      c.halfDiagonal = static_cast<float>(FastSqrt(static_cast<float>(W * W + H * H)) * 0.5);
      for (int type = 1; type <= 12; ++type)
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) {
            const ARGB px = 0xFF000000u | static_cast<ARGB>((x * 97 + y * 31) * 0x010305);
            c.source = &px;
            const int t = SelectTwist(type)(x, y, c);
            ASSERT_GE(t, 0) << type << " " << W << "x" << H;
            ASSERT_LE(t, type == 6 ? 179 : 180) << type << " " << W << "x" << H << " at " << x << "," << y;
            if (type == 5) {
              ASSERT_LE(t, 90);
            }
          }
    }
  // "Twist Random" is one generator step each time: 0 .. 179.
  FrameRandomSeed(kGridSeed);
  TwistContext c;
  c.width = c.height = 4;
  c.source = &s;
  const uint32_t first = [] {
    FrameRandomSeed(kGridSeed);
    return FrameRandomStep();
  }();
  FrameRandomSeed(kGridSeed);
  EXPECT_EQ(SelectTwist(6)(0, 0, c), static_cast<int>(first * 180.0 / 4294967296.0));
  EXPECT_EQ(FrameRandomGet().c, 2u);
}

TEST(TwistTable, EntriesAndWhenItIsRebuilt) {
  BallActionEffect e;
  Matrix3 identity;
  for (const Matrix3& m : e.twist) ASSERT_TRUE(SameMatrix(m, identity));

  BallActionParams p = Defaults();
  p.rotationY = 0.1f;     // 36 degrees
  p.twistAmount = 0.25f;  // 90 degrees
  e.SetParams(&p);
  Matrix3 plain, full, half;
  EulerRotation(&plain, 0, 36, 0, 0);
  EulerRotation(&full, 90, 36, 0, 0);
  EulerRotation(&half, 45, 36, 0, 0);
  EXPECT_TRUE(SameMatrix(e.twist[180], plain));
  EXPECT_TRUE(SameMatrix(e.twist[0], full));
  EXPECT_TRUE(SameMatrix(e.twist[90], half));

  // An unchanged twist leaves the table alone; the twist type alone rebuilds it.
  e.twist[7].m[0] = 42;
  BallActionParams q = p;
  q.density = 0.9f;
  q.size = 0.1f;
  e.SetParams(&q);
  EXPECT_EQ(e.twist[7].m[0], 42);
  q.twistType = 3;
  e.SetParams(&q);
  EXPECT_NE(e.twist[7].m[0], 42);

  // Twist on Z only, and no twist: every entry the plain rotation.
  q.affectX = 0;
  q.affectZ = 1;
  e.SetParams(&q);
  EulerRotation(&full, 0, 36, 90, 0);
  EXPECT_TRUE(SameMatrix(e.twist[0], full));
  q.twistAmount = 0;
  e.SetParams(&q);
  for (const Matrix3& m : e.twist) ASSERT_TRUE(SameMatrix(m, plain));
}

TEST(TwistGridSetUp, StepsAndScales) {
  struct Case {
    int W;
    float density, depthOffset;
    int step;
    float k;
  } cases[] = {
      {300, 0.0f, 1, 100, 1},  // n 1: W / 3
      {300, 1.0f, 2, 3, 0.5f},  // n 80: W / 82
      {5, 1.0f, 0, 1, 1},      // the step 0 becomes 1; depth offset 0 counts as 1
      {300, 1e10f, 1, 1, 1},   // n saturates instead of overflowing
      {300, -3, 1, 100, 1},
      {300, std::numeric_limits<float>::quiet_NaN(), 1, 100, 1},
      {300, 0.4f, 4, 8, 0.25f},  // n 32: 300 / 34
  };
  for (const Case& c : cases) {
    const TwistGrid g = MakeTwistGrid(c.W, 7, c.density, 0.5f, 1, 0.5f, 0.5f, c.depthOffset, 0.5, 2.0);
    EXPECT_EQ(g.step, c.step) << c.W << " " << c.density;
    EXPECT_EQ(g.depthScale, c.k);
    EXPECT_EQ(g.size, static_cast<float>(c.step));  // 0.5 x 2 x step
    EXPECT_EQ(g.cx, static_cast<float>(c.W / 2));
    EXPECT_EQ(g.cy, 3.0f);
  }
  // A wide picture: W^2 + H^2 does not fit 32 bits, the diagonal is still right.
  const TwistGrid wide = MakeTwistGrid(50000, 1, 0.4f, 1, 1, 0, 0.5f, 1, 0.5, 2.0);
  EXPECT_NEAR(wide.diagonal, 50000, 1);
  EXPECT_EQ(wide.cx, 0.0f);  // centre offset 0: half the width to the left
  EXPECT_EQ(wide.scatterScale, static_cast<float>(wide.halfDiagonal * 0x1p-15));
}

TEST(BallPixels, PackedStepsEqualTheToolkit) {
  uint32_t s = 99;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return s ^ (s >> 15);
  };
  for (int n = 0; n < 4000; ++n) {
    ARGB a = next(), b = next();
    // Alphas at the ends of their range as often as in between.
    if (n % 4 == 1) a |= 0xFF000000u;
    if (n % 4 == 2) b &= 0x00FFFFFFu;
    if (n % 8 == 3) b |= 0xFF000000u;
    ASSERT_EQ(ballpx::Over(a, b), AlphaOver(a, b)) << std::hex << a << " " << b;
    for (int32_t t = -2; t <= 258; ++t) {
      ASSERT_EQ(ballpx::Lerp(a, b, t), LerpARGB(a, b, t)) << std::hex << a << " " << b << " " << t;
      ASSERT_EQ(ballpx::Dark(a, t), Darken(a, t)) << std::hex << a << " " << t;
    }
  }
  for (ARGB a : {0u, 0xFFu << 24, 0x01000000u, 0x80FFFFFFu})
    for (ARGB b : {0u, 0xFFFFFFFFu, 0x00FFFFFFu, 0x7F123456u, 0xFE000000u}) ASSERT_EQ(ballpx::Over(a, b), AlphaOver(a, b));
}

TEST(BallAction, OneBallByHand) {
  // 40 x 40 at density 0: step 13, ball size 13. Only the grid point (13, 13) is opaque, so
  // one ball of radius 13 sits there at depth 0.
  Picture in(40, 40, 0);
  const ARGB S = 0xFFC08040;
  in.at(13, 13) = S;
  in.at(14, 13) = 0xFFFFFFFF;  // not a grid point
  BallActionParams p = Defaults();
  p.density = 0;
  const std::vector<ARGB> fast = RenderWith<BallActionEffect>(p, in, 40, 40, 0);
  const std::vector<ARGB> full = RenderWith<BallActionEffect>(p, in, 40, 40, 2);
  auto at = [](const std::vector<ARGB>& v, int x, int y) { return v[static_cast<size_t>(y) * 40 + x]; };
  // Interior: Darken by trunc(128 / 169 x d2), put over transparent black (whose weight
  // floor(257 x 255 / 256) = 255 takes one off each channel).
  EXPECT_EQ(at(fast, 13, 13), AlphaOver(S, 0));
  EXPECT_EQ(at(fast, 13, 13), 0xFFBF7F3Fu);
  EXPECT_EQ(at(fast, 18, 13), AlphaOver(Darken(S, 18), 0));  // d2 25
  EXPECT_EQ(at(fast, 18, 13), 0xFFB1763Au);
  EXPECT_EQ(at(fast, 24, 17), AlphaOver(Darken(S, 103), 0));  // d2 137
  EXPECT_EQ(at(fast, 25, 13), 0u);              // d2 144 is the inner circle: neither pass
  EXPECT_EQ(at(full, 25, 13), 0u);
  EXPECT_EQ(at(fast, 25, 14), 0u);              // d2 145: rim only
  // Rim alpha trunc(24 x 255 / 25) = 244, shade trunc(0.757 x 145) = 109, over black.
  EXPECT_EQ(at(full, 25, 14), AlphaOver((Darken(S, 109) & 0xFFFFFF) | 0xF4000000u, 0));
  EXPECT_EQ(at(full, 25, 14) >> 24, 245u);
  int interior = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const int d2 = (x - 13) * (x - 13) + (y - 13) * (y - 13);
      interior += d2 < 144;
      ASSERT_EQ(at(fast, x, y) != 0, d2 < 144) << x << "," << y;
      ASSERT_EQ(at(full, x, y) != 0, d2 < 169 && d2 != 144) << x << "," << y;
      if (d2 < 144) {
        ASSERT_EQ(at(full, x, y), at(fast, x, y));
      }
    }
  EXPECT_GT(interior, 400);
}

TEST(BallAction, ShadeNamedValuesStoredAsFloat) {
  // 30 x 30 at density 0: step 10, ball size 10; one opaque white grid point at (10, 10)
  // makes one ball of radius 10 there (R2 100, inner 81). The shade factor is stored as a
  // float, 128 / 100 = 1.27999997, and its product with d2 is not rounded again: at d2 25
  // that is 31.9999993, so Darken takes 31. Rounding the product to a float gives 32.0, and
  // so does the factor kept in double (1.28 x 25); both would take 32 (one level darker).
  const float shade = static_cast<float>(128.0 / 100.0);
  EXPECT_EQ(static_cast<int>(static_cast<double>(shade) * 25), 31);
  EXPECT_EQ(static_cast<int>(shade * 25.0f), 32);
  EXPECT_EQ(static_cast<int>(128.0 / 100.0 * 25), 32);
  Picture in(30, 30, 0);
  in.at(10, 10) = 0xFFFFFFFF;
  BallActionParams p = Defaults();
  p.density = 0;
  for (int quality : {0, 2}) {
    const std::vector<ARGB> out = RenderWith<BallActionEffect>(p, in, 30, 30, quality);
    auto at = [&](int x, int y) { return out[static_cast<size_t>(y) * 30 + x]; };
    // d2 25 at (15, 10) and (14, 13): 255 (256 - 31) >> 8 = 224, over transparent black
    // floor(224 x 255 / 256) = 223.
    EXPECT_EQ(at(15, 10), 0xFFDFDFDFu) << quality;
    EXPECT_EQ(at(14, 13), 0xFFDFDFDFu) << quality;
    // d2 50 at (15, 15): 1.27999997 x 50 = 63.9999986, Darken 63 gives 192, over black 191.
    EXPECT_EQ(at(15, 15), 0xFFBFBFBFu) << quality;
  }
}

TEST(BallAction, RendersAsThePlainSteps) {
  struct Case {
    const char* what;
    void (*set)(BallActionParams&);
    int W, H;
  } cases[] = {
      {"defaults", [](BallActionParams&) {}, 96, 36},
      {"coarse, large balls", [](BallActionParams& p) { p.density = 0.1f; p.size = 0.9f; }, 48, 36},
      {"scatter: depths meet", [](BallActionParams& p) { p.density = 0.2f; p.size = 1; p.scatter = 0.3f; }, 50, 40},
      {"rotation and depth offset",
       [](BallActionParams& p) {
         p.density = 0.2f;
         p.size = 0.8f;
         p.rotationX = 0.1f;
         p.rotationY = -0.07f;
         p.rotationZ = 0.3f;
         p.depthOffset = 0.7f;
         p.centerX = 0.4f;
         p.centerY = 0.6f;
       },
       47, 33},
      {"near the viewer", [](BallActionParams& p) { p.density = 0.2f; p.scatter = 2; p.depthOffset = 0.2f; }, 40, 30},
  };
  for (const Case& c : cases) {
    Picture in = Noise(c.W, c.H, 7);
    for (int type = 1; type <= 12; ++type) {
      BallActionParams p = Defaults();
      c.set(p);
      p.twistType = type;
      p.twistAmount = type == 1 ? 0 : 0.3f;
      p.affectY = type % 2;
      p.affectZ = type % 3 == 0;
      for (int quality : {0, 2}) {
        const std::vector<ARGB> got = RenderWith<BallActionEffect>(p, in, c.W, c.H, quality);
        const std::vector<ARGB> want = PlainBalls(p, in, c.W, c.H, quality == 2);
        ASSERT_EQ(got, want) << c.what << " twist " << type << " quality " << quality;
        if (type == 1 && quality == 2 && std::strcmp(c.what, "near the viewer") != 0) {
          EXPECT_GT(CountVisible(got), c.W * c.H / 4) << c.what;
        }
      }
    }
  }
  // An input smaller or larger than the output: grid points outside it make no ball.
  BallActionParams p = Defaults();
  p.density = 0.2f;
  p.scatter = 0.2f;
  Picture small = Noise(20, 15, 3), large = Noise(70, 60, 3);
  EXPECT_EQ(RenderWith<BallActionEffect>(p, small, 40, 30, 2), PlainBalls(p, small, 40, 30, true));
  EXPECT_EQ(RenderWith<BallActionEffect>(p, large, 40, 30, 2), PlainBalls(p, large, 40, 30, true));
}

TEST(BallAction, Properties) {
  Picture in = Noise(40, 30, 11, 3);
  BallActionParams p = Defaults();
  p.density = 0.15f;
  // Size 0, or a transparent source: nothing at all.
  BallActionParams none = p;
  none.size = 0;
  EXPECT_EQ(CountVisible(RenderWith<BallActionEffect>(none, in, 40, 30, 2)), 0);
  Picture clear(40, 30, 0x00FFFFFF);
  EXPECT_EQ(CountVisible(RenderWith<BallActionEffect>(p, clear, 40, 30, 2)), 0);
  // No twist: the twist type changes nothing.
  p.rotationX = 0.05f;
  const std::vector<ARGB> base = RenderWith<BallActionEffect>(p, in, 40, 30, 2);
  for (int type = 2; type <= 12; ++type) {
    BallActionParams q = p;
    q.twistType = type;
    ASSERT_EQ(RenderWith<BallActionEffect>(q, in, 40, 30, 2), base) << type;
  }
  // Centre (0, 0.5) moves the picture left by half the width.
  BallActionParams centred = Defaults(), left = Defaults();
  centred.density = left.density = 0.15f;
  left.centerX = 0;
  const std::vector<ARGB> a = RenderWith<BallActionEffect>(centred, in, 40, 30, 2);
  const std::vector<ARGB> b = RenderWith<BallActionEffect>(left, in, 40, 30, 2);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(b[static_cast<size_t>(y) * 40 + x], a[static_cast<size_t>(y) * 40 + x + 20]);
  // Fast quality: the interiors alone, each a pixel of the full picture's.
  const std::vector<ARGB> fast = RenderWith<BallActionEffect>(centred, in, 40, 30, 0);
  int rimOnly = 0;
  for (size_t i = 0; i < fast.size(); ++i) {
    if (fast[i] != 0) {
      ASSERT_NE(a[i], 0u);
    }
    rimOnly += fast[i] == 0 && a[i] != 0;
  }
  EXPECT_GT(rimOnly, 0);
}

TEST(BallAction, DepthBufferLifeAndMissingViews) {
  BallActionEffect e;
  EXPECT_STREQ(e.GetName(), "BallActionEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 56);
  Picture in = Noise(8, 6, 1), out(8, 6, 0x77777777);
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  // No output: no buffer, nothing drawn.
  info.input = &vi;
  e.SetImages(&info);
  EXPECT_EQ(e.depth.data(), nullptr);
  EXPECT_EQ(e.Render(), 0);
  // The buffer holds the clip area, zero-filled, and grows only for a larger output.
  info.output = &vo;
  e.SetImages(&info);
  ASSERT_NE(e.depth.data(), nullptr);
  EXPECT_EQ(e.depth.capacity(), 48u);
  EXPECT_GE(RuntimeSize(e.depth.data()), 48 * sizeof(float));
  for (size_t i = 0; i < 48; ++i) ASSERT_EQ(e.depth[i], 0.0f);
  const float* held = e.depth.data();
  Picture smaller(4, 4);
  ImageView vs = smaller.view();
  info.output = &vs;
  e.SetImages(&info);
  EXPECT_EQ(e.depth.data(), held);
  EXPECT_EQ(e.Render(), 1);
  Picture larger(9, 7);
  ImageView vl = larger.view();
  info.output = &vl;
  e.SetImages(&info);
  EXPECT_EQ(e.depth.capacity(), 63u);
  // A missing input: 0, the output untouched.
  info.input = nullptr;
  info.output = &vo;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 0);
  EXPECT_EQ(out.px[5], 0x77777777u);
  EXPECT_EQ(e.EndRender(), 1);
  EXPECT_EQ(e.depth.data(), nullptr);
  EXPECT_EQ(e.depth.capacity(), 0u);
  EXPECT_EQ(e.input, nullptr);
  EXPECT_EQ(e.output, nullptr);
  EXPECT_EQ(e.Render(), 0);
}

TEST(BallAction, BadValuesStayInside) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Picture in = Noise(30, 20, 5);
  struct Case {
    size_t field;
    float value;
  } cases[] = {
      {offsetof(BallActionParams, density), nan},      {offsetof(BallActionParams, density), inf},
      {offsetof(BallActionParams, density), -inf},     {offsetof(BallActionParams, size), inf},
      {offsetof(BallActionParams, size), FLT_MAX},     {offsetof(BallActionParams, size), nan},
      {offsetof(BallActionParams, size), -5},          {offsetof(BallActionParams, scatter), inf},
      {offsetof(BallActionParams, scatter), 1e30f},    {offsetof(BallActionParams, scatter), nan},
      {offsetof(BallActionParams, rotationX), nan},    {offsetof(BallActionParams, rotationY), 1e30f},
      {offsetof(BallActionParams, twistAmount), inf},  {offsetof(BallActionParams, centerX), 1e30f},
      {offsetof(BallActionParams, centerY), -inf},     {offsetof(BallActionParams, centerX), nan},
      {offsetof(BallActionParams, depthOffset), 1e-30f}, {offsetof(BallActionParams, depthOffset), -1e-30f},
      {offsetof(BallActionParams, depthOffset), inf},  {offsetof(BallActionParams, depthOffset), nan},
      {offsetof(BallActionParams, depthOffset), 1e-38f},
  };
  for (const Case& c : cases)
    for (float scatter : {0.0f, 0.5f}) {
      BallActionParams p = Defaults();
      p.density = 0.2f;
      p.scatter = scatter;
      std::memcpy(reinterpret_cast<unsigned char*>(&p) + c.field, &c.value, 4);
      BallActionEffect e;
      e.SetParams(&p);
      int32_t result = 0;
      RenderEffect(e, in, 30, 20, 2, 0x5A5A5A5A, &result);
      EXPECT_EQ(result, 1) << c.field << " " << c.value;
    }
  for (int32_t type : {0, -7, 13, INT_MAX, INT_MIN}) {
    BallActionParams p = Defaults();
    p.twistType = type;
    p.twistAmount = 0.3f;
    BallActionParams one = p;
    one.twistType = 1;
    EXPECT_EQ(RenderWith<BallActionEffect>(p, in, 30, 20, 2), RenderWith<BallActionEffect>(one, in, 30, 20, 2)) << type;
  }
  // A depth offset near 0 makes every radius overflow to infinity: those balls are skipped,
  // not drawn over the whole picture with depths that are not numbers.
  BallActionParams p = Defaults();
  p.density = 0;
  p.depthOffset = 1e-38f;
  EXPECT_EQ(CountVisible(RenderWith<BallActionEffect>(p, in, 30, 20, 2)), 0);
}

TEST(BallAction, StopsWhenTheHostAsks) {
  // The status word is read before each ball drawn, in each pass, so a stop lands within one
  // ball: also when a size past its range makes each one cover the whole picture.
  Picture in = Noise(48, 36, 9);
  struct Case {
    float density, size;
  } cases[] = {{0.4f, 0.5f}, {1, 100}, {0.3f, 1e6f}};
  for (const Case& c : cases)
    for (int quality : {2, 0}) {
      BallActionParams p = Defaults();
      p.density = c.density;
      p.size = c.size;
      size_t drawn = 0;
      for (const Ball& b : PlainSweep(p, in, 48, 36, false)) {
        const double r = b.R;
        drawn += b.R >= 1 && 0 < b.sx + r && 48 > b.sx - r && 0 < b.sy + r && 36 > b.sy - r;
      }
      const int reads = testkit::ExpectStopsWhenAsked<BallActionEffect>(p, in.view(), 48, 36, 0, quality);
      EXPECT_EQ(static_cast<size_t>(reads), drawn * (quality == 2 ? 2 : 1)) << c.size << " quality " << quality;
    }
}

TEST(BallAction, SameOnEveryThreadAndLeavesTheGeneratorAlone) {
  Picture in = Noise(60, 40, 9);
  BallActionParams p = Defaults();
  p.density = 0.2f;
  p.scatter = 0.4f;
  p.twistType = 6;
  p.twistAmount = 0.4f;
  const std::vector<ARGB> serial = RenderWith<BallActionEffect>(p, in, 60, 40, 2);
  FrameRandomSet({123, 4, 5});
  RenderWith<BallActionEffect>(p, in, 60, 40, 2);
  const FrameRandomState after = FrameRandomGet();
  EXPECT_EQ(after.v, 123u);
  EXPECT_EQ(after.c, 4u);
  EXPECT_EQ(after.a, 5u);
  // One effect per thread, rendering at once, and one effect rendering again: the same picture.
  std::vector<std::vector<ARGB>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Picture local = in;
      for (int i = 0; i < 3; ++i) results[static_cast<size_t>(t)] = RenderWith<BallActionEffect>(p, local, 60, 40, 2);
    });
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, serial);
}
