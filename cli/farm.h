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

// A word for a POSIX shell, quoted (when it needs it) so that nothing in it is interpreted.
std::string ShellQuote(const std::string& s);

// Slurm's own forms, checked before anything is submitted.
// A time: minutes, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS (or UNLIMITED, INFINITE).
bool IsSlurmTime(const std::string& s);
// Memory: a whole number with an optional K, M, G or T (megabytes without); 0 is a whole node's.
bool IsSlurmMemory(const std::string& s);
// A dependency list such as afterok:12:13,afterany:14 (or with ? between), or singleton.
bool IsSlurmDependency(const std::string& s);
// An account or QOS name.
bool IsSlurmName(const std::string& s);

struct ScriptSpec {
  std::string vorn;        // absolute path of the vorn executable
  std::string flow;        // absolute path of the flow file
  std::string output;      // absolute output pattern
  std::vector<std::string> pluginDirs;
  long long maxPixels = vornio::kMaxPixels;
  int jobs = 1;            // frames a task renders at once
  std::vector<Chunk> chunks;
  std::vector<size_t> tasks;  // the chunk indices to submit
  std::string partition, timeLimit, jobName, logDir;
  std::string mem, account, qos, dependency;
  long long cpusPerTask = 0, arrayThrottle = 0;  // 0: not asked for
  std::vector<std::string> sbatchArgs;           // passed as they are, one argv word each
};

// The sbatch script of one job array: task i renders chunk i, skipping finished frames.
std::string SbatchScript(const ScriptSpec& job);
// sbatch's argv for the job, one word per option (no shell reads them), ending in the script.
std::vector<std::string> SbatchCommand(const ScriptSpec& job, const std::string& scriptPath);
// "0-3" or "0,2,5" for --array.
std::string ArrayList(const std::vector<size_t>& tasks);

struct Options {
  std::string flow, frames, output, partition, timeLimit, logDir;
  std::string mem, account, qos, dependency;
  std::optional<long long> cpusPerTask, arrayThrottle;
  std::vector<std::string> sbatchArgs;
  long long chunk = 10;
  long long maxPixels = vornio::kMaxPixels;
  bool dryRun = false, resume = false;
  std::vector<std::string> pluginDirs;
};

// vorn farm submit / status / cancel; return exit codes.
int Submit(const Options& o, const std::vector<std::string>& pluginPath);
int Status(const std::string& job, bool asJson);
int Cancel(const std::string& job);

}  // namespace vorn::farm
