// Presets a user saves from vorn serve's page: per plug-in, named, kept in one JSON file
// across runs (vorn serve keeps it in the user's state folder).
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vorn::serve {

class SavedPresets {
 public:
  static constexpr size_t kMaxPerPlugin = 200;
  static constexpr size_t kMaxNameLength = 80;

  // Reads the file if there is one. Empty `path`: nothing is kept. A file that cannot be
  // read is left as it is, and saving is refused (saying why) rather than writing over it.
  explicit SavedPresets(std::string path);

  // Why saving is refused, or "" when it is not.
  const std::string& unavailable() const { return unavailable_; }
  // The names of the plug-in's presets, sorted.
  std::vector<std::string> Names(const std::string& deliverable);
  // {"controls": {label: {"value"|"keys": ...}}, "range": [start, end, step]}, or nothing.
  std::optional<nlohmann::json> Get(const std::string& deliverable, const std::string& name);
  // Adds or replaces a preset and writes the file; false with `error`.
  bool Save(const std::string& deliverable, const std::string& name, const nlohmann::json& preset, std::string* error);
  // Removes a preset and writes the file; false with `error` (also when there is none by the name).
  bool Remove(const std::string& deliverable, const std::string& name, std::string* error);

 private:
  bool Write(const nlohmann::json& doc, std::string* error);

  const std::string path_;
  std::string unavailable_;
  std::mutex lock_;  // doc_ and the file
  nlohmann::json doc_;  // {"format": "vorn-saved-presets", "version": 1, "plugins": {deliverable: {name: preset}}}
};

}  // namespace vorn::serve
