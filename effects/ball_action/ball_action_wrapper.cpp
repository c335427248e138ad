// The host-facing wrapper and registration of the Zada Zodidi plug-in.
#include "ball_action.h"
#include "operator_adapter.h"
#include "twist_controls.h"

using namespace ball_action;

// Glue between the host and BallActionEffect. It owns the parameter block that the controls are
// tied to.
class VORN_EXPORT CVornBallAction : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  BallActionParams params_{};
};

void CVornBallAction::Create(ThreadedOperator* o) {
  owner = o;
  // No controls are made when the effect can't be created.
  if (CreateEffect<BallActionEffect>()) CreateTwistControls(*this, kBallActionControls, &params_);
}
// Fills the caller's block, not params_, from the same table Create uses.
void CVornBallAction::ExtractParams(void* block) { ExtractControls(kBallActionControls, block); }
void* CVornBallAction::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornBallAction, FourCC("BACN"), "Ball", "Many small ball particles", "Zada Zodidi");
