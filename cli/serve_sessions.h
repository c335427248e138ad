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
#include <string>
#include <vector>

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

// One browser tab: its own operator holding the control values, and the render under way.
struct Session {
  std::string id;
  std::string token;  // sent back on every request about the session: only its tab knows it
  std::mutex lock;  // the model operator and plugin index
  size_t plugin = 0;
  vornhost::OperatorPtr model;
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
  // Puts a fresh operator of the plug-in into the session (its lock held by the caller).
  bool SetPlugin(Session& s, size_t index, std::string* error);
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
  // The session's plug-in, read under its lock.
  static size_t PluginOf(Session& s);
  std::string Prepare(Session& s, const nlohmann::json& body, Setup* setup);
  Flow FlowOf(const Setup& setup);

  const Options& options_;
  const Plugins& plugins_;
  Pictures& pictures_;
  SavedPresets& presets_;
  WorkDir& work_;
  std::mutex lock_;  // sessions_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace vorn::serve
