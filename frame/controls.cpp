/*
 * Carries control values between the control table, the host's units and an effect's parameter
 * block. Each conversion switches on the control's kind and reaches the block through the byte
 * offsets in the table, so it needs no knowledge of the block's type. ApplyControlDefaults fills
 * the block in block units, DefaultHostValues reads such a block back as host units, and
 * StoreControl turns host values into block fields. The block must therefore be filled before host
 * defaults are asked of it.
 */
#include "controls.h"

#include <cstring>

#include "math_toolkit.h"

namespace {
// Copies exactly four bytes, so the offset must name a 32-bit field; memcpy keeps this valid
// whatever the block's real type.
void PutFloat(void* block, size_t off, double v) {
  const float f = static_cast<float>(v);
  std::memcpy(static_cast<unsigned char*>(block) + off, &f, 4);
}
// The cast is unchecked, unlike the TruncToInt used for host values, so a table default must fit
// in int32_t.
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
        // Defaults for the two turns readings are already in turns: 0.25 is stored as it stands,
        // not divided by 360.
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
        // A Combo default is already 1-based, so nothing is added here, whereas StoreControl adds
        // 1 to the host's item.
        PutInt(block, c.field[0], c.def[0]);
        break;
    }
  }
}

namespace {
float GetFloat(const void* block, size_t off) {
  float v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + off, 4);
  return v;
}
int32_t GetInt(const void* block, size_t off) {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + off, 4);
  return v;
}
void PutF(void* block, size_t off, float v) { std::memcpy(static_cast<unsigned char*>(block) + off, &v, 4); }
void PutI(void* block, size_t off, int32_t v) { std::memcpy(static_cast<unsigned char*>(block) + off, &v, 4); }

}  // namespace

// An angle of 180 with offset -90 gives about 0.25. Dividing by 360.0 instead could change the
// last bits, as the constant is a rounded float.
float DegreesToTurns(float degrees, float offset) {
  return static_cast<float>((static_cast<double>(degrees) + offset) * static_cast<double>(0.0027777778f));
}

int HostValueCount(Kind k) { return k == Kind::ColorTriple ? 3 : k == Kind::PointControl ? 2 : 1; }

void StoreControl(const ControlSpec& c, const HostValues& hv, void* block) {
  // Rounding to float comes first and can move large integers: 2147483647 becomes 2147483648,
  // which TruncToInt then clamps back.
  const float f = static_cast<float>(hv.v[0]);
  switch (c.kind) {
    case Kind::Slider:
    case Kind::Scrubber:
      switch (c.read) {
        case Read::Float: PutF(block, c.field[0], f); break;
        case Read::Int: PutI(block, c.field[0], TruncToInt(f)); break;
        // TurnsMul and TurnsDiv can differ in the last bit, so they are not interchangeable.
        case Read::TurnsMul: PutF(block, c.field[0], f * 0.0027777778f); break;
        case Read::TurnsDiv: PutF(block, c.field[0], f / 360.0f); break;
      }
      break;
    case Kind::AngleDial: {
      const float t = DegreesToTurns(f, c.angleOffset);
      // The sign flips after the offset is added: 180 with offset -90 is stored as about -0.25.
      PutF(block, c.field[0], c.negate ? -t : t);
      break;
    }
    case Kind::PointControl:
      PutF(block, c.field[0], f);
      PutF(block, c.field[1], static_cast<float>(hv.v[1]));
      break;
    case Kind::ColorTriple:
      // Colours are truncated, not rounded: 0.5 gives 127.5 and is stored as 127.
      for (int i = 0; i < 3; ++i)
        PutI(block, c.field[i], TruncToInt(static_cast<double>(static_cast<float>(hv.v[i])) * 255.0));
      break;
    // The host counts items from 0 and the block from 1, so host item 2 is stored as 3; NaN
    // becomes 0 and so selects item 1.
    case Kind::Combo: {
      const int32_t i = TruncToInt(f);
      PutI(block, c.field[0], i == INT32_MAX ? i : i + 1);  // saturate rather than overflow
      break;
    }
    case Kind::CheckBox:
      PutI(block, c.field[0], TruncToInt(f));
      break;
  }
}

HostValues DefaultHostValues(const ControlSpec& c, const void* block) {
  HostValues hv;
  switch (c.kind) {
    case Kind::Slider:
    case Kind::Scrubber:
      if (c.read == Read::Int)
        hv.v[0] = static_cast<float>(GetInt(block, c.field[0]));
      else if (c.read == Read::Float)
        hv.v[0] = GetFloat(block, c.field[0]);
      else
        hv.v[0] = GetFloat(block, c.field[0]) * 360.0f;
      break;
    case Kind::AngleDial:
      // Widened before multiplying, so the product is in double; the turns sliders above multiply
      // in float.
      hv.v[0] = static_cast<double>(GetFloat(block, c.field[0])) * 360.0;
      break;
    case Kind::PointControl:
      hv.v[0] = GetFloat(block, c.field[0]);
      hv.v[1] = GetFloat(block, c.field[1]);
      break;
    case Kind::ColorTriple:
      for (int i = 0; i < 3; ++i) hv.v[i] = GetInt(block, c.field[i]) / 255.0;
      break;
    case Kind::Combo:
      hv.v[0] = static_cast<double>(GetInt(block, c.field[0]) - 1);
      break;
    case Kind::CheckBox:
      hv.v[0] = GetInt(block, c.field[0]);
      break;
  }
  return hv;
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
