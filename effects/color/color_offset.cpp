#include "color_offset.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace color_offset {

int32_t ColorOffsetShift(float offset) {
  // Same sign as the product and exact, so the truncation is unchanged modulo 512.
  return TruncToInt(std::fmod(static_cast<double>(offset) * 256.0, 512.0));
}

void BuildColorOffsetTable(float offset, int32_t overflowType, uint8_t table[256]) {
  if (overflowType == 3) {
    const float phase = static_cast<float>(static_cast<double>(offset) * 256.0 * (std::numbers::pi * 0.00390625));
    for (int32_t i = 0; i < 256; ++i) {
      const double x = std::min(i * static_cast<double>(0.0078431377f) - 1.0, 1.0);
      const double a = std::asin(x);
      // A non-finite phase gives NaN here, which converts to 0.
      table[i] = static_cast<uint8_t>(TruncToInt((std::sin(a + static_cast<double>(phase)) + 1.0) * 127.5));
    }
    return;
  }
  const int32_t shift = ColorOffsetShift(offset);
  for (int32_t i = 0; i < 256; ++i) {
    const int32_t v = i + shift;
    if (overflowType == 2)
      table[i] = static_cast<uint8_t>((v & 256) ? 255 - (v & 255) : (v & 255));
    else
      table[i] = static_cast<uint8_t>(v & 255);
  }
}

void BuildColorOffsetTables(const ColorOffsetParams& p, ColorOffsetTables* t) {
  uint8_t r[256], g[256], b[256];
  BuildColorOffsetTable(p.redOffset, p.overflowType, r);
  BuildColorOffsetTable(p.greenOffset, p.overflowType, g);
  BuildColorOffsetTable(p.blueOffset, p.overflowType, b);
  for (int i = 0; i < 256; ++i) {
    t->red[i] = static_cast<ARGB>(r[i]) << 16;
    t->green[i] = static_cast<ARGB>(g[i]) << 8;
    t->blue[i] = b[i];
  }
}

void ColorOffsetRow(const ARGB* in, ARGB* out, int32_t n, const ColorOffsetTables& t) {
  for (int32_t x = 0; x < n; ++x) {
    const ARGB p = in[x];
    const ARGB a = p & 0xFF000000u;
    out[x] = a ? (a | t.red[(p >> 16) & 0xFF] | t.green[(p >> 8) & 0xFF] | t.blue[p & 0xFF]) : 0;
  }
}

int32_t ColorOffsetEffect::Render() {
  if (!output || !input) return 0;
  ColorOffsetTables tables;
  BuildColorOffsetTables(params, &tables);
  // Transparent input pixels leave the output cleared rather than holding whatever the new
  // image held. The row loop writes them as 0, so the fill is needed only where the input
  // does not reach.
  const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
  const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
  if (h < output->height || w < output->width) FillView(output, nullptr);
  ForEachRow(0, h, [&](int32_t y) { ColorOffsetRow(ViewRow(*input, y), ViewRow(*output, y), w, tables); });
  return 1;
}

}  // namespace color_offset
