#include "bench_util.h"
#include "color_offset.h"

using namespace color_offset;

static void ColorOffset(benchmark::State& state, int quality, int type) {
  ColorOffsetEffect e;
  e.params = {0.3f, -0.45f, 0.8f, type};
  bench::RunEffect(state, e, quality);
}
// Polarize: the tables with their trigonometry are rebuilt at every render.
BENCHMARK_CAPTURE(ColorOffset, full, 2, 3)->Name("color_offset/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("color_offset/full", ColorOffset, 2, 3);
BENCHMARK_CAPTURE(ColorOffset, fast, 0, 3)->Name("color_offset/fast")->Unit(benchmark::kMillisecond);
