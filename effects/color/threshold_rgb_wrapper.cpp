// The host-facing wrapper and registration of the threshold_rgb plug-in.
#include "operator_adapter.h"
#include "threshold_rgb.h"

using namespace threshold_rgb;

// Hands the host ThresholdRGBEffect and its controls: Create binds the control table to params_,
// ExtractParams fills the caller's block from the controls and ParamsPtr exposes the member.
class VORN_EXPORT CVornThresholdRGB : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ThresholdRGBParams params_{};
};

void CVornThresholdRGB::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are made only once the effect exists.
  if (CreateEffect<ThresholdRGBEffect>()) CreateControls(kThresholdRGBControls, &params_);
}
void CVornThresholdRGB::ExtractParams(void* block) { ExtractControls(kThresholdRGBControls, block); }
void* CVornThresholdRGB::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornThresholdRGB, FourCC("Trgb"), "Trgb", "Threshold RGB", "Threshold RGB");
