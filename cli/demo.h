// vorn demo: every plug-in's showcase preset rendered on the built-in sample pictures, as
// a contact sheet, an animated GIF per plug-in and a gallery page.
#pragma once

#include <string>
#include <vector>

#include "presets.h"

namespace vorn::demo {

constexpr int kFrames = 60;      // two seconds ...
constexpr float kFps = 30;       // ... at the renderer's default rate
constexpr int kFastStep = 5;     // --fast renders every fifth frame: 12 frames
constexpr int kSheetColumns = 5;
constexpr int kGifStep = 2;      // GIFs show every second frame at 15 fps

struct Options {
  std::string outDir = "vorn-demo";
  bool fast = false, quiet = false;
  std::vector<std::string> pluginDirs;  // as given with --plugins, for the commands shown
};

// The frames rendered: 0 to 59, or every fifth with `fast`.
std::vector<double> Times(bool fast);
// Which of the rendered frames the contact sheet shows: first and last and evenly between.
std::vector<double> SheetTimes(bool fast);
// The file a sample picture is written to in the demo's folder.
std::string SampleFile(const std::string& sample);
// The `vorn render` command that renders the preset's frames to <deliverable>.%04d.png
// from inside the demo's folder, giving the demo's pictures (a preset without a name: the defaults).
std::string RenderCommand(const std::string& deliverable, const Preset& preset, bool fast,
                          const std::vector<std::string>& pluginDirs);

// Writes the samples, <deliverable>.%04d.png of the frames on the sheet, <deliverable>.gif,
// contact_sheet.png and index.html into the folder. Returns the exit code: 1 when a plug-in
// that loaded could not be rendered (the others are still written).
int Run(const std::vector<std::string>& pluginPath, const Options& options);

}  // namespace vorn::demo
