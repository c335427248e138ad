// Farm chunking, script generation, submit's checks and status's records, without Slurm.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "farm.h"
#include "testkit.h"

using namespace vorn::farm;
using nlohmann::json;

namespace {

// A missing or malformed file makes json::parse throw, which ends the calling test as failed.
json ReadJson(const std::string& path) {
  std::ifstream f(path);
  return json::parse(f);
}

// The temporary stream is closed when the statement ends, so a vorn process started next reads the
// whole file.
void WriteJson(const std::string& path, const json& j) { std::ofstream(path) << j.dump(); }

}  // namespace

TEST(Farm, Chunks) {
  // Both ends of a range are included: 0 to 11 by 3 gives 0-2, 3-5, 6-8 and 9-11.
  auto c = MakeChunks(0, 11, 3);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3].first, 9);
  EXPECT_EQ(c[3].last, 11);
  // A range that does not divide evenly ends in a short chunk: 5-9, 10-14, then 15-16.
  c = MakeChunks(5, 16, 5);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].first, 15);
  EXPECT_EQ(c[2].last, 16);
  // One frame still makes a chunk, however large the chunk size; a backwards range or a size of
  // zero makes none.
  EXPECT_EQ(MakeChunks(4, 4, 10).size(), 1u);
  EXPECT_TRUE(MakeChunks(5, 4, 10).empty());
  EXPECT_TRUE(MakeChunks(0, 4, 0).empty());
  // The largest frame numbers do not overflow.
  EXPECT_EQ(MakeChunks(INT64_MAX - 5, INT64_MAX, 4).size(), 2u);
  // The widest range takes three chunks: INT64_MIN plus INT64_MAX - 1 is -2, the second runs from
  // -1 to INT64_MAX - 2, and two frames are left for the third.
  c = MakeChunks(INT64_MIN, INT64_MAX, INT64_MAX);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].last, -2);
  EXPECT_EQ(c[2].first, INT64_MAX - 1);
  EXPECT_EQ(c[2].last, INT64_MAX);
}

TEST(Farm, MissingFramesPickTheirChunks) {
  const std::string dir = testkit::TempDir("farm-missing");
  auto img = testkit::NoiseImage(3, 2, 1);
  // Frame 4 is left out, so of the chunks 0-2, 3-5 and 6-8 only the middle one, index 1, has a
  // gap.
  for (int f : {0, 1, 2, 3, 5, 6, 7, 8}) testkit::WritePng(dir + "/f." + std::to_string(f) + ".png", *img);
  auto chunks = MakeChunks(0, 8, 3);
  // The result holds indexes into the chunk list, not frame numbers, in rising order.
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{1}));
  std::filesystem::remove(dir + "/f.0.png");
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{0, 1}));
  // A frame that is there but not finished is missing: empty, not a picture, cut short, a folder.
  testkit::WritePng(dir + "/f.0.png", *img);
  const std::string cut = dir + "/f.6.png";
  // Half the file keeps its name and its beginning but not the rest of the picture, so a check
  // that the file exists, or looks only at its start, would take it for finished.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  std::ofstream(dir + "/f.7.png") << "";
  // Chunk 0 leaves the list because frame 0 was written again above; chunk 1 still lacks frame 4,
  // and chunk 2 now has a cut frame 6 and an empty frame 7.
  EXPECT_EQ(ChunksWithMissingFrames(chunks, dir + "/f.%d.png"), (std::vector<size_t>{1, 2}));
  // Frames 6 and 7 are cleared and 6 is written whole again below, so chunk 2 is held back only by
  // the folder at frame 7 and the text at frame 8.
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
  // The path holds an apostrophe, spaces and a command substitution, so a script that pasted it in
  // unquoted would break or run the command.
  s.flow = "/shots/it's $(rm -rf x).flow";
  s.output = "/out/f.%04d.png";
  s.pluginDirs = {"/p l"};
  s.chunks = MakeChunks(0, 11, 3);
  s.tasks = {0, 1, 2, 3};
  s.jobs = 3;
  const std::string script = SbatchScript(s);
  // The script carries no #SBATCH lines at all: the options for Slurm go on the sbatch command
  // line, which SbatchCommand builds.
  EXPECT_EQ(script.find("#SBATCH"), std::string::npos) << script;
  // The script holds two parallel arrays, so one task number picks both ends of its chunk: index 3
  // gives first 9 and last 11.
  EXPECT_NE(script.find("first=( 0 3 6 9 )"), std::string::npos);
  EXPECT_NE(script.find("last=( 2 5 8 11 )"), std::string::npos);
  // Inside single quotes a shell expands nothing, and an apostrophe needs three steps: close the
  // quote, add an escaped apostrophe, open the quote again.
  EXPECT_NE(script.find("--flow '/shots/it'\\''s $(rm -rf x).flow'"), std::string::npos) << script;
  EXPECT_NE(script.find("--plugins '/p l'"), std::string::npos);
  EXPECT_NE(script.find(" -o /out/f.%04d.png --skip-existing --quiet --log-frames --jobs 3"), std::string::npos) << script;
  // One job leaves the flag out altogether instead of writing --jobs 1.
  s.jobs = 1;
  EXPECT_EQ(SbatchScript(s).find("--jobs"), std::string::npos);
  // Task numbers with a gap are listed one by one; the plain command in the next test shows
  // neighbours 0 and 1 folded into 0-1.
  EXPECT_EQ(ArrayList({1, 4}), "1,4");
  EXPECT_EQ(ShellQuote("a'b"), "'a'\\''b'");
  // A word made only of characters the shell leaves alone stays bare, which keeps the printed
  // command readable.
  EXPECT_EQ(ShellQuote("--array=0-3%2"), "--array=0-3%2");
  // Each of these would be lost, split or expanded if left bare, the empty word included, so the
  // result must open with a quote.
  for (const char* word : {"", "a b", "$x", "`x`", "a;b", "~x", "*", "a\nb", "{a,b}"})
    EXPECT_EQ(ShellQuote(word).front(), '\'') << word;
}

// Every option is one argv word of its own; the caller's words come first, each as given.
TEST(Farm, SbatchCommandIsOneWordPerOption) {
  ScriptSpec s;
  s.chunks = MakeChunks(0, 11, 3);
  // Only tasks 1 and 3 of the four chunks are to run; with the throttle of 2 set below, that
  // becomes --array=1,3%2.
  s.tasks = {1, 3};
  s.jobName = "vorn-shot";
  s.logDir = "/farm logs/it's";
  s.partition = "render";
  s.timeLimit = "1:00:00";
  s.cpusPerTask = 4;
  s.mem = "4G";
  s.account = "show.a";
  s.qos = "high";
  s.dependency = "afterok:12:13";
  s.arrayThrottle = 2;
  // The first word holds a newline and text that looks like a directive. It must stay inside its
  // one vector element, where it is part of the comment's value.
  s.sbatchArgs = {"--comment=a b\n#SBATCH --uid=0", "--mail-type=END"};
  // Order matters here: the caller's words follow sbatch, the script path comes last, and the
  // values are not shell-quoted because this is an argument list, not a command line.
  EXPECT_EQ(SbatchCommand(s, "/farm logs/job.sh"),
            (std::vector<std::string>{"sbatch", "--comment=a b\n#SBATCH --uid=0", "--mail-type=END", "--ntasks=1", "--parsable",
                                      "--job-name=vorn-shot", "--array=1,3%2", "--output=/farm logs/it's/vorn-%A_%a.log",
                                      "--partition=render", "--time=1:00:00", "--cpus-per-task=4", "--mem=4G",
                                      "--account=show.a", "--qos=high", "--dependency=afterok:12:13", "/farm logs/job.sh"}));
  // Fields left at their defaults add no option, so only the fixed words, the job name, the array
  // and the log pattern remain.
  ScriptSpec plain;
  plain.chunks = MakeChunks(0, 3, 2);
  plain.tasks = {0, 1};
  plain.jobName = "j";
  plain.logDir = "/l";
  EXPECT_EQ(SbatchCommand(plain, "/l/j.sh"), (std::vector<std::string>{"sbatch", "--ntasks=1", "--parsable", "--job-name=j",
                                                                        "--array=0-1", "--output=/l/vorn-%A_%a.log", "/l/j.sh"}));
}

TEST(Farm, SlurmForms) {
  struct Case {
    // Each case carries its own checker as a function pointer, so one pair of loops can run the
    // forms of time, memory, dependency and name.
    bool (*check)(const std::string&);
    std::vector<std::string> good, bad;
  } cases[] = {
      {IsSlurmTime,
       {"30", "0", "30:00", "1:00:00", "100:00:00", "2-0", "1-12", "1-12:30", "1-12:30:15", "UNLIMITED", "infinite"},
       {"", "soon", "1:2:3:4", "1-2-3", "1-", "-1", ":30", "30:", "1:00:00 ", "1.5", "1h", "1-2:3:4:5", "1-2\n#SBATCH"}},
      {IsSlurmMemory,
       {"0", "500", "500M", "4G", "4g", "10K", "2T", "1024m"},
       {"", "4GB", "1.5G", "-1", "G", "4 G", "4P", "4G\n", "0x10", "4GiB"}},
      {IsSlurmDependency,
       {"afterok:123", "afterok:123:456", "afterany:123", "afternotok:7", "aftercorr:7", "afterburstbuffer:7", "after:7",
        "after:7+5", "after:7+5:8+10:9", "afterok:12_3", "singleton", "afterok:1,afterany:2", "afterok:1?afterany:2:3",
        "singleton,afterok:4"},
       {"", "afterok", "afterok:", "afterok:1:", "afterok:x", "bogus:1", "afterany:1+5", "expand:1", "afterok:1,afterany:2?after:3",
        "afterok:1,", "afterok:1 ", "123", "afterok:-1", "SINGLETON"}},
      {IsSlurmName, {"proj", "show_a", "a.b-c", "X1"}, {"", "a b", "a;b", "a,b", "a/b", "a\n", "é"}},
  };
  // The whole string has to match. "4G" passes and "4G\n" does not, and "1-2\n#SBATCH" is refused
  // although it begins with a good time.
  for (const Case& c : cases) {
    for (const std::string& v : c.good) EXPECT_TRUE(c.check(v)) << v;
    for (const std::string& v : c.bad) EXPECT_FALSE(c.check(v)) << v;
  }
}

// Submit refuses what a task's render would refuse, and accepts what it accepts.
TEST(Farm, SubmitChecksWhatTheTasksWouldRun) {
  namespace fs = std::filesystem;
  const std::string dir = testkit::TempDir("farm-submit");
  // The picture has 4 x 4 = 16 pixels, the number the --max-pixels cases turn on: 15 is refused
  // and 16 is accepted.
  auto img = testkit::NoiseImage(4, 4, 1);
  testkit::WritePng(dir + "/in.png", *img);
  // The sequence stops at frame 2, so a job starting at 0 finds its first input and one starting
  // at 3 does not.
  for (int f : {0, 1, 2}) testkit::WritePng(dir + "/seq." + std::to_string(f) + ".png", *img);
  // The flow comes from a real render with --save-flow, so the cases start from a file vorn itself
  // wrote and then change single fields of it.
  auto made = testkit::RunVorn("render threshold -i " + dir + "/in.png -o " + dir + "/o.png -q --save-flow " + dir + "/f.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  made = testkit::RunVorn("render threshold -i " + dir + "/seq.%d.png -o " + dir + "/o.png -q --save-flow " + dir + "/seq.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  json flow = ReadJson(dir + "/f.flow");
  // Only the recorded version differs from the good flow, so the refusal can come from nothing
  // else.
  flow["plugin"]["version"] = "0x00000001";
  WriteJson(dir + "/old.flow", flow);
  std::ofstream(dir + "/bad.flow") << "{}";
  // A flow of the probe plug-in, then the same naming the plug-in by its file.
  const std::string probeDir = VORN_TEST_PLUGIN_DIR;
  made = testkit::RunVorn("render probe --plugins " + probeDir + " -i " + dir + "/in.png -o " + dir + "/p.png -q --save-flow " +
                          dir + "/probe.flow");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  flow = ReadJson(dir + "/probe.flow");
  // The plug-in is now named by its path, with its id emptied. The folder is still passed by
  // --plugins in the case that uses this flow, and the flow must be refused all the same.
  flow["plugin"]["deliverable"] = probeDir + "/probe.vornp";
  flow["plugin"]["id"] = "";
  WriteJson(dir + "/path.flow", flow);
  // These folder names hold characters that look like a frame pattern. A pattern counts only in
  // the file name: take#2/o.png is refused for several frames, while take#2/o.%04d.png is
  // accepted.
  fs::create_directories(dir + "/take#2");
  fs::create_directories(dir + "/f%d");
  // The first piece ends in a space and the second begins with one, so the cases can put options
  // between them directly.
  const std::string f = "--flow " + dir + "/f.flow ", out = " -o " + dir + "/o.%04d.png";
  // Several rows sit on either side of a limit. Frames 0-99999 by 1 make 100000 chunks and pass,
  // while 0-100000 make one more and fail. Frames up to 1000000000 pass, and 1000000004 fails.
  // Frame 7-7 needs no pattern because there is a single picture to write, while 0-9 would write
  // ten to the same name.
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
      {f + "--frames 0-9 --time-limit 'soon'" + out, "--time-limit \"soon\" is not a Slurm time"},
      {f + "--frames 0-9 --time-limit 1:2:3:4" + out, "not a Slurm time"},
      {f + "--frames 0-9 --mem 4GB" + out, "--mem \"4GB\" is not a Slurm memory size"},
      {f + "--frames 0-9 --mem 1.5G" + out, "not a Slurm memory size"},
      {f + "--frames 0-9 --cpus-per-task 0" + out, "--cpus-per-task must be at least 1"},
      {f + "--frames 0-9 --array-throttle 0" + out, "--array-throttle must be at least 1"},
      {f + "--frames 0-9 --dependency afterok" + out, "not a Slurm dependency list"},
      {f + "--frames 0-9 --account 'a b'" + out, "not an account name"},
      {f + "--frames 0-9 --qos 'a;b'" + out, "not a QOS name"},
      // A word that is no option would become sbatch's script, the job's options its arguments.
      {f + "--frames 0-9 --sbatch-arg=other.sh" + out, "is not an sbatch option"},
      {f + "--frames 0-9 --sbatch-arg=--" + out, "is not an sbatch option"},
      {f + "--frames 0-9 --max-pixels 15" + out, "too large"},
      // Slurm reads % and backslashes in a log's name as patterns.
      {f + "--frames 0-9 --log-dir '" + dir + "/100%'" + out, "Slurm cannot take"},
      {f + "--frames 0-9 --log-dir '" + dir + "/a\\b'" + out, "Slurm cannot take"},
      {f + "--frames 0-9 --log-dir '" + dir + "/a\nb'" + out, "Slurm cannot take"},
      {f + "--frames 0-9 --log-dir '" + dir + "/two words'" + out, ""},
      {f + "--frames 0-9 --mem 0 --time-limit 2-12:00 --cpus-per-task 2 --array-throttle 1 --dependency singleton" + out, ""},
      {f + "--frames 0-11 --chunk 3" + out, ""},
      {f + "--frames -5-4 --chunk 3 -o " + dir + "/take#2/o.%04d.png", ""},
      {"--flow " + dir + "/seq.flow --frames 0-9" + out, ""},
      {f + "--frames 7-7 -o " + dir + "/one.png", ""},
      {f + "--frames -1000000000-1000000000 --chunk 1000000" + out, ""},
      {f + "--frames 0-99999 --chunk 1" + out, ""},
  };
  // Each row is a dry run, so the accepted ones can be checked without sending anything to Slurm.
  for (const Case& c : cases) {
    auto r = testkit::RunVorn("farm submit --dry-run " + c.args);
    // An accepted row must also print an array that starts at task 0, so a zero exit code alone is
    // not enough.
    if (c.message.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.args << "\n" << r.err;
      EXPECT_NE(r.out.find(" --array=0-"), std::string::npos) << c.args;
      continue;
    }
    // A refusal exits with 2, explains itself on the error stream and prints nothing on standard
    // output, so nobody reading that output is handed part of a command.
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  // This range has 2000000001 frames, so a million at a time makes 2001 chunks, tasks 0 to 2000.
  // The last chunk starts at 1000000000 and holds that one frame.
  auto dry = testkit::RunVorn("farm submit --dry-run " + f + "--frames -1000000000-1000000000 --chunk 1000000" + out);
  EXPECT_NE(dry.out.find(" --array=0-2000 "), std::string::npos);
  EXPECT_NE(dry.out.find(" 999000000 1000000000 )"), std::string::npos);
  // The tasks read with the limit the job was checked with.
  dry = testkit::RunVorn("farm submit --dry-run " + f + "--frames 0-9 --max-pixels 16" + out);
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  // The limit must appear in the printed job, not only in submit's own check; otherwise a task
  // would render under a different limit.
  EXPECT_NE(dry.out.find(" --max-pixels 16 "), std::string::npos) << dry.out;
  // A dry run creates nothing.
  EXPECT_FALSE(fs::exists(dir + "/farm-logs"));
}

// --dry-run's first line is the sbatch command: read back by a shell, it gives the words
// sbatch would get, one per option, whatever the values hold.
TEST(Farm, DryRunPrintsTheCommandAShellReadsBack) {
  // The space in the folder's name makes every path in the printed command need quoting.
  const std::string dir = testkit::TempDir("farm dry");
  auto img = testkit::NoiseImage(4, 4, 1);
  testkit::WritePng(dir + "/in.png", *img);
  auto made = testkit::RunVorn("render threshold -i '" + dir + "/in.png' -o '" + dir + "/o.png' -q --save-flow '" + dir + "/f.flow'");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The comment's value reaches vorn as it's $(x) `y`, an apostrophe, a substitution and
  // backquotes in one word; the backslashes only keep the first shell from expanding them.
  auto r = testkit::RunVorn("farm submit --dry-run --flow '" + dir + "/f.flow' --frames 0-9 --chunk 5 -o '" + dir +
                            "/o.%04d.png' --cpus-per-task 3 --mem 2G --account show --qos high --array-throttle 1 "
                            "--dependency afterok:5 --time-limit 30 --partition render --sbatch-arg \"--comment=it's \\$(x) \\`y\\`\" "
                            "--sbatch-arg=--mail-type=END");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the first line is read back by the shell; the batch script below it is checked by
  // searching the output.
  const std::string line = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(line.rfind("sbatch ", 0), 0u) << line;
  const std::string listed = dir + "/words";
  // Dropping the seven characters of "sbatch " leaves the arguments, and printf repeats its format
  // for each one, so the file gets one line for every word the shell made. Bad quoting would split
  // a word or expand it and change the list.
  ASSERT_EQ(std::system(("printf '%s\n' " + line.substr(7) + " > '" + listed + "'").c_str()), 0) << line;
  std::vector<std::string> words;
  std::ifstream in(listed);
  for (std::string w; std::getline(in, w);) words.push_back(w);
  // Fourteen options and the script's path make fifteen; a stop here also keeps the iterators
  // below within the vector.
  ASSERT_EQ(words.size(), 15u) << line;
  // The script's path is kept apart because only the start of its name is fixed here; the options
  // are compared exactly and in order.
  const std::vector<std::string> head(words.begin(), words.end() - 1);
  EXPECT_EQ(head, (std::vector<std::string>{"--comment=it's $(x) `y`", "--mail-type=END", "--ntasks=1", "--parsable",
                                            "--job-name=vorn-f", "--array=0-1%1", "--output=" + dir + "/farm-logs/vorn-%A_%a.log",
                                            "--partition=render", "--time=30", "--cpus-per-task=3", "--mem=2G", "--account=show",
                                            "--qos=high", "--dependency=afterok:5"}))
      << line;
  // The job name vorn-f comes from the flow's file name, f.flow, and the script goes into the same
  // farm-logs folder as the logs, beside the output.
  EXPECT_EQ(words.back().rfind(dir + "/farm-logs/vorn-f-", 0), 0u) << words.back();
  // The script follows; its tasks render as many frames at once as they have CPUs.
  EXPECT_NE(r.out.find("\n#!/bin/bash\n"), std::string::npos);
  // The 3 is the value of --cpus-per-task: no --jobs was given.
  EXPECT_NE(r.out.find(" --log-frames --jobs 3 --plugins "), std::string::npos) << r.out;
}

// A plug-in whose pictures depend on the frames before renders them one at a time.
TEST(Farm, RenderHistoryKeepsOneFrameAtATime) {
  const std::string dir = testkit::TempDir("farm-history");
  auto img = testkit::NoiseImage(8, 8, 2);
  testkit::WritePng(dir + "/in.png", *img);
  // The two plug-ins run through the same steps, with threshold as the control whose frames do not
  // depend on each other.
  for (const char* plugin : {"light_burst", "threshold"}) {
    const std::string flow = dir + "/" + plugin + ".flow";
    auto made = testkit::RunVorn(std::string("render ") + plugin + " -i " + dir + "/in.png -o " + dir + "/o.png -q --save-flow " + flow);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto r = testkit::RunVorn("farm submit --dry-run --flow " + flow + " --frames 0-9 --cpus-per-task 4 -o " + dir + "/o.%04d.png");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Both keep the CPUs that were asked for; history changes only how many frames a task renders
    // at once.
    EXPECT_NE(r.out.find(" --cpus-per-task=4 "), std::string::npos) << plugin;
    const bool history = std::string(plugin) == "light_burst";
    // Both sides are booleans, so this demands the flag's absence for light_burst and its presence
    // for threshold.
    EXPECT_EQ(r.out.find("--jobs 4") == std::string::npos, history) << plugin << "\n" << r.out;
    EXPECT_EQ(r.err.find("depend on the frames rendered before them") != std::string::npos, history) << plugin << "\n" << r.err;
    // Chunks start afresh, so only one task gives a local render's frames.
    r = testkit::RunVorn("farm submit --dry-run --flow " + flow + " --frames 0-9 --chunk 5 -o " + dir + "/o.%04d.png");
    // Ten frames by 5 make two chunks, and the second would start without the frames before it.
    // That is refused for light_burst and fine for threshold.
    EXPECT_EQ(r.exitCode, history ? 2 : 0) << plugin << "\n" << r.err;
    if (history) {
      // The size suggested is the length of the whole range, 0 to 9, which puts every frame in one
      // task.
      EXPECT_NE(r.err.find("give --chunk 10 or more"), std::string::npos) << r.err;
    }
  }
}

// The tasks' logs: a line for each frame written, with its time, or kept.
TEST(Farm, RenderLogsEachFrame) {
  const std::string dir = testkit::TempDir("farm-logframes");
  auto img = testkit::NoiseImage(4, 4, 1);
  testkit::WritePng(dir + "/in.png", *img);
  // Frame 1 exists before the first run and is never removed, so --skip-existing keeps it in both
  // rounds.
  testkit::WritePng(dir + "/o.0001.png", *img);
  for (const char* jobs : {"1", "3"}) {
    // The other frames are deleted before each round; without this the second round would find
    // them all and log them as kept.
    for (int f : {0, 2, 3}) std::filesystem::remove(dir + "/o.000" + std::to_string(f) + ".png");
    auto r = testkit::RunVorn("render threshold -i " + dir + "/in.png -o " + dir + "/o.%04d.png --frames 0-3 --skip-existing -q --log-frames --jobs " + jobs);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int f : {0, 2, 3}) {
      // The pattern is tied to whole lines, since with three jobs the lines may come in any order.
      // The time varies, so only its form is checked, with three decimals.
      const std::regex written("(^|\n)frame " + std::to_string(f) + ": written " + dir + "/o\\.000" + std::to_string(f) +
                               "\\.png in [0-9]+\\.[0-9]{3} s\n");
      EXPECT_TRUE(std::regex_search(r.err, written)) << jobs << " jobs, frame " << f << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("frame 1: kept " + dir + "/o.0001.png\n"), std::string::npos) << r.err;
    // Four line ends for four frames show that nothing else is logged and that no frame is
    // reported twice.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
  }
  // Without the flag a quiet render says nothing.
  auto r = testkit::RunVorn("render threshold -i " + dir + "/in.png -o " + dir + "/o.%04d.png --frames 0-3 -q");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

namespace {

// vorn farm ARGS with the job records in `stateHome`; its output and error together.
std::string Farm(const std::string& stateHome, const std::string& args, int* code) {
  std::string said;
  // XDG_STATE_HOME is set for this one command, which keeps the test away from the user's own
  // records. The arguments reach the shell as they are, so callers quote what needs it.
  const std::string cmd = "XDG_STATE_HOME='" + stateHome + "' " + VORN_BIN_DIR + "/vorn farm " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  // pclose returns a wait status, not an exit code. If popen failed or the process did not exit
  // normally, the caller gets -1, which equals none of the codes expected here.
  const int st = p ? pclose(p) : -1;
  *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return said;
}

std::string Status(const std::string& stateHome, const std::string& job, int* code) {
  return Farm(stateHome, "status " + job, code);
}

}  // namespace

TEST(Farm, StatusRefusesADamagedRecord) {
  const std::string dir = testkit::TempDir("farm-state");
  // Records are looked up as vorn/farm/JOB.json below the state home, so a file written here is
  // what status reads for that number.
  const std::string records = dir + "/vorn/farm";
  std::filesystem::create_directories(records);
  // Every field is valid in this record. Most cases replace a single one, so the complaint must be
  // about that field.
  const json good = {{"job", "1"},           {"flow", "/f.flow"}, {"output", dir + "/o.%d.png"},
                     {"log_dir", dir + "/l"}, {"tasks", {0, 1}},  {"chunks", {{0, 2}, {3, 5}}}};
  // The copy leaves the good record untouched for the next case.
  auto with = [&](const char* key, const json& value) {
    json r = good;
    r[key] = value;
    return r;
  };
  // Counting from 0 to 100000 inclusive makes 100001 chunks, one more than submit accepts.
  json manyChunks = json::array();
  for (int i = 0; i <= 100000; ++i) manyChunks.push_back({i, i});
  struct Case {
    std::string name;
    json record;
    // The message must point at the culprit by field name or chunk index. In {0, 5}, {5, 8} both
    // chunks hold frame 5, and the blame falls on chunk 1, the one that does not start after its
    // predecessor.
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
  // The number is raised before use, so the cases take 101 upwards, each with a record of its own
  // and clear of 98 and 99 used below.
  int job = 100;
  for (const Case& c : cases) {
    const std::string file = records + "/" + std::to_string(++job) + ".json";
    WriteJson(file, c.record);
    int code = 0;
    const std::string said = Status(dir, std::to_string(job), &code);
    // A record that cannot be used gives 1; an argument that is no job number gives 2 further
    // down.
    EXPECT_EQ(code, 1) << c.name << "\n" << said;
    // The message gives the record's full path, so the user can find the file.
    EXPECT_NE(said.find(file + ") is damaged"), std::string::npos) << c.name << "\n" << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << c.name << "\n" << said;
  }
  // This file is cut off in the middle of its JSON, so it fails in parsing, before any field can
  // be checked.
  std::ofstream(records + "/99.json") << "{\"chunks\": [[0,";
  int code = 0;
  EXPECT_NE(Status(dir, "99", &code).find("is damaged"), std::string::npos);
  EXPECT_EQ(code, 1);
  // Status and cancel take only a job number that vorn submitted.
  for (const char* verb : {"status", "cancel"}) {
    // No record was written for 98, and both verbs have to stop at that.
    EXPECT_NE(Farm(dir, std::string(verb) + " 98", &code).find("job 98 was not submitted by vorn farm"), std::string::npos) << verb;
    EXPECT_EQ(code, 1) << verb;
    // The "--" lets -1 arrive as a job and not as an option, and the quoted empty pair passes an
    // empty word. '../99' must be refused as a number, before it can serve as part of a path.
    for (const char* job : {"12x", "'../99'", "-1", "''"}) {
      EXPECT_NE(Farm(dir, std::string(verb) + " -- " + job, &code).find("is not a job number"), std::string::npos) << verb << " " << job;
      EXPECT_EQ(code, 2) << verb << " " << job;
    }
  }
}

// Without a queue or accounting to ask, a task is judged by its frames: an empty or damaged
// frame is not finished.
TEST(Farm, StatusCountsOnlyFinishedFrames) {
  const std::string dir = testkit::TempDir("farm-frames");
  std::filesystem::create_directories(dir + "/vorn/farm");
  auto img = testkit::NoiseImage(3, 2, 1);
  // Six whole frames, -2 to 3, fill chunks 0 and 1 exactly; frames 4 and 5 of chunk 2 exist but
  // hold no picture.
  for (int f = -2; f <= 3; ++f) testkit::WritePng(dir + "/o." + std::to_string(f) + ".png", *img);
  std::ofstream(dir + "/o.4.png") << "";
  std::ofstream(dir + "/o.5.png") << "garbage";
  // The name follows the log pattern vorn-%A_%a.log, job number then task number, which is how
  // status finds the log of chunk 2.
  std::ofstream(dir + "/vorn-987654321_2.log") << "vorn chunk 2: frames 4-5 on node\nvorn: error: in.0004.png: no such file\n";
  // The record has no job or flow field, and status must still report; the job number in the JSON
  // below matches the one asked for.
  const json record = {{"output", dir + "/o.%d.png"}, {"log_dir", dir}, {"tasks", {0, 1, 2}},
                       {"chunks", {{-2, 0}, {1, 3}, {4, 5}}}};
  // A job number no queue knows.
  WriteJson(dir + "/vorn/farm/987654321.json", record);
  int code = 0;
  const std::string said = Status(dir, "987654321", &code);
  // One failed chunk is enough for exit code 1, even with the others done.
  EXPECT_EQ(code, 1) << said;
  // The total is 3 + 3 + 2 = 8 frames, of which the two in chunk 2 do not count as present.
  EXPECT_NE(said.find("2 done, 0 running, 0 pending, 1 failed chunks; 6 of 8 frames present"), std::string::npos) << said;
  // The error line from the log is repeated under the failed chunk, without the log's opening line
  // about the chunk.
  EXPECT_NE(said.find("failed: chunk 2 (frames 4-5) ENDED WITHOUT ALL ITS FRAMES, log " + dir + "/vorn-987654321_2.log\n"
                      "          vorn: error: in.0004.png: no such file\n"),
            std::string::npos)
      << said;
  // Farm joins both output streams, so parsing the text also shows that --json prints nothing
  // besides the JSON.
  const std::string text = Farm(dir, "status --json 987654321", &code);
  EXPECT_EQ(code, 1) << text;
  // With exceptions turned off, bad text gives a discarded value that is no object, so the next
  // check can fail with the text shown.
  const json j = json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text;
  EXPECT_EQ(j["job"], "987654321");
  EXPECT_EQ(j["counts"], (json{{"done", 2}, {"running", 0}, {"pending", 0}, {"failed", 1}}));
  EXPECT_EQ(j["frames"], (json{{"present", 6}, {"total", 8}}));
  ASSERT_EQ(j["chunks"].size(), 3u);
  // The whole object is compared, so an added or missing field fails too. The state is COMPLETED
  // from the frames alone, and the log path is given although no such log was written.
  EXPECT_EQ(j["chunks"][1], (json{{"chunk", 1}, {"first", 1}, {"last", 3}, {"state", "COMPLETED"}, {"status", "done"},
                                  {"frames_present", 3}, {"frames_total", 3}, {"log", dir + "/vorn-987654321_1.log"}}));
  EXPECT_EQ(j["chunks"][2]["status"], "failed");
  EXPECT_EQ(j["chunks"][2]["frames_present"], 0);
  // The failed list repeats only the chunks that need attention, and its error is the bare log
  // line without the indent of the text form.
  ASSERT_EQ(j["failed"].size(), 1u);
  EXPECT_EQ(j["failed"][0]["chunk"], 2);
  EXPECT_EQ(j["failed"][0]["log"], dir + "/vorn-987654321_2.log");
  EXPECT_EQ(j["failed"][0]["error"], "vorn: error: in.0004.png: no such file");
}
