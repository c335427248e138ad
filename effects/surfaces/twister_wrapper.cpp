// The host-facing wrapper and registration of the twister plug-in.
#include "operator_adapter.h"
#include "twister.h"

using namespace twister;

// Create binds the controls to params_ and ParamsPtr returns that same block.
class VORN_EXPORT CVornTwister : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  int32_t ImageInputs() override { return 2; }
  // Only number 2 adds a picture here; any other number gives null.
  Input* AddImageInput(long n) override { return n == 2 ? AddImage(2, "Back Side", 0) : nullptr; }
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  TwisterParams params_{};
};

void CVornTwister::Create(ThreadedOperator* o) {
  owner = o;
  // No controls are made if the effect cannot be created.
  if (CreateEffect<TwisterEffect>()) CreateControls(kTwisterControls, &params_);
}
void CVornTwister::ExtractParams(void* block) { ExtractControls(kTwisterControls, block); }
void* CVornTwister::ParamsPtr() { return &params_; }

// The codes and names repeat those of kPlugin in twister.h; change both together.
VORN_REGISTER_PLUGIN(CVornTwister, FourCC("Twtr"), "Twst", "Twister", "Twister");
