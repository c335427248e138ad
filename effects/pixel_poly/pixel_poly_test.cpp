// Pixel Poly on tiny grids worked out by hand, its failure paths, the accumulated mode,
// bands of rows against the plain drawing and the plug-in through the host and vorn.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <utility>
#include <stdlib.h>

#include "math_toolkit.h"
#include "pixel_poly.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"
#include "testkit.h"
#include "vorn_tags.h"

using namespace pixel_poly;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ARGB Noise(int x, int y, uint32_t seed) {
  uint32_t v = seed ^ (static_cast<uint32_t>(x) * 0x9E3779B1u) ^ (static_cast<uint32_t>(y) * 0x85EBCA77u);
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  v ^= v >> 12;
  return v;
}

testkit::Pixels OpaqueNoise(int w, int h, uint32_t seed = 7) {
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = Noise(x, y, seed) | 0xFF000000u;
  return p;
}

PixelPolyParams Defaults() {
  PixelPolyEffect e;
  return e.params;
}

struct Shot {
  std::vector<ARGB> pixels;
  int32_t result;
};

// One render of `e` over `in` into an output that starts as garbage.
Shot RenderWith(PixelPolyEffect& e, testkit::Pixels& in, int quality, int32_t frame = 0) {
  testkit::Pixels out(in.width, in.height, 0x12345678);
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  info.frame = frame;
  info.time = static_cast<float>(frame);
  e.quality = quality;
  const int32_t r = e.SetupAndRender(&info, nullptr);
  return {out.data, r};
}

Shot RenderOnce(const PixelPolyParams& p, testkit::Pixels& in, int quality, int32_t frame = 0) {
  PixelPolyEffect e;
  e.params = p;
  Shot s = RenderWith(e, in, quality, frame);
  e.EndRender();
  return s;
}

PolyPiece At(float x, float y, float z, int32_t column = 0, int32_t row = 0) {
  PolyPiece p{};
  p.x = x;
  p.y = y;
  p.z = z;
  p.column = column;
  p.row = row;
  return p;
}

bool AllZero(const std::vector<ARGB>& v) {
  for (ARGB p : v)
    if (p) return false;
  return true;
}

// The grid pieces of one render's setup, without drawing.
std::vector<PolyPiece> Pieces(const PixelPolyParams& p, testkit::Pixels& in, size_t limit = 0) {
  PolyGrid g = MakePolyGrid(p, in.width, in.height);
  SetPolyMotion(&g, p, p.scatter, p.gravity, p.rotation * 360.0);
  if (!limit) limit = static_cast<size_t>(PieceEstimate(g));
  std::vector<PolyPiece> out(limit);
  ImageView vi = in.view();
  FrameRandomSeed(1024);
  out.resize(BuildPieces(g, vi, out.data(), limit));
  return out;
}

}  // namespace

TEST(PixelPoly, GridPiecesAtRest) {
  // 4 by 4, density 0: c = 2. "3D Poly" cells are half as wide (sx = 2, sy = 4): rows
  // y = 0, 4, 8 (up to H + 3c = 10), columns x = 0 .. 8 (up to W + c + sx = 8); the
  // estimate is trunc(3 * 16 / (1 * 2 * 4) + 12) = 18.
  auto in = OpaqueNoise(4, 4);
  PixelPolyParams p = Defaults();
  p.density = 0;
  p.objectType = 14;
  const PolyGrid g = MakePolyGrid(p, 4, 4);
  EXPECT_EQ(g.c, 2.0);
  EXPECT_EQ(g.sx, 2.0);
  EXPECT_EQ(g.sy, 4.0);
  EXPECT_EQ(PieceEstimate(g), 18);
  const auto pieces = Pieces(p, in);
  ASSERT_EQ(pieces.size(), 15u);  // edge pixels are opaque, so cells past the edges stay
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int col = static_cast<int>(i % 5) * 2, row = static_cast<int>(i / 5) * 4;
    EXPECT_EQ(pieces[i].x, col - 2.0f) << i;  // no scatter: the grid point about the centre
    EXPECT_EQ(pieces[i].y, row - 2.0f) << i;
    EXPECT_EQ(pieces[i].z, 0.0f) << i;
    EXPECT_EQ(pieces[i].column, col) << i;
    EXPECT_EQ(pieces[i].row, row) << i;
    EXPECT_EQ(pieces[i].parity, (col / 2 + row / 4) & 1) << i;  // trunc(x / c + y / 2c)
  }

  // Full coverage (the textured types) asks for a visible pixel in the cell's box
  // [x - c, x + c) by [y - c, y + c): only x = 0, 2, 4 and y = 0, 4 reach the picture.
  p.objectType = 15;
  EXPECT_EQ(Pieces(p, in).size(), 6u);

  // Without coverage the grid point's sample decides, past the edges the edge pixel: a
  // transparent last column drops x = 4, 6 and 8 in every row; a transparent pixel under
  // the grid point (2, 0) drops that cell.
  p.objectType = 14;
  for (int y = 0; y < 4; ++y) in.at(3, y) = 0x00FFFFFF;
  in.at(1, 1) = 0;  // no grid point's sample: bilinear at whole positions is the pixel
  EXPECT_EQ(Pieces(p, in).size(), 6u);
  in.at(2, 0) = 0x00FFFFFF;
  EXPECT_EQ(Pieces(p, in).size(), 5u);
}

TEST(PixelPoly, SevenDrawsPerCellAndTheMotion) {
  auto in = OpaqueNoise(24, 18);
  PixelPolyParams p = Defaults();
  p.objectType = 16;
  p.rotation = 1;  // R = 360 / 32768 degrees per unit
  // Cell i takes draws 7i .. 7i + 6 after the seed; its angles are draws 3, 4 and 5.
  auto pieces = Pieces(p, in);
  ASSERT_GT(pieces.size(), 3u);
  FrameRandomSeed(1024);
  for (size_t i = 0; i < 3; ++i) {
    int32_t d[7];
    for (int32_t& v : d) v = FrameRandomSigned();
    const double R = 360.0 / 32768;
    EXPECT_EQ(pieces[i].ax, static_cast<float>(R * d[3])) << i;
    EXPECT_EQ(pieces[i].ay, static_cast<float>(R * d[4])) << i;
    EXPECT_EQ(pieces[i].az, static_cast<float>(R * d[5])) << i;
  }

  // Without randomness every piece moves Sp * (speedRandomness * U + Q) in 3D, radially in
  // the picture plane from the centre; with speed randomness 0 that is Sp * 1.001 for all.
  p.rotation = 0;
  p.scatter = 0.8f;
  p.centerX = 0.25f;
  const PolyGrid g = MakePolyGrid(p, 24, 18);
  const double hd = 15, Sp = 0.5 * hd * 0.8f * 0.5;
  EXPECT_EQ(g.hd, hd);
  pieces = Pieces(p, in);
  const auto rest = [&] {
    PixelPolyParams q = p;
    q.scatter = 0;
    return Pieces(q, in);
  }();
  ASSERT_EQ(pieces.size(), rest.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const double dx = pieces[i].x - rest[i].x, dy = pieces[i].y - rest[i].y, dz = pieces[i].z;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), Sp * 1.001, 1e-4) << i;
    const double gx = rest[i].column - 0.25 * 24, gy = rest[i].row - 0.5 * 18;
    EXPECT_NEAR(dx * gy - dy * gx, 0, 1e-3) << i;  // along the ray from the centre
    EXPECT_GE(dx * gx + dy * gy, -1e-6) << i;       // and outward
  }
  // Gravity alone shifts every piece down by hd * gravity.
  p.scatter = 0;
  p.gravity = 0.5f;
  pieces = Pieces(p, in);
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].y, static_cast<float>(rest[i].y + hd * 0.5)) << i;
}

TEST(PixelPoly, TexturedSquaresAtRestRebuildThePicture) {
  // 6 by 8: hd = 5, density 0 gives c = 2 and squares of half-size 2 on a 4-pixel grid
  // that tile the picture; each shows its own source square one to one. Over the cleared
  // output an opaque pixel lands as AlphaOver with w = 255: floor(v * 255 / 256).
  auto in = OpaqueNoise(6, 8);
  PixelPolyParams p = Defaults();
  p.density = 0;
  p.objectType = 17;
  std::vector<ARGB> want(in.data.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const ARGB s = in.data[i];
    want[i] = PackARGB(255, Red(s) * 255 / 256, Green(s) * 255 / 256, Blue(s) * 255 / 256);
  }
  for (int quality : {2, 0}) {
    const Shot s = RenderOnce(p, in, quality);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.pixels, want) << quality;
  }
  // A depth offset of 0, below 0 or not a number counts as 1.
  for (float d : {0.0f, -3.0f, kNaN}) {
    p.depthOffset = d;
    EXPECT_EQ(RenderOnce(p, in, 2).pixels, want) << d;
  }
  // 0.5 doubles the picture about its centre.
  p.depthOffset = 0.5f;
  EXPECT_NE(RenderOnce(p, in, 2).pixels, want);
}

TEST(PixelPoly, ClearedOutputsAndTypesWithoutARoutine) {
  auto in = OpaqueNoise(12, 10);
  PixelPolyParams p = Defaults();
  p.scatter = 0.3f;
  // Every type draws something here; those outside 1..17 draw nothing.
  for (int32_t t = 1; t <= 17; ++t) {
    p.objectType = t;
    const Shot s = RenderOnce(p, in, 2);
    EXPECT_EQ(s.result, 1) << t;
    EXPECT_FALSE(AllZero(s.pixels)) << t;
  }
  for (int32_t t : {0, -1, 18, 1000, INT32_MAX, INT32_MIN}) {
    p.objectType = t;
    const Shot s = RenderOnce(p, in, 2);
    EXPECT_EQ(s.result, 1) << t;
    EXPECT_TRUE(AllZero(s.pixels)) << t;
  }
  // A transparent input keeps no cell.
  testkit::Pixels clear(12, 10, 0x00FFFFFF);
  p.objectType = 14;
  const Shot s = RenderOnce(p, clear, 2);
  EXPECT_EQ(s.result, 1);
  EXPECT_TRUE(AllZero(s.pixels));
  // Missing views: 0, nothing written.
  PixelPolyEffect e;
  testkit::Pixels out(3, 3, 0x77777777);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  EXPECT_EQ(out.data[4], 0x77777777u);
}

TEST(PixelPoly, PiecesWithoutAFinitePositionAreNeverDrawn) {
  // One pixel wide: W / 2 is 0 and every piece's position is NaN; with the sort on they
  // are dropped before it. So are pieces flung to infinity by a huge scatter.
  struct Case {
    int w, h;
    float scatter, gravity;
  } cases[] = {{1, 9, 0, 0}, {1, 9, 0.7f, 0.2f}, {9, 7, kInf, 0}, {9, 7, kNaN, 0}, {9, 7, 0, kNaN},
               {9, 7, 3e38f, 0}, {9, 7, -kInf, 0}};
  for (const Case& c : cases)
    for (int32_t type : {14, 15, 1, 6}) {
      auto in = OpaqueNoise(c.w, c.h);
      PixelPolyParams p = Defaults();
      p.scatter = c.scatter;
      p.gravity = c.gravity;
      p.directionRandomness = 0.5f;
      p.zSort = 1;
      p.objectType = type;
      const Shot s = RenderOnce(p, in, 2);
      EXPECT_EQ(s.result, 1) << c.w << " " << c.scatter;
      EXPECT_TRUE(AllZero(s.pixels)) << c.w << " " << c.scatter << " type " << type;
    }
  PolyPiece list[4] = {At(1, 2, 3), At(kNaN, 0, 0), At(0, kInf, 0), At(4, 5, 6)};
  ASSERT_EQ(DropUnplacedPieces(list, 4), 2u);
  EXPECT_EQ(list[0].x, 1.0f);
  EXPECT_EQ(list[1].x, 4.0f);

  // A piece at the eye (hd + z = 0) or behind it is not drawn; just in front of it it is.
  auto in = OpaqueNoise(6, 8);  // hd = 5
  testkit::Pixels out(6, 8);
  ImageView vi = in.view(), vo = out.view();
  PixelPolyParams p = Defaults();
  p.objectType = 16;
  const PolyGrid g = MakePolyGrid(p, 6, 8);
  for (float z : {-5.0f, -6.0f, -1e30f}) {
    const PolyPiece piece = At(1, 1, z, 3, 4);
    DrawPiece(16, piece, g, 1.0, vi, vo);
    EXPECT_TRUE(AllZero(out.data)) << z;
  }
  const PolyPiece near = At(0, 0, -4.5f, 3, 4);
  DrawPiece(16, near, g, 1.0, vi, vo);
  EXPECT_FALSE(AllZero(out.data));
}

TEST(PixelPoly, PiecesDrawnBandByBandAsWhole) {
  // Pieces of every type over, around and far past a 53 by 41 frame, some larger than it,
  // over a picture with clear and half-clear pixels. Alone, a piece changes no row outside
  // the rows it was placed with; drawn band by band, every band applying the pieces in
  // order, they give the bytes of the plain drawing for bands of any height.
  constexpr int W = 53, H = 41;
  testkit::Pixels in(W, H), background(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const ARGB v = Noise(x, y, 3);
      in.at(x, y) = (v >> 24) < 40 ? 0 : v;
      background.at(x, y) = Noise(x, y, 4);
    }
  ImageView vi = in.view();
  std::mt19937 rng(11);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (float density : {0.0f, 0.1f, 0.6f})
    for (int32_t type = 1; type <= 17; ++type) {
      PixelPolyParams p = Defaults();
      p.density = density;
      p.objectType = type;
      const PolyGrid g = MakePolyGrid(p, W, H);
      const double d = type % 2 ? 1.0 : 2.5;
      std::vector<PolyPiece> pieces(60);
      for (PolyPiece& piece : pieces) {
        // Aimed at screen points over and around the frame, from depths near the eye (pieces
        // larger than the frame) to far behind it.
        const double z = uniform(-0.97 * g.hd, 2 * g.hd);
        const double k = (type == 1 ? 4 : 1) * g.hd * d / (g.hd + z);
        const double sx = uniform(-0.3 * W, 1.3 * W), sy = uniform(-0.3 * H, 1.3 * H);
        piece = At(static_cast<float>((sx - g.W2) / k), static_cast<float>((sy - g.H2) / k), static_cast<float>(z),
                   static_cast<int32_t>(uniform(-5, W + 5)), static_cast<int32_t>(uniform(-5, H + 5)));
        piece.ax = static_cast<float>(uniform(-400, 400));
        piece.ay = static_cast<float>(uniform(-400, 400));
        piece.az = static_cast<float>(uniform(-400, 400));
        piece.parity = static_cast<int32_t>(uniform(0, 2));
      }
      testkit::Pixels plain = background;
      ImageView vp = plain.view();
      std::vector<PlacedPiece> placed;
      int drawn = 0;
      for (const PolyPiece& piece : pieces) {
        DrawPiece(type, piece, g, d, vi, vp);
        PlacedPiece at;
        if (!PlacePiece(type, piece, g, d, vi, vp, &at)) continue;
        placed.push_back(at);
        testkit::Pixels alone = background;
        ImageView va = alone.view();
        DrawPlacedPiece(type, at, g, vi, va);
        drawn += alone.data != background.data;
        for (int y = 0; y < H; ++y) {
          if (y >= at.top && y < at.bottom) continue;
          for (int x = 0; x < W; ++x)
            ASSERT_EQ(alone.at(x, y), background.at(x, y))
                << "type " << type << " row " << y << " outside " << at.top << ".." << at.bottom;
        }
      }
      EXPECT_GT(drawn, 10) << "type " << type << " density " << density;
      for (int band : {1, 2, 7, 16}) {
        testkit::Pixels banded = background;
        ImageView vb = banded.view();
        for (int y0 = 0; y0 < H; y0 += band)
          for (const PlacedPiece& at : placed) DrawPlacedPiece(type, at, g, vi, vb, {y0, std::min(y0 + band, H)});
        EXPECT_EQ(banded.data, plain.data) << "type " << type << " density " << density << " band " << band;
      }
    }
}

TEST(PixelPoly, SameBytesOnAnyThreadCount) {
  // Bands of a few rows on a frame of many pieces, and the frames of one and two rows.
  PixelPolyParams p = Defaults();
  p.density = 0.03f;
  p.scatter = 0.7f;
  p.rotation = 0.4f;
  p.directionRandomness = 0.5f;
  p.speedRandomness = 0.4f;
  p.depthOffset = 0.5f;
  p.zSort = 1;
  for (auto [w, h] : {std::pair{240, 180}, std::pair{40, 1}, std::pair{37, 2}}) {
    testkit::Pixels in(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) in.at(x, y) = Noise(x, y, 5) | (x % 7 ? 0xFF000000u : 0);
    for (int32_t type = 1; type <= 17; ++type) {
      p.objectType = type;
      Shot one;
      {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = RenderOnce(p, in, 2);
      }
      for (size_t threads : {3, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        EXPECT_EQ(RenderOnce(p, in, 2).pixels, one.pixels) << w << "x" << h << " type " << type << " on " << threads;
      }
    }
  }
}

TEST(PixelPoly, SortFarthestFirstAndStable) {
  PolyPiece list[6] = {At(0, 0, 1), At(1, 0, 5), At(2, 0, 1), At(3, 0, -2), At(4, 0, 5), At(5, 0, 1)};
  SortPieces(list, 6);
  const float order[6] = {1, 4, 0, 2, 5, 3};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i].x, order[i]) << i;

  // The sort is a full-quality step: in fast quality "Z Sort" changes nothing.
  auto in = OpaqueNoise(40, 30);
  PixelPolyParams p = Defaults();
  p.scatter = 1.5f;
  p.directionRandomness = 0.8f;
  p.depthOffset = 0.4f;
  p.objectType = 10;
  const Shot plain = RenderOnce(p, in, 0);
  p.zSort = 1;
  EXPECT_EQ(RenderOnce(p, in, 0).pixels, plain.pixels);
  EXPECT_NE(RenderOnce(p, in, 2).pixels, plain.pixels);
}

TEST(PixelPoly, PieceArrayFollowsItsAllocation) {
  auto in = OpaqueNoise(16, 12);
  PixelPolyParams p = Defaults();
  p.scatter = 0.4f;
  const Shot fresh = RenderOnce(p, in, 2);

  PixelPolyEffect e;
  e.params = p;
  RenderWith(e, in, 2);
  ASSERT_TRUE(e.pieces.data());
  const size_t kept = e.pieces.capacity();
  PolyPiece* const array = e.pieces.data();
  EXPECT_GE(RuntimeSize(e.pieces.data()), kept * sizeof(PolyPiece));
  RenderWith(e, in, 2);  // inside a batch the array stays
  EXPECT_EQ(e.pieces.data(), array);
  EXPECT_EQ(e.pieces.capacity(), kept);

  // An output claiming 2^20 by 2^20 pixels asks for about 2e11 pieces: the allocation
  // fails, the render returns 0 and no capacity is left behind.
  testkit::Pixels tiny(2, 2, 0x12345678);
  ImageView vi = in.view(), vo = tiny.view();
  vo.clipRight = vo.clipBottom = 1 << 20;
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  e.params.density = 0;  // the smallest cells
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 0);
  e.params = p;
  EXPECT_EQ(e.pieces.data(), nullptr);
  EXPECT_EQ(e.pieces.capacity(), 0u);
  EXPECT_TRUE(AllZero(tiny.data));
  // The next frame gets a new array and the same picture as a fresh effect.
  const Shot again = RenderWith(e, in, 2);
  EXPECT_EQ(again.result, 1);
  EXPECT_EQ(again.pixels, fresh.pixels);
  EXPECT_EQ(e.pieces.capacity(), kept);
  EXPECT_EQ(e.EndRender(), 1);
  EXPECT_EQ(e.pieces.data(), nullptr);
  EXPECT_EQ(e.pieces.capacity(), 0u);
}

TEST(PixelPoly, TheEstimateBoundsThePiecesWhateverCameBefore) {
  // 2 by 200, density 0: c = 2. The square's estimate is trunc(3 * 400 / 16 + 12) = 87,
  // but the grid has 52 rows of 3 cells, all kept: the build stops at 87.
  auto in = OpaqueNoise(2, 200);
  PixelPolyParams p = Defaults();
  p.density = 0;
  p.objectType = 16;
  EXPECT_EQ(PieceEstimate(MakePolyGrid(p, 2, 200)), 87);
  EXPECT_EQ(Pieces(p, in, 1000).size(), 156u);
  EXPECT_EQ(Pieces(p, in).size(), 87u);
  const Shot alone = RenderOnce(p, in, 2);
  // After a "3D Poly" frame (estimate 162) in the same batch the array is larger, but the
  // square frame still keeps 87 pieces.
  PixelPolyEffect e;
  e.params = p;
  e.params.objectType = 14;
  RenderWith(e, in, 2);
  EXPECT_EQ(e.pieces.capacity(), 162u);
  e.params = p;
  EXPECT_EQ(RenderWith(e, in, 2).pixels, alone.pixels);
}

namespace {

// A stand-in for the wrapper's reads at other times.
struct Reads {
  PixelPolyParams base{};
  int32_t refuseAt = -1;  // the call that is refused, if any
  std::vector<float> times;

  static int32_t Thunk(float time, void* user, void* dst, int32_t which) {
    auto* r = static_cast<Reads*>(user);
    EXPECT_EQ(which, -1);
    r->times.push_back(time);
    if (static_cast<int32_t>(r->times.size()) - 1 == r->refuseAt) return 1;
    *static_cast<PixelPolyParams*>(dst) = r->base;
    return 0;
  }
};

}  // namespace

TEST(PixelPoly, AccumulatedSumsEveryEarlierFrame) {
  auto in = OpaqueNoise(20, 16);
  PixelPolyParams p = Defaults();
  p.objectType = 15;
  p.directionRandomness = 0.3f;
  p.accumulated = 1;
  // Constant rotation 0.25 (no callback: every earlier frame reads as now): frame 3 turns
  // 0.25 * 360 * 0.5 + 3 * 0.25 * 180 = 180 degrees, rotation 0.5 without the mode.
  p.rotation = 0.25f;
  PixelPolyParams q = p;
  q.accumulated = 0;
  q.rotation = 0.5f;
  EXPECT_EQ(RenderOnce(p, in, 2, 3).pixels, RenderOnce(q, in, 2).pixels);
  // Constant scatter s: frame n scatters as 0.2 * (n + 1) * s.
  p.rotation = 0;
  p.scatter = 0.6f;
  PixelPolyEffect acc;
  acc.params = p;
  RenderWith(acc, in, 2, 9);
  q.rotation = 0;
  q.scatter = 0.2f * 10 * 0.6f;
  PixelPolyEffect plain;
  plain.params = q;
  RenderWith(plain, in, 2);
  const size_t n = Pieces(q, in).size();
  ASSERT_GT(n, 10u);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(acc.pieces[i].x, plain.pieces[i].x, 1e-4) << i;
    EXPECT_NEAR(acc.pieces[i].z, plain.pieces[i].z, 1e-4) << i;
  }

  // Every earlier whole frame is read once, in order, asking for everything.
  Reads reads;
  reads.base = p;
  PixelPolyEffect e;
  e.params = p;
  e.paramsAtTime = &Reads::Thunk;
  e.paramsAtTimeUser = &reads;
  EXPECT_EQ(RenderWith(e, in, 2, 5).result, 1);
  EXPECT_EQ(reads.times, (std::vector<float>{0, 1, 2, 3, 4}));
  // A refused read ends the render at once: 0, a cleared output.
  reads.times.clear();
  reads.refuseAt = 2;
  const Shot stopped = RenderWith(e, in, 2, 1000000);
  EXPECT_EQ(stopped.result, 0);
  EXPECT_EQ(reads.times.size(), 3u);
  EXPECT_TRUE(AllZero(stopped.pixels));
}

// ---------------------------------------------------------------------------------------
// Through the host

TEST(PixelPoly, ControlsAsTheHostReceivesThemAndARestingPicture) {
  auto op = testkit::NewOperator("pixel_poly");
  Registry* reg = op->registry;
  EXPECT_EQ(reg->Version(), 0x80055050u);
  EXPECT_EQ(reg->String(kRegId), "PPoly");
  EXPECT_EQ(reg->String(kRegDescription), "Many Polygons");
  EXPECT_EQ(reg->String(kRegName), "Pixel Poly");
  struct Want {
    const char* label;
    uint32_t id, type, kind;
    double min, max, def;
  } want[] = {
      {"Main Input", 0x01706EC9, kTypeImage, 0, 0, 0, 0},
      {"Density", 0x736E65C4, kTypeNumber, kControlSlider, 0, 1, 0.05f},
      {"Scatter", 0x746163D3, kTypeNumber, kControlScrubber, -2, 2, 0},
      {"Gravity", 0x766172C7, kTypeNumber, kControlScrubber, -2, 2, 0},
      {"Particle Rotation", 0x6C676EC1, kTypeNumber, kControlScrubber, -2, 2, 0},
      {"Direction Randomness", 0x716572C6, kTypeNumber, kControlSlider, 0, 1, 0},
      {"Speed Randomness", 0x646570D3, kTypeNumber, kControlSlider, 0, 1, 0},
      {"Depth Offset", 0x687465C4, kTypeNumber, kControlSlider, 0.0001f, 7, 1},
      {"Center Offset", 0x746E65C3, kTypePoint, kControlPoint, -2, 2, 0.5},
      {"Object Type", 0x6C7974D3, kTypeNumber, kControlCombo, 0, 0, 13},
      {"Z Sort", 0x74726FD3, kTypeNumber, kControlCheckBox, 0, 0, 0},
      {"Accumulated", 0x706172D7, kTypeNumber, kControlCheckBox, 0, 0, 0},
  };
  ASSERT_EQ(op->inputs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Input& in = *op->inputs[i];
    const Want& w = want[i];
    EXPECT_EQ(in.name, w.label) << i;
    EXPECT_EQ(in.id, w.id) << i;
    EXPECT_EQ(in.dataType, w.type) << i;
    if (!w.kind) continue;
    ASSERT_TRUE(in.tags.Find(kTagControlKind)) << i;
    EXPECT_EQ(in.tags.Find(kTagControlKind)->word, w.kind) << i;
    const TagItem* def = in.tags.Find(in.dataType == kTypePoint ? kTagDefaultX : kTagDefault);
    ASSERT_TRUE(def) << i;
    EXPECT_DOUBLE_EQ(def->number, w.def) << w.label;
    if (w.kind == kControlSlider || w.kind == kControlPoint) {  // slider and point limits
      EXPECT_DOUBLE_EQ(in.tags.Find(kTagMin)->number, w.min) << w.label;
      EXPECT_DOUBLE_EQ(in.tags.Find(kTagMax)->number, w.max) << w.label;
    }
    if (w.kind == kControlScrubber) {  // scrubbers from -2: no hard lower limit
      EXPECT_DOUBLE_EQ(in.tags.Find(kTagSoftMin)->number, w.min) << w.label;
      EXPECT_DOUBLE_EQ(in.tags.Find(kTagSoftMax)->number, w.max) << w.label;
      EXPECT_FALSE(in.tags.Find(kTagMin)) << w.label;
    }
    if (w.kind == kControlCheckBox) {
      EXPECT_EQ(in.tags.Find(kTagCheckBoxGroup)->word, 2u) << w.label;
    }
  }
  EXPECT_EQ(op->inputs[8]->tags.Find(kTagControlStyle)->word, kStyleCrosshair);
  EXPECT_DOUBLE_EQ(op->inputs[8]->tags.Find(kTagDefaultY)->number, 0.5);
  std::vector<std::string> items;
  for (const TagItem& t : op->inputs[9]->tags.items)
    if (t.tag == kTagComboItem) items.push_back(reinterpret_cast<const char*>(t.word));
  ASSERT_EQ(items.size(), 17u);
  EXPECT_EQ(items[0], "Star");
  EXPECT_EQ(items[12], "TetraHedron (Textured)");
  EXPECT_EQ(items[13], "3D Poly (Shaded)");
  EXPECT_EQ(items[16], "Square (Textured)");

  PixelPolyEffect e;
  EXPECT_STREQ(e.GetName(), "PixelPolyEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 48);
  const PixelPolyParams d = e.params;
  EXPECT_EQ(d.density, 0.05f);
  EXPECT_EQ(d.depthOffset, 1.0f);
  EXPECT_EQ(d.centerX, 0.5f);
  EXPECT_EQ(d.centerY, 0.5f);
  EXPECT_EQ(d.objectType, 14);
  EXPECT_EQ(d.scatter + d.gravity + d.rotation + d.directionRandomness + d.speedRandomness, 0.0f);
  EXPECT_EQ(d.zSort + d.accumulated, 0);

  // Density 0 and "Square (Textured)" (index 16) at rest rebuild the picture as
  // floor(v * 255 / 256) per channel.
  testkit::SetControl(op.get(), "Density", 0);
  testkit::SetControl(op.get(), "Object Type", 16);
  auto img = testkit::MakeImage(6, 8, [](int x, int y) { return Noise(x, y, 3) | 0xFF000000u; });
  for (bool fast : {false, true}) {
    auto out = vornhost::Render(op.get(), 4, fast, img.get());
    ASSERT_TRUE(out);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 6; ++x) {
        const ARGB s = img->Row(y)[x];
        ASSERT_EQ(out->Row(y)[x], PackARGB(255, Red(s) * 255 / 256, Green(s) * 255 / 256, Blue(s) * 255 / 256))
            << x << "," << y;
      }
  }

  // Every control reaches its field: the host's picture is the effect's with that block
  // (constant controls, so the accumulated sums need no host).
  struct Set {
    const char* label;
    double v, y;
  } sets[] = {{"Density", 0.1, 0},        {"Scatter", 0.4, 0},           {"Gravity", -0.2, 0},
              {"Particle Rotation", 0.3, 0}, {"Direction Randomness", 0.25, 0}, {"Speed Randomness", 0.5, 0},
              {"Depth Offset", 0.8, 0},   {"Center Offset", 0.3, 0.6},   {"Object Type", 9, 0},
              {"Z Sort", 1, 0},           {"Accumulated", 1, 0}};
  for (const Set& s : sets) testkit::SetControl(op.get(), s.label, s.v, s.y);
  auto noise = testkit::MakeImage(30, 20, [](int x, int y) { return Noise(x, y, 4); });
  auto out = vornhost::Render(op.get(), 3, false, noise.get());
  ASSERT_TRUE(out);
  testkit::Pixels in(30, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) in.at(x, y) = noise->Row(y)[x];
  const PixelPolyParams block{0.1f, 0.4f, -0.2f, 0.3f, 0.25f, 0.5f, 0.3f, 0.6f, 0.8f, 10, 1, 1};
  const Shot direct = RenderOnce(block, in, 2, 3);
  EXPECT_FALSE(AllZero(direct.pixels));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(out->Row(y)[x], direct.pixels[y * 30 + x]) << x << "," << y;
}

namespace {

void Key(Operator* op, const char* label, double t, double v) { testkit::FindControl(op, label)->values[0].SetKey(t, v); }

}  // namespace

TEST(PixelPoly, AccumulatedReadsEveryEarlierFrameThroughTheHost) {
  // Scatter 2.5, gravity 5 and rotation 0.25 at frame 0, all 0 from frame 1: at frame 4
  // the sums are 0.2 * 2.5 = 0.5, 0.1 * 5 = 0.5 and 0.25 * 180 = 45 degrees, which is
  // what scatter 0.5, gravity 0.5 and rotation 0.125 give without the mode.
  auto img = testkit::NoiseImage(24, 18, 5);
  auto acc = testkit::NewOperator("pixel_poly");
  testkit::SetControl(acc.get(), "Accumulated", 1);
  testkit::SetControl(acc.get(), "Object Type", 14);
  testkit::SetControl(acc.get(), "Density", 0.2);
  for (const char* label : {"Scatter", "Gravity", "Particle Rotation"}) Key(acc.get(), label, 1, 0);
  Key(acc.get(), "Scatter", 0, 2.5);
  Key(acc.get(), "Gravity", 0, 5);
  Key(acc.get(), "Particle Rotation", 0, 0.25);
  auto plain = testkit::NewOperator("pixel_poly");
  testkit::SetControl(plain.get(), "Object Type", 14);
  testkit::SetControl(plain.get(), "Density", 0.2);
  testkit::SetControl(plain.get(), "Scatter", 0.5);
  testkit::SetControl(plain.get(), "Gravity", 0.5);
  testkit::SetControl(plain.get(), "Particle Rotation", 0.125);
  auto a = vornhost::Render(acc.get(), 4, false, img.get());
  auto b = vornhost::Render(plain.get(), 4, false, img.get());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(testkit::SameImage(*a, *b));

  // The host's stop request refuses the first read: a late frame ends at once, cleared.
  acc->SetStatus(1);
  auto stopped = vornhost::Render(acc.get(), 1000000, false, img.get());
  ASSERT_TRUE(stopped);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(stopped->Row(y)[x], 0u);
}

TEST(PixelPoly, LateAccumulatedFrameAloneEqualsAfterItsBatch) {
  // 2 by 160 with density keyed from 0 to 0.2: the estimate falls from 132 at frame 0 to
  // 19 at frame 8, where the grid keeps 22 cells, while the batch's array stays at 132.
  auto img = testkit::MakeImage(2, 160, [](int x, int y) { return Noise(x, y, 9) | 0xFF000000u; });
  auto configure = [](Operator* op) {
    testkit::SetControl(op, "Accumulated", 1);
    testkit::SetControl(op, "Object Type", 15);
    testkit::SetControl(op, "Direction Randomness", 0.4);
    Key(op, "Density", 0, 0);
    Key(op, "Density", 8, 0.2);
    Key(op, "Scatter", 0, 0.3);
    Key(op, "Scatter", 8, -0.6);
    Key(op, "Particle Rotation", 3, 0.4);
  };
  auto batch = testkit::NewOperator("pixel_poly");
  configure(batch.get());
  RenderMessage msg;
  msg.endTime = 8;
  batch->OnStartRender(&msg);
  std::vector<std::unique_ptr<Image>> frames;
  for (int t = 0; t <= 8; ++t) frames.push_back(vornhost::Render(batch.get(), t, false, img.get()));
  batch->OnEndRender();
  for (int t : {8, 5}) {
    auto alone = testkit::NewOperator("pixel_poly");
    configure(alone.get());
    auto out = vornhost::Render(alone.get(), t, false, img.get());
    ASSERT_TRUE(out && frames[t]);
    EXPECT_TRUE(testkit::SameImage(*out, *frames[t])) << t;
  }
}

TEST(PixelPoly, VornRendersTheSameFilesInAnyOrder) {
  // In a sanitizer build the leak check at vorn's exit can trip over the thread-local
  // block of an unloaded plug-in; address and undefined-behaviour checks stay on.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  const std::string dir = testkit::TempDir("pixel_poly_vorn");
  testkit::WritePng(dir + "/in.png", *testkit::MakeImage(40, 30, [](int x, int y) { return Noise(x, y, 1) | 0xFF000000u; }));
  const std::string common = "render pixel_poly -q -i " + dir + "/in.png --set \"Object Type=Cube (Textured)\" " +
                             "--set \"Accumulated=1\" --set \"Z Sort=1\" --set \"Direction Randomness=0.5\" " +
                             "--key \"Scatter@0=0.1\" --key \"Scatter@12=0.5\" --key \"Particle Rotation@6=0.3\" ";
  auto run = [&](const std::string& args) {
    const auto r = testkit::RunVorn(common + args);
    ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.err;
  };
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  std::filesystem::create_directories(dir + "/c");
  run("--frames 0-12 -o " + dir + "/a/out.%04d.png");
  run("--frames 0-12 --jobs 3 -o " + dir + "/b/out.%04d.png");
  for (int t : {12, 7, 0}) {
    char name[32];
    std::snprintf(name, sizeof name, "/out.%04d.png", t);
    run("--time " + std::to_string(t) + " -o " + dir + "/c" + name);
  }
  auto bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  std::string previous;
  int moving = 0;
  for (int t = 0; t <= 12; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "/out.%04d.png", t);
    const std::string a = bytes(dir + "/a" + name);
    ASSERT_FALSE(a.empty()) << t;
    EXPECT_EQ(a, bytes(dir + "/b" + name)) << t;
    if (t == 12 || t == 7 || t == 0) {
      EXPECT_EQ(a, bytes(dir + "/c" + name)) << t;
    }
    if (t > 0 && a != previous) ++moving;
    previous = a;
  }
  EXPECT_EQ(moving, 12);
  // A frame rendered through vorn shows the pieces of the same frame through the host.
  auto png = testkit::ReadPng(dir + "/a/out.0007.png");
  auto op = testkit::NewOperator("pixel_poly");
  testkit::SetControl(op.get(), "Object Type", 10);
  testkit::SetControl(op.get(), "Accumulated", 1);
  testkit::SetControl(op.get(), "Z Sort", 1);
  testkit::SetControl(op.get(), "Direction Randomness", 0.5);
  Key(op.get(), "Scatter", 0, 0.1);
  Key(op.get(), "Scatter", 12, 0.5);
  Key(op.get(), "Particle Rotation", 6, 0.3);
  auto in = testkit::ReadPng(dir + "/in.png");
  auto host = vornhost::Render(op.get(), 7, false, in.get());
  ASSERT_TRUE(png && host);
  EXPECT_TRUE(testkit::SameImage(*png, *host));
  std::filesystem::remove_all(dir);
}
