// One adapter that makes any effect a frei0r plug-in, driven by the effect's control table.
#pragma once

#include <string>
#include <vector>

#include "controls.h"
#include "effect.h"

namespace vornf0r {

struct EffectDesc {
  const char* name;         // the plug-in's name ("Threshold")
  const char* explanation;  // its description
  CEffect* (*make)();       // a new effect object with its defaults, or null
  ControlTable controls;
  int imageInputs;          // 1: filter, 2: mixer2, 3: mixer3
  // The result goes over the second input, as a transition's clip B shows through where the
  // main input has left the picture.
  bool overSecond = false;
};

// Defined once in each frei0r module (the generated entry file).
const EffectDesc& ThisEffect();

// The frame rate the effects see: frei0r time in seconds times this is the frame time.
constexpr double kFramesPerSecond = 30.0;

// One frei0r parameter per control, in the table's order. Sliders, scrubbers and angle dials
// are doubles from 0 to 1 over the control's range; combos doubles from 0 to 1 over their
// items; check boxes booleans; points positions (fractions of the picture, -2 to 2); colour
// groups colours. After those, for hosts without positions or with text: each point again as
// two doubles "<label> X" and "<label> Y" (0 to 1 over -2 to 2), and each combo as a string
// "<label> Item" holding an item's text. Appending them keeps the index of every parameter
// that ffmpeg's positional values and saved projects address.
struct Param {
  enum class Part : uint8_t { Whole, X, Y, ItemText };
  const ControlSpec* control;
  size_t controlIndex;   // in the effect's table
  Part part;
  int type;              // F0R_PARAM_*
  double lo, hi;         // the host range a double maps onto
  std::string name, explanation;
};
std::vector<Param> ParamsOf(const EffectDesc& d);

// Host values of a control from a frei0r value (clamped; a NaN leaves the value in fallback).
HostValues FromFrei0r(const Param& p, const double* value, const HostValues& fallback);
// Back to the frei0r value.
void ToFrei0r(const Param& p, const HostValues& hv, double* value);
// The combo item whose text is `text` (case and surrounding blanks aside), or -1.
int ItemOfText(const ControlSpec& c, const char* text);

// frei0r's RGBA8888 bytes as a little-endian word <-> ARGB words.
inline uint32_t SwapRedBlue(uint32_t p) { return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16); }

}  // namespace vornf0r
