/*
 * Connects the server's URLs to the plug-ins, pictures and sessions. Add sets the limits and the
 * fallback error answers, then registers the routes through Get, Post and Delete, which run
 * Refused before the handler. SessionPost adds two more steps for posts about a session: SessionOf
 * finds it and checks its token, then Body parses the JSON. A helper that turns a request down has
 * already written the answer to res, so its caller just returns.
 */
#include "serve_routes.h"

#include <algorithm>
#include <exception>

namespace vorn::serve {

// The array's size is unknown here, so the page is sent as a C string, up to its first NUL byte.
extern const char kServePage[];

using nlohmann::json;

namespace {

// 8 MiB, or 8388608 bytes. Body enforces it, so it binds just the routes that parse their request
// through Body.
constexpr size_t kMaxJsonBytes = size_t{8} << 20;  // a request other than an upload or a flow
// Routes answer only what this server's own page or a program on this machine sends.
constexpr const char* kJson = "application/json";
constexpr const char* kForm = "multipart/form-data";

// The tab's icon: a frame with a wipe across it.
constexpr const char kFavicon[] = R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#ffcc44"/><stop offset="1" stop-color="#e0562b"/></linearGradient></defs>
<rect x="1" y="1" width="30" height="30" rx="6" fill="#1e1f22"/>
<path d="M5 5h22v22H5z" fill="url(#g)"/>
<path d="M5 27L27 5v22z" fill="#3b8fd9"/>
<circle cx="12" cy="12" r="3.5" fill="#fff"/>
</svg>
)SVG";

}  // namespace

// Takes the ID from the pattern's first capture group, so a route that calls this must capture the
// session there. Null means the answer is already written: 404 for an unknown ID, 403 for a known
// one with the wrong token.
std::shared_ptr<Session> Routes::SessionOf(const httplib::Request& req, httplib::Response& res) {
  bool tokenMatches = false;
  auto s = sessions.Find(req.matches[1], req.get_header_value("X-Vorn-Token"), &tokenMatches);
  if (!s) {
    ErrorReply(res, 404, "no such session (it may have ended); reload the page");
  } else if (!tokenMatches) {
    ErrorReply(res, 403, "the session's token (header X-Vorn-Token) is missing or wrong; reload the page");
    // Dropping the session makes the caller's null test cover a wrong token as well.
    s.reset();
  }
  return s;
}

// Checks the Host, then the Origin, then the body's type, and stops at the first that fails. A
// null type skips the last check, as for GET and DELETE.
bool Routes::Refused(const httplib::Request& req, httplib::Response& res, const char* type) {
  // local_addr is the address this connection came in on, so a server bound to every interface
  // also answers to the one that was actually reached. An absent or empty Host is refused.
  const std::string host = req.get_header_value("Host"), name = HostName(host), bind = HostForm(options.bind);
  if (name.empty() || (name != "localhost" && name != "127.0.0.1" && name != "[::1]" && name != bind &&
                       name != HostForm(req.local_addr))) {
    // Affects the message only: a bind address other than the three usual ones is added to the
    // list of accepted names.
    const bool usual = bind == "localhost" || bind == "127.0.0.1" || bind == "[::1]";
    res.status = 421;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("vorn serve answers to 127.0.0.1, localhost" + (usual ? " and [::1]" : ", [::1] and " + bind) +
                        ", with or without the port, not to the Host \"" + host + "\"\n",
                    "text/plain; charset=utf-8");
    return true;
  }
  const std::string& m = req.method;
  // A request without an Origin passes, since programs other than browsers seldom send one. The
  // comparison uses the whole Host header, port included, so a page from another port of the same
  // machine counts as another site.
  if ((m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH") && req.has_header("Origin") &&
      Lower(req.get_header_value("Origin")) != "http://" + Lower(host)) {
    ErrorReply(res, 403, "changes from another site's page are refused (Origin " + req.get_header_value("Origin") + ")");
    return true;
  }
  if (type && MediaType(req.get_header_value("Content-Type")) != type) {
    const std::string got = MediaType(req.get_header_value("Content-Type"));
    ErrorReply(res, 415, std::string("send the request's body as ") + type + (got.empty() ? "" : ", not " + got));
    return true;
  }
  return false;
}

// An empty body counts as {}, so an action without parameters may post nothing. The result can be
// any JSON value, an array or a number too, so handlers must test is_object() before looking up a
// key.
std::optional<json> Routes::Body(const httplib::Request& req, httplib::Response& res) {
  // Tested before parsing, so an oversized body costs no parse.
  if (req.body.size() > kMaxJsonBytes) {
    ErrorReply(res, 413, "the request is too large");
    return std::nullopt;
  }
  json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (j.is_discarded()) {
    ErrorReply(res, 400, "the request is not JSON");
    return std::nullopt;
  }
  return j;
}

void Routes::Get(const std::string& pattern, httplib::Server::Handler handler) {
  // The handler is captured by value because the lambda stays with the server long after this call
  // has returned.
  http.Get(pattern, [this, handler](const httplib::Request& req, httplib::Response& res) {
    if (!Refused(req, res, nullptr)) handler(req, res);
  });
}

// Only the pointer `type` is kept, so it must outlive the server; string constants such as kJson
// and kForm do.
void Routes::Post(const std::string& pattern, const char* type, httplib::Server::Handler handler) {
  http.Post(pattern, [this, type, handler](const httplib::Request& req, httplib::Response& res) {
    if (!Refused(req, res, type)) handler(req, res);
  });
}

void Routes::Delete(const std::string& pattern, httplib::Server::Handler handler) {
  http.Delete(pattern, [this, handler](const httplib::Request& req, httplib::Response& res) {
    if (!Refused(req, res, nullptr)) handler(req, res);
  });
}

void Routes::SessionPost(const std::string& action, SessionHandler handler) {
  // The action becomes part of a regular expression, and the ID is the first group, where
  // SessionOf looks for it. The token is checked before the body is parsed.
  Post("/api/sessions/([0-9a-f]+)/" + action, kJson, [this, handler](const httplib::Request& req, httplib::Response& res) {
    auto s = SessionOf(req, res);
    if (!s) return;
    auto body = Body(req, res);
    if (!body) return;
    handler(s, *body, res);
  });
}

void Routes::Add() {
  // A thread for each tab's render and a few more for pictures and slow clients; one
  // that trickles its request is cut off (see Connection).
  http.Configure(static_cast<size_t>(std::clamp(2 * options.maxSessions, 16, 128)));
  // The extra 1 MiB leaves room for the form's boundaries and headers around a file of exactly
  // maxUploadBytes. The limit holds for every request, not just uploads.
  http.set_payload_max_length(options.maxUploadBytes + (size_t{1} << 20));
  http.set_error_handler([limit = options.maxUploadBytes](const httplib::Request& req, httplib::Response& res) {
    // The library also calls this for error statuses that a route set itself; a body already there
    // is that route's own message and stays.
    if (!res.body.empty()) return;
    std::string why = "the request failed (HTTP " + std::to_string(res.status) + ")";
    if (res.status == 400) why = "bad request";
    if (res.status == 404) why = "not found";
    if (res.status == 405) why = "method not allowed";
    if (res.status == 413) why = "the request is too large (uploads up to " + std::to_string(limit) + " bytes)";
    // The library keeps url-encoded forms small.
    if (res.status == 413 && MediaType(req.get_header_value("Content-Type")) == "application/x-www-form-urlencoded")
      why = "send a picture as the \"file\" field of a multipart/form-data form";
    if (res.status == 414) why = "the address is too long";
    ErrorReply(res, res.status, why);
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string why = "internal error";
    try {
      // Rethrowing is how the exception's text is reached. Anything not derived from
      // std::exception falls to the empty catch and is answered as plain "internal error".
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      why += std::string(": ") + e.what();
    } catch (...) {
    }
    ErrorReply(res, 500, why);
  });

  Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kServePage, "text/html; charset=utf-8"); });
  Get("/favicon.svg", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(kFavicon, "image/svg+xml");
  });

  Get("/api/plugins", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    // The icon is only a yes or no here; the PNG bytes come from the icon route below.
    for (const PluginEntry& p : plugins.list())
      list.push_back({{"deliverable", p.deliverable}, {"id", p.id}, {"name", p.name}, {"description", p.description},
                      {"image_inputs", p.imageInputs}, {"icon", !p.iconPng.empty()}});
    JsonReply(res, list);
  });

  Get(R"(/api/plugins/([^/]+)/icon)", [this](const httplib::Request& req, httplib::Response& res) {
    const PluginEntry* p = plugins.Find(req.matches[1]);
    if (!p) return ErrorReply(res, 404, "no such plug-in");
    if (p->iconPng.empty()) return ErrorReply(res, 404, p->deliverable + " has no picture resource");
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(p->iconPng, "image/png");
  });

  Get("/api/pictures", [this](const httplib::Request&, httplib::Response& res) {
    JsonReply(res, pictures.List());
  });

  Post("/api/pictures", kForm, [this](const httplib::Request& req, httplib::Response& res) { pictures.Upload(req, res); });

  // A picture by its ID only: nothing in the request is ever used as a file name.
  Get(R"(/api/pictures/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Picture* p = pictures.Find(req.matches[1]);
    if (!p) return ErrorReply(res, 404, "no picture \"" + std::string(req.matches[1]) + "\": only the pictures listed by the server can be read");
    // Lives until the handler returns, so the picture stays held while it is encoded. Factor 1
    // asks for the full size, not a reduction.
    PictureCache::Held held;
    int status = 500;
    std::string png, e;
    auto img = pictures.cache().Get(*p, 1, &held, &e, &status);
    if (!img) return ErrorReply(res, status, e);
    if (!work.EncodePng(*img, &png, &e)) return ErrorReply(res, 500, e);
    res.set_content(png, "image/png");
  });

  // The one session request that needs no token: its reply hands out the token that later ones
  // must carry in X-Vorn-Token.
  Post("/api/sessions", kJson, [this](const httplib::Request& req, httplib::Response& res) {
    auto body = Body(req, res);
    if (!body) return;
    // Stays 0, the first plug-in, when the request names none and the server has no composition to
    // start with.
    size_t index = 0;
    if (body->is_object() && body->contains("plugin")) {
      const json& name = (*body)["plugin"];
      // The name is settled before sessions.New, so a wrong one creates no session.
      if (!name.is_string() || !plugins.Find(name.get<std::string>(), &index)) return ErrorReply(res, 400, "no such plug-in");
    }
    auto s = sessions.New();
    if (!s) return ErrorReply(res, 503, "every session is rendering; try again");
    std::string e;
    std::lock_guard<std::mutex> g(s->lock);
    // A tab starts with the server's composition unless it asks for a plug-in.
    const bool comp = sessions.HasStartComp() && !(body->is_object() && body->contains("plugin"));
    // Only one of the two calls runs: StartComp when comp is true, SetPlugin otherwise. Either
    // failing gives a 500 with its message.
    if (comp ? !sessions.StartComp(*s, &e) : !sessions.SetPlugin(*s, index, &e)) return ErrorReply(res, 500, e);
    json reply = sessions.Json(*s);
    if (comp) reply.update(sessions.StartTimes());
    reply["token"] = s->token;
    JsonReply(res, reply);
  });

  // The lambda keeps the pointer `action` after the loop has ended, which works because it points
  // to a string literal.
  for (const char* action : {"start", "add", "remove", "move", "link", "show"})
    SessionPost(std::string("comp/") + action, [this, action](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
      sessions.EditCompReply(*s, action, body, res);
    });

  SessionPost("comp/save", [this](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
    sessions.SaveCompReply(*s, body, res);
  });

  SessionPost("plugin", [this](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
    size_t index = 0;
    // A body that is no object, or has no "plugin", gives a null value here, which fails
    // is_string() and is answered with 400. That happens before CancelLive, so a bad name leaves
    // the session as it was.
    const json name = body.is_object() ? body.value("plugin", json()) : json();
    if (!name.is_string() || !plugins.Find(name.get<std::string>(), &index)) return ErrorReply(res, 400, "no such plug-in");
    sessions.CancelLive(*s);
    std::string e;
    std::lock_guard<std::mutex> g(s->lock);
    if (!sessions.SetPlugin(*s, index, &e)) return ErrorReply(res, 500, e);
    JsonReply(res, sessions.Json(*s));
  });

  // The pattern must match the whole path, so this does not catch longer addresses under the same
  // session.
  Get(R"(/api/sessions/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto s = SessionOf(req, res);
    if (!s) return;
    std::lock_guard<std::mutex> g(s->lock);
    JsonReply(res, sessions.Json(*s));
  });

  SessionPost("render", [this](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
    ++s->busy;
    sessions.Render(s, body, res);
    --s->busy;
  });

  SessionPost("flow", [this](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
    sessions.SaveFlowReply(*s, body, res);
  });

  Get(R"(/api/plugins/([^/]+)/presets)", [this](const httplib::Request& req, httplib::Response& res) {
    const PluginEntry* p = plugins.Find(req.matches[1]);
    if (!p) return ErrorReply(res, 404, "no such plug-in");
    JsonReply(res, sessions.PresetsJson(*p));
  });

  SessionPost("preset", [this](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
    sessions.ApplyPresetReply(*s, body, res);
  });

  SessionPost("presets", [this](const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
    sessions.SavePresetReply(*s, body, res);
  });

  // The second group is `.+`, not `[^/]+`, so a preset's name may contain a slash: "presets/a/b"
  // removes "a/b".
  Delete(R"(/api/sessions/([0-9a-f]+)/presets/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto s = SessionOf(req, res);
    if (!s) return;
    sessions.RemovePresetReply(*s, req.matches[2], res);
  });

  // Registered without SessionPost because the body is handed on as raw text: Body neither parses
  // it nor applies kMaxJsonBytes, which leaves the server's own payload limit set at the top of
  // Add.
  Post(R"(/api/sessions/([0-9a-f]+)/load)", kJson, [this](const httplib::Request& req, httplib::Response& res) {
    auto s = SessionOf(req, res);
    if (!s) return;
    sessions.LoadFlowReply(*s, req.body, res);
  });
}

}  // namespace vorn::serve
