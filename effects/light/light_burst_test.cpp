// Light Burst: the optimised render against the plain per-pixel steps, hand-worked
// segments, the host's status word, and the plug-in through the host and vorn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <tbb/global_control.h>

#include "light_burst.h"
#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "testkit.h"
#include "vorn_tags.h"

using namespace light_burst;

namespace {

// ---------------------------------------------------------------------------------------
// The plain form: every step written out one pixel at a time, sampling through the
// frame's sampler pointer. `stop` stands for the status check before each pixel.

int32_t Byte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// min(255, trunc(v)) with the cap taken in floating point; NaN and negatives give 0.
uint32_t Cap(double v) {
  const double t = std::trunc(v);
  if (std::isnan(t) || t <= 0) return 0;
  return t >= 255 ? 255u : static_cast<uint32_t>(t);
}

void Unpack(ARGB p, int64_t ch[4]) {
  ch[0] = p >> 24;
  ch[1] = (p >> 16) & 0xFF;
  ch[2] = (p >> 8) & 0xFF;
  ch[3] = p & 0xFF;
}

int32_t PlainLightBurst(const LightBurstParams& P, int quality, const ImageView* in, const ImageView* out,
                        const std::function<bool()>& stop) {
  if (!in || !out) return 0;
  const int W = out->clipRight - out->clipLeft, H = out->clipBottom - out->clipTop;
  FillView(out, nullptr);
  if (P.strength == 0) return 1;
  const double cx = static_cast<double>(P.centreX) * W - 0.5, cy = static_cast<double>(P.centreY) * H - 0.5;
  const double k = 1 - static_cast<double>(P.length);
  const bool posJitter = quality == 2 && (P.ditherType == 2 || P.ditherType == 4);
  const bool lenJitter = quality == 2 && (P.ditherType == 3 || P.ditherType == 4);
  const int32_t cr = Byte(P.red), cg = Byte(P.green), cb = Byte(P.blue);
  const double g = P.halo ? P.strength * 8.0 : static_cast<double>(P.strength);
  const Sampler sample = SelectSampler(quality != 2, 0);
  const int type = (P.burstType >= 2 && P.burstType <= 4) ? P.burstType : 1;
  const bool colourType = type >= 3, fading = type == 2 || type == 4;

  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      if (stop()) return 0;
      const double p0x = j, p0y = i;
      const double p1x = cx + (p0x - cx) * k, p1y = cy + (p0y - cy) * k;
      const double dx = p1x - p0x, dy = p1y - p0y;
      const double g0 = FastSqrt(static_cast<float>(dx * dx + dy * dy));
      double res[4] = {0, 0, 0, 0};  // alpha, red, green, blue (alpha alone for the Color types)
      bool blank = false;
      if (g0 < 1) {
        ARGB s = sample(in, static_cast<float>(p0y), static_cast<float>(p0x));
        int64_t ch[4];
        Unpack(s, ch);
        if (P.halo && ch[0] >= 128) ch[0] = 255 - ch[0];
        for (int c = 0; c < 4; ++c) res[c] = static_cast<double>(ch[c]);
      } else {
        const double sx = dx / g0, sy = dy / g0;
        double ls = g0;
        if (lenJitter) ls = g0 + static_cast<int32_t>(FrameRandomStep()) * std::ldexp(1.0, -32) - 0.5;
        const double ls2 = ls * ls;
        double L = ls;
        if (sx != 0 && p0x + L * sx < 0)
          L = p0x / std::fabs(sx);
        else if (p0x + L * sx > W)
          L = (W - p0x) / std::fabs(sx);
        if (sy != 0 && p0y + L * sy < 0)
          L = p0y / std::fabs(sy);
        else if (p0y + L * sy > H)
          L = (H - p0y) / std::fabs(sy);
        // An overflowing segment (|d|^2 past a float) would march forever: transparent.
        if (L <= 0 || std::isinf(L) || std::isinf(ls) || (fading && ls2 == 0)) {
          blank = true;
        } else {
          // Exact sums whatever the weight; a weight past 2^63 is held just below it.
          __int128 w = static_cast<int64_t>(std::fmin(std::trunc(ls + 1), 0x1p63 - 1024));
          __int128 sum[4] = {0, 0, 0, 0};
          float alphaSum = 0;
          double qx = p0x, qy = p0y;
          int64_t n = 1;
          for (; n - 1 < L; ++n) {
            qx += sx;
            qy += sy;
            if (posJitter) {
              const int32_t r1 = static_cast<int32_t>(FrameRandomStep());
              const int32_t r2 = static_cast<int32_t>(FrameRandomStep());
              qx += r1 * std::ldexp(1.0, -33);
              qy += r2 * std::ldexp(1.0, -33);
            }
            int64_t ch[4];
            Unpack(sample(in, static_cast<float>(qy), static_cast<float>(qx)), ch);
            if (colourType) {
              if (P.halo && ch[0] >= 128) ch[0] = 255 - ch[0];
              if (ch[0] != 0) {
                if (type == 3) alphaSum += static_cast<float>(ch[0]);
                else sum[0] += w * ch[0];
              }
            } else {
              if (P.halo && ch[0] >= 128) {
                const int64_t m = (255 - ch[0]) / 2;
                for (int c = 0; c < 4; ++c) ch[c] = ch[c] * m / 256;
              }
              if (ch[0] != 0)
                for (int c = 0; c < 4; ++c) sum[c] += type == 2 ? w * ch[c] : ch[c];
            }
            w -= 1;
          }
          const int64_t N = n - 1;
          if (type == 1 || type == 3) {
            int64_t ch[4];
            Unpack(sample(in, static_cast<float>(qy + sy), static_cast<float>(qx + sx)), ch);
            const int64_t t = static_cast<int64_t>(std::trunc((N - L) * 256));
            if (type == 1) {
              if (P.halo && ch[0] >= 128) {
                const int64_t m = (255 - ch[0]) / 2;
                for (int c = 0; c < 4; ++c) ch[c] = ch[c] * m / 256;
              }
            } else if (P.halo && ch[0] >= 128) {
              ch[0] = 255 - ch[0];
            }
            if (t >= 1 && t <= 255)
              for (int c = 0; c < 4; ++c) ch[c] = ch[c] * (256 - t) / 256;
            if (t > 255) ch[0] = ch[1] = ch[2] = ch[3] = 0;
            if (type == 1) {
              if (ch[0] != 0)
                for (int c = 0; c < 4; ++c) sum[c] += ch[c];
              for (int c = 0; c < 4; ++c) res[c] = std::trunc(static_cast<double>(sum[c]) / L);
            } else {
              res[0] = ch[0] != 0 ? (alphaSum + static_cast<float>(ch[0])) / L : alphaSum / L;
            }
          } else if (type == 2) {
            for (int c = 0; c < 4; ++c) res[c] = std::trunc(static_cast<double>(sum[c]) / ls2);
          } else {
            res[0] = static_cast<double>(sum[0]) / ls2;
          }
        }
      }
      ARGB o = 0;
      if (!blank) {
        if (colourType) {
          const uint32_t a = Cap(res[0] * g);
          const uint32_t r = a < 255 ? (a * cr + 255) / 256 : cr, gg = a < 255 ? (a * cg + 255) / 256 : cg,
                         b = a < 255 ? (a * cb + 255) / 256 : cb;
          o = (a << 24) | (r << 16) | (gg << 8) | b;
        } else {
          o = (Cap(res[0] * g) << 24) | (Cap(res[1] * g) << 16) | (Cap(res[2] * g) << 8) | Cap(res[3] * g);
        }
      }
      ViewRow(*out, i)[j] = o;
    }
  return 1;
}

int32_t NeverStop(float, void*, void*, int32_t) { return 0; }

LightBurstParams Defaults() {
  LightBurstEffect e;
  return e.params;
}

// The defaults with the controls a case sets.
LightBurstParams WithControls(float strength, float length, float cx, float cy, int halo, int type, int dither) {
  LightBurstParams P = Defaults();
  P.strength = strength;
  P.length = length;
  P.centreX = cx;
  P.centreY = cy;
  P.halo = halo;
  P.burstType = type;
  P.ditherType = dither;
  return P;
}

// The effect's own render over views, with a status check that never fires.
int32_t RenderEffect(const LightBurstParams& P, int quality, ImageView* in, ImageView* out) {
  LightBurstEffect e;
  e.paramsAtTime = NeverStop;
  e.quality = quality;
  FrameInfo info{};
  info.input = in;
  info.output = out;
  return e.SetupAndRender(&info, &P);
}

// Input with every kind of alpha: opaque, translucent, rims and transparent holes.
std::vector<ARGB> Picture(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  std::vector<ARGB> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ARGB p = img->Row(y)[x];
      const int band = (x / 5 + y / 4) % 4;
      if (band == 0) p |= 0xFF000000u;
      if (band == 1) p &= 0x00FFFFFFu;
      px[static_cast<size_t>(y) * w + x] = p;
    }
  return px;
}

}  // namespace

// ---------------------------------------------------------------------------------------

TEST(LightBurst, FastRenderMatchesThePlainStepsOnEveryPixel) {
  const int w = 41, h = 29;
  std::vector<ARGB> src = Picture(w, h, 7);
  // Bottom-up like the host's views, and top-down.
  ImageView bottomUp = MakeImageView(src.data(), w * 4, w, h, 0);
  struct Case {
    float strength, length, cx, cy;
    int halo, type, dither;
  } cases[] = {
      {0.75f, 0.25f, 0.5f, 0.5f, 0, 1, 1},  {1.3f, 0.6f, 0.3f, 0.7f, 0, 2, 1},
      {0.9f, 0.4f, 0.5f, 0.5f, 0, 3, 1},    {1.7f, 0.8f, 0.2f, 0.1f, 0, 4, 1},
      {0.5f, 0.5f, 0.6f, 0.4f, 1, 1, 1},    {0.3f, 0.5f, 0.6f, 0.4f, 1, 2, 1},
      {0.4f, 0.7f, 0.5f, 0.5f, 1, 3, 1},    {0.4f, 0.7f, 0.5f, 0.5f, 1, 4, 1},
      {1.0f, 0.5f, 0.5f, 0.5f, 0, 1, 2},    {1.0f, 0.5f, 0.5f, 0.5f, 0, 2, 3},
      {1.0f, 0.9f, 0.3f, 0.6f, 1, 3, 4},    {1.0f, 0.9f, 0.3f, 0.6f, 0, 4, 4},
      {1.0f, -0.5f, 0.5f, 0.5f, 0, 1, 4},   {2.0f, -1.0f, 0.9f, 0.2f, 0, 2, 2},
      {1.0f, -0.3f, 1.7f, -0.8f, 1, 3, 3},  {1.2f, 1.0f, -1.5f, 2.0f, 0, 4, 1},
      {0.8f, 3.5f, 0.5f, 0.5f, 0, 1, 4},    {0.8f, -6.0f, 0.1f, 0.9f, 0, 3, 2},
      {0.6f, 0.5f, 0.5f, 0.5f, 0, 7, 9},    {1.0f, 0.0f, 0.5f, 0.5f, 1, 1, 4},
  };
  for (const char* lanes : testkit::kLaneWidths)
  for (const Case& c : cases)
    for (int quality : {2, 0})
      for (ImageView* in : {&bottomUp, static_cast<ImageView*>(nullptr)}) {
        const testkit::LanesCap cap(lanes);
        ImageView topDown = MakeImageView(src.data(), w * 4, w, h, 1);
        if (!in) in = &topDown;
        LightBurstParams P = WithControls(c.strength, c.length, c.cx, c.cy, c.halo, c.type, c.dither);
        P.red = 40;
        P.green = 180;
        P.blue = 250;
        testkit::Pixels fast(w, h, 0xDEADBEEF), plain(w, h, 0xDEADBEEF);
        ImageView vf = fast.view(), vp = plain.view();
        FrameRandomSet({0x1234567u, 5, 77});
        ASSERT_EQ(RenderEffect(P, quality, in, &vf), 1);
        const FrameRandomState afterFast = FrameRandomGet();
        FrameRandomSet({0x1234567u, 5, 77});
        ASSERT_EQ(PlainLightBurst(P, quality, in, &vp, [] { return false; }), 1);
        const FrameRandomState afterPlain = FrameRandomGet();
        // The same draws in the same order.
        EXPECT_EQ(afterFast.c, afterPlain.c);
        EXPECT_EQ(afterFast.v, afterPlain.v);
        int differ = 0, lit = 0;
        for (size_t p = 0; p < fast.data.size(); ++p) {
          differ += fast.data[p] != plain.data[p];
          lit += fast.data[p] != 0;
        }
        EXPECT_EQ(differ, 0) << lanes << " type " << c.type << " halo " << c.halo << " dither " << c.dither << " length "
                             << c.length << " quality " << quality;
        EXPECT_GT(lit, 0);
      }
}

TEST(LightBurst, LargerPictureWithDitherMatchesThePlainSteps) {
  // Long marches across a picture wider than the fast sampler's neighbourhood tests.
  const int w = 160, h = 90;
  std::vector<ARGB> src = Picture(w, h, 99);
  ImageView in = MakeImageView(src.data(), w * 4, w, h, 0);
  for (int type = 1; type <= 4; ++type) {
    LightBurstParams P = Defaults();
    P.length = 0.8f;
    P.centreX = 0.35f;
    P.centreY = 0.6f;
    P.burstType = type;
    P.ditherType = 4;
    testkit::Pixels fast(w, h), plain(w, h);
    ImageView vf = fast.view(), vp = plain.view();
    FrameRandomSet({0, 1, 1});
    ASSERT_EQ(RenderEffect(P, 2, &in, &vf), 1);
    FrameRandomSet({0, 1, 1});
    ASSERT_EQ(PlainLightBurst(P, 2, &in, &vp, [] { return false; }), 1);
    ASSERT_TRUE(fast.data == plain.data) << "type " << type;
  }
}

TEST(LightBurst, LongMarchesMatchThePlainSteps) {
  // One row 4150 pixels long with the centre at its right end: marches of up to 4150 steps
  // run past the 4096 after which the weighted sums are carried into wider numbers.
  const int w = 4150, h = 1;
  std::vector<ARGB> src = Picture(w, h, 61);
  ImageView in = MakeImageView(src.data(), w * 4, w, h, 1);
  for (const char* lanes : testkit::kLaneWidths)
  for (int type = 1; type <= 4; ++type)
    for (int halo : {type % 2}) {
      const testkit::LanesCap cap(lanes);
      LightBurstParams P = Defaults();
      P.length = 1;
      P.centreX = 1;
      P.burstType = type;
      P.halo = halo;
      P.strength = 0.4f;
      testkit::Pixels fast(w, h), plain(w, h);
      ImageView vf = fast.view(), vp = plain.view();
      ASSERT_EQ(RenderEffect(P, 2, &in, &vf), 1);
      ASSERT_EQ(PlainLightBurst(P, 2, &in, &vp, [] { return false; }), 1);
      ASSERT_TRUE(fast.data == plain.data) << lanes << " type " << type << " halo " << halo;
    }
}

TEST(LightBurst, EightRayMarchesMatchThePlainStepsOnAnyThreadCount) {
  // Rows of 8 rays marched together: a width that leaves a part group at each row end,
  // marches of up to about 380 steps towards a centre near the right edge (more than one
  // chunk of sums, rays of a group ending a step or more apart), rays by the top and
  // bottom edges that go one at a time between grouped ones, and the sample a step beyond.
  const int w = 389, h = 23;
  std::vector<ARGB> src = Picture(w, h, 17);
  ImageView in = MakeImageView(src.data(), w * 4, w, h, 0);
  struct Case {
    int type, halo;
    float length, cx, cy;
  } cases[] = {{1, 0, 1.0f, 0.98f, 0.45f}, {1, 1, 0.9f, 0.02f, 0.6f}, {2, 0, 1.0f, 0.97f, 0.5f},
               {2, 1, 0.8f, 0.98f, 0.3f},  {3, 0, 1.0f, 0.01f, 0.5f}, {3, 1, 0.7f, 0.96f, 0.5f},
               {4, 0, 1.0f, 0.99f, 0.2f},  {4, 1, 0.95f, 0.5f, 0.5f}};
  for (const Case& c : cases)
    for (int quality : {2, 0}) {
      const LightBurstParams P = WithControls(1.6f, c.length, c.cx, c.cy, c.halo, c.type, 1);
      testkit::Pixels plain(w, h);
      ImageView vp = plain.view();
      ASSERT_EQ(PlainLightBurst(P, quality, &in, &vp, [] { return false; }), 1);
      for (size_t threads : {1, 5}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        testkit::Pixels fast(w, h, 0xDEADBEEF);
        ImageView vf = fast.view();
        ASSERT_EQ(RenderEffect(P, quality, &in, &vf), 1);
        ASSERT_TRUE(fast.data == plain.data)
            << "type " << c.type << " halo " << c.halo << " quality " << quality << " threads " << threads;
      }
    }
}

TEST(LightBurst, WholeSegmentsByHand) {
  // One opaque row of one colour: every sample inside is that colour, so the sums depend
  // only on the march length. Centre at x = -0.5, Ray length 0.5: pixel 7 marches from
  // x = 7 towards -0.5 over L = FastSqrt(3.75^2) (about 3.75), N = 4 whole steps.
  const ARGB colour = 0xFF804020;
  testkit::Pixels in(8, 1, colour);
  ImageView vi = in.view();
  const double L = FastSqrt(3.75f * 3.75f);
  ASSERT_GT(L, 3.0);
  ASSERT_LT(L, 4.0);
  const int64_t t = static_cast<int64_t>((4 - L) * 256);  // the extra sample's lost part
  const int64_t ch[4] = {255, 0x80, 0x40, 0x20};
  for (int quality : {2, 0})
    for (int type = 1; type <= 4; ++type) {
      LightBurstParams P = Defaults();
      P.strength = 1;
      P.length = 0.5f;
      P.centreX = 0;
      P.centreY = 0.5f;
      P.burstType = type;
      P.red = 255, P.green = 200, P.blue = 0;
      testkit::Pixels out(8, 1, 0x12345678);
      ImageView vo = out.view();
      ASSERT_EQ(RenderEffect(P, quality, &vi, &vo), 1);
      ARGB expect = 0;
      if (type == 1) {
        // Four whole samples plus the fifth scaled by (256 - t) / 256, over L.
        for (int c = 0; c < 4; ++c)
          expect |= static_cast<ARGB>(std::min<int64_t>(255, static_cast<int64_t>((4 * ch[c] + ch[c] * (256 - t) / 256) / L))) << (24 - 8 * c);
      } else if (type == 2) {
        // Weights trunc(L + 1) = 4, 3, 2, 1: ten times the colour over L^2.
        for (int c = 0; c < 4; ++c)
          expect |= static_cast<ARGB>(std::min<int64_t>(255, static_cast<int64_t>(10 * ch[c] / (L * L)))) << (24 - 8 * c);
      } else {
        const double a = type == 3 ? (4 * 255 + 255 * (256 - t) / 256) / L : 10 * 255 / (L * L);
        const ARGB alpha = a >= 255 ? 255 : static_cast<ARGB>(a);
        expect = alpha == 255 ? 0xFFFFC800u
                              : (alpha << 24) | (((alpha * 255 + 255) / 256) << 16) | (((alpha * 200 + 255) / 256) << 8);
      }
      EXPECT_EQ(out.data[7], expect) << "type " << type << " quality " << quality;
    }
  // Source at 0.25 strength, spelt out: t = 64 or 63, so (4 * 128 + 128 * 192 / 256) / 3.75 = 162.1
  // for red, times 0.25 is 40.
  EXPECT_TRUE(t == 63 || t == 64);
  LightBurstParams P = Defaults();
  P.strength = 0.25f;
  P.length = 0.5f;
  P.centreX = 0;
  P.centreY = 0.5f;
  testkit::Pixels out(8, 1);
  ImageView vo = out.view();
  ASSERT_EQ(RenderEffect(P, 0, &vi, &vo), 1);
  EXPECT_EQ(Red(out.data[7]), 40);
}

TEST(LightBurst, ShortSegmentsAndGain) {
  // Ray length 0: every segment is shorter than a pixel, so each pixel is its own input
  // times the gain (Source) or the ray colour with the input's alpha times the gain.
  std::vector<ARGB> src = Picture(13, 9, 3);
  ImageView in = MakeImageView(src.data(), 13 * 4, 13, 9, 1);
  struct Case {
    float strength;
    int type, halo;
    int32_t red;
  } cases[] = {{1.0f, 1, 0, 255}, {0.5f, 2, 0, 255}, {1.5f, 1, 0, 255}, {0.25f, 1, 1, 255},
               {1.0f, 3, 0, 255}, {0.7f, 4, 0, 255}, {0.1f, 3, 1, 255}, {1.0f, 3, 0, 300}};
  for (const Case& c : cases) {
    LightBurstParams P = Defaults();
    P.strength = c.strength;
    P.length = 0;
    P.burstType = c.type;
    P.halo = c.halo;
    P.red = c.red;
    testkit::Pixels out(13, 9);
    ImageView vo = out.view();
    ASSERT_EQ(RenderEffect(P, 2, &in, &vo), 1);
    const double g = c.halo ? c.strength * 8.0 : c.strength;
    for (int p = 0; p < 13 * 9; ++p) {
      const ARGB s = src[p];
      int a = Alpha(s);
      if (c.halo && a >= 128) a = 255 - a;
      auto gained = [g](int v) { return static_cast<ARGB>(std::min(255.0, std::trunc(v * g))); };
      ARGB expect;
      if (c.type <= 2) {
        expect = (gained(a) << 24) | (gained(Red(s)) << 16) | (gained(Green(s)) << 8) | gained(Blue(s));
      } else {
        const ARGB al = gained(a);
        const ARGB r = 255;  // a red byte of 300 is held at 255
        expect = al == 255 ? 0xFFFFC800u
                           : (al << 24) | (((al * r + 255) / 256) << 16) | (((al * 200 + 255) / 256) << 8);
      }
      ASSERT_EQ(out.data[p], expect) << "case type " << c.type << " halo " << c.halo << " pixel " << p;
    }
  }
}

TEST(LightBurst, StrengthZeroAndOddStrengths) {
  std::vector<ARGB> src = Picture(9, 7, 5);
  ImageView in = MakeImageView(src.data(), 9 * 4, 9, 7, 1);
  // Strength 0: transparent and finished; huge strengths saturate where a channel is lit;
  // NaN and negative strengths give nothing.
  const float strengths[] = {0.0f, 1e30f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), -1.0f};
  for (float s : strengths)
    for (float length : {0.0f, 0.6f}) {
      LightBurstParams P = Defaults();
      P.strength = s;
      P.length = length;
      testkit::Pixels out(9, 7, 0xDEADBEEF), plain(9, 7);
      ImageView vo = out.view(), vp = plain.view();
      ASSERT_EQ(RenderEffect(P, 2, &in, &vo), 1);
      ASSERT_EQ(PlainLightBurst(P, 2, &in, &vp, [] { return false; }), 1);
      EXPECT_TRUE(out.data == plain.data) << s;
      for (int p = 0; p < 63; ++p) {
        if (s == 0 || !(s > 0)) {
          ASSERT_EQ(out.data[p], 0u) << s << " " << p;
        } else if (length == 0) {
          const ARGB i = src[p];
          const ARGB expect = (Alpha(i) ? 0xFF000000u : 0) | (Red(i) ? 0xFF0000u : 0) | (Green(i) ? 0xFF00u : 0) |
                              (Blue(i) ? 0xFFu : 0);
          ASSERT_EQ(out.data[p], expect) << s << " " << p;
        }
      }
    }
}

TEST(LightBurst, MarchShortenedToNothingIsTransparent) {
  // Negative Ray length at the left edge with the centre to the right: the segment points
  // out of the picture at once and the march shortens to L = 0 (a division by zero in the
  // plain arithmetic). Pixel 0 is transparent; pixel 1 still marches one step.
  testkit::Pixels in(8, 1, 0xFF808080);
  ImageView vi = in.view();
  for (int type = 1; type <= 4; ++type)
    for (int quality : {2, 0}) {
      LightBurstParams P = Defaults();
      P.strength = 1;
      P.length = -0.5f;
      P.centreX = 1;
      P.centreY = 0.5f;
      P.burstType = type;
      testkit::Pixels out(8, 1, 0xDEADBEEF);
      ImageView vo = out.view();
      ASSERT_EQ(RenderEffect(P, quality, &vi, &vo), 1);
      EXPECT_EQ(out.data[0], 0u) << type;
      EXPECT_NE(out.data[1], 0u) << type;
    }
}

TEST(LightBurst, TinyJitteredLengthSaturatesInsteadOfOverflowing) {
  // Length jitter with the lowest draw takes L from FastSqrt(1) = 1.0000000093 down to
  // about 1e-8: the sums over L (or L^2) are far beyond any integer, and cap at 255.
  testkit::Pixels in(4, 1, 0xFF800000);
  ImageView vi = in.view();
  for (int type = 1; type <= 4; ++type) {
    LightBurstParams P = Defaults();
    P.strength = 1;
    P.length = 1;      // p1 is the centre itself
    P.centreX = 0.375f;  // centre x = 1.0: pixel 0 is exactly one pixel from it
    P.centreY = 0.5f;
    P.burstType = type;
    P.ditherType = 3;
    P.red = 255, P.green = 200, P.blue = 0;
    // State whose next step gives 0x80000000 (the lowest signed value).
    FrameRandomSeed(0);
    const FrameRandomState probe = FrameRandomGet();
    const uint32_t noSeed = FrameRandomStep();  // 0 ^ T[1] ^ T[33]
    FrameRandomSet({probe.v ^ noSeed ^ 0x80000000u, probe.c, probe.a});
    testkit::Pixels out(4, 1);
    ImageView vo = out.view();
    ASSERT_EQ(RenderEffect(P, 2, &vi, &vo), 1);
    EXPECT_EQ(out.data[0], type <= 2 ? 0xFFFF0000u : 0xFFFFC800u) << type;
  }
}

TEST(LightBurst, HaloAndFastQualityDither) {
  // Halo over an opaque picture: every marched sample fades to nothing, so only pixels
  // whose segment is shorter than a pixel (near the centre) keep anything.
  testkit::Pixels in(21, 15, 0xFF40C0FF);
  ImageView vi = in.view();
  LightBurstParams P = Defaults();
  P.halo = 1;
  P.length = 0.5f;
  testkit::Pixels out(21, 15, 0xDEADBEEF);
  ImageView vo = out.view();
  ASSERT_EQ(RenderEffect(P, 2, &vi, &vo), 1);
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 21; ++x) {
      const double dx = (10.0 - x) * 0.5, dy = (7.0 - y) * 0.5;
      if (FastSqrt(static_cast<float>(dx * dx + dy * dy)) >= 1) {
        ASSERT_EQ(out.at(x, y), 0u) << x << "," << y;
      }
    }
  // The pixel under the centre: alpha 255 turns to 0, the colour times 6 is kept.
  EXPECT_EQ(out.at(10, 7), 0x00FFFFFFu);

  // Dither asked for at fast quality: no jitter and no draws.
  std::vector<ARGB> src = Picture(21, 15, 11);
  ImageView vn = MakeImageView(src.data(), 21 * 4, 21, 15, 1);
  P = Defaults();
  P.length = 0.7f;
  testkit::Pixels plain(21, 15), dithered(21, 15);
  ImageView vp = plain.view(), vd = dithered.view();
  ASSERT_EQ(RenderEffect(P, 0, &vn, &vp), 1);
  P.ditherType = 4;
  const FrameRandomState before = FrameRandomGet();
  ASSERT_EQ(RenderEffect(P, 0, &vn, &vd), 1);
  EXPECT_EQ(FrameRandomGet().c, before.c);
  EXPECT_TRUE(plain.data == dithered.data);
}

TEST(LightBurst, BadValuesFinishAndStayInside) {
  // Values no control range allows but keyframes can carry. A length whose segment
  // overflows (|d|^2 beyond a float) would march forever: those pixels are transparent.
  // Every render finishes, reads and writes only inside the views (the sanitizer build
  // checks), and gives the same picture twice.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ARGB> src = Picture(23, 17, 4);
  ImageView in = MakeImageView(src.data(), 23 * 4, 23, 17, 0);
  struct Case {
    float length, cx, cy;
    int32_t type, dither, red;
  } cases[] = {{inf, 0.5f, 0.5f, 1, 4, 255},      {-inf, 0.5f, 0.5f, 2, 4, 255},   {nan, 0.5f, 0.5f, 3, 4, 255},
               {1e30f, 0.5f, 0.5f, 4, 4, 255},    {-1e10f, 0.3f, 0.6f, 1, 4, 255}, {0.5f, nan, 0.5f, 1, 4, 255},
               {0.5f, inf, -inf, 2, 4, 255},      {0.5f, 1e30f, 0.5f, 3, 4, 255},  {0.5f, 0.5f, 0.5f, INT32_MIN, INT32_MAX, -7},
               {0.5f, 0.5f, 0.5f, INT32_MAX, INT32_MIN, INT32_MAX}};
  for (const Case& c : cases) {
    LightBurstParams P = Defaults();
    P.length = c.length;
    P.centreX = c.cx;
    P.centreY = c.cy;
    P.burstType = c.type;
    P.ditherType = c.dither;
    P.red = c.red;
    testkit::Pixels a(23, 17), b(23, 17);
    ImageView va = a.view(), vb = b.view();
    FrameRandomSet({5, 1, 1});
    ASSERT_EQ(RenderEffect(P, 2, &in, &va), 1);
    FrameRandomSet({5, 1, 1});
    ASSERT_EQ(RenderEffect(P, 2, &in, &vb), 1);
    EXPECT_TRUE(a.data == b.data) << c.length << " " << c.cx;
  }
  // An overflowing length leaves every pixel transparent but the one under the centre,
  // whose segment may come out as not a number and take the single-sample path.
  LightBurstParams P = Defaults();
  P.length = 1e30f;
  P.centreX = 10.5f / 23;
  P.centreY = 8.5f / 17;
  testkit::Pixels out(23, 17, 0xDEADBEEF);
  ImageView vo = out.view();
  ASSERT_EQ(RenderEffect(P, 2, &in, &vo), 1);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x)
      if (x != 10 || y != 8) {
        ASSERT_EQ(out.at(x, y), 0u) << x << "," << y;
      }
}

TEST(LightBurst, FarLongSegmentsFadeWithExactSums) {
  // Segments far longer than the picture, from a huge Ray Length or a centre far off, that
  // the picture's border cuts to a few steps. The fading weights start at trunc(Ls + 1): from
  // Ls near 1e15 on, weight times a channel sum passes 64 bits, and from 2^63 on the weight
  // itself does; there it holds at the largest double below 2^63. Every pixel is the plain
  // steps' with exact sums. Source Fade at an ordinary strength is then transparent
  // (the sum over Ls^2 stays below 1) but for the single sample under the centre; strengths
  // near Ls / sum bring Color Fade's alpha into range.
  std::vector<ARGB> src = Picture(23, 17, 8);
  ImageView in = MakeImageView(src.data(), 23 * 4, 23, 17, 0);
  struct Case {
    float length, cx, cy;
  } cases[] = {{1e15f, 11.5f / 23, 8.5f / 17},  {3e17f, 11.5f / 23, 8.5f / 17}, {3e18f, 11.5f / 23, 8.5f / 17},
               {-3e18f, 11.5f / 23, 8.5f / 17}, {1e19f, 11.5f / 23, 8.5f / 17}, {0.5f, 1e17f, 0.5f},
               {0.25f, 0.3f, -4e18f},           {-2.0f, 6e17f, 6e17f}};
  for (const Case& c : cases)
    for (int type : {2, 4})
      for (float strength : {0.75f, 1e4f, 1e16f, 1e30f})
        for (int dither : {1, 4}) {
          LightBurstParams P = Defaults();
          P.length = c.length;
          P.centreX = c.cx;
          P.centreY = c.cy;
          P.burstType = type;
          P.strength = strength;
          P.ditherType = dither;
          testkit::Pixels fast(23, 17, 0xDEADBEEF), plain(23, 17, 0xDEADBEEF);
          ImageView vf = fast.view(), vp = plain.view();
          FrameRandomSet({0x9E3779B9u, 3, 5});
          ASSERT_EQ(RenderEffect(P, 2, &in, &vf), 1);
          FrameRandomSet({0x9E3779B9u, 3, 5});
          ASSERT_EQ(PlainLightBurst(P, 2, &in, &vp, [] { return false; }), 1);
          int differ = 0;
          for (size_t p = 0; p < fast.data.size(); ++p) differ += fast.data[p] != plain.data[p];
          EXPECT_EQ(differ, 0) << "length " << c.length << " centre " << c.cx << "," << c.cy << " type " << type
                               << " strength " << strength << " dither " << dither;
          if (type == 2 && strength < 1 && c.cx < 1 && c.cy > 0) {
            for (int y = 0; y < 17; ++y)
              for (int x = 0; x < 23; ++x)
                if (x != 11 || y != 8) {
                  ASSERT_EQ(fast.at(x, y), 0u) << c.length << " " << x << "," << y;
                }
          }
        }
  // The exact sums do reach Color Fade's alpha: with Ls = 3e17 times the distance and a few
  // steps of opaque samples, sum / Ls^2 is about 1e-15 and a strength of 1e16 lights it.
  LightBurstParams P = Defaults();
  P.length = 3e17f;
  P.burstType = 4;
  P.strength = 1e16f;
  testkit::Pixels lit(23, 17);
  ImageView vl = lit.view();
  ASSERT_EQ(RenderEffect(P, 2, &in, &vl), 1);
  int mid = 0;
  for (ARGB px : lit.data) mid += Alpha(px) > 0 && Alpha(px) < 255;
  EXPECT_GT(mid, 0);
}

TEST(LightBurst, MissingViewsAndTheStatusCheck) {
  LightBurstEffect e;
  EXPECT_STREQ(e.GetName(), "LightBurstEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 40);
  testkit::Pixels out(6, 5, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data[0], 0x77777777u);  // untouched

  // A status word that turns non-zero before pixel 17 (row 2, column 3): on one thread the
  // render stops there with result 0, the pixels before it drawn and the rest transparent.
  testkit::Pixels in(7, 40, 0xFF336699);
  ImageView vi = in.view();
  info.input = &vi;
  struct Counter {
    std::atomic<int> calls{0};
  } counter;
  e.paramsAtTime = [](float time, void* user, void* dst, int32_t which) -> int32_t {
    EXPECT_EQ(time, 0.0f);
    EXPECT_EQ(which, -1);
    EXPECT_NE(dst, nullptr);
    return ++static_cast<Counter*>(user)->calls > 17 ? 1 : 0;
  };
  e.paramsAtTimeUser = &counter;
  e.quality = 2;
  auto renderOn = [&](ImageView* out, size_t threads) {
    info.output = out;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    return e.SetupAndRender(&info, nullptr);
  };
  testkit::Pixels wide(7, 5, 0x55555555);
  ImageView vw = wide.view();
  EXPECT_EQ(renderOn(&vw, 1), 0);
  EXPECT_EQ(counter.calls, 18);
  for (int p = 0; p < 35; ++p) EXPECT_EQ(wide.data[p] != 0, p < 17) << p;
  // On several threads every pixel still follows a check that answered 0, and the first
  // non-zero answer stops every thread before its next pixel.
  counter.calls = 0;
  testkit::Pixels tall(7, 40, 0x55555555);
  ImageView vt = tall.view();
  EXPECT_EQ(renderOn(&vt, 4), 0);
  int drawn = 0;
  for (ARGB p : tall.data) drawn += p != 0;
  EXPECT_LE(drawn, 17);
  EXPECT_LE(counter.calls, 17 + 4);
  info.output = &vw;

  // Without a callback GetParamsAtTime answers -1, which stops the render at once.
  LightBurstEffect bare;
  bare.quality = 2;
  EXPECT_EQ(bare.SetupAndRender(&info, nullptr), 0);
  for (ARGB p : wide.data) EXPECT_EQ(p, 0u);
}

// ---------------------------------------------------------------------------------------
// Through the host.

namespace {

double TagNumber(const Input* in, uint32_t tag) {
  const TagItem* t = in->tags.Find(tag);
  return t ? t->number : std::numeric_limits<double>::quiet_NaN();
}
uint32_t TagWord(const Input* in, uint32_t tag) {
  const TagItem* t = in->tags.Find(tag);
  return t ? static_cast<uint32_t>(t->word) : 0;
}
std::string TagString(const Input* in, uint32_t tag) {
  const TagItem* t = in->tags.Find(tag);
  return t && t->word ? reinterpret_cast<const char*>(t->word) : "";
}

}  // namespace

TEST(LightBurst, ControlsAsTheHostReceivesThem) {
  auto op = testkit::NewOperator("light_burst");
  const Registry* reg = testkit::LoadPlugin("light_burst")->registry();
  EXPECT_EQ(reg->Version(), 0x8005424Cu);
  EXPECT_EQ(reg->String(kRegId), "LBst");
  EXPECT_EQ(reg->String(kRegDescription), "Light Burst");
  EXPECT_EQ(reg->String(kRegName), "LightBurst");
  struct Want {
    const char* label;
    uint32_t id, type, kind;
    double def;
  } want[] = {
      {"Main Input", 0x01706EC9, kTypeImage, 0, 0},
      {"Ray Strength", 0x746E6DC1, kTypeNumber, kControlScrubber, 0.75},
      {"Ray Length", 0x68746ECC, kTypeNumber, kControlScrubber, 0.25},
      {"Center Offset", 0x746E65C3, kTypePoint, kControlPoint, 0},
      {"Burst Type", 0x6C7974D3, kTypeNumber, kControlCombo, 0},
      {"Dither Type", 0x327974D3, kTypeNumber, kControlCombo, 0},
      {"Halo", 0x656E69C6, kTypeNumber, kControlCheckBox, 0},
      {"Red", 0x726C6FC3, kTypeNumber, kControlColor, 1.0},
      {"Green", 0x726C6FC4, kTypeNumber, kControlColor, 200.0 / 255},
      {"Blue", 0x726C6FC5, kTypeNumber, kControlColor, 0},
  };
  ASSERT_EQ(op->inputs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Input* in = op->inputs[i].get();
    EXPECT_EQ(in->name, want[i].label);
    EXPECT_EQ(in->id, want[i].id) << want[i].label;
    EXPECT_EQ(in->dataType, want[i].type) << want[i].label;
    if (i == 0) continue;
    EXPECT_EQ(TagWord(in, kTagControlKind), want[i].kind) << want[i].label;
    if (want[i].type == kTypeNumber) {
      EXPECT_FLOAT_EQ(TagNumber(in, kTagDefault), want[i].def) << want[i].label;
    }
  }
  const Input* strength = op->inputs[1].get();
  EXPECT_EQ(TagNumber(strength, kTagSoftMin), 0.0);
  EXPECT_EQ(TagNumber(strength, kTagSoftMax), 2.0);
  EXPECT_EQ(TagNumber(strength, kTagMin), 0.0);  // the hard lower limit of a scrubber from 0
  const Input* length = op->inputs[2].get();
  EXPECT_EQ(TagNumber(length, kTagSoftMin), -1.0);
  EXPECT_EQ(TagNumber(length, kTagSoftMax), 1.0);
  EXPECT_EQ(length->tags.Find(kTagMin), nullptr);
  const Input* centre = op->inputs[3].get();
  EXPECT_EQ(TagWord(centre, kTagControlStyle), kStyleCrosshair);
  EXPECT_EQ(TagNumber(centre, kTagDefaultX), 0.5);
  EXPECT_EQ(TagNumber(centre, kTagDefaultY), 0.5);
  for (int c : {4, 5}) {
    std::vector<std::string> items;
    for (const TagItem& t : op->inputs[c]->tags.items)
      if (t.tag == kTagComboItem) items.push_back(reinterpret_cast<const char*>(t.word));
    const std::vector<std::string> expect = c == 4 ? std::vector<std::string>{"Source", "Source Fade", "Color", "Color Fade"}
                                                   : std::vector<std::string>{"None", "Color", "Length", "Color and Length"};
    EXPECT_EQ(items, expect);
  }
  EXPECT_EQ(TagWord(op->inputs[6].get(), kTagCheckBoxGroup), 1u);
  for (int c = 7; c < 10; ++c) {
    EXPECT_EQ(TagString(op->inputs[c].get(), kTagGroupLabel), "Ray Color");
    EXPECT_EQ(TagWord(op->inputs[c].get(), kTagColorComponent), static_cast<uint32_t>(c - 7));
  }
}

TEST(LightBurst, RendersThroughTheHost) {
  auto op = testkit::NewOperator("light_burst");
  testkit::SetControl(op.get(), "Ray Length", 0.6);
  testkit::SetControl(op.get(), "Center Offset", 0.3, 0.6);
  testkit::SetControl(op.get(), "Burst Type", 1);  // Source Fade
  testkit::SetControl(op.get(), "Halo", 1);
  testkit::SetControl(op.get(), "Red", 0.5);
  const int w = 33, h = 21;
  std::vector<ARGB> src = Picture(w, h, 21);
  auto img = testkit::MakeImage(w, h, [&](int x, int y) { return src[static_cast<size_t>(y) * w + x]; });
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(out);
  LightBurstParams P = Defaults();
  P.length = 0.6f;
  P.centreX = 0.3f;
  P.centreY = 0.6f;
  P.burstType = 2;
  P.halo = 1;
  P.red = 127;
  ImageView in = MakeImageView(src.data(), w * 4, w, h, 1);
  testkit::Pixels expect(w, h);
  ImageView ve = expect.view();
  ASSERT_EQ(PlainLightBurst(P, 2, &in, &ve, [] { return false; }), 1);
  int lit = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ASSERT_EQ(out->Row(y)[x], expect.at(x, y)) << x << "," << y;
      lit += expect.at(x, y) != 0;
    }
  EXPECT_GT(lit, w * h / 4);
}

TEST(LightBurst, HostStatusWordStopsALargeRender) {
  // Rays the full way to the centre of a 3000 x 2000 picture: billions of samples, many
  // seconds of work. The status word set from another thread 30 ms in stops it at the next
  // pixel; the render reports that it did not finish, so the frame hands the host a
  // cleared picture rather than a part-drawn one.
  auto op = testkit::NewOperator("light_burst");
  testkit::SetControl(op.get(), "Ray Length", 1.0);
  const int w = 3000, h = 2000;
  auto img = testkit::MakeImage(w, h, [](int x, int y) { return 0xFF000000u | static_cast<ARGB>((x * 7 + y * 3) & 0xFFFF); });
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    op->SetStatus(1);
  });
  started = true;
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  canceller.join();
  ASSERT_TRUE(out);  // the image still goes to the host
  bool blank = true;
  for (int y = 0; y < h && blank; ++y)
    for (int x = 0; x < w; ++x) blank = blank && out->Row(y)[x] == 0;
  EXPECT_TRUE(blank);
  // Cleared, the status lets a whole render through again: every pixel of an opaque
  // picture carries light.
  op->SetStatus(0);
  auto small = testkit::MakeImage(40, 30, [](int x, int y) { return 0xFF000000u | static_cast<ARGB>(x * 5 + y); });
  auto whole = vornhost::Render(op.get(), 0, true, small.get());
  ASSERT_TRUE(whole);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_NE(Alpha(whole->Row(y)[x]), 0) << x << "," << y;
}

// ---------------------------------------------------------------------------------------
// From end to end through vorn.

TEST(LightBurst, RendersThroughVorn) {
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("light_burst_vorn");
  const int w = 30, h = 20;
  std::vector<ARGB> src = Picture(w, h, 31);
  testkit::WritePng(dir + "/in.png", *testkit::MakeImage(w, h, [&](int x, int y) { return src[static_cast<size_t>(y) * w + x]; }));
  auto in = testkit::ReadPng(dir + "/in.png");  // what vorn reads
  auto r = testkit::RunVorn("render light_burst -q -i " + dir + "/in.png -o " + dir +
                            "/out.png --set \"Ray Length=0.7\" --set \"Burst Type=Color\" --set \"Center Offset=0.25,0.4\""
                            " --set \"Ray Color=0.2,1,0.6\" --set \"Ray Strength=1.5\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  ASSERT_EQ(out->width, w);
  std::vector<ARGB> read(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) read[static_cast<size_t>(y) * w + x] = in->Row(y)[x];
  LightBurstParams P = Defaults();
  P.strength = 1.5f;
  P.length = 0.7f;
  P.centreX = 0.25f;
  P.centreY = 0.4f;
  P.burstType = 3;
  P.red = 51, P.green = 255, P.blue = 153;
  ImageView vi = MakeImageView(read.data(), w * 4, w, h, 1);
  testkit::Pixels expect(w, h);
  ImageView ve = expect.view();
  ASSERT_EQ(PlainLightBurst(P, 2, &vi, &ve, [] { return false; }), 1);
  int lit = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const ARGB e = expect.at(x, y), got = out->Row(y)[x];
      lit += e != 0;
      // A transparent pixel's colour does not survive an image file.
      if (Alpha(e) == 0) {
        ASSERT_EQ(Alpha(got), 0) << x << "," << y;
      } else {
        ASSERT_EQ(got, e) << x << "," << y;
      }
    }
  EXPECT_GT(lit, w * h / 2);
}
