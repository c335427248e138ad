#include "serve_http.h"
#include "text.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace vorn::serve {

using nlohmann::json;

void JsonReply(httplib::Response& res, const json& j, int status) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

void ErrorReply(httplib::Response& res, int status, const std::string& message) {
  JsonReply(res, json{{"error", message}}, status);
}

std::string HostName(const std::string& host) {
  std::string name = host, port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "";
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
                        !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return "";
  return Lower(name);
}

std::string HostForm(std::string address) {
  address = Lower(address);
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) return address.substr(7);
  return address.find(':') != std::string::npos && address[0] != '[' ? "[" + address + "]" : address;
}

std::string MediaType(const std::string& header) {
  std::string t = Lower(header.substr(0, header.find(';')));
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t;
}

namespace {

// Beyond one wait for the socket (kIoTimeout), a request's line and headers must arrive
// within kHeadTime of the connection being accepted (or of its first byte on a kept-alive
// connection), its body within kTransferTime after that, and the answer be taken within
// kTransferTime. A client trickling bytes is cut off there rather than keeping a thread.
// A head is at most kMaxHeadBytes: the library counts neither the headers nor their bytes.
constexpr auto kHeadTime = std::chrono::seconds(5);
constexpr size_t kMaxHeadBytes = size_t{64} << 10;
constexpr auto kTransferTime = std::chrono::seconds(60);
constexpr time_t kIoTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;
constexpr int kListenBacklog = 256;  // the library listens with 5

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local Clock::time_point tAccepted;

// The library's thread pool, noting when each connection it is given was accepted.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(size_t threads) : pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn), at = Clock::now()] {
      tAccepted = at;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

// A client connection as the library's request parser reads and writes it, with the
// deadlines above on top of the per-wait timeouts. It lives for the whole connection, so
// bytes read ahead are kept for the next request.
class Connection : public httplib::Stream {
 public:
  Connection(socket_t sock, milliseconds readTimeout, milliseconds writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  void StartRequest(Clock::time_point from) {
    deadline_ = from + kHeadTime;
    inHead_ = true;
    headBytes_ = 0;
    answering_ = false;
  }
  void HeadRead() {
    deadline_ = Clock::now() + kTransferTime;
    inHead_ = false;
  }
  bool failed() const { return failed_; }

  // Waits up to `timeout` for the next request's first byte; false when none came or the
  // server stopped.
  bool WaitForRequest(milliseconds timeout, const std::atomic<socket_t>& listener) {
    if (off_ < len_) return true;
    const auto until = Clock::now() + timeout;
    while (listener != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min(left, milliseconds(100)).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool is_readable() const override { return off_ < len_ || Ready(POLLIN, readTimeout_); }
  bool is_writable() const override { return Ready(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    const ssize_t n = Take(ptr, size);
    if (n > 0 && inHead_ && (headBytes_ += static_cast<size_t>(n)) > kMaxHeadBytes) return Fail();
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!answering_) {
      answering_ = true;
      deadline_ = Clock::now() + kTransferTime;
    }
    if (!Ready(POLLOUT, writeTimeout_)) return Fail();
    ssize_t n;
    do n = send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Fail() : n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t Fail() {
    failed_ = true;
    return -1;
  }
  ssize_t Take(char* ptr, size_t size) {
    if (off_ == len_) {
      if (!Ready(POLLIN, readTimeout_)) return Fail();
      // Large reads go straight to the caller; small ones (the parser reads lines a byte at a time) through the buffer.
      const bool direct = size >= sizeof buf_;
      ssize_t n;
      do n = recv(sock_, direct ? ptr : buf_, direct ? size : sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        failed_ = true;
        return n < 0 ? -1 : 0;
      }
      if (direct) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  // Past the deadline only what the socket can do at once still goes through.
  bool Ready(short events, milliseconds timeout) const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    const int ms = static_cast<int>(std::clamp(left, milliseconds(0), timeout).count());
    pollfd p{sock_, events, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
  }
  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(sock_, sa, &len) : getsockname(sock_, sa, &len)) == 0 &&
        getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  socket_t sock_;
  milliseconds readTimeout_, writeTimeout_;
  Clock::time_point deadline_ = Clock::now() + kHeadTime;
  bool inHead_ = true, answering_ = false, failed_ = false;
  size_t headBytes_ = 0;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

thread_local Connection* tConnection = nullptr;

}  // namespace

void HttpServer::Configure(size_t threads) {
  new_task_queue = [threads] { return new ConnectionQueue(threads); };
  set_read_timeout(kIoTimeoutSeconds);
  set_write_timeout(kIoTimeoutSeconds);
  set_keep_alive_timeout(kKeepAliveSeconds);
  set_keep_alive_max_count(kKeepAliveRequests);
  set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    if (Connection* c = tConnection) c->HeadRead();
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void HttpServer::WidenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, kListenBacklog);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  {
    using std::chrono::seconds, std::chrono::microseconds, std::chrono::duration_cast;
    Connection c(sock, duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_)),
                 duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_)));
    tConnection = &c;
    Clock::time_point from = tAccepted == Clock::time_point{} ? Clock::now() : tAccepted;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (left != keep_alive_max_count_) {
        if (!c.WaitForRequest(seconds(keep_alive_timeout_sec_), svr_sock_)) break;
        from = Clock::now();
      }
      c.StartRequest(from);
      bool closed = false;
      ok = process_request(c, left == 1, closed, nullptr);
      if (!ok || closed || c.failed()) break;
    }
    tConnection = nullptr;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace vorn::serve
