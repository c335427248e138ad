// The host-facing wrapper and registration of the threshold plug-in.
#include "operator_adapter.h"
#include "threshold.h"

using namespace threshold;

// Hands the host ThresholdEffect and its controls: Create ties the control table to params_, but
// only once the effect exists, and ExtractParams fills the block it is given.
class VORN_EXPORT CVornThreshold : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ThresholdParams params_{};
};

void CVornThreshold::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<ThresholdEffect>()) CreateControls(kThresholdControls, &params_);
}
void CVornThreshold::ExtractParams(void* block) { ExtractControls(kThresholdControls, block); }
void* CVornThreshold::ParamsPtr() { return &params_; }

// The code Thrs and the id Thrh differ, as they do in kPlugin.
VORN_REGISTER_PLUGIN(CVornThreshold, FourCC("Thrs"), "Thrh", "Threshold", "Threshold");
