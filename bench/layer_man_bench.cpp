/*
 * Times the Layer Man effect on two noise frames, then sets seven of its operations beside the
 * frei0r mixers that match them. Both sides get frames made from seeds 1 and 2, so their times
 * refer to the same pictures.
 */
#include "bench_util.h"
#include "color_peers.h"
#include "layer_man.h"

using namespace layer_man;

static void LayerMan(benchmark::State& state, int quality, int type, float bg, float fg) {
  // Built once, outside the timed loop; seed 2 makes it differ from RunEffect's input, which uses
  // seed 1.
  static bench::Frame foreground(2);
  ChopEffect e;
  e.params = {type, bg, fg};
  bench::RunEffect(state, e, quality, 0, &foreground);
}
// Procedural with both opacities below 1: the composite's general path on every pixel.
BENCHMARK_CAPTURE(LayerMan, full, 2, 2, 0.9f, 0.8f)->Name("layer_man/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("layer_man/full", LayerMan, 2, 2, 0.9f, 0.8f);
BENCHMARK_CAPTURE(LayerMan, fast, 0, 2, 0.9f, 0.8f)->Name("layer_man/fast")->Unit(benchmark::kMillisecond);

// The operations that frei0r's two-input mixers also have, at full opacities, beside them.
#define VORN_LAYER_MAN_PEER(op, type, peer)                                                         \
  BENCHMARK_CAPTURE(LayerMan, op, 2, type, 1.0f, 1.0f)->Name("layer_man/" #op)->Unit(benchmark::kMillisecond); \
  static void Frei0r_##op(benchmark::State& state) { bench::RunFrei0r(state, peer, true); }      \
  BENCHMARK(Frei0r_##op)->Name("frei0r/" peer)->Unit(benchmark::kMillisecond)
// The number selects the effect's operation and the string names the frei0r plug-in, so the two
// must be changed together.
VORN_LAYER_MAN_PEER(multiply, 8, "multiply");
VORN_LAYER_MAN_PEER(screen, 9, "screen");
VORN_LAYER_MAN_PEER(difference, 10, "difference");
VORN_LAYER_MAN_PEER(lighten, 4, "lighten");
VORN_LAYER_MAN_PEER(darken, 5, "darken");
VORN_LAYER_MAN_PEER(add, 6, "addition");
VORN_LAYER_MAN_PEER(subtract, 7, "subtract");
