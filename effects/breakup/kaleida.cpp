/*
 * Draws a grid of square tiles by tracing each output pixel back to the input. The pixel's offset
 * from its tile centre is folded, turned, moved to the source centre and mirrored into the picture
 * before sampling. Prepare chooses the row functions for the current fold and keeps the cosine and
 * sine between renders; Render puts the sizes, centres and column offsets in a KaleidaFrame and
 * passes it to the function for its quality. The fold is a template argument, so the pixel loop
 * does not branch on the style.
 */
#include "kaleida.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "breakup_common.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace kaleida {

namespace {

template <int F>
inline void Fold(double x, double y, double h, double& a, double& b) {
  // These values stand unless a branch replaces them. The quadrant tests are strict, so in Wheel,
  // Fish Head and Can a point on an axis stays as it is.
  a = x;
  b = y;
  if constexpr (F == 0) {  // Unfold
    a = std::fabs(x);
    b = std::fabs(y);
  } else if constexpr (F == 1) {  // Wheel
    if (x < 0 && y < 0) a = -x, b = -y;
    else if (x < 0 && y > 0) a = y, b = -x;
    else if (x > 0 && y < 0) a = -y, b = x;
  } else if constexpr (F == 2) {  // Fish Head
    if (x < 0 && y < 0) a = -y, b = -x;
    else if (x < 0 && y > 0) a = y, b = -x;
    else if (x > 0 && y < 0) a = x, b = -y;
  } else if constexpr (F == 3) {  // Can
    if (x < 0 && y < 0) a = -y, b = -x;
    else if (x < 0 && y > 0) a = -x, b = y;
    else if (x > 0 && y < 0) a = -y, b = x;
  } else if constexpr (F == 4) {  // Flip Flip
    a = std::fabs(x);
    b = y < 0 ? y + h : y;
  } else if constexpr (F == 5) {  // Flower
    const double ax = std::fabs(x), ay = std::fabs(y);
    a = ax < ay ? ax : ay;
    b = ax < ay ? ay : ax;
  } else if constexpr (F == 6) {  // Cross
    const double lo = x < y ? x : y, hi = x < y ? y : x;
    // For (3, -4) the sum lo + hi is -1 and the result is (-3, 4), whose sum is positive.
    if (lo + hi < 0) a = -hi, b = -lo;
    else a = lo, b = hi;
  } else if constexpr (F == 7) {  // Flipper
    a = y < 0 ? -x : x;
    // With h = 10, (3, -4) gives a = -3 + 10 = 7 and b = 4.
    if (a < 0) a = a + h;
    b = std::fabs(y);
  } else {  // Starfish: the wedge between 45 and 67.5 degrees reflected above 67.5
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double lo = ax < ay ? ax : ay, hi = ax < ay ? ay : ax;
    if (hi < 2.4142136 * lo) {
      a = 0.70710677 * (hi - lo);
      b = 0.70710677 * (lo + hi);
    } else {
      a = lo;
      b = hi;
    }
  }
}

// q is a whole number; past 2^53 every double is even.
inline bool IsOdd(double q) { return std::fabs(q) < 9007199254740992.0 && (static_cast<int64_t>(q) & 1) != 0; }

// A picture one pixel wide or high has the range -1: the same reduction holds, landing in
// [-1, 0], where the clamping samplers stay inside the picture.
inline double Mirror(double v, double d) {
  // A picture two pixels wide or high has the range 0, which cannot be a divisor.
  if (d == 0) return 0;
  // With d = 7, v = 8 gives q = 1, f = 1 and the result 6; v = -1 gives q = -1, f = 6 and the
  // result 1.
  const double q = std::floor(v / d);
  const double f = v - q * d;
  return IsOdd(q) ? d - f : f;
}

template <int F, bool Bilinear>
void Rows(const KaleidaFrame& f) {
  ForEachRow(0, f.h, [&f](int32_t i) {
    const double y = f.tile > 0 ? breakup::FlooredMod((i - f.oy) + 0.5, f.tile) - f.half : 0.0;
    ARGB* row = ViewRow(*f.output, i);
    for (int32_t j = 0; j < f.w; ++j) {
      double a, b;
      Fold<F>(f.colX[j], y, f.half, a, b);
      const double X = Mirror((a * f.cosPhi - b * f.sinPhi) + f.cx, f.dx);
      const double Y = Mirror((a * f.sinPhi + b * f.cosPhi) + f.cy, f.dy);
      row[j] = breakup::Sample<Bilinear, false>(f.input, breakup::SampleCoord(Y), breakup::SampleCoord(X));
    }
  });
}

// [fold][0 nearest, 1 bilinear]
constexpr KaleidaRows kRows[9][2] = {{Rows<0, false>, Rows<0, true>}, {Rows<1, false>, Rows<1, true>},
                                     {Rows<2, false>, Rows<2, true>}, {Rows<3, false>, Rows<3, true>},
                                     {Rows<4, false>, Rows<4, true>}, {Rows<5, false>, Rows<5, true>},
                                     {Rows<6, false>, Rows<6, true>}, {Rows<7, false>, Rows<7, true>},
                                     {Rows<8, false>, Rows<8, true>}};

// Gives each fold a plain pointer signature, so that kFolds can be indexed at run time.
template <int F>
void FoldOne(double x, double y, double h, double* a, double* b) {
  Fold<F>(x, y, h, *a, *b);
}
constexpr void (*kFolds[9])(double, double, double, double*, double*) = {
    FoldOne<0>, FoldOne<1>, FoldOne<2>, FoldOne<3>, FoldOne<4>, FoldOne<5>, FoldOne<6>, FoldOne<7>, FoldOne<8>};

}  // namespace

int32_t KaleidaFoldIndex(int32_t style) {
  // A flow or keyframe can carry any number; only the nine items have folds.
  return style >= 1 && style <= 9 ? style - 1 : kKaleidaDefaultStyle - 1;
}

void KaleidaFold(int32_t fold, double x, double y, double h, double* a, double* b) {
  // The detour through the 1-based style keeps the index inside the table: fold 12 is drawn as
  // fold 7.
  kFolds[KaleidaFoldIndex(fold + 1)](x, y, h, a, b);
}

double KaleidaMirror(double v, double d) { return Mirror(v, d); }

void KaleidaEffect::SetParams(const void* block) {
  params = *static_cast<const KaleidaParams*>(block);
  Prepare();
}

void KaleidaEffect::Prepare() {
  const int32_t fold = KaleidaFoldIndex(params.style);
  rowsFast = kRows[fold][0];
  rowsFull = kRows[fold][1];
  // Comparing bytes lets a NaN rotation match itself, so it does not force new coefficients each
  // time.
  if (prepared_ && std::memcmp(&preparedRotation_, &params.rotation, sizeof(float)) == 0) return;
  const double phi = static_cast<double>(params.rotation) * 360.0 + 180.0;
  const double rad = phi * breakup::kPi / 180.0;
  cosPhi = std::cos(rad);
  sinPhi = std::sin(rad);
  preparedRotation_ = params.rotation;
  prepared_ = true;
}

int32_t KaleidaEffect::Render() {
  if (!input || !output) return 0;
  // The block may have been written without SetParams; the fold and coefficients follow it.
  Prepare();
  KaleidaFrame f{};
  f.input = input;
  f.output = output;
  f.w = breakup::ClipWidth(*output);
  f.h = breakup::ClipHeight(*output);
  if (f.w <= 0 || f.h <= 0) return 1;
  const double t = static_cast<double>(f.w) * params.size;
  f.tile = t > 0 ? t : 0;  // negative, and NaN, give no tiles
  f.half = f.tile / 2;
  f.cx = static_cast<double>(f.w) * params.centreX;
  f.cy = static_cast<double>(f.h) * params.centreY;
  const double gx = params.floatTiles ? f.cx : f.w / 2.0;
  const double gy = params.floatTiles ? f.cy : f.h / 2.0;
  // Half a tile back from the grid centre, so that a tile is centred there. With width 11, size 2
  // and no floating tiles, ox is 5.5 - 11 = -5.5 and column 0 gets the offset 6 - 11 = -5.
  f.ox = gx - f.half;
  f.oy = gy - f.half;
  f.dx = f.w - 2;
  f.dy = f.h - 2;
  f.cosPhi = cosPhi;
  f.sinPhi = sinPhi;

  std::unique_ptr<double[]> colX(new (std::nothrow) double[static_cast<size_t>(f.w)]);
  if (!colX) return 0;
  for (int32_t j = 0; j < f.w; ++j)
    colX[j] = f.tile > 0 ? breakup::FlooredMod((j - f.ox) + 0.5, f.tile) - f.half : 0.0;
  // The frame only borrows the table; colX has to live until the row function returns.
  f.colX = colX.get();
  (quality == 2 ? rowsFull : rowsFast)(f);
  return 1;
}

}  // namespace kaleida
