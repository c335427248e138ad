/*
 * Times the tiler effect at quality 2 and quality 0, at a scale of 0.3 and with different centre
 * values for the two axes.
 */
#include "bench_util.h"
#include "tiler.h"

using namespace tiler;

static void Tiler(benchmark::State& state, int quality) {
  TilerEffect e;
  e.params.scale = 0.3f;
  e.params.centreX = 0.4f;
  e.params.centreY = 0.6f;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Tiler, full, 2)->Name("tiler/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("tiler/full", Tiler, 2);
BENCHMARK_CAPTURE(Tiler, fast, 0)->Name("tiler/fast")->Unit(benchmark::kMillisecond);
