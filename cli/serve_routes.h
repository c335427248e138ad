// vorn serve's routes: the page, the plug-ins, the pictures and the sessions' requests, each
// checked first against what another site's page could send.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve.h"
#include "serve_http.h"
#include "serve_media.h"
#include "serve_sessions.h"

namespace vorn::serve {

// The handlers refer to this object: it lives as long as the server.
class Routes {
 public:
  Routes(HttpServer& http, const Options& options, const Plugins& plugins, Pictures& pictures, Sessions& sessions,
         WorkDir& work)
      : http(http), options(options), plugins(plugins), pictures(pictures), sessions(sessions), work(work) {}
  // Sets up the server's limits and handlers and every route.
  void Add();

 private:
  // The session the request names, when it carries the session's token.
  std::shared_ptr<Session> SessionOf(const httplib::Request& req, httplib::Response& res);
  // Answers, and returns true for, a request that another site's page could have sent: one
  // addressed to a name other than this server's (an attacker's domain pointed at this
  // address), or changing state from another origin. A body must come as `type`: pages of
  // other sites may post text/plain and forms unasked, never application/json, and their
  // forms carry an Origin.
  bool Refused(const httplib::Request& req, httplib::Response& res, const char* type);
  static std::optional<nlohmann::json> Body(const httplib::Request& req, httplib::Response& res);
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, const char* type, httplib::Server::Handler handler);
  void Delete(const std::string& pattern, httplib::Server::Handler handler);
  // A JSON post about a session (/api/sessions/ID/ACTION), answered when its token matches.
  using SessionHandler = std::function<void(const std::shared_ptr<Session>&, const nlohmann::json&, httplib::Response&)>;
  void SessionPost(const std::string& action, SessionHandler handler);

  HttpServer& http;
  const Options& options;
  const Plugins& plugins;
  Pictures& pictures;
  Sessions& sessions;
  WorkDir& work;
};

}  // namespace vorn::serve
