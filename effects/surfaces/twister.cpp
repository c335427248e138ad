/*
 * Draws a picture turning over about the middle of the frame by squeezing each row or column on
 * its own. Render clears the output, settles the direction and hands over to the row or the column
 * walk. Both ask TwisterLine for the side, stretch and shade of a line, read the source at
 * positions stretched about the centre, and pass each sampled pixel through Finish. Positions that
 * fall off the squeezed line are skipped, not written, so the clearing has to come first.
 */
#include "twister.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "math_toolkit.h"
#include "parallel.h"
#include "runtime_memory.h"
#include "warp_sampler.h"

namespace twister {

namespace {

// Shading, then the soft edge of the squeezed line against [0, max].
inline ARGB Finish(ARGB p, const TwistLine& l, bool shading, bool soften, double pos, int32_t max) {
  // A fully transparent pixel keeps its word; the sign of u tells front from back.
  if (shading && Alpha(p)) p = l.u > 0 ? Lighten(p, l.shade) : Darken(p, l.shade);
  if (soften) {
    // The fade spans l.s source pixels, which is one output pixel. With max 7 and s 1.414, pos
    // 1.172 gives 1.172 / 1.414 = 0.828, and pos 6.828 gives 0.172 / 1.414 = 0.121.
    double f = 1.0;
    if (pos + l.s > max)
      f = (max - pos) / l.s;
    else if (pos < l.s)
      f = pos / l.s;
    // Only the alpha byte is scaled, with truncation; the colour bytes stay as sampled.
    if (f < 1.0) p = (p & 0x00FFFFFFu) | (static_cast<ARGB>(static_cast<int32_t>(Alpha(p) * f)) << 24);
  }
  return p;
}

// Exact comparison is enough here, because TwisterLine assigns these two values as constants
// outside the turning zone.
inline bool Copies(const TwistLine& l) { return l.u == 1.0 || l.u == -1.0; }

}  // namespace

void TwisterEffect::SetImages(const FrameInfo* info) {
  CEffect::SetImages(info);
  input2 = info->input2;
}

TwistLine TwisterLine(float amount, int32_t count, int32_t n, bool reversed, const ImageView* front,
                      const ImageView* back) {
  const int32_t ip = reversed ? count - n : n;
  // Place of the line in the half turn, which runs from 0 (front) to count (back). With count 8,
  // amount 0.25 and n 2, t = 8 + 2 - 4 = 6, so u = cos(135 degrees) = -0.707. Amount 0 puts t at
  // count or more for the whole frame, amount 1 at 0 or less.
  const double t = static_cast<double>(count) + ip - 2.0 * static_cast<double>(amount) * count;
  TwistLine l{};
  if (t <= 0)
    l.u = 1.0;
  else if (t >= count)
    l.u = -1.0;
  else
    l.u = std::cos(std::numbers::pi * t / count);
  l.src = l.u > 0 ? front : back;
  if (l.u == 0.0) {
    l.src = nullptr;  // edge-on: nothing shows
  } else if (Copies(l)) {
    l.s = 1.0;
  } else {
    l.s = std::fabs(1.0 / l.u);
    // For |u| = 0.707 this is 0.293 * 120 = 35 on the front and 0.293 * 180 = 52 on the back.
    l.shade = TruncToInt((1.0 - std::fabs(l.u)) * (l.u > 0 ? 120.0 : 180.0));
  }
  return l;
}

void TwisterRows(const TwisterParams& p, int32_t direction, int32_t quality, const ImageView* front,
                 const ImageView* back, const ImageView* out) {
  const int32_t w = out->clipRight - out->clipLeft, h = out->clipBottom - out->clipTop;
  const int32_t cx = w / 2;
  const bool shading = p.shading != 0, soften = quality == 2;
  warp::WithSampler<false>(quality, [&]<class S>() {
    ForEachRow(0, h, [&](int32_t i) {
      const TwistLine l = TwisterLine(p.amount, h, i, direction == 2, front, back);
      if (!l.src || !HasPixels(l.src)) return;
      ARGB* dst = ViewRow(*out, i);
      if (Copies(l)) {
        // A source smaller than the output fills only the pixels it has; the rest stays cleared.
        if (i < l.src->height)
          std::memcpy(dst, ViewRow(*l.src, i), static_cast<size_t>(std::min(w, l.src->width)) * 4);
        return;
      }
      const float row = static_cast<float>(i);
      for (int32_t j = 0; j < w; ++j) {
        const double x = cx + (j - cx) * l.s;
        // Drops what lies beside the squeezed line; the sampler would otherwise answer for outside
        // positions too.
        if (x > w - 1 || x < 0) continue;
        dst[j] = Finish(S::Sample(l.src, row, static_cast<float>(x)), l, shading, soften, x, w - 1);
      }
    });
  });
}

void TwisterColumnsPlain(const TwisterParams& p, int32_t direction, int32_t quality, const ImageView* front,
                         const ImageView* back, const ImageView* out) {
  const int32_t w = out->clipRight - out->clipLeft, h = out->clipBottom - out->clipTop;
  const int32_t cy = h / 2;
  const Sampler sample = SelectSamplerForQuality(quality, 0);
  const bool shading = p.shading != 0, soften = quality == 2;
  for (int32_t i = 0; i < w; ++i) {
    // Lines are computed one column at a time, so this path needs no memory of its own.
    const TwistLine l = TwisterLine(p.amount, w, i, direction == 4, front, back);
    if (!l.src || !HasPixels(l.src)) continue;
    if (Copies(l)) {
      if (i < l.src->width)
        for (int32_t j = 0; j < std::min(h, l.src->height); ++j) ViewRow(*out, j)[i] = ViewRow(*l.src, j)[i];
      continue;
    }
    for (int32_t j = 0; j < h; ++j) {
      const double y = cy + (j - cy) * l.s;
      if (y > h - 1 || y < 0) continue;
      ViewRow(*out, j)[i] = Finish(sample(l.src, static_cast<float>(y), static_cast<float>(i)), l, shading, soften, y, h - 1);
    }
  }
}

void TwisterColumns(const TwisterParams& p, int32_t direction, int32_t quality, const ImageView* front,
                    const ImageView* back, const ImageView* out) {
  const int32_t w = out->clipRight - out->clipLeft, h = out->clipBottom - out->clipTop;
  ScratchBuffer<TwistLine> lines;
  // Without the table the plain walk gives the same pixels.
  if (!lines.Reserve(static_cast<size_t>(w))) {
    TwisterColumnsPlain(p, direction, quality, front, back, out);
    return;
  }
  for (int32_t i = 0; i < w; ++i) {
    lines[i] = TwisterLine(p.amount, w, i, direction == 4, front, back);
    // An empty source becomes null here, so the pixel loop has a single test for nothing to draw.
    if (lines[i].src && !HasPixels(lines[i].src)) lines[i].src = nullptr;
  }
  const int32_t cy = h / 2;
  const bool shading = p.shading != 0, soften = quality == 2;
  warp::WithSampler<false>(quality, [&]<class S>() {
    ForEachRow(0, h, [&](int32_t j) {
      ARGB* dst = ViewRow(*out, j);
      // Row j of each source, when it has one.
      const ARGB* frontRow = HasPixels(front) && j < front->height ? ViewRow(*front, j) : nullptr;
      const ARGB* backRow = HasPixels(back) && j < back->height ? ViewRow(*back, j) : nullptr;
      for (int32_t i = 0; i < w; ++i) {
        const TwistLine& l = lines[i];
        if (!l.src) continue;
        if (Copies(l)) {
          // When the front serves as its own back, both pointers name the same row, so either
          // choice is right.
          const ARGB* srcRow = l.src == front ? frontRow : backRow;
          if (srcRow && i < l.src->width) dst[i] = srcRow[i];
          continue;
        }
        const double y = cy + (j - cy) * l.s;
        if (y > h - 1 || y < 0) continue;
        dst[i] = Finish(S::Sample(l.src, static_cast<float>(y), static_cast<float>(i)), l, shading, soften, y, h - 1);
      }
    });
  });
}

int32_t TwisterEffect::Render() {
  if (!input || !output) return 0;
  // With no second picture, the front shows on both sides.
  const ImageView* back = input2 ? input2 : input;
  FillView(output, nullptr);
  const int32_t w = output->clipRight - output->clipLeft, h = output->clipBottom - output->clipTop;
  if (!HasPixels(output) || w <= 0 || h <= 0) return 1;
  // A direction from a flow or a keyframe outside the four items runs top to bottom.
  const int32_t direction = params.direction >= 1 && params.direction <= 4 ? params.direction : 1;
  if (direction <= 2)
    TwisterRows(params, direction, quality, input, back, output);
  else
    TwisterColumns(params, direction, quality, input, back, output);
  return 1;
}

}  // namespace twister
