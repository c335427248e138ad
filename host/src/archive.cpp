/*
 * Stores and loads operator state as a byte buffer of little-endian 32-bit words; a double is two
 * words, low half first. A failed read zeroes its result and marks the archive failed, after which
 * further reads fail too.
 */
#include "CArchive.h"

#include <cstring>

CArchive::CArchive() : mode_(store) {}

CArchive::CArchive(std::vector<uint8_t> bytes) : mode_(load), bytes_(std::move(bytes)) {}

void CArchive::WriteWord(uint32_t w) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

void CArchive::WriteDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  WriteWord(static_cast<uint32_t>(bits));
  WriteWord(static_cast<uint32_t>(bits >> 32));
}

bool CArchive::ReadWord(uint32_t& w) {
  if (failed_ || bytes_.size() - pos_ < 4) {
    w = 0;
    Fail("the saved data ends too early");
    return false;
  }
  w = 0;
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(bytes_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return true;
}

bool CArchive::ReadDouble(double& d) {
  uint32_t lo, hi;
  if (!ReadWord(lo) || !ReadWord(hi)) {
    d = 0;
    return false;
  }
  uint64_t bits = (static_cast<uint64_t>(hi) << 32) | lo;
  std::memcpy(&d, &bits, sizeof d);
  return true;
}

void CArchive::Fail(const std::string& why) {
  // Only the first reason is kept, since later reads fail as a consequence of it.
  if (!failed_) error_ = why;
  failed_ = true;
}
