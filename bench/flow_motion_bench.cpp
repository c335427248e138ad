#include "bench_util.h"
#include "flow_motion.h"

using namespace flow_motion;

// The default knots, one pushing and one pulling, strong enough to move parts of the frame
// past the edges, which Wrap folds back.
static void FlowMotion(benchmark::State& state, int quality, int wrap) {
  FlowMotionEffect e;
  e.params.intensity1 = 0.15f;
  e.params.intensity2 = -0.1f;
  e.params.wrap = wrap;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(FlowMotion, full, 2, 1)->Name("flow_motion/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("flow_motion/full", FlowMotion, 2, 1);
BENCHMARK_CAPTURE(FlowMotion, fast, 0, 1)->Name("flow_motion/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FlowMotion, full_nowrap, 2, 0)->Name("flow_motion/full_no_wrap")->Unit(benchmark::kMillisecond);
