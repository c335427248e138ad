// Light Burst: rays streaming out from a centre, averaged along short segments of the input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace light_burst {

struct LightBurstParams {
  float strength;      // output gain
  float length;        // fraction of the way to the centre each segment covers
  float centreX;       // fraction of the output width
  float centreY;       // fraction of the output height
  int32_t halo;        // 0 or 1
  int32_t burstType;   // 1 Source, 2 Source Fade, 3 Color, 4 Color Fade
  int32_t ditherType;  // 1 none, 2 position, 3 length, 4 both
  int32_t red, green, blue;
};

inline constexpr const char* const kLightBurstTypes[] = {"Source", "Source Fade", "Color", "Color Fade"};
inline constexpr const char* const kLightBurstDithers[] = {"None", "Color", "Length", "Color and Length"};

inline constexpr ControlSpec kLightBurstControls[] = {
    {.slot = 0, .label = "Ray Strength", .id = ControlId("Amnt"), .kind = Kind::Scrubber, .min = 0, .max = 2,
     .def = {0.75}, .field = {offsetof(LightBurstParams, strength)}},
    {.slot = 1, .label = "Ray Length", .id = ControlId("Lnth"), .kind = Kind::Scrubber, .min = -1, .max = 1,
     .def = {0.25}, .field = {offsetof(LightBurstParams, length)}},
    {.slot = 2, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(LightBurstParams, centreX), offsetof(LightBurstParams, centreY)}},
    {.slot = 3, .label = "Burst Type", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(LightBurstParams, burstType)}, .items = kLightBurstTypes, .itemCount = 4},
    {.slot = 4, .label = "Dither Type", .id = ControlId("Sty2"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(LightBurstParams, ditherType)}, .items = kLightBurstDithers, .itemCount = 4},
    {.slot = 5, .label = "Halo", .id = ControlId("Fine"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(LightBurstParams, halo)}},
    {.slot = 6, .label = "Ray Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {255, 200, 0},
     .field = {offsetof(LightBurstParams, red), offsetof(LightBurstParams, green), offsetof(LightBurstParams, blue)}},
};

class LightBurstEffect final : public CEffect {
 public:
  LightBurstEffect() { SetDefaults(); }
  const char* GetName() const override { return "LightBurstEffect"; }
  // 1 when finished, 0 when a view is missing or the host's status word stopped it.
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kLightBurstControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(LightBurstParams);
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "light_burst", .name = "LightBurst", .id = "LBst", .classCode = FourCC("LBst"),
    .description = "Light Burst", .make = MakeEffect<LightBurstEffect>, .controls = kLightBurstControls,
    .renderHistory = true};

}  // namespace light_burst
