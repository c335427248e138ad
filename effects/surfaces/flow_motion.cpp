#include "flow_motion.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "parallel.h"
#include "warp_sampler.h"

namespace flow_motion {

namespace {
// trunc for a finite value without a library call: at 2^52 and beyond a double is whole.
inline double Trunc(double v) {
  return std::fabs(v) < 4503599627370496.0 ? static_cast<double>(static_cast<int64_t>(v)) : v;
}
}  // namespace

float FoldCoordinate(float v, const FoldRange& r) {
  if (!std::isfinite(v)) return std::numeric_limits<float>::quiet_NaN();
  if (r.d == 0) return 0.0f;
  // The period index stays in floating point: pushed far enough, it leaves the int range.
  double q = Trunc(v * r.reciprocal);
  double t = v - q * r.d;
  if (t < 0) {
    q -= 1;
    t += r.d;
  }
  return static_cast<float>(q == 0 ? t : r.d - t);
}

void FlowMotionEffect::SetImages(const FrameInfo* info) {
  CEffect::SetImages(info);
  if (!output) return;
  const int32_t w = output->clipRight - output->clipLeft, h = output->clipBottom - output->clipTop;
  if (w == sizeW && h == sizeH) return;
  sizeW = w;
  sizeH = h;
  foldX.d = static_cast<double>(w) - 2;
  foldY.d = static_cast<double>(h) - 2;
  foldX.reciprocal = foldX.d != 0 ? 1.0 / foldX.d : 0;
  foldY.reciprocal = foldY.d != 0 ? 1.0 / foldY.d : 0;
  diagonal2 = static_cast<double>(w) * w + static_cast<double>(h) * h;
}

int32_t FlowMotionEffect::Render() {
  if (!input || !output) return 0;
  const int32_t w = output->clipRight - output->clipLeft, h = output->clipBottom - output->clipTop;
  const double k1x = params.knot1x * static_cast<double>(w), k1y = params.knot1y * static_cast<double>(h);
  const double k2x = params.knot2x * static_cast<double>(w), k2y = params.knot2y * static_cast<double>(h);
  const double falloff = params.falloff > 0.0001 ? params.falloff : 0.0001;  // NaN takes the floor too
  const double soft = std::pow(2.0, 10.0 * falloff) * diagonal2 * 0.0015625;
  double i1 = params.intensity1, i2 = params.intensity2;
  if (params.fine) {
    i1 *= 0.05;
    i2 *= 0.05;
  }
  const double a1 = diagonal2 * i1, a2 = diagonal2 * i2;
  if (i1 == 0 && i2 == 0) {
    // Where the input is smaller the copy leaves output pixels unwritten: clear them first.
    if (input->width < output->width || input->height < output->height || !HasPixels(input))
      FillView(output, nullptr);
    CopyView(input, output);
    return 1;
  }
  // The warp below writes every output pixel, so the copy that would come first is left out.
  if (!HasPixels(output) || w <= 0 || h <= 0) return 1;

  const bool wrap = params.wrap != 0;
  warp::WithSampler<true>(quality, [&]<class S>() {
    ForEachRow(0, h, [&](int32_t y) {
      ARGB* dst = ViewRow(*output, y);
      const double d1y = y - k1y, d2y = y - k2y;
      const double d1y2 = d1y * d1y, d2y2 = d2y * d2y;
      const float fy = static_cast<float>(y);
      for (int32_t x = 0; x < w; ++x) {
        const double d1x = x - k1x, d2x = x - k2x;
        const double f1 = a1 / (d1x * d1x + d1y2 + soft);
        const double f2 = a2 / (d2x * d2x + d2y2 + soft);
        // The displacement is summed in floats.
        float sx = static_cast<float>(x) + static_cast<float>(d1x) * static_cast<float>(f1);
        sx = sx + static_cast<float>(d2x) * static_cast<float>(f2);
        float sy = fy + static_cast<float>(d1y) * static_cast<float>(f1);
        sy = sy + static_cast<float>(d2y) * static_cast<float>(f2);
        if (wrap) {
          sx = FoldCoordinate(sx, foldX);
          sy = FoldCoordinate(sy, foldY);
        }
        dst[x] = S::Sample(input, sy, sx);
      }
    });
  });
  return 1;
}

}  // namespace flow_motion
