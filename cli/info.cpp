/*
 * Builds the JSON description of a plug-in from its registration and an operator. InfoJson takes
 * the object RegistryJson makes and adds inputs, outputs and presets to it. Inputs are tied to
 * their controls and to the tags that point at them by object address, so all of these must come
 * from the same operator.
 */
#include "info.h"

#include <filesystem>

#include "host_controls.h"
#include "presets.h"
#include "text.h"
#include "vorn_tags.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn {

// Takes the lowest byte first, so 0x64636261 gives "abcd". The result has four characters whatever
// the value, as a byte outside 32 to 126 becomes '?'.
std::string FourLetters(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

std::vector<std::string> ImageInputLabels(Operator* op) {
  std::vector<std::string> labels;
  for (auto& in : op->inputs)
    if (in->dataType == kTypeImage) labels.push_back(in->name);
  return labels;
}

json RegistryJson(const vornhost::Plugin& p, Operator* op) {
  const Registry* r = p.registry();
  return {{"deliverable", p.deliverable()},
          {"path", fs::absolute(p.path()).string()},
          {"class", r->className},
          {"company", r->String(kRegCompany)},
          {"id", r->String(kRegId)},
          {"description", r->String(kRegDescription)},
          {"name", r->String(kRegName)},
          {"version", Hex(r->Version())},
          {"picture", r->Picture()},
          {"image_inputs", op ? json(ImageInputLabels(op)) : json::array()},
          {"render_history", (vornhost::ReadPluginFlags(p.path()) & vornhost::kPluginRenderHistory) != 0}};
}

namespace {

// Tag values as the host received them: codes and strings as text, pointers by label.
json TagJson(const TagItem& t, Operator* op) {
  json value;
  if (TagClass(t.tag) == 2) {
    value = t.number;
  } else if (TagList::IsStringTag(t.tag)) {
    value = t.word ? reinterpret_cast<const char*>(t.word) : "";
  } else if (t.tag == kTagControlKind || t.tag == kTagControlStyle) {
    value = FourLetters(static_cast<uint32_t>(t.word));
  } else if (t.tag == kTagAngleCentre) {
    // An address would mean nothing to a reader of the JSON, so it is looked up among the
    // operator's inputs; the label stays empty when none matches.
    std::string label;
    for (auto& in : op->inputs)
      if (reinterpret_cast<uintptr_t>(in.get()) == t.word) label = in->name;
    value = label;
  } else {
    // Keeps the low 32 bits of the word.
    value = static_cast<uint32_t>(t.word);
  }
  return json::array({Hex(t.tag), value});
}

json InputsJson(Operator* op) {
  const std::vector<Control> controls = ListControls(op);
  json inputs = json::array();
  int slot = 0;
  for (auto& in : op->inputs) {
    json j = {{"label", in->name}, {"data_type", FourLetters(in->dataType)}, {"id", Hex(in->id)}};
    json tags = json::array();
    for (const TagItem& t : in->tags.items) tags.push_back(TagJson(t, op));
    j["tags"] = tags;
    // Slots number the non-image inputs only: image, number, image, number gives the two numbers
    // slots 0 and 1.
    if (in->dataType != kTypeImage) {
      j["slot"] = slot++;
      for (const Control& c : controls) {
        for (size_t k = 0; k < c.inputs.size(); ++k) {
          // A control may span several inputs, and k is this input's place in it. With defaults 1,
          // 0.5, 0 the third input of a colour gets 0, while each input of a point gets the whole
          // list.
          if (c.inputs[k] != in.get()) continue;
          j["kind"] = ControlKindName(c.kind);
          j["min"] = c.min;
          j["max"] = c.max;
          if (c.kind == ControlKind::PointControl)
            j["default"] = c.defaults;
          else
            j["default"] = c.defaults.size() > k ? c.defaults[k] : 0.0;
          if (c.kind == ControlKind::ColorTriple) j["group"] = c.label;
          if (c.kind == ControlKind::Combo) j["items"] = c.items;
        }
      }
    }
    inputs.push_back(j);
  }
  return inputs;
}

json OutputsJson(Operator* op) {
  json outputs = json::array();
  for (auto& out : op->outputs) {
    json tags = json::array();
    for (const TagItem& t : out->tags.items) tags.push_back(TagJson(t, op));
    outputs.push_back({{"label", out->name}, {"data_type", FourLetters(out->dataType)}, {"id", Hex(out->id)}, {"tags", tags}});
  }
  return outputs;
}

}  // namespace

// Unlike RegistryJson, this needs a non-null `op`. A preset failure does not stop the description:
// `presetError` is written only then.
json InfoJson(const vornhost::Plugin& p, Operator* op, std::string* presetError) {
  json j = RegistryJson(p, op);
  j["inputs"] = InputsJson(op);
  j["outputs"] = OutputsJson(op);
  std::string e;
  auto presets = PluginPresets(p, &e);
  if (!presets && presetError) *presetError = e;
  // Set before the loop so that a plug-in without presets shows an empty array, not a missing key.
  j["presets"] = json::array();
  if (presets)
    for (const Preset& pr : presets->presets) j["presets"].push_back({{"name", pr.name}, {"description", pr.description}});
  return j;
}

}  // namespace vorn
