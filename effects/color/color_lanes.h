// Lanes for the colour family's row loops: the per-pixel arithmetic is written once for a
// plain 32-bit word and for vectors of words (GCC vector extensions), so that rows run
// several pixels at a time with the same bits as one at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "lanes.h"

// Vector lanes are passed only between inlined functions, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define VORN_LANES_INLINE inline __attribute__((always_inline))

namespace lanes {

using V4 = int32_t __attribute__((vector_size(16)));
using U4 = uint32_t __attribute__((vector_size(16)));
using F4 = float __attribute__((vector_size(16)));
using V8 = int32_t __attribute__((vector_size(32)));
using U8 = uint32_t __attribute__((vector_size(32)));
using F8 = float __attribute__((vector_size(32)));

// k in every lane.
template <class V>
VORN_LANES_INLINE V K(int32_t k) {
  return V{} + k;
}
// Words as signed lanes and back (bit patterns unchanged).
VORN_LANES_INLINE int32_t ToInt(uint32_t u) { return static_cast<int32_t>(u); }
VORN_LANES_INLINE V4 ToInt(U4 u) { return reinterpret_cast<V4&>(u); }
VORN_LANES_INLINE V8 ToInt(U8 u) { return reinterpret_cast<V8&>(u); }
VORN_LANES_INLINE uint32_t ToWord(int32_t v) { return static_cast<uint32_t>(v); }
VORN_LANES_INLINE U4 ToWord(V4 v) { return reinterpret_cast<U4&>(v); }
VORN_LANES_INLINE U8 ToWord(V8 v) { return reinterpret_cast<U8&>(v); }
// A comparison result as words: all ones where true.
VORN_LANES_INLINE uint32_t MaskWord(bool m) { return m ? 0xFFFFFFFFu : 0u; }
VORN_LANES_INLINE U4 MaskWord(V4 m) { return reinterpret_cast<U4&>(m); }
VORN_LANES_INLINE U8 MaskWord(V8 m) { return reinterpret_cast<U8&>(m); }
// floor(65536 / d) for d from 1 to 256: exact as a float quotient, whose rounding error
// (below 1 / (256 d)) never reaches the next whole number (at least 1 / d away).
VORN_LANES_INLINE int32_t Reciprocal(int32_t d) { return static_cast<int32_t>(65536.0f / static_cast<float>(d)); }
VORN_LANES_INLINE V4 Reciprocal(V4 d) { return __builtin_convertvector(65536.0f / __builtin_convertvector(d, F4), V4); }
VORN_LANES_INLINE V8 Reciprocal(V8 d) { return __builtin_convertvector(65536.0f / __builtin_convertvector(d, F8), V8); }

template <class U>
VORN_LANES_INLINE U Load(const uint32_t* p) {
  U u;
  std::memcpy(&u, p, sizeof u);
  return u;
}
template <class U>
VORN_LANES_INLINE void Store(uint32_t* p, U u) {
  std::memcpy(p, &u, sizeof u);
}

// The eight-lane forms are built with target("avx2") and run where FrameLanes() allows them.
#if defined(__x86_64__) || defined(__i386__)
#define VORN_LANES_WIDE 1
#define VORN_LANES_WIDE_TARGET __attribute__((target("avx2")))
#else
#define VORN_LANES_WIDE_TARGET
#endif

}  // namespace lanes
