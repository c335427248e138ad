// Zada Zodidi: the picture resampled on a grid into shaded 3D balls, twisted by a table of
// rotations and drawn through a per-pixel depth buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "twist.h"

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

inline constexpr uint32_t kTwistTypeId = 0x795477D4;

inline constexpr const char* kTwistTypeItems[] = {
    "Twist X",   "Twist Y",    "Twist Center X", "Twist Center Y",   "Twist Radius",  "Twist Random",
    "Twist Red", "Twist Green", "Twist Blue",    "Twist Brightness", "Twist Diamond", "Twist Rectangle"};

inline constexpr ControlSpec kBallActionControls[] = {
    {.slot = 0, .label = "Density", .id = 0x736E65C4, .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.4},
     .field = {offsetof(BallActionParams, density)}},
    {.slot = 1, .label = "Size", .id = 0x657A69D3, .kind = Kind::Scrubber, .min = 0, .max = 1, .def = {0.5},
     .field = {offsetof(BallActionParams, size)}},
    {.slot = 2, .label = "Scatter", .id = 0x746163D3, .kind = Kind::Scrubber, .min = 0, .max = 2, .def = {0},
     .field = {offsetof(BallActionParams, scatter)}},
    {.slot = 9, .label = "Depth Offset", .id = 0x687465C4, .kind = Kind::Slider, .min = 0, .max = 2, .def = {1},
     .field = {offsetof(BallActionParams, depthOffset)}},
    {.slot = 7, .label = "Center Offset", .id = 0x746E65C3, .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(BallActionParams, centerX), offsetof(BallActionParams, centerY)}},
    {.slot = 3, .label = "Rotation X", .id = 0x58676EC1, .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(BallActionParams, rotationX)}, .centreSlot = 7},
    {.slot = 4, .label = "Rotation Y", .id = 0x59676EC1, .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(BallActionParams, rotationY)}, .centreSlot = 7},
    {.slot = 5, .label = "Rotation Z", .id = 0x5A676EC1, .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(BallActionParams, rotationZ)}, .centreSlot = 7},
    {.slot = 6, .label = "Twist Amount", .id = 0x747377D4, .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(BallActionParams, twistAmount)}, .centreSlot = 0},
    {.slot = 10, .label = "Twist Type", .id = kTwistTypeId, .kind = Kind::Combo, .def = {1},
     .field = {offsetof(BallActionParams, twistType)}, .items = kTwistTypeItems, .itemCount = 12},
    {.slot = 11, .label = "Affect X", .id = 0x6E4164D2, .kind = Kind::CheckBox, .def = {1},
     .field = {offsetof(BallActionParams, affectX)}, .group = 3},
    {.slot = 12, .label = "Affect Y", .id = 0x6E416EC7, .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(BallActionParams, affectY)}, .group = 3},
    {.slot = 13, .label = "Affect Z", .id = 0x6E4175C2, .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(BallActionParams, affectZ)}, .group = 3},
};

// The twist table's inputs out of a block that starts with the ball fields.
inline TwistInputs TwistInputsOf(const BallActionParams& p) {
  return {p.rotationX, p.rotationY, p.rotationZ, p.twistAmount, p.twistType, p.affectX, p.affectY, p.affectZ};
}

class BallActionEffect final : public CEffect {
 public:
  BallActionEffect() { SetDefaults(); }
  ~BallActionEffect() override;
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
  ImageView* input = nullptr;
  ImageView* output = nullptr;
  float* depth = nullptr;   // one float per pixel of the output clip area, kept for a batch
  size_t depthCapacity = 0;  // in elements
  Matrix3 twist[kTwistEntries];  // identity, as the default parameters give
};

// One ball into the output and depth buffer (W floats per row): pass 0 the interior,
// pass 1 the anti-aliased rim; only rows top .. bottom - 1 are touched.
void DrawBallInterior(const ImageView& out, float* depth, int32_t W, int32_t H, const Placed& b, int32_t top = 0,
                      int32_t bottom = INT32_MAX);
void DrawBallRim(const ImageView& out, const float* depth, int32_t W, int32_t H, const Placed& b, int32_t top = 0,
                 int32_t bottom = INT32_MAX);
