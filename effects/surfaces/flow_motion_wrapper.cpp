// The host-facing wrapper and registration of the flow motion plug-in.
#include "flow_motion.h"
#include "operator_adapter.h"

using namespace flow_motion;

// Joins the effect to the host: one control table serves both declaring the controls and
// extracting their values.
class VORN_EXPORT CVornFlowMotion : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  FlowMotionParams params_{};
};

void CVornFlowMotion::Create(ThreadedOperator* o) {
  owner = o;
  // The controls are declared only when CreateEffect succeeds; the owner is stored before either
  // call.
  if (CreateEffect<FlowMotionEffect>()) CreateControls(kFlowMotionControls, &params_);
}
void CVornFlowMotion::ExtractParams(void* block) { ExtractControls(kFlowMotionControls, block); }
void* CVornFlowMotion::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornFlowMotion, FourCC("FLMN"), "Flow", "Flow Motion", "Flow Motion");
