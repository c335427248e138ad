// Kaleida: square tiles whose offsets from the tile centre are folded by one of nine
// mirror or rotation patterns, turned, and sampled about a centre point of the input.
#pragma once

#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace kaleida {

struct KaleidaParams {
  float size;          // tile edge as a fraction of the output width
  float rotation;      // turns
  float centreX;       // fraction of the output width
  float centreY;       // fraction of the output height
  int32_t floatTiles;  // 1: the tile grid follows the centre
  int32_t style;       // 1-based fold, 1 to 9
};

inline constexpr const char* kKaleidaStyles[] = {"Unfold", "Wheel",  "Fish Head", "Can",     "Flip Flip",
                                                 "Flower", "Cross", "Flipper",   "Starfish"};
inline constexpr int32_t kKaleidaDefaultStyle = 8;  // "Flipper"

inline constexpr ControlSpec kKaleidaControls[] = {
    {.slot = 0, .label = "Size", .id = ControlId("Size"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.25},
     .field = {offsetof(KaleidaParams, size)}},
    {.slot = 1, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(KaleidaParams, centreX), offsetof(KaleidaParams, centreY)}},
    {.slot = 2, .label = "Rotation", .id = ControlId("Angl"), .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(KaleidaParams, rotation)}, .centreSlot = 1},
    {.slot = 3, .label = "Float Tiles", .id = ControlId("Wrap"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(KaleidaParams, floatTiles)}},
    {.slot = 4, .label = "Style", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {kKaleidaDefaultStyle},
     .field = {offsetof(KaleidaParams, style)}, .items = kKaleidaStyles, .itemCount = 9},
};

// Everything one render needs, worked out before the row loops.
struct KaleidaFrame {
  const ImageView* input;
  const ImageView* output;
  int32_t w, h;
  double tile, half;     // tile edge T and h = T / 2
  double cx, cy;         // source centre C
  double ox, oy;         // grid origin O
  double dx, dy;         // mirror ranges
  double cosPhi, sinPhi;
  const double* colX;    // x offset of every column from its tile centre
};

using KaleidaRows = void (*)(const KaleidaFrame& f);

class KaleidaEffect : public CEffect {
 public:
  KaleidaEffect() { SetDefaults(); }
  const char* GetName() const override { return "KaleidaEffect"; }
  void SetParams(const void* block) override;
  int32_t Render() override;
  void* GetParamBlock() override { return &params; }
  int32_t GetParamBlockSize() const override { return static_cast<int32_t>(sizeof(KaleidaParams)); }
  void SetDefaults() override {
    ApplyControlDefaults(kKaleidaControls, &params);
    Prepare();
  }

  KaleidaParams params{};

  // Chosen for the current Style (nearest and bilinear forms) and Rotation.
  KaleidaRows rowsFast = nullptr, rowsFull = nullptr;
  double cosPhi = -1, sinPhi = 0;

 private:
  // Selects the fold and the rotation coefficients for the block as it stands.
  void Prepare();
  float preparedRotation_ = 0;
  bool prepared_ = false;
};

// Fold number 0..8 for a Style value; anything outside 1..9 folds as "Flipper".
int32_t KaleidaFoldIndex(int32_t style);
// One fold of the offset (x, y) with half tile h.
void KaleidaFold(int32_t fold, double x, double y, double h, double* a, double* b);
// Mirrors v into [0, d] (or [d, 0] for a negative d) as a triangle wave of period 2|d|; 0 when d is 0.
double KaleidaMirror(double v, double d);

inline constexpr PluginSpec kPlugin{
    .deliverable = "kaleida", .name = "Kaleida", .id = "Kal", .classCode = FourCC("KLDA"),
    .description = "KaleidaScopic effects", .make = MakeEffect<KaleidaEffect>, .controls = kKaleidaControls};

}  // namespace kaleida
