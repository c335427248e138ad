/*
 * Picks the widest lanes the processor supports, then lets VORN_LANES lower that choice but never
 * raise it.
 */
#include "lanes.h"

#include <cstdlib>
#include <cstring>

LaneWidth FrameLanes() {
#if defined(__x86_64__) || defined(__i386__)
  LaneWidth best = __builtin_cpu_supports("avx2") ? LaneWidth::kAvx2 : LaneWidth::kSse2;
#else
  LaneWidth best = LaneWidth::kScalar;
#endif
  if (const char* cap = std::getenv("VORN_LANES")) {
    if (std::strcmp(cap, "scalar") == 0) return LaneWidth::kScalar;
    // Compared first, so a scalar build stays scalar.
    if (std::strcmp(cap, "sse2") == 0 && best > LaneWidth::kSse2) best = LaneWidth::kSse2;
  }
  return best;
}
