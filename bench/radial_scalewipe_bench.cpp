#include "bench_util.h"
#include "radial_scalewipe.h"

using namespace radial_scalewipe;

// Half way through a wide ring: most pixels are in the hole or the ring.
static void RadialScalewipe(benchmark::State& state, int quality, int reverse) {
  RadialScalewipeEffect e;
  e.params.amount = 0.5f;
  e.params.rippleThickness = 0.2f;
  e.params.reverse = reverse;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(RadialScalewipe, full, 2, 0)->Name("radial_scalewipe/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("radial_scalewipe/full", RadialScalewipe, 2, 0);
BENCHMARK_CAPTURE(RadialScalewipe, fast, 0, 0)->Name("radial_scalewipe/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RadialScalewipe, full_reverse, 2, 1)->Name("radial_scalewipe/full_reverse")->Unit(benchmark::kMillisecond);
