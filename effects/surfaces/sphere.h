// Sphere: the picture wrapped on a lit sphere seen in perspective, with a view through
// transparent areas onto the inside of the back half, reflections, shadows and a middle layer.
#pragma once

#include <array>
#include <cstddef>

#include "controls.h"
#include "effect.h"
#include "lanes.h"
#include "plugin_spec.h"
#include "math_toolkit.h"
#include "pixel_toolkit.h"

namespace sphere {

struct SphereParams {
  float xRotation;     // turns
  float yRotation;     // turns
  float zRotation;     // turns
  float radius;        // fraction of the output diagonal
  float lightAngle;    // turns, in the picture plane
  float lightDepth;    // along the view axis
  float ambient;
  float diffuse;
  float specular;
  float roughness;
  float reflectivity;  // 1 = full
  float centreX;       // fraction of the output width
  float centreY;       // fraction of the output height
  int32_t reserved;    // always 3, read by nothing
  int32_t renderWhat;  // 1 front and back, 2 front only, 3 back only
  int32_t shadows;
  int32_t falloff;
};

inline constexpr const char* kSphereRenderItems[] = {"Front & Back", "Front Only", "Back Only"};

// The rotation scrubbers hold degrees in the host; the wrapper turns them into turns.
inline constexpr ControlSpec kSphereControls[] = {
    {.slot = 3, .label = "Radius", .id = ControlId("Radi"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.25},
     .field = {offsetof(SphereParams, radius)}},
    {.slot = 0, .label = "X - Rotation", .id = ControlId("AngX"), .kind = Kind::Scrubber, .min = -360, .max = 360,
     .def = {0}, .field = {offsetof(SphereParams, xRotation)}, .read = Read::TurnsDiv},
    {.slot = 1, .label = "Y - Rotation", .id = ControlId("AngY"), .kind = Kind::Scrubber, .min = -360, .max = 360,
     .def = {0}, .field = {offsetof(SphereParams, yRotation)}, .read = Read::TurnsDiv},
    {.slot = 2, .label = "Z - Rotation", .id = ControlId("AngZ"), .kind = Kind::Scrubber, .min = -360, .max = 360,
     .def = {0}, .field = {offsetof(SphereParams, zRotation)}, .read = Read::TurnsDiv},
    {.slot = 4, .label = "Light Angle", .id = ControlId("Angl"), .kind = Kind::Slider, .min = -2, .max = 2,
     .def = {0.125}, .field = {offsetof(SphereParams, lightAngle)}},
    {.slot = 5, .label = "Light Depth", .id = ControlId("Deth"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0},
     .field = {offsetof(SphereParams, lightDepth)}},
    {.slot = 6, .label = "Ambient", .id = ControlId("Ambi"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.12},
     .field = {offsetof(SphereParams, ambient)}},
    {.slot = 7, .label = "Diffuse", .id = ControlId("Difu"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.5},
     .field = {offsetof(SphereParams, diffuse)}},
    {.slot = 8, .label = "Specular", .id = ControlId("Spec"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.5},
     .field = {offsetof(SphereParams, specular)}},
    {.slot = 9, .label = "Roughness", .id = ControlId("Fine"), .kind = Kind::Slider, .min = -2, .max = 2, .def = {0.25},
     .field = {offsetof(SphereParams, roughness)}},
    {.slot = 10, .label = "Reflectivity", .id = ControlId("Refl"), .kind = Kind::Slider, .min = -2, .max = 2,
     .def = {0}, .field = {offsetof(SphereParams, reflectivity)}},
    {.slot = 11, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(SphereParams, centreX), offsetof(SphereParams, centreY)}},
    {.slot = 14, .label = "Render What?", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {1},
     .field = {offsetof(SphereParams, renderWhat)}, .items = kSphereRenderItems, .itemCount = 3},
    {.slot = 15, .label = "Shadows", .id = ControlId("ShTy"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(SphereParams, shadows)}},
    {.slot = 16, .label = "Falloff", .id = ControlId("FlOf"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(SphereParams, falloff)}},
};

struct SphereVec {
  double x = 0, y = 0, z = 0;
};

// The noise's hash of one lattice point, from the low 32 bits of each coordinate.
double SphereLatticeHash(int64_t a, int64_t b, int64_t c);
// The fractal grey-noise environment at a point, about -2 to 2. The lattice is 10000 times
// finer than the coordinates and runs in 64 bits; a coordinate that is not finite, or too
// large for that lattice, gives NaN (the caller's mid grey).
double SphereNoise(double x, double y, double z);
// The same noise with its sub-cells chosen by index instead of by a branch: the same bits.
double SphereNoiseIndexed(double x, double y, double z);
// The grey level 127 + 120 * noise, clamped to 0..255; 127 where the noise is NaN.
int32_t SphereNoiseGrey(double x, double y, double z);
// SphereNoise at count points, several at once on the widest lanes FrameLanes() allows.
void SphereNoises(const std::array<double, 3>* pts, int count, double* noise);
// FastSqrt(float(x)) of count values, several at once on the widest lanes FrameLanes() allows.
void SphereFastSqrts(const double* x, int count, double* out);

// Texture coordinates (fractions) of a direction on the unit sphere: U once around, V from
// the top pole (0) to the bottom pole (1).
void SphereUV(double mx, double my, double mz, double* u, double* v);

// Everything one render derives from the parameters and the views.
struct SphereSetup {
  int32_t width = 0, height = 0;  // output clip size
  double ka = 0, kd = 0, ks = 0, n = 1, r = 0;
  int32_t reflAmount = 0;          // trunc(r), for LerpARGB
  SphereVec light;
  double alpha = 0, beta = 0, gamma = 0;  // degrees, beta with its +180
  Matrix3 m;
  double d = 0, radius = 0, p = 0, z0 = 0, bo = 0, bi = 0, cx = 0, cy = 0;
  double texScaleX = 0, texScaleY = 0, mapScaleX = 0, mapScaleY = 0;
  bool front = false, back = false, shadows = false, falloff = false, useMap = false, useMiddle = false;
  bool bilinear = false;  // full quality; else nearest. Clamped edges either way
  bool opaqueCover = false;  // counting draws only: every texel the texture positions reach is opaque
  LaneWidth lanes = LaneWidth::kScalar;  // the plain loops, or the noise's branch-free forms and the vector paths
};

class SphereEffect : public CEffect {
 public:
  SphereEffect() { SetDefaults(); }
  const char* GetName() const override { return "SphereEffect"; }
  void SetImages(const FrameInfo* info) override;
  int32_t Render() override;
  void SetDefaults() override {
    ApplyControlDefaults(kSphereControls, &params);
    params.reserved = 3;
  }
  VORN_EFFECT_PARAM_BLOCK(SphereParams);

  ImageView* reflection = nullptr;
  ImageView* middle = nullptr;
};

// The render's preparation (everything before the pixel loop) for these views; false when
// the render draws no sphere. The output is cleared (and the middle layer copied) here.
bool SpherePrepare(const SphereParams& p, int32_t quality, const ImageView* output,
                   const ImageView* reflection, const ImageView* middle, SphereSetup* s);
// Draws every row in place, the frame random draws in pixel order on any number of threads.
void SphereDraw(const SphereSetup& s, const ImageView* input, const ImageView* reflection, const ImageView* middle,
                const ImageView* output);
// The same through one of the frame's samplers called by pointer: the plain form that the
// inline samplers of SphereDraw must match.
void SphereDrawWith(Sampler sampler, const SphereSetup& s, const ImageView* input, const ImageView* reflection,
                    const ImageView* middle, const ImageView* output);

inline constexpr PluginSpec kPlugin{
    .deliverable = "sphere", .name = "Sphere", .id = "Sphr", .classCode = FourCC("Sphr"),
    .description = "Spherical Mapping", .make = MakeEffect<SphereEffect>, .controls = kSphereControls,
    .input2 = {"Reflection Map", 0}, .input3 = {"Middle Layer", 0}};

}  // namespace sphere
