// The host-facing wrapper and registration of the pixel poly plug-in.
#include <cmath>

#include "operator_adapter.h"
#include "pixel_poly.h"

using namespace pixel_poly;

class VORN_EXPORT CVornPixelPoly : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  void ExtractParams(void* block) override;
  int32_t ExtractParamsAtTime(float time, void* block, long which) override;
  void* ParamsPtr() override;

 private:
  PixelPolyParams params_{};
};

void CVornPixelPoly::Create(ThreadedOperator* o) {
  owner = o;
  if (CreateEffect<PixelPolyEffect>()) CreateControls(kPixelPolyControls, &params_);
}

void CVornPixelPoly::ExtractParams(void* block) { ExtractControls(kPixelPolyControls, block); }

void* CVornPixelPoly::ParamsPtr() { return &params_; }

// Scatter, gravity and rotation at the whole frame at or below `time`, whatever `which`
// asks for; a field that cannot be read ends the read and keeps what it held.
int32_t CVornPixelPoly::ExtractParamsAtTime(float time, void* block, long) {
  if (owner && owner->Status()) return 1;
  if (!block) return 1;
  const double t = std::floor(static_cast<double>(time));
  for (const ControlSpec& c : kPixelPolyControls) {
    if (c.slot < 1 || c.slot > 3) continue;
    if (!ExtractControlAtTime(c, t, block)) return 1;
  }
  return 0;
}

VORN_REGISTER_PLUGIN(CVornPixelPoly, FourCC("PPly"), "PPoly", "Many Polygons", "Pixel Poly");
