// Flow files: everything needed to render a configured operator again.
#pragma once

#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VornSystem.h"

namespace vorn {

constexpr int kFlowVersion = 1;

// The times vorn renders, in frames: finite and within 1e9 either way, so that frame
// numbers and the time range's whole-frame end stay in range.
constexpr double kMaxTime = 1e9;
inline bool UsableTime(double t) { return std::isfinite(t) && std::fabs(t) <= kMaxTime; }
// An operator's time range: START <= END, both usable times, and a finite step above 0.
inline bool UsableRange(const TimeRange& r) {
  return UsableTime(r.start) && UsableTime(r.end) && std::isfinite(r.step) && r.step > 0 && r.end >= r.start;
}

// How pictures are read and written, as a render's options give it; empty and 0 are the
// defaults.
struct PictureSettings {
  std::string colorspaceIn, colorspaceOut, workingSpace, colorConfig, depth, compression;
  int quality = 0;
  bool dither = false;
  bool operator==(const PictureSettings&) const = default;
};

struct Flow {
  std::string deliverable;  // the plug-in, by deliverable name ...
  std::string pluginId;     // ... and by ID, used when the name is not found
  uint32_t version = 0;     // the plug-in's version word
  std::string input, input2, input3, output;
  std::vector<double> times;  // frames to render
  bool fast = false;
  float fps = 30;
  TimeRange range;
  std::vector<uint8_t> stream;  // the operator's saved stream
  PictureSettings pictures;
};

// "pictures" of a flow or a composition: only the settings that are not the default.
nlohmann::json PicturesJson(const PictureSettings& p);
// Reads "pictures"; false with `error` naming the member that is wrong.
bool ReadPictures(const nlohmann::json& j, PictureSettings* p, std::string* error);

// The plug-in version as saved: "0x" and up to eight hex digits, nothing more.
std::optional<uint32_t> ParseVersionWord(const std::string& s);
// An operator's stream as the 32-bit little-endian words files keep it in, and a word added back.
std::vector<uint32_t> StreamWords(const std::vector<uint8_t>& stream);
void AppendWord(std::vector<uint8_t>* stream, uint32_t word);
// Writes `text` through a temporary file renamed into place; false with `error` naming the
// file and the `what` ("flow file") on failure.
bool WriteFileAtomically(const std::string& path, const std::string& text, const std::string& what, std::string* error);
// A regular file of at most 64 MB, whole; nothing with `error` saying there is no such `what`.
std::optional<std::string> ReadSmallFile(const std::string& path, const std::string& what, std::string* error);

// Writes the flow as JSON through a temporary file; false with `error` on failure.
bool SaveFlow(const std::string& path, const Flow& flow, std::string* error);
// Reads and checks a flow; nothing with `error` naming what is wrong.
std::optional<Flow> LoadFlow(const std::string& path, std::string* error);

}  // namespace vorn
