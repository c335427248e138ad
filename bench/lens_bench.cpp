/*
 * Times the Lens effect at quality 2, on one thread and on every core, and at quality 0 on one
 * thread.
 */
#include "bench_util.h"
#include "lens.h"

using namespace lens;

// A lens that covers most of the frame.
static void Lens(benchmark::State& state, int quality) {
  LensEffect e;
  e.params.size = 0.45f;
  e.params.convergence = 0.8f;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Lens, full, 2)->Name("lens/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("lens/full", Lens, 2);
BENCHMARK_CAPTURE(Lens, fast, 0)->Name("lens/fast")->Unit(benchmark::kMillisecond);
