// Scale Wipe: a line through a centre splits the picture; on the side the direction points
// to, the picture is stretched away from the line.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"

namespace scale_wipe {

struct ScalewipeParams {
  float amount;     // strength, 0 to 1
  float direction;  // turns; a dial reading of D degrees gives (90 - D) / 360
  float centerX;    // fraction of the width
  float centerY;    // fraction of the height, down from the top row
};

inline constexpr ControlSpec kScalewipeControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0},
     .field = {offsetof(ScalewipeParams, amount)}},
    {.slot = 2, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(ScalewipeParams, centerX), offsetof(ScalewipeParams, centerY)}},
    {.slot = 1, .label = "Direction", .id = ControlId("Angl"), .kind = Kind::AngleDial, .def = {0.25},
     .field = {offsetof(ScalewipeParams, direction)}, .centreSlot = 2, .angleOffset = -90, .negate = true},
};

class ScalewipeEffect : public CEffect {
 public:
  ScalewipeEffect() { SetDefaults(); }
  const char* GetName() const override { return "ScalewipeEffect"; }
  // Recomputes the cached rotation when the direction changes, then takes the block.
  void SetParams(const void* block) override;
  int32_t Render() override;
  // The views belong to one render only.
  int32_t EndRender() override {
    input = output = nullptr;
    return CEffect::EndRender();
  }
  void* GetParamBlock() override { return &params; }
  int32_t GetParamBlockSize() const override { return static_cast<int32_t>(sizeof(ScalewipeParams)); }
  void SetDefaults() override { ApplyControlDefaults(kScalewipeControls, &params); }

  ScalewipeParams params{};
  // The rotation of the default direction (theta 0) until a different one is set.
  float c1 = 1, ns = 0, s = 0, c2 = 1;
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "scale_wipe", .name = "Scale Wipe", .id = "SWipe", .classCode = FourCC("SWPE"),
    .description = "Sliding Wipe", .make = MakeEffect<ScalewipeEffect>, .controls = kScalewipeControls};

}  // namespace scale_wipe
