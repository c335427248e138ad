// How wide the effects' vector paths may run. Every width gives the same bits; the plain
// loops are the reference the others are tested against.
#pragma once

enum class LaneWidth { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

// The widest lanes this processor runs, capped by the environment variable VORN_LANES
// ("scalar", "sse2" or "avx2"; anything else caps nothing). Read at every call, so that a
// test may switch it between renders: effects ask once a render.
LaneWidth FrameLanes();
