/*
 * Supplies the benchmarks' pictures and their shared timing loop. A benchmark registered through
 * AllThreads runs with a file-wide flag up, and RunEffect reads that flag to decide whether TBB is
 * held to one thread. The flag has to come down after each run, or single-thread cases that follow
 * would be timed on every core.
 */
#include "bench_util.h"

#include <tbb/global_control.h>

#include <cstring>
#include <optional>

namespace bench {

Frame::Frame(uint32_t seed) : pixels(static_cast<size_t>(kWidth) * kHeight) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint32_t v;
      if (seed == 0) {
        v = 0xFF000000u | (static_cast<uint32_t>(x * 255 / kWidth) << 16) | (static_cast<uint32_t>(y * 255 / kHeight) << 8) | 0x80u;
      } else {
        // The value depends on the seed and position alone, so a seed gives the same picture in
        // each run.
        v = seed ^ (static_cast<uint32_t>(x) * 0x9E3779B1u) ^ (static_cast<uint32_t>(y) * 0x85EBCA77u);
        v ^= v >> 15;
        v *= 0x2C1B3C6Du;
        v ^= v >> 13;
        v |= 0xFF000000u;
      }
      pixels[static_cast<size_t>(y) * kWidth + x] = v;
    }
  view = MakeImageView(pixels.data(), kWidth * 4, kWidth, kHeight, 1);
}

namespace {
bool allThreads = false;
}  // namespace

int AllThreads(const char* name, void (*run)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, [run](benchmark::State& state) {
    allThreads = true;
    run(state);
    allThreads = false;
  })->Unit(benchmark::kMillisecond)->UseRealTime();  // the other threads' time counts too
  // The value itself means nothing; it lets VORN_BENCH_ALL_THREADS register the case by
  // initialising a static variable.
  return 0;
}

void RunEffect(benchmark::State& state, CEffect& effect, int quality, float time, Frame* input2, Frame* input3) {
  std::optional<tbb::global_control> one;
  // The limit holds for as long as `one` lives, that is until this function returns.
  if (!allThreads) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
  static Frame input(1);
  Frame output(1);
  FrameInfo info{};
  info.input = &input.view;
  info.output = &output.view;
  info.input2 = input2 ? &input2->view : nullptr;
  info.input3 = input3 ? &input3->view : nullptr;
  info.time = time;
  info.frame = static_cast<int32_t>(time);
  info.frameRate = 30;
  info.timeStep = 1;
  effect.quality = quality;
  for (auto _ : state) {
    // Setup is inside the timed loop, so its cost counts in each frame's time.
    effect.Setup(&info, nullptr);
    benchmark::DoNotOptimize(effect.Render());
    benchmark::ClobberMemory();
  }
  effect.EndRender();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

}  // namespace bench

// The reference line: one frame copied with memcpy.
static void BM_memcpy(benchmark::State& state) {
  bench::Frame a(1), b(2);
  for (auto _ : state) {
    std::memcpy(b.pixels.data(), a.pixels.data(), a.pixels.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bench::kWidth * bench::kHeight * 4);
}
BENCHMARK(BM_memcpy)->Name("memcpy")->Unit(benchmark::kMillisecond);
