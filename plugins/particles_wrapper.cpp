// Particle System reads the life of a particle for the request and everything else at the
// birth frames, when its render asks.
#include <cmath>

#include "math_toolkit.h"
#include "operator_adapter.h"
#include "particle_system.h"

namespace {

using particle_system::kParticleSystemControls;

const ControlSpec& Control(int32_t slot) {
  for (const ControlSpec& c : kParticleSystemControls)
    if (c.slot == slot) return c;
  return kParticleSystemControls[0];
}

int32_t* IntField(void* block, size_t off) { return reinterpret_cast<int32_t*>(static_cast<unsigned char*>(block) + off); }

void ReadLongevity(CVornEffect& w, void* block) {
  w.GetFloatParam(0, &static_cast<particle_system::ParticleParams*>(block)->longevity);
}

int32_t ReadAtTime(CVornEffect& w, float time, void* block, long which) {
  if (w.owner && w.owner->Status()) return 1;
  if (!block) return 1;
  const double t = std::floor(static_cast<double>(time));
  // which 5: the direction alone; any other which of 0 or more: the centre alone. A value
  // that cannot be read is reported, so the render takes the centre as not moved.
  if (which == particle_system::kParticleWhichDirection) return w.ExtractControlAtTime(Control(5), t, block) ? 0 : 1;
  if (which >= 0) return w.ExtractControlAtTime(Control(3), t, block) ? 0 : 1;
  // Everything but the longevity, in control order. A missing value leaves its field;
  // some of them end the read.
  int32_t comboIndex = 0;
  double holder = 0;
  for (const ControlSpec& c : kParticleSystemControls) {
    if (c.slot == 0) continue;
    switch (c.kind) {
      case Kind::ColorTriple:
        for (int i = 0; i < 3; ++i) {
          double v;
          if (!w.GetNumberAtTime(c.slot + i, t, &v)) {
            if (i == 0) return 1;
            continue;
          }
          *IntField(block, c.field[i]) = TruncToInt(static_cast<double>(static_cast<float>(v)) * 255.0);
        }
        break;
      case Kind::Combo: {
        // One value holder: a combo with no value repeats the one before it.
        double v;
        if (w.GetNumberAtTime(c.slot, t, &v))
          holder = v;
        else if (comboIndex == 0 || comboIndex == 3)
          return 1;
        const int32_t item = TruncToInt(static_cast<float>(holder));
        *IntField(block, c.field[0]) = item == INT32_MAX ? item : item + 1;
        ++comboIndex;
        break;
      }
      default:
        if (!w.ExtractControlAtTime(c, t, block) && (c.slot == 1 || c.slot == 6 || c.slot == 9)) return 1;
        break;
    }
  }
  return 0;
}

}  // namespace

VORN_PLUGIN(CVornParticleSystem, particle_system::kPlugin, .extractParams = ReadLongevity,
            .extractParamsAtTime = ReadAtTime);
