// Plain forms of the Zada Zodidi and Particle Action steps for the tests: every quantity
// written out one after the other, one function call per pixel, nothing shared with the
// effects' own sweep.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ball_action.h"
#include "math_toolkit.h"
#include "particle_action.h"
#include "particle_renderers.h"
#include "pixel_toolkit.h"
#include "testkit.h"

namespace ball_action_reference {

using namespace ball_action;
using namespace particle_action;

// A picture top-down, row y at y * w.
struct Picture {
  int w = 0, h = 0;
  std::vector<ARGB> px;
  Picture() = default;
  Picture(int w_, int h_, ARGB fill = 0) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_, fill) {}
  ARGB& at(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
  ARGB at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
  // The view points into px with a stride of w * 4 bytes, so it must not outlive the picture or a
  // resize of px.
  ImageView view() { return MakeImageView(px.data(), w * 4, w, h, 1); }
};

// Noise with a share of fully transparent and of half transparent pixels.
inline Picture Noise(int w, int h, uint32_t seed, int transparentEvery = 5) {
  Picture p(w, h);
  uint32_t s = seed * 2654435761u + 1;
  for (ARGB& v : p.px) {
    s = s * 1664525u + 1013904223u;
    v = s ^ (s >> 13);
    // transparentEvery must not be 0. With the default 5, a top byte of 10 gives 0 (transparent),
    // 11 gives 1 (half) and 12 gives 2 (opaque).
    const uint32_t r = (s >> 24) % static_cast<uint32_t>(transparentEvery);
    // Clears only the alpha, so colour stays under transparent pixels and a step that wrongly uses
    // it shows up in a comparison.
    if (r == 0) v &= 0x00FFFFFF;
    else if (r == 1) v = (v & 0x00FFFFFF) | 0x80000000u;
    else v |= 0xFF000000u;
  }
  return p;
}

// pi / 180 as a 32-bit constant, used in double.
constexpr double kRad = 0.017453292f;

// Multiplies before dividing and truncates toward zero: (-3, 180, 7) gives -540 / 7 = -77. The
// zero test matters for a picture one pixel wide or high, where half the size is 0.
inline int PlainQuot(int a, int scale, int b) { return b == 0 ? 0 : a * scale / b; }

// The twelve selectors as their table reads.
inline int PlainTwist(int type, int x, int y, int W, int H, float halfDiag, ARGB s) {
  // The result indexes PlainSweep's 181-entry table, so each selector has to stay within 0..180.
  const int hw = W / 2, hh = H / 2;
  const int r = (s >> 16) & 0xFF, g = (s >> 8) & 0xFF, b = s & 0xFF;
  switch (type) {
    case 2: return y * 180 / H;
    case 3: return std::abs(PlainQuot(x - hw, 180, hw));
    case 4: return std::abs(PlainQuot(y - hh, 180, hh));
    case 5: {
      const int t = static_cast<int>(FastSqrt(static_cast<float>((x - hw) * (x - hw) + (y - hh) * (y - hh))) * 90 / halfDiag);
      return std::min(t, 90);
    }
    // Uses up a random number, so it has to run once for each visible sample, after that sample's
    // three scatter draws.
    case 6: return static_cast<int>(static_cast<double>(FrameRandomStep()) / 4294967296.0 * 180);
    case 7: return r * 180 / 255;
    case 8: return g * 180 / 255;
    case 9: return b * 180 / 255;
    case 10: return (r + g + b) * 180 / 765;
    case 11: return (std::abs(PlainQuot(y - hh, 180, hh)) + std::abs(PlainQuot(x - hw, 180, hw))) / 2;
    // The signed parts are added before abs, so opposite sides cancel: with hw = hh = 50, the
    // point (75, 25) gives 45 - 45 = 0, where selector 11 gives 90.
    case 12: return std::abs(PlainQuot(x - hw, 90, hw) + PlainQuot(y - hh, 90, hh));
    default: return x * 180 / W;
  }
}

// R is the radius and sx, sy the centre in output pixels, all after perspective. bz is depth,
// larger being farther, and S is the source pixel with its alpha.
struct Ball {
  float R, sx, sy, bz;
  ARGB S;
};

// The balls (or particles) of one sweep in sweep order, before any size or overlap test.
// radians selects Particle Action's table.
inline std::vector<Ball> PlainSweep(const BallActionParams& p, const Picture& in, int W, int H, bool particle) {
  // One rotation per twist value. Entry i carries (180 - i) / 180 of the full twist: with
  // twistAmount 0.5, entry 0 turns by 180 degrees, entry 90 by 90 and entry 180 by none.
  Matrix3 table[181];
  for (int i = 0; i < 181; ++i) {
    float X, Y, Z, a;
    if (particle) {
      const float x0 = static_cast<float>(p.rotationX * kRad * 360.0);
      const float y0 = static_cast<float>(p.rotationY * kRad * 360.0);
      const float z0 = static_cast<float>(p.rotationZ * kRad * 360.0);
      a = static_cast<float>((180 - i) * (p.twistAmount * kRad * 360.0) * 0.0055555557f);
      // The base angle was already rounded to float before this sum, while the degree branch below
      // adds to the unrounded product. The roundings are part of the expected result, so the two
      // branches should not be merged.
      X = p.affectX ? static_cast<float>(double(x0) + a) : x0;
      Y = p.affectY ? static_cast<float>(double(y0) + a) : y0;
      Z = p.affectZ ? static_cast<float>(double(z0) + a) : z0;
      EulerRotation(&table[i], X, Y, Z, 1);
    } else {
      a = static_cast<float>((180 - i) * (p.twistAmount * 360.0) * 0.0055555557f);
      X = static_cast<float>(p.rotationX * 360.0 + (p.affectX ? a : 0.0f));
      Y = static_cast<float>(p.rotationY * 360.0 + (p.affectY ? a : 0.0f));
      Z = static_cast<float>(p.rotationZ * 360.0 + (p.affectZ ? a : 0.0f));
      EulerRotation(&table[i], X, Y, Z, 0);
    }
  }
  const float D = static_cast<float>(FastSqrt(static_cast<float>(W * W + H * H)));
  const float halfDiag = static_cast<float>(D * 0.5);
  const int hw = W / 2, hh = H / 2;
  const float cx = static_cast<float>(hw + (p.centerX - 0.5) * W);
  // The particle form uses 0.475, so a centerY of 0.5 sits a little below the middle: with H =
  // 200, cy is 100 + 0.025 * 200 = 105.
  const float cy = static_cast<float>(hh + (p.centerY - (particle ? 0.475 : 0.5)) * H);
  // A depthOffset of 0 means a scale of 1 and avoids the division.
  const float k = p.depthOffset != 0 ? static_cast<float>(1.0 / p.depthOffset) : 1.0f;
  int n = static_cast<int>(p.density * 80.0);
  if (n <= 1) n = 1;
  // Density 0.5 gives n = 40, so a width of 420 is sampled every 10 pixels. A width below n + 2
  // gives 0, which the next line raises to 1 because the loops would otherwise never advance.
  int step = W / (n + 2);
  if (step == 0) step = 1;
  const float size = static_cast<float>(p.size * (particle ? 0.5 : 2.0) * step);
  const float ss = static_cast<float>(p.scatter * halfDiag / 32768.0);
  std::vector<Ball> out;
  // Seeding at the start of each sweep makes the scatter repeat from call to call.
  FrameRandomSeed(14612);
  for (int y = 0; y < H; y += step)
    for (int x = 0; x < W; x += step) {
      // The output may be larger than the input; samples outside it are dropped before any random
      // draw, as are transparent ones.
      if (x >= in.w || y >= in.h) continue;
      const ARGB S = in.at(x, y);
      if ((S >> 24) == 0) continue;
      // Drawn even when scatter is 0. Adding, removing or reordering a draw would change the
      // numbers every later ball gets.
      const int r1 = FrameRandomSigned();
      const int r2 = FrameRandomSigned();
      const int r3 = FrameRandomSigned();
      Vector3 v{static_cast<float>((x - hw) + r1 * static_cast<double>(ss)),
                static_cast<float>((y - hh) + r2 * static_cast<double>(ss)), static_cast<float>(r3 * static_cast<double>(ss))};
      const int t = PlainTwist(p.twistType, x, y, W, H, halfDiag, S);
      Vector3 q;
      RotateVector(&q, &v, &table[t]);
      // A point at or behind the eye has no projection. Past this test f is positive: with D =
      // 500, a depth of 500 halves the ball and -250 doubles it.
      if (static_cast<double>(D) + q.z <= 0) continue;
      const float f = static_cast<float>(D / (static_cast<double>(D) + q.z));
      Ball b;
      b.R = static_cast<float>(static_cast<double>(k) * f * size);
      b.sx = static_cast<float>(cx + static_cast<double>(k) * f * q.x);
      b.sy = static_cast<float>(cy + static_cast<double>(k) * f * q.y);
      b.bz = static_cast<float>(static_cast<double>(k) * q.z);
      b.S = S;
      out.push_back(b);
    }
  return out;
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Both passes of Zada Zodidi over a W x H output, top-down.
inline std::vector<ARGB> PlainBalls(const BallActionParams& p, const Picture& in, int W, int H, bool full) {
  std::vector<ARGB> out(static_cast<size_t>(W) * H, 0);
  std::vector<float> zbuf(out.size(), 10000000.0f);
  const std::vector<Ball> balls = PlainSweep(p, in, W, H, false);
  // Pass 0 draws the cores and fills the depth buffer; pass 1 adds the soft rims against those
  // finished depths. Without full, only the cores are drawn.
  for (int pass = 0; pass < (full ? 2 : 1); ++pass)
    for (const Ball& b : balls) {
      const float R = b.R;
      // Written as a negation so that a NaN radius is rejected too.
      if (!(R >= 1)) continue;
      if (!(0 < b.sx + static_cast<double>(R) && W > b.sx - static_cast<double>(R) && 0 < b.sy + static_cast<double>(R) &&
            H > b.sy - static_cast<double>(R)))
        continue;
      // The box reaches at least one pixel beyond the radius, to cover the truncation in the
      // casts; the d2 tests below decide which pixels really belong to the ball.
      const float g = static_cast<float>(std::ceil(R + 1.0));
      const int xa = Clamp(static_cast<int>(b.sx - static_cast<double>(g)), 0, W);
      const int xb = Clamp(static_cast<int>(b.sx + static_cast<double>(g)), 0, W);
      const int ya = Clamp(static_cast<int>(b.sy - static_cast<double>(g)), 0, H);
      const int yb = Clamp(static_cast<int>(b.sy + static_cast<double>(g)), 0, H);
      const float R2 = static_cast<float>(static_cast<double>(R) * R);
      // Splits core from rim one pixel inside the edge. Both tests are strict, so a pixel with d2
      // exactly equal to inner belongs to neither pass.
      const float inner = static_cast<float>((R - 1.0) * (R - 1.0));
      const float shade = static_cast<float>(128.0 / R2);
      // Depths are kept in 1/256 units, and the surface bulges toward the viewer by R at the
      // centre. With R = 4 and bz = 10, z is 2560 - 1024 = 1536 at the centre and 2560 at the
      // edge.
      const float depthFactor = static_cast<float>(256.0 / R);
      const float base = static_cast<float>(256.0 * b.bz);
      // Makes rim alpha fall from Sa at inner to 0 at R2: with R = 3, Sa = 200 and d2 = 6.5 it is
      // 2.5 * 200 / 5 = 100.
      const float rimFactor = static_cast<float>(1.0 / (static_cast<double>(R2) - inner));
      const int Sa = static_cast<int>(b.S >> 24);
      for (int j = ya; j < yb; ++j)
        for (int i = xa; i < xb; ++i) {
          const float dx = static_cast<float>(b.sx - static_cast<double>(i));
          const float dy = static_cast<float>(b.sy - static_cast<double>(j));
          const float d2 = static_cast<float>(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
          if (pass == 0 && !(d2 < inner)) continue;
          if (pass == 1 && !(inner < d2 && d2 < R2)) continue;
          ARGB C = Darken(b.S, static_cast<int>(static_cast<double>(shade) * d2));
          const float z = static_cast<float>(base + static_cast<double>(depthFactor) * (static_cast<double>(d2) - R2));
          float& zb = zbuf[static_cast<size_t>(j) * W + i];
          // Positive when the new surface is nearer than the stored one. A tie counts as nearer,
          // so the later ball goes on top.
          const float gap = static_cast<float>(static_cast<double>(zb) - z);
          ARGB& M = out[static_cast<size_t>(j) * W + i];
          int A = Sa;
          if (pass == 1) {
            A = static_cast<int>((static_cast<double>(R2) - d2) * Sa * rimFactor);
            C = (C & 0xFFFFFF) | (static_cast<ARGB>(A) << 24);
          }
          if (gap >= 0) {
            // Rims leave the depth alone, so a half-covered edge pixel never hides what is drawn
            // after it.
            if (pass == 0) zb = z;
            // Surfaces less than one depth unit apart are mixed rather than cut hard; the weight
            // runs from 256 at equal depth down to 0 at a gap of 256.
            if (gap < 256) C = LerpARGB(C, M, static_cast<int>(256 - static_cast<double>(gap)));
            M = AlphaOver(C, M);
          } else if ((M >> 24) < 255) {
            // The new surface lies behind, so it goes under M, and only where M still lets
            // something through.
            const float bb = -gap;
            if (bb < 256) {
              const int t = pass == 0 ? static_cast<int>(Sa * static_cast<double>(bb) / 256)
                                      : static_cast<int>(A * static_cast<double>(bb)) >> 8;
              C = LerpARGB(M, C, t);
            }
            M = AlphaOver(M, C);
          }
        }
    }
  return out;
}

inline BallActionParams BallPart(const ParticleActionParams& p) {
  // Filled by position, so this list must follow the field order of BallActionParams.
  return {p.density,     p.size,    p.scatter, p.rotationX,   p.rotationY, p.rotationZ, p.twistAmount,
          p.centerX,     p.centerY, p.depthOffset, p.twistType, p.affectX,   p.affectY,   p.affectZ};
}

// Particle Action's kept particles in sweep order: radius at least 0.55, meeting the
// picture, at most the list's capacity.
inline std::vector<Ball> PlainKeptParticles(const ParticleActionParams& p, const Picture& in, int W, int H) {
  std::vector<Ball> kept;
  // Repeats PlainSweep's step calculation; the two must change together or the capacity no longer
  // fits the grid.
  const size_t step = [&] {
    int n = static_cast<int>(p.density * 80.0);
    if (n <= 1) n = 1;
    const int s = W / (n + 2);
    return static_cast<size_t>(s == 0 ? 1 : s);
  }();
  const size_t capacity = static_cast<size_t>(W) * H / step + 1;
  for (const Ball& b : PlainSweep(BallPart(p), in, W, H, true)) {
    if (!(b.R >= 0.55)) continue;
    if (!(0 < b.sx + static_cast<double>(b.R) && W > b.sx - static_cast<double>(b.R) && 0 < b.sy + static_cast<double>(b.R) &&
          H > b.sy - static_cast<double>(b.R)))
      continue;
    kept.push_back(b);
    // Tested after the push, so the particle that fills the list is still kept.
    if (kept.size() == capacity) break;
  }
  return kept;
}

// Particle Action's kept particles, farthest first with ties in sweep order, drawn one by one.
inline std::vector<ARGB> PlainParticles(const ParticleActionParams& p, Picture& in, int W, int H) {
  // Insertion by depth: a particle goes after every one at least as far.
  std::vector<Ball> sorted;
  for (const Ball& b : PlainKeptParticles(p, in, W, H)) {
    auto it = sorted.begin();
    while (it != sorted.end() && it->bz >= b.bz) ++it;
    sorted.insert(it, b);
  }
  // Holds the rotation without twist: twist moves particles about but leaves every cube and
  // tetrahedron facing the same way.
  Matrix3 base;
  EulerRotation(&base, static_cast<float>(p.rotationX * kRad * 360.0), static_cast<float>(p.rotationY * kRad * 360.0),
                static_cast<float>(p.rotationZ * kRad * 360.0), 1);
  // Maps each light setting from 0..1 to -1..1, so 0.5 means no tilt on that axis.
  const Vector3 light{static_cast<float>(p.lightX * 2.0 - 1), static_cast<float>(p.lightY * 2.0 - 1), 0};
  Picture out(W, H);
  ImageView vo = out.view(), vi = in.view();
  for (const Ball& b : sorted) {
    const Vector3 c{b.sx, b.sy, 0};
    const float alpha = static_cast<float>((b.S >> 24) * static_cast<double>(0.003921569f));
    switch (p.particleType) {
      case 1: DrawStar(4 * b.R, b.sx, b.sy, b.S, &vo); break;
      case 2: DrawShadedSphere(b.R, b.sx, b.sy, b.S, &vo); break;
      case 3: DrawFadedSphere(b.R, b.sx, b.sy, b.S, &vo); break;
      case 4: DrawShadedFadedSphere(b.R, b.sx, b.sy, b.S, &vo); break;
      case 5: DrawBubble(b.R, b.sx, b.sy, b.S, &vo); break;
      case 6: case 7: case 8: case 9: {
        // Types 6 to 9 index this list, so type 8 uses mode 5. The lens gets the input picture and
        // only the alpha of b.S, not its colour.
        const int modes[4] = {0, 1, 5, 6};
        DrawLens(modes[p.particleType - 6], b.R, b.sx, b.sy, &vi, &vo, static_cast<int>(b.S >> 24), 0, nullptr);
        break;
      }
      case 10: DrawCubeShaded(b.R, b.sx, b.sy, base, light, b.S, &vo); break;
      case 11: DrawCubeTextured(b.R, c, base, light, b.R, b.sx, b.sy, alpha, &vi, &vo); break;
      case 12: DrawTetraShaded(b.R, b.sx, b.sy, base, light, b.S, &vo); break;
      case 13: DrawTetraTextured(b.R, c, base, light, b.R, b.sx, b.sy, alpha, &vi, &vo); break;
      default: break;
    }
  }
  return out.px;
}

// One render of an effect object into a fresh output of W x H (filled with `fill` first).
template <class E>
std::vector<ARGB> RenderEffect(E& e, Picture& in, int W, int H, int quality, ARGB fill = 0x5A5A5A5A, int32_t* result = nullptr) {
  // A non-zero fill exposes output pixels that the effect fails to write.
  Picture out(W, H, fill);
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  // info refers to local views, so SetImages, Render and EndRender all have to finish before this
  // function returns.
  info.input = &vi;
  info.output = &vo;
  e.quality = quality;
  e.SetImages(&info);
  const int32_t r = e.Render();
  if (result) *result = r;
  e.EndRender();
  return out.px;
}

template <class E, class P>
std::vector<ARGB> RenderWith(const P& p, Picture& in, int W, int H, int quality) {
  // A new object for each call keeps state from one render out of the next; parameters are set
  // before the images.
  E e;
  e.SetParams(&p);
  return RenderEffect(e, in, W, H, quality);
}

inline int CountVisible(const std::vector<ARGB>& px) {
  int n = 0;
  // Looks at alpha alone: 0x00FFFFFF adds 0 and 0x01000000 adds 1.
  for (ARGB v : px) n += (v >> 24) != 0;
  return n;
}

}  // namespace ball_action_reference
