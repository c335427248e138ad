// Zada Zodidi: the picture resampled on a grid into shaded 3D balls, twisted by a table of
// rotations and drawn through a per-pixel depth buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "runtime_memory.h"
#include "twist.h"
#include "twist_controls.h"

namespace ball_action {

struct BallActionParams {
  float density;      // 0..1, grid fineness
  float size;         // ball size relative to the grid step
  float scatter;      // random displacement, relative to half the diagonal
  float rotationX;    // turns
  float rotationY;
  float rotationZ;
  float twistAmount;  // turns
  float centerX;      // fraction of the width
  float centerY;      // fraction of the height
  float depthOffset;  // viewing distance factor; 0 counts as 1
  int32_t twistType;  // 1..12
  int32_t affectX;    // the twist turns the X angle
  int32_t affectY;
  int32_t affectZ;
};

inline constexpr auto kBallActionControls = TwistControls<BallActionParams>(0.5);

class BallActionEffect final : public CEffect {
 public:
  BallActionEffect() { SetDefaults(); }
  const char* GetName() const override { return "BallActionEffect"; }
  // Stores the block; rebuilds the twist table when one of its inputs changed.
  void SetParams(const void* block) override;
  // Takes the views and makes sure the depth buffer holds the output's clip area.
  void SetImages(const FrameInfo* info) override;
  // 1 when drawn; 0 when a view or the depth buffer is missing, or the host's status word,
  // read before each ball, stopped it.
  int32_t Render() override;
  // Releases the depth buffer.
  int32_t EndRender() override;
  void* GetParamBlock() override { return &params; }
  int32_t GetParamBlockSize() const override { return static_cast<int32_t>(sizeof(BallActionParams)); }
  void SetDefaults() override { ApplyControlDefaults(kBallActionControls, &params); }

  BallActionParams params{};
  ScratchBuffer<float> depth;  // one float per pixel of the output clip area, kept for a batch
  Matrix3 twist[kTwistEntries];  // identity, as the default parameters give
};

// One ball into the output and depth buffer (W floats per row): pass 0 the interior,
// pass 1 the anti-aliased rim; only rows top .. bottom - 1 are touched.
void DrawBallInterior(const ImageView& out, float* depth, int32_t W, int32_t H, const Placed& b, int32_t top = 0,
                      int32_t bottom = INT32_MAX);
void DrawBallRim(const ImageView& out, const float* depth, int32_t W, int32_t H, const Placed& b, int32_t top = 0,
                 int32_t bottom = INT32_MAX);

inline constexpr PluginSpec kPlugin{
    .deliverable = "ball_action", .name = "Zada Zodidi", .id = "Ball", .classCode = FourCC("BACN"),
    .description = "Many small ball particles", .make = MakeEffect<BallActionEffect>, .controls = kBallActionControls};

}  // namespace ball_action
