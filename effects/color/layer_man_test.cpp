// Layer Man: the channel operations, the composite against AlphaOver, and renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "color_reference.h"
#include "layer_man.h"
#include "pixel_toolkit.h"
#include "testkit.h"

using namespace layer_man;

namespace {

// The render written out plainly: the copy, the operation in place, then per pixel the
// alphas scaled and the frame's AlphaOver.
void PlainRender(const ImageView& fg, const ImageView& bg, const ImageView& out, const ChopParams& p) {
  CopyView(&fg, &out);
  const int32_t fs = static_cast<int32_t>(p.foregroundOpacity * 256.0);
  const int32_t bs = static_cast<int32_t>(p.backgroundOpacity * 256.0);
  for (int y = 0; y < out.height; ++y) {
    ARGB* o = ViewRow(out, y);
    const ARGB* b = ViewRow(bg, y);
    for (int x = 0; x < out.width; ++x) o[x] = ChopOperation(p.type, o[x], b[x]);
    for (int x = 0; x < out.width; ++x) {
      const ARGB pa = static_cast<ARGB>((fs * Alpha(o[x])) >> 8) & 0xFF;
      const ARGB v = static_cast<ARGB>((bs * Alpha(b[x])) >> 8) & 0xFF;
      const ARGB P = (o[x] & 0x00FFFFFF) | (pa << 24);
      o[x] = (pa == 0 && v == 0) ? 0 : AlphaOver(P, (b[x] & 0x00FFFFFF) | (v << 24));
    }
  }
}

struct Layers {
  Layers(int w, int h, int fw, int fh)
      : fgImg(testkit::NoiseImage(fw, fh, 11)), bgImg(testkit::NoiseImage(w, h, 12)), out(w, h, 0xDEADBEEF),
        plain(w, h, 0) {
    fg = MakeImageView(fgImg->rows.back(), fgImg->strideBytes, fw, fh, 0);
    bg = MakeImageView(bgImg->rows.back(), bgImg->strideBytes, w, h, 0);
    vo = out.view();
    vp = plain.view();
    info.input = &bg;
    info.input2 = &fg;
    info.output = &vo;
  }
  std::unique_ptr<Image> fgImg, bgImg;
  testkit::Pixels out, plain;
  ImageView fg, bg, vo, vp;
  FrameInfo info{};
};

}  // namespace

TEST(LayerMan, ChannelOperations) {
  struct Case {
    int type;
    ARGB f, b, out;
  } cases[] = {
      {1, 0x80C86400, 0x12345678, 0x80C86400},   // Normal
      {2, 0x1064C800, 0x10C86400, 0x109CBB00},   // Procedural: F 100 B 200 -> 156; F 200 B 100 -> 43 + 144
      {3, 0x10C86400, 0x1064C800, 0x109CBA00},   // Reverse: B 100 F 200 -> 156; B 200 F 100 -> 42 + 144
      {2, 0x1080FF00, 0x10FFFF00, 0x10FFFF00},   // Procedural at F 128 and F 255 stays in range
      {3, 0x10FF00FF, 0x10FFFF80, 0x10FEFEFD},   // Reverse at B 255 is 254; B 128 F 255 -> 253
      {4, 0x20C86400, 0x3064C800, 0x20C8C800},   // Lighten keeps F's alpha
      {5, 0x20C86400, 0x3064C800, 0x20646400},   // Darken
      {6, 0xFFC86401, 0x0064C802, 0xFFFFFF03},   // Add: at most 255
      {7, 0xFFC86402, 0x0064C801, 0xFF640001},   // Subtract: 0 unless B is below F
      {8, 0xFFC864FF, 0x0064C8FF, 0xFF4E4EFE},   // Multiply: 20000 >> 8 = 78; 65025 >> 8 = 254
      {9, 0xFFC80000, 0x0064FF00, 0xFFDDFF00},   // Screen: 100 + (156 * 200 >> 8) = 221
      {10, 0xFFC86400, 0x0064C800, 0xFF646400},  // Difference
      {10, 0xFF7F7F7F, 0x007F7F7F, 0xFF000000},  // ... of equal values
      {11, 0xFFC86400, 0x0064C800, 0xFF2C2C00},  // Tie me Up: 300 modulo 256 = 44
      {12, 0xFFC86400, 0x0064C800, 0xFF649C00},  // Tie me Down: -100 modulo 256 = 156
      {13, 0xFFC86400, 0x0064C800, 0xFFECEC00},  // Or
      {14, 0xFFC86400, 0x0064C800, 0xFFACAC00},  // XOr
      {15, 0xFFC86400, 0x0064C800, 0xFF404000},  // And
      {16, 0xFFC80000, 0x0064FF00, 0xFF2D00FF},  // Difference 2: |55 - 100| = 45, |255 - 255| = 0, 255
      {17, 0xFFC86433, 0x0064C833, 0xFF9B9BFF},  // Similarity: 255 - 100; equal values give 255
      {18, 0xFFFF0000, 0x00808080, 0xFFFF4040},  // Luminosity: d = 257 >> 2 = 64, clamped at 255
      {18, 0x40295078, 0x00000000, 0x40000027},  // d = -321 >> 2 = -81 (floor)
      {0, 0xFFC86400, 0x0064C800, 0xFFC86400},   // outside 1 to 18: unchanged
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChopOperation(c.type, c.f, c.b), c.out) << c.type << " " << std::hex << c.f << " " << c.b;
  // Luminosity on a mid-grey background keeps the hue and moves the brightness toward the grey.
  const ARGB l = ChopOperation(18, 0xFF200060, 0xFF808080);
  EXPECT_EQ(l, 0xFF8060C0u);  // d = (96 + 256 + 32) >> 2 = 96 on every channel
}

TEST(LayerMan, CompositeIsAlphaOverOfTheScaledAlphas) {
  // Every pair of alphas, a few colour pairs, the scales of opacities 1, 0.5, 0.3 and 0.
  const ARGB colours[][2] = {{0x00FF8001, 0x0001FF80}, {0x00000000, 0x00FFFFFF}, {0x00123456, 0x00123456}};
  const float opacities[][2] = {{1, 1}, {0.5f, 1}, {1, 0.3f}, {0, 0.5f}, {0.3f, 0}};
  for (const auto& o : opacities) {
    const int32_t fs = ChopScale(o[0]), bs = ChopScale(o[1]);
    ASSERT_EQ(fs, static_cast<int32_t>(o[0] * 256.0));
    for (const auto& c : colours)
      for (ARGB sa = 0; sa < 256; ++sa)
        for (ARGB da = 0; da < 256; ++da) {
          const ARGB p = c[0] | (sa << 24), q = c[1] | (da << 24);
          const ARGB ps = (c[0] | ((static_cast<ARGB>(fs) * sa >> 8) << 24)),
                     qs = (c[1] | ((static_cast<ARGB>(bs) * da >> 8) << 24));
          const ARGB expect = (Alpha(ps) == 0 && Alpha(qs) == 0) ? 0 : AlphaOver(ps, qs);
          ASSERT_EQ(ChopComposite(p, q, fs, bs), expect) << sa << " " << da << " " << o[0] << " " << o[1];
        }
  }
  // A transparent foreground leaves the background's colour with the alpha of AlphaOver's
  // rule for a transparent source: background opacity 0.5 on alpha 255 gives v 127, alpha 128.
  EXPECT_EQ(ChopComposite(0xFF112233, 0xFF445566, ChopScale(0), ChopScale(0.5f)), 0x80445566u);
  EXPECT_EQ(ChopComposite(0x00112233, 0x00445566, 256, 256), 0u);
}

TEST(LayerMan, OpacitiesOutsideTheRange) {
  // Outside 0 to 1 the scaled alpha keeps its low 8 bits, as the arithmetic gives it; values
  // that would overflow the product, and NaN, stay defined.
  EXPECT_EQ(ChopScale(1.5f), 384);
  EXPECT_EQ(ChopComposite(0xFF102030, 0x80405060, ChopScale(1.5f), 256),
            AlphaOver(0x7E102030, 0x80405060));  // (384 * 255) >> 8 = 382, low byte 126
  EXPECT_EQ(ChopScale(-1.0f), (-256) & 0xFFFF);
  EXPECT_EQ(ChopComposite(0xFF102030, 0x80405060, ChopScale(-1.0f), 256),
            AlphaOver(0x01102030, 0x80405060));  // (-256 * 255) >> 8 = -255, low byte 1
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ChopScale(nan), 0);
  for (float o : {1e10f, -1e10f, inf, -inf, 3e38f}) {
    const int32_t s = ChopScale(o);
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 0xFFFF);
    const int64_t exact = static_cast<int64_t>(std::fmax(std::fmin(static_cast<double>(o) * 256.0, 2147483647.0),
                                                         -2147483648.0));
    for (int a : {1, 77, 255})  // the byte that reaches the pixel is that of the clamped scale
      EXPECT_EQ(((s * a) >> 8) & 255, ((exact * a) >> 8) & 255) << o << " " << a;
  }
}

TEST(LayerMan, RenderMatchesThePlainFormForEveryOperation) {
  Layers l(37, 9, 37, 9);
  const float opacities[][2] = {{1, 1}, {0.6f, 0.25f}, {0, 1}, {1, 0}};
  ChopEffect e;
  for (int type = 1; type <= 18; ++type)
    for (const auto& o : opacities) {
      const ChopParams p{type, o[1], o[0]};
      ASSERT_EQ(e.SetupAndRender(&l.info, &p), 1);
      PlainRender(l.fg, l.bg, l.vp, p);
      for (size_t i = 0; i < l.out.data.size(); ++i)
        ASSERT_EQ(l.out.data[i], l.plain.data[i]) << type << " " << o[0] << " " << o[1] << " " << i;
    }
  // Normal at full opacities is the foreground put over the background.
  const ChopParams normal{1, 1, 1};
  ASSERT_EQ(e.SetupAndRender(&l.info, &normal), 1);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 37; ++x) {
      const ARGB f = l.fgImg->Row(y)[x], b = l.bgImg->Row(y)[x];
      ASSERT_EQ(l.out.at(x, y), (Alpha(f) | Alpha(b)) ? AlphaOver(f, b) : 0u);
    }
  // An opaque foreground all but hides the background: the composite weighs it by
  // w = 255, so each channel lands within 1 below the foreground's (never above it).
  testkit::Pixels opaque(37, 9, 0xFF336699);
  ImageView vq = opaque.view();
  l.info.input2 = &vq;
  ASSERT_EQ(e.SetupAndRender(&l.info, &normal), 1);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 37; ++x) {
      const ARGB px = l.out.at(x, y), b = l.bgImg->Row(y)[x];
      ASSERT_EQ(Alpha(px), 255);
      const int f[3] = {0x33, 0x66, 0x99}, got[3] = {Red(px), Green(px), Blue(px)}, bb[3] = {Red(b), Green(b), Blue(b)};
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(got[c], bb[c] + (((f[c] - bb[c]) * 255) >> 8));
        ASSERT_LE(std::abs(got[c] - f[c]), 1);
      }
    }
}

TEST(LayerMan, NarrowAndWideRowsAgreeWithThePlainForm) {
  // Rows of every length around the lane counts, in place and into a separate buffer.
  auto fg = testkit::NoiseImage(45, 3, 31), bg = testkit::NoiseImage(45, 3, 32);
  for (int type = 1; type <= 18; ++type)
    for (LaneWidth lanes : {LaneWidth::kScalar, LaneWidth::kSse2, LaneWidth::kAvx2})
      for (int n : {0, 1, 3, 4, 7, 8, 9, 17, 45}) {
        const ChopRowFn row = SelectChopRow(type, lanes);
        ASSERT_NE(row, nullptr);
        const int32_t fs = ChopScale(0.7f), bs = ChopScale(0.95f);
        for (int y = 0; y < 3; ++y) {
          std::vector<ARGB> out(45, 0x5A5A5A5A), inPlace(fg->Row(y), fg->Row(y) + 45);
          row(fg->Row(y), bg->Row(y), out.data(), n, fs, bs);
          row(inPlace.data(), bg->Row(y), inPlace.data(), n, fs, bs);
          for (int x = 0; x < 45; ++x) {
            const ARGB f = fg->Row(y)[x], b = bg->Row(y)[x];
            const ARGB e = x < n ? ChopComposite(ChopOperation(type, f, b), b, fs, bs) : 0x5A5A5A5Au;
            ASSERT_EQ(out[x], e) << type << " " << static_cast<int>(lanes) << " " << n << " " << x;
            ASSERT_EQ(inPlace[x], x < n ? e : f);
          }
        }
      }
  EXPECT_EQ(SelectChopRow(0, LaneWidth::kAvx2), nullptr);
  EXPECT_EQ(SelectChopRow(19, LaneWidth::kScalar), nullptr);
}

TEST(LayerMan, VectorRowsMatchThePlainRowOnEveryAlphaAndChannelPair) {
  // One row holds every (foreground, background) alpha pair with varied channels, the next
  // every channel pair on red, green and blue (crossed differently) with varied alphas, the
  // last the same channels on opaque pictures but for a scattering of translucent pixels.
  constexpr int kN = 65536;
  std::vector<ARGB> fg(3 * kN), bg(3 * kN);
  for (uint32_t i = 0; i < kN; ++i) {
    const uint32_t h = i * 2654435761u, lo = i & 255, hi = i >> 8;
    fg[i] = (lo << 24) | (h & 0x00FFFFFF);
    bg[i] = (hi << 24) | ((h >> 8) & 0x00FFFFFF);
    fg[kN + i] = (h & 0xFF000000) | (lo << 16) | (hi << 8) | (lo ^ hi);
    bg[kN + i] = ((h << 8) & 0xFF000000) | (hi << 16) | (lo << 8) | ((lo + 3 * hi) & 255);
    fg[2 * kN + i] = (i % 37 == 0 ? fg[kN + i] : fg[kN + i] | 0xFF000000) & (i % 101 == 0 ? 0x00FFFFFF : ~0u);
    bg[2 * kN + i] = (i % 41 == 0 ? bg[kN + i] : bg[kN + i] | 0xFF000000) & (i % 103 == 0 ? 0x00FFFFFF : ~0u);
  }
  // Opacities at the ends and 1/256 steps beside them, a few between, and two outside 0 to 1.
  const float opacities[] = {0, 1 / 256.0f, 2 / 256.0f, 0.5f, 0.8f, 0.9f, 254 / 256.0f, 255 / 256.0f, 1, 1.5f, -1};
  const std::pair<int, int> scales[] = {{0, 0}, {1, 1}, {2, 9}, {9, 1}, {4, 5}, {5, 4}, {8, 8}, {8, 3}, {7, 8},
                                        {6, 8}, {8, 0}, {0, 8}, {3, 3}, {9, 10}, {10, 6}, {1, 8}};
  std::vector<ARGB> expect(3 * kN), got(3 * kN);
  for (int type = 1; type <= 18; ++type)
    for (const auto& [fi, bi] : scales) {
      const int32_t fs = ChopScale(opacities[fi]), bs = ChopScale(opacities[bi]);
      SelectChopRow(type, LaneWidth::kScalar)(fg.data(), bg.data(), expect.data(), 3 * kN, fs, bs);
      for (LaneWidth lanes : {LaneWidth::kSse2, LaneWidth::kAvx2}) {
        // The whole row, then one that starts off the vector grid and ends short of it.
        for (const auto& [from, n] : {std::pair<size_t, int>{0, 3 * kN}, {1, 3 * kN - 12}}) {
          std::fill(got.begin(), got.end(), 0x5A5A5A5Au);
          SelectChopRow(type, lanes)(fg.data() + from, bg.data() + from, got.data() + from, n, fs, bs);
          for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], i >= from && i < from + n ? expect[i] : 0x5A5A5A5Au)
                << type << " " << static_cast<int>(lanes) << " " << fs << " " << bs << " at " << i << " fg "
                << std::hex << fg[i] << " bg " << bg[i];
        }
      }
    }
}

TEST(LayerMan, MissingInputsAndBadTypes) {
  ChopEffect e;
  EXPECT_STREQ(e.GetName(), "ChopEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 12);
  EXPECT_EQ(e.params.type, 1);
  EXPECT_EQ(e.params.backgroundOpacity, 1.0f);
  EXPECT_EQ(e.params.foregroundOpacity, 1.0f);
  Layers l(5, 4, 5, 4);
  for (int type : {0, 19, -3, 1 << 30}) {
    const ChopParams p{type, 1, 1};
    EXPECT_EQ(e.SetupAndRender(&l.info, &p), 0);
  }
  const ChopParams ok{6, 1, 1};
  FrameInfo noFg = l.info;
  noFg.input2 = nullptr;
  EXPECT_EQ(e.SetupAndRender(&noFg, &ok), 0);
  FrameInfo noBg = l.info;
  noBg.input = nullptr;
  EXPECT_EQ(e.SetupAndRender(&noBg, &ok), 0);
  for (ARGB px : l.out.data) ASSERT_EQ(px, 0xDEADBEEFu);  // nothing written
  EXPECT_EQ(e.SetupAndRender(&l.info, &ok), 1);
  // The foreground comes from the stored record; EndRender lets go of the views.
  EXPECT_EQ(e.info.input2, &l.fg);
  e.EndRender();
  EXPECT_EQ(e.info.output, nullptr);
  EXPECT_EQ(e.info.input, nullptr);
}

TEST(LayerMan, SmallerForegroundShowsTheBackgroundAroundIt) {
  Layers l(7, 5, 4, 3);
  ChopEffect e;
  const ChopParams p{9, 0.8f, 0.7f};
  ASSERT_EQ(e.SetupAndRender(&l.info, &p), 1);
  // Outside the foreground the operation and the composite see a transparent black pixel.
  testkit::Pixels fgFull(7, 5, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) fgFull.at(x, y) = l.fgImg->Row(y)[x];
  ImageView vf = fgFull.view();
  PlainRender(vf, l.bg, l.vp, p);
  for (size_t i = 0; i < l.out.data.size(); ++i) ASSERT_EQ(l.out.data[i], l.plain.data[i]) << i;
  EXPECT_EQ(l.out.at(6, 4) & 0x00FFFFFF, l.bgImg->Row(4)[6] & 0x00FFFFFF);
  // A larger foreground: only the output's part of it is used.
  Layers big(4, 3, 9, 6);
  ASSERT_EQ(e.SetupAndRender(&big.info, &p), 1);
  PlainRender(big.fg, big.bg, big.vp, p);
  for (size_t i = 0; i < big.out.data.size(); ++i) ASSERT_EQ(big.out.data[i], big.plain.data[i]) << i;
}

TEST(LayerMan, EndToEndThroughTheHost) {
  Registry* reg = testkit::LoadPlugin("layer_man")->registry();
  EXPECT_EQ(color_reference::DescribeRegistry(reg),
            "VornInterface 80056843 3 128 Kelvora | ChOp | Channel Operations on Layers | Layer Man");
  auto op = testkit::NewOperator("layer_man");
  std::string combo = "Type 6C7974D3 Numb | 10030006=ComC";
  for (const char* item : kChopTypes) combo += std::string(" 18050000=") + item;
  EXPECT_EQ(color_reference::DescribeInputs(op.get()),
            "Main Input 01706EC9 Imag |\n"
            "Background Opacity 646E6CC2 Numb | 10030006=SliC 20030000=0 20030001=1 20030004=1\n"
            "Foreground Opacity 706172D7 Numb | 10030006=SliC 20030000=0 20030001=1 20030004=1\n" +
                combo + " 20030004=0\n" + "Foreground 02706EC9 Imag | 10030003=1\n");
  EXPECT_EQ(kChopTypes[10], std::string("Tie me Up"));
  auto fg = testkit::NoiseImage(11, 6, 21), bg = testkit::NoiseImage(11, 6, 22);
  testkit::SetControl(op.get(), "Type", 10);  // item 11, Tie me Up
  testkit::SetControl(op.get(), "Background Opacity", 0.75);
  testkit::SetControl(op.get(), "Foreground Opacity", 0.5);
  auto out = vornhost::Render(op.get(), 0, false, bg.get(), fg.get());
  ASSERT_TRUE(out);
  testkit::Pixels plain(11, 6);
  ImageView vf = MakeImageView(fg->rows.back(), fg->strideBytes, 11, 6, 0);
  ImageView vb = MakeImageView(bg->rows.back(), bg->strideBytes, 11, 6, 0);
  ImageView vp = plain.view();
  PlainRender(vf, vb, vp, {11, 0.75f, 0.5f});
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 11; ++x) ASSERT_EQ(out->Row(y)[x], plain.at(x, y)) << x << "," << y;
  // No foreground: nothing is rendered and the host gets the new image as it came.
  auto none = vornhost::Render(op.get(), 0, true, bg.get());
  ASSERT_TRUE(none);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 11; ++x) ASSERT_EQ(none->Row(y)[x], 0u);
}

TEST(LayerMan, RenderThroughVorn) {
  const std::string dir = testkit::TempDir("layer_man_vorn");
  auto fg = testkit::NoiseImage(8, 5, 41), bg = testkit::NoiseImage(8, 5, 42);
  testkit::WritePng(dir + "/fg.png", *fg);
  testkit::WritePng(dir + "/bg.png", *bg);
  const auto r = testkit::RunVorn("render layer_man -i " + dir + "/bg.png --input2 " + dir + "/fg.png -o " + dir +
                                  "/out.png --set \"Type=Luminosity\" --set \"Foreground Opacity=0.625\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  testkit::Pixels plain(8, 5);
  ImageView vf = MakeImageView(fg->rows.back(), fg->strideBytes, 8, 5, 0);
  ImageView vb = MakeImageView(bg->rows.back(), bg->strideBytes, 8, 5, 0);
  ImageView vp = plain.view();
  PlainRender(vf, vb, vp, {18, 1.0f, 0.625f});
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out->Row(y)[x], plain.at(x, y)) << x << "," << y;
  // Without the foreground nothing is drawn, and vorn says why.
  const auto none = testkit::RunVorn("render layer_man -i " + dir + "/bg.png -o " + dir + "/none.png");
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_NE(none.err.find("warning"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("Foreground"), std::string::npos) << none.err;
  auto blank = testkit::ReadPng(dir + "/none.png");
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(blank->Row(y)[x], 0u);
}
