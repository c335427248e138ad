/*
 * Times the Scatterize effect with left and right angles of opposite sign, given as fractions of a
 * turn.
 */
#include "bench_util.h"
#include "scatterize.h"

using namespace scatterize;

static void Scatterize(benchmark::State& state, int quality) {
  ScatterizeEffect e;
  e.params.amount = 0.5f;
  e.params.leftAngle = 20.0f / 360.0f;
  e.params.rightAngle = -10.0f / 360.0f;
  // The shifted values are nine tenths of the plain ones: 0.45 against 0.5, 18 degrees against 20.
  e.params.shiftedAmount = 0.45f;
  e.params.shiftedLeftAngle = 18.0f / 360.0f;
  e.params.shiftedRightAngle = -9.0f / 360.0f;
  e.params.roll = -1;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Scatterize, full, 2)->Name("scatterize/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("scatterize/full", Scatterize, 2);
BENCHMARK_CAPTURE(Scatterize, fast, 0)->Name("scatterize/fast")->Unit(benchmark::kMillisecond);
