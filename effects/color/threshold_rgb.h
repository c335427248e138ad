// Threshold RGB: each of red, green and blue to 0 or 255 against a level of its own.
#pragma once

#include <cstddef>

#include "controls.h"
#include "lanes.h"
#include "effect.h"
#include "plugin_spec.h"

namespace threshold_rgb {

struct ThresholdRGBParams {
  float redAmount;  // levels as fractions of full scale
  float greenAmount;
  float blueAmount;
  int32_t invertR;  // 1 flips that channel's result
  int32_t invertG;
  int32_t invertB;
};

inline constexpr ControlSpec kThresholdRGBControls[] = {
    {.slot = 0, .label = "Red Amount", .id = ControlId("RdAn"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.5},
     .field = {offsetof(ThresholdRGBParams, redAmount)}},
    {.slot = 1, .label = "Green Amount", .id = ControlId("GnAn"), .kind = Kind::Slider, .min = 0, .max = 1,
     .def = {0.5}, .field = {offsetof(ThresholdRGBParams, greenAmount)}},
    {.slot = 2, .label = "Blue Amount", .id = ControlId("BuAn"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.5},
     .field = {offsetof(ThresholdRGBParams, blueAmount)}},
    {.slot = 3, .label = "Invert R", .id = ControlId("AngX"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(ThresholdRGBParams, invertR)}, .group = 3},
    {.slot = 4, .label = "Invert G", .id = ControlId("AngY"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(ThresholdRGBParams, invertG)}, .group = 3},
    {.slot = 5, .label = "Invert B", .id = ControlId("AngZ"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(ThresholdRGBParams, invertB)}, .group = 3},
};

class ThresholdRGBEffect : public CEffect {
 public:
  ThresholdRGBEffect() { SetDefaults(); }
  const char* GetName() const override { return "ThresholdRGBEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kThresholdRGBControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(ThresholdRGBParams);
};

// What a row needs: per channel the level (amount * 256 truncated, clamped to 0..256, which
// changes no comparison with a channel value) and the bits that inversion flips.
struct ThresholdRGBLevels {
  int32_t red, green, blue;
  uint32_t flip;
};
ThresholdRGBLevels MakeThresholdRGBLevels(const ThresholdRGBParams& p);
// One row: n pixels of `in` to `out` (transparent pixels become 0), one at a time, four, or
// eight as `lanes` allows (the same bits every way).
void ThresholdRGBRow(const ARGB* in, ARGB* out, int32_t n, const ThresholdRGBLevels& l, LaneWidth lanes);

inline constexpr PluginSpec kPlugin{
    .deliverable = "threshold_rgb", .name = "Threshold RGB", .id = "Trgb", .classCode = FourCC("Trgb"),
    .description = "Threshold RGB", .make = MakeEffect<ThresholdRGBEffect>, .controls = kThresholdRGBControls};

}  // namespace threshold_rgb
