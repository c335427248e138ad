// Working buffers of effects: one place to take and release them.
#pragma once

#include <cstddef>

// A block of at least `bytes` bytes (zero-filled when zeroFill is not 0), or null when
// memory is exhausted or the size cannot be held.
void* RuntimeAlloc(size_t bytes, int zeroFill);
// count * size bytes, with the product checked: null on overflow.
void* RuntimeAllocArray(size_t count, size_t size, int zeroFill);
// Releases a block from RuntimeAlloc; null is ignored.
void RuntimeFree(void* block);
// The usable size of a block; 0 for null.
size_t RuntimeSize(const void* block);

// An effect's working buffer of T, taken through RuntimeAllocArray and released with its
// owner: a member kept across the renders of a batch, or a local for one render.
template <class T>
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ~ScratchBuffer() { Release(); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // At least n elements: the block held when it is large enough, else a new one (zero-filled
  // when asked; the old contents go). False, holding nothing, when memory is exhausted or
  // the size cannot be held. Even n = 0 gives a block.
  bool Reserve(size_t n, bool zeroFill = false) {
    if (data_ && n <= capacity_) return true;
    Release();
    data_ = static_cast<T*>(RuntimeAllocArray(n, sizeof(T), zeroFill ? 1 : 0));
    capacity_ = data_ ? n : 0;
    return data_ != nullptr;
  }
  void Release() {
    RuntimeFree(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data() const { return data_; }
  size_t capacity() const { return capacity_; }  // in elements
  T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t capacity_ = 0;
};
