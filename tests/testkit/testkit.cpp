/*
 * Loads plug-ins, builds and compares test images, and runs the vorn command line for the tests.
 * Operators come from a process-wide cache of loaded plug-ins: NewOperator and ExpectRegistration
 * both go through LoadPlugin, so they see the same registry. Helpers that cannot deliver a
 * plug-in, operator, control or image file throw std::runtime_error, which ends the test, while
 * RunVorn hands failures back in its result for the caller to check. LanesCap changes the
 * environment of the whole process, so it affects every thread until it is destroyed.
 */
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "image_io.h"

namespace testkit {

LanesCap::LanesCap(const char* width) {
  if (const char* old = std::getenv("VORN_LANES")) {
    had_ = true;
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    old_ = old;
  }
  setenv("VORN_LANES", width, 1);
}

LanesCap::~LanesCap() {
  // had_ tells an unset variable from one set to an empty string, so each is restored as it was.
  if (had_)
    setenv("VORN_LANES", old_.c_str(), 1);
  else
    unsetenv("VORN_LANES");
}

std::unique_ptr<Image> MakeImage(int w, int h, const std::function<ARGB(int, int)>& f) {
  auto img = std::make_unique<Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->Row(y)[x] = f(x, y);
  return img;
}

std::unique_ptr<Image> NoiseImage(int w, int h, uint32_t seed) {
  // Each pixel depends only on seed, x and y, with unsigned arithmetic that wraps, so the picture
  // repeats exactly. Alpha is noise as well. With seed 0 the pixel at (0, 0) stays 0 through every
  // step.
  return MakeImage(w, h, [seed](int x, int y) {
    uint32_t v = seed ^ (static_cast<uint32_t>(x) * 0x9E3779B1u) ^ (static_cast<uint32_t>(y) * 0x85EBCA77u);
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    v *= 0x297A2D39u;
    v ^= v >> 15;
    return v;
  });
}

bool SameImage(const Image& a, const Image& b) {
  // Sizes are compared first so that the loops never index past the smaller image.
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (a.Row(y)[x] != b.Row(y)[x]) return false;
  return true;
}

vornhost::Plugin* LoadPlugin(const std::string& deliverable) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<vornhost::Plugin>> loaded;
  // The lock is held through Open, so threads asking for the same plug-in at once load it a single
  // time. A failed load leaves the slot null and the next call tries again. The map keeps
  // ownership of the returned pointer.
  std::lock_guard<std::mutex> g(lock);
  auto& slot = loaded[deliverable];
  if (!slot) {
    std::string error;
    const std::string dir = deliverable == "probe" ? VORN_TEST_PLUGIN_DIR : VORN_PLUGIN_DIR;
    slot = vornhost::Plugin::Open(dir + "/" + deliverable + ".vornp", &error);
    if (!slot) throw std::runtime_error("cannot load " + deliverable + ": " + error);
  }
  return slot.get();
}

vornhost::OperatorPtr NewOperator(const std::string& deliverable) {
  std::string error;
  auto op = vornhost::CreateOperator(LoadPlugin(deliverable)->registry(), &error);
  if (!op) throw std::runtime_error("cannot create " + deliverable + ": " + error);
  return op;
}

Input* FindControl(Operator* op, const std::string& label) {
  // With duplicate labels the earliest created input wins.
  for (auto& in : op->inputs)
    if (in->name == label) return in.get();
  return nullptr;
}

void SetControl(Operator* op, const std::string& label, double value, double y) {
  Input* in = FindControl(op, label);
  if (!in) throw std::runtime_error("no control " + label);
  in->values[0].keys.clear();
  in->values[0].constant = value;
  // Written for plain numbers too, where y is 0 by default.
  in->values[1].constant = y;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

ARGB ThresholdPixel(ARGB p, double amount) {
  if ((p >> 24) == 0) return 0;
  // The weights for blue, green and red add up to 385, so white gives 255. Pure green gives 52020
  // / 385 = 135 after truncation, which is white at amount 0.5 (limit 128); pure red gives 77 and
  // turns black. At amount 1 the limit is 256, and no pixel turns white.
  const int lum = (64 * int(p & 0xFF) + 204 * int((p >> 8) & 0xFF) + 117 * int((p >> 16) & 0xFF)) / 385;
  return (p & 0xFF000000u) | (lum > static_cast<int>(amount * 256) ? 0xFFFFFFu : 0u);
}

std::string TempDir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vorn-test-" + std::to_string(getpid()) + "-" + name);
  // The process id keeps parallel test processes apart, but a second call with the same name in
  // one process deletes the first call's files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

RunResult RunVorn(const std::string& args) {
  static int counter = 0;
  const std::string errPath = std::filesystem::temp_directory_path() /
                              ("vorn-err-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  // popen captures only standard output, so errors go to a file of their own. Standard input is
  // /dev/null so that the command cannot wait for typing.
  const std::string cmd = std::string(VORN_BIN_DIR) + "/vorn " + args + " --plugins " + VORN_PLUGIN_DIR +
                          " </dev/null 2>" + errPath;
  RunResult r{-1, "", ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  // The exit code is -1 when the shell did not exit normally, as it is when popen fails.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(errPath);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  std::filesystem::remove(errPath);
  return r;
}

void WritePng(const std::string& path, const Image& img) {
  std::string error;
  if (!vornio::WriteImage(path, img, &error)) throw std::runtime_error(error);
}

std::unique_ptr<Image> ReadPng(const std::string& path) {
  std::string error;
  auto img = vornio::ReadImage(path, &error);
  if (!img) throw std::runtime_error(error);
  return img;
}

void ExpectRegistration(const std::string& deliverable, uint32_t version, const char* id, const char* desc,
                        const char* name) {
  // The checks below do not stop at a mismatch, so one run reports each field that differs.
  Registry* reg = LoadPlugin(deliverable)->registry();
  EXPECT_EQ(reg->className, "VornInterface");
  EXPECT_EQ(reg->Version(), version);
  EXPECT_EQ(reg->Kind(), 3u);
  EXPECT_EQ(reg->Picture(), 128u);
  EXPECT_EQ(reg->String(kRegCompany), "Kelvora");
  EXPECT_EQ(reg->String(kRegId), id);
  EXPECT_EQ(reg->String(kRegDescription), desc);
  EXPECT_EQ(reg->String(kRegName), name);
}

}  // namespace testkit
