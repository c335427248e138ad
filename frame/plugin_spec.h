// What makes an effect a deliverable: one record beside its control table. The .vornp
// plug-in (wrapper and registration), the frei0r module, vorn and the tests all read it.
#pragma once

#include <cstdint>
#include <new>

#include "controls.h"
#include "effect.h"

// An image input beyond the main one.
struct ImageInputSpec {
  const char* label = nullptr;  // none: the input is not there
  int32_t flag = 0;             // the value of its kTagImageFlag
};

struct PluginSpec {
  const char* deliverable;  // the library's file name: threshold.vornp, vorn_threshold.so
  const char* name;         // what users see ("Threshold")
  const char* id;           // the registration ID string ("Thrh")
  uint32_t classCode;       // FourCC("Thrs"): its low half is in the version word of saved streams
  const char* description;
  CEffect* (*make)();       // a new effect with its defaults, or null
  ControlTable controls;
  ImageInputSpec input2 = {}, input3 = {};
  // Its pictures depend on the renders that came before them (a host must replay a sequence
  // in order to reproduce it).
  bool renderHistory = false;

  // 1 for a filter, 2 or 3 with the extra inputs.
  constexpr int32_t ImageInputs() const { return input3.label ? 3 : input2.label ? 2 : 1; }
};

// The factory of a record: a new E, or null when memory is exhausted.
template <class E>
CEffect* MakeEffect() {
  return new (std::nothrow) E();
}
