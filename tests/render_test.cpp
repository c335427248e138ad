// Rendering through vorn at the edges: damaged keyframes, repeated frames, frame patterns,
// flows that name files, and what a rerun of a finished sequence says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "render.h"
#include "testkit.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::RunVorn;

namespace {

// kKeyA must stay below kKeyB, because the tests count them as key 1 and key 2 and an undamaged
// stream has to load.
constexpr double kKeyA = 1234.5, kKeyB = 2345.5;  // times that stand out in a stream

// Threshold with Amount keyed at kKeyA and kKeyB, saved.
std::vector<uint8_t> KeyedThresholdStream() {
  auto op = testkit::NewOperator("threshold");
  Input* amount = testkit::FindControl(op.get(), "Amount");
  amount->values[0].SetKey(kKeyA, 0.2);
  amount->values[0].SetKey(kKeyB, 0.8);
  std::vector<uint8_t> stream;
  std::string e;
  // EXPECT rather than ASSERT, since a GoogleTest ASSERT cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(vornhost::SaveOperator(op.get(), &stream, &e)) << e;
  return stream;
}

// Replaces the double `from` in the stream, as saved (low word first), with `to`.
void ReplaceDouble(std::vector<uint8_t>* s, double from, double to) {
  // The search compares bits, not numbers, so `from` must be exactly the double that was saved. It
  // moves one 4-byte word at a time because a double may start on any word of the stream.
  uint8_t a[8], b[8];
  std::memcpy(a, &from, 8);
  std::memcpy(b, &to, 8);
  // Saved as two little-endian words, low word first: the same bytes as a little-endian double.
  for (size_t i = 0; i + 8 <= s->size(); i += 4)
    if (std::memcmp(&(*s)[i], a, 8) == 0) {
      // Only the first match changes, and the stream keeps its length, so the damage is limited to
      // that one time.
      std::memcpy(&(*s)[i], b, 8);
      return;
    }
  // Without this failure a case would go on with an undamaged stream and blame the loader for
  // accepting it.
  ADD_FAILURE() << "no " << from << " in the stream";
}

// Builds a complete flow around a saved operator, so a test can spoil one field and know that the
// rest is valid. Words are packed low byte first: bytes 01 02 03 04 become 0x04030201. Bytes left
// over after the last whole word are dropped.
json FlowJson(const std::vector<uint8_t>& stream, const std::string& in, const std::string& out) {
  json words = json::array();
  for (size_t i = 0; i + 3 < stream.size(); i += 4)
    words.push_back(uint32_t{stream[i]} | uint32_t{stream[i + 1]} << 8 | uint32_t{stream[i + 2]} << 16 |
                    uint32_t{stream[i + 3]} << 24);
  char version[16];
  // Takes the version from the loaded plug-in, so the flow keeps matching when the plug-in's
  // version changes.
  std::snprintf(version, sizeof version, "0x%08X", testkit::LoadPlugin("threshold")->registry()->Version());
  return {{"format", "vorn-flow"}, {"version", 1},
          {"plugin", {{"deliverable", "threshold"}, {"id", "Thrh"}, {"version", version}}},
          {"inputs", {{"main", in}, {"input2", nullptr}, {"input3", nullptr}}},
          {"output", out}, {"times", {0}}, {"fps", 30}, {"range", {0, 0, 1}}, {"fast", false}, {"operator", words}};
}

std::string Slurp(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, not an error.
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the file is complete before a test
// starts vorn on it.
void WriteJson(const std::string& path, const json& j) { std::ofstream(path) << j.dump(); }

// Directory order is unspecified, hence the sort. Subfolders are listed by name but not entered.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A key time that is not a finite frame, or keys out of order, would let reads run past the
// key list: loading refuses them and names the input and the key.
TEST(Keyframes, DamagedKeyTimesAreRefusedWhenLoading) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Each case swaps one saved key time for a bad one. 2e9 is finite but out of range, 1000 falls
  // before kKeyA at 1234.5, and the last case makes both times equal, so a key must come strictly
  // after the one before it.
  struct Case {
    double key, becomes;
    const char* what;
  } cases[] = {
      {kKeyB, nan, "key 2: time nan"},   {kKeyA, nan, "key 1: time nan"},       {kKeyB, inf, "key 2: time inf"},
      {kKeyB, 2e9, "between -1e9 and 1e9"}, {kKeyA, -1e300, "key 1"},          {kKeyB, 1000.0, "not after the key before"},
      {kKeyB, kKeyA, "not after the key before"},
  };
  vornhost::Plugin* plugin = testkit::LoadPlugin("threshold");
  for (const Case& c : cases) {
    std::vector<uint8_t> stream = KeyedThresholdStream();
    ReplaceDouble(&stream, c.key, c.becomes);
    std::string e;
    EXPECT_FALSE(vornhost::LoadOperator(plugin->registry(), stream, &e)) << c.what;
    EXPECT_NE(e.find(c.what), std::string::npos) << e;
    EXPECT_NE(e.find("0x"), std::string::npos) << "names the input: " << e;
  }
  // The same stream without damage must load, which shows that the refusals above come from the
  // replaced time alone.
  std::string e;
  EXPECT_TRUE(vornhost::LoadOperator(plugin->registry(), KeyedThresholdStream(), &e)) << e;
}

TEST(Keyframes, NonFiniteTimesNeverBreakTheOrder) {
  Animatable a;
  a.SetKey(0, 0);
  a.SetKey(std::numeric_limits<double>::quiet_NaN(), 5);
  a.SetKey(10, 1);
  // The NaN key is dropped, leaving the keys at 0 and 10. Time 5 is halfway between their values 0
  // and 1, so it reads 0.5, and a NaN time reads 0, the first key's value.
  ASSERT_EQ(a.keys.size(), 2u);
  EXPECT_EQ(a.At(5), 0.5);
  EXPECT_EQ(a.At(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(RenderEdges, DamagedFlowsAreRefusedBeforeAnythingIsRendered) {
  const std::string dir = testkit::TempDir("render-edges");
  const std::string in = dir + "/in.png", out = dir + "/o.%04d.png";
  testkit::WritePng(in, *testkit::NoiseImage(5, 4, 3));
  std::vector<uint8_t> nanKey = KeyedThresholdStream();
  ReplaceDouble(&nanKey, kKeyB, std::numeric_limits<double>::quiet_NaN());
  const json good = FlowJson(KeyedThresholdStream(), in, out);
  // Works on a copy of the good flow, so each case has one fault and cases cannot affect each
  // other.
  auto with = [&](const char* key, const json& value) {
    json f = good;
    f[key] = value;
    return f;
  };
  auto withPlugin = [&](const char* key, const json& value) {
    json f = good;
    f["plugin"][key] = value;
    return f;
  };
  const std::string probe = fs::path(VORN_TEST_PLUGIN_DIR) / "probe.vornp";
  // 3.1, 3.5 and 3.8 all belong to frame 3, so they count as repeats. 4294967297 is 2^32 + 1,
  // which would pass as version 1 if it were cut to 32 bits before the check. 0x180056854 has nine
  // hex digits, one too many for a 32-bit word.
  struct Case {
    std::string name;
    json flow;
    std::string message;
  } cases[] = {
      {"nan-key", FlowJson(nanKey, in, out), "key 2: time nan"},
      {"repeated", with("times", {3, 3}), "frame 3 is asked for more than once"},
      {"one-frame", with("times", {3.1, 3.5, 3.8}), "frame 3 is asked for more than once"},
      {"step-0", with("range", {0, 10, 0}), "\"range\""},
      {"step-negative", with("range", {0, 10, -1}), "\"range\""},
      {"backwards", with("range", {10, 0, 1}), "\"range\""},
      {"huge", with("range", {0, 1e308, 1}), "\"range\""},
      {"format-version", with("version", 4294967297ull), "flow version 4294967297"},
      {"long-version", withPlugin("version", "0x180056854"), "not a 32-bit hex word"},
      {"junk-version", withPlugin("version", "0X80056854garbage"), "not a 32-bit hex word"},
      {"path", withPlugin("deliverable", probe), "never opened from a path"},
      {"relative", withPlugin("deliverable", "probe.vornp"), "never opened from a path"},
  };
  for (Case& c : cases) {
    if (c.name == "path" || c.name == "relative") c.flow["plugin"]["id"] = "";
    const std::string file = dir + "/" + c.name + ".flow";
    WriteJson(file, c.flow);
    auto r = RunVorn("render --flow " + file + " --plugins " + VORN_TEST_PLUGIN_DIR);
    EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
  }
  // The folder should hold in.png and one flow file per case. Frames would be written to this same
  // folder, so a single one raises the count. Case names must stay distinct, or two flows would
  // share a file.
  EXPECT_EQ(Files(dir).size(), 1 + std::size(cases)) << "no frame written";
  // The same key times through --key.
  auto r = RunVorn("render threshold -i " + in + " -o " + dir + "/k.png --key Amount@2e9=1");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("between -1e9 and 1e9"), std::string::npos) << r.err;
}

TEST(RenderEdges, FramePatternsOfAnyWidthNumberTheFiles) {
  const std::string dir = testkit::TempDir("render-patterns");
  const std::string in = dir + "/in.png";
  testkit::WritePng(in, *testkit::NoiseImage(3, 2, 1));
  // `digits` is the width the pattern should give: '@' stands for one digit and '#' for four. So
  // 15 '#' make 60, and "#@@" makes 4 + 1 + 1 = 6.
  struct Case {
    std::string pattern;
    int digits;
  } cases[] = {{std::string(60, '@'), 60}, {std::string(15, '#'), 60}, {"#@@", 6}, {"#", 4}, {"@", 1}, {"%07d", 7}, {"%d", 1}};
  for (const Case& c : cases) {
    auto r = RunVorn("render threshold -q -i " + in + " -o " + dir + "/o." + c.pattern + ".png --frames 7-9");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int f = 7; f <= 9; ++f) {
      // Frames 7 to 9 have one digit, so digits - 1 zeros fill the rest: "#" at frame 7 gives
      // o.0007.png. A frame above 9 would need fewer zeros here.
      const std::string name = "o." + std::string(c.digits - 1, '0') + std::to_string(f) + ".png";
      EXPECT_TRUE(fs::exists(dir + "/" + name)) << c.pattern << " " << name;
    }
  }
  // The width is a minimum: going from 9 to 10 under %d adds a digit and does not cut the number.
  auto r = RunVorn("render threshold -q -i " + in + " -o " + dir + "/w.%d.png --frames 9-10");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir + "/w.10.png"));
  // A negative frame keeps its sign in front of the zeros, as printf does.
  r = RunVorn("render threshold -q -i " + in + " -o " + dir + "/n.%05d.png --frames -3--3");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The sign counts towards the width of 5, which leaves four digits: -0003.
  EXPECT_TRUE(fs::exists(dir + "/n.-0003.png"));
  // A pattern character in a folder is part of the folder's name, never a frame number.
  fs::create_directories(dir + "/take#2");
  // One still needs no pattern, so this must succeed. The same path with two frames must fail,
  // because the '#' in the folder name does not count as one.
  r = RunVorn("render threshold -q -i " + in + " -o " + dir + "/take#2/still.png --time 5");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir + "/take#2/still.png"));
  r = RunVorn("render threshold -q -i " + in + " -o " + dir + "/take#2/still.png --frames 1-2");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("needs a frame pattern"), std::string::npos) << r.err;
}

TEST(RenderEdges, ARerunSaysWhatItKept) {
  const std::string dir = testkit::TempDir("render-rerun");
  const std::string in = dir + "/in.png";
  testkit::WritePng(in, *testkit::NoiseImage(3, 2, 1));
  const std::string args = "render threshold -i " + in + " -o " + dir + "/o.%02d.png --frames 1-3 --skip-existing";
  auto r = RunVorn(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("wrote 3 frames"), std::string::npos) << r.err;
  r = RunVorn(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With all three frames in place the second run must not claim to have written anything.
  EXPECT_EQ(r.err.find("wrote"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("already complete"), std::string::npos) << r.err;
  // Removing one of the three frames leaves one to write and two to keep, and the message must use
  // the singular "1 frame".
  fs::remove(dir + "/o.02.png");
  r = RunVorn(args);
  EXPECT_NE(r.err.find("wrote 1 frame to " + dir + "/o.%02d.png (2 already complete, kept)"), std::string::npos) << r.err;
}


// Workers that share an input frame each hold the picture until their render is done, so one
// dropping it from the cache cannot free it under another (seen under AddressSanitizer).
TEST(RenderEdges, WorkersSharingAnInputFrameEachKeepIt) {
  const std::string dir = testkit::TempDir("render-shared-input");
  auto img = testkit::NoiseImage(64, 48, 9);
  testkit::WritePng(dir + "/in.3.png", *img);
  vorn::RenderJob job;
  job.plugin = testkit::LoadPlugin("threshold");
  auto op = testkit::NewOperator("threshold");
  std::string e;
  ASSERT_TRUE(vornhost::SaveOperator(op.get(), &job.stream, &e)) << e;
  job.input = dir + "/in.%d.png";
  job.output = dir + "/out.png";
  // The times run from 3.0 to 3.9, twenty rounds over, and all fall in frame 3. So all 200 renders
  // want in.3.png, and the eight workers compete for the same cached picture.
  for (int i = 0; i < 200; ++i) job.times.push_back(3 + (i % 10) / 10.0);
  job.jobs = 8;
  job.quiet = true;
  job.range = {0, 10, 1};
  ASSERT_EQ(vorn::RunRender(job, &e), 0) << e;
  auto out = testkit::ReadPng(dir + "/out.png");
  // The operator has no keyed control, so its picture does not depend on the time, and a direct
  // render at 3 can stand for whichever render wrote out.png last.
  auto expected = vornhost::Render(op.get(), 3, false, img.get());
  EXPECT_TRUE(testkit::SameImage(*out, *expected));
}

// --skip-existing keeps only frames that read to the end: an empty or cut-off file is redone.
TEST(RenderEdges, SkipExistingRedoesUnfinishedFrames) {
  const std::string dir = testkit::TempDir("render-unfinished");
  const std::string in = dir + "/in.png";
  testkit::WritePng(in, *testkit::NoiseImage(40, 30, 2));
  const std::string args = "render threshold -i " + in + " -o " + dir + "/o.%02d.png --frames 1-3 --skip-existing";
  ASSERT_EQ(RunVorn(args).exitCode, 0);
  const std::string good = dir + "/o.01.png";
  // Input and settings are the same for all three frames, so the size of frame 1 is also the right
  // size for the two that are redone.
  const auto size = fs::file_size(good);
  std::ofstream(dir + "/o.02.png", std::ios::trunc).flush();  // empty
  fs::resize_file(dir + "/o.03.png", size / 2);               // cut off
  auto r = RunVorn(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two, not three: the intact first frame must be kept.
  EXPECT_NE(r.err.find("wrote 2 frames"), std::string::npos) << r.err;
  for (const char* f : {"/o.02.png", "/o.03.png"}) EXPECT_EQ(fs::file_size(dir + f), size) << f;
}

// Light Burst's pictures continue from the renders before them: a rerun that keeps finished
// frames still renders them, so a redone frame is the one the whole render gave.
TEST(RenderEdges, SkipExistingKeepsTheRenderHistory) {
  const std::string dir = testkit::TempDir("render-history");
  const std::string in = dir + "/in.png";
  testkit::WritePng(in, *testkit::NoiseImage(24, 16, 4));
  const std::string args = "render light_burst -q -i " + in + " -o " + dir +
                           "/o.%02d.png --frames 0-4 --skip-existing --set \"Dither Type=Color and Length\"";
  ASSERT_EQ(RunVorn(args).exitCode, 0);
  std::string whole[5];
  // The single "0" in the name suits %02d only while the frames stay below 10.
  for (int f = 0; f < 5; ++f) whole[f] = Slurp(dir + "/o.0" + std::to_string(f) + ".png");
  // If the frames were all alike, a frame 3 rendered without the earlier ones would match too, and
  // the test would prove nothing.
  ASSERT_TRUE(whole[3] != whole[0]) << "the frames differ along the render";
  fs::remove(dir + "/o.03.png");
  ASSERT_EQ(RunVorn(args).exitCode, 0);
  // Compares whole files byte for byte. EXPECT_TRUE on == keeps a failure from printing the raw
  // PNG data, as EXPECT_EQ would.
  EXPECT_TRUE(Slurp(dir + "/o.03.png") == whole[3]);
}
