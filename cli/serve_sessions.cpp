/*
 * Serves the browser page's sessions: a session holds one plug-in's operator or a composition of
 * linked nodes, and the replies are rendered PNGs, flow and composition files, and presets.
 * Render, SaveFlowReply and SaveCompReply begin with Prepare, which applies the request's state to
 * the session under Session::lock and copies what is needed into a Setup; the slow work then runs
 * on that copy, without the lock. A second lock, liveLock, guards the running operator and the
 * generation number, so a newer request can stop a render without waiting for it. Sessions refer
 * to plug-ins by index, so Plugins::Load has to come first.
 */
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
#include "comp_render.h"
#include "demo.h"
#include "host_controls.h"
#include "presets.h"
#include "sample.h"
#include "serve_http.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::serve {

namespace {

// Checked in ApplyControls before the first keyframe is read, so one request cannot make an
// operator store an endless list.
constexpr size_t kMaxKeysPerControl = 10000;
// Counted from the last Find with the right token. New drops sessions idle for longer than this,
// unless they are busy.
constexpr auto kSessionIdle = std::chrono::hours(2);

// Hex of `bytes` bytes from the kernel's random source.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until the buffer is full. Anything else throws, and a partly filled value is never
  // returned.
  for (size_t got = 0; got < bytes;) {
    const ssize_t n = getrandom(b.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the system gave no random numbers");
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High four bits first: the byte 0xa7 becomes "a7", so 16 bytes make 32 digits.
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Compares without stopping at the first difference, so that timing tells nothing of a token.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Equal characters XOR to 0, and |= keeps a bit once it is set, so diff ends at 0 when every
  // pair agreed.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The values of a control's components: x and y for a point, red, green, blue for a colour.
std::vector<Animatable*> Components(const Control& c) {
  // A point is one input with two values; the other kinds have one input per component. The
  // pointers lead into the operator and must not be used after it is replaced or freed.
  if (c.kind == ControlKind::PointControl) return {&c.inputs[0]->values[0], &c.inputs[0]->values[1]};
  std::vector<Animatable*> v;
  for (Input* in : c.inputs) v.push_back(&in->values[0]);
  return v;
}

// Builds the list that Json sends and that StateControls condenses. A control of kind Unknown is
// listed with its label and limits but gets no "value" or "keys", which is how StateControls knows
// to leave it out.
json ControlsJson(Operator* op) {
  json list = json::array();
  for (const Control& c : ListControls(op)) {
    json j = {{"label", c.label}, {"kind", ControlKindName(c.kind)}, {"min", c.min}, {"max", c.max},
              {"hardMin", c.hardMin}, {"hardMax", c.hardMax}, {"defaults", c.defaults}, {"range", RangeText(c)}};
    if (c.kind == ControlKind::Combo) j["items"] = c.items;
    if (c.kind != ControlKind::Unknown) {
      const std::vector<Animatable*> comps = Components(c);
      json value = json::array();
      // Components may have keys at different times, while the page gets whole values. The set
      // merges and sorts the times: with x keyed at 0 and 10 and y at 5, the list has 0, 5 and 10,
      // and At(t) fills in the component that has no key there.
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
  // Stops at the first error with the earlier controls already changed. Callers must therefore
  // undo the change, as ApplyToModel does, or throw the operator away, as the preset methods do.
  if (controls.is_null()) return "";
  if (!controls.is_object()) return "\"controls\" must be an object of label: value";
  const std::vector<Control> list = ListControls(op);
  for (const auto& [label, entry] : controls.items()) {
    const Control* c = FindControl(list, label);
    if (!c) return "unknown control \"" + label + "\"; controls: " + ControlLabels(list);
    // An entry that is not an object is itself the value, so 5 and {"value": 5} mean the same. A
    // missing or null value leaves the constant as it is.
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
    // It follows that {"keys": []} without a value removes the control's keyframes: they are
    // cleared and none is added.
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
      // Keys are set one by one as they are read, so a bad keyframe late in the list leaves the
      // ones before it in place until the caller undoes them.
      SetKey(*c, t, *v);
    }
  }
  return "";
}

// The controls as the page sends them: keys where a control has any, else its value.
json StateControls(Operator* op) {
  // Has the shape that ApplyControls reads. A control with keys is given without its value, so
  // that reading it back replaces the old keys instead of adding to them.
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
  // A range of two numbers gets a step of 1: [0, 48] becomes 0, 48, 1. *out is written after the
  // last check, so a caller's default survives an error.
  const TimeRange r{range[0].get<double>(), range[1].get<double>(), range.size() == 3 ? range[2].get<double>() : 1.0};
  if (!UsableRange(r)) return why;
  *out = r;
  return "";
}

json RangeJson(const TimeRange& r) { return {r.start, r.end, r.step}; }

// The session holds one plug-in again.
void DropComp(Session& s) {
  // Leaves s.model and s.plugin alone, since the callers put the new ones in just before. Clearing
  // the nodes frees the operators of those that were not shown.
  s.comp = false;
  s.nodes.clear();
  s.shown = 0;
}

// Serves both a request too old to start and a render stopped part-way. The "cancelled" flag sets
// these apart from real failures, and from the other 409 reply, in ApplyPresetReply.
void CancelledReply(httplib::Response& res) {
  JsonReply(res, {{"error", "a newer render was asked for"}, {"cancelled", true}}, 409);
}

// The operator's time range for a still at time t, as vorn render --time sets it.
TimeRange StillRange(double t) {
  // The cast drops the fraction and a negative time counts as 0: time 12.7 gives 0 to 12, and -3
  // gives 0 to 0. Prepare has checked the time with UsableTime before it gets here.
  const long long last = static_cast<long long>(std::max(0.0, t));
  return TimeRange{0, static_cast<double>(std::max(0LL, last)), 1};
}

}  // namespace

// `index` may be null and is written on a match alone, so a caller's own value survives a miss.
// The pointer leads into entries_, which Load may move as it grows.
const PluginEntry* Plugins::Find(const std::string& name, size_t* index) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].deliverable == name) {
      if (index) *index = i;
      return &entries_[i];
    }
  return nullptr;
}

// One bad file does not stop the server: a plug-in that cannot be opened or makes no operator is
// skipped with a warning, and just an empty list at the end is a failure. The place in entries_ is
// the index that sessions keep, so entries must not be removed or reordered later.
bool Plugins::Load(const std::vector<std::string>& pluginPath, WorkDir& work, std::string* error) {
  for (const std::string& file : FindPluginFiles(pluginPath)) {
    std::string e;
    auto p = vornhost::Plugin::Open(file, &e);
    if (!p) {
      std::cerr << "vorn: warning: " << fs::path(file).stem().string() << ": cannot load (" << e << "); skipped\n";
      continue;
    }
    // A trial operator: it shows that the plug-in can make one and lets the inputs be read below,
    // then it is let go.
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
    // Moved in last, because the registry and IconPng calls above still go through p.
    entry.plugin = std::move(p);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty()) {
    *error = "no plug-ins found on the plug-in path";
    return false;
  }
  return true;
}

// The body of a destructor runs before the members are destroyed, so the sessions held here, with
// their operators, go first whatever order the members are declared in.
Sessions::~Sessions() { sessions_.clear(); }

// Has three outcomes: null for an unknown ID, with *tokenMatches untouched; the session with
// *tokenMatches false; or the session with it true. The caller must look at the flag before using
// the session. A wrong token does not renew `used`, so it cannot keep a session from going idle.
std::shared_ptr<Session> Sessions::Find(const std::string& id, const std::string& token, bool* tokenMatches) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  *tokenMatches = SameSecret(token, it->second->token);
  if (*tokenMatches) it->second->used = std::chrono::steady_clock::now();
  return it->second;
}

// Makes room before adding: first the idle sessions go, then the least recently used. Erasing
// drops the map's share alone, so a request that still holds the shared_ptr can finish with its
// session.
std::shared_ptr<Session> Sessions::New() {
  const std::string id = RandomHex(16), token = RandomHex(16);
  std::lock_guard<std::mutex> g(lock_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = (now - it->second->used > kSessionIdle && it->second->busy == 0) ? sessions_.erase(it) : std::next(it);
  // Runs until there is room for one more: with a limit of 3 and 3 sessions, one goes. Busy
  // sessions are passed over, and when no other is left the result is null, which the caller must
  // handle.
  while (static_cast<int>(sessions_.size()) >= options_.maxSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second->busy == 0 && (oldest == sessions_.end() || it->second->used < oldest->second->used)) oldest = it;
    if (oldest == sessions_.end()) return nullptr;
    sessions_.erase(oldest);
  }
  // Just the ID and the token are filled in here. SetPlugin or StartComp puts in the operator that
  // the other methods work on.
  auto s = std::make_shared<Session>();
  s->id = id;
  s->token = token;
  sessions_[s->id] = s;
  return s;
}

// The operator is created before anything is changed, so on failure the session keeps its old
// plug-in and controls. It takes no lock itself, though it changes what s.lock guards elsewhere.
bool Sessions::SetPlugin(Session& s, size_t index, std::string* error) {
  auto op = vornhost::CreateOperator(plugins_[index].plugin->registry(), error);
  if (!op) return false;
  s.model = std::move(op);
  s.plugin = index;
  DropComp(s);
  return true;
}

// Reads the model and the nodes without locking; the methods here that call it hold s.lock. "comp"
// is null when the session holds one plug-in.
json Sessions::Json(Session& s) {
  const PluginEntry& p = plugins_[s.plugin];
  return {{"session", s.id}, {"plugin", p.deliverable}, {"image_inputs", p.imageInputs},
          {"input2", p.hasInput2}, {"input3", p.hasInput3}, {"fps", kServeFps},
          {"controls", ControlsJson(s.model.get())}, {"comp", s.comp ? CompJson(s) : json()}};
}

// A status other than 0 is what Render and RenderComp take as cancelled once the plug-in returns.
// The pointer is good here because a render clears `live` under this same lock before it frees its
// operator.
void Sessions::CancelLive(Session& s) {
  std::lock_guard<std::mutex> g(s.liveLock);
  if (s.live) s.live->SetStatus(1);
}

// A copy of the session's state for one request, so that rendering and saving need not hold
// s.lock. With one plug-in `stream` and `pictures` are used, with a composition `nodes` and
// `output`; `comp` tells which. The pictures are borrowed from pictures_.
struct Sessions::Setup {
  size_t plugin = 0;
  std::vector<uint8_t> stream;
  Picture* pictures[3] = {nullptr, nullptr, nullptr};
  double time = 0;
  TimeRange range;  // the operator's; 0 to the time, as for a still, unless the page sets one
  bool fast = false, preview = false;
  bool comp = false;
  std::vector<NodeState> nodes;  // a composition's, with pictures by ID
  size_t output = 0;             // the node whose picture is shown
};

// Applies the request's state to the session's operator and reads everything a render or
// a flow needs. Returns an error message or "".
std::string Sessions::Prepare(Session& s, const json& body, Setup* setup) {
  // Has to come first: json::value throws when it is called on anything but an object.
  if (!body.is_object()) return "the request must be a JSON object";
  const json time = body.value("time", json(0));
  if (!time.is_number() || !UsableTime(time.get<double>()))
    return "\"time\" must be a number of frames between -1e9 and 1e9";
  setup->time = time.get<double>();
  // The default, which a "range" from the page replaces. A null range counts as not sent, whereas
  // a null time is refused.
  setup->range = StillRange(setup->time);
  if (const json range = body.value("range", json()); !range.is_null()) {
    if (std::string e = ParseRange(range, &setup->range); !e.empty()) return e;
  }
  const json fast = body.value("fast", json(false)), preview = body.value("preview", json(false));
  if (!fast.is_boolean() || !preview.is_boolean()) return "\"fast\" and \"preview\" must be true or false";
  setup->fast = fast.get<bool>();
  setup->preview = preview.get<bool>();

  // Held until the state is saved below, so that another request cannot change the controls
  // between applying and saving them. PrepareComp runs under it too and must not lock again.
  std::lock_guard<std::mutex> g(s.lock);
  if (s.comp) return PrepareComp(s, body, setup);
  // Catches a page that has not noticed a switch of plug-in: its controls would otherwise be
  // applied to a different operator.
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
  // A null or empty ID means that the input is unconnected. A picture for an input the plug-in
  // lacks is an error and not ignored.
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

  // Comes after the picture checks, so a request refused by them leaves the model unchanged.
  if (std::string e = ApplyToModel(s, body.value("controls", json())); !e.empty()) return e;
  std::string se;
  // The stream is what the render loads its own operator from, keyframes and all, and what a flow
  // stores.
  if (!vornhost::SaveOperator(s.model.get(), &setup->stream, &se)) return se;
  return "";
}

// Makes ApplyControls all or nothing by saving the operator first and loading it again after an
// error. The restored model is a new object, so pointers taken into the old one, such as those
// from ListControls, are no longer good. Callers hold s.lock.
std::string Sessions::ApplyToModel(Session& s, const json& controls) {
  std::vector<uint8_t> before;
  std::string se;
  if (!vornhost::SaveOperator(s.model.get(), &before, &se)) return se;
  const std::string e = ApplyControls(s.model.get(), controls);
  if (!e.empty()) {
    if (auto back = vornhost::LoadOperator(plugins_[s.plugin].plugin->registry(), before, &se)) s.model = std::move(back);
    return e;
  }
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
    // With generation 7, a request numbered 6 or 7 is turned away and one numbered 9 makes the
    // generation 9. A request without a number takes the next one, 8, and so is never too old.
    if (!seq.is_null() && seq.get<uint64_t>() <= s->generation)
      return CancelledReply(res);
    mine = seq.is_null() ? s->generation + 1 : seq.get<uint64_t>();
    s->generation = mine;
    // The number is claimed and the older render stopped in one locked step. This comes before
    // Prepare, so a request that is then refused has still stopped the render before it.
    if (s->live) s->live->SetStatus(1);
  }
  Setup setup;
  const std::string e = Prepare(*s, body, &setup);
  if (!e.empty()) return ErrorReply(res, 400, e);
  if (setup.comp) return RenderComp(s, setup, mine, res);

  Image* images[3] = {nullptr, nullptr, nullptr};
  int factor = 1;
  if (setup.preview) {
    const int side = std::max(setup.pictures[0]->width, setup.pictures[0]->height);
    // Rounds up, so that the reduced side does not exceed the preview size: with a size of 1000, a
    // side of 2500 gives (2500 + 999) / 1000 = 3. The factor is at least 1, so a small picture is
    // not enlarged.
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
  // The render has an operator of its own, loaded from the saved stream. Other requests can change
  // or replace s.model meanwhile without touching it.
  auto op = vornhost::LoadOperator(plugins_[setup.plugin].plugin->registry(), setup.stream, &le);
  if (!op) return ErrorReply(res, 500, "cannot create the operator: " + le);
  {
    std::lock_guard<std::mutex> g(s->liveLock);
    // A newer request that came during the preparation found no `live` of this render to stop.
    // Comparing the generation under the lock, in the same step that sets `live`, closes that gap.
    if (s->generation != mine) return CancelledReply(res);
    s->live = op.get();
  }
  *op->timeRange = setup.range;
  // Copies the start and end out of timeRange, so the range has to be set before this.
  // OnStartRender and OnEndRender enclose the render, and the latter is called even when no image
  // came.
  RenderMessage msg{op->timeRange->start, op->timeRange->end};
  op->OnStartRender(&msg);
  if (options_.beforeRender) options_.beforeRender(op.get());
  auto out = vornhost::Render(op.get(), setup.time, setup.fast, images[0], images[1], images[2]);
  op->OnEndRender();
  bool cancelled;
  {
    std::lock_guard<std::mutex> g(s->liveLock);
    // A newer render may have put its own operator here already; clearing `live` without the
    // comparison would leave that one impossible to stop.
    if (s->live == op.get()) s->live = nullptr;
    // The status covers CancelLive, which does not change the generation; the generation covers
    // newer renders. Both are read before op is freed.
    cancelled = op->Status() != 0 || s->generation != mine;
  }
  op.reset();
  // Tested before the missing image, because a stopped plug-in may deliver none and that is not a
  // failure of the plug-in.
  if (cancelled) return CancelledReply(res);
  if (!out) return ErrorReply(res, 500, "the plug-in delivered no image");
  ImageReply(*out, res);
}

// The size header gives the image as delivered, which for a preview is made from reduced pictures.
// It is set after the encoding, so an error reply goes without it.
void Sessions::ImageReply(const Image& out, httplib::Response& res) {
  std::string png, we;
  if (!work_.EncodePng(out, &png, &we)) return ErrorReply(res, 500, we);
  res.set_header("X-Vorn-Size", std::to_string(out.width) + "x" + std::to_string(out.height));
  res.set_content(png, "image/png");
}

// Turns picture pointers back into file paths, since IDs belong to this server. An input without a
// picture keeps an empty path, which LoadFlowReply reads as unconnected.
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
  if (setup.comp) return ErrorReply(res, 400, "a flow holds one plug-in: save the composition as a composition file");
  // SaveFlow writes to a file, so the flow goes through a temporary one that is read back and
  // removed before the reply is filled.
  const std::string path = work_.TempPath(".flow", ".flow");
  if (!SaveFlow(path, FlowOf(setup), &e)) return ErrorReply(res, 500, e);
  const std::string text = ReadFile(path);
  std::error_code ec;
  fs::remove(path, ec);
  res.set_header("Content-Disposition", "attachment; filename=\"" + plugins_[setup.plugin].deliverable + ".flow\"");
  res.set_content(text, "application/json");
}

// Everything that can be refused is checked before the session is touched, so a bad flow leaves
// the model, and a render in progress, as they were. A good one replaces the session's content, a
// composition included.
void Sessions::LoadFlowReply(Session& s, const std::string& text, httplib::Response& res) {
  const std::string path = work_.TempPath(".upload", ".flow");
  {
    // The block closes the stream, which writes out what it has buffered, before LoadFlow opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  std::string e;
  auto flow = LoadFlow(path, &e);
  std::error_code ec;
  fs::remove(path, ec);
  // Cuts the temporary path and the two characters after it from the front of the message. The min
  // keeps substr from throwing when the message is shorter than that.
  if (!flow) return ErrorReply(res, 400, "the flow: " + e.substr(std::min(e.size(), path.size() + 2)));
  size_t index = 0;
  // The deliverable's name is tried first, then the plug-in's ID, so a flow still opens when the
  // file was renamed. An empty ID matches nothing.
  if (!plugins_.Find(flow->deliverable, &index)) {
    bool found = false;
    for (size_t i = 0; i < plugins_.list().size() && !flow->pluginId.empty(); ++i)
      if (plugins_[i].id == flow->pluginId) index = i, found = true;
    if (!found) return ErrorReply(res, 400, "the flow's plug-in " + flow->deliverable + " is not on the plug-in path");
  }
  const PluginEntry& p = plugins_[index];
  // The versions must be equal, older or newer; the stream is not offered to a plug-in of another
  // version.
  if (p.plugin->registry()->Version() != flow->version)
    return ErrorReply(res, 400, "the flow was saved by plug-in version " + Hex(flow->version) + ", but " + p.deliverable +
                                    " is version " + Hex(p.plugin->registry()->Version()));
  auto op = vornhost::LoadOperator(p.plugin->registry(), flow->stream, &e);
  if (!op) return ErrorReply(res, 400, "the flow's operator: " + e);
  CancelLive(s);
  json reply;
  {
    // The reply is built under the same lock as the change, so it describes this flow's operator
    // and not one that a later request put in.
    std::lock_guard<std::mutex> g(s.lock);
    s.model = std::move(op);
    s.plugin = index;
    DropComp(s);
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
    // A path that does not belong to one of the server's pictures becomes a warning instead of an
    // error: the controls still load and the page can choose another picture.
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
// Compositions

namespace {

std::string NodeWord(const std::string& name) { return "node \"" + name + "\": "; }

// The slot of "main", "input2" or "input3"; -1 for anything else.
int InputSlot(const json& key) {
  // A key that is not a string matches nothing and gives -1, so callers can pass the JSON value
  // unchecked.
  for (int i = 0; i < kImageInputs; ++i)
    if (key.is_string() && key.get<std::string>() == kInputKeys[i]) return i;
  return -1;
}

}  // namespace

// The shown node's operator is in s.model and its own `model` is empty, so the nodes' operators
// must be reached through here and not by s.nodes[i].model.
Operator* Sessions::NodeModel(Session& s, size_t i) { return i == s.shown ? s.model.get() : s.nodes[i].model.get(); }

// Puts the shown operator back into its node before taking out the other, which keeps each
// operator in exactly one place. The order also makes Show of the node already shown harmless: its
// operator goes in and comes out again. s.plugin follows the shown node.
void Sessions::Show(Session& s, size_t i) {
  s.nodes[s.shown].model = std::move(s.model);
  s.shown = i;
  s.model = std::move(s.nodes[i].model);
  s.plugin = s.nodes[i].plugin;
}

json Sessions::CompJson(Session& s) {
  json nodes = json::array();
  for (const SessionNode& n : s.nodes) {
    json inputs = json::object();
    // An empty input is sent as null; otherwise the text is "@" and a node's name, or a picture
    // ID.
    for (int i = 0; i < kImageInputs; ++i) inputs[kInputKeys[i]] = n.inputs[i].empty() ? json() : json(n.inputs[i]);
    const PluginEntry& p = plugins_[n.plugin];
    nodes.push_back({{"name", n.name}, {"plugin", p.deliverable}, {"image_inputs", p.imageInputs},
                     {"has", {true, p.hasInput2, p.hasInput3}}, {"inputs", inputs}});
  }
  return {{"nodes", nodes}, {"shown", s.nodes[s.shown].name}};
}

// Prepares the composition that StartComp later copies into sessions. The plan's picture paths are
// turned into IDs, while links and empty inputs stay as they are; a plug-in or picture that the
// server does not have makes the whole composition fail.
bool Sessions::SetStartComp(const Comp& given, const std::vector<std::string>& pluginPath, std::string* error) {
  // Planned as vorn render --comp plans it, the picture going to a passing file.
  Comp comp = given;
  for (CompNode& n : comp.nodes) n.output.clear();
  RenderOptions o;
  o.output = work_.TempPath(".plan", ".png");
  CompPlan plan;
  if (PlanComp(pluginPath, std::move(comp), o, &plan, error) != 0) return false;
  for (const std::string& n : plan.notes) std::cerr << "vorn: note: " << n << "\n";
  start_.clear();
  for (size_t i = 0; i < plan.saved.nodes.size(); ++i) {
    const CompNode& n = plan.saved.nodes[i];
    NodeState st;
    st.name = n.name;
    if (!plugins_.Find(n.plugin, &st.plugin)) {
      *error = NodeWord(n.name) + n.plugin + " is not among the plug-ins this server loaded";
      return false;
    }
    st.stream = n.stream;
    for (int k = 0; k < kImageInputs; ++k) {
      if (n.inputs[k].empty() || IsLink(n.inputs[k])) {
        st.inputs[k] = n.inputs[k];
        continue;
      }
      const Picture* pic = pictures_.FindByPath(n.inputs[k]);
      if (!pic) {
        *error = NodeWord(n.name) + n.inputs[k] + " is not a picture this server serves";
        return false;
      }
      st.inputs[k] = pic->id;
    }
    // Taken from `given`, because the outputs were cleared in the copy that was planned. This
    // relies on the plan keeping the nodes in the order given.
    st.output = given.nodes[i].output;
    start_.push_back(std::move(st));
  }
  // A session has a single time, so just the first of the plan's times is kept, or 0 when there is
  // none.
  startTimes_ = {{"time", plan.saved.times.empty() ? 0.0 : plan.saved.times[0]},
                 {"range", RangeJson(plan.job.range)}, {"fast", plan.job.fast}};
  return true;
}

// Needs SetStartComp to have filled start_, since back() and size() - 1 below want at least one
// node. The nodes are built aside and moved in at the end, so a failed load leaves the session
// unchanged.
bool Sessions::StartComp(Session& s, std::string* error) {
  std::vector<SessionNode> nodes;
  for (const NodeState& st : start_) {
    SessionNode n;
    n.name = st.name;
    n.plugin = st.plugin;
    n.model = vornhost::LoadOperator(plugins_[st.plugin].plugin->registry(), st.stream, error);
    if (!n.model) return false;
    for (int k = 0; k < kImageInputs; ++k) n.inputs[k] = st.inputs[k];
    n.output = st.output;
    nodes.push_back(std::move(n));
  }
  s.nodes = std::move(nodes);
  s.comp = true;
  // The last node is shown first, and its operator moves to s.model, as NodeModel and Show expect.
  s.shown = s.nodes.size() - 1;
  s.plugin = s.nodes.back().plugin;
  s.model = std::move(s.nodes.back().model);
  return true;
}

// The page sends controls for the node it believes is shown. If another tab or an earlier request
// switched nodes, they are refused and not applied to the wrong node; a request without "shown" is
// taken to mean the current one.
std::string Sessions::ApplyToShown(Session& s, const json& body) {
  const std::string& name = s.nodes[s.shown].name;
  const json shown = body.value("shown", json(name));
  if (!shown.is_string() || shown.get<std::string>() != name)
    return "the controls sent are node " + shown.dump() + "'s, but node \"" + name + "\" is shown; reload the page";
  if (std::string e = ApplyToModel(s, body.value("controls", json())); !e.empty()) return NodeWord(name) + e;
  return "";
}

// Runs under the lock that Prepare holds. Every node is saved, not just those the picture needs:
// SaveCompReply stores them all, and RenderComp picks out what it needs later.
std::string Sessions::PrepareComp(Session& s, const json& body, Setup* setup) {
  setup->comp = true;
  if (std::string e = ApplyToShown(s, body); !e.empty()) return e;
  // Without an "output" the last node in the list gives the picture, so moving a node to the end
  // can change what is rendered. The output need not be the node whose controls are shown.
  setup->output = s.nodes.size() - 1;
  if (const json output = body.value("output", json()); !output.is_null()) {
    const auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const SessionNode& n) { return output == n.name; });
    if (it == s.nodes.end()) return "\"output\": no node " + output.dump() + " to show the picture of";
    setup->output = static_cast<size_t>(it - s.nodes.begin());
  }
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    NodeState st;
    st.name = s.nodes[i].name;
    st.plugin = s.nodes[i].plugin;
    std::string e;
    // Goes through NodeModel, because the shown node's own `model` is empty while it is shown.
    if (!vornhost::SaveOperator(NodeModel(s, i), &st.stream, &e)) return NodeWord(st.name) + e;
    for (int k = 0; k < kImageInputs; ++k) st.inputs[k] = s.nodes[i].inputs[k];
    st.output = s.nodes[i].output;
    setup->nodes.push_back(std::move(st));
  }
  setup->plugin = setup->nodes[setup->output].plugin;
  return "";
}

// Turns the snapshot into the planner's form, with IDs back to paths. The `loaded` pointer is made
// from an empty shared_ptr, so it points at the plug-in without owning it and frees nothing when
// the Comp goes.
std::optional<Comp> Sessions::CompOf(const Setup& setup, std::string* error) {
  Comp c;
  for (const NodeState& st : setup.nodes) {
    const PluginEntry& p = plugins_[st.plugin];
    CompNode n;
    n.name = st.name;
    n.plugin = p.deliverable;
    n.pluginId = p.id;
    n.version = p.plugin->registry()->Version();
    n.stream = st.stream;
    // The server owns its plug-ins and outlives every plan.
    n.loaded = std::shared_ptr<vornhost::Plugin>(std::shared_ptr<void>(), p.plugin.get());
    for (int k = 0; k < kImageInputs; ++k) {
      if (st.inputs[k].empty() || IsLink(st.inputs[k])) {
        n.inputs[k] = st.inputs[k];
        continue;
      }
      const Picture* pic = pictures_.Find(st.inputs[k]);
      if (!pic) {
        *error = NodeWord(st.name) + "no picture \"" + st.inputs[k] + "\"";
        return std::nullopt;
      }
      n.inputs[k] = pic->path;
    }
    n.output = st.output;
    c.nodes.push_back(std::move(n));
  }
  c.times = {setup.time};
  c.range = setup.range;
  c.fps = kServeFps;
  c.fast = setup.fast;
  return c;
}

// Renders the nodes in turn, each one's image feeding those linked to it. Operators are loaded and
// inputs checked for all the needed nodes before the first is rendered, so an error in a late node
// costs no rendering.
void Sessions::RenderComp(const std::shared_ptr<Session>& s, const Setup& setup, uint64_t mine, httplib::Response& res) {
  std::string e;
  auto comp = CompOf(setup, &e);
  if (!comp) return ErrorReply(res, 400, e);
  std::vector<size_t> order;
  std::vector<std::array<int, kImageInputs>> links;
  if (CheckCompGraph(comp->nodes, &order, &links, &e) != 0) return ErrorReply(res, 400, e);
  // Only what the shown picture needs is checked and rendered.
  const size_t count = setup.nodes.size();
  std::vector<bool> needed(count, false);
  needed[setup.output] = true;
  // `order` puts a node after those it takes pictures from, so walking it backwards marks whole
  // chains in one pass. If b and c both link to a and b is the output, b marks a, and c is
  // skipped.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    for (int k = 0; k < kImageInputs && needed[*it]; ++k)
      if (links[*it][k] >= 0) needed[static_cast<size_t>(links[*it][k])] = true;
  std::vector<vornhost::OperatorPtr> ops(count);
  int side = 0;
  for (size_t i : order) {
    if (!needed[i]) continue;
    const PluginEntry& p = plugins_[setup.nodes[i].plugin];
    ops[i] = vornhost::LoadOperator(p.plugin->registry(), setup.nodes[i].stream, &e);
    if (!ops[i]) return ErrorReply(res, 500, NodeWord(setup.nodes[i].name) + "cannot create the operator: " + e);
    if (std::string ie = CheckNodeInputs(comp->nodes[i], ops[i].get(), p.deliverable, nullptr); !ie.empty())
      return ErrorReply(res, 400, ie);
    // Looks at the pictures alone, not the links, whose size is known after rendering. With sides
    // of 3000 and 1200 the factor below comes from 3000 and is used for both, so their relative
    // sizes stay the same.
    for (int k = 0; k < kImageInputs; ++k)
      if (links[i][k] < 0 && !setup.nodes[i].inputs[k].empty())
        if (const Picture* pic = pictures_.Find(setup.nodes[i].inputs[k])) side = std::max({side, pic->width, pic->height});
  }
  // A preview reduces every picture by the one factor that brings the largest to size.
  const int factor = setup.preview ? std::max(1, (side + options_.previewSize - 1) / options_.previewSize) : 1;

  PictureCache::Held held;  // until the render is done
  // Keeps each node's image until the end, since a later node may take it through a plain pointer.
  // It also lets one image feed several nodes without rendering it again.
  std::vector<std::shared_ptr<Image>> pictures(count);
  for (size_t i : order) {
    if (!needed[i]) continue;
    Image* in[kImageInputs] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < kImageInputs; ++k) {
      if (links[i][k] >= 0) {
        in[k] = pictures[static_cast<size_t>(links[i][k])].get();
      } else if (Picture* pic = setup.nodes[i].inputs[k].empty() ? nullptr : pictures_.Find(setup.nodes[i].inputs[k])) {
        int status = 500;
        auto img = pictures_.cache().Get(*pic, factor, &held, &e, &status);
        if (!img) return ErrorReply(res, status, e);
        in[k] = img.get();
      }
    }
    Operator* op = ops[i].get();
    {
      std::lock_guard<std::mutex> g(s->liveLock);
      // Tested again before each node: between two nodes `live` is null, so a newer request has
      // nothing to stop and just the generation shows that it came.
      if (s->generation != mine) return CancelledReply(res);
      s->live = op;
    }
    *op->timeRange = setup.range;
    RenderMessage msg{op->timeRange->start, op->timeRange->end};
    op->OnStartRender(&msg);
    if (options_.beforeRender) options_.beforeRender(op);
    auto out = vornhost::Render(op, setup.time, setup.fast, in[0], in[1], in[2]);
    op->OnEndRender();
    bool cancelled;
    {
      std::lock_guard<std::mutex> g(s->liveLock);
      if (s->live == op) s->live = nullptr;
      // As in Render, either sign counts as cancelled. It ends the whole composition and not just
      // this node.
      cancelled = op->Status() != 0 || s->generation != mine;
    }
    if (cancelled) return CancelledReply(res);
    if (!out) return ErrorReply(res, 500, NodeWord(setup.nodes[i].name) + "the plug-in delivered no image");
    pictures[i] = std::move(out);
  }
  ImageReply(*pictures[setup.output], res);
}

// Gives the page a composition file of the state it sent, planned first so that one the planner
// refuses is not saved.
void Sessions::SaveCompReply(Session& s, const json& body, httplib::Response& res) {
  Setup setup;
  std::string e = Prepare(s, body, &setup);
  if (!e.empty()) return ErrorReply(res, 400, e);
  if (!setup.comp) return ErrorReply(res, 400, "the tab holds one plug-in: save a flow, or make it a composition first");
  auto comp = CompOf(setup, &e);
  if (!comp) return ErrorReply(res, 400, e);
  // Checked as vorn render --comp checks it, the picture going to a passing file.
  for (CompNode& n : comp->nodes) n.output.clear();
  RenderOptions o;
  o.output = work_.TempPath(".plan", ".png");
  CompPlan plan;
  // The plug-in path is empty because the nodes from CompOf already carry their plug-ins in
  // `loaded`.
  if (PlanComp({}, std::move(*comp), o, &plan, &e) != 0) return ErrorReply(res, 400, e);
  // Written against a folder that holds nothing: the pictures are named by their whole paths,
  // and an output of the page's lies beside the file.
  const std::string folder = work_.TempPath(".comp", "");
  bool outputs = false;
  // Puts back the outputs that were cleared for planning. If no node has one, the node whose
  // picture is shown gets a PNG named after it, so the file names at least one output.
  for (size_t i = 0; i < setup.nodes.size(); ++i) {
    plan.saved.nodes[i].output = setup.nodes[i].output;
    outputs = outputs || !setup.nodes[i].output.empty();
  }
  const std::string& name = setup.nodes[setup.output].name;
  if (!outputs) plan.saved.nodes[setup.output].output = folder + "/" + name + ".png";
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".comp\"");
  res.set_content(CompText(plan.saved, folder), "application/json");
}

// Changes the node list for one action and returns an error message or "". The caller must hold
// s.lock. Apart from "start", an action first applies the controls sent, so that edits on the
// shown node are kept when another is shown; they stay applied even if the action is then refused.
std::string Sessions::CompEdit(Session& s, const std::string& action, const json& body) {
  if (!body.is_object()) return "the request must be a JSON object";
  if (action == "start") {
    if (s.comp) return "the tab holds a composition already";
    if (std::string e = ApplyToModel(s, body.value("controls", json())); !e.empty()) return e;
    const PluginEntry& p = plugins_[s.plugin];
    SessionNode n;
    n.name = NodeNameFor(p.deliverable);
    n.plugin = s.plugin;
    const json pics = body.value("pictures", json::object());
    if (!pics.is_object()) return "\"pictures\" must be an object of input: picture ID";
    const bool present[kImageInputs] = {true, p.hasInput2, p.hasInput3};
    for (int k = 0; k < kImageInputs; ++k) {
      const json id = pics.value(kInputKeys[k], json());
      // Pictures for inputs the plug-in lacks are passed over here, unlike in Prepare, which
      // refuses them.
      if (!present[k] || id.is_null() || id == "") continue;
      if (!id.is_string() || !pictures_.Find(id.get<std::string>())) return "no picture " + id.dump();
      n.inputs[k] = id.get<std::string>();
    }
    s.nodes.clear();
    // The node goes in with an empty `model`: its operator is already in s.model, which is where a
    // shown node's belongs.
    s.nodes.push_back(std::move(n));
    s.comp = true;
    s.shown = 0;
    return "";
  }
  if (!s.comp) return "the tab holds one plug-in: make it a composition first";
  if (std::string e = ApplyToShown(s, body); !e.empty()) return e;
  // Names are unique in the list, so the first match is the only one. The -1 for a miss is why
  // callers compare before casting to size_t.
  const auto byName = [&](const std::string& name) {
    for (size_t i = 0; i < s.nodes.size(); ++i)
      if (s.nodes[i].name == name) return static_cast<int>(i);
    return -1;
  };

  if (action == "add") {
    size_t index = 0;
    const json plugin = body.value("plugin", json());
    if (!plugin.is_string() || !plugins_.Find(plugin.get<std::string>(), &index)) return "no such plug-in " + plugin.dump();
    const PluginEntry& p = plugins_[index];
    std::string name;
    if (const json given = body.value("name", json()); !given.is_null()) {
      if (!given.is_string() || !ValidNodeName(given.get<std::string>()))
        return given.dump() + " is not a node name (letters, digits, '_', '.' and '-', at most 64)";
      name = given.get<std::string>();
      if (byName(name) >= 0) return "a node is named \"" + name + "\" already";
    } else {
      const std::string base = NodeNameFor(p.deliverable);
      name = base;
      // The first free number from 2 upwards: if "blur" is taken the name is "blur-2", then
      // "blur-3".
      for (int k = 2; byName(name) >= 0; ++k) name = base + "-" + std::to_string(k);
    }
    SessionNode n;
    n.name = name;
    n.plugin = index;
    std::string e;
    n.model = vornhost::CreateOperator(p.plugin->registry(), &e);
    if (!n.model) return e;
    // As --then does: the main input takes the picture of the node before.
    n.inputs[0] = "@" + s.nodes.back().name;
    s.nodes.push_back(std::move(n));
    // Called after the push, since Show takes the new node's operator out of the list and puts the
    // former one back into its node.
    Show(s, s.nodes.size() - 1);
    return "";
  }

  const json node = body.value("node", json());
  const int i = node.is_string() ? byName(node.get<std::string>()) : -1;
  if (i < 0) return "\"node\": no node " + node.dump();
  const size_t at = static_cast<size_t>(i);
  // A copy, because "remove" needs the name after the node is gone.
  const std::string name = s.nodes[at].name;

  if (action == "show") {
    Show(s, at);
    return "";
  }
  if (action == "remove") {
    if (s.nodes.size() == 1) return "a composition keeps one node at least";
    // Another node must be shown before the shown one is erased: the one before it, or the second
    // when the first goes. Removing shown node 0 shows 1, and the erase then moves that to 0,
    // which the next `if` follows. For a node that is not shown this changes nothing.
    Show(s, at != s.shown ? s.shown : at > 0 ? at - 1 : 1);
    s.nodes.erase(s.nodes.begin() + i);
    if (s.shown > at) --s.shown;
    // What took its picture is left unconnected, to be linked again.
    for (SessionNode& n : s.nodes)
      for (std::string& in : n.inputs)
        if (in == "@" + name) in.clear();
    return "";
  }
  if (action == "move") {
    const json to = body.value("to", json());
    if (!to.is_number_integer() || to.get<long long>() < 0 || to.get<long long>() >= static_cast<long long>(s.nodes.size()))
      return "\"to\" must be a place in the list, 0 to " + std::to_string(s.nodes.size() - 1);
    const std::string shown = s.nodes[s.shown].name;
    SessionNode moved = std::move(s.nodes[at]);
    s.nodes.erase(s.nodes.begin() + i);
    // `to` is the place in the list after the move: with a, b, c, moving a to 2 gives b, c, a. The
    // shown node is found again by name, as its index may have shifted either way.
    s.nodes.insert(s.nodes.begin() + to.get<long long>(), std::move(moved));
    s.shown = static_cast<size_t>(byName(shown));
    return "";
  }
  if (action == "link") {
    const int slot = InputSlot(body.value("input", json()));
    if (slot < 0) return "\"input\" must be \"main\", \"input2\" or \"input3\"";
    const PluginEntry& p = plugins_[s.nodes[at].plugin];
    const bool present[kImageInputs] = {true, p.hasInput2, p.hasInput3};
    if (!present[slot]) return NodeWord(name) + p.deliverable + " has no " + (slot == 1 ? "second" : "third") + " image input";
    const json to = body.value("to", json());
    if (!to.is_null() && !to.is_string()) return "\"to\" must be \"@node\", a picture ID or null";
    const std::string link = to.is_null() ? "" : to.get<std::string>();
    if (!link.empty() && !IsLink(link) && !pictures_.Find(link))
      return NodeWord(name) + "no picture \"" + link + "\": only the pictures listed by the server can be used";
    // Refused as the planner refuses it: a node that does not exist, or a cycle.
    std::vector<CompNode> graph(s.nodes.size());
    // The change is tried on a copy with just names and inputs, which is what the links are made
    // of. The real node is changed after the check passes, so a refused link leaves the old one.
    for (size_t k = 0; k < s.nodes.size(); ++k) {
      graph[k].name = s.nodes[k].name;
      for (int m = 0; m < kImageInputs; ++m) graph[k].inputs[m] = s.nodes[k].inputs[m];
    }
    graph[at].inputs[slot] = link;
    std::vector<size_t> order;
    std::vector<std::array<int, kImageInputs>> links;
    std::string e;
    if (CheckCompGraph(graph, &order, &links, &e) != 0) return e;
    s.nodes[at].inputs[slot] = link;
    return "";
  }
  return "no such change \"" + action + "\"";
}

// Holds the lock over both the edit and the reply, so the page gets the list as this edit left it.
void Sessions::EditCompReply(Session& s, const std::string& action, const json& body, httplib::Response& res) {
  std::lock_guard<std::mutex> g(s.lock);
  if (std::string e = CompEdit(s, action, body); !e.empty()) return ErrorReply(res, 400, e);
  JsonReply(res, Json(s));
}

// ---------------------------------------------------------------------------------------
// Presets

size_t Sessions::PluginOf(Session& s) {
  // Locked just for the read, so the answer may be out of date soon after. The plug-in entry at
  // that index stays valid, but code that then changes the session must compare again.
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
  // When the plug-in's own preset file cannot be read, "problem" has the reason and the saved
  // presets are still listed.
  return {{"presets", list}, {"problem", e}, {"saving", presets_.unavailable().empty()}, {"unavailable", presets_.unavailable()}};
}

// Builds a fresh operator, applies the preset and swaps it in when all went well. Controls the
// preset does not name therefore have their defaults, and a failed preset leaves the session as it
// was.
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
    // The built-in picture goes to "main" unless the preset says otherwise. Names other than the
    // three inputs are ignored, and a sample without an ID leaves the input unconnected.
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
    // A saved preset without a range, like its pictures, leaves null in the reply.
    if (preset->contains("range")) {
      if (!(e = ParseRange((*preset)["range"], &r)).empty()) return ErrorReply(res, 400, "the preset \"" + n + "\": " + e);
      range = RangeJson(r);
    }
  }
  CancelLive(s);
  json reply;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // The work above ran without the lock, so the plug-in may have been switched since. An
    // operator of the old one must not go in beside the new index. In a composition it is the
    // shown node's operator that is replaced.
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
  // Applied to a new operator, so the session's own controls stay untouched and wrong labels or
  // values are refused before anything is stored.
  e = ApplyControls(op.get(), body.value("controls", json()));
  if (!e.empty()) return ErrorReply(res, 400, e);
  // Reads the controls back from the operator, so the preset has each one with a value, including
  // those the request left out.
  json preset = {{"controls", StateControls(op.get())}};
  if (const json r = body.value("range", json()); !r.is_null()) {
    TimeRange range;
    if (!(e = ParseRange(r, &range)).empty()) return ErrorReply(res, 400, e);
    preset["range"] = RangeJson(range);
  }
  // 503 when presets cannot be stored at all, 400 when this one was refused. RemovePresetReply
  // makes the same distinction, with 404 for the second case.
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
