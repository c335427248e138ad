/*
 * Keeps saved presets as one JSON document in memory, mirrored in a file. The constructor either
 * loads the file, starts with an empty document, or sets unavailable_, which Save and Remove test
 * before anything else. Both then change a copy of doc_ under lock_, pass it to Write, and move it
 * into doc_ only when the write succeeded, so a failed write leaves memory and file in agreement.
 * Names and Get read doc_ under the same lock.
 */
#include "serve_presets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::serve {

namespace {

// Holds the same three fields the constructor demands of a file, so a document grown from this one
// is accepted at the next start.
json EmptyDoc() { return {{"format", "vorn-saved-presets"}, {"version", 1}, {"plugins", json::object()}}; }

}  // namespace

SavedPresets::SavedPresets(std::string path) : path_(std::move(path)), doc_(EmptyDoc()) {
  if (path_.empty()) {
    unavailable_ = "this server keeps no presets";
    return;
  }
  std::error_code ec;
  // A file that does not exist yet is no failure: unavailable_ stays empty and the first Save
  // creates it.
  if (!fs::exists(path_, ec)) return;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  // is_object() has to come before value(), which throws on anything but an object. An empty file
  // fails to parse, so it ends up here too.
  if (!in || doc.is_discarded() || !doc.is_object() || doc.value("format", "") != "vorn-saved-presets" || doc.value("version", 0) != 1 ||
      !doc.contains("plugins") || !doc["plugins"].is_object()) {
    unavailable_ = "the presets file " + path_ + " is not one vorn can read; it is left as it is and nothing is saved";
    std::cerr << "vorn: warning: " << unavailable_ << "\n";
    return;
  }
  doc_ = doc;
}

std::vector<std::string> SavedPresets::Names(const std::string& deliverable) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> names;
  const json& plugins = doc_["plugins"];
  // json keeps an object's keys in a std::map, so the names come out sorted without a sort here.
  if (auto it = plugins.find(deliverable); it != plugins.end() && it->is_object())
    for (const auto& [name, preset] : it->items()) names.push_back(name);
  return names;
}

std::optional<json> SavedPresets::Get(const std::string& deliverable, const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  const json& plugins = doc_["plugins"];
  auto it = plugins.find(deliverable);
  if (it == plugins.end() || !it->is_object() || !it->contains(name)) return std::nullopt;
  return (*it)[name];
}

bool SavedPresets::Save(const std::string& deliverable, const std::string& name, const json& preset, std::string* error) {
  if (!unavailable_.empty()) {
    *error = unavailable_;
    return false;
  }
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 and count as a
  // control character.
  if (name.empty() || name.size() > kMaxNameLength ||
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    *error = "a preset's name is 1 to " + std::to_string(kMaxNameLength) + " characters, none of them control characters";
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  json doc = doc_;
  json& mine = doc["plugins"][deliverable];
  if (!mine.is_object()) mine = json::object();
  // Only a new name counts against the limit: with 200 presets saved, replacing one of them still
  // works.
  if (!mine.contains(name) && mine.size() >= kMaxPerPlugin) {
    *error = deliverable + " has " + std::to_string(kMaxPerPlugin) + " saved presets already; delete one first";
    return false;
  }
  mine[name] = preset;
  if (!Write(doc, error)) return false;
  doc_ = std::move(doc);
  return true;
}

bool SavedPresets::Remove(const std::string& deliverable, const std::string& name, std::string* error) {
  if (!unavailable_.empty()) {
    *error = unavailable_;
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  json doc = doc_;
  json& plugins = doc["plugins"];
  auto it = plugins.find(deliverable);
  if (it == plugins.end() || !it->is_object() || !it->contains(name)) {
    *error = "no saved preset \"" + name + "\" for " + deliverable;
    return false;
  }
  it->erase(name);
  // A plug-in's entry goes with its last preset, so no empty objects pile up in the file.
  if (it->empty()) plugins.erase(it);
  if (!Write(doc, error)) return false;
  doc_ = std::move(doc);
  return true;
}

// Through a temporary file renamed over the old one, so that a crash leaves one or the other.
bool SavedPresets::Write(const json& doc, std::string* error) {
  std::error_code ec;
  const fs::path file(path_);
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // The temporary file sits beside the real one because rename cannot cross file systems; the
  // process ID keeps two servers from sharing it.
  const std::string temp = path_ + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    // Closing first flushes the buffer, so a full disk shows in the test below instead of going
    // unnoticed in the destructor.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      *error = "cannot write the presets file " + path_;
      return false;
    }
  }
  if (std::rename(temp.c_str(), path_.c_str()) != 0) {
    fs::remove(temp, ec);
    *error = "cannot write the presets file " + path_;
    return false;
  }
  return true;
}

}  // namespace vorn::serve
