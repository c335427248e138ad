#include "bench_util.h"
#include "rain.h"

using namespace rain;

// 5000 drops at frame 40, every one in front of the picture.
static void Rain(benchmark::State& state, int quality) {
  RainEffect e;
  e.params.amount = 1.0f;
  e.params.depth = 1.0f;
  bench::RunEffect(state, e, quality, 40);
}
BENCHMARK_CAPTURE(Rain, full, 2)->Name("rain/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("rain/full", Rain, 2);
BENCHMARK_CAPTURE(Rain, fast, 0)->Name("rain/fast")->Unit(benchmark::kMillisecond);
