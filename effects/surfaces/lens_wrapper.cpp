// The host-facing wrapper and registration of the lens plug-in.
#include "lens.h"
#include "operator_adapter.h"

using namespace lens;

class VORN_EXPORT CVornLens : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override { ExtractControls(kLensControls, block); }
  void* ParamsPtr() override { return &params_; }

 private:
  // Create passes its address to CreateControls and ParamsPtr returns it, so both refer to one
  // block.
  LensParams params_{};
};

void CVornLens::Create(ThreadedOperator* o) {
  owner = o;
  // No controls are declared when CreateEffect fails. The table's field offsets refer to
  // LensParams.
  if (CreateEffect<LensEffect>()) CreateControls(kLensControls, &params_);
}

VORN_REGISTER_PLUGIN(CVornLens, FourCC("QLNS"), "Lens", "Fish Eye Lens", "Lens");
