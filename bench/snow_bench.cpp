#include "bench_util.h"
#include "snow.h"

using namespace snow;

// 4000 flakes at frame 40, every one in front of the picture.
static void Snow(benchmark::State& state, int quality) {
  SnowEffect e;
  e.params.amount = 1.0f;
  e.params.depth = 1.0f;
  bench::RunEffect(state, e, quality, 40);
}
BENCHMARK_CAPTURE(Snow, full, 2)->Name("snow/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("snow/full", Snow, 2);
BENCHMARK_CAPTURE(Snow, fast, 0)->Name("snow/fast")->Unit(benchmark::kMillisecond);
