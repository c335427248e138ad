#include "scale_wipe.h"

#include <cmath>
#include <cstring>

#include "math_toolkit.h"
#include "parallel.h"
#include "wipe_common.h"

namespace scale_wipe {

void ScalewipeEffect::SetParams(const void* block) {
  ScalewipeParams p;
  std::memcpy(&p, block, sizeof p);
  if (p.direction != params.direction) {
    // A dial reading of D degrees gives theta = -D degrees. The degree is the float nearest
    // pi/180, as in the toolkit's rotations: at a multiple of 90 degrees its residue moves
    // nearest samples across pixel edges.
    constexpr double kRad = 0.017453292f;
    const double theta = (static_cast<double>(p.direction) * 360.0 - 90.0) * kRad;
    c1 = static_cast<float>(std::cos(theta));
    ns = static_cast<float>(-std::sin(theta));
    s = static_cast<float>(std::sin(theta));
    c2 = static_cast<float>(std::cos(theta));
  }
  params = p;
}

int32_t ScalewipeEffect::Render() {
  if (!input || !output) return 0;
  const int32_t w = wipes::ClipWidth(*output), h = wipes::ClipHeight(*output);
  // Squares in double: no int overflow for any image size.
  const float diag2 = static_cast<float>(static_cast<double>(w) * w + static_cast<double>(h) * h);
  const float halfDiag = static_cast<float>(FastSqrt(diag2) * 0.5);
  const float e = static_cast<float>(static_cast<double>(params.amount) * 10.0);
  const float cx = static_cast<float>(static_cast<double>(params.centerX) * static_cast<float>(w));
  const float cy = static_cast<float>(static_cast<double>(params.centerY) * static_cast<float>(h));
  wipes::CopyInputCleared(input, output);
  if (e == 0.0f) return 1;
  // An empty picture has nothing to stretch (and a half diagonal of 0); a NaN strength
  // stretches no side.
  if (w == 0 || h == 0 || !(e > 0.0f || e < 0.0f)) return 1;
  const float f = static_cast<float>(static_cast<double>(e) / halfDiag);
  const bool positive = e > 0.0f;
  wipes::WithSampler(quality, input, [&](const auto& sample) {
    ForEachRow(0, h, [&](int32_t y) {
      const double dy = static_cast<double>(y) - cy;
      const float m = static_cast<float>(dy * s), o = static_cast<float>(dy * c2);
      ARGB* row = ViewRow(*output, y);
      float dx = -cx;
      for (int32_t x = 0; x < w; ++x, dx += 1.0f) {
        const float v = static_cast<float>(static_cast<double>(dx) * c1 + m);
        if (positive ? !(v > 0.0f) : !(v < 0.0f)) continue;
        const double wd = static_cast<double>(v) / (static_cast<double>(v) * f + 1.0);
        const float wf = static_cast<float>(wd);
        const double b = static_cast<double>(dx) * ns + o;
        row[x] = sample(static_cast<float>(cy + static_cast<double>(wf) * s + b * c2),
                        static_cast<float>(cx + wd * c1 + b * ns));
      }
    });
  });
  return 1;
}

}  // namespace scale_wipe
