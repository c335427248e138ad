// Rain: slanted, soft streaks falling through a wrapped field, in front of or behind the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace rain {

struct RainParams {
  float amount;   // drops in units of 5000
  float size;     // streak width, relative to the diagonal
  float speed;    // fall per frame and streak length, relative to the diagonal
  float angle;    // sideways movement per unit of fall
  float opacity;  // 0 .. 1
  float depth;    // 0 .. 1, where the picture stands among the drops
  int32_t red, green, blue;
};

inline constexpr ControlSpec kRainControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.25},
     .field = {offsetof(RainParams, amount)}},
    {.slot = 1, .label = "Size", .id = ControlId("Size"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.5},
     .field = {offsetof(RainParams, size)}},
    {.slot = 2, .label = "Speed", .id = ControlId("Sped"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.45},
     .field = {offsetof(RainParams, speed)}},
    {.slot = 3, .label = "Angle", .id = ControlId("Angl"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.6},
     .field = {offsetof(RainParams, angle)}},
    {.slot = 4, .label = "Opacity", .id = ControlId("Blnd"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.25},
     .field = {offsetof(RainParams, opacity)}},
    {.slot = 5, .label = "Depth", .id = ControlId("Deth"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.5},
     .field = {offsetof(RainParams, depth)}},
    {.slot = 6, .label = "Rain Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {220, 220, 255},
     .field = {offsetof(RainParams, red), offsetof(RainParams, green), offsetof(RainParams, blue)}},
};

// One streak of half-width a from (x1, y1) to (x2, y2) over the first `width` columns and
// `height` rows of `out`, in colour rgb with peak alpha `alpha` (1 .. 255); in front of the
// picture or behind it; drawn only in rows top .. bottom - 1. Returns the number of pixels it
// looked at: one for each row of its box, and the columns it tested in the rows it drew.
int64_t DrawStreak(const ImageView* out, int32_t width, int32_t height, ARGB rgb, int32_t alpha, float a, float x1,
                float y1, float x2, float y2, bool front, int32_t top = 0, int32_t bottom = INT32_MAX);

class RainEffect : public CEffect {
 public:
  RainEffect() { SetDefaults(); }
  const char* GetName() const override { return "RainEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kRainControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(RainParams);

  int32_t width = 0, height = 0;  // output clip size of the current render
  ARGB colour = 0;                // rain colour, alpha from the opacity
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "rain", .name = "Rain", .id = "Rain", .classCode = FourCC("Rain"), .description = "Rain",
    .make = MakeEffect<RainEffect>, .controls = kRainControls};

}  // namespace rain
