#include "sphere.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define VORN_SPHERE_AVX2 1
#endif

#include "fast_sqrt_lanes.h"
#include "lanes.h"
#include "parallel.h"
#include "warp_sampler.h"

namespace sphere {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

double Dot(const SphereVec& a, const SphereVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The normal at a point q on the sphere (q relative to its centre), and its direction in
// the texture's frame.
Vector3 Rotated(const SphereSetup& s, const SphereVec& q, SphereVec* nv) {
  *nv = {q.x / s.radius, q.y / s.radius, q.z / s.radius};
  const Vector3 in{static_cast<float>(nv->x), static_cast<float>(nv->y), static_cast<float>(nv->z)};
  Vector3 m;
  RotateVector(&m, &in, &s.m);
  return m;
}

// Texture position (row, column) of a direction m in the texture's frame.
void TexturePosition(const SphereSetup& s, const Vector3& m, double* row, double* col) {
  double u, v;
  SphereUV(m.x, m.y, m.z, &u, &v);
  *col = u * s.texScaleX;
  *row = v * s.texScaleY;
}

// Texture position of a point q on the sphere.
void MapPoint(const SphereSetup& s, const SphereVec& q, double* row, double* col, SphereVec* nv) {
  TexturePosition(s, Rotated(s, q, nv), row, col);
}

ARGB Falloff(ARGB p, double nz) {
  const int32_t a = Alpha(p);
  if (a >= 255) return p;
  const int32_t na = std::clamp(TruncToInt((2.0 - nz * nz) * a), 0, 255);
  return (p & 0x00FFFFFFu) | (static_cast<ARGB>(na) << 24);
}

// Lights `texel` with normal n for view ray u; q is the hit point (for shadows). Leaves the
// reflection vector in g when the specular or reflection terms need it.
template <class S>
ARGB Light(const S& sample, const SphereSetup& s, const ImageView* input, ARGB texel, const SphereVec& n,
           const SphereVec& u, const SphereVec& q, bool shadowed, SphereVec* g) {
  double diffuse = std::max(Dot(n, s.light), 0.0);
  double specular = 0;
  if (s.ks > 0 || s.r > 0) {
    const double nu2 = 2.0 * Dot(n, u);
    *g = {nu2 * n.x - u.x, nu2 * n.y - u.y, nu2 * n.z - u.z};
    const double base = std::max(-Dot(*g, s.light), 0.0);
    // Facing away from the light is common: pow(0, n) is 0 for every positive n.
    specular = base == 0 && s.n > 0 ? 0.0 : std::pow(base, s.n);
  }
  if (shadowed) {
    // Where a ray from the hit towards the light leaves the sphere: opaque texels there
    // block the light.
    const double k = Dot(s.light, q);
    const double d2 = k * k - (Dot(q, q) - s.radius * s.radius);
    if (d2 > 0) {
      const double t = FastSqrt(static_cast<float>(d2)) - k;
      const SphereVec q2{q.x + t * s.light.x, q.y + t * s.light.y, q.z + t * s.light.z};
      double row, col;
      SphereVec nv2;
      MapPoint(s, q2, &row, &col, &nv2);
      const int32_t a = Alpha(sample(input, static_cast<float>(row), static_cast<float>(col)));
      const double f = (256 - a) / 256.0;
      diffuse *= f;
      specular *= f;
    }
  }
  const double dither = FrameRandomSigned() / 32768.0;
  const int32_t amount = TruncToInt((diffuse * s.kd + specular * s.ks + s.ka) * 512.0 - 256.0 + dither);
  return Shade(texel, amount);
}

template <bool Indexed>
double Noise(double x, double y, double z);

// The grey level of a noise value: 127 + 120 * noise within a byte, 127 where it is NaN.
int32_t GreyOf(double noise) {
  const double g = 127 + 120 * noise;
  if (std::isnan(g)) return 127;
  if (g >= 255) return 255;
  if (g <= 0) return 0;
  return static_cast<int32_t>(g);
}

// The noise reflections of one row, put off until the row's points can be taken several at
// once. A reflection leaves the texel's alpha as it is, so the rest of the row's choices
// are made as they would be.
struct WaitingPixel;
struct DeferredNoise {
  std::array<double, 3>* points = nullptr;  // room for two a pixel
  int32_t count = 0;
  WaitingPixel* waiting = nullptr;  // room for one a pixel
  int32_t waits = 0;
  bool taking = false;  // true: Reflect records its point and returns a stand-in
};

template <class S>
ARGB Reflect(const S& sample, const SphereSetup& s, const ImageView* map, ARGB texel, const SphereVec& g,
             DeferredNoise* later = nullptr) {
  if (s.useMap) {
    double u, v;
    SphereUV(g.x, g.y, g.z, &u, &v);
    const ARGB c = sample(map, static_cast<float>((1.0 - v) * s.mapScaleY), static_cast<float>(u * s.mapScaleX));
    return LerpARGB(texel, c, s.reflAmount);
  }
  const double x = s.alpha / 60 + 3 * g.x, y = s.beta / 60 + 3 * g.y, z = s.gamma / 60 + 3 * g.z;
  if (later && later->taking) {
    later->points[later->count++] = {x, y, z};
    return texel;
  }
  const int32_t grey = GreyOf(s.lanes != LaneWidth::kScalar ? Noise<true>(x, y, z) : Noise<false>(x, y, z));
  return LerpARGB(texel, PackARGB(0, grey, grey, grey), s.reflAmount);
}

inline double HashLow(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t k = 17u * a + 23u * b + 29u * c;
  k ^= k << 13;
  const uint32_t w = (k * (k * k * 15731u + 789221u) - 771171059u) & 0x7FFFFFFFu;
  return 1.0 - w / 1073741824.0;
}

// One subdivision step into the sub-cell `Sel`, with every corner index known at compile
// time so that the eight values stay in registers. mid and far are the lattice coordinates
// B + S and (B or B + 2S, on the sub-cell's side) of each axis.
template <int Sel>
inline void Subdivide(double* v, double mean, double amp, const uint32_t* mid, const uint32_t* far) {
  constexpr int kBits[3] = {Sel & 1, (Sel >> 1) & 1, (Sel >> 2) & 1};
  double nv[8];
  nv[~Sel & 7] = mean + HashLow(mid[0], mid[1], mid[2]) * amp;
  // Face centres: the mean of the four old corners on the sub-cell's side of axis k.
  auto faceMean = [v](int k, int side) {
    double sum = 0;
    bool first = true;
    for (int n = 0; n < 8; ++n)
      if (((n >> k) & 1) == side) {
        sum = first ? v[n] : sum + v[n];
        first = false;
      }
    return sum / 4;
  };
  nv[~(Sel ^ 1) & 7] = faceMean(0, kBits[0]) + HashLow(far[0], mid[1], mid[2]) * amp;
  nv[~(Sel ^ 2) & 7] = faceMean(1, kBits[1]) + HashLow(mid[0], far[1], mid[2]) * amp;
  nv[~(Sel ^ 4) & 7] = faceMean(2, kBits[2]) + HashLow(mid[0], mid[1], far[2]) * amp;
  // Edge midpoints: the mean of the two old corners either side along axis k.
  nv[Sel ^ 1] = (v[Sel & ~1] + v[Sel | 1]) / 2 + HashLow(mid[0], far[1], far[2]) * amp;
  nv[Sel ^ 2] = (v[Sel & ~2] + v[Sel | 2]) / 2 + HashLow(far[0], mid[1], far[2]) * amp;
  nv[Sel ^ 4] = (v[Sel & ~4] + v[Sel | 4]) / 2 + HashLow(far[0], far[1], mid[2]) * amp;
  nv[Sel] = v[Sel];
  for (int n = 0; n < 8; ++n) v[n] = nv[n];
}

// The same step with the sub-cell chosen at run time: every corner reached by index, so that
// no branch depends on where the point lies (an eight-way choice no predictor learns). The
// sums run over the same corners in the same order.
inline void SubdivideAt(int sel, double* v, double mean, double amp, const uint32_t* mid, const uint32_t* far) {
  // The four old corners on the sub-cell's side of each axis, in ascending order.
  const int s0 = sel & 1, s1 = sel & 2, s2 = sel & 4;
  const double f0 = (((v[s0] + v[s0 + 2]) + v[s0 + 4]) + v[s0 + 6]) / 4;
  const double f1 = (((v[s1] + v[s1 + 1]) + v[s1 + 4]) + v[s1 + 5]) / 4;
  const double f2 = (((v[s2] + v[s2 + 1]) + v[s2 + 2]) + v[s2 + 3]) / 4;
  double nv[8];
  nv[~sel & 7] = mean + HashLow(mid[0], mid[1], mid[2]) * amp;
  nv[~(sel ^ 1) & 7] = f0 + HashLow(far[0], mid[1], mid[2]) * amp;
  nv[~(sel ^ 2) & 7] = f1 + HashLow(mid[0], far[1], mid[2]) * amp;
  nv[~(sel ^ 4) & 7] = f2 + HashLow(mid[0], mid[1], far[2]) * amp;
  nv[sel ^ 1] = (v[sel & ~1] + v[sel | 1]) / 2 + HashLow(mid[0], far[1], far[2]) * amp;
  nv[sel ^ 2] = (v[sel & ~2] + v[sel | 2]) / 2 + HashLow(far[0], mid[1], far[2]) * amp;
  nv[sel ^ 4] = (v[sel & ~4] + v[sel | 4]) / 2 + HashLow(far[0], far[1], mid[2]) * amp;
  nv[sel] = v[sel];
  for (int n = 0; n < 8; ++n) v[n] = nv[n];
}

// The noise, its sub-cell chosen by a switch over compile-time steps (the plain form) or by
// index.
template <bool Indexed>
double Noise(double x, double y, double z) {
  const double c[3] = {x, y, z};
  int64_t q[3], b[3];
  for (int k = 0; k < 3; ++k) {
    // Far beyond any angle the controls reach; keeps every lattice sum inside 64 bits.
    if (!(std::fabs(c[k]) < 1e14)) return std::nan("");
    q[k] = static_cast<int64_t>(c[k] * 10000);
    b[k] = static_cast<int64_t>(std::floor(c[k])) * 10000;
  }
  // The hash sees only the low 32 bits, so lattice points are tracked in wrapping 32 bits
  // beside the 64-bit cell origin used for the comparisons.
  uint32_t lo[3] = {static_cast<uint32_t>(b[0]), static_cast<uint32_t>(b[1]), static_cast<uint32_t>(b[2])};
  int64_t size = 10000;
  double v[8];
  for (int n = 0; n < 8; ++n)
    v[n] = HashLow(lo[0] + (n & 1 ? 10000u : 0u), lo[1] + (n & 2 ? 10000u : 0u), lo[2] + (n & 4 ? 10000u : 0u));
  for (;;) {
    const double mean = (v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7]) / 8;
    size >>= 1;
    if (size == 0) return mean;
    int side[3];
    for (int k = 0; k < 3; ++k) side[k] = q[k] > b[k] + size ? 1 : 0;
    const int sel = side[0] | side[1] << 1 | side[2] << 2;
    const double amp = size * 0.0001;
    const uint32_t s = static_cast<uint32_t>(size);
    // Per axis: B + S, and the sub-cell's far side (B or B + 2S).
    const uint32_t mid[3] = {lo[0] + s, lo[1] + s, lo[2] + s};
    const uint32_t far[3] = {lo[0] + (side[0] ? 2 * s : 0), lo[1] + (side[1] ? 2 * s : 0),
                             lo[2] + (side[2] ? 2 * s : 0)};
    if constexpr (Indexed) {
      SubdivideAt(sel, v, mean, amp, mid, far);
    } else {
      switch (sel) {
        case 0: Subdivide<0>(v, mean, amp, mid, far); break;
        case 1: Subdivide<1>(v, mean, amp, mid, far); break;
        case 2: Subdivide<2>(v, mean, amp, mid, far); break;
        case 3: Subdivide<3>(v, mean, amp, mid, far); break;
        case 4: Subdivide<4>(v, mean, amp, mid, far); break;
        case 5: Subdivide<5>(v, mean, amp, mid, far); break;
        case 6: Subdivide<6>(v, mean, amp, mid, far); break;
        default: Subdivide<7>(v, mean, amp, mid, far); break;
      }
    }
    for (int k = 0; k < 3; ++k) {
      b[k] += side[k] * size;
      lo[k] += static_cast<uint32_t>(side[k]) * s;
    }
  }
}

// The branch-free noise of kNoiseLanes points at once, in lockstep: the points' chains of
// dependent levels overlap. Each lane computes exactly what Noise<true> computes.
constexpr int kNoiseLanes = 4;
void NoiseValues(const std::array<double, 3>* pts, int count, double* out) {
  double v[kNoiseLanes][8];
  int64_t q[kNoiseLanes][3], b[kNoiseLanes][3];
  uint32_t lo[kNoiseLanes][3];
  bool off[kNoiseLanes];
  for (int l = 0; l < kNoiseLanes; ++l) {
    const std::array<double, 3>& c = pts[l < count ? l : 0];
    off[l] = false;
    for (int k = 0; k < 3; ++k) {
      // Lanes off the lattice run on from cell 0 and give the NaN grey.
      if (!(std::fabs(c[k]) < 1e14)) off[l] = true;
      q[l][k] = off[l] ? 0 : static_cast<int64_t>(c[k] * 10000);
      b[l][k] = off[l] ? 0 : static_cast<int64_t>(std::floor(c[k])) * 10000;
    }
    for (int k = 0; k < 3; ++k) lo[l][k] = static_cast<uint32_t>(b[l][k]);
    for (int n = 0; n < 8; ++n)
      v[l][n] = HashLow(lo[l][0] + (n & 1 ? 10000u : 0u), lo[l][1] + (n & 2 ? 10000u : 0u),
                        lo[l][2] + (n & 4 ? 10000u : 0u));
  }
  double mean[kNoiseLanes];
  for (int64_t size = 10000;;) {
    for (int l = 0; l < kNoiseLanes; ++l)
      mean[l] = (v[l][0] + v[l][1] + v[l][2] + v[l][3] + v[l][4] + v[l][5] + v[l][6] + v[l][7]) / 8;
    size >>= 1;
    if (size == 0) break;
    const double amp = size * 0.0001;
    const uint32_t s = static_cast<uint32_t>(size);
    for (int l = 0; l < kNoiseLanes; ++l) {
      int side[3];
      for (int k = 0; k < 3; ++k) side[k] = q[l][k] > b[l][k] + size ? 1 : 0;
      const uint32_t mid[3] = {lo[l][0] + s, lo[l][1] + s, lo[l][2] + s};
      const uint32_t far[3] = {lo[l][0] + (side[0] ? 2 * s : 0), lo[l][1] + (side[1] ? 2 * s : 0),
                               lo[l][2] + (side[2] ? 2 * s : 0)};
      SubdivideAt(side[0] | side[1] << 1 | side[2] << 2, v[l], mean[l], amp, mid, far);
      for (int k = 0; k < 3; ++k) {
        b[l][k] += side[k] * size;
        lo[l][k] += static_cast<uint32_t>(side[k]) * s;
      }
    }
  }
  for (int l = 0; l < count; ++l) out[l] = off[l] ? std::nan("") : mean[l];
}

#ifdef VORN_SPHERE_AVX2
#define VORN_AVX2 __attribute__((target("avx2")))
#define VORN_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

constexpr int kWideLanes = 8;

// HashLow of eight words k = 17a + 23b + 29c at once, as the integer 2^30 - w: the hash is
// (2^30 - w) / 2^30 exactly, and 2^30 - w fits 32 signed bits.
VORN_AVX2_INLINE __m256i HashWords(__m256i k) {
  k = _mm256_xor_si256(k, _mm256_slli_epi32(k, 13));
  const __m256i inner =
      _mm256_add_epi32(_mm256_mullo_epi32(_mm256_mullo_epi32(k, k), _mm256_set1_epi32(15731)), _mm256_set1_epi32(789221));
  const __m256i w = _mm256_and_si256(_mm256_sub_epi32(_mm256_mullo_epi32(k, inner), _mm256_set1_epi32(771171059)),
                                     _mm256_set1_epi32(0x7FFFFFFF));
  return _mm256_sub_epi32(_mm256_set1_epi32(1 << 30), w);
}

// Half `h` of eight hash integers as doubles times scale: h * amp is (2^30 - w) * (amp / 2^30),
// one rounding of the same product, since dividing by 2^30 is exact.
VORN_AVX2_INLINE __m256d HashTimes(__m256i t, int h, __m256d scale) {
  const __m128i half = h == 0 ? _mm256_castsi256_si128(t) : _mm256_extracti128_si256(t, 1);
  return _mm256_mul_pd(_mm256_cvtepi32_pd(half), scale);
}

// Half `h` of a 32-bit lane mask as a mask of double lanes.
VORN_AVX2_INLINE __m256d WideMask(__m256i m, int h) {
  const __m128i half = h == 0 ? _mm256_castsi256_si128(m) : _mm256_extracti128_si256(m, 1);
  return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(half));
}

VORN_AVX2_INLINE __m256d Add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
// An edge midpoint: the mean of the pair of old corners (their sum) plus its hash term.
VORN_AVX2_INLINE __m256d Edge(__m256d sum, __m256d hash) { return Add(_mm256_mul_pd(sum, _mm256_set1_pd(0.5)), hash); }

// x0 where the new corner's offset from the sub-cell (n ^ sel) has bit k clear, x1 where it
// is set; `flip` is bit k of n, `side` the lanes whose sel has bit k.
VORN_AVX2_INLINE __m256d Pick(bool flip, __m256d side, __m256d x0, __m256d x1) {
  return flip ? _mm256_blendv_pd(x1, x0, side) : _mm256_blendv_pd(x0, x1, side);
}

// The noise of eight points at once, a point a lane: the lattice in 32-bit lanes, the corner
// values in two halves of double lanes. Each sub-cell's corners are chosen per lane by masks,
// and every sum runs over the same corners in the same order as SubdivideAt, so each lane
// gives the bits of Noise<true>. Lanes off the lattice run on from cell 0 and give NaN.
VORN_AVX2 void NoiseValuesWide(const std::array<double, 3>* pts, int count, double* out) {
  // Per lane: the point's lattice offset in its current cell (q - b, from about -130 to
  // 10130, so 32 bits hold it) and 17a + 23b + 29c of the cell's low corner.
  alignas(32) int32_t rel[3][kWideLanes];
  alignas(32) uint32_t low[kWideLanes];
  bool off[kWideLanes];
  for (int l = 0; l < kWideLanes; ++l) {
    const std::array<double, 3>& c = pts[l < count ? l : 0];
    off[l] = !(std::fabs(c[0]) < 1e14 && std::fabs(c[1]) < 1e14 && std::fabs(c[2]) < 1e14);
    uint32_t lo[3];
    for (int k = 0; k < 3; ++k) {
      const int64_t q = off[l] ? 0 : static_cast<int64_t>(c[k] * 10000);
      const int64_t b = off[l] ? 0 : static_cast<int64_t>(std::floor(c[k])) * 10000;
      rel[k][l] = static_cast<int32_t>(q - b);
      lo[k] = static_cast<uint32_t>(b);
    }
    low[l] = 17u * lo[0] + 23u * lo[1] + 29u * lo[2];
  }
  __m256i base = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
  __m256i offset[3];
  for (int k = 0; k < 3; ++k) offset[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(rel[k]));

  // v[n][lane]: the value at corner n of each lane's cell.
  alignas(32) double v[8][kWideLanes];
  const __m256d unit = _mm256_set1_pd(0x1p-30);
  for (int n = 0; n < 8; ++n) {
    const uint32_t step = (n & 1 ? 170000u : 0u) + (n & 2 ? 230000u : 0u) + (n & 4 ? 290000u : 0u);
    const __m256i t = HashWords(_mm256_add_epi32(base, _mm256_set1_epi32(static_cast<int32_t>(step))));
    for (int h = 0; h < 2; ++h) _mm256_store_pd(v[n] + 4 * h, HashTimes(t, h, unit));
  }
  const __m256d quarter = _mm256_set1_pd(0.25), eighth = _mm256_set1_pd(0.125);
  constexpr uint32_t kCoef[3] = {17, 23, 29};
  for (int32_t size = 10000 >> 1; size > 0; size >>= 1) {
    const uint32_t s = static_cast<uint32_t>(size);
    const __m256i sizes = _mm256_set1_epi32(size);
    // Per axis: the lanes on the far side, and the change in the hash word from B + S to
    // the sub-cell's far side (+-coef * S).
    __m256i side[3], delta[3];
    #pragma GCC unroll 8
    for (int k = 0; k < 3; ++k) {
      side[k] = _mm256_cmpgt_epi32(offset[k], sizes);
      offset[k] = _mm256_sub_epi32(offset[k], _mm256_and_si256(side[k], sizes));
      const uint32_t cs = kCoef[k] * s;
      delta[k] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(0u - cs)),
                                  _mm256_and_si256(side[k], _mm256_set1_epi32(static_cast<int32_t>(2u * cs))));
    }
    const __m256i mid = _mm256_add_epi32(base, _mm256_set1_epi32(static_cast<int32_t>(69u * s)));
    #pragma GCC unroll 8
    for (int k = 0; k < 3; ++k)
      base = _mm256_add_epi32(base, _mm256_and_si256(side[k], _mm256_set1_epi32(static_cast<int32_t>(kCoef[k] * s))));
    // The centre, the three face centres (far side on one axis) and the three edge
    // midpoints (far side on the other two).
    const __m256i tC = HashWords(mid);
    const __m256i tF0 = HashWords(_mm256_add_epi32(mid, delta[0]));
    const __m256i tF1 = HashWords(_mm256_add_epi32(mid, delta[1]));
    const __m256i tF2 = HashWords(_mm256_add_epi32(mid, delta[2]));
    const __m256i tE0 = HashWords(_mm256_add_epi32(mid, _mm256_add_epi32(delta[1], delta[2])));
    const __m256i tE1 = HashWords(_mm256_add_epi32(mid, _mm256_add_epi32(delta[0], delta[2])));
    const __m256i tE2 = HashWords(_mm256_add_epi32(mid, _mm256_add_epi32(delta[0], delta[1])));
    const __m256d scale = _mm256_set1_pd(size * 0.0001 * 0x1p-30);
    #pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      __m256d c[8];
      #pragma GCC unroll 8
      for (int n = 0; n < 8; ++n) c[n] = _mm256_load_pd(v[n] + 4 * h);
      const __m256d m0 = WideMask(side[0], h), m1 = WideMask(side[1], h), m2 = WideMask(side[2], h);
      const __m256d s01 = Add(c[0], c[1]), s23 = Add(c[2], c[3]), s45 = Add(c[4], c[5]), s67 = Add(c[6], c[7]);
      const __m256d s02 = Add(c[0], c[2]), s13 = Add(c[1], c[3]), s46 = Add(c[4], c[6]), s57 = Add(c[5], c[7]);
      const __m256d s04 = Add(c[0], c[4]), s15 = Add(c[1], c[5]), s26 = Add(c[2], c[6]), s37 = Add(c[3], c[7]);
      const __m256d s0123 = Add(Add(s01, c[2]), c[3]);
      const __m256d mean = _mm256_mul_pd(Add(Add(Add(Add(s0123, c[4]), c[5]), c[6]), c[7]), eighth);
      const __m256d hF0 = HashTimes(tF0, h, scale), hF1 = HashTimes(tF1, h, scale), hF2 = HashTimes(tF2, h, scale);
      // Face centres by the sub-cell's side of their axis: f[k][side].
      const __m256d f[3][2] = {
          {Add(_mm256_mul_pd(Add(Add(s02, c[4]), c[6]), quarter), hF0),
           Add(_mm256_mul_pd(Add(Add(s13, c[5]), c[7]), quarter), hF0)},
          {Add(_mm256_mul_pd(Add(Add(s01, c[4]), c[5]), quarter), hF1),
           Add(_mm256_mul_pd(Add(Add(s23, c[6]), c[7]), quarter), hF1)},
          {Add(_mm256_mul_pd(s0123, quarter), hF2), Add(_mm256_mul_pd(Add(Add(s45, c[6]), c[7]), quarter), hF2)}};
      const __m256d centre = Add(mean, HashTimes(tC, h, scale));
      // Edge midpoints along axis k, by the pair of old corners they lie between.
      const __m256d hE0 = HashTimes(tE0, h, scale), hE1 = HashTimes(tE1, h, scale), hE2 = HashTimes(tE2, h, scale);
      const __m256d e0[4] = {Edge(s01, hE0), Edge(s23, hE0), Edge(s45, hE0), Edge(s67, hE0)};
      const __m256d e1[4] = {Edge(s02, hE1), Edge(s13, hE1), Edge(s46, hE1), Edge(s57, hE1)};
      const __m256d e2[4] = {Edge(s04, hE2), Edge(s15, hE2), Edge(s26, hE2), Edge(s37, hE2)};
      // New corner n by d = n ^ sel: 0 keeps the old corner, one bit k an edge midpoint
      // along k, two bits the face centre of the third axis, three the centre.
      #pragma GCC unroll 8
      for (int n = 0; n < 8; ++n) {
        const bool b0 = n & 1, b1 = n & 2, b2 = n & 4;
        const __m256d a = Pick(b0, m0, c[n], e0[n >> 1]);
        const __m256d b = Pick(b0, m0, e1[(n & 1) | (n >> 2) << 1], f[2][b2]);
        const __m256d cc = Pick(b0, m0, e2[n & 3], f[1][b1]);
        const __m256d d = Pick(b0, m0, f[0][b0], centre);
        _mm256_store_pd(v[n] + 4 * h, Pick(b2, m2, Pick(b1, m1, a, b), Pick(b1, m1, cc, d)));
      }
    }
  }
  for (int h = 0; h < 2; ++h) {
    __m256d sum = _mm256_load_pd(v[0] + 4 * h);
    for (int n = 1; n < 8; ++n) sum = _mm256_add_pd(sum, _mm256_load_pd(v[n] + 4 * h));
    _mm256_store_pd(v[0] + 4 * h, _mm256_mul_pd(sum, eighth));
  }
  for (int l = 0; l < count; ++l) out[l] = off[l] ? std::nan("") : v[0][l];
}
#endif

// The noise of count points, as many at once as the lanes allow.
void NoiseMany(LaneWidth lanes, const std::array<double, 3>* pts, int count, double* out) {
  int done = 0;
#ifdef VORN_SPHERE_AVX2
  if (lanes == LaneWidth::kAvx2)
    for (; done < count; done += kWideLanes) NoiseValuesWide(pts + done, std::min(kWideLanes, count - done), out + done);
#endif
  if (lanes != LaneWidth::kScalar)
    for (; done < count; done += kNoiseLanes) NoiseValues(pts + done, std::min(kNoiseLanes, count - done), out + done);
  for (; done < count; ++done) out[done] = Noise<false>(pts[done][0], pts[done][1], pts[done][2]);
}

}  // namespace

double SphereLatticeHash(int64_t a, int64_t b, int64_t c) {
  return HashLow(static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c));
}

double SphereNoise(double x, double y, double z) { return Noise<false>(x, y, z); }
double SphereNoiseIndexed(double x, double y, double z) { return Noise<true>(x, y, z); }

int32_t SphereNoiseGrey(double x, double y, double z) { return GreyOf(Noise<false>(x, y, z)); }

void SphereNoises(const std::array<double, 3>* pts, int count, double* noise) {
  NoiseMany(FrameLanes(), pts, count, noise);
}

void SphereUV(double mx, double my, double mz, double* u, double* v) {
  const double x = mx == 0 ? 0.00001 : mx;
  *u = std::atan(mz / x) / kTwoPi + 0.25;
  if (x < 0) *u += 0.5;
  // A nearly orthonormal rotation of a nearly unit normal can leave |y| just above 1.
  *v = 1 - std::acos(std::clamp(my, -1.0, 1.0)) / std::numbers::pi;
}

void SphereEffect::SetImages(const FrameInfo* info) {
  CEffect::SetImages(info);
  reflection = info->input2;
  middle = info->input3;
}

bool SpherePrepare(const SphereParams& p, int32_t quality, const ImageView* output,
                   const ImageView* reflection, const ImageView* middle, SphereSetup* s) {
  FillView(output, nullptr);
  if (p.radius == 0) return false;
  s->width = std::min(output->clipRight - output->clipLeft, output->width);
  s->height = std::min(output->clipBottom - output->clipTop, output->height);
  const double width = s->width, height = s->height;

  s->alpha = static_cast<double>(p.xRotation) * 360;
  s->beta = static_cast<double>(p.yRotation) * 360 + 180;
  s->gamma = static_cast<double>(p.zRotation) * 360;

  const double refl = p.reflectivity;
  s->ka = p.ambient / 2.0;
  s->kd = p.diffuse * (1 - refl);
  s->ks = p.specular;
  const double sum = s->ka + s->kd + s->ks;
  if (sum > 1) {
    s->ka /= sum;
    s->kd /= sum;
    s->ks /= sum;
  }
  s->n = 1 / std::max(p.roughness / 4.0, 0.004);
  s->r = 256 * refl;
  s->reflAmount = TruncToInt(s->r);

  const double theta = (p.lightAngle * 360.0 - 90) * (std::numbers::pi / 180);
  const double k = 1 - std::fabs(static_cast<double>(p.lightDepth));
  const SphereVec l{k * std::cos(theta), k * std::sin(theta), -static_cast<double>(p.lightDepth)};
  const double len = std::sqrt(Dot(l, l));
  s->light = {l.x / len, l.y / len, l.z / len};

  s->texScaleX = width - 1;
  s->texScaleY = height - 1;
  s->useMap = s->r > 0 && HasPixels(reflection);
  if (s->useMap) {
    s->mapScaleX = reflection->width - 1;
    s->mapScaleY = reflection->height - 1;
  }
  s->useMiddle = HasPixels(middle);
  if (s->useMiddle) CopyView(middle, output);

  FrameRandomSeed(1024);
  EulerRotation(&s->m, static_cast<float>(s->alpha), static_cast<float>(s->beta), static_cast<float>(s->gamma), 0);

  s->d = FastSqrt(static_cast<float>(width * width + height * height));
  s->radius = s->d * p.radius;
  s->p = 2 * s->d;
  s->z0 = 4 * s->d;
  s->bo = s->radius * s->radius / 4 + 4;
  s->bi = (s->radius - 2) * (s->radius - 2) / 4;
  s->cx = width * p.centreX;
  s->cy = height * p.centreY;

  s->front = p.renderWhat == 1 || p.renderWhat == 2;
  s->back = p.renderWhat == 1 || p.renderWhat == 3;
  s->shadows = p.shadows != 0;
  s->falloff = p.falloff != 0;
  s->bilinear = quality == 2;
  s->lanes = FrameLanes();
  return true;
}

namespace {

// Draws row i in place. With Count it draws nothing and returns how many frame random numbers
// the row takes: one per lit texel, and lighting leaves the alpha that decides the rest as it is.
// A pixel whose reflections wait for the noise: the stages around them, kept to be replayed.
struct WaitingPixel {
  int32_t j;
  int32_t frontPoint, backPoint;  // indices into the row's points, or -1
  ARGB base;                      // after the front stage, before its reflection
  ARGB middle;                    // laid over when its alpha is not 0
  ARGB back;                      // the lit back texel before its reflection
  bool backHit;
  double w;
};

// The pixel a waiting one becomes with the noise at its points.
ARGB FinishWaiting(const SphereSetup& s, const WaitingPixel& wp, const double* noise) {
  auto reflect = [&](ARGB texel, int32_t point) {
    if (point < 0) return texel;
    const int32_t grey = GreyOf(noise[point]);
    return LerpARGB(texel, PackARGB(0, grey, grey, grey), s.reflAmount);
  };
  ARGB p = reflect(wp.base, wp.frontPoint);
  if (Alpha(wp.middle) != 0) p = AlphaOver(p, wp.middle);
  if (wp.backHit) p = AlphaOver(p, reflect(wp.back, wp.backPoint));
  if (wp.w > 0) {
    const int32_t a = std::clamp(TruncToInt(Alpha(p) * wp.w), 0, 255);
    p = (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
  }
  return p;
}

// The view rays through a run of pixels of a row and where they meet the sphere, at
// t = b - e and b + e.
constexpr int32_t kRayRun = 64;
struct RayRun {
  alignas(32) double w[kRayRun];  // edge weight, 0 for full coverage
  alignas(32) double ux[kRayRun];
  alignas(32) double uy[kRayRun];
  alignas(32) double uz[kRayRun];
  alignas(32) double b[kRayRun];
  alignas(32) double e[kRayRun];
  // The normal and its direction in the texture's frame at the first hit drawn: the front,
  // or the back where no front is drawn. A back behind a front is worked out only where
  // the front lets it through.
  alignas(32) double nx[kRayRun];
  alignas(32) double ny[kRayRun];
  alignas(32) double nz[kRayRun];
  alignas(16) float mx[kRayRun];
  alignas(16) float my[kRayRun];
  alignas(16) float mz[kRayRun];
  bool hit[kRayRun];  // false: the pixel is left alone
};

// The rays of pixels j0 .. j0 + n - 1 of row i, one at a time: the plain loop.
void PlainRays(const SphereSetup& s, int32_t i, int32_t j0, int32_t n, RayRun* r) {
  const double dy = i - s.cy;
  const double edge = s.radius + 3;
  const double c = s.z0 * s.z0 - s.radius * s.radius;
  for (int32_t k = 0; k < n; ++k) {
    r->hit[k] = false;
    const double dx = (j0 + k) - s.cx;
    const double rho2 = dx * dx + dy * dy;
    if (!(rho2 < s.bo)) continue;
    r->w[k] = rho2 > s.bi ? (s.bo - rho2) / edge : 0;
    const double len = FastSqrt(static_cast<float>(s.p * s.p + rho2));
    r->ux[k] = dx / len;
    r->uy[k] = dy / len;
    r->uz[k] = s.p / len;
    r->b[k] = s.z0 * r->uz[k];
    const double disc = r->b[k] * r->b[k] - c;
    if (!(disc > 0)) continue;
    r->e[k] = FastSqrt(static_cast<float>(disc));
    r->hit[k] = true;
    const double t = s.front ? r->b[k] - r->e[k] : r->b[k] + r->e[k];
    const SphereVec q{t * r->ux[k], t * r->uy[k], t * r->uz[k] - s.z0};
    SphereVec nv;
    const Vector3 m = Rotated(s, q, &nv);
    r->nx[k] = nv.x;
    r->ny[k] = nv.y;
    r->nz[k] = nv.z;
    r->mx[k] = m.x;
    r->my[k] = m.y;
    r->mz[k] = m.z;
  }
}

#ifdef VORN_SPHERE_AVX2
// FastSqrt of four values, each first rounded to a float as the callers do.
VORN_AVX2_INLINE __m256d FastSqrtWide(__m256d value) { return FastSqrtLanes(_mm256_cvtpd_ps(value)); }

VORN_AVX2 int WideFastSqrts(const double* x, int count, double* out) {
  int done = 0;
  for (; done + 4 <= count; done += 4) _mm256_storeu_pd(out + done, FastSqrtWide(_mm256_loadu_pd(x + done)));
  return done;
}

// Component a of RotateVector for four vectors: m[a] x + m[a + 3] y + m[a + 6] z as a float.
VORN_AVX2_INLINE __m128 RotatedAxis(const __m256d* mat, int a, __m256d x, __m256d y, __m256d z) {
  return _mm256_cvtpd_ps(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(mat[a], x), _mm256_mul_pd(mat[a + 3], y)), _mm256_mul_pd(mat[a + 6], z)));
}

// The same rays four pixels at once (lanes past n are worked out and left unread).
VORN_AVX2 void WideRays(const SphereSetup& s, int32_t i, int32_t j0, int32_t n, RayRun* r) {
  const __m256d dy = _mm256_set1_pd(i - s.cy), cx = _mm256_set1_pd(s.cx);
  const __m256d bo = _mm256_set1_pd(s.bo), bi = _mm256_set1_pd(s.bi), edge = _mm256_set1_pd(s.radius + 3);
  const __m256d pp = _mm256_set1_pd(s.p * s.p), p = _mm256_set1_pd(s.p), z0 = _mm256_set1_pd(s.z0);
  const __m256d c = _mm256_set1_pd(s.z0 * s.z0 - s.radius * s.radius);
  const __m256d zero = _mm256_setzero_pd(), radius = _mm256_set1_pd(s.radius);
  __m256d mat[9];
  for (int a = 0; a < 9; ++a) mat[a] = _mm256_set1_pd(s.m.m[a]);
  for (int32_t k = 0; k < n; k += 4) {
    const __m128i j = _mm_add_epi32(_mm_set1_epi32(j0 + k), _mm_setr_epi32(0, 1, 2, 3));
    const __m256d dx = _mm256_sub_pd(_mm256_cvtepi32_pd(j), cx);
    const __m256d rho2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
    const __m256d inside = _mm256_cmp_pd(rho2, bo, _CMP_LT_OQ);
    const __m256d rim = _mm256_cmp_pd(rho2, bi, _CMP_GT_OQ);
    _mm256_store_pd(r->w + k, _mm256_and_pd(rim, _mm256_div_pd(_mm256_sub_pd(bo, rho2), edge)));
    const __m256d len = FastSqrtWide(_mm256_add_pd(pp, rho2));
    const __m256d ux = _mm256_div_pd(dx, len), uy = _mm256_div_pd(dy, len), uz = _mm256_div_pd(p, len);
    _mm256_store_pd(r->ux + k, ux);
    _mm256_store_pd(r->uy + k, uy);
    _mm256_store_pd(r->uz + k, uz);
    const __m256d b = _mm256_mul_pd(z0, uz);
    _mm256_store_pd(r->b + k, b);
    const __m256d disc = _mm256_sub_pd(_mm256_mul_pd(b, b), c);
    const __m256d e = FastSqrtWide(disc);
    _mm256_store_pd(r->e + k, e);
    // Rotated, step for step: the normal q / R, rounded to floats, times the matrix in
    // doubles, each sum from the left.
    const __m256d t = s.front ? _mm256_sub_pd(b, e) : _mm256_add_pd(b, e);
    const __m256d nx = _mm256_div_pd(_mm256_mul_pd(t, ux), radius);
    const __m256d ny = _mm256_div_pd(_mm256_mul_pd(t, uy), radius);
    const __m256d nz = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(t, uz), z0), radius);
    _mm256_store_pd(r->nx + k, nx);
    _mm256_store_pd(r->ny + k, ny);
    _mm256_store_pd(r->nz + k, nz);
    const __m256d vx = _mm256_cvtps_pd(_mm256_cvtpd_ps(nx)), vy = _mm256_cvtps_pd(_mm256_cvtpd_ps(ny));
    const __m256d vz = _mm256_cvtps_pd(_mm256_cvtpd_ps(nz));
    _mm_store_ps(r->mx + k, RotatedAxis(mat, 0, vx, vy, vz));
    _mm_store_ps(r->my + k, RotatedAxis(mat, 1, vx, vy, vz));
    _mm_store_ps(r->mz + k, RotatedAxis(mat, 2, vx, vy, vz));
    const int hits = _mm256_movemask_pd(_mm256_and_pd(inside, _mm256_cmp_pd(disc, zero, _CMP_GT_OQ)));
    for (int l = 0; l < 4; ++l) r->hit[k + l] = (hits >> l) & 1;
  }
}
#endif

void Rays(const SphereSetup& s, int32_t i, int32_t j0, int32_t n, RayRun* r) {
#ifdef VORN_SPHERE_AVX2
  if (s.lanes == LaneWidth::kAvx2) return WideRays(s, i, j0, n, r);
#endif
  PlainRays(s, i, j0, n, r);
}

// Whether the texel in direction m is known to be opaque without sampling it: over an opaque cover,
// every finite direction maps inside the picture (atan and acos keep U and V within 0..1).
bool OpaqueAt(const SphereSetup& s, const Vector3& m) {
  return s.opaqueCover && std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.z);
}

// Whether every texel the samplers can reach at a texture position (0 to width - 1, 0 to
// height - 1) is opaque: the input is opaque and at least the size of the texture.
bool OpaqueCover(const SphereSetup& s, const ImageView* input) {
  // A position a rounding below 0 then still lands on the first texel.
  if (!HasPixels(input) || input->maxX < s.width - 1 || input->maxY < s.height - 1 || s.width > 1 << 20 ||
      s.height > 1 << 20)
    return false;
  std::atomic<bool> opaque{true};
  ForEachBand(0, input->maxY + 1, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1 && opaque.load(std::memory_order_relaxed); ++y) {
      const ARGB* row = ViewRow(*input, y);
      ARGB all = 0xFF000000u;
      for (int32_t x = 0; x <= input->maxX; ++x) all &= row[x];
      if (all != 0xFF000000u) opaque.store(false, std::memory_order_relaxed);
    }
  });
  return opaque.load();
}

template <bool Count, class S>
uint64_t SphereRow(const S& sample, const SphereSetup& s, const ImageView* input, const ImageView* reflection,
                   const ImageView* middle, int32_t i, ARGB* row, DeferredNoise* later = nullptr) {
  uint64_t draws = 0;
  const bool deferring = later && later->taking;
  const ARGB* mid = s.useMiddle && i < middle->height ? ViewRow(*middle, i) : nullptr;
  const int32_t midWidth = mid ? middle->width : 0;
  RayRun rays;
  for (int32_t j0 = 0; j0 < s.width; j0 += kRayRun) {
    const int32_t n = std::min(kRayRun, s.width - j0);
    Rays(s, i, j0, n, &rays);
    for (int32_t k = 0; k < n; ++k) {
      if (!rays.hit[k]) continue;
      const int32_t j = j0 + k;
      const double w = rays.w[k], b = rays.b[k], e = rays.e[k];
      const SphereVec u{rays.ux[k], rays.uy[k], rays.uz[k]};
      ARGB p = row[j];
      SphereVec g;
      WaitingPixel wp{j, -1, -1, 0, 0, 0, false, w};
      if (s.front) {
        const double t = b - e;
        const SphereVec q{t * u.x, t * u.y, t * u.z - s.z0};
        const SphereVec nv{rays.nx[k], rays.ny[k], rays.nz[k]};
        const Vector3 m{rays.mx[k], rays.my[k], rays.mz[k]};
        if (Count && OpaqueAt(s, m)) {
          p = 0xFF000000u;
        } else {
          double tr, tc;
          TexturePosition(s, m, &tr, &tc);
          p = sample(input, static_cast<float>(tr), static_cast<float>(tc));
        }
        if (Alpha(p) != 0) {
          if (s.falloff) p = Falloff(p, nv.z);
          if constexpr (Count) {
            ++draws;
          } else {
            p = Light(sample, s, input, p, nv, u, q, false, &g);
            if (s.r > 0) {
              if (deferring) wp.frontPoint = later->count;
              p = Reflect(sample, s, reflection, p, g, later);
            }
          }
        }
      }
      wp.base = p;
      if (mid) {
        const ARGB m = j < midWidth ? mid[j] : 0;
        if (Alpha(m) != 0) p = AlphaOver(p, m);
        wp.middle = m;
      }
      if (s.back && Alpha(p) < 255) {
        const double t = b + e;
        const SphereVec q{t * u.x, t * u.y, t * u.z - s.z0};
        SphereVec nv{rays.nx[k], rays.ny[k], rays.nz[k]};
        Vector3 m{rays.mx[k], rays.my[k], rays.mz[k]};
        if (s.front) m = Rotated(s, q, &nv);
        if constexpr (Count) {
          if (OpaqueAt(s, m)) {
            ++draws;
            continue;
          }
        }
        double tr, tc;
        TexturePosition(s, m, &tr, &tc);
        ARGB texel = sample(input, static_cast<float>(tr), static_cast<float>(tc));
        if (Alpha(texel) != 0) {
          if constexpr (Count) {
            ++draws;
            continue;
          }
          if (s.falloff) texel = Falloff(texel, nv.z);
          const SphereVec inward{-nv.x, -nv.y, -nv.z};
          texel = Light(sample, s, input, texel, inward, u, q, s.shadows, &g);
          if (s.r > 0) {
            if (deferring) wp.backPoint = later->count;
            texel = Reflect(sample, s, reflection, texel, g, later);
          }
          wp.back = texel;
          wp.backHit = true;
          p = AlphaOver(p, texel);
        }
      }
      if constexpr (Count) continue;
      if (deferring && (wp.frontPoint >= 0 || wp.backPoint >= 0)) {
        later->waiting[later->waits++] = wp;
        continue;
      }
      if (w > 0) {
        // w stays below 1 for every radius; the clamp keeps rounding near R = -3 in the byte.
        const int32_t a = std::clamp(TruncToInt(Alpha(p) * w), 0, 255);
        p = (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
      }
      row[j] = p;
    }
  }
  return draws;
}

// The inline samplers of the warps, or a frame sampler through its pointer.
template <class S>
struct Inline {
  ARGB operator()(const ImageView* v, float y, float x) const { return S::Sample(v, y, x); }
};
struct ByPointer {
  Sampler fn;
  ARGB operator()(const ImageView* v, float y, float x) const { return fn(v, y, x); }
};

// Row i with its noise reflections taken several points at a time where the setup allows
// it (else, or when memory runs out, each at once).
template <class S>
void DrawRowDeferred(const S& sample, const SphereSetup& s, const ImageView* input, const ImageView* reflection,
                     const ImageView* middle, int32_t i, ARGB* row) {
  DeferredNoise later;
  std::unique_ptr<std::array<double, 3>[]> points;
  std::unique_ptr<WaitingPixel[]> waiting;
  std::unique_ptr<double[]> noise;
  if (s.lanes != LaneWidth::kScalar && s.r > 0 && !s.useMap) {
    const size_t width = static_cast<size_t>(s.width);
    points.reset(new (std::nothrow) std::array<double, 3>[2 * width]);
    waiting.reset(new (std::nothrow) WaitingPixel[width]);
    noise.reset(new (std::nothrow) double[2 * width]);
    later = {points.get(), 0, waiting.get(), 0, points && waiting && noise};
  }
  SphereRow<false>(sample, s, input, reflection, middle, i, row, &later);
  if (!later.taking) return;
  NoiseMany(s.lanes, later.points, later.count, noise.get());
  for (int32_t k = 0; k < later.waits; ++k) row[later.waiting[k].j] = FinishWaiting(s, later.waiting[k], noise.get());
}

}  // namespace

void SphereFastSqrts(const double* x, int count, double* out) {
  int done = 0;
#ifdef VORN_SPHERE_AVX2
  if (FrameLanes() == LaneWidth::kAvx2) done = WideFastSqrts(x, count, out);
#endif
  for (; done < count; ++done) out[done] = FastSqrt(static_cast<float>(x[done]));
}

void SphereDrawWith(Sampler sampler, const SphereSetup& s, const ImageView* input, const ImageView* reflection,
                    const ImageView* middle, const ImageView* output) {
  const ByPointer sample{sampler};
  for (int32_t i = 0; i < s.height; ++i) SphereRow<false>(sample, s, input, reflection, middle, i, ViewRow(*output, i));
}

void SphereDraw(const SphereSetup& s, const ImageView* input, const ImageView* reflection, const ImageView* middle,
                const ImageView* output) {
  warp::WithSampler<false>(s.bilinear ? 2 : 0, [&]<class S>() {
    const Inline<S> sample;
    auto draw = [&](int32_t i) { DrawRowDeferred(sample, s, input, reflection, middle, i, ViewRow(*output, i)); };
    if (FrameThreads() > 1) {
      // The counts need the texels' alpha only: over an opaque cover, geometry gives it.
      SphereSetup counting = s;
      counting.opaqueCover = OpaqueCover(s, input);
      auto draws = [&](int32_t i) {
        return SphereRow<true>(sample, counting, input, reflection, middle, i, ViewRow(*output, i));
      };
      if (ForEachRowDrawing(0, s.height, draws, draw)) return;
    }
    for (int32_t i = 0; i < s.height; ++i) draw(i);
  });
}

int32_t SphereEffect::Render() {
  if (!HasPixels(input) || !HasPixels(output)) return 0;
  SphereSetup s;
  if (!SpherePrepare(params, quality, output, reflection, middle, &s)) return 0;
  SphereDraw(s, input, reflection, middle, output);
  return 1;
}

}  // namespace sphere
