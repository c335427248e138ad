// The host-facing wrapper and registration of the Particle Action plug-in. Its class name
// is Zada Zodidi's; each plug-in binds its own symbols, so the two never mix.
#include "operator_adapter.h"
#include "particle_action.h"
#include "twist_controls.h"

using namespace particle_action;

class VORN_EXPORT CVornBallAction : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ParticleActionParams params_{};
};

void CVornBallAction::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<ParticleActionEffect>()) CreateTwistControls(*this, kParticleActionControls, &params_);
}
void CVornBallAction::ExtractParams(void* block) { ExtractControls(kParticleActionControls, block); }
void* CVornBallAction::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornBallAction, FourCC("PACN"), "PACN", "Many small particles", "Particle Action");
