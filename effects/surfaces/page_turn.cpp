#include "page_turn.h"

#include <cmath>
#include <numbers>

#include "math_toolkit.h"
#include "parallel.h"
#include "warp_sampler.h"

namespace page_turn {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = kPi / 180.0;

// Everything a render derives from the block and the views before the pixel loop.
struct Geometry {
  double ex, ey;     // the edge point in pixels
  double nx, ny;     // unit normal of the fold line (column, row)
  double radius;     // curl radius in pixels, at least 4
  double piR;        // pi * radius
  double halfPiR;    // pi * radius / 2
  double highlight;  // cos^2 of the angle between fold and light
  int32_t mode;      // Render what, 1..3
  bool paper;        // back samples take the paper colour
  ARGB paperColour;  // red, green and blue of the paper
  const ImageView* back;
};

inline int32_t Byte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

Geometry Prepare(const PageTurnParams& p, int32_t w, int32_t h, const ImageView* input, const ImageView* backSide) {
  Geometry g{};
  g.ex = w * static_cast<double>(p.edgeX);
  g.ey = h * static_cast<double>(p.edgeY);
  const double r = static_cast<double>(p.foldRadius) * 100.0;
  g.radius = r > 4.0 ? r : 4.0;  // a NaN radius takes the minimum too
  g.piR = kPi * g.radius;
  g.halfPiR = kPi * g.radius / 2.0;
  const double delta = static_cast<double>(p.foldDirection) * 360.0;
  const double lambda = static_cast<double>(p.lightDirection) * 360.0;
  g.nx = std::sin(delta * kDegToRad);
  g.ny = -std::cos(delta * kDegToRad);
  const double cl = std::cos((delta - lambda) * kDegToRad);
  g.highlight = cl * cl;
  // A mode from a flow or a keyframe outside the three items draws both sides.
  g.mode = p.renderWhat >= 1 && p.renderWhat <= 3 ? p.renderWhat : 1;
  g.back = p.backSide == 3 && backSide ? backSide : input;
  g.paper = p.backSide == 1;
  // Bytes outside 0..255 (from a flow) would run into the next channel.
  g.paperColour = PackARGB(0, Byte(p.paperRed), Byte(p.paperGreen), Byte(p.paperBlue));
  return g;
}

inline ARGB WithAlpha(ARGB p, int32_t a) { return (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24); }

// The edge band of the curl fades the alpha by c + R (0 to 1 there).
inline ARGB Soften(ARGB p, double c, double radius) {
  if (c < 1.0 - radius) return WithAlpha(p, static_cast<int32_t>(Alpha(p) * (c + radius)));
  return p;
}

inline ARGB Highlight(ARGB p, double w, double m) {
  const double d = 4.0 * (m - 0.4);
  const double b = 0.7 - d * d;
  if (w > 0 && b > 0) return Lighten(p, TruncToInt(w * b * 256.0));
  return p;
}

template <int Mode, class S>
void Row(const Geometry& g, const ImageView* input, ARGB* out, int32_t width, int32_t i) {
  const double R = g.radius, nx = g.nx, ny = g.ny;
  auto back = [&g](double col, double row) {
    const ARGB s = S::Sample(g.back, static_cast<float>(row), static_cast<float>(col));
    return g.paper ? ((s & 0xFF000000u) | g.paperColour) : s;
  };
  auto front = [input](double col, double row) {
    return S::Sample(input, static_cast<float>(row), static_cast<float>(col));
  };
  const double rowPart = (i - g.ey) * ny;
  // The sheet's own pixels are read directly; outside the input there is no sheet.
  const ARGB* sheetRow = HasPixels(input) && i < input->height ? ViewRow(*input, i) : nullptr;
  const int32_t sheetWidth = sheetRow ? input->width : 0;
  for (int32_t j = 0; j < width; ++j) {
    const double c = (j - g.ex) * nx + rowPart;
    ARGB p = 0;
    if (c < -R) {
      // Beyond the curl: the sheet is gone.
    } else if (c >= 0) {
      const double k = g.piR + 2.0 * c;
      const ARGB sheet = j < sheetWidth ? sheetRow[j] : 0;
      if (Mode == 2) {
        p = sheet;
      } else {
        const ARGB flap = back(j - k * nx, i - k * ny);
        if (Mode == 1)
          p = Alpha(flap) ? AlphaOver(flap, sheet) : sheet;
        else
          p = Alpha(flap) ? flap : 0;
      }
    } else {
      const double m = std::asin(-c / R) / (kPi / 2.0);
      const double o = c + g.halfPiR * m;
      const double k = g.piR + 2.0 * c - o;
      if (Mode == 1) {
        p = front(j - o * nx, i - o * ny);
        const ARGB b = back(j - k * nx, i - k * ny);
        if (Alpha(b)) p = AlphaOver(Highlight(b, g.highlight, m), p);
        if (Alpha(p)) p = Soften(p, c, R);
      } else if (Mode == 2) {
        p = front(j - o * nx, i - o * ny);
        if (Alpha(p)) p = Soften(p, c, R);
      } else {
        const ARGB b = back(j - k * nx, i - k * ny);
        if (Alpha(b)) p = Soften(Highlight(b, g.highlight, m), c, R);
      }
    }
    out[j] = p;
  }
}

template <int Mode, class S>
void Rows(const Geometry& g, const ImageView* input, const ImageView* output, int32_t w, int32_t h) {
  ForEachRow(0, h, [&](int32_t i) { Row<Mode, S>(g, input, ViewRow(*output, i), w, i); });
}

}  // namespace

void PageTurnEffect::SetImages(const FrameInfo* info) {
  CEffect::SetImages(info);
  input2 = info->input2;
}

int32_t PageTurnEffect::Render() {
  if (!input || !output) return 0;
  // Every pixel of the clip rectangle is written below, so the clear is folded into the loop.
  const int32_t w = output->clipRight - output->clipLeft, h = output->clipBottom - output->clipTop;
  if (!HasPixels(output) || w <= 0 || h <= 0) return 1;
  const Geometry g = Prepare(params, w, h, input, input2);
  warp::WithSampler<false>(quality, [&]<class S>() {
    if (g.mode == 2)
      Rows<2, S>(g, input, output, w, h);
    else if (g.mode == 3)
      Rows<3, S>(g, input, output, w, h);
    else
      Rows<1, S>(g, input, output, w, h);
  });
  return 1;
}

}  // namespace page_turn
