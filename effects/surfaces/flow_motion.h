// Flow Motion: the picture pushed away from (or pulled towards) two knots, optionally
// folded back into the frame where it is pushed past an edge.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"

namespace flow_motion {

struct FlowMotionParams {
  float intensity1, intensity2;  // negative pulls
  float knot1x, knot1y;          // fractions of the output size
  float knot2x, knot2y;
  float falloff;                 // reach of the knots
  int32_t wrap;                  // 1 folds positions back into the picture
  int32_t fine;                  // 1 scales both intensities by 0.05
};

inline constexpr ControlSpec kFlowMotionControls[] = {
    {.slot = 0, .label = "Knot 1 Intensity", .id = ControlId("Amnt"), .kind = Kind::Scrubber, .min = -2, .max = 2,
     .def = {0.05}, .field = {offsetof(FlowMotionParams, intensity1)}},
    {.slot = 1, .label = "Knot 2 Intensity", .id = ControlId("Amn2"), .kind = Kind::Scrubber, .min = -2, .max = 2,
     .def = {0.05}, .field = {offsetof(FlowMotionParams, intensity2)}},
    {.slot = 2, .label = "Knot 1 Position", .id = ControlId("Pnt1"), .kind = Kind::PointControl, .def = {0.25, 0.25},
     .field = {offsetof(FlowMotionParams, knot1x), offsetof(FlowMotionParams, knot1y)}, .pointStyle = PointStyle::Dot},
    {.slot = 3, .label = "Knot 2 Position", .id = ControlId("Pnt2"), .kind = Kind::PointControl, .def = {0.75, 0.75},
     .field = {offsetof(FlowMotionParams, knot2x), offsetof(FlowMotionParams, knot2y)}, .pointStyle = PointStyle::Dot},
    {.slot = 4, .label = "Falloff", .id = ControlId("FlOf"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.6},
     .field = {offsetof(FlowMotionParams, falloff)}},
    {.slot = 5, .label = "Wrap", .id = ControlId("Wrap"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(FlowMotionParams, wrap)}, .group = 2},
    {.slot = 6, .label = "Fine Control", .id = ControlId("Fine"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(FlowMotionParams, fine)}, .group = 2},
};

// One wrap range: D = size - 2 and its reciprocal.
struct FoldRange {
  double d = 0, reciprocal = 0;
};

// Folds v into [0, D]: the base period [0, D) as it is, every other period mirrored. A
// non-finite v comes back as NaN, which every sampler reads as transparent.
float FoldCoordinate(float v, const FoldRange& r);

class FlowMotionEffect : public CEffect {
 public:
  FlowMotionEffect() { SetDefaults(); }
  const char* GetName() const override { return "FlowMotionEffect"; }
  void SetImages(const FrameInfo* info) override;
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kFlowMotionControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(FlowMotionParams);

  // The size the values below were derived for; no picture has -1 x -1 pixels, so the
  // first render always derives them.
  int32_t sizeW = -1, sizeH = -1;
  FoldRange foldX, foldY;
  double diagonal2 = 0;  // W^2 + H^2
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "flow_motion", .name = "Flow Motion", .id = "Flow", .classCode = FourCC("FLMN"),
    .description = "Flow Motion", .make = MakeEffect<FlowMotionEffect>, .controls = kFlowMotionControls};

}  // namespace flow_motion
