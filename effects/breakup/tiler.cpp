#include "tiler.h"

#include <algorithm>

#include "breakup_common.h"
#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

void TilerEffect::SetImages(const FrameInfo* info) {
  input = info->input;
  output = info->output;
}

int32_t TilerTileSize(float scale, int32_t n) { return TruncToInt(static_cast<double>(scale) * n + 0.5); }

void TilerShrink(const ImageView* input, const ImageView* tile) {
  const float stepY = static_cast<float>(input->height) / static_cast<float>(tile->height);
  const float stepX = static_cast<float>(input->width) / static_cast<float>(tile->width);
  float yr = 0;
  for (int32_t r = 0; r < tile->height; ++r) {
    ARGB* row = ViewRow(*tile, r);
    float xc = 0;
    for (int32_t c = 0; c < tile->width; ++c) {
      row[c] = breakup::Sample<true, false>(input, yr, xc);
      xc += stepX;
    }
    yr += stepY;
  }
}

namespace {

template <bool Bilinear>
void TileRows(const ImageView* output, const ImageView* tile, const float* s, int32_t w, int32_t h, double oy,
              int32_t py) {
  for (int32_t j = 0; j < h; ++j) {
    const float t = breakup::SampleCoord(breakup::FlooredMod(j - oy, py));
    ARGB* row = ViewRow(*output, j);
    for (int32_t i = 0; i < w; ++i) row[i] = breakup::Sample<Bilinear, false>(tile, t, s[i]);
  }
}

}  // namespace

int32_t TilerEffect::Render() {
  if (!input || !output) return 0;
  const int32_t w = breakup::ClipWidth(*output), h = breakup::ClipHeight(*output);
  FillView(output, nullptr);
  if (!(params.scale > 0)) return 1;

  const int32_t tw = TilerTileSize(params.scale, w), th = TilerTileSize(params.scale, h);
  if (tw <= 0 || th <= 0) return 0;
  // The slider stops at 1, where the tile is the output's size; a larger tile is no
  // setting of the control, and building it would take memory without bound.
  if (tw > w || th > h) return 0;

  ARGB* pixels = static_cast<ARGB*>(RuntimeAllocArray(static_cast<size_t>(tw) * static_cast<size_t>(th), 4, 1));
  if (!pixels) return 0;
  // Bottom-up rows, like the host's images.
  const ImageView tile = MakeImageView(pixels, tw * 4, tw, th, 0);
  TilerShrink(input, &tile);

  // A tile of 2 pixels or less would give a period of 0 or below.
  const int32_t px = std::max(tw - 2, 1), py = std::max(th - 2, 1);
  const double ox = (1 - static_cast<double>(params.scale)) * w * params.centreX;
  const double oy = (1 - static_cast<double>(params.scale)) * h * params.centreY;

  float* s = static_cast<float*>(RuntimeAllocArray(static_cast<size_t>(w) + 1, sizeof(float), 0));
  if (!s) {
    RuntimeFree(pixels);
    return 0;
  }
  for (int32_t i = 0; i <= w; ++i) s[i] = breakup::SampleCoord(breakup::FlooredMod(i - ox, px));

  if (quality == 2)
    TileRows<true>(output, &tile, s, w, h, oy, py);
  else
    TileRows<false>(output, &tile, s, w, h, oy, py);
  RuntimeFree(s);
  RuntimeFree(pixels);
  return 1;
}
