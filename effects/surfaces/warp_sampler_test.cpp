// The inline samplers of the warps against the frame's, position by position.
#include "warp_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testkit.h"

namespace {

// Runs one inline sampler and its frame counterpart over the same positions and demands equal
// words. The view may be empty or a single pixel.
template <class S>
void ExpectSameAsFrame(Sampler frame, const ImageView& v) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> ys, xs;
  // A fine grid across the picture and two pixels beyond each edge.
  for (float f = -2.5f; f <= v.maxY + 2.5f; f += 0.0625f) ys.push_back(f);
  // The step of 1/16 is exact in binary, so the grid lands on whole pixels without drift, and
  // between them the fraction moves by 16 of 256.
  for (float f = -2.5f; f <= v.maxX + 2.5f; f += 0.0625f) xs.push_back(f);
  // Values at the branch limits of the inline code. For instance, 0.99999994 times 256 truncates
  // to fraction 255, still below 256, and 2147483520 is the first position left to the frame.
  for (float f : {-0.0f, 1e-30f, -1e-7f, 0.99999994f, static_cast<float>(v.maxY) - 1e-6f, static_cast<float>(v.maxY),
                  static_cast<float>(v.maxY) + 1e-6f, 3e9f, -3e9f, 2147483520.0f, inf, -inf, nan})
    ys.push_back(f), xs.push_back(f);
  for (float y : ys)
    for (float x : xs) ASSERT_EQ(S::Sample(&v, y, x), frame(&v, y, x)) << y << "," << x;
}

}  // namespace

TEST(WarpSampler, InlineSamplersMatchTheFrameEverywhere) {
  auto img = testkit::NoiseImage(7, 5, 99);
  testkit::Pixels top(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) top.at(x, y) = img->Row(y)[x];
  // The second view starts at the image's last row, the third has no pixels at all.
  const ImageView views[] = {top.view(), MakeImageView(img->Row(4), img->strideBytes, 7, 5, 0),
                             MakeImageView(nullptr, 0, 0, 0, 1)};
  // A single pixel has no right or lower neighbour, so the bilinear form must leave all positions
  // to the frame.
  testkit::Pixels one(1, 1, 0x80FF4020);
  for (const ImageView& v : {views[0], views[1], views[2], one.view()}) {
    ExpectSameAsFrame<warp::Bilinear<false>>(SampleBilinearClamp, v);
    ExpectSameAsFrame<warp::Bilinear<true>>(SampleBilinearTransparent, v);
    ExpectSameAsFrame<warp::Nearest<false>>(SampleNearestClamp, v);
    ExpectSameAsFrame<warp::Nearest<true>>(SampleNearestTransparent, v);
  }
}

TEST(WarpSampler, PackedBlendMatchesTheChannelByChannelBlend) {
  auto reference = [](ARGB tl, ARGB tr, ARGB bl, ARGB br, int fx, int fy) {
    ARGB out = 0;
    for (int s = 0; s < 32; s += 8) {
      const int a = (tl >> s) & 0xFF, b = (tr >> s) & 0xFF, c = (bl >> s) & 0xFF, d = (br >> s) & 0xFF;
      // Floor matters for falling values: from 1 to 0 at fraction 1, floor(-1 / 256) = -1 gives 0,
      // where truncation would give 1.
      const int top = a + static_cast<int>(std::floor((b - a) * fx / 256.0));
      const int bottom = c + static_cast<int>(std::floor((d - c) * fx / 256.0));
      out |= static_cast<ARGB>(top + static_cast<int>(std::floor((bottom - top) * fy / 256.0))) << s;
    }
    return out;
  };
  // The extremes of every channel against each other at every fraction.
  const ARGB corners[] = {0x00000000, 0xFFFFFFFF, 0xFF00FF00, 0x00FF00FF, 0x01FE01FE, 0xFE01FE01, 0x80808080};
  for (ARGB a : corners)
    for (ARGB b : corners)
      for (int f = 0; f < 256; ++f) {
        ASSERT_EQ(warp::Blend4(a, b, b, a, f, f), reference(a, b, b, a, f, f));
        ASSERT_EQ(warp::Blend4(a, b, a, b, f, 255 - f), reference(a, b, a, b, f, 255 - f));
      }
  uint32_t v = 12345;
  // The fixed start value makes each run test the same words.
  auto next = [&v] { return v = v * 1664525u + 1013904223u; };
  for (int i = 0; i < 2000000; ++i) {
    const ARGB tl = next(), tr = next(), bl = next(), br = next();
    // The top byte gives 0 to 255, the range Lerp accepts.
    const int fx = next() >> 24, fy = next() >> 24;
    ASSERT_EQ(warp::Blend4(tl, tr, bl, br, fx, fy), reference(tl, tr, bl, br, fx, fy));
  }
}
