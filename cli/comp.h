// Compositions: graphs of plug-in nodes, kept in files that people write, read and diff.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "VornSystem.h"
#include "flow.h"
#include "vorn_host.h"

namespace vorn {

constexpr int kCompVersion = 1;
constexpr int kImageInputs = 3;
// How a file names a node's image inputs: main, input2, input3.
extern const char* const kInputKeys[kImageInputs];

// A node's input is a link to a node ("@name") or an image file or pattern.
inline bool IsLink(const std::string& input) { return !input.empty() && input[0] == '@'; }
// Node names: a letter, digit or '_' first, then those and '.' and '-', at most 64 in all.
bool ValidNodeName(const std::string& name);
// A usable node name made from a deliverable's name.
std::string NodeNameFor(const std::string& deliverable);

struct CompNode {
  std::string name;
  std::string plugin;               // by deliverable, ID or name; never a path in a file
  std::string pluginId;             // tried when `plugin` is not found
  std::optional<uint32_t> version;  // the plug-in version `stream` was saved by
  std::string inputs[kImageInputs];  // "@node", a file or pattern, or "" when not connected
  std::string output;               // file or pattern; "" when the node writes none
  // By label, in host units: the truth where the stream disagrees.
  nlohmann::ordered_json controls = nlohmann::ordered_json::object();
  std::vector<uint8_t> stream;      // the saved operator, for an exact reload; empty: defaults

  // From the command line only, never saved: --preset, --set and --key applied after
  // `controls`, and the plug-in when it was named there (where a path is allowed).
  std::string preset;
  std::vector<std::string> sets, keys;
  std::shared_ptr<vornhost::Plugin> loaded;
  // Inputs whose pictures the caller hands in for every frame (EvaluateCompFrame), never read
  // from a file; their `inputs` entry only describes them.
  bool supplied[kImageInputs] = {};
};

struct Comp {
  std::vector<CompNode> nodes;
  std::vector<double> times;       // frames to render; empty: frame 0
  std::optional<TimeRange> range;  // the operators' time range; none: 0 to the last frame
  float fps = 30;
  bool fast = false;
  PictureSettings pictures;  // how its files are read and written
};

// A flow as a composition of one node, named after its plug-in.
Comp CompFromFlow(const Flow& flow);

// Reads and checks a composition file, or a flow as a composition of one node. Relative
// paths in a composition file are relative to its folder. Nothing with `error` naming the
// file, the node and what is wrong.
std::optional<Comp> LoadComp(const std::string& path, std::string* error);
// The text of a composition file: nodes in order, stable key order, a line per control.
// Paths inside `folder` are written relative to it, others absolute.
std::string CompText(const Comp& comp, const std::string& folder);
// Writes CompText through a temporary file, paths relative to the file's folder.
bool SaveComp(const std::string& path, const Comp& comp, std::string* error);

}  // namespace vorn
