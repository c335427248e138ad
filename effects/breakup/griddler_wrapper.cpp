// The host-facing wrapper and registration of the griddler plug-in.
#include "griddler.h"
#include "operator_adapter.h"

using namespace griddler;

class VORN_EXPORT CVornGriddler : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  GriddlerParams params_{};
};

void CVornGriddler::Create(ThreadedOperator* o) {
  owner = o;
  // No controls are made if the effect could not be created.
  if (CreateEffect<GriddlerEffect>()) CreateControls(kGriddlerControls, &params_);
}
// Fills the caller's block, not params_, by way of the control table.
void CVornGriddler::ExtractParams(void* block) { ExtractControls(kGriddlerControls, block); }
void* CVornGriddler::ParamsPtr() { return &params_; }

// The code, id, description and name repeat those of kPlugin in griddler.h, so both places have to
// change together.
VORN_REGISTER_PLUGIN(CVornGriddler, 0x00000404u, "Grdr", "Break image into sub/grid images", "Griddler");
