/*
 * Turns a twist grid over the input picture into a depth-sorted list of particles and paints them
 * one by one onto a cleared output. SetParams must run before Render whenever rotation or twist
 * changes, because Render reads the twist table and base matrix stored there. Within Render the
 * sweep collects, the sort orders and the draw loop paints. Depth serves only that ordering; the
 * renderers never receive it.
 */
#include "particle_action.h"

#include <algorithm>

#include "particle_renderers.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

namespace particle_action {

void ParticleActionEffect::SetDefaults() {
  // The control table has no entry for the light or reserved fields, so they are set by hand
  // below.
  ApplyControlDefaults(kParticleActionControls, &params);
  params.lightX = 0.86f;
  params.lightY = 0.86f;
  params.reserved = 0;
}

void ParticleActionEffect::SetParams(const void* block) {
  const ParticleActionParams& next = *static_cast<const ParticleActionParams*>(block);
  // Compared before params is overwritten; afterwards old and new would be equal and the table
  // would go stale.
  const bool rebuild = TwistInputsDiffer(TwistInputsOf(params), TwistInputsOf(next));
  params = next;
  if (rebuild) BuildTwistTableRadians(TwistInputsOf(params), twist, &base);
}

int32_t ParticleActionEffect::EndRender() {
  input = nullptr;
  output = nullptr;
  return CEffect::EndRender();
}

size_t CollectParticles(const TwistGrid& g, const ImageView& input, const ImageView& output, const Matrix3* table,
                        TwistSelector select, Placed* list, size_t capacity) {
  size_t n = 0;
  // The callback stores before it checks for room, so a zero capacity has to be turned away here.
  if (capacity == 0) return 0;
  SweepTwistGrid(g, input, table, select, [&](const Placed& p) {
    // A NaN radius fails this comparison too and is dropped. Returning false ends the sweep: with
    // capacity 3, the third kept particle is the last.
    if (p.radius >= 0.55 && OverlapsClip(output, p.radius, p.x, p.y)) list[n++] = p;
    return n < capacity;
  });
  return n;
}

void SortParticles(Placed* list, size_t count) {
  // Depths must not be NaN, or the comparison is no valid ordering for the sort.
  std::stable_sort(list, list + count, [](const Placed& a, const Placed& b) { return a.depth > b.depth; });
}

void DrawParticle(int32_t type, const Placed& p, const Matrix3& base, const Vector3& light, const ImageView& input,
                  const ImageView& output) {
  const float R = p.radius;
  const ARGB s = p.colour;
  switch (type) {
    case 1: DrawStar(static_cast<float>(4.0 * R), p.x, p.y, s, &output); break;
    case 2: DrawShadedSphere(R, p.x, p.y, s, &output); break;
    case 3: DrawFadedSphere(R, p.x, p.y, s, &output); break;
    case 4: DrawShadedFadedSphere(R, p.x, p.y, s, &output); break;
    case 5: DrawBubble(R, p.x, p.y, s, &output); break;
    case 6: DrawLens(0, R, p.x, p.y, &input, &output, Alpha(s), 0, nullptr); break;
    case 7: DrawLens(1, R, p.x, p.y, &input, &output, Alpha(s), 0, nullptr); break;
    case 8: DrawLens(5, R, p.x, p.y, &input, &output, Alpha(s), 0, nullptr); break;
    case 9: DrawLens(6, R, p.x, p.y, &input, &output, Alpha(s), 0, nullptr); break;
    case 10: DrawCubeShaded(R, p.x, p.y, base, light, s, &output); break;
    case 12: DrawTetraShaded(R, p.x, p.y, base, light, s, &output); break;
    case 11:
    case 13: {
      const Vector3 centre{p.x, p.y, 0};
      // Brings alpha 0..255 to about 0..1; 255 gives roughly 1.
      const float alpha = static_cast<float>(Alpha(s) * static_cast<double>(0.003921569f));
      if (type == 11)
        DrawCubeTextured(R, centre, base, light, R, p.x, p.y, alpha, &input, &output);
      else
        DrawTetraTextured(R, centre, base, light, R, p.x, p.y, alpha, &input, &output);
      break;
    }
    default: break;
  }
}

int32_t ParticleActionEffect::Render() {
  if (!output || !input) return 0;
  const int32_t W = output->clipRight - output->clipLeft, H = output->clipBottom - output->clipTop;
  const TwistGrid g = MakeTwistGrid(W, H, params.density, params.size, params.scatter, params.centerX, params.centerY,
                                    params.depthOffset, 0.475, 0.5);
  // Maps 0..1 to -1..1 in double before rounding: 0.86 gives 0.72 and 0.5 gives 0.
  light.x = static_cast<float>((params.lightX * 2.0 - 1) * 1);
  light.y = static_cast<float>((params.lightY * 2.0 - 1) * 1);
  light.z = 0;
  // Cleared before the early returns below, which report success with an empty picture.
  FillView(output, nullptr);
  if (!HasPixels(input) || g.width == 0 || g.height == 0) return 1;

  // The product is taken in 64 bits so that a large grid can't overflow int32.
  const size_t capacity = static_cast<size_t>(int64_t{g.width} * g.height / g.step) + 1;
  ScratchBuffer<Placed> list;
  if (!list.Reserve(capacity)) return 1;  // no list: the output stays transparent
  // The render runs on a generator state of its own and leaves the thread's as it was.
  const FrameRandomState saved = FrameRandomGet();
  const size_t n = CollectParticles(g, *input, *output, twist, SelectTwist(params.twistType), list.data(), capacity);
  // Restored before drawing starts, so a stop midway leaves the thread's state intact.
  FrameRandomSet(saved);
  SortParticles(list.data(), n);
  bool stopped = false;
  for (size_t i = 0; i < n && !stopped; ++i) {
    // The host's status word, read before each particle: a size past its range makes each one
    // a pass over the whole picture, thousands of them a frame of minutes. Stopped, the host
    // is handed a cleared picture.
    stopped = GetParamsAtTime(0, &params, -1) > 0;
    if (!stopped) DrawParticle(params.particleType, list[i], base, light, *input, *output);
  }
  return stopped ? 0 : 1;
}

}  // namespace particle_action
