/*
 * Moves control contents between the operator and JSON in both directions. ApplyControlValues
 * finds each label among the operator's controls and hands its entry to ApplyControlValue, which
 * turns the JSON into text and, through ParseValue, into a constant or keys. ControlValues goes
 * the other way with Encode, then applies each entry to the live operator and compares, so the
 * reading code decides what may be written. That trial changes the operator's own components, so
 * they are copied before it and restored after it.
 */
#include "control_values.h"

#include <cmath>
#include <set>

#include "flow.h"
#include "presets.h"

using nlohmann::ordered_json;

namespace vorn {

namespace {

// Whole numbers as integers, so that a file reads 90, not 90.0.
ordered_json Number(double v) {
  // Below 1e15 a whole double converts exactly and fits long long; larger ones stay doubles.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}

// The value of a control as its file shows it: a combo's item text, a list for a point or a
// colour, else a number.
ordered_json Encode(const Control& c, const std::vector<double>& v) {
  // A fractional or out-of-range index has no item text, so it falls through and is written as a
  // number.
  if (c.kind == ControlKind::Combo && v[0] == std::floor(v[0]) && v[0] >= 0 && v[0] < static_cast<double>(c.items.size()))
    return c.items[static_cast<size_t>(v[0])];
  if (v.size() == 1) return Number(v[0]);
  ordered_json list = ordered_json::array();
  for (double x : v) list.push_back(Number(x));
  return list;
}

bool SameValues(const Animatable& a, const Animatable& b) {
  // With keys present the constant is ignored, because a keyed entry from ControlValues has no
  // "value" member.
  return a.keys == b.keys && (!a.keys.empty() || a.constant == b.constant);
}

}  // namespace

std::string ApplyControlValue(const Control& c, const ordered_json& entry) {
  const std::string name = "\"" + c.label + "\": ";
  if (entry.is_object())
    for (const auto& [member, unused] : entry.items())
      if (member != "value" && member != "keys")
        return name + "unknown member \"" + member + "\" (a control holds a value, or {\"keys\": [[time, value], ...]})";
  // The conditional yields a copy, which the reference keeps alive until the function returns; an
  // object without "value" gives null.
  const ordered_json& value = entry.is_object() ? entry.value("value", ordered_json()) : entry;
  std::string e;
  if (!value.is_null()) {
    auto text = JsonValueText(value);
    if (!text) return name + "the value must be a number, a list of numbers or text";
    auto v = ParseValue(c, *text, &e);
    if (!v) return e;
    SetConstant(c, *v);
  } else if (!entry.is_object() || !entry.contains("keys")) {
    return name + "no value";
  }
  if (!entry.is_object() || !entry.contains("keys")) return "";
  const ordered_json& keys = entry["keys"];
  if (!keys.is_array()) return name + "\"keys\" must be a list of [time, value]";
  if (keys.size() > kMaxKeysPerControl) return name + "too many keyframes";
  if (value.is_null()) {  // keys alone replace the old ones
    // An empty list therefore removes the keys and leaves the constant alone.
    for (Animatable* a : ControlComponents(c)) a->keys.clear();
  }
  for (const ordered_json& k : keys) {
    if (!k.is_array() || k.size() != 2 || !k[0].is_number()) return name + "a keyframe must be [time, value]";
    const double t = k[0].get<double>();
    if (!UsableTime(t)) return name + "key time " + k[0].dump() + " is not usable: key times are frames between -1e9 and 1e9";
    auto text = JsonValueText(k[1]);
    if (!text) return name + "a keyframe's value must be a number, a list of numbers or text";
    auto v = ParseValue(c, *text, &e);
    if (!v) return e;
    SetKey(c, t, *v);
  }
  return "";
}

std::string ApplyControlValues(Operator* op, const ordered_json& controls) {
  if (controls.is_null()) return "";
  if (!controls.is_object()) return "\"controls\" must be an object of label: value";
  const std::vector<Control> list = ListControls(op);
  // Entries apply in their JSON order, and the first error returns with those before it already
  // set.
  for (const auto& [label, entry] : controls.items()) {
    const Control* c = FindControl(list, label);
    if (!c) return "unknown control \"" + label + "\"; controls: " + ControlLabels(list);
    if (std::string e = ApplyControlValue(*c, entry); !e.empty()) return e;
  }
  return "";
}

ordered_json ControlValues(Operator* op) {
  ordered_json out = ordered_json::object();
  for (const Control& c : ListControls(op)) {
    if (c.kind == ControlKind::Unknown) continue;
    const std::vector<Animatable*> comps = ControlComponents(c);
    std::set<double> times;
    std::vector<double> constants;
    for (Animatable* a : comps) {
      constants.push_back(a->constant);
      for (const auto& k : a->keys) times.insert(k.first);
    }
    ordered_json entry;
    if (times.empty()) {
      entry = Encode(c, constants);
    } else {
      ordered_json keys = ordered_json::array();
      // A component with no key of its own at t is sampled there; the comparison below drops the
      // control if that adds a key it does not hold.
      for (double t : times) {
        std::vector<double> v;
        for (Animatable* a : comps) v.push_back(a->At(t));
        keys.push_back(ordered_json::array({Number(t), Encode(c, v)}));
      }
      entry = {{"keys", keys}};
    }
    // Kept only when it reads back to exactly what the operator holds.
    std::vector<Animatable> held;
    for (Animatable* a : comps) held.push_back(*a);
    const bool applies = ApplyControlValue(c, entry).empty();
    bool same = applies;
    // Goes through all components even after a mismatch, since each pass also puts the saved state
    // back.
    for (size_t i = 0; i < comps.size(); ++i) {
      same = same && SameValues(*comps[i], held[i]);
      *comps[i] = held[i];
    }
    if (same) out[c.label] = entry;
  }
  return out;
}

}  // namespace vorn
