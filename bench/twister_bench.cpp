/*
 * Times the twister effect on two pictures, at quality 2 and quality 0, for direction 1 and again
 * for direction 3.
 */
#include "bench_util.h"
#include "twister.h"

using namespace twister;

// Half way through: half of the lines are squeezed samples, the rest block copies.
static void Twister(benchmark::State& state, int quality, int direction) {
  // Static, so the second picture is built at the first run and shared by the later ones, outside
  // their timings.
  static bench::Frame back(7);
  TwisterEffect e;
  e.params = {0.5f, direction, 1};
  bench::RunEffect(state, e, quality, 0, &back);
}
BENCHMARK_CAPTURE(Twister, full, 2, 1)->Name("twister/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("twister/full", Twister, 2, 1);
BENCHMARK_CAPTURE(Twister, fast, 0, 1)->Name("twister/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Twister, full_columns, 2, 3)->Name("twister/full_left_to_right")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Twister, fast_columns, 0, 3)->Name("twister/fast_left_to_right")->Unit(benchmark::kMillisecond);
