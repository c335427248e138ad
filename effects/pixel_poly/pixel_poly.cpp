#include "pixel_poly.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math_toolkit.h"
#include "parallel.h"
#include "particle_renderers.h"
#include "pixel_toolkit.h"
#include "runtime_memory.h"

namespace pixel_poly {

void PixelPolyEffect::SetImages(const FrameInfo* info) {
  CEffect::SetImages(info);
  frame = info->frame;
}

int32_t PixelPolyEffect::EndRender() {
  pieces.Release();
  input = nullptr;
  output = nullptr;
  return CEffect::EndRender();
}

PolyGrid MakePolyGrid(const PixelPolyParams& p, int32_t W, int32_t H) {
  PolyGrid g;
  g.W = W;
  g.H = H;
  g.W2 = W / 2;
  g.H2 = H / 2;
  g.hd = std::sqrt(static_cast<double>(W) * W + static_cast<double>(H) * H) * 0.5;
  const int32_t t = p.objectType;
  g.g = (t == 1 || t == 14 || t == 15) ? 1 : 2;
  g.coverage = (t >= 2 && t <= 9) || t == 11 || t == 13 || t == 15 || t == 17;
  g.c = static_cast<double>(p.density) * 0.5 * g.hd;
  if (!(g.c >= 2)) g.c = 2;  // also a density that is not a number
  g.sx = g.g * g.c;
  g.sy = 2 * g.c;
  g.cx = W * static_cast<double>(p.centerX);
  g.cy = H * static_cast<double>(p.centerY);
  g.directionRandomness = p.directionRandomness;
  g.speedRandomness = p.speedRandomness;
  return g;
}

void SetPolyMotion(PolyGrid* g, const PixelPolyParams& p, double sc, double gr, double rot) {
  g->G = g->hd * gr;
  g->R = rot / 32768;
  g->Q = 1.001 - p.speedRandomness;
  g->Sp = (p.speedRandomness + 0.5) * g->hd * sc * 0.5;
}

int64_t PieceEstimate(const PolyGrid& g) {
  const double a = std::trunc(3.0 * g.W * g.H / (g.g * g.c * (2 * g.c)) + 12);
  if (!(a >= 1)) return 0;
  if (a >= 9.2e18) return INT64_MAX;  // no allocation can hold it
  return static_cast<int64_t>(a);
}

namespace {

// The end of the run j, j + 1, ... while j < v, capped at `limit`.
int32_t EndBefore(double v, int32_t limit) {
  if (!(v < limit)) return limit;
  return TruncToInt(std::ceil(v));
}

bool KeepCell(const PolyGrid& g, const ImageView& in, double x, double y) {
  if (g.coverage) {
    const int32_t j0 = std::max(0, TruncToInt(y - g.c)), j1 = EndBefore(y + g.c, in.height);
    const int32_t k0 = std::max(0, TruncToInt(x - g.c)), k1 = EndBefore(x + g.c, in.width);
    for (int32_t j = j0; j < j1; ++j) {
      const ARGB* row = ViewRow(in, j);
      for (int32_t k = k0; k < k1; ++k)
        if (row[k] >> 24) return true;
    }
    return false;
  }
  if (x <= in.maxX && y <= in.maxY) return Alpha(SampleBilinearClamp(&in, static_cast<float>(y), static_cast<float>(x))) != 0;
  // Past the right or bottom edge: the edge pixel with its own alpha.
  const int32_t r = std::clamp(TruncToInt(y), 0, in.maxY), k = std::clamp(TruncToInt(x), 0, in.maxX);
  return Alpha(ViewRow(in, r)[k]) != 0;
}

}  // namespace

size_t BuildPieces(const PolyGrid& g, const ImageView& input, PolyPiece* pieces, size_t limit) {
  if (limit == 0 || !HasPixels(&input)) return 0;
  // Directions are divided by the half width: at 0 no piece would get a finite position.
  if (g.W2 == 0) return 0;
  const double W2 = g.W2, H2 = g.H2, dr = g.directionRandomness, sr = g.speedRandomness;
  const double rowEnd = g.H + 3 * g.c, columnEnd = g.W + g.c + g.sx;
  size_t n = 0;
  // The finiteness tests end the walk for a cell size too large for the steps to add up.
  for (int64_t i = 0;; ++i) {
    const double y = i * g.sy;
    if (!(y <= rowEnd) || !std::isfinite(y)) break;
    const double by = (y - g.cy) * (1 - dr) / W2;
    const double ry = y / (2 * g.c);
    for (int64_t j = 0;; ++j) {
      const double x = j * g.sx;
      if (!(x <= columnEnd) || !std::isfinite(x)) break;
      // Seven draws for every cell, kept or not.
      const double u1 = FrameRandomSigned() * 0x1p-15;
      const double u2 = FrameRandomSigned() * 0x1p-15;
      const double u3 = FrameRandomSigned() * 0x1p-15;
      const int32_t a1 = FrameRandomSigned();
      const int32_t a2 = FrameRandomSigned();
      const int32_t a3 = FrameRandomSigned();
      const double U = static_cast<int32_t>(FrameRandomStep()) * 0x1p-32;
      if (!KeepCell(g, input, x, y)) continue;
      const double vx = (x - g.cx) * (1 - dr) / W2 + u1 * dr;
      const double vy = by + u2 * dr;
      const double len = std::sqrt(vx * vx + vy * vy + u3 * u3);
      PolyPiece& p = pieces[n];
      if (len != 0) {
        const double speed = g.Sp * (sr * U + g.Q) / len;
        p.x = static_cast<float>((x - W2) + speed * vx);
        p.y = static_cast<float>((y - H2) + g.G + speed * vy);
        p.z = static_cast<float>(speed * u3);
      } else {
        // No direction: the piece takes its slot but has no position and is never drawn.
        p.x = p.y = p.z = std::numeric_limits<float>::quiet_NaN();
      }
      p.ax = static_cast<float>(g.R * a1);
      p.ay = static_cast<float>(g.R * a2);
      p.az = static_cast<float>(g.R * a3);
      p.column = TruncToInt(x);
      p.row = TruncToInt(y);
      p.parity = TruncToInt(x / g.c + ry) & 1;
      if (++n == limit) return n;
    }
  }
  return n;
}

size_t DropUnplacedPieces(PolyPiece* pieces, size_t count) {
  PolyPiece* end = std::remove_if(pieces, pieces + count, [](const PolyPiece& p) {
    return !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z);
  });
  return static_cast<size_t>(end - pieces);
}

void SortPieces(PolyPiece* pieces, size_t count) {
  std::stable_sort(pieces, pieces + count, [](const PolyPiece& a, const PolyPiece& b) { return a.z > b.z; });
}

namespace {

constexpr Vector3 kLight{0.7071f, 0.7071f, 0};

// The facing of the piece's plane darkens the colour of the flat shaded types.
ARGB ShadedColour(ARGB colour, const Matrix3& m) {
  const Vector3 up{0, 0, 1};
  Vector3 n;
  RotateVector(&n, &up, &m);
  const double b = static_cast<double>(kLight.x) * n.x + static_cast<double>(kLight.y) * n.y +
                   static_cast<double>(kLight.z) * n.z;
  if (b > 0) return Darken(colour, TruncToInt(b * b * b * b * b * 128));
  return colour;
}

// Rows floor(y - e) - 1 up to ceil(y + e) + 2 within 0 .. rows; every row for an extent that
// is not a number.
void RowsAbout(double y, double e, int32_t rows, int32_t* top, int32_t* bottom) {
  if (!std::isfinite(e)) {
    *top = 0;
    *bottom = rows;
    return;
  }
  const double hi = rows;
  *top = static_cast<int32_t>(std::clamp(std::floor(y - e) - 1, 0.0, hi));
  *bottom = static_cast<int32_t>(std::clamp(std::ceil(y + e) + 2, 0.0, hi));
}

}  // namespace

bool PlacePiece(int32_t type, const PolyPiece& p, const PolyGrid& g, double d, const ImageView& input,
                const ImageView& output, PlacedPiece* at) {
  if (type < 1 || type > 17 || !HasPixels(&input) || !HasPixels(&output)) return false;
  const double depth = g.hd + p.z;
  if (!(depth > 0)) return false;  // at or behind the eye
  const double k = type == 1 ? 4 * g.hd * d / depth : g.hd * d / depth;
  const double px = g.W2 + p.x * k, py = g.H2 + p.y * k;
  const double w = g.c * k;
  if (!(p.z + g.W >= 1) || !(w >= 1) || !(px >= -w) || !(py >= -w)) return false;
  const float size = static_cast<float>(w), sx = static_cast<float>(px), sy = static_cast<float>(py);
  if (!std::isfinite(k) || !std::isfinite(size) || !std::isfinite(sx) || !std::isfinite(sy)) return false;

  at->piece = p;
  at->size = size;
  at->sx = sx;
  at->sy = sy;
  at->colour = ViewRow(input, std::clamp(p.row, 0, input.maxY))[std::clamp(p.column, 0, input.maxX)];
  if (type <= 9) {
    // The round shapes and lenses keep to a square box of half-size at most max(size, 2) + 2.
    RowsAbout(sy, std::max<double>(size, 2) + 4, output.height, &at->top, &at->bottom);
    return true;
  }
  EulerRotation(&at->m, p.ax, p.ay, p.az, 0);
  if (type == 14 || type == 16) at->colour = ShadedColour(at->colour, at->m);
  // Every corner of a solid has coordinates of at most a, so a corner's screen row lies
  // within (|m1| + |m4| + |m7|) a of the centre, give or take the float roundings.
  const double a = (type == 12 || type == 13) ? std::min(size, 320.0f) : size;
  const float* m = at->m.m;
  const double reach = (std::fabs(m[1]) + std::fabs(static_cast<double>(m[4])) + std::fabs(m[7])) * a;
  RowsAbout(sy, reach * (1 + 1e-5) + std::fabs(sy) * 1e-5 + 4, output.height, &at->top, &at->bottom);
  return true;
}

void DrawPlacedPiece(int32_t type, const PlacedPiece& at, const PolyGrid& g, const ImageView& input,
                     const ImageView& output, RowSpan rows) {
  const float size = at.size, sx = at.sx, sy = at.sy;
  const ARGB colour = at.colour;
  const PolyPiece& p = at.piece;
  if (type <= 5) {
    switch (type) {
      case 1: DrawStar(size, sx, sy, colour, &output, rows); break;
      case 2: DrawShadedSphere(size, sx, sy, colour, &output, rows); break;
      case 3: DrawFadedSphere(size, sx, sy, colour, &output, rows); break;
      case 4: DrawShadedFadedSphere(size, sx, sy, colour, &output, rows); break;
      default: DrawBubble(size, sx, sy, colour, &output, rows); break;
    }
    return;
  }
  if (type <= 9) {
    static constexpr int32_t kLensModes[4] = {0, 1, 5, 6};
    DrawLens(kLensModes[type - 6], size, sx, sy, &input, &output, Alpha(colour), 0, nullptr, rows);
    return;
  }
  const Matrix3& m = at.m;
  const Vector3 centre{sx, sy, p.z};
  const float M = static_cast<float>(g.c), x0 = static_cast<float>(p.column), y0 = static_cast<float>(p.row);
  const float alpha = static_cast<float>(Alpha(colour) / 255.0);
  const float capped = std::min(size, 320.0f);
  switch (type) {
    case 10: DrawCubeShaded(size, sx, sy, m, kLight, colour, &output, rows); break;
    case 11: DrawCubeTextured(size, centre, m, kLight, M, x0, y0, alpha, &input, &output, rows); break;
    case 12: DrawTetraShaded(capped, sx, sy, m, kLight, colour, &output, rows); break;
    case 13: DrawTetraTextured(capped, centre, m, kLight, M, x0, y0, alpha, &input, &output, rows); break;
    case 14: DrawPolyShaded(size, sx, sy, m, colour, p.parity, &output, rows); break;
    case 15: DrawPolyTextured(size, centre, m, kLight, M, x0, y0, 1.0f, p.parity, &input, &output, rows); break;
    case 16: DrawSquareShaded(size, sx, sy, m, colour, &output, rows); break;
    default: DrawSquareTextured(size, centre, m, kLight, M, x0, y0, 1.0f, &input, &output, rows); break;
  }
}

void DrawPiece(int32_t type, const PolyPiece& p, const PolyGrid& g, double d, const ImageView& input,
               const ImageView& output) {
  PlacedPiece at;
  if (PlacePiece(type, p, g, d, input, output, &at)) DrawPlacedPiece(type, at, g, input, output);
}

bool PixelPolyEffect::Accumulate(double* sc, double* gr, double* rot) {
  *sc *= 0.2;
  *gr *= 0.1;
  *rot *= 0.5;
  // The frame fills the record with the current block before each read, so every field
  // holds a value whatever the read delivers.
  PixelPolyParams at = params;
  for (int32_t k = 0; k < frame; ++k) {
    // A refused read (the host asked the render to stop, or a value is missing) ends the
    // render, so that a late frame can be cancelled.
    if (GetParamsAtTime(static_cast<float>(k), &at, -1) > 0) return false;
    *sc += at.scatter * 0.2;
    *gr += at.gravity * 0.1;
    *rot += at.rotation * 180.0;
  }
  return true;
}

int32_t PixelPolyEffect::Render() {
  if (!input || !output) return 0;
  FillView(output, nullptr);
  FrameRandomSeed(1024);
  const bool sort = params.zSort != 0 && quality == 2;
  double rot = params.rotation * 360.0, sc = params.scatter, gr = params.gravity;
  PolyGrid g = MakePolyGrid(params, output->clipRight - output->clipLeft, output->clipBottom - output->clipTop);
  const int64_t A = PieceEstimate(g);
  if (A <= 0) return 0;
  const size_t limit = static_cast<size_t>(A);
  if (!pieces.Reserve(limit)) return 0;
  if (params.accumulated != 0 && !Accumulate(&sc, &gr, &rot)) return 0;
  SetPolyMotion(&g, params, sc, gr, rot);
  // The estimate, not the capacity, bounds the pieces: a frame keeps the same pieces
  // whatever larger frames came before it in the batch.
  size_t count = BuildPieces(g, *input, pieces.data(), limit);
  count = DropUnplacedPieces(pieces.data(), count);
  if (count == 0) return 1;
  if (sort) SortPieces(pieces.data(), count);
  const double d = params.depthOffset > 0 ? 1.0 / params.depthOffset : 1.0;
  // Placed in order here; bands of rows draw the pieces at once, each band in this order.
  const int32_t type = params.objectType;
  const ImageView &in = *input, &out = *output;
  auto draw = [&](const PlacedPiece& at, int32_t top, int32_t bottom) {
    DrawPlacedPiece(type, at, g, in, out, {top, bottom});
  };
  OrderedBands<PlacedPiece, decltype(draw)> bands(out.height, draw);
  for (size_t i = 0; i < count; ++i) {
    PlacedPiece at;
    if (PlacePiece(type, pieces[i], g, d, in, out, &at)) bands.Add(at, at.top, at.bottom);
  }
  bands.Flush();
  return 1;
}

}  // namespace pixel_poly
