// The host-facing wrapper and registration of the radial scalewipe plug-in.
#include "operator_adapter.h"
#include "radial_scalewipe.h"

using namespace radial_scalewipe;

class VORN_EXPORT CVornRadialScalewipe : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  RadialScalewipeParams params_{};
};

void CVornRadialScalewipe::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are created only if the effect was, with params_ as their block, the same one
  // ParamsPtr returns.
  if (CreateEffect<RadialScalewipeEffect>()) CreateControls(kRadialScalewipeControls, &params_);
}
void CVornRadialScalewipe::ExtractParams(void* block) { ExtractControls(kRadialScalewipeControls, block); }
void* CVornRadialScalewipe::ParamsPtr() { return &params_; }

// These values repeat the classCode, id, description and name of kPlugin in the header, so the two
// must be changed together.
VORN_REGISTER_PLUGIN(CVornRadialScalewipe, FourCC("RSWp"), "RadW", "Radial wipe", "Radial Scalewipe");
