// Particle System: the replay, its timing and colours worked out on tiny pictures, bad
// values, the host controls and renders in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "particle_renderers.h"
#include "particle_system.h"
#include "pixel_toolkit.h"
#include "testkit.h"
#include "vorn_tags.h"

using namespace particle_system;

namespace {

// Stands in for the wrapper: the controls as a function of time, every request logged.
struct Controls {
  ParticleParams base{};
  std::function<void(double time, ParticleParams*)> keyed;  // changes at a time, if any
  std::function<int32_t(float time, int32_t which)> fail;    // a non-zero result, if any
  std::vector<std::pair<float, int32_t>> calls;

  static int32_t Thunk(float time, void* user, void* dst, int32_t which) {
    auto* c = static_cast<Controls*>(user);
    c->calls.push_back({time, which});
    if (c->fail)
      if (int32_t r = c->fail(time, which)) return r;
    auto* p = static_cast<ParticleParams*>(dst);
    const float longevity = p->longevity;
    *p = c->base;
    if (c->keyed) c->keyed(std::floor(static_cast<double>(time)), p);
    p->longevity = longevity;
    return 0;
  }
  int32_t MainReads() const {
    return static_cast<int32_t>(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.second < 0; }));
  }
};

ParticleParams Defaults() {
  ParticleSystemEffect e;
  ParticleParams p = e.params;
  p.direction = -0.25f;  // the dial's 0 degrees as the wrapper reads it
  return p;
}

// A still, centred emitter: no radius, speed, spread or gravity.
ParticleParams Still() {
  ParticleParams p = Defaults();
  p.radiusX = p.radiusY = 0;
  p.velocity = 0;
  p.turbulence = 0;
  p.gravity = 0;
  p.opacityMap = 6;
  p.birthRate = 0.5f;
  p.longevity = 0.05f;  // L = 1.5 at 30 fps: only the frame one back
  return p;
}

struct Shot {
  std::vector<ARGB> pixels;
  int32_t result;
  int w, h;
  ARGB at(int x, int y) const { return pixels[static_cast<size_t>(y) * w + x]; }
};

Shot RenderAt(Controls& c, int w, int h, float time, int quality, testkit::Pixels* input = nullptr) {
  ParticleSystemEffect e;
  e.params = c.base;
  e.paramsAtTime = &Controls::Thunk;
  e.paramsAtTimeUser = &c;
  e.quality = quality;
  testkit::Pixels out(w, h, 0x12345678), blank(w, h, 0);
  ImageView vo = out.view(), vi = input ? input->view() : blank.view();
  FrameInfo info{};
  info.frameRate = 30;
  info.timeStep = 1;
  info.time = time;
  info.frame = static_cast<int32_t>(time);
  info.output = &vo;
  info.input = &vi;
  const int32_t r = e.SetupAndRender(&info, nullptr);
  return {out.data, r, w, h};
}

// The colour of every particle of the birth frame one back with a constant opacity map.
ARGB StillColour(const ParticleParams& p) {
  const double L = 30.0 * p.longevity;
  const ARGB birth = PackARGB(255, p.birthRed, p.birthGreen, p.birthBlue);
  const ARGB death = PackARGB(255, p.deathRed, p.deathGreen, p.deathBlue);
  return WithAlpha(LerpARGB(birth, death, static_cast<int32_t>(1.0 / L * 256)), 255);
}

// How many of n slots the generator seeded with `seed` keeps inside the unit disc.
int Accepted(uint32_t seed, int n) {
  ParticleRandom r;
  r.state = seed;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const double x = r.Draw() / 16384.0 - 1, y = 1 - r.Draw() / 16384.0;
    if (x * x + y * y > 1) continue;
    for (int d = 0; d < 6; ++d) r.Draw();
    ++kept;
  }
  return kept;
}

// Which of n slots the generator keeps.
std::vector<bool> Kept(uint32_t seed, int n) {
  ParticleRandom r;
  r.state = seed;
  std::vector<bool> kept;
  for (int i = 0; i < n; ++i) {
    const double x = r.Draw() / 16384.0 - 1, y = 1 - r.Draw() / 16384.0;
    kept.push_back(x * x + y * y <= 1);
    if (kept.back())
      for (int d = 0; d < 6; ++d) r.Draw();
  }
  return kept;
}

int Count(const Shot& s, ARGB v) { return static_cast<int>(std::count(s.pixels.begin(), s.pixels.end(), v)); }

}  // namespace

TEST(ParticleSystem, DefaultsAndTables) {
  ParticleSystemEffect e;
  EXPECT_STREQ(e.GetName(), "ParticleSystemEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 96);
  const ParticleParams& p = e.params;
  EXPECT_FLOAT_EQ(p.longevity, 0.33f);
  EXPECT_FLOAT_EQ(p.radiusX, 0.01f);
  EXPECT_FLOAT_EQ(p.radiusY, 0.01f);
  EXPECT_FLOAT_EQ(p.centerX, 0.5f);
  EXPECT_FLOAT_EQ(p.centerY, 0.5f);
  EXPECT_EQ(p.direction, 0.0f);
  EXPECT_FLOAT_EQ(p.velocity, 0.2f);
  EXPECT_FLOAT_EQ(p.birthRate, 0.25f);
  EXPECT_EQ(p.gravity, 0.0f);
  EXPECT_FLOAT_EQ(p.turbulence, 0.5f);
  EXPECT_FLOAT_EQ(p.birthSize, 0.04f);
  EXPECT_FLOAT_EQ(p.deathSize, 0.4f);
  EXPECT_EQ(p.opacity, 1.0f);
  EXPECT_EQ(p.opacityMap, 1);
  EXPECT_EQ(p.colorMap, 1);
  EXPECT_EQ(p.animationType, 1);
  EXPECT_EQ(p.particleType, 1);
  EXPECT_EQ(p.birthRed, 240);
  EXPECT_EQ(p.birthGreen, 240);
  EXPECT_EQ(p.birthBlue, 0);
  EXPECT_EQ(p.deathRed, 200);
  EXPECT_EQ(p.deathGreen, 0);
  EXPECT_EQ(p.deathBlue, 0);
  EXPECT_EQ(p.reserved, 0);
  const float* s = ParticleSineTable();
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[128], 1.0f);
  EXPECT_EQ(s[512], static_cast<float>(std::sin(2 * M_PI)));
  ParticleRandom r;
  r.state = 1;
  EXPECT_EQ(r.Draw(), static_cast<int32_t>(((1u * 1103515245u + 12345u) >> 16) & 0x7FFF));
}

TEST(ParticleSystem, BirthFramesAndTiming) {
  Controls c;
  c.base = Defaults();
  c.base.longevity = 1;
  // 30 fps and a life of 1 s: birth frames k = 1 .. 29, at 49, 48, ... 21.
  Shot s = RenderAt(c, 16, 16, 50, 0);
  EXPECT_EQ(s.result, 1);
  std::vector<float> main;
  for (auto& call : c.calls)
    if (call.second < 0) main.push_back(call.first);
  ASSERT_EQ(main.size(), 29u);
  for (int k = 1; k <= 29; ++k) EXPECT_EQ(main[k - 1], 50.0f - k);
  // Early on the birth times reach 0: frames 9 .. 1 and no more.
  c.calls.clear();
  RenderAt(c, 16, 16, 10, 0);
  EXPECT_EQ(c.MainReads(), 9);
  // Time 0, or no life: cleared and 0.
  for (auto [time, longevity] : {std::pair{0.0f, 1.0f}, std::pair{12.0f, 0.0f}, std::pair{12.0f, -1.0f}}) {
    c.base.longevity = longevity;
    Shot z = RenderAt(c, 8, 8, time, 2);
    EXPECT_EQ(z.result, 0);
    EXPECT_EQ(Count(z, 0), 64);
  }
  // A rate so small that a frame has fewer than one slot (0.04 * 100 * 0.2 = 0.8) draws nothing.
  {
    Controls few;
    few.base = Still();
    few.base.birthRate = 0.04f;
    Shot n = RenderAt(few, 10, 8, 7, 0);
    EXPECT_EQ(n.result, 1);
    EXPECT_EQ(Count(n, 0), 80);
    // 0.05f * 100 * 0.2 is a hair above 1, so slots 0 and 1 both run.
    few.base.birthRate = 0.05f;
    EXPECT_EQ(Count(RenderAt(few, 10, 8, 7, 0), 0), Accepted(6, 2) ? 79 : 80);
  }
  // A failed read ends the render with 0.
  c.base.longevity = 1;
  c.fail = [](float, int32_t which) { return which < 0 ? 1 : 0; };
  EXPECT_EQ(RenderAt(c, 8, 8, 20, 2).result, 0);
}

TEST(ParticleSystem, StillEmitterGivesTheBirthFrameColour) {
  // No speed, spread or gravity: every animation type leaves the particles on the emitter.
  for (int anim = 1; anim <= 13; ++anim)
    for (int quality : {0, 2}) {
      Controls c;
      c.base = Still();
      c.base.animationType = anim;
      Shot s = RenderAt(c, 10, 8, 7, quality);
      EXPECT_EQ(s.result, 1);
      EXPECT_EQ(s.at(5, 4), StillColour(c.base)) << anim << " " << quality;
      EXPECT_EQ(Count(s, 0), 79) << anim << " " << quality;
    }
}

TEST(ParticleSystem, DirectionSpeedAndGravityInFastQuality) {
  // 30 by 40: Dg = 50, so velocity 1.2 is 1 pixel per frame; direction 0 points up.
  Controls c;
  c.base = Still();
  c.base.animationType = 9;  // "Direction Normalized"
  c.base.direction = 0;
  c.base.velocity = 1.2f;
  const ARGB colour = StillColour(c.base);
  Shot up = RenderAt(c, 30, 40, 5, 0);
  EXPECT_EQ(up.at(15, 19), colour);  // the tail end at (15, 20) got alpha 0 over nothing
  EXPECT_EQ(Count(up, 0), 1199);
  c.base.velocity = -1.2f;
  Shot down = RenderAt(c, 30, 40, 5, 0);
  EXPECT_EQ(down.at(15, 21), colour);
  EXPECT_EQ(Count(down, 0), 1199);
  c.base.velocity = 1.2f;
  c.base.gravity = 120;  // g = 1 pixel per frame squared
  Shot fall = RenderAt(c, 30, 40, 5, 0);
  EXPECT_EQ(fall.at(15, 20), colour);
  EXPECT_EQ(Count(fall, 0), 1199);
}

TEST(ParticleSystem, ExplosionsAndTwirlsWorkedOutSlotBySlot) {
  // One birth frame, fast quality, 30 by 40 (velocity 12: V = 10 pixels per frame): each
  // kept slot flies rf * V along (S(theta), C(theta)) from the centre and trails back.
  const float* sine = ParticleSineTable();
  // Twirl (4) and Twirl Y (5) turn by w / (TT + 16); Twirl Y slows the turn by 1 - rf and
  // turns the slots with an odd trunc(theta) the other way.
  for (int anim : {1, 2, 4, 5}) {
    Controls c;
    c.base = Still();
    c.base.animationType = anim;
    c.base.velocity = 12;
    c.base.direction = anim >= 4 ? 0.1f : 0.0f;
    c.base.turbulence = anim == 2 ? 2.0f : (anim >= 4 ? 0.5f : 0.0f);  // fractal: the profile alone
    const double Dd = static_cast<float>(static_cast<double>(c.base.direction) * 360 * 1.42);
    const ARGB colour = StillColour(c.base);
    // The fractal profile of direction 0: seed 1, smoothed four times.
    int32_t profile[256];
    ParticleRandom pr;
    pr.state = 1;
    for (int32_t& e : profile) e = pr.Draw() + 8192;
    for (int pass = 0; pass < 4; ++pass)
      for (int i = 0; i < 256; ++i) profile[i] = (profile[i] + profile[(i + 1) & 255]) / 2;
    testkit::Pixels want(30, 40, 0);
    ImageView wv = want.view();
    ParticleRandom r;
    r.state = 4;
    for (int i = 0; i < 10; ++i) {
      const double X = r.Draw() / 16384.0 - 1, Y = 1 - r.Draw() / 16384.0;
      if (X * X + Y * Y > 1) continue;
      r.Draw(), r.Draw();
      const double theta = r.Draw() / 64.0 + Dd;
      const double rf = std::sqrt(r.Draw() / 32768.0);
      r.Draw(), r.Draw();
      double sp = rf * 10, phi = theta;
      if (anim == 2) sp = ((1 - 1.0) * rf + 1.0 * profile[static_cast<int>(theta / 2) & 255] / 32768) * 10;
      if (anim >= 4) {
        double w = Dd;
        if (anim == 5) w = (static_cast<int>(theta) % 2 ? -1 : 1) * ((1 - rf) * Dd);
        phi = theta + 1.0 * w / (0.5 * 1.0 + 16);
      }
      const double px = 15 + sp * sine[static_cast<int>(phi) & 511];
      const double py = 20 + sp * sine[static_cast<int>(phi + 128) & 511];
      DrawPointTrailUnder(static_cast<float>(px), static_cast<float>(py), 15, 20, colour, &wv);
    }
    Shot s = RenderAt(c, 30, 40, 5, 0);
    EXPECT_EQ(s.pixels, want.data) << anim;
    EXPECT_GT(1200 - Count(s, 0), 10) << anim;
  }
}

TEST(ParticleSystem, JetFollowsTheEmitterVelocity) {
  // The centre accelerates to the right (x = 0.3 + 0.01 t^2). Fast quality takes the plain
  // difference of two centres, smooth mode the interpolation over three, divided by u^2.
  std::vector<std::vector<ARGB>> shots;
  for (int quality : {0, 2}) {
    Controls c;
    c.base = Still();
    c.base.animationType = 12;
    c.base.velocity = 12;  // V = 10
    c.keyed = [](double t, ParticleParams* p) { p->centerX = static_cast<float>(0.3 + 0.01 * t * t); };
    auto cx = [](double t) { return static_cast<float>(static_cast<double>(static_cast<float>(0.3 + 0.01 * t * t)) * 30); };
    const float CX = cx(4), PCX = cx(3), PPCX = cx(2), CY = 20;
    const ARGB colour = StillColour(c.base);
    testkit::Pixels want(30, 40, 0);
    ImageView wv = want.view();
    ParticleRandom r;
    r.state = 4;
    for (int i = 0; i < 10; ++i) {
      const double X = r.Draw() / 16384.0 - 1, Y = 1 - r.Draw() / 16384.0;
      if (X * X + Y * Y > 1) continue;
      r.Draw(), r.Draw(), r.Draw();
      const double rf = std::sqrt(r.Draw() / 32768.0);
      r.Draw(), r.Draw();
      const double ti = i * 0.1;
      const double Ex = (CX * (1 - ti) + PCX * ti) / 1 + X * 0.0f, Ey = (CY * (1 - ti) + CY * ti) / 1 + Y * 0.0f;
      double EVx = static_cast<double>(CX) - PCX, Ap = 1, Bp = 0;
      if (quality == 2) {
        EVx = (CX * (1 - ti) + PCX * (2 * ti - 1) - PPCX * ti) / (1.0 * 1.0);
        Ap = 1 + ti;
        Bp = 0 + ti;
      }
      const double vx = 0 + EVx * (rf - 1.5) / 16, vy = 0 + 0.0 * (rf - 1.5) / 16;
      DrawPointTrailUnder(static_cast<float>(Ex + Ap * 10 * vx), static_cast<float>(Ey + Ap * 10 * vy + 0),
                          static_cast<float>(Ex + Bp * 10 * vx), static_cast<float>(Ey + Bp * 10 * vy + 0), colour, &wv);
    }
    Shot s = RenderAt(c, 30, 40, 5, quality);
    EXPECT_EQ(s.pixels, want.data) << quality;
    EXPECT_GT(1200 - Count(s, 0), 1) << quality;
    shots.push_back(s.pixels);
  }
  EXPECT_NE(shots[0], shots[1]);
}

TEST(ParticleSystem, SmoothModeSpreadsTheSlotsOverTheFrame) {
  // Slot i is i / 10 of a frame older: slot 0 sits on row 19 with its tail to row 20, the
  // others between rows 18 and 19 with their tails on row 19.
  Controls c;
  c.base = Still();
  c.base.animationType = 9;
  c.base.direction = 0;
  c.base.velocity = 1.2f;
  const ARGB colour = StillColour(c.base);
  const std::vector<bool> kept = Kept(4, 10);  // seed trunc(5 - 1)
  const bool later = std::find(kept.begin() + 1, kept.end(), true) != kept.end();
  Shot s = RenderAt(c, 30, 40, 5, 2);
  EXPECT_EQ(s.at(15, 19), kept[0] ? colour : 0u);
  EXPECT_EQ(s.at(15, 18), later ? colour : 0u);
  EXPECT_EQ(Count(s, 0), 1200 - (kept[0] ? 1 : 0) - (later ? 1 : 0));
  EXPECT_TRUE(kept[0] || later);
}

TEST(ParticleSystem, FadesAndColourMaps) {
  testkit::Pixels src(10, 8, 0xFF204060);
  src.at(5, 4) = 0x00FFFFFF;  // transparent under the emitter
  Controls c;
  c.base = Still();
  // "Source -> Death" over a transparent source draws nothing.
  c.base.colorMap = 2;
  EXPECT_EQ(Count(RenderAt(c, 10, 8, 7, 0, &src), 0), 80);
  // "Source -> Source" takes the source under the emitter.
  src.at(5, 4) = 0xFF102030;
  c.base.colorMap = 4;
  EXPECT_EQ(RenderAt(c, 10, 8, 7, 0, &src).at(5, 4), 0xFF102030u);
  // "Fade Out" with opacity 0.5: q = trunc((1 - f) * 256), T = trunc(256 - q / 2).
  c.base.colorMap = 1;
  c.base.opacityMap = 1;
  c.base.opacity = 0.5f;
  const double f = 1.0 / (30.0 * c.base.longevity);
  const int32_t q = static_cast<int32_t>((1 - f) * 256), T = static_cast<int32_t>(256 - q * 0.5);
  // Each kept slot of the frame one back (seed 6, ten slots) is put under the pixel.
  const ARGB one = WithAlpha(StillColour(c.base), (256 - T) * 255 / 256);
  ARGB want = 0;
  for (int i = Accepted(6, 10); i > 0; --i) want = AlphaOver(want, one);
  EXPECT_EQ(RenderAt(c, 10, 8, 7, 0).at(5, 4), want);
  // "Oscillate": each slot's alpha follows the sine table at its random phase (Dd = 0).
  {
    Controls o;
    o.base = Still();
    o.base.opacityMap = 5;
    o.base.direction = 0;
    const float* sine = ParticleSineTable();
    ParticleRandom r;
    r.state = 6;
    ARGB want = 0;
    for (int i = 0; i < 10; ++i) {
      const double X = r.Draw() / 16384.0 - 1, Y = 1 - r.Draw() / 16384.0;
      if (X * X + Y * Y > 1) continue;
      for (int d = 0; d < 5; ++d) r.Draw();
      const double ph = r.Draw() / 64.0;
      const int32_t a = static_cast<int32_t>(255 * (sine[static_cast<int>(ph) & 511] + 1.0) * 0.5);
      if (a > 0) want = AlphaOver(want, WithAlpha(StillColour(o.base), a));
    }
    EXPECT_EQ(RenderAt(o, 10, 8, 7, 0).at(5, 4), want);
  }
  // "Fade Out" at opacity 0 draws nothing.
  c.base.opacity = 0;
  EXPECT_EQ(Count(RenderAt(c, 10, 8, 7, 0), 0), 80);
}

TEST(ParticleSystem, BadValuesStayBounded) {
  auto item1 = [](ParticleParams p) {
    p.opacityMap = p.colorMap = p.animationType = p.particleType = 1;
    return p;
  };
  ParticleParams lively = Defaults();
  lively.longevity = 0.5f;
  lively.birthRate = 2;
  lively.radiusX = lively.radiusY = 0.2f;
  Controls ref;
  ref.base = item1(lively);
  const Shot want = RenderAt(ref, 24, 20, 30, 2);
  ASSERT_GT(80 * 24 - Count(want, 0), 0);
  // Item numbers outside their lists count as item 1.
  const int32_t counts[4] = {6, 4, 13, 21};
  for (int field = 0; field < 4; ++field) {
    for (int32_t bad : {0, -1, counts[field] + 1, 1000, INT32_MIN, INT32_MAX}) {
      Controls c;
      c.base = lively;
      int32_t* items[4] = {&c.base.opacityMap, &c.base.colorMap, &c.base.animationType, &c.base.particleType};
      for (int i = 0; i < 4; ++i) *items[i] = 1;
      *items[field] = bad;
      EXPECT_EQ(RenderAt(c, 24, 20, 30, 2).pixels, want.pixels) << bad << " " << field;
    }
  }
  // Colour bytes beyond 0..255 are held at the ends.
  {
    Controls a, b;
    a.base = b.base = Still();
    a.base.birthRed = 510, a.base.birthBlue = -40;
    b.base.birthRed = 255, b.base.birthBlue = 0;
    EXPECT_EQ(RenderAt(a, 10, 8, 7, 0).pixels, RenderAt(b, 10, 8, 7, 0).pixels);
  }
  // Opacity above 1 gives a negative transparency: the alpha stops at 255.
  {
    Controls c;
    c.base = Still();
    c.base.opacity = 3;
    EXPECT_EQ(Alpha(RenderAt(c, 10, 8, 7, 0).at(5, 4)), 255);
  }
  // Long lives, huge or non-finite rates, sizes, angles and positions: the render ends.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(ParticleParams*)> set;
  } cases[] = {
      {"longevity 1e9", [](ParticleParams* p) { p->longevity = 1e9f; }},
      {"longevity inf", [&](ParticleParams* p) { p->longevity = inf; }},
      {"birth rate inf", [&](ParticleParams* p) { p->birthRate = inf; }},
      {"birth rate 1e30", [](ParticleParams* p) { p->birthRate = 1e30f; }},
      {"birth rate 3e9, long lives", [](ParticleParams* p) { p->birthRate = 3e9f; p->longevity = 1e9f; }},
      {"birth rate nan", [&](ParticleParams* p) { p->birthRate = nan; }},
      {"birth rate -5", [](ParticleParams* p) { p->birthRate = -5; }},
      {"size 1e30", [](ParticleParams* p) { p->birthSize = p->deathSize = 1e30f; p->particleType = 6; }},
      {"size nan", [&](ParticleParams* p) { p->deathSize = nan; p->particleType = 15; }},
      {"direction 1e30", [](ParticleParams* p) { p->direction = 1e30f; p->animationType = 2; }},
      {"direction nan", [&](ParticleParams* p) { p->direction = nan; p->animationType = 8; p->opacityMap = 5; }},
      {"direction -3e9 sweep", [](ParticleParams* p) { p->direction = -3e9f; p->animationType = 10; }},
      {"velocity 1e30", [](ParticleParams* p) { p->velocity = 1e30f; p->animationType = 7; p->particleType = 2; }},
      {"turbulence -inf", [&](ParticleParams* p) { p->turbulence = -inf; p->animationType = 3; }},
      {"centre 1e30", [](ParticleParams* p) { p->centerX = 1e30f; p->colorMap = 2; p->radiusX = 1; }},
      {"centre nan", [&](ParticleParams* p) { p->centerY = nan; p->particleType = 4; }},
      {"gravity 1e30", [](ParticleParams* p) { p->gravity = 1e30f; p->animationType = 6; p->particleType = 14; }},
      {"jet", [](ParticleParams* p) { p->animationType = 13; p->particleType = 21; p->centerX = 1e20f; }},
  };
  for (const Case& k : cases)
    for (int quality : {0, 2}) {
      Controls c;
      c.base = lively;
      k.set(&c.base);
      Shot s = RenderAt(c, 24, 20, 40, quality);
      EXPECT_GE(s.result, 0) << k.name;
    }
  // A huge finite birth rate is cut short once the host asks the render to stop.
  {
    Controls c;
    c.base = lively;
    c.base.birthRate = 1e30f;
    c.fail = [](float, int32_t which) { return which == kParticleWhichCentre ? 1 : 0; };
    EXPECT_EQ(RenderAt(c, 24, 20, 40, 0).result, 0);
  }
}

TEST(ParticleSystem, MissingViewsAndTheInputIsNeverCopied) {
  ParticleSystemEffect e;
  testkit::Pixels out(4, 4, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  info.time = 5;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data[5], 0x77777777u);
  testkit::Pixels in(4, 4, 0xFFFFFFFF);
  Controls c;
  c.base = Defaults();
  c.base.birthRate = 0;
  Shot s = RenderAt(c, 4, 4, 5, 2, &in);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(Count(s, 0), 16);
}

TEST(ParticleSystem, PreviousCentreThatCannotBeReadMeansNotMoved) {
  for (int anim : {1, 8, 12, 13}) {
    Controls a, b;
    a.base = b.base = Defaults();
    a.base.animationType = b.base.animationType = anim;
    a.base.birthRate = b.base.birthRate = 1;
    b.fail = [](float, int32_t which) { return which >= 0 ? 1 : 0; };
    b.base.direction = a.base.direction = 0.1f;
    Shot sa = RenderAt(a, 20, 20, 12, 2), sb = RenderAt(b, 20, 20, 12, 2);
    EXPECT_EQ(sa.result, 1);
    EXPECT_EQ(sb.result, 1);
    EXPECT_EQ(sa.pixels, sb.pixels) << anim;
  }
}

TEST(ParticleSystem, EveryTypeIsTheSameForAnyRenderOrder) {
  auto img = testkit::NoiseImage(24, 18, 7);
  testkit::Pixels src(24, 18);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) src.at(x, y) = img->Row(y)[x] | 0xFF000000u;
  for (int type = 1; type <= 21; ++type) {
    Controls c;
    c.base = Defaults();
    c.base.particleType = type;
    c.base.animationType = 1 + (type * 5) % 13;
    c.base.opacityMap = 1 + type % 6;
    c.base.colorMap = 1 + type % 4;
    c.base.longevity = 0.4f;
    c.base.birthRate = 1.5f;
    c.base.radiusX = c.base.radiusY = 0.3f;
    c.base.velocity = 0.6f;
    c.base.direction = 0.05f * type;
    // The centre and direction move with time.
    c.keyed = [](double t, ParticleParams* p) {
      p->centerX = static_cast<float>(0.3 + 0.02 * t);
      p->direction += static_cast<float>(0.01 * t);
    };
    for (int quality : {0, 2}) {
      std::vector<Shot> first;
      for (int t = 10; t <= 14; ++t) first.push_back(RenderAt(c, 24, 18, static_cast<float>(t), quality, &src));
      for (int t = 14; t >= 10; --t)
        EXPECT_EQ(RenderAt(c, 24, 18, static_cast<float>(t), quality, &src).pixels, first[t - 10].pixels)
            << type << " " << quality;
      EXPECT_GT(24 * 18 - Count(first[4], 0), 0) << type << " " << quality;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Through the host

TEST(ParticleSystem, ControlsAsTheHostReceivesThem) {
  auto op = testkit::NewOperator("particles");
  Registry* reg = op->registry;
  EXPECT_EQ(reg->Version(), 0x80055350u);
  EXPECT_EQ(reg->String(kRegId), "PSII");
  EXPECT_EQ(reg->String(kRegDescription), "Particle System");
  EXPECT_EQ(reg->String(kRegName), "Particle System");
  struct Want {
    const char* label;
    uint32_t id, type, kind;
    double def;
  } want[] = {
      {"Main Input", 0x01706EC9, kTypeImage, 0, 0},
      {"Producer Center", 0x746E65C3, kTypePoint, kControlPoint, 0.5},
      {"Direction", 0x6C676EC1, kTypeNumber, kControlScrubber, 0},
      {"X - Radius", 0x58746CC4, kTypeNumber, kControlSlider, 0.01f},
      {"Y - Radius", 0x59746CC4, kTypeNumber, kControlSlider, 0.01f},
      {"Birth Rate", 0x657461D2, kTypeNumber, kControlScrubber, 0.25f},
      {"Velocity", 0x646570D3, kTypeNumber, kControlScrubber, 0.2f},
      {"Longevity", 0x68746ECC, kTypeNumber, kControlScrubber, 0.33f},
      {"Gravity", 0x766172C7, kTypeNumber, kControlScrubber, 0},
      {"Turbulence", 0x746163D3, kTypeNumber, kControlScrubber, 0.5f},
      {"Birth Size", 0x746E6DC1, kTypeNumber, kControlScrubber, 0.04f},
      {"Death Size", 0x326E6DC1, kTypeNumber, kControlScrubber, 0.4f},
      {"Opacity", 0x706D6FC3, kTypeNumber, kControlSlider, 1},
      {"Red", 0x726C6FC3, kTypeNumber, kControlColor, 240 / 255.0},
      {"Green", 0x726C6FC4, kTypeNumber, kControlColor, 240 / 255.0},
      {"Blue", 0x726C6FC5, kTypeNumber, kControlColor, 0},
      {"Red", 0x32726CC3, kTypeNumber, kControlColor, 200 / 255.0},
      {"Green", 0x32726CC4, kTypeNumber, kControlColor, 0},
      {"Blue", 0x32726CC5, kTypeNumber, kControlColor, 0},
      {"Opacity Map", 0x70614DCF, kTypeNumber, kControlCombo, 0},
      {"Color Map", 0x70614DC3, kTypeNumber, kControlCombo, 0},
      {"Animation Types", 0x707954C1, kTypeNumber, kControlCombo, 0},
      {"Particle Types", 0x707954CF, kTypeNumber, kControlCombo, 0},
  };
  ASSERT_EQ(op->inputs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Input& in = *op->inputs[i];
    EXPECT_EQ(in.name, want[i].label) << i;
    EXPECT_EQ(in.id, want[i].id) << i;
    EXPECT_EQ(in.dataType, want[i].type) << i;
    if (!want[i].kind) continue;
    const TagItem* kind = in.tags.Find(kTagControlKind);
    ASSERT_TRUE(kind) << i;
    EXPECT_EQ(kind->word, want[i].kind) << i;
    const TagItem* def = in.tags.Find(in.dataType == kTypePoint ? kTagDefaultX : kTagDefault);
    ASSERT_TRUE(def) << i;
    EXPECT_DOUBLE_EQ(def->number, want[i].def) << in.name;
  }
  // The dial turns about the centre, the combos carry their item names.
  const Input& dial = *op->inputs[2];
  ASSERT_TRUE(dial.tags.Find(kTagAngleCentre));
  EXPECT_EQ(dial.tags.Find(kTagAngleCentre)->word, reinterpret_cast<uintptr_t>(op->inputs[1].get()));
  EXPECT_EQ(dial.tags.Find(kTagControlStyle)->word, kStyleAngle);
  size_t names = 0;
  for (const TagItem& t : op->inputs[22]->tags.items)
    if (t.tag == kTagComboItem) ++names;
  EXPECT_EQ(names, 21u);
  // Scrubbers from 0 carry the hard lower limit; the velocity one does not.
  EXPECT_TRUE(op->inputs[5]->tags.Find(kTagMin));
  EXPECT_FALSE(op->inputs[6]->tags.Find(kTagMin));
}

namespace {

// Column 15 of a 30 by 40 picture: particles climb one row per frame of age.
vornhost::OperatorPtr Climber() {
  auto op = testkit::NewOperator("particles");
  testkit::SetControl(op.get(), "Direction", 90);  // 90 on the dial is straight up
  testkit::SetControl(op.get(), "X - Radius", 0);
  testkit::SetControl(op.get(), "Y - Radius", 0);
  testkit::SetControl(op.get(), "Velocity", 1.2);
  testkit::SetControl(op.get(), "Turbulence", 0);
  testkit::SetControl(op.get(), "Longevity", 1);
  testkit::SetControl(op.get(), "Birth Rate", 0.5);
  testkit::SetControl(op.get(), "Animation Types", 8);  // "Direction Normalized"
  return op;
}

}  // namespace

TEST(ParticleSystem, KeyedBirthRateReachesOnlyLaterParticles) {
  auto img = testkit::MakeImage(30, 40, [](int, int) { return 0xFF000000u; });
  auto plain = Climber();
  auto flat = vornhost::Render(plain.get(), 20, true, img.get());
  ASSERT_TRUE(flat);
  // Frames 1 .. 19 back sit on rows 19 .. 1.
  for (int row = 1; row <= 19; ++row) EXPECT_NE(Alpha(flat->Row(row)[15]), 0) << row;
  auto keyed = Climber();
  Input* rate = testkit::FindControl(keyed.get(), "Birth Rate");
  rate->values[0].SetKey(10, 0);
  rate->values[0].SetKey(11, 0.5);
  auto out = vornhost::Render(keyed.get(), 20, true, img.get());
  ASSERT_TRUE(out);
  // Born at 11 or later (9 frames back or fewer): rows 11 and below; nothing above. Rows
  // 11 and 12 also carry the tails of older particles when those are born.
  for (int row = 0; row <= 10; ++row) EXPECT_EQ(out->Row(row)[15], 0u) << row;
  for (int row = 11; row <= 12; ++row) EXPECT_NE(Alpha(out->Row(row)[15]), 0) << row;
  for (int row = 13; row <= 19; ++row) EXPECT_EQ(out->Row(row)[15], flat->Row(row)[15]) << row;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 30; ++x)
      if (x != 15) {
        ASSERT_EQ(out->Row(y)[x], 0u) << x << "," << y;
      }
}

TEST(ParticleSystem, DialReadingAndStopRequest) {
  auto img = testkit::MakeImage(30, 40, [](int, int) { return 0xFF000000u; });
  // 0 on the dial is -90 degrees in the block: 1.42 * -90 = -127.8 sine units, so the
  // particles fly to the right along row 20.
  auto op = Climber();
  testkit::SetControl(op.get(), "Direction", 0);
  auto right = vornhost::Render(op.get(), 20, true, img.get());
  ASSERT_TRUE(right);
  for (int x = 16; x <= 34 && x < 30; ++x) EXPECT_NE(Alpha(right->Row(20)[x]), 0) << x;
  for (int y = 0; y < 40; ++y)
    if (y != 20) {
      ASSERT_EQ(right->Row(y)[15], 0u) << y;
    }
  // With the status word set every read fails: a cleared picture.
  op->SetStatus(1);
  auto stopped = vornhost::Render(op.get(), 20, true, img.get());
  ASSERT_TRUE(stopped);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(stopped->Row(y)[x], 0u);
}

TEST(ParticleSystem, HostRendersInAnyOrderGiveTheSameFrames) {
  auto img = testkit::NoiseImage(32, 24, 3);
  auto op = testkit::NewOperator("particles");
  testkit::SetControl(op.get(), "Particle Types", 2);
  testkit::SetControl(op.get(), "Color Map", 1);
  testkit::SetControl(op.get(), "Birth Rate", 1.5);
  testkit::FindControl(op.get(), "Producer Center")->values[0].SetKey(0, 0.2);
  testkit::FindControl(op.get(), "Producer Center")->values[0].SetKey(40, 0.8);
  std::vector<std::unique_ptr<Image>> forward(41);
  for (int t = 0; t <= 40; ++t) forward[t] = vornhost::Render(op.get(), t, false, img.get());
  std::vector<int> order(41);
  for (int t = 0; t <= 40; ++t) order[t] = 40 - t;
  for (int pass = 0; pass < 2; ++pass) {
    for (int t : order) {
      auto again = vornhost::Render(op.get(), t, false, img.get());
      ASSERT_TRUE(again && testkit::SameImage(*again, *forward[t])) << t << " pass " << pass;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
  }
}

TEST(ParticleSystem, VornRendersTheSameFilesInAnyOrder) {
  const std::string dir = testkit::TempDir("particles_vorn");
  auto img = testkit::NoiseImage(40, 30, 9);
  testkit::WritePng(dir + "/in.png", *img);
  const std::string common = "render particles -i " + dir + "/in.png --set \"Particle Types=Motion Polygon\" " +
                             "--set \"Birth Rate=1\" --key \"Producer Center@0=0.2,0.5\" --key \"Producer Center@40=0.7,0.4\" ";
  auto run = [&](const std::string& args) {
    const auto r = testkit::RunVorn(common + args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  std::filesystem::create_directories(dir + "/c");
  run("--frames 0-40 -o " + dir + "/a/out.%04d.png");
  run("--frames 0-40 --jobs 4 -o " + dir + "/b/out.%04d.png");
  // One process per frame: all backwards into c, a shuffled dozen into d.
  std::filesystem::create_directories(dir + "/d");
  std::vector<int> order(41);
  for (int t = 0; t <= 40; ++t) order[t] = 40 - t;
  for (const char* sub : {"/c", "/d"}) {
    for (int t : order) {
      char name[32];
      std::snprintf(name, sizeof name, "/out.%04d.png", t);
      run("--time " + std::to_string(t) + " -o " + dir + sub + name);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    order.resize(12);
  }
  auto bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  int drawn = 0;
  for (int t = 0; t <= 40; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "/out.%04d.png", t);
    const std::string a = bytes(dir + "/a" + name);
    ASSERT_FALSE(a.empty()) << t;
    for (const char* sub : {"/b", "/c", "/d"})
      if (std::string(sub) != "/d" || std::filesystem::exists(dir + sub + name)) {
        EXPECT_EQ(bytes(dir + sub + name), a) << sub << " " << t;
      }
    auto img = testkit::ReadPng(dir + "/a" + name);
    ASSERT_TRUE(img);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) drawn += img->Row(y)[x] != 0;
  }
  EXPECT_GT(drawn, 100);
}
