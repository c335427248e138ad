// The host-facing wrapper and registration of the scale wipe plug-in.
#include "operator_adapter.h"
#include "scale_wipe.h"

using namespace scale_wipe;

// Connects the scale wipe effect to the host, with one control table used both to create the
// controls and to extract their values into a parameter block.
class VORN_EXPORT CVornScalewipe : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ScalewipeParams params_{};
};

void CVornScalewipe::Create(ThreadedOperator* o) {
  owner = o;
  // The controls are bound to params_ only once the effect exists; if its creation fails, none are
  // made.
  if (CreateEffect<ScalewipeEffect>()) CreateControls(kScalewipeControls, &params_);
}
void CVornScalewipe::ExtractParams(void* block) { ExtractControls(kScalewipeControls, block); }
void* CVornScalewipe::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornScalewipe, FourCC("SWPE"), "SWipe", "Sliding Wipe", "Scale Wipe");
