// What a host does with plug-ins: load a .vornp, create, save and load operators, render.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VornSystem.h"

namespace vornhost {

constexpr uint32_t kMainInputId = 0x01706EC9;
constexpr uint32_t kInput2Id = 0x02706EC9;
constexpr uint32_t kInput3Id = 0x03706EC9;
constexpr uint32_t kOutputId = 0x017475CF;

// A bitmap resource carried by a plug-in library: rows bottom-up, blue-green-red.
struct Bitmap {
  uint32_t id = 0;
  int width = 0, height = 0, bitsPerPixel = 0;
  std::vector<uint8_t> data;
};

// One loaded plug-in library. Operators made from it must be destroyed before it is.
class Plugin {
 public:
  // Loads the library and finds the class its registration record entered; null with
  // `error` set when it is not a plug-in.
  static std::unique_ptr<Plugin> Open(const std::string& path, std::string* error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Registry* registry() const { return registry_; }
  const std::string& path() const { return path_; }
  std::string deliverable() const;  // the file name without folder and extension

 private:
  Plugin() = default;
  void* handle_ = nullptr;
  Registry* registry_ = nullptr;
  std::string path_;
};

// Reads the bitmap resources a plug-in library file carries.
bool ReadBitmaps(const std::string& path, std::vector<Bitmap>* out, std::string* error);

// What a plug-in declares of itself in its library file.
constexpr uint32_t kPluginRenderHistory = 1;  // its pictures depend on the renders before them
uint32_t ReadPluginFlags(const std::string& path);

struct OperatorDeleter {
  void operator()(Operator* op) const;  // OnDelete, then delete
};
using OperatorPtr = std::unique_ptr<Operator, OperatorDeleter>;

// A new operator through the registered factory; null with `error` set on failure.
OperatorPtr CreateOperator(Registry* reg, std::string* error);
// An operator's saved stream: what Save writes, version word first.
bool SaveOperator(Operator* op, std::vector<uint8_t>* stream, std::string* error);
// An operator loaded from a saved stream; checks the version word before the factory runs,
// and that the whole stream was read.
OperatorPtr LoadOperator(Registry* reg, const std::vector<uint8_t>& stream, std::string* error);

Input* FindInput(Operator* op, uint32_t id);
Output* FindOutput(Operator* op, uint32_t id);

// Renders one frame: the output image, or null when the operator delivered none.
std::unique_ptr<Image> Render(Operator* op, double time, bool fast, Image* main, Image* in2 = nullptr,
                              Image* in3 = nullptr);

// The threads each frame's render may use, for every plug-in in the process and every
// worker rendering at once (one shared pool); 0 is every core. Lasts until set again.
void SetFrameThreads(int threads);

}  // namespace vornhost
