// vorn from the outside: listing, describing, rendering, keyframes, sequences, flows, errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Files;
using testkit::RunVorn;
using testkit::Slurp;
using testkit::ThresholdPixel;

namespace {

// Gives each test its own working directory holding a small noise picture, and keeps the same
// pixels in memory. The tests run the vorn command line on that picture, then judge it from the
// outside: exit code, the text on stdout or stderr, and the files left in the directory. Where
// pixel values matter, the expected ones are computed from img, so in.png and img have to hold the
// same picture. The name passed in picks the temporary directory, and each test here uses a
// different one.
struct Fixture {
  std::string dir;
  // Has to stay declared after dir: members are initialised in declaration order, and this path is
  // built from dir.
  std::string in;
  std::unique_ptr<Image> img;
  explicit Fixture(const std::string& name) : dir(testkit::TempDir(name)), in(dir + "/in.png") {
    img = testkit::NoiseImage(13, 9, 77);
    testkit::WritePng(in, *img);
  }
};

}  // namespace

TEST(Vorn, ListAndInfoMatchTheRegistration) {
  auto r = RunVorn("list --json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json all = json::parse(r.out);
  json thr;
  // thr stays null when no entry matches, and the ASSERT below then ends the test before any field
  // is looked up.
  for (auto& j : all)
    if (j["deliverable"] == "threshold") thr = j;
  ASSERT_FALSE(thr.is_null()) << r.out;
  EXPECT_EQ(thr["id"], "Thrh");
  EXPECT_EQ(thr["class"], "VornInterface");
  EXPECT_EQ(thr["company"], "Kelvora");
  EXPECT_EQ(thr["version"], "0x80056854");
  EXPECT_EQ(thr["picture"], 128);
  EXPECT_EQ(thr["image_inputs"], json::array({"Main Input"}));

  // By deliverable, ID and name alike.
  for (const char* name : {"threshold", "Thrh", "\"Threshold\""}) {
    auto info = RunVorn(std::string("info ") + name + " --json");
    ASSERT_EQ(info.exitCode, 0) << info.err;
    json j = json::parse(info.out);
    ASSERT_EQ(j["inputs"].size(), 4u);
    const json& amount = j["inputs"][1];
    EXPECT_EQ(amount["label"], "Amount");
    EXPECT_EQ(amount["id"], "0x746E6DC1");
    EXPECT_EQ(amount["kind"], "Slider");
    // The slot is not the position in the list: this input stands at index 1 of inputs but has
    // slot 0.
    EXPECT_EQ(amount["slot"], 0);
    EXPECT_EQ(amount["default"], 0.5);
    // JSON arrays compare element by element, so the order of the tag pairs counts as well as
    // their values. The last pair repeats the default of 0.5 checked above.
    EXPECT_EQ(amount["tags"], json::parse(R"([["0x10030006","SliC"],["0x20030000",0.0],["0x20030001",1.0],["0x20030004",0.5]])"));
    const json& lum = j["inputs"][2];
    EXPECT_EQ(lum["label"], "Luminance (else RGB)");
    EXPECT_EQ(lum["tags"], json::parse(R"([["0x10030006","ChBC"],["0x20030004",1.0],["0x10040006",2]])"));
    EXPECT_EQ(j["inputs"][3]["id"], "0x737665D2");
    EXPECT_EQ(j["outputs"][0]["label"], "Output");
  }
  Fixture f("icon");
  auto icon = RunVorn("info threshold --icon " + f.dir + "/icon.png");
  ASSERT_EQ(icon.exitCode, 0) << icon.err;
  auto pic = testkit::ReadPng(f.dir + "/icon.png");
  EXPECT_EQ(pic->width, 116);
  EXPECT_EQ(pic->height, 87);
}

TEST(Vorn, RenderGivesThePixelsTheArithmeticPredicts) {
  Fixture f("render");
  auto r = RunVorn("render threshold -i " + f.in + " -o " + f.dir + "/out.png --set Amount=0.3 --quiet");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(f.dir + "/out.png");
  // The comparison is exact, with no tolerance, so a channel that is off by one anywhere between
  // reading and writing the PNG fails here. ASSERT stops at the first wrong pixel instead of
  // reporting all 117.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(f.img->Row(y)[x], 0.3)) << x << "," << y;
}

// The two keys spell the label differently, Amount and amount. Only if both land on the same input
// does the value come out as 0.25, so this also covers matching labels without regard to case.
TEST(Vorn, KeyframesReachTheEffectAtTheRequestedTime) {
  Fixture f("keys");
  // Linear from 0 at frame 0 to 1 at frame 10: 0.25 at frame 2.5.
  auto r = RunVorn("render threshold -i " + f.in + " -o " + f.dir + "/k.png --key Amount@0=0 --key amount@10=1 --time 2.5 -q");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(f.dir + "/k.png");
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(f.img->Row(y)[x], 0.25));
}

TEST(Vorn, SequencesOnManyWorkersAndFlowsGiveTheSameFiles) {
  Fixture f("seq");
  fs::create_directories(f.dir + "/a");
  fs::create_directories(f.dir + "/b");
  fs::create_directories(f.dir + "/c");
  // Both ends of the range are rendered, so 0-12 is 13 frames, and Amount at frame n is n/12, for
  // instance 0.5 at frame 6.
  const std::string common = " -i " + f.in + " --key Amount@0=0 --key Amount@12=1 --frames 0-12 -q";
  // This run has to come first, because it writes the flow file that the third run replays. The
  // third run is given no input, keys or frame range, so all of those must come from the flow.
  auto one = RunVorn("render threshold" + common + " -o " + f.dir + "/a/o.%04d.png --jobs 1 --save-flow " + f.dir + "/flow.json");
  ASSERT_EQ(one.exitCode, 0) << one.err;
  auto four = RunVorn("render threshold" + common + " -o " + f.dir + "/b/o.#.png --jobs 4");
  ASSERT_EQ(four.exitCode, 0) << four.err;
  auto flow = RunVorn("render --flow " + f.dir + "/flow.json -o " + f.dir + "/c/o.%04d.png -q");
  ASSERT_EQ(flow.exitCode, 0) << flow.err;
  // Without this count, three empty directories would pass the comparisons below. Equal name lists
  // also show that the # pattern and %04d number the frames alike.
  ASSERT_EQ(Files(f.dir + "/a").size(), 13u);
  EXPECT_EQ(Files(f.dir + "/a"), Files(f.dir + "/b"));
  EXPECT_EQ(Files(f.dir + "/a"), Files(f.dir + "/c"));
  for (const std::string& name : Files(f.dir + "/a")) {
    EXPECT_EQ(Slurp(f.dir + "/a/" + name), Slurp(f.dir + "/b/" + name)) << name;
    EXPECT_EQ(Slurp(f.dir + "/a/" + name), Slurp(f.dir + "/c/" + name)) << name;
  }
  // The frames really differ along the animation.
  EXPECT_NE(Slurp(f.dir + "/a/o.0000.png"), Slurp(f.dir + "/a/o.0012.png"));
}

TEST(Vorn, BadInputIsNamedAndLeavesNoFile) {
  Fixture f("bad");
  const std::string out = f.dir + "/out.png";
  fs::create_directories(f.dir + "/seq");
  // Each stream is a temporary destroyed at the end of its statement, so the file is flushed and
  // closed before vorn reads it.
  std::ofstream(f.dir + "/junk.png") << "not an image";
  std::ofstream(f.dir + "/foreign.json") << R"({"format":"something-else"})";
  // Here format is an array instead of a string; it must be turned down with the same message as a
  // foreign format.
  std::ofstream(f.dir + "/odd.json") << R"({"format":["vorn-flow"],"version":1})";
  std::ofstream(f.dir + "/late.json") << R"({"format":"vorn-flow","version":1,"plugin":{"deliverable":"threshold","version":"0x80056854"},"inputs":{"main":"x.png"},"times":[1e300],"range":[0,0,1],"operator":[1]})";
  // The time is in range here, unlike in late.json. The first operator number, 2147838036, is
  // 0x80056854 in decimal, the same as the version. The message only has to name the file.
  std::ofstream(f.dir + "/broken.json") << R"({"format":"vorn-flow","version":1,"plugin":{"deliverable":"threshold","version":"0x80056854"},"inputs":{"main":"x.png"},"times":[0],"range":[0,0,1],"operator":[2147838036,1]})";
  // message is a fragment that must occur somewhere in stderr, not the whole text.
  struct Case {
    std::string args, message;
  } cases[] = {
      {"render nosuch -i " + f.in + " -o " + out, "known plug-ins: "},
      {"render threshold -i " + f.in + " -o " + out + " --set Amout=0.5", "\"Amount\""},
      {"render threshold -i " + f.in + " -o " + out + " --set Amount=1.5", "0 to 1"},
      {"render threshold -i " + f.in + " -o " + out + " --set Amount=lots", "not a number"},
      {"render threshold -i " + f.in + " -o " + out + " --set Invert=2", "0 or 1"},
      {"render threshold -i " + f.in + " -o " + out + " --key Amount=0.5", "Label@time=value"},
      {"render threshold -i " + f.dir + "/missing.png -o " + out, "no such file"},
      {"render threshold -i " + f.dir + "/junk.png -o " + out, "junk.png"},
      {"render threshold -i " + f.in + " -o " + f.dir + "/out.nosuchformat", "unsupported output format"},
      {"render threshold -i " + f.in + " -o " + out + " --frames 0-3", "frame pattern"},
      {"render threshold -i " + f.in + " -o " + out + " --frames 3-1", "--frames"},
      {"render threshold -i " + f.in + " -o " + out + " --input2 " + f.in, "no second image input"},
      {"render --flow " + f.dir + "/foreign.json -o " + out, "not a flow file"},
      {"render --flow " + f.dir + "/odd.json -o " + out, "not a flow file"},
      {"render --flow " + f.dir + "/late.json -o " + out, "between -1e9 and 1e9"},
      {"render threshold -i " + f.in + " -o " + out + " --time 1e300", "between -1e9 and 1e9"},
      {"render threshold -i " + f.in + " -o " + f.dir + "/o.%04d.png --frames 9223372036854775806-9223372036854775807", "between -1e9 and 1e9"},
      {"render --flow " + f.dir + "/broken.json -o " + out, "broken.json"},
      {"render --flow " + f.dir + "/none.json -o " + out, "no such flow file"},
      {"info nosuch", "unknown plug-in"},
      {"render threshold -i " + f.in + " -o " + out + " --threads 0", "--threads"},
  };
  for (const Case& c : cases) {
    auto r = RunVorn(c.args);
    EXPECT_NE(r.exitCode, 0) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // Cases that write to another name are caught by the directory listing after the loop.
    EXPECT_FALSE(fs::exists(out)) << c.args;
  }
  // Nothing but the fixtures is left, temporary files included.
  EXPECT_EQ(Files(f.dir), (std::vector<std::string>{"broken.json", "foreign.json", "in.png", "junk.png", "late.json", "odd.json", "seq"}));
}

TEST(Vorn, InterruptStopsCleanly) {
  Fixture f("interrupt");
  auto big = testkit::NoiseImage(1024, 1024, 5);
  testkit::WritePng(f.in, *big);
  const std::string cmd = std::string(VORN_BIN_DIR) + "/vorn render threshold -i " + f.in + " -o " + f.dir +
                          "/o.%05d.png --frames 0-100000 -q --plugins " + VORN_PLUGIN_DIR;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exec inside the shell command makes vorn replace sh under the same process ID, so the
    // SIGINT sent to pid reaches vorn itself and waitpid reports vorn's own status.
    execl("/bin/sh", "sh", "-c", ("exec " + cmd + " 2>/dev/null").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  // Wait for the first frames, then Ctrl-C.
  for (int i = 0; i < 200 && Files(f.dir).size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above ends at four entries, in.png included, or after 200 sleeps of 50 ms, about 10
  // seconds.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // True only if the process ended by exiting; one killed by the signal fails here. The code 130
  // is the shell convention of 128 plus the signal number, 2 for SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const auto files = Files(f.dir);
  EXPECT_GT(files.size(), 2u);
  // The full range would give 100001 frames, so a smaller count shows that the run was cut short.
  EXPECT_LT(files.size(), 100000u);
  for (const std::string& name : files) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    if (name != "in.png") {
      // Decoding every frame shows that none was left half written under its final name.
      EXPECT_EQ(testkit::ReadPng(f.dir + "/" + name)->width, 1024) << name;
    }
  }
}

// The README's first command: the full two seconds (presets_test checks what the pictures show).
TEST(Vorn, DemoRendersEveryPluginWithAContactSheet) {
  Fixture f("demo");
  auto r = RunVorn("demo --out " + f.dir + "/d -q");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("contact_sheet.png"), std::string::npos);
  // 60 frames counted from 0000 end at 0059, the last file looked for below. The summary is
  // expected on stdout even with -q.
  EXPECT_NE(r.out.find("60 frames each"), std::string::npos) << r.out;
  for (const char* file : {"contact_sheet.png", "index.html", "landscape.png", "checker.png", "threshold.gif",
                           "threshold.0000.png", "threshold.0059.png"})
    EXPECT_TRUE(fs::exists(f.dir + "/d/" + file)) << file;
}
