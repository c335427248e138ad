#include "slant.h"

#include <algorithm>
#include <memory>
#include <new>

#include "parallel.h"
#include "pixel_toolkit.h"
#include "wipe_common.h"

namespace slant {

ARGB SlantMatte(const SlantParams& p) {
  return 0xFF000000u | ((static_cast<ARGB>(p.matteRed) & 0xFFu) << 16) |
         ((static_cast<ARGB>(p.matteGreen) & 0xFFu) << 8) | (static_cast<ARGB>(p.matteBlue) & 0xFFu);
}

int32_t SlantEffect::Render() {
  if (!output || !input) return 0;
  // A height of 0 squashes the picture to nothing; an animation through it must not show
  // whatever the new image held, so the output is cleared.
  if (params.height == 0.0f) {
    FillView(output, nullptr);
    return 0;
  }
  const int32_t w = wipes::ClipWidth(*output), h = wipes::ClipHeight(*output);
  const ARGB matte = SlantMatte(params);
  const ARGB matteRgb = matte & 0x00FFFFFFu;
  const float aW = static_cast<float>(static_cast<double>(params.amount) * static_cast<float>(w));
  const float floorLine = static_cast<float>(static_cast<double>(params.floorOffset) * static_cast<float>(h));
  const bool useMatte = params.useMatteColor != 0;

  if (useMatte && params.height == 1.0f && aW == 0.0f) {
    // Silhouette: the matte colour with the input's alpha where both pictures have pixels.
    const unsigned char bytes[4] = {static_cast<unsigned char>(matte), static_cast<unsigned char>(matte >> 8),
                                    static_cast<unsigned char>(matte >> 16), static_cast<unsigned char>(matte >> 24)};
    FillView(output, bytes);
    if (!HasPixels(input) || !HasPixels(output)) return 1;
    const int32_t rows = std::min(input->height, output->height), cols = std::min(input->width, output->width);
    for (int32_t y = 0; y < rows; ++y) {
      const ARGB* in = ViewRow(*input, y);
      ARGB* out = ViewRow(*output, y);
      for (int32_t x = 0; x < cols; ++x) out[x] = matteRgb | (in[x] & 0xFF000000u);
    }
    return 1;
  }

  FillView(output, nullptr);
  if (w == 0 || h == 0) return 1;  // nothing to draw, and no division by height * 0
  const float m = static_cast<float>(1.0 / (static_cast<double>(params.height) * h));
  const float g = static_cast<float>(1.0 / static_cast<double>(params.height));
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  wipes::WithSampler(quality, input, [&](const auto& sample) {
    auto drawRow = [&](int32_t i, float r) {
      const double t = floorLine + static_cast<double>(r) * g;
      const float u = static_cast<float>(t);
      if (t < -1.0 || u > fh) return;
      float v = static_cast<float>(static_cast<double>(r) * aW * m);
      int32_t j = 0;
      // Columns left of the input stay transparent. The walk stops at the row's end: a
      // column so far out that adding 1 no longer moves it would never come back.
      while (v < -1.0f && j < w) {
        v += 1.0f;
        ++j;
      }
      ARGB* row = ViewRow(*output, i);
      for (; j < w; ++j) {
        const ARGB p = sample(u, v);
        row[j] = useMatte ? (matteRgb | (p & 0xFF000000u)) : p;
        if (v > fw) break;
        v += 1.0f;
      }
    };
    // r runs as a float sum from row to row: each row's value is taken from that sum before
    // the rows are shared out.
    std::unique_ptr<float[]> rowR(new (std::nothrow) float[static_cast<size_t>(h)]);
    float r = 0.0f - floorLine;
    for (int32_t i = 0; i < h; ++i, r += 1.0f) {
      if (rowR)
        rowR[i] = r;
      else
        drawRow(i, r);
    }
    if (rowR) ForEachRow(0, h, [&](int32_t i) { drawRow(i, rowR[i]); });
  });
  return 1;
}

}  // namespace slant
