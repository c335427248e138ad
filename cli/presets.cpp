/*
 * Reads preset files and puts a chosen preset on an operator. PluginPresets finds and loads the
 * plug-in's file, with LoadPresets checking the file as a whole and ReadPreset each entry. At that
 * stage values are only text, because no operator is at hand; ApplyPreset later resolves labels
 * and parses values against the operator's real controls. ApplyPresetBeforeOptions joins these
 * steps for the command line and must run before the --set and --key values are applied.
 */
#include "presets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "flow.h"
#include "host_controls.h"
#include "sample.h"
#include "text.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vorn {

namespace {

// Stops at the first problem and refuses unknown fields, so a misspelt "key" is reported instead
// of silently dropping the keyframes.
std::optional<Preset> ReadPreset(const std::string& name, const ordered_json& j, std::string* error) {
  const std::string where = "preset \"" + name + "\": ";
  auto fail = [&](const std::string& m) {
    *error = where + m;
    return std::nullopt;
  };
  if (!j.is_object()) return fail("expected an object");
  Preset p;
  p.name = name;
  for (const auto& [field, value] : j.items()) {
    if (field == "description") {
      if (!value.is_string()) return fail("\"description\" must be text");
      p.description = value.get<std::string>();
    } else if (field == "inputs") {
      if (!value.is_object()) return fail("\"inputs\" must map main, input2 or input3 to a sample picture");
      for (const auto& [input, sample] : value.items()) {
        if (input != "main" && input != "input2" && input != "input3")
          return fail("\"inputs\": unknown input \"" + input + "\" (main, input2 or input3)");
        // SampleVariant's negative result marks a name that is not a sample picture.
        if (!sample.is_string() || SampleVariant(sample.get<std::string>()) < 0)
          return fail("\"inputs\": \"" + input + "\" must name a sample picture: " + SampleNames());
        p.inputs.emplace_back(input, sample.get<std::string>());
      }
    } else if (field == "set") {
      if (!value.is_object()) return fail("\"set\" must map control labels to values");
      for (const auto& [label, v] : value.items()) {
        // Turns the value into the text --set would take: true becomes "1" and a list becomes
        // numbers joined by commas. Null, an object or an empty list gives nothing and is refused.
        auto text = JsonValueText(v);
        if (!text) return fail("\"set\": \"" + label + "\" needs a number, text, true or false, or a list of numbers");
        p.set.emplace_back(label, *text);
      }
    } else if (field == "keys") {
      if (!value.is_object()) return fail("\"keys\" must map control labels to lists of [time, value]");
      for (const auto& [label, list] : value.items()) {
        const std::string bad = "\"keys\": \"" + label + "\" must be a list of [time, value] with times in frames";
        // An empty list must not get through, since ApplyPreset takes the first key of each list
        // without checking.
        if (!list.is_array() || list.empty()) return fail(bad);
        std::vector<Preset::Key> keys;
        for (const ordered_json& k : list) {
          // Each key is a pair such as [12, 0.5], stored as time 12 and the text "0.5". The size
          // is tested before k[0] is read.
          if (!k.is_array() || k.size() != 2 || !k[0].is_number()) return fail(bad);
          const double t = k[0].get<double>();
          if (!UsableTime(t)) return fail("\"keys\": \"" + label + "\": key times are frames between -1e9 and 1e9");
          auto text = JsonValueText(k[1]);
          if (!text) return fail(bad);
          keys.push_back({t, *text});
        }
        p.keys.emplace_back(label, std::move(keys));
      }
    } else {
      return fail("unknown field \"" + field + "\" (description, inputs, set, keys)");
    }
  }
  return p;
}

}  // namespace

std::optional<PresetFile> LoadPresets(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& m) {
    *error = path + ": " + m;
    return std::nullopt;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the preset file");
  // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value to
  // test for.
  ordered_json j = ordered_json::parse(in, nullptr, false);
  if (j.is_discarded()) return fail("not valid JSON");
  // The object test has to come first, because value() throws on anything else.
  if (!j.is_object() || j.value("format", "") != "vorn-presets") return fail("not a vorn preset file");
  if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<int>() < 1)
    return fail("the preset file has no usable version");
  // Older versions from 1 up are accepted and newer ones refused, before any other part of the
  // layout is read.
  if (j["version"].get<int>() > kPresetsVersion)
    return fail("written for preset files of version " + std::to_string(j["version"].get<int>()) + "; this vorn reads " +
                std::to_string(kPresetsVersion));
  PresetFile file;
  file.path = path;
  if (!j.contains("plugin") || !j["plugin"].is_string()) return fail("\"plugin\" must name the plug-in's deliverable");
  file.plugin = j["plugin"].get<std::string>();
  if (!j.contains("presets") || !j["presets"].is_object()) return fail("\"presets\" must map names to presets");
  for (const auto& [name, value] : j["presets"].items()) {
    if (name.empty()) return fail("a preset needs a name");
    std::string e;
    // One bad preset rejects the whole file. ReadPreset names the preset in its message and `fail`
    // puts the file's path in front.
    auto p = ReadPreset(name, value, &e);
    if (!p) return fail(e);
    file.presets.push_back(std::move(*p));
  }
  return file;
}

std::vector<std::string> PresetFolders(const vornhost::Plugin& plugin) {
  std::vector<std::string> folders;
  // Two steps up from the library: /a/plugins/x.so gives /a/presets.
  const fs::path dir = fs::absolute(plugin.path()).parent_path();
  folders.push_back((dir.parent_path() / "presets").string());
#ifdef VORN_SOURCE_PRESET_DIR
  folders.push_back(VORN_SOURCE_PRESET_DIR);
#endif
  return folders;
}

// The first match wins and files are not merged, so an installed file hides one of the same name
// in the source tree.
std::string FindPresetFile(const vornhost::Plugin& plugin) {
  for (const std::string& dir : PresetFolders(plugin)) {
    const fs::path f = fs::path(dir) / (plugin.deliverable() + ".json");
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) return f.string();
  }
  return "";
}

std::optional<PresetFile> PluginPresets(const vornhost::Plugin& plugin, std::string* error) {
  const std::string path = FindPresetFile(plugin);
  // Having no preset file is not an error: the result has an empty path and no presets, and
  // `error` is left alone.
  if (path.empty()) return PresetFile{"", plugin.deliverable(), {}};
  auto file = LoadPresets(path, error);
  // The plug-in named inside the file must agree with the file name it was found under, so a file
  // copied for another plug-in is refused.
  if (file && Lower(file->plugin) != Lower(plugin.deliverable())) {
    *error = path + ": the presets are for \"" + file->plugin + "\", not " + plugin.deliverable();
    return std::nullopt;
  }
  return file;
}

// The result points into `file` and lasts only as long as its list of presets does. If two names
// differ only in case, the first is returned.
const Preset* FindPreset(const PresetFile& file, const std::string& name) {
  for (const Preset& p : file.presets)
    if (Lower(p.name) == Lower(name)) return &p;
  return nullptr;
}

std::string ApplyPreset(Operator* op, const Preset& preset, const std::vector<std::string>& overridden) {
  const std::vector<Control> controls = ListControls(op);
  std::vector<const Control*> skip;
  // Resolving labels to controls lets the test below compare pointers into the one `controls`
  // list, whatever the spelling. An unknown label is not reported here and matches none of the
  // preset's controls.
  for (const std::string& label : overridden) skip.push_back(FindControl(controls, label));
  const std::string where = "preset \"" + preset.name + "\": ";
  auto control = [&](const std::string& label, std::string* error) -> const Control* {
    const Control* c = FindControl(controls, label);
    if (!c) *error = where + "unknown control \"" + label + "\"; controls: " + ControlLabels(controls);
    return c;
  };
  std::string e;
  // Everything is checked before the operator is touched, so that a bad preset changes nothing.
  std::vector<std::pair<const Control*, std::vector<double>>> constants;
  std::vector<std::pair<const Control*, std::vector<std::pair<double, std::vector<double>>>>> keyed;
  for (const auto& [label, text] : preset.set) {
    const Control* c = control(label, &e);
    if (!c) return e;
    auto v = ParseValue(*c, text, &e);
    if (!v) return where + e;
    constants.emplace_back(c, *v);
  }
  for (const auto& [label, keys] : preset.keys) {
    const Control* c = control(label, &e);
    if (!c) return e;
    keyed.emplace_back(c, std::vector<std::pair<double, std::vector<double>>>());
    for (const Preset::Key& k : keys) {
      auto v = ParseValue(*c, k.value, &e);
      if (!v) return where + e;
      keyed.back().second.emplace_back(k.time, *v);
    }
  }
  // Overridden controls are left out only now, after their values were parsed, so a wrong value in
  // the preset is reported even when --set replaces it.
  auto skipped = [&](const Control* c) { return std::find(skip.begin(), skip.end(), c) != skip.end(); };
  for (const auto& [c, v] : constants)
    if (!skipped(c)) SetConstant(*c, v);
  // Keys go on after the constants, so a control listed under both "set" and "keys" ends up with
  // its keys.
  for (const auto& [c, keys] : keyed) {
    if (skipped(c)) continue;
    SetConstant(*c, keys.front().second);  // the preset's keys replace any there were
    for (const auto& [t, v] : keys) SetKey(*c, t, v);
  }
  return "";
}

std::string ApplyPresetBeforeOptions(Operator* op, const vornhost::Plugin& plugin, const std::string& name,
                                     const std::vector<std::string>& sets, const std::vector<std::string>& keys) {
  std::string e;
  auto file = PluginPresets(plugin, &e);
  if (!file) return e;
  const Preset* p = FindPreset(*file, name);
  if (!p) {
    // A plug-in without presets gets the folders that were searched, and a wrong name gets the
    // names that exist.
    if (file->presets.empty()) {
      std::string folders;
      for (const std::string& d : PresetFolders(plugin)) folders += (folders.empty() ? "" : ", ") + d;
      return plugin.deliverable() + " has no presets (looked for " + plugin.deliverable() + ".json in " + folders + ")";
    }
    std::string names;
    for (const Preset& q : file->presets) names += (names.empty() ? "\"" : ", \"") + q.name + "\"";
    return "no preset \"" + name + "\" for " + plugin.deliverable() + " in " + file->path + "; presets: " + names;
  }
  // Labels the command line sets; malformed options are left for their own checks to name.
  std::vector<std::string> labels;
  // Without an "=", find gives npos and the whole text is taken as the label.
  for (const std::string& s : sets) labels.push_back(s.substr(0, s.find('=')));
  for (const std::string& k : keys) {
    const size_t eq = k.find('=');
    // Searches backwards from the "=", so an "@" in the value is ignored. In "Size@10=0.5" the "="
    // is at 7 and the "@" at 4, which leaves "Size".
    labels.push_back(k.substr(0, eq == std::string::npos ? std::string::npos : k.rfind('@', eq)));
  }
  const std::string e2 = ApplyPreset(op, *p, labels);
  return e2.empty() ? e2 : file->path + ": " + e2;
}

}  // namespace vorn
