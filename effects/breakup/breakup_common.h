// Small arithmetic shared by the break-up effects.
#pragma once

#include <cmath>
#include <cstdint>

#include "effect.h"

namespace breakup {

inline constexpr double kPi = 3.14159265358979323846;

// The floored remainder of x by m (m > 0), in [0, m] after rounding.
inline double FlooredMod(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

// A coordinate as a float, for the samplers and the renderers. Anything far past a picture
// is held at +-1e30 first, so the conversion never overflows; NaN passes through.
inline float SampleCoord(double v) {
  if (v < -1e30) return -1e30f;
  if (v > 1e30) return 1e30f;
  return static_cast<float>(v);
}

// Width and height of an output's clip rectangle.
inline int32_t ClipWidth(const ImageView& v) { return v.clipRight - v.clipLeft; }
inline int32_t ClipHeight(const ImageView& v) { return v.clipBottom - v.clipTop; }

}  // namespace breakup
