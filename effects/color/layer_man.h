// Layer Man: a foreground (second image input) combined with the background (main input)
// by one of eighteen channel operations, then composited over it with both opacities.
#pragma once

#include <cstddef>

#include "controls.h"
#include "lanes.h"
#include "effect.h"
#include "plugin_spec.h"

namespace layer_man {

struct ChopParams {
  int32_t type;  // channel operation, item 1 to 18
  float backgroundOpacity;
  float foregroundOpacity;
};

inline constexpr const char* kChopTypes[] = {
    "Normal",      "Procedural",  "Reverse",     "Lighten",     "Darken",       "Add",
    "Subtract",    "Multiply",    "Screen",      "Difference",  "Tie me Up",    "Tie me Down",
    "Logical Or",  "Logical XOr", "Logical And", "Difference 2", "Similarity",  "Luminosity",
};
inline constexpr int32_t kChopTypeCount = 18;

// In creation order: the two opacities first, the operation last.
inline constexpr ControlSpec kChopControls[] = {
    {.slot = 1, .label = "Background Opacity", .id = ControlId("Blnd"), .kind = Kind::Slider, .min = 0, .max = 1,
     .def = {1}, .field = {offsetof(ChopParams, backgroundOpacity)}},
    {.slot = 2, .label = "Foreground Opacity", .id = ControlId("Wrap"), .kind = Kind::Slider, .min = 0, .max = 1,
     .def = {1}, .field = {offsetof(ChopParams, foregroundOpacity)}},
    {.slot = 0, .label = "Type", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(ChopParams, type)}, .items = kChopTypes, .itemCount = kChopTypeCount},
};

class ChopEffect : public CEffect {
 public:
  ChopEffect() { SetDefaults(); }
  const char* GetName() const override { return "ChopEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kChopControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(ChopParams);
};

// One channel operation on one pixel: f's red, green and blue combined with b's, f's alpha
// kept. `type` is 1 to 18; anything else leaves f unchanged.
ARGB ChopOperation(int32_t type, ARGB f, ARGB b);

// An opacity as the scale the composite multiplies alphas by: opacity * 256 truncated.
// Only the low 8 bits of scale * alpha / 256 reach a pixel, so the scale is kept modulo
// 65536, which leaves that byte unchanged and keeps the product in range.
int32_t ChopScale(float opacity);

// The composite of one pixel: p (the operation's result) with its alpha scaled by
// fgScale, over q with its alpha scaled by bgScale, as AlphaOver puts one over the other.
ARGB ChopComposite(ARGB p, ARGB q, int32_t fgScale, int32_t bgScale);

// One row: out[x] = ChopComposite(ChopOperation(type, fg[x], bg[x]), bg[x], ...), with the
// scales from ChopScale. out may be fg or bg itself.
using ChopRowFn = void (*)(const ARGB* fg, const ARGB* bg, ARGB* out, int32_t n, int32_t fgScale,
                           int32_t bgScale);
// The row function of an operation (1 to 18), or null: one pixel at a time, four, or eight
// as `lanes` allows. All give the same bits.
ChopRowFn SelectChopRow(int32_t type, LaneWidth lanes);

inline constexpr PluginSpec kPlugin{
    .deliverable = "layer_man", .name = "Layer Man", .id = "ChOp", .classCode = FourCC("Chop"),
    .description = "Channel Operations on Layers", .make = MakeEffect<ChopEffect>, .controls = kChopControls,
    .input2 = {"Foreground", 1}};

}  // namespace layer_man
