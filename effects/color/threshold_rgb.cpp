#include "threshold_rgb.h"

#include <algorithm>

#include "math_toolkit.h"
#include "pixel_toolkit.h"

void ThresholdRGBEffect::SetImages(const FrameInfo* info) {
  input = info->input;
  output = info->output;
}

namespace {
void Channel(float amount, int32_t invert, int shift, ARGB* table) {
  const int32_t level = TruncToInt(static_cast<double>(amount) * 256.0);
  for (int32_t c = 0; c < 256; ++c) table[c] = ((c >= level) != (invert != 0)) ? (0xFFu << shift) : 0u;
}
}  // namespace

void BuildThresholdRGBTables(const ThresholdRGBParams& p, ThresholdRGBTables* t) {
  Channel(p.redAmount, p.invertR, 16, t->red);
  Channel(p.greenAmount, p.invertG, 8, t->green);
  Channel(p.blueAmount, p.invertB, 0, t->blue);
}

void ThresholdRGBRow(const ARGB* in, ARGB* out, int32_t n, const ThresholdRGBTables& t) {
  for (int32_t x = 0; x < n; ++x) {
    const ARGB p = in[x];
    const ARGB a = p & 0xFF000000u;
    out[x] = a ? (a | t.red[(p >> 16) & 0xFF] | t.green[(p >> 8) & 0xFF] | t.blue[p & 0xFF]) : 0;
  }
}

int32_t ThresholdRGBEffect::Render() {
  if (!output || !input) return 0;
  ThresholdRGBTables tables;
  BuildThresholdRGBTables(params, &tables);
  // Only the picture both views share is read; the rest of the output stays cleared. When
  // the input covers the output every pixel is written below, so no fill is needed.
  const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
  const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
  if (h < output->height || w < output->width) FillView(output, nullptr);
  for (int32_t y = 0; y < h; ++y) ThresholdRGBRow(ViewRow(*input, y), ViewRow(*output, y), w, tables);
  return 1;
}
