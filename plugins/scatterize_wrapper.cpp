// Scatterize reads Amount and the angles a second time, Roll whole frames away.
#include <cmath>

#include "operator_adapter.h"
#include "scatterize.h"

namespace {

// Every control for the request, then Amount and the angles as they stand Roll whole frames
// away; a value the host does not deliver leaves its field as it was.
void ReadShifted(CVornEffect& w, void* block) {
  w.ExtractControls(scatterize::kScatterizeControls, block);
  if (!w.request) return;
  const double shiftedTime =
      std::floor(static_cast<double>(static_cast<scatterize::ScatterizeParams*>(block)->roll)) + w.request->time;
  for (const ControlSpec& c : scatterize::kScatterizeShiftedControls) w.ExtractControlAtTime(c, shiftedTime, block);
}

}  // namespace

VORN_PLUGIN(CVornScatterize, scatterize::kPlugin, .extractParams = ReadShifted);
