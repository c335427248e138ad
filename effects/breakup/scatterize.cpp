#include "scatterize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "breakup_common.h"
#include "lanes.h"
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

// A trail as the scatter loop leaves it for drawing: an anti-aliased line worked out in lanes
// (lined), or else the ends of a trail of its kind, kept in the line's first four fields.
struct Trail {
  TrailAALine line;
  ARGB colour;
  TrailKind kind;
  bool lined;
  void SetEnds(float ax, float ay, float bx, float by) {
    line.a = ax;
    line.b = ay;
    line.len = bx;
    line.base = by;
  }
};

// The output rows a trail can touch, apart from the trail: the bands read every trail's
// reach, and only the trails they draw.
struct Reach {
  int32_t top, bottom;
};

inline __attribute__((always_inline)) void DrawTrail(const Trail& t, const ImageView* out, int32_t top,
                                                     int32_t bottom) {
  if (t.lined)
    DrawTrailAALineRows(t.line, t.kind == TrailKind::AAUnder, t.colour, out, top, bottom);
  else
    DrawTrailRows(t.kind, static_cast<float>(t.line.a), static_cast<float>(t.line.b), static_cast<float>(t.line.len),
                  static_cast<float>(t.line.base), t.colour, out, top, bottom);
}

// How many trails ahead a band's drawing fetches.
inline constexpr int32_t kAhead = 8;

// The trails one input row leaves, and the output rows they reach.
struct RowTrails {
  Trail* at;
  Reach* reach;
  int32_t count, top, bottom;
  __attribute__((always_inline)) void Add(const Trail& t, Reach r) {
    reach[count] = r;
    at[count++] = t;
    top = std::min(top, r.top);
    bottom = std::max(bottom, r.bottom);
  }
};

// Rows that take in every row a trail between rows ay and by can touch: the trails start and
// end on the rows their ends truncate or round to, within (v - 0.5, v + 1.5) of v, and the
// anti-aliased ones draw a neighbour row beside those.
inline constexpr double kReachAbove = 1.5, kReachBelow = 2.5;
inline __attribute__((always_inline)) void TrailRows(float ay, float by, int32_t* top, int32_t* bottom) {
  // A NaN end draws nothing: no rows.
  if (std::isnan(ay) || std::isnan(by)) {
    *top = *bottom = 0;
    return;
  }
  const double lo = std::floor((ay < by ? ay : by) - kReachAbove), hi = std::ceil((ay < by ? by : ay) + kReachBelow);
  *top = static_cast<int32_t>(std::clamp(lo, -2e9, 2e9));
  *bottom = static_cast<int32_t>(std::clamp(hi, -2e9, 2e9));
}

// The trail of input pixel (i, j), drawing its three random numbers when it is not
// transparent; false when it draws nothing.
template <bool AntiAliased>
bool PixelTrail(const Frame& f, const ARGB* in, int32_t i, int32_t j, Trail* t, Reach* r) {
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

  const float ay = SampleCoord(sy), by = SampleCoord(fy);
  t->SetEnds(SampleCoord(sx), ay, SampleCoord(fx), by);
  t->colour = colour;
  t->lined = false;
  if constexpr (AntiAliased)
    t->kind = e >= 0 ? TrailKind::AAUnder : TrailKind::AAOver;
  else
    t->kind = e >= 0 ? TrailKind::PointUnder : TrailKind::PointOver;
  TrailRows(ay, by, &r->top, &r->bottom);
  return true;
}

#if defined(__x86_64__) || defined(__i386__)
// Vector lanes are passed only between inlined functions, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define VORN_SCATTER_LANES 1
#define VORN_SCATTER_INLINE inline __attribute__((always_inline))
#define VORN_SCATTER_AVX2 __attribute__((target("avx2")))

using D2 = double __attribute__((vector_size(16)));
using D4 = double __attribute__((vector_size(32)));
using I2 = int32_t __attribute__((vector_size(8)));
using I4 = int32_t __attribute__((vector_size(16)));

VORN_SCATTER_INLINE D2 Sqrt(D2 v) { return reinterpret_cast<D2>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v))); }
// In halves: a target("avx2") form would not inline into the lane template.
VORN_SCATTER_INLINE D4 Sqrt(D4 v) {
  const D2 lo = Sqrt(D2(__builtin_shufflevector(v, v, 0, 1))), hi = Sqrt(D2(__builtin_shufflevector(v, v, 2, 3)));
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
}
using F2 = float __attribute__((vector_size(8)));
using F4 = float __attribute__((vector_size(16)));
template <class D>
struct LaneInts;
template <>
struct LaneInts<D2> {
  using type = I2;
  using floats = F2;
};
template <>
struct LaneInts<D4> {
  using type = I4;
  using floats = F4;
};

// SampleCoord lane by lane: the bounds are exact floats, so clamping before the rounding
// gives what clamping after it does.
template <class F, class D>
VORN_SCATTER_INLINE F Coord(D v) {
  v = v < -1e30 ? D{} - 1e30 : v;
  v = v > 1e30 ? D{} + 1e30 : v;
  return __builtin_convertvector(v, F);
}

// floor and ceil of lanes inside the 32-bit range, from truncation.
template <class I, class D>
VORN_SCATTER_INLINE I FloorLanes(D v) {
  const I t = __builtin_convertvector(v, I);
  return t + __builtin_convertvector(__builtin_convertvector(t, D) > v, I);
}
template <class I, class D>
VORN_SCATTER_INLINE I CeilLanes(D v) {
  const I t = __builtin_convertvector(v, I);
  return t - __builtin_convertvector(__builtin_convertvector(t, D) < v, I);
}

// TruncToInt of lanes.
template <class I, class D>
VORN_SCATTER_INLINE I TruncLanes(D v) {
  v = v != v ? D{} : v <= -2147483648.0 ? D{} - 2147483648.0 : v >= 2147483647.0 ? D{} + 2147483647.0 : v;
  return __builtin_convertvector(v, I);
}

// TrailRows lane by lane.
template <class D, class F, class I>
VORN_SCATTER_INLINE void LaneTrailRows(F ayf, F byf, I* top, I* bottom) {
  const D ay = __builtin_convertvector(ayf, D), by = __builtin_convertvector(byf, D);
  const auto nan = (ay != ay) | (by != by);
  const auto less = ay < by;
  D lo = (less ? ay : by) - kReachAbove, hi = (less ? by : ay) + kReachBelow;
  const D far = D{} + 2e9;
  lo = nan ? D{} : lo < -far ? -far : lo > far ? far : lo;
  hi = nan ? D{} : hi < -far ? -far : hi > far ? far : hi;
  *top = FloorLanes<I>(lo);
  *bottom = CeilLanes<I>(hi);
}

// The trails of the visible pixels of row i, several pixels at a time: the same double
// operations, in the same order, as PixelTrail lane by lane; the numbers were drawn in
// column order beforehand (three a pixel in r), and the trails are stored one lane at a time.
template <class D, bool AntiAliased>
VORN_SCATTER_INLINE void LaneTrails(const Frame& f, const ARGB* in, int32_t i, const int32_t* cols, const int32_t* r,
                                    int32_t m, RowTrails& out) {
  constexpr int N = sizeof(D) / sizeof(double);
  using I = typename LaneInts<D>::type;
  using F = typename LaneInts<D>::floats;
  const double W = f.w, dy = i - f.hh, d1 = f.d1, d2 = f.d2;
  const double ox = f.ox, oy = f.oy, hw = f.hw, hh = f.hh;
  const double sx0 = static_cast<double>(f.hw) + f.ox, sy0 = static_cast<double>(f.hh) + f.oy;
  for (int32_t k = 0; k < m; k += N) {
    I ix, iy, iz, dxi;
    D c, s, c2, s2;
    for (int l = 0; l < N; ++l) {
      // Past the last pixel the lanes repeat it; their results are dropped.
      const int32_t q = k + l < m ? k + l : m - 1, j = cols[q], n = f.entry[j];
      ix[l] = r[3 * q];
      iy[l] = r[3 * q + 1];
      iz[l] = r[3 * q + 2];
      dxi[l] = j - f.hw;
      c[l] = f.cur->c[n];
      s[l] = f.cur->s[n];
      c2[l] = f.sh->c[n];
      s2[l] = f.sh->s[n];
    }
    D x = __builtin_convertvector(ix, D), y = __builtin_convertvector(iy, D), z = __builtin_convertvector(iz, D);
    const D dx = __builtin_convertvector(dxi, D);
    const D len = Sqrt(x * x + y * y + z * z);
    const auto some = len > 0;
    x = some ? x / len : x;
    y = some ? y / len : y;
    z = some ? z / len : z;
    const D x1 = dx + x * d1, y1 = dy + y * d1, z1 = z * d1;
    const D depth = s * y1 - c * z1 + W;
    const D fx = W / depth * x1 + ox + hw;
    const D fy = (c * y1 + s * z1) * W / depth + oy + hh;
    const D x2 = dx + x * d2, y2 = dy + y * d2, z2 = z * d2;
    const D e = s2 * y2 - c2 * z2;
    const D We = W + e;
    const D kk = W / We;
    const D sx = sx0 + kk * x2;
    const D sy = sy0 + (c2 * y2 + s2 * z2) * kk;
    const auto drop = (depth < 1) | (We < 1);
    const F ax = Coord<F>(sx), ay = Coord<F>(sy), bx = Coord<F>(fx), by = Coord<F>(fy);
    I top, bottom;
    LaneTrailRows<D>(ay, by, &top, &bottom);
    const auto under = e >= 0;
    if constexpr (AntiAliased) {
      // MakeTrailAALine lane by lane, for the lines DrawTrailAALineRows takes.
      const D px = __builtin_convertvector(ax, D), py = __builtin_convertvector(ay, D);
      const D qx = __builtin_convertvector(bx, D), qy = __builtin_convertvector(by, D);
      const D la = px - qx, ddy = py - qy;
      const D len = Sqrt(la * la + ddy * ddy);
      const D lb = qy - py;
      const D base = (la * py + lb * px) / len;
      const I x0 = TruncLanes<I>(px + 0.5), y0 = TruncLanes<I>(py + 0.5);
      const I x1 = TruncLanes<I>(qx + 0.5), y1 = TruncLanes<I>(qy + 0.5);
      const auto lined = (px - px == 0) & (py - py == 0) & (qx - qx == 0) & (qy - qy == 0) & (len >= 0.1);
      for (int l = 0; l < N && k + l < m; ++l) {
        if (drop[l]) continue;
        Trail t;
        t.lined = lined[l];
        if (t.lined)
          t.line = {la[l], lb[l], len[l], base[l], x0[l], y0[l], x1[l], y1[l]};
        else
          t.SetEnds(ax[l], ay[l], bx[l], by[l]);
        t.colour = in[cols[k + l]];
        t.kind = under[l] ? TrailKind::AAUnder : TrailKind::AAOver;
        out.Add(t, {top[l], bottom[l]});
      }
    } else {
      for (int l = 0; l < N && k + l < m; ++l) {
        if (drop[l]) continue;
        Trail t;
        t.lined = false;
        t.SetEnds(ax[l], ay[l], bx[l], by[l]);
        t.colour = in[cols[k + l]];
        t.kind = under[l] ? TrailKind::PointUnder : TrailKind::PointOver;
        out.Add(t, {top[l], bottom[l]});
      }
    }
  }
}

template <bool AntiAliased>
void LaneTrails2(const Frame& f, const ARGB* in, int32_t i, const int32_t* cols, const int32_t* r, int32_t m,
                 RowTrails& out) {
  LaneTrails<D2, AntiAliased>(f, in, i, cols, r, m, out);
}

template <bool AntiAliased>
VORN_SCATTER_AVX2 void LaneTrails4(const Frame& f, const ARGB* in, int32_t i, const int32_t* cols, const int32_t* r,
                                   int32_t m, RowTrails& out) {
  LaneTrails<D4, AntiAliased>(f, in, i, cols, r, m, out);
}
#endif

// Row i's trails into r by lanes, with scratch room for 4 * cols numbers; false (nothing
// drawn) when the lanes are plain or there is no scratch.
template <bool AntiAliased>
bool RowByLanes(const Frame& f, LaneWidth lanes, int32_t i, int32_t cols, int32_t* scratch, RowTrails& r) {
#ifdef VORN_SCATTER_LANES
  if (lanes == LaneWidth::kScalar || !scratch) return false;
  const ARGB* in = ViewRow(*f.input, i);
  int32_t* at = scratch;
  int32_t m = 0;
  for (int32_t j = 0; j < cols; ++j)
    if ((in[j] >> 24) != 0) at[m++] = j;
  int32_t* numbers = at + cols;
  FrameRandomSignedRun(numbers, 3 * static_cast<size_t>(m));
  if (lanes >= LaneWidth::kAvx2)
    LaneTrails4<AntiAliased>(f, in, i, at, numbers, m, r);
  else
    LaneTrails2<AntiAliased>(f, in, i, at, numbers, m, r);
  return true;
#else
  (void)f, (void)lanes, (void)i, (void)cols, (void)scratch, (void)r;
  return false;
#endif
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
  // A buffer a row: blocks of a row's size come back from the heap frame after frame, where
  // one block of the whole chunk would be mapped afresh, page by page, every time.
  std::unique_ptr<std::unique_ptr<Trail[]>[]> found;
  std::unique_ptr<std::unique_ptr<Reach[]>[]> reaches;
  std::unique_ptr<RowTrails[]> row;
  if (FrameThreads() > 1 && rows > 1) {
    found.reset(new (std::nothrow) std::unique_ptr<Trail[]>[static_cast<size_t>(chunk)]);
    reaches.reset(new (std::nothrow) std::unique_ptr<Reach[]>[static_cast<size_t>(chunk)]);
    row.reset(new (std::nothrow) RowTrails[static_cast<size_t>(chunk)]);
    for (int32_t i = 0; found && reaches && i < chunk; ++i) {
      found[static_cast<size_t>(i)].reset(new (std::nothrow) Trail[static_cast<size_t>(cols)]);
      reaches[static_cast<size_t>(i)].reset(new (std::nothrow) Reach[static_cast<size_t>(cols)]);
      if (!found[static_cast<size_t>(i)] || !reaches[static_cast<size_t>(i)]) found.reset();
    }
  }
  const LaneWidth lanes = FrameLanes();
  if (!found || !reaches || !row) {
    // One thread (or no room for a chunk's trails): each row drawn as soon as it is found.
    const bool byLanes = lanes != LaneWidth::kScalar;
    std::unique_ptr<Trail[]> one(byLanes ? new (std::nothrow) Trail[static_cast<size_t>(cols)] : nullptr);
    std::unique_ptr<Reach[]> oneReach(byLanes ? new (std::nothrow) Reach[static_cast<size_t>(cols)] : nullptr);
    std::unique_ptr<int32_t[]> scratch(one && oneReach ? new (std::nothrow) int32_t[4 * static_cast<size_t>(cols)] : nullptr);
    Trail t;
    Reach reach;
    for (int32_t i = 0; i < rows; ++i) {
      RowTrails r{one.get(), oneReach.get(), 0, INT32_MAX, INT32_MIN};
      if (RowByLanes<AntiAliased>(f, lanes, i, cols, scratch.get(), r)) {
        for (const Trail* p = r.at; p < r.at + r.count; ++p) DrawTrail(*p, f.output, INT32_MIN, INT32_MAX);
        continue;
      }
      const ARGB* in = ViewRow(*f.input, i);
      for (int32_t j = 0; j < cols; ++j)
        if (PixelTrail<AntiAliased>(f, in, i, j, &t, &reach)) DrawTrail(t, f.output, INT32_MIN, INT32_MAX);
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
      RowTrails& r = row[static_cast<size_t>(i - first)];
      r = {found[static_cast<size_t>(i - first)].get(), reaches[static_cast<size_t>(i - first)].get(), 0, INT32_MAX,
           INT32_MIN};
      const ARGB* in = ViewRow(*f.input, i);
      // The visible columns and their numbers; without the memory, one pixel at a time.
      std::unique_ptr<int32_t[]> scratch(lanes != LaneWidth::kScalar ? new (std::nothrow) int32_t[4 * static_cast<size_t>(cols)] : nullptr);
      if (RowByLanes<AntiAliased>(f, lanes, i, cols, scratch.get(), r)) return;
      Trail t;
      Reach reach;
      for (int32_t j = 0; j < cols; ++j)
        if (PixelTrail<AntiAliased>(f, in, i, j, &t, &reach)) r.Add(t, reach);
    };
    if (!ForEachRowDrawing(first, last, draws, collect))
      for (int32_t i = first; i < last; ++i) collect(i);
    // The output rows this chunk's trails reach, shared into bands.
    int64_t lo = f.h, hi = 0;
    for (int32_t i = first; i < last; ++i) {
      lo = std::min<int64_t>(lo, row[static_cast<size_t>(i - first)].top);
      hi = std::max<int64_t>(hi, row[static_cast<size_t>(i - first)].bottom);
    }
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, f.h);
    if (lo >= hi) continue;
    // A few bands a thread, each taken by the next free thread: more bands draw more trails
    // twice, across their borders, but a thread held up leaves less waiting.
    const int64_t bands = std::min<int64_t>(hi - lo, static_cast<int64_t>(FrameThreads()) * 3);
    ForEachTask(0, static_cast<int32_t>(bands), [&](int32_t b) {
      const int32_t top = static_cast<int32_t>(lo + (hi - lo) * b / bands);
      const int32_t bottom = static_cast<int32_t>(lo + (hi - lo) * (b + 1) / bands);
      // A row's trails in the band are listed first, without a branch: whether a trail lands
      // in a band is a toss-up the branch predictor loses.
      std::unique_ptr<int32_t[]> listed(new (std::nothrow) int32_t[static_cast<size_t>(cols)]);
      for (int32_t i = first; i < last; ++i) {
        const RowTrails& r = row[static_cast<size_t>(i - first)];
        if (r.top >= bottom || r.bottom <= top) continue;
        if (!listed) {
          for (int32_t k = 0; k < r.count; ++k)
            if (r.reach[k].top < bottom && r.reach[k].bottom > top) DrawTrail(r.at[k], f.output, top, bottom);
          continue;
        }
        int32_t n = 0;
        for (int32_t k = 0; k < r.count; ++k) {
          listed[n] = k;
          n += (r.reach[k].top < bottom) & (r.reach[k].bottom > top);
        }
        for (int32_t q = 0; q < n; ++q) {
          // The trails a band draws lie scattered through memory the rows filled: fetched ahead.
          if (q + kAhead < n) {
            const char* next = reinterpret_cast<const char*>(r.at + listed[q + kAhead]);
            __builtin_prefetch(next);
            __builtin_prefetch(next + sizeof(Trail) - 1);
          }
          DrawTrail(r.at[listed[q]], f.output, top, bottom);
        }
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
