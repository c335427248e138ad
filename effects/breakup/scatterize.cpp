#include "scatterize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "breakup_common.h"
#include "math_toolkit.h"
#include "parallel.h"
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

// A trail as the scatter loop leaves it for drawing, with the rows it can touch.
struct Trail {
  float ax, ay, bx, by;
  ARGB colour;
  TrailKind kind;
  int32_t top, bottom;
};

// Rows that take in every row a trail between rows ay and by can touch, with room to spare:
// the anti-aliased trails round to the nearest row and draw a neighbour row beside it.
void TrailRows(float ay, float by, int32_t* top, int32_t* bottom) {
  // A NaN end draws nothing: no rows.
  if (std::isnan(ay) || std::isnan(by)) {
    *top = *bottom = 0;
    return;
  }
  const double lo = std::floor((ay < by ? ay : by) - 3.0), hi = std::ceil((ay < by ? by : ay) + 4.0);
  *top = static_cast<int32_t>(std::clamp(lo, -2e9, 2e9));
  *bottom = static_cast<int32_t>(std::clamp(hi, -2e9, 2e9));
}

// The trail of input pixel (i, j), drawing its three random numbers when it is not
// transparent; false when it draws nothing.
template <bool AntiAliased>
bool PixelTrail(const Frame& f, const ARGB* in, int32_t i, int32_t j, Trail* t) {
  const double W = f.w;
  const double dy = i - f.hh;
  const ARGB colour = in[j];
  if ((colour >> 24) == 0) return false;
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
  if (depth < 1) return false;
  const double fx = W / depth * x1 + f.ox + f.hw;
  const double fy = (c * y1 + s * z1) * W / depth + f.oy + f.hh;

  const double x2 = dx + x * f.d2, y2 = dy + y * f.d2, z2 = z * f.d2;
  const double e = s2 * y2 - c2 * z2;
  if (W + e < 1) return false;
  const double k = W / (W + e);
  const double sx = (static_cast<double>(f.hw) + f.ox) + k * x2;
  const double sy = (static_cast<double>(f.hh) + f.oy) + (c2 * y2 + s2 * z2) * k;

  t->ax = SampleCoord(sx);
  t->ay = SampleCoord(sy);
  t->bx = SampleCoord(fx);
  t->by = SampleCoord(fy);
  t->colour = colour;
  if constexpr (AntiAliased)
    t->kind = e >= 0 ? TrailKind::AAUnder : TrailKind::AAOver;
  else
    t->kind = e >= 0 ? TrailKind::PointUnder : TrailKind::PointOver;
  TrailRows(t->ay, t->by, &t->top, &t->bottom);
  return true;
}

template <bool AntiAliased>
void Scatter(const Frame& f) {
  // Pixels past the input's edge count as transparent: no particle, no draws.
  const int32_t rows = std::min(f.h, f.input->height), cols = std::min(f.w, f.input->width);
  if (rows <= 0 || cols <= 0) return;
  // Input rows whose trails are found at once, each row from the generator state it has in a
  // plain run; then bands of the output rows they reach draw them, each band in pixel order.
  // A trail reaches a few rows about its pixel: the bands need a chunk that spans many.
  const int32_t chunk = std::max<int32_t>(1, std::min<int32_t>(rows, (int32_t{1} << 21) / cols));
  std::vector<std::vector<Trail>> found;
  std::vector<std::pair<int32_t, int32_t>> reach;  // the output rows each input row's trails reach
  if (FrameThreads() > 1 && rows > 1) {
    try {
      found.resize(static_cast<size_t>(chunk));
      for (auto& v : found) v.reserve(static_cast<size_t>(cols));
      reach.resize(static_cast<size_t>(chunk));
    } catch (const std::bad_alloc&) {
      found.clear();
    }
  }
  if (found.empty()) {
    Trail t;
    for (int32_t i = 0; i < rows; ++i) {
      const ARGB* in = ViewRow(*f.input, i);
      for (int32_t j = 0; j < cols; ++j)
        if (PixelTrail<AntiAliased>(f, in, i, j, &t))
          DrawTrailRows(t.kind, t.ax, t.ay, t.bx, t.by, t.colour, f.output, INT32_MIN, INT32_MAX);
    }
    return;
  }
  for (int32_t first = 0; first < rows; first += chunk) {
    const int32_t last = std::min(rows, first + chunk);
    auto draws = [&](int32_t i) {
      const ARGB* in = ViewRow(*f.input, i);
      uint64_t n = 0;
      for (int32_t j = 0; j < cols; ++j) n += (in[j] >> 24) != 0 ? 3 : 0;
      return n;
    };
    auto collect = [&](int32_t i) {
      std::vector<Trail>& v = found[static_cast<size_t>(i - first)];
      v.clear();
      const ARGB* in = ViewRow(*f.input, i);
      Trail t;
      int32_t top = INT32_MAX, bottom = INT32_MIN;
      for (int32_t j = 0; j < cols; ++j)
        if (PixelTrail<AntiAliased>(f, in, i, j, &t)) {
          v.push_back(t);  // within the reserve
          top = std::min(top, t.top);
          bottom = std::max(bottom, t.bottom);
        }
      reach[static_cast<size_t>(i - first)] = {top, bottom};
    };
    if (!ForEachRowDrawing(first, last, draws, collect))
      for (int32_t i = first; i < last; ++i) collect(i);
    // The output rows this chunk's trails reach, shared into bands.
    int64_t lo = f.h, hi = 0;
    for (int32_t i = first; i < last; ++i) {
      lo = std::min<int64_t>(lo, reach[static_cast<size_t>(i - first)].first);
      hi = std::max<int64_t>(hi, reach[static_cast<size_t>(i - first)].second);
    }
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, f.h);
    if (lo >= hi) continue;
    const int64_t bands = std::min<int64_t>(hi - lo, static_cast<int64_t>(FrameThreads()) * 2);
    ForEachRow(0, static_cast<int32_t>(bands), [&](int32_t b) {
      const int32_t top = static_cast<int32_t>(lo + (hi - lo) * b / bands);
      const int32_t bottom = static_cast<int32_t>(lo + (hi - lo) * (b + 1) / bands);
      for (int32_t i = first; i < last; ++i) {
        if (reach[static_cast<size_t>(i - first)].first >= bottom || reach[static_cast<size_t>(i - first)].second <= top)
          continue;
        for (const Trail& t : found[static_cast<size_t>(i - first)])
          if (t.top < bottom && t.bottom > top)
            DrawTrailRows(t.kind, t.ax, t.ay, t.bx, t.by, t.colour, f.output, top, bottom);
      }
    });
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
