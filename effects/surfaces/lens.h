// Lens: a round fish-eye lens over the picture, transparent outside its disc.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"

namespace lens {

struct LensParams {
  float size;         // lens radius as a fraction of the output diagonal
  float convergence;  // pull towards the centre; negative pushes outwards
  float centreX;      // fraction of the output width
  float centreY;      // fraction of the output height
};

inline constexpr ControlSpec kLensControls[] = {
    {.slot = 0, .label = "Size", .id = ControlId("Size"), .kind = Kind::Scrubber, .min = 0, .max = 2, .def = {0.25},
     .field = {offsetof(LensParams, size)}},
    {.slot = 1, .label = "Convergence", .id = ControlId("Deth"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {1},
     .field = {offsetof(LensParams, convergence)}},
    {.slot = 2, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(LensParams, centreX), offsetof(LensParams, centreY)}},
};

// What one render derives from the parameters and the output size.
struct LensSetup {
  int32_t width = 0, height = 0;
  double cx = 0, cy = 0, r2 = 0, ri2 = 0, k = 0, e = 0;
};

class LensEffect : public CEffect {
 public:
  LensEffect() { SetDefaults(); }
  const char* GetName() const override { return "LensEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kLensControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(LensParams);
};

// Clears the output and fills `s`; false when the lens has no size (nothing more to draw).
bool LensPrepare(const LensParams& p, const ImageView* output, LensSetup* s);
// Draws the lens into the cleared output: bilinear at quality 2, else nearest, clamped edges.
void LensDraw(const LensSetup& s, int32_t quality, const ImageView* input, const ImageView* output);

inline constexpr PluginSpec kPlugin{
    .deliverable = "lens", .name = "Lens", .id = "Lens", .classCode = FourCC("QLNS"), .description = "Fish Eye Lens",
    .make = MakeEffect<LensEffect>, .controls = kLensControls};

}  // namespace lens
