// Snow: soft round flakes drifting and swaying through a wrapped field, in front of or
// behind the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace snow {

struct SnowParams {
  float amount;     // flakes in units of 4000
  float size;       // flake radius, relative to the diagonal
  float speed;      // fall per frame, relative to the diagonal
  float amplitude;  // sideways sway, relative to the diagonal
  float frequency;  // sway rate
  float opacity;    // 0 .. 1
  float depth;      // 0 .. 1, where the picture stands among the flakes
  int32_t red, green, blue;
};

// Opacity sits in slot 6 and Depth in slot 5, the other way round from the block.
inline constexpr ControlSpec kSnowControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.25},
     .field = {offsetof(SnowParams, amount)}},
    {.slot = 1, .label = "Size", .id = ControlId("Size"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.5},
     .field = {offsetof(SnowParams, size)}},
    {.slot = 2, .label = "Speed", .id = ControlId("Sped"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.45},
     .field = {offsetof(SnowParams, speed)}},
    {.slot = 3, .label = "Amplitude", .id = ControlId("Ampl"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.5},
     .field = {offsetof(SnowParams, amplitude)}},
    {.slot = 4, .label = "Frequency", .id = ControlId("Freq"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.6},
     .field = {offsetof(SnowParams, frequency)}},
    {.slot = 6, .label = "Opacity", .id = ControlId("Blnd"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.25},
     .field = {offsetof(SnowParams, opacity)}},
    {.slot = 5, .label = "Depth", .id = ControlId("Deth"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.5},
     .field = {offsetof(SnowParams, depth)}},
    {.slot = 7, .label = "Snow Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {240, 240, 255},
     .field = {offsetof(SnowParams, red), offsetof(SnowParams, green), offsetof(SnowParams, blue)}},
};

// One flake of radius r (at least 1 is drawn) about (sx, sy) over the first `width` columns
// and `height` rows of `out`, in colour rgb with peak alpha `alpha` (1 .. 255), drawn only in
// rows top .. bottom - 1. Returns the number of pixels it looks at over all its rows.
int64_t DrawFlake(const ImageView* out, int32_t width, int32_t height, ARGB rgb, int32_t alpha, float sx, float sy,
               float r, bool front, int32_t top = 0, int32_t bottom = INT32_MAX);

class SnowEffect : public CEffect {
 public:
  SnowEffect() { SetDefaults(); }
  const char* GetName() const override { return "SnowEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kSnowControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(SnowParams);

  int32_t width = 0, height = 0;  // output clip size of the current render
  ARGB colour = 0;                // snow colour, alpha from the opacity
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "snow", .name = "Snow", .id = "Snow", .classCode = FourCC("Snow"), .description = "Snow",
    .make = MakeEffect<SnowEffect>, .controls = kSnowControls};

}  // namespace snow
