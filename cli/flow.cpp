/*
 * Turns a Flow into a JSON document and back. Saving splits the operator's bytes into words,
 * leaves default picture settings out and writes the text to a temporary file that is renamed over
 * the target. Loading runs the other way: a size-limited read, a parse, the format and version
 * checks, then the members, with the bytes rebuilt word by word. Failures come back as false or an
 * empty optional plus a message, and LoadFlow turns the exceptions raised while it reads members
 * into such messages.
 */
#include <algorithm>
#include "flow.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn {

namespace {
constexpr size_t kMaxFlowBytes = size_t{64} << 20;

// LoadFlow turns the null back into an empty string, so an unset path survives a save and a load.
json PathOrNull(const std::string& p) { return p.empty() ? json(nullptr) : json(p); }
}  // namespace

std::optional<uint32_t> ParseVersionWord(const std::string& s) {
  // At most eight digits pass, so stoul below can neither throw nor exceed 32 bits: "0x1F" gives
  // 31, while "1F", "0x" and nine digits are refused.
  static const std::regex re("^0x[0-9A-Fa-f]{1,8}$");
  if (!std::regex_match(s, re)) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(s.substr(2), nullptr, 16));
}

std::vector<uint32_t> StreamWords(const std::vector<uint8_t>& stream) {
  std::vector<uint32_t> words;
  // The bytes 01 02 00 00 give 0x0201, that is 513, whatever the byte order of the machine. Bytes
  // after the last whole group of four yield no word.
  for (size_t i = 0; i + 3 < stream.size(); i += 4)
    words.push_back(static_cast<uint32_t>(stream[i]) | static_cast<uint32_t>(stream[i + 1]) << 8 |
                    static_cast<uint32_t>(stream[i + 2]) << 16 | static_cast<uint32_t>(stream[i + 3]) << 24);
  return words;
}

void AppendWord(std::vector<uint8_t>* stream, uint32_t word) {
  // Lowest byte first, the inverse of StreamWords: 513 appends 01 02 00 00.
  for (int i = 0; i < 4; ++i) stream->push_back(static_cast<uint8_t>(word >> (8 * i)));
}

bool WriteFileAtomically(const std::string& path, const std::string& text, const std::string& what, std::string* error) {
  const fs::path target(path);
  // The temporary file sits beside the target so that the rename need not cross filesystems, and
  // the process ID keeps two processes saving the same path apart: process 123 writes a.flow as
  // .a.flow.part123.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".part" + std::to_string(getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      if (error) *error = path + ": cannot write the " + what;
      return false;
    }
    out << text;
    // Buffered text may only fail to be written at the flush, so the stream is tested again after
    // it. The end of this block closes the file before the rename.
    out.flush();
    if (!out) {
      if (error) *error = path + ": writing the " + what + " failed";
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  // Until this succeeds, an existing target keeps its old contents.
  fs::rename(tmp, target, ec);
  if (ec) {
    if (error) *error = path + ": cannot move the " + what + " into place";
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

std::optional<std::string> ReadSmallFile(const std::string& path, const std::string& what, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (error) *error = path + ": no such " + what;
    return std::nullopt;
  }
  // Tested before reading, so an oversized file is never loaded. If the size cannot be had,
  // file_size returns the largest value of its type and the file is refused here too.
  if (fs::file_size(path, ec) > kMaxFlowBytes) {
    if (error) *error = path + ": too large for a " + what;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json PicturesJson(const PictureSettings& p) {
  json j = json::object();
  const std::pair<const char*, const std::string*> texts[] = {
      {"colorspace_in", &p.colorspaceIn}, {"colorspace_out", &p.colorspaceOut}, {"working_space", &p.workingSpace},
      {"colorconfig", &p.colorConfig},    {"depth", &p.depth},                  {"compression", &p.compression}};
  for (const auto& [key, value] : texts)
    if (!value->empty()) j[key] = *value;
  // 0 means the default and ReadPictures accepts only 1 to 100, so a 0 has to stay out of the
  // file.
  if (p.quality) j["quality"] = p.quality;
  if (p.dither) j["dither"] = true;
  return j;
}

// Only members present in `j` are assigned, so those PicturesJson left out keep what `p` held.
// `error` must not be null, and after a failure `p` may already hold the members read before the
// bad one.
bool ReadPictures(const json& j, PictureSettings* p, std::string* error) {
  if (!j.is_object()) {
    *error = "\"pictures\" must be an object";
    return false;
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"colorspace_in", &p->colorspaceIn}, {"colorspace_out", &p->colorspaceOut}, {"working_space", &p->workingSpace},
      {"colorconfig", &p->colorConfig},    {"depth", &p->depth},                   {"compression", &p->compression}};
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    const json& value = item.value();
    auto text = std::find_if(std::begin(texts), std::end(texts), [&](const auto& t) { return key == t.first; });
    if (text != std::end(texts)) {
      if (!value.is_string()) {
        *error = "\"pictures\": \"" + key + "\" must be a string";
        return false;
      }
      *text->second = value.get<std::string>();
    } else if (key == "quality") {
      // The type test must come first, since get would throw on a string; it also refuses 90.0,
      // which JSON holds as a float.
      if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 100) {
        *error = "\"pictures\": \"quality\" must be a whole number from 1 to 100";
        return false;
      }
      p->quality = value.get<int>();
    } else if (key == "dither") {
      if (!value.is_boolean()) {
        *error = "\"pictures\": \"dither\" must be true or false";
        return false;
      }
      p->dither = value.get<bool>();
    } else {
      *error = "\"pictures\" has no setting \"" + key +
               "\" (known: colorspace_in, colorspace_out, working_space, colorconfig, depth, compression, quality, dither)";
      return false;
    }
  }
  return true;
}

bool SaveFlow(const std::string& path, const Flow& f, std::string* error) {
  json words = StreamWords(f.stream);
  json times = json::array();
  for (double t : f.times) times.push_back(t);
  // The JSON library makes an object of a braced list whose elements are all pairs starting with a
  // string, and an array of other lists, so "range" becomes [start, end, step].
  json doc = {
      {"format", "vorn-flow"},
      {"version", kFlowVersion},
      {"vorn", VORN_VERSION},
      {"plugin", {{"deliverable", f.deliverable}, {"id", f.pluginId}, {"version", Hex(f.version)}}},
      {"inputs", {{"main", PathOrNull(f.input)}, {"input2", PathOrNull(f.input2)}, {"input3", PathOrNull(f.input3)}}},
      {"output", PathOrNull(f.output)},
      {"times", times},
      {"fps", f.fps},
      {"range", {f.range.start, f.range.end, f.range.step}},
      {"fast", f.fast},
      {"operator", words},
  };
  if (const json pictures = PicturesJson(f.pictures); !pictures.empty()) doc["pictures"] = pictures;
  return WriteFileAtomically(path, doc.dump(2) + "\n", "flow file", error);
}

std::optional<Flow> LoadFlow(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Flow> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  const auto text = ReadSmallFile(path, "flow file", error);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value; this call stands outside
  // the try block below.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return fail("not a flow file (not JSON)");
  if (!doc.is_object()) return fail("not a flow file (not a JSON object)");
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || *format != "vorn-flow")
    return fail("not a flow file (no \"format\": \"vorn-flow\")");
  if (!doc.contains("version") || !doc["version"].is_number_integer()) return fail("the flow has no version");
  // Tested before the remaining members are read, so a flow of another version is reported as that
  // and not as damaged.
  if (doc["version"] != kFlowVersion)
    return fail("flow version " + doc["version"].dump() + " is not supported (this vorn reads version " +
                std::to_string(kFlowVersion) + ")");
  try {
    Flow f;
    const json& plugin = doc.at("plugin");
    f.deliverable = plugin.at("deliverable").get<std::string>();
    f.pluginId = plugin.value("id", "");
    const std::string version = plugin.at("version").get<std::string>();
    const auto word = ParseVersionWord(version);
    if (!word) return fail("the plug-in version \"" + version + "\" is not a 32-bit hex word such as 0x80056854");
    f.version = *word;
    // "main" has to be present but may be null; the other paths may be null or absent. Both read
    // as an empty string.
    auto str = [](const json& j) { return j.is_null() ? std::string() : j.get<std::string>(); };
    const json& inputs = doc.at("inputs");
    f.input = str(inputs.at("main"));
    f.input2 = str(inputs.value("input2", json(nullptr)));
    f.input3 = str(inputs.value("input3", json(nullptr)));
    f.output = str(doc.value("output", json(nullptr)));
    for (const json& t : doc.at("times")) {
      f.times.push_back(t.get<double>());
      if (!UsableTime(f.times.back())) return fail("\"times\" holds " + t.dump() + ": times are frames between -1e9 and 1e9");
    }
    f.fps = doc.value("fps", 30.0f);
    const json& r = doc.at("range");
    // The size has to be known before r[0] to r[2] are read, because indexing a const JSON array
    // is unchecked.
    if (!r.is_array() || r.size() != 3) return fail("\"range\" must be [start, end, step]");
    f.range = {r[0].get<double>(), r[1].get<double>(), r[2].get<double>()};
    if (!UsableRange(f.range))
      return fail("\"range\" " + r.dump() + " needs start <= end, both frames between -1e9 and 1e9, and a step above 0");
    f.fast = doc.value("fast", false);
    for (const json& w : doc.at("operator")) {
      // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.0 fail the first test.
      // The second must precede the 32-bit get, which would cut a larger value down silently.
      if (!w.is_number_unsigned() || w.get<uint64_t>() > 0xFFFFFFFFu) return fail("\"operator\" holds a value that is not a 32-bit word");
      AppendWord(&f.stream, w.get<uint32_t>());
    }
    if (f.stream.empty()) return fail("the flow holds no operator");
    if (const auto pictures = doc.find("pictures"); pictures != doc.end()) {
      std::string why;
      // ReadPictures needs somewhere to write its message, and this function's own `error` may be
      // null, hence the local string.
      if (!ReadPictures(*pictures, &f.pictures, &why)) return fail(why);
    }
    return f;
  } catch (const nlohmann::json::out_of_range&) {
    return fail("the flow is damaged (it lacks \"plugin\", its \"deliverable\" or \"version\", \"inputs\" with \"main\", "
                "\"times\", \"range\" or \"operator\")");
  } catch (const std::exception& e) {
    return fail(std::string("the flow is damaged (") + e.what() + ")");
  }
}

}  // namespace vorn
