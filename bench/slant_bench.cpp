/*
 * Times the Slant effect with and without its matte colour; the matte case runs at quality 2 only.
 */
#include "bench_util.h"
#include "slant.h"

using namespace slant;

// Sheared and stretched about the middle: every row resampled.
static void Slant(benchmark::State& state, int quality, int matte) {
  SlantEffect e;
  e.params.amount = 0.5f;
  e.params.height = 0.8f;
  e.params.floorOffset = 0.5f;
  // The cases pass 0 or 1 here and share the other settings, so slant/full and slant/full_matte
  // compare directly.
  e.params.useMatteColor = matte;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Slant, full, 2, 0)->Name("slant/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("slant/full", Slant, 2, 0);
BENCHMARK_CAPTURE(Slant, fast, 0, 0)->Name("slant/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Slant, full_matte, 2, 1)->Name("slant/full_matte")->Unit(benchmark::kMillisecond);
