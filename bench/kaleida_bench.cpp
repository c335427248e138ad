/*
 * Times the Kaleida effect with one fixed group of settings at qualities 2 and 0.
 */
#include "bench_util.h"
#include "kaleida.h"

using namespace kaleida;

static void Kaleida(benchmark::State& state, int quality) {
  KaleidaEffect e;
  // Starting from the effect's own values keeps the fields not set below.
  KaleidaParams p = e.params;
  p.size = 0.3f;
  p.rotation = 0.1f;
  p.style = 9;  // "Starfish"
  e.SetParams(&p);
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(Kaleida, full, 2)->Name("kaleida/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("kaleida/full", Kaleida, 2);
BENCHMARK_CAPTURE(Kaleida, fast, 0)->Name("kaleida/fast")->Unit(benchmark::kMillisecond);
