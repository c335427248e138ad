#include "tiler.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "breakup_common.h"
#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

namespace tiler {

int32_t TilerTileSize(float scale, int32_t n) { return TruncToInt(static_cast<double>(scale) * n + 0.5); }

void TilerShrink(const ImageView* input, const ImageView* tile) {
  const float stepY = static_cast<float>(input->height) / static_cast<float>(tile->height);
  const float stepX = static_cast<float>(input->width) / static_cast<float>(tile->width);
  auto shrinkRow = [&](int32_t r, float yr) {
    ARGB* row = ViewRow(*tile, r);
    float xc = 0;
    for (int32_t c = 0; c < tile->width; ++c) {
      row[c] = breakup::Sample<true, false>(input, yr, xc);
      xc += stepX;
    }
  };
  // yr runs as a float sum from row to row: each row's value is taken from that sum before
  // the rows are shared out.
  std::unique_ptr<float[]> rowY(new (std::nothrow) float[static_cast<size_t>(tile->height)]);
  float yr = 0;
  for (int32_t r = 0; r < tile->height; ++r) {
    if (rowY)
      rowY[r] = yr;
    else
      shrinkRow(r, yr);
    yr += stepY;
  }
  if (rowY) ForEachRow(0, tile->height, [&](int32_t r) { shrinkRow(r, rowY[r]); });
}

namespace {

// Where a tile column falls, worked out once: its left neighbour, its fraction, and
// whether the sample can be read directly (both neighbours, or the one pixel, inside).
struct TileColumn {
  int32_t x0;
  uint32_t fx;
  bool inside;
};

template <bool Bilinear>
void TileRows(const ImageView* output, const ImageView* tile, const float* s, const TileColumn* col, int32_t w,
              int32_t h, double oy, int32_t py) {
  ForEachRow(0, h, [&](int32_t j) {
    const float t = breakup::SampleCoord(breakup::FlooredMod(j - oy, py));
    ARGB* row = ViewRow(*output, j);
    if constexpr (Bilinear) {
      const float ft0 = std::floor(t);
      if (ft0 >= 0 && ft0 < static_cast<float>(tile->maxY)) {
        const int32_t y0 = static_cast<int32_t>(ft0);
        const uint32_t fy = static_cast<uint32_t>((t - ft0) * 256.0f);
        const ARGB* r0 = ViewRow(*tile, y0);
        const ARGB* r1 = ViewRow(*tile, y0 + 1);
        for (int32_t i = 0; i < w; ++i) {
          const TileColumn& c = col[i];
          row[i] = c.inside ? breakup::BlendQuad(r0[c.x0], r0[c.x0 + 1], r1[c.x0], r1[c.x0 + 1], c.fx, fy)
                            : SampleBilinearClamp(tile, t, s[i]);
        }
        return;
      }
    } else {
      if (t >= 0 && t < static_cast<float>(tile->height)) {
        const ARGB* r = ViewRow(*tile, static_cast<int32_t>(t));
        for (int32_t i = 0; i < w; ++i) row[i] = col[i].inside ? r[col[i].x0] : SampleNearestClamp(tile, t, s[i]);
        return;
      }
    }
    for (int32_t i = 0; i < w; ++i) row[i] = breakup::Sample<Bilinear, false>(tile, t, s[i]);
  });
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

  ScratchBuffer<ARGB> pixels;
  if (!pixels.Reserve(static_cast<size_t>(tw) * static_cast<size_t>(th), true)) return 0;
  // Bottom-up rows, like the host's images.
  const ImageView tile = MakeImageView(pixels.data(), tw * 4, tw, th, 0);
  TilerShrink(input, &tile);

  // A tile of 2 pixels or less would give a period of 0 or below.
  const int32_t px = std::max(tw - 2, 1), py = std::max(th - 2, 1);
  const double ox = (1 - static_cast<double>(params.scale)) * w * params.centreX;
  const double oy = (1 - static_cast<double>(params.scale)) * h * params.centreY;

  ScratchBuffer<float> s;
  if (!s.Reserve(static_cast<size_t>(w) + 1)) return 0;
  for (int32_t i = 0; i <= w; ++i) s[i] = breakup::SampleCoord(breakup::FlooredMod(i - ox, px));

  const bool bilinear = quality == 2;
  ScratchBuffer<TileColumn> col;
  if (!col.Reserve(static_cast<size_t>(w) + 1)) return 0;
  for (int32_t i = 0; i < w; ++i) {
    if (bilinear) {
      const float f0 = std::floor(s[i]);
      col[i].inside = f0 >= 0 && f0 < static_cast<float>(tile.maxX);
      col[i].x0 = col[i].inside ? static_cast<int32_t>(f0) : 0;
      col[i].fx = col[i].inside ? static_cast<uint32_t>((s[i] - f0) * 256.0f) : 0;
    } else {
      col[i].inside = s[i] >= 0 && s[i] < static_cast<float>(tile.width);
      col[i].x0 = col[i].inside ? static_cast<int32_t>(s[i]) : 0;
      col[i].fx = 0;
    }
  }
  if (bilinear)
    TileRows<true>(output, &tile, s.data(), col.data(), w, h, oy, py);
  else
    TileRows<false>(output, &tile, s.data(), col.data(), w, h, oy, py);
  return 1;
}

}  // namespace tiler
