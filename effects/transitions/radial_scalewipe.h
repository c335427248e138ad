// Radial Scalewipe: a transparent hole opens about a centre and the picture around it is
// squeezed into a ring; reversed, the picture shrinks into a disc.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"

namespace radial_scalewipe {

struct RadialScalewipeParams {
  float amount;           // progress, 0 to 1
  float centerX;          // fraction of the width
  float centerY;          // fraction of the height, down from the top row
  float rippleThickness;  // ring width
  int32_t reverse;        // 1 keeps the picture inside a shrinking disc
};

inline constexpr ControlSpec kRadialScalewipeControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0},
     .field = {offsetof(RadialScalewipeParams, amount)}},
    {.slot = 3, .label = "Ripple Thickness", .id = ControlId("Amn2"), .kind = Kind::Scrubber, .min = 0, .max = 2,
     .def = {0.2}, .field = {offsetof(RadialScalewipeParams, rippleThickness)}},
    {.slot = 1, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(RadialScalewipeParams, centerX), offsetof(RadialScalewipeParams, centerY)}},
    {.slot = 4, .label = "Reverse", .id = ControlId("Revs"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(RadialScalewipeParams, reverse)}, .group = 1},
};

// The per-render geometry: centre in pixels, squared radii of the hole (inner) and of the
// ring's outer edge, the ring's scale and the fade band (fadeE, fadeK).
struct RadialWipeGeometry {
  float cx = 0, cy = 0;
  float radius = 0, inner = 0, outer = 0, inv = 0;
  float fadeE = 0, fadeK = 0;
};

// The geometry for an output of w by h pixels; amount must be neither 0 nor 1.
RadialWipeGeometry RadialWipeSetup(const RadialScalewipeParams& p, int32_t w, int32_t h);

class RadialScalewipeEffect : public CEffect {
 public:
  RadialScalewipeEffect() { SetDefaults(); }
  const char* GetName() const override { return "RadialScalewipeEffect"; }
  int32_t Render() override;
  // The views belong to one render only.
  int32_t EndRender() override {
    input = output = nullptr;
    return CEffect::EndRender();
  }
  void SetDefaults() override { ApplyControlDefaults(kRadialScalewipeControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(RadialScalewipeParams);

  RadialWipeGeometry geometry;
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "radial_scalewipe", .name = "Radial Scalewipe", .id = "RadW", .classCode = FourCC("RSWp"),
    .description = "Radial wipe", .make = MakeEffect<RadialScalewipeEffect>, .controls = kRadialScalewipeControls};

}  // namespace radial_scalewipe
