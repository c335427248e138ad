/*
 * Draws the output as square cells of edge m, one of them centred on pixel (w / 2, h / 2). For
 * each pixel the offset from its cell's centre is turned, divided by the scale and added back to
 * that centre to give the input position to sample. Render settles the cases that need no
 * sampling, works out the column tables once and passes them to GriddlerRows, which fills the rows
 * and fades the edges of cut tiles.
 */
#include "griddler.h"

#include <cmath>
#include <memory>
#include <new>

#include "breakup_common.h"
#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace griddler {

using breakup::SampleCoord;

namespace {

// The row loops, with the sampler fixed at compile time.
struct GriddlerRows {
  const ImageView* input;
  const ImageView* output;
  int32_t w, h, ci, cj;
  double m, o, c, s, sX, sY, aX, aY, limX, limY;
  bool cut;
  const double* tx;
  const double* colBase;

  template <bool Bilinear>
  void Run() const {
    ForEachRow(0, h, [this](int32_t i) {
      const double v = (i - cj) + o;
      // P numbers the cell and ty is the offset from its centre. With m = 2 and cj = 4, row 5
      // gives v = 2, P = 1, ty = -1 and rowBase = 6.
      const double P = std::floor(v / m);
      const double ty = (v - P * m) - o;
      const double rowBase = cj + P * m;
      const double tys = ty * s, tyc = ty * c;
      ARGB* row = ViewRow(*output, i);
      for (int32_t j = 0; j < w; ++j) {
        const double sx = (tx[j] * c + tys) / sX;
        const double sy = (-(tx[j] * s) + tyc) / sY;
        const double ax = std::fabs(sx), ay = std::fabs(sy);
        // Render has cleared the output, so a skipped pixel stays transparent.
        if (cut && (ax > limX || ay > limY)) continue;
        ARGB p = breakup::Sample<Bilinear, true>(input, SampleCoord(rowBase + sy), SampleCoord(colBase[j] + sx));
        if (cut && (p >> 24) != 0 && (ax > o || ay > o)) {
          int32_t a = static_cast<int32_t>(p >> 24);
          // The factor falls from 1 at the half edge o to 0 at limX, a band one output pixel wide.
          if (ax > o) a = TruncToInt(a * (1 - (ax - o) * aX));
          if (ay > o) a = TruncToInt(a * (1 - (ay - o) * aY));
          if (a < 0) a = 0;
          p = (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
        }
        row[j] = p;
      }
    });
  }
};

}  // namespace

int32_t GriddlerEffect::Render() {
  if (!input || !output) return 0;
  const int32_t w = breakup::ClipWidth(*output), h = breakup::ClipHeight(*output);
  const int32_t ci = w / 2, cj = h / 2;

  // Cell edge m, never below 2 pixels (a NaN size counts as the smallest edge).
  double m = std::sqrt(static_cast<double>(w) * w + static_cast<double>(h) * h) * params.size * 0.5;
  if (!(m > 2)) m = 2;
  const double o = m / 2;
  const double theta = static_cast<double>(params.rotation) * 360.0;

  if (params.scaleX == 1.0f && params.scaleY == 1.0f && theta == 0) {
    // A smaller input leaves part of the output uncovered: clear it first.
    if (input->width < output->width || input->height < output->height) FillView(output, nullptr);
    CopyView(input, output);
    return 1;
  }
  FillView(output, nullptr);
  // A zero scale would be a divisor in the row loop, so the cleared output is the result.
  if (params.scaleX == 0.0f || params.scaleY == 0.0f) return 1;
  if (w <= 0 || h <= 0) return 1;

  const double rad = theta * breakup::kPi / 180.0;
  const double c = std::cos(rad), s = std::sin(rad);
  const double sX = params.scaleX, sY = params.scaleY;
  const double aX = std::fabs(sX), aY = std::fabs(sY);
  const double limX = o + 1 / aX, limY = o + 1 / aY;
  const bool cut = params.cutTiles != 0;

  // The column offsets and cell centres are the same for every row.
  std::unique_ptr<double[]> cols(new (std::nothrow) double[2 * static_cast<size_t>(w)]);
  if (!cols) return 0;
  double* tx = cols.get();
  double* colBase = tx + w;
  for (int32_t j = 0; j < w; ++j) {
    const double u = o + (j - ci);
    const double U = std::floor(u / m);
    tx[j] = (u - U * m) - o;
    colBase[j] = ci + U * m;
  }

  // The values follow the field order of GriddlerRows; two swapped doubles would still compile. tx
  // and colBase point into cols, which has to outlive Run.
  GriddlerRows rows{input, output, w, h, ci, cj, m, o, c, s, sX, sY, aX, aY, limX, limY, cut, tx, colBase};
  if (quality == 2)
    rows.Run<true>();
  else
    rows.Run<false>();
  return 1;
}

}  // namespace griddler
