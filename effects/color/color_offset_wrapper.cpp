// The host-facing wrapper and registration of the color_offset plug-in.
#include "color_offset.h"
#include "operator_adapter.h"

using namespace color_offset;

class VORN_EXPORT CVornColorOffset : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ColorOffsetParams params_{};
};

void CVornColorOffset::Create(ThreadedOperator* o) {
  owner = o;
  // Controls follow only if the effect was created; the table's turns become degrees here, so the
  // default 0.25 shows as 90.
  if (CreateEffect<ColorOffsetEffect>()) CreateControls(kColorOffsetControls, &params_);
}

// Converts back while filling the caller's block: 180 degrees becomes about 0.5 turns, and combo
// item 0 becomes overflow type 1.
void CVornColorOffset::ExtractParams(void* block) { ExtractControls(kColorOffsetControls, block); }

void* CVornColorOffset::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornColorOffset, FourCC("CLOF"), "COff", "Rotate image colors with spectacular results!",
                     "Color Offset");
