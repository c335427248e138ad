// One harness over every plug-in in the build's plug-in folder, driven by the controls each
// plug-in creates: the same pictures however the host drives it, no pixel left from the
// memory an output started with, and no crash on any value a control or keyframe can carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <tbb/global_control.h>

#include "flow.h"
#include "host_controls.h"
#include "testkit.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 33, kH = 21, kFrames = 7;

std::vector<std::string> PluginNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(VORN_PLUGIN_DIR, ec))
    if (e.path().extension() == ".vornp") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Frames = std::vector<std::unique_ptr<Image>>;

// One configured operator and the pictures it is fed.
struct Scene {
  std::string deliverable;
  std::vector<uint8_t> stream;  // the configured operator, saved
  std::unique_ptr<Image> main, in2, in3;
  bool history = false;
};

uint32_t Hash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Random values in each control's range, and keyframes on about half of them.
void Randomise(Operator* op, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const vorn::Control& c : vorn::ListControls(op)) {
    auto pick = [&]() -> std::vector<double> {
      switch (c.kind) {
        case vorn::ControlKind::Combo:
          return {std::floor(unit(rng) * (c.max + 1))};
        case vorn::ControlKind::CheckBox:
          return {unit(rng) < 0.5 ? 0.0 : 1.0};
        case vorn::ControlKind::ColorTriple:
          return {unit(rng), unit(rng), unit(rng)};
        case vorn::ControlKind::PointControl:
          return {unit(rng) * 1.2 - 0.1, unit(rng) * 1.2 - 0.1};
        case vorn::ControlKind::AngleDial:
          return {unit(rng) * 720 - 360};
        default:
          return {c.min + (c.max - c.min) * unit(rng)};
      }
    };
    if (c.kind == vorn::ControlKind::Unknown) continue;
    if (unit(rng) < 0.5) {
      vorn::SetConstant(c, pick());
    } else {
      vorn::SetKey(c, 0, pick());
      vorn::SetKey(c, kFrames - 1, pick());
    }
  }
}

Scene MakeSetup(const std::string& deliverable, int trial, int w = kW, int h = kH) {
  Scene s;
  s.deliverable = deliverable;
  auto op = testkit::NewOperator(deliverable);
  if (trial > 0) {
    std::mt19937 rng(Hash(deliverable) + static_cast<uint32_t>(trial));
    Randomise(op.get(), rng);
  }
  std::string e;
  EXPECT_TRUE(vornhost::SaveOperator(op.get(), &s.stream, &e)) << e;
  s.main = testkit::NoiseImage(w, h, 11 + trial);
  if (vornhost::FindInput(op.get(), vornhost::kInput2Id)) s.in2 = testkit::NoiseImage(w, h, 23 + trial);
  if (vornhost::FindInput(op.get(), vornhost::kInput3Id)) s.in3 = testkit::NoiseImage(w, h, 37 + trial);
  s.history = vornhost::ReadPluginFlags(testkit::LoadPlugin(deliverable)->path()) & vornhost::kPluginRenderHistory;
  return s;
}

vornhost::OperatorPtr Load(const Scene& s) {
  std::string e;
  auto op = vornhost::LoadOperator(testkit::LoadPlugin(s.deliverable)->registry(), s.stream, &e);
  EXPECT_TRUE(op) << e;
  if (op) *op->timeRange = {0, kFrames - 1, 1};
  return op;
}

// Renders the frames in `order` on a fresh thread (a fresh random generator state), in one
// render batch or each in its own; results are indexed by frame.
Frames RenderOrder(const Scene& s, const std::vector<int>& order, bool batchPerFrame, bool fast = false) {
  Frames out(kFrames);
  std::thread worker([&] {
    auto op = Load(s);
    if (!op) return;
    PVidMode->frameRate = 30;
    RenderMessage msg{0, kFrames - 1};
    if (!batchPerFrame) op->OnStartRender(&msg);
    for (int f : order) {
      if (batchPerFrame) op->OnStartRender(&msg);
      out[static_cast<size_t>(f)] = vornhost::Render(op.get(), f, fast, s.main.get(), s.in2.get(), s.in3.get());
      if (batchPerFrame) op->OnEndRender();
    }
    if (!batchPerFrame) op->OnEndRender();
  });
  worker.join();
  return out;
}

void ExpectSame(const Frames& a, const Frames& b, const std::string& what) {
  for (size_t f = 0; f < a.size(); ++f) {
    ASSERT_TRUE(a[f] && b[f]) << what << ": frame " << f << " delivered no image";
    EXPECT_TRUE(testkit::SameImage(*a[f], *b[f])) << what << ": frame " << f << " differs";
  }
}

std::vector<int> InOrder() {
  std::vector<int> v(kFrames);
  for (int i = 0; i < kFrames; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

// Huge finite magnitudes: past where what effects make of them (a square, a weight times a
// sum, a conversion to a 64-bit integer) leaves its type, yet finite as a double and as the
// float a block holds. 1e30 alone is not enough: a square of it is already infinite.
constexpr double kHugeMagnitudes[] = {1e15, 3e17, 3e18, 1e30, std::numeric_limits<float>::max()};

// Those magnitudes with both signs, as the block receives them, in the control's host units:
// an angle dial's block holds degrees / 360, a colour's channel times 255. Each is a float's
// value, since the value readers take a float first.
std::vector<double> HugeValues(const vorn::Control& c) {
  const double fmax = std::numeric_limits<float>::max();
  std::vector<double> out;
  for (double m : kHugeMagnitudes)
    for (double v : {m, -m}) {
      if (c.kind == vorn::ControlKind::AngleDial) v = std::clamp(v * 360, -fmax, fmax);
      if (c.kind == vorn::ControlKind::ColorTriple) v /= 255;
      out.push_back(static_cast<float>(v));
    }
  return out;
}

// How many host values a control takes.
size_t Components(const vorn::Control& c) {
  return c.kind == vorn::ControlKind::ColorTriple ? 3 : c.kind == vorn::ControlKind::PointControl ? 2 : 1;
}

class Harness : public ::testing::TestWithParam<std::string> {};

TEST_P(Harness, SamePicturesHoweverTheHostDrivesIt) {
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Scene s = MakeSetup(GetParam(), trial);
    const Frames ref = RenderOrder(s, InOrder(), false);
    ExpectSame(ref, RenderOrder(s, InOrder(), false), "the same run again");
    // Through a saved stream, as a flow is loaded.
    Scene again;
    again.deliverable = s.deliverable;
    {
      auto op = Load(s);
      std::string e;
      ASSERT_TRUE(vornhost::SaveOperator(op.get(), &again.stream, &e)) << e;
    }
    EXPECT_EQ(again.stream, s.stream) << "save after load changed the stream";
    if (s.history) continue;  // pictures depend on earlier renders: only replays in order agree
    std::vector<int> reverse = InOrder(), shuffled = InOrder();
    std::reverse(reverse.begin(), reverse.end());
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(Hash(s.deliverable) + static_cast<uint32_t>(trial)));
    ExpectSame(ref, RenderOrder(s, reverse, false), "reverse order");
    ExpectSame(ref, RenderOrder(s, shuffled, false), "shuffled order");
    ExpectSame(ref, RenderOrder(s, shuffled, true), "each frame in its own batch");
  }
}

TEST_P(Harness, VornJobsAndFlowsGiveTheSameFiles) {
  const Scene s = MakeSetup(GetParam(), 2);
  const Frames ref = RenderOrder(s, InOrder(), false);
  const std::string dir = testkit::TempDir("harness-" + GetParam());
  vorn::Flow flow;
  flow.deliverable = s.deliverable;
  flow.version = testkit::LoadPlugin(s.deliverable)->registry()->Version();
  flow.input = dir + "/in.png";
  testkit::WritePng(flow.input, *s.main);
  if (s.in2) testkit::WritePng(flow.input2 = dir + "/in2.png", *s.in2);
  if (s.in3) testkit::WritePng(flow.input3 = dir + "/in3.png", *s.in3);
  flow.output = dir + "/unused.%04d.png";
  flow.times = {0, 1, 2, 3, 4, 5, 6};
  flow.range = {0, kFrames - 1, 1};
  flow.stream = s.stream;
  std::string e;
  ASSERT_TRUE(vorn::SaveFlow(dir + "/f.flow", flow, &e)) << e;
  for (int jobs : {1, 8}) {
    if (jobs > 1 && s.history) continue;
    const std::string out = dir + "/j" + std::to_string(jobs);
    fs::create_directories(out);
    auto r = testkit::RunVorn("render --flow " + dir + "/f.flow -o " + out + "/o.%04d.png -q --jobs " + std::to_string(jobs));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int f = 0; f < kFrames; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/o.%04d.png", f);
      auto img = testkit::ReadPng(out + name);
      EXPECT_TRUE(testkit::SameImage(*img, *ref[static_cast<size_t>(f)])) << "--jobs " << jobs << " frame " << f;
    }
  }
  fs::remove_all(dir);
}

TEST_P(Harness, NoPixelComesFromTheOutputsOldMemory) {
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Scene s = MakeSetup(GetParam(), trial);
    const Frames ref = RenderOrder(s, InOrder(), false);
    for (uint32_t poison : {0xDEADBEEFu, 0x7F00FF01u}) {
      SetNewImageFill(poison);
      const Frames got = RenderOrder(s, InOrder(), false);
      SetNewImageFill(0);
      ExpectSame(ref, got, "output pre-filled with " + std::to_string(poison));
    }
  }
}

TEST_P(Harness, SurvivesEveryValueAndSize) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto base = testkit::NewOperator(GetParam());
  const auto controls = vorn::ListControls(base.get());
  auto img = testkit::NoiseImage(9, 7, 5), two = testkit::NoiseImage(9, 7, 6);
  auto renderOk = [&](Operator* op, double t, bool fast, Image* main) {
    auto out = vornhost::Render(op, t, fast, main, two.get(), main);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, main->width);
    EXPECT_EQ(out->height, main->height);
  };
  const double extremes[] = {nan, inf, -inf, 1e30, -1e30, 3e9, -3e9, 1e-30, -1, 0, 0.5, 1, 2, 1000, -1000};
  for (size_t ci = 0; ci < controls.size(); ++ci) {
    std::vector<double> values(std::begin(extremes), std::end(extremes));
    const std::vector<double> huge = HugeValues(controls[ci]);
    values.insert(values.end(), huge.begin(), huge.end());
    for (double v : values) {
      SCOPED_TRACE("\"" + controls[ci].label + "\" = " + std::to_string(v));
      auto op = testkit::NewOperator(GetParam());
      const auto mine = vorn::ListControls(op.get());
      const vorn::Control& c = mine[ci];
      std::vector<double> vals(Components(c), v);
      vorn::SetConstant(c, vals);
      renderOk(op.get(), 3, false, img.get());
      renderOk(op.get(), 3, true, img.get());
      // The same value reached through a keyframe, at a time far away.
      vorn::SetKey(c, 0, vals);
      vorn::SetKey(c, 1e6, vals);
      renderOk(op.get(), 5e5, false, img.get());
    }
    // The huge values under every item of each other combo: a mode that only one item picks
    // (a fading weight, say) meets them too. At time 1, where effects that replay their
    // history have the least of it: a huge birth rate fills Particle System's slots at
    // every later frame, a second or more a render.
    for (double v : huge)
      for (size_t cj = 0; cj < controls.size(); ++cj) {
        if (cj == ci || controls[cj].kind != vorn::ControlKind::Combo) continue;
        for (int item = 0; item <= static_cast<int>(controls[cj].max); ++item) {
          SCOPED_TRACE("\"" + controls[ci].label + "\" = " + std::to_string(v) + " with \"" + controls[cj].label +
                       "\" item " + std::to_string(item));
          auto op = testkit::NewOperator(GetParam());
          const auto mine = vorn::ListControls(op.get());
          vorn::SetConstant(mine[ci], std::vector<double>(Components(mine[ci]), v));
          vorn::SetConstant(mine[cj], {static_cast<double>(item)});
          renderOk(op.get(), 1, false, img.get());
        }
      }
  }
  // Odd and degenerate sizes, with defaults and with random values; odd times.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {1, 7}, {7, 1}, {13, 5}, {2, 2}}) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " trial " + std::to_string(trial));
      Scene s = MakeSetup(GetParam(), trial, w, h);
      auto op = Load(s);
      for (double t : {0.0, 2.5, -3.0, 1e7}) {
        auto out = vornhost::Render(op.get(), t, trial == 1, s.main.get(), s.in2.get(), s.in3.get());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, w);
      }
    }
  }
  // Extra image inputs unconnected, or of another size than the main one.
  auto op = testkit::NewOperator(GetParam());
  auto small = testkit::NoiseImage(3, 2, 9), big = testkit::NoiseImage(17, 11, 10);
  for (auto [a, b] : std::vector<std::pair<Image*, Image*>>{{nullptr, nullptr}, {small.get(), big.get()}, {big.get(), small.get()}}) {
    auto out = vornhost::Render(op.get(), 1, false, img.get(), a, b);
    ASSERT_TRUE(out);
  }
}

// Threads inside a frame: whatever the host allows, the same bytes as the plain loops on one
// thread. Run under ThreadSanitizer in the test run.
class FrameThreads : public ::testing::TestWithParam<std::string> {};

TEST_P(FrameThreads, SameBytesOnOneThreadAsOnMany) {
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Enough rows that every thread gets some.
    const Scene s = MakeSetup(GetParam(), trial, 67, 45);
    Frames one;
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      one = RenderOrder(s, InOrder(), false);
    }
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 3);
      ExpectSame(one, RenderOrder(s, InOrder(), false), "3 threads");
    }
    ExpectSame(one, RenderOrder(s, InOrder(), false), "every core");
  }
}

// Vector lanes: every width the processor runs gives the bytes of the plain loops, at both
// qualities. Plug-ins without vector paths pass trivially.
class Lanes : public ::testing::TestWithParam<std::string> {};

TEST_P(Lanes, SameBytesOnEveryLaneWidthAsThePlainLoops) {
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Scene s = MakeSetup(GetParam(), trial, 67, 45);
    for (bool fast : {false, true}) {
      Frames plain;
      {
        const testkit::LanesCap cap("scalar");
        plain = RenderOrder(s, InOrder(), false, fast);
      }
      for (const char* width : {"sse2", "avx2"}) {
        const testkit::LanesCap cap(width);
        ExpectSame(plain, RenderOrder(s, InOrder(), false, fast), std::string(width) + (fast ? " fast" : " full"));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, Harness, ::testing::ValuesIn(PluginNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(AllPlugins, FrameThreads, ::testing::ValuesIn(PluginNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(AllPlugins, Lanes, ::testing::ValuesIn(PluginNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
