// Particle Action: the grid of Zada Zodidi drawn as particle shapes, farthest first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "twist.h"
#include "twist_controls.h"

namespace particle_action {

struct ParticleActionParams {
  float density;
  float size;
  float scatter;
  float rotationX;
  float rotationY;
  float rotationZ;
  float twistAmount;
  float centerX;
  float centerY;
  float depthOffset;
  int32_t twistType;
  int32_t affectX;
  int32_t affectY;
  int32_t affectZ;
  int32_t particleType;  // 1..13
  float lightX;          // light direction, mapped by 2v - 1; no control
  float lightY;
  int32_t reserved;
};

inline constexpr const char* kParticleTypeItems[] = {"Star",
                                                     "Shaded Sphere",
                                                     "Faded Sphere",
                                                     "Shaded and Faded Sphere",
                                                     "Bubble",
                                                     "Lens Convex (Textured)",
                                                     "Lens Concave (Textured)",
                                                     "Lens Fade Out (Textured)",
                                                     "Lens Fade Dark (Textured)",
                                                     "Cube (Shaded)",
                                                     "Cube (Textured)",
                                                     "Tetrahedron (Shaded)",
                                                     "Tetrahedron (Textured)"};

inline constexpr auto kParticleActionControls = WithControl(
    TwistControls<ParticleActionParams>(1),
    {.slot = 14, .label = "Particle Type", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(ParticleActionParams, particleType)}, .items = kParticleTypeItems, .itemCount = 13});

class ParticleActionEffect final : public CEffect {
 public:
  ParticleActionEffect() { SetDefaults(); }
  // The same class name as Zada Zodidi's effect.
  const char* GetName() const override { return "BallActionEffect"; }
  // Stores the block; rebuilds the twist table and base matrix when one of their inputs changed.
  void SetParams(const void* block) override;
  // 1 when drawn; 0 when a view is missing or the host's status word, read before each
  // particle, stopped it.
  int32_t Render() override;
  // Forgets the views, then as the base.
  int32_t EndRender() override;
  void* GetParamBlock() override { return &params; }
  int32_t GetParamBlockSize() const override { return static_cast<int32_t>(sizeof(ParticleActionParams)); }
  void SetDefaults() override;

  ParticleActionParams params{};
  Matrix3 twist[kTwistEntries];  // identity at creation
  Matrix3 base;                  // the rotation without twist
  Vector3 light;                 // zero at creation
};

// The particle list of one render before sorting: the sweep's kept particles, at most
// `capacity` of them. Returns how many it wrote.
size_t CollectParticles(const TwistGrid& g, const ImageView& input, const ImageView& output, const Matrix3* table,
                        TwistSelector select, Placed* list, size_t capacity);
// Farthest first; particles of equal depth keep their sweep order.
void SortParticles(Placed* list, size_t count);
// One particle with the renderer of particleType 1..13 (anything else draws nothing).
void DrawParticle(int32_t particleType, const Placed& p, const Matrix3& base, const Vector3& light,
                  const ImageView& input, const ImageView& output);

inline constexpr PluginSpec kPlugin{
    .deliverable = "particle_action", .name = "Particle Action", .id = "PACN", .classCode = FourCC("PACN"),
    .description = "Many small particles", .make = MakeEffect<ParticleActionEffect>,
    .controls = kParticleActionControls};

}  // namespace particle_action
