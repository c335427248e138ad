// Several operators of one plug-in rendering at once, vorn's parallel sequences and the threads
// inside a still: the same pictures as one at a time. Built with ThreadSanitizer in the test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testkit.h"

namespace fs = std::filesystem;

namespace {

// Sorting makes the order of the test parameters independent of the order the directory iterator
// gives. With the error code, a folder that cannot be opened yields an empty list instead of an
// exception while the tests are being registered.
std::vector<std::string> PluginNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(VORN_PLUGIN_DIR, ec))
    if (e.path().extension() == ".vornp") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Threads : public ::testing::TestWithParam<std::string> {};

// Renders frames 0 to 5 in order, in one batch, with an operator of its own; the picture is all
// that concurrent callers share, and it feeds all three inputs.
std::vector<std::unique_ptr<Image>> RenderSequence(const std::string& deliverable, Image* in) {
  std::vector<std::unique_ptr<Image>> out;
  auto op = testkit::NewOperator(deliverable);
  *op->timeRange = {0, 5, 1};
  RenderMessage msg;
  op->OnStartRender(&msg);
  for (int f = 0; f < 6; ++f) out.push_back(vornhost::Render(op.get(), f, false, in, in, in));
  op->OnEndRender();
  return out;
}

TEST_P(Threads, OperatorsRenderingAtOnceDoNotMix) {
  auto in = testkit::NoiseImage(41, 23, 3);
  std::vector<std::unique_ptr<Image>> alone;
  // The reference run gets its own thread as well, so it starts from the same fresh per-thread
  // state as the workers. Joining at once completes it before anything reads the result.
  std::thread([&] { alone = RenderSequence(GetParam(), in.get()); }).join();
  const bool history = vornhost::ReadPluginFlags(testkit::LoadPlugin(GetParam())->path()) & vornhost::kPluginRenderHistory;
  std::vector<std::vector<std::unique_ptr<Image>>> results(4);
  std::vector<std::thread> workers;
  // Each worker writes only its own element, so no lock is needed, but the vector must not grow
  // while they run. The captured reference names the element itself and outlives the loop step.
  for (auto& r : results) workers.emplace_back([&] { r = RenderSequence(GetParam(), in.get()); });
  for (auto& w : workers) w.join();
  for (auto& r : results)
    for (size_t f = 0; f < r.size(); ++f) {
      ASSERT_TRUE(r[f] && alone[f]);
      // Each worker thread starts its own random state, so even history-dependent plug-ins agree.
      EXPECT_TRUE(testkit::SameImage(*r[f], *alone[f])) << "frame " << f << (history ? " (history)" : "");
    }
}

TEST_P(Threads, VornJobsRenderTheSameSequence) {
  if (vornhost::ReadPluginFlags(testkit::LoadPlugin(GetParam())->path()) & vornhost::kPluginRenderHistory)
    GTEST_SKIP() << "pictures depend on the renders before them";
  const std::string dir = testkit::TempDir("threads-" + GetParam());
  testkit::WritePng(dir + "/in.png", *testkit::NoiseImage(41, 23, 4));
  std::string extra;
  // This operator is never rendered: it only tells which extra inputs exist, so the command line
  // names no input the plug-in lacks.
  auto op = testkit::NewOperator(GetParam());
  if (vornhost::FindInput(op.get(), vornhost::kInput2Id)) extra += " --input2 " + dir + "/in.png";
  if (vornhost::FindInput(op.get(), vornhost::kInput3Id)) extra += " --input3 " + dir + "/in.png";
  for (int jobs : {1, 6}) {
    fs::create_directories(dir + "/j" + std::to_string(jobs));
    auto r = testkit::RunVorn("render " + GetParam() + " -i " + dir + "/in.png" + extra + " -o " + dir + "/j" +
                              std::to_string(jobs) + "/o.%04d.png --frames 0-11 -q --jobs " + std::to_string(jobs));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Each frame is compared across the two folders: frame 3 is /o.0003.png in both j1 and j6.
  for (int f = 0; f < 12; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/o.%04d.png", f);
    EXPECT_TRUE(testkit::SameImage(*testkit::ReadPng(dir + "/j1" + name), *testkit::ReadPng(dir + "/j6" + name))) << f;
  }
  // A failed ASSERT returns before this, which leaves the folder and its pictures in place.
  fs::remove_all(dir);
}

// A file that cannot be opened gives an empty string, not an error, so callers must check for
// that.
std::string FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Compares the encoded files byte for byte instead of decoded pixels, so the PNG encoding has to
// repeat exactly too.
TEST_P(Threads, VornThreadsRenderTheSameStill) {
  const std::string dir = testkit::TempDir("frame-threads-" + GetParam());
  testkit::WritePng(dir + "/in.png", *testkit::NoiseImage(97, 61, 5));
  testkit::WritePng(dir + "/in2.png", *testkit::NoiseImage(97, 61, 6));
  std::string extra;
  auto op = testkit::NewOperator(GetParam());
  if (vornhost::FindInput(op.get(), vornhost::kInput2Id)) extra += " --input2 " + dir + "/in2.png";
  if (vornhost::FindInput(op.get(), vornhost::kInput3Id)) extra += " --input3 " + dir + "/in2.png";
  for (const char* quality : {"", " --fast"}) {
    std::string files[2];
    for (int threads : {1, 8}) {
      // The comparison serves as the index: 1 thread goes to files[0], 8 threads to files[1]. Both
      // qualities reuse the same two paths, so each pair must be compared before the next pass
      // overwrites it.
      files[threads == 8] = dir + "/t" + std::to_string(threads) + ".png";
      auto r = testkit::RunVorn("render " + GetParam() + " -i " + dir + "/in.png" + extra + " -o " + files[threads == 8] +
                                " --time 3 -q" + quality + " --threads " + std::to_string(threads));
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    const std::string one = FileBytes(files[0]);
    // Without this, two unreadable files would count as equal.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, FileBytes(files[1])) << quality;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, Threads, ::testing::ValuesIn(PluginNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
