#include "threshold.h"

#include <algorithm>

#include "math_toolkit.h"
#include "pixel_toolkit.h"

void ThresholdEffect::SetImages(const FrameInfo* info) {
  input = info->input;
  output = info->output;
}

int32_t ThresholdLevel(float amount) { return TruncToInt(static_cast<double>(amount) * 256.0); }

void ThresholdRow(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert) {
  if (luminance) {
    // lum = sum / 385 > level  <=>  sum >= (level + 1) * 385: no division per pixel.
    const int64_t bound = (int64_t{level} + 1) * 385;
    const ARGB hit = invert ? 0x000000u : 0xFFFFFFu, miss = invert ? 0xFFFFFFu : 0x000000u;
    for (int32_t x = 0; x < n; ++x) {
      const ARGB p = in[x];
      const ARGB a = p & 0xFF000000u;
      const int64_t sum = 64 * (p & 0xFF) + 204 * ((p >> 8) & 0xFF) + 117 * ((p >> 16) & 0xFF);
      out[x] = a ? (a | (sum >= bound ? hit : miss)) : 0;
    }
    return;
  }
  // A channel's bit is (channel >= level) XOR invert: a 256-entry table per render.
  ARGB lut[256];
  for (int32_t c = 0; c < 256; ++c) lut[c] = ((c >= level) != invert) ? 0xFFu : 0u;
  for (int32_t x = 0; x < n; ++x) {
    const ARGB p = in[x];
    const ARGB a = p & 0xFF000000u;
    out[x] = a ? (a | (lut[(p >> 16) & 0xFF] << 16) | (lut[(p >> 8) & 0xFF] << 8) | lut[p & 0xFF]) : 0;
  }
}

int32_t ThresholdEffect::Render() {
  if (!output || !input) return 0;
  // The loop covers the picture both views share; the rest of the output stays cleared.
  const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
  const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
  if (h < output->height || w < output->width) FillView(output, nullptr);
  const int32_t level = ThresholdLevel(params.amount);
  for (int32_t y = 0; y < h; ++y)
    ThresholdRow(ViewRow(*input, y), ViewRow(*output, y), w, level, params.luminance != 0, params.invert != 0);
  return 1;
}
