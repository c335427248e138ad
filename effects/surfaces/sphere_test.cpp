// Sphere on tiny fixtures: the mapping, lighting weights, dither order, edge coverage,
// reflections, the middle layer, the noise environment and bad values; then through the host.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "sphere.h"
#include "testkit.h"
#include "vorn_tags.h"

using namespace sphere;

namespace {

// Texel (x, y) holds x in red and y in green, opaque.
testkit::Pixels Coded(int w, int h) {
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = PackARGB(255, x, y, 0x5A);
  return p;
}

// Ambient 1 alone: the shade amount is the dither truncated, -1 or 0, which Shade ignores.
SphereParams Unlit() {
  SphereEffect e;
  SphereParams p = e.params;
  p.ambient = 1;
  p.diffuse = 0;
  p.specular = 0;
  return p;
}

struct Views {
  testkit::Pixels* map = nullptr;
  testkit::Pixels* middle = nullptr;
};

int32_t RenderSphere(const SphereParams& p, int quality, testkit::Pixels& in, testkit::Pixels& out, Views extra = {}) {
  ImageView vi = in.view(), vo = out.view(), vm, vl;
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  if (extra.map) {
    vm = extra.map->view();
    info.input2 = &vm;
  }
  if (extra.middle) {
    vl = extra.middle->view();
    info.input3 = &vl;
  }
  SphereEffect e;
  e.params = p;
  e.quality = quality;
  return e.SetupAndRender(&info, nullptr);
}

// The screen-space disc and ray test of the render, worked out for one pixel of a w x h
// output: -1 when the pixel is left alone, else the edge weight w (0 = full coverage).
double Coverage(const SphereParams& p, int w, int h, int i, int j) {
  const double d = FastSqrt(static_cast<float>(w * w + h * h));
  const double r = d * p.radius, pp = 2 * d, z0 = 4 * d;
  const double bo = r * r / 4 + 4, bi = (r - 2) * (r - 2) / 4;
  const double dx = j - w * static_cast<double>(p.centreX), dy = i - h * static_cast<double>(p.centreY);
  const double rho2 = dx * dx + dy * dy;
  if (!(rho2 < bo)) return -1;
  const double len = FastSqrt(static_cast<float>(pp * pp + rho2));
  const double b = z0 * (pp / len);
  if (!(b * b - (z0 * z0 - r * r) > 0)) return -1;
  return rho2 > bi ? (bo - rho2) / (r + 3) : 0;
}

}  // namespace

TEST(Sphere, DefaultsAndMissingViews) {
  SphereEffect e;
  EXPECT_STREQ(e.GetName(), "SphereEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 17 * 4);
  const SphereParams& p = e.params;
  EXPECT_EQ(p.xRotation, 0.0f);
  EXPECT_EQ(p.radius, 0.25f);
  EXPECT_EQ(p.lightAngle, 0.125f);
  EXPECT_EQ(p.ambient, 0.12f);
  EXPECT_EQ(p.diffuse, 0.5f);
  EXPECT_EQ(p.specular, 0.5f);
  EXPECT_EQ(p.roughness, 0.25f);
  EXPECT_EQ(p.reflectivity, 0.0f);
  EXPECT_EQ(p.centreX, 0.5f);
  EXPECT_EQ(p.centreY, 0.5f);
  EXPECT_EQ(p.reserved, 3);
  EXPECT_EQ(p.renderWhat, 1);
  EXPECT_EQ(p.shadows, 0);
  EXPECT_EQ(p.falloff, 0);

  testkit::Pixels out(4, 4, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.at(2, 2), 0x77777777u);  // nothing drawn without a main input
}

TEST(Sphere, ZeroRadiusClearsEvenOverAMiddleLayer) {
  auto in = Coded(6, 6);
  testkit::Pixels out(6, 6, 0x77777777), mid(6, 6, 0xFF112233);
  SphereParams p = SphereEffect().params;
  p.radius = 0;
  EXPECT_EQ(RenderSphere(p, 2, in, out, {.middle = &mid}), 0);
  for (ARGB v : out.data) ASSERT_EQ(v, 0u);
}

TEST(Sphere, CentreFacesTheViewerAndBackOnlyShowsTheFarSide) {
  // 10 x 10, nearest sampling: the centre ray meets the front at the texture's middle,
  // U = 0.5 - 1.6e-6 and V = 0.5, so column 4.4999 and row 4.5; the back hit at U = 1.6e-6.
  auto in = Coded(10, 10);
  testkit::Pixels out(10, 10, 0x77777777);
  SphereParams p = Unlit();
  ASSERT_EQ(RenderSphere(p, 0, in, out), 1);
  EXPECT_EQ(out.at(5, 5), in.at(4, 4));
  EXPECT_EQ(out.at(0, 0), 0u);  // cleared outside the disc
  p.renderWhat = 3;
  ASSERT_EQ(RenderSphere(p, 0, in, out), 1);
  EXPECT_EQ(out.at(5, 5), in.at(0, 4));
  // Render What outside 1..3 draws neither half.
  p.renderWhat = 7;
  ASSERT_EQ(RenderSphere(p, 2, in, out), 1);
  for (ARGB v : out.data) ASSERT_EQ(v, 0u);
}

TEST(Sphere, EdgeCoverageAndNoHolesAtAnyRadius) {
  // An opaque uniform texture, unlit: every pixel whose ray meets the sphere shows the
  // colour, fully opaque inside the inner bound and alpha * w in the ring. A quarter turn
  // about x puts a pole at the centre pixel, where the rotated normal's y reaches 1 + 2^-23
  // for some of these radii (acos of it is NaN, a hole without the clamp).
  testkit::Pixels in(12, 12, 0xFF336699);
  for (float xRotation : {0.0f, 0.25f, -0.25f})
    for (float centreX : {0.5f, 0.43f})
      for (int k = 1; k <= 100; ++k) {  // up to the range end 2, where the disc cuts the sphere
        SphereParams p = Unlit();
        p.radius = 0.02f * k;
        p.xRotation = xRotation;
        p.centreX = centreX;
        for (int quality : {0, 2}) {
          testkit::Pixels out(12, 12, 0x77777777);
          ASSERT_EQ(RenderSphere(p, quality, in, out), 1);
          for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j) {
              const double w = Coverage(p, 12, 12, i, j);
              const ARGB want =
                  w < 0 ? 0u : w > 0 ? (static_cast<ARGB>(static_cast<int>(255 * w)) << 24) | 0x336699 : 0xFF336699;
              ASSERT_EQ(out.at(j, i), want) << "radius " << p.radius << " x rotation " << xRotation << " centre "
                                            << centreX << " quality " << quality << " at " << j << "," << i;
            }
        }
      }
}

TEST(Sphere, AcosArgumentIsClampedToThePoles) {
  double u, v;
  SphereUV(0.0, 1.0 + std::ldexp(1.0, -23), 0.0, &u, &v);
  EXPECT_EQ(v, 1.0);
  SphereUV(0.0, -1.0 - std::ldexp(1.0, -23), 0.0, &u, &v);
  EXPECT_EQ(v, 0.0);
  // m.x of exactly 0 is taken as 0.00001: a point straight ahead is a quarter turn round.
  SphereUV(0.0, 0.0, 1.0, &u, &v);
  EXPECT_NEAR(u, 0.5, 1e-5);
  EXPECT_EQ(v, 0.5);
  SphereUV(-1.0, 0.0, 0.0, &u, &v);
  EXPECT_EQ(u, 0.75);
}

TEST(Sphere, LightingWeightsAndDitherAtTheCentre) {
  // At the centre of a 10 x 10 output the normal is (0, 0, -1) and the light lies in the
  // picture plane, so the diffuse and specular terms are 0 and the shade amount is
  // trunc(Ka * 512 - 256 + dither). Every earlier pixel with a hit drew once (opaque
  // texture: front only), so the dither is draw number `before` after seeding with 1024.
  struct Case {
    float ambient, diffuse, specular;
    double ka;
  } cases[] = {
      {0.12f, 0.5f, 0.5f, 0.06 / (0.06 + 0.5 + 0.5)},  // default weights sum to 1.06: scaled
      {2.0f, 2.0f, 0.0f, 1.0 / 3.0},
      {0.5f, 0.4f, 0.1f, 0.25},                        // sum 0.75: kept
      {-1.0f, 0.2f, 0.1f, -0.5},                       // negative weights are not scaled
      {2.0f, -2.0f, 0.5f, 1.0},                        // sum -0.5: Ka stays 1
  };
  testkit::Pixels in(10, 10, 0xFF808080);
  for (const Case& c : cases) {
    SphereParams p = SphereEffect().params;
    p.ambient = c.ambient;
    p.diffuse = c.diffuse;
    p.specular = c.specular;
    testkit::Pixels out(10, 10);
    ASSERT_EQ(RenderSphere(p, 2, in, out), 1);
    int before = 0;
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 10; ++j)
        if ((i < 5 || (i == 5 && j < 5)) && Coverage(p, 10, 10, i, j) >= 0) ++before;
    FrameRandomSeed(1024);
    for (int k = 0; k < before; ++k) FrameRandomStep();
    const double dither = FrameRandomSigned() / 32768.0;
    const int32_t amount = static_cast<int32_t>(c.ka * 512 - 256 + dither);
    EXPECT_EQ(out.at(5, 5), Shade(0xFF808080, amount)) << c.ambient << " " << c.diffuse << " " << c.specular;
  }
}

TEST(Sphere, BackIsLitWithTheInwardNormal) {
  // Light Depth 1 points the light straight at the viewer. At the centre the front normal
  // and the inward normal of the back are both (0, 0, -1): diffuse 1, and with Diffuse 0.5
  // alone the shade amount is only the dither, so the texel shows unchanged. The outward
  // normal of the back would face away (diffuse 0, amount -256: black).
  testkit::Pixels in(10, 10, 0xFF60A0C0);
  for (int what : {2, 3}) {
    SphereParams p = SphereEffect().params;
    p.renderWhat = what;
    p.lightDepth = 1;
    p.ambient = 0;
    p.diffuse = 0.5f;
    p.specular = 0;
    testkit::Pixels out(10, 10);
    ASSERT_EQ(RenderSphere(p, 2, in, out), 1);
    EXPECT_EQ(out.at(5, 5), 0xFF60A0C0u) << what;
  }
}

TEST(Sphere, OpaqueFrontHidesTheBackAndShadowsOnlyTouchTheBack) {
  auto img = testkit::NoiseImage(24, 18, 5);
  testkit::Pixels in(24, 18), semi(24, 18);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) {
      in.at(x, y) = img->Row(y)[x] | 0xFF000000u;
      semi.at(x, y) = (img->Row(y)[x] & 0x00FFFFFFu) | (x % 3 == 0 ? 0u : 0x90000000u);
    }
  SphereParams p = SphereEffect().params;
  p.radius = 0.4f;
  p.xRotation = 0.1f;
  p.zRotation = -0.3f;
  p.lightDepth = -0.4f;
  auto render = [&](testkit::Pixels& tex, int what, int shadows) {
    SphereParams q = p;
    q.renderWhat = what;
    q.shadows = shadows;
    testkit::Pixels out(24, 18);
    RenderSphere(q, 2, tex, out);
    return out.data;
  };
  const auto both = render(in, 1, 0);
  EXPECT_EQ(both, render(in, 2, 0));
  EXPECT_EQ(both, render(in, 1, 1));
  EXPECT_EQ(render(semi, 2, 0), render(semi, 2, 1));
  // Through transparent texels the back shows, and shadows from the front darken it.
  EXPECT_NE(render(semi, 1, 0), render(semi, 2, 0));
  EXPECT_NE(render(semi, 1, 0), render(semi, 1, 1));
  EXPECT_NE(render(in, 3, 0), render(in, 3, 1));
}

TEST(Sphere, FalloffRaisesOnlyPartialAlphaAndAtMostDoublesIt) {
  SphereParams p = Unlit();
  p.radius = 0.35f;
  p.renderWhat = 2;
  for (ARGB texel : {0xFF204060u, 0x00204060u}) {
    testkit::Pixels in(20, 20, texel), a(20, 20), b(20, 20);
    RenderSphere(p, 2, in, a);
    p.falloff = 1;
    RenderSphere(p, 2, in, b);
    p.falloff = 0;
    EXPECT_EQ(a.data, b.data) << std::hex << texel;
  }
  testkit::Pixels in(20, 20, 0x64204060), off(20, 20), on(20, 20);
  RenderSphere(p, 0, in, off);
  p.falloff = 1;
  RenderSphere(p, 0, in, on);
  bool raised = false;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) {
      if (Coverage(p, 20, 20, i, j) != 0) continue;  // inner pixels only
      const int a0 = Alpha(off.at(j, i)), a1 = Alpha(on.at(j, i));
      ASSERT_EQ(a0, 100);
      ASSERT_GE(a1, 99);   // (2 - nz^2) may be a hair below 1 at the centre
      ASSERT_LE(a1, 200);
      raised |= a1 > 140;
      ASSERT_EQ(on.at(j, i) & 0x00FFFFFFu, 0x204060u);
    }
  EXPECT_TRUE(raised);
}

TEST(Sphere, ReflectionAtFullStrengthReplacesTheColour) {
  testkit::Pixels in(14, 12, 0xFF2080C0), map(3, 2, 0xFF123456);
  SphereParams p = SphereEffect().params;
  p.radius = 0.3f;
  for (float refl : {1.0f, 2.0f}) {
    p.reflectivity = refl;
    testkit::Pixels out(14, 12);
    ASSERT_EQ(RenderSphere(p, 2, in, out, {.map = &map}), 1);
    testkit::Pixels grey(14, 12);
    ASSERT_EQ(RenderSphere(p, 2, in, grey), 1);
    int drawn = 0;
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 14; ++j) {
        if (Alpha(out.at(j, i)) == 0) continue;
        ++drawn;
        ASSERT_EQ(out.at(j, i) & 0x00FFFFFFu, 0x123456u) << j << "," << i;
        const ARGB g = grey.at(j, i);
        ASSERT_TRUE(Red(g) == Green(g) && Green(g) == Blue(g)) << std::hex << g;
      }
    EXPECT_GT(drawn, 20);
  }
}

TEST(Sphere, NoiseEnvironmentForRotationsFarOutOfRange) {
  // Reflectivity 1 shows the environment alone. An infinite rotation puts the noise point at
  // infinity: mid grey 127 everywhere. A million turns about x is far past a 32-bit lattice
  // (x / 60 * 10000 is 6e10) yet still a varied grey field.
  testkit::Pixels in(16, 12, 0xFF2080C0);
  SphereParams p = SphereEffect().params;
  p.radius = 0.35f;
  p.reflectivity = 1;
  struct Case {
    float x, y;
    bool uniform;
  } cases[] = {{0, std::numeric_limits<float>::infinity(), true}, {0, -1e20f, true}, {1e6f, 0, false}};
  for (const Case& c : cases) {
    p.xRotation = c.x;
    p.yRotation = c.y;
    testkit::Pixels out(16, 12);
    ASSERT_EQ(RenderSphere(p, 2, in, out), 1);
    std::set<ARGB> colours;
    for (ARGB v : out.data)
      if (Alpha(v) != 0) {
        colours.insert(v & 0x00FFFFFFu);
        ASSERT_TRUE(Red(v) == Green(v) && Green(v) == Blue(v)) << std::hex << v;
      }
    ASSERT_FALSE(colours.empty());
    if (c.uniform) {
      EXPECT_EQ(colours, std::set<ARGB>{0x7F7F7F}) << c.x << " " << c.y;
    } else {
      EXPECT_GT(colours.size(), 5u) << c.x;
    }
  }
}

TEST(Sphere, MiddleLayerLiesBetweenTheHalvesAndBehindTheFrame) {
  // A transparent texture: the front sample (alpha 0) goes over the middle layer, which
  // becomes AlphaOver(transparent, middle); outside the sphere the copy stays as it was, and
  // beyond the middle layer's own size the output is transparent.
  testkit::Pixels in(12, 12, 0x00FFFFFF), mid(9, 12, 0x80402010);
  SphereParams p = Unlit();
  p.radius = 0.3f;
  testkit::Pixels out(12, 12, 0x77777777);
  ASSERT_EQ(RenderSphere(p, 2, in, out, {.middle = &mid}), 1);
  const ARGB over = AlphaOver(0x00FFFFFF, 0x80402010);
  ASSERT_EQ(over, 0x81402010u);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      const double w = Coverage(p, 12, 12, i, j);
      ARGB want = j < 9 ? 0x80402010u : 0u;
      if (w >= 0 && j < 9) want = w > 0 ? (static_cast<ARGB>(static_cast<int>(0x81 * w)) << 24) | 0x402010 : over;
      if (w >= 0 && j >= 9) want = w > 0 ? (static_cast<ARGB>(static_cast<int>(0 * w)) << 24) | 0xFFFFFF : 0x00FFFFFFu;
      ASSERT_EQ(out.at(j, i), want) << j << "," << i;
    }
}

TEST(Sphere, SamePictureWhateverWasRenderedBefore) {
  auto img = testkit::NoiseImage(16, 16, 9);
  testkit::Pixels in(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) in.at(x, y) = img->Row(y)[x];
  SphereParams p = SphereEffect().params;
  p.radius = 0.45f;
  p.reflectivity = 0.3f;
  p.shadows = 1;
  testkit::Pixels first(16, 16), other(16, 16), again(16, 16);
  RenderSphere(p, 2, in, first);
  SphereParams q = p;
  q.yRotation = 0.2f;
  RenderSphere(q, 2, in, other);
  FrameRandomStep();
  RenderSphere(p, 2, in, again);
  EXPECT_EQ(first.data, again.data);
}

TEST(Sphere, ExtremeValuesStayInsideTheBuffers) {
  constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    void (*set)(SphereParams&);
  } cases[] = {
      {"radius 2", [](SphereParams& p) { p.radius = 2; }},
      {"radius -0.4", [](SphereParams& p) { p.radius = -0.4f; }},
      {"radius 1e30", [](SphereParams& p) { p.radius = 1e30f; }},
      {"radius inf", [](SphereParams& p) { p.radius = inf; }},
      {"radius nan", [](SphereParams& p) { p.radius = nan; }},
      {"huge rotations", [](SphereParams& p) { p.xRotation = 1e7f; p.yRotation = -3e8f; p.zRotation = 1e30f; }},
      {"rotation inf", [](SphereParams& p) { p.yRotation = inf; }},
      {"rotation nan", [](SphereParams& p) { p.zRotation = nan; }},
      {"light ends", [](SphereParams& p) { p.lightAngle = -2; p.lightDepth = 2; }},
      {"light depth 1", [](SphereParams& p) { p.lightDepth = 1; }},
      {"light nan", [](SphereParams& p) { p.lightAngle = nan; p.lightDepth = inf; }},
      {"weights huge", [](SphereParams& p) { p.ambient = 1e38f; p.diffuse = -1e38f; p.specular = inf; }},
      {"roughness ends", [](SphereParams& p) { p.roughness = -2; p.specular = 2; }},
      {"roughness nan", [](SphereParams& p) { p.roughness = nan; }},
      {"reflectivity -2", [](SphereParams& p) { p.reflectivity = -2; }},
      {"reflectivity 1e30", [](SphereParams& p) { p.reflectivity = 1e30f; }},
      {"reflectivity nan", [](SphereParams& p) { p.reflectivity = nan; }},
      {"centre corners", [](SphereParams& p) { p.centreX = -2; p.centreY = 2; p.radius = 1; }},
      {"centre nan", [](SphereParams& p) { p.centreX = nan; }},
      {"centre huge", [](SphereParams& p) { p.centreX = 1e30f; p.centreY = -inf; }},
      {"render what", [](SphereParams& p) { p.renderWhat = -5; }},
  };
  auto img = testkit::NoiseImage(13, 9, 4);
  testkit::Pixels in(13, 9), map(3, 2, 0xFF00FF00), mid(20, 4, 0x80FFFFFF);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) in.at(x, y) = img->Row(y)[x];
  for (const Case& c : cases)
    for (int quality : {0, 2})
      for (int extras = 0; extras < 2; ++extras) {
        SphereParams p = SphereEffect().params;
        p.shadows = 1;
        p.falloff = 1;
        p.reflectivity = 0.6f;
        c.set(p);
        testkit::Pixels out(13, 9, 0x77777777);
        Views v;
        if (extras) v = {.map = &map, .middle = &mid};
        RenderSphere(p, quality, in, out, v);
        for (ARGB px : out.data) ASSERT_NE(px, 0x77777777u) << c.what;  // every pixel written
      }
}

TEST(Sphere, InlineSamplersMatchTheFrameSamplersOnEveryPixel) {
  // Texture, shadow and reflection-map lookups at both qualities, with a texture that has
  // transparent holes (so the back and its shadows are sampled) and a map of another size.
  auto img = testkit::NoiseImage(33, 21, 21);
  testkit::Pixels in(33, 21), map = Coded(7, 5), mid(30, 25, 0x40112233);
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 33; ++x) in.at(x, y) = (x + y) % 4 == 0 ? img->Row(y)[x] & 0x00FFFFFFu : img->Row(y)[x];
  for (int quality : {0, 2})
    for (float radius : {0.3f, 0.9f, 1.9f}) {
      SphereParams p = SphereEffect().params;
      p.radius = radius;
      p.xRotation = 0.13f;
      p.zRotation = -0.4f;
      p.reflectivity = 0.4f;
      p.shadows = 1;
      p.falloff = 1;
      p.centreX = 0.38f;
      ImageView vi = in.view(), vm = map.view(), vl = mid.view();
      testkit::Pixels fast(33, 21), plain(33, 21);
      ImageView vf = fast.view(), vp = plain.view();
      SphereSetup s;
      ASSERT_TRUE(SpherePrepare(p, quality, &vf, &vm, &vl, &s));
      SphereDraw(s, &vi, &vm, &vl, &vf);
      ASSERT_TRUE(SpherePrepare(p, quality, &vp, &vm, &vl, &s));
      SphereDrawWith(quality == 2 ? SampleBilinearClamp : SampleNearestClamp, s, &vi, &vm, &vl, &vp);
      for (int i = 0; i < 21; ++i)
        for (int j = 0; j < 33; ++j)
          ASSERT_EQ(fast.at(j, i), plain.at(j, i))
              << "quality " << quality << " radius " << radius << " at " << j << "," << i;
    }
}

TEST(Sphere, NoiseReflectionsTakenSeveralAtOnceMatchThePlainRows) {
  // The noise environment on front and back (transparent holes), under and without a
  // translucent middle layer, at partial and full reflectivity: rows whose reflections wait
  // for the noise against the plain rows with the plain noise.
  auto img = testkit::NoiseImage(37, 23, 5);
  testkit::Pixels in(37, 23), mid(37, 23, 0x60A0B0C0);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) in.at(x, y) = (x * 3 + y) % 5 == 0 ? img->Row(y)[x] & 0x00FFFFFFu : img->Row(y)[x];
  for (const char* lanes : {"sse2", "avx2"})
    for (float refl : {0.4f, 1.0f})
      for (bool withMiddle : {false, true})
        for (float radius : {0.35f, 1.2f}) {
          const testkit::LanesCap cap(lanes);
          SphereParams p = SphereEffect().params;
          p.radius = radius;
          p.yRotation = 0.27f;
          p.reflectivity = refl;
          p.shadows = 1;
          ImageView vi = in.view(), vl = mid.view();
          ImageView* middle = withMiddle ? &vl : nullptr;
          testkit::Pixels fast(37, 23), plain(37, 23);
          ImageView vf = fast.view(), vp = plain.view();
          SphereSetup s;
          FrameRandomSeed(1);
          ASSERT_TRUE(SpherePrepare(p, 2, &vf, nullptr, middle, &s));
          ASSERT_NE(s.lanes, LaneWidth::kScalar);
          SphereDraw(s, &vi, nullptr, middle, &vf);
          ASSERT_TRUE(SpherePrepare(p, 2, &vp, nullptr, middle, &s));
          s.lanes = LaneWidth::kScalar;
          SphereDrawWith(SampleBilinearClamp, s, &vi, nullptr, middle, &vp);
          int reflected = 0;
          for (int i = 0; i < 23; ++i)
            for (int j = 0; j < 37; ++j) {
              ASSERT_EQ(fast.at(j, i), plain.at(j, i)) << lanes << " reflectivity " << refl << " middle "
                                                       << withMiddle << " radius " << radius << " at " << j << "," << i;
              reflected += plain.at(j, i) != 0;
            }
          EXPECT_GT(reflected, 0);
        }
}

TEST(Sphere, OpaqueInputsGiveTheSameBytesOnOneThreadAsOnSeveral) {
  // On several threads each row's draws are counted first, over an opaque input from the
  // geometry alone. Inputs the size of the output, larger and smaller (whose clamped edges
  // sample transparent), and one with a single clear texel; every render mode, under a
  // translucent middle layer that decides whether the back is reached.
  auto noise = testkit::NoiseImage(50, 35, 3);
  auto opaque = [&](int w, int h) {
    testkit::Pixels p(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.at(x, y) = noise->Row(y)[x] | 0xFF000000u;
    return p;
  };
  std::vector<testkit::Pixels> inputs = {opaque(41, 29), opaque(50, 35), opaque(30, 20), opaque(41, 29)};
  inputs.back().at(20, 14) &= 0x00FFFFFFu;
  testkit::Pixels mid(41, 29);
  for (int y = 0; y < 29; ++y)
    for (int x = 0; x < 41; ++x) mid.at(x, y) = (x + 2 * y) % 3 == 0 ? 0x80405060u : 0;
  for (size_t k = 0; k < inputs.size(); ++k)
    for (int32_t mode : {1, 2, 3})
      for (int quality : {0, 2})
        for (bool withMiddle : {false, true})
          for (float radius : {0.45f, 1.3f}) {
            SphereParams p = SphereEffect().params;
            p.renderWhat = mode;
            p.radius = radius;
            p.xRotation = 0.3f;
            p.falloff = 1;
            p.shadows = 1;
            const Views extra{nullptr, withMiddle ? &mid : nullptr};
            testkit::Pixels one(41, 29), many(41, 29);
            {
              tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
              RenderSphere(p, quality, inputs[k], one, extra);
            }
            {
              tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
              RenderSphere(p, quality, inputs[k], many, extra);
            }
            ASSERT_EQ(one.data, many.data) << "input " << k << " mode " << mode << " quality " << quality
                                           << " middle " << withMiddle << " radius " << radius;
          }
}

TEST(Sphere, SquareRootsSeveralAtOnceGiveTheBitsOfOneAtATime) {
  // The ray lengths and hit distances: zero, negative, either side of the 1e-18 cut-off,
  // subnormal floats, values that round to infinity as floats, NaN, and a spread of magnitudes.
  const double inf = std::numeric_limits<double>::infinity();
  const double cut = static_cast<double>(1e-18f);
  std::vector<double> x = {0.0, -0.0, -1.0, cut, std::nextafter(cut, 0.0), std::nextafter(cut, 1.0),
                           static_cast<double>(std::nextafter(1e-18f, 1.0f)), 1e-40, 1e-45, 3.4e38, 3.5e38, 1e300,
                           inf, -inf, std::nan(""), 1.0, 2.0, 0.25};
  std::mt19937_64 rng(5);
  for (int k = 0; k < 20000; ++k)
    x.push_back(std::ldexp(std::uniform_real_distribution<double>(1.0, 2.0)(rng), static_cast<int>(rng() % 260) - 130));
  for (const char* lanes : testkit::kLaneWidths) {
    const testkit::LanesCap cap(lanes);
    std::vector<double> got(x.size());
    SphereFastSqrts(x.data(), static_cast<int>(x.size()), got.data());
    for (size_t k = 0; k < x.size(); ++k) {
      const double want = FastSqrt(static_cast<float>(x[k]));
      ASSERT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(want)) << lanes << " " << x[k];
    }
  }
}

TEST(SphereNoise, LatticeHash) {
  // k = 0: w = -771171059 in 31 bits.
  EXPECT_EQ(SphereLatticeHash(0, 0, 0), 1.0 - 1376312589.0 / 1073741824.0);
  // Only the low 32 bits of each coordinate count.
  EXPECT_EQ(SphereLatticeHash(int64_t{1} << 32, 5, -7), SphereLatticeHash(0, 5, -7));
  EXPECT_EQ(SphereLatticeHash(3, 5, -7 + (int64_t{3} << 33)), SphereLatticeHash(3, 5, -7));
  for (int64_t a : {0, 1, -1, 10000, 123456789})
    for (int64_t b : {0, 17, -50000}) {
      const double h = SphereLatticeHash(a, b, a ^ b);
      ASSERT_GT(h, -1.0);
      ASSERT_LE(h, 1.0);
    }
}

namespace {

// The subdivision written geometrically: each new corner sits at B' + n * S'. On the axes
// where it lies half-way (B + S') it takes the mean of the old corners that agree with it on
// the other axes, plus a hash; a new corner on an old one keeps that corner's value.
double NoiseByPositions(double x, double y, double z) {
  const double c[3] = {x, y, z};
  int64_t q[3], b[3];
  for (int k = 0; k < 3; ++k) {
    q[k] = static_cast<int64_t>(c[k] * 10000);
    b[k] = static_cast<int64_t>(std::floor(c[k])) * 10000;
  }
  int64_t s = 10000;
  double v[8];
  int64_t pos[8][3];
  for (int n = 0; n < 8; ++n) {
    for (int k = 0; k < 3; ++k) pos[n][k] = b[k] + ((n >> k) & 1) * s;
    v[n] = SphereLatticeHash(pos[n][0], pos[n][1], pos[n][2]);
  }
  for (;;) {
    double mean = 0;
    for (double e : v) mean += e;
    mean /= 8;
    s /= 2;
    if (s == 0) return mean;
    int64_t origin[3];
    for (int k = 0; k < 3; ++k) origin[k] = q[k] > b[k] + s ? b[k] + s : b[k];
    // Old corners as the algorithm places them: B or B + 2S' on each axis.
    for (int n = 0; n < 8; ++n)
      for (int k = 0; k < 3; ++k) pos[n][k] = b[k] + ((n >> k) & 1) * 2 * s;
    double nv[8];
    int64_t npos[8][3];
    for (int n = 0; n < 8; ++n) {
      bool half[3];
      int halves = 0;
      for (int k = 0; k < 3; ++k) {
        npos[n][k] = origin[k] + ((n >> k) & 1) * s;
        half[k] = npos[n][k] == b[k] + s;
        halves += half[k];
      }
      double sum = 0;
      int count = 0;
      for (int o = 0; o < 8; ++o) {
        bool agree = true;
        for (int k = 0; k < 3; ++k)
          if (!half[k] && pos[o][k] != npos[n][k]) agree = false;
        if (agree) {
          sum += v[o];
          ++count;
        }
      }
      nv[n] = halves == 0 ? sum : sum / count + SphereLatticeHash(npos[n][0], npos[n][1], npos[n][2]) * (s * 0.0001);
    }
    for (int n = 0; n < 8; ++n) v[n] = nv[n];
    for (int k = 0; k < 3; ++k) b[k] = origin[k];
  }
}

}  // namespace

TEST(SphereNoise, SubdivisionMatchesTheGeometricForm) {
  const double pts[][3] = {{0, 0, 0},         {0.5, 0.25, 0.75},   {-0.3, 1.7, -2.2},  {3.00001, -0.00001, 9.99},
                           {6.0, 9.0, 3.0},   {-1e-9, 2.5, 1e-9},  {123.4567, -89.1, 0.0625},
                           {3e5, -4.5e5, 1e6} /* beyond a 32-bit lattice */};
  for (const auto& pt : pts) {
    const double n = SphereNoise(pt[0], pt[1], pt[2]);
    ASSERT_EQ(n, NoiseByPositions(pt[0], pt[1], pt[2])) << pt[0] << " " << pt[1] << " " << pt[2];
    ASSERT_EQ(SphereNoiseIndexed(pt[0], pt[1], pt[2]), n) << pt[0] << " " << pt[1] << " " << pt[2];
    EXPECT_GT(n, -2.5);
    EXPECT_LT(n, 2.5);
  }
}

TEST(SphereNoise, BranchFreeFormsGiveTheSameBits) {
  // Points on sub-cell boundaries at every level (multiples of 2^-k of a cell, where the
  // point's lattice coordinate equals a half-way point), either side of them by one lattice
  // step, negative cells, points far out where the 32-bit lattice wraps and the lattice
  // offset in a cell is furthest from the exact one, and now and then a point off the
  // lattice among the others of a group.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double scales[] = {1, 10, 1e3, 1e6, 1e12, 1.9e14};
  const double offLattice[] = {1e14, -std::numeric_limits<double>::infinity(), std::nan("")};
  std::vector<std::array<double, 3>> pts(20000);
  for (auto& c : pts) {
    for (double& x : c) {
      const double cell = std::floor((unit(rng) - 0.5) * scales[rng() % 6]);
      const int level = static_cast<int>(rng() % 15);
      double f = std::ldexp(std::floor(unit(rng) * (1 << level)), -level);
      if (rng() % 3 == 0) f += (static_cast<int>(rng() % 3) - 1) * 1e-4;
      x = rng() % 4 == 0 ? (unit(rng) - 0.5) * 8 : cell + f;
    }
    if (rng() % 50 == 0) c[rng() % 3] = offLattice[rng() % 3];
  }
  for (const auto& c : pts)
    ASSERT_EQ(std::bit_cast<uint64_t>(SphereNoiseIndexed(c[0], c[1], c[2])),
              std::bit_cast<uint64_t>(SphereNoise(c[0], c[1], c[2])))
        << c[0] << " " << c[1] << " " << c[2];
  // Several points at once, in runs that leave every number of lanes of a group unused.
  for (const char* lanes : testkit::kLaneWidths) {
    const testkit::LanesCap cap(lanes);
    std::vector<double> got(pts.size());
    for (size_t at = 0, run = 1; at < pts.size(); at += run, run = run % 19 + 1) {
      const int count = static_cast<int>(std::min(run, pts.size() - at));
      SphereNoises(pts.data() + at, count, got.data() + at);
    }
    for (size_t i = 0; i < pts.size(); ++i) {
      const auto& c = pts[i];
      const double want = SphereNoise(c[0], c[1], c[2]);
      if (std::isnan(want))
        ASSERT_TRUE(std::isnan(got[i])) << lanes << " " << i;
      else
        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want))
            << lanes << " " << c[0] << " " << c[1] << " " << c[2];
    }
  }
}

TEST(SphereNoise, GreyLevelAndPointsOffTheLattice) {
  const double inf = std::numeric_limits<double>::infinity();
  const double off[][3] = {{inf, 0, 0}, {0, -inf, 0}, {0, 0, std::nan("")}, {1e15, 0, 0}, {0, -1e300, 0}};
  for (const auto& pt : off) {
    EXPECT_TRUE(std::isnan(SphereNoise(pt[0], pt[1], pt[2])));
    EXPECT_TRUE(std::isnan(SphereNoiseIndexed(pt[0], pt[1], pt[2])));
    EXPECT_EQ(SphereNoiseGrey(pt[0], pt[1], pt[2]), 127);
  }
  for (double x = -3; x < 3; x += 0.173) {
    const double n = SphereNoise(x, 0.3 * x, 2 - x);
    const double g = 127 + 120 * n;
    const int want = g >= 255 ? 255 : g <= 0 ? 0 : static_cast<int>(g);
    ASSERT_EQ(SphereNoiseGrey(x, 0.3 * x, 2 - x), want);
  }
}

// ---------------------------------------------------------------------------------------
// Through the host

namespace {

struct Tag {
  uint32_t tag;
  double value;
};

void ExpectTags(const Input* in, std::vector<Tag> want) {
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(in->tags.items.size(), want.size()) << in->name;
  for (size_t i = 0; i < want.size(); ++i) {
    const TagItem& t = in->tags.items[i];
    EXPECT_EQ(t.tag, want[i].tag) << in->name << " " << i;
    if (TagClass(t.tag) == 2)
      EXPECT_EQ(t.number, want[i].value) << in->name << " " << i;
    else
      EXPECT_EQ(static_cast<double>(t.word), want[i].value) << in->name << " " << i;
  }
}

}  // namespace

TEST(SpherePlugin, RegistrationControlsAndInputs) {
  Registry* reg = testkit::LoadPlugin("sphere")->registry();
  EXPECT_EQ(reg->Version(), 0x80057053u);
  EXPECT_EQ(reg->String(kRegId), "Sphr");
  EXPECT_EQ(reg->String(kRegDescription), "Spherical Mapping");
  EXPECT_EQ(reg->String(kRegName), "Sphere");
  auto op = testkit::NewOperator("sphere");
  std::vector<std::string> names;
  for (auto& in : op->inputs) names.push_back(in->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Main Input", "Radius", "X - Rotation", "Y - Rotation", "Z - Rotation",
                                             "Light Angle", "Light Depth", "Ambient", "Diffuse", "Specular",
                                             "Roughness", "Reflectivity", "Center Offset", "Render What?", "Shadows",
                                             "Falloff", "Reflection Map", "Middle Layer"}));
  auto in = [&](const char* n) { return testkit::FindControl(op.get(), n); };
  struct Numeric {
    const char* label;
    uint32_t id;
    uint32_t kind;
    double min, max, def;
  } numeric[] = {
      {"Radius", 0x696461D2, kControlSlider, 0, 2, 0.25},
      {"X - Rotation", 0x58676EC1, kControlScrubber, -360, 360, 0},
      {"Y - Rotation", 0x59676EC1, kControlScrubber, -360, 360, 0},
      {"Z - Rotation", 0x5A676EC1, kControlScrubber, -360, 360, 0},
      {"Light Angle", 0x6C676EC1, kControlSlider, -2, 2, 0.125},
      {"Light Depth", 0x687465C4, kControlSlider, -2, 2, 0},
      {"Ambient", 0x69626DC1, kControlSlider, -2, 2, static_cast<double>(0.12f)},
      {"Diffuse", 0x756669C4, kControlSlider, -2, 2, 0.5},
      {"Specular", 0x636570D3, kControlSlider, -2, 2, 0.5},
      {"Roughness", 0x656E69C6, kControlSlider, -2, 2, 0.25},
      {"Reflectivity", 0x6C6665D2, kControlSlider, -2, 2, 0},
  };
  for (const Numeric& c : numeric) {
    ASSERT_NE(in(c.label), nullptr) << c.label;
    EXPECT_EQ(in(c.label)->id, c.id) << c.label;
    EXPECT_EQ(in(c.label)->dataType, kTypeNumber) << c.label;
    if (c.kind == kControlSlider)
      ExpectTags(in(c.label), {{kTagControlKind, kControlSlider}, {kTagMin, c.min}, {kTagMax, c.max}, {kTagDefault, c.def}});
    else
      ExpectTags(in(c.label), {{kTagControlKind, kControlScrubber}, {kTagSoftMin, c.min}, {kTagSoftMax, c.max}, {kTagDefault, c.def}});
  }
  EXPECT_EQ(in("Center Offset")->id, 0x746E65C3u);
  EXPECT_EQ(in("Center Offset")->dataType, kTypePoint);
  ExpectTags(in("Center Offset"), {{kTagControlKind, kControlPoint}, {kTagControlStyle, kStyleCrosshair}, {kTagMin, -2},
                                   {kTagMax, 2}, {kTagDefaultX, 0.5}, {kTagDefaultY, 0.5}});
  const Input* combo = in("Render What?");
  EXPECT_EQ(combo->id, 0x6C7974D3u);
  ASSERT_EQ(combo->tags.items.size(), 5u);
  EXPECT_EQ(combo->tags.items[0].word, kControlCombo);
  const char* items[] = {"Front & Back", "Front Only", "Back Only"};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(combo->tags.items[1 + k].tag, kTagComboItem);
    EXPECT_STREQ(reinterpret_cast<const char*>(combo->tags.items[1 + k].word), items[k]);
  }
  EXPECT_EQ(combo->tags.items[4].tag, kTagDefault);
  EXPECT_EQ(combo->tags.items[4].number, 0.0);
  EXPECT_EQ(in("Shadows")->id, 0x795468D3u);
  ExpectTags(in("Shadows"), {{kTagControlKind, kControlCheckBox}, {kTagDefault, 0}, {kTagCheckBoxGroup, 1}});
  EXPECT_EQ(in("Falloff")->id, 0x664F6CC6u);
  ExpectTags(in("Falloff"), {{kTagControlKind, kControlCheckBox}, {kTagDefault, 0}, {kTagCheckBoxGroup, 1}});
  for (const char* image : {"Reflection Map", "Middle Layer"}) {
    EXPECT_EQ(in(image)->dataType, kTypeImage);
    ExpectTags(in(image), {{kTagImageFlag, 0}});
  }
  EXPECT_EQ(in("Reflection Map")->id, 0x02706EC9u);
  EXPECT_EQ(in("Middle Layer")->id, 0x03706EC9u);
}

TEST(SpherePlugin, RendersWhatTheControlsSay) {
  auto op = testkit::NewOperator("sphere");
  testkit::SetControl(op.get(), "Ambient", 1);
  testkit::SetControl(op.get(), "Diffuse", 0);
  testkit::SetControl(op.get(), "Specular", 0);
  auto coded = testkit::MakeImage(10, 10, [](int x, int y) { return PackARGB(255, x, y, 0x5A); });
  auto out = vornhost::Render(op.get(), 0, true, coded.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Row(5)[5], PackARGB(255, 4, 4, 0x5A));  // the texture's middle faces the viewer
  testkit::SetControl(op.get(), "Render What?", 2);     // item 2 is "Back Only"
  out = vornhost::Render(op.get(), 0, true, coded.get());
  EXPECT_EQ(out->Row(5)[5], PackARGB(255, 0, 4, 0x5A));

  // Degrees in the host, turns in the block; the extra images arrive as inputs 2 and 3.
  auto host = testkit::NewOperator("sphere");
  testkit::SetControl(host.get(), "Y - Rotation", 72);
  testkit::SetControl(host.get(), "X - Rotation", -30);
  testkit::SetControl(host.get(), "Reflectivity", 0.5);
  testkit::SetControl(host.get(), "Center Offset", 0.4, 0.6);
  testkit::SetControl(host.get(), "Shadows", 1);
  auto noise = testkit::NoiseImage(20, 16, 8);
  auto map = testkit::NoiseImage(7, 5, 9);
  auto mid = testkit::NoiseImage(20, 16, 10);
  auto got = vornhost::Render(host.get(), 0, false, noise.get(), map.get(), mid.get());
  ASSERT_TRUE(got);
  SphereParams p = SphereEffect().params;
  p.yRotation = 72.0f / 360;
  p.xRotation = -30.0f / 360;
  p.reflectivity = 0.5f;
  p.centreX = 0.4f;
  p.centreY = 0.6f;
  p.shadows = 1;
  auto copy = [](const Image& img) {
    testkit::Pixels px(img.width, img.height);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) px.at(x, y) = img.Row(y)[x];
    return px;
  };
  testkit::Pixels in = copy(*noise), vm = copy(*map), vl = copy(*mid), want(20, 16);
  ASSERT_EQ(RenderSphere(p, 2, in, want, {.map = &vm, .middle = &vl}), 1);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(got->Row(y)[x], want.at(x, y)) << x << "," << y;
}

TEST(SpherePlugin, KeyedSequenceThroughVorn) {
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("sphere_vorn");
  auto coded = testkit::MakeImage(10, 10, [](int x, int y) { return PackARGB(255, 20 * x, 20 * y, 0x5A); });
  auto map = testkit::NoiseImage(6, 4, 11);
  auto mid = testkit::MakeImage(10, 10, [](int x, int y) { return PackARGB(x * 25, 200, y * 25, 9); });
  testkit::WritePng(dir + "/in.png", *coded);
  testkit::WritePng(dir + "/map.png", *map);
  testkit::WritePng(dir + "/mid.png", *mid);
  auto r = testkit::RunVorn("render sphere -q --fast -i " + dir + "/in.png --input2 " + dir + "/map.png --input3 " +
                            dir + "/mid.png -o " + dir + "/out.%04d.png --frames 0-1 --set Ambient=1 --set Diffuse=0" +
                            " --set Specular=0 --key \"Y - Rotation@0=0\" --key \"Y - Rotation@1=90\"" +
                            " --key \"Reflectivity@0=0\" --key \"Reflectivity@1=0.5\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto first = testkit::ReadPng(dir + "/out.0000.png");
  auto second = testkit::ReadPng(dir + "/out.0001.png");
  ASSERT_TRUE(first && second);
  // Unlit, no reflection: the texture's middle, put over the middle layer's pixel.
  EXPECT_EQ(first->Row(5)[5], AlphaOver(coded->Row(4)[4], mid->Row(5)[5]));
  EXPECT_EQ(first->Row(0)[0], mid->Row(0)[0]);    // the middle layer behind the sphere

  auto copy = [](const Image& img) {
    testkit::Pixels px(img.width, img.height);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) px.at(x, y) = img.Row(y)[x];
    return px;
  };
  testkit::Pixels in = copy(*coded), vm = copy(*map), vl = copy(*mid);
  for (int frame = 0; frame < 2; ++frame) {
    SphereParams p = Unlit();
    p.yRotation = frame * 90.0f / 360;
    p.reflectivity = frame * 0.5f;
    testkit::Pixels want(10, 10);
    ASSERT_EQ(RenderSphere(p, 0, in, want, {.map = &vm, .middle = &vl}), 1);
    const Image& got = frame ? *second : *first;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) ASSERT_EQ(got.Row(y)[x], want.at(x, y)) << frame << ": " << x << "," << y;
  }
}
