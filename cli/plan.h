// Turning what the user asked for (a plug-in or a flow, files, controls, times) into a checked
// render job. `vorn render` and `vorn farm submit` share it, so that a farm refuses exactly
// what a render would refuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow.h"
#include "image_io.h"
#include "render.h"
#include "vorn_host.h"

namespace vorn {

constexpr int kExitUsage = 2;

struct RenderOptions {
  std::string plugin, flow, input, input2, input3, output, saveFlow, frames, range;
  std::string preset;  // applied before sets and keys, which replace it on their controls
  std::vector<std::string> sets, keys;
  double time = 0;
  bool timeGiven = false;
  float fps = 30;
  bool fpsGiven = false;
  bool fast = false, quiet = false, skipExisting = false;
  int jobs = 1;
  long long maxPixels = vornio::kMaxPixels;  // the largest input picture read
  // Pictures: colour spaces (names of the colour config's; "": as the files say), the config
  // file ("": $OCIO, else the built-in one), output depth, compression and quality.
  std::string colorspaceIn, colorspaceOut, workingSpace, colorConfig, depth, compression;
  int quality = 0;
  bool dither = false;
  std::string pipe;  // "WxH": raw frames of this size on standard input (-i -)
};

// The picture options as a flow or composition records them, and those a saved file gives
// where the command line gives none.
PictureSettings PicturesOf(const RenderOptions& o);
void TakeSavedPictures(RenderOptions* o, const PictureSettings& saved);

struct FrameSpec {
  std::vector<double> times;
  long long last = 0;
};

// "A-B" or "A-B:STEP" in whole frames within 1e9 either way, at most a million frames.
std::optional<FrameSpec> ParseFrames(const std::string& text, std::string* error);
// "START:END" or "START:END:STEP" for the operator's time range.
std::optional<TimeRange> ParseRange(const std::string& text, std::string* error);

// The times to render and the operator's range: from --frames or --time, else the saved
// times (a flow's or a composition's), else frame 0; the range from --range, else the saved
// one, else 0 to the last frame. Each frame may be asked for once. False with `error` set.
bool PlanTimes(const RenderOptions& o, const std::vector<double>& savedTimes, const std::optional<TimeRange>& savedRange,
               std::vector<double>* times, TimeRange* range, std::string* error, bool* untilEnd = nullptr);
// What is wrong with an output file or pattern for these times ("" when nothing): a sequence
// needs a frame pattern, the format must be known and the folder must exist.
std::string CheckOutputPattern(const std::string& output, const std::vector<double>& times, bool untilEnd = false);
// The colour config and working space of --colorconfig and --working-space, with
// --colorspace-in checked; null with `error` set.
std::shared_ptr<const vornio::Colour> PlanColour(const RenderOptions& o, std::string* error);
// What is wrong with an input file or pattern ("" when nothing): its first frame must read,
// and a movie must hold every frame asked for. `info` describes the first frame's file.
std::string CheckInput(const std::string& pattern, const std::vector<double>& times, const RenderOptions& o,
                       const std::shared_ptr<const vornio::Colour>& colour, vornio::PictureInfo* info);
// What is wrong with --pipe and the options raw frames cannot take ("" when nothing), with
// the frames' size from --pipe; `pipeIn` and `pipeOut`: -i - and -o - are given.
std::string CheckPipe(const RenderOptions& o, bool pipeIn, bool pipeOut, int* width, int* height);
// The settings of a render from the options (all but its times and range).
RenderSettings PlanSettings(const RenderOptions& o, const std::shared_ptr<const vornio::Colour>& colour);
// How outputs are written: -d, --compression, --quality, --colorspace-out.
vornio::WriteOptions PlanWriting(const RenderOptions& o, const std::shared_ptr<const vornio::Colour>& colour);

// A checked render: the plug-in, the job, and what a saved flow records.
struct RenderPlan {
  std::unique_ptr<vornhost::Plugin> plugin;
  RenderJob job;
  PictureSettings pictures;  // the picture options used: the command line's, else the flow's
  std::vector<std::string> warnings;
};

// Checks everything before anything is rendered: the plug-in (a flow names it on the plug-in
// path only), controls, inputs (the first frame's files are read), times and the output.
// Returns 0 with `plan` filled, or an exit code (kExitUsage for bad input) with `error` set.
int PlanRender(const std::vector<std::string>& pluginPath, RenderOptions o, RenderPlan* plan, std::string* error);

// The plug-in a flow names, found by deliverable name or ID on the plug-in path, at the
// version the flow was saved with.
std::unique_ptr<vornhost::Plugin> ResolveFlowPlugin(const Flow& flow, const std::string& flowFile,
                                                    const std::vector<std::string>& pluginPath, std::string* error);

}  // namespace vorn
