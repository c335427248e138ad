// The family's inlined samplers against the frame's, bit for bit, and the floored remainder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "breakup_common.h"
#include "math_toolkit.h"
#include "testkit.h"

namespace {

// Bilinear and Transparent must name the same mode as the sampler passed in `frame`, since nothing
// here checks that the two belong together.
template <bool Bilinear, bool Transparent>
void CompareOn(const ImageView* v, Sampler frame) {
  // A fixed seed repeats the same positions on every run, so a failure can be reproduced from the
  // printed y and x.
  FrameRandomSeed(5);
  const float w = static_cast<float>(v->width), h = static_cast<float>(v->height);
  for (int k = 0; k < 20000; ++k) {
    // Mostly inside, some across the edges and beyond.
    const float y = (static_cast<float>(FrameRandomSigned()) / 32768.0f) * (h + 3) + h / 2;
    const float x = (static_cast<float>(FrameRandomSigned()) / 32768.0f) * (w + 3) + w / 2;
    ASSERT_EQ((breakup::Sample<Bilinear, Transparent>(v, y, x)), frame(v, y, x)) << y << "," << x;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Each pair is y, x. They sit on the limits where Sample switches between its direct read and
  // the frame's sampler, such as the last row and column, and on values that must not reach an
  // integer conversion.
  const float odd[][2] = {{0, 0}, {h - 1, w - 1}, {h - 1.5f, w - 1.5f}, {-0.5f, 0.5f}, {nan, 1}, {1, nan},
                          {inf, 1}, {-inf, -inf}, {1e30f, -1e30f}, {h, w}, {h - 1e-6f, w - 1e-6f}};
  for (const auto& p : odd) ASSERT_EQ((breakup::Sample<Bilinear, Transparent>(v, p[0], p[1])), frame(v, p[0], p[1]));
}

}  // namespace

TEST(BreakupSampling, InlinedSamplersMatchTheFrame) {
  // Pictures one pixel wide or high have no place with all four neighbours inside, so bilinear
  // reads there go to the frame's sampler; the larger sizes exercise the direct read as well.
  const int sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {7, 5}, {32, 17}};
  for (const auto& sz : sizes) {
    auto img = testkit::NoiseImage(sz[0], sz[1], 31);
    testkit::Pixels top(sz[0], sz[1]);
    for (int y = 0; y < sz[1]; ++y)
      for (int x = 0; x < sz[0]; ++x) top.at(x, y) = img->Row(y)[x];
    // The same picture stored bottom-up, as host images are.
    testkit::Pixels bottom(sz[0], sz[1]);
    for (int y = 0; y < sz[1]; ++y)
      for (int x = 0; x < sz[0]; ++x) bottom.at(x, sz[1] - 1 - y) = top.at(x, y);
    ImageView vt = top.view();
    ImageView vb = MakeImageView(bottom.data.data(), sz[0] * 4, sz[0], sz[1], 0);
    // Both storage orders are needed: stepping to the next row in the wrong direction would show
    // up in only one of them.
    for (const ImageView* v : {&vt, &vb}) {
      CompareOn<true, false>(v, SampleBilinearClamp);
      CompareOn<true, true>(v, SampleBilinearTransparent);
      CompareOn<false, false>(v, SampleNearestClamp);
      CompareOn<false, true>(v, SampleNearestTransparent);
    }
  }
  // With no pixels and zero size, the direct read must be refused and the result is 0.
  ImageView empty{};
  EXPECT_EQ((breakup::Sample<true, false>(&empty, 0, 0)), 0u);
  EXPECT_EQ((breakup::Sample<false, true>(&empty, 0, 0)), 0u);
}

TEST(BreakupSampling, FlooredRemainder) {
  struct Case {
    // In the last case -1e-300 + 2 rounds to 2, so the remainder can equal m itself; callers
    // cannot assume it is below m.
    double x, m, want;
  } cases[] = {{7, 3, 1}, {-7, 3, 2}, {-3, 3, 0}, {0.25, 1, 0.25}, {-0.25, 1, 0.75}, {5.5, 2.5, 0.5}, {-1e-300, 2, 2}};
  for (const Case& c : cases) EXPECT_EQ(breakup::FlooredMod(c.x, c.m), c.want) << c.x << " " << c.m;
  EXPECT_EQ(breakup::SampleCoord(1e300), 1e30f);
  EXPECT_EQ(breakup::SampleCoord(-1e300), -1e30f);
  EXPECT_TRUE(std::isnan(breakup::SampleCoord(std::nan(""))));
}
