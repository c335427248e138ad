#include "runtime_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The size sits in front of the block; 16 bytes keep the block aligned for any scalar.
constexpr size_t kHeader = 16;
// No effect needs more; anything larger is an absurd control value, not a picture.
constexpr size_t kLimit = size_t{1} << 40;
}  // namespace

void* RuntimeAlloc(size_t bytes, int zeroFill) {
  if (bytes > kLimit) return nullptr;
  unsigned char* p = static_cast<unsigned char*>(zeroFill ? std::calloc(1, bytes + kHeader) : std::malloc(bytes + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &bytes, sizeof bytes);
  return p + kHeader;
}

void* RuntimeAllocArray(size_t count, size_t size, int zeroFill) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return RuntimeAlloc(count * size, zeroFill);
}

void RuntimeFree(void* block) {
  if (block) std::free(static_cast<unsigned char*>(block) - kHeader);
}

size_t RuntimeSize(const void* block) {
  if (!block) return 0;
  size_t n;
  std::memcpy(&n, static_cast<const unsigned char*>(block) - kHeader, sizeof n);
  return n;
}
