// Particle System: an emitter whose particles fly, grow and fade over a transparent picture.
// Every render replays all particles still alive from the controls at their birth frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "plugin_spec.h"

namespace particle_system {

// Holds the controls of a particle emitter, the table that ties each host control to its place in
// that block, and the effect class that renders from it. The table stores byte offsets into
// ParticleParams, so the struct, the slot numbers and the table have to change together. A render
// asks for the block again at each birth frame it replays, then draws that frame's particles from
// a small generator. Its sequence depends on the starting state alone, so frames come out the same
// in whatever order they are rendered.
struct ParticleParams {
  // Seconds of life. At 30 fps a value of 1 replays the 29 frames before the current one, and 0.05
  // gives 1.5 frames, so only the frame one back. Zero or less clears the picture and the render
  // returns 0.
  float longevity;
  float radiusX, radiusY;
  // Fractions of the picture size: 0.5, 0.5 on a 30 by 40 picture puts the emitter at pixel (15,
  // 20).
  float centerX, centerY;
  // A dial at 0 arrives here as -0.25 and sends particles to the right; a dial at 90 arrives as 0
  // and sends them straight up.
  float direction;  // turns; the dial reading minus 90 degrees
  // Scales with the picture: on 30 by 40 at 30 fps, 1.2 moves a particle one pixel per frame. A
  // negative value flies it the opposite way.
  float velocity;
  // Sets the random slots tried per birth frame: 0.5 gives 0.5 * 100 * 0.2 = 10, while 0.04 gives
  // 0.8 and draws nothing. A slot whose random point falls outside the unit disc yields no
  // particle.
  float birthRate;
  float gravity;
  float turbulence;
  float birthSize, deathSize;
  float opacity;
  // The four item numbers count from 1, although the host's combos count from 0. A number outside
  // its list is treated as item 1.
  int32_t opacityMap;     // 1..6
  int32_t colorMap;       // 1..4
  int32_t animationType;  // 1..13
  int32_t particleType;   // 1..21
  // Channel values on a 0..255 scale; anything beyond is held at the nearer end, so 510 acts as
  // 255.
  int32_t birthRed, birthGreen, birthBlue;
  int32_t deathRed, deathGreen, deathBlue;
  int32_t reserved;
};
// 24 four-byte fields. The control slots below are indices into these words, so inserting or
// reordering a field shifts every slot after it.
static_assert(sizeof(ParticleParams) == 96);

// Position decides meaning here and in the lists below: entry i stands for the stored value i + 1,
// so new items belong at the end, with itemCount raised to match.
inline constexpr const char* kOpacityMapItems[] = {"Fade Out",         "Fade In",   "Fade In Then Out",
                                                   "Fade Out Then In", "Oscillate", "Constant (No Fade)"};
inline constexpr const char* kColorMapItems[] = {"Birth -> Death", "Source -> Death", "Birth -> Source",
                                                 "Source -> Source"};
inline constexpr const char* kAnimationTypeItems[] = {
    "Explosion", "Fractal Explosion",    "Viscous Explosion", "Twirl",          "Twirl Y",
    "Vortex",    "Fire",                 "Direction",         "Direction Normalized",
    "Bi-Directional", "Bi-Direction Normalized", "Jet",       "Jet Sideways"};
inline constexpr const char* kParticleTypeItems[] = {"Pixel",
                                                     "Pixel (Anti-Aliased)",
                                                     "Star",
                                                     "Drop",
                                                     "Motion Polygon",
                                                     "Shaded Sphere",
                                                     "Faded Sphere",
                                                     "Shaded and Faded Sphere",
                                                     "Bubble",
                                                     "Lens Convex (Textured)",
                                                     "Lens Concave (Textured)",
                                                     "Lens Fade Out (Textured)",
                                                     "Lens Fade Dark (Textured)",
                                                     "Cube (Shaded)",
                                                     "Cube (Textured)",
                                                     "TetraHedron (Shaded)",
                                                     "TetraHedron (Textured)",
                                                     "3D Poly (Shaded)",
                                                     "3D Poly (Textured)",
                                                     "Square (Shaded)",
                                                     "Square (Textured)"};

#define VORN_PS_FIELD(f) offsetof(ParticleParams, f)
// Row order is the order in which the host shows the controls, while slot is the first word of the
// field: centerX is word 3, at byte 12. A point takes two slots and a colour three, which is why
// Direction is 5 and Death Color is 20.
inline constexpr ControlSpec kParticleSystemControls[] = {
    {.slot = 3, .label = "Producer Center", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {VORN_PS_FIELD(centerX), VORN_PS_FIELD(centerY)}},
    {.slot = 5, .label = "Direction", .id = ControlId("Angl"), .kind = Kind::AngleDial, .def = {0.0},
     .field = {VORN_PS_FIELD(direction)}, .centreSlot = 3, .angleOffset = -90},
    {.slot = 1, .label = "X - Radius", .id = ControlId("DltX"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.01},
     .field = {VORN_PS_FIELD(radiusX)}},
    {.slot = 2, .label = "Y - Radius", .id = ControlId("DltY"), .kind = Kind::Slider, .min = 0, .max = 2, .def = {0.01},
     .field = {VORN_PS_FIELD(radiusY)}},
    {.slot = 7, .label = "Birth Rate", .id = ControlId("Rate"), .kind = Kind::Scrubber, .min = 0, .max = 2,
     .def = {0.25}, .field = {VORN_PS_FIELD(birthRate)}},
    {.slot = 6, .label = "Velocity", .id = ControlId("Sped"), .kind = Kind::Scrubber, .min = -2, .max = 2, .def = {0.2},
     .field = {VORN_PS_FIELD(velocity)}},
    {.slot = 0, .label = "Longevity", .id = ControlId("Lnth"), .kind = Kind::Scrubber, .min = 0, .max = 10,
     .def = {0.33}, .field = {VORN_PS_FIELD(longevity)}},
    {.slot = 8, .label = "Gravity", .id = ControlId("Grav"), .kind = Kind::Scrubber, .min = -2, .max = 2, .def = {0.0},
     .field = {VORN_PS_FIELD(gravity)}},
    {.slot = 9, .label = "Turbulence", .id = ControlId("Scat"), .kind = Kind::Scrubber, .min = -2, .max = 2,
     .def = {0.5}, .field = {VORN_PS_FIELD(turbulence)}},
    {.slot = 10, .label = "Birth Size", .id = ControlId("Amnt"), .kind = Kind::Scrubber, .min = 0, .max = 10,
     .def = {0.04}, .field = {VORN_PS_FIELD(birthSize)}},
    {.slot = 11, .label = "Death Size", .id = ControlId("Amn2"), .kind = Kind::Scrubber, .min = 0, .max = 10,
     .def = {0.4}, .field = {VORN_PS_FIELD(deathSize)}},
    {.slot = 12, .label = "Opacity", .id = ControlId("Comp"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {1.0},
     .field = {VORN_PS_FIELD(opacity)}},
    {.slot = 17, .label = "Birth Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {240, 240, 0},
     .field = {VORN_PS_FIELD(birthRed), VORN_PS_FIELD(birthGreen), VORN_PS_FIELD(birthBlue)}},
    {.slot = 20, .label = "Death Color", .id = ControlId("Clr2"), .kind = Kind::ColorTriple, .def = {200, 0, 0},
     .field = {VORN_PS_FIELD(deathRed), VORN_PS_FIELD(deathGreen), VORN_PS_FIELD(deathBlue)}},
    {.slot = 13, .label = "Opacity Map", .id = ControlId("OMap"), .kind = Kind::Combo, .def = {1},
     .field = {VORN_PS_FIELD(opacityMap)}, .items = kOpacityMapItems, .itemCount = 6},
    {.slot = 14, .label = "Color Map", .id = ControlId("CMap"), .kind = Kind::Combo, .def = {1},
     .field = {VORN_PS_FIELD(colorMap)}, .items = kColorMapItems, .itemCount = 4},
    {.slot = 15, .label = "Animation Types", .id = ControlId("ATyp"), .kind = Kind::Combo, .def = {1},
     .field = {VORN_PS_FIELD(animationType)}, .items = kAnimationTypeItems, .itemCount = 13},
    {.slot = 16, .label = "Particle Types", .id = ControlId("OTyp"), .kind = Kind::Combo, .def = {1},
     .field = {VORN_PS_FIELD(particleType)}, .items = kParticleTypeItems, .itemCount = 21},
};
#undef VORN_PS_FIELD

// The slots the render asks for at other times.
// The most particle slots one render walks, youngest birth frame first, each birth frame
// counting as one slot too: a birth rate or longevity far past any use would otherwise keep
// a render going for hours. Ordinary settings at film sizes stay far below it.
constexpr int64_t kMaxParticleSlots = int64_t{1} << 24;
// Negative, so it cannot clash with a slot number; it asks for the whole block at a birth time. If
// such a read fails, the render ends with 0.
constexpr int32_t kParticleWhichAll = -1;
// Equals the slot of centerX. At ordinary birth rates a failed read of an earlier centre counts as
// an emitter that has not moved, and the render goes on.
constexpr int32_t kParticleWhichCentre = 3;
constexpr int32_t kParticleWhichDirection = 5;

class ParticleSystemEffect : public CEffect {
 public:
  ParticleSystemEffect();
  const char* GetName() const override { return "ParticleSystemEffect"; }
  // Starts from a cleared picture and never copies the input, which serves only as a colour
  // source. Returns 1 even when no particle is drawn.
  int32_t Render() override;
  void SetDefaults() override;
  VORN_EFFECT_PARAM_BLOCK(ParticleParams);
};

// The generator of the replay: state * 1103515245 + 12345, drawing bits 16..30.
struct ParticleRandom {
  // Set from the whole-numbered birth time before a frame's slots are drawn: rendering time 5, the
  // frame one back uses 4.
  uint32_t state = 0;
  // A kept slot takes eight draws and a rejected one two. Adding or dropping a draw changes every
  // later slot of that birth frame.
  int32_t Draw() {
    // Unsigned arithmetic wraps modulo 2^32 by definition; a signed state would overflow. From
    // state 1 the new state is 1103527590 and the draw is 16838.
    state = state * 1103515245u + 12345u;
    // Yields 0..32767, so dividing by 16384 and subtracting 1 spans -1 up to just below 1, and
    // dividing by 64 spans one turn of the 512-unit sine table.
    return static_cast<int32_t>((state >> 16) & 0x7FFF);
  }
};

// A particle's colour: a mix of birth, death and the source pixel at (x, y) by mode (1..4),
// f of the way along, with alpha (256 - T) / 256 of the first colour's.
ARGB ParticleColor(int32_t mode, int32_t x, int32_t y, const ImageView* view, int32_t T, ARGB birth, ARGB death,
                   double f);
// The 513-entry sine table (512 units to the turn).
const float* ParticleSineTable();

// The deliverable string is the name by which the command line and the tests pick this effect.
inline constexpr PluginSpec kPlugin{
    .deliverable = "particles", .name = "Particle System", .id = "PSII", .classCode = FourCC("PSII"),
    .description = "Particle System", .make = MakeEffect<ParticleSystemEffect>, .controls = kParticleSystemControls};

}  // namespace particle_system
