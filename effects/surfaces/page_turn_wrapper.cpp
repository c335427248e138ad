// The host-facing wrapper and registration of the page turn plug-in.
#include "operator_adapter.h"
#include "page_turn.h"

using namespace page_turn;

// Presents the page turn to the host as a two-image effect whose controls and parameter pointer
// share one block, params_.
class VORN_EXPORT CVornPageTurn : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  int32_t ImageInputs() override { return 2; }
  // Only input 2 is added here; any other number, 1 included, gives null.
  Input* AddImageInput(long n) override { return n == 2 ? AddImage(2, "Back Side", 0) : nullptr; }
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  PageTurnParams params_{};
};

void CVornPageTurn::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are created only once CreateEffect succeeds.
  if (CreateEffect<PageTurnEffect>()) CreateControls(kPageTurnControls, &params_);
}
// Works on the caller's block; params_ is not passed.
void CVornPageTurn::ExtractParams(void* block) { ExtractControls(kPageTurnControls, block); }
void* CVornPageTurn::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornPageTurn, FourCC("PGTN"), "PTurn", "Transition Page Turn", "Page Turn");
