// Reference helpers of the colour family: controls and registrations as readable text.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

#include "VornSystem.h"

namespace color_reference {

// One input as "label id type | tag=value ...": numbers in decimal, four-letter codes as
// their letters, strings as they stand.
inline std::string Describe(const Input* in) {
  if (!in) return "(missing)";
  char buf[64];
  std::snprintf(buf, sizeof buf, " %08X ", in->id);
  std::string s = in->name + buf;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((in->dataType >> (8 * i)) & 0xFF);
  s += " |";
  for (const TagItem& t : in->tags.items) {
    std::snprintf(buf, sizeof buf, " %08X=", t.tag);
    s += buf;
    if (TagClass(t.tag) == 2) {
      std::snprintf(buf, sizeof buf, "%g", t.number);
      s += buf;
    } else if (TagList::IsStringTag(t.tag)) {
      s += reinterpret_cast<const char*>(t.word);
    } else {
      bool letters = t.word > 0xFFFFFF && t.word <= 0xFFFFFFFFu;
      for (int i = 0; i < 4 && letters; ++i) letters = std::isalpha(static_cast<int>((t.word >> (8 * i)) & 0xFF));
      if (letters)
        for (int i = 0; i < 4; ++i) s += static_cast<char>((t.word >> (8 * i)) & 0xFF);
      else
        s += std::to_string(t.word);
    }
  }
  return s;
}

// Every input of an operator, one line each, in creation order.
inline std::string DescribeInputs(const Operator* op) {
  std::string s;
  for (const auto& in : op->inputs) s += Describe(in.get()) + "\n";
  return s;
}

// The registration strings and words: "version kind picture company id description name".
inline std::string DescribeRegistry(const Registry* reg) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08X %u %u", reg->Version(), reg->Kind(), reg->Picture());
  return reg->className + " " + buf + " " + reg->String(kRegCompany) + " | " + reg->String(kRegId) + " | " +
         reg->String(kRegDescription) + " | " + reg->String(kRegName);
}

}  // namespace color_reference
