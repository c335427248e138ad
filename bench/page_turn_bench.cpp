#include "bench_util.h"
#include "page_turn.h"

using namespace page_turn;

// The default fold through the centre at 45 degrees, with a separate back side: flat,
// curl and gone regions each cover a good part of the frame.
static void PageTurn(benchmark::State& state, int quality, int mode) {
  static bench::Frame back(7);
  PageTurnEffect e;
  e.params.backSide = 3;
  e.params.renderWhat = mode;
  bench::RunEffect(state, e, quality, 0, &back);
}
BENCHMARK_CAPTURE(PageTurn, full, 2, 1)->Name("page_turn/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("page_turn/full", PageTurn, 2, 1);
BENCHMARK_CAPTURE(PageTurn, fast, 0, 1)->Name("page_turn/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PageTurn, front, 2, 3)->Name("page_turn/full_front_only")->Unit(benchmark::kMillisecond);
