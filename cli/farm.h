// Long sequences on a Slurm cluster: one job array, one task per chunk of frames.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image_io.h"

namespace vorn::farm {

struct Chunk {
  long long first = 0, last = 0;  // inclusive frame numbers
};

// The most chunks (tasks of one job array) a submit makes.
constexpr size_t kMaxChunks = 100000;

// Frames first..last split into chunks of `size` (the last may be shorter).
std::vector<Chunk> MakeChunks(long long first, long long last, long long size);

// Indices of the chunks with at least one frame not finished: missing, empty or unreadable.
std::vector<size_t> ChunksWithMissingFrames(const std::vector<Chunk>& chunks, const std::string& pattern);

// A word for a POSIX shell, quoted so that nothing in it is interpreted.
std::string ShellQuote(const std::string& s);

struct ScriptSpec {
  std::string vorn;        // absolute path of the vorn executable
  std::string flow;        // absolute path of the flow file
  std::string output;      // absolute output pattern
  std::vector<std::string> pluginDirs;
  long long maxPixels = vornio::kMaxPixels;
  std::vector<Chunk> chunks;
  std::vector<size_t> tasks;  // the chunk indices to submit
  std::string partition, timeLimit, jobName, logDir;
};

// The sbatch script of one job array: task i renders chunk i, skipping finished frames.
std::string SbatchScript(const ScriptSpec& job);
// "0-3" or "0,2,5" for the --array line.
std::string ArrayList(const std::vector<size_t>& tasks);

struct Options {
  std::string flow, frames, output, partition, timeLimit, logDir;
  long long chunk = 10;
  long long maxPixels = vornio::kMaxPixels;
  bool dryRun = false, resume = false;
  std::vector<std::string> pluginDirs;
};

// vorn farm submit / vorn farm status; return exit codes.
int Submit(const Options& o, const std::vector<std::string>& pluginPath);
int Status(const std::string& job);

}  // namespace vorn::farm
