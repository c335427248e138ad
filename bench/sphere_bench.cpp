#include "bench_util.h"
#include "sphere.h"

using namespace sphere;

// A large sphere with shadows, falloff and the noise environment: every per-pixel stage runs.
static void Sphere(benchmark::State& state, int quality) {
  SphereEffect e;
  e.params.radius = 0.6f;
  e.params.xRotation = 0.1f;
  e.params.yRotation = 0.2f;
  e.params.reflectivity = 0.3f;
  e.params.shadows = 1;
  e.params.falloff = 1;
  bench::Frame middle(3);
  bench::RunEffect(state, e, quality, 0, nullptr, &middle);
}
BENCHMARK_CAPTURE(Sphere, full, 2)->Name("sphere/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("sphere/full", Sphere, 2);
BENCHMARK_CAPTURE(Sphere, fast, 0)->Name("sphere/fast")->Unit(benchmark::kMillisecond);
