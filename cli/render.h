// Rendering stills and sequences of one configured operator.
#pragma once

#include <string>
#include <vector>

#include "vorn_host.h"

namespace vorn {

// "%04d", "%d", or a run of '#' (four digits each) and '@' (one digit each) in the file name,
// not a folder, marks where a frame number goes: "#" and "%04d" give 0007, "@@" gives 07.
bool HasFramePattern(const std::string& s);
// The pattern with the frame number put in (s itself when it has no pattern).
std::string ExpandFramePattern(const std::string& s, long long frame);

struct RenderJob {
  vornhost::Plugin* plugin = nullptr;
  std::vector<uint8_t> stream;       // the configured operator's saved stream
  std::string input, input2, input3;  // files or patterns; empty when not connected
  std::string output;                 // file or pattern
  std::vector<double> times;          // in frames
  bool fast = false;
  int jobs = 1;
  float fps = 30;
  TimeRange range;
  bool quiet = false;
  bool skipExisting = false;  // finished frames are kept: render only the rest
  bool logFrames = false;     // a line on stderr for each frame written or kept, for farm logs
  long long maxPixels = 0;    // the largest input picture read; 0: the reader's default
};

struct RenderCounts {
  size_t written = 0, skipped = 0;
};

// Renders every time of the job: each worker has its own operator loaded from the stream
// and one render batch. Returns 0, or non-zero with `error` set; 130 when interrupted.
int RunRender(const RenderJob& job, std::string* error, RenderCounts* counts = nullptr);

// Installs the Ctrl-C handler that stops renders cleanly.
void InstallInterruptHandler();

}  // namespace vorn
