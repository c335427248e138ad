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

int32_t ParticleSystemEffect::Render() {
  // 1, 2: views, then a cleared output.
  if (!input || !output) return 0;
  FillView(output, nullptr);

  // 3: timing.
  const double t = info.time, dt = info.timeStep, fps = info.frameRate;
  if (params.longevity == 0 || t == 0 || fps == 0 || dt == 0) return 0;
  // Nothing sensible is drawn at a time or rate that is not a number.
  if (!std::isfinite(t) || !std::isfinite(dt) || !std::isfinite(fps)) return 0;
  const double t0 = static_cast<double>(info.frame) * dt;
  const double frac = t0 == t ? 0.0 : (t - t0) / dt;
  const double L = fps * params.longevity;
  if (L < 0) return 0;

  const bool smooth = quality == 2;
  const float W = static_cast<float>(output->clipRight - output->clipLeft);
  const float H = static_cast<float>(output->clipBottom - output->clipTop);
  const float Dg = static_cast<float>(std::sqrt(static_cast<double>(W) * W + static_cast<double>(H) * H));
  const double u = 30.0 / fps;
  const float* sine = Sines().v;
  auto S = [&](double a) { return Lookup(sine, a, smooth, 512, 511); };
  auto C = [&](double a) { return S(a + 128); };
  const Vector3 light{0, 0, 1};
  int32_t fractal[256];

  // 4: birth frames from the youngest. With a positive step the birth times only fall, so
  // the first one at or before 0 ends the replay.
  int64_t budget = kMaxParticleSlots;
  for (int64_t k = 1; static_cast<double>(k) < L && budget > 0; ++k) {
    --budget;
    // Runs of skipped frames can be stopped too.
    if ((k & 0xFFFF) == 0) {
      ParticleParams probe = params;
      if (GetParamsAtTime(static_cast<float>(t), &probe, kParticleWhichCentre) != 0) return 0;
    }
    // 5
    ParticleRandom rng;
    rng.state = static_cast<uint32_t>(TruncToInt(t0 - static_cast<double>(k) * dt));
    const double a = static_cast<double>(k) + frac;
    const double f = a / L;
    const double tb = t - dt * a;
    if (!(tb > 0)) {
      if (dt > 0 || std::isnan(tb)) break;
      continue;
    }

    // 6
    ParticleParams P = params;
    if (GetParamsAtTime(static_cast<float>(tb), &P, kParticleWhichAll) != 0) return 0;
    P.opacityMap = Item(P.opacityMap, 6);
    P.colorMap = Item(P.colorMap, 4);
    P.animationType = Item(P.animationType, 13);
    P.particleType = Item(P.particleType, 21);

    // 7
    double count = static_cast<double>(P.birthRate) * 100;
    if (count == 0) continue;

    // 8
    const float dirU = static_cast<float>(static_cast<double>(P.direction) * 360 * 1.42);
    const float g = static_cast<float>(static_cast<double>(P.gravity) * Dg / 6000);
    const float RX = static_cast<float>(static_cast<double>(P.radiusX) * W);
    const float RY = static_cast<float>(static_cast<double>(P.radiusY) * H);
    const float CX = static_cast<float>(static_cast<double>(P.centerX) * W);
    const float CY = static_cast<float>(static_cast<double>(P.centerY) * H);
    const float TD = static_cast<float>(static_cast<double>(P.turbulence) * Dg);
    const float V = static_cast<float>(static_cast<double>(P.velocity) * Dg / 60);
    const float TT = P.turbulence;

    // 9, 10
    uint32_t flags = kAnimationFlags[P.animationType] | kShapeFlags[P.particleType];
    const ARGB birth = ColourWord(P.birthRed, P.birthGreen, P.birthBlue);
    const ARGB death = ColourWord(P.deathRed, P.deathGreen, P.deathBlue);
    if (flags & kPointCount) count *= 0.2;
    const double mult = (flags & kThinned) ? 0.125 : 1.0;

    // 11: the centre one (and two) frames earlier. A read that fails counts as not moved.
    float PCX = CX, PCY = CY, PPCX = CX, PPCY = CY;
    bool moved = false;
    if (smooth || (flags & kEmitterVelocity)) {
      ParticleParams Q = params;
      if (GetParamsAtTime(static_cast<float>(tb - dt), &Q, kParticleWhichCentre) == 0) {
        PCX = static_cast<float>(static_cast<double>(Q.centerX) * W);
        PCY = static_cast<float>(static_cast<double>(Q.centerY) * H);
        moved = CX != PCX || CY != PCY;
      }
      PPCX = PCX;
      PPCY = PCY;
      if (smooth && (flags & kEmitterVelocity) &&
          GetParamsAtTime(static_cast<float>(tb - 2 * dt), &Q, kParticleWhichCentre) == 0) {
        PPCX = static_cast<float>(static_cast<double>(Q.centerX) * W);
        PPCY = static_cast<float>(static_cast<double>(Q.centerY) * H);
      }
    }

    // 12
    bool swept = false;
    float prevDir = dirU;
    if (smooth && (flags & kDirectionSweep)) {
      ParticleParams R = params;
      if (GetParamsAtTime(static_cast<float>(tb - dt), &R, kParticleWhichDirection) == 0) {
        prevDir = static_cast<float>(static_cast<double>(R.direction) * 360 * 1.42);
        swept = dirU != prevDir;
      }
    }
    double Dd = dirU;

    // 13
    if (flags & kFractalProfile) {
      // Only the low 16 bits of trunc(dirU) reach the seed.
      const int32_t low = std::isfinite(dirU) ? static_cast<int32_t>(std::trunc(std::fmod(dirU, 65536.0))) : 0;
      uint32_t s = (static_cast<uint32_t>(low) * 7u + 1u) & 0xFFFFu;
      if (s == 0) s = 777;
      ParticleRandom fr;
      fr.state = s;
      for (int32_t& e : fractal) e = fr.Draw() + 8192;
      for (int pass = 0; pass < 4; ++pass)
        for (int i = 0; i < 256; ++i) fractal[i] = (fractal[i] + fractal[(i + 1) & 255]) / 2;
    }

    // 14
    const double A = a * u;
    double B = A - 2 * u;
    if (!(B > 0)) B = 0;
    double gA = g * (A * A), gB = g * (B * B);

    // 15
    const double sizeBase = P.birthSize + (static_cast<double>(P.deathSize) - P.birthSize) * f;
    const double sizePx = sizeBase * Dg / 30;

    // 16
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
    const int32_t T = TruncToInt(256 - static_cast<double>(q) * P.opacity);
    if (T > 255) continue;

    // 17, 18
    if (P.colorMap == 1) flags |= kFixedColor;
    const ARGB base =
        ParticleColor(P.colorMap, TruncToInt(CX), TruncToInt(CY), input, T, birth, death, f);

    // 19
    const double N = count * u * mult;
    if (!(N >= 1) || !std::isfinite(N)) continue;
    const double spacing = u / N;
    const double M = std::max(P.birthSize, P.deathSize) * static_cast<double>(Dg) / 30;

    // 20: the slots of this birth frame.
    for (int64_t i = 0; static_cast<double>(i) < N && budget > 0; ++i, --budget) {
      // A long frame can be stopped: the status word makes every read fail. One shape can
      // cover the whole picture, so this asks every 64 slots.
      if ((i & 63) == 63) {
        ParticleParams probe = params;
        if (GetParamsAtTime(static_cast<float>(tb), &probe, kParticleWhichCentre) != 0) return 0;
      }
      // 21
      if (flags & kThinned) {
        rng.Draw();
        if (((rng.state >> 18) & 3u) != 3u) continue;
      }
      // 22
      const double X = rng.Draw() / 16384.0 - 1, Y = 1 - rng.Draw() / 16384.0;
      if (X * X + Y * Y > 1) continue;
      const double U1 = rng.Draw() / 16384.0 - 1;
      const double U2 = rng.Draw() / 16384.0 - 1;
      double theta = rng.Draw() / 64.0;
      const double rf = std::sqrt(rng.Draw() / 32768.0);
      const double sj = rng.Draw() / 65536.0;
      const double ph = rng.Draw() / 64.0;
      double ax = 0, ay = 0, az = 0;
      if (flags & kTumbling) {
        const int32_t r9 = rng.Draw(), r10 = rng.Draw(), r11 = rng.Draw();
        ax = r10 / 16384.0 * 180;
        ay = (r11 / 16384.0 - 1) * 180;
        az = (2 - r9 / 16384.0) * 180;
      }

      // 23
      const double ti = static_cast<double>(i) * spacing;
      double Ex, Ey;
      if (moved) {
        Ex = (CX * (u - ti) + PCX * ti) / u + X * RX;
        Ey = (CY * (u - ti) + PCY * ti) / u + Y * RY;
      } else {
        Ex = CX + X * RX;
        Ey = CY + Y * RY;
      }
      if (!std::isfinite(Ex) || !std::isfinite(Ey)) continue;

      // 24
      ARGB colour = base;
      if ((RX != 0 || RY != 0) && !(flags & kFixedColor))
        colour = ParticleColor(P.colorMap, TruncToInt(Ex), TruncToInt(Ey), input, T, birth, death, f + ti / L);

      // 25, 26
      if (P.opacityMap == 5) {
        const double angle = ph + 3 * f * Dd;
        if (!std::isfinite(angle)) continue;
        const double s = sine[WrapTrunc(angle, 512, 511)];
        colour = WithAlpha(colour, TruncToInt(Alpha(colour) * (s + 1) * 0.5));
      }
      if (Alpha(colour) == 0) continue;

      // 27
      if (swept) Dd = (prevDir * ti + dirU * (u - ti)) / u;
      theta += Dd;
      if (!std::isfinite(theta)) continue;

      // 28
      double EVx = 0, EVy = 0;
      if (flags & kEmitterVelocity) {
        if (smooth) {
          EVx = (CX * (u - ti) + PCX * (2 * ti - u) - PPCX * ti) / (u * u);
          EVy = (CY * (u - ti) + PCY * (2 * ti - u) - PPCY * ti) / (u * u);
        } else {
          EVx = static_cast<double>(CX) - PCX;
          EVy = static_cast<double>(CY) - PCY;
        }
      }

      // 29
      double Ap = A, Bp = B;
      if (smooth) {
        Ap = A + ti;
        Bp = B + ti;
        gA = g * (Ap * Ap);
        gB = g * (Bp * Bp);
      }

      // 30
      double Px = 0, Py = 0, Qx = 0, Qy = 0;
      switch (P.animationType) {
        case 1:
        case 2: {
          double sp = rf * V;
          if (P.animationType == 2) {
            const double F = Lookup(fractal, theta / 2, smooth, 256, 255);
            const double R = (1 - TT / 2.0) * rf + (TT / 2.0) * F / 32768;
            sp = R * V;
          }
          const double sn = S(theta), cs = C(theta);
          Px = Ex + Ap * sp * sn;
          Py = Ey + Ap * sp * cs + gA;
          Qx = Ex + Bp * sp * sn;
          Qy = Ey + Bp * sp * cs + gB;
          break;
        }
        case 3: {
          const double divA = TT * Ap + 32, divB = TT * Bp + 32;
          if (divA == 0 || divB == 0) continue;
          const double da = 32 * rf * V * Ap / divA, db = 32 * rf * V * Bp / divB;
          const double sn = S(theta), cs = C(theta);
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
          if (divA == 0 || divB == 0) continue;
          const double phiA = theta + Ap * w / divA, phiB = theta + Bp * w / divB;
          const double R = rf * V;
          Px = Ex + Ap * R * S(phiA);
          Py = Ey + Ap * R * C(phiA) + gA;
          Qx = Ex + Bp * R * S(phiB);
          Qy = Ey + Bp * R * C(phiB) + gB;
          break;
        }
        case 6: {
          const double divA = TT * Ap + 8, divB = TT * Bp + 8;
          if (divA == 0 || divB == 0) continue;
          const double phiA = theta + Dd * Ap / divA, phiB = theta + Dd * Bp / divB;
          const double Vr = (rf + 8) * V / 16;
          Px = Ex + 2 * gA * S(phiA);
          Py = Ey - Ap * Vr;
          Qx = Ex + 2 * gB * S(phiB);
          Qy = Ey - Bp * Vr;
          break;
        }
        case 7: {
          const double K = 10 + 0.05 * Dd;
          const double w = S(theta) * V / 8;
          const double Vy = (C(theta) + 0.5) * V / 8;
          const double wa = w + TD * (rf + 1) * S(ph + Ap * K) / 512;
          const double wb = w + TD * (rf + 1) * S(ph + Bp * K) / 512;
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
          const double phi = Dd + 128 * U1 * TT + 256;
          double sp = (P.animationType == 8 || P.animationType == 10) ? rf * V : static_cast<double>(V);
          if (P.animationType >= 10 && U2 < 0) sp = -sp;
          const double sn = S(phi), cs = C(phi);
          Px = Ex + Ap * sp * sn;
          Py = Ey + Ap * sp * cs + gA;
          Qx = Ex + Bp * sp * sn;
          Qy = Ey + Bp * sp * cs + gB;
          break;
        }
        default: {  // 12, 13
          double Jx = 0, Jy = 0;
          if (TT != 0) {
            Jx = S(theta) * rf * TT / 4;
            Jy = C(theta) * rf * TT / 4;
          }
          double vx, vy;
          if (P.animationType == 12) {
            vx = Jx + EVx * (rf - 1.5) / 16;
            vy = Jy + EVy * (rf - 1.5) / 16;
          } else {
            vx = Jx - EVy * U1 / 32;
            vy = Jy + EVx * U1 / 32;
          }
          Px = Ex + Ap * V * vx;
          Py = Ey + Ap * V * vy + gA;
          Qx = Ex + Bp * V * vx;
          Qy = Ey + Bp * V * vy + gB;
          break;
        }
      }
      if (!std::isfinite(Px) || !std::isfinite(Py) || !std::isfinite(Qx) || !std::isfinite(Qy)) continue;

      // 31
      const double spin = Dd * Ap / 90;
      const double sz = sizePx * (0.5 + sj);
      const float fPx = static_cast<float>(Px), fPy = static_cast<float>(Py);
      const float fQx = static_cast<float>(Qx), fQy = static_cast<float>(Qy);
      const float fsz = static_cast<float>(sz);
      Matrix3 m;
      if (flags & kTumbling)
        EulerRotation(&m, static_cast<float>(ax + spin), static_cast<float>(ay + spin), static_cast<float>(az), 0);

      // 32
      if (P.particleType == 18 || P.particleType == 20) {
        const double z = static_cast<double>(m.m[8]) * m.m[8];
        if (z > 0.5)
          colour = Lighten(colour, TruncToInt((z - 0.5) * 384));
        else if (z < 0.5)
          colour = Darken(colour, TruncToInt((0.5 - z) * 384));
      }

      // 33
      const Vector3 ctr{fPx, fPy, 0};
      const float alpha = static_cast<float>(Alpha(colour) / 255.0);
      const float fM = static_cast<float>(M), fEx = static_cast<float>(Ex), fEy = static_cast<float>(Ey);
      switch (P.particleType) {
        case 1: DrawPointTrailUnder(fPx, fPy, fQx, fQy, colour, output); break;
        case 2: DrawTrailAA(fPx, fPy, fQx, fQy, colour, output); break;
        case 3: DrawStar(static_cast<float>(sz * 4), fPx, fPy, colour, output); break;
        case 4: DrawDrop(fsz, fPx, fPy, colour, output, fQx, fQy, Px != Qx || Py != Qy); break;
        case 5:
          DrawMotionPolygon(static_cast<float>(sizeBase * (0.5 + sj) * 0.2), {fPx, fPy}, {fQx, fQy}, colour, output);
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
  }
  // 34
  return 1;
}

}  // namespace particle_system
