// The host-facing wrapper and registration of the bubbles plug-in.
#include "bubbles.h"
#include "operator_adapter.h"

using namespace bubbles;

// Connects BubblesEffect to the host, using the one table kBubblesControls both to create the
// controls and to extract their values into a parameter block.
class VORN_EXPORT CVornBubbles : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  BubblesParams params_{};
};

void CVornBubbles::Create(ThreadedOperator* o) {
  owner = o;
  // The effect comes first: when CreateEffect reports failure, no controls are created.
  if (CreateEffect<BubblesEffect>()) CreateControls(kBubblesControls, &params_);
}
void CVornBubbles::ExtractParams(void* block) { ExtractControls(kBubblesControls, block); }
void* CVornBubbles::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornBubbles, FourCC("Bubb"), "Bub", "Bubbles!", "Bubbles");
