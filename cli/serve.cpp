#include "serve.h"

#include <fcntl.h>

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "catalogue.h"
#include "flow.h"
#include "host_controls.h"
#include "image_io.h"
#include "sample.h"
#include "vorn_host.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::serve {

extern const char kServePage[];

namespace {

constexpr size_t kMaxKeysPerControl = 10000;
constexpr size_t kMaxJsonBytes = size_t{8} << 20;  // a request other than an upload or a flow
constexpr auto kSessionIdle = std::chrono::hours(2);

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

void JsonReply(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

void ErrorReply(httplib::Response& res, int status, const std::string& message) {
  JsonReply(res, json{{"error", message}}, status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A Host header's name, lower case, without its port; "" when the header is malformed.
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

// An address as a Host header names it: IPv6 in brackets, an IPv4 address mapped into IPv6 as itself.
std::string HostForm(std::string address) {
  address = Lower(address);
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) return address.substr(7);
  return address.find(':') != std::string::npos && address[0] != '[' ? "[" + address + "]" : address;
}

// The media type of a Content-Type header, lower case, without its parameters.
std::string MediaType(const std::string& header) {
  std::string t = Lower(header.substr(0, header.find(';')));
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t;
}

// ---------------------------------------------------------------------------------------
// Connections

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

// The library's server with its keep-alive loop run on a Connection: the same requests and
// answers, cut off at the deadlines.
class HttpServer : public httplib::Server {
 public:
  // The connection this thread serves, if any.
  static Connection* Current() { return tConnection; }
  // The library's backlog is fixed at 5; listening again on the bound socket widens it.
  void WidenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, kListenBacklog);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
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
};

// A picture the page may render: given on the command line, built in, or uploaded. The file
// at `path` is what a saved flow names, so that vorn render reads the same pixels; its
// pixels are decoded from there when needed (see PictureCache).
struct Picture {
  std::string id, name, path;
  int width = 0, height = 0;
  std::mutex decodeLock;  // one decode of the picture at a time
};

size_t ImageBytes(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }

// The picture averaged over factor x factor blocks (the edge blocks over what is there).
std::unique_ptr<Image> Reduce(const Image& image, int factor) {
  const int w = (image.width + factor - 1) / factor, h = (image.height + factor - 1) / factor;
  auto out = std::make_unique<Image>(w, h);
  if (!out->Valid()) return nullptr;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint64_t sum[4] = {0, 0, 0, 0}, n = 0;
      for (int yy = y * factor; yy < std::min(image.height, (y + 1) * factor); ++yy)
        for (int xx = x * factor; xx < std::min(image.width, (x + 1) * factor); ++xx, ++n) {
          const uint32_t p = image.Row(yy)[xx];
          for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
        }
      uint32_t word = 0;
      for (int c = 0; c < 4; ++c) word |= static_cast<uint32_t>((sum[c] + n / 2) / n) << (8 * c);
      out->Row(y)[x] = word;
    }
  return out;
}

// Decoded pictures and their reductions, kept while they fit in the budget and dropped least
// recently used first; a dropped one is decoded again from its file when next used. Pictures
// in use count against the budget too: a request that needs more than is left while others
// hold pictures is refused, but a request alone always goes ahead.
class PictureCache {
 public:
  // What one request holds until it is done.
  struct Held {
    std::vector<std::shared_ptr<Image>> images;
    size_t bytes = 0;
  };

  explicit PictureCache(size_t budget) : budget_(budget) {}
  ~PictureCache() {
    entries_.clear();  // before live_ goes
  }

  // The picture (factor 1) or its reduction, held for the request; null with `error` and the
  // HTTP status to answer set.
  std::shared_ptr<Image> Get(Picture& p, int factor, Held* held, std::string* error, int* status) {
    const Key key{p.id, std::max(1, factor)};
    if (auto hit = Find(key)) return Hold(held, hit);
    std::shared_ptr<Image> full;
    if (key.second > 1 && !(full = Get(p, 1, held, error, status))) return nullptr;
    std::lock_guard<std::mutex> once(p.decodeLock);
    if (auto hit = Find(key)) return Hold(held, hit);
    const int f = key.second;
    const size_t bytes = ImageBytes((p.width + f - 1) / f, (p.height + f - 1) / f);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!Reserve(bytes, held->bytes)) {
        *status = 503;
        *error = "the pictures other renders are using fill this server's " + std::to_string(budget_) +
                 " bytes for decoded pictures; try again when they are done";
        return nullptr;
      }
    }
    std::unique_ptr<Image> img;
    std::string e;
    if (full) {
      img = Reduce(*full, f);
    } else if ((img = vornio::ReadImage(p.path, &e)) && (img->width != p.width || img->height != p.height)) {
      img.reset();
    }
    if (!img || !img->Valid()) {
      live_ -= bytes;
      *status = 500;
      *error = p.name + ": cannot read the picture" + (full ? " (not enough memory)" : "");
      return nullptr;
    }
    auto shared = Track(std::move(img), bytes);
    Insert(key, shared);
    return Hold(held, shared);
  }

  // Keeps a picture decoded elsewhere as the most recently used, whatever the budget says.
  void Put(const Picture& p, std::unique_ptr<Image> img) {
    const size_t bytes = ImageBytes(img->width, img->height);
    {
      std::lock_guard<std::mutex> g(lock_);
      Reserve(bytes, std::numeric_limits<size_t>::max());
    }
    Insert({p.id, 1}, Track(std::move(img), bytes));
  }

  size_t live() const { return live_; }

 private:
  using Key = std::pair<std::string, int>;  // picture ID, reduction factor

  std::shared_ptr<Image> Find(const Key& key) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }

  void Insert(const Key& key, std::shared_ptr<Image> img) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(key);
    if (it != entries_.end()) order_.erase(it->second.second), entries_.erase(it);
    order_.push_front(key);
    entries_[key] = {std::move(img), order_.begin()};
  }

  // Counts the bytes for as long as the image lives, in the cache or in a request.
  std::shared_ptr<Image> Track(std::unique_ptr<Image> img, size_t bytes) {
    return std::shared_ptr<Image>(img.release(), [this, bytes](Image* i) {
      delete i;
      live_ -= bytes;
    });
  }

  static std::shared_ptr<Image> Hold(Held* held, std::shared_ptr<Image> img) {
    if (std::find(held->images.begin(), held->images.end(), img) == held->images.end()) {
      held->bytes += ImageBytes(img->width, img->height);
      held->images.push_back(img);
    }
    return img;
  }

  // Makes room for `bytes` more (lock_ held), dropping pictures no request holds, least
  // recently used first. The asking request holds `mine` already; false when others hold
  // too much.
  bool Reserve(size_t bytes, size_t mine) {
    for (auto it = order_.end(); live_ + bytes > budget_ && it != order_.begin();) {
      auto entry = entries_.find(*--it);
      // Only the cache can hand out another reference, and it is locked: one owner means unused.
      if (entry->second.first.use_count() > 1) continue;
      entries_.erase(entry);
      it = order_.erase(it);
    }
    if (live_ + bytes > budget_ && live_ > mine) return false;
    live_ += bytes;
    return true;
  }

  const size_t budget_;
  std::atomic<size_t> live_{0};  // bytes of every image made here that still exists
  std::mutex lock_;              // order_ and entries_
  std::list<Key> order_;         // most recently used first
  std::map<Key, std::pair<std::shared_ptr<Image>, std::list<Key>::iterator>> entries_;
};

struct PluginEntry {
  std::unique_ptr<vornhost::Plugin> plugin;
  std::string deliverable, id, name, description;
  std::vector<std::string> imageInputs;
  bool hasInput2 = false, hasInput3 = false;
  std::string iconPng;  // empty when the library has no usable picture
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

// A value from the page as the text vorn render's --set takes: a string as it is, a number,
// or a list of numbers joined by commas.
std::optional<std::string> ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return FormatNumber(v.get<double>());
  if (v.is_array() && !v.empty()) {
    std::string s;
    for (const json& x : v) {
      if (!x.is_number()) return std::nullopt;
      s += (s.empty() ? "" : ",") + FormatNumber(x.get<double>());
    }
    return s;
  }
  return std::nullopt;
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
      auto text = ValueText(value);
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
      auto text = ValueText(k[1]);
      if (!text) return "\"" + c->label + "\": a keyframe's value must be a number, a list of numbers or text";
      auto v = ParseValue(*c, *text, &e);
      if (!v) return e;
      SetKey(*c, t, *v);
    }
  }
  return "";
}

// The operator's time range for a still at time t, as vorn render --time sets it.
TimeRange StillRange(double t) {
  const long long last = static_cast<long long>(std::max(0.0, t));
  return TimeRange{0, static_cast<double>(std::max(0LL, last)), 1};
}

}  // namespace

struct Server::Impl {
  Options options;
  std::string workDir;
  bool ownWorkDir = false;
  std::atomic<uint64_t> counter{0};

  // Plug-ins first: sessions hold operators made from them and must go before them.
  std::vector<PluginEntry> plugins;

  std::mutex picturesLock;
  std::deque<std::unique_ptr<Picture>> pictures;
  int uploads = 0;
  size_t uploadedBytes = 0;
  std::unique_ptr<PictureCache> cache;

  std::mutex sessionsLock;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  HttpServer http;

  ~Impl() {
    sessions.clear();
    if (ownWorkDir) {
      std::error_code ec;
      fs::remove_all(workDir, ec);
    }
  }

  std::string TempPath(const std::string& stem, const std::string& ext) {
    return (fs::path(workDir) / (stem + "-" + std::to_string(++counter) + ext)).string();
  }

  // PNG bytes through the same writer as vorn render, so the files are identical.
  bool EncodePng(const Image& img, std::string* png, std::string* error) {
    const std::string path = TempPath(".encode", ".png");
    if (!vornio::WriteImage(path, img, error)) return false;
    *png = ReadFile(path);
    std::error_code ec;
    fs::remove(path, ec);
    return true;
  }

  const PluginEntry* FindPlugin(const std::string& name, size_t* index = nullptr) {
    for (size_t i = 0; i < plugins.size(); ++i)
      if (plugins[i].deliverable == name) {
        if (index) *index = i;
        return &plugins[i];
      }
    return nullptr;
  }

  Picture* FindPicture(const std::string& id) {
    std::lock_guard<std::mutex> g(picturesLock);
    for (auto& p : pictures)
      if (p->id == id) return p.get();
    return nullptr;
  }

  Picture* FindPictureByPath(const std::string& path) {
    if (path.empty()) return nullptr;
    const std::string want = fs::absolute(path).lexically_normal().string();
    std::lock_guard<std::mutex> g(picturesLock);
    for (auto& p : pictures)
      if (p->path == want) return p.get();
    return nullptr;
  }

  static std::unique_ptr<Picture> MakePicture(const std::string& id, const std::string& name, const std::string& path,
                                              int width, int height) {
    auto p = std::make_unique<Picture>();
    p->id = id;
    p->name = name;
    p->path = fs::absolute(path).lexically_normal().string();
    p->width = width;
    p->height = height;
    return p;
  }

  Picture* AddPicture(std::unique_ptr<Picture> p) {
    Picture* raw = p.get();
    std::lock_guard<std::mutex> g(picturesLock);
    pictures.push_back(std::move(p));
    return raw;
  }

  // A picture decoded at start, kept in the cache until the budget needs its room.
  void AddDecoded(const std::string& id, const std::string& name, const std::string& path, std::unique_ptr<Image> img) {
    Picture* p = AddPicture(MakePicture(id, name, path, img->width, img->height));
    cache->Put(*p, std::move(img));
  }

  json PictureJson(const Picture& p) { return {{"id", p.id}, {"name", p.name}, {"width", p.width}, {"height", p.height}}; }

  bool LoadPlugins(std::string* error) {
    for (const std::string& file : FindPluginFiles(options.pluginPath)) {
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
      entry.iconPng = IconPng(*p);
      entry.plugin = std::move(p);
      plugins.push_back(std::move(entry));
    }
    if (plugins.empty()) {
      *error = "no plug-ins found on the plug-in path";
      return false;
    }
    return true;
  }

  std::string IconPng(const vornhost::Plugin& p) {
    std::vector<vornhost::Bitmap> bitmaps;
    std::string e, png;
    if (!vornhost::ReadBitmaps(p.path(), &bitmaps, &e)) return "";
    for (const vornhost::Bitmap& b : bitmaps) {
      if (b.id != p.registry()->Picture()) continue;
      if (b.bitsPerPixel != 24 || b.width <= 0 || b.height <= 0 || b.width > 1024 || b.height > 1024 ||
          b.data.size() < static_cast<size_t>(b.width) * b.height * 3)
        return "";
      Image img(b.width, b.height);
      for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
          const uint8_t* px = &b.data[(static_cast<size_t>(b.height - 1 - y) * b.width + x) * 3];  // bottom-up BGR
          img.Row(y)[x] = 0xFF000000u | (uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0];
        }
      return EncodePng(img, &png, &e) ? png : "";
    }
    return "";
  }

  bool LoadPictures(std::string* error) {
    int n = 0;
    for (const std::string& path : options.inputs) {
      auto img = vornio::ReadImage(path, error);
      if (!img) return false;
      AddDecoded("in" + std::to_string(++n), fs::path(path).filename().string(), path, std::move(img));
    }
    // Built-in pictures, written out so that a saved flow can name them.
    for (int variant = 0; variant < 2; ++variant) {
      auto img = MakeSamplePicture(kSampleWidth, kSampleHeight, variant);
      const std::string name = variant == 0 ? "sample.png" : "sample2.png";
      const std::string path = (fs::path(workDir) / name).string();
      if (!vornio::WriteImage(path, *img, error)) return false;
      AddDecoded(variant == 0 ? "sample" : "sample2", name, path, std::move(img));
    }
    return true;
  }

  // ---------------------------------------------------------------------------------------
  // Sessions

  // The session with this ID, or null; its use counts (against idling out) only with its token.
  std::shared_ptr<Session> FindSession(const std::string& id, const std::string& token, bool* tokenMatches) {
    std::lock_guard<std::mutex> g(sessionsLock);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    *tokenMatches = SameSecret(token, it->second->token);
    if (*tokenMatches) it->second->used = std::chrono::steady_clock::now();
    return it->second;
  }

  // A new session, making room by dropping idle ones; null when every slot is rendering.
  std::shared_ptr<Session> NewSession() {
    const std::string id = RandomHex(16), token = RandomHex(16);
    std::lock_guard<std::mutex> g(sessionsLock);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sessions.begin(); it != sessions.end();)
      it = (now - it->second->used > kSessionIdle && it->second->busy == 0) ? sessions.erase(it) : std::next(it);
    while (static_cast<int>(sessions.size()) >= options.maxSessions) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->second->busy == 0 && (oldest == sessions.end() || it->second->used < oldest->second->used)) oldest = it;
      if (oldest == sessions.end()) return nullptr;
      sessions.erase(oldest);
    }
    auto s = std::make_shared<Session>();
    s->id = id;
    s->token = token;
    sessions[s->id] = s;
    return s;
  }

  // Puts a fresh operator of the plug-in into the session (its lock held by the caller).
  bool SetPlugin(Session& s, size_t index, std::string* error) {
    auto op = vornhost::CreateOperator(plugins[index].plugin->registry(), error);
    if (!op) return false;
    s.model = std::move(op);
    s.plugin = index;
    return true;
  }

  json SessionJson(Session& s) {
    const PluginEntry& p = plugins[s.plugin];
    return {{"session", s.id}, {"plugin", p.deliverable}, {"image_inputs", p.imageInputs},
            {"input2", p.hasInput2}, {"input3", p.hasInput3}, {"controls", ControlsJson(s.model.get())}};
  }

  // Stops the session's render under way, if any, through the operator's status word.
  void CancelLive(Session& s) {
    std::lock_guard<std::mutex> g(s.liveLock);
    if (s.live) s.live->SetStatus(1);
  }

  // ---------------------------------------------------------------------------------------
  // Render requests

  struct Setup {
    size_t plugin = 0;
    std::vector<uint8_t> stream;
    Picture* pictures[3] = {nullptr, nullptr, nullptr};
    double time = 0;
    bool fast = false, preview = false;
  };

  // Applies the request's state to the session's operator and reads everything a render or
  // a flow needs. Returns an error message or "".
  std::string Prepare(Session& s, const json& body, Setup* setup) {
    if (!body.is_object()) return "the request must be a JSON object";
    const json time = body.value("time", json(0));
    if (!time.is_number() || !UsableTime(time.get<double>()))
      return "\"time\" must be a number of frames between -1e9 and 1e9";
    setup->time = time.get<double>();
    const json fast = body.value("fast", json(false)), preview = body.value("preview", json(false));
    if (!fast.is_boolean() || !preview.is_boolean()) return "\"fast\" and \"preview\" must be true or false";
    setup->fast = fast.get<bool>();
    setup->preview = preview.get<bool>();

    std::lock_guard<std::mutex> g(s.lock);
    if (body.contains("plugin")) {
      if (!body["plugin"].is_string() || plugins[s.plugin].deliverable != body["plugin"].get<std::string>())
        return "the session's plug-in is " + plugins[s.plugin].deliverable + "; switch it first";
    }
    const PluginEntry& p = plugins[s.plugin];
    setup->plugin = s.plugin;

    const json pics = body.value("pictures", json::object());
    if (!pics.is_object()) return "\"pictures\" must be an object of input: picture ID";
    const char* names[3] = {"main", "input2", "input3"};
    const bool present[3] = {true, p.hasInput2, p.hasInput3};
    for (int i = 0; i < 3; ++i) {
      const json id = pics.value(names[i], json());
      if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) continue;
      if (!id.is_string()) return std::string("picture \"") + names[i] + "\" must be a picture ID";
      Picture* pic = FindPicture(id.get<std::string>());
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

  void Render(const std::shared_ptr<Session>& s, const json& body, httplib::Response& res) {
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
      factor = std::max(1, (side + options.previewSize - 1) / options.previewSize);
    }
    PictureCache::Held held;  // until the render is done
    for (int i = 0; i < 3; ++i) {
      if (!setup.pictures[i]) continue;
      std::string ce;
      int status = 500;
      auto img = cache->Get(*setup.pictures[i], factor, &held, &ce, &status);
      if (!img) return ErrorReply(res, status, ce);
      images[i] = img.get();
    }

    std::string le;
    auto op = vornhost::LoadOperator(plugins[setup.plugin].plugin->registry(), setup.stream, &le);
    if (!op) return ErrorReply(res, 500, "cannot create the operator: " + le);
    {
      std::lock_guard<std::mutex> g(s->liveLock);
      if (s->generation != mine) return JsonReply(res, {{"error", "a newer render was asked for"}, {"cancelled", true}}, 409);
      s->live = op.get();
    }
    *op->timeRange = StillRange(setup.time);
    RenderMessage msg{op->timeRange->start, op->timeRange->end};
    op->OnStartRender(&msg);
    if (options.beforeRender) options.beforeRender(op.get());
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
    if (!EncodePng(*out, &png, &we)) return ErrorReply(res, 500, we);
    res.set_header("X-Vorn-Size", std::to_string(out->width) + "x" + std::to_string(out->height));
    res.set_content(png, "image/png");
  }

  Flow FlowOf(const Setup& setup) {
    const PluginEntry& p = plugins[setup.plugin];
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
    f.range = StillRange(setup.time);
    f.stream = setup.stream;
    return f;
  }

  void SaveFlowReply(Session& s, const json& body, httplib::Response& res) {
    Setup setup;
    std::string e = Prepare(s, body, &setup);
    if (!e.empty()) return ErrorReply(res, 400, e);
    const std::string path = TempPath(".flow", ".flow");
    if (!SaveFlow(path, FlowOf(setup), &e)) return ErrorReply(res, 500, e);
    const std::string text = ReadFile(path);
    std::error_code ec;
    fs::remove(path, ec);
    res.set_header("Content-Disposition", "attachment; filename=\"" + plugins[setup.plugin].deliverable + ".flow\"");
    res.set_content(text, "application/json");
  }

  // A flow file's text from the page: the operator and the plug-in from it, its pictures
  // only when they are among the served ones.
  void LoadFlowReply(Session& s, const std::string& text, httplib::Response& res) {
    const std::string path = TempPath(".upload", ".flow");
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
    if (!FindPlugin(flow->deliverable, &index)) {
      bool found = false;
      for (size_t i = 0; i < plugins.size() && !flow->pluginId.empty(); ++i)
        if (plugins[i].id == flow->pluginId) index = i, found = true;
      if (!found) return ErrorReply(res, 400, "the flow's plug-in " + flow->deliverable + " is not on the plug-in path");
    }
    const PluginEntry& p = plugins[index];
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
      reply = SessionJson(s);
    }
    json pics = json::object(), warnings = json::array();
    const std::string* paths[3] = {&flow->input, &flow->input2, &flow->input3};
    const char* names[3] = {"main", "input2", "input3"};
    for (int i = 0; i < 3; ++i) {
      if (paths[i]->empty()) {
        pics[names[i]] = nullptr;
        continue;
      }
      Picture* pic = FindPictureByPath(*paths[i]);
      pics[names[i]] = pic ? json(pic->id) : json(nullptr);
      if (!pic) warnings.push_back(std::string("the flow's ") + names[i] + " picture is not one this server was given; choose one");
    }
    reply["pictures"] = pics;
    reply["time"] = flow->times.empty() ? 0.0 : flow->times[0];
    reply["fast"] = flow->fast;
    reply["warnings"] = warnings;
    JsonReply(res, reply);
  }

  // A picture from the page's form (field "file"), kept as a file in the work folder; its
  // pixels are decoded once to check it, and later only as renders need them.
  void Upload(const httplib::Request& req, httplib::Response& res) {
    const auto part = req.files.find("file");
    if (part == req.files.end()) return ErrorReply(res, 400, "the form has no \"file\" field");
    const std::string& bytes = part->second.content;
    if (bytes.empty()) return ErrorReply(res, 400, "the upload is empty");
    if (bytes.size() > options.maxUploadBytes)
      return ErrorReply(res, 413, "the upload is larger than " + std::to_string(options.maxUploadBytes) + " bytes");
    {
      std::lock_guard<std::mutex> g(picturesLock);
      if (uploads >= options.maxPictures) return ErrorReply(res, 413, "no more uploads are accepted in this run");
      if (bytes.size() > options.maxUploadTotalBytes - std::min(uploadedBytes, options.maxUploadTotalBytes))
        return ErrorReply(res, 413, "the upload would pass this server's limit of " + std::to_string(options.maxUploadTotalBytes) +
                                        " bytes for all uploads together (" + std::to_string(uploadedBytes) + " used)");
      ++uploads;
      uploadedBytes += bytes.size();
    }
    // The file name only names the picture in the page and picks a reader by its extension.
    std::string name = fs::path(part->second.filename).filename().string();
    if (name.empty() || name.size() > 200) name = "upload";
    std::string ext = Lower(fs::path(name).extension().string());
    static const std::set<std::string> known = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".tga",
                                                ".dpx", ".bmp", ".gif", ".webp", ".hdr", ".psd", ".sgi"};
    if (!known.count(ext)) ext = ".png";
    // A name no file has yet: an uploads folder kept from an earlier run holds files that its
    // saved flows name, and they are never written over.
    std::string id, path;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100000; ++tries) {
      id = "up" + std::to_string(++counter);
      path = (fs::path(workDir) / (id + ext)).string();
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      std::lock_guard<std::mutex> g(picturesLock);
      uploadedBytes -= bytes.size();
      return ErrorReply(res, 500, "cannot keep the upload in " + workDir);
    }
    auto refuse = [&](int status, const std::string& why) {
      std::error_code ec;
      fs::remove(path, ec);
      {
        std::lock_guard<std::mutex> g(picturesLock);
        uploadedBytes -= bytes.size();
      }
      ErrorReply(res, status, why);
    };
    {
      bool written = true;
      for (size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
      }
      written = ::close(fd) == 0 && written;
      if (!written) return refuse(500, "cannot keep the upload");
    }
    int width = 0, height = 0;
    {
      // The size from the header, before any pixels are decoded.
      OIIO::ImageSpec config;
      config.attribute("oiio:UnassociatedAlpha", 1);
      auto in = OIIO::ImageInput::open(path, &config);
      if (!in) {
        (void)OIIO::geterror();
        return refuse(400, name + ": not a picture this server can read");
      }
      const OIIO::ImageSpec& format = in->spec();
      if (format.width <= 0 || format.height <= 0 || format.nchannels < 1) return refuse(400, name + ": the picture has no pixels");
      // Channels past four are decoded too, so they count against the limit.
      const long long pixels = static_cast<long long>(format.width) * format.height;
      if (pixels > options.maxUploadPixels || pixels * std::max(4, format.nchannels) > options.maxUploadPixels * 4 ||
          format.depth > 1)
        return refuse(413, name + ": the picture is too large (" + std::to_string(format.width) + "x" +
                               std::to_string(format.height) + "; at most " + std::to_string(options.maxUploadPixels) +
                               " pixels)");
      width = format.width;
      height = format.height;
      in->close();
    }
    auto pic = MakePicture(id, name, path, width, height);
    PictureCache::Held held;
    std::string e;
    int status = 500;
    if (!cache->Get(*pic, 1, &held, &e, &status)) {
      if (status == 500) return refuse(400, name + ": cannot read the picture");
      return refuse(status, e);
    }
    JsonReply(res, PictureJson(*AddPicture(std::move(pic))));
  }

  // ---------------------------------------------------------------------------------------
  // Routes

  // The session the request names, when it carries the session's token.
  std::shared_ptr<Session> SessionOf(const httplib::Request& req, httplib::Response& res) {
    bool tokenMatches = false;
    auto s = FindSession(req.matches[1], req.get_header_value("X-Vorn-Token"), &tokenMatches);
    if (!s) {
      ErrorReply(res, 404, "no such session (it may have ended); reload the page");
    } else if (!tokenMatches) {
      ErrorReply(res, 403, "the session's token (header X-Vorn-Token) is missing or wrong; reload the page");
      s.reset();
    }
    return s;
  }

  // Answers, and returns true for, a request that another site's page could have sent: one
  // addressed to a name other than this server's (an attacker's domain pointed at this
  // address), or changing state from another origin. A body must come as `type`: pages of
  // other sites may post text/plain and forms unasked, never application/json, and their
  // forms carry an Origin.
  bool Refused(const httplib::Request& req, httplib::Response& res, const char* type) {
    const std::string host = req.get_header_value("Host"), name = HostName(host), bind = HostForm(options.bind);
    if (name.empty() || (name != "localhost" && name != "127.0.0.1" && name != "[::1]" && name != bind &&
                         name != HostForm(req.local_addr))) {
      const bool usual = bind == "localhost" || bind == "127.0.0.1" || bind == "[::1]";
      res.status = 421;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("vorn serve answers to 127.0.0.1, localhost" + (usual ? " and [::1]" : ", [::1] and " + bind) +
                          ", with or without the port, not to the Host \"" + host + "\"\n",
                      "text/plain; charset=utf-8");
      return true;
    }
    const std::string& m = req.method;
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

  static std::optional<json> Body(const httplib::Request& req, httplib::Response& res) {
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

  // Routes answer only what this server's own page or a program on this machine sends.
  static constexpr const char* kJson = "application/json";
  static constexpr const char* kForm = "multipart/form-data";
  void Get(const std::string& pattern, httplib::Server::Handler handler) {
    http.Get(pattern, [this, handler](const httplib::Request& req, httplib::Response& res) {
      if (!Refused(req, res, nullptr)) handler(req, res);
    });
  }
  void Post(const std::string& pattern, const char* type, httplib::Server::Handler handler) {
    http.Post(pattern, [this, type, handler](const httplib::Request& req, httplib::Response& res) {
      if (!Refused(req, res, type)) handler(req, res);
    });
  }

  void Routes() {
    // A thread for each tab's render and a few more for pictures and slow clients; one
    // that trickles its request is cut off (see Connection).
    const size_t threads = static_cast<size_t>(std::clamp(2 * options.maxSessions, 16, 128));
    http.new_task_queue = [threads] { return new ConnectionQueue(threads); };
    http.set_read_timeout(kIoTimeoutSeconds);
    http.set_write_timeout(kIoTimeoutSeconds);
    http.set_keep_alive_timeout(kKeepAliveSeconds);
    http.set_keep_alive_max_count(kKeepAliveRequests);
    http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      if (Connection* c = HttpServer::Current()) c->HeadRead();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_payload_max_length(options.maxUploadBytes + (size_t{1} << 20));
    http.set_error_handler([limit = options.maxUploadBytes](const httplib::Request& req, httplib::Response& res) {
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
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        why += std::string(": ") + e.what();
      } catch (...) {
      }
      ErrorReply(res, 500, why);
    });

    Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kServePage, "text/html; charset=utf-8"); });

    Get("/api/plugins", [this](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      for (const PluginEntry& p : plugins)
        list.push_back({{"deliverable", p.deliverable}, {"id", p.id}, {"name", p.name}, {"description", p.description},
                        {"image_inputs", p.imageInputs}, {"icon", !p.iconPng.empty()}});
      JsonReply(res, list);
    });

    Get(R"(/api/plugins/([^/]+)/icon)", [this](const httplib::Request& req, httplib::Response& res) {
      const PluginEntry* p = FindPlugin(req.matches[1]);
      if (!p) return ErrorReply(res, 404, "no such plug-in");
      if (p->iconPng.empty()) return ErrorReply(res, 404, p->deliverable + " has no picture resource");
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content(p->iconPng, "image/png");
    });

    Get("/api/pictures", [this](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      std::lock_guard<std::mutex> g(picturesLock);
      for (auto& p : pictures) list.push_back(PictureJson(*p));
      JsonReply(res, list);
    });

    Post("/api/pictures", kForm, [this](const httplib::Request& req, httplib::Response& res) { Upload(req, res); });

    // A picture by its ID only: nothing in the request is ever used as a file name.
    Get(R"(/api/pictures/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Picture* p = FindPicture(req.matches[1]);
      if (!p) return ErrorReply(res, 404, "no picture \"" + std::string(req.matches[1]) + "\": only the pictures listed by the server can be read");
      PictureCache::Held held;
      int status = 500;
      std::string png, e;
      auto img = cache->Get(*p, 1, &held, &e, &status);
      if (!img) return ErrorReply(res, status, e);
      if (!EncodePng(*img, &png, &e)) return ErrorReply(res, 500, e);
      res.set_content(png, "image/png");
    });

    Post("/api/sessions", kJson, [this](const httplib::Request& req, httplib::Response& res) {
      auto body = Body(req, res);
      if (!body) return;
      size_t index = 0;
      if (body->is_object() && body->contains("plugin")) {
        const json& name = (*body)["plugin"];
        if (!name.is_string() || !FindPlugin(name.get<std::string>(), &index)) return ErrorReply(res, 400, "no such plug-in");
      }
      auto s = NewSession();
      if (!s) return ErrorReply(res, 503, "every session is rendering; try again");
      std::string e;
      std::lock_guard<std::mutex> g(s->lock);
      if (!SetPlugin(*s, index, &e)) return ErrorReply(res, 500, e);
      json reply = SessionJson(*s);
      reply["token"] = s->token;
      JsonReply(res, reply);
    });

    Post(R"(/api/sessions/([0-9a-f]+)/plugin)", kJson, [this](const httplib::Request& req, httplib::Response& res) {
      auto s = SessionOf(req, res);
      if (!s) return;
      auto body = Body(req, res);
      if (!body) return;
      size_t index = 0;
      const json name = body->is_object() ? body->value("plugin", json()) : json();
      if (!name.is_string() || !FindPlugin(name.get<std::string>(), &index)) return ErrorReply(res, 400, "no such plug-in");
      CancelLive(*s);
      std::string e;
      std::lock_guard<std::mutex> g(s->lock);
      if (!SetPlugin(*s, index, &e)) return ErrorReply(res, 500, e);
      JsonReply(res, SessionJson(*s));
    });

    Get(R"(/api/sessions/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto s = SessionOf(req, res);
      if (!s) return;
      std::lock_guard<std::mutex> g(s->lock);
      JsonReply(res, SessionJson(*s));
    });

    Post(R"(/api/sessions/([0-9a-f]+)/render)", kJson, [this](const httplib::Request& req, httplib::Response& res) {
      auto s = SessionOf(req, res);
      if (!s) return;
      auto body = Body(req, res);
      if (!body) return;
      ++s->busy;
      Render(s, *body, res);
      --s->busy;
    });

    Post(R"(/api/sessions/([0-9a-f]+)/flow)", kJson, [this](const httplib::Request& req, httplib::Response& res) {
      auto s = SessionOf(req, res);
      if (!s) return;
      auto body = Body(req, res);
      if (!body) return;
      SaveFlowReply(*s, *body, res);
    });

    Post(R"(/api/sessions/([0-9a-f]+)/load)", kJson, [this](const httplib::Request& req, httplib::Response& res) {
      auto s = SessionOf(req, res);
      if (!s) return;
      LoadFlowReply(*s, req.body, res);
    });
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::Create(const Options& options, std::string* error) {
  std::unique_ptr<Server> server(new Server());
  Impl& m = *server->impl_;
  m.options = options;
  m.cache = std::make_unique<PictureCache>(options.pictureMemory);
  if (m.options.previewSize < 16) m.options.previewSize = 16;
  if (m.options.maxSessions < 1) m.options.maxSessions = 1;
  std::error_code ec;
  if (options.uploadDir.empty()) {
    std::string tmpl = (fs::temp_directory_path(ec) / "vorn-serve-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      *error = "cannot create a temporary folder";
      return nullptr;
    }
    m.workDir = tmpl;
    m.ownWorkDir = true;
  } else {
    fs::create_directories(options.uploadDir, ec);
    if (!fs::is_directory(options.uploadDir, ec)) {
      *error = "--uploads " + options.uploadDir + ": not a folder";
      return nullptr;
    }
    m.workDir = fs::absolute(options.uploadDir).lexically_normal().string();
  }
  if (!m.LoadPlugins(error) || !m.LoadPictures(error)) return nullptr;
  PVidMode->frameRate = kServeFps;
  m.Routes();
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
size_t Server::DecodedBytes() const { return impl_->cache->live(); }

namespace {
std::atomic<Server*> gServer{nullptr};
void OnStop(int) {
  if (Server* s = gServer.load()) s->Stop();
}
}  // namespace

int RunServe(const Options& options) {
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
