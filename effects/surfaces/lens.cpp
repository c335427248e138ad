/*
 * Draws a round lens in two steps. LensPrepare clears the output and turns the parameters into
 * pixel units and squared radii; LensDraw then runs LensRow on each row, reading the input at a
 * displaced position for every pixel inside the disc. Rows share only the read-only setup, and
 * skipped pixels keep the cleared value.
 */
#include "lens.h"

#include <algorithm>

#include "math_toolkit.h"
#include "parallel.h"
#include "warp_sampler.h"

namespace lens {

bool LensPrepare(const LensParams& p, const ImageView* output, LensSetup* s) {
  s->width = std::min(output->clipRight - output->clipLeft, output->width);
  s->height = std::min(output->clipBottom - output->clipTop, output->height);
  const double width = s->width, height = s->height;
  s->cx = p.centreX * width;
  s->cy = p.centreY * height;
  FillView(output, nullptr);
  // Negated so that a NaN size also stops here, after the clear.
  if (!(p.size > 0)) return false;
  const double r = p.size * FastSqrt(static_cast<float>(width * width + height * height));
  s->r2 = r * r;
  // Below r = 0.705 this exceeds r2, so no pixel counts as rim.
  s->ri2 = (r - 1.41) * (r - 1.41);
  s->k = p.convergence / s->r2;
  // Infinite only when the ring is empty (r2 == ri2), so no pixel ever uses it then.
  s->e = 1 / (s->r2 - s->ri2);
  return true;
}

namespace {

template <class S>
void LensRow(const LensSetup& s, const ImageView* input, int32_t i, ARGB* row) {
  const double dy = i - s.cy;
  for (int32_t j = 0; j < s.width; ++j) {
    const double dx = j - s.cx;
    const double d2 = dx * dx + dy * dy;
    if (!(d2 < s.r2)) continue;
    // At convergence 1, f nears 1 at the rim, so the sample there comes from near the centre.
    const double f = s.k * d2;
    ARGB p = S::Sample(input, static_cast<float>(i - dy * f), static_cast<float>(j - dx * f));
    if (d2 > s.ri2) {
      // At most a rounding step above 255 * 1, which truncation takes back into the byte.
      const int32_t a = std::clamp(TruncToInt((s.r2 - d2) * s.e * Alpha(p)), 0, 255);
      p = (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
    }
    row[j] = p;
  }
}

}  // namespace

void LensDraw(const LensSetup& s, int32_t quality, const ImageView* input, const ImageView* output) {
  warp::WithSampler<false>(quality, [&]<class S>() {
    ForEachRow(0, s.height, [&](int32_t i) { LensRow<S>(s, input, i, ViewRow(*output, i)); });
  });
}

int32_t LensEffect::Render() {
  if (!HasPixels(input) || !HasPixels(output)) return 0;
  LensSetup s;
  if (LensPrepare(params, output, &s)) LensDraw(s, quality, input, output);
  return 1;
}

}  // namespace lens
