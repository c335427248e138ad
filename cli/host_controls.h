// What a host knows of an operator's controls: read from the inputs' tag lists alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VornSystem.h"

namespace vorn {

enum class ControlKind { Slider, Scrubber, AngleDial, ColorTriple, PointControl, Combo, CheckBox, Unknown };

const char* ControlKindName(ControlKind k);

// One control as a user addresses it: a colour group is one control over three inputs.
struct Control {
  std::string label;           // the group label for a colour
  ControlKind kind = ControlKind::Unknown;
  int slot = 0;                // position among the operator's control inputs
  std::vector<Input*> inputs;  // one, or three for a colour (red, green, blue)
  double min = 0, max = 0;     // in host units
  bool hardMin = false, hardMax = false;  // values past a soft end are allowed
  std::vector<double> defaults;           // one per component (two for a point)
  std::vector<std::string> items;         // combo items
};

// The operator's controls in creation order.
std::vector<Control> ListControls(Operator* op);

// The control whose label matches case-insensitively, or null.
const Control* FindControl(const std::vector<Control>& controls, const std::string& label);
// "a", "b" and "c" as one readable list, for error messages.
std::string ControlLabels(const std::vector<Control>& controls);

// Parses a value in host units for this control: one number per component. On failure
// returns nothing and sets `error` to a message naming the control, the value and what fits.
std::optional<std::vector<double>> ParseValue(const Control& c, const std::string& text, std::string* error);

// Sets a constant (clearing keys) or a keyframe on every component.
void SetConstant(const Control& c, const std::vector<double>& v);
void SetKey(const Control& c, double time, const std::vector<double>& v);
// The values behind a control: x and y for a point, red, green and blue for a colour.
std::vector<Animatable*> ControlComponents(const Control& c);

// Applies "Label=value" constants, then "Label@time=value" keyframes, as vorn render's --set
// and --key do. Returns an error message naming the control and the value, or "".
std::string ApplyControls(Operator* op, const std::vector<std::string>& sets, const std::vector<std::string>& keys);

// The control's range as text: "0 to 1", "items: a, b, c".
std::string RangeText(const Control& c);

// A number as the shortest text that reads back the same.
std::string FormatNumber(double v);

}  // namespace vorn
