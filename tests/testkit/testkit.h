// Small fixtures shared by the tests: owned pixel buffers, plug-ins loaded once, controls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effect.h"
#include "vorn_host.h"

namespace testkit {

// An owned top-down buffer of ARGB words with a view over it.
struct Pixels {
  Pixels(int w, int h, ARGB fill = 0) : width(w), height(h), data(static_cast<size_t>(w) * h, fill) {}
  ARGB& at(int x, int y) { return data[static_cast<size_t>(y) * width + x]; }
  ImageView view() { return MakeImageView(data.data(), width * 4, width, height, 1); }
  int width, height;
  std::vector<ARGB> data;
};

// Caps the effects' vector lanes ("scalar", "sse2" or "avx2", as VORN_LANES reads them) while
// it lives; set it only while no render runs.
class LanesCap {
 public:
  explicit LanesCap(const char* width);
  ~LanesCap();
  LanesCap(const LanesCap&) = delete;
  LanesCap& operator=(const LanesCap&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};
// The caps every render is compared across: the plain loops first.
inline constexpr const char* kLaneWidths[] = {"scalar", "sse2", "avx2"};

// A host image whose pixels come from f(x, y).
std::unique_ptr<Image> MakeImage(int w, int h, const std::function<ARGB(int, int)>& f);
// A deterministic noise picture.
std::unique_ptr<Image> NoiseImage(int w, int h, uint32_t seed);
bool SameImage(const Image& a, const Image& b);

// The deliverable's plug-in from the build's plug-in folder, loaded once per process.
vornhost::Plugin* LoadPlugin(const std::string& deliverable);
vornhost::OperatorPtr NewOperator(const std::string& deliverable);

// The input with this label (case-sensitive), or null.
Input* FindControl(Operator* op, const std::string& label);
// Sets a control's constant value (a number, or x for a point).
void SetControl(Operator* op, const std::string& label, double value, double y = 0);

// Runs the vorn command line from the build with `args` (shell words, quoted by the caller).
struct RunResult {
  int exitCode;
  std::string out, err;
};
RunResult RunVorn(const std::string& args);
// A file's bytes ("" when it cannot be read), and the names in a folder, sorted.
std::string Slurp(const std::string& path);
std::vector<std::string> Files(const std::string& dir);
// Threshold's luminance rule, written out: white where the luminance is above amount * 256.
ARGB ThresholdPixel(ARGB p, double amount);
// A fresh empty folder for one test's files.
std::string TempDir(const std::string& name);
// Image files through the same reader and writer as vorn.
void WritePng(const std::string& path, const Image& img);
std::unique_ptr<Image> ReadPng(const std::string& path);
// The registration record of a plug-in: what every plug-in shares, and its own version word
// and strings.
void ExpectRegistration(const std::string& deliverable, uint32_t version, const char* id, const char* desc,
                        const char* name);

}  // namespace testkit
