/*
 * Times the Griddler effect with unequal X and Y scales and cut tiles.
 */
#include "bench_util.h"
#include "griddler.h"

using namespace griddler;

static void Griddler(benchmark::State& state, int quality) {
  GriddlerEffect e;
  e.params.size = 0.1f;
  e.params.scaleX = 0.5f;
  e.params.scaleY = 0.4f;
  // Written as a fraction of a turn: 30 degrees is about 0.083.
  e.params.rotation = 30.0f / 360.0f;
  e.params.cutTiles = 1;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Griddler, full, 2)->Name("griddler/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("griddler/full", Griddler, 2);
BENCHMARK_CAPTURE(Griddler, fast, 0)->Name("griddler/fast")->Unit(benchmark::kMillisecond);
