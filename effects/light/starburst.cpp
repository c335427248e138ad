/*
 * Draws the input as a field of shaded, perspective-scaled discs that drift through a repeating
 * depth cycle of length 10. SetImages reserves the depth buffer, Render needs it together with
 * both images, and EndRender gives all of them up. For each grid cell, Render turns random draws
 * and the input colour into a Disc, which DrawDisc tests against the shared depth buffer.
 * Interiors are drawn first and record depth; at quality 2, a second pass blends the rims against
 * that finished buffer.
 */
#include "starburst.h"

#include <cmath>

#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

namespace starburst {

namespace {

// The fade slope of 1.4 is its inverse, so alpha reaches full strength exactly at this phase.
constexpr double kFadeZone = 5.0 / 7.0;
constexpr float kFarDepth = 10000000.0f;

struct Disc {
  double x, y;    // screen centre
  double radius;  // P
  double depth;   // N
  ARGB colour;    // with its faded alpha
};

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Pass 0 draws the interior and keeps the depth buffer; pass 1 blends the rim against it.
template <int Pass>
void DrawDisc(const ImageView& out, float* depth, int32_t W, int32_t H, const Disc& d) {
  const double z0 = std::ceil(d.radius + 1.0);
  // Bounds are cut to the image here; the loops also stop at W and H, because the depth buffer is
  // indexed with W as its row length.
  const int32_t left = Clamp(TruncToInt(d.x - z0), 0, out.width), right = Clamp(TruncToInt(d.x + z0), 0, out.width);
  const int32_t top = Clamp(TruncToInt(d.y - z0), 0, out.height), bottom = Clamp(TruncToInt(d.y + z0), 0, out.height);
  const double p2 = d.radius * d.radius;
  const double inner = (d.radius - 1.0) * (d.radius - 1.0);
  const double slope = 256.0 / d.radius;
  const double base = 256.0 * d.depth;
  for (int32_t y = top; y < bottom && y < H; ++y) {
    ARGB* row = ViewRow(out, y);
    float* zrow = depth + static_cast<size_t>(y) * static_cast<size_t>(W);
    const double dy = d.y - y;
    for (int32_t x = left; x < right && x < W; ++x) {
      const double dx = d.x - x;
      const double d2 = dx * dx + dy * dy;
      if (Pass == 0 ? !(d2 < inner) : !(inner < d2 && d2 < p2)) continue;
      ARGB s = Darken(d.colour, TruncToInt(128.0 * d2 / p2));
      int32_t a = Alpha(s);
      if (Pass == 1) {
        a = TruncToInt(a * (p2 - d2) / (p2 - inner));
        s = (s & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
      }
      // Depth is a paraboloid bulging towards the viewer, and smaller is nearer. With radius 10
      // and depth 2 it runs from -2048 at the centre to 512 at the rim.
      const double z = base + slope * (d2 - p2);
      const double e = zrow[x] - z;
      const ARGB pixel = row[x];
      if (e >= 0) {
        // In front.
        if (Pass == 0) zrow[x] = static_cast<float>(z);
        // Within 256 of the stored surface the two colours mix, so intersecting discs have no hard
        // seam.
        if (e < 256) s = LerpARGB(s, pixel, TruncToInt(256.0 - e));
        row[x] = AlphaOver(s, pixel);
      } else if (Alpha(pixel) != 255) {
        // Behind what is there, which still lets some of it through.
        if (-e < 256)
          s = LerpARGB(pixel, s, Pass == 0 ? TruncToInt(-e * a * 0.003921569) : TruncToInt(-e * a) / 255);
        row[x] = AlphaOver(pixel, s);
      }
    }
  }
}

}  // namespace

void StarburstEffect::SetImages(const FrameInfo* frame) {
  CEffect::SetImages(frame);
  if (!output) return;
  // Negative sizes count as zero, since casting them to size_t would give a huge request.
  const size_t need = static_cast<size_t>(output->width > 0 ? output->width : 0) *
                      static_cast<size_t>(output->height > 0 ? output->height : 0);
  depth.Reserve(need);
}

int32_t StarburstEffect::EndRender() {
  depth.Release();
  input = nullptr;
  output = nullptr;
  return CEffect::EndRender();
}

int32_t StarburstEffect::Render() {
  if (!input || !output) return 0;
  const int32_t W = output->clipRight - output->clipLeft, H = output->clipBottom - output->clipTop;
  const size_t pixels = static_cast<size_t>(W > 0 ? W : 0) * static_cast<size_t>(H > 0 ? H : 0);
  // No depth buffer for this output (it could not be had): nothing is drawn.
  if (!depth.data() || depth.capacity() < pixels) {
    FillView(output, nullptr);
    return 0;
  }
  const double hw = W / 2, hh = H / 2;
  double depthScale = params.depthOffset * 200.0;
  if (!(depthScale > 0)) depthScale = 0.001;
  // At speed 0.5 the phase drops by 0.3125 a frame, so a full cycle takes 32 frames.
  const double travel = -0.078125 * params.speed * 8.0 * info.frame;
  double density = params.density * 80.0;
  if (!(density > 0)) density = 0;
  const double grid = W / (density + 10.0);
  // At least one pixel, otherwise truncation could leave x or y unchanged and the loops would not
  // end.
  const double step = grid < 1.0 ? 1.0 : grid;
  double size = params.size * 4.0;
  if (!(size > 0)) size = 0;
  const double radiusFactor = 1.0 + 10.0 * grid * size;
  const double cxs = (params.centreX - 0.5) * W, cys = (params.centreY - 0.5) * H;

  for (size_t i = 0; i < pixels; ++i) depth[i] = kFarDepth;
  FillView(output, nullptr);

  const bool inputPixels = HasPixels(input);
  const int passes = quality == 2 ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    // The same particles in both passes.
    FrameRandomSeed(14612);
    for (int32_t y = 0; y < H; y = TruncToInt(y + step)) {
      const ARGB* inRow = inputPixels && y < input->height ? ViewRow(*input, y) : nullptr;
      for (int32_t x = 0; x < W; x = TruncToInt(x + step)) {
        // All three draws come before the transparency test, so a transparent cell does not shift
        // the random values of later cells.
        const double rx = FrameRandomSigned() / 32768.0;
        const double ry = FrameRandomSigned() / 32768.0;
        const double rz = FrameRandomSigned() / 32768.0;
        const ARGB c = inRow && x < input->width ? inRow[x] : 0;
        int32_t alpha = Alpha(c);
        if (alpha == 0) continue;
        double phase = travel + 10.0 * (rz + 1.0);
        // Wraps into the cycle: -25 becomes -5 here, then 5 below.
        phase = phase - 10.0 * std::trunc(phase / 10.0);
        if (phase < 0) phase += 10.0;
        if (phase < kFadeZone)
          alpha = TruncToInt(alpha * phase * 1.4);
        else if (phase + kFadeZone > 10.0)
          alpha = TruncToInt(alpha * (10.0 - phase) * 1.4);
        // Only a phase that rounding pushed past the cycle could leave the byte.
        alpha = Clamp(alpha, 0, 255);
        const double n = depthScale * (phase - kFadeZone);
        if (n + 10.0 < 1.0) continue;  // behind the viewer
        // The perspective scale is 1 at n = 0 and at most 10, because nearer discs were skipped
        // above.
        const double o = 10.0 / (n + 10.0);
        Disc d;
        d.radius = o * radiusFactor + 1.0;
        // The negated comparison also rejects NaN.
        if (!(d.radius >= 0) || d.radius > 1024.0) continue;
        d.x = cxs + hw + o * depthScale * hw * rx;
        d.y = cys + hh + o * depthScale * hw * ry;
        if (!std::isfinite(d.x) || !std::isfinite(d.y)) continue;
        if (output->clipLeft >= d.x + d.radius || output->clipRight <= d.x - d.radius ||
            output->clipTop >= d.y + d.radius || output->clipBottom <= d.y - d.radius)
          continue;
        d.depth = n;
        d.colour = (c & 0x00FFFFFFu) | (static_cast<ARGB>(alpha) << 24);
        if (pass == 0)
          DrawDisc<0>(*output, depth.data(), W, H, d);
        else
          DrawDisc<1>(*output, depth.data(), W, H, d);
      }
    }
  }
  return 1;
}

}  // namespace starburst
