#include "scatterize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "breakup_common.h"
#include "math_toolkit.h"
#include "particle_renderers.h"
#include "pixel_toolkit.h"

namespace scatterize {

using breakup::SampleCoord;

void ScatterizeAngleTable::Update(double a, double b) {
  if (built && a == builtA && b == builtB) return;
  for (int v = 0; v < kEntries; ++v) {
    const double phi = (v * b + (320 - v) * a) * 0.003125;
    const double rad = phi * (breakup::kPi / 180.0);
    c[v] = static_cast<float>(FastCos(rad));
    s[v] = static_cast<float>(FastSin(rad));
  }
  builtA = a;
  builtB = b;
  built = true;
}

int32_t ScatterizeEffect::EndRender() {
  current.built = false;
  shifted.built = false;
  return CEffect::EndRender();
}

namespace {

struct Frame {
  const ImageView* input;
  const ImageView* output;
  int32_t w, h, hw, hh, ox, oy;
  double d1, d2;
  const ScatterizeAngleTable* cur;
  const ScatterizeAngleTable* sh;
  const int32_t* entry;  // table entry of every column, (j * 320) / W
};

template <bool AntiAliased>
void Scatter(const Frame& f) {
  const double W = f.w;
  // Pixels past the input's edge count as transparent: no particle, no draws.
  const int32_t rows = std::min(f.h, f.input->height), cols = std::min(f.w, f.input->width);
  for (int32_t i = 0; i < rows; ++i) {
    const ARGB* in = ViewRow(*f.input, i);
    const double dy = i - f.hh;
    for (int32_t j = 0; j < cols; ++j) {
      const ARGB colour = in[j];
      if ((colour >> 24) == 0) continue;
      double x = FrameRandomSigned(), y = FrameRandomSigned(), z = FrameRandomSigned();
      const double len = std::sqrt(x * x + y * y + z * z);
      if (len > 0) {
        x /= len;
        y /= len;
        z /= len;
      }
      const double dx = j - f.hw;
      const int32_t n = f.entry[j];
      const double c = f.cur->c[n], s = f.cur->s[n];
      const double c2 = f.sh->c[n], s2 = f.sh->s[n];

      const double x1 = dx + x * f.d1, y1 = dy + y * f.d1, z1 = z * f.d1;
      const double depth = s * y1 - c * z1 + W;
      if (depth < 1) continue;
      const double fx = W / depth * x1 + f.ox + f.hw;
      const double fy = (c * y1 + s * z1) * W / depth + f.oy + f.hh;

      const double x2 = dx + x * f.d2, y2 = dy + y * f.d2, z2 = z * f.d2;
      const double e = s2 * y2 - c2 * z2;
      if (W + e < 1) continue;
      const double k = W / (W + e);
      const double sx = (static_cast<double>(f.hw) + f.ox) + k * x2;
      const double sy = (static_cast<double>(f.hh) + f.oy) + (c2 * y2 + s2 * z2) * k;

      const float ax = SampleCoord(sx), ay = SampleCoord(sy), bx = SampleCoord(fx), by = SampleCoord(fy);
      if constexpr (AntiAliased) {
        if (e >= 0)
          DrawTrailAAUnder(ax, ay, bx, by, colour, f.output);
        else
          DrawTrailAA(ax, ay, bx, by, colour, f.output);
      } else {
        if (e >= 0)
          DrawPointTrailUnder(ax, ay, bx, by, colour, f.output);
        else
          DrawPointTrailOver(ax, ay, bx, by, colour, f.output);
      }
    }
  }
}

}  // namespace

int32_t ScatterizeEffect::Render() {
  if (!input || !output) return 0;
  Frame f{};
  f.input = input;
  f.output = output;
  f.w = breakup::ClipWidth(*output);
  f.h = breakup::ClipHeight(*output);
  f.hw = f.w / 2;
  f.hh = f.h / 2;
  f.ox = TruncToInt((static_cast<double>(params.centreX) - 0.5) * f.w);
  f.oy = TruncToInt((static_cast<double>(params.centreY) - 0.5) * f.h);
  f.d1 = static_cast<double>(params.amount) * 10;
  f.d2 = static_cast<double>(params.shiftedAmount) * 10;
  const double a1 = static_cast<double>(params.leftAngle) * 360, b1 = static_cast<double>(params.rightAngle) * 360;
  const double a2 = static_cast<double>(params.shiftedLeftAngle) * 360;
  const double b2 = static_cast<double>(params.shiftedRightAngle) * 360;
  current.Update(a1, b1);
  shifted.Update(a2, b2);

  if (f.d1 == 0 && a1 == 0 && b1 == 0 && f.d2 == 0 && a2 == 0 && b2 == 0) {
    // A smaller input leaves part of the output uncovered: clear it first.
    if (input->width < output->width || input->height < output->height) FillView(output, nullptr);
    CopyView(input, output);
    return 1;
  }
  FillView(output, nullptr);
  if (f.w <= 0 || f.h <= 0 || !HasPixels(input)) return 1;
  const int32_t k = f.w / 320;
  f.d1 *= k;
  f.d2 *= k;
  f.cur = &current;
  f.sh = &shifted;
  std::unique_ptr<int32_t[]> entry(new (std::nothrow) int32_t[static_cast<size_t>(f.w)]);
  if (!entry) return 0;
  for (int32_t j = 0; j < f.w; ++j) entry[j] = static_cast<int32_t>((static_cast<int64_t>(j) * 320) / f.w);
  f.entry = entry.get();
  FrameRandomSeed(32768);
  if (quality == 2)
    Scatter<true>(f);
  else
    Scatter<false>(f);
  return 1;
}

}  // namespace scatterize
