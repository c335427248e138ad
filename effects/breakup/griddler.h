// Griddler: a grid of square cells, each showing a scaled and turned view of the input
// taken about the cell's own centre.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace griddler {

struct GriddlerParams {
  float size;        // cell edge as a fraction of half the output diagonal
  float scaleX;      // source distance = cell distance / scale
  float scaleY;
  float rotation;    // turns
  int32_t cutTiles;  // 1: each cell shows only a cell-sized square with a soft edge
  int32_t reserved;  // carried with the block, never read
};

inline constexpr ControlSpec kGriddlerControls[] = {
    {.slot = 0, .label = "Size", .id = ControlId("Size"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.25},
     .field = {offsetof(GriddlerParams, size)}},
    {.slot = 1, .label = "Scale - X", .id = ControlId("DltX"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.05},
     .field = {offsetof(GriddlerParams, scaleX)}},
    {.slot = 2, .label = "Scale - Y", .id = ControlId("DltY"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.05},
     .field = {offsetof(GriddlerParams, scaleY)}},
    {.slot = 3, .label = "Rotation", .id = ControlId("Angl"), .kind = Kind::AngleDial, .def = {0.25},
     .field = {offsetof(GriddlerParams, rotation)}, .centreSlot = 0},
    {.slot = 4, .label = "Cut Tiles", .id = ControlId("Wrap"), .kind = Kind::CheckBox, .def = {1},
     .field = {offsetof(GriddlerParams, cutTiles)}},
};

class GriddlerEffect : public CEffect {
 public:
  GriddlerEffect() { SetDefaults(); }
  const char* GetName() const override { return "GriddleEffect"; }
  int32_t Render() override;
  void SetDefaults() override {
    ApplyControlDefaults(kGriddlerControls, &params);
    params.reserved = 0;
  }
  VORN_EFFECT_PARAM_BLOCK(GriddlerParams);
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "griddler", .name = "Griddler", .id = "Grdr", .classCode = 0x00000404,
    .description = "Break image into sub/grid images", .make = MakeEffect<GriddlerEffect>,
    .controls = kGriddlerControls};

}  // namespace griddler
