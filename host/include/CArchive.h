// The archive an operator's saved state travels in: 32-bit little-endian words over a byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define VORN_SYSTEM_API __attribute__((visibility("default")))

class VORN_SYSTEM_API CArchive {
 public:
  enum Mode { store, load };

  // An empty archive for writing.
  CArchive();
  // An archive that reads the given bytes.
  explicit CArchive(std::vector<uint8_t> bytes);

  bool IsStoring() const { return mode_ == store; }
  bool IsLoading() const { return mode_ == load; }

  void WriteWord(uint32_t w);
  void WriteDouble(double d);  // two words, low word first
  // Reads one word; false (and the archive failed) when fewer than four bytes remain.
  bool ReadWord(uint32_t& w);
  bool ReadDouble(double& d);

  CArchive& operator<<(uint32_t w) { WriteWord(w); return *this; }
  CArchive& operator>>(uint32_t& w) { ReadWord(w); return *this; }

  // Whole words left to read.
  size_t RemainingWords() const { return (bytes_.size() - pos_) / 4; }
  size_t Position() const { return pos_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  // Marks the archive as unusable; the first reason is kept.
  void Fail(const std::string& why);
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

 private:
  Mode mode_;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};
