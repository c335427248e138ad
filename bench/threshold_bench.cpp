/*
 * Times the threshold effect at quality 2 and quality 0 with luminance on, then at quality 2 with
 * luminance 0, each in milliseconds.
 */
#include "bench_util.h"
#include "threshold.h"

using namespace threshold;

static void Threshold(benchmark::State& state, int quality, int luminance) {
  ThresholdEffect e;
  e.params.luminance = luminance;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Threshold, full, 2, 1)->Name("threshold/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("threshold/full", Threshold, 2, 1);
BENCHMARK_CAPTURE(Threshold, fast, 0, 1)->Name("threshold/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Threshold, rgb, 2, 0)->Name("threshold/full_rgb")->Unit(benchmark::kMillisecond);
