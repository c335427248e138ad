// The frame's view of the host: the VornSystem classes and the archive.
#pragma once

#include "CArchive.h"
#include "VornSystem.h"

// Marks the two classes each plug-in library exports; everything else stays inside it.
#define VORN_EXPORT __attribute__((visibility("default")))

// Four letters in memory order as a little-endian word ("Thrs" -> 0x73726854).
constexpr uint32_t FourCC(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24);
}
