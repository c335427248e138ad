#include "bench_util.h"
#include "bubbles.h"

using namespace bubbles;

// Default settings at frame 40: a few hundred refracting, faded bubbles.
static void Bubbles(benchmark::State& state, int quality) {
  BubblesEffect e;
  e.params.amount = 0.5f;
  e.SetParams(&e.params);  // builds the random table, as the first frame of a batch does
  bench::RunEffect(state, e, quality, 40);
}
BENCHMARK_CAPTURE(Bubbles, full, 2)->Name("bubbles/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("bubbles/full", Bubbles, 2);
BENCHMARK_CAPTURE(Bubbles, fast, 0)->Name("bubbles/fast")->Unit(benchmark::kMillisecond);
