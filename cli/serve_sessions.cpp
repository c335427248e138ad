#include "serve_sessions.h"
#include "text.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "catalogue.h"
#include "demo.h"
#include "host_controls.h"
#include "presets.h"
#include "sample.h"
#include "serve_http.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::serve {

namespace {

constexpr size_t kMaxKeysPerControl = 10000;
constexpr auto kSessionIdle = std::chrono::hours(2);

// Hex of `bytes` bytes from the kernel's random source.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  for (size_t got = 0; got < bytes;) {
    const ssize_t n = getrandom(b.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the system gave no random numbers");
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Compares without stopping at the first difference, so that timing tells nothing of a token.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The values of a control's components: x and y for a point, red, green, blue for a colour.
std::vector<Animatable*> Components(const Control& c) {
  if (c.kind == ControlKind::PointControl) return {&c.inputs[0]->values[0], &c.inputs[0]->values[1]};
  std::vector<Animatable*> v;
  for (Input* in : c.inputs) v.push_back(&in->values[0]);
  return v;
}

json ControlsJson(Operator* op) {
  json list = json::array();
  for (const Control& c : ListControls(op)) {
    json j = {{"label", c.label}, {"kind", ControlKindName(c.kind)}, {"min", c.min}, {"max", c.max},
              {"hardMin", c.hardMin}, {"hardMax", c.hardMax}, {"defaults", c.defaults}, {"range", RangeText(c)}};
    if (c.kind == ControlKind::Combo) j["items"] = c.items;
    if (c.kind != ControlKind::Unknown) {
      const std::vector<Animatable*> comps = Components(c);
      json value = json::array();
      std::set<double> times;
      for (Animatable* a : comps) {
        value.push_back(a->constant);
        for (const auto& k : a->keys) times.insert(k.first);
      }
      json keys = json::array();
      for (double t : times) {
        json v = json::array();
        for (Animatable* a : comps) v.push_back(a->At(t));
        keys.push_back(json::array({t, v}));
      }
      j["value"] = value;
      j["keys"] = keys;
    }
    list.push_back(j);
  }
  return list;
}

// Sets the operator's controls from {"Label": {"value": ..., "keys": [[time, value], ...]}}
// (or "Label": value) exactly as --set and --key do. Returns an error message or "".
std::string ApplyControls(Operator* op, const json& controls) {
  if (controls.is_null()) return "";
  if (!controls.is_object()) return "\"controls\" must be an object of label: value";
  const std::vector<Control> list = ListControls(op);
  for (const auto& [label, entry] : controls.items()) {
    const Control* c = FindControl(list, label);
    if (!c) return "unknown control \"" + label + "\"; controls: " + ControlLabels(list);
    const json& value = entry.is_object() ? entry.value("value", json()) : entry;
    std::string e;
    if (!value.is_null()) {
      auto text = JsonValueText(value);
      if (!text) return "\"" + c->label + "\": the value must be a number, a list of numbers or text";
      auto v = ParseValue(*c, *text, &e);
      if (!v) return e;
      SetConstant(*c, *v);
    }
    if (!entry.is_object() || !entry.contains("keys")) continue;
    const json& keys = entry["keys"];
    if (!keys.is_array()) return "\"" + c->label + "\": \"keys\" must be a list of [time, value]";
    if (keys.size() > kMaxKeysPerControl) return "\"" + c->label + "\": too many keyframes";
    if (value.is_null()) {  // keys alone replace the old ones
      for (Animatable* a : Components(*c)) a->keys.clear();
    }
    for (const json& k : keys) {
      if (!k.is_array() || k.size() != 2 || !k[0].is_number())
        return "\"" + c->label + "\": a keyframe must be [time, value]";
      const double t = k[0].get<double>();
      if (!UsableTime(t)) return "\"" + c->label + "\": a keyframe's time is out of range";
      auto text = JsonValueText(k[1]);
      if (!text) return "\"" + c->label + "\": a keyframe's value must be a number, a list of numbers or text";
      auto v = ParseValue(*c, *text, &e);
      if (!v) return e;
      SetKey(*c, t, *v);
    }
  }
  return "";
}

// The controls as the page sends them: keys where a control has any, else its value.
json StateControls(Operator* op) {
  json controls = json::object();
  for (const json& c : ControlsJson(op)) {
    if (!c.contains("value")) continue;
    controls[c["label"].get<std::string>()] =
        c["keys"].empty() ? json{{"value", c["value"]}} : json{{"keys", c["keys"]}};
  }
  return controls;
}

// "range": [start, end] or [start, end, step] in frames; an error message or "".
std::string ParseRange(const json& range, TimeRange* out) {
  const char* why = "\"range\" must be [start, end] or [start, end, step]: start <= end, both frames between -1e9 and 1e9, "
                    "and a step above 0";
  if (!range.is_array() || range.size() < 2 || range.size() > 3) return why;
  for (const json& x : range)
    if (!x.is_number()) return why;
  const TimeRange r{range[0].get<double>(), range[1].get<double>(), range.size() == 3 ? range[2].get<double>() : 1.0};
  if (!UsableRange(r)) return why;
  *out = r;
  return "";
}

json RangeJson(const TimeRange& r) { return {r.start, r.end, r.step}; }

// The operator's time range for a still at time t, as vorn render --time sets it.
TimeRange StillRange(double t) {
  const long long last = static_cast<long long>(std::max(0.0, t));
  return TimeRange{0, static_cast<double>(std::max(0LL, last)), 1};
}

}  // namespace

const PluginEntry* Plugins::Find(const std::string& name, size_t* index) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].deliverable == name) {
      if (index) *index = i;
      return &entries_[i];
    }
  return nullptr;
}

bool Plugins::Load(const std::vector<std::string>& pluginPath, WorkDir& work, std::string* error) {
  for (const std::string& file : FindPluginFiles(pluginPath)) {
    std::string e;
    auto p = vornhost::Plugin::Open(file, &e);
    if (!p) {
      std::cerr << "vorn: warning: " << fs::path(file).stem().string() << ": cannot load (" << e << "); skipped\n";
      continue;
    }
    auto op = vornhost::CreateOperator(p->registry(), &e);
    if (!op) {
      std::cerr << "vorn: warning: " << p->deliverable() << ": " << e << "; skipped\n";
      continue;
    }
    PluginEntry entry;
    entry.deliverable = p->deliverable();
    entry.id = p->registry()->String(kRegId);
    entry.name = p->registry()->String(kRegName);
    entry.description = p->registry()->String(kRegDescription);
    for (auto& in : op->inputs)
      if (in->dataType == kTypeImage) entry.imageInputs.push_back(in->name);
    entry.hasInput2 = vornhost::FindInput(op.get(), vornhost::kInput2Id) != nullptr;
    entry.hasInput3 = vornhost::FindInput(op.get(), vornhost::kInput3Id) != nullptr;
    op.reset();
    entry.iconPng = IconPng(*p, work);
    entry.plugin = std::move(p);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty()) {
    *error = "no plug-ins found on the plug-in path";
    return false;
  }
  return true;
}

Sessions::~Sessions() { sessions_.clear(); }

std::shared_ptr<Session> Sessions::Find(const std::string& id, const std::string& token, bool* tokenMatches) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  *tokenMatches = SameSecret(token, it->second->token);
  if (*tokenMatches) it->second->used = std::chrono::steady_clock::now();
  return it->second;
}

std::shared_ptr<Session> Sessions::New() {
  const std::string id = RandomHex(16), token = RandomHex(16);
  std::lock_guard<std::mutex> g(lock_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = (now - it->second->used > kSessionIdle && it->second->busy == 0) ? sessions_.erase(it) : std::next(it);
  while (static_cast<int>(sessions_.size()) >= options_.maxSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second->busy == 0 && (oldest == sessions_.end() || it->second->used < oldest->second->used)) oldest = it;
    if (oldest == sessions_.end()) return nullptr;
    sessions_.erase(oldest);
  }
  auto s = std::make_shared<Session>();
  s->id = id;
  s->token = token;
  sessions_[s->id] = s;
  return s;
}

bool Sessions::SetPlugin(Session& s, size_t index, std::string* error) {
  auto op = vornhost::CreateOperator(plugins_[index].plugin->registry(), error);
  if (!op) return false;
  s.model = std::move(op);
  s.plugin = index;
  return true;
}

json Sessions::Json(Session& s) {
  const PluginEntry& p = plugins_[s.plugin];
  return {{"session", s.id}, {"plugin", p.deliverable}, {"image_inputs", p.imageInputs},
          {"input2", p.hasInput2}, {"input3", p.hasInput3}, {"fps", kServeFps},
          {"controls", ControlsJson(s.model.get())}};
}

void Sessions::CancelLive(Session& s) {
  std::lock_guard<std::mutex> g(s.liveLock);
  if (s.live) s.live->SetStatus(1);
}

struct Sessions::Setup {
  size_t plugin = 0;
  std::vector<uint8_t> stream;
  Picture* pictures[3] = {nullptr, nullptr, nullptr};
  double time = 0;
  TimeRange range;  // the operator's; 0 to the time, as for a still, unless the page sets one
  bool fast = false, preview = false;
};

// Applies the request's state to the session's operator and reads everything a render or
// a flow needs. Returns an error message or "".
std::string Sessions::Prepare(Session& s, const json& body, Setup* setup) {
  if (!body.is_object()) return "the request must be a JSON object";
  const json time = body.value("time", json(0));
  if (!time.is_number() || !UsableTime(time.get<double>()))
    return "\"time\" must be a number of frames between -1e9 and 1e9";
  setup->time = time.get<double>();
  setup->range = StillRange(setup->time);
  if (const json range = body.value("range", json()); !range.is_null()) {
    if (std::string e = ParseRange(range, &setup->range); !e.empty()) return e;
  }
  const json fast = body.value("fast", json(false)), preview = body.value("preview", json(false));
  if (!fast.is_boolean() || !preview.is_boolean()) return "\"fast\" and \"preview\" must be true or false";
  setup->fast = fast.get<bool>();
  setup->preview = preview.get<bool>();

  std::lock_guard<std::mutex> g(s.lock);
  if (body.contains("plugin")) {
    if (!body["plugin"].is_string() || plugins_[s.plugin].deliverable != body["plugin"].get<std::string>())
      return "the session's plug-in is " + plugins_[s.plugin].deliverable + "; switch it first";
  }
  const PluginEntry& p = plugins_[s.plugin];
  setup->plugin = s.plugin;

  const json pics = body.value("pictures", json::object());
  if (!pics.is_object()) return "\"pictures\" must be an object of input: picture ID";
  const char* names[3] = {"main", "input2", "input3"};
  const bool present[3] = {true, p.hasInput2, p.hasInput3};
  for (int i = 0; i < 3; ++i) {
    const json id = pics.value(names[i], json());
    if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) continue;
    if (!id.is_string()) return std::string("picture \"") + names[i] + "\" must be a picture ID";
    Picture* pic = pictures_.Find(id.get<std::string>());
    if (!pic) return "no picture \"" + id.get<std::string>() + "\": only the pictures listed by the server can be used";
    if (!present[i]) return p.deliverable + " has no " + (i == 1 ? "second" : "third") + " image input";
    setup->pictures[i] = pic;
  }
  if (!setup->pictures[0]) return "choose a main picture";

  // A request refused half way leaves the session's values as they were.
  std::vector<uint8_t> before;
  std::string se;
  if (!vornhost::SaveOperator(s.model.get(), &before, &se)) return se;
  const std::string e = ApplyControls(s.model.get(), body.value("controls", json()));
  if (!e.empty()) {
    if (auto back = vornhost::LoadOperator(p.plugin->registry(), before, &se)) s.model = std::move(back);
    return e;
  }
  if (!vornhost::SaveOperator(s.model.get(), &setup->stream, &se)) return se;
  return "";
}

void Sessions::Render(const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
  // Requests may arrive out of order on separate connections: a page numbers its renders
  // ("seq", growing), and one older than the newest seen is not rendered at all.
  const json seq = body.is_object() ? body.value("seq", json()) : json();
  if (!seq.is_null() && !seq.is_number_unsigned()) return ErrorReply(res, 400, "\"seq\" must be a whole number");
  uint64_t mine;
  {
    std::lock_guard<std::mutex> g(s->liveLock);
    if (!seq.is_null() && seq.get<uint64_t>() <= s->generation)
      return JsonReply(res, {{"error", "a newer render was asked for"}, {"cancelled", true}}, 409);
    mine = seq.is_null() ? s->generation + 1 : seq.get<uint64_t>();
    s->generation = mine;
    if (s->live) s->live->SetStatus(1);
  }
  Setup setup;
  const std::string e = Prepare(*s, body, &setup);
  if (!e.empty()) return ErrorReply(res, 400, e);

  Image* images[3] = {nullptr, nullptr, nullptr};
  int factor = 1;
  if (setup.preview) {
    const int side = std::max(setup.pictures[0]->width, setup.pictures[0]->height);
    factor = std::max(1, (side + options_.previewSize - 1) / options_.previewSize);
  }
  PictureCache::Held held;  // until the render is done
  for (int i = 0; i < 3; ++i) {
    if (!setup.pictures[i]) continue;
    std::string ce;
    int status = 500;
    auto img = pictures_.cache().Get(*setup.pictures[i], factor, &held, &ce, &status);
    if (!img) return ErrorReply(res, status, ce);
    images[i] = img.get();
  }

  std::string le;
  auto op = vornhost::LoadOperator(plugins_[setup.plugin].plugin->registry(), setup.stream, &le);
  if (!op) return ErrorReply(res, 500, "cannot create the operator: " + le);
  {
    std::lock_guard<std::mutex> g(s->liveLock);
    if (s->generation != mine) return JsonReply(res, {{"error", "a newer render was asked for"}, {"cancelled", true}}, 409);
    s->live = op.get();
  }
  *op->timeRange = setup.range;
  RenderMessage msg{op->timeRange->start, op->timeRange->end};
  op->OnStartRender(&msg);
  if (options_.beforeRender) options_.beforeRender(op.get());
  auto out = vornhost::Render(op.get(), setup.time, setup.fast, images[0], images[1], images[2]);
  op->OnEndRender();
  bool cancelled;
  {
    std::lock_guard<std::mutex> g(s->liveLock);
    if (s->live == op.get()) s->live = nullptr;
    cancelled = op->Status() != 0 || s->generation != mine;
  }
  op.reset();
  if (cancelled) return JsonReply(res, {{"error", "a newer render was asked for"}, {"cancelled", true}}, 409);
  if (!out) return ErrorReply(res, 500, "the plug-in delivered no image");
  std::string png, we;
  if (!work_.EncodePng(*out, &png, &we)) return ErrorReply(res, 500, we);
  res.set_header("X-Vorn-Size", std::to_string(out->width) + "x" + std::to_string(out->height));
  res.set_content(png, "image/png");
}

Flow Sessions::FlowOf(const Setup& setup) {
  const PluginEntry& p = plugins_[setup.plugin];
  Flow f;
  f.deliverable = p.deliverable;
  f.pluginId = p.id;
  f.version = p.plugin->registry()->Version();
  std::string* paths[3] = {&f.input, &f.input2, &f.input3};
  for (int i = 0; i < 3; ++i)
    if (setup.pictures[i]) *paths[i] = setup.pictures[i]->path;
  f.times = {setup.time};
  f.fast = setup.fast;
  f.fps = kServeFps;
  f.range = setup.range;
  f.stream = setup.stream;
  return f;
}

void Sessions::SaveFlowReply(Session& s, const json& body, httplib::Response& res) {
  Setup setup;
  std::string e = Prepare(s, body, &setup);
  if (!e.empty()) return ErrorReply(res, 400, e);
  const std::string path = work_.TempPath(".flow", ".flow");
  if (!SaveFlow(path, FlowOf(setup), &e)) return ErrorReply(res, 500, e);
  const std::string text = ReadFile(path);
  std::error_code ec;
  fs::remove(path, ec);
  res.set_header("Content-Disposition", "attachment; filename=\"" + plugins_[setup.plugin].deliverable + ".flow\"");
  res.set_content(text, "application/json");
}

void Sessions::LoadFlowReply(Session& s, const std::string& text, httplib::Response& res) {
  const std::string path = work_.TempPath(".upload", ".flow");
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  std::string e;
  auto flow = LoadFlow(path, &e);
  std::error_code ec;
  fs::remove(path, ec);
  if (!flow) return ErrorReply(res, 400, "the flow: " + e.substr(std::min(e.size(), path.size() + 2)));
  size_t index = 0;
  if (!plugins_.Find(flow->deliverable, &index)) {
    bool found = false;
    for (size_t i = 0; i < plugins_.list().size() && !flow->pluginId.empty(); ++i)
      if (plugins_[i].id == flow->pluginId) index = i, found = true;
    if (!found) return ErrorReply(res, 400, "the flow's plug-in " + flow->deliverable + " is not on the plug-in path");
  }
  const PluginEntry& p = plugins_[index];
  if (p.plugin->registry()->Version() != flow->version)
    return ErrorReply(res, 400, "the flow was saved by plug-in version " + Hex(flow->version) + ", but " + p.deliverable +
                                    " is version " + Hex(p.plugin->registry()->Version()));
  auto op = vornhost::LoadOperator(p.plugin->registry(), flow->stream, &e);
  if (!op) return ErrorReply(res, 400, "the flow's operator: " + e);
  CancelLive(s);
  json reply;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.model = std::move(op);
    s.plugin = index;
    reply = Json(s);
  }
  json pics = json::object(), warnings = json::array();
  const std::string* paths[3] = {&flow->input, &flow->input2, &flow->input3};
  const char* names[3] = {"main", "input2", "input3"};
  for (int i = 0; i < 3; ++i) {
    if (paths[i]->empty()) {
      pics[names[i]] = nullptr;
      continue;
    }
    Picture* pic = pictures_.FindByPath(*paths[i]);
    pics[names[i]] = pic ? json(pic->id) : json(nullptr);
    if (!pic) warnings.push_back(std::string("the flow's ") + names[i] + " picture is not one this server was given; choose one");
  }
  reply["pictures"] = pics;
  reply["time"] = flow->times.empty() ? 0.0 : flow->times[0];
  reply["range"] = RangeJson(flow->range);
  reply["fast"] = flow->fast;
  reply["warnings"] = warnings;
  JsonReply(res, reply);
}

// ---------------------------------------------------------------------------------------
// Presets

size_t Sessions::PluginOf(Session& s) {
  std::lock_guard<std::mutex> g(s.lock);
  return s.plugin;
}

json Sessions::PresetsJson(const PluginEntry& p) {
  json list = json::array();
  std::string e;
  // Read on each request, so that an edited preset file shows without a restart.
  if (auto file = PluginPresets(*p.plugin, &e))
    for (const Preset& preset : file->presets)
      list.push_back({{"name", preset.name}, {"source", "plugin"}, {"description", preset.description}});
  for (const std::string& name : presets_.Names(p.deliverable)) list.push_back({{"name", name}, {"source", "saved"}});
  return {{"presets", list}, {"problem", e}, {"saving", presets_.unavailable().empty()}, {"unavailable", presets_.unavailable()}};
}

void Sessions::ApplyPresetReply(Session& s, const json& body, httplib::Response& res) {
  const json name = body.is_object() ? body.value("name", json()) : json();
  const json source = body.is_object() ? body.value("source", json("saved")) : json();
  if (!name.is_string() || !source.is_string() || (source != "saved" && source != "plugin"))
    return ErrorReply(res, 400, "name the preset: {\"name\": ..., \"source\": \"plugin\" or \"saved\"}");
  const std::string n = name.get<std::string>();
  const size_t index = PluginOf(s);
  const PluginEntry& p = plugins_[index];
  std::string e;
  auto op = vornhost::CreateOperator(p.plugin->registry(), &e);
  if (!op) return ErrorReply(res, 500, e);
  json range, pictures;
  if (source == "plugin") {
    // The plug-in's own presets are made for the demo's two seconds on the built-in pictures.
    auto file = PluginPresets(*p.plugin, &e);
    if (!file) return ErrorReply(res, 500, e);
    const Preset* preset = FindPreset(*file, n);
    if (!preset) return ErrorReply(res, 404, "no preset \"" + n + "\" in " + file->path);
    if (!(e = ApplyPreset(op.get(), *preset)).empty()) return ErrorReply(res, 400, e);
    range = RangeJson({0, demo::kFrames - 1, 1});
    pictures = {{"main", Pictures::SampleId(0)}, {"input2", nullptr}, {"input3", nullptr}};
    for (const auto& [input, sample] : preset->inputs) {
      const std::string id = Pictures::SampleId(SampleVariant(sample));
      if (pictures.contains(input)) pictures[input] = id.empty() ? json() : json(id);
    }
  } else {
    auto preset = presets_.Get(p.deliverable, n);
    if (!preset) return ErrorReply(res, 404, "no saved preset \"" + n + "\" for " + p.deliverable);
    if (!(e = ApplyControls(op.get(), preset->value("controls", json::object()))).empty())
      return ErrorReply(res, 400, "the preset \"" + n + "\": " + e);
    TimeRange r;
    if (preset->contains("range")) {
      if (!(e = ParseRange((*preset)["range"], &r)).empty()) return ErrorReply(res, 400, "the preset \"" + n + "\": " + e);
      range = RangeJson(r);
    }
  }
  CancelLive(s);
  json reply;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.plugin != index) return ErrorReply(res, 409, "the tab switched plug-ins meanwhile");
    s.model = std::move(op);
    reply = Json(s);
  }
  reply["range"] = range;
  reply["pictures"] = pictures;
  JsonReply(res, reply);
}

void Sessions::SavePresetReply(Session& s, const json& body, httplib::Response& res) {
  const json name = body.is_object() ? body.value("name", json()) : json();
  if (!name.is_string()) return ErrorReply(res, 400, "name the preset: {\"name\": ..., \"controls\": ..., \"range\": ...}");
  const size_t index = PluginOf(s);
  const PluginEntry& p = plugins_[index];
  // Checked on an operator of its own, and kept as the operator took it.
  std::string e;
  auto op = vornhost::CreateOperator(p.plugin->registry(), &e);
  if (!op) return ErrorReply(res, 500, e);
  e = ApplyControls(op.get(), body.value("controls", json()));
  if (!e.empty()) return ErrorReply(res, 400, e);
  json preset = {{"controls", StateControls(op.get())}};
  if (const json r = body.value("range", json()); !r.is_null()) {
    TimeRange range;
    if (!(e = ParseRange(r, &range)).empty()) return ErrorReply(res, 400, e);
    preset["range"] = RangeJson(range);
  }
  if (!presets_.Save(p.deliverable, name.get<std::string>(), preset, &e))
    return ErrorReply(res, presets_.unavailable().empty() ? 400 : 503, e);
  JsonReply(res, PresetsJson(p));
}

void Sessions::RemovePresetReply(Session& s, const std::string& name, httplib::Response& res) {
  const size_t index = PluginOf(s);
  std::string e;
  if (!presets_.Remove(plugins_[index].deliverable, name, &e))
    return ErrorReply(res, presets_.unavailable().empty() ? 404 : 503, e);
  JsonReply(res, PresetsJson(plugins_[index]));
}

}  // namespace vorn::serve
