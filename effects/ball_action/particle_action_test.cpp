// Particle Action: the kept particles, their order, every renderer against the plain
// steps, bad values and the generator.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "ball_action_reference.h"
#include "particle_action.h"
#include "stop_check.h"

using namespace particle_action;

using namespace ball_action_reference;

namespace {

// Read from a fresh effect, so the tests follow the control table instead of repeating its values.
ParticleActionParams Defaults() { return ParticleActionEffect().params; }

// Runs the collecting half of Render alone, without sorting or drawing, so a test sees the
// particles in sweep order. The list is cut to the number actually written.
std::vector<Placed> Collect(const ParticleActionParams& p, Picture& in, int W, int H, size_t capacity = 100000) {
  ParticleActionEffect e;
  e.SetParams(&p);
  // The last two constants must match those in Render, or the list would describe another grid
  // than the one drawn.
  const TwistGrid g =
      MakeTwistGrid(W, H, p.density, p.size, p.scatter, p.centerX, p.centerY, p.depthOffset, 0.475, 0.5);
  Picture out(W, H);
  ImageView vi = in.view(), vo = out.view();
  std::vector<Placed> list(capacity);
  // The twist table comes from SetParams above; the effect itself is never rendered.
  const size_t n = CollectParticles(g, vi, vo, e.twist, SelectTwist(p.twistType), list.data(), capacity);
  list.resize(n);
  return list;
}

}  // namespace

TEST(ParticleAction, DefaultsAndTheirParticles) {
  ParticleActionEffect e;
  EXPECT_STREQ(e.GetName(), "BallActionEffect");
  // Eighteen fields of four bytes each, so padding or an added field shows up here.
  EXPECT_EQ(e.GetParamBlockSize(), 72);
  const ParticleActionParams& p = e.params;
  EXPECT_EQ(p.density, 0.4f);
  EXPECT_EQ(p.size, 1.0f);
  EXPECT_EQ(p.depthOffset, 1.0f);
  EXPECT_EQ(p.centerX, 0.5f);
  EXPECT_EQ(p.twistType, 1);
  EXPECT_EQ(p.affectX, 1);
  EXPECT_EQ(p.affectY + p.affectZ, 0);
  EXPECT_EQ(p.particleType, 1);
  EXPECT_EQ(p.lightX, 0.86f);
  EXPECT_EQ(p.lightY, 0.86f);
  EXPECT_EQ(p.reserved, 0);
  Matrix3 identity;
  EXPECT_EQ(std::memcmp(e.base.m, identity.m, sizeof identity.m), 0);
  EXPECT_EQ(e.light.x, 0.0f);

  // 80 x 40 at the defaults: step 2, radius half of it, each particle on its grid point and
  // 2.5 % of the height (one pixel) lower; all at depth 0, in sweep order.
  Picture in(80, 40, 0xFF336699);
  const std::vector<Placed> list = Collect(p, in, 80, 40);
  // 80 / 2 columns by 40 / 2 rows, 800 particles. The sweep goes row by row: index 41 is column 1
  // of row 1, so x is 2 and y is 2, plus the one pixel of offset.
  ASSERT_EQ(list.size(), 40u * 20u);
  for (size_t i = 0; i < list.size(); ++i) {
    const int x = static_cast<int>(i % 40) * 2, y = static_cast<int>(i / 40) * 2;
    ASSERT_EQ(list[i].radius, 1.0f);
    ASSERT_EQ(list[i].x, static_cast<float>(x));
    ASSERT_EQ(list[i].y, static_cast<float>(y + 1));
    ASSERT_EQ(list[i].depth, 0.0f);
    ASSERT_EQ(list[i].colour, 0xFF336699u);
  }
  // The light of the render: (0.72, 0.72, 0) up to float rounding.
  ParticleActionEffect f;
  RenderEffect(f, in, 8, 8, 2);
  // Written with the same double arithmetic as Render, since the comparison is exact; doing it in
  // float could round differently.
  EXPECT_EQ(f.light.x, static_cast<float>(0.86f * 2.0 - 1));
  EXPECT_EQ(f.light.y, f.light.x);
  EXPECT_EQ(f.light.z, 0.0f);
}

TEST(ParticleAction, KeptRadiiAndTheListsEnd) {
  // Density 0.1: n 8, step 40 / 10 = 4, 10 x 5 grid points.
  Picture in(40, 20, 0xFF808080);
  ParticleActionParams p = Defaults();
  p.density = 0.1f;
  p.size = 0.3f;  // radius 0.6: kept, though a ball of Zada Zodidi would need 1
  EXPECT_EQ(Collect(p, in, 40, 20).size(), 50u);
  // Half the step of 4 times size 0.3. The limit in CollectParticles is 0.55, so this passes and
  // the 0.5 below doesn't.
  EXPECT_EQ(Collect(p, in, 40, 20)[0].radius, 0.6f);
  p.size = 0.25f;  // radius 0.5: none
  EXPECT_EQ(Collect(p, in, 40, 20).size(), 0u);
  // The sweep ends when the list is full: the first particles in sweep order.
  p.size = 1;
  // Both lists come from the same settings and differ in capacity alone, so the short one must be
  // a prefix of the long one.
  const std::vector<Placed> all = Collect(p, in, 40, 20), three = Collect(p, in, 40, 20, 3);
  ASSERT_EQ(three.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&three[i], &all[i], sizeof(Placed)), 0);
  // Particles outside the output are not kept: centre far to the right.
  p.centerX = 2;
  // The left edge of whatever is kept must lie short of the right border at x = 40.
  for (const Placed& q : Collect(p, in, 40, 20)) EXPECT_LT(q.x - q.radius, 40);
}

TEST(ParticleAction, FarthestFirstTiesInSweepOrder) {
  std::vector<Placed> list;
  const float depths[] = {0, 5, 0, -3, 5, 0, 7};
  // x carries the original index, so the order after sorting can be read straight from it.
  for (size_t i = 0; i < 7; ++i) list.push_back({1, static_cast<float>(i), 0, depths[i], 0});
  SortParticles(list.data(), list.size());
  // Depth 7 is index 6, the two fives are 1 and 4, the three zeros are 0, 2 and 5, and -3 is index
  // 3. Swapping indices within a tie would mean the sort is no longer stable.
  const float order[] = {6, 1, 4, 0, 2, 5, 3};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(list[i].x, order[i]) << i;
}

// Crosses three grid set-ups with all thirteen particle types and demands pixel equality with the
// reference, so a faster renderer may not differ by even one bit.
TEST(ParticleAction, RendersAsThePlainSteps) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(ParticleActionParams&);
  } cases[] = {
      {"defaults, coarse", [](ParticleActionParams& p) { p.density = 0.15f; }},
      {"scattered, turned and twisted",
       [](ParticleActionParams& p) {
         p.density = 0.2f;
         p.size = 1.5f;
         p.scatter = 0.3f;
         p.rotationX = 0.1f;
         p.rotationY = -0.2f;
         p.twistAmount = 0.3f;
         p.twistType = 5;
         p.affectZ = 1;
         p.centerY = 0.4f;
         p.depthOffset = 0.8f;
       }},
      {"random twist", [](ParticleActionParams& p) {
         p.density = 0.2f;
         p.scatter = 0.5f;
         p.twistType = 6;
         p.twistAmount = -0.5f;
       }},
  };
  Picture in = Noise(48, 36, 21);
  for (const Case& c : cases)
    for (int type = 1; type <= 13; ++type) {
      ParticleActionParams p = Defaults();
      c.set(p);
      // Set after the case's own changes, so no case can override the type under test.
      p.particleType = type;
      const std::vector<ARGB> got = RenderWith<ParticleActionEffect>(p, in, 48, 36, 2);
      ASSERT_EQ(got, PlainParticles(p, in, 48, 36)) << c.what << " type " << type;
      // Two empty pictures would also compare equal; this makes sure something was drawn.
      EXPECT_GT(CountVisible(got), 0) << c.what << " type " << type;
      // The renderers know no quality: fast is the same picture.
      ASSERT_EQ(RenderWith<ParticleActionEffect>(p, in, 48, 36, 0), got) << c.what << " type " << type;
    }
}

TEST(ParticleAction, NothingToDraw) {
  // The clear picture has alpha 0 but full colour channels, so only its alpha says there is
  // nothing to show.
  Picture in = Noise(30, 20, 4), clear(30, 20, 0x00FFFFFF);
  ParticleActionParams p = Defaults();
  p.density = 0.2f;
  EXPECT_EQ(CountVisible(RenderWith<ParticleActionEffect>(p, clear, 30, 20, 2)), 0);
  // 0 and 14 lie just outside the valid 1..13. All five values reach the default branch of
  // DrawParticle, and the render still counts as done, hence the result of 1.
  for (int32_t type : {0, 14, -1, INT_MAX, INT_MIN}) {
    p.particleType = type;
    ParticleActionEffect e;
    e.SetParams(&p);
    int32_t result = 0;
    EXPECT_EQ(CountVisible(RenderEffect(e, in, 30, 20, 2, 0x5A5A5A5A, &result)), 0) << type;
    EXPECT_EQ(result, 1);
  }
  // Missing views: 0 and the output untouched.
  ParticleActionEffect e;
  Picture out(4, 4, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  // Only the output is supplied, so Render has to return before it clears anything.
  info.output = &vo;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 0);
  EXPECT_EQ(out.px[3], 0x77777777u);
  EXPECT_EQ(e.EndRender(), 1);
  // EndRender drops the view, so a later Render can't write through a stale pointer.
  EXPECT_EQ(e.output, nullptr);
}

TEST(ParticleAction, BadValuesNeverReachTheSortOrTheRenderers) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Picture in = Noise(30, 20, 6);
  struct Case {
    // A byte offset instead of a member pointer, so one loop can spoil any float of the block.
    size_t field;
    float value;
  } cases[] = {
      {offsetof(ParticleActionParams, density), nan},       {offsetof(ParticleActionParams, density), 1e20f},
      {offsetof(ParticleActionParams, size), inf},          {offsetof(ParticleActionParams, size), FLT_MAX},
      {offsetof(ParticleActionParams, scatter), 1e30f},     {offsetof(ParticleActionParams, scatter), nan},
      {offsetof(ParticleActionParams, rotationZ), inf},     {offsetof(ParticleActionParams, twistAmount), nan},
      {offsetof(ParticleActionParams, centerX), -1e30f},    {offsetof(ParticleActionParams, centerY), nan},
      {offsetof(ParticleActionParams, depthOffset), 1e-38f}, {offsetof(ParticleActionParams, depthOffset), -1e-30f},
      {offsetof(ParticleActionParams, depthOffset), 1e-30f}, {offsetof(ParticleActionParams, depthOffset), 1e-6f},
      {offsetof(ParticleActionParams, lightX), nan},        {offsetof(ParticleActionParams, lightY), inf},
  };
  for (const Case& c : cases)
    for (int type = 1; type <= 13; ++type) {
      ParticleActionParams p = Defaults();
      p.density = 0.1f;
      // Done before the bad value is written, so the scatter cases keep theirs while the others
      // run with scatter switched on.
      p.scatter = p.scatter == 0 ? 0.5f : p.scatter;
      std::memcpy(reinterpret_cast<unsigned char*>(&p) + c.field, &c.value, 4);
      p.particleType = type;
      // A NaN depth would break the ordering that the sort depends on. The light cases don't show
      // here, since CollectParticles never sees the light; they matter in the render below, for
      // types 10 to 13.
      for (const Placed& q : Collect(p, in, 30, 20)) {
        ASSERT_TRUE(std::isfinite(q.radius) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.depth))
            << c.field << " " << c.value;
      }
      ParticleActionEffect e;
      e.SetParams(&p);
      int32_t result = 0;
      RenderEffect(e, in, 30, 20, 2, 0, &result);
      // Bad values may leave the picture empty but must not be reported as a failed or stopped
      // render.
      EXPECT_EQ(result, 1);
    }
  // Near-zero depth offset: radii overflow to infinity and those particles are dropped.
  ParticleActionParams p = Defaults();
  p.density = 0;
  p.depthOffset = 1e-38f;
  EXPECT_EQ(Collect(p, in, 30, 20).size(), 0u);
}

TEST(ParticleAction, StopsWhenTheHostAsks) {
  // The status word is read before each particle drawn, so a stop lands within one particle:
  // also when a size past its range makes each one cover the whole picture.
  Picture in = Noise(48, 36, 9);
  struct Case {
    float density, size;
    int32_t type;
  } cases[] = {{0.1f, 1, 1}, {1, 100, 5}, {1, 1000, 5}, {0.3f, 1e6f, 11}};
  for (const Case& c : cases) {
    ParticleActionParams p = Defaults();
    p.density = c.density;
    p.size = c.size;
    p.particleType = c.type;
    const int reads = testkit::ExpectStopsWhenAsked<ParticleActionEffect>(p, in.view(), 48, 36);
    // Render reads the status once for each kept particle and nowhere else. A read skipped, or one
    // added outside the loop, would change this count.
    EXPECT_EQ(static_cast<size_t>(reads), PlainKeptParticles(p, in, 48, 36).size()) << c.size;
  }
}

// Random twist and scatter are both on, so the picture would vary if it depended on whatever
// generator state the calling thread happened to have.
TEST(ParticleAction, SameOnEveryThreadAndLeavesTheGeneratorAlone) {
  Picture in = Noise(50, 40, 8);
  ParticleActionParams p = Defaults();
  p.density = 0.2f;
  p.scatter = 0.5f;
  p.twistType = 6;
  p.twistAmount = 0.3f;
  p.particleType = 4;
  const std::vector<ARGB> serial = RenderWith<ParticleActionEffect>(p, in, 50, 40, 2);
  // An arbitrary recognisable state; the render after it is made only for its side effects.
  FrameRandomSet({9, 8, 7});
  RenderWith<ParticleActionEffect>(p, in, 50, 40, 2);
  EXPECT_EQ(FrameRandomGet().v, 9u);
  EXPECT_EQ(FrameRandomGet().c, 8u);
  // Sized before the threads start, so each writes its own element and nothing is reallocated
  // under them.
  std::vector<std::vector<ARGB>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread renders from its own Picture object instead of sharing one.
      Picture local = in;
      // Later rounds overwrite earlier ones, so the comparison is with a render on a thread that
      // has already rendered twice.
      for (int i = 0; i < 3; ++i) results[static_cast<size_t>(t)] = RenderWith<ParticleActionEffect>(p, local, 50, 40, 2);
    });
  // Results may be read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, serial);
}
