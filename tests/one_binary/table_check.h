// Every effect linked into one program: each record and control table must still read as its
// own header wrote it. Two effects that define the same name at namespace scope in their headers
// become one object in such a program, and one of them then reads the other's table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "controls.h"
#include "plugin_spec.h"

namespace one_binary {

constexpr uint64_t Hash(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}

template <const PluginSpec& S>
constexpr size_t ItemTotal() {
  size_t n = 0;
  for (const ControlSpec& c : S.controls) n += static_cast<size_t>(c.itemCount);
  return n;
}

// A record's strings, control labels and combo item texts as this translation unit's compiler
// sees them.
template <const PluginSpec& S>
struct Compiled {
  std::array<uint64_t, 4> strings{};
  std::array<uint64_t, S.controls.size()> labels{};
  std::array<uint64_t, ItemTotal<S>()> items{};
};

template <const PluginSpec& S>
constexpr Compiled<S> Compile() {
  Compiled<S> c;
  c.strings = {Hash(S.deliverable), Hash(S.name), Hash(S.id), Hash(S.description)};
  size_t k = 0;
  for (size_t r = 0; r < S.controls.size(); ++r) {
    c.labels[r] = Hash(S.controls[r].label);
    for (int32_t i = 0; i < S.controls[r].itemCount; ++i) c.items[k++] = Hash(S.controls[r].items[i]);
  }
  return c;
}

// The pointer with what the compiler knows of its target forgotten: reads go to memory.
template <class T>
const T* Opaque(const T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

// The record as the linked program holds it against the record as compiled here. Item texts
// are compared in order up to the first difference, so a shorter array is never overrun.
template <const PluginSpec& S>
void ExpectAsCompiled(const char* name) {
  static constexpr Compiled<S> compiled = Compile<S>();
  const PluginSpec& declared = *Opaque(&S);
  EXPECT_EQ(declared.deliverable, std::string(name));
  const std::array<uint64_t, 4> strings = {Hash(declared.deliverable), Hash(declared.name), Hash(declared.id),
                                           Hash(declared.description)};
  EXPECT_EQ(strings, compiled.strings) << name;
  ASSERT_EQ(declared.controls.size(), S.controls.size()) << name;
  const ControlSpec* rows = Opaque(declared.controls.data());
  size_t k = 0;
  for (size_t r = 0; r < S.controls.size(); ++r) {
    const ControlSpec& c = rows[r];
    EXPECT_EQ(Hash(c.label), compiled.labels[r]) << name << " row " << r;
    const char* const* items = c.items ? Opaque(c.items) : nullptr;
    for (int32_t i = 0; i < c.itemCount; ++i, ++k) {
      if (Hash(items[i]) == compiled.items[k]) continue;
      ADD_FAILURE() << name << " \"" << c.label << "\" item " << i << " reads \"" << items[i]
                    << "\": another effect's items";
      k += static_cast<size_t>(c.itemCount - i);
      break;
    }
  }
}

}  // namespace one_binary
