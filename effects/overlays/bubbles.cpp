/*
 * Draws a field of bubbles over a copy of the input or an empty picture, each bubble showing the
 * input bent through it. SetParams stores the controls and fills a random table if none is held.
 * Render derives the frame's values, places each bubble from five neighbouring table entries,
 * drops those off the picture and passes the rest in order to row bands for drawing. Positions
 * follow from the controls, size, frame number and table, so nothing carries over from the
 * previous frame. EndRender frees the table, and Render returns 0 until SetParams has filled it
 * again.
 */
#include "bubbles.h"

#include <algorithm>
#include <cmath>

#include "math_toolkit.h"
#include "overlay_field.h"
#include "parallel.h"
#include "runtime_memory.h"

namespace bubbles {

namespace {

using overlay::BoundTrunc;

inline ARGB WithAlpha(ARGB k, int32_t a) {
  // Shade intensities beyond -1 .. 1 can give a negative alpha; unclamped, -1 would shift to 0xFF
  // and make the pixel opaque.
  a = a < 0 ? 0 : (a > 255 ? 255 : a);
  return (k & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
}

// u folded into 0 .. L: n = floor(u / L), g = u - n L, and L - g when n is not 0.
inline float Fold(float u, float len) {
  // A picture one pixel wide or high has fold length 0, which must not reach the division.
  if (len == 0) return 0;
  const double n = std::floor(static_cast<double>(u) / len);
  float g = static_cast<float>(static_cast<double>(u) - n * len);
  // With L = 9, u = 12 gives n = 1, g = 3 and returns 6; u = -2 gives n = -1, g = 7 and returns 2.
  if (n != 0) g = static_cast<float>(static_cast<double>(len) - g);
  return g;
}

enum class Shading { None, Shade, Fade };

// The rows a bubble of radius r about sy covers: r0 .. r1 - 1.
inline void BubbleRows(const BubbleLook& look, float sy, float r, int32_t* r0, int32_t* r1) {
  // The same floor of 2 as in BubblePixels, since Render hands these rows to the bands: sy = 10
  // with r = 1 covers rows 7 .. 12 in a tall enough picture.
  r = r > 2.0f ? r : 2.0f;
  *r0 = BoundTrunc(static_cast<double>(sy) - (static_cast<double>(r) + 1), look.height);
  *r1 = BoundTrunc(static_cast<double>(sy) + r + 1, look.height);
}

template <bool World, Shading S>
void BubblePixels(const ImageView* in, const ImageView* out, const BubbleLook& look, float sx, float sy, float r,
                  int32_t top, int32_t bottom) {
  int32_t r0, r1;
  BubbleRows(look, sy, r, &r0, &r1);
  r = r > 2.0f ? r : 2.0f;
  const float r2 = static_cast<float>(static_cast<double>(r) * r);
  // The soft rim is 1.4 pixels wide. The floor of 2 on r keeps rm positive; at r = 0.7 both
  // squares would be equal and rim would divide by zero.
  const double rm = static_cast<double>(r) - static_cast<double>(1.4f);
  const float inner = static_cast<float>(rm * rm);
  const float rim = static_cast<float>(1.0 / (static_cast<double>(r2) - inner));
  const float lx = static_cast<float>(look.width - 1), ly = static_cast<float>(look.height - 1);
  const double s = look.shadeIntensity;
  const int32_t c0 = BoundTrunc(static_cast<double>(sx) - (static_cast<double>(r) + 1), look.width);
  const int32_t c1 = BoundTrunc(static_cast<double>(sx) + r + 1, look.width);
  for (int32_t j = std::max(r0, top), end = std::min(r1, bottom); j < end; ++j) {
    ARGB* row = ViewRow(*out, j);
    const float dy = static_cast<float>(static_cast<double>(sy) - j);
    const double dy2 = static_cast<double>(dy) * dy;
    for (int32_t i = c0; i < c1; ++i) {
      const float dx = static_cast<float>(static_cast<double>(sx) - i);
      const float d2 = static_cast<float>(static_cast<double>(dx) * dx + dy2);
      if (!(d2 < r2)) continue;
      const float q = static_cast<float>(static_cast<double>(d2) / r2);
      float c;
      if constexpr (World) {
        // A smoothstep makes c 1 at the centre, 1.5 at q = 0.25, 2 at q = 0.5 and back towards 1
        // at the edge.
        const float e = static_cast<float>(std::fabs(2.0 * q - 1.0));
        float sm;
        if (e <= 0)
          sm = 0;
        else if (e >= 1)
          sm = 1;
        else
          sm = static_cast<float>(static_cast<double>(e) * e * (3.0 - 2.0 * e));
        c = static_cast<float>(2.0 - sm);
      } else {
        c = q;
      }
      // dx points from the pixel to the centre, so the sample lies on the opposite side: sx = 100,
      // i = 90, q = 0.5 reads x = 120 for World and 105 otherwise.
      const float ux = static_cast<float>(static_cast<double>(sx) + static_cast<double>(c) * dx);
      const float uy = static_cast<float>(static_cast<double>(sy) + static_cast<double>(c) * dy);
      ARGB k = look.sampler(in, Fold(uy, ly), Fold(ux, lx));
      if constexpr (S == Shading::Shade) {
        if (q != 0) k = Shade(k, TruncToInt(s * q * 255.0));
      } else if constexpr (S == Shading::Fade) {
        // Positive s empties the centre, otherwise the edge thins: alpha 200 at q = 0.5 becomes 50
        // for s = 0.5 and 150 for s = -0.5.
        const double a = Alpha(k);
        k = WithAlpha(k, s > 0 ? TruncToInt(a * q * (1.0 - s)) : TruncToInt(a * (1.0 + q * s)));
      }
      // Scales the alpha left by the shading, from whole at the inner circle down to 0 at r.
      if (d2 >= inner)
        k = WithAlpha(k, TruncToInt((static_cast<double>(r2) - d2) * Alpha(k) * static_cast<double>(rim)));
      // Later bubbles cover earlier ones, so the drawing order shows in the picture.
      row[i] = AlphaOver(k, row[i]);
    }
  }
}

template <bool World>
void BubbleByShading(const ImageView* in, const ImageView* out, const BubbleLook& look, float sx, float sy,
                     float r, int32_t top, int32_t bottom) {
  switch (look.shading) {
    case 2: BubblePixels<World, Shading::Shade>(in, out, look, sx, sy, r, top, bottom); break;
    case 3: BubblePixels<World, Shading::Fade>(in, out, look, sx, sy, r, top, bottom); break;
    default: BubblePixels<World, Shading::None>(in, out, look, sx, sy, r, top, bottom); break;
  }
}

}  // namespace

void DrawBubble(const ImageView* in, const ImageView* out, const BubbleLook& look, float sx, float sy, float r,
                int32_t top, int32_t bottom) {
  // Reflection and shading are settled once per bubble, so the pixel loops carry no test for
  // either.
  if (look.reflectionType == 2)
    BubbleByShading<true>(in, out, look, sx, sy, r, top, bottom);
  else
    BubbleByShading<false>(in, out, look, sx, sy, r, top, bottom);
}

BubblesFrame BubblesFrameValues(const BubblesParams& p, int32_t width, int32_t height, int32_t frame) {
  BubblesFrame f;
  f.width = width;
  f.height = height;
  // 64 bits, because a side of 50000 squared already overflows 32.
  const int64_t diag2 = int64_t{width} * width + int64_t{height} * height;
  const double d = static_cast<float>(FastSqrt(static_cast<float>(diag2)));
  // Bubble i reads table entries i .. i + 4, so the cap of 1499 bubbles ends at entry 1502, the
  // table's last.
  const int32_t count = TruncToInt(static_cast<double>(p.amount) * 1000.0);
  f.count = count >= 1500 ? 1499 : count;
  // A diagonal of 1000 at frame 24 and speed 0.5 gives a rise of about 100. The wobble phase is
  // taken from it, so speed 0 stops both.
  f.rise = static_cast<float>(d * frame * p.speed * static_cast<double>(0.008333334f));
  f.phaseBase = static_cast<float>(static_cast<double>(p.frequency) * 0.1 * f.rise);
  f.wobble = static_cast<float>(d * p.amplitude * 0.1);
  f.radiusScale = static_cast<float>(d * p.size * static_cast<double>(0.06666667f));
  return f;
}

bool PlaceBubble(const BubblesFrame& f, const float* t, BubblePlace* out) {
  const double w = f.width, h = f.height;
  const float depth = static_cast<float>(4.0 * w + w * t[0]);
  // Keeps the division by depth below away from zero and negative values.
  if (depth < 10) return false;
  // The factor 16384 undoes the table's scaling, so each phase offset is the raw draw.
  double x = 2.0 * w + f.wobble * FastSin(static_cast<double>(f.phaseBase) + 16384.0 * t[4]);
  x = x + w * t[3];
  x = x + static_cast<double>(f.rise) * t[1] * 0.05479452;
  const float wx = overlay::WrapCoordinate(static_cast<float>(x), static_cast<float>(4.0 * w));
  const float wy = overlay::WrapCoordinate(static_cast<float>(h * t[2] - f.rise + 2.0 * h), static_cast<float>(4.0 * h));
  const float p = static_cast<float>(2.0 * w / depth);
  // The middle of the field, (2 w, 2 h), lands on the screen centre. With t[0] = 0 the depth is 4
  // w and p = 0.5, halving offsets and radius.
  out->sx = static_cast<float>((static_cast<double>(wx) - 2.0 * w) * p + f.width / 2);
  out->sy = static_cast<float>((static_cast<double>(wy) - 2.0 * h) * p + f.height / 2);
  out->r = static_cast<float>(static_cast<double>(f.radiusScale) * p);
  return std::isfinite(out->sx) && std::isfinite(out->sy) && std::isfinite(out->r);
}

void FillBubblesTable(float* table, int32_t n) {
  // Seeding first makes every refill identical, so bubbles keep their places after EndRender.
  FrameRandomSeed(14612);
  for (int32_t k = 0; k < n; ++k) table[k] = static_cast<float>(FrameRandomSigned()) * (1.0f / 16384.0f);
}

void BubblesEffect::SetParams(const void* block) {
  params = *static_cast<const BubblesParams*>(block);
  // The parameters are renewed on each call, but a held table stays.
  if (table.data()) return;
  if (table.Reserve(kTableSize)) FillBubblesTable(table.data(), kTableSize);
}

int32_t BubblesEffect::EndRender() {
  table.Release();
  return CEffect::EndRender();
}

int32_t BubblesEffect::Render() {
  if (!input || !output || !table.data()) return 0;
  const int32_t w = output->clipRight - output->clipLeft, h = output->clipBottom - output->clipTop;
  const BubblesFrame f = BubblesFrameValues(params, w, h, info.frame);
  const BubbleLook look{w, h, params.shadeIntensity, params.shading, params.reflectionType,
                        SelectSampler(quality != 2, 0)};
  if (params.composite)
    overlay::CopySource(input, output);
  else
    FillView(output, nullptr);
  // The background is already written, so a zero or negative amount still succeeds.
  if (f.count <= 0) return 1;
  const double x0 = output->clipLeft, y0 = output->clipTop, x1 = output->clipRight, y1 = output->clipBottom;
  // The bubbles come in order here; bands of rows draw them at once.
  auto draw = [&](const BubblePlace& b, int32_t top, int32_t bottom) {
    DrawBubble(input, output, look, b.sx, b.sy, b.r, top, bottom);
  };
  OrderedBands<BubblePlace, decltype(draw)> bands(look.height, draw);
  for (int32_t i = 0; i < f.count; ++i) {
    // Stopped: the host is handed a cleared picture. A size past its range makes every
    // bubble a pass over the whole picture, 1499 of them a frame of many seconds.
    if (overlay::StopAsked(*this)) {
      bands.Flush();
      return 0;
    }
    BubblePlace b;
    // Neighbours share values: this bubble's t[1] is the next one's t[0].
    if (!PlaceBubble(f, table.data() + i, &b)) continue;
    const double sx = b.sx, sy = b.sy, r = b.r;
    if (x0 < sx + r && x1 > sx - r && y0 < sy + r && y1 > sy - r) {
      int32_t r0, r1;
      BubbleRows(look, b.sy, b.r, &r0, &r1);
      bands.Add(b, r0, r1);
    }
  }
  bands.Flush();
  return 1;
}

}  // namespace bubbles
