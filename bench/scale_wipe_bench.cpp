#include "bench_util.h"
#include "scale_wipe.h"

using namespace scale_wipe;

// A diagonal direction at full strength: half the frame is resampled.
static void ScaleWipe(benchmark::State& state, int quality) {
  ScalewipeEffect e;
  ScalewipeParams p{1.0f, 0.1f, 0.4f, 0.5f};
  e.SetParams(&p);
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(ScaleWipe, full, 2)->Name("scale_wipe/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("scale_wipe/full", ScaleWipe, 2);
BENCHMARK_CAPTURE(ScaleWipe, fast, 0)->Name("scale_wipe/fast")->Unit(benchmark::kMillisecond);
