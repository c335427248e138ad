// What Zada Zodidi and Particle Action share: the twist selectors, the table of twist
// rotations, the grid set-up and the sweep that places one ball or particle per grid point.
#pragma once

#include <cmath>
#include <cstdint>

#include "effect.h"
#include "math_toolkit.h"

constexpr int32_t kTwistEntries = 181;  // twist index 0 (full twist) .. 180 (no twist)
constexpr uint32_t kGridSeed = 14612;

// What a twist selector sees besides the grid position.
struct TwistContext {
  int32_t width = 0, height = 0;
  int32_t halfWidth = 0, halfHeight = 0;  // integer halves
  float halfDiagonal = 0;
  const ARGB* source = nullptr;  // the source pixel at the grid point
};

// A twist index in 0 .. 180 for grid column x, row y (0 <= x < width, 0 <= y < height).
using TwistSelector = int32_t (*)(int32_t x, int32_t y, const TwistContext& ctx);

// twistType 1 .. 12; anything else selects "Twist X".
TwistSelector SelectTwist(int32_t twistType);

// The eight inputs of the twist table, in block order.
struct TwistInputs {
  float rotationX, rotationY, rotationZ, twistAmount;
  int32_t twistType, affectX, affectY, affectZ;
};
bool TwistInputsDiffer(const TwistInputs& a, const TwistInputs& b);

// Zada Zodidi's table: angles in degrees.
void BuildTwistTableDegrees(const TwistInputs& in, Matrix3 table[kTwistEntries]);
// Particle Action's table, with angles in radians, and its base matrix (no twist).
void BuildTwistTableRadians(const TwistInputs& in, Matrix3 table[kTwistEntries], Matrix3* base);

// The grid and the projection of one render.
struct TwistGrid {
  int32_t width = 0, height = 0, halfWidth = 0, halfHeight = 0;
  int32_t step = 1;      // grid step for rows and columns
  float diagonal = 0;    // D
  float halfDiagonal = 0;
  float cx = 0, cy = 0;  // effect centre on the screen
  float depthScale = 1;  // k
  float size = 0;        // ball or particle size before perspective
  float scatterScale = 0;
};

// centreRefY is the centre fraction the vertical offset is measured from; sizeFactor the
// grid steps per unit of size.
TwistGrid MakeTwistGrid(int32_t width, int32_t height, float density, float size, float scatter, float centerX,
                        float centerY, float depthOffset, double centreRefY, double sizeFactor);

// One placed ball or particle.
struct Placed {
  float radius, x, y, depth;
  ARGB colour;
};
static_assert(sizeof(Placed) == 20, "five words, as Particle Action's list record");

// Sweeps the grid rows outer, columns inner, after seeding the frame random generator.
// Grid points outside `input` or with alpha 0 draw no random numbers. Balls at or behind
// the viewer, and those whose size or place is not a finite number, never reach `visit`;
// visit returns false to end the sweep.
template <class Visit>
void SweepTwistGrid(const TwistGrid& g, const ImageView& input, const Matrix3* table, TwistSelector select,
                    Visit&& visit) {
  FrameRandomSeed(kGridSeed);
  TwistContext ctx;
  ctx.width = g.width;
  ctx.height = g.height;
  ctx.halfWidth = g.halfWidth;
  ctx.halfHeight = g.halfHeight;
  ctx.halfDiagonal = g.halfDiagonal;
  const int64_t rows = g.height < input.height ? g.height : input.height;
  const int64_t cols = g.width < input.width ? g.width : input.width;
  const double D = g.diagonal, k = g.depthScale, ss = g.scatterScale;
  for (int64_t y = 0; y < rows; y += g.step) {
    const ARGB* row = ViewRow(input, static_cast<int32_t>(y));
    for (int64_t x = 0; x < cols; x += g.step) {
      const ARGB s = row[x];
      if ((s >> 24) == 0) continue;
      const int32_t r1 = FrameRandomSigned(), r2 = FrameRandomSigned(), r3 = FrameRandomSigned();
      Vector3 p, q;
      p.x = static_cast<float>(static_cast<double>(x - g.halfWidth) + r1 * ss);
      p.y = static_cast<float>(static_cast<double>(y - g.halfHeight) + r2 * ss);
      p.z = static_cast<float>(r3 * ss);
      ctx.source = row + x;
      const int32_t t = select(static_cast<int32_t>(x), static_cast<int32_t>(y), ctx);
      RotateVector(&q, &p, &table[t]);
      const double denom = D + q.z;
      if (!(denom > 0)) continue;
      const double kf = k * static_cast<float>(D / denom);
      Placed b;
      b.radius = static_cast<float>(kf * g.size);
      b.x = static_cast<float>(g.cx + kf * q.x);
      b.y = static_cast<float>(g.cy + kf * q.y);
      b.depth = static_cast<float>(k * q.z);
      b.colour = s;
      if (!std::isfinite(b.radius) || !std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.depth)) continue;
      if (!visit(b)) return;
    }
  }
}

// The overlap test: the bounding square of radius r about (x, y) meets the clip rectangle.
inline bool OverlapsClip(const ImageView& out, float r, float x, float y) {
  return out.clipLeft < static_cast<double>(x) + r && out.clipRight > static_cast<double>(x) - r &&
         out.clipTop < static_cast<double>(y) + r && out.clipBottom > static_cast<double>(y) - r;
}
