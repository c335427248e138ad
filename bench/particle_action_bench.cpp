#include "bench_util.h"
#include "particle_action.h"

using namespace particle_action;

// Shaded spheres on a fine, twisted grid; the textured cube as a second case. Particle
// Action has no quality switch of its own, so full and fast differ only in the request.
static void ParticleAction(benchmark::State& state, int quality, int32_t type) {
  ParticleActionEffect e;
  ParticleActionParams p = e.params;
  p.density = 0.6f;
  p.scatter = 0.1f;
  p.rotationX = 0.1f;
  p.twistAmount = 0.25f;
  p.twistType = 5;
  p.particleType = type;
  e.SetParams(&p);
  bench::RunEffect(state, e, quality);
}
BENCHMARK_CAPTURE(ParticleAction, full, 2, 2)->Name("particle_action/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("particle_action/full", ParticleAction, 2, 2);
BENCHMARK_CAPTURE(ParticleAction, fast, 0, 2)->Name("particle_action/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParticleAction, cube, 2, 11)->Name("particle_action/full_cube_textured")->Unit(benchmark::kMillisecond);
