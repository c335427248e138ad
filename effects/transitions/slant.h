// Slant: the picture sheared sideways about a horizontal floor line and scaled vertically
// about it; optionally drawn as a silhouette in the matte colour.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace slant {

struct SlantParams {
  float amount;           // shear strength
  float height;           // vertical scale factor
  float floorOffset;      // floor line as a fraction of the height, down from the top row
  int32_t useMatteColor;  // 1 draws the matte colour with the picture's alpha
  int32_t matteRed;       // 0 to 255
  int32_t matteGreen;
  int32_t matteBlue;
};

inline constexpr ControlSpec kSlantControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0},
     .field = {offsetof(SlantParams, amount)}},
    {.slot = 1, .label = "Height", .id = ControlId("Amn2"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {1},
     .field = {offsetof(SlantParams, height)}},
    {.slot = 2, .label = "Floor Offset", .id = ControlId("FlOf"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {1},
     .field = {offsetof(SlantParams, floorOffset)}},
    {.slot = 3, .label = "Use Matte Color", .id = ControlId("Wrap"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(SlantParams, useMatteColor)}, .group = 1},
    {.slot = 4, .label = "Matte Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {255, 0, 0},
     .field = {offsetof(SlantParams, matteRed), offsetof(SlantParams, matteGreen), offsetof(SlantParams, matteBlue)}},
};

class SlantEffect : public CEffect {
 public:
  SlantEffect() { SetDefaults(); }
  const char* GetName() const override { return "SlantEffect"; }
  // 0 when a view is missing, and (with the output cleared) when the height is 0.
  int32_t Render() override;
  // The views belong to one render only.
  int32_t EndRender() override {
    input = output = nullptr;
    return CEffect::EndRender();
  }
  void SetDefaults() override { ApplyControlDefaults(kSlantControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(SlantParams);
};

// The matte word: opaque, with the low bytes of the three components.
ARGB SlantMatte(const SlantParams& p);

inline constexpr PluginSpec kPlugin{
    .deliverable = "slant", .name = "Slant", .id = "Slant", .classCode = FourCC("SLNT"),
    .description = "Slant Transition", .make = MakeEffect<SlantEffect>, .controls = kSlantControls};

}  // namespace slant
