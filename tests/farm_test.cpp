// Farm chunking and script generation, without Slurm.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "farm.h"
#include "testkit.h"

using namespace vorn::farm;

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
  for (int f : {0, 1, 2, 3, 5, 6, 7, 8}) std::ofstream(dir + "/f." + std::to_string(f) + ".png") << "x";
  auto chunks = MakeChunks(0, 8, 3);
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{1}));
  std::filesystem::remove(dir + "/f.0.png");
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{0, 1}));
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

TEST(Farm, SubmitRefusesBadArgumentsBeforeSubmitting) {
  const std::string dir = testkit::TempDir("farm-bad");
  auto img = testkit::NoiseImage(4, 4, 1);
  testkit::WritePng(dir + "/in.png", *img);
  auto made = testkit::RunVorn("render threshold -i " + dir + "/in.png -o " + dir + "/o.png -q --save-flow " + dir + "/f.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::ofstream(dir + "/bad.flow") << "{}";
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--flow " + dir + "/f.flow --frames 5-2 -o " + dir + "/o.%04d.png", "empty range"},
      {"--flow " + dir + "/f.flow --frames 0-9 -o " + dir + "/o.png", "frame number pattern"},
      {"--flow " + dir + "/bad.flow --frames 0-9 -o " + dir + "/o.%04d.png", "not a flow file"},
      {"--flow " + dir + "/f.flow --frames 0-9 --chunk 0 -o " + dir + "/o.%04d.png", "--chunk"},
      {"--flow " + dir + "/f.flow --frames 0-9 --partition 'a;b' -o " + dir + "/o.%04d.png", "partition"},
      // A log folder reaches an #SBATCH line, where a line break would add directives.
      {"--flow " + dir + "/f.flow --frames 0-9 --log-dir '" + dir + "/a\n#SBATCH --uid=0' -o " + dir + "/o.%04d.png", "Slurm cannot take"},
      {"--flow " + dir + "/f.flow --frames 0-9 --log-dir '" + dir + "/two words' -o " + dir + "/o.%04d.png", "Slurm cannot take"},
  };
  for (const Case& c : cases) {
    auto r = testkit::RunVorn("farm submit " + c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  auto dry = testkit::RunVorn("farm submit --flow " + dir + "/f.flow --frames 0-11 --chunk 3 -o " + dir + "/o.%04d.png --dry-run");
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("#SBATCH --array=0-3"), std::string::npos) << dry.out;
}

TEST(Farm, StatusOfADamagedRecordIsAnError) {
  const std::string dir = testkit::TempDir("farm-state");
  std::filesystem::create_directories(dir + "/vorn/farm");
  std::ofstream(dir + "/vorn/farm/123.json") << "[1,2]";
  std::ofstream(dir + "/vorn/farm/124.json") << R"({"chunks":[[0,"x"]],"output":"o.%d.png","log_dir":"/l","tasks":[0]})";
  const char* old = std::getenv("XDG_STATE_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  auto status = [](const std::string& job, int* code) {
    std::string said;
    FILE* p = popen((std::string(VORN_BIN_DIR) + "/vorn farm status " + job + " 2>&1").c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
    const int st = p ? pclose(p) : -1;
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return said;
  };
  int code = 0;
  for (const char* job : {"123", "124"}) {
    const std::string said = status(job, &code);
    EXPECT_EQ(code, 1) << job << "\n" << said;
    EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
  }
  EXPECT_NE(status("125", &code).find("not submitted by vorn farm"), std::string::npos);
  if (old)
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
}
