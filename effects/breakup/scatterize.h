// Scatterize: every visible pixel flies off in a random 3D direction of its own, on a
// plane tilted from the left edge to the right, seen in perspective and drawn as a streak
// from where it was Roll frames away to where it is now.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace scatterize {

struct ScatterizeParams {
  float amount;             // scatter distance, Amount * 10 pixels per whole 320 of width
  float leftAngle;          // tilt at the left edge, turns
  float rightAngle;         // tilt at the right edge, turns
  float centreX;            // fraction of the output width
  float centreY;            // fraction of the output height
  float shiftedAmount;      // Amount at the shifted time
  float shiftedLeftAngle;   // turns
  float shiftedRightAngle;  // turns
  float roll;               // time shift in frames
};

inline constexpr ControlSpec kScatterizeControls[] = {
    {.slot = 0, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(ScatterizeParams, centreX), offsetof(ScatterizeParams, centreY)}},
    {.slot = 1, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Scrubber, .min = -2, .max = 2, .def = {0},
     .field = {offsetof(ScatterizeParams, amount)}},
    {.slot = 2, .label = "Left Angle", .id = ControlId("AngX"), .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(ScatterizeParams, leftAngle)}, .centreSlot = 0},
    {.slot = 3, .label = "Right Angle", .id = ControlId("AngY"), .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(ScatterizeParams, rightAngle)}, .centreSlot = 0},
    {.slot = 4, .label = "Roll", .id = ControlId("Amn2"), .kind = Kind::Slider, .min = -30, .max = 30, .def = {0},
     .field = {offsetof(ScatterizeParams, roll)}},
};

// The same controls read at the shifted time into the shifted fields.
inline constexpr ControlSpec kScatterizeShiftedControls[] = {
    {.slot = 1, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Scrubber, .min = -2, .max = 2,
     .field = {offsetof(ScatterizeParams, shiftedAmount)}},
    {.slot = 2, .label = "Left Angle", .id = ControlId("AngX"), .kind = Kind::AngleDial,
     .field = {offsetof(ScatterizeParams, shiftedLeftAngle)}, .centreSlot = 0},
    {.slot = 3, .label = "Right Angle", .id = ControlId("AngY"), .kind = Kind::AngleDial,
     .field = {offsetof(ScatterizeParams, shiftedRightAngle)}, .centreSlot = 0},
};

// The tilt across the width: entry v is the 2x2 matrix (c, s, s, -c) at 320ths of the
// way from the left edge (angle a) to the right edge (angle b), in degrees.
struct ScatterizeAngleTable {
  static constexpr int kEntries = 321;
  float c[kEntries];
  float s[kEntries];
  double builtA = 0, builtB = 0;
  bool built = false;  // false: the angles it was built for are forgotten

  // Rebuilds the entries unless they were built for these angles.
  void Update(double a, double b);
};

class ScatterizeEffect : public CEffect {
 public:
  ScatterizeEffect() { SetDefaults(); }
  const char* GetName() const override { return "ScatterizeEffect"; }
  int32_t Render() override;
  // The batch is over: the next render rebuilds both tables.
  int32_t EndRender() override;
  void SetDefaults() override {
    ApplyControlDefaults(kScatterizeControls, &params);
    params.shiftedAmount = 0;
    params.shiftedLeftAngle = 0;
    params.shiftedRightAngle = 0;
  }
  VORN_EFFECT_PARAM_BLOCK(ScatterizeParams);

  ScatterizeAngleTable current{}, shifted{};
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "scatterize", .name = "Scatterize", .id = "Scat", .classCode = FourCC("Scat"),
    .description = "Scatterize", .make = MakeEffect<ScatterizeEffect>, .controls = kScatterizeControls};

}  // namespace scatterize
