// Farm chunking, script generation, submit's checks and status's records, without Slurm.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "farm.h"
#include "testkit.h"

using namespace vorn::farm;
using nlohmann::json;

namespace {

json ReadJson(const std::string& path) {
  std::ifstream f(path);
  return json::parse(f);
}

void WriteJson(const std::string& path, const json& j) { std::ofstream(path) << j.dump(); }

}  // namespace

TEST(Farm, Chunks) {
  auto c = MakeChunks(0, 11, 3);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3].first, 9);
  EXPECT_EQ(c[3].last, 11);
  c = MakeChunks(5, 16, 5);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].first, 15);
  EXPECT_EQ(c[2].last, 16);
  EXPECT_EQ(MakeChunks(4, 4, 10).size(), 1u);
  EXPECT_TRUE(MakeChunks(5, 4, 10).empty());
  EXPECT_TRUE(MakeChunks(0, 4, 0).empty());
  // The largest frame numbers do not overflow.
  EXPECT_EQ(MakeChunks(INT64_MAX - 5, INT64_MAX, 4).size(), 2u);
  c = MakeChunks(INT64_MIN, INT64_MAX, INT64_MAX);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].last, -2);
  EXPECT_EQ(c[2].first, INT64_MAX - 1);
  EXPECT_EQ(c[2].last, INT64_MAX);
}

TEST(Farm, MissingFramesPickTheirChunks) {
  const std::string dir = testkit::TempDir("farm-missing");
  auto img = testkit::NoiseImage(3, 2, 1);
  for (int f : {0, 1, 2, 3, 5, 6, 7, 8}) testkit::WritePng(dir + "/f." + std::to_string(f) + ".png", *img);
  auto chunks = MakeChunks(0, 8, 3);
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{1}));
  std::filesystem::remove(dir + "/f.0.png");
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{0, 1}));
  // A frame that is there but not finished is missing: empty, not a picture, cut short, a folder.
  testkit::WritePng(dir + "/f.0.png", *img);
  const std::string cut = dir + "/f.6.png";
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  std::ofstream(dir + "/f.7.png") << "";
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{1, 2}));
  std::filesystem::remove(cut);
  std::filesystem::remove(dir + "/f.7.png");
  std::filesystem::create_directory(dir + "/f.7.png");
  std::ofstream(dir + "/f.8.png") << "not a picture";
  testkit::WritePng(dir + "/f.6.png", *img);
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{1, 2}));
  // Chunks at the very top of the frame numbers end without wrapping around.
  EXPECT_EQ(ChunksWithMissingFrames({{INT64_MAX - 1, INT64_MAX}}, dir + "/f.%d.png"), (std::vector<size_t>{0}));
}

TEST(Farm, ScriptQuotesEveryPathAndNamesEachChunk) {
  ScriptSpec s;
  s.vorn = "/opt/vorn/bin/vorn";
  s.flow = "/shots/it's $(rm -rf x).flow";
  s.output = "/out/f.%04d.png";
  s.pluginDirs = {"/p l"};
  s.chunks = MakeChunks(0, 11, 3);
  s.tasks = {0, 1, 2, 3};
  s.jobName = "vorn-shot";
  s.logDir = "/logs";
  s.partition = "render";
  s.timeLimit = "1:00:00";
  const std::string script = SbatchScript(s);
  EXPECT_NE(script.find("#SBATCH --array=0-3\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --partition=render\n"), std::string::npos);
  EXPECT_NE(script.find("#SBATCH --time=1:00:00\n"), std::string::npos);
  EXPECT_NE(script.find("#SBATCH --output=/logs/vorn-%A_%a.log\n"), std::string::npos);
  EXPECT_NE(script.find("first=( 0 3 6 9 )"), std::string::npos);
  EXPECT_NE(script.find("last=( 2 5 8 11 )"), std::string::npos);
  EXPECT_NE(script.find("--flow '/shots/it'\\''s $(rm -rf x).flow'"), std::string::npos) << script;
  EXPECT_NE(script.find("--plugins '/p l'"), std::string::npos);
  EXPECT_NE(script.find("--skip-existing"), std::string::npos);
  EXPECT_EQ(ArrayList({1, 4}), "1,4");
  EXPECT_EQ(ShellQuote("a'b"), "'a'\\''b'");
}

// Submit refuses what a task's render would refuse, and accepts what it accepts.
TEST(Farm, SubmitChecksWhatTheTasksWouldRun) {
  namespace fs = std::filesystem;
  const std::string dir = testkit::TempDir("farm-submit");
  auto img = testkit::NoiseImage(4, 4, 1);
  testkit::WritePng(dir + "/in.png", *img);
  for (int f : {0, 1, 2}) testkit::WritePng(dir + "/seq." + std::to_string(f) + ".png", *img);
  auto made = testkit::RunVorn("render threshold -i " + dir + "/in.png -o " + dir + "/o.png -q --save-flow " + dir + "/f.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  made = testkit::RunVorn("render threshold -i " + dir + "/seq.%d.png -o " + dir + "/o.png -q --save-flow " + dir + "/seq.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  json flow = ReadJson(dir + "/f.flow");
  flow["plugin"]["version"] = "0x00000001";
  WriteJson(dir + "/old.flow", flow);
  std::ofstream(dir + "/bad.flow") << "{}";
  // A flow of the probe plug-in, then the same naming the plug-in by its file.
  const std::string probeDir = VORN_TEST_PLUGIN_DIR;
  made = testkit::RunVorn("render probe --plugins " + probeDir + " -i " + dir + "/in.png -o " + dir + "/p.png -q --save-flow " +
                          dir + "/probe.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  flow = ReadJson(dir + "/probe.flow");
  flow["plugin"]["deliverable"] = probeDir + "/probe.vornp";
  flow["plugin"]["id"] = "";
  WriteJson(dir + "/path.flow", flow);
  fs::create_directories(dir + "/take#2");
  fs::create_directories(dir + "/f%d");
  const std::string f = "--flow " + dir + "/f.flow ", out = " -o " + dir + "/o.%04d.png";
  struct Case {
    std::string args, message;  // an empty message: accepted
  } cases[] = {
      {f + "--frames 5-2" + out, "not a usable range"},
      {f + "--frames 0-9 -o " + dir + "/o.png", "needs a frame pattern"},
      {f + "--frames 0-9 --chunk 1 -o " + dir + "/o.png", "needs a frame pattern"},
      {f + "--frames 0-2000000 --chunk 1000000 -o " + dir + "/o.png", "needs a frame pattern"},
      {f + "--frames 0-9 -o " + dir + "/take#2/o.png", "needs a frame pattern"},
      {f + "--frames 0-9 -o " + dir + "/f%d/o.png", "needs a frame pattern"},
      {f + "--frames 0-9 -o " + dir + "/none/o.%04d.png", "does not exist"},
      {f + "--frames 0-9 -o " + dir + "/o.%04d.xyz", "unsupported output format"},
      {"--flow " + dir + "/bad.flow --frames 0-9" + out, "not a flow file"},
      {"--flow " + dir + "/old.flow --frames 0-9" + out, "saved by plug-in version 0x00000001"},
      {"--flow " + dir + "/path.flow --frames 0-9 --plugins " + probeDir + out, "never opened from a path"},
      // Every task reads its first frame's inputs: the first task's must be there.
      {"--flow " + dir + "/seq.flow --frames 3-9" + out, "seq.3.png: no such file"},
      {f + "--frames 999999995-1000000004 --chunk 5" + out, "between -1e9 and 1e9"},
      {f + "--frames -1000000001-1000000000 --chunk 1000000" + out, "between -1e9 and 1e9"},
      {f + "--frames 0-99999999999999999999" + out, "out of range"},
      {f + "--frames 0-3000000 --chunk 2000000" + out, "at most a million frames"},
      {f + "--frames 0-9 --chunk 0" + out, "--chunk"},
      {f + "--frames 0-100000 --chunk 1" + out, "too many chunks"},
      {f + "--frames 0-9:2" + out, "--frames must be A-B"},
      {f + "--frames 0-9 --partition 'a;b'" + out, "partition"},
      {f + "--frames 0-9 --time-limit 'soon'" + out, "time-limit"},
      {f + "--frames 0-9 --max-pixels 15" + out, "too large"},
      // A log folder reaches an #SBATCH line, where a line break would add directives.
      {f + "--frames 0-9 --log-dir '" + dir + "/a\n#SBATCH --uid=0'" + out, "Slurm cannot take"},
      {f + "--frames 0-9 --log-dir '" + dir + "/two words'" + out, "Slurm cannot take"},
      {f + "--frames 0-11 --chunk 3" + out, ""},
      {f + "--frames -5-4 --chunk 3 -o " + dir + "/take#2/o.%04d.png", ""},
      {"--flow " + dir + "/seq.flow --frames 0-9" + out, ""},
      {f + "--frames 7-7 -o " + dir + "/one.png", ""},
      {f + "--frames -1000000000-1000000000 --chunk 1000000" + out, ""},
      {f + "--frames 0-99999 --chunk 1" + out, ""},
  };
  for (const Case& c : cases) {
    auto r = testkit::RunVorn("farm submit --dry-run " + c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.args << "\n" << r.err;
      EXPECT_NE(r.out.find("#SBATCH --array=0-"), std::string::npos) << c.args;
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  auto dry = testkit::RunVorn("farm submit --dry-run " + f + "--frames -1000000000-1000000000 --chunk 1000000" + out);
  EXPECT_NE(dry.out.find("#SBATCH --array=0-2000\n"), std::string::npos);
  EXPECT_NE(dry.out.find(" 999000000 1000000000 )"), std::string::npos);
  // The tasks read with the limit the job was checked with.
  dry = testkit::RunVorn("farm submit --dry-run " + f + "--frames 0-9 --max-pixels 16" + out);
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find(" --max-pixels 16 "), std::string::npos) << dry.out;
}

namespace {

// vorn farm status JOB with the job records in `stateHome`; its output and error together.
std::string Status(const std::string& stateHome, const std::string& job, int* code) {
  std::string said;
  const std::string cmd = "XDG_STATE_HOME='" + stateHome + "' " + VORN_BIN_DIR + "/vorn farm status " + job + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  const int st = p ? pclose(p) : -1;
  *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return said;
}

}  // namespace

TEST(Farm, StatusRefusesADamagedRecord) {
  const std::string dir = testkit::TempDir("farm-state");
  const std::string records = dir + "/vorn/farm";
  std::filesystem::create_directories(records);
  const json good = {{"job", "1"},           {"flow", "/f.flow"}, {"output", dir + "/o.%d.png"},
                     {"log_dir", dir + "/l"}, {"tasks", {0, 1}},  {"chunks", {{0, 2}, {3, 5}}}};
  auto with = [&](const char* key, const json& value) {
    json r = good;
    r[key] = value;
    return r;
  };
  json manyChunks = json::array();
  for (int i = 0; i <= 100000; ++i) manyChunks.push_back({i, i});
  struct Case {
    std::string name;
    json record;
    std::string message;
  } cases[] = {
      {"array", json::array({1, 2}), "not a job record"},
      {"text-frame", with("chunks", {{0, "x"}}), "chunk 0"},
      {"float-frames", with("chunks", {{1.5, 2.7}}), "chunk 0"},
      {"float-whole", with("chunks", {{1.0, 2}}), "chunk 0"},
      {"one-frame", with("chunks", {{1}}), "chunk 0"},
      {"three-frames", with("chunks", {{1, 2, 3}}), "chunk 0"},
      {"backwards", with("chunks", {{5, 1}}), "chunk 0"},
      {"huge", with("chunks", {{0, 1000000000000000LL}}), "chunk 0"},
      {"top", with("chunks", {{INT64_MAX - 1, INT64_MAX}}), "chunk 0"},
      {"unsigned", with("chunks", {{0, UINT64_MAX}}), "chunk 0"},
      {"below", with("chunks", {{-1000000001, 0}}), "chunk 0"},
      {"overlapping", with("chunks", {{0, 5}, {5, 8}}), "chunk 1"},
      {"out-of-order", with("chunks", {{6, 8}, {0, 5}}), "chunk 1"},
      {"no-chunks", with("chunks", json::array()), "\"chunks\""},
      {"chunks-not-list", with("chunks", 3), "\"chunks\""},
      {"too-many-chunks", with("chunks", manyChunks), "\"chunks\""},
      {"task-beyond", with("tasks", {0, 2}), "\"tasks\""},
      {"task-negative", with("tasks", {-1}), "\"tasks\""},
      {"task-float", with("tasks", {0.5}), "\"tasks\""},
      {"task-twice", with("tasks", {1, 1}), "\"tasks\""},
      {"no-pattern", with("output", dir + "/o.png"), "\"output\""},
      {"pattern-in-folder", with("output", dir + "/#/o.png"), "\"output\""},
      {"output-number", with("output", 5), "\"output\""},
      {"log-dir-number", with("log_dir", 5), "\"log_dir\""},
      {"no-tasks-field", json{{"output", dir + "/o.%d.png"}, {"log_dir", "/l"}, {"chunks", {{0, 1}}}}, "\"tasks\""},
  };
  int job = 100;
  for (const Case& c : cases) {
    const std::string file = records + "/" + std::to_string(++job) + ".json";
    WriteJson(file, c.record);
    int code = 0;
    const std::string said = Status(dir, std::to_string(job), &code);
    EXPECT_EQ(code, 1) << c.name << "\n" << said;
    EXPECT_NE(said.find(file + ") is damaged"), std::string::npos) << c.name << "\n" << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << c.name << "\n" << said;
  }
  std::ofstream(records + "/99.json") << "{\"chunks\": [[0,";
  int code = 0;
  EXPECT_NE(Status(dir, "99", &code).find("is damaged"), std::string::npos);
  EXPECT_EQ(code, 1);
  EXPECT_NE(Status(dir, "98", &code).find("not submitted by vorn farm"), std::string::npos);
  EXPECT_EQ(code, 1);
}

// Without a queue or accounting to ask, a task is judged by its frames: an empty or damaged
// frame is not finished.
TEST(Farm, StatusCountsOnlyFinishedFrames) {
  const std::string dir = testkit::TempDir("farm-frames");
  std::filesystem::create_directories(dir + "/vorn/farm");
  auto img = testkit::NoiseImage(3, 2, 1);
  for (int f = -2; f <= 3; ++f) testkit::WritePng(dir + "/o." + std::to_string(f) + ".png", *img);
  std::ofstream(dir + "/o.4.png") << "";
  std::ofstream(dir + "/o.5.png") << "garbage";
  const json record = {{"output", dir + "/o.%d.png"}, {"log_dir", dir}, {"tasks", {0, 1, 2}},
                       {"chunks", {{-2, 0}, {1, 3}, {4, 5}}}};
  // A job number no queue knows.
  WriteJson(dir + "/vorn/farm/987654321.json", record);
  int code = 0;
  const std::string said = Status(dir, "987654321", &code);
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("2 done, 0 running, 0 pending, 1 failed chunks; 6 of 8 frames present"), std::string::npos) << said;
  EXPECT_NE(said.find("failed: chunk 2 (frames 4-5)"), std::string::npos) << said;
}
