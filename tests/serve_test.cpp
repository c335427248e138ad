// vorn serve's request handling, driven over HTTP without a browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "serve.h"
#include "testkit.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::RunVorn;

namespace {

// Starts real servers on loopback and checks their answers, often by comparing a rendered PNG byte
// for byte with what the vorn command line writes for the same settings. The Serve fixture shares
// one server across its tests, and tests that need other limits or a restart start their own
// through Running. Api adds the token remembered for the session named in a path, so a session not
// made by NewSession must pass through Remember first, while Raw writes requests by hand where
// exact headers matter. Sessions and uploads on the shared server outlast a test, so tests open
// their own sessions, and opening more than four pushes out the longest unused.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
  // Binary mode keeps PNG bytes and saved flows exactly as given; an existing file is replaced,
  // since an output stream truncates by default.
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Threshold's luminance rule, written out.
ARGB ThresholdPixel(ARGB p, double amount) {
  // A fully transparent pixel becomes 0, so its colour bits are dropped as well and not just
  // thresholded.
  if ((p >> 24) == 0) return 0;
  // The weights for blue, green and red add up to 385, so white gives 255, and the division
  // truncates. Pure red gives 117 * 255 / 385 = 77.
  const int lum = (64 * int(p & 0xFF) + 204 * int((p >> 8) & 0xFF) + 117 * int((p >> 16) & 0xFF)) / 385;
  // Alpha passes through unchanged. The cut is truncated and the comparison strict: at 0.3 it is
  // int(76.8) = 76, so pure red at 77 turns white, while at 0.5 the cut is 128 and red turns
  // black.
  return (p & 0xFF000000u) | (lum > static_cast<int>(amount * 256) ? 0xFFFFFFu : 0u);
}

// A render of Count 99 waits in this hook until its status word asks it to stop (20 s at most).
std::function<void(Operator*)> HoldCount99(std::atomic<bool>* held, std::atomic<bool>* sawStop) {
  // The hook keeps plain pointers to the flags, so they must outlive the server that calls it. The
  // fixture has them static, and a test with its own server declares them before the Running.
  return [held, sawStop](Operator* op) {
    // An operator without an input named Count set to 99 passes straight through, so ordinary
    // renders on the same server are not delayed.
    for (auto& in : op->inputs)
      if (in->name == "Count" && in->values[0].constant == 99) {
        // Set before the wait begins, so a test that sees it true knows that the render is under
        // way and can send the request meant to stop it.
        held->store(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A nonzero status is the request to stop. The deadline turns a stop that does not arrive
        // into a failed expectation instead of a hang.
        while (op->Status() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reads the status again after the loop to tell a stop from a timeout: it stays false if
        // the 20 seconds ran out.
        sawStop->store(op->Status() != 0);
      }
  };
}

// A server serving on a thread until destroyed.
struct Running {
  // Creates and binds on the caller's thread, so the port is known once the constructor returns.
  // On failure server is null and error holds the message, which is why callers assert run.server
  // before using it.
  explicit Running(const vorn::serve::Options& o) {
    std::string e;
    server = vorn::serve::Server::Create(o, &e);
    if (!server || !server->Bind(&e)) {
      error = e;
      // A null server tells the destructor that no thread was started, so it does not try to join
      // one.
      server.reset();
      return;
    }
    // The thread captures this, so the object must stay where it was built until the destructor
    // has joined the thread.
    thread = std::thread([this] { server->Listen(); });
  }
  // Stop makes Listen return, and the join must come before the members are destroyed: the thread
  // still uses server until then, and destroying a joinable std::thread ends the program.
  ~Running() {
    if (!server) return;
    server->Stop();
    thread.join();
  }
  std::unique_ptr<vorn::serve::Server> server;
  std::thread thread;
  std::string error;
};

// Requests to one server as the page makes them: JSON bodies, uploads as forms, and each
// session's token on the requests that name it.
struct Api {
  int port;

  // A fresh client for each call, so requests sent from several test threads at once do not share
  // a connection or wait for each other.
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }
  // TokenOf finds the session in the path itself, so callers pass no token. For "/api/sessions",
  // which names no session, no token header is sent.
  httplib::Result Post(const std::string& path, const std::string& body) const {
    return Client().Post(path, TokenOf(path), body, "application/json");
  }
  httplib::Result Get(const std::string& path) const { return Client().Get(path, TokenOf(path)); }
  // Sends a form with a single part called "file". The name goes in as the part's file name
  // unchanged, which lets a test send one with folders in it.
  httplib::Result Upload(const std::string& name, const std::string& bytes) const {
    return Client().Post("/api/pictures", httplib::MultipartFormDataItems{{"file", bytes, name, "application/octet-stream"}});
  }
  // Opens a tab on the plug-in and remembers its token. Uses EXPECT because ASSERT cannot be used
  // in a function that returns a value; on failure the test is marked failed and the caller gets
  // an empty ID.
  std::string NewSession(const std::string& plugin) const {
    auto r = Post("/api/sessions", json{{"plugin", plugin}}.dump());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? Remember(json::parse(r->body)) : "";
  }
  // Keeps a new session's token for the requests that name it; returns the session.
  static std::string Remember(const json& created) {
    // Tests call the server from several threads, and the map is shared by them, so writes to it
    // need the lock.
    std::lock_guard<std::mutex> g(tokensLock);
    tokens[created["session"]] = created["token"];
    return created["session"];
  }
  // A render's PNG bytes; fails the test on an error answer.
  std::string RenderPng(const std::string& sid, const json& state) const {
    // The state is sent as given, so controls it leaves out keep the values the session already
    // has.
    auto r = Post("/api/sessions/" + sid + "/render", state.dump());
    EXPECT_TRUE(r && r->status == 200 && r->get_header_value("Content-Type") == "image/png")
        << (r ? r->body : "no answer");
    // After an error answer this returns the JSON error text, so a later comparison with PNG bytes
    // fails too; it is empty if there was no answer.
    return r ? r->body : "";
  }

  // Looks up the token under the lock and returns a copy, or an empty string for a session that
  // was not remembered.
  static std::string Token(const std::string& sid) {
    std::lock_guard<std::mutex> g(tokensLock);
    // The count check comes first because operator[] on a map would add an empty entry for an
    // unknown session.
    return tokens.count(sid) ? tokens[sid] : "";
  }
  // Builds the token header from the path. "/api/sessions/00ff/render" yields the ID 00ff, and as
  // no token is known for it the request goes out without the header.
  static httplib::Headers TokenOf(const std::string& path) {
    // Built once, as compiling a regex for each request would be wasteful. It is anchored at the
    // start and takes the hex digits up to the next slash.
    static const std::regex session("^/api/sessions/([0-9a-f]+)");
    std::smatch m;
    if (!std::regex_search(path, m, session)) return {};
    const std::string token = Token(m[1]);
    return token.empty() ? httplib::Headers{} : httplib::Headers{{"X-Vorn-Token", token}};
  }
  // Guards tokens. Token and Remember take it, so code that touches the map directly must take it
  // too.
  static inline std::mutex tokensLock;
  // Static, from session ID to token, because Api objects are made on the fly: Suite() returns a
  // new one each time, and a token remembered through one must be found through the next.
  static inline std::map<std::string, std::string> tokens;
};

// Returns a connected socket that the caller has to close, or -1 if it could not be opened or
// connected.
int ConnectLoopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  // A failed connect still leaves an open descriptor, which is closed here because the caller just
  // gets -1.
  if (s >= 0) close(s);
  return -1;
}

// One request written out byte for byte, so that any Host, Origin or type can be sent, on a
// connection of its own; the answer read until the server closes it (10 s at most).
struct RawReply {
  // Stays 0 when no connection was made or no HTTP/1.1 status line came back, so it cannot be
  // mistaken for a real status.
  int status = 0;
  std::string body;
};
// The given headers must each end in \r\n, because the next header is appended straight after
// them. Host is not added, which is how a request without one can be sent. Connection: close asks
// the server to end the connection, and that end is what stops the reading loop.
RawReply Raw(int port, const std::string& method, const std::string& path, const std::string& headers,
             const std::string& body) {
  RawReply reply;
  const int s = ConnectLoopback(port);
  if (s < 0) return reply;
  const std::string request = method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take just part of the data, so it repeats from where it stopped. MSG_NOSIGNAL turns a
  // connection the server has closed into an error instead of a SIGPIPE that would kill the test;
  // the answer is still read afterwards.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    // Waits half a second at most, so the 10-second deadline is looked at again even when the
    // server sends nothing.
    if (poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    // Zero means that the server closed the connection and a negative value is an error; in both
    // cases what has arrived so far is parsed.
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(s);
  // "HTTP/1.1 " is nine characters, so the code starts at offset 9, and twelve characters are
  // needed for its three digits. "HTTP/1.1 421 ..." gives 421.
  if (all.rfind("HTTP/1.1 ", 0) == 0 && all.size() >= 12) reply.status = std::atoi(all.c_str() + 9);
  const size_t end = all.find("\r\n\r\n");
  // Skips the four characters of the blank line; the rest is returned as it was sent, with no
  // transfer decoding.
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  return reply;
}

// Holds one server for the whole suite, started before the first test and stopped after the last.
// Its members are static for that reason, and what a test leaves on the server is still there for
// the next one.
class Serve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(testkit::TempDir("serve"));
    input = new std::string(*dir + "/in.png");
    testkit::WritePng(*input, *testkit::NoiseImage(64, 48, 7));
    vorn::serve::Options o;
    o.pluginPath = {VORN_PLUGIN_DIR, VORN_TEST_PLUGIN_DIR};
    o.inputs = {*input};
    // Port 0 lets the system choose a free port, so runs side by side do not collide; tests ask
    // server->port() for the number.
    o.port = 0;
    o.uploadDir = *dir + "/uploads";
    // The limits are small so that tests can pass them cheaply: 400000 bytes is over this one, and
    // a 101x100 picture has 10100 pixels against the 10000 below. Raising them means changing the
    // upload tests as well.
    o.maxUploadBytes = 300000;
    o.maxUploadPixels = 100 * 100;
    // TabsRenderAtOnceOnTheirOwnOperators opens exactly this many tabs and then one more to see
    // one dropped, so the two numbers go together.
    o.maxSessions = 4;
    // The preview test's 16x12 follows from this: the 64x48 input is scaled down by 4.
    o.previewSize = 16;
    o.beforeRender = HoldCount99(&held, &sawStop);
    std::string e;
    // Released into a raw static pointer, so TearDownTestSuite has to delete it.
    server = vorn::serve::Server::Create(o, &e).release();
    ASSERT_NE(server, nullptr) << e;
    // Bound before the thread starts, so the port is settled by the time the first test asks for
    // it.
    ASSERT_TRUE(server->Bind(&e)) << e;
    thread = new std::thread([] { server->Listen(); });
  }
  // The order matters: Stop lets Listen return, the join makes sure that nothing uses the server,
  // and it is deleted before its folder, since its uploads are kept inside.
  static void TearDownTestSuite() {
    server->Stop();
    thread->join();
    delete thread;
    delete server;
    fs::remove_all(*dir);
    delete input;
    delete dir;
  }

  static Api Suite() { return Api{server->port()}; }
  static httplib::Client Client() { return Suite().Client(); }
  static httplib::Result Post(const std::string& path, const std::string& body) { return Suite().Post(path, body); }
  static httplib::Result Get(const std::string& path) { return Suite().Get(path); }
  static std::string NewSession(const std::string& plugin) { return Suite().NewSession(plugin); }
  static std::string RenderPng(const std::string& sid, const json& state) { return Suite().RenderPng(sid, state); }
  // Renders with the command line and returns the PNG bytes, the yardstick for the server's
  // answers. The arguments go into one command string, so a value with a space needs quotes, as in
  // --set "Birth Rate=2".
  static std::string VornPng(const std::string& args) {
    const std::string out = *dir + "/vorn-out.png";
    // Without this a run that fails to write would leave the previous picture to be compared; a
    // missing file reads as an empty string instead.
    fs::remove(out);
    auto r = RunVorn("render " + args + " -o " + out + " -q");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Slurp(out);
  }
  // Goes through one fixed file that each call overwrites, so it must not run on two threads at
  // once; the test with several tabs decodes after joining its threads.
  static std::unique_ptr<Image> Decode(const std::string& png) {
    const std::string path = *dir + "/decoded.png";
    Spit(path, png);
    return testkit::ReadPng(path);
  }

  static inline vorn::serve::Server* server = nullptr;
  static inline std::thread* thread = nullptr;
  static inline std::string* dir = nullptr;
  static inline std::string* input = nullptr;
  // Set by the hook on the shared server and not reset between tests, so they serve a single test
  // here: ANewerRenderStopsTheOneUnderWay, which sends Count 99. Another test wanting the hook
  // needs its own server and flags.
  static inline std::atomic<bool> held{false}, sawStop{false};
};

TEST_F(Serve, ListsThePluginsWithIconsAndThePictures) {
  auto cli = Client();
  auto r = cli.Get("/api/plugins");
  ASSERT_TRUE(r && r->status == 200);
  const json list = json::parse(r->body);
  // Searched by its field rather than taken by position, so other plug-ins in the folder do not
  // matter.
  const auto it = std::find_if(list.begin(), list.end(), [](const json& p) { return p["deliverable"] == "threshold"; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ((*it)["id"], "Thrh");
  EXPECT_EQ((*it)["name"], "Threshold");
  EXPECT_EQ((*it)["image_inputs"], json::array({"Main Input"}));
  auto icon = cli.Get("/api/plugins/threshold/icon");
  ASSERT_TRUE(icon && icon->status == 200);
  // The first bytes of the PNG signature, enough to show that the answer is a picture and not a
  // JSON error.
  EXPECT_EQ(icon->body.substr(0, 4), "\x89PNG");
  auto missing = cli.Get("/api/plugins/nothing/icon");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(json::parse(missing->body).contains("error"));

  auto pics = json::parse(cli.Get("/api/pictures")->body);
  // The served input and the built-in "sample" and "sample2" make three. There may be more, since
  // uploads by other tests stay on the shared server.
  ASSERT_GE(pics.size(), 3u);
  // Compares whole objects, so a field added to the list's entries fails here until it is
  // expected.
  EXPECT_EQ(pics[0], (json{{"id", "in1"}, {"name", "in.png"}, {"width", 64}, {"height", 48}}));
  auto page = cli.Get("/");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find("<title>vorn serve</title>"), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/favicon.svg\""), std::string::npos);
  auto favicon = cli.Get("/favicon.svg");
  ASSERT_TRUE(favicon && favicon->status == 200);
  EXPECT_EQ(favicon->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(favicon->body.rfind("<svg", 0), 0u);
}

TEST_F(Serve, ControlsOfEveryKindComeFromThePluginsTable) {
  // Posts directly because the whole answer is examined, not just the session ID that NewSession
  // returns.
  auto r = Post("/api/sessions", json{{"plugin", "probe"}}.dump());
  ASSERT_TRUE(r && r->status == 200);
  const json s = json::parse(r->body);
  // Without this the render and the read-back below would go out with no token and be refused.
  Api::Remember(s);
  EXPECT_EQ(s["plugin"], "probe");
  EXPECT_EQ(s["session"].get<std::string>().size(), 32u);
  EXPECT_TRUE(s["input2"].get<bool>());
  EXPECT_TRUE(s["input3"].get<bool>());
  struct Want {
    const char* label;
    const char* kind;
    json value;
  };
  // In the order of the plug-in's table, since the loop compares by index and later checks use
  // fixed positions: Mode is 7 and Count is 9.
  const Want wants[] = {
      {"Level", "Slider", {0.25}},          {"Size", "Scrubber", {2.0}},  {"Offset", "Scrubber", {0.0}},
      {"Center", "PointControl", {0.5, 0.25}}, {"Angle", "AngleDial", {90.0}}, {"Tilt", "AngleDial", {0.0}},
      {"Matte Color", "ColorTriple", {1.0, 128 / 255.0, 0.0}}, {"Mode", "Combo", {1.0}},
      {"Fail", "CheckBox", {0.0}},          {"Count", "Slider", {7.0}},
  };
  const json& c = s["controls"];
  ASSERT_EQ(c.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    EXPECT_EQ(c[i]["label"], wants[i].label);
    EXPECT_EQ(c[i]["kind"], wants[i].kind) << wants[i].label;
    ASSERT_EQ(c[i]["value"].size(), wants[i].value.size()) << wants[i].label;
    // Allows a small difference because a value such as 128/255 has no exact binary form.
    for (size_t k = 0; k < wants[i].value.size(); ++k)
      EXPECT_NEAR(c[i]["value"][k].get<double>(), wants[i].value[k].get<double>(), 1e-6) << wants[i].label;
  }
  EXPECT_EQ(c[7]["items"], json::array({"One", "Two", "Three"}));
  EXPECT_EQ(c[9]["max"], 100.0);

  // Values of every kind as the page sends them; the probe copies its main input.
  const std::string sid = s["session"];
  // Mixes the short forms a control may take: a bare number, a list of numbers, and a menu item by
  // its name. -400 goes beyond a full turn to show that an angle is not wrapped.
  const json state = {{"pictures", {{"main", "in1"}, {"input2", "sample"}, {"input3", "sample2"}}},
                      {"controls",
                       {{"Center", {0.1, 0.9}}, {"Angle", -400}, {"Matte Color", {0, 0.5, 1}}, {"Mode", "Three"},
                        {"Fail", 0}, {"Size", 25}}}};
  EXPECT_TRUE(testkit::SameImage(*Decode(RenderPng(sid, state)), *testkit::ReadPng(*input)));
  // Reads the values back from the session, so they were kept there and not just used for one
  // render. "Three" comes back as 2, its index counted from zero.
  auto back = json::parse(Get("/api/sessions/" + sid)->body)["controls"];
  EXPECT_EQ(back[3]["value"], json::array({0.1, 0.9}));
  EXPECT_EQ(back[4]["value"], json::array({-400.0}));
  EXPECT_EQ(back[6]["value"], json::array({0.0, 0.5, 1.0}));
  EXPECT_EQ(back[7]["value"], json::array({2.0}));
  EXPECT_EQ(back[1]["value"], json::array({25.0}));
}

TEST_F(Serve, RenderGivesThePredictedPixelsAndVornRendersBytes) {
  const std::string sid = NewSession("threshold");
  const std::string png = RenderPng(sid, {{"pictures", {{"main", "in1"}}}, {"controls", {{"Amount", {{"value", {0.3}}}}}}});
  // Equal bytes mean the same pixels and the same PNG encoding. The pixel loop below checks
  // against an independent formula, which would catch a mistake shared by the server and the
  // command line.
  EXPECT_EQ(png, VornPng("threshold -i " + *input + " --set Amount=0.3"));
  auto out = Decode(png);
  auto in = testkit::ReadPng(*input);
  ASSERT_EQ(out->width, 64);
  ASSERT_EQ(out->height, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(in->Row(y)[x], 0.3)) << x << "," << y;

  // Keyframes and a time, against --key and --time; the values as text or numbers alike.
  const json keyed = {{"pictures", {{"main", "in1"}}},
                      {"time", 12},
                      {"fast", true},
                      {"controls", {{"Amount", {{"keys", {{0, {0.2}}, {24, {0.9}}}}}}, {"Invert", "1"}}}};
  EXPECT_EQ(RenderPng(sid, keyed),
            VornPng("threshold -i " + *input + " --key Amount@0=0.2 --key Amount@24=0.9 --set Invert=1 --time 12 --fast"));
}

TEST_F(Serve, PreviewRendersAReducedPicture) {
  const std::string sid = NewSession("threshold");
  auto r = Post("/api/sessions/" + sid + "/render",
                json{{"pictures", {{"main", "in1"}}}, {"preview", true}, {"controls", {{"Amount", 0.0}}}}.dump());
  ASSERT_TRUE(r && r->status == 200) << r->body;
  // 64x48 with a longest side of 16 is a reduction by 4 both ways, hence 16x12.
  EXPECT_EQ(r->get_header_value("X-Vorn-Size"), "16x12");
  // Amount 0 makes every opaque pixel white: the reduction keeps the noise's alpha averaged.
  auto out = Decode(r->body);
  auto in = testkit::ReadPng(*input);
  uint64_t sum = 0;
  // Output pixel (0, 0) covers the top left 4x4 block of the input, so its alpha should be the
  // mean of those sixteen.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) sum += in->Row(y)[x] >> 24;
  // Adding 8 before dividing by 16 rounds to nearest: a sum of 2040 is 127.5 on average and gives
  // 128.
  EXPECT_EQ(out->Row(0)[0] >> 24, (sum + 8) / 16);
}

TEST_F(Serve, SavedFlowRendersTheSameAndLoadsBack) {
  const std::string sid = NewSession("threshold");
  const json state = {{"pictures", {{"main", "in1"}}},
                      {"time", 5},
                      {"controls", {{"Amount", {{"keys", {{0, {0.1}}, {10, {0.7}}}}}}, {"Luminance (else RGB)", 0}}}};
  const std::string png = RenderPng(sid, state);
  auto saved = Post("/api/sessions/" + sid + "/flow", state.dump());
  ASSERT_TRUE(saved && saved->status == 200) << saved->body;
  const json flow = json::parse(saved->body);
  EXPECT_EQ(flow["format"], "vorn-flow");
  // The flow names the file by absolute path and not by the ID "in1", which means nothing outside
  // this server; the command line can then open it.
  EXPECT_EQ(flow["inputs"]["main"], fs::absolute(*input).lexically_normal().string());
  EXPECT_EQ(flow["times"], json::array({5.0}));
  const std::string flowPath = *dir + "/saved.flow";
  Spit(flowPath, saved->body);
  EXPECT_EQ(VornPng("--flow " + flowPath), png);

  // A new tab loads it: the same plug-in, keys, picture and time, and the same picture again.
  const std::string other = NewSession("bubbles");
  auto loaded = Post("/api/sessions/" + other + "/load", saved->body);
  ASSERT_TRUE(loaded && loaded->status == 200) << loaded->body;
  const json l = json::parse(loaded->body);
  EXPECT_EQ(l["plugin"], "threshold");
  // The path in the flow is matched to the picture this server already serves and comes back as
  // its ID.
  EXPECT_EQ(l["pictures"]["main"], "in1");
  EXPECT_EQ(l["time"], 5.0);
  EXPECT_EQ(l["warnings"], json::array());
  EXPECT_EQ(l["controls"][0]["keys"], (json{{0.0, {0.1}}, {10.0, {0.7}}}));
  EXPECT_EQ(l["controls"][1]["value"], json::array({0.0}));
  // Sends no controls, so equal bytes prove that the keys now live in the session.
  EXPECT_EQ(RenderPng(other, {{"pictures", {{"main", "in1"}}}, {"time", 5}}), png);
}

// The page's time range is the operator's, as --range sets it, and a saved flow keeps it.
TEST_F(Serve, TheTimeRangeReachesTheOperatorAndTheFlow) {
  const std::string sid = NewSession("particles");
  EXPECT_EQ(json::parse(Get("/api/sessions/" + sid)->body)["fps"], 30.0);
  const json still = {{"pictures", {{"main", "in1"}}}, {"time", 10}, {"controls", {{"Birth Rate", 2}}}};
  json ranged = still;
  // Start, end and step, in the order of --range 0:30:0.5.
  ranged["range"] = {0, 30, 0.5};
  const std::string png = RenderPng(sid, ranged);
  const std::string args = "particles -i " + *input + " --set \"Birth Rate=2\" --time 10";
  EXPECT_EQ(png, VornPng(args + " --range 0:30:0.5"));
  // Guards the test itself: if the step changed nothing, the equalities around it would hold even
  // if the range were ignored.
  EXPECT_NE(png, RenderPng(sid, still)) << "the particles do not tell the step: the test shows nothing";
  // Comes after renders with a range, so it also shows that a range does not stick to the session
  // when a later request leaves it out.
  EXPECT_EQ(RenderPng(sid, still), VornPng(args));

  auto saved = Post("/api/sessions/" + sid + "/flow", ranged.dump());
  ASSERT_TRUE(saved && saved->status == 200) << saved->body;
  const json flow = json::parse(saved->body);
  EXPECT_EQ(flow["range"], json::array({0.0, 30.0, 0.5}));
  EXPECT_EQ(flow["times"], json::array({10.0}));
  const std::string flowPath = *dir + "/ranged.flow";
  Spit(flowPath, saved->body);
  EXPECT_EQ(VornPng("--flow " + flowPath), png);
  auto loaded = Post("/api/sessions/" + NewSession("threshold") + "/load", saved->body);
  ASSERT_TRUE(loaded && loaded->status == 200) << loaded->body;
  EXPECT_EQ(json::parse(loaded->body)["range"], json::array({0.0, 30.0, 0.5}));
}

TEST_F(Serve, OnlyServedPicturesAreRead) {
  const std::string sid = NewSession("threshold");
  const std::string outside = *dir + "/outside.png";
  testkit::WritePng(outside, *testkit::NoiseImage(8, 8, 1));
  auto cli = Client();
  // IDs are looked up as written and not resolved as paths: even "in1/../in1", which would
  // normalise to a served ID, is refused.
  for (const std::string& id : {outside, std::string("../in.png"), std::string("in1/../in1"), std::string("/etc/passwd")}) {
    auto r = Post("/api/sessions/" + sid + "/render", json{{"pictures", {{"main", id}}}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << id;
    EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find("only the pictures"), std::string::npos);
  }
  // Tries the same on the address line, with encoded and plain slashes. "in.png" is there because
  // it is the served picture's name and not its ID.
  for (const char* path : {"/api/pictures/..%2Fin.png", "/api/pictures/%2Fetc%2Fpasswd", "/api/pictures/../../etc/passwd",
                           "/../../etc/passwd", "/api/pictures/in.png"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    // Parsing without exceptions gives a discarded value for text that is not JSON, so a plain
    // page fails the check instead of ending the test with a throw.
    EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << path;
  }
  auto served = cli.Get("/api/pictures/in1");
  ASSERT_TRUE(served && served->status == 200);
  EXPECT_TRUE(testkit::SameImage(*Decode(served->body), *testkit::ReadPng(*input)));

  // A flow naming a file outside is loaded without it.
  const std::string flowPath = *dir + "/outside.flow";
  // The command line writes the flow, so it holds a real path to a file that exists but is not
  // served here.
  ASSERT_EQ(RunVorn("render threshold -i " + outside + " -o " + *dir + "/o.png -q --save-flow " + flowPath).exitCode, 0);
  auto loaded = Post("/api/sessions/" + sid + "/load", Slurp(flowPath));
  ASSERT_TRUE(loaded && loaded->status == 200) << loaded->body;
  const json l = json::parse(loaded->body);
  // The rest of the flow is still loaded: the answer is 200 with a null picture and one warning,
  // and the warning does not repeat the path.
  EXPECT_TRUE(l["pictures"]["main"].is_null());
  ASSERT_EQ(l["warnings"].size(), 1u);
  EXPECT_EQ(l["warnings"][0].get<std::string>().find(outside), std::string::npos);
}

TEST_F(Serve, BadRequestsGetAClearErrorAndTheServerGoesOn) {
  const std::string sid = NewSession("threshold");
  const std::string render = "/api/sessions/" + sid + "/render";
  struct Case {
    std::string path, body, wants;
    int status;
  };
  const json pic = {{"main", "in1"}};
  // These run in order on one session, so a value that slipped through from a refused request
  // would still be there at the end. wants is a piece of the message, which ties each answer to
  // its own check and not just to the status.
  const Case cases[] = {
      {render, "{not json", "not JSON", 400},
      {render, "[1,2]", "JSON object", 400},
      {render, json{{"pictures", pic}, {"controls", {1, 2}}}.dump(), "\"controls\" must be", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Nope", 1}}}}.dump(), "unknown control \"Nope\"", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Amount", 7}}}}.dump(), "outside its range", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Amount", "many"}}}}.dump(), "not a number", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Amount", {{"value", {{"x", 1}}}}}}}}.dump(), "must be a number", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Amount", {{"keys", {{1e300, 0.5}}}}}}}}.dump(), "time is out of range", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Amount", {{"keys", {1, 2, 3}}}}}}}.dump(), "[time, value]", 400},
      {render, json{{"pictures", pic}, {"controls", {{"Invert", 2}}}}.dump(), "check-box", 400},
      // Amount is good and comes first; Invert is refused, so Amount must not stay either.
      {render, json{{"pictures", pic}, {"controls", {{"Amount", 0.9}, {"Invert", 7}}}}.dump(), "check-box", 400},
      {render, json{{"pictures", pic}, {"time", 1e300}}.dump(), "\"time\" must be", 400},
      {render, json{{"pictures", pic}, {"time", "noon"}}.dump(), "\"time\" must be", 400},
      {render, json{{"pictures", pic}, {"fast", "yes"}}.dump(), "true or false", 400},
      {render, json{{"pictures", pic}, {"range", {10, 2}}}.dump(), "\"range\" must be", 400},
      {render, json{{"pictures", pic}, {"range", {0, 10, 0}}}.dump(), "\"range\" must be", 400},
      {render, json{{"pictures", pic}, {"range", "0:10"}}.dump(), "\"range\" must be", 400},
      {render, json{{"pictures", pic}, {"range", {0, 1e300}}}.dump(), "\"range\" must be", 400},
      {render, json{{"pictures", {{"main", "in1"}, {"input2", "in1"}}}}.dump(), "no second image input", 400},
      {render, json{{"pictures", {{"main", 3}}}}.dump(), "picture ID", 400},
      {render, "{}", "choose a main picture", 400},
      {render, json{{"pictures", pic}, {"plugin", "bubbles"}}.dump(), "switch it first", 400},
      {"/api/sessions/00ff/render", "{}", "no such session", 404},
      {"/api/sessions", json{{"plugin", "nothing"}}.dump(), "no such plug-in", 400},
      {"/api/sessions/" + sid + "/plugin", json{{"plugin", 5}}.dump(), "no such plug-in", 400},
      {"/api/sessions/" + sid + "/load", "{\"format\": \"vorn-flow\", \"version\": 9}", "not supported", 400},
      {"/api/sessions/" + sid + "/load", "", "not a flow file", 400},
  };
  for (const Case& c : cases) {
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    const json j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << c.body << " -> " << r->body;
    EXPECT_NE(j["error"].get<std::string>().find(c.wants), std::string::npos) << c.body << " -> " << j["error"];
  }
  // Nothing of a refused request stuck to the session.
  auto in = testkit::ReadPng(*input);
  // Renders without controls, so the values left in the session decide. The pixel matches the
  // default Amount of 0.5, not the 0.9 sent along with the refused Invert.
  auto out = Decode(RenderPng(sid, {{"pictures", pic}}));
  EXPECT_EQ(out->Row(3)[5], ThresholdPixel(in->Row(3)[5], 0.5));
}

TEST_F(Serve, APortInUseIsRefused) {
  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR};
  o.inputs = {*input};
  o.port = server->port();
  // A folder of its own, so that the second server does not mix its files with those of the one
  // still running.
  o.uploadDir = *dir + "/uploads-second";
  std::string e;
  auto second = vorn::serve::Server::Create(o, &e);
  ASSERT_NE(second, nullptr) << e;
  // Create succeeds because the port is first claimed in Bind; the failure is reported there with
  // the address and port.
  EXPECT_FALSE(second->Bind(&e));
  EXPECT_NE(e.find("cannot listen on 127.0.0.1 port " + std::to_string(server->port())), std::string::npos) << e;
}

TEST_F(Serve, UploadsHaveLimitsAndCanBeRendered) {
  auto upload = [](const std::string& name, const std::string& bytes) { return Suite().Upload(name, bytes); };
  const std::string small = *dir + "/small.png", big = *dir + "/big.png";
  testkit::WritePng(small, *testkit::NoiseImage(20, 10, 3));
  // At 10100 pixels it is just over the limit of 10000, yet about 40400 bytes even uncompressed,
  // far below the byte limit. So it is the pixel count that refuses it.
  testkit::WritePng(big, *testkit::MakeImage(101, 100, [](int, int) { return 0xFF102030u; }));

  auto ok = upload("../../small.png", Slurp(small));
  ASSERT_TRUE(ok && ok->status == 200) << ok->body;
  const json p = json::parse(ok->body);
  EXPECT_EQ(p["name"], "small.png");
  EXPECT_EQ(p["width"], 20);
  // Where "../../small.png" would land if it were joined to the uploads folder; just the last part
  // of the name is kept.
  EXPECT_FALSE(fs::exists(*dir + "/../small.png"));
  const std::string sid = NewSession("threshold");
  EXPECT_EQ(RenderPng(sid, {{"pictures", {{"main", p["id"]}}}}), VornPng("threshold -i " + small));

  struct Case {
    std::string name, bytes, wants;
    int status;
  };
  const Case cases[] = {
      {"big.png", Slurp(big), "too large", 413},
      {"huge.png", std::string(400000, 'x'), "larger than 300000 bytes", 413},
      {"text.png", "not a picture at all", "not a picture", 400},
      {"empty.png", "", "empty", 400},
  };
  for (const Case& c : cases) {
    auto r = upload(c.name, c.bytes);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    const json j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << c.name << " -> " << r->body;
    EXPECT_NE(j["error"].get<std::string>().find(c.wants), std::string::npos) << c.name << " -> " << j["error"];
  }
  // Refused uploads leave no file behind.
  size_t files = 0;
  // Counts the files whose names start with "up", as the same folder also holds the built-in
  // samples. The comparison gives 0 or 1.
  for (auto& e : fs::directory_iterator(*dir + "/uploads")) files += e.path().filename().string().rfind("up", 0) == 0;
  // Just the one accepted upload. Another test that uploads to the shared server successfully
  // would change this number.
  EXPECT_EQ(files, 1u);
}

TEST_F(Serve, TabsRenderAtOnceOnTheirOwnOperators) {
  const double amounts[] = {0.1, 0.35, 0.6, 0.85};
  std::string sids[4], got[4];
  // Fills all four places the server keeps, so none of these tabs is dropped while they render.
  for (int i = 0; i < 4; ++i) sids[i] = NewSession("threshold");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Repeats so that the renders overlap; a value leaking from another tab would show in the
      // pixels.
      for (int round = 0; round < 5; ++round)
        got[i] = RenderPng(sids[i], {{"pictures", {{"main", "in1"}}}, {"controls", {{"Amount", amounts[i]}}}});
    });
  for (auto& t : threads) t.join();
  auto in = testkit::ReadPng(*input);
  for (int i = 0; i < 4; ++i) {
    auto out = Decode(got[i]);
    for (int y = 0; y < 48; y += 5)
      for (int x = 0; x < 64; x += 3) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(in->Row(y)[x], amounts[i])) << i;
  }
  // A fifth tab takes the place of the longest unused one.
  NewSession("threshold");
  int gone = 0;
  // Which tab was used longest ago depends on how the threads ran, so the test counts the missing
  // ones instead of naming one.
  for (const std::string& s : sids) gone += Get("/api/sessions/" + s)->status == 404;
  EXPECT_EQ(gone, 1);
}

TEST_F(Serve, RendersOlderThanTheNewestAskedForAreNotRendered) {
  const std::string sid = NewSession("threshold");
  const std::string path = "/api/sessions/" + sid + "/render";
  const json pic = {{"main", "in1"}};
  EXPECT_EQ(Post(path, json{{"pictures", pic}, {"seq", 5}}.dump())->status, 200);
  // A number equal to the newest is refused like an older one; a request has to be strictly newer.
  for (int seq : {5, 3}) {
    auto r = Post(path, json{{"pictures", pic}, {"seq", seq}}.dump());
    EXPECT_EQ(r->status, 409) << seq;
    EXPECT_TRUE(json::parse(r->body)["cancelled"].get<bool>());
  }
  EXPECT_EQ(Post(path, json{{"pictures", pic}, {"seq", -1}}.dump())->status, 400);
  EXPECT_EQ(Post(path, json{{"pictures", pic}, {"seq", 6}}.dump())->status, 200);
  EXPECT_EQ(Post(path, json{{"pictures", pic}}.dump())->status, 200);  // numbered after the newest
  // Shows that the unnumbered request took 7, one past the newest: otherwise 7 would still be
  // accepted here.
  EXPECT_EQ(Post(path, json{{"pictures", pic}, {"seq", 7}}.dump())->status, 409);
}

TEST_F(Serve, ANewerRenderStopsTheOneUnderWay) {
  const std::string sid = NewSession("probe");
  const json pic = {{"main", "in1"}};
  int firstStatus = 0;
  std::string firstBody;
  // The first render blocks in the hook, so it needs its own thread while the test goes on to send
  // the newer one.
  std::thread t([&] {
    auto r = Post("/api/sessions/" + sid + "/render", json{{"pictures", pic}, {"controls", {{"Count", 99}}}}.dump());
    if (r) firstStatus = r->status, firstBody = r->body;
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent while the first is held, and answered with a normal picture once the first has been told
  // to stop.
  const std::string second = RenderPng(sid, {{"pictures", pic}, {"controls", {{"Count", 3}}}});
  // The thread writes firstStatus and firstBody, so they may be read after this join and not
  // before.
  t.join();
  EXPECT_TRUE(sawStop.load());
  EXPECT_EQ(firstStatus, 409);
  EXPECT_EQ(json::parse(firstBody, nullptr, false).value("cancelled", false), true) << firstBody;
  EXPECT_TRUE(testkit::SameImage(*Decode(second), *testkit::ReadPng(*input)));
}

TEST_F(Serve, RequestsAnotherSiteCouldMakeAreRefused) {
  // As many tabs as the server keeps: a session made by a refused request would end one.
  std::string sids[4];
  for (std::string& s : sids) s = NewSession("threshold");
  const std::string sid = sids[0], port = std::to_string(server->port());
  // Counted beforehand and compared at the end, because an upload that was refused but kept would
  // show up in the list.
  const size_t pictures = json::parse(Client().Get("/api/pictures")->body).size();
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n", type = "Content-Type: application/json\r\n";
  const std::string token = "X-Vorn-Token: " + Api::Token(sid) + "\r\n";
  const std::string state = json{{"pictures", {{"main", "in1"}}}}.dump();
  // A complete, well-formed upload with the boundary b0, so when it is refused the reason is the
  // Origin and not a broken form.
  const std::string form = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + Slurp(*input) + "\r\n--b0--\r\n";
  struct Case {
    const char* why;
    std::string method, path, headers, body;
    int status;
    const char* wants;
  };
  // Status 421 goes with the Host, 415 with the content type and 403 with the origin or token. The
  // name that begins with "localhost." shows that the host is compared whole and not by its
  // beginning; port 1 shows that the port is part of the origin.
  const Case cases[] = {
      {"a rebound name", "GET", "/api/pictures/in1", "Host: attacker.example\r\n", "", 421, "attacker.example"},
      {"a rebound name with our port", "GET", "/api/pictures", "Host: attacker.example:" + port + "\r\n", "", 421, "Host"},
      {"a name that starts like ours", "GET", "/", "Host: localhost.attacker.example:" + port + "\r\n", "", 421, "Host"},
      {"no Host", "GET", "/api/plugins", "", "", 421, "Host"},
      {"a session from a text/plain post", "POST", "/api/sessions", host + "Content-Type: text/plain\r\n",
       "{\"plugin\": \"threshold\"}", 415, "application/json"},
      {"a session without a type", "POST", "/api/sessions", host, "{}", 415, "application/json"},
      {"an upload of bare bytes", "POST", "/api/pictures?name=a.png", host + "Content-Type: application/octet-stream\r\n",
       Slurp(*input), 415, "multipart/form-data"},
      {"an upload from another site's form", "POST", "/api/pictures",
       host + "Content-Type: multipart/form-data; boundary=b0\r\nOrigin: http://attacker.example\r\n", form, 403, "Origin"},
      {"a session from another origin", "POST", "/api/sessions", host + type + "Origin: http://attacker.example\r\n", "{}",
       403, "Origin"},
      {"another port of our address", "POST", "/api/sessions", host + type + "Origin: http://127.0.0.1:1\r\n", "{}", 403,
       "Origin"},
      {"an opaque origin", "POST", "/api/sessions", host + type + "Origin: null\r\n", "{}", 403, "Origin"},
      {"a render without the tab's token", "POST", "/api/sessions/" + sid + "/render", host + type, state, 403, "token"},
      {"a render with another tab's token", "POST", "/api/sessions/" + sid + "/render",
       host + type + "X-Vorn-Token: " + Api::Token(sids[1]) + "\r\n", state, 403, "token"},
      {"a session read without the token", "GET", "/api/sessions/" + sid, host, "", 403, "token"},
      {"a flow loaded as text", "POST", "/api/sessions/" + sid + "/load", host + token + "Content-Type: text/plain\r\n", "{}",
       415, "application/json"},
  };
  for (const Case& c : cases) {
    // Raw is used because these cases depend on headers that the HTTP client would fill in by
    // itself, Host above all.
    const RawReply r = Raw(server->port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.why << " -> " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.wants), std::string::npos) << c.why << " -> " << r.body.substr(0, 200);
  }
  // None of them took effect.
  for (const std::string& s : sids) EXPECT_EQ(Get("/api/sessions/" + s)->status, 200) << s;
  EXPECT_EQ(json::parse(Client().Get("/api/pictures")->body).size(), pictures);

  // The names of this address, with or without the port, and the server's own origin are served.
  for (const std::string& name : {std::string("127.0.0.1"), "127.0.0.1:" + port, std::string("localhost"), "LocalHost:" + port, "[::1]:" + port}) {
    // The five sessions made in this loop push out the earlier tabs, so it must come after the
    // checks on them. "LocalHost" shows that letter case is ignored.
    const std::string h = "Host: " + name + "\r\n";
    EXPECT_EQ(Raw(server->port(), "GET", "/api/plugins", h, "").status, 200) << name;
    const RawReply made = Raw(server->port(), "POST", "/api/sessions", h + type + "Origin: http://" + name + "\r\n", "{}");
    ASSERT_EQ(made.status, 200) << name << " -> " << made.body;
    const json j = json::parse(made.body);
    const std::string t = j["token"];
    EXPECT_EQ(t.size(), 32u);
    // The session ID appears in addresses, so the token must be a different value for it to prove
    // anything.
    EXPECT_NE(t, j["session"].get<std::string>());
    EXPECT_EQ(Raw(server->port(), "GET", "/api/sessions/" + j["session"].get<std::string>(), h + "X-Vorn-Token: " + t + "\r\n", "").status,
              200)
        << name;
  }
}

TEST_F(Serve, UploadsStayOnDiskAndDecodedPicturesStayWithinTheBudget) {
  // Pictures of 160x160 decode to 102400 bytes: eight are more than the budget holds.
  constexpr size_t kBudget = size_t{512} << 10;
  std::vector<std::string> files;
  size_t eight = 0;
  for (int i = 0; i < 9; ++i) {
    files.push_back(*dir + "/budget" + std::to_string(i) + ".png");
    testkit::WritePng(files.back(), *testkit::NoiseImage(160, 160, 100 + i));
    if (i < 8) eight += fs::file_size(files.back());
  }
  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR};
  o.port = 0;
  o.maxUploadPixels = 200 * 200;
  o.pictureMemory = kBudget;
  // Half of the ninth file beyond the first eight: those fit, and the ninth cannot. uploadDir is
  // left unset, so the server makes a folder of its own.
  o.maxUploadTotalBytes = eight + fs::file_size(files[8]) / 2;
  std::string folder;
  {
    Running run(o);
    ASSERT_TRUE(run.server) << run.error;
    const Api api{run.server->port()};
    const std::string sid = api.NewSession("threshold");
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
      auto r = api.Upload("budget.png", Slurp(files[i]));
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
      ids.push_back(json::parse(r->body)["id"]);
      EXPECT_EQ(api.RenderPng(sid, {{"pictures", {{"main", ids.back()}}}}), VornPng("threshold -i " + files[i])) << i;
      // Checked after each render, since dropping pictures at the end would not keep memory within
      // the budget in between.
      EXPECT_LE(run.server->DecodedBytes(), kBudget) << i;
    }
    // The first one was dropped from memory long ago and is read again from its file.
    EXPECT_EQ(api.RenderPng(sid, {{"pictures", {{"main", ids[0]}}}}), VornPng("threshold -i " + files[0]));
    EXPECT_LE(run.server->DecodedBytes(), kBudget);

    auto over = api.Upload("budget.png", Slurp(files[8]));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_NE(over->body.find("limit of " + std::to_string(o.maxUploadTotalBytes) + " bytes"), std::string::npos) << over->body;

    // The uploads are files in a folder of the server's own, readable by this user alone.
    auto saved = api.Post("/api/sessions/" + sid + "/flow", json{{"pictures", {{"main", ids[0]}}}}.dump());
    ASSERT_TRUE(saved && saved->status == 200);
    const fs::path first = json::parse(saved->body)["inputs"]["main"].get<std::string>();
    folder = first.parent_path().string();
    EXPECT_EQ(Slurp(first.string()), Slurp(files[0]));
    size_t uploads = 0;
    for (auto& e : fs::directory_iterator(folder)) uploads += e.path().filename().string().rfind("up", 0) == 0;
    EXPECT_EQ(uploads, 8u);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Run after the block has destroyed the server: a folder it made itself goes away with it.
  EXPECT_FALSE(fs::exists(folder)) << folder;
}

TEST_F(Serve, PicturesInUseCountAgainstTheBudget) {
  // A 300x300 picture decodes to 360000 bytes, more than the whole budget: alone it is used
  // all the same, but while a render holds it no other picture can be decoded.
  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR, VORN_TEST_PLUGIN_DIR};
  o.port = 0;
  o.maxUploadPixels = 300 * 300;
  o.pictureMemory = 300000;
  // Declared before run, so they are destroyed after it; the hook may write to them until the
  // server's thread is joined.
  std::atomic<bool> holding{false}, stopped{false};
  o.beforeRender = HoldCount99(&holding, &stopped);
  Running run(o);
  ASSERT_TRUE(run.server) << run.error;
  const Api api{run.server->port()};
  const std::string bigFile = *dir + "/budget-big.png";
  testkit::WritePng(bigFile, *testkit::NoiseImage(300, 300, 5));
  auto up = api.Upload("big.png", Slurp(bigFile));
  ASSERT_TRUE(up && up->status == 200) << (up ? up->body : "no answer");
  const json big = {{"main", json::parse(up->body)["id"]}};

  const std::string holder = api.NewSession("probe"), other = api.NewSession("threshold");
  int heldStatus = 0;
  std::thread t([&] {
    auto r = api.Post("/api/sessions/" + holder + "/render", json{{"pictures", big}, {"controls", {{"Count", 99}}}}.dump());
    heldStatus = r ? r->status : -1;
  });
  // About 20 seconds at most, matching the hook's own limit.
  for (int i = 0; i < 20000 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(holding.load());
  auto refused = api.Post("/api/sessions/" + other + "/render", json{{"pictures", {{"main", "sample"}}}}.dump());
  ASSERT_TRUE(refused);
  // The held picture cannot be dropped while a render uses it, so there is no room for "sample".
  // The answer is 503 because the same request can succeed later.
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_NE(refused->body.find("try again"), std::string::npos) << refused->body;
  // Switching the holding tab's plug-in stops its render; then the other tab's picture fits.
  auto switched = api.Post("/api/sessions/" + holder + "/plugin", json{{"plugin", "threshold"}}.dump());
  EXPECT_TRUE(switched && switched->status == 200);
  // The held render has answered by now and released its picture, and heldStatus is ready to be
  // read.
  t.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(heldStatus, 409);
  EXPECT_FALSE(api.RenderPng(other, {{"pictures", {{"main", "sample"}}}}).empty());
  EXPECT_LE(run.server->DecodedBytes(), o.pictureMemory);
}

TEST_F(Serve, SlowClientsAreCutOffWhileOthersAreServed) {
  constexpr int kSlow = 60;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int s = ConnectLoopback(server->port());
    ASSERT_GE(s, 0);
    // Ends without the blank line that closes a request head, so the server keeps waiting for
    // more.
    const std::string start = "GET /api/plugins HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(s, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    slow.push_back(s);
  }
  // An ordinary request among them, allowed a generous 10 s.
  int status = 0;
  // Runs beside the slow clients, so it shows whether they use up what the server needs to answer
  // others.
  std::thread normal([&] {
    auto cli = Client();
    cli.set_connection_timeout(10);
    cli.set_read_timeout(10);
    cli.set_write_timeout(10);
    auto r = cli.Get("/api/plugins");
    status = r ? r->status : -1;
  });
  // Each slow client sends a header line a second until the server closes it; 30 s at most.
  std::vector<bool> closed(kSlow, false);
  int open = kSlow;
  for (int round = 0; round < 30 && open > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < kSlow; ++i) {
      if (closed[i]) continue;
      // Does not wait, so one full connection cannot hold up the other clients. The result is
      // ignored because the recv below finds out whether the server has closed.
      send(slow[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      char buf[4096];
      ssize_t n;
      // Reads away whatever the server sent before closing, such as an error answer, so that the
      // last result is either the end of the stream or an error.
      while ((n = recv(slow[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      // Zero is an orderly close. Having no data yet is reported as EAGAIN or EWOULDBLOCK and
      // leaves the client open; other errors, such as a reset, count as closed.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed[i] = true, --open;
    }
  }
  normal.join();
  for (int s : slow) close(s);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(open, 0) << "slow clients left open by the server";

  // Nor does a head of endless headers keep a thread, sent however fast.
  std::string headers = "Host: 127.0.0.1\r\n";
  // Adds up to about 113000 bytes of headers, sent at full speed, so a limit on time alone would
  // not catch it.
  for (int i = 0; i < 2000; ++i) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'x') + "\r\n";
  // Accepts an error status as well as 0, which is what Raw gives when the server closes without
  // an answer.
  EXPECT_NE(Raw(server->port(), "GET", "/api/plugins", headers, "").status, 200);
}

}  // namespace

// An uploads folder kept from an earlier run holds pictures its saved flows name: a new run
// names its uploads past them and never writes over one.
TEST_F(Serve, UploadsNeverOverwriteAKeptFolder) {
  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR};
  o.port = 0;
  o.uploadDir = *dir + "/uploads-kept";
  fs::create_directories(o.uploadDir);
  // The texts are not pictures, and each is different, so an overwritten file is noticed and can
  // be told from the others. They exist before the server starts, as they would from an earlier
  // run.
  for (int i = 1; i <= 64; ++i) std::ofstream(o.uploadDir + "/up" + std::to_string(i) + ".png") << "kept " << i;
  Running run(o);
  ASSERT_TRUE(run.server) << run.error;
  const std::string small = *dir + "/kept-small.png";
  testkit::WritePng(small, *testkit::NoiseImage(8, 8, 5));
  auto r = Api{run.server->port()}.Upload("small.png", Slurp(small));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(Slurp(o.uploadDir + "/up" + std::to_string(i) + ".png"), "kept " + std::to_string(i));
  int copies = 0;
  // Looks for the uploaded bytes under whatever name the server chose; exactly one file must hold
  // them.
  for (auto& e : fs::directory_iterator(o.uploadDir)) copies += Slurp(e.path().string()) == Slurp(small);
  EXPECT_EQ(copies, 1);
}

// Presets saved from the page: checked on an operator, kept in a file across runs, applied
// to a tab as a fresh operator with the preset's values, and removed again.
TEST_F(Serve, SavedPresetsAreKeptAcrossRunsAndApplied) {
  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR};
  o.inputs = {*input};
  o.port = 0;
  // The folders state and vorn do not exist yet, so the server has to create them when it saves
  // the first preset.
  o.presetsFile = *dir + "/state/vorn/presets.json";
  const std::string bright = "Bright / keyed";  // a slash and a space, as the page may send them
  const json preset = {{"name", bright},
                       {"controls", {{"Amount", {{"keys", {{0, {0.2}}, {20, {0.8}}}}}}, {"Invert", {{"value", {1}}}}}},
                       {"range", {0, 20}}};
  // The names of the saved presets in a list the server answers.
  auto saved = [](const std::string& answer) {
    // Keeps the entries whose source is "saved", since the list also holds presets that come with
    // the plug-in.
    const json all = json::parse(answer);
    json names = json::array();
    for (const json& p : all["presets"])
      if (p["source"] == "saved") names.push_back(p["name"]);
    return names;
  };
  {
    // Lives in a block of its own: the first server is gone before the second starts, so the
    // second can know the preset just from the file.
    Running run(o);
    ASSERT_TRUE(run.server) << run.error;
    const Api api{run.server->port()};
    const std::string sid = api.NewSession("threshold");
    auto listed = api.Client().Get("/api/plugins/threshold/presets");
    ASSERT_TRUE(listed && listed->status == 200);
    EXPECT_EQ(saved(listed->body), json::array());
    EXPECT_TRUE(json::parse(listed->body)["saving"].get<bool>());

    struct Case {
      json body;
      const char* wants;
    };
    // The first three go through the checks a render's state gets, and the others concern the
    // name.
    const Case bad[] = {
        {{{"name", "x"}, {"controls", {{"Amount", 7}}}}, "outside its range"},
        {{{"name", "x"}, {"controls", {{"Nope", 1}}}}, "unknown control"},
        {{{"name", "x"}, {"range", {5, 1}}}, "\"range\" must be"},
        {{{"name", ""}}, "1 to 80 characters"},
        {{{"name", "tab\there"}}, "control characters"},
        {{{"controls", json::object()}}, "name the preset"},
    };
    for (const Case& c : bad) {
      auto r = api.Post("/api/sessions/" + sid + "/presets", c.body.dump());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << c.body;
      EXPECT_NE(json::parse(r->body).value("error", "").find(c.wants), std::string::npos) << c.body << " -> " << r->body;
    }
    EXPECT_FALSE(fs::exists(o.presetsFile)) << "a refused preset was written";
    auto ok = api.Post("/api/sessions/" + sid + "/presets", preset.dump());
    ASSERT_TRUE(ok && ok->status == 200) << ok->body;
    // Saving answers with the new list, so the page needs no second request to refresh its menu.
    EXPECT_EQ(saved(ok->body), json::array({bright}));
  }
  // A new run reads them back; a tab that applies one gets its values and range.
  Running run(o);
  ASSERT_TRUE(run.server) << run.error;
  const Api api{run.server->port()};
  const std::string sid = api.NewSession("threshold");
  auto applied = api.Post("/api/sessions/" + sid + "/preset", json{{"name", bright}, {"source", "saved"}}.dump());
  ASSERT_TRUE(applied && applied->status == 200) << applied->body;
  const json a = json::parse(applied->body);
  // The preset gave just a start and an end; the step comes back filled in as 1.
  EXPECT_EQ(a["range"], json::array({0.0, 20.0, 1.0}));
  EXPECT_EQ(a["controls"][0]["keys"], (json{{0.0, {0.2}}, {20.0, {0.8}}}));
  EXPECT_EQ(a["controls"][1]["value"], json::array({1.0}));
  // Sends no controls, so the keys and Invert come from the preset applied to the session.
  EXPECT_EQ(api.RenderPng(sid, {{"pictures", {{"main", "in1"}}}, {"time", 5}, {"range", {0, 20}}}),
            VornPng("threshold -i " + *input + " --key Amount@0=0.2 --key Amount@20=0.8 --set Invert=1 --time 5 --range 0:20"));
  auto missing = api.Post("/api/sessions/" + sid + "/preset", json{{"name", "none"}}.dump());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Another plug-in has presets of its own.
  auto other = api.Client().Get("/api/plugins/bubbles/presets");
  EXPECT_EQ(saved(other->body), json::array());

  // The slash in the name is sent as %2F; a plain one would split the name into two parts of the
  // path. The request changes a session's data, so it carries the token.
  auto removed = api.Client().Delete("/api/sessions/" + sid + "/presets/Bright%20%2F%20keyed", Api::TokenOf("/api/sessions/" + sid));
  ASSERT_TRUE(removed && removed->status == 200) << removed->body;
  EXPECT_EQ(saved(removed->body), json::array());
  auto again = api.Client().Delete("/api/sessions/" + sid + "/presets/Bright", Api::TokenOf("/api/sessions/" + sid));
  EXPECT_EQ(again->status, 404);
  // Removing the last preset also removes the plug-in's own entry, so no empty list is left in the
  // file.
  EXPECT_EQ(json::parse(Slurp(o.presetsFile))["plugins"], json::object());
}

// The plug-in's preset file is in the menu too: its presets set the values, the demo's two
// seconds and the built-in pictures they are made for, as vorn render --preset does.
TEST_F(Serve, APluginsOwnPresetsAreListedAndApplied) {
  const json listed = json::parse(Client().Get("/api/plugins/page_turn/presets")->body);
  ASSERT_FALSE(listed["presets"].empty()) << listed;
  EXPECT_EQ(listed["presets"][0]["name"], "showcase");
  EXPECT_EQ(listed["presets"][0]["source"], "plugin");
  EXPECT_EQ(listed["problem"], "");
  const std::string sid = NewSession("page_turn");
  // The list says "showcase" while this asks for "Showcase": names are matched without regard to
  // case.
  auto applied = Post("/api/sessions/" + sid + "/preset", json{{"name", "Showcase"}, {"source", "plugin"}}.dump());
  ASSERT_TRUE(applied && applied->status == 200) << applied->body;
  const json a = json::parse(applied->body);
  // Frames 0 to 59 are sixty, which is two seconds at 30 frames a second.
  EXPECT_EQ(a["range"], json::array({0.0, 59.0, 1.0}));
  EXPECT_EQ(a["pictures"], (json{{"main", "sample"}, {"input2", "sample2"}, {"input3", nullptr}}));
  // The server keeps its built-in pictures as files in the uploads folder, so the command line can
  // be given the very same ones.
  const std::string samples = *dir + "/uploads/";
  EXPECT_EQ(RenderPng(sid, {{"pictures", a["pictures"]}, {"time", 30}, {"range", {0, 59}}}),
            VornPng("page_turn --preset showcase -i " + samples + "sample.png --input2 " + samples +
                    "sample2.png --time 30 --range 0:59"));
  auto missing = Post("/api/sessions/" + sid + "/preset", json{{"name", "nothing"}, {"source", "plugin"}}.dump());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // An unknown source is a malformed request and gives 400, unlike an unknown name, which gives
  // 404.
  EXPECT_EQ(Post("/api/sessions/" + sid + "/preset", json{{"name", "showcase"}, {"source", "web"}}.dump())->status, 400);
}

// A presets file vorn cannot read is never written over; a server without one saves none.
TEST_F(Serve, PresetsAreNotSavedOverAnUnreadableFileOrWithoutOne) {
  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR};
  o.port = 0;
  o.presetsFile = *dir + "/broken-presets.json";
  // Not valid JSON, and compared again at the end to show that the refused saves left it
  // untouched.
  Spit(o.presetsFile, "{ not json");
  Running run(o);
  ASSERT_TRUE(run.server) << run.error;
  // The second is the shared server, which was started without a presets file. Both answer alike:
  // saving is refused with 503, and the list says so beforehand in "saving".
  for (const Api& api : {Api{run.server->port()}, Suite()}) {
    const std::string sid = api.NewSession("threshold");
    auto r = api.Post("/api/sessions/" + sid + "/presets", json{{"name", "x"}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_FALSE(json::parse(api.Client().Get("/api/plugins/threshold/presets")->body)["saving"].get<bool>());
  }
  EXPECT_EQ(Slurp(o.presetsFile), "{ not json");
}

// A tab's composition: Threshold of the picture, then Layer Man of the threshold over the
// picture. Its preview equals the nodes rendered one at a time through files, and the saved
// file renders the same with vorn render --comp and starts another server's tabs.
TEST_F(Serve, ACompositionPreviewsAsItsSavedFileRenders) {
  const std::string sid = NewSession("threshold");
  const std::string base = "/api/sessions/" + sid + "/comp/";
  // Sends one edit and returns the session's new state. A failed edit marks the test and gives a
  // null value.
  auto edit = [&](const std::string& action, const json& body) {
    auto r = Post(base + action, body.dump());
    EXPECT_TRUE(r && r->status == 200) << action << ": " << (r ? r->body : "no answer");
    return r && r->status == 200 ? json::parse(r->body) : json();
  };
  // Turns the tab's current state into the first node, which takes its name from the plug-in; the
  // picture becomes its main input.
  json s = edit("start", {{"pictures", {{"main", "in1"}}}, {"controls", {{"Amount", 0.3}}}});
  EXPECT_EQ(s["comp"]["nodes"][0]["inputs"]["main"], "in1");
  s = edit("add", {{"plugin", "layer_man"}});
  ASSERT_EQ(s["comp"]["nodes"].size(), 2u);
  EXPECT_EQ(s["comp"]["shown"], "layer_man");
  EXPECT_EQ(s["plugin"], "layer_man");
  // A link starting with "@" names another node, while a bare ID names a picture. The new node was
  // linked to the one shown when it was added.
  EXPECT_EQ(s["comp"]["nodes"][1]["inputs"]["main"], "@threshold");
  s = edit("link", {{"node", "layer_man"}, {"input", "input2"}, {"to", "in1"}});
  EXPECT_EQ(s["comp"]["nodes"][1]["inputs"]["input2"], "in1");
  // The list's order is not the graph's: the first node may take the second's picture.
  s = edit("move", {{"node", "layer_man"}, {"to", 0}});
  EXPECT_EQ(s["comp"]["nodes"][0]["name"], "layer_man");
  EXPECT_EQ(s["comp"]["shown"], "layer_man");

  // "controls" apply to the node in "shown", and "output" chooses whose picture is answered; here
  // both are the same node.
  const json state = {{"shown", "layer_man"}, {"controls", {{"Type", "Screen"}}}, {"output", "layer_man"}};
  const std::string png = RenderPng(sid, state);
  const std::string mid = *dir + "/comp-threshold.png";
  ASSERT_EQ(RunVorn("render threshold -i " + *input + " --set Amount=0.3 -o " + mid + " -q").exitCode, 0);
  // The node's input passes through a PNG file here and directly inside the composition, and the
  // bytes still have to match.
  EXPECT_EQ(png, VornPng("layer_man -i " + mid + " --input2 " + *input + " --set Type=Screen"));

  // Another output shows that node's picture, with the values set before the node was added.
  s = edit("show", {{"node", "threshold"}});
  EXPECT_EQ(s["controls"][0]["value"], json::array({0.3}));
  auto out = Decode(RenderPng(sid, {{"shown", "threshold"}, {"output", "threshold"}}));
  auto in = testkit::ReadPng(*input);
  ASSERT_EQ(out->width, 64);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(in->Row(y)[x], 0.3)) << x << "," << y;

  auto saved = Post(base + "save", json{{"shown", "threshold"}, {"output", "layer_man"}}.dump());
  ASSERT_TRUE(saved && saved->status == 200) << saved->body;
  const json file = json::parse(saved->body);
  EXPECT_EQ(file["format"], "vorn-comp");
  // The file keeps the list order made by the move, so layer_man is first. It is the chosen
  // output, and its file name is made from the node's name.
  EXPECT_EQ(file["nodes"][0]["output"], "layer_man.png");
  EXPECT_EQ(file["nodes"][1]["controls"]["Amount"], 0.3);
  const std::string compPath = *dir + "/saved.comp";
  Spit(compPath, saved->body);
  EXPECT_EQ(VornPng("--comp " + compPath), png);

  vorn::serve::Options o;
  o.pluginPath = {VORN_PLUGIN_DIR};
  o.port = 0;
  o.comp = compPath;
  Running other(o);
  ASSERT_TRUE(other.server) << other.error;
  const Api api{other.server->port()};
  // Names no plug-in: a server started with a composition opens new tabs on it.
  auto r = api.Post("/api/sessions", "{}");
  ASSERT_TRUE(r && r->status == 200) << r->body;
  const json started = json::parse(r->body);
  const std::string osid = Api::Remember(started);
  EXPECT_EQ(started["comp"]["nodes"][0]["inputs"]["main"], "@threshold");
  // The picture named in the composition is served as "in1", although this server was given no
  // inputs of its own.
  EXPECT_EQ(started["comp"]["nodes"][0]["inputs"]["input2"], "in1");
  EXPECT_EQ(api.RenderPng(osid, {{"output", "layer_man"}}), png);
}

// Bad graphs are refused as vorn render --comp refuses them, naming the node, and leave the
// graph as it was; a graph missing a link renders nothing.
TEST_F(Serve, BadCompositionEditsAreRefusedNamingTheNode) {
  const std::string sid = NewSession("threshold");
  const std::string base = "/api/sessions/" + sid + "/comp/";
  ASSERT_EQ(Post(base + "start", json{{"pictures", {{"main", "in1"}}}}.dump())->status, 200);
  ASSERT_EQ(Post(base + "add", json{{"plugin", "layer_man"}, {"name", "top"}}.dump())->status, 200);
  // The whole answer is kept as text and compared after the refused edits, so a change to a node,
  // a link or the shown node would be noticed.
  const std::string before = Get("/api/sessions/" + sid)->body;
  struct Case {
    const char* what;
    std::string action;
    json body;
    std::string says;
  };
  // The last case switches to threshold, but its message names "top": the controls sent along
  // belong to the node shown until then, and they are checked before the switch.
  const Case cases[] = {
      {"a link to no node", "link", {{"node", "top"}, {"input", "input2"}, {"to", "@nope"}},
       "node \"top\": its input2 links \"@nope\", but no node is named \"nope\" (nodes: threshold, top)"},
      {"a cycle", "link", {{"node", "threshold"}, {"input", "main"}, {"to", "@top"}}, "its inputs form a cycle"},
      {"an input the plug-in lacks", "link", {{"node", "threshold"}, {"input", "input2"}, {"to", "in1"}},
       "node \"threshold\": threshold has no second image input"},
      {"an unknown plug-in", "add", {{"plugin", "nothing"}}, "no such plug-in \"nothing\""},
      {"a name taken", "add", {{"plugin", "threshold"}, {"name", "top"}}, "a node is named \"top\" already"},
      {"an unknown label", "show", {{"node", "threshold"}, {"controls", {{"Nope", 1}}}}, "node \"top\": unknown control \"Nope\""},
  };
  for (const Case& c : cases) {
    auto r = Post(base + c.action, c.body.dump());
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what;
    EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find(c.says), std::string::npos) << c.what << ": " << r->body;
  }
  EXPECT_EQ(Get("/api/sessions/" + sid)->body, before);

  // Removing the node a link names leaves the link unconnected: the planner's message, no picture.
  ASSERT_EQ(Post(base + "remove", json{{"node", "threshold"}}.dump())->status, 200);
  auto r = Post("/api/sessions/" + sid + "/render", json{{"output", "top"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Searched in the raw JSON text, where quotes inside the message appear with a backslash.
  EXPECT_NE(r->body.find("node \\\"top\\\": its main input (\\\"Main Input\\\") is not connected"), std::string::npos) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type").find("image/png"), std::string::npos);
}
