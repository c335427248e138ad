// The host-facing wrapper and registration of the kaleida plug-in.
#include "kaleida.h"
#include "operator_adapter.h"

using namespace kaleida;

// Connects the kaleida effect and its control table to the host, keeping one parameter block that
// control creation and ParamsPtr share.
class VORN_EXPORT CVornKaleida : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  KaleidaParams params_{};
};

void CVornKaleida::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are created only if the effect was.
  if (CreateEffect<KaleidaEffect>()) CreateControls(kKaleidaControls, &params_);
}
// Works on the caller's block, which need not be params_.
void CVornKaleida::ExtractParams(void* block) { ExtractControls(kKaleidaControls, block); }
void* CVornKaleida::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornKaleida, FourCC("KLDA"), "Kal", "KaleidaScopic effects", "Kaleida");
