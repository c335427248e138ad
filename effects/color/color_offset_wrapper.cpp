// The host-facing wrapper and registration of the color_offset plug-in.
#include "color_offset.h"
#include "operator_adapter.h"

class VORN_EXPORT CVornColorOffset : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ColorOffsetParams params_{};
};

namespace {
// 1/360 as a 32-bit float: degrees to turns.
constexpr float kTurnsPerDegree = 0.0027777778f;
float* Offsets(ColorOffsetParams* p, int i) {
  return i == 0 ? &p->redOffset : (i == 1 ? &p->greenOffset : &p->blueOffset);
}
}  // namespace

void CVornColorOffset::Create(ThreadedOperator* o) {
  owner = o;
  if (!CreateEffect<ColorOffsetEffect>()) return;
  for (int i = 0; i < 3; ++i) {
    const ControlSpec& c = kColorOffsetControls[i];
    AddScrubber(c.slot, c.id, c.label, c.min, c.max, *Offsets(&params_, i) * 360.0f);
  }
  CreateControls(ControlTable(kColorOffsetControls).subspan(3), &params_);
}

void CVornColorOffset::ExtractParams(void* block) {
  auto* p = static_cast<ColorOffsetParams*>(block);
  for (int i = 0; i < 3; ++i) {
    float degrees;
    GetFloatParam(kColorOffsetControls[i].slot, &degrees);
    *Offsets(p, i) = degrees * kTurnsPerDegree;
  }
  ExtractControls(ControlTable(kColorOffsetControls).subspan(3), block);
}

void* CVornColorOffset::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornColorOffset, FourCC("CLOF"), "COff", "Rotate image colors with spectacular results!",
                     "Color Offset");
