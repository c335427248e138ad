/*
 * Times the particle drawing functions by themselves, then the whole Particle System effect. For
 * the first group, Scatter makes a repeatable list of shapes and RunShapes hands each one to a
 * callback that draws it into a frame. The effect cases go through RunParticleSystem instead,
 * which supplies the controls by callback and leaves the timing to bench::RunEffect.
 */
#include <vector>

#include "bench_util.h"
#include "particle_renderers.h"
#include "particle_system.h"

using namespace particle_system;

namespace {

// A fixed scatter of shapes over the frame: position, size, tail offset, colour.
struct Shape {
  // tx and ty hold the tail's end in frame coordinates, not its distance from x and y.
  float x, y, size, tx, ty;
  ARGB colour;
  Matrix3 m;
};

// The generator starts from a fixed value, so each call with the same arguments repeats the same
// shapes. Adding or moving a call to next changes every value drawn after it, and so the work
// being timed.
std::vector<Shape> Scatter(int count, float minSize, float maxSize) {
  std::vector<Shape> s(static_cast<size_t>(count));
  uint32_t v = 12345;
  auto next = [&v] {
    v = v * 1103515245u + 12345u;
    // Fifteen bits divided by 32768 give a value from 0 up to but not including 1, so positions
    // stay inside the frame.
    return static_cast<float>((v >> 16) & 0x7FFF) / 32768.0f;
  };
  for (Shape& p : s) {
    p.x = next() * bench::kWidth;
    p.y = next() * bench::kHeight;
    p.size = minSize + next() * (maxSize - minSize);
    // Each tail coordinate lies within 30 pixels of the shape's own: next() at 0 gives -30, at
    // 0.75 gives +15.
    p.tx = p.x + (next() - 0.5f) * 60;
    p.ty = p.y + (next() - 0.5f) * 60;
    // Alpha is fixed at 0x80, about half opaque, and only the colour bits vary.
    p.colour = 0x80000000u | (static_cast<ARGB>(next() * 0xFFFFFF) & 0xFFFFFF);
    EulerRotation(&p.m, next() * 360, next() * 360, next() * 360, 0);
  }
  return s;
}

// The shapes are made before the loop, so only drawing is timed. The output is not cleared between
// iterations: each pass draws over what the last one left.
template <class Draw>
void RunShapes(benchmark::State& state, int count, float minSize, float maxSize, Draw draw) {
  static bench::Frame input(1);
  bench::Frame output(0);
  const std::vector<Shape> shapes = Scatter(count, minSize, maxSize);
  for (auto _ : state) {
    for (const Shape& s : shapes) draw(s, &input.view, &output.view);
    benchmark::ClobberMemory();
  }
  // An item is one Shape, however many draw calls the callback makes for it; Shapes makes seven,
  // so item rates do not compare directly between cases.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

const Vector3 kLight{0, 0, 1};

}  // namespace

static void Trails(benchmark::State& state) {
  RunShapes(state, 4000, 1, 2, [](const Shape& s, const ImageView*, const ImageView* o) {
    DrawPointTrailOver(s.x, s.y, s.tx, s.ty, s.colour, o);
    // The two ends are swapped here, so this trail runs from the tail to the shape's position.
    DrawPointTrailUnder(s.tx, s.ty, s.x, s.y, s.colour, o);
    DrawTrailAA(s.x, s.y, s.tx, s.ty, s.colour, o);
  });
}
BENCHMARK(Trails)->Name("particle_renderers/trails")->Unit(benchmark::kMillisecond);

static void Shapes(benchmark::State& state) {
  RunShapes(state, 2000, 3, 16, [](const Shape& s, const ImageView*, const ImageView* o) {
    DrawStar(s.size * 2, s.x, s.y, s.colour, o);
    DrawDrop(s.size, s.x, s.y, s.colour, o, s.tx, s.ty, 0);
    DrawShadedSphere(s.size, s.x, s.y, s.colour, o);
    DrawFadedSphere(s.size, s.x, s.y, s.colour, o);
    DrawShadedFadedSphere(s.size, s.x, s.y, s.colour, o);
    DrawBubble(s.size, s.x, s.y, s.colour, o);
    DrawMotionPolygon(0.2f, {s.x, s.y}, {s.tx, s.ty}, s.colour, o);
  });
}
BENCHMARK(Shapes)->Name("particle_renderers/shapes")->Unit(benchmark::kMillisecond);

static void Drops(benchmark::State& state) {
  RunShapes(state, 500, 2, 8, [](const Shape& s, const ImageView*, const ImageView* o) {
    // The last argument is 1 here and 0 in Shapes, so this case times the other setting of
    // DrawDrop.
    DrawDrop(s.size, s.x, s.y, s.colour, o, s.tx, s.ty, 1);
  });
}
BENCHMARK(Drops)->Name("particle_renderers/moving_drops")->Unit(benchmark::kMillisecond);

static void Lenses(benchmark::State& state) {
  RunShapes(state, 1000, 4, 20, [](const Shape& s, const ImageView* in, const ImageView* o) {
    static const int32_t modes[4] = {0, 1, 5, 6};
    // Four modes for each of 1000 shapes make 4000 lens calls per iteration.
    for (int32_t mode : modes) DrawLens(mode, s.size, s.x, s.y, in, o, 255, 0, nullptr);
  });
}
BENCHMARK(Lenses)->Name("particle_renderers/lenses")->Unit(benchmark::kMillisecond);

static void SolidsShaded(benchmark::State& state) {
  RunShapes(state, 2000, 3, 16, [](const Shape& s, const ImageView*, const ImageView* o) {
    DrawCubeShaded(s.size, s.x, s.y, s.m, kLight, s.colour, o);
    DrawTetraShaded(s.size, s.x, s.y, s.m, kLight, s.colour, o);
    DrawPolyShaded(s.size, s.x, s.y, s.m, s.colour, 0, o);
    DrawSquareShaded(s.size, s.x, s.y, s.m, s.colour, o);
  });
}
BENCHMARK(SolidsShaded)->Name("particle_renderers/solids_shaded")->Unit(benchmark::kMillisecond);

static void SolidsTextured(benchmark::State& state) {
  RunShapes(state, 2000, 3, 16, [](const Shape& s, const ImageView* in, const ImageView* o) {
    const Vector3 c{s.x, s.y, 0};
    DrawCubeTextured(s.size, c, s.m, kLight, 16, s.x, s.y, 0.5f, in, o);
    DrawTetraTextured(s.size, c, s.m, kLight, 16, s.x, s.y, 0.5f, in, o);
    DrawPolyTextured(s.size, c, s.m, kLight, 16, s.x, s.y, 0.5f, 0, in, o);
    DrawSquareTextured(s.size, c, s.m, kLight, 16, s.x, s.y, 0.5f, in, o);
  });
}
BENCHMARK(SolidsTextured)->Name("particle_renderers/solids_textured")->Unit(benchmark::kMillisecond);

// Particle System with constant controls: every birth frame reads the same block, the dial
// at 0 degrees as the wrapper reads it.
namespace {

// Thunk ignores the time it is asked for and copies the same block out through dst. The user
// pointer must be a ConstantControls that is still alive while the effect renders.
struct ConstantControls {
  ParticleParams block;
  static int32_t Thunk(float, void* user, void* dst, int32_t) {
    *static_cast<ParticleParams*>(dst) = static_cast<ConstantControls*>(user)->block;
    return 0;
  }
};

void RunParticleSystem(benchmark::State& state, int quality, bool dense, int32_t type) {
  ParticleSystemEffect e;
  ConstantControls controls;
  controls.block = e.params;
  controls.block.direction = -0.25f;
  controls.block.particleType = type;
  // The dense cases change just these two controls, so they can be read against the plain ones.
  if (dense) {
    controls.block.birthRate = 2;
    controls.block.longevity = 10;
  }
  // The effect's own parameters and the callback must hold the same values, so the block is copied
  // back once it is complete.
  e.params = controls.block;
  e.paramsAtTime = &ConstantControls::Thunk;
  e.paramsAtTimeUser = &controls;
  // RunEffect also uses the time as the frame number, so this renders frame 400 over and over.
  bench::RunEffect(state, e, quality, 400);
}

}  // namespace

static void ParticleSystem(benchmark::State& state, int quality, bool dense, int32_t type) {
  RunParticleSystem(state, quality, dense, type);
}
BENCHMARK_CAPTURE(ParticleSystem, full, 2, false, 1)->Name("particles/full")->Unit(benchmark::kMillisecond);
VORN_BENCH_ALL_THREADS("particles/full", ParticleSystem, 2, false, 1);
BENCHMARK_CAPTURE(ParticleSystem, fast, 0, false, 1)->Name("particles/fast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParticleSystem, dense_full, 2, true, 1)->Name("particles/dense_full")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParticleSystem, dense_fast, 0, true, 1)->Name("particles/dense_fast")->Unit(benchmark::kMillisecond);
// This and the next case repeat dense_full with another particle type, so the difference in time
// comes from the type.
BENCHMARK_CAPTURE(ParticleSystem, dense_spheres_full, 2, true, 6)
    ->Name("particles/dense_spheres_full")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParticleSystem, dense_cubes_textured_full, 2, true, 15)
    ->Name("particles/dense_cubes_textured_full")
    ->Unit(benchmark::kMillisecond);
