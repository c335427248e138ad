#include "farm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// vorn render runs at most this many frames at once; more CPUs are still the task's.
constexpr long long kMaxTaskJobs = 256;

// Bad input to the farm is a usage error unless a call says otherwise.
int Refuse(const std::string& m, int code = kExitUsage) { return Fail(m, code); }

// Runs a program (no shell, nothing on its standard input) and returns its exit code, with
// its standard output in out and its standard error in err; -1 when it cannot be run.
int Run(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr) {
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0) return -1;
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(o[1]);
  close(e[1]);
  if (rc == 0) {
    // Both pipes at once: a program that fills one while we wait on the other would stall.
    std::string discard;
    pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    std::string* to[2] = {out, err ? err : &discard};
    for (int open = 2; open > 0;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          to[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  close(o[0]);
  close(e[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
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
  // Words of these characters mean themselves to the shell wherever an argument stands.
  static const std::regex plain(R"(^[A-Za-z0-9_./:,@%+=-]+$)");
  if (std::regex_match(s, plain)) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool IsSlurmTime(const std::string& s) {
  static const std::regex time(R"(^(\d+(:\d+){0,2}|\d+-\d+(:\d+){0,2}|unlimited|infinite)$)", std::regex::icase);
  return std::regex_match(s, time);
}

bool IsSlurmMemory(const std::string& s) {
  static const std::regex memory(R"(^\d+[KMGTkmgt]?$)");
  return std::regex_match(s, memory);
}

bool IsSlurmDependency(const std::string& s) {
  // A job is a number, or an array task such as 12_3; "after" alone may add +minutes to each.
  static const std::string job = R"(\d+(_\d+)?)";
  static const std::string one = "(after:" + job + R"((\+\d+)?(:)" + job + R"((\+\d+)?)*)" +
                                 "|after(any|burstbuffer|corr|notok|ok):" + job + "(:" + job + ")*|singleton)";
  // One separator for the whole list: "," (all of them) or "?" (any of them).
  static const std::regex list("^(" + one + "(," + one + ")*|" + one + R"((\?)" + one + ")*)$");
  return std::regex_match(s, list);
}

bool IsSlurmName(const std::string& s) {
  static const std::regex name(R"(^[A-Za-z0-9_.-]+$)");
  return std::regex_match(s, name);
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
    << ShellQuote(s.output) << " --skip-existing --quiet --log-frames";
  if (s.jobs > 1) o << " --jobs " << s.jobs;
  if (s.maxPixels != vornio::kMaxPixels) o << " --max-pixels " << s.maxPixels;
  for (const std::string& d : s.pluginDirs) o << " --plugins " << ShellQuote(d);
  o << "\n";
  return o.str();
}

std::vector<std::string> SbatchCommand(const ScriptSpec& s, const std::string& scriptPath) {
  // The caller's words first, so that vorn's own (which status relies on) win over them.
  // --ntasks=1 follows them: an option among them left without its value takes this word,
  // which asks for what sbatch does anyway, or refuses it, and never the array or the script.
  std::vector<std::string> argv = {"sbatch"};
  argv.insert(argv.end(), s.sbatchArgs.begin(), s.sbatchArgs.end());
  argv.push_back("--ntasks=1");
  argv.push_back("--parsable");
  argv.push_back("--job-name=" + s.jobName);
  argv.push_back("--array=" + ArrayList(s.tasks) + (s.arrayThrottle > 0 ? "%" + std::to_string(s.arrayThrottle) : ""));
  argv.push_back("--output=" + (fs::path(s.logDir) / "vorn-%A_%a.log").string());
  auto add = [&](const char* option, const std::string& value) {
    if (!value.empty()) argv.push_back(std::string(option) + "=" + value);
  };
  add("--partition", s.partition);
  add("--time", s.timeLimit);
  add("--cpus-per-task", s.cpusPerTask > 0 ? std::to_string(s.cpusPerTask) : "");
  add("--mem", s.mem);
  add("--account", s.account);
  add("--qos", s.qos);
  add("--dependency", s.dependency);
  argv.push_back(scriptPath);
  return argv;
}

int Submit(const Options& o, const std::vector<std::string>& pluginPath) {
  // Everything is checked before anything is submitted.
  static const std::regex range(R"(^\s*(-?\d+)\s*-\s*(-?\d+)\s*$)");
  std::smatch m;
  if (!std::regex_match(o.frames, m, range)) return Refuse("--frames must be A-B (whole frames)");
  if (o.chunk < 1) return Refuse("--chunk must be at least 1");
  static const std::regex partition(R"(^[A-Za-z0-9_.,-]+$)");
  if (!o.partition.empty() && !std::regex_match(o.partition, partition)) return Refuse("--partition \"" + o.partition + "\" is not a partition name");
  if (!o.timeLimit.empty() && !IsSlurmTime(o.timeLimit))
    return Refuse("--time-limit \"" + o.timeLimit + "\" is not a Slurm time: minutes, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS");
  if (!o.mem.empty() && !IsSlurmMemory(o.mem))
    return Refuse("--mem \"" + o.mem + "\" is not a Slurm memory size: a whole number with K, M, G or T (such as 4G or 500M; megabytes without)");
  if (o.cpusPerTask && *o.cpusPerTask < 1) return Refuse("--cpus-per-task must be at least 1");
  if (o.arrayThrottle && *o.arrayThrottle < 1) return Refuse("--array-throttle must be at least 1");
  if (!o.dependency.empty() && !IsSlurmDependency(o.dependency))
    return Refuse("--dependency \"" + o.dependency + "\" is not a Slurm dependency list such as afterok:123:456, afterany:123 or singleton");
  if (!o.account.empty() && !IsSlurmName(o.account)) return Refuse("--account \"" + o.account + "\" is not an account name");
  if (!o.qos.empty() && !IsSlurmName(o.qos)) return Refuse("--qos \"" + o.qos + "\" is not a QOS name");
  for (const std::string& w : o.sbatchArgs)
    // A word that is no option would be taken for the script, and the job's own options for its arguments.
    if (w.size() < 2 || w[0] != '-' || w == "--")
      return Refuse("--sbatch-arg \"" + w + "\" is not an sbatch option; give each option with its value as one word, such as --mail-type=END");
  const std::string output = fs::absolute(o.output).lexically_normal().string();

  // The tasks' renders, checked as vorn render checks them: the whole range when one render
  // takes it, else the first and the last chunk, which hold the range's ends.
  RenderOptions task;
  task.flow = o.flow;
  task.output = output;
  task.quiet = task.skipExisting = true;
  task.maxPixels = o.maxPixels;
  std::vector<std::string> warnings;
  std::string historyPlugin;  // the plug-in, when its pictures depend on the frames before
  auto plan = [&](const std::string& frames) {
    task.frames = frames;
    RenderPlan p;
    std::string e;
    const int rc = PlanRender(pluginPath, task, &p, &e);
    if (rc != 0) return Refuse(e, rc);
    warnings = p.warnings;
    if (vornhost::ReadPluginFlags(p.plugin->path()) & vornhost::kPluginRenderHistory) historyPlugin = p.plugin->deliverable();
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
  // Each task starts afresh, so such a plug-in's frames equal a local render only in one task.
  if (!historyPlugin.empty() && ChunkCount(a, b, o.chunk) > 1)
    return Refuse(historyPlugin + "'s pictures depend on the frames rendered before them, so a farm renders it in one task: "
                  "give --chunk " + std::to_string(static_cast<unsigned long long>(b - a) + 1) + " or more");
  // A task uses its CPUs across the frames of its chunk, except where each frame needs the
  // ones before it rendered first.
  int jobs = o.cpusPerTask ? static_cast<int>(std::min<long long>(*o.cpusPerTask, kMaxTaskJobs)) : 1;
  if (jobs > 1 && !historyPlugin.empty()) {
    warnings.push_back(historyPlugin + "'s pictures depend on the frames rendered before them: each task renders its frames one at a time, "
                       "whatever --cpus-per-task");
    jobs = 1;
  }
  for (const std::string& w : warnings) Warn(w);
  std::error_code ec;

  ScriptSpec s;
  s.vorn = ExePath();
  s.flow = fs::absolute(o.flow).lexically_normal().string();
  s.output = output;
  for (const std::string& d : o.pluginDirs) s.pluginDirs.push_back(fs::absolute(d).string());
  s.maxPixels = o.maxPixels;
  s.jobs = jobs;
  s.chunks = MakeChunks(a, b, o.chunk);
  s.partition = o.partition;
  s.timeLimit = o.timeLimit;
  s.mem = o.mem;
  s.account = o.account;
  s.qos = o.qos;
  s.dependency = o.dependency;
  s.cpusPerTask = o.cpusPerTask.value_or(0);
  s.arrayThrottle = o.arrayThrottle.value_or(0);
  s.sbatchArgs = o.sbatchArgs;
  s.jobName = "vorn-" + fs::path(o.flow).stem().string();
  for (char& c : s.jobName)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  s.logDir = o.logDir.empty() ? (fs::path(s.flow).parent_path() / "farm-logs").string() : fs::absolute(o.logDir).string();
  // Slurm reads % and backslashes in a log's name as its own patterns, and status names each
  // log on a line.
  if (s.logDir.find_first_of("\r\n%\\") != std::string::npos)
    return Refuse("log folder \"" + s.logDir + "\": Slurm cannot take a path with %, backslashes or line breaks here; "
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
  const std::string scriptPath = (fs::path(s.logDir) / (s.jobName + "-" + std::to_string(std::time(nullptr)) + "-" +
                                                        std::to_string(getpid()) + ".sh")).string();
  const std::vector<std::string> command = SbatchCommand(s, scriptPath);
  if (o.dryRun) {
    std::string line;
    for (const std::string& w : command) line += (line.empty() ? "" : " ") + ShellQuote(w);
    std::cout << line << "\n" << script;
    return 0;
  }
  fs::create_directories(s.logDir, ec);
  {
    std::ofstream f(scriptPath);
    f << script;
    if (!f) return Refuse("cannot write " + scriptPath, 1);
  }
  std::string out, said;
  const int rc = Run(command, &out, &said);
  said = Trimmed(said);
  const std::string job = out.substr(0, out.find_first_of(";\n"));
  static const std::regex jobId(R"(^\d+$)");
  if (rc != 0 || !std::regex_match(job, jobId)) {
    fs::remove(scriptPath, ec);  // nothing was submitted: leave nothing behind
    if (rc < 0) return Refuse("cannot run sbatch (is Slurm installed?)", 1);
    if (rc == 0) return Refuse("sbatch gave no job number: \"" + Trimmed(out) + "\"", 1);
    return Refuse("sbatch refused the job (exit " + std::to_string(rc) + ")" + (said.empty() ? "" : ": " + said), 1);
  }
  if (!said.empty()) std::cerr << said << "\n";
  json record = {{"job", job},   {"flow", s.flow},           {"output", s.output}, {"log_dir", s.logDir},
                 {"script", scriptPath}, {"sbatch", command}, {"tasks", s.tasks}};
  json chunks = json::array();
  for (const Chunk& c : s.chunks) chunks.push_back({c.first, c.last});
  record["chunks"] = chunks;
  fs::create_directories(StateDir(), ec);
  std::ofstream(fs::path(StateDir()) / (job + ".json")) << record.dump(2) << "\n";
  std::cout << "submitted job " << job << ": " << s.tasks.size() << " of " << s.chunks.size() << " chunks (frames " << a << "-" << b
            << "), logs in " << s.logDir << "\n";
  return 0;
}

namespace {

// The record of a job vorn submitted, checked as a job number first: 0, or the exit code
// after saying what is wrong.
int FindRecord(const std::string& job, fs::path* path) {
  static const std::regex jobId(R"(^\d+$)");
  if (!std::regex_match(job, jobId)) return Refuse("\"" + job + "\" is not a job number");
  *path = fs::path(StateDir()) / (job + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return Refuse("job " + job + " was not submitted by vorn farm on this account", 1);
  return 0;
}

// The last line of a task's log that reports an error, or "".
std::string LastError(const std::string& log) {
  std::ifstream f(log, std::ios::binary);
  if (!f) return "";
  // The end of the log is enough: a task fails on its last lines.
  constexpr std::streamoff kTail = 64 * 1024;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(size > kTail ? size - kTail : 0);
  std::string line, found;
  while (std::getline(f, line))
    if (line.find("error:") != std::string::npos) found = Trimmed(line);
  return found;
}

struct TaskState {
  size_t chunk;
  std::string state;  // Slurm's word, or ours when Slurm no longer knows the task
  const char* status;  // done, running, pending or failed
  long long present, total;
};

}  // namespace

int Status(const std::string& job, bool asJson) {
  fs::path recordPath;
  if (const int rc = FindRecord(job, &recordPath); rc != 0) return rc;
  std::ifstream f(recordPath);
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
      if (idx.size() > 2 && idx.front() == '[') {  // a pending range such as [1-3] or [1-3%2]
        idx = idx.substr(1, idx.find_first_of("]%") - 1);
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
  if (Run({"sacct", "-j", job, "-n", "-P", "-X", "-o", "JobID,State"}, &out) == 0) {
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
      const size_t bar = line.find('|');
      if (bar != std::string::npos) take(line.substr(0, bar), line.substr(bar + 1, line.find(' ', bar) - bar - 1));
    }
  }
  out.clear();
  if (Run({"squeue", "-j", job, "-h", "-r", "-o", "%i|%T"}, &out) == 0) {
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
  std::map<std::string, int> counts = {{"done", 0}, {"running", 0}, {"pending", 0}, {"failed", 0}};
  std::vector<TaskState> tasks;
  for (size_t t : record.tasks) {
    const Chunk& c = chunks[t];
    const long long frames = c.last - c.first + 1;
    // Neither queued nor in the accounting (a cluster may keep none): judged by its frames.
    const std::string st = state.count(t) ? state[t] : (present[t] == frames ? "COMPLETED" : "ENDED WITHOUT ALL ITS FRAMES");
    const char* status = st == "COMPLETED"                        ? "done"
                         : st == "RUNNING" || st == "COMPLETING" ? "running"
                         : st == "PENDING" || st == "REQUEUED" || st == "CONFIGURING" || st == "UNKNOWN" ? "pending"
                                                                                                          : "failed";
    ++counts[status];
    tasks.push_back({t, st, status, present[t], frames});
  }
  const int failed = counts["failed"];
  const std::string folder = fs::path(pattern).parent_path().string();
  if (asJson) {
    json j = {{"job", job}, {"output", pattern}, {"log_dir", record.logDir}, {"counts", counts},
              {"frames", {{"present", found}, {"total", total}}}};
    json list = json::array(), failures = json::array();
    for (const TaskState& t : tasks) {
      const Chunk& c = chunks[t.chunk];
      json one = {{"chunk", t.chunk}, {"first", c.first}, {"last", c.last}, {"state", t.state}, {"status", t.status},
                  {"frames_present", t.present}, {"frames_total", t.total}, {"log", LogFile(record.logDir, job, t.chunk)}};
      list.push_back(one);
      if (std::string(t.status) != "failed") continue;
      one["error"] = LastError(one["log"]);
      failures.push_back(one);
    }
    j["chunks"] = list;
    j["failed"] = failures;
    std::cout << j.dump(2) << "\n";
    return failed ? 1 : 0;
  }
  std::cout << "job " << job << ": " << counts["done"] << " done, " << counts["running"] << " running, " << counts["pending"]
            << " pending, " << failed << " failed chunks; " << found << " of " << total << " frames present in " << folder << "\n";
  for (const TaskState& t : tasks) {
    if (std::string(t.status) != "failed") continue;
    const Chunk& c = chunks[t.chunk];
    const std::string log = LogFile(record.logDir, job, t.chunk), error = LastError(log);
    std::cout << "  failed: chunk " << t.chunk << " (frames " << c.first << "-" << c.last << ") " << t.state << ", log " << log
              << "\n";
    if (!error.empty()) std::cout << "          " << error << "\n";
  }
  if (failed) std::cout << "  resubmit the missing frames with: vorn farm submit --resume (same arguments)\n";
  return failed ? 1 : 0;
}

int Cancel(const std::string& job) {
  fs::path recordPath;
  if (const int rc = FindRecord(job, &recordPath); rc != 0) return rc;
  std::string out, said;
  const int rc = Run({"scancel", job}, &out, &said);
  said = Trimmed(out + said);
  if (rc < 0) return Refuse("cannot run scancel (is Slurm installed?)", 1);
  if (rc != 0) return Refuse("scancel could not cancel job " + job + " (exit " + std::to_string(rc) + ")" + (said.empty() ? "" : ": " + said), rc);
  if (!said.empty()) std::cerr << said << "\n";
  std::cout << "cancelled job " << job << " (scancel " << job << "): its pending and running chunks stop; frames already written are kept, "
            << "and vorn farm submit --resume (same arguments) renders the rest\n";
  return 0;
}

}  // namespace vorn::farm
