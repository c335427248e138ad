// vorn serve's HTTP plumbing: the library's server with deadlines against slow clients, JSON
// answers, and the header forms the request checks compare.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "text.h"

namespace vorn::serve {

// The library's server with its keep-alive loop run on a connection of our own: the same
// requests and answers, cut off at the deadlines that Configure sets out.
class HttpServer : public httplib::Server {
 public:
  // Timeouts, a pool of `threads` and the deadlines of each request's head, body and answer.
  void Configure(size_t threads);
  // The library's backlog is fixed at 5; listening again on the bound socket widens it.
  void WidenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

void JsonReply(httplib::Response& res, const nlohmann::json& j, int status = 200);
void ErrorReply(httplib::Response& res, int status, const std::string& message);

// A Host header's name, lower case, without its port; "" when the header is malformed.
std::string HostName(const std::string& host);
// An address as a Host header names it: IPv6 in brackets, an IPv4 address mapped into IPv6 as itself.
std::string HostForm(std::string address);
// The media type of a Content-Type header, lower case, without its parameters.
std::string MediaType(const std::string& header);

}  // namespace vorn::serve
