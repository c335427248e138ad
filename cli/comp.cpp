/*
 * Reads and writes compositions, which are lists of named plug-in nodes with shared settings, as
 * JSON. Loading checks the document member by member and stops at the first problem with a
 * message, while saving builds the same structure and lays it out for people to read. File paths
 * are stored relative to the composition's folder where they lie inside it, and are joined to that
 * folder again on loading. Links such as "@node" are carried as text and are not resolved here. A
 * flow file is also accepted and becomes a composition of one node.
 */
#include "comp.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "flow.h"
#include "host_controls.h"
#include "plan.h"
#include "text.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vorn {

// The position is the slot number in CompNode::inputs. CompFromFlow fills the same slots by
// number, so this order must not change on its own.
const char* const kInputKeys[kImageInputs] = {"main", "input2", "input3"};

namespace {

// The message for a bad name in ReadNode spells out this 64, so the two have to change together.
constexpr size_t kMaxNodeName = 64;
// A target and not a hard limit: a single string or number longer than this still stays on one
// line.
constexpr size_t kLineWidth = 100;

// Whole numbers as integers, so that the file reads 30, not 30.0.
ordered_json Number(double v) {
  // The bound keeps the cast within long long and within the whole numbers that a double holds
  // exactly. It also stops infinity, which passes the floor test.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}

// A float as the shortest decimal that reads back as the same float.
ordered_json FloatNumber(float f) {
  char buf[64];
  // Nine significant digits are enough to tell any two finite floats apart. For 29.97f, three
  // digits give 30, which reads back as another float, and four give 29.97, which matches.
  // Widening the float directly would write 29.969999313354492.
  for (int prec = 1; prec <= 9; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  return Number(std::strtod(buf, nullptr));
}

// Frames a whole-frame range gives back exactly, as "A-B" or "A-B:STEP"; else a list.
ordered_json TimesJson(const std::vector<double>& times) {
  bool steady = times.size() > 1;
  const double step = steady ? times[1] - times[0] : 0;
  // Each time must be whole and lie exactly at first + step * i. The times 1, 3, 5 become "1-5:2",
  // while 1, 2, 4 fail at the third, where 3 is expected, and are written as a list.
  for (size_t i = 0; steady && i < times.size(); ++i)
    steady = times[i] == std::floor(times[i]) && times[i] == times[0] + step * static_cast<double>(i);
  // Repeated or descending frames have a step below 1 and so take the list form.
  if (steady && step >= 1 && step == std::floor(step)) {
    std::string s = FormatNumber(times.front()) + "-" + FormatNumber(times.back());
    if (step != 1) s += ":" + FormatNumber(step);
    return s;
  }
  ordered_json list = ordered_json::array();
  for (double t : times) list.push_back(Number(t));
  return list;
}

// ---- Writing: a compact value where it fits on its line, else one member per line; lists
// of numbers fill their lines.

std::string Compact(const ordered_json& j) {
  // Like dump(), but with a space after each comma and colon. Keys go through dump() as well, for
  // their quotes and escapes. A size above 1 means that something already follows the opening
  // bracket.
  if (j.is_object()) {
    std::string s = "{";
    for (const auto& [k, v] : j.items()) s += (s.size() > 1 ? ", " : "") + ordered_json(k).dump() + ": " + Compact(v);
    return s + "}";
  }
  if (j.is_array()) {
    std::string s = "[";
    for (const ordered_json& v : j) s += (s.size() > 1 ? ", " : "") + Compact(v);
    return s + "]";
  }
  return j.dump();
}

// `used`: the characters already on the line; `expand`: always one member per line.
std::string Pretty(const ordered_json& j, size_t indent, size_t used, bool expand, bool expandMembers) {
  const std::string compact = Compact(j);
  // The extra 1 leaves room for a comma after the value. Scalars and empty containers have nothing
  // to spread, so they stay compact even when `expand` is set.
  if (!j.is_structured() || j.empty() || (!expand && used + compact.size() + 1 <= kLineWidth)) return compact;
  const std::string pad(indent + 2, ' '), end = "\n" + std::string(indent, ' ');
  std::string s;
  if (j.is_object()) {
    s = "{";
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      const std::string key = ordered_json(k).dump() + ": ";
      // The two flags work one level apart. "nodes" is expanded and passes expansion on to its
      // elements, so each node gets one member per line; within a node just "controls" is forced
      // open, and the other members stay on one line when they fit.
      s += (first ? "\n" : ",\n") + pad + key +
           Pretty(v, indent + 2, indent + 2 + key.size(), expandMembers || k == "nodes" || k == "controls", k == "nodes");
      first = false;
    }
    return s + end + "}";
  }
  bool scalars = true;
  for (const ordered_json& v : j) scalars = scalars && !v.is_structured();
  s = "[";
  if (scalars) {  // filled lines
    std::string line;
    for (size_t i = 0; i < j.size(); ++i) {
      // The comma belongs to the item, so it counts towards the width of the line.
      const std::string item = j[i].dump() + (i + 1 < j.size() ? "," : "");
      // The break needs a line that already holds something, so an item wider than the limit gets
      // a line of its own and no blank line before it.
      if (!line.empty() && pad.size() + line.size() + 1 + item.size() > kLineWidth) {
        s += "\n" + pad + line;
        line.clear();
      }
      line += (line.empty() ? "" : " ") + item;
    }
    return s + "\n" + pad + line + end + "]";
  }
  for (size_t i = 0; i < j.size(); ++i)
    s += "\n" + pad + Pretty(j[i], indent + 2, indent + 2, expandMembers, false) + (i + 1 < j.size() ? "," : "");
  return s + end + "]";
}

// A path as the file keeps it: relative to the file's folder when inside it.
std::string PathForFile(const std::string& p, const fs::path& folder) {
  const fs::path abs = fs::absolute(p).lexically_normal();
  const fs::path rel = abs.lexically_relative(folder);
  // With the folder /a/b, the path /a/b/c.png is kept as "c.png". The path /a/x.png would need
  // "..", so it stays absolute.
  if (rel.empty() || *rel.begin() == "..") return abs.string();
  const std::string s = rel.string();
  return IsLink(s) ? "./" + s : s;  // a file whose name starts with '@' is not a link
}

// A path as a loaded file means it: relative to the file's folder.
std::string PathFromFile(const std::string& p, const fs::path& folder) {
  // Links have to be let through before the join, which would turn "@blur" into a file path. The
  // folder is empty when the composition was given as a bare file name, and its paths then stay as
  // written.
  if (p.empty() || IsLink(p) || fs::path(p).is_absolute() || folder.empty()) return p;
  return (folder / p).lexically_normal().string();
}

std::string Members(const std::set<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "\"" : ", \"") + n + "\"";
  return s;
}

// The first member of `j` not in `known`, or "".
std::string UnknownMember(const ordered_json& j, const std::set<std::string>& known) {
  for (const auto& [k, v] : j.items())
    if (!known.count(k)) return k;
  return "";
}

}  // namespace

// The node takes over the flow's operator stream and leaves its controls empty.
Comp CompFromFlow(const Flow& f) {
  Comp comp;
  CompNode n;
  // The deliverable may hold characters that a node name may not, so just the name is adapted and
  // `plugin` keeps the original.
  n.name = NodeNameFor(f.deliverable);
  n.plugin = f.deliverable;
  n.pluginId = f.pluginId;
  n.version = f.version;
  n.inputs[0] = f.input;
  n.inputs[1] = f.input2;
  n.inputs[2] = f.input3;
  n.output = f.output;
  n.stream = f.stream;
  comp.nodes.push_back(std::move(n));
  comp.times = f.times;
  comp.range = f.range;
  comp.fps = f.fps;
  comp.fast = f.fast;
  comp.pictures = f.pictures;
  return comp;
}

namespace {

// Reads one node; "" or what is wrong with it.
std::string ReadNode(const ordered_json& j, const fs::path& folder, CompNode* n) {
  if (!j.is_object()) return "is not an object";
  // Reads one string member. When an optional member is missing or null, *out is left alone and
  // that is no error, but a wrong type or an empty string is an error even there.
  auto text = [&](const char* key, std::string* out, bool required) -> std::string {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return required ? std::string("has no \"") + key + "\"" : "";
    if (!it->is_string() || it->get<std::string>().empty()) return std::string("\"") + key + "\" must be a non-empty string";
    *out = it->get<std::string>();
    return "";
  };
  std::string e;
  // The name is read before anything else, so that LoadComp can use it in the message for a later
  // problem in the same node.
  if (!(e = text("name", &n->name, true)).empty()) return e;
  if (!ValidNodeName(n->name))
    return "\"name\" " + ordered_json(n->name).dump() + " is not a node name (letters, digits, '_', '.' and '-', at most 64)";
  // An unknown member is an error, so a misspelt key is reported and not silently ignored.
  const std::set<std::string> known = {"name", "plugin", "plugin_id", "plugin_version", "inputs", "output", "controls", "operator"};
  if (const std::string u = UnknownMember(j, known); !u.empty())
    return "has an unknown member \"" + u + "\" (a node has " + Members(known) + ")";
  if (!(e = text("plugin", &n->plugin, true)).empty()) return e;
  if (!(e = text("plugin_id", &n->pluginId, false)).empty()) return e;
  std::string version;
  if (!(e = text("plugin_version", &version, false)).empty()) return e;
  if (!version.empty()) {
    n->version = ParseVersionWord(version);
    if (!n->version) return "\"plugin_version\" \"" + version + "\" is not a 32-bit hex word such as 0x80056854";
  }
  if (!(e = text("output", &n->output, false)).empty()) return e;
  // An absent output stays "", because PathFromFile returns an empty path unchanged.
  n->output = PathFromFile(n->output, folder);
  if (const auto it = j.find("inputs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return "\"inputs\" must be an object such as {\"main\": \"@node\", \"input2\": \"b.png\"}";
    for (const auto& [k, v] : it->items()) {
      int slot = -1;
      for (int i = 0; i < kImageInputs; ++i)
        if (k == kInputKeys[i]) slot = i;
      if (slot < 0) return "\"inputs\" has an unknown input \"" + k + "\" (inputs are \"main\", \"input2\" and \"input3\")";
      // A null input counts as not connected, but its key has already been checked by then.
      if (v.is_null()) continue;
      if (!v.is_string() || v.get<std::string>().empty())
        return "input \"" + k + "\" must be \"@node\" or an image file or pattern";
      n->inputs[slot] = PathFromFile(v.get<std::string>(), folder);
    }
  }
  if (const auto it = j.find("controls"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return "\"controls\" must be an object of \"Label\": value";
    // Kept as raw JSON: labels and values are not checked at this point.
    n->controls = *it;
  }
  if (const auto it = j.find("operator"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return "\"operator\" must be a list of 32-bit words";
    for (const ordered_json& w : *it) {
      // The type is tested first, which turns away negative numbers and fractions before get could
      // convert them. -1 is refused and does not wrap to a large word.
      if (!w.is_number_unsigned() || w.get<uint64_t>() > 0xFFFFFFFFu) return "\"operator\" holds a value that is not a 32-bit word";
      AppendWord(&n->stream, w.get<uint32_t>());
    }
    // An empty stream is how a node without an operator is represented, so an empty list in the
    // file would be lost without a word.
    if (n->stream.empty()) return "\"operator\" is empty";
  }
  return "";
}

}  // namespace

bool ValidNodeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNodeName) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // '.' and '-' are allowed from the second character on: "blur-2" passes, "-blur" does not.
    if (!(std::isalnum(c) || c == '_' || (i > 0 && (c == '.' || c == '-')))) return false;
  }
  return true;
}

std::string NodeNameFor(const std::string& deliverable) {
  std::string s;
  for (char c : deliverable) s += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  // "my blur" has become "my_blur" by now. ".x" turns into "node_.x" and an empty name into
  // "node_", so the first character is one that ValidNodeName accepts.
  if (s.empty() || s[0] == '.' || s[0] == '-') s = "node_" + s;
  // Cut last, because the prefix adds five characters.
  return s.substr(0, kMaxNodeName);
}

std::optional<Comp> LoadComp(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Comp> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  // ReadSmallFile and LoadFlow get `error` themselves, so their failures return directly and not
  // through fail.
  const auto text = ReadSmallFile(path, "composition file", error);
  if (!text) return std::nullopt;
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // tests for.
  const ordered_json doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return fail("not a composition file (not JSON)");
  if (!doc.is_object()) return fail("not a composition file (not a JSON object)");
  const auto format = doc.find("format");
  // Decided before the version check, which applies to compositions alone. LoadFlow is given the
  // path and not the parsed document.
  if (format != doc.end() && *format == "vorn-flow") {
    auto flow = LoadFlow(path, error);
    if (!flow) return std::nullopt;
    return CompFromFlow(*flow);
  }
  if (format == doc.end() || *format != "vorn-comp") return fail("not a composition file (no \"format\": \"vorn-comp\")");
  if (!doc.contains("version") || !doc["version"].is_number_integer()) return fail("the composition has no version");
  if (doc["version"] != kCompVersion)
    return fail("composition version " + doc["version"].dump() + " is not supported (this vorn reads version " +
                std::to_string(kCompVersion) + ")");
  // Checked after the version, so a file of another version is reported as such and not by the
  // first member that is unknown here.
  const std::set<std::string> known = {"format", "version", "vorn", "times", "fps", "range", "fast", "pictures", "nodes"};
  if (const std::string u = UnknownMember(doc, known); !u.empty())
    return fail("unknown member \"" + u + "\" (a composition has " + Members(known) + ")");

  Comp comp;
  if (const auto it = doc.find("times"); it != doc.end()) {
    std::string e;
    if (it->is_string()) {
      auto f = ParseFrames(it->get<std::string>(), &e);
      if (!f) return fail("\"times\" " + it->dump() + " is not frames A-B or A-B:STEP");
      comp.times = f->times;
    } else if (it->is_array() && !it->empty()) {
      for (const ordered_json& t : *it) {
        if (!t.is_number() || !UsableTime(t.get<double>()))
          return fail("\"times\" holds " + t.dump() + ": times are frames between -1e9 and 1e9");
        comp.times.push_back(t.get<double>());
      }
    } else {
      return fail("\"times\" must be frames \"A-B\" or \"A-B:STEP\", or a list of frames");
    }
  }
  if (const auto it = doc.find("fps"); it != doc.end()) {
    // Finiteness is tested on the float that gets stored: 1e300 is a finite double but too large
    // for a float.
    if (!it->is_number() || !(it->get<double>() > 0) || !std::isfinite(it->get<float>()))
      return fail("\"fps\" must be a number above 0");
    comp.fps = it->get<float>();
  }
  if (const auto it = doc.find("range"); it != doc.end()) {
    // The size is checked before the elements are indexed, and their types before get, which
    // throws on anything but a number.
    if (!it->is_array() || it->size() != 3 || !(*it)[0].is_number() || !(*it)[1].is_number() || !(*it)[2].is_number())
      return fail("\"range\" must be [start, end, step]");
    const TimeRange r{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>()};
    if (!UsableRange(r))
      return fail("\"range\" " + it->dump() + " needs start <= end, both frames between -1e9 and 1e9, and a step above 0");
    comp.range = r;
  }
  if (const auto it = doc.find("fast"); it != doc.end()) {
    if (!it->is_boolean()) return fail("\"fast\" must be true or false");
    comp.fast = it->get<bool>();
  }
  const fs::path folder = fs::path(path).parent_path();
  if (const auto it = doc.find("pictures"); it != doc.end()) {
    std::string why;
    // ReadPictures works on the unordered JSON type, so the value is printed and parsed again to
    // change type. CompText does the reverse.
    if (!ReadPictures(nlohmann::json::parse(it->dump()), &comp.pictures, &why)) return fail(why);
    comp.pictures.colorConfig = PathFromFile(comp.pictures.colorConfig, folder);
  }
  const auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array() || nodes->empty()) return fail("\"nodes\" must be a list of one or more nodes");
  for (size_t i = 0; i < nodes->size(); ++i) {
    CompNode n;
    const std::string e = ReadNode((*nodes)[i], folder, &n);
    // A node is named in the message once its name is known to be valid; until then it goes by its
    // position, counted from 1.
    if (!e.empty()) return fail("node " + (ValidNodeName(n.name) ? "\"" + n.name + "\"" : std::to_string(i + 1)) + " " + e);
    comp.nodes.push_back(std::move(n));
  }
  return comp;
}

std::string CompText(const Comp& comp, const std::string& folder) {
  // PathForFile compares absolute, normalised paths, so the folder is brought into that form once.
  // An empty folder means the current one.
  const fs::path base = fs::absolute(folder.empty() ? "." : folder).lexically_normal();
  // An ordered_json keeps members in the order they are added, so the order of these statements is
  // the order in the file.
  ordered_json doc;
  doc["format"] = "vorn-comp";
  doc["version"] = kCompVersion;
  if (!comp.times.empty()) doc["times"] = TimesJson(comp.times);
  doc["fps"] = FloatNumber(comp.fps);
  if (comp.range) doc["range"] = {Number(comp.range->start), Number(comp.range->end), Number(comp.range->step)};
  doc["fast"] = comp.fast;
  // A copy, so that making the config path relative does not alter the caller's composition.
  PictureSettings pictures = comp.pictures;
  if (!pictures.colorConfig.empty()) pictures.colorConfig = PathForFile(pictures.colorConfig, base);
  if (const auto j = PicturesJson(pictures); !j.empty()) doc["pictures"] = ordered_json::parse(j.dump());
  ordered_json nodes = ordered_json::array();
  for (const CompNode& n : comp.nodes) {
    ordered_json j;
    j["name"] = n.name;
    j["plugin"] = n.plugin;
    ordered_json inputs = ordered_json::object();
    // Unconnected slots are left out. A link is written as it stands, because PathForFile would
    // make a path of it.
    for (int i = 0; i < kImageInputs; ++i)
      if (!n.inputs[i].empty()) inputs[kInputKeys[i]] = IsLink(n.inputs[i]) ? n.inputs[i] : PathForFile(n.inputs[i], base);
    if (!inputs.empty()) j["inputs"] = inputs;
    if (!n.output.empty()) j["output"] = PathForFile(n.output, base);
    if (!n.controls.empty()) j["controls"] = n.controls;
    if (!n.pluginId.empty()) j["plugin_id"] = n.pluginId;
    if (n.version) j["plugin_version"] = Hex(*n.version);
    if (!n.stream.empty()) j["operator"] = StreamWords(n.stream);
    nodes.push_back(j);
  }
  doc["nodes"] = nodes;
  // Expansion is forced at the top level, so even a composition short enough for one line gets a
  // line per member.
  return Pretty(doc, 0, 0, true, false) + "\n";
}

bool SaveComp(const std::string& path, const Comp& comp, std::string* error) {
  // Stored paths are relative to the folder of the file being written, so saving the same
  // composition elsewhere can give different text.
  return WriteFileAtomically(path, CompText(comp, fs::path(path).parent_path().string()), "composition file", error);
}

}  // namespace vorn
