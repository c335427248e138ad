/*
 * Times the ThresholdRGB effect at quality 2 and quality 0, with frei0r's threshold0r timed beside
 * it.
 */
#include "bench_util.h"
#include "color_peers.h"
#include "threshold_rgb.h"

using namespace threshold_rgb;

static void ThresholdRGB(benchmark::State& state, int quality) {
  ThresholdRGBEffect e;
  // The values are positional: they follow the order of the parameters in the effect's header, so
  // a change of order there changes what is timed.
  e.params = {0.3f, 0.5f, 0.7f, 0, 1, 0};
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(ThresholdRGB, full, 2)->Name("threshold_rgb/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("threshold_rgb/full", ThresholdRGB, 2);
BENCHMARK_CAPTURE(ThresholdRGB, fast, 0)->Name("threshold_rgb/fast")->Unit(benchmark::kMillisecond);

// frei0r's threshold0r, the peer of Threshold (timed in threshold/full) and of this effect.
static void Frei0rThreshold(benchmark::State& state) { bench::RunFrei0r(state, "threshold0r", false, 0, 0.5); }
BENCHMARK(Frei0rThreshold)->Name("frei0r/threshold0r")->Unit(benchmark::kMillisecond);
