// Pixel Poly reads scatter, gravity and rotation at other frames (its accumulated mode).
#include <cmath>

#include "operator_adapter.h"
#include "pixel_poly.h"

namespace {

// Scatter, gravity and rotation at the whole frame at or below `time`, whatever `which`
// asks for; a field that cannot be read ends the read and keeps what it held.
int32_t ReadAtTime(CVornEffect& w, float time, void* block, long) {
  if (w.owner && w.owner->Status()) return 1;
  if (!block) return 1;
  const double t = std::floor(static_cast<double>(time));
  for (const ControlSpec& c : pixel_poly::kPixelPolyControls) {
    if (c.slot < 1 || c.slot > 3) continue;
    if (!w.ExtractControlAtTime(c, t, block)) return 1;
  }
  return 0;
}

}  // namespace

VORN_PLUGIN(CVornPixelPoly, pixel_poly::kPlugin, .extractParamsAtTime = ReadAtTime);
