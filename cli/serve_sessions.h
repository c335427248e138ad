// vorn serve's tabs: each a session with an operator of its own, the page's state applied to
// it as --set and --key apply theirs, rendered, saved as a flow and loaded back.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "comp.h"
#include "flow.h"
#include "serve.h"
#include "serve_media.h"
#include "serve_presets.h"
#include "vorn_host.h"

namespace vorn::serve {

struct PluginEntry {
  std::unique_ptr<vornhost::Plugin> plugin;
  std::string deliverable, id, name, description;
  std::vector<std::string> imageInputs;
  bool hasInput2 = false, hasInput3 = false;
  std::string iconPng;  // empty when the library has no usable picture
};

// The plug-ins on the plug-in path, loaded once at start.
class Plugins {
 public:
  // Those that load and make an operator (others are skipped with a warning); false with
  // `error` when none does.
  bool Load(const std::vector<std::string>& pluginPath, WorkDir& work, std::string* error);
  const PluginEntry* Find(const std::string& name, size_t* index = nullptr) const;
  const std::vector<PluginEntry>& list() const { return entries_; }
  const PluginEntry& operator[](size_t i) const { return entries_[i]; }

 private:
  std::vector<PluginEntry> entries_;
};

// A node of a tab's composition.
struct SessionNode {
  std::string name;
  size_t plugin = 0;
  vornhost::OperatorPtr model;        // null while the node is shown: its operator is the session's model
  std::string inputs[kImageInputs];   // "@node", a picture ID, or "" when not connected
  std::string output;                 // the file a saved composition has it write; "" for none
};

// One browser tab: its own operator holding the control values, and the render under way.
// A tab holding a composition keeps its nodes too; the shown node's operator is `model`.
struct Session {
  std::string id;
  std::string token;  // sent back on every request about the session: only its tab knows it
  std::mutex lock;  // the model operator and plugin index
  size_t plugin = 0;
  vornhost::OperatorPtr model;
  bool comp = false;
  std::vector<SessionNode> nodes;
  size_t shown = 0;
  std::mutex liveLock;  // live and generation
  // The newest render asked for; the renders stop when it changes.
  Operator* live = nullptr;
  uint64_t generation = 0;
  std::atomic<int> busy{0};
  std::chrono::steady_clock::time_point used = std::chrono::steady_clock::now();
};

class Sessions {
 public:
  Sessions(const Options& options, const Plugins& plugins, Pictures& pictures, SavedPresets& presets, WorkDir& work)
      : options_(options), plugins_(plugins), pictures_(pictures), presets_(presets), work_(work) {}
  ~Sessions();

  // The session with this ID, or null; its use counts (against idling out) only with its token.
  std::shared_ptr<Session> Find(const std::string& id, const std::string& token, bool* tokenMatches);
  // A new session, making room by dropping idle ones; null when every slot is rendering.
  std::shared_ptr<Session> New();
  // Puts a fresh operator of the plug-in into the session, which then holds no composition
  // (its lock held by the caller).
  bool SetPlugin(Session& s, size_t index, std::string* error);
  // Checks the composition file every new tab starts with (its pictures must be served); false
  // with `error` naming the node.
  bool SetStartComp(const Comp& comp, const std::vector<std::string>& pluginPath, std::string* error);
  bool HasStartComp() const { return !start_.empty(); }
  // Gives a session the start composition (its lock held by the caller); false with `error`.
  bool StartComp(Session& s, std::string* error);
  // The start composition's first time, range and fast setting, as a flow's load answers them.
  const nlohmann::json& StartTimes() const { return startTimes_; }
  // Edits the session's composition: "start" (from its plug-in and the pictures in `body`),
  // "add", "remove", "move", "link" or "show"; answers as Json does.
  void EditCompReply(Session& s, const std::string& action, const nlohmann::json& body, httplib::Response& res);
  // Answers the composition file of the state in `body`, as vorn render --comp reads it.
  void SaveCompReply(Session& s, const nlohmann::json& body, httplib::Response& res);
  // The session's plug-in and its controls with their values and keys (its lock held by the caller).
  nlohmann::json Json(Session& s);
  // Stops the session's render under way, if any, through the operator's status word.
  void CancelLive(Session& s);

  // Answers the PNG of the state in `body`, a 409 when a newer render was asked for meanwhile.
  void Render(const std::shared_ptr<Session>& s, const nlohmann::json& body, httplib::Response& res);
  // Answers the flow file of the state in `body`.
  void SaveFlowReply(Session& s, const nlohmann::json& body, httplib::Response& res);
  // Takes a flow file's text from the page: the operator and the plug-in from it, its
  // pictures only when they are among the served ones.
  void LoadFlowReply(Session& s, const std::string& text, httplib::Response& res);

  // The plug-in's presets, from its preset file ("source": "plugin") and saved ones ("saved"):
  // {"presets": [{"name", "source"}], "problem": why the file could not be read,
  //  "saving": whether presets can be saved}.
  nlohmann::json PresetsJson(const PluginEntry& p);
  // Gives the session a fresh operator with the preset {"name", "source"} in `body` applied;
  // answers as a plug-in switch does, with the preset's "range" and the built-in
  // "pictures" it is made for (null where it names none).
  void ApplyPresetReply(Session& s, const nlohmann::json& body, httplib::Response& res);
  // Saves {"name", "controls", "range"} as a preset of the session's plug-in; answers the list.
  void SavePresetReply(Session& s, const nlohmann::json& body, httplib::Response& res);
  void RemovePresetReply(Session& s, const std::string& name, httplib::Response& res);

 private:
  struct Setup;
  // A node as its operator's stream: the start composition's, or a render's snapshot.
  struct NodeState {
    std::string name;
    size_t plugin = 0;
    std::vector<uint8_t> stream;
    std::string inputs[kImageInputs];
    std::string output;
  };
  // The session's plug-in, read under its lock.
  static size_t PluginOf(Session& s);
  std::string Prepare(Session& s, const nlohmann::json& body, Setup* setup);
  std::string PrepareComp(Session& s, const nlohmann::json& body, Setup* setup);
  // Applies the page's controls to the shown operator; a request refused half way leaves its
  // values as they were (the session's lock held).
  std::string ApplyToModel(Session& s, const nlohmann::json& controls);
  // The same for a composition's shown node, when `body` names it as the one shown.
  std::string ApplyToShown(Session& s, const nlohmann::json& body);
  void ImageReply(const Image& out, httplib::Response& res);
  nlohmann::json CompJson(Session& s);
  Flow FlowOf(const Setup& setup);
  // The composition of a prepared state: pictures by their files, plug-ins as loaded here.
  std::optional<Comp> CompOf(const Setup& setup, std::string* error);
  void RenderComp(const std::shared_ptr<Session>& s, const Setup& setup, uint64_t generation, httplib::Response& res);
  // The shown node's or the other nodes' operator.
  static Operator* NodeModel(Session& s, size_t i);
  // Makes node i the shown one (the session's lock held).
  static void Show(Session& s, size_t i);
  std::string CompEdit(Session& s, const std::string& action, const nlohmann::json& body);

  const Options& options_;
  const Plugins& plugins_;
  Pictures& pictures_;
  SavedPresets& presets_;
  WorkDir& work_;
  std::mutex lock_;  // sessions_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<NodeState> start_;  // the start composition's nodes, checked
  nlohmann::json startTimes_;     // its "time", "range" and "fast"
};

}  // namespace vorn::serve
