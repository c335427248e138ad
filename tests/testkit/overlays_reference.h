// Reference helpers of the overlay family: controls as the host received them, the
// registration record, and rendering a run of frames in different orders.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pixel_toolkit.h"
#include "stop_check.h"
#include "testkit.h"
#include "vorn_tags.h"

namespace overlays_reference {

// Opaque noise whose channels stay at or below 200, under the default weather colours.
inline testkit::Pixels DarkNoise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const ARGB v = img->Row(y)[x];
      p.at(x, y) = PackARGB(255, Red(v) * 200 / 255, Green(v) * 200 / 255, Blue(v) * 200 / 255);
    }
  return p;
}

// The vertical shift (-6 .. 6 rows) that best lays what `a` changed in `src` onto what `b`
// changed: how far the weather moved between two frames.
inline int VerticalShift(const testkit::Pixels& src, const std::vector<ARGB>& a, const std::vector<ARGB>& b) {
  const int w = src.width, h = src.height;
  int best = 0, bestHits = -1;
  for (int s = -6; s <= 6; ++s) {
    int hits = 0;
    for (int y = 0; y < h; ++y) {
      const int y2 = y + s;
      if (y2 < 0 || y2 >= h) continue;
      for (int x = 0; x < w; ++x)
        hits += a[y * w + x] != src.data[y * w + x] && b[y2 * w + x] != src.data[y2 * w + x];
    }
    if (hits > bestHits) best = s, bestHits = hits;
  }
  return best;
}

struct Tag {
  uint32_t tag;
  double value;  // doubles as they are; 32-bit values as numbers
  const char* text = nullptr;  // for string tags: the expected text instead of a value
};

inline void ExpectInput(const Input* in, const char* label, uint32_t id, uint32_t dataType,
                        const std::vector<Tag>& expected) {
  ASSERT_NE(in, nullptr) << label;
  EXPECT_EQ(in->name, label);
  EXPECT_EQ(in->id, id) << label;
  EXPECT_EQ(in->dataType, dataType) << label;
  ASSERT_EQ(in->tags.items.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    const TagItem& t = in->tags.items[i];
    EXPECT_EQ(t.tag, expected[i].tag) << label << " tag " << i;
    if (expected[i].text)
      EXPECT_STREQ(reinterpret_cast<const char*>(t.word), expected[i].text) << label << " tag " << i;
    else if (TagClass(t.tag) == 2)
      EXPECT_EQ(t.number, expected[i].value) << label << " tag " << i;
    else
      EXPECT_EQ(static_cast<double>(t.word), expected[i].value) << label << " tag " << i;
  }
}

// Control kinds with their tag lists; defaults are the 32-bit floats the block holds.
inline std::vector<Tag> SliderTags(float min, float max, float def) {
  return {{kTagControlKind, kControlSlider}, {kTagMin, min}, {kTagMax, max}, {kTagDefault, def}};
}
inline std::vector<Tag> ScrubberTags(float min, float max, float def) {
  std::vector<Tag> t{{kTagControlKind, kControlScrubber}, {kTagSoftMin, min}, {kTagSoftMax, max}, {kTagDefault, def}};
  if (min == 0) t.push_back({kTagMin, 0.0});
  return t;
}
inline std::vector<Tag> ComboTags(const std::vector<const char*>& items, int defaultItem) {
  std::vector<Tag> t{{kTagControlKind, kControlCombo}};
  for (const char* s : items) t.push_back({kTagComboItem, 0, s});
  t.push_back({kTagDefault, static_cast<double>(defaultItem - 1)});
  return t;
}
inline std::vector<Tag> CheckBoxTags(int group, int def) {
  return {{kTagControlKind, kControlCheckBox},
          {kTagDefault, static_cast<double>(def)},
          {kTagCheckBoxGroup, static_cast<double>(group)}};
}

// The three inputs of a colour triple starting at inputs[first].
inline void ExpectColorTriple(Operator* op, size_t first, const char* group, uint32_t firstId, int r, int g, int b) {
  const char* names[3] = {"Red", "Green", "Blue"};
  const int def[3] = {r, g, b};
  ASSERT_GE(op->inputs.size(), first + 3);
  for (uint32_t i = 0; i < 3; ++i)
    ExpectInput(op->inputs[first + i].get(), names[i], firstId + i, kTypeNumber,
                {{kTagGroupLabel, 0, group},
                 {kTagControlKind, kControlColor},
                 {kTagColorFirstId, static_cast<double>(firstId)},
                 {kTagColorComponent, static_cast<double>(i)},
                 {kTagMin, 0.0},
                 {kTagMax, 1.0},
                 {kTagDefault, def[i] / 255.0}});
}

using testkit::ExpectRegistration;

using Setup = std::function<void(Operator*)>;

// The given frames of one operator, rendered in that order (inside a render batch when
// `batch`); the pictures come back indexed by frame.
inline std::vector<std::unique_ptr<Image>> RenderFrames(Operator* op, Image* source, const std::vector<int>& order,
                                                        int count, bool batch) {
  std::vector<std::unique_ptr<Image>> out(static_cast<size_t>(count));
  RenderMessage msg{0.0, static_cast<double>(count - 1)};
  if (batch) op->OnStartRender(&msg);
  for (int f : order) out[static_cast<size_t>(f)] = vornhost::Render(op, f, false, source);
  if (batch) op->OnEndRender();
  return out;
}

// Frames 0 .. 30 in order, in reverse, and spread over four threads (one operator each,
// frames dealt round-robin) give the same pictures, and the field moves.
inline void ExpectOrderIndependent(const std::string& deliverable, const Setup& setup, Image* source) {
  constexpr int kFrames = 31;
  std::vector<int> forward, backward;
  for (int f = 0; f < kFrames; ++f) forward.push_back(f);
  backward.assign(forward.rbegin(), forward.rend());
  std::vector<vornhost::OperatorPtr> ops;
  for (int k = 0; k < 6; ++k) {
    ops.push_back(testkit::NewOperator(deliverable));
    setup(ops.back().get());
  }
  auto a = RenderFrames(ops[0].get(), source, forward, kFrames, true);
  auto b = RenderFrames(ops[1].get(), source, backward, kFrames, false);
  std::vector<std::vector<std::unique_ptr<Image>>> parts(4);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      std::vector<int> mine;
      for (int f = k; f < kFrames; f += 4) mine.push_back(f);
      parts[static_cast<size_t>(k)] = RenderFrames(ops[static_cast<size_t>(2 + k)].get(), source, mine, kFrames, true);
    });
  for (auto& t : threads) t.join();
  int moving = 0;
  for (int f = 0; f < kFrames; ++f) {
    const auto& c = parts[static_cast<size_t>(f % 4)][static_cast<size_t>(f)];
    ASSERT_TRUE(a[f] && b[f] && c) << f;
    EXPECT_TRUE(testkit::SameImage(*a[f], *b[f])) << deliverable << " frame " << f << " reverse";
    EXPECT_TRUE(testkit::SameImage(*a[f], *c)) << deliverable << " frame " << f << " threads";
    if (f > 0 && !testkit::SameImage(*a[f], *a[f - 1])) ++moving;
  }
  EXPECT_GT(moving, kFrames / 2) << deliverable << ": the field should animate";
}

// The host's status word set part way through a render: the effect stops at the next drop and
// reports nothing drawn. Left clear, the checks change no pixel.
template <class Effect, class Params>
void ExpectStopsWhenAsked(const Params& p, testkit::Pixels src, int frame) {
  testkit::ExpectStopsWhenAsked<Effect>(p, src.view(), src.width, src.height, frame, 0);
}

}  // namespace overlays_reference
