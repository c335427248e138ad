// Page Turn: the picture peeled off along a straight fold, curled round a cylinder, with
// the turned-over flap showing a back side.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"

namespace page_turn {

struct PageTurnParams {
  float foldDirection;   // turns: (90 - dial degrees) / 360
  float foldRadius;      // curl radius in hundreds of pixels
  float lightDirection;  // turns
  float edgeX, edgeY;    // a point on the fold line, fractions of the output size
  int32_t backSide;      // 1 paper colour, 2 main input, 3 "Back Side" input
  int32_t renderWhat;    // 1 both, 2 back only, 3 front only
  int32_t paperRed, paperGreen, paperBlue;
};

inline constexpr const char* const kPageTurnRenderItems[] = {"Both Front & Back", "Back Only", "Front Only"};
inline constexpr const char* const kPageTurnBackItems[] = {"Use Color", "Use Main Input", "Use Back Side Input"};

inline constexpr ControlSpec kPageTurnControls[] = {
    {.slot = 0, .label = "Fold Edge Position", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(PageTurnParams, edgeX), offsetof(PageTurnParams, edgeY)}},
    {.slot = 1, .label = "Fold Direction", .id = ControlId("Angl"), .kind = Kind::AngleDial, .def = {0.125},
     .field = {offsetof(PageTurnParams, foldDirection)}, .centreSlot = 0, .angleOffset = -90, .negate = true},
    {.slot = 2, .label = "Fold Radius", .id = ControlId("Radi"), .kind = Kind::Scrubber, .min = 0, .max = 2,
     .def = {0.5}, .field = {offsetof(PageTurnParams, foldRadius)}},
    {.slot = 3, .label = "Light Direction", .id = ControlId("AngX"), .kind = Kind::AngleDial, .def = {0.125},
     .field = {offsetof(PageTurnParams, lightDirection)}, .centreSlot = 0},
    {.slot = 4, .label = "Render What", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(PageTurnParams, renderWhat)}, .items = kPageTurnRenderItems, .itemCount = 3},
    {.slot = 5, .label = "Back Side Image", .id = ControlId("Sty2"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(PageTurnParams, backSide)}, .items = kPageTurnBackItems, .itemCount = 3},
    {.slot = 6, .label = "Paper Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {255, 128, 32},
     .field = {offsetof(PageTurnParams, paperRed), offsetof(PageTurnParams, paperGreen),
               offsetof(PageTurnParams, paperBlue)}},
};

class PageTurnEffect : public CEffect {
 public:
  PageTurnEffect() { SetDefaults(); }
  const char* GetName() const override { return "PageTurnEffect"; }
  void SetImages(const FrameInfo* info) override;
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kPageTurnControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(PageTurnParams);

  ImageView* input2 = nullptr;
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "page_turn", .name = "Page Turn", .id = "PTurn", .classCode = FourCC("PGTN"),
    .description = "Transition Page Turn", .make = MakeEffect<PageTurnEffect>, .controls = kPageTurnControls,
    .input2 = {"Back Side", 0}};

}  // namespace page_turn
