// Shared frames and the render loop for effect benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "effect.h"

namespace bench {

constexpr int kWidth = 1920, kHeight = 1080;

// A 1920x1080 top-down frame of deterministic noise (seed 0 gives a smooth gradient).
struct Frame {
  explicit Frame(uint32_t seed = 1);
  std::vector<ARGB> pixels;
  ImageView view;
};

// Renders `effect` over input -> output once per iteration at the given quality (2 full,
// 0 fast), with info.time = time; extra inputs may be given for input2 and input3. One thread
// inside the frame, except in the benchmarks that AllThreads registers.
void RunEffect(benchmark::State& state, CEffect& effect, int quality, float time = 0, Frame* input2 = nullptr,
               Frame* input3 = nullptr);

// Registers run as the benchmark `name`, whose RunEffect shares each frame out to every core.
int AllThreads(const char* name, void (*run)(benchmark::State&));

}  // namespace bench

// fn(state, args...) once more as NAME "/all_threads", on every core.
#define VORN_BENCH_ALL_THREADS(NAME, fn, ...) \
  static const int fn##AllThreads = bench::AllThreads(NAME "/all_threads", [](benchmark::State& s) { fn(s, __VA_ARGS__); })
