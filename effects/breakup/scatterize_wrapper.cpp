// The host-facing wrapper and registration of the scatterize plug-in.
#include <cmath>

#include "operator_adapter.h"
#include "scatterize.h"

using namespace scatterize;

class VORN_EXPORT CVornScatterize : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override;

 private:
  ScatterizeParams params_{};
};

void CVornScatterize::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<ScatterizeEffect>()) CreateControls(kScatterizeControls, &params_);
}

void CVornScatterize::ExtractParams(void* block) {
  ExtractControls(kScatterizeControls, block);
  if (!request) return;
  // Amount and the angles as they stand Roll whole frames away; a value the host does not
  // deliver leaves its field as it was.
  const double shiftedTime = std::floor(static_cast<double>(static_cast<ScatterizeParams*>(block)->roll)) + request->time;
  for (const ControlSpec& c : kScatterizeShiftedControls) ExtractControlAtTime(c, shiftedTime, block);
}

void* CVornScatterize::ParamsPtr() { return &params_; }

VORN_REGISTER_PLUGIN(CVornScatterize, FourCC("Scat"), "Scat", "Scatterize", "Scatterize");
