// Control values as JSON, by label in host units: "Label": value for a constant, and
// "Label": {"keys": [[time, value], ...]} for keyframes ({"value": v, "keys": [...]} sets the
// constant, then adds the keys). A value is a number, a combo item's text, a list of numbers
// for a point or a colour, or text as --set takes it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host_controls.h"

namespace vorn {

constexpr size_t kMaxKeysPerControl = 10000;

// Sets one control from its JSON entry; an error naming the control, or "".
std::string ApplyControlValue(const Control& c, const nlohmann::ordered_json& entry);
// Sets the controls of {"Label": entry, ...}; an error naming the control, or "".
std::string ApplyControlValues(Operator* op, const nlohmann::ordered_json& controls);

// Every control's value or keys in creation order, each written so that applying it gives
// back exactly what the operator holds; a control that cannot be (of an unknown kind, or a
// value its control would refuse) is left out.
nlohmann::ordered_json ControlValues(Operator* op);

}  // namespace vorn
