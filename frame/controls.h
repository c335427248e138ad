// An effect's control table: one line per host control, read by the wrapper (controls,
// value reading), by the effect (defaults) and by every tool that lists controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn_tags.h"

enum class Kind : uint8_t { Slider, Scrubber, AngleDial, ColorTriple, PointControl, Combo, CheckBox };

// How a Slider or Scrubber value reaches its block field: as the float, truncated to an
// integer, or as degrees made turns by a float multiplication with 1/360 (TurnsMul) or a
// float division by 360 (TurnsDiv); the host default of the last two is turns * 360.
enum class Read : uint8_t { Float, Int, TurnsMul, TurnsDiv };

// How the host draws a point control.
enum class PointStyle : uint8_t { Crosshair, Dot };


struct ControlSpec {
  int32_t slot;
  const char* label;  // for a ColorTriple the group label
  uint32_t id;        // for a ColorTriple the first of three IDs
  Kind kind;
  float min = 0, max = 1;       // Slider and Scrubber range
  double def[3] = {0, 0, 0};    // block units: turns, 1-based items, colour bytes, point x and y
  size_t field[3] = {0, 0, 0};  // byte offsets in the block (x, y for points; r, g, b for colours)
  Read read = Read::Float;
  int32_t group = 1;                // CheckBox: boxes in its row
  int32_t centreSlot = -1;          // AngleDial: slot of the point it turns about
  float angleOffset = 0;            // AngleDial: degrees added before conversion to turns
  bool negate = false;              // AngleDial: the turns are negated after reading
  const char* const* items = nullptr;  // Combo
  int32_t itemCount = 0;
  bool defaultTag = true;           // Combo: false leaves the default out of the host's tag list
  PointStyle pointStyle = PointStyle::Crosshair;
};

using ControlTable = std::span<const ControlSpec>;

// Writes every control's default into `block` (an effect's SetDefaults).
void ApplyControlDefaults(ControlTable table, void* block);

// Values in host units for one control: one number, two for a point (x, y), three for a
// colour (0 to 1 each).
struct HostValues {
  double v[3] = {0, 0, 0};
};

// Writes one control's host values into the block, converted exactly as the value readers
// convert them (a number becomes a float first; integers, items and colour bytes are
// truncated with the checked conversion).
void StoreControl(const ControlSpec& c, const HostValues& values, void* block);
// The host default of a control, from the block's current value.
HostValues DefaultHostValues(const ControlSpec& c, const void* block);
// Degrees to turns as the angle reader gives them: (degrees + offset) times 1/360 as a
// 32-bit float constant, the sum and product in double.
float DegreesToTurns(float degrees, float offset);
// How many host values a control takes (1, 2 or 3).
int HostValueCount(Kind k);

// The name of a control kind.
const char* KindName(Kind k);
