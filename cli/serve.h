// vorn serve: a live preview of the plug-ins in a web browser.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Operator;

namespace vorn::serve {

struct Options {
  std::vector<std::string> pluginPath;
  std::vector<std::string> inputs;  // pictures given on the command line
  std::string comp;                 // a composition file every new tab starts with; its pictures are served
  std::string bind = "127.0.0.1";
  int port = 8080;                  // 0 picks a free port
  std::string uploadDir;            // where uploads are kept; empty: a temporary folder removed at exit
  size_t maxUploadBytes = size_t{64} << 20;
  long long maxUploadPixels = 64LL << 20;  // decoded width times height
  int maxPictures = 64;                    // uploads accepted in one run
  size_t maxUploadTotalBytes = size_t{1} << 30;  // the files of all uploads of one run together
  // Decoded pictures held at once, kept for later or in use; one render alone may pass it.
  size_t pictureMemory = size_t{1} << 30;
  int maxSessions = 32;                    // tabs with an operator each
  int previewSize = 480;                   // longest side of a picture rendered while dragging or playing
  std::string presetsFile;                 // where the page's saved presets are kept; empty: none are
  // Called with each render's operator just before it renders (tests hold a render here).
  std::function<void(Operator*)> beforeRender;
};

// The frame rate the server renders at and writes into saved flows.
constexpr float kServeFps = 30.0f;

class Server {
 public:
  // Loads the plug-ins and the pictures; null with `error` set when one is unusable.
  static std::unique_ptr<Server> Create(const Options& options, std::string* error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address; false with `error` set. port() is the bound port afterwards.
  bool Bind(std::string* error);
  int port() const;
  // Serves until Stop (from any thread).
  void Listen();
  void Stop();
  // Bytes of decoded pictures held now, kept for later or in use.
  size_t DecodedBytes() const;

 private:
  explicit Server(const Options& options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The subcommand: prints the address to open and serves until Ctrl-C. Returns the exit code.
// Saved presets go to the user's state folder unless options.presetsFile names a file.
int RunServe(Options options);

}  // namespace vorn::serve
