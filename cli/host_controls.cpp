/*
 * Builds a list of user-facing controls from the tags on an operator's inputs, then parses text
 * against that list and writes the results back into the inputs. ApplyControls runs the whole
 * path: it lists the controls, finds one by label, parses the value and sets a constant or a key.
 * Controls hold raw pointers to inputs the operator owns, so a list must not outlive its operator.
 * ParseValue is the gate before the setters: it fixes the number of components and refuses
 * controls of unknown kind.
 */
#include "host_controls.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "flow.h"

#include "vorn_tags.h"

namespace vorn {

namespace {

double TagNumber(const Input* in, uint32_t tag, double fallback) {
  const TagItem* t = in->tags.Find(tag);
  return t ? t->number : fallback;
}

// An absent tag reads as 0, the same as a stored 0. Only the low 32 bits are kept, so tags whose
// word is a pointer to text are read from the TagItem directly instead.
uint32_t TagWord(const Input* in, uint32_t tag) {
  const TagItem* t = in->tags.Find(tag);
  return t ? static_cast<uint32_t>(t->word) : 0;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  // For "  ab " the first kept index is 2 and the last 3, giving length 2. Text of blanks alone
  // has no such index and becomes empty.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::optional<double> ParseNumber(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  double v = 0;
  const char* first = t.data();
  // from_chars does not accept a leading plus sign, so it is stepped over.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
  // The whole text must be consumed, which refuses "1.5x", and the finite test refuses "inf" and
  // "nan", so range checks by callers never meet a NaN.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are kept: "1,,2" gives three parts and an empty string gives one. ParseValue
  // relies on this to count components and then reject the blank one.
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

}  // namespace

const char* ControlKindName(ControlKind k) {
  switch (k) {
    case ControlKind::Slider: return "Slider";
    case ControlKind::Scrubber: return "Scrubber";
    case ControlKind::AngleDial: return "AngleDial";
    case ControlKind::ColorTriple: return "ColorTriple";
    case ControlKind::PointControl: return "PointControl";
    case ControlKind::Combo: return "Combo";
    case ControlKind::CheckBox: return "CheckBox";
    case ControlKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string FormatNumber(double v) {
  char buf[64];
  // %g drops trailing zeros, so 0.5 stops at the first pass, while a third needs 16 digits.
  // Seventeen digits are enough for a double to read back exactly.
  for (int prec = 6; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::vector<Control> ListControls(Operator* op) {
  std::vector<Control> out;
  std::map<uint32_t, size_t> colourGroups;  // first ID -> index in out
  int slot = 0;
  for (auto& holder : op->inputs) {
    Input* in = holder.get();
    if (in->dataType != kTypeNumber && in->dataType != kTypePoint) continue;
    // Counts each number or point input, including those folded into a colour. A slider, a colour
    // and another slider therefore get slots 0, 1 and 4.
    const int mySlot = slot++;
    const uint32_t kind = TagWord(in, kTagControlKind), sub = TagWord(in, kTagControlStyle);
    Control c;
    c.label = in->name;
    c.slot = mySlot;
    c.inputs = {in};
    c.defaults = {TagNumber(in, kTagDefault, 0)};
    switch (kind) {
      case kControlSlider:
        c.kind = ControlKind::Slider;
        c.min = TagNumber(in, kTagMin, 0);
        c.max = TagNumber(in, kTagMax, 1);
        c.hardMin = c.hardMax = true;
        break;
      case kControlScrubber:
        c.kind = sub == kStyleAngle ? ControlKind::AngleDial : ControlKind::Scrubber;
        // The soft ends are only the usual range. A hard limit, where tagged, replaces its end:
        // soft 0 to 1 with a hard minimum of -5 gives -5 to 1, with only the lower end enforced.
        c.min = TagNumber(in, kTagSoftMin, 0);
        c.max = TagNumber(in, kTagSoftMax, 1);
        if (in->tags.Find(kTagMin)) c.hardMin = true, c.min = TagNumber(in, kTagMin, 0);
        if (in->tags.Find(kTagMax)) c.hardMax = true, c.max = TagNumber(in, kTagMax, 0);
        break;
      case kControlColor: {  // three inputs, one control
        const uint32_t first = TagWord(in, kTagColorFirstId);
        const uint32_t component = TagWord(in, kTagColorComponent);
        auto it = colourGroups.find(first);
        // A later component joins the control its group already opened; the continue below skips
        // the push at the end of the loop.
        if (it != colourGroups.end() && component < 3) {
          Control& g = out[it->second];
          // Gaps are filled with null: if blue follows red directly, the list is red, null, blue
          // until green arrives. The pass after the loop finds any gap that remains.
          if (g.inputs.size() <= component) g.inputs.resize(component + 1, nullptr), g.defaults.resize(component + 1, 0);
          g.inputs[component] = in;
          g.defaults[component] = TagNumber(in, kTagDefault, 0);
          continue;
        }
        const TagItem* group = in->tags.Find(kTagGroupLabel);
        c.label = group && group->word ? reinterpret_cast<const char*>(group->word) : in->name;
        c.kind = ControlKind::ColorTriple;
        c.min = 0;
        c.max = 1;
        c.hardMin = c.hardMax = true;
        // An index is stored because push_back may move the vector's elements. The current size is
        // the place this control gets when it is pushed after the switch.
        colourGroups[first] = out.size();
        break;
      }
      case kControlPoint:
        c.kind = ControlKind::PointControl;
        c.min = TagNumber(in, kTagMin, -2);
        c.max = TagNumber(in, kTagMax, 2);
        c.hardMin = c.hardMax = true;
        // Replaces the single default set above, since a point carries x and y in one input. Both
        // share one minimum and maximum.
        c.defaults = {TagNumber(in, kTagDefaultX, 0), TagNumber(in, kTagDefaultY, 0)};
        break;
      case kControlCombo:
        c.kind = ControlKind::Combo;
        // Items keep their order in the tag list, and that position is the value ParseValue
        // returns for them.
        for (const TagItem& t : in->tags.items)
          if (t.tag == kTagComboItem) c.items.push_back(t.word ? reinterpret_cast<const char*>(t.word) : "");
        c.min = 0;
        // Without the empty test, the unsigned size minus one would wrap to a huge maximum.
        c.max = c.items.empty() ? 0 : static_cast<double>(c.items.size() - 1);
        c.hardMin = c.hardMax = true;
        break;
      case kControlCheckBox:
        c.kind = ControlKind::CheckBox;
        c.min = 0;
        c.max = 1;
        c.hardMin = c.hardMax = true;
        break;
      default:
        c.kind = ControlKind::Unknown;
        break;
    }
    out.push_back(std::move(c));
  }
  // A colour group missing a component is not addressable as a group.
  for (Control& c : out)
    if (c.kind == ControlKind::ColorTriple &&
        (c.inputs.size() != 3 || std::find(c.inputs.begin(), c.inputs.end(), nullptr) != c.inputs.end()))
      c.kind = ControlKind::Unknown;
  return out;
}

// Surrounding blanks in the request are ignored, and the first of several equal labels wins. The
// result points into `controls`, so it is valid only while that vector is unchanged.
const Control* FindControl(const std::vector<Control>& controls, const std::string& label) {
  const std::string want = Lower(Trim(label));
  for (const Control& c : controls)
    if (Lower(c.label) == want) return &c;
  return nullptr;
}

std::string ControlLabels(const std::vector<Control>& controls) {
  std::string s;
  for (const Control& c : controls) s += (s.empty() ? "\"" : ", \"") + c.label + "\"";
  return s.empty() ? "(none)" : s;
}

std::string RangeText(const Control& c) {
  switch (c.kind) {
    case ControlKind::Combo: {
      std::string s = "an item of ";
      for (size_t i = 0; i < c.items.size(); ++i) s += (i ? ", \"" : "\"") + c.items[i] + "\"";
      // With items A and B this reads: an item of "A", "B" or its index 0 to 1.
      return s + " or its index 0 to " + std::to_string(c.items.empty() ? 0 : c.items.size() - 1);
    }
    case ControlKind::CheckBox: return "0 or 1";
    case ControlKind::ColorTriple: return "r,g,b with each 0 to 1";
    case ControlKind::PointControl: return "x,y with each " + FormatNumber(c.min) + " to " + FormatNumber(c.max);
    case ControlKind::AngleDial: return "any angle in degrees";
    default: {
      std::string lo = c.hardMin ? FormatNumber(c.min) : "any";
      std::string hi = c.hardMax ? FormatNumber(c.max) : "any";
      if (c.hardMin && c.hardMax) return FormatNumber(c.min) + " to " + FormatNumber(c.max);
      if (c.hardMin) return "at least " + lo + " (usual range " + FormatNumber(c.min) + " to " + FormatNumber(c.max) + ")";
      return "any number (usual range " + FormatNumber(c.min) + " to " + FormatNumber(c.max) + ")";
    }
  }
}

std::optional<std::vector<double>> ParseValue(const Control& c, const std::string& text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<double>> {
    if (error) *error = "\"" + c.label + "\": " + why;
    return std::nullopt;
  };
  auto outOfRange = [&](const std::string& v) {
    return fail("value " + v + " is outside its range (" + RangeText(c) + ")");
  };
  switch (c.kind) {
    // Colour groups with a missing component end up here too, which keeps their null inputs away
    // from the setters in ApplyControls.
    case ControlKind::Unknown:
      return fail("this control's kind is unknown to vorn");
    case ControlKind::Combo: {
      const std::string want = Lower(Trim(text));
      // Names are tried before indices, so with items "1", "2" and "4" the text "2" selects index
      // 1, not index 2.
      for (size_t i = 0; i < c.items.size(); ++i)
        if (Lower(c.items[i]) == want) return std::vector<double>{static_cast<double>(i)};
      auto n = ParseNumber(text);
      // The value is an index, so 1.5 is refused even when it lies within the range.
      if (!n || *n != std::floor(*n)) return fail("\"" + text + "\" is not " + RangeText(c));
      if (*n < 0 || *n > c.max) return outOfRange(text);
      return std::vector<double>{*n};
    }
    case ControlKind::CheckBox: {
      const std::string t = Lower(Trim(text));
      if (t == "1" || t == "true" || t == "on" || t == "yes") return std::vector<double>{1};
      if (t == "0" || t == "false" || t == "off" || t == "no") return std::vector<double>{0};
      return fail("\"" + text + "\" is not a check-box value (0 or 1)");
    }
    case ControlKind::ColorTriple:
    case ControlKind::PointControl: {
      const size_t n = c.kind == ControlKind::ColorTriple ? 3 : 2;
      auto parts = Split(text, ',');
      // The count is settled first, so a successful result has exactly three numbers for a colour
      // or two for a point.
      if (parts.size() != n) return fail("\"" + text + "\" is malformed: expected " + RangeText(c));
      std::vector<double> v;
      for (const std::string& p : parts) {
        auto x = ParseNumber(p);
        if (!x) return fail("\"" + text + "\" is malformed: expected " + RangeText(c));
        if (*x < c.min || *x > c.max) return outOfRange(text);
        v.push_back(*x);
      }
      return v;
    }
    default: {
      auto x = ParseNumber(text);
      if (!x) return fail("\"" + text + "\" is not a number");
      // Only hard ends reject. A scrubber with a soft range of 0 to 1 accepts 5, while a slider
      // with the same numbers refuses it.
      if ((c.hardMin && *x < c.min) || (c.hardMax && *x > c.max)) return outOfRange(text);
      return std::vector<double>{*x};
    }
  }
}

// A point needs two values in `v`, which are read without a size check. Elsewhere the shorter of
// inputs and values sets the count, and each input reached must be non-null.
void SetConstant(const Control& c, const std::vector<double>& v) {
  if (c.kind == ControlKind::PointControl) {
    for (int i = 0; i < 2; ++i) {
      c.inputs[0]->values[i].keys.clear();
      c.inputs[0]->values[i].constant = v[static_cast<size_t>(i)];
    }
    return;
  }
  for (size_t i = 0; i < c.inputs.size() && i < v.size(); ++i) {
    c.inputs[i]->values[0].keys.clear();
    c.inputs[i]->values[0].constant = v[i];
  }
}

// Takes the same shape of `v` as SetConstant, but leaves the keys already there for
// Animatable::SetKey to deal with.
void SetKey(const Control& c, double time, const std::vector<double>& v) {
  if (c.kind == ControlKind::PointControl) {
    c.inputs[0]->values[0].SetKey(time, v[0]);
    c.inputs[0]->values[1].SetKey(time, v[1]);
    return;
  }
  for (size_t i = 0; i < c.inputs.size() && i < v.size(); ++i) c.inputs[i]->values[0].SetKey(time, v[i]);
}

// The pointers lead into the operator's inputs, so writing through them changes the operator. Each
// input of the control must be non-null.
std::vector<Animatable*> ControlComponents(const Control& c) {
  if (c.kind == ControlKind::PointControl) return {&c.inputs[0]->values[0], &c.inputs[0]->values[1]};
  std::vector<Animatable*> v;
  for (Input* in : c.inputs) v.push_back(&in->values[0]);
  return v;
}

// Constants go first because SetConstant clears keys; the other order would erase a key given for
// the same control. The first bad entry ends the work, and entries applied before it stay applied.
std::string ApplyControls(Operator* op, const std::vector<std::string>& sets, const std::vector<std::string>& keys) {
  const std::vector<Control> controls = ListControls(op);
  for (const std::string& s : sets) {
    // The first equals sign splits the entry, so a label cannot contain one.
    const size_t eq = s.find('=');
    if (eq == std::string::npos) return "--set \"" + s + "\" is malformed: expected \"Label=value\"";
    const Control* c = FindControl(controls, s.substr(0, eq));
    if (!c) return "unknown control \"" + s.substr(0, eq) + "\"; controls: " + ControlLabels(controls);
    std::string e;
    auto v = ParseValue(*c, s.substr(eq + 1), &e);
    if (!v) return e;
    SetConstant(*c, *v);
  }
  for (const std::string& k : keys) {
    const size_t eq = k.find('=');
    // The search runs backwards from the equals sign, so a label may itself contain an at sign:
    // "A@b@10=5" is label "A@b", time 10, value 5.
    const size_t at = eq == std::string::npos ? std::string::npos : k.rfind('@', eq);
    if (eq == std::string::npos || at == std::string::npos)
      return "--key \"" + k + "\" is malformed: expected \"Label@time=value\"";
    const Control* c = FindControl(controls, k.substr(0, at));
    if (!c) return "unknown control \"" + k.substr(0, at) + "\"; controls: " + ControlLabels(controls);
    double t;
    try {
      size_t used = 0;
      // In "Gain@10=0.5" the at sign is at 4 and the equals sign at 7, so two characters, "10",
      // are taken.
      const std::string ts = k.substr(at + 1, eq - at - 1);
      t = std::stod(ts, &used);
      // stod stops quietly at the first character it cannot use, so "10f" would pass as 10 without
      // this test. The throw shares the handler with stod's own failures.
      if (used != ts.size()) throw std::invalid_argument("");
    } catch (...) {
      return "--key \"" + k + "\": the time is not a number";
    }
    // stod accepts "nan" and "inf" as well, and this test turns them away.
    if (!UsableTime(t)) return "--key \"" + k + "\": key times are frames between -1e9 and 1e9";
    std::string e;
    auto v = ParseValue(*c, k.substr(eq + 1), &e);
    if (!v) return e;
    SetKey(*c, t, *v);
  }
  return "";
}

}  // namespace vorn
