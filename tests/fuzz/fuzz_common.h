// Plug-ins for the fuzz targets: every .vornp of the build, loaded once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn_host.h"

namespace fuzz {

inline std::vector<std::unique_ptr<vornhost::Plugin>>& Plugins() {
  static std::vector<std::unique_ptr<vornhost::Plugin>> plugins = [] {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(VORN_PLUGIN_DIR, ec))
      if (e.path().extension() == ".vornp") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::unique_ptr<vornhost::Plugin>> loaded;
    for (const std::string& f : files) {
      std::string e;
      if (auto p = vornhost::Plugin::Open(f, &e)) loaded.push_back(std::move(p));
    }
    return loaded;
  }();
  return plugins;
}

// Runs and seconds per plug-in, printed at exit when VORN_FUZZ_REPORT is set: one target
// covers every plug-in, so this tells how much each one got.
class Tally {
 public:
  static Tally& Get() {
    static Tally* t = new Tally;  // never destroyed: the exit report reads it
    return *t;
  }
  // Counts one run of plug-in i while it lives.
  struct Run {
    size_t i;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Run() {
      auto& t = Get();
      if (i >= t.runs.size()) return;
      ++t.runs[i];
      t.seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  };

 private:
  Tally() {
    for (const auto& p : Plugins()) names.push_back(p->deliverable());
    runs.assign(Plugins().size(), 0);
    seconds.assign(Plugins().size(), 0);
    if (std::getenv("VORN_FUZZ_REPORT")) std::atexit(Report);
  }
  static void Report() {
    auto& t = Get();
    for (size_t i = 0; i < t.runs.size(); ++i)
      std::fprintf(stderr, "vorn-fuzz-tally %s %llu %.1f\n", t.names[i].c_str(),
                   static_cast<unsigned long long>(t.runs[i]), t.seconds[i]);
  }
  std::vector<std::string> names;
  std::vector<unsigned long long> runs;
  std::vector<double> seconds;
};

// Reads the fuzzer's bytes front to back; past the end everything reads as 0.
struct Bytes {
  const uint8_t* data;
  size_t size, pos = 0;
  uint8_t U8() { return pos < size ? data[pos++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  double F64() {
    uint64_t bits = U32() | static_cast<uint64_t>(U32()) << 32;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
};

}  // namespace fuzz
