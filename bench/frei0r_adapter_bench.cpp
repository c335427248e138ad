// Our effects through the frei0r adapter, beside the native cases and the frei0r peers:
// the adapter's cost is the RGBA conversion in and out.
#include "color_peers.h"

#ifdef VORN_FREI0R_DIR
static void Frei0rThreshold(benchmark::State& state) {
  bench::RunFrei0r(state, VORN_FREI0R_DIR "/vorn_threshold.so", false, 0, 0.5);
}
static void Frei0rLayerMan(benchmark::State& state) { bench::RunFrei0r(state, VORN_FREI0R_DIR "/vorn_layer_man.so", true); }
BENCHMARK(Frei0rThreshold)->Name("threshold/frei0r_adapter")->Unit(benchmark::kMillisecond);
BENCHMARK(Frei0rLayerMan)->Name("layer_man/frei0r_adapter")->Unit(benchmark::kMillisecond);
#endif
