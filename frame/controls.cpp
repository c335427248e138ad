#include "controls.h"

#include <cstring>

namespace {
void PutFloat(void* block, size_t off, double v) {
  const float f = static_cast<float>(v);
  std::memcpy(static_cast<unsigned char*>(block) + off, &f, 4);
}
void PutInt(void* block, size_t off, double v) {
  const int32_t i = static_cast<int32_t>(v);
  std::memcpy(static_cast<unsigned char*>(block) + off, &i, 4);
}
}  // namespace

void ApplyControlDefaults(ControlTable table, void* block) {
  for (const ControlSpec& c : table) {
    switch (c.kind) {
      case Kind::Slider:
      case Kind::Scrubber:
        if (c.read == Read::Int)
          PutInt(block, c.field[0], c.def[0]);
        else
          PutFloat(block, c.field[0], c.def[0]);
        break;
      case Kind::AngleDial:
        PutFloat(block, c.field[0], c.def[0]);
        break;
      case Kind::PointControl:
        PutFloat(block, c.field[0], c.def[0]);
        PutFloat(block, c.field[1], c.def[1]);
        break;
      case Kind::ColorTriple:
        for (int i = 0; i < 3; ++i) PutInt(block, c.field[i], c.def[i]);
        break;
      case Kind::Combo:
      case Kind::CheckBox:
        PutInt(block, c.field[0], c.def[0]);
        break;
    }
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Slider: return "Slider";
    case Kind::Scrubber: return "Scrubber";
    case Kind::AngleDial: return "AngleDial";
    case Kind::ColorTriple: return "ColorTriple";
    case Kind::PointControl: return "PointControl";
    case Kind::Combo: return "Combo";
    case Kind::CheckBox: return "CheckBox";
  }
  return "";
}
