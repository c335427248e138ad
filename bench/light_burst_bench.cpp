#include "bench_util.h"
#include "light_burst.h"

using namespace light_burst;

namespace {
int32_t KeepRendering(float, void*, void*, int32_t) { return 0; }
}  // namespace

// Default rays (a quarter of the way to the centre) over the whole frame; the status check
// answers 0 as the host's would.
static void LightBurst(benchmark::State& state, int quality) {
  LightBurstEffect e;
  e.paramsAtTime = KeepRendering;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(LightBurst, full, 2)->Name("light_burst/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("light_burst/full", LightBurst, 2);
BENCHMARK_CAPTURE(LightBurst, fast, 0)->Name("light_burst/fast")->Unit(benchmark::kMillisecond);
