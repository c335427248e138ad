// The host-facing wrapper and registration of the light_burst plug-in. It keeps the base
// ExtractParamsAtTime: the effect asks it once per pixel whether the host wants it to stop.
#include "light_burst.h"
#include "operator_adapter.h"

using namespace light_burst;

class VORN_EXPORT CVornLightBurst : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  LightBurstParams params_{};
};

void CVornLightBurst::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<LightBurstEffect>()) CreateControls(kLightBurstControls, &params_);
}
void CVornLightBurst::ExtractParams(void* block) { ExtractControls(kLightBurstControls, block); }
void* CVornLightBurst::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornLightBurst, FourCC("LBst"), "LBst", "Light Burst", "LightBurst");

// The dithering draws continue the generator from the renders before, never reseeded.
VORN_DECLARE_RENDER_HISTORY();
