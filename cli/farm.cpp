#include "farm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "flow.h"
#include "image_io.h"
#include "plan.h"
#include "render.h"
#include "text.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::farm {

namespace {

// Bad input to the farm is a usage error unless a call says otherwise.
int Refuse(const std::string& m, int code = kExitUsage) { return Fail(m, code); }

// Runs a program (no shell) and returns its exit code and standard output; its standard
// error goes to errFile when one is given, else nowhere.
int RunCapture(const std::vector<std::string>& argv, std::string* out, const std::string& errFile = "") {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.empty() ? "/dev/null" : errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string StateDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home && *home ? home : "/tmp") / ".local" / "state";
  return (base / "vorn" / "farm").string();
}

std::string ExePath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Calls f(frame) for the frames of c in order while it returns true; false when it stopped.
template <class F>
bool EachFrame(const Chunk& c, F&& f) {
  if (c.last < c.first) return true;
  for (long long frame = c.first;; ++frame) {
    if (!f(frame)) return false;
    if (frame == c.last) return true;  // before ++: the last frame may be the largest number
  }
}

// The chunks of first..last (first <= last) and chunk i of them, counted unsigned: near the
// ends of the range first + i * size overflows.
unsigned long long ChunkCount(long long first, long long last, long long size) {
  return (static_cast<unsigned long long>(last) - static_cast<unsigned long long>(first)) / static_cast<unsigned long long>(size) + 1;
}
Chunk ChunkAt(long long first, long long last, long long size, unsigned long long i) {
  const unsigned long long span = static_cast<unsigned long long>(last) - static_cast<unsigned long long>(first);
  const unsigned long long offset = i * static_cast<unsigned long long>(size);
  const long long a = static_cast<long long>(static_cast<unsigned long long>(first) + offset);
  return {a, span - offset < static_cast<unsigned long long>(size) ? last : a + (size - 1)};
}

std::string LogFile(const std::string& logDir, const std::string& job, size_t task) {
  return (fs::path(logDir) / ("vorn-" + job + "_" + std::to_string(task) + ".log")).string();
}

// What Submit records of a job.
struct Record {
  std::vector<Chunk> chunks;
  std::vector<size_t> tasks;
  std::string output, logDir;
};

// Checks a job record so that no damaged number reaches a loop over frames; "" when sound,
// else what is wrong. In order, apart and within 1e9 either way, the chunks hold no more
// than the 2e9 + 1 frames a submit can make.
std::string ReadRecord(const json& r, Record* out) {
  if (r.is_discarded()) return "it is not JSON";
  if (!r.is_object()) return "it is not a job record (a JSON object)";
  const auto chunks = r.find("chunks");
  if (chunks == r.end() || !chunks->is_array() || chunks->empty() || chunks->size() > kMaxChunks)
    return "\"chunks\" is not a list of 1 to " + std::to_string(kMaxChunks) + " chunks";
  for (size_t i = 0; i < chunks->size(); ++i) {
    const json& c = (*chunks)[i];
    const std::string name = "chunk " + std::to_string(i);
    // Integers only: 1.5 is no frame, and 1.0 is not what a submit writes.
    if (!c.is_array() || c.size() != 2 || !c[0].is_number_integer() || !c[1].is_number_integer())
      return name + " is not two whole frame numbers";
    if (!UsableTime(c[0].get<double>()) || !UsableTime(c[1].get<double>())) return name + " has frames beyond -1e9..1e9";
    const Chunk k{c[0].get<long long>(), c[1].get<long long>()};
    if (k.last < k.first) return name + " ends before it starts";
    if (i > 0 && k.first <= out->chunks.back().last) return name + " does not come after chunk " + std::to_string(i - 1);
    out->chunks.push_back(k);
  }
  const auto tasks = r.find("tasks");
  bool tasksOk = tasks != r.end() && tasks->is_array();
  for (size_t i = 0; tasksOk && i < tasks->size(); ++i) {
    const json& t = (*tasks)[i];
    tasksOk = t.is_number_unsigned() && t.get<unsigned long long>() < out->chunks.size() &&
              (i == 0 || t.get<size_t>() > out->tasks.back());
    if (tasksOk) out->tasks.push_back(t.get<size_t>());
  }
  if (!tasksOk) return "\"tasks\" is not a list of chunk numbers in increasing order";
  const auto output = r.find("output");
  if (output == r.end() || !output->is_string() || !HasFramePattern(output->get<std::string>()))
    return "\"output\" is not a file name with a frame pattern";
  out->output = output->get<std::string>();
  const auto logDir = r.find("log_dir");
  if (logDir == r.end() || !logDir->is_string()) return "\"log_dir\" is not a folder name";
  out->logDir = logDir->get<std::string>();
  return "";
}

}  // namespace

std::vector<Chunk> MakeChunks(long long first, long long last, long long size) {
  std::vector<Chunk> chunks;
  if (size < 1 || last < first) return chunks;
  const unsigned long long n = ChunkCount(first, last, size);
  for (unsigned long long i = 0; i < n; ++i) chunks.push_back(ChunkAt(first, last, size, i));
  return chunks;
}

std::vector<size_t> ChunksWithMissingFrames(const std::vector<Chunk>& chunks, const std::string& pattern) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < chunks.size(); ++i)
    if (!EachFrame(chunks[i], [&](long long f) { return vornio::FrameComplete(ExpandFramePattern(pattern, f)); })) missing.push_back(i);
  return missing;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ArrayList(const std::vector<size_t>& tasks) {
  bool contiguous = !tasks.empty();
  for (size_t i = 1; i < tasks.size(); ++i) contiguous = contiguous && tasks[i] == tasks[i - 1] + 1;
  if (contiguous) return std::to_string(tasks.front()) + "-" + std::to_string(tasks.back());
  std::string s;
  for (size_t t : tasks) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

std::string SbatchScript(const ScriptSpec& s) {
  std::ostringstream o;
  o << "#!/bin/bash\n";
  o << "#SBATCH --job-name=" << s.jobName << "\n";
  o << "#SBATCH --array=" << ArrayList(s.tasks) << "\n";
  o << "#SBATCH --output=" << (fs::path(s.logDir) / "vorn-%A_%a.log").string() << "\n";
  o << "#SBATCH --ntasks=1\n";
  if (!s.partition.empty()) o << "#SBATCH --partition=" << s.partition << "\n";
  if (!s.timeLimit.empty()) o << "#SBATCH --time=" << s.timeLimit << "\n";
  o << "# One task per chunk; frames already written are complete and are kept.\n";
  o << "set -euo pipefail\n";
  o << "first=(";
  for (const Chunk& c : s.chunks) o << " " << c.first;
  o << " )\nlast=(";
  for (const Chunk& c : s.chunks) o << " " << c.last;
  o << " )\n";
  o << "i=${SLURM_ARRAY_TASK_ID:?not running as an array task}\n";
  o << "echo \"vorn chunk $i: frames ${first[$i]}-${last[$i]} on $(hostname)\"\n";
  o << "exec " << ShellQuote(s.vorn) << " render --flow " << ShellQuote(s.flow) << " --frames \"${first[$i]}-${last[$i]}\" -o "
    << ShellQuote(s.output) << " --skip-existing --quiet";
  if (s.maxPixels != vornio::kMaxPixels) o << " --max-pixels " << s.maxPixels;
  for (const std::string& d : s.pluginDirs) o << " --plugins " << ShellQuote(d);
  o << "\n";
  return o.str();
}

int Submit(const Options& o, const std::vector<std::string>& pluginPath) {
  // Everything is checked before anything is submitted.
  static const std::regex range(R"(^\s*(-?\d+)\s*-\s*(-?\d+)\s*$)");
  std::smatch m;
  if (!std::regex_match(o.frames, m, range)) return Refuse("--frames must be A-B (whole frames)");
  if (o.chunk < 1) return Refuse("--chunk must be at least 1");
  static const std::regex partition(R"(^[A-Za-z0-9_.,-]+$)"), timeLimit(R"(^[0-9:-]+$)");
  if (!o.partition.empty() && !std::regex_match(o.partition, partition)) return Refuse("--partition \"" + o.partition + "\" is not a partition name");
  if (!o.timeLimit.empty() && !std::regex_match(o.timeLimit, timeLimit)) return Refuse("--time-limit \"" + o.timeLimit + "\" is not a Slurm time (such as 30 or 1:00:00)");
  const std::string output = fs::absolute(o.output).lexically_normal().string();

  // The tasks' renders, checked as vorn render checks them: the whole range when one render
  // takes it, else the first and the last chunk, which hold the range's ends.
  RenderOptions task;
  task.flow = o.flow;
  task.output = output;
  task.quiet = task.skipExisting = true;
  task.maxPixels = o.maxPixels;
  std::vector<std::string> warnings;
  auto plan = [&](const std::string& frames) {
    task.frames = frames;
    RenderPlan p;
    std::string e;
    const int rc = PlanRender(pluginPath, task, &p, &e);
    if (rc != 0) return Refuse(e, rc);
    warnings = p.warnings;
    return 0;
  };
  long long a, b;
  std::string e;
  if (ParseFrames(o.frames, &e)) {
    if (const int rc = plan(o.frames); rc != 0) return rc;
    a = std::stoll(m[1]);
    b = std::stoll(m[2]);
  } else {
    try {
      a = std::stoll(m[1]);
      b = std::stoll(m[2]);
    } catch (const std::exception&) {
      return Refuse(e);
    }
    if (b < a) return Refuse(e);
    // A task's chunk may be one frame, but the job is a sequence.
    if (!HasFramePattern(output)) return Refuse("-o \"" + output + "\" needs a frame pattern such as out.%04d.png for a sequence");
    const unsigned long long n = ChunkCount(a, b, o.chunk);
    for (const Chunk& c : {ChunkAt(a, b, o.chunk, 0), ChunkAt(a, b, o.chunk, n - 1)})
      if (const int rc = plan(std::to_string(c.first) + "-" + std::to_string(c.last)); rc != 0) return rc;
  }
  if (ChunkCount(a, b, o.chunk) > kMaxChunks)
    return Refuse("too many chunks (at most " + std::to_string(kMaxChunks) + "); use a larger --chunk");
  for (const std::string& w : warnings) std::cerr << "vorn: warning: " << w << "\n";
  std::error_code ec;

  ScriptSpec s;
  s.vorn = ExePath();
  s.flow = fs::absolute(o.flow).lexically_normal().string();
  s.output = output;
  for (const std::string& d : o.pluginDirs) s.pluginDirs.push_back(fs::absolute(d).string());
  s.maxPixels = o.maxPixels;
  s.chunks = MakeChunks(a, b, o.chunk);
  s.partition = o.partition;
  s.timeLimit = o.timeLimit;
  s.jobName = "vorn-" + fs::path(o.flow).stem().string();
  for (char& c : s.jobName)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  s.logDir = o.logDir.empty() ? (fs::path(s.flow).parent_path() / "farm-logs").string() : fs::absolute(o.logDir).string();
  // The log folder goes into an #SBATCH line, which no quoting protects: a line break would
  // add directives, a space ends the path and % is Slurm's own file-name pattern.
  if (s.logDir.find_first_of(" \t\r\n%'\"\\") != std::string::npos)
    return Refuse("log folder \"" + s.logDir + "\": Slurm cannot take a path with spaces, quotes, backslashes or % here; "
                "choose another with --log-dir");
  if (o.resume) {
    s.tasks = ChunksWithMissingFrames(s.chunks, output);
    if (s.tasks.empty()) {
      std::cout << "every frame of " << a << "-" << b << " is present; nothing to submit\n";
      return 0;
    }
  } else {
    for (size_t i = 0; i < s.chunks.size(); ++i) s.tasks.push_back(i);
  }
  const std::string script = SbatchScript(s);
  if (o.dryRun) {
    std::cout << script;
    return 0;
  }
  fs::create_directories(s.logDir, ec);
  const std::string scriptPath = (fs::path(s.logDir) / (s.jobName + "-" + std::to_string(std::time(nullptr)) + "-" +
                                                        std::to_string(getpid()) + ".sh")).string();
  {
    std::ofstream f(scriptPath);
    f << script;
    if (!f) return Refuse("cannot write " + scriptPath, 1);
  }
  std::string out;
  const std::string errPath = scriptPath + ".err";
  const int rc = RunCapture({"sbatch", "--parsable", scriptPath}, &out, errPath);
  std::string said;
  {
    std::ifstream err(errPath);
    said.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  }
  fs::remove(errPath, ec);
  if (rc != 0) {
    fs::remove(scriptPath, ec);  // nothing was submitted: leave nothing behind
    if (rc < 0) return Refuse("cannot run sbatch (is Slurm installed?)", 1);
    return Refuse("sbatch refused the job (exit " + std::to_string(rc) + ")" + (said.empty() ? "" : ": " + said), 1);
  }
  const std::string job = out.substr(0, out.find_first_of(";\n"));
  json record = {{"job", job}, {"flow", s.flow}, {"output", s.output}, {"log_dir", s.logDir}, {"script", scriptPath},
                 {"tasks", s.tasks}};
  json chunks = json::array();
  for (const Chunk& c : s.chunks) chunks.push_back({c.first, c.last});
  record["chunks"] = chunks;
  fs::create_directories(StateDir(), ec);
  std::ofstream(fs::path(StateDir()) / (job + ".json")) << record.dump(2) << "\n";
  std::cout << "submitted job " << job << ": " << s.tasks.size() << " of " << s.chunks.size() << " chunks (frames " << a << "-" << b
            << "), logs in " << s.logDir << "\n";
  return 0;
}

int Status(const std::string& job) {
  static const std::regex jobId(R"(^\d+$)");
  if (!std::regex_match(job, jobId)) return Refuse("\"" + job + "\" is not a job number");
  const fs::path recordPath = fs::path(StateDir()) / (job + ".json");
  std::ifstream f(recordPath);
  if (!f) return Refuse("job " + job + " was not submitted by vorn farm on this account", 1);
  Record record;
  const std::string damage = ReadRecord(json::parse(f, nullptr, false), &record);
  if (!damage.empty()) return Refuse("the record of job " + job + " (" + recordPath.string() + ") is damaged: " + damage, 1);
  const std::vector<Chunk>& chunks = record.chunks;
  const std::string& pattern = record.output;

  // Task states from the accounting, and from the queue for what accounting lacks.
  std::map<size_t, std::string> state;
  std::string out;
  // One line of the queue or the accounting; a line it cannot read is passed over.
  auto take = [&](const std::string& id, const std::string& st) {
    const size_t us = id.find('_');
    if (us == std::string::npos) return;
    std::string idx = id.substr(us + 1);
    try {
      if (idx.size() > 2 && idx.front() == '[') {  // a pending range such as [1-3]
        idx = idx.substr(1, idx.find(']') - 1);
        std::stringstream ss(idx);
        std::string part;
        while (std::getline(ss, part, ',')) {
          const size_t dash = part.find('-');
          const size_t lo = std::stoul(part.substr(0, dash)), hi = dash == std::string::npos ? lo : std::stoul(part.substr(dash + 1));
          for (size_t i = lo; i <= hi && i < chunks.size(); ++i) state[i] = st;
        }
        return;
      }
      state[std::stoul(idx)] = st;
    } catch (const std::exception&) {
    }
  };
  if (RunCapture({"sacct", "-j", job, "-n", "-P", "-X", "-o", "JobID,State"}, &out) == 0) {
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
      const size_t bar = line.find('|');
      if (bar != std::string::npos) take(line.substr(0, bar), line.substr(bar + 1, line.find(' ', bar) - bar - 1));
    }
  }
  out.clear();
  if (RunCapture({"squeue", "-j", job, "-h", "-r", "-o", "%i|%T"}, &out) == 0) {
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
      const size_t bar = line.find('|');
      if (bar != std::string::npos) take(line.substr(0, bar), line.substr(bar + 1));
    }
  }
  std::vector<long long> present(chunks.size(), 0);
  long long found = 0, total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EachFrame(chunks[i], [&](long long fr) {
      present[i] += vornio::FrameComplete(ExpandFramePattern(pattern, fr)) ? 1 : 0;
      return true;
    });
    found += present[i];
    total += chunks[i].last - chunks[i].first + 1;
  }
  int pending = 0, running = 0, done = 0, failed = 0;
  std::vector<std::string> failures;
  for (size_t t : record.tasks) {
    const Chunk& c = chunks[t];
    // Neither queued nor in the accounting (a cluster may keep none): judged by its frames.
    const std::string st =
        state.count(t) ? state[t] : (present[t] == c.last - c.first + 1 ? "COMPLETED" : "ENDED WITHOUT ALL ITS FRAMES");
    if (st == "COMPLETED") ++done;
    else if (st == "RUNNING" || st == "COMPLETING") ++running;
    else if (st == "PENDING" || st == "REQUEUED" || st == "CONFIGURING" || st == "UNKNOWN") ++pending;
    else {
      ++failed;
      failures.push_back("chunk " + std::to_string(t) + " (frames " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                         ") " + st + ", log " + LogFile(record.logDir, job, t));
    }
  }
  std::cout << "job " << job << ": " << done << " done, " << running << " running, " << pending << " pending, " << failed
            << " failed chunks; " << found << " of " << total << " frames present in " << fs::path(pattern).parent_path().string()
            << "\n";
  for (const std::string& l : failures) std::cout << "  failed: " << l << "\n";
  if (failed) std::cout << "  resubmit the missing frames with: vorn farm submit --resume (same arguments)\n";
  return failed ? 1 : 0;
}

}  // namespace vorn::farm
