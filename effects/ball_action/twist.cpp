/*
 * Prepares the data that SweepTwistGrid works with. A caller picks a selector by twist type,
 * builds a table of 181 rotations from the same inputs, and sets up the grid and its projection.
 * For each grid point the selector then returns an index into that table, where 0 means the full
 * twist, 90 half of it and 180 none. Selectors must stay within 0 to 180, because the sweep uses
 * their result as an index without checking it.
 */
#include "twist.h"

#include <cstdlib>

namespace {

// |a * scale / b| with integer division; a quotient over a zero half counts as 0.
inline int64_t Quot(int64_t a, int64_t scale, int64_t b) { return b == 0 ? 0 : a * scale / b; }

// Since x stays below the width the result is at most 179: with width 200, column 50 gives 9000 /
// 200 = 45.
int32_t TwistX(int32_t x, int32_t, const TwistContext& c) { return static_cast<int32_t>(Quot(x, 180, c.width)); }
int32_t TwistY(int32_t, int32_t y, const TwistContext& c) { return static_cast<int32_t>(Quot(y, 180, c.height)); }

// The distance from the middle column, 0 there and 180 at the left edge. With width 8 the half is
// 4, so column 0 gives 180 but column 7 only 3 * 180 / 4 = 135.
int32_t TwistCenterX(int32_t x, int32_t, const TwistContext& c) {
  return static_cast<int32_t>(std::llabs(Quot(int64_t{x} - c.halfWidth, 180, c.halfWidth)));
}
int32_t TwistCenterY(int32_t, int32_t y, const TwistContext& c) {
  return static_cast<int32_t>(std::llabs(Quot(int64_t{y} - c.halfHeight, 180, c.halfHeight)));
}

// Covers only 0 to 90, so the twist falls from full at the centre to half at the corners. The
// final limit holds 90 when rounding takes a corner slightly past the half diagonal.
int32_t TwistRadius(int32_t x, int32_t y, const TwistContext& c) {
  const int64_t dx = int64_t{x} - c.halfWidth, dy = int64_t{y} - c.halfHeight;
  const double r = FastSqrt(static_cast<float>(dx * dx + dy * dy));
  const int32_t t = TruncToInt(r * 90 / c.halfDiagonal);
  return t < 90 ? t : 90;
}

// Takes one more draw from the frame generator after the sweep's three scatter draws, so this
// twist type also changes the scatter of later points. The scaled value stays below 180.
int32_t TwistRandom(int32_t, int32_t, const TwistContext&) {
  const uint32_t v = FrameRandomStep();
  return static_cast<int32_t>(v * 0x1p-32 * 180);
}

int32_t TwistRed(int32_t, int32_t, const TwistContext& c) { return static_cast<int32_t>(((*c.source >> 16) & 0xFF) * 180 / 255); }
int32_t TwistGreen(int32_t, int32_t, const TwistContext& c) { return static_cast<int32_t>(((*c.source >> 8) & 0xFF) * 180 / 255); }
int32_t TwistBlue(int32_t, int32_t, const TwistContext& c) { return static_cast<int32_t>((*c.source & 0xFF) * 180 / 255); }

// The three channels sum to at most 765, so white gives 180 and black 0.
int32_t TwistBrightness(int32_t, int32_t, const TwistContext& c) {
  const ARGB s = *c.source;
  return static_cast<int32_t>((((s >> 16) & 0xFF) + ((s >> 8) & 0xFF) + (s & 0xFF)) * 180 / 765);
}

int32_t TwistDiamond(int32_t x, int32_t y, const TwistContext& c) {
  return static_cast<int32_t>((std::llabs(Quot(int64_t{y} - c.halfHeight, 180, c.halfHeight)) +
                               std::llabs(Quot(int64_t{x} - c.halfWidth, 180, c.halfWidth))) /
                              2);
}

// The two signed parts are added before the absolute value is taken, so they can cancel: the top
// left corner gives |-90 - 90| = 180, while points right of and equally far above the centre give
// about 0.
int32_t TwistRectangle(int32_t x, int32_t y, const TwistContext& c) {
  return static_cast<int32_t>(
      std::llabs(Quot(int64_t{x} - c.halfWidth, 90, c.halfWidth) + Quot(int64_t{y} - c.halfHeight, 90, c.halfHeight)));
}

// The order must match kTwistTypeItems, because the combo's 1-based value picks the entry.
constexpr TwistSelector kSelectors[12] = {TwistX,   TwistY,     TwistCenterX, TwistCenterY,    TwistRadius,  TwistRandom,
                                          TwistRed, TwistGreen, TwistBlue,    TwistBrightness, TwistDiamond, TwistRectangle};

// The three Euler angles of one entry, each plus the twist where its switch is on.
void Entry(const TwistInputs& in, double x0, double y0, double z0, float twist, int radians, Matrix3* m) {
  EulerRotation(m, static_cast<float>(in.affectX ? x0 + twist : x0), static_cast<float>(in.affectY ? y0 + twist : y0),
                static_cast<float>(in.affectZ ? z0 + twist : z0), radians);
}

}  // namespace

TwistSelector SelectTwist(int32_t twistType) {
  return twistType >= 1 && twistType <= 12 ? kSelectors[twistType - 1] : kSelectors[0];
}

// Exact comparison: a NaN angle counts as different even from itself, and switches of 1 and 2
// differ although both are on.
bool TwistInputsDiffer(const TwistInputs& a, const TwistInputs& b) {
  return a.rotationX != b.rotationX || a.rotationY != b.rotationY || a.rotationZ != b.rotationZ ||
         a.twistAmount != b.twistAmount || a.affectX != b.affectX || a.affectY != b.affectY ||
         a.affectZ != b.affectZ || a.twistType != b.twistType;
}

// Rotations and twist come in as turns, so 0.25 becomes 90 degrees.
void BuildTwistTableDegrees(const TwistInputs& in, Matrix3 table[kTwistEntries]) {
  const double x0 = static_cast<double>(in.rotationX) * 360, y0 = static_cast<double>(in.rotationY) * 360,
               z0 = static_cast<double>(in.rotationZ) * 360;
  const double amount = static_cast<double>(in.twistAmount) * 360;
  for (int32_t i = 0; i < kTwistEntries; ++i) {
    // Falls linearly with i. A twistAmount of 0.5 is 180 degrees, giving about 180 at entry 0, 90
    // at entry 90 and exactly 0 at entry 180.
    const float a = static_cast<float>((180 - i) * amount * static_cast<double>(0.0055555557f));
    Entry(in, x0, y0, z0, a, 0, &table[i]);
  }
}

void BuildTwistTableRadians(const TwistInputs& in, Matrix3 table[kTwistEntries], Matrix3* base) {
  constexpr double kRad = 0.017453292f;
  // Rounded to float before the twist is added, whereas the degree table keeps these sums in
  // double; mixing the two would change low bits of the matrices.
  const float x0 = static_cast<float>(in.rotationX * kRad * 360), y0 = static_cast<float>(in.rotationY * kRad * 360),
              z0 = static_cast<float>(in.rotationZ * kRad * 360);
  const double amount = in.twistAmount * kRad * 360;
  for (int32_t i = 0; i < kTwistEntries; ++i) {
    const float a = static_cast<float>((180 - i) * amount * static_cast<double>(0.0055555557f));
    Entry(in, x0, y0, z0, a, 1, &table[i]);
  }
  // Uses the same rounded angles as the table, so for a finite twist amount it equals entry 180.
  EulerRotation(base, x0, y0, z0, 1);
}

TwistGrid MakeTwistGrid(int32_t width, int32_t height, float density, float size, float scatter, float centerX,
                        float centerY, float depthOffset, double centreRefY, double sizeFactor) {
  TwistGrid g;
  g.width = width > 0 ? width : 0;
  g.height = height > 0 ? height : 0;
  // 64-bit, so that the squares below cannot overflow for large pictures.
  const int64_t w = g.width, h = g.height;
  g.diagonal = static_cast<float>(FastSqrt(static_cast<float>(w * w + h * h)));
  g.halfDiagonal = static_cast<float>(g.diagonal * 0.5);
  g.halfWidth = g.width / 2;
  g.halfHeight = g.height / 2;
  // A centre of 0.5 lands on the integer half: width 100 with centerX 0.75 gives 50 + 25 = 75.
  g.cx = static_cast<float>(g.halfWidth + (centerX - 0.5) * g.width);
  g.cy = static_cast<float>(g.halfHeight + (centerY - centreRefY) * g.height);
  g.depthScale = depthOffset != 0 ? static_cast<float>(1.0 / depthOffset) : 1.0f;
  // Density 0.4 gives n = 32, so a width of 1920 has a step of 1920 / 34 = 56. The lower limit of
  // 1 keeps the divisor at 3 or more.
  int64_t n = TruncToInt(density * 80.0);
  if (n <= 1) n = 1;
  const int64_t step = w / (n + 2);
  // A zero step would keep the sweep's loops from ever advancing.
  g.step = step == 0 ? 1 : static_cast<int32_t>(step);
  g.size = static_cast<float>(size * sizeFactor * g.step);
  // The factor 2^-15 scales the sweep's signed random draws: with scatter 1, a draw of 16384 moves
  // a point by half of halfDiagonal.
  g.scatterScale = static_cast<float>(scatter * static_cast<double>(g.halfDiagonal) * 0x1p-15);
  return g;
}
