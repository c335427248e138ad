// Small text helpers shared by the command line's pieces.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace vorn {

// "0x0012ABCD": how IDs, tags and versions are shown and saved.
inline std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Says what went wrong on stderr, the way every vorn command does; returns the exit code.
inline int Fail(const std::string& message, int code = 1) {
  std::cerr << "vorn: error: " << message << "\n";
  return code;
}

inline void Warn(const std::string& message) { std::cerr << "vorn: warning: " << message << "\n"; }

}  // namespace vorn
