// The host-facing wrapper and registration of the rain plug-in.
#include "rain.h"
#include "operator_adapter.h"

using namespace rain;

class VORN_EXPORT CVornRain : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  RainParams params_{};
};

void CVornRain::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are made only if the effect was created; they get the same block that ParamsPtr hands
  // out.
  if (CreateEffect<RainEffect>()) CreateControls(kRainControls, &params_);
}
// The values go into the block the caller passes, which need not be params_.
void CVornRain::ExtractParams(void* block) { ExtractControls(kRainControls, block); }
void* CVornRain::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornRain, FourCC("Rain"), "Rain", "Rain", "Rain");
