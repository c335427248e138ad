// Bubbles: rising, wobbling bubbles that show the picture refracted through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

namespace bubbles {

struct BubblesParams {
  float amount;          // bubbles in thousands
  float size;            // radius, relative to the diagonal
  float speed;           // rise per frame, relative to the diagonal
  float amplitude;       // sideways wobble, relative to the diagonal
  float frequency;       // wobble rate
  float shadeIntensity;  // -1 .. 1
  int32_t shading;         // 1 none, 2 darken or lighten, 3 fade
  int32_t reflectionType;  // 1 inverse, 2 world
  int32_t composite;       // 0: bubbles over transparent black
};

inline constexpr const char* kBubblesShadingItems[] = {"None", "Darken / Lighten", "Fade Out / Fade In"};
inline constexpr const char* kBubblesReflectionItems[] = {"Inverse", "World"};

inline constexpr ControlSpec kBubblesControls[] = {
    {.slot = 0, .label = "Amount", .id = ControlId("Amnt"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.2},
     .field = {offsetof(BubblesParams, amount)}},
    {.slot = 1, .label = "Size", .id = ControlId("Size"), .kind = Kind::Scrubber, .min = 0, .max = 2, .def = {0.25},
     .field = {offsetof(BubblesParams, size)}},
    {.slot = 2, .label = "Speed", .id = ControlId("Sped"), .kind = Kind::Scrubber, .min = -2, .max = 2, .def = {0.5},
     .field = {offsetof(BubblesParams, speed)}},
    {.slot = 3, .label = "Amplitude", .id = ControlId("Ampl"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.5},
     .field = {offsetof(BubblesParams, amplitude)}},
    {.slot = 4, .label = "Frequency", .id = ControlId("Freq"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.5},
     .field = {offsetof(BubblesParams, frequency)}},
    {.slot = 5, .label = "Shade Intensity", .id = ControlId("Shad"), .kind = Kind::Slider, .min = -1, .max = 1,
     .def = {0}, .field = {offsetof(BubblesParams, shadeIntensity)}},
    {.slot = 6, .label = "Shading", .id = ControlId("ShTy"), .kind = Kind::Combo, .def = {3},
     .field = {offsetof(BubblesParams, shading)}, .items = kBubblesShadingItems, .itemCount = 3},
    {.slot = 7, .label = "Reflection Type", .id = ControlId("Refl"), .kind = Kind::Combo, .def = {2},
     .field = {offsetof(BubblesParams, reflectionType)}, .items = kBubblesReflectionItems, .itemCount = 2},
    {.slot = 8, .label = "Composite", .id = ControlId("Comp"), .kind = Kind::CheckBox, .def = {1},
     .field = {offsetof(BubblesParams, composite)}, .group = 1},
};

// Values of one render that every bubble uses.
struct BubblesFrame {
  int32_t width = 0, height = 0;  // output clip size W, H
  int32_t count = 0;              // bubbles to place, at most 1499
  float rise = 0, phaseBase = 0, wobble = 0, radiusScale = 0;
};
BubblesFrame BubblesFrameValues(const BubblesParams& p, int32_t width, int32_t height, int32_t frame);

// Where bubble i lands on screen, from its five table values t[0..4]; false when it is
// skipped (too near, or a position or radius that is not finite).
struct BubblePlace {
  float sx, sy, r;
};
bool PlaceBubble(const BubblesFrame& f, const float* t, BubblePlace* out);

// How a bubble is drawn.
struct BubbleLook {
  int32_t width, height;  // output clip size: pixels drawn, and the fold lengths W - 1, H - 1
  float shadeIntensity;
  int32_t shading;         // 2 darken or lighten, 3 fade, else none
  int32_t reflectionType;  // 2 world, else inverse
  Sampler sampler;
};
// One bubble of radius r (at least 2 is drawn) about (sx, sy) over `out`, refracting `in`,
// drawn only in rows top .. bottom - 1.
void DrawBubble(const ImageView* in, const ImageView* out, const BubbleLook& look, float sx, float sy, float r,
                int32_t top = 0, int32_t bottom = INT32_MAX);

class BubblesEffect : public CEffect {
 public:
  // 1500 values, and three more drawn on so that bubble 1498 has its five.
  static constexpr int32_t kTableSize = 1503;

  BubblesEffect() { SetDefaults(); }
  const char* GetName() const override { return "BubblesEffect"; }
  void SetParams(const void* block) override;
  // 1 when drawn; 0 when a view or the table is missing, or the host's status word, read
  // before each bubble, stopped it.
  int32_t Render() override;
  int32_t EndRender() override;
  void* GetParamBlock() override { return &params; }
  int32_t GetParamBlockSize() const override { return static_cast<int32_t>(sizeof(BubblesParams)); }
  void SetDefaults() override { ApplyControlDefaults(kBubblesControls, &params); }

  BubblesParams params{};
  ScratchBuffer<float> table;  // held from the first SetParams until EndRender
};

// The random table: signed draws after seed 14612, each times 2^-14.
void FillBubblesTable(float* table, int32_t n);

inline constexpr PluginSpec kPlugin{
    .deliverable = "bubbles", .name = "Bubbles", .id = "Bub", .classCode = FourCC("Bubb"), .description = "Bubbles!",
    .make = MakeEffect<BubblesEffect>, .controls = kBubblesControls};

}  // namespace bubbles
