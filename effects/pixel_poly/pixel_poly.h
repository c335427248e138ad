// Pixel Poly: the picture cut into a grid of pieces that fly apart in 3D, each drawn as a
// particle shape coloured or textured by the picture under its cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controls.h"
#include "effect.h"
#include "math_toolkit.h"
#include "particle_renderers.h"
#include "plugin_spec.h"
#include "runtime_memory.h"

namespace pixel_poly {

struct PixelPolyParams {
  float density;  // grid fineness: the cell size grows with it
  float scatter;
  float gravity;
  float rotation;  // turns
  float directionRandomness;
  float speedRandomness;
  float centerX;  // scatter centre, fractions of the width and height
  float centerY;
  float depthOffset;
  int32_t objectType;  // 1..17
  int32_t zSort;
  int32_t accumulated;
};
static_assert(sizeof(PixelPolyParams) == 48);

inline constexpr const char* kPixelPolyObjectTypes[] = {"Star",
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

// In creation order.
inline constexpr ControlSpec kPixelPolyControls[] = {
    {.slot = 0, .label = "Density", .id = ControlId("Dens"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.05},
     .field = {offsetof(PixelPolyParams, density)}},
    {.slot = 1, .label = "Scatter", .id = ControlId("Scat"), .kind = Kind::Scrubber, .min = -2, .max = 2, .def = {0},
     .field = {offsetof(PixelPolyParams, scatter)}},
    {.slot = 2, .label = "Gravity", .id = ControlId("Grav"), .kind = Kind::Scrubber, .min = -2, .max = 2, .def = {0},
     .field = {offsetof(PixelPolyParams, gravity)}},
    {.slot = 3, .label = "Particle Rotation", .id = ControlId("Angl"), .kind = Kind::Scrubber, .min = -2, .max = 2,
     .def = {0}, .field = {offsetof(PixelPolyParams, rotation)}},
    {.slot = 4, .label = "Direction Randomness", .id = ControlId("Freq"), .kind = Kind::Slider, .min = 0, .max = 1,
     .def = {0}, .field = {offsetof(PixelPolyParams, directionRandomness)}},
    {.slot = 5, .label = "Speed Randomness", .id = ControlId("Sped"), .kind = Kind::Slider, .min = 0, .max = 1,
     .def = {0}, .field = {offsetof(PixelPolyParams, speedRandomness)}},
    {.slot = 8, .label = "Depth Offset", .id = ControlId("Deth"), .kind = Kind::Slider, .min = 0.0001f, .max = 7,
     .def = {1}, .field = {offsetof(PixelPolyParams, depthOffset)}},
    {.slot = 6, .label = "Center Offset", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.5},
     .field = {offsetof(PixelPolyParams, centerX), offsetof(PixelPolyParams, centerY)}},
    {.slot = 9, .label = "Object Type", .id = ControlId("Styl"), .kind = Kind::Combo, .def = {14},
     .field = {offsetof(PixelPolyParams, objectType)}, .items = kPixelPolyObjectTypes, .itemCount = 17},
    {.slot = 10, .label = "Z Sort", .id = ControlId("Sort"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(PixelPolyParams, zSort)}, .group = 2},
    {.slot = 11, .label = "Accumulated", .id = ControlId("Wrap"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(PixelPolyParams, accumulated)}, .group = 2},
};

// One kept grid cell: its position relative to the picture centre (z away from the
// viewer), its rotation in degrees, its grid cell and the cell's parity.
struct PolyPiece {
  float x, y, z;
  float ax, ay, az;
  int32_t column, row;
  int32_t parity;
};
static_assert(sizeof(PolyPiece) == 36);

// The grid of one render and the motion factors that move its pieces.
struct PolyGrid {
  int32_t W = 0, H = 0;      // output clip size
  int32_t W2 = 0, H2 = 0;    // halves, truncated
  double hd = 0;             // half the diagonal
  int32_t g = 2;             // 1 for the star and the "3D Poly" types: cells half as wide
  bool coverage = false;     // keep a cell when any pixel of its box is visible
  double c = 2;              // cell size
  double sx = 4, sy = 4;     // column and row steps
  double cx = 0, cy = 0;     // scatter centre in pixels
  double directionRandomness = 0, speedRandomness = 0;
  // Motion: G the gravity drop, R the degrees per random unit, Q and Sp the speed terms.
  double G = 0, R = 0, Q = 1.001, Sp = 0;
};

// The grid for an output of W by H and the block's density, centre and object type.
PolyGrid MakePolyGrid(const PixelPolyParams& p, int32_t W, int32_t H);
// The motion factors from the scatter, gravity and rotation in use (rot in degrees).
void SetPolyMotion(PolyGrid* g, const PixelPolyParams& p, double sc, double gr, double rot);
// The piece estimate, worked out in 64 bits: 0 when it is not positive or not a number.
int64_t PieceEstimate(const PolyGrid& g);
// Walks the grid with seven draws of the frame generator per cell and writes every kept
// cell's piece, at most `limit` of them. Returns how many it wrote.
size_t BuildPieces(const PolyGrid& g, const ImageView& input, PolyPiece* pieces, size_t limit);
// Drops pieces whose position is not finite (they are never drawn); keeps the order of the
// rest. Returns how many are left.
size_t DropUnplacedPieces(PolyPiece* pieces, size_t count);
// Farthest first; pieces of equal depth keep their grid order.
void SortPieces(PolyPiece* pieces, size_t count);
// A piece where it lands on the screen, all that drawing it over any band of rows needs.
struct PlacedPiece {
  PolyPiece piece{};
  float size = 0, sx = 0, sy = 0;  // size and centre on the screen
  ARGB colour = 0;                 // the picture under the cell, shaded for the flat solids
  Matrix3 m;                       // the solids' turn
  int32_t top = 0, bottom = 0;     // the output rows it can write: [top, bottom)
};
// Where the piece of objectType 1..17 lands, with a safe bound of the rows it can write
// within 0 .. output.height; false when it draws nothing. d is the depth divisor's reciprocal.
bool PlacePiece(int32_t objectType, const PolyPiece& piece, const PolyGrid& g, double d, const ImageView& input,
                const ImageView& output, PlacedPiece* at);
// Draws a placed piece, writing only the output rows in `rows`.
void DrawPlacedPiece(int32_t objectType, const PlacedPiece& at, const PolyGrid& g, const ImageView& input,
                     const ImageView& output, RowSpan rows = {});
// One piece with the routine of objectType 1..17 (anything else draws nothing); d is the
// depth divisor's reciprocal.
void DrawPiece(int32_t objectType, const PolyPiece& piece, const PolyGrid& g, double d, const ImageView& input,
               const ImageView& output);

class PixelPolyEffect final : public CEffect {
 public:
  PixelPolyEffect() { SetDefaults(); }
  const char* GetName() const override { return "PixelPolyEffect"; }
  void SetImages(const FrameInfo* info) override;
  // 0 when a view is missing, when the estimate is not positive, when the piece array
  // cannot be had or when a read of earlier frames is refused (the render was stopped).
  int32_t Render() override;
  // Frees the piece array, forgets the views, then as the base.
  int32_t EndRender() override;
  void SetDefaults() override { ApplyControlDefaults(kPixelPolyControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(PixelPolyParams);

  int32_t frame = 0;
  // Kept between the renders of a batch; grows to the largest estimate seen.
  ScratchBuffer<PolyPiece> pieces;

 private:
  // The accumulated scatter, gravity and rotation over frames 0 .. frame - 1; false when a
  // read was refused.
  bool Accumulate(double* sc, double* gr, double* rot);
};

inline constexpr PluginSpec kPlugin{
    .deliverable = "pixel_poly", .name = "Pixel Poly", .id = "PPoly", .classCode = FourCC("PPly"),
    .description = "Many Polygons", .make = MakeEffect<PixelPolyEffect>, .controls = kPixelPolyControls};

}  // namespace pixel_poly
