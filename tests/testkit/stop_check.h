// The host's status word for effects that read it before each unit of their work (a drop,
// a bubble, a particle): through the parameter callback, which leaves the block as it is.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "effect.h"
#include "testkit.h"

namespace testkit {

// Counts the status word's reads; from read `stopAt` on (0: never) it reads as set.
struct StopProbe {
  int reads = 0, stopAt = 0;
};

// One render of a fresh Effect with block `p` over `in` into a w x h output, the status word
// read through `probe` (none: no callback). Returns the render's result.
template <class Effect, class Params>
int32_t RenderProbed(const Params& p, ImageView in, int w, int h, int frame, int quality, StopProbe* probe,
                     std::vector<ARGB>* pixels) {
  Effect e;
  e.quality = quality;
  if (probe) {
    e.paramsAtTime = [](float, void* user, void*, int32_t) -> int32_t {
      auto* q = static_cast<StopProbe*>(user);
      ++q->reads;
      return q->stopAt > 0 && q->reads >= q->stopAt ? 1 : 0;
    };
    e.paramsAtTimeUser = probe;
  }
  Pixels out(w, h, 0x5A5A5A5A);
  ImageView vo = out.view();
  FrameInfo info{};
  info.input = &in;
  info.output = &vo;
  info.frame = frame;
  const int32_t r = e.SetupAndRender(&info, &p);
  e.EndRender();
  *pixels = out.data;
  return r;
}

// Left clear, the reads change no pixel. Set at the first, second, a middle or the last read
// of a whole render, the render reports nothing drawn (0) and reads no more: it returned
// before starting another unit. Returns the reads of a whole render, one per unit.
template <class Effect, class Params>
int ExpectStopsWhenAsked(const Params& p, ImageView in, int w, int h, int frame = 0, int quality = 2) {
  std::vector<ARGB> plain, checked, stopped;
  EXPECT_EQ((RenderProbed<Effect>(p, in, w, h, frame, quality, nullptr, &plain)), 1);
  StopProbe never;
  EXPECT_EQ((RenderProbed<Effect>(p, in, w, h, frame, quality, &never, &checked)), 1);
  EXPECT_EQ(checked, plain) << "a status word left clear changed the picture";
  EXPECT_GT(never.reads, 3) << "one read per unit of work";
  std::vector<int> at{1, 2, never.reads / 2, never.reads};
  at.erase(std::unique(at.begin(), at.end()), at.end());
  for (int n : at) {
    if (n < 1) continue;
    StopProbe probe{0, n};
    EXPECT_EQ((RenderProbed<Effect>(p, in, w, h, frame, quality, &probe, &stopped)), 0) << "set at read " << n;
    EXPECT_EQ(probe.reads, n) << "reads after the one that stopped it";
  }
  return never.reads;
}

}  // namespace testkit
