/*
 * Times the Pixel Poly effect with five object types under otherwise equal settings. Each type has
 * a small wrapper that fixes its number and passes the quality on to PixelPoly. Only Poly is also
 * timed at quality 0.
 */
#include "bench_util.h"
#include "pixel_poly.h"

using namespace pixel_poly;

// Pieces scattered, turned and sorted by depth (the sort runs in full quality only), drawn
// as objects of the given type.
static void PixelPoly(benchmark::State& state, int quality, int32_t type) {
  // A new effect for each call, so nothing set for one object type carries over to the next.
  PixelPolyEffect e;
  e.params.scatter = 0.5f;
  e.params.rotation = 0.3f;
  e.params.directionRandomness = 0.3f;
  e.params.speedRandomness = 0.3f;
  e.params.objectType = type;
  e.params.zSort = 1;
  bench::RunEffect(state, e, quality);
}

// Textured "3D Poly".
static void Poly(benchmark::State& state, int quality) { PixelPoly(state, quality, 15); }
// The wrappers are needed because VORN_BENCH_ALL_THREADS names its variable after the function:
// registering PixelPoly itself twice in this file would define PixelPolyAllThreads twice.
static void Cube(benchmark::State& state, int quality) { PixelPoly(state, quality, 11); }
static void Sphere(benchmark::State& state, int quality) { PixelPoly(state, quality, 2); }
static void Lens(benchmark::State& state, int quality) { PixelPoly(state, quality, 6); }
static void Star(benchmark::State& state, int quality) { PixelPoly(state, quality, 1); }

BENCHMARK_CAPTURE(Poly, full, 2)->Name("pixel_poly/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("pixel_poly/full", Poly, 2);
BENCHMARK_CAPTURE(Poly, fast, 0)->Name("pixel_poly/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Cube, full, 2)->Name("pixel_poly/textured_cube/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("pixel_poly/textured_cube/full", Cube, 2);
BENCHMARK_CAPTURE(Sphere, full, 2)->Name("pixel_poly/shaded_sphere/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("pixel_poly/shaded_sphere/full", Sphere, 2);
BENCHMARK_CAPTURE(Lens, full, 2)->Name("pixel_poly/convex_lens/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("pixel_poly/convex_lens/full", Lens, 2);
BENCHMARK_CAPTURE(Star, full, 2)->Name("pixel_poly/star/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("pixel_poly/star/full", Star, 2);
