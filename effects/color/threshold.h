// Threshold: every visible pixel to black or white, by luminance or per channel.
#pragma once

#include <cstddef>

#include "controls.h"
#include "lanes.h"
#include "effect.h"
#include "plugin_spec.h"

namespace threshold {

struct ThresholdParams {
  float amount;       // level as a fraction of full scale
  int32_t luminance;  // 1 compares luminance, 0 each channel
  int32_t invert;     // 1 swaps white and black
};

inline constexpr ControlSpec kThresholdControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.5},
     .field = {offsetof(ThresholdParams, amount)}},
    {.slot = 1, .label = "Luminance (else RGB)", .id = ControlId("Sort"), .kind = Kind::CheckBox, .def = {1},
     .field = {offsetof(ThresholdParams, luminance)}, .group = 2},
    {.slot = 2, .label = "Invert", .id = ControlId("Revs"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(ThresholdParams, invert)}, .group = 2},
};

class ThresholdEffect : public CEffect {
 public:
  ThresholdEffect() { SetDefaults(); }
  const char* GetName() const override { return "ThresholdEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kThresholdControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(ThresholdParams);
};

// The level that luminance and channels are compared with: amount * 256 truncated.
int32_t ThresholdLevel(float amount);
// One row: n pixels of `in` to `out`, one at a time, four, or eight as `lanes` allows (the
// same bits every way).
void ThresholdRow(const ARGB* in, ARGB* out, int32_t n, int32_t level, bool luminance, bool invert, LaneWidth lanes);

inline constexpr PluginSpec kPlugin{
    .deliverable = "threshold", .name = "Threshold", .id = "Thrh", .classCode = FourCC("Thrs"),
    .description = "Threshold", .make = MakeEffect<ThresholdEffect>, .controls = kThresholdControls};

}  // namespace threshold
