// Compositions: graphs of plug-ins on the command line and in files, rendered frame by frame
// in memory to the same bytes as one render per node through files.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "comp.h"
#include "testkit.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testkit::Files;
using testkit::RunVorn;
using testkit::Slurp;
using testkit::ThresholdPixel;

namespace {

// Runs the vorn command line on small generated pictures and checks exit codes, messages, saved
// JSON and output bytes. The usual pattern is to render something in a known way, render it again
// through a composition, and compare the two folders file by file. Other tests save a good
// composition, edit its JSON in memory, write it back and look at what vorn then accepts or
// refuses. Each test works in a temporary folder of its own, and its steps build on the files
// written by the steps before, so a failed command there is an ASSERT.
ordered_json ReadJson(const std::string& path) { return ordered_json::parse(Slurp(path)); }
// The stream is a temporary, closed at the end of the statement, so the file is complete before a
// following RunVorn reads it.
void WriteJson(const std::string& path, const ordered_json& j) { std::ofstream(path) << j.dump(2); }

// A named temporary folder holding a 13 x 9 noise picture. The pixels also stay in img, so a test
// can work out the expected output without reading in.png back. Since in is built from dir, dir
// has to be declared first.
struct Fixture {
  std::string dir, in;
  std::unique_ptr<Image> img;
  explicit Fixture(const std::string& name) : dir(testkit::TempDir(name)), in(dir + "/in.png") {
    img = testkit::NoiseImage(13, 9, 77);
    testkit::WritePng(in, *img);
  }
  // Returns the full path and creates the folder if needed; calling it twice with one name does no
  // harm.
  std::string Sub(const std::string& name) const {
    fs::create_directories(dir + "/" + name);
    return dir + "/" + name;
  }
};

// Colour Offset, then Threshold of it, then Layer Man of the two, keyed over frames 0-7.
const char* kOffset = " --set \"Red Offset=45\" --key \"Green Offset@0=0\" --key \"Green Offset@7=300\" --set \"Overflow Type=Wrap\"";
// These argument strings begin with a space so they can be appended straight to a command. Here
// Amount runs linearly from 0.2 at frame 0 to 0.8 at frame 7, so neighbouring frames use different
// thresholds.
const char* kThreshold = " --key Amount@0=0.2 --key Amount@7=0.8";
const char* kLayer = " --set Type=Screen --key \"Foreground Opacity@0=1\" --key \"Foreground Opacity@7=0.25\"";

// The count guards against two empty folders comparing equal. The name lists are compared before
// the bytes, so walking a's files covers b's too. A failed ASSERT leaves this helper but not the
// test that called it.
void ExpectSameFiles(const std::string& a, const std::string& b, size_t count) {
  ASSERT_EQ(Files(a).size(), count) << a;
  ASSERT_EQ(Files(a), Files(b));
  for (const std::string& name : Files(a)) EXPECT_EQ(Slurp(a + "/" + name), Slurp(b + "/" + name)) << b << "/" << name;
}

}  // namespace

// Renders the same three-node graph in three ways: one command per node through PNG files, one
// chain on a single worker, and the saved composition on eight. Equal bytes show that neither
// passing pictures in memory nor the number of workers changes a result.
TEST(Comp, AGraphEqualsOneRenderPerNodeThroughFilesOnAnyNumberOfWorkers) {
  Fixture f("graph");
  const std::string files = f.Sub("files"), mid = f.Sub("mid"), one = f.Sub("one"), eight = f.Sub("eight");
  const std::string frames = " --frames 0-7 -q";
  // One plug-in at a time, through PNG files.
  for (const std::string& args :
       {"render color_offset -i " + f.in + kOffset + " -o " + files + "/a.%04d.png",
        "render threshold -i " + files + "/a.%04d.png" + kThreshold + " -o " + files + "/b.%04d.png",
        "render layer_man -i " + files + "/b.%04d.png --input2 " + files + "/a.%04d.png" + kLayer + " -o " + files + "/c.%04d.png"}) {
    // Each command reads the files of the one before it, so the first failure ends the test.
    auto r = RunVorn(args + frames);
    ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.err;
  }
  // The same as one chain; the first node's picture is written as well as used.
  auto chain = RunVorn("render color_offset --name offset -i " + f.in + kOffset + " -o " + mid + "/a.%04d.png --then threshold" +
                       kThreshold + " --then layer_man --input2 @offset" + kLayer + " -o " + one + "/c.%04d.png --jobs 1" + frames +
                       " --save-comp " + f.dir + "/graph.json");
  ASSERT_EQ(chain.exitCode, 0) << chain.err;
  // With -q a successful render has nothing to say, so any note or warning would show up here.
  EXPECT_EQ(chain.err, "");
  // And from the saved file on eight workers.
  auto many = RunVorn("render --comp " + f.dir + "/graph.json -o " + eight + "/c.%04d.png --jobs 8 -q");
  // The saved graph has outputs on its first and last nodes, so a single -o could mean either and
  // the command is refused.
  ASSERT_EQ(many.exitCode, 2) << "two nodes write files: -o is ambiguous";
  ordered_json comp = ReadJson(f.dir + "/graph.json");
  // With the first node's output gone just one node writes files, and -o can replace its path.
  comp["nodes"][0].erase("output");
  WriteJson(f.dir + "/final.json", comp);
  many = RunVorn("render --comp " + f.dir + "/final.json -o " + eight + "/c.%04d.png --jobs 8 -q");
  ASSERT_EQ(many.exitCode, 0) << many.err;

  // The a files are compared with the chain's first node and the c files with its last. The b
  // files are left out because the chain's middle node was given no output.
  for (const std::string& name : Files(files)) {
    if (name[0] == 'a') {
      EXPECT_EQ(Slurp(files + "/" + name), Slurp(mid + "/" + name)) << name;
    } else if (name[0] == 'c') {
      EXPECT_EQ(Slurp(files + "/" + name), Slurp(one + "/" + name)) << name;
    }
  }
  // The one-worker and eight-worker folders must both hold the 8 files of frames 0 to 7.
  ExpectSameFiles(one, eight, 8);
  EXPECT_EQ(Files(mid).size(), 8u);
  // The keys really move the pictures.
  EXPECT_NE(Slurp(one + "/c.0000.png"), Slurp(one + "/c.0007.png"));

  // What was saved reads as people wrote it: names, links, values by label, times.
  EXPECT_EQ(comp["format"], "vorn-comp");
  EXPECT_EQ(comp["times"], "0-7");
  // Nodes are saved in the order of the command line, so index 2 is the layer node.
  const ordered_json& layer = comp["nodes"][2];
  EXPECT_EQ(layer["name"], "layer_man");
  // A picture from another node is saved as "@" and that node's name. The first node was renamed
  // with --name, so its link reads "@offset", while the second kept its plug-in's name.
  EXPECT_EQ(layer["inputs"], ordered_json::parse(R"({"main": "@threshold", "input2": "@offset"})"));
  EXPECT_EQ(layer["output"], "one/c.%04d.png") << "inside the file's folder, relative to it";
  EXPECT_EQ(layer["controls"]["Type"], "Screen");
  // A keyed control is saved as pairs of frame and value, a constant one as the bare value, as the
  // check of Red Offset shows.
  EXPECT_EQ(layer["controls"]["Foreground Opacity"], ordered_json::parse(R"({"keys": [[0, 1], [7, 0.25]]})"));
  EXPECT_EQ(comp["nodes"][0]["controls"]["Red Offset"], 45);
}

// Checks the round trip twice: through the command line, comparing both the pictures and the saved
// text, and in memory with a composition made to hold the awkward values.
TEST(Comp, AFileReadsBackToTheSameTextAndTheSamePictures) {
  Fixture f("roundtrip");
  const std::string a = f.Sub("a"), b = f.Sub("b");
  // Frames 0-6:2 are 0, 2, 4 and 6, hence the four files expected below.
  auto r = RunVorn("render color_offset -i " + f.in + kOffset + " --then threshold" + kThreshold + " -o " + a +
                   "/o.#.png --frames 0-6:2 --fps 29.97 --range 0:10:0.5 --fast -q --save-comp " + f.dir + "/one.json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Times, rate, range and quality are not repeated here, so they have to come from the file; a
  // lost one would show up in the second file's text.
  r = RunVorn("render --comp " + f.dir + "/one.json -o " + b + "/o.#.png -q --save-comp " + f.dir + "/two.json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectSameFiles(a, b, 4);
  // The second file differs only in the output it was told to write.
  std::string one = Slurp(f.dir + "/one.json"), two = Slurp(f.dir + "/two.json");
  // Replaces one character, the folder name in the relative output path "a/o.#.png", which makes
  // it "b/o.#.png". Everything else must match to the byte.
  one.replace(one.find("a/o.#.png"), 1, "b");
  EXPECT_EQ(one, two);

  // In memory: every kind of value, keys, links, lists of times and the saved stream survive.
  vorn::Comp c;
  // The 2.5 and the uneven steps keep these times from being written as a simple range like "0-7".
  c.times = {0, 2.5, 9};
  c.range = TimeRange{-1, 12, 0.25};
  c.fps = 29.97f;
  c.fast = true;
  vorn::CompNode n;
  n.name = "n-1.a";
  n.plugin = "threshold";
  n.pluginId = "Thrh";
  // Above the largest signed 32-bit value, so reading it back through a signed integer would show.
  n.version = 0x80056854;
  // The three inputs cover a file inside the composition's folder, a link to a node, and a file
  // whose own name begins with "@".
  n.inputs[0] = f.dir + "/in.%04d.png";
  n.inputs[1] = "@other";
  n.inputs[2] = f.dir + "/@odd.png";
  // Lies outside the composition's folder, unlike the inputs.
  n.output = "/elsewhere/out.png";
  // One control of each form: keyed, point, colour, item text and plain number.
  n.controls = ordered_json::parse(R"({"Amount": {"keys": [[0, 0.1], [2.5, 0.75]]}, "Center": [0.25, -1.5],
                                        "Colour": [1, 0.5, 0], "Mode": "Wrap", "Invert": 1})");
  n.stream = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  c.nodes = {n};
  const std::string text = vorn::CompText(c, f.dir);
  std::ofstream(f.dir + "/mem.json") << text;
  std::string e;
  auto back = vorn::LoadComp(f.dir + "/mem.json", &e);
  ASSERT_TRUE(back) << e;
  // Comparing text with text covers all that CompText writes. The checks after it name single
  // fields, so that something missing from both texts is still noticed.
  EXPECT_EQ(vorn::CompText(*back, f.dir), text);
  EXPECT_EQ(back->nodes[0].inputs[0], n.inputs[0]);
  EXPECT_EQ(back->nodes[0].inputs[2], n.inputs[2]) << "a file named @... is not a link";
  EXPECT_EQ(back->nodes[0].stream, n.stream);
  // Exact equality: the decimal text has to give back the same float.
  EXPECT_EQ(back->fps, 29.97f);
  EXPECT_NE(text.find("\"in.%04d.png\""), std::string::npos) << text;
  // Relative to the folder this file is just "@odd.png", which would read as a link; the "./" in
  // front keeps it a path.
  EXPECT_NE(text.find("\"./@odd.png\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n        \"Mode\": \"Wrap\",\n"), std::string::npos) << "a line per control:\n" << text;
}

// First edits a saved value that then disagrees with the saved operator, then renders a
// composition with no saved operator at all. Both outputs are checked pixel by pixel against
// ThresholdPixel.
TEST(Comp, AHandEditedValueReachesThePicture) {
  Fixture f("edit");
  auto r = RunVorn("render threshold -i " + f.in + " --set Amount=0.3 -o " + f.dir + "/first.png -q --save-comp " + f.dir + "/c.json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ordered_json comp = ReadJson(f.dir + "/c.json");
  // The saved operator must be there, holding 0.3, or the edit to 0.6 would have nothing to
  // disagree with.
  ASSERT_TRUE(comp["nodes"][0].contains("operator"));
  comp["nodes"][0]["controls"]["Amount"] = 0.6;
  // A relative path counts from the composition's folder, so the picture lands in f.dir.
  comp["nodes"][0]["output"] = "edited.png";
  WriteJson(f.dir + "/c.json", comp);
  r = RunVorn("render --comp " + f.dir + "/c.json -q");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The named value wins over the saved operator, and says so.
  EXPECT_NE(r.err.find("note: node \"threshold\": its named values differ from its saved operator (\"Amount\")"), std::string::npos)
      << r.err;
  auto out = testkit::ReadPng(f.dir + "/edited.png");
  // 9 rows of 13 pixels, the size of the Fixture's picture.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(f.img->Row(y)[x], 0.6)) << x << "," << y;

  // Written by hand: no stream, paths relative to the file, labels in any case.
  fs::create_directories(f.dir + "/shot");
  // Names the plug-in by its ID, writes "amount" in lower case and reaches the input through "..",
  // none of which a saved file above does.
  std::ofstream(f.dir + "/shot/hand.json") << R"({
    "format": "vorn-comp", "version": 1,
    "nodes": [{"name": "t", "plugin": "Thrh", "inputs": {"main": "../in.png"}, "output": "hand.png",
               "controls": {"amount": {"keys": [[0, 0], [10, 1]]}}}],
    "times": [2.5]
  })";
  r = RunVorn("render --comp " + f.dir + "/shot/hand.json -q");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With no saved operator to differ from, the named values bring no note.
  EXPECT_EQ(r.err, "");
  out = testkit::ReadPng(f.dir + "/shot/hand.png");
  // The keys run from 0 at frame 0 to 1 at frame 10, so at time 2.5 Amount is 2.5 / 10 = 0.25.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(out->Row(y)[x], ThresholdPixel(f.img->Row(y)[x], 0.25)) << x << "," << y;
}

// A flow file is accepted wherever a composition is, and it can also be the first node of a chain;
// its keys and times must survive both uses.
TEST(Comp, FlowsAreCompositionsOfOneNode) {
  Fixture f("flows");
  const std::string a = f.Sub("a"), b = f.Sub("b"), c = f.Sub("c");
  auto r = RunVorn("render threshold -i " + f.in + kThreshold + " --frames 0-7 -o " + a + "/o.%04d.png -q --save-flow " + f.dir +
                   "/shot.flow");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunVorn("render --comp " + f.dir + "/shot.flow -o " + b + "/o.%04d.png -q");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Neither the second command nor the chain below gives --frames, so the eight frames come from
  // the flow.
  ExpectSameFiles(a, b, 8);
  // A flow starts a chain as a plug-in does, and is saved as a composition.
  r = RunVorn("render --flow " + f.dir + "/shot.flow --then threshold --set Invert=1 -o " + c + "/o.%04d.png -q --save-comp " +
              f.dir + "/chain.json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Files(c).size(), 8u);
  const ordered_json comp = ReadJson(f.dir + "/chain.json");
  // The flow's keys turn up as named values in the saved composition, not just inside the
  // operator's bytes.
  EXPECT_EQ(comp["nodes"][0]["controls"]["Amount"], ordered_json::parse("{\"keys\": [[0, 0.2], [7, 0.8]]}"));
  // Both nodes use the threshold plug-in and neither has a --name, so they are numbered, and the
  // default link follows the numbered name.
  EXPECT_EQ(comp["nodes"][1]["inputs"]["main"], "@threshold-1");
  EXPECT_EQ(comp["nodes"][1]["name"], "threshold-2");
}

// Starts from one good three-node composition and breaks it in one way per case. A refused graph
// must exit with 2, name the node or member at fault and write no file.
TEST(Comp, BadGraphsAreNamedAndRenderNothing) {
  Fixture f("bad");
  const std::string out = f.Sub("out");
  auto r = RunVorn("render color_offset -i " + f.in + " --then threshold --then layer_man --input2 @color_offset -o " + out +
                   "/o.png -q --save-comp " + f.dir + "/good.json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The good render's picture is removed so that an empty folder later proves that nothing was
  // written.
  fs::remove(out + "/o.png");
  const ordered_json good = ReadJson(f.dir + "/good.json");
  // Each case edits the JSON in place; nodes 0, 1 and 2 are color_offset, threshold and layer_man.
  // The message is a part of the expected error text and may stop before wording that varies, such
  // as the list of known plug-ins.
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> edit;
    std::string message;
  } cases[] = {
      {"a cycle", [](ordered_json& j) { j["nodes"][0]["inputs"]["main"] = "@layer_man"; },
       "node \"color_offset\": its inputs form a cycle: color_offset takes its picture from layer_man, layer_man takes its picture "
       "from threshold, threshold takes its picture from color_offset"},
      {"a node taking its own picture", [](ordered_json& j) { j["nodes"][1]["inputs"]["main"] = "@threshold"; },
       "node \"threshold\": its inputs form a cycle: threshold takes its picture from threshold"},
      {"no main input", [](ordered_json& j) { j["nodes"][1].erase("inputs"); },
       "node \"threshold\": its main input (\"Main Input\") is not connected"},
      {"an unknown plug-in", [](ordered_json& j) { j["nodes"][1]["plugin"] = "nosuch", j["nodes"][1].erase("plugin_id"); },
       "node \"threshold\": unknown plug-in \"nosuch\"; known plug-ins: "},
      {"a path for a plug-in", [](ordered_json& j) { j["nodes"][1]["plugin"] = "/tmp/threshold.vornp"; },
       "node \"threshold\": plug-in \"/tmp/threshold.vornp\" is not a deliverable name or ID"},
      {"an unknown label", [](ordered_json& j) { j["nodes"][1]["controls"]["Amont"] = 0.3; },
       "node \"threshold\": unknown control \"Amont\"; controls: \"Amount\", \"Luminance (else RGB)\", \"Invert\""},
      {"a value out of range", [](ordered_json& j) { j["nodes"][1]["controls"]["Amount"] = 3; },
       "node \"threshold\": \"Amount\": value 3 is outside its range (0 to 1)"},
      {"an unknown item", [](ordered_json& j) { j["nodes"][2]["controls"]["Type"] = "Scren"; },
       "node \"layer_man\": \"Type\": \"Scren\" is not an item of \"Normal\""},
      {"a bad key", [](ordered_json& j) { j["nodes"][1]["controls"]["Amount"] = {{"keys", {{0, "x"}}}}; },
       "node \"threshold\": \"Amount\": \"x\" is not a number"},
      {"a link to no node", [](ordered_json& j) { j["nodes"][2]["inputs"]["input2"] = "@nope"; },
       "node \"layer_man\": its input2 links \"@nope\", but no node is named \"nope\" (nodes: color_offset, threshold, layer_man)"},
      {"an input the plug-in lacks", [](ordered_json& j) { j["nodes"][1]["inputs"]["input2"] = "@color_offset"; },
       "node \"threshold\": threshold has no second image input"},
      {"two nodes of one name", [](ordered_json& j) { j["nodes"][1]["name"] = "color_offset"; },
       "two nodes are named \"color_offset\""},
      {"a missing file", [](ordered_json& j) { j["nodes"][0]["inputs"]["main"] = "missing.png"; }, "node \"color_offset\": "},
      {"no output", [](ordered_json& j) { j["nodes"][2].erase("output"); }, "no node writes a file"},
      {"two nodes writing one file", [](ordered_json& j) { j["nodes"][1]["output"] = j["nodes"][2]["output"]; },
       "node \"layer_man\": writes \"" + out + "/o.png\", as node \"threshold\" does"},
      {"an unknown member", [](ordered_json& j) { j["nodes"][1]["contols"] = ordered_json::object(); },
       "node \"threshold\" has an unknown member \"contols\""},
      {"an unknown input name", [](ordered_json& j) { j["nodes"][2]["inputs"]["foreground"] = "@threshold"; },
       "node \"layer_man\" \"inputs\" has an unknown input \"foreground\""},
      {"a bad name", [](ordered_json& j) { j["nodes"][1]["name"] = "two words"; }, "node 2 \"name\" \"two words\" is not a node name"},
      {"a stream of another version without named values",
       [](ordered_json& j) { j["nodes"][1]["plugin_version"] = "0x80000001", j["nodes"][1].erase("controls"); },
       "node \"threshold\": saved by plug-in version 0x80000001, but threshold is version 0x80056854"},
      {"a newer file", [](ordered_json& j) { j["version"] = 2; }, "composition version 2 is not supported"},
  };
  for (const Case& c : cases) {
    // A new copy for every case, so one case's damage does not reach the next.
    ordered_json j = good;
    c.edit(j);
    WriteJson(f.dir + "/bad.json", j);
    r = RunVorn("render --comp " + f.dir + "/bad.json -q");
    EXPECT_EQ(r.exitCode, 2) << c.what;
    // The whole of stderr is printed on failure, since a wrong message is the likeliest reason.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_TRUE(Files(out).empty()) << c.what;
  }

  // On the command line.
  struct Line {
    // The same checks for graphs given as arguments, where a node without a usable plug-in is
    // named by its position, as in "--then (node 2)".
    std::string args, message;
  } lines[] = {
      {"render threshold -i " + f.in + " --then threshold --input2 @nope -o " + out + "/o.png",
       "node \"threshold-2\": its input2 links \"@nope\""},
      {"render threshold -i " + f.in + " --then nosuch -o " + out + "/o.png", "--then (node 2): unknown plug-in \"nosuch\""},
      {"render threshold -i " + f.in + " --then -o " + out + "/o.png", "--then (node 2): name the plug-in first"},
      {"render threshold -i " + f.in + " --then threshold --set Amont=1 -o " + out + "/o.png",
       "node \"threshold-2\": unknown control \"Amont\""},
      {"render --comp " + f.dir + "/good.json --set Amount=1", "with --comp, edit the composition's nodes"},
      {"render --comp " + f.dir + "/good.json --then threshold", "--then follows a plug-in or --flow"},
      {"render threshold -i " + f.in + " --then threshold -o " + out + "/o.png --save-flow " + f.dir + "/x.flow", "--save-comp"},
  };
  for (const Line& l : lines) {
    r = RunVorn(l.args + " -q");
    EXPECT_EQ(r.exitCode, 2) << l.args;
    EXPECT_NE(r.err.find(l.message), std::string::npos) << l.args << "\n" << r.err;
    EXPECT_TRUE(Files(out).empty()) << l.args;
  }

  // A node nobody uses is only a warning, and is not rendered.
  ordered_json j = good;
  // The spare node reads a picture, but no node reads from it and it has no output, so the rest of
  // the graph is still valid.
  j["nodes"].push_back({{"name", "spare"}, {"plugin", "threshold"}, {"inputs", {{"main", "@color_offset"}}}});
  WriteJson(f.dir + "/spare.json", j);
  r = RunVorn("render --comp " + f.dir + "/spare.json -q");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("warning: node \"spare\": its picture goes to no node and no file; it is not rendered"), std::string::npos)
      << r.err;
  // This is also the first picture since the clean-up above; the refused graphs left the folder
  // empty.
  EXPECT_EQ(Files(out), std::vector<std::string>{"o.png"});

  // A plug-in of another version: the named values are kept, the stream is not.
  j = good;
  // The same changed version as in the refused case above, but here the node keeps its controls.
  // That is what turns the error into a warning: the named values are enough to set the plug-in
  // up.
  j["nodes"][1]["plugin_version"] = "0x80000001";
  WriteJson(f.dir + "/older.json", j);
  r = RunVorn("render --comp " + f.dir + "/older.json -q");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("warning: node \"threshold\": saved by plug-in version 0x80000001, but threshold is version 0x80056854: "
                       "its saved operator is not used, its named values are"),
            std::string::npos)
      << r.err;
}

// A rerun keeps finished frames, writes only the missing files, and still renders the kept
// frames of a plug-in whose pictures continue from the renders before (Light Burst), so that
// a redone frame is the one the whole render gave.
TEST(Comp, SkipExistingRedoesOnlyMissingFilesAndKeepsTheRenderHistory) {
  Fixture f("skip");
  // Both nodes write files for frames 0 to 4, so a frame counts as complete only when its t file
  // and its l file are both there.
  const std::string args = "render threshold -i " + f.in + " -o " + f.dir + "/t.%02d.png --then light_burst -o " + f.dir +
                           "/l.%02d.png --set \"Dither Type=Color and Length\" --frames 0-4 --skip-existing --log-frames";
  auto r = RunVorn(args + " -q");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> whole;
  // Keeps the bytes of the uninterrupted render as the reference for the rerun.
  for (const std::string& name : Files(f.dir)) whole[name] = Slurp(f.dir + "/" + name);
  // If frames 0 and 3 were equal, a frame 3 rendered without its history could pass unnoticed.
  ASSERT_NE(whole["l.03.png"], whole["l.00.png"]) << "the frames differ along the render";
  // One file is removed from each node, at different frames, so frames 1 and 3 are each half
  // complete.
  fs::remove(f.dir + "/l.03.png");
  fs::remove(f.dir + "/t.01.png");
  // A time far in the past makes a rewrite of t.03.png visible. Frame 3 is redone for its l file,
  // so this is the file most likely to be rewritten by mistake.
  fs::last_write_time(f.dir + "/t.03.png", fs::file_time_type::min() + std::chrono::hours(24 * 365 * 40));
  // Read back instead of computed, since the file system may round the time it stores.
  const auto stamp = fs::last_write_time(f.dir + "/t.03.png");
  r = RunVorn(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("frame 0: kept " + f.dir + "/t.00.png, " + f.dir + "/l.00.png\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame 1: written " + f.dir + "/t.01.png in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame 3: written " + f.dir + "/l.03.png in "), std::string::npos) << r.err;
  // Frames 1 and 3 were written, and 0, 2 and 4 were kept.
  EXPECT_NE(r.err.find("wrote 2 frames to " + f.dir + "/t.%02d.png, " + f.dir + "/l.%02d.png (3 already complete, kept)"),
            std::string::npos)
      << r.err;
  // The redone l.03.png must equal the first render's, which holds only if the kept frames were
  // rendered again before it. Comparing inside EXPECT_TRUE keeps PNG bytes out of the failure
  // output.
  for (const std::string& name : Files(f.dir)) EXPECT_TRUE(Slurp(f.dir + "/" + name) == whole[name]) << name;
  EXPECT_EQ(fs::last_write_time(f.dir + "/t.03.png"), stamp) << "a file that was complete is not written again";
}

// vorn farm submit --comp: each task's script renders its chunk of the composition, to the
// frames a local render gives; a composition with more than one output node is refused.
TEST(Comp, TheFarmRendersACompositionInChunks) {
  Fixture f("farm");
  const std::string local = f.Sub("local"), farmed = f.Sub("farmed");
  auto r = RunVorn("render color_offset -i " + f.in + kOffset + " --then threshold" + kThreshold + " --then layer_man --input2 @color_offset" +
                   kLayer + " -o " + local + "/o.%04d.png --frames 0-7 -q --save-comp " + f.dir + "/shot.comp");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Eight frames in chunks of 4 make two tasks. The dry run prints the job script instead of
  // submitting it, so no cluster is needed.
  r = RunVorn("farm submit --dry-run --comp " + f.dir + "/shot.comp --frames 0-7 --chunk 4 -o " + farmed + "/o.%04d.png");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first line of the output is not part of the script, so it is cut off.
  const std::string script = r.out.substr(r.out.find('\n') + 1);
  EXPECT_NE(script.find(" render --comp " + f.dir + "/shot.comp --frames "), std::string::npos) << script;
  std::ofstream(f.dir + "/task.sh") << script;
  // Slurm gives each task of an array job its index in this variable; setting it by hand runs the
  // two tasks one after the other.
  for (const char* task : {"0", "1"})
    ASSERT_EQ(std::system(("SLURM_ARRAY_TASK_ID=" + std::string(task) + " bash " + f.dir + "/task.sh >/dev/null 2>&1").c_str()), 0);
  // Eight equal files show that the chunks together cover the range with no gap and that chunking
  // changes no picture.
  ExpectSameFiles(local, farmed, 8);

  ordered_json two = ReadJson(f.dir + "/shot.comp");
  // A second output node makes -o ambiguous, for the farm as for a local render.
  two["nodes"][0]["output"] = "first.%04d.png";
  WriteJson(f.dir + "/two.comp", two);
  r = RunVorn("farm submit --dry-run --comp " + f.dir + "/two.comp --frames 0-7 -o " + farmed + "/o.%04d.png");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("-o replaces the output of a composition with one output node; this one has 2"), std::string::npos) << r.err;
  r = RunVorn("farm submit --dry-run --comp " + f.dir + "/two.comp --flow x.flow --frames 0-7 -o " + farmed + "/o.%04d.png");
  EXPECT_NE(r.err.find("give either --flow or --comp"), std::string::npos) << r.err;
}

// A half EXR through a chain of two identity nodes is read and written as one identity
// render reads and writes it: linear, associated, half, with the 8-bit loss said once.
TEST(Comp, PicturesPassAsInOneRender) {
  const std::string dir = testkit::TempDir("comp-pictures");
  const int w = 16;
  std::vector<float> px(w * 4);
  // Colour is stored multiplied by alpha, which is 1 for the first eight pixels and 0.5 for the
  // rest. At i = 15 red is stored as 0.5 * 1.5 = 0.75, so it goes above 1 only once alpha is
  // divided out, while green stays near black at 15 / 800 before alpha.
  for (int i = 0; i < w; ++i) {
    const float a = i < 8 ? 1.0f : 0.5f;
    px[i * 4 + 0] = a * i / 10.0f;  // above 1 at the end
    px[i * 4 + 1] = a * i / 800.0f;
    px[i * 4 + 2] = a * (1 - i / 16.0f);
    px[i * 4 + 3] = a;
  }
  {
    OIIO::ImageSpec layout(w, 1, 4, OIIO::TypeDesc::HALF);
    layout.alpha_channel = 3;
    auto out = OIIO::ImageOutput::create(dir + "/in.exr");
    // OpenImageIO converts the floats to half while writing. The && chain stops at the first
    // failure, and close is part of it because errors can surface as late as that.
    ASSERT_TRUE(out && out->open(dir + "/in.exr", layout) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close());
  }
  const std::string identity =
      " --set \"Overflow Type=Wrap\" --set \"Red Offset=0\" --set \"Green Offset=0\" --set \"Blue Offset=0\"";
  auto one = RunVorn("render color_offset -q -i " + dir + "/in.exr -o " + dir + "/one.exr" + identity);
  ASSERT_EQ(one.exitCode, 0) << one.err;
  auto chain = RunVorn("render color_offset -q -i " + dir + "/in.exr" + identity + " --then color_offset" + identity + " -o " +
                       dir + "/chain.exr");
  ASSERT_EQ(chain.exitCode, 0) << chain.err;
  // The first and last occurrence are the same, so the message appears at most once. Two misses
  // would be equal as well, which is why the next check asks for one.
  EXPECT_EQ(chain.err.find("quantised to 8 bits"), chain.err.rfind("quantised to 8 bits")) << chain.err;
  EXPECT_NE(chain.err.find("quantised to 8 bits"), std::string::npos) << chain.err;
  auto read = [](const std::string& path, OIIO::ImageSpec* layout) {
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << path;
    std::vector<float> values;
    // EXPECT_TRUE does not stop the test, so this return keeps a file that failed to open from
    // being used.
    if (!in) return values;
    *layout = in->spec();
    values.resize(static_cast<size_t>(layout->width) * layout->height * layout->nchannels);
    // Reads subimage 0 at its top level, channel 0 to the last, as floats whatever the file
    // stores.
    EXPECT_TRUE(in->read_image(0, 0, 0, -1, OIIO::TypeDesc::FLOAT, values.data()));
    return values;
  };
  OIIO::ImageSpec a, b;
  const auto va = read(dir + "/one.exr", &a), vb = read(dir + "/chain.exr", &b);
  EXPECT_EQ(b.format, OIIO::TypeDesc::HALF);
  // Compared exactly, since the second node must not add a rounding step of its own.
  EXPECT_EQ(va, vb);
}
