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
