// Presets: named control values and keyframes for one plug-in, kept in a JSON file per
// deliverable (presets/<deliverable>.json) that people read and edit. Values are in host
// units, as `vorn info` shows them and `--set` takes them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VornSystem.h"
#include "host_controls.h"
#include "vorn_host.h"

namespace vorn {

constexpr int kPresetsVersion = 1;

// A JSON value as the text --set takes: a number, text as it is, true or false as 1 or 0,
// a list of numbers (a point, a colour) joined by commas; nothing for anything else.
template <class Json>
std::optional<std::string> JsonValueText(const Json& v) {
  if (v.is_boolean()) return v.template get<bool>() ? "1" : "0";
  if (v.is_number()) return FormatNumber(v.template get<double>());
  if (v.is_string()) return v.template get<std::string>();
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::string s;
  for (const Json& c : v) {
    if (!c.is_number()) return std::nullopt;
    s += (s.empty() ? "" : ",") + FormatNumber(c.template get<double>());
  }
  return s;
}

struct Preset {
  std::string name, description;
  // Which built-in sample pictures the preset is made for, by image input: "main",
  // "input2", "input3" to a sample name (see sample.h). Inputs not named stay unconnected.
  std::vector<std::pair<std::string, std::string>> inputs;
  // Constants, then keyframes, as text in host units: "0.5", "0.3,0.7", "Flower".
  std::vector<std::pair<std::string, std::string>> set;
  struct Key {
    double time;
    std::string value;
  };
  std::vector<std::pair<std::string, std::vector<Key>>> keys;
};

struct PresetFile {
  std::string path, plugin;     // plugin: the deliverable the file is for
  std::vector<Preset> presets;  // in the file's order
};

// Reads and checks the file's layout (not the controls: see ApplyPreset); nothing with
// `error` naming the file and what is wrong.
std::optional<PresetFile> LoadPresets(const std::string& path, std::string* error);

// The folders searched for a plug-in's preset file, in order: presets/ beside the folder
// the plug-in library is in (as installed), then the presets of the source tree it was built from.
std::vector<std::string> PresetFolders(const vornhost::Plugin& plugin);
// The plug-in's preset file: the first <deliverable>.json in PresetFolders, or "".
std::string FindPresetFile(const vornhost::Plugin& plugin);
// The plug-in's presets; an empty file (no presets) when it has none, nothing on error.
std::optional<PresetFile> PluginPresets(const vornhost::Plugin& plugin, std::string* error);

// The preset named `name` (case-insensitively), or null.
const Preset* FindPreset(const PresetFile& file, const std::string& name);

// Sets the preset's constants and keys on the operator, except on the controls that
// `overridden` names (case-insensitively). Returns "" or a message naming the preset.
std::string ApplyPreset(Operator* op, const Preset& preset, const std::vector<std::string>& overridden = {});

// For `vorn render --preset NAME`: the plug-in's preset NAME applied before the command
// line's --set "Label=value" and --key "Label@time=value", which replace it on their controls.
std::string ApplyPresetBeforeOptions(Operator* op, const vornhost::Plugin& plugin, const std::string& name,
                                     const std::vector<std::string>& sets, const std::vector<std::string>& keys);

}  // namespace vorn
