// Presets and the demo: preset files, vorn render --preset, every plug-in's showcase, and
// what vorn demo writes.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "catalogue.h"
#include "demo.h"
#include "host_controls.h"
#include "presets.h"
#include "sample.h"
#include "testkit.h"

namespace fs = std::filesystem;
using testkit::RunVorn;

namespace {

// An existing file is replaced, which the tests rely on when they write several preset files to
// one path. Binary mode keeps the bytes exactly as given.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so a caller that depends on the file being there has to check for that.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Wraps `presets`, which is spliced in as raw JSON, in a valid version 1 header. Nothing is
// escaped or checked, so a test can pass "[]" or a malformed preset and know that the fault lies
// in that part alone.
std::string PresetFile(const std::string& plugin, const std::string& presets) {
  return R"({"format": "vorn-presets", "version": 1, "plugin": ")" + plugin + R"(", "presets": )" + presets + "}";
}

// The names are file stems, so threshold.vornp gives "threshold". The same stem names a plug-in's
// preset file, its demo frames and its argument to vorn render.
std::vector<std::string> BuiltDeliverables() {
  std::vector<std::string> names;
  for (const std::string& f : vorn::FindPluginFiles({VORN_PLUGIN_DIR})) names.push_back(fs::path(f).stem().string());
  return names;
}

// A plug-in folder of its own with a copy of the build's threshold and a preset file beside
// it, as an installed suite has them.
struct ThresholdWithPresets {
  std::string dir, in;
  explicit ThresholdWithPresets(const std::string& name, const std::string& presets) : dir(testkit::TempDir(name)) {
    fs::create_directories(dir + "/plugins");
    fs::create_directories(dir + "/presets");
    fs::copy_file(std::string(VORN_PLUGIN_DIR) + "/threshold.vornp", dir + "/plugins/threshold.vornp");
    // The preset file is found by its place and name: a presets folder next to the plugins folder,
    // and the plug-in's stem with .json.
    WriteText(dir + "/presets/threshold.json", PresetFile("threshold", presets));
    in = dir + "/in.png";
    // One input serves every render of the fixture, so a difference between two outputs comes from
    // the arguments or the preset file.
    testkit::WritePng(in, *testkit::NoiseImage(24, 16, 5));
  }
  // Renders threshold with `args` to out-NAME.png; returns the file's bytes, or the error.
  std::string Render(const std::string& name, const std::string& args, int* exitCode = nullptr) {
    const std::string out = dir + "/out-" + name + ".png";
    // The plug-in folder is the fixture's own, not the build's, so the presets found are the ones
    // the test wrote.
    auto r = RunVorn("render threshold --plugins " + dir + "/plugins -i " + in + " -o " + out + " -q " + args);
    if (exitCode) *exitCode = r.exitCode;
    // Picture bytes and error text come back through the same string. A test that expects a
    // failure passes `exitCode` to tell which one it got.
    return r.exitCode == 0 ? ReadText(out) : r.err;
  }
};

// How far apart two pictures are as seen: colours weighted by alpha, and alpha. A pixel
// counts as changed when a channel moves by more than a tenth of its range.
struct Difference {
  double changed = 0;  // fraction of pixels
  double mean = 0;     // mean absolute difference per channel, in 8-bit levels
};

// Pictures of different size count as wholly different: every pixel changed, by the full 255
// levels. Neither picture is read in that case.
Difference Compare(const Image& a, const Image& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height) return {1, 255};
  // Unpacks a pixel with alpha in the top byte, then three 8-bit colours, and scales the colours
  // by alpha. 0x80C80000 has alpha 128 and a first colour of 200, which becomes 200 * 128 / 255 =
  // 100. Colours under zero alpha all become 0, so invisible differences do not count.
  auto channels = [](uint32_t p, int out[4]) {
    const int alpha = static_cast<int>(p >> 24);
    out[0] = alpha;
    for (int c = 0; c < 3; ++c) out[c + 1] = static_cast<int>((p >> (16 - 8 * c)) & 0xFF) * alpha / 255;
  };
  size_t changed = 0;
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      int ca[4], cb[4];
      channels(a.Row(y)[x], ca);
      channels(b.Row(y)[x], cb);
      // The pixel is judged by its largest channel difference, not by the sum: a move of 26 in one
      // channel counts, while 25 in all four does not.
      int most = 0;
      for (int c = 0; c < 4; ++c) {
        most = std::max(most, std::abs(ca[c] - cb[c]));
        sum += std::abs(ca[c] - cb[c]);
      }
      if (most > 25) ++changed;
    }
  const double n = static_cast<double>(a.width) * a.height;
  // The sum covers four channels per pixel, hence 4 * n. In a picture of 10 pixels where one
  // channel of one pixel moves by 40, `changed` is 0.1 and `mean` is 40 / 40 = 1.
  return {changed / n, sum / (4 * n)};
}

// Counts the frames by seeking until a seek fails. When the file cannot be opened the result is 0
// and `fps` is left as it was, so callers set it beforehand.
int Subimages(const std::string& path, float* fps) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return 0;
  int n = 0;
  while (in->seek_subimage(n, 0)) ++n;
  // The counting loop has moved through the file; going back makes spec() describe the first frame
  // again before its frame rate is read.
  in->seek_subimage(0, 0);
  *fps = 0;
  // The rate is stored as a rational, two ints with the numerator first. Without the attribute
  // `fps` stays 0.
  const OIIO::ParamValue* p = in->spec().find_attribute("FramesPerSecond", OIIO::TypeRational);
  if (p) {
    const int* r = static_cast<const int*>(p->data());
    *fps = static_cast<float>(r[0]) / static_cast<float>(r[1]);
  }
  return n;
}

}  // namespace

TEST(Presets, ReadAsSetAndKeyTakeThem) {
  const std::string dir = testkit::TempDir("presets-read");
  // The controls are deliberately not in alphabetical order, so the comparisons below also show
  // that the order of the file is kept.
  WriteText(dir + "/p.json", PresetFile("kaleida", R"({
    "showcase": {"description": "turns", "inputs": {"main": "checker", "input2": "landscape"},
                 "set": {"Size": 0.25, "Style": "Flower", "Float Tiles": true, "Center Offset": [0.5, 0.4]},
                 "keys": {"Rotation": [[0, 0], [59, 180.5]], "Center Offset": [[10, [0.1, 0.2]]]}},
    "second": {}})"));
  std::string e;
  auto file = vorn::LoadPresets(dir + "/p.json", &e);
  ASSERT_TRUE(file) << e;
  EXPECT_EQ(file->plugin, "kaleida");
  ASSERT_EQ(file->presets.size(), 2u);
  const vorn::Preset& p = file->presets[0];
  EXPECT_EQ(p.name, "showcase");
  EXPECT_EQ(p.description, "turns");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(p.inputs, (Pairs{{"main", "checker"}, {"input2", "landscape"}}));
  // Values of every JSON kind arrive as text, in the form the controls parse: true becomes "1" and
  // a list is joined with commas. Key times stay numbers.
  EXPECT_EQ(p.set, (Pairs{{"Size", "0.25"}, {"Style", "Flower"}, {"Float Tiles", "1"}, {"Center Offset", "0.5,0.4"}}));
  ASSERT_EQ(p.keys.size(), 2u);
  EXPECT_EQ(p.keys[0].first, "Rotation");
  ASSERT_EQ(p.keys[0].second.size(), 2u);
  EXPECT_EQ(p.keys[0].second[1].time, 59);
  EXPECT_EQ(p.keys[0].second[1].value, "180.5");
  EXPECT_EQ(p.keys[1].second[0].value, "0.1,0.2");
  // The lookup ignores case and returns a pointer into the file's own vector, so the result is
  // valid only while `file` lives.
  EXPECT_EQ(vorn::FindPreset(*file, "SECOND"), &file->presets[1]);
  EXPECT_EQ(vorn::FindPreset(*file, "third"), nullptr);
}

TEST(Presets, RefuseFilesTheyCannotRead) {
  const std::string dir = testkit::TempDir("presets-bad");
  // Each case pairs a file's text with a fragment of the message it must cause. The cases are
  // mostly wrong in one place only, so that an earlier check does not hide the one meant.
  const struct {
    std::string text, message;
  } cases[] = {
      {"{\"format\": ", "not valid JSON"},
      {R"({"format": "vorn-flow", "version": 1})", "not a vorn preset file"},
      {R"({"format": "vorn-presets", "plugin": "tiler", "presets": {}})", "no usable version"},
      {R"({"format": "vorn-presets", "version": 2, "plugin": "tiler", "presets": {}})", "this vorn reads 1"},
      {R"({"format": "vorn-presets", "version": 1, "presets": {}})", "\"plugin\" must name"},
      {PresetFile("tiler", "[]"), "\"presets\" must map names"},
      {PresetFile("tiler", R"({"": {}})"), "a preset needs a name"},
      {PresetFile("tiler", R"({"a": {"sets": {}}})"), "preset \"a\": unknown field \"sets\""},
      {PresetFile("tiler", R"({"a": {"set": {"Scale": {"v": 1}}}})"), "\"Scale\" needs a number, text"},
      {PresetFile("tiler", R"({"a": {"set": {"Center Offset": [0.5, "x"]}}})"), "\"Center Offset\" needs a number"},
      {PresetFile("tiler", R"({"a": {"keys": {"Scale": 0.5}}})"), "must be a list of [time, value]"},
      {PresetFile("tiler", R"({"a": {"keys": {"Scale": [[0, 0.5, 1]]}}})"), "must be a list of [time, value]"},
      {PresetFile("tiler", R"({"a": {"keys": {"Scale": [["0", 0.5]]}}})"), "must be a list of [time, value]"},
      {PresetFile("tiler", R"({"a": {"keys": {"Scale": [[1e12, 0.5]]}}})"), "between -1e9 and 1e9"},
      {PresetFile("tiler", R"({"a": {"inputs": {"input4": "checker"}}})"), "unknown input \"input4\""},
      {PresetFile("tiler", R"({"a": {"inputs": {"main": "mountains"}}})"), "must name a sample picture"},
  };
  for (const auto& c : cases) {
    WriteText(dir + "/p.json", c.text);
    std::string e;
    EXPECT_FALSE(vorn::LoadPresets(dir + "/p.json", &e)) << c.text;
    EXPECT_NE(e.find(c.message), std::string::npos) << c.text << "\n" << e;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path of the file.
    EXPECT_EQ(e.rfind(dir + "/p.json: ", 0), 0u) << e;
  }
  std::string e;
  EXPECT_FALSE(vorn::LoadPresets(dir + "/none.json", &e));
  EXPECT_NE(e.find("cannot open"), std::string::npos) << e;
}

TEST(Presets, ApplySetsConstantsAndReplacesKeys) {
  auto op = testkit::NewOperator("threshold");
  Input* amount = testkit::FindControl(op.get(), "Amount");
  Input* invert = testkit::FindControl(op.get(), "Invert");
  ASSERT_TRUE(amount && invert);
  invert->values[0].SetKey(3, 1);  // a key the preset's keys replace
  vorn::Preset p;
  p.name = "p";
  // The label is in lower case on purpose: presets match controls without regard to case. An empty
  // result from ApplyPreset means success.
  p.set = {{"amount", "0.3"}};
  p.keys = {{"Invert", {{0, "0"}, {10, "1"}}}};
  EXPECT_EQ(vorn::ApplyPreset(op.get(), p), "");
  EXPECT_EQ(amount->values[0].constant, 0.3);
  EXPECT_TRUE(amount->values[0].keys.empty());
  using Keys = std::vector<std::pair<double, double>>;
  // The key set at time 3 is gone: a preset's keys replace the track and are not added to it.
  EXPECT_EQ(invert->values[0].keys, (Keys{{0, 0}, {10, 1}}));

  // Controls the command line names are left to it, whatever the case of the label.
  auto fresh = testkit::NewOperator("threshold");
  // The excluded label matches despite its case and leading space, so Amount keeps its default of
  // 0.5 while Invert still takes its keys. A name that matches no control is harmless here.
  EXPECT_EQ(vorn::ApplyPreset(fresh.get(), p, {" AMOUNT", "Nothing"}), "");
  EXPECT_EQ(testkit::FindControl(fresh.get(), "Amount")->values[0].constant, 0.5);
  EXPECT_EQ(testkit::FindControl(fresh.get(), "Invert")->values[0].keys, (Keys{{0, 0}, {10, 1}}));

  // A preset with a bad value changes nothing, and says which preset and control.
  auto untouched = testkit::NewOperator("threshold");
  vorn::Preset bad = p;
  // The Amount setting is still good and only the second Invert key is bad. Amount staying at 0.5
  // shows that the whole preset is checked before anything is written.
  bad.keys = {{"Invert", {{0, "0"}, {5, "2"}}}};
  const std::string e = vorn::ApplyPreset(untouched.get(), bad);
  EXPECT_NE(e.find("preset \"p\": "), std::string::npos) << e;
  EXPECT_NE(e.find("Invert"), std::string::npos) << e;
  EXPECT_EQ(testkit::FindControl(untouched.get(), "Amount")->values[0].constant, 0.5);
  bad.keys = {{"Amont", {{0, "0"}}}};
  EXPECT_NE(vorn::ApplyPreset(untouched.get(), bad).find("unknown control \"Amont\""), std::string::npos);
}

TEST(Presets, RenderAppliesThePresetBeforeSetAndKey) {
  ThresholdWithPresets f("presets-render", R"({
      "half": {"set": {"Amount": 0.3}},
      "ramp": {"keys": {"Amount": [[0, 0], [10, 1]]}},
      "typo": {"set": {"Amont": 0.3}}})");
  const std::string byPreset = f.Render("preset", "--preset half");
  EXPECT_EQ(byPreset, f.Render("set", "--set Amount=0.3"));
  EXPECT_NE(byPreset, f.Render("default", ""));
  EXPECT_EQ(f.Render("upper", "--preset HALF"), byPreset);
  // --set and --key replace the preset on their controls: keys are not merged with its keys.
  EXPECT_EQ(f.Render("preset-set", "--preset half --set Amount=0.7"), f.Render("set7", "--set Amount=0.7"));
  // A single key holds its value at all times, so it renders like a constant 0.9. Merged with the
  // ramp's keys it would give 0.9 only at time 5.
  EXPECT_EQ(f.Render("preset-key", "--preset ramp --key Amount@5=0.9"), f.Render("set9", "--set Amount=0.9"));
  // Time 5 is halfway between the keys 0 at 0 and 1 at 10, so the ramp gives 0.5.
  EXPECT_EQ(f.Render("ramp", "--preset ramp --time 5"), f.Render("set5", "--set Amount=0.5"));

  int rc = 0;
  std::string e = f.Render("unknown", "--preset nope", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(e.find("no preset \"nope\" for threshold"), std::string::npos) << e;
  EXPECT_NE(e.find("\"half\", \"ramp\", \"typo\""), std::string::npos) << e;
  e = f.Render("typo", "--preset typo", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(e.find(f.dir + "/presets/threshold.json: preset \"typo\": unknown control \"Amont\""), std::string::npos) << e;
  // A preset that fails to apply stops the command before any output is written.
  EXPECT_FALSE(fs::exists(f.dir + "/out-typo.png"));

  // This replaces the fixture's preset file, so it has to follow the renders that use half, ramp
  // and typo.
  WriteText(f.dir + "/presets/threshold.json", PresetFile("tiler", "{}"));
  e = f.Render("other", "--preset half", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(e.find("the presets are for \"tiler\", not threshold"), std::string::npos) << e;

  auto r = RunVorn("render probe --plugins " + std::string(VORN_TEST_PLUGIN_DIR) + " -i " + f.in + " -o " + f.dir +
                   "/p.png --preset showcase");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("probe has no presets"), std::string::npos) << r.err;
}

// Every plug-in of the build has a showcase that its controls accept, and every preset
// file belongs to a plug-in.
TEST(Showcase, EveryPluginHasOneThatApplies) {
  const std::vector<std::string> names = BuiltDeliverables();
  // The count is fixed so that a plug-in missing from the build is noticed. Adding one means
  // changing it here, in the demo's summary line and in the sheet's row limits below.
  ASSERT_EQ(names.size(), 25u);
  std::string folder;
  for (const std::string& d : names) {
    vornhost::Plugin* plugin = testkit::LoadPlugin(d);
    std::string e;
    auto file = vorn::PluginPresets(*plugin, &e);
    ASSERT_TRUE(file) << e;
    const vorn::Preset* p = vorn::FindPreset(*file, "showcase");
    ASSERT_TRUE(p) << d << " has no showcase preset";
    EXPECT_FALSE(p->description.empty()) << d;
    EXPECT_FALSE(p->set.empty() && p->keys.empty()) << d << ": the showcase is the defaults";
    auto op = testkit::NewOperator(d);
    EXPECT_EQ(vorn::ApplyPreset(op.get(), *p), "") << file->path;
    for (const auto& [input, sample] : p->inputs) {
      if (input == "main") continue;
      EXPECT_TRUE(vornhost::FindInput(op.get(), input == "input2" ? vornhost::kInput2Id : vornhost::kInput3Id))
          << d << " has no " << input;
    }
    // The folder of the last plug-in is kept for the reverse check below, which therefore expects
    // the preset files to share one folder.
    folder = fs::path(file->path).parent_path().string();
  }
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_NE(std::find(names.begin(), names.end(), entry.path().stem().string()), names.end())
        << entry.path() << " is for no plug-in of the build";
}

TEST(Demo, SheetTimesSpanTheAnimation) {
  EXPECT_EQ(vorn::demo::Times(false).size(), 60u);
  // The fast demo takes every fifth of the 60 times and so ends at 55, not 59. That is why the
  // last sheet time differs between the two modes.
  EXPECT_EQ(vorn::demo::Times(true), (std::vector<double>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));
  EXPECT_EQ(vorn::demo::SheetTimes(false), (std::vector<double>{0, 15, 30, 45, 59}));
  EXPECT_EQ(vorn::demo::SheetTimes(true), (std::vector<double>{0, 15, 30, 45, 55}));
}

// The demo of every plug-in: each showcase visibly changes the picture and keeps changing it,
// and the folder holds the sheet, a GIF per plug-in and a page naming every effect.
TEST(Demo, ShowcasesChangeThePictureAndMove) {
  const std::string dir = testkit::TempDir("demo") + "/d";
  auto r = RunVorn("demo --fast -q --out " + dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("demo: 25 of 25 plug-ins, 12 frames each"), std::string::npos) << r.out;
  const auto source = testkit::ReadPng(dir + "/landscape.png");
  const std::string page = ReadText(dir + "/index.html");
  for (const std::string& d : BuiltDeliverables()) {
    SCOPED_TRACE(d);
    // Frame numbers are padded to four digits, so 0 gives 0000 and 30 gives 0030. The times asked
    // for must be multiples of 5, as the fast demo writes no others.
    auto frame = [&](int t) { return testkit::ReadPng(dir + "/" + d + "." + (t < 10 ? "000" : "00") + std::to_string(t) + ".png"); };
    const auto start = frame(0), middle = frame(30), end = frame(55);
    // A fifth of the picture looks different from the main input in the middle of the animation.
    const Difference fromSource = Compare(*middle, *source);
    EXPECT_GT(fromSource.changed, 0.2) << "mean " << fromSource.mean;
    // Start, middle and end differ from each other: a tenth of the picture, and on average
    // by more than 4 levels.
    for (const auto& [a, b] : {std::pair{&start, &middle}, {&middle, &end}, {&start, &end}}) {
      const Difference t = Compare(**a, **b);
      EXPECT_GT(t.changed, 0.1) << "mean " << t.mean;
      EXPECT_GT(t.mean, 4);
    }
    float fps = 0;
    EXPECT_EQ(Subimages(dir + "/" + d + ".gif", &fps), 12);
    // At 6 frames a second the delay is 16.67 hundredths; rounded to 16 or 17 it gives 6.25 or
    // 5.88, both within the tolerance.
    EXPECT_NEAR(fps, 6, 0.5);  // GIF delays are whole hundredths of a second
    vornhost::Plugin* plugin = testkit::LoadPlugin(d);
    EXPECT_NE(page.find("<h2>" + plugin->registry()->String(kRegName) + "</h2>"), std::string::npos);
    EXPECT_NE(page.find("src=\"" + d + ".gif\""), std::string::npos);
    std::string e;
    const auto presets = vorn::PluginPresets(*plugin, &e);
    const vorn::Preset* showcase = presets ? vorn::FindPreset(*presets, "showcase") : nullptr;
    // A plug-in without a showcase is recorded as a failure and skipped, so the remaining plug-ins
    // are still checked.
    if (!showcase) {
      ADD_FAILURE() << "no showcase preset " << e;
      continue;
    }
    const std::string command = vorn::demo::RenderCommand(d, *showcase, true, {VORN_PLUGIN_DIR});
    EXPECT_NE(page.find("<code>" + command + "</code>"), std::string::npos) << command;
  }
  // The sheet: a row for the samples and one per plug-in, five frames across.
  auto sheet = OIIO::ImageInput::open(dir + "/contact_sheet.png");
  ASSERT_TRUE(sheet);
  // The bounds leave room for labels and gaps without fixing the layout: five frames across but
  // not six, and 26 rows with less than 40 extra pixels for each of 27.
  EXPECT_GT(sheet->spec().width, 5 * vorn::kSampleWidth);
  EXPECT_LT(sheet->spec().width, 6 * vorn::kSampleWidth);
  EXPECT_GT(sheet->spec().height, 26 * vorn::kSampleHeight);
  EXPECT_LT(sheet->spec().height, 27 * (vorn::kSampleHeight + 40));
}

// The command the page shows for an effect renders the demo's frames again, byte for byte:
// Light Burst depends on the frames before, Sphere has three inputs.
TEST(Demo, PageCommandsRenderTheSameFrames) {
  const std::string dir = testkit::TempDir("demo-commands") + "/d";
  auto r = RunVorn("demo --fast -q --out " + dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string page = ReadText(dir + "/index.html");
  for (const std::string d : {"light_burst", "sphere", "page_turn"}) {
    SCOPED_TRACE(d);
    std::smatch m;
    // The capture starts at "render", leaving out the program name, because the command below
    // supplies the built binary's full path. It ends at the closing tag.
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<code>vorn (render " + d + " [^<]*)</code>")));
    std::vector<std::string> files, bytes;
    for (double t : vorn::demo::SheetTimes(true)) {
      char name[64];
      std::snprintf(name, sizeof name, "%s.%04d.png", d.c_str(), static_cast<int>(t));
      files.push_back(dir + "/" + name);
      bytes.push_back(ReadText(files.back()));
      ASSERT_FALSE(bytes.back().empty());
      // The demo's frames are removed once their bytes are kept, so a command that writes nothing
      // cannot pass by leaving the old files in place.
      fs::remove(files.back());
    }
    // The command runs inside the demo folder so that the relative names in it refer to the demo's
    // files and the frames return to the paths in `files`.
    const std::string cmd = "cd '" + dir + "' && " + VORN_BIN_DIR + "/vorn " + m[1].str() + " -q";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // A frame that was not rendered again reads as empty and differs from the saved bytes, which
    // were checked to be non-empty.
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ReadText(files[i]), bytes[i]) << files[i];
  }
}
