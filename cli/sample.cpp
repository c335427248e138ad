#include "sample.h"

#include <cmath>

namespace vorn {

std::unique_ptr<Image> MakeSamplePicture(int w, int h, int variant) {
  auto img = std::make_unique<Image>(w, h);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = img->Row(y);
    for (int x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      int r, g, b, a = 255;
      if (variant == 1) {
        const bool odd = ((x / 20) + (y / 20)) & 1;
        r = odd ? 230 : static_cast<int>(40 + 180 * u);
        g = odd ? 200 : 60;
        b = odd ? 40 : static_cast<int>(60 + 180 * v);
      } else if (v < 0.6) {
        r = static_cast<int>(70 + 120 * v);
        g = static_cast<int>(120 + 100 * v);
        b = static_cast<int>(230 - 60 * v);
        const double dx = u - 0.72, dy = (v - 0.25) * h / w;
        if (dx * dx + dy * dy < 0.006) r = 255, g = 220, b = 90;
      } else {
        const bool stripe = static_cast<int>((u + v * 0.7) * 24) & 1;
        r = stripe ? 70 : 110;
        g = stripe ? 150 : 180;
        b = stripe ? 50 : 70;
      }
      if (variant == 0 && x > w * 0.08 && x < w * 0.22) a = 128;  // a band to show alpha handling
      row[x] = (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
               static_cast<uint32_t>(b);
    }
  }
  return img;
}

}  // namespace vorn
