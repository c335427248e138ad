// Color Offset: red, green and blue each shifted through a 256-entry table built from an
// offset and an overflow rule (wrap, solarize or polarize).
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace color_offset {

struct ColorOffsetParams {
  float redOffset;  // turns: 1.0 is a full cycle of 256 levels
  float greenOffset;
  float blueOffset;
  int32_t overflowType;  // 1 wrap, 2 solarize, 3 polarize; anything else wraps
};

inline constexpr const char* kOverflowTypes[] = {"Wrap", "Solarize", "Polarize"};

// The offsets are degrees in the host and turns in the block: the wrapper scales them
// (defaults times 360 at creation, values divided by 360 when read).
inline constexpr ControlSpec kColorOffsetControls[] = {
    {.slot = 0, .label = "Red Offset", .id = ControlId("RdAn"), .kind = Kind::Scrubber, .min = -360, .max = 360,
     .def = {0.25}, .field = {offsetof(ColorOffsetParams, redOffset)}, .read = Read::TurnsMul},
    {.slot = 1, .label = "Green Offset", .id = ControlId("GnAn"), .kind = Kind::Scrubber, .min = -360, .max = 360,
     .def = {0.25}, .field = {offsetof(ColorOffsetParams, greenOffset)}, .read = Read::TurnsMul},
    {.slot = 2, .label = "Blue Offset", .id = ControlId("BuAn"), .kind = Kind::Scrubber, .min = -360, .max = 360,
     .def = {0.25}, .field = {offsetof(ColorOffsetParams, blueOffset)}, .read = Read::TurnsMul},
    {.slot = 3, .label = "Overflow Type", .id = ControlId("OFlw"), .kind = Kind::Combo, .def = {2},
     .field = {offsetof(ColorOffsetParams, overflowType)}, .items = kOverflowTypes, .itemCount = 3},
};

class ColorOffsetEffect : public CEffect {
 public:
  ColorOffsetEffect() { SetDefaults(); }
  const char* GetName() const override { return "ColorOffsetEffect"; }
  int32_t Render() override;
  void SetDefaults() override { ApplyControlDefaults(kColorOffsetControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(ColorOffsetParams);
};

// The level shift of an offset: offset * 256 truncated, taken modulo 512 first (the tables
// repeat every 512 levels), so that no offset overflows; NaN and infinity give 0.
int32_t ColorOffsetShift(float offset);
// One channel's table.
void BuildColorOffsetTable(float offset, int32_t overflowType, uint8_t table[256]);

// The three tables placed in their channel's byte of the output word.
struct ColorOffsetTables {
  ARGB red[256], green[256], blue[256];
};
void BuildColorOffsetTables(const ColorOffsetParams& p, ColorOffsetTables* t);
// One row: visible pixels mapped through the tables with their alpha kept, transparent
// pixels to 0.
void ColorOffsetRow(const ARGB* in, ARGB* out, int32_t n, const ColorOffsetTables& t);

inline constexpr PluginSpec kPlugin{
    .deliverable = "color_offset", .name = "Color Offset", .id = "COff", .classCode = FourCC("CLOF"),
    .description = "Rotate image colors with spectacular results!", .make = MakeEffect<ColorOffsetEffect>,
    .controls = kColorOffsetControls};

}  // namespace color_offset
