// The host-facing wrapper and registration of the slant plug-in.
#include "operator_adapter.h"
#include "slant.h"

using namespace slant;

// Presents the slant effect to the host as a plug-in, pairing its control table with a parameter
// block it owns.
class VORN_EXPORT CVornSlant : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  SlantParams params_{};
};

void CVornSlant::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<SlantEffect>()) CreateControls(kSlantControls, &params_);
}
// The block must be laid out as SlantParams, because the table locates its fields by offsets into
// that struct.
void CVornSlant::ExtractParams(void* block) { ExtractControls(kSlantControls, block); }
void* CVornSlant::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornSlant, FourCC("SLNT"), "Slant", "Slant Transition", "Slant");
