
#include "threshold_rgb.h"

#include <algorithm>

#include "color_lanes.h"
#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace threshold_rgb {

namespace {

using namespace lanes;

int32_t Level(float amount) { return std::clamp(TruncToInt(static_cast<double>(amount) * 256.0), 0, 256); }

// A channel becomes 255 when (channel >= level) XOR invert.
template <class U>
VORN_LANES_INLINE U Pixel(U p, decltype(ToInt(U{})) lr, decltype(ToInt(U{})) lg, decltype(ToInt(U{})) lb,
                          uint32_t flip) {
  const U a = p & 0xFF000000u;
  const U r = MaskWord(ToInt((p >> 16) & 0xFF) >= lr) & 0xFF0000u;
  const U g = MaskWord(ToInt((p >> 8) & 0xFF) >= lg) & 0xFF00u;
  const U b = MaskWord(ToInt(p & 0xFF) >= lb) & 0xFFu;
  return (a | ((r | g | b) ^ flip)) & MaskWord(a != K<U>(0));
}

template <class U>
VORN_LANES_INLINE void Row(const ARGB* in, ARGB* out, int32_t n, const ThresholdRGBLevels& l) {
  using V = decltype(ToInt(U{}));
  constexpr int32_t kLanes = sizeof(U) / sizeof(ARGB);
  // Held in locals: the stores below could otherwise alias the levels.
  const int32_t lr = l.red, lg = l.green, lb = l.blue;
  const uint32_t flip = l.flip;
  const V vr = K<V>(lr), vg = K<V>(lg), vb = K<V>(lb);
  int32_t x = 0;
  for (; x + kLanes <= n; x += kLanes) Store(out + x, Pixel(Load<U>(in + x), vr, vg, vb, flip));
  for (; x < n; ++x) out[x] = Pixel(in[x], lr, lg, lb, flip);
}

#ifdef VORN_LANES_WIDE
VORN_LANES_WIDE_TARGET void WideRow(const ARGB* in, ARGB* out, int32_t n, const ThresholdRGBLevels& l) {
  Row<U8>(in, out, n, l);
}
#endif

}  // namespace

ThresholdRGBLevels MakeThresholdRGBLevels(const ThresholdRGBParams& p) {
  return {Level(p.redAmount), Level(p.greenAmount), Level(p.blueAmount),
          (p.invertR ? 0xFF0000u : 0u) | (p.invertG ? 0xFF00u : 0u) | (p.invertB ? 0xFFu : 0u)};
}

void ThresholdRGBRow(const ARGB* in, ARGB* out, int32_t n, const ThresholdRGBLevels& l, LaneWidth lanes) {
#ifdef VORN_LANES_WIDE
  if (lanes >= LaneWidth::kAvx2) return WideRow(in, out, n, l);
#endif
  if (lanes == LaneWidth::kScalar) return Row<ARGB>(in, out, n, l);
  Row<U4>(in, out, n, l);
}

int32_t ThresholdRGBEffect::Render() {
  if (!output || !input) return 0;
  const ThresholdRGBLevels levels = MakeThresholdRGBLevels(params);
  // Only the picture both views share is read; the rest of the output stays cleared. When
  // the input covers the output every pixel is written below, so no fill is needed.
  const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
  const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
  if (h < output->height || w < output->width) FillView(output, nullptr);
  const LaneWidth lanes = FrameLanes();
  ForEachRow(0, h, [&](int32_t y) { ThresholdRGBRow(ViewRow(*input, y), ViewRow(*output, y), w, levels, lanes); });
  return 1;
}

}  // namespace threshold_rgb
