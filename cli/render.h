// Rendering stills and sequences of one configured operator.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "render_support.h"
#include "vorn_host.h"

namespace vorn {

// "%04d", "%d", or a run of '#' (four digits each) and '@' (one digit each) in the file name,
// not a folder, marks where a frame number goes: "#" and "%04d" give 0007, "@@" gives 07.
bool HasFramePattern(const std::string& s);
// The pattern with the frame number put in (s itself when it has no pattern).
std::string ExpandFramePattern(const std::string& s, long long frame);

// "-" as an input or the output: raw frames on standard input or output.
constexpr const char* kPipe = "-";

// What a render of many frames takes from the command line, for one plug-in or a composition.
struct RenderSettings {
  std::vector<double> times;  // in frames
  bool fast = false;
  int jobs = 1;
  float fps = 30;
  TimeRange range;
  bool quiet = false;
  bool skipExisting = false;  // finished frames are kept: render only the rest
  bool logFrames = false;     // a line on stderr for each frame written or kept, for farm logs
  long long maxPixels = 0;    // the largest input picture read; 0: the reader's default
  // Pictures: the colour config and working space (null: the default), the inputs' colour
  // space ("": what each file says) and dithering.
  std::shared_ptr<const vornio::Colour> colour;
  std::string colorspaceIn;
  bool dither = false;
};

struct RenderJob : RenderSettings {
  vornhost::Plugin* plugin = nullptr;
  std::vector<uint8_t> stream;       // the configured operator's saved stream
  std::string input, input2, input3;  // files, patterns or movies; empty when not connected; "-": stdin
  std::string output;                 // file or pattern; "-": stdout
  // How outputs are written (the source and the seed are set per frame).
  vornio::WriteOptions write;
  bool movie[3] = {};  // input, input2, input3 is a movie: frame N of the render is its frame N
  // Raw frames on standard input (-i -): their size, and whether they run from frame 0 until
  // the input ends rather than over `times`. Each frame holds, one after another, the main
  // picture and the second and third where those are "-".
  int pipeWidth = 0, pipeHeight = 0;
  bool untilEnd = false;
  // Frames made by something other than one plug-in (a composition): renders time t on worker
  // `worker` from the frame's raw pictures; null with `error` set, or when stopped. `history`
  // then says whether its pictures depend on the frames rendered before.
  std::function<std::shared_ptr<const Image>(size_t worker, double t, Image* const in[3], std::string* error)> renderer;
  bool history = false;
};

// Renders every time of the job: each worker has its own operator loaded from the stream
// and one render batch. With raw frames in or out, frames are read, rendered (up to `jobs` at
// once) and written in order; a frame is written only whole. Returns 0, or non-zero with
// `error` set; 130 when interrupted.
int RunRender(const RenderJob& job, std::string* error, RenderCounts* counts = nullptr);

}  // namespace vorn
