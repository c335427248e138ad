// The host-facing wrapper and registration of the snow plug-in.
#include "snow.h"
#include "operator_adapter.h"

using namespace snow;

class VORN_EXPORT CVornSnow : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  SnowParams params_{};
};

// The owner is stored before CreateEffect runs, and the controls are created only when that call
// reports success.
void CVornSnow::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<SnowEffect>()) CreateControls(kSnowControls, &params_);
}
// Uses the same table as Create, and works on the block handed in, not on params_.
void CVornSnow::ExtractParams(void* block) { ExtractControls(kSnowControls, block); }
void* CVornSnow::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornSnow, FourCC("Snow"), "Snow", "Snow", "Snow");
