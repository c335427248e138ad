// Starburst: the input sampled on a coarse grid into shaded discs flying towards the viewer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "runtime_memory.h"

namespace starburst {

struct StarburstParams {
  float speed;        // depth travelled per frame, in units of 0.625
  float size;         // particle size
  float density;      // the grid has about density * 80 + 10 columns
  float depthOffset;  // depth scale of the flight
  float centreX;      // fraction of the output width
  float centreY;      // fraction of the output height
};

inline constexpr ControlSpec kStarburstControls[] = {
    {.slot = 0, .label = "Speed", .id = ControlId("Sped"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.5},
     .field = {offsetof(StarburstParams, speed)}},
    {.slot = 1, .label = "Size", .id = ControlId("Size"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.75},
     .field = {offsetof(StarburstParams, size)}},
    {.slot = 2, .label = "Density", .id = ControlId("Dens"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.1},
     .field = {offsetof(StarburstParams, density)}},
    {.slot = 3, .label = "Depth Offset", .id = ControlId("Deth"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {1},
     .field = {offsetof(StarburstParams, depthOffset)}},
    {.slot = 4, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(StarburstParams, centreX), offsetof(StarburstParams, centreY)}},
};

class StarburstEffect final : public CEffect {
 public:
  StarburstEffect() { SetDefaults(); }
  const char* GetName() const override { return "LensEffect"; }
  // Keeps the whole record (the render reads its frame number) and makes sure the depth
  // buffer holds the output.
  void SetImages(const FrameInfo* info) override;
  int32_t Render() override;
  // Releases the depth buffer.
  int32_t EndRender() override;
  void SetDefaults() override { ApplyControlDefaults(kStarburstControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(StarburstParams);

  ScratchBuffer<float> depth;  // one float per output pixel, kept for a render batch
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "starburst", .name = "Starburst", .id = "Stbt", .classCode = FourCC("Stbt"),
    .description = "Star Burst", .make = MakeEffect<StarburstEffect>, .controls = kStarburstControls};

}  // namespace starburst
