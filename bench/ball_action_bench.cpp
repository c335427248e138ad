#include "ball_action.h"
#include "bench_util.h"

using namespace ball_action;

// A fine grid, some scatter and a twist about X and Y: many overlapping balls.
static void BallAction(benchmark::State& state, int quality) {
  BallActionEffect e;
  BallActionParams p = e.params;
  p.density = 0.6f;
  p.scatter = 0.1f;
  p.rotationY = 0.05f;
  p.twistAmount = 0.25f;
  p.twistType = 5;
  p.affectY = 1;
  e.SetParams(&p);
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(BallAction, full, 2)->Name("ball_action/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("ball_action/full", BallAction, 2);
BENCHMARK_CAPTURE(BallAction, fast, 0)->Name("ball_action/fast")->Unit(benchmark::kMillisecond);
