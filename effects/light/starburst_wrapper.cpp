// The host-facing wrapper and registration of the starburst plug-in.
#include "operator_adapter.h"
#include "starburst.h"

using namespace starburst;

class VORN_EXPORT CVornStarburst : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  StarburstParams params_{};
};

void CVornStarburst::Create(ThreadedOperator* o) {
  owner = o;
  // The controls are made only when the effect was created, and are given params_, the block
  // ParamsPtr also returns.
  if (CreateEffect<StarburstEffect>()) CreateControls(kStarburstControls, &params_);
}
// Values go into the caller's block, which need not be params_, through the same control table
// Create uses.
void CVornStarburst::ExtractParams(void* block) { ExtractControls(kStarburstControls, block); }
void* CVornStarburst::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornStarburst, FourCC("Stbt"), "Stbt", "Star Burst", "Starburst");
