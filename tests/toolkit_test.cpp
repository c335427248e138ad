// The math, pixel and memory toolkits against the values their arithmetic gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"
#include "testkit.h"

using testkit::Pixels;

TEST(MathToolkit, TrigValues) {
  const double pi = 3.14159265358979;
  EXPECT_EQ(FastCos(0), 1.0);
  EXPECT_NEAR(FastCos(pi / 2), 0.0, 1e-6);
  EXPECT_NEAR(FastCos(pi), -1.0, 1e-6);
  EXPECT_NEAR(FastCos(-pi), -1.0, 1e-6);
  EXPECT_EQ(FastSin(0), 0.0);
  EXPECT_NEAR(FastSin(pi / 2), 1.0, 1e-6);
  EXPECT_NEAR(FastCos(pi / 4), 0.6875, 1e-6);
  // Error bound over a few periods.
  for (double x = -20; x < 20; x += 0.01) {
    EXPECT_NEAR(FastCos(x), std::cos(x), 0.025) << x;
    EXPECT_NEAR(FastSin(x), std::sin(x), 0.025) << x;
  }
}

TEST(MathToolkit, TrigParityInFloatingPointMatchesIntegerParity) {
  // For every angle whose half-period count fits 32 bits, floating-point parity is integer parity.
  for (double u : {-2147483647.3, -1e9 - 0.25, -3.5, -0.75, 0.1, 1.6, 12345.25, 2147483646.75}) {
    const double x = u / static_cast<double>(0.31830987f);
    const double uu = x * static_cast<double>(0.31830987f);
    const int64_t n = static_cast<int64_t>(std::floor(uu));
    const double t = uu - static_cast<double>(n);
    const double p = 1.0 - t * t * (6.0 - 4.0 * t);
    EXPECT_EQ(FastCos(x), (n % 2 == 0) ? p : -p) << u;
  }
  EXPECT_EQ(FastCos(std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(FastSin(std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isfinite(FastCos(1e300)));
}

TEST(MathToolkit, FastSqrt) {
  EXPECT_EQ(FastSqrt(0), 0.0);
  EXPECT_EQ(FastSqrt(1e-20f), 0.0);
  EXPECT_EQ(FastSqrt(-4), 0.0);
  EXPECT_NEAR(FastSqrt(4) / 2.0, 1.0, 1e-7);
  EXPECT_NEAR(FastSqrt(2.0e6f), std::sqrt(2.0e6), 1e-3);
  EXPECT_EQ(FastSqrt(std::numeric_limits<float>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(MathToolkit, EulerRotation) {
  Matrix3 m;
  EulerRotation(&m, 0, 0, 0, 0);
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.m[i], id[i]) << i;
  EulerRotation(&m, 90, 0, 0, 0);
  EXPECT_NEAR(m.m[4], 0, 1e-6);
  EXPECT_NEAR(m.m[8], 0, 1e-6);
  EXPECT_NEAR(m.m[5], 1, 1e-6);
  EXPECT_NEAR(m.m[7], -1, 1e-6);
  // Radians and degrees agree.
  Matrix3 r;
  EulerRotation(&r, static_cast<float>(90 * static_cast<double>(0.017453292f)), 0, 0, 1);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.m[i], m.m[i], 1e-6);
  // Row vector times matrix.
  Vector3 v{1, 2, 3}, out;
  RotateVector(&out, &v, &m);
  EXPECT_NEAR(out.x, 1, 1e-6);
  EXPECT_NEAR(out.y, -3, 1e-5);
  EXPECT_NEAR(out.z, 2, 1e-5);
}

TEST(MathToolkit, FrameRandomWorkedStep) {
  FrameRandomSeed(14612);
  EXPECT_EQ(FrameRandomStep(), 0xC650EC7Eu);
  const FrameRandomState s = FrameRandomGet();
  EXPECT_EQ(s.c, 2u);
  EXPECT_EQ(s.a, 0xC650EC7Fu);
  FrameRandomSeed(14612);
  EXPECT_EQ(FrameRandomSigned(), -14768);
}

TEST(MathToolkit, FrameRandomStateIsPerThread) {
  FrameRandomSeed(99);
  FrameRandomStep();
  const FrameRandomState mine = FrameRandomGet();
  FrameRandomState other{};
  std::thread([&] { other = FrameRandomGet(); }).join();
  EXPECT_EQ(other.v, 0u);
  EXPECT_EQ(other.c, 1u);
  EXPECT_EQ(other.a, 1u);
  EXPECT_EQ(FrameRandomGet().v, mine.v);
}

// The thread limits the frame helpers are run under: one (the plain loops), a few, every core.
std::vector<std::optional<size_t>> ThreadLimits() { return {1, 3, std::nullopt}; }

TEST(FrameThreads, BandsCoverEveryRowOnce) {
  for (auto limit : ThreadLimits()) {
    std::optional<tbb::global_control> c;
    if (limit) c.emplace(tbb::global_control::max_allowed_parallelism, *limit);
    for (const auto& range : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {5, 2}, {0, 1}, {3, 4}, {0, 1000}, {-5, 77}}) {
      const int32_t begin = range.first, end = range.second;
      std::vector<std::atomic<int>> seen(end > begin ? static_cast<size_t>(end - begin) : 0);
      ForEachBand(begin, end, [&](int32_t y0, int32_t y1) {
        EXPECT_LT(y0, y1);
        for (int32_t y = y0; y < y1; ++y) {
          ASSERT_TRUE(y >= begin && y < end) << y;
          ++seen[static_cast<size_t>(y - begin)];
        }
      });
      for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << begin + static_cast<int32_t>(i);
    }
  }
}

TEST(FrameThreads, RowsDrawingRandomNumbersSeeThePlainSequence) {
  const int32_t rows = 300;
  // Long rows too, for the skip's jumps.
  auto draws = [](int32_t y) { return static_cast<uint64_t>(y == 150 ? 4000 : y == 201 ? 5763 : y % 7 == 3 ? 0 : (y * 13) % 5); };
  // The plain loop, from a state part way along the sequence.
  FrameRandomSeed(77);
  FrameRandomStep();
  const FrameRandomState from = FrameRandomGet();
  std::vector<std::vector<uint32_t>> plain(rows);
  for (int32_t y = 0; y < rows; ++y)
    for (uint64_t k = 0; k < draws(y); ++k) plain[static_cast<size_t>(y)].push_back(FrameRandomStep());
  const FrameRandomState end = FrameRandomGet();
  EXPECT_EQ(FrameRandomAdvance(from, 0).v, from.v);
  for (auto limit : ThreadLimits()) {
    std::optional<tbb::global_control> c;
    if (limit) c.emplace(tbb::global_control::max_allowed_parallelism, *limit);
    std::vector<std::vector<uint32_t>> got(rows);
    FrameRandomSet(from);
    ASSERT_TRUE(ForEachRowDrawing(0, rows, draws, [&](int32_t y) {
      for (uint64_t k = 0; k < draws(y); ++k) got[static_cast<size_t>(y)].push_back(FrameRandomStep());
    }));
    EXPECT_EQ(got, plain);
    const FrameRandomState after = FrameRandomGet();
    EXPECT_TRUE(after.v == end.v && after.c == end.c && after.a == end.a);
    // A row that draws fewer than it said still leaves the counted state.
    FrameRandomSet(from);
    ASSERT_TRUE(ForEachRowDrawing(0, rows, draws, [&](int32_t y) {
      for (uint64_t k = 0; k < (y == 150 ? 7 : draws(y)); ++k) FrameRandomStep();
    }));
    const FrameRandomState stopped = FrameRandomGet();
    EXPECT_TRUE(stopped.v == end.v && stopped.c == end.c && stopped.a == end.a);
  }
}

TEST(MathToolkit, SkipDrawsTheNumbersOfTheSteppedGenerator) {
  // States anywhere in the 96 bits, counts about the jump sizes and long ones: the skipped
  // state gives v and c exactly, a in the bits that choose numbers, and the next draws.
  uint32_t k = 2024;
  auto next = [&k] { return k = k * 1664525u + 1013904223u; };
  for (uint64_t steps : {0, 1, 15, 16, 17, 255, 256, 257, 4111, 5760, 100003}) {
    for (int n = 0; n < 20; ++n) {
      const FrameRandomState s{next(), next(), next()};
      const FrameRandomState want = FrameRandomAdvance(s, steps), got = FrameRandomSkip(s, steps);
      ASSERT_EQ(got.v, want.v) << steps;
      ASSERT_EQ(got.c, want.c) << steps;
      ASSERT_EQ(got.a & 31, want.a & 31) << steps;
      FrameRandomSet(want);
      std::vector<uint32_t> plain(40);
      for (auto& x : plain) x = FrameRandomStep();
      FrameRandomSet(got);
      for (uint32_t x : plain) ASSERT_EQ(FrameRandomStep(), x) << steps;
    }
  }
}

TEST(FrameThreads, OrderedBandsApplyShapesInTheOrderAdded) {
  // Each shape multiplies and adds over its rows: the result depends on the order, and more
  // shapes than one batch holds make the bands draw in several rounds.
  struct Shape {
    int32_t top, bottom;
    uint32_t mul, add;
  };
  const int32_t rows = 203;
  std::vector<Shape> shapes;
  uint32_t k = 12345;
  auto next = [&k] { return k = k * 1664525u + 1013904223u; };
  for (int n = 0; n < 70000; ++n) {
    const int32_t top = static_cast<int32_t>(next() % 260) - 30;
    shapes.push_back({top, top + static_cast<int32_t>(next() % 40), next() | 1u, next()});
  }
  std::vector<uint32_t> plain(rows, 7);
  for (const Shape& s : shapes)
    for (int32_t y = std::max(s.top, 0); y < std::min(s.bottom, rows); ++y) plain[static_cast<size_t>(y)] = plain[static_cast<size_t>(y)] * s.mul + s.add;
  for (auto limit : ThreadLimits()) {
    std::optional<tbb::global_control> c;
    if (limit) c.emplace(tbb::global_control::max_allowed_parallelism, *limit);
    std::vector<uint32_t> got(rows, 7);
    auto draw = [&](const Shape& s, int32_t top, int32_t bottom) {
      for (int32_t y = std::max(s.top, top); y < std::min(s.bottom, bottom); ++y) got[static_cast<size_t>(y)] = got[static_cast<size_t>(y)] * s.mul + s.add;
    };
    OrderedBands<Shape, decltype(draw)> bands(rows, draw);
    for (const Shape& s : shapes) bands.Add(s, s.top, s.bottom);
    bands.Flush();
    EXPECT_EQ(got, plain);
  }
}

// A caller checks for a stop between shapes: shapes that each cover the whole picture are
// drawn after a bounded number of them, not held back for a whole batch.
TEST(FrameThreads, OrderedBandsDrawLargeShapesBeforeTheBatchIsFull) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, 4);
  const int32_t rows = 64;
  std::atomic<int> drawn{0};
  auto draw = [&](int, int32_t, int32_t) { drawn.fetch_add(1, std::memory_order_relaxed); };
  OrderedBands<int, decltype(draw)> bands(rows, draw);
  int added = 0;
  while (drawn.load() == 0 && added < 1000) bands.Add(added++, 0, rows);
  EXPECT_GT(drawn.load(), 0) << "1000 whole-picture shapes added and none drawn yet";
  EXPECT_LE(added, 64);
  bands.Flush();
}

TEST(MathToolkit, CheckedConversions) {
  struct Case {
    double in;
    int32_t trunc, floor;
  } cases[] = {
      {0.9, 0, 0}, {-0.9, 0, -1}, {3e9, INT32_MAX, INT32_MAX}, {-3e9, INT32_MIN, INT32_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0}, {std::numeric_limits<double>::infinity(), INT32_MAX, INT32_MAX},
      {-std::numeric_limits<double>::infinity(), INT32_MIN, INT32_MIN}, {-7.5, -7, -8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncToInt(c.in), c.trunc) << c.in;
    EXPECT_EQ(FloorToInt(c.in), c.floor) << c.in;
  }
}

TEST(RuntimeMemory, Blocks) {
  void* p = RuntimeAlloc(1000, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(RuntimeSize(p), 1000u);
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(b[i], 0);
  RuntimeFree(p);
  RuntimeFree(nullptr);
  EXPECT_EQ(RuntimeSize(nullptr), 0u);
  // A piece array for a 16384 x 16384 picture: the size needs 64 bits, and an overflowing
  // product must fail rather than wrap.
  EXPECT_EQ(RuntimeAllocArray(SIZE_MAX / 8, 16, 0), nullptr);
  EXPECT_EQ(RuntimeAlloc(SIZE_MAX - 4, 0), nullptr);
}

TEST(RuntimeMemory, ScratchBufferGrowsOnlyWhenTooSmall) {
  ScratchBuffer<float> s;
  EXPECT_EQ(s.data(), nullptr);
  ASSERT_TRUE(s.Reserve(0));  // an empty output still gets a block
  EXPECT_NE(s.data(), nullptr);
  EXPECT_EQ(s.capacity(), 0u);
  ASSERT_TRUE(s.Reserve(48, true));
  EXPECT_EQ(s.capacity(), 48u);
  EXPECT_GE(RuntimeSize(s.data()), 48 * sizeof(float));
  for (size_t i = 0; i < 48; ++i) ASSERT_EQ(s[i], 0.0f);
  s[3] = 7;
  const float* held = s.data();
  ASSERT_TRUE(s.Reserve(20, true));  // large enough: the same block, its contents kept
  EXPECT_EQ(s.data(), held);
  EXPECT_EQ(s[3], 7.0f);
  EXPECT_EQ(s.capacity(), 48u);
  // A size that cannot be held: false, and nothing left behind.
  EXPECT_FALSE(s.Reserve(SIZE_MAX / 2));
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.capacity(), 0u);
  ASSERT_TRUE(s.Reserve(5));
  s.Release();
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.capacity(), 0u);
}

// ---------------------------------------------------------------------------------------

TEST(PixelToolkit, SelectSampler) {
  EXPECT_EQ(SelectSampler(1, 1), &SampleNearestTransparent);
  EXPECT_EQ(SelectSampler(1, 0), &SampleNearestClamp);
  EXPECT_EQ(SelectSampler(0, 1), &SampleBilinearTransparent);
  EXPECT_EQ(SelectSampler(0, 0), &SampleBilinearClamp);
}

TEST(PixelToolkit, NearestSamplers) {
  Pixels p(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) p.at(x, y) = PackARGB(200, 10 * x, 10 * y, 7);
  ImageView v = p.view();
  EXPECT_EQ(SampleNearestClamp(&v, -3, 2), p.at(2, 0) & 0x00FFFFFF);
  EXPECT_EQ(SampleNearestTransparent(&v, -3, 2), 0u);
  EXPECT_EQ(SampleNearestClamp(&v, -0.5f, 1.9f), p.at(1, 0));  // -0.5 truncates to 0: inside
  EXPECT_EQ(SampleNearestClamp(&v, 2.7f, 3.2f), p.at(3, 2));
  EXPECT_EQ(SampleNearestClamp(&v, 1, 9), p.at(3, 1) & 0x00FFFFFF);
}

TEST(PixelToolkit, BilinearSamplers) {
  Pixels p(2, 2);
  p.at(0, 0) = 0xFF000000;
  p.at(1, 0) = 0xFFFF0000;
  p.at(0, 1) = 0xFF00FF00;
  p.at(1, 1) = 0x800000FF;
  ImageView v = p.view();
  // On a pixel centre the pixel itself.
  EXPECT_EQ(SampleBilinearClamp(&v, 0, 1), p.at(1, 0));
  EXPECT_EQ(SampleBilinearTransparent(&v, 1, 0), p.at(0, 1));
  // Half-way across the top row: red 0 + floor(255 * 128 / 256) = 127.
  EXPECT_EQ(SampleBilinearClamp(&v, 0, 0.5f), 0xFF7F0000u);
  // Row maxY + 0.5 against transparent black halves the alpha (lower whole number).
  const ARGB below = SampleBilinearTransparent(&v, 1.5f, 0);
  EXPECT_EQ(below >> 24, 127u);
  // Centre of all four: per channel top, bottom, then vertical.
  const ARGB mid = SampleBilinearClamp(&v, 0.5f, 0.5f);
  const int topA = 255, botA = 255 + ((0x80 - 255) * 128 >> 8);
  EXPECT_EQ(static_cast<int>(mid >> 24), topA + ((botA - topA) * 128 >> 8));
  // Clamped neighbours keep their colour with alpha 0.
  EXPECT_EQ(SampleBilinearClamp(&v, -1, 0), p.at(0, 0) & 0x00FFFFFF);
}

TEST(PixelToolkit, SamplersOnBadInput) {
  ImageView empty;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (Sampler s : {&SampleNearestClamp, &SampleNearestTransparent, &SampleBilinearClamp, &SampleBilinearTransparent}) {
    EXPECT_EQ(s(&empty, 0, 0), 0u);
    EXPECT_EQ(s(nullptr, 0, 0), 0u);
  }
  Pixels p(3, 3, 0xFF112233);
  p.at(2, 2) = 0xFF445566;
  ImageView v = p.view();
  for (Sampler s : {&SampleNearestClamp, &SampleNearestTransparent, &SampleBilinearClamp, &SampleBilinearTransparent})
    EXPECT_EQ(s(&v, nan, 1), 0u);
  // Far outside samples like just outside: the clamped edge colour, transparent.
  EXPECT_EQ(SampleNearestClamp(&v, inf, inf), 0x00445566u);
  EXPECT_EQ(SampleBilinearClamp(&v, 3e9f, 3e9f), 0x00445566u);
  EXPECT_EQ(SampleBilinearClamp(&v, 1e30f, 1.0f), SampleBilinearClamp(&v, 4.0f, 1.0f));
  EXPECT_EQ(SampleNearestTransparent(&v, -inf, 0), 0u);
}

TEST(PixelToolkit, FillCopyRowAddress) {
  Pixels a(3, 2), b(2, 3, 0x01010101);
  ImageView va = a.view(), vb = b.view();
  const unsigned char colour[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(FillView(&va, colour), 0x44332211u);
  EXPECT_EQ(a.at(2, 1), 0x44332211u);
  EXPECT_EQ(FillView(&va, nullptr), 0u);
  a.at(0, 0) = 5;
  a.at(1, 1) = 6;
  a.at(2, 1) = 7;
  CopyView(&va, &vb);
  EXPECT_EQ(b.at(0, 0), 5u);
  EXPECT_EQ(b.at(1, 1), 6u);
  EXPECT_EQ(b.at(0, 2), 0x01010101u);  // outside the common rows
  EXPECT_EQ(RowAddress(&va, 1), &a.at(0, 1));
  // Bottom-up view: row 0 is the last row in memory.
  ImageView up = MakeImageView(a.data.data(), 12, 3, 2, 0);
  EXPECT_EQ(RowAddress(&up, 0), &a.at(0, 1));
}

TEST(PixelToolkit, LerpDarkenLightenShade) {
  EXPECT_EQ(LerpARGB(0x80000000, 0x00FF0000, 128), 0x807F0000u);
  EXPECT_EQ(LerpARGB(0x80102030, 0x00FFFFFF, 0), 0x80102030u);
  EXPECT_EQ(LerpARGB(0x80102030, 0x11AABBCC, 255), 0x80AABBCCu);
  const ARGB p = 0x7F804020;
  EXPECT_EQ(Darken(p, 1), p);
  EXPECT_EQ(Darken(p, 256), 0x7F000000u);
  EXPECT_EQ(Darken(p, 128), 0x7F402010u);
  EXPECT_EQ(Lighten(p, 256), 0x7FFFFFFFu);
  EXPECT_EQ(Lighten(p, 255), 0x7FFEFEFEu);
  EXPECT_EQ(Lighten(p, 128), PackARGB(0x7F, (0x80 * 128 >> 8) + 127, (0x40 * 128 >> 8) + 127, (0x20 * 128 >> 8) + 127));
  EXPECT_EQ(Shade(p, 300), 0x7FFFFFFFu);
  EXPECT_EQ(Shade(p, -300), 0x7F000000u);
  EXPECT_EQ(Shade(p, -1), p);
  EXPECT_EQ(Shade(p, INT32_MIN), 0x7F000000u);
  EXPECT_EQ(Shade(p, 128), Lighten(p, 128));
}

TEST(PixelToolkit, AlphaOverSteps) {
  EXPECT_EQ(AlphaOver(0x00FFFFFF, 0x00123456), 0u);
  // Opaque over opaque: w = 255, so a channel where src exceeds dst comes out src - 1.
  EXPECT_EQ(AlphaOver(0xFFC80000, 0xFF0000C8), 0xFFC70000u);
  EXPECT_EQ(AlphaOver(0xFFC80000, 0x000000C8) >> 24, 255u);
  // Alpha 0 over alpha 128 keeps dst colour, alpha 255 - floor(255 * 127 / 256) = 129.
  EXPECT_EQ(AlphaOver(0x00FFFFFF, 0x80102030), 0x81102030u);
  // sa 128 over da 64: D = 128 + floor(128 * 64 / 256) = 160, w = floor(floor(65536/160) * 128 / 256) = 204.
  const ARGB r = AlphaOver(0x80FF0000, 0x40000000);
  EXPECT_EQ(r >> 24, static_cast<ARGB>(255 - ((127 * 191) >> 8)));
  EXPECT_EQ((r >> 16) & 0xFF, static_cast<ARGB>((255 * 204) >> 8));
  // Every pair of alphas against the weight by division, channels at both ends and between.
  for (int32_t sa = 0; sa < 256; ++sa)
    for (int32_t da = 0; da < 256; ++da) {
      int32_t w = sa, alpha = 255;
      if (da != 255) {
        alpha = 255 - (((255 - sa) * (255 - da)) >> 8);
        const int32_t d = sa + (((256 - sa) * da) >> 8);
        w = d == 0 ? 0 : ((65536 / d) * sa) >> 8;
      }
      for (ARGB cs : {0x00FF00u, 0x10E07Fu}) {
        const ARGB cd = 0xFFFFFFu - cs;
        ARGB want = (sa == 0 && da == 0) ? 0 : static_cast<ARGB>(alpha) << 24;
        for (int s = 0; s < 24 && want; s += 8) {
          const int32_t a = static_cast<int32_t>((cs >> s) & 0xFF), b = static_cast<int32_t>((cd >> s) & 0xFF);
          want |= static_cast<ARGB>(b + (((a - b) * w) >> 8)) << s;
        }
        ASSERT_EQ(AlphaOver(cs | static_cast<ARGB>(sa) << 24, cd | static_cast<ARGB>(da) << 24), want) << sa << " " << da;
      }
    }
}
