// The host-facing wrapper and registration of the tiler plug-in.
#include "operator_adapter.h"
#include "tiler.h"

using namespace tiler;

// Connects the tiler effect to its host controls through one shared table, which both creates the
// controls and reads them back.
class VORN_EXPORT CVornTiler : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  TilerParams params_{};
};

void CVornTiler::Create(ThreadedOperator* o) {
  owner = o;
  // Without an effect, no controls are made.
  if (CreateEffect<TilerEffect>()) CreateControls(kTilerControls, &params_);
}
// Fills the caller's block, which need not be params_.
void CVornTiler::ExtractParams(void* block) { ExtractControls(kTilerControls, block); }
void* CVornTiler::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornTiler, FourCC("Tilr"), "Tilr", "Tiling", "Tiler");
