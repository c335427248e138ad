// The controls Zada Zodidi and Particle Action share, written once for either parameter
// block: both start with the same fields, density to affectZ.
#pragma once

#include <array>
#include <cstddef>

#include "controls.h"
#include "twist.h"

inline constexpr uint32_t kTwistTypeId = ControlId("TwTy");

inline constexpr const char* kTwistTypeItems[] = {
    "Twist X",   "Twist Y",    "Twist Center X", "Twist Center Y",   "Twist Radius",  "Twist Random",
    "Twist Red", "Twist Green", "Twist Blue",    "Twist Brightness", "Twist Diamond", "Twist Rectangle"};

// The 13 shared rows for block P; the default size is the one value the two differ in. The
// "Twist Type" combo goes to the host without a default tag.
template <class P>
constexpr std::array<ControlSpec, 13> TwistControls(double defaultSize) {
  return {{
      {.slot = 0, .label = "Density", .id = ControlId("Dens"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.4},
       .field = {offsetof(P, density)}},
      {.slot = 1, .label = "Size", .id = ControlId("Size"), .kind = Kind::Scrubber, .min = 0, .max = 1,
       .def = {defaultSize}, .field = {offsetof(P, size)}},
      {.slot = 2, .label = "Scatter", .id = ControlId("Scat"), .kind = Kind::Scrubber, .min = 0, .max = 2, .def = {0},
       .field = {offsetof(P, scatter)}},
      {.slot = 9, .label = "Depth Offset", .id = ControlId("Deth"), .kind = Kind::Slider, .min = 0, .max = 2,
       .def = {1}, .field = {offsetof(P, depthOffset)}},
      {.slot = 7, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
       .field = {offsetof(P, centerX), offsetof(P, centerY)}},
      {.slot = 3, .label = "Rotation X", .id = ControlId("AngX"), .kind = Kind::AngleDial, .def = {0},
       .field = {offsetof(P, rotationX)}, .centreSlot = 7},
      {.slot = 4, .label = "Rotation Y", .id = ControlId("AngY"), .kind = Kind::AngleDial, .def = {0},
       .field = {offsetof(P, rotationY)}, .centreSlot = 7},
      {.slot = 5, .label = "Rotation Z", .id = ControlId("AngZ"), .kind = Kind::AngleDial, .def = {0},
       .field = {offsetof(P, rotationZ)}, .centreSlot = 7},
      {.slot = 6, .label = "Twist Amount", .id = ControlId("Twst"), .kind = Kind::AngleDial, .def = {0},
       .field = {offsetof(P, twistAmount)}, .centreSlot = 0},
      {.slot = 10, .label = "Twist Type", .id = kTwistTypeId, .kind = Kind::Combo, .def = {1},
       .field = {offsetof(P, twistType)}, .items = kTwistTypeItems, .itemCount = 12, .defaultTag = false},
      {.slot = 11, .label = "Affect X", .id = ControlId("RdAn"), .kind = Kind::CheckBox, .def = {1},
       .field = {offsetof(P, affectX)}, .group = 3},
      {.slot = 12, .label = "Affect Y", .id = ControlId("GnAn"), .kind = Kind::CheckBox, .def = {0},
       .field = {offsetof(P, affectY)}, .group = 3},
      {.slot = 13, .label = "Affect Z", .id = ControlId("BuAn"), .kind = Kind::CheckBox, .def = {0},
       .field = {offsetof(P, affectZ)}, .group = 3},
  }};
}

// The shared rows followed by one of an effect's own.
template <size_t N>
constexpr std::array<ControlSpec, N + 1> WithControl(const std::array<ControlSpec, N>& rows, const ControlSpec& more) {
  std::array<ControlSpec, N + 1> all{};
  for (size_t i = 0; i < N; ++i) all[i] = rows[i];
  all[N] = more;
  return all;
}

// The twist table's inputs out of a block that starts with the shared fields.
template <class P>
TwistInputs TwistInputsOf(const P& p) {
  return {p.rotationX, p.rotationY, p.rotationZ, p.twistAmount, p.twistType, p.affectX, p.affectY, p.affectZ};
}
