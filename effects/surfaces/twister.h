// Twister: the picture as a ribbon twisting about its centre line, a half turn travelling
// across the frame as Amount goes from 0 to 1.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"

namespace twister {

struct TwisterParams {
  float amount;       // progress, 0 to 1
  int32_t direction;  // 1 top to bottom, 2 bottom to top, 3 left to right, 4 right to left
  int32_t shading;    // 1 lightens the front and darkens the back as they turn away
};

inline constexpr const char* const kTwisterDirectionItems[] = {"Top To Bottom", "Bottom To Top", "Left To Right",
                                                               "Right To Left"};

inline constexpr ControlSpec kTwisterControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0},
     .field = {offsetof(TwisterParams, amount)}},
    {.slot = 1, .label = "Direction", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(TwisterParams, direction)}, .items = kTwisterDirectionItems, .itemCount = 4},
    {.slot = 2, .label = "Shading", .id = ControlId("Shad"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(TwisterParams, shading)}},
};

class TwisterEffect : public CEffect {
 public:
  TwisterEffect() { SetDefaults(); }
  const char* GetName() const override { return "TwisterEffect"; }
  void SetImages(const FrameInfo* info) override;
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kTwisterControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(TwisterParams);

  ImageView* input2 = nullptr;
};

// One row (vertical directions) or column (horizontal ones) of the ribbon.
struct TwistLine {
  double u;             // twist cosine: 1 front, -1 back, 0 edge-on
  double s;             // stretch |1 / u|
  const ImageView* src;
  int32_t shade;        // Lighten (front) or Darken (back) amount
};

// Line n of `count` (H rows or W columns): i' is n, or count - n when reversed.
TwistLine TwisterLine(float amount, int32_t count, int32_t n, bool reversed, const ImageView* front,
                      const ImageView* back);

// The renders of the two orientations. The horizontal one runs row by row over a table of
// columns; TwisterColumnsPlain walks the columns one by one as the geometry reads, through
// the frame's samplers, and serves when the table cannot be had.
void TwisterRows(const TwisterParams& p, int32_t direction, int32_t quality, const ImageView* front,
                 const ImageView* back, const ImageView* out);
void TwisterColumns(const TwisterParams& p, int32_t direction, int32_t quality, const ImageView* front,
                    const ImageView* back, const ImageView* out);
void TwisterColumnsPlain(const TwisterParams& p, int32_t direction, int32_t quality, const ImageView* front,
                         const ImageView* back, const ImageView* out);

inline constexpr PluginSpec kPlugin{
    .deliverable = "twister", .name = "Twister", .id = "Twst", .classCode = FourCC("Twtr"), .description = "Twister",
    .make = MakeEffect<TwisterEffect>, .controls = kTwisterControls, .input2 = {"Back Side", 0}};

}  // namespace twister
