// Starburst: the particle field against the plain steps, one particle worked by hand, the
// grid walk, the depth buffer's life, and the plug-in through the host and vorn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"
#include "starburst.h"
#include "testkit.h"
#include "vorn_tags.h"

using namespace starburst;

namespace {

// One particle as the preparation and grid steps make it.
struct Particle {
  bool drawn = false;
  double X = 0, Y = 0, P = 0, N = 0;
  ARGB colour = 0;  // with the faded alpha
};

Particle MakeParticle(const StarburstParams& p, int W, int H, int frame, ARGB c, double rx, double ry, double rz) {
  Particle q;
  const double hw = W / 2, hh = H / 2;
  double K = p.depthOffset * 200.0;
  if (!(K > 0)) K = 0.001;
  const double h = -0.078125 * p.speed * 8 * frame;
  const double l = std::max(p.density * 80.0, 0.0);
  const double g = W / (l + 10);
  const double o = std::max(p.size * 4.0, 0.0);
  const double v = 1 + 10 * g * o;
  const double cxs = (p.centreX - 0.5) * W, cys = (p.centreY - 0.5) * H;
  int alpha = static_cast<int>(c >> 24);
  if (alpha == 0) return q;
  double J = h + 10 * (rz + 1);
  J = J - 10 * std::trunc(J / 10);
  if (J < 0) J += 10;
  if (J < 5.0 / 7) alpha = static_cast<int>(alpha * J * 1.4);
  else if (J + 5.0 / 7 > 10) alpha = static_cast<int>(alpha * (10 - J) * 1.4);
  const double N = K * (J - 5.0 / 7);
  if (N + 10 < 1) return q;
  const double O = 10 / (N + 10);
  q.P = O * v + 1;
  if (q.P < 0 || q.P > 1024) return q;
  q.X = cxs + hw + O * K * hw * rx;
  q.Y = cys + hh + O * K * hw * ry;
  if (0 >= q.X + q.P || W <= q.X - q.P || 0 >= q.Y + q.P || H <= q.Y - q.P) return q;
  q.N = N;
  q.colour = (c & 0xFFFFFF) | (static_cast<ARGB>(alpha) << 24);
  q.drawn = true;
  return q;
}

// Every particle of the grid, in walk order.
std::vector<Particle> Particles(const StarburstParams& p, int W, int H, int frame, const std::vector<ARGB>& in,
                                int inW, int inH) {
  std::vector<Particle> out;
  const double l = std::max(p.density * 80.0, 0.0);
  double g = W / (l + 10);
  if (g < 1) g = 1;
  FrameRandomSeed(14612);
  for (int y = 0; y < H; y = static_cast<int>(y + g))
    for (int x = 0; x < W; x = static_cast<int>(x + g)) {
      const double rx = FrameRandomSigned() / 32768.0, ry = FrameRandomSigned() / 32768.0,
                   rz = FrameRandomSigned() / 32768.0;
      const ARGB c = x < inW && y < inH ? in[static_cast<size_t>(y) * inW + x] : 0;
      out.push_back(MakeParticle(p, W, H, frame, c, rx, ry, rz));
    }
  return out;
}

// The disc steps for a list of particles: pass 0 for all, then pass 1 for all at full quality.
std::vector<ARGB> Draw(const std::vector<Particle>& parts, int W, int H, bool full) {
  std::vector<ARGB> px(static_cast<size_t>(W) * H, 0);
  std::vector<float> depth(px.size(), 10000000.0f);
  for (int pass = 0; pass < (full ? 2 : 1); ++pass)
    for (const Particle& q : parts) {
      if (!q.drawn) continue;
      const double Z = std::ceil(q.P + 1);
      auto clampi = [](double v, int hi) { return std::clamp(static_cast<int>(v), 0, hi); };
      const int x0 = clampi(q.X - Z, W), x1 = clampi(q.X + Z, W), y0 = clampi(q.Y - Z, H), y1 = clampi(q.Y + Z, H);
      const double P2 = q.P * q.P, in2 = (q.P - 1) * (q.P - 1);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          const double d2 = (q.X - x) * (q.X - x) + (q.Y - y) * (q.Y - y);
          const bool interior = d2 < in2, rim = in2 < d2 && d2 < P2;
          if (pass == 0 ? !interior : !rim) continue;
          ARGB s = Darken(q.colour, static_cast<int>(128 * d2 / P2));
          int a = Alpha(s);
          if (pass == 1) {
            a = static_cast<int>(a * (P2 - d2) / (P2 - in2));
            s = (s & 0xFFFFFF) | (static_cast<ARGB>(a) << 24);
          }
          const double z = 256 * q.N + (256 / q.P) * (d2 - P2);
          float& zb = depth[static_cast<size_t>(y) * W + x];
          const double e = zb - z;
          ARGB& pixel = px[static_cast<size_t>(y) * W + x];
          if (e >= 0) {
            if (pass == 0) zb = static_cast<float>(z);
            if (e < 256) s = LerpARGB(s, pixel, static_cast<int>(256 - e));
            pixel = AlphaOver(s, pixel);
          } else if (Alpha(pixel) != 255) {
            if (-e < 256)
              s = LerpARGB(pixel, s, pass == 0 ? static_cast<int>(-e * a * 0.003921569) : static_cast<int>(-e * a) / 255);
            pixel = AlphaOver(pixel, s);
          }
        }
    }
  return px;
}

struct Rendered {
  int32_t result;
  std::vector<ARGB> pixels;
};

Rendered RenderEffect(StarburstEffect& e, const StarburstParams& p, int quality, int frame, std::vector<ARGB>& in,
                      int inW, int inH, int W, int H) {
  testkit::Pixels out(W, H, 0xDEADBEEF);
  ImageView vi = MakeImageView(in.data(), inW * 4, inW, inH, 0), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  info.frame = frame;
  e.quality = quality;
  e.SetImages(&info);
  e.SetParams(&p);
  Rendered r{e.Render(), {}};
  r.pixels = out.data;
  return r;
}

std::vector<ARGB> Picture(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  std::vector<ARGB> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ARGB p = img->Row(y)[x];
      if ((x + 2 * y) % 5 == 0) p &= 0x00FFFFFF;  // holes: no particle
      if ((x + y) % 3 == 0) p |= 0xFF000000;      // opaque discs
      px[static_cast<size_t>(y) * w + x] = p;
    }
  return px;
}

StarburstParams Defaults() {
  StarburstEffect e;
  return e.params;
}

}  // namespace

TEST(Starburst, FieldFollowsTheSteps) {
  struct Case {
    float speed, size, density, depth, cx, cy;
    int frame, W, H, inW, inH;
  } cases[] = {
      {0.5f, 0.75f, 0.1f, 1.0f, 0.5f, 0.5f, 0, 96, 64, 96, 64},
      {0.5f, 0.75f, 0.1f, 1.0f, 0.5f, 0.5f, 7, 96, 64, 96, 64},
      {-1.3f, 0.4f, 0.6f, 0.5f, 0.3f, 0.6f, 11, 80, 50, 80, 50},
      {2.0f, 1.0f, 0.3f, 2.0f, 0.8f, 0.2f, 3, 64, 64, 64, 64},
      {0.5f, 0.2f, 0.2f, 0.0f, 0.5f, 0.5f, 5, 70, 40, 70, 40},   // depth offset 0: everything stacked
      {0.7f, 0.9f, 1.0f, 1.0f, 0.5f, 0.5f, 2, 9, 7, 9, 7},       // grid step below a pixel
      {0.5f, 0.75f, 0.4f, 1.0f, 0.5f, 0.5f, 4, 60, 40, 30, 50},  // input smaller in width, taller
      {0.3f, -1.0f, -2.0f, -1.0f, 0.6f, 0.4f, 9, 50, 30, 50, 30},  // negative values held at their floors
      {0.5f, 0.75f, 0.1f, 1.0f, -1.5f, 2.0f, 6, 50, 30, 50, 30},  // centre far off the picture
  };
  for (const Case& c : cases)
    for (int quality : {2, 0}) {
      StarburstParams p{c.speed, c.size, c.density, c.depth, c.cx, c.cy};
      std::vector<ARGB> in = Picture(c.inW, c.inH, 5);
      StarburstEffect e;
      Rendered r = RenderEffect(e, p, quality, c.frame, in, c.inW, c.inH, c.W, c.H);
      ASSERT_EQ(r.result, 1);
      // The view is bottom-up; the plain steps read the same picture top-down.
      std::vector<ARGB> top(in.size());
      for (int y = 0; y < c.inH; ++y)
        for (int x = 0; x < c.inW; ++x) top[static_cast<size_t>(y) * c.inW + x] = in[static_cast<size_t>(c.inH - 1 - y) * c.inW + x];
      const std::vector<ARGB> expect = Draw(Particles(p, c.W, c.H, c.frame, top, c.inW, c.inH), c.W, c.H, quality == 2);
      int differ = 0, lit = 0;
      for (size_t i = 0; i < expect.size(); ++i) {
        differ += r.pixels[i] != expect[i];
        lit += expect[i] != 0;
      }
      EXPECT_EQ(differ, 0) << "frame " << c.frame << " quality " << quality << " depth " << c.depth;
      // Tiny discs may miss every pixel centre in fast quality; the rims always show.
      if (quality == 2) {
        EXPECT_GT(lit, 0) << "frame " << c.frame << " depth " << c.depth;
      }
    }
}

TEST(Starburst, OneParticleByHand) {
  // A transparent 64 x 48 input but for the pixel under grid point 16 (x 30, y 6; grid step
  // 64 / 10). Depth offset 0.1 makes K = 20. Its draws after the seed give a phase of about
  // 8.01: outside both fade zones, so the particle keeps alpha 255, and it lands near
  // (44.6, 7.7) with radius about 13.4.
  const int W = 64, H = 48;
  std::vector<ARGB> in(static_cast<size_t>(W) * H, 0);
  const ARGB colour = 0xFFC08040;
  in[static_cast<size_t>(H - 1 - 6) * W + 30] = colour;  // bottom-up: picture row 6
  StarburstParams p = Defaults();
  p.density = 0;
  p.depthOffset = 0.1f;
  FrameRandomSeed(14612);
  for (int i = 0; i < 16 * 3; ++i) FrameRandomStep();
  const double rx = FrameRandomSigned() / 32768.0, ry = FrameRandomSigned() / 32768.0,
               rz = FrameRandomSigned() / 32768.0;
  const double J = 10 * (rz + 1);
  ASSERT_GT(J, 8.0);
  ASSERT_LT(J, 8.1);
  const double N = 20 * (J - 5.0 / 7), O = 10 / (N + 10);
  const double P = O * (1 + 10 * 6.4 * 3) + 1;
  const double X = 32 + O * 20 * 32 * rx, Y = 24 + O * 20 * 32 * ry;
  EXPECT_NEAR(P, 13.4, 0.1);
  EXPECT_NEAR(X, 44.6, 0.1);
  EXPECT_NEAR(Y, 7.7, 0.1);

  StarburstEffect e;
  Rendered full = RenderEffect(e, p, 2, 0, in, W, H, W, H);
  Rendered fast = RenderEffect(e, p, 0, 0, in, W, H, W, H);
  ASSERT_EQ(full.result, 1);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d2 = (X - x) * (X - x) + (Y - y) * (Y - y);
      const ARGB got = full.pixels[static_cast<size_t>(y) * W + x], gotFast = fast.pixels[static_cast<size_t>(y) * W + x];
      const ARGB shaded = Darken(colour, static_cast<int>(128 * d2 / (P * P)));
      if (d2 < (P - 1) * (P - 1)) {
        // Interior over the far background: the shaded colour put over nothing.
        ASSERT_EQ(got, AlphaOver(shaded, 0)) << x << "," << y;
        ASSERT_EQ(gotFast, got);
      } else if (d2 < P * P) {
        // The rim: only at full quality, its alpha falling to 0 at the edge.
        const int a = static_cast<int>(255 * (P * P - d2) / (P * P - (P - 1) * (P - 1)));
        ASSERT_EQ(got, AlphaOver((shaded & 0xFFFFFF) | (static_cast<ARGB>(a) << 24), 0)) << x << "," << y;
        ASSERT_EQ(gotFast, 0u);
      } else {
        ASSERT_EQ(got, 0u) << x << "," << y;
        ASSERT_EQ(gotFast, 0u);
      }
    }
  // The centre pixel (45, 8): d^2 about 0.25, darkened by trunc(128 * 0.25 / 179) = 0; put
  // over nothing with weight floor(257 * 255 / 256) = 255, each channel loses a little.
  EXPECT_EQ(full.pixels[8 * W + 45], 0xFFBF7F3Fu);
}

TEST(Starburst, GridWalkAndDraws) {
  // Three draws per grid point in each pass; the second pass starts again from the seed,
  // so the counter ends at 1 + 3 * points. The step adds to a whole number and truncates,
  // so a step of 2.525 visits every second pixel.
  struct Case {
    int W, H;
    float density;
    uint32_t points;
  } cases[] = {{100, 35, 0.0f, 10 * 4}, {4, 3, 1.0f, 12}, {100, 35, 0.37f, 50 * 18}, {1, 1, 0.0f, 1}};
  for (const Case& c : cases)
    for (int quality : {2, 0}) {
      StarburstParams p = Defaults();
      p.density = c.density;
      std::vector<ARGB> in(static_cast<size_t>(c.W) * c.H, 0xFF808080);
      StarburstEffect e;
      FrameRandomSeed(99);
      ASSERT_EQ(RenderEffect(e, p, quality, 1, in, c.W, c.H, c.W, c.H).result, 1);
      EXPECT_EQ(FrameRandomGet().c, 1 + 3 * c.points) << c.W << "x" << c.H << " " << c.density;
    }
}

TEST(Starburst, TimeMovesOnlyThePhase) {
  const int W = 72, H = 48;
  std::vector<ARGB> in = Picture(W, H, 8);
  StarburstParams p = Defaults();
  p.density = 0.3f;
  StarburstEffect e;
  auto at = [&](float speed, int frame) {
    p.speed = speed;
    return RenderEffect(e, p, 2, frame, in, W, H, W, H).pixels;
  };
  // Speed 0: a still field. Speed 1: the phase moves by 0.625 a frame, back after 16.
  EXPECT_EQ(at(0, 0), at(0, 50));
  const std::vector<ARGB> f3 = at(1, 3), f19 = at(1, 19), f4 = at(1, 4);
  EXPECT_EQ(f3, f19);
  EXPECT_NE(f3, f4);
  // Speed times frame is what counts, and frames come out the same in any order.
  EXPECT_EQ(at(0.5f, 8), f4);
  EXPECT_EQ(at(1, 3), f3);
}

TEST(Starburst, DepthBufferLifeAndMissingViews) {
  StarburstEffect e;
  EXPECT_STREQ(e.GetName(), "LensEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 24);
  testkit::Pixels in(8, 6, 0xFF00FF00), small(8, 6), big(10, 9), out(8, 6, 0x77777777);
  ImageView vi = in.view(), vs = small.view(), vb = big.view(), vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  info.frame = 42;
  // Missing input: 0 and nothing written; the buffer is still made for the output.
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 0);
  EXPECT_EQ(out.data[0], 0x77777777u);
  EXPECT_EQ(e.info.frame, 42);  // the whole record is kept
  ASSERT_NE(e.depth.data(), nullptr);
  EXPECT_EQ(e.depth.capacity(), 48u);
  float* first = e.depth.data();
  // Within a batch: the same size or smaller keeps the buffer, a larger output replaces it.
  info.input = &vi;
  info.output = &vs;
  e.SetImages(&info);
  EXPECT_EQ(e.depth.data(), first);
  EXPECT_EQ(e.Render(), 1);
  info.output = &vb;
  e.SetImages(&info);
  EXPECT_EQ(e.depth.capacity(), 90u);
  EXPECT_GE(RuntimeSize(e.depth.data()), 90 * sizeof(float));
  EXPECT_EQ(e.Render(), 1);
  // EndRender releases it and lets go of the views.
  EXPECT_EQ(e.EndRender(), 1);
  EXPECT_EQ(e.depth.data(), nullptr);
  EXPECT_EQ(e.depth.capacity(), 0u);
  EXPECT_EQ(e.Render(), 0);
  // No depth buffer for the output: nothing drawn, the output cleared, result 0.
  e.input = &vi;
  e.output = &vo;
  EXPECT_EQ(e.Render(), 0);
  for (ARGB px : out.data) EXPECT_EQ(px, 0u);
}

TEST(Starburst, BadValuesStayInside) {
  // Values no control range allows but keyframes can carry: every render finishes, writes
  // nothing outside the output (the sanitizer build checks), and gives the same picture twice.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const StarburstParams cases[] = {
      {inf, 0.75f, 0.1f, 1, 0.5f, 0.5f},   {nan, 0.75f, 0.1f, 1, 0.5f, 0.5f},  {1e30f, 0.75f, 0.1f, 1, 0.5f, 0.5f},
      {0.5f, inf, 0.1f, 1, 0.5f, 0.5f},    {0.5f, 1e30f, 0.1f, 1, 0.5f, 0.5f}, {0.5f, nan, 0.1f, 1, 0.5f, 0.5f},
      {0.5f, 0.75f, inf, 1, 0.5f, 0.5f},   {0.5f, 0.75f, nan, 1, 0.5f, 0.5f},  {0.5f, 0.75f, 0.1f, inf, 0.5f, 0.5f},
      {0.5f, 0.75f, 0.1f, nan, 0.5f, 0.5f}, {0.5f, 0.75f, 0.1f, 1, nan, 0.5f}, {0.5f, 0.75f, 0.1f, 1, 1e30f, -inf},
  };
  std::vector<ARGB> in = Picture(40, 30, 2);
  for (const StarburstParams& p : cases) {
    StarburstEffect e;
    Rendered a = RenderEffect(e, p, 2, 1000000, in, 40, 30, 40, 30);
    Rendered b = RenderEffect(e, p, 2, 1000000, in, 40, 30, 40, 30);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.pixels, b.pixels);
  }
  // A centre that is not a number puts every particle nowhere.
  StarburstEffect e;
  StarburstParams p = Defaults();
  p.centreX = nan;
  for (ARGB px : RenderEffect(e, p, 2, 3, in, 40, 30, 40, 30).pixels) EXPECT_EQ(px, 0u);
}

// ---------------------------------------------------------------------------------------
// Through the host.

TEST(Starburst, ControlsAndABatchThroughTheHost) {
  auto op = testkit::NewOperator("starburst");
  const Registry* reg = testkit::LoadPlugin("starburst")->registry();
  EXPECT_EQ(reg->Version(), 0x80057453u);
  EXPECT_EQ(reg->String(kRegId), "Stbt");
  EXPECT_EQ(reg->String(kRegDescription), "Star Burst");
  EXPECT_EQ(reg->String(kRegName), "Starburst");
  struct Want {
    const char* label;
    uint32_t id;
    double min, max, def;
  } want[] = {{"Speed", 0x646570D3, -2, 2, 0.5},
              {"Size", 0x657A69D3, 0, 1, 0.75},
              {"Density", 0x736E65C4, 0, 1, 0.1},
              {"Depth Offset", 0x687465C4, 0, 2, 1}};
  ASSERT_EQ(op->inputs.size(), 6u);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  for (size_t i = 0; i < 4; ++i) {
    const Input* in = op->inputs[i + 1].get();
    EXPECT_EQ(in->name, want[i].label);
    EXPECT_EQ(in->id, want[i].id);
    EXPECT_EQ(in->dataType, kTypeNumber);
    EXPECT_EQ(in->tags.Find(kTagControlKind)->word, kControlSlider);
    EXPECT_FLOAT_EQ(in->tags.Find(kTagMin)->number, want[i].min);
    EXPECT_FLOAT_EQ(in->tags.Find(kTagMax)->number, want[i].max);
    EXPECT_FLOAT_EQ(in->tags.Find(kTagDefault)->number, want[i].def);
  }
  const Input* centre = op->inputs[5].get();
  EXPECT_EQ(centre->name, "Center Offset");
  EXPECT_EQ(centre->id, 0x746E65C3u);
  EXPECT_EQ(centre->dataType, kTypePoint);
  EXPECT_EQ(centre->tags.Find(kTagControlKind)->word, kControlPoint);
  EXPECT_EQ(centre->tags.Find(kTagDefaultX)->number, 0.5);
  EXPECT_EQ(centre->tags.Find(kTagDefaultY)->number, 0.5);

  // A batch of frames keeps the depth buffer between them; each frame is the plain steps'.
  testkit::SetControl(op.get(), "Density", 0.25);
  testkit::SetControl(op.get(), "Center Offset", 0.4, 0.55);
  const int W = 57, H = 41;
  std::vector<ARGB> top = Picture(W, H, 13);
  auto img = testkit::MakeImage(W, H, [&](int x, int y) { return top[static_cast<size_t>(y) * W + x]; });
  StarburstParams p = Defaults();
  p.density = 0.25f;
  p.centreX = 0.4f;
  p.centreY = 0.55f;
  RenderMessage msg;
  op->OnStartRender(&msg);
  for (int frame : {6, 2, 6}) {
    for (bool fast : {false, true}) {
      auto out = vornhost::Render(op.get(), frame, fast, img.get());
      ASSERT_TRUE(out);
      const std::vector<ARGB> expect = Draw(Particles(p, W, H, frame, top, W, H), W, H, !fast);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(out->Row(y)[x], expect[static_cast<size_t>(y) * W + x]) << frame << " " << x << "," << y;
    }
  }
  op->OnEndRender();
}

TEST(Starburst, RendersASequenceThroughVorn) {
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("starburst_vorn");
  const int W = 48, H = 36;
  std::vector<ARGB> top = Picture(W, H, 17);
  testkit::WritePng(dir + "/in.png", *testkit::MakeImage(W, H, [&](int x, int y) { return top[static_cast<size_t>(y) * W + x]; }));
  auto in = testkit::ReadPng(dir + "/in.png");
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) top[static_cast<size_t>(y) * W + x] = in->Row(y)[x];
  auto r = testkit::RunVorn("render starburst -q -i " + dir + "/in.png -o " + dir +
                            "/out.%04d.png --frames 4-5 --set Density=0.3 --set Speed=-0.8");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  StarburstParams p = Defaults();
  p.density = 0.3f;
  p.speed = -0.8f;
  for (int frame : {4, 5}) {
    char name[32];
    std::snprintf(name, sizeof name, "/out.%04d.png", frame);
    auto out = testkit::ReadPng(dir + name);
    const std::vector<ARGB> expect = Draw(Particles(p, W, H, frame, top, W, H), W, H, true);
    int lit = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const ARGB e = expect[static_cast<size_t>(y) * W + x], got = out->Row(y)[x];
        lit += e != 0;
        if (Alpha(e) == 0) {
          ASSERT_EQ(Alpha(got), 0) << frame << " " << x << "," << y;
        } else {
          ASSERT_EQ(got, e) << frame << " " << x << "," << y;
        }
      }
    EXPECT_GT(lit, 0);
  }
}
