/*
 * Builds the preview server from its options, binds it to an address and runs it until a signal
 * stops it. Create loads what requests will need, in dependency order, and hands back a server
 * that is not listening yet. Bind must succeed before Listen, which blocks until Stop. RunServe
 * drives that sequence for the command line and shares the running server with its signal handler
 * through gServer.
 */
#include "serve.h"

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <cstdlib>
#include <iostream>

#include "comp.h"
#include "serve_http.h"
#include "serve_media.h"
#include "serve_presets.h"
#include "serve_routes.h"
#include "serve_sessions.h"
#include "vorn_host.h"

namespace fs = std::filesystem;

namespace vorn::serve {

// Members are built top to bottom and destroyed in reverse, so each one must stay below those
// passed to its constructor.
struct Server::Impl {
  explicit Impl(const Options& o) : options(o) {}

  Options options;
  WorkDir work;  // removed last
  // Plug-ins before sessions: sessions hold operators made from them and must go first.
  Plugins plugins;
  Pictures pictures{options, work};
  SavedPresets presets{options.presetsFile};
  Sessions sessions{options, plugins, pictures, presets, work};
  HttpServer http;
  Routes routes{http, options, plugins, pictures, sessions, work};
};

Server::Server(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::Create(const Options& options, std::string* error) {
  std::unique_ptr<Server> server(new Server(options));
  Impl& m = *server->impl_;
  if (m.options.previewSize < 16) m.options.previewSize = 16;
  if (m.options.maxSessions < 1) m.options.maxSessions = 1;
  std::optional<Comp> comp;
  if (!m.options.comp.empty()) {
    // Parsed before anything is loaded, because its pictures have to be in options.inputs by the
    // time Pictures::Load walks that list.
    comp = LoadComp(m.options.comp, error);
    if (!comp) return nullptr;
    // The composition's pictures are served, each once.
    std::set<std::string> served;
    // Paths are compared in absolute, normal form, so a/../b.png and b.png count as one picture.
    for (const std::string& in : m.options.inputs) served.insert(fs::absolute(in).lexically_normal().string());
    for (const CompNode& n : comp->nodes)
      for (const std::string& in : n.inputs)
        if (!in.empty() && !IsLink(in) && served.insert(fs::absolute(in).lexically_normal().string()).second)
          m.options.inputs.push_back(in);
  }
  // The work folder comes first because the plug-ins load with it and the sample pictures are
  // written into it. The first step that fails ends the chain.
  if (!m.work.Open(options.uploadDir, error) || !m.plugins.Load(options.pluginPath, m.work, error) ||
      !m.pictures.Load(error))
    return nullptr;
  if (comp && !m.sessions.SetStartComp(*comp, options.pluginPath, error)) {
    *error = m.options.comp + ": " + *error;
    return nullptr;
  }
  PVidMode->frameRate = kServeFps;
  m.routes.Add();
  return server;
}

bool Server::Bind(std::string* error) {
  Impl& m = *impl_;
  if (m.options.port < 0 || m.options.port > 65535) {
    *error = "--port must be 0 to 65535";
    return false;
  }
  const int asked = m.options.port;
  // Address reuse for a quick restart, but no port sharing: a second server on a port in use
  // must fail, not take half of the first one's connections.
  m.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  bool ok;
  if (asked == 0) {
    const int got = m.http.bind_to_any_port(m.options.bind);
    ok = got > 0;
    // Port 0 is replaced by the port the system picked, so port() and the printed address show the
    // real one.
    if (ok) m.options.port = got;
  } else {
    ok = m.http.bind_to_port(m.options.bind, asked);
  }
  if (ok) m.http.WidenBacklog();
  if (!ok)
    *error = "cannot listen on " + m.options.bind + (asked ? " port " + std::to_string(asked) : std::string(" (no free port)"));
  return ok;
}

int Server::port() const { return impl_->options.port; }
void Server::Listen() { impl_->http.listen_after_bind(); }
void Server::Stop() { impl_->http.stop(); }
size_t Server::DecodedBytes() const { return impl_->pictures.cache().live(); }

namespace {
std::atomic<Server*> gServer{nullptr};

// In the user's state folder: $XDG_STATE_HOME/vorn, or ~/.local/state/vorn.
std::string DefaultPresetsFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string dir;
  // Only an absolute XDG_STATE_HOME counts: if it is "state", the folder under HOME is used
  // instead. With neither usable the name stays empty and no presets are kept.
  if (state && state[0] == '/') dir = state;
  else if (home && home[0]) dir = std::string(home) + "/.local/state";
  else return "";
  return dir + "/vorn/serve-presets.json";
}

void OnStop(int) {
  if (Server* s = gServer.load()) s->Stop();
}
}  // namespace

int RunServe(Options options) {
  if (options.presetsFile.empty()) options.presetsFile = DefaultPresetsFile();
  std::string e;
  auto server = Server::Create(options, &e);
  if (!server || !server->Bind(&e)) {
    std::cerr << "vorn: error: " << e << "\n";
    return 2;
  }
  if (options.bind != "127.0.0.1" && options.bind != "localhost" && options.bind != "::1")
    std::cerr << "vorn: warning: listening on " << options.bind << ": anyone who can reach it may render and upload\n";
  const bool v6 = options.bind.find(':') != std::string::npos;
  std::cout << "vorn serve: open http://" << (v6 ? "[" + options.bind + "]" : options.bind) << ":" << server->port()
            << "/ in a browser (Ctrl-C stops)" << std::endl;
  // Stored before the handlers are installed, so the first signal they catch finds the server. It
  // is cleared again before the server is destroyed, after which OnStop does nothing.
  gServer.store(server.get());
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  server->Listen();
  gServer.store(nullptr);
  return 0;
}

}  // namespace vorn::serve
