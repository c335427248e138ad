// The overlay plug-ins through the vorn command line: sequences rendered in order, frame by
// frame last first and on four workers are the same files; keyframes and colours arrive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>

#include "testkit.h"

namespace {

std::vector<char> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string Frame(const std::string& dir, const char* prefix, int f) {
  char name[32];
  std::snprintf(name, sizeof name, "%s.%04d.png", prefix, f);
  return dir + "/" + name;
}

void Vorn(const std::string& args) {
  // In a sanitizer build the leak check at vorn's exit can trip over the thread-local block
  // of a plug-in it has unloaded (a stale dynamic-TLS entry) and fail the run; address and
  // undefined-behaviour checks stay on.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  const auto r = testkit::RunVorn(args);
  ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.err;
}

}  // namespace

TEST(OverlaysThroughVorn, FramesInAnyOrderAreTheSameFiles) {
  struct Case {
    const char* deliverable;
    const char* sets;
  } cases[] = {
      {"bubbles", "--set \"Speed=1.5\" --set \"Amount=0.4\""},
      {"rain", "--set \"Opacity=0.9\" --set \"Rain Color=1,0.5,0.25\""},
      {"snow", "--set \"Opacity=0.9\" --set \"Depth=0.7\""},
  };
  for (const Case& c : cases) {
    const std::string dir = testkit::TempDir(std::string("order-") + c.deliverable);
    const std::string in = dir + "/in.png";
    testkit::WritePng(in, *testkit::NoiseImage(48, 36, 77));
    const std::string common = std::string("render ") + c.deliverable + " -i " + in + " -q " + c.sets;
    Vorn(common + " -o " + dir + "/a.%04d.png --frames 0-30");
    Vorn(common + " -o " + dir + "/j.%04d.png --frames 0-30 --jobs 4");
    // Every other frame on its own, last first.
    for (int f = 30; f >= 0; f -= 2) Vorn(common + " -o " + Frame(dir, "b", f) + " --time " + std::to_string(f));
    int moving = 0;
    for (int f = 0; f <= 30; ++f) {
      const auto a = FileBytes(Frame(dir, "a", f));
      ASSERT_FALSE(a.empty()) << c.deliverable << " " << f;
      if (f % 2 == 0) {
        EXPECT_EQ(a, FileBytes(Frame(dir, "b", f))) << c.deliverable << " frame " << f << " alone";
      }
      EXPECT_EQ(a, FileBytes(Frame(dir, "j", f))) << c.deliverable << " frame " << f << " --jobs 4";
      if (f > 0 && a != FileBytes(Frame(dir, "a", f - 1))) ++moving;
    }
    EXPECT_GT(moving, 15) << c.deliverable;
    std::filesystem::remove_all(dir);
  }
}

TEST(OverlaysThroughVorn, KeyedAmountAndColourReachThePicture) {
  // Amount keyed from 0 at frame 0 to 0.5 at frame 10: frame 0 is the source; frame 10 is
  // what the host renders with the amount and colour set directly.
  const std::string dir = testkit::TempDir("keys");
  const std::string in = dir + "/in.png";
  auto img = testkit::NoiseImage(40, 30, 5);
  testkit::WritePng(in, *img);
  Vorn("render rain -i " + in + " -o " + dir + "/k.%04d.png -q --frames 0-10:10 --key \"Amount@0=0\" --key "
       "\"Amount@10=0.5\" --set \"Rain Color=0,1,0\" --set \"Opacity=1\"");
  auto first = testkit::ReadPng(Frame(dir, "k", 0));
  EXPECT_TRUE(testkit::SameImage(*first, *img));
  auto tenth = testkit::ReadPng(Frame(dir, "k", 10));
  auto op = testkit::NewOperator("rain");
  testkit::SetControl(op.get(), "Amount", 0.5);
  testkit::SetControl(op.get(), "Opacity", 1);
  testkit::SetControl(op.get(), "Red", 0);
  testkit::SetControl(op.get(), "Green", 1);
  testkit::SetControl(op.get(), "Blue", 0);
  auto expected = vornhost::Render(op.get(), 10, false, img.get());
  ASSERT_TRUE(expected);
  EXPECT_FALSE(testkit::SameImage(*expected, *img));
  EXPECT_TRUE(testkit::SameImage(*tenth, *expected));
  std::filesystem::remove_all(dir);
}
