#include "ball_action.h"

#include <algorithm>

#include "ball_pixels.h"
#include "parallel.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

namespace ball_action {

namespace {

constexpr float kFarDepth = 10000000.0f;

// trunc(v) clamped to 0 .. hi, clamped while still floating so that no huge value is converted.
inline int32_t Edge(double v, int32_t hi) { return static_cast<int32_t>(std::clamp(v, 0.0, static_cast<double>(hi))); }

struct BallFrame {
  int32_t xa, xb, ya, yb;
  float R2, inner, shade, depthFactor, base;
};

BallFrame Frame(const Placed& b, int32_t W, int32_t H) {
  BallFrame f;
  const float g = static_cast<float>(std::ceil(static_cast<double>(b.radius) + 1));
  f.xa = Edge(static_cast<double>(b.x) - g, W);
  f.xb = Edge(static_cast<double>(b.x) + g, W);
  f.ya = Edge(static_cast<double>(b.y) - g, H);
  f.yb = Edge(static_cast<double>(b.y) + g, H);
  f.R2 = static_cast<float>(static_cast<double>(b.radius) * b.radius);
  f.inner = static_cast<float>((b.radius - 1.0) * (b.radius - 1.0));
  f.shade = static_cast<float>(128.0 / f.R2);
  f.depthFactor = static_cast<float>(256.0 / b.radius);
  f.base = static_cast<float>(256.0 * b.depth);
  return f;
}

inline float SquaredDistance(float sx, int32_t i, float dy) {
  const float dx = static_cast<float>(static_cast<double>(sx) - i);
  return static_cast<float>(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

// Columns of row j that can hold pixels with d2 below `limit`: a little wider than the
// circle, so rounding never loses one; the exact test still runs on every pixel.
struct Span {
  int32_t from, to;
};
inline Span Columns(const BallFrame& f, float sx, double radius, double dy2, double limit) {
  const double slack = 2 + radius * 1e-6;
  const double half = limit > dy2 ? std::sqrt(limit - dy2) + slack : slack;
  return {std::max(f.xa, Edge(std::floor(sx - half), f.xb)), std::min(f.xb, Edge(std::ceil(sx + half), f.xb))};
}

// The depth and colour rule of both passes for one pixel; Pass 0 writes the depth buffer.
template <int Pass>
inline void BlendPixel(ARGB c, float z, ARGB& m, float& zb, int32_t alpha) {
  const float gap = static_cast<float>(static_cast<double>(zb) - z);
  const ARGB under = m;
  if (gap >= 0) {
    if (Pass == 0) zb = z;
    // 0 <= gap < 256 here, and below 0 < behind < 256 and alpha <= 255: plain conversions.
    if (gap < 256) c = ballpx::Lerp(c, under, static_cast<int32_t>(256.0 - gap));
    m = ballpx::Over(c, under);
  } else if ((under >> 24) < 255) {
    const float behind = -gap;
    if (behind < 256)
      c = ballpx::Lerp(under, c,
                       Pass == 0 ? static_cast<int32_t>(alpha * static_cast<double>(behind) / 256)
                                 : static_cast<int32_t>(alpha * static_cast<double>(behind)) >> 8);
    m = ballpx::Over(under, c);
  }
}

}  // namespace

void DrawBallInterior(const ImageView& out, float* depth, int32_t W, int32_t H, const Placed& b, int32_t top,
                      int32_t bottom) {
  const BallFrame f = Frame(b, W, H);
  const int32_t ca = static_cast<int32_t>(b.colour >> 24);
  for (int32_t j = std::max(f.ya, top), end = std::min(f.yb, bottom); j < end; ++j) {
    ARGB* row = ViewRow(out, j);
    float* zrow = depth + static_cast<size_t>(j) * static_cast<size_t>(W);
    const float dy = static_cast<float>(static_cast<double>(b.y) - j);
    const Span cols = Columns(f, b.x, b.radius, static_cast<double>(dy) * dy, f.inner);
    for (int32_t i = cols.from; i < cols.to; ++i) {
      const float d2 = SquaredDistance(b.x, i, dy);
      if (!(d2 < f.inner)) continue;
      // shade x d2 < 128 x d2 / R2 < 128 inside the circle.
      const ARGB c = ballpx::Dark(b.colour, static_cast<int32_t>(static_cast<double>(f.shade) * d2));
      const float z = static_cast<float>(f.base + static_cast<double>(f.depthFactor) * (static_cast<double>(d2) - f.R2));
      BlendPixel<0>(c, z, row[i], zrow[i], ca);
    }
  }
}

void DrawBallRim(const ImageView& out, const float* depth, int32_t W, int32_t H, const Placed& b, int32_t top,
                 int32_t bottom) {
  const BallFrame f = Frame(b, W, H);
  const float rim = static_cast<float>(1.0 / (static_cast<double>(f.R2) - f.inner));
  const int32_t sa = static_cast<int32_t>(b.colour >> 24);
  const double slack = 2 + b.radius * 1e-6;
  for (int32_t j = std::max(f.ya, top), end = std::min(f.yb, bottom); j < end; ++j) {
    ARGB* row = ViewRow(out, j);
    const float* zrow = depth + static_cast<size_t>(j) * static_cast<size_t>(W);
    const float dy = static_cast<float>(static_cast<double>(b.y) - j);
    const double dy2 = static_cast<double>(dy) * dy;
    const Span cols = Columns(f, b.x, b.radius, dy2, f.R2);
    // Columns surely inside the inner circle hold no rim pixel.
    int32_t holeFrom = cols.to, holeTo = cols.to;
    if (f.inner > dy2) {
      const double half = std::sqrt(f.inner - dy2) - slack;
      if (half > 0) {
        holeFrom = std::max(cols.from, Edge(std::ceil(b.x - half), f.xb));
        holeTo = std::max(holeFrom, std::min(cols.to, Edge(std::floor(b.x + half) + 1, f.xb)));
      }
    }
    for (int32_t i = cols.from; i < cols.to; ++i) {
      if (i == holeFrom) i = holeTo;
      if (i >= cols.to) break;
      const float d2 = SquaredDistance(b.x, i, dy);
      if (!(f.inner < d2 && d2 < f.R2)) continue;
      // Between the circles both factors lie in 0 .. 1 of their scale: plain conversions.
      const int32_t a = static_cast<int32_t>((static_cast<double>(f.R2) - d2) * sa * rim);
      const ARGB c = (ballpx::Dark(b.colour, static_cast<int32_t>(static_cast<double>(f.shade) * d2)) & 0x00FFFFFFu) |
                     (static_cast<ARGB>(a) << 24);
      const float z = static_cast<float>(f.base + static_cast<double>(f.depthFactor) * (static_cast<double>(d2) - f.R2));
      float zb = zrow[i];
      BlendPixel<1>(c, z, row[i], zb, a);
    }
  }
}

void BallActionEffect::SetParams(const void* block) {
  const BallActionParams& next = *static_cast<const BallActionParams*>(block);
  const bool rebuild = TwistInputsDiffer(TwistInputsOf(params), TwistInputsOf(next));
  params = next;
  if (rebuild) BuildTwistTableDegrees(TwistInputsOf(params), twist);
}

void BallActionEffect::SetImages(const FrameInfo* frame) {
  CEffect::SetImages(frame);
  if (!output) return;
  const int64_t w = int64_t{output->clipRight} - output->clipLeft, h = int64_t{output->clipBottom} - output->clipTop;
  const size_t area = static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0);
  depth.Reserve(area, true);
}

int32_t BallActionEffect::EndRender() {
  depth.Release();
  input = nullptr;
  output = nullptr;
  return CEffect::EndRender();
}

int32_t BallActionEffect::Render() {
  if (!input || !output || !depth.data()) return 0;
  const int32_t W = output->clipRight - output->clipLeft, H = output->clipBottom - output->clipTop;
  const size_t area = static_cast<size_t>(W > 0 ? W : 0) * static_cast<size_t>(H > 0 ? H : 0);
  // A buffer taken for a smaller output cannot hold this one.
  if (area > depth.capacity()) return 0;
  const TwistGrid g = MakeTwistGrid(W, H, params.density, params.size, params.scatter, params.centerX, params.centerY,
                                    params.depthOffset, 0.5, 2.0);
  std::fill(depth.data(), depth.data() + area, kFarDepth);
  FillView(output, nullptr);
  if (!HasPixels(input) || area == 0) return 1;

  // The render runs on a generator state of its own and leaves the thread's as it was.
  const FrameRandomState saved = FrameRandomGet();
  const TwistSelector select = SelectTwist(params.twistType);
  const ImageView& out = *output;
  const int passes = quality == 2 ? 2 : 1;
  bool stopped = false;
  for (int pass = 0; pass < passes && !stopped; ++pass) {
    // The sweep and its random draws come in order here; bands of rows draw the balls at once.
    auto draw = [&](const Placed& b, int32_t top, int32_t bottom) {
      if (pass == 0)
        DrawBallInterior(out, depth.data(), W, H, b, top, bottom);
      else
        DrawBallRim(out, depth.data(), W, H, b, top, bottom);
    };
    OrderedBands<Placed, decltype(draw)> bands(H, draw);
    SweepTwistGrid(g, *input, twist, select, [&](const Placed& b) {
      if (b.radius >= 1 && OverlapsClip(out, b.radius, b.x, b.y)) {
        // The host's status word, read before each ball: a size past its range makes each one
        // a pass over the whole picture. Stopped, the host is handed a cleared picture.
        stopped = GetParamsAtTime(0, &params, -1) > 0;
        if (stopped) return false;
        const BallFrame f = Frame(b, W, H);
        bands.Add(b, f.ya, f.yb);
      }
      return true;
    });
    bands.Flush();
  }
  FrameRandomSet(saved);
  return stopped ? 0 : 1;
}

}  // namespace ball_action
