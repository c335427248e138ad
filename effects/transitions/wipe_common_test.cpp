// The wipes' inlined samplers against the frame's samplers, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pixel_toolkit.h"
#include "wipe_common.h"
#include "transitions_reference.h"

namespace {

// a + floor((b - a) * f / 256) per channel, written out.
ARGB LerpPlain(ARGB a, ARGB b, int f) {
  ARGB out = 0;
  for (int s = 0; s < 32; s += 8) {
    // Floor and truncation part ways when the channel falls: from 10 to 5 at f = 128 the step is
    // -2.5, which floors to -3 and gives 7, where integer division would give 8.
    const int ca = (a >> s) & 0xFF, cb = (b >> s) & 0xFF;
    out |= static_cast<ARGB>(ca + static_cast<int>(std::floor((cb - ca) * f / 256.0))) << s;
  }
  return out;
}

// A fixed mixing function in place of a random source, so each run tests the same values and a
// failure repeats.
uint32_t Hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  return v ^ (v >> 16);
}

}  // namespace

TEST(WipeSamplers, PackedLerpIsExactForEveryChannelPair) {
  // Every (a, b, f) in the low channel of each half, the neighbouring channels varied.
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t r = Hash(a * 256 + b);
      for (int f = 0; f < 256; ++f) {
        // The low two channels both hold the pair under test. pb's upper half is pa's XORed with
        // the low half of r, so a carry or borrow leaking between channels would show.
        const ARGB pa = (a | (a << 8)) | (r & 0xFFFF0000u), pb = (b | (b << 8)) | ((r << 16) ^ (r & 0xFFFF0000u));
        ASSERT_EQ(wipes::BilinearSampler::Lerp(pa, pb, static_cast<uint32_t>(f)), LerpPlain(pa, pb, f))
            << a << " " << b << " " << f;
      }
    }
}

TEST(WipeSamplers, SameAsTheFrameEverywhere) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  testkit::Pixels top = transitions_reference::Noise(13, 9, 77);
  auto bottomUp = testkit::NoiseImage(13, 9, 78);
  // MakeImageView wants the lowest address, which is row 8 here; with topDown 0, picture row 0
  // then lies eight strides above it.
  ImageView views[2] = {top.view(), MakeImageView(bottomUp->rows[8], bottomUp->strideBytes, 13, 9, 0)};
  // Each value serves as x and as y, so both far edges are straddled: 8 to 9 for the height, 12 to
  // 13 for the width. The huge values reach past the 32-bit integer range.
  std::vector<float> coords = {-3.0f, -2.5f, -1.0f, -0.99999994f, -0.5f, -0.0f, 0.0f, 1e-30f, 0.25f, 7.999f,
                               8.0f, 8.5f, 8.9999f, 9.0f, 11.999f, 12.0f, 12.5f, 13.0f, 14.0f, 1e9f,
                               2147483520.0f, 3e9f, -3e9f, inf, -inf, nan};
  for (int i = 0; i < 400; ++i) coords.push_back(static_cast<float>(Hash(i) % 17000) / 1000.0f - 2.0f);
  for (ImageView& v : views) {
    wipes::BilinearSampler bilinear(&v);
    wipes::NearestSampler nearest(&v);
    for (float y : coords)
      for (float x : coords) {
        ASSERT_EQ(bilinear(y, x), SampleBilinearTransparent(&v, y, x)) << y << "," << x;
        ASSERT_EQ(nearest(y, x), SampleNearestTransparent(&v, y, x)) << y << "," << x;
      }
  }
  ImageView empty{};
  EXPECT_EQ(wipes::BilinearSampler(&empty)(0.5f, 0.5f), 0u);
  EXPECT_EQ(wipes::NearestSampler(&empty)(-0.5f, -0.5f), 0u);
}
