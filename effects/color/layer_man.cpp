#include "layer_man.h"

#include <algorithm>
#include <array>
#include <utility>

#include "math_toolkit.h"
#include "pixel_toolkit.h"

void ChopEffect::SetImages(const FrameInfo* src) {
  info = *src;
  input = src->input;
  output = src->output;
}

namespace {

// One channel: f the foreground value, b the background value, both 0..255.
template <int T>
inline int32_t Channel(int32_t f, int32_t b) {
  if constexpr (T == 1) return f;
  if constexpr (T == 2) return f < 128 ? (f * b) >> 7 : (((256 - f) * b) >> 7) + 2 * f - 256;
  if constexpr (T == 3) return b < 128 ? (b * f) >> 7 : (((255 - b) * f) >> 7) + 2 * b - 256;
  if constexpr (T == 4) return f > b ? f : b;
  if constexpr (T == 5) return f < b ? f : b;
  if constexpr (T == 6) return f + b > 255 ? 255 : f + b;
  if constexpr (T == 7) return b < f ? f - b : 0;
  if constexpr (T == 8) return (f * b) >> 8;
  if constexpr (T == 9) return b + (((256 - b) * f) >> 8);
  if constexpr (T == 10) return f > b ? f - b : b - f;
  if constexpr (T == 11) return (f + b) & 255;
  if constexpr (T == 12) return (f - b) & 255;
  if constexpr (T == 13) return f | b;
  if constexpr (T == 14) return f ^ b;
  if constexpr (T == 15) return f & b;
  if constexpr (T == 16) {
    const int32_t d = 255 - f - b;
    return d < 0 ? -d : d;
  }
  if constexpr (T == 17) return 255 - (f > b ? f - b : b - f);
  return f;
}

inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

template <int T>
inline ARGB Operation(ARGB f, ARGB b) {
  const int32_t fr = static_cast<int32_t>((f >> 16) & 0xFF), fg = static_cast<int32_t>((f >> 8) & 0xFF),
                fb = static_cast<int32_t>(f & 0xFF);
  const int32_t br = static_cast<int32_t>((b >> 16) & 0xFF), bg = static_cast<int32_t>((b >> 8) & 0xFF),
                bb = static_cast<int32_t>(b & 0xFF);
  int32_t r, g, bl;
  if constexpr (T == 18) {
    const int32_t d = ((br - fr) + 2 * (bg - fg) + (bb - fb)) >> 2;
    r = Clamp255(fr + d);
    g = Clamp255(fg + d);
    bl = Clamp255(fb + d);
  } else {
    r = Channel<T>(fr, br) & 255;
    g = Channel<T>(fg, bg) & 255;
    bl = Channel<T>(fb, bb) & 255;
  }
  return (f & 0xFF000000u) | (static_cast<ARGB>(r) << 16) | (static_cast<ARGB>(g) << 8) | static_cast<ARGB>(bl);
}

// AlphaOver of p (alpha scaled) over q (alpha scaled), without branches so that the row
// loops vectorise. AlphaOver's opaque-destination case is the general formula at da 255
// (D is 255 there, so w = 257 * sa / 256 = sa), and floor(65536 / D) is exact as a float
// quotient for every D from 1 to 256 (the rounding error stays below 1/D).
inline ARGB Composite(ARGB p, ARGB q, int32_t fgScale, int32_t bgScale) {
  const int32_t sa = ((fgScale * static_cast<int32_t>(p >> 24)) >> 8) & 255;
  const int32_t da = ((bgScale * static_cast<int32_t>(q >> 24)) >> 8) & 255;
  const int32_t d = sa + (((256 - sa) * da) >> 8);
  const int32_t alpha = 255 - (((255 - sa) * (255 - da)) >> 8);
  const int32_t recip = static_cast<int32_t>(65536.0f / static_cast<float>(d == 0 ? 1 : d));
  const int32_t w = (recip * sa) >> 8;
  ARGB out = static_cast<ARGB>(alpha) << 24;
  for (int s = 0; s < 24; s += 8) {
    const int32_t cs = static_cast<int32_t>((p >> s) & 0xFF), cd = static_cast<int32_t>((q >> s) & 0xFF);
    out |= static_cast<ARGB>(cd + (((cs - cd) * w) >> 8)) << s;
  }
  return d == 0 ? 0u : out;
}

template <int T>
void Row(const ARGB* fg, const ARGB* bg, ARGB* out, int32_t n, int32_t fgScale, int32_t bgScale) {
  for (int32_t x = 0; x < n; ++x) {
    const ARGB q = bg[x];
    out[x] = Composite(Operation<T>(fg[x], q), q, fgScale, bgScale);
  }
}

template <int... T>
constexpr auto MakeRows(std::integer_sequence<int, T...>) {
  return std::array<ChopRowFn, sizeof...(T)>{Row<T + 1>...};
}
constexpr auto kRows = MakeRows(std::make_integer_sequence<int, kChopTypeCount>());

template <int... T>
constexpr auto MakeOps(std::integer_sequence<int, T...>) {
  return std::array<ARGB (*)(ARGB, ARGB), sizeof...(T)>{Operation<T + 1>...};
}
constexpr auto kOps = MakeOps(std::make_integer_sequence<int, kChopTypeCount>());

}  // namespace

ARGB ChopOperation(int32_t type, ARGB f, ARGB b) {
  return type >= 1 && type <= kChopTypeCount ? kOps[static_cast<size_t>(type - 1)](f, b) : f;
}

int32_t ChopScale(float opacity) { return TruncToInt(static_cast<double>(opacity) * 256.0) & 0xFFFF; }

ARGB ChopComposite(ARGB p, ARGB q, int32_t fgScale, int32_t bgScale) {
  return Composite(p, q, fgScale & 0xFFFF, bgScale & 0xFFFF);
}

ChopRowFn SelectChopRow(int32_t type) {
  return type >= 1 && type <= kChopTypeCount ? kRows[static_cast<size_t>(type - 1)] : nullptr;
}

int32_t ChopEffect::Render() {
  const ImageView* fg = info.input2;
  if (!output || !input || !fg) return 0;
  const ChopRowFn row = SelectChopRow(params.type);
  if (!row) return 0;
  const int32_t fgScale = ChopScale(params.foregroundOpacity), bgScale = ChopScale(params.backgroundOpacity);
  const int32_t h = output->clipBottom - output->clipTop, w = output->clipRight - output->clipLeft;
  // Only the picture the background covers is blended; any output beyond it keeps the copy.
  const int32_t hb = std::min(h, input->height), wb = std::min(w, input->width);
  if (fg->height >= output->height && fg->width >= output->width && hb == h && wb == w) {
    // The copy, the operation and the composite in one pass over each row.
    for (int32_t y = 0; y < h; ++y) row(ViewRow(*fg, y), ViewRow(*input, y), ViewRow(*output, y), w, fgScale, bgScale);
    return 1;
  }
  // A smaller foreground: the output is cleared first, so the background shows where the
  // foreground does not reach.
  if (fg->height < output->height || fg->width < output->width) FillView(output, nullptr);
  CopyView(fg, output);
  for (int32_t y = 0; y < hb; ++y) {
    ARGB* o = ViewRow(*output, y);
    row(o, ViewRow(*input, y), o, wb, fgScale, bgScale);
  }
  return 1;
}
