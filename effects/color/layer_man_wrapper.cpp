// The host-facing wrapper and registration of the layer_man plug-in.
#include "layer_man.h"
#include "operator_adapter.h"

using namespace layer_man;

class VORN_EXPORT CVornChop : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  int32_t ImageInputs() override;
  Input* AddImageInput(long n) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  // Starts zeroed; Create passes its address to CreateControls, and ParamsPtr returns that same
  // block.
  ChopParams params_{};
};

void CVornChop::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are made only after CreateEffect succeeds, so a failed creation leaves none behind.
  if (CreateEffect<ChopEffect>()) CreateControls(kChopControls, &params_);
}
int32_t CVornChop::ImageInputs() { return 2; }
// Index 2 is the foreground; any other index gets null here, with no image added.
Input* CVornChop::AddImageInput(long n) { return n == 2 ? AddImage(2, "Foreground", 1) : nullptr; }
void CVornChop::ExtractParams(void* block) { ExtractControls(kChopControls, block); }
void* CVornChop::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornChop, FourCC("Chop"), "ChOp", "Channel Operations on Layers", "Layer Man");
