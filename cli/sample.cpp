#include "sample.h"

#include <algorithm>
#include <cmath>
#include <iterator>


namespace vorn {

namespace {

struct Rgb {
  double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// The landscape at (u, v), fractions of the width and height; `aspect` is width / height,
// so that round things stay round at any size. Returns the colour; `alpha` is set for the band.
Rgb Landscape(double u, double v, double aspect) {
  const double kPi = 3.14159265358979323846;
  const double x = u * aspect;  // in picture heights
  // Sky, a sun with a glow, and soft clouds.
  Rgb c = Mix({0.36, 0.55, 0.92}, {0.72, 0.84, 0.96}, std::min(1.0, v / 0.6));
  const double sx = 0.83 * aspect, sy = 0.2;
  const double sun = std::hypot(x - sx, v - sy);
  if (sun < 0.075) {
    c = {1.0, 0.87, 0.35};
  } else if (sun < 0.2) {
    c = Mix(c, {1.0, 0.93, 0.7}, std::pow(1 - (sun - 0.075) / 0.125, 2) * 0.6);
  }
  const double clouds[][3] = {{0.14, 0.16, 0.07}, {0.24, 0.13, 0.09}, {0.34, 0.17, 0.06}, {1.2, 0.3, 0.06}, {1.3, 0.27, 0.08}};
  for (const auto& k : clouds) {
    const double d = std::hypot((x - k[0]) / 1.6, v - k[1]) / k[2];
    if (d < 1) c = Mix(c, {0.97, 0.97, 1.0}, std::min(1.0, (1 - d) * 3));
  }
  // Hills, then a striped field in front.
  const double hill = 0.56 - 0.07 * std::sin(x * 2.3 + 0.6) - 0.03 * std::sin(x * 6.1);
  if (v > hill) c = Mix({0.24, 0.46, 0.3}, {0.18, 0.36, 0.26}, std::min(1.0, (v - hill) / 0.1));
  const double field = 0.66 + 0.015 * std::sin(x * 3.0);
  if (v > field) {
    const bool stripe = static_cast<int>(std::floor((u + (v - field) * 1.4) * 24)) & 1;
    c = stripe ? Rgb{0.3, 0.6, 0.2} : Rgb{0.45, 0.72, 0.27};
    c = Mix(c, {0.2, 0.35, 0.12}, (1 - v) * 0.8);
  }
  // The subject in the middle: a striped balloon with a basket on ropes.
  const double bx = 0.5 * aspect, by = 0.4, br = 0.2;
  const double dx = (x - bx) / br, dy = (v - by) / (br * 1.1);
  const double rope = std::abs(x - bx) - (0.04 + (0.72 - v) * 0.35);
  if (dx * dx + dy * dy < 1) {
    // Gores: stripes that follow the curve of the envelope.
    const double across = std::asin(std::clamp(dx / std::sqrt(std::max(1e-9, 1 - dy * dy)), -1.0, 1.0));
    const int gore = static_cast<int>(std::floor((across / kPi + 0.5) * 7));
    const Rgb colours[] = {{0.85, 0.12, 0.15}, {0.98, 0.8, 0.1}, {0.12, 0.3, 0.8}, {0.96, 0.96, 0.94}, {0.85, 0.12, 0.15},
                           {0.98, 0.8, 0.1}, {0.12, 0.3, 0.8}};
    c = colours[std::clamp(gore, 0, 6)];
    const double light = std::clamp(0.55 + 0.45 * (-0.5 * dx - 0.6 * dy + 0.6 * std::sqrt(1 - dx * dx - dy * dy)), 0.25, 1.0);
    c = {c.r * light, c.g * light, c.b * light};
  } else if (v > 0.74 && v < 0.82 && std::abs(x - bx) < 0.05) {
    c = static_cast<int>(std::floor(v * 90)) & 1 ? Rgb{0.45, 0.28, 0.12} : Rgb{0.55, 0.36, 0.17};
  } else if (v > by + 0.15 && v < 0.74 && std::abs(rope) < 0.006) {
    c = {0.25, 0.2, 0.15};
  }
  return c;
}

const char* const kSampleNames[] = {"landscape", "checker"};

}  // namespace

int SampleVariant(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kSampleNames)); ++i)
    if (name == kSampleNames[i]) return i;
  return -1;
}

std::string SampleNames() { return "\"landscape\" or \"checker\""; }

std::string SampleName(int variant) { return variant == 1 ? kSampleNames[1] : kSampleNames[0]; }

std::unique_ptr<Image> MakeSamplePicture(int w, int h, int variant) {
  auto img = std::make_unique<Image>(w, h);
  const double aspect = h > 0 ? static_cast<double>(w) / h : 1;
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
      } else {
        // Four samples a pixel, for smooth edges.
        Rgb sum{0, 0, 0};
        for (int s = 0; s < 4; ++s) {
          const Rgb c = Landscape((x + 0.25 + 0.5 * (s & 1)) / w, (y + 0.25 + 0.5 * (s >> 1)) / h, aspect);
          sum = {sum.r + c.r / 4, sum.g + c.g / 4, sum.b + c.b / 4};
        }
        r = static_cast<int>(std::lround(std::clamp(sum.r, 0.0, 1.0) * 255));
        g = static_cast<int>(std::lround(std::clamp(sum.g, 0.0, 1.0) * 255));
        b = static_cast<int>(std::lround(std::clamp(sum.b, 0.0, 1.0) * 255));
        if (x > w * 0.04 && x < w * 0.14) a = 128;  // a band to show alpha handling
      }
      row[x] = (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
               static_cast<uint32_t>(b);
    }
  }
  return img;
}

}  // namespace vorn
