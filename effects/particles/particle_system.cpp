#include "particle_system.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "math_toolkit.h"
#include "particle_renderers.h"
#include "pixel_toolkit.h"

namespace particle_system {

namespace {

constexpr uint32_t kEmitterVelocity = 0x001;
constexpr uint32_t kDirectionSweep = 0x002;
constexpr uint32_t kFixedColor = 0x004;
constexpr uint32_t kFractalProfile = 0x040;
constexpr uint32_t kTumbling = 0x080;
constexpr uint32_t kThinned = 0x100;
constexpr uint32_t kPointCount = 0x200;

// Indexed by item number; entry 0 is never used.
constexpr uint32_t kAnimationFlags[14] = {0,
                                          0,
                                          kFractalProfile,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          kDirectionSweep,
                                          kDirectionSweep,
                                          kDirectionSweep,
                                          kDirectionSweep,
                                          kEmitterVelocity,
                                          kEmitterVelocity};
constexpr uint32_t kShapeFlags[22] = {0,
                                      kPointCount,
                                      kPointCount,
                                      kThinned,
                                      kThinned,
                                      kThinned,
                                      kThinned,
                                      kThinned,
                                      kThinned,
                                      kThinned,
                                      kThinned | kFixedColor,
                                      kThinned | kFixedColor,
                                      kThinned | kFixedColor,
                                      kThinned | kFixedColor,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling,
                                      kThinned | kTumbling};

struct SineTable {
  float v[513];
  SineTable() {
    for (int i = 0; i <= 512; ++i) v[i] = static_cast<float>(std::sin(i * M_PI / 256));
  }
};

const SineTable& Sines() {
  static const SineTable table;
  return table;
}

// An item number outside its list counts as item 1.
int32_t Item(int32_t v, int32_t count) { return v >= 1 && v <= count ? v : 1; }

// trunc(a) AND (period - 1) for any finite a: reduced by fmod first so that no angle
// beyond the integer range is converted.
inline int32_t WrapTrunc(double a, double period, int32_t mask) {
  return static_cast<int32_t>(std::trunc(std::fmod(a, period))) & mask;
}

// Table lookups at angle a: direct in fast quality, interpolated in smooth mode.
// A non-finite angle gives NaN, so the slot that asked is skipped.
template <class Table>
inline double Lookup(const Table& t, double a, bool smooth, double period, int32_t mask) {
  if (!std::isfinite(a)) return std::numeric_limits<double>::quiet_NaN();
  if (!smooth) return t[WrapTrunc(a, period, mask)];
  const double reduced = std::fmod(a, period);
  const double i = std::floor(reduced);
  const double r = reduced - i;
  const int32_t n = static_cast<int32_t>(i);
  return t[n & mask] * (1 - r) + t[(n + 1) & mask] * r;
}

ARGB ColourWord(int32_t r, int32_t g, int32_t b) {
  // Channels beyond 0..255 (a keyed colour above 1) would spill into their neighbours.
  auto c = [](int32_t v) { return static_cast<ARGB>(std::clamp(v, 0, 255)); };
  return 0xFF000000u | (c(r) << 16) | (c(g) << 8) | c(b);
}

}  // namespace

const float* ParticleSineTable() { return Sines().v; }

ARGB ParticleColor(int32_t mode, int32_t x, int32_t y, const ImageView* view, int32_t T, ARGB birth, ARGB death,
                   double f) {
  ARGB source = 0;
  if (HasPixels(view) && x >= 0 && x <= view->maxX && y >= 0 && y <= view->maxY) source = ViewRow(*view, y)[x];
  ARGB first = birth, second = death;
  if (mode == 2) {
    first = source;
  } else if (mode == 3) {
    second = source;
  } else if (mode == 4) {
    first = source;
    second = source;
  }
  if (Alpha(first) == 0 || Alpha(second) == 0) return 0;
  const ARGB mix = LerpARGB(first, second, TruncToInt(f * 256));
  // A transparency below 0 (opacity above 1) would carry the alpha past 255.
  const int64_t alpha = std::min<int64_t>(255, (256 - int64_t{T}) * Alpha(mix) / 256);
  return WithAlpha(mix, static_cast<int32_t>(alpha));
}

ParticleSystemEffect::ParticleSystemEffect() {
  Sines();
  SetDefaults();
}

void ParticleSystemEffect::SetDefaults() {
  params = ParticleParams{};
  ApplyControlDefaults(kParticleSystemControls, &params);
}

namespace {

// What every birth frame of one render shares: the time, the picture's size and the sine
// lookups of the render's quality.
struct Replay {
  double t, dt, t0, frac;
  double L;  // a particle's life in frames
  double u;  // one frame in units of 1/30 second
  bool smooth;
  float W, H, Dg;
  const float* sine;
  double S(double a) const { return Lookup(sine, a, smooth, 512, 511); }
  double C(double a) const { return S(a + 128); }
};

// One birth frame: the controls at its birth time and what they make of its particles.
struct Birth {
  ParticleRandom rng;  // the frame's own generator: every replay draws the same particles
  double a;            // the frame's age in frames
  double f;            // the fraction of the life gone
  double tb;           // the birth time
  ParticleParams P;
  double count;
  float dirU, g, RX, RY, CX, CY, TD, V, TT;
  uint32_t flags;
  ARGB birth, death;
  // The emitter's centre one and two frames before the birth, where it moved.
  float PCX, PCY, PPCX, PPCY;
  bool moved;
  // The direction one frame before, where it turned; Dd sweeps from it across the frame's
  // particles and carries from one particle to the next.
  bool swept;
  float prevDir;
  double Dd;
  int32_t fractal[256];
  double A, B, gA, gB;  // the age and the one two frames younger, and gravity's fall over each
  double sizeBase, sizePx;
  int32_t T;  // transparency, 0 opaque to 256
  ARGB base;  // the colour at the centre
  double N;   // particles in the frame
  double spacing;
  double M;  // the largest size, for the textured shapes
};

enum class BirthRead { Draw, Skip, EndReplay, Stop };

// The centre one frame (and, for emitter velocity in smooth quality, two frames) before the
// birth. A read that fails counts as not moved.
void ReadEmitterMotion(CEffect& e, const ParticleParams& params, const Replay& r, Birth& b) {
  b.PCX = b.CX, b.PCY = b.CY, b.PPCX = b.CX, b.PPCY = b.CY;
  b.moved = false;
  if (!r.smooth && !(b.flags & kEmitterVelocity)) return;
  ParticleParams Q = params;
  if (e.GetParamsAtTime(static_cast<float>(b.tb - r.dt), &Q, kParticleWhichCentre) == 0) {
    b.PCX = static_cast<float>(static_cast<double>(Q.centerX) * r.W);
    b.PCY = static_cast<float>(static_cast<double>(Q.centerY) * r.H);
    b.moved = b.CX != b.PCX || b.CY != b.PCY;
  }
  b.PPCX = b.PCX;
  b.PPCY = b.PCY;
  if (r.smooth && (b.flags & kEmitterVelocity) &&
      e.GetParamsAtTime(static_cast<float>(b.tb - 2 * r.dt), &Q, kParticleWhichCentre) == 0) {
    b.PPCX = static_cast<float>(static_cast<double>(Q.centerX) * r.W);
    b.PPCY = static_cast<float>(static_cast<double>(Q.centerY) * r.H);
  }
}

// The direction one frame before the birth, for the sweeping animations in smooth quality.
void ReadDirectionSweep(CEffect& e, const ParticleParams& params, const Replay& r, Birth& b) {
  b.swept = false;
  b.prevDir = b.dirU;
  if (r.smooth && (b.flags & kDirectionSweep)) {
    ParticleParams R = params;
    if (e.GetParamsAtTime(static_cast<float>(b.tb - r.dt), &R, kParticleWhichDirection) == 0) {
      b.prevDir = static_cast<float>(static_cast<double>(R.direction) * 360 * 1.42);
      b.swept = b.dirU != b.prevDir;
    }
  }
  b.Dd = b.dirU;
}

// The fractal speed profile, seeded by the direction.
void BuildFractalProfile(Birth& b) {
  // Only the low 16 bits of trunc(dirU) reach the seed.
  const int32_t low = std::isfinite(b.dirU) ? static_cast<int32_t>(std::trunc(std::fmod(b.dirU, 65536.0))) : 0;
  uint32_t s = (static_cast<uint32_t>(low) * 7u + 1u) & 0xFFFFu;
  if (s == 0) s = 777;
  ParticleRandom fr;
  fr.state = s;
  for (int32_t& v : b.fractal) v = fr.Draw() + 8192;
  for (int pass = 0; pass < 4; ++pass)
    for (int i = 0; i < 256; ++i) b.fractal[i] = (b.fractal[i] + b.fractal[(i + 1) & 255]) / 2;
}

// The transparency the opacity map gives a fraction f of the life.
int32_t Transparency(const ParticleParams& P, double f) {
  int64_t q = 256;
  switch (P.opacityMap) {
    case 1: q = TruncToInt((1 - f) * 256); break;
    case 2: q = TruncToInt(f * 256); break;
    case 3: {
      const int64_t v = TruncToInt(f * 512);
      q = v <= 256 ? v : 512 - v;
      break;
    }
    case 4: q = std::llabs(TruncToInt(256 - f * 512)); break;
    default: break;
  }
  return TruncToInt(256 - static_cast<double>(q) * P.opacity);
}

// The birth frame k frames before this one: its generator, its controls read at the birth
// time and everything its particles share. Skip: nothing of it is visible; EndReplay: no
// older birth frame can be either; Stop: a read was refused (the render was stopped).
BirthRead ReadBirth(CEffect& e, const ParticleParams& params, const Replay& r, int64_t k, const ImageView* input,
                    Birth& b) {
  b.rng.state = static_cast<uint32_t>(TruncToInt(r.t0 - static_cast<double>(k) * r.dt));
  b.a = static_cast<double>(k) + r.frac;
  b.f = b.a / r.L;
  b.tb = r.t - r.dt * b.a;
  if (!(b.tb > 0)) return r.dt > 0 || std::isnan(b.tb) ? BirthRead::EndReplay : BirthRead::Skip;

  b.P = params;
  if (e.GetParamsAtTime(static_cast<float>(b.tb), &b.P, kParticleWhichAll) != 0) return BirthRead::Stop;
  ParticleParams& P = b.P;
  P.opacityMap = Item(P.opacityMap, 6);
  P.colorMap = Item(P.colorMap, 4);
  P.animationType = Item(P.animationType, 13);
  P.particleType = Item(P.particleType, 21);

  b.count = static_cast<double>(P.birthRate) * 100;
  if (b.count == 0) return BirthRead::Skip;

  // The controls in pixels of this picture.
  b.dirU = static_cast<float>(static_cast<double>(P.direction) * 360 * 1.42);
  b.g = static_cast<float>(static_cast<double>(P.gravity) * r.Dg / 6000);
  b.RX = static_cast<float>(static_cast<double>(P.radiusX) * r.W);
  b.RY = static_cast<float>(static_cast<double>(P.radiusY) * r.H);
  b.CX = static_cast<float>(static_cast<double>(P.centerX) * r.W);
  b.CY = static_cast<float>(static_cast<double>(P.centerY) * r.H);
  b.TD = static_cast<float>(static_cast<double>(P.turbulence) * r.Dg);
  b.V = static_cast<float>(static_cast<double>(P.velocity) * r.Dg / 60);
  b.TT = P.turbulence;

  b.flags = kAnimationFlags[P.animationType] | kShapeFlags[P.particleType];
  b.birth = ColourWord(P.birthRed, P.birthGreen, P.birthBlue);
  b.death = ColourWord(P.deathRed, P.deathGreen, P.deathBlue);
  if (b.flags & kPointCount) b.count *= 0.2;
  const double mult = (b.flags & kThinned) ? 0.125 : 1.0;

  ReadEmitterMotion(e, params, r, b);
  ReadDirectionSweep(e, params, r, b);
  if (b.flags & kFractalProfile) BuildFractalProfile(b);

  b.A = b.a * r.u;
  b.B = b.A - 2 * r.u;
  if (!(b.B > 0)) b.B = 0;
  b.gA = b.g * (b.A * b.A), b.gB = b.g * (b.B * b.B);

  b.sizeBase = P.birthSize + (static_cast<double>(P.deathSize) - P.birthSize) * b.f;
  b.sizePx = b.sizeBase * r.Dg / 30;

  b.T = Transparency(P, b.f);
  if (b.T > 255) return BirthRead::Skip;

  if (P.colorMap == 1) b.flags |= kFixedColor;
  b.base = ParticleColor(P.colorMap, TruncToInt(b.CX), TruncToInt(b.CY), input, b.T, b.birth, b.death, b.f);

  b.N = b.count * r.u * mult;
  if (!(b.N >= 1) || !std::isfinite(b.N)) return BirthRead::Skip;
  b.spacing = r.u / b.N;
  b.M = std::max(P.birthSize, P.deathSize) * static_cast<double>(r.Dg) / 30;
  return BirthRead::Draw;
}

// One particle's draws from its birth frame's generator.
struct Draws {
  double X, Y;    // its place in the emitter's disc
  double U1, U2;  // spreads of the jet and wave animations
  double theta;   // its heading
  double rf;      // its speed as a fraction
  double sj;      // its size jitter
  double ph;      // its phase
  double ax = 0, ay = 0, az = 0;  // its tumbling angles
};

// The next particle's draws; false when thinning drops it or its place falls outside the
// emitter's disc.
bool DrawParticleRandoms(Birth& b, Draws* d) {
  ParticleRandom& rng = b.rng;
  if (b.flags & kThinned) {
    rng.Draw();
    if (((rng.state >> 18) & 3u) != 3u) return false;
  }
  d->X = rng.Draw() / 16384.0 - 1, d->Y = 1 - rng.Draw() / 16384.0;
  if (d->X * d->X + d->Y * d->Y > 1) return false;
  d->U1 = rng.Draw() / 16384.0 - 1;
  d->U2 = rng.Draw() / 16384.0 - 1;
  d->theta = rng.Draw() / 64.0;
  d->rf = std::sqrt(rng.Draw() / 32768.0);
  d->sj = rng.Draw() / 65536.0;
  d->ph = rng.Draw() / 64.0;
  if (b.flags & kTumbling) {
    const int32_t r9 = rng.Draw(), r10 = rng.Draw(), r11 = rng.Draw();
    d->ax = r10 / 16384.0 * 180;
    d->ay = (r11 / 16384.0 - 1) * 180;
    d->az = (2 - r9 / 16384.0) * 180;
  }
  return true;
}

// Where the particle left the emitter, ti into its birth frame: on the path of a moving
// centre, else about the centre. False when that is no finite place.
bool EmitterPlace(const Replay& r, const Birth& b, const Draws& d, double ti, double* Ex, double* Ey) {
  if (b.moved) {
    *Ex = (b.CX * (r.u - ti) + b.PCX * ti) / r.u + d.X * b.RX;
    *Ey = (b.CY * (r.u - ti) + b.PCY * ti) / r.u + d.Y * b.RY;
  } else {
    *Ex = b.CX + d.X * b.RX;
    *Ey = b.CY + d.Y * b.RY;
  }
  return std::isfinite(*Ex) && std::isfinite(*Ey);
}

// The particle's colour: from where it left the emitter unless the colour is fixed, faded
// by its phase under the twinkling opacity map. False when it is not visible.
bool ParticleColour(const Birth& b, const Draws& d, const ImageView* input, double Ex, double Ey, double ti,
                    double L, const float* sine, ARGB* colour) {
  const ParticleParams& P = b.P;
  *colour = b.base;
  if ((b.RX != 0 || b.RY != 0) && !(b.flags & kFixedColor))
    *colour = ParticleColor(P.colorMap, TruncToInt(Ex), TruncToInt(Ey), input, b.T, b.birth, b.death, b.f + ti / L);
  if (P.opacityMap == 5) {
    const double angle = d.ph + 3 * b.f * b.Dd;
    if (!std::isfinite(angle)) return false;
    const double s = sine[WrapTrunc(angle, 512, 511)];
    *colour = WithAlpha(*colour, TruncToInt(Alpha(*colour) * (s + 1) * 0.5));
  }
  return Alpha(*colour) != 0;
}

// Where a particle is now (P) and where it was two frames ago (Q): the two ends of a trail.
struct Path {
  double Px = 0, Py = 0, Qx = 0, Qy = 0;
  double Ap;  // its age, ti into the frame in smooth quality
};

// The particle's path under the frame's animation, ti into its birth frame. The heading
// sweeps on first (Dd carries to the next particle). False when the path is no finite place.
bool MoveParticle(const Replay& r, Birth& b, Draws& d, double ti, double Ex, double Ey, Path* path) {
  const ParticleParams& P = b.P;
  const double u = r.u;
  const double TT = b.TT, V = b.V, TD = b.TD;
  if (b.swept) b.Dd = (b.prevDir * ti + b.dirU * (u - ti)) / u;
  const double Dd = b.Dd;
  double& theta = d.theta;
  theta += Dd;
  if (!std::isfinite(theta)) return false;

  // The emitter's own velocity, for the animations that follow it.
  double EVx = 0, EVy = 0;
  if (b.flags & kEmitterVelocity) {
    if (r.smooth) {
      EVx = (b.CX * (u - ti) + b.PCX * (2 * ti - u) - b.PPCX * ti) / (u * u);
      EVy = (b.CY * (u - ti) + b.PCY * (2 * ti - u) - b.PPCY * ti) / (u * u);
    } else {
      EVx = static_cast<double>(b.CX) - b.PCX;
      EVy = static_cast<double>(b.CY) - b.PCY;
    }
  }

  // Smooth quality ages each particle by its place in the frame.
  double Ap = b.A, Bp = b.B;
  if (r.smooth) {
    Ap = b.A + ti;
    Bp = b.B + ti;
    b.gA = b.g * (Ap * Ap);
    b.gB = b.g * (Bp * Bp);
  }
  const double gA = b.gA, gB = b.gB;
  const double rf = d.rf;
  path->Ap = Ap;
  double &Px = path->Px, &Py = path->Py, &Qx = path->Qx, &Qy = path->Qy;
  switch (P.animationType) {
    case 1:
    case 2: {
      double sp = rf * V;
      if (P.animationType == 2) {
        const double F = Lookup(b.fractal, theta / 2, r.smooth, 256, 255);
        const double R = (1 - TT / 2.0) * rf + (TT / 2.0) * F / 32768;
        sp = R * V;
      }
      const double sn = r.S(theta), cs = r.C(theta);
      Px = Ex + Ap * sp * sn;
      Py = Ey + Ap * sp * cs + gA;
      Qx = Ex + Bp * sp * sn;
      Qy = Ey + Bp * sp * cs + gB;
      break;
    }
    case 3: {
      const double divA = TT * Ap + 32, divB = TT * Bp + 32;
      if (divA == 0 || divB == 0) return false;
      const double da = 32 * rf * V * Ap / divA, db = 32 * rf * V * Bp / divB;
      const double sn = r.S(theta), cs = r.C(theta);
      Px = Ex + da * sn;
      Py = Ey + da * cs + gA;
      Qx = Ex + db * sn;
      Qy = Ey + db * cs + gB;
      break;
    }
    case 4:
    case 5: {
      double w = Dd;
      if (P.animationType == 5) {
        w = (1 - rf) * Dd;
        if (std::fmod(std::trunc(theta), 2.0) != 0) w = -w;
      }
      const double divA = TT * Ap + 16, divB = TT * Bp + 16;
      if (divA == 0 || divB == 0) return false;
      const double phiA = theta + Ap * w / divA, phiB = theta + Bp * w / divB;
      const double R = rf * V;
      Px = Ex + Ap * R * r.S(phiA);
      Py = Ey + Ap * R * r.C(phiA) + gA;
      Qx = Ex + Bp * R * r.S(phiB);
      Qy = Ey + Bp * R * r.C(phiB) + gB;
      break;
    }
    case 6: {
      const double divA = TT * Ap + 8, divB = TT * Bp + 8;
      if (divA == 0 || divB == 0) return false;
      const double phiA = theta + Dd * Ap / divA, phiB = theta + Dd * Bp / divB;
      const double Vr = (rf + 8) * V / 16;
      Px = Ex + 2 * gA * r.S(phiA);
      Py = Ey - Ap * Vr;
      Qx = Ex + 2 * gB * r.S(phiB);
      Qy = Ey - Bp * Vr;
      break;
    }
    case 7: {
      const double K = 10 + 0.05 * Dd;
      const double w = r.S(theta) * V / 8;
      const double Vy = (r.C(theta) + 0.5) * V / 8;
      const double wa = w + TD * (rf + 1) * r.S(d.ph + Ap * K) / 512;
      const double wb = w + TD * (rf + 1) * r.S(d.ph + Bp * K) / 512;
      Px = Ex + Ap * wa;
      Py = Ey - Ap * Vy - gA;
      Qx = Ex + Bp * wb;
      Qy = Ey - Bp * Vy - gB;
      break;
    }
    case 8:
    case 9:
    case 10:
    case 11: {
      const double phi = Dd + 128 * d.U1 * TT + 256;
      double sp = (P.animationType == 8 || P.animationType == 10) ? rf * V : V;
      if (P.animationType >= 10 && d.U2 < 0) sp = -sp;
      const double sn = r.S(phi), cs = r.C(phi);
      Px = Ex + Ap * sp * sn;
      Py = Ey + Ap * sp * cs + gA;
      Qx = Ex + Bp * sp * sn;
      Qy = Ey + Bp * sp * cs + gB;
      break;
    }
    default: {  // 12 and 13 follow the emitter
      double Jx = 0, Jy = 0;
      if (TT != 0) {
        Jx = r.S(theta) * rf * TT / 4;
        Jy = r.C(theta) * rf * TT / 4;
      }
      double vx, vy;
      if (P.animationType == 12) {
        vx = Jx + EVx * (rf - 1.5) / 16;
        vy = Jy + EVy * (rf - 1.5) / 16;
      } else {
        vx = Jx - EVy * d.U1 / 32;
        vy = Jy + EVx * d.U1 / 32;
      }
      Px = Ex + Ap * V * vx;
      Py = Ey + Ap * V * vy + gA;
      Qx = Ex + Bp * V * vx;
      Qy = Ey + Bp * V * vy + gB;
      break;
    }
  }
  return std::isfinite(Px) && std::isfinite(Py) && std::isfinite(Qx) && std::isfinite(Qy);
}

// The particle's shape at its place on the path, turned where it tumbles and shaded where
// its shape shows a face to the light.
void DrawParticleShape(const Birth& b, const Draws& d, const Path& path, double Ex, double Ey, ARGB colour,
                       const ImageView* input, const ImageView* output) {
  static const Vector3 kLight{0, 0, 1};
  const ParticleParams& P = b.P;
  const double spin = b.Dd * path.Ap / 90;
  const double sz = b.sizePx * (0.5 + d.sj);
  const double Px = path.Px, Py = path.Py, Qx = path.Qx, Qy = path.Qy;
  const float fPx = static_cast<float>(Px), fPy = static_cast<float>(Py);
  const float fQx = static_cast<float>(Qx), fQy = static_cast<float>(Qy);
  const float fsz = static_cast<float>(sz);
  Matrix3 m;
  if (b.flags & kTumbling)
    EulerRotation(&m, static_cast<float>(d.ax + spin), static_cast<float>(d.ay + spin), static_cast<float>(d.az), 0);

  // The shaded 3D poly and square turn lighter or darker with their face.
  if (P.particleType == 18 || P.particleType == 20) {
    const double z = static_cast<double>(m.m[8]) * m.m[8];
    if (z > 0.5)
      colour = Lighten(colour, TruncToInt((z - 0.5) * 384));
    else if (z < 0.5)
      colour = Darken(colour, TruncToInt((0.5 - z) * 384));
  }

  const Vector3& light = kLight;
  const Vector3 ctr{fPx, fPy, 0};
  const float alpha = static_cast<float>(Alpha(colour) / 255.0);
  const float fM = static_cast<float>(b.M), fEx = static_cast<float>(Ex), fEy = static_cast<float>(Ey);
  switch (P.particleType) {
    case 1: DrawPointTrailUnder(fPx, fPy, fQx, fQy, colour, output); break;
    case 2: DrawTrailAA(fPx, fPy, fQx, fQy, colour, output); break;
    case 3: DrawStar(static_cast<float>(sz * 4), fPx, fPy, colour, output); break;
    case 4: DrawDrop(fsz, fPx, fPy, colour, output, fQx, fQy, Px != Qx || Py != Qy); break;
    case 5:
      DrawMotionPolygon(static_cast<float>(b.sizeBase * (0.5 + d.sj) * 0.2), {fPx, fPy}, {fQx, fQy}, colour, output);
      break;
    case 6: DrawShadedSphere(fsz, fPx, fPy, colour, output); break;
    case 7: DrawFadedSphere(fsz, fPx, fPy, colour, output); break;
    case 8: DrawShadedFadedSphere(fsz, fPx, fPy, colour, output); break;
    case 9: DrawBubble(fsz, fPx, fPy, colour, output); break;
    case 10:
    case 11:
    case 12:
    case 13: {
      static const int32_t kModes[4] = {0, 1, 5, 6};
      DrawLens(kModes[P.particleType - 10], fsz, fPx, fPy, input, output, Alpha(colour), 0, nullptr);
      break;
    }
    case 14: DrawCubeShaded(fsz, fPx, fPy, m, light, colour, output); break;
    case 15: DrawCubeTextured(fsz, ctr, m, light, fM, fEx, fEy, alpha, input, output); break;
    case 16: DrawTetraShaded(fsz, fPx, fPy, m, light, colour, output); break;
    case 17: DrawTetraTextured(fsz, ctr, m, light, fM, fEx, fEy, alpha, input, output); break;
    case 18: DrawPolyShaded(fsz, fPx, fPy, m, colour, 0, output); break;
    case 19: DrawPolyTextured(fsz, ctr, m, light, fM, fEx, fEy, alpha, 0, input, output); break;
    case 20: DrawSquareShaded(fsz, fPx, fPy, m, colour, output); break;
    default: DrawSquareTextured(fsz, ctr, m, light, fM, fEx, fEy, alpha, input, output); break;
  }
}

}  // namespace

int32_t ParticleSystemEffect::Render() {
  if (!input || !output) return 0;
  FillView(output, nullptr);

  Replay r;
  r.t = info.time, r.dt = info.timeStep;
  const double fps = info.frameRate;
  if (params.longevity == 0 || r.t == 0 || fps == 0 || r.dt == 0) return 0;
  // Nothing sensible is drawn at a time or rate that is not a number.
  if (!std::isfinite(r.t) || !std::isfinite(r.dt) || !std::isfinite(fps)) return 0;
  r.t0 = static_cast<double>(info.frame) * r.dt;
  r.frac = r.t0 == r.t ? 0.0 : (r.t - r.t0) / r.dt;
  r.L = fps * params.longevity;
  if (r.L < 0) return 0;
  r.smooth = quality == 2;
  r.W = static_cast<float>(output->clipRight - output->clipLeft);
  r.H = static_cast<float>(output->clipBottom - output->clipTop);
  r.Dg = static_cast<float>(std::sqrt(static_cast<double>(r.W) * r.W + static_cast<double>(r.H) * r.H));
  r.u = 30.0 / fps;
  r.sine = Sines().v;

  // The birth frames from the youngest, each replaying its particles to now. With a positive
  // step the birth times only fall, so the first one at or before 0 ends the replay.
  Birth b;
  int64_t budget = kMaxParticleSlots;
  for (int64_t k = 1; static_cast<double>(k) < r.L && budget > 0; ++k) {
    --budget;
    // Runs of skipped frames can be stopped too.
    if ((k & 0xFFFF) == 0) {
      ParticleParams probe = params;
      if (GetParamsAtTime(static_cast<float>(r.t), &probe, kParticleWhichCentre) != 0) return 0;
    }
    const BirthRead read = ReadBirth(*this, params, r, k, input, b);
    if (read == BirthRead::Stop) return 0;
    if (read == BirthRead::EndReplay) break;
    if (read == BirthRead::Skip) continue;

    for (int64_t i = 0; static_cast<double>(i) < b.N && budget > 0; ++i, --budget) {
      // A long frame can be stopped: the status word makes every read fail. One shape can
      // cover the whole picture, so this asks every 64 particles.
      if ((i & 63) == 63) {
        ParticleParams probe = params;
        if (GetParamsAtTime(static_cast<float>(b.tb), &probe, kParticleWhichCentre) != 0) return 0;
      }
      Draws d;
      if (!DrawParticleRandoms(b, &d)) continue;
      const double ti = static_cast<double>(i) * b.spacing;
      double Ex, Ey;
      if (!EmitterPlace(r, b, d, ti, &Ex, &Ey)) continue;
      ARGB colour;
      if (!ParticleColour(b, d, input, Ex, Ey, ti, r.L, r.sine, &colour)) continue;
      Path path;
      if (!MoveParticle(r, b, d, ti, Ex, Ey, &path)) continue;
      DrawParticleShape(b, d, path, Ex, Ey, colour, input, output);
    }
  }
  return 1;
}

}  // namespace particle_system
