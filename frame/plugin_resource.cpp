// The library's one bitmap resource (number 128, 116 by 87 pixels, 24 bits per pixel), kept
// in its own section so that a host can read it from the file without loading the library.
#include <array>
#include <cstddef>
#include <cstdint>

#include "vorn_tags.h"

#ifndef VORN_DELIVERABLE
#define VORN_DELIVERABLE "plugin"
#endif

namespace {

constexpr int kW = 116, kH = 87, kBytes = kW * kH * 3;

constexpr uint32_t Hash(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

struct Resource {
  uint32_t header[6];
  std::array<uint8_t, kBytes> pixels;
};

// A diagonal blend between two colours picked from the deliverable's name, with a ring.
constexpr Resource Make() {
  Resource r{{kResourceBitmap, 128u, kW, kH, 24u, kBytes}, {}};
  const uint32_t h = Hash(VORN_DELIVERABLE);
  const int a[3] = {int(h & 0xFF), int((h >> 8) & 0xFF), int((h >> 16) & 0xFF)};
  const int b[3] = {255 - a[1], 255 - a[2], 255 - a[0]};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int t = (x + y) * 255 / (kW + kH - 2);
      const int dx = x - kW / 2, dy = y - kH / 2, d2 = dx * dx + dy * dy;
      const bool ring = d2 > 24 * 24 && d2 < 30 * 30;
      const int row = kH - 1 - y;  // stored bottom-up
      for (int c = 0; c < 3; ++c)
        r.pixels[static_cast<std::size_t>((row * kW + x) * 3 + c)] =
            ring ? 255 : static_cast<uint8_t>(a[c] + (b[c] - a[c]) * t / 255);
    }
  }
  return r;
}

}  // namespace

__attribute__((section(".vorn.rsrc"), used)) constexpr Resource kPictureResource = Make();
