// Tiler: the input shrunk to a tile and repeated across the output like wallpaper.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace tiler {

struct TilerParams {
  float scale;    // tile size as a fraction of the output size
  float centreX;  // fraction of the output width
  float centreY;  // fraction of the output height
};

inline constexpr ControlSpec kTilerControls[] = {
    {.slot = 0, .label = "Scale", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0},
     .field = {offsetof(TilerParams, scale)}},
    {.slot = 1, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(TilerParams, centreX), offsetof(TilerParams, centreY)}},
};

class TilerEffect : public CEffect {
 public:
  TilerEffect() { SetDefaults(); }
  const char* GetName() const override { return "TilerEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kTilerControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(TilerParams);
};

// Tile edges for an output edge of n pixels: trunc(scale * n + 0.5).
int32_t TilerTileSize(float scale, int32_t n);
// Fills `tile` by point-sampling `input` with steps of input size / tile size, added up
// in floats.
void TilerShrink(const ImageView* input, const ImageView* tile);

inline constexpr PluginSpec kPlugin{
    .deliverable = "tiler", .name = "Tiler", .id = "Tilr", .classCode = FourCC("Tilr"), .description = "Tiling",
    .make = MakeEffect<TilerEffect>, .controls = kTilerControls};

}  // namespace tiler
