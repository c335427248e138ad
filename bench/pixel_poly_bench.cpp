#include "bench_util.h"
#include "pixel_poly.h"

using namespace pixel_poly;

// Textured "3D Poly" pieces scattered, turned and sorted by depth (the sort runs in full
// quality only).
static void PixelPoly(benchmark::State& state, int quality) {
  PixelPolyEffect e;
  e.params.scatter = 0.5f;
  e.params.rotation = 0.3f;
  e.params.directionRandomness = 0.3f;
  e.params.speedRandomness = 0.3f;
  e.params.objectType = 15;
  e.params.zSort = 1;
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(PixelPoly, full, 2)->Name("pixel_poly/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("pixel_poly/full", PixelPoly, 2);
BENCHMARK_CAPTURE(PixelPoly, fast, 0)->Name("pixel_poly/fast")->Unit(benchmark::kMillisecond);
