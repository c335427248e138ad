// Every effect linked into one program: each control table must still read as its own
// header wrote it. Two effects that define the same name at namespace scope in their headers
// become one object in such a program, and one of them then reads the other's table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "controls.h"

namespace one_binary {

constexpr uint64_t Hash(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}

template <const auto& Table>
constexpr size_t ItemTotal() {
  size_t n = 0;
  for (const ControlSpec& c : Table) n += static_cast<size_t>(c.itemCount);
  return n;
}

// The labels and combo item texts of a table as this translation unit's compiler sees them.
template <const auto& Table>
struct Compiled {
  std::array<uint64_t, std::size(Table)> labels{};
  std::array<uint64_t, ItemTotal<Table>()> items{};
};

template <const auto& Table>
constexpr Compiled<Table> Compile() {
  Compiled<Table> c;
  size_t k = 0;
  for (size_t r = 0; r < std::size(Table); ++r) {
    c.labels[r] = Hash(Table[r].label);
    for (int32_t i = 0; i < Table[r].itemCount; ++i) c.items[k++] = Hash(Table[r].items[i]);
  }
  return c;
}

// The pointer with what the compiler knows of its target forgotten: reads go to memory.
template <class T>
const T* Opaque(const T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

// The table as the linked program holds it against the table as compiled here. Item texts
// are compared in order up to the first difference, so a shorter array is never overrun.
template <const auto& Table>
void ExpectAsCompiled(const char* name) {
  static constexpr Compiled<Table> compiled = Compile<Table>();
  const ControlSpec* rows = Opaque(std::data(Table));
  size_t k = 0;
  for (size_t r = 0; r < std::size(Table); ++r) {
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
