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

#include "catalogue.h"
#include "flow.h"
#include "render.h"
#include "vorn_host.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::farm {

namespace {

int Fail(const std::string& m, int code = 2) {
  std::cerr << "vorn: error: " << m << "\n";
  return code;
}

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

bool ParseFrameRange(const std::string& s, long long* a, long long* b) {
  static const std::regex re(R"(^\s*(-?\d{1,15})\s*-\s*(-?\d{1,15})\s*$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return false;
  *a = std::stoll(m[1]);
  *b = std::stoll(m[2]);
  return true;
}

std::string LogFile(const std::string& logDir, const std::string& job, size_t task) {
  return (fs::path(logDir) / ("vorn-" + job + "_" + std::to_string(task) + ".log")).string();
}

}  // namespace

std::vector<Chunk> MakeChunks(long long first, long long last, long long size) {
  std::vector<Chunk> chunks;
  if (size < 1 || last < first) return chunks;
  for (long long a = first;; a += size) {
    // The frames left after a, counted unsigned: near the ends of the range a + size overflows.
    const unsigned long long left = static_cast<unsigned long long>(last) - static_cast<unsigned long long>(a);
    if (left < static_cast<unsigned long long>(size)) {
      chunks.push_back({a, last});
      break;
    }
    chunks.push_back({a, a + size - 1});
  }
  return chunks;
}

std::vector<size_t> ChunksWithMissingFrames(const std::vector<Chunk>& chunks, const std::string& pattern) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < chunks.size(); ++i)
    for (long long f = chunks[i].first; f <= chunks[i].last; ++f) {
      std::error_code ec;
      if (!fs::exists(ExpandFramePattern(pattern, f), ec)) {
        missing.push_back(i);
        break;
      }
    }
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
  for (const std::string& d : s.pluginDirs) o << " --plugins " << ShellQuote(d);
  o << "\n";
  return o.str();
}

int Submit(const Options& o, const std::vector<std::string>& pluginPath) {
  // Everything is checked before anything is submitted.
  long long a, b;
  if (o.frames.empty() || !ParseFrameRange(o.frames, &a, &b)) return Fail("--frames must be A-B (whole frames)");
  if (b < a) return Fail("--frames " + o.frames + " is an empty range");
  if (o.chunk < 1) return Fail("--chunk must be at least 1");
  if ((b - a) / o.chunk > 100000) return Fail("too many chunks; use a larger --chunk");
  if (!HasFramePattern(o.output)) return Fail("-o \"" + o.output + "\" needs a frame number pattern such as out.%04d.png");
  static const std::regex partition(R"(^[A-Za-z0-9_.,-]+$)"), timeLimit(R"(^[0-9:-]+$)");
  if (!o.partition.empty() && !std::regex_match(o.partition, partition)) return Fail("--partition \"" + o.partition + "\" is not a partition name");
  if (!o.timeLimit.empty() && !std::regex_match(o.timeLimit, timeLimit)) return Fail("--time-limit \"" + o.timeLimit + "\" is not a Slurm time (such as 30 or 1:00:00)");
  std::string e;
  auto flow = LoadFlow(o.flow, &e);
  if (!flow) return Fail(e);
  auto plugin = ResolvePlugin(flow->deliverable, pluginPath, &e);
  if (!plugin) return Fail(o.flow + ": " + e);
  if (!vornhost::LoadOperator(plugin->registry(), flow->stream, &e)) return Fail(o.flow + ": " + e);
  const std::string output = fs::absolute(o.output).lexically_normal().string();
  std::error_code ec;
  if (!fs::is_directory(fs::path(output).parent_path(), ec)) return Fail("-o: folder " + fs::path(output).parent_path().string() + " does not exist");

  ScriptSpec s;
  s.vorn = ExePath();
  s.flow = fs::absolute(o.flow).lexically_normal().string();
  s.output = output;
  for (const std::string& d : o.pluginDirs) s.pluginDirs.push_back(fs::absolute(d).string());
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
    return Fail("log folder \"" + s.logDir + "\": Slurm cannot take a path with spaces, quotes, backslashes or % here; "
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
    if (!f) return Fail("cannot write " + scriptPath, 1);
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
    if (rc < 0) return Fail("cannot run sbatch (is Slurm installed?)", 1);
    return Fail("sbatch refused the job (exit " + std::to_string(rc) + ")" + (said.empty() ? "" : ": " + said), 1);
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
  if (!std::regex_match(job, jobId)) return Fail("\"" + job + "\" is not a job number");
  const fs::path recordPath = fs::path(StateDir()) / (job + ".json");
  std::ifstream f(recordPath);
  json record = json::parse(f, nullptr, false);
  if (!f || record.is_discarded()) return Fail("job " + job + " was not submitted by vorn farm on this account", 1);
  std::vector<Chunk> chunks;
  std::string pattern, logDir;
  std::vector<size_t> tasks;
  try {
    for (const json& c : record.at("chunks")) chunks.push_back({c.at(0).get<long long>(), c.at(1).get<long long>()});
    pattern = record.at("output").get<std::string>();
    logDir = record.at("log_dir").get<std::string>();
    tasks = record.at("tasks").get<std::vector<size_t>>();
  } catch (const json::exception&) {
    return Fail("the record of job " + job + " (" + recordPath.string() + ") is damaged", 1);
  }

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
  int pending = 0, running = 0, done = 0, failed = 0;
  long long present = 0, total = 0;
  std::vector<std::string> failures;
  auto chunkComplete = [&](const Chunk& c) {
    for (long long fr = c.first; fr <= c.last; ++fr) {
      std::error_code ec;
      if (!fs::exists(ExpandFramePattern(pattern, fr), ec)) return false;
    }
    return true;
  };
  for (size_t t : tasks) {
    if (t >= chunks.size()) continue;
    // Neither queued nor in the accounting (a cluster may keep none): judged by its frames.
    std::string st = state.count(t) ? state[t] : (chunkComplete(chunks[t]) ? "COMPLETED" : "ENDED WITHOUT ALL ITS FRAMES");
    if (st == "COMPLETED") ++done;
    else if (st == "RUNNING" || st == "COMPLETING") ++running;
    else if (st == "PENDING" || st == "REQUEUED" || st == "CONFIGURING" || st == "UNKNOWN") ++pending;
    else {
      ++failed;
      failures.push_back("chunk " + std::to_string(t) + " (frames " + std::to_string(chunks[t].first) + "-" +
                         std::to_string(chunks[t].last) + ") " + st + ", log " + LogFile(logDir, job, t));
    }
  }
  for (const Chunk& c : chunks)
    for (long long fr = c.first; fr <= c.last; ++fr, ++total) {
      std::error_code ec;
      present += fs::exists(ExpandFramePattern(pattern, fr), ec) ? 1 : 0;
    }
  std::cout << "job " << job << ": " << done << " done, " << running << " running, " << pending << " pending, " << failed
            << " failed chunks; " << present << " of " << total << " frames present in " << fs::path(pattern).parent_path().string()
            << "\n";
  for (const std::string& l : failures) std::cout << "  failed: " << l << "\n";
  if (failed) std::cout << "  resubmit the missing frames with: vorn farm submit --resume (same arguments)\n";
  return failed ? 1 : 0;
}

}  // namespace vorn::farm
