#include "bench_util.h"
#include "starburst.h"

using namespace starburst;

// A denser grid than the default (about 50 columns of particles), ten frames into the flight.
static void Starburst(benchmark::State& state, int quality) {
  StarburstEffect e;
  e.params.density = 0.5f;
  bench::RunEffect(state, e, quality, 10);
}
BENCHMARK_CAPTURE(Starburst, full, 2)->Name("starburst/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("starburst/full", Starburst, 2);
BENCHMARK_CAPTURE(Starburst, fast, 0)->Name("starburst/fast")->Unit(benchmark::kMillisecond);
